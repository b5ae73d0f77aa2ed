// What the emulator draws on. The emulator decides which cells are drawn and
// in which colours (dirty flags, runs of equal attributes, cursor, blink,
// crosshair); the canvas, made by the window side, only puts pixels into a
// back buffer or onto a printer page. Keeping this an interface keeps the
// emulator free of any drawing library.
#pragma once

#include <cstdint>

// One run of cells of equal attributes in one row. Colours are 0x00BBGGRR.
struct TermTextRun {
    const char16_t *text = nullptr;
    int length = 0;
    // Top-left corner in pixels before any doubling: double-size lines are
    // drawn at twice x and twice the width (lineSize != 0).
    int x = 0;
    int y = 0;
    uint32_t foreground = 0;
    uint32_t background = 0;
    bool underline = false;
    uint8_t lineSize = 0; // 0, or the line-size bits 0x20, 0x40, 0x60 of the line
};

class TermCanvas {
public:
    virtual ~TermCanvas() = default;
    // Fills the run's cells with the background and puts each character
    // into its own cell: one glyph per cell width, whatever the font's
    // advances, so no column ever shifts.
    virtual void DrawRun(const TermTextRun &run) = 0;
    virtual void FillRect(int x, int y, int width, int height, uint32_t colour) = 0;
    // A one-pixel line from (x1, y1) to (x2, y2), both ends included.
    virtual void DrawLine(int x1, int y1, int x2, int y2, uint32_t colour) = 0;
};
