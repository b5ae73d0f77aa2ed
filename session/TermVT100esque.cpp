#include "session/TermVT100esque.h"

#include "core/Interactor.h"
#include "core/Options.h"
#include "platform/VirtualKeys.h"
#include "session/Termlog.h"
#include "session/Termselect.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <endian.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Answer texts are handed out in buffers shared by every emulator; callers
// send them before the next call, so one buffer per operation is enough.
char g_answer[100];
char g_encodedChar[8];
char g_encodedKey[8];

constexpr uint16_t DefaultColour = TermState::DefaultColour;

// Characters shown as another: the hyphens and the minus sign as "-", the
// dot operator as a bullet.
inline uint16_t ShownAs(uint32_t code)
{
    switch (code) {
    case 0x2010:
    case 0x2012:
    case 0x2212: return '-';
    case 0x22C5: return 0x2022;
    default: return uint16_t(code);
    }
}

// How many bytes from data on are printable ASCII (0x20 to 0x7F). Sixteen
// bytes are tested at a time (eight without SSE2): a run's length differs
// nearly every time, so each further test may mispredict, and most runs
// end within the first sixteen bytes.
size_t PrintableAsciiRun(const uint8_t *data, size_t length)
{
    constexpr uint64_t high = 0x8080808080808080u;
    size_t i = 0;
#if defined(__SSE2__)
    // As signed bytes, 0x80 and above are negative: one compare finds them
    // and the controls.
    const __m128i space = _mm_set1_epi8(0x20);
    // The first 32 bytes in one test: the runs of cursor-addressed
    // redraws end within them.
    if (length >= 32) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16));
        const unsigned stop = unsigned(_mm_movemask_epi8(_mm_cmplt_epi8(v0, space))) |
                              unsigned(_mm_movemask_epi8(_mm_cmplt_epi8(v1, space))) << 16;
        if (stop)
            return size_t(std::countr_zero(stop));
        i = 32;
    }
    for (; i + 16 <= length; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        if (const unsigned stop = unsigned(_mm_movemask_epi8(_mm_cmplt_epi8(v, space))))
            return i + size_t(std::countr_zero(stop));
    }
#endif
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        // A byte's top bit ends up set when it is 0x80 or above or, adding
        // 0x60 to its low seven bits, when it is below 0x20.
        const uint64_t stop = (w | ~((w & ~high) + 0x6060606060606060u)) & high;
        if (stop) {
            if constexpr (std::endian::native == std::endian::little)
                return i + size_t(std::countr_zero(stop)) / 8;
            else
                return i + size_t(std::countl_zero(stop)) / 8;
        }
    }
    while (i < length && data[i] >= 0x20 && data[i] < 0x80)
        ++i;
    return i;
}

int ClampInt(int64_t v, int lo, int hi)
{
    return int(std::clamp<int64_t>(v, lo, hi));
}

// Precomposed Latin-1 letters for the accents U+0300 to U+030F on the
// capitals A E I O U N Y; the small letter composes 32 higher.
uint16_t Compose(uint16_t base, uint32_t accent)
{
    static const char letters[] = "AEIOUNY";
    static const uint16_t table[6][7] = {
        {0xC0, 0xC8, 0xCC, 0xD2, 0xD9, 0, 0},       // grave
        {0xC1, 0xC9, 0xCD, 0xD3, 0xDA, 0, 0xDD},    // acute
        {0xC2, 0xCA, 0xCE, 0xD4, 0xDB, 0, 0},       // circumflex
        {0xC3, 0, 0, 0xD5, 0, 0xD1, 0},             // tilde
        {0xC4, 0xCB, 0xCF, 0xD6, 0xDC, 0, 0},       // diaeresis
        {0xC5, 0, 0, 0, 0, 0, 0},                   // ring
    };
    int row;
    switch (accent) {
    case 0x300: row = 0; break;
    case 0x301: row = 1; break;
    case 0x302: row = 2; break;
    case 0x303: row = 3; break;
    case 0x308: row = 4; break;
    case 0x30A: row = 5; break;
    default: return 0;
    }
    const bool small = base >= 'a' && base <= 'z';
    const uint16_t capital = small ? uint16_t(base - 32) : base;
    for (int i = 0; i < 7; ++i) {
        if (letters[i] == capital && table[row][i])
            return uint16_t(table[row][i] + (small ? 32 : 0));
    }
    return 0;
}

} // namespace

vt100base::vt100base() = default;
vt100base::~vt100base() = default;

TermSelection &vt100base::Selection()
{
    if (!selection_)
        selection_ = std::make_unique<TermSelection>(*this);
    return *selection_;
}

bool ReleaseEmulator(vt100base *&term)
{
    if (!term)
        return true;
    const bool closed = term->Close();
    term->TakeBuffers(); // the arrays free themselves here
    delete term;
    term = nullptr;
    return closed;
}

// ---------------------------------------------------------------------------
// Construction, start and geometry

void vt100base::Init(TermWindow *window, const _conprofile *profile)
{
    window_ = window;
    if (profile) {
        parser_.SetUTF8((profile->flags & ProfileFlag::UTF8) != 0);
        if (!profile->answerback.isEmpty())
            answerback_ = profile->answerback.toUtf8();
        crosshair_ = (profile->flags2 & ProfileFlag2::CursorCrosshair) != 0;
        noBlink_ = (profile->flags & ProfileFlag::NoBlink) != 0;
        colourSchemeTag_ = profile->colourscheme;
        font_ = profile->font;
    }
    // Fixed pitch in the low bits, the family bits kept.
    font_.pitchAndFamily = uint8_t((font_.pitchAndFamily & 0xF0) | 0x01);

    TermCellMetrics metrics = cell_;
    if (window_) {
        int error = 0;
        if (!window_->MeasureFont(font_, metrics, error)) {
            font_.SetFace(QString()); // let the system pick its default fixed-pitch face
            if (!window_->MeasureFont(font_, metrics, error)) {
                window_->ShowMessage(QString::asprintf("GetTextMetrics failed, errno=%d, font=%s", error,
                                                       qUtf8Printable(font_.Face())),
                                     QStringLiteral("Error"), MB::IconWarning);
            }
        }
    }
    SetCellMetrics(metrics);
    RebuildFontSizes();
    parser_.Reset();

    LoadColourScheme(true);
    state_.alternateScreen = false;

    if (profile && (profile->flags & ProfileFlag::LogByDefault)) {
        const bool quick = window_ && window_->IsQuickConnect();
        StartLogging(Options::Get().LogPath, profile->host, profile->username,
                     quick ? QStringLiteral("Quick Connect") : profile->name, window_ ? window_->SessionNumber() : 0,
                     profile->port);
    }
}

void vt100base::SetCellMetrics(const TermCellMetrics &metrics)
{
    cell_ = metrics;
    cell_.width = std::max(1, cell_.width);
    cell_.height = std::max(1, cell_.height);
    cell_.externalLeading = std::max(0, cell_.externalLeading);
}

