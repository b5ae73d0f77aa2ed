// The VT100-family emulator, fed bytes and checked on cells, cursor, modes
// and answers, without a display.
#include "session/Termtypelinux.h"
#include "session/Termtypevt100.h"
#include "session/Termtypexterm.h"

#include "core/Profile.h"
#include "platform/VirtualKeys.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Stands in for the real window and records the emulator's callbacks in plain counters and lists,
// so a test can check that a bell rang or a resize was asked for, and how often.
struct FakeWindow : TermWindow {
    int bells = 0;
    int hooks = 0;
    QStringList status;
    std::vector<std::pair<int, int>> resizes; // client sizes asked for
    int redraws = 0;
    void Bell() override { ++bells; }
    void SetStatusMessage(const QString &text) override { status << text; }
    void TerminalHook() override { ++hooks; }
    void ResizeForCells(int w, int h, int) override { resizes.emplace_back(w, h); }
    void Redraw() override { ++redraws; }
    // The fixed cell of 8 by 16 pixels makes the pixel sums in the resize tests exact: 80 columns
    // are 640 pixels and 24 rows are 384. The last argument is left as the caller set it.
    bool MeasureFont(const LogFont &, TermCellMetrics &m, int &) override
    {
        m.width = 8;
        m.height = 16;
        return true;
    }
};

enum class Type { Linux, VT100, Xterm };

// Ties one emulator to its fake window and gathers what it answers. The window is declared before
// the emulator, so it is built first and destroyed last. The emulator calls back through its
// address long after construction, so a Term must not be moved to another place.
struct Term {
    FakeWindow window;
    std::unique_ptr<vt100base> t;
    QByteArray answers;

    // The two sizes are the indexes of the last row and column, not counts: 23 and 79 give 24 rows
    // of 80. Passing 0 for both asks for the default size of the chosen type.
    explicit Term(Type type = Type::Xterm, int scrollback = 100, int lastRow = 23, int lastColumn = 79,
                  bool utf8 = true, const QString &answerback = QString())
    {
        // The profile is a local that ends with the constructor, so the emulator must have taken
        // the answerback and the UTF-8 flag from it by the time Start returns.
        _conprofile profile;
        profile.flags = utf8 ? uint32_t(ProfileFlag::UTF8) : 0u;
        profile.answerback = answerback;
        switch (type) {
        case Type::Linux: t = std::make_unique<linux>(&window, &profile); break;
        case Type::VT100: t = std::make_unique<vt100>(&window, &profile); break;
        case Type::Xterm: t = std::make_unique<xterm>(&window, &profile); break;
        }
        t->Start(TermStart{.scrollback = scrollback, .lastRow = lastRow, .lastColumn = lastColumn});
    }
    // Feeds byte by byte, collecting the answers.
    Term &operator<<(const std::string &bytes)
    {
        // The unsigned type matters for UTF-8 input: where plain char is signed, 0xC3 would arrive
        // as a negative number. ReceiveByte returns null when a byte completes no answer, and an
        // answer is copied out before the next byte goes in.
        for (unsigned char c : bytes)
            if (const char *a = t->ReceiveByte(c))
                answers.append(a);
        return *this;
    }
    // The row's text without its trailing blanks.
    std::string Row(int row) const
    {
        // An untouched row comes out as an empty string, which is how the tests below ask for a
        // blank line. Blanks at the start stay, so a wrong column still shows.
        QString s = t->GetScreenLineText(row);
        while (s.endsWith(u' '))
            s.chop(1);
        return s.toStdString();
    }
    // Keeps the trailing blanks and the UTF-16 units, for tests that compare single cells or
    // characters outside ASCII.
    QString RowRaw(int row) const { return t->GetScreenLineText(row); }
    // Row and column count from 0, while the escape sequences count from 1. The column can equal
    // the screen width while a wrap is pending, so (0, 80) is a valid position on an 80-column
    // screen.
    std::pair<int, int> Cursor() const { return {t->GetCursorRow(), t->GetCursorColumn()}; }
};

// Each line ends in a line break, so the cursor finishes at column 0 of the row below the last
// text. On 24 rows, Lines(24) therefore already scrolls by one, and Lines(40) scrolls by 40 - 23 =
// 17.
std::string Lines(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "line" + std::to_string(i) + "\r\n";
    return s;
}

} // namespace

TEST(TermStart, DefaultSizesNamesAndColours)
{
    struct Case { Type type; int rows; const char *name; bool wide; };
    for (const Case &c : {Case{Type::Linux, 25, "linux", false}, Case{Type::VT100, 24, "vt100", false},
                          Case{Type::Xterm, 24, "xterm", true}}) {
        // Last row and last column 0 mean no size was chosen, so each type falls back to its own
        // default: 25 rows for linux, 24 for the other two.
        Term term(c.type, 100, 0, 0);
        EXPECT_EQ(term.t->GetColumns(), 80) << c.name;
        EXPECT_EQ(term.t->GetRows(), c.rows) << c.name;
        EXPECT_EQ(term.t->GetDefaultRows(), c.rows) << c.name;
        EXPECT_STREQ(term.t->GetTerminalName(), c.name);
        EXPECT_EQ(term.t->Supports256Colours(), c.wide) << c.name;
        EXPECT_EQ(term.t->GetMode(), uint32_t(TermMode::AutoRepeat));
        EXPECT_EQ(term.t->GetEmptyScrollbackLines(), 100);
        EXPECT_EQ(term.t->GetViewTop(), 100);
        EXPECT_EQ(term.t->GetLastLine(), 100 + c.rows - 1);
        // Start asks the window for its client size exactly once, in pixels: 640 by 384 for 24
        // rows, 640 by 400 for 25. The 132-column test relies on this first entry.
        ASSERT_EQ(term.window.resizes.size(), 1u);
        EXPECT_EQ(term.window.resizes[0], std::make_pair(80 * 8, c.rows * 16));
    }
    // Last row 24 and last column 80 mean 25 rows of 81, one column more than the usual width, so
    // an explicit size is taken as it is.
    Term game(Type::Linux, 0, 24, 80);
    EXPECT_EQ(game.t->GetColumns(), 81);
    EXPECT_EQ(game.t->GetRows(), 25);
    // Palette entries hold red in the lowest byte, then green, then blue. 0x0000AA is a dark red,
    // and 0x0055AA has red AA and green 55.
    EXPECT_EQ(game.t->GetPaletteEntry(1), 0x0000AAu);
    EXPECT_EQ(game.t->GetPaletteEntry(3), 0x0055AAu);
    // Entry 16 + 36 * 5 = 196 is the colour cube's full red with no green or blue. Entry 255 is
    // the last step of the grey ramp, 8 + 10 * 23 = 238, or EE.
    EXPECT_EQ(game.t->GetPaletteEntry(16 + 36 * 5), 0x0000FFu);
    EXPECT_EQ(game.t->GetPaletteEntry(255), 0xEEEEEEu);
}

TEST(TermStart, StartArgumentsSetModes)
{
    FakeWindow w;
    _conprofile p;
    xterm t(&w, &p);
    t.Start(TermStart{.scrollback = 10, .newline = true, .pfKeysOnKeypad = true});
    // The value breaks down into 0x800 for auto-repeat, 0x8 and 0x2000000 for the newline mode,
    // and the remaining 0x1000000 for the PF keys on the keypad.
    EXPECT_EQ(t.GetMode(), 0x3000808u);
    int n = 0;
    EXPECT_STREQ(t.EncodeChar(13, &n), "\r\n");
    // Reset goes back to plain defaults and not to the start arguments: Return sends a lone
    // carriage return again and Num Lock sends nothing.
    t.Reset();
    EXPECT_EQ(t.GetMode(), 0x800u);
    EXPECT_STREQ(t.EncodeChar(13), "\r");
    EXPECT_EQ(t.EncodeKey(VK::NUMLOCK, 0), nullptr);
}

TEST(TermStart, RestartKeepsCellsAndAdaptsDefaultSize)
{
    // A screen that had its old type's default size takes the new type's default, so 25 linux rows
    // become 24. A size that was no default, such as 30 by 100, is kept as it is.
    struct Case { Type from; int fromLastRow; int fromLastCol; Type to; int rows; int cols; };
    const Case cases[] = {
        {Type::VT100, 23, 79, Type::Linux, 25, 80},
        {Type::Linux, 24, 79, Type::VT100, 24, 80},
        {Type::Linux, 24, 79, Type::Xterm, 24, 80},
        {Type::Xterm, 29, 99, Type::Linux, 30, 100},
    };
    for (const Case &c : cases) {
        Term old(c.from, 50, c.fromLastRow, c.fromLastCol);
        // Writing five lines more than the last row index pushes some text into the scroll-back.
        // From 24 rows, 28 lines scroll five off, line3 among them. Colour 200 then moves an xterm
        // to 16-bit colours, while the other types stay at 8 bits.
        old << Lines(c.fromLastRow + 5) << "\033[38;5;200mX";
        const bool wide = old.t->UsesWideColour();
        const int col = old.t->GetCursorColumn();
        const int row = old.t->GetCursorRow();
        old.t->Close();
        // The arrays are taken after Close, and this local must stay alive through the new
        // emulator's Start, which gets only a pointer to it.
        const TermBuffers buffers = old.t->TakeBuffers();
        ASSERT_NE(buffers.characters, nullptr);
        // The arrays cover screen and scroll-back together: 80 columns and 24 rows with 50 lines
        // of scroll-back make 80 * 74 = 5920 cells.
        EXPECT_EQ(buffers.cells, size_t(c.fromLastCol + 1) * size_t(c.fromLastRow + 1 + 50));
        // Just one of the two colour arrays exists, the 16-bit one after a wide colour was used
        // and the 8-bit one otherwise.
        EXPECT_EQ(buffers.colours16 != nullptr, wide);
        EXPECT_EQ(buffers.colours8 == nullptr, wide);

        FakeWindow w;
        _conprofile p;
        std::unique_ptr<vt100base> t;
        if (c.to == Type::Linux)
            t = std::make_unique<linux>(&w, &p);
        else if (c.to == Type::VT100)
            t = std::make_unique<vt100>(&w, &p);
        else
            t = std::make_unique<xterm>(&w, &p);
        // The options' scroll-back amount may have grown meanwhile: the copy stops at the inherited cells.
        t->Start(TermStart{.scrollback = 5000,
                           .inherited = &buffers,
                           .inheritedLastColumn = c.fromLastCol,
                           .inheritedLastRow = c.fromLastRow,
                           .cursorColumn = col,
                           .cursorRow = row});
        EXPECT_EQ(t->GetRows(), c.rows);
        EXPECT_EQ(t->GetColumns(), c.cols);
        // The colour width follows the inherited arrays and not the new type: the linux emulator
        // started from the xterm buffers stays wide, although it has no 256-colour support of its
        // own.
        EXPECT_EQ(t->UsesWideColour(), wide);
        EXPECT_EQ(t->GetCursorColumn(), std::min(col, c.cols - 1));
        // The old cursor is clamped to the new screen: row 24 on 25 linux rows becomes row 23 on
        // 24 rows.
        EXPECT_EQ(t->GetCursorRow(), std::min(row, c.rows - 1));
        // Cells come over as they lay in the old ring (rotation kept), so the
        // text is somewhere in the buffer.
        bool found = false;
        // The blank after "line3" keeps line30 and its neighbours from matching in the 30-row
        // case.
        for (int line = 0; line <= t->GetLastLine(); ++line)
            found = found || t->GetBufferLineText(line).startsWith("line3 ");
        EXPECT_TRUE(found);
    }
}

