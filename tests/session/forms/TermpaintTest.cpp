// Painting: which cells the emulator draws, in which colours, and what the
// session window shows of them.
#include "support/Screen.h"
#include "support/SerialPair.h"
#include "support/SessionTestEngine.h"

#include "core/Profile.h"
#include "session/TermVT100esque.h"
#include "session/Termpaint.h"
#include "session/Termtypexterm.h"
#include "session/forms/Termcanvas.h"
#include "session/forms/frmSession.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPainter>
#include <QImage>
#include <QPdfWriter>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct PaintedRun {
    QString text;
    int x, y;
    uint32_t fg, bg;
    bool underline;
    uint8_t lineSize;
};

// A window whose canvas records every run.
class CanvasWindow : public TermWindow, public TermCanvas {
public:
    void Bell() override {}
    void SetStatusMessage(const QString &) override {}
    void ResizeForCells(int, int, int) override {}
    TermCanvas *BeginPaint(const LogFont &, const TermCellMetrics &) override
    {
        ++begins;
        return this;
    }
    void EndPaint(int, int, int, int) override { ++ends; }
    void DrawRun(const TermTextRun &r) override
    {
        runs.push_back({QString::fromUtf16(r.text, r.length), r.x, r.y, r.foreground, r.background, r.underline,
                        r.lineSize});
    }
    void FillRect(int, int, int, int, uint32_t) override {}
    void DrawLine(int, int, int, int, uint32_t colour) override { lines.push_back(colour); }

    const PaintedRun *Find(const QString &text) const
    {
        for (const PaintedRun &r : runs)
            if (r.text.contains(text))
                return &r;
        return nullptr;
    }
    int begins = 0;
    int ends = 0;
    std::vector<PaintedRun> runs;
    std::vector<uint32_t> lines;
};

class TestTerm : public xterm {
public:
    using xterm::xterm;
    void SetRendition(int row, int column, uint8_t r)
    {
        const size_t i = cells_.ScreenIndex(row, column);
        cells_.SetRenditionBits(i, 0xFF, false);
        cells_.SetRenditionBits(i, r, true);
        cells_.MarkDirty(row, column);
    }
};

constexpr uint32_t Black = 0x000000, Grey = 0xAAAAAA, Red = 0x0000AA, White = 0xFFFFFF;

struct Fixture {
    explicit Fixture(uint32_t flags = 0x480000, uint32_t flags2 = 0)
    {
        profile.flags = flags;
        profile.flags2 = flags2;
        term = std::make_unique<TestTerm>(&window, &profile);
        term->Start(TermStart{.scrollback = 50});
        window.runs.clear();
    }
    void Feed(const char *bytes)
    {
        QByteArray answers;
        term->Receive(bytes, strlen(bytes), answers);
    }
    void Paint()
    {
        window.runs.clear();
        window.lines.clear();
        term->Paint();
    }
    _conprofile profile;
    CanvasWindow window;
    std::unique_ptr<TestTerm> term;
};

