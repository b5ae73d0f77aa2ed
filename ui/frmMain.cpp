/*
 * Runs the main window: start-up, the workspace of session windows, opening connections from
 * profiles, and an orderly close. Startup loads the profiles and shows the window; the first show
 * restores the saved place, and the steps queued by WhenShown run once the window has its final
 * size, the command line first. A connection passes through ConnectProfile, which picks the
 * profiles to open, to ConnectProfileNow, which works on a copy and chooses a session window, a
 * file-copy hook or a new process. One event filter serves the switch bar, the full-screen menu,
 * the profile menus and window snapping.
 */
#include "ui/frmMain.h"
#include "ui/MainCommands.h"
#include "ui/Commandline.h"

#include <QPainter> // before frmSession.h, which holds a QPainter by value

#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "core/Program.h"
#include "core/Socketholder.h"
#include "core/Util.h"
#include "platform/AtomicFile.h"
#include "platform/ConfigDir.h"
#include "platform/Registry.h"
#include "protocols/Sshpubkey.h"
#include "session/Colourschemes.h"
#include "session/forms/WindowPlace.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/Linuxfontform.h"
#include "session/forms/Termcanvas.h"
#include "session/forms/frmColourSchemes.h"
#include "session/forms/frmKeyboardRedef.h"
#include "session/forms/frmSession.h"
#include "ui/DesktopOpen.h"
#include "ui/FormBounds.h"
#include "ui/Jumplist.h"
#include "protocols/Puttyimport.h"
#include "ui/frmAbout.h"
#include "ui/frmConnectionProfiles.h"
#include "ui/frmOptions.h"
#include "ui/frmSplash.h"

#include "protocols/forms/Sshoptionsform.h"
#include "session/forms/PlainText.h"
#include "session/forms/ProfileIcons.h"
#include "session/forms/frmFind.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QMimeData>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QWindowStateChangeEvent>
#include <cstring>
#include <map>
#include <QCloseEvent>
#include <QDate>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMdiSubWindow>
#include <QPainter>
#include <QPrinterInfo>
#include <QProcess>
#include <QElapsedTimer>
#include <QScreen>
#include <cmath>
#include <QDir>
#include <QStandardPaths>
#include <QStyle>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QWindow>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

#include <memory>

// Set by the first main window constructed and cleared by that window's destructor; a second
// window made meanwhile does not replace it.
TMainForm *MainForm = nullptr;

namespace {

constexpr const char *ProductKeyPath = "\\Software\\Velmora Works\\Corvantel";

// Finds out on a worker thread whether printers exist, so that a slow
// printing system never holds up the first paint; the hint goes to the
// button on the GUI thread, and only while the button still exists.
class PrinterThread : public QThread {
public:
    // Both pointers belong to the main window, whose destructor waits for the thread, so `present`
    // must stay valid until run() has returned.
    PrinterThread(QToolButton *button, std::atomic<bool> *present) : button(button), present(present) {}

protected:
    void run() override
    {
        const QList<QPrinterInfo> printers = QPrinterInfo::availablePrinters();
        QString hint;
        if (printers.isEmpty())
            hint = QStringLiteral("No printers installed");
        else
            hint = QStringLiteral("Print (") + QPrinterInfo::defaultPrinter().printerName() + QLatin1Char(')');
        QPointer<QToolButton> target = button;
        if (target)
            QMetaObject::invokeMethod(target.data(), [target, hint] { ApplyHint(target, hint); },
                                      Qt::QueuedConnection);
        // Stored last: readers see false while the query is still running, because FormShow clears
        // the flag before it starts the thread.
        present->store(!printers.isEmpty());
    }

private:
    static void ApplyHint(const QPointer<QToolButton> &target, const QString &hint)
    {
        if (target)
            target->setToolTip(PlainToolTip(hint));
    }

    QPointer<QToolButton> button;
    std::atomic<bool> *present;
};

} // namespace

// ---------------------------------------------------------------- MDI client

TMdiClient::TMdiClient(TMainForm *owner) : QMdiArea(owner), owner(owner)
{
    // PaintClientBackground covers the whole viewport itself, so a brush of the area's own would
    // only be painted over.
    setBackground(Qt::NoBrush);
}

void TMdiClient::paintEvent(QPaintEvent *event)
{
    // A QMdiArea is a scroll area: its paint events are for the viewport, and a painter on the
    // area itself would not draw there.
    QPainter painter(viewport());
    owner->PaintClientBackground(painter, viewport()->rect());
    (void)event;
}

void TMdiClient::resizeEvent(QResizeEvent *event)
{
    // The base class goes first, so that maximised children already have their new size when
    // FormResize moves the docked ones.
    QMdiArea::resizeEvent(event);
    owner->FormResize();
}

// ---------------------------------------------------------------- main window

TMainForm::Hooks &TMainForm::GetHooks()
{
    // One table for the whole program, made at the first call, so other units can fill it before
    // any window exists. A hook may be empty; each caller here tests it before calling.
    static Hooks hooks;
    return hooks;
}

TMainForm::TMainForm(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QString::fromLatin1(ProductName));
    setMinimumSize(340, 150);
    InitRandom();
    // Every window and dialog of the program opens inside the work area.
    KeepOpeningWindowsInWorkArea();

    mdiClient = new TMdiClient(this);
    mdiClient->setObjectName(QStringLiteral("MDIClient"));
    setCentralWidget(mdiClient);

    KillSplashScreenTimer = new QTimer(this);
    KillSplashScreenTimer->setInterval(2500);
    connect(KillSplashScreenTimer, &QTimer::timeout, this, &TMainForm::KillSplashScreenTimerTimer);
    RefreshSystrayTimer = new QTimer(this);
    RefreshSystrayTimer->setInterval(10000);
    WSClockTimer = new QTimer(this);
    WSClockTimer->setInterval(1000);
    connect(WSClockTimer, &QTimer::timeout, this, &TMainForm::WSClockTimerTimer);
    SingleClickTimer = new QTimer(this);

    BuildMenusAndToolbars();
    // Needs mdiClient, since setting the picture also centres it in the client's viewport.
    SetBackgroundImage(Options::Get().BGImage);
    connect(qApp, &QApplication::focusChanged, this, &TMainForm::ScheduleMenuUpdate);
    SetSessionWindowHost(this);
    if (!MainForm)
        MainForm = this;
}

