/*
 * Takes uploads and downloads from a request to a final state. A request becomes a
 * reference-counted record in one of two queues; StartTransfers starts queued records as far as
 * the limits allow, each with an SSH engine of its own. The engine's callbacks carry no record:
 * they find it again through its protocol pointer, which therefore has to be right before the
 * engine starts and is cleared when it ends. ConnectionClosed judges the result, has the engine
 * reaped later and calls StartTransfers again, so one ending makes room for the next start. Adding
 * or restarting only queues; StartTransfers must be called afterwards.
 */
#include "scp/Scphandler.h"

#include "core/Profile.h"
#include "core/Util.h"
#include "platform/Registry.h"
#include "protocols/Ssh.h"
#include "protocols/Sshcommand.h"
#include "core/Interactor.h"
#include "scp/Monitorthread.h"
#include "scp/Scpremote.h"
#include "session/Termengine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace {

// Local paths are split at "/" only; a trailing one names the same entry.
QString WithoutTrailingSlashes(const QString &path)
{
    // The size check keeps the root: "/" stays "/", while "/tmp/a//" becomes "/tmp/a".
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return trimmed;
}

// An empty folder would become "/", the root, so callers rule out an empty one first.
QString FolderWithSlash(const QString &folder)
{
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

// The remote name of a download as the file it is written to: cut at the
// last "/", or, in a path without one, at the last "\" or ":".
QString RemoteBaseName(const QString &remote)
{
    // "/var/log/a:b" gives "a:b", since a "/" takes precedence; "C:\logs\x.txt" gives "x.txt".
    // Without a separator the cut is -1 and the whole name is returned; for "/" alone the result
    // is empty.
    const QString path = WithoutTrailingSlashes(remote);
    qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
    if (cut < 0)
        cut = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char(':')));
    return path.mid(cut + 1);
}

QString LocalBaseName(const QString &local)
{
    const QString path = WithoutTrailingSlashes(local);
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Per process, as the run-time's temporary-name generator counts.
int tempNameCounter = 0;

} // namespace

bool SCPLocalFile::Close()
{
    if (handle < 0)
        return true;
    // The handle is set to -1 before the result is known, so a second call returns true and cannot
    // close a descriptor number that has been reused since. The result matters after writing, as
    // some write errors are reported only by close.
    return ::close(std::exchange(handle, -1)) == 0;
}

void SCPFolderCloser::operator()(DIR *folder) const
{
    if (folder)
        closedir(folder);
}

// Gives up one reference; only the last one deletes the record. The queue holds one, and the
// folder monitor's watch list can hold a record after its queue has dropped it. Null is accepted.
void ReleaseTransfer(scptransfer *transfer)
{
    if (!transfer || --transfer->refcount > 0)
        return;
    // A download still under way when the program ends leaves nothing.
    SCPHandler::DiscardPart(transfer);
    // The record's own copy, made with CopyProfile when it was queued. The engine was given a
    // separate copy.
    FreeProfiles(transfer->profile);
    delete transfer; // its local file and folder searches close with it
}

SCPHandler::SCPHandler()
{
    platform::RegistryKey key;
    if (key.OpenKeyReadOnly(QString::fromLatin1(RegistryKeyPath))) {
        const auto downloads = key.ReadInteger(QStringLiteral("SCPMaxDownloads"));
        const auto uploads = key.ReadInteger(QStringLiteral("SCPMaxUploads"));
        // Both values must be there: if just one is stored, both limits keep their defaults.
        if (downloads && uploads) {
            maxDownloads = int32_t(*downloads);
            maxUploads = int32_t(*uploads);
        }
    }
}

