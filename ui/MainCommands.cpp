/*
 * Defines the main window's commands as one table and turns it into menus, toolbar buttons and
 * handlers. BuildMenusAndToolbars stores a row's actions under the row's index in commandItems and
 * commandTools and ends with WireCommands, which connects clicks to the row's run function.
 * UpdateMenuItems then asks the rows' state functions what to enable and check for the child
 * window that is active at the time. The rest carries out commands: cloning, printing, opening web
 * addresses, arranging child windows, and a profiles menu built from a freshly loaded tree, which
 * the form owns until a click takes it over.
 */
#include "ui/MainCommands.h"
#include "ui/frmMain.h"

#include <QPainter> // before frmSession.h, which holds a QPainter by value

#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "core/Program.h"
#include "platform/Registry.h"
#include "protocols/forms/Sshoptionsform.h"
#include "session/Colourschemes.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/Linuxfontform.h"
#include "session/forms/PlainText.h"
#include "session/forms/ProfileIcons.h"
#include "session/forms/frmColourSchemes.h"
#include "session/forms/frmFind.h"
#include "session/forms/frmKeyboardRedef.h"
#include "session/forms/frmSession.h"
#include "ui/DesktopOpen.h"
#include "ui/ToolsCommands.h"
#include "ui/frmAbout.h"
#include "ui/frmAutoUpdate.h"
#include "ui/frmConnectHost.h"
#include "ui/frmConnectionProfiles.h"
#include "ui/frmOptions.h"

#include <QAction>
#include <QApplication>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QClipboard>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QPrinterInfo>
#include <QStandardPaths>
#include <QStyle>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

// Takes both forms a session can have in the workspace: the subwindow being the session window
// itself, or holding it as its widget. Null in, a subwindow without a widget, or one with another
// kind of widget all give null, so callers need only one test.
TSessionWindow *SessionWindowOf(QMdiSubWindow *sub)
{
    if (!sub)
        return nullptr;
    if (auto *w = qobject_cast<TSessionWindow *>(sub))
        return w;
    return qobject_cast<TSessionWindow *>(sub->widget());
}

// Doubles each ampersand, because Qt menus take a single one as the mark of the access key: a
// profile named "R&D" becomes "R&&D" and is shown as "R&D", where the raw name would lose the
// character and underline the D.
QString MenuText(const QString &text)
{
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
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
    // An empty path means the dialog was cancelled; returning here also leaves the remembered
    // folder as it was, since that is set only after a file has been chosen.
    if (path.isEmpty())
        return;
    folder = QFileInfo(path).path();
    ConvertLinuxFont(path, LinuxFontName(path), this);
}

void TMainForm::ToolsOptionsItemClick()
{
    // The options window is a single one made elsewhere and reused, so the click only brings it
    // forward: show for a hidden one, raise for a covered one, activate for the keyboard focus.
    // Without the window the click does nothing.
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
    // With no active session -1 is passed, the same value that stands for no selection when the
    // dialog's result is read below.
    editor.SetWantedTag(active ? active->GetColourScheme() : -1);
    editor.exec();
    // Only a scheme that is stored now may go into the profile: none
    // selected (-1), or one added in a cancelled dialog, matches nothing.
    const int tag = editor.GetSelectedSchemeTag();
    // The list is loaded again after the dialog has closed, so the test below compares the tag
    // with what is stored at that point and not with what the dialog showed.
    ColourSchemeList stored;
    stored.Load(platform::Registry::CurrentUser());
    if (active && tag != -1 && stored.IsStored() && stored.IndexOfTag(tag) >= 0)
        active->SetColourScheme(tag);
    // Runs for every session window and also after a cancelled dialog or an unchanged tag: a
    // scheme edited in the dialog may be in use by windows other than the active one.
    for (TSessionWindow *w : SessionWindows())
        w->ApplyColourScheme();
}

void TMainForm::AboutItemClick()
{
    TAboutBox box(this);
    box.exec();
}

// ---------------------------------------------------------------- the command table

