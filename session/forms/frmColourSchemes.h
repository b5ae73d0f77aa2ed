// The colour scheme editor: every stored scheme in a list, sixteen palette
// buttons plus background and foreground, a preview, and OK that writes
// them all back in one go.
#pragma once

#include "session/Colourschemes.h"

#include <QDialog>

#include <vector>

class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QTimer;
class QToolButton;
namespace platform {
class Registry;
}

class TClrSchemeDefForm : public QDialog {
    Q_OBJECT
public:
    // The store is the current user's unless given (tests).
    explicit TClrSchemeDefForm(QWidget *owner = nullptr, platform::Registry *store = nullptr);

    // The tag to select when the dialog shows; -1 for none.
    void SetWantedTag(int tag) { wantedTag = tag; }
    // The tag of the scheme selected when the dialog closed, -1 when none
    // was selected.
    int GetSelectedSchemeTag() const;

    ColourSchemeList &Schemes() { return schemes; }
    QListWidget *List() const { return SchemeList; }
    QPushButton *AddButton() const { return AddBtn; }
    QPushButton *RemoveButton() const { return RemoveBtn; }
    // The button of palette entry 0-15; 16 and 17 are Background and
    // Foreground.
    QToolButton *ColourButton(int index) const { return colourButtons[size_t(index)]; }
    // The scheme shown (-1 when none is selected).
    int SelectedScheme() const;
    // Sets an entry of the selected scheme, as the palette popup does.
    void SetEntryColour(int entry, uint32_t colour);
    // The colour of the preview's cursor block now (it blinks).
    bool CursorShown() const { return cursorShown; }

protected:
    void showEvent(QShowEvent *event) override;
    void done(int result) override;

private:
    void LoadSchemes();
    void AddClick();
    void RemoveClick();
    void ColourButtonClick(int index);
    void RefreshButtons();
    void RenumberItems(int removed);
    QListWidgetItem *AddItem(int index);
    void PaintPreview(QWidget *on);

    platform::Registry &store;
    ColourSchemeList schemes;
    int wantedTag = -1;
    int closedTag = -1;
    bool cursorShown = true;
    QListWidget *SchemeList;
    QPushButton *AddBtn;
    QPushButton *RemoveBtn;
    QWidget *Preview;
    QTimer *BlinkTimer;
    std::vector<QToolButton *> colourButtons;
};
