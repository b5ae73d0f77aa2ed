/*
 * Shows the transfer engine's two queues, sent and received, in a window with a tab for each and a
 * third tab for the limits on simultaneous transfers. The models keep a row count and no transfer
 * data: the engine announces changes through SetTransferCount and RefreshTransfer, the views
 * repaint, and data() asks the engine for the current values. Button clicks go the other way, as
 * selected row numbers handed to the engine. One window exists at a time, reached through
 * SCPTransferForm; Create makes it, FormShow loads layout and rows, and closeEvent saves the
 * layout and lets it go.
 */
#include "scp/forms/frmSCPTransfer.h"

#include "platform/Registry.h"
#include "session/forms/ProfileIcons.h"
#include "session/forms/TextFit.h"
#include "ui/frmMain.h"

#include <QAction>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <cmath>
#include <set>

// Set by Create and cleared by closeEvent or the destructor. The engine's form tests it before
// each call to the window, so it must not point to a form that is gone.
TSCPTransferForm *SCPTransferForm = nullptr;

namespace {

constexpr const char *Caption = "SCP Transfers - Corvantel";
constexpr const char *SwitchName = "SCP Transfers";
constexpr int ColumnCount = 5;
const char *const ColumnTitles[ColumnCount] = {"Profile", "Filename", "Progress", "Time", "Transferred"};
constexpr int ColumnWidths[ColumnCount] = {80, 110, 110, 110, 150};
// Applied when the user drags a column and when stored widths are loaded, since the header itself
// knows one minimum for all its columns.
constexpr int ColumnMinimums[ColumnCount] = {50, 50, 90, 90, 100};
const QString LimitHint = QStringLiteral(
    "The number of files to upload simultaneously. Set this to zero to pause transfers. Changing this won't "
    "affect currently running transfers. ");

// A number with thousand separators, as the user's locale writes it.
QString Grouped(double value, int decimals)
{
    QLocale locale;
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(value, 'f', decimals);
}

QString Totals(const SCPHandler::TransferInfo &info)
{
    return Grouped(double(info.totaldone), 0) + QStringLiteral(" of ") + Grouped(double(info.totalsize), 0) +
           QStringLiteral(" bytes");
}

// Gives the text of the Time column for a transfer that is not moving data. An unknown state
// yields an empty text, and a server error shows the server's own words.
QString StateText(const SCPHandler::TransferInfo &info, bool send)
{
    const int32_t state = info.state;
    const QString &failedfile = info.failedfile;
    // Tested ahead of the switch because uploads share these state numbers with downloads, for
    // which the switch would say "Fetching info".
    if (send && state >= 1 && state <= 3)
        return QStringLiteral("Sending info");
    switch (state) {
    case SCPState::Queued: return QStringLiteral("Queued");
    case SCPState::Connecting:
    case SCPState::SkippingLine:
    case SCPState::ReadingHeader:
    case SCPState::ReadingSize: return QStringLiteral("Fetching info");
    case SCPState::FileDone: return QStringLiteral("File done");
    case SCPState::Finished: return QStringLiteral("Finished");
    case SCPState::Incomplete: return QStringLiteral("Incomplete transfer");
    case SCPState::TimedOut: return QStringLiteral("Timed out");
    case SCPState::NetworkDown: return QStringLiteral("Network down");
    case SCPState::ConnectionReset: return QStringLiteral("Connection reset");
    case SCPState::ConnectionRefused: return QStringLiteral("Connection refused");
    case SCPState::ConnectionAborted: return QStringLiteral("Connection aborted");
    case SCPState::HostUnreachable: return QStringLiteral("Host unreachable");
    case SCPState::LookupFailed: return QStringLiteral("DNS lookup failed");
    case SCPState::LocalFileFailed:
        // The reason recorded for the failure wins; without one the text names the failed file if
        // it is known.
        if (!info.localreason.isEmpty())
            return info.localreason;
        return failedfile.isEmpty() ? QStringLiteral("Couldn't open local file")
                                    : QStringLiteral("Couldn't open local file '") + failedfile + QLatin1Char('\'');
    case SCPState::ServerError: return info.servererror;
    case SCPState::Cancelled: return QStringLiteral("Cancelled");
    default: return QString();
    }
}

} // namespace

// ---------------------------------------------------------------- row texts

