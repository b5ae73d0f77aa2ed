#include "session/forms/frmSession.h"
#include "session/forms/WindowPlace.h"
#include "session/Sessiontemplate.h"
#include "session/forms/frmConClose.h"

#include "platform/Sockets.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "session/Termengine.h"
#include "platform/SessionPresence.h"
#include "platform/Registry.h"
#include "platform/Sound.h"
#include "platform/VirtualKeys.h"
#include "session/forms/ProfileIcons.h"
#include "session/TermVT100esque.h"
#include "session/Termselect.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/PasteThread.h"
#include "session/forms/PlainText.h"
#include "session/forms/SessionHost.h"
#include "session/forms/frmConClose.h"
#include "session/forms/frmSizeTip.h"
#include "session/forms/frmTermWidth.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QFontDialog>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QWheelEvent>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QLocale>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QPainter>
#include <QPrinter>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <typeinfo>

namespace {

// A label of the status bar that never widens the window: narrower than
// its text, it shows the text cut with an ellipsis, and the whole of it is
// its tooltip (or the tooltip it was given).
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget *parent) : QLabel(parent)
    {
        // Text from a host or a profile: as it stands.
        setTextFormat(Qt::PlainText);
    }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    // The width its whole text takes.
    virtual int Need() const { return text().isEmpty() ? 0 : QLabel::sizeHint().width(); }
    bool Cut() const { return width() < Need(); }
    // A tooltip of its own, shown whether the text is cut or not.
    void SetFixedTip(const QString &tip)
    {
        fixedTip = true;
        SetPlainToolTip(this, tip);
    }
    void UpdateTip()
    {
        if (!fixedTip)
            SetPlainToolTip(this, Cut() ? text() : QString());
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        if (!Cut()) {
            QLabel::paintEvent(event);
            return;
        }
        // Beside the text: the margins on both sides, the indent on one.
        const int whole = QLabel::sizeHint().width();
        const int indent = std::max(0, whole - fontMetrics().horizontalAdvance(text()) - 2 * margin());
        const QRect room = contentsRect().adjusted(margin() + indent, margin(), -margin(), -margin());
        QPainter painter(this);
        style()->drawItemText(&painter, room, int(Qt::AlignLeft | Qt::AlignVCenter), palette(), isEnabled(),
                              fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, room.width())),
                              foregroundRole());
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        UpdateTip();
    }

private:
    bool fixedTip = false;
};

// A status field of a reserved width: the reserve (a number of "W"s) is
// what the field takes while the bar has room; when the message beside it
// needs the room, the field gives back what its own text does not use, and
// in a bar narrower than every text the fields share what there is.
class StatusField : public ElidedLabel {
public:
    StatusField(int reserve, QWidget *parent) : ElidedLabel(parent), reserve(reserve)
    {
        setText(QStringLiteral("W"));
        beside = QLabel::sizeHint().width() - TextWidth();
        clear();
    }
    // Measured from the text: the label's own hints grow with the width
    // the bar gives it.
    int Least() const { return text().isEmpty() ? 0 : beside + TextWidth(); }
    int Need() const override { return Least(); }
    int Wanted() const { return std::max(reserve, Least()); }

private:
    int TextWidth() const { return fontMetrics().boundingRect(0, 0, 4000, 4000, int(alignment()), text()).width(); }

    int reserve;
    int beside = 0; // the room a text takes beside its own width
};

// The field of the status message: it takes the room the other fields
// leave it.
class StatusMessage : public ElidedLabel {
public:
    explicit StatusMessage(QWidget *parent) : ElidedLabel(parent)
    {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
};

// The box layout below `layout` (or `layout` itself) that holds `widget`.
QBoxLayout *RowOf(QLayout *layout, QWidget *widget)
{
    if (!layout)
        return nullptr;
    if (layout->indexOf(widget) >= 0)
        return qobject_cast<QBoxLayout *>(layout);
    for (int i = 0; i < layout->count(); ++i)
        if (QBoxLayout *row = RowOf(layout->itemAt(i)->layout(), widget))
            return row;
    return nullptr;
}

// The width `bar` has for `fields`: its row less the gaps between what
// it shows and what else stands in it (the size grip); -1 when it has no
// row (yet).
int StatusRoom(QStatusBar *bar, const std::vector<QLabel *> &fields)
{
    QBoxLayout *row = fields.empty() ? nullptr : RowOf(bar->layout(), fields.front());
    if (!row)
        return -1;
    int room = row->geometry().width();
    int shown = 0;
    for (int i = 0; i < row->count(); ++i) {
        QLayoutItem *item = row->itemAt(i);
        if (QWidget *widget = item->widget()) {
            if (widget->isHidden())
                continue;
            ++shown;
            if (std::find(fields.begin(), fields.end(), widget) == fields.end())
                room -= widget->width();
        } else if (QSpacerItem *spacer = item->spacerItem()) {
            room -= spacer->minimumSize().width();
        }
    }
    return std::max(0, room - std::max(0, shown - 1) * std::max(0, row->spacing()));
}

// Session windows maximised right now (MDI bookkeeping shared by all).
int g_maximisedCount = 0;

constexpr int InputBarHeightPx = 26;

qint64 MonotonicMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

QString PeerAddressText(const sockaddr_storage *address, bool &ok)
{
    const QString text = platform::AddressToString(*address);
    ok = !text.isEmpty();
    return text;
}

} // namespace

// ---------------------------------------------------------------------------
// The terminal area

TTermView::TTermView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
}

void TTermView::ResizeBuffer(const QSize &size, const QColor &fill)
{
    if (backBuffer.size() == size)
        return;
    QImage next;
    if (!size.isEmpty()) {
        next = QImage(size, QImage::Format_RGB32);
        next.fill(fill);
        if (!backBuffer.isNull()) {
            QPainter p(&next);
            p.drawImage(0, 0, backBuffer);
        }
    }
    backBuffer = next;
}

void TTermView::SetTextExtent(int width, int height, const QColor &background)
{
    textWidth = width;
    textHeight = height;
    margin = background;
}

void TTermView::paintEvent(QPaintEvent *event)
{
    // Only here does anything reach the screen: the emulator has drawn into
    // the back buffer and asked for this rectangle.
    QPainter p(this);
    const QRect area = event->rect();
    if (!backBuffer.isNull())
        p.drawImage(area.topLeft(), backBuffer, area);
    const QRect buffer(QPoint(0, 0), backBuffer.size());
    const QRegion outside = QRegion(area) - QRegion(buffer);
    for (const QRect &r : outside)
        p.fillRect(r, margin);
    // The strips beside and below the whole cells take the terminal's
    // background, never the text area itself: the terminal as large as it
    // is now, not as it was when the window last changed its size.
    if (extentSource) {
        const QSize extent = extentSource();
        if (!extent.isEmpty()) {
            textWidth = extent.width();
            textHeight = extent.height();
        }
    }
    if (textWidth > 0 && textHeight > 0) {
        p.fillRect(QRect(textWidth, 0, width() - textWidth, height()).intersected(area), margin);
        p.fillRect(QRect(0, textHeight, textWidth, height() - textHeight).intersected(area), margin);
    }
}

// ---------------------------------------------------------------------------
// Construction and destruction

TSessionWindow::TSessionWindow(QWidget *owner, bool detached, int sessionNumber, const QColor &background)
    : QWidget(nullptr), detached(detached), sessionNumber(sessionNumber), windowColour(background)
{
    (void)owner; // the application owns every form
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("SessionWindow"));
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    view = new TTermView(this);
    // The window colour shows only where no terminal draws yet.
    view->SetTextExtent(0, 0, background);
    view->SetTextExtentSource([this] {
        const vt100base *e = Emulator();
        return e ? QSize(e->GetColumns() * e->GetCellWidth(), e->GetRows() * e->GetCellHeight()) : QSize();
    });
    // Keys, the input method's composed text and the mouse go to the
    // terminal area; the window hands its focus on to it.
    view->setAttribute(Qt::WA_InputMethodEnabled);
    view->installEventFilter(this);
    setFocusProxy(view);
    ScrollBackScrollBar = new QScrollBar(Qt::Vertical, this);
    ScrollBackScrollBar->setFocusPolicy(Qt::NoFocus);
    ScrollBackScrollBar->setFixedWidth(bar);
    ScrollBackScrollBar->setPageStep(0);

    InputLinePanel = new QWidget(this);
    InputLinePanel->setFixedHeight(InputBarHeightPx);
    InputEdit = new QLineEdit(InputLinePanel);
    auto *inputLayout = new QHBoxLayout(InputLinePanel);
    inputLayout->setContentsMargins(0, 0, 0, 0);
    inputLayout->addWidget(InputEdit);
    InputEdit->installEventFilter(this);
    InputLinePanel->hide();

    SessionStatus = new QStatusBar(this);
    SessionStatus->setFixedHeight(SessionStatus->sizeHint().height());
    SessionStatus->installEventFilter(this);
    WinOffsScrollBar = new QScrollBar(Qt::Horizontal, this);
    WinOffsScrollBar->setFixedHeight(bar);
    WinOffsScrollBar->setFocusPolicy(Qt::NoFocus);
    WinOffsScrollBar->hide();

    CursorTimer = new QTimer(this);
    CaptionTimer = new QTimer(this);
    CaptionTimer->setInterval(1000);
    CaptionTimer->start();
    BOMBTimer = new QTimer(this);
    BOMBTimer->setInterval(100);
    RepaintTimer = new QTimer(this);
    RepaintTimer->setInterval(50);
    RepaintTimer->setSingleShot(true);
    SettleTimer = new QTimer(this);
    SettleTimer->setInterval(300);
    SettleTimer->setSingleShot(true);
    connect(CursorTimer, &QTimer::timeout, this, &TSessionWindow::CursorTimerTimer);
    connect(CaptionTimer, &QTimer::timeout, this, &TSessionWindow::CaptionTimerTimer);
    connect(RepaintTimer, &QTimer::timeout, this, &TSessionWindow::RepaintTimerTimer);
    connect(SettleTimer, &QTimer::timeout, this, &TSessionWindow::SettleTimerTimer);
    connect(BOMBTimer, &QTimer::timeout, this, [this] {
        BOMBTimer->setInterval(50);
        if (game) {
            Protocol *self = game;
            game->OnReadable(self);
        }
    });
    connect(ScrollBackScrollBar, &QScrollBar::valueChanged, this, [this](int value) {
        if (vt100base *e = Emulator()) {
            e->SetViewTop(value);
            e->Paint();
        }
    });
    connect(WinOffsScrollBar, &QScrollBar::valueChanged, this, [this](int value) {
        if (vt100base *e = Emulator()) {
            e->SetHorizontalOffset(value);
            e->Paint();
        }
    });

    BuildPopupMenu();

    if (!detached) {
        if (QMdiArea *area = SessionHost().MdiArea()) {
            subWindow = new QMdiSubWindow;
            subWindow->setAttribute(Qt::WA_DeleteOnClose);
            subWindow->setWidget(this);
            area->addSubWindow(subWindow);
            subWindow->installEventFilter(this);
            area->viewport()->installEventFilter(this);
            frameObject = subWindow;
            connect(subWindow.data(), &QMdiSubWindow::windowStateChanged, this, &TSessionWindow::HostStateChanged);
        } else {
            this->detached = true; // nowhere to attach to: a window of its own
        }
    }
    resize(502, 292);
    // A work area that shrinks takes a window of its own along.
    for (QScreen *each : QGuiApplication::screens())
        connect(each, &QScreen::availableGeometryChanged, this, [this] {
            if (this->detached)
                KeepWithinPlace();
        });
}

