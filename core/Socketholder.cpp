/*
 * Routes socket events and host-lookup answers to the engine they belong to, and ends connections
 * and engines in an order that survives dialogs and nested messages. The shared table of entries
 * ties an engine to its sockets, its pending lookups and the window that owns it; an event finds
 * its entry by socket number or lookup id, then calls the engine under an EngineCall. Ends of the
 * main connection meet in ConnectionClosed, which tells the owner before a dialog is shown.
 * Outside code may run during these calls, so entries are looked up again afterwards, and
 * deletions wait until no handler of that engine is running.
 */
#include "core/Socketholder.h"

#include "core/Interactor.h"
#include "core/LookupThread.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Protocol.h"

#include <QDebug>
#include <QObject>

#include <algorithm>

using platform::SOCKET;

// Marks an engine's handler as running for as long as the object lives. A
// deletion of the engine asked for meanwhile waits until the outermost such
// call has returned; then the holder carries it out.
class EngineCall {
public:
    EngineCall(AppFormSocketHolder &holder, Protocol *engine) : holder(holder), engine(engine) { Enter(engine); }
    ~EngineCall()
    {
        // The count must drop before the deletions run: RunPendingDeletions skips engines still
        // listed as busy, so in the other order the outermost call would leave its own engine
        // waiting.
        Leave(engine);
        holder.RunPendingDeletions();
    }
    EngineCall(const EngineCall &) = delete;
    EngineCall &operator=(const EngineCall &) = delete;

    // The engine handed the connection to `successor` (or ended itself, null)
    // and no longer exists: stop tracking it without touching it. A deletion
    // that was waiting for it now applies to the successor.
    void Replaced(Protocol *successor)
    {
        // The old pointer serves only for comparisons from here on. The successor is entered
        // before any deletion can run, so it is protected for the rest of the handler, just as its
        // predecessor was.
        Protocol *old = engine;
        Leave(old);
        engine = successor;
        Enter(successor);
        auto &pending = holder.pendingDeletions;
        for (auto &p : pending)
            if (p.engine == old) {
                p.engine = successor;
                p.kind = ProtocolKind::SSH2;
            }
        // With a null successor the renaming above leaves deletions that name no engine. They are
        // dropped, since the engine has already ended itself.
        pending.erase(std::remove_if(pending.begin(), pending.end(), [](const auto &p) { return !p.engine; }),
                      pending.end());
        // Nothing may name the dead engine any more.
        holder.ForgetProtocol(old);
    }

private:
    void Enter(Protocol *e)
    {
        if (!e)
            return;
        // One record per engine with a nesting count. If a handler opens a dialog and another
        // message reaches the same engine, the depth goes 1, 2, 1, 0, and only the last step makes
        // the engine deletable.
        for (auto &b : holder.busy)
            if (b.engine == e) {
                ++b.depth;
                return;
            }
        holder.busy.push_back({e, 1});
    }
    void Leave(Protocol *e)
    {
        if (!e)
            return;
        auto &busy = holder.busy;
        for (auto it = busy.begin(); it != busy.end(); ++it)
            if (it->engine == e) {
                if (--it->depth == 0)
                    busy.erase(it);
                return;
            }
    }

    AppFormSocketHolder &holder;
    Protocol *engine;
};

namespace {

// The scroll-back state the session window's scroll bar shows.
struct ScrollState {
    int viewTop = 0;
    int emptyLines = 0;
    bool operator==(const ScrollState &) const = default;
};

ScrollState ScrollOf(const Protocol *engine)
{
    ScrollState scroll;
    // The returned flag is not needed here: the base version writes nothing, so an engine without
    // a terminal keeps 0 and 0, and two such readings compare equal.
    if (engine)
        engine->ScrollPosition(scroll.viewTop, scroll.emptyLines);
    return scroll;
}

bool HasTerminal(const Protocol *engine)
{
    int viewTop = 0, emptyLines = 0;
    return engine && engine->ScrollPosition(viewTop, emptyLines);
}

// A copy of the engine's profile for the dialogs that follow a connection's
// end: the engine may be deleted while they are open.
struct ProfileCopy {
    explicit ProfileCopy(const Protocol *engine)
        : profile(engine && engine->profile ? CopyProfile(engine->profile) : nullptr)
    {
    }
    ~ProfileCopy() { FreeProfiles(profile); }
    ProfileCopy(const ProfileCopy &) = delete;
    ProfileCopy &operator=(const ProfileCopy &) = delete;
    _conprofile *profile;
};

} // namespace

// ---------------------------------------------------------------- sockown

sockown::sockown(int32_t kind) : protocolKind(kind) {}

// Closes the engine's sockets, tells the owner, and returns whether the owner should be asked to
// close: true for a session window, the form's own answer for an SCP form, false otherwise. The
// caller must hold a shared pointer to this entry, because the calls made here can lead to its
// removal from the table.
bool sockown::ConnectionClosed(AppFormSocketHolder &holder, int error)
{
    // The EngineCall ends with this block, so a deletion requested while the sockets close can be
    // carried out before the owner is told. That is why `protocol` is read afresh below instead of
    // passing on `engine`.
    if (Protocol *engine = protocol) {
        EngineCall call(holder, engine);
        engine->CloseSockets();
    }
    sock = platform::INVALID_SOCKET;
    // An answer to an older lookup must not start a connection now.
    lookupId = holder.NextId();

    bool closeOwner = false;
    switch (owner ? ownerKind : OwnerKind::None) {
    case OwnerKind::SessionWindow:
        static_cast<SessionSocketOwner *>(owner)->ConnectionClosed();
        closeOwner = true;
        break;
    case OwnerKind::SCPForm:
        closeOwner = static_cast<SCPFormSocketOwner *>(owner)->ConnectionClosed(protocol, error);
        break;
    case OwnerKind::SCPHandler:
        static_cast<SCPHandlerSocketOwner *>(owner)->ConnectionClosed(protocol, error);
        break;
    default:
        break;
    }
    // An owner that is still attached keeps the engine alive after the connection has ended. The
    // engine goes here only if the owner detached itself while it was being told.
    DeleteIfUnused(holder);
    return closeOwner;
}

