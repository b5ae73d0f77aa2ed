/*
 * Keeps one list of registered windows and shows each as a button on the switch bar and an item in
 * the window menu. AddSwitchWindow, RemoveWindow and SwapSwitchEntries change the list, and the
 * index of the current entry has to follow each change, with -1 for none. Clicks, menu items and
 * keyboard walks meet in SwitchButtonClick, which restores, activates or minimises the window's
 * frame. Mouse events go from the button to the main window, where press, move and release share
 * the drag state. Work that must wait for a window to finish closing or minimising is put off with
 * zero-length timers.
 */
#include "ui/Switchbar.h"
#include "ui/MainCommands.h"
#include "ui/frmMain.h"

#include <QPainter> // before frmSession.h, which holds a QPainter by value

#include "core/Options.h"
#include "core/Program.h"
#include "session/forms/PlainText.h"
#include "session/forms/ProfileIcons.h"
#include "session/forms/frmSession.h"

#include <QAction>
#include <QApplication>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QLabel>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QWindow>
#include <QStyle>

#include <functional>

namespace {

constexpr int SwitchButtonTop = 3;
constexpr int SwitchButtonHeight = 22;
// One button of 160 and its gap of 3: the widest share of the panel a button gets.
constexpr int SwitchSlotWidth = 163;
constexpr int SwitchButtonGap = 3;
constexpr int NewSwitchButtonWidth = 160;
// Taken off the slot before a caption is cut to fit, so the text gets less than the button's own
// width.
constexpr int SwitchTextMargin = 19;

// A switch-bar button: its mouse goes to the main window, which decides
// between a click, a drag along the bar and the window menu.
class TSwitchButton : public QToolButton {
public:
    using Handler = std::function<void(QToolButton *, QMouseEvent *)>;
    TSwitchButton(QWidget *parent, Handler down, Handler move, Handler up)
        : QToolButton(parent), down(std::move(down)), move(std::move(move)), up(std::move(up))
    {
        // The right button's press and release come here, as any other
        // button's: the release opens the window's menu. Nothing goes on to
        // the bar, whose menu is the toolbars' one.
        setContextMenuPolicy(Qt::PreventContextMenu);
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        // The base class does not see this press, so the button is not drawn as pushed. Accepting
        // it keeps it from the bar; the release still reaches the up handler.
        if (event->button() == Qt::RightButton) {
            event->accept();
            return;
        }
        // The base class runs first, so the button is already down when the main window notes the
        // start of a possible drag.
        QToolButton::mousePressEvent(event);
        down(this, event);
    }
    void contextMenuEvent(QContextMenuEvent *event) override { event->accept(); }
    void mouseMoveEvent(QMouseEvent *event) override { move(this, event); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The button's own click would toggle it; the bar sets its state.
        setDown(false);
        QPointer<QToolButton> self(this);
        up(this, event);
        (void)self;
    }

private:
    Handler down, move, up;
};

// The MDI frame a registered window lives in (the window itself when it is
// a frame or a top-level window).
QWidget *FrameOf(QWidget *window)
{
    // Null is let through, so callers can pass a guarded pointer whose window has gone and test
    // only the result.
    if (!window)
        return nullptr;
    if (qobject_cast<QMdiSubWindow *>(window))
        return window;
    for (QWidget *w = window->parentWidget(); w; w = w->parentWidget())
        if (auto *sub = qobject_cast<QMdiSubWindow *>(w))
            return sub;
    // Outside any MDI frame this is the top-level window, which for a plain child of the main
    // window is the main window itself. That is why several callers compare the frame with "this"
    // before they hide it or rename for it.
    return window->window();
}

bool FrameMinimised(QWidget *frame)
{
    return frame && (frame->windowState() & Qt::WindowMinimized);
}

bool FrameMaximised(QWidget *frame)
{
    return frame && (frame->windowState() & Qt::WindowMaximized);
}

// A menu item's numbered caption: "&1 text" for the first nine.
QString SwitchItemCaption(int position, const QString &text)
{
    // Position 3 gives "&3 text" and position 12 gives "12 text". The text is filled in last, so a
    // "%1" within it stays as it is. The first blank always ends the number, and the code that
    // renames or renumbers an item relies on that.
    return QStringLiteral("%1%2 %3").arg(position <= 9 ? QStringLiteral("&") : QString()).arg(position).arg(text);
}

} // namespace

