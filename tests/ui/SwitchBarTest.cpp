// The window switch bar, the enabling of the main window's commands, the
// profiles drop-down menu and the window arrangement commands, on the
// offscreen platform with plain MDI children that report to the bar as the
// SCP windows do.
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "session/forms/frmConClose.h"
#include "session/forms/frmSession.h"
#include "core/ProfileTree.h"
#include "ui/frmConnectionProfiles.h"
#include "ui/frmMain.h"
#include "support/UiTestSupport.h"
#include "support/SessionTestEngine.h"
#include "support/EventLoop.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QMdiSubWindow>
#include <QMenu>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QToolBar>
#include <QKeyEvent>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionToolBar>
#include <QTextDocument>
#include <QToolButton>

#include <memory>

using namespace cvtest;

namespace {

// A child of the workspace that tells the bar what happens to it.
QWidget *AddChild(TMainForm &form, SwitchWindowKind kind, const QString &text, QRect place = QRect(0, 0, 200, 150))
{
    // addSubWindow wraps the body in a QMdiSubWindow and makes that frame its parent. FrameOf
    // relies on this, and deleting the frame therefore deletes the body too.
    auto *body = new QWidget;
    QMdiSubWindow *frame = form.MdiArea()->addSubWindow(body);
    // Closing the frame deletes it together with the body, so a close by the user and a plain
    // delete both end in the destroyed connection below.
    frame->setAttribute(Qt::WA_DeleteOnClose);
    frame->setGeometry(place);
    frame->setWindowTitle(text);
    // Reports go out on the change into a state, not while it lasts. Minimising is tested first,
    // so a change that sets both flags counts as minimised and is not reported as an activation as
    // well.
    QObject::connect(frame, &QMdiSubWindow::windowStateChanged, &form,
                     [&form, body, frame](Qt::WindowStates before, Qt::WindowStates now) {
                         if ((now & Qt::WindowMinimized) && !(before & Qt::WindowMinimized)) {
                             // With the bar shown a minimised window is reached through its
                             // button, so the frame is hidden rather than left as an icon in the
                             // workspace. Tests that restore such a window must therefore check
                             // visibility besides the state.
                             if (form.SwitchBarVisible())
                                 frame->hide();
                             form.WindowMinimised(body);
                         } else if ((now & Qt::WindowActive) && !(before & Qt::WindowActive)) {
                             form.WindowActivated(body);
                         }
                     });
    // The signal comes from the QObject destructor, when the widget part of the body has already
    // gone. The pointer may serve RemoveWindow as a key to find the entry, but not to call into
    // the widget.
    QObject::connect(body, &QObject::destroyed, &form, [&form, body] { form.RemoveWindow(body); });
    frame->show();
    // The entry is added after the frame is shown, so an activation reported during show reaches
    // the form while the bar has no entry for this body yet.
    form.AddSwitchWindow(body, kind, text, 0, text);
    return body;
}

// The cast gives null for a body whose parent is not an MDI frame. Callers dereference the result,
// so they may pass only bodies that still sit in the workspace.
QMdiSubWindow *FrameOf(QWidget *body)
{
    return qobject_cast<QMdiSubWindow *>(body->parentWidget());
}

// Delivers one mouse event straight to the widget. sendEvent is synchronous, so the handlers have
// run when this returns and the caller can check their effect at once.
void Mouse(QWidget *target, QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::LeftButton)
{
    // Qt's buttons() gives the state after the event: a release no longer includes the released
    // button, while a press or a move still holds it.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, QPointF(at), QPointF(target->mapToGlobal(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Press and release fall on the same point, so the bar sees a click and not the start of a drag.
// The index is the place in the bar now, which changes as buttons are moved or windows removed.
void ClickButton(TMainForm &form, int index)
{
    QToolButton *button = form.SwitchEntry(index).button;
    const QPoint centre = button->rect().center();
    Mouse(button, QEvent::MouseButtonPress, centre);
    Mouse(button, QEvent::MouseButtonRelease, centre);
}

// A command as the menu runs it: enabled for the moment, then chosen.
void RunCommand(TMainForm &form, const char *caption)
{
    // A disabled QAction ignores trigger(), so the enabled states must be brought up to date with
    // the active child before the command is run.
    form.UpdateMenuItems(nullptr);
    QAction *command = form.Command(QString::fromUtf8(caption));
    // The assertion returns from this helper only. The calling test records the failure and goes
    // on with its next line.
    ASSERT_NE(command, nullptr) << caption;
    command->trigger();
}

// Translates the active frame back to the body that AddChild returned, so tests can compare it
// with their own pointers. Null when the workspace has no active child.
QWidget *ActiveBody(TMainForm &form)
{
    QMdiSubWindow *sub = form.MdiArea()->activeSubWindow();
    return sub ? sub->widget() : nullptr;
}

// The windows of the bar in bar order.
std::vector<QWidget *> BarOrder(const TMainForm &form)
{
    // The result holds the bodies, not the frames, so it compares directly with what AddChild
    // returned.
    std::vector<QWidget *> order;
    for (int i = 0; i < form.SwitchEntryCount(); ++i)
        order.push_back(form.SwitchEntry(i).window);
    return order;
}

// Gives a test a shown main window of known size and empties its workspace again at the end of the
// scope, also when a failed assertion leaves the test early.
struct ShownForm {
    ShownForm()
    {
        form.setGeometry(20, 20, 900, 600);
        form.show();
        // State and geometry are set again after the first show, so the tests start from a normal
        // window of 900 by 600 even if showing the form changed either.
        form.showNormal();
        form.setGeometry(20, 20, 900, 600);
    }
    ~ShownForm()
    {
        // The children must go while the form is still whole: their destroyed signals call
        // RemoveWindow on it. Left to the QWidget destructor, they would be deleted after the
        // form's own members had gone. subWindowList returns its list by value, so the deletions
        // do not disturb the loop.
        for (QMdiSubWindow *sub : form.MdiArea()->subWindowList())
            delete sub;
    }
    // The member is destroyed after the destructor's body has run, which gives the order needed
    // there.
    TMainForm form;
};

} // namespace

// Captions count from one while indices and object names count from zero. Index 8 is the ninth
// window and reads "&9 w9"; index 9 is the tenth, reads "10 w10" without an accelerator, and is
// named "windowmi9".
TEST(SwitchBarTest, MenuItemsAreNumberedWithAcceleratorsForTheFirstNine)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    for (int i = 1; i <= 10; ++i)
        AddChild(form, SwitchWindowKind::Session, QStringLiteral("w%1").arg(i));
    ASSERT_EQ(form.SwitchEntryCount(), 10);
    EXPECT_EQ(form.SwitchEntry(8).menuitem->text(), QStringLiteral("&9 w9"));
    EXPECT_EQ(form.SwitchEntry(9).menuitem->text(), QStringLiteral("10 w10"));
    EXPECT_EQ(form.SwitchEntry(9).menuitem->objectName(), QStringLiteral("windowmi9"));
    // The window added last becomes the current entry, here index 9 of ten, and its menu item
    // carries the check mark.
    EXPECT_EQ(form.CurrentSwitchIndex(), 9);
    EXPECT_TRUE(form.SwitchEntry(9).menuitem->isChecked());
    EXPECT_TRUE(form.WindowMenuAction()->menu()->actions().contains(form.SwitchEntry(9).menuitem));
}

