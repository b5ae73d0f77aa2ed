// The emulator's three layers each on their own: the parser's events for
// bytes, the state's character mapping and pen, the cell store's writes,
// erases and scrolls.
#include "session/Termcells.h"
#include "session/Termparser.h"
#include "session/Termstate.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Event = TermParser::Event;

// The events the parser gives for the bytes, in order.
std::vector<TermParser::Step> Events(TermParser &parser, const std::string &bytes)
{
    std::vector<TermParser::Step> out;
    for (unsigned char b : bytes) {
        const TermParser::Step step = parser.Feed(b);
        if (step.event != Event::None || step.invalid)
            out.push_back(step);
    }
    return out;
}

} // namespace

TEST(TermParserLayer, OneEventPerCompleteSequence)
{
    struct Case { const char *bytes; Event event; uint8_t byte; uint32_t code; };
    const Case cases[] = {
        {"A", Event::Print, 0, 'A'},
        {"\r", Event::Control, '\r', 0},
        {"\0337", Event::Escape, '7', 0},
        {"\033[12;34H", Event::CSI, 'H', 0},
        {"\033#8", Event::LineSize, '8', 0},
        {"\033)0", Event::Designate, '0', 1},
        {"\033Y(0", Event::VT52Address, 16, 8},
        {"\033]4;1;rgb:ff/00/80", Event::SetPalette, 1, 0x8000FF},
        {"\033]P2a0b0c0", Event::SetPalette, 2, 0xC0B0A0},
        {"\033]R", Event::ResetPalette, 0, 0},
        {"\033[!p", Event::SoftReset, 0, 0},
        {"\xc3\xa9", Event::Print, 0, 0xE9},
    };
    for (const Case &c : cases) {
        TermParser parser;
        parser.SetUTF8(true);
        const auto events = Events(parser, c.bytes);
        ASSERT_EQ(events.size(), 1u) << c.bytes;
        EXPECT_EQ(events[0].event, c.event) << c.bytes;
        EXPECT_EQ(events[0].byte, c.byte) << c.bytes;
        EXPECT_EQ(events[0].code, c.code) << c.bytes;
        EXPECT_TRUE(parser.IsIdle()) << c.bytes;
    }
    TermParser parser;
    Events(parser, "\033[?5;;7h");
    EXPECT_TRUE(parser.IsPrivate());
    EXPECT_EQ(parser.ParamCount(), 3);
    EXPECT_EQ(parser.Param(0), 5u);
    EXPECT_EQ(parser.Param(1), 0u);
    EXPECT_EQ(parser.Param(2), 7u);

    // A broken UTF-8 sequence shows once before the byte that broke it.
    TermParser utf8;
    utf8.SetUTF8(true);
    const auto broken = Events(utf8, "\xe2\x94" "A");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].invalid, 1);
    EXPECT_EQ(broken[0].event, Event::Print);
    EXPECT_EQ(broken[0].code, uint32_t('A'));
}

