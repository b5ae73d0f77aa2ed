/*
 * Builds the command lines that list, change and transfer folders on a Unix or Windows server, and
 * parses the listing text that comes back. Quoting gives a null string for a word it cannot
 * express, and that null passes through every joining step, so a command is whole or absent. On
 * the way back, Begin sets the state and Feed collects pieces of output: the parser first waits
 * for the line naming the current folder, then reads entries line by line. Path, entries, status
 * and errors gather in the parser's fields. Small helpers turn sizes and dates into display
 * values.
 */
#include "scp/Scpremote.h"

#include "core/Profile.h"
#include "scp/Scphandler.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace {

// A null profile counts as not UTF-8, so Decode then falls back to the single-byte table below.
bool IsUtf8(const _conprofile *profile) { return profile && (profile->flags & ProfileFlag::UTF8); }

// Indexed by the byte minus 0x80. A zero marks a byte without a character here; Decode then keeps
// the byte's own value, so 0x81 becomes U+0081.
const char16_t Cp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// These tests compare plain characters instead of using the C library's, which depend on the
// locale and are undefined for negative char values.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Letters of a word in any 8-bit encoding.
bool IsLetter(char c) { return IsAsciiLetter(c) || uint8_t(c) >= 0x80; }

// Reads a line field by field.
struct Cursor {
    // Held by reference: the line must outlive the cursor.
    const QByteArray &line;
    qsizetype at = 0;

    // Past the end this gives '\0', which is neither digit, blank nor letter, so callers can look
    // several bytes ahead without checking the length.
    char Peek(qsizetype ahead = 0) const { return at + ahead < line.size() ? line[at + ahead] : '\0'; }
    bool AtEnd() const { return at >= line.size(); }
    void SkipBlanks()
    {
        while (!AtEnd() && IsBlank(line[at]))
            ++at;
    }
    // Leading blanks are skipped and the cursor stops on the blank after the word, not behind it.
    // The result is empty only when the line has no further word.
    QByteArray Field()
    {
        SkipBlanks();
        const qsizetype start = at;
        while (!AtEnd() && !IsBlank(line[at]))
            ++at;
        return line.mid(start, at - start);
    }
    bool SkipField() { return !Field().isEmpty(); }
    // A decimal number; false without a digit.
    bool Number(uint64_t &value)
    {
        if (!IsDigit(Peek()))
            return false;
        value = 0;
        while (IsDigit(Peek())) {
            const uint64_t digit = uint64_t(line[at] - '0');
            // Saturates instead of wrapping: the test is true exactly when value * 10 + digit
            // would exceed UINT64_MAX, and once at the maximum the value stays there while the
            // remaining digits are still consumed.
            value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
            ++at;
        }
        return true;
    }
    // Moves on only when the character matches, so a failed try leaves the cursor in place for
    // another reading.
    bool Take(char c)
    {
        if (Peek() != c)
            return false;
        ++at;
        return true;
    }
};

QString Month3(const QString &word) { return word.left(3); }

} // namespace

// ---------------------------------------------------------------- command lines