void sockown::DeleteProtocol(AppFormSocketHolder &holder)
{
    // Engine and kind are copied to locals because ForgetProtocol clears `protocol` in this very
    // entry before DeleteEngine needs them.
    Protocol *engine = protocol;
    if (!engine)
        return;
    const int32_t kind = protocolKind;
    if (owner && ownerKind == OwnerKind::SessionWindow)
        static_cast<SessionSocketOwner *>(owner)->SetProtocol(nullptr);
    // Forgotten first, so that no message reaches an engine that is being
    // finished.
    holder.ForgetProtocol(engine);
    holder.DeleteEngine(engine, kind);
}

void sockown::DetachOwner(AppFormSocketHolder &holder)
{
    // Cleared before anything else is called, so that whatever the engine triggers below no longer
    // finds the departing window in this entry.
    owner = nullptr;
    ownerKind = OwnerKind::None;
    if (Protocol *engine = protocol) {
        if (Interactor *asker = engine->GetInteractor())
            asker->ForgetSessionWindow();
        // Nobody is left to show what the connection still brings: an
        // engine that has said its goodbye lets its socket close on its own,
        // dropping what it reads.
        if (sock != platform::INVALID_SOCKET) {
            // This scope must close before DeleteIfUnused. Inside it the engine counts as busy,
            // and its deletion would only be queued. The second test below guards against
            // OwnerGone having changed which engine the entry names.
            EngineCall call(holder, engine);
            if (engine->OwnerGone() && protocol == engine)
                sock = platform::INVALID_SOCKET;
        }
    }
    DeleteIfUnused(holder);
}

void sockown::DeleteIfUnused(AppFormSocketHolder &holder)
{
    // Either a socket or an owner is enough to keep the engine: a window may outlive its
    // connection, and a connection may outlive its window until the server closes it.
    if (sock == platform::INVALID_SOCKET && !owner)
        DeleteProtocol(holder);
}

// ---------------------------------------------------------------- holder

AppFormSocketHolder::AppFormSocketHolder(QObject *home)
    : home(home), lookups(std::make_unique<LookupReceiver>()), later(std::make_unique<QObject>())
{
}

AppFormSocketHolder::~AppFormSocketHolder()
{
    // Answers still on their way are dropped with the receiver, posted ends
    // of failed connections with theirs.
    lookups.reset();
    later.reset();
    failures.clear();
    // The entries are moved aside so that nothing called during the shutdown can find an engine
    // through the table, while the shared pointers keep them readable for the loop.
    auto remaining = entries;
    entries.clear();
    for (auto &e : remaining)
        if (Protocol *engine = e->protocol) {
            ForgetProtocol(engine);
            pendingDeletions.push_back({engine, e->protocolKind});
        }
    // No handler is waited for any more. With the busy list empty, RunPendingDeletions passes over
    // none of the engines just queued.
    busy.clear();
    RunPendingDeletions();
    // ReleaseInteractor takes the Interactors of deleted engines off this list, so the loop
    // deletes only those that remain and none twice.
    for (Interactor *asker : travellingInteractors)
        delete asker;
    travellingInteractors.clear();
}

// Finds the engine's entry or creates one. An existing entry keeps its kind, whatever is passed;
// callers that want to change it do so themselves. A new entry has no kind to keep, so KeepKind
// becomes SSH there.
std::shared_ptr<sockown> AppFormSocketHolder::Entry(Protocol *engine, int32_t kind)
{
    if (auto e = FindByProtocol(engine))
        return e;
    auto e = std::make_shared<sockown>(kind == ProtocolKind::KeepKind ? ProtocolKind::SSH : kind);
    e->protocol = engine;
    entries.push_back(e);
    return e;
}

// Records a socket for an engine. The main socket creates the entry if needed and replaces the
// previous number; passing INVALID_SOCKET is how OpenMainSocket takes a number back. Extra
// sockets, listening or channel, are added to lists and need an entry that already exists,
// otherwise the result is false.
bool AppFormSocketHolder::AddSocket(SOCKET socket, Protocol *engine, bool listening, bool extra, int32_t kind)
{
    if (!extra) {
        auto e = Entry(engine, kind);
        e->sock = socket;
        if (kind != ProtocolKind::KeepKind)
            e->protocolKind = kind;
        return true;
    }
    auto e = FindByProtocol(engine);
    if (!e)
        return false;
    (listening ? e->listenSockets : e->channelSockets).push_back(socket);
    return true;
}

void AppFormSocketHolder::Attach(Protocol *engine, SocketOwner *owner, int32_t ownerKind, int32_t kind)
{
    auto e = FindByProtocol(engine);
    if (!e)
        e = Entry(engine, kind);
    else if (kind != ProtocolKind::KeepKind)
        e->protocolKind = kind;
    // Owner and kind must be set together and agree: later calls pick a static_cast by
    // `ownerKind`, and a kind that does not match the object's real class would make that cast
    // undefined.
    e->owner = owner;
    e->ownerKind = ownerKind;
}

void AppFormSocketHolder::AttachSessionWindow(Protocol *engine, SessionSocketOwner *window, int32_t kind)
{
    // Listing an Interactor here makes the holder responsible for deleting it, once its engine is
    // gone or in the destructor. It is listed once even if the window is attached again. The SCP
    // attachments do not list theirs, so ReleaseInteractor leaves those alone.
    Attach(engine, window, OwnerKind::SessionWindow, kind);
    // The window's Interactor goes with the engine from now on.
    if (engine)
        if (Interactor *asker = engine->GetInteractor())
            if (std::find(travellingInteractors.begin(), travellingInteractors.end(), asker) ==
                travellingInteractors.end())
                travellingInteractors.push_back(asker);
}

