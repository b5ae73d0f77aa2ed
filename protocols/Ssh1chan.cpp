// Forwarded connections over an SSH-1 session: local forwards listen here
// and open PORT_OPEN channels, remote forwards that the server granted
// arrive as PORT_OPEN and are connected from here, and X11 connections
// reach the local X server with its real cookie in place of the fake one.
//
// Message boxes may run nested event loops, and a failed send ends the
// connection, so no handler keeps a channel reference across either: the
// record is looked up again by its number or socket.
#include "core/Interactor.h"
#include "core/Socketholder.h"
#include "core/Util.h"
#include "protocols/Ssh.h"
#include "protocols/Sshbuf.h"
#include "protocols/Sshforward.h"

#include <QTimer>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// Bounds both directions: the read buffer of OnForwardReadable, and so the data in one ChannelData
// message, and the largest piece OnForwardWritable hands to a socket at once.
constexpr int SocketPiece = 1536;

} // namespace

// ---------------------------------------------------------------- records

int SSH::ChannelByLocal(uint32_t local) const
{
    // A server-opened channel has haveRemote from its creation but gets a local number only in
    // OnForwardConnected. The zero test keeps a message that names channel 0 from finding such an
    // unnumbered record.
    for (size_t i = 0; i < channels.size(); ++i)
        if (local != 0 && channels[i].local == local && channels[i].haveRemote)
            return int(i);
    return -1;
}

// With openOnly set, a channel that either side has closed is passed over. Without it, a
// half-closed channel is found too, which is needed to drain its queue or notice the client's
// close.
int SSH::ChannelBySocket(platform::SOCKET socket, bool openOnly) const
{
    // Records whose socket is already closed stay in the list with INVALID_SOCKET, so searching
    // for that value would hit an unrelated one.
    if (socket == platform::INVALID_SOCKET)
        return -1;
    for (size_t i = 0; i < channels.size(); ++i) {
        const SSH1Channel &c = channels[i];
        if (c.socket == socket &&
            (!openOnly || !(c.state & (SSH1ChannelState::ServerClosed | SSH1ChannelState::LocalClosed))))
            return int(i);
    }
    return -1;
}

// Leaves the record in the list; the caller decides whether to erase it or keep it until the
// server's close. A second call does nothing, because the socket is marked invalid here.
void SSH::CloseChannelSocket(SSH1Channel &channel)
{
    if (channel.socket == platform::INVALID_SOCKET)
        return;
    // Out of the holder first: the number may come back at once.
    if (SocketHolder *holder = Holder())
        holder->PurgeClosed(channel.socket);
    platform::CloseSocket(channel.socket);
    channel.socket = platform::INVALID_SOCKET;
}

// The number is the server's number for the channel, not ours. A null data pointer leaves the
// string field out altogether, while an empty array still adds a string of length zero.
void SSH::SendChannelMessage(uint8_t type, uint32_t number, const QByteArray *data)
{
    sshbuf fields;
    fields.PutUint32(number);
    if (data)
        fields.PutString(*data);
    SendMessage(type, fields.ToByteArray());
}

void SSH::SendChannelOpenFailure(uint32_t remote) { SendChannelMessage(SSH1Msg::ChannelOpenFailure, remote); }

// Used for channels the server opened. Later records move down by one, so indexes and references
// held by the caller are stale afterwards; the callers return at once.
void SSH::RefuseChannel(int index)
{
    // Copied first because the record is gone by the time the answer is sent. The send comes last,
    // since a failure in it can end the connection.
    const uint32_t remote = channels[size_t(index)].remote;
    CloseChannelSocket(channels[size_t(index)]);
    channels.erase(channels.begin() + index);
    SendChannelOpenFailure(remote);
}