namespace SCPCommands {

// Ends in a blank so that it can stand directly before a command. The null result for other
// profiles must be added with +, as UnixListTail does; as a part of Joined it would drop the whole
// command.
QString LanguagePrefix(const _conprofile *profile)
{
    return IsUtf8(profile) ? QStringLiteral("LANG=en_US.UTF-8 ") : QString();
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'. No command argument can carry a NUL, so
// such a word gives null.
QString QuoteUnixWord(const QString &word)
{
    if (word.contains(QChar(0)))
        return QString();
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// pwd prints the line starting with "/" that ParseCurrentDirectory waits for, so it must come
// before ls. Quoting the command names keeps the shell from replacing them with aliases. The -F
// marks it asks for are taken off again in ParseUnixLine.
QString UnixListTail(const QString &language)
{
    // GNU ls quotes names on a terminal and writes month names in the
    // server's language, and both on a terminal hide bytes the locale does
    // not know: read through a pipe, with C month names, the names come as
    // they are.
    return language + QStringLiteral("'pwd' ; ") + language +
           QStringLiteral("'env' QUOTING_STYLE=literal LC_TIME=C 'ls' -laF | 'cat'");
}

// Quotes do not stop cmd from expanding %, and a double quote would end the word early; the other
// refused characters cannot occur in Windows names except as wildcards or stream separators.
// Backslashes pass, so whole paths can be quoted.
QString QuoteWindowsWord(const QString &word)
{
    for (const QChar c : word)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || QStringView(u"\"%<>|?*").contains(c))
            return QString();
    return QLatin1Char('"') + word + QLatin1Char('"');
}

namespace {

// Null when any part is: a word that could not be quoted drops the command.
QString Joined(std::initializer_list<QString> parts)
{
    QString out;
    for (const QString &part : parts) {
        // Tests for null, not for empty: an empty part is allowed, while null means that quoting
        // failed.
        if (part.isNull())
            return QString();
        out += part;
    }
    return out;
}

// A relative path that begins with "-" would be read as an option.
QString NotAnOption(const QString &path)
{
    return path.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + path : path;
}

// The change into `path`: a home-folder reference stays bare so that the
// shell expands it; anything else is one literal word.
QString ChangeFolder(const QString &path, const QString &separator)
{
    // cd without an argument goes to the home folder.
    if (path == QLatin1String("~"))
        return QStringLiteral("cd ") + separator;
    if (path.startsWith(QLatin1Char('~'))) {
        const qsizetype slash = path.indexOf(QLatin1Char('/'));
        const QString reference = slash < 0 ? path : path.left(slash);
        // The reference goes out unquoted, so only characters without meaning to the shell may be
        // in it. Anything else, such as "~a b", falls through and is quoted as an ordinary folder
        // name.
        const bool plainUser = std::all_of(reference.begin() + 1, reference.end(), [](QChar c) {
            return (c.unicode() < 0x80 && c.isLetterOrNumber()) || c == QLatin1Char('.') || c == QLatin1Char('_') ||
                   c == QLatin1Char('-');
        });
        if (plainUser) {
            const QString out = QStringLiteral("cd ") + reference + QLatin1Char(' ') + separator;
            const QString rest = slash < 0 ? QString() : path.mid(slash + 1);
            if (rest.isEmpty())
                return out;
            // Two changes, because the shell expands "~" only outside quotes: "~bob/my docs" with
            // "&& " gives cd ~bob && cd 'my docs'&& and the caller's command follows.
            return Joined({out, QStringLiteral("cd "), QuoteUnixWord(rest), separator});
        }
    }
    return Joined({QStringLiteral("cd "), QuoteUnixWord(NotAnOption(path)), separator});
}

// The change into `path` that every Windows command starts with.
QString WindowsChangeFolder(const QString &path)
{
    // Ends without a separator. What callers append begins with "&&", so the rest of the chain
    // depends on the change having succeeded.
    return Joined({QStringLiteral("cmd /c cd "), QuoteWindowsWord(path)});
}

// A bare cd prints the current folder, the line with a backslash that ParseCurrentDirectory looks
// for. /-c switches off digit grouping in sizes; with it, "1,234" would be read as 1.
const QString WindowsListTail = QStringLiteral(" && cd && dir /-c");

} // namespace

QString UnixList(const QString &path, const QString &language)
{
    // A refused change still lists (the log-in folder) so that the error
    // line and the folder line tell what happened.
    return Joined({ChangeFolder(path, QStringLiteral("; ")), UnixListTail(language)});
}

// An empty or "/" stored folder sends no cd, so the listing shows whatever folder the log-in
// starts in. Otherwise "; " lets the listing run even when the stored folder is gone.
QString UnixInitialList(const QString &storedFolder, const QString &language)
{
    if (storedFolder.isEmpty() || storedFolder == QLatin1String("/"))
        return UnixListTail(language);
    return Joined({QStringLiteral("cd "), QuoteUnixWord(NotAnOption(storedFolder)), QStringLiteral("; "),
                   UnixListTail(language)});
}

// Operations run only in the folder they were meant for: a folder removed
// meanwhile must not make them act on the log-in folder.
QString UnixNewFolder(const QString &path)
{
    // No listing follows, unlike after a rename or delete, so the reply to this command alone
    // brings the parser no folder line.
    return Joined({ChangeFolder(path, QStringLiteral("&& ")), QStringLiteral("'mkdir' "),
                   QuoteUnixWord(QStringLiteral("New Folder"))});
}

QString UnixRename(const QString &path, const QString &oldName, const QString &newName, const QString &language)
{
    // "--" ends the options, so a name like "-f" is taken as a file. The mv hangs on the change by
    // "&&", but the listing follows "; " and runs either way, which puts an error line and the
    // folder line in one reply.
    return Joined({ChangeFolder(path, QStringLiteral("&& ")), QStringLiteral("'mv' -- "), QuoteUnixWord(oldName),
                   QStringLiteral(" "), QuoteUnixWord(newName), QStringLiteral("; "), UnixListTail(language)});
}

QString UnixDelete(const QString &path, const QStringList &names, const QString &language)
{
    QString out = Joined({ChangeFolder(path, QStringLiteral("&& ")), QStringLiteral("'rm' -rf -- ")});
    // `out` is the first part of each join, so once one name cannot be quoted it stays null to the
    // end: the whole deletion is dropped instead of removing only some of the names.
    for (const QString &name : names)
        out = Joined({out, QuoteUnixWord(name), QStringLiteral(" ")});
    return Joined({out, QStringLiteral(" ; "), UnixListTail(language)});
}

// The flags name the remote side's role: -f makes the remote scp send, for a download, and -t
// makes it receive, for an upload. -r allows folders in both directions.
QString UnixTransfer(bool download, const QString &path)
{
    return Joined({download ? QStringLiteral("scp -f -r ") : QStringLiteral("scp -t -r "),
                   QuoteUnixWord(NotAnOption(path))});
}

QString WindowsList(const QString &path)
{
    return Joined({WindowsChangeFolder(path), WindowsListTail});
}

QString WindowsInitialList(const QString &storedFolder)
{
    if (storedFolder.isEmpty())
        return QStringLiteral("cmd /c cd && dir /-c");
    return Joined({WindowsChangeFolder(storedFolder), QStringLiteral(" &&  cd && dir /-c")});
}

QString WindowsNewFolder(const QString &path)
{
    return Joined({WindowsChangeFolder(path), QStringLiteral(" && mkdir "),
                   QuoteWindowsWord(QStringLiteral("New Folder"))});
}

QString WindowsRename(const QString &path, const QString &oldName, const QString &newName)
{
    return Joined({WindowsChangeFolder(path), QStringLiteral(" && ren "), QuoteWindowsWord(oldName),
                   QStringLiteral(" "), QuoteWindowsWord(newName), WindowsListTail});
}

// /q suppresses the confirmation prompt and /f includes read-only files. As in UnixDelete, one
// name that cannot be quoted makes the whole command null.
QString WindowsDelete(const QString &path, const QStringList &names)
{
    QString out = Joined({WindowsChangeFolder(path), QStringLiteral(" && del /q /f ")});
    for (const QString &name : names)
        out = Joined({out, QuoteWindowsWord(name), QStringLiteral(" ")});
    return Joined({out, WindowsListTail});
}

// Runs scp directly, without the cmd /c cd of the other Windows commands, so a relative path
// counts from the log-in folder.
QString WindowsTransfer(bool download, const QString &path)
{
    return Joined({download ? QStringLiteral("scp -f -r ") : QStringLiteral("scp -t -r "),
                   QuoteWindowsWord(NotAnOption(path))});
}

// Joins items 0 to `last` inclusive and ends in a separator: "/", "home", "bob" with last 1 gives
// "/home/". A `last` beyond the list takes all items; a negative one gives an empty path.
QString RemotePath(const QStringList &items, int last, bool windows)
{
    QString path;
    for (int i = 0; i <= last && i < items.size(); ++i) {
        const QString &item = items[i];
        if (windows) {
            path += item;
            // The drive item already ends in a backslash, as TakeCurrentDirectory stores it
            // ("C:\"), and must not get a second one.
            if (!item.endsWith(QLatin1Char('\\')))
                path += QLatin1Char('\\');
        } else if (i == 0) {
            // The first item is the root whatever text it holds.
            path = QStringLiteral("/");
        } else {
            path += item + QLatin1Char('/');
        }
    }
    return path;
}

} // namespace SCPCommands

// ---------------------------------------------------------------- texts

int MonthFromName(const QString &word)
{
    // The two arrays run in parallel, so a new name needs its month at the same index. Three
    // letters are compared, without regard to case: "Dezember" is cut to "Dez", index 16, and
    // gives 12.
    static const char16_t *const names[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep",
                                            u"Oct", u"Nov", u"Dec", u"Fev", u"Mae", u"Mai", u"Okt", u"Dez", u"M\u00e4r"};
    static const int months[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 2, 3, 5, 10, 12, 3};
    const QString head = Month3(word);
    for (size_t i = 0; i < std::size(names); ++i)
        if (head.compare(QString::fromUtf16(names[i]), Qt::CaseInsensitive) == 0)
            return months[i];
    // An unknown month name counts as January, so the entry is kept with an inexact date instead
    // of being lost.
    return 1;
}

// Rounds up to whole kilobytes, so any file that is not empty shows at least 1 KB. Groups below
// the first are padded to three digits: 2097152 bytes are 2048 KB, shown as "2,048 KB" with a
// comma as separator.
QString FormatSizeKB(uint64_t size, QChar separator)
{
    uint64_t kb = size / 1024 + (size % 1024 ? 1 : 0);
    QString text;
    while (kb > 1000) {
        text = separator + QStringLiteral("%1").arg(uint(kb % 1000), 3, 10, QLatin1Char('0')) + text;
        kb /= 1000;
    }
    return QString::number(kb) + text + QStringLiteral(" KB");
}

// The steps at ten and a hundred of each unit keep about three significant digits: 1536 gives
// "1.50 KB", 20480 "20.0 KB" and 204800 "200 KB".
QString FormatFileSize(int64_t size)
{
    constexpr double KB = 1024.0, MB = KB * 1024, GB = MB * 1024;
    const double value = double(size);
    if (size < 1024)
        return QStringLiteral("%1 bytes").arg(uint32_t(size));
    if (size < 10240)
        return QString::asprintf("%.2f KB", value / KB);
    if (size < 102400)
        return QString::asprintf("%.1f KB", value / KB);
    if (size < 1048576)
        return QString::asprintf("%.0f KB", value / KB);
    if (size < 10485760)
        return QString::asprintf("%.2f MB", value / MB);
    if (size < 104857600)
        return QString::asprintf("%.1f MB", value / MB);
    if (size < 1073741824)
        return QString::asprintf("%.0f MB", value / MB);
    // The factor is widened to 64 bits because ten times this number does not fit a 32-bit int.
    if (size < 10 * int64_t(1073741824))
        return QString::asprintf("%.2f GB", value / GB);
    if (size < 100 * int64_t(1073741824))
        return QString::asprintf("%.1f GB", value / GB);
    return QString::asprintf("%.0f GB", value / GB);
}

// Counts days from 30 December 1899 with the time as a fraction of a day: 1 January 1900 at 12:00
// is 2.5. An invalid date gives 0.
double ToDateTimeValue(const QDate &date, int hour, int minute)
{
    static const qint64 epoch = QDate(1899, 12, 30).toJulianDay();
    if (!date.isValid())
        return 0;
    return double(date.toJulianDay() - epoch) + (hour * 60 + minute) / 1440.0;
}

// ---------------------------------------------------------------- parser

void SCPListingParser::Begin(int32_t newState, bool isOperation, bool isInitialChange)
{
    state = newState;
    operation = isOperation;
    initialChange = isInitialChange;
    // Only the marks of the previous command are cleared. Bytes not yet parsed stay until Reset,
    // and the path and entries until the next folder line replaces them.
    errorSeen = false;
    listingStopped = false;
    listingStarted = false;
}

void SCPListingParser::Reset()
{
    buffer.clear();
    offset = 0;
    // Left set, this would swallow the first line of the next command's output.
    skippingLongLine = false;
}

QString SCPListingParser::Decode(const QByteArray &bytes) const
{
    if (IsUtf8(profile))
        return QString::fromUtf8(bytes);
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const uint8_t byte = uint8_t(c);
        // Outside UTF-8 one byte gives one character: 0x80 to 0x9F go through the table, and all
        // others have the same number in Unicode.
        text.append(byte >= 0x80 && byte < 0xA0 && Cp1252High[byte - 0x80] ? QChar(Cp1252High[byte - 0x80])
                                                                          : QChar(byte));
    }
    return text;
}