namespace {

// The state functions return the enabled flag first and, for commands with a check mark they
// control, the checked value second. This one and WithChild give only the first, for commands that
// need nothing more than a session or some child window.
CommandState WithSession(TMainForm &, const ActiveChildState &active)
{
    return {active.session != nullptr};
}

CommandState WithChild(TMainForm &, const ActiveChildState &active)
{
    return {active.any};
}

// The toolbar from left to right. A name has to equal the tool field of a table row, which
// supplies the icon, hint and handler; nullptr makes a separator. A slot with true is built and
// wired like the others, but its button starts invisible.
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

// Built once, at the first call, and never changed after that, so references to its rows stay
// valid and a row's index can serve as the key into commandItems and commandTools. Row order is
// menu order. A Submenu row has to come before the rows that name its caption as their menu, or
// BuildMenusAndToolbars would make a new drop-down in the menu bar for them. The named fields must
// follow the order of their declaration in MainCommand, as C++ requires.
const std::vector<MainCommand> &TMainForm::CommandTable()
{
    using K = MainCommand::Kind;
    using S = QStyle;
    static const std::vector<MainCommand> table = {
        // Session
        {.menu = "&Session", .id = "SessionConnectionProfilesItem", .caption = "Connection &Profiles...",
         .shortcut = Qt::ALT | Qt::Key_N, .tool = "SessionConnectionProfilesTool", .toolHint = "Connection Profiles",
         .toolTheme = "document-open", .toolIcon = S::SP_DirOpenIcon,
         .run = [](TMainForm &f, bool) { f.ShowProfilesWindow(); }},
        {.menu = "&Session", .id = "SessionQuickConnectItem", .caption = "&Quick Connection...",
         .shortcut = Qt::ALT | Qt::Key_Q, .tool = "SessionQuickConnectTool", .toolHint = "Quick Connection",
         .toolTheme = "network-server", .toolIcon = S::SP_FileDialogNewFolder,
         .run = [](TMainForm &f, bool) { ShowQuickConnect(&f); }},
        {.kind = K::Separator, .menu = "&Session"},
        {.menu = "&Session", .id = "SessionCloneItem", .caption = "&Clone Session", .shortcut = Qt::ALT | Qt::Key_Y,
         .tool = "SessionCloneTool", .toolHint = "Clone Session", .toolTheme = "window-new",
         .toolIcon = S::SP_FileDialogContentsView,
         .run = [](TMainForm &f, bool) { f.CloneActiveChild(false); },
         .state = [](TMainForm &, const ActiveChildState &a) -> CommandState {
             // A session can always be cloned here, while an SCP window can be only when the
             // CloneSCPSession hook is set; CloneActiveChild tests the same hook again before it
             // calls it.
             return {a.session || (a.scp && GetHooks().CloneSCPSession)};
         }},
        {.menu = "&Session", .id = "SessionCloneSCPSSHItem", .caption = "Clone as &SCP/SSH Session",
         .tool = "SessionCloneSCPSSHTool", .toolHint = "Clone as SCP/SSH Session", .toolTheme = "folder-remote",
         .toolIcon = S::SP_FileDialogDetailedView, .run = [](TMainForm &f, bool) { f.CloneActiveChild(true); },
         .state = [](TMainForm &, const ActiveChildState &a) -> CommandState {
             // For a session window the clone is offered only over SSH; an SCP window again
             // depends on the hook alone.
             return {(a.scp && GetHooks().CloneSCPSession) || (a.session && a.session->IsSSHSession())};
         }},
        {.menu = "&Session", .id = "SessionDisconnectItem", .caption = "&Disconnect", .tool = "SessionDisconnectTool",
         .toolHint = "Disconnect", .toolTheme = "process-stop", .toolIcon = S::SP_DialogCloseButton,
         .run =
             [](TMainForm &f, bool) {
                 // Disconnecting is closing the child window. The close goes through the window's
                 // close event, so the window can still refuse it, and nothing after this line may
                 // assume that it is gone.
                 if (QMdiSubWindow *sub = f.mdiClient->currentSubWindow())
                     sub->close();
             },
         .state = [](TMainForm &, const ActiveChildState &a) -> CommandState { return {a.session || a.scp}; }},
        {.kind = K::Separator, .menu = "&Session"},
        {.menu = "&Session", .id = "SessionLogTextItem", .caption = "&Log Text", .shortcut = Qt::ALT | Qt::Key_L,
         .checkable = true, .tool = "SessionLogTextTool", .toolHint = "Log Text", .toolTheme = "media-record",
         .toolIcon = S::SP_FileIcon,
         .run =
             [](TMainForm &f, bool) {
                 // The guarded pointer becomes null if the window is destroyed while ToggleLogging
                 // runs, so WindowActivated is given only a window that still exists.
                 QPointer<TSessionWindow> session = f.ActiveSession();
                 if (!session)
                     return;
                 session->ToggleLogging();
                 if (session)
                     f.WindowActivated(session.data());
             },
         .state = [](TMainForm &, const ActiveChildState &a) -> CommandState {
             // Qt has already flipped the check of whichever action was clicked, and the menu item
             // and the button are two separate actions. Taking the mark from IsLogging sets both
             // to the real state at the next update, also when logging did not start.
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
             // Reads the flag kept by the clipboard handler in WireCommands and does not ask the
             // clipboard, since this function runs at each menu update.
             return {a.session && f.clipboardHasText};
         }},
        {.menu = "&Edit", .id = "EditCopyAndPasteItem", .caption = "Copy &and Paste", .shortcut = Qt::ALT | Qt::Key_B,
         .tool = "EditCopyAndPasteTool", .toolHint = "Copy and Paste", .toolTheme = "insert-text",
         .toolIcon = S::SP_DialogSaveButton,
         .run =
             [](TMainForm &f, bool) {
                 f.ForActiveSession([](TSessionWindow *w) {
                     // The copy has to come first: the paste is meant to send the text selected
                     // now, not what the clipboard held before.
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
                 // Only a different active window stops the command. When Qt reports no active
                 // window at all, the selection goes ahead.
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
             // isHidden tells whether the bar itself was hidden. Asking isVisible would also say
             // no when the bar is on but its window is minimised or not shown, and the check mark
             // would be lost.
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
         .tool = "ViewSCPTransfersTool", .toolHint = "SCP Transfers", .toolTheme = "network-transmit-receive",
         .toolIcon = S::SP_ArrowDown,
         .run =
             [](TMainForm &f, bool fromTool) {
                 // The check follows the transfer window's life, not the click.
                 QAction *a = fromTool ? f.ViewSCPTransfersTool : f.ViewSCPTransfersItem;
                 // Qt toggles a checkable action before it emits triggered, so this second flip
                 // puts the mark back to what it was. Only the clicked action was toggled, hence
                 // the choice by fromTool. setChecked does not emit triggered, so the command does
                 // not run again.
                 a->setChecked(!a->isChecked());
                 if (GetHooks().ToggleSCPTransfers)
                     GetHooks().ToggleSCPTransfers(&f);
             },
         .state = [](TMainForm &f, const ActiveChildState &) -> CommandState {
             // The transfer window is looked for in two places: among the top-level windows, by
             // class name, and among the entries of the switch bar, by kind. Either one being
             // visible sets the check mark.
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
         .tool = "FormatColourSchemesTool", .toolHint = "Colour Schemes", .toolTheme = "preferences-desktop-theme",
         .toolIcon = S::SP_DialogResetButton,
         .run = [](TMainForm &f, bool) { f.FormatColourSchemesItemClick(); }},

        // Tools
        {.menu = "&Tools", .id = "ToolsChangeConnectionProfilesPasswordItem",
         .caption = "C&hange Connection Profiles Password...",
         .run = [](TMainForm &f, bool) { f.ToolsChangeConnectionProfilesPasswordItemClick(); }},
        {.menu = "&Tools", .id = "ToolsExportProfilesItem", .caption = "E&xport Profiles...",
         .run = [](TMainForm &f, bool) { ExportProfilesItemClick(&f); }},
        {.menu = "&Tools", .id = "ToolsImportProfilesItem", .caption = "Im&port Profiles...",
         .run = [](TMainForm &f, bool) { ImportProfilesItemClick(&f); }},
        {.kind = K::Separator, .menu = "&Tools"},
        {.menu = "&Tools", .id = "ToolsKeyboardMappingsItem", .caption = "Manage &Keyboard Mappings...",
         .run =
             [](TMainForm &, bool) {
                 if (KeyboardRedefForm)
                     KeyboardRedefForm->exec();
             }},
        {.menu = "&Tools", .id = "ToolsManageKeypairsItem", .caption = "&Manage Keypairs...",
         .run = [](TMainForm &f, bool) { ManageKeypairsItemClick(&f); }},
        {.menu = "&Tools", .id = "ToolsSSHAlgorithmPreferencesItem", .caption = "&SSH Algorithm Preferences...",
         .run = [](TMainForm &f, bool) { ShowSSHAlgorithmPreferences(&f); }},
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
             // The count includes minimised and hidden children, so with one window open and one
             // minimised the command is still offered. The Previous command uses the same test.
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
                 // A maximised or minimised frame goes back to its normal state first, because the
                 // size set by SizeToTerminal is meant for the normal frame.
                 if (sub && (sub->isMaximized() || sub->isMinimized()))
                     sub->showNormal();
                 f.ForActiveSession([](TSessionWindow *w) { w->SizeToTerminal(); });
             },
         .state = WithSession},
        {.menu = "&Window", .id = "WindowAccommodateItem", .caption = "&Accommodate Windows",
         .run = [](TMainForm &f, bool) { f.WindowAccommodateItemClick(); },
         .state = [](TMainForm &f, const ActiveChildState &a) -> CommandState {
             // The active child being maximised turns the command off. Other children may still be
             // maximised, and WindowAccommodateItemClick restores those itself.
             QMdiSubWindow *active = f.mdiClient->currentSubWindow();
             return {a.any && active && !active->isMaximized()};
         }},

        // Help
        {.menu = "&Help", .id = "HelpContentsItem", .caption = "&Contents", .tool = "HelpContentsTool",
         .toolHint = "Help Contents", .toolTheme = "help-contents", .toolIcon = S::SP_DialogHelpButton,
         .run = [](TMainForm &f, bool) { f.ShowHelpTopic(QStringLiteral("index")); }},
        {.menu = "&Help", .id = "HelpCheckForUpdateItem", .caption = "Check for &Update",
         .run = [](TMainForm &f, bool) { CheckForUpdateNow(&f); }},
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

// Goes from a clicked or hovered action back to its row, whether the action is the menu item or
// the button. The null test is needed because rows without an item or a button hold null in the
// two lists, so a null action would match the first such row. Before the menus are built both
// lists are empty and the result is null.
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

// Finds the menu action by the row's id. Rows without an id, such as separators, are passed over
// before strcmp, which must not be given null. Toolbar buttons have names of their own and are
// looked up through Command instead.
QAction *TMainForm::CommandItem(const char *id) const
{
    const std::vector<MainCommand> &table = CommandTable();
    for (size_t i = 0; i < table.size() && i < commandItems.size(); ++i)
        if (table[i].id && std::strcmp(table[i].id, id) == 0)
            return commandItems[i];
    return nullptr;
}

// A session window clones itself; otherwise an SCP window is cloned through the hook. The hook's
// last argument is the flag turned round: a plain clone (asSCP false) passes true, and "Clone as
// SCP/SSH" passes false.
void TMainForm::CloneActiveChild(bool asSCP)
{
    if (TSessionWindow *session = ActiveSession())
        session->MakeCloneProfile(asSCP);
    else if (QWidget *scp = ActiveSCPWindow(); scp && GetHooks().CloneSCPSession)
        GetHooks().CloneSCPSession(this, scp, !asSCP);
}

// Has to run once, after mdiClient exists, and in this order: menu actions, toolbar buttons, the
// fields that point to some of them, the switch bar, and the wiring last, because WireCommands
// uses all of these. A second run would add the menus and connections again.
void TMainForm::BuildMenusAndToolbars()
{
    QMenuBar *bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu"));
    MainMenu = bar;
    const std::vector<MainCommand> &table = CommandTable();
    // Both lists get one entry for each row, null to begin with. Separators and rows without a
    // button keep the null, so code that walks the lists has to test for it.
    commandItems.assign(table.size(), nullptr);
    commandTools.assign(table.size(), nullptr);
    // The drop-downs by caption, made in the order they first appear.
    std::map<QString, QMenu *> menus;
    // The map's [] adds a null entry for a new caption, and the reference lets the new menu be
    // stored in it directly. The ampersand is part of the key: "&Tools" and "Tools" would be two
    // menus.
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
            // Registered under its own caption, so that later rows naming "&Terminal" as their
            // menu land inside this submenu. The entry in commandItems is the submenu's action,
            // through which UpdateMenuItems enables the whole submenu.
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
    // The text must match the table's caption exactly, ampersand included. A different spelling
    // would add an empty entry to the map, and the next line would call through a null pointer.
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
        // The button is tied to its row by comparing the text of the names. Rows without a button
        // have no tool name and are skipped before strcmp.
        const auto row = std::find_if(table.begin(), table.end(),
                                      [&slot](const MainCommand &c) { return c.tool && std::strcmp(c.tool, slot.tool) == 0; });
        if (row == table.end()) {
            // Shown, so that the check for commands without a handler finds it.
            MainToolbar->addAction(QString::fromLatin1(slot.tool))->setObjectName(QString::fromLatin1(slot.tool));
            // Such a button gets no entry in commandTools, so neither WireCommands nor
            // UpdateMenuItems ever touches it.
            continue;
        }
        // The icon of the command's standard name: from the desktop's theme,
        // else from the fallback theme (InstallDesktopIcons); the style's
        // own only where neither has it.
        const QIcon own = s->standardIcon(row->toolIcon);
        const QIcon icon = row->toolTheme ? QIcon::fromTheme(QString::fromLatin1(row->toolTheme), own) : own;
        QAction *a = MainToolbar->addAction(icon, QString::fromUtf8(row->toolHint));
        a->setObjectName(QString::fromLatin1(row->tool));
        a->setCheckable(row->checkable);
        a->setEnabled(!row->state);
        if (slot.hidden)
            a->setVisible(false);
        // The distance from the start of the table is the row's index, so that the button and the
        // menu item of one command sit at the same position in the two lists.
        commandTools[size_t(row - table.begin())] = a;
    }
    // These lookups read commandItems and the toolbar's actions, so they work only after both
    // loops. The state functions and connections further down use the fields without testing them
    // for null.
    ViewToolbarItem = CommandItem("ViewToolbarItem");
    ViewWindowSwitchBarItem = CommandItem("ViewWindowSwitchBarItem");
    ViewSCPTransfersItem = CommandItem("ViewSCPTransfersItem");
    ViewSCPTransfersTool = Command(QStringLiteral("ViewSCPTransfersTool"));
    SessionExitItem = CommandItem("SessionExitItem");
    HelpAboutItem = CommandItem("HelpAboutItem");
    // The toolbar makes a QToolButton for each action, and widgetForAction returns it. The widget
    // itself is kept because SessionPrintItemClick changes the tooltip on the button, not on the
    // action.
    SessionPrintTool = qobject_cast<QToolButton *>(MainToolbar->widgetForAction(Command(QStringLiteral("SessionPrintTool"))));

    CreateWindowSwitchBar();

    // Keeps the menu's check marks right when a bar is shown or hidden by other means than its
    // menu item. setChecked does not emit triggered, so the row's run function is not called in
    // return and no loop arises.
    connect(MainToolbar, &QToolBar::visibilityChanged, ViewToolbarItem, &QAction::setChecked);
    connect(WindowSwitchBar, &QToolBar::visibilityChanged, ViewWindowSwitchBarItem, &QAction::setChecked);
    connect(WindowSwitchBar, &QToolBar::topLevelChanged, this, &TMainForm::SwitchBarDockChanged);
    WireCommands();
}

// ---------------------------------------------------------------- commands


QAction *TMainForm::Command(const QString &captionOrName) const
{
    // Searches the menus first, depth first, comparing the visible text with its ampersands, then
    // the toolbar, comparing object names. "&Copy" therefore finds the menu item and
    // "EditCopyTool" the button. When a caption occurs more than once, the first in menu order
    // wins. The lambda is held in a std::function so that it can call itself for submenus.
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
    // A subwindow without an inner widget is returned itself, so null means only that no child is
    // current.
    return sub->widget() ? sub->widget() : sub;
}

TSessionWindow *TMainForm::ActiveSession() const
{
    return qobject_cast<TSessionWindow *>(ActiveChild());
}

// The window's entry in the switch bar decides by its kind when there is one. The class name is
// used only for a window that has no entry, which IndexOfWindow reports as a negative index.
QWidget *TMainForm::ActiveSCPWindow() const
{
    QWidget *child = ActiveChild();
    const int index = IndexOfWindow(child);
    if (index >= 0)
        return SwitchEntries[size_t(index)].kind == SwitchWindowKind::SCP ? child : nullptr;
    return child && child->inherits("TSCPForm") ? child : nullptr;
}

// Does nothing without an active session, so the run functions in the table need no test of their
// own; the step is entered with a pointer that is not null.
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
        // Separators and the submenu row have no run function and are skipped. The function is
        // copied into the handlers below, whose flag tells the command whether it came from the
        // menu (false) or the toolbar (true). They listen to triggered and not toggled, so the
        // setChecked calls in UpdateMenuItems do not start commands.
        const auto run = table[i].run;
        if (!run)
            continue;
        if (QAction *item = commandItems[i]; item && table[i].kind == MainCommand::Kind::Item)
            connect(item, &QAction::triggered, this, [this, run] { run(*this, false); });
        if (QAction *tool = commandTools[i])
            connect(tool, &QAction::triggered, this, [this, run] { run(*this, true); });
    }

    // The menus are enabled for the active child as they open.
    for (QAction *top : MainMenu->actions())
        if (QMenu *menu = top->menu()) {
            // Updates at once, since the entries must be right when the menu appears and a
            // scheduled update may still be waiting. The loop below does the same one level down,
            // which covers the Terminal submenu; a submenu nested deeper would need a connection
            // of its own.
            connect(menu, &QMenu::aboutToShow, this, [this] { UpdateMenuItems(nullptr); });
            for (QAction *inner : menu->actions())
                if (inner->menu())
                    connect(inner->menu(), &QMenu::aboutToShow, this, [this] { UpdateMenuItems(nullptr); });
        }
    connect(mdiClient, &QMdiArea::subWindowActivated, this, &TMainForm::ScheduleMenuUpdate);
    // The SCP windows' buttons follow the workspace's activation; session
    // windows tell it themselves.
    connect(mdiClient, &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow *sub) {
        // The pointer is null when no child is active any more. Session windows are left out here,
        // or WindowActivated would be called twice for them.
        if (sub && sub->widget() && !qobject_cast<TSessionWindow *>(sub->widget()))
            WindowActivated(sub->widget());
    });
    // Asking the clipboard can wait for its owner: it is asked once per
    // change, not at every focus change.
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        const auto note = [this, clipboard] {
            const QMimeData *data = clipboard->mimeData();
            // Text that is present but empty counts as no text, so Paste stays disabled for it.
            // The data pointer may be null and is tested first.
            clipboardHasText = data && data->hasText() && !data->text().isEmpty();
        };
        // dataChanged reports later changes only, so the clipboard's content at program start is
        // read by this direct call, ahead of the first UpdateMenuItems at the end of this method.
        note();
        connect(clipboard, &QClipboard::dataChanged, this, note);
    }
    connect(WindowSwitchBar, &QToolBar::visibilityChanged, this, &TMainForm::WindowSwitchBarVisibleChanged);