void vt100base::ApplyPalette()
{
    for (size_t i = 0; i < 16; ++i)
        palette_[i] = uint32_t(schemeRed_[i]) | uint32_t(schemeGreen_[i]) << 8 | uint32_t(schemeBlue_[i]) << 16;
}

void vt100base::FillExtendedPalette()
{
    static const uint32_t levels[6] = {0, 95, 135, 175, 215, 255};
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                palette_[size_t(16 + 36 * r + 6 * g + b)] = levels[r] | levels[g] << 8 | levels[b] << 16;
    for (uint32_t i = 232; i < 256; ++i) {
        const uint32_t level = 8 + 10 * (i - 232);
        palette_[i] = level | level << 8 | level << 16;
    }
}

void vt100base::GetDefaultColours(int &fgRed, int &fgGreen, int &fgBlue, int &bgRed, int &bgGreen, int &bgBlue)
{
    fgRed = schemeRed_[7];
    fgGreen = schemeGreen_[7];
    fgBlue = schemeBlue_[7];
    bgRed = schemeRed_[0];
    bgGreen = schemeGreen_[0];
    bgBlue = schemeBlue_[0];
}

void vt100base::AllocateBuffers(const TermStart &start, int compareRow, int lastRow, int lastColumn)
{
    FillExtendedPalette();
    horizontalOffset_ = 0;
    windowColumns_ = 0;
    extraHeight_ = start.extraHeight;

    const TermBuffers *inherited = start.inherited;
    if (inherited && (!inherited->characters || !inherited->renditions ||
                      (!inherited->colours8 && !inherited->colours16)))
        inherited = nullptr;
    const int inheritedLastColumn = std::max(0, start.inheritedLastColumn);
    const int inheritedLastRow = std::max(0, start.inheritedLastRow);
    int columns, rows;
    if (!inherited || (inheritedLastColumn == lastColumn && inheritedLastRow == compareRow)) {
        columns = std::max(0, lastColumn) + 1;
        rows = std::max(0, lastRow) + 1;
    } else {
        columns = inheritedLastColumn + 1;
        rows = inheritedLastRow + 1;
    }
    const int scrollback = std::max(0, start.scrollback);
    // A restart copies no more than the inherited size's ring.
    const size_t inheritedCells =
        size_t(inheritedLastColumn + 1) * (size_t(inheritedLastRow) + size_t(scrollback) + 1);
    cells_.Allocate(columns, rows, scrollback, inherited && inherited->colours16, inherited, inheritedCells);

    if (inherited) {
        state_.cursorColumn = std::clamp(start.cursorColumn, 0, columns - 1);
        state_.cursorRow = std::clamp(start.cursorRow, 0, rows - 1);
    } else {
        state_.cursorColumn = 0;
        state_.cursorRow = 0;
    }
    state_.regionTop = 0;
    state_.regionBottom = rows - 1;
    state_.mode = start.newline ? (TermMode::NewLine | TermMode::AutoRepeat | TermMode::LineFeedNewLine)
                                : TermMode::AutoRepeat;
    if (start.pfKeysOnKeypad)
        state_.mode |= TermMode::PFKeysOnKeypad;
    state_.DefaultTabStops(columns);
    state_.attributes = 0;
    state_.colour = DefaultColour;
    state_.charsets[0] = state_.charsets[1] = TermCharset::USASCII;

    if (window_ && !window_->IsMaximised()) {
        const int64_t w = int64_t(columns) * cell_.width;
        const int64_t h = int64_t(rows) * cell_.height;
        window_->ResizeForCells(ClampInt(w, 0, INT_MAX), ClampInt(h, 0, INT_MAX), extraHeight_);
    }
    Paint();
    parser_.AbandonUtf8();
    utf8Reported_ = false;
    state_.mode &= ~TermMode::Selecting;
}

void vt100base::SetHorizontalOffset(int firstColumn)
{
    horizontalOffset_ = std::max(0, firstColumn);
    cells_.SetRedrawAll(true);
}

bool vt100base::WouldResize(int width, int height)
{
    return width / cell_.width != cells_.Columns() || height / cell_.height != cells_.Rows();
}

bool vt100base::ResizeToPixels(int &width, int &height)
{
    pixelWidth_ = width;
    pixelHeight_ = height;
    PaintMargins();
    int newColumns = std::max(1, width / cell_.width);
    const int newRows = std::max(1, height / cell_.height);
    if (windowColumns_) {
        windowColumns_ = newColumns;
        newColumns = cells_.Columns();
    }
    if (IsRunning() && (newColumns != cells_.Columns() || newRows != cells_.Rows()))
        ResizeCells(newColumns, newRows);
    width = cells_.Columns();
    height = cells_.Rows();
    return true;
}

void vt100base::SetFixedColumns(int columns)
{
    if (columns <= 0) {
        const int target = windowColumns_ ? windowColumns_ : cells_.Columns();
        windowColumns_ = 0;
        ResizeCells(target, cells_.Rows());
        horizontalOffset_ = 0;
        cells_.SetRedrawAll(true);
    } else {
        const int windowColumns = windowColumns_ ? windowColumns_ : cells_.Columns();
        ResizeCells(columns, cells_.Rows());
        windowColumns_ = windowColumns;
    }
}

void vt100base::ResizeWindowToCells(int columns, int rows)
{
    if (!window_)
        return;
    const int64_t w = int64_t(std::max(1, columns)) * cell_.width;
    const int64_t h = int64_t(std::max(1, rows)) * cell_.height;
    window_->ResizeForCells(ClampInt(w, 0, INT_MAX), ClampInt(h, 0, INT_MAX), 0);
}

void vt100base::ResizeCells(int newColumns, int newRows)
{
    if (!IsRunning())
        return;
    newColumns = std::max(1, newColumns);
    newRows = std::max(1, newRows);
    const int oldColumns = cells_.Columns();
    if (newColumns == oldColumns && newRows == cells_.Rows())
        return;

    // The stops of the common columns stay; from the old width rounded down
    // to a multiple of 8, every eighth column gets one.
    std::vector<uint8_t> &tabs = state_.tabs;
    tabs.resize(size_t(newColumns) + 1, 0);
    for (size_t c = size_t(oldColumns) + 1; c <= size_t(newColumns); ++c)
        tabs[c] = 0;
    for (size_t c = size_t(oldColumns) / 8 * 8; c + 1 <= size_t(newColumns); c += 8) {
        if (c > 0)
            tabs[c] = 1;
    }

    const int k = cells_.Resize(newColumns, newRows, state_.Pen(), state_.colour);
    state_.cursorRow = ClampInt(int64_t(state_.cursorRow) + k, 0, newRows - 1);
    state_.regionTop = 0;
    state_.regionBottom = newRows - 1;
    ClampCursor();
    Paint();
}

bool vt100base::Close()
{
    log_.reset(); // without the stop lines
    answerback_ = QByteArray();
    state_.tabs.clear();
    state_.tabs.shrink_to_fit();
    closed_ = true;
    return true;
}

TermBuffers vt100base::TakeBuffers()
{
    closed_ = true;
    return cells_.Take();
}