// The order of the steps matters. Each record's protocol pointer is cleared before its engine is
// closed, so the ConnectionClosed this sets off finds no record, judges nothing and starts no
// queued transfer. Records are released after the engines are closed, and the askers go last
// because engines may use them until the holder has let go.
SCPHandler::~SCPHandler()
{
    // The watcher first: it may hold records and hands names to us.
    monitor.reset();
    // Running transfers end with the program: their connections close now
    // (they would call back into this engine), and downloads leave nothing
    // unfinished behind (ReleaseTransfer).
    if (GetSocketHolder && GetSocketHolder())
        for (auto *queue : {&sendQueue, &receiveQueue})
            for (scptransfer *transfer : *queue)
                if (Protocol *engine = std::exchange(transfer->protocol, nullptr))
                    CloseAtOnce(engine);
    // Connections still held (ended and not yet reaped) are finished by the
    // holder now, while their askers still exist.
    if (GetSocketHolder)
        if (SocketHolder *holder = GetSocketHolder())
            holder->DetachWindow(this);
    for (auto *queue : {&sendQueue, &receiveQueue})
        for (scptransfer *transfer : *queue)
            ReleaseTransfer(transfer);
    for (Interactor *asker : askers)
        delete asker;
}

namespace {

// The owner an ended engine is detached from, one at a time.
class Reaped : public SCPHandlerSocketOwner {
public:
    // Empty on purpose: by the time an engine gets this owner, ConnectionClosed has already dealt
    // with its record.
    void ProtocolReplaced(Protocol *, Protocol *) override {}
    void ConnectionClosed(Protocol *, int) override {}
};

} // namespace

void SCPHandler::CloseAtOnce(Protocol *engine)
{
    // Without a holder, or with one of another kind, no entry can be looked up and the engine is
    // merely asked to shut down.
    auto *holder = dynamic_cast<AppFormSocketHolder *>(GetSocketHolder ? GetSocketHolder() : nullptr);
    const std::shared_ptr<sockown> entry = holder ? holder->FindByProtocol(engine) : nullptr;
    if (!entry) {
        engine->Shutdown();
        return;
    }
    // As the holder ends a connection whose socket closed: the socket goes
    // now, an answer of a lookup still under way is ignored, and this
    // engine hears of the end (ConnectionClosed) and reaps it.
    entry->ConnectionClosed(*holder, 0);
}

void SCPHandler::Reap(Protocol *engine)
{
    if (!engine || !GetSocketHolder)
        return;
    // Not from inside the holder's report of the end: it still uses its
    // entry afterwards.
    QMetaObject::invokeMethod(
        &reaper,
        [this, engine] {
            // Asked for again here, as the holder may have gone between the posting of this call
            // and its running.
            SocketHolder *holder = GetSocketHolder();
            if (!holder)
                return;
            Reaped owner;
            // Detaching works by owner. Moving the engine to a temporary owner first limits the
            // detaching to this one engine; detaching this handler itself would take the running
            // transfers along.
            holder->AttachSCPHandler(engine, &owner);
            holder->DetachWindow(&owner);
        },
        Qt::QueuedConnection);
}

// ---------------------------------------------------------------- queueing

