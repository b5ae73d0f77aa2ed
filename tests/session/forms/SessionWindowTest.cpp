// The session window: templates, timers, sizing in whole cells, maximise
// bookkeeping, the bars, detach and attach, and closing.
#include "support/SessionTestEngine.h"

#include "core/Options.h"
#include "platform/SessionPresence.h"
#include "session/TermVT100esque.h"
#include "session/forms/frmSession.h"
#include "session/forms/frmConClose.h"
#include "session/forms/WindowPlace.h"
#include "support/EventLoop.h"
#include "support/ScopedEnv.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QTemporaryDir>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QScrollBar>
#include <QStatusBar>

#include <gtest/gtest.h>

using cvtest::RecordingEngine;
using cvtest::TestHost;

namespace {

// A profile with the stored defaults of the title and status templates.
struct Profile {
    Profile();
    _conprofile p;
};

// Later expectations are built from these values: port 22 and protocol 1 give the caption
// "h:22(SSH1)", and the name and user give "work bob". Changing one here changes what several
// tests must expect.
Profile::Profile()
{
    p.name = QStringLiteral("work");
    p.host = QStringLiteral("h");
    p.username = QStringLiteral("bob");
    p.port = 22;
    p.protocol = 1;
    p.windowtitle = QString::fromUtf16(DefaultWindowTitleTemplate);
    p.statusbar = QString::fromUtf16(DefaultStatusBarTemplate);
}

// Runs one session through a table of patterns, then checks the codes whose result depends on
// state set after opening: the status message, the connect time and the protocol. The expected
// strings depend on the profile above and on what the recording engine reports.
TEST(SessionTemplate, ExpandsEveryCode)
{
    TestHost host;
    RecordingEngine::scrollback = 5000;
    Profile made;
    _conprofile &profile = made.p;
    TSessionWindow *w = host.Open(profile);
    // The escape sequence OSC 2 sets the terminal's title. It carries markup so that the %x case
    // can show the text comes back untouched, neither stripped nor escaped.
    RecordingEngine::last->Feed("\x1b]2;remote <b>title</b>\x07");

    // The expected widths are the text's length plus one, plus an amount that belongs to the code
    // used. For %q that is 6 + 9 + 1, as "<pending>" has nine characters; %v is empty here and
    // gives 6 + 0 + 1 = 7, and an empty pattern gives just 1. An unknown code such as %z vanishes,
    // as does a lone percent sign at the end.
    struct Case {
        const char *pattern;
        bool statusBar;
        QString expected;
        int width; // -1: not checked
    } cases[] = {
        {"%h:%p(%t)", false, QStringLiteral("h:22(SSH1)"), -1},
        {"%d", true, QStringLiteral("80x24"), 6},
        {"%e", false, QStringLiteral("1.5MB"), -1},
        {"%n %u", false, QStringLiteral("work bob"), -1},
        {"%x", false, QStringLiteral("remote <b>title</b>"), -1},
        {"%q", true, QStringLiteral("<pending>"), 6 + 9 + 1},
        {"%r/%s", false, QStringLiteral("0/0"), -1},
        {"%v", true, QString(), 7},
        {"%m", false, QString(), -1},
        {"100%%", false, QStringLiteral("100%"), -1},
        {"a%zb", false, QStringLiteral("ab"), -1},
        {"end%", false, QStringLiteral("end"), -1},
        {"", true, QString(), 1},
    };
    for (const Case &c : cases) {
        // Reset for each case, so that a width left by the case before cannot satisfy this one.
        int width = -1;
        EXPECT_EQ(w->ExpandTemplate(QString::fromLatin1(c.pattern), c.statusBar, &width), c.expected) << c.pattern;
        if (c.width >= 0) {
            EXPECT_EQ(width, c.width) << c.pattern;
        }
    }

    w->SetStatusMessage(QStringLiteral("Connected"));
    int width = 0;
    EXPECT_EQ(w->ExpandTemplate(QStringLiteral("%m"), true, &width), QStringLiteral("Connected"));
    // A %m field gets a far larger amount than the others, 10000, on top of the nine characters of
    // "Connected" and the one that is added to each text.
    EXPECT_EQ(width, 10000 + 9 + 1);

    // Session duration.
    const QDateTime now = QDateTime::currentDateTime();
    // Twenty-five hours are one day and one hour, so a day field appears in front: "1:01:00:00".
    // At twenty-three hours the day field is left out altogether instead of being shown as zero.
    w->SetConnectTime(now.addSecs(-25 * 3600));
    EXPECT_EQ(w->ExpandTemplate(QStringLiteral("%o"), false), QStringLiteral("1:01:00:00"));
    w->SetConnectTime(now.addSecs(-23 * 3600));
    EXPECT_EQ(w->ExpandTemplate(QStringLiteral("%o"), false), QStringLiteral("23:00:00"));

    // The SSH-2 engine that takes over changes the protocol's name.
    w->SetProtocol(RecordingEngine::last);
    EXPECT_EQ(w->ExpandTemplate(QStringLiteral("%t"), false), QStringLiteral("SSH2"));
    TestHost::Close(w);
}

// Text from the remote side ends up in labels and in the caption, both of which Qt would otherwise
// interpret: a QLabel guesses at rich text by default, and a window title treats "[*]" as a
// placeholder.
TEST(SessionTemplate, StatusBarFieldsAndHostTextStayPlain)
{
    TestHost host;
    Profile made;
    _conprofile &profile = made.p;
    // The doubled separator must give two texts, not three with an empty one in the middle; the
    // size check below relies on that.
    profile.statusbar = QStringLiteral("%x||%m");
    profile.windowtitle = QStringLiteral("%x");
    TSessionWindow *w = host.Open(profile);
    RecordingEngine::last->Feed("\x1b]2;<i>x</i>[*]\x07");
    w->SetStatusMessage(QStringLiteral("<b>hi</b>"));
    const auto labels = w->StatusBar()->findChildren<QLabel *>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(w->StatusTexts().size(), 2);
    EXPECT_EQ(w->StatusTexts()[0], QStringLiteral("<i>x</i>[*]"));
    EXPECT_EQ(w->StatusTexts()[1], QStringLiteral("<b>hi</b>"));
    for (const QLabel *label : labels)
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // The caption shows the text itself: no control characters, and the
    // modified marker of the toolkit escaped.
    EXPECT_EQ(TSessionWindow::PlainCaption(QStringLiteral("a\nb[*]")), QStringLiteral("a b[*][*]"));
    // The title is kept as received. Doubling "[*]" is the work of PlainCaption alone, so code
    // that compares titles sees the unescaped text.
    EXPECT_EQ(w->CurrentTitle(), QStringLiteral("<i>x</i>[*]"));
    TestHost::Close(w);

    // No status template: no status bar.
    profile.statusbar = QString();
    // The first window is already closed, so the pointer is free to be used again. The host serves
    // several sessions one after the other.
    w = host.Open(profile);
    EXPECT_TRUE(w->StatusBar()->isHidden());
    EXPECT_EQ(w->StatusBarHeight(), 0);
    TestHost::Close(w);
}

// The caption step is called by hand, one call standing for one second, so two minutes of session
// time pass without waiting.
TEST(SessionTimers, KeepalivesStartAfterSixtySecondsThenFollowTheInterval)
{
    TestHost host;
    // With 30 the first keepalive falls at second 60, not 30, and the next ones at 90 and 120. An
    // interval of zero turns them off, even once the first minute is over.
    for (const uint32_t interval : {30u, 0u}) {
        Profile made;
    _conprofile &profile = made.p;
        profile.keepalives = interval;
        TSessionWindow *w = host.Open(profile);
        RecordingEngine *engine = RecordingEngine::last;
        // SetProfile ran one caption step already.
        std::vector<int> sent;
        // Starts at 2 because opening the window has used up the first step; starting at 1 would
        // shift each recorded second by one.
        for (int second = 2; second <= 120; ++second) {
            const int before = engine->keepalives;
            w->CaptionTimerTimer();
            if (engine->keepalives != before)
                sent.push_back(second);
        }
        if (interval == 30)
            EXPECT_EQ(sent, (std::vector<int>{60, 90, 120}));
        else
            EXPECT_TRUE(sent.empty());
        TestHost::Close(w);
    }
}

TEST(SessionTimers, ConnectionClosedKeepsItsCaption)
{
    TestHost host;
    TSessionWindow *w = host.Open(Profile().p);
    w->ConnectionClosed();
    EXPECT_EQ(w->CurrentTitle(), QStringLiteral("h:22(SSH1) <Connection Closed>"));
    // A further caption step would normally rebuild the title from the template. It must leave the
    // closed caption alone, or the notice would be gone a second later.
    w->CaptionTimerTimer();
    EXPECT_EQ(w->CurrentTitle(), QStringLiteral("h:22(SSH1) <Connection Closed>"));
    EXPECT_EQ(w->StatusTexts().last(), QStringLiteral("Connection closed"));
    TestHost::Close(w);
}

// ShowConnectionClosed blocks in a modal dialog until somebody answers, so each answer has to be
// armed before the call. The return value tells which button was used: 4 for reconnecting, 1 for
// OK.
TEST(SessionTimers, ClosedConnectionShowsTheSessionClosedDialog)
{
    TestHost host;
    TSessionWindow *w = host.Open(Profile().p);
    struct Seen {
        QString caption, headline, reason;
    };
    // Polls from inside the dialog's own event loop. The timer outlives this lambda's call and
    // writes to the caller's object through the reference, so that object must live until the
    // dialog has been answered.
    auto answer = [w](bool reconnect, Seen &seen) {
        auto *timer = new QTimer(w);
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, [timer, reconnect, &seen] {
            auto *form = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            // The dialog may not exist or not be shown yet; the timer keeps running and looks
            // again at its next tick.
            if (!form || !form->isVisible())
                return;
            // Stopped before the click, so that no later tick answers another dialog.
            timer->stop();
            auto *dialog = dynamic_cast<TConCloseForm *>(form);
            // A dialog of another kind is dismissed and recorded as such. Without that the modal
            // loop would never end and the test would hang instead of failing.
            if (!dialog) {
                seen = {form->windowTitle(), QStringLiteral("not the session-closed dialog"), QString()};
                form->reject();
                return;
            }
            seen = {dialog->windowTitle(), dialog->ConClosedLabel->text(), dialog->ReasonLabel->text()};
            (reconnect ? dialog->ReconnectBtn : dialog->OKBtn)->click();
        });
        timer->start();
    };
    Seen seen;
    answer(true, seen);
    EXPECT_EQ(w->ShowConnectionClosed(QStringLiteral("The connection 'h' has been closed for the following reason:"),
                                      QStringLiteral("The remote host reset the connection.")),
              4);
    EXPECT_EQ(seen.caption, QStringLiteral("Connection closed - Corvantel"));
    EXPECT_EQ(seen.headline, QStringLiteral("The connection 'h' has been closed for the following reason:"));
    EXPECT_EQ(seen.reason, QStringLiteral("The remote host reset the connection."));
    answer(false, seen);
    EXPECT_EQ(w->ShowConnectionClosed(QStringLiteral("headline"), QStringLiteral("reason")), 1);
    TestHost::Close(w);
}

