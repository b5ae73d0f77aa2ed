// Session windows on a real X server with a window manager (openbox), at
// the screen sizes of a desktop and of a laptop, connected to inetutils
// telnetd on loopback: at every font size a profile offers, at 80 x 25 and
// 255 x 255, attached and of their own, the terminal is the grid of whole
// cells the window shows, the host is told that size (its `stty size`)
// once per change, and maximise and restore follow. The whole program is
// run too, for a look at it.
#include "app/App.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "protocols/Telnet.h"
#include "session/TermVT100esque.h"
#include "session/forms/frmSession.h"
#include "support/EventLoop.h"
#include "support/Fixtures.h"
#include "support/Peer.h"
#include "support/XDesktop.h"
#include "ui/frmMain.h"
#include "StartupTelnetSupport.h"

#include <QApplication>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDialog>
#include <QGuiApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTimer>

#include <functional>

#include <gtest/gtest.h>

using namespace cvtest;

namespace {

bool InChild()
{
    return qEnvironmentVariableIsSet("CV_GRID_CHILD");
}

// The log-in program: it writes the size the terminal has when it starts
// and on every change of it, to a file beside it.
const char *const SizeScript = R"SH(#!/bin/bash
log="$(dirname "$0")/sizes.log"
trap 'echo "change $(stty size)" >> "$log"' WINCH
sleep 0.3
echo "start $(stty size)" >> "$log"
while :; do sleep 0.1; done
)SH";

QStringList SizeLines(const QString &log)
{
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// "rows columns" of the line, as the terminal's columns x rows.
QString CellsOf(const QString &line)
{
    const QStringList parts = line.split(QLatin1Char(' '));
    return parts.size() == 3 ? parts[2] + QLatin1Char('x') + parts[1] : QString();
}

// The window sizes the host was sent (NAWS), as columns x rows, from the
// hex dump of what went to telnetd.
QStringList ToldSizes(const QString &dump)
{
    QFile file(dump);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray sent;
    bool toHost = false;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("> "))
            toHost = true;
        else if (line.startsWith("< "))
            toHost = false;
        else if (toHost && line.startsWith(' '))
            sent += QByteArray::fromHex(line.simplified().replace(' ', ""));
    }
    QStringList sizes;
    // IAC SB NAWS width height IAC SE, a 255 within doubled.
    for (qsizetype at = sent.indexOf("\xff\xfa\x1f"); at >= 0; at = sent.indexOf("\xff\xfa\x1f", at + 3)) {
        QByteArray values;
        for (qsizetype i = at + 3; i < sent.size() && values.size() < 4; ++i) {
            values += sent[i];
            if (uchar(sent[i]) == 0xff)
                ++i;
        }
        if (values.size() == 4)
            sizes << QStringLiteral("%1x%2")
                         .arg(uchar(values[0]) * 256 + uchar(values[1]))
                         .arg(uchar(values[2]) * 256 + uchar(values[3]));
    }
    return sizes;
}

QString CellsOf(vt100base *e)
{
    return QStringLiteral("%1x%2").arg(e->GetColumns()).arg(e->GetRows());
}

void RunOnDisplay(const QString &screen, const QString &child)
{
    if (InChild())
        GTEST_SKIP();
    ASSERT_TRUE(HaveProgram(QStringLiteral("/usr/sbin/telnetd")));
    ASSERT_TRUE(HaveProgram(QStringLiteral("/bin/bash")));
    XDisplay display;
    if (!display.Start(false, screen))
        GTEST_SKIP() << display.error.toStdString();
    // telnetd, and in front of it socat, which dumps what passes in hex.
    TelnetdWithScript telnetd(SizeScript);
    ASSERT_TRUE(telnetd.ok) << telnetd.peer.output().toStdString();
    Peer relay(QStringLiteral("/bin/bash"));
    const QString dump = relay.path(QStringLiteral("dump.log"));
    const quint16 port = FreePort();
    ASSERT_TRUE(relay.start({QStringLiteral("-c"),
                             QStringLiteral("exec /usr/bin/socat -x TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork "
                                            "TCP:127.0.0.1:%2 2>>%3")
                                 .arg(port)
                                 .arg(telnetd.port)
                                 .arg(dump)},
                            port))
        << relay.output().toStdString();
    qputenv("CV_GRID_CHILD", "1");
    qputenv("CV_GRID_PORT", QByteArray::number(port));
    qputenv("CV_GRID_LOG", telnetd.peer.path(QStringLiteral("sizes.log")).toLocal8Bit());
    qputenv("CV_GRID_DUMP", dump.toLocal8Bit());
    qputenv("CV_GRID_SCREEN", screen.toLatin1());
    QString output;
    const int code = RunChild(display, child, output, QStringLiteral("CV_GRID_CHILD"));
    qunsetenv("CV_GRID_CHILD");
    EXPECT_EQ(code, 0) << output.toStdString();
    // The table of what was seen, for the record.
    for (const QString &line : output.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("GRID")))
            std::printf("%s\n", qPrintable(line));
}

} // namespace

