// The VT100-family emulator: screen and scroll-back ring, byte parser and
// key encoding shared by the terminal types linux, vt100 and xterm.
//
// Three layers, as in most terminal cores: the byte parser (TermParser)
// turns bytes into events; this class carries each event out on the state
// (TermState: cursor, modes, pen, character sets) and the cell store
// (TermCells: the ring of screen and scroll-back lines with its parallel
// arrays), which knows nothing of escape codes. Receive writes runs of
// plain or decoded text in one go.
#pragma once

#include "core/Profile.h"
#include "session/Termcells.h"
#include "session/Termemulator.h"
#include "session/Termpaint.h"
#include "session/Termparser.h"
#include "session/Termstate.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Keypad keys that have no Windows virtual key of their own.
namespace TermKey {
enum : int { KeypadMinus = 0x20000, KeypadComma = 0x20001, KeypadPeriod = 0x20002, KeypadEnter = 0x20003 };
}

class TermLog;
class TermSelection;

class vt100base : public emulator {
public:
    ~vt100base() override;

    const char *ReceiveByte(uint8_t byte) override;
    // Feeds a whole buffer; answers are appended to answers in order. Runs
    // of plain text take a fast path; the result equals byte-by-byte feeding.
    void Receive(const char *data, size_t length, QByteArray &answers);

    void Paint() override;
    void SetHorizontalOffset(int firstColumn) override;
    void SetFixedColumns(int columns) override;
    bool WouldResize(int width, int height) override;
    bool ResizeToPixels(int &width, int &height) override;
    bool Close() override;
    const char *EncodeChar(char16_t code, int *length = nullptr) override;
    const char *EncodeKey(int virtualKey, uint8_t modifiers, int *length = nullptr) override;
    void Reset() override;
    void ResizeWindowToCells(int columns, int rows) override;
    int GetDefaultColumns() const override { return 80; }
    QString GetColourSchemeName() const override { return colourSchemeName_; }
    void GetDefaultColours(int &fgRed, int &fgGreen, int &fgBlue, int &bgRed, int &bgGreen, int &bgBlue) override;

    void Init(TermWindow *window, const _conprofile *profile);
    // The body of the types' Start: compareRow is the other family's
    // default last row (a restart from that size takes the requested one),
    // lastRow and lastColumn the requested size with the type's defaults.
    void AllocateBuffers(const TermStart &start, int compareRow, int lastRow, int lastColumn);
    void ApplyPalette();
    // Sets the sixteen scheme colours from the stored colour scheme of the
    // tag (Colourschemes.cpp); with reset, the default colours go first.
    void LoadColourScheme(bool reset);

    int GetEmptyScrollbackLines() const;
    int GetLastLine() const { return cells_.Scrollback() + cells_.Rows() - 1; }
    void SetViewTop(int line);
    int GetViewTop() const { return cells_.Columns() ? int(cells_.ViewTop() / size_t(cells_.Columns())) : 0; }
    // Hands the cell arrays over; they free themselves, or a successor's
    // Start takes them as its inherited cells.
    TermBuffers TakeBuffers();

    // Geometry, for the window and for converting pixel sizes into cells.
    int GetCellWidth() const { return cell_.width; }
    int GetCellHeight() const { return cell_.height; }
    int GetExternalLeading() const { return cell_.externalLeading; }
    int GetColumns() const { return cells_.Columns(); }
    int GetRows() const { return cells_.Rows(); }
    int GetScrollbackLines() const { return cells_.Scrollback(); }
    // Sets the cell size taken from the font's metrics.
    void SetCellMetrics(const TermCellMetrics &metrics);

