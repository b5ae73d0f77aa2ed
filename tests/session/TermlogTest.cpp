// Session logs: what the emulator writes, how lines end, continuing a log,
// and the failures.
#include "core/Options.h"
#include "core/Profile.h"
#include "session/TermVT100esque.h"
#include "session/Termlog.h"
#include "session/Termtypexterm.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Stands in for the terminal window and records the texts the emulator reports, so a test can
// check both the wording and how often it was told. The other overrides are empty because no test
// here looks at them.
class LogWindow : public TermWindow {
public:
    void Bell() override {}
    void SetStatusMessage(const QString &text) override { status.push_back(text); }
    void ResizeForCells(int, int, int) override {}
    void ShowMessage(const QString &text, const QString &caption, uint32_t) override
    {
        // Caption and text are joined as "caption: text", which lets one startsWith check cover
        // both.
        messages.push_back(caption + QStringLiteral(": ") + text);
    }
    std::vector<QString> status;
    std::vector<QString> messages;
};

// An emulator with its own profile and window. The emulator holds pointers to both, so term is
// declared last: members are destroyed in reverse order and it goes first.
struct Session {
    explicit Session(bool utf8)
    {
        Options::Get();
        // The two values differ only in bit 0x400000, which is what turns the session into a UTF-8
        // one.
        profile.flags = utf8 ? 0x480000 : 0x080000;
        term = std::make_unique<xterm>(&window, &profile);
        term->Start(TermStart{.scrollback = 10});
    }
    void Feed(const QByteArray &bytes)
    {
        QByteArray answers;
        term->Receive(bytes.constData(), size_t(bytes.size()), answers);
    }
    // What the log holds after its header lines.
    static QByteArray Body(const QString &path)
    {
        QFile f(path);
        // This text matches no expected body, so an unreadable log fails the comparison instead of
        // passing for an empty one.
        if (!f.open(QIODevice::ReadOnly))
            return "<unreadable>";
        const QByteArray all = f.readAll();
        // Searching from the end finds the newest header when a log has been continued. The body
        // then begins after the newline that ends that header line.
        const qsizetype started = all.lastIndexOf("--------Started logging: ");
        const qsizetype end = all.indexOf('\n', started);
        return all.mid(end + 1);
    }
    _conprofile profile;
    LogWindow window;
    std::unique_ptr<xterm> term;
};

// Sets or clears the one flag for a scope and puts the whole of GlobalFlags back afterwards, even
// when a failed ASSERT leaves the test early. The old value is saved in the initializer, before
// the body changes it.
struct LogFlags {
    explicit LogFlags(bool noCR) : saved(GlobalFlags)
    {
        GlobalFlags = noCR ? (GlobalFlags | GlobalFlag::NoCRInLogs) : (GlobalFlags & ~GlobalFlag::NoCRInLogs);
    }
    ~LogFlags() { GlobalFlags = saved; }
    uint32_t saved;
};