SCPTransferRow TransferGridData(const SCPHandler::TransferInfo &info, bool send)
{
    SCPTransferRow row;
    // Without data moving there is no rate or time left to work out, so the Time column carries
    // the state instead.
    if (info.state != SCPState::Transferring) {
        // The "--" is also a signal to the delegate, which draws no bar for it; "0.0%" gets an
        // empty bar.
        row.progress = info.state >= 1 && info.state <= 5 ? QStringLiteral("0.0%") : QStringLiteral("--");
        row.time = StateText(info, send);
        if (IsFinalState(info.state))
            row.transferred = Totals(info);
        else if (info.filesize == 0)
            row.transferred = QStringLiteral("Size unknown");
        else
            row.transferred = Grouped(double(info.filesize), 0) + QStringLiteral(" to transfer");
        return row;
    }
    // A size of 0, unknown or truly empty, gives the fraction 0 and so avoids a division by zero.
    const double fraction = info.filesize ? double(info.filedone) / double(info.filesize) : 0.0;
    const int64_t elapsed = info.elapsed;
    // The time left assumes that the rest goes at the average pace so far: 30 seconds for a
    // fraction of 0.25 means 120 in all, so 90 remain. At or below one part in ten thousand the
    // estimate would be huge and meaningless, and the row says "Starting..." instead.
    const bool knowRemaining = fraction > 0.0001;
    const int64_t remaining = knowRemaining ? int64_t(double(elapsed) / fraction) - elapsed : 0;
    const bool knowRate = elapsed != 0;
    // A negative elapsed time, possible if the clock is set back, is divided as 1; cast to
    // unsigned it would become an enormous divisor. Zero gives no rate at all.
    const uint64_t rate = knowRate ? info.filedone / uint64_t(elapsed > 0 ? elapsed : 1) : 0;

    row.progress = Grouped(fraction * 100.0, 1) + QLatin1Char('%');
    // The number is added from the second file on, as in "45.0% of file 3". ProgressPercent relies
    // on the percent sign coming right after the number.
    if (info.filesopened != 1)
        row.progress += QStringLiteral(" of file %1").arg(info.filesopened);

    // The tests depend on their order, and minutes are rounded down: 45 gives "45 seconds", 90
    // gives "1 minute", 150 gives "2 minutes" and 5400 gives "1.5 hours".
    if (!knowRemaining)
        row.time = QStringLiteral("Starting...");
    else if (remaining < 60)
        row.time = QStringLiteral("%1 seconds").arg(remaining);
    else if (remaining < 120)
        row.time = QStringLiteral("1 minute");
    else if (remaining >= 3600)
        row.time = QString::asprintf("%.1f hours", double(remaining) / 3600.0);
    else
        row.time = QStringLiteral("%1 minutes").arg(remaining / 60);
    if (knowRate) {
        // Small numbers of a unit get decimals, larger ones do not need them: 5120 shows as
        // "5.0k/s", 20480 as "20k/s", 786432 as "0.75MB/s" and 2097152 as "2.0MB/s". The last
        // branch takes what lies between 10240 and 524287.
        if (rate < 1024)
            row.time += QStringLiteral(" @ %1 bytes/s").arg(rate);
        else if (rate <= 10239)
            row.time += QString::asprintf(" @ %.1fk/s", double(rate) / 1024.0);
        else if (rate >= 524288 && rate <= 1048575)
            row.time += QString::asprintf(" @ %.2fMB/s", double(rate) / 1048576.0);
        else if (rate >= 1048576)
            row.time += QString::asprintf(" @ %.1fMB/s", double(rate) / 1048576.0);
        else
            row.time += QStringLiteral(" @ %1k/s").arg(rate / 1024);
    }
    row.transferred = Totals(info);
    return row;
}

// Reads the number back out of the text made by TransferGridData, so that the delegate needs
// nothing but the cell's text: "45.0% of file 3" gives 45. Both sides use the default locale,
// which keeps a decimal comma readable. A text without a percent sign, or one that is no number,
// gives 0.
double ProgressPercent(const QString &progress)
{
    const qsizetype percent = progress.indexOf(QLatin1Char('%'));
    if (percent <= 0)
        return 0.0;
    QLocale locale;
    bool ok = false;
    const double value = locale.toDouble(progress.left(percent), &ok);
    return ok ? value : 0.0;
}

// One pixel less than the exact share, and never negative: a width of 106 at 50 percent gives 53 -
// 1 = 52, at 0 percent 0, and at 100 percent 105.
int ProgressFill(int innerWidth, double percent)
{
    return std::max(0, int(std::floor(double(innerWidth) * percent / 100.0)) - 1);
}

// ---------------------------------------------------------------- model

SCPTransferModel::SCPTransferModel(SCPHandler *owner, bool sendPage, QObject *parent)
    : QAbstractTableModel(parent), engine(owner), send(sendPage)
{
}

// Answers from the model's own count, not the engine's. The views must not see the number change
// except between the begin and end calls in SetCount.
int SCPTransferModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : rows; }

int SCPTransferModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }

// Nothing is cached, so each repaint shows the engine's present values. The engine may already
// lack a row that the model still counts; its refusal then leaves the cell empty.
QVariant SCPTransferModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rows)
        return QVariant();
    SCPHandler::TransferInfo info;
    if (role == Qt::DisplayRole) {
        if (!engine->GetTransferInfo(send, index.row(), info))
            return QVariant();
        switch (index.column()) {
        case 0: return info.profilename;
        case 1: return info.remotename;
        case 2: return TransferGridData(info, send).progress;
        case 3: return TransferGridData(info, send).time;
        case 4: return TransferGridData(info, send).transferred;
        default: return QVariant();
        }
    }
    if (role == Qt::TextAlignmentRole && index.column() >= 2)
        return int(Qt::AlignCenter);
    if (role == IconRole && index.column() == 0 && engine->GetTransferInfo(send, index.row(), info))
        return ProfileIcon(info.iconindex);
    // The engine hands out an untyped pointer, which has to point to a QIcon or be null. The icon
    // is copied into the result, so the pointer is not needed after this call.
    if (role == IconRole && index.column() == 1)
        if (const auto *icon = static_cast<const QIcon *>(engine->GetTransferIcon(send, index.row())))
            return *icon;
    return QVariant();
}

QVariant SCPTransferModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < ColumnCount)
        return QString::fromLatin1(ColumnTitles[section]);
    if (orientation == Qt::Horizontal && role == Qt::TextAlignmentRole && section >= 2)
        return int(Qt::AlignCenter);
    return QVariant();
}