TEST(TermStart, InheritedDoubleWidthLinesKeepTheirWidth)
{
    Term old(Type::Xterm, 50);
    old << "\033[3;1H\033#6";
    old.t->Close();
    const TermBuffers buffers = old.t->TakeBuffers();
    FakeWindow w;
    _conprofile p;
    xterm t(&w, &p);
    t.Start(TermStart{.scrollback = 50, .inherited = &buffers, .inheritedLastColumn = 79, .inheritedLastRow = 23});
    QByteArray answers;
    // Row 3 was made double-width, so it has room for 40 characters, and asking for column 70
    // stops at index 39. Row 4 is a normal line and gives index 69, which shows the width is
    // worked out per line from the inherited cells.
    const std::string toRow3 = "\033[3;70H";
    t.Receive(toRow3.data(), toRow3.size(), answers);
    EXPECT_EQ(t.GetCursorColumn(), 39);
    const std::string toRow4 = "\033[4;70H";
    t.Receive(toRow4.data(), toRow4.size(), answers);
    EXPECT_EQ(t.GetCursorColumn(), 69);
}

TEST(TermPrint, WrapPendingAndCursorReport)
{
    Term term;
    // The eightieth character fills the last cell without wrapping. The wrap waits for the next
    // printable character, so a line of exactly 80 characters leaves no blank row behind it.
    term << std::string(80, 'a');
    EXPECT_EQ(term.Cursor(), std::make_pair(0, 80)); // wrap pending
    term << "\033[6n";
    // The report counts from 1 and does not hide the pending wrap: index 80 is sent as column 81,
    // one past the real width.
    EXPECT_EQ(term.answers, "\033[1;81R");
    term << "b";
    EXPECT_EQ(term.Cursor(), std::make_pair(1, 1));
    // A line flag of 0 means the text runs on into the next row, and 1 means the line ended there.
    EXPECT_EQ(term.t->GetLineFlag(0), 0); // left by an automatic wrap
    term << "\r\n";
    EXPECT_EQ(term.t->GetLineFlag(1), 1);

    term << "abc\033[5;1H";
    EXPECT_EQ(term.t->GetLineFlag(2), 1); // the cursor moved away: a hard break

    Term insertAtEnd;
    insertAtEnd << "\033[4h\033[1;80HAB";
    EXPECT_EQ(insertAtEnd.t->GetChar(0, 79), 'A'); // no room to insert before the last column
    EXPECT_EQ(insertAtEnd.t->GetChar(1, 0), 'B');

    Term nowrap;
    // With automatic wrap off, the 81st and later characters overwrite the last cell in turn. The
    // final Z is what remains at index 79, and the second row is never reached.
    nowrap << "\033[?7l" << std::string(85, 'x') << "Z";
    EXPECT_EQ(nowrap.Cursor(), std::make_pair(0, 80));
    EXPECT_EQ(nowrap.t->GetChar(0, 79), 'Z');
    EXPECT_EQ(nowrap.Row(1), "");
}

TEST(TermPrint, BulkFeedEqualsByteFeed)
{
    // The generator is seeded with a constant and std::mt19937 has a defined sequence, so the same
    // stream is built on each run and a failure can be repeated.
    std::mt19937 rng(7);
    // The fragment table keeps a bare pointer into this string, so it must be declared first and
    // stay unchanged while the table is in use.
    const std::string longRun(100, 'z');
    const char *fragments[] = {"hello world ", "\r\n", "\033[31m", "\033[0m", "\033[5;10H", "\033[2K", "\t",
                            "\033(0lqk\033(B", "\xc3\xa9", "\033[4h", "ab", "\033[4l", "\033[?7l", "\033[?7h",
                            "\033[3;20r", "\033M", "\033D", "\033[L", "\033[2P", "\xe2\x94\x80", "\033#6", "\b",
                            "\033[38;5;100m", longRun.c_str(), "\033[K", "\033[5;75H",
                            // Fewer parameters than the sequence before: the rest read as omitted.
                            "\033[12H", "\033[2r",
                            // Cursor addressing of every length, and a number too long for its own scan.
                            "\033[1;2H", "\033[9;80H", "\033[24;7H", "\033[100;5H", "\033[3;4;5H", "\033[;9H",
                            // Forms taken whole and left alone, and "?" forms.
                            "\033[?4m", "\033[>4;2m", "\033[?5;5H", "\033[?1K", "\033[2 q", "\033[38:5:1m",
                            "\033P+q6b75\033\\", "\033]11;?\007", "\033%G", "\033[1\030", "\033[?25l",
                            // Repeats, after text and after anything else.
                            "x\033[5b", "\033[b", "q\033[300b", "\033(A#\033[2b\033(B", "\033[2147483647b"};
    std::string stream;
    for (int i = 0; i < 3000; ++i)
        stream += fragments[rng() % std::size(fragments)];
    Term a, b;
    a << stream;
    // One call takes the whole stream, so the shortcuts for long input run here, while the other
    // emulator saw the same bytes singly. The two must end in the same state.
    b.t->Receive(stream.data(), stream.size(), b.answers);
    for (int line = 0; line <= a.t->GetLastLine(); ++line)
        ASSERT_EQ(a.t->GetBufferLineText(line), b.t->GetBufferLineText(line)) << line;
    for (int r = 0; r < 24; ++r)
        for (int c = 0; c < 80; ++c) {
            // Text alone would not show a pen change applied one character too early or too late,
            // so each screen cell's attributes and colour are compared too.
            ASSERT_EQ(a.t->GetRendition(r, c), b.t->GetRendition(r, c));
            ASSERT_EQ(a.t->GetColour(r, c), b.t->GetColour(r, c));
        }
    EXPECT_EQ(a.Cursor(), b.Cursor());
}

// The pen changes of coloured output, which the bulk path remembers by their
// bytes, in the 8-bit colour form and cut anywhere by the pieces.
TEST(TermPrint, BulkFeedEqualsByteFeedOnPenChanges)
{
    std::mt19937 rng(11);
    const char *fragments[] = {"\033[31m", "\033[1;44m", "\033[m", "\033[0;7m", "\033[39;49m", "\033[?4m", "\033[4m",
                               "\033[24m", "\033[0;10;1m", "\033[100m", "\033[22m", "\033[5;35m", "\033[1;2;3;4m",
                               "\033[;m", "\033[0m", "\033[7;m", "\033(0", "\033(B", "x", "yz ", "\r\n", "mmm"};
    std::string stream;
    for (int i = 0; i < 4000; ++i)
        stream += fragments[rng() % std::size(fragments)];
    Term a, b;
    a << stream;
    for (size_t at = 0; at < stream.size();) {
        // Pieces of 1 to 40 bytes cut through the middle of sequences, so a pen change has to
        // survive being split between two calls. The size is at least 1, which ends the loop, and
        // is cut to what remains of the stream.
        const size_t n = std::min<size_t>(1 + rng() % 40, stream.size() - at);
        b.t->Receive(stream.data() + at, n, b.answers);
        at += n;
    }
    // No fragment picks a 256-colour index, so the cells must still be 8-bit. Adding one would
    // take this test off the colour form it is meant to cover.
    ASSERT_FALSE(b.t->UsesWideColour());
    for (int r = 0; r < 24; ++r)
        for (int c = 0; c < 80; ++c) {
            ASSERT_EQ(a.t->GetChar(r, c), b.t->GetChar(r, c)) << r << "," << c;
            ASSERT_EQ(a.t->GetRendition(r, c), b.t->GetRendition(r, c)) << r << "," << c;
            ASSERT_EQ(a.t->GetColour(r, c), b.t->GetColour(r, c)) << r << "," << c;
        }
    // A pen change at the very end of the stream touches no cell, so the pen itself is compared as
    // well.
    EXPECT_EQ(a.t->GetAttributes(), b.t->GetAttributes());
    EXPECT_EQ(a.t->GetCurrentColour(), b.t->GetCurrentColour());
}

// Long runs of decoded text with every kind of sequence the run decoder
// must stop before (broken, over-long, surrogate, four-byte, combining
// accent, cut off at a piece's end), fed in pieces of random size.
TEST(TermPrint, BulkFeedEqualsByteFeedOnUtf8)
{
    std::mt19937 rng(3);
    // The first six entries must stay whole, valid text: the loop below draws from them by index
    // to build long runs.
    const char *fragments[] = {"\xc3\xa9", "\xce\xb1", "\xe2\x94\x80", "\xe2\x82\xac", "\xd0\xaf", "abc ",
                               "\r\n", "\xcc\x81", "\xe0\x80\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf0\x9f\x98\x80",
                               "\x80", "\xe2", "\xe2\x94", "\xe2\x80\x90", "\xe2\x8b\x85", "\xef\xbf\xbf", "\x7f",
                               "\xdf\xbf", "\xe0\xa0\x80", "\xee\x80\x80", "\033[1m", "\xc2\x80", "\xc2",
                               "Ae", "nY"};
    // The rounds share one generator, so each gets a different stream, yet all of them are the
    // same from run to run.
    for (int round = 0; round < 20; ++round) {
        std::string stream;
        for (int i = 0; i < 2000; ++i) {
            // Mostly whole characters, so long runs form between the rest.
            const size_t pick = rng() % 4 ? rng() % 6 : rng() % std::size(fragments);
            stream += fragments[pick];
        }
        Term a, b;
        a << stream;
        for (size_t at = 0; at < stream.size();) {
            // A piece can end inside a character, leaving the emulator to carry the begun bytes
            // over to the next call.
            const size_t n = std::min<size_t>(1 + rng() % 200, stream.size() - at);
            b.t->Receive(stream.data() + at, n, b.answers);
            at += n;
        }
        for (int line = 0; line <= a.t->GetLastLine(); ++line)
            ASSERT_EQ(a.t->GetBufferLineText(line), b.t->GetBufferLineText(line)) << round << " " << line;
        ASSERT_EQ(a.Cursor(), b.Cursor()) << round;
    }
}

