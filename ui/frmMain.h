// The main window: the MDI frame that holds the session windows, with the
// menu bar, the toolbar, the window switch bar and its clock; its start-up,
// first showing, closing and the positions it keeps; and the opening of
// connection profiles.
#pragma once

#include <QMainWindow>
#include <QMdiArea>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "session/forms/SessionHost.h"
#include "ui/Fullscreen.h"
#include "ui/Switchbar.h"
#include "ui/Trayicon.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

class QAction;
class QLabel;
class QMdiSubWindow;
class QMenu;
class QMenuBar;
class QMouseEvent;
class QSystemTrayIcon;
class QThread;
class QTimer;
class QToolBar;
class QToolButton;
class InteractorGUI;
struct _conprofile;
struct LogFont;
class TMainForm;
struct MainCommand;

// Stored in the main window's "MainWindowMarker" property once it is shown,
// so that the hand-over can tell a running main window.
inline constexpr uint32_t MainWindowMarker = 0x43564D57;

// The MDI client: paints the background picture centred on the workspace
// colour and tells the main window when its size changes.
class TMdiClient : public QMdiArea {
    Q_OBJECT
public:
    explicit TMdiClient(TMainForm *owner);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    TMainForm *owner;
};

class TMainForm : public QMainWindow, public SessionWindowHost {
    Q_OBJECT
public:
    explicit TMainForm(QWidget *parent = nullptr);
    ~TMainForm() override;

    // The start-up sequence; called once after all start-up forms exist.
    // `arguments` are the command-line arguments after the program path.
    // False when the program ends here (the profiles password was given up,
    // or the arguments went to the running instance).
    bool Startup(const QStringList &arguments);

    // Opening profiles.
    bool ConnectProfile(_conprofile *profile, _conprofile *tree, bool noJumpListUpdate, uint8_t direction = 0,
                        const QString &destination = QString(), const QString &source = QString(),
                        bool asSCP = false, bool allChildren = false);
    bool ConnectProfileNow(_conprofile *profile, bool asSCP, uint8_t direction, const QString &destination,
                           const QString &source);
    TSessionWindow *NewSessionWindow(uint32_t backgroundColour);
    void AutoConnectProfiles(_conprofile *list);
    // Counts a connection of the profile (its connect count grows by 1) and
    // writes the most connected profiles as the desktop file's actions.
    void UpdateJumpList(_conprofile *profile, _conprofile *tree);
    void RegisterAppUserModelID();
    // Once per user: offers to make profiles of PuTTY's saved sessions.
    void OfferSavedSessionImport();

    void ShowHelpTopic(const QString &topic) override;
    // The font dialog for terminal fonts (fixed pitch only), starting at the
    // given font; true, with the font changed, when one was chosen.
    bool ChooseTerminalFont(LogFont &font, QWidget *owner);
    void ShowProfilesWindow();
    void UpdateMenuItems(QObject *sender);
    // UpdateMenuItems once the current event is over.
    void ScheduleMenuUpdate();

    void KillSplashScreenTimerTimer();
    void WSClockTimerTimer();
    // What the options dialog does to the clock when it is created or
    // confirmed: run the clock once, show the panel by GlobalFlags 0x8000,
    // and let the timer run exactly while the panel shows.
    void ApplyClockOption();
    // "&Options..." and "&Colour Schemes..." with their tool buttons.
    void ToolsOptionsItemClick();
    void FormatColourSchemesItemClick();
    // The "&Window" menu (hidden under "Emulate SDI").
    QAction *WindowMenuAction() const { return windowMenuAction; }
    void AboutItemClick();
    void ConvertLinuxFontItemClick();
    void ToolsChangeConnectionProfilesPasswordItemClick();

    // Runs `step` once the main window has been shown for the first time
    // and has taken its place (at once when it has). Requests that arrive
    // while the program is still starting wait here.
    void WhenShown(std::function<void()> step);
    bool HasBeenShown() const { return shownOnce; }
    // The window has closed, which ends the program (also when that happens
    // before the message loop runs).
    bool HasEnded() const { return ended; }
    // Closes the window as the end of the desktop session does: without
    // asking about open connections.
    void CloseWithoutAsking();