void AppFormSocketHolder::AttachSCPForm(Protocol *engine, SCPFormSocketOwner *window)
{
    Attach(engine, window, OwnerKind::SCPForm, ProtocolKind::SSH);
}

void AppFormSocketHolder::AttachSCPHandler(Protocol *engine, SCPHandlerSocketOwner *form)
{
    Attach(engine, form, OwnerKind::SCPHandler, ProtocolKind::SSH);
}

// Chooses the message number under which the socket's events come back to SocketMessage. Telnet
// and SSH main sockets share one number, because the entry found by socket already leads to the
// right engine.
bool AppFormSocketHolder::AsyncSelect(SOCKET socket, int type, uint32_t events)
{
    uint32_t message;
    switch (type) {
    case SocketType::TelnetMain:
    case SocketType::SSHMain: message = SocketMessage::Session; break;
    case SocketType::SSH1Channel: message = SocketMessage::SSH1Channel; break;
    case SocketType::SSH1ChannelConnecting: message = SocketMessage::SSH1ChannelConnect; break;
    case SocketType::SSH1Listening: message = SocketMessage::SSH1Listen; break;
    case SocketType::SSH2Channel: message = SocketMessage::SSH2Channel; break;
    case SocketType::SSH2ChannelConnecting: message = SocketMessage::SSH2ChannelConnect; break;
    case SocketType::SSH2Listening: message = SocketMessage::SSH2Listen; break;
    // The error code is set as a failed system call would set it, since OpenMainSocket reads
    // WSAGetLastError after a false result.
    default: platform::WSASetLastError(platform::WSAEINVAL); return false;
    }
    return platform::WSAAsyncSelect(socket, this, message, events);
}

// Starts a lookup whose answer comes back by id. A main lookup overwrites the entry's single id,
// so an answer to an earlier one is ignored. Channel lookups are collected in a list, because
// several forwarded connections can be resolving at once, and they need an entry that already
// exists.
bool AppFormSocketHolder::LookupHost(Protocol *engine, int32_t kind, uint16_t port, const QByteArray &host,
                                     int32_t lookupId, bool channel)
{
    if (!channel) {
        Entry(engine, kind)->lookupId = lookupId;
        new LookupThread(
            false, [this](int32_t id, int error, const addrinfo *addresses) { HostLookupDone(id, error, addresses); },
            lookups.get(), port, host, lookupId);
        return true;
    }
    auto e = FindByProtocol(engine);
    if (!e)
        return false;
    e->channelLookupIds.push_back(lookupId);
    new LookupThread(
        false, [this](int32_t id, int error, const addrinfo *addresses) { ChannelLookupDone(id, error, addresses); },
        lookups.get(), port, host, lookupId);
    return true;
}

void AppFormSocketHolder::ResolveOriginator(Protocol *, const sockaddr_storage *, int) {}

void AppFormSocketHolder::Detach(SocketOwner *window)
{
    if (!window)
        return;
    // A copy is walked because DetachOwner can delete an engine, and code run by that may change
    // `entries`. The shared pointers keep each entry alive until the loop has passed it.
    const auto snapshot = entries;
    for (auto &e : snapshot)
        if (e->owner == window)
            e->DetachOwner(*this);
    RemoveUnusedEntries();
}

void AppFormSocketHolder::DetachWindow(SocketOwner *window) { Detach(window); }
void AppFormSocketHolder::DetachSCPForm(SocketOwner *window) { Detach(window); }

bool AppFormSocketHolder::PurgeClosed(SOCKET socket)
{
    // The socket is about to be closed; its number may come back at once
    // for another socket, which must not be taken for this one.
    if (socket != platform::INVALID_SOCKET) {
        // A zero event mask cancels the notifications. Only the channel and listening lists are
        // cleaned here; the main `sock` of an entry is left as it is.
        platform::WSAAsyncSelect(socket, this, 0, 0);
        for (auto &e : entries) {
            std::erase(e->channelSockets, socket);
            std::erase(e->listenSockets, socket);
        }
    }
    RemoveUnusedEntries();
    return true;
}

void AppFormSocketHolder::RemoveUnusedEntries()
{
    // A null engine is the mark for removal, set by ForgetProtocol and TakeSuccessor. This erases
    // from `entries`, so it must not be called from a loop over that list.
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const auto &e) { return !e->protocol; }),
                  entries.end());
}

// Compares the pointer without following it, so it may also be called for an engine that no longer
// exists. The entries stay in the table without an engine until RemoveUnusedEntries runs.
void AppFormSocketHolder::ForgetProtocol(Protocol *engine)
{
    if (!engine)
        return;
    // A failure posted for it must not reach whatever takes its address next.
    std::erase_if(failures, [engine](const Failure &f) { return f.engine == engine; });
    for (auto &e : entries)
        if (e->protocol == engine)
            e->protocol = nullptr;
}

int32_t AppFormSocketHolder::NextId() { return lookupCounter++; }

void AppFormSocketHolder::ReleaseInteractor(Interactor *interactor)
{
    // Only Interactors listed by AttachSessionWindow are deleted. Null, one already released, or
    // one that belongs to somebody else is not found and nothing happens.
    auto it = std::find(travellingInteractors.begin(), travellingInteractors.end(), interactor);
    if (it == travellingInteractors.end())
        return;
    travellingInteractors.erase(it);
    delete interactor;
}

// Called for an engine whose connection attempt or socket has failed. It only notes the failure
// and posts RunFailure, which later goes through the same EndConnection as an end reported by the
// socket.
void AppFormSocketHolder::ConnectionFailed(Protocol *engine, const QString &reason)
{
    if (!engine)
        return;
    // The socket is closed already and its number may come back at once for
    // another connection: the entry lets go of it now.
    if (auto e = FindByProtocol(engine))
        e->sock = platform::INVALID_SOCKET;
    // The first reason stands. A second failure reported before the posted call has run is
    // dropped, so the owner hears of one end and not two.
    for (const Failure &f : failures)
        if (f.engine == engine)
            return;
    failures.push_back({engine, reason});
    // The rest runs outside the engine's handler: telling the owner and the
    // dialog must not happen under its feet.
    QMetaObject::invokeMethod(later.get(), [this, engine] { RunFailure(engine); }, Qt::QueuedConnection);
}