TEST(TermParserLayer, FastPathsAgreeWithTheByteMachine)
{
    // Parameters of every digit count, at the end of the data or not, past
    // the limit, more of them than are kept.
    for (const std::string csi :
         {"\033[?3;17;4294967296hrest", "\033[7;12H", "\033[12;7H", "\033[1;22;333;4444;0;;09m", "\033[5M",
          "\033[42;1r\033[", "\033[99999999999;4294967295;4294967294H",
          "\033[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18m"}) {
        TermParser scan, bytes;
        TermParser::Step step;
        const size_t used = scan.ScanCSI(reinterpret_cast<const uint8_t *>(csi.data()), csi.size(), step);
        const size_t final = csi.find_first_of("hmHMr");
        EXPECT_EQ(used, final + 1) << csi;
        const auto events = Events(bytes, csi.substr(0, final + 1));
        ASSERT_EQ(events.size(), 1u) << csi;
        EXPECT_EQ(step.event, events[0].event) << csi;
        EXPECT_EQ(step.byte, events[0].byte) << csi;
        EXPECT_EQ(scan.IsPrivate(), bytes.IsPrivate()) << csi;
        EXPECT_EQ(scan.ParamCount(), bytes.ParamCount()) << csi;
        for (int i = 0; i < TermParser::MaxParams; ++i)
            EXPECT_EQ(scan.Param(i), bytes.Param(i)) << csi << " parameter " << i;
    }
    // Cut off or holding a control: left to the byte machine.
    TermParser scan;
    TermParser::Step step;
    for (const std::string &cut : {std::string("\033[12"), std::string("\033[1"), std::string("\033[1\b2m")})
        EXPECT_EQ(scan.ScanCSI(reinterpret_cast<const uint8_t *>(cut.data()), cut.size(), step), 0u) << cut;
    // Forms this terminal does not carry out: the scan leaves them to the
    // byte machine, which takes them whole and gives nothing.
    for (const std::string odd : {"\033[>4;2m", "\033[=c", "\033[1?m", "\033[38:5:1m", "\033[2 q", "\033[!!p",
                                   "\033[1 1q", "\033[?<m", "\033[?!p", "\033[!q"}) {
        EXPECT_EQ(scan.ScanCSI(reinterpret_cast<const uint8_t *>(odd.data()), odd.size(), step), 0u) << odd;
        TermParser bytes;
        EXPECT_TRUE(Events(bytes, odd).empty()) << odd;
        EXPECT_TRUE(bytes.IsIdle()) << odd;
    }

    // Decoded runs stop before what needs the byte machine: a combining
    // accent, a four-byte character, an incomplete character at the end.
    TermParser run;
    run.SetUTF8(true);
    char16_t out[16];
    size_t count = 0;
    const std::string text = "a\xc3\xa9\xe2\x82\xac" "b\xcc\x81";
    EXPECT_EQ(run.DecodeRun(reinterpret_cast<const uint8_t *>(text.data()), text.size(), out, 16, count), 7u);
    EXPECT_EQ(std::u16string(out, count), u"aé€b");
    const std::string tail = "x\xf0\x9f\x98\x80";
    EXPECT_EQ(run.DecodeRun(reinterpret_cast<const uint8_t *>(tail.data()), tail.size(), out, 16, count), 1u);
    const std::string half = "xy\xe2\x82";
    EXPECT_EQ(run.DecodeRun(reinterpret_cast<const uint8_t *>(half.data()), half.size(), out, 16, count), 2u);
}

TEST(TermStateLayer, CharacterSetsAndPen)
{
    TermState state;
    EXPECT_FALSE(state.MapsCharacters());
    state.Designate(0, 'A');
    EXPECT_EQ(state.Map(u'#'), 0xA3);
    state.Designate(1, '0');
    state.attributes |= TermState::ShiftOut;
    EXPECT_EQ(state.Map(u'q'), 0x2500);
    EXPECT_EQ(state.Map(u'A'), u'A');
    state.Designate(1, 'x'); // unknown: unchanged
    EXPECT_EQ(state.ActiveSet(), TermCharset::DECGraphics);

    bool widened = false;
    const uint32_t sgr[] = {4, 31, 44, 38, 5, 200};
    state.SelectGraphicRendition(sgr, 6, true, false, [&] {
        widened = true;
        state.WidenColours(&TermCells::Widen);
    });
    EXPECT_TRUE(widened);
    EXPECT_EQ(state.Pen(), TermRendition::Underline);
    EXPECT_EQ(state.colour, 0x04C8); // background 4, foreground 200, in the 16-bit form
    const uint32_t reset[] = {0};
    state.SelectGraphicRendition(reset, 1, true, true, [] {});
    EXPECT_EQ(state.Pen(), 0);
    EXPECT_EQ(state.ActiveSet(), TermCharset::DECGraphics); // shift out is no rendition
}

