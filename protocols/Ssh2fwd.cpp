// Forwarding over the SSH-2 connection (RFC 4254 sections 6.3 and 7): local
// forwards listen here and open "direct-tcpip" channels, remote forwards are
// asked of the server and arrive as "forwarded-tcpip" channels, X11
// connections reach the local X server with its real cookie in place of the
// fake one, and agent requests are answered from the key pair list.
#include "protocols/Ssh2trans.h"

#include "core/Interactor.h"
#include "core/Socketholder.h"
#include "core/Util.h"
#include "protocols/Sshforward.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Reason codes for refusing a channel the server wants to open: the first for one this side has
// not asked for or does not allow, the second for one whose local target could not be resolved or
// connected. A refusal concerns that channel alone; the connection goes on.
constexpr uint32_t OpenAdministrativelyProhibited = 1;
constexpr uint32_t OpenConnectFailed = 2;
// What one read of a forwarded socket may bring. It equals MaxChannelPacket, so a full read holds
// no more than one data packet of the largest size this side sends.
constexpr int SocketPiece = 32768;

// Agent message numbers (both dialects).
enum : uint8_t {
    // AgentDispatch takes the list and sign requests under either dialect's number, whatever the
    // server. The number of the answer is another matter: the 0x40 compatibility bit picks it in
    // AgentListIdentities and AgentSign.
    AgentFailure = 5,
    AgentRequestVersion = 1,
    AgentVersionAnswer = 103,
    AgentListRequest = 11,
    AgentListAnswer = 12,
    AgentSignRequest = 13,
    AgentSignAnswer = 14,
    OldAgentFailure = 102,
    OldAgentListRequest = 204,
    OldAgentListAnswer = 104,
    OldAgentSignRequest = 205,
    OldAgentSignAnswer = 105,
    OldAgentLock = 206,
};
constexpr uint32_t AgentFailureNotFound = 2;
constexpr uint32_t AgentFailureUnsupported = 8;
// Sign request flags of the OpenSSH agent protocol: an RSA signature with
// SHA-256 or SHA-512 instead of SHA-1 (RFC 8332).
constexpr uint32_t AgentRsaSha2_256 = 2;
constexpr uint32_t AgentRsaSha2_512 = 4;

// An RSA PKCS #1 v1.5 signature of `data` hashed with `md`.
bool SignRsa(EVP_PKEY *key, const EVP_MD *md, const QByteArray &data, QByteArray &signature)
{
    // Signing is done by two calls of EVP_DigestSign: the first, without a buffer, gives the
    // largest possible length, the second signs and sets the true one. The key stays the caller's.
    // The result is the bare signature, which AgentSign still has to wrap together with its
    // algorithm name.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    // This context belongs to ctx and goes with it, so it must not be freed on its own.
    EVP_PKEY_CTX *keyContext = nullptr;
    size_t length = 0;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    bool ok = EVP_DigestSignInit(ctx, &keyContext, md, nullptr, key) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestSign(ctx, nullptr, &length, bytes, size_t(data.size())) == 1;
    if (ok) {
        signature.resize(qsizetype(length));
        ok = EVP_DigestSign(ctx, reinterpret_cast<uint8_t *>(signature.data()), &length, bytes,
                            size_t(data.size())) == 1;
        signature.resize(qsizetype(length));
    }
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Null both without an interactor and when that has no dispatcher, so one check of the result
// covers the two cases.
SocketHolder *Holder(Interactor *interactor) { return interactor ? interactor->GetSocketDispatcher() : nullptr; }

} // namespace

// ---------------------------------------------------------------- local forwards

uint16_t SSH2Connection::OpenListener(int forwardIndex, uint16_t port)
{
    // The port actually bound is returned rather than the one asked for: RewriteFtpPassiveReply
    // passes 0 and has to tell the FTP client the real number. 0 as a result means that there is
    // no listener and that neither table has changed.
    SocketHolder *holder = Holder(interactor);
    uint16_t bound = 0;
    const platform::SOCKET listener =
        holder ? OpenForwardListener(*holder, &engine, port, SocketType::SSH2Listening, bound) : platform::INVALID_SOCKET;
    if (listener == platform::INVALID_SOCKET)
        return 0;
    // The two vectors run in parallel: position n of one belongs to position n of the other.
    // Whatever adds to or erases from one must do the same to the other, as CloseFtpListener does.
    listeners.push_back(listener);
    listenerForward.push_back(forwardIndex);
    return bound;
}

// A port that cannot be bound does not end the connection: the failed ports are gathered into one
// status text, and the result is true either way. Each listener is tied to its forward by the
// index in the profile's list, so that list must not be reordered while listeners exist.
bool SSH2Connection::StartLocalForwards()
{
    if (!profile)
        return true;
    QString failed;
    for (uint32_t i = 0; i < profile->localforwardcount; ++i) {
        const portforward &forward = profile->localforward[i];
        if (OpenListener(int(i), forward.local) == 0)
            failed += QStringLiteral(" %1").arg(forward.local);
    }
    if (!failed.isEmpty() && interactor)
        interactor->SetStatusText(QStringLiteral("The following port(s) could not be forwarded: ") + failed);
    return true;
}

// A program has connected to one of the listeners. The listener leads to its forward, the accepted
// socket gets a channel of its own, and the server is asked to connect to the forward's target.
// Nothing is read from the socket yet: PumpForwardSocket leaves a channel alone while its state is
// below Open.
void SSH2Connection::OnListenerAccept(int socket)
{
    const auto it = std::find(listeners.begin(), listeners.end(), socket);
    SocketHolder *holder = Holder(interactor);
    if (it == listeners.end() || !holder || !profile) {
        Fail(471);
        return;
    }
    const size_t listenerIndex = size_t(it - listeners.begin());
    const int forwardIndex = listenerForward[listenerIndex];
    if (forwardIndex < 0 || uint32_t(forwardIndex) >= profile->localforwardcount) {
        Fail(471);
        return;
    }
    // A copy, not a reference: for a passive-mode FTP forward CloseFtpListener removes this entry
    // from the profile before the target's host and port are used below.
    const portforward forward = profile->localforward[forwardIndex];
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const platform::SOCKET accepted = platform::Accept(socket, reinterpret_cast<sockaddr *>(&peer), &peerLength);
    if (accepted == platform::INVALID_SOCKET)
        return;
    // A passive-mode listener serves its one data connection.
    if (forward.protocol == 2)
        CloseFtpListener(listenerIndex);
    // The server has not named its channel number or window yet, so the number is the all-ones
    // placeholder and the window is 0. The forward's protocol becomes the channel's kind: 1 makes
    // it an FTP control connection whose lines are rewritten, 2 marks an FTP data connection.
    const int slot = AllocChannel(0xFFFFFFFFu, 0, 1, int32_t(forward.protocol));
    SSH2Channel *channel = Slot(slot);
    channel->socket = accepted;
    channel->targetPort = forward.remote;
    if (!holder->AddSocket(accepted, &engine, false, true, ProtocolKind::KeepKind)) {
        FreeChannel(slot);
        Fail(472);
        return;
    }
    QByteArray originator = "127.0.0.1";
    uint32_t originatorPort = 0;
    if (peer.ss_family == AF_INET) {
        const auto &in4 = reinterpret_cast<const sockaddr_in &>(peer);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
        originator = text;
        originatorPort = ntohs(in4.sin_port);
    }
    sshbuf message;
    // The sender's channel number is the slot, so the server's later messages name it directly.
    // The target goes out as the host text from the profile, which leaves resolving it to the
    // server's side of the tunnel.
    if (!message.PutByte(MsgChannelOpen) || !message.PutString("direct-tcpip", -1) ||
        !message.PutUint32(uint32_t(slot)) || !message.PutUint32(ChannelWindow) ||
        !message.PutUint32(OwnMaxPacket) || !message.PutString(ToCString(forward.remotehost, profile)) ||
        !message.PutUint32(forward.remote) || !message.PutString(originator) || !message.PutUint32(originatorPort) ||
        !SendPacket(message)) {
        FreeChannel(slot);
        Fail(473);
    }
}