    // The profiles drop-down of the toolbar.
    ProfilesDropDown = new QMenu(this);
    ProfilesDropDown->setObjectName(QStringLiteral("ProfilesDropDown"));
    // The menu is filled anew each time it opens, so it shows the profiles as stored at that
    // moment.
    connect(ProfilesDropDown, &QMenu::aboutToShow, this, [this] { FillProfilesMenu(ProfilesDropDown); });
    SessionConnectionProfilesTool =
        qobject_cast<QToolButton *>(MainToolbar->widgetForAction(Command(QStringLiteral("SessionConnectionProfilesTool"))));
    // With MenuButtonPopup the button keeps its own click, which runs the command, while the small
    // arrow beside it opens the menu.
    if (SessionConnectionProfilesTool) {
        SessionConnectionProfilesTool->setMenu(ProfilesDropDown);
        SessionConnectionProfilesTool->setPopupMode(QToolButton::MenuButtonPopup);
    }

    CreateTrayIcon();

    CreateMenuStripWatch();

    // Seen here: Ctrl+Tab in the workspace (it walks the bar, as every
    // next/previous does), the switch panel's size, the menu strip in full
    // screen, the release on a profiles-menu folder (its own click connects
    // it) and the frames' minimising and drags (for snapping).
    qApp->installEventFilter(this);
    UpdateHints(-1);
    // Comes last because the state functions read what was set up above, such as the clipboard
    // flag. It also enables the commands that BuildMenusAndToolbars left disabled.
    UpdateMenuItems(nullptr);
}