bool SCPHandler::AddTransfer(const SCPRequest &request)
{
    const _conprofile *profile = request.profile;
    const QString &source = request.source;
    const bool download = request.download;
    // An empty destination is allowed only with openafter, where a temporary subfolder takes its
    // place.
    if (!profile || source.isEmpty() || (request.destination.isEmpty() && !request.openafter))
        return false;
    // An upload is refused while the same source is still waiting or under way. The test relies on
    // the order of the state values and compares the text alone: "/tmp/a" and "/tmp/a/" count as
    // different. Downloads are not checked.
    if (!download)
        for (const scptransfer *queued : sendQueue)
            if (queued->state <= SCPState::Transferring && queued->localbase == source)
                return false;
    QString target = request.destination;
    QString subfolder;
    if (request.openafter) {
        const QString temp = GetTempFolder();
        if (temp.isEmpty())
            return false;
        // The file goes into a subfolder made for this request, so that two downloads of the same
        // name do not meet in one place. GetTempFolder has already set up the monitor that will
        // watch it.
        subfolder = MakeTempSubfolder(temp, tempNameCounter);
        if (subfolder.isEmpty())
            return false;
        target = FolderWithSlash(temp) + subfolder;
    }

    auto *transfer = new scptransfer;
    transfer->refcount = 1;
    transfer->source = source;
    transfer->destination = request.destination;
    // Only the local name of a download is escaped. The remotename below keeps the name as
    // requested, because that is what the server has to be asked for.
    const QString base = download ? EscapeLocalName(RemoteBaseName(source)) : LocalBaseName(source);
    // With openafter the name is relative to the watched temporary folder: subfolder "x1" and file
    // "a.txt" give "x1/a.txt".
    transfer->watchname = request.openafter ? subfolder + QLatin1Char('/') + base : base;
    if (download) {
        // For a download localbase is the folder and localfile the full path: "/var/log/a.txt"
        // fetched to "/home/u" gives "/home/u/" and "/home/u/a.txt". For an upload both are the
        // source, and the remote side is split into name and folder: "/home/u/a.txt" sent to
        // "/srv" gives "a.txt" and "/srv".
        transfer->localbase = FolderWithSlash(target);
        transfer->localfile = transfer->localbase + base;
        transfer->remotename = source;
    } else {
        transfer->localbase = transfer->localfile = source;
        transfer->remotename = base;
        transfer->remotedir = target;
    }
    transfer->profilename = profile->name;
    // A size from the caller is taken as it is. Otherwise only an upload can be measured here, and
    // a failing stat does not refuse the request: the size just keeps its default.
    if (request.size) {
        transfer->filesize = *request.size;
    } else if (!download) {
        struct stat info {};
        // The trailing slashes have to go, since stat fails for a plain file written as "a.txt/".
        if (::stat(QFile::encodeName(WithoutTrailingSlashes(source)).constData(), &info) == 0) {
            transfer->filesize = uint64_t(info.st_size);
            transfer->isfolder = S_ISDIR(info.st_mode);
        }
    }
    transfer->profile = CopyProfile(profile);
    transfer->download = download;
    transfer->icon = request.icon;
    transfer->openafter = request.openafter;
    transfer->sharesource = request.sharesource;
    if (!request.openwith.isEmpty())
        transfer->openwith = request.openwith;
    Queue(transfer);
    return true;
}

void SCPHandler::Queue(scptransfer *transfer)
{
    (transfer->download ? receiveQueue : sendQueue).push_back(transfer);
}

void SCPHandler::StartTransfers()
{
    if (ending)
        return;
    // Opens the window only if a queue has grown past the count last shown, so a window the user
    // closed does not come back merely because a transfer starts or ends.
    if (!HasQueueWindow() && (int32_t(sendQueue.size()) > shownSendCount ||
                              int32_t(receiveQueue.size()) > shownReceiveCount))
        CreateQueueWindow(); // it shows itself and takes both counts
    if (HasQueueWindow())
        for (const bool send : {true, false}) {
            int32_t &shown = send ? shownSendCount : shownReceiveCount;
            const int32_t size = int32_t(Queue(send).size());
            if (size == shown)
                continue;
            shown = size;
            SetTransferCount(send, size);
            ShowLastTransfer(send);
        }
    for (const bool send : {true, false}) {
        const auto &queue = send ? sendQueue : receiveQueue;
        int active = 0;
        bool finished = false;
        for (const scptransfer *transfer : queue) {
            active += IsActiveState(transfer->state);
            finished = finished || IsFinalState(transfer->state);
        }
        EnableTidyUp(send, finished);
        // With a limit of 3 and 2 active transfers one more may start. If the limit was lowered to
        // 1 meanwhile, the allowance is -1: nothing starts, and the running ones go on. A start
        // that fails uses up no allowance, so the next queued record gets its turn.
        int allowance = (send ? maxUploads : maxDownloads) - active;
        // A start may run a nested event loop (a question to the user), in
        // which the queue can change: walk it by index.
        for (size_t i = 0; allowance > 0 && i < queue.size(); ++i)
            if (queue[i]->state == SCPState::Queued && StartTransfer(queue[i]))
                --allowance;
    }
}