TEST(TermCellsLayer, WriteEraseAndScrollARegion)
{
    TermCells cells;
    cells.Allocate(10, 4, 2, false);
    for (int r = 0; r < 4; ++r) {
        const std::string text = std::string(10, char('a' + r));
        cells.Write(r, 0, text.data(), text.size(), [](uint16_t c) { return c; }, 0, 7);
    }
    cells.ClearDirty();
    cells.Erase(1, 8, 20, TermRendition::Reverse, 0x12, false);
    EXPECT_EQ(cells.Char(cells.ScreenIndex(1, 7)), 'b');
    EXPECT_EQ(cells.Char(cells.ScreenIndex(1, 9)), ' ');
    EXPECT_EQ(cells.Colour(cells.ScreenIndex(1, 9)), 0x12);
    EXPECT_EQ(cells.Rendition(cells.ScreenIndex(1, 8)), TermRendition::Reverse);
    EXPECT_TRUE(cells.IsDirty(1, 8));
    EXPECT_FALSE(cells.IsDirty(1, 7));

    // Rows 1 and 2 scroll by two: row 0 and row 3 stay, the region is blank,
    // and the two lines that left are the newest scroll-back lines.
    cells.ScrollUp(1, 2, 0, 7, 2);
    auto line = [&](int row) {
        std::string s;
        for (int c = 0; c < 10; ++c)
            s += char(cells.Char(cells.ScreenIndex(row, c)));
        return s;
    };
    EXPECT_EQ(line(0), "aaaaaaaaaa");
    EXPECT_EQ(line(1), "          ");
    EXPECT_EQ(line(2), "          ");
    EXPECT_EQ(line(3), "dddddddddd");
    EXPECT_EQ(cells.ScrolledLines(), 2);
    EXPECT_EQ(cells.Char(cells.BufferIndex(0)), 'b');
    EXPECT_EQ(cells.Char(cells.BufferIndex(10)), 'c');

    const TermBuffers taken = cells.Take();
    EXPECT_EQ(taken.cells, 60u);
    EXPECT_FALSE(cells.IsAllocated());
}

namespace {

// A cell store beside a plain model of its scroll-back and screen lines
// (text and line flag), driven by random writes, erases, flags and scrolls
// in and out of regions: the ring's turning point falls on every row in
// turn, and lines moved between screen and scroll-back must match.
struct CellsAndModel {
    static constexpr int Rows = 5, Scrollback = 3;
    const int Columns;
    TermCells cells;
    std::deque<std::string> text{Scrollback + Rows, std::string(size_t(Columns), ' ')};
    std::deque<uint8_t> flags = std::deque<uint8_t>(Scrollback + Rows, 0);

    explicit CellsAndModel(int columns = 7) : Columns(columns) { cells.Allocate(Columns, Rows, Scrollback, false); }

    std::string Line(int line) const
    {
        std::string got;
        for (int c = 0; c < Columns; ++c)
            got += char(cells.Char(cells.BufferIndex(int64_t(line) * Columns + c)));
        return got;
    }
    void Run(std::mt19937 &rng, int step)
    {
        auto pick = [&](int lo, int hi) { return lo + int(rng() % unsigned(hi - lo + 1)); };
        auto screen = [&](int row) -> std::string & { return text[size_t(Scrollback + row)]; };
        auto flag = [&](int row) -> uint8_t & { return flags[size_t(Scrollback + row)]; };
        const int op = pick(0, 5);
        if (op == 0) {
            const int row = pick(0, Rows - 1), column = pick(0, Columns - 1);
            const std::string run(size_t(pick(1, Columns - column)), char('a' + step % 26));
            cells.Write(row, column, run.data(), run.size(), [](uint16_t c) { return c; }, 0, 7);
            screen(row).replace(size_t(column), run.size(), run);
        } else if (op == 1) {
            const int row = pick(0, Rows - 1), from = pick(0, Columns - 1), to = pick(from, Columns + 2);
            cells.Erase(row, from, to, 0, 7, step % 2 == 0);
            for (int c = from; c <= std::min(to, Columns - 1); ++c)
                screen(row)[size_t(c)] = ' ';
        } else if (op == 2) {
            const int first = pick(0, Rows - 1), last = pick(first - 1, Rows - 1);
            cells.ClearDirty();
            cells.EraseRows(first, last, 0, 7);
            for (int r = first; r <= last; ++r)
                screen(r) = std::string(size_t(Columns), ' ');
            for (int r = 0; r < Rows; ++r)
                for (int c = 0; c < Columns; ++c)
                    ASSERT_EQ(cells.IsDirty(r, c), r >= first && r <= last) << "row " << r << " column " << c;
        } else if (op == 3) {
            const int row = pick(0, Rows - 1);
            cells.SetLineFlag(row, 1);
            flag(row) = 1;
        } else if (op == 4) {
            const int top = pick(0, Rows - 2), bottom = pick(top + 1, Rows - 1);
            const int count = pick(1, bottom - top + 1);
            cells.ScrollUp(top, bottom, 0, 7, count);
            // The lines that leave become the newest scroll-back lines.
            const std::vector<std::string> was(text.end() - Rows, text.end());
            const std::vector<uint8_t> wasFlags(flags.end() - Rows, flags.end());
            for (int i = 0; i < count; ++i) {
                text.pop_front();
                flags.pop_front();
                text.insert(text.end() - Rows, was[size_t(top + i)]);
                flags.insert(flags.end() - Rows, wasFlags[size_t(top + i)]);
            }
            for (int r = top; r <= bottom; ++r) {
                const bool kept = r + count <= bottom;
                screen(r) = kept ? was[size_t(r + count)] : std::string(size_t(Columns), ' ');
                flag(r) = kept ? wasFlags[size_t(r + count)] : 0;
            }
        } else {
            const int top = pick(0, Rows - 1), bottom = pick(top, Rows - 1);
            cells.ScrollDown(top, bottom, 0, 7);
            // The line that leaves the region's bottom becomes the newest
            // scroll-back line.
            const std::vector<std::string> was(text.end() - Rows, text.end());
            const std::vector<uint8_t> wasFlags(flags.end() - Rows, flags.end());
            text.pop_front();
            flags.pop_front();
            text.insert(text.end() - Rows, was[size_t(bottom)]);
            flags.insert(flags.end() - Rows, wasFlags[size_t(bottom)]);
            for (int r = bottom; r > top; --r) {
                screen(r) = was[size_t(r - 1)];
                flag(r) = wasFlags[size_t(r - 1)];
            }
            screen(top) = std::string(size_t(Columns), ' ');
            flag(top) = 0;
        }
    }
};

} // namespace