void TMainForm::ScheduleMenuUpdate()
{
    // Focus and activation change while windows are being deleted: the
    // commands are looked at once that is over.
    if (menuUpdatePending)
        return;
    // One flag merges a burst of calls: three activation changes in a row lead to one update, run
    // when control is back in the event loop. The form is the timer's context object, so the call
    // is dropped if the form is destroyed first.
    menuUpdatePending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the update, so that a change arising during it can schedule another one
        // and is not lost.
        menuUpdatePending = false;
        UpdateMenuItems(nullptr);
    });
}

// The argument is not used. The active child is worked out once and handed to all state functions,
// so that one pass judges every command by the same window. Rows without a state function are left
// alone and stay enabled.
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
            // A negative value means the command has no say over its check mark here. The toolbar
            // and switch bar items rely on that: their marks follow the bars' visibilityChanged
            // signals.
            if (state.checked >= 0)
                a->setChecked(state.checked != 0);
            // The submenu was disabled as a widget when it was built, and enabling its action does
            // not enable the menu itself, so both are set.
            if (a->menu())
                a->menu()->setEnabled(state.enabled);
        }
    }
    // The find window's button is not in the table and is kept in step here, but only while that
    // window is visible.
    if (TFindForm *find = TFindForm::Instance(false); find && find->isVisible())
        find->FindBtn->setEnabled(active.session != nullptr);
}