// Brings the row count in line with the engine's and treats a negative count as 0.
void SCPTransferModel::SetCount(int count)
{
    count = std::max(count, 0);
    // Rows come and go at the end, so that the selection of the rows that
    // stay is kept.
    if (count > rows) {
        // Row numbers here are inclusive: going from 3 rows to 5 announces 3 to 4 as new, and
        // going back announces the same two as removed. The count must change between the begin
        // and end calls, or the view and its selection fall out of step.
        beginInsertRows(QModelIndex(), rows, count - 1);
        rows = count;
        endInsertRows();
    } else if (count < rows) {
        beginRemoveRows(QModelIndex(), count, rows - 1);
        rows = count;
        endRemoveRows();
    }
    // A count says nothing about contents: after a removal in the middle of the queue the rows
    // that stay may stand for other transfers, so all of them are repainted.
    RefreshAll();
}

void SCPTransferModel::RefreshRow(int row)
{
    // A row this list lacks is none of its business.
    if (row >= 0 && row < rows)
        emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

void SCPTransferModel::RefreshAll()
{
    if (rows > 0)
        emit dataChanged(index(0, 0), index(rows - 1, ColumnCount - 1));
}

// Gives -1 for a row that the engine does not report.
int32_t SCPTransferModel::State(int row) const
{
    SCPHandler::TransferInfo info;
    return engine->GetTransferInfo(send, row, info) ? info.state : -1;
}

// ---------------------------------------------------------------- drawing

void SCPTransferDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                const QModelIndex &index) const
{
    const QPalette &palette = option.palette;
    const bool selected = option.state & QStyle::State_Selected;
    const QColor back = palette.color(selected ? QPalette::Highlight : QPalette::Base);
    const QColor fore = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    // The bar changes clip, pen and brush; the restore at the end keeps them from leaking into the
    // next cell.
    painter->save();
    painter->fillRect(option.rect, back);
    QRect cell = option.rect.adjusted(0, 1, 0, 0);
    const QString text = index.data(Qt::DisplayRole).toString();
    painter->setFont(option.font);

    switch (index.column()) {
    case 0:
    case 1: {
        const QIcon icon = index.data(SCPTransferModel::IconRole).value<QIcon>();
        // The icon is squeezed to the cell if the row is lower than 16 pixels. The text starts at
        // 18 whether or not there is an icon, so names line up.
        if (!icon.isNull())
            icon.paint(painter, QRect(cell.left() + 1, cell.top(), 16, std::min(16, cell.height())));
        painter->setPen(fore);
        const QRect textRect = cell.adjusted(18, 0, 0, 0);
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(text, Qt::ElideRight, textRect.width()));
        break;
    }
    case 2:
        // Anything but "--" is drawn as a bar; "--" falls through to plain centred text.
        if (text != QLatin1String("--")) {
            const QColor window = palette.color(QPalette::Base);
            const QColor windowText = palette.color(QPalette::Text);
            const QColor highlight = palette.color(QPalette::Highlight);
            // A cell 110 pixels wide gives a frame of 108 and an inner part of 106, which is the
            // width that ProgressFill shares out.
            const QRect frame(cell.left() + 1, cell.top() + 1, cell.width() - 2, cell.height() - 2);
            const QRect inner(frame.left() + 1, frame.top() + 1, frame.width() - 2, frame.height() - 2);
            const int fill = ProgressFill(inner.width(), ProgressPercent(text));
            const QRect filled(inner.left(), inner.top(), fill, inner.height());
            const QRect rest(inner.left() + fill, inner.top(), inner.width() - fill, inner.height());
            painter->setPen(windowText);
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(frame);
            // The text twice, each clipped to its part of the bar, so that
            // it stays readable wherever the fill ends.
            painter->fillRect(filled, highlight);
            const QString shown = option.fontMetrics.elidedText(text, Qt::ElideRight, inner.width());
            painter->setClipRect(filled);
            painter->setPen(window);
            painter->drawText(inner, Qt::AlignCenter, shown);
            painter->fillRect(rest, window);
            painter->setClipRect(rest);
            painter->setPen(windowText);
            painter->drawText(inner, Qt::AlignCenter, shown);
            break;
        }
        [[fallthrough]];
    default:
        painter->setPen(fore);
        painter->drawText(cell, Qt::AlignCenter, option.fontMetrics.elidedText(text, Qt::ElideRight, cell.width()));
        break;
    }
    painter->restore();
}

QSize SCPTransferDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QFontMetrics &metrics = option.fontMetrics;
    // paint moves the row's top down one pixel; the bar's frame and its
    // inner edge take two more at the top and two at the bottom.
    const int height = std::max(metrics.height() + 5, 16 + 1);
    const int text = metrics.horizontalAdvance(index.data(Qt::DisplayRole).toString());
    // Beside the icon of the first two columns; centred with a little room
    // to spare inside the others (the bar's frame).
    const int width = index.column() < 2 ? 18 + text + 4 : text + 12;
    return {width, height};
}

// ---------------------------------------------------------------- arrows

SCPUpDown::SCPUpDown(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    Up = new QToolButton(this);
    Up->setArrowType(Qt::UpArrow);
    Down = new QToolButton(this);
    Down->setArrowType(Qt::DownArrow);
    for (QToolButton *button : {Up, Down}) {
        button->setFixedSize(16, 11);
        // A held arrow repeats its clicked signal, and each repeat goes through Step like a single
        // click.
        button->setAutoRepeat(true);
        layout->addWidget(button);
    }
    connect(Up, &QToolButton::clicked, this, [this] { Step(1); });
    connect(Down, &QToolButton::clicked, this, [this] { Step(-1); });
}