TEST(TermScroll, DirtyFlagsAndRedrawAll)
{
    Term term;
    // Starting up may leave cells marked, so the flags are cleared first and the checks see only
    // what the two letters touched.
    term.t->ClearDirty();
    term << "\033[3;5Hab";
    EXPECT_TRUE(term.t->IsDirty(2, 4));
    EXPECT_TRUE(term.t->IsDirty(2, 5));
    EXPECT_FALSE(term.t->IsDirty(2, 6));
    EXPECT_FALSE(term.t->IsDirty(0, 0));
    EXPECT_FALSE(term.t->GetRedrawAll());
    // A line feed on the last row moves the whole screen. That is reported through one flag for
    // everything instead of by marking cells, and "ab" moves from row 2 to row 1.
    term << "\033[24;1H\n";
    EXPECT_TRUE(term.t->GetRedrawAll());
    EXPECT_EQ(term.Row(1), "    ab");
}

TEST(TermScroll, LineFeedFillsScrollbackUntilFull)
{
    Term term(Type::Xterm, 10);
    // The 24th line feed falls on the last row and scrolls once, so 9 of the 10 scroll-back lines
    // are still empty. The scroll-back fills from its end nearest the screen, which puts line0 at
    // index 9.
    term << Lines(24);
    EXPECT_EQ(term.t->GetEmptyScrollbackLines(), 9);
    EXPECT_EQ(term.t->GetBufferLineText(9).trimmed(), "line0");
    EXPECT_EQ(term.Row(0), "line1");
    // Thirty more line feeds scroll thirty more times, 31 in all, and the counter keeps counting
    // past the 10 lines that fit. The oldest line still held is number 31 - 10 = 21 of the first
    // batch.
    term << Lines(30);
    EXPECT_EQ(term.t->GetEmptyScrollbackLines(), 0);
    EXPECT_EQ(term.t->GetScrolledLines(), 31);
    EXPECT_EQ(term.Row(22), "line29");
    EXPECT_EQ(term.t->GetBufferLineText(0).trimmed(), "line21");
}

TEST(TermScroll, RegionLineFeedKeepsLinesAboveAndFeedsScrollback)
{
    Term term(Type::Xterm, 10);
    for (int r = 0; r < 24; ++r)
        term << "\033[" + std::to_string(r + 1) + ";1Hrow" + std::to_string(r);
    // The region covers rows 5 to 23 by index and does not start at the top of the screen. The
    // line it pushes out, row5, still goes to the scroll-back, while rows 0 to 4 stay where they
    // are.
    term << "\033[6;24r\033[24;1H\n";
    for (int r = 0; r < 5; ++r)
        EXPECT_EQ(term.Row(r), "row" + std::to_string(r));
    EXPECT_EQ(term.Row(5), "row6");
    EXPECT_EQ(term.Row(22), "row23");
    EXPECT_EQ(term.Row(23), "");
    EXPECT_EQ(term.t->GetBufferLineText(9).trimmed(), "row5");

    // Region in the middle, lines below it stay too.
    Term mid(Type::Xterm, 0);
    for (int r = 0; r < 24; ++r)
        mid << "\033[" + std::to_string(r + 1) + ";1Hrow" + std::to_string(r);
    // Both line feeds fall on the region's last row, so rows 2 to 9 move up by two: row4 arrives
    // at index 2 and rows 8 and 9 are blank. Without scroll-back the lines pushed out are dropped.
    mid << "\033[3;10r\033[10;1H\n\n";
    EXPECT_EQ(mid.Row(1), "row1");
    EXPECT_EQ(mid.Row(2), "row4");
    EXPECT_EQ(mid.Row(7), "row9");
    EXPECT_EQ(mid.Row(8), "");
    EXPECT_EQ(mid.Row(9), "");
    EXPECT_EQ(mid.Row(10), "row10");
    EXPECT_EQ(mid.Row(23), "row23");
}

TEST(TermScroll, ReverseIndexAtRegionTop)
{
    for (int scrollback : {0, 10}) {
        Term term(Type::Xterm, scrollback);
        for (int r = 0; r < 24; ++r)
            term << "\033[" + std::to_string(r + 1) + ";1Hrow" + std::to_string(r);
        // Reverse index on the region's first row opens a blank line there and moves the rest of
        // the region down by one. Rows outside the region must not move.
        term << "\033[3;10r\033[3;1H\033M";
        EXPECT_EQ(term.Row(1), "row1");
        EXPECT_EQ(term.Row(2), "");
        EXPECT_EQ(term.Row(3), "row2");
        EXPECT_EQ(term.Row(9), "row8");
        EXPECT_EQ(term.Row(10), "row10");
        EXPECT_EQ(term.Row(23), "row23");
        // Moving down pushes out the region's bottom line, and with scroll-back present row9 turns
        // up in the buffer line just above the screen.
        if (scrollback) {
            EXPECT_EQ(term.t->GetBufferLineText(scrollback - 1).trimmed(), "row9");
        }
    }
}

TEST(TermScroll, ScrollUpDownAndInsertDeleteLinesAreBounded)
{
    Term term(Type::Xterm, 5);
    for (int r = 0; r < 24; ++r)
        term << "\033[" + std::to_string(r + 1) + ";1Hrow" + std::to_string(r);
    // Two blank lines go in at row 4, so row4 moves to index 6 and the last two rows fall off the
    // screen. Deleting two lines brings row4 back, but row22 and row23 are lost.
    term << "\033[5;3H\033[2L";
    EXPECT_EQ(term.Row(4), "");
    EXPECT_EQ(term.Row(5), "");
    EXPECT_EQ(term.Row(6), "row4");
    term << "\033[2M";
    EXPECT_EQ(term.Row(4), "row4");
    EXPECT_EQ(term.Row(21), "row21");
    // Inserting and deleting lines leaves the cursor's column alone as well as its row.
    EXPECT_EQ(term.Cursor(), std::make_pair(4, 2));
    term << "\033[S";
    EXPECT_EQ(term.Row(0), "row1");
    term << "\033[T";
    EXPECT_EQ(term.Row(0), "");
    EXPECT_EQ(term.Row(1), "row1");
    // The counts lie near or far beyond the range of 32-bit integers. They have to be cut to the
    // region's height before they reach any row arithmetic, leaving a blank screen and an unmoved
    // cursor.
    term << "\033[4294967295S\033[99999999999999T\033[4000000000L\033[4000000000M";
    for (int r = 0; r < 24; ++r)
        EXPECT_EQ(term.Row(r), "");
    EXPECT_EQ(term.Cursor(), std::make_pair(4, 2));
}

TEST(TermScroll, ManyLinesAtOnceEqualOneAtATime)
{
    // Scroll-back sizes below and above the count; regions at the top,
    // inside and at the bottom of the screen (the cursor on their third row).
    for (int scrollback : {0, 2, 100})
        for (const char *region : {"", "\033[5;12r", "\033[1;24r", "\033[20;24r"})
            for (const char *many : {"\033[3M", "\033[3S"}) {
                Term a(Type::Xterm, scrollback), b(Type::Xterm, scrollback);
                // Origin mode makes the row count from the region's top, so with region 5 to 12
                // the third row is screen row 7. The colours are set beforehand so that a blank
                // line filled with the wrong pen shows up.
                const std::string fill = Lines(40) + region + "\033[31;44m\033[?6h\033[3;1H\033[?6l";
                a << fill << many;
                b << fill;
                const std::string one = std::string(many) == "\033[3M" ? "\033[M" : "\033[S";
                for (int i = 0; i < 3; ++i)
                    b << one;
                // The count of scrolled lines must agree as well, so a move of three lines has to
                // count as three, the same as three single moves.
                ASSERT_EQ(a.t->GetScrolledLines(), b.t->GetScrolledLines()) << scrollback << region;
                for (int line = 0; line <= a.t->GetLastLine(); ++line) {
                    ASSERT_EQ(a.t->GetBufferLineText(line), b.t->GetBufferLineText(line)) << line;
                    ASSERT_EQ(a.t->GetBufferLineFlag(line), b.t->GetBufferLineFlag(line)) << line;
                }
                for (int r = 0; r < 24; ++r)
                    for (int c = 0; c < 80; ++c)
                        ASSERT_EQ(a.t->GetColour(r, c), b.t->GetColour(r, c)) << r << "," << c;
                EXPECT_EQ(a.Cursor(), b.Cursor());
            }
}

TEST(TermResize, GrowAndShrinkMoveLinesThroughScrollback)
{
    Term term(Type::Xterm, 100);
    term << Lines(40);
    EXPECT_EQ(term.Row(22), "line39");
    EXPECT_EQ(term.Cursor(), std::make_pair(23, 0));
    // The five spare pixels do not make up a row: 453 / 16 gives 28 rows.
    int w = 80 * 8, h = 28 * 16 + 5;
    EXPECT_TRUE(term.t->WouldResize(w, h));
    // Both arguments are taken by reference and come back as cells instead of pixels, 80 and 28
    // here. They must be set to pixels again before another call.
    term.t->ResizeToPixels(w, h);
    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, 28);
    // Four more rows bring four lines back from the scroll-back, so line39 moves from row 22 to 26
    // and the top row shows line13 instead of line17. The cursor moves down with its text.
    EXPECT_EQ(term.Row(26), "line39");
    EXPECT_EQ(term.Row(0), "line13");
    EXPECT_EQ(term.Cursor(), std::make_pair(27, 0));
    EXPECT_EQ(term.t->GetViewTop(), 100);

    w = 40 * 8;
    h = 20 * 16;
    term.t->ResizeToPixels(w, h);
    EXPECT_EQ(term.t->GetColumns(), 40);
    // Going from 28 rows to 20 sends eight lines up into the scroll-back: line39 goes from row 26
    // to 18 and the cursor from 27 to 19.
    EXPECT_EQ(term.Row(18), "line39");
    EXPECT_EQ(term.Cursor(), std::make_pair(19, 0));
    EXPECT_TRUE(term.t->HasTabStop(32));
    // Fifteen extra pixels are less than one row of 16, so the grid stays the same and no resize
    // is needed.
    EXPECT_FALSE(term.t->WouldResize(40 * 8, 20 * 16 + 15));

    // Growing wider adds blank cells and default tab stops.
    w = 100 * 8;
    h = 20 * 16;
    term.t->ResizeToPixels(w, h);
    EXPECT_TRUE(term.t->HasTabStop(96));
    EXPECT_EQ(term.Row(18), "line39");
}

TEST(TermResize, WideColoursAndPenTravelWithTheCells)
{
    Term term(Type::Xterm, 10);
    term << "\033[38;5;200;48;5;20mX\033[7m";
    int w = 100 * 8, h = 24 * 16;
    term.t->ResizeToPixels(w, h);
    // A wide colour holds the background in the high byte and the foreground in the low one: 20 is
    // 0x14 and 200 is 0xC8.
    EXPECT_EQ(term.t->GetColour(0, 0), 0x14C8);
    EXPECT_EQ(term.t->GetColour(0, 90), 0x14C8); // added cells take the current pen
    EXPECT_EQ(term.t->GetRendition(0, 90), TermRendition::Reverse);
    // This cell existed before the resize and was never written, so it keeps the default colour.
    // The pen fills only the columns that were added.
    EXPECT_EQ(term.t->GetColour(0, 50), 0x0007);
}

