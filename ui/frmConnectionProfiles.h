// The profile editor: the whole profile tree on the left, six pages of
// settings for the selected profile on the right. It edits a working copy
// of the stored tree; every control writes into the selected profile at
// once and copies the change down to the descendants that held the old
// value. Closing stores the tree, Cancel drops it.
#pragma once

#include "core/ProfileEditModel.h"
#include "core/Profiles.h"

#include <QDialog>
#include <QPointer>
#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QTabWidget;
class InteractorGUI;
class TMainForm;
class TConnectionProfilesDlg;
class ProfileDataObject;
class TTemplateHelpForm;

// The tree of profiles: several nodes can be selected; a label edit is
// refused for the root and while several nodes are selected.
class TProfileTreeView : public QTreeWidget {
    Q_OBJECT
public:
    explicit TProfileTreeView(TConnectionProfilesDlg *owner);
    bool LabelEditRunning() const { return state() == QAbstractItemView::EditingState; }
    // Ends a running label edit, keeping its text.
    void EndLabelEdit();

    // The drop target: while the editor's own drag is over the tree, the
    // dragged node moves live to the place under the pointer; leaving puts
    // it back; a drop moves the profile record to match.
    QTreeWidgetItem *DraggedNode() const { return dragged; }

protected:
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // Moves the dragged node (with its subtree) under `parent` before
    // position `index`.
    void MoveDragged(QTreeWidgetItem *parent, int index);
    void DragOverAt(const QPoint &point);
    void ExpandAsStored(QTreeWidgetItem *node);

    TConnectionProfilesDlg *owner;
    QTreeWidgetItem *dragged = nullptr;
    QTreeWidgetItem *enterParent = nullptr;
    QTreeWidgetItem *enterNext = nullptr;
};

class TConnectionProfilesDlg : public QDialog {
    Q_OBJECT
public:
    explicit TConnectionProfilesDlg(QWidget *owner);
    ~TConnectionProfilesDlg() override;

    // The working tree (its root) and the profile the pages show.
    _conprofile *WorkingTree() const { return tree; }
    _conprofile *ShownProfile() const { return shown; }
    QTreeWidgetItem *NodeOf(const _conprofile *profile) const;
    static _conprofile *ProfileOf(const QTreeWidgetItem *node);
    // The selected nodes in the order the user selected them.
    std::vector<QTreeWidgetItem *> SelectionOrder() const { return selectionOrder; }

    void ShowProfile(_conprofile *profile);
    void FillTree(_conprofile *list, QTreeWidgetItem *parent);

    void AddBtnClick();
    void CloneBtnClick();
    void DeleteBtnClick();
    void ConnectBtnClick();
    void SCPBtnClick();
    void ConnectToAllClick();
    void SortTreeClick();
    // "E&xport profile...": the selected profile with its subtree.
    void ExportProfileClick();
    // Adds a file's profiles to the working tree (an import made while the
    // editor is open); a Yes to the save question stores the tree.
    void ImportProfiles(const QString &path);
    // The drag of a node: its data made and kept as the drag in progress
    // until EndProfileDrag. Null for the root.
    QMimeData *StartProfileDrag(QTreeWidgetItem *node);
    // `owned`: the data is still the editor's (a QDrag frees its own).
    void EndProfileDrag(bool owned = true);
    QMimeData *DragInProgress() const;
    // Stores the tree and closes; false (the editor stays open) when the
    // tree could not be stored or the user kept the editor open.
    bool CloseBtnClick();
    void CancelBtnClick();
    // The sub-dialogs of the selected profile: each changes it only on OK,
    // and copies each change to the descendants that held the old value.
    void PortForwardingBtnClick();
    void SendCommandsBtnClick();
    void AdvancedOptionsBtnClick();
    void SerialOptionsBtnClick();
    // The scheme editors; the lists are read again afterwards, so that a
    // scheme added there can be chosen at once.
    void ColourSchemeEditBtnClick();
    void InputSchemeEditBtnClick();
    // The tip of the window-title or status-bar field while it has the focus.
    TTemplateHelpForm *TemplateTip(bool statusBar) const;