// ---------------------------------------------------------------------------
// Geometry

TEST(SessionGeometry, StartsAtTheTerminalsSizeInWholeCells)
{
    TestHost host;
    TSessionWindow *w = host.Open(Profile().p);
    vt100base *e = w->Emulator();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(w->HostWindow()->isVisible());
    EXPECT_EQ(e->GetColumns(), 80);
    EXPECT_EQ(e->GetRows(), 24);
    // The grid is an exact multiple of the cell, with no pixels left over, and the engine must
    // have been handed the same figures last.
    EXPECT_EQ(w->LastGridSize(), QSize(80 * e->GetCellWidth(), 24 * e->GetCellHeight()));
    ASSERT_FALSE(RecordingEngine::last->sizes.empty());
    EXPECT_EQ(RecordingEngine::last->sizes.back(), std::make_pair(80 * e->GetCellWidth(), 24 * e->GetCellHeight()));
    TestHost::Close(w);
}

// Plays the sizing messages of one drag by hand: enter, a number of proposed rectangles, exit.
// WMSizing changes the rectangle it is given, which is how the snapping reaches the caller.
TEST(SessionGeometry, ADragSnapsToCellsAndReportsOneSize)
{
    TestHost host;
    TSessionWindow *w = host.Open(Profile().p);
    vt100base *e = w->Emulator();
    RecordingEngine *engine = RecordingEngine::last;
    const int cw = e->GetCellWidth(), ch = e->GetCellHeight();
    QWidget *frame = w->HostWindow();
    // Drops the sizes reported while the window opened, so that the counts below belong to the
    // drag alone.
    engine->sizes.clear();

    w->WMEnterSizeMove();
    ASSERT_TRUE(w->IsSizeSettling());
    QRect r = frame->geometry();
    // One pixel more: still the same cells, no size tip yet.
    QRect step = r.adjusted(0, 0, 1, 1);
    w->WMSizing(TSessionWindow::EdgeBottomRight, step);
    // One pixel is less than a cell, so the proposal is put back to the rectangle the drag began
    // with.
    EXPECT_EQ(step, r);
    EXPECT_EQ(w->SizeTip(), nullptr);
    for (int k = 1; k <= 10; ++k) {
        // Each proposal is measured from the starting rectangle, as a mouse drag would be, not
        // from the snapped frame. Rounding from one step therefore never adds up in the next.
        QRect moving = r.adjusted(0, 0, k * 7, k * 5);
        w->WMSizing(TSessionWindow::EdgeBottomRight, moving);
        int ew, eh;
        // These are the pixels around the grid, such as borders and bars. Only what remains after
        // taking them off has to be a multiple of the cell.
        w->FrameExtra(ew, eh);
        EXPECT_EQ((moving.width() - ew) % cw, 0) << k;
        EXPECT_EQ((moving.height() - eh) % ch, 0) << k;
        EXPECT_EQ(moving.topLeft(), r.topLeft());
        frame->setGeometry(moving);
    }
    ASSERT_NE(w->SizeTip(), nullptr);
    EXPECT_TRUE(engine->sizes.empty()); // nothing while the drag is on
    w->WMExitSizeMove();
    EXPECT_EQ(w->SizeTip(), nullptr);
    ASSERT_EQ(engine->sizes.size(), 1u);
    // Partial cells are dropped. The last step asks for 70 by 50 pixels more; with a cell of 8 by
    // 16 that would be 70 / 8 = 8 columns and 50 / 16 = 3 rows, so 88x27.
    EXPECT_EQ(e->GetColumns(), 80 + (10 * 7) / cw);
    EXPECT_EQ(e->GetRows(), 24 + (10 * 5) / ch);

    // A top-left drag keeps the bottom-right corner.
    QRect left = frame->geometry().adjusted(-13, -17, 0, 0);
    w->WMEnterSizeMove();
    w->WMSizing(TSessionWindow::EdgeTopLeft, left);
    // The frame itself has not been moved in this drag, so its geometry still holds the corner
    // that must stay fixed.
    EXPECT_EQ(left.bottomRight(), frame->geometry().bottomRight());
    w->WMExitSizeMove();
    TestHost::Close(w);
}

