#include "session/Termcells.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

using namespace TermCellsDetail;

// Sixteen cells' worth of one array in a register (GCC and Clang vector
// types).
using U8x16 = uint8_t __attribute__((vector_size(16)));
using U32x4 = uint32_t __attribute__((vector_size(16)));

template <typename V> inline V Load(const void *p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename V> inline void Store(void *p, V v) { std::memcpy(p, &v, sizeof v); }

// The 16-byte patterns of erased cells, made from 32-bit values (see
// FillShort): blank characters, dirty marks, and a colour in the 16-bit or
// the 8-bit form.
constexpr uint32_t BlankWord = uint32_t(TermCells::Blank) * 0x00010001u;
constexpr U32x4 BlankPattern = {BlankWord, BlankWord, BlankWord, BlankWord};
constexpr U32x4 OnesPattern = {0x01010101u, 0x01010101u, 0x01010101u, 0x01010101u};
inline U32x4 ColourPattern(uint16_t colour, bool wide)
{
    return U32x4{} + (wide ? uint32_t(colour) * 0x00010001u : uint32_t(uint8_t(colour)) * 0x01010101u);
}

// Blank characters, the pen's colour and dirty marks for 16 cells of an
// erase, from a cell `at` on; the renditions are the caller's, which read
// them first. The patterns are 16-byte registers (see FillShort).
struct ErasedPiece {
    uint16_t *chars;
    uint16_t *colours16; // null: the colours are the 8-bit ones
    uint8_t *colours8;
    uint8_t *dirty;
    U32x4 blanks, colours, ones;
    void operator()(size_t at) const
    {
        Store(chars + at, blanks);
        Store(chars + at + 8, blanks);
        Marks(at);
    }
    // The colours and dirty marks alone, for a piece whose characters are
    // written otherwise.
    void Marks(size_t at) const
    {
        if (colours16) {
            Store(colours16 + at, colours);
            Store(colours16 + at + 8, colours);
        } else {
            Store(colours8 + at, colours);
        }
        Store(dirty + at, ones);
    }
};

// Rows of up to this many 16-cell pieces are erased with the same count of
// pieces whatever the erase's length.
constexpr size_t MaxFixedPieces = 8;

// A cell array of n cells and the spare ones after them, those zero.
template <typename T> std::unique_ptr<T[]> NewCells(size_t n)
{
    std::unique_ptr<T[]> cells(new T[n + TermCells::Slack]);
    std::fill_n(cells.get() + n, TermCells::Slack, T(0));
    return cells;
}

} // namespace

size_t TermCells::Allocate(int columns, int rows, int scrollback, bool wide, const TermBuffers *inherited,
                           size_t inheritedCells)
{
    columns_ = columns;
    rows_ = rows;
    scrollback_ = scrollback;
    wide_ = wide;
    const size_t ring = RingCells();
    const size_t screen = size_t(rows_) * size_t(columns_);
    chars_ = NewCells<uint16_t>(ring);
    rends_ = NewCells<uint8_t>(ring);
    if (wide_) {
        colours16_ = NewCells<uint16_t>(ring);
        colours8_.reset();
    } else {
        colours8_ = NewCells<uint8_t>(ring);
        colours16_.reset();
    }
    dirty_ = NewCells<uint8_t>(screen);
    lineFlags_.reset(new uint8_t[RingLines()]);
    lineMap_.reset(new uint32_t[RingLines()]);
    for (size_t i = 0; i < RingLines(); ++i)
        lineMap_[i] = uint32_t(i);
    oldestOffset_ = 0;

    size_t copied = 0;
    if (inherited) {
        // The inherited arrays are taken as they lie, rotation and all.
        copied = std::min({inheritedCells, inherited->cells, ring});
        lineSizes_ = lineSizes_ || copied > 0;
        std::copy_n(inherited->characters.get(), copied, chars_.get());
        std::copy_n(inherited->renditions.get(), copied, rends_.get());
        if (wide_)
            std::copy_n(inherited->colours16.get(), copied, colours16_.get());
        else
            std::copy_n(inherited->colours8.get(), copied, colours8_.get());
    }
    std::fill_n(dirty_.get(), screen, uint8_t(1));
    SetScreenOffset(size_t(scrollback_) * size_t(columns_));
    viewTop_ = screenOffset_;
    redrawAll_ = true;
    std::fill_n(lineFlags_.get(), RingLines(), uint8_t(0));
    BlankCells(copied, ring - copied, 0, DefaultColour);
    return copied;
}