int vt100base::GetEmptyScrollbackLines() const
{
    return int(std::max<int64_t>(0, int64_t(cells_.Scrollback()) - cells_.ScrolledLines()));
}

void vt100base::SetViewTop(int line)
{
    const size_t top = size_t(std::clamp(line, 0, cells_.Scrollback())) * size_t(cells_.Columns());
    if (top != cells_.ViewTop()) {
        cells_.SetViewTop(top);
        cells_.SetRedrawAll(true);
    }
}

void vt100base::ShowSavedPage(int deltaLines)
{
    const int line = GetViewTop();
    // Never above the first scroll-back line that holds text, never below the live screen.
    const int target = deltaLines < 0
                           ? std::min(line, std::max(GetEmptyScrollbackLines(), line + deltaLines))
                           : std::max(line, std::min(cells_.Scrollback(), line + deltaLines));
    SetViewTop(target);
    if (window_)
        window_->Redraw();
}

QString vt100base::GetBufferLineText(int line) const
{
    const size_t start = cells_.BufferIndex(int64_t(line) * cells_.Columns());
    return QString(reinterpret_cast<const QChar *>(cells_.Chars() + start), cells_.Columns());
}

// ---------------------------------------------------------------------------
// Screen operations

void vt100base::Index()
{
    if (state_.cursorRow != state_.regionBottom) {
        if (state_.cursorRow < cells_.Rows() - 1)
            ++state_.cursorRow;
        return;
    }
    if (selection_)
        selection_->BeforeScroll(state_.regionTop, state_.regionBottom, true);
    cells_.ScrollUp(state_.regionTop, state_.regionBottom, state_.Pen(), state_.colour);
    if (selection_)
        selection_->AfterScroll();
}

void vt100base::ReverseIndex()
{
    if (state_.cursorRow != state_.regionTop) {
        if (state_.cursorRow > 0)
            --state_.cursorRow;
        return;
    }
    if (selection_)
        selection_->BeforeScroll(state_.regionTop, state_.regionBottom, false);
    cells_.ScrollDown(state_.regionTop, state_.regionBottom, state_.Pen(), state_.colour);
    if (selection_)
        selection_->AfterScroll();
}

void vt100base::CancelPendingWrap()
{
    state_.cursorColumn = std::min(state_.cursorColumn, cells_.LastUsableColumn(state_.cursorRow));
}

void vt100base::SwitchToWideColour()
{
    if (cells_.IsWide())
        return;
    cells_.SwitchToWide();
    state_.WidenColours(&TermCells::Widen);
}

void vt100base::CarryOutPendingWrap()
{
    const int last = cells_.LastUsableColumn(state_.cursorRow);
    if (state_.cursorColumn <= last)
        return;
    if (!state_.alternateScreen)
        cells_.SetLineFlag(state_.cursorRow, 0);
    if (state_.mode & TermMode::AutoWrapOff) {
        state_.cursorColumn = last;
    } else {
        state_.cursorColumn = 0;
        Index();
    }
}

void vt100base::InsertCells(int64_t count)
{
    CarryOutPendingWrap();
    const int n = int(std::min<int64_t>(count, cells_.Columns() - state_.cursorColumn));
    if (n > 0)
        cells_.InsertCells(state_.cursorRow, state_.cursorColumn, n, state_.Pen(), state_.colour);
}

void vt100base::DeleteCells(int64_t count)
{
    CarryOutPendingWrap();
    const int n = int(std::min<int64_t>(count, cells_.Columns() - state_.cursorColumn));
    if (n > 0)
        cells_.DeleteCells(state_.cursorRow, state_.cursorColumn, n, state_.colour);
}

void vt100base::Reset()
{
    if (!IsRunning())
        return;
    const int rows = cells_.Rows();
    state_.Reset(rows, cells_.Columns());
    for (int r = 0; r < rows; ++r)
        cells_.ClearLine(r, 0, DefaultColour);
    cells_.MarkAllDirty();
    cells_.SetRedrawAll(true);
    parser_.Reset();
}

// ---------------------------------------------------------------------------
// Carrying out the parser's events

const char *vt100base::ReceiveByte(uint8_t b)
{
    if (!IsRunning())
        return nullptr;
    if (b >= 0x20 && b < 0x80 && parser_.IsIdle()) {
        // Plain text, the bulk of a session, straight to the cells.
        if (log_)
            LogChar(b);
        PutCell(b);
        return nullptr;
    }
    if (b == 0x1B) {
        repeatGraphic_ = lastGraphic_;
        lastGraphic_ = 0;
    }
    return Dispatch(parser_.Feed(b));
}

const char *vt100base::Dispatch(const TermParser::Step &step)
{
    // Partial characters and the bytes of a sequence give no event; the
    // escape that opened the sequence has ended the character's turn.
    if (step.event != TermParser::Event::Print && step.event != TermParser::Event::None)
        lastGraphic_ = 0;
    for (int i = 0; i < step.invalid; ++i)
        Utf8Invalid();
    switch (step.event) {
    case TermParser::Event::None: break;
    case TermParser::Event::Print: PrintChar(step.code); break;
    case TermParser::Event::Control: return Control(step.byte);
    case TermParser::Event::Escape: return EscapeFinal(step.byte);
    case TermParser::Event::CSI: return CSIFinal(step.byte);
    case TermParser::Event::LineSize: SetLineSize(step.byte); break;
    case TermParser::Event::Designate: state_.Designate(int(step.code), step.byte); break;
    case TermParser::Event::VT52Address: {
        const int base = (state_.mode & TermMode::Origin) ? state_.regionTop : 0;
        const int row = std::min(base + int(step.code), state_.regionBottom);
        const int column = step.byte;
        state_.cursorRow = row;
        state_.cursorColumn = column == 0 ? 0 : std::min(column, cells_.LastUsableColumn(row));
        break;
    }
    case TermParser::Event::SetPalette: SetPalette(step.byte, step.code); break;
    case TermParser::Event::ResetPalette:
        ApplyPalette();
        cells_.SetRedrawAll(true);
        break;
    case TermParser::Event::SoftReset: state_.SoftReset(cells_.Rows()); break;
    }
    return nullptr;
}

// A run of text at p[i] (idle parser, a byte from 0x20 up): returns where
// it ends, or i when the byte path must take the byte (a broken or rare
// UTF-8 form).
inline size_t vt100base::ReceiveText(const uint8_t *p, size_t i, size_t length)
{
    if (p[i] < 0x80) {
        const size_t j = i + 1 + PrintableAsciiRun(p + i + 1, length - i - 1);
#if defined(__SSE2__)
        // A short run that fits in the line and an erase to the line's end
        // after it, as full-screen programs redraw lines, go in one pass.
        const size_t k = j - i;
        if (k <= 32 && i + 32 <= length && j + 3 <= length && p[j] == 0x1B && p[j + 1] == '[' && p[j + 2] == 'K' &&
            !log_ && !(state_.mode & TermMode::Insert) && !state_.MapsCharacters() &&
            size_t(state_.cursorColumn) + k <= size_t(cells_.LastUsableColumn(state_.cursorRow)) + 1) {
            cells_.WriteShortAndEraseRest(state_.cursorRow, state_.cursorColumn, p + i, k, state_.Pen(),
                                          state_.colour);
            state_.cursorColumn += int(k);
            lastGraphic_ = 0; // the erase came after the text
            return j + 3;
        }
#endif
        PrintRun(p + i, j - i, length - i);
        return j;
    }
    // Decoded characters go in runs as well, a buffer at a time.
    char16_t decoded[512];
    size_t count = 0;
    const size_t used = parser_.DecodeRun(p + i, length - i, decoded, std::size(decoded), count);
    if (used)
        PrintRun(decoded, count);
    return i + used;
}