// The count of maximised windows is shared by all session windows. WMSize is called directly, so
// this checks the bookkeeping without the frames being maximised on screen.
TEST(SessionGeometry, MaximiseBookkeepingAcrossWindows)
{
    TestHost host;
    TSessionWindow *a = host.Open(Profile().p, false, 1);
    TSessionWindow *b = host.Open(Profile().p, false, 2);
    RecordingEngine *engineB = RecordingEngine::last;
    // A count left over from an earlier test would spoil each figure below, so the test stops here
    // if it is not zero.
    ASSERT_EQ(TSessionWindow::MaximisedCount(), 0);

    a->WMSize(TSessionWindow::SizeMaximized, a->width(), a->height());
    b->WMSize(TSessionWindow::SizeMaximized, b->width(), b->height());
    EXPECT_EQ(TSessionWindow::MaximisedCount(), 2);
    EXPECT_EQ(host.mdi->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    // An inactive maximised window does not send its size while another
    // maximised window is there.
    host.mdi->setActiveSubWindow(static_cast<QMdiSubWindow *>(a->HostWindow()));
    engineB->sizes.clear();
    // The extra 40 pixels make this a different size, so that silence from the engine comes from
    // the rule about inactive windows and not from an unchanged grid.
    b->WMSize(TSessionWindow::SizeMaximized, b->width() + 40, b->height());
    EXPECT_TRUE(engineB->sizes.empty());

    a->WMSize(TSessionWindow::SizeRestored, a->width(), a->height());
    EXPECT_EQ(TSessionWindow::MaximisedCount(), 1);
    // The host is told only when the last maximised window goes back: not while b is still
    // counted, but once b is restored as well.
    EXPECT_EQ(host.restored, 0);
    b->WMSize(TSessionWindow::SizeRestored, b->width(), b->height());
    EXPECT_EQ(TSessionWindow::MaximisedCount(), 0);
    EXPECT_EQ(host.restored, 1);

    // Closing a maximised window counts it out.
    a->WMSize(TSessionWindow::SizeMaximized, a->width(), a->height());
    EXPECT_EQ(TSessionWindow::MaximisedCount(), 1);
    TestHost::Close(a);
    EXPECT_EQ(TSessionWindow::MaximisedCount(), 0);
    // Closing takes the same path as restoring as far as the host is concerned: the count falls to
    // zero and it is told a second time.
    EXPECT_EQ(host.restored, 2);
    TestHost::Close(b);
}

// Showing or hiding a bar, zooming and changing the column count each alter the room around the
// grid. The window has to grow or shrink to make up for it, so that the terminal stays at 24 rows
// throughout.
TEST(SessionGeometry, BarsZoomAndColumnChangesKeepEveryRow)
{
    TestHost host;
    Profile made;
    _conprofile &profile = made.p;
    profile.flags |= ProfileFlag::InputBar;
    TSessionWindow *w = host.Open(profile);
    vt100base *e = w->Emulator();
    EXPECT_FALSE(w->InputBar()->isHidden());
    EXPECT_EQ(e->GetRows(), 24);
    EXPECT_EQ(e->GetColumns(), 80);

    w->SetFixedTerminalWidth(true, 300);
    EXPECT_FALSE(w->HorizontalBar()->isHidden());
    EXPECT_EQ(e->GetColumns(), 300);
    EXPECT_EQ(e->GetRows(), 24);
    EXPECT_TRUE(w->HorizontalBar()->isEnabled());

    // Zoom: a larger font, the same cells (80 of them still fit the
    // screen's width, which bounds the window).
    LogFont font = e->GetFontDescription();
    const int before = e->GetCellHeight();
    font.height = 16;
    e->SetFont(font);
    QApplication::processEvents();
    ASSERT_GT(e->GetCellHeight(), before);
    // On a screen too narrow for the larger font the window would be cut and the counts below
    // would fail for the wrong reason, so the test stops here instead.
    ASSERT_LT(80 * e->GetCellWidth() + 40, WorkAreaAt(QPoint()).width());
    EXPECT_EQ(e->GetRows(), 24);

    // DECCOLM with both bars shown.
    RecordingEngine::last->Feed("\x1b[?3h");
    QApplication::processEvents();
    // Only the rows are checked, since the sequence just fed is the one that switches the terminal
    // to 132 columns.
    EXPECT_EQ(e->GetRows(), 24);

    w->SetFixedTerminalWidth(false, 0);
    EXPECT_TRUE(w->HorizontalBar()->isHidden());
    EXPECT_EQ(e->GetRows(), 24);
    w->ToggleInputBar();
    EXPECT_TRUE(w->InputBar()->isHidden());
    EXPECT_EQ(e->GetRows(), 24);

    // Nothing to change: hidden bar and no column count.
    const int columns = e->GetColumns();
    // A column count of zero means no fixed width even when the first argument asks for one, so
    // neither the bar nor the columns may change.
    w->SetFixedTerminalWidth(true, 0);
    EXPECT_TRUE(w->HorizontalBar()->isHidden());
    EXPECT_EQ(e->GetColumns(), columns);

    w->SizeToTerminal();
    QApplication::processEvents();
    EXPECT_EQ(e->GetColumns(), 80);
    EXPECT_EQ(e->GetRows(), 24);
    TestHost::Close(w);
}

// ---------------------------------------------------------------------------
// Hosts, detach and attach, closing

TEST(SessionLifecycle, DetachAndAttachMoveTheSameWindowWithItsState)
{
    TestHost host;
    Profile made;
    _conprofile &profile = made.p;
    profile.flags |= ProfileFlag::InputBar;
    TSessionWindow *w = host.Open(profile);
    RecordingEngine *engine = RecordingEngine::last;
    // The fixed width and the input bar are the state that has to survive both moves.
    w->SetFixedTerminalWidth(true, 120);
    // The guarded pointer turns null when the MDI frame is destroyed, which is how the test sees
    // that detaching leaves no empty frame behind.
    QPointer<QWidget> frame = w->HostWindow();
    ASSERT_NE(frame.data(), static_cast<QWidget *>(w));
    const int rows = w->Emulator()->GetRows();
    const int addedBefore = host.added;

    w->DetachMenuItemClick();
    QApplication::processEvents();
    // processEvents does not carry out deferred deletions at this level, so they are delivered
    // explicitly; otherwise the old frame would still be alive at the check below.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(w->IsDetached());
    EXPECT_TRUE(w->isWindow());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->HostWindow(), static_cast<QWidget *>(w));
    EXPECT_TRUE(frame.isNull());
    EXPECT_EQ(host.mdi->subWindowList().size(), 0);
    // The same engine object means that the connection has been carried over and not opened anew.
    EXPECT_EQ(w->Engine(), engine);
    EXPECT_FALSE(w->InputBar()->isHidden());
    EXPECT_FALSE(w->HorizontalBar()->isHidden());
    EXPECT_EQ(w->Emulator()->GetColumns(), 120);
    EXPECT_EQ(w->Emulator()->GetRows(), rows);
    // The interactor must follow the move: it reports the window itself while detached, and the
    // MDI frame again once attached. A stale answer would point at a deleted frame.
    EXPECT_EQ(w->GetInteractor()->SessionWindow()->SessionWidget(), static_cast<QWidget *>(w));
    EXPECT_EQ(host.removed, 1);

    w->AttachMenuItemClick();
    QApplication::processEvents();
    EXPECT_FALSE(w->IsDetached());
    EXPECT_EQ(host.mdi->subWindowList().size(), 1);
    EXPECT_EQ(w->HostWindow(), host.mdi->subWindowList().first());
    EXPECT_EQ(host.added, addedBefore + 1);
    EXPECT_EQ(w->Emulator()->GetColumns(), 120);
    EXPECT_EQ(w->Emulator()->GetRows(), rows);
    EXPECT_EQ(w->GetInteractor()->SessionWindow()->SessionWidget(), w->HostWindow());
    TestHost::Close(w);
    EXPECT_EQ(host.mdi->subWindowList().size(), 0);
}