TEST(SwitchBarTest, ButtonClicksActivateOrMinimiseAndTheMenuNeverMinimises)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    QWidget *a = AddChild(form, SwitchWindowKind::Session, QStringLiteral("alpha"));
    QWidget *b = AddChild(form, SwitchWindowKind::SCP, QStringLiteral("beta"));
    QWidget *c = AddChild(form, SwitchWindowKind::Transfers, QStringLiteral("gamma"));
    (void)c;

    // The third window was added last and is current, so this click meets a button that is not the
    // current one and must activate instead of minimise.
    ClickButton(form, 0); // another entry's button activates its window
    EXPECT_EQ(ActiveBody(form), a);
    EXPECT_EQ(form.CurrentSwitchIndex(), 0);
    EXPECT_TRUE(form.SwitchEntry(0).button->isChecked());
    EXPECT_TRUE(form.SwitchEntry(0).button->font().bold());
    // Bold type marks the current entry, so the button that was current before the click has to
    // lose it again.
    EXPECT_FALSE(form.SwitchEntry(2).button->font().bold());

    ClickButton(form, 0); // the current entry's button minimises it
    EXPECT_TRUE(FrameOf(a)->isMinimized());
    // The next window in bar order takes over; the minimised one is
    // reached through its button.
    ASSERT_TRUE(WaitFor([&] { return ActiveBody(form) == b; }, 3000));
    // The frame was hidden by the handler in AddChild, as the bar is visible.
    EXPECT_TRUE(FrameOf(a)->isHidden());
    EXPECT_EQ(form.CurrentSwitchIndex(), 1);

    // The same entry that a button click would minimise is now chosen from the menu, which leaves
    // it up.
    form.SwitchEntry(1).menuitem->trigger(); // current, from the menu
    EXPECT_FALSE(FrameOf(b)->isMinimized());
    form.SwitchEntry(0).menuitem->trigger(); // a minimised window comes back
    EXPECT_FALSE(FrameOf(a)->isMinimized());
    // Clearing the minimised state alone would not be enough, since the frame was also hidden when
    // it was minimised. The form has to show it again.
    EXPECT_TRUE(FrameOf(a)->isVisible());
    EXPECT_EQ(ActiveBody(form), a);
}

// With the Tab key held, a click on the current entry's button brings its
// window to the front instead of minimising it.
TEST(SwitchBarTest, TabHeldKeepsTheCurrentWindowUp)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    QWidget *a = AddChild(form, SwitchWindowKind::Session, QStringLiteral("alpha"));
    AddChild(form, SwitchWindowKind::SCP, QStringLiteral("beta"));
    ClickButton(form, 0);
    ASSERT_EQ(ActiveBody(form), a);
    // The key events go straight to the button, so the result does not depend on where the
    // offscreen platform puts the focus. The button is looked up again at each call through its
    // place in the bar.
    const auto tab = [&](QEvent::Type type) {
        QKeyEvent key(type, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(form.SwitchEntry(0).button, &key);
    };
    // The press is sent without a release, so Tab counts as held during the click that follows.
    tab(QEvent::KeyPress);
    ClickButton(form, 0);
    EXPECT_FALSE(FrameOf(a)->isMinimized());
    EXPECT_EQ(ActiveBody(form), a);
    EXPECT_TRUE(form.SwitchEntry(0).button->isChecked());
    // After the release the same click minimises again, which shows that the held state ends with
    // the key and does not stick.
    tab(QEvent::KeyRelease);
    ClickButton(form, 0);
    EXPECT_TRUE(FrameOf(a)->isMinimized());
}

// Made floating by a drag of its handle, the bar is 160 pixels wide per
// entry and never wider than 630; an entry added while it floats widens it.
TEST(SwitchBarTest, FloatingBarWidthFollowsTheEntries)
{
    // The width is 160 times the count, cut off at 630: three entries give 480, four would give
    // 640 and get 630. An empty bar takes the full 630 instead of shrinking to nothing.
    for (const auto &[count, width] : std::initializer_list<std::pair<int, int>>{
             {0, 630}, {1, 160}, {3, 480}, {4, 630}, {9, 630}})
        EXPECT_EQ(FloatingSwitchBarWidth(count), width) << count;

    ShownForm shown;
    TMainForm &form = shown.form;
    AddChild(form, SwitchWindowKind::Session, QStringLiteral("alpha"));
    AddChild(form, SwitchWindowKind::Session, QStringLiteral("beta"));
    QToolBar *bar = form.WindowSwitchBar;
    ASSERT_FALSE(bar->isFloating());
    // The option is filled by hand because QToolBar::initStyleOption is protected. The style needs
    // the movable feature and the horizontal state to work out where the handle lies, and a press
    // elsewhere on the bar would not start the drag.
    QStyleOptionToolBar option;
    option.initFrom(bar);
    option.features = QStyleOptionToolBar::Movable;
    option.toolBarArea = Qt::BottomToolBarArea;
    option.state |= QStyle::State_Horizontal;
    const QPoint handle = bar->style()->subElementRect(QStyle::SE_ToolBarHandle, &option, bar).center();
    // The bar is docked at the bottom, so the drag goes 300 pixels up, out of the dock area and
    // into the workspace.
    const QPoint away = handle - QPoint(0, 300);
    Mouse(bar, QEvent::MouseButtonPress, handle);
    // The way is covered in ten moves of 30 pixels, as a hand would do it. The global position is
    // worked out anew for each move, because the bar may change its place on the screen once it
    // has come loose.
    for (int step = 1; step <= 10; ++step) {
        const QPoint at = handle + (away - handle) * step / 10;
        // Built here and not through Mouse, so that the event names no causing button while the
        // left one is held, as Qt describes a move.
        QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(bar->mapToGlobal(at)), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(bar, &move);
    }
    // The release point is meant in the form's coordinates. It goes through global ones because
    // the bar may by now be a window of its own, with a different origin.
    Mouse(bar, QEvent::MouseButtonRelease, bar->mapFromGlobal(form.mapToGlobal(QPoint(450, 150))));
    ASSERT_TRUE(bar->isFloating());
    // Two entries make 2 * 160 = 320. The width may settle after the release, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return bar->width() == 320; }, 3000)) << bar->width();
    AddChild(form, SwitchWindowKind::Session, QStringLiteral("gamma"));
    // Adding an entry to a bar that floats already must set the width before AddSwitchWindow
    // returns, so nothing is waited for: 3 * 160 = 480, and with the fourth entry 640 is cut to
    // 630.
    EXPECT_EQ(bar->width(), 480);
    AddChild(form, SwitchWindowKind::Session, QStringLiteral("delta"));
    EXPECT_EQ(bar->width(), 630);
}