void TermCells::CopyCellsOut(size_t from, size_t count, size_t to, uint16_t *chars, uint8_t *rends,
                             uint16_t *colours16, uint8_t *colours8) const
{
    std::copy_n(chars_.get() + from, count, chars + to);
    std::copy_n(rends_.get() + from, count, rends + to);
    if (wide_)
        std::copy_n(colours16_.get() + from, count, colours16 + to);
    else
        std::copy_n(colours8_.get() + from, count, colours8 + to);
}

int TermCells::Resize(int newColumns, int newRows, uint8_t attr, uint16_t colour)
{
    const size_t oldC = size_t(columns_);
    const size_t newC = size_t(newColumns);
    const size_t oldRing = RingCells();
    const size_t oldLines = RingLines();
    const size_t newLines = size_t(scrollback_) + size_t(newRows);
    const size_t newRing = newLines * newC;

    std::unique_ptr<uint16_t[]> chars = NewCells<uint16_t>(newRing);
    std::unique_ptr<uint8_t[]> rends = NewCells<uint8_t>(newRing);
    std::unique_ptr<uint8_t[]> col8;
    std::unique_ptr<uint16_t[]> col16;
    if (wide_)
        col16 = NewCells<uint16_t>(newRing);
    else
        col8 = NewCells<uint8_t>(newRing);
    std::unique_ptr<uint8_t[]> flags(new uint8_t[newLines]);
    std::unique_ptr<uint32_t[]> map(new uint32_t[newLines]);

    const size_t common = std::min(oldC, newC);
    const int k = newRows - rows_;
    for (size_t j = 0; j < newLines; ++j) {
        const int64_t i = int64_t(j) - k;
        const size_t to = j * newC;
        size_t from = 0;
        size_t copy = 0;
        if (i >= 0 && size_t(i) < oldLines) {
            from = IndexAt((oldestOffset_ + size_t(i) * oldC) % oldRing);
            copy = common;
            flags[j] = lineFlags_[from / oldC];
        } else {
            flags[j] = 0;
        }
        map[j] = uint32_t(j);
        CopyCellsOut(from, copy, to, chars.get(), rends.get(), col16.get(), col8.get());
        // Cells added to a kept line take the pen; whole new lines are plain blanks.
        const uint8_t rend = copy ? attr : 0;
        const uint16_t fill = copy ? colour : DefaultColour;
        std::fill(chars.get() + to + copy, chars.get() + to + newC, Blank);
        std::fill(rends.get() + to + copy, rends.get() + to + newC, rend);
        if (wide_)
            std::fill(col16.get() + to + copy, col16.get() + to + newC, fill);
        else
            std::fill(col8.get() + to + copy, col8.get() + to + newC, uint8_t(fill));
    }

    if (scrolledLines_ < scrollback_) {
        if (k > 0)
            scrolledLines_ = std::max<int64_t>(0, scrolledLines_ - k);
        else
            scrolledLines_ -= k;
    }
    viewTop_ = viewTop_ / oldC * newC;
    chars_ = std::move(chars);
    rends_ = std::move(rends);
    colours8_ = std::move(col8);
    colours16_ = std::move(col16);
    lineFlags_ = std::move(flags);
    lineMap_ = std::move(map);
    dirty_ = NewCells<uint8_t>(size_t(newRows) * newC);
    columns_ = newColumns;
    rows_ = newRows;
    oldestOffset_ = 0;
    SetScreenOffset(size_t(scrollback_) * newC);
    MarkAllDirty();
    redrawAll_ = true;
    return k;
}

TermBuffers TermCells::Take()
{
    TermBuffers buffers;
    buffers.cells = chars_ ? RingCells() : 0;
    // A successor takes the arrays as they lie: in ring order.
    if (chars_)
        StraightenLines();
    buffers.characters = std::move(chars_);
    buffers.renditions = std::move(rends_);
    buffers.colours8 = std::move(colours8_);
    buffers.colours16 = std::move(colours16_);
    buffers.dirty = std::move(dirty_);
    lineFlags_.reset();
    lineMap_.reset();
    return buffers;
}