    // Whether some child list below the selected profile is out of order.
    bool SortTreeEnabled() const;
    // The popup's items as they are when it opens for the selection.
    QMenu *PreparePopup();

    // Controls, named as in the pages' table.
    TProfileTreeView *ProfilesTree = nullptr;
    QTabWidget *PageControl = nullptr;
    QPushButton *AddBtn = nullptr, *CloneBtn = nullptr, *DeleteBtn = nullptr, *ConnectBtn = nullptr,
                *SCPBtn = nullptr, *CloseBtn = nullptr, *CancelBtn = nullptr;
    QMenu *TreePopup = nullptr;
    QAction *PopupConnect = nullptr, *PopupSCP = nullptr, *PopupConnectAll = nullptr, *PopupAdd = nullptr,
            *PopupClone = nullptr, *PopupDelete = nullptr, *PopupSortTree = nullptr, *PopupExport = nullptr;
    // "Lo&gin"
    QLabel *NameLabel = nullptr;
    QLineEdit *NameEdit = nullptr, *HostOtherEdit = nullptr, *PortOtherEdit = nullptr, *UserNameOtherEdit = nullptr,
              *PasswordOtherEdit = nullptr;
    QComboBox *ProtocolOtherCombo = nullptr, *SerialPortCombo = nullptr, *TerminalTypeOtherCombo = nullptr;
    QPushButton *SerialOptionsBtn = nullptr, *SendCommandsBtn = nullptr;
    QCheckBox *UTF8Check = nullptr, *ConfirmUserPassCheck = nullptr;
    // "SS&H "
    QWidget *SSHPage = nullptr;
    QComboBox *SSHVersionCombo = nullptr, *SSHCompressionLevelOtherCombo = nullptr,
              *SSHAuthorisationMethodOtherCombo = nullptr, *SSH1KeyPairCombo = nullptr, *SSH2KeyPairCombo = nullptr;
    QLabel *SSHVersionLabel = nullptr, *SSHCompressionLabel = nullptr, *SSHAuthorisationLabel = nullptr,
           *SSH1KeyPairLabel = nullptr, *SSH2KeyPairLabel = nullptr;
    QPushButton *PortForwardingBtn = nullptr;
    // "Appea&rance"
    QLineEdit *FontOtherEdit = nullptr, *WindowTitleOtherEdit = nullptr, *StatusBarEdit = nullptr,
              *InitialSizeXEdit = nullptr, *InitialSizeYEdit = nullptr;
    QPushButton *FontChooseBtn = nullptr, *ColourSchemeEditBtn = nullptr, *ProfileIconBtn = nullptr;
    QComboBox *ColourSchemeCombo = nullptr;
    QCheckBox *BlinkingCursorCheck = nullptr, *CursorCrosshairCheck = nullptr;
    QRadioButton *InitialSizeDefaultRadio = nullptr, *InitialSizeMaxedRadio = nullptr,
                 *InitialSizeMinnedRadio = nullptr, *InitialSizeSpecificRadio = nullptr;
    // "So&und"
    QCheckBox *PlaySoundCheck = nullptr;
    QRadioButton *WinDefaultRadio = nullptr, *PCSpeakerRadio = nullptr, *CustomRadio = nullptr;
    QLineEdit *BeepSoundEdit = nullptr;
    QPushButton *BeepSoundChangeBtn = nullptr, *BeepSoundPlayBtn = nullptr;
    // "&Input"
    QComboBox *InputSchemeCombo = nullptr;
    QPushButton *InputSchemeEditBtn = nullptr;
    QCheckBox *InputBarCheck = nullptr, *AltAsMetaCheck = nullptr, *PFKeyCheck = nullptr, *BS127Check = nullptr,
              *BSToDelCheck = nullptr, *DelToBSCheck = nullptr;
    // "&Options"
    QCheckBox *DisableSOCKSCheck = nullptr, *LoggingCheck = nullptr, *AutoConnectCheck = nullptr,
              *DontAllowConnectionCheck = nullptr;
    QRadioButton *ConnectFirstChildRadio = nullptr, *ConnectAllChildrenRadio = nullptr,
                 *ConnectThisProfileRadio = nullptr;
    QPushButton *AdvancedOptionsBtn = nullptr;

