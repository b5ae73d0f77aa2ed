// vttest's screens on the emulator: the autowrap screen of its first menu
// replayed from its bytes, and vttest itself run on a pseudo-terminal with
// the emulator as its screen (answering its queries) for menus 1 and 2.
#include "session/Termtypevt100.h"

#include "core/Profile.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <functional>
#include <csignal>
#include <cstring>
#include <pty.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct NoWindow : TermWindow {
    void Bell() override {}
    void SetStatusMessage(const QString &) override {}
    void ResizeForCells(int, int, int) override {}
};

struct Screen {
    NoWindow window;
    _conprofile profile;
    vt100 term{&window, &profile};
    Screen() { term.Start(TermStart{.scrollback = 100}); }
    bool Shows(const QString &text) const
    {
        for (int r = 0; r < term.GetRows(); ++r)
            if (term.GetScreenLineText(r).contains(text))
                return true;
        return false;
    }
};

// The bytes vttest writes for "Test of autowrap, mixing control and print
// characters" at 80x24: in a region of rows 3 to 21 in origin mode, four
// ways of reaching the margins in turn (plain, wrapping with BS at the
// margin, BS BS TAB TAB from the margin, a line feed at the margin).
std::string AutowrapScreen()
{
    std::string s = "\033[2J\033[1;1HTest of autowrap, mixing control and print characters.\r\r\n"
                    "The left/right margins should have letters in order:\r\r\n\033[3;21r\033[?6h";
    const std::string bottom = "\033[19;", above = "\033[18;";
    for (int i = 0; i < 26; ++i) {
        const char left = char('A' + i), right = char('a' + i);
        switch (i % 4) {
        case 0: s += bottom + "1H" + left + bottom + "80H" + right + "\r\n"; break;
        case 1:
            s += above + "80H" + char(right - 1) + left + bottom + "80H" + left + "\b " + right + "\r\n";
            break;
        case 2: s += bottom + "80H" + left + "\b\b\t\t" + right + bottom + "2H\b" + left + "\r\n"; break;
        default:
            s += bottom + "80H\r\n" + above + "1H" + left + above + "80H" + right;
            break;
        }
    }
    return s + "\033[?6l\033[r\033[22;1HPush <RETURN>";
}

// "I" to "Z" down the left margin and "i" to "z" down the right one,
// nothing between them.
void ExpectAutowrapMargins(const vt100base &term)
{
    for (int row = 2; row < 20; ++row) {
        const QString line = term.GetScreenLineText(row);
        EXPECT_EQ(line, QChar(u'I' + (row - 2)) + QString(78, u' ') + QChar(u'i' + (row - 2))) << row;
    }
}

} // namespace

TEST(TermVttest, AutowrapScreenMixingControlAndPrintCharacters)
{
    Screen screen;
    const std::string bytes = AutowrapScreen();
    QByteArray answers;
    screen.term.Receive(bytes.data(), bytes.size(), answers);
    EXPECT_TRUE(screen.term.GetScreenLineText(0).startsWith("Test of autowrap"));
    EXPECT_TRUE(screen.term.GetScreenLineText(1).startsWith("The left/right margins"));
    ExpectAutowrapMargins(screen.term);
}

TEST(TermVttest, ColumnModeClearsTheScreenAndHomesTheCursor)
{
    // Set or reset, changed or not, and in origin mode the home is the region's top.
    struct Case { const char *bytes; int row; };
    const Case cases[] = {
        {"\033[?3l", 0},
        {"\033[?3h", 0},
        {"\033[?3h\033[5;9H\033[?3h", 0},
        {"\033[4;20r\033[?6h\033[?3l", 3},
    };
    for (const Case &c : cases) {
        Screen screen;
        const std::string bytes = std::string("\033[1;1Htop\033[12;40Hmiddle\033[24;70Hbottom") + c.bytes + "X";
        QByteArray answers;
        screen.term.Receive(bytes.data(), bytes.size(), answers);
        for (int row = 0; row < 24; ++row) {
            const QString expected = row == c.row ? QStringLiteral("X") : QString();
            EXPECT_EQ(screen.term.GetScreenLineText(row).trimmed(), expected) << c.bytes << " row " << row;
        }
        EXPECT_EQ(screen.term.GetCursorRow(), c.row) << c.bytes;
        EXPECT_EQ(screen.term.GetCursorColumn(), 1) << c.bytes;
    }
}

