#include "session/forms/TextFit.h"

#include "session/forms/PlainText.h"
#include "session/forms/WindowPlace.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QScopedValueRollback>
#include <QScreen>
#include <QSet>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <algorithm>

namespace {

// How near a control must sit to its holder's edge to count as placed at it.
constexpr int EdgeBand = 24;

QList<QWidget *> ChildControls(QWidget *holder)
{
    return holder->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
}

int RightmostEdge(QWidget *holder)
{
    int right = -1;
    for (QWidget *child : ChildControls(holder))
        if (!child->isWindow())
            right = std::max(right, child->geometry().right());
    return right;
}

bool SameRow(const QRect &a, const QRect &b) { return a.top() < b.bottom() - 2 && b.top() < a.bottom() - 2; }

// After `holder` grew by `grow` from `oldWidth`: what sat at its right edge
// moves along, what went across it stretches; `done` has moved already.
void FollowRightEdge(QWidget *holder, int oldWidth, int grow, const QSet<QWidget *> &done)
{
    for (QWidget *child : ChildControls(holder)) {
        if (child->isWindow() || done.contains(child))
            continue;
        const QRect r = child->geometry();
        if (r.right() < oldWidth - 1 - EdgeBand)
            continue;
        if (r.left() <= EdgeBand)
            child->resize(r.width() + grow, r.height());
        else if (r.left() >= oldWidth / 2)
            child->move(r.x() + grow, r.y());
    }
}

void GrowWindow(QWidget *window, int width, QSet<QWidget *> &done)
{
    // Framed, it stays inside the work area.
    width = std::min(width, WindowRoom(window).width());
    const int old = window->width();
    if (window->minimumWidth() == window->maximumWidth()) {
        if (window->maximumWidth() >= width)
            return;
        window->setFixedWidth(width);
    } else {
        if (window->minimumWidth() < width)
            window->setMinimumWidth(width);
        if (old < width)
            window->resize(width, window->height());
    }
    if (window->width() > old && !window->layout())
        FollowRightEdge(window, old, window->width() - old, done);
}

// Widens `control` by `grow`; the controls to its right in its row move
// along, and what holds it grows when it has no room left.
void Widen(QWidget *control, int grow, QSet<QWidget *> &done)
{
    QWidget *holder = control->parentWidget();
    const int room = holder->width() - 1 - RightmostEdge(holder);
    const QRect old = control->geometry();
    control->resize(old.width() + grow, old.height());
    done.insert(control);
    for (QWidget *sibling : ChildControls(holder)) {
        if (sibling == control || sibling->isWindow())
            continue;
        const QRect r = sibling->geometry();
        if (r.left() > old.right() - 4 && SameRow(old, r)) {
            sibling->move(r.x() + grow, r.y());
            done.insert(sibling);
        }
    }
    const int need = RightmostEdge(holder) + 1 + std::max(room, 0) - holder->width();
    if (need <= 0)
        return;
    if (holder->isWindow())
        GrowWindow(holder, holder->width() + need, done);
    else
        Widen(holder, need, done);
}

// Whether `control` sits at a fixed place on `form`: no layout places it or
// anything that holds it, and it is not a part of a compound control.
bool PlacedByHand(QWidget *control, QWidget *form)
{
    for (QWidget *holder = control->parentWidget(); holder; holder = holder->parentWidget()) {
        if (holder->layout())
            return false;
        if (holder == form)
            return true;
        const QByteArray kind = holder->metaObject()->className();
        if (kind != "QWidget" && kind != "QFrame" && !qobject_cast<QGroupBox *>(holder))
            return false;
    }
    return false;
}

QSize TextSize(QWidget *control)
{
    if (auto *label = qobject_cast<QLabel *>(control)) {
        if (label->wordWrap() || label->text().isEmpty())
            return {};
        return label->sizeHint();
    }
    if (auto *button = qobject_cast<QAbstractButton *>(control)) {
        if (qobject_cast<QToolButton *>(button) || button->text().isEmpty())
            return {};
        return button->sizeHint();
    }
    return {};
}

// Keeps one message box fitted. The box sizes itself as it is shown and on
// every layout request, by measures of its own (a long word, such as a
// path, makes it nearly as wide as the screen; a caption counts in a font
// narrower than the title bar's); it is sized again right after each time.
class MessageBoxFit : public QObject {
public:
    explicit MessageBoxFit(QMessageBox *box) : QObject(box), box(box)
    {
        setObjectName(Name());
        box->installEventFilter(this);
    }
    static QString Name() { return QStringLiteral("MessageBoxFit"); }