TEST(SwitchBarTest, NextAndPreviousFollowTheBarAndSkipMinimisedWindows)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    QWidget *a = AddChild(form, SwitchWindowKind::Session, QStringLiteral("a"));
    QWidget *b = AddChild(form, SwitchWindowKind::Session, QStringLiteral("b"));
    QWidget *c = AddChild(form, SwitchWindowKind::Session, QStringLiteral("c"));
    QWidget *d = AddChild(form, SwitchWindowKind::Session, QStringLiteral("d"));
    QAction *next = form.Command(QStringLiteral("Ne&xt"));
    QAction *previous = form.Command(QStringLiteral("Pre&vious"));
    // Once is enough here, since at least one window stays up through the whole test and the two
    // actions are triggered directly afterwards.
    form.UpdateMenuItems(nullptr);
    ASSERT_TRUE(next->isEnabled());

    form.ActivateSwitchEntry(0);
    ASSERT_EQ(ActiveBody(form), a);
    // b moves to the end of the bar: the walk follows the bar, not the
    // order of creation.
    form.MoveSwitchButtonRight(b);
    // Two steps take b from place 1 to place 3: a b c d, then a c b d, then a c d b.
    form.MoveSwitchButtonRight(b);
    EXPECT_EQ(BarOrder(form), (std::vector<QWidget *>{a, c, d, b}));
    // From a the next in bar order is c; by order of creation it would be b.
    next->trigger();
    EXPECT_EQ(ActiveBody(form), c);
    // The first step goes back from c to a, the second from a around the start to b, now the last
    // in the bar.
    previous->trigger();
    previous->trigger();
    EXPECT_EQ(ActiveBody(form), b) << "previous from the first wraps to the last";

    // Minimising keeps the entry in the bar, so c still holds index 1 and the walk has to step
    // over it.
    FrameOf(c)->showMinimized();
    QApplication::processEvents();
    // The bar reads a, c, d, b. Starting from a, the walk passes the minimised c and lands on d.
    form.ActivateSwitchEntry(0);
    next->trigger();
    EXPECT_EQ(ActiveBody(form), d) << "the minimised window is skipped";

    FrameOf(b)->showMinimized();
    FrameOf(a)->showMinimized();
    QApplication::processEvents();
    // With a, b and c minimised, index 2 is d, the one window still up.
    form.ActivateSwitchEntry(2);
    ASSERT_EQ(ActiveBody(form), d);
    // Both walks go round the whole bar, find no other candidate and must end where they began,
    // without restoring a minimised window and without looping for ever.
    next->trigger();
    previous->trigger();
    EXPECT_EQ(ActiveBody(form), d) << "every other window is minimised";
    EXPECT_TRUE(FrameOf(a)->isMinimized());
}

TEST(SwitchBarTest, AltLeftAndRightMoveTheButtonAroundTheEnds)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    QWidget *a = AddChild(form, SwitchWindowKind::Session, QStringLiteral("a"));
    QWidget *b = AddChild(form, SwitchWindowKind::Session, QStringLiteral("b"));
    QWidget *c = AddChild(form, SwitchWindowKind::Session, QStringLiteral("c"));
    const int firstLeft = form.SwitchEntry(0).button->x();
    // At the end of the bar the button changes places with the one at the other end; the rest
    // stay. Moving a left from a, b, c gives c, b, a, where a rotation would have given b, c, a.
    form.MoveSwitchButtonLeft(a);
    EXPECT_EQ(BarOrder(form), (std::vector<QWidget *>{c, b, a}));
    // The entry that arrives in the first place takes over that place's position, so the laid out
    // buttons agree with the order of the entries.
    EXPECT_EQ(form.SwitchEntry(0).button->x(), firstLeft);
    // The current index follows the window and not the place: c was current at index 2 and is now
    // at index 0.
    EXPECT_EQ(form.CurrentSwitchIndex(), 0) << "c stays current where it went";
    // From the last place, a step to the right exchanges a with the first entry and restores the
    // original order.
    form.MoveSwitchButtonRight(a);
    EXPECT_EQ(BarOrder(form), (std::vector<QWidget *>{a, b, c}));
    // The menu items keep their places and captions.
    EXPECT_EQ(form.SwitchEntry(0).menuitem->text(), QStringLiteral("&1 a"));

    // Alone, nothing moves.
    ShownForm single;
    QWidget *only = AddChild(single.form, SwitchWindowKind::Session, QStringLiteral("only"));
    single.form.MoveSwitchButtonLeft(only);
    EXPECT_EQ(single.form.SwitchEntryCount(), 1);
}

TEST(SwitchBarTest, RemovingTheFirstOfThreeRenumbersTheRest)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    QWidget *a = AddChild(form, SwitchWindowKind::Session, QStringLiteral("a"));
    QWidget *b = AddChild(form, SwitchWindowKind::Session, QStringLiteral("b"));
    AddChild(form, SwitchWindowKind::Session, QStringLiteral("c"));
    form.ActivateSwitchEntry(0);
    // Deleting the frame deletes the body, whose destroyed signal makes the form drop the entry.
    // No explicit call to the form is needed.
    delete FrameOf(a);
    ASSERT_EQ(form.SwitchEntryCount(), 2);
    EXPECT_EQ(form.SwitchEntry(0).window, b);
    // Entry 0 was current and has gone. The entry that moved up into its place becomes current, so
    // the index stays 0 but now stands for b.
    EXPECT_EQ(form.CurrentSwitchIndex(), 0);
    EXPECT_TRUE(form.SwitchEntry(0).menuitem->isChecked());
    EXPECT_EQ(form.SwitchEntry(0).menuitem->text(), QStringLiteral("&1 b"));
    EXPECT_EQ(form.SwitchEntry(1).menuitem->text(), QStringLiteral("&2 c"));
    // The tooltip of the tool names the current entry, so a removal has to refresh it as well as
    // the bar and the menu.
    EXPECT_EQ(form.Command(QStringLiteral("SessionDisconnectTool"))->toolTip(), QStringLiteral("Disconnect b"));
    // Renaming reaches the menu item, with its number kept in front. The value read back is the
    // button's text, which this call leaves alone.
    form.SetWindowSwitchCaption(b, QStringLiteral("renamed"));
    EXPECT_EQ(form.SwitchEntry(0).menuitem->text(), QStringLiteral("&1 renamed"));
    EXPECT_EQ(form.GetWindowSwitchCaption(b), QStringLiteral("b")) << "the button keeps its text";

    for (QMdiSubWindow *sub : form.MdiArea()->subWindowList())
        delete sub;
    EXPECT_EQ(form.SwitchEntryCount(), 0);
    // With no entries left there is no current one, which the index expresses as -1, and the
    // tooltip falls back to the bare word.
    EXPECT_EQ(form.CurrentSwitchIndex(), -1);
    EXPECT_EQ(form.Command(QStringLiteral("SessionDisconnectTool"))->toolTip(), QStringLiteral("Disconnect"));
}

TEST(SwitchBarTest, DraggingAButtonPastItsNeighbourExchangesThem)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    QWidget *a = AddChild(form, SwitchWindowKind::Session, QStringLiteral("a"));
    QWidget *b = AddChild(form, SwitchWindowKind::Session, QStringLiteral("b"));
    QWidget *c = AddChild(form, SwitchWindowKind::Session, QStringLiteral("c"));
    form.ActivateSwitchEntry(0);
    ASSERT_EQ(ActiveBody(form), a);

    // The current button dragged past its right neighbour: exchanged, and
    // the drag activates nothing.
    QToolButton *button = form.SwitchEntry(0).button;
    // Positions in these events are relative to the button. The press at x = 10 is the point from
    // which the following moves are measured.
    Mouse(button, QEvent::MouseButtonPress, QPoint(10, 10));
    Mouse(button, QEvent::MouseMove, QPoint(40, 10));
    // Five pixels beyond the button's right edge puts the pointer over the neighbour, which is
    // what brings about the exchange.
    Mouse(button, QEvent::MouseMove, QPoint(button->width() + 5, 10));
    // The button has moved one place to the right by now, so the release is given in its new
    // coordinates. On a 160-pixel button this is 160 + 5 - 166 = -1.
    Mouse(button, QEvent::MouseButtonRelease, QPoint(button->width() + 5 - 166, 10));
    EXPECT_EQ(BarOrder(form), (std::vector<QWidget *>{b, a, c}));
    EXPECT_EQ(ActiveBody(form), a);
    EXPECT_FALSE(FrameOf(a)->isMinimized()) << "a drag that ends on the current entry is no click";
    // The button travels with its window; the entries are reordered rather than their buttons
    // being given new texts. Pointers to a button stay good across a move.
    EXPECT_EQ(form.SwitchEntry(1).button, button);
    EXPECT_LT(form.SwitchEntry(0).button->x(), button->x());
    // The next window after a follows the new order.
    RunCommand(form, "Ne&xt");
    EXPECT_EQ(ActiveBody(form), c);
}