    // Every session window: the MDI children and the detached ones.
    std::vector<TSessionWindow *> SessionWindows() const;
    InteractorGUI *GetMainInteractor() const { return MainInteractor; }

    // Background picture of the MDI client (the options' picture).
    void SetBackgroundImage(const QString &path);
    void PaintClientBackground(QPainter &painter, const QRect &area);
    void FormResize();

    // Hooks of units that are not part of this window.
    struct Hooks {
        // Opens one command-line argument: a connection URL, or hands it to
        // the running instance when this one is not shown.
        std::function<void(TMainForm *, const QString &argument)> HandleCommandLineArgument;
        // The SCP file manager and the SCP queue.
        std::function<void(TMainForm *, _conprofile *copy)> OpenSCPForm;
        std::function<void(TMainForm *, _conprofile *copy, uint8_t direction, const QString &destination,
                           const QString &source)>
            QueueSCPTransfer;
        // The quit is certain: every running SCP transfer ends, as its
        // Cancel ends it.
        std::function<void(TMainForm *)> EndTransfers;
        // Shows the SCP transfer queue window, or closes it when it shows.
        std::function<void(TMainForm *)> ToggleSCPTransfers;
        // An SCP file manager's clone: another file manager (true) or a
        // terminal session to the same host (false).
        std::function<void(TMainForm *, QWidget *scpWindow, bool asSCP)> CloneSCPSession;
    };
    static Hooks &GetHooks();

    // The window switch bar. Any MDI child registers: session windows
    // through their host calls, the SCP windows directly.
    void AddSessionWindow(TSessionWindow *window, const QString &menuText, int icon,
                          const QString &buttonText) override;
    void AddSCPWindow(QWidget *window, const QString &menuText, int icon, const QString &buttonText);
    void AddSCPTransfersWindow(QWidget *window, const QString &menuText, int icon, const QString &buttonText);
    void AddSwitchWindow(QWidget *window, SwitchWindowKind kind, const QString &menuText, int icon,
                         const QString &buttonText);
    void WindowActivated(QWidget *window);
    void WindowMinimised(QWidget *window);
    void RemoveWindow(QWidget *window);
    void SetWindowSwitchCaption(QWidget *window, const QString &text);
    QString GetWindowSwitchCaption(QWidget *window) const;
    void MoveSwitchButtonLeft(QWidget *window);
    void MoveSwitchButtonRight(QWidget *window);
    void ActivateSwitchEntry(int index) override;
    // The next/previous walk in bar order, from the current entry or else
    // from `from`'s entry; minimised windows are skipped.
    void WalkSwitchBar(QWidget *from, bool backward);
    void LayoutSwitchButtons(bool forced);
    // The bar was docked or made floating.
    void SwitchBarDockChanged(bool floating);
    void SwapSwitchEntries(int a, int b);
    void SwitchButtonClick(int index, bool fromMenu);
    int SwitchEntryCount() const { return int(SwitchEntries.size()); }
    const WindowSwitchEntry &SwitchEntry(int index) const { return SwitchEntries[size_t(index)]; }
    int CurrentSwitchIndex() const { return CurrentSwitchEntry; }
    // The window menu of a button, for the window of entry `index`.
    QMenu *SwitchWindowMenu(int index);

    // Full screen, snapping and the notification area.
    void ViewFullScreenItemClick();
    void SlideMenuIn(bool byKeyboard);
    void SlideMenuOut();
    bool IsMenuSlidIn() const { return MenuSlidIn; }
    void SnapWindowRect(QMdiSubWindow *window, QRect &rect);
    void MinimiseToTray();
    void RestoreFromTray();
    void RefreshSystrayTimerTimer();
    void ShowBeepNotification(const QString &caption) override;
    bool IsInSystemTray() const { return InTray; }
    bool IsInTray() override { return InTray; }
    QSystemTrayIcon *TrayIcon() const { return trayIcon; }
    QMenu *SystrayPopupMenu = nullptr;
    QAction *ShowCVItem = nullptr, *ProfilesWinItem = nullptr, *ExitCVItem = nullptr;
    QMenu *ConnectToSubmenu = nullptr;