void AppFormSocketHolder::RunFailure(Protocol *engine)
{
    // The failure is found by the engine's address, which is not followed. If the engine was
    // forgotten in the meantime, ForgetProtocol has erased the record and nothing is left to do.
    auto it = std::find_if(failures.begin(), failures.end(), [engine](const Failure &f) { return f.engine == engine; });
    if (it == failures.end())
        return;
    const QString reason = it->reason;
    // Erased before EndConnection, which can open a dialog: `it` would not survive changes made to
    // the list meanwhile. The non-zero error passed on makes EndConnection treat this as a failure
    // and not as an orderly close.
    failures.erase(it);
    if (auto e = FindByProtocol(engine))
        EndConnection(e, platform::WSAECONNABORTED, reason);
}

// Queues the deletion and carries it out at once if no handler of the engine is running. Otherwise
// the destructor of the outermost EngineCall does it. The caller must have removed the engine from
// the entries already, as DeleteProtocol does.
void AppFormSocketHolder::DeleteEngine(Protocol *engine, int32_t kind)
{
    const bool running =
        std::any_of(busy.begin(), busy.end(), [engine](const Busy &b) { return b.engine == engine; });
    const bool queued = std::any_of(pendingDeletions.begin(), pendingDeletions.end(),
                                    [engine](const PendingDeletion &p) { return p.engine == engine; });
    // One request per engine is enough; a second record would lead to deleting the same object
    // twice.
    if (!queued)
        pendingDeletions.push_back({engine, kind});
    if (!running) {
        RunPendingDeletions();
        return;
    }
    // A handler of the engine waits in a question to the user: that question
    // has no connection behind it any more, and the deletion waits for the
    // handler to return.
    if (Interactor *asker = engine->GetInteractor())
        while (asker->AbortDialog()) {
        }
}

void AppFormSocketHolder::RunPendingDeletions()
{
    // Finish can run a modal loop; deletions asked for meanwhile are picked
    // up by this loop, not started a second time.
    if (deleting)
        return;
    deleting = true;
    for (;;) {
        // The search starts from the beginning in each round because Finish and the destructor can
        // add or remove requests, which invalidates iterators. Busy engines are passed over; their
        // EngineCall comes back here when it ends.
        auto it = std::find_if(pendingDeletions.begin(), pendingDeletions.end(), [this](const PendingDeletion &p) {
            return std::none_of(busy.begin(), busy.end(), [&p](const Busy &b) { return b.engine == p.engine; });
        });
        if (it == pendingDeletions.end())
            break;
        Protocol *engine = it->engine;
        pendingDeletions.erase(it);
        // Fetched while the engine still exists, because it is released only after the deletion,
        // so the engine's destructor can still use it.
        Interactor *asker = engine->GetInteractor();
        // The destructor is virtual, so the engine goes as its own class
        // whatever kind was recorded. One that refuses (a dialog of it is
        // still open) deletes itself later and gives its Interactor back
        // through ReleaseInteractor.
        if (engine->Finish()) {
            delete engine;
            ReleaseInteractor(asker);
        }
    }
    deleting = false;
}

// ---------------------------------------------------------------- lookups

std::shared_ptr<sockown> AppFormSocketHolder::FindBySocket(SOCKET socket) const
{
    // Newest entry first, so a number the system has reused leads to the latest connection.
    // Callers must pass a real number: INVALID_SOCKET is not filtered here and would match an
    // entry whose socket has gone.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if ((*it)->sock == socket)
            return *it;
    return nullptr;
}

std::shared_ptr<sockown> AppFormSocketHolder::FindByProtocol(const Protocol *engine) const
{
    // Without this test a null pointer would match an entry that has lost its engine and only
    // waits to be removed.
    if (!engine)
        return nullptr;
    for (auto &e : entries)
        if (e->protocol == engine)
            return e;
    return nullptr;
}

std::shared_ptr<sockown> AppFormSocketHolder::FindByLookupId(int32_t lookupId) const
{
    for (auto &e : entries)
        if (e->lookupId == lookupId)
            return e;
    return nullptr;
}

std::shared_ptr<sockown> AppFormSocketHolder::FindByChannelLookupId(int32_t lookupId) const
{
    for (auto &e : entries)
        if (std::find(e->channelLookupIds.begin(), e->channelLookupIds.end(), lookupId) != e->channelLookupIds.end())
            return e;
    return nullptr;
}

std::shared_ptr<sockown> AppFormSocketHolder::FindByListenSocket(SOCKET socket) const
{
    for (auto &e : entries)
        if (std::find(e->listenSockets.begin(), e->listenSockets.end(), socket) != e->listenSockets.end())
            return e;
    return nullptr;
}

std::shared_ptr<sockown> AppFormSocketHolder::FindByChannelSocket(SOCKET socket) const
{
    // Closed channels leave INVALID_SOCKET in the lists, so a search for that value would return
    // some unrelated connection.
    if (socket == platform::INVALID_SOCKET)
        return nullptr;
    for (auto &e : entries)
        if (std::find(e->channelSockets.begin(), e->channelSockets.end(), socket) != e->channelSockets.end())
            return e;
    return nullptr;
}

// ---------------------------------------------------------------- messages

void AppFormSocketHolder::SocketMessage(uint32_t message, SOCKET socket, uint32_t lParam)
{
    // The counterpart of AsyncSelect: the message number selects the handler. The SSH1 and SSH2
    // numbers lead to the same ones, and an unknown number is ignored.
    switch (message) {
    case SocketMessage::Session: OnSessionSocket(socket, lParam); break;
    case SocketMessage::SSH1Listen:
    case SocketMessage::SSH2Listen: OnListenSocket(socket, lParam); break;
    case SocketMessage::SSH1Channel:
    case SocketMessage::SSH2Channel: OnChannelSocket(socket, lParam); break;
    case SocketMessage::SSH1ChannelConnect:
    case SocketMessage::SSH2ChannelConnect: OnChannelConnect(socket, lParam); break;
    default: break;
    }
}