void TMainForm::CreateWindowSwitchBar()
{
    // The bar holds the buttons' panel and the clock.
    WindowSwitchBar = new QToolBar(QStringLiteral("Window switch bar"), this);
    WindowSwitchBar->setObjectName(QStringLiteral("WindowSwitchBar"));
    WindowSwitchBar->setAllowedAreas(Qt::TopToolBarArea | Qt::BottomToolBarArea);
    WindowSwitchBar->setFixedHeight(25 + 4);
    addToolBar(Qt::BottomToolBarArea, WindowSwitchBar);
    SwitchPanel = new QWidget(WindowSwitchBar);
    SwitchPanel->setObjectName(QStringLiteral("SwitchPanel"));
    SwitchPanel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    WindowSwitchBar->addWidget(SwitchPanel);
    WSClockPanel = new QLabel(WindowSwitchBar);
    WSClockPanel->setObjectName(QStringLiteral("WSClockPanel"));
    WSClockPanel->setFixedWidth(42);
    WSClockPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    WSClockPanel->setAlignment(Qt::AlignCenter);
    QAction *clock = WindowSwitchBar->addWidget(WSClockPanel);
    clock->setVisible(false);
    // A widget on a toolbar is shown and hidden through the action that addWidget returns, not by
    // itself. The label carries that action as a property so that it can be found again from the
    // label.
    WSClockPanel->setProperty("clockAction", QVariant::fromValue<QObject *>(clock));
}

int TMainForm::IndexOfWindow(const QWidget *window) const
{
    // Without this test a null window would match an entry whose guarded window has already been
    // deleted.
    if (!window)
        return -1;
    for (size_t i = 0; i < SwitchEntries.size(); ++i)
        if (SwitchEntries[i].window == window)
            return int(i);
    return -1;
}

int TMainForm::IndexOfButton(const QObject *button) const
{
    for (size_t i = 0; i < SwitchEntries.size(); ++i)
        if (SwitchEntries[i].button == button)
            return int(i);
    return -1;
}

int TMainForm::IndexOfItem(const QObject *item) const
{
    for (size_t i = 0; i < SwitchEntries.size(); ++i)
        if (SwitchEntries[i].menuitem == item)
            return int(i);
    return -1;
}

void TMainForm::AddSessionWindow(TSessionWindow *window, const QString &menuText, int icon, const QString &buttonText)
{
    AddSwitchWindow(window, SwitchWindowKind::Session, menuText, icon, buttonText);
}

void TMainForm::AddSCPWindow(QWidget *window, const QString &menuText, int icon, const QString &buttonText)
{
    AddSwitchWindow(window, SwitchWindowKind::SCP, menuText, icon, buttonText);
}

void TMainForm::AddSCPTransfersWindow(QWidget *window, const QString &menuText, int icon, const QString &buttonText)
{
    AddSwitchWindow(window, SwitchWindowKind::Transfers, menuText, icon, buttonText);
}