TSessionWindow::~TSessionWindow()
{
    // Deleted without being closed (its MDI area went first): the engine
    // and the socket holder must still let go of it.
    if (!closing)
        FormClose();
    CaptionTimer->stop();
    engine = nullptr;
    if (presence) {
        presence.reset();
        // Whether another session or file manager window (of any instance)
        // is still open.
        const bool othersOpen = platform::SessionPresence::Exists();
        if (GlobalFlags & GlobalFlag::EmulateSDI) {
            SessionHost().SetMainCaption(QStringLiteral("Corvantel"));
            if (othersOpen)
                if (QWidget *main = SessionHost().MainWindow())
                    QMetaObject::invokeMethod(main, &QWidget::close, Qt::QueuedConnection);
        }
    }
    if (profile)
        FreeProfiles(profile);
}

vt100base *TSessionWindow::Emulator() const
{
    return engine ? engine->emulator : nullptr;
}

bool TSessionWindow::HasTerminal() const
{
    return engine && engine->emulator;
}

QWidget *TSessionWindow::HostWindow()
{
    if (subWindow)
        return subWindow;
    return this;
}

int TSessionWindow::MaximisedCount()
{
    return g_maximisedCount;
}

void TSessionWindow::ApplyTitleBar()
{
    QWidget *host = HostWindow();
    const bool visible = host->isVisible();
    if (subWindow) {
        // An MDI frame has no caption of its own to drop: it goes frameless.
        subWindow->setWindowFlag(Qt::FramelessWindowHint, !titleBarShown);
        if (visible)
            subWindow->show();
        return;
    }
    if (titleBarShown)
        host->setWindowFlags(host->windowFlags() & ~Qt::CustomizeWindowHint);
    else
        host->setWindowFlags((host->windowFlags() | Qt::CustomizeWindowHint) &
                             ~(Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                               Qt::WindowCloseButtonHint));
    if (visible)
        host->show();
}

// ---------------------------------------------------------------------------
// Binding to the session

void TSessionWindow::SetProfile(_conprofile *copy)
{
    if (!copy || profile)
        return;
    profile = copy;
    connectTime = QDateTime::currentDateTime();
    isGame = profile->name == QLatin1String("BOMB");
    int kind = ProtocolKind::Telnet;
    if (!isGame)
        kind = profile->protocol == 3 ? ProtocolKind::Serial
                                      : (profile->protocol != 0 ? ProtocolKind::SSH : ProtocolKind::Telnet);
    // A stored size the engine bounds (a damaged file, an edited import)
    // stays noted on the bar after the connection's texts have replaced
    // the status message that said so; the bar shows for it even where the
    // profile has none. The game and a serial line never open at the
    // profile's initial size.
    const ProfileSizes sizes = ::BoundProfileSizes(*profile, !isGame && kind != ProtocolKind::Serial);
    if (sizes.outOfRange) {
        auto *notice = new ElidedLabel(SessionStatus);
        notice->setText(QStringLiteral("Profile values out of range"));
        notice->SetFixedTip(sizes.notice);
        boundNotice = notice;
        SessionStatus->addPermanentWidget(boundNotice);
    } else if (profile->statusbar.isEmpty()) {
        SessionStatus->hide();
    }
    titleBarShown = !profile->windowtitle.isEmpty();
    if (!titleBarShown)
        ApplyTitleBar();
    SessionHost().SetMenuShortcutsEnabled(!(profile->flags & ProfileFlag::AltAsMeta));
    lastTitle.clear();
    lastTitleValid = false;
    keepaliveCountdown = 60;
    presence = std::make_unique<platform::SessionPresence>();

    _conprofile *engineCopy = CopyProfile(profile);
    SocketHolder *holder = SessionHost().GetSocketHolder();
    interactor = new InteractorGUI(this, holder);
    const SessionEngineMaker &maker = GetSessionEngineMaker(isGame ? GameEngineKind : kind);
    TermEngine *made = maker ? maker(interactor, engineCopy) : nullptr;
    if (!made) {
        FreeProfiles(engineCopy);
        delete interactor;
        interactor = nullptr;
        SetStatusMessage(QStringLiteral("This kind of connection is not available"));
    } else if (isGame) {
        game = made;
        engine = made;
    } else {
        engine = made;
        if (holder)
            holder->AttachSessionWindow(engine, this, kind);
    }
    if (engine)
        engine->Start();

    ReadWheelScrollLines();
    LayoutStatusBar();
    CaptionTimerTimer();
    HostWindow()->setWindowIcon(ProfileIcon(profile->icon));
    SessionHost().AddSessionWindow(this, lastTitle, profile->icon, profile->showhost ? profile->host : profile->name);
    UpdateScrollBar();
    keyInput.FocusOut(); // the modifier byte starts clear
    if (vt100base *e = Emulator()) {
        e->RedrawAll();
        e->Paint();
    }
    if (isGame)
        BOMBTimer->start();
    if (profile->flags & ProfileFlag::InputBar)
        ToggleInputBar();
    else
        view->setFocus();
    if (const int scheme = FindInputSchemeByTag(profile->inputscheme); scheme >= 0)
        LoadInputSchemeMappings(nullptr, scheme, keyMappings, true);
}

QString TSessionWindow::WindowSwitchCaption()
{
    // The bar's name for the window, never its caption, which may carry
    // " <Connection Closed>" by the time the reason is shown.
    return SessionHost().GetWindowSwitchCaption(this);
}

void TSessionWindow::PostClose()
{
    QMetaObject::invokeMethod(HostWindow(), &QWidget::close, Qt::QueuedConnection);
}

int TSessionWindow::ShowConnectionClosed(const QString &headline, const QString &reason)
{
    return TConCloseForm::Show(this, headline, reason);
}

void TSessionWindow::SetProtocol(Protocol *next)
{
    sentGrid = QSize(); // a new engine has been told nothing

    // Every engine of a session window has a terminal.
    engine = dynamic_cast<TermEngine *>(next);
    if (next)
        ssh2 = true;
}

void TSessionWindow::Connected()
{
    SetStatusMessage(QStringLiteral("Connected"));
}

void TSessionWindow::ConnectionClosed()
{
    SetStatusMessage(QStringLiteral("Connection closed"));
    closedCaption = true;
    const QString caption = lastTitle + QStringLiteral(" <Connection Closed>");
    SetCaption(caption);
    lastTitle = caption;
    if (GlobalFlags & GlobalFlag::EmulateSDI) {
        const QString title = QStringLiteral("Corvantel - ") + caption;
        SessionHost().SetMainCaption(title);
    }
    HostWindow()->raise();
    CaptionTimer->stop();
    CursorTimer->stop();
}

// ---------------------------------------------------------------------------
// Closing

void TSessionWindow::closeEvent(QCloseEvent *event)
{
    FormClose();
    event->accept();
    // Closed from inside (the socket holder, the interactor): the MDI frame
    // goes too.
    if (subWindow && !hostClosing) {
        QPointer<QMdiSubWindow> frame = subWindow;
        QTimer::singleShot(0, frame, [frame] {
            if (frame)
                frame->close();
        });
    }
}

void TSessionWindow::FormClose()
{
    if (closing)
        return;
    closing = true;
    CaptionTimer->stop();
    CursorTimer->stop();
    RepaintTimer->stop();
    // The game is ticked by this timer: no tick may reach it once it ends.
    BOMBTimer->stop();
    SessionHost().SetMenuShortcutsEnabled(true);
    if (maximised) {
        maximised = false;
        if (--g_maximisedCount <= 0) {
            g_maximisedCount = 0;
            SessionHost().SessionWindowsRestored();
        }
    }
    if (engine) {
        vt100base *e = engine->emulator;
        if (e)
            e->StopLogging();
        engine->Shutdown();
        // The engine may live on until its socket closes: it must not draw
        // on a window that is going.
        if (engine && engine->emulator)
            engine->emulator->SetWindow(nullptr);
    }
    if (game) {
        TermEngine *g = game;
        game = nullptr;
        engine = nullptr;
        delete g;
        delete interactor;
    }
    interactor = nullptr;
    SessionHost().RemoveWindow(this);
    if (SocketHolder *holder = SessionHost().GetSocketHolder())
        holder->DetachWindow(this);
    engine = nullptr;
    statusTemplates.clear();
}