void TermCells::StraightenLines()
{
    const size_t lines = RingLines();
    size_t i = 0;
    while (i < lines && lineMap_[i] == i)
        ++i;
    if (i == lines)
        return;
    const size_t ring = RingCells();
    const size_t C = size_t(columns_);
    std::unique_ptr<uint16_t[]> chars = NewCells<uint16_t>(ring);
    std::unique_ptr<uint8_t[]> rends = NewCells<uint8_t>(ring);
    std::unique_ptr<uint16_t[]> col16 = wide_ ? NewCells<uint16_t>(ring) : nullptr;
    std::unique_ptr<uint8_t[]> col8 = wide_ ? nullptr : NewCells<uint8_t>(ring);
    std::unique_ptr<uint8_t[]> flags(new uint8_t[lines]);
    for (size_t line = 0; line < lines; ++line) {
        const size_t to = line * C;
        CopyCellsOut(LineIndex(line), C, to, chars.get(), rends.get(), col16.get(), col8.get());
        flags[line] = lineFlags_[lineMap_[line]];
        lineMap_[line] = uint32_t(line);
    }
    chars_ = std::move(chars);
    rends_ = std::move(rends);
    colours16_ = std::move(col16);
    colours8_ = std::move(col8);
    lineFlags_ = std::move(flags);
}

template <typename F> void TermCells::ForLineRuns(int firstRow, int lastRow, F f) const
{
    int row = firstRow;
    while (row <= lastRow) {
        const uint32_t first = lineMap_[RingLine(row)];
        uint32_t lines = 1;
        while (row + int(lines) <= lastRow && lineMap_[RingLine(row + int(lines))] == first + lines)
            ++lines;
        f(size_t(first), size_t(lines));
        row += int(lines);
    }
}

void TermCells::SetLineSize(int row, uint8_t size)
{
    uint8_t &first = rends_[LineStart(row)];
    first = uint8_t((first & ~(TermRendition::LineSize | TermRendition::Found)) | size);
    lineSizes_ = lineSizes_ || size != 0;
}

void TermCells::MarkLineDirty(int row)
{
    std::fill_n(dirty_.get() + DirtyIndex(row, 0), size_t(columns_), uint8_t(1));
}

void TermCells::MarkAllDirty()
{
    std::fill_n(dirty_.get(), size_t(rows_) * size_t(columns_), uint8_t(1));
}

void TermCells::ClearDirty()
{
    std::fill_n(dirty_.get(), size_t(rows_) * size_t(columns_), uint8_t(0));
    redrawAll_ = false;
}

void TermCells::FillColour(size_t from, size_t count, uint16_t colour)
{
    if (wide_)
        std::fill_n(colours16_.get() + from, count, colour);
    else
        std::fill_n(colours8_.get() + from, count, uint8_t(colour));
}

template <typename Runs> void TermCells::BlankRuns(uint8_t rendition, uint16_t colour, Runs runs)
{
    // Patterns from 32-bit values (see FillShort), made once for every run.
    const U32x4 blanks = BlankPattern;
    const U32x4 rends = U32x4{} + uint32_t(rendition) * 0x01010101u;
    const U32x4 colours = ColourPattern(colour, wide_);
    uint16_t *const chars = chars_.get();
    uint8_t *const rendsAt = rends_.get();
    uint16_t *const colours16 = wide_ ? colours16_.get() : nullptr;
    uint8_t *const colours8 = wide_ ? nullptr : colours8_.get();
    runs([&](size_t from, size_t count) {
        // A line or two (the lines of a scrolled screen need not lie
        // together) goes in 16-byte pieces without library calls.
        if (count > 256) {
            std::fill_n(chars + from, count, Blank);
            std::fill_n(rendsAt + from, count, rendition);
            FillColour(from, count, colour);
            return;
        }
        if (count < 16) {
            FillShort(chars + from, count, Blank);
            FillShort(rendsAt + from, count, rendition);
            if (colours16)
                FillShort(colours16 + from, count, colour);
            else
                FillShort(colours8 + from, count, uint8_t(colour));
            return;
        }
        // Whole 16-cell pieces, the last one ending at the last cell over
        // part of the one before, with one loop for every array.
        auto piece = [&](size_t at) {
            Store(chars + at, blanks);
            Store(chars + at + 8, blanks);
            Store(rendsAt + at, rends);
            if (colours16) {
                Store(colours16 + at, colours);
                Store(colours16 + at + 8, colours);
            } else {
                Store(colours8 + at, colours);
            }
        };
        const size_t last = from + count - 16;
        for (size_t at = from; at < last; at += 16)
            piece(at);
        piece(last);
    });
}