TEST(Termpaint, RunsGroupCellsOfEqualLookAndDrawOnlyWhatChanged)
{
    Fixture f;
    f.Feed("\x1b[31mab\x1b[7mc\x1b[0m");
    f.Paint();
    // The first paint after the start draws everything: one run per look.
    const PaintedRun *ab = f.window.Find(QStringLiteral("ab"));
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(ab->text, QStringLiteral("ab"));
    EXPECT_EQ(ab->fg, Red);
    EXPECT_EQ(ab->bg, Black);
    EXPECT_EQ(ab->x, 0);
    const PaintedRun *c = f.window.Find(QStringLiteral("c"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->fg, Black);
    EXPECT_EQ(c->bg, Red); // the pen is still red
    EXPECT_EQ(c->x, 2 * f.term->GetCellWidth());

    f.Feed("\x1b[5;10HZ");
    f.Paint();
    ASSERT_EQ(f.window.runs.size(), 1u);
    EXPECT_EQ(f.window.runs[0].text, QStringLiteral("Z"));
    EXPECT_EQ(f.window.runs[0].x, 9 * f.term->GetCellWidth());
    EXPECT_EQ(f.window.runs[0].y, 4 * f.term->GetCellHeight());

    f.Paint();
    EXPECT_TRUE(f.window.runs.empty());
}

TEST(Termpaint, ReverseAndSelectionSwapsCancel)
{
    Fixture f;
    f.Feed("AB");
    f.term->SetRendition(0, 0, TermRendition::Reverse | TermRendition::Selected);
    f.term->SetRendition(0, 1, TermRendition::Selected);
    f.Paint();
    ASSERT_GE(f.window.runs.size(), 2u);
    EXPECT_EQ(f.window.runs[0].text, QStringLiteral("A"));
    EXPECT_EQ(f.window.runs[0].fg, Grey);
    EXPECT_EQ(f.window.runs[1].text, QStringLiteral("B"));
    EXPECT_EQ(f.window.runs[1].fg, Black);
    EXPECT_EQ(f.window.runs[1].bg, Grey);
}

TEST(Termpaint, CursorBlinksAsAReversedCell)
{
    Fixture f;
    f.Feed("x");
    f.Paint();
    f.window.runs.clear();
    f.term->BlinkCursor();
    ASSERT_EQ(f.window.runs.size(), 1u);
    EXPECT_EQ(f.window.runs[0].x, f.term->GetCellWidth());
    EXPECT_EQ(f.window.runs[0].bg, Grey); // shown: reversed
    EXPECT_EQ(f.term->GetCursorDrawnColumn(), 1);

    // A paint keeps the shown cursor reversed.
    f.Paint();
    ASSERT_EQ(f.window.runs.size(), 1u);
    EXPECT_EQ(f.window.runs[0].bg, Grey);

    f.window.runs.clear();
    f.term->BlinkCursor();
    ASSERT_EQ(f.window.runs.size(), 1u);
    EXPECT_EQ(f.window.runs[0].bg, Black); // hidden: its own colours

    // Moving the cursor redraws its old cell in its own colours.
    f.term->BlinkCursor();
    f.Feed("\x1b[10;10H");
    f.Paint();
    bool oldCellPlain = false, newCellReversed = false;
    for (const PaintedRun &r : f.window.runs) {
        if (r.x == f.term->GetCellWidth() && r.y == 0 && r.bg == Black)
            oldCellPlain = true;
        if (r.x == 9 * f.term->GetCellWidth() && r.y == 9 * f.term->GetCellHeight() && r.bg == Grey)
            newCellReversed = true;
    }
    EXPECT_TRUE(oldCellPlain);
    EXPECT_TRUE(newCellReversed);
}

TEST(Termpaint, NoBlinkOptionKeepsTheCursorShown)
{
    Fixture f(0x480000 | ProfileFlag::NoBlink);
    f.Paint();
    for (int tick = 0; tick < 4; ++tick) {
        f.window.runs.clear();
        f.term->BlinkCursor();
        ASSERT_EQ(f.window.runs.size(), 1u) << tick;
        EXPECT_EQ(f.window.runs[0].bg, Grey) << tick;
    }
}

TEST(Termpaint, HiddenCursorIsNeverDrawnReversed)
{
    Fixture f;
    f.Feed("\x1b[?25l");
    for (int tick = 0; tick < 3; ++tick) {
        f.window.runs.clear();
        f.term->BlinkCursor();
        for (const PaintedRun &r : f.window.runs)
            EXPECT_NE(r.bg, Grey);
    }
    f.term->RedrawAll();
    f.Paint();
    for (const PaintedRun &r : f.window.runs)
        EXPECT_NE(r.bg, Grey);
    EXPECT_EQ(f.term->GetCursorDrawnColumn(), -1);
}

TEST(Termpaint, BlinkingTextTogglesOnEveryTickWithoutPaintingAgainFromAPaint)
{
    Fixture f;
    f.Feed("\x1b[5mX\x1b[0m");
    f.window.begins = 0;
    f.Paint();
    // One paint, however much blinking text it met.
    EXPECT_EQ(f.window.begins, 1);
    EXPECT_TRUE(f.term->SawBlinkingText());

    for (int tick = 0; tick < 2; ++tick) {
        f.window.runs.clear();
        f.window.begins = 0;
        f.term->BlinkCursor();
        EXPECT_EQ(f.window.begins, 1);
        // The whole screen again, with X in the phase of this tick.
        int rows = 0;
        for (const PaintedRun &r : f.window.runs)
            if (r.x == 0)
                ++rows;
        EXPECT_EQ(rows, f.term->GetRows());
        const bool hidden = (f.term->GetMode() & TermMode::TextBlinkHidden) != 0;
        const PaintedRun *x = f.window.Find(QStringLiteral("X"));
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->fg, hidden ? Black : Grey) << tick;
    }
}

