// A session window at the font sizes the profile editor offers: the peak
// resident size of opening a Telnet session window at 80 x 25 and 255 x 255
// cells and filling its screen with text, and the time of a full repaint
// of what it shows. Arguments: points, columns, rows.
//
// The window opens as the program opens one, from a profile copy with its
// engine (a Telnet engine that never connects: no socket holder) and the
// profile's window start; the text goes straight into the emulator. Run it
// on the display to measure (QT_QPA_PLATFORM, e.g. under xvfb-run with a
// 1280 x 1024 screen); without one it runs on the offscreen platform.
// Counters: peak_MB (the process's peak resident size since the window was
// made, which the run resets first), shown_columns and shown_rows (the
// terminal's size: the grid its window shows), buffer_MB (its back buffer).
#include "core/Options.h"
#include "core/Profile.h"
#include "protocols/Telnet.h"
#include "session/TermVT100esque.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/SessionHost.h"
#include "session/forms/frmSession.h"

#include <QApplication>
#include <QByteArray>
#include <QFile>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

QApplication &App()
{
    static int argc = 1;
    static char name[] = "bench_Sessionwindow";
    static char *argv[] = {name, nullptr};
    // Kept to the end: destroyed among the exit handlers, the application
    // would outlive the toolkit's own statics.
    static QApplication *app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// No socket holder: nothing is looked up or connected.
class OfflineHost : public SessionWindowHost {
public:
    SocketHolder *GetSocketHolder() override { return nullptr; }
};

TermWindow *WindowOf(Interactor *interactor)
{
    auto *gui = dynamic_cast<InteractorGUI *>(interactor);
    return gui ? dynamic_cast<TermWindow *>(gui->SessionWindow()) : nullptr;
}

void Setup()
{
    App();
    static OfflineHost host;
    SetSessionWindowHost(&host);
    SetSessionEngineMaker(ProtocolKind::Telnet, [](Interactor *interactor, _conprofile *profile) -> TermEngine * {
        return new Telnet(interactor, profile, WindowOf(interactor));
    });
}

// The process's peak resident size in kB (VmHWM), and its reset.
long PeakKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

void ResetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

struct Session {
    Session(int points, int columns, int rows)
    {
        Setup();
        _conprofile profile;
        profile.name = QStringLiteral("bench");
        profile.host = QStringLiteral("127.0.0.1");
        profile.protocol = 0;
        profile.port = 23;
        profile.windowtitle = QString::fromUtf16(DefaultWindowTitleTemplate);
        profile.statusbar = QString::fromUtf16(DefaultStatusBarTemplate);
        profile.font.height = -(points * 96 / 72);
        profile.flags |= ProfileFlag::StartSpecificSize;
        profile.flags2 |= ProfileFlag2::ForceInitialSize;
        profile.initx = uint32_t(columns);
        profile.inity = uint32_t(rows);
        window = new TSessionWindow(nullptr, true, 1, Qt::black);
        window->SetProfile(CopyProfile(&profile));
        if (auto *telnet = dynamic_cast<Telnet *>(window->Engine()))
            telnet->OnConnected();
        QApplication::processEvents();
        // A screen full of text in eight colours, as wide as the terminal.
        if (vt100base *e = window->Emulator()) {
            QByteArray text = "\x1b[H";
            for (int row = 0; row < e->GetRows(); ++row) {
                text += "\x1b[" + QByteArray::number(row + 1) + ";1H\x1b[3" + QByteArray::number(row % 8) + "m";
                for (int column = 0; column < e->GetColumns(); ++column)
                    text += char('a' + (row + column) % 26);
            }
            QByteArray answers;
            e->Receive(text.constData(), size_t(text.size()), answers);
            e->Paint();
        }
        QApplication::processEvents();
    }
    ~Session()
    {
        TermEngine *engine = window->Engine();
        Interactor *asker = engine ? engine->interactor : nullptr;
        delete window;
        if (engine) {
            engine->Finish();
            delete engine;
            delete asker;
        }
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
    TSessionWindow *window = nullptr;
};

void BM_SessionWindow(benchmark::State &state)
{
    const int points = int(state.range(0));
    const int columns = int(state.range(1));
    const int rows = int(state.range(2));
    Setup();
    ResetPeak();
    const long before = PeakKb();
    Session s(points, columns, rows);
    const long peak = PeakKb();
    vt100base *e = s.window->Emulator();
    if (!e) {
        state.SkipWithError("no terminal");
        return;
    }
    for (auto _ : state) {
        e->RedrawAll();
        e->Paint();
        s.window->TermView()->repaint();
    }
    const QImage &buffer = s.window->TermView()->BackBuffer();
    const int cw = e->GetCellWidth(), ch = e->GetCellHeight();
    state.counters["peak_MB"] = double(peak) / 1024.0;
    state.counters["peak_before_MB"] = double(before) / 1024.0;
    state.counters["buffer_MB"] = double(buffer.sizeInBytes()) / (1024.0 * 1024.0);
    state.counters["shown_columns"] = std::min(e->GetColumns(), (buffer.width() + cw - 1) / cw);
    state.counters["shown_rows"] = std::min(e->GetRows(), (buffer.height() + ch - 1) / ch);
}
void Sizes(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"points", "columns", "rows"});
    for (const int points : {12, 24, 72, 150, 512}) {
        b->Args({points, 80, 25});
        b->Args({points, 255, 255});
    }
}
BENCHMARK(BM_SessionWindow)->Apply(Sizes)->Unit(benchmark::kMillisecond);

} // namespace