TEST(TermResize, TinyAndZeroSizesStayUsable)
{
    Term term(Type::Xterm, 3);
    // Zero and negative sizes are raised to one cell, so the grid is never empty.
    int w = 0, h = -5;
    term.t->ResizeToPixels(w, h);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
    // On a single cell, each of these has no room to insert, delete or scroll into, which puts the
    // limits of their loops and copies to the test.
    term << "abc\r\n\033[5;5H\033[10@\033[10P\033M\033[L\033[M\tx\033[6n\033#8";
    EXPECT_EQ(term.answers, "\033[1;2R"); // one past the only column: wrap pending
    EXPECT_EQ(term.t->GetChar(0, 0), 'E');
    // The cursor stood one past the only column. With three columns index 1 is an ordinary
    // position again, so the text goes on right after the E and wraps after "he".
    w = 3 * 8;
    h = 2 * 16;
    term.t->ResizeToPixels(w, h);
    term << "hello";
    EXPECT_EQ(term.Row(0), "Ehe"); // the old screen row came along
    EXPECT_EQ(term.Row(1), "llo");
}

TEST(TermResize, FixedColumnsKeepWidth)
{
    Term term;
    // A fixed width separates the grid from the window: lines are 132 cells long while the window
    // still shows 80 of them.
    term.t->SetFixedColumns(132);
    EXPECT_EQ(term.t->GetColumns(), 132);
    EXPECT_EQ(term.t->GetWindowColumns(), 80);
    int w = 60 * 8, h = 30 * 16;
    // Only the visible width follows the window now. The width handed back is the grid's 132, not
    // the 60 columns that fit.
    term.t->ResizeToPixels(w, h);
    EXPECT_EQ(w, 132);
    EXPECT_EQ(h, 30);
    EXPECT_EQ(term.t->GetWindowColumns(), 60);
    term.t->SetHorizontalOffset(20);
    // Zero ends the fixed width: the grid takes the window's 60 columns, the sideways offset
    // returns to 0, and the separate window width reads 0 again.
    term.t->SetFixedColumns(0);
    EXPECT_EQ(term.t->GetColumns(), 60);
    EXPECT_EQ(term.t->GetHorizontalOffset(), 0);
    EXPECT_EQ(term.t->GetWindowColumns(), 0);
}

TEST(TermParser, CursorMovements)
{
    struct Case { const char *bytes; int row; int col; };
    // Sequences count from 1 and a 0 is read as 1, while the expected values count from 0: 5;10 is
    // (4, 9). Numbers too large for the screen, or for any integer, stop at its edge. The VT52
    // address sends each value plus 32: "%" is 37 for row 5 and "*" is 42 for column 10. Back-tab
    // from index 19 goes to the stop at 16.
    const Case cases[] = {
        {"\033[5;10H", 4, 9},
        {"\033[0;0H", 0, 0},
        {"\033[999;999H", 23, 79},
        {"\033[99999999999999999999;4294967296H", 23, 79},
        {"\033[10;10H\033[3A", 6, 9},
        {"\033[6;11r\033[3;1H\033[3A", 0, 0},  // above the region: stops at row 0
        {"\033[6;11r\033[3;1H\033[3B", 5, 0},  // above the region: stops at its top... moving down
        {"\033[6;11r\033[8;1H\033[9B", 10, 0}, // inside: stops at the region bottom
        {"\033[6;11r\033[8;1H\033[9A", 5, 0},
        {"\033[6;11r\033[20;1H\033[9B", 23, 0},
        {"\033[6;11r\033[?6h\033[2;3H", 6, 2},
        {"\033[6;11r\033[?6h\033[99;3H", 10, 2},
        {"\033[6;11r\033[?6h\033[4d", 8, 0},
        {"\033[5;4r", 4, 0}, // bottom above top: the region runs to the last row
        {"\033[10;10H\033[4C\033[2D", 9, 11},
        {"\033[10;10H\033[E", 10, 0},
        {"\033[10;10H\033[F", 8, 0},
        {"\033[30G", 0, 29},
        {"\033[200`", 0, 79},
        {"\033[12d", 11, 0},
        {"\033[3;3H\033[s\033[9;9H\033[u", 2, 2},
        {"\033[3;3H\0337\033[9;9H\0338", 2, 2},
        {"\033[?2l\033Y%*", 5, 10},
        {"\033[?2l\033Y  \033C\033C\033D", 0, 1},
        {"\033[?2l\033[5;5H\033H", 0, 0},
        {"\033[5;5H\033A\033A\033B", 3, 4},
        {"ab\033[10;10H\033#6\033[10;70H", 9, 39},
        {"\t", 0, 8},
        {"\033[1;79H\t", 0, 79},
        {"\033[1;20H\033[Z", 0, 16},
        {"\033[1;20H\033[3g\033[1;1H\t", 0, 79},
        {"\033[1;5H\033H\033[1;1H\t", 0, 4},
        {"\033[1;20H\033[2Z", 0, 8},
        {"\033[1;20H\033[9999Z", 0, 0},
        {"abc\b\b", 0, 1},
        {"\b", 0, 0},
    };
    for (const Case &c : cases) {
        Term term;
        term << c.bytes;
        // Printing from the second byte drops a leading ESC, so a failure message is not itself
        // taken as a control sequence by the terminal that shows it.
        EXPECT_EQ(term.Cursor(), std::make_pair(c.row, c.col)) << c.bytes + 1;
    }
}

TEST(TermParser, Answers)
{
    // A case without its own answerback gets the emulator's built-in text. Either way a newline is
    // added to the end.
    struct Case { const char *bytes; const char *answer; QString answerback = QString(); };
    // The terminal parameter report answers with the request number plus 2: no number gives 2, and
    // 1 gives 3. The forms with a private mark or an intermediate character get no answer even
    // where the plain form does.
    const Case cases[] = {
        {"\005", "Corvantel\n"},
        {"\005", "abc\n", "abc"},
        {"\033Z", "\033[?1;2c"},
        {"\033[?2l\033Z", "\033/Z"},
        {"\033[c", "\033[?1;2c"},
        {"\033[0c", "\033[?1;2c"},
        {"\033[?c", ""},
        {"\033[5n", "\033[0n"},
        {"\033[7n", ""},
        {"\033[3;7H\033[6n", "\033[3;7R"},
        {"\033[x", "\033[2;1;1;120;120;1;255x"},
        {"\033[1x", "\033[3;1;1;120;120;1;255x"},
        {"\033]0;[6n\005\007", ""},        // a title never turns into an answer
        {"\033]2;\005[c\033\\", ""},
        {"\033]0;x\033[6n", "\033[1;1R"}, // ESC ends the title and starts a sequence
        {"\033[>c\033[=c\033[>0c\033[?6n\033[1$x", ""},
    };
    for (const Case &c : cases) {
        Term term(Type::Xterm, 10, 23, 79, true, c.answerback);
        term << c.bytes;
        EXPECT_EQ(term.answers, QByteArray(c.answer)) << c.bytes + 1;
    }
    // A long answerback is cut to 98 characters, and with the newline the answer is 99 bytes.
    Term longAnswer(Type::Xterm, 10, 23, 79, true, QString(200, 'x'));
    longAnswer << "\005";
    EXPECT_EQ(longAnswer.answers, QByteArray(98, 'x') + "\n");
}

TEST(TermParser, ControlsInsideSequencesAndBrokenSequences)
{
    Term term;
    // A control inside a sequence is carried out at once and the sequence goes on: the bell rings
    // and the 3 is still there when the A arrives, moving the cursor from row 9 to 6.
    term << "\033[10;10H\033[3\007A";
    EXPECT_EQ(term.window.bells, 1);
    EXPECT_EQ(term.Cursor(), std::make_pair(6, 9));

    Term space;
    // The space before the q makes this a different function from the one that sets the LEDs, so
    // the number 2 must not light one.
    space << "\033[2 q";
    EXPECT_EQ(space.Row(0), "");
    EXPECT_EQ(space.t->GetMode() & TermMode::Leds, 0u);

    Term params;
    params << "\033[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;31;41;1m";
    EXPECT_EQ(params.t->GetCurrentColour(), 7);
    // The parameter list has a fixed limit. The 32 still fits and the 31 after it is dropped:
    // green 2 with bold 8 gives 0xA, while taking the 31 would have given 9.
    params << "\033[0;1;1;1;1;1;1;1;1;1;1;1;1;1;1;32;31;1m";
    EXPECT_EQ(params.t->GetCurrentColour(), 0xA);

    Term can;
    can << "a\030b\032";
    EXPECT_EQ(can.t->GetChar(0, 1), 0x18);
    EXPECT_EQ(can.t->GetChar(0, 3), 0x1A);

    Term esc;
    // ESC drops the unfinished sequence together with its number. The 12 must not leak into the
    // next one, so the cursor moves 3 columns and the x leaves it at 4.
    esc << "\033[12\033[3Cx";
    EXPECT_EQ(esc.Cursor(), std::make_pair(0, 4));

    Term leds;
    // LED 1 is bit 0x100000 and LED 3 is 0x400000. In the second sequence the 0 clears them before
    // the 2 sets 0x200000, so parameters are carried out from left to right.
    leds << "\033[1;3q";
    EXPECT_EQ(leds.t->GetMode() & TermMode::Leds, 0x500000u);
    leds << "\033[0;2q";
    EXPECT_EQ(leds.t->GetMode() & TermMode::Leds, 0x200000u);
    // The window is told once per sequence, not once per parameter.
    EXPECT_EQ(leds.window.hooks, 2);
}