bool SCPHandler::StartTransfer(scptransfer *transfer)
{
    if (!transfer || transfer->state >= SCPState::Transferring)
        return false;
    SocketHolder *holder = GetSocketHolder ? GetSocketHolder() : nullptr;
    if (!holder || !NewInteractor)
        return false;
    // Built before anything is allocated, so a path that cannot be put into a command costs no
    // connection.
    const QByteArray command = RemoteCommand(transfer);
    if (command.isNull()) {
        PathRefused(transfer);
        return false;
    }
    // Cleared before the profile is copied, so the engine's copy starts its log-in with neither
    // marked as sent, also if an earlier attempt set them.
    transfer->profile->flags &= ~(ProfileFlag::UserNameSent | ProfileFlag::PasswordSent);
    _conprofile *copy = CopyProfile(transfer->profile);
    if (!copy)
        return false;
    Interactor *asker = NewInteractor();
    // Kept until the destructor, as the engine may put questions through it for as long as it
    // lives.
    askers.push_back(asker);
    auto *engine = new SSH(asker, false, copy);
    // Pointer and state are set before the engine is attached and started, because the callbacks
    // find the record by exactly these two. The command must be in place before Start as well,
    // since that may already run a nested event loop.
    transfer->protocol = engine;
    transfer->rowchanged = true;
    transfer->state = SCPState::Connecting;
    holder->AttachSCPHandler(engine, this);
    SetTransferCommand(engine, transfer, command);
    engine->Start();
    return true;
}

void SCPHandler::SetTransferCommand(SSHProtocol *engine, const scptransfer *transfer, const QByteArray &command)
{
    if (command.isNull()) {
        // Reached when the path was refused after the engine had been given a command: this takes
        // the command and its callbacks away again.
        engine->SetCommand(QByteArray(), SSHDataCallback(), SSHWriteCallback(), false);
        return;
    }
    // The callbacks capture this handler and not the record, which may have been released by the
    // time they run; each call looks it up anew. A download leaves the input callback empty.
    SSHWriteCallback input;
    if (!transfer->download)
        input = [this](SSHProtocol *protocol, int &size, bool &done, bool &more, uint8_t *&buffer) {
            if (!SCPTransferInput(protocol, size, done, more, buffer))
                protocol->Shutdown();
        };
    engine->SetCommand(
        command,
        [this](SSHProtocol *protocol, const uint8_t *data, int length, bool extended) {
            // A connection whose transfer was cancelled or has ended is of
            // no use any more.
            if (!SCPTransferOutput(protocol, data, length, extended) && !extended)
                protocol->Shutdown();
        },
        std::move(input), false);
}

QByteArray SCPHandler::RemoteCommand(const scptransfer *transfer, bool windows)
{
    // A download names the remote file itself, an upload the folder that receives it.
    const QString &path = transfer->download ? transfer->remotename : transfer->remotedir;
    const QString command = windows ? SCPCommands::WindowsTransfer(transfer->download, path)
                                    : SCPCommands::UnixTransfer(transfer->download, path);
    if (command.isNull())
        return QByteArray();
    // Names travel in the profile's encoding; the path must match them.
    return ToCString(command, transfer->profile);
}

void SCPHandler::PathRefused(scptransfer *transfer)
{
    const QString &path = transfer->download ? transfer->remotename : transfer->remotedir;
    // Leaving the queued state keeps StartTransfers from trying the same path again on its next
    // call.
    transfer->state = SCPState::ServerError;
    transfer->servererror = QStringLiteral("The server's command line cannot take the path '") + path.left(256) +
                            QStringLiteral("' as it is");
    transfer->rowchanged = true;
}

// Finds active records only, so data that still arrives for a cancelled transfer reaches nobody
// and makes the callback shut the connection down. As a side effect the row is marked for
// redrawing, since the callers are about to change the record.
scptransfer *SCPHandler::FindTransfer(const Protocol *protocol)
{
    for (auto *queue : {&sendQueue, &receiveQueue})
        for (scptransfer *transfer : *queue)
            if (transfer->protocol == protocol && IsActiveState(transfer->state)) {
                transfer->rowchanged = true;
                return transfer;
            }
    return nullptr;
}

// ---------------------------------------------------------------- the connection's calls