// ---------------------------------------------------------------- remote forwards

bool SSH2Connection::StartRemoteForwards()
{
    // No replies are asked for here, and that has to stay so: OnRequestSuccess and
    // OnRequestFailure carry no request number and take whatever reply comes as the answer to an
    // FTP data forward. A reply to one of these requests would be credited to the wrong forward.
    if (!profile)
        return true;
    for (uint32_t i = 0; i < profile->remoteforwardcount; ++i)
        if (!SendTcpipForward(profile->remoteforward[i].local, false))
            return false;
    return true;
}

// Port 0 leaves the choice to the server, which then names the port in its reply, so such a
// request needs wantReply. Fail returns false, so "SendPacket(...) || Fail(n)" yields true when
// the packet was sent and otherwise records n, unless an earlier failure is recorded, and yields
// false.
bool SSH2Connection::SendTcpipForward(uint16_t port, bool wantReply)
{
    // Which address the server binds is the server's policy (OpenSSH:
    // GatewayPorts); an FTP server elsewhere must be able to reach it.
    sshbuf message;
    if (!message.PutByte(MsgGlobalRequest) || !message.PutString("tcpip-forward", -1) ||
        !message.PutBool(wantReply) || !message.PutString("0.0.0.0", -1) ||
        !message.PutUint32(port))
        return Fail(137);
    return SendPacket(message) || Fail(142);
}

// Someone has connected to a port the server listens on for this side. The port alone decides
// which forward is meant, and the first match wins; a port nobody asked for is refused. The server
// gets its confirmation only after the local target has been resolved and connected, which takes
// OnForwardResolved, ConnectForwardTarget and OnForwardConnected in turn.
bool SSH2Connection::OpenForwardedTcpipChannel(sshinbuf &in, uint32_t sender, uint32_t window, uint32_t maxPacket)
{
    QByteArray connectedAddress, originator;
    uint32_t connectedPort = 0;
    if (!in.GetString(connectedAddress) || !in.GetUint32(connectedPort) || !in.GetString(originator))
        return Fail(322);
    int matchIndex = -1;
    for (uint32_t i = 0; profile && i < profile->remoteforwardcount && matchIndex < 0; ++i)
        if (profile->remoteforward[i].local == connectedPort)
            matchIndex = int(i);
    SocketHolder *holder = Holder(interactor);
    if (matchIndex < 0 || !holder)
        return SendChannelOpenFailure(sender, OpenAdministrativelyProhibited);
    // Copied because CancelFtpRemoteForward erases the entry from the profile, while the target is
    // still needed for the lookup.
    const portforward match = profile->remoteforward[matchIndex];
    // An active-mode data forward serves its one data connection: the
    // server stops listening for it.
    if (match.protocol == 2 && !CancelFtpRemoteForward(matchIndex))
        return false;
    const int slot = AllocChannel(sender, window, 1, int32_t(match.protocol));
    SSH2Channel *channel = Slot(slot);
    channel->remoteMaxPacket = maxPacket;
    channel->targetPort = match.remote;
    // The id ties the answer of the lookup to this channel. If the channel goes before the answer
    // comes, OnForwardResolved finds no channel with that id and drops the answer.
    channel->lookupId = holder->NextId();
    channel->state = SSH2ChannelState::Resolving;
    if (!holder->LookupHost(&engine, ProtocolKind::KeepKind, match.remote, match.remotehost.toUtf8(),
                            channel->lookupId, true)) {
        FreeChannel(slot);
        return SendChannelOpenFailure(sender, OpenConnectFailed);
    }
    return true;
}

// Both the state and the id must match, so a stale answer cannot disturb a channel that has moved
// on. On a failed lookup the server's number is saved first, since freeing the channel destroys
// the record that holds it.
void SSH2Connection::OnForwardResolved(int lookupId, const addrinfo *addresses, int error)
{
    for (size_t i = 0; i < channels.size(); ++i) {
        SSH2Channel *channel = channels[i].get();
        if (!channel || channel->state != SSH2ChannelState::Resolving || channel->lookupId != lookupId)
            continue;
        if (error != 0 || !addresses) {
            const uint32_t remote = channel->remote;
            FreeChannel(int(i));
            if (!SendChannelOpenFailure(remote, OpenConnectFailed))
                Fail(474);
            return;
        }
        ConnectForwardTarget(int(i), addresses);
        return;
    }
}

// Starts the connection to the target of a remote forward or to the X display. Only the first
// address of the list is tried. A true result means that the attempt is under way or that the
// server was told of the failure; OnForwardConnected brings the outcome of an attempt.
bool SSH2Connection::ConnectForwardTarget(int slot, const addrinfo *address)
{
    SSH2Channel *channel = Slot(slot);
    SocketHolder *holder = Holder(interactor);
    if (!channel || !holder)
        return Fail(310);
    sockaddr_storage target{};
    // The address is copied into a fixed-size structure, so a longer one has to be turned away
    // before the copy.
    if (address->ai_addrlen > sizeof target)
        return Fail(310);
    std::memcpy(&target, address->ai_addr, address->ai_addrlen);
    const socklen_t length = address->ai_addrlen;
    // Forwarded TCP targets come from a host lookup and get their port put in here. The X
    // display's address already carries its own port and is left as it is.
    if (channel->type == 1)
        platform::SetAddressPort(target, channel->targetPort);
    const platform::SOCKET socket = platform::Socket(target.ss_family, SOCK_STREAM, 0);
    bool started = socket != platform::INVALID_SOCKET;
    // The order matters. The channel knows its socket before any event can name it, and the socket
    // is registered and selected for the connect event before Connect is called, so the outcome
    // cannot be missed. On a non-blocking socket "would block" is the normal answer and means that
    // the connection is in progress.
    if (started) {
        channel->socket = socket;
        started = holder->AddSocket(socket, &engine, false, true, ProtocolKind::KeepKind) &&
                  holder->AsyncSelect(socket, SocketType::SSH2ChannelConnecting, SocketEvents::Connecting) &&
                  (platform::Connect(socket, reinterpret_cast<const sockaddr *>(&target), length) == 0 ||
                   platform::WSAGetLastError() == platform::WSAEWOULDBLOCK);
    }
    if (started) {
        channel->state = SSH2ChannelState::Connecting;
        return true;
    }
    // The server is told at once rather than left waiting for an answer
    // that would never come.
    const uint32_t remote = channel->remote;
    // Read, like the server's channel number, before FreeChannel destroys the record.
    const uint16_t port = channel->targetPort;
    FreeChannel(slot);
    if (interactor)
        interactor->ShowMessage(QStringLiteral("The connection to port %1 could not be completed.").arg(port),
                                QStringLiteral("Could not complete connection - Corvantel"), MB::OK);
    return SendChannelOpenFailure(remote, OpenConnectFailed) || Fail(313);
}

