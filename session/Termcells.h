// The cell store of the VT100-family emulator: the ring of scroll-back and
// screen lines with its parallel arrays (characters, renditions, colours in
// the 8-bit or the 16-bit form, line flags), the map of where each ring
// line lies in them, and the screen's dirty marks.
// It knows nothing of escape codes, cursors or character sets: the emulator
// tells it which cells to write, erase, shift or scroll, with which pen.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace TermCellsDetail {

// Applies op to the n elements from p on, with whole 16-byte pieces from
// both ends that may overlap in the middle: erase runs are short and of
// every length, and a loop's tail would mispredict on nearly each one. op
// must give the same result when applied twice.
template <typename T, typename Op> inline void ApplyShort(T *p, size_t n, Op op)
{
    constexpr size_t per = 16 / sizeof(T);
    if (n < per) {
        for (size_t j = 0; j < n; ++j)
            p[j] = op(p[j]);
        return;
    }
    // The last piece is read before anything is stored: reading back part
    // of a store just made stalls.
    T last[per];
    std::memcpy(last, p + n - per, sizeof last);
    for (size_t j = 0; j < per; ++j)
        last[j] = op(last[j]);
    for (size_t i = 0; i + per < n; i += per) {
        T v[per];
        std::memcpy(v, p + i, sizeof v);
        for (size_t j = 0; j < per; ++j)
            v[j] = op(v[j]);
        std::memcpy(p + i, v, sizeof v);
    }
    std::memcpy(p + n - per, last, sizeof last);
}

// Stores value into the n elements from p on, in the same pieces; short
// runs take two overlapping stores. The 16-byte pattern is built from a
// 32-bit register: a 16-bit value stored and read back as 32 bits (what
// GCC makes of a plain broadcast) stalls the store's forwarding.
template <typename T> inline void FillShort(T *p, size_t n, T value)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2);
    const uint32_t word = uint32_t(value) * (sizeof(T) == 1 ? 0x01010101u : 0x00010001u);
    auto *bytes = reinterpret_cast<unsigned char *>(p);
    const size_t size = n * sizeof(T);
    if (size < 16) {
        if (size >= 8) {
            const uint64_t wide = uint64_t(word) * 0x100000001u;
            std::memcpy(bytes, &wide, 8);
            std::memcpy(bytes + size - 8, &wide, 8);
        } else if (size >= 4) {
            std::memcpy(bytes, &word, 4);
            std::memcpy(bytes + size - 4, &word, 4);
        } else if (size >= 2) {
            std::memcpy(bytes, &word, 2);
            std::memcpy(bytes + size - 2, &word, 2);
        } else if (size) {
            bytes[0] = uint8_t(word);
        }
        return;
    }
    using Words = uint32_t __attribute__((vector_size(16)));
    const Words v = Words{} + word;
    for (size_t i = 0; i + 16 < size; i += 16)
        std::memcpy(bytes + i, &v, 16);
    std::memcpy(bytes + size - 16, &v, 16);
}

// Writes map(from[j]) to to[j] for the n elements, in the same pieces.
template <typename T, typename Code, typename Map> inline void MapShort(T *to, const Code *from, size_t n, Map map)
{
    constexpr size_t per = 16 / sizeof(T);
    if (n < per) {
        for (size_t j = 0; j < n; ++j)
            to[j] = map(from[j]);
        return;
    }
    auto piece = [&](size_t at) {
        T v[per];
        for (size_t j = 0; j < per; ++j)
            v[j] = map(from[at + j]);
        std::memcpy(to + at, v, sizeof v);
    };
    for (size_t j = 0; j + per < n; j += per)
        piece(j);
    piece(n - per);
}

// For runs of w to 2w elements: op applied to the n elements from p on as
// two groups of w that overlap in the middle (op must give the same result
// when applied twice); w is a power of two, so each group is one load and
// one store.
template <size_t W, typename T, typename Op> inline void ApplyPair(T *p, size_t n, Op op)
{
    T a[W], b[W];
    std::memcpy(a, p, sizeof a);
    std::memcpy(b, p + n - W, sizeof b);
    for (size_t j = 0; j < W; ++j) {
        a[j] = op(a[j]);
        b[j] = op(b[j]);
    }
    std::memcpy(p, a, sizeof a);
    std::memcpy(p + n - W, b, sizeof b);
}
template <size_t W, typename T, typename Code, typename Map>
inline void MapPair(T *to, const Code *from, size_t n, Map map)
{
    T a[W], b[W];
    for (size_t j = 0; j < W; ++j) {
        a[j] = map(from[j]);
        b[j] = map(from[n - W + j]);
    }
    std::memcpy(to, a, sizeof a);
    std::memcpy(to + n - W, b, sizeof b);
}