TEST(SessionGridDesktop, EveryFontAndSizeOnADesktopScreen)
{
    RunOnDisplay(QStringLiteral("1280x1024"), QStringLiteral("SessionGridChild.DISABLED_EveryFontAndSize"));
}

TEST(SessionGridDesktop, EveryFontAndSizeOnALaptopScreen)
{
    RunOnDisplay(QStringLiteral("1366x768"), QStringLiteral("SessionGridChild.DISABLED_EveryFontAndSize"));
}

TEST(SessionGridDesktop, EveryWayToANewGridOnADesktopScreen)
{
    RunOnDisplay(QStringLiteral("1280x1024"), QStringLiteral("SessionGridChild.DISABLED_EveryWayToANewGrid"));
}

TEST(SessionGridDesktop, EveryWayToANewGridOnALaptopScreen)
{
    RunOnDisplay(QStringLiteral("1366x768"), QStringLiteral("SessionGridChild.DISABLED_EveryWayToANewGrid"));
}

TEST(SessionGridDesktop, TheProgramAt24PointsOnBothScreens)
{
    for (const char *screen : {"1280x1024", "1366x768"}) {
        SCOPED_TRACE(screen);
        RunOnDisplay(QString::fromLatin1(screen), QStringLiteral("SessionGridChild.DISABLED_TheProgram"));
    }
}

// -------------------------------------------------------------------- child