TEST(Termlog, WhatTheSessionPrintsIsStored)
{
    QTemporaryDir dir;
    // The stored bytes are compared exactly. With noCR false, "abc\r\n" becomes "abc\r\r\n": the
    // received CR is kept and the line feed adds another. With noCR true only the received one
    // remains. In "ab\bc" the backspace takes the "b" back out of the log, leaving "ac".
    struct Case {
        bool utf8;
        bool noCR;
        QByteArray received;
        QByteArray stored;
    } cases[] = {
        {false, false, "abc\r\n", "abc\r\r\n"},
        {false, true, "abc\r\n", "abc\r\n"},
        {false, false, "ab\bc", "ac"},
        {false, false, "\x1b[31mred\x1b[0m\ttab", "redtab"},
        {false, false, "\xe9", "\xe9"},
        // A UTF-8 session logs UTF-8, and a backspace takes a whole character.
        {true, false, "\xc3\xa9", "\xc3\xa9"},
        {true, false, "\xe2\x98\xba", "\xe2\x98\xba"},
        {true, false, "x\xe2\x98\xba\by", "xy"},
        // Line drawing is stored as the letters received, not as what the
        // graphics set shows for them; a letter received as text stays itself.
        {false, false, "\x1b(0lqk\x1b(Bq\xf1", "lqkq\xf1"},
        {true, false, "\x0e\x1b)0x\x0fx\xc3\xb1", "xx\xc3\xb1"},
        // The United Kingdom set's pound sign is stored as the "#" received.
        {false, false, "\x1b(A#\x1b(B#", "##"},
        {true, false, "\x1b)A\x0e#\x0f#", "##"},
        // A repeated character is stored as often as it is shown.
        {false, false, "ab\x1b[3bc", "abbbbc"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Declared before the session so that it outlives it: the flag holds from StartLogging
        // through Close and the emulator's destruction.
        LogFlags flags(c.noCR);
        Session s(c.utf8);
        // Each case gets its own file. As n is raised here, failure messages count from 1:
        // case0.log is reported as 1.
        const QString path = dir.filePath(QStringLiteral("case%1.log").arg(n++));
        s.term->StartLogging(path, QStringLiteral("h"), QStringLiteral("u"), QStringLiteral("s"), 3, 23);
        ASSERT_TRUE(s.term->IsLogging()) << n;
        s.Feed(c.received);
        s.term->Close(); // closes without the stop lines
        EXPECT_EQ(Session::Body(path), c.stored) << n;
    }
}

TEST(Termlog, HeaderStopLinesAndContinuation)
{
    QTemporaryDir dir;
    LogFlags flags(false);
    // Neither "logs" nor "logs/sub" exists in the fresh directory, so starting the log has to
    // create both levels.
    const QString path = dir.filePath(QStringLiteral("logs/sub/session.log"));
    {
        Session s(true);
        s.term->StartLogging(path, QStringLiteral("host"), QStringLiteral("bob"), QStringLiteral("Work"), 7, 2323);
        s.Feed("one\r\n");
        s.term->StopLogging();
        EXPECT_FALSE(s.term->IsLogging());
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray first = f.readAll();
    // The same QFile is opened again below, and open() fails on a file that is still open.
    f.close();
    EXPECT_TRUE(first.startsWith("7 Work bob@host:2323\r\r\n--------Started logging: ")) << first.toHex().constData();
    // After "one" come three line ends: the first ends the received line, the other two leave two
    // blank lines before the stop line. Each is CR CR LF because NoCRInLogs is off.
    EXPECT_TRUE(first.contains(" --------\r\r\none\r\r\n\r\r\n\r\r\n--------Stopped logging: ")) << first.constData();
    EXPECT_TRUE(first.endsWith(" --------\r\r\n\r\r\n"));
    // Only its user may read it.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second session continues the file.
    {
        Session s(true);
        s.term->StartLogging(path, QStringLiteral("host"), QStringLiteral("bob"), QStringLiteral("Work"), 8, 2323);
        s.Feed("two");
        s.term->StopLogging();
    }
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray both = f.readAll();
    // The earlier bytes must be unchanged, and the new header must follow them directly. The first
    // argument after the names is 8 instead of 7, which tells the two headers apart.
    EXPECT_TRUE(both.startsWith(first));
    EXPECT_TRUE(both.mid(first.size()).startsWith("8 Work bob@host:2323\r\r\n"));
}

TEST(Termlog, FailuresAreTold)
{
    QTemporaryDir dir;
    {
        // No folder part.
        Session s(false);
        s.term->StartLogging(QStringLiteral("bare.log"), QStringLiteral("h"), QString(), QString(), 1, 23);
        EXPECT_FALSE(s.term->IsLogging());
        // An ASSERT, because reading messages[0] from an empty vector would be undefined.
        ASSERT_EQ(s.window.messages.size(), 1u);
        EXPECT_TRUE(s.window.messages[0].startsWith(QStringLiteral("No log directory - Corvantel: No directory")));
        EXPECT_FALSE(QFile::exists(QStringLiteral("bare.log")));
    }
    {
        // A folder that cannot be made.
        QFile blocker(dir.filePath(QStringLiteral("file")));
        // Opening for writing creates a plain file named "file", so the path "file/x.log" can't
        // get its directory.
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        Session s(false);
        s.term->StartLogging(dir.filePath(QStringLiteral("file/x.log")), QStringLiteral("h"), QString(), QString(), 1,
                             23);
        EXPECT_FALSE(s.term->IsLogging());
        ASSERT_EQ(s.window.messages.size(), 1u);
        EXPECT_TRUE(s.window.messages[0].startsWith(QStringLiteral("Couldn't create log directory - Corvantel")));
    }
    // On Linux every write to this device fails with "no space left". Where it doesn't exist, this
    // part is skipped.
    if (QFile::exists(QStringLiteral("/dev/full"))) {
        // A full disk: told once, in the status bar, and the log stops.
        Session s(false);
        s.term->StartLogging(QStringLiteral("/dev/full"), QStringLiteral("h"), QString(), QString(), 1, 23);
        // Two lines are sent so that a message repeated for later output would show up in the
        // count below.
        s.Feed("more\r\nand more\r\n");
        EXPECT_FALSE(s.term->IsLogging());
        ASSERT_EQ(s.window.status.size(), 1u);
        EXPECT_TRUE(s.window.status[0].startsWith(QStringLiteral("Could not write to the log file /dev/full")));
        // Stopping a log that has already ended by itself must also work.
        s.term->StopLogging();
    }
}

TEST(Termlog, LogByDefaultStartsWithTheEmulator)
{
    QTemporaryDir dir;
    Options &options = Options::Get();
    const QString saved = options.LogPath;
    // Options is one shared object, so the path is put back at the end. "%h" stands for the host:
    // "auto" gives "/auto.log".
    options.LogPath = dir.path() + QStringLiteral("/%h.log");
    {
        _conprofile profile;
        profile.host = QStringLiteral("auto");
        profile.name = QStringLiteral("n");
        // Set before the emulator is built, since its constructor is what starts the log; the test
        // never calls StartLogging.
        profile.flags = 0x480000 | ProfileFlag::LogByDefault;
        LogWindow window;
        xterm term(&window, &profile);
        EXPECT_TRUE(term.IsLogging());
        EXPECT_EQ(term.GetLogFileName(profile.host, profile.name), dir.path() + QStringLiteral("/auto.log"));
        term.Close();
    }
    // The checks above are all EXPECTs, which carry on after a failure, so this line is still
    // reached. An ASSERT there would leave the changed path to later tests.
    options.LogPath = saved;
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("auto.log"))));
}

} // namespace