// Drops everything locally and sends the server nothing. Listeners and channels go together
// because channel.listener is an index into listeners.
void SSH::CloseForwards()
{
    SocketHolder *holder = Holder();
    for (SSH1Listener &listener : listeners) {
        if (holder)
            holder->PurgeClosed(listener.socket);
        platform::CloseSocket(listener.socket);
    }
    listeners.clear();
    grantedRemoteForwards.clear();
    for (size_t i = channels.size(); i-- > 0;)
        CloseChannelSocket(channels[i]);
    channels.clear();
}

// ---------------------------------------------------------------- local forwards

void SSH::StartLocalForwards()
{
    // A port that cannot be opened does not stop the others. With ports 8080 and 9000 busy, failed
    // becomes " 8080 9000" and is reported once after the loop.
    SocketHolder *holder = Holder();
    if (!profile || !holder)
        return;
    QString failed;
    for (uint32_t i = 0; i < profile->localforwardcount; ++i) {
        const portforward &forward = profile->localforward[i];
        uint16_t bound = 0;
        const platform::SOCKET socket =
            OpenForwardListener(*holder, this, forward.local, SocketType::SSH1Listening, bound);
        if (socket == platform::INVALID_SOCKET) {
            failed += QStringLiteral(" %1").arg(forward.local);
            continue;
        }
        // The position in this list is what a channel stores as its listener, so entries may only
        // be appended while channels exist; removing one would point later channels at the wrong
        // target.
        listeners.push_back({socket, forward.remote, forward.remotehost.toUtf8()});
    }
    if (!failed.isEmpty() && interactor)
        interactor->SetStatusText(QStringLiteral("The following local port(s) could not be forwarded: ") + failed);
}

void SSH::OnListenerAccept(int socket)
{
    int listener = -1;
    for (size_t i = 0; i < listeners.size(); ++i)
        if (listeners[i].socket == socket)
            listener = int(i);
    SocketHolder *holder = Holder();
    if (listener < 0 || !holder)
        return;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const platform::SOCKET accepted = platform::Accept(socket, reinterpret_cast<sockaddr *>(&from), &fromLength);
    if (accepted == platform::INVALID_SOCKET)
        return;
    // No record owns the accepted socket yet, so it has to be closed directly here and not through
    // CloseChannelSocket.
    if (!holder->AddSocket(accepted, this, false, true, ProtocolKind::KeepKind)) {
        platform::CloseSocket(accepted);
        return;
    }
    SSH1Channel channel;
    channel.socket = accepted;
    // Incremented before use and not handed back when a channel ends, so a late message for an old
    // channel does not reach a new one.
    channel.local = ++channelCounter;
    channel.targetPort = listeners[size_t(listener)].targetPort;
    channel.listener = listener;
    if (!(serverFlags & 2)) {
        channels.push_back(channel);
        SendPortOpen(nullptr, int(channels.size()) - 1);
        return;
    }
    // The server wants to know where the connection came from. The holder
    // does not resolve originators, so the numeric address is the text, and
    // it arrives as an answer would: after this handler has returned.
    channel.state = SSH1ChannelState::Waiting;
    channel.lookupId = holder->NextId();
    QByteArray text;
    // For any other address family the text stays empty, and the open message then carries an
    // empty originator string.
    if (from.ss_family == AF_INET) {
        char buffer[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(from).sin_addr, buffer, sizeof buffer);
        text = buffer;
    }
    channels.push_back(channel);
    const int32_t id = channel.lookupId;
    // The lambda takes the lookup number and not an index or reference, because the record may
    // have moved or gone by then. With deferred as the context object, Qt drops the call if that
    // object is destroyed first.
    QTimer::singleShot(0, deferred.get(), [this, id, text] { OnOriginatorLookupDone(id, text); });
}

// Returns false when no record waits for this number any more, for example because OnForwardClosed
// erased it when the client left. Clearing Waiting makes a repeated answer harmless.
bool SSH::OnOriginatorLookupDone(int32_t lookupId, const QByteArray &text)
{
    for (size_t i = 0; i < channels.size(); ++i) {
        SSH1Channel &channel = channels[i];
        if (channel.lookupId != lookupId || channel.haveRemote || !(channel.state & SSH1ChannelState::Waiting))
            continue;
        channel.state &= ~uint32_t(SSH1ChannelState::Waiting);
        SendPortOpen(&text, int(i));
        return true;
    }
    return false;
}