    // Commands.
    void WindowTileHorizontallyItemClick();
    void WindowTileVerticallyItemClick();
    void WindowAccommodateItemClick();
    void WindowMinimiseAllItemClick();
    void SessionPrintItemClick(bool fromTool);
    void OpenHelpAddress(const char *valueName);
    // The profiles drop-down menu: the stored tree as items.
    void BuildProfilesMenu(QMenu *menu, _conprofile *list, QMenu *parent);
    void FillProfilesMenu(QMenu *menu);
    void ProfileMenuItemClick(QAction *item);
    _conprofile *GetMenuProfileTree() const { return MenuProfileTree; }
    // Menu items and tool buttons by caption or name (the commands' own
    // controls).
    QAction *Command(const QString &captionOrName) const;
    // Every command of the menus and the toolbar, in menu order.
    static const std::vector<MainCommand> &CommandTable();
    // The command a menu item or tool button runs; none for anything the
    // table did not make.
    const MainCommand *CommandOf(const QAction *action) const;
    QMenu *ProfilesDropDown = nullptr;
    QToolButton *SessionConnectionProfilesTool = nullptr;

    // What the session windows need of the main window.
    QMdiArea *MdiArea() override { return mdiClient; }
    void RemoveWindow(TSessionWindow *window) override;
    void SetWindowSwitchCaption(TSessionWindow *window, const QString &text) override;
    QString GetWindowSwitchCaption(TSessionWindow *window) override;
    bool SwitchBarVisible() override;
    void WindowMinimised(TSessionWindow *window) override;
    void WindowActivated(TSessionWindow *window) override;
    void MoveSwitchButtonLeft(TSessionWindow *window) override;
    void MoveSwitchButtonRight(TSessionWindow *window) override;
    void NextWindow(TSessionWindow *from, bool backward) override;
    QWidget *MainWindow() override { return this; }
    void SessionWindowsRestored() override;
    bool IsFullScreen() override { return FullScreen; }
    void UpdateMenuItems() override { UpdateMenuItems(nullptr); }
    void SetMainCaption(const QString &caption) override { setWindowTitle(caption); }
    void ConnectProfile(_conprofile *profile, bool asSCP) override;
    void UpdateStoredProfileColourScheme(uint32_t profileId, uint32_t created, int tag) override;

    // Own state.
    bool NoSavedPosition = false;
    InteractorGUI *MainInteractor = nullptr;
    int32_t SavedTop = 0, SavedHeight = 0, SavedLeft = 0, SavedWidth = 0, SavedWindowState = 0;
    bool ToolbarWasVisible = false, SwitchBarWasVisible = false;
    int32_t LastClientWidth = -1, LastClientHeight = -1;
    bool FullScreen = false;
    std::atomic<bool> PrintersPresent{false};
    int32_t SessionCounter = 0;
    int32_t ImageLeft = 0, ImageTop = 0;

    // Controls.
    QToolBar *MainToolbar = nullptr;
    QToolBar *WindowSwitchBar = nullptr;
    QWidget *SwitchPanel = nullptr;
    QLabel *WSClockPanel = nullptr;
    QTimer *KillSplashScreenTimer = nullptr;
    QTimer *RefreshSystrayTimer = nullptr;
    QTimer *WSClockTimer = nullptr;
    QTimer *SingleClickTimer = nullptr;
    QToolButton *SessionPrintTool = nullptr;
    QAction *ViewToolbarItem = nullptr;
    QAction *ViewWindowSwitchBarItem = nullptr;
    QAction *ViewSCPTransfersItem = nullptr;
    QAction *ViewSCPTransfersTool = nullptr;
    QAction *SessionExitItem = nullptr;
    QAction *HelpAboutItem = nullptr;

    // Registry values.
    static constexpr const char *ToolbarsKey = "Software\\Velmora Works\\Corvantel\\Toolbars";

protected:
    void showEvent(QShowEvent *event) override;   // FormShow on the first showing
    void closeEvent(QCloseEvent *event) override; // FormClose
    void changeEvent(QEvent *event) override;     // minimising to the notification area
    void resizeEvent(QResizeEvent *event) override; // the full-screen menu strip's width
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormShow();
    void BuildMenusAndToolbars();
    void LoadToolbarLayout();
    void SaveToolbarLayout();
    void SaveWindowPosition();
    void StartPrinterThread();
    void HandleArguments();
    // Whether the window manager has given the window the place its state
    // asks for (a maximised window fills the work area).
    bool PlaceTaken() const;
    // Runs the steps that wait for the first showing once the window has
    // taken its place, or has not after a while.
    void AwaitPlace();

