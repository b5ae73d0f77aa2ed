/*
 * Edits a log-in script in two dialogs: a list of the pairs, and a small one that asks for a
 * single pair. Fill reads the pairs into the list, the buttons change them there, and
 * SaveToProfile writes them back, so the profile keeps its old script until that call. Each pair
 * is spread over the list item, thenSend and hidden, which must stay in step by row number.
 * AskPair runs the shared pair dialog for both adding and editing, and lastIndex carries the
 * selected row from the selection handler to the edit and remove handlers.
 */
#include "ui/frmSendCommands.h"

#include "core/ProfilePropagation.h"
#include "core/Profiles.h"
#include "ui/DialogButtons.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The file's limit (with the terminating NUL); a longer text would make the
// save end the program.
constexpr int MaxTextLength = int(MaxProfileStringCount) - 1;
const QString Overwritten = QString(25, QLatin1Char('X'));

// A present text stays present when it is empty: an empty wait-for text is
// still a pair, while an absent one ends the script.
QString Present(const QString &text)
{
    // The literal is empty but not null, so PairCount, which tests isNull, still counts the pair.
    return text.isNull() ? QStringLiteral("") : text;
}

// Changing a window flag hides a widget that is already visible, so this is called from the
// constructors, before the first show.
void OnTopOfMainWindow(QDialog *dialog)
{
    dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

// Counts the pairs before the first null wait-for text: "login:", "", null gives 2. The bound is
// tested first, so a full script, which has no null slot, does not read past the array.
int PairCount(const _conprofile *profile)
{
    int n = 0;
    while (n < LoginScriptPairs && !profile->waitfor[size_t(n)].isNull())
        ++n;
    return n;
}

} // namespace

// ---------------------------------------------------------------- one pair

TSendCommandsAddEditForm::TSendCommandsAddEditForm(QWidget *owner) : QDialog(owner)
{
    OnTopOfMainWindow(this);
    WaitForEdit = new QLineEdit(this);
    WaitForEdit->setObjectName(QStringLiteral("WaitForEdit"));
    WaitForEdit->setMaxLength(MaxTextLength);
    ThenSendEdit = new QLineEdit(this);
    ThenSendEdit->setObjectName(QStringLiteral("ThenSendEdit"));
    ThenSendEdit->setMaxLength(MaxTextLength);
    HideThenSendTextCheck = new QCheckBox(QStringLiteral("&Hide text to be sent"), this);
    HideThenSendTextCheck->setObjectName(QStringLiteral("HideThenSendTextCheck"));
    HideThenSendTextCheck->setToolTip(
        QStringLiteral("Hides the text in the \"...then send text\" field.  This can be useful for passwords."));
    // Password echo also refuses copying and dragging the text out.
    connect(HideThenSendTextCheck, &QCheckBox::toggled, this, [this](bool on) {
        ThenSendEdit->setEchoMode(on ? QLineEdit::Password : QLineEdit::Normal);
    });

    auto *grid = new QGridLayout;
    auto *waitLabel = new QLabel(QStringLiteral("&Wait for text..."), this);
    waitLabel->setBuddy(WaitForEdit);
    auto *sendLabel = new QLabel(QStringLiteral("...&then send text"), this);
    sendLabel->setBuddy(ThenSendEdit);
    grid->addWidget(waitLabel, 0, 0);
    grid->addWidget(WaitForEdit, 0, 1);
    grid->addWidget(sendLabel, 1, 0);
    grid->addWidget(ThenSendEdit, 1, 1);
    grid->addWidget(HideThenSendTextCheck, 2, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(OkCancelRow(this, OKBtn, CancelBtn));
    // OK accepts whatever was typed. AskPair checks the texts after the dialog has closed.
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    resize(380, minimumSizeHint().height());
}

void TSendCommandsAddEditForm::Clear()
{
    WaitForEdit->clear();
    ThenSendEdit->setText(Overwritten);
    ThenSendEdit->clear();
}

// One dialog serves every add and edit, so each showing puts the focus back on the first field,
// with its text selected for typing over.
void TSendCommandsAddEditForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    WaitForEdit->setFocus();
    WaitForEdit->selectAll();
}

// ---------------------------------------------------------------- the list