void TermCells::BlankCells(size_t from, size_t count, uint8_t rendition, uint16_t colour)
{
    BlankRuns(rendition, colour, [from, count](auto blank) { blank(from, count); });
}

void TermCells::Erase(int row, int fromColumn, int toColumn, uint8_t attributes, uint16_t colour, bool keepLineSize)
{
    fromColumn = std::max(0, fromColumn);
    toColumn = std::min(columns_ - 1, toColumn);
    if (fromColumn > toColumn)
        return;
    const size_t from = size_t(fromColumn);
    const size_t n = size_t(toColumn) - from + 1;
    const size_t line = LineStart(row) + from;
    uint16_t *chars = chars_.get() + line;
    uint8_t *rends = rends_.get() + line;
    uint8_t *dirty = dirty_.get() + DirtyIndex(row, fromColumn);
    const uint8_t keep = keepLineSize ? TermRendition::LineSize : 0;
    auto pen = [keep, attributes](auto r) { return decltype(r)((r & keep) | attributes); };
    const bool isShort = BySizeClass(n, [&](auto width) {
        constexpr size_t W = decltype(width)::value;
        ApplyPair<W>(chars, n, [](uint16_t) { return Blank; });
        ApplyPair<W>(rends, n, pen);
        if (wide_)
            ApplyPair<W>(colours16_.get() + line, n, [colour](uint16_t) { return colour; });
        else
            ApplyPair<W>(colours8_.get() + line, n, [colour](uint8_t) { return uint8_t(colour); });
        ApplyPair<W>(dirty, n, [](uint8_t) { return uint8_t(1); });
    });
    if (isShort)
        return;
    // Whole 16-cell pieces from the first cell on, the last one ending at
    // the last cell over part of the one before: one loop for every array,
    // so a run of a new length costs one mispredicted exit.
    const ErasedPiece piece{chars, wide_ ? colours16_.get() + line : nullptr, wide_ ? nullptr : colours8_.get() + line,
                            dirty, BlankPattern, ColourPattern(colour, wide_), OnesPattern};
    // The last piece's renditions are read before anything is stored:
    // reading back part of a store just made stalls.
    const U8x16 lastRends = pen(Load<U8x16>(rends + n - 16));
    // On rows of up to 128 cells every run takes the same count of pieces
    // for a width (those past the last one are the last one again), all
    // renditions read first: a run's length costs no branch.
    const size_t pieces = (size_t(columns_) + 15) / 16;
    if (pieces <= MaxFixedPieces) {
        U8x16 rendsNew[MaxFixedPieces];
        for (size_t m = 0; m < pieces; ++m)
            rendsNew[m] = pen(Load<U8x16>(rends + std::min(16 * m, n - 16)));
        for (size_t m = 0; m < pieces; ++m) {
            const size_t at = std::min(16 * m, n - 16);
            piece(at);
            Store(rends + at, rendsNew[m]);
        }
        return;
    }
    for (size_t at = 0; at + 16 < n; at += 16) {
        piece(at);
        Store(rends + at, pen(Load<U8x16>(rends + at)));
    }
    piece(n - 16);
    Store(rends + n - 16, lastRends);
}