// ---------------------------------------------------------------------------
// Detach and attach

void TSessionWindow::Rehost(bool toDetached)
{
    const QSize content = size();
    if (toDetached) {
        if (!subWindow)
            return;
        QMdiSubWindow *frame = subWindow;
        QPoint topLeft = frame->mapToGlobal(QPoint(10, 10));
        SessionHost().RemoveWindow(this);
        frame->removeEventFilter(this);
        if (QMdiArea *workspace = frame->mdiArea())
            workspace->viewport()->removeEventFilter(this);
        disconnect(frame, nullptr, this, nullptr);
        subWindow = nullptr;
        frameObject = nullptr;
        if (maximised) {
            maximised = false;
            if (--g_maximisedCount <= 0) {
                g_maximisedCount = 0;
                SessionHost().SessionWindowsRestored();
            }
        }
        frame->setWidget(nullptr);
        setParent(nullptr, Qt::Window);
        frame->close();
        detached = true;
        if (!titleBarShown)
            ApplyTitleBar();
        move(topLeft);
        ResizeHostTo(content.width(), content.height());
        show();
    } else {
        QMdiArea *area = SessionHost().MdiArea();
        if (!area || subWindow)
            return;
        hide();
        auto *frame = new QMdiSubWindow;
        frame->setAttribute(Qt::WA_DeleteOnClose);
        frame->setWidget(this);
        area->addSubWindow(frame);
        subWindow = frame;
        frameObject = frame;
        frame->installEventFilter(this);
        area->viewport()->installEventFilter(this);
        connect(frame, &QMdiSubWindow::windowStateChanged, this, &TSessionWindow::HostStateChanged);
        detached = false;
        if (!titleBarShown)
            ApplyTitleBar();
        // Shown inside the frame before the frame is sized, so that the
        // frame's layout holds it and the frame's own extent is known.
        show();
        ResizeHostTo(content.width(), content.height());
        frame->show();
        if (profile)
            SessionHost().AddSessionWindow(this, lastTitle, profile->icon,
                                           profile->showhost ? profile->host : profile->name);
    }
    if (interactor)
        interactor->SetSessionWindow(this);
    if (vt100base *e = Emulator())
        e->SetWindow(this);
    if (!lastTitle.isEmpty())
        SetCaption(lastTitle);
    RealignControls();
    // A new place may show another grid without a new size.
    FollowWindow();
}

void TSessionWindow::DetachMenuItemClick()
{
    Rehost(true);
}

void TSessionWindow::AttachMenuItemClick()
{
    Rehost(false);
}

// ---------------------------------------------------------------------------
// Interactor and emulator calls

QWidget *TSessionWindow::SessionWidget()
{
    return HostWindow();
}

void TSessionWindow::SetStatusMessage(const QString &text)
{
    statusMessage = text;
    CaptionTimerTimer();
}

void TSessionWindow::SetRepaintTimer(bool on)
{
    if (on)
        RepaintTimer->start();
    else
        RepaintTimer->stop();
}

int TSessionWindow::StatusBarHeight()
{
    return SessionStatus->isHidden() ? 0 : SessionStatus->height();
}

int TSessionWindow::InputBarHeight()
{
    return InputLinePanel->isHidden() ? 0 : InputLinePanel->height();
}

int TSessionWindow::BottomBarsHeight() const
{
    int h = 0;
    if (!SessionStatus->isHidden())
        h += SessionStatus->height();
    if (!InputLinePanel->isHidden())
        h += InputLinePanel->height();
    if (!WinOffsScrollBar->isHidden())
        h += WinOffsScrollBar->height();
    return h;
}

