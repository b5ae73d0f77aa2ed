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
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStatusBar>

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
        ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeDragging(); }, 3000));
        ExpectTerminalIsTheGridShown(w, "maximised");
        frame->showNormal();
        QApplication::processEvents();
        ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeDragging(); }, 3000));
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
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_TRUE(QRect(QPoint(0, 0), host.mdi->viewport()->size()).contains(w->HostWindow()->geometry()));
    EXPECT_LT(e->GetRows(), rows);
    ExpectTerminalIsTheGridShown(w, "the workspace shrank");
    EXPECT_EQ(RecordingEngine::last->sizes.size(), 1u);

    // A workspace that grows leaves the window as it is.
    RecordingEngine::last->sizes.clear();
    host.mdi->resize(1000, 900);
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_TRUE(RecordingEngine::last->sizes.empty());
    TestHost::Close(w);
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
        ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeDragging(); }, 3000));
        EXPECT_EQ(e->GetColumns(), 300);
        ExpectTerminalIsTheGridShown(w, "fixed, maximised");
        frame->showNormal();
        QApplication::processEvents();
        ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeDragging(); }, 3000));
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
        for (const int columns : {80, 40, 20, 8, 1}) {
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
            if (notice) {
                EXPECT_TRUE(notice->isVisible());
                EXPECT_TRUE(notice->toolTip().startsWith(QStringLiteral("Profile values out of range: ")));
                // Whole wherever the bar is wide enough for it.
                if (bar->width() > notice->sizeHint().width() + 40) {
                    EXPECT_GE(notice->width(), notice->sizeHint().width()) << "the notice is cut";
                }
            }
        }
        e->ResizeWindowToCells(20, 25);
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
