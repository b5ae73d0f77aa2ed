// The SCP exchange in-process: names, header lines and the remote command;
// a download fed every split of its stream, hostile sources, an upload
// walked into a sink model, and local failures.
#include "support/ScpRig.h"
#include "scp/Scpexchange.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using cvtest::HandRig;
using cvtest::RecordingConnection;

namespace {

// A file that cannot be opened gives a marker instead of empty bytes, so a comparison with an
// empty file fails when the file is missing.
QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. The data is flushed
// and the file closed when f goes out of scope.
void WriteFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// Every entry below a folder, as "relative path" (folders with a "/").
QStringList Tree(const QString &root)
{
    QStringList entries;
    // Hidden and System make the listing complete: temporary dot files, pipes and broken links
    // show up too. Links to folders are listed but not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString relative = QDir(root).relativeFilePath(it.filePath());
        // isDir follows links, so the extra test keeps a link to a folder from being shown with a
        // slash like a real one.
        entries << (it.fileInfo().isDir() && !it.fileInfo().isSymLink() ? relative + "/" : relative);
    }
    // The iterator promises no order, so the entries are sorted to be comparable with fixed lists.
    entries.sort();
    return entries;
}

uint32_t ModeOf(const QString &path)
{
    // lstat describes a link itself and not its target. The failure value 0xFFFF lies above the
    // largest masked mode, 07777, so it can't be mistaken for a real one.
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0xFFFF;
}

} // namespace

