// One keyboard mapping: the key it takes, and either the key it sends
// instead or the text it pastes.
#pragma once

#include "session/Inputschemes.h"

#include <QDialog>

#include <functional>

class QComboBox;
class QLineEdit;
class QPushButton;

class TMappingEditForm : public QDialog {
    Q_OBJECT
public:
    explicit TMappingEditForm(QWidget *owner = nullptr);

    // The mapping to edit (a new one: no input key, "Paste text", no target).
    void SetMapping(const keymapping &mapping, bool fresh);
    // The edited mapping, after OK.
    keymapping Mapping() const;

    // Captures a key; the capture window unless replaced (tests). False
    // when nothing was captured.
    std::function<bool(int &key, uint8_t &modifiers)> CaptureKey;

    QComboBox *Action() const { return ActionCombo; }
    QLineEdit *InputField() const { return InputEdit; }
    QLineEdit *MappingField() const { return MappingEdit; }
    QPushButton *InputButton() const { return InputBtn; }
    QPushButton *MappingButton() const { return MappingBtn; }
    QPushButton *OkButton() const { return OkBtn; }
    void InputButtonClick();
    void MappingButtonClick();

private:
    void ActionChanged(int action);
    void UpdateControls();
    QString KeyName(int key, uint8_t modifiers) const;

    int inputKey = -1;
    uint8_t inputShift = 0;
    int action = 1;
    int targetKey = -1;
    uint8_t targetShift = 0;
    QString pasteText;
    QComboBox *ActionCombo;
    QLineEdit *InputEdit;
    QLineEdit *MappingEdit;
    QPushButton *InputBtn;
    QPushButton *MappingBtn;
    QPushButton *OkBtn;
};