    // The settings behind the pages.
    const ProfileEditModel &Model() const { return model; }
    // The control of a field of the table (null when the pages lack it).
    QWidget *FieldControl(const ProfileField &field) const;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void reject() override; // Escape is Cancel

private:
    friend class TProfileTreeView;
    void BuildControls();
    QWidget *BuildLoginPage();
    QWidget *BuildSshPage();
    QWidget *BuildAppearancePage();
    QWidget *BuildSoundPage();
    QWidget *BuildInputPage();
    QWidget *BuildOptionsPage();
    void ConnectHandlers();

    void FormShow();
    bool StoreTree();
    void FinishClose();
    void LoadColourSchemes();
    void LoadInputSchemes();
    void ReloadSchemeLists();
    void ListSerialPorts();
    void FillKeypairCombos();
    void SetNodeImages(QTreeWidgetItem *node, const _conprofile *profile);
    void SetPagesEnabled(bool enabled);
    bool Editable() const { return !filling && shown; }

    void ProfilesTreeChange();
    void TrackSelectionOrder();
    void NodeExpandedChanged(QTreeWidgetItem *node, bool expanded);
    void NodeRenamed(QTreeWidgetItem *node);
    void NodeDoubleClicked(QTreeWidgetItem *node);
    bool ConnectSelected(bool asSCP, bool allChildren, const std::vector<_conprofile *> &targets);

    // The fields of the table: each control is filled from the model and
    // hands its changes to it.
    void ConnectFields();
    void FillField(const ProfileField &field);
    void FillSerialPort(const _conprofile *p);
    void FieldChanged(const ProfileField &field, const FieldChangeResult &result);
    void FontChooseBtnClick();
    void ProfileIconChosen(int icon);
    void BeepSoundChangeBtnClick();
    void BeepSoundPlayBtnClick();
    void UpdatePlayButton();
    void ShowTemplateTip(bool statusBar);
    void HideTemplateTip(bool statusBar);

    _conprofile *tree = nullptr;
    _conprofile *shown = nullptr;
    InteractorGUI *interactor = nullptr;
    uint32_t rememberedNextId = 0;
    ProfilesFileState loadedState;
    bool extraSerialItem = false;
    bool filling = false;
    bool showing = false; // the ShowProfile and FillTree guard
    bool shownOnce = false;
    bool closing = false;
    bool cancelled = false;
    QPoint pressPoint{-1, -1};
    ProfileDataObject *dragData = nullptr;
    QTreeWidgetItem *dragNode = nullptr;
    std::vector<QTreeWidgetItem *> selectionOrder;
    QPointer<TTemplateHelpForm> titleTip, statusTip;
    ProfileEditModel model;
};

// The one editor while it exists.
extern TConnectionProfilesDlg *ConnectionProfilesDlg;

// Changes one stored profile (found by id and creation time): in the
// editor's working tree while the editor is visible (stored when it closes),
// else in the stored file under the profiles lock.
void UpdateStoredProfileById(uint32_t id, uint32_t created, const std::function<void(_conprofile *)> &change);

// Makes the editor when none exists and shows it.
void ShowProfilesEditor(QWidget *owner);
// Stores and closes a visible editor once the quit is certain; false when it
// stayed open (its tree could not be stored, or the user kept it), which
// stops the quit.
bool CloseVisibleProfilesEditor();

// Puts the updater of stored profiles into the log-in dialogs.
void InstallProfileEditor();