// The target has answered. The socket is switched from the connect event to the channel events
// first, then the state becomes Open, and then the server gets its confirmation; a failure before
// that is reported as a refused open instead. An event for a channel in another state is ignored.
void SSH2Connection::OnForwardConnected(int socket, int error)
{
    const int slot = ForwardSlot(socket);
    SSH2Channel *channel = Slot(slot);
    SocketHolder *holder = Holder(interactor);
    if (!channel || channel->state != SSH2ChannelState::Connecting || !holder)
        return;
    if (error != 0 || !holder->AsyncSelect(socket, SocketType::SSH2Channel, SocketEvents::Channel)) {
        const uint32_t remote = channel->remote;
        FreeChannel(slot);
        if (!SendChannelOpenFailure(remote, OpenConnectFailed))
            Fail(491);
        return;
    }
    channel->state = SSH2ChannelState::Open;
    if (!SendChannelOpenConfirmation(slot))
        Fail(496);
}

int SSH2Connection::ForwardSlot(platform::SOCKET socket) const
{
    // Channels without a socket, such as agent channels or those still resolving, hold this same
    // value, so looking it up would find one of them by mistake.
    if (socket == platform::INVALID_SOCKET)
        return -1;
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i] && channels[i]->type != 0 && channels[i]->socket == socket)
            return int(i);
    return -1;
}

// ---------------------------------------------------------------- socket to channel

void SSH2Connection::OnForwardReadable(int socket)
{
    // A readable socket that belongs to no channel means the tables disagree, and is recorded as a
    // failure.
    const int slot = ForwardSlot(socket);
    if (slot < 0) {
        Fail(482);
        return;
    }
    PumpForwardSocket(slot);
}

// Reading goes on until the socket is empty, the channel queues data, or keys are being exchanged.
// The slot is looked up again on each turn because sending or FTP handling may have freed the
// channel. True also covers "nothing to read now"; false means that something failed. A channel in
// SocketShutdown is still read, since only the server's direction has ended there.
bool SSH2Connection::PumpForwardSocket(int slot)
{
    char piece[SocketPiece];
    for (;;) {
        SSH2Channel *channel = Slot(slot);
        if (!channel || channel->state == SSH2ChannelState::EofSent || channel->state == SSH2ChannelState::CloseSent ||
            channel->state < SSH2ChannelState::Open || channel->serverClosed)
            return true;
        if (!channel->queued.isEmpty()) {
            // The server's window is used up: reading waits for its adjust.
            channel->readingPaused = true;
            return true;
        }
        if (transport.InKeyExchange()) {
            // Nothing is read while the keys change (what was read would
            // only wait in memory): reading goes on after our NEWKEYS.
            channel->readingPaused = true;
            return true;
        }
        const int n = platform::Recv(channel->socket, piece, sizeof piece);
        if (n == 0)
            return true; // the close event follows
        if (n < 0) {
            if (platform::WSAGetLastError() == platform::WSAEWOULDBLOCK)
                return true;
            return SendChannelClose(slot);
        }
        // On an FTP control connection the raw bytes are not sent on: they are collected in
        // ftpLine and ProcessFtpCommands sends whole lines, so that a PORT split over two reads is
        // still recognised.
        if (channel->forwardKind == 1) {
            channel->ftpLine.append(piece, n);
            if (!ProcessFtpCommands(slot))
                return false;
            channel = Slot(slot);
            // While a PORT waits for its forward the commands after it are
            // held; only so much is held before the client is left waiting.
            if (channel && channel->state == SSH2ChannelState::FtpDataRequested &&
                channel->ftpLine.size() > 16 * MaxFtpLine) {
                // The mark is 16 * 4096 = 65536 held bytes. Reading stops above it, so a client
                // that keeps sending behind an unanswered PORT fills its own socket and not this
                // side's memory.
                channel->readingPaused = true;
                return true;
            }
            continue;
        }
        if (!SendChannelData(slot, reinterpret_cast<const uint8_t *>(piece), n))
            return false;
    }
}

// The client's side of the socket has ended. There are three cases: the server has closed the
// channel already, so only the record is left to free; the socket was reset, so the whole channel
// closes; or the client has finished in good order, so the server gets the remaining text and then
// an EOF.
void SSH2Connection::OnForwardClosed(int socket, int error)
{
    const int slot = ForwardSlot(socket);
    SSH2Channel *channel = Slot(slot);
    if (!channel) {
        Fail(490);
        return;
    }
    if (channel->serverClosed) {
        FreeServerClosedChannel(slot);
        return;
    }
    if (error != 0) {
        // A reset: the client neither sends nor reads any more, so the
        // channel closes (an EOF alone would leave it, and the server's
        // connection to the target, open for as long as the target waits).
        // The socket goes with the channel when the server's close comes.
        channel->socketDead = true;
        channel->socketOutput.clear();
        channel->shutdownPending = false;
        if (!SendChannelClose(slot))
            Fail(490);
        return;
    }
    // While a PORT waits for its answer this text stays held, because it would otherwise overtake
    // the PORT it was typed after.
    if (channel->forwardKind == 1 && channel->state != SSH2ChannelState::FtpDataRequested &&
        !channel->ftpLine.isEmpty()) {
        // The client's last words without a line end still go out.
        const QByteArray rest = std::exchange(channel->ftpLine, QByteArray());
        SendChannelData(slot, reinterpret_cast<const uint8_t *>(rest.constData()), int(rest.size()));
    }
    // In SocketShutdown the server's own EOF has been passed on before, so both directions are
    // done and the channel can close. Otherwise an EOF ends only the client's direction, and the
    // server may still send.
    if (channel->state == SSH2ChannelState::SocketShutdown)
        SendChannelClose(slot);
    else
        SendChannelEof(slot);
}

// The server will send no more, so the socket's sending side is shut down once everything before
// it is out. It may take two passes: with bytes still waiting it sets shutdownPending and returns,
// and OnForwardWritable calls it again when they have gone. Shutting down earlier would cut off
// the end of the data.
bool SSH2Connection::OnForwardEof(int slot)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return true;
    if (channel->forwardKind == 1 && !channel->reply.isEmpty()) {
        // A last reply without a line end still reaches the client.
        const QByteArray rest = std::exchange(channel->reply, QByteArray());
        if (!WriteToSocket(slot, rest.constData(), uint32_t(rest.size())))
            return false;
        // The write may have failed and closed the channel, so the old pointer is not used any
        // further.
        channel = Slot(slot);
        if (!channel)
            return true;
    }
    if (!channel->socketOutput.isEmpty()) {
        channel->shutdownPending = true;
        return true;
    }
    if (channel->socket != platform::INVALID_SOCKET)
        platform::Shutdown(channel->socket, SHUT_WR);
    // This state lets OnForwardClosed know that the client's end is the second one and calls for a
    // close. A channel that is not Open, for instance one that has sent its own EOF, keeps its
    // state.
    if (channel->state == SSH2ChannelState::Open)
        channel->state = SSH2ChannelState::SocketShutdown;
    return true;
}

// ---------------------------------------------------------------- channel to socket