// Moves a connection from `old`, which no longer exists, to its successor: entries first, then the
// bookkeeping of the running call, then the owners. With a null successor nothing is moved;
// Replaced detaches the entries from the old engine and no owner is called here.
void AppFormSocketHolder::TakeSuccessor(EngineCall &call, Protocol *old, Protocol *successor)
{
    // At once, before anything can run a modal loop: messages and the owner
    // must reach the successor, never the engine that is gone.
    const bool deletionAsked = std::any_of(pendingDeletions.begin(), pendingDeletions.end(),
                                           [old](const PendingDeletion &p) { return p.engine == old; });
    std::vector<std::shared_ptr<sockown>> taken;
    // If deletion of the old engine was already requested, the successor gets no entry from it.
    // Replaced passes the request on to the successor, which is then deleted when the running call
    // ends.
    if (successor && !deletionAsked)
        for (auto &e : entries)
            if (e->protocol == old) {
                e->protocol = successor;
                e->protocolKind = ProtocolKind::SSH2;
                taken.push_back(e);
            }
    // A successor that registered its sockets itself has an entry of its own
    // by now; the connection's entry, with its owner, takes them over.
    if (!taken.empty()) {
        // For example, the old entry holds the window and socket 5, and the successor has
        // registered socket 5 and a listening socket in an entry of its own. The first entry ends
        // up with the window, socket 5 and the listening socket, and the other is removed. An
        // INVALID_SOCKET in the second entry does not overwrite a real number.
        sockown &into = *taken.front();
        for (auto &o : entries) {
            if (o->protocol != successor || std::find(taken.begin(), taken.end(), o) != taken.end())
                continue;
            if (o->sock != platform::INVALID_SOCKET)
                into.sock = o->sock;
            into.listenSockets.insert(into.listenSockets.end(), o->listenSockets.begin(), o->listenSockets.end());
            into.channelSockets.insert(into.channelSockets.end(), o->channelSockets.begin(), o->channelSockets.end());
            into.channelLookupIds.insert(into.channelLookupIds.end(), o->channelLookupIds.begin(),
                                         o->channelLookupIds.end());
            o->protocol = nullptr;
        }
        RemoveUnusedEntries();
    }
    // Must follow the move above: Replaced calls ForgetProtocol for the old engine, which would
    // clear the engine from entries still naming it and so cut the owner off from the successor.
    call.Replaced(successor);
    // Owners come last because their code may do anything, including ending the connection; hence
    // each entry is checked again before its owner is called. `old` is handed over only as an
    // identity to compare with.
    for (auto &e : taken) {
        if (!e->owner || e->protocol != successor)
            continue;
        switch (e->ownerKind) {
        case OwnerKind::SessionWindow: static_cast<SessionSocketOwner *>(e->owner)->SetProtocol(successor); break;
        case OwnerKind::SCPForm: static_cast<SCPFormSocketOwner *>(e->owner)->ProtocolChanged(old, successor); break;
        case OwnerKind::SCPHandler:
            static_cast<SCPHandlerSocketOwner *>(e->owner)->ProtocolReplaced(old, successor);
            break;
        default: break;
        }
    }
}

void AppFormSocketHolder::ShowCheckFailed(Protocol *engine, int result)
{
    // The engine is null when it deleted itself while reading. The fallback Interactor shows the
    // message then, and without one it goes to the log.
    Interactor *asker = engine ? engine->GetInteractor() : nullptr;
    if (!asker)
        asker = fallbackInteractor;
    const QString text = QStringLiteral("Error %1 occurred").arg(result);
    // Not waited for: it comes from a read handler.
    if (asker)
        asker->ShowMessage(text, QStringLiteral("Check failed - Corvantel"), MB::OK);
    else
        qWarning().noquote() << "Check failed:" << text;
}