    void Fit()
    {
        auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        QLayout *layout = box->layout();
        if (!label || !layout || !box->isVisible())
            return;
        const QScopedValueRollback<bool> guard(fitting, true);
        if (label->text() != shown)
            whole = label->text(); // given by the program since the last fit
        const QScreen *screen = box->screen();
        const QRect area = screen ? screen->availableGeometry() : QRect();
        const QMargins frame = FrameMarginsOf(box);
        const int widest = area.isValid() ? area.width() - frame.left() - frame.right() : QWIDGETSIZE_MAX;
        const int highest = area.isValid() ? area.height() - frame.top() - frame.bottom() : QWIDGETSIZE_MAX;
        const QFontMetrics metrics = label->fontMetrics();
        if (area.isValid() && qint64(whole.size()) * metrics.averageCharWidth() / std::max(1, widest) *
                                      metrics.lineSpacing() > 2 * qint64(highest)) {
            // Far taller than the work area: it scrolls, and is not
            // measured as a label first (which takes long at this size).
            shown = whole;
            label->setText(whole);
            Scroll(label, layout, widest, highest);
            QCoreApplication::removePostedEvents(box, QEvent::LayoutRequest);
            return;
        }
        if (view) {
            view->hide();
            label->show();
        }
        label->setText(whole);
        label->setWordWrap(false);
        layout->activate();
        const int oneLine = label->sizeHint().width();
        label->setWordWrap(true);
        const QMargins inside = layout->contentsMargins();
        // The icon and the margins beside the text.
        const int beside = label->geometry().left() + inside.right();
        const QMargins labelInside = label->contentsMargins();
        const int labelExtra =
            labelInside.left() + labelInside.right() + 2 * label->margin() + std::max(0, label->indent());
        int buttons = 0;
        if (const auto *row = box->findChild<QDialogButtonBox *>())
            buttons = row->minimumSizeHint().width() + inside.left() + inside.right();

        const int most = std::max(area.isValid() ? area.width() / 2 : QWIDGETSIZE_MAX, buttons);
        int width = std::min({std::max({beside + oneLine, CaptionWidth(box->windowTitle()), buttons}), most, widest});
        for (;;) {
            shown = BreakLongWords(whole, label->fontMetrics(), width - beside - labelExtra);
            label->setText(shown);
            layout->activate();
            const int height =
                layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalMinimumSize().height();
            // A text too long for half the work area takes all its width.
            if (height <= highest || width >= widest) {
                if (height > highest)
                    Scroll(label, layout, width, highest);
                else
                    box->setFixedSize(width, height);
                break;
            }
            width = widest;
        }
        // Sized: the requests made on the way would size it back.
        QCoreApplication::removePostedEvents(box, QEvent::LayoutRequest);
    }

private:
    // A text taller than the work area scrolls, in a view in the label's
    // place; the box takes the whole height and keeps its buttons.
    void Scroll(QLabel *label, QLayout *layout, int width, int highest)
    {
        auto *grid = qobject_cast<QGridLayout *>(layout);
        if (!grid) {
            box->setFixedSize(width, highest);
            return;
        }
        if (!view) {
            int row = 0, column = 0, rows = 1, columns = 1;
            grid->getItemPosition(grid->indexOf(label), &row, &column, &rows, &columns);
            view = new PlainTextView(box);
            view->setObjectName(QStringLiteral("MessageBoxTextView"));
            grid->addWidget(view, row, column, rows, columns);
        }
        view->SetText(whole);
        label->hide();
        view->show();
        view->setMaximumHeight(1);
        layout->activate();
        const int rest = layout->totalHeightForWidth(width) - 1;
        view->setMaximumHeight(std::max(view->minimumSizeHint().height(), highest - rest));
        box->setFixedSize(width, highest);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != box || fitting)
            return false;
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::LayoutRequest:
            static_cast<QObject *>(box)->event(event);
            Fit();
            return true;
        case QEvent::WindowTitleChange:
            Fit();
            return false;
        default:
            return false;
        }
    }

