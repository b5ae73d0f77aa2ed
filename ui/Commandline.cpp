/*
 * Turns one command-line argument into a request, and turns requests into fixed-size byte records
 * and back. Parsing peels the text from the left (scheme, credentials, host and port, options) and
 * starts from the request's defaults, so a part that is absent or not recognised leaves its
 * default standing. Problems are noted in the request's error field, not returned, so a caller has
 * to look there before building a record. The record builders pick the fields that travel, the
 * encoders place them at fixed offsets, and the decoders must use the same offsets.
 */
#include "ui/Commandline.h"

#include <QStringView>

#include <algorithm>
#include <cstring>

namespace {

// What a scheme name stands for: the request kind, the port used when the argument gives none, and
// whether a stored profile is to be opened as SCP.
struct Scheme {
    const char *name;
    int32_t kind;
    uint16_t port;
    bool asSCP;
};

// Compared exactly: a scheme in capitals is no scheme of ours.
constexpr Scheme Schemes[] = {
    {"telnet", RequestKind::Telnet, 23, false},
    {"ssh", RequestKind::SSH, 22, false},
    {"scp", RequestKind::SCP, 22, false},
    {"scptransfer", RequestKind::SCPTransfer, 22, false},
    {"profnum", RequestKind::ProfileNumber, 22, false},
    {"profile", RequestKind::ProfileName, 22, false},
    {"scptransfernum", RequestKind::SCPTransferNumber, 22, false},
    {"scpprofnum", RequestKind::ProfileNumber, 22, true},
    {"scpprofile", RequestKind::ProfileName, 22, true},
};

// Applies one option, already cut free of its separators. Text that matches nothing, an empty
// option included, changes nothing, and when an option is repeated the later one wins.
void ApplyOption(QStringView option, CommandLineRequest &request)
{
    if (option == u"utf8")
        request.utf8 = 1;
    else if (option == u"noutf8")
        request.utf8 = 0;
    else if (option == u"linux")
        request.terminalType = 0;
    else if (option == u"vt100")
        request.terminalType = 1;
    else if (option == u"xterm")
        request.terminalType = 2;
    else if (option == u"disablesocks")
        request.noSocks = 1;
    else if (option == u"nodisablesocks")
        request.noSocks = 0;
    else if (option == u"loctorem")
        request.direction = 1;
    else if (option.startsWith(u"file=") || option.startsWith(u"dest=")) {
        // A path cut short would name another file or folder.
        if (option.size() - 5 > MaxHandoverPath)
            request.error = CommandLineError::PathTooLong;
        else
            (option[0] == u'f' ? request.source : request.destination) = option.mid(5).toString();
    }
}

// A port is a run of decimal digits and nothing else; anything else leaves
// the default. A number that does not fit 16 bits is no port of this host:
// keeping its low bits would connect somewhere else.
void ReadPort(QStringView text, CommandLineRequest &request)
{
    // "host:" with nothing after the colon keeps the scheme's port.
    if (text.isEmpty())
        return;
    uint32_t value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return;
        value = value * 10 + uint32_t(c.unicode() - u'0');
        // Checked after each digit, so the value never grows past 655359 and 32 bits cannot wrap,
        // however long the run is. "70000" is refused as out of range, while "70000x" is no port
        // at all and leaves the default without an error.
        if (value > 65535) {
            // Still only a port when the rest are digits too.
            for (QChar rest : text)
                if (rest < u'0' || rest > u'9')
                    return;
            request.error = CommandLineError::PortOutOfRange;
            return;
        }
    }
    request.port = uint16_t(value);
}

// Value of one hex digit in either case, or -1, so that callers can tell a digit from other text.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Writes the low byte first whatever the machine's own byte order: 8022 (0x1F56) becomes 56 1F.
void PutU16(QByteArray &bytes, int offset, uint16_t value)
{
    bytes[offset] = char(value & 0xFF);
    bytes[offset + 1] = char(value >> 8);
}