    TMdiClient *mdiClient = nullptr;
    QAction *windowMenuAction = nullptr;
    QPixmap Image1;
    QStringList commandLine;
    bool shownOnce = false;
    bool ended = false;
    bool askBeforeQuit = true;
    QThread *printerThread = nullptr; // runs once, at the first showing
    std::vector<std::function<void()>> whenShown;
    bool placed = false; // shown, and in the place its state asks for

    // The switch bar.
    void CreateWindowSwitchBar();
    int IndexOfWindow(const QWidget *window) const;
    int IndexOfButton(const QObject *button) const;
    int IndexOfItem(const QObject *item) const;
    void SetEntryCurrent(int index, bool current);
    void UpdateHints(int index);
    void UpdateMainCaption();
    static QString MaximisedCaption(const QString &childCaption);
    bool captionCheckPending = false;
    void SwitchButtonMouseDown(QToolButton *button, QMouseEvent *event);
    void SwitchButtonMouseMove(QToolButton *button, QMouseEvent *event);
    void SwitchButtonMouseUp(QToolButton *button, QMouseEvent *event);
    void WindowSwitchBarVisibleChanged(bool visible);
    void HideMinimisedSwitchWindows(bool hide);
    std::vector<WindowSwitchEntry> SwitchEntries;
    int CurrentSwitchEntry = -1;
    int SwitchItemCounter = 0;
    int SwitchButtonsWidth = 0;
    bool SwitchButtonsFit = true;
    // The Tab key is down: a click on the current entry's button then brings
    // its window to the front rather than minimising it.
    bool TabKeyHeld = false;
    QPointer<QToolButton> PressedSwitchButton;
    bool SwitchDragging = false;
    int DragStartX = 0, DragStartY = 0;
    QMenu *WindowSwitchPopupMenu = nullptr;
    QPointer<QWidget> switchMenuWindow; // the window the button menu acts on
    QMenu *windowMenu = nullptr;

    // Commands: the table's menu items and tool buttons by row (none where
    // a row has no such control).
    std::vector<QAction *> commandItems, commandTools;
    QAction *CommandItem(const char *id) const;
    void CloneActiveChild(bool asSCP);
    void WireCommands();
    QWidget *ActiveChild() const;
    TSessionWindow *ActiveSession() const;
    QWidget *ActiveSCPWindow() const;
    void ForActiveSession(const std::function<void(TSessionWindow *)> &step);
    void TileChildren(bool horizontally);
    void CascadeChildren();
    std::vector<QMdiSubWindow *> ArrangedChildren() const;
    void PlaceChild(QMdiSubWindow *sub, const QRect &slot);
    _conprofile *MenuProfileTree = nullptr;
    int menuTreeGeneration = 0;
    bool clipboardHasText = false;
    bool menuUpdatePending = false;

    // Full screen.
    void CreateMenuStripWatch();
    void PlaceMenuStrip(int visiblePixels);
    QMenuBar *MainMenu = nullptr;
    bool MenuSlidIn = false, MenuSlidByKeyboard = false;
    QTimer *menuWatch = nullptr; // slides the menu out once it is left

    // Snapping: the MDI child being dragged by its frame.
    QPointer<QMdiSubWindow> snapping;
    QSize snapSize;
    QPoint snapOffset{-1000, 0};
    bool snapBusy = false;

    // The notification area.
    void CreateTrayIcon();
    QSystemTrayIcon *trayIcon = nullptr;
    bool InTray = false, TrayButtonDown = false;
    Qt::WindowStates StateBeforeTray = Qt::WindowNoState;
    QPoint TrayClickPos;
    bool toldNoTray = false;
};

extern TMainForm *MainForm;

// The background colour of a colour scheme by its tag: the scheme's "Val0",
// or 0 when no scheme has the tag or its colour is -1.
uint32_t ColourSchemeBackground(int32_t tag);

// The command-line argument with which a new instance ("Emulate SDI") opens
// the profile: a URL for a temporary Telnet, SSH or SCP profile (never with
// the password), else "profnum://" and the id ("scp" in front as SCP).
QString NewInstanceArgument(const _conprofile *profile, bool asSCP);