void TMainForm::SessionPrintItemClick(bool fromTool)
{
    QPointer<TSessionWindow> session = ActiveSession();
    if (!session)
        return;
    session->Print(fromTool);
    // The printer's name is read after Print has returned and the tooltip rewritten, giving for
    // example "Print (Laser)" for a default printer called Laser. Without a default printer the
    // name is empty and the text is "Print ()".
    if (SessionPrintTool)
        SessionPrintTool->setToolTip(
            PlainToolTip(QStringLiteral("Print (") + QPrinterInfo::defaultPrinter().printerName() + QLatin1Char(')')));
}

// The name both selects the setting and decides the fallback: "WebsiteAddress" gets the first
// address, any other name the support page. The fallback applies only when the setting cannot be
// read. An empty stored value is used as it is, makes an invalid URL, and nothing opens.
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
    // The address comes from the settings, and a message box would by default show text that looks
    // like HTML as formatted text. Plain text shows it exactly as stored.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// The list that CascadeChildren and TileChildren work on. Maximised children are included, and are
// restored before they are placed.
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
    // Must come before the geometry is read or set: the new rectangle belongs to the normal state,
    // not to the maximised one.
    if (sub->isMaximized())
        sub->showNormal();
    // A session window takes whole cells; no child goes below its minimum,
    // and one that cannot keep its slot moves back inside the workspace
    // rather than past its edge.
    QSize size = slot.size().expandedTo(sub->minimumSize().expandedTo(sub->minimumSizeHint()));
    if (auto *session = qobject_cast<TSessionWindow *>(sub->widget()))
        size = session->FitFrameToCells(slot.size());
    const QSize client = mdiClient->viewport()->size();
    // In a workspace 800 wide, a window 300 wide with a slot at 600 goes to 500, so that its right
    // edge stays inside. One 900 wide goes to 0 and sticks out on the right. The inner max keeps
    // the upper limit from falling below 0, as std::clamp requires limits in order.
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
    // The step is the title bar's height, but at least 8 pixels, so that a style reporting none
    // still leaves the windows apart.
    const int step = std::max(8, style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, children.front()));
    int offset = 0;
    for (QMdiSubWindow *sub : children) {
        if (sub->isMaximized())
            sub->showNormal();
        const QSize minimum = sub->minimumSize().expandedTo(sub->minimumSizeHint());
        // Starts again at the top left when the window's minimum size no longer fits. With a step
        // of 24, a minimum width of 200 and a workspace 800 wide, 600 still fits exactly and 624
        // goes back to 0, provided the height allowed as much. At offset 0 there is nothing to go
        // back to.
        if (offset > 0 && (offset + minimum.width() > client.width() || offset + minimum.height() > client.height()))
            offset = 0;
        const QSize wanted = sub->size().expandedTo(minimum);
        // The size is cut to what is left beyond the offset: a window 780 wide at offset 48 in a
        // workspace of 800 becomes 752 wide. PlaceChild can still enlarge it to its minimum.
        PlaceChild(sub, QRect(offset, offset, std::min(wanted.width(), client.width() - offset),
                              std::min(wanted.height(), client.height() - offset)));
        sub->raise();
        offset += step;
    }
    // The children came bottom first and were raised in that order, so the stacking is unchanged
    // and the last one is on top. It is made the active window explicitly, as raising does not
    // activate.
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
            // Both edges are computed from the index rather than by adding up a rounded height, so
            // the slots meet and the last one reaches the edge. A height of 100 for three windows
            // gives edges 0, 33, 66 and 100, hence heights of 33, 33 and 34. The other branch does
            // the same with the width.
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
    // The list is a copy in order of creation, so the activation changes caused by minimising do
    // not disturb the loop. It runs backwards, from the newest child to the oldest.
    const QList<QMdiSubWindow *> children = mdiClient->subWindowList();
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        (*it)->showMinimized();
}