void PutU32(QByteArray &bytes, int offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
}

uint16_t GetU16(const QByteArray &bytes, int offset)
{
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and set the upper bits of the result.
    return uint16_t(uint8_t(bytes[offset]) | (uint8_t(bytes[offset + 1]) << 8));
}

uint32_t GetU32(const QByteArray &bytes, int offset)
{
    uint32_t value = 0;
    // Widened to 32 unsigned bits before the shift, since a byte promoted to int could run into
    // the sign bit when shifted by 24.
    for (int i = 0; i < 4; ++i)
        value |= uint32_t(uint8_t(bytes[offset + i])) << (8 * i);
    return value;
}

// UTF-16LE text with its NUL in a field of `size` bytes.
void PutText16(QByteArray &bytes, int offset, int size, const QString &text)
{
    // One unit is held back for the NUL, which is not written here: the buffer must arrive filled
    // with zeros. A field of 600 bytes takes 299 units and one of 4096 takes 2047, the same
    // numbers as MaxHandoverText and MaxHandoverPath, so those limits and the field sizes have to
    // change together.
    const int units = std::min<int>(int(text.size()), size / 2 - 1);
    for (int i = 0; i < units; ++i)
        PutU16(bytes, offset + 2 * i, text.at(i).unicode());
}

// Reads up to the first NUL and ignores what follows it in the field. Without a NUL the result is
// false, and the text then holds the whole field's contents.
bool GetText16(const QByteArray &bytes, int offset, int size, QString &text)
{
    text.clear();
    for (int i = 0; i < size / 2; ++i) {
        const uint16_t unit = GetU16(bytes, offset + 2 * i);
        if (unit == 0)
            return true;
        text.append(QChar(unit));
    }
    return false;
}

// UTF-8 text with its NUL in a field of `size` bytes, cut at a character.
void PutText8(QByteArray &bytes, int offset, int size, const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    if (utf8.size() > size - 1) {
        // Steps back while the first byte to be dropped is a continuation byte (10xxxxxx). With a
        // field of 2048, a three-byte character at 2046 to 2048 moves the cut from 2047 to 2046,
        // so the character goes as a whole instead of leaving half a sequence.
        qsizetype cut = size - 1;
        while (cut > 0 && (uint8_t(utf8[cut]) & 0xC0) == 0x80)
            --cut;
        utf8.truncate(cut);
    }
    std::memcpy(bytes.data() + offset, utf8.constData(), size_t(utf8.size()));
}

bool GetText8(const QByteArray &bytes, int offset, int size, QString &text)
{
    const char *start = bytes.constData() + offset;
    // The search stops at the field's end, so a missing NUL cannot make the text run on into the
    // next field.
    const void *nul = std::memchr(start, 0, size_t(size));
    if (!nul)
        return false;
    text = QString::fromUtf8(start, static_cast<const char *>(nul) - start);
    return true;
}

} // namespace