TEST(SwitchBarTest, NarrowBarSharesTheWidthAndCutsTheTexts)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    const QString longText = QStringLiteral("a rather long host name that cannot fit %1");
    for (int i = 0; i < 4; ++i)
        AddChild(form, SwitchWindowKind::Session, longText.arg(i));
    // At this width four buttons of full size no longer fit, which forces the bar to share out
    // what there is.
    form.resize(400, 400);
    QApplication::processEvents();
    const int panel = form.SwitchPanel->width();
    // A full button takes 163 pixels: 160 of its own and a gap of 3. Unless a quarter of the panel
    // is less than that, nothing is shared and the checks below would not apply.
    ASSERT_LT(panel / 4, 163);
    // The division drops the remainder, so a few pixels may stay free at the right. For a panel of
    // 390 the slot is 97, and the buttons are 94 wide at x = 3, 100, 197 and 294.
    const int slot = panel / 4;
    for (int i = 0; i < 4; ++i) {
        QToolButton *button = form.SwitchEntry(i).button;
        SCOPED_TRACE(i);
        EXPECT_EQ(button->width(), slot - 3);
        EXPECT_EQ(button->x(), 3 + i * slot);
        // The cut text ends in the ellipsis character, and the tooltip then carries the whole
        // caption, which could not be read otherwise.
        EXPECT_TRUE(button->text().endsWith(QChar(0x2026))) << button->text().toStdString();
        EXPECT_EQ(button->toolTip(), longText.arg(i));
    }
    // A text that fits: whole, without a hint, on a 160-pixel button.
    for (QMdiSubWindow *sub : form.MdiArea()->subWindowList())
        delete sub;
    // The same form and the same narrow panel are used again: one entry has room for a full
    // button, so the width depends on the number of entries and not on the panel alone.
    AddChild(form, SwitchWindowKind::Session, QStringLiteral("short"));
    EXPECT_EQ(form.SwitchEntry(0).button->width(), 160);
    EXPECT_EQ(form.SwitchEntry(0).button->text(), QStringLiteral("short"));
    EXPECT_TRUE(form.SwitchEntry(0).button->toolTip().isEmpty());
}

// What a tooltip shows of `tip`: markup as the tooltip reads it, anything
// else as it stands; without the places to break added to long words.
QString ToolTipShows(const QString &tip)
{
    QString shown = tip;
    // Qt makes the same guess when a tooltip is shown. Following it here shows whether the text
    // would be taken for markup, in which case it must have been escaped to come out unchanged.
    if (Qt::mightBeRichText(tip)) {
        QTextDocument document;
        document.setHtml(tip);
        shown = document.toPlainText();
    }
    // U+200B is the zero width space. It is invisible and merely allows a line break, so it is
    // removed before the text is compared.
    return shown.remove(QChar(0x200B));
}

// A host names its window (its title), and the bar shows the name as it
// stands: on the button no "&" makes an accelerator, and the button's, the
// tools' and the status message's tooltips show markup as text.
TEST(SwitchBarTest, AHostsTitleIsShownAsItStands)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    // The title mixes an ampersand with a heading, an image, a link and a colour. Read as markup,
    // the tags would vanish from the plain text and the comparison with the title would fail.
    const QString title = QStringLiteral("Q&A <h1>BIG</h1><img src=\"/tmp/x.png\" width=1400 height=1400>"
                                         "<a href=x>link</a><font color=red>r</font>");
    // Four long titles in a form 400 pixels wide make the bar cut the texts. A caption that fits
    // gets no tooltip, and there would be nothing to compare.
    for (int i = 0; i < 4; ++i)
        AddChild(form, SwitchWindowKind::Session, title);
    form.resize(400, 400);
    QApplication::processEvents();
    // The tools' tooltips name the current entry, so one is made current before they are read.
    form.ActivateSwitchEntry(0);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        QToolButton *button = form.SwitchEntry(i).button;
        EXPECT_TRUE(button->shortcut().isEmpty()) << "an accelerator from the title";
        // Qt draws a doubled ampersand as a single one and takes no shortcut from it. With a
        // single one the button would answer to Alt+A.
        EXPECT_TRUE(button->text().startsWith(QStringLiteral("Q&&A"))) << button->text().toStdString();
        EXPECT_EQ(ToolTipShows(button->toolTip()), title);
    }
    EXPECT_EQ(ToolTipShows(form.Command(QStringLiteral("SessionDisconnectTool"))->toolTip()),
              QStringLiteral("Disconnect ") + title);
    EXPECT_EQ(ToolTipShows(form.Command(QStringLiteral("SessionCloneTool"))->toolTip()),
              QStringLiteral("Clone ") + title);
}

TEST(SwitchBarTest, ButtonMenuActsOnItsWindowAndOnNothingOnceItClosed)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    QWidget *a = AddChild(form, SwitchWindowKind::Session, QStringLiteral("a"));
    AddChild(form, SwitchWindowKind::Session, QStringLiteral("b"));
    QMenu *menu = form.SwitchWindowMenu(0);
    // The actions are fetched once and used again after the second call of SwitchWindowMenu, so
    // the menu has to keep its action objects and change only their states.
    const QList<QAction *> items = menu->actions();
    EXPECT_FALSE(items[0]->isEnabled()); // Restore
    EXPECT_TRUE(items[1]->isEnabled());  // Move
    EXPECT_TRUE(items[4]->isEnabled());  // Maximize
    // The default action is the opposite of the present state: Maximize for a normal window,
    // Restore for a maximised one.
    EXPECT_EQ(menu->defaultAction(), items[4]);
    items[4]->trigger();
    EXPECT_TRUE(FrameOf(a)->isMaximized());
    // Asking for the menu again refreshes the states, which do not follow the window by themselves
    // as far as the checks below rely on them.
    menu = form.SwitchWindowMenu(0);
    EXPECT_TRUE(items[0]->isEnabled());
    EXPECT_EQ(menu->defaultAction(), items[0]);
    delete FrameOf(a);
    // The menu was prepared for a, but entry 0 is b by now. Close must act on the window it was
    // opened for, not on whatever holds the index, so b has to survive.
    items[6]->trigger(); // Close, for a window that has gone
    EXPECT_EQ(form.SwitchEntryCount(), 1);
}

// A right click on a button, as the platform delivers it (the context menu
// request comes between press and release): the window's own menu, and
// nothing else happens to the window or the bar.
TEST(SwitchBarTest, RightClickOnAButtonGivesTheWindowsMenuOnly)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    QWidget *a = AddChild(form, SwitchWindowKind::Session, QStringLiteral("a"));
    QWidget *b = AddChild(form, SwitchWindowKind::Session, QStringLiteral("b"));
    ASSERT_EQ(form.CurrentSwitchIndex(), 1);
    // The current entry comes first, since a left click there would minimise its window, and then
    // the other one, which a left click would activate.
    for (int index : {1, 0}) {
        SCOPED_TRACE(index);
        QToolButton *button = form.SwitchEntry(index).button;
        const QPoint centre = button->rect().center();
        Mouse(button, QEvent::MouseButtonPress, centre, Qt::RightButton);
        // The request is sent between press and release with both the local and the global
        // position, as a context menu needs the latter to be placed.
        QContextMenuEvent request(QContextMenuEvent::Mouse, centre, button->mapToGlobal(centre));
        QApplication::sendEvent(button, &request);
        Mouse(button, QEvent::MouseButtonRelease, centre, Qt::RightButton);
        QApplication::processEvents();
        std::vector<QMenu *> shownMenus;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *menu = qobject_cast<QMenu *>(top); menu && menu->isVisible())
                shownMenus.push_back(menu);
        // A count of exactly one catches both a missing menu and a second one, for instance a menu
        // of the toolbar opened by the same request.
        ASSERT_EQ(shownMenus.size(), 1u);
        EXPECT_EQ(shownMenus.front()->objectName(), QStringLiteral("WindowSwitchPopupMenu"));
        EXPECT_EQ(shownMenus.front()->actions().value(3)->text(), QStringLiteral("Mi&nimize"));
        // Hidden before the next round, where it would otherwise still be visible and could be
        // counted for the other button.
        shownMenus.front()->hide();
        EXPECT_FALSE(FrameOf(a)->isMinimized());
        EXPECT_FALSE(FrameOf(b)->isMinimized());
        EXPECT_FALSE(FrameOf(a)->isHidden());
        EXPECT_FALSE(FrameOf(b)->isHidden());
    }
    // The right click on entry 0 must not have made it current: b, added last, still is.
    EXPECT_EQ(form.CurrentSwitchIndex(), 1);
}

