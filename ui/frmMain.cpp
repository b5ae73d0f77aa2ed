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
#include "session/forms/ProfileIcons.h"
#include "session/forms/frmFind.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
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

TMainForm *MainForm = nullptr;

namespace {

constexpr const char *ProductKeyPath = "\\Software\\Velmora Works\\Corvantel";

// Finds out on a worker thread whether printers exist, so that a slow
// printing system never holds up the first paint; the hint goes to the
// button on the GUI thread, and only while the button still exists.
class PrinterThread : public QThread {
public:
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
        present->store(!printers.isEmpty());
    }

private:
    static void ApplyHint(const QPointer<QToolButton> &target, const QString &hint)
    {
        if (target)
            target->setToolTip(hint);
    }

    QPointer<QToolButton> button;
    std::atomic<bool> *present;
};

// The session window of an MDI child.
TSessionWindow *SessionWindowOf(QMdiSubWindow *sub)
{
    if (!sub)
        return nullptr;
    if (auto *w = qobject_cast<TSessionWindow *>(sub))
        return w;
    return qobject_cast<TSessionWindow *>(sub->widget());
}

} // namespace

// ---------------------------------------------------------------- MDI client

TMdiClient::TMdiClient(TMainForm *owner) : QMdiArea(owner), owner(owner)
{
    setBackground(Qt::NoBrush);
}

void TMdiClient::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    owner->PaintClientBackground(painter, viewport()->rect());
    (void)event;
}

void TMdiClient::resizeEvent(QResizeEvent *event)
{
    QMdiArea::resizeEvent(event);
    owner->FormResize();
}

// ---------------------------------------------------------------- main window

TMainForm::Hooks &TMainForm::GetHooks()
{
    static Hooks hooks;
    return hooks;
}

TMainForm::TMainForm(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QString::fromLatin1(ProductName));
    setMinimumSize(340, 150);
    InitRandom();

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
    for (const WindowSwitchEntry &entry : SwitchEntries)
        if (entry.window)
            disconnect(entry.window, nullptr, this, nullptr);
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
    if (MainForm == this)
        MainForm = nullptr;
    if (&SessionHost() == this)
        SetSessionWindowHost(nullptr);
}

void TMainForm::ConvertLinuxFontItemClick()
{
    // The open dialog remembers its folder between commands; it starts in
    // the user's documents.
    static QString folder;
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open Linux font file - Corvantel"), folder,
                                                      QStringLiteral("Linux font files (*.fnt)"));
    if (path.isEmpty())
        return;
    folder = QFileInfo(path).path();
    ConvertLinuxFont(path, LinuxFontName(path), this);
}

// ---------------------------------------------------------------- the command table

namespace {

// A command of a unit that is not part of this window: it runs the unit's
// hook and stays disabled while the hook is unset.
template <std::function<void(TMainForm *)> TMainForm::Hooks::*Hook>
void RunHook(TMainForm &form, bool)
{
    if (TMainForm::GetHooks().*Hook)
        (TMainForm::GetHooks().*Hook)(&form);
}

template <std::function<void(TMainForm *)> TMainForm::Hooks::*Hook>
CommandState HookState(TMainForm &, const ActiveChildState &)
{
    return {bool(TMainForm::GetHooks().*Hook)};
}

CommandState WithSession(TMainForm &, const ActiveChildState &active)
{
    return {active.session != nullptr};
}

CommandState WithChild(TMainForm &, const ActiveChildState &active)
{
    return {active.any};
}

const ToolbarSlot Toolbar[] = {
    {"SessionConnectionProfilesTool"},
    {"SessionQuickConnectTool"},
    {"SessionDisconnectTool"},
    {"SessionCloneTool"},
    {"SessionCloneSCPSSHTool"},
    {"SessionLogTextTool"},
    {"SessionPrintTool"},
    {nullptr},
    {"EditCopyTool"},
    {"EditPasteTool"},
    {"EditCopyAndPasteTool"},
    {"EditFindTextTool"},
    {"EditFindNextTool"},
    {"EditSelectAllTerminalTool", true},
    {"EditSelectAllScrollbackTool", true},
    {nullptr},
    {"FormatChangeFontTool"},
    {"FormatColourSchemesTool"},
    {"ViewSCPTransfersTool"},
    {"ToolsOptionsTool"},
    {"HelpContentsTool"},
};

} // namespace