TSendCommandsForm::TSendCommandsForm(QWidget *owner, TSendCommandsAddEditForm *pairForm)
    : QDialog(owner), pairForm(pairForm)
{
    setWindowTitle(QStringLiteral("Send commands - Corvantel"));
    OnTopOfMainWindow(this);
    WaitSendList = new QTreeWidget(this);
    WaitSendList->setObjectName(QStringLiteral("WaitSendList"));
    WaitSendList->setColumnCount(2);
    WaitSendList->setHeaderLabels({QStringLiteral("Wait for..."), QStringLiteral("...then send")});
    // Fixed sections and no stretched last one keep both columns at the widths set below.
    WaitSendList->header()->setSectionResizeMode(QHeaderView::Fixed);
    WaitSendList->header()->setStretchLastSection(false);
    WaitSendList->setColumnWidth(0, 134);
    WaitSendList->setColumnWidth(1, 134);
    WaitSendList->setRootIsDecorated(false);
    WaitSendList->setItemsExpandable(false);
    WaitSendList->setSelectionMode(QAbstractItemView::SingleSelection);
    WaitSendList->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Rows are changed through the pair dialog; a text typed straight into the second column would
    // not reach thenSend.
    WaitSendList->setEditTriggers(QAbstractItemView::NoEditTriggers);

    AddBtn = NamedButton(this, "AddBtn", QStringLiteral("&Add"));
    EditBtn = NamedButton(this, "EditBtn", QStringLiteral("&Edit"));
    RemoveBtn = NamedButton(this, "RemoveBtn", QStringLiteral("&Remove"));
    MoveUpBtn = NamedButton(this, "MoveUpBtn", QString());
    MoveUpBtn->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    MoveDownBtn = NamedButton(this, "MoveDownBtn", QString());
    MoveDownBtn->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
    auto *buttons = new QVBoxLayout;
    for (QPushButton *b : {AddBtn, EditBtn, RemoveBtn, MoveUpBtn, MoveDownBtn})
        buttons->addWidget(b);
    buttons->addStretch();
    auto *row = new QHBoxLayout;
    row->addWidget(WaitSendList, 1);
    row->addLayout(buttons);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addLayout(OkCancelRow(this, OKBtn, CancelBtn));
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    resize(400, 300);

    connect(WaitSendList, &QTreeWidget::itemSelectionChanged, this, &TSendCommandsForm::WaitSendListSelectItem);
    connect(AddBtn, &QPushButton::clicked, this, &TSendCommandsForm::AddBtnClick);
    connect(EditBtn, &QPushButton::clicked, this, &TSendCommandsForm::EditBtnClick);
    connect(RemoveBtn, &QPushButton::clicked, this, &TSendCommandsForm::RemoveBtnClick);
    connect(MoveUpBtn, &QPushButton::clicked, this, [this] { Move(-1); });
    connect(MoveDownBtn, &QPushButton::clicked, this, [this] { Move(1); });
    // Puts the row buttons into their disabled state before the dialog is first shown; showEvent
    // does it again on each showing.
    FormShow();
}

int TSendCommandsForm::Count() const
{
    return WaitSendList->topLevelItemCount();
}

// The first column is where the wait-for text is kept, and editing and saving read it back from
// there. The second column is for display; the real then-send text is in thenSend.
void TSendCommandsForm::ShowPair(QTreeWidgetItem *item, const QString &waitFor, const QString &send, bool hide)
{
    item->setText(0, Present(waitFor));
    // A hidden text goes nowhere near the item: not its text, tool tip or
    // accessible text.
    item->setText(1, hide ? QString::fromLatin1(HiddenText) : Present(send));
}

void TSendCommandsForm::Fill(const _conprofile *profile)
{
    WaitSendList->clear();
    thenSend.clear();
    // Slots past the last row stay 0, which the shifting in AddBtnClick and RemoveBtnClick keeps
    // up.
    hidden.fill(0);
    const int pairs = PairCount(profile);
    for (int i = 0; i < pairs; ++i) {
        auto *item = new QTreeWidgetItem(WaitSendList);
        ShowPair(item, profile->waitfor[size_t(i)], profile->thensend[size_t(i)], profile->hiddenthensend[size_t(i)] == 1);
        thenSend << Present(profile->thensend[size_t(i)]);
        // The stored byte is kept as it is, so an unedited row goes back to the profile with the
        // same value, even one other than 0 or 1.
        hidden[size_t(i)] = profile->hiddenthensend[size_t(i)];
    }
}

void TSendCommandsForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    FormShow();
}

void TSendCommandsForm::FormShow()
{
    // With -1, EditBtnClick and RemoveBtnClick return without doing anything until a row is
    // selected.
    lastIndex = -1;
    for (QPushButton *b : {EditBtn, RemoveBtn, MoveUpBtn, MoveDownBtn})
        b->setEnabled(false);
}

void TSendCommandsForm::WaitSendListSelectItem()
{
    const QList<QTreeWidgetItem *> selected = WaitSendList->selectedItems();
    if (selected.isEmpty()) {
        for (QPushButton *b : {EditBtn, RemoveBtn, MoveUpBtn, MoveDownBtn})
            b->setEnabled(false);
        // lastIndex keeps its old value here, which is why the handlers that use it check its
        // range first.
        return;
    }
    lastIndex = WaitSendList->indexOfTopLevelItem(selected.first());
    EditBtn->setEnabled(true);
    RemoveBtn->setEnabled(true);
    // The first row cannot go up and the last cannot go down: of three rows, row 0 gets only the
    // down button, row 1 both and row 2 only the up button.
    const bool movable = Count() >= 2;
    MoveUpBtn->setEnabled(movable && lastIndex > 0);
    MoveDownBtn->setEnabled(movable && lastIndex < Count() - 1);
}

// The three texts and flag go in as start values and come back as entered. They are overwritten
// even after a cancel, so callers must ignore them when the result is false.
bool TSendCommandsForm::AskPair(const QString &caption, QString &waitFor, QString &send, bool &hide)
{
    pairForm->setWindowTitle(caption);
    pairForm->WaitForEdit->setText(waitFor);
    pairForm->HideThenSendTextCheck->setChecked(hide);
    // toggled fires only when the check box changes, so the echo mode is also set here, before the
    // text goes in.
    pairForm->ThenSendEdit->setEchoMode(hide ? QLineEdit::Password : QLineEdit::Normal);
    pairForm->ThenSendEdit->setText(send);
    const bool ok = pairForm->exec() == QDialog::Accepted;
    waitFor = Present(pairForm->WaitForEdit->text());
    send = Present(pairForm->ThenSendEdit->text());
    hide = pairForm->HideThenSendTextCheck->isChecked();
    // The fields are read first and emptied before the result is looked at, so a cancelled dialog
    // does not keep the texts either.
    pairForm->Clear();
    if (!ok)
        return false;
    // One empty text is allowed; a pair is refused only when both are empty.
    if (waitFor.isEmpty() && send.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Nothing entered - Corvantel"),
                                 QStringLiteral("Neither text to wait for nor a command was entered."));
        return false;
    }
    return true;
}

void TSendCommandsForm::AddBtnClick()
{
    // This limit also keeps the index below inside hidden: with 29 rows an append uses slot 29,
    // the last one.
    if (Count() >= LoginScriptPairs) {
        QMessageBox::information(this, QStringLiteral("Maximum 30 items - Corvantel"),
                                 QStringLiteral("A maximum of 30 items are allowed."));
        return;
    }
    QString waitFor, send;
    bool hide = false;
    if (!AskPair(QStringLiteral("Add command to send - Corvantel"), waitFor, send, hide))
        return;
    const QList<QTreeWidgetItem *> selected = WaitSendList->selectedItems();
    // A new pair goes in above the selected row, or at the end when none is selected.
    const int at = selected.isEmpty() ? Count() : WaitSendList->indexOfTopLevelItem(selected.first());
    auto *item = new QTreeWidgetItem;
    ShowPair(item, waitFor, send, hide);
    WaitSendList->insertTopLevelItem(at, item);
    thenSend.insert(at, send);
    // Opens a gap at the new row by moving the later flags one slot on, from the back because the
    // ranges overlap. Inserting at row 1 turns 1, 0, 1 into 1, 0, 0, 1, and then slot 1 is
    // written. The flag that drops off the end belongs to no row, as the list was not full.
    std::copy_backward(hidden.begin() + at, hidden.end() - 1, hidden.end());
    hidden[size_t(at)] = hide ? 1 : 0;
    if (selected.isEmpty()) {
        WaitSendList->clearSelection();
    } else {
        WaitSendList->clearSelection();
        // The new row takes over the selection, so a further add goes in above it.
        item->setSelected(true);
        WaitSendList->setCurrentItem(item);
    }
}