CommandLineRequest ParseCommandLineArgument(const QString &argument)
{
    CommandLineRequest request;
    QStringView rest(argument);

    const qsizetype schemeEnd = rest.indexOf(u"://");
    if (schemeEnd >= 0) {
        const QStringView scheme = rest.left(schemeEnd);
        for (const Scheme &s : Schemes) {
            if (scheme == QLatin1StringView(s.name)) {
                request.kind = s.kind;
                request.port = s.port;
                request.asSCP = s.asSCP;
                break;
            }
        }
        // The scheme is removed even when the table does not know it; the request then keeps its
        // defaults, SSH on port 22.
        rest = rest.mid(schemeEnd + 3);
    }

    // The first "@" ends the credentials and the first ":" before it ends the user name. A
    // password may therefore hold a plain ":", but an "@" in either part has to be written as
    // "%40".
    const qsizetype at = rest.indexOf(u'@');
    if (at >= 0) {
        const QStringView user = rest.left(at);
        const qsizetype colon = user.indexOf(u':');
        if (colon >= 0) {
            // Decoded only after the split, so that an encoded separator counts as text and does
            // not divide the field.
            request.userName = DecodeUrlField(user.left(colon).toString());
            request.password = DecodeUrlField(user.mid(colon + 1).toString());
        } else {
            request.userName = DecodeUrlField(user.toString());
        }
        rest = rest.mid(at + 1);
    }

    QStringView options;
    const qsizetype c = rest.indexOf(u':');
    const qsizetype q = rest.indexOf(u'?');
    // A colon starts a port only when it comes before the first "?". In "host?file=C:\a" the colon
    // belongs to the path, and the host is still "host".
    if (c >= 0 && (q < 0 || c < q)) {
        request.host = rest.left(c).toString();
        const QStringView afterColon = rest.mid(c + 1);
        const qsizetype optionsStart = afterColon.indexOf(u'?');
        ReadPort(optionsStart < 0 ? afterColon : afterColon.left(optionsStart), request);
        if (optionsStart >= 0)
            options = afterColon.mid(optionsStart + 1);
    } else if (q >= 0) {
        request.host = rest.left(q).toString();
        options = rest.mid(q + 1);
    } else {
        request.host = rest.toString();
    }

    while (!options.isEmpty()) {
        qsizetype separator = -1;
        for (qsizetype i = 0; i < options.size(); ++i) {
            // "?" and "&" separate options alike, so a path given in an option cannot contain
            // either of them. Option values are not percent-decoded.
            if (options[i] == u'?' || options[i] == u'&') {
                separator = i;
                break;
            }
        }
        ApplyOption(separator < 0 ? options : options.left(separator), request);
        if (separator < 0)
            break;
        options = options.mid(separator + 1);
    }

    // Only requests that carry these texts to the receiver are limited by
    // its fields; a cut host or password would be someone else's.
    if (request.error == CommandLineError::None && request.kind >= RequestKind::Telnet &&
        request.kind <= RequestKind::SCPTransfer) {
        // Counted in UTF-16 units after decoding: 299 pass, 300 are refused. An earlier port or
        // path error is kept, as these checks run only when there is none.
        if (request.host.size() > MaxHandoverText)
            request.error = CommandLineError::HostTooLong;
        else if (request.userName.size() > MaxHandoverText)
            request.error = CommandLineError::UserNameTooLong;
        else if (request.password.size() > MaxHandoverText)
            request.error = CommandLineError::PasswordTooLong;
    }
    return request;
}

QString CommandLineErrorText(CommandLineError error)
{
    // There is no default case, so a compiler that checks enum switches can point out a new error
    // that lacks a text. The return after the switch serves values outside the enum.
    switch (error) {
    case CommandLineError::None:
        return QString();
    case CommandLineError::HostTooLong:
        return QStringLiteral("The host name on the command line is longer than %1 characters.  The connection "
                              "was not opened.")
            .arg(MaxHandoverText);
    case CommandLineError::UserNameTooLong:
        return QStringLiteral("The user name on the command line is longer than %1 characters.  The connection "
                              "was not opened.")
            .arg(MaxHandoverText);
    case CommandLineError::PasswordTooLong:
        return QStringLiteral("The password on the command line is longer than %1 characters.  The connection "
                              "was not opened.")
            .arg(MaxHandoverText);
    case CommandLineError::PortOutOfRange:
        return QStringLiteral("The port number on the command line is greater than 65535.  The connection was "
                              "not opened.");
    case CommandLineError::PathTooLong:
        return QStringLiteral("A transfer path on the command line is longer than %1 characters.  The transfer "
                              "was not queued.")
            .arg(MaxHandoverPath);
    }
    return QString();
}