void TSessionWindow::HideMdiScrollBars()
{
    if (QMdiArea *area = SessionHost().MdiArea()) {
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
}

void TSessionWindow::Bell()
{
    if ((GlobalFlags & GlobalFlag::MinimiseToTray) && SessionHost().IsInTray())
        SessionHost().ShowBeepNotification(lastTitle);
    if (!profile || (profile->flags & ProfileFlag::NoBellSound))
        return;
    // A wave file plays beside the session. One that cannot be played
    // (missing, unreadable, no player) rings the desktop's beep instead, and
    // so does the PC speaker, which a desktop program cannot reach.
    if ((profile->flags & ProfileFlag::BellWaveFile) && !profile->beepsound.isEmpty() &&
        platform::PlayWaveFile(profile->beepsound))
        return;
    SessionHost().Beep();
}

void TSessionWindow::Redraw()
{
    if (vt100base *e = Emulator()) {
        e->RedrawAll();
        e->Paint();
    }
    view->update();
}

bool TSessionWindow::MeasureFont(const LogFont &font, TermCellMetrics &metrics, int &error)
{
    error = 0;
    metrics = TermFontMetrics(TermQFont(font));
    return true;
}

void TSessionWindow::ShowMessage(const QString &text, const QString &caption, uint32_t flags)
{
    if (interactor) {
        interactor->MessageBox(text, caption, flags);
        return;
    }
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void TSessionWindow::ListFontSizes(const LogFont &font, std::vector<int> &sizes)
{
    sizes.clear();
    const QString family = TermQFont(font).family();
    const int dpi = screen() ? int(screen()->logicalDotsPerInchY()) : 96;
    QList<int> points;
    if (QFontDatabase::isSmoothlyScalable(family))
        points = {8, 9, 10, 11, 12, 14, 16, 18, 20, 22, 24, 26, 28, 36, 48, 72};
    else
        points = QFontDatabase::pointSizes(family);
    for (const int pt : points)
        sizes.push_back(pt * dpi / 72);
}

TermCanvas *TSessionWindow::BeginPaint(const LogFont &font, const TermCellMetrics &cell)
{
    if (paintDepth > 0) {
        ++paintDepth;
        return &*canvas;
    }
    QImage &buffer = view->BackBuffer();
    if (buffer.isNull())
        return nullptr;
    if (!fontKeyValid || !(fontKey == font)) {
        qfont = TermQFont(font);
        fontKey = font;
        fontKeyValid = true;
    }
    ++paintDepth;
    painter.emplace(&buffer);
    canvas.emplace(*painter, qfont, cell);
    return &*canvas;
}

void TSessionWindow::EndPaint(int x, int y, int width, int height)
{
    if (width > 0 && height > 0)
        pendingUpdate |= QRect(x, y, width, height);
    if (paintDepth <= 0 || --paintDepth > 0)
        return;
    canvas.reset();
    painter.reset();
    if (!pendingUpdate.isEmpty())
        view->update(pendingUpdate);
    pendingUpdate = QRect();
}

// ---------------------------------------------------------------------------
// Main window calls

void TSessionWindow::ResetTerminal()
{
    if (vt100base *e = Emulator()) {
        e->Reset();
        e->Paint();
    }
}

bool TSessionWindow::IsLogging() const
{
    const vt100base *e = Emulator();
    return e && e->IsLogging();
}

void TSessionWindow::ToggleLogging()
{
    vt100base *e = Emulator();
    if (!e || !profile)
        return;
    if (e->IsLogging()) {
        e->StopLogging();
    } else {
        const QString *used = engine->UserNameInUse();
        const QString user = used ? *used : profile->username;
        e->StartLogging(Options::Get().LogPath, profile->host, user,
                        quickConnect ? QStringLiteral("Quick Connect") : profile->name, sessionNumber, profile->port);
    }
    SessionHost().UpdateMenuItems();
}

bool TSessionWindow::Print(bool skipDialog, QPrinter *printer)
{
    vt100base *e = Emulator();
    if (!e || !profile)
        return false;
    QPrinter local;
    QPrinter *target = printer ? printer : &local;
    if (!skipDialog && !SessionHost().PrintDialog(*target, this))
        return false;
    target->setDocName(profile->name);
    QPainter p;
    if (!p.begin(target))
        return false;
    const double screenDpi = screen() ? screen()->logicalDotsPerInchY() : 96.0;
    const QFont font = TermQFont(e->GetFontDescription(), target->logicalDpiY() / screenDpi);
    const TermCellMetrics cell = TermFontMetrics(font, target);
    QtTermCanvas c(p, font, cell);
    e->Print(c, cell);
    return p.end();
}

void TSessionWindow::MakeCloneProfile(bool asSCP)
{
    if (!profile)
        return;
    _conprofile *clone = CopyProfile(profile);
    if (engine && engine->profile) {
        if (engine->profile->usernameused)
            clone->username = *engine->profile->usernameused;
        if (!engine->profile->password.isEmpty())
            clone->password = engine->profile->password;
    }
    clone->flags &= ~0x1800u;
    if (!InputLinePanel->isHidden())
        clone->flags |= ProfileFlag::InputBar;
    else
        clone->flags &= ~ProfileFlag::InputBar;
    SessionHost().ConnectProfile(clone, asSCP);
    FreeProfiles(clone);
}

bool TSessionWindow::IsSSHSession() const
{
    return engine && engine->IsSSH();
}

QString TSessionWindow::GetHintText() const
{
    const vt100base *e = Emulator();
    if (!e || !profile)
        return QStringLiteral("(session closed)");
    return e->GetLogFileName(profile->host, profile->name);
}

int TSessionWindow::GetColourScheme() const
{
    const vt100base *e = Emulator();
    return e ? e->GetColourSchemeTag() : -1;
}

void TSessionWindow::SetColourScheme(int tag)
{
    if (vt100base *e = Emulator())
        e->SetColourSchemeTag(tag);
    colourScheme = tag;
    if (profile)
        SessionHost().UpdateStoredProfileColourScheme(profile->id, profile->created, tag);
}

void TSessionWindow::ApplyColourScheme()
{
    vt100base *e = Emulator();
    if (!e)
        return;
    // With reset, as at the session's start: a scheme that lacks an entry
    // shows the default there, not the previous scheme's colour.
    e->LoadColourScheme(true);
    int fr, fg, fb, br, bg, bb;
    e->GetDefaultColours(fr, fg, fb, br, bg, bb);
    QPalette pal = InputEdit->palette();
    pal.setColor(QPalette::Text, QColor(fr, fg, fb));
    pal.setColor(QPalette::Base, QColor(br, bg, bb));
    InputEdit->setPalette(pal);
    Redraw();
}

// ---------------------------------------------------------------------------
// Geometry

void TSessionWindow::FrameExtra(int &width, int &height)
{
    QSize frame(0, 0);
    if (subWindow) {
        if (QLayout *l = subWindow->layout())
            l->activate();
        frame = subWindow->size() - size();
    } else if (isVisible()) {
        frame = frameGeometry().size() - size();
    }
    width = frame.width() + ScrollBackScrollBar->width() + 1;
    height = frame.height() + BottomBarsHeight();
}

QSize TSessionWindow::FitFrameToCells(const QSize &frame)
{
    const vt100base *e = Emulator();
    QWidget *host = HostWindow();
    const QSize minimum = host->minimumSize().expandedTo(host->minimumSizeHint());
    if (!e)
        return frame.expandedTo(minimum);
    int extraWidth = 0, extraHeight = 0;
    FrameExtra(extraWidth, extraHeight);
    const int cellWidth = std::max(1, e->GetCellWidth());
    const int cellHeight = std::max(1, e->GetCellHeight());
    const auto cells = [](int pixels, int cell) { return std::max(0, pixels) / cell; };
    const auto cellsUp = [](int pixels, int cell) { return (std::max(0, pixels) + cell - 1) / cell; };
    const int columns = std::max({1, cells(frame.width() - extraWidth, cellWidth), cellsUp(minimum.width() - extraWidth, cellWidth)});
    const int rows = std::max({1, cells(frame.height() - extraHeight, cellHeight), cellsUp(minimum.height() - extraHeight, cellHeight)});
    return QSize(extraWidth + columns * cellWidth, extraHeight + rows * cellHeight);
}

QSize TSessionWindow::LargestContentSize()
{
    // A window of its own: its frame within the work area of its screen. An
    // attached window: within its workspace as it is shown (its bars and the
    // bottom of its frame stay in sight); the work area while the workspace
    // is not shown.
    QRect area;
    QSize frame;
    if (subWindow) {
        if (QLayout *l = subWindow->layout())
            l->activate();
        frame = subWindow->size() - size();
        QMdiArea *workspace = subWindow->mdiArea();
        const QPoint centre = workspace ? workspace->mapToGlobal(workspace->rect().center()) : QPoint();
        area = WorkAreaAt(centre);
        if (workspace && workspace->isVisible() && !workspace->viewport()->size().isEmpty())
            area.setSize(workspace->viewport()->size());
    } else {
        const QMargins m = FrameMarginsOf(this);
        frame = QSize(m.left() + m.right(), m.top() + m.bottom());
        area = WorkAreaAt(frameGeometry().center());
    }
    if (!area.isValid())
        return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    return (area.size() - frame).expandedTo(QSize(1, 1));
}

void TSessionWindow::ResizeHostTo(int contentWidth, int contentHeight)
{
    // Larger than can be shown: the whole cells that fit, at least one each
    // way. The size message that follows gives the terminal the grid the
    // window shows.
    const QSize largest = LargestContentSize();
    const vt100base *e = Emulator();
    const auto fit = [](int wanted, int most, int extra, int cell) {
        if (wanted <= most)
            return wanted;
        const int cells = cell > 0 ? (most - extra) / cell : 0;
        return cells >= 1 ? extra + cells * cell : most;
    };
    const bool cut = contentWidth > largest.width() || contentHeight > largest.height();
    const int cellWidth = e ? e->GetCellWidth() : 0;
    const int cellHeight = e ? e->GetCellHeight() : 0;
    contentWidth = fit(contentWidth, largest.width(), ScrollBackScrollBar->width() + 1, cellWidth);
    contentHeight = fit(contentHeight, largest.height(), BottomBarsHeight(), cellHeight);
    programmaticResize = true;
    if (subWindow) {
        if (QLayout *l = subWindow->layout())
            l->activate();
        const QSize frame = subWindow->size() - size();
        subWindow->resize(contentWidth + frame.width(), contentHeight + frame.height());
    } else {
        resize(contentWidth, contentHeight);
    }
    programmaticResize = false;
    // Cut to what can be shown, it is moved into sight as well.
    if (cut && HostWindow()->isVisible()) {
        if (subWindow)
            KeepInWorkspace(subWindow);
        else
            KeepInWorkArea(this);
    }
}

void TSessionWindow::ResizeForGrid(int gridWidth, int gridHeight)
{
    const QSize before = size();
    ResizeHostTo(gridWidth + ScrollBackScrollBar->width() + 1, gridHeight + BottomBarsHeight());
    // A window that keeps its size (as large as it can be already) has no
    // size message: the terminal takes the grid it shows all the same.
    if (size() == before)
        FollowWindow();
}

void TSessionWindow::FollowWindow()
{
    if (closing || sizeDragging || minimised || !HasTerminal() || isHidden() || HostWindow()->isHidden())
        return;
    WMSize(CurrentSizeKind(), width(), height());
}

void TSessionWindow::KeepWithinPlace()
{
    // A window the workspace or the work area no longer holds (the switch
    // bar appeared, a panel grew) takes the whole cells that fit there.
    if (closing || maximised || minimised || sizeDragging || !HasTerminal() || !HostWindow()->isVisible())
        return;
    const QSize largest = LargestContentSize();
    if (width() > largest.width() || height() > largest.height())
        ResizeHostTo(width(), height());
}

void TSessionWindow::ResizeForCells(int clientWidth, int clientHeight, int extraHeight)
{
    // A window of its own offers the window manager whole cells to snap to:
    // the new cells before the new size, which it would snap to the old.
    if (vt100base *e = Emulator(); e && detached) {
        setSizeIncrement(e->GetCellWidth(), e->GetCellHeight());
        setBaseSize(ScrollBackScrollBar->width() + 1, BottomBarsHeight());
    }
    ResizeForGrid(clientWidth, clientHeight + extraHeight);
    // The first size of the window is what makes it visible; it opens
    // wholly inside the workspace (or the work area), wherever the
    // workspace's own placing put it, and its terminal is the grid it shows.
    if (!HostWindow()->isVisible()) {
        HostWindow()->show();
        if (subWindow) {
            show();
            KeepInWorkspace(subWindow);
        } else {
            KeepInWorkArea(this);
        }
        FollowWindow();
    }
}

void TSessionWindow::RealignControls()
{
    const int w = width();
    const int h = height();
    int bottom = h;
    if (!SessionStatus->isHidden()) {
        bottom -= SessionStatus->height();
        SessionStatus->setGeometry(0, bottom, w, SessionStatus->height());
    }
    if (!InputLinePanel->isHidden()) {
        bottom -= InputLinePanel->height();
        InputLinePanel->setGeometry(0, bottom, w, InputLinePanel->height());
    }
    if (!WinOffsScrollBar->isHidden()) {
        bottom -= WinOffsScrollBar->height();
        WinOffsScrollBar->setGeometry(0, bottom, w - ScrollBackScrollBar->width(), WinOffsScrollBar->height());
    }
    const int sbw = ScrollBackScrollBar->width();
    ScrollBackScrollBar->setGeometry(w - sbw, 0, sbw, std::max(0, bottom));
    view->setGeometry(0, 0, std::max(0, w - sbw), std::max(0, bottom));
    const vt100base *e = Emulator();
    const QColor background = e ? TermColour(e->GetPaletteEntry(0)) : windowColour;
    // No larger than the screens can show, whatever sized the window (a
    // window is shown no larger than that, and no part beyond it is seen).
    const QScreen *on = view->screen() ? view->screen() : QGuiApplication::primaryScreen();
    view->ResizeBuffer(on ? view->size().boundedTo(on->virtualSize()) : view->size(), background);
    if (e)
        view->SetTextExtent(e->GetColumns() * e->GetCellWidth(), e->GetRows() * e->GetCellHeight(), background);
}

int TSessionWindow::CurrentSizeKind() const
{
    const QWidget *host = subWindow ? static_cast<const QWidget *>(subWindow.data()) : this;
    const Qt::WindowStates state = host->windowState();
    if (state & Qt::WindowMinimized)
        return SizeMinimized;
    if (state & (Qt::WindowMaximized | Qt::WindowFullScreen))
        return SizeMaximized;
    return SizeRestored;
}

void TSessionWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (closing)
        return;
    const int kind = CurrentSizeKind();
    // A window manager resizes a window of its own with a stream of sizes
    // and no word of when the drag ends: the drag ends when the sizes stop.
    if (detached && !programmaticResize && isVisible() && kind == SizeRestored && !maximised &&
        event->oldSize().isValid() && event->oldSize() != event->size() && HasTerminal()) {
        if (!sizeDragging) {
            WMEnterSizeMove();
            settleDrag = true;
        }
        if (settleDrag)
            SettleTimer->start();
    }
    WMSize(kind, width(), height());
}

void TSessionWindow::WMSize(int kind, int width, int height)
{
    if (!engine)
        return;
    if (kind == SizeRestored && MonotonicMs() - lastMaximiseCommand < 50)
        return;
    minimised = false;
    if (kind == SizeMaximized && !maximised)
        ++g_maximisedCount;
    if (kind == SizeMaximized) {
        maximised = true;
        if (subWindow)
            HideMdiScrollBars();
        SessionStatus->setSizeGripEnabled(false);
    }
    lastTitleValid = false;
    RealignControls();
    if (kind == SizeMaxShow || kind == SizeMaxHide)
        return;
    // A window being shown gets its first size before it counts as visible.
    const bool shown = !isHidden() && !HostWindow()->isHidden();
    if (shown && kind != SizeMinimized && engine) {
        bool restoredFromMax = false;
        if (kind != SizeMaximized) {
            restoredFromMax = maximised;
            maximised = false;
            SessionStatus->setSizeGripEnabled(true);
        }
        lastGridWidth = std::max(0, width - ScrollBackScrollBar->width() - 1);
        lastGridHeight = std::max(0, height - BottomBarsHeight());
        QMdiArea *area = SessionHost().MdiArea();
        const bool activeChild = subWindow && area && area->activeSubWindow() == subWindow;
        if (detached || !maximised || g_maximisedCount == 1 || activeChild)
            SendGridSize();
        if (restoredFromMax && --g_maximisedCount <= 0) {
            g_maximisedCount = 0;
            SessionHost().SessionWindowsRestored();
        }
    }
    if (kind == SizeMinimized) {
        if (subWindow && (SessionHost().SwitchBarVisible() || SessionHost().IsFullScreen())) {
            subWindow->hide();
            SessionHost().WindowMinimised(this);
        }
        minimised = true;
    }
}

void TSessionWindow::SendGridSize()
{
    // The one place the terminal takes the grid its window shows. A change
    // still under way (a drag, a window manager's or the workspace's
    // resizes, a font being applied) is handed over once it is done.
    if (!engine || lastGridWidth <= 0 || lastGridHeight <= 0 || sizeDragging || settling || holdGrid)
        return;
    // Once per change: the same whole cells of the same cell size the
    // engine was last given, with the terminal still at the size it took
    // from them, are not handed over (and told the host) again. A new cell
    // size (zoom, a font) is a change even where the pixels are the same.
    const QSize grid(lastGridWidth, lastGridHeight);
    vt100base *e = Emulator();
    const QSize cell = e ? QSize(e->GetCellWidth(), e->GetCellHeight()) : QSize();
    if (e && !sentGrid.isEmpty() && cell == sentCell && cell.width() > 0 && cell.height() > 0) {
        const auto cells = [&](const QSize &pixels) {
            return QSize(std::max(1, pixels.width() / cell.width()), std::max(1, pixels.height() / cell.height()));
        };
        if (cells(grid) == cells(sentGrid) && QSize(e->GetColumns(), e->GetRows()) == sentCells)
            return;
    }
    engine->SetTerminalSize(lastGridWidth, lastGridHeight);
    sentGrid = grid;
    sentCell = cell;
    if ((e = Emulator())) {
        sentCells = QSize(e->GetColumns(), e->GetRows());
        const QColor background = TermColour(e->GetPaletteEntry(0));
        view->SetTextExtent(e->GetColumns() * e->GetCellWidth(), e->GetRows() * e->GetCellHeight(), background);
    }
    // The size field says the size now, not at the next tick.
    RefreshStatusTexts();
}

void TSessionWindow::WMEnterSizeMove()
{
    vt100base *e = Emulator();
    if (!e)
        return;
    sizeDragging = true;
    tipShown = false;
    dragStartColumns = e->GetColumns() - 1;
    dragStartRows = e->GetRows() - 1;
    dragStartGeometry = HostWindow()->geometry();
}

void TSessionWindow::WMSizing(int edge, QRect &rect)
{
    if (!engine)
        return;
    int extraWidth, extraHeight;
    FrameExtra(extraWidth, extraHeight);
    int textWidth = std::max(0, rect.width() - extraWidth);
    int textHeight = std::max(0, rect.height() - extraHeight);
    int columns = 0, rows = 0;
    engine->PixelsToCells(textWidth, textHeight, columns, rows);
    const bool bottomEdge = edge == EdgeBottom || edge == EdgeBottomLeft || edge == EdgeBottomRight;
    const bool rightEdge = edge == EdgeRight || edge == EdgeTopRight || edge == EdgeBottomRight;
    if (bottomEdge)
        rect.setBottom(rect.top() + extraHeight + textHeight - 1);
    else
        rect.setTop(rect.bottom() + 1 - extraHeight - textHeight);
    if (rightEdge)
        rect.setRight(rect.left() + extraWidth + textWidth - 1);
    else
        rect.setLeft(rect.right() + 1 - extraWidth - textWidth);

    if (tipShown || columns - 1 != dragStartColumns || rows - 1 != dragStartRows) {
        if (!sizeTip)
            sizeTip = new TSizeShowForm(this);
        auto *tip = static_cast<TSizeShowForm *>(sizeTip);
        tip->SetSize(columns, rows);
        QPoint origin = rect.topLeft();
        if (subWindow && subWindow->parentWidget())
            origin = subWindow->parentWidget()->mapToGlobal(origin);
        const int frameX = (extraWidth - ScrollBackScrollBar->width() - 1) / 2;
        const int frameY = extraHeight - BottomBarsHeight() - frameX;
        tip->move(origin.x() + frameX + (textWidth - tip->width()) / 2,
                  origin.y() + frameY + (textHeight - tip->height()) / 2);
        if (!tip->isVisible()) {
            tip->show();
            tip->raise();
        }
        tipShown = true;
    }
}

void TSessionWindow::WMExitSizeMove()
{
    sizeDragging = false;
    settleDrag = false;
    if (!settling)
        SettleTimer->stop();
    if (lastGridWidth > 0 && lastGridHeight > 0)
        SendGridSize();
    if (sizeTip) {
        sizeTip->hide();
        delete sizeTip;
        sizeTip = nullptr;
    }
    tipShown = false;
    view->update();
}

void TSessionWindow::HostStateChanged(Qt::WindowStates oldState, Qt::WindowStates newState)
{
    if ((newState & Qt::WindowActive) && !(oldState & Qt::WindowActive))
        FormActivate();
    else if (!(newState & Qt::WindowActive) && (oldState & Qt::WindowActive))
        FormDeactivate();
    if ((newState & Qt::WindowMinimized) && !(oldState & Qt::WindowMinimized)) {
        WMSize(SizeMinimized, width(), height());
    } else if ((oldState & Qt::WindowMinimized) && !(newState & Qt::WindowMinimized)) {
        // Back at the size it had, so no size message says it is back; the
        // workspace may have shrunk meanwhile.
        WMSize(CurrentSizeKind(), width(), height());
        KeepWithinPlace();
    } else if ((newState & Qt::WindowMaximized) != (oldState & Qt::WindowMaximized) &&
               !(newState & Qt::WindowMinimized)) {
        WMSize(CurrentSizeKind(), width(), height());
    }
}

void TSessionWindow::Settle()
{
    settling = true;
    SettleTimer->start();
}

void TSessionWindow::SettleTimerTimer()
{
    // A window manager's drag goes on while its button is held, however
    // long the pointer rests.
    if (PointerButtonHeld()) {
        SettleTimer->start();
        return;
    }
    settling = false;
    if (settleDrag && sizeDragging)
        WMExitSizeMove();
    settleDrag = false;
    KeepWithinPlace();
    FollowWindow();
}

bool TSessionWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == view)
        return ViewEvent(event) || QWidget::eventFilter(watched, event);
    if (watched == InputEdit)
        return InputBarEvent(event) || QWidget::eventFilter(watched, event);
    if (watched == SessionStatus) {
        // Its fields have their places for the new width by now.
        if (event->type() == QEvent::Resize)
            FitStatusBar();
        return QWidget::eventFilter(watched, event);
    }
    // The workspace changed its size (the switch bar or a toolbar shown or
    // hidden, the main window dragged larger or smaller, full screen on or
    // off), often in several steps: once it has settled, the window follows.
    if (event->type() == QEvent::Resize && subWindow && subWindow->mdiArea() &&
        watched == subWindow->mdiArea()->viewport()) {
        Settle();
        return QWidget::eventFilter(watched, event);
    }
    // Compared as a plain object: the frame may be half destroyed.
    if (watched == frameObject && !subWindow.isNull()) {
        switch (event->type()) {
        case QEvent::Close:
            hostClosing = true;
            break;
        case QEvent::MouseButtonPress: {
            // A press on the frame's edge (beside or below the window, or on
            // the frame's top rim above the caption) starts a size drag.
            const QPoint p = static_cast<QMouseEvent *>(event)->position().toPoint();
            const QRect content = geometry();
            const int rim = std::max(1, content.left());
            const bool edge = !content.contains(p) && (p.y() >= content.top() || p.y() < rim);
            if (edge && !subWindow->isMaximized() &&
                static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
                WMEnterSizeMove();
            break;
        }
        case QEvent::MouseButtonRelease:
            if (sizeDragging)
                QTimer::singleShot(0, this, [this] {
                    if (sizeDragging)
                        WMExitSizeMove();
                });
            break;
        case QEvent::Resize:
            if (sizeDragging && !programmaticResize) {
                const QRect now = subWindow->geometry();
                const bool left = now.left() != dragStartGeometry.left();
                const bool top = now.top() != dragStartGeometry.top();
                const int edge = top ? (left ? EdgeTopLeft : EdgeTopRight) : (left ? EdgeBottomLeft : EdgeBottomRight);
                QRect snapped = now;
                WMSizing(edge, snapped);
                if (snapped != now) {
                    programmaticResize = true;
                    subWindow->setGeometry(snapped);
                    programmaticResize = false;
                }
            }
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TSessionWindow::SizeToTerminal()
{
    vt100base *e = Emulator();
    if (!e)
        return;
    ResizeForGrid(e->GetDefaultColumns() * e->GetCellWidth(), e->GetDefaultRows() * e->GetCellHeight());
}

void TSessionWindow::ToggleInputBar()
{
    AsOneChange([this] { ShowInputBar(InputLinePanel->isHidden()); });
}

void TSessionWindow::ShowInputBar(bool show)
{
    const int h = InputLinePanel->height();
    if (!show) {
        if (QWidget *main = SessionHost().MainWindow())
            main->setFocus();
        InputLinePanel->hide();
        if (maximised)
            RealignControls();
        else
            ResizeHostTo(width(), height() - h);
    } else {
        if (vt100base *e = Emulator()) {
            int fr, fg, fb, br, bg, bb;
            e->GetDefaultColours(fr, fg, fb, br, bg, bb);
            QPalette pal = InputEdit->palette();
            pal.setColor(QPalette::Text, QColor(fr, fg, fb));
            pal.setColor(QPalette::Base, QColor(br, bg, bb));
            InputEdit->setPalette(pal);
        }
        InputLinePanel->show();
        InputEdit->setFocus();
        if (maximised)
            RealignControls();
        else
            ResizeHostTo(width(), height() + h);
    }
}

void TSessionWindow::SetFixedTerminalWidth(bool useFixed, int columns)
{
    vt100base *e = Emulator();
    if (!e)
        return;
    // "U&se" without a count changes nothing; the window's width changes
    // nothing while it is already in use.
    if ((useFixed && columns <= 0) || (!useFixed && WinOffsScrollBar->isHidden()))
        return;
    // The bar and the columns are one change for the host.
    AsOneChange([&] { ShowFixedWidth(useFixed ? columns : 0); });
    UpdateHorizontalBar();
    Redraw();
}

void TSessionWindow::ShowFixedWidth(int columns)
{
    const int h = WinOffsScrollBar->height();
    if (columns <= 0) {
        WinOffsScrollBar->hide();
        if (maximised)
            RealignControls();
        else
            ResizeHostTo(width(), height() - h);
        columns = 0;
    } else if (WinOffsScrollBar->isHidden()) {
        WinOffsScrollBar->show();
        if (maximised)
            RealignControls();
        else
            ResizeHostTo(width(), height() + h);
    }
    Emulator()->SetFixedColumns(columns);
}

void TSessionWindow::SetWinWidthItemClick()
{
    vt100base *e = Emulator();
    if (!e)
        return;
    bool useFixed = e->GetWindowColumns() != 0;
    int columns = e->GetColumns();
    if (!TSetTerminalWidthForm::Instance()->Ask(this, useFixed, columns))
        return;
    SetFixedTerminalWidth(useFixed, columns);
}

void TSessionWindow::UpdateHorizontalBar()
{
    vt100base *e = Emulator();
    if (!e || WinOffsScrollBar->isHidden())
        return;
    const int visible = e->GetWindowColumns() ? e->GetWindowColumns() : e->GetColumns();
    const int last = e->GetColumns() - 1;
    QSignalBlocker block(WinOffsScrollBar);
    if (visible >= last) {
        WinOffsScrollBar->setEnabled(false);
        return;
    }
    WinOffsScrollBar->setEnabled(true);
    WinOffsScrollBar->setRange(0, std::max(0, last + 1 - visible));
    WinOffsScrollBar->setPageStep(visible);
    WinOffsScrollBar->setSingleStep(1);
    WinOffsScrollBar->setValue(e->GetHorizontalOffset());
}

void TSessionWindow::UpdateScrollBar()
{
    vt100base *e = Emulator();
    if (!e)
        return;
    QSignalBlocker block(ScrollBackScrollBar);
    ScrollBackScrollBar->setEnabled(e->GetEmptyScrollbackLines() < e->GetScrollbackLines());
    ScrollBackScrollBar->setRange(e->GetEmptyScrollbackLines(), e->GetScrollbackLines());
    ScrollBackScrollBar->setPageStep(e->GetRows());
    ScrollBackScrollBar->setValue(e->GetViewTop());
}

// ---------------------------------------------------------------------------
// Activation and blinking

int TSessionWindow::BlinkTime() const
{
    const int flash = QApplication::cursorFlashTime();
    return flash > 0 ? std::max(100, flash / 2) : 500;
}

void TSessionWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    CursorTimer->setInterval(BlinkTime());
    CursorTimer->start();
}

void TSessionWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && detached) {
        if (isActiveWindow())
            FormActivate();
        else
            FormDeactivate();
    } else if (event->type() == QEvent::WindowStateChange && detached && !closing) {
        WMSize(CurrentSizeKind(), width(), height());
        // Back from minimised: the work area may have shrunk meanwhile.
        KeepWithinPlace();
    }
}