TEST(TermCellsLayer, ScrollsAndErasesWhereverTheRingWraps)
{
    // Rows of fewer cells than a piece, of whole and part pieces, and of
    // more pieces than a row is erased in without a loop.
    for (const int columns : {7, 16, 20, 80, 130}) {
        SCOPED_TRACE(columns);
        CellsAndModel m(columns);
        std::mt19937 rng(11);
        for (int step = 0; step < 4000; ++step) {
            m.Run(rng, step);
            for (int line = 0; line < m.Scrollback + m.Rows; ++line) {
                ASSERT_EQ(m.Line(line), m.text[size_t(line)]) << "step " << step << " line " << line;
                ASSERT_EQ(m.cells.BufferLineFlag(line), m.flags[size_t(line)]) << "step " << step << " line " << line;
            }
            for (int row = 0; row < m.Rows; ++row)
                ASSERT_EQ(m.cells.LineFlag(row), m.flags[size_t(m.Scrollback + row)]) << "step " << step << " row " << row;
        }
    }
}

TEST(TermCellsLayer, LinesMovedAroundLeaveInRingOrder)
{
    // Handed over, the arrays hold the lines in ring order from the ring's
    // start; a resize keeps the newest lines, counting from the bottom.
    for (const bool take : {true, false}) {
        CellsAndModel m;
        std::mt19937 rng(5);
        // On until the lines have moved about and every one differs.
        auto distinct = [&] { return std::set<std::string>(m.text.begin(), m.text.end()).size() == m.text.size(); };
        int step = 0;
        while (step < 200 || !distinct()) {
            ASSERT_LT(step, 100000);
            m.Run(rng, step++);
        }
        const int C = m.Columns, Lines = CellsAndModel::Scrollback + CellsAndModel::Rows;
        if (take) {
            const size_t oldest = m.cells.OldestOffset() / C;
            const TermBuffers taken = m.cells.Take();
            for (int line = 0; line < Lines; ++line) {
                const size_t at = (oldest + size_t(line)) % Lines * C;
                const std::string got(taken.characters.get() + at, taken.characters.get() + at + C);
                EXPECT_EQ(got, m.text[size_t(line)]) << line;
            }
        } else {
            EXPECT_EQ(m.cells.Resize(C, CellsAndModel::Rows - 2, 0, 7), -2);
            for (int line = 0; line < Lines - 2; ++line) {
                EXPECT_EQ(m.Line(line), m.text[size_t(line + 2)]) << line;
                EXPECT_EQ(m.cells.BufferLineFlag(line), m.flags[size_t(line + 2)]) << line;
            }
        }
    }
}

