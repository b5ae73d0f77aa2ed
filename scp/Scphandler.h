// The engine behind every SCP transfer: two queues of transfer records
// (uploads and downloads), the limits that say how many run at once, one SSH
// connection per running transfer, and each record's progress and final
// state. Headless: the hidden form that stands for it at start-up, the queue
// window and opening files locally are the window side's.
#pragma once

#include "core/Socketholder.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class Interactor;
class MonitorThread;
class Protocol;
class SSHProtocol;
struct _conprofile;

namespace SCPState {
enum : int32_t {
    Queued = 0,
    Connecting = 1,  // download: at the start of a line; upload: between entries
    SkippingLine = 2,
    ReadingHeader = 3,
    ReadingSize = 4, // kept for the window's texts; headers are read whole in 3
    FileDone = 5,    // file data complete, the source's end byte awaited
    Transferring = 6,
    Finished = 7,
    Incomplete = 8,
    TimedOut = 9,
    NetworkDown = 10,
    ConnectionReset = 11,
    ConnectionRefused = 12,
    ConnectionAborted = 13,
    HostUnreachable = 14,
    LookupFailed = 15,
    LocalFileFailed = 16,
    ServerError = 17,
    Cancelled = 18,
};
}

// Whether a state holds a slot against the limits, or is final.
inline bool IsActiveState(int32_t state) { return state >= 1 && state <= 6; }
inline bool IsFinalState(int32_t state) { return state >= 7; }

// A transfer's open local file: closed when its owner lets it go.
class SCPLocalFile {
public:
    SCPLocalFile() = default;
    explicit SCPLocalFile(int handle) : handle(handle) {}
    ~SCPLocalFile() { Close(); }
    SCPLocalFile(SCPLocalFile &&other) noexcept : handle(std::exchange(other.handle, -1)) {}
    SCPLocalFile &operator=(SCPLocalFile &&other) noexcept
    {
        if (this != &other) {
            Close();
            handle = std::exchange(other.handle, -1);
        }
        return *this;
    }
    SCPLocalFile(const SCPLocalFile &) = delete;
    SCPLocalFile &operator=(const SCPLocalFile &) = delete;

    bool IsOpen() const { return handle >= 0; }
    int Get() const { return handle; }
    // Closes it now; false when the close failed (written data may be lost).
    bool Close();

private:
    int handle = -1;
};

struct SCPFolderCloser {
    void operator()(DIR *folder) const;
};

// One open folder of an upload's walk; its search ends with it.
struct SCPFolderSearch {
    std::unique_ptr<DIR, SCPFolderCloser> handle;
    dev_t device = 0;
    ino_t inode = 0;
    QString entry; // the name the walk stands on (empty: the search ended)
};

// One queued transfer.
struct scptransfer {
    Protocol *protocol = nullptr;
    uint32_t refcount = 0;
    _conprofile *profile = nullptr;
    QString remotename;
    QString remotedir;
    QString localbase;
    QString localfile;
    QString watchname;
    QString subdir;
    QString entryname;
    QByteArray linebuf; // a header or error line received in pieces
    QString profilename;
    uint64_t filesize = 0;
    uint64_t filedone = 0;
    uint64_t totalsize = 0;
    uint64_t totaldone = 0;
    uint32_t filesopened = 0;
    time_t filestart = 0;
    SCPLocalFile localhandle;
    time_t lastclose = 0;
    int32_t state = SCPState::Queued;
    bool download = false;
    bool isssh2 = false;
    bool isfolder = false;
    std::vector<SCPFolderSearch> searchstack;
    bool uploadfinished = false;
    const void *icon = nullptr; // a QIcon, not owned
    bool openafter = false;
    QString openwith;           // null: the desktop's default
    bool sharesource = false;
    bool rowchanged = false;
    uint32_t acksexpected = 1;
    uint32_t acksreceived = 0;
    QString servererror;        // null: none
    bool headerpending = false;

    // The request as queued, for a restart.
    QString source;
    QString destination;
    // Download: folder levels open below the top-level entry, whether that
    // entry was announced and whether it arrived whole; the mode of the file
    // being received.
    int depth = 0;
    bool topseen = false;
    bool exchangecomplete = false;
    uint32_t filemode = 0644;
    // Upload: mode bits of the entry whose header goes out next.
    uint32_t entrymode = 0;
    // The last line the remote command wrote to its error output.
    QByteArray errorline;
    bool errorlineended = false;
    // Download: the local file as its last close left it, so that the
    // watcher can tell the program's own writes from the user's.
    bool closenoted = false;
    uint64_t closedsize = 0, closedinode = 0, closeddevice = 0;
    int64_t closedmtime = 0; // nanoseconds
    // Download: the file being received is written under a temporary name
    // beside its final one (`partpath`, native; empty when there is none)
    // and takes the final name (`partfinal`) only once it arrived whole.
    QByteArray partpath;
    QString partfinal;
    uint32_t partmode = 0; // the mode it gets then
    // The local file or folder that could not be opened, created or read;
    // upload: the file being sent.
    QString failedfile;
    // Why the local entry could not be sent, where it is not that it could
    // not be opened (shown instead of the state's text); empty otherwise.
    QString localreason;
    QString uploadpath;
    // The exec channel has opened: the connection is set up.
    bool channelopen = false;
};