void TSessionWindow::FormActivate()
{
    if (closing)
        return;
    active = true;
    if (maximised && HasTerminal())
        SendGridSize();
    CursorTimer->setInterval(BlinkTime());
    CursorTimer->start();
    SessionHost().WindowActivated(this);
    SessionHost().SetMenuShortcutsEnabled(!(profile && (profile->flags & ProfileFlag::AltAsMeta)));
}

void TSessionWindow::FormDeactivate()
{
    active = false;
    CursorTimer->stop();
    SessionHost().SetMenuShortcutsEnabled(true);
}

void TSessionWindow::NoteKeyboardEvent()
{
    lastKeyboardEvent = MonotonicMs();
}

void TSessionWindow::CursorTimerTimer()
{
    vt100base *e = Emulator();
    if (!e)
        return;
    const bool drawn = (e->GetMode() & TermMode::CursorBlinkShown) != 0;
    QWidget *top = window();
    const bool foreground = top && top->isActiveWindow();
    if (!foreground && drawn)
        return; // an inactive window keeps a steady cursor
    const int blink = BlinkTime();
    const qint64 now = MonotonicMs();
    if (now - lastKeyboardEvent < blink && drawn) {
        CursorTimer->setInterval(int(blink + lastKeyboardEvent - now + 10));
        return;
    }
    CursorTimer->setInterval(blink);
    engine->BlinkCursor();
}

