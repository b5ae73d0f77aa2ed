// What the file manager runs on the server and how it reads the answers:
// every listing, folder change, new folder, rename and delete is one
// command line on a connection of its own, and its pty output (pwd, then ls
// or dir) is parsed into the remote list and the path box. Headless, so the
// command lines and the parsers are tested without a window.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

struct _conprofile;

// One remote list item.
struct scpfileentry {
    QString remotename;
    QString localname;
    bool renamed = false;
    bool isfolder = false;
    bool islink = false;
    bool ischardevice = false;
    bool isdevice = false;
    uint64_t size = 0;
    double modified = 0; // days since 30 December 1899
};

namespace SCPServer {
enum : int32_t { Unknown = 0, Windows = 1, Unix = 2 };
}

namespace SCPParseState {
enum : int32_t { Ignore = 0, CurrentDirectory = 1, UnixListing = 2, WindowsListing = 3 };
}

// Command lines. Every builder returns a null string when the operation must
// not be sent (a path or name that the server's command line would not take
// literally).
namespace SCPCommands {
// "LANG=en_US.UTF-8 " for UTF-8 profiles, else empty.
QString LanguagePrefix(const _conprofile *profile);
// The one quoting of each kind of server: a path or name as one word the
// server's command line takes literally, or null when it cannot.
// POSIX shell: single quotes, an inner quote as '\''; null for a NUL, which
// no command line carries.
QString QuoteUnixWord(const QString &word);
// Windows (cmd): double quotes; null for a double quote or "%" (cmd ends
// the word or expands there), a line break or any other control character,
// and < > | ? *, which no Windows name holds.
QString QuoteWindowsWord(const QString &word);
// The remote scp of a transfer: the source side of a download ("-f") or
// the sink of an upload ("-t"), on `path`.
QString UnixTransfer(bool download, const QString &path);
QString WindowsTransfer(bool download, const QString &path);
// The pwd and ls parts that every Unix listing ends with.
QString UnixListTail(const QString &language);
QString UnixList(const QString &path, const QString &language);
QString UnixInitialList(const QString &storedFolder, const QString &language);
QString UnixNewFolder(const QString &path);
QString UnixRename(const QString &path, const QString &oldName, const QString &newName, const QString &language);
QString UnixDelete(const QString &path, const QStringList &names, const QString &language);
QString WindowsList(const QString &path);
QString WindowsInitialList(const QString &storedFolder);
QString WindowsNewFolder(const QString &path);
QString WindowsRename(const QString &path, const QString &oldName, const QString &newName);
QString WindowsDelete(const QString &path, const QStringList &names);
// The path of the path box's items up to and including `last`.
QString RemotePath(const QStringList &items, int last, bool windows);
} // namespace SCPCommands

// Month number of a month name (English, German, a few others); 1 when unknown.
int MonthFromName(const QString &word);
// "1,001 KB": kilobytes rounded up, thousands separated by `separator`.
QString FormatSizeKB(uint64_t size, QChar separator = QLatin1Char(','));
// The size text of the replace dialog.
QString FormatFileSize(int64_t size);
// Days since 30 December 1899 of a date and time.
double ToDateTimeValue(const QDate &date, int hour, int minute);

// Reads one command's output, piece by piece. The caller drains what each
// piece produced (path, entries, status) before feeding the next.
class SCPListingParser {
public:
    static constexpr const char *ParseErrorCaption = "Parse error - Corvantel";
    static constexpr const char *ParseErrorText = "Parsing directory failed - last succesful parse: ";
    static constexpr const char *ChangeDeniedText =
        "Permission to change to the selected directory was denied.  The directory was not changed.";
    static constexpr const char *OperationDeniedText = "Permission to perform the operation was denied.";
    static constexpr const char *ListingErrorText =
        "There was at least one error while fetching the directory listing.  You may not have permission to "
        "view a directory listing.";
    // A line longer than this is cut off: a server that never ends a line
    // must not make the buffer grow without end.
    static constexpr int MaxLine = 64 * 1024;

    // The profile decides how names are decoded; it must outlive the parser.
    explicit SCPListingParser(const _conprofile *profile = nullptr) : profile(profile) {}

    // Starts a new command's output.
    void Begin(int32_t state, bool operation, bool initialChange);
    // Empties the buffer (the connection ended).
    void Reset();
    void Feed(const uint8_t *data, size_t length);
    void Feed(const QByteArray &bytes) { Feed(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size())); }

    // Whether everything received has been parsed.
    bool Idle() const { return buffer.size() == offset; }

    // Settings.
    int32_t serverType = SCPServer::Unknown;
    std::function<QDate()> today = [] { return QDate::currentDate(); };

    // Command state.
    int32_t state = SCPParseState::Ignore;
    bool listingStarted = false;
    bool listingStopped = false;
    bool operation = false;
    bool initialChange = false;
    bool errorSeen = false;
    QString lastName = QStringLiteral("none");

    // Produced by the pieces fed so far; the caller takes and clears them.
    bool pathChanged = false;     // the list and the path box start afresh
    QStringList pathItems;        // valid when pathChanged
    std::vector<scpfileentry> added;
    QString status;               // null: unchanged
    bool stoppedNow = false;      // a refused change of folder: the old list stays
    QStringList parseErrors;      // one text per unparsable line

private:
    bool Windows() const { return serverType == SCPServer::Windows; }
    void ParseCurrentDirectory();
    void ParseUnixListing();
    void ParseWindowsListing();
    // The next complete line from `offset`, without its terminator; false
    // when none is complete. `crEnds`: a carriage return ends a line too.
    bool NextLine(QByteArray &line, bool crEnds);
    void TakeCurrentDirectory(const QByteArray &line);
    void ParseUnixLine(const QByteArray &line);
    void ParseWindowsLine(const QByteArray &line);
    void AddEntry(scpfileentry entry, const QByteArray &name);
    void ParseError();
    void Compact();
    QString Decode(const QByteArray &bytes) const;
    const QDate &Today();

    const _conprofile *profile;
    QByteArray buffer; // only the part not yet parsed, from `offset`
    qsizetype offset = 0;
    bool skippingLongLine = false;
    QDate todayCache;
};