const std::vector<MainCommand> &TMainForm::CommandTable()
{
    using K = MainCommand::Kind;
    using H = Hooks;
    using S = QStyle;
    static const std::vector<MainCommand> table = {
        // Session
        {.menu = "&Session", .id = "SessionConnectionProfilesItem", .caption = "Connection &Profiles...",
         .shortcut = Qt::ALT | Qt::Key_N, .tool = "SessionConnectionProfilesTool", .toolHint = "Connection Profiles",
         .toolTheme = "document-open", .toolIcon = S::SP_DirOpenIcon,
         .run = [](TMainForm &f, bool) { f.ShowProfilesWindow(); }},
        {.menu = "&Session", .id = "SessionQuickConnectItem", .caption = "&Quick Connection...",
         .shortcut = Qt::ALT | Qt::Key_Q, .tool = "SessionQuickConnectTool", .toolHint = "Quick Connection",
         .toolIcon = S::SP_FileDialogNewFolder, .run = RunHook<&H::QuickConnect>, .state = HookState<&H::QuickConnect>},
        {.kind = K::Separator, .menu = "&Session"},
        {.menu = "&Session", .id = "SessionCloneItem", .caption = "&Clone Session", .shortcut = Qt::ALT | Qt::Key_Y,
         .tool = "SessionCloneTool", .toolHint = "Clone Session", .toolIcon = S::SP_FileDialogContentsView,
         .run = [](TMainForm &f, bool) { f.CloneActiveChild(false); },
         .state = [](TMainForm &, const ActiveChildState &a) -> CommandState {
             return {a.session || (a.scp && GetHooks().CloneSCPSession)};
         }},
        {.menu = "&Session", .id = "SessionCloneSCPSSHItem", .caption = "Clone as &SCP/SSH Session",
         .tool = "SessionCloneSCPSSHTool", .toolHint = "Clone as SCP/SSH Session",
         .toolIcon = S::SP_FileDialogDetailedView, .run = [](TMainForm &f, bool) { f.CloneActiveChild(true); },
         .state = [](TMainForm &, const ActiveChildState &a) -> CommandState {
             return {(a.scp && GetHooks().CloneSCPSession) || (a.session && a.session->IsSSHSession())};
         }},
        {.menu = "&Session", .id = "SessionDisconnectItem", .caption = "&Disconnect", .tool = "SessionDisconnectTool",
         .toolHint = "Disconnect", .toolTheme = "process-stop", .toolIcon = S::SP_DialogCloseButton,
         .run =
             [](TMainForm &f, bool) {
                 if (QMdiSubWindow *sub = f.mdiClient->currentSubWindow())
                     sub->close();
             },
         .state = [](TMainForm &, const ActiveChildState &a) -> CommandState { return {a.session || a.scp}; }},
        {.kind = K::Separator, .menu = "&Session"},
        {.menu = "&Session", .id = "SessionLogTextItem", .caption = "&Log Text", .shortcut = Qt::ALT | Qt::Key_L,
         .checkable = true, .tool = "SessionLogTextTool", .toolHint = "Log Text", .toolIcon = S::SP_FileIcon,
         .run =
             [](TMainForm &f, bool) {
                 QPointer<TSessionWindow> session = f.ActiveSession();
                 if (!session)
                     return;
                 session->ToggleLogging();
                 if (session)
                     f.WindowActivated(session.data());
             },
         .state = [](TMainForm &, const ActiveChildState &a) -> CommandState {
             return {a.session != nullptr, a.session && a.session->IsLogging()};
         }},
        {.menu = "&Session", .id = "SessionPrintItem", .caption = "P&rint...", .shortcut = Qt::ALT | Qt::Key_P,
         .tool = "SessionPrintTool", .toolHint = "Print", .toolTheme = "document-print", .toolIcon = S::SP_DriveHDIcon,
         .run = [](TMainForm &f, bool fromTool) { f.SessionPrintItemClick(fromTool); },
         .state = [](TMainForm &f, const ActiveChildState &a) -> CommandState {
             return {f.PrintersPresent && a.session};
         }},
        {.kind = K::Separator, .menu = "&Session"},
        {.menu = "&Session", .id = "SessionExitItem", .caption = "E&xit", .run = [](TMainForm &f, bool) { f.close(); }},

        // Edit
        {.menu = "&Edit", .id = "EditCopyItem", .caption = "&Copy", .shortcut = Qt::ALT | Qt::Key_C,
         .tool = "EditCopyTool", .toolHint = "Copy", .toolTheme = "edit-copy", .toolIcon = S::SP_FileLinkIcon,
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->CopySelection(); }); },
         .state = [](TMainForm &, const ActiveChildState &a) -> CommandState {
             return {a.session && a.session->HasSelection()};
         }},
        {.menu = "&Edit", .id = "EditPasteItem", .caption = "&Paste", .shortcut = Qt::ALT | Qt::Key_V,
         .tool = "EditPasteTool", .toolHint = "Paste", .toolTheme = "edit-paste", .toolIcon = S::SP_DialogApplyButton,
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->PasteClipboard(); }); },
         .state = [](TMainForm &f, const ActiveChildState &a) -> CommandState {
             return {a.session && f.clipboardHasText};
         }},
        {.menu = "&Edit", .id = "EditCopyAndPasteItem", .caption = "Copy &and Paste", .shortcut = Qt::ALT | Qt::Key_B,
         .tool = "EditCopyAndPasteTool", .toolHint = "Copy and Paste", .toolIcon = S::SP_DialogSaveButton,
         .run =
             [](TMainForm &f, bool) {
                 f.ForActiveSession([](TSessionWindow *w) {
                     w->CopySelection();
                     w->PasteClipboard();
                 });
             },
         .state = [](TMainForm &, const ActiveChildState &a) -> CommandState {
             return {a.session && a.session->HasSelection()};
         }},
        {.kind = K::Separator, .menu = "&Edit"},
        {.menu = "&Edit", .id = "EditSelectAllTerminalItem", .caption = "Select A&ll", .shortcut = Qt::ALT | Qt::Key_A,
         .tool = "EditSelectAllTerminalTool", .toolHint = "Select All", .toolTheme = "edit-select-all",
         .toolIcon = S::SP_FileDialogListView,
         .run =
             [](TMainForm &f, bool) {
                 // Not while another top-level window (a detached session) is active.
                 QWidget *active = QApplication::activeWindow();
                 if (active && active != &f)
                     return;
                 f.ForActiveSession([](TSessionWindow *w) { w->SelectAll(false); });
             },
         .state = WithSession},
        {.menu = "&Edit", .id = "EditSelectAllScrollbackItem", .caption = "Select All (&Scrollback)",
         .tool = "EditSelectAllScrollbackTool", .toolHint = "Select All (Scrollback)", .toolTheme = "edit-select-all",
         .toolIcon = S::SP_FileDialogListView,
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->SelectAll(true); }); },
         .state = WithSession},
        {.kind = K::Separator, .menu = "&Edit"},
        {.menu = "&Edit", .id = "EditFindTextItem", .caption = "&Find Text...", .shortcut = Qt::ALT | Qt::Key_F,
         .tool = "EditFindTextTool", .toolHint = "Find Text", .toolTheme = "edit-find",
         .toolIcon = S::SP_FileDialogInfoView,
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->FindText(false); }); },
         .state = WithSession},
        {.menu = "&Edit", .id = "EditFindNextItem", .caption = "Find &Next", .shortcut = Qt::ALT | Qt::Key_F3,
         .tool = "EditFindNextTool", .toolHint = "Find Next", .toolTheme = "go-next", .toolIcon = S::SP_ArrowForward,
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->FindText(true); }); },
         .state = [](TMainForm &, const ActiveChildState &a) -> CommandState {
             return {a.session && a.session->HasSearchText()};
         }},
        {.kind = K::Separator, .menu = "&Edit"},
        {.menu = "&Edit", .id = "EditInputBarItem", .caption = "&Input Bar", .shortcut = Qt::ALT | Qt::Key_U,
         .checkable = true,
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->ToggleInputBar(); }); },
         .state = [](TMainForm &, const ActiveChildState &a) -> CommandState {
             return {a.session != nullptr, a.session && !a.session->InputBar()->isHidden()};
         }},

        // View
        {.menu = "V&iew", .id = "ViewToolbarItem", .caption = "&Toolbar", .checkable = true,
         .run = [](TMainForm &f, bool) { f.MainToolbar->setVisible(f.ViewToolbarItem->isChecked()); },
         .state = [](TMainForm &f, const ActiveChildState &) -> CommandState { return {!f.FullScreen}; }},
        {.menu = "V&iew", .id = "ViewWindowSwitchBarItem", .caption = "&Window-switching Bar", .checkable = true,
         .run = [](TMainForm &f, bool) { f.WindowSwitchBar->setVisible(f.ViewWindowSwitchBarItem->isChecked()); },
         .state = [](TMainForm &f, const ActiveChildState &) -> CommandState { return {!f.FullScreen}; }},
        {.menu = "V&iew", .id = "ViewSCPTransfersItem", .caption = "&SCP Transfers", .checkable = true,
         .tool = "ViewSCPTransfersTool", .toolHint = "SCP Transfers", .toolIcon = S::SP_ArrowDown,
         .run =
             [](TMainForm &f, bool fromTool) {
                 // The check follows the transfer window's life, not the click.
                 QAction *a = fromTool ? f.ViewSCPTransfersTool : f.ViewSCPTransfersItem;
                 a->setChecked(!a->isChecked());
                 if (GetHooks().ToggleSCPTransfers)
                     GetHooks().ToggleSCPTransfers(&f);
             },
         .state = [](TMainForm &f, const ActiveChildState &) -> CommandState {
             bool shown = false;
             for (QWidget *top : QApplication::topLevelWidgets())
                 if (top->inherits("TSCPTransferForm") && top->isVisible())
                     shown = true;
             for (const WindowSwitchEntry &entry : f.SwitchEntries)
                 if (entry.kind == SwitchWindowKind::Transfers && entry.window && entry.window->isVisible())
                     shown = true;
             return {bool(GetHooks().ToggleSCPTransfers), shown};
         }},
        {.kind = K::Separator, .menu = "V&iew"},
        {.menu = "V&iew", .id = "ViewDetachItem", .caption = "D&etach",
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->DetachMenuItemClick(); }); },
         .state = WithSession},
        {.menu = "V&iew", .id = "ViewFullScreenItem", .caption = "&Full Screen", .shortcut = Qt::ALT | Qt::Key_F11,
         .checkable = true, .run = [](TMainForm &f, bool) { f.ViewFullScreenItemClick(); },
         .state = [](TMainForm &f, const ActiveChildState &) -> CommandState { return {true, f.FullScreen}; }},

        // Format
        {.menu = "F&ormat", .id = "FormatChangeFontItem", .caption = "Change &Font...", .shortcut = Qt::ALT | Qt::Key_D,
         .tool = "FormatChangeFontTool", .toolHint = "Change Font", .toolTheme = "preferences-desktop-font",
         .toolIcon = S::SP_DesktopIcon,
         .run =
             [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->ChangeFontMenuItemClick(); }); },
         .state = WithSession},
        {.menu = "F&ormat", .id = "FormatColourSchemesItem", .caption = "&Colour Schemes...",
         .tool = "FormatColourSchemesTool", .toolHint = "Colour Schemes", .toolIcon = S::SP_DialogResetButton,
         .run = [](TMainForm &f, bool) { f.FormatColourSchemesItemClick(); }},

        // Tools
        {.menu = "&Tools", .id = "ToolsChangeConnectionProfilesPasswordItem",
         .caption = "C&hange Connection Profiles Password...", .run = RunHook<&H::ChangeProfilesPassword>,
         .state = HookState<&H::ChangeProfilesPassword>},
        {.menu = "&Tools", .id = "ToolsExportProfilesItem", .caption = "E&xport Profiles...",
         .run = RunHook<&H::ExportProfiles>, .state = HookState<&H::ExportProfiles>},
        {.menu = "&Tools", .id = "ToolsImportProfilesItem", .caption = "Im&port Profiles...",
         .run = RunHook<&H::ImportProfiles>, .state = HookState<&H::ImportProfiles>},
        {.kind = K::Separator, .menu = "&Tools"},
        {.menu = "&Tools", .id = "ToolsKeyboardMappingsItem", .caption = "Manage &Keyboard Mappings...",
         .run =
             [](TMainForm &, bool) {
                 if (KeyboardRedefForm)
                     KeyboardRedefForm->exec();
             }},
        {.menu = "&Tools", .id = "ToolsManageKeypairsItem", .caption = "&Manage Keypairs...",
         .run = RunHook<&H::ManageKeypairs>, .state = HookState<&H::ManageKeypairs>},
        {.menu = "&Tools", .id = "ToolsSSHAlgorithmPreferencesItem", .caption = "&SSH Algorithm Preferences...",
         .run = RunHook<&H::SSHAlgorithmPreferences>, .state = HookState<&H::SSHAlgorithmPreferences>},
        {.kind = K::Submenu, .menu = "&Tools", .id = "ToolsTerminalItem", .caption = "&Terminal", .state = WithSession},
        {.menu = "&Terminal", .id = "TerminalSendAnswerbackItem", .caption = "Send &Answerback",
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->SendVirtualKey(3); }); },
         .state = WithSession},
        {.menu = "&Terminal", .id = "TerminalSendKeypadMinusItem", .caption = "Send Keypad &-",
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->SendVirtualKey(0x20000); }); },
         .state = WithSession},
        {.menu = "&Terminal", .id = "TerminalSendKeypadCommaItem", .caption = "Send Keypad &,",
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->SendVirtualKey(0x20001); }); },
         .state = WithSession},
        {.menu = "&Terminal", .id = "TerminalSendKeypadPeriodItem", .caption = "Send Keypad &.",
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->SendVirtualKey(0x20002); }); },
         .state = WithSession},
        {.menu = "&Terminal", .id = "TerminalSendKeypadEnterItem", .caption = "Send Keypad &Enter",
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->SendVirtualKey(0x20003); }); },
         .state = WithSession},
        {.kind = K::Separator, .menu = "&Terminal"},
        {.menu = "&Terminal", .id = "TerminalResetItem", .caption = "&Reset Terminal",
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->ResetTerminal(); }); },
         .state = WithSession},
        {.menu = "&Terminal", .id = "TerminalSetWidthItem", .caption = "Set Terminal &Width",
         .run = [](TMainForm &f, bool) { f.ForActiveSession([](TSessionWindow *w) { w->SetWinWidthItemClick(); }); },
         .state = WithSession},
        {.menu = "&Tools", .id = "ToolsConvertLinuxFontItem", .caption = "Co&nvert Linux Font...",
         .run = [](TMainForm &f, bool) { f.ConvertLinuxFontItemClick(); }},
        {.kind = K::Separator, .menu = "&Tools"},
        {.menu = "&Tools", .id = "ToolsOptionsItem", .caption = "&Options...", .tool = "ToolsOptionsTool",
         .toolHint = "Options", .toolTheme = "preferences-system", .toolIcon = S::SP_ComputerIcon,
         .run = [](TMainForm &f, bool) { f.ToolsOptionsItemClick(); }},

        // Window
        {.menu = "&Window", .id = "WindowNextItem", .caption = "Ne&xt",
         .run = [](TMainForm &f, bool) { f.WalkSwitchBar(f.ActiveChild(), false); },
         .state = [](TMainForm &f, const ActiveChildState &) -> CommandState {
             return {f.mdiClient->subWindowList().size() > 1};
         }},
        {.menu = "&Window", .id = "WindowPreviousItem", .caption = "Pre&vious",
         .run = [](TMainForm &f, bool) { f.WalkSwitchBar(f.ActiveChild(), true); },
         .state = [](TMainForm &f, const ActiveChildState &) -> CommandState {
             return {f.mdiClient->subWindowList().size() > 1};
         }},
        {.kind = K::Separator, .menu = "&Window"},
        {.menu = "&Window", .id = "WindowCascadeItem", .caption = "&Cascade",
         .run = [](TMainForm &f, bool) { f.CascadeChildren(); }, .state = WithChild},
        {.menu = "&Window", .id = "WindowTileHorizontallyItem", .caption = "Tile &Horizontally",
         .run = [](TMainForm &f, bool) { f.WindowTileHorizontallyItemClick(); }, .state = WithChild},
        {.menu = "&Window", .id = "WindowTileVerticallyItem", .caption = "&Tile Vertically",
         .run = [](TMainForm &f, bool) { f.WindowTileVerticallyItemClick(); }, .state = WithChild},
        {.menu = "&Window", .id = "WindowMinimiseAllItem", .caption = "&Minimise All",
         .run = [](TMainForm &f, bool) { f.WindowMinimiseAllItemClick(); }, .state = WithChild},
        {.kind = K::Separator, .menu = "&Window"},
        {.menu = "&Window", .id = "WindowResetSizeItem", .caption = "&Reset to Default Size",
         .run =
             [](TMainForm &f, bool) {
                 QMdiSubWindow *sub = f.mdiClient->currentSubWindow();
                 if (sub && (sub->isMaximized() || sub->isMinimized()))
                     sub->showNormal();
                 f.ForActiveSession([](TSessionWindow *w) { w->SizeToTerminal(); });
             },
         .state = WithSession},
        {.menu = "&Window", .id = "WindowAccommodateItem", .caption = "&Accommodate Windows",
         .run = [](TMainForm &f, bool) { f.WindowAccommodateItemClick(); },
         .state = [](TMainForm &f, const ActiveChildState &a) -> CommandState {
             QMdiSubWindow *active = f.mdiClient->currentSubWindow();
             return {a.any && active && !active->isMaximized()};
         }},

        // Help
        {.menu = "&Help", .id = "HelpContentsItem", .caption = "&Contents", .tool = "HelpContentsTool",
         .toolHint = "Help Contents", .toolTheme = "help-contents", .toolIcon = S::SP_DialogHelpButton,
         .run = [](TMainForm &f, bool) { f.ShowHelpTopic(QStringLiteral("index")); }},
        {.menu = "&Help", .id = "HelpCheckForUpdateItem", .caption = "Check for &Update",
         .run = RunHook<&H::CheckForUpdate>, .state = HookState<&H::CheckForUpdate>},
        {.kind = K::Separator, .menu = "&Help"},
        {.menu = "&Help", .id = "HelpWebsiteItem", .caption = "Corvantel &Website",
         .run = [](TMainForm &f, bool) { f.OpenHelpAddress("WebsiteAddress"); }},
        {.menu = "&Help", .id = "HelpSupportItem", .caption = "Corvantel &Support",
         .run = [](TMainForm &f, bool) { f.OpenHelpAddress("SupportAddress"); }},
        {.kind = K::Separator, .menu = "&Help"},
        {.menu = "&Help", .id = "HelpAboutItem", .caption = "&About Corvantel...",
         .run = [](TMainForm &f, bool) { f.AboutItemClick(); }},
    };
    return table;
}