private:
    QMessageBox *box;
    PlainTextView *view = nullptr; // the text, when it scrolls
    QString whole; // the text as the program gave it
    QString shown; // the same with places to break
    bool fitting = false;
};

class TextFitFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (auto *box = qobject_cast<QMessageBox *>(watched)) {
            // Before its first showing, whatever made it.
            if (type == QEvent::Polish || type == QEvent::Show)
                KeepMessageBoxFitted(box);
            return false;
        }
        if (type != QEvent::Show && type != QEvent::ShowToParent && type != QEvent::WindowTitleChange)
            return false;
        auto *dialog = qobject_cast<QDialog *>(watched);
        if (!dialog || !dialog->isWindow() || (type == QEvent::WindowTitleChange && !dialog->isVisible()))
            return false;
        FitWindowToText(dialog);
        return false;
    }
};

// The column that takes a view's free width, and the width it had of its own.
class FreeWidthTaker : public QObject {
public:
    FreeWidthTaker(QTreeView *view, int column) : QObject(view), view(view), column(column)
    {
        QHeaderView *header = view->header();
        header->setStretchLastSection(false);
        own = header->sectionSize(column);
        viewport = view->viewport();
        viewport->installEventFilter(this);
        connect(header, &QHeaderView::sectionResized, this, [this](int section, int, int size) {
            if (applying)
                return;
            if (section == this->column)
                own = size;
            else
                Apply();
        });
        connect(header, &QHeaderView::sectionCountChanged, this, [this] { Apply(); });
        Apply();
    }
    int Own() const { return own; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The view itself is not asked: this also sees the events of its
        // viewport while the view is being destroyed.
        if (watched == viewport && event->type() == QEvent::Resize)
            Apply();
        return false;
    }

private:
    void Apply()
    {
        QHeaderView *header = view->header();
        if (column >= header->count())
            return;
        const int others = header->length() - header->sectionSize(column);
        const int width = std::max(own, view->viewport()->width() - others);
        if (width == header->sectionSize(column))
            return;
        applying = true;
        header->resizeSection(column, width);
        applying = false;
    }

    QTreeView *view;
    QObject *viewport = nullptr;
    int column;
    int own = 0;
    bool applying = false;
};

// A view's takers go by name: the class has no meta-object of its own.
QString TakerName(int column) { return QStringLiteral("FreeWidthTaker%1").arg(column); }

FreeWidthTaker *TakerOf(QTreeView *view, int column)
{
    return static_cast<FreeWidthTaker *>(view->findChild<QObject *>(TakerName(column), Qt::FindDirectChildrenOnly));
}

} // namespace

int CaptionWidth(const QString &caption)
{
    // Window managers mostly draw the caption bold.
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    const QFontMetrics metrics(font);
    // The icon, the help, minimise, maximise and close buttons: each about
    // as wide as the title bar is high.
    const int button = metrics.height() + 8;
    return metrics.horizontalAdvance(caption) + 5 * button;
}

void GrowWindowWidth(QWidget *window, int width)
{
    QSet<QWidget *> done;
    GrowWindow(window, width, done);
}