// Calls pairs(std::integral_constant<size_t, W>()) for a run of 1 to 15
// elements with W its size class (1, 2, 4 or 8: the run is W to 2W - 1
// long), for ApplyPair and MapPair; returns false, calling nothing, for a
// longer run. One branch serves every array of a run.
template <typename Pairs> inline bool BySizeClass(size_t n, Pairs pairs)
{
    switch (n) {
    case 0: return true;
    case 1: pairs(std::integral_constant<size_t, 1>()); return true;
    case 2:
    case 3: pairs(std::integral_constant<size_t, 2>()); return true;
    case 4:
    case 5:
    case 6:
    case 7: pairs(std::integral_constant<size_t, 4>()); return true;
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: pairs(std::integral_constant<size_t, 8>()); return true;
    default: return false;
    }
}

} // namespace TermCellsDetail


// Cell renditions: the low bits are the pen's attributes, bit 0x80 the
// selection; in a line's first cell the bits 0x60 give the line size.
namespace TermRendition {
enum : uint8_t {
    Underline = 0x02,
    Blink = 0x04,
    Reverse = 0x08,
    Found = 0x10,
    LineSize = 0x60,
    DoubleWidth = 0x20,
    DoubleHeightUpper = 0x40,
    DoubleHeightLower = 0x60,
    Selected = 0x80,
};
}

// The cell arrays of an emulator that has ended, handed to its owner as one
// value: they free themselves, or a successor of another terminal type
// starts from them.
struct TermBuffers {
    std::unique_ptr<uint16_t[]> characters;
    std::unique_ptr<uint8_t[]> renditions;
    std::unique_ptr<uint8_t[]> colours8;  // null once the 16-bit form is in use
    std::unique_ptr<uint16_t[]> colours16; // null while the 8-bit form is in use
    std::unique_ptr<uint8_t[]> dirty;
    size_t cells = 0; // ring cells in each cell array
};

class TermCells {
public:
    static constexpr uint16_t Blank = 32;
    static constexpr uint16_t DefaultColour = 7;
    // Spare cells after the ring's end in every cell array and after the
    // screen in the dirty marks, for WriteShort's whole pieces.
    static constexpr size_t Slack = 16;

    // Makes a ring of (scrollback + rows) lines of columns cells, every cell
    // blank with the default colour, every line flag 0 and every cell dirty.
    // A start from inherited arrays copies the first cells of them as they
    // lie (at most the given count) and returns how many it copied.
    size_t Allocate(int columns, int rows, int scrollback, bool wide, const TermBuffers *inherited = nullptr,
                    size_t inheritedCells = 0);
    // Changes the screen size; lines are kept counting from the bottom of the
    // screen (see the emulator's resize). Cells added to kept lines take the
    // given pen. Returns the change in rows.
    int Resize(int columns, int rows, uint8_t rendition, uint16_t colour);
    TermBuffers Take();
    bool IsAllocated() const { return chars_ != nullptr; }

    int Columns() const { return columns_; }
    int Rows() const { return rows_; }
    int Scrollback() const { return scrollback_; }
    bool IsWide() const { return wide_; }

    // Ring geometry. Ring offsets count cells in line order from the
    // ring's start (the oldest line, the screen's top and the view's top are
    // offsets); ring indexes address the parallel arrays. Each ring line
    // lies in the arrays wherever the line map puts it, so moving lines
    // between the screen and the scroll-back rewrites map entries instead of
    // copying cells. Screen rows count from the top of the live screen;
    // buffer cells and lines count from the oldest line of the scroll-back.
    size_t RingCells() const { return size_t(scrollback_ + rows_) * size_t(columns_); }
    size_t RingLines() const { return size_t(scrollback_ + rows_); }
    // The ring index of the first cell of a ring line, and of a ring offset.
    size_t LineIndex(size_t ringLine) const { return size_t(lineMap_[ringLine]) * size_t(columns_); }
    size_t IndexAt(size_t offset) const
    {
        const size_t C = size_t(columns_);
        return LineIndex(offset / C) + offset % C;
    }
    size_t BufferIndex(int64_t cell) const { return IndexAt(Wrap(oldestOffset_ + size_t(cell))); }
    size_t LineStart(int row) const { return LineIndex(RingLine(row)); }
    size_t RingLine(int row) const
    {
        size_t line = screenLine_ + size_t(row);
        if (line >= RingLines()) {
            line -= RingLines();
            if (line >= RingLines())
                line %= RingLines();
        }
        return line;
    }
    size_t ScreenIndex(int row, int column) const { return LineStart(row) + size_t(column); }
    size_t OldestOffset() const { return oldestOffset_; }
    size_t ScreenOffset() const { return screenOffset_; }
    uint8_t LineSizeOf(int row) const { return rends_[LineStart(row)] & TermRendition::LineSize; }
    // The last column a character can go to: half the width on double-size lines.
    int LastUsableColumn(int row) const
    {
        if (!lineSizes_)
            return columns_ - 1;
        return LineSizeOf(row) ? (columns_ / 2 - 1 > 0 ? columns_ / 2 - 1 : 0) : columns_ - 1;
    }