const MainCommand *TMainForm::CommandOf(const QAction *action) const
{
    if (!action)
        return nullptr;
    const std::vector<MainCommand> &table = CommandTable();
    for (size_t i = 0; i < table.size() && i < commandItems.size(); ++i)
        if (commandItems[i] == action || commandTools[i] == action)
            return &table[i];
    return nullptr;
}

QAction *TMainForm::CommandItem(const char *id) const
{
    const std::vector<MainCommand> &table = CommandTable();
    for (size_t i = 0; i < table.size() && i < commandItems.size(); ++i)
        if (table[i].id && std::strcmp(table[i].id, id) == 0)
            return commandItems[i];
    return nullptr;
}

void TMainForm::CloneActiveChild(bool asSCP)
{
    if (TSessionWindow *session = ActiveSession())
        session->MakeCloneProfile(asSCP);
    else if (QWidget *scp = ActiveSCPWindow(); scp && GetHooks().CloneSCPSession)
        GetHooks().CloneSCPSession(this, scp, !asSCP);
}

void TMainForm::BuildMenusAndToolbars()
{
    QMenuBar *bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu"));
    MainMenu = bar;
    const std::vector<MainCommand> &table = CommandTable();
    commandItems.assign(table.size(), nullptr);
    commandTools.assign(table.size(), nullptr);
    // The drop-downs by caption, made in the order they first appear.
    std::map<QString, QMenu *> menus;
    const auto menuNamed = [&menus, bar](const char *caption) {
        QMenu *&menu = menus[QString::fromUtf8(caption)];
        if (!menu)
            menu = bar->addMenu(QString::fromUtf8(caption));
        return menu;
    };
    // A command whose enabling depends on the active child starts disabled;
    // the first update after the wiring sets it.
    for (size_t i = 0; i < table.size(); ++i) {
        const MainCommand &c = table[i];
        QMenu *menu = menuNamed(c.menu);
        if (c.kind == MainCommand::Kind::Separator) {
            menu->addSeparator();
            continue;
        }
        if (c.kind == MainCommand::Kind::Submenu) {
            QMenu *sub = menu->addMenu(QString::fromUtf8(c.caption));
            menus[QString::fromUtf8(c.caption)] = sub;
            sub->menuAction()->setObjectName(QString::fromLatin1(c.id));
            sub->setEnabled(!c.state);
            commandItems[i] = sub->menuAction();
            continue;
        }
        QAction *a = menu->addAction(QString::fromUtf8(c.caption));
        a->setObjectName(QString::fromLatin1(c.id));
        if (c.shortcut.toCombined() != 0)
            a->setShortcut(QKeySequence(c.shortcut));
        a->setCheckable(c.checkable);
        a->setEnabled(!c.state);
        commandItems[i] = a;
    }
    windowMenu = menus[QStringLiteral("&Window")];
    windowMenuAction = windowMenu->menuAction();

    MainToolbar = new QToolBar(QStringLiteral("Toolbar"), this);
    MainToolbar->setObjectName(QStringLiteral("MainToolbar"));
    addToolBar(Qt::TopToolBarArea, MainToolbar);
    QStyle *s = style();
    for (const ToolbarSlot &slot : Toolbar) {
        if (!slot.tool) {
            MainToolbar->addSeparator();
            continue;
        }
        const auto row = std::find_if(table.begin(), table.end(),
                                      [&slot](const MainCommand &c) { return c.tool && std::strcmp(c.tool, slot.tool) == 0; });
        if (row == table.end()) {
            // Shown, so that the check for commands without a handler finds it.
            MainToolbar->addAction(QString::fromLatin1(slot.tool))->setObjectName(QString::fromLatin1(slot.tool));
            continue;
        }
        // The desktop's icon for a command where its theme has one by the
        // standard name; our own otherwise.
        const QIcon own = s->standardIcon(row->toolIcon);
        const QIcon icon = row->toolTheme ? QIcon::fromTheme(QString::fromLatin1(row->toolTheme), own) : own;
        QAction *a = MainToolbar->addAction(icon, QString::fromUtf8(row->toolHint));
        a->setObjectName(QString::fromLatin1(row->tool));
        a->setCheckable(row->checkable);
        a->setEnabled(!row->state);
        if (slot.hidden)
            a->setVisible(false);
        commandTools[size_t(row - table.begin())] = a;
    }
    ViewToolbarItem = CommandItem("ViewToolbarItem");
    ViewWindowSwitchBarItem = CommandItem("ViewWindowSwitchBarItem");
    ViewSCPTransfersItem = CommandItem("ViewSCPTransfersItem");
    ViewSCPTransfersTool = Command(QStringLiteral("ViewSCPTransfersTool"));
    SessionExitItem = CommandItem("SessionExitItem");
    HelpAboutItem = CommandItem("HelpAboutItem");
    SessionPrintTool = qobject_cast<QToolButton *>(MainToolbar->widgetForAction(Command(QStringLiteral("SessionPrintTool"))));

    // The window switch bar with its clock.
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
    WSClockPanel->setProperty("clockAction", QVariant::fromValue<QObject *>(clock));

    connect(MainToolbar, &QToolBar::visibilityChanged, ViewToolbarItem, &QAction::setChecked);
    connect(WindowSwitchBar, &QToolBar::visibilityChanged, ViewWindowSwitchBarItem, &QAction::setChecked);
    connect(WindowSwitchBar, &QToolBar::topLevelChanged, this, &TMainForm::SwitchBarDockChanged);
    WireCommands();
}

// ---------------------------------------------------------------- start-up

bool TMainForm::Startup(const QStringList &arguments)
{
    Hooks &hooks = GetHooks();
    commandLine = arguments;
    RegisterAppUserModelID();
    AppFormSocketHolder *holder = ProgramSocketHolder();
    MainInteractor = holder ? new InteractorGUI(nullptr, holder) : nullptr;
    if (holder)
        holder->SetFallbackInteractor(MainInteractor);
    LoadKeypairs(MainInteractor);
    _conprofile *tree = LoadProfiles(MainInteractor);
    if (!tree)
        return false; // the profiles password was given up: nothing is shown
    OfferSavedSessionImport();

    if (arguments.isEmpty()) {
        show();
        AutoConnectProfiles(GetRootProfile(tree));
        FreeProfiles(tree);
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

    FreeProfiles(tree);
    // Handing the arguments to the running instance needs the hand-over;
    // without it this instance opens them itself rather than drop them.
    if (!AnotherInstanceRunning || TestGlobalFlag(GlobalFlag::EmulateSDI) || !hooks.HandleCommandLineArgument) {
        show();
        return true;
    }
    for (const QString &argument : arguments)
        hooks.HandleCommandLineArgument(this, argument);
    commandLine.clear();
    return false;
}

void TMainForm::AutoConnectProfiles(_conprofile *list)
{
    for (_conprofile *p = list; p; p = p->nextsibling) {
        if ((p->flags & ProfileFlag::AutoConnect) && !(p->flags & ProfileFlag::DontAllowConnection))
            ConnectProfile(p, nullptr, true);
        AutoConnectProfiles(p->firstchild);
    }
}

void TMainForm::WhenShown(std::function<void()> step)
{
    if (shownOnce)
        step();
    else
        whenShown.push_back(std::move(step));
}

void TMainForm::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (shownOnce)
        return;
    shownOnce = true;
    FormShow();
}

