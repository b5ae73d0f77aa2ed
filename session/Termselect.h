// Selection, copy and find on an emulator's buffer, and the mouse and wheel
// rules of the session window that drive them.
//
// Positions are cell indices counted from the oldest line of the buffer
// (the view top's coordinates), -1 for none. They follow the text when the
// screen scrolls: a position whose line has left the buffer becomes -1.
#pragma once

#include <QString>

#include <cstdint>
#include <climits>

class vt100base;
namespace platform {
class Registry;
}

namespace SelectMode {
enum : int { Characters = 0, Words = 1, Lines = 2, Idle = 3 };
}

class TermSelection {
public:
    explicit TermSelection(vt100base &term);

    // Mouse selection, in client pixels of the terminal area.
    void StartSelection(int x, int y, int mode);
    void ExtendSelection(int x, int y);
    void EndSelection();
    // Moves the selection's free end to cell n (-1 clears the selection).
    void SetSelectionEnd(int64_t n);
    void SelectAll(bool wholeBuffer);
    bool HasSelection() const;

    // The text to copy (empty: nothing goes to the clipboard). Bit 0x1 of
    // the modifiers (Shift held) inverts the add-CR/LF option.
    QString CopySelection(uint8_t modifiers);

    // 0 found, 1 not found, 2 found after wrapping round the buffer's end
    // (its start when searching backward). The match becomes the selection
    // and is brought into view.
    int FindText(bool continueSearch, const QString &text, bool caseSensitive, bool wholeWords, bool forward);

    // The cell under a point, kept on the screen.
    int64_t CellAt(int x, int y) const;
    int Mode() const { return mode; }
    int64_t Anchor() { Follow(); return anchor; }
    int64_t Start() { Follow(); return start; }
    int64_t End() { Follow(); return end; }
    int64_t SelectedCount() const { return count; }
    vt100base &Terminal() { return term; }

    // The emulator's hooks around a scroll of the screen rows top..bottom by
    // one line (up: the rows move up). A scroll of part of the screen moves
    // the text in the buffer unevenly, which the positions follow here.
    void BeforeScroll(int top, int bottom, bool up);
    void AfterScroll();

private:
    // Moves the stored positions with the text scrolled since the last call.
    void Follow();
    int64_t Cells() const;
    int64_t WordStart(int64_t n) const;
    int64_t WordEnd(int64_t n) const;
    void Mark(int64_t from, int64_t to, int64_t newFrom, int64_t newTo);

    vt100base &term;
    int mode = SelectMode::Idle;
    int64_t anchor = -1;
    int64_t start = -1;
    int64_t end = -1;
    int64_t count = 0;
    // The range whose cells carry the selected mark.
    int64_t markFrom = -1;
    int64_t markTo = -1;
    int64_t findPos = -1;
    int64_t findStart = -1;
    int64_t scrolledAt = 0;
    int64_t cellsAt = 0;
    bool remark = false; // AfterScroll marks the screen again
};

// Finds text on the screen that is not yet marked found and marks it, so
// the same prompt is not found twice until the host writes it again.
bool FindOnScreen(vt100base &term, const QString &text);

// The session window's mouse rules for selecting with the left button.
class TermMouseSelection {
public:
    // The window's geometry and scroll bars while dragging; Drag moves the
    // positions it scrolls and the window sets its bars from them.
    struct View {
        int clientWidth = 0;
        int clientHeight = 0;
        int statusHeight = 0;   // 0 when the status bar is hidden
        int scrollBarWidth = 0; // the vertical bar's width
        // Positions as the bars hold them: the first column shown and the
        // view top, between the smallest and the largest position.
        bool horizontalBar = false; // shown
        int hMin = 0, hMaxPos = 0, hPos = 0;
        bool verticalBar = false; // enabled
        int vMin = 0, vMaxPos = 0, vPos = 0;
    };

    explicit TermMouseSelection(TermSelection &selection) : selection(&selection) {}
    // The selection of the terminal now shown (an engine may replace its
    // emulator during a session).
    void Bind(TermSelection &to) { selection = &to; }

    // Left button down; connected: the engine is connected.
    void LeftDown(int x, int y, int64_t nowMs, int doubleClickMs, bool connected);
    void DoubleClick(int64_t nowMs);
    // Moves with the left button held. True when the view's scroll
    // positions changed (the window then sets its bars and repaints).
    bool Drag(int x, int y, View &view, bool connected);
    void LeftUp();
    bool Dragging() const { return downX == -1 && downY == -1; }

private:
    bool DragTo(int x, int y, View &view);
    TermSelection *selection;
    int downX = 0;
    int downY = 0;
    bool pressed = false;
    int64_t doubleClickAt = INT64_MIN / 2;
};

// Lines a wheel notch scrolls: "WheelScrollLines" of the current user's
// "Control Panel\Desktop" (3 when missing or not a number; -1 means a page,
// the terminal's row count less one).
int ReadWheelScrollLines(int rows, platform::Registry &store);
// The setting itself: -1 for a page, else the line count.
int ReadWheelScrollSetting(platform::Registry &store);
// The scroll-back position after a wheel notch of the given delta.
int WheelPosition(int position, int delta, int step, int minimum, int maximumTop);