void SCPListingParser::Compact()
{
    // Only the unparsed tail is kept; QByteArray grows geometrically.
    if (offset > 0) {
        buffer.remove(0, offset);
        offset = 0;
    }
}

// Gives the next complete line without its end character. False means that only a partial line is
// left; it stays in the buffer until a later Feed completes it. With crEnds a CR LF ends two
// lines, the second one empty.
bool SCPListingParser::NextLine(QByteArray &line, bool crEnds)
{
    for (;;) {
        qsizetype end = -1;
        for (qsizetype i = offset; i < buffer.size(); ++i)
            if (buffer[i] == '\n' || (crEnds && buffer[i] == '\r')) {
                end = i;
                break;
            }
        if (end < 0) {
            // The limit applies to a line whose end has not arrived, so output without line ends
            // cannot grow the buffer without bound. The error is reported once for each such line,
            // however many pieces it comes in.
            if (buffer.size() - offset > MaxLine) {
                // Cut off: the rest of it, up to its end, is dropped.
                if (!skippingLongLine)
                    ParseError();
                skippingLongLine = true;
                offset = buffer.size();
            }
            return false;
        }
        // The end just found may belong to a line already cut off; then this remainder is dropped
        // and the search goes on with the next line.
        const bool skip = skippingLongLine;
        skippingLongLine = false;
        line = buffer.mid(offset, end - offset);
        offset = end + 1;
        if (!skip)
            return true;
    }
}