TEST(TermCellsLayer, RunsOfEveryLengthTouchOnlyTheirCells)
{
    // Writes and erases go in pieces by size class that overlap: nothing
    // outside the run may change, nor the next line; a write keeps each
    // cell's line-size and selection bits, an erase the line-size bits when
    // asked to. A short write with the erase of the rest of the row erases
    // from the run's end to the row's end.
    constexpr int Columns = 40;
    constexpr uint8_t Kept = TermRendition::Selected | TermRendition::DoubleWidth;
    enum class Op { Write, WriteShort, WriteShortAndEraseRest, Erase, EraseKeepingSize };
    for (const Op op : {Op::Write, Op::WriteShort, Op::WriteShortAndEraseRest, Op::Erase, Op::EraseKeepingSize}) {
        for (const bool wide : {false, true}) {
            for (int n = 1; n <= Columns; ++n) {
                for (const int column : {0, 1, Columns / 2, Columns - n}) {
                    const bool isShort = op == Op::WriteShort || op == Op::WriteShortAndEraseRest;
                    if (column + n > Columns || (op == Op::WriteShort && n > 16) ||
                        (op == Op::WriteShortAndEraseRest && n > 32))
                        continue;
                    TermCells cells;
                    cells.Allocate(Columns, 2, 0, wide);
                    const std::string before(Columns, 'x');
                    cells.Write(0, 0, before.data(), before.size(), [](uint16_t c) { return c; }, 0, 3);
                    const std::string next(Columns, 'y');
                    cells.Write(1, 0, next.data(), next.size(), [](uint16_t c) { return c; }, 0, 3);
                    for (int c = 0; c < Columns; ++c)
                        cells.SetRenditionBits(cells.ScreenIndex(0, c), Kept, true);
                    cells.ClearDirty();
                    std::string run;
                    for (int i = 0; i < n; ++i)
                        run += char('A' + i % 26);
                    uint16_t inChar = 0;
                    uint8_t inRendition = 0;
                    if (op == Op::Write) {
                        cells.Write(0, column, run.data(), run.size(), [](uint16_t c) { return uint16_t(c + 1); },
                                    TermRendition::Underline, 0x12);
                        inRendition = Kept | TermRendition::Underline;
                    } else if (isShort) {
#if defined(__SSE2__)
                        // Whole 16-byte pieces are read from the text: the run ends inside them.
                        std::string text;
                        for (const char c : run)
                            text += char(c + 1);
                        text += std::string(32, '?');
                        const auto *codes = reinterpret_cast<const uint8_t *>(text.data());
                        if (op == Op::WriteShort)
                            cells.WriteShort(0, column, codes, run.size(), TermRendition::Underline, 0x12);
                        else
                            cells.WriteShortAndEraseRest(0, column, codes, run.size(), TermRendition::Underline, 0x12);
                        inRendition = Kept | TermRendition::Underline;
#else
                        continue;
#endif
                    } else {
                        const bool keep = op == Op::EraseKeepingSize;
                        cells.Erase(0, column, column + n - 1, TermRendition::Underline, 0x12, keep);
                        inChar = TermCells::Blank;
                        inRendition = uint8_t((keep ? TermRendition::DoubleWidth : 0) | TermRendition::Underline);
                    }
                    for (int c = 0; c < Columns; ++c) {
                        SCOPED_TRACE(testing::Message() << "op " << int(op) << " wide " << wide << " n " << n
                                                        << " column " << column << " cell " << c);
                        EXPECT_EQ(cells.Char(cells.ScreenIndex(1, c)), 'y');
                        EXPECT_EQ(cells.Rendition(cells.ScreenIndex(1, c)), 0);
                        EXPECT_EQ(cells.Colour(cells.ScreenIndex(1, c)), 3);
                        const size_t i = cells.ScreenIndex(0, c);
                        const bool erased = op == Op::WriteShortAndEraseRest && c >= column + n;
                        if (erased) {
                            EXPECT_EQ(cells.Char(i), TermCells::Blank);
                            EXPECT_EQ(cells.Rendition(i), TermRendition::DoubleWidth | TermRendition::Underline);
                            EXPECT_EQ(cells.Colour(i), 0x12);
                            EXPECT_TRUE(cells.IsDirty(0, c));
                            continue;
                        }
                        const bool in = c >= column && c < column + n;
                        uint16_t written = inChar;
                        if (!in)
                            written = 'x';
                        else if (op == Op::Write || isShort)
                            written = uint16_t(run[size_t(c - column)] + 1);
                        EXPECT_EQ(cells.Char(i), written);
                        EXPECT_EQ(cells.Rendition(i), in ? inRendition : Kept);
                        EXPECT_EQ(cells.Colour(i), in ? 0x12 : 3);
                        EXPECT_EQ(cells.IsDirty(0, c), in);
                    }
                }
            }
        }
    }
}