void TMainForm::FormShow()
{
    setWindowState(Qt::WindowNoState);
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
        if (top && height && left && width && state) {
            const int32_t l = static_cast<int32_t>(*left), t = static_cast<int32_t>(*top);
            RestoreFormBounds(this, QRect(QPoint(l, t), QSize(static_cast<int32_t>(*width),
                                                              static_cast<int32_t>(*height))));
            repaint();
            if (*state == 1)
                setWindowState(Qt::WindowMinimized);
            else if (*state == 2)
                setWindowState(Qt::WindowMaximized);
            complete = true;
        }
        key.CloseKey();
    }
    NoSavedPosition = !complete;
    if (!complete)
        setWindowState(Qt::WindowMaximized);

    LastClientWidth = mdiClient->viewport()->width();
    LastClientHeight = mdiClient->viewport()->height();

    LoadToolbarLayout();
    ViewWindowSwitchBarItem->setChecked(!WindowSwitchBar->isHidden());
    ViewToolbarItem->setChecked(!MainToolbar->isHidden());
    ViewSCPTransfersItem->setChecked(false);
    ViewSCPTransfersTool->setChecked(false);

    if (FullScreen) {
        FullScreen = false;
        ViewFullScreenItemClick();
    }

    PrintersPresent = false;
    StartPrinterThread();
    HandleArguments();

    // Requests that waited for the window (hand-over, start-up queue).
    auto steps = std::move(whenShown);
    whenShown.clear();
    for (auto &step : steps)
        step();
}

void TMainForm::HandleArguments()
{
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
    if (printerThread)
        return;
    printerThread = new PrinterThread(SessionPrintTool, &PrintersPresent);
    printerThread->start();
}

void TMainForm::LoadToolbarLayout()
{
    const auto layout = platform::Registry::CurrentUser().ReadBinary(QString::fromLatin1(ToolbarsKey),
                                                                     QStringLiteral("Layout"));
    if (layout)
        restoreState(*layout);
}

void TMainForm::SaveToolbarLayout()
{
    platform::Registry::CurrentUser().WriteBinary(QString::fromLatin1(ToolbarsKey), QStringLiteral("Layout"),
                                                  saveState());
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

void TMainForm::closeEvent(QCloseEvent *event)
{
    Hooks &hooks = GetHooks();
    const std::vector<TSessionWindow *> sessions = SessionWindows();
    if (askBeforeQuit && !sessions.empty() && TestGlobalFlag(GlobalFlag::ConfirmQuit)) {
        bool open = false;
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
    if (hooks.CloseVisibleProfilesEditor && !hooks.CloseVisibleProfilesEditor(this) && askBeforeQuit) {
        event->ignore();
        return;
    }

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
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->inherits("TSCPForm") || w->inherits("TSCPTransferForm"))
            QMetaObject::invokeMethod(w, "close", Qt::QueuedConnection);
    QCoreApplication::processEvents();
    trayIcon->hide();
    event->accept();
    ended = true;
    // Ends the message loop; before the loop runs, the start-up sees `ended`
    // instead (an exit without a loop would end the next modal dialog).
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::exit(0);
}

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
    if (FullScreen)
        state = SavedWindowState;
    else if (windowState() & Qt::WindowMinimized)
        state = 1;
    else if (windowState() & Qt::WindowMaximized)
        state = 2;
    else
        state = 0;
    platform::Registry::CurrentUser().Apply([&] {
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
    const QRect picture(ImageLeft, ImageTop, Image1.width(), Image1.height());
    // The four strips around the picture, then the picture itself.
    painter.fillRect(QRect(area.left(), area.top(), picture.left() - area.left(), area.height()), workspace);
    painter.fillRect(QRect(picture.right() + 1, area.top(), area.right() - picture.right(), area.height()),
                     workspace);
    painter.fillRect(QRect(picture.left(), area.top(), picture.width(), picture.top() - area.top()), workspace);
    painter.fillRect(QRect(picture.left(), picture.bottom() + 1, picture.width(), area.bottom() - picture.bottom()),
                     workspace);
    painter.drawPixmap(ImageLeft, ImageTop, Image1);
}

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
            QRect g = sub->geometry();
            if (g.left() + g.width() == LastClientWidth)
                g.moveLeft(width - g.width());
            if (g.top() + g.height() == LastClientHeight)
                g.moveTop(height - g.height());
            if (g != sub->geometry())
                sub->setGeometry(g);
        }
    }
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
    QString why;
    if (!QFile::exists(page))
        why = QStringLiteral("The help pages are not installed.");
    else if (OpenWithDesktop(QUrl::fromLocalFile(page), why))
        return;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Help - Corvantel"),
                    QStringLiteral("The help page '%1' could not be opened.\n\n%2").arg(page, why), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool TMainForm::ChooseTerminalFont(LogFont &font, QWidget *owner)
{
    bool chosen = false;
    const QFont picked = QFontDialog::getFont(&chosen, TermQFont(font), owner ? owner : this, QString(),
                                              QFontDialog::MonospacedFonts);
    if (!chosen)
        return false;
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
    if (GetHooks().ShowProfilesEditor)
        GetHooks().ShowProfilesEditor(this);
}

void TMainForm::ToolsOptionsItemClick()
{
    if (GlobalOptionsFrm) {
        GlobalOptionsFrm->show();
        GlobalOptionsFrm->raise();
        GlobalOptionsFrm->activateWindow();
    }
}

void TMainForm::FormatColourSchemesItemClick()
{
    // The window may close while the dialog runs.
    QPointer<TSessionWindow> active = SessionWindowOf(mdiClient->currentSubWindow());
    TClrSchemeDefForm editor(this);
    editor.SetWantedTag(active ? active->GetColourScheme() : -1);
    editor.exec();
    // Only a scheme that is stored now may go into the profile: none
    // selected (-1), or one added in a cancelled dialog, matches nothing.
    const int tag = editor.GetSelectedSchemeTag();
    ColourSchemeList stored;
    stored.Load(platform::Registry::CurrentUser());
    if (active && tag != -1 && stored.IsStored() && stored.IndexOfTag(tag) >= 0)
        active->SetColourScheme(tag);
    for (TSessionWindow *w : SessionWindows())
        w->ApplyColourScheme();
}

void TMainForm::SessionWindowsRestored()
{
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
    if (auto *action = qobject_cast<QAction *>(WSClockPanel->property("clockAction").value<QObject *>()))
        action->setVisible(visible);
    if (visible)
        WSClockTimer->start();
    else
        WSClockTimer->stop();
}

void TMainForm::AboutItemClick()
{
    TAboutBox box(this);
    box.exec();
}

// ---------------------------------------------------------------- opening profiles

uint32_t ColourSchemeBackground(int32_t tag)
{
    const platform::RegistryIniFile ini(QString::fromLatin1(platform::ProductKey));
    const int32_t count = ini.ReadInteger(QStringLiteral("ColourSchemes"), QStringLiteral("NumSchemes"), 0);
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
    if (!key.OpenKey(QStringLiteral("\\") + QLatin1String(platform::ProductKey), true))
        return;
    if (key.ReadInteger(QStringLiteral("AskedAboutPutty")).value_or(0) != 0)
        return;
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
    _conprofile *root = LoadProfiles(MainInteractor);
    if (!root)
        return;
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
        if (!session.Read(folder.filePath(name)))
            continue;
        _conprofile *p = ImportPuttySession(session, name, import, MainInteractor, dpiY);
        if (!p)
            continue;
        // First child: the folder lists the sessions in reverse.
        p->parent = import;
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
    if (!listed.empty()) {
        const QString path = JumpListDesktopPath();
        const QByteArray file = JumpListDesktopFile(listed, QCoreApplication::applicationFilePath(),
                                                    QCoreApplication::applicationName());
        if (path.isEmpty() || !platform::EnsureDir(QFileInfo(path).path()) ||
            !platform::WriteFileAtomically(path, file))
            QMessageBox::warning(this, QStringLiteral("Updating jumplist failed"), QStringLiteral("Commit failed"));
    }
    if (loaded)
        FreeProfiles(loaded);
}

bool TMainForm::ConnectProfile(_conprofile *profile, _conprofile *tree, bool noJumpListUpdate, uint8_t direction,
                               const QString &destination, const QString &source, bool asSCP, bool allChildren)
{
    if (!profile)
        return false;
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
        return ConnectProfileNow(profile->firstchild, asSCP, direction, destination, source);
    case 2:
        if (!noJumpListUpdate)
            UpdateJumpList(profile, tree);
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

QString NewInstanceArgument(const _conprofile *profile, bool asSCP)
{
    if (!profile->showhost)
        return (asSCP ? QStringLiteral("scp") : QString()) + QStringLiteral("profnum://") +
               QString::number(profile->id);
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
    _conprofile *copy = CopyProfile(profile);
    if (!copy)
        return false;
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
    if (TestGlobalFlag(GlobalFlag::EmulateSDI) && !mdiClient->subWindowList().isEmpty() && !temporaryWithoutScheme) {
        // The argument goes to the program as one word, never through a
        // shell; the password is never put on a command line.
        QProcess::startDetached(QCoreApplication::applicationFilePath(), {NewInstanceArgument(copy, asSCP)});
        FreeProfiles(copy);
        return true;
    }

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
        FreeProfiles(copy);
        return queued;
    }

    TSessionWindow *window = NewSessionWindow(ColourSchemeBackground(copy->colourscheme));
    window->repaint();
    window->SetProfile(copy);
    UpdateMenuItems(nullptr);
    return true;
}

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
    ConnectProfile(profile, nullptr, true, 0, QString(), QString(), asSCP, false);
}

