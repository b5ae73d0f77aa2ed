// The emulator's three layers each on their own: the parser's events for
// bytes, the state's character mapping and pen, the cell store's writes,
// erases and scrolls.
#include "session/Termcells.h"
#include "session/Termparser.h"
#include "session/Termstate.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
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
    TermParser scan, bytes;
    const std::string csi = "\033[3;?17;4294967296mrest";
    TermParser::Step step;
    const size_t used = scan.ScanCSI(reinterpret_cast<const uint8_t *>(csi.data()), csi.size(), step);
    EXPECT_EQ(used, csi.find('m') + 1);
    const auto events = Events(bytes, csi.substr(0, used));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(step.event, events[0].event);
    EXPECT_EQ(step.byte, events[0].byte);
    EXPECT_EQ(scan.IsPrivate(), bytes.IsPrivate());
    for (int i = 0; i < TermParser::MaxParams; ++i)
        EXPECT_EQ(scan.Param(i), bytes.Param(i)) << i;
    // Cut off or holding a control: left to the byte machine.
    for (const std::string &cut : {std::string("\033[12"), std::string("\033[1\b2m")})
        EXPECT_EQ(scan.ScanCSI(reinterpret_cast<const uint8_t *>(cut.data()), cut.size(), step), 0u);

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
    EXPECT_EQ(state.Map(u'#'), 0x9C);
    state.Designate(1, '0');
    state.attributes |= TermState::ShiftOut;
    EXPECT_EQ(state.Map(u'q'), u'q' | 0x80);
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

TEST(TermCellsLayer, ScrollsAndErasesWhereverTheRingWraps)
{
    // Random writes, erases and region scrolls against a plain model of the
    // scroll-back and screen lines: the ring's turning point falls on every
    // row in turn, and the moves done in runs must match the model.
    constexpr int Columns = 7, Rows = 5, Scrollback = 3;
    TermCells cells;
    cells.Allocate(Columns, Rows, Scrollback, false);
    std::deque<std::string> model(Scrollback + Rows, std::string(Columns, ' '));
    std::mt19937 rng(11);
    auto pick = [&](int lo, int hi) { return lo + int(rng() % unsigned(hi - lo + 1)); };
    for (int step = 0; step < 4000; ++step) {
        const int op = pick(0, 3);
        if (op == 0) {
            const int row = pick(0, Rows - 1), column = pick(0, Columns - 1);
            const std::string text(size_t(pick(1, Columns - column)), char('a' + step % 26));
            cells.Write(row, column, text.data(), text.size(), [](uint16_t c) { return c; }, 0, 7);
            model[size_t(Scrollback + row)].replace(size_t(column), text.size(), text);
        } else if (op == 1) {
            const int row = pick(0, Rows - 1), from = pick(0, Columns - 1), to = pick(from, Columns + 2);
            cells.Erase(row, from, to, 0, 7, step % 2 == 0);
            for (int c = from; c <= std::min(to, Columns - 1); ++c)
                model[size_t(Scrollback + row)][size_t(c)] = ' ';
        } else if (op == 2) {
            const int first = pick(0, Rows - 1), last = pick(first - 1, Rows - 1);
            cells.EraseRows(first, last, 0, 7);
            for (int r = first; r <= last; ++r)
                model[size_t(Scrollback + r)] = std::string(Columns, ' ');
        } else {
            const int top = pick(0, Rows - 2), bottom = pick(top + 1, Rows - 1);
            const int count = pick(1, bottom - top + 1);
            cells.ScrollUp(top, bottom, 0, 7, count);
            // The lines that leave become the newest scroll-back lines.
            std::vector<std::string> screen(model.end() - Rows, model.end());
            for (int i = 0; i < count; ++i) {
                model.erase(model.begin());
                model.insert(model.end() - Rows, screen[size_t(top + i)]);
            }
            for (int r = top; r <= bottom; ++r)
                model[size_t(Scrollback + r)] =
                    r + count <= bottom ? screen[size_t(r + count)] : std::string(Columns, ' ');
        }
        for (int line = 0; line < Scrollback + Rows; ++line) {
            std::string got;
            for (int c = 0; c < Columns; ++c)
                got += char(cells.Char(cells.BufferIndex(int64_t(line) * Columns + c)));
            ASSERT_EQ(got, model[size_t(line)]) << "step " << step << " line " << line;
        }
    }
}