bool SCPHandler::SCPTransferOutput(SSHProtocol *protocol, const uint8_t *data, int length, bool extended)
{
    scptransfer *transfer = FindTransfer(protocol);
    if (!transfer)
        return false;
    if (extended) {
        // A negative length is raised to 0 first; converted directly to size_t it would become a
        // huge count.
        KeepErrorOutput(transfer, data, size_t(std::max(length, 0)));
        return true;
    }
    // A call without data is the sign that the command is running, not that its output has ended.
    if (length <= 0 || !data)
        TransferStarted(transfer);
    else
        TransferData(transfer, data, size_t(length));
    return true;
}

void SCPHandler::KeepErrorOutput(scptransfer *transfer, const uint8_t *data, size_t length)
{
    // Only the last line is kept, and no more of it than a header line.
    for (size_t i = 0; i < length; ++i) {
        const char c = char(data[i]);
        if (c == '\n' || c == '\r') {
            // A line end only sets a flag, and the next ordinary byte clears the old text. So
            // "one\ntwo\r\n" leaves "two", and blank lines at the end do not wipe it out. The flag
            // lives in the record, as a line may be spread over several calls.
            transfer->errorlineended = true;
            continue;
        }
        if (transfer->errorlineended) {
            transfer->errorline.clear();
            transfer->errorlineended = false;
        }
        if (transfer->errorline.size() < MaxLine)
            transfer->errorline.append(c);
    }
}

void SCPHandler::ProtocolReplaced(Protocol *oldEngine, Protocol *newEngine)
{
    for (auto *queue : {&sendQueue, &receiveQueue})
        for (scptransfer *transfer : *queue)
            if (transfer->protocol == oldEngine) {
                // From here on the callbacks arrive with the new engine, so the record has to be
                // found by it.
                transfer->protocol = newEngine;
                // Lets GetTransferInfo ask the engine how much of its input is still unsent.
                transfer->isssh2 = true;
                // The command goes out after the log-in: a Windows server
                // gets it in the form its command line reads, or not at all.
                auto *ssh = dynamic_cast<SSHProtocol *>(newEngine);
                // StartTransfer has set the Unix form. It can be replaced only as long as the
                // channel is not open, and a cancelled transfer gets no new command.
                if (ssh && ssh->IsWindowsServer() && IsActiveState(transfer->state) && !transfer->channelopen) {
                    const QByteArray command = RemoteCommand(transfer, true);
                    if (command.isNull())
                        PathRefused(transfer);
                    SetTransferCommand(ssh, transfer, command);
                }
                return;
            }
}