void vt100base::Receive(const char *data, size_t length, QByteArray &answers)
{
    // Nothing is shown before the start or after the close (ReceiveByte
    // drops every byte then too), and nothing received changes that.
    if (!IsRunning())
        return;
    const auto *p = reinterpret_cast<const uint8_t *>(data);
    size_t i = 0;
    // Only the byte machine opens a sequence; every other step below leaves
    // the parser idle.
    bool idle = parser_.IsIdle();
    while (i < length) {
        const uint8_t b = p[i];
        if (!idle) {
            // Inside a sequence the byte machine goes on with it; an escape
            // starts a new one.
            if (b == 0x1B)
                repeatGraphic_ = lastGraphic_;
        } else if (b == 0x1B) {
            repeatGraphic_ = lastGraphic_;
            lastGraphic_ = 0;
            if (i + 2 < length && p[i + 1] == '[') {
                // Cursor addressing, the commonest sequence of full-screen
                // redraws, has a scan of its own.
                if (const size_t used = parser_.ScanCursorPosition(p + i, length - i)) {
                    i += used;
                    SetCursorPosition(std::max<uint32_t>(parser_.Param(0), 1), std::max<uint32_t>(parser_.Param(1), 1));
                    // Text nearly always follows: taken here, the next
                    // step is foreseen better than by the common one.
                    if (i < length && p[i] >= 0x20)
                        i = ReceiveText(p, i, length);
                    continue;
                }
                // A pen change seen before, the commonest sequence of
                // coloured output, goes by its bytes alone.
                uint64_t key = 0;
                if (i + 8 <= length && !cells_.IsWide()) {
                    std::memcpy(&key, p + i, 8);
                    key = le64toh(key);
                    const uint64_t x = key ^ 0x6D6D6D6D6D6D6D6Dull; // zero bytes where an "m" is
                    const uint64_t m = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull & ~0xFFFFull;
                    // The first flagged byte is an "m" for sure (only bytes
                    // after a true one may be flagged wrongly).
                    const int bits = m ? std::countr_zero(m) + 1 : 0; // through the "m"'s top bit
                    key = m ? key & (~0ull >> (64 - bits)) : 0;
                    const KnownPenChange &known = knownPenChanges_[size_t((key * 0x9E3779B97F4A7C15ull) >> 58)];
                    if (key && known.key == key) {
                        state_.ChangePen(known.change);
                        i += size_t(bits / 8);
                        if (i < length && p[i] >= 0x20)
                            i = ReceiveText(p, i, length);
                        continue;
                    }
                }
                // Whole control sequences skip the byte-at-a-time machine, and
                // the event's dispatch: a scan gives a control sequence or nothing.
                TermParser::Step step;
                if (const size_t used = parser_.ScanCSI(p + i, length - i, step)) {
                    i += used;
                    // The sequences of full-screen redraws are carried out here,
                    // without the dispatch of every control sequence; the pen
                    // changes of coloured output go by the table alone. The
                    // "?" forms take the full path, which knows them.
                    switch (parser_.IsPrivate() ? 0 : step.byte) {
                    case 'H':
                        SetCursorPosition(std::max<uint32_t>(parser_.Param(0), 1),
                                          std::max<uint32_t>(parser_.Param(1), 1));
                        continue;
                    case 'K':
                        EraseInLine(parser_.Param(0));
                        continue;
                    case 'm': {
                        TermState::PenChange change;
                        if (cells_.IsWide() || !TermState::NarrowPenChange(parser_.Params(), parser_.ParamCount(), change))
                            break;
                        state_.ChangePen(change);
                        // Kept for the next time when its key holds it (it
                        // does whenever there is one: the scan stops at the
                        // first byte the "m" may be).
                        if (key)
                            knownPenChanges_[size_t((key * 0x9E3779B97F4A7C15ull) >> 58)] = {key, change};
                        continue;
                    }
                    default:
                        break;
                    }
                    if (const char *answer = CSIFinal(step.byte))
                        answers.append(answer);
                    continue;
                }
            } else if (i + 2 < length && (p[i + 1] == '(' || p[i + 1] == ')') && p[i + 2] >= 0x20) {
                // G0 and G1 designations, which line drawing switches on and
                // off all the time.
                state_.Designate(p[i + 1] == '(' ? 0 : 1, p[i + 2]);
                i += 3;
                continue;
            }
        } else if (b >= 0x20) {
            if (const size_t j = ReceiveText(p, i, length); j != i) {
                i = j;
                continue;
            }
        } else {
            // Line ends and the other controls need no parser step when
            // none is open; the commonest go without the jump table.
            lastGraphic_ = 0;
            if (b == 0x0D && !log_) {
                state_.cursorColumn = 0;
            } else if (b == 0x0F) {
                state_.attributes &= ~TermState::ShiftOut;
            } else if (const char *answer = Control(b)) {
                answers.append(answer);
            }
            ++i;
            continue;
        }
        // The byte machine, as ReceiveByte runs it (the escape that opened
        // a sequence has been seen above).
        if (const char *answer = Dispatch(parser_.Feed(b)))
            answers.append(answer);
        idle = parser_.IsIdle();
        ++i;
    }
}

void vt100base::SetLineSize(uint8_t b)
{
    const int row = state_.cursorRow;
    switch (b) {
    case '3': cells_.SetLineSize(row, TermRendition::DoubleHeightUpper); break;
    case '4': cells_.SetLineSize(row, TermRendition::DoubleHeightLower); break;
    case '5': cells_.SetLineSize(row, 0); break;
    case '6': cells_.SetLineSize(row, TermRendition::DoubleWidth); break;
    case '8': cells_.FillScreen('E', state_.Pen(), state_.colour); return; // alignment pattern
    default: return;
    }
    cells_.SetRedrawAll(true);
}

void vt100base::SetPalette(int index, uint32_t rgb)
{
    palette_[size_t(index & 0xFF)] = rgb;
    cells_.SetRedrawAll(true);
}

