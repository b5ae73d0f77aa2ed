/*
 * Prepares, judges and stores what a check for a newer program version needs; nothing here opens a
 * socket itself. ReadTarget says where to connect, BuildRequest makes the request text,
 * ReplyReader gathers the answer piece by piece, and ParseUpdateReply turns it into an Offer that
 * IsNewer, ApproxTime and MayOpen evaluate. Settings and the last known version live under one
 * registry key, while proxy credentials lie in an enciphered file whose pass phrase is kept
 * protected in that same key. Reading and writing that file therefore both go through
 * UserPassphrase.
 */
#include "core/Updatecheck.h"

#include "core/Program.h"
#include "core/Util.h"
#include "core/cstdio.h"
#include "platform/ConfigDir.h"
#include "platform/DataProtection.h"
#include "platform/HttpProxy.h"
#include "platform/Registry.h"

#include <QFile>
#include <QUrl>

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

namespace Updatecheck {

namespace {

const QString ProductKey = QString::fromLatin1(platform::ProductKey);
constexpr const char *DefaultServer = "www.velmoraworks.com";
constexpr const char *DefaultWebAddress = "https://www.velmoraworks.com/";
// Files written by earlier versions are enciphered under this pass phrase;
// it is a setting so that it is not a secret of the program.
constexpr const char *ShippedPassphrase = "Gl9yfAW8ioNh0oM1hlo1eZ6tigM1gH1sZ6";
// Counted in UTF-16 units, not bytes: 4096 units are 8192 bytes in the file.
constexpr uint32_t MaxCredentialLength = 4096;

// A value of nothing but blanks counts as unset and gives the fallback.
QString ReadSetting(const QString &name, const QString &fallback)
{
    const auto value = platform::Registry::CurrentUser().ReadString(ProductKey, name);
    return value && !value->trimmed().isEmpty() ? value->trimmed() : fallback;
}

// The pass phrase new credentials files are enciphered under: random, kept
// protected for this user only, made at the first store.
std::optional<QString> UserPassphrase(bool create)
{
    // A stored key that can't be unprotected is treated like a missing one: a reader gets nothing,
    // while a writer makes a new key that replaces it.
    platform::Registry &store = platform::Registry::CurrentUser();
    const QString name = QStringLiteral("ProxyCredentialsKey");
    if (const auto blob = store.ReadBinary(ProductKey, name))
        if (const auto plain = platform::UnprotectData(*blob))
            return QString::fromLatin1(plain->toHex());
    if (!create)
        return std::nullopt;
    QByteArray key(24, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), int(key.size())) != 1)
        return std::nullopt;
    // The key is stored before it is handed out, so no file is ever enciphered under a pass phrase
    // that could not be kept. The pass phrase is the key in hexadecimal, 24 bytes giving 48
    // characters.
    const QByteArray blob = platform::ProtectData(key);
    if (blob.isEmpty() || !store.CreateKey(ProductKey) || !store.WriteBinary(ProductKey, name, blob))
        return std::nullopt;
    return QString::fromLatin1(key.toHex());
}

// Reads what WriteText wrote: a four-byte little-endian count, then that many two-byte units, low
// byte first. Both functions must keep the same layout. False on a short read or an excessive
// count.
bool ReadText(CFILE *file, QString &text)
{
    uint8_t count[4];
    if (cfread(count, 1, 4, file) != 4)
        return false;
    const uint32_t n = uint32_t(count[0]) | uint32_t(count[1]) << 8 | uint32_t(count[2]) << 16 |
                       uint32_t(count[3]) << 24;
    // The count comes from the file, so it is checked before it sizes the buffer; the limit also
    // keeps n * 2 within int.
    if (n > MaxCredentialLength)
        return false;
    QByteArray bytes(int(n) * 2, '\0');
    if (n && cfread(bytes.data(), 1, size_t(bytes.size()), file) != size_t(bytes.size()))
        return false;
    text.resize(int(n));
    for (uint32_t i = 0; i < n; ++i)
        text[i] = QChar(char16_t(uint8_t(bytes[int(2 * i)]) | uint8_t(bytes[int(2 * i + 1)]) << 8));
    return true;
}