TEST(TermParser, SequencesNotCarriedOutLeaveNothing)
{
    // Whatever this terminal does not carry out is taken whole: no byte of
    // it shows, the pen stays as it was, nothing is answered or reported.
    // Fed a byte at a time and in one piece (the scanning paths).
    struct Case { const char *bytes; const char *row0; };
    const Case cases[] = {
        {"\033[>4;2m\033[>c\033[?4m\033[>4;mx", "x"}, // an editor's start and end
        {"\033[=c\033[?u\033[>0q\033[?1;2c\033[>1u\033[<1ux", "x"},
        {"\033[2 q\033[!p\033[0\"q\033[1$zx", "x"},
        {"ab\033[?5;5H\033[?1Cc", "abc"},
        {"\033[38:5:196mx\033[1?mx\033[1 2qx", "xxx"},
        {"\033P+q6b75\033\\\033P$q m\033\\\033P1;2|\xc3\xa9\xe2\x94\x80\033\\x", "x"},
        {"\033^private\033\\\033_program\033\\x", "x"},
        {"\033]7;file://host/tmp\007\033]11;?\033\\\033]8;;http://h/\033\\link\033]8;;\033\\", "link"},
        {"\033]112\007\033]52;c;?\007x", "x"},
        {"\033%G\033 F\033+B\033-A\033(Bx", "x"},
        {"\033[3\030x\033[1;2\032y", "xy"},          // CAN and SUB end a sequence and are not shown
        {"\033]0;title\030x\033P1\032y\033[2 \030z", "xyz"},
        {"a\030b", "a\030b"},                         // outside a sequence they are shown
        {"\033[3\177Cx", "   x"},                    // DEL inside a sequence is nothing
    };
    for (const Case &c : cases) {
        // Each case runs on a fresh emulator in both ways of feeding, since the path for whole
        // pieces looks for the end of a string on its own and has to find the same end.
        for (const bool bulk : {false, true}) {
            Term term;
            if (bulk)
                term.t->Receive(c.bytes, strlen(c.bytes), term.answers);
            else
                term << c.bytes;
            EXPECT_EQ(term.Row(0), c.row0) << c.bytes + 1 << (bulk ? " in one piece" : "");
            EXPECT_EQ(term.Row(1), "") << c.bytes + 1;
            EXPECT_EQ(term.t->GetAttributes(), 0u) << c.bytes + 1;
            EXPECT_EQ(term.t->GetCurrentColour(), 7) << c.bytes + 1;
            EXPECT_TRUE(term.answers.isEmpty()) << c.bytes + 1;
            EXPECT_TRUE(term.window.status.isEmpty()) << c.bytes + 1;
        }
    }
    // A "?" form never runs as the plain function: no underline is left to
    // mark the lines erased afterwards.
    Term pen;
    pen << "\033[?4mab\033[2K\033[?7m\033[K";
    EXPECT_EQ(pen.t->GetRendition(0, 5), 0);
    EXPECT_EQ(pen.t->GetAttributes(), 0u);
}

TEST(TermParser, ControlsInsideControlStringsAreTheirContent)
{
    // Only CAN, SUB, ESC and, for an operating system command, BEL end a
    // string; every other C0 control inside one is part of it: it moves
    // nothing and rings nothing.
    using namespace std::string_literals;
    // The bytes are std::string values made with the s suffix because one case holds a zero byte,
    // which would end a plain C string early.
    struct Case { std::string bytes; const char *row0; int bells = 0; };
    const Case cases[] = {
        {"ab\033P1q#0\r\n#1\033\\c"s, "abc"}, // a sixel image's line ends
        {"ab\033]8;;http://h/\bx\033\\c"s, "abc"},
        {"ab\033P\t\b\v\f\016\005\000\177\007x\033\\c"s, "abc"}, // BEL too is a DCS string's content
        {"ab\033^\r\n\b\007\033\\c\033_\t\b\007\033\\d"s, "abcd"},
        {"ab\033]7;file://h/\r\n\t\b\007c\007"s, "abc", 1}, // BEL ends the command, then rings
        {"ab\033]\r\n\007c"s, "abc"},
        {"ab\033]52;c;\r\n\030c\033P\r\032d\033_\n\030e"s, "abcde"},
        {"ab\033P\r\n\033[2Cc"s, "ab  c"}, // ESC breaks the string and starts its own sequence
        // The colour commands pass over them, and BEL ends an unfinished one.
        {"ab\033]4;1;rgb:ff/\r\n00/00c"s, "abc"},
        {"ab\033]4;2;rgb:ff\007bcd"s, "abbcd"},
        {"ab\033]P\r3ff\n0000c"s, "abc"},
    };
    for (const Case &c : cases) {
        for (const bool bulk : {false, true}) {
            Term term;
            if (bulk)
                term.t->Receive(c.bytes.data(), c.bytes.size(), term.answers);
            else
                term << c.bytes;
            EXPECT_EQ(term.Row(0), c.row0) << c.bytes.substr(2) << (bulk ? " in one piece" : "");
            EXPECT_EQ(term.Row(1), "") << c.bytes.substr(2);
            // Only the visible letters may have moved the cursor, so its column equals their
            // number. A backspace or tab carried out inside a string would change it.
            EXPECT_EQ(term.Cursor(), std::make_pair(0, int(strlen(c.row0)))) << c.bytes.substr(2);
            EXPECT_EQ(term.window.bells, c.bells) << c.bytes.substr(2);
            EXPECT_TRUE(term.answers.isEmpty()) << c.bytes.substr(2);
        }
    }
    Term colours;
    // These indexes pick the three colour-command cases at the end of the table by position. A
    // case added before them shifts the numbers.
    colours << cases[8].bytes << cases[9].bytes << cases[10].bytes;
    // The line break in the middle of the colour is passed over, so ff/00/00 is still read in
    // full.
    EXPECT_EQ(colours.t->GetPaletteEntry(1), 0x0000FFu);
    EXPECT_EQ(colours.t->GetPaletteEntry(2), 0x00AA00u); // left as it was
    // In this short form the digit after the P is the palette index and six hex digits follow. The
    // carriage return before the 3 is not taken for the index.
    EXPECT_EQ(colours.t->GetPaletteEntry(3), 0x0000FFu);
}

TEST(TermParser, EraseInsertDelete)
{
    struct Case { const char *bytes; const char *row0; const char *row1 = "0123456789"; };
    // The cursor starts at index 3 on "0123456789". Erasing to the end keeps "012", while erasing
    // to the start includes the cursor's own cell and blanks four. Inserting 2 gives "012
    // 3456789", deleting 2 gives "01256789", and blanking 3 in place gives "012   6789". Counts
    // beyond the line's end stop there.
    const Case cases[] = {
        {"\033[1;4H\033[K", "012"},
        {"\033[1;4H\033[1K", "    456789"},
        {"\033[1;4H\033[2K", ""},
        {"\033[1;4H\033[J", "012", ""},
        {"\033[2;4H\033[1J", "", "    456789"},
        {"\033[2J", "", ""},
        {"\033[1;4H\033J", "012", ""},
        {"\033[1;4H\033K", "012"},
        {"\033[1;4H\033[2@", "012  3456789"},
        {"\033[1;4H\033[999999@", "012"},
        {"\033[1;4H\033[2P", "01256789"},
        {"\033[1;4H\033[4294967295P", "012"},
        {"\033[1;4H\033[3X", "012   6789"},
        {"\033[1;9H\033[99X", "01234567"},
        {"\033[1;4H\033[4hab", "012ab3456789"},
        // The selective erases: nothing is protected, so they erase alike.
        {"\033[1;4H\033[?K", "012"},
        {"\033[1;4H\033[?1K", "    456789"},
        {"\033[1;4H\033[?2K", ""},
        {"\033[1;4H\033[?0J", "012", ""},
        {"\033[2;4H\033[?1J", "", "    456789"},
        {"\033[?2J", "", ""},
    };
    for (const Case &c : cases) {
        for (const bool bulk : {false, true}) {
            Term term;
            // Two filled rows let a case show that it stayed within its own line, or that it
            // reached the other one.
            const std::string bytes = std::string("0123456789\r\n0123456789\033[1;1H") + c.bytes;
            if (bulk)
                term.t->Receive(bytes.data(), bytes.size(), term.answers);
            else
                term << bytes;
            EXPECT_EQ(term.Row(0), c.row0) << c.bytes + 1 << (bulk ? " in one piece" : "");
            EXPECT_EQ(term.Row(1), c.row1) << c.bytes + 1 << (bulk ? " in one piece" : "");
        }
    }
    Term attr;
    // Erased cells take the current pen, here reverse with colour 1, up to and including the last
    // column. Deleting characters, checked below, does not use the pen for the blank it leaves.
    attr << "0123456789\033[1;4H\033[7;31m\033[K";
    EXPECT_EQ(attr.t->GetRendition(0, 5), TermRendition::Reverse);
    EXPECT_EQ(attr.t->GetColour(0, 5), 1);
    EXPECT_TRUE(attr.t->IsDirty(0, 79));
    attr << "\033[1;1H\033[P";
    EXPECT_EQ(attr.t->GetRendition(0, 79), 0); // a deleted cell leaves a plain blank
}

TEST(TermParser, SelectGraphicRendition)
{
    struct Case { Type type; const char *bytes; uint32_t attributes; uint16_t colour; bool wide; };
    // Underline is 2, blink 4 and reverse 8. Bold is not an attribute but adds 8 to the
    // foreground: 1;32;44 gives 0x4A. Colours stay in one byte while the indexes are below 16, so
    // 48;5;12 gives 0xC7, and a larger one switches to two bytes. Bold does not change index 17.
    const Case cases[] = {
        {Type::VT100, "\033[1;4;5;7m", 0x0E, 0x0F, false},
        {Type::VT100, "\033[1;4;5;7;22;24;25;27m", 0, 0x07, false},
        {Type::VT100, "\033[1;32;44m", 0, 0x4A, false},
        {Type::VT100, "\033[101;31m\033[0m", 0, 0x07, false},
        {Type::VT100, "\033[38;5;196m", 0x06, 0x07, false}, // no 256 colours: underline, blink, white
        {Type::VT100, "\033[1;31;39m", 0, 0x0F, false},
        {Type::VT100, "\033[4;31;39m", 0, 0x07, false},
        {Type::VT100, "\033[45;49m", 0, 0x07, false},
        {Type::Xterm, "\033[38;5;9m", 0, 0x09, false},
        {Type::Xterm, "\033[48;5;12m", 0, 0xC7, false},
        {Type::Xterm, "\033[38;5;196m", 0, 0x00C4, true},
        {Type::Xterm, "\033[41m\033[48;5;100;38;5;200m", 0, 0x64C8, true},
        {Type::Xterm, "\033[38;5;196;32m", 0, 0x0002, true},
        {Type::Xterm, "\033[1;38;5;17m\033[1m", 0, 0x0011, true},
        {Type::Xterm, "\033[38;5;300m", 0, 0x07, false},
        {Type::Xterm, "\033[38;5m", 0x06, 0x07, false}, // too short: underline, then 5 is blink
        {Type::Xterm, "\033[48;5m", 0x04, 0x07, false},
    };
    for (const Case &c : cases) {
        Term term(c.type);
        term << c.bytes;
        EXPECT_EQ(term.t->GetAttributes(), c.attributes) << c.bytes + 1;
        EXPECT_EQ(term.t->GetCurrentColour(), c.colour) << c.bytes + 1;
        EXPECT_EQ(term.t->UsesWideColour(), c.wide) << c.bytes + 1;
    }
}