// Restores maximised children, finds the rectangle around the visible ones, moves them so that it
// starts at the workspace's corner, and then resizes the form so that the workspace has the size
// of that rectangle. Minimised and hidden children neither count nor move.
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
        // The far edges are taken as position plus size, because QRect::right() and bottom() give
        // one less: x 10 and width 100 end at 110 here, where right() says 109.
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
    // All are moved by the same amount, so their places relative to each other stay. With the
    // rectangle starting at 40, -10, a child at 60, 20 goes to 20, 30.
    for (QMdiSubWindow *sub : children)
        if (!sub->isMinimized() && !sub->isHidden())
            sub->move(sub->x() - left, sub->y() - top);
    if (FullScreen)
        return;
    const QSize client = mdiClient->viewport()->size();
    // The form changes by the difference between the rectangle and the workspace, which leaves
    // room for the menu and bars. A form 1000 wide with a workspace of 960 and a rectangle of 700
    // becomes 740 wide.
    resize(width() + (right - left) - client.width(), height() + (bottom - top) - client.height());
}

// ---------------------------------------------------------------- profiles drop-down menus

namespace {
// Valid only for the tree the item was built from.
constexpr const char *MenuGenerationProperty = "menuTreeGeneration";
} // namespace

void TMainForm::FillProfilesMenu(QMenu *menu)
{
    _conprofile *tree = LoadProfiles(MainInteractor);
    if (!tree)
        return; // the load said why; the menu stays as it was
    // The old tree is freed only once a new one has been loaded, so after a failed load the old
    // items still point to live profiles. The pointer is null at the first filling and after
    // ProfileMenuItemClick has taken the tree.
    if (MenuProfileTree)
        FreeProfiles(MenuProfileTree);
    MenuProfileTree = GetRootProfile(tree);
    // Raised with each new tree. An item left over from an earlier filling carries the old number
    // and is refused by ProfileMenuItemClick, which never follows its pointer.
    ++menuTreeGeneration;
    BuildProfilesMenu(menu, MenuProfileTree, nullptr);
}