// ---------------------------------------------------------------- window switch bar

namespace {

constexpr int SwitchButtonTop = 3;
constexpr int SwitchButtonHeight = 22;
constexpr int SwitchSlotWidth = 163;
constexpr int SwitchButtonGap = 3;
constexpr int NewSwitchButtonWidth = 160;
constexpr int SwitchTextMargin = 19;

// A switch-bar button: its mouse goes to the main window, which decides
// between a click, a drag along the bar and the window menu.
class TSwitchButton : public QToolButton {
public:
    using Handler = std::function<void(QToolButton *, QMouseEvent *)>;
    TSwitchButton(QWidget *parent, Handler down, Handler move, Handler up)
        : QToolButton(parent), down(std::move(down)), move(std::move(move)), up(std::move(up))
    {
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        QToolButton::mousePressEvent(event);
        down(this, event);
    }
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
    if (!window)
        return nullptr;
    if (qobject_cast<QMdiSubWindow *>(window))
        return window;
    for (QWidget *w = window->parentWidget(); w; w = w->parentWidget())
        if (auto *sub = qobject_cast<QMdiSubWindow *>(w))
            return sub;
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
    return QStringLiteral("%1%2 %3").arg(position <= 9 ? QStringLiteral("&") : QString()).arg(position).arg(text);
}

QString MenuText(const QString &text)
{
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

int TMainForm::IndexOfWindow(const QWidget *window) const
{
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
    if (!window || IndexOfWindow(window) >= 0)
        return;
    if (CurrentSwitchEntry >= 0)
        SetEntryCurrent(CurrentSwitchEntry, false);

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
    entry.menuitem->setObjectName(QStringLiteral("windowmi%1").arg(SwitchItemCounter++));
    entry.menuitem->setCheckable(true);
    entry.menuitem->setIcon(glyph);
    QAction *item = entry.menuitem;
    connect(item, &QAction::triggered, this, [this, item] {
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
    button->setText(entry.caption);
    button->setIcon(glyph);
    button->setCheckable(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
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
                break;
            }
        }
    });

    SwitchEntries.push_back(entry);
    LayoutSwitchButtons(true);
    CurrentSwitchEntry = count - 1;
    SetEntryCurrent(CurrentSwitchEntry, true);
    windowMenu->addAction(item);
    UpdateHints(CurrentSwitchEntry);
    update();
}

void TMainForm::SetEntryCurrent(int index, bool current)
{
    if (index < 0 || index >= int(SwitchEntries.size()))
        return;
    WindowSwitchEntry &entry = SwitchEntries[size_t(index)];
    entry.menuitem->setChecked(current);
    entry.button->setChecked(current);
    QFont font = entry.button->font();
    font.setBold(current);
    entry.button->setFont(font);
}

void TMainForm::LayoutSwitchButtons(bool forced)
{
    const int count = int(SwitchEntries.size());
    if (count == 0)
        return;
    const int panelWidth = SwitchPanel->width();
    if (!forced && count * SwitchButtonGap + SwitchButtonsWidth + SwitchButtonGap < panelWidth && SwitchButtonsFit)
        return;
    int slot = panelWidth / count;
    if (slot < SwitchSlotWidth) {
        SwitchButtonsFit = false;
    } else {
        SwitchButtonsFit = true;
        slot = SwitchSlotWidth;
    }
    SwitchButtonsWidth = 0;
    for (int i = 0; i < count; ++i) {
        WindowSwitchEntry &entry = SwitchEntries[size_t(i)];
        const QString full = entry.caption.isEmpty() ? QStringLiteral("<error>") : entry.caption;
        // Measured in the bold face, so the current button fits too.
        QFont font = entry.button->font();
        font.setBold(true);
        const QString cut = QFontMetrics(font).elidedText(full, Qt::ElideRight, std::max(0, slot - SwitchTextMargin));
        if (entry.button->text() != cut) {
            entry.button->setText(cut);
            entry.button->setToolTip(cut == full ? QString() : full);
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
    return count == 0 || width >= 630 ? 630 : width;
}

void TMainForm::SwitchBarDockChanged(bool floating)
{
    if (floating) {
        // After the toolkit has given the new window its first size.
        QTimer::singleShot(0, this, [this] {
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
    if (!clone || !cloneAs || !log || !disconnect)
        return;
    if (index < 0 || index >= int(SwitchEntries.size())) {
        clone->setToolTip(QStringLiteral("Clone"));
        disconnect->setToolTip(QStringLiteral("Disconnect"));
        cloneAs->setToolTip(QStringLiteral("Clone as SCP/SSH session"));
        return;
    }
    const WindowSwitchEntry &entry = SwitchEntries[size_t(index)];
    const QString text = entry.caption;
    clone->setToolTip(QStringLiteral("Clone ") + text);
    switch (entry.kind) {
    case SwitchWindowKind::Session:
        cloneAs->setToolTip(QStringLiteral("Clone ") + text + QStringLiteral(" as SCP session"));
        if (auto *session = qobject_cast<TSessionWindow *>(entry.window.data()))
            log->setToolTip((session->IsLogging() ? QStringLiteral("Stop logging to ") : QStringLiteral("Log to ")) +
                            session->GetHintText());
        break;
    case SwitchWindowKind::SCP:
        cloneAs->setToolTip(QStringLiteral("Clone ") + text + QStringLiteral(" as SSH session"));
        log->setToolTip(QStringLiteral("Logging on/off"));
        break;
    case SwitchWindowKind::Transfers:
        cloneAs->setToolTip(QStringLiteral("Clone as SCP/SSH session"));
        break;
    }
    disconnect->setToolTip(QStringLiteral("Disconnect ") + text);
}

void TMainForm::UpdateMainCaption()
{
    // "Emulate SDI" windows name the main window themselves.
    if (TestGlobalFlag(GlobalFlag::EmulateSDI))
        return;
    QMdiSubWindow *active = mdiClient->currentSubWindow();
    const QString caption = active && active->isMaximized() && IndexOfWindow(active->widget()) >= 0
                                ? MaximisedCaption(active->windowTitle())
                                : QString::fromLatin1(ProductName);
    // The workspace adds " - [child]" to whatever this window is called
    // while a child is maximised (and again at every change of it): the
    // caption the desktop shows is set past it.
    if (windowTitle() != caption && !windowTitle().startsWith(caption + QStringLiteral(" - [")))
        setWindowTitle(caption);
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
    WindowActivated(static_cast<QWidget *>(window));
}

void TMainForm::WindowActivated(QWidget *window)
{
    const int index = IndexOfWindow(window);
    if (index < 0)
        return;
    UpdateHints(index);
    if (index != CurrentSwitchEntry) {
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
        if (frame && frame != this && FrameMinimised(frame) && (SwitchBarVisible() || FullScreen))
            frame->hide();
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
    LayoutSwitchButtons(true);
    if (SwitchEntries.empty()) {
        SwitchButtonsWidth = 0;
        CurrentSwitchEntry = -1;
        UpdateHints(-1);
        return;
    }
    const int next = wasLast ? int(SwitchEntries.size()) - 1 : index;
    UpdateHints(next);
    CurrentSwitchEntry = next;
    SetEntryCurrent(next, true);
    // Brought to the front once the removed window has gone: the workspace
    // may be in the middle of deleting it.
    QPointer<QWidget> front = FrameOf(SwitchEntries[size_t(next)].window);
    QTimer::singleShot(0, this, [this, front] {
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
        item->setText(SwitchItemCaption(int(i) + 1, blank < 0 ? QString() : text.mid(blank + 1)));
    }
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
    if (a == b || a < 0 || b < 0 || a >= int(SwitchEntries.size()) || b >= int(SwitchEntries.size()))
        return;
    std::swap(SwitchEntries[size_t(a)], SwitchEntries[size_t(b)]);
    if (CurrentSwitchEntry == a)
        CurrentSwitchEntry = b;
    else if (CurrentSwitchEntry == b)
        CurrentSwitchEntry = a;
    // The buttons change places; the menu items keep theirs.
    QToolButton *first = SwitchEntries[size_t(a)].button;
    QToolButton *second = SwitchEntries[size_t(b)].button;
    const int left = first->x();
    first->move(second->x(), first->y());
    second->move(left, second->y());
    SwitchPanel->update();
}

void TMainForm::ActivateSwitchEntry(int index)
{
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
    const int start = CurrentSwitchEntry >= 0 ? CurrentSwitchEntry : IndexOfWindow(from);
    if (start < 0)
        return;
    for (int step = 1; step < count; ++step) {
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
    DragStartX = int(event->position().x());
    DragStartY = int(event->position().y());
    SwitchDragging = false;
}

void TMainForm::SwitchButtonMouseMove(QToolButton *button, QMouseEvent *event)
{
    if (!PressedSwitchButton || PressedSwitchButton != button)
        return;
    const int x = int(event->position().x());
    const int y = int(event->position().y());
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
    if (!WindowSwitchPopupMenu) {
        WindowSwitchPopupMenu = new QMenu(this);
        WindowSwitchPopupMenu->setObjectName(QStringLiteral("WindowSwitchPopupMenu"));
        QStyle *s = style();
        // Each command goes to the window the menu was opened for, and to
        // nothing when that window has closed meanwhile.
        const auto add = [this](const QIcon &icon, const char *caption, const std::function<void(QWidget *)> &step) {
            QAction *a = WindowSwitchPopupMenu->addAction(icon, QString::fromLatin1(caption));
            connect(a, &QAction::triggered, this, [this, step] {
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
        close->setShortcutContext(Qt::WidgetShortcut);
    }
    switchMenuWindow = SwitchEntries[size_t(index)].window;
    QWidget *frame = FrameOf(switchMenuWindow);
    const bool minimised = FrameMinimised(frame), maximised = FrameMaximised(frame);
    const QList<QAction *> items = WindowSwitchPopupMenu->actions();
    items[0]->setEnabled(minimised || maximised);
    items[1]->setEnabled(!minimised && !maximised);
    items[2]->setEnabled(!minimised && !maximised);
    items[3]->setEnabled(!minimised);
    items[4]->setEnabled(!maximised);
    WindowSwitchPopupMenu->setDefaultAction(items[0]->isEnabled() ? items[0] : items[4]);
    return WindowSwitchPopupMenu;
}

bool TMainForm::SwitchBarVisible()
{
    return !WindowSwitchBar->isHidden();
}

void TMainForm::HideMinimisedSwitchWindows(bool hide)
{
    for (const WindowSwitchEntry &entry : SwitchEntries) {
        QWidget *frame = FrameOf(entry.window);
        if (frame && frame != this && FrameMinimised(frame))
            frame->setVisible(!hide);
    }
}

void TMainForm::WindowSwitchBarVisibleChanged(bool visible)
{
    ViewWindowSwitchBarItem->setChecked(visible);
    // Minimised windows are reached through their buttons; without the bar
    // their icons in the workspace must show.
    HideMinimisedSwitchWindows(visible || FullScreen);
}

// ---------------------------------------------------------------- commands


QAction *TMainForm::Command(const QString &captionOrName) const
{
    const std::function<QAction *(const QList<QAction *> &)> find = [&](const QList<QAction *> &actions) -> QAction * {
        for (QAction *a : actions) {
            if (a->text() == captionOrName)
                return a;
            if (a->menu())
                if (QAction *inner = find(a->menu()->actions()))
                    return inner;
        }
        return nullptr;
    };
    if (!MainMenu)
        return nullptr;
    if (QAction *a = find(MainMenu->actions()))
        return a;
    return MainToolbar->findChild<QAction *>(captionOrName, Qt::FindDirectChildrenOnly);
}

QWidget *TMainForm::ActiveChild() const
{
    // The workspace's current child, also while another top-level window
    // (a dialog, the find window) has the focus.
    QMdiSubWindow *sub = mdiClient->currentSubWindow();
    if (!sub)
        return nullptr;
    return sub->widget() ? sub->widget() : sub;
}

TSessionWindow *TMainForm::ActiveSession() const
{
    return qobject_cast<TSessionWindow *>(ActiveChild());
}

QWidget *TMainForm::ActiveSCPWindow() const
{
    QWidget *child = ActiveChild();
    const int index = IndexOfWindow(child);
    if (index >= 0)
        return SwitchEntries[size_t(index)].kind == SwitchWindowKind::SCP ? child : nullptr;
    return child && child->inherits("TSCPForm") ? child : nullptr;
}

void TMainForm::ForActiveSession(const std::function<void(TSessionWindow *)> &step)
{
    // The window is asked again after the step: a dialog it ran may have
    // let it close.
    QPointer<TSessionWindow> session = ActiveSession();
    if (session)
        step(session);
}

void TMainForm::WireCommands()
{
    const std::vector<MainCommand> &table = CommandTable();
    for (size_t i = 0; i < table.size(); ++i) {
        const auto run = table[i].run;
        if (!run)
            continue;
        if (QAction *item = commandItems[i]; item && table[i].kind == MainCommand::Kind::Item)
            connect(item, &QAction::triggered, this, [this, run] { run(*this, false); });
        if (QAction *tool = commandTools[i])
            connect(tool, &QAction::triggered, this, [this, run] { run(*this, true); });
    }
    if (!GetHooks().ChangeProfilesPassword)
        GetHooks().ChangeProfilesPassword = [](TMainForm *main) { main->ToolsChangeConnectionProfilesPasswordItemClick(); };
    if (!GetHooks().SSHAlgorithmPreferences)
        GetHooks().SSHAlgorithmPreferences = [](TMainForm *) {
            for (QWidget *top : QApplication::topLevelWidgets())
                if (auto *form = qobject_cast<TSSHOptionsForm *>(top)) {
                    form->exec();
                    return;
                }
        };

    // The menus are enabled for the active child as they open.
    for (QAction *top : MainMenu->actions())
        if (QMenu *menu = top->menu()) {
            connect(menu, &QMenu::aboutToShow, this, [this] { UpdateMenuItems(nullptr); });
            for (QAction *inner : menu->actions())
                if (inner->menu())
                    connect(inner->menu(), &QMenu::aboutToShow, this, [this] { UpdateMenuItems(nullptr); });
        }
    connect(mdiClient, &QMdiArea::subWindowActivated, this, &TMainForm::ScheduleMenuUpdate);
    // The SCP windows' buttons follow the workspace's activation; session
    // windows tell it themselves.
    connect(mdiClient, &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow *sub) {
        if (sub && sub->widget() && !qobject_cast<TSessionWindow *>(sub->widget()))
            WindowActivated(sub->widget());
    });
    // Asking the clipboard can wait for its owner: it is asked once per
    // change, not at every focus change.
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        const auto note = [this, clipboard] {
            const QMimeData *data = clipboard->mimeData();
            clipboardHasText = data && data->hasText() && !data->text().isEmpty();
        };
        note();
        connect(clipboard, &QClipboard::dataChanged, this, note);
    }
    connect(WindowSwitchBar, &QToolBar::visibilityChanged, this, &TMainForm::WindowSwitchBarVisibleChanged);

    // The profiles drop-down of the toolbar.
    ProfilesDropDown = new QMenu(this);
    ProfilesDropDown->setObjectName(QStringLiteral("ProfilesDropDown"));
    connect(ProfilesDropDown, &QMenu::aboutToShow, this, [this] { FillProfilesMenu(ProfilesDropDown); });
    SessionConnectionProfilesTool =
        qobject_cast<QToolButton *>(MainToolbar->widgetForAction(Command(QStringLiteral("SessionConnectionProfilesTool"))));
    if (SessionConnectionProfilesTool) {
        SessionConnectionProfilesTool->setMenu(ProfilesDropDown);
        SessionConnectionProfilesTool->setPopupMode(QToolButton::MenuButtonPopup);
    }

    // The notification area.
    SystrayPopupMenu = new QMenu(this);
    SystrayPopupMenu->setObjectName(QStringLiteral("SystrayPopupMenu"));
    ShowCVItem = SystrayPopupMenu->addAction(QStringLiteral("Show Corvantel"));
    SystrayPopupMenu->setDefaultAction(ShowCVItem);
    SystrayPopupMenu->addSeparator();
    ProfilesWinItem = SystrayPopupMenu->addAction(QStringLiteral("Connection Profiles..."));
    ConnectToSubmenu = SystrayPopupMenu->addMenu(QStringLiteral("Connect To"));
    SystrayPopupMenu->addSeparator();
    ExitCVItem = SystrayPopupMenu->addAction(QStringLiteral("Exit Corvantel"));
    connect(ShowCVItem, &QAction::triggered, this, &TMainForm::RestoreFromTray);
    connect(ProfilesWinItem, &QAction::triggered, this, [this] {
        RestoreFromTray();
        ShowProfilesWindow();
    });
    connect(ConnectToSubmenu, &QMenu::aboutToShow, this, [this] { FillProfilesMenu(ConnectToSubmenu); });
    connect(ExitCVItem, &QAction::triggered, this, [this] {
        // The icon goes first, then the window comes back and closes.
        const bool wasInTray = InTray;
        InTray = false;
        RefreshSystrayTimerTimer();
        if (wasInTray) {
            setWindowState(StateBeforeTray & ~Qt::WindowMinimized);
            show();
        }
        close();
    });
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = style()->standardIcon(QStyle::SP_ComputerIcon);
    trayIcon = new QSystemTrayIcon(icon, this);
    trayIcon->setToolTip(QString::fromLatin1(ProductName));
    SingleClickTimer->setSingleShot(true);
    connect(SingleClickTimer, &QTimer::timeout, this, [this] {
        activateWindow();
        SystrayPopupMenu->popup(TrayClickPos);
    });
    connect(RefreshSystrayTimer, &QTimer::timeout, this, &TMainForm::RefreshSystrayTimerTimer);
    connect(trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        switch (reason) {
        case QSystemTrayIcon::Trigger:
            // Only a click that no double click follows opens the menu.
            if (!InTray)
                break;
            TrayClickPos = QCursor::pos();
            SingleClickTimer->start(QApplication::doubleClickInterval() + 10);
            break;
        case QSystemTrayIcon::DoubleClick:
            RestoreFromTray();
            break;
        case QSystemTrayIcon::Context:
            TrayButtonDown = false;
            SystrayPopupMenu->popup(QCursor::pos());
            break;
        default:
            break;
        }
    });

    // The full-screen menu strip: slid out once the pointer and every menu
    // have left it.
    menuWatch = new QTimer(this);
    menuWatch->setInterval(100);
    connect(menuWatch, &QTimer::timeout, this, [this] {
        if (!MenuSlidIn || QApplication::activePopupWidget() || MainMenu->activeAction())
            return;
        const QPoint pointer = MainMenu->mapFromGlobal(QCursor::pos());
        if (MenuSlidByKeyboard || pointer.y() > MainMenu->height() || !MainMenu->rect().contains(pointer))
            SlideMenuOut();
    });

    // Seen here: Ctrl+Tab in the workspace (it walks the bar, as every
    // next/previous does), the switch panel's size, the menu strip in full
    // screen, the release on a profiles-menu folder (its own click connects
    // it) and the frames' minimising and drags (for snapping).
    qApp->installEventFilter(this);
    UpdateHints(-1);
    UpdateMenuItems(nullptr);
}

void TMainForm::ScheduleMenuUpdate()
{
    // Focus and activation change while windows are being deleted: the
    // commands are looked at once that is over.
    if (menuUpdatePending)
        return;
    menuUpdatePending = true;
    QTimer::singleShot(0, this, [this] {
        menuUpdatePending = false;
        UpdateMenuItems(nullptr);
    });
}

void TMainForm::UpdateMenuItems(QObject *)
{
    if (!MainMenu)
        return;
    ActiveChildState active;
    active.session = ActiveSession();
    active.scp = ActiveSCPWindow() != nullptr;
    active.any = ActiveChild() != nullptr;
    const std::vector<MainCommand> &table = CommandTable();
    for (size_t i = 0; i < table.size() && i < commandItems.size(); ++i) {
        const MainCommand &c = table[i];
        if (!c.state)
            continue;
        const CommandState state = c.state(*this, active);
        for (QAction *a : {commandItems[i], commandTools[i]}) {
            if (!a)
                continue;
            a->setEnabled(state.enabled);
            if (state.checked >= 0)
                a->setChecked(state.checked != 0);
            if (a->menu())
                a->menu()->setEnabled(state.enabled);
        }
    }
    if (TFindForm *find = TFindForm::Instance(false); find && find->isVisible())
        find->FindBtn->setEnabled(active.session != nullptr);
}

void TMainForm::SessionPrintItemClick(bool fromTool)
{
    QPointer<TSessionWindow> session = ActiveSession();
    if (!session)
        return;
    session->Print(fromTool);
    if (SessionPrintTool)
        SessionPrintTool->setToolTip(QStringLiteral("Print (") + QPrinterInfo::defaultPrinter().printerName() +
                                     QLatin1Char(')'));
}

void TMainForm::OpenHelpAddress(const char *valueName)
{
    // The addresses are settings; only web addresses are opened, whatever
    // the stored value says.
    const QString fallback = QString::fromLatin1(std::strcmp(valueName, "WebsiteAddress") == 0
                                                     ? "https://www.velmoraworks.com/corvantel/"
                                                     : "https://www.velmoraworks.com/corvantel/support/");
    const QString stored =
        platform::Registry::CurrentUser().ReadString(QString::fromLatin1(platform::ProductKey), QString::fromLatin1(valueName)).value_or(fallback);
    const QUrl url(stored, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return;
    QString why;
    if (OpenWithDesktop(url, why))
        return;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Error opening address - Corvantel"),
                    QStringLiteral("The address '%1' could not be opened.\n\n%2").arg(url.toString(), why),
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

std::vector<QMdiSubWindow *> TMainForm::ArrangedChildren() const
{
    // Hidden children are minimised ones the switch bar stands in for.
    std::vector<QMdiSubWindow *> children;
    for (QMdiSubWindow *sub : mdiClient->subWindowList(QMdiArea::StackingOrder))
        if (sub->isVisible() && !sub->isMinimized())
            children.push_back(sub); // the bottom one first
    return children;
}

void TMainForm::PlaceChild(QMdiSubWindow *sub, const QRect &slot)
{
    if (sub->isMaximized())
        sub->showNormal();
    // A session window takes whole cells; no child goes below its minimum,
    // and one that cannot keep its slot moves back inside the workspace
    // rather than past its edge.
    QSize size = slot.size().expandedTo(sub->minimumSize().expandedTo(sub->minimumSizeHint()));
    if (auto *session = qobject_cast<TSessionWindow *>(sub->widget()))
        size = session->FitFrameToCells(slot.size());
    const QSize client = mdiClient->viewport()->size();
    const int x = std::clamp(slot.x(), 0, std::max(0, client.width() - size.width()));
    const int y = std::clamp(slot.y(), 0, std::max(0, client.height() - size.height()));
    sub->setGeometry(x, y, size.width(), size.height());
}

void TMainForm::CascadeChildren()
{
    const std::vector<QMdiSubWindow *> children = ArrangedChildren();
    if (children.empty())
        return;
    // Each window keeps its size where the workspace holds it, one title
    // bar down and right of the one below it.
    const QSize client = mdiClient->viewport()->size();
    const int step = std::max(8, style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, children.front()));
    int offset = 0;
    for (QMdiSubWindow *sub : children) {
        if (sub->isMaximized())
            sub->showNormal();
        const QSize minimum = sub->minimumSize().expandedTo(sub->minimumSizeHint());
        if (offset > 0 && (offset + minimum.width() > client.width() || offset + minimum.height() > client.height()))
            offset = 0;
        const QSize wanted = sub->size().expandedTo(minimum);
        PlaceChild(sub, QRect(offset, offset, std::min(wanted.width(), client.width() - offset),
                              std::min(wanted.height(), client.height() - offset)));
        sub->raise();
        offset += step;
    }
    mdiClient->setActiveSubWindow(children.back());
}

void TMainForm::TileChildren(bool horizontally)
{
    // Qt's own tiling is a grid; here the children share one direction.
    std::vector<QMdiSubWindow *> children = ArrangedChildren();
    std::reverse(children.begin(), children.end()); // the topmost first
    if (children.empty())
        return;
    const QSize client = mdiClient->viewport()->size();
    const int n = int(children.size());
    for (int i = 0; i < n; ++i) {
        QMdiSubWindow *sub = children[size_t(i)];
        if (horizontally) {
            const int top = client.height() * i / n, bottom = client.height() * (i + 1) / n;
            PlaceChild(sub, QRect(0, top, client.width(), bottom - top));
        } else {
            const int left = client.width() * i / n, right = client.width() * (i + 1) / n;
            PlaceChild(sub, QRect(left, 0, right - left, client.height()));
        }
    }
}

void TMainForm::WindowTileHorizontallyItemClick()
{
    TileChildren(true);
}

void TMainForm::WindowTileVerticallyItemClick()
{
    TileChildren(false);
}

void TMainForm::WindowMinimiseAllItemClick()
{
    const QList<QMdiSubWindow *> children = mdiClient->subWindowList();
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        (*it)->showMinimized();
}

void TMainForm::WindowAccommodateItemClick()
{
    // Full screen keeps its place; the children are gathered all the same.
    if (!FullScreen && (windowState() & (Qt::WindowMaximized | Qt::WindowMinimized)))
        showNormal();
    bool any = false;
    int left = 0, top = 0, right = 0, bottom = 0;
    const QList<QMdiSubWindow *> children = mdiClient->subWindowList();
    for (QMdiSubWindow *sub : children) {
        if (sub->isMaximized())
            sub->showNormal();
        if (sub->isMinimized() || sub->isHidden())
            continue;
        const QRect g = sub->geometry();
        if (!any) {
            left = g.left(), top = g.top(), right = g.x() + g.width(), bottom = g.y() + g.height();
            any = true;
        } else {
            left = std::min(left, g.left());
            top = std::min(top, g.top());
            right = std::max(right, g.x() + g.width());
            bottom = std::max(bottom, g.y() + g.height());
        }
    }
    if (!any)
        return;
    for (QMdiSubWindow *sub : children)
        if (!sub->isMinimized() && !sub->isHidden())
            sub->move(sub->x() - left, sub->y() - top);
    if (FullScreen)
        return;
    const QSize client = mdiClient->viewport()->size();
    resize(width() + (right - left) - client.width(), height() + (bottom - top) - client.height());
}

// ---------------------------------------------------------------- profiles drop-down menus

namespace {
// What a profiles-menu item carries: its profile within the menu's tree,
// valid only for the tree it was built from.
constexpr const char *MenuProfileProperty = "menuProfile";
constexpr const char *MenuGenerationProperty = "menuTreeGeneration";
} // namespace

void TMainForm::FillProfilesMenu(QMenu *menu)
{
    _conprofile *tree = LoadProfiles(MainInteractor);
    if (!tree)
        return; // the load said why; the menu stays as it was
    if (MenuProfileTree)
        FreeProfiles(MenuProfileTree);
    MenuProfileTree = GetRootProfile(tree);
    ++menuTreeGeneration;
    BuildProfilesMenu(menu, MenuProfileTree, nullptr);
}

void TMainForm::BuildProfilesMenu(QMenu *menu, _conprofile *list, QMenu *parent)
{
    QMenu *target = parent ? parent : menu;
    const bool top = list && !list->parent && !parent;
    if (top) {
        for (QMenu *sub : menu->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly))
            if (sub->property("profilesSubmenu").toBool())
                sub->deleteLater();
        menu->clear();
    }
    QStyle *s = style();
    for (_conprofile *p = list; p; p = p->nextsibling) {
        const bool root = !p->parent;
        const bool barred = (p->flags & ProfileFlag::DontAllowConnection) != 0;
        const QString caption = MenuText(p->name);
        QIcon icon;
        int image = -1;
        if (p->icon != 0) {
            icon = ProfileIcon(int(p->icon));
            image = -int(p->icon);
        } else if (p->firstchild && !root && barred) {
            image = -1000; // no image
        } else if (p->protocol == Protocols::SCP) {
            icon = s->standardIcon(QStyle::SP_DriveNetIcon);
            image = 11;
        } else if (p->name == QLatin1String("BOMB")) {
            icon = s->standardIcon(QStyle::SP_MessageBoxWarning);
            image = 20;
        } else {
            icon = s->standardIcon(QStyle::SP_ComputerIcon);
            image = 0;
        }
        QAction *item = nullptr;
        QMenu *childParent = target;
        if (p->firstchild && !root) {
            QMenu *sub = target->addMenu(icon, caption);
            // Owned by the top menu, which frees it when it is built again.
            sub->setParent(menu, sub->windowFlags());
            sub->setProperty("profilesSubmenu", true);
            item = sub->menuAction();
            childParent = sub;
        } else if (!barred) {
            item = target->addAction(icon, caption);
        }
        if (item) {
            item->setProperty("profileImage", image);
            if (!barred) {
                item->setProperty(MenuProfileProperty, QVariant::fromValue(static_cast<void *>(p)));
                item->setProperty(MenuGenerationProperty, menuTreeGeneration);
                if (!item->menu())
                    connect(item, &QAction::triggered, this, [this, item] { ProfileMenuItemClick(item); });
            }
        }
        if (p->firstchild)
            BuildProfilesMenu(menu, p->firstchild, childParent);
    }
    if (top && menu->actions().isEmpty()) {
        QAction *open = menu->addAction(QStringLiteral("Open Profiles Window"));
        connect(open, &QAction::triggered, this, [this] {
            RestoreFromTray();
            ShowProfilesWindow();
        });
    }
}

void TMainForm::ProfileMenuItemClick(QAction *item)
{
    if (!item || !MenuProfileTree || item->property(MenuGenerationProperty).toInt() != menuTreeGeneration)
        return;
    auto *profile = static_cast<_conprofile *>(item->property(MenuProfileProperty).value<void *>());
    if (!profile)
        return;
    if (InTray)
        RestoreFromTray();
    // The tree is this connect's own from here: a menu opened while the
    // connect runs (a dialog's event loop) loads a tree of its own.
    _conprofile *tree = std::exchange(MenuProfileTree, nullptr);
    ++menuTreeGeneration;
    std::vector<std::pair<_conprofile *, uint32_t>> counts;
    const std::function<void(_conprofile *)> note = [&](_conprofile *p) {
        for (; p; p = p->nextsibling) {
            counts.emplace_back(p, p->connectcount);
            note(p->firstchild);
        }
    };
    note(tree);
    ConnectProfile(profile, tree, false);
    SaveProfiles(MainInteractor, tree, tree);
    // An open profile editor stores its own tree when it closes: it gets the
    // new counts too, or its close would put the old ones back.
    if (ConnectionProfilesDlg && ConnectionProfilesDlg->isVisible())
        for (const auto &[p, before] : counts)
            if (p->connectcount != before) {
                const uint32_t added = p->connectcount - before;
                UpdateStoredProfileById(p->id, p->created, [added](_conprofile *stored) { stored->connectcount += added; });
            }
    FreeProfiles(tree);
}

// ---------------------------------------------------------------- full screen

void TMainForm::PlaceMenuStrip(int visiblePixels)
{
    const int height = MainMenu->sizeHint().height();
    MainMenu->setGeometry(0, visiblePixels - height, width(), height);
    MainMenu->raise();
}

void TMainForm::ViewFullScreenItemClick()
{
    if (!FullScreen) {
        ToolbarWasVisible = !MainToolbar->isHidden();
        SwitchBarWasVisible = !WindowSwitchBar->isHidden();
        const Qt::WindowStates state = windowState();
        SavedWindowState = (state & Qt::WindowMinimized) ? 1 : (state & Qt::WindowMaximized) ? 2 : 0;
        // The frame's corner, as the stored place has it.
        const QRect place = ((state & (Qt::WindowMaximized | Qt::WindowMinimized)) ? normalGeometry() : geometry())
                                .translated(pos() - geometry().topLeft());
        SavedTop = place.top(), SavedHeight = place.height(), SavedLeft = place.left(), SavedWidth = place.width();
        FullScreen = true;
        MainToolbar->hide();
        WindowSwitchBar->hide();
        // The menu bar leaves the layout: a 5-pixel strip of it stays at
        // the top and it slides over the workspace, so no child is resized.
        layout()->setMenuBar(nullptr);
        setContentsMargins(0, 5, 0, 0);
        PlaceMenuStrip(5);
        MainMenu->show();
        showFullScreen();
        HideMinimisedSwitchWindows(true);
    } else {
        SlideMenuOut();
        setContentsMargins(0, 0, 0, 0);
        layout()->setMenuBar(MainMenu);
        FullScreen = false;
        showNormal();
        resize(SavedWidth, SavedHeight);
        move(SavedLeft, SavedTop);
        if (SavedWindowState == 2)
            showMaximized();
        MainToolbar->setVisible(ToolbarWasVisible);
        WindowSwitchBar->setVisible(SwitchBarWasVisible);
        HideMinimisedSwitchWindows(!WindowSwitchBar->isHidden());
    }
    UpdateMenuItems(nullptr);
}

void TMainForm::SlideMenuIn(bool byKeyboard)
{
    if (!FullScreen || MenuSlidIn)
        return;
    MenuSlidIn = true;
    MenuSlidByKeyboard = byKeyboard;
    if (byKeyboard) {
        // The menu opens at once below the bar: no sliding.
        PlaceMenuStrip(MainMenu->sizeHint().height());
    } else {
        auto *slide = new QPropertyAnimation(MainMenu, "pos", MainMenu);
        slide->setDuration(120);
        slide->setStartValue(MainMenu->pos());
        slide->setEndValue(QPoint(0, 0));
        slide->start(QAbstractAnimation::DeleteWhenStopped);
        MainMenu->raise();
    }
    menuWatch->start();
}

void TMainForm::SlideMenuOut()
{
    if (!MenuSlidIn)
        return;
    MenuSlidIn = false;
    menuWatch->stop();
    for (auto *running : MainMenu->findChildren<QPropertyAnimation *>(QString(), Qt::FindDirectChildrenOnly))
        running->stop();
    PlaceMenuStrip(5);
}

// ---------------------------------------------------------------- snapping

QRect SnapMdiRect(const QRect &proposed, const QSize &client, const std::vector<QRect> &others)
{
    // One direction: the position, the window's extent, the client's extent
    // and the neighbours' positions and extents in that direction.
    const auto snap = [&others](int at, int extent, int clientExtent, int (QRect::*start)() const,
                                int (QRect::*length)() const) {
        constexpr int Reach = 10;
        if (std::abs(at) < Reach)
            return 0;
        if (std::abs(at + extent - clientExtent) < Reach)
            return clientExtent - extent;
        for (const QRect &o : others) {
            const int begin = (o.*start)(), end = begin + (o.*length)();
            if (std::abs(at - end) < Reach)
                return end;
            if (std::abs(at + extent - begin) < Reach)
                return begin - extent;
        }
        return at;
    };
    const int x = snap(proposed.x(), proposed.width(), client.width(), &QRect::x, &QRect::width);
    const int y = snap(proposed.y(), proposed.height(), client.height(), &QRect::y, &QRect::height);
    return QRect(x, y, proposed.width(), proposed.height());
}

void TMainForm::SnapWindowRect(QMdiSubWindow *window, QRect &rect)
{
    const QPoint cursor = mdiClient->viewport()->mapFromGlobal(QCursor::pos());
    if (snapOffset.x() == -1000)
        snapOffset = cursor - rect.topLeft();
    std::vector<QRect> others;
    for (QMdiSubWindow *sub : mdiClient->subWindowList())
        if (sub != window && sub->isVisible() && !sub->isMinimized())
            others.push_back(sub->geometry());
    rect = SnapMdiRect(QRect(cursor - snapOffset, rect.size()), mdiClient->viewport()->size(), others);
}

// ---------------------------------------------------------------- notification area

QString BeepNotificationText(const QString &caption, bool serviceReadsMarkup)
{
    QString text = QStringLiteral("Session '") + TSessionWindow::PlainCaption(caption) + QStringLiteral("' beeped");
    text.truncate(255);
    return serviceReadsMarkup ? text.toHtmlEscaped() : text;
}

void TMainForm::MinimiseToTray()
{
    if (InTray) {
        // Shown again in case the tray host has been restarted.
        trayIcon->show();
        return;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Hidden without an icon there would be no way back: the window
        // stays minimised as usual.
        if (!toldNoTray) {
            toldNoTray = true;
            auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("No notification area - Corvantel"),
                                        QStringLiteral("The desktop has no notification area, so Corvantel is "
                                                       "minimised as a normal window instead."),
                                        QMessageBox::Ok, nullptr);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setObjectName(QStringLiteral("NoTrayBox"));
            box->show();
        }
        return;
    }
    hide();
    trayIcon->show();
    InTray = true;
    TrayButtonDown = false;
    RefreshSystrayTimer->start(10000);
}

void TMainForm::RefreshSystrayTimerTimer()
{
    if (InTray) {
        MinimiseToTray();
        return;
    }
    RefreshSystrayTimer->stop();
    trayIcon->hide();
}

void TMainForm::RestoreFromTray()
{
    TrayButtonDown = false;
    SingleClickTimer->stop();
    if (!InTray)
        return;
    InTray = false;
    RefreshSystrayTimer->stop();
    setWindowState(StateBeforeTray & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    // A dialog that was open when the window went to the tray comes back
    // on top of it.
    if (QWidget *modal = QApplication::activeModalWidget()) {
        modal->show();
        modal->raise();
        modal->activateWindow();
    }
    RefreshSystrayTimer->start(500); // its next tick removes the icon
}

void TMainForm::ShowBeepNotification(const QString &caption)
{
    // Qt's own balloon shows plain text; a notification service may read
    // markup, so the host-set caption is escaped for it.
    bool ownBalloon = false;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->inherits("QSystemTrayIconSys"))
            ownBalloon = true;
    if (!trayIcon->isVisible())
        MinimiseToTray();
    trayIcon->showMessage(QString::fromLatin1(ProductName), BeepNotificationText(caption, !ownBalloon),
                          trayIcon->icon(), 30000);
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
        QTimer::singleShot(0, this, [this] {
            captionCheckPending = false;
            UpdateMainCaption();
        });
        return;
    }
    if (event->type() != QEvent::WindowStateChange || !isMinimized())
        return;
    const auto *change = static_cast<QWindowStateChangeEvent *>(event);
    if (change->oldState() & Qt::WindowMinimized)
        return;
    if (!TestGlobalFlag(GlobalFlag::MinimiseToTray))
        return;
    StateBeforeTray = change->oldState();
    // Hidden once the minimising is over.
    QTimer::singleShot(0, this, [this] {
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
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && !key->isAutoRepeat())
            TabKeyHeld = type == QEvent::KeyPress;
        if (type == QEvent::KeyRelease)
            return false;
    } else if (type == QEvent::ApplicationDeactivate) {
        // A release while another program is active never reaches us.
        TabKeyHeld = false;
        return false;
    }
    if (type == QEvent::KeyPress && (watched->isWidgetType())) {
        // Ctrl+Tab and Ctrl+Shift+Tab in the workspace walk the bar.
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && (key->modifiers() & Qt::ControlModifier) &&
            mdiClient->isAncestorOf(static_cast<QWidget *>(watched))) {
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
        if (item && item->menu() && item->property(MenuProfileProperty).isValid()) {
            for (QWidget *popup = QApplication::activePopupWidget(); popup; popup = QApplication::activePopupWidget())
                popup->close();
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
                if (!(change->oldState() & Qt::WindowMinimized))
                    SwitchEntries[size_t(index)].wasMaximised = (change->oldState() & Qt::WindowMaximized) != 0;
            }
            break;
        case QEvent::MouseButtonPress:
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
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