// Compares the position before and after, so Clicked stays silent when SetPosition leaves the
// value as it was. Changes made directly through SetPosition, as in ShowLimits, do not pass here
// and so are not reported as clicks.
void SCPUpDown::Step(int delta)
{
    const int before = position;
    SetPosition(position + delta);
    if (position != before && Clicked)
        Clicked(position);
}

// ---------------------------------------------------------------- the window

TSCPTransferForm::TSCPTransferForm(SCPHandler *owner) : engine(owner)
{
    setObjectName(QStringLiteral("SCPTransferForm"));
    setWindowTitle(QString::fromLatin1(Caption));
    setMinimumSize(620, 126);
    // Closing destroys the form, so closeEvent is the last chance to save the layout.
    setAttribute(Qt::WA_DeleteOnClose);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    SCPPage = new QTabWidget(this);
    SCPPage->setObjectName(QStringLiteral("SCPPage"));
    layout->addWidget(SCPPage);
    // The order of these calls sets the order of the tabs: Send, Receive, then Options.
    BuildPage(true);
    BuildPage(false);

    OptionsPage = new QWidget;
    OptionsPage->setObjectName(QStringLiteral("OptionsPage"));
    auto *options = new QGridLayout(OptionsPage);
    int line = 0;
    for (const bool send : {false, true}) {
        // The "1" is replaced by the engine's limit when FormShow calls ShowLimits.
        auto *edit = new QLineEdit(QStringLiteral("1"), OptionsPage);
        edit->setObjectName(send ? QStringLiteral("SimultaneousUploadsEdit")
                                 : QStringLiteral("SimultaneousDownloadsEdit"));
        edit->setToolTip(LimitHint);
        // Keeps out signs and letters but lets through an empty text and numbers too long for an
        // int; LimitEditLeft deals with both.
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        edit->setMaximumWidth(60);
        auto *arrows = new SCPUpDown(OptionsPage);
        arrows->setToolTip(LimitHint);
        auto *label = new QLabel(send ? QStringLiteral("Maximum simultaneous &uploads")
                                      : QStringLiteral("Maximum simultaneous &downloads"),
                                 OptionsPage);
        label->setBuddy(edit);
        options->addWidget(label, line, 0);
        options->addWidget(edit, line, 1);
        options->addWidget(arrows, line, 2);
        ++line;
        connect(edit, &QLineEdit::editingFinished, this, [this, send] { LimitEditLeft(send); });
        arrows->Clicked = [this, send](int position) { LimitArrowClicked(send, position); };
        (send ? SimultaneousUploadsEdit : SimultaneousDownloadsEdit) = edit;
        (send ? SimultaneousUploadsUpDown : SimultaneousDownloadsUpDown) = arrows;
    }
    options->setColumnStretch(3, 1);
    options->setRowStretch(line, 1);
    SCPPage->addTab(OptionsPage, QStringLiteral("&Options"));
    // Writing the limits again on each change of tab also restores a field that was left empty.
    connect(SCPPage, &QTabWidget::currentChanged, this, [this] { ShowLimits(); });

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setSizeGripEnabled(true);
    layout->addWidget(StatusBar1);

    TransferGridPopup = new QMenu(this);
    QAction *open = TransferGridPopup->addAction(QStringLiteral("&Open"));
    QAction *cancel = TransferGridPopup->addAction(QStringLiteral("&Cancel"));
    // The action is added to the form as well as to the menu, so that the Delete key works while
    // the menu is closed. Its context keeps the key to this window and its children.
    cancel->setShortcut(QKeySequence(Qt::Key_Delete));
    cancel->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(cancel);
    QAction *restart = TransferGridPopup->addAction(QStringLiteral("&Restart"));
    QAction *tidy = TransferGridPopup->addAction(QStringLiteral("&Tidy up"));
    // The menu acts on the active page, within what its buttons allow.
    connect(open, &QAction::triggered, this, [this] {
        if (GetPage(ActivePageIsSend()).open->isEnabled())
            OpenClick(ActivePageIsSend());
    });
    connect(cancel, &QAction::triggered, this, [this] {
        // The Delete key also arrives on the Options tab, where ActivePageIsSend is false. Without
        // the first test it would cancel rows selected on the hidden Receive page.
        if (SCPPage->currentWidget() != OptionsPage && GetPage(ActivePageIsSend()).cancel->isEnabled())
            CancelClick(ActivePageIsSend());
    });
    connect(restart, &QAction::triggered, this, &TSCPTransferForm::RestartClick);
    connect(tidy, &QAction::triggered, this, [this] {
        if (GetPage(ActivePageIsSend()).tidyUp->isEnabled())
            TidyUpClick(ActivePageIsSend());
    });

    UpdateTimer = new QTimer(this);
    // Times and rates change even when the engine reports nothing new, so it is asked once a
    // second to refresh the rows. The timer stops in closeEvent.
    UpdateTimer->setInterval(1000);
    connect(UpdateTimer, &QTimer::timeout, this, [this] {
        engine->RefreshTransfersWindow();
    });
    UpdateTimer->start();

    // Shortcuts count while the focus is in this window or one of its children, so the same keys
    // stay free for the other windows.
    const auto shortcut = [this](const QKeySequence &keys, auto action) {
        auto *s = new QShortcut(keys, this);
        s->setContext(Qt::WidgetWithChildrenShortcut);
        connect(s, &QShortcut::activated, this, action);
    };
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_D), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W),
                                     QKeySequence(Qt::ALT | Qt::Key_W)})
        shortcut(keys, [this] { Frame()->close(); });
    shortcut(QKeySequence(Qt::Key_F1), [] {
        if (MainForm)
            MainForm->ShowHelpTopic(QStringLiteral("scp"));
    });
    // Next and previous follow the switch bar's order; Alt+Left and
    // Alt+Right move this window's button.
    const auto walk = [this](bool backward) {
        if (MainForm)
            MainForm->WalkSwitchBar(this, backward);
    };
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_PageUp), QKeySequence(Qt::SHIFT | Qt::Key_Left)})
        shortcut(keys, [walk] { walk(true); });
    for (const QKeySequence &keys :
         {QKeySequence(Qt::CTRL | Qt::Key_PageDown), QKeySequence(Qt::SHIFT | Qt::Key_Right)})
        shortcut(keys, [walk] { walk(false); });
    shortcut(QKeySequence(Qt::ALT | Qt::Key_Left), [this] {
        if (MainForm)
            MainForm->MoveSwitchButtonLeft(this);
    });
    shortcut(QKeySequence(Qt::ALT | Qt::Key_Right), [this] {
        if (MainForm)
            MainForm->MoveSwitchButtonRight(this);
    });
}