void TSessionWindow::RepaintTimerTimer()
{
    RepaintTimer->stop();
    if (vt100base *e = Emulator())
        e->Paint();
}

// ---------------------------------------------------------------------------
// Title and status bar

QString TSessionWindow::PlainCaption(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        out.append(u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) ? QChar(u' ') : c);
    }
    // The toolkit reads "[*]" in a caption as the modified-document marker;
    // doubled it stands for itself.
    out.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
    return out;
}

void TSessionWindow::SetCaption(const QString &caption)
{
    const QString plain = PlainCaption(caption);
    setWindowTitle(plain);
    if (subWindow)
        subWindow->setWindowTitle(plain);
}

QString TSessionWindow::ExpandTemplate(const QString &pattern, bool statusBar, int *width) const
{
    if (!profile) {
        if (width)
            *width = 1;
        return QString();
    }
    SessionTemplateValues values;
    values.name = profile->name;
    values.host = profile->host;
    values.username = profile->username;
    values.port = profile->port;
    values.protocol = profile->protocol;
    values.ssh2 = ssh2;
    values.connectTime = connectTime;
    values.now = QDateTime::currentDateTime();
    values.statusMessage = statusMessage;
    if (const vt100base *e = Emulator())
        values.screen = SessionTemplateValues::Screen{e->GetColumns(), e->GetRows(), e->GetLastLine(),
                                                      e->UsesWideColour(), e->GetColourSchemeName(),
                                                      e->GetWindowTitle()};
    if (engine) {
        SessionTemplateValues::Link link;
        using Peer = SessionTemplateValues::Link::Peer;
        if (const sockaddr_storage *peer = engine->GetPeerAddress()) {
            bool ok = false;
            link.peerAddress = PeerAddressText(peer, ok);
            link.peer = ok ? Peer::Known : Peer::Unreadable;
        }
        link.received = engine->BytesReceived();
        link.sent = engine->BytesSent();
        if (const QString *used = engine->UserNameInUse())
            link.userNameInUse = *used;
        values.link = link;
    }
    return ExpandSessionTemplate(pattern, values, statusBar, width);
}

void TSessionWindow::LayoutStatusBar()
{
    if (SessionStatus->isHidden() || !profile)
        return;
    for (QLabel *item : statusItems) {
        SessionStatus->removeWidget(item);
        delete item;
    }
    statusItems.clear();
    statusTemplates.clear();
    for (const QString &field : profile->statusbar.split(QLatin1Char('|'), Qt::SkipEmptyParts))
        statusTemplates.append(field);
    const int w = std::max(1, QFontMetrics(SessionStatus->font()).horizontalAdvance(QLatin1Char('W')));
    for (const QString &field : statusTemplates) {
        int estimate = 0;
        const QString text = ExpandTemplate(field, true, &estimate);
        const bool reserved = estimate < 10000;
        QLabel *item = reserved ? static_cast<QLabel *>(new StatusField(estimate * w, SessionStatus))
                                : new StatusMessage(SessionStatus);
        // The host controls much of this text (its title, its messages).
        item->setTextFormat(Qt::PlainText);
        item->setText(text);
        SessionStatus->addWidget(item, reserved ? 0 : 1);
        statusItems.push_back(item);
    }
    FitStatusBar();
}