bool SSH2Connection::WriteForwardData(int slot, const char *data, uint32_t length)
{
    // Chooses the way for data from the server: X11 bytes are held until the set-up is checked,
    // FTP control replies go through the rewriter, and the rest is gathered or sent directly.
    // Gathering requires an empty socketOutput, as gathered bytes would otherwise overtake those
    // already waiting.
    SSH2Channel *channel = Slot(slot);
    if (!channel || length == 0)
        return true;
    if (channel->type == 2 && !channel->x11SetupDone)
        return CheckX11Setup(slot, data, length);
    if (channel->forwardKind == 1)
        return RewriteFtpPassiveReply(slot, data, length);
    // With nothing waiting for the socket, the bytes go out with the rest of
    // the run of messages they came in (WriteGathered).
    if (channel->socketOutput.isEmpty() && !channel->socketDead && channel->socket != platform::INVALID_SOCKET &&
        client.Gather(channel->socket, data, length))
        return true;
    return WriteToSocket(slot, data, length);
}

// Sends what the socket takes and queues the rest. If anything waits already, the new bytes go
// straight behind it without a send, which keeps the stream in order. Data for a dead or absent
// socket is dropped and counts as success, so one broken local connection does not end the whole
// SSH connection.
bool SSH2Connection::WriteToSocket(int slot, const char *data, uint32_t length)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel || channel->socketDead || channel->socket == platform::INVALID_SOCKET)
        return true;
    uint32_t sent = 0;
    if (channel->socketOutput.isEmpty()) {
        while (sent < length) {
            const int n = platform::Send(channel->socket, data + sent, int(length - sent));
            if (n > 0) {
                sent += uint32_t(n);
                continue;
            }
            if (platform::WSAGetLastError() == platform::WSAEWOULDBLOCK)
                break;
            channel->socketDead = true;
            channel->socketOutput.clear();
            return SendChannelClose(slot) || Fail(361);
        }
    }
    // With 1000 bytes of which the socket took 600 before it would block, the last 400 are queued
    // here and go out from OnForwardWritable.
    if (sent < length) {
        // The socket will say when it takes more; until then the server
        // gets no more window for this channel.
        channel->socketOutput.append(data + sent, qsizetype(length - sent));
        channel->socketFull = true;
    }
    return true;
}

void SSH2Connection::WriteGathered(platform::SOCKET socket, const iovec *pieces, int count)
{
    // The channel may have gone, or its socket failed, since the bytes came.
    const int slot = ForwardSlot(socket);
    SSH2Channel *channel = Slot(slot);
    if (!channel || channel->socketDead)
        return;
    int first = 0;
    size_t skip = 0;
    if (channel->socketOutput.isEmpty()) {
        const int n = platform::SendGathered(socket, pieces, count);
        if (n < 0 && platform::WSAGetLastError() != platform::WSAEWOULDBLOCK) {
            channel->socketDead = true;
            channel->socketOutput.clear();
            if (!SendChannelClose(slot))
                Fail(361);
            return;
        }
        // Finds the first byte not taken. With pieces of 100, 200 and 300 bytes and 250 sent, skip
        // falls to 150 and first becomes 1, so the loop below starts 150 bytes into the second
        // piece and hands on 50 and then 300 bytes. A send that would block gives -1, which counts
        // as 0 and hands on everything.
        skip = size_t(std::max(n, 0));
        while (first < count && skip >= pieces[first].iov_len)
            skip -= pieces[first++].iov_len;
    }
    // What the socket did not take waits as WriteToSocket leaves it.
    for (int i = first; i < count; ++i) {
        const size_t from = i == first ? skip : 0;
        // Each call looks the channel up again and drops its bytes if an earlier one found the
        // socket dead, so the loop needs no check of its own.
        WriteToSocket(slot, static_cast<const char *>(pieces[i].iov_base) + from, uint32_t(pieces[i].iov_len - from));
    }
}

// The socket takes bytes again. The queue is emptied first, or as far as the socket allows, in
// which case the next writable event carries on. What had to wait for the empty queue follows
// after that: freeing a channel the server closed, the delayed shutdown, and giving the server
// window again.
void SSH2Connection::OnForwardWritable(int socket)
{
    const int slot = ForwardSlot(socket);
    SSH2Channel *channel = Slot(slot);
    if (!channel) {
        Fail(476);
        return;
    }
    while (!channel->socketOutput.isEmpty() && !channel->socketDead) {
        const int n = platform::Send(socket, channel->socketOutput.constData(), int(channel->socketOutput.size()));
        if (n > 0) {
            channel->socketOutput.remove(0, n);
            continue;
        }
        if (platform::WSAGetLastError() == platform::WSAEWOULDBLOCK)
            return;
        channel->socketDead = true;
        channel->socketOutput.clear();
        if (!channel->serverClosed)
            SendChannelClose(slot);
    }
    if (channel->serverClosed) {
        FreeServerClosedChannel(slot);
        return;
    }
    if (!channel->socketFull)
        return;
    // Cleared before TopUpWindows runs, since a channel marked full gets no window adjust and the
    // server would go on waiting.
    channel->socketFull = false;
    if (channel->shutdownPending) {
        channel->shutdownPending = false;
        OnForwardEof(slot);
    }
    if (!TopUpWindows())
        Fail(478);
}

// Called when the last bytes for the socket are out or can no longer be delivered. The connection
// is closed from here when the table holds no other channel, unless the transport is closing
// already.
void SSH2Connection::FreeServerClosedChannel(int slot)
{
    FreeChannel(slot);
    const bool anyLeft = std::any_of(channels.begin(), channels.end(), [](const auto &c) { return c != nullptr; });
    if (!anyLeft && !transport.IsClosing())
        CloseConnection();
}

// ---------------------------------------------------------------- X11

bool SSH2Connection::SendX11Req(int slot)
{
    // Asks the server for X11 forwarding with 16 random bytes as the cookie, sent as 32
    // hexadecimal digits. The cookie is kept because each X11 channel must present it in its
    // set-up. If no random bytes can be had the request is not sent. The two booleans ask for a
    // reply and say that more than one X11 connection is welcome; the last field is screen 0.
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return Fail(226);
    EnsureRandomSeeded();
    x11Cookie.resize(16);
    if (RAND_bytes(reinterpret_cast<uint8_t *>(x11Cookie.data()), 16) != 1)
        return Fail(227);
    sshbuf message;
    if (!message.PutByte(MsgChannelRequest) || !message.PutUint32(channel->remote) ||
        !message.PutString("x11-req", -1) || !message.PutBool(true) || !message.PutBool(false) ||
        !message.PutString("MIT-MAGIC-COOKIE-1", -1) || !message.PutString(x11Cookie.toHex().toUpper()) ||
        !message.PutUint32(0))
        return Fail(228);
    // The state is set before the packet leaves, so that the server's success or failure is
    // matched to this request and not to the step before it.
    channel->state = SSH2ChannelState::X11Requested;
    return SendPacket(message) || Fail(235);
}

bool SSH2Connection::OpenX11Channel(sshinbuf &in, uint32_t sender, uint32_t window, uint32_t maxPacket)
{
    QByteArray originator;
    uint32_t originatorPort = 0;
    if (!in.GetString(originator) || !in.GetUint32(originatorPort))
        return Fail(323);
    const addrinfo *display = LocalX11Address();
    // Being asked for in the profile is not enough: the server must also have granted the request,
    // a cookie must have been sent, and there must be a local display. An open that comes without
    // these is refused before a channel is made.
    if (!profile || !(profile->flags & ProfileFlag::X11Forward) || !x11Granted || x11Cookie.size() != 16 || !display)
        return SendChannelOpenFailure(sender, OpenAdministrativelyProhibited);
    const int slot = AllocChannel(sender, window, 2, 3);
    SSH2Channel *channel = Slot(slot);
    channel->remoteMaxPacket = maxPacket;
    // Serves the message shown when the connection cannot be started. It does not choose the port,
    // as ConnectForwardTarget puts targetPort into the address for type 1 alone.
    channel->targetPort = 6000;
    return ConnectForwardTarget(slot, display);
}