TEST(TermParser, WideColourSwitchConvertsEveryCell)
{
    Term term;
    term << "\033[1;34;42mA\033[0mB\033[35mC";
    term << "\033[38;5;100mD";
    ASSERT_TRUE(term.t->UsesWideColour());
    // The cell was stored as 0x2C, background 2 and foreground 4 plus 8 for bold. When colour 100
    // forces the change to two bytes, the halves are spread out to 0x020C.
    EXPECT_EQ(term.t->GetColour(0, 0), 0x020C);
    EXPECT_EQ(term.t->GetColour(0, 1), 0x0007);
    EXPECT_EQ(term.t->GetColour(0, 3), 0x0064);
    // Reverse screen mode swaps the two bytes in the pen and in the cells already drawn: 0x0007
    // becomes 0x0700 and 0x020C becomes 0x0C02.
    term << "\033[m\033[?5h";
    EXPECT_EQ(term.t->GetCurrentColour(), 0x700);
    EXPECT_EQ(term.t->GetColour(0, 0), 0x0C02);
    term.t->Reset();
    // A reset does not go back to 8-bit cells; once wide, the emulator stays wide.
    EXPECT_TRUE(term.t->UsesWideColour());
}

TEST(TermParser, Modes)
{
    // The bits in set must all be on and those in clear all off. The rest of the mode word is not
    // looked at, since auto-repeat is on from the start.
    struct Case { const char *bytes; uint32_t set; uint32_t clear; };
    // Some modes are stored the other way round: switching off wrap and the cursor turns bits on,
    // so a fresh mode word has them clear, whereas switching off auto-repeat clears its bit 0x800.
    const Case cases[] = {
        {"\033[2h\033[4h\033[12h\033[20h", 0x1 | 0x2 | 0x4 | 0x8 | 0x2000000, 0},
        {"\033[20h\033[20l", 0, 0x8 | 0x2000000},
        {"\033[?1h\033[?4h\033[?6h\033[?18;19h", 0x10 | 0x80 | 0x200 | 0x1000 | 0x2000, 0},
        {"\033[?2l", 0x20, 0},
        {"\033[?2l\033<", 0, 0x20},
        {"\033[?7l\033[?25l\033[?8l", 0x400 | 0x4000, 0x800},
        {"\033[?7l\033[?7h\033[?25l\033[?25h", 0, 0x400 | 0x4000},
        {"\033=", 0x10000, 0},
        {"\033=\033>", 0, 0x10000},
        {"\033[?1049h", 0, 0},
    };
    for (const Case &c : cases) {
        Term term;
        term << c.bytes;
        EXPECT_EQ(term.t->GetMode() & c.set, c.set) << c.bytes + 1;
        EXPECT_EQ(term.t->GetMode() & c.clear, 0u) << c.bytes + 1;
    }
    Term alt;
    alt << "\033[?1049h";
    EXPECT_TRUE(alt.t->GetAlternateScreen());
    alt << std::string(81, 'x');
    EXPECT_EQ(alt.t->GetLineFlag(0), 0);
    // Modes 1049 and 47 work on the same state, so either can end what the other began.
    alt << "\033[?47l";
    EXPECT_FALSE(alt.t->GetAlternateScreen());

    Term cols;
    cols << "\033[?3h";
    ASSERT_EQ(cols.window.resizes.size(), 2u);
    EXPECT_EQ(cols.window.resizes[1], std::make_pair(132 * 8, 24 * 16));
    // The second request for 132 columns changes nothing and asks the window for nothing. Only the
    // return to 80 adds a third resize to the list.
    cols << "\033[?3h\033[?3l";
    ASSERT_EQ(cols.window.resizes.size(), 3u);
    EXPECT_EQ(cols.window.resizes[2], std::make_pair(80 * 8, 24 * 16));

    Term rev;
    rev << "\033[32;41mA\033[m\033[?5h";
    // The two halves of each cell are swapped at the moment the mode changes, 0x12 to 0x21 and a
    // blank's 0x07 to 0x70. Leaving the mode swaps them back, so no colour is lost.
    EXPECT_EQ(rev.t->GetColour(0, 0), 0x21);
    EXPECT_EQ(rev.t->GetColour(0, 1), 0x70);
    EXPECT_EQ(rev.t->GetCurrentColour(), 0x70);
    rev << "\033[?5l";
    EXPECT_EQ(rev.t->GetColour(0, 0), 0x12);
    EXPECT_EQ(rev.t->GetCurrentColour(), 7);
}

TEST(TermParser, OperatingSystemCommands)
{
    Term term;
    term << "\033]4;1;rgb:ff/00/00\007";
    EXPECT_EQ(term.t->GetPaletteEntry(1), 0x0000FFu);
    // The colour command is complete at its last hex digit, so the BEL after it is an ordinary
    // bell and rings.
    EXPECT_EQ(term.window.bells, 1);
    // The index wraps at 256 entries: 300 - 256 = 44. The bytes read backwards because red is
    // stored lowest.
    term << "\033]4;300;rgb:bb/cc/dd\007";
    EXPECT_EQ(term.t->GetPaletteEntry(44), 0xDDCCBBu);
    term << "\033]P2ff0000";
    EXPECT_EQ(term.t->GetPaletteEntry(2), 0x0000FFu);
    term << "\033]Pz123456";
    EXPECT_EQ(term.Row(0), "123456"); // the bad index byte ends the command
    // This command needs no end mark and puts the default palette back, undoing the changes to
    // entries 1 and 2.
    term << "\033]R";
    EXPECT_EQ(term.t->GetPaletteEntry(1), 0x0000AAu);
    EXPECT_EQ(term.t->GetPaletteEntry(2), 0x00AA00u);

    Term title;
    title << "\033]0;my title\033\\";
    EXPECT_EQ(title.Row(0), "");
    // A title far longer than any buffer must be swallowed to its end without a byte reaching the
    // screen, and the text after it must print again.
    title << "\033]2;" << std::string(100000, 'x') << "\007ok";
    EXPECT_EQ(title.Row(0), "ok");
}

TEST(TermParser, Utf8)
{
    Term term;
    // An accent arriving after its letter is joined with it into one cell, so "a" and U+0301
    // become "á". The last two characters are replaced by similar ones, a plain hyphen and a
    // bullet.
    term << "\xc3\xa9" << "a\xcc\x81" << "E\xcc\x88" << "\xe2\x80\x90" << "\xe2\x8b\x85";
    EXPECT_EQ(term.RowRaw(0).left(5), QString::fromUtf8("éáË-•"));
    EXPECT_TRUE(term.window.status.isEmpty());

    // Broken sequences show one replacement each; no valid character is lost.
    struct Case { const char *bytes; const char16_t *shown; int reports = 1; };
    // Literals are split where the next letter is a hex digit, since "\xc3A" would be read as one
    // escape. In the last case the carriage return breaks the character and moves to column 0, so
    // the euro sign overwrites the replacement mark.
    const Case cases[] = {
        {"\xc3" "A", u"\uFFFDA"},
        {"\xe2\x82" "B", u"\uFFFDB"},
        // A continuation byte with no character begun is the Latin-1
        // character of its value, and breaks nothing.
        {"\xa9" "C", u"\u00A9C", 0},
        {"\xc3\xa9\xbd", u"\u00E9\u00BD", 0},
        {"\xc3\xc3\xa9", u"\uFFFD\u00E9"},
        {"\xc0\xaf" "D", u"\uFFFD\u00AFD"},
        {"\xe0\x80\x80", u"\uFFFD"},
        {"\xed\xa0\x80", u"\uFFFD"},
        {"\xf0\x9f\x98\x80" "E", u"\uFFFDE", 0}, // valid, but no room in a 16-bit cell
        {"\xff" "F", u"\uFFFDF"},
        {"\xc3" "A\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", u"\uFFFDA\u00E9\u00E9\u00E9\u00E9"},
        {"\xe2\x82\r\xe2\x82\xac", u"\u20AC"},
    };
    for (const Case &c : cases) {
        Term t;
        t << c.bytes;
        const QString expected = QString::fromUtf16(c.shown);
        EXPECT_EQ(t.RowRaw(0).left(expected.size()), expected) << c.bytes;
        EXPECT_EQ(t.window.status.size(), c.reports) << c.bytes;
        // One more broken character follows in each case. It makes the first report where there
        // was none and adds nothing where one was made, so the count is 1 either way.
        t << "\xc3";
        t << "x";
        EXPECT_EQ(t.window.status.size(), 1); // reported once per emulator
    }

    Term latin(Type::Xterm, 10, 23, 79, false);
    // Without UTF-8 each byte is a character of its own, so the pair C3 A9 fills two cells.
    latin << "\xe9\xc3\xa9";
    EXPECT_EQ(latin.RowRaw(0).left(3), QString::fromLatin1("\xe9\xc3\xa9"));
}

TEST(TermParser, CharacterSetsAndLineSizes)
{
    Term term;
    // Selecting the graphics set changes only characters printed while it is active: the q inside
    // becomes a horizontal line and the one after the switch back stays a letter.
    term << "\033(0qx_~a\033(B" << "q";
    EXPECT_EQ(term.t->GetChar(0, 0), 0x2500);
    EXPECT_EQ(term.t->GetChar(0, 1), 0x2502);
    EXPECT_EQ(term.t->GetChar(0, 2), ' ');
    EXPECT_EQ(term.t->GetChar(0, 3), 0xB7);
    EXPECT_EQ(term.t->GetChar(0, 4), 0x2592);
    EXPECT_EQ(term.t->GetChar(0, 5), 'q');
    // The United Kingdom set's "#" is the pound sign.
    term << "\033)A\016#\017#";
    EXPECT_EQ(term.t->GetChar(0, 6), 0xA3);
    EXPECT_EQ(term.t->GetChar(0, 7), '#');
    // Saving the cursor saves the character set with it. ASCII is chosen in between, yet the q
    // after the restore is a line again.
    term << "\033(0\0337\033(B\0338q";
    EXPECT_EQ(term.t->GetChar(0, 8), 0x2500);
    term << "\033(B\033Fq\033Gq";
    EXPECT_EQ(term.t->GetChar(0, 9), 0x2500);
    EXPECT_EQ(term.t->GetChar(0, 10), 'q');

    // All 32 graphics characters, as xterm shows them, and the letters that
    // share their codes received as text, in both modes, which stay letters.
    const QString graphics = QString::fromUtf8(" \u25C6\u2592\u2409\u240C\u240D\u240A\u00B0\u00B1\u2424\u240B"
                                               "\u2518\u2510\u250C\u2514\u253C\u23BA\u23BB\u2500\u23BC\u23BD"
                                               "\u251C\u2524\u2534\u252C\u2502\u2264\u2265\u03C0\u2260\u00A3\u00B7");
    for (const bool utf8 : {true, false}) {
        Term all(Type::Xterm, 10, 23, 79, utf8);
        all << "\033(0_`abcdefghijklmnopqrstuvwxyz{|}~\033(B";
        EXPECT_EQ(all.RowRaw(0).left(32), graphics) << utf8;
        // These three letters are F1, F8 and DF, and with the top bit dropped they would be q, x
        // and the underscore. A translation by the low seven bits would wrongly turn them into
        // graphics.
        all << "\r\n" << (utf8 ? "\xc3\xb1\xc3\xb8\xc3\x9f" : "\xf1\xf8\xdf");
        // Shifted out to a graphics G1, a letter received is still a letter.
        all << "\016\033)0" << (utf8 ? "\xc3\xb1" : "\xf1") << "q\017q";
        EXPECT_EQ(all.RowRaw(1).left(6), QString::fromUtf8("\u00F1\u00F8\u00DF\u00F1\u2500q")) << utf8;
    }

    Term size;
    size << "\033#6";
    EXPECT_EQ(size.t->GetRendition(0, 0) & TermRendition::LineSize, TermRendition::DoubleWidth);
    // A double-width row holds 40 characters, so the 41st wraps and leaves the cursor at column 1
    // of the next row.
    size << std::string(41, 'w');
    EXPECT_EQ(size.Cursor(), std::make_pair(1, 1));
    size << "\033[1;1H\033#3";
    EXPECT_EQ(size.t->GetRendition(0, 0) & TermRendition::LineSize, TermRendition::DoubleHeightUpper);
    size << "\033#5";
    EXPECT_EQ(size.t->GetRendition(0, 0) & TermRendition::LineSize, 0);
    // The alignment pattern fills the whole screen with E in the current pen, down to the last
    // cell.
    size << "\033[31m\033#8";
    EXPECT_EQ(size.t->GetChar(23, 79), 'E');
    EXPECT_EQ(size.t->GetColour(23, 79), 1);
}