const char *vt100base::Control(uint8_t b)
{
    switch (b) {
    case 0x00:
        return nullptr;
    case 0x05:
        if (answerback_.isEmpty())
            return "Corvantel\n";
        {
            const size_t n = std::min<size_t>(size_t(answerback_.size()), 98);
            std::memcpy(g_answer, answerback_.constData(), n);
            g_answer[n] = '\n';
            g_answer[n + 1] = 0;
        }
        return g_answer;
    case 0x07:
        if (window_)
            window_->Bell();
        return nullptr;
    case 0x08:
        if (log_)
            log_->Backspace();
        CancelPendingWrap();
        if (state_.cursorColumn > 0)
            --state_.cursorColumn;
        return nullptr;
    case 0x09: {
        CancelPendingWrap();
        const int last = cells_.LastUsableColumn(state_.cursorRow);
        if (state_.cursorColumn < last) {
            int c = state_.cursorColumn + 1;
            while (c < last && !state_.tabs[size_t(c)])
                ++c;
            state_.cursorColumn = c;
        }
        return nullptr;
    }
    case 0x0A:
    case 0x0B:
    case 0x0C:
        cells_.SetLineFlag(state_.cursorRow, 1);
        CancelPendingWrap();
        Index();
        if (state_.mode & TermMode::NewLine)
            state_.cursorColumn = 0;
        return nullptr;
    case 0x0D:
        if (log_)
            LogChar('\r');
        state_.cursorColumn = 0;
        return nullptr;
    case 0x0E:
        state_.attributes |= TermState::ShiftOut;
        return nullptr;
    case 0x0F:
        state_.attributes &= ~TermState::ShiftOut;
        return nullptr;
    default:
        PrintChar(b);
        lastGraphic_ = 0; // shown, but no graphic character to repeat
        return nullptr;
    }
}

const char *vt100base::EscapeFinal(uint8_t b)
{
    const bool vt52 = (state_.mode & TermMode::VT52) != 0;
    const int rows = cells_.Rows();
    const int columns = cells_.Columns();
    switch (b) {
    case '7': state_.SaveCursor(true); break;
    case '8': state_.RestoreCursor(true, rows, columns); break;
    case '<': state_.mode &= ~TermMode::VT52; break;
    case '=': state_.mode |= TermMode::KeypadApp; break;
    case '>': state_.mode &= ~TermMode::KeypadApp; break;
    case 'A':
        CancelPendingWrap();
        if (state_.cursorRow > state_.regionTop)
            --state_.cursorRow;
        break;
    case 'B':
        CancelPendingWrap();
        if (state_.cursorRow < state_.regionBottom)
            ++state_.cursorRow;
        break;
    case 'C':
        CancelPendingWrap();
        if (state_.cursorColumn < columns - 1)
            ++state_.cursorColumn;
        break;
    case 'D':
        CancelPendingWrap();
        if (!vt52)
            Index();
        else if (state_.cursorColumn > 0)
            --state_.cursorColumn;
        break;
    case 'E':
        Index();
        state_.cursorColumn = 0;
        break;
    case 'F':
    case 'G':
        state_.attributes &= ~TermState::ShiftOut;
        state_.charsets[0] = b == 'F' ? TermCharset::DECGraphics : TermCharset::USASCII;
        break;
    case 'H':
        if (vt52) {
            state_.cursorColumn = 0;
            state_.cursorRow = state_.regionTop;
        } else {
            state_.tabs[size_t(state_.cursorColumn)] = 1;
        }
        break;
    case 'I':
        cells_.SetLineFlag(state_.cursorRow, 1);
        CancelPendingWrap();
        ReverseIndex();
        break;
    case 'J':
        EraseInScreen(0);
        break;
    case 'K':
        EraseCells(state_.cursorRow, state_.cursorColumn, columns - 1);
        break;
    case 'M':
        cells_.SetLineFlag(state_.cursorRow, 1);
        CancelPendingWrap();
        if (state_.cursorRow > state_.regionTop)
            --state_.cursorRow;
        else
            ReverseIndex();
        break;
    case 'Z':
        return vt52 ? "\033/Z" : "\033[?1;2c";
    case 'c':
        Reset();
        break;
    default:
        break;
    }
    return nullptr;
}

const char *vt100base::CSIFinal(uint8_t b)
{
    // The "?" forms mean something only as the DEC modes and the selective
    // erases; never the function without it. Nothing here is protected
    // from a selective erase, so it erases as the plain one does.
    if (parser_.IsPrivate() && b != 'h' && b != 'l' && b != 'J' && b != 'K')
        return nullptr;
    const int64_t n = parser_.CountParam();
    const int columns = cells_.Columns();
    switch (b) {
    case '@': InsertCells(n); break;
    case 'A':
    case 'B':
    case 'E':
    case 'F': MoveCursorVertically(b, n); break;
    case 'C':
    case 'D':
        CancelPendingWrap();
        state_.cursorColumn = ClampInt(int64_t(state_.cursorColumn) + (b == 'C' ? n : -n), 0, columns - 1);
        break;
    case 'G':
    case '`':
        state_.cursorColumn = ClampInt(int64_t(std::max<uint32_t>(parser_.Param(0), 1)) - 1, 0, columns - 1);
        break;
    case 'H':
    case 'f': SetCursorPosition(std::max<uint32_t>(parser_.Param(0), 1), std::max<uint32_t>(parser_.Param(1), 1)); break;
    case 'J': EraseInScreen(parser_.Param(0)); break;
    case 'K': EraseInLine(parser_.Param(0)); break;
    case 'L':
    case 'M': InsertDeleteLines(b == 'L', n); break;
    case 'P': DeleteCells(n); break;
    case 'S':
    case 'T': ScrollRegion(b == 'S', n); break;
    case 'b': Repeat(n); break;
    case 'X':
        if (state_.cursorColumn <= cells_.LastUsableColumn(state_.cursorRow))
            EraseCells(state_.cursorRow, state_.cursorColumn,
                       int(std::min<int64_t>(int64_t(state_.cursorColumn) + n - 1, columns - 1)));
        break;
    case 'Z': {
        CancelPendingWrap();
        const int64_t count = std::min<int64_t>(n, columns);
        for (int64_t i = 0; i < count && state_.cursorColumn > 0; ++i) {
            --state_.cursorColumn;
            while (state_.cursorColumn > 0 && !state_.tabs[size_t(state_.cursorColumn)])
                --state_.cursorColumn;
        }
        break;
    }
    case 'c': return "\033[?1;2c";
    case 'd': {
        const int64_t base = (state_.mode & TermMode::Origin) ? state_.regionTop : 0;
        state_.cursorRow = ClampInt(base + std::max<uint32_t>(parser_.Param(0), 1) - 1, 0, cells_.Rows() - 1);
        ClampCursor();
        break;
    }
    case 'g':
        if (parser_.Param(0) == 0)
            state_.tabs[size_t(state_.cursorColumn)] = 0;
        else if (parser_.Param(0) == 3)
            std::fill(state_.tabs.begin(), state_.tabs.end(), uint8_t(0));
        break;
    case 'h':
    case 'l': SetModes(b == 'h'); break;
    case 'm':
        state_.SelectGraphicRendition(parser_.Params(), parser_.ParamCount(), Supports256Colours(), cells_.IsWide(),
                                      switchToWide_);
        break;
    case 'n': return Report(parser_.Param(0));
    case 'q': SetKeyboardLeds(); break;
    case 'r': SetScrollingRegion(); break;
    case 's': state_.SaveCursor(false); break;
    case 'u': state_.RestoreCursor(false, cells_.Rows(), columns); break;
    case 'x': return parser_.Param(0) == 1 ? "\033[3;1;1;120;120;1;255x" : "\033[2;1;1;120;120;1;255x";
    default: break;
    }
    return nullptr;
}

