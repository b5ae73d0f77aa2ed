// The two-pane SCP file manager: local folders on the left, the remote
// folder on the right as read from one command per action (scp/Scpremote),
// transfers queued on the SCP engine, remote folders made, renamed and
// deleted in place.
#pragma once

#include "core/Socketholder.h"
#include "scp/Scpremote.h"

#include <QIcon>
#include <QStringList>
#include <QTreeWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class Interactor;
class Protocol;
class QComboBox;
class QFileSystemModel;
class QFileSystemWatcher;
class QTimer;
class QLabel;
class QLineEdit;
class QListView;
class QAbstractItemView;
class QMenu;
class QMimeData;
class QPushButton;
class QSplitter;
class QStatusBar;
class QToolButton;
class QTreeView;
class SCPHandler;
class SSHProtocol;
namespace platform {
class SessionPresence;
}
class TMainForm;
class TSCPFileReplaceForm;
struct _conprofile;
struct scptransfer;

// One remote list row; it owns its entry.
class SCPRemoteItem : public QTreeWidgetItem {
public:
    explicit SCPRemoteItem(scpfileentry entry) : entry(std::move(entry)) {}
    bool operator<(const QTreeWidgetItem &other) const override;
    scpfileentry entry;
};

class TSCPForm : public QWidget, public SCPFormSocketOwner {
    Q_OBJECT
public:
    explicit TSCPForm(QWidget *owner = nullptr);
    ~TSCPForm() override;

    // What the window needs from the program; tests replace them.
    struct Seams {
        std::function<Interactor *()> NewInteractor;
        std::function<SocketHolder *()> GetSocketHolder;
        std::function<SCPHandler *()> GetEngine;
        // The connection of one command (an SSH engine).
        std::function<SSHProtocol *(Interactor *, _conprofile *)> NewConnection;
        // The stored profile with this id and creation time gets the change.
        std::function<void(uint32_t, uint32_t, const std::function<void(_conprofile *)> &)> UpdateStoredProfile;
    };
    static Seams &GetSeams();
    // Every open file manager window.
    static const std::vector<TSCPForm *> &Windows();
    static void BroadcastUploadFinished(const scptransfer *transfer);

    // Takes the profile copy over.
    void Connect(_conprofile *profile);
    // Another file manager (asSCP) or a terminal session to the same host.
    void CloneSession(bool asSCP);

    // Socket holder calls.
    void ProtocolChanged(Protocol *oldEngine, Protocol *newEngine) override;
    bool ConnectionClosed(Protocol *engine, int error) override;
    bool ListingComplete() override;
    void PostClose() override;
    int ShowConnectionClosed(const QString &headline, const QString &reason) override;
    QString WindowSwitchCaption() override;

    // Remote commands.
    void RunRemoteCommand(const QString &command);
    void SCPCommandOutput(Protocol *protocol, const uint8_t *data, int length);
    QString BuildListCommand(const QString &path) const;
    QString GetRemotePath() const;
    QString GetLocalPath() const;
    void ListRemote(const QString &path, const QString &statusText);
    void RemoteParentDir();
    void RemotePathChosen(int index);
    void RemotePathEntered(const QString &text);
    void Refresh();
    void RemoteNewFolder();
    void RemoteRename(SCPRemoteItem *item, const QString &newName);
    void RemoteDelete(bool confirm = true);

    // Transfers.
    void DownloadSelected(bool openAfter, const QString &openWith, const QString &subfolder = QString());
    void UploadSelected();
    // One local file (`name` in the local `folder`) into the remote folder
    // `destination` (ending in its separator), whose entries are `listed`:
    // asks before it replaces one of them, then queues the upload. Cancel
    // answers false; `overwriteAll` is shared across one drop or command.
    bool UploadDroppedFile(bool several, bool &overwriteAll, const QString &destination,
                           const std::vector<scpfileentry> &listed, const QString &name, const QString &folder);
    // Local files dropped on the remote list: into the shown folder, or into
    // the folder of the `target` row once that folder has been listed.
    void DropLocalFiles(const QStringList &paths, SCPRemoteItem *target);
    void UploadFinished(const scptransfer *transfer);