// REP (CSI Ps b) as xterm carries it out: the character printed just
// before the sequence, again, through the same character set, pen, wrap and
// insert mode; after anything else (a control, another sequence, a REP) or
// on a fresh screen there is nothing to repeat.
TEST(TermParser, RepeatPrecedingCharacter)
{
    struct Case {
        std::string bytes;
        const char16_t *row0;
        const char16_t *row1;
    } cases[] = {
        {"ab\033[5bc|", u"abbbbbbc|", u""},
        {"a\033[b|", u"aa|", u""},
        {"a\033[0b|", u"aa|", u""},
        {"\033(0lq\033[10bk\033(B|", u"\u250C\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510|",
         u""},
        {"\033)0\016x\033[2b\017x", u"\u2502\u2502\u2502x", u""},
        {"\033(A#\033[2b\033(B#", u"\u00A3\u00A3\u00A3#", u""},
        {"\xc3\xa9\033[2b\xe2\x94\x80\033[1b", u"\u00E9\u00E9\u00E9\u2500\u2500", u""},
        // After an accent, the letter it went on (without the accent).
        {"e\xcc\x81\033[2b|", u"\u00E9ee|", u""},
        {"a\r\033[3b|", u"|", u""},
        {"a\033[1m\033[3b|", u"a|", u""},
        {"a\033(B\033[3b|", u"a|", u""},
        {"a\033[1\033[3b|", u"a|", u""},
        {"a\033[2b\033[2b|", u"aaa|", u""},
        {"\033[3b|", u"|", u""},
        {"ab\b\033[3b|", u"a|", u""},
        {"a\033]0;x\007\033[3b|", u"a|", u""},
        {"a\x01\033[3b|", u"a\x01|", u""},
        {std::string("a\0\033[3b|", 7), u"a|", u""},
        {"\033[1;79Ha\033[3b|", u"                                                                              aa",
         u"aa|"},
        {"\033[?7l\033[1;77Ha\033[10b|", u"                                                                            aaa|",
         u""},
        {"xyz\r\033[4ha\033[2b|\033[4l", u"aaa|xyz", u""},
    };
    // In the wrapping case the letter is printed at index 78, so three repeats fill index 79 and
    // two cells of the next row. In the no-wrap case the extra repeats pile up on the last cell,
    // where the bar then replaces them.
    for (const Case &c : cases) {
        const std::string &bytes = c.bytes;
        for (const bool bulk : {false, true}) {
            Term term;
            if (bulk)
                term.t->Receive(bytes.data(), bytes.size(), term.answers);
            else
                term << bytes;
            // Trims like Row but stays in UTF-16, so the result can be compared directly with the
            // char16_t literals.
            auto row = [&term](int r) {
                QString s = term.RowRaw(r);
                while (s.endsWith(u' '))
                    s.chop(1);
                return s;
            };
            EXPECT_EQ(row(0), QString::fromUtf16(c.row0)) << bytes << " bulk " << bulk;
            EXPECT_EQ(row(1), QString::fromUtf16(c.row1)) << bytes << " bulk " << bulk;
        }
    }

    // The pen of the repeated cells is the pen the character was printed with.
    Term pen;
    pen << "\033[7;31ma\033[3b\033[m";
    // Index 3 is the last repeated cell. The pen is reset only after the repeat, so it must still
    // have the old look.
    EXPECT_EQ(pen.t->GetRendition(0, 3) & TermRendition::Reverse, TermRendition::Reverse);
    EXPECT_EQ(pen.t->GetColour(0, 3), 1);
    EXPECT_EQ(pen.Cursor(), std::make_pair(0, 4));
}

// A REP leaves the screen and cursor a stream with the character written
// out that many times leaves, across wraps, scrolling regions, rows below
// the region and double-width rows; past what the screen holds the count is
// cut without a change to either, and the largest count ends at once.
TEST(TermParser, RepeatEqualsTheCharactersWrittenOut)
{
    const char *setups[] = {"", "\033[5;10r\033[8;70H", "\033[5;10r\033[20;30H", "\033[5;10r\033[2;3H",
                            "\033[24;1H\033#6\033[1;1H", "\033[3;1H\033#6\033[5;10r\033[20;1H\033[24;1H\033#6\033[20;5H",
                            "\033[?7l\033[1;5H", "\033[4h\033[3;3Habcdef\033[3;1H"};
    // The counts sit around one row of 80 and go beyond the 24 * 80 = 1920 cells of the screen,
    // where shortening the count could leave the wrong rows or column behind.
    const int64_t counts[] = {1, 75, 80, 81, 1999, 3931, 4017, 12345};
    for (const char *setup : setups) {
        for (const int64_t count : counts) {
            Term rep, written;
            rep << setup << "w" << "\033[" + std::to_string(count) + "b";
            // One more than the count, because the repeated character was itself printed once
            // before the repeat.
            written << setup << std::string(size_t(count) + 1, 'w');
            for (int r = 0; r < 24; ++r)
                ASSERT_EQ(rep.RowRaw(r), written.RowRaw(r)) << setup << " " << count << " row " << r;
            ASSERT_EQ(rep.Cursor(), written.Cursor()) << setup << " " << count;
        }
    }

    Term huge;
    huge << "a\033[2147483647b";
    // 2^31 characters from the home position: the last row holds 2^31 mod 80.
    for (int r = 0; r < 23; ++r)
        EXPECT_EQ(huge.Row(r), std::string(80, 'a')) << r;
    EXPECT_EQ(huge.Row(23), std::string(48, 'a'));
    EXPECT_EQ(huge.Cursor(), std::make_pair(23, 48));
    // Without wrap the repeats never leave the first row. The bar lands on its last cell, so 79
    // letters remain before it.
    Term unwrapped;
    unwrapped << "\033[?7la\033[4294967295b|";
    EXPECT_EQ(unwrapped.Row(0), std::string(79, 'a') + "|");
}

// The soft reset of the init and reset strings (CSI ! p): what a program
// may have left set goes back to the start; screen, cursor and tab stops stay.
TEST(TermParser, SoftResetEndsModesPenSetsAndRegion)
{
    for (const bool bulk : {false, true}) {
        Term term;
        // With origin mode on, row 3 of the region that starts at row 5 is screen row 7, index 6.
        // The two letters then take the cursor to column 8 and show as graphics characters,
        // because the shift to G1 is still in force.
        const std::string set = "\033[5;10r\033[?6h\033[4h\033[?7l\033[?25l\033=\033[?1h\033[2h\033[7;31m"
                                "\033(0\033)0\016\033[3g\033[1;5H\033H\033[2;3H\0337\033[3;7Hab";
        const std::string reset = "\033[!p";
        if (bulk) {
            term.t->Receive(set.data(), set.size(), term.answers);
            term.t->Receive(reset.data(), reset.size(), term.answers);
        } else {
            term << set << reset;
        }
        EXPECT_EQ(term.Cursor(), std::make_pair(6, 8)) << bulk;
        // One comparison covers origin, insert, wrap, cursor, keypad and the other modes at once:
        // only auto-repeat may be on.
        EXPECT_EQ(term.t->GetMode(), uint32_t(TermMode::AutoRepeat)) << bulk;
        EXPECT_EQ(term.t->GetRegionTop(), 0);
        EXPECT_EQ(term.t->GetRegionBottom(), 23);
        EXPECT_EQ(term.t->GetAttributes(), 0u);
        EXPECT_EQ(term.t->GetCurrentColour(), 7);
        EXPECT_EQ(term.t->GetCharacterSet(0), TermCharset::USASCII);
        EXPECT_EQ(term.t->GetCharacterSet(1), TermCharset::USASCII);
        EXPECT_EQ(term.Row(6), "      \u2592\u2409");
        // All stops were cleared and a single one set at index 4. The soft reset neither removes
        // it nor brings back the default stop at 8.
        EXPECT_TRUE(term.t->HasTabStop(4));
        EXPECT_FALSE(term.t->HasTabStop(8));
        // Text goes in plain, replacing; the saved cursor is the home position.
        term << "q\0338x";
        EXPECT_EQ(term.Row(6), "      \u2592\u2409q");
        EXPECT_EQ(term.Row(0), "x");
    }
}

TEST(TermParser, ResetClearsScreenKeepsScrollback)
{
    Term term(Type::Xterm, 10);
    // Thirty lines scroll seven into the scroll-back, line0 to line6. After the full reset the
    // screen is blank, but line6 is still in the buffer line just above it.
    term << Lines(30) << "\033[5;10r\033[4h\033[7m\033(0\016\033[10;5H";
    term << "\033c";
    EXPECT_EQ(term.Cursor(), std::make_pair(0, 0));
    EXPECT_EQ(term.t->GetRegionTop(), 0);
    EXPECT_EQ(term.t->GetRegionBottom(), 23);
    EXPECT_EQ(term.t->GetMode(), 0x800u);
    EXPECT_EQ(term.t->GetAttributes(), 0u);
    EXPECT_EQ(term.t->GetCharacterSet(0), 1);
    for (int r = 0; r < 24; ++r)
        EXPECT_EQ(term.Row(r), "");
    EXPECT_EQ(term.t->GetBufferLineText(9).trimmed(), "line6");
}