// Drops one reference; at zero the record and everything it owns are freed.
void ReleaseTransfer(scptransfer *transfer);

// One transfer as a caller asks for it.
struct SCPRequest {
    const _conprofile *profile = nullptr; // copied into the transfer
    bool download = false;
    // Download: the remote path, and the local folder it is written into
    // (none for open-after: a temporary folder takes its place). Upload: the
    // local file or folder, and the remote folder it goes into.
    QString source;
    QString destination;
    // The size when the caller knows it (an upload then sends one file);
    // without it an upload reads the size, and whether it is a folder, from
    // its source.
    std::optional<uint64_t> size;
    // Open the downloaded file when it has arrived, and watch it for saves.
    bool openafter = false;
    // The command line of the program to open it with; empty: the
    // desktop's default.
    QString openwith;
    // Read the source while others may write or delete it (the re-upload
    // of a file being edited).
    bool sharesource = false;
    const void *icon = nullptr; // a QIcon shown in the queue, not owned

    static SCPRequest Download(const _conprofile *profile, const QString &remote, const QString &localFolder)
    {
        SCPRequest request;
        request.profile = profile;
        request.download = true;
        request.source = remote;
        request.destination = localFolder;
        return request;
    }
    static SCPRequest Upload(const _conprofile *profile, const QString &local, const QString &remoteFolder)
    {
        SCPRequest request;
        request.profile = profile;
        request.source = local;
        request.destination = remoteFolder;
        return request;
    }
};

class SCPHandler : public SCPHandlerSocketOwner {
public:
    SCPHandler();
    virtual ~SCPHandler();
    SCPHandler(const SCPHandler &) = delete;
    SCPHandler &operator=(const SCPHandler &) = delete;

    // What a transfer's connection needs: a new asker bound to the socket
    // holder (the caller owns it), and the holder.
    std::function<Interactor *()> NewInteractor;
    std::function<SocketHolder *()> GetSocketHolder;

    // Queue operations (GUI thread). A transfer without source or
    // destination is refused (false): an empty local folder would be the
    // root.
    bool AddTransfer(const SCPRequest &request);
    void StartTransfers();
    bool StartTransfer(scptransfer *transfer);
    scptransfer *FindTransfer(const Protocol *protocol);
    void CancelTransfer(bool send, int index);
    // The program is ending: every transfer that has not ended ends now as
    // Cancel ends it (a download's part file is removed, the older file
    // stays), and nothing queued starts any more.
    void CancelAll();
    void RestartTransfer(bool send, int index);
    void SwapTransfers(bool send, int index, int delta);
    void TidyUp(bool send);
    void SetMaxTransfers(bool send, int32_t count);
    int32_t GetMaxTransfers(bool send) const { return send ? maxUploads : maxDownloads; }
    void RunQueue() { StartTransfers(); }
    // Opens a row's local file with the desktop's default program.
    void OpenTransferFile(bool send, int index);
    // Gives a new queue window both row counts.
    void FillTransfersWindow();
    struct TransferInfo {
        QString profilename;
        QString remotename;
        int32_t state = 0;
        uint32_t filesopened = 0;
        uint64_t filesize = 0, filedone = 0, totaldone = 0, totalsize = 0;
        int64_t elapsed = 0;
        QString servererror;
        QString failedfile;
        QString localreason;
        int32_t iconindex = 0;
    };
    bool GetTransferInfo(bool send, int index, TransferInfo &info) const;
    const void *GetTransferIcon(bool send, int index) const;
    void RefreshTransfersWindow();

    const std::vector<scptransfer *> &Queue(bool send) const { return send ? sendQueue : receiveQueue; }
    int32_t shownSendCount = 0;
    int32_t shownReceiveCount = 0;

    // The connection's callbacks.
    bool SCPTransferOutput(SSHProtocol *protocol, const uint8_t *data, int length, bool extended);
    bool SCPTransferInput(SSHProtocol *protocol, int &length, bool &done, bool &more, uint8_t *&buffer);

    // From the socket holder.
    void ProtocolReplaced(Protocol *oldEngine, Protocol *newEngine) override;
    void ConnectionClosed(Protocol *engine, int error) override;