#if defined(__SSE2__)
void TermCells::WriteShortAndEraseRest(int row, int column, const uint8_t *codes, size_t n, uint8_t attributes,
                                       uint16_t colour)
{
    const size_t base = ScreenIndex(row, column);
    const size_t total = size_t(columns_ - column); // the run and the rest
    uint16_t *chars = chars_.get() + base;
    uint8_t *rends = rends_.get() + base;
    uint16_t *colours16 = wide_ ? colours16_.get() + base : nullptr;
    uint8_t *colours8 = wide_ ? nullptr : colours8_.get() + base;
    uint8_t *dirty = dirty_.get() + DirtyIndex(row, column);

    auto load = [](const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); };
    auto store = [](void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); };
    auto blend = [](__m128i mask, __m128i to, __m128i was) {
        return _mm_or_si128(_mm_and_si128(mask, to), _mm_andnot_si128(mask, was));
    };
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i inText = _mm_cmplt_epi8(lanes, _mm_set1_epi8(char(n)));
    const __m128i zero = _mm_setzero_si128();
    const __m128i blanks = _mm_set1_epi16(short(Blank));
    const __m128i pen = _mm_set1_epi8(char(attributes));
    const __m128i colours = wide_ ? _mm_set1_epi16(short(colour)) : _mm_set1_epi8(char(colour));
    const __m128i ones = _mm_set1_epi8(1);
    // Text cells keep their selection and line-size bits, erased ones
    // their line-size bits.
    auto textPen = [&pen](__m128i r) { return _mm_or_si128(_mm_and_si128(r, _mm_set1_epi8(char(0xE0))), pen); };
    auto erasePen = [&pen](__m128i r) {
        return _mm_or_si128(_mm_and_si128(r, _mm_set1_epi8(char(TermRendition::LineSize))), pen);
    };
    const __m128i text = load(codes);
    const __m128i textLow = _mm_unpacklo_epi8(text, zero), textHigh = _mm_unpackhi_epi8(text, zero);
    const __m128i inTextLow = _mm_unpacklo_epi8(inText, inText), inTextHigh = _mm_unpackhi_epi8(inText, inText);
    // The first piece's cells: the run, then erased cells.
    const __m128i firstChars[2] = {blend(inTextLow, textLow, blanks), blend(inTextHigh, textHigh, blanks)};
    const __m128i firstRends = load(rends);
    const __m128i firstRendsNew = blend(inText, textPen(firstRends), erasePen(firstRends));

    if (total <= 16) {
        // One piece whose lanes past the row keep their cells.
        const __m128i in = _mm_cmplt_epi8(lanes, _mm_set1_epi8(char(total)));
        const __m128i inLow = _mm_unpacklo_epi8(in, in), inHigh = _mm_unpackhi_epi8(in, in);
        store(chars, blend(inLow, firstChars[0], load(chars)));
        store(chars + 8, blend(inHigh, firstChars[1], load(chars + 8)));
        store(rends, blend(in, firstRendsNew, firstRends));
        if (colours16) {
            store(colours16, blend(inLow, colours, load(colours16)));
            store(colours16 + 8, blend(inHigh, colours, load(colours16 + 8)));
        } else {
            store(colours8, blend(in, colours, load(colours8)));
        }
        store(dirty, _mm_or_si128(load(dirty), _mm_and_si128(in, ones)));
        return;
    }
    // Whole pieces of erased cells after the first, the last one ending at
    // the row's end over part of the one before (renditions read before
    // anything is stored over them); the run's two pieces go last: the
    // first and the one after it (the last one on a short rest), over part
    // of the erased ones.
    const size_t last = total - 16;
    const size_t second = std::min<size_t>(16, last);
    const __m128i secondRends = load(rends + second);
    const ErasedPiece erased{chars, colours16, colours8, dirty, U32x4(blanks), U32x4(colours), U32x4(ones)};
    auto erasePiece = [&](size_t at, __m128i rendsNew) {
        store(rends + at, rendsNew);
        erased(at);
    };
    // On rows of up to 128 cells every row of a width takes the same count
    // of pieces (those past the last one are the last one again), all
    // renditions read first: the rest's length costs no branch.
    const size_t pieces = (size_t(columns_) + 15) / 16;
    if (pieces <= MaxFixedPieces) {
        // The run's second piece covers the cells from 16 on.
        __m128i rendsNew[MaxFixedPieces];
        for (size_t m = 2; m < pieces; ++m)
            rendsNew[m] = erasePen(load(rends + std::min(16 * m, last)));
        for (size_t m = 2; m < pieces; ++m)
            erasePiece(std::min(16 * m, last), rendsNew[m]);
    } else {
        const __m128i lastRends = erasePen(load(rends + last));
        for (size_t at = 32; at < last; at += 16)
            erasePiece(at, erasePen(load(rends + at)));
        erasePiece(last, lastRends);
    }
    // A piece of the run: its lanes before the run's end hold text.
    auto textPiece = [&](size_t at, __m128i was) {
        const __m128i in = _mm_cmplt_epi8(_mm_add_epi8(lanes, _mm_set1_epi8(char(at))), _mm_set1_epi8(char(n)));
        const __m128i from = load(codes + at);
        store(chars + at, blend(_mm_unpacklo_epi8(in, in), _mm_unpacklo_epi8(from, zero), blanks));
        store(chars + at + 8, blend(_mm_unpackhi_epi8(in, in), _mm_unpackhi_epi8(from, zero), blanks));
        store(rends + at, blend(in, textPen(was), erasePen(was)));
        erased.Marks(at);
    };
    textPiece(second, secondRends);
    textPiece(0, firstRends);
}
#endif

