// A session window at the largest fonts a profile can ask for: the window
// stays within what the screen shows, and so does everything it draws into,
// while it opens and when its terminal asks for more; a profile whose stored
// sizes were bounded keeps saying so on the window's bar.
#include "support/SessionTestEngine.h"

#include "core/Profile.h"
#include "session/TermVT100esque.h"
#include "session/forms/WindowPlace.h"
#include "session/forms/frmSession.h"

#include <QApplication>
#include <QLabel>
#include <QMdiArea>
#include <QResizeEvent>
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

TEST(SessionSizeBound, LargestFontsKeepTheWindowAndItsBufferWithinTheWorkArea)
{
    struct Case {
        int32_t height;
        int columns;
        int rows;
        bool detached;
    } cases[] = {
        {-683, 80, 25, true},       {-683, 255, 255, true}, {-683, 80, 25, false},
        {-683, 255, 255, false},    {-200, 80, 25, true},   {0x7FFFFFFF, 80, 255, true},
        {INT32_MIN, 255, 255, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " at " << c.columns << "x" << c.rows
                                        << (c.detached ? " detached" : " attached"));
        TestHost host(!c.detached);
        LargestView views;
        TSessionWindow *w = host.Open(SessionProfile(c.height).p, c.detached);
        vt100base *e = w->Emulator();
        ASSERT_NE(e, nullptr);
        // The profile's window start, once the session is there.
        e->ResizeWindowToCells(c.columns, c.rows);
        QApplication::processEvents();

        // A window of its own: the work area; an attached one: its workspace.
        const QSize area = c.detached ? WorkAreaAt(w->HostWindow()->frameGeometry().center()).size()
                                      : host.mdi->viewport()->size();
        ASSERT_TRUE(area.isValid());
        EXPECT_LE(w->HostWindow()->width(), area.width());
        EXPECT_LE(w->HostWindow()->height(), area.height());
        // In sight, with its bars.
        const QRect shown = c.detached ? WorkAreaAt(w->HostWindow()->frameGeometry().center())
                                       : QRect(QPoint(0, 0), host.mdi->viewport()->size());
        EXPECT_TRUE(shown.contains(w->HostWindow()->geometry()));
        EXPECT_LE(views.largest.width(), area.width()) << "the terminal area was once wider than the screen";
        EXPECT_LE(views.largest.height(), area.height()) << "the terminal area was once higher than the screen";
        const QImage &buffer = w->TermView()->BackBuffer();
        EXPECT_LE(buffer.width(), area.width());
        EXPECT_LE(buffer.height(), area.height());

        // Live, with its text shown: the terminal keeps its size (the window
        // shows as much of it as fits), and a character drawn in its first
        // cell is in the buffer.
        EXPECT_TRUE(w->HostWindow()->isVisible());
        EXPECT_EQ(e->GetColumns(), c.columns);
        EXPECT_EQ(e->GetRows(), c.rows);
        EXPECT_EQ(w->LastGridSize(), QSize(c.columns * e->GetCellWidth(), c.rows * e->GetCellHeight()));
        RecordingEngine::last->Feed("\x1b[H\x1b[2JMMM");
        QApplication::processEvents();
        const QRect cell = QRect(0, 0, e->GetCellWidth(), e->GetCellHeight()).intersected(buffer.rect());
        int lit = 0;
        for (int y = cell.top(); y <= cell.bottom(); y += 2)
            for (int x = cell.left(); x <= cell.right(); x += 2)
                lit += qGray(buffer.pixel(x, y)) > 64;
        EXPECT_GT(lit, 0) << "no text in the first cell";

        // Text at the bottom, where a host's output goes on: a terminal
        // taller than its window shows the rows that hold the cursor.
        RecordingEngine::last->Feed("\x1b[2J\x1b[" + QByteArray::number(e->GetRows()) + ";1HMMM");
        QApplication::processEvents();
        const int ch = e->GetCellHeight();
        const int shownRows = std::max(1, std::min(e->GetRows(), w->TermView()->height() / ch));
        const QRect last =
            QRect(0, (shownRows - 1) * ch, e->GetCellWidth(), ch).intersected(w->TermView()->BackBuffer().rect());
        lit = 0;
        for (int y = last.top(); y <= last.bottom(); y += 2)
            for (int x = last.left(); x <= last.right(); x += 2)
                lit += qGray(w->TermView()->BackBuffer().pixel(x, y)) > 64;
        EXPECT_GT(lit, 0) << "no text in the cursor's row";
        TestHost::Close(w);
    }
}

// A size that fits stays as the terminal asked: the bound cuts nothing else.
TEST(SessionSizeBound, ATerminalThatFitsKeepsItsSize)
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
            EXPECT_GE(w->BoundNotice()->width(), w->BoundNotice()->sizeHint().width()) << "the notice is cut";
        }
        TestHost::Close(w);
    }
}

} // namespace
