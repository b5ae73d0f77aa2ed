// The terminal emulator interface every session window shows, and the small
// window interface through which an emulator reaches the screen it lives on.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

struct LogFont;
class TermCanvas;

// Size of one character cell of the emulator's font, in pixels.
struct TermCellMetrics {
    int width = 8;
    int height = 16;
    int externalLeading = 0;
};

// What the emulator needs from the window that shows it. Keeping this apart
// from the session window lets the whole screen logic run without a display;
// the session window implements it.
class TermWindow {
public:
    virtual ~TermWindow() = default;
    virtual void Bell() = 0;
    virtual void SetStatusMessage(const QString &text) = 0;
    // Called after the keyboard LEDs changed.
    virtual void TerminalHook() {}
    // Asks the window to size its client area for cells of the given pixel
    // size; the window adds its own frame, caption, scroll bar and status bar
    // and the extra height, keeps its position and Z-order, and reports the
    // new client size back through ResizeToPixels.
    virtual void ResizeForCells(int clientWidth, int clientHeight, int extraHeight) = 0;
    virtual bool IsMaximised() const { return false; }
    // The whole client area must be drawn again.
    virtual void Redraw() {}
    // Reads the metrics of a font on the window; false when that fails, with
    // the system's error code.
    virtual bool MeasureFont(const LogFont &font, TermCellMetrics &metrics, int &error)
    {
        (void)font;
        (void)metrics;
        error = 0;
        return true;
    }
    virtual void ShowMessage(const QString &text, const QString &caption, uint32_t flags)
    {
        (void)text;
        (void)caption;
        (void)flags;
    }
    // Drawing goes into the window's back buffer: BeginPaint hands out a
    // canvas for the font and cell size (null when the window cannot be drawn
    // on: the drawing is dropped), EndPaint gives back the rectangle that
    // changed, which the window then shows in its next paint event.
    virtual TermCanvas *BeginPaint(const LogFont &font, const TermCellMetrics &cell)
    {
        (void)font;
        (void)cell;
        return nullptr;
    }
    virtual void EndPaint(int x, int y, int width, int height)
    {
        (void)x;
        (void)y;
        (void)width;
        (void)height;
    }
    // Pixel heights the font's face is offered in for zooming, ascending.
    virtual void ListFontSizes(const LogFont &font, std::vector<int> &sizes) { (void)font; sizes.clear(); }
    // The window's running number, and whether quick connect opened it (the
    // session name of its log).
    virtual int SessionNumber() const { return 0; }
    virtual bool IsQuickConnect() const { return false; }
};

struct TermBuffers;

// How an emulator starts: a new blank screen, or a restart from the cells an
// emulator of another type handed over (inherited set).
struct TermStart {
    int scrollback = 0;
    bool newline = false; // a line feed also returns the carriage; Return sends CR LF
    const TermBuffers *inherited = nullptr;
    int inheritedLastColumn = 0; // the inherited cells' size (restart only)
    int inheritedLastRow = 0;
    int cursorColumn = 0; // restart only
    int cursorRow = 0;
    bool pfKeysOnKeypad = false;
    int extraHeight = 0; // pixels added to the window height when the window is sized
    int lastRow = 0;     // 0: the type's default
    int lastColumn = 0;  // 0: 79
};

class emulator {
public:
    virtual ~emulator() = default;

    // Start: a restart copies the inherited arrays; it never reads more than
    // the cells they hold, so a changed scroll-back amount cannot read past
    // their end.

    // Answers are NUL-terminated 8-bit texts in buffers shared by every
    // emulator: valid until the next call of the same operation, so the
    // caller sends them at once. Null means nothing to send.
    virtual const char *ReceiveByte(uint8_t byte) = 0;
    virtual void Paint() = 0;
    virtual void Start(const TermStart &start) = 0;
    virtual void SetHorizontalOffset(int firstColumn) = 0;
    virtual void SetFixedColumns(int columns) = 0;
    virtual bool WouldResize(int width, int height) = 0;
    virtual bool ResizeToPixels(int &width, int &height) = 0;
    virtual bool Close() = 0;
    // length (when given) receives the byte count, which may include a NUL.
    virtual const char *EncodeChar(char16_t code, int *length = nullptr) = 0;
    virtual const char *EncodeKey(int virtualKey, uint8_t modifiers, int *length = nullptr) = 0;
    virtual void Reset() = 0;
    virtual const char *GetTerminalName() const = 0;
    virtual void ResizeWindowToCells(int columns, int rows) = 0;
    virtual int GetDefaultColumns() const = 0;
    virtual int GetDefaultRows() const = 0;
    virtual QString GetColourSchemeName() const = 0;
    virtual int GetColourSchemeTag() const { return colourSchemeTag_; }
    virtual void SetColourSchemeTag(int tag) { colourSchemeTag_ = tag; }
    virtual void GetDefaultColours(int &fgRed, int &fgGreen, int &fgBlue, int &bgRed, int &bgGreen, int &bgBlue) = 0;
    virtual bool Supports256Colours() const { return false; }
    virtual bool UsesWideColour() const { return false; }
    virtual void SetWindow(TermWindow *window) { window_ = window; }

protected:
    TermWindow *window_ = nullptr;
    int colourSchemeTag_ = 0;
};