// Deleting the form directly, as the engine's destructor does, skips closeEvent, so the global is
// cleared here too. The comparison matters after a normal close: deletion comes later, and by then
// the global may already point to a new window.
TSCPTransferForm::~TSCPTransferForm()
{
    if (SCPTransferForm == this)
        SCPTransferForm = nullptr;
}

// Builds one queue's tab and fills its Page, which the other methods fetch with GetPage(send). The
// lambdas carry the same flag, so one set of handlers serves both directions.
void TSCPTransferForm::BuildPage(bool send)
{
    Page &p = GetPage(send);
    p.page = new QWidget;
    p.page->setObjectName(send ? QStringLiteral("SendPage") : QStringLiteral("RecvPage"));
    auto *layout = new QVBoxLayout(p.page);
    p.grid = new QTreeView(p.page);
    p.grid->setObjectName(send ? QStringLiteral("SendGrid") : QStringLiteral("RecvGrid"));
    p.model = new SCPTransferModel(engine, send, p.grid);
    // This must come before the connections further down: setting a model gives the view a new
    // selection model, and selectionChanged is listened to on that one.
    p.grid->setModel(p.model);
    p.grid->setItemDelegate(new SCPTransferDelegate(p.grid));
    p.grid->setRootIsDecorated(false);
    p.grid->setItemsExpandable(false);
    p.grid->setUniformRowHeights(true);
    p.grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    p.grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    p.grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    p.grid->setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView *header = p.grid->header();
    header->setSectionsClickable(false);
    header->setSectionsMovable(false);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(ColumnMinimums[0]);
    for (int c = 0; c < ColumnCount; ++c)
        header->resizeSection(c, ColumnWidths[c]);
    // Resizing inside the handler sends the signal again, but with the minimum itself, so it ends
    // after one repeat. Dragging Progress to 70 springs back to 90.
    connect(header, &QHeaderView::sectionResized, this, [header](int column, int, int size) {
        if (column >= 0 && column < ColumnCount && size < ColumnMinimums[column])
            header->resizeSection(column, ColumnMinimums[column]);
    });
    // The stored widths suit another system's font: texts that need more
    // widen their columns.
    KeepColumnsFitted(p.grid);
    layout->addWidget(p.grid);

    auto *buttons = new QHBoxLayout;
    const auto button = [&](const char *text, const char *name, const char *hint) {
        auto *b = new QPushButton(QString::fromLatin1(text), p.page);
        b->setObjectName(QString::fromLatin1(send ? "Send" : "Recv") + QString::fromLatin1(name));
        if (hint)
            b->setToolTip(QString::fromLatin1(hint));
        // Buttons start disabled because nothing is selected yet; UpdateButtons enables them by
        // selection, and EnableTidyUp is called by the engine for its own button.
        b->setEnabled(false);
        buttons->addWidget(b);
        return b;
    };
    p.tidyUp = button("&Tidy up", "TidyUpBtn", "Remove completed transfers from the list");
    p.open = button("&Open", "OpenBtn", nullptr);
    p.cancel = button("Cancel", "CancelBtn", "Cancel the selected transfer(s)");
    buttons->addStretch(1);
    const auto arrow = [&](Qt::ArrowType type, const char *name, const char *hint) {
        auto *b = new QToolButton(p.page);
        b->setArrowType(type);
        b->setObjectName(QString::fromLatin1(send ? "Send" : "Recv") + QString::fromLatin1(name));
        b->setToolTip(QString::fromLatin1(hint));
        b->setEnabled(false);
        buttons->addWidget(b);
        return b;
    };
    p.moveUp = arrow(Qt::UpArrow, "MoveUpBtn", "Move the selected transfer upwards in the queue");
    p.moveDown = arrow(Qt::DownArrow, "MoveDownBtn", "Move the selected transfer downwards in the queue");
    layout->addLayout(buttons);
    SCPPage->addTab(p.page, send ? QStringLiteral("&Send") : QStringLiteral("&Receive"));

    connect(p.tidyUp, &QPushButton::clicked, this, [this, send] { TidyUpClick(send); });
    connect(p.open, &QPushButton::clicked, this, [this, send] { OpenClick(send); });
    connect(p.cancel, &QPushButton::clicked, this, [this, send] { CancelClick(send); });
    connect(p.moveUp, &QToolButton::clicked, this, [this, send] { MoveClick(send, -1); });
    connect(p.moveDown, &QToolButton::clicked, this, [this, send] { MoveClick(send, 1); });
    // Also a cleared selection updates the buttons: a stale enabled button
    // would act on nothing, or on rows no longer chosen.
    connect(p.grid->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this, send] { UpdateButtons(send); });
    // Removing rows can change what a button allows without touching the selection: with row 2 of
    // five selected, a drop to three rows makes it the last one, and it can no longer move down.
    connect(p.model, &QAbstractItemModel::rowsRemoved, this, [this, send] { UpdateButtons(send); });
    // A double click obeys the state of the Open button, so it cannot open what the button would
    // refuse.
    connect(p.grid, &QTreeView::doubleClicked, this, [this, send] {
        if (GetPage(send).open->isEnabled())
            OpenClick(send);
    });
    connect(p.grid, &QWidget::customContextMenuRequested, this,
            [this, grid = p.grid](const QPoint &at) { TransferGridPopup->popup(grid->viewport()->mapToGlobal(at)); });
}