void TSessionWindow::FitStatusBar()
{
    if (SessionStatus->isHidden() || (statusItems.empty() && !boundNotice))
        return;
    QLayout *layout = SessionStatus->layout();
    if (layout)
        layout->activate();
    std::vector<QLabel *> ours = statusItems;
    if (boundNotice)
        ours.push_back(boundNotice);
    int room = StatusRoom(SessionStatus, ours);
    if (room < 0)
        return;
    int wanted = 0;
    int least = 0;
    int messages = 0;
    for (QLabel *item : statusItems) {
        if (const auto *field = dynamic_cast<StatusField *>(item)) {
            wanted += field->Wanted();
            least += field->Least();
        } else if (const auto *message = dynamic_cast<StatusMessage *>(item)) {
            messages += message->Need();
        }
    }
    const bool narrow = least > room;
    if (narrow) {
        // A bar narrower than its fields' texts: the room is shared out
        // evenly, a field that needs less than its share keeping its whole
        // text (the size, the clock) and leaving the rest to the others,
        // which show what of theirs fits.
        std::vector<StatusField *> fields;
        for (QLabel *item : statusItems)
            if (auto *field = dynamic_cast<StatusField *>(item))
                fields.push_back(field);
        std::stable_sort(fields.begin(), fields.end(),
                         [](const StatusField *a, const StatusField *b) { return a->Least() < b->Least(); });
        int left = std::max(0, room);
        for (size_t i = 0; i < fields.size(); ++i) {
            const int width = std::min(fields[i]->Least(), left / int(fields.size() - i));
            fields[i]->setFixedWidth(width);
            left -= width;
        }
    }
    // The note that the profile's sizes were bounded takes the room the
    // fields' texts leave, up to its whole text (which its tooltip holds).
    if (auto *notice = static_cast<ElidedLabel *>(boundNotice)) {
        const int width = std::clamp(room - least, 0, notice->Need());
        notice->setFixedWidth(width);
        room -= width;
    }
    // As far as the messages need it, each field gives its reserve back in
    // proportion to what it can give.
    const int spare = wanted - least;
    const int give = std::clamp(wanted + messages - room, 0, spare);
    int given = 0;
    int spareSoFar = 0;
    for (QLabel *item : statusItems)
        if (auto *field = dynamic_cast<StatusField *>(item)) {
            if (narrow)
                continue;
            spareSoFar += field->Wanted() - field->Least();
            const int upTo = spare ? int(qint64(give) * spareSoFar / spare) : 0;
            field->setFixedWidth(field->Wanted() - (upTo - given));
            given = upTo;
        }
    if (layout)
        layout->activate();
    for (QLabel *item : ours)
        static_cast<ElidedLabel *>(item)->UpdateTip();
}

QStringList TSessionWindow::StatusTexts() const
{
    QStringList texts;
    for (const QLabel *item : statusItems)
        texts.append(item->text());
    return texts;
}

void TSessionWindow::CaptionTimerTimer()
{
    if (isGame) {
        SetCaption(QStringLiteral("Battle Of the Master Bombers!"));
        SessionHost().SetWindowSwitchCaption(this, QStringLiteral("Battle Of the Master Bombers!"));
        for (QLabel *item : statusItems)
            item->clear();
        return;
    }
    if (!HasTerminal() || !profile || closedCaption)
        return;
    if (profile->keepalives != 0 && --keepaliveCountdown <= 0) {
        keepaliveCountdown = int(profile->keepalives);
        if (engine->IsReady())
            engine->SendKeepAlive();
    }
    const QString title = ExpandTemplate(profile->windowtitle, false);
    if (!lastTitleValid || title != lastTitle) {
        SetCaption(title);
        SessionHost().SetWindowSwitchCaption(this, title);
        lastTitle = title;
        lastTitleValid = true;
    }
    RefreshStatusTexts();
}

void TSessionWindow::RefreshStatusTexts()
{
    if (isGame || !HasTerminal() || !profile || closedCaption)
        return;
    // The bar is fitted again only when a text changed (the clock field
    // does every second, most others seldom).
    bool changed = false;
    for (qsizetype i = 0; i < statusTemplates.size() && i < qsizetype(statusItems.size()); ++i) {
        QLabel *item = statusItems[size_t(i)];
        const QString text = ExpandTemplate(statusTemplates[i], true);
        if (text != item->text()) {
            item->setText(text);
            changed = true;
        }
    }
    if (changed)
        FitStatusBar();
}

// ---------------------------------------------------------------------------
// Input: keys, mouse, clipboard, find

uint32_t TSessionWindow::KeyProfileFlags()
{
    return profile ? profile->flags : 0;
}

bool TSessionWindow::ViewEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ShortcutOverride: {
        // The terminal takes its keys before the menus' shortcuts see them.
        auto *key = static_cast<QKeyEvent *>(event);
        if (keyInput.WantsKey(*key)) {
            key->accept();
            return true;
        }
        return false;
    }
    case QEvent::KeyPress: {
        auto *key = static_cast<QKeyEvent *>(event);
        NoteKeyboardEvent();
        if (keyInput.KeyPress(*key)) {
            key->accept();
            return true;
        }
        return false;
    }
    case QEvent::KeyRelease: {
        auto *key = static_cast<QKeyEvent *>(event);
        NoteKeyboardEvent();
        if (keyInput.KeyRelease(*key)) {
            key->accept();
            return true;
        }
        return false;
    }
    case QEvent::FocusOut:
        keyInput.FocusOut();
        return false;
    case QEvent::InputMethod: {
        auto *im = static_cast<QInputMethodEvent *>(event);
        NoteKeyboardEvent();
        if (!im->commitString().isEmpty())
            keyInput.InputMethodCommit(im->commitString());
        im->accept();
        return true;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto *m = static_cast<QMouseEvent *>(event);
        const QPoint p = m->position().toPoint();
        if (m->button() == Qt::LeftButton) {
            if (TermMouseSelection *ms = Mouse()) {
                if (event->type() == QEvent::MouseButtonDblClick)
                    ms->DoubleClick(MonotonicMs());
                else
                    ms->LeftDown(p.x(), p.y(), MonotonicMs(), QApplication::doubleClickInterval(),
                                 engine->IsConnected());
            }
        } else if (m->button() == Qt::RightButton) {
            PopupMenu()->popup(view->mapToGlobal(p));
        } else if (m->button() == Qt::MiddleButton) {
            if (!(GlobalFlags & GlobalFlag::NoMiddleButtonPaste))
                PasteClipboard();
        }
        view->setFocus(Qt::MouseFocusReason);
        return true;
    }
    case QEvent::MouseMove: {
        auto *m = static_cast<QMouseEvent *>(event);
        if (m->buttons() & Qt::LeftButton) {
            const QPoint p = m->position().toPoint();
            MouseDrag(p.x(), p.y());
        }
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *m = static_cast<QMouseEvent *>(event);
        if (m->button() != Qt::LeftButton)
            return true;
        if (TermMouseSelection *ms = Mouse()) {
            ms->LeftUp();
            if (HasSelection() && (GlobalFlags & GlobalFlag::CopyOnRelease))
                CopySelection();
        }
        SessionHost().UpdateMenuItems();
        return true;
    }
    case QEvent::Wheel: {
        auto *w = static_cast<QWheelEvent *>(event);
        const int delta = w->angleDelta().y();
        if (delta != 0)
            Wheel(delta);
        w->accept();
        return true;
    }
    case QEvent::ContextMenu:
        return true; // the right button press already opened it
    default:
        return false;
    }
}

bool TSessionWindow::InputBarEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ShortcutOverride: {
        // Enter, Ctrl+letter and Alt+U belong to the input bar, not to menus.
        auto *key = static_cast<QKeyEvent *>(event);
        const int vk = Keytranslate::VirtualKey(*key);
        const Qt::KeyboardModifiers m = key->modifiers();
        if ((vk >= 'A' && vk <= 'Z' && (m & Qt::ControlModifier)) || (vk == 'U' && (m & Qt::AltModifier))) {
            key->accept();
            return true;
        }
        return false;
    }
    case QEvent::KeyPress:
        NoteKeyboardEvent();
        return keyInput.InputBarKeyPress(*InputEdit, *static_cast<QKeyEvent *>(event));
    case QEvent::KeyRelease:
        keyInput.Modifiers().Release(*static_cast<QKeyEvent *>(event));
        return false;
    case QEvent::FocusOut:
        keyInput.FocusOut();
        return false;
    default:
        return false;
    }
}

TermMouseSelection *TSessionWindow::Mouse()
{
    vt100base *e = Emulator();
    if (!e)
        return nullptr;
    // The engine may have replaced its emulator since the last time.
    if (!mouse)
        mouse = std::make_unique<TermMouseSelection>(e->Selection());
    else
        mouse->Bind(e->Selection());
    return mouse.get();
}

void TSessionWindow::MouseDrag(int x, int y)
{
    TermMouseSelection *ms = Mouse();
    if (!ms)
        return;
    TermMouseSelection::View v;
    v.clientWidth = width();
    v.clientHeight = height();
    v.statusHeight = StatusBarHeight();
    v.scrollBarWidth = ScrollBackScrollBar->width();
    v.horizontalBar = !WinOffsScrollBar->isHidden();
    v.hMin = WinOffsScrollBar->minimum();
    v.hMaxPos = WinOffsScrollBar->maximum(); // the bar's maximum is already the last first column
    v.hPos = WinOffsScrollBar->value();
    v.verticalBar = ScrollBackScrollBar->isEnabled();
    v.vMin = ScrollBackScrollBar->minimum();
    v.vMaxPos = ScrollBackScrollBar->maximum();
    v.vPos = ScrollBackScrollBar->value();
    if (!ms->Drag(x, y, v, engine->IsConnected()))
        return;
    {
        QSignalBlocker h(WinOffsScrollBar);
        QSignalBlocker s(ScrollBackScrollBar);
        WinOffsScrollBar->setValue(v.hPos);
        ScrollBackScrollBar->setValue(v.vPos);
    }
    Redraw();
}