TEST(SessionLifecycle, ClosingShutsTheEngineDownAndLeavesTheHolder)
{
    TestHost host;
    // The count is static and shared by the tests, so the checks compare against its value on
    // entry and not against zero.
    const int aliveBefore = RecordingEngine::alive;
    TSessionWindow *w = host.Open(Profile().p);
    EXPECT_TRUE(platform::SessionPresence::Exists());
    RecordingEngine *engine = RecordingEngine::last;
    EXPECT_EQ(RecordingEngine::alive, aliveBefore + 1);
    ASSERT_NE(host.holder.FindByProtocol(engine), nullptr);
    QPointer<TSessionWindow> guard(w);
    TestHost::Close(w);
    EXPECT_TRUE(guard.isNull());
    EXPECT_EQ(host.removed, 1);
    // Without a connection the holder deletes the engine at once.
    EXPECT_EQ(RecordingEngine::alive, aliveBefore);
    // The engine has been deleted by now. Its address serves only as a key for the lookup and must
    // not be dereferenced.
    EXPECT_EQ(host.holder.FindByProtocol(engine), nullptr);
    EXPECT_FALSE(platform::SessionPresence::Exists());
}

TEST(SessionLifecycle, TopLevelWindowWithoutMdiArea)
{
    // Without an MDI area there is nothing to attach to, so the window comes up as a detached one
    // although Open is asked for an attached one.
    TestHost host(false);
    TSessionWindow *w = host.Open(Profile().p, false);
    EXPECT_TRUE(w->IsDetached());
    EXPECT_TRUE(w->isWindow());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->Emulator()->GetRows(), 24);
    TestHost::Close(w);
}

