// The keyboard mapping editor ("Input profiles"): the stored input schemes
// and their mappings, edited in a working copy that OK writes back.
#pragma once

#include "session/Inputschemes.h"

#include <QDialog>

#include <functional>

class QListWidget;
class QPushButton;
class QTreeWidget;
namespace platform {
class Registry;
}

class TKeyboardRedefForm : public QDialog {
    Q_OBJECT
public:
    explicit TKeyboardRedefForm(QWidget *owner = nullptr, platform::Registry *store = nullptr);
    ~TKeyboardRedefForm() override;

    // Asks the name of a new scheme; false when the question is cancelled.
    std::function<bool(QString &name)> AskSchemeName;
    // Edits one mapping (TMappingEditForm); false on Cancel.
    std::function<bool(keymapping &mapping, bool fresh)> EditMapping;

    InputSchemeList &Schemes() { return schemes; }
    QListWidget *SchemeList() const { return SchemesList; }
    QTreeWidget *MappingList() const { return MappingsList; }
    QPushButton *AddSchemeButton() const { return AddSchemeBtn; }
    QPushButton *RemoveSchemeButton() const { return RemoveSchemeBtn; }
    QPushButton *AddMappingButton() const { return AddMappingBtn; }
    QPushButton *EditMappingButton() const { return EditMappingBtn; }
    QPushButton *RemoveMappingButton() const { return RemoveMappingBtn; }
    // The scheme whose mappings are shown; -1 when none.
    int ShownScheme() const { return shown; }

    void AddSchemeClick();
    void RemoveSchemeClick();
    void AddMappingClick();
    void EditMappingClick();
    void RemoveMappingClick();

protected:
    void showEvent(QShowEvent *event) override;
    void done(int result) override;

private:
    void SchemeSelected();
    void FillMappings();
    void UpdateMappingButtons();
    int SelectedMapping() const;

    platform::Registry &store;
    InputSchemeList schemes;
    int shown = -1;
    QListWidget *SchemesList;
    QTreeWidget *MappingsList;
    QPushButton *AddSchemeBtn, *RemoveSchemeBtn, *AddMappingBtn, *EditMappingBtn, *RemoveMappingBtn;
};

// Made at start-up, lives as long as the program.
extern TKeyboardRedefForm *KeyboardRedefForm;