    // Cells by ring index.
    uint16_t Char(size_t index) const { return chars_[index]; }
    uint8_t Rendition(size_t index) const { return rends_[index]; }
    uint16_t Colour(size_t index) const { return wide_ ? colours16_[index] : colours8_[index]; }
    void SetChar(size_t index, uint16_t code) { chars_[index] = code; }
    void SetRenditionBits(size_t index, uint8_t bits, bool on)
    {
        rends_[index] = on ? uint8_t(rends_[index] | bits) : uint8_t(rends_[index] & ~bits);
    }
    const uint16_t *Chars() const { return chars_.get(); }

    // Line flags: 1 = the line ended with a hard line break.
    uint8_t LineFlag(int row) const { return lineFlags_[lineMap_[RingLine(row)]]; }
    void SetLineFlag(int row, uint8_t flag) { lineFlags_[lineMap_[RingLine(row)]] = flag; }
    uint8_t BufferLineFlag(int64_t line) const
    {
        return lineFlags_[lineMap_[(oldestOffset_ / size_t(columns_) + size_t(line)) % RingLines()]];
    }
    // Replaces the line-size bits (and clears the found flag) of the row's first cell.
    void SetLineSize(int row, uint8_t size);

    // Dirty marks, by screen position, and the flag that the next paint draws everything.
    bool IsDirty(int row, int column) const { return dirty_[DirtyIndex(row, column)] != 0; }
    bool IsDirtyAt(size_t screenCell) const { return dirty_[screenCell] != 0; }
    void MarkDirty(int row, int column) { dirty_[DirtyIndex(row, column)] = 1; }
    void MarkLineDirty(int row);
    void MarkAllDirty();
    void ClearDirty();
    bool RedrawAll() const { return redrawAll_; }
    void SetRedrawAll(bool on) { redrawAll_ = on; }

    // The view: its top in cells from the oldest line; Scrollback() x
    // Columns() is the live screen.
    size_t ViewTop() const { return viewTop_; }
    void SetViewTop(size_t cells) { viewTop_ = cells; }
    bool IsLiveView() const { return viewTop_ == size_t(scrollback_) * size_t(columns_); }
    int64_t ScrolledLines() const { return scrolledLines_; }