void WriteText(CFILE *file, const QString &text)
{
    const uint32_t n = uint32_t(text.size());
    const uint8_t count[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    cfwrite(count, 1, 4, file);
    QByteArray bytes;
    bytes.reserve(int(n) * 2);
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    if (!bytes.isEmpty())
        cfwrite(bytes.constData(), 1, size_t(bytes.size()), file);
}

// Both texts must be read whole, user first, in the order WriteCredentials writes them; half a
// pair is never returned.
std::optional<Credentials> ReadCredentialsUnder(const QString &passphrase)
{
    CFILE *file = cfopen(CredentialsPath(), "rb", passphrase);
    if (!file)
        return std::nullopt;
    Credentials credentials;
    const bool whole = ReadText(file, credentials.user) && ReadText(file, credentials.password);
    cfclose(file);
    if (!whole)
        return std::nullopt;
    return credentials;
}

// A line of the reply: from `from` to the next CR or LF.
QString LineAt(const QByteArray &reply, int &from)
{
    int end = from;
    while (end < reply.size() && reply[end] != '\r' && reply[end] != '\n')
        ++end;
    // The reply is 8-bit text of the maker's; it is shown as plain text.
    const QString line = QString::fromLatin1(reply.constData() + from, end - from);
    // Stops on the line end, not behind it, so the caller has to skip the CR and LF before the
    // next line.
    from = end;
    return line;
}

} // namespace

Target ReadTarget()
{
    Target target;
    target.serverHost = QString::fromLatin1(DefaultServer);
    const QString setting = ReadSetting(QStringLiteral("UpdateServer"), target.serverHost);
    QString host;
    quint16 port = 80;
    // A setting that can't be split leaves the default server in place.
    if (platform::SplitHostPort(setting, host, port)) {
        target.serverHost = host;
        target.serverPort = port;
    }
    // The connect fields say where the socket goes, the server fields whom the request names. They
    // differ when a proxy is enabled, and the request must still name the server then.
    target.connectHost = target.serverHost;
    target.connectPort = target.serverPort;
    const platform::HttpProxy proxy = platform::ReadHttpProxy(target.serverHost, 80, 8080);
    if (proxy.enabled) {
        target.viaProxy = true;
        target.connectHost = proxy.host;
        target.connectPort = proxy.port;
    }
    return target;
}

uint32_t ReadKnownVersion()
{
    // With nothing stored, the running program's own version stands in as the known one.
    return platform::Registry::CurrentUser()
        .ReadDWord(ProductKey, QStringLiteral("KnownVersion"))
        .value_or(ProgramVersionNumber);
}

bool WriteKnownVersion(uint32_t version)
{
    platform::Registry &store = platform::Registry::CurrentUser();
    return store.CreateKey(ProductKey) && store.WriteDWord(ProductKey, QStringLiteral("KnownVersion"), version);
}

QString MakerWebAddress()
{
    return ReadSetting(QStringLiteral("WebAddress"), QString::fromLatin1(DefaultWebAddress));
}

QString Target::Authority() const
{
    // The default HTTP port is left out; with port 8081 the result is the host followed by
    // ":8081".
    return serverPort == 80 ? serverHost : serverHost + QLatin1Char(':') + QString::number(serverPort);
}

QByteArray BuildRequest(const QString &authority, bool manual, const std::optional<QString> &user,
                        const QString &password)
{
    // The request line carries the full address with the host, the form a proxy needs, and the
    // same form is sent without a proxy. A user that is set but empty still produces the
    // authorization line; only an absent one omits it.
    const QByteArray host = authority.toUtf8();
    QByteArray request = "GET http://" + host + "/corvantel/autoupdate.php?v=" + ProductVersion +
                         "&m=" + (manual ? "1" : "0") + " HTTP/1.0\n";
    request += "Pragma: No-Cache\n";
    request += "Host: " + host + "\n";
    if (user)
        request += "Proxy-Authorization: Basic " + Base64Encode(user->toUtf8() + ':' + password.toUtf8()) + "\n";
    request += "\n";
    return request;
}

bool AsksProxyAuthentication(const QByteArray &reply)
{
    // In "HTTP/1.0 407" the status code takes positions 9 to 11, so fewer than 12 bytes can't be
    // judged yet.
    return reply.size() >= 12 && reply.mid(9, 3) == "407";
}

bool IsComplete(const QByteArray &reply)
{
    return reply.contains("ENDUPDATE");
}

ReplyReader::State ReplyReader::Add(const QByteArray &bytes)
{
    // The size is checked before appending, so the buffer never grows past the limit; a reply of
    // exactly MaxReplySize still passes.
    if (reply.size() + bytes.size() > MaxReplySize) {
        reply.clear();
        return State::TooLong;
    }
    reply += bytes;
    // The tests run over everything gathered so far, so a status line or end mark split between
    // two reads is still found. The buffer is emptied on refusal, which lets the same reader take
    // the reply to a repeated request.
    if (AsksProxyAuthentication(reply)) {
        reply.clear();
        return State::ProxyAuthentication;
    }
    return IsComplete(reply) ? State::Complete : State::More;
}