    // Screen state, read by painting, selection and the tests.
    uint16_t GetChar(int row, int column) const { return cells_.Char(cells_.ScreenIndex(row, column)); }
    uint8_t GetRendition(int row, int column) const { return cells_.Rendition(cells_.ScreenIndex(row, column)); }
    // The cell's colour in the active form (8-bit values widen unchanged).
    uint16_t GetColour(int row, int column) const { return cells_.Colour(cells_.ScreenIndex(row, column)); }
    bool IsDirty(int row, int column) const { return cells_.IsDirty(row, column); }
    void ClearDirty() { cells_.ClearDirty(); }
    bool GetRedrawAll() const { return cells_.RedrawAll(); }
    // The next paint draws every cell.
    void RedrawAll() { cells_.SetRedrawAll(true); }
    // 1 = the screen row ended with a hard line break.
    uint8_t GetLineFlag(int row) const { return cells_.LineFlag(row); }
    // A line counted from the oldest line of the buffer (0 to GetLastLine()).
    QString GetBufferLineText(int line) const;
    QString GetScreenLineText(int row) const { return GetBufferLineText(cells_.Scrollback() + row); }
    // Cells by buffer position: counted from the oldest line's first cell
    // (the view top's coordinates), 0 to GetBufferCells() - 1.
    int64_t GetBufferCells() const { return cells_.IsAllocated() ? int64_t(cells_.RingCells()) : 0; }
    uint16_t GetBufferChar(int64_t cell) const { return cells_.Char(cells_.BufferIndex(cell)); }
    uint8_t GetBufferRendition(int64_t cell) const { return cells_.Rendition(cells_.BufferIndex(cell)); }
    void SetBufferRenditionBits(int64_t cell, uint8_t bits, bool on)
    {
        cells_.SetRenditionBits(cells_.BufferIndex(cell), bits, on);
    }
    // 1 = the buffer line (counted from the oldest) ended with a hard break.
    uint8_t GetBufferLineFlag(int64_t line) const { return cells_.BufferLineFlag(line); }
    // The mouse selection and search state of this buffer (made on first use).
    TermSelection &Selection();
    int GetCursorColumn() const { return state_.cursorColumn; }
    int GetCursorRow() const { return state_.cursorRow; }
    int GetRegionTop() const { return state_.regionTop; }
    int GetRegionBottom() const { return state_.regionBottom; }
    uint32_t GetMode() const { return state_.mode; }
    void SetModeBits(uint32_t bits, bool on) { state_.SetModeBits(bits, on); }
    uint32_t GetAttributes() const { return state_.attributes; }
    uint16_t GetCurrentColour() const { return state_.colour; }
    uint32_t GetPaletteEntry(int index) const { return palette_[size_t(index & 0xFF)]; }
    bool GetAlternateScreen() const { return state_.alternateScreen; }
    int GetCharacterSet(int which) const { return state_.charsets[size_t(which)]; }
    bool HasTabStop(int column) const { return state_.tabs[size_t(column)] != 0; }
    int64_t GetScrolledLines() const { return cells_.ScrolledLines(); }
    int GetHorizontalOffset() const { return horizontalOffset_; }
    int GetWindowColumns() const { return windowColumns_; }
    bool IsUTF8() const { return parser_.IsUTF8(); }
    void SetUTF8(bool on) { parser_.SetUTF8(on); }
    bool UsesWideColour() const override { return cells_.IsWide(); }
    // The title the host set through OSC 0 or 2 (empty until set).
    QString GetWindowTitle() const;
    bool IsLiveView() const;

    // Painting, fonts and printing (Termpaint.cpp).
    // One cursor and text blink tick (the window's cursor timer).
    void BlinkCursor();
    // Draws the pending run on the canvas, or on a canvas of the window
    // when none is given.
    void FlushTextRun(TermCanvas *canvas = nullptr);
    void SetFont(const LogFont &font, int unused = 0);
    const LogFont &GetFontDescription() const { return font_; }
    int ZoomFont(int direction, int height);
    const std::vector<int> &GetFontSizes() const { return fontSizes_; }
    // Draws the view on a printer's canvas with the printer's cell size.
    void Print(TermCanvas &canvas, const TermCellMetrics &printerCell);
    // Whether the last paint met blinking text.
    bool SawBlinkingText() const { return blinkingText_; }
    // Where the cursor was last drawn; -1, -1 when it is not on the screen.
    int GetCursorDrawnColumn() const { return cursorDrawnColumn_; }
    int GetCursorDrawnRow() const { return cursorDrawnRow_; }

    // Session logging (Termlog.cpp).
    void StartLogging(const QString &pathTemplate, const QString &host, const QString &userName,
                      const QString &sessionName, int sessionNumber, uint32_t port);
    void StopLogging();
    bool IsLogging() const;
    QString GetLogFileName(const QString &host, const QString &sessionName) const;

protected:
    vt100base();

    // Carrying out the parser's events.
    const char *Dispatch(const TermParser::Step &step);
    const char *Control(uint8_t byte);
    const char *EscapeFinal(uint8_t byte);
    const char *CSIFinal(uint8_t byte);
    void MoveCursorVertically(uint8_t final, int64_t count);
    void SetCursorPosition(int64_t row, int64_t column);
    void EraseInScreen(uint32_t which);
    void EraseInLine(uint32_t which);
    void InsertDeleteLines(bool insert, int64_t count);
    void ScrollRegion(bool up, int64_t count);
    void SetScrollingRegion();
    const char *Report(uint32_t which);
    void SetKeyboardLeds();
    void SetModes(bool on);
    void SetPrivateMode(uint32_t mode, bool on);
    void SetLineSize(uint8_t byte);
    void SetPalette(int index, uint32_t rgb);