void TMainForm::BuildProfilesMenu(QMenu *menu, _conprofile *list, QMenu *parent)
{
    // Calls itself for the children of a profile. menu remains the outermost menu throughout and
    // owns the submenus at all depths, while parent is the menu the entries go into and is null
    // only in the first call.
    QMenu *target = parent ? parent : menu;
    // True for the outermost call alone. A root's children are also added straight to menu, but
    // then parent is given, so the items already built are not cleared again. An empty list leaves
    // the menu untouched.
    const bool top = list && !list->parent && !parent;
    if (top) {
        // clear() does not delete submenus, so the marked ones are removed here. deleteLater puts
        // this off until control returns to the event loop, in case one of them is still in use.
        for (QMenu *sub : menu->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly))
            if (sub->property("profilesSubmenu").toBool())
                sub->deleteLater();
        menu->clear();
    }
    QStyle *s = style();
    for (_conprofile *p = list; p; p = p->nextsibling) {
        const bool root = !p->parent;
        // A profile barred from connecting gets no item of its own, but a barred folder still
        // appears as a submenu, so that the profiles in it can be reached.
        const bool barred = (p->flags & ProfileFlag::DontAllowConnection) != 0;
        const QString caption = MenuText(p->name);
        QIcon icon;
        int image = -1;
        // The profile's own icon goes before every other choice and is noted as a negative number:
        // icon 7 is stored as -7. The standard pictures are noted as 0 or above, and -1000 stands
        // for none, so the profileImage property tells the cases apart.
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
        // A root never becomes a submenu; its children are listed directly in the menu that holds
        // it.
        if (p->firstchild && !root) {
            // The submenu is made inside its target and then given the outermost menu as parent.
            // Its window flags are passed along because setParent without them would turn the
            // popup into an ordinary embedded widget.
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
            // Only connectable entries carry a profile pointer. It is a plain pointer into
            // MenuProfileTree and owns nothing, so the generation number is stored beside it to
            // show whether that tree is still the current one.
            if (!barred) {
                item->setProperty(MenuProfileProperty, QVariant::fromValue(static_cast<void *>(p)));
                item->setProperty(MenuGenerationProperty, menuTreeGeneration);
                // A folder's action opens its submenu and gets no handler here; only plain items
                // connect through triggered.
                if (!item->menu())
                    connect(item, &QAction::triggered, this, [this, item] { ProfileMenuItemClick(item); });
            }
        }
        if (p->firstchild)
            BuildProfilesMenu(menu, p->firstchild, childParent);
    }
    // Reached when the tree gave no entry at all, for example a lone root that is barred. The one
    // item offered then opens the profiles window, after bringing the form back from the tray.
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
    // The generation is compared before the profile pointer is used, since an item from an older
    // filling may point into a tree that has been freed.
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
    // The remaining items still point into the tree taken here, which is freed at the end of this
    // method. Raising the number makes them invalid from now on.
    ++menuTreeGeneration;
    // Records the count of each profile before the connect, walking siblings in the loop and
    // children by recursion, so that a change on any profile is found afterwards and not just one
    // on the profile clicked.
    std::vector<std::pair<_conprofile *, uint32_t>> counts;
    const std::function<void(_conprofile *)> note = [&](_conprofile *p) {
        for (; p; p = p->nextsibling) {
            counts.emplace_back(p, p->connectcount);
            note(p->firstchild);
        }
    };
    note(tree);
    ConnectProfile(profile, tree, false);
    // Saved whatever the outcome of ConnectProfile, whose result is not looked at.
    SaveProfiles(MainInteractor, tree, tree);
    // An open profile editor stores its own tree when it closes: it gets the
    // new counts too, or its close would put the old ones back.
    if (ConnectionProfilesDlg && ConnectionProfilesDlg->isVisible())
        for (const auto &[p, before] : counts)
            if (p->connectcount != before) {
                // The difference is added, not the new total written: a count going from 4 to 5
                // adds 1 to whatever the stored profile holds. That profile is found by id and
                // creation value, because the pointers here belong to a different tree.
                const uint32_t added = p->connectcount - before;
                UpdateStoredProfileById(p->id, p->created, [added](_conprofile *stored) { stored->connectcount += added; });
            }
    // Freed last, because counts and profile point into this tree.
    FreeProfiles(tree);
}