TMainForm::~TMainForm()
{
    // Nothing reaches the bar or the commands once they start to go: the
    // children are closed while both still exist.
    qApp->removeEventFilter(this);
    disconnect(qApp, nullptr, this, nullptr);
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        disconnect(clipboard, nullptr, this, nullptr);
    // The windows deleted just below would otherwise signal a half-destroyed main window while
    // they go.
    for (const WindowSwitchEntry &entry : SwitchEntries)
        if (entry.window)
            disconnect(entry.window, nullptr, this, nullptr);
    // Deleted here and not left to the base class, whose destructor runs only after this class's
    // own members have gone. subWindowList returns a copy of the list, so deleting inside the loop
    // does not disturb it.
    for (QMdiSubWindow *sub : mdiClient->subWindowList())
        delete sub;
    MainMenu = nullptr;
    // The printer query is short; it must not outlive the window.
    if (printerThread) {
        printerThread->wait();
        delete printerThread;
    }
    if (MenuProfileTree)
        FreeProfiles(MenuProfileTree);
    MenuProfileTree = nullptr;
    // FormDestroy.
    FreeProfilesPassword();
    delete MainInteractor;
    MainInteractor = nullptr;
    DoneRandom();
    // Both globals are cleared only when they still point here, so destroying a second window
    // leaves the first one registered.
    if (MainForm == this)
        MainForm = nullptr;
    if (&SessionHost() == this)
        SetSessionWindowHost(nullptr);
}

// ---------------------------------------------------------------- start-up

bool TMainForm::Startup(const QStringList &arguments)
{
    Hooks &hooks = GetHooks();
    commandLine = arguments;
    RegisterAppUserModelID();
    AppFormSocketHolder *holder = ProgramSocketHolder();
    // Without a socket holder there is no interactor, and the loading calls below are given null.
    MainInteractor = holder ? new InteractorGUI(nullptr, holder) : nullptr;
    if (holder)
        holder->SetFallbackInteractor(MainInteractor);
    // Settings that could not be read have been reset: say which file was
    // kept, before anything else is asked.
    TellSetAsideSettings(MainInteractor);
    LoadKeypairs(MainInteractor);
    _conprofile *tree = LoadProfilesAtStartup(MainInteractor);
    if (!tree)
        return false; // the password was given up, or the file is unreadable and the user was told
    OfferSavedSessionImport();

    if (arguments.isEmpty()) {
        // Runs FormShow through showEvent before it returns. If the window got its place at once,
        // the step queued next runs immediately; otherwise it waits in whenShown. The shared_ptr
        // is there because std::function needs a callable that can be copied, and it frees the
        // tree in either case.
        show();
        // The tree goes with the step, run or not.
        WhenShown([this, owned = std::shared_ptr<_conprofile>(tree, FreeProfiles)] {
            AutoConnectProfiles(GetRootProfile(owned.get()));
        });
        if (TestGlobalFlag(GlobalFlag::NoSplash)) {
            KillSplashScreenTimerTimer();
        } else if (TSplashScreenForm *splash = SplashScreenForm()) {
            splash->show();
            splash->repaint();
            KillSplashScreenTimer->start();
        }
        if (TestGlobalFlag(GlobalFlag::ShowProfilesAtStart))
            ShowProfilesWindow();
        return true;
    }

    // With arguments the tree was needed only for the password and load checks above: profiles
    // marked for automatic connection are not opened, and no splash screen appears.
    FreeProfiles(tree);
    // Handing the arguments to the running instance needs the hand-over;
    // without it this instance opens them itself rather than drop them.
    if (!AnotherInstanceRunning || TestGlobalFlag(GlobalFlag::EmulateSDI) || !hooks.HandleCommandLineArgument) {
        show();
        return true;
    }
    for (const QString &argument : arguments)
        hooks.HandleCommandLineArgument(this, argument);
    // The arguments now belong to the other instance; left in place, a later first show of this
    // window would open them a second time through HandleArguments.
    commandLine.clear();
    return false;
}

// Walks a sibling list depth first. A profile that may not connect still has its children visited,
// and a failed connection does not stop the rest. The walk can go on after each connection because
// ConnectProfileNow opens a copy and leaves this tree's links alone. These connections are not
// counted for the jump list.
void TMainForm::AutoConnectProfiles(_conprofile *list)
{
    for (_conprofile *p = list; p; p = p->nextsibling) {
        if ((p->flags & ProfileFlag::AutoConnect) && !(p->flags & ProfileFlag::DontAllowConnection))
            ConnectProfile(p, nullptr, true);
        AutoConnectProfiles(p->firstchild);
    }
}

// Runs the step at once when the window already has its place, else keeps it until AwaitPlace
// drains the list. Callers must therefore expect both an immediate and a later call.
void TMainForm::WhenShown(std::function<void()> step)
{
    if (placed)
        step();
    else
        whenShown.push_back(std::move(step));
}

// Tells whether the window already has the size it will keep. Other platforms, and windows that
// are normal or minimised, have nothing to wait for, nor can anything be measured without a
// screen.
bool TMainForm::PlaceTaken() const
{
    // Only a window manager places the window later than asked.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return true;
    const Qt::WindowStates state = windowState();
    if (!(state & (Qt::WindowMaximized | Qt::WindowFullScreen)) || (state & Qt::WindowMinimized))
        return true;
    const QScreen *on = screen();
    if (!on)
        return true;
    // The slack of 40 and 100 pixels allows for the frame. On a work area of 1920 by 1040, a width
    // of 1880 and a height of 940 are enough, while the starting size of 610 by 450 means the
    // window manager has not acted yet.
    const QRect area = (state & Qt::WindowFullScreen) ? on->geometry() : on->availableGeometry();
    // Maximised, the window fills the work area less its frame.
    return width() >= area.width() - 40 && height() >= area.height() - 100;
}