void SCPListingParser::Feed(const uint8_t *data, size_t length)
{
    if (!data || length == 0)
        return;
    Compact();
    // Makes Today read the clock again at its first use in this piece.
    todayCache = QDate();
    buffer.append(reinterpret_cast<const char *>(data), qsizetype(length));
    switch (state) {
    case SCPParseState::CurrentDirectory:
        ParseCurrentDirectory();
        // The folder line and the first entries often arrive in one piece, so the rest is parsed
        // at once; otherwise it would wait for the next Feed.
        if (state == SCPParseState::UnixListing)
            ParseUnixListing();
        else if (state == SCPParseState::WindowsListing)
            ParseWindowsListing();
        break;
    case SCPParseState::UnixListing: ParseUnixListing(); break;
    case SCPParseState::WindowsListing: ParseWindowsListing(); break;
    // In any other state the output is not a listing and is thrown away.
    default: Reset(); break;
    }
}

void SCPListingParser::ParseCurrentDirectory()
{
    const int32_t listing = Windows() ? SCPParseState::WindowsListing : SCPParseState::UnixListing;
    // Moves on to the listing parser, which discards its input while this flag is set.
    if (listingStopped) {
        state = listing;
        return;
    }
    QByteArray line;
    while (NextLine(line, false)) {
        // A pty turns the server's CR LF into CR CR LF.
        while (line.endsWith('\r'))
            line.chop(1);
        // Whatever comes before this line and is neither blank nor the login script's message is
        // taken as an error below.
        const bool folderLine =
            line.startsWith('/') || (Windows() && line.contains('\\'));
        if (folderLine) {
            TakeCurrentDirectory(line);
            state = listing;
            return;
        }
        // Blank lines carry nothing; "not a tty" comes from a login script.
        if (line.trimmed().isEmpty() || line.contains("not a tty"))
            continue;
        errorSeen = true;
        // Reading goes on after a failed operation, since the folder line and a fresh listing can
        // still follow the error.
        if (operation) {
            status = QString::fromLatin1(OperationDeniedText);
        } else if (initialChange) {
            // The first change may fail once without a message; the flag is used up here, so a
            // second error line is treated like a refused change.
            initialChange = false;
        } else {
            // After a refused change the server still lists the log-in folder. Stopping here
            // discards that listing, and the path and entries held so far stay untouched.
            state = listing;
            status = QString::fromLatin1(ChangeDeniedText);
            listingStopped = true;
            stoppedNow = true;
            return;
        }
    }
}

