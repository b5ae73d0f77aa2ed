// A session window at the font sizes a profile can ask for: its terminal is
// the grid of whole cells the window shows, when it opens, when its
// terminal asks for more than fits, after a maximise or a restore and when
// its workspace shrinks; the host is told that grid once per change, the
// window and everything it draws into stay within what the screen shows,
// and the bar says the size. A fixed width keeps its columns; the bar's
// fields never overlap in a narrow window, and a profile whose stored sizes
// were bounded keeps saying so on the bar.
#include "support/EventLoop.h"
#include "support/SessionTestEngine.h"

#include "core/Profile.h"
#include "session/TermVT100esque.h"
#include "session/forms/WindowPlace.h"
#include "session/forms/frmSession.h"

#include <QApplication>
#include <QDir>
#include <QFontDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>
#include <QtTest/qtestmouse.h>

#include <functional>

#include <gtest/gtest.h>

using cvtest::RecordingEngine;
using cvtest::TestHost;

namespace {

// The largest size any terminal area took from the moment it was made.
class LargestView : public QObject {
public:
    LargestView() { qApp->installEventFilter(this); }
    ~LargestView() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize && qobject_cast<TTermView *>(watched))
            largest = largest.expandedTo(static_cast<QResizeEvent *>(event)->size());
        return false;
    }
    QSize largest{0, 0};
};

// A Telnet profile with the stored title and status templates.
struct SessionProfile {
    explicit SessionProfile(int32_t fontHeight);
    _conprofile p;
};

SessionProfile::SessionProfile(int32_t fontHeight)
{
    p.name = QStringLiteral("large");
    p.host = QStringLiteral("h");
    p.protocol = 0;
    p.windowtitle = QString::fromUtf16(DefaultWindowTitleTemplate);
    p.statusbar = QString::fromUtf16(DefaultStatusBarTemplate);
    p.font.height = fontHeight;
}

int32_t PointsToHeight(int points)
{
    return -(points * 96 / 72);
}

// The grid area the window shows: the window less its scroll bar and its
// bottom bars.
QSize GridShown(TSessionWindow *w)
{
    const int bars = w->StatusBar()->isHidden() ? 0 : w->StatusBar()->height();
    const int horizontal = w->HorizontalBar()->isHidden() ? 0 : w->HorizontalBar()->height();
    const int input = w->InputBar()->isHidden() ? 0 : w->InputBar()->height();
    const int scroll = w->width() - w->TermView()->width();
    return QSize(w->width() - scroll - 1, w->height() - bars - horizontal - input);
}

// The terminal is the whole cells of what the window shows (at least one
// each way), the engine was handed that grid last, and the bar says it.
void ExpectTerminalIsTheGridShown(TSessionWindow *w, const char *when)
{
    SCOPED_TRACE(when);
    vt100base *e = w->Emulator();
    ASSERT_NE(e, nullptr);
    const QSize grid = GridShown(w);
    const int cw = e->GetCellWidth(), ch = e->GetCellHeight();
    if (!e->GetWindowColumns()) {
        EXPECT_EQ(e->GetColumns(), std::max(1, grid.width() / cw)) << "window " << w->width();
    }
    EXPECT_EQ(e->GetRows(), std::max(1, grid.height() / ch)) << "window " << w->height();
    EXPECT_EQ(w->LastGridSize(), grid);
    // The last grid handed over has these cells (a grid of the same cells is
    // not handed over again).
    if (!RecordingEngine::last->sizes.empty()) {
        const auto [width, height] = RecordingEngine::last->sizes.back();
        EXPECT_EQ(QSize(width / cw, height / ch), QSize(grid.width() / cw, grid.height() / ch));
    }
    const QString size = QStringLiteral("%1x%2").arg(e->GetColumns()).arg(e->GetRows());
    EXPECT_TRUE(w->StatusTexts().contains(size)) << w->StatusTexts().join(QLatin1Char('|')).toStdString();
}

// Each size the engine was handed differs from the one before: the host
// hears of a change once.
void ExpectOncePerChange(const std::vector<std::pair<int, int>> &sizes)
{
    for (size_t i = 1; i < sizes.size(); ++i)
        EXPECT_NE(sizes[i], sizes[i - 1]) << "the same size handed on twice at " << i;
}