TEST(TermVttest, PendingWrapControlsMatchAVT100)
{
    struct Case { const char *bytes; int row; int column; const char *row0; };
    const Case cases[] = {
        {"\033[1;80HX\b", 0, 78, nullptr},           // BS from the pending wrap: the column before the last
        {"\033[1;80HX\b\bY", 0, 78, nullptr},         // ... and once more: two columns back
        {"\033[1;80HX\tY", 0, 80, nullptr},           // TAB stays on the last column: Y overwrites X
        {"\033[1;80HX\nY", 1, 80, nullptr},           // LF keeps the column: Y on the last column below
        {"\033[1;80HX\033[BY", 1, 80, nullptr},       // so do the cursor moves
        {"\033[1;80HX\033[2DY", 0, 78, nullptr},
        {"\033[1;80HX\rY", 0, 1, "Y"},                // CR: column 0
    };
    for (const Case &c : cases) {
        Screen screen;
        for (const char *p = c.bytes; *p; ++p)
            screen.term.ReceiveByte(uint8_t(*p));
        EXPECT_EQ(screen.term.GetCursorRow(), c.row) << c.bytes;
        EXPECT_EQ(screen.term.GetCursorColumn(), c.column) << c.bytes;
        EXPECT_EQ(screen.term.GetChar(1, 0), ' ') << c.bytes; // nothing wrapped
        if (c.row0) {
            EXPECT_TRUE(screen.term.GetScreenLineText(0).startsWith(c.row0)) << c.bytes;
        }
    }
    Screen tab;
    for (char ch : std::string("\033[1;80HX\tY"))
        tab.term.ReceiveByte(uint8_t(ch));
    EXPECT_EQ(tab.term.GetChar(0, 79), 'Y');
}

// vttest itself on a pseudo-terminal: what it writes goes into the
// emulator, the emulator's answers go back, keys are typed as a user would.
class VttestRun {
public:
    bool Start()
    {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        pid_ = forkpty(&fd_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            setenv("TERM", "vt100", 1);
            execlp("vttest", "vttest", "24x80.80", static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid_ > 0;
    }
    ~VttestRun()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    // Runs until the screen shows the text (false when vttest ends or
    // nothing comes for ten seconds).
    bool WaitFor(const QString &text)
    {
        return WaitUntil([&] { return screen.Shows(text); });
    }
    bool WaitUntil(const std::function<bool()> &done) { return Read(done, 10000); }
    // Takes in what vttest writes until it waits for a key (nothing for half
    // a second): keys typed earlier could be flushed by it.
    void WaitUntilQuiet() { Read([] { return false; }, 500); }
    void Type(const std::string &keys)
    {
        if (!keys.empty()) {
            ASSERT_EQ(write(fd_, keys.data(), keys.size()), ssize_t(keys.size()));
        }
    }
    Screen screen;
    std::string Dump() const
    {
        std::string text;
        for (int r = 0; r < screen.term.GetRows(); ++r)
            text += screen.term.GetScreenLineText(r).toStdString() + "\n";
        return text;
    }

private:
    bool Read(const std::function<bool()> &done, int timeoutMs)
    {
        while (!done()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            QByteArray answers;
            screen.term.Receive(buffer, size_t(n), answers);
            Type(answers.toStdString());
        }
        return true;
    }

    int fd_ = -1;
    pid_t pid_ = -1;
};

TEST(TermVttest, MenusOneAndTwoOnARealVttest)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/vttest")))
        GTEST_SKIP() << "vttest is not installed";
    {
        VttestRun run;
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(run.WaitFor(QStringLiteral("Enter choice number")));
        run.WaitUntilQuiet();
        // Menu 1: two border screens (80 and 132 columns), then the autowrap screen.
        run.Type("1\r");
        ASSERT_TRUE(run.WaitFor(QStringLiteral("unbroken bor-"))) << run.Dump();
        run.WaitUntilQuiet();
        const vt100base &term = run.screen.term;
        // The frame: "*" on the outer rows and columns, "+" inside them.
        EXPECT_EQ(term.GetScreenLineText(0), QString(80, u'*'));
        EXPECT_EQ(term.GetScreenLineText(23), QString(80, u'*'));
        EXPECT_EQ(term.GetChar(1, 1), '+');
        EXPECT_EQ(term.GetChar(22, 78), '+');
        run.Type("\r");
        ASSERT_TRUE(run.WaitUntil([&] { return (term.GetMode() & TermMode::Columns132) != 0; }));
        run.WaitUntilQuiet();
        run.Type("\r");
        // The autowrap screen ends with "Push <RETURN>" at the start of row 22
        // (the border screens have it inside their frame).
        ASSERT_TRUE(run.WaitUntil([&] { return term.GetScreenLineText(21).startsWith(QStringLiteral("Push <RETURN>")); }));
        // vttest starts this screen with DECCOLM alone: no erase, no cursor move.
        EXPECT_TRUE(term.GetScreenLineText(0).startsWith(QStringLiteral("Test of autowrap"))) << run.Dump();
        EXPECT_TRUE(term.GetScreenLineText(1).startsWith(QStringLiteral("The left/right margins"))) << run.Dump();
        ExpectAutowrapMargins(term);
    }
    VttestRun run;
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitFor(QStringLiteral("Enter choice number")));
    run.WaitUntilQuiet();
    // Menu 2's first screen: wrap-around fills exactly three lines with "*".
    run.Type("2\r");
    ASSERT_TRUE(run.WaitFor(QStringLiteral("(Test of WRAP AROUND mode setting.)")));
    ASSERT_TRUE(run.WaitFor(QStringLiteral("Push <RETURN>")));
    const vt100base &term = run.screen.term;
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(term.GetScreenLineText(row), QString(80, u'*')) << row;
    EXPECT_EQ(term.GetScreenLineText(3).trimmed(), QString());
}