TEST(SessionLifecycle, GameNameIsCaseSensitive)
{
    TestHost host;
    Profile made;
    _conprofile &profile = made.p;
    profile.name = QStringLiteral("bomb");
    TSessionWindow *w = host.Open(profile);
    // The lower-case name has to give an ordinary session with an engine behind it.
    EXPECT_NE(w->Engine(), nullptr); // a normal connection
    TestHost::Close(w);
}

} // namespace

namespace {

// Nothing marks the end of such a drag, so the window itself must wait until the sizes stop
// coming. The engine hears nothing during the steps and then gets one size, which must be the
// final grid.
TEST(SessionGeometry, AWindowOfItsOwnReportsOneSizePerDrag)
{
    TestHost host(false);
    TSessionWindow *w = host.Open(Profile().p, true);
    RecordingEngine *engine = RecordingEngine::last;
    engine->sizes.clear();
    // A window manager's drag: many sizes in a row, no word of its end.
    for (int k = 1; k <= 8; ++k) {
        w->resize(w->width() + 9, w->height() + 7);
        QApplication::processEvents();
    }
    EXPECT_TRUE(w->IsSizeSettling());
    EXPECT_TRUE(engine->sizes.empty());
    ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeSettling(); }, 3000));
    ASSERT_EQ(engine->sizes.size(), 1u);
    EXPECT_EQ(engine->sizes[0], std::make_pair(w->LastGridSize().width(), w->LastGridSize().height()));
    TestHost::Close(w);
}