bool SSH2Connection::CheckX11Setup(int slot, const char *data, uint32_t length)
{
    // The set-up may arrive in several pieces, so the bytes gather in reply and the whole of it is
    // checked again each time. Once it is accepted, the text that goes to the X server is the one
    // the check produced, not the one received, and later data skips this method because
    // x11SetupDone is set.
    SSH2Channel *channel = Slot(slot);
    channel->reply.append(data, qsizetype(length));
    QByteArray out;
    // The leading "::" selects the free function; without it the name would mean this method.
    switch (::CheckX11Setup(channel->reply, x11Cookie, out)) {
    case X11SetupCheck::Incomplete: return true;
    case X11SetupCheck::Refused:
        // Nothing of it reaches the X server.
        channel->socketDead = true;
        channel->reply.clear();
        return SendChannelClose(slot);
    case X11SetupCheck::Accepted: break;
    }
    channel->x11SetupDone = true;
    return WriteToSocket(slot, out.constData(), uint32_t(out.size()));
}

// ---------------------------------------------------------------- agent

bool SSH2Connection::SendAgentReq(int slot)
{
    // The 0x40 compatibility bit chooses the request's name here and the message layout in
    // AgentListIdentities and AgentSign, so the request and the answers given later belong to the
    // same dialect.
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return Fail(236);
    sshbuf message;
    if (!message.PutByte(MsgChannelRequest) || !message.PutUint32(channel->remote) ||
        !message.PutString((compatibility & 0x40) ? "auth-agent-req@openssh.com" : "auth-agent-req", -1) ||
        !message.PutBool(true))
        return Fail(237);
    channel->state = SSH2ChannelState::AgentRequested;
    return SendPacket(message) || Fail(242);
}

bool SSH2Connection::OpenAgentChannel(uint32_t sender, uint32_t window, uint32_t maxPacket)
{
    // The channel needs no socket: AgentDispatch answers its data within this program, so it is
    // Open at once and confirmed without a connecting stage. As with X11, the profile and the
    // server's grant must both allow it.
    if (!profile || !(profile->flags & ProfileFlag::AgentForward) || !agentGranted)
        return SendChannelOpenFailure(sender, OpenAdministrativelyProhibited);
    const int slot = AllocChannel(sender, window, 3, 0);
    SSH2Channel *channel = Slot(slot);
    channel->remoteMaxPacket = maxPacket;
    channel->state = SSH2ChannelState::Open;
    return SendChannelOpenConfirmation(slot) || Fail(319);
}

// Agent messages are a four-byte length, high byte first, and then that many bytes of which the
// first is the type. The bytes 0 0 0 1 11 are one complete list request. One packet may hold
// several messages or part of one, so the data is collected in reply and whatever is incomplete
// stays there for the next call.
bool SSH2Connection::AgentDispatch(int slot, const char *data, uint32_t length)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel || channel->state >= SSH2ChannelState::EofSent)
        return true;
    channel->reply.append(data, qsizetype(length));
    for (;;) {
        // Looked up again on each turn: the request before it may have waited for a pass phrase,
        // and the channel may have closed meanwhile.
        channel = Slot(slot);
        if (!channel || channel->reply.size() < 4 || channel->state >= SSH2ChannelState::EofSent)
            return true;
        const auto *p = reinterpret_cast<const uint8_t *>(channel->reply.constData());
        const uint32_t messageLength = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        // Checked as soon as the length is known, so that a peer cannot have this side collect an
        // endless message. The limit is 262144 bytes, the length field not included.
        if (messageLength > MaxAgentMessage) {
            channel->reply.clear();
            return SendChannelClose(slot) || Fail(389);
        }
        // The size is at least 4 here, so the subtraction cannot wrap below zero.
        if (uint32_t(channel->reply.size()) - 4 < messageLength)
            return true;
        // Taken out before it is handled: a pass-phrase prompt runs a nested
        // event loop in which more data for this channel may arrive.
        const QByteArray request = channel->reply.mid(4, qsizetype(messageLength));
        channel->reply.remove(0, 4 + qsizetype(messageLength));
        // A message of length 0 has no type byte to look at; it is answered with a failure and the
        // loop goes on with what follows.
        if (request.isEmpty()) {
            if (!AgentSendFailure(slot, AgentFailureUnsupported))
                return false;
            continue;
        }
        sshinbuf body(reinterpret_cast<const uint8_t *>(request.constData()) + 1, uint32_t(request.size() - 1));
        bool ok = true;
        switch (uint8_t(request[0])) {
        case AgentRequestVersion: ok = AgentVersionReply(slot, body); break;
        case AgentListRequest:
        case OldAgentListRequest: ok = AgentListIdentities(slot); break;
        case AgentSignRequest:
        case OldAgentSignRequest: ok = AgentSign(slot, body); break;
        case OldAgentLock: break;
        default: ok = AgentSendFailure(slot, AgentFailureUnsupported); break;
        }
        if (!ok)
            return false;
    }
}

// PutString puts a four-byte length before the bytes, which is just the framing of agent messages.
// A failure of 5 bytes, the number and a code, therefore leaves as 9 bytes.
bool SSH2Connection::AgentSend(int slot, const sshbuf &message)
{
    sshbuf framed;
    if (!framed.PutString(message.GetData(), int(message.GetLength())))
        return Fail(366);
    return SendChannelData(slot, framed.GetData(), int(framed.GetLength())) || Fail(367);
}

bool SSH2Connection::AgentVersionReply(int slot, sshinbuf &body)
{
    // A version request has to carry something after its type byte; one without is answered as
    // unsupported.
    if (body.GetRemaining() == 0)
        return AgentSendFailure(slot, AgentFailureUnsupported);
    sshbuf message;
    if (!message.PutByte(AgentVersionAnswer) || !message.PutUint32(2))
        return Fail(365);
    return AgentSend(slot, message);
}

bool SSH2Connection::AgentListIdentities(int slot)
{
    // The keys are collected in a buffer of their own because their count goes before them and is
    // known only after the loop. Key pairs of other types or without a public part are left out
    // and not counted. No private key is opened, so listing needs no pass phrase.
    sshbuf keys;
    uint32_t count = 0;
    // Key pairs are numbered from 1, so the last number is the count itself.
    for (int i = 1; i <= GetKeypairCount(); ++i) {
        const Keypair *keypair = GetKeypair(i);
        if (!keypair || (keypair->type != KeypairType::Ssh2Rsa && keypair->type != KeypairType::Ssh2Dsa) ||
            keypair->publicBlob.isEmpty())
            continue;
        if (!keys.PutString(keypair->publicBlob) || !keys.PutString(ToCString(keypair->comment, profile)))
            return Fail(369);
        ++count;
    }
    sshbuf message;
    if (!message.PutByte((compatibility & 0x40) ? AgentListAnswer : OldAgentListAnswer) || !message.PutUint32(count) ||
        !message.PutRaw(keys.GetData(), int(keys.GetLength())))
        return Fail(370);
    return AgentSend(slot, message);
}