    // Open With.
    // "&Open" (the default program) or "Open &With..." (a program to choose).
    void OpenSelected(bool chooseProgram);
    bool BuildOpenWithMenu(const QString &extension);
    void OpenWithItemClick(int tag);
    struct OpenWithApp {
        QString name;
        QString command; // program and arguments, "%1" standing for the file
        QIcon icon;
    };
    // The desktop's applications for files of this name.
    static std::vector<OpenWithApp> ApplicationsFor(const QString &fileName);

    void SetBusy(bool busy);
    bool IsBusy() const { return busy; }
    void RegisterDropTarget();
    void RevokeDropTarget();
    void StoreDirsInProfile(_conprofile *stored) const;
    void SetRemoteSort(int column, Qt::SortOrder order);
    void SetLocalPath(const QString &path);

    // View styles of a list (its pane's list widget): 0 large icons, 1 small
    // icons, 2 list, 3 details; "Auto Arrange" of its icons.
    void SetViewStyle(QWidget *list, int style);
    int ViewStyle(QWidget *list) const;
    // The view of a pane that is shown: its list, or its icon view.
    QAbstractItemView *ShownView(bool local) const;
    bool AutoArrange(QWidget *list) const;
    void SetAutoArrange(QWidget *list, bool on);
    static constexpr const char *AutoArrangeProperty = "autoArrange";

    // Test and window access.
    std::vector<SCPRemoteItem *> RemoteItems() const;
    SCPRemoteItem *FindRemoteItem(const QString &remoteName) const;
    QString StatusText() const;
    const _conprofile *Profile() const { return profile; }
    const SCPListingParser &Parser() const { return parser; }
    Protocol *CurrentConnection() const { return current; }
    int32_t ServerType() const { return parser.serverType; }
    const QStringList &RemotePathItems() const { return pathItems; }
    QStringList OpenWithCommands;
    // Called with each parse-error box's text instead of showing it (tests).
    std::function<void(const QString &)> onParseErrorBox;
    // Called to ask the replace question instead of showing the dialog
    // modally (tests); gets the filled dialog and returns its result.
    std::function<int(TSCPFileReplaceForm *)> askReplace;
    std::function<int(const QStringList &)> askDelete;

    // Controls.
    QTreeView *LocalListView = nullptr;
    // Large icons, small icons and list of each pane (details are the
    // pane's list itself).
    QListView *LocalIconView = nullptr, *RemoteIconView = nullptr;
    QComboBox *TSCPShellCombo = nullptr;
    QToolButton *LocalParentDirBtn = nullptr, *LocalNewDirBtn = nullptr, *LocalViewMenuBtn = nullptr;
    QLabel *LocalSystemValueLabel = nullptr;
    QLineEdit *LocalPathEdit = nullptr;
    QPushButton *TransferLocToRemBtn = nullptr;
    QTreeWidget *RemoteListView = nullptr;
    QComboBox *TSCPCombo = nullptr;
    QToolButton *RemoteParentDirBtn = nullptr, *RemoteNewDirBtn = nullptr, *RemoteViewMenuBtn = nullptr;
    QLabel *RemoteSystemValueLabel = nullptr;
    QLineEdit *RemotePathEdit = nullptr;
    QPushButton *TransferRemToLocBtn = nullptr, *CloseBtn = nullptr;
    QSplitter *SCPSplitter = nullptr;
    QStatusBar *StatusBar1 = nullptr;
    QMenu *ListGroupPopup = nullptr;
    QMenu *OpenWithSubmenu = nullptr;
    QMenu *ViewPopup = nullptr;
    QFileSystemModel *localModel = nullptr;
    QFileSystemWatcher *localWatcher = nullptr;
    QTimer *localRefresh = nullptr;