bool ReadProfileNumber(const QString &text, uint32_t &id)
{
    QStringView number(text);
    const qsizetype backslash = number.lastIndexOf(u'\\');
    if (backslash >= 0)
        number = number.mid(backslash + 1);
    qsizetype i = 0;
    while (i < number.size() && number[i].isSpace())
        ++i;
    uint64_t value = 0;
    const qsizetype first = i;
    for (; i < number.size() && number[i] >= u'0' && number[i] <= u'9'; ++i) {
        value = value * 10 + uint64_t(number[i].unicode() - u'0');
        // Tested at each digit, so the 64-bit value stays far from overflowing even for a very
        // long run.
        if (value > 0xFFFFFFFFu)
            return false;
    }
    if (i == first)
        return false;
    id = uint32_t(value);
    return true;
}

QString EncodeUrlField(const QString &text)
{
    static const char hex[] = "0123456789ABCDEF";
    QString encoded;
    encoded.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // Every character chosen here is below 0x80, so it is a single UTF-8 byte and two hex
        // digits are enough: "a@b" becomes "a%40b". Characters beyond ASCII pass through
        // unencoded.
        if (u == u'%' || u == u'@' || u == u':' || u == u'?' || u == u'&' || u < 0x20 || u == 0x7F) {
            encoded.append(QLatin1Char('%'));
            encoded.append(QLatin1Char(hex[u >> 4]));
            encoded.append(QLatin1Char(hex[u & 0xF]));
        } else {
            encoded.append(c);
        }
    }
    return encoded;
}

QString DecodeUrlField(const QString &text)
{
    if (!text.contains(QLatin1Char('%')))
        return text;
    // Works on bytes because one character may be spread over several escapes: "%C3%A9" gives two
    // bytes that only together decode to one letter.
    const QByteArray utf8 = text.toUtf8();
    QByteArray decoded;
    decoded.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const int value = (utf8[i] == '%' && i + 2 < utf8.size() && HexValue(utf8[i + 1]) >= 0 &&
                           HexValue(utf8[i + 2]) >= 0)
                              ? HexValue(utf8[i + 1]) * 16 + HexValue(utf8[i + 2])
                              : -1;
        // No NUL: the records end their texts with one.
        if (value > 0) {
            decoded.append(char(value));
            // Skips the two hex digits; the loop itself steps over the "%". Decoded output is not
            // scanned again, so "%2541" ends as "%41".
            i += 2;
        } else {
            decoded.append(utf8[i]);
        }
    }
    return QString::fromUtf8(decoded);
}

// Must split as ParseCommandLineArgument does: after the first "://", up to the first "@", from
// the first ":" before it. For "u:pw@h" the "@" is at 4 and the colon at 1, which gives offset 2
// and length 2. The span covers the bytes as typed, with escapes still encoded.
std::pair<size_t, size_t> PasswordSpan(const char *argument, size_t length)
{
    size_t start = 0;
    // Written as i + 2 < length because length - 2 would wrap around for arguments shorter than
    // two bytes. It also keeps `start` no greater than `length`.
    for (size_t i = 0; i + 2 < length; ++i) {
        if (argument[i] == ':' && argument[i + 1] == '/' && argument[i + 2] == '/') {
            start = i + 3;
            break;
        }
    }
    const void *at = std::memchr(argument + start, '@', length - start);
    if (!at)
        return {0, 0};
    const size_t atPos = size_t(static_cast<const char *>(at) - argument);
    const void *colon = std::memchr(argument + start, ':', atPos - start);
    if (!colon)
        return {0, 0};
    const size_t passwordStart = size_t(static_cast<const char *>(colon) - argument) + 1;
    return {passwordStart, atPos - passwordStart};
}

// ---------------------------------------------------------------- records