void SCPHandler::ConnectionClosed(Protocol *engine, int error)
{
    // Unlike FindTransfer this accepts a record in whatever state it is, because a cancelled one
    // must have its protocol pointer cleared too.
    scptransfer *transfer = nullptr;
    for (auto *queue : {&sendQueue, &receiveQueue})
        for (scptransfer *candidate : *queue)
            if (!transfer && candidate->protocol == engine)
                transfer = candidate;
    if (!transfer) {
        // A tidied-up record's connection.
        Reap(engine);
        return;
    }
    // Must be read before the next two calls, which close the file and discard the part. A file
    // still open here means that the download stopped in the middle of it.
    const bool fileOpen = transfer->localhandle.IsOpen() || !transfer->partpath.isEmpty();
    CloseLocalFile(transfer);
    DiscardPart(transfer);
    CloseSearches(transfer);
    transfer->rowchanged = true;
    // A state that is already final, such as Cancelled, is kept; the error number is then not
    // looked at.
    if (!IsFinalState(transfer->state) && !TakePendingErrorLine(transfer)) {
        int32_t state;
        // The numbers are Winsock error codes, whatever the platform. 0 is a close without an
        // error and -1 a failed lookup; an unlisted number counts as an aborted connection.
        switch (error) {
        case 0: {
            // Only an exchange that ran to its end is a finished one: a
            // command that never started, or stopped half-way, is not.
            const bool complete = transfer->download
                                      ? transfer->exchangecomplete && !fileOpen
                                      : transfer->uploadfinished && transfer->acksreceived == transfer->acksexpected &&
                                            transfer->acksreceived > 1;
            // The byte count has to be reached too: 600 of 1000 bytes is Incomplete even after an
            // orderly close. For uploads more than one acknowledgement is required, because an SCP
            // sink sends the first before it has received anything.
            state = complete && transfer->totaldone >= transfer->totalsize ? SCPState::Finished : SCPState::Incomplete;
            break;
        }
        case 10050: state = SCPState::NetworkDown; break;
        case 10053: state = SCPState::ConnectionAborted; break;
        case 10054: state = SCPState::ConnectionReset; break;
        case 10060: state = SCPState::TimedOut; break;
        case 10061:
        case 10071: state = SCPState::ConnectionRefused; break;
        case 10065: state = SCPState::HostUnreachable; break;
        case -1: state = SCPState::LookupFailed; break;
        default: state = SCPState::ConnectionAborted; break;
        }
        transfer->state = state;
        // The last line of error output explains the failure only if no error of the server has
        // been noted yet. It is decoded by the profile's UTF8 flag.
        if (state != SCPState::Finished && transfer->servererror.isNull() && !transfer->errorline.isEmpty())
            transfer->servererror = (transfer->profile && (transfer->profile->flags & ProfileFlag::UTF8))
                                        ? QString::fromUtf8(transfer->errorline)
                                        : QString::fromLatin1(transfer->errorline);
        if (state == SCPState::Finished) {
            if (transfer->download && transfer->openafter) {
                // Watched before it is opened, since the program started next may change the file
                // at once.
                Watch(transfer);
                OpenLocalFile(transfer, transfer->openwith);
            } else if (!transfer->download) {
                BroadcastUploadFinished(transfer);
            }
        }
    }
    // Cleared before the engine is reaped, so no later lookup or cancel can reach an engine that
    // is going away.
    transfer->protocol = nullptr;
    Reap(engine);
    StartTransfers();
}

// ---------------------------------------------------------------- window operations

void SCPHandler::CancelTransfer(bool send, int index)
{
    auto &queue = send ? sendQueue : receiveQueue;
    if (index < 0 || size_t(index) >= queue.size())
        return;
    scptransfer *transfer = queue[size_t(index)];
    if (IsFinalState(transfer->state))
        return;
    // Set before the connection is closed: CloseAtOnce can lead straight into ConnectionClosed,
    // which would otherwise judge the transfer Incomplete.
    transfer->state = SCPState::Cancelled;
    transfer->rowchanged = true;
    CloseLocalFile(transfer);
    DiscardPart(transfer);
    CloseSearches(transfer);
    if (transfer->protocol) {
        // Until its exec channel opens a connection does not heed a
        // shutdown: it would log in and start the command first.
        if (transfer->channelopen)
            transfer->protocol->Shutdown();
        else
            CloseAtOnce(transfer->protocol);
    }
    // The slot is free now; the connection's close comes later.
    StartTransfers();
}

void SCPHandler::CancelAll()
{
    // Has to come first. Each CancelTransfer below calls StartTransfers, which would fill the
    // freed slot with the next queued record.
    ending = true;
    for (const bool send : {true, false})
        for (size_t i = 0; i < Queue(send).size(); ++i)
            CancelTransfer(send, int(i));
}