TEST(TermEncode, Characters)
{
    Term utf8;
    Term latin(Type::Xterm, 10, 23, 79, false);
    // Without UTF-8 only the low byte of a character is sent: U+20AC becomes AC and U+07FF becomes
    // FF.
    struct Case { char16_t code; QByteArray inUtf8; QByteArray inLatin; };
    const Case cases[] = {
        {u'a', "a", "a"},
        {u'\r', "\r", "\r"},
        {u'\u00e9', "\xc3\xa9", "\xe9"},
        {u'\u20ac', "\xe2\x82\xac", "\xac"},
        {u'\u07ff', "\xdf\xbf", "\xff"},
        {u'\0', QByteArray(1, 0), QByteArray(1, 0)},
    };
    for (const Case &c : cases) {
        int n = -1;
        const char *s = utf8.t->EncodeChar(c.code, &n);
        // The length has to be used here: the zero character is sent as a single zero byte, which
        // a C string comparison would take for nothing.
        EXPECT_EQ(QByteArray(s, n), c.inUtf8) << int(c.code);
        s = latin.t->EncodeChar(c.code, &n);
        EXPECT_EQ(QByteArray(s, n), c.inLatin) << int(c.code);
    }
    // A character beyond U+FFFF arrives as two units and leaves as one UTF-8 character.
    EXPECT_EQ(utf8.t->EncodeChar(0xD83D), nullptr);
    int n = 0;
    const char *s = utf8.t->EncodeChar(0xDE00, &n);
    EXPECT_EQ(QByteArray(s, n), QByteArray("\xf0\x9f\x98\x80"));
    // A high surrogate is held back until the next unit arrives. If that is not its other half, a
    // replacement character goes out first and then the new character. A low surrogate on its own
    // also becomes a replacement.
    utf8.t->EncodeChar(0xD83D);
    s = utf8.t->EncodeChar(u'a', &n);
    EXPECT_EQ(QByteArray(s, n), QByteArray("\xef\xbf\xbd" "a"));
    s = utf8.t->EncodeChar(0xDE00, &n);
    EXPECT_EQ(QByteArray(s, n), QByteArray("\xef\xbf\xbd"));

    utf8 << "\033[20h";
    EXPECT_STREQ(utf8.t->EncodeChar(13), "\r\n");
    utf8 << "\033[?8l";
    // This marks the key as held down. With auto-repeat switched off by the host, a held key then
    // sends nothing, whether it is a character or a function key, until the mark is taken away.
    utf8.t->SetModeBits(TermMode::KeyRepeating, true);
    EXPECT_EQ(utf8.t->EncodeChar(u'a'), nullptr);
    EXPECT_EQ(utf8.t->EncodeKey(VK::UP, 0), nullptr);
    utf8.t->SetModeBits(TermMode::KeyRepeating, false);
    EXPECT_STREQ(utf8.t->EncodeChar(u'a'), "a");
}

TEST(TermEncode, Keys)
{
    // The setup bytes come from the host and select the key mode before the key is pressed. A null
    // in out means the key sends nothing on this terminal.
    struct Case { Type type; const char *setup; int key; uint8_t mods; const char *out; };
    // The host's modes decide a cursor key's form: ESC [ A normally, ESC O A in application mode
    // and ESC A in VT52 mode. Ctrl adds its modifier only to the normal form, so Ctrl+Left is ESC
    // [ 1;5D there and plain ESC O D in application mode.
    const Case cases[] = {
        {Type::Xterm, "", VK::PRIOR, 0, "\033[5~"},
        {Type::Xterm, "", VK::NEXT, 0, "\033[6~"},
        {Type::Xterm, "", VK::END, 0, "\033[4~"},
        {Type::Xterm, "", VK::HOME, 0, "\033[1~"},
        {Type::Xterm, "", VK::INSERT, 0, "\033[2~"},
        {Type::Xterm, "", VK::DELETE_, 0, "\033[3~"},
        {Type::Linux, "", VK::DELETE_, 0, "\x7f"},
        {Type::VT100, "", VK::DELETE_, 0, "\x7f"},
        {Type::Xterm, "", VK::UP, 0, "\033[A"},
        {Type::Xterm, "\033[?1h", VK::UP, 0, "\033OA"},
        {Type::Xterm, "\033[?2l", VK::DOWN, 0, "\033B"},
        {Type::Xterm, "", VK::LEFT, KeyMod::Ctrl, "\033[1;5D"},
        {Type::Xterm, "", VK::RIGHT, KeyMod::Ctrl, "\033[1;5C"},
        {Type::Xterm, "\033[?1h", VK::LEFT, KeyMod::Ctrl, "\033OD"},
        {Type::Xterm, "\033[?2l", VK::RIGHT, KeyMod::Ctrl, "\033C"},
        {Type::Xterm, "", VK::RIGHT, 0, "\033[C"},
        {Type::Linux, "\033=", VK::NUMPAD0, 0, "\033Op"},
        {Type::VT100, "\033=\033[?2l", VK::NUMPAD9, 0, "\033?y"},
        {Type::Xterm, "\033=", VK::NUMPAD5, 0, nullptr},
        {Type::Linux, "", VK::NUMPAD5, 0, nullptr},
        {Type::Linux, "", VK::NUMLOCK, 0, nullptr},
        {Type::Xterm, "", VK::F1, 0, "\033[11~"},
        {Type::Xterm, "", VK::F5, 0, "\033[15~"},
        {Type::Linux, "", VK::F1, 0, "\033[[A"},
        {Type::VT100, "", VK::F5, 0, "\033[[E"},
        {Type::VT100, "", VK::F6, 0, "\033[17~"},
        {Type::Linux, "", VK::F10, 0, "\033[21~"},
        {Type::Linux, "", VK::F11, 0, "\033[23~"},
        {Type::Xterm, "", VK::F12, 0, "\033[24~"},
        {Type::Xterm, "", VK::SCROLL, 0, "\n"},
        {Type::Xterm, "", TermKey::KeypadMinus, 0, "-"},
        {Type::Xterm, "\033=", TermKey::KeypadMinus, 0, "\033Om"},
        {Type::Xterm, "\033=\033[?2l", TermKey::KeypadComma, 0, "\033?l"},
        {Type::Xterm, "", TermKey::KeypadPeriod, 0, "."},
        {Type::Xterm, "", TermKey::KeypadEnter, 0, "\r"},
        {Type::Xterm, "\033[20h", TermKey::KeypadEnter, 0, "\r\n"},
        {Type::Xterm, "\033=", TermKey::KeypadEnter, 0, "\033OM"},
        {Type::Xterm, "", VK::CANCEL, 0, nullptr},
        {Type::Xterm, "", VK::F13, 0, nullptr},
        {Type::Xterm, "", 'A', 0, nullptr},
    };
    for (const Case &c : cases) {
        Term term(c.type);
        term << c.setup;
        // Starting from -1 shows that the length is written even when the key sends nothing, where
        // it must be 0.
        int n = -1;
        const char *out = term.t->EncodeKey(c.key, c.mods, &n);
        if (!c.out) {
            EXPECT_EQ(out, nullptr) << c.key;
            EXPECT_EQ(n, 0);
        } else {
            EXPECT_STREQ(out, c.out) << c.key;
            EXPECT_EQ(n, int(strlen(c.out)));
        }
    }

    FakeWindow w;
    _conprofile p;
    p.answerback = "hello";
    p.flags |= ProfileFlag::PFKeysOnKeypad;
    linux t(&w, &p);
    t.Start(TermStart{.scrollback = 0, .pfKeysOnKeypad = true});
    // The break key sends the answerback text itself, without the newline that the enquiry answer
    // gets.
    EXPECT_STREQ(t.EncodeKey(VK::CANCEL, 0), "hello");
    EXPECT_STREQ(t.EncodeKey(VK::NUMLOCK, 0), "\033OP");
    EXPECT_STREQ(t.EncodeKey(VK::DIVIDE, 0), "\033OQ");
    EXPECT_STREQ(t.EncodeKey(VK::MULTIPLY, 0), "\033OR");
    EXPECT_STREQ(t.EncodeKey(VK::SUBTRACT, 0), "\033OS");
    // This emulator is used without the Term helper, so the switch to VT52 mode is fed byte by
    // byte. The PF keys then lose the O from their sequence.
    t.ReceiveByte(27);
    t.ReceiveByte('[');
    t.ReceiveByte('?');
    t.ReceiveByte('2');
    t.ReceiveByte('l');
    EXPECT_STREQ(t.EncodeKey(VK::NUMLOCK, 0), "\033P");
}

TEST(TermEncode, ShiftPageKeysMoveTheView)
{
    Term term(Type::Xterm, 100);
    term << Lines(40); // 17 lines in the scroll-back
    // The page keys with Shift are handled here and send nothing. A full page up from 100 would
    // reach 76, but the view stops at 100 - 17 = 83, where the filled scroll-back begins.
    EXPECT_EQ(term.t->EncodeKey(VK::PRIOR, KeyMod::Shift), nullptr);
    EXPECT_EQ(term.t->GetViewTop(), 83);
    EXPECT_EQ(term.t->EncodeKey(VK::PRIOR, KeyMod::Shift), nullptr);
    EXPECT_EQ(term.t->GetViewTop(), 83); // the top of the filled scroll-back
    // Both key presses ask for a redraw, even the second one, which could not move the view.
    EXPECT_EQ(term.window.redraws, 2);
    term << "more\r\n";
    EXPECT_EQ(term.t->GetViewTop(), 82); // the same text stays in view
    EXPECT_EQ(term.t->EncodeKey(VK::NEXT, KeyMod::Shift), nullptr);
    EXPECT_EQ(term.t->EncodeKey(VK::NEXT, KeyMod::Shift), nullptr);
    EXPECT_EQ(term.t->GetViewTop(), 100);
}

TEST(TermLifecycle, CloseAndTakeBuffers)
{
    Term term;
    term << "abc";
    EXPECT_TRUE(term.t->Close());
    const TermBuffers buffers = term.t->TakeBuffers();
    // The first screen cell lies behind the 100 scroll-back lines of 80 cells, at index 8000.
    EXPECT_EQ(buffers.characters[100 * 80], 'a');
    EXPECT_EQ(buffers.colours16, nullptr);
    EXPECT_EQ(buffers.dirty[0], 1);
    EXPECT_EQ(term.t->ReceiveByte('x'), nullptr); // nothing left to draw on
    // The arrays are handed over once; a second call has nothing to give and returns null
    // pointers.
    EXPECT_EQ(term.t->TakeBuffers().characters, nullptr);

    // The engines' one way out: closed, the arrays gone, the pointer null.
    vt100base *owned = new xterm(nullptr, nullptr);
    owned->Start(TermStart{.scrollback = 10});
    // The pointer is passed by reference and set to null, so it cannot be used by mistake
    // afterwards, and releasing it a second time still counts as a success.
    EXPECT_TRUE(ReleaseEmulator(owned));
    EXPECT_EQ(owned, nullptr);
    EXPECT_TRUE(ReleaseEmulator(owned));
}