// The cursor's cell lies inside the terminal area where a cell fits there,
// and a character written at the terminal's last row and column is drawn.
void ExpectCursorCellShown(TSessionWindow *w)
{
    vt100base *e = w->Emulator();
    // The last cell written, and the cursor put back on it.
    RecordingEngine::last->Feed("\x1b[2J\x1b[999;999HM\x1b[999;999H");
    QApplication::processEvents();
    const int cw = e->GetCellWidth(), ch = e->GetCellHeight();
    const QRect cell(e->GetCursorColumn() * cw, e->GetCursorRow() * ch, cw, ch);
    const QRect area = w->TermView()->rect();
    if (cw > area.width() || ch > area.height())
        return; // not even one cell fits: the one there is, cut
    EXPECT_TRUE(area.contains(cell)) << "cursor cell at " << cell.x() << "," << cell.y() << " of " << area.width()
                                     << "x" << area.height();
    const QImage &buffer = w->TermView()->BackBuffer();
    int lit = 0;
    const QRect seen = cell.intersected(buffer.rect());
    for (int y = seen.top(); y <= seen.bottom(); y += 2)
        for (int x = seen.left(); x <= seen.right(); x += 2)
            lit += qGray(buffer.pixel(x, y)) > 64;
    EXPECT_GT(lit, 0) << "nothing drawn in the cursor's cell";
}

TEST(SessionSize, TheTerminalIsTheGridItsWindowShowsAtEveryFontSize)
{
    struct Case {
        int32_t height;
        int columns;
        int rows;
        bool detached;
    };
    std::vector<Case> cases;
    for (const int points : {24, 72, 150, 512})
        for (const bool detached : {true, false}) {
            cases.push_back({PointsToHeight(points), 80, 25, detached});
            cases.push_back({PointsToHeight(points), 255, 255, detached});
        }
    // Heights the engine bounds.
    cases.push_back({0x7FFFFFFF, 80, 255, true});
    cases.push_back({INT32_MIN, 255, 255, false});
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " at " << c.columns << "x" << c.rows
                                        << (c.detached ? " detached" : " attached"));
        TestHost host(!c.detached);
        if (host.mdi) // a workspace as large as the screen, no larger
            host.mdi->resize(WorkAreaAt(QPoint()).size() - QSize(20, 20));
        LargestView views;
        TSessionWindow *w = host.Open(SessionProfile(c.height).p, c.detached);
        vt100base *e = w->Emulator();
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(w->HostWindow()->isVisible());
        ExpectTerminalIsTheGridShown(w, "first shown");
        // The profile's window start, once the session is there.
        e->ResizeWindowToCells(c.columns, c.rows);
        QApplication::processEvents();
        ExpectTerminalIsTheGridShown(w, "at the profile's size");
        ExpectOncePerChange(RecordingEngine::last->sizes);

        // A window of its own: the work area; an attached one: its workspace.
        const QRect shown = c.detached ? WorkAreaAt(w->HostWindow()->frameGeometry().center())
                                       : QRect(QPoint(0, 0), host.mdi->viewport()->size());
        ASSERT_TRUE(shown.isValid());
        EXPECT_TRUE(shown.contains(w->HostWindow()->geometry()));
        EXPECT_LE(views.largest.width(), shown.width()) << "the terminal area was once wider than the screen";
        EXPECT_LE(views.largest.height(), shown.height()) << "the terminal area was once higher than the screen";
        const QImage &buffer = w->TermView()->BackBuffer();
        EXPECT_LE(buffer.width(), shown.width());
        EXPECT_LE(buffer.height(), shown.height());
        // Too large for the screen: as many whole cells as fit, each way.
        const int cw = e->GetCellWidth();
        if (e->GetColumns() < c.columns && cw <= shown.width() / 2) {
            EXPECT_GT(GridShown(w).width() + cw, shown.width() - 100) << "a column more would have fitted";
        }
        ExpectCursorCellShown(w);

        // Maximised and restored, the terminal follows, told once each time.
        QWidget *frame = w->HostWindow();
        const QSize restored = frame->size();
        RecordingEngine::last->sizes.clear();
        frame->showMaximized();
        QApplication::processEvents();
        ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeSettling(); }, 3000));
        ExpectTerminalIsTheGridShown(w, "maximised");
        frame->showNormal();
        QApplication::processEvents();
        ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeSettling(); }, 3000));
        EXPECT_EQ(frame->size(), restored);
        ExpectTerminalIsTheGridShown(w, "restored");
        ExpectOncePerChange(RecordingEngine::last->sizes);
        ExpectCursorCellShown(w);
        TestHost::Close(w);
    }
}