void SSH::SendPortOpen(const QByteArray *originator, int channelIndex)
{
    SSH1Channel &channel = channels[size_t(channelIndex)];
    // The target host lives in the listener's entry, so a channel without a valid listener has
    // nothing to ask the server for.
    if (channel.listener < 0 || size_t(channel.listener) >= listeners.size())
        return;
    if (phase != SSH1Phase::Session) {
        // Listeners start before the session does; a connection that comes
        // that early is opened on the server once the shell or command runs,
        // where channels belong.
        channel.portOpenHeld = true;
        // Kept in the record so that SessionStarted can pass it on later; a null originator is
        // stored as an empty one.
        channel.originator = originator ? *originator : QByteArray();
        return;
    }
    channel.portOpenHeld = false;
    // Set before the send. From here on the server's confirmation or failure may match this
    // record, and OnForwardClosed must keep it until that answer comes instead of erasing it.
    channel.portOpenSent = true;
    sshbuf fields;
    fields.PutUint32(channel.local);
    fields.PutString(listeners[size_t(channel.listener)].targetHost);
    fields.PutUint32(channel.targetPort);
    if (serverFlags & 2)
        fields.PutString(originator ? *originator : QByteArray());
    SendMessage(SSH1Msg::PortOpen, fields.ToByteArray());
}

// The phase must already be Session when this is called, or SendPortOpen would only hold the
// channels again. The loop goes by index and checks the size each round because a failing send may
// change the list.
void SSH::SessionStarted()
{
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i].portOpenHeld) {
            const QByteArray originator = channels[i].originator;
            SendPortOpen(&originator, int(i));
        }
}

void SSH::OnChannelOpenConfirmation(sshinbuf &in)
{
    uint32_t local = 0, remote = 0;
    if (!in.GetUint32(local) || !in.GetUint32(remote))
        return;
    // Only an open that was sent from here and is still unanswered matches. A second confirmation
    // finds haveRemote set and is ignored, so the server cannot change the number of a running
    // channel.
    for (SSH1Channel &channel : channels) {
        if (channel.local != local || channel.haveRemote || channel.listener < 0 || !channel.portOpenSent)
            continue;
        channel.remote = remote;
        channel.haveRemote = true;
        if (channel.state & SSH1ChannelState::LocalClosed) {
            // The client left while the server was opening the channel: it
            // is closed on the server now, and the record goes with the
            // server's close as for any channel closed from here.
            SendChannelMessage(SSH1Msg::ChannelClose, remote);
            return;
        }
        // Anything the client sent meanwhile is announced by the first read
        // event, and so is its close.
        if (SocketHolder *holder = Holder())
            holder->AsyncSelect(channel.socket, SocketType::SSH1Channel, SocketEvents::Channel);
        return;
    }
}

void SSH::OnChannelOpenFailure(sshinbuf &in)
{
    uint32_t local = 0;
    if (in.GetUint32(local)) {
        // The client that waits on this connection is let go.
        for (size_t i = 0; i < channels.size(); ++i) {
            if (channels[i].local != local || channels[i].haveRemote || channels[i].listener < 0 ||
                !channels[i].portOpenSent)
                continue;
            // If the client has already left, the socket is invalid and only the record goes. The
            // loop must stop after the erase because the index no longer fits.
            CloseChannelSocket(channels[i]);
            channels.erase(channels.begin() + qsizetype(i));
            break;
        }
    }
    // The box comes last: it may run a nested event loop that changes the channel list, and no
    // index or reference is used after it.
    if (interactor)
        interactor->ShowMessage(QStringLiteral("The host to which the connection is being forwarded refused the "
                                               "connection, or the forwarding host refused to forward the "
                                               "connection."),
                                QStringLiteral("Connection refused - Corvantel"), MB::OK | MB::IconWarning);
}