void TermCells::EraseRows(int firstRow, int lastRow, uint8_t attributes, uint16_t colour)
{
    firstRow = std::max(0, firstRow);
    lastRow = std::min(rows_ - 1, lastRow);
    if (firstRow > lastRow)
        return;
    BlankRows(firstRow, lastRow, attributes, colour, false);
}

// Whole rows in Pieces 16-cell pieces each (the last one ending at the
// row's end over part of the one before): a row costs a fixed sequence of
// stores and the count of rows is the only branch.
template <size_t Pieces>
void TermCells::BlankRowPieces(int firstRow, int lastRow, uint8_t attributes, uint16_t colour, bool clearFlags)
{
    const size_t C = size_t(columns_);
    const U32x4 colours = ColourPattern(colour, wide_);
    const U32x4 rends = U32x4{} + uint32_t(attributes) * 0x01010101u;
    for (int row = firstRow; row <= lastRow; ++row) {
        const size_t line = lineMap_[RingLine(row)];
        if (clearFlags)
            lineFlags_[line] = 0;
        const size_t start = line * C;
        const ErasedPiece piece{chars_.get() + start, wide_ ? colours16_.get() + start : nullptr,
                                wide_ ? nullptr : colours8_.get() + start, dirty_.get() + DirtyIndex(row, 0),
                                BlankPattern, colours, OnesPattern};
        uint8_t *const rendsAt = rends_.get() + start;
        [&]<size_t... M>(std::index_sequence<M...>) {
            ((piece(M + 1 < Pieces ? 16 * M : C - 16), Store(rendsAt + (M + 1 < Pieces ? 16 * M : C - 16), rends)),
             ...);
        }(std::make_index_sequence<Pieces>{});
    }
}

void TermCells::BlankRows(int firstRow, int lastRow, uint8_t attributes, uint16_t colour, bool clearFlags)
{
    const size_t C = size_t(columns_);
    switch (C < 16 ? 0 : (C + 15) / 16) {
    case 1: return BlankRowPieces<1>(firstRow, lastRow, attributes, colour, clearFlags);
    case 2: return BlankRowPieces<2>(firstRow, lastRow, attributes, colour, clearFlags);
    case 3: return BlankRowPieces<3>(firstRow, lastRow, attributes, colour, clearFlags);
    case 4: return BlankRowPieces<4>(firstRow, lastRow, attributes, colour, clearFlags);
    case 5: return BlankRowPieces<5>(firstRow, lastRow, attributes, colour, clearFlags);
    case 6: return BlankRowPieces<6>(firstRow, lastRow, attributes, colour, clearFlags);
    case 7: return BlankRowPieces<7>(firstRow, lastRow, attributes, colour, clearFlags);
    case 8: return BlankRowPieces<8>(firstRow, lastRow, attributes, colour, clearFlags);
    default: break;
    }
    BlankRuns(attributes, colour, [&](auto blank) {
        ForLineRuns(firstRow, lastRow, [&](size_t line, size_t lines) {
            if (clearFlags)
                std::fill_n(lineFlags_.get() + line, lines, uint8_t(0));
            blank(line * C, lines * C);
        });
    });
    std::fill_n(dirty_.get() + DirtyIndex(firstRow, 0), size_t(lastRow - firstRow + 1) * C, uint8_t(1));
}

void TermCells::FillScreen(uint16_t code, uint8_t attributes, uint16_t colour)
{
    for (int r = 0; r < rows_; ++r) {
        const size_t base = LineStart(r);
        std::fill_n(chars_.get() + base, size_t(columns_), code);
        std::fill_n(rends_.get() + base, size_t(columns_), attributes);
        FillColour(base, size_t(columns_), colour);
    }
    MarkAllDirty();
    redrawAll_ = true;
}

void TermCells::ClearLine(int row, uint8_t attributes, uint16_t colour)
{
    lineFlags_[lineMap_[RingLine(row)]] = 0;
    BlankCells(LineStart(row), size_t(columns_), attributes, colour);
    MarkLineDirty(row);
}