// A size that fits stays as the terminal asked: the bound cuts nothing else.
TEST(SessionSize, ATerminalThatFitsKeepsItsSize)
{
    TestHost host;
    TSessionWindow *w = host.Open(SessionProfile(12).p);
    vt100base *e = w->Emulator();
    ASSERT_NE(e, nullptr);
    e->ResizeWindowToCells(80, 25);
    QApplication::processEvents();
    EXPECT_EQ(e->GetColumns(), 80);
    EXPECT_EQ(e->GetRows(), 25);
    EXPECT_EQ(w->LastGridSize(), QSize(80 * e->GetCellWidth(), 25 * e->GetCellHeight()));
    TestHost::Close(w);
}

// The switch bar appears, the main window is made smaller: a session window
// the workspace no longer holds takes the cells that fit there.
TEST(SessionSize, AWorkspaceThatShrinksTakesTheWindowAlong)
{
    TestHost host;
    host.mdi->resize(1000, 800);
    QApplication::processEvents();
    TSessionWindow *w = host.Open(SessionProfile(PointsToHeight(10)).p);
    vt100base *e = w->Emulator();
    ASSERT_NE(e, nullptr);
    e->ResizeWindowToCells(200, 200);
    QApplication::processEvents();
    ExpectTerminalIsTheGridShown(w, "as large as the workspace");
    const int rows = e->GetRows();

    RecordingEngine::last->sizes.clear();
    host.mdi->resize(1000, 500);
    ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeSettling(); }, 3000));
    EXPECT_TRUE(QRect(QPoint(0, 0), host.mdi->viewport()->size()).contains(w->HostWindow()->geometry()));
    EXPECT_LT(e->GetRows(), rows);
    ExpectTerminalIsTheGridShown(w, "the workspace shrank");
    EXPECT_EQ(RecordingEngine::last->sizes.size(), 1u);

    // A workspace that grows leaves the window as it is.
    RecordingEngine::last->sizes.clear();
    host.mdi->resize(1000, 900);
    ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeSettling(); }, 3000));
    EXPECT_TRUE(RecordingEngine::last->sizes.empty());
    TestHost::Close(w);
}

// Every way a user reaches a new grid of whole cells, each from a window
// that fills its workspace (or, of its own, the work area) and so cannot
// grow: once the change has settled the terminal is the grid its window
// shows, and the engine (so the host) was handed it once, or not at all
// where the grid stayed as it was; never a size from a step between.
struct GridRig {
    TestHost &host;
    TSessionWindow *w;
    vt100base *e;

    void CtrlWheel(int notches)
    {
        QWidget *view = w->TermView();
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 37, 0xffe3, 0);
        QApplication::sendEvent(view, &down);
        QWheelEvent wheel(QPointF(10, 10), view->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120 * notches),
                          Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &wheel);
        QKeyEvent up(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier, 37, 0xffe3, 0);
        QApplication::sendEvent(view, &up);
    }
    // "Fon&t..." with a font of this many points chosen in its dialog.
    void FontDialog(int points)
    {
        auto *answer = new QTimer;
        answer->setInterval(20);
        QObject::connect(answer, &QTimer::timeout, [answer, points] {
            auto *dialog = qobject_cast<QFontDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            QFont font = dialog->currentFont();
            font.setPointSize(points);
            dialog->setCurrentFont(font);
            dialog->accept();
            answer->stop();
            answer->deleteLater();
        });
        answer->start();
        w->ChangeFontMenuItemClick();
    }
    void Workspace(int width, int height) { host.mdi->resize(width, height); }
    // A window manager's steps: a few milliseconds apart, not settled.
    void WorkspaceSteps(const std::vector<QSize> &steps)
    {
        for (const QSize &step : steps) {
            Workspace(step.width(), step.height());
            cvtest::Settle(15);
        }
    }
};