QByteArray EncodeProfileHandover(const ProfileHandoverRecord &record)
{
    // The zero fill supplies the NUL of each text field as well as the bytes no field covers: 1802
    // to 1803, 1820, and the last two.
    QByteArray bytes(ProfileHandoverRecord::Size, '\0');
    PutText16(bytes, 0, 600, record.host);
    PutText16(bytes, 600, 600, record.userName);
    PutText16(bytes, 1200, 600, record.password);
    PutU16(bytes, 1800, record.port);
    PutU32(bytes, 1804, uint32_t(record.kind));
    PutU32(bytes, 1808, uint32_t(record.utf8));
    PutU32(bytes, 1812, uint32_t(record.noSocks));
    PutU32(bytes, 1816, uint32_t(record.terminalType));
    bytes[1821] = char(record.direction);
    PutText16(bytes, 1822, 4096, record.source);
    PutText16(bytes, 5918, 4096, record.destination);
    return bytes;
}

bool DecodeProfileHandover(const QByteArray &bytes, ProfileHandoverRecord &record)
{
    if (bytes.size() != ProfileHandoverRecord::Size)
        return false;
    // Texts are read straight into the record, so after a false result it may be partly
    // overwritten and should not be used. The numbers below are taken as they come, with no check
    // of their range.
    if (!GetText16(bytes, 0, 600, record.host) || !GetText16(bytes, 600, 600, record.userName) ||
        !GetText16(bytes, 1200, 600, record.password) || !GetText16(bytes, 1822, 4096, record.source) ||
        !GetText16(bytes, 5918, 4096, record.destination))
        return false;
    record.port = GetU16(bytes, 1800);
    record.kind = int32_t(GetU32(bytes, 1804));
    record.utf8 = int32_t(GetU32(bytes, 1808));
    record.noSocks = int32_t(GetU32(bytes, 1812));
    record.terminalType = int32_t(GetU32(bytes, 1816));
    record.direction = uint8_t(bytes[1821]);
    return true;
}

QByteArray EncodeProfnumHandover(const ProfnumHandoverRecord &record)
{
    QByteArray bytes(ProfnumHandoverRecord::Size, '\0');
    bytes[0] = char(record.direction);
    bytes[1] = char(record.asSCP);
    bytes[2] = char(record.transfer);
    // The source field starts at the odd offset 3 and the destination ends at 4098; byte 4099
    // stays zero so that the id sits at 4100, a multiple of four.
    PutText8(bytes, 3, 2048, record.source);
    PutText8(bytes, 2051, 2048, record.destination);
    PutU32(bytes, 4100, record.id);
    return bytes;
}

bool DecodeProfnumHandover(const QByteArray &bytes, ProfnumHandoverRecord &record)
{
    if (bytes.size() != ProfnumHandoverRecord::Size)
        return false;
    if (!GetText8(bytes, 3, 2048, record.source) || !GetText8(bytes, 2051, 2048, record.destination))
        return false;
    record.direction = uint8_t(bytes[0]);
    record.asSCP = uint8_t(bytes[1]);
    record.transfer = uint8_t(bytes[2]);
    record.id = GetU32(bytes, 4100);
    return true;
}

// Neither `error` nor `asSCP` has a place in this record, so a refusal must be acted on before
// this call.
ProfileHandoverRecord ProfileRecordFor(const CommandLineRequest &request)
{
    ProfileHandoverRecord record;
    record.host = request.host;
    record.userName = request.userName;
    record.password = request.password;
    record.port = request.port;
    record.kind = request.kind;
    record.utf8 = request.utf8;
    record.noSocks = request.noSocks;
    record.terminalType = request.terminalType;
    record.direction = request.direction;
    record.source = request.source;
    record.destination = request.destination;
    return record;
}

ProfnumHandoverRecord ProfnumRecordFor(const CommandLineRequest &request, uint32_t id)
{
    ProfnumHandoverRecord record;
    record.id = id;
    record.asSCP = request.asSCP ? 1 : 0;
    // Direction and paths travel only with a transfer. For the other kinds they keep the record's
    // defaults, even if the argument carried such options.
    if (request.kind == RequestKind::SCPTransferNumber) {
        record.transfer = 1;
        record.direction = request.direction;
        record.source = request.source;
        record.destination = request.destination;
    }
    return record;
}