void TermCells::ClearRows(int firstRow, int lastRow, uint8_t attributes, uint16_t colour)
{
    BlankRows(firstRow, lastRow, attributes, colour, true);
}

void TermCells::ScrollUp(int top, int bottom, uint8_t attributes, uint16_t colour, int count)
{
    count = std::min(count, bottom - top + 1);
    if (scrollback_ > 0 && count > scrollback_) {
        for (int i = 0; i < count; ++i)
            ScrollUpBy(top, bottom, attributes, colour, 1);
    } else if (count > 0) {
        ScrollUpBy(top, bottom, attributes, colour, count);
    }
}

void TermCells::RotateLines(size_t firstLine, size_t lines, size_t by)
{
    if (by == 0)
        return;
    const size_t ringLines = RingLines();
    if (firstLine >= ringLines)
        firstLine -= ringLines;
    std::vector<uint32_t> &was = scratchLines_;
    if (firstLine + lines <= ringLines) {
        uint32_t *map = lineMap_.get() + firstLine;
        if (was.size() < by)
            was.resize(by);
        std::memcpy(was.data(), map, by * sizeof *map);
        std::memmove(map, map + by, (lines - by) * sizeof *map);
        std::memcpy(map + lines - by, was.data(), by * sizeof *map);
        return;
    }
    // The entries pass the ring's end.
    was.resize(lines);
    size_t line = firstLine;
    for (size_t i = 0; i < lines; ++i) {
        was[i] = lineMap_[line];
        if (++line == ringLines)
            line = 0;
    }
    line = firstLine;
    for (size_t i = 0, from = by; i < lines; ++i) {
        lineMap_[line] = was[from];
        if (++line == ringLines)
            line = 0;
        if (++from == lines)
            from = 0;
    }
}

void TermCells::ScrollUpBy(int top, int bottom, uint8_t attributes, uint16_t colour, int count)
{
    const size_t C = size_t(columns_);
    const size_t n = size_t(count);
    // The screen moves n ring lines ahead, which scrolls the whole screen;
    // rows outside the region get their lines back through the map. With a
    // scroll-back, the ring lines from the screen's top on hold (rows above
    // the region, lines that leave, rest of the region, rows below, oldest
    // scroll-back lines) and must come to hold (lines that leave, now the
    // newest scroll-back lines; rows above; rest of the region; oldest
    // scroll-back lines, now the region's blank rows; rows below): two
    // rotations of map entries, nothing when the region is the screen.
    const size_t screenLine = screenLine_;
    if (scrollback_ > 0) {
        RotateLines(screenLine, size_t(top) + n, size_t(top));
        RotateLines(screenLine + size_t(bottom) + 1, size_t(rows_ - 1 - bottom) + n, size_t(rows_ - 1 - bottom));
        AdvanceScreen(n);
    } else if (top > 0 || bottom < rows_ - 1) {
        // The lines that leave are reused as the blank rows.
        std::vector<uint32_t> &order = scratchLines_;
        order.resize(size_t(rows_));
        auto line = [this](int row) { return lineMap_[RingLine(row)]; };
        uint32_t *next = order.data();
        for (int r = 0; r < top; ++r)
            *next++ = line(r);
        for (int r = top + count; r <= bottom; ++r)
            *next++ = line(r);
        for (int r = top; r < top + count; ++r)
            *next++ = line(r);
        for (int r = bottom + 1; r < rows_; ++r)
            *next++ = line(r);
        AdvanceScreen(n);
        for (int r = 0; r < rows_; ++r)
            lineMap_[RingLine(r)] = order[size_t(r)];
    } else {
        AdvanceScreen(n);
    }

    const size_t live = size_t(scrollback_) * C;
    if (viewTop_ != live && viewTop_ != 0) {
        // The same text stays in view until the view reaches the oldest line.
        if (viewTop_ < n * C)
            redrawAll_ = true;
        viewTop_ -= std::min(viewTop_, n * C);
        MarkAllDirty();
    } else {
        redrawAll_ = true;
    }
    ClearRows(bottom - count + 1, bottom, attributes, colour);
    scrolledLines_ += count;
}