void AppFormSocketHolder::OnSessionSocket(SOCKET socket, uint32_t lParam)
{
    auto e = FindBySocket(socket);
    if (!e)
        return;
    // Typing and the mouse stay responsive while data floods in.
    if (++messageCounter >= 2) {
        // The pump runs on every second message, as the counter goes 1, 2 and back to 0. It can
        // process input that ends the connection, so the entry is looked up again afterwards.
        messageCounter = 0;
        if (inputPump) {
            inputPump();
            e = FindBySocket(socket);
            if (!e)
                return;
        }
    }
    const uint32_t event = platform::WSAGetSelectEvent(lParam);
    int error = platform::WSAGetSelectError(lParam);

    if (event == platform::FD_READ) {
        auto running = std::find_if(reading.begin(), reading.end(), [socket](const Reading &r) {
            return r.socket == socket;
        });
        // A read handler for this socket is already running further up the stack, in a dialog for
        // instance. This nested read lets the engine take in the data, and the mark makes the
        // outer loop read once more when its handler returns, so that what was only buffered gets
        // processed.
        if (running != reading.end()) {
            running->again = true;
            ReadSession(socket);
            return;
        }
        reading.push_back({socket, false, nullptr, 0});
        bool more = ReadSession(socket);
        std::shared_ptr<sockown> closed;
        int closeError = 0;
        // The record is searched for in each round because reads on other sockets may have grown
        // or shrunk the list. Example: the first read opens a prompt and a nested event sets
        // `again`; the loop clears it and reads a second time; with no new mark it then erases the
        // record and leaves.
        for (;;) {
            running = std::find_if(reading.begin(), reading.end(), [socket](const Reading &r) {
                return r.socket == socket;
            });
            if (running == reading.end())
                break;
            if (!more || !running->again) {
                closed = running->closed;
                closeError = running->closeError;
                reading.erase(running);
                break;
            }
            // Cleared before the read and not after it, so that an event arriving during that read
            // asks for another round instead of being lost.
            running->again = false;
            more = ReadSession(socket);
        }
        // The close that came while the handler ran, now that the engine
        // has read what came before it; unless the connection has ended
        // meanwhile (the number may belong to another one by now).
        if (closed && FindBySocket(socket) == closed)
            EndConnection(closed, closeError, QString());
        return;
    }
    if (event == platform::FD_WRITE) {
        if (Protocol *engine = e->protocol) {
            EngineCall call(*this, engine);
            engine->OnWritable();
        }
        return;
    }
    if (event == platform::FD_CLOSE) {
        auto running = std::find_if(reading.begin(), reading.end(), [socket](const Reading &r) {
            return r.socket == socket;
        });
        if (running != reading.end()) {
            // The engine's read handler waits in a dialog (a log-in prompt,
            // the host key question), and what came meanwhile was only
            // taken into its buffer: the server's last words (a DISCONNECT
            // saying why) among it. The dialog has no connection behind it
            // any more and closes; the handler then reads what it holds,
            // and only after that is the end told.
            running->closed = e;
            running->closeError = error;
            // Makes the outer loop read what is still buffered before it tells the end, provided
            // the connection is still served. The count below limits the dialogs closed to eight,
            // so an AbortDialog that keeps returning true cannot hold up this handler.
            running->again = true;
            if (Protocol *engine = e->protocol)
                if (Interactor *asker = engine->GetInteractor())
                    for (int open = 0; open < 8 && asker->AbortDialog(); ++open) {
                    }
            return;
        }
    }
    // A failed connection attempt ends the same way as a close; the error number alone tells them
    // apart in the text shown.
    if (event == platform::FD_CLOSE || (event == platform::FD_CONNECT && error != 0)) {
        EndConnection(e, error, QString());
        return;
    }
    if (event == platform::FD_CONNECT) {
        // The window hears of the connection before the engine starts on it. Its handler may end
        // the connection, so the entry is fetched again before the engine is called.
        if (e->owner && e->ownerKind == OwnerKind::SessionWindow) {
            static_cast<SessionSocketOwner *>(e->owner)->Connected();
            e = FindBySocket(socket);
            if (!e)
                return;
        }
        if (Protocol *engine = e->protocol) {
            EngineCall call(*this, engine);
            engine->OnConnected();
        }
    }
}

// Runs one read of the engine and returns whether the caller may read again: true only if the
// entry still exists and still names the engine now serving it. A missing entry, an engine that
// deleted itself or one that was detached gives false.
bool AppFormSocketHolder::ReadSession(SOCKET socket)
{
    auto e = FindBySocket(socket);
    if (!e)
        return false;
    Protocol *engine = e->protocol;
    if (!engine)
        return false;
    EngineCall call(*this, engine);
    const ScrollState before = ScrollOf(engine);
    Protocol *current = engine;
    const int32_t result = engine->OnReadable(current);
    // The successor takes over before the result is shown, so a message goes through the
    // Interactor of an engine that exists. `engine` must not be followed after this point.
    if (current != engine)
        TakeSuccessor(call, engine, current);
    if (result != 0)
        ShowCheckFailed(current, result);
    if (!current)
        return false;
    // The handler may have run messages that changed the table, so the entry from before the read
    // is out of date. `current` can still be asked for its scroll state, because `call` holds back
    // its deletion by the holder until this function returns.
    e = FindBySocket(socket);
    if (!e)
        return false;
    if (e->owner && e->ownerKind == OwnerKind::SessionWindow && HasTerminal(current) && e->protocol == current &&
        !(ScrollOf(current) == before))
        static_cast<SessionSocketOwner *>(e->owner)->UpdateScrollBar();
    return e->protocol == current;
}

// Ends a connection in full: collects what is needed from the engine, lets ConnectionClosed close
// and inform, then shows the reason and asks the owner to close. The entry is passed by value to
// keep it alive throughout, and the owner is compared again after calls during which it could have
// gone.
void AppFormSocketHolder::EndConnection(std::shared_ptr<sockown> e, int error, const QString &reason)
{
    SocketOwner *owner = e->owner;
    const int32_t ownerKind = owner ? e->ownerKind : OwnerKind::None;
    const ProfileCopy profile(e->protocol);
    // What the engine knows of the end (a server's DISCONNECT, a refused host
    // key) says more than the socket's end does; it is asked before the
    // engine goes.
    Protocol::EndNote note;
    if (reason.isEmpty() && e->protocol)
        note = e->protocol->EndReason();
    // A note meant for an orderly close is dropped if the socket reports an error. After
    // WSAECONNRESET, for example, the user reads that the remote host reset the connection.
    if (note.orderlyOnly && error != 0)
        note = {};
    const QString why = note.reason.isEmpty() ? reason : note.reason;
    const bool closeOwner = e->ConnectionClosed(*this, error);
    // The owner may have gone while it was told.
    if (!owner || e->owner != owner)
        return;
    // Once the listing is complete, a socket error no longer matters to the form. It counts as a
    // normal end, and only a note marked as a failure still brings up the message.
    if (ownerKind == OwnerKind::SCPForm && error != 0 &&
        static_cast<SCPFormSocketOwner *>(owner)->ListingComplete())
        error = 0;
    if (e->owner != owner)
        return;
    const bool failed = error != 0 || note.failure;
    bool show = false;
    // A session window reports failures in any case, and a normal end unless
    // NoConnectionClosedMessage is set. An SCP form reports failures only, and for an SCP handler
    // no message is shown here.
    if (ownerKind == OwnerKind::SessionWindow)
        show = failed || !TestGlobalFlag(GlobalFlag::NoConnectionClosedMessage);
    else if (ownerKind == OwnerKind::SCPForm)
        show = failed;
    if (show)
        ShowConnectionClosed(error, profile.profile, owner, why);
    // The window may have gone while the message was open, hence the renewed comparison.
    // KeepSessionsOpen holds back the closing of session windows but not that of SCP forms.
    if (closeOwner && e->owner == owner &&
        !(TestGlobalFlag(GlobalFlag::KeepSessionsOpen) && ownerKind != OwnerKind::SCPForm))
        owner->PostClose();
}