TEST(UpdateMenuItemsTest, CommandsFollowTheActiveChild)
{
    // A row holds one command, found by caption or object name, and whether it is enabled without
    // a child and with each of the three kinds of child active.
    struct Row {
        const char *command;
        bool none, session, fileManager, transfers;
    } const rows[] = {
        {"&Disconnect", false, true, true, false},
        {"SessionDisconnectTool", false, true, true, false},
        {"&Log Text", false, true, false, false},
        {"D&etach", false, true, false, false},
        {"Change &Font...", false, true, false, false},
        {"&Reset to Default Size", false, true, false, false},
        {"&Copy", false, false, false, false}, // no selection
        {"Find &Next", false, false, false, false}, // nothing searched yet
        {"Clone as &SCP/SSH Session", false, false, false, false}, // neither SSH nor a clone hook
        {"&Cascade", false, true, true, true},
        {"Tile &Horizontally", false, true, true, true},
        {"&Minimise All", false, true, true, true},
        {"&Accommodate Windows", false, true, true, true},
        {"Ne&xt", false, true, true, true}, // three children
        {"&Toolbar", true, true, true, true},
        {"&Manage Keypairs...", true, true, true, true},
        {"Corvantel &Website", true, true, true, true},
    };
    ShownForm shown;
    TMainForm &form = shown.form;
    // The session has no profile, hence no host and no selection, which is why Copy and Find Next
    // are expected to be disabled even while it is active.
    auto *session = new TSessionWindow(nullptr, false, 1, Qt::black);
    QWidget *sessionFrame = session->HostWindow();
    sessionFrame->show();
    QWidget *fileManager = AddChild(form, SwitchWindowKind::SCP, QStringLiteral("files"));
    QWidget *transfers = AddChild(form, SwitchWindowKind::Transfers, QStringLiteral("SCP Transfers"));
    // Making a child active does not by itself bring the commands up to date for the check, so the
    // helper refreshes them afterwards. It takes the frame and not the body, as setActiveSubWindow
    // needs.
    const auto activate = [&](QWidget *frame) {
        form.MdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow *>(frame));
        form.UpdateMenuItems(nullptr);
    };
    // Taken while the three children exist, so that the loops further down can check and then
    // delete exactly these.
    const QList<QMdiSubWindow *> all = form.MdiArea()->subWindowList();
    struct State {
        const char *name;
        QWidget *frame;
        // A pointer to member picks the column of the table that belongs to this state;
        // row.*state.column then reads, say, row.session. A new kind of child needs a column and a
        // line here.
        bool Row::*column;
    } const states[] = {{"session", sessionFrame, &Row::session},
                        {"file manager", FrameOf(fileManager), &Row::fileManager},
                        {"transfers", FrameOf(transfers), &Row::transfers}};
    for (const State &state : states) {
        activate(state.frame);
        for (const Row &row : rows)
            EXPECT_EQ(form.Command(QString::fromUtf8(row.command))->isEnabled(), row.*state.column)
                << state.name << ": " << row.command;
    }
    RunCommand(form, "&Minimise All");
    for (QMdiSubWindow *sub : all)
        EXPECT_TRUE(sub->isMinimized());
    // A minimised child is still the active one; without children there is
    // none.
    for (QMdiSubWindow *sub : all)
        delete sub;
    // The states are refreshed again because the last child has gone. Without a child, the
    // commands that work on windows go off and the ones in the last rows of the table stay on.
    form.UpdateMenuItems(nullptr);
    for (const Row &row : rows)
        EXPECT_EQ(form.Command(QString::fromUtf8(row.command))->isEnabled(), row.none) << "no child: " << row.command;
}

TEST(WindowArrangementTest, TilingsStackOrPlaceSideBySideTheWindowsThatShow)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    QWidget *a = AddChild(form, SwitchWindowKind::Session, QStringLiteral("a"), QRect(5, 5, 100, 80));
    QWidget *b = AddChild(form, SwitchWindowKind::Session, QStringLiteral("b"), QRect(50, 40, 120, 90));
    QWidget *minimised = AddChild(form, SwitchWindowKind::Session, QStringLiteral("m"), QRect(70, 70, 90, 90));
    // The minimised child must take no share: the two others divide the whole area into halves,
    // not thirds.
    FrameOf(minimised)->showMinimized();
    QApplication::processEvents();
    const QSize client = form.MdiArea()->viewport()->size();

    RunCommand(form, "Tile &Horizontally");
    std::vector<QRect> places{FrameOf(a)->geometry(), FrameOf(b)->geometry()};
    // Which window gets which place is left open, so the places are sorted and compared as a set.
    std::sort(places.begin(), places.end(), [](const QRect &x, const QRect &y) { return x.top() < y.top(); });
    EXPECT_EQ(places[0], QRect(0, 0, client.width(), client.height() / 2));
    // The last window takes what the division leaves over, so no strip stays uncovered: a height
    // of 301 gives 150 and 151.
    EXPECT_EQ(places[1], QRect(0, client.height() / 2, client.width(), client.height() - client.height() / 2));

    RunCommand(form, "&Tile Vertically");
    places = {FrameOf(a)->geometry(), FrameOf(b)->geometry()};
    std::sort(places.begin(), places.end(), [](const QRect &x, const QRect &y) { return x.left() < y.left(); });
    EXPECT_EQ(places[0], QRect(0, 0, client.width() / 2, client.height()));
    // The same rule applies to the width: the right window starts at half the width and receives
    // the odd pixel, if there is one.
    EXPECT_EQ(places[1], QRect(client.width() / 2, 0, client.width() - client.width() / 2, client.height()));
    EXPECT_TRUE(FrameOf(minimised)->isMinimized());
}

