// The VT100-family emulator: screen and scroll-back ring, byte parser and
// key encoding shared by the terminal types linux, vt100 and xterm.
//
// Three layers live here, as in most terminal cores: the byte parser
// (ReceiveByte and its state machine, with a tight loop for runs of plain
// text in Receive), the state it drives (cursor, modes, pen, character sets)
// and the cell storage (the ring of screen and scroll-back lines with its
// parallel arrays), which knows nothing of escape codes.
#pragma once

#include "core/Profile.h"
#include "session/Termemulator.h"
#include "session/Termpaint.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace TermMode {
enum : uint32_t {
    KeyboardAction = 0x1,
    Insert = 0x2,
    SendReceive = 0x4,
    LineFeedNewLine = 0x8,
    CursorKeysApp = 0x10,
    VT52 = 0x20,
    Columns132 = 0x40,
    SmoothScroll = 0x80,
    ReverseScreen = 0x100,
    Origin = 0x200,
    AutoWrapOff = 0x400,
    AutoRepeat = 0x800,
    PrintFormFeed = 0x1000,
    PrintExtent = 0x2000,
    CursorHidden = 0x4000,
    KeypadApp = 0x10000,
    CursorBlinkShown = 0x20000,
    TextBlinkHidden = 0x80000,
    Led1 = 0x100000,
    Leds = 0xF00000,
    PFKeysOnKeypad = 0x1000000,
    NewLine = 0x2000000,
    KeyRepeating = 0x40000000,
    Selecting = 0x80000000,
};
}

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
    void AllocateBuffers(bool fresh, int scrollback, bool newline, int inheritedLastColumn, int inheritedLastRow,
                         const uint16_t *characters, const uint8_t *renditions, const uint8_t *colours8,
                         const uint16_t *colours16, int cursorColumn, int cursorRow, int unused,
                         bool pfKeysOnKeypad, int extraHeight, int compareRow, int lastRow, int lastColumn,
                         size_t inheritedCells = SIZE_MAX);
    void ApplyPalette();
    // Sets the sixteen scheme colours from the stored colour scheme of the
    // tag (Colourschemes.cpp); with reset, the default colours go first.
    void LoadColourScheme(bool reset);

    int GetEmptyScrollbackLines() const;
    int GetLastLine() const { return scrollback_ + rows_ - 1; }
    void SetViewTop(int line);
    int GetViewTop() const { return columns_ ? int(viewTop_ / columns_) : 0; }
    // Hands the five arrays to the caller, who frees them with delete[] (or
    // passes the first four to a successor's Start, with the cell count given
    // in cells). The absent colour form comes out as null.
    void TakeBuffers(uint16_t *&characters, uint8_t *&renditions, uint8_t *&colours8, uint16_t *&colours16,
                     uint8_t *&dirty, size_t *cells = nullptr);

    // Geometry, for the window and for converting pixel sizes into cells.
    int GetCellWidth() const { return cell_.width; }
    int GetCellHeight() const { return cell_.height; }
    int GetExternalLeading() const { return cell_.externalLeading; }
    int GetColumns() const { return columns_; }
    int GetRows() const { return rows_; }
    int GetScrollbackLines() const { return scrollback_; }
    // Sets the cell size taken from the font's metrics.
    void SetCellMetrics(const TermCellMetrics &metrics);

    // Screen state, read by painting, selection and the tests.
    uint16_t GetChar(int row, int column) const { return chars_[ScreenIndex(row, column)]; }
    uint8_t GetRendition(int row, int column) const { return rends_[ScreenIndex(row, column)]; }
    // The cell's colour in the active form (8-bit values widen unchanged).
    uint16_t GetColour(int row, int column) const;
    bool IsDirty(int row, int column) const { return dirty_[size_t(row) * size_t(columns_) + size_t(column)] != 0; }
    void ClearDirty();
    bool GetRedrawAll() const { return redrawAll_; }
    // The next paint draws every cell.
    void RedrawAll() { redrawAll_ = true; }
    // 1 = the screen row ended with a hard line break.
    uint8_t GetLineFlag(int row) const { return lineFlags_[RingLine(row)]; }
    // A line counted from the oldest line of the buffer (0 to GetLastLine()).
    QString GetBufferLineText(int line) const;
    QString GetScreenLineText(int row) const { return GetBufferLineText(scrollback_ + row); }
    // Cells by buffer position: counted from the oldest line's first cell
    // (the view top's coordinates), 0 to GetBufferCells() - 1.
    int64_t GetBufferCells() const { return chars_ ? int64_t(RingCells()) : 0; }
    uint16_t GetBufferChar(int64_t cell) const { return chars_[BufferIndex(cell)]; }
    uint8_t GetBufferRendition(int64_t cell) const { return rends_[BufferIndex(cell)]; }
    void SetBufferRenditionBits(int64_t cell, uint8_t bits, bool on)
    {
        uint8_t &r = rends_[BufferIndex(cell)];
        r = on ? uint8_t(r | bits) : uint8_t(r & ~bits);
    }
    // 1 = the buffer line (counted from the oldest) ended with a hard break.
    uint8_t GetBufferLineFlag(int64_t line) const
    {
        return lineFlags_[(oldestOffset_ / size_t(columns_) + size_t(line)) % RingLines()];
    }
    // The mouse selection and search state of this buffer (made on first use).
    TermSelection &Selection();
    int GetCursorColumn() const { return cursorColumn_; }
    int GetCursorRow() const { return cursorRow_; }
    int GetRegionTop() const { return regionTop_; }
    int GetRegionBottom() const { return regionBottom_; }
    uint32_t GetMode() const { return mode_; }
    void SetModeBits(uint32_t bits, bool on) { mode_ = on ? (mode_ | bits) : (mode_ & ~bits); }
    uint32_t GetAttributes() const { return attributes_; }
    uint16_t GetCurrentColour() const { return colour_; }
    uint32_t GetPaletteEntry(int index) const { return palette_[size_t(index & 0xFF)]; }
    bool GetAlternateScreen() const { return alternateScreen_; }
    int GetCharacterSet(int which) const { return charsets_[size_t(which)]; }
    bool HasTabStop(int column) const { return tabs_[size_t(column)] != 0; }
    int64_t GetScrolledLines() const { return scrolledLines_; }
    int GetHorizontalOffset() const { return horizontalOffset_; }
    int GetWindowColumns() const { return windowColumns_; }
    bool IsUTF8() const { return utf8_; }
    void SetUTF8(bool on) { utf8_ = on; }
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

    enum class ParseState : uint8_t {
        Ground, Escape, CSI, OSCStart, OSCPalette, G0, G1, LineSize, VT52Address, G2, OSCTitle, OSCColour
    };

    // Ring geometry.
    size_t RingCells() const { return size_t(scrollback_ + rows_) * size_t(columns_); }
    size_t RingLines() const { return size_t(scrollback_ + rows_); }
    size_t BufferIndex(int64_t cell) const { return (oldestOffset_ + size_t(cell)) % RingCells(); }
    size_t LineStart(int row) const { return (screenOffset_ + size_t(row) * size_t(columns_)) % RingCells(); }
    size_t RingLine(int row) const { return LineStart(row) / size_t(columns_); }
    size_t ScreenIndex(int row, int column) const { return LineStart(row) + size_t(column); }
    uint8_t LineSizeOf(int row) const { return rends_[LineStart(row)] & TermRendition::LineSize; }
    int LastUsableColumn(int row) const;

    // Cell operations.
    void SetCellColour(size_t index, uint16_t colour);
    uint16_t CellColour(size_t index) const { return wideColour_ ? colours16_[index] : colours8_[index]; }
    void BlankCells(size_t from, size_t count, uint8_t rendition, uint16_t colour);
    void EraseScreenCells(int row, int fromColumn, int toColumn, bool keepLineSize);
    void MarkLineDirty(int row);
    void MarkAllDirty();
    void CopyRingLine(size_t toLine, size_t fromLine);
    void ClearLine(int row);
    void SaveScreenLines(int firstRow, int count);
    void RestoreLine(int scratchLine, size_t ringLine, bool clearSelection);

    // Screen operations.
    void Index();
    void ReverseIndex();
    void ClampCursor();
    void SwitchToWideColour();
    void InsertCells(int64_t count);
    void DeleteCells(int64_t count);
    void CarryOutPendingWrap();
    void ResizeCells(int newColumns, int newRows);
    void DefaultTabStops(int fromColumn);
    void FillExtendedPalette();

    // Parser.
    const char *Control(uint8_t byte);
    const char *EscapeFinal(uint8_t byte);
    const char *CSIFinal(uint8_t byte);
    void OSCByte(uint8_t byte);
    void SetModes(bool on);
    void SelectGraphicRendition();
    void SetColour256(bool background, uint32_t value);
    void SetForegroundBasic(int value);
    void PrintByte(uint8_t byte);
    void PrintChar(uint32_t code);
    void PutCell(uint16_t code);
    void PrintAsciiRun(const uint8_t *data, size_t length);
    void Utf8Invalid();
    uint32_t Param(int i) const { return i < MaxParams ? params_[size_t(i)] : 0; }
    int ParamCount() const { return paramIndex_ < MaxParams ? paramIndex_ + 1 : MaxParams; }
    int64_t CountParam() const { return Param(0) ? int64_t(Param(0)) : 1; }
    void SaveCursor(bool withCharsets);
    void RestoreCursor(bool withCharsets);
    void ShowSavedPage(int deltaLines);

    // Geometry.
    int columns_ = 80;
    int rows_ = 24;
    int scrollback_ = 0;
    TermCellMetrics cell_;
    int horizontalOffset_ = 0;
    int windowColumns_ = 0;
    int extraHeight_ = 0;
    int pixelWidth_ = 0;
    int pixelHeight_ = 0;

    // The ring of (scrollback + rows) lines.
    std::unique_ptr<uint16_t[]> chars_;
    std::unique_ptr<uint8_t[]> rends_;
    std::unique_ptr<uint8_t[]> colours8_;
    std::unique_ptr<uint16_t[]> colours16_;
    std::unique_ptr<uint8_t[]> lineFlags_; // per ring line
    std::unique_ptr<uint8_t[]> dirty_;     // per screen cell
    std::unique_ptr<uint8_t[]> tabs_;      // columns + 1
    size_t oldestOffset_ = 0;
    size_t screenOffset_ = 0;
    size_t viewTop_ = 0;
    int64_t scrolledLines_ = 0;
    bool redrawAll_ = true;
    // Line storage reused by the scroll operations, so scrolling allocates
    // nothing once the screen size is settled.
    std::vector<uint16_t> scratchChars_;
    std::vector<uint8_t> scratchRends_;
    std::vector<uint16_t> scratchColours_;
    std::vector<uint8_t> scratchFlags_;

    // Cursor, pen and modes.
    int cursorColumn_ = 0;
    int cursorRow_ = 0;
    int regionTop_ = 0;
    int regionBottom_ = 23;
    std::array<uint8_t, 3> charsets_{1, 1, 1};
    uint32_t attributes_ = 0;
    uint16_t colour_ = 7;
    struct SavedCursor {
        uint32_t attributes = 0;
        uint16_t colour = 7;
        int column = 0;
        int row = 0;
        uint8_t g0 = 1;
        uint8_t g1 = 1;
    } saved_;
    bool alternateScreen_ = false;
    uint32_t mode_ = TermMode::AutoRepeat;

    // Colours.
    std::array<uint32_t, 256> palette_{};
    std::array<uint8_t, 16> schemeRed_{}, schemeGreen_{}, schemeBlue_{};
    QString colourSchemeName_;

    // Parser state.
    ParseState state_ = ParseState::Ground;
    static constexpr int MaxParams = 16;
    std::array<uint32_t, MaxParams> params_{};
    int paramIndex_ = 0; // may reach MaxParams: the surplus is ignored
    bool privateFlag_ = false;
    int vt52Row_ = -1;
    int oscIndex_ = 0;
    int oscPhase_ = 0;
    std::array<uint32_t, 3> oscRGB_{};
    int oscComponent_ = 0;
    int oscDigits_ = 0;
    std::array<uint8_t, 7> linuxPalette_{};
    int linuxPaletteCount_ = 0;
    QByteArray title_;

    // UTF-8 decoder.
    bool utf8_ = false;
    int utf8Need_ = 0;
    uint32_t utf8Code_ = 0;
    uint32_t utf8Min_ = 0;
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
