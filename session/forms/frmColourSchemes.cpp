/*
 * Edits a working copy of the stored colour schemes and writes it back only when the dialog closes
 * with OK. Showing the dialog loads the copy and fills the list; adding, removing, renaming and
 * recolouring then change just the copy. The list is sorted by name, so a row says nothing about a
 * scheme's place in the copy: each item carries that index in its user role, and SelectedScheme
 * turns the selection into it. A changed selection or colour ends in RefreshButtons, which redraws
 * the button icons and the preview from the copy.
 */
#include "session/forms/frmColourSchemes.h"

#include "platform/Registry.h"
#include "session/forms/DialogHelp.h"
#include "session/forms/frmColourSel.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace {

constexpr const char *Hints[16] = {
    "ANSI Black",      "ANSI Red",        "ANSI Green",        "ANSI Yellow",      "ANSI Blue",
    "ANSI Magenta",    "ANSI Cyan",       "ANSI White",        "ANSI Black Bold",  "ANSI Red Bold",
    "ANSI Green Bold", "ANSI Yellow Bold", "ANSI Blue Bold",   "ANSI Magenta Bold", "ANSI Cyan Bold",
    "ANSI White Bold",
};

// A colour is stored with red in the lowest byte, then green, then blue: 0x003366 gives red 0x66,
// green 0x33 and blue 0, the reverse of the order QRgb uses.
QColor ToQColor(uint32_t c)
{
    return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

// Lends its paint event to a callback, because Qt lets a painter work on a widget only while that
// widget's paint event runs; the form's PaintPreview is called this way.
class PreviewBox : public QWidget {
public:
    PreviewBox(QWidget *parent, std::function<void(QWidget *)> paint) : QWidget(parent), paint(std::move(paint)) {}

protected:
    void paintEvent(QPaintEvent *) override { paint(this); }

private:
    std::function<void(QWidget *)> paint;
};

} // namespace

TClrSchemeDefForm::TClrSchemeDefForm(QWidget *owner, platform::Registry *given)
    : QDialog(owner), store(given ? *given : platform::Registry::CurrentUser())
{
    setWindowTitle(QStringLiteral("Colour schemes - Corvantel"));
    InstallDialogHelp(this, QStringLiteral("colourscheme"));
    SchemeList = new QListWidget(this);
    SchemeList->setObjectName(QStringLiteral("SchemeList"));
    SchemeList->setSortingEnabled(true);
    SchemeList->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    AddBtn = new QPushButton(QStringLiteral("&Add"), this);
    RemoveBtn = new QPushButton(QStringLiteral("&Remove"), this);
    Preview = new PreviewBox(this, [this](QWidget *w) { PaintPreview(w); });
    Preview->setObjectName(QStringLiteral("Preview"));
    Preview->setMinimumSize(360, 130);
    BlinkTimer = new QTimer(this);

    auto *colours = new QGridLayout;
    for (int i = 0; i < 18; ++i) {
        auto *b = new QToolButton(this);
        b->setFixedSize(21, 21);
        b->setIconSize(QSize(12, 12));
        // Buttons 16 and 17 have no entries of their own: they stand for entries 0 and 7, so a
        // colour picked on button 16 also shows on button 0, and the other way round.
        const int entry = i < 16 ? i : (i == 16 ? 0 : 7);
        b->setToolTip(i < 16 ? QString::fromLatin1(Hints[i]) : QString());
        connect(b, &QToolButton::clicked, this, [this, entry] { ColourButtonClick(entry); });
        colourButtons.push_back(b);
        // Two columns of eight under the Background and Foreground row: entry 10 has its number at
        // row 3, column 2 and its button at row 3, column 3.
        if (i < 16) {
            colours->addWidget(new QLabel(QString::number(i), this), 1 + i % 8, (i / 8) * 2);
            colours->addWidget(b, 1 + i % 8, (i / 8) * 2 + 1);
        }
    }
    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("Background"), this));
    top->addWidget(colourButtons[16]);
    top->addWidget(new QLabel(QStringLiteral("Foreground"), this));
    top->addWidget(colourButtons[17]);
    colours->addLayout(top, 0, 0, 1, 4);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *listSide = new QVBoxLayout;
    listSide->addWidget(SchemeList);
    auto *listButtons = new QHBoxLayout;
    listButtons->addWidget(AddBtn);
    listButtons->addWidget(RemoveBtn);
    listSide->addLayout(listButtons);
    auto *middle = new QHBoxLayout;
    middle->addLayout(listSide);
    middle->addLayout(colours);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(middle);
    layout->addWidget(Preview);
    layout->addWidget(buttons);

    connect(AddBtn, &QPushButton::clicked, this, &TClrSchemeDefForm::AddClick);
    connect(RemoveBtn, &QPushButton::clicked, this, &TClrSchemeDefForm::RemoveClick);
    connect(SchemeList, &QListWidget::itemSelectionChanged, this, [this] {
        RemoveBtn->setEnabled(SelectedScheme() >= 0);
        RefreshButtons();
    });
    // Runs when a name is edited in place. The user role gives the scheme, as the new name may
    // sort the item into another row.
    connect(SchemeList, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
        const int index = item->data(Qt::UserRole).toInt();
        if (index >= 0 && index < schemes.Count())
            schemes.At(index).name = item->text();
    });
    connect(BlinkTimer, &QTimer::timeout, this, [this] {
        cursorShown = !cursorShown;
        Preview->update();
    });
}

void TClrSchemeDefForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    LoadSchemes();
    SchemeList->setFocus();
    cursorShown = true;
    // The flash time covers a full cycle, shown and hidden, so the timer runs at half of it: 1000
    // ms toggles the block every 500 ms. Zero or less means no blinking, and the block then stays
    // shown.
    const int blink = QApplication::cursorFlashTime() / 2;
    if (blink > 0)
        BlinkTimer->start(blink);
}

void TClrSchemeDefForm::LoadSchemes()
{
    // Silenced while the items are replaced, or the selection handler would run against a
    // half-filled list; the button state and colours are therefore brought up to date by hand at
    // the end.
    const QSignalBlocker block(SchemeList);
    SchemeList->clear();
    schemes.Load(store);
    QListWidgetItem *select = nullptr;
    for (int i = 0; i < schemes.Count(); ++i) {
        QListWidgetItem *item = AddItem(i);
        if (!select && schemes.At(i).tag == wantedTag)
            select = item;
    }
    if (!select && SchemeList->count())
        select = SchemeList->item(0);
    if (select)
        SchemeList->setCurrentItem(select);
    RemoveBtn->setEnabled(SelectedScheme() >= 0);
    RefreshButtons();
}

QListWidgetItem *TClrSchemeDefForm::AddItem(int index)
{
    auto *item = new QListWidgetItem(schemes.At(index).name);
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    item->setData(Qt::UserRole, index);
    SchemeList->addItem(item);
    return item;
}

// The index in the copy, not the list row. An index at or past the count comes back as -1, so
// callers test for a negative result before they use At.
int TClrSchemeDefForm::SelectedScheme() const
{
    const QList<QListWidgetItem *> selected = SchemeList->selectedItems();
    if (selected.isEmpty())
        return -1;
    const int index = selected.first()->data(Qt::UserRole).toInt();
    return index < schemes.Count() ? index : -1;
}

int TClrSchemeDefForm::GetSelectedSchemeTag() const
{
    return closedTag;
}

// OK, Cancel and closing the window come through here. The tag is taken in each case, while only
// OK saves the schemes.
void TClrSchemeDefForm::done(int result)
{
    const int selected = SelectedScheme();
    closedTag = selected >= 0 ? schemes.At(selected).tag : -1;
    BlinkTimer->stop();
    if (result == QDialog::Accepted)
        schemes.Save(store);
    QDialog::done(result);
}

void TClrSchemeDefForm::AddClick()
{
    const int index = schemes.Add(SelectedScheme());
    QListWidgetItem *item;
    {
        const QSignalBlocker block(SchemeList);
        item = AddItem(index);
    }
    // Selecting must come after the blocker has ended, since the selection handler is what shows
    // the new scheme's colours and enables Remove.
    SchemeList->setCurrentItem(item);
    SchemeList->setFocus();
}

void TClrSchemeDefForm::RemoveClick()
{
    const int index = SelectedScheme();
    if (index < 0 || !schemes.Remove(index))
        return;
    {
        // The copy has already closed the gap while the items still hold the old indexes, so the
        // selection handler must not run until RenumberItems is done.
        const QSignalBlocker block(SchemeList);
        for (int i = 0; i < SchemeList->count(); ++i)
            if (SchemeList->item(i)->data(Qt::UserRole).toInt() == index) {
                delete SchemeList->takeItem(i);
                break;
            }
        RenumberItems(index);
    }
    if (SchemeList->count())
        SchemeList->setCurrentRow(0);
    // Repeated by hand because the signal does not come when row 0 was already selected or the
    // list is now empty.
    RemoveBtn->setEnabled(SelectedScheme() >= 0);
    RefreshButtons();
}

// With four schemes and index 1 removed, the items holding 2 and 3 get 1 and 2, while 0 stays. The
// removed item must be gone from the list by now.
void TClrSchemeDefForm::RenumberItems(int removed)
{
    // The schemes after the removed one moved up by one.
    for (int i = 0; i < SchemeList->count(); ++i) {
        QListWidgetItem *item = SchemeList->item(i);
        const int index = item->data(Qt::UserRole).toInt();
        if (index > removed)
            item->setData(Qt::UserRole, index - 1);
    }
}

void TClrSchemeDefForm::SetEntryColour(int entry, uint32_t colour)
{
    const int index = SelectedScheme();
    if (index < 0 || entry < 0 || entry >= ColourSchemes::ColourCount)
        return;
    schemes.At(index).colours[size_t(entry)] = colour;
    RefreshButtons();
}