// Session windows on a recording engine, hosted by the main window itself.
struct SessionEngines {
    // Installs a maker that builds a RecordingEngine for Telnet sessions in place of a real
    // connection, and a socket holder for the whole program. Both are global, so one object of
    // this type should live at a time.
    SessionEngines()
    {
        const auto maker = [](Interactor *asker, _conprofile *copy) -> TermEngine * {
            // The window stays null when the asker is not a GUI interactor or its window is no
            // terminal window; the engine is then made without one.
            TermWindow *window = nullptr;
            if (auto *gui = dynamic_cast<InteractorGUI *>(asker))
                window = dynamic_cast<TermWindow *>(gui->SessionWindow());
            return new RecordingEngine(asker, copy, window);
        };
        SetSessionEngineMaker(ProtocolKind::Telnet, maker);
        SetProgramSocketHolder(&holder);
    }
    ~SessionEngines()
    {
        // Both registrations are taken back before the members go. Otherwise the program would
        // keep a pointer to a holder that no longer exists, and later tests would still get
        // recording engines.
        SetSessionEngineMaker(ProtocolKind::Telnet, nullptr);
        SetProgramSocketHolder(nullptr);
    }
    // The holder lets go of each window's engine when the window closes.
    QObject home;
    // Declared after home, whose address it receives: members are built in this order and
    // destroyed in reverse, so home outlives the holder.
    AppFormSocketHolder holder{&home};
    // Opens a session window as the program would, with a profile named "s1", "s2" and so on. The
    // window is handed a copy, since the local profile ends with this function. Pending events are
    // handled before returning, so the window has settled for the caller.
    TSessionWindow *Open(int number)
    {
        _conprofile profile;
        profile.name = QStringLiteral("s%1").arg(number);
        profile.host = QStringLiteral("h");
        profile.protocol = Protocols::Telnet;
        auto *window = new TSessionWindow(nullptr, false, number, Qt::black);
        window->SetProfile(CopyProfile(&profile));
        QApplication::processEvents();
        return window;
    }
};

using RecordingEngineHost = cvtest::TestHost;

// The closed connection's headline names the window as the bar lists it:
// by then the caption carries " <Connection Closed>".
TEST(SwitchBarTest, ConnectionClosedHeadlineUsesTheBarsName)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    SessionEngines engines;
    TSessionWindow *w = engines.Open(1);
    ASSERT_EQ(form.SwitchEntryCount(), 1);
    // The bar's caption is checked before the close, because the headline is expected to use this
    // name and not the window's altered title.
    ASSERT_EQ(form.SwitchEntry(0).caption, QStringLiteral("s1"));
    w->ConnectionClosed();
    ASSERT_TRUE(w->CurrentTitle().endsWith(QStringLiteral(" <Connection Closed>")));
    QString headline;
    // The answerer has to exist before the dialog opens, as the call that shows it does not return
    // until the dialog is answered. The label is read first, then the dialog is accepted.
    ModalAnswerer answerer([&headline](QWidget *dialog) {
        if (auto *closed = dynamic_cast<TConCloseForm *>(dialog))
            headline = closed->ConClosedLabel->text();
        ModalAnswerer::Accept(dialog);
    });
    engines.holder.ShowConnectionClosed(0, w->Profile(), w, QStringLiteral("The remote host closed it."));
    EXPECT_EQ(headline, QStringLiteral("The connection 's1' has been closed for the following reason:"));
    RecordingEngineHost::Close(w);
}

// Pixels of the shown main window, where `w`'s terminal area lies, that are
// not the terminal's background: its text as the user sees it.
static int TextPixels(TMainForm &form, TSessionWindow *w)
{
    // Pending resizes and paints are carried out first, so that the picture shows the settled
    // layout.
    QApplication::processEvents();
    const QImage shot = form.grab().toImage();
    // The terminal's rectangle is translated into the form's coordinates, in which the picture was
    // taken.
    const QRect area(w->TermView()->mapTo(&form, QPoint(0, 0)), w->TermView()->size());
    // The background colour is sampled two pixels inside the bottom right corner. This holds as
    // long as no text or frame reaches that spot.
    const QRgb background = shot.pixel(area.bottomRight() - QPoint(2, 2));
    int count = 0;
    // QRect's bottom and right are inclusive, hence the <=. Points outside the picture are passed
    // over, as the terminal may extend beyond the form.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (shot.rect().contains(x, y) && shot.pixel(x, y) != background)
                ++count;
    return count;
}

// A session opened (a clone, a profile) while another is maximised shows
// what its host writes, at once.
TEST(WindowArrangementTest, ASessionOpenedWhileAnotherIsMaximisedPaints)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    SessionEngines engines;
    // The flag is static and shared by all recording engines, so it is set to a known value before
    // the first session opens.
    RecordingEngine::holdSizes = false;
    TSessionWindow *first = engines.Open(1);
    first->HostWindow()->showMaximized();
    QApplication::processEvents();
    ASSERT_TRUE(first->IsMaximised());
    // An SSH engine sizes its terminal once its shell is there, later than
    // the window's own sizing: the rows grow and the text moves down.
    RecordingEngine::holdSizes = true;
    // Opened with the sizes held back, so the emulator keeps its 24 rows although the window
    // already has the size of the workspace. The flag is dropped right afterwards, and the size is
    // applied by hand below.
    TSessionWindow *second = engines.Open(2);
    RecordingEngine::holdSizes = false;
    auto *engine = dynamic_cast<RecordingEngine *>(second->Engine());
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(second->Emulator()->GetRows(), 24);
    engine->ApplyLastSize();
    const int rows = second->Emulator()->GetRows();
    // The growth is a precondition: if the maximised window held no more than 24 rows, the case of
    // late sizing would not be exercised.
    ASSERT_GT(rows, 24);
    // The escape sequence puts the cursor on the last row, first column. That row came into being
    // with the late size, so the text shows only if the new area is really painted.
    engine->Feed("\x1b[" + QByteArray::number(rows) + ";1Hhello from the second session");
    QApplication::processEvents();
    EXPECT_EQ(form.MdiArea()->activeSubWindow(), second->HostWindow());
    EXPECT_TRUE(second->TermView()->isVisible());
    EXPECT_FALSE(second->TermView()->size().isEmpty());
    // Asking for more than 50 differing pixels keeps a few stray ones from passing for a line of
    // text.
    EXPECT_GT(TextPixels(form, second), 50);
    // It takes the workspace's size, as the maximised one did.
    EXPECT_TRUE(second->HostWindow()->isMaximized());
    RecordingEngineHost::Close(second);
    RecordingEngineHost::Close(first);
}

// After a tiling has filled the workspace, a new session opens wholly
// inside it, not with only its caption showing at the bottom.
TEST(WindowArrangementTest, ANewSessionOpensInsideATiledWorkspace)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    SessionEngines engines;
    std::vector<TSessionWindow *> sessions;
    // Three sessions are opened first, so that the tiling has enough windows to fill the
    // workspace.
    for (int i = 1; i <= 3; ++i)
        sessions.push_back(engines.Open(i));
    const QRect client(QPoint(0, 0), form.MdiArea()->viewport()->size());
    for (const char *command : {"&Tile Vertically", "Tile &Horizontally"}) {
        SCOPED_TRACE(command);
        RunCommand(form, command);
        QApplication::processEvents();
        // The numbers go on from the sessions already open: the fourth after the first tiling, the
        // fifth after the second. The second tiling therefore includes the window added in the
        // first round.
        TSessionWindow *added = engines.Open(int(sessions.size()) + 1);
        sessions.push_back(added);
        const QRect frame = added->HostWindow()->geometry();
        // contains() asks for the whole frame, borders included, so a window that sticks out by a
        // pixel fails.
        EXPECT_TRUE(client.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                            << frame.height() << " in " << client.width() << "x" << client.height();
    }
    for (TSessionWindow *session : sessions)
        RecordingEngineHost::Close(session);
}