TEST(SessionSize, EveryWayToANewGridLeavesTheTerminalTheGridShownAndTellsTheHostOnce)
{
    using Step = std::function<void(GridRig &)>;
    const Step nothing = [](GridRig &) {};
    const Step maximise = [](GridRig &r) { r.w->HostWindow()->showMaximized(); };
    const QSize workspace(790, 560);
    const QSize smaller(620, 400);
    struct Path {
        const char *name;
        bool detached;
        Step before; // not counted
        Step act;
    } paths[] = {
        {"zoom larger", false, nothing, [](GridRig &r) { r.CtrlWheel(1); }},
        {"zoom smaller", false, nothing, [](GridRig &r) { r.CtrlWheel(-1); }},
        {"zoom larger, of its own", true, nothing, [](GridRig &r) { r.CtrlWheel(1); }},
        {"zoom larger, maximised", false, maximise, [](GridRig &r) { r.CtrlWheel(1); }},
        {"font dialog larger", false, nothing, [](GridRig &r) { r.FontDialog(16); }},
        {"font dialog smaller", false, nothing, [](GridRig &r) { r.FontDialog(6); }},
        {"font dialog larger, of its own", true, nothing, [](GridRig &r) { r.FontDialog(16); }},
        {"the input bar shown", false, nothing, [](GridRig &r) { r.w->ToggleInputBar(); }},
        {"the input bar shown, maximised", false, maximise, [](GridRig &r) { r.w->ToggleInputBar(); }},
        {"the input bar shown, of its own", true, nothing, [](GridRig &r) { r.w->ToggleInputBar(); }},
        {"a fixed width of 300 columns", false, nothing, [](GridRig &r) { r.w->SetFixedTerminalWidth(true, 300); }},
        {"132 columns", false, nothing, [](GridRig &) { RecordingEngine::last->Feed("\x1b[?3h"); }},
        {"minimised and restored", false, nothing,
         [](GridRig &r) {
             r.w->HostWindow()->showMinimized();
             r.w->HostWindow()->showNormal();
         }},
        {"minimised and restored, then the workspace shrinks", false,
         [](GridRig &r) {
             r.w->HostWindow()->showMinimized();
             r.w->HostWindow()->showNormal();
         },
         [smaller](GridRig &r) { r.Workspace(smaller.width(), smaller.height()); }},
        {"the workspace shrinks while minimised, then restored", false, nothing,
         [smaller](GridRig &r) {
             r.w->HostWindow()->showMinimized();
             r.Workspace(smaller.width(), smaller.height());
             cvtest::Settle(400);
             r.w->HostWindow()->showNormal();
         }},
        {"full screen on, maximised (the workspace in steps)", false, maximise,
         [workspace](GridRig &r) {
             r.WorkspaceSteps({QSize(300, 100), QSize(300, 90), QSize(310, 80), workspace + QSize(10, 40)});
         }},
        {"full screen on, restored", false, nothing,
         [workspace](GridRig &r) { r.WorkspaceSteps({QSize(300, 100), QSize(310, 80), workspace + QSize(10, 40)}); }},
        {"the switch bar shown, maximised", false, maximise,
         [workspace](GridRig &r) { r.Workspace(workspace.width(), workspace.height() - 30); }},
        {"the main window dragged smaller, maximised", false, maximise,
         [](GridRig &r) { r.WorkspaceSteps({QSize(780, 540), QSize(760, 500), QSize(700, 450)}); }},
        {"detach", false, nothing, [](GridRig &r) { r.w->DetachMenuItemClick(); }},
        {"attach", true, nothing, [](GridRig &r) { r.w->AttachMenuItemClick(); }},
        {"an edge dragged by the window manager, resting with its button held", true, nothing,
         [](GridRig &r) {
             // The button is held on another window: the window manager's
             // frame, which the session window never sees.
             QWindow frame;
             frame.resize(50, 50);
             frame.show();
             QTest::mousePress(&frame, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
             for (int k = 1; k <= 3; ++k) {
                 r.w->resize(r.w->width() - 40, r.w->height() - 30);
                 cvtest::Settle(450); // longer than the window waits for the next step
             }
             EXPECT_TRUE(RecordingEngine::last->sizes.empty()) << "told during the drag";
             QTest::mouseRelease(&frame, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
         }},
    };
    for (const Path &path : paths) {
        SCOPED_TRACE(path.name);
        TestHost host(!path.detached);
        if (host.mdi)
            host.mdi->resize(workspace);
        SessionProfile made(PointsToHeight(10));
        made.p.flags |= ProfileFlag::StartSpecificSize;
        made.p.initx = 255;
        made.p.inity = 255;
        TSessionWindow *w = host.Open(made.p, path.detached);
        vt100base *e = w->Emulator();
        ASSERT_NE(e, nullptr);
        GridRig rig{host, w, e};
        // As large as its place: it cannot grow.
        e->ResizeWindowToCells(255, 255);
        path.before(rig);
        ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeSettling(); }, 3000));
        ExpectTerminalIsTheGridShown(w, "before");
        const QSize cells(e->GetColumns(), e->GetRows());
        const QSize cell(e->GetCellWidth(), e->GetCellHeight());
        RecordingEngine::last->sizes.clear();

        path.act(rig);
        cvtest::Settle(50);
        ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeSettling(); }, 3000));
        cvtest::Settle(50);
        ExpectTerminalIsTheGridShown(w, "after");
        const auto &told = RecordingEngine::last->sizes;
        const bool changed = QSize(e->GetColumns(), e->GetRows()) != cells;
        const bool newCells = QSize(e->GetCellWidth(), e->GetCellHeight()) != cell;
        EXPECT_EQ(told.size(), changed || newCells ? 1u : 0u)
            << cells.width() << "x" << cells.height() << " -> " << e->GetColumns() << "x" << e->GetRows();
        for (const auto &[width, height] : told)
            EXPECT_EQ(QSize(width, height), w->LastGridSize()) << "a size of a step between";
        // Within its place.
        const QRect place = w->IsDetached() ? WorkAreaAt(w->HostWindow()->frameGeometry().center())
                                            : QRect(QPoint(0, 0), host.mdi->viewport()->size());
        EXPECT_TRUE(place.contains(w->HostWindow()->geometry()));
        TestHost::Close(w);
    }
}