// ---------------------------------------------------------------- server-opened channels

void SSH::OnPortOpen(sshinbuf &in)
{
    uint32_t remote = 0, port = 0;
    QByteArray host, originator;
    if (!in.GetUint32(remote) || !in.GetString(host) || !in.GetUint32(port))
        return;
    if (serverFlags & 2)
        in.GetString(originator);
    // Host and port must both equal a granted pair. The port is compared in its full 32 bits
    // before it is narrowed: 65616 would become 80 as uint16_t, but does not match a grant for
    // port 80.
    bool granted = false;
    for (const auto &forward : grantedRemoteForwards)
        granted = granted || (forward.first == host && forward.second == port);
    SocketHolder *holder = Holder();
    if (!granted || !holder) {
        SendChannelOpenFailure(remote);
        return;
    }
    SSH1Channel channel;
    channel.remote = remote;
    channel.haveRemote = true;
    channel.targetPort = uint16_t(port);
    channel.lookupId = holder->NextId();
    channel.state = SSH1ChannelState::Waiting;
    // Stored before the lookup starts, so that OnForwardResolved can find it by lookupId. If the
    // lookup cannot be started, the record just added is the last one and is refused.
    channels.push_back(channel);
    if (!holder->LookupHost(this, ProtocolKind::KeepKind, uint16_t(port), host, channel.lookupId, true))
        RefuseChannel(int(channels.size()) - 1);
}

void SSH::OnX11Open(sshinbuf &in)
{
    uint32_t remote = 0;
    if (!in.GetUint32(remote))
        return;
    const addrinfo *display = LocalX11Address();
    // Only after a request of ours, whose cookie the connection must carry.
    if (!profile || !(profile->flags & ProfileFlag::X11Forward) || x11Cookie.size() != 16 || !display) {
        SendChannelOpenFailure(remote);
        return;
    }
    SSH1Channel channel;
    channel.remote = remote;
    channel.haveRemote = true;
    channel.targetPort = 6000;
    channel.x11 = true;
    channels.push_back(channel);
    // The display address is already known, so no lookup is needed. Passing false keeps the port
    // inside that address; targetPort is not applied to it.
    ConnectChannel(int(channels.size()) - 1, display, false);
}

void SSH::OnForwardResolved(int lookupId, const addrinfo *addresses, int error)
{
    for (size_t i = 0; i < channels.size(); ++i) {
        // Local channels waiting for their originator use numbers from the same NextId, hence the
        // listener test. The socket test ignores a second answer for a channel that is already
        // connecting, which also has Waiting set.
        const SSH1Channel &channel = channels[i];
        if (channel.lookupId != lookupId || channel.listener >= 0 || channel.socket != platform::INVALID_SOCKET ||
            !(channel.state & SSH1ChannelState::Waiting))
            continue;
        if (error != 0 || !addresses)
            RefuseChannel(int(i));
        else
            ConnectChannel(int(i), addresses, true);
        // Both branches may have erased the record, so the loop must not go on with this index.
        return;
    }
}

// Tries the first address of the list only. Every failure ends in RefuseChannel, which closes the
// socket if there is one and tells the server that the open failed.
void SSH::ConnectChannel(int index, const addrinfo *address, bool setPort)
{
    SSH1Channel &channel = channels[size_t(index)];
    SocketHolder *holder = Holder();
    sockaddr_storage target{};
    if (!holder || !address->ai_addr || address->ai_addrlen > sizeof target) {
        RefuseChannel(index);
        return;
    }
    // Copied so that the port can be set without changing the caller's address list. The length
    // check above keeps the copy inside target.
    std::memcpy(&target, address->ai_addr, address->ai_addrlen);
    if (setPort)
        platform::SetAddressPort(target, channel.targetPort);
    // Order matters in the chain below: the socket is registered and its connect event selected
    // before Connect, so the outcome cannot be missed. WSAEWOULDBLOCK is the normal result of a
    // connect that goes on in the background and ends in OnForwardConnected.
    channel.socket = platform::Socket(target.ss_family, SOCK_STREAM, 0);
    const bool started =
        channel.socket != platform::INVALID_SOCKET &&
        holder->AddSocket(channel.socket, this, false, true, ProtocolKind::KeepKind) &&
        holder->AsyncSelect(channel.socket, SocketType::SSH1ChannelConnecting, SocketEvents::Connecting) &&
        (platform::Connect(channel.socket, reinterpret_cast<const sockaddr *>(&target), address->ai_addrlen) == 0 ||
         platform::WSAGetLastError() == platform::WSAEWOULDBLOCK);
    if (!started) {
        RefuseChannel(index);
        return;
    }
    channel.state |= SSH1ChannelState::Waiting;
    channel.connecting = true;
}