void SCPHandler::RestartTransfer(bool send, int index)
{
    auto &queue = send ? sendQueue : receiveQueue;
    if (index < 0 || size_t(index) >= queue.size())
        return;
    const scptransfer *old = queue[size_t(index)];
    if (!IsFinalState(old->state))
        return;
    // A new record is queued at the end and the old one stays as it is, with its result. Progress,
    // errors and counters thus start from their defaults, and the monitor may go on holding the
    // old record.
    auto *transfer = new scptransfer;
    transfer->refcount = 1;
    transfer->profile = CopyProfile(old->profile);
    transfer->source = old->source;
    transfer->destination = old->destination;
    transfer->remotename = old->remotename;
    transfer->remotedir = old->remotedir;
    transfer->localfile = old->localfile;
    transfer->watchname = old->watchname;
    transfer->profilename = old->profilename;
    transfer->icon = old->icon;
    transfer->openafter = old->openafter;
    transfer->openwith = old->openwith;
    transfer->sharesource = old->sharesource;
    transfer->download = old->download;
    if (old->download) {
        // Taken from the full path again: "/home/u/a.txt" gives "/home/u/".
        transfer->localbase = FolderWithSlash(QFileInfo(old->localfile).path());
    } else {
        // The source as queued, not the folder the walk started from.
        transfer->localbase = old->localfile;
        // Measured again, as the source may have changed since it was first queued.
        struct stat info {};
        if (::stat(QFile::encodeName(WithoutTrailingSlashes(old->localfile)).constData(), &info) == 0) {
            transfer->filesize = uint64_t(info.st_size);
            transfer->isfolder = S_ISDIR(info.st_mode);
        }
    }
    Queue(transfer);
}

void SCPHandler::SwapTransfers(bool send, int index, int delta)
{
    auto &queue = send ? sendQueue : receiveQueue;
    // Both positions are checked, so moving the first row up or the last one down does nothing.
    // The order counts beyond the display: StartTransfers picks queued records from the front.
    const int other = index + delta;
    if (index < 0 || other < 0 || size_t(index) >= queue.size() || size_t(other) >= queue.size())
        return;
    std::swap(queue[size_t(index)], queue[size_t(other)]);
}

void SCPHandler::TidyUp(bool send)
{
    auto &queue = send ? sendQueue : receiveQueue;
    std::vector<scptransfer *> kept;
    for (scptransfer *transfer : queue) {
        if (!IsFinalState(transfer->state)) {
            kept.push_back(transfer);
            continue;
        }
        // A cancelled record may go while its connection is still closing. ConnectionClosed then
        // finds no record and only reaps the engine.
        ReleaseTransfer(transfer);
    }
    queue = std::move(kept);
    // Both grids follow their queues: a grid left with more rows than its
    // queue would refresh rows of other records, one with fewer would hide
    // running transfers.
    FillTransfersWindow();
}

void SCPHandler::FillTransfersWindow()
{
    // The counts are noted even without a window. If 5 records were shown and 2 remain after
    // tidying up, a new one makes 3, which is more than 2 and opens the window; against the old 5
    // it would not.
    shownSendCount = int32_t(sendQueue.size());
    shownReceiveCount = int32_t(receiveQueue.size());
    if (!HasQueueWindow())
        return;
    SetTransferCount(true, shownSendCount);
    SetTransferCount(false, shownReceiveCount);
}

void SCPHandler::SetMaxTransfers(bool send, int32_t count)
{
    (send ? maxUploads : maxDownloads) = count;
    // A higher limit takes effect at once. A lower one stops nothing that is running and only
    // holds back new starts.
    StartTransfers();
}

bool SCPHandler::GetTransferInfo(bool send, int index, TransferInfo &info) const
{
    const auto &queue = send ? sendQueue : receiveQueue;
    if (index < 0 || size_t(index) >= queue.size())
        return false;
    const scptransfer *transfer = queue[size_t(index)];
    info.profilename = transfer->profilename;
    info.remotename = transfer->remotename;
    info.state = transfer->state;
    info.filesopened = transfer->filesopened;
    info.filesize = transfer->filesize;
    info.filedone = transfer->filedone;
    info.totaldone = transfer->totaldone;
    info.totalsize = transfer->totalsize;
    if (transfer->isssh2 && IsActiveState(transfer->state))
        if (const SSHCommandSession *session = SSHCommandSession::Of(transfer->protocol)) {
            // Bytes handed to the engine count as done in the record although they may still wait
            // there. With 5000 done and 1200 unsent, 3800 is reported; the comparison keeps the
            // unsigned difference from wrapping below 0.
            const uint64_t unsent = session->UnsentInput();
            info.filedone = info.filedone > unsent ? info.filedone - unsent : 0;
            info.totaldone = info.totaldone > unsent ? info.totaldone - unsent : 0;
        }
    info.elapsed = int64_t(time(nullptr) - transfer->filestart);
    info.servererror = transfer->servererror.isNull() ? QString(QLatin1String("")) : transfer->servererror;
    info.failedfile = transfer->failedfile;
    info.localreason = transfer->localreason;
    info.iconindex = transfer->profile ? transfer->profile->icon : 0;
    return true;
}