TEST(SessionTimers, RepaintTimerPaintsOnce)
{
    TestHost host;
    TSessionWindow *w = host.Open(Profile().p);
    vt100base *e = w->Emulator();
    QByteArray answers;
    const char text[] = "later";
    // Goes straight to the emulator, which marks the cells dirty and leaves them unpainted. The
    // first cell turning clean afterwards is therefore the work of the repaint timer.
    e->Receive(text, 5, answers); // received, not painted yet
    EXPECT_TRUE(e->IsDirty(0, 0));
    w->SetRepaintTimer(true);
    ASSERT_TRUE(cvtest::WaitFor([&] { return !e->IsDirty(0, 0); }, 2000));
    TestHost::Close(w);
}

// Covers both outcomes of closing the last session window here: the main window closes while
// another holder of the session presence exists, and stays open when there is none.
TEST(SessionLifecycle, EmulateSdiInstanceEndsWhenOthersStillHaveWindows)
{
    struct SdiHost : TestHost {
        QWidget *MainWindow() override { return &main; }
        void SetMainCaption(const QString &caption) override { mainCaption = caption; }
        QWidget main;
        QString mainCaption;
    } host;
    host.main.show();
    const uint32_t saved = GlobalFlags;
    // The flags are global to the process and are put back at the end. The checks in between do
    // not leave the test on failure, so that line is still reached.
    GlobalFlags |= GlobalFlag::EmulateSDI;
    // Another instance's window, standing in as a second holder.
    auto other = std::make_unique<platform::SessionPresence>();
    TSessionWindow *w = host.Open(Profile().p);
    TestHost::Close(w);
    EXPECT_EQ(host.mainCaption, QStringLiteral("Corvantel"));
    EXPECT_FALSE(host.main.isVisible()); // closed: this instance ends

    // The last window anywhere: the main window stays.
    other.reset();
    // The first half closed the main window, so it has to be shown again before its staying open
    // can mean anything.
    host.main.show();
    w = host.Open(Profile().p);
    TestHost::Close(w);
    EXPECT_TRUE(host.main.isVisible());
    GlobalFlags = saved;
}

} // namespace