    // The exchange (Scpexchange.cpp).
    void TransferStarted(scptransfer *transfer);
    void TransferData(scptransfer *transfer, const uint8_t *data, size_t length);
    bool NextUploadEntry(scptransfer *transfer, bool ended);
    void SendUploadHeader(scptransfer *transfer, const QString &name);
    static QString EscapeLocalName(const QString &name);
    static QString UnescapeLocalName(const QString &name);
    // The remote command of a transfer, in the profile's encoding, for a
    // POSIX shell or a Windows server; null when its remote path cannot go
    // into that command line literally.
    static QByteArray RemoteCommand(const scptransfer *transfer, bool windows = false);

    // The temporary folder for open-after downloads (made and watched on
    // first use, made again when it has gone), or empty when there is none.
    QString GetTempFolder();
    // A finished open-after download: its file is watched for the user's saves.
    void Watch(scptransfer *transfer);
    // Whether the watched file is as a download of it left it, or one is
    // writing it now: then a change is none of the user's.
    bool WrittenByDownload(const scptransfer *watched) const;
    MonitorThread *Monitor() const { return monitor.get(); }

    // Removes a download's unfinished file; the file of its final name, if
    // any, stays as it was.
    static void DiscardPart(scptransfer *transfer);

    // Longest header or error line taken from a server.
    static constexpr int MaxLine = 4096;
    static constexpr const char *RegistryKeyPath = "Software\\Velmora Works\\Corvantel";

protected:
    // Seams filled by the window side; they do nothing here.
    virtual bool HasQueueWindow() const { return false; }
    virtual void CreateQueueWindow() {}
    virtual void SetTransferCount(bool /*send*/, int /*count*/) {}
    virtual void ShowLastTransfer(bool /*send*/) {}
    virtual void EnableTidyUp(bool /*send*/, bool /*enabled*/) {}
    virtual void RefreshRow(bool /*send*/, int /*index*/) {}
    virtual void OpenLocalFile(scptransfer *, const QString & /*openwith*/) {}
    virtual void BroadcastUploadFinished(scptransfer *) {}

private:
    void Queue(scptransfer *transfer);
    // Gives a transfer's connection its command and the callbacks that
    // serve it; a null command ends the connection instead.
    void SetTransferCommand(SSHProtocol *engine, const scptransfer *transfer, const QByteArray &command);
    // Ends a transfer whose remote path no command line of its server takes.
    static void PathRefused(scptransfer *transfer);
    void EndTransfer(scptransfer *transfer, int32_t state, const QString &error = QString());
    // Ends the transfer at a local file or folder that cannot be used.
    void LocalFailure(scptransfer *transfer, const QString &path);
    // Ends the transfer at a name the source must not send.
    void NameRefused(scptransfer *transfer, const QString &name);
    // The temporary file of a download: made, given its final name, or
    // removed (an existing file of the final name stays as it was).
    bool OpenPart(scptransfer *transfer, const QString &path, uint32_t mode);
    bool FinishPart(scptransfer *transfer);
    // The last byte of a file's data has been written; false when the
    // transfer ended there.
    bool EndOfData(scptransfer *transfer);
    // Ends a connection that is still being set up: it has nothing to
    // finish.
    void CloseAtOnce(Protocol *engine);
    void CloseLocalFile(scptransfer *transfer);
    // Closes a download's local file, noting how it was left; false when
    // the close failed.
    static bool CloseNoted(scptransfer *transfer);
    void CloseSearches(scptransfer *transfer);
    void DownloadData(scptransfer *transfer, const uint8_t *data, size_t length);
    void DownloadLine(scptransfer *transfer);
    void UploadAnswers(scptransfer *transfer, const uint8_t *data, size_t length);
    void KeepErrorOutput(scptransfer *transfer, const uint8_t *data, size_t length);
    bool OpenUploadFile(scptransfer *transfer, const QString &path);
    void Send(scptransfer *transfer, const QByteArray &bytes);
    void Refused(scptransfer *transfer, const QByteArray &line);
    // An error line cut off by the connection's end still ends the transfer
    // with its text.
    bool TakePendingErrorLine(scptransfer *transfer);

    std::vector<scptransfer *> sendQueue;
    std::vector<scptransfer *> receiveQueue;
    int32_t maxUploads = 1;
    int32_t maxDownloads = 1;
    bool ending = false; // CancelAll has run
    // Hands an ended connection's engine back to the socket holder, which
    // then finishes and frees it (as it would for a closed window).
    void Reap(Protocol *engine);

    // The connections' askers. An engine asks its asker until it is freed,
    // which the socket holder may put off; they go with the engine form.
    std::vector<Interactor *> askers;
    // Runs the reaping once the holder's handlers have returned; calls still
    // queued when the form goes are dropped with it.
    QObject reaper;

    QString tempFolder;
    std::unique_ptr<MonitorThread> monitor;
};