void SSH::OnForwardConnected(int socket, int error)
{
    const int index = ChannelBySocket(socket, false);
    // Only the first result counts; once connecting is cleared, further events of this kind are
    // ignored.
    if (index < 0 || !channels[size_t(index)].connecting)
        return;
    SSH1Channel &channel = channels[size_t(index)];
    SocketHolder *holder = Holder();
    if (error != 0 || !holder || !holder->AsyncSelect(socket, SocketType::SSH1Channel, SocketEvents::Channel)) {
        RefuseChannel(index);
        return;
    }
    channel.connecting = false;
    channel.state &= ~uint32_t(SSH1ChannelState::Waiting);
    // The number is given only now, so until the socket is connected ChannelByLocal cannot find
    // the channel and no server data is written to it. The record is complete before the
    // confirmation goes out.
    channel.local = ++channelCounter;
    sshbuf fields;
    fields.PutUint32(channel.remote);
    fields.PutUint32(channel.local);
    SendMessage(SSH1Msg::ChannelOpenConfirmation, fields.ToByteArray());
}

// ---------------------------------------------------------------- server to socket

void SSH::OnChannelData(sshinbuf &in)
{
    uint32_t local = 0;
    QByteArray data;
    if (!in.GetUint32(local) || !in.GetString(data))
        return;
    const int index = ChannelByLocal(local);
    // A channel this side closed has no socket any more: its number may
    // already be another connection's.
    if (index < 0 || data.isEmpty() ||
        (channels[size_t(index)].state & (SSH1ChannelState::LocalClosed | SSH1ChannelState::ServerClosed)))
        return;
    SSH1Channel &channel = channels[size_t(index)];
    if (channel.x11 && !channel.x11Checked) {
        // The set-up may arrive split over several messages, so it is collected until
        // CheckX11Setup can decide. Until then nothing is written to the socket.
        channel.x11Setup += data;
        QByteArray forward;
        switch (CheckX11Setup(channel.x11Setup, x11Cookie, forward)) {
        case X11SetupCheck::Incomplete: return;
        case X11SetupCheck::Refused:
            // Nothing of it reaches the X server.
            channel.x11Setup.clear();
            // Closes the socket, marks the channel LocalClosed and sends ChannelClose; the record
            // stays until the server closes as well.
            OnForwardClosed(int(channel.socket), 0);
            return;
        case X11SetupCheck::Accepted: break;
        }
        // Later messages skip the check and pass through unchanged. For this one, what the check
        // put into forward takes the place of the raw data.
        channel.x11Checked = true;
        data = forward;
    }
    WriteToChannel(index, data);
}

// Sends directly only while nothing is queued, or new bytes would overtake older ones. If the
// socket takes 3000 of 5000 bytes and then blocks, the last 2000 are queued, and the next message
// is appended whole behind them.
void SSH::WriteToChannel(int index, const QByteArray &data)
{
    SSH1Channel &channel = channels[size_t(index)];
    qsizetype sent = 0;
    if (channel.queued.isEmpty()) {
        while (sent < data.size()) {
            const int n = platform::Send(channel.socket, data.constData() + sent, int(data.size() - sent));
            if (n > 0) {
                sent += n;
                continue;
            }
            if (platform::WSAGetLastError() == platform::WSAEWOULDBLOCK)
                break;
            // This clears the queue and may erase the record, so channel must not be touched
            // afterwards.
            OnForwardClosed(int(channel.socket), 0);
            return;
        }
    }
    if (sent < data.size()) {
        channel.queued.append(data.constData() + sent, data.size() - sent);
        // Nothing else would hold the server back: its socket is not read
        // until the client has taken most of this.
        if (channel.queued.size() > ForwardReadLimit)
            serverReadingHeld = true;
    }
}