// Returns the existing window unchanged if there is one. Otherwise it makes the form, wraps it in
// an MDI subwindow when the main window has an area for it, and leaves it as a window of its own
// when not.
TSCPTransferForm *TSCPTransferForm::Create(SCPHandler *engine)
{
    if (SCPTransferForm)
        return SCPTransferForm;
    auto *form = new TSCPTransferForm(engine);
    // Set before anything can ask the engine for the window again.
    SCPTransferForm = form;
    if (QMdiArea *area = MainForm ? MainForm->MdiArea() : nullptr) {
        auto *sub = new QMdiSubWindow;
        sub->setAttribute(Qt::WA_DeleteOnClose);
        sub->setWidget(form);
        sub->setWindowTitle(form->windowTitle());
        sub->setMinimumSize(form->minimumSize());
        area->addSubWindow(sub);
        // The form is the connection's context object, so the handler is dropped with it. A
        // maximised window cannot be dragged larger, hence no size grip then.
        connect(sub, &QMdiSubWindow::windowStateChanged, form, [form](Qt::WindowStates, Qt::WindowStates now) {
            form->StatusBar1->setSizeGripEnabled(!(now & Qt::WindowMaximized));
            if ((now & Qt::WindowMinimized) && MainForm)
                MainForm->WindowMinimised(form);
        });
        // Listed by its name alone: the caption's " - Corvantel" names the
        // program, which the switch bar and the Window menu are part of.
        MainForm->AddSCPTransfersWindow(form, QString::fromLatin1(SwitchName), 0, QString());
    }
    // Comes last because FormShow places and shows Frame(), which is the subwindow only once the
    // form has been put into it.
    form->FormShow();
    return form;
}

// Moving, sizing, showing and closing have to go through this: inside the MDI area the form is a
// mere child, and its own position says nothing about the window's.
QWidget *TSCPTransferForm::Frame()
{
    if (auto *sub = qobject_cast<QMdiSubWindow *>(parentWidget()))
        return sub;
    return this;
}

void TSCPTransferForm::FormShow()
{
    // The switch-bar button was added with the window (Create).
    if (MainForm) {
        MainForm->ViewSCPTransfersTool->setChecked(true);
        MainForm->ViewSCPTransfersItem->setChecked(true);
    }
    SCPTransferForm = this;
    // Read before ShowLimits, which copies these two fields into the Options page. SaveLayout
    // later stores them.
    maxDownloads = engine->GetMaxTransfers(false);
    maxUploads = engine->GetMaxTransfers(true);
    ShowLimits();
    // Done before the window is shown, so that it appears in its stored place instead of jumping
    // there.
    LoadLayout();
    Frame()->show();
    engine->RunQueue();
    engine->FillTransfersWindow();
}

void TSCPTransferForm::LoadLayout()
{
    platform::RegistryKey key;
    if (!key.OpenKeyReadOnly(QString::fromLatin1(SCPHandler::RegistryKeyPath)))
        return;
    // The first value missing ends the reading: what was read applies.
    const auto top = key.ReadInteger(QStringLiteral("SCPTransTop"));
    // Each value is read only if the one before it was found, so a gap leaves all later ones
    // empty. Values are stored unsigned and cast back, which restores negative positions, such as
    // those on a screen to the left of the main one.
    const auto left = top ? key.ReadInteger(QStringLiteral("SCPTransLeft")) : std::nullopt;
    const auto width = left ? key.ReadInteger(QStringLiteral("SCPTransWidth")) : std::nullopt;
    const auto height = width ? key.ReadInteger(QStringLiteral("SCPTransHeight")) : std::nullopt;
    QWidget *frame = Frame();
    if (top)
        frame->move(frame->x(), int32_t(*top));
    if (left)
        frame->move(int32_t(*left), frame->y());
    // The form's minimum size is the floor, in case a stored size is too small.
    if (width)
        frame->resize(std::max(int32_t(*width), minimumWidth()), frame->height());
    if (height)
        frame->resize(frame->width(), std::max(int32_t(*height), minimumHeight()));
    if (!height)
        return;
    const auto state = key.ReadInteger(QStringLiteral("SCPTransWindowState"));
    if (!state)
        return;
    // The numbers are those SaveLayout writes: 1 for minimised, 2 for maximised. Any other value
    // leaves the window normal.
    if (*state == 1)
        frame->setWindowState(Qt::WindowMinimized);
    else if (*state == 2)
        frame->setWindowState(Qt::WindowMaximized);
    for (const bool send : {false, true})
        for (int c = 0; c < ColumnCount; ++c) {
            // Names run from RecvTransColWidth0 to SendTransColWidth4, in the order in which
            // SaveLayout writes them. The first one missing ends the loading, and the remaining
            // columns keep their default widths.
            const auto width = key.ReadInteger(QStringLiteral("%1TransColWidth%2").arg(send ? "Send" : "Recv").arg(c));
            if (!width)
                return;
            GetPage(send).grid->header()->resizeSection(c, std::max(int32_t(*width), ColumnMinimums[c]));
        }
}