    // Writes n characters into one row from the column on, through map (the
    // character set in use); the renditions keep their line size and
    // selection bits. The run must fit in the line.
    template <typename Code, typename Map>
    void Write(int row, int column, const Code *codes, size_t n, Map map, uint8_t attributes, uint16_t colour)
    {
        using namespace TermCellsDetail;
        const size_t base = ScreenIndex(row, column);
        const size_t dirty = DirtyIndex(row, column);
        auto mapped = [map](Code c) { return map(uint16_t(c)); };
        auto pen = [attributes](uint8_t r) { return uint8_t((r & 0xE0) | attributes); };
        // Runs shorter than 16 go by their size class, one branch for every
        // array: a run's length changes nearly every time, and a branch on
        // it per array would mispredict per array.
        const bool isShort = BySizeClass(n, [&](auto width) {
            constexpr size_t W = decltype(width)::value;
            MapPair<W>(chars_.get() + base, codes, n, mapped);
            ApplyPair<W>(rends_.get() + base, n, pen);
            if (wide_)
                ApplyPair<W>(colours16_.get() + base, n, [colour](uint16_t) { return colour; });
            else
                ApplyPair<W>(colours8_.get() + base, n, [colour](uint8_t) { return uint8_t(colour); });
            ApplyPair<W>(dirty_.get() + dirty, n, [](uint8_t) { return uint8_t(1); });
        });
        if (isShort)
            return;
        MapShort(chars_.get() + base, codes, n, mapped);
        ApplyShort(rends_.get() + base, n, pen);
        if (wide_)
            FillShort(colours16_.get() + base, n, colour);
        else
            FillShort(colours8_.get() + base, n, uint8_t(colour));
        FillShort(dirty_.get() + dirty, n, uint8_t(1));
    }
#if defined(__SSE2__)
    // Writes n ASCII characters (1 to 16) as Write does without a map, as
    // one 16-cell piece whose lanes past the run keep what they hold: a
    // run's length then costs no branch. Reads 16 bytes from codes; the
    // cells up to 16 from the column are read and stored back, past the
    // line's end too (the arrays end in Slack spare cells).
    void WriteShort(int row, int column, const uint8_t *codes, size_t n, uint8_t attributes, uint16_t colour)
    {
        const size_t base = ScreenIndex(row, column);
        const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i in = _mm_cmplt_epi8(lanes, _mm_set1_epi8(char(n)));
        const __m128i zero = _mm_setzero_si128();
        auto blend = [](__m128i mask, __m128i to, __m128i was) {
            return _mm_or_si128(_mm_and_si128(mask, to), _mm_andnot_si128(mask, was));
        };
        auto load = [](const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); };
        auto store = [](void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); };
        const __m128i text = load(codes);
        const __m128i inLow = _mm_unpacklo_epi8(in, in), inHigh = _mm_unpackhi_epi8(in, in);
        uint16_t *chars = chars_.get() + base;
        store(chars, blend(inLow, _mm_unpacklo_epi8(text, zero), load(chars)));
        store(chars + 8, blend(inHigh, _mm_unpackhi_epi8(text, zero), load(chars + 8)));
        uint8_t *rends = rends_.get() + base;
        const __m128i was = load(rends);
        const __m128i pen = _mm_or_si128(_mm_and_si128(was, _mm_set1_epi8(char(0xE0))), _mm_set1_epi8(char(attributes)));
        store(rends, blend(in, pen, was));
        if (wide_) {
            uint16_t *colours = colours16_.get() + base;
            const __m128i c = _mm_set1_epi16(short(colour));
            store(colours, blend(inLow, c, load(colours)));
            store(colours + 8, blend(inHigh, c, load(colours + 8)));
        } else {
            uint8_t *colours = colours8_.get() + base;
            store(colours, blend(in, _mm_set1_epi8(char(colour)), load(colours)));
        }
        uint8_t *dirty = dirty_.get() + DirtyIndex(row, column);
        store(dirty, _mm_or_si128(load(dirty), _mm_and_si128(in, _mm_set1_epi8(1))));
    }
    // Writes n ASCII characters (1 to 32) from the column on as Write does
    // without a map, then erases the rest of the row as Erase does keeping
    // the line size (nothing when the run ends at the row's end): text
    // followed by an erase to the end of the line, as full-screen programs
    // redraw lines, in one pass. The run must fit in the row; reads 32
    // bytes from codes, and the cells after the row up to 16 from the
    // column as WriteShort does.
    void WriteShortAndEraseRest(int row, int column, const uint8_t *codes, size_t n, uint8_t attributes,
                                uint16_t colour);
#endif
    // One character, as Write does for a run.
    void Put(int row, int column, uint16_t code, uint8_t attributes, uint16_t colour)
    {
        const size_t i = ScreenIndex(row, column);
        chars_[i] = code;
        rends_[i] = uint8_t((rends_[i] & 0xE0) | attributes);
        if (wide_)
            colours16_[i] = colour;
        else
            colours8_[i] = uint8_t(colour);
        dirty_[DirtyIndex(row, column)] = 1;
    }
    // Erases the columns from..to of a row (clipped to the line): spaces
    // with the pen; keepLineSize keeps each cell's line-size bits.
    void Erase(int row, int fromColumn, int toColumn, uint8_t attributes, uint16_t colour, bool keepLineSize);
    // Erases whole rows first..last as Erase does without keepLineSize.
    void EraseRows(int firstRow, int lastRow, uint8_t attributes, uint16_t colour);
    // Every screen cell becomes code with the pen (the alignment pattern).
    void FillScreen(uint16_t code, uint8_t attributes, uint16_t colour);
    // A blank line: flag 0, spaces with the pen, dirty.
    void ClearLine(int row, uint8_t attributes, uint16_t colour);
    // Inserts or deletes n cells at the column, shifting the rest of the line.
    void InsertCells(int row, int column, int n, uint8_t attributes, uint16_t colour);
    void DeleteCells(int row, int column, int n, uint16_t colour);
    // Scrolls the rows top..bottom up by count lines (at most the region's
    // height; the lines that leave go into the scroll-back when there is
    // one, also from a region below the top row) or down one line; the new
    // lines are blank with the pen. A count above the scroll-back size is
    // carried out a line at a time.
    void ScrollUp(int top, int bottom, uint8_t attributes, uint16_t colour, int count = 1);
    void ScrollDown(int top, int bottom, uint8_t attributes, uint16_t colour);
    // Changes the colour arrays to the 16-bit form (background x 256 + foreground).
    void SwitchToWide();
    static uint16_t Widen(uint16_t colour) { return uint16_t((colour >> 4 & 0xF) << 8 | (colour & 0xF)); }
    // Swaps foreground and background of every screen cell.
    void SwapScreenColours();