// Reading is held above ForwardReadLimit but resumes only when every channel's queue is down to
// half of it. The gap keeps reading from switching on and off with each small write.
void SSH::CheckServerReading()
{
    if (!serverReadingHeld)
        return;
    for (const SSH1Channel &channel : channels)
        if (channel.queued.size() > ForwardReadLimit / 2)
            return;
    serverReadingHeld = false;
    // The read event stays away until the socket is read again: a read of
    // nothing asks for it, and it comes at once for what waits.
    if (sock != platform::INVALID_SOCKET) {
        char none;
        platform::Recv(sock, &none, 0);
    }
}

void SSH::OnForwardWritable(int socket)
{
    // Channels the server has closed are included, since their queue still has to reach the
    // client.
    const int index = ChannelBySocket(socket, false);
    if (index < 0 || (channels[size_t(index)].state & SSH1ChannelState::LocalClosed))
        return;
    SSH1Channel &channel = channels[size_t(index)];
    qsizetype sent = 0;
    // Stops at the first short send. With 4000 bytes queued, pieces of 1536, 1536 and 928 are
    // tried; if the second takes only 1000, sent is 2536 and 1464 bytes remain. A would-block
    // error counts as a short send and leaves sent unchanged.
    while (sent < channel.queued.size()) {
        const int piece = int(std::min<qsizetype>(SocketPiece, channel.queued.size() - sent));
        const int n = platform::Send(socket, channel.queued.constData() + sent, piece);
        if (n == platform::SOCKET_ERROR && platform::WSAGetLastError() != platform::WSAEWOULDBLOCK) {
            channel.queued.clear();
            OnForwardClosed(socket, 0);
            return;
        }
        if (n > 0)
            sent += n;
        if (n < piece)
            break;
    }
    channel.queued.remove(0, sent);
    CheckServerReading();
    if (!channel.queued.isEmpty())
        return;
    // A fresh array gives back the buffer, which remove() may leave allocated.
    channel.queued = QByteArray();
    if (channel.shutdownPending) {
        // The server's close waited for the last of its data.
        channel.shutdownPending = false;
        platform::Shutdown(socket, SHUT_WR);
    }
}

void SSH::OnChannelClose(sshinbuf &in)
{
    uint32_t local = 0;
    if (!in.GetUint32(local))
        return;
    const int index = ChannelByLocal(local);
    if (index < 0)
        return;
    SSH1Channel &channel = channels[size_t(index)];
    // Copied because the record may be erased, or the list changed under a message box, before the
    // confirmation is sent.
    const uint32_t remote = channel.remote;
    // This side closed first and has already sent its ChannelClose, so the server's close is the
    // last step and the record can go.
    if (channel.state & SSH1ChannelState::LocalClosed) {
        channels.erase(channels.begin() + index);
        SendChannelMessage(SSH1Msg::ChannelCloseConfirmation, remote);
        return;
    }
    // A repeated close is confirmed again but must not shut the socket down twice. After the first
    // one only the sending half is shut; the record stays until the client closes and
    // OnForwardClosed erases it.
    const bool already = (channel.state & SSH1ChannelState::ServerClosed) != 0;
    channel.state |= SSH1ChannelState::ServerClosed;
    if (channel.x11 && !channel.x11Checked) {
        // A set-up that never completed: nothing of it goes to the X server.
        channel.x11Setup.clear();
        channel.x11Checked = true;
    }
    if (!already && !channel.queued.isEmpty()) {
        // What the server sent before its close still goes out first.
        channel.shutdownPending = true;
    } else if (!already && platform::Shutdown(channel.socket, SHUT_WR) != 0) {
        const int error = platform::WSAGetLastError();
        if (interactor)
            interactor->ShowMessage(QStringLiteral("Sock error %1").arg(error), QStringLiteral("Err"), 0);
    }
    SendChannelMessage(SSH1Msg::ChannelCloseConfirmation, remote);
}