void vt100base::Repeat(int64_t count)
{
    const uint16_t code = repeatGraphic_;
    if (!code)
        return;
    // Past what the screen can hold, more of the character changes nothing
    // but the scroll-back: without automatic wrap the line's last cell is
    // written again and again; with it, once the cursor has come to the
    // last row the lines fill with the character, and from then on every
    // further line only scrolls another like it (or overwrites the last
    // row, below the scrolling region). The count is cut to that, keeping
    // where in a line the cursor ends.
    const int columns = cells_.Columns();
    const int rows = cells_.Rows();
    const int64_t room = std::max(0, cells_.LastUsableColumn(state_.cursorRow) + 1 - state_.cursorColumn);
    if (state_.mode & TermMode::AutoWrapOff) {
        count = std::min<int64_t>(count, std::max<int64_t>(room, 1));
    } else {
        const int64_t settled = room + (2 * int64_t(rows) + 1) * columns;
        const int64_t period =
            state_.cursorRow > state_.regionBottom ? cells_.LastUsableColumn(rows - 1) + 1 : columns;
        if (count > settled)
            count = settled + (count - settled) % period;
    }
    std::array<char16_t, 256> run;
    run.fill(code);
    while (count > 0) {
        const size_t k = size_t(std::min<int64_t>(count, int64_t(run.size())));
        PrintRun(run.data(), k);
        count -= int64_t(k);
    }
    // A second REP has nothing to repeat, as on xterm.
    lastGraphic_ = 0;
}

void vt100base::MoveCursorVertically(uint8_t final, int64_t n)
{
    CancelPendingWrap();
    int &row = state_.cursorRow;
    const int last = cells_.Rows() - 1;
    if (final == 'A' || final == 'F') {
        // Stops at the region top from inside or below the region, at row 0 from above it.
        row = ClampInt(int64_t(row) - n, row >= state_.regionTop ? state_.regionTop : 0, last);
    } else {
        row = ClampInt(int64_t(row) + n, 0, row <= state_.regionBottom ? state_.regionBottom : last);
    }
    if (final == 'E' || final == 'F')
        state_.cursorColumn = 0;
}

void vt100base::SetCursorPosition(int64_t row1, int64_t column1)
{
    int row;
    if (state_.mode & TermMode::Origin)
        row = ClampInt(state_.regionTop + row1 - 1, 0, state_.regionBottom);
    else
        row = ClampInt(row1 - 1, 0, cells_.Rows() - 1);
    if (row != state_.cursorRow)
        cells_.SetLineFlag(state_.cursorRow, 1);
    state_.cursorRow = row;
    state_.cursorColumn = ClampInt(column1 - 1, 0, cells_.LastUsableColumn(row));
}

void vt100base::EraseInScreen(uint32_t which)
{
    const int rows = cells_.Rows();
    const int last = cells_.Columns() - 1;
    switch (which) {
    case 0:
        EraseCells(state_.cursorRow, state_.cursorColumn, last);
        cells_.EraseRows(state_.cursorRow + 1, rows - 1, state_.Pen(), state_.colour);
        break;
    case 1:
        cells_.EraseRows(0, state_.cursorRow - 1, state_.Pen(), state_.colour);
        EraseCells(state_.cursorRow, 0, state_.cursorColumn);
        break;
    case 2: cells_.EraseRows(0, rows - 1, state_.Pen(), state_.colour); break;
    default:
        break;
    }
}

void vt100base::EraseInLine(uint32_t which)
{
    const int row = state_.cursorRow;
    switch (which) {
    case 0: EraseCells(row, state_.cursorColumn, cells_.Columns() - 1, true); break;
    case 1: EraseCells(row, 0, state_.cursorColumn, true); break;
    case 2: EraseCells(row, 0, cells_.Columns() - 1, true); break;
    default: break;
    }
}

void vt100base::InsertDeleteLines(bool insert, int64_t n)
{
    if (state_.cursorRow > state_.regionBottom)
        return;
    // The region is narrowed to start at the cursor for the duration.
    const int count = int(std::min<int64_t>(n, state_.regionBottom - state_.cursorRow + 1));
    const int top = state_.regionTop;
    const int row = state_.cursorRow;
    if (!insert && !selection_) {
        cells_.ScrollUp(row, state_.regionBottom, state_.Pen(), state_.colour, count);
        return;
    }
    state_.regionTop = row;
    if (!insert)
        state_.cursorRow = state_.regionBottom;
    for (int i = 0; i < count; ++i) {
        if (insert)
            ReverseIndex();
        else
            Index();
    }
    state_.regionTop = top;
    state_.cursorRow = row;
}

void vt100base::ScrollRegion(bool up, int64_t n)
{
    // Beyond the region's height every further step only repeats a blank screen.
    const int count = int(std::min<int64_t>(n, state_.regionBottom - state_.regionTop + 1));
    if (up && !selection_) {
        cells_.ScrollUp(state_.regionTop, state_.regionBottom, state_.Pen(), state_.colour, count);
        return;
    }
    const int row = state_.cursorRow;
    state_.cursorRow = up ? state_.regionBottom : state_.regionTop;
    for (int i = 0; i < count; ++i) {
        if (up)
            Index();
        else
            ReverseIndex();
    }
    state_.cursorRow = row;
}

void vt100base::SetScrollingRegion()
{
    const int rows = cells_.Rows();
    const uint32_t p1 = parser_.Param(0);
    const uint32_t p2 = parser_.Param(1);
    state_.regionTop = (p1 >= 1 && p1 <= uint32_t(rows - 1)) ? int(p1) - 1 : 0;
    state_.regionBottom =
        (p2 >= uint32_t(state_.regionTop + 1) && p2 <= uint32_t(rows)) ? int(p2) - 1 : rows - 1;
    state_.cursorColumn = 0;
    state_.cursorRow = state_.regionTop;
}

const char *vt100base::Report(uint32_t which)
{
    if (which == 5)
        return "\033[0n";
    if (which == 6) {
        std::snprintf(g_answer, sizeof g_answer, "\033[%d;%dR", state_.cursorRow + 1, state_.cursorColumn + 1);
        return g_answer;
    }
    return nullptr;
}

void vt100base::SetKeyboardLeds()
{
    for (int i = 0; i < parser_.ParamCount(); ++i) {
        const uint32_t p = parser_.Param(i);
        if (p == 0)
            state_.mode &= ~TermMode::Leds;
        else if (p <= 4)
            state_.mode |= TermMode::Led1 << (p - 1);
    }
    if (window_)
        window_->TerminalHook();
}