void SCPListingParser::TakeCurrentDirectory(const QByteArray &line)
{
    initialChange = false;
    pathChanged = true;
    pathItems.clear();
    added.clear();
    QByteArray rest;
    char separator;
    if (Windows()) {
        // The first three bytes are the drive root: "C:\Users\bob" becomes "C:\", "Users" and
        // "bob".
        pathItems << Decode(line.left(3));
        rest = line.mid(3);
        separator = '\\';
    } else {
        qsizetype at = 0;
        while (at < line.size() && line[at] == '/')
            ++at;
        pathItems << QStringLiteral("/");
        rest = line.mid(at);
        separator = '/';
    }
    // Empty parts are left out, so doubled or trailing separators add no items. The split works on
    // the raw bytes, before decoding.
    for (const QByteArray &part : rest.split(separator))
        if (!part.isEmpty())
            pathItems << Decode(part);
    listingStarted = false;
}

void SCPListingParser::ParseUnixListing()
{
    if (listingStopped) {
        // Marks everything as consumed; the next Feed then frees it in Compact.
        offset = buffer.size();
        return;
    }
    QByteArray line;
    // CR also ends a line here; the empty line that CR LF leaves behind is skipped.
    while (NextLine(line, true)) {
        if (line.isEmpty())
            continue;
        if (!listingStarted) {
            // "total 12", "insgesamt 12": a word, one blank, a number.
            qsizetype at = 0;
            while (at < line.size() && IsLetter(line[at]))
                ++at;
            bool total = at > 0 && at + 1 < line.size() && line[at] == ' ';
            for (qsizetype i = at + 1; total && i < line.size(); ++i)
                total = IsDigit(line[i]);
            if (total) {
                // Only lines after the total are entries. Before it, a line with a colon, such as
                // "ls: cannot open directory", is an error, and other lines are ignored.
                listingStarted = true;
            } else if (line.contains(':')) {
                status = QString::fromLatin1(ListingErrorText);
                errorSeen = true;
            }
            continue;
        }
        ParseUnixLine(line);
    }
}