TEST(ScpNames, EscapeAndUnescape)
{
    // Each character that is replaced becomes a percent sign and two upper-case hex digits, as ':'
    // becomes %3A. A percent sign itself is left alone, so 'i%j' keeps its form.
    EXPECT_EQ(SCPHandler::EscapeLocalName(QStringLiteral("a\\b:c*d?e\"f<g>h|i%j")),
              QStringLiteral("a%5Cb%3Ac%2Ad%3Fe%22f%3Cg%3Eh%7Ci%j"));
    // Both cases of hex digits are accepted. Anything that is not a percent sign with two hex
    // digits stays as text, including '%+1x', where a lenient number parser would take '+1'.
    // Escapes for a slash, NUL, line feed or carriage return also stay, since decoding them would
    // change what the name means.
    const struct {
        const char *in;
        const char *out;
    } unescape[] = {
        {"a%3Ab", "a:b"}, {"%3a%3F", ":?"},       {"100%", "100%"},       {"%4", "%4"},     {"%zz", "%zz"},
        // Never a path, an empty name or a second line.
        {"a%2Fb", "a%2Fb"}, {"x%00", "x%00"},    {"l%0Aj", "l%0Aj"},     {"c%0Dr", "c%0Dr"}, {"%+1x", "%+1x"},
    };
    for (const auto &c : unescape)
        EXPECT_EQ(SCPHandler::UnescapeLocalName(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    // The byte 0x80 is the euro sign in Windows-1252 but a control character in Latin-1, so this
    // pins down which table single bytes are decoded with.
    EXPECT_EQ(SCPHandler::UnescapeLocalName(QStringLiteral("%80")), QString(QChar(0x20AC)));
}

TEST(ScpNames, HeaderLinesAreReadStrictly)
{
    // Rejected lines need only the first two fields. The accepted sizes end at
    // 9223372036854775807, the signed 64-bit maximum; one more is refused, as is a number too long
    // for 64 bits. The mode must be four octal digits, the separators single spaces, and the name,
    // which may contain spaces, must not be empty.
    const struct {
        const char *line;
        bool ok;
        bool folder = false;
        uint32_t mode = 0;
        uint64_t size = 0;
        const char *name = "";
    } cases[] = {
        {"C0644 12 a b", true, false, 0644, 12, "a b"},
        {"D0755 0 dir", true, true, 0755, 0, "dir"},
        {"C0600 9223372036854775807 big", true, false, 0600, 9223372036854775807ull, "big"},
        {"C0644 9223372036854775808 big", false},
        {"C0644 99999999999999999999 big", false},
        {"C0648 1 x", false},
        {"C644 1 x", false},
        {"C0644  1 x", false},
        {"C0644 1x x", false},
        {"C0644 1 ", false},
        {"C0644 1 f", true, false, 0644, 1, "f"},
        {"T0644 1 x", false},
        {"c0644 1 x", false},
        {"E", false},
    };
    for (const auto &c : cases) {
        SCPHeader header;
        // The parse result is asserted first, because the fields compared below mean something
        // only for an accepted line.
        ASSERT_EQ(ParseSCPHeader(QByteArray(c.line), header), c.ok) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(header.folder, c.folder) << c.line;
        EXPECT_EQ(header.mode, c.mode) << c.line;
        EXPECT_EQ(header.size, c.size) << c.line;
        EXPECT_EQ(header.name, QByteArray(c.name)) << c.line;
    }
    SCPHeader header;
    // The explicit length 11 is needed: without it the array would end at the NUL and hold 'C0644
    // 1 a', a valid header.
    EXPECT_FALSE(ParseSCPHeader(QByteArray("C0644 1 a\0b", 11), header));
    // The name alone fills MaxLine, so together with the 8 bytes before it the line is too long.
    EXPECT_FALSE(ParseSCPHeader("C0644 1 " + QByteArray(SCPHandler::MaxLine, 'n'), header));
}

TEST(ScpNames, RemoteCommandQuotesThePathAndUsesTheProfilesEncoding)
{
    _conprofile *profile = NewProfile(true);
    scptransfer t;
    t.profile = profile;
    t.download = true;
    // Inside single quotes a POSIX shell expands nothing, so only the quote itself needs work: it
    // closes the string, adds an escaped quote and opens a new one. A leading dash gets './' in
    // front, so that scp does not read the path as options.
    const struct {
        QString path;
        QByteArray command;
    } cases[] = {
        {QStringLiteral("/a b/it's $(x) `y` *?"), "scp -f -r '/a b/it'\\''s $(x) `y` *?'"},
        {QStringLiteral("-rf"), "scp -f -r './-rf'"},
        {QStringLiteral("a:b"), "scp -f -r 'a:b'"},
    };
    for (const auto &c : cases) {
        t.remotename = c.path;
        EXPECT_EQ(SCPHandler::RemoteCommand(&t), c.command);
    }
    // An upload uses -t and the remote folder in place of -f and the remote name.
    t.download = false;
    t.remotedir = QStringLiteral("/up/caf\u00e9");
    // Without the UTF8 flag the accented letter is sent as the single byte E9, with it as the two
    // bytes C3 A9. The path must reach the server in the encoding its file names use.
    profile->flags &= ~ProfileFlag::UTF8;
    EXPECT_EQ(SCPHandler::RemoteCommand(&t), QByteArray("scp -t -r '/up/caf\xe9'"));
    profile->flags |= ProfileFlag::UTF8;
    EXPECT_EQ(SCPHandler::RemoteCommand(&t), QByteArray("scp -t -r '/up/caf\xc3\xa9'"));
    // The transfer is still alive when the profile is freed, so its pointer is cleared first.
    t.profile = nullptr;
    FreeProfiles(profile);
}

// The command goes out after the log-in: a transfer whose connection turns
// out to reach a Windows server gets it in that server's form first, or,
// for a path that cmd would not read literally, none at all.
TEST(ScpNames, AWindowsServerGetsItsOwnFormOfTheCommandOrNone)
{
    // Within double quotes, cmd leaves a single quote and a dollar sign alone. A percent sign
    // would still expand variables, a double quote would end the string and a line break would end
    // the command, so those paths get no command.
    const struct {
        bool windows;
        QString path;
        QByteArray command; // null: the connection is ended without one
    } cases[] = {
        {true, QStringLiteral("C:\\a b\\it's $x"), "scp -f -r \"C:\\a b\\it's $x\""},
        {true, QStringLiteral("-x"), "scp -f -r \"./-x\""},
        {true, QStringLiteral("C:\\%TEMP%\\x"), QByteArray()},
        {true, QStringLiteral("C:\\a\"&calc"), QByteArray()},
        {true, QStringLiteral("C:\\a\r\nx"), QByteArray()},
        {false, QStringLiteral("/srv/a\"b%"), QByteArray()},
    };
    for (const auto &c : cases) {
        HandRig rig;
        rig.profile->name = QStringLiteral("rig");
        ASSERT_TRUE(rig.handler.AddTransfer(SCPRequest::Download(rig.profile, c.path, rig.local)));
        scptransfer *t = rig.handler.Queue(false).back();
        // State and connection are set by hand to imitate a transfer that is still logging in,
        // without starting a real connection.
        t->state = SCPState::Connecting;
        t->protocol = &rig.connection;
        RecordingConnection successor;
        successor.windows = c.windows;
        // The handler finds the transfer by its old connection and must move it to the new one
        // before anything is sent.
        rig.handler.ProtocolReplaced(&rig.connection, &successor);
        EXPECT_EQ(t->protocol, &successor);
        EXPECT_TRUE(t->isssh2);
        if (!c.windows) {
            // A POSIX shell keeps the command it was given.
            EXPECT_EQ(successor.commands, 0);
            EXPECT_EQ(t->state, SCPState::Connecting);
            continue;
        }
        // A refusal also counts as one call: the connection is handed a null command, which tells
        // it to end without running anything.
        EXPECT_EQ(successor.commands, 1) << c.path.toStdString();
        EXPECT_EQ(successor.command, c.command) << c.path.toStdString();
        // QByteArray treats null and empty as equal, so this separate check distinguishes 'no
        // command' from an empty one.
        EXPECT_EQ(successor.command.isNull(), c.command.isNull()) << c.path.toStdString();
        if (c.command.isNull()) {
            EXPECT_EQ(t->state, SCPState::ServerError) << c.path.toStdString();
            // The message has to name the path, since the path is what the user must change.
            EXPECT_TRUE(t->servererror.contains(c.path)) << t->servererror.toStdString();
        } else {
            EXPECT_EQ(t->state, SCPState::Connecting) << c.path.toStdString();
        }
    }
}

// A source's whole answer for the remote folder "top": a greeting first,
// files with awkward names, an empty file, an empty and a nested folder.
const QByteArray TreeStream = QByteArray("welcome to the server\n"
                                         "D0750 0 top\n"
                                         "C0640 5 a:b\nhello") +
                              QByteArray(1, '\0') + "C0644 0 empty\n" + QByteArray(1, '\0') +
                              "D0755 0 sub dir\n"
                              "C0777 3 x?y\nxyz" +
                              QByteArray(1, '\0') + "D0700 0 none\nE\nE\nE\n";

TEST(ScpDownload, EverySplitOfTheStreamGivesTheSameTree)
{
    // The greeting leaves no trace, and the characters ':' and '?' appear in their escaped form.
    // Folders are marked by the slash that Tree adds.
    const QStringList expected = {"top/", "top/a%3Ab", "top/empty", "top/sub dir/", "top/sub dir/none/",
                                  "top/sub dir/x%3Fy"};
    // Both ends are included, so one half is empty in the first and last rounds. In between, the
    // cut falls once at every byte: within header lines, file data and just before end bytes.
    for (qsizetype split = 0; split <= TreeStream.size(); ++split) {
        HandRig rig;
        scptransfer *t = rig.Begin(true, QStringLiteral("/remote/top"), rig.local);
        rig.Feed(TreeStream.left(split));
        rig.Feed(TreeStream.mid(split));
        rig.Close();
        ASSERT_EQ(t->state, SCPState::Finished) << "split " << split << " " << t->servererror.toStdString();
        EXPECT_EQ(Tree(rig.local), expected) << split;
        EXPECT_EQ(ReadFile(rig.local + "/top/a%3Ab"), "hello");
        EXPECT_EQ(ReadFile(rig.local + "/top/sub dir/x%3Fy"), "xyz");
        // 5 bytes of 'hello', none for the empty file and 3 of 'xyz'. Headers and end bytes do not
        // count as progress.
        EXPECT_EQ(t->totaldone, 8u);
        // Ready, two per folder, two per file, none per "E".
        EXPECT_EQ(rig.connection.sent, QByteArray(1 + 3 * 2 + 3 * 2, '\0')) << split;
        // A finished download leaves closing to the server, so no shutdown was requested from this
        // side.
        EXPECT_EQ(rig.connection.shutdowns, 0);
    }
}

TEST(ScpDownload, TheLocalFileIsTheOneWritten)
{
    HandRig rig;
    scptransfer *t = rig.Begin(true, QStringLiteral("a:b"), rig.local);
    rig.Feed("C0644 1 a:b\nx" + QByteArray(1, '\0'));
    rig.Close();
    EXPECT_EQ(t->state, SCPState::Finished);
    // The transfer must report the escaped name that exists on disk and not the name the server
    // sent, so that whoever opens or watches the file finds it.
    EXPECT_EQ(t->localfile, rig.local + "/a%3Ab");
    EXPECT_EQ(t->watchname, QStringLiteral("a%3Ab"));
    EXPECT_EQ(ReadFile(t->localfile), "x");
}

TEST(ScpDownload, CopiesAreNeverMoreOpenThanTheirSource)
{
    HandRig rig;
    // The mask applies to the whole process. It is cleared so that it can't hide a mode that is
    // too open, and restored before the checks so that a failure can't leave it changed.
    const mode_t old = umask(0);
    rig.Begin(true, QStringLiteral("top"), rig.local);
    rig.Feed(TreeStream);
    rig.Close();
    umask(old);
    EXPECT_EQ(ModeOf(rig.local + "/top"), 0750u);
    EXPECT_EQ(ModeOf(rig.local + "/top/a%3Ab"), 0640u);
    // The source announced 0777. A file loses the execute bits and becomes 0666, while folders
    // keep theirs because they need them to be entered.
    EXPECT_EQ(ModeOf(rig.local + "/top/sub dir/x%3Fy"), 0666u);
    EXPECT_EQ(ModeOf(rig.local + "/top/sub dir/none"), 0700u);
}

// Sources that must not be trusted: each ends with its state, whatever the
// split, writes nothing outside the destination, and leaves only files that
// arrived whole with their end byte.
TEST(ScpDownload, HostileSourcesEndTheTransfer)
{
    const QByteArray z(1, '\0');
    // Builds the expected message around the name exactly as the server sent it, so a refused path
    // is shown unescaped.
    const auto refused = [](const char *name) {
        return QStringLiteral("The server sent a name that is not allowed: '%1'").arg(QString::fromUtf8(name));
    };
    // An error left out stays null, which means the message is not checked for that case. The
    // requested path is /srv/f, so 'f' is the only top-level name that may be accepted, and only
    // once.
    const struct {
        const char *what;
        QByteArray stream;
        int32_t state;
        QStringList files;
        QString error = QString();
    } cases[] = {
        {"another name", "C0644 3 other\nabc" + z, SCPState::ServerError, {}, refused("other")},
        {"a second entry", "C0644 1 f\nx" + z + "C0644 1 g\ny" + z, SCPState::ServerError, {"f"}, refused("g")},
        {"a second folder", "D0755 0 f\nE\nD0755 0 f\nE\n", SCPState::ServerError, {"f/"}, refused("f")},
        {"dot dot", "D0755 0 ..\nC0644 1 x\nx" + z + "E\n", SCPState::ServerError, {}, refused("..")},
        {"dot dot inside", "D0755 0 f\nC0644 1 ..\nx" + z + "E\n", SCPState::ServerError, {"f/"}, refused("..")},
        {"a path", "C0644 1 a/b\nx" + z, SCPState::ServerError, {}, refused("a/b")},
        {"a path inside", "D0755 0 f\nD0755 0 ../../x\nE\nE\n", SCPState::ServerError, {"f/"}, refused("../../x")},
        {"a bad size", "C0644 1x f\nx" + z, SCPState::ServerError, {}},
        {"a huge size", "C0644 99999999999999999999 f\nx" + z, SCPState::ServerError, {}},
        {"a bad mode", "C06a4 1 f\nx" + z, SCPState::ServerError, {}},
        {"an endless header", "C0644 1 " + QByteArray(5000, 'f'), SCPState::ServerError, {}},
        {"a time line", "T1 0 1 0\nC0644 1 f\nx" + z, SCPState::ServerError, {}, "T1 0 1 0"},
        {"a greeting in capitals", "This account is currently not available.\n", SCPState::ServerError, {}},
        {"an end without folder", "E\n", SCPState::ServerError, {}},
        {"end byte 1", "C0644 1 f\nx\1scp: f: read error\n", SCPState::ServerError, {}, "scp: f: read error"},
        {"end byte 2", "C0644 1 f\nx\2fatal\n", SCPState::ServerError, {}, "fatal"},
        {"an end byte of nonsense", "C0644 1 f\nx?", SCPState::ServerError, {},
         "The server ended the data of 'f' with an unknown answer (byte 63)"},
        {"a control byte as the end byte", "C0644 1 f\nx\x05", SCPState::ServerError, {},
         "The server ended the data of 'f' with an unknown answer (byte 5)"},
        {"an error line", "\1scp: f: No such file or directory\n", SCPState::ServerError, {},
         "scp: f: No such file or directory"},
        {"an error line cut off", "\1scp: broken", SCPState::ServerError, {}, "scp: broken"},
        {"close at once", "", SCPState::Incomplete, {}},
        {"close mid-header", "C0644 5 f", SCPState::Incomplete, {}},
        {"close mid-data", "C0644 5 f\nab", SCPState::Incomplete, {}},
        {"close before the end byte", "C0644 1 f\nx", SCPState::Incomplete, {}},
        {"close before an empty file's end byte", "C0644 0 f\n", SCPState::Incomplete, {}},
        {"close inside a folder", "D0755 0 f\nC0644 1 g\nx" + z, SCPState::Incomplete, {"f/", "f/g"}},
    };
    for (const auto &c : cases) {
        // Splitting at every byte shows that a check does not depend on a line or an end byte
        // arriving in one piece. Of the long header only the first and last 48 positions and every
        // 512th are tried.
        for (qsizetype split = 0; split <= c.stream.size(); ++split) {
            // In a long line only the splits near its ends tell anything new.
            if (split > 48 && split < c.stream.size() - 48 && split % 512)
                continue;
            HandRig rig;
            scptransfer *t = rig.Begin(true, QStringLiteral("/srv/f"), rig.local);
            rig.Feed(c.stream.left(split));
            rig.Feed(c.stream.mid(split));
            rig.Close();
            ASSERT_EQ(t->state, c.state) << c.what << " split " << split << " " << t->servererror.toStdString();
            // An entry completed before the offence stays, as 'f' does when a second file follows
            // it. The file in progress must be gone.
            EXPECT_EQ(Tree(rig.local), c.files) << c.what << " split " << split;
            // Looks one level above the destination: apart from 'local/' and its expected content
            // nothing may exist, which would expose a name that climbed out with '..'.
            EXPECT_EQ(Tree(rig.dir.path()), QStringList{"local/"} + [&] {
                QStringList inside;
                for (const QString &f : c.files)
                    inside << "local/" + f;
                return inside;
            }()) << c.what;
            if (!c.error.isNull()) {
                EXPECT_EQ(t->servererror, c.error) << c.what << " split " << split;
            }
        }
    }
}

TEST(ScpDownload, ErrorOutputStaysOutOfTheFileAndNamesTheFailure)
{
    HandRig rig;
    scptransfer *t = rig.Begin(true, QStringLiteral("top"), rig.local);
    rig.Feed("D0755 0 top\nC0644 6 f\nabc");
    // The second error line is cut after 'scp: ' and continues only after more file data, so
    // partial error text must be kept apart from the stream.
    rig.FeedError("scp: a warning\nscp: ");
    rig.Feed("def" + QByteArray(1, '\0'));
    rig.FeedError("last words\n");
    rig.Close();
    EXPECT_EQ(ReadFile(rig.local + "/top/f"), "abcdef");
    // The file is whole, but the folder was never closed with an 'E', so the transfer is
    // incomplete.
    EXPECT_EQ(t->state, SCPState::Incomplete);
    // The two pieces are joined, and the last complete line replaces the earlier warning.
    EXPECT_EQ(t->servererror, QStringLiteral("scp: last words"));
}

namespace {

// The names in a folder, hidden ones included.
QStringList Names(const QString &folder)
{
    // Sorting by name puts a name that starts with a dot before 'f', which is what lets the test
    // below find the temporary file at index 0.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

// Until a file and its end byte have arrived it is written under a
// temporary name beside it, readable by its owner only; every way a
// download can end early leaves the file it would have replaced as it was.
TEST(ScpDownload, AnUnfinishedFileNeverReplacesTheOldOne)
{
    // Each action ends a download that has received 2 of 5 bytes. The local failure is provoked by
    // closing the file descriptor behind the handler's back, so that its next write fails.
    const struct {
        const char *what;
        std::function<void(HandRig &)> end;
        int32_t state;
    } cases[] = {
        {"the connection closes", [](HandRig &rig) { rig.Close(); }, SCPState::Incomplete},
        {"the connection is reset", [](HandRig &rig) { rig.Close(10054); }, SCPState::ConnectionReset},
        {"an error end byte", [](HandRig &rig) { rig.Feed("cde\1scp: f: read error\n"); rig.Close(); },
         SCPState::ServerError},
        {"cancel", [](HandRig &rig) { rig.handler.CancelTransfer(false, 0); rig.Close(); }, SCPState::Cancelled},
        {"a local write failure", [](HandRig &rig) { ::close(rig.transfer->localhandle.Get()); rig.Feed("cde"); rig.Close(); },
         SCPState::LocalFileFailed},
    };
    for (const auto &c : cases) {
        HandRig rig;
        WriteFile(rig.local + "/f", "old content");
        ::chmod(QFile::encodeName(rig.local + "/f").constData(), 0640);
        scptransfer *t = rig.Begin(true, QStringLiteral("/srv/f"), rig.local);
        // Stops in the middle of the data, so the temporary file exists and has not yet taken the
        // place of the old one.
        rig.Feed("C0644 5 f\nab");
        const QStringList writing = Names(rig.local);
        ASSERT_EQ(writing.size(), 2) << c.what;
        EXPECT_TRUE(writing[0].startsWith(".f.") && writing[0].endsWith(".part")) << writing[0].toStdString();
        // The server announced 0644, but until the file is complete only its owner may read the
        // partial content.
        EXPECT_EQ(ModeOf(rig.local + "/" + writing[0]), 0600u) << c.what;
        EXPECT_EQ(ReadFile(rig.local + "/f"), "old content") << c.what;
        c.end(rig);
        EXPECT_EQ(t->state, c.state) << c.what;
        // The temporary file must be removed on every way out, leaving just the old one.
        EXPECT_EQ(Names(rig.local), QStringList{"f"}) << c.what;
        EXPECT_EQ(ReadFile(rig.local + "/f"), "old content") << c.what;
        EXPECT_EQ(ModeOf(rig.local + "/f"), 0640u) << c.what;
    }
    // The program ending while the file is written.
    auto rig = std::make_unique<HandRig>();
    const QString local = rig->local;
    // Otherwise the temporary folder would vanish together with the rig and there would be nothing
    // left to check. It is removed by hand at the end.
    rig->dir.setAutoRemove(false);
    WriteFile(local + "/f", "old content");
    rig->Begin(true, QStringLiteral("/srv/f"), local);
    rig->Feed("C0644 5 f\nab");
    rig.reset();
    EXPECT_EQ(Names(local), QStringList{"f"});
    EXPECT_EQ(ReadFile(local + "/f"), "old content");
    QDir(QFileInfo(local).path()).removeRecursively();
}

TEST(ScpDownload, AWholeFileReplacesTheOldOneAndKeepsItsMode)
{
    HandRig rig;
    WriteFile(rig.local + "/f", "old content");
    ::chmod(QFile::encodeName(rig.local + "/f").constData(), 0600);
    scptransfer *t = rig.Begin(true, QStringLiteral("/srv/f"), rig.local);
    // The header asks for 0666, but the file being replaced had 0600, and its stricter mode must
    // win. The new content is also shorter than the old, so a leftover tail would show.
    rig.Feed("C0666 5 f\nabcde" + QByteArray(1, '\0'));
    rig.Close();
    EXPECT_EQ(t->state, SCPState::Finished);
    EXPECT_EQ(Names(rig.local), QStringList{"f"});
    EXPECT_EQ(ReadFile(rig.local + "/f"), "abcde");
    EXPECT_EQ(ModeOf(rig.local + "/f"), 0600u);
}

TEST(ScpDownload, AFileTooBigForTheLimitFails)
{
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets the
    // write fail with an error that the handler can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    HandRig rig;
    scptransfer *t = rig.Begin(true, QStringLiteral("f"), rig.local);
    rlimit small = old;
    // Only the soft limit is lowered, because an unprivileged process can't raise its hard limit
    // again. With 4 bytes allowed, the 10 announced can't be written.
    small.rlim_cur = 4;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    rig.Feed("C0644 10 f\n0123456789" + QByteArray(1, '\0'));
    // The limit covers every file the process writes, so it is lifted as soon as the data has been
    // fed.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    rig.Close();
    EXPECT_EQ(t->state, SCPState::LocalFileFailed);
    // After a local failure the server knows nothing of the problem, so this side has to end the
    // connection itself.
    EXPECT_EQ(rig.connection.shutdowns, 1);
}

namespace {

// The remote side of an upload as OpenSSH's sink answers: one answer at
// the start, per folder header, per "E", after a file header, and after a
// file's data and end byte. Builds what it receives below `root`.
class SinkModel {
public:
    explicit SinkModel(QString root) : path(std::move(root)) {}

    // Takes what the upload sent; returns the answers due.
    QByteArray Take(const QByteArray &bytes)
    {
        QByteArray answers;
        for (qsizetype i = 0; i < bytes.size();) {
            // A negative value means a header line is expected. Zero or more means file data,
            // where zero stands for 'all data here, end byte still due'.
            if (remaining >= 0) {
                const qsizetype n = std::min<qsizetype>(remaining, bytes.size() - i);
                file.append(bytes.mid(i, n));
                remaining -= n;
                i += n;
                // The chunk ended exactly between the data and its end byte. Remaining stays 0, so
                // the next call copies nothing and goes straight to the end byte.
                if (remaining == 0 && i >= bytes.size())
                    break;
                if (remaining == 0) {
                    EXPECT_EQ(bytes[i], '\0') << "end byte";
                    ++i;
                    WriteFile(path + "/" + fileName, file);
                    remaining = -1;
                    answers += '\0';
                }
                continue;
            }
            const qsizetype lf = bytes.indexOf('\n', i);
            // A line without its line feed is kept for the next call. Cut after 7 bytes, 'C0644 4
            // one' arrives as 'C0644 4' and ' one' and is parsed only when complete.
            line += bytes.mid(i, lf < 0 ? -1 : lf - i);
            if (lf < 0)
                break;
            i = lf + 1;
            headers << line;
            SCPHeader header;
            if (line == "E") {
                // Leaving a folder drops the last path component, so each 'E' must match an
                // earlier folder header.
                path = path.left(path.lastIndexOf('/'));
            } else if (ParseSCPHeader(line, header) && header.folder) {
                path += "/" + QString::fromUtf8(header.name);
                QDir().mkpath(path);
            } else if (ParseSCPHeader(line, header)) {
                fileName = QString::fromUtf8(header.name);
                file.clear();
                // For an empty file this is 0 at once, so the very next byte is taken as its end
                // byte.
                remaining = qsizetype(header.size);
            } else {
                ADD_FAILURE() << "bad line " << line.toStdString();
            }
            line.clear();
            answers += '\0';
        }
        return answers;
    }

    QString path;
    // Holds each complete line in order of arrival, 'E' included, so that tests can check what was
    // announced.
    QStringList headers;
    qsizetype remaining = -1;
    QByteArray line, file;
    QString fileName;
};

// Runs an upload against the sink model until nothing moves.
void RunUpload(HandRig &rig, SinkModel &sink, int window = 7)
{
    // The first answer is the one a sink gives on starting, before it has received anything.
    QByteArray answers(1, '\0');
    // Ends when the sink owes no answer. The limit of 10000 rounds turns an exchange that never
    // settles into a failed check instead of a hang.
    for (int round = 0; round < 10000 && !answers.isEmpty(); ++round) {
        rig.Feed(answers);
        answers = sink.Take(rig.Pull(window));
    }
}

} // namespace

TEST(ScpUpload, AFolderTreeArrivesWhole)
{
    // One byte at a time cuts everywhere, 7 cuts across headers and data, and 1048576 is larger
    // than the whole tree.
    for (const int window : {1, 7, 1 << 20}) {
        HandRig rig;
        const QString src = rig.local + "/up";
        QDir().mkpath(src + "/sub/deep/er");
        QDir().mkpath(src + "/empty");
        WriteFile(src + "/a%3Ab", "colon");
        WriteFile(src + "/blank name", QByteArray(5000, 'b'));
        WriteFile(src + "/sub/zero", QByteArray());
        WriteFile(src + "/sub/deep/er/f", "deep");
        ::chmod(QFile::encodeName(src + "/blank name").constData(), 0600);
        ::chmod(QFile::encodeName(src + "/sub/zero").constData(), 0755);
        // A link back up the tree is not walked again.
        ::symlink("../..", QFile::encodeName(src + "/sub/deep/loop").constData());
        const QString remote = rig.dir.filePath("remote");
        QDir().mkpath(remote);
        SinkModel sink(remote);
        scptransfer *t = rig.Begin(false, src, QStringLiteral("/r"));
        RunUpload(rig, sink, window);
        EXPECT_TRUE(rig.pulledAll) << window;
        rig.Close();
        ASSERT_EQ(t->state, SCPState::Finished) << window;
        // The local name a%3Ab is sent as a:b, the reverse of what a download does. The empty
        // folder arrives as well, and the link is absent.
        EXPECT_EQ(Tree(remote), (QStringList{"up/", "up/a:b", "up/blank name", "up/empty/", "up/sub/", "up/sub/deep/",
                                             "up/sub/deep/er/", "up/sub/deep/er/f", "up/sub/zero"}));
        EXPECT_EQ(ReadFile(remote + "/up/blank name"), QByteArray(5000, 'b'));
        EXPECT_TRUE(sink.headers.contains("C0600 5000 blank name"));
        // The local file has mode 0755 but is announced as 0644, without the execute bits.
        EXPECT_TRUE(sink.headers.contains("C0644 0 zero"));
        EXPECT_TRUE(sink.headers.contains("D0755 0 up"));
        // Each header, 'E' and file must have been answered before the transfer may count as
        // finished.
        EXPECT_EQ(t->acksreceived, t->acksexpected);
        EXPECT_EQ(t->totaldone, 5u + 5000u + 4u);
    }
}

TEST(ScpUpload, OneFileAndAnEmptyFile)
{
    // The empty file has no data to trigger anything, yet its header and end byte must still be
    // sent. ReadFile's marker for a missing file makes that case a real check.
    for (const QByteArray &content : {QByteArray("data"), QByteArray()}) {
        HandRig rig;
        WriteFile(rig.local + "/one", content);
        const QString remote = rig.dir.filePath("remote");
        QDir().mkpath(remote);
        SinkModel sink(remote);
        scptransfer *t = rig.Begin(false, rig.local + "/one", QStringLiteral("/r"));
        RunUpload(rig, sink);
        rig.Close();
        EXPECT_EQ(t->state, SCPState::Finished);
        EXPECT_EQ(ReadFile(remote + "/one"), content);
    }
}

TEST(ScpUpload, LocalEntriesThatCannotBeSentEndIt)
{
    // Each case puts one entry into an otherwise empty folder. A reason is given only where the
    // entry could be opened and its name is the obstacle.
    const struct {
        const char *what;
        std::function<void(const QString &)> make;
        std::function<QString(const QString &)> failed; // the local path the message names
        const char *reason = "";                          // what the window shows instead of the state's text
    } cases[] = {
        {"a pipe", [](const QString &dir) { ::mkfifo(QFile::encodeName(dir + "/pipe").constData(), 0644); },
         [](const QString &dir) { return dir + "/pipe"; }},
        {"a dangling link",
         [](const QString &dir) { ::symlink("/nonexistent/x", QFile::encodeName(dir + "/gone").constData()); },
         [](const QString &dir) { return dir + "/gone"; }},
        {"a line feed in a name", [](const QString &dir) { WriteFile(dir + "/two\nlines", "x"); },
         [](const QString &dir) { return dir + "/two\nlines"; },
         "': SCP cannot carry a line feed in a name"},
    };
    for (const auto &c : cases) {
        HandRig rig;
        const QString src = rig.local + "/up";
        QDir().mkpath(src);
        c.make(src);
        const QString remote = rig.dir.filePath("remote");
        QDir().mkpath(remote);
        SinkModel sink(remote);
        scptransfer *t = rig.Begin(false, src, QStringLiteral("/r"));
        RunUpload(rig, sink);
        rig.Close();
        EXPECT_EQ(t->state, SCPState::LocalFileFailed) << c.what;
        // The stored path contains the real line feed, while the message shown to the user spells
        // it as a backslash and an 'n' to stay on one line.
        EXPECT_EQ(t->failedfile, c.failed(src)) << c.what;
        // The file could be opened: only a name it cannot send is told so.
        if (*c.reason)
            EXPECT_EQ(t->localreason, "Can't send '" + src + "/two\\nlines" + c.reason) << c.what;
        else
            EXPECT_TRUE(t->localreason.isEmpty()) << c.what;
        EXPECT_EQ(rig.connection.shutdowns, 1) << c.what;
        // The folder's own header may have gone out already, but no file header may, as the sink
        // would then wait for data that never comes.
        for (const QString &header : sink.headers)
            EXPECT_FALSE(header.startsWith('C')) << c.what;
    }
}

TEST(ScpUpload, AnswersEndWithTheSinksErrorLineAndIgnoreNoise)
{
    HandRig rig;
    WriteFile(rig.local + "/one", "data");
    scptransfer *t = rig.Begin(false, rig.local + "/one", QStringLiteral("/r"));
    // The length keeps the NUL, which is the sink's starting answer. The 'x' before it is noise
    // and must not count as one.
    rig.Feed(QByteArray("x\0", 2));
    // 12 bytes of header, 4 of data and the end byte make 17. Only the starting answer has arrived
    // so far, so the data is sent without waiting for the answer to the header.
    EXPECT_EQ(rig.Pull(), QByteArray("C0644 4 one\ndata\0", 17));
    // The '?' is skipped, and the byte 1 begins an error line that runs to the line feed.
    rig.Feed("?\1scp: /r/one: Permission denied\n");
    rig.Close();
    EXPECT_EQ(t->state, SCPState::ServerError);
    EXPECT_EQ(t->servererror, QStringLiteral("scp: /r/one: Permission denied"));
}

TEST(ScpUpload, AnUnfinishedUploadIsIncomplete)
{
    HandRig rig;
    WriteFile(rig.local + "/one", "data");
    scptransfer *t = rig.Begin(false, rig.local + "/one", QStringLiteral("/r"));
    // A single file needs three answers: at the start, after the header and after the data. Only
    // two are given, so although all bytes were sent, nothing confirms that the file was stored.
    rig.Feed(QByteArray(2, '\0'));
    rig.Pull();
    rig.Close();
    EXPECT_EQ(t->state, SCPState::Incomplete);
}