void TSessionWindow::ReadWheelScrollLines()
{
    wheelSetting = ReadWheelScrollSetting(platform::Registry::CurrentUser());
}

int TSessionWindow::WheelStep() const
{
    if (wheelSetting != -1)
        return wheelSetting;
    const vt100base *e = Emulator();
    return e ? std::max(1, e->GetRows() - 1) : 1;
}

void TSessionWindow::Wheel(int delta)
{
    vt100base *e = Emulator();
    if (!e)
        return;
    const int s = delta > 0 ? 1 : -1;
    if (keyInput.Modifiers().CtrlInWindow()) {
        LogFont &font = engine->profile->font;
        const int height = e->ZoomFont(s, font.height);
        font.height = font.height < 0 ? -height : height;
        ApplyFont(font);
        return;
    }
    if (!ScrollBackScrollBar->isEnabled())
        return;
    const int position = WheelPosition(ScrollBackScrollBar->value(), delta, WheelStep(),
                                       ScrollBackScrollBar->minimum(), ScrollBackScrollBar->maximum());
    ScrollBackScrollBar->setValue(position); // the bar's handler moves the view
}

void TSessionWindow::CopySelection()
{
    vt100base *e = Emulator();
    if (!e)
        return;
    const QString text = e->Selection().CopySelection(ModifierByte());
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void TSessionWindow::PasteClipboard()
{
    if (!engine)
        return;
    PasteThread::Start(this, [this](const QString &text) { PasteText(text, false); });
}

void TSessionWindow::PasteText(const QString &text, bool keepLineFeeds)
{
    if (!HasTerminal())
        return;
    if (!InputLinePanel->isHidden()) {
        // The input bar takes the clipboard itself and sends on Enter.
        QMetaObject::invokeMethod(InputEdit, &QLineEdit::paste, Qt::QueuedConnection);
        return;
    }
    // Every line ending becomes the Return key's CR: a lone LF (the line
    // end of text copied here) would otherwise join the lines into one.
    const QString send = PasteLineEnds(text, keepLineFeeds);
    engine->SendString(reinterpret_cast<const char16_t *>(send.utf16()));
}

bool TSessionWindow::HasSelection() const
{
    vt100base *e = Emulator();
    return e && e->Selection().HasSelection();
}

void TSessionWindow::SelectAll(bool wholeBuffer)
{
    if (vt100base *e = Emulator())
        e->Selection().SelectAll(wholeBuffer);
}

void TSessionWindow::SendVirtualKey(int virtualKey)
{
    keyInput.SendVirtualKey(virtualKey);
}

void TSessionWindow::FindText(bool findNext)
{
    if (findNext && lastSearch.text.isEmpty())
        return;
    OpenFindText(findNext, this, this, lastSearch);
}

void TSessionWindow::DoFind(bool findNext, const FindRequest &request)
{
    vt100base *e = Emulator();
    if (!e)
        return;
    FindInTerminal(e->Selection(), lastSearch, findNext, request, ModifierByte());
}

void TSessionWindow::PreviousWindow()
{
    SessionHost().NextWindow(this, true);
}

void TSessionWindow::NextWindow()
{
    SessionHost().NextWindow(this, false);
}

void TSessionWindow::ActivateSwitchEntry(int index)
{
    SessionHost().ActivateSwitchEntry(index);
}

void TSessionWindow::MoveSwitchButtonLeft()
{
    SessionHost().MoveSwitchButtonLeft(this);
}

void TSessionWindow::MoveSwitchButtonRight()
{
    SessionHost().MoveSwitchButtonRight(this);
}

void TSessionWindow::ShowPopupMenuAtCursor()
{
    PopupMenu()->popup(QCursor::pos());
}

void TSessionWindow::Shortcut(char letter)
{
    switch (letter) {
    case 'B':
        CopySelection();
        PasteClipboard();
        break;
    case 'C': CopySelection(); break;
    case 'L': MakeCloneProfile(false); break;
    case 'R':
        // The host sees a size change and redraws its screen.
        if (engine && lastGridWidth > 0 && lastGridHeight > 0) {
            engine->SetTerminalSize(lastGridWidth + 10, lastGridHeight + 10);
            engine->SetTerminalSize(lastGridWidth, lastGridHeight);
        }
        break;
    case 'U': ToggleInputBar(); break;
    case 'V': PasteClipboard(); break;
    case 'W': PostClose(); break;
    default: break;
    }
}

void TSessionWindow::HideInputBar()
{
    if (!InputLinePanel->isHidden())
        ToggleInputBar();
    view->setFocus();
}

void TSessionWindow::SetMenuShortcutsEnabled(bool on)
{
    SessionHost().SetMenuShortcutsEnabled(on);
}

void TSessionWindow::ChangeFontMenuItemClick()
{
    vt100base *e = Emulator();
    if (!e)
        return;
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, TermQFont(e->GetFontDescription()), this,
                                              QStringLiteral("Font"), QFontDialog::MonospacedFonts);
    if (!ok || !engine || !engine->profile)
        return;
    LogFont &font = engine->profile->font;
    const QString family = chosen.family().left(31);
    font.faceName.fill(0);
    for (qsizetype i = 0; i < family.size(); ++i)
        font.faceName[size_t(i)] = family[i].unicode();
    const int dpi = screen() ? int(screen()->logicalDotsPerInchY()) : 96;
    const int pixels = chosen.pixelSize() > 0 ? chosen.pixelSize() : int(chosen.pointSizeF() * dpi / 72.0 + 0.5);
    font.height = -std::max(1, pixels);
    font.weight = chosen.bold() ? 700 : 400;
    font.italic = chosen.italic() ? 1 : 0;
    ApplyFont(font);
}

void TSessionWindow::ApplyFont(const LogFont &font)
{
    vt100base *e = Emulator();
    if (!e)
        return;
    // The restore and the new cells are one change for the host.
    AsOneChange([&] {
        if (maximised)
            HostWindow()->showNormal();
        e->SetFont(font);
    });
}

void TSessionWindow::AsOneChange(const std::function<void()> &steps)
{
    // The steps' own size messages hand nothing over; then the terminal
    // takes the grid the window shows, also where the window kept its size
    // (maximised, or unable to grow) and sent no size message at all.
    const bool held = holdGrid;
    holdGrid = true;
    steps();
    holdGrid = held;
    if (!held)
        FollowWindow();
}

void TSessionWindow::BuildPopupMenu()
{
    SessionPopup = new QMenu(this);
    auto item = [this](const char *text, auto slot) {
        QAction *a = SessionPopup->addAction(QString::fromUtf8(text));
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    CopyItem = item("&Copy", [this] { CopySelection(); });
    PasteItem = item("&Paste", [this] { PasteClipboard(); });
    CopyPasteItem = item("Copy a&nd Paste", [this] {
        CopySelection();
        PasteClipboard();
    });
    SessionPopup->addSeparator();
    SelectAllItem = item("Select A&ll", [this] { SelectAll(false); });
    SelectAllScrollbackItem = item("Select All (&Scrollback)", [this] { SelectAll(true); });
    SessionPopup->addSeparator();
    FontItem = item("Fon&t...", [this] { ChangeFontMenuItemClick(); });
    InputBarItem = item("&Input Bar", [this] { ToggleInputBar(); });
    InputBarItem->setCheckable(true);
    DetachItem = item("D&etach", [this] { QTimer::singleShot(0, this, [this] { DetachMenuItemClick(); }); });
    AttachItem = item("&Attach", [this] { QTimer::singleShot(0, this, [this] { AttachMenuItemClick(); }); });
    SetWinWidthItem = item("Set Terminal &Width...", [this] { SetWinWidthItemClick(); });
    SessionPopup->addSeparator();
    FindTextItem = item("&Find Text...", [this] { FindText(false); });
    QAction *hiddenSeparator = SessionPopup->addSeparator();
    FindNextItem = item("&Find Next", [this] { FindText(true); });
    LogItem = item("&Log Text", [this] { ToggleLogging(); });
    LogItem->setCheckable(true);
    PrintItem = item("&Print...", [this] { Print(false); });
    hiddenSeparator->setVisible(false);
    FindNextItem->setVisible(false);
    LogItem->setVisible(false);
    PrintItem->setVisible(false);
    SessionPopup->addSeparator();
    CloneItem = item("&Clone Session", [this] { MakeCloneProfile(false); });
    CloneSCPItem = item("Clone as &SCP Session", [this] { MakeCloneProfile(true); });
    SessionPopup->addSeparator();
    DisconnectItem = item("&Disconnect", [this] { PostClose(); });
    connect(SessionPopup, &QMenu::aboutToShow, this, &TSessionWindow::UpdatePopupMenu);
}

void TSessionWindow::UpdatePopupMenu()
{
    CopyItem->setEnabled(HasSelection());
    const QMimeData *data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    PasteItem->setEnabled(data && data->hasText());
    CopyPasteItem->setEnabled(CopyItem->isEnabled());
    FindNextItem->setEnabled(HasSearchText());
    InputBarItem->setChecked(!InputLinePanel->isHidden());
    LogItem->setChecked(IsLogging());
    CloneSCPItem->setEnabled(IsSSHSession());
    DetachItem->setVisible(!detached);
    AttachItem->setVisible(detached && SessionHost().MdiArea() != nullptr);
}

QMenu *TSessionWindow::PopupMenu()
{
    UpdatePopupMenu();
    return SessionPopup;
}
