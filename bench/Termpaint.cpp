// Repaint cost of the terminal: a full 200 x 60 screen, and a one-line
// change, drawn into a back buffer as the session window does.
#include "core/Profile.h"
#include "session/TermVT100esque.h"
#include "session/Termtypexterm.h"
#include "session/forms/Termcanvas.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace {

// Builds the application on the first call and hands out the same one afterwards. argc and argv
// are static because QGuiApplication keeps a reference to them for its whole life.
QGuiApplication &App()
{
    static int argc = 1;
    static char name[] = "bench_Termpaint";
    static char *argv[] = {name, nullptr};
    static std::unique_ptr<QGuiApplication> app = [] {
        // Must run before the constructor, which picks the platform plugin. The final 0 leaves a
        // value already set in the environment in place.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return std::make_unique<QGuiApplication>(argc, argv);
    }();
    return *app;
}

class BufferWindow : public TermWindow {
public:
    void Bell() override {}
    void SetStatusMessage(const QString &) override {}
    void ResizeForCells(int width, int height, int) override
    {
        // A new QImage holds undefined pixels until it is filled.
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
        // The buffer stays null until ResizeForCells has run, and a painter cannot open on a null
        // image.
        if (buffer.isNull())
            return nullptr;
        // Converted once, from the first font passed; later calls reuse it whatever font they
        // bring.
        if (!font_)
            font_ = TermQFont(font);
        painter.emplace(&buffer);
        canvas.emplace(*painter, *font_, cell);
        return &*canvas;
    }
    void EndPaint(int, int, int, int) override
    {
        // The canvas draws through the painter, so it goes first; the painter must then let go of
        // the buffer before ResizeForCells can replace it.
        canvas.reset();
        painter.reset();
    }
    QImage buffer;
    std::optional<QFont> font_;
    std::optional<QPainter> painter;
    std::optional<QtTermCanvas> canvas;
};

struct Screen {
    Screen()
    {
        // Comes before the terminal is made and painted, since Qt fonts need a live
        // QGuiApplication.
        App();
        profile.flags = 0x480000;
        term = std::make_unique<xterm>(&window, &profile);
        // Last indices count from 0: 59 and 199 give 60 rows of 200 columns.
        term->Start(TermStart{.scrollback = 100, .lastRow = 59, .lastColumn = 199});
        QByteArray text;
        for (int row = 0; row < 60; ++row) {
            text += "\x1b[" + QByteArray::number(row + 1) + ";1H";
            // Ten runs of 20 letters fill the 200 columns. Row 25, run 3 gives colour 33 and
            // letter 28 % 26 = 2, 'c'.
            for (int run = 0; run < 10; ++run)
                text += "\x1b[3" + QByteArray::number(run % 8) + "m" + QByteArray(20, char('a' + (row + run) % 26));
        }
        Feed(text);
        // Keeps the first paint out of the timed loops.
        term->Paint();
    }
    void Feed(const QByteArray &bytes)
    {
        QByteArray answers;
        term->Receive(bytes.constData(), size_t(bytes.size()), answers);
    }
    _conprofile profile;
    BufferWindow window;
    // Declared last so that it is destroyed first, while the window and profile it points to still
    // exist.
    std::unique_ptr<xterm> term;
};

void BM_FullScreen(benchmark::State &state)
{
    Screen s;
    // The item count below assumes this size.
    if (s.term->GetColumns() != 200 || s.term->GetRows() != 60) {
        state.SkipWithError("screen is not 200 x 60");
        return;
    }
    for (auto _ : state) {
        s.term->RedrawAll();
        s.term->Paint();
    }
    state.SetItemsProcessed(state.iterations() * 200 * 60);
}
BENCHMARK(BM_FullScreen)->Unit(benchmark::kMicrosecond);

void BM_OneLine(benchmark::State &state)
{
    Screen s;
    // Each pass returns to row 30, column 1, and 200 letters fill that row exactly.
    const QByteArray line = "\x1b[30;1H\x1b[32m" + QByteArray(200, 'x');
    for (auto _ : state) {
        s.Feed(line);
        s.term->Paint();
    }
    state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_OneLine)->Unit(benchmark::kMicrosecond);

// A full screen of frames drawn through the DEC special graphics set (a
// grid of boxes) with text in them.
void BM_FullScreenLineDrawing(benchmark::State &state)
{
    Screen s;
    QByteArray text;
    for (int row = 0; row < 60; ++row) {
        text += "\x1b[" + QByteArray::number(row + 1) + ";1H";
        for (int box = 0; box < 10; ++box) {
            // Rows 0, 6, up to 54 are horizontal borders, the others sides with text. Each box
            // takes 1 + 19 cells, so ten make 200. Switching back with "(B" keeps the letters from
            // being drawn as line graphics.
            if (row % 6 == 0)
                text += "\x1b(0" + QByteArray(box ? "n" : "t") + QByteArray(19, 'q') + "\x1b(B";
            else
                text += "\x1b(0x\x1b(B" + QByteArray(19, char('a' + (row + box) % 26));
        }
    }
    s.Feed(text);
    for (auto _ : state) {
        s.term->RedrawAll();
        s.term->Paint();
    }
    state.SetItemsProcessed(state.iterations() * 200 * 60);
}
BENCHMARK(BM_FullScreenLineDrawing)->Unit(benchmark::kMicrosecond);

} // namespace