namespace {

TEST(SessionLifecycle, DeletedWithItsMdiAreaLetsGoOfTheEngine)
{
    TestHost host;
    const int aliveBefore = RecordingEngine::alive;
    TSessionWindow *w = host.Open(Profile().p);
    RecordingEngine *engine = RecordingEngine::last;
    (void)w;
    // The window goes with the area without being closed first, so its destructor alone has to
    // release the engine. Both the window and the engine pointer dangle afterwards, and
    // TestHost::Close must not be called.
    host.mdi.reset(); // deletes the frames and the windows in them
    EXPECT_EQ(RecordingEngine::alive, aliveBefore);
    EXPECT_EQ(host.holder.FindByProtocol(engine), nullptr);
}

} // namespace

#include <QMouseEvent>

namespace {

// Qt tells the button that caused an event from the buttons held during it: a move has no causing
// button, a press counts the left button as held, and a release no longer does. The caller passes
// the held state to match.
void Mouse(QWidget *target, QEvent::Type type, const QPoint &at, Qt::MouseButtons held)
{
    QMouseEvent event(type, QPointF(at), QPointF(target->mapToGlobal(at)),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

TEST(SessionGeometry, AMouseDragOnTheMdiFrameSendsOneSize)
{
    TestHost host;
    TSessionWindow *w = host.Open(Profile().p);
    RecordingEngine *engine = RecordingEngine::last;
    vt100base *e = w->Emulator();
    auto *frame = static_cast<QMdiSubWindow *>(w->HostWindow());
    engine->sizes.clear();
    const QSize before = frame->size();
    // The bottom-right corner of the frame.
    const QPoint corner(frame->width() - 2, frame->height() - 2);
    // The move with no button held comes first because QMdiSubWindow picks the resize handle from
    // the pointer's position while hovering. A press without it would not begin a resize.
    Mouse(frame, QEvent::MouseMove, corner, Qt::NoButton);
    Mouse(frame, QEvent::MouseButtonPress, corner, Qt::LeftButton);
    EXPECT_TRUE(w->IsSizeSettling());
    for (int k = 1; k <= 6; ++k)
        Mouse(frame, QEvent::MouseMove, corner + QPoint(k * 11, k * 9), Qt::LeftButton);
    EXPECT_TRUE(engine->sizes.empty());
    // The release lies where the last move ended, 6 * 11 and 6 * 9 pixels from the corner, so it
    // adds no further size.
    Mouse(frame, QEvent::MouseButtonRelease, corner + QPoint(66, 54), Qt::NoButton);
    ASSERT_TRUE(cvtest::WaitFor([&] { return !w->IsSizeSettling(); }, 2000));
    EXPECT_NE(frame->size(), before);
    ASSERT_EQ(engine->sizes.size(), 1u);
    // Snapped to whole cells.
    EXPECT_EQ(engine->sizes[0].first % e->GetCellWidth(), 0);
    EXPECT_EQ(engine->sizes[0].second % e->GetCellHeight(), 0);
    EXPECT_EQ(w->LastGridSize(), QSize(e->GetColumns() * e->GetCellWidth(), e->GetRows() * e->GetCellHeight()));
    TestHost::Close(w);
}

} // namespace

// The bell by the profile's sound setting: a wave file goes to the desktop's
// player (a stand-in here that records what it was given and plays until it
// is let go) while the window carries on; a file that cannot be played, the
// PC speaker and the default ring the desktop's beep; a silent profile
// makes no sound.
TEST(SessionBell, WaveFilePlaysBesideTheWindowAndFallsBackToTheBeep)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString record = dir.filePath(QStringLiteral("played"));
    const QString release = dir.filePath(QStringLiteral("release"));
    {
        QFile player(dir.filePath(QStringLiteral("paplay")));
        ASSERT_TRUE(player.open(QIODevice::WriteOnly));
        // The script appends its arguments as one line and then waits until the release file
        // exists. The record thus counts the players started, and the test decides how long the
        // sound lasts.
        player.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '%1'\n"
                                    "while [ ! -e '%2' ]; do sleep 0.05; done\n")
                         .arg(record, release)
                         .toUtf8());
        player.close();
        player.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    cvtest::ScopedEnv path("PATH", dir.path().toUtf8() + ":/usr/bin:/bin");
    const QString wave = dir.filePath(QStringLiteral("bell tone.wav"));
    {
        QFile f(wave);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The length is given explicitly because the header contains zero bytes, at which the text
        // would otherwise end. It is 4 + 4 + 8 = 16 bytes, enough to pass as a wave file here.
        f.write(QByteArray("RIFF\x24\0\0\0WAVEfmt ", 16));
    }
    const QString notWave = dir.filePath(QStringLiteral("notes.txt"));
    {
        QFile f(notWave);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("just some text");
    }
    // A file that does not exist reads as an empty string, which means that no player has been
    // started yet.
    const auto recorded = [&] {
        QFile f(record);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };

    TestHost host;
    struct Case {
        const char *what;
        uint32_t flags;
        QString sound;
        int beeps;
    } cases[] = {
        {"missing file", ProfileFlag::BellWaveFile, dir.filePath(QStringLiteral("gone.wav")), 1},
        {"not a wave file", ProfileFlag::BellWaveFile, notWave, 1},
        {"no file named", ProfileFlag::BellWaveFile, QString(), 1},
        {"PC speaker", ProfileFlag::BellPCSpeaker, wave, 1},
        {"default beep", 0, wave, 1},
        {"silent", ProfileFlag::NoBellSound | ProfileFlag::BellWaveFile, wave, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Profile made;
        // Clears both sound choices before adding the case's own, so that the profile's defaults
        // cannot decide the outcome.
        made.p.flags = (made.p.flags & ~uint32_t(ProfileFlag::BellWaveFile | ProfileFlag::BellPCSpeaker)) | c.flags;
        made.p.beepsound = c.sound;
        host.beeps = 0;
        TSessionWindow *w = host.Open(made.p);
        RecordingEngine::last->Feed("\a");
        EXPECT_EQ(host.beeps, c.beeps);
        TestHost::Close(w);
    }
    EXPECT_EQ(recorded(), QString());

    Profile made;
    made.p.flags |= ProfileFlag::BellWaveFile;
    made.p.beepsound = wave;
    host.beeps = 0;
    TSessionWindow *w = host.Open(made.p);
    RecordingEngine::last->Feed("\a");
    // The player runs (it has not been let go) while the window goes on.
    ASSERT_TRUE(cvtest::WaitFor([&] { return !recorded().isEmpty(); }, 5000));
    // Two more bells while the first sound is still playing are dropped: they neither start
    // another player nor fall back to the beep.
    RecordingEngine::last->Feed("\a\a");
    EXPECT_EQ(host.beeps, 0);
    // Opening for writing creates the file, and the temporary closes it at once; its mere
    // existence ends the player's loop.
    QFile(release).open(QIODevice::WriteOnly);
    EXPECT_EQ(recorded(), QStringLiteral("-- %1\n").arg(wave)) << "one player for three bells";
    // Once the first sound is over, the next bell plays again.
    ASSERT_TRUE(cvtest::WaitFor(
        [&] {
            // The bell is rung again on each poll, because the test cannot see when the window
            // notices that the first player has ended, and bells before that are dropped. More
            // than one may get through, so the count is checked as at least two.
            RecordingEngine::last->Feed("\a");
            return recorded().count(QLatin1Char('\n')) >= 2;
        },
        5000));
    EXPECT_EQ(host.beeps, 0);
    TestHost::Close(w);
    // The stand-in ends on its own (it was let go); its process is reaped.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