// "Use" with a column count: the terminal keeps that many columns, wider
// than its window, with the horizontal bar to reach them, through a
// maximise and a restore; only its rows follow the window.
TEST(SessionSize, AFixedWidthKeepsItsColumnsAndItsBar)
{
    for (const bool detached : {true, false}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        TestHost host(!detached);
        TSessionWindow *w = host.Open(SessionProfile(PointsToHeight(24)).p, detached);
        vt100base *e = w->Emulator();
        ASSERT_NE(e, nullptr);
        w->SetFixedTerminalWidth(true, 300);
        QApplication::processEvents();
        EXPECT_EQ(e->GetColumns(), 300);
        EXPECT_FALSE(w->HorizontalBar()->isHidden());
        EXPECT_TRUE(w->HorizontalBar()->isEnabled());
        EXPECT_EQ(w->HorizontalBar()->maximum() + w->HorizontalBar()->pageStep(), 300);
        ExpectTerminalIsTheGridShown(w, "fixed");

        QWidget *frame = w->HostWindow();
        frame->showMaximized();
        QApplication::processEvents();
        ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeSettling(); }, 3000));
        EXPECT_EQ(e->GetColumns(), 300);
        ExpectTerminalIsTheGridShown(w, "fixed, maximised");
        frame->showNormal();
        QApplication::processEvents();
        ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeSettling(); }, 3000));
        EXPECT_EQ(e->GetColumns(), 300);
        EXPECT_TRUE(w->HorizontalBar()->isEnabled());
        ExpectTerminalIsTheGridShown(w, "fixed, restored");

        // The window's width again.
        w->SetFixedTerminalWidth(false, 0);
        QApplication::processEvents();
        EXPECT_TRUE(w->HorizontalBar()->isHidden());
        ExpectTerminalIsTheGridShown(w, "the window's width");
        TestHost::Close(w);
    }
}