const void *SCPHandler::GetTransferIcon(bool send, int index) const
{
    const auto &queue = send ? sendQueue : receiveQueue;
    return index >= 0 && size_t(index) < queue.size() ? queue[size_t(index)]->icon : nullptr;
}

void SCPHandler::OpenTransferFile(bool send, int index)
{
    const auto &queue = send ? sendQueue : receiveQueue;
    // Passes no program, so the record's own openwith is not used here. An index outside the queue
    // is ignored.
    if (index >= 0 && size_t(index) < queue.size())
        OpenLocalFile(queue[size_t(index)], QString());
}

void SCPHandler::RefreshTransfersWindow()
{
    for (const bool send : {true, false}) {
        const auto &queue = send ? sendQueue : receiveQueue;
        // A running transfer is redrawn on every call, because its elapsed time moves on without a
        // change to the record. The flag is cleared before the redraw, so a change made during it
        // is kept for the next call.
        for (size_t i = 0; i < queue.size(); ++i)
            if (queue[i]->rowchanged || queue[i]->state == SCPState::Transferring) {
                queue[i]->rowchanged = false;
                RefreshRow(send, int(i));
            }
    }
}

// ---------------------------------------------------------------- the temporary folder

QString SCPHandler::GetTempFolder()
{
    // The known folder is reused only while its monitor is still watching and a fresh search gives
    // the same folder.
    if (monitor && monitor->Watching() && FindTempFolder() == tempFolder)
        return tempFolder;
    // First use, or the folder (or its watcher) has gone: find it again and
    // watch it anew. Files of a folder that has gone are no longer watched.
    std::vector<scptransfer *> watched = monitor ? monitor->TakeWatchList() : std::vector<scptransfer *>();
    monitor.reset();
    const QString found = FindTempFolder();
    // If just the watcher had ended, the same folder is found and the watched records pass to the
    // new monitor with their references. If the folder is another one or none, those references
    // are given up here.
    if (found != tempFolder || found.isEmpty()) {
        for (scptransfer *transfer : watched)
            ReleaseTransfer(transfer);
        watched.clear();
    }
    tempFolder = found;
    if (found.isEmpty()) {
        return QString();
    }
    monitor = std::make_unique<MonitorThread>(found, this);
    monitor->SetWatchList(std::move(watched));
    return tempFolder;
}

void SCPHandler::Watch(scptransfer *transfer)
{
    // The monitor exists once GetTempFolder has succeeded; without one the record is simply not
    // watched.
    if (monitor)
        monitor->Watch(transfer);
}

// Tells whether the file on disk is still as a download left it, so that the program's own writing
// is not taken for a change by the user. Size, inode, device and modification time must all match
// what was noted at closing.
bool SCPHandler::WrittenByDownload(const scptransfer *watched) const
{
    struct stat info {};
    const bool present = ::stat(QFile::encodeName(watched->localfile).constData(), &info) == 0;
    // Joined into nanoseconds, so two writes within one second can be told apart: 1 s and 500 ns
    // give 1000000500. If stat failed these are zeros, and present keeps them from matching.
    const int64_t mtime = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    const auto leftIt = [&](const scptransfer *download) {
        return download->closenoted && present && download->closedsize == uint64_t(info.st_size) &&
               download->closedinode == uint64_t(info.st_ino) && download->closeddevice == uint64_t(info.st_dev) &&
               download->closedmtime == mtime;
    };
    if (leftIt(watched))
        return true;
    // Another record can write the same path, for instance a restarted download. While it is
    // active the file counts as its work, whatever the noted values say.
    for (const scptransfer *download : receiveQueue)
        if (download->localfile == watched->localfile && (IsActiveState(download->state) || leftIt(download)))
            return true;
    return false;
}