TEST(WindowArrangementTest, CascadeAndTilesKeepEveryChildInsideAtAUsableSize)
{
    ShownForm shown;
    TMainForm &form = shown.form;
    SessionEngines engines;
    std::vector<TSessionWindow *> sessions;
    for (int i = 1; i <= 3; ++i)
        sessions.push_back(engines.Open(i));
    // The emulators are dereferenced in the checks further down, so a missing one stops the test
    // here.
    ASSERT_NE(sessions[0]->Emulator(), nullptr);
    QWidget *transfers = AddChild(form, SwitchWindowKind::Transfers, QStringLiteral("SCP Transfers"),
                                  QRect(10, 10, 420, 160));
    // This child has an explicit minimum above what its empty body would ask for, so the
    // arrangements must respect a set minimum as well as the size hint.
    FrameOf(transfers)->setMinimumSize(300, 120);
    QApplication::processEvents();
    const QRect client(QPoint(0, 0), form.MdiArea()->viewport()->size());

    // Cascade comes again at the end, to start once from the freshly opened windows and once from
    // the small frames that the tilings leave behind.
    for (const char *command : {"&Cascade", "Tile &Horizontally", "&Tile Vertically", "&Cascade"}) {
        SCOPED_TRACE(command);
        RunCommand(form, command);
        QApplication::processEvents();
        ASSERT_EQ(form.MdiArea()->subWindowList().size(), 4);
        for (QMdiSubWindow *sub : form.MdiArea()->subWindowList()) {
            SCOPED_TRACE(sub->windowTitle().toStdString());
            EXPECT_TRUE(sub->isVisible());
            EXPECT_FALSE(sub->isMinimized());
            EXPECT_TRUE(client.contains(sub->geometry())) << sub->geometry().x() << "," << sub->geometry().y() << " "
                                                          << sub->width() << "x" << sub->height();
            EXPECT_GE(sub->width(), sub->minimumSizeHint().width());
            EXPECT_GE(sub->height(), sub->minimumSizeHint().height());
            EXPECT_GE(sub->width(), sub->minimumWidth());
            EXPECT_GE(sub->height(), sub->minimumHeight());
            // Only the sessions have a cell grid. The transfers child fails the cast and is held
            // to the general limits above.
            if (auto *session = qobject_cast<TSessionWindow *>(sub->widget())) {
                int extraWidth = 0, extraHeight = 0;
                // The extra is the part of the frame that does not belong to the cells. Without it
                // the size must be a whole number of cells: with an extra of 10 and cells 8 wide,
                // a frame of 650 holds (650 - 10) / 8 = 80 columns exactly.
                session->FrameExtra(extraWidth, extraHeight);
                const vt100base *e = session->Emulator();
                // Whole cells, and more than a title bar: at least a few lines.
                EXPECT_EQ((sub->width() - extraWidth) % e->GetCellWidth(), 0);
                EXPECT_EQ((sub->height() - extraHeight) % e->GetCellHeight(), 0);
                EXPECT_GE((sub->height() - extraHeight) / e->GetCellHeight(), 2);
                EXPECT_GE((sub->width() - extraWidth) / e->GetCellWidth(), 10);
            }
        }
    }
    // Closed as the user closes them, so that their engines go too.
    for (TSessionWindow *session : sessions)
        RecordingEngineHost::Close(session);
}

TEST(WindowArrangementTest, AccommodateFitsTheWindowAroundItsChildren)
{
    {
        // Only minimised children: nothing changes but the window's state.
        ShownForm shown;
        TMainForm &form = shown.form;
        QWidget *m = AddChild(form, SwitchWindowKind::Session, QStringLiteral("m"), QRect(30, 30, 100, 100));
        FrameOf(m)->showMinimized();
        // The form is maximised on purpose: the command has to take it out of that state even when
        // there is no child to fit around.
        form.showMaximized();
        QApplication::processEvents();
        // Taken after the events are handled, so that it is the settled place of the minimised
        // child and not one from the middle of the change.
        const QRect before = FrameOf(m)->geometry();
        RunCommand(form, "&Accommodate Windows");
        EXPECT_FALSE(form.isMaximized());
        EXPECT_EQ(FrameOf(m)->geometry(), before);
        EXPECT_TRUE(FrameOf(m)->isMinimized());
    }
    ShownForm shown;
    TMainForm &form = shown.form;
    QWidget *a = AddChild(form, SwitchWindowKind::Session, QStringLiteral("a"), QRect(40, 30, 300, 100));
    QWidget *b = AddChild(form, SwitchWindowKind::Session, QStringLiteral("b"), QRect(100, 90, 350, 150));
    form.MdiArea()->setActiveSubWindow(FrameOf(b));
    RunCommand(form, "&Accommodate Windows");
    QApplication::processEvents();
    // The children are moved together, so that the leftmost and topmost edges come to zero. Here
    // this is a shift by -40 and -30, which takes b from (100, 90) to (60, 60) and keeps their
    // offset.
    EXPECT_EQ(FrameOf(a)->pos(), QPoint(0, 0));
    EXPECT_EQ(FrameOf(b)->pos(), QPoint(60, 60));
    // The workspace ends where the children do: 60 + 350 = 410 across and 60 + 150 = 210 down. No
    // size changes among the children, only that of the form.
    EXPECT_EQ(form.MdiArea()->viewport()->size(), QSize(410, 210));
}

TEST(WindowArrangementTest, SnappingTakesClientEdgesFirstThenTheFirstNeighbour)
{
    const QSize client(800, 600);
    // Two neighbours of 100 by 100 in one row: the first covers x from 300 to 400, the second from
    // 500 to 600, both y from 200 to 300.
    const std::vector<QRect> others{QRect(300, 200, 100, 100), QRect(500, 200, 100, 100)};
    // The axes snap independently. For (695, 515) the right edge is at 795 and the bottom at 595,
    // both 5 short of the client's, which gives (700, 520). For x = 445 the right edge 495 goes to
    // the neighbour's 500, hence 450. The cases against a neighbour also show that the two
    // rectangles need not overlap along the other axis.
    struct Case {
        QRect proposed;
        QPoint expected;
    } const cases[] = {
        {QRect(9, 50, 100, 80), QPoint(0, 50)},      // left edge within 9 pixels
        {QRect(10, 50, 100, 80), QPoint(10, 50)},    // 10 pixels: left alone
        {QRect(-8, -9, 100, 80), QPoint(0, 0)},      // beyond the edge snaps back
        {QRect(695, 515, 100, 80), QPoint(700, 520)}, // right and bottom edges
        {QRect(405, 120, 50, 50), QPoint(400, 120)}, // against the first child's right side
        {QRect(445, 120, 50, 50), QPoint(450, 120)}, // against the second child's left side
        {QRect(150, 295, 50, 50), QPoint(150, 300)}, // below a child
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proposed.x());
        const QRect snapped = SnapMdiRect(c.proposed, client, others);
        EXPECT_EQ(snapped.topLeft(), c.expected);
        // Snapping moves the rectangle and leaves its size alone, even when an edge on the right
        // or the bottom is the one that snaps.
        EXPECT_EQ(snapped.size(), c.proposed.size());
    }
}

TEST(NotificationTest, BellBalloonTextIsPlainAndEscapedForMarkupReaders)
{
    // The flag tells whether the receiver reads markup. Without it the name goes in unchanged, as
    // escapes would be shown literally.
    EXPECT_EQ(BeepNotificationText(QStringLiteral("<b>host</b> & co"), false),
              QStringLiteral("Session '<b>host</b> & co' beeped"));
    EXPECT_EQ(BeepNotificationText(QStringLiteral("<b>host</b> & co"), true),
              QStringLiteral("Session '&lt;b&gt;host&lt;/b&gt; &amp; co' beeped"));
    // The escape character becomes a space, so a control sequence in a name arrives as harmless
    // printable text.
    EXPECT_EQ(BeepNotificationText(QStringLiteral("a\x1b]0;b"), false), QStringLiteral("Session 'a ]0;b' beeped"));
    // The whole text would have 9 + 300 + 8 = 317 characters and is cut to 255.
    EXPECT_EQ(BeepNotificationText(QString(300, QLatin1Char('x')), false).size(), 255);
}