const QDate &SCPListingParser::Today()
{
    // Asked once a piece: the clock is slow to read, and a listing is
    // taken at one moment.
    if (!todayCache.isValid())
        todayCache = today();
    return todayCache;
}

// Names the last entry read, which tells where in the listing the bad line stands.
void SCPListingParser::ParseError() { parseErrors << QString::fromLatin1(ParseErrorText) + lastName; }

// Reads the columns from left to right: permissions, links, owner, group, size, date, name. The
// entry is added only at the very end, so a line that fails on the way leaves nothing behind but
// an error.
void SCPListingParser::ParseUnixLine(const QByteArray &line)
{
    Cursor c{line};
    scpfileentry entry;
    const QByteArray permissions = c.Field();
    if (permissions.isEmpty())
        return ParseError();
    const char type = permissions[0];
    entry.ischardevice = type == 'c';
    entry.isfolder = type == 'd';
    entry.islink = type == 'l';
    if (!c.SkipField() || !c.SkipField()) // link count, owner
        return ParseError();
    c.SkipBlanks();
    // A group starting with a digit cannot be told from a size yet. It is left to be read as the
    // size and put right once the next column is seen.
    if (!IsDigit(c.Peek()))
        c.SkipField(); // the group
    c.SkipBlanks();
    uint64_t size = 0;
    if (!c.Number(size))
        return ParseError();
    // Devices show two numbers, "8, 0", where files show a size. entry.size then keeps the first
    // one, which is no byte count.
    if (c.Take(',')) {
        entry.isdevice = true;
        c.SkipField(); // the minor number
    } else {
        while (!c.AtEnd() && !IsBlank(c.Peek()))
            ++c.at;
    }
    c.SkipBlanks();
    // The number just read was a numeric group when a size follows it.
    {
        const qsizetype left = line.size() - c.at;
        const char c1 = c.Peek(), c2 = c.Peek(1), c3 = c.Peek(2), c4 = c.Peek(3), c5 = c.Peek(4);
        // Decides whether the next number is the real size or already the date. After group "100",
        // "2048 Jan" passes and replaces the 100; "2026-01-05" is kept as a date by its fifth
        // character, "24. Dez" and "5. Jan" by their dots.
        if (IsDigit(c1) && left >= 5 && c5 != '-' && c2 != '.' && c3 != '.' &&
            (IsBlank(c2) || IsBlank(c3) || !IsAsciiLetter(c4)) && (IsBlank(c2) || !IsAsciiLetter(c3))) {
            c.Number(size);
            c.SkipBlanks();
        }
    }
    entry.size = size;

    // Date and time.
    QDate date;
    int hour = 0, minute = 0;
    uint64_t first = 0;
    bool timeGiven = false;
    // ls pads the time column to the width of "13:28": before the year in
    // C (" 2021"), after it in some languages ("2021 ").
    bool paddedAfterYear = false;
    int year = 0, month = 1, day = 1;
    // Reads the column holding either a time or a year: "13:28" sets the time, "2021" the year.
    // Only the time case sets timeGiven, which tells the caller to work out the year.
    const auto timeOrYear = [&]() -> bool {
        const qsizetype before = c.at;
        c.SkipBlanks();
        // More than one blank before the year means the padding stood there. With just one, it may
        // follow the year, and one extra blank is then skipped before the name.
        const bool paddedBefore = c.at - before > 1;
        uint64_t value = 0;
        if (!c.Number(value))
            return false;
        if (c.Peek() == ':' && value < 24) {
            ++c.at;
            uint64_t m = 0;
            if (!c.Number(m))
                return false;
            hour = int(value);
            minute = int(std::min<uint64_t>(m, 59));
            timeGiven = true;
        } else {
            year = int(std::min<uint64_t>(value, 9999));
            paddedAfterYear = !paddedBefore;
        }
        return true;
    };
    if (c.Number(first)) {
        // No day exceeds 31, so a larger number must be the year of a date like "2026-12-16
        // 13:28".
        if (first > 31) {
            uint64_t m = 0, d = 0, h = 0, mi = 0;
            if (!c.Take('-') || !c.Number(m) || !c.Take('-') || !c.Number(d))
                return ParseError();
            c.SkipBlanks();
            if (!c.Number(h) || !c.Take(':') || !c.Number(mi))
                return ParseError();
            year = int(std::min<uint64_t>(first, 9999));
            month = int(std::clamp<uint64_t>(m, 1, 12));
            day = int(std::clamp<uint64_t>(d, 1, 31));
            hour = int(std::min<uint64_t>(h, 23));
            minute = int(std::min<uint64_t>(mi, 59));
        } else {
            day = int(std::max<uint64_t>(first, 1));
            while (!c.AtEnd() && !IsBlank(c.Peek()))
                ++c.at; // "24."
            const QByteArray word = c.Field();
            if (word.isEmpty())
                return ParseError();
            month = MonthFromName(Decode(word));
            if (!timeOrYear())
                return ParseError();
            // ls shows a time instead of a year for recent files. A month later than the current
            // one must then lie in the previous year: in March, "Nov" belongs to last year.
            if (timeGiven)
                year = Today().year() - (Today().month() < month ? 1 : 0);
        }
    } else {
        QByteArray word = c.Field();
        if (word.isEmpty())
            return ParseError();
        if (word.endsWith('.'))
            word.chop(1);
        month = MonthFromName(Decode(word));
        c.SkipBlanks();
        uint64_t d = 0;
        if (!c.Number(d))
            return ParseError();
        day = int(std::clamp<uint64_t>(d, 1, 31));
        while (!c.AtEnd() && !IsBlank(c.Peek()))
            ++c.at;
        if (!timeOrYear())
            return ParseError();
        if (timeGiven)
            year = Today().year() - (Today().month() < month ? 1 : 0);
    }
    // Built from the first of the month, then moved by a day limited to the month's length: day 31
    // in a February of 28 days gives the 28th instead of an invalid date.
    date = QDate(year, month, 1);
    if (date.isValid())
        date = date.addDays(std::min(day, date.daysInMonth()) - 1);
    entry.modified = ToDateTimeValue(date, hour, minute);

    // The name starts one blank after the date: it may begin with blanks.
    if (paddedAfterYear && IsBlank(c.Peek()) && IsBlank(c.Peek(1)))
        ++c.at;
    // Exactly one blank separates date and name, and at least one byte must follow it.
    if (!IsBlank(c.Peek()) || c.at + 1 >= line.size())
        return ParseError();
    QByteArray name = line.mid(c.at + 1);
    if (entry.islink) {
        qsizetype arrow = name.indexOf(" -> ");
        if (arrow < 0)
            arrow = name.indexOf(" ->\t");
        if (arrow >= 0) {
            // Both arrow forms are four bytes long, so the same step reaches the target.
            QByteArray target = name.mid(arrow + 4);
            name.truncate(arrow);
            if (name.endsWith('@'))
                name.chop(1);
            // With -F the slash on the target shows that the link leads to a folder, so the link
            // is treated as one.
            if (target.endsWith('/'))
                entry.isfolder = true;
        } else if (name.endsWith('@')) {
            name.chop(1);
        }
    } else if (name.endsWith('/')) {
        name.chop(1);
        entry.isfolder = true;
    } else if (name.endsWith('*') && permissions.size() >= 10 &&
               (permissions.mid(1, 9).contains('x') || permissions.mid(1, 9).contains('s') ||
                permissions.mid(1, 9).contains('t'))) {
        // ls -F marks executables; a name that ends in "*" keeps it.
        name.chop(1);
    } else if (!entry.isfolder && (name.endsWith('|') || name.endsWith('=')) &&
               (type == 'p' || type == 's')) {
        // The mark is removed only when the type letter confirms a pipe or socket; an ordinary
        // file whose name ends in "|" or "=" keeps it.
        name.chop(1);
    }
    if (name.isEmpty())
        return ParseError();
    AddEntry(std::move(entry), name);
}