// ---------------------------------------------------------------- socket to server

void SSH::OnForwardReadable(int socket)
{
    char piece[SocketPiece];
    for (;;) {
        // Looked up again each round because the send at the end of the loop can end the
        // connection and empty the list. An open channel is preferred; a half-closed one is still
        // read, but its data is dropped below.
        int index = ChannelBySocket(socket, true);
        if (index < 0)
            index = ChannelBySocket(socket, false);
        if (index < 0)
            return;
        SSH1Channel &channel = channels[size_t(index)];
        // Checked before Recv, so that unread bytes stay in the socket and slow the client down
        // while the server lags. ResumeForwardReading picks the channel up again.
        if (sendQueue.size() > ForwardReadLimit) {
            // Read again once the server has taken most of it.
            channel.readingPaused = true;
            return;
        }
        const int n = platform::Recv(socket, piece, sizeof piece);
        if (n <= 0)
            return; // nothing more now, or the close event follows
        if (!channel.haveRemote ||
            (channel.state & (SSH1ChannelState::ServerClosed | SSH1ChannelState::LocalClosed)))
            continue;
        const QByteArray data(piece, n);
        SendChannelMessage(SSH1Msg::ChannelData, channel.remote, &data);
    }
}

void SSH::ResumeForwardReading()
{
    // Sockets are collected first because OnForwardReadable can change the channel list while it
    // runs.
    std::vector<platform::SOCKET> paused;
    for (SSH1Channel &channel : channels)
        if (channel.readingPaused) {
            channel.readingPaused = false;
            paused.push_back(channel.socket);
        }
    for (const platform::SOCKET socket : paused) {
        // An earlier socket in this round may have filled the queue again. With three paused, if
        // the first fills it, the other two are marked paused once more and wait for the next
        // call.
        if (sendQueue.size() > ForwardReadLimit) {
            const int index = ChannelBySocket(socket, false);
            if (index >= 0)
                channels[size_t(index)].readingPaused = true;
            continue;
        }
        OnForwardReadable(int(socket));
    }
}

// The common end for a socket that closed, failed in a send or had its X11 set-up refused. Without
// a server number nothing can be announced yet, and OnChannelOpenConfirmation sends the close
// later.
void SSH::OnForwardClosed(int socket, int /*error*/)
{
    int index = -1;
    for (size_t i = 0; i < channels.size() && index < 0; ++i)
        if (channels[i].socket == socket && !(channels[i].state & SSH1ChannelState::LocalClosed))
            index = int(i);
    if (index < 0)
        return;
    SSH1Channel &channel = channels[size_t(index)];
    CloseChannelSocket(channel);
    channel.queued = QByteArray();
    channel.readingPaused = false;
    // The dropped queue may have been the one holding the server back, and no writable event will
    // come for it any more.
    CheckServerReading();
    const bool serverClosed = (channel.state & SSH1ChannelState::ServerClosed) != 0;
    const bool announce = channel.haveRemote;
    const uint32_t remote = channel.remote;
    if (!channel.haveRemote && !channel.portOpenSent && channel.listener >= 0) {
        // The server never heard of it.
        channels.erase(channels.begin() + index);
        return;
    }
    // With both sides closed the record is finished. Otherwise it stays as LocalClosed, so that
    // the server's close or its answer to the open still finds it.
    if (serverClosed)
        channels.erase(channels.begin() + index);
    else
        channel.state |= SSH1ChannelState::LocalClosed;
    if (announce)
        SendChannelMessage(SSH1Msg::ChannelClose, remote);
}