void GrowControlsToText(QWidget *form)
{
    QSet<QWidget *> done;
    const QList<QWidget *> controls = form->findChildren<QWidget *>();
    for (QWidget *control : controls) {
        if (!PlacedByHand(control, form))
            continue;
        const QSize text = TextSize(control);
        if (!text.isValid())
            continue;
        if (text.height() > control->height()) {
            // A taller font: the control grows up and down alike, so it
            // stays level with the field beside it.
            const int grow = text.height() - control->height();
            control->setGeometry(control->x(), control->y() - grow / 2, control->width(), text.height());
        }
        if (text.width() > control->width())
            Widen(control, text.width() - control->width(), done);
    }
}

int EditWidthForText(const QLineEdit *edit)
{
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
    const QRect contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    const QMargins margins = edit->textMargins();
    // The edit keeps two pixels free on either side of its text, and room
    // for the cursor after it.
    return edit->fontMetrics().horizontalAdvance(edit->text()) + (edit->width() - contents.width()) +
           margins.left() + margins.right() + 2 * 2 + 2;
}

void FitWindowToText(QWidget *window)
{
    if (!window->layout()) {
        GrowControlsToText(window);
    } else if (window->minimumSize() == window->maximumSize()) {
        const QSize need = window->layout()->totalMinimumSize();
        if (need.width() > window->width() || need.height() > window->height())
            window->setFixedSize(std::max(need.width(), window->width()), std::max(need.height(), window->height()));
    }
    GrowWindowWidth(window, CaptionWidth(window->windowTitle()));
}

void FitColumnsToText(QTreeView *view)
{
    QHeaderView *header = view->header();
    if (!view->model())
        return;
    const int most = view->screen() ? view->screen()->availableGeometry().width() : 4096;
    for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column))
            continue;
        // The view's own measure of its rows (public on the base only).
        const int rows = static_cast<const QAbstractItemView *>(view)->sizeHintForColumn(column);
        const int need = std::min(most, std::max(header->sectionSizeHint(column), rows));
        if (header->sectionSize(column) < need)
            header->resizeSection(column, need);
    }
}

void KeepColumnsFitted(QTreeView *view)
{
    FitColumnsToText(view);
    QAbstractItemModel *model = view->model();
    if (!model)
        return;
    // Changes come in bursts (a refresh of every row): one fit after them.
    auto *pending = new QTimer(view);
    pending->setSingleShot(true);
    pending->setInterval(0);
    QObject::connect(pending, &QTimer::timeout, view, [view] { FitColumnsToText(view); });
    const auto later = [pending] { pending->start(); };
    QObject::connect(model, &QAbstractItemModel::rowsInserted, pending, later);
    QObject::connect(model, &QAbstractItemModel::dataChanged, pending, later);
    QObject::connect(model, &QAbstractItemModel::modelReset, pending, later);
    QObject::connect(model, &QAbstractItemModel::layoutChanged, pending, later);
}

void GiveFreeWidthTo(QTreeView *view, int column)
{
    if (TakerOf(view, column))
        return;
    auto *taker = new FreeWidthTaker(view, column);
    taker->setObjectName(TakerName(column));
}

int OwnColumnWidth(QTreeView *view, int column)
{
    const FreeWidthTaker *taker = TakerOf(view, column);
    return taker ? taker->Own() : view->columnWidth(column);
}

void KeepMessageBoxFitted(QMessageBox *box)
{
    if (box->findChild<QObject *>(MessageBoxFit::Name(), Qt::FindDirectChildrenOnly))
        return;
    // The text as it stands: the program's texts are plain, and some come
    // from the host.
    box->setTextFormat(Qt::PlainText);
    auto *fit = new MessageBoxFit(box);
    fit->Fit();
    // Centred on its window, or on the work area without one, at the size
    // the fit gives it. Left to the toolkit, a box without a window of its
    // own is made a dialog of an invisible window at the screen's corner,
    // which some window managers centre it on.
    if (!box->testAttribute(Qt::WA_Moved))
        CentreOnOwner(box, box->parentWidget());
}

void InstallTextFit()
{
    static QPointer<TextFitFilter> filter;
    if (filter)
        return;
    filter = new TextFitFilter(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
}