void AppFormSocketHolder::OnListenSocket(SOCKET socket, uint32_t)
{
    auto e = FindByListenSocket(socket);
    if (!e)
        return;
    // Engines that do not implement the forwarding interface, and entries without an engine, both
    // give null here, and the event is dropped.
    if (auto *engine = dynamic_cast<ForwardedSockets *>(e->protocol)) {
        EngineCall call(*this, e->protocol);
        engine->OnListenerAccept(socket);
    }
}

void AppFormSocketHolder::OnChannelSocket(SOCKET socket, uint32_t lParam)
{
    auto e = FindByChannelSocket(socket);
    if (!e)
        return;
    auto *engine = dynamic_cast<ForwardedSockets *>(e->protocol);
    if (!engine)
        return;
    // Besides delaying a deletion of the engine, `e` as a shared pointer keeps the channel list
    // valid below, even if the handler causes the entry to leave the table.
    EngineCall call(*this, e->protocol);
    switch (platform::WSAGetSelectEvent(lParam)) {
    case platform::FD_READ: engine->OnForwardReadable(socket); break;
    case platform::FD_WRITE: engine->OnForwardWritable(socket); break;
    case platform::FD_CLOSE: {
        engine->OnForwardClosed(socket, platform::WSAGetSelectError(lParam));
        auto &sockets = e->channelSockets;
        // Searched only after the call, because the engine may have closed the socket through
        // PurgeClosed, which already takes the number out. If it is still there, the slot is
        // overwritten so that a reused number is not taken for this channel.
        auto it = std::find(sockets.begin(), sockets.end(), socket);
        if (it != sockets.end())
            *it = platform::INVALID_SOCKET;
        break;
    }
    default: break;
    }
}

void AppFormSocketHolder::OnChannelConnect(SOCKET socket, uint32_t lParam)
{
    auto e = FindByChannelSocket(socket);
    if (!e)
        return;
    if (auto *engine = dynamic_cast<ForwardedSockets *>(e->protocol)) {
        EngineCall call(*this, e->protocol);
        // Success and failure both go to the engine: error 0 means connected, and no other path
        // here handles a failed channel connection.
        engine->OnForwardConnected(socket, platform::WSAGetSelectError(lParam));
    }
}

// Continues a main connection once its host name is resolved: the engine gets the addresses, or
// the connection ends with a message. An id without an entry belongs to a lookup that was replaced
// or whose connection has ended, and is ignored.
void AppFormSocketHolder::HostLookupDone(int32_t lookupId, int error, const addrinfo *addresses)
{
    auto e = FindByLookupId(lookupId);
    if (!e)
        return;
    if (error != 0) {
        SocketOwner *owner = e->owner;
        const int32_t ownerKind = owner ? e->ownerKind : OwnerKind::None;
        const ProfileCopy profile(e->protocol);
        // There is no socket error to report, so -1 only says that the end is a failure. The
        // lookup's own error number is used for the text shown to the user.
        const bool closeOwner = e->ConnectionClosed(*this, -1);
        if (!owner || e->owner != owner)
            return;
        if (ownerKind == OwnerKind::SessionWindow || ownerKind == OwnerKind::SCPForm)
            ShowLookupFailed(error, profile.profile, owner);
        // Unlike EndConnection, this does not consult KeepSessionsOpen: an owner that agreed to
        // close is closed after a failed lookup in any case.
        if (closeOwner && e->owner == owner)
            owner->PostClose();
        return;
    }
    if (Protocol *engine = e->protocol) {
        EngineCall call(*this, engine);
        engine->Connect(addresses);
    }
}

void AppFormSocketHolder::ChannelLookupDone(int32_t lookupId, int error, const addrinfo *addresses)
{
    auto e = FindByChannelLookupId(lookupId);
    if (!e)
        return;
    // Marked answered. Not 0: 0 is the first id handed out and may still be
    // pending elsewhere in the list.
    auto &ids = e->channelLookupIds;
    *std::find(ids.begin(), ids.end(), lookupId) = -1;
    // A failed lookup is passed on as well, with its error, because the engine has to settle the
    // one forwarded connection. The main connection goes on.
    if (auto *engine = dynamic_cast<ForwardedSockets *>(e->protocol)) {
        EngineCall call(*this, e->protocol);
        engine->OnForwardResolved(lookupId, addresses, error);
    }
}

// ---------------------------------------------------------------- dialogs

QString AppFormSocketHolder::ConnectionClosedReason(int error)
{
    switch (error) {
    case 0: return QStringLiteral("The remote host closed the connection normally.");
    case platform::WSAETIMEDOUT: return QStringLiteral("The connection timed out.");
    case platform::WSAENETDOWN: return QStringLiteral("The network subsystem has failed.");
    case platform::WSAECONNRESET: return QStringLiteral("The remote host reset the connection.");
    case platform::WSAECONNABORTED:
        return QStringLiteral("The connection was terminated due to a time-out or other failure.");
    case platform::WSAECONNREFUSED:
    case 10071: return QStringLiteral("The remote host refused the connection.");
    case platform::WSAEHOSTUNREACH: return QStringLiteral("The host was unreachable.");
    case platform::WSAENETUNREACH: return QStringLiteral("The network was unreachable.");
    default: return QStringLiteral("An unknown error occurred.");
    }
}