namespace {

// Builds a profile and hangs it into the tree as the parent's last child, so the order of the
// calls is the order expected in the menu.
_conprofile *Child(_conprofile *parent, const char *name, uint32_t flags = 0, int32_t protocol = Protocols::Telnet)
{
    _conprofile *p = NewProfile(true);
    p->name = QString::fromLatin1(name);
    p->host = QStringLiteral("127.0.0.1");
    p->protocol = protocol;
    // A new profile comes barred from connecting. The bar is taken off first and returns only if
    // the caller asks for it in flags.
    p->flags = (p->flags & ~ProfileFlag::DontAllowConnection) | flags;
    p->parent = parent;
    // The walk holds the address of the link and not the node, so a parent without children and
    // one with several are handled alike: the new profile goes into the first empty link.
    _conprofile **link = &parent->firstchild;
    while (*link)
        link = &(*link)->nextsibling;
    *link = p;
    return p;
}

// The menu as text: one line per item, indented by depth, with its image.
void Describe(QMenu *menu, const QString &indent, QStringList &out)
{
    // Walks the menu depth first, with two more spaces per level. Separators are left out, so the
    // expected lists do not fix where they stand.
    for (QAction *a : menu->actions()) {
        if (a->isSeparator())
            continue;
        // An action without this property gets no bracket, as with "Open Profiles Window". That
        // keeps "no image" apart from image 0.
        const QVariant image = a->property("profileImage");
        out << indent + a->text() + (image.isValid() ? QStringLiteral(" [%1]").arg(image.toInt()) : QString());
        if (a->menu())
            Describe(a->menu(), indent + QStringLiteral("  "), out);
    }
}

} // namespace

TEST(ProfilesMenuTest, MenusFromStoredTrees)
{
    // Each case fills a fresh root and lists the lines that Describe should give for it.
    struct Case {
        const char *name;
        std::function<void(_conprofile *root)> build;
        QStringList expected;
    } const cases[] = {
        {"root alone", [](_conprofile *) {}, {QStringLiteral("Open Profiles Window")}},
        {"a barred plain profile", [](_conprofile *root) { Child(root, "hidden", ProfileFlag::DontAllowConnection); },
         {QStringLiteral("Open Profiles Window")}},
        {"an open root is an item of its own",
         [](_conprofile *root) {
             // With its bar removed the root is listed like a profile, in front of its children,
             // which stay on the same level instead of going into a submenu.
             root->flags &= ~ProfileFlag::DontAllowConnection;
             root->name = QStringLiteral("Default");
             Child(root, "x");
         },
         {QStringLiteral("Default [0]"), QStringLiteral("x [0]")}},
        {"folders, SCP and the game",
         [](_conprofile *root) {
             // A barred profile with children becomes a submenu, while a barred one without
             // children, as in the second case, is left out. An open one with children, like
             // "group", is a submenu too but shows its own image.
             _conprofile *folder = Child(root, "servers", ProfileFlag::DontAllowConnection);
             Child(folder, "files", 0, Protocols::SCP);
             Child(folder, "BOMB");
             _conprofile *group = Child(root, "group");
             Child(group, "one");
             // An icon of 3 appears as image -3, so the sign tells chosen icons from the built-in
             // images. The ampersand is doubled to keep it from making an accelerator.
             Child(root, "R&D")->icon = 3;
         },
         {QStringLiteral("servers [-1000]"), QStringLiteral("  files [11]"), QStringLiteral("  BOMB [20]"),
          QStringLiteral("group [0]"), QStringLiteral("  one [0]"), QStringLiteral("R&&D [-3]")}},
    };
    ShownForm shown;
    TMainForm &form = shown.form;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        _conprofile *root = NewProfile(true); // barred, as every new profile
        c.build(root);
        ASSERT_TRUE(SaveProfiles(nullptr, root, root));
        // The tree is freed before the menu is filled, so what the menu shows can come only from
        // the stored file.
        FreeProfiles(root);
        // Emitting the signal directly fills the menu without opening it on the screen. As the
        // lists are compared whole, each filling must replace the items of the case before.
        form.ProfilesDropDown->aboutToShow();
        QStringList described;
        Describe(form.ProfilesDropDown, QString(), described);
        EXPECT_EQ(described, c.expected) << described.join(QLatin1Char('|')).toStdString();
        ASSERT_NE(form.GetMenuProfileTree(), nullptr);
    }
    // The file is shared by the tests that store profiles, so it is removed to let the next one
    // start without it.
    QFile::remove(ProfilesFilePath());
}

TEST(ProfilesMenuTest, ConnectFromTheMenuCountsAndStoresTheTree)
{
    _conprofile *root = NewProfile(true);
    _conprofile *p = Child(root, "counted");
    p->host.clear(); // refused before a window is made
    // Kept aside because the profile is freed with its tree below; the id is how it is found again
    // in the file.
    const uint32_t id = p->id;
    ASSERT_TRUE(SaveProfiles(nullptr, root, root));
    FreeProfiles(root);

    ShownForm shown;
    TMainForm &form = shown.form;
    // Takes care of the message box that refuses the empty host name. Without it the trigger below
    // would wait for an answer.
    ModalAnswerer answerer(ModalAnswerer::Click(QMessageBox::Ok));
    form.ProfilesDropDown->aboutToShow();
    QAction *item = nullptr;
    for (QAction *a : form.ProfilesDropDown->actions())
        if (a->text() == QStringLiteral("counted"))
            item = a;
    ASSERT_NE(item, nullptr);
    item->trigger();
    EXPECT_EQ(form.GetMenuProfileTree(), nullptr) << "the tree went with the connect";
    EXPECT_TRUE(answerer.captions.contains(QStringLiteral("No host name - Corvantel")));
    // The count is checked in a tree read anew from the file, which proves that it was stored and
    // not merely raised in memory.
    _conprofile *stored = LoadProfiles(nullptr);
    ASSERT_NE(stored, nullptr);
    _conprofile *found = nullptr;
    for (_conprofile *q = stored->firstchild; q; q = q->nextsibling)
        if (q->id == id)
            found = q;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->connectcount, 1u);
    // The creation stamp is read before the tree is freed. Together with the id it identifies the
    // profile in the editor's separate tree.
    const uint32_t created = found->created;
    FreeProfiles(stored);
    // An item of a menu whose tree has gone does nothing.
    item->trigger();

    // With the profile editor open, its tree gets the count as well: its
    // close stores that tree over the file.
    auto *editor = new TConnectionProfilesDlg(nullptr);
    // The global has to be set by hand, since the editor is created here directly; through it the
    // form can find the open editor.
    ConnectionProfilesDlg = editor;
    editor->show();
    // The editor gets its working tree some time after it is shown, so the test waits for it
    // before connecting.
    ASSERT_TRUE(WaitFor([&] { return editor->WorkingTree() != nullptr; }, 5000));
    // The earlier tree went with the first connect and the old items do nothing, so the menu must
    // be filled again to get live ones.
    form.ProfilesDropDown->aboutToShow();
    for (QAction *a : form.ProfilesDropDown->actions())
        if (a->text() == QStringLiteral("counted"))
            a->trigger();
    _conprofile *edited = FindProfileByIdentity(id, created, editor->WorkingTree());
    ASSERT_NE(edited, nullptr);
    // One connect was already stored when the editor read the file and one follows now, which
    // makes 2. Had the stale item counted as well, it would be 3.
    EXPECT_EQ(edited->connectcount, 2u);
    editor->CancelBtnClick();
    // Deletions put off with deleteLater are carried out here, while the form still exists and
    // before the file is removed, so that nothing is left over for the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QFile::remove(ProfilesFilePath());
}