void TClrSchemeDefForm::ColourButtonClick(int entry)
{
    const int index = SelectedScheme();
    if (index < 0)
        return; // no scheme: nothing to colour
    const uint32_t current = schemes.At(index).colours[size_t(entry)];
    QMenu popup(this);
    auto *grid = new QWidget(&popup);
    auto *layout = new QGridLayout(grid);
    layout->setSpacing(2);
    static const uint32_t palette[] = {
        0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0xC0C0C0,
        0x808080, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
        0x0000AA, 0x00AA00, 0x0055AA, 0xAA0000, 0xAA00AA, 0xAAAA00, 0xAAAAAA, 0x555555,
        0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0x003366, 0x336699,
    };
    int n = 0;
    for (uint32_t c : palette) {
        auto *b = new QToolButton(grid);
        b->setFixedSize(18, 18);
        b->setCheckable(true);
        b->setChecked(c == current);
        b->setStyleSheet(QStringLiteral("background-color: %1").arg(ToQColor(c).name()));
        // A click on a widget inside a menu does not close the menu, so it is closed here. The
        // reference to popup holds because exec below returns before popup goes out of scope.
        connect(b, &QToolButton::clicked, &popup, [this, entry, c, &popup] {
            SetEntryColour(entry, c);
            popup.close();
        });
        layout->addWidget(b, n / 8, n % 8);
        ++n;
    }
    auto *action = new QWidgetAction(&popup);
    action->setDefaultWidget(grid);
    popup.addAction(action);
    QAction *more = popup.addAction(QStringLiteral("More colours..."));
    connect(more, &QAction::triggered, this, [this, entry, current] {
        TColourSelForm picker(this);
        picker.SetColour(int(current & 0xFF), int((current >> 8) & 0xFF), int((current >> 16) & 0xFF));
        if (picker.exec() == QDialog::Accepted) {
            int r, g, b;
            picker.GetColour(r, g, b);
            SetEntryColour(entry, uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16);
        }
    });
    // The clicked button, when a click led here: the popup opens at its lower left corner. Without
    // a sender it opens at the mouse pointer.
    QWidget *button = sender() ? qobject_cast<QWidget *>(sender()) : nullptr;
    popup.exec(button ? button->mapToGlobal(QPoint(0, button->height())) : QCursor::pos());
    RefreshButtons();
}

void TClrSchemeDefForm::RefreshButtons()
{
    const int index = SelectedScheme();
    for (int i = 0; i < 18; ++i) {
        const int entry = i < 16 ? i : (i == 16 ? 0 : 7);
        QPixmap glyph(12, 12);
        glyph.fill(index >= 0 ? ToQColor(schemes.At(index).colours[size_t(entry)]) : QColor(Qt::transparent));
        colourButtons[size_t(i)]->setIcon(QIcon(glyph));
    }
    Preview->update();
}

// Draws from the selected scheme, or from the default colours when none is selected. Entry 0 is
// the ground, 7 the text and 16 the cursor block.
void TClrSchemeDefForm::PaintPreview(QWidget *on)
{
    QPainter p(on);
    const int index = SelectedScheme();
    std::array<uint32_t, ColourSchemes::ColourCount> c{};
    if (index >= 0)
        c = schemes.At(index).colours;
    else
        for (int i = 0; i < ColourSchemes::ColourCount; ++i)
            c[size_t(i)] = ColourSchemes::DefaultColour(i);
    p.fillRect(on->rect(), ToQColor(c[0]));
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(11);
    p.setFont(font);
    const QFontMetrics fm(font);
    p.setPen(ToQColor(c[7]));
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    int y = 4 + fm.ascent();
    p.drawText(4, y, letters);
    if (cursorShown)
        p.fillRect(4 + fm.horizontalAdvance(letters), y - fm.ascent(), fm.horizontalAdvance(QStringLiteral("White")),
                   fm.height(), ToQColor(c[16]));
    y += fm.height() + 4;
    p.drawText(4, y, QStringLiteral("ANSI colours:"));
    y += fm.height() + 4;
    // Each number stands twice, in its colour on entry 0 and below it in entry 0 on its colour.
    // Cells are 20 pixels apart, so number 15 starts at x 304, within the preview's minimum width
    // of 360. Number 0 is drawn in its own ground colour and does not show.
    for (int i = 0; i < 16; ++i) {
        const QString number = QString::asprintf("%02d", i);
        const QRect cell(4 + i * 20, y - fm.ascent(), fm.horizontalAdvance(number), fm.height());
        p.fillRect(cell, ToQColor(c[0]));
        p.setPen(ToQColor(c[size_t(i)]));
        p.drawText(cell.left(), y, number);
        const QRect below = cell.translated(0, fm.height() + 2);
        p.fillRect(below, ToQColor(c[size_t(i)]));
        p.setPen(ToQColor(c[0]));
        p.drawText(below.left(), y + fm.height() + 2, number);
    }
}