void TMainForm::AwaitPlace()
{
    // A window manager maximises a window (or makes it full screen) a moment
    // after it is shown. Sessions started now, and the windows of the
    // command line and of a hand-over, open once it has: opened before,
    // they would open in the smaller workspace, and a host would hear of a
    // size its window shows only for that moment.
    const auto run = [this] {
        // Set before the steps run, so that a step which itself calls WhenShown is run at once and
        // not added to a list that nobody drains again. The steps are moved out first for the same
        // reason: the loop must not walk a vector that can change.
        placed = true;
        auto steps = std::move(whenShown);
        whenShown.clear();
        for (auto &step : steps)
            step();
    };
    if (PlaceTaken()) {
        run();
        return;
    }
    auto *watch = new QTimer(this);
    // Looks every 20 ms for at most about 1500 ms, some 75 looks, then runs the steps whatever the
    // size. The lambda holds a copy of the elapsed timer, which keeps the starting time.
    watch->setInterval(20);
    QElapsedTimer waited;
    waited.start();
    connect(watch, &QTimer::timeout, this, [this, watch, waited, run] {
        // A window manager that never places it: not for ever.
        if (!PlaceTaken() && waited.elapsed() < 1500)
            return;
        // Stopped before the steps run, because deleteLater takes effect only later: a step that
        // opens a message box runs a nested event loop, in which a live timer would fire again and
        // call run() twice.
        watch->stop();
        watch->deleteLater();
        run();
    });
    watch->start();
}

void TMainForm::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Coming back from the tray or from a hidden state also raises a show event; the saved place
    // and the command line are for the first one only.
    if (shownOnce)
        return;
    shownOnce = true;
    FormShow();
}

void TMainForm::FormShow()
{
    setWindowState(Qt::WindowNoState);
    // The place for a window without a saved one. It is maximised further down, and this is then
    // the size it returns to when restored. SaveWindowPosition writes the same four numbers in
    // that case.
    setGeometry(15, 15, 610, 450);
    setProperty("MainWindowMarker", MainWindowMarker);

    platform::RegistryKey key;
    bool complete = false;
    if (key.OpenKeyReadOnly(QString::fromLatin1(ProductKeyPath))) {
        const auto fullScreen = key.ReadInteger(QStringLiteral("MainWindowFullScreen"));
        FullScreen = fullScreen && *fullScreen != 0;
        const auto top = key.ReadInteger(QStringLiteral("MainWindowTop"));
        const auto height = key.ReadInteger(QStringLiteral("MainWindowHeight"));
        const auto left = key.ReadInteger(QStringLiteral("MainWindowLeft"));
        const auto width = key.ReadInteger(QStringLiteral("MainWindowWidth"));
        const auto state = key.ReadInteger(QStringLiteral("MainWindowState"));
        // All five values or none: a partly written place is ignored and the window opens
        // maximised. The values are stored unsigned, and the casts bring back negative places on a
        // screen to the left: 4294967286 becomes -10 again.
        if (top && height && left && width && state) {
            RestoreFormBounds(this, static_cast<int32_t>(*left), static_cast<int32_t>(*top),
                              static_cast<int32_t>(*width), static_cast<int32_t>(*height));
            repaint();
            // State 1 is minimised, 2 maximised, anything else normal. It is applied after the
            // bounds, so that these remain the place the window is restored to.
            if (*state == 1)
                setWindowState(Qt::WindowMinimized);
            else if (*state == 2)
                setWindowState(Qt::WindowMaximized);
            complete = true;
        }
        key.CloseKey();
    }
    // Kept for SaveWindowPosition, which must then write default bounds even when the window is
    // closed maximised.
    NoSavedPosition = !complete;
    if (!complete)
        setWindowState(Qt::WindowMaximized);

    // The first measure for FormResize, which compares the right and bottom edges of the children
    // with the previous client size.
    LastClientWidth = mdiClient->viewport()->width();
    LastClientHeight = mdiClient->viewport()->height();

    LoadToolbarLayout();
    // Read after the layout is restored, since that can hide a bar. isHidden looks at the bar's
    // own setting, whereas isVisible would also be false while the window itself is not yet on
    // screen.
    ViewWindowSwitchBarItem->setChecked(!WindowSwitchBar->isHidden());
    ViewToolbarItem->setChecked(!MainToolbar->isHidden());
    ViewSCPTransfersItem->setChecked(false);
    ViewSCPTransfersTool->setChecked(false);

    // The flag read from the store is only a wish so far. It is cleared so that the click handler
    // starts from the normal state, as it does when the user picks the menu item.
    if (FullScreen) {
        FullScreen = false;
        ViewFullScreenItemClick();
    }

    PrintersPresent = false;
    StartPrinterThread();
    // The command line first, then the requests that waited for the window
    // (hand-over, start-up queue).
    whenShown.insert(whenShown.begin(), [this] { HandleArguments(); });
    AwaitPlace();
}

void TMainForm::HandleArguments()
{
    // Emptied before anything is opened: a dialog on the way can run the event loop, and a second
    // call must find nothing left to do.
    const QStringList arguments = std::exchange(commandLine, QStringList());
    if (arguments.isEmpty())
        return;
    if (GetHooks().HandleCommandLineArgument) {
        for (const QString &argument : arguments)
            GetHooks().HandleCommandLineArgument(this, argument);
        return;
    }
    // The connection URLs of the command line are read by a unit of their
    // own; until it is part of the program the user is told, not ignored.
    QTimer::singleShot(0, this, [this, arguments] {
        QMessageBox::warning(this, QStringLiteral("Command line - Corvantel"),
                             QStringLiteral("This build of Corvantel cannot open connections from the command "
                                            "line yet.  These arguments were not opened:\n\n") +
                                 arguments.join(QLatin1Char('\n')));
    });
}

void TMainForm::StartPrinterThread()
{
    // The pointer stays set after the query has ended, so printers are looked up once for each
    // main window.
    if (printerThread)
        return;
    printerThread = new PrinterThread(SessionPrintTool, &PrintersPresent);
    printerThread->start();
}

namespace {

// The toolkit reads a saved layout's counts and places without checking
// them: a damaged layout crashes or hangs it. Only a layout whose digest,
// kept beside it, still matches is handed to it.
QByteArray LayoutCheck(const QByteArray &layout)
{
    return QCryptographicHash::hash(layout, QCryptographicHash::Sha256);
}

} // namespace

void TMainForm::LoadToolbarLayout()
{
    platform::Registry &store = platform::Registry::CurrentUser();
    // A missing value, or a digest that does not match, leaves the bars where
    // BuildMenusAndToolbars put them.
    const auto layout = store.ReadBinary(QString::fromLatin1(ToolbarsKey), QStringLiteral("Layout"));
    const auto check = store.ReadBinary(QString::fromLatin1(ToolbarsKey), QStringLiteral("LayoutCheck"));
    if (layout && check && *check == LayoutCheck(*layout))
        restoreState(*layout);
}