void vt100base::SetModes(bool on)
{
    for (int i = 0; i < parser_.ParamCount(); ++i) {
        const uint32_t p = parser_.Param(i);
        if (parser_.IsPrivate()) {
            SetPrivateMode(p, on);
            continue;
        }
        switch (p) {
        case 2: state_.SetModeBits(TermMode::KeyboardAction, on); break;
        case 4: state_.SetModeBits(TermMode::Insert, on); break;
        case 12: state_.SetModeBits(TermMode::SendReceive, on); break;
        case 20: state_.SetModeBits(TermMode::LineFeedNewLine | TermMode::NewLine, on); break;
        default: break;
        }
    }
}

void vt100base::SetPrivateMode(uint32_t p, bool on)
{
    uint32_t &mode = state_.mode;
    switch (p) {
    case 1: state_.SetModeBits(TermMode::CursorKeysApp, on); break;
    case 2: state_.SetModeBits(TermMode::VT52, !on); break;
    case 3:
        // Either setting clears the screen and homes the cursor, as on a
        // VT100, also when the width stays: programs rely on it for a
        // fresh page.
        EraseInScreen(2);
        SetCursorPosition(1, 1);
        if (on != ((mode & TermMode::Columns132) != 0)) {
            state_.SetModeBits(TermMode::Columns132, on);
            ResizeWindowToCells(on ? 132 : 80, cells_.Rows());
        }
        break;
    case 4: state_.SetModeBits(TermMode::SmoothScroll, on); break;
    case 5:
        if (on != ((mode & TermMode::ReverseScreen) != 0)) {
            state_.colour = on ? (cells_.IsWide() ? 0x700 : 0x70) : DefaultColour;
            cells_.SwapScreenColours();
            state_.SetModeBits(TermMode::ReverseScreen, on);
        }
        break;
    case 6: state_.SetModeBits(TermMode::Origin, on); break;
    case 7: state_.SetModeBits(TermMode::AutoWrapOff, !on); break;
    case 8: state_.SetModeBits(TermMode::AutoRepeat, on); break;
    case 18: state_.SetModeBits(TermMode::PrintFormFeed, on); break;
    case 19: state_.SetModeBits(TermMode::PrintExtent, on); break;
    case 25: state_.SetModeBits(TermMode::CursorHidden, !on); break;
    case 47:
    case 1047:
    case 1048:
    case 1049: state_.alternateScreen = on; break;
    default: break;
    }
}

// ---------------------------------------------------------------------------
// Printing

void vt100base::Utf8Invalid()
{
    if (!utf8Reported_) {
        utf8Reported_ = true;
        if (window_)
            window_->SetStatusMessage(
                QStringLiteral("An invalid UTF-8 character was received.  The host may not be sending UTF-8."));
    }
    PrintChar(0xFFFD);
}

void vt100base::PrintChar(uint32_t code)
{
    if (log_)
        LogChar(code);
    // A cell holds one UTF-16 unit: what does not fit shows as the replacement character.
    if (code > 0xFFFF)
        code = 0xFFFD;
    code = ShownAs(code);
    if (code >= 0x300 && code <= 0x30F && state_.cursorColumn > 0) {
        // The accent joins the letter before the cursor, also when a wrap is pending.
        const int column = std::min(state_.cursorColumn, cells_.Columns()) - 1;
        const size_t i = cells_.ScreenIndex(state_.cursorRow, column);
        if (const uint16_t composed = Compose(cells_.Char(i), code)) {
            cells_.SetChar(i, composed);
            cells_.MarkDirty(state_.cursorRow, column);
            return;
        }
    }
    // A REP after an accent repeats the letter before it, as on xterm.
    const uint16_t letter = lastGraphic_;
    PutCell(uint16_t(code));
    if (code >= 0x300 && code <= 0x30F)
        lastGraphic_ = letter;
}

void vt100base::PutCell(uint16_t code)
{
    lastGraphic_ = code;
    CarryOutPendingWrap();
    if ((state_.mode & TermMode::Insert) && state_.cursorColumn < cells_.LastUsableColumn(state_.cursorRow))
        InsertCells(1);
    cells_.Put(state_.cursorRow, state_.cursorColumn, state_.Map(code), state_.Pen(), state_.colour);
    ++state_.cursorColumn;
}

template <typename Code> void vt100base::PrintRun(const Code *data, size_t length, size_t readable)
{
    if (log_) {
        if constexpr (sizeof(Code) == 1) {
            log_->WriteAscii(data, length);
        } else {
            for (size_t j = 0; j < length; ++j)
                LogChar(data[j]);
        }
    }
    if constexpr (sizeof(Code) == 2) {
        // Characters shown as others are rare: a run without any (tested
        // a vector at a time) is copied as it is.
        bool any = false;
        for (size_t j = 0; j < length; ++j) {
            const uint16_t c = data[j];
            any |= (c == 0x2010) | (c == 0x2012) | (c == 0x2212) | (c == 0x22C5);
        }
        if (any) {
            PrintRunAs(data, length, [](uint16_t c) { return ShownAs(c); });
            return;
        }
    }
    PrintRunAs(data, length, [](uint16_t c) { return c; }, readable);
}

template <typename Code, typename Shown>
void vt100base::PrintRunAs(const Code *data, size_t length, Shown shown, size_t readable)
{
    if (length)
        lastGraphic_ = shown(uint16_t(data[length - 1]));
    while (length) {
        const int row = state_.cursorRow;
        const int last = cells_.LastUsableColumn(row);
        if (state_.cursorColumn > last || (state_.mode & TermMode::Insert)) {
            PutCell(shown(uint16_t(*data++)));
            --length;
            readable -= std::min<size_t>(readable, 1);
            continue;
        }
        const size_t k = std::min(length, size_t(last + 1 - state_.cursorColumn));
#if defined(__SSE2__)
        // Short runs of bytes shown as they are (readable is 0 for any
        // other) go as one piece without a branch on their length.
        if constexpr (sizeof(Code) == 1) {
            if (k <= 16 && readable >= 16 && !state_.MapsCharacters()) {
                cells_.WriteShort(row, state_.cursorColumn, data, k, state_.Pen(), state_.colour);
                state_.cursorColumn += int(k);
                data += k;
                length -= k;
                readable -= k;
                continue;
            }
        }
#endif
        if (state_.MapsCharacters()) [[unlikely]] {
            const uint8_t set = state_.ActiveSet();
            bool mapped = false;
            if constexpr (sizeof(Code) == 1) {
                // Bytes through the graphics set, as full-screen programs
                // draw their frames without UTF-8, by one look-up each.
                if (set == TermCharset::DECGraphics) {
                    cells_.Write(row, state_.cursorColumn, data, k,
                                 [](uint16_t c) { return TermState::MapGraphicsByte(uint8_t(c)); }, state_.Pen(),
                                 state_.colour);
                    mapped = true;
                }
            }
            if (!mapped)
                cells_.Write(row, state_.cursorColumn, data, k,
                             [set, shown](uint16_t c) { return TermState::Map(set, shown(c)); }, state_.Pen(),
                             state_.colour);
        } else {
            cells_.Write(row, state_.cursorColumn, data, k, shown, state_.Pen(), state_.colour);
        }
        state_.cursorColumn += int(k);
        data += k;
        length -= k;
        readable -= std::min(readable, k);
    }
}