Offer ParseUpdateReply(const QByteArray &reply)
{
    Offer offer;
    int at = reply.indexOf("UPDATE");
    if (at < 0)
        return offer;
    at += 6;
    while (at < reply.size() && (reply[at] == '\r' || reply[at] == '\n'))
        ++at;
    // The version line: hexadecimal digits up to its line feed; the details
    // follow that line feed (a short line never moves them into its digits).
    const int lineEnd = reply.indexOf('\n', at);
    if (lineEnd < 0)
        return offer;
    // Digits are gathered in 64 bits and capped, so a long number stays at 0xFFFFFFFF instead of
    // wrapping. "1A3" gives 1, 26, then 419. The first other character, such as the CR before the
    // line feed, ends the number.
    uint64_t version = 0;
    for (int i = at; i < lineEnd; ++i) {
        const int digit = QChar(reply[i]).isDigit() ? reply[i] - '0'
                          : (reply[i] | 0x20) >= 'a' && (reply[i] | 0x20) <= 'f' ? (reply[i] | 0x20) - 'a' + 10
                                                                                 : -1;
        if (digit < 0)
            break;
        version = std::min<uint64_t>(version * 16 + uint64_t(digit), 0xFFFFFFFFu);
    }
    offer.found = true;
    offer.newVersion = uint32_t(version);
    at = lineEnd + 1;
    QString *fields[] = {&offer.versionText, &offer.information, &offer.sizeText, &offer.downloadAddress};
    // Runs of line ends are skipped before each field, so a blank line doesn't yield an empty
    // field: the next line with text moves up into it. Fields past the end of the reply stay
    // empty.
    for (QString *field : fields) {
        while (at < reply.size() && (reply[at] == '\r' || reply[at] == '\n'))
            ++at;
        *field = LineAt(reply, at);
    }
    return offer;
}

bool IsNewer(uint32_t newVersion, uint32_t knownVersion)
{
    // The top byte of the known version is a flag, not part of the number. While it is 0, an offer
    // must exceed the running program's version as well as the known one. With 0x01000005 known,
    // an offer of 6 counts as newer whatever version is running.
    if (newVersion <= ProgramVersionNumber && (knownVersion >> 24) == 0)
        return false;
    return newVersion > (knownVersion & 0x00FFFFFF);
}

QString ApproxTime(const QString &sizeText)
{
    // Text that isn't a number counts as 0, as do negative sizes. "6250" gives 125 seconds, shown
    // as "2m 5s".
    const qint64 seconds = std::max<qint64>(0, sizeText.trimmed().toLongLong()) / 50;
    if (seconds < 60)
        return QString::number(seconds) + QLatin1Char('s');
    return QString::number(seconds / 60) + QStringLiteral("m ") + QString::number(seconds % 60) + QLatin1Char('s');
}

bool MayOpen(const QString &downloadAddress, const QString &makerWebAddress)
{
    const QUrl address(downloadAddress.trimmed(), QUrl::StrictMode);
    const QUrl maker(makerWebAddress);
    // The scheme must be https and the host that of the maker's address, ignoring case; port and
    // path aren't compared. An unusable maker address has an empty host, which matches nothing.
    return address.isValid() && address.scheme() == QLatin1String("https") && !address.host().isEmpty() &&
           address.host().compare(maker.host(), Qt::CaseInsensitive) == 0;
}

QString CredentialsPath()
{
    return platform::ConfigDir() + QStringLiteral("/pup2.dat");
}

std::optional<Credentials> ReadCredentials()
{
    if (!QFile::exists(CredentialsPath()))
        return std::nullopt;
    // Reading never creates a key. The user's own pass phrase is tried first; if there is none or
    // the file doesn't open and read under it, the configured one is tried, which covers older
    // files.
    if (const auto passphrase = UserPassphrase(false))
        if (auto credentials = ReadCredentialsUnder(*passphrase))
            return credentials;
    return ReadCredentialsUnder(
        ReadSetting(QStringLiteral("ProxyCredentialsPassphrase"), QString::fromLatin1(ShippedPassphrase)));
}

bool WriteCredentials(const Credentials &credentials)
{
    const auto passphrase = UserPassphrase(true);
    if (!passphrase || !platform::EnsureDir(platform::ConfigDir()))
        return false;
    // Written beside the file and moved over it, so that a failed write
    // leaves the credentials stored before.
    const QString path = CredentialsPath();
    // Lying in the same directory, the part file can be renamed without copying; one left by an
    // interrupted attempt is removed first.
    const QString part = path + QStringLiteral(".part");
    QFile::remove(part);
    CFILE *file = cfopen(part, "wb", *passphrase);
    if (!file)
        return false;
    WriteText(file, credentials.user);
    WriteText(file, credentials.password);
    const bool written = cfsync(file) == 0 && cfclose(file) == 0;
    if (!written || std::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(part);
        return false;
    }
    return true;
}

} // namespace Updatecheck
