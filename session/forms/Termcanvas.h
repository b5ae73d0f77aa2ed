// Drawing the emulator's runs with Qt: the session window's back buffer and
// the printer page are both a QPainter target.
#pragma once

#include "core/Profile.h"
#include "session/Termemulator.h"
#include "session/Termpaint.h"

#include <QFont>
#include <QImage>
#include <QRawFont>

class QPaintDevice;
class QPainter;

// The Qt font for a stored font description: pixel heights as the
// description gives them (negative: character height, positive: cell
// height), scaled by `scale` (a printer's dots per screen pixel). A face
// that is missing or not fixed pitch gives way to the system's fixed font.
QFont TermQFont(const LogFont &font, double scale = 1.0);
// Cell size of the font on the device (null: the screen).
TermCellMetrics TermFontMetrics(const QFont &font, QPaintDevice *device = nullptr);
// The 0x00BBGGRR colour as a QColor.
QColor TermColour(uint32_t colour);

class QtTermCanvas : public TermCanvas {
public:
    QtTermCanvas(QPainter &painter, const QFont &font, const TermCellMetrics &cell);

    void DrawRun(const TermTextRun &run) override;
    void FillRect(int x, int y, int width, int height, uint32_t colour) override;
    void DrawLine(int x1, int y1, int x2, int y2, uint32_t colour) override;

private:
    void DrawCells(QPainter &painter, const TermTextRun &run, int x, int y);

    QPainter &painter;
    QFont font;
    QRawFont raw;
    TermCellMetrics cell;
    int ascent;
    int underlineY;
    QImage scratch; // one double-size run at a time, as much of it as shows
};