bool SSH2Connection::AgentSign(int slot, sshinbuf &body)
{
    // The dialects differ in layout: the OpenSSH one sends the key blob, the data and perhaps
    // flags, while the other puts the name of an operation before them. The default operation lets
    // a request of the first kind take the hash-and-sign way below without a special case.
    const bool openDialect = (compatibility & 0x40) != 0;
    QByteArray operation = "hash-and-sign[pkcs1,sha1]";
    QByteArray blob, data;
    if ((!openDialect && !body.GetString(operation)) || !body.GetString(blob) || !body.GetString(data))
        return AgentSendFailure(slot, AgentFailureUnsupported);
    // OpenSSH's clients name the RSA signature they want in the flags;
    // older ones send none and get "ssh-rsa".
    uint32_t flags = 0;
    if (openDialect && body.GetRemaining() >= 4 && !body.GetUint32(flags))
        return AgentSendFailure(slot, AgentFailureUnsupported);
    // The key is found by comparing its public blob byte for byte with the one in the request,
    // under the same type conditions as in the list, so a blob taken from AgentListIdentities
    // finds its key again.
    Keypair *keypair = nullptr;
    for (int i = 1; i <= GetKeypairCount() && !keypair; ++i) {
        Keypair *candidate = GetKeypair(i);
        if (candidate && (candidate->type == KeypairType::Ssh2Rsa || candidate->type == KeypairType::Ssh2Dsa) &&
            candidate->publicBlob == blob)
            keypair = candidate;
    }
    if (!keypair)
        return AgentSendFailure(slot, AgentFailureNotFound);
    // With "sign" the data is a digest already and is signed as it is; with the other operation it
    // is hashed first. An unknown operation gets a failure answer.
    const bool digestOnly = operation == "sign";
    if (!digestOnly && operation != "hash-and-sign[pkcs1,sha1]")
        return AgentSendFailure(slot, AgentFailureUnsupported);
    const EVP_MD *sha2 = nullptr;
    const char *sha2Name = nullptr;
    if (!digestOnly && keypair->type == KeypairType::Ssh2Rsa) {
        // If both bits are set SHA-256 wins: flags 6 gives "rsa-sha2-256", flags 4 gives
        // "rsa-sha2-512". A DSA key ignores the flags and takes the ordinary way.
        if (flags & AgentRsaSha2_256) {
            sha2 = EVP_sha256();
            sha2Name = "rsa-sha2-256";
        } else if (flags & AgentRsaSha2_512) {
            sha2 = EVP_sha512();
            sha2Name = "rsa-sha2-512";
        }
    }
    // A signature that cannot be made is this request's failure, not the
    // connection's.
    const int32_t failureBefore = firstFailure;
    sshbuf signature;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    bool signedOk;
    if (sha2) {
        QByteArray raw;
        // Decrypt has to come first, as it makes the private key available and may ask the user
        // for a pass phrase. The signature is then built as two strings, the algorithm's name and
        // the raw RSA signature.
        signedOk = profile && keypair->Decrypt(interactor, profile->username, nullptr) == KeyDecryptResult::Ok &&
                   keypair->key && SignRsa(keypair->key, sha2, data, raw) && signature.PutString(sha2Name, -1) &&
                   signature.PutString(raw);
    } else {
        // A ready-made digest must be 20 bytes long, the length of SHA-1; any other length is
        // refused without touching the key.
        signedOk = !(digestOnly && data.size() != 20) &&
                   (digestOnly ? auth.SignWithKeypair(bytes, size_t(data.size()), signature, keypair, openDialect)
                               : auth.HashAndSign(bytes, size_t(data.size()), signature, keypair, openDialect));
    }
    firstFailure = failureBefore;
    // While the pass phrase was asked for, the engine may have finished or the channel gone. There
    // is then nobody to answer, and that is no failure.
    if (finished || !Slot(slot))
        return true;
    if (!signedOk)
        return AgentSendFailure(slot, AgentFailureUnsupported);
    sshbuf message;
    if (!message.PutByte(openDialect ? AgentSignAnswer : OldAgentSignAnswer) ||
        !message.PutString(signature.GetData(), int(signature.GetLength())))
        return Fail(380);
    return AgentSend(slot, message);
}

bool SSH2Connection::AgentSendFailure(int slot, uint32_t code)
{
    // A refusal is an ordinary answer: the result is true once it has been sent, so AgentDispatch
    // goes on with the next request on the same channel.
    sshbuf message;
    if (!message.PutByte(OldAgentFailure) || !message.PutUint32(code))
        return Fail(373);
    return AgentSend(slot, message);
}

// ---------------------------------------------------------------- FTP

qsizetype SSH2Connection::FtpLineEnd(const QByteArray &text)
{
    // The result counts the line end in, so it can be used directly as the length to cut off.
    // "A\r\n" gives 3 and "A\n" gives 2, while "A\r" gives -1 until more arrives. Two equal
    // characters, as in "\n\n", are two line ends, the second of which belongs to an empty line.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        // CR LF (or LF CR) is one line end; a lone CR at the very end may
        // still be followed by its LF.
        if (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n') && text[i + 1] != text[i])
            return i + 2;
        if (text[i] == '\r' && i + 1 == text.size())
            return -1;
        return i + 1;
    }
    return -1;
}

bool SSH2Connection::ParseFtpNumbers(const QByteArray &text, qsizetype from, uint8_t numbers[6])
{
    qsizetype at = from;
    while (at < text.size() && (text[at] < '0' || text[at] > '9'))
        ++at;
    for (int n = 0; n < 6; ++n) {
        if (n > 0) {
            if (at >= text.size() || text[at] != ',')
                return false;
            ++at;
        }
        int value = 0, digits = 0;
        // At most four digits are read, so the value cannot overflow however long the run is.
        // "1234" is then refused for being above 255, and a longer run fails at the missing comma.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || value > 255)
            return false;
        numbers[n] = uint8_t(value);
    }
    return true;
}