    static constexpr const char *RegistryKeyPath = "Software\\Velmora Works\\Corvantel";
    // The drag format of remote entries inside one window.
    static constexpr const char *RemoteEntriesMime = "application/x-corvantel-scp-entries";

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void BuildControls();
    void WatchLocalFolder();
    void RefreshLocal();
    void SetStatus(const QString &text);
    void TakeParsed();
    void ShowParseErrors();
    void AddRemoteItems(std::vector<scpfileentry> &entries);
    void FillRemoteRow(SCPRemoteItem *item);
    void SortRemote();
    struct TypeInfo {
        QIcon icon;
        QString typeName;
    };
    const TypeInfo &GetFileTypeInfo(const scpfileentry &entry);
    void RunOperation(const QString &command, const QString &statusText, int32_t state);
    // Starts `command` on a connection of its own whose end the holder tells
    // `owner`; its output goes to `output`. Null when there is no holder.
    SSHProtocol *StartCommand(SCPFormSocketOwner *owner, const QString &command,
                              void (TSCPForm::*output)(Protocol *, const uint8_t *, int));
    // Has the holder finish a command's engine once its report is over.
    void ReapWhenEnded(Protocol *engine);
    // The entries of the shown folder.
    std::vector<scpfileentry> ShownEntries() const;
    // The dropped files into `destination`, whose entries are `listed`.
    void UploadDropped(const QStringList &paths, const QString &destination, const std::vector<scpfileentry> &listed);
    void DropListingOutput(Protocol *protocol, const uint8_t *data, int length);
    void DropListingEnded();
    void ShowBusy();
    QWidget *ActiveList() const;
    bool LocalActive() const;
    void ShowPopup(QWidget *list, const QPoint &at);
    void Transfer();
    void LocalDelete();
    void LocalNewFolder();
    void ReadSettings();
    void WriteSettings();
    QStringList LocalSelection() const;
    // The answer; Yes to All and "Always overwrite" set `overwriteAll`.
    int AskReplace(TSCPFileReplaceForm *dialog, bool &overwriteAll);
    void RemoteItemEdited(QTreeWidgetItem *item, int column);
    void LocalDrop(const QMimeData *data, const QPoint &at);
    void DropOnRemote(QEvent *event);

    _conprofile *profile = nullptr;
    SCPListingParser parser;
    Protocol *current = nullptr;
    bool pendingLogin = false;
    uint64_t pieces = 0;
    bool firstConnection = false;
    bool busy = false;
    bool commandBusy = false;
    // A drop on a folder row waits for that folder's listing, taken on a
    // connection of its own beside the shown folder's, before anything of
    // it is asked or queued; the window is busy till its questions end.
    class FolderListing;
    std::unique_ptr<FolderListing> dropListing;
    bool dropRegistered = false;
    bool inGlobalList = false;
    bool editingCaption = false;
    bool fillingRemote = false;
    QString language;
    QStringList pathItems;
    QStringList pendingParseErrors;
    std::vector<std::pair<QString, TypeInfo>> typeCache;
    double lastDateValue = 0;
    QString lastDateText;
    int remoteViewStyle = 3;
    int localViewStyle = 3;
    std::unique_ptr<platform::SessionPresence> presence;
    // Askers of this window's connections; an asker stays while its engine
    // may still ask.
    std::vector<std::pair<Protocol *, Interactor *>> askers;
    void ReleaseAskers(bool all);
};

// The SCPDropTarget's work: the remote entry under a drop point that is a
// folder (null elsewhere).
SCPRemoteItem *RemoteFolderAt(QTreeWidget *list, const QPoint &viewportPoint);

// The main window's way to open a file manager on a profile copy (taken over).
void OpenSCPForm(TMainForm *main, _conprofile *copy);
