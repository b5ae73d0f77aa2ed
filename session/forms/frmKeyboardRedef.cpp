/*
 * Edits the input profiles, named lists of key mappings, on a working copy. Showing the dialog
 * loads schemes from the store, the commands change that copy, and only accepting the dialog
 * writes it back. The index in shown, -1 for none, ties the parts together: selecting a scheme
 * sets it, refills the mapping list and enables the buttons, and the mapping commands act on it.
 * List rows serve as indices into the schemes and their mappings, so lists and data must keep the
 * same order.
 */
#include "session/forms/frmKeyboardRedef.h"

#include "core/Util.h"
#include "platform/Registry.h"
#include "session/forms/frmMappingEdit.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

TKeyboardRedefForm *KeyboardRedefForm = nullptr;

TKeyboardRedefForm::TKeyboardRedefForm(QWidget *owner, platform::Registry *given)
    : QDialog(owner), store(given ? *given : platform::Registry::CurrentUser())
{
    setWindowTitle(QStringLiteral("Input profiles - Corvantel"));
    SchemesList = new QListWidget(this);
    SchemesList->setObjectName(QStringLiteral("SchemeList"));
    MappingsList = new QTreeWidget(this);
    MappingsList->setObjectName(QStringLiteral("MappingList"));
    MappingsList->setHeaderLabels({QStringLiteral("From"), QStringLiteral("To")});
    MappingsList->setRootIsDecorated(false);
    AddSchemeBtn = new QPushButton(QStringLiteral("&Add"), this);
    RemoveSchemeBtn = new QPushButton(QStringLiteral("&Remove"), this);
    AddMappingBtn = new QPushButton(QStringLiteral("A&dd"), this);
    EditMappingBtn = new QPushButton(QStringLiteral("Edi&t"), this);
    RemoveMappingBtn = new QPushButton(QStringLiteral("Re&move"), this);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *left = new QVBoxLayout;
    left->addWidget(new QLabel(QStringLiteral("Input profiles"), this));
    left->addWidget(SchemesList);
    auto *schemeButtons = new QHBoxLayout;
    schemeButtons->addWidget(AddSchemeBtn);
    schemeButtons->addWidget(RemoveSchemeBtn);
    left->addLayout(schemeButtons);
    auto *right = new QVBoxLayout;
    right->addWidget(new QLabel(QStringLiteral("Mappings"), this));
    right->addWidget(MappingsList);
    auto *mappingButtons = new QHBoxLayout;
    mappingButtons->addWidget(AddMappingBtn);
    mappingButtons->addWidget(EditMappingBtn);
    mappingButtons->addWidget(RemoveMappingBtn);
    right->addLayout(mappingButtons);
    auto *lists = new QHBoxLayout;
    lists->addLayout(left, 1);
    lists->addLayout(right, 2);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(lists);
    layout->addWidget(buttons);

    // This question and EditMapping are held as replaceable functions, and the click handlers
    // check that they are set before calling them. An empty name is asked for again; only Cancel
    // gives false.
    AskSchemeName = [this](QString &name) {
        for (;;) {
            bool ok = false;
            name = QInputDialog::getText(this, QStringLiteral("Input scheme name"),
                                         QStringLiteral("Please enter a name for the new input scheme"),
                                         QLineEdit::Normal, QString(), &ok);
            if (!ok)
                return false;
            if (!name.isEmpty())
                return true;
        }
    };
    EditMapping = [this](keymapping &m, bool fresh) {
        TMappingEditForm edit(this);
        edit.SetMapping(m, fresh);
        if (edit.exec() != QDialog::Accepted)
            return false;
        m = edit.Mapping();
        return true;
    };

    connect(AddSchemeBtn, &QPushButton::clicked, this, &TKeyboardRedefForm::AddSchemeClick);
    connect(RemoveSchemeBtn, &QPushButton::clicked, this, &TKeyboardRedefForm::RemoveSchemeClick);
    connect(AddMappingBtn, &QPushButton::clicked, this, &TKeyboardRedefForm::AddMappingClick);
    connect(EditMappingBtn, &QPushButton::clicked, this, &TKeyboardRedefForm::EditMappingClick);
    connect(RemoveMappingBtn, &QPushButton::clicked, this, &TKeyboardRedefForm::RemoveMappingClick);
    connect(SchemesList, &QListWidget::itemSelectionChanged, this, &TKeyboardRedefForm::SchemeSelected);
    connect(MappingsList, &QTreeWidget::itemSelectionChanged, this, &TKeyboardRedefForm::UpdateMappingButtons);
    connect(MappingsList, &QTreeWidget::itemDoubleClicked, this, [this] { EditMappingClick(); });
}

TKeyboardRedefForm::~TKeyboardRedefForm()
{
    // Only the form that the global names may clear it; another instance leaves it alone.
    if (KeyboardRedefForm == this)
        KeyboardRedefForm = nullptr;
}

void TKeyboardRedefForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Loading anew drops the edits of a cancelled run, so Cancel has nothing to undo.
    schemes.Load(store);
    {
        // With signals blocked, SchemeSelected does not run against a half-filled list.
        const QSignalBlocker block(SchemesList);
        SchemesList->clear();
        for (int i = 0; i < schemes.Count(); ++i)
            SchemesList->addItem(schemes.At(i).name);
    }
    SchemesList->setCurrentRow(0);
    // Called directly as well, because an empty list has no row 0 to select and sends no signal;
    // shown then becomes -1.
    SchemeSelected();
}

void TKeyboardRedefForm::done(int result)
{
    // accept() and reject() both end here, so this one place decides about saving, before the
    // dialog closes.
    if (result == QDialog::Accepted)
        schemes.Save(store);
    QDialog::done(result);
}

void TKeyboardRedefForm::SchemeSelected()
{
    const QList<QListWidgetItem *> selected = SchemesList->selectedItems();
    shown = selected.size() == 1 ? SchemesList->row(selected.first()) : -1;
    if (shown >= schemes.Count())
        shown = -1;
    FillMappings();
    MappingsList->setEnabled(shown >= 0);
    AddMappingBtn->setEnabled(shown >= 0);
    // The first scheme is the default one: it stays.
    RemoveSchemeBtn->setEnabled(shown > 0);
}

void TKeyboardRedefForm::FillMappings()
{
    const QSignalBlocker block(MappingsList);
    MappingsList->clear();
    if (shown >= 0) {
        for (const keymapping &m : schemes.At(shown).mappings) {
            // Type 1 carries a text, listed as it stands; other types are listed by the name of
            // their key and shift state.
            const QString to = m.Type == 1 ? m.ToText : KeyComboText(m.ToKey, m.ToShift);
            MappingsList->addTopLevelItem(new QTreeWidgetItem({KeyComboText(m.FromKey, m.FromShift), to}));
        }
    }
    // The refilled list has no selection, so this disables Edit and Remove. Callers that select a
    // row afterwards enable them again through the selection signal.
    UpdateMappingButtons();
}

// Gives -1 for no scheme, no single selection or a row beyond the data, so a result of 0 or more
// can index the mappings directly.
int TKeyboardRedefForm::SelectedMapping() const
{
    const QList<QTreeWidgetItem *> selected = MappingsList->selectedItems();
    if (shown < 0 || selected.size() != 1)
        return -1;
    const int row = MappingsList->indexOfTopLevelItem(selected.first());
    return row < int(schemes.At(shown).mappings.size()) ? row : -1;
}

void TKeyboardRedefForm::UpdateMappingButtons()
{
    const bool one = SelectedMapping() >= 0;
    EditMappingBtn->setEnabled(one);
    RemoveMappingBtn->setEnabled(one);
}

void TKeyboardRedefForm::AddSchemeClick()
{
    QString name;
    if (!AskSchemeName || !AskSchemeName(name))
        return;
    const int index = schemes.AddScheme(name);
    SchemesList->addItem(name);
    SchemesList->setCurrentRow(index);
    SchemesList->setFocus();
}

void TKeyboardRedefForm::RemoveSchemeClick()
{
    const int index = shown;
    // The data goes first: if the removal is refused, the list stays untouched and its rows still
    // match the schemes.
    if (!schemes.RemoveScheme(index))
        return;
    {
        const QSignalBlocker block(SchemesList);
        delete SchemesList->takeItem(index);
    }
    // A remaining scheme is shown, so that the mapping commands never act
    // on the removed one's place.
    SchemesList->setCurrentRow(std::min(index, schemes.Count() - 1));
    // Taking the item out may have moved the selection to that row already, and setCurrentRow then
    // sends no signal; this call refreshes shown and the mappings regardless. Removing the last of
    // rows 0 to 3 leaves 3 schemes and selects min(3, 2) = 2; removing row 1 selects the scheme
    // that moved up into it.
    SchemeSelected();
}

void TKeyboardRedefForm::AddMappingClick()
{
    if (shown < 0 || !EditMapping)
        return;
    keymapping m;
    // A new mapping starts out as a text and enters the scheme only once the editor accepts it.
    m.Type = 1;
    if (!EditMapping(m, true))
        return;
    auto &list = schemes.At(shown).mappings;
    list.push_back(m);
    FillMappings();
    MappingsList->setCurrentItem(MappingsList->topLevelItem(int(list.size()) - 1));
}

void TKeyboardRedefForm::EditMappingClick()
{
    // Double clicks come here without passing the button and its enabled state, so the row is
    // checked again.
    const int row = SelectedMapping();
    if (row < 0 || !EditMapping)
        return;
    // The editor works on a copy, so a cancelled edit leaves the stored mapping as it was.
    keymapping m = schemes.At(shown).mappings[size_t(row)];
    if (!EditMapping(m, false))
        return;
    schemes.At(shown).mappings[size_t(row)] = m;
    FillMappings();
    MappingsList->setCurrentItem(MappingsList->topLevelItem(row));
}

void TKeyboardRedefForm::RemoveMappingClick()
{
    const int row = SelectedMapping();
    if (row < 0 || !schemes.RemoveMapping(shown, row))
        return;
    // Nothing is selected afterwards, so another removal needs a new choice.
    FillMappings();
}