// Takes the client's commands from ftpLine one line at a time. A usable PORT stops the loop: the
// line is not sent, the channel goes to FtpDataRequested and the commands after it stay held,
// until OnRequestSuccess sends a rewritten PORT or AbandonFtpDataForward refuses it. Both then
// call this method again for the held lines.
bool SSH2Connection::ProcessFtpCommands(int slot)
{
    for (;;) {
        SSH2Channel *channel = Slot(slot);
        if (!channel || channel->state == SSH2ChannelState::FtpDataRequested || channel->ftpLine.isEmpty())
            return true;
        qsizetype end = FtpLineEnd(channel->ftpLine);
        if (end < 0) {
            // An unfinished line waits for its end, but not beyond 4096 bytes; what has gathered
            // by then is treated as a line.
            if (channel->ftpLine.size() <= MaxFtpLine)
                return true;
            end = channel->ftpLine.size();
        }
        const QByteArray line = channel->ftpLine.left(end);
        channel->ftpLine.remove(0, end);
        if (const QByteArray word = FtpCommandWord(line);
            word == "EPSV" || word == "EPRT" || word == "LPSV" || word == "LPRT") {
            // Their addresses cannot be rewritten to lead through the
            // tunnel: the client is told no and falls back to PASV or PORT.
            const QByteArray refusal = "500 '" + word + "': command not understood.\r\n";
            if (!WriteToSocket(slot, refusal.constData(), uint32_t(refusal.size())))
                return false;
            continue;
        }
        uint8_t numbers[6];
        // Commands are case-insensitive: "port" is a PORT as well.
        if (FtpCommandWord(line) != "PORT" || !ParseFtpNumbers(line, 5, numbers) || !profile) {
            // Other commands, and a PORT without six valid numbers, go to the server as they came.
            if (!SendChannelData(slot, reinterpret_cast<const uint8_t *>(line.constData()), int(line.size())))
                return Fail(489);
            continue;
        }
        // The server is asked to listen for the FTP server's data
        // connection, which then comes back through the tunnel. A listener
        // of an earlier PORT that was never used is of no more use.
        if (!CancelFtpRemoteForwards(slot, false))
            return false;
        channel = Slot(slot);
        if (!channel)
            return true;
        portforward data;
        data.protocol = 2;
        data.remotehost = QStringLiteral("%1.%2.%3.%4").arg(numbers[0]).arg(numbers[1]).arg(numbers[2]).arg(numbers[3]);
        data.remote = uint16_t(numbers[4] * 256 + numbers[5]);
        // The entry remembers its control channel in runtime1 and the port asked for in runtime2.
        // That port is 0 to let the server choose, or the client's own number for servers with the
        // 0x8 compatibility bit.
        data.runtime1 = uint32_t(slot);
        data.runtime2 = (compatibility & 0x8) ? data.remote : 0;
        std::vector<portforward> list(profile->remoteforward, profile->remoteforward + profile->remoteforwardcount);
        list.push_back(data);
        profile->SetRemoteForwards(list.data(), uint32_t(list.size()));
        channel->ftpRetries = 0;
        channel->state = SSH2ChannelState::FtpDataRequested;
        return SendTcpipForward(uint16_t(data.runtime2), true) || Fail(488);
    }
}

bool SSH2Connection::OnRequestSuccess(sshinbuf &in)
{
    if (!profile)
        return true;
    // Replies carry no request number but come in the order of the requests. New entries are added
    // at the end of the list, so the first FTP entry whose local port is still 0 is the one being
    // answered.
    portforward *pending = nullptr;
    for (uint32_t i = 0; i < profile->remoteforwardcount && !pending; ++i)
        if (profile->remoteforward[i].protocol == 2 && profile->remoteforward[i].local == 0)
            pending = &profile->remoteforward[i];
    if (!pending)
        return true; // no FTP data forward asked for: nothing to do
    uint32_t port = 0;
    // The server names a port only when it was asked to choose one. Otherwise the reply is empty
    // and the port that was asked for applies.
    if (!in.GetUint32(port) || port == 0)
        port = pending->runtime2;
    if (port == 0 || port > 0xFFFF)
        return AbandonFtpDataForward(int(pending - profile->remoteforward));
    // Stored before the control channel is checked, because CancelFtpRemoteForward sends its
    // cancel only for an entry with a port. With 0 left here the server would go on listening.
    pending->local = uint16_t(port);
    const int slot = int(pending->runtime1);
    SSH2Channel *channel = Slot(slot);
    if (pending->runtime1 == NoFtpControl || !channel || channel->forwardKind != 1)
        return CancelFtpRemoteForward(int(pending - profile->remoteforward));
    const bool peerIpv4 = peerAddress.ss_family == AF_INET;
    if (!peerIpv4 && interactor)
        interactor->SetStatusText(QStringLiteral("FTP forwarding with an IPv6-based connection may not work"));
    uint8_t address[4] = {127, 0, 0, 1};
    const QString &client = pending->remotehost;
    if (peerIpv4 && !client.startsWith(QStringLiteral("127.")) &&
        client.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) != 0)
        std::memcpy(address, &reinterpret_cast<const sockaddr_in &>(peerAddress).sin_addr, 4);
    const QByteArray command = QStringLiteral("PORT %1,%2,%3,%4,%5,%6\r\n")
                                   .arg(address[0])
                                   .arg(address[1])
                                   .arg(address[2])
                                   .arg(address[3])
                                   .arg(port >> 8)
                                   .arg(port & 0xFF)
                                   .toLatin1();
    // The state has to be Open again before ProcessFtpCommands is called below, which does nothing
    // in FtpDataRequested. The rewritten PORT goes out first, so the server sees the commands in
    // the client's order.
    if (channel->state == SSH2ChannelState::FtpDataRequested)
        channel->state = SSH2ChannelState::Open;
    if (!SendChannelData(slot, reinterpret_cast<const uint8_t *>(command.constData()), int(command.size())))
        return Fail(307);
    return ProcessFtpCommands(slot) || Fail(308);
}

bool SSH2Connection::OnRequestFailure()
{
    if (!profile)
        return true;
    for (uint32_t i = 0; i < profile->remoteforwardcount; ++i) {
        portforward &pending = profile->remoteforward[i];
        if (pending.protocol != 2 || pending.local != 0)
            continue;
        // The retry count belongs to the control channel and starts at 0 with each PORT. The first
        // request and up to 32 retries make 33 attempts; the refusal of the last one gives the
        // forward up.
        SSH2Channel *channel = pending.runtime1 == NoFtpControl ? nullptr : Slot(int(pending.runtime1));
        // Servers that want the client's own port get the next one, a
        // bounded number of times.
        if (!(compatibility & 0x8) || !channel || ++channel->ftpRetries > MaxFtpRetries)
            return AbandonFtpDataForward(int(i));
        // The new port is written back because OnRequestSuccess falls back on it when the reply
        // names none. After 5001 comes 5002, and after 65535 the count goes on at 1024, above the
        // privileged ports.
        pending.runtime2 = pending.runtime2 >= 65535 ? 1024 : pending.runtime2 + 1;
        return SendTcpipForward(uint16_t(pending.runtime2), true) || Fail(309);
    }
    return true;
}

bool SSH2Connection::AbandonFtpDataForward(int forwardIndex)
{
    // Copied before the entry is erased, since its control channel is needed afterwards.
    const portforward abandoned = profile->remoteforward[forwardIndex];
    std::vector<portforward> list(profile->remoteforward, profile->remoteforward + profile->remoteforwardcount);
    list.erase(list.begin() + forwardIndex);
    profile->SetRemoteForwards(list.data(), uint32_t(list.size()));
    const int slot = int(abandoned.runtime1);
    SSH2Channel *channel = abandoned.runtime1 == NoFtpControl ? nullptr : Slot(slot);
    // If the control channel is gone or no longer waits for this answer, removing the entry is all
    // there is to do.
    if (!channel || channel->state != SSH2ChannelState::FtpDataRequested)
        return true;
    channel->state = SSH2ChannelState::Open;
    // The client's own PORT must not reach the server: it would have the
    // server connect to the client outside the tunnel. The client hears
    // that the data connection cannot be had and may try PASV instead.
    static constexpr char refusal[] = "425 Can't open data connection.\r\n";
    if (!WriteToSocket(slot, refusal, uint32_t(sizeof refusal - 1)))
        return false;
    // The commands held behind the refused PORT may go out now.
    return ProcessFtpCommands(slot);
}