// Texts containing the mark get the host name, the others come back unchanged. With
// WSAHOST_NOT_FOUND and the host "lab" the result is: Could not resolve 'lab'. Numbers not listed
// fall to the text about a missing IP address.
QString AppFormSocketHolder::LookupFailedReason(int error, const QString &host)
{
    QString reason;
    switch (error) {
    case platform::WSAENETDOWN: reason = QStringLiteral("The network subsystem has failed."); break;
    case platform::WSAENOBUFS: reason = QStringLiteral("Out of buffer space (please report this as a bug)"); break;
    case platform::WSAHOST_NOT_FOUND:
    case platform::WSANO_DATA: reason = QStringLiteral("Could not resolve '%s'."); break;
    case platform::WSATRY_AGAIN:
        reason = QStringLiteral("Temporarily could not resolve '%s'.  Trying again may succeed.");
        break;
    case platform::WSAECONNRESET: reason = QStringLiteral("The remote host reset the connection."); break;
    case platform::WSAECONNABORTED:
        reason = QStringLiteral("The connection was terminated due to a time-out or other failure.");
        break;
    case platform::WSANO_RECOVERY: reason = QStringLiteral("An unknown error occurred."); break;
    default: reason = QStringLiteral("Resolved '%s', but could not find an IP address."); break;
    }
    // The host is put in as it stands, never read as a format.
    return reason.replace(QStringLiteral("%s"), host);
}

QString AppFormSocketHolder::Headline(const QString &windowName)
{
    // A window named "lab" gives "The connection 'lab' has been closed for the following reason:",
    // and an empty name gives "The connection to the remote host has been closed for the following
    // reason:".
    const QString name =
        windowName.isEmpty() ? QStringLiteral("to the remote host") : QStringLiteral("'") + windowName + '\'';
    return QStringLiteral("The connection ") + name + QStringLiteral(" has been closed for the following reason:");
}

void AppFormSocketHolder::ShowConnectionClosed(int error, const _conprofile *profile, SocketOwner *owner,
                                               const QString &reason)
{
    if (!owner)
        return;
    // A reason in words, from the engine or from ConnectionFailed, takes precedence over the text
    // derived from the error number.
    const int result = owner->ShowConnectionClosed(Headline(owner->WindowSwitchCaption()),
                                                   reason.isEmpty() ? ConnectionClosedReason(error) : reason);
    // The owner is not touched after its dialog, since it may have gone meanwhile. The profile is
    // the caller's own copy, so a retry works even when the engine has been deleted.
    if (result == ID::Retry)
        ReconnectProfile(profile);
}

void AppFormSocketHolder::ShowLookupFailed(int error, const _conprofile *profile, SocketOwner *owner)
{
    if (!owner)
        return;
    const int result = owner->ShowConnectionClosed(Headline(owner->WindowSwitchCaption()),
                                                   LookupFailedReason(error, profile ? profile->host : QString()));
    if (result == ID::Retry)
        ReconnectProfile(profile);
}

void AppFormSocketHolder::ReconnectProfile(const _conprofile *profile)
{
    if (!profile || !connectProfile)
        return;
    _conprofile *copy = CopyProfile(profile);
    if (!copy)
        return;
    // The marks that the name and password were sent belong to the connection that ended. They are
    // cleared in the copy so that the new attempt does not start with them set.
    copy->flags &= ~(ProfileFlag::UserNameSent | ProfileFlag::PasswordSent);
    // The callback must not keep this pointer: the copy is freed as soon as it returns.
    connectProfile(copy);
    FreeProfiles(copy);
}

void AppFormSocketHolder::SetConnectProfile(std::function<void(_conprofile *)> connect)
{
    connectProfile = std::move(connect);
}

void AppFormSocketHolder::SetInputPump(std::function<void()> pump) { inputPump = std::move(pump); }

// The holder does not delete this Interactor, so it must stay valid for as long as it is set here.
void AppFormSocketHolder::SetFallbackInteractor(Interactor *interactor) { fallbackInteractor = interactor; }

// Creates the main socket, enters it in the table, asks for its events and starts connecting, in
// that order, so that the first event already finds its entry. Returns INVALID_SOCKET after
// telling the user if a step before the connect fails. The engine must not be null.
platform::SOCKET OpenMainSocket(SocketHolder &holder, Protocol *engine, const sockaddr_storage &address,
                                int32_t kind, int socketType)
{
    using namespace platform;
    Interactor *ui = engine->GetInteractor();
    SOCKET sock = Socket(address.ss_family, SOCK_STREAM, 0);
    if (sock == INVALID_SOCKET) {
        if (ui)
            ui->MessageBox(QStringLiteral("Unable to create a socket (error %1).").arg(WSAGetLastError()),
                           QStringLiteral("Connection failed - Corvantel"), MB::IconError);
        return INVALID_SOCKET;
    }
    holder.AddSocket(sock, engine, false, false, kind);
    if (!holder.AsyncSelect(sock, socketType, SocketEvents::Main)) {
        // Without its events the connection could never be served.
        const int error = WSAGetLastError();
        // The entry lets go of the number before the socket is closed, since the system may hand
        // it out again at once. KeepKind leaves the recorded kind unchanged.
        holder.AddSocket(INVALID_SOCKET, engine, false, false, ProtocolKind::KeepKind);
        CloseSocket(sock);
        if (ui)
            ui->MessageBox(QStringLiteral("Unable to register the connection's network events (error %1).").arg(error),
                           QStringLiteral("Connection failed - Corvantel"), MB::IconError);
        return INVALID_SOCKET;
    }
    // The return value is not examined: the outcome is handled in OnSessionSocket when FD_CONNECT
    // arrives, with an error number if the attempt failed.
    platform::Connect(sock, reinterpret_cast<const sockaddr *>(&address), AddressLength(address));
    return sock;
}

namespace {
// A plain pointer without ownership, null until it is set. Whoever destroys the holder must reset
// it first, or later callers get a dangling pointer.
AppFormSocketHolder *programSocketHolder = nullptr;
} // namespace

AppFormSocketHolder *ProgramSocketHolder()
{
    return programSocketHolder;
}

void SetProgramSocketHolder(AppFormSocketHolder *holder)
{
    programSocketHolder = holder;
}
