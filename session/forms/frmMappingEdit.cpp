/*
 * Edits one key mapping in private fields and hands it back as a new value. SetMapping loads the
 * fields, the two capture buttons and the action list change them, and Mapping builds the result
 * after OK. The field on the second row serves both actions, showing either the target key's name
 * or the text to paste, so the text is kept in pasteText while a key name is on display. Each
 * change ends in UpdateControls, which decides what can be used and whether OK is open.
 */
#include "session/forms/frmMappingEdit.h"

#include "core/Util.h"
#include "session/forms/frmKBInput.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TMappingEditForm::TMappingEditForm(QWidget *owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("Edit key mapping"));
    InputEdit = new QLineEdit(this);
    InputEdit->setReadOnly(true);
    InputBtn = new QPushButton(QStringLiteral("..."), this);
    ActionCombo = new QComboBox(this);
    ActionCombo->addItems({QStringLiteral("Map to"), QStringLiteral("Paste text")});
    MappingEdit = new QLineEdit(this);
    MappingBtn = new QPushButton(QStringLiteral("..."), this);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    OkBtn = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("Input key:"), this), 0, 0);
    grid->addWidget(InputEdit, 0, 1);
    grid->addWidget(InputBtn, 0, 2);
    grid->addWidget(ActionCombo, 1, 0);
    grid->addWidget(MappingEdit, 1, 1);
    grid->addWidget(MappingBtn, 1, 2);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(buttons);

    // The default capture opens its window on top of this dialog. It writes the out parameters
    // only when the window is accepted, so a cancelled capture changes nothing.
    CaptureKey = [this](int &key, uint8_t &modifiers) {
        TKBInputFrm capture(this);
        if (capture.exec() != QDialog::Accepted)
            return false;
        key = capture.Key();
        modifiers = capture.Modifiers();
        return true;
    };
    connect(InputBtn, &QPushButton::clicked, this, &TMappingEditForm::InputButtonClick);
    connect(MappingBtn, &QPushButton::clicked, this, &TMappingEditForm::MappingButtonClick);
    connect(ActionCombo, &QComboBox::currentIndexChanged, this, &TMappingEditForm::ActionChanged);
    // textEdited fires for typing but not for setText, so a key name put into the field by code
    // never ends up in pasteText.
    connect(MappingEdit, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (action == 1)
            pasteText = text;
    });
}

QString TMappingEditForm::KeyName(int key, uint8_t modifiers) const
{
    return key < 0 ? QStringLiteral("<none selected>") : KeyComboText(key, modifiers);
}

// Key -1 stands for "none", both for a fresh mapping's input and for the target of a paste
// mapping. Any Type other than 1 is treated as a key mapping, action 0.
void TMappingEditForm::SetMapping(const keymapping &m, bool fresh)
{
    inputKey = fresh ? -1 : m.FromKey;
    inputShift = fresh ? 0 : m.FromShift;
    action = fresh ? 1 : (m.Type == 1 ? 1 : 0);
    targetKey = fresh || m.Type == 1 ? -1 : m.ToKey;
    targetShift = fresh || m.Type == 1 ? 0 : m.ToShift;
    pasteText = fresh ? QString() : m.ToText;
    {
        // The list is set with its signal held back, because the fields are filled right below and
        // ActionChanged must not take part in loading.
        const QSignalBlocker block(ActionCombo);
        ActionCombo->setCurrentIndex(action);
    }
    InputEdit->setText(KeyName(inputKey, inputShift));
    MappingEdit->setText(action == 1 ? pasteText : KeyName(targetKey, targetShift));
    UpdateControls();
}

// Fills in just the half that belongs to the chosen action; the other half keeps the defaults of
// keymapping, even if a key or a text was entered for it earlier.
keymapping TMappingEditForm::Mapping() const
{
    keymapping m;
    m.FromKey = inputKey;
    m.FromShift = inputShift;
    m.Type = action;
    if (action == 1) {
        m.ToText = MappingEdit->text();
    } else {
        m.ToKey = targetKey;
        m.ToShift = targetShift;
    }
    return m;
}

void TMappingEditForm::InputButtonClick()
{
    int key = -1;
    uint8_t modifiers = 0;
    if (!CaptureKey || !CaptureKey(key, modifiers))
        return;
    inputKey = key;
    inputShift = modifiers;
    InputEdit->setText(KeyName(inputKey, inputShift));
    UpdateControls();
}

void TMappingEditForm::MappingButtonClick()
{
    int key = -1;
    uint8_t modifiers = 0;
    if (!CaptureKey || !CaptureKey(key, modifiers))
        return;
    targetKey = key;
    targetShift = modifiers;
    // The target is stored in either mode, but its name is shown only in key mode, as the field
    // otherwise holds the paste text.
    if (action == 0)
        MappingEdit->setText(KeyName(targetKey, targetShift));
    UpdateControls();
}

void TMappingEditForm::ActionChanged(int index)
{
    if (index == action)
        return;
    // Swaps what the shared field shows while action still names the old mode. With "abc" typed,
    // going to "Map to" saves "abc" and shows the key name; going back restores "abc".
    if (index == 1) {
        MappingEdit->setText(pasteText);
    } else {
        pasteText = MappingEdit->text();
        MappingEdit->setText(KeyName(targetKey, targetShift));
    }
    action = index;
    UpdateControls();
}

// Nothing past the input key opens until that key is chosen. After that a key mapping also needs a
// target before OK opens, while a paste mapping may have an empty text.
void TMappingEditForm::UpdateControls()
{
    const bool actionEnabled = inputKey >= 0;
    ActionCombo->setEnabled(actionEnabled);
    if (action == 0) {
        MappingEdit->setEnabled(false);
        MappingBtn->setEnabled(actionEnabled);
        OkBtn->setEnabled(actionEnabled && targetKey >= 0);
    } else {
        MappingBtn->setEnabled(false);
        MappingEdit->setEnabled(actionEnabled);
        OkBtn->setEnabled(actionEnabled);
    }
}