void TSCPTransferForm::SaveLayout()
{
    platform::RegistryKey key;
    if (!key.OpenKey(QString::fromLatin1(SCPHandler::RegistryKeyPath), true))
        return;
    QWidget *frame = Frame();
    const Qt::WindowStates state = frame->windowState();
    // All values are written in one Apply call, and the first write that fails ends it. The order
    // matches LoadLayout, which also stops at the first gap, so a partly written layout can still
    // be read up to there.
    platform::Registry::CurrentUser().Apply([&] {
        const auto write = [&](const QString &name, int32_t value) { return key.WriteInteger(name, uint32_t(value)); };
        // A minimised or maximised frame does not have its normal geometry, so nothing is written
        // then and the values stored earlier stay.
        if (!(state & (Qt::WindowMinimized | Qt::WindowMaximized))) {
            const QRect r(frame->pos(), frame->size()); // move() takes the frame's corner back
            if (!write(QStringLiteral("SCPTransTop"), r.top()) || !write(QStringLiteral("SCPTransLeft"), r.left()) ||
                !write(QStringLiteral("SCPTransWidth"), r.width()) ||
                !write(QStringLiteral("SCPTransHeight"), r.height()))
                return;
        }
        // Minimised wins if both flags are set.
        const int32_t shown = (state & Qt::WindowMinimized) ? 1 : (state & Qt::WindowMaximized) ? 2 : 0;
        if (!write(QStringLiteral("SCPTransWindowState"), shown) ||
            !write(QStringLiteral("SCPMaxDownloads"), maxDownloads) ||
            !write(QStringLiteral("SCPMaxUploads"), maxUploads))
            return;
        for (const bool send : {false, true})
            for (int c = 0; c < ColumnCount; ++c)
                if (!write(QStringLiteral("%1TransColWidth%2").arg(send ? "Send" : "Recv").arg(c),
                           GetPage(send).grid->header()->sectionSize(c)))
                    return;
    });
}

void TSCPTransferForm::closeEvent(QCloseEvent *event)
{
    if (MainForm) {
        MainForm->ViewSCPTransfersTool->setChecked(false);
        MainForm->ViewSCPTransfersItem->setChecked(false);
    }
    // The switch-bar entry goes with the switch bar.
    UpdateTimer->stop();
    // Finished transfers are tidied away while the global is still set, so the engine's row counts
    // can still reach this window.
    engine->TidyUp(true);
    engine->TidyUp(false);
    SaveLayout();
    // Cleared at once and not left to the destructor, since the form is deleted some time after
    // the close. A Create in between then makes a new window instead of returning this one.
    SCPTransferForm = nullptr;
    event->accept();
}

// Also false on the Options page, so callers that can run there have to test for that page
// themselves.
bool TSCPTransferForm::ActivePageIsSend() const { return SCPPage->currentWidget() == sendPage.page; }

// ---------------------------------------------------------------- the engine's calls

void TSCPTransferForm::SetTransferCount(bool send, int count)
{
    Page &p = GetPage(send);
    p.model->SetCount(count);
    p.grid->viewport()->update();
}

void TSCPTransferForm::RefreshTransfer(bool send, int index)
{
    // A hidden window is not repainted. Nothing is lost by that, as data() asks the engine again
    // at the next paint.
    if (isVisible())
        GetPage(send).model->RefreshRow(index);
}

void TSCPTransferForm::EnableTidyUp(bool send, bool enabled)
{
    Page &p = GetPage(send);
    // Disabling a button that has the focus would pass it to the next widget in the tab order; the
    // grid takes it instead.
    if (!enabled && p.tidyUp->hasFocus())
        p.grid->setFocus();
    p.tidyUp->setEnabled(enabled);
}

void TSCPTransferForm::ShowLastTransfer(bool send)
{
    Page &p = GetPage(send);
    SCPPage->setCurrentWidget(p.page);
    const int rows = p.model->rowCount();
    if (rows > 0)
        p.grid->scrollTo(p.model->index(rows - 1, 0));
}

// ---------------------------------------------------------------- buttons