// In a window a few columns wide the bar's fields share what room there is,
// cut with an ellipsis (the whole text in the tooltip), never drawn over
// one another; the note on the profile's bounded sizes keeps its room first.
TEST(SessionSize, ANarrowBarCutsItsFieldsAndKeepsTheNotice)
{
    for (const bool withNotice : {false, true}) {
        SCOPED_TRACE(withNotice ? "with the notice" : "without");
        TestHost host;
        SessionProfile made(PointsToHeight(10));
        if (withNotice) {
            made.p.flags |= ProfileFlag::StartSpecificSize;
            made.p.initx = 0;
        }
        TSessionWindow *w = host.Open(made.p);
        vt100base *e = w->Emulator();
        ASSERT_NE(e, nullptr);
        w->SetStatusMessage(QStringLiteral("Connected"));
        QApplication::processEvents();
        QLabel *notice = w->BoundNotice();
        ASSERT_EQ(notice != nullptr, withNotice);
        for (const int columns : {80, 40, 21, 20, 8, 1}) {
            SCOPED_TRACE(columns);
            e->ResizeWindowToCells(columns, 25);
            QApplication::processEvents();
            QStatusBar *bar = w->StatusBar();
            std::vector<QRect> placed;
            for (QLabel *label : bar->findChildren<QLabel *>()) {
                if (label->isHidden() || label->width() == 0)
                    continue;
                const QRect r = label->geometry();
                EXPECT_TRUE(bar->rect().contains(r)) << label->text().toStdString();
                for (const QRect &other : placed)
                    EXPECT_FALSE(other.intersects(r))
                        << "drawn over another field: " << label->text().toStdString() << " at " << r.x() << "+"
                        << r.width() << ", the other at " << other.x() << "+" << other.width() << " in "
                        << bar->width();
                placed.push_back(r);
                // Cut: the whole text is the tooltip.
                if (label != notice && label->width() < label->sizeHint().width() && !label->text().isEmpty()) {
                    EXPECT_EQ(label->toolTip(), label->text());
                }
            }
            // The size and the clock stay whole down to 21 columns; the
            // notice, whole where the bar has room for every text, takes
            // what the fields leave beside them (its tooltip whole).
            QLabel *size = nullptr;
            QLabel *clock = nullptr;
            int fields = 0;
            for (QLabel *label : bar->findChildren<QLabel *>()) {
                if (label == notice || label->text() == QStringLiteral("Connected"))
                    continue;
                fields += label->text().isEmpty() ? 0 : label->sizeHint().width();
                if (label->text() == QStringLiteral("%1x%2").arg(e->GetColumns()).arg(e->GetRows()))
                    size = label;
                else if (QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$")).match(label->text()).hasMatch())
                    clock = label;
            }
            ASSERT_NE(size, nullptr);
            ASSERT_NE(clock, nullptr);
            if (columns >= 21) {
                EXPECT_GE(size->width(), size->sizeHint().width()) << "the size is cut in " << bar->width();
                EXPECT_GE(clock->width(), clock->sizeHint().width()) << "the clock is cut in " << bar->width();
            }
            if (notice) {
                EXPECT_TRUE(notice->isVisible());
                EXPECT_TRUE(notice->toolTip().startsWith(QStringLiteral("Profile values out of range: ")));
                if (bar->width() > fields + notice->sizeHint().width() + 80) {
                    EXPECT_GE(notice->width(), notice->sizeHint().width()) << "the notice is cut";
                } else if (columns >= 21) {
                    EXPECT_GT(notice->width(), 0) << "the notice is gone in " << bar->width();
                }
            }
        }
        e->ResizeWindowToCells(21, 25);
        QApplication::processEvents();
        QDir(QStringLiteral(CV_BINARY_DIR)).mkpath(QStringLiteral("test-artefacts"));
        w->HostWindow()->grab().save(
            QStringLiteral(CV_BINARY_DIR "/test-artefacts/session-narrow-bar%1.png").arg(withNotice ? "-notice" : ""));
        TestHost::Close(w);
    }
}

TEST(SessionSizeBound, BoundedStoredSizesStayNotedOnTheBar)
{
    struct Case {
        int32_t height;
        uint32_t columns;
        uint32_t rows;
        bool specific;
        bool statusBar;
        const char *notice; // null: none
    } cases[] = {
        {0x7FFFFFFF, 80, 50000000, true, true,
         "Profile values out of range: initial size 80 x 50000000, using 80 x 255; font height 2147483647, using 683"},
        {INT32_MIN, 80, 25, false, false, "Profile values out of range: font height -2147483648, using -683"},
        // Out-of-range rows count only when the profile opens at its size.
        {-683, 80, 50000000, false, true, nullptr},
        {-683, 255, 255, true, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.height);
        TestHost host;
        SessionProfile made(c.height);
        _conprofile &profile = made.p;
        profile.initx = c.columns;
        profile.inity = c.rows;
        if (c.specific)
            profile.flags |= ProfileFlag::StartSpecificSize;
        if (!c.statusBar)
            profile.statusbar.clear();
        TSessionWindow *w = host.Open(profile);
        // The connection's texts replace the status message.
        w->SetStatusMessage(QStringLiteral("Connected"));
        QApplication::processEvents();
        if (!c.notice) {
            EXPECT_EQ(w->BoundNotice(), nullptr);
            EXPECT_EQ(w->StatusBar()->isHidden(), !c.statusBar);
        } else {
            ASSERT_NE(w->BoundNotice(), nullptr);
            EXPECT_TRUE(w->BoundNotice()->isVisible());
            EXPECT_EQ(w->BoundNotice()->text(), QStringLiteral("Profile values out of range"));
            EXPECT_EQ(w->BoundNotice()->toolTip(), QString::fromLatin1(c.notice));
        }
        TestHost::Close(w);
    }
}

} // namespace