void SCPListingParser::AddEntry(scpfileentry entry, const QByteArray &name)
{
    entry.remotename = Decode(name);
    // The local name may differ where the remote one cannot be used as it is; `renamed` records
    // that, and remotename stays the name the server knows.
    entry.localname = SCPHandler::EscapeLocalName(entry.remotename);
    entry.renamed = entry.localname != entry.remotename;
    // Set before "." and ".." are filtered out, so that an error right after them still has a
    // position to name.
    lastName = entry.remotename;
    if (entry.remotename == QLatin1String(".") || entry.remotename == QLatin1String(".."))
        return;
    added.push_back(std::move(entry));
}

void SCPListingParser::ParseWindowsListing()
{
    if (listingStopped) {
        offset = buffer.size();
        return;
    }
    QByteArray line;
    while (NextLine(line, false)) {
        while (line.endsWith('\r'))
            line.chop(1);
        // dir indents its headings and totals, so only entry lines begin with a digit.
        if (!line.isEmpty() && IsDigit(line[0]))
            ParseWindowsLine(line);
    }
}

void SCPListingParser::ParseWindowsLine(const QByteArray &line)
{
    // "16/12/2026  13:28    <DIR>          name": fixed columns for the date.
    const auto number = [&](qsizetype at, qsizetype count, int &value) {
        value = 0;
        for (qsizetype i = at; i < at + count; ++i) {
            if (i >= line.size() || !IsDigit(line[i]))
                return false;
            value = value * 10 + (line[i] - '0');
        }
        return true;
    };
    int day = 0, month = 0, year = 0, hour = 0, minute = 0;
    // The separators are not checked, so "16.12.2026  13:28" reads as well as slashes do. The
    // minutes end at column 17, the shortest length accepted and the place where the cursor
    // starts.
    if (line.size() < 17 || !number(0, 2, day) || !number(3, 2, month) || !number(6, 4, year) ||
        !number(12, 2, hour) || !number(15, 2, minute))
        return ParseError();
    scpfileentry entry;
    Cursor c{line, 17};
    c.SkipBlanks();
    // Windows names cannot contain "<" or ">", so searching the whole line cannot mistake a file
    // name for the folder mark.
    if (line.contains("<DIR>")) {
        entry.isfolder = true;
        c.SkipField();
    } else {
        uint64_t size = 0;
        if (!c.Number(size))
            return ParseError();
        entry.size = size;
        while (!c.AtEnd() && !IsBlank(c.Peek()))
            ++c.at;
    }
    c.SkipBlanks();
    if (c.AtEnd())
        return ParseError();
    QDate date(year, std::clamp(month, 1, 12), 1);
    // As in ParseUnixLine, a day beyond the end of the month is pulled back to its last day.
    if (date.isValid())
        date = date.addDays(std::clamp(day, 1, date.daysInMonth()) - 1);
    entry.modified = ToDateTimeValue(date, std::min(hour, 23), std::min(minute, 59));
    // Names come in the server's code page.
    const QByteArray name = line.mid(c.at);
    entry.remotename = Decode(name);
    entry.localname = entry.remotename;
    lastName = entry.remotename;
    if (entry.remotename == QLatin1String(".") || entry.remotename == QLatin1String(".."))
        return;
    added.push_back(std::move(entry));
}