namespace {

// Returns row numbers in ascending order, whatever order they were selected in; UpdateButtons and
// MoveClick take the first and last as the block's edges. The list is a copy, so clearing the
// selection later does not disturb a loop over it.
std::vector<int> SelectedRows(QTreeView *grid)
{
    std::vector<int> rows;
    for (const QModelIndex &index : grid->selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

} // namespace

void TSCPTransferForm::UpdateButtons(bool send)
{
    Page &p = GetPage(send);
    const std::vector<int> rows = SelectedRows(p.grid);
    const int count = p.model->rowCount();
    const bool any = !rows.empty();
    // Moving up is off as soon as the selection touches the first row, and moving down once it
    // touches the last, the same limits that MoveClick checks.
    p.moveUp->setEnabled(any && rows.front() != 0);
    p.moveDown->setEnabled(any && rows.back() != count - 1);
    // One unsuitable row disables Open for the whole selection. A row must have reached at least
    // Transferring, which relies on the numeric order of the states, and a cancelled upload does
    // not count although a cancelled download does.
    bool openable = any;
    for (const int row : rows) {
        const int32_t state = p.model->State(row);
        if (state < SCPState::Transferring || (send && state == SCPState::Cancelled))
            openable = false;
    }
    p.open->setEnabled(openable);
    p.cancel->setEnabled(any);
}

void TSCPTransferForm::CancelClick(bool send)
{
    Page &p = GetPage(send);
    // The row numbers are gathered once, so this loop relies on rows keeping their places while it
    // cancels.
    for (const int row : SelectedRows(p.grid))
        engine->CancelTransfer(send, row);
    // Run after the loop, so that this call does not start a queued transfer that is itself about
    // to be cancelled.
    engine->RunQueue();
    // The focus is moved off the Cancel button before that button is disabled.
    p.tidyUp->setFocus();
    p.grid->clearSelection();
    p.cancel->setEnabled(false);
    p.model->RefreshAll();
}

void TSCPTransferForm::TidyUpClick(bool send)
{
    Page &p = GetPage(send);
    engine->TidyUp(send);
    p.grid->setFocus();
    // The selected row numbers may stand for other transfers after the tidying, so the buttons are
    // worked out afresh.
    UpdateButtons(send);
    p.tidyUp->setEnabled(false);
}

// Moves the selected rows one place up (-1) or down (1) as a block. If any of them is already at
// that edge nothing moves, so the block keeps its shape.
void TSCPTransferForm::MoveClick(bool send, int delta)
{
    Page &p = GetPage(send);
    std::vector<int> rows = SelectedRows(p.grid);
    const int count = p.model->rowCount();
    if (rows.empty() || (delta < 0 && rows.front() == 0) || (delta > 0 && rows.back() == count - 1))
        return;
    // Moving down has to start with the lowest row. With rows 2 and 3 selected, 3 goes to 4 and
    // then 2 to 3; in the other order the first transfer would be carried on to 4 while the second
    // stayed at 3 - 1 + 1 = 3 at best, pushed back by its neighbour.
    if (delta > 0)
        std::reverse(rows.begin(), rows.end());
    QItemSelection moved;
    for (const int row : rows) {
        engine->SwapTransfers(send, row, delta);
        moved.select(p.model->index(row + delta, 0), p.model->index(row + delta, ColumnCount - 1));
    }
    p.model->RefreshAll();
    // The selection follows the transfers to their new rows, so repeated clicks keep moving the
    // same ones. Its change signal also updates the buttons.
    p.grid->selectionModel()->select(moved, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TSCPTransferForm::OpenClick(bool send)
{
    Page &p = GetPage(send);
    for (const int row : SelectedRows(p.grid))
        engine->OpenTransferFile(send, row);
    p.grid->setFocus();
    p.grid->clearSelection();
}

// Restart has no button whose state could be asked, so each selected row is passed to the engine
// as it is. The Options page is left out because ActivePageIsSend would take it for the Receive
// page.
void TSCPTransferForm::RestartClick()
{
    if (SCPPage->currentWidget() == OptionsPage)
        return;
    const bool send = ActivePageIsSend();
    Page &p = GetPage(send);
    for (const int row : SelectedRows(p.grid))
        engine->RestartTransfer(send, row);
    // The queue is run once, after all chosen rows have been restarted.
    engine->RunQueue();
    p.grid->setFocus();
    p.grid->clearSelection();
}

// ---------------------------------------------------------------- limits

void TSCPTransferForm::ShowLimits()
{
    // Setting the text from code does not send editingFinished, so this does not come back through
    // LimitEditLeft.
    SimultaneousDownloadsEdit->setText(QString::number(maxDownloads));
    SimultaneousUploadsEdit->setText(QString::number(maxUploads));
    SimultaneousDownloadsUpDown->SetPosition(maxDownloads);
    SimultaneousUploadsUpDown->SetPosition(maxUploads);
}

// Takes over a typed limit when the field is left or Enter is pressed, and brings the field, the
// arrows, the stored value and the engine to the same number.
void TSCPTransferForm::LimitEditLeft(bool send)
{
    QLineEdit *edit = send ? SimultaneousUploadsEdit : SimultaneousDownloadsEdit;
    const QString text = edit->text();
    // An empty field changes nothing: the old limit stays in force, and ShowLimits writes it back
    // later.
    if (text.isEmpty())
        return;
    bool ok = false;
    int value = text.toInt(&ok, 10);
    // The validator admits digits alone, so a failure here means a number too large for an int:
    // "99999999999" becomes 2.
    if (!ok)
        value = 2;
    // The limit lies between 0 and 40: "75" becomes 40, while 0 is kept because it pauses the
    // queue.
    value = std::clamp(value, 0, 40);
    edit->setText(QString::number(value));
    (send ? SimultaneousUploadsUpDown : SimultaneousDownloadsUpDown)->SetPosition(value);
    (send ? maxUploads : maxDownloads) = value;
    engine->SetMaxTransfers(send, value);
}

// Called from SCPUpDown::Step after the position has changed, so the arrows are already right and
// just the field, the stored value and the engine have to follow.
void TSCPTransferForm::LimitArrowClicked(bool send, int position)
{
    (send ? SimultaneousUploadsEdit : SimultaneousDownloadsEdit)->setText(QString::number(position));
    (send ? maxUploads : maxDownloads) = position;
    engine->SetMaxTransfers(send, position);
}
