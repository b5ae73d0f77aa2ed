#include "session/forms/Termcanvas.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

QColor TermColour(uint32_t colour)
{
    return QColor(int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF));
}

QFont TermQFont(const LogFont &description, double scale)
{
    QFont font(description.Face());
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setKerning(false);
    if (description.Face().isEmpty() || !QFontInfo(font).fixedPitch())
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setKerning(false);
    font.setStyleStrategy(QFont::StyleStrategy(QFont::PreferDefault | QFont::NoSubpixelAntialias));
    if (description.weight >= 600)
        font.setWeight(QFont::Bold);
    else if (description.weight > 0)
        font.setWeight(QFont::Weight(std::clamp(int(description.weight), 100, 900)));
    font.setItalic(description.italic != 0);
    int height = std::abs(description.height);
    if (height == 0)
        height = 12;
    height = std::max(1, int(std::lround(height * scale)));
    font.setPixelSize(height);
    if (description.height > 0) {
        // A positive height is the whole cell: take the largest size that fits.
        for (int size = height; size > 1; --size) {
            font.setPixelSize(size);
            if (QFontMetrics(font).height() <= height)
                break;
        }
    }
    return font;
}

TermCellMetrics TermFontMetrics(const QFont &font, QPaintDevice *device)
{
    const QFontMetrics metrics = device ? QFontMetrics(font, device) : QFontMetrics(font);
    TermCellMetrics cell;
    cell.externalLeading = std::max(0, metrics.leading());
    cell.width = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    cell.height = std::max(1, metrics.height() + cell.externalLeading);
    return cell;
}

QtTermCanvas::QtTermCanvas(QPainter &painter, const QFont &font, const TermCellMetrics &cell)
    : painter(painter), font(font), raw(QRawFont::fromFont(font)), cell(cell)
{
    const QFontMetrics metrics(font, painter.device());
    ascent = std::min(metrics.ascent(), cell.height - 1);
    underlineY = std::min(ascent + std::max(1, metrics.underlinePos()), cell.height - 1);
}

void QtTermCanvas::FillRect(int x, int y, int width, int height, uint32_t colour)
{
    if (width > 0 && height > 0)
        painter.fillRect(x, y, width, height, TermColour(colour));
}

void QtTermCanvas::DrawLine(int x1, int y1, int x2, int y2, uint32_t colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(TermColour(colour), 0));
    painter.drawLine(x1, y1, x2, y2);
    painter.restore();
}

void QtTermCanvas::DrawCells(QPainter &p, const TermTextRun &run, int x, int y)
{
    const QColor background = TermColour(run.background);
    const QColor foreground = TermColour(run.foreground);
    p.fillRect(x, y, run.length * cell.width, cell.height, background);

    // Every glyph goes to its own cell's origin: the font's advances,
    // kerning and fallback widths never move a column.
    const QString text = QString::fromUtf16(run.text, run.length);
    QList<quint32> indexes = raw.isValid() ? raw.glyphIndexesForString(text) : QList<quint32>();
    QList<quint32> glyphs;
    QList<QPointF> positions;
    glyphs.reserve(run.length);
    positions.reserve(run.length);
    std::vector<int> fallback;
    for (int i = 0; i < run.length; ++i) {
        const char16_t c = run.text[i];
        if (c == u' ' || c == 0)
            continue;
        if (indexes.size() == run.length && indexes[i] != 0) {
            glyphs.append(indexes[i]);
            positions.append(QPointF(x + i * cell.width, y + ascent));
        } else {
            fallback.push_back(i);
        }
    }
    p.setPen(foreground);
    if (!glyphs.isEmpty()) {
        QGlyphRun glyphRun;
        glyphRun.setRawFont(raw);
        glyphRun.setGlyphIndexes(glyphs);
        glyphRun.setPositions(positions);
        p.drawGlyphRun(QPointF(0, 0), glyphRun);
    }
    if (!fallback.empty()) {
        // Characters the face lacks come from another font, clipped to
        // their cell.
        p.save();
        p.setFont(font);
        for (const int i : fallback) {
            const QRect box(x + i * cell.width, y, cell.width, cell.height);
            p.setClipRect(box);
            p.drawText(QPointF(box.left(), y + ascent), QString(QChar(run.text[i])));
        }
        p.restore();
    }
    if (run.underline)
        p.fillRect(x, y + underlineY, run.length * cell.width, 1, foreground);
}

void QtTermCanvas::DrawRun(const TermTextRun &run)
{
    if (run.length <= 0)
        return;
    if (!run.lineSize) {
        DrawCells(painter, run, run.x, run.y);
        return;
    }
    // Double-size lines: drawn at normal size off-screen, then stretched to
    // twice the width (and, for double height, one half to twice the height).
    const int maxCells = 80;
    const int cells = std::min(run.length, maxCells);
    const QSize size(maxCells * cell.width, cell.height);
    if (scratch.size() != size)
        scratch = QImage(size, QImage::Format_RGB32);
    {
        QPainter p(&scratch);
        TermTextRun cut = run;
        cut.length = cells;
        DrawCells(p, cut, 0, 0);
    }
    const int width = cells * cell.width;
    QRect source(0, 0, width, cell.height);
    if (run.lineSize == 0x40)
        source = QRect(0, 0, width, cell.height / 2);
    else if (run.lineSize == 0x60)
        source = QRect(0, cell.height / 2, width, cell.height - cell.height / 2);
    painter.drawImage(QRect(run.x * 2, run.y, width * 2, cell.height), scratch, source);
}