void TSendCommandsForm::EditBtnClick()
{
    if (lastIndex < 0 || lastIndex >= Count())
        return;
    QTreeWidgetItem *item = WaitSendList->topLevelItem(lastIndex);
    QString waitFor = item->text(0);
    // Taken from thenSend, as the row may show just the placeholder for a hidden text.
    QString send = thenSend.value(lastIndex);
    bool hide = hidden[size_t(lastIndex)] == 1;
    if (!AskPair(QStringLiteral("Edit command to send - Corvantel"), waitFor, send, hide))
        return;
    ShowPair(item, waitFor, send, hide);
    thenSend[lastIndex] = send;
    hidden[size_t(lastIndex)] = hide ? 1 : 0;
}

void TSendCommandsForm::RemoveBtnClick()
{
    if (lastIndex < 0 || lastIndex >= Count())
        return;
    // Copied first, because taking the row out can move the selection and so change lastIndex
    // through WaitSendListSelectItem.
    const int at = lastIndex;
    thenSend.removeAt(at);
    // Closes the gap: removing row 0 turns 1, 0, 1 into 0, 1, and the freed last slot is set to 0.
    std::copy(hidden.begin() + at + 1, hidden.end(), hidden.begin() + at);
    hidden.back() = 0;
    delete WaitSendList->takeTopLevelItem(at);
    if (lastIndex >= Count())
        lastIndex = -1;
    // The later rows have moved up by one, so the index and the button states are worked out again
    // from the current selection.
    WaitSendListSelectItem();
}

void TSendCommandsForm::Move(int by)
{
    const QList<QTreeWidgetItem *> selected = WaitSendList->selectedItems();
    if (selected.isEmpty())
        return;
    const int from = WaitSendList->indexOfTopLevelItem(selected.first());
    const int to = from + by;
    if (to < 0 || to >= Count())
        return;
    // Swapping two entries matches taking the row out and putting it back only for neighbours, so
    // `by` must be -1 or 1. A longer step would shift the rows between and leave their texts and
    // flags behind.
    std::swap(hidden[size_t(from)], hidden[size_t(to)]);
    thenSend.swapItemsAt(from, to);
    QTreeWidgetItem *item = WaitSendList->takeTopLevelItem(from);
    WaitSendList->insertTopLevelItem(to, item);
    WaitSendList->clearSelection();
    // Selecting the row again runs WaitSendListSelectItem, which sets lastIndex and the arrow
    // buttons for the new position, so repeated clicks keep moving the same pair.
    item->setSelected(true);
    WaitSendList->setCurrentItem(item);
}

void TSendCommandsForm::SaveToProfile(_conprofile *profile) const
{
    const int oldPairs = PairCount(profile);
    const int newPairs = Count();
    // Taken before the first write, as the propagation below needs the pairs as they were.
    _conprofile *before = CopyProfile(profile);
    // Covers the longer of the two scripts, so a shorter one leaves no old pairs behind: going
    // from 5 pairs to 2 writes slots 0 and 1 and clears 2 to 4.
    const int last = std::max(oldPairs, newPairs);
    for (int i = 0; i < last; ++i) {
        const auto slot = size_t(i);
        if (i < newPairs) {
            profile->waitfor[slot] = Present(WaitSendList->topLevelItem(i)->text(0));
            profile->thensend[slot] = Present(thenSend.value(i));
            profile->hiddenthensend[slot] = hidden[slot];
        } else {
            profile->waitfor[slot] = QString();
            profile->thensend[slot] = QString();
            profile->hiddenthensend[slot] = 0;
        }
    }
    if (profile->firstchild && before)
        PropagateLoginScript(profile, *before, oldPairs, newPairs);
    // The script ends at the first absent wait-for text.
    if (last < LoginScriptPairs) {
        // Without this, a script grown from 2 pairs to 5 could run on into an old text in slot 5,
        // since PairCount stops only at a null.
        profile->waitfor[size_t(last)] = QString();
        profile->thensend[size_t(last)] = QString();
        profile->hiddenthensend[size_t(last)] = 0;
    }
    // Released last, because PropagateLoginScript is given a reference to it.
    FreeProfiles(before);
}