    // Screen operations on the state and the store.
    void Index();
    void ReverseIndex();
    void ClampCursor() { state_.ClampCursor(cells_.Rows(), cells_.Columns()); }
    // A cursor motion from the pending-wrap position starts from the last
    // usable column, where a VT100's cursor stands while a wrap is pending.
    void CancelPendingWrap();
    void SwitchToWideColour();
    // Made once: building the function for every SGR costs about as much
    // as carrying the SGR out.
    const std::function<void()> switchToWide_ = [this] { SwitchToWideColour(); };
    void InsertCells(int64_t count);
    void DeleteCells(int64_t count);
    // REP: the character before the sequence, printed count times more.
    void Repeat(int64_t count);
    void CarryOutPendingWrap();
    void EraseCells(int row, int fromColumn, int toColumn, bool keepLineSize = false)
    {
        cells_.Erase(row, fromColumn, toColumn, state_.Pen(), state_.colour, keepLineSize);
    }
    void ResizeCells(int newColumns, int newRows);
    void FillExtendedPalette();
    bool IsRunning() const { return cells_.IsAllocated() && !closed_; }

    // Printing.
    void PrintChar(uint32_t code);
    void PutCell(uint16_t code);
    // Writes a run of printable characters as one piece per line.
    // readable: how many bytes from codes on may be read, for runs of bytes
    // shown as they are (0: the run's own only).
    template <typename Code> void PrintRun(const Code *codes, size_t length, size_t readable = 0);
    size_t ReceiveText(const uint8_t *p, size_t i, size_t length);
    template <typename Code, typename Shown>
    void PrintRunAs(const Code *codes, size_t length, Shown shown, size_t readable = 0);
    void Utf8Invalid();
    void ShowSavedPage(int deltaLines);

    TermParser parser_;
    // The last character printed, as received (before the character set
    // maps it), while nothing but printing has come since; 0 when anything
    // else came. repeatGraphic_ is its value when the latest escape
    // sequence began: what a REP in that sequence repeats, as on xterm,
    // which repeats only a character printed just before the sequence.
    uint16_t lastGraphic_ = 0;
    uint16_t repeatGraphic_ = 0;
    // The pen changes of coloured output repeat a few forms over and over:
    // the last ones seen, each by its bytes (ESC [ through the "m", at most
    // 8, the rest of the word zero), with what it does in the 8-bit colour
    // form. A key starts with ESC, so the empty entries (0) match nothing.
    struct KnownPenChange {
        uint64_t key = 0;
        TermState::PenChange change;
    };
    std::array<KnownPenChange, 64> knownPenChanges_{};
    TermState state_;
    TermCells cells_;

    // Geometry beside the cells.
    TermCellMetrics cell_;
    int horizontalOffset_ = 0;
    int windowColumns_ = 0;
    int extraHeight_ = 0;
    int pixelWidth_ = 0;
    int pixelHeight_ = 0;

    // Colours.
    std::array<uint32_t, 256> palette_{};
    std::array<uint8_t, 16> schemeRed_{}, schemeGreen_{}, schemeBlue_{};
    QString colourSchemeName_;

    bool utf8Reported_ = false;

    // A typed character above U+FFFF arrives as two UTF-16 units; the first
    // waits here for the second.
    char16_t pendingHighSurrogate_ = 0;

    // Painting.
    struct TextRun {
        std::array<char16_t, 255> text{};
        int length = 0;
        int column = 0;
        int row = 0;
        uint8_t rendition = 0;
        uint16_t colour = 0;
        uint8_t lineSize = 0;
        // Set when the run may hold a character drawn from the cell's
        // geometry instead of the font (DrawnByHand).
        bool shapes = false;
    } run_;
    struct Damage {
        int left = 0, top = 0, right = 0, bottom = 0;
        bool any = false;
        void Add(int x, int y, int w, int h);
    } damage_;
    void AddCellToRun(TermCanvas *canvas, int column, int row, size_t ringIndex, uint8_t lineSize, bool cursor);
    void ToggleCursorPhase();
    void PaintMargins();
    void RebuildFontSizes();
    int cursorDrawnColumn_ = -1;
    int cursorDrawnRow_ = -1;
    int crosshairColumn_ = 0;
    int crosshairRow_ = 0;
    bool blinkingText_ = false;
    bool painting_ = false;
    std::vector<int> fontSizes_;

    // Session logging.
    std::unique_ptr<TermLog> log_;
    void LogChar(uint32_t code);

    std::unique_ptr<TermSelection> selection_;

    // Per-session options.
    QByteArray answerback_; // null = none
    bool crosshair_ = false;
    bool noBlink_ = false;
    LogFont font_;
    bool closed_ = false;
};

// Ends an engine's emulator in the one way every engine needs: closes it,
// lets its cell arrays go and deletes it; term is null afterwards. Returns
// what Close returned (true with no emulator).
bool ReleaseEmulator(vt100base *&term);
