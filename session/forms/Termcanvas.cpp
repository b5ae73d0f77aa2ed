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
    int height = std::abs(BoundFontHeight(description.height));
    if (height == 0)
        height = 12;
    height = std::max(1, int(std::lround(height * scale)));
    font.setPixelSize(height);
    if (description.height > 0) {
        // A positive height is the whole cell: take the largest size that fits.
        for (int size = height; size > 1; --size) {
            font.setPixelSize(size);
            const TermCellMetrics cell = TermFontMetrics(font);
            if (cell.height - cell.externalLeading <= height)
                break;
        }
    }
    return font;
}

namespace {

// Where a font's glyphs reach, from the font actually resolved (a face that
// is missing is replaced by another whose descent may not cover its own
// underscore): the declared ascent and descent, widened by the ink of the
// characters that reach highest and lowest, so no glyph is cut by the next
// row's background.
struct FontExtent {
    int ascent;
    int descent;
    int width;
    int leading;
};

FontExtent MeasureExtent(const QFont &font, QPaintDevice *device)
{
    const QFontMetrics metrics = device ? QFontMetrics(font, device) : QFontMetrics(font);
    FontExtent extent{std::max(1, metrics.ascent()), std::max(0, metrics.descent()),
                      std::max(1, metrics.horizontalAdvance(QLatin1Char('M'))), std::max(0, metrics.leading())};
    for (const QChar c : QStringLiteral("_gjpqy|()[]{}\u00c1\u00c5\u00c7\u00d1\u00e7")) {
        if (!metrics.inFontUcs4(c.unicode()))
            continue;
        const QRect ink = metrics.boundingRect(c);
        if (ink.isEmpty())
            continue;
        extent.ascent = std::max(extent.ascent, -ink.top());
        extent.descent = std::max(extent.descent, ink.bottom() + 1);
    }
    return extent;
}

int CellHeight(const FontExtent &extent)
{
    return std::max(1, extent.ascent + extent.descent + extent.leading);
}

} // namespace

TermCellMetrics TermFontMetrics(const QFont &font, QPaintDevice *device)
{
    const FontExtent extent = MeasureExtent(font, device);
    TermCellMetrics cell;
    cell.externalLeading = extent.leading;
    cell.width = extent.width;
    cell.height = CellHeight(extent);
    return cell;
}

QtTermCanvas::QtTermCanvas(QPainter &painter, const QFont &font, const TermCellMetrics &cell)
    : painter(painter), font(font), raw(QRawFont::fromFont(font)), cell(cell)
{
    const FontExtent extent = MeasureExtent(font, painter.device());
    const QFontMetrics metrics(font, painter.device());
    // A cell measured for another device may be shorter: the text keeps its
    // baseline in proportion and the underline stays inside the cell.
    const int height = CellHeight(extent);
    ascent = height <= cell.height ? extent.ascent : extent.ascent * cell.height / height;
    ascent = std::clamp(ascent, 0, std::max(0, cell.height - 1));
    underlineY = std::clamp(ascent + std::max(1, metrics.underlinePos()), 0, std::max(0, cell.height - 1));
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
    // Only what lands on the device is drawn: a terminal larger than its
    // window costs no more than the part the window shows.
    const int scale = run.lineSize ? 2 : 1;
    const QPaintDevice *device = painter.device();
    const qint64 left = qint64(run.x) * scale;
    if (device && (left >= device->width() || run.y >= device->height() || run.y + cell.height <= 0 ||
                   left + qint64(run.length) * cell.width * scale <= 0))
        return;
    if (!run.lineSize) {
        DrawCells(painter, run, run.x, run.y);
        return;
    }
    // Double-size lines: drawn at normal size off-screen, then stretched to
    // twice the width (and, for double height, one half to twice the height).
    // The off-screen strip holds at most 80 cells, and no more than half the
    // device's width can show.
    const int fits = device ? int((device->width() + 2 * qint64(cell.width) - 1) / (2 * qint64(cell.width))) + 1 : 80;
    const int maxCells = std::clamp(fits, 1, 80);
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
