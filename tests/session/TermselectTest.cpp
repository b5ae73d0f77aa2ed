// Selection, copy and find on a real emulator's buffer, and the mouse and
// wheel rules that drive them.
#include "session/Termselect.h"

#include "support/InputRig.h"
#include "core/Options.h"
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using inputrig::Engine;
using inputrig::Type;

namespace {

// 10 columns by 4 rows, 8 x 16 pixel cells, 20 lines of scroll-back.
struct Rig {
    Engine engine{Type::Xterm, 20, 3, 9};
    TermSelection sel{*engine.emulator};
    vt100base &term = *engine.emulator;

    Rig() { GlobalFlags = DefaultGlobalFlags; }
    ~Rig() { GlobalFlags = DefaultGlobalFlags; }
    // The pixel point of a screen cell.
    static int X(int column) { return column * 8 + 3; }
    static int Y(int row) { return row * 16 + 5; }
    // Selects by characters from one screen cell to another, as a drag does.
    QString Copy(int fromRow, int fromColumn, int toRow, int toColumn, uint8_t modifiers = 0)
    {
        sel.StartSelection(X(fromColumn), Y(fromRow), SelectMode::Characters);
        sel.ExtendSelection(X(toColumn), Y(toRow));
        sel.EndSelection();
        return sel.CopySelection(modifiers);
    }
    int64_t Cell(int row, int column) const { return int64_t(20 + row) * 10 + column; }
};

TEST(TermselectTest, CopyJoinsSoftWrapsAndBreaksHardLines)
{
    // Lines are ended as the platform ends them: LF alone.
    struct Case {
        const char *name;
        const char *output;
        uint32_t flags;
        uint8_t modifiers;
        const char *expected;
    } cases[] = {
        {"soft wrap joins", "abcdefghijKLM", DefaultGlobalFlags, 0, "abcdefghijKLM"},
        {"hard break", "ab\r\ncd", DefaultGlobalFlags, 0, "ab\ncd"},
        {"shift inverts the option", "ab\r\ncd", DefaultGlobalFlags, 1, "ab        cd"},
        {"shift with option off adds", "ab\r\ncd", 0, 1, "ab\ncd"},
        {"soft wrap after six spaces breaks", "abcd      xy", DefaultGlobalFlags, 0, "abcd\nxy"},
        {"five spaces still join", "abcde     xy", DefaultGlobalFlags, 0, "abcde     xy"},
        {"every line breaks without detection", "abcdefghijKLM",
         DefaultGlobalFlags | GlobalFlag::NoLineBreakDetection, 0, "abcdefghij\nKLM"},
        {"soft wrap and shift and option: no break at all", "abcdefghijKLM", DefaultGlobalFlags, 1,
         "abcdefghijKLM"},
        {"trailing blank lines dropped", "ab\r\n\r\n", DefaultGlobalFlags, 0, "ab"},
        {"all blank gives nothing", "", DefaultGlobalFlags, 0, ""},
    };
    for (const Case &c : cases) {
        Rig rig;
        rig.engine.Feed(c.output);
        GlobalFlags = c.flags;
        EXPECT_EQ(rig.Copy(0, 0, 2, 9, c.modifiers), QString::fromLatin1(c.expected)) << c.name;
    }
}

TEST(TermselectTest, CopiedLineDrawingIsItsUnicodeCharacters)
{
    // The graphics set's corners, line and tee beside a letter received as
    // UTF-8 text, which stays that letter.
    Rig rig;
    rig.engine.Feed("\x1b(0lqwk~\x1b(B\xc3\xb1q\x0e\x1b)0x\x0fx");
    EXPECT_EQ(rig.Copy(0, 0, 0, 8), QString::fromUtf8("\u250C\u2500\u252C\u2510\u00B7\u00F1q\u2502x"));
    // The United Kingdom set's "#" copies as the pound sign.
    rig.engine.Feed("\r\n\x1b(A#\x1b(B#");
    EXPECT_EQ(rig.Copy(1, 0, 1, 1), QString::fromUtf8("\u00A3#"));
}

TEST(TermselectTest, CharacterSelectionMarksCellsAndFollowsTheDrag)
{
    Rig rig;
    rig.engine.Feed("0123456789abcdefghij");
    rig.sel.StartSelection(Rig::X(5), Rig::Y(0), SelectMode::Characters);
    rig.sel.ExtendSelection(Rig::X(2), Rig::Y(1));
    EXPECT_EQ(rig.sel.Start(), rig.Cell(0, 5));
    EXPECT_EQ(rig.sel.End(), rig.Cell(1, 2));
    // Back over the anchor: the other side is selected instead.
    rig.sel.ExtendSelection(Rig::X(1), Rig::Y(0));
    rig.sel.EndSelection();
    EXPECT_EQ(rig.sel.Start(), rig.Cell(0, 1));
    EXPECT_EQ(rig.sel.End(), rig.Cell(0, 5));
    EXPECT_EQ(rig.sel.SelectedCount(), 5);
    for (int c = 0; c < 10; ++c)
        EXPECT_EQ((rig.term.GetRendition(0, c) & TermRendition::Selected) != 0, c >= 1 && c <= 5) << c;
    EXPECT_EQ(rig.term.GetRendition(1, 2) & TermRendition::Selected, 0);
    EXPECT_EQ(rig.sel.CopySelection(0), QStringLiteral("12345"));
    EXPECT_EQ(rig.term.GetMode() & TermMode::Selecting, 0u);
    // Clearing takes every mark away.
    rig.sel.SetSelectionEnd(-1);
    EXPECT_FALSE(rig.sel.HasSelection());
    for (int c = 0; c < 10; ++c)
        EXPECT_EQ(rig.term.GetRendition(0, c) & TermRendition::Selected, 0);
}

TEST(TermselectTest, EndPointsOutsideTheScreenAreClamped)
{
    Rig rig;
    rig.engine.Feed("0123456789abcdefghij");
    rig.sel.StartSelection(Rig::X(8), Rig::Y(0), SelectMode::Characters);
    rig.sel.ExtendSelection(5000, 100000);
    EXPECT_EQ(rig.sel.End(), rig.Cell(3, 9));
    rig.sel.ExtendSelection(5000, Rig::Y(0)); // right of the text stays on its row
    EXPECT_EQ(rig.sel.End(), rig.Cell(0, 9));
    rig.sel.ExtendSelection(-300, -300);
    EXPECT_EQ(rig.sel.Start(), rig.Cell(0, 0));
    rig.sel.EndSelection();
    EXPECT_EQ(rig.sel.CopySelection(0), QStringLiteral("012345678"));
}

TEST(TermselectTest, WordAndLineModes)
{
    Rig rig;
    rig.engine.Feed("foo bar baz\r\nline two");
    // Double click on "bar" selects it.
    rig.sel.StartSelection(Rig::X(5), Rig::Y(0), SelectMode::Words);
    EXPECT_EQ(rig.sel.CopySelection(0), QStringLiteral("bar"));
    // Dragging left takes whole words, and back right keeps "bar".
    rig.sel.ExtendSelection(Rig::X(1), Rig::Y(0));
    EXPECT_EQ(rig.sel.CopySelection(0), QStringLiteral("foo bar"));
    rig.sel.ExtendSelection(Rig::X(9), Rig::Y(0));
    EXPECT_EQ(rig.sel.CopySelection(0), QStringLiteral("bar baz")); // the word runs on into the next row
    rig.sel.EndSelection();
    // A double click on a space selects just that space.
    rig.sel.StartSelection(Rig::X(3), Rig::Y(0), SelectMode::Words);
    rig.sel.EndSelection();
    EXPECT_EQ(rig.sel.Start(), rig.Cell(0, 3));
    EXPECT_EQ(rig.sel.End(), rig.Cell(0, 3));

    // Lines: down, up past the first line and down again keeps only the
    // lines between the first line and the pointer.
    rig.sel.StartSelection(Rig::X(4), Rig::Y(1), SelectMode::Lines);
    EXPECT_EQ(rig.sel.Start(), rig.Cell(1, 0));
    EXPECT_EQ(rig.sel.End(), rig.Cell(1, 9));
    rig.sel.ExtendSelection(Rig::X(4), Rig::Y(0));
    EXPECT_EQ(rig.sel.Start(), rig.Cell(0, 0));
    EXPECT_EQ(rig.sel.End(), rig.Cell(1, 9));
    rig.sel.ExtendSelection(Rig::X(4), Rig::Y(2));
    rig.sel.EndSelection();
    EXPECT_EQ(rig.sel.Start(), rig.Cell(1, 0));
    EXPECT_EQ(rig.sel.End(), rig.Cell(2, 9));
}

TEST(TermselectTest, SelectionFollowsScrollingAndLeavesWithTheBuffer)
{
    Rig rig;
    rig.engine.Feed("hello");
    rig.Copy(0, 0, 0, 4);
    rig.engine.Feed("\r\n\r\n\r\n\r\n"); // "hello" scrolls into the scroll-back
    EXPECT_EQ(rig.sel.Start(), rig.Cell(-1, 0));
    EXPECT_EQ(rig.sel.CopySelection(0), QStringLiteral("hello"));
    for (int i = 0; i < 30; ++i)
        rig.engine.Feed("\r\n");
    EXPECT_EQ(rig.sel.CopySelection(0), QString());
    EXPECT_FALSE(rig.sel.HasSelection());
}

TEST(TermselectTest, SelectionFollowsTheTextWhenOnlyARegionScrolls)
{
    struct Case {
        const char *name;
        int row; // of the selected word before the scroll
        const char *scroll;
        int rowAfter;
    } cases[] = {
        // Region rows 1-3; a line feed at its bottom moves "one" into the
        // scroll-back and the region up; row 0 stays where it is.
        {"above the region stays", 0, "\x1b[4;1H\n", 0},
        {"inside the region moves up", 2, "\x1b[4;1H\n", 1},
        {"the region's top goes to the scroll-back", 1, "\x1b[4;1H\n", -1},
        // A reverse index at the region's top moves the region down.
        {"reverse index moves it down", 2, "\x1b[2;1H\x1bM", 3},
        {"reverse index leaves rows above", 0, "\x1b[2;1H\x1bM", 0},
        // Deleting a line inside the region.
        {"delete line below the cursor", 3, "\x1b[3;1H\x1b[M", 2},
    };
    const char *words[] = {"top", "one", "two", "three"};
    for (const Case &c : cases) {
        Rig rig;
        rig.engine.Feed("top\r\none\r\ntwo\r\nthree\x1b[2;4r");
        TermSelection &sel = rig.term.Selection();
        sel.StartSelection(Rig::X(0), Rig::Y(c.row), SelectMode::Words);
        sel.EndSelection();
        ASSERT_EQ(sel.CopySelection(0), QString::fromLatin1(words[c.row])) << c.name;
        rig.engine.Feed(c.scroll);
        EXPECT_EQ(sel.CopySelection(0), QString::fromLatin1(words[c.row])) << c.name;
        const int64_t line = sel.Start() / 10 - 20;
        EXPECT_EQ(line, c.rowAfter) << c.name;
        // The marks say the same as the positions.
        int64_t marked = 0;
        for (int64_t i = 0; i < rig.term.GetBufferCells(); ++i)
            if (rig.term.GetBufferRendition(i) & TermRendition::Selected) {
                EXPECT_GE(i, sel.Start()) << c.name;
                EXPECT_LE(i, sel.End()) << c.name;
                ++marked;
            }
        EXPECT_EQ(marked, sel.End() - sel.Start() + 1) << c.name;
    }
}

TEST(TermselectTest, SelectAll)
{
    Rig rig;
    rig.engine.Feed("top");
    // A fresh session: the whole buffer is just the screen.
    rig.sel.SelectAll(true);
    EXPECT_EQ(rig.sel.Start(), rig.Cell(0, 0));
    EXPECT_EQ(rig.sel.End(), rig.Cell(3, 9));
    EXPECT_EQ(rig.sel.CopySelection(0), QStringLiteral("top"));
    for (int i = 0; i < 6; ++i)
        rig.engine.Feed("\r\nline");
    rig.sel.SelectAll(true);
    EXPECT_EQ(rig.sel.Start(), rig.Cell(-3, 0));
    EXPECT_EQ(rig.sel.CopySelection(0), QStringLiteral("top\nline\nline\nline\nline\nline\nline"));
    rig.sel.SelectAll(false);
    EXPECT_EQ(rig.sel.CopySelection(0), QStringLiteral("line\nline\nline\nline"));
}

TEST(TermselectTest, CopyOfAFullLargeScrollBack)
{
    Engine engine(Type::Xterm, 20000, 23, 79);
    TermSelection sel(*engine.emulator);
    GlobalFlags = DefaultGlobalFlags;
    std::string out;
    for (int i = 0; i < 20100; ++i)
        out += "line " + std::to_string(i) + "\r\n";
    engine.Feed(out);
    sel.SelectAll(true);
    const QString text = sel.CopySelection(0);
    const QStringList lines = text.split(u'\n');
    ASSERT_EQ(lines.size(), 20000 + 23);
    EXPECT_EQ(lines.first(), QStringLiteral("line 77"));
    EXPECT_EQ(lines.last(), QStringLiteral("line 20099"));
}

TEST(TermselectTest, FindForwardsAndBackwardsAcrossTheScrollBack)
{
    Rig rig;
    rig.engine.Feed("Needle one\r\n");
    for (int i = 0; i < 8; ++i)
        rig.engine.Feed("filler\r\n");
    rig.engine.Feed("needle two");
    // Screen rows: "filler" x3, "needle two"; "Needle one" is 6 lines up.
    const int live = rig.term.GetViewTop();
    ASSERT_EQ(live, 20);
    // Forward from the view top: the match on the screen first.
    EXPECT_EQ(rig.sel.FindText(false, QStringLiteral("needle"), true, false, true), 0);
    EXPECT_EQ(rig.sel.Start(), rig.Cell(3, 0));
    // Case-sensitive again: the same match is the only one, found again
    // after a full round rather than reported missing.
    EXPECT_EQ(rig.sel.FindText(true, QStringLiteral("needle"), true, false, true), 0);
    EXPECT_EQ(rig.sel.Start(), rig.Cell(3, 0));
    // Without case: the one above the view is found after wrapping, the
    // view moves to its line, and the next search goes on from there.
    EXPECT_EQ(rig.sel.FindText(true, QStringLiteral("NEEDLE"), false, false, true), 2);
    EXPECT_EQ(rig.sel.Start(), rig.Cell(-6, 0));
    EXPECT_EQ(rig.term.GetViewTop(), 14);
    EXPECT_EQ(rig.sel.CopySelection(0), QStringLiteral("Needle"));
    EXPECT_EQ(rig.sel.FindText(true, QStringLiteral("NEEDLE"), false, false, true), 0);
    EXPECT_EQ(rig.sel.Start(), rig.Cell(3, 0));
    EXPECT_EQ(rig.term.GetViewTop(), 20); // back on the live screen

    // Backward from the view top: up through the scroll-back first, then
    // round the buffer's start to the live screen.
    Rig back;
    back.engine.Feed("Needle one\r\n");
    for (int i = 0; i < 8; ++i)
        back.engine.Feed("filler\r\n");
    back.engine.Feed("needle two");
    EXPECT_EQ(back.sel.FindText(false, QStringLiteral("needle"), false, false, false), 0);
    EXPECT_EQ(back.sel.Start(), back.Cell(-6, 0));
    EXPECT_EQ(back.sel.FindText(true, QStringLiteral("needle"), false, false, false), 2);
    EXPECT_EQ(back.sel.Start(), back.Cell(3, 0));
    EXPECT_EQ(back.sel.FindText(false, QStringLiteral("absent"), false, false, false), 1);
}

TEST(TermselectTest, FindOnScreenMarksThePromptOnce)
{
    Rig rig;
    rig.engine.Feed("login: ");
    EXPECT_TRUE(FindOnScreen(rig.term, QStringLiteral("login:")));
    EXPECT_FALSE(FindOnScreen(rig.term, QStringLiteral("login:")));
    rig.engine.Feed("\r\n$ ");
    EXPECT_TRUE(FindOnScreen(rig.term, QStringLiteral("$")));
    EXPECT_FALSE(FindOnScreen(rig.term, QStringLiteral("$")));
    rig.engine.Feed("\r$"); // written again: found again
    EXPECT_TRUE(FindOnScreen(rig.term, QStringLiteral("$")));
    // A partial match that breaks off starts again at the breaking cell.
    rig.engine.Feed("\r\nppassword:");
    EXPECT_TRUE(FindOnScreen(rig.term, QStringLiteral("password:")));
}

TEST(TermselectTest, MouseDragThresholdsAndClicks)
{
    struct Case {
        int dx, dy;
        bool selects;
    } cases[] = {{3, 5, false}, {5, 0, true}, {-5, 0, true}, {0, 6, true}, {0, -6, false}};
    for (const Case &c : cases) {
        Rig rig;
        rig.engine.Feed("0123456789abcdefghij");
        TermMouseSelection mouse(rig.sel);
        TermMouseSelection::View view;
        view.clientWidth = 80;
        view.clientHeight = 64;
        mouse.LeftDown(20, 20, 1000, 500, true);
        mouse.Drag(20 + c.dx, 20 + c.dy, view, true);
        EXPECT_EQ(mouse.Dragging(), c.selects) << c.dx << "," << c.dy;
        mouse.LeftUp();
    }
    // Double click: the word; a third click on the same row: the line.
    Rig rig;
    rig.engine.Feed("foo bar baz");
    TermMouseSelection mouse(rig.sel);
    mouse.LeftDown(Rig::X(5), Rig::Y(0), 1000, 500, true);
    mouse.LeftUp();
    mouse.LeftDown(Rig::X(5), Rig::Y(0), 1100, 500, true);
    mouse.DoubleClick(1100);
    mouse.LeftUp();
    EXPECT_EQ(rig.sel.CopySelection(0), QStringLiteral("bar"));
    mouse.LeftDown(Rig::X(1), Rig::Y(0), 1300, 500, true);
    mouse.LeftUp();
    EXPECT_EQ(rig.sel.CopySelection(0), QStringLiteral("foo bar ba"));
    // Long after: a plain click selects nothing new.
    mouse.LeftDown(Rig::X(1), Rig::Y(0), 5000, 500, true);
    mouse.LeftUp();
    EXPECT_EQ(rig.sel.CopySelection(0), QStringLiteral("foo bar ba"));

    // Dragging on from a double click goes by whole words.
    Rig words;
    words.engine.Feed("one two three");
    TermMouseSelection m2(words.sel);
    TermMouseSelection::View view;
    view.clientWidth = 80;
    view.clientHeight = 64;
    m2.LeftDown(Rig::X(5), Rig::Y(0), 1000, 500, true);
    m2.LeftUp();
    m2.DoubleClick(1100);
    m2.Drag(Rig::X(1), Rig::Y(1), view, true);
    m2.LeftUp();
    EXPECT_EQ(words.sel.CopySelection(0), QStringLiteral("two three"));
}

TEST(TermselectTest, DraggingBelowTheWindowScrollsTheView)
{
    Rig rig;
    for (int i = 0; i < 12; ++i)
        rig.engine.Feed("row" + std::to_string(i) + "\r\n");
    rig.term.SetViewTop(12);
    TermMouseSelection mouse(rig.sel);
    TermMouseSelection::View view;
    view.clientWidth = 80;
    view.clientHeight = 64;
    view.verticalBar = true;
    view.vMin = rig.term.GetEmptyScrollbackLines();
    view.vMaxPos = rig.term.GetScrollbackLines();
    view.vPos = 12;
    mouse.LeftDown(2, 2, 0, 500, true);
    EXPECT_TRUE(mouse.Drag(2, 64 + 40, view, true)); // 2 lines below
    EXPECT_EQ(view.vPos, 14);
    EXPECT_EQ(rig.term.GetViewTop(), 14);
    EXPECT_FALSE(mouse.Drag(2, 64 + 400, view, true) && view.vPos > 20);
    EXPECT_EQ(view.vPos, 20); // not past the live screen
    EXPECT_TRUE(mouse.Drag(2, -16 * 30, view, true));
    EXPECT_EQ(view.vPos, view.vMin);
    mouse.LeftUp();

    // Right of a fixed-width terminal's window: the columns scroll, up to the last.
    view.horizontalBar = true;
    view.hMaxPos = 5;
    mouse.LeftDown(2, 2, 0, 500, true);
    EXPECT_TRUE(mouse.Drag(80 + 8 * 3, 2, view, true));
    EXPECT_EQ(view.hPos, 3);
    EXPECT_EQ(rig.term.GetHorizontalOffset(), 3);
    mouse.Drag(80 + 8 * 9, 2, view, true);
    EXPECT_EQ(view.hPos, 5);
    EXPECT_TRUE(mouse.Drag(-8 * 2, 2, view, true));
    EXPECT_EQ(view.hPos, 3);
    mouse.LeftUp();
}

TEST(TermselectTest, WheelStepFromTheSettings)
{
    QTemporaryDir dir;
    platform::Registry store(dir.filePath(QStringLiteral("reg")));
    EXPECT_EQ(ReadWheelScrollLines(24, store), 3);
    const QString key = QStringLiteral("Control Panel\\Desktop");
    store.WriteString(key, QStringLiteral("WheelScrollLines"), QStringLiteral("-1"));
    EXPECT_EQ(ReadWheelScrollLines(24, store), 23);
    store.WriteString(key, QStringLiteral("WheelScrollLines"), QStringLiteral("5"));
    EXPECT_EQ(ReadWheelScrollLines(24, store), 5);
    store.WriteString(key, QStringLiteral("WheelScrollLines"), QStringLiteral("many"));
    EXPECT_EQ(ReadWheelScrollLines(24, store), 3);

    EXPECT_EQ(WheelPosition(50, 120, 3, 10, 100), 47);
    EXPECT_EQ(WheelPosition(50, -120, 3, 10, 100), 53);
    EXPECT_EQ(WheelPosition(11, 120, 3, 10, 100), 10);
    EXPECT_EQ(WheelPosition(99, -120, 23, 10, 100), 100);
}

} // namespace