void TMainForm::AddSwitchWindow(QWidget *window, SwitchWindowKind kind, const QString &menuText, int icon,
                                const QString &buttonText)
{
    // A window is registered once; a second call for it changes nothing, not even its captions.
    if (!window || IndexOfWindow(window) >= 0)
        return;
    if (CurrentSwitchEntry >= 0)
        SetEntryCurrent(CurrentSwitchEntry, false);

    // The entry's position counted from 1, worked out before it is in the list. Its index is
    // therefore count - 1 later on.
    const int count = int(SwitchEntries.size()) + 1;
    WindowSwitchEntry entry;
    entry.window = window;
    entry.kind = kind;
    QIcon glyph;
    if (icon != 0)
        glyph = ProfileIcon(icon);
    else if (kind == SwitchWindowKind::SCP)
        glyph = style()->standardIcon(QStyle::SP_DriveNetIcon);
    else if (kind == SwitchWindowKind::Transfers)
        glyph = style()->standardIcon(QStyle::SP_ArrowDown);
    else
        glyph = style()->standardIcon(QStyle::SP_ComputerIcon);

    entry.menuitem = new QAction(SwitchItemCaption(count, MenuText(menuText)), this);
    // This number grows with every entry and is not the position, so an item added after a removal
    // does not take over a name still in use.
    entry.menuitem->setObjectName(QStringLiteral("windowmi%1").arg(SwitchItemCounter++));
    entry.menuitem->setCheckable(true);
    entry.menuitem->setIcon(glyph);
    QAction *item = entry.menuitem;
    connect(item, &QAction::triggered, this, [this, item] {
        // The index is looked up when the item fires, since swaps and removals move entries after
        // this connection is made. An item without an entry does nothing.
        const int index = IndexOfItem(item);
        if (index >= 0)
            SwitchButtonClick(index, true);
    });

    auto *button = new TSwitchButton(
        SwitchPanel, [this](QToolButton *b, QMouseEvent *e) { SwitchButtonMouseDown(b, e); },
        [this](QToolButton *b, QMouseEvent *e) { SwitchButtonMouseMove(b, e); },
        [this](QToolButton *b, QMouseEvent *e) { SwitchButtonMouseUp(b, e); });
    entry.button = button;
    entry.caption = buttonText.isEmpty() ? menuText : buttonText;
    button->setText(MenuText(entry.caption));
    button->setIcon(glyph);
    button->setCheckable(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // A first place at the right end of the row. The forced layout below sets the final place and
    // width once the entry is in the list.
    button->setGeometry(count * SwitchButtonGap + SwitchButtonsWidth - SwitchButtonGap, SwitchButtonTop,
                        NewSwitchButtonWidth, SwitchButtonHeight);
    SwitchButtonsWidth += NewSwitchButtonWidth;
    button->show();
    if (WindowSwitchBar->isFloating())
        WindowSwitchBar->resize(FloatingSwitchBarWidth(count), WindowSwitchBar->height());

    // A window deleted without saying so leaves no entry behind. A widget
    // tells of its end before its guards are cleared, so the entry may still
    // name it.
    connect(window, &QObject::destroyed, this, [this](QObject *gone) {
        for (size_t i = 0; i < SwitchEntries.size(); ++i) {
            QWidget *registered = SwitchEntries[i].window.data();
            if (!registered || static_cast<QObject *>(registered) == gone) {
                RemoveWindow(registered);
                // The removal erases from the list being walked, so the loop must end here.
                break;
            }
        }
    });

    SwitchEntries.push_back(entry);
    // Only after the entry has been added, since the layout walks the list. It is forced because
    // the new button needs its cut caption and place even when the row still fits.
    LayoutSwitchButtons(true);
    CurrentSwitchEntry = count - 1;
    SetEntryCurrent(CurrentSwitchEntry, true);
    windowMenu->addAction(item);
    UpdateHints(CurrentSwitchEntry);
    update();
}

void TMainForm::SetEntryCurrent(int index, bool current)
{
    // An index of -1 is allowed, so callers can clear CurrentSwitchEntry without first asking
    // whether there is one.
    if (index < 0 || index >= int(SwitchEntries.size()))
        return;
    WindowSwitchEntry &entry = SwitchEntries[size_t(index)];
    entry.menuitem->setChecked(current);
    entry.button->setChecked(current);
    QFont font = entry.button->font();
    // The bold face marks the current button in addition to its checked state; the layout measures
    // captions in bold for this reason.
    font.setBold(current);
    entry.button->setFont(font);
}

void TMainForm::LayoutSwitchButtons(bool forced)
{
    const int count = int(SwitchEntries.size());
    if (count == 0)
        return;
    const int panelWidth = SwitchPanel->width();
    // Nothing is done while full-width buttons still fit. Five of them make 5 * 3 + 800 + 3 = 818,
    // so a panel of 900 is left alone. Once buttons have been narrowed this test fails on purpose,
    // so that they can grow again when the panel does.
    if (!forced && count * SwitchButtonGap + SwitchButtonsWidth + SwitchButtonGap < panelWidth && SwitchButtonsFit)
        return;
    // The panel is shared out evenly, up to the full slot. With 1000 pixels, five buttons would
    // get 200 each and are held to 163, while ten get 100 each: 97 for the button, 3 for the gap
    // and 81 for the text.
    int slot = panelWidth / count;
    if (slot < SwitchSlotWidth) {
        SwitchButtonsFit = false;
    } else {
        SwitchButtonsFit = true;
        slot = SwitchSlotWidth;
    }
    // Summed up anew below without the gaps, which the fit test and the placing of a new button
    // add by themselves.
    SwitchButtonsWidth = 0;
    for (int i = 0; i < count; ++i) {
        WindowSwitchEntry &entry = SwitchEntries[size_t(i)];
        const QString full = entry.caption.isEmpty() ? QStringLiteral("<error>") : entry.caption;
        // Measured in the bold face, so the current button fits too.
        QFont font = entry.button->font();
        font.setBold(true);
        // A very narrow slot would make the width negative; it is held at 0.
        const QString cut = QFontMetrics(font).elidedText(full, Qt::ElideRight, std::max(0, slot - SwitchTextMargin));
        // A host's title is shown as it stands: an "&" is no accelerator,
        // markup no markup.
        if (entry.button->text() != MenuText(cut)) {
            entry.button->setText(MenuText(cut));
            SetPlainToolTip(entry.button, cut == full ? QString() : full);
        } else if (cut == full) {
            entry.button->setToolTip(QString());
        }
        entry.button->setGeometry(SwitchButtonGap + i * slot, SwitchButtonTop, slot - SwitchButtonGap,
                                  SwitchButtonHeight);
        SwitchButtonsWidth += slot - SwitchButtonGap;
    }
}

int FloatingSwitchBarWidth(int count)
{
    const int width = count * NewSwitchButtonWidth;
    // The width is never below 630: three buttons need 480 and get 630, four get 640.
    return count == 0 || width >= 630 ? 630 : width;
}

void TMainForm::SwitchBarDockChanged(bool floating)
{
    if (floating) {
        // After the toolkit has given the new window its first size.
        QTimer::singleShot(0, this, [this] {
            // The bar may have been docked again before the timer fires, and a docked bar is sized
            // by the main window.
            if (WindowSwitchBar->isFloating())
                WindowSwitchBar->resize(FloatingSwitchBarWidth(int(SwitchEntries.size())), WindowSwitchBar->height());
        });
    }
    LayoutSwitchButtons(false);
}

void TMainForm::UpdateHints(int index)
{
    QAction *clone = Command(QStringLiteral("SessionCloneTool"));
    QAction *cloneAs = Command(QStringLiteral("SessionCloneSCPSSHTool"));
    QAction *log = Command(QStringLiteral("SessionLogTextTool"));
    QAction *disconnect = Command(QStringLiteral("SessionDisconnectTool"));
    // The hints are changed together or not at all: if one of the commands is not found, all stay
    // as they are.
    if (!clone || !cloneAs || !log || !disconnect)
        return;
    // An index outside the list, such as -1 after the last window has gone, brings back wording
    // that names no window.
    if (index < 0 || index >= int(SwitchEntries.size())) {
        clone->setToolTip(QStringLiteral("Clone"));
        disconnect->setToolTip(QStringLiteral("Disconnect"));
        cloneAs->setToolTip(QStringLiteral("Clone as SCP/SSH session"));
        return;
    }
    const WindowSwitchEntry &entry = SwitchEntries[size_t(index)];
    const QString text = entry.caption;
    clone->setToolTip(PlainToolTip(QStringLiteral("Clone ") + text));
    switch (entry.kind) {
    case SwitchWindowKind::Session:
        cloneAs->setToolTip(PlainToolTip(QStringLiteral("Clone ") + text + QStringLiteral(" as SCP session")));
        // Logging state and hint text come from the session itself, so the hint is right only as
        // of this call and has to be refreshed when either changes.
        if (auto *session = qobject_cast<TSessionWindow *>(entry.window.data()))
            log->setToolTip(PlainToolTip(
                (session->IsLogging() ? QStringLiteral("Stop logging to ") : QStringLiteral("Log to ")) +
                session->GetHintText()));
        break;
    case SwitchWindowKind::SCP:
        cloneAs->setToolTip(PlainToolTip(QStringLiteral("Clone ") + text + QStringLiteral(" as SSH session")));
        log->setToolTip(QStringLiteral("Logging on/off"));
        break;
    case SwitchWindowKind::Transfers:
        cloneAs->setToolTip(QStringLiteral("Clone as SCP/SSH session"));
        break;
    }
    disconnect->setToolTip(PlainToolTip(QStringLiteral("Disconnect ") + text));
}

void TMainForm::UpdateMainCaption()
{
    // "Emulate SDI" windows name the main window themselves.
    if (TestGlobalFlag(GlobalFlag::EmulateSDI))
        return;
    // The current child, unlike the active one, is still known while the main window is not the
    // active window, so the caption does not fall back when the user turns to another program.
    QMdiSubWindow *active = mdiClient->currentSubWindow();
    const QString caption = active && active->isMaximized() && IndexOfWindow(active->widget()) >= 0
                                ? MaximisedCaption(active->windowTitle())
                                : QString::fromLatin1(ProductName);
    // The workspace adds " - [child]" to whatever this window is called
    // while a child is maximised (and again at every change of it): the
    // caption the desktop shows is set past it.
    if (windowTitle() != caption && !windowTitle().startsWith(caption + QStringLiteral(" - [")))
        setWindowTitle(caption);
    // The native window's title is compared separately, because the widget's title may rightly
    // differ from it by the workspace's addition.
    if (QWindow *handle = windowHandle(); handle && handle->title() != caption)
        handle->setTitle(caption);
}

QString TMainForm::MaximisedCaption(const QString &childCaption)
{
    // Windows that name the program already are not named twice.
    const QString plain = TSessionWindow::PlainCaption(childCaption);
    const QString suffix = QStringLiteral(" - Corvantel");
    return plain.endsWith(suffix) ? plain : plain + suffix;
}

void TMainForm::WindowActivated(TSessionWindow *window)
{
    // The cast picks the overload for plain widgets; without it this method would call itself. The
    // other pairs of overloads here work the same way.
    WindowActivated(static_cast<QWidget *>(window));
}

void TMainForm::WindowActivated(QWidget *window)
{
    const int index = IndexOfWindow(window);
    if (index < 0)
        return;
    // Done even when the window is current already, since its caption or logging state may have
    // changed since the last time.
    UpdateHints(index);
    if (index != CurrentSwitchEntry) {
        // The old entry is cleared while CurrentSwitchEntry still names it, and only then does the
        // index move on.
        SetEntryCurrent(CurrentSwitchEntry, false);
        CurrentSwitchEntry = index;
        SetEntryCurrent(index, true);
    }
    UpdateMainCaption();
}

void TMainForm::WindowMinimised(TSessionWindow *window)
{
    WindowMinimised(static_cast<QWidget *>(window));
}

void TMainForm::WindowMinimised(QWidget *window)
{
    const int index = IndexOfWindow(window);
    if (index < 0)
        return;
    SetEntryCurrent(index, false);
    // With no current entry, a later click on this button counts as a click on another window and
    // restores it instead of minimising it.
    if (CurrentSwitchEntry == index)
        CurrentSwitchEntry = -1;
    // Once the minimising is over (a window shows itself again at its end):
    // the window is reached through its button, and the next window in bar
    // order becomes active. A window closed meanwhile starts nothing.
    QPointer<QWidget> from(window);
    QTimer::singleShot(0, this, [this, from] {
        if (!from)
            return;
        QWidget *frame = FrameOf(from);
        // The frame is hidden only where its button can bring it back or in full screen. The main
        // window can be its own frame here and must stay visible.
        if (frame && frame != this && FrameMinimised(frame) && (SwitchBarVisible() || FullScreen))
            frame->hide();
        // The walk starts from the minimised window if nothing has become current meanwhile,
        // otherwise from the entry that has.
        WalkSwitchBar(from, false);
    });
}

void TMainForm::RemoveWindow(TSessionWindow *window)
{
    RemoveWindow(static_cast<QWidget *>(window));
}

void TMainForm::RemoveWindow(QWidget *window)
{
    // A null window removes the entries whose window is gone.
    int index = window ? IndexOfWindow(window) : -1;
    if (!window)
        for (size_t i = 0; i < SwitchEntries.size() && index < 0; ++i)
            if (!SwitchEntries[i].window)
                index = int(i);
    if (index < 0)
        return;
    SetEntryCurrent(CurrentSwitchEntry, false);
    // A copy, because the erase below destroys the entry while its button, item and window are
    // still needed.
    WindowSwitchEntry entry = SwitchEntries[size_t(index)];
    if (QWidget *frame = FrameOf(entry.window);
        frame && frame != this && FrameMaximised(frame) && !TestGlobalFlag(GlobalFlag::EmulateSDI))
        setWindowTitle(QString::fromLatin1(ProductName));
    if (PressedSwitchButton == entry.button)
        PressedSwitchButton = nullptr;
    windowMenu->removeAction(entry.menuitem);
    entry.button->hide();
    // Either may be in the middle of its own event.
    entry.button->deleteLater();
    entry.menuitem->deleteLater();
    const bool wasLast = index == int(SwitchEntries.size()) - 1;
    SwitchEntries.erase(SwitchEntries.begin() + index);
    // Forced, since the gap left by the removed button must close even if the remaining ones fit.
    LayoutSwitchButtons(true);
    if (SwitchEntries.empty()) {
        // The layout returns early on an empty list and leaves the old sum, so it is reset here;
        // otherwise the next button would start too far to the right.
        SwitchButtonsWidth = 0;
        CurrentSwitchEntry = -1;
        UpdateHints(-1);
        return;
    }
    // The entry that moved into the gap follows, or the new last one when the end was removed.
    // From A, B, C, removing B leads to C at index 1, and removing C leads to B at index 1.
    const int next = wasLast ? int(SwitchEntries.size()) - 1 : index;
    UpdateHints(next);
    CurrentSwitchEntry = next;
    SetEntryCurrent(next, true);
    // Brought to the front once the removed window has gone: the workspace
    // may be in the middle of deleting it.
    QPointer<QWidget> front = FrameOf(SwitchEntries[size_t(next)].window);
    QTimer::singleShot(0, this, [this, front] {
        // The next window may itself have closed before the timer fires. A minimised or hidden one
        // is left so and is not opened by a neighbour's closing.
        if (!front || FrameMinimised(front) || front->isHidden())
            return;
        if (auto *sub = qobject_cast<QMdiSubWindow *>(front.data()); sub && sub->mdiArea() == mdiClient)
            mdiClient->setActiveSubWindow(sub);
        front->raise();
    });
    for (size_t i = 0; i < SwitchEntries.size(); ++i) {
        QAction *item = SwitchEntries[i].menuitem;
        const QString text = item->text();
        const qsizetype blank = text.indexOf(QLatin1Char(' '));
        // Only the number changes: at index 0, "&2 my host" becomes "&1 my host". The cut is at
        // the first blank, so blanks in the text are kept.
        item->setText(SwitchItemCaption(int(i) + 1, blank < 0 ? QString() : text.mid(blank + 1)));
    }
    // Put off until the closing is over, so the caption is taken from the child that is current by
    // then.
    QTimer::singleShot(0, this, [this] { UpdateMainCaption(); });
}

void TMainForm::SetWindowSwitchCaption(TSessionWindow *window, const QString &text)
{
    SetWindowSwitchCaption(static_cast<QWidget *>(window), text);
}

void TMainForm::SetWindowSwitchCaption(QWidget *window, const QString &text)
{
    const int index = IndexOfWindow(window);
    if (index < 0)
        return;
    QAction *item = SwitchEntries[size_t(index)].menuitem;
    const QString old = item->text();
    const qsizetype blank = old.indexOf(QLatin1Char(' '));
    // Keeps the number with its blank and replaces what follows: "&2 old" becomes "&2 new".
    item->setText(old.left(blank + 1) + MenuText(text));
    if (TestGlobalFlag(GlobalFlag::EmulateSDI))
        return;
    QMdiSubWindow *active = mdiClient->currentSubWindow();
    if (!active || !active->isMaximized())
        setWindowTitle(QString::fromLatin1(ProductName));
    else if (active == FrameOf(window))
        setWindowTitle(MaximisedCaption(text));
}

QString TMainForm::GetWindowSwitchCaption(QWidget *window) const
{
    const int index = IndexOfWindow(window);
    return index < 0 ? QString() : SwitchEntries[size_t(index)].caption;
}

QString TMainForm::GetWindowSwitchCaption(TSessionWindow *window)
{
    return GetWindowSwitchCaption(static_cast<QWidget *>(window));
}

void TMainForm::MoveSwitchButtonLeft(TSessionWindow *window)
{
    MoveSwitchButtonLeft(static_cast<QWidget *>(window));
}

void TMainForm::MoveSwitchButtonRight(TSessionWindow *window)
{
    MoveSwitchButtonRight(static_cast<QWidget *>(window));
}

void TMainForm::MoveSwitchButtonLeft(QWidget *window)
{
    const int index = IndexOfWindow(window);
    const int count = int(SwitchEntries.size());
    if (index < 0 || count < 2)
        return;
    // The first entry goes round to the end by changing places with the last, so those between
    // stay put: A, B, C becomes C, B, A.
    SwapSwitchEntries(index, index == 0 ? count - 1 : index - 1);
}

void TMainForm::MoveSwitchButtonRight(QWidget *window)
{
    const int index = IndexOfWindow(window);
    const int count = int(SwitchEntries.size());
    if (index < 0 || count < 2)
        return;
    SwapSwitchEntries(index, index == count - 1 ? 0 : index + 1);
}

void TMainForm::SwapSwitchEntries(int a, int b)
{
    // Indices outside the list and a swap of an entry with itself are ignored.
    if (a == b || a < 0 || b < 0 || a >= int(SwitchEntries.size()) || b >= int(SwitchEntries.size()))
        return;
    // The whole entry moves, with its window, button and menu item, so lookups by any of them find
    // the new index at once.
    std::swap(SwitchEntries[size_t(a)], SwitchEntries[size_t(b)]);
    // The current window stays the same one; only its index changes. With no current entry, -1
    // matches neither side.
    if (CurrentSwitchEntry == a)
        CurrentSwitchEntry = b;
    else if (CurrentSwitchEntry == b)
        CurrentSwitchEntry = a;
    // The buttons change places; the menu items keep theirs.
    QToolButton *first = SwitchEntries[size_t(a)].button;
    QToolButton *second = SwitchEntries[size_t(b)].button;
    // Exchanging the left edges is enough because the layout gives all buttons the same width.
    const int left = first->x();
    first->move(second->x(), first->y());
    second->move(left, second->y());
    SwitchPanel->update();
}

void TMainForm::ActivateSwitchEntry(int index)
{
    // Acts like a click on the button, so choosing the entry that is already current minimises its
    // window unless TabKeyHeld is set.
    if (index >= 0 && index < int(SwitchEntries.size()))
        SwitchButtonClick(index, false);
}

void TMainForm::NextWindow(TSessionWindow *from, bool backward)
{
    WalkSwitchBar(from, backward);
}

void TMainForm::WalkSwitchBar(QWidget *from, bool backward)
{
    const int count = int(SwitchEntries.size());
    // The current entry wins over the window passed in, which serves only when nothing is current,
    // as just after a minimise.
    const int start = CurrentSwitchEntry >= 0 ? CurrentSwitchEntry : IndexOfWindow(from);
    if (start < 0)
        return;
    // Each other entry is tried once and the start itself is not, so the click below never falls
    // on the current entry and cannot minimise it.
    for (int step = 1; step < count; ++step) {
        // The second remainder is needed for walking backward, where the first can be negative:
        // from 0 in a list of 4, -1 % 4 is -1, and (-1 + 4) % 4 is 3.
        const int index = ((backward ? start - step : start + step) % count + count) % count;
        if (!FrameMinimised(FrameOf(SwitchEntries[size_t(index)].window))) {
            SwitchButtonClick(index, false);
            return;
        }
    }
}

void TMainForm::SwitchButtonClick(int index, bool fromMenu)
{
    if (index < 0 || index >= int(SwitchEntries.size()))
        return;
    // A copy, so its fields stay usable if showing or activating the window changes the list.
    const WindowSwitchEntry entry = SwitchEntries[size_t(index)];
    QWidget *frame = FrameOf(entry.window);
    if (!frame)
        return;
    const bool wasCurrent = index == CurrentSwitchEntry;
    if (!wasCurrent) {
        UpdateHints(index);
        SetEntryCurrent(CurrentSwitchEntry, false);
        CurrentSwitchEntry = index;
    }
    // Set again even for the current entry, because triggering a checkable menu item has just
    // switched its check off.
    SetEntryCurrent(index, true);
    auto *sub = qobject_cast<QMdiSubWindow *>(frame);
    const auto bringToFront = [this, frame, sub] {
        if (sub && sub->mdiArea() == mdiClient) {
            mdiClient->setActiveSubWindow(sub);
        } else {
            frame->raise();
            frame->activateWindow();
        }
    };
    if (FrameMinimised(frame)) {
        // WindowMinimised may have hidden the frame, so it is shown before its state is changed.
        // Only sessions return to the maximised state they had.
        frame->show();
        if (entry.kind == SwitchWindowKind::Session && entry.wasMaximised)
            frame->showMaximized();
        else
            frame->showNormal();
        bringToFront();
    } else if (fromMenu || !wasCurrent || TabKeyHeld) {
        bringToFront();
    } else {
        // A click on the current button minimises its window.
        SetEntryCurrent(index, false);
        frame->showMinimized();
    }
    UpdateMainCaption();
}

void TMainForm::SwitchButtonMouseDown(QToolButton *button, QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    PressedSwitchButton = button;
    // The position is relative to the button. It serves only to tell a click from a drag, so it
    // need not follow when the button moves.
    DragStartX = int(event->position().x());
    DragStartY = int(event->position().y());
    SwitchDragging = false;
}

void TMainForm::SwitchButtonMouseMove(QToolButton *button, QMouseEvent *event)
{
    // Moves count only for the button on which the left press began.
    if (!PressedSwitchButton || PressedSwitchButton != button)
        return;
    const int x = int(event->position().x());
    const int y = int(event->position().y());
    // Up to the system's drag distance in both directions the press is still a click. Past it the
    // drag lasts until the release, and the cursor is set just once to match the single restore
    // there.
    if (!SwitchDragging) {
        if (std::abs(x - DragStartX) <= QApplication::startDragDistance() &&
            std::abs(y - DragStartY) <= QApplication::startDragDistance())
            return;
        SwitchDragging = true;
        QApplication::setOverrideCursor(Qt::SizeHorCursor);
    }
    const int index = IndexOfButton(button);
    if (index < 0)
        return;
    // Entries swap when the pointer leaves the button at a side, and the button then moves under
    // the pointer. The next position is relative to its new place, so a long drag passes one
    // neighbour per move event. At either end of the row nothing happens.
    if (x > button->width() && index < int(SwitchEntries.size()) - 1)
        SwapSwitchEntries(index, index + 1);
    else if (x < 0 && index > 0)
        SwapSwitchEntries(index, index - 1);
}

void TMainForm::SwitchButtonMouseUp(QToolButton *button, QMouseEvent *event)
{
    const int index = IndexOfButton(button);
    if (event->button() == Qt::RightButton) {
        if (index >= 0)
            SwitchWindowMenu(index)->popup(event->globalPosition().toPoint());
        return;
    }
    if (event->button() != Qt::LeftButton || PressedSwitchButton != button)
        return;
    // Remembered before the flag is cleared, since the decision below still needs it.
    const bool dragged = SwitchDragging;
    PressedSwitchButton = nullptr;
    if (SwitchDragging) {
        SwitchDragging = false;
        QApplication::restoreOverrideCursor();
    }
    // A drag that ends on the current entry activates nothing.
    if (index >= 0 && (!dragged || index != CurrentSwitchEntry))
        SwitchButtonClick(index, false);
}

QMenu *TMainForm::SwitchWindowMenu(int index)
{
    // Built once and used for every entry; what depends on the window is set anew at each opening.
    if (!WindowSwitchPopupMenu) {
        WindowSwitchPopupMenu = new QMenu(this);
        WindowSwitchPopupMenu->setObjectName(QStringLiteral("WindowSwitchPopupMenu"));
        QStyle *s = style();
        // Each command goes to the window the menu was opened for, and to
        // nothing when that window has closed meanwhile.
        const auto add = [this](const QIcon &icon, const char *caption, const std::function<void(QWidget *)> &step) {
            QAction *a = WindowSwitchPopupMenu->addAction(icon, QString::fromLatin1(caption));
            connect(a, &QAction::triggered, this, [this, step] {
                // The frame is found when the command runs, not when the menu opens, so a window
                // closed in between gives null here.
                if (QWidget *frame = FrameOf(switchMenuWindow))
                    step(frame);
            });
            return a;
        };
        const auto systemCommand = [](QWidget *frame, const QString &caption) {
            if (auto *sub = qobject_cast<QMdiSubWindow *>(frame); sub && sub->systemMenu())
                for (QAction *a : sub->systemMenu()->actions())
                    if (a->text() == caption)
                        a->trigger();
        };
        add(s->standardIcon(QStyle::SP_TitleBarNormalButton), "&Restore", [](QWidget *frame) {
            frame->show();
            frame->showNormal();
        });
        add(QIcon(), "&Move", [systemCommand](QWidget *frame) { systemCommand(frame, QStringLiteral("&Move")); });
        add(QIcon(), "&Size", [systemCommand](QWidget *frame) { systemCommand(frame, QStringLiteral("&Size")); });
        add(s->standardIcon(QStyle::SP_TitleBarMinButton), "Mi&nimize", [](QWidget *frame) { frame->showMinimized(); });
        add(s->standardIcon(QStyle::SP_TitleBarMaxButton), "Ma&ximize", [](QWidget *frame) {
            frame->show();
            frame->showMaximized();
        });
        WindowSwitchPopupMenu->addSeparator();
        QAction *close = add(s->standardIcon(QStyle::SP_TitleBarCloseButton), "&Close", [](QWidget *frame) {
            frame->close();
        });
        close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F4));
        // Limits the key to the menu itself, so showing it beside the item does not claim it for
        // the whole main window.
        close->setShortcutContext(Qt::WidgetShortcut);
    }
    // Must be set before the menu is returned, since its commands act on this window. The index
    // has to be valid.
    switchMenuWindow = SwitchEntries[size_t(index)].window;
    QWidget *frame = FrameOf(switchMenuWindow);
    const bool minimised = FrameMinimised(frame), maximised = FrameMaximised(frame);
    const QList<QAction *> items = WindowSwitchPopupMenu->actions();
    // Items are addressed by position: 0 Restore, 1 Move, 2 Size, 3 Minimize, 4 Maximize. A
    // command added before the separator or put in another order must be followed here.
    items[0]->setEnabled(minimised || maximised);
    items[1]->setEnabled(!minimised && !maximised);
    items[2]->setEnabled(!minimised && !maximised);
    items[3]->setEnabled(!minimised);
    items[4]->setEnabled(!maximised);
    // One of the two is always usable: when Restore is disabled the window is not maximised, so
    // Maximize is enabled.
    WindowSwitchPopupMenu->setDefaultAction(items[0]->isEnabled() ? items[0] : items[4]);
    return WindowSwitchPopupMenu;
}

bool TMainForm::SwitchBarVisible()
{
    // Asks whether the bar itself was hidden. It still counts as shown while the main window
    // around it is not visible.
    return !WindowSwitchBar->isHidden();
}

void TMainForm::HideMinimisedSwitchWindows(bool hide)
{
    for (const WindowSwitchEntry &entry : SwitchEntries) {
        QWidget *frame = FrameOf(entry.window);
        // Only minimised frames are touched, and never the main window, which can be the frame of
        // a registered window that is no MDI child.
        if (frame && frame != this && FrameMinimised(frame))
            frame->setVisible(!hide);
    }
}

void TMainForm::WindowSwitchBarVisibleChanged(bool visible)
{
    // Keeps the menu's check right however the bar was shown or hidden.
    ViewWindowSwitchBarItem->setChecked(visible);
    // Minimised windows are reached through their buttons; without the bar
    // their icons in the workspace must show.
    HideMinimisedSwitchWindows(visible || FullScreen);
}