void TMainForm::SaveToolbarLayout()
{
    platform::Registry &store = platform::Registry::CurrentUser();
    const QByteArray layout = saveState();
    // The layout and its digest go out in one Apply, because a new layout beside an old digest
    // would be refused at the next start.
    store.Apply([&] {
        store.WriteBinary(QString::fromLatin1(ToolbarsKey), QStringLiteral("Layout"), layout);
        store.WriteBinary(QString::fromLatin1(ToolbarsKey), QStringLiteral("LayoutCheck"), LayoutCheck(layout));
    });
}

// ---------------------------------------------------------------- closing

std::vector<TSessionWindow *> TMainForm::SessionWindows() const
{
    std::vector<TSessionWindow *> windows;
    for (QMdiSubWindow *sub : mdiClient->subWindowList())
        if (TSessionWindow *w = SessionWindowOf(sub))
            windows.push_back(w);
    // Detached session windows are top-level windows of their own.
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *w = qobject_cast<TSessionWindow *>(top))
            if (std::find(windows.begin(), windows.end(), w) == windows.end())
                windows.push_back(w);
    return windows;
}

// Works in a fixed order: first the questions that can still stop the quit, then the steps that
// cannot be taken back. Anything new that may refuse must come before the transfers are ended, as
// from there on the close goes through.
void TMainForm::closeEvent(QCloseEvent *event)
{
    Hooks &hooks = GetHooks();
    const std::vector<TSessionWindow *> sessions = SessionWindows();
    if (askBeforeQuit && !sessions.empty() && TestGlobalFlag(GlobalFlag::ConfirmQuit)) {
        bool open = false;
        // A window counts as an open connection unless its title carries the closed mark, so a
        // program with only ended sessions quits without a question. Changing that title text
        // elsewhere changes this test.
        for (TSessionWindow *w : sessions)
            if (!w->HostWindow()->windowTitle().contains(QStringLiteral("<Connection Closed>")))
                open = true;
        if (open &&
            QMessageBox::question(this, QStringLiteral("Are you sure? - Corvantel"),
                                  QStringLiteral("You have connections open.\r\n\r\nAre you sure you want to quit?"),
                                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    // Only now is the quit certain: a No above has kept the editor's edits.
    if (!CloseVisibleProfilesEditor() && askBeforeQuit) {
        event->ignore();
        return;
    }

    // Transfers end with the program, at once and as Cancel ends them: none
    // goes on after the windows have gone, and none replaces a file then.
    if (hooks.EndTransfers)
        hooks.EndTransfers(this);

    // The bars get back the visibility they had before full screen, because SaveWindowPosition
    // also saves the toolbar layout. Otherwise bars hidden for full screen would be hidden at the
    // next start too.
    if (FullScreen) {
        MainToolbar->setVisible(ToolbarWasVisible);
        WindowSwitchBar->setVisible(SwitchBarWasVisible);
    }
    SaveWindowPosition();

    // Every session and file manager window closes (also the detached ones),
    // so that connections end and session logs are closed.
    for (QMdiSubWindow *sub : mdiClient->subWindowList())
        QMetaObject::invokeMethod(sub, "close", Qt::QueuedConnection);
    for (TSessionWindow *w : sessions)
        if (w->IsDetached())
            QMetaObject::invokeMethod(w->HostWindow(), "close", Qt::QueuedConnection);
    // File-copy windows are made through hooks and are known here by class name only; renaming
    // either class would leave its windows out of the close.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->inherits("TSCPForm") || w->inherits("TSCPTransferForm"))
            QMetaObject::invokeMethod(w, "close", Qt::QueuedConnection);
    // Delivers the close calls queued above. Without it they would still be waiting when the
    // message loop ends.
    QCoreApplication::processEvents();
    trayIcon->hide();
    event->accept();
    ended = true;
    // Ends the message loop; before the loop runs, the start-up sees `ended`
    // instead (an exit without a loop would end the next modal dialog).
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::exit(0);
}

// Closes without the quit question and regardless of a refusal by the profile editor. The flag is
// set back afterwards, so that a later close asks again.
void TMainForm::CloseWithoutAsking()
{
    askBeforeQuit = false;
    close();
    askBeforeQuit = true;
}

void TMainForm::SaveWindowPosition()
{
    platform::RegistryKey key;
    if (!key.OpenKey(QString::fromLatin1(ProductKeyPath), true))
        return; // the store cannot be written: nothing is saved
    int32_t state;
    // In full screen the window's own state says nothing about how it will look afterwards, so the
    // state from before full screen is stored.
    if (FullScreen)
        state = SavedWindowState;
    else if (windowState() & Qt::WindowMinimized)
        state = 1;
    else if (windowState() & Qt::WindowMaximized)
        state = 2;
    else
        state = 0;
    platform::Registry::CurrentUser().Apply([&] {
        // Bounds are written only for a normal window. One that is minimised or maximised would
        // report a size the user did not choose, so the bounds stored earlier stay as they are.
        // Negative places wrap on the cast, -10 to 4294967286, and FormShow casts them back.
        if (state == 0) {
            const QRect r(pos(), size());
            key.WriteInteger(QStringLiteral("MainWindowTop"), static_cast<uint32_t>(FullScreen ? SavedTop : r.top()));
            key.WriteInteger(QStringLiteral("MainWindowHeight"),
                             static_cast<uint32_t>(FullScreen ? SavedHeight : r.height()));
            key.WriteInteger(QStringLiteral("MainWindowLeft"),
                             static_cast<uint32_t>(FullScreen ? SavedLeft : r.left()));
            key.WriteInteger(QStringLiteral("MainWindowWidth"),
                             static_cast<uint32_t>(FullScreen ? SavedWidth : r.width()));
        } else if (NoSavedPosition) {
            key.WriteInteger(QStringLiteral("MainWindowTop"), 15);
            key.WriteInteger(QStringLiteral("MainWindowHeight"), 450);
            key.WriteInteger(QStringLiteral("MainWindowLeft"), 15);
            key.WriteInteger(QStringLiteral("MainWindowWidth"), 610);
        }
        key.WriteInteger(QStringLiteral("MainWindowState"), static_cast<uint32_t>(state));
        key.WriteInteger(QStringLiteral("MainWindowFullScreen"), FullScreen ? 1 : 0);
    });
    key.CloseKey();
    SaveToolbarLayout();
}

// ---------------------------------------------------------------- background

void TMainForm::SetBackgroundImage(const QString &path)
{
    // The old picture goes first, so a path that is empty, missing or unreadable leaves a null
    // pixmap, for which the plain workspace colour is painted.
    Image1 = QPixmap();
    if (!path.isEmpty() && QFile::exists(path))
        Image1.load(path);
    FormResize();
}

void TMainForm::PaintClientBackground(QPainter &painter, const QRect &area)
{
    const QColor workspace = palette().color(QPalette::Dark);
    if (Image1.isNull()) {
        painter.fillRect(area, workspace);
        return;
    }
    // With a viewport of 800 by 600 and a picture of 200 by 100, the picture covers x 300 to 499
    // and y 250 to 349. QRect::right() is the last pixel inside, here 499, hence the +1 where the
    // right strip begins at 500 and its width of 799 - 499 = 300.
    const QRect picture(ImageLeft, ImageTop, Image1.width(), Image1.height());
    // The four strips around the picture, then the picture itself.
    painter.fillRect(QRect(area.left(), area.top(), picture.left() - area.left(), area.height()), workspace);
    painter.fillRect(QRect(picture.right() + 1, area.top(), area.right() - picture.right(), area.height()),
                     workspace);
    // The upper and lower strips are only as wide as the picture, because the side strips already
    // have the full height. No pixel is filled twice, and nothing flickers under the picture.
    painter.fillRect(QRect(picture.left(), area.top(), picture.width(), picture.top() - area.top()), workspace);
    painter.fillRect(QRect(picture.left(), picture.bottom() + 1, picture.width(), area.bottom() - picture.bottom()),
                     workspace);
    painter.drawPixmap(ImageLeft, ImageTop, Image1);
}

// Centres the background picture and keeps children at the right or bottom edge there when the
// client changes size. It is called for each resize of the client and for each new picture.
void TMainForm::FormResize()
{
    if (!mdiClient)
        return;
    const int width = mdiClient->viewport()->width();
    const int height = mdiClient->viewport()->height();
    ImageLeft = (width - Image1.width()) / 2;
    ImageTop = (height - Image1.height()) / 2;
    mdiClient->viewport()->update();
    if (LastClientWidth != -1) {
        // Children docked against the right or bottom edge stay docked.
        for (QMdiSubWindow *sub : mdiClient->subWindowList()) {
            if (sub->isMaximized())
                continue;
            // A child docks by exact match only. With an old width of 800, a child at 600 that is
            // 200 wide touches the edge; when the client grows to 1000 it moves to 800. A child
            // one pixel short of the edge stays put.
            QRect g = sub->geometry();
            if (g.left() + g.width() == LastClientWidth)
                g.moveLeft(width - g.width());
            if (g.top() + g.height() == LastClientHeight)
                g.moveTop(height - g.height());
            if (g != sub->geometry())
                sub->setGeometry(g);
        }
    }
    // Sizes seen before the first show belong to a window without its real place, so they are not
    // taken as the measure for docking.
    if (shownOnce) {
        LastClientWidth = width;
        LastClientHeight = height;
    }
}

// ---------------------------------------------------------------- other operations

void TMainForm::ShowHelpTopic(const QString &topic)
{
    // Help pages lie beside the program when they are installed.
    const QString page = ProgramDir + QStringLiteral("help/") + topic + QStringLiteral(".html");
    // Filled by the failed check or by the failed opening, so that the one message box below can
    // give the reason in either case.
    QString why;
    if (!QFile::exists(page))
        why = QStringLiteral("The help pages are not installed.");
    else if (OpenWithDesktop(QUrl::fromLocalFile(page), why))
        return;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Help - Corvantel"),
                    QStringLiteral("The help page '%1' could not be opened.\n\n%2").arg(page, why), QMessageBox::Ok, this);
    // The text contains a path and a reason from outside; with automatic detection, characters
    // such as < in them could be read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool TMainForm::ChooseTerminalFont(LogFont &font, QWidget *owner)
{
    bool chosen = false;
    const QFont picked = QFontDialog::getFont(&chosen, TermQFont(font), owner ? owner : this, QString(),
                                              QFontDialog::MonospacedFonts);
    // Cancel leaves the caller's font as it was; no field is written before this point.
    if (!chosen)
        return false;
    // The size below is taken from QFontInfo because a font picked in points reports -1 as its own
    // pixelSize. The lower limit of 1 keeps the height from becoming 0.
    font.SetFace(picked.family());
    // A negative height is the character height in pixels.
    font.height = -std::max(1, QFontInfo(picked).pixelSize());
    font.width = 0;
    font.weight = static_cast<int32_t>(picked.weight());
    font.italic = picked.italic() ? 1 : 0;
    font.underline = picked.underline() ? 1 : 0;
    font.strikeOut = picked.strikeOut() ? 1 : 0;
    return true;
}

void TMainForm::ShowProfilesWindow()
{
    ShowProfilesEditor(this);
}

void TMainForm::SessionWindowsRestored()
{
    // The list is in order of creation and is walked backwards, so the newest session window hears
    // of it first.
    const QList<QMdiSubWindow *> children = mdiClient->subWindowList();
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (TSessionWindow *w = SessionWindowOf(*it))
            w->WindowsRestored();
}

void TMainForm::KillSplashScreenTimerTimer()
{
    KillSplashScreenTimer->stop();
    TSplashScreenForm *splash = SplashScreenForm();
    if (splash && splash->isVisible()) {
        splash->close();
        SetSplashScreenForm(nullptr);
    }
}

void TMainForm::WSClockTimerTimer()
{
    const QLocale locale;
    WSClockPanel->setText(locale.toString(QTime::currentTime(), QLocale::ShortFormat));
    WSClockPanel->setToolTip(locale.toString(QDate::currentDate(), QLocale::LongFormat));
    // Wide enough for the widest time of the locale's format in the
    // desktop's font, so the panel keeps one width all day.
    QString widest = locale.toString(QTime(23, 58, 58), QLocale::ShortFormat);
    for (QChar &c : widest)
        if (c.isDigit())
            c = QLatin1Char('8');
    const int width = WSClockPanel->fontMetrics().horizontalAdvance(widest) + 2 * WSClockPanel->frameWidth() + 8;
    WSClockPanel->setFixedWidth(std::max(42, std::max(width, WSClockPanel->sizeHint().width())));
}

void TMainForm::ApplyClockOption()
{
    WSClockTimerTimer();
    const bool visible = TestGlobalFlag(GlobalFlag::ClockOnSwitchBar);
    // A widget in a toolbar is shown and hidden through the action the bar made for it; setVisible
    // on the panel itself would not last. The text was set just before, so the panel does not
    // appear with an old time.
    if (auto *action = qobject_cast<QAction *>(WSClockPanel->property("clockAction").value<QObject *>()))
        action->setVisible(visible);
    if (visible)
        WSClockTimer->start();
    else
        WSClockTimer->stop();
}

// ---------------------------------------------------------------- opening profiles

uint32_t ColourSchemeBackground(int32_t tag)
{
    const platform::RegistryIniFile ini(QString::fromLatin1(platform::ProductKey));
    int32_t count = 0;
    ColourSchemes::Sections(ini, nullptr, &count);
    for (int32_t i = 0; i < count; ++i) {
        const QString section = QStringLiteral("ColourScheme%1").arg(i);
        if (ini.ReadInteger(section, QStringLiteral("Tag"), 0) != tag)
            continue;
        const int32_t colour = ini.ReadInteger(section, QStringLiteral("Val0"), -1);
        return colour == -1 ? 0 : static_cast<uint32_t>(colour);
    }
    return 0;
}

void TMainForm::OfferSavedSessionImport()
{
    // Offered once per user, whatever the answer.
    platform::RegistryKey key;
    // If the answer could not be remembered, the question is not asked at all; otherwise it would
    // return at every start.
    if (!key.OpenKey(QStringLiteral("\\") + QLatin1String(platform::ProductKey), true))
        return;
    if (key.ReadInteger(QStringLiteral("AskedAboutPutty")).value_or(0) != 0)
        return;
    // Noted before the question appears, so that a program ended while the question is open does
    // not ask again.
    key.WriteInteger(QStringLiteral("AskedAboutPutty"), 1);
    key.CloseKey();

    const QDir folder(PuttySessionsFolder());
    const QStringList sessions = folder.entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
    if (sessions.isEmpty())
        return;
    if (QMessageBox::question(this, QStringLiteral("Import PuTTY settings? - Corvantel"),
                              QStringLiteral("Corvantel has detected that you have saved settings from a PuTTY "
                                             "installation on this machine.  Would you like to import these settings "
                                             "into Corvantel as Connection Profiles?"),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // A tree of its own, loaded and freed here. Startup loaded its tree earlier, so the imported
    // profiles take no part in this start's automatic connections.
    _conprofile *root = LoadProfiles(MainInteractor);
    if (!root)
        return;
    // The new folder starts as a copy of the root, so it has the root's settings, and then gets
    // its own id and name. It is appended after the root's last child; from then on it belongs to
    // the tree and is freed with it.
    _conprofile *import = CopyProfile(root);
    if (!import) {
        FreeProfiles(root);
        return;
    }
    import->id = IssueProfileId();
    import->parent = root;
    import->name = QStringLiteral("PuTTY-Import");
    _conprofile **link = &root->firstchild;
    while (*link)
        link = &(*link)->nextsibling;
    *link = import;

    const QScreen *screen = QGuiApplication::primaryScreen();
    const int dpiY = screen ? int(std::lround(screen->logicalDotsPerInchY())) : 96;
    for (const QString &name : sessions) {
        PuttySession session;
        // A session that cannot be read or converted is left out, and the others are still
        // imported.
        if (!session.Read(folder.filePath(name)))
            continue;
        _conprofile *p = ImportPuttySession(session, name, import, MainInteractor, dpiY);
        if (!p)
            continue;
        // First child: the folder lists the sessions in reverse.
        p->parent = import;
        // Each profile goes in front of the one before, so files listed as C, B, A end up as A, B,
        // C.
        p->nextsibling = import->firstchild;
        import->firstchild = p;
    }
    SaveProfiles(MainInteractor, root, root);
    FreeProfiles(root);
}

void TMainForm::RegisterAppUserModelID()
{
    // The desktop groups the windows under the desktop file that carries
    // the most-connected actions.
    QGuiApplication::setDesktopFileName(QLatin1String(AppUserModelId));
}

// Counts one more use of the profile and writes the desktop file with the most-connected profiles
// anew. A failure is reported but returns nothing to the caller, so the connection goes on.
void TMainForm::UpdateJumpList(_conprofile *profile, _conprofile *tree)
{
    if (!profile)
        return;
    ++profile->connectcount;
    // Without a tree (a reconnect, a clone) the count lives in a copy only:
    // the list comes from the stored counts.
    _conprofile *loaded = nullptr;
    _conprofile *root = tree ? GetRootProfile(tree) : (loaded = LoadProfiles(MainInteractor));
    std::vector<_conprofile *> listed;
    if (root)
        CollectMostConnected(root, listed, JumpListSlots);
    // With nothing to list, the file already there is kept.
    if (!listed.empty()) {
        const QString path = JumpListDesktopPath();
        const QByteArray file = JumpListDesktopFile(listed, QCoreApplication::applicationFilePath(),
                                                    QCoreApplication::applicationName());
        if (path.isEmpty() || !platform::EnsureDir(QFileInfo(path).path()) ||
            !platform::WriteFileAtomically(path, file))
            QMessageBox::warning(this, QStringLiteral("Updating jumplist failed"), QStringLiteral("Commit failed"));
    }
    // Only a tree loaded in this call is freed; one handed in stays the caller's.
    if (loaded)
        FreeProfiles(loaded);
}

// Decides which profiles a request opens, by the profile's own connect action or by allChildren.
// The result is false as soon as one connection cannot be made; windows opened before that stay
// open.
bool TMainForm::ConnectProfile(_conprofile *profile, _conprofile *tree, bool noJumpListUpdate, uint8_t direction,
                               const QString &destination, const QString &source, bool asSCP, bool allChildren)
{
    if (!profile)
        return false;
    // A request for all children overrides the stored action: 0 opens the profile itself, 1 its
    // first child, 2 each of its children.
    const int32_t action = allChildren ? 2 : profile->connectaction;
    switch (action) {
    case 0:
        if (!noJumpListUpdate)
            UpdateJumpList(profile, tree);
        return ConnectProfileNow(profile, asSCP, direction, destination, source);
    case 1:
        if (!profile->firstchild)
            return false;
        if (!noJumpListUpdate)
            UpdateJumpList(profile->firstchild, tree);
        // The child is opened directly and its own connect action is not looked at, unlike under
        // action 2.
        return ConnectProfileNow(profile->firstchild, asSCP, direction, destination, source);
    case 2:
        if (!noJumpListUpdate)
            UpdateJumpList(profile, tree);
        // Each child follows its own action, so a folder inside the folder can open its children
        // in turn. Only the outer profile is counted for the jump list, as the children are called
        // with the update off. A folder without children opens nothing and returns true.
        for (_conprofile *child = profile->firstchild; child; child = child->nextsibling)
            if (!ConnectProfile(child, tree, true, direction, destination, source, asSCP, false))
                return false;
        return true;
    default:
        QMessageBox::critical(this, QStringLiteral("Internal Error - Corvantel"),
                              QStringLiteral("Corvantel has suffered an internal error while connecting to this "
                                             "host.  Please close Corvantel and try again."));
        return false;
    }
}

// Builds the one argument from which a new instance opens the same connection. A stored profile is
// named by its number: id 12 becomes profnum and 12, with scp in front for file copying. A profile
// with showhost set is spelled out with user, host, port and options, and leaves out the password.
QString NewInstanceArgument(const _conprofile *profile, bool asSCP)
{
    if (!profile->showhost)
        return (asSCP ? QStringLiteral("scp") : QString()) + QStringLiteral("profnum://") +
               QString::number(profile->id);
    // Indexed by the protocol number, so the spelled-out form works for 0 to 2 only;
    // ConnectProfileNow keeps other protocols away from here.
    static const char *const schemes[] = {"telnet", "ssh", "scp"};
    QString text = QString::fromLatin1(schemes[profile->protocol]) + QStringLiteral("://") + EncodeUrlField(profile->username) +
                   QLatin1Char('@') + profile->host + QLatin1Char(':') + QString::number(profile->port);
    text += (profile->flags & ProfileFlag::UTF8) ? QStringLiteral("?utf8") : QStringLiteral("?noutf8");
    text += (profile->flags & ProfileFlag::NoSocks) ? QStringLiteral("?disablesocks")
                                                    : QStringLiteral("?nodisablesocks");
    text += profile->terminaltype == 0   ? QStringLiteral("?linux")
            : profile->terminaltype == 1 ? QStringLiteral("?vt100")
                                         : QStringLiteral("?xterm");
    return text;
}

bool TMainForm::ConnectProfileNow(_conprofile *profile, bool asSCP, uint8_t direction, const QString &destination,
                                  const QString &source)
{
    Hooks &hooks = GetHooks();
    // The windows outlive the tree the profile came from, so they work on a copy. Each path below
    // must either free the copy or pass it on: to the file-copy form or to the session window.
    _conprofile *copy = CopyProfile(profile);
    if (!copy)
        return false;
    // A serial connection goes to a port, so an empty host is right for it.
    if (copy->host.isEmpty() && copy->protocol != Protocols::Serial) {
        QMessageBox::warning(this, QStringLiteral("No host name - Corvantel"),
                             QStringLiteral("The selected profile has a blank hostname.  Please supply a host "
                                            "name, or select another profile."));
        FreeProfiles(copy);
        return false;
    }

    // Emulate SDI: every connection after the first gets an instance of its
    // own. A temporary serial or direct-transfer profile has no URL form and
    // opens here.
    const bool temporaryWithoutScheme = copy->showhost && (copy->protocol < 0 || copy->protocol > 2);
    // The first connection still opens in this window, as the workspace is empty then.
    if (TestGlobalFlag(GlobalFlag::EmulateSDI) && !mdiClient->subWindowList().isEmpty() && !temporaryWithoutScheme) {
        // The argument goes to the program as one word, never through a
        // shell; the password is never put on a command line.
        QProcess::startDetached(QCoreApplication::applicationFilePath(), {NewInstanceArgument(copy, asSCP)});
        FreeProfiles(copy);
        return true;
    }

    // A request for file copying wins over the profile's stored protocol. The form keeps the copy,
    // so it is freed only when there is no hook to take it.
    if (copy->protocol == Protocols::SCP || asSCP) {
        if (hooks.OpenSCPForm) {
            hooks.OpenSCPForm(this, copy);
            return true;
        }
        FreeProfiles(copy);
        return false;
    }
    if (copy->protocol == Protocols::SCPTransfer) {
        const bool queued = static_cast<bool>(hooks.QueueSCPTransfer);
        if (queued)
            hooks.QueueSCPTransfer(this, copy, direction, destination, source);
        // Freed right after the hook returns, so the hook must take over what it needs during the
        // call and keep no pointer to the profile.
        FreeProfiles(copy);
        return queued;
    }

    // The scheme's background is looked up before the window is made, so that it starts in its own
    // colour and not in another one that would flash first.
    TSessionWindow *window = NewSessionWindow(ColourSchemeBackground(copy->colourscheme));
    window->repaint();
    window->SetProfile(copy);
    UpdateMenuItems(nullptr);
    return true;
}

// Gives each session window the next number; numbers are not reused within a run. The colour is
// taken apart from the low byte up: 0x00FF8000 gives red 0, green 128 and blue 255.
TSessionWindow *TMainForm::NewSessionWindow(uint32_t backgroundColour)
{
    ++SessionCounter;
    // Colours are stored as 0x00BBGGRR.
    const QColor colour(backgroundColour & 0xFF, (backgroundColour >> 8) & 0xFF, (backgroundColour >> 16) & 0xFF);
    // Made hidden: it shows itself when its terminal first sizes it.
    return new TSessionWindow(nullptr, false, SessionCounter, colour);
}

void TMainForm::UpdateStoredProfileColourScheme(uint32_t profileId, uint32_t created, int tag)
{
    UpdateStoredProfileById(profileId, created, [tag](_conprofile *stored) { stored->colourscheme = tag; });
}

void TMainForm::ConnectProfile(_conprofile *profile, bool asSCP)
{
    // For callers without a tree: the jump list is left alone, and the profile's own connect
    // action decides what opens.
    ConnectProfile(profile, nullptr, true, 0, QString(), QString(), asSCP, false);
}

void TMainForm::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowTitleChange && !captionCheckPending &&
        !TestGlobalFlag(GlobalFlag::EmulateSDI)) {
        // The workspace writes a maximised child's title into this window's
        // caption itself, and puts the old caption back on restoring; the
        // caption is made again from what is maximised now.
        captionCheckPending = true;
        // Left to the event loop, so the title change under way is finished first. The pending
        // flag makes several changes in a row lead to one check.
        QTimer::singleShot(0, this, [this] {
            captionCheckPending = false;
            UpdateMainCaption();
        });
        return;
    }
    if (event->type() != QEvent::WindowStateChange || !isMinimized())
        return;
    const auto *change = static_cast<QWindowStateChangeEvent *>(event);
    // Other state changes can arrive while the window is already minimised; only the step into
    // that state counts, or the state remembered for the tray would itself be minimised.
    if (change->oldState() & Qt::WindowMinimized)
        return;
    if (!TestGlobalFlag(GlobalFlag::MinimiseToTray))
        return;
    StateBeforeTray = change->oldState();
    // Hidden once the minimising is over.
    QTimer::singleShot(0, this, [this] {
        // The user may have restored the window before this runs, or it may already be in the
        // tray.
        if (isMinimized() && !InTray)
            MinimiseToTray();
    });
}

// ---------------------------------------------------------------- events

bool TMainForm::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ApplicationDeactivate:
    case QEvent::Resize:
    case QEvent::Enter:
    case QEvent::MouseMove:
    case QEvent::HoverMove:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::WindowStateChange:
    case QEvent::Move:
        break;
    default:
        return false;
    }
    if (type == QEvent::KeyPress || type == QEvent::KeyRelease) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Repeats from a key held down are skipped, so the flag changes only with a real press or
        // release.
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && !key->isAutoRepeat())
            TabKeyHeld = type == QEvent::KeyPress;
        if (type == QEvent::KeyRelease)
            return false;
    } else if (type == QEvent::ApplicationDeactivate) {
        // A release while another program is active never reaches us.
        TabKeyHeld = false;
        return false;
    }
    // The same key press also passes through the native window object, which is no widget. Without
    // this test the walk could step twice, and the cast below would be wrong.
    if (type == QEvent::KeyPress && (watched->isWidgetType())) {
        // Ctrl+Tab and Ctrl+Shift+Tab in the workspace walk the bar.
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && (key->modifiers() & Qt::ControlModifier) &&
            mdiClient->isAncestorOf(static_cast<QWidget *>(watched))) {
            // Shift with Tab can arrive as Backtab or as Tab with the Shift modifier, so either
            // one walks backwards. The key is swallowed so that the terminal does not receive it
            // too.
            WalkSwitchBar(ActiveChild(), key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier));
            return true;
        }
        return false;
    }
    if (watched == SwitchPanel) {
        if (type == QEvent::Resize)
            LayoutSwitchButtons(false);
        return false;
    }
    if (watched == MainMenu) {
        if (FullScreen && !MenuSlidIn) {
            if (type == QEvent::Enter || type == QEvent::MouseMove || type == QEvent::HoverMove)
                SlideMenuIn(false);
            else if (type == QEvent::Shortcut)
                SlideMenuIn(true); // Alt and a menu's access key
        }
        return false;
    }
    if (auto *menu = qobject_cast<QMenu *>(watched); menu && type == QEvent::MouseButtonRelease) {
        // A folder of a profiles menu connects on its own click.
        const auto *mouse = static_cast<QMouseEvent *>(event);
        QAction *item = menu->actionAt(mouse->position().toPoint());
        // By default a click on an item with a submenu only opens that submenu. The property marks
        // the items that stand for a profile, so folders in other menus keep the normal behaviour.
        if (item && item->menu() && item->property(MenuProfileProperty).isValid()) {
            // Closing one popup makes the menu below it the active one, so asking again each time
            // closes the whole chain.
            for (QWidget *popup = QApplication::activePopupWidget(); popup; popup = QApplication::activePopupWidget())
                popup->close();
            // Runs after the menus have closed. The action may be deleted in between, and the
            // QPointer then hands the handler null and not a dead pointer.
            QMetaObject::invokeMethod(this, [this, item = QPointer<QAction>(item)] { ProfileMenuItemClick(item); },
                                      Qt::QueuedConnection);
            return true;
        }
        return false;
    }
    if (auto *sub = qobject_cast<QMdiSubWindow *>(watched)) {
        const int index = IndexOfWindow(sub->widget() ? sub->widget() : sub);
        if (index < 0)
            return false;
        switch (type) {
        case QEvent::WindowStateChange:
            if (sub->isMinimized()) {
                const auto *change = static_cast<QWindowStateChangeEvent *>(event);
                // Noted only on the step into the minimised state, so the entry keeps how the
                // window looked before, for when it is brought back.
                if (!(change->oldState() & Qt::WindowMinimized))
                    SwitchEntries[size_t(index)].wasMaximised = (change->oldState() & Qt::WindowMaximized) != 0;
            }
            break;
        case QEvent::MouseButtonPress:
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
                // A press on the frame may begin a drag or a resize. The size at this moment lets
                // the move case tell them apart: pulling the left edge moves the window too, but
                // also changes its size.
                snapping = sub;
                snapSize = sub->size();
                snapOffset = QPoint(-1000, 0);
            }
            break;
        case QEvent::MouseButtonRelease:
            snapping = nullptr;
            break;
        case QEvent::Move:
            // Only a drag by the frame: a resize changes the size too.
            if (snapping == sub && !snapBusy && sub->size() == snapSize && !sub->isMaximized() &&
                !sub->isMinimized() && (QApplication::mouseButtons() & Qt::LeftButton)) {
                QRect rect = sub->geometry();
                SnapWindowRect(sub, rect);
                if (rect.topLeft() != sub->pos()) {
                    // The correcting move raises another move event that comes through this
                    // filter; the flag stops it from being snapped again in a recursion.
                    snapBusy = true;
                    sub->move(rect.topLeft());
                    snapBusy = false;
                }
            }
            break;
        default:
            break;
        }
    }
    return false;
}
