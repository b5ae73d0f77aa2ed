// The session window: one terminal session, shown as an MDI child of the
// main window's MDI area or as a top-level window of its own. Detaching and
// attaching move this same widget between the two hosts, so the session's
// state (engine, profile, keyboard scheme, fixed width, bars) stays as it is.
#pragma once

#include "core/Socketholder.h"
#include "session/Termemulator.h"
#include "session/forms/Keytranslate.h"
#include "session/forms/SessionWindowOps.h"
#include "session/forms/Termcanvas.h"
#include "session/forms/frmFind.h"

#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QMdiSubWindow;
class QPrinter;
class QScrollBar;
class QStatusBar;
class QTimer;
class InteractorGUI;
class TermMouseSelection;
class Protocol;
class TermEngine;
class vt100base;
struct _conprofile;
namespace platform {
class SessionPresence;
}

// The terminal's own area: shows the back buffer the emulator draws into.
class TTermView : public QWidget {
    Q_OBJECT
public:
    explicit TTermView(QWidget *parent);
    QImage &BackBuffer() { return backBuffer; }
    // Keeps what is drawn when the area changes size.
    void ResizeBuffer(const QSize &size, const QColor &fill);
    // Text width and height in pixels (0: no terminal), for the strips
    // right of and below the text, which take the terminal's background.
    void SetTextExtent(int width, int height, const QColor &background);
    // Where the text's extent comes from at each paint (the terminal's size
    // now, which its engine may change at any time); the last extent given
    // without one.
    void SetTextExtentSource(std::function<QSize()> source) { extentSource = std::move(source); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage backBuffer;
    std::function<QSize()> extentSource;
    int textWidth = 0;
    int textHeight = 0;
    QColor margin = Qt::black;
};

class TSessionWindow : public QWidget,
                       public SessionSocketOwner,
                       public SessionWindowOps,
                       public TermWindow,
                       public KeyInputHost,
                       public FindTarget {
    Q_OBJECT
public:
    // Size message kinds, as the platform's size messages name them.
    enum SizeKind { SizeRestored = 0, SizeMinimized = 1, SizeMaximized = 2, SizeMaxShow = 3, SizeMaxHide = 4 };
    // Edges of a size drag.
    enum SizeEdge { EdgeLeft = 1, EdgeRight, EdgeTop, EdgeTopLeft, EdgeTopRight, EdgeBottom, EdgeBottomLeft, EdgeBottomRight };

    // The window is made hidden; SetProfile binds it to its session.
    TSessionWindow(QWidget *owner, bool detached, int sessionNumber, const QColor &background);
    ~TSessionWindow() override;

    // Takes over the profile copy, makes and starts the engine.
    void SetProfile(_conprofile *profile);

    // The window the user sees: the MDI child frame, or this window.
    QWidget *HostWindow();
    bool IsDetached() const { return detached; }
    TermEngine *Engine() const { return engine; }
    // The hidden game's tick (runs only for a game).
    QTimer *GameTimer() const { return BOMBTimer; }
    vt100base *Emulator() const;
    const _conprofile *Profile() const { return profile; }
    InteractorGUI *GetInteractor() const { return interactor; }
    QStatusBar *StatusBar() const { return SessionStatus; }
    QScrollBar *HorizontalBar() const { return WinOffsScrollBar; }
    QWidget *InputBar() const { return InputLinePanel; }
    TTermView *TermView() const { return view; }
    // A change of size is under way: a drag, or a change from outside (a
    // window manager's resizes, the workspace laid out anew) that has not
    // settled yet. The terminal takes the grid when it ends.
    bool IsSizeSettling() const { return sizeDragging || settling; }
    QSize LastGridSize() const { return QSize(lastGridWidth, lastGridHeight); }
    QWidget *SizeTip() const { return sizeTip; }
    // The bar's note that the profile's stored sizes were out of range and
    // bounded; null when they were not.
    QLabel *BoundNotice() const { return boundNotice; }
    static int MaximisedCount();

    // Calls of the socket holder.
    QString WindowSwitchCaption() override;
    void PostClose() override;
    int ShowConnectionClosed(const QString &headline, const QString &reason) override;
    void UpdateScrollBar() override;
    void SetProtocol(Protocol *engine) override;
    void Connected() override;
    void ConnectionClosed() override;

    // Calls of the interactor and of the emulator.
    QWidget *SessionWidget() override;
    void SetStatusMessage(const QString &text) override;
    void RealignControls() override;
    void SetRepaintTimer(bool on) override;
    bool TitleBarShown() const { return titleBarShown; }
    int StatusBarHeight();
    int InputBarHeight();
    void HideMdiScrollBars() override;
    void Bell() override;
    void TerminalHook() override {}
    void ResizeForCells(int clientWidth, int clientHeight, int extraHeight) override;
    bool IsMaximised() const override { return maximised; }
    // Minimised (its frame may be hidden by the switch bar meanwhile).
    bool IsMinimised() const { return minimised; }
    void Redraw() override;
    bool MeasureFont(const LogFont &font, TermCellMetrics &metrics, int &error) override;
    void ShowMessage(const QString &text, const QString &caption, uint32_t flags) override;
    TermCanvas *BeginPaint(const LogFont &font, const TermCellMetrics &cell) override;
    void EndPaint(int x, int y, int width, int height) override;
    void ListFontSizes(const LogFont &font, std::vector<int> &sizes) override;
    int SessionNumber() const override { return sessionNumber; }
    bool IsQuickConnect() const override { return quickConnect; }
    void SetQuickConnect(bool on) { quickConnect = on; }

    // Calls of the main window.
    void ResetTerminal();
    bool IsLogging() const;
    void ToggleLogging();
    // Prints the screen; with a printer given (a PDF file, say) no dialog is
    // shown. False when nothing was printed.
    bool Print(bool skipDialog, QPrinter *printer = nullptr);
    void MakeCloneProfile(bool asSCP);
    bool IsSSHSession() const;
    QString GetHintText() const;
    int GetColourScheme() const;
    void SetColourScheme(int tag);
    void ApplyColourScheme();
    void DetachMenuItemClick();
    void AttachMenuItemClick();
    void SetWinWidthItemClick();
    void WindowsRestored() {}
    void SizeToTerminal();
    void ToggleInputBar();
    // Fixed terminal width: columns > 0 shows the horizontal bar and fixes
    // the width, 0 follows the window's width again (the terminal width
    // dialog's two choices).
    void SetFixedTerminalWidth(bool useFixed, int columns);
    void UpdateHorizontalBar();

    // Title, status bar and timers.
    // Expands a title or status-field template; in status-bar mode with
    // `width` given, the width to reserve, in characters.
    QString ExpandTemplate(const QString &pattern, bool statusBar, int *width = nullptr) const;
    void LayoutStatusBar();
    // Shares the bar's width out between the fields and the message.
    void FitStatusBar();
    void CaptionTimerTimer();
    void CursorTimerTimer();
    void RepaintTimerTimer();
    QStringList StatusTexts() const;
    // The caption as last set from the template (plain text).
    QString CurrentTitle() const { return lastTitle; }
    void SetConnectTime(const QDateTime &time) { connectTime = time; }
    int KeepaliveCountdown() const { return keepaliveCountdown; }

    // Geometry.
    // Everything of the window that is not the character grid: the host's
    // frame, the vertical scroll bar and the visible bottom bars. The one
    // measure for every size the window computes.
    void FrameExtra(int &width, int &height) override;
    // The largest frame size of whole cells within `frame`, never below the
    // frame's own minimum (arranging the workspace places windows by this).
    QSize FitFrameToCells(const QSize &frame);
    void WMSize(int kind, int width, int height);
    void WMEnterSizeMove();
    // Snaps the host rectangle being dragged at `edge` to whole cells.
    void WMSizing(int edge, QRect &rect);
    void WMExitSizeMove();
    // Text that a host controls, made fit for a caption: no control
    // characters, and nothing the toolkit reads as markup.
    static QString PlainCaption(const QString &text);

    // Input: keys, mouse, clipboard, find.
    // The modifier byte (1 Shift, 2 left Alt, 4 Ctrl pressed in this
    // window, 8 right Alt / AltGr).
    uint8_t ModifierByte() const { return keyInput.ModifierByte(); }
    KeyInput &Keys() { return keyInput; }
    // The time of the last keyboard event, which the cursor blink keeps
    // steady for.
    void NoteKeyboardEvent();
    void CopySelection() override;
    void PasteClipboard() override;
    void PasteText(const QString &text, bool keepLineFeeds) override;
    bool HasSelection() const;
    void SelectAll(bool wholeBuffer);
    void SendVirtualKey(int virtualKey);
    void FindText(bool findNext);
    bool HasSearchText() const { return !lastSearch.text.isEmpty(); }
    const SessionSearch &LastSearch() const { return lastSearch; }
    void DoFind(bool findNext, const FindRequest &request) override;
    void ReadWheelScrollLines();
    // Lines a wheel notch scrolls now.
    int WheelStep() const;
    void ChangeFontMenuItemClick();
    // The context menu, with its items enabled and checked for now.
    QMenu *PopupMenu();
    QLineEdit *InputLine() const { return InputEdit; }

    // What the key rules need of the window.
    TermEngine *KeyEngine() override { return HasTerminal() ? engine : nullptr; }
    uint32_t KeyProfileFlags() override;
    const std::vector<keymapping> &KeyMappings() override { return keyMappings; }
    void PreviousWindow() override;
    void NextWindow() override;
    void ActivateSwitchEntry(int index) override;
    void MoveSwitchButtonLeft() override;
    void MoveSwitchButtonRight() override;
    void ShowPopupMenuAtCursor() override;
    void Shortcut(char letter) override;
    void HideInputBar() override;
    void SetMenuShortcutsEnabled(bool on) override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormClose();
    void FormActivate();
    void FormDeactivate();
    void SetCaption(const QString &caption);
    void Rehost(bool toDetached);
    // The largest size the window's content may take (the window less its
    // frame): what the work area or the workspace can show.
    QSize LargestContentSize();
    // Resizes the window (its frame) for a content of this size, no larger
    // than the largest.
    void ResizeHostTo(int contentWidth, int contentHeight);
    // Resizes the window for a terminal of this size in pixels.
    void ResizeForGrid(int gridWidth, int gridHeight);
    // The size message of a shown window that did not change its size: the
    // terminal takes the grid the window shows.
    void FollowWindow();
    // Fits a window its workspace or work area no longer holds.
    void KeepWithinPlace();
    // A size change from outside has begun or gone on: the host hears of the
    // grid once it has settled.
    void Settle();
    void SettleTimerTimer();
    // A new font for the terminal (zoom or the font dialog): a window the
    // size handler maximised is restored first, and the host hears of the
    // grid the two give together.
    void ApplyFont(const LogFont &font);
    // Runs steps that may resize the window several times as one change:
    // the host hears of the grid once, after them.
    void AsOneChange(const std::function<void()> &steps);
    void ShowInputBar(bool show);
    void ShowFixedWidth(int columns);
    // The status fields' texts as they are now.
    void RefreshStatusTexts();
    int CurrentSizeKind() const;
    void HostStateChanged(Qt::WindowStates oldState, Qt::WindowStates newState);
    void ApplyTitleBar();
    int BlinkTime() const;
    int BottomBarsHeight() const;
    bool HasTerminal() const;
    void SendGridSize();
    QRect HostFrameMargins();
    bool ViewEvent(QEvent *event);
    bool InputBarEvent(QEvent *event);
    TermMouseSelection *Mouse();
    void MouseDrag(int x, int y);
    void Wheel(int delta);
    void BuildPopupMenu();
    void UpdatePopupMenu();

    // Controls.
    TTermView *view;
    QScrollBar *ScrollBackScrollBar;
    QWidget *InputLinePanel;
    QLineEdit *InputEdit;
    QStatusBar *SessionStatus;
    QScrollBar *WinOffsScrollBar;
    QTimer *CursorTimer;
    QTimer *CaptionTimer;
    QTimer *BOMBTimer;
    QTimer *RepaintTimer;
    QTimer *SettleTimer; // the end of a change of size from outside
    std::vector<QLabel *> statusItems;
    QLabel *boundNotice = nullptr; // the profile's sizes were out of range
    QMenu *SessionPopup;
    QAction *CopyItem, *PasteItem, *CopyPasteItem, *SelectAllItem, *SelectAllScrollbackItem, *FontItem,
        *InputBarItem, *DetachItem, *AttachItem, *SetWinWidthItem, *FindTextItem, *FindNextItem, *LogItem,
        *PrintItem, *CloneItem, *CloneSCPItem, *DisconnectItem;
    QWidget *sizeTip = nullptr;
    QPointer<QMdiSubWindow> subWindow;
    QObject *frameObject = nullptr;

    // Window state.
    QString statusMessage;
    bool detached;
    QString lastTitle;
    bool lastTitleValid = false;
    TermEngine *engine = nullptr;
    TermEngine *game = nullptr; // owned
    InteractorGUI *interactor = nullptr;
    int keepaliveCountdown = 60;
    std::unique_ptr<platform::SessionPresence> presence;
    QDateTime connectTime;
    int lastGridWidth = 0;
    int lastGridHeight = 0;
    QSize sentGrid;  // the grid-area size last handed to the engine
    QSize sentCell;  // the cell size it was counted in
    QSize sentCells; // the terminal's size after it
    int dragStartColumns = 0;
    int dragStartRows = 0;
    bool sizeDragging = false;
    bool tipShown = false;
    QRect dragStartGeometry;
    bool ssh2 = false;
    qint64 lastMaximiseCommand = -1000;
    int sessionNumber;
    KeyInput keyInput{*this};
    std::vector<keymapping> keyMappings; // the keyboard scheme
    std::unique_ptr<TermMouseSelection> mouse;
    SessionSearch lastSearch;
    int wheelSetting = 3; // lines, or -1 for a page
    _conprofile *profile = nullptr;
    qint64 lastKeyboardEvent = -1000000;
    int colourScheme = 0;
    bool maximised = false;
    bool minimised = false;
    bool titleBarShown = true;
    QStringList statusTemplates;
    QColor windowColour;
    bool quickConnect = false;
    bool closing = false;
    bool programmaticResize = false;
    bool closedCaption = false;
    bool isGame = false;
    bool hostClosing = false;
    bool settleDrag = false; // the drag is a window manager's, ended by the settle timer
    bool settling = false;   // a change from outside has not settled yet
    bool holdGrid = false;   // a change of several steps is being made
    bool active = false;

    // Painting.
    std::optional<QPainter> painter;
    std::optional<QtTermCanvas> canvas;
    int paintDepth = 0;
    LogFont fontKey;
    bool fontKeyValid = false;
    QFont qfont;
    QRect pendingUpdate;
};