bool SSH2Connection::RewriteFtpPassiveReply(int slot, const char *data, uint32_t length)
{
    // Server replies are handled in whole lines too: they gather in reply, and an unfinished line
    // stays there until its end comes, it grows beyond 4096 bytes, or OnForwardEof flushes it.
    // Finished lines are collected and written together.
    SSH2Channel *channel = Slot(slot);
    channel->reply.append(data, qsizetype(length));
    QByteArray out;
    for (;;) {
        qsizetype end = FtpLineEnd(channel->reply);
        if (end < 0) {
            if (channel->reply.size() <= MaxFtpLine)
                break;
            end = channel->reply.size();
        }
        QByteArray line = channel->reply.left(end);
        channel->reply.remove(0, end);
        uint8_t numbers[6];
        if (line.startsWith("227 ") && profile) {
            // Parsing starts behind the bracket, or behind "227 " without one. From the start of
            // the line the reply code itself would be taken for the first number.
            const qsizetype open = line.indexOf('(');
            if (ParseFtpNumbers(line, open >= 0 ? open + 1 : 4, numbers)) {
                // The server listens for the latest PASV only: a listener of
                // an earlier one that no connection used goes.
                CloseFtpListeners(slot);
                // The FTP server's data address becomes the target of a new local forward. A
                // connection of the client to the listener then opens a channel to it through
                // OnListenerAccept.
                portforward forward;
                forward.protocol = 2;
                forward.remotehost =
                    QStringLiteral("%1.%2.%3.%4").arg(numbers[0]).arg(numbers[1]).arg(numbers[2]).arg(numbers[3]);
                forward.remote = uint16_t(numbers[4] * 256 + numbers[5]);
                forward.runtime1 = uint32_t(slot);
                // Copied after CloseFtpListeners has run, which may have removed entries; an
                // earlier copy would bring them back. The new entry goes to the end, so the
                // indexes that other listeners hold stay right.
                std::vector<portforward> list(profile->localforward,
                                              profile->localforward + profile->localforwardcount);
                list.push_back(forward);
                profile->SetLocalForwards(list.data(), uint32_t(list.size()));
                const uint16_t port = OpenListener(int(list.size()) - 1, 0);
                if (port != 0) {
                    // The port is known only after listening has begun, so it is filled in
                    // afterwards. Port 50000 reaches the client as 195,80.
                    profile->localforward[list.size() - 1].local = port;
                    line = QStringLiteral("227 Entering Passive Mode (127,0,0,1,%1,%2)\r\n")
                               .arg(port >> 8)
                               .arg(port & 0xFF)
                               .toLatin1();
                } else {
                    // Without a listener the new entry is taken off again, so that no forward is
                    // left that nothing serves.
                    list.pop_back();
                    profile->SetLocalForwards(list.data(), uint32_t(list.size()));
                }
            }
        }
        out += line;
    }
    if (out.isEmpty())
        return true;
    return WriteToSocket(slot, out.constData(), uint32_t(out.size()));
}

// ---------------------------------------------------------------- FTP data forwards

QByteArray SSH2Connection::FtpCommandWord(const QByteArray &line)
{
    // The word ends at a blank, a line end or after 8 characters: "port 1,2" gives "PORT". Leading
    // blanks are not skipped, so a line that starts with one gives an empty word and matches no
    // command.
    qsizetype end = 0;
    while (end < line.size() && end < 8 && line[end] != ' ' && line[end] != '\r' && line[end] != '\n')
        ++end;
    return line.left(end).toUpper();
}

void SSH2Connection::CloseFtpListener(size_t index)
{
    const platform::SOCKET listener = listeners[index];
    const int forwardIndex = listenerForward[index];
    // The holder has to drop the socket before it is closed: the system may give the same number
    // to the next socket opened, which would then meet events meant for this one.
    if (SocketHolder *holder = Holder(interactor))
        holder->PurgeClosed(listener);
    platform::CloseSocket(listener);
    listeners.erase(listeners.begin() + qsizetype(index));
    listenerForward.erase(listenerForward.begin() + qsizetype(index));
    if (!profile || forwardIndex < 0 || uint32_t(forwardIndex) >= profile->localforwardcount)
        return;
    std::vector<portforward> list(profile->localforward, profile->localforward + profile->localforwardcount);
    list.erase(list.begin() + forwardIndex);
    profile->SetLocalForwards(list.data(), uint32_t(list.size()));
    // Removing an entry moves the later ones down by one, and the listeners' indexes must follow.
    // After forward 2 is removed, the listeners of forwards 3 and 4 serve 2 and 3.
    for (int &other : listenerForward)
        if (other > forwardIndex)
            --other;
}

void SSH2Connection::CloseFtpListeners(int controlSlot)
{
    // Goes backwards because CloseFtpListener erases position i: the positions still to be visited
    // do not move.
    for (size_t i = listeners.size(); i-- > 0;) {
        const int forwardIndex = listenerForward[i];
        if (profile && forwardIndex >= 0 && uint32_t(forwardIndex) < profile->localforwardcount &&
            profile->localforward[forwardIndex].protocol == 2 &&
            profile->localforward[forwardIndex].runtime1 == uint32_t(controlSlot))
            CloseFtpListener(i);
    }
}

// The entry goes from the profile first, so a connection the server still reports for this port is
// no longer matched to it. The server is told only if it has a port to give up and the transport
// can still send; otherwise true is returned with nothing sent.
bool SSH2Connection::CancelFtpRemoteForward(int forwardIndex)
{
    const uint16_t port = profile->remoteforward[forwardIndex].local;
    std::vector<portforward> list(profile->remoteforward, profile->remoteforward + profile->remoteforwardcount);
    list.erase(list.begin() + forwardIndex);
    profile->SetRemoteForwards(list.data(), uint32_t(list.size()));
    if (port == 0 || transport.Socket() == platform::INVALID_SOCKET || transport.IsClosing())
        return true;
    // No reply wanted: the replies that come are those of the requests.
    sshbuf message;
    if (!message.PutByte(MsgGlobalRequest) || !message.PutString("cancel-tcpip-forward", -1) ||
        !message.PutBool(false) || !message.PutString("0.0.0.0", -1) || !message.PutUint32(port))
        return Fail(137);
    return SendPacket(message) || Fail(142);
}

bool SSH2Connection::CancelFtpRemoteForwards(int controlSlot, bool controlGone)
{
    bool ok = true;
    // Backwards, since each cancel erases the entry at i and moves those behind it.
    for (uint32_t i = profile ? profile->remoteforwardcount : 0; i-- > 0;) {
        portforward &forward = profile->remoteforward[i];
        if (forward.protocol != 2 || forward.runtime1 != uint32_t(controlSlot))
            continue;
        // An unanswered request keeps its entry, because its reply would otherwise be matched to
        // the next one waiting. With the control channel gone the entry is marked instead: on
        // success OnRequestSuccess cancels it, on refusal it is just removed.
        if (forward.local == 0) {
            // The server has not answered yet; its answer cancels it.
            if (controlGone)
                forward.runtime1 = NoFtpControl;
            continue;
        }
        // The call stands before "&& ok" so that it also runs after an earlier one has failed.
        ok = CancelFtpRemoteForward(int(i)) && ok;
    }
    return ok;
}

void SSH2Connection::EndFtpDataForwards(int controlSlot)
{
    // With the control channel gone, true is passed below so that unanswered requests lose its
    // slot number. A late answer could otherwise be taken to concern whatever channel holds that
    // slot by then.
    CloseFtpListeners(controlSlot);
    CancelFtpRemoteForwards(controlSlot, true);
}