void TermCells::ScrollDown(int top, int bottom, uint8_t attributes, uint16_t colour)
{
    redrawAll_ = true;
    std::vector<uint32_t> &order = scratchLines_;
    order.resize(size_t(rows_));
    // The screen's ring lines follow each other from the first row,
    // wrapping once at the ring's end.
    const size_t ring = RingLines();
    size_t at = RingLine(0);
    for (int r = 0; r < rows_; ++r) {
        order[size_t(r)] = lineMap_[at];
        at = at + 1 == ring ? 0 : at + 1;
    }
    // The region's rows move down one; its new top row takes the line that
    // dropped out of its bottom.
    const uint32_t leaving = order[size_t(bottom)];
    std::copy_backward(order.begin() + top, order.begin() + bottom, order.begin() + bottom + 1);
    order[size_t(top)] = leaving;
    if (scrollback_ > 0) {
        // The line that drops out of the region becomes the newest
        // scroll-back line, unselected, so the whole screen moves down one
        // ring line; the region's new top row takes the oldest scroll-back
        // line, which drops out.
        order[size_t(top)] = lineMap_[RingLine(rows_)];
        uint8_t *rends = rends_.get() + size_t(leaving) * size_t(columns_);
        const size_t columns = size_t(columns_);
        for (size_t c = 0; c < columns; ++c)
            rends[c] &= uint8_t(~TermRendition::Selected);
        AdvanceScreen(1);
        lineMap_[RingLine(rows_ + scrollback_ - 1)] = leaving;
        ++scrolledLines_;
    }
    at = RingLine(0);
    for (int r = 0; r < rows_; ++r) {
        lineMap_[at] = order[size_t(r)];
        at = at + 1 == ring ? 0 : at + 1;
    }
    ClearLine(top, attributes, colour);
}

void TermCells::InsertCells(int row, int column, int n, uint8_t attributes, uint16_t colour)
{
    const size_t base = LineStart(row);
    const size_t at = base + size_t(column);
    const size_t moved = size_t(columns_ - column - n);
    const uint8_t lineSize = rends_[base] & TermRendition::LineSize;
    std::copy_backward(chars_.get() + at, chars_.get() + at + moved, chars_.get() + at + moved + n);
    std::copy_backward(rends_.get() + at, rends_.get() + at + moved, rends_.get() + at + moved + n);
    if (wide_)
        std::copy_backward(colours16_.get() + at, colours16_.get() + at + moved, colours16_.get() + at + moved + n);
    else
        std::copy_backward(colours8_.get() + at, colours8_.get() + at + moved, colours8_.get() + at + moved + n);
    BlankCells(at, size_t(n), attributes, colour);
    // The line size lives in the first cell and stays with the line.
    if (column == 0 && moved)
        rends_[base + size_t(n)] &= uint8_t(~TermRendition::LineSize);
    rends_[base] = uint8_t((rends_[base] & ~TermRendition::LineSize) | lineSize);
    MarkLineDirty(row);
}

void TermCells::DeleteCells(int row, int column, int n, uint16_t colour)
{
    const size_t base = LineStart(row);
    const size_t at = base + size_t(column);
    const size_t moved = size_t(columns_ - column - n);
    const uint8_t lineSize = rends_[base] & TermRendition::LineSize;
    std::copy_n(chars_.get() + at + n, moved, chars_.get() + at);
    std::copy_n(rends_.get() + at + n, moved, rends_.get() + at);
    if (wide_)
        std::copy_n(colours16_.get() + at + n, moved, colours16_.get() + at);
    else
        std::copy_n(colours8_.get() + at + n, moved, colours8_.get() + at);
    BlankCells(at + moved, size_t(n), 0, colour);
    rends_[base] = uint8_t((rends_[base] & ~TermRendition::LineSize) | lineSize);
    MarkLineDirty(row);
}

void TermCells::SwitchToWide()
{
    if (wide_)
        return;
    const size_t ring = RingCells();
    colours16_ = NewCells<uint16_t>(ring);
    for (size_t i = 0; i < ring; ++i)
        colours16_[i] = Widen(colours8_[i]);
    colours8_.reset();
    wide_ = true;
}

void TermCells::SwapScreenColours()
{
    for (int r = 0; r < rows_; ++r) {
        const size_t base = LineStart(r);
        for (size_t c = 0; c < size_t(columns_); ++c) {
            if (wide_) {
                const uint16_t v = colours16_[base + c];
                colours16_[base + c] = uint16_t(v >> 8 | v << 8);
            } else {
                const uint8_t v = colours8_[base + c];
                colours8_[base + c] = uint8_t(v >> 4 | v << 4);
            }
        }
    }
    redrawAll_ = true;
}