TEST(Termpaint, DoubleWidthLinesAreMarkedForDoubling)
{
    Fixture f;
    f.Feed("\x1b#6AB");
    f.Paint();
    const PaintedRun *ab = f.window.Find(QStringLiteral("AB"));
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(ab->lineSize, TermRendition::DoubleWidth);
    EXPECT_EQ(ab->x, 0);
}

TEST(Termpaint, CrosshairFollowsTheCursor)
{
    Fixture f(0x480000, ProfileFlag2::CursorCrosshair);
    f.Paint();
    EXPECT_EQ(f.window.lines.size(), 2u);
}

TEST(Termpaint, PrintingDefaultColoursGivesBlackOnWhite)
{
    Fixture f;
    f.Feed("paper");
    CanvasWindow printer;
    f.term->Print(printer, TermCellMetrics{20, 40, 0});
    const PaintedRun *text = printer.Find(QStringLiteral("paper"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->fg, Black);
    EXPECT_EQ(text->bg, White);
    // Every row of the view, at the printer's cell size.
    EXPECT_EQ(printer.runs.back().y, (f.term->GetRows() - 1) * 40);
    // The screen's own colours are back.
    EXPECT_EQ(f.term->GetPaletteEntry(0), Black);
    EXPECT_EQ(f.term->GetCellHeight(), 16);
}

TEST(Termpaint, ZoomStepsThroughTheSizeList)
{
    Fixture f;
    struct Case {
        int direction, height, expected;
    } cases[] = {
        {+1, 12, 14}, {+1, 13, 16}, {+1, 16, 16}, {-1, 14, 12}, {-1, 11, 11}, {-1, 10, 10},
    };
    // ZoomFont reads the list the window gave; set one through a window.
    struct SizesWindow : CanvasWindow {
        void ListFontSizes(const LogFont &, std::vector<int> &sizes) override { sizes = {10, 12, 14, 16}; }
    } window;
    _conprofile profile;
    xterm term(&window, &profile);
    for (const Case &c : cases)
        EXPECT_EQ(term.ZoomFont(c.direction, c.height), c.expected) << c.direction << " " << c.height;
}

// ---------------------------------------------------------------------------
// What the window shows, compared cell by cell with the emulator's model.

int Distance(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

TEST(SessionPaint, GrabbedScreenMatchesTheCellModel)
{
    cvtest::TestHost host;
    _conprofile profile;
    profile.name = QStringLiteral("paint");
    profile.host = QStringLiteral("h");
    profile.protocol = 0;
    auto *window = new TSessionWindow(nullptr, false, 1, Qt::black);
    window->SetProfile(CopyProfile(&profile));
    auto *engine = cvtest::RecordingEngine::last;
    ASSERT_NE(engine, nullptr);
    QApplication::processEvents();
    vt100base *e = window->Emulator();
    ASSERT_NE(e, nullptr);
    engine->Feed("\x1b[H\x1b[2J\x1b[31;42mRED\x1b[0m \x1b[4mUnder\x1b[0m \x1b[7mRev\x1b[0m "
                 "\x1b[1;33;44mBold\x1b[0m\r\n\x1b[35mMMMMMMMM\x1b[0m\r\n\x1b[3;7H");
    e->BlinkCursor(); // cursor shown
    QApplication::processEvents();

    const QImage shot = window->TermView()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int cw = e->GetCellWidth(), ch = e->GetCellHeight();
    ASSERT_GE(shot.width(), e->GetColumns() * cw);
    ASSERT_GE(shot.height(), e->GetRows() * ch);
    int checked = 0;
    for (int row = 0; row < e->GetRows(); ++row) {
        for (int column = 0; column < e->GetColumns(); ++column) {
            const uint16_t colour = e->GetColour(row, column);
            const uint8_t rendition = e->GetRendition(row, column);
            int fg = colour & 0x0F, bg = (colour >> 4) & 0x0F;
            if (rendition & TermRendition::Reverse)
                std::swap(fg, bg);
            if (row == e->GetCursorRow() && column == e->GetCursorColumn())
                std::swap(fg, bg);
            const QRgb fgColour = TermColour(e->GetPaletteEntry(fg)).rgb();
            const QRgb bgColour = TermColour(e->GetPaletteEntry(bg)).rgb();
            const int x = column * cw, y = row * ch;
            ASSERT_EQ(shot.pixel(x, y), bgColour) << "background of cell " << row << "," << column;
            const QChar c(e->GetChar(row, column));
            if (c != QLatin1Char(' ') || (rendition & TermRendition::Underline)) {
                // Some ink of the foreground colour lies inside the cell
                // (and nowhere else: the glyph is placed in its own cell).
                bool ink = false;
                for (int py = y; py < y + ch && !ink; ++py)
                    for (int px = x; px < x + cw && !ink; ++px)
                        ink = Distance(shot.pixel(px, py), fgColour) < Distance(shot.pixel(px, py), bgColour);
                EXPECT_TRUE(ink) << "no text in cell " << row << "," << column;
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, e->GetRows() * e->GetColumns());
    // The repeated M's sit exactly one cell apart: column k's ink starts at
    // the same offset within its cell as column 0's.
    auto firstInk = [&](int column) {
        const QRgb bg = TermColour(e->GetPaletteEntry(0)).rgb();
        for (int px = column * cw; px < (column + 1) * cw; ++px)
            for (int py = ch; py < 2 * ch; ++py)
                if (shot.pixel(px, py) != bg)
                    return px - column * cw;
        return -1;
    };
    for (int column = 1; column < 8; ++column)
        EXPECT_EQ(firstInk(column), firstInk(0)) << column;

    QDir(QStringLiteral(CV_BINARY_DIR)).mkpath(QStringLiteral("test-artefacts"));
    window->HostWindow()->grab().save(QStringLiteral(CV_BINARY_DIR "/test-artefacts/session-paint.png"));

    window->HostWindow()->close();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(SessionPaint, PrintsTheScreenToAPdf)
{
    cvtest::TestHost host;
    _conprofile profile;
    profile.name = QStringLiteral("printed");
    profile.host = QStringLiteral("h");
    profile.protocol = 0;
    auto *window = new TSessionWindow(nullptr, false, 2, Qt::black);
    window->SetProfile(CopyProfile(&profile));
    cvtest::RecordingEngine::last->Feed("hello printer");
    QTemporaryDir dir;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath(QStringLiteral("screen.pdf")));
    EXPECT_TRUE(window->Print(true, &printer));
    QFile pdf(dir.filePath(QStringLiteral("screen.pdf")));
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    EXPECT_TRUE(pdf.read(5) == "%PDF-");
    EXPECT_EQ(printer.docName(), QStringLiteral("printed"));
    window->HostWindow()->close();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

namespace {

// Lit pixels of an image in the given rectangle (anything brighter than the
// black background).
int LitPixels(const QImage &image, const QRect &box)
{
    int lit = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (qGray(image.pixel(x, y)) > 64)
                ++lit;
    return lit;
}

} // namespace

TEST(SessionPaint, UnderscoresStayInsideTheirCellWhateverTheFont)
{
    // Each face stands for one way a font can be resolved: the default face
    // when installed, a face that is missing (the toolkit's fallback), and
    // the monospace faces found on a stock machine.
    std::vector<QString> faces = {QStringLiteral("Hack"), QStringLiteral("No Such Face Anywhere")};
    for (const QString &family : QFontDatabase::families())
        if (QFontDatabase::isFixedPitch(family) && !family.startsWith(QLatin1Char('.')))
            faces.push_back(family);
    int checked = 0;
    for (const QString &face : faces) {
        for (const int height : {-11, -13, -16, -20, 14, 17}) {
            LogFont description;
            description.SetFace(face);
            description.height = height;
            const QFont font = TermQFont(description);
            const TermCellMetrics cell = TermFontMetrics(font);
            SCOPED_TRACE((QFontInfo(font).family() + QStringLiteral(" at %1").arg(height)).toStdString());
            // Three rows, as a screen has them: the middle one holds "a_b",
            // the rows around it are painted afterwards, as a later paint of
            // the lines above and below would.
            QImage image(3 * cell.width, 3 * cell.height, QImage::Format_RGB32);
            image.fill(Qt::black);
            {
                QPainter painter(&image);
                QtTermCanvas canvas(painter, font, cell);
                const char16_t text[] = u"a_b";
                const char16_t blank[] = u"   ";
                auto draw = [&](const char16_t *chars, int row, bool underline) {
                    TermTextRun run;
                    run.text = chars;
                    run.length = 3;
                    run.y = row * cell.height;
                    run.foreground = 0xFFFFFF;
                    run.background = 0;
                    run.underline = underline;
                    canvas.DrawRun(run);
                };
                draw(text, 1, false);
                draw(blank, 0, false);
                draw(blank, 2, false);
            }
            const QRect underscore(cell.width, cell.height, cell.width, cell.height);
            EXPECT_GT(LitPixels(image, underscore), 0) << "the underscore was cut off";
            // The lowest lit row of the underscore lies in its cell and the
            // underline drawn for underlined text does too.
            QImage lined(cell.width, cell.height, QImage::Format_RGB32);
            lined.fill(Qt::black);
            {
                QPainter painter(&lined);
                QtTermCanvas canvas(painter, font, cell);
                const char16_t space[] = u" ";
                TermTextRun run;
                run.text = space;
                run.length = 1;
                run.foreground = 0xFFFFFF;
                run.underline = true;
                canvas.DrawRun(run);
            }
            EXPECT_GT(LitPixels(lined, lined.rect()), 0) << "the underline is outside the cell";
            ++checked;
        }
    }
    EXPECT_GE(checked, 12);
}

// A font height from a profile beyond what the font dialog offers (an
// edited import, a damaged file) gives the dialog's largest size, not a
// font the size of the heights themselves.
TEST(SessionPaint, OutOfRangeFontHeightsGiveTheLargestSize)
{
    for (const int32_t height : {INT32_MIN, -50000000, -684, 1000}) {
        SCOPED_TRACE(height);
        LogFont description;
        description.height = height;
        const QFont font = TermQFont(description);
        EXPECT_GE(font.pixelSize(), 1);
        EXPECT_LE(font.pixelSize(), MaxFontHeight);
    }
}

namespace {

// A window that draws into an image, as the session window's back buffer.
class ImageWindow : public TermWindow {
public:
    void Bell() override {}
    void SetStatusMessage(const QString &) override {}
    void ResizeForCells(int width, int height, int) override
    {
        buffer = QImage(width, height, QImage::Format_RGB32);
        buffer.fill(Qt::black);
    }
    bool MeasureFont(const LogFont &font, TermCellMetrics &metrics, int &) override
    {
        metrics = TermFontMetrics(TermQFont(font));
        return true;
    }
    TermCanvas *BeginPaint(const LogFont &font, const TermCellMetrics &cell) override
    {
        if (buffer.isNull())
            return nullptr;
        painter.emplace(&buffer);
        canvas.emplace(*painter, TermQFont(font), cell);
        return &*canvas;
    }
    void EndPaint(int, int, int, int) override
    {
        canvas.reset();
        painter.reset();
    }
    QImage buffer;
    std::optional<QPainter> painter;
    std::optional<QtTermCanvas> canvas;
};

// The fixed-pitch faces of the machine, the default face and one that is
// missing (the toolkit's fallback).
std::vector<QString> TestFaces()
{
    std::vector<QString> faces = {QStringLiteral("Hack"), QStringLiteral("No Such Face Anywhere")};
    for (const QString &family : QFontDatabase::families())
        if (QFontDatabase::isFixedPitch(family) && !family.startsWith(QLatin1Char('.')) && family != faces[0])
            faces.push_back(family);
    return faces;
}

// Not the black background: text of any colour.
bool Lit(const QImage &image, int x, int y)
{
    return qGray(image.pixel(x, y)) > 48;
}

// Pixel rows (from the image's top) inside the rows' band at which every
// pixel from x to x + width - 1 is lit.
std::vector<int> UnbrokenRows(const QImage &image, int x, int width, int top, int height)
{
    std::vector<int> rows;
    for (int y = top; y < top + height; ++y) {
        bool all = true;
        for (int px = x; px < x + width && all; ++px)
            all = Lit(image, px, y);
        if (all)
            rows.push_back(y);
    }
    return rows;
}

std::vector<int> UnbrokenColumns(const QImage &image, int y, int height, int left, int width)
{
    std::vector<int> columns;
    for (int x = left; x < left + width; ++x) {
        bool all = true;
        for (int py = y; py < y + height && all; ++py)
            all = Lit(image, x, py);
        if (all)
            columns.push_back(x);
    }
    return columns;
}

} // namespace

// The graphics set's lines drawn in every font: a row of 40 "q" is one
// line from the first cell's left edge to the last one's right edge, the
// box's sides run on over the rows, and the corners and tees close on them.
TEST(SessionPaint, LineDrawingJoinsAcrossCellsInEveryFont)
{
    int checked = 0;
    for (const QString &face : TestFaces()) {
        for (const int height : {-11, -16, -23, 17}) {
            LogFont description;
            description.SetFace(face);
            description.height = height;
            const QString family = QFontInfo(TermQFont(description)).family();
            SCOPED_TRACE((family + QStringLiteral(" at %1").arg(height)).toStdString());
            ImageWindow window;
            _conprofile profile;
            profile.flags = 0x080000; // no UTF-8: as a host in the C locale
            xterm term(&window, &profile);
            term.Start(TermStart{.lastRow = 7, .lastColumn = 43});
            term.SetFont(description);
            QByteArray answers;
            const QByteArray screen = "\x1b[H\x1b[2J\x1b(0" + QByteArray(40, 'q') +
                                      "\r\n\x1b)0\x0elqwqk\x0f\r\n\x1b(Bx\x1b(0 x x\r\ntqnqu\r\nmqvqj\r\n\x1b#6" +
                                      QByteArray(20, 'q') +
                                      // The whole set beside the box, and in double height, for the eye.
                                      "\x1b[2;8H`abcdefghijklmnopqrstuvwxyz{|}~\r\n\x1b[7;1H\x1b#3`aopqrslqwkx~\r\n"
                                      "\x1b#4`aopqrsmqvjx~\x1b(B";
            term.Receive(screen.constData(), size_t(screen.size()), answers);
            term.RedrawAll();
            term.Paint();
            const QImage &shot = window.buffer;
            const int cw = term.GetCellWidth(), ch = term.GetCellHeight();
            ASSERT_GE(shot.width(), 44 * cw);
            ASSERT_GE(shot.height(), 6 * ch);

            // Row 0: one unbroken line through all 40 cells, and nothing
            // lit beyond it.
            const std::vector<int> line = UnbrokenRows(shot, 0, 40 * cw, 0, ch);
            ASSERT_FALSE(line.empty()) << "the row of q is broken";
            EXPECT_LE(line.size(), size_t(std::max(1, cw / 8))) << "the line is too thick";
            EXPECT_EQ(LitPixels(shot, QRect(40 * cw, 0, 4 * cw, ch)), 0);

            // Rows 1 to 4: a box of 5 x 4 cells whose sides, middle column
            // and middle row join; row 2 starts with the letter "x".
            const std::vector<int> top = UnbrokenRows(shot, cw / 2 + 1, 4 * cw - 1, ch, ch);
            const std::vector<int> middle = UnbrokenRows(shot, cw / 2 + 1, 4 * cw - 1, 3 * ch, ch);
            const std::vector<int> bottom = UnbrokenRows(shot, cw / 2 + 1, 4 * cw - 1, 4 * ch, ch);
            ASSERT_FALSE(top.empty() || middle.empty() || bottom.empty()) << "a side of the box is broken";
            EXPECT_EQ(top.front() - ch, line.front() - 0) << "corners and lines at the same height";
            EXPECT_EQ(middle.front() - 3 * ch, line.front());
            const std::vector<int> right = UnbrokenColumns(shot, ch + ch / 2 + 1, 3 * ch - 1, 4 * cw, cw);
            const std::vector<int> centre = UnbrokenColumns(shot, ch + ch / 2 + 1, 3 * ch - 1, 2 * cw, cw);
            const std::vector<int> left = UnbrokenColumns(shot, 3 * ch, ch + ch / 2, 0, cw);
            ASSERT_FALSE(right.empty() || centre.empty() || left.empty()) << "a column of the box is broken";
            EXPECT_EQ(right.front() - 4 * cw, centre.front() - 2 * cw);
            // The letter x in row 2 is the font's, not a line.
            EXPECT_TRUE(UnbrokenColumns(shot, 2 * ch, ch, 0, cw).empty());
            // Row 5, of double width: 20 "q" make one line 40 cells long.
            EXPECT_FALSE(UnbrokenRows(shot, 0, 40 * cw, 5 * ch, ch).empty()) << "the double-width line is broken";
            if (height == -16) {
                QDir(QStringLiteral(CV_BINARY_DIR)).mkpath(QStringLiteral("test-artefacts"));
                const QString name = family.simplified().replace(QLatin1Char(' '), QLatin1Char('-'));
                shot.save(QStringLiteral(CV_BINARY_DIR "/test-artefacts/line-drawing-%1.png").arg(name));
            }
            ++checked;
        }
    }
    EXPECT_GE(checked, 8);
}

// tmux and mc at the far end of a serial line in the C locale, where
// ncurses draws every frame through the graphics set: the session window
// shows lines (never the Latin-1 letters of the same codes), and tmux's
// border between two panes is one unbroken line across the window.
TEST(SessionPaint, TmuxAndMcInTheCLocaleDrawTheirFramesAsLines)
{
    if (!cvtest::HaveProgram(QStringLiteral("/usr/bin/tmux")) || !cvtest::HaveProgram(QStringLiteral("/usr/bin/mc")))
        GTEST_SKIP() << "tmux or mc is not installed";
    QTemporaryDir home;
    const QString environment =
        QStringLiteral("export LANG=C LC_ALL=C TERM=xterm HOME=%1 TMUX_TMPDIR=%1 SHELL=/bin/sh\nstty rows 24 cols 80\n")
            .arg(home.path());
    struct Program {
        const char *name;
        QString script;
    } programs[] = {
        {"tmux", environment + QStringLiteral("exec tmux -f /dev/null new-session /bin/sh \\; split-window -v /bin/sh "
                                              "\\; split-window -h /bin/sh\n")},
        {"mc", environment + QStringLiteral("exec mc -u\n")},
    };
    for (const Program &program : programs) {
        SCOPED_TRACE(program.name);
        const QString script = home.filePath(QString::fromLatin1(program.name) + QStringLiteral(".sh"));
        {
            QFile f(script);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(program.script.toUtf8());
        }
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        cvtest::SerialPair line;
        ASSERT_TRUE(line.StartProgram(script));
        const int port = ::open(QFile::encodeName(line.Port()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(port, 0);

        cvtest::TestHost host;
        _conprofile profile;
        profile.name = QString::fromLatin1(program.name);
        profile.host = QStringLiteral("h");
        profile.protocol = 0;
        profile.flags &= ~uint32_t(ProfileFlag::UTF8);
        profile.font.SetFace(QStringLiteral("Hack"));
        profile.font.height = -14;
        auto *window = new TSessionWindow(nullptr, false, 1, Qt::black);
        window->SetProfile(CopyProfile(&profile));
        auto *engine = cvtest::RecordingEngine::last;
        ASSERT_NE(engine, nullptr);
        vt100base *e = window->Emulator();
        ASSERT_NE(e, nullptr);
        auto count = [&](uint16_t code) {
            int n = 0;
            for (int r = 0; r < e->GetRows(); ++r)
                for (int c = 0; c < e->GetColumns(); ++c)
                    n += e->GetChar(r, c) == code;
            return n;
        };
        // The program's output goes to the window until its frame stands
        // and nothing more comes for a moment.
        QElapsedTimer quiet;
        quiet.start();
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired() && (quiet.elapsed() < 1500 || count(0x2500) < 40)) {
            char buffer[65536];
            const ssize_t n = ::read(port, buffer, sizeof buffer);
            if (n > 0) {
                engine->Feed(QByteArray(buffer, n));
                quiet.restart();
            }
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        ::close(port);
        // The tmux server outlives its client: it is ended through its socket in the test's folder.
        QProcess::execute(QStringLiteral("/bin/sh"),
                          {QStringLiteral("-c"), QStringLiteral("TMUX_TMPDIR=%1 tmux kill-server 2>/dev/null").arg(home.path())});
        line.Stop();

        EXPECT_GE(count(0x2500), 40) << cvtest::ScreenText(e).toStdString();
        EXPECT_GE(count(0x2502), 10);
        for (uint16_t latin = 0xDF; latin <= 0xFE; ++latin)
            EXPECT_EQ(count(latin), 0) << "a Latin-1 letter " << latin << " where a line belongs";
        const QImage shot = window->TermView()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        if (std::string(program.name) == "tmux") {
            // The border between the upper pane and the two lower ones: a
            // row of horizontal lines with a tee where the lower border
            // meets it.
            int borderRow = -1;
            for (int r = 0; r < e->GetRows() && borderRow < 0; ++r)
                if (e->GetChar(r, 0) == 0x2500 && e->GetChar(r, 79) == 0x2500)
                    borderRow = r;
            ASSERT_GE(borderRow, 0) << cvtest::ScreenText(e).toStdString();
            const int cw = e->GetCellWidth(), ch = e->GetCellHeight();
            EXPECT_FALSE(UnbrokenRows(shot, 0, 80 * cw, borderRow * ch, ch).empty()) << "the pane border is broken";
        }
        QDir(QStringLiteral(CV_BINARY_DIR)).mkpath(QStringLiteral("test-artefacts"));
        window->HostWindow()->grab().save(
            QStringLiteral(CV_BINARY_DIR "/test-artefacts/%1-c-locale.png").arg(QString::fromLatin1(program.name)));
        window->HostWindow()->close();
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