namespace {

struct GridCase {
    int points;
    int columns;
    int rows;
    bool detached;
};

// Waits until the window is still (the window manager's resizes over, a
// drag's end reported).
void Still(TSessionWindow *w)
{
    QSize last;
    int same = 0;
    WaitFor(
        [&] {
            const QSize now = w->HostWindow()->size();
            same = now == last && !w->IsSizeSettling() ? same + 1 : 0;
            last = now;
            Settle(50);
            return same >= 8;
        },
        8000);
}

// The terminal is the whole cells of the grid the window shows, and that
// grid lies within the terminal's area.
void ExpectTerminalIsTheGrid(TSessionWindow *w)
{
    vt100base *e = w->Emulator();
    ASSERT_NE(e, nullptr);
    const QSize grid = w->LastGridSize();
    EXPECT_EQ(e->GetColumns(), std::max(1, grid.width() / e->GetCellWidth()));
    EXPECT_EQ(e->GetRows(), std::max(1, grid.height() / e->GetCellHeight()));
    EXPECT_LE(grid.width(), w->TermView()->width());
    EXPECT_LE(grid.height(), w->TermView()->height());
}

// The terminal is the whole cells of the grid the window shows, the host
// was sent that size once (none when nothing changed), and its terminal has
// that size.
void ExpectShownAndTold(TSessionWindow *w, const QString &log, int &heard, const char *when)
{
    const QString dump = qEnvironmentVariable("CV_GRID_DUMP");
    SCOPED_TRACE(when);
    vt100base *e = w->Emulator();
    ASSERT_NE(e, nullptr);
    ExpectTerminalIsTheGrid(w);
    const int cw = e->GetCellWidth(), ch = e->GetCellHeight();
    QStringList lines;
    WaitFor(
        [&] {
            lines = SizeLines(log);
            return !lines.isEmpty() && CellsOf(lines.last()) == CellsOf(e);
        },
        5000);
    Settle(600); // nothing more comes
    lines = SizeLines(log);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(CellsOf(lines.last()), CellsOf(e)) << lines.join(QLatin1Char('|')).toStdString();
    const QStringList told = ToldSizes(dump);
    ASSERT_FALSE(told.isEmpty()) << dump.toStdString() << ": " << QFileInfo(dump).size();
    EXPECT_EQ(told.last(), CellsOf(e));
    if (heard == 0) {
        // Opening: never a size the window does not show (the engine says
        // the size again after each terminal type it answers with).
        for (const QString &size : told)
            EXPECT_EQ(size, told.last()) << told.join(QLatin1Char('|')).toStdString();
    } else {
        // Once per change, and nothing when nothing changed.
        const bool changed = told.last() != told[heard - 1];
        EXPECT_EQ(told.size(), heard + (changed ? 1 : 0)) << told.join(QLatin1Char('|')).toStdString();
    }
    heard = int(told.size());
    // The cursor's cell is in sight where a cell fits.
    const QRect cell(e->GetCursorColumn() * cw, e->GetCursorRow() * ch, cw, ch);
    if (cw <= w->TermView()->width() && ch <= w->TermView()->height()) {
        EXPECT_TRUE(w->TermView()->rect().contains(cell));
    }
    // On the screen: the window's frame inside the work area, or the MDI
    // child inside its workspace.
    if (w->IsDetached()) {
        // Maximised, the window manager puts the frame's rim off the screen.
        const QRect area = w->screen()->availableGeometry();
        EXPECT_TRUE(area.contains(w->isMaximized() ? w->geometry() : w->frameGeometry()))
            << w->frameGeometry().x() << "," << w->frameGeometry().y() << " " << w->frameGeometry().width() << "x"
            << w->frameGeometry().height() << " in " << area.width() << "x" << area.height();
    } else {
        auto *sub = static_cast<QMdiSubWindow *>(w->HostWindow());
        EXPECT_TRUE(QRect(QPoint(0, 0), sub->mdiArea()->viewport()->size()).contains(sub->geometry()));
    }
}

_conprofile *GridProfile(int points, int columns, int rows)
{
    _conprofile *p = NewProfile(true);
    p->name = QStringLiteral("grid");
    p->host = QStringLiteral("127.0.0.1");
    p->port = qEnvironmentVariableIntValue("CV_GRID_PORT");
    p->protocol = Protocols::Telnet;
    p->flags = (p->flags | ProfileFlag::StartSpecificSize) & ~ProfileFlag::DontAllowConnection;
    p->initx = uint32_t(columns);
    p->inity = uint32_t(rows);
    p->font.height = -(points * 96 / 72);
    p->windowtitle = QStringLiteral("%h:%p (%d)");
    p->statusbar = QString::fromUtf16(DefaultStatusBarTemplate);
    return p;
}

void Shoot(const QString &name)
{
    const QString dir = qEnvironmentVariable("CV_GRID_SHOTS");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    Settle(300);
    QGuiApplication::primaryScreen()->grabWindow(0).save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

} // namespace

TEST(SessionGridChild, DISABLED_EveryFontAndSize)
{
    ASSERT_TRUE(InChild());
    const QString log = qEnvironmentVariable("CV_GRID_LOG");
    const QString screen = qEnvironmentVariable("CV_GRID_SCREEN");
    GlobalFlagsSet flags(GlobalFlag::NoConnectionClosedMessage);
    SetGlobalFlag(GlobalFlag::KeepSessionsOpen, false);
    TelnetSessionHost host(800, 600);
    host.mdi.showMaximized();
    Settle(800);
    std::vector<GridCase> cases;
    for (const int points : {24, 72, 150, 512})
        for (const bool detached : {false, true}) {
            cases.push_back({points, 80, 25, detached});
            cases.push_back({points, 255, 255, detached});
        }
    int number = 1;
    for (const GridCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.points << " pt at " << c.columns << "x" << c.rows
                                        << (c.detached ? " detached" : " attached"));
        QFile::remove(log);
        QFile(qEnvironmentVariable("CV_GRID_DUMP")).resize(0);
        _conprofile *profile = GridProfile(c.points, c.columns, c.rows);
        auto *w = new TSessionWindow(nullptr, c.detached, number++, Qt::black);
        QPointer<TSessionWindow> alive(w);
        w->SetProfile(CopyProfile(profile));
        FreeProfiles(profile);
        ASSERT_TRUE(WaitFor([&] { return alive && SizeLines(log).size() >= 1; }, 15000)) << "no shell";
        Still(w);
        int heard = 0;
        ExpectShownAndTold(w, log, heard, "opened");
        vt100base *e = w->Emulator();
        const QSize restored = w->HostWindow()->frameGeometry().size();
        const QString opened = CellsOf(e);
        const QString told = CellsOf(SizeLines(log).last()) + QStringLiteral(" (") +
                             ToldSizes(qEnvironmentVariable("CV_GRID_DUMP")).join(QLatin1Char(',')) +
                             QLatin1Char(')');

        w->HostWindow()->showMaximized();
        WaitFor([&] { return w->HostWindow()->isMaximized(); }, 5000);
        Still(w);
        ExpectShownAndTold(w, log, heard, "maximised");
        const QString maximised = CellsOf(e);
        const QString toldMaximised = CellsOf(SizeLines(log).last());

        w->HostWindow()->showNormal();
        WaitFor([&] { return !w->HostWindow()->isMaximized(); }, 5000);
        Still(w);
        ExpectShownAndTold(w, log, heard, "restored");
        EXPECT_EQ(CellsOf(e), opened);

        std::printf("GRID %s | %d pt | %dx%d | %s | window %dx%d | terminal %s | host told %s | maximised %s, told "
                    "%s | restored %s\n",
                    qPrintable(screen), c.points, c.columns, c.rows, c.detached ? "detached" : "attached",
                    restored.width(), restored.height(), qPrintable(opened), qPrintable(told),
                    qPrintable(maximised), qPrintable(toldMaximised), qPrintable(CellsOf(e)));
        std::fflush(stdout);
        w->HostWindow()->close();
        ASSERT_TRUE(WaitFor([&] { return alive.isNull(); }, 15000));
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

namespace {

// The whole program with one Telnet profile that connects at start-up, its
// main window maximised: `body` runs on the session window once the host's
// shell has started, then the program ends.
void RunTheProgram(int points, int columns, int rows, const QString &name,
                   const std::function<void(TMainForm &, TSessionWindow *)> &body)
{
    const QString log = qEnvironmentVariable("CV_GRID_LOG");
    QFile::remove(log);
    QFile(qEnvironmentVariable("CV_GRID_DUMP")).resize(0);
    SetGlobalFlag(GlobalFlag::ConfirmQuit | GlobalFlag::EmulateSDI, false);
    SetGlobalFlag(GlobalFlag::NoSplash, true); // nothing over the session in the pictures
    {
        _conprofile *root = NewProfile(true);
        _conprofile *p = GridProfile(points, columns, rows);
        p->name = name;
        p->flags |= ProfileFlag::AutoConnect;
        p->parent = root;
        root->firstchild = p;
        ASSERT_TRUE(SaveProfiles(nullptr, root, root));
        FreeProfiles(root);
    }
    QTimer::singleShot(0, [&] {
        [&] {
            ASSERT_TRUE(WaitFor([] { return MainForm && MainForm->HasBeenShown(); }, 20000));
            TMainForm &form = *MainForm;
            ASSERT_TRUE(WaitFor([&] { return form.SwitchEntryCount() == 1; }, 20000));
            auto *w = qobject_cast<TSessionWindow *>(form.SwitchEntry(0).window);
            ASSERT_NE(w, nullptr);
            form.showMaximized();
            ASSERT_TRUE(WaitFor([&] { return SizeLines(log).size() >= 1; }, 15000));
            Still(w);
            body(form, w);
            std::fflush(stdout);
        }();
        if (MainForm)
            MainForm->CloseWithoutAsking();
    });
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);
    QFile::remove(ProfilesFilePath());
}

} // namespace

// The whole program, a 24-point Telnet profile at 80 x 25 connecting at
// start-up: restored and maximised, on the screen as it is.
TEST(SessionGridChild, DISABLED_TheProgram)
{
    ASSERT_TRUE(InChild());
    const QString log = qEnvironmentVariable("CV_GRID_LOG");
    const QString screen = qEnvironmentVariable("CV_GRID_SCREEN");
    RunTheProgram(24, 80, 25, QStringLiteral("telnetd at 24 points"), [&](TMainForm &, TSessionWindow *w) {
        int heard = 0;
        // The window as it is now: shown and told, on the record, in a picture.
        const auto look = [&](const char *state, const char *label) {
            ExpectShownAndTold(w, log, heard, state);
            std::printf("GRID %s | program | 24 pt | %s | terminal %s | host told %s\n", qPrintable(screen), label,
                        qPrintable(CellsOf(w->Emulator())), qPrintable(CellsOf(SizeLines(log).last())));
            Shoot(QStringLiteral("program-24pt-%1-%2").arg(screen, QString::fromLatin1(state)));
        };
        look("restored", "80x25 | attached");
        w->HostWindow()->showMaximized();
        Still(w);
        look("maximised", "maximised");
        w->HostWindow()->showNormal();
        Still(w);
        ExpectShownAndTold(w, log, heard, "restored again");
        // A narrow window: the status bar's fields share what room there is.
        w->Emulator()->ResizeWindowToCells(12, 10);
        Still(w);
        look("narrow", "narrow");
    });
}

// ------------------------------------------------------ every way, for real

namespace {

void Xdo(const QStringList &arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    WaitFor([&] { return tool.state() == QProcess::NotRunning; }, 20000);
}

// The keyboard for the session, through the window manager.
void FocusSession(TMainForm &form, TSessionWindow *w)
{
    QWidget *top = w->IsDetached() ? static_cast<QWidget *>(w) : &form;
    Xdo({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(top->winId())});
    WaitFor([&] { return top->isActiveWindow(); }, 5000);
    if (!w->IsDetached())
        form.MdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow *>(w->HostWindow()));
    w->TermView()->setFocus();
    Settle(100);
}

// Ctrl held down in the session and the wheel turned a notch.
void CtrlWheel(TMainForm &form, TSessionWindow *w, bool up)
{
    FocusSession(form, w);
    const QPoint at = w->TermView()->mapToGlobal(w->TermView()->rect().center());
    Xdo({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
    Xdo({QStringLiteral("keydown"), QStringLiteral("ctrl")});
    Settle(100);
    Xdo({QStringLiteral("click"), up ? QStringLiteral("4") : QStringLiteral("5")});
    Settle(100);
    Xdo({QStringLiteral("keyup"), QStringLiteral("ctrl")});
}

// "Fon&t..." with a font of so many points chosen in its dialog.
void FontDialog(TSessionWindow *w, int points)
{
    auto *answer = new QTimer;
    answer->setInterval(50);
    QObject::connect(answer, &QTimer::timeout, [answer, points] {
        auto *dialog = qobject_cast<QFontDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        QFont font = dialog->currentFont();
        font.setPointSize(points);
        dialog->setCurrentFont(font);
        Shoot(QStringLiteral("every-way-%1-font-dialog").arg(qEnvironmentVariable("CV_GRID_SCREEN")));
        dialog->accept();
        answer->stop();
        answer->deleteLater();
    });
    answer->start();
    w->ChangeFontMenuItemClick();
}

// A window manager's drag of a window of its own (openbox: Alt and the
// right button), its right edge moved left, the pointer resting between
// the steps longer than the window waits for more.
void EdgeDrag(TSessionWindow *w)
{
    const QRect frame = w->frameGeometry();
    const QPoint from(frame.right() - 30, frame.center().y());
    Xdo({QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y())});
    Settle(200);
    Xdo({QStringLiteral("keydown"), QStringLiteral("alt")});
    Xdo({QStringLiteral("mousedown"), QStringLiteral("3")});
    for (int k = 1; k <= 3; ++k) {
        Xdo({QStringLiteral("mousemove"), QString::number(from.x() - 45 * k), QString::number(from.y())});
        Settle(600);
    }
    Xdo({QStringLiteral("mouseup"), QStringLiteral("3")});
    Xdo({QStringLiteral("keyup"), QStringLiteral("alt")});
}

} // namespace

// The whole program, a 10-point Telnet profile at 255 x 255, so its window
// fills the workspace and cannot grow: each way to a new grid, and after
// each the terminal is the grid its window shows, the host's `stty size`
// says the same, and it was sent that size once (not at all when the grid
// stayed), never a size of a step between.
TEST(SessionGridChild, DISABLED_EveryWayToANewGrid)
{
    ASSERT_TRUE(InChild());
    const QString log = qEnvironmentVariable("CV_GRID_LOG");
    const QString dump = qEnvironmentVariable("CV_GRID_DUMP");
    const QString screen = qEnvironmentVariable("CV_GRID_SCREEN");
    RunTheProgram(10, 255, 255, QStringLiteral("telnetd at 10 points"), [&](TMainForm &form, TSessionWindow *window) {
        QPointer<TSessionWindow> w = window;
        vt100base *e = w->Emulator();
        int heard = int(ToldSizes(dump).size());
        QString last = CellsOf(e);
        QSize cell(e->GetCellWidth(), e->GetCellHeight());
        const auto row = [&](const char *path, const std::function<void()> &act) {
            SCOPED_TRACE(path);
            act();
            Settle(300);
            Still(w);
            ASSERT_TRUE(w);
            ExpectTerminalIsTheGrid(w);
            const int cw = e->GetCellWidth(), ch = e->GetCellHeight();
            const QString now = CellsOf(e);
            QStringList lines;
            WaitFor(
                [&] {
                    lines = SizeLines(log);
                    return !lines.isEmpty() && CellsOf(lines.last()) == now;
                },
                5000);
            Settle(600); // nothing more comes
            lines = SizeLines(log);
            ASSERT_FALSE(lines.isEmpty());
            EXPECT_EQ(CellsOf(lines.last()), now) << "the host's stty size";
            const QStringList told = ToldSizes(dump);
            const int sent = int(told.size()) - heard;
            const bool newCell = QSize(cw, ch) != cell;
            // Once per change; a new cell size alone may be said again.
            if (now != last) {
                EXPECT_EQ(sent, 1) << told.join(QLatin1Char('|')).toStdString();
            }
            EXPECT_LE(sent, now != last || newCell ? 1 : 0) << told.join(QLatin1Char('|')).toStdString();
            if (sent > 0) {
                EXPECT_EQ(told.last(), now);
            }
            if (w->IsDetached()) {
                EXPECT_TRUE(w->screen()->availableGeometry().contains(w->frameGeometry()));
            } else {
                auto *sub = static_cast<QMdiSubWindow *>(w->HostWindow());
                EXPECT_TRUE(QRect(QPoint(0, 0), sub->mdiArea()->viewport()->size()).contains(sub->geometry()));
            }
            std::printf("GRIDPATH %s | %s | %s -> %s | cell %dx%d | stty %s | sizes sent %d (%s)\n",
                        qPrintable(screen), path, qPrintable(last), qPrintable(now), cw, ch,
                        qPrintable(CellsOf(lines.last())), sent,
                        qPrintable(told.mid(heard).join(QLatin1Char(','))));
            std::fflush(stdout);
            heard = int(told.size());
            last = now;
            cell = QSize(cw, ch);
        };
        const QString on = screen;
        row("opened", [] {});
        row("Ctrl+wheel up", [&] { CtrlWheel(form, w, true); });
        Shoot(QStringLiteral("every-way-%1-zoomed-in").arg(on));
        row("Ctrl+wheel up again", [&] { CtrlWheel(form, w, true); });
        row("Ctrl+wheel down", [&] { CtrlWheel(form, w, false); });
        row("Font dialog, 22 points", [&] { FontDialog(w, 22); });
        Shoot(QStringLiteral("every-way-%1-font-22").arg(on));
        row("Font dialog, 10 points", [&] { FontDialog(w, 10); });
        row("maximised", [&] { w->HostWindow()->showMaximized(); });
        row("Ctrl+wheel up, maximised", [&] { CtrlWheel(form, w, true); });
        row("Ctrl+wheel down", [&] { CtrlWheel(form, w, false); });
        row("maximised again", [&] { w->HostWindow()->showMaximized(); });
        row("Full Screen", [&] {
            FocusSession(form, w);
            Xdo({QStringLiteral("key"), QStringLiteral("alt+F11")});
            WaitFor([&] { return form.IsFullScreen() && form.isFullScreen(); }, 5000);
        });
        EXPECT_TRUE(form.IsFullScreen());
        Shoot(QStringLiteral("every-way-%1-full-screen").arg(on));
        row("Full Screen off", [&] {
            FocusSession(form, w);
            Xdo({QStringLiteral("key"), QStringLiteral("alt+F11")});
            WaitFor([&] { return !form.IsFullScreen() && !form.isFullScreen(); }, 5000);
        });
        EXPECT_FALSE(form.IsFullScreen());
        row("the switch bar hidden, maximised", [&] { form.ViewWindowSwitchBarItem->trigger(); });
        row("the switch bar shown, maximised", [&] { form.ViewWindowSwitchBarItem->trigger(); });
        row("restored", [&] { w->HostWindow()->showNormal(); });
        row("minimised and restored", [&] {
            w->HostWindow()->showMinimized();
            Settle(300);
            form.ActivateSwitchEntry(0);
        });
        row("then the switch bar hidden and shown", [&] {
            form.ViewWindowSwitchBarItem->trigger();
            Settle(500);
            form.ViewWindowSwitchBarItem->trigger();
        });
        row("detached", [&] { w->DetachMenuItemClick(); });
        row("Ctrl+wheel up, of its own", [&] { CtrlWheel(form, w, true); });
        row("Ctrl+wheel down, of its own", [&] { CtrlWheel(form, w, false); });
        row("an edge dragged by the window manager", [&] { EdgeDrag(w); });
        Shoot(QStringLiteral("every-way-%1-edge-dragged").arg(on));
        row("attached", [&] { w->AttachMenuItemClick(); });
        Shoot(QStringLiteral("every-way-%1-attached").arg(on));
    });
}