private:
    // An index into the ring from an offset plus less than about a ring's
    // worth, without a division in the common case.
    size_t Wrap(size_t index) const
    {
        const size_t ring = RingCells();
        if (index >= ring) {
            index -= ring;
            if (index >= ring)
                index %= ring;
        }
        return index;
    }
    size_t DirtyIndex(int row, int column) const { return size_t(row) * size_t(columns_) + size_t(column); }
    void FillColour(size_t from, size_t count, uint16_t colour);
    void BlankCells(size_t from, size_t count, uint8_t rendition, uint16_t colour);
    // Calls runs(blank) where blank(from, count) does what BlankCells does
    // with this pen, its patterns made once for every run.
    template <typename Runs> void BlankRuns(uint8_t rendition, uint16_t colour, Runs runs);
    // Calls f(first, lines) for the rows first..last in runs of lines that
    // lie one after another in the arrays (first is an array line).
    template <typename F> void ForLineRuns(int firstRow, int lastRow, F f) const;
    // Blanks the screen rows first..last as BlankCells does and marks them
    // dirty, their line flags cleared when asked.
    void BlankRows(int firstRow, int lastRow, uint8_t attributes, uint16_t colour, bool clearFlags);
    template <size_t Pieces>
    void BlankRowPieces(int firstRow, int lastRow, uint8_t attributes, uint16_t colour, bool clearFlags);
    // Copies count cells from the ring index from on into other arrays at
    // to (the colours into the one of the form in use; the other may be null).
    void CopyCellsOut(size_t from, size_t count, size_t to, uint16_t *chars, uint8_t *rends, uint16_t *colours16,
                      uint8_t *colours8) const;
    // Puts every ring line back at its own place in the arrays.
    void StraightenLines();
    // Rotates the map entries of lines ring lines from firstLine on (less
    // than two rings' worth; they may pass the ring's end) so that the one
    // by lines on comes first (by < lines).
    void RotateLines(size_t firstLine, size_t lines, size_t by);
    void SetScreenOffset(size_t cells)
    {
        screenOffset_ = cells;
        screenLine_ = cells / size_t(columns_);
    }
    // The screen and the oldest line move lines (at most a ring) ahead.
    void AdvanceScreen(size_t lines)
    {
        screenLine_ += lines;
        if (screenLine_ >= RingLines())
            screenLine_ -= RingLines();
        screenOffset_ = screenLine_ * size_t(columns_);
        oldestOffset_ += lines * size_t(columns_);
        if (oldestOffset_ >= RingCells())
            oldestOffset_ -= RingCells();
    }
    void ScrollUpBy(int top, int bottom, uint8_t attributes, uint16_t colour, int count);
    // ClearLine for the rows first..last.
    void ClearRows(int firstRow, int lastRow, uint8_t attributes, uint16_t colour);

    int columns_ = 80;
    int rows_ = 24;
    int scrollback_ = 0;
    bool wide_ = false;
    // Set once a line may have a double size (one was set, or the cells were
    // inherited): until then no row needs its first cell read to know its
    // width.
    bool lineSizes_ = false;
    std::unique_ptr<uint16_t[]> chars_;
    std::unique_ptr<uint8_t[]> rends_;
    std::unique_ptr<uint8_t[]> colours8_;
    std::unique_ptr<uint16_t[]> colours16_;
    std::unique_ptr<uint8_t[]> lineFlags_; // per array line
    std::unique_ptr<uint32_t[]> lineMap_;  // ring line -> array line
    std::unique_ptr<uint8_t[]> dirty_;     // per screen cell
    size_t oldestOffset_ = 0;
    size_t screenOffset_ = 0;
    size_t screenLine_ = 0; // screenOffset_ in lines
    size_t viewTop_ = 0;
    int64_t scrolledLines_ = 0;
    bool redrawAll_ = true;
    // The new order of the screen's lines while a scroll rewrites the map,
    // kept so that scrolling allocates nothing once the size is settled.
    std::vector<uint32_t> scratchLines_;
};