// ---------------------------------------------------------------------------
// Key and character encoding

const char *vt100base::EncodeChar(char16_t code, int *length)
{
    auto result = [length](const char *text, int n) {
        if (length)
            *length = n;
        return text;
    };
    if ((state_.mode & TermMode::KeyRepeating) && !(state_.mode & TermMode::AutoRepeat))
        return result(nullptr, 0);
    if (code == 13 && (state_.mode & TermMode::LineFeedNewLine))
        return result("\r\n", 2);
    if (parser_.IsUTF8() && (code >= 0x80 || pendingHighSurrogate_)) {
        // UTF-8 has no surrogates: a pair becomes one four-byte character,
        // and a unit without its partner the replacement character.
        int n = 0;
        auto put = [&n](uint32_t c) {
            if (c < 0x80) {
                g_encodedChar[n++] = char(c);
            } else if (c < 0x800) {
                g_encodedChar[n++] = char(0xC0 | c >> 6);
                g_encodedChar[n++] = char(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                g_encodedChar[n++] = char(0xE0 | c >> 12);
                g_encodedChar[n++] = char(0x80 | (c >> 6 & 0x3F));
                g_encodedChar[n++] = char(0x80 | (c & 0x3F));
            } else {
                g_encodedChar[n++] = char(0xF0 | c >> 18);
                g_encodedChar[n++] = char(0x80 | (c >> 12 & 0x3F));
                g_encodedChar[n++] = char(0x80 | (c >> 6 & 0x3F));
                g_encodedChar[n++] = char(0x80 | (c & 0x3F));
            }
        };
        const char16_t high = pendingHighSurrogate_;
        pendingHighSurrogate_ = 0;
        if (high && code >= 0xDC00 && code <= 0xDFFF) {
            put(0x10000 + ((uint32_t(high) - 0xD800) << 10) + (uint32_t(code) - 0xDC00));
        } else {
            if (high)
                put(0xFFFD);
            if (code >= 0xD800 && code <= 0xDBFF)
                pendingHighSurrogate_ = code;
            else
                put(code >= 0xDC00 && code <= 0xDFFF ? 0xFFFD : code);
        }
        g_encodedChar[n] = 0;
        return result(n ? g_encodedChar : nullptr, n);
    }
    g_encodedChar[0] = char(code & 0xFF);
    g_encodedChar[1] = 0;
    return result(g_encodedChar, 1);
}

const char *vt100base::EncodeKey(int virtualKey, uint8_t modifiers, int *length)
{
    const char *out = nullptr;
    auto done = [&out, length]() {
        if (length)
            *length = out ? int(std::strlen(out)) : 0;
        return out;
    };
    if ((state_.mode & TermMode::KeyRepeating) && !(state_.mode & TermMode::AutoRepeat))
        return done();
    const bool vt52 = (state_.mode & TermMode::VT52) != 0;
    const bool cursorApp = (state_.mode & TermMode::CursorKeysApp) != 0;
    const bool keypadApp = (state_.mode & TermMode::KeypadApp) != 0;
    const bool pfKeys = (state_.mode & TermMode::PFKeysOnKeypad) != 0;
    const bool xterm = Supports256Colours();
    auto keypad = [vt52](char final) {
        g_encodedKey[0] = '\033';
        g_encodedKey[1] = vt52 ? '?' : 'O';
        g_encodedKey[2] = final;
        g_encodedKey[3] = 0;
        return g_encodedKey;
    };

    switch (virtualKey) {
    case VK::CANCEL:
        out = answerback_.isEmpty() ? nullptr : answerback_.constData();
        break;
    case VK::PRIOR:
        if (modifiers & KeyMod::Shift) {
            ShowSavedPage(-cells_.Rows());
            break;
        }
        out = "\033[5~";
        break;
    case VK::NEXT:
        if (modifiers & KeyMod::Shift) {
            ShowSavedPage(cells_.Rows());
            break;
        }
        out = "\033[6~";
        break;
    case VK::END: out = "\033[4~"; break;
    case VK::HOME: out = "\033[1~"; break;
    case VK::INSERT: out = "\033[2~"; break;
    case VK::DELETE_: out = xterm ? "\033[3~" : "\x7f"; break;
    case VK::UP: out = vt52 ? "\033A" : cursorApp ? "\033OA" : "\033[A"; break;
    case VK::DOWN: out = vt52 ? "\033B" : cursorApp ? "\033OB" : "\033[B"; break;
    case VK::LEFT:
        out = vt52 ? "\033D" : cursorApp ? "\033OD" : (modifiers & KeyMod::Ctrl) ? "\033[1;5D" : "\033[D";
        break;
    case VK::RIGHT:
        out = vt52 ? "\033C" : cursorApp ? "\033OC" : (modifiers & KeyMod::Ctrl) ? "\033[1;5C" : "\033[C";
        break;
    case VK::NUMLOCK: out = pfKeys ? (vt52 ? "\033P" : "\033OP") : nullptr; break;
    case VK::DIVIDE: out = pfKeys ? (vt52 ? "\033Q" : "\033OQ") : nullptr; break;
    case VK::MULTIPLY: out = pfKeys ? (vt52 ? "\033R" : "\033OR") : nullptr; break;
    case VK::SUBTRACT: out = pfKeys ? (vt52 ? "\033S" : "\033OS") : nullptr; break;
    case VK::SCROLL: out = "\n"; break;
    case TermKey::KeypadMinus: out = keypadApp ? keypad('m') : EncodeChar(u'-'); break;
    case TermKey::KeypadComma: out = keypadApp ? keypad('l') : EncodeChar(u','); break;
    case TermKey::KeypadPeriod: out = keypadApp ? keypad('n') : EncodeChar(u'.'); break;
    case TermKey::KeypadEnter: out = keypadApp ? keypad('M') : EncodeChar(u'\r'); break;
    default:
        if (virtualKey >= VK::NUMPAD0 && virtualKey <= VK::NUMPAD9) {
            if (keypadApp && !xterm)
                out = keypad(char('p' + (virtualKey - VK::NUMPAD0)));
        } else if (virtualKey >= VK::F1 && virtualKey <= VK::F5) {
            static const char *const xtermKeys[] = {"\033[11~", "\033[12~", "\033[13~", "\033[14~", "\033[15~"};
            static const char *const linuxKeys[] = {"\033[[A", "\033[[B", "\033[[C", "\033[[D", "\033[[E"};
            out = (xterm ? xtermKeys : linuxKeys)[virtualKey - VK::F1];
        } else if (virtualKey >= VK::F6 && virtualKey <= VK::F12) {
            static const char *const keys[] = {"\033[17~", "\033[18~", "\033[19~", "\033[20~",
                                               "\033[21~", "\033[23~", "\033[24~"};
            out = keys[virtualKey - VK::F6];
        }
        break;
    }
    return done();
}
