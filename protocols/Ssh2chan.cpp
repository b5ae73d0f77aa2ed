// The connection layer of the SSH-2 engine (RFC 4254): the channel table,
// flow control, the session channel with its terminal, shell or command,
// keys and paste, and the command callbacks that SCP drives.
#include "protocols/Ssh2trans.h"

#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Socketholder.h"
#include "core/Util.h"
#include "session/TermVT100esque.h"
#include "session/Termengine.h"

#include <QDateTime>

#include <algorithm>
#include <cstring>

namespace {

// Passed to AbortConnection where the peer names a channel that does not exist, sends more than
// its window allows or answers an open out of turn.
constexpr uint32_t DisconnectProtocolError = 2;
// Also the answer to a channel type OnChannelOpen does not know and to a maximum packet that is
// too small.
constexpr uint32_t OpenAdministrativelyProhibited = 1;

// RFC 4254 section 8 terminal modes: opcode, value.
struct Mode {
    // On the wire a mode takes five bytes: this opcode, then the value as a 32-bit number.
    uint8_t opcode;
    uint32_t value;
};
constexpr Mode TerminalModes[] = {
    {1, 3},   {2, 28},  {3, 127}, {4, 21},  {5, 4},   {6, 0},   {7, 0},   {8, 17},  {9, 19},  {10, 26},
    {12, 18}, {13, 23}, {14, 22}, {18, 15}, {30, 0},  {31, 0},  {32, 0},  {33, 0},  {34, 0},  {35, 0},
    {36, 1},  {37, 0},  {38, 1},  {39, 0},  {40, 0},  {41, 0},  {50, 1},  {51, 1},  {52, 0},  {53, 1},
    {54, 1},  {55, 1},  {56, 0},  {57, 0},  {58, 0},  {59, 1},  {60, 1},  {61, 1},  {62, 0},  {70, 1},
    {71, 0},  {72, 1},  {73, 0},  {74, 0},  {75, 0},  {90, 1},  {91, 1},  {92, 0},  {93, 0},  {128, 115200},
    {129, 115200},
};
// A row lost or added stops the build. With 51 rows SendPtyReq encodes 51 * 5 + 1 = 256 bytes, the
// last being the zero that ends the list; that zero is not a row of the table.
static_assert(sizeof TerminalModes / sizeof TerminalModes[0] == 51);

} // namespace

// Most of these are references to state kept elsewhere, so the methods see its current value at
// each use and the referenced objects must outlive this one. The transport is const here: the
// connection asks it for its state but cannot change it.
SSH2Connection::SSH2Connection(Client &clientIn, SSHProtocol &engineIn, _conprofile *const &profileIn,
                               Interactor *const &interactorIn, vt100base *const &emulatorIn,
                               const SSH2Transport &transportIn, const uint32_t &compatibilityIn,
                               const bool &finishedIn, bool &shellWantedIn, int32_t &firstFailureIn,
                               const sockaddr_storage &peerAddressIn, SSH2UserAuth &signer)
    : client(clientIn), engine(engineIn), profile(profileIn), interactor(interactorIn), emulator(emulatorIn),
      transport(transportIn), compatibility(compatibilityIn), finished(finishedIn), shellWanted(shellWantedIn),
      firstFailure(firstFailureIn), peerAddress(peerAddressIn), auth(signer)
{
}

// ---------------------------------------------------------------- table

int SSH2Connection::SessionSlot() const
{
    // Type 0 marks the session channel. It is searched for rather than assumed to be in a fixed
    // slot, because slots are handed out in the order channels are made and are reused.
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i] && channels[i]->type == 0)
            return int(i);
    // Callers pass this on to Slot and test the pointer they get, so "no session" needs no check
    // of its own there.
    return -1;
}

// A remote number of 0xFFFFFFFF stands for "no usable number of the peer's": the open is not
// confirmed yet, or the server has closed and only socket output is left. Such channels do not
// count as open.
bool SSH2Connection::HasOpenChannel() const
{
    for (const auto &channel : channels)
        if (channel && channel->remote != 0xFFFFFFFFu)
            return true;
    return false;
}

// The slot index is also the channel number the peer uses for us, so it must not change while the
// channel lives. The peer's maximum packet is not set here; SendChannelData sends nothing until it
// is above zero.
int SSH2Connection::AllocChannel(uint32_t remote, uint32_t remoteWindow, int32_t type, int32_t forwardKind)
{
    auto channel = std::make_unique<SSH2Channel>();
    channel->remote = remote;
    channel->remoteWindow = remoteWindow;
    channel->type = type;
    channel->forwardKind = forwardKind;
    // The lowest free slot is taken first. With slots 0, 1 and 2 in use and 1 freed, the next
    // channel becomes number 1 and the one in slot 2 keeps its number.
    for (size_t i = 0; i < channels.size(); ++i)
        if (!channels[i]) {
            channel->local = int32_t(i);
            channels[i] = std::move(channel);
            return int(i);
        }
    channel->local = int32_t(channels.size());
    channels.push_back(std::move(channel));
    engine.connected = true;
    return int(channels.size()) - 1;
}

// Sends nothing to the peer; the CLOSE exchange is up to the callers. Pointers to the channel are
// invalid afterwards, which is why callers save the slot number first or look the channel up
// again.
void SSH2Connection::FreeChannel(int slot)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return;
    // Done while the channel still exists, since the call is given its slot.
    if (channel->type == 1 && channel->forwardKind == 1)
        EndFtpDataForwards(slot);
    if (channel->socket != platform::INVALID_SOCKET) {
        // Out of the holder first: the number may be reused at once.
        if (SocketHolder *holder = interactor ? interactor->GetSocketDispatcher() : nullptr)
            holder->PurgeClosed(channel->socket);
        platform::CloseSocket(channel->socket);
    }
    // The slot is emptied, not erased from the vector: erasing would shift later channels and give
    // them numbers the peer does not know.
    channels[size_t(slot)].reset();
}

// Reads the recipient number that starts most channel messages and leaves the buffer at the field
// behind it. A null result means the failure is already recorded, so callers just return false.
// `failure` is used only for a message too short to hold the number.
SSH2Channel *SSH2Connection::RecipientChannel(sshinbuf &in, int failure)
{
    uint32_t recipient = 0;
    if (!in.GetUint32(recipient)) {
        Fail(failure);
        return nullptr;
    }
    // The number comes from the peer, so it is checked against the table size before it is used as
    // an index.
    SSH2Channel *channel = recipient < channels.size() ? channels[recipient].get() : nullptr;
    if (!channel) {
        // A message for a channel that does not exist: the peer is out of
        // step with the connection.
        AbortConnection(DisconnectProtocolError);
        Fail(UnexpectedMessage);
    }
    return channel;
}

// ---------------------------------------------------------------- sending

bool SSH2Connection::SendChannelOpenSession()
{
    // The slot is needed before the message is built, because its number goes into the message.
    // The peer's number and window are unknown until OnChannelOpenConfirmation fills them in.
    const int slot = AllocChannel(0xFFFFFFFFu, 0, 0, 0);
    if (slot < 0)
        return Fail(143);
    sshbuf message;
    if (!message.PutByte(MsgChannelOpen) || !message.PutString("session", -1) ||
        !message.PutUint32(uint32_t(slot)) || !message.PutUint32(ChannelWindow) || !message.PutUint32(OwnMaxPacket))
        return Fail(144);
    return SendPacket(message) || Fail(153);
}

// Accepts a channel the server opened. The window announced is the channel's own localWindow, the
// same count DeliverChannelData holds the server to, so the two sides start from one number.
bool SSH2Connection::SendChannelOpenConfirmation(int slot)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return Fail(154);
    sshbuf message;
    if (!message.PutByte(MsgChannelOpenConfirmation) ||
        !message.PutUint32(channel->remote) || !message.PutUint32(uint32_t(slot)) ||
        !message.PutUint32(channel->localWindow) || !message.PutUint32(OwnMaxPacket))
        return Fail(155);
    return SendPacket(message) || Fail(159);
}

// Works with the peer's number alone, so a refused open needs no slot in the table. The two
// strings are the description and the language tag the message format requires.
bool SSH2Connection::SendChannelOpenFailure(uint32_t remote, uint32_t reason)
{
    sshbuf message;
    if (!message.PutByte(MsgChannelOpenFailure) || !message.PutUint32(remote) ||
        !message.PutUint32(reason) || !message.PutString("", 0) || !message.PutString("", 0))
        return Fail(160);
    return SendPacket(message) || Fail(165);
}

// Lets the server send `bytes` more on this channel. TopUpWindows uses it to give back what
// DeliverChannelData has taken off.
bool SSH2Connection::SendWindowAdjust(int slot, uint32_t bytes)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return Fail(166);
    sshbuf message;
    if (!message.PutByte(MsgChannelWindowAdjust) ||
        !message.PutUint32(channel->remote) || !message.PutUint32(bytes))
        return Fail(167);
    if (!SendPacket(message))
        return Fail(170);
    // Credited only after the send succeeded; counting it earlier would leave a window here that
    // the server was never told of.
    channel->localWindow += bytes;
    return true;
}

// Sends exactly one CHANNEL_DATA and keeps no account of the window. The caller must have cut
// `length` to the peer's window and maximum packet and must take it off remoteWindow itself.
bool SSH2Connection::SendChannelPacket(SSH2Channel &channel, const uint8_t *bytes, uint32_t length)
{
    // The data itself goes to the transport as the message's tail, without
    // a copy into the message.
    sshbuf message;
    if (!message.PutByte(MsgChannelData) || !message.PutUint32(channel.remote) || !message.PutUint32(length))
        return Fail(172);
    return SendPacket(message, bytes, length) || Fail(177);
}

// Sends what the peer's window allows and queues the rest, so true means "taken", not "sent". A
// negative length stands for a zero-terminated string. Queued bytes leave through
// FlushPendingChannelData, after a window adjust or a key exchange.
bool SSH2Connection::SendChannelData(int slot, const uint8_t *bytes, int length)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return Fail(171);
    if (length < 0)
        length = int(std::strlen(reinterpret_cast<const char *>(bytes)));
    // For example, 100000 bytes with a window of 70000 and a maximum packet of 32768 go out as
    // 32768, 32768 and 4464 bytes; the window is then 0 and the last 30000 bytes are queued.
    uint32_t remaining = uint32_t(length);
    // While the keys change, data waits in the channel's own queue, as for
    // a used-up window, rather than in the transport's.
    while (remaining > 0 && channel->queued.isEmpty() && channel->remoteWindow > 0 && channel->remoteMaxPacket > 0 &&
           !transport.InKeyExchange()) {
        // None of the three can be zero here, as the loop condition checks each; a zero maximum
        // packet would otherwise make the loop spin without progress.
        const uint32_t n = std::min({remaining, channel->remoteWindow, channel->remoteMaxPacket});
        if (!SendChannelPacket(*channel, bytes, n))
            return false;
        channel->remoteWindow -= n;
        bytes += n;
        remaining -= n;
    }
    if (remaining > 0) {
        // What waits for the new keys counts against the bound of what an
        // exchange may hold back: a server that never finishes its exchange
        // cannot make typed or pasted input pile up without end.
        if (transport.InKeyExchange() && !client.HoldForExchange(remaining))
            return false;
        // Once anything is queued, the loop above is skipped on later calls and their bytes are
        // added behind it. That keeps the stream in order even if the window has opened in
        // between.
        channel->queued.append(reinterpret_cast<const char *>(bytes), qsizetype(remaining));
    }
    return true;
}

// Sends a channel's waiting data and then the EOF or CLOSE that was put off behind it. Called when
// the window grows and when a key exchange ends. A channel that is gone counts as success.
bool SSH2Connection::FlushPendingChannelData(int slot)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return true;
    if (!channel->queued.isEmpty()) {
        // Nothing of it can go before the new keys: it waits as it is, and
        // goes once the exchange is over.
        if (transport.InKeyExchange())
            return true;
        // The queue is taken out first because SendChannelData sends only while the channel's
        // queue is empty. What does not fit the window is queued again by that call.
        const QByteArray queue = std::move(channel->queued);
        channel->queued = QByteArray();
        if (!SendChannelData(slot, reinterpret_cast<const uint8_t *>(queue.constData()), int(queue.size())))
            return false;
        // Looked up again after sending. If part of the data went back into the queue, the pending
        // EOF or CLOSE has to wait for another round.
        channel = Slot(slot);
        if (!channel || !channel->queued.isEmpty())
            return true;
    }
    // CLOSE is tested before EOF: after a CLOSE nothing more may be sent on the channel, so a
    // pending EOF is dropped.
    if (channel->closePending) {
        channel->closePending = false;
        channel->state = SSH2ChannelState::Open; // lets the CLOSE go out now
        return SendChannelClose(slot);
    }
    // The flag is cleared before the call, and with the queue empty SendChannelEof sends at once
    // instead of setting it again.
    if (channel->eofPending) {
        channel->eofPending = false;
        return SendChannelEof(slot);
    }
    return true;
}

// Tells the peer that no more data follows. Calling it again once EOF or CLOSE has been sent does
// no harm.
bool SSH2Connection::SendChannelEof(int slot)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return Fail(178);
    // SocketShutdown does not sort below EofSent, yet its EOF is still owed, so it is let through
    // by name.
    if (channel->state >= SSH2ChannelState::EofSent && channel->state != SSH2ChannelState::SocketShutdown)
        return true;
    // An EOF ahead of queued data would cut that data off. The state stays as it is until
    // FlushPendingChannelData calls again.
    if (!channel->queued.isEmpty()) {
        channel->eofPending = true;
        return true;
    }
    sshbuf message;
    if (!message.PutByte(MsgChannelEof) || !message.PutUint32(channel->remote))
        return Fail(179);
    channel->state = SSH2ChannelState::EofSent;
    return SendPacket(message) || Fail(181);
}

// Starts or answers the closing of a channel. The slot stays in use until the server's own CLOSE
// arrives, since messages already under way may still name it.
bool SSH2Connection::SendChannelClose(int slot)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return Fail(185);
    if (channel->state == SSH2ChannelState::CloseSent)
        return true;
    // CloseSent is set even if the CLOSE has to wait for the queue, so a second call does nothing.
    // CloseSent together with closePending therefore means "decided, but not on the wire yet";
    // OnChannelClose and FlushPendingChannelData tell the two apart.
    channel->state = SSH2ChannelState::CloseSent;
    if (!channel->queued.isEmpty()) {
        channel->closePending = true;
        return true;
    }
    sshbuf message;
    if (!message.PutByte(MsgChannelClose) || !message.PutUint32(channel->remote))
        return Fail(186);
    return SendPacket(message) || Fail(188);
}

bool SSH2Connection::SendChannelFailure(int slot)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return Fail(182);
    sshbuf message;
    if (!message.PutByte(MsgChannelFailure) || !message.PutUint32(channel->remote))
        return Fail(183);
    return SendPacket(message) || Fail(184);
}

// Asks for a terminal and wants a reply. OnChannelSuccess and OnChannelFailure both go on to the
// shell or the command, so a refusal does not end the session.
bool SSH2Connection::SendPtyReq(int slot)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return Fail(189);
    // These values are what a session without an emulator asks for, such as a command run with a
    // pty.
    QByteArray terminal = "vt100";
    uint32_t columns = 80, rows = 24;
    if (emulator) {
        terminal = (profile && (profile->flags2 & ProfileFlag2::CustomTermType) && !profile->termtypestring.isEmpty())
                       ? ToCString(profile->termtypestring, profile)
                       : QByteArray(emulator->GetTerminalName());
        columns = uint32_t(emulator->GetColumns());
        rows = uint32_t(emulator->GetRows());
    }
    sshbuf modes;
    for (const Mode &mode : TerminalModes)
        if (!modes.PutByte(mode.opcode) || !modes.PutUint32(mode.value))
            return Fail(502);
    if (!modes.PutByte(0))
        return Fail(502);
    // The two zeros after columns and rows are the size in pixels. RFC 4254 has the server ignore
    // zero dimensions, so the character size counts.
    sshbuf message;
    if (!message.PutByte(MsgChannelRequest) || !message.PutUint32(channel->remote) ||
        !message.PutString("pty-req", -1) || !message.PutBool(true) || !message.PutString(terminal) ||
        !message.PutUint32(columns) || !message.PutUint32(rows) || !message.PutUint32(0) || !message.PutUint32(0) ||
        !message.PutString(modes.GetData(), int(modes.GetLength())))
        return Fail(190);
    // Replies carry no name of the request they answer. The state is the only record of it, so
    // only one such request may be under way on a channel at a time.
    channel->state = SSH2ChannelState::PtyRequested;
    return SendPacket(message) || Fail(203);
}

// Sent after the answer to the pty request, whichever it was. The channel becomes Open, and so
// ready for typing, only when the server's success arrives.
bool SSH2Connection::SendShell(int slot)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return Fail(204);
    sshbuf message;
    if (!message.PutByte(MsgChannelRequest) || !message.PutUint32(channel->remote) ||
        !message.PutString("shell", -1) || !message.PutBool(true))
        return Fail(205);
    channel->state = SSH2ChannelState::ShellRequested;
    return SendPacket(message) || Fail(209);
}

// The command text goes out as the bytes given, with no quoting added; the server's side
// interprets it.
bool SSH2Connection::SendExec(int slot, const QByteArray &text)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return Fail(210);
    sshbuf message;
    if (!message.PutByte(MsgChannelRequest) || !message.PutUint32(channel->remote) ||
        !message.PutString("exec", -1) || !message.PutBool(true) || !message.PutString(text))
        return Fail(211);
    channel->state = SSH2ChannelState::ExecRequested;
    return SendPacket(message) || Fail(216);
}

// Wants no reply, as RFC 4254 requires for this request, and so leaves the channel's state alone.
bool SSH2Connection::SendWindowChange(int slot, uint32_t columns, uint32_t rows)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return Fail(217);
    sshbuf message;
    if (!message.PutByte(MsgChannelRequest) || !message.PutUint32(channel->remote) ||
        !message.PutString("window-change", -1) || !message.PutBool(false) || !message.PutUint32(columns) ||
        !message.PutUint32(rows) || !message.PutUint32(0) || !message.PutUint32(0))
        return Fail(218);
    return SendPacket(message) || Fail(225);
}

// ---------------------------------------------------------------- server messages

bool SSH2Connection::OnGlobalRequest(sshinbuf &in)
{
    QByteArray name;
    bool wantReply = false;
    // A malformed request is ignored rather than treated as an error.
    if (!in.GetString(name) || !in.GetBool(wantReply))
        return true;
    if (!wantReply)
        return true;
    // No global request from the server is carried out here. REQUEST_FAILURE is still owed when a
    // reply is wanted, because replies are matched to requests by their order alone.
    sshbuf message;
    if (!message.PutByte(MsgRequestFailure))
        return Fail(292);
    return SendPacket(message);
}

// Reads the fields common to all channel types and leaves `in` at the type's own fields, which the
// forwarded-tcpip and x11 handlers read next.
bool SSH2Connection::OnChannelOpen(sshinbuf &in)
{
    QByteArray type;
    uint32_t sender = 0, window = 0, maxPacket = 0;
    if (!in.GetString(type) || !in.GetUint32(sender))
        return Fail(320);
    if (!in.GetUint32(window) || !in.GetUint32(maxPacket))
        return Fail(321);
    // A channel that could never carry a data packet is of no use.
    if (maxPacket < MinChannelPacket)
        return SendChannelOpenFailure(sender, OpenAdministrativelyProhibited);
    // Caps what the server offers, so SendChannelData never builds a packet above our own limit.
    maxPacket = std::min(maxPacket, MaxChannelPacket);
    if (type == "forwarded-tcpip")
        return OpenForwardedTcpipChannel(in, sender, window, maxPacket);
    if (type == "x11")
        return OpenX11Channel(in, sender, window, maxPacket);
    if (type == "auth-agent" || type == "auth-agent@openssh.com")
        return OpenAgentChannel(sender, window, maxPacket);
    return SendChannelOpenFailure(sender, OpenAdministrativelyProhibited);
}

bool SSH2Connection::OnChannelOpenConfirmation(sshinbuf &in)
{
    SSH2Channel *channel = RecipientChannel(in, 330);
    if (!channel)
        return false;
    // The server's number for the channel, its window and its maximum packet, in wire order.
    // Nothing is stored until all three are read and checked.
    uint32_t sender = 0, window = 0, maxPacket = 0;
    if (!in.GetUint32(sender))
        return Fail(331);
    if (!in.GetUint32(window))
        return Fail(332);
    if (!in.GetUint32(maxPacket))
        return Fail(333);
    if (channel->state != SSH2ChannelState::Opening || channel->remote != 0xFFFFFFFFu ||
        maxPacket < MinChannelPacket) {
        // A second confirmation, or a channel that could never carry data.
        AbortConnection(DisconnectProtocolError);
        return Fail(UnexpectedMessage);
    }
    channel->remote = sender;
    channel->remoteWindow = window;
    channel->remoteMaxPacket = std::min(maxPacket, MaxChannelPacket);
    const int slot = channel->local;
    if (channel->type != 0) {
        // A local forward's channel: the accepted socket starts moving data.
        channel->state = SSH2ChannelState::Open;
        SocketHolder *holder = interactor ? interactor->GetSocketDispatcher() : nullptr;
        // A socket that cannot be watched costs only this channel: it is closed and the connection
        // goes on.
        if (!holder || !holder->AsyncSelect(channel->socket, SocketType::SSH2Channel, SocketEvents::Channel))
            return SendChannelClose(slot) || Fail(335);
        return true;
    }
    // The session's requests go out one by one: x11, agent, pty, then shell or command. Each is
    // sent when the one before it is answered, and those not wanted are skipped. OnChannelSuccess
    // and OnChannelFailure carry the chain on.
    if (profile && (profile->flags & ProfileFlag::X11Forward))
        return SendX11Req(slot) || Fail(334);
    if (profile && (profile->flags & ProfileFlag::AgentForward))
        return SendAgentReq(slot) || Fail(334);
    return ContinueSessionRequests(slot);
}

// The part of the chain after the forwarding requests. A shell comes before a command; with a pty
// wanted, the command waits for the pty's answer and is sent by OnChannelSuccess or
// OnChannelFailure. With neither, the session channel stays open without a request.
bool SSH2Connection::ContinueSessionRequests(int slot)
{
    if (shellWanted)
        return SendPtyReq(slot) || Fail(334);
    if (haveCommand)
        return (wantPty ? SendPtyReq(slot) : SendExec(slot, command)) || Fail(334);
    return true;
}

bool SSH2Connection::OnChannelOpenFailure(sshinbuf &in)
{
    SSH2Channel *channel = RecipientChannel(in, 337);
    if (!channel)
        return false;
    if (channel->state != SSH2ChannelState::Opening) {
        AbortConnection(DisconnectProtocolError);
        return Fail(UnexpectedMessage);
    }
    // Read before the channel is freed, so that a truncated message fails with the table
    // unchanged.
    uint32_t reason = 0;
    if (!in.GetUint32(reason))
        return Fail(338);
    // Freed before the message box, so the dead channel is no longer in the table while the user
    // reads.
    FreeChannel(channel->local);
    QString text;
    switch (reason) {
    case 1: text = QStringLiteral("Opening a channel was administratively prohibited by the server"); break;
    case 2: text = QStringLiteral("Connection failed while opening a channel"); break;
    case 3: text = QStringLiteral("The server reported an unknown channel type while opening a channel"); break;
    case 4: text = QStringLiteral("The server reported a resource shortage while opening a channel"); break;
    default: break;
    }
    if (!text.isEmpty() && interactor)
        interactor->ShowMessage(text, QStringLiteral("Channel open failed - Corvantel"), MB::OK | MB::IconWarning);
    // The connection lives as long as some channel does. A refused session therefore ends it only
    // when no forward's channel is left.
    const bool anyLeft = std::any_of(channels.begin(), channels.end(), [](const auto &c) { return c != nullptr; });
    if (!anyLeft && !transport.IsClosing())
        CloseConnection();
    return true;
}

// The peer allows more data. Waiting bytes go first, then the source that was held up by the
// used-up window is started again.
bool SSH2Connection::OnWindowAdjust(sshinbuf &in)
{
    SSH2Channel *channel = RecipientChannel(in, 345);
    if (!channel)
        return false;
    // The sum is formed in 64 bits so that it cannot wrap: a window of 4294967000 plus 1000
    // becomes 4294967295, not 704.
    uint32_t bytes = 0;
    if (!in.GetUint32(bytes))
        return Fail(346);
    // The window never exceeds 2^32 - 1 bytes (RFC 4254 5.2).
    channel->remoteWindow = uint32_t(std::min<uint64_t>(uint64_t(channel->remoteWindow) + bytes, 0xFFFFFFFFu));
    const int slot = channel->local;
    if (!FlushPendingChannelData(slot))
        return Fail(347);
    // Flushing can end the channel, so it is looked up again. A forward's socket is read again
    // only when the queue is empty, otherwise new data would pile up behind the old.
    channel = Slot(slot);
    if (channel && channel->type != 0 && channel->readingPaused && channel->queued.isEmpty()) {
        channel->readingPaused = false;
        return PumpForwardSocket(slot) || Fail(348);
    }
    if (channel && writeCallback && transport.QueuedBytes() == 0 && channel->remoteWindow > 0 &&
        channel->state <= SSH2ChannelState::SocketFull)
        return PumpWriteCallback(slot) || Fail(349);
    return true;
}

bool SSH2Connection::OnChannelData(sshinbuf &in)
{
    uint32_t recipient = 0;
    if (!in.GetUint32(recipient))
        return Fail(390);
    if (recipient >= channels.size() || !channels[recipient]) {
        AbortConnection(DisconnectProtocolError);
        return Fail(UnexpectedMessage);
    }
    return DeliverChannelData(int(recipient), in, false);
}

bool SSH2Connection::OnChannelExtendedData(sshinbuf &in)
{
    uint32_t recipient = 0, type = 0;
    if (!in.GetUint32(recipient))
        return Fail(403);
    if (recipient >= channels.size() || !channels[recipient]) {
        AbortConnection(DisconnectProtocolError);
        return Fail(UnexpectedMessage);
    }
    if (!in.GetUint32(type))
        return Fail(404);
    // Type 1 is standard error, the only extended type RFC 4254 defines.
    if (type != 1)
        return Fail(405);
    return DeliverChannelData(int(recipient), in, true);
}

// The one way in for data on any channel: it checks and charges the window, then hands the bytes
// to the agent, a forward's socket, the emulator or the command's callback. `extended` marks
// standard error.
bool SSH2Connection::DeliverChannelData(int slot, sshinbuf &in, bool extended)
{
    SSH2Channel *channel = Slot(slot);
    if (!channel)
        return true;
    // The data is read where it lies in the transport's buffer.
    sshinbuf string;
    if (!in.GetSubBuffer(string))
        return Fail(391);
    const char *data = reinterpret_cast<const char *>(string.GetCurrent());
    const uint32_t length = string.GetRemaining();
    // Extended data draws on the same window as normal data, so this check covers both. It comes
    // before the subtraction, which would wrap around otherwise.
    if (length > channel->localWindow) {
        AbortConnection(DisconnectProtocolError);
        return Fail(392);
    }
    channel->localWindow -= length;
    const int32_t state = channel->state;
    // Data is still accepted after our own EOF or CLOSE, because the server may have sent it
    // before ours arrived.
    if (!(state == SSH2ChannelState::Open || state == SSH2ChannelState::FtpDataRequested ||
          state == SSH2ChannelState::SocketFull || state == SSH2ChannelState::EofSent ||
          state == SSH2ChannelState::CloseSent))
        return Fail(state * 65536 + 393);
    // Handled ahead of the test for zero length and of the forwards; agent data goes to
    // AgentDispatch instead of a socket.
    if (channel->type == 3)
        return AgentDispatch(slot, data, length);
    // A forward's socket has no second stream for standard error, so extended data there is
    // dropped. Its bytes have been taken off the window all the same, and TopUpWindows gives them
    // back.
    if (channel->type != 0)
        return extended || WriteForwardData(slot, data, length);
    if (length == 0)
        return true;
    // Without a command the session is a terminal: normal output and standard error both go to the
    // screen in the order they come.
    if (!haveCommand) {
        if (!emulator)
            return true;
        // Some sequences make the terminal answer, for example a query for the cursor position.
        // The answers go back on the same channel like typed input.
        QByteArray answers;
        emulator->Receive(data, size_t(length), answers);
        if (!answers.isEmpty() &&
            !SendChannelData(slot, reinterpret_cast<const uint8_t *>(answers.constData()), int(answers.size())))
            return Fail(498);
        client.SessionOutputShown(length);
        return true;
    }
    if (dataCallback) {
        // The callback may end the engine's input; the slot is looked up
        // again afterwards.
        const SSHDataCallback callback = dataCallback;
        // A copy is called because the callback may replace or clear dataCallback through
        // SetCommand or Clear, which would destroy the function object while it runs.
        callback(&engine, reinterpret_cast<const uint8_t *>(data), int(length), extended);
    }
    if (Slot(slot) && writeCallback)
        return PumpWriteCallback(slot) || Fail(399);
    return true;
}

void SSH2::ShowBottom() { JumpToBottom(); }

bool SSH2::Gather(platform::SOCKET socket, const char *data, uint32_t length)
{
    return transport.Gather(socket, data, length);
}

void SSH2::WriteGathered(platform::SOCKET socket, const iovec *pieces, int count)
{
    connection.WriteGathered(socket, pieces, count);
}

// The screen is painted before the script runs. DeliverChannelData asks for this after the
// emulator has taken the data in and its answers have been sent.
void SSH2::SessionOutputShown(size_t length)
{
    PaintAfterReceive(length);
    RunScreenScript(scriptPosition, scriptCount);
}

bool SSH2Connection::OnChannelEof(sshinbuf &in)
{
    SSH2Channel *channel = RecipientChannel(in, 406);
    if (!channel)
        return false;
    // The end of the session's output is answered with a CLOSE at once. The slot is freed when the
    // server's CLOSE comes in OnChannelClose.
    if (channel->type == 0 && channel->state != SSH2ChannelState::CloseSent)
        return SendChannelClose(channel->local) || Fail(408);
    if (channel->type == 1 || channel->type == 2)
        return OnForwardEof(channel->local);
    // The agent's client has gone: nothing more will be asked.
    if (channel->type == 3 && channel->state != SSH2ChannelState::CloseSent)
        return SendChannelClose(channel->local) || Fail(408);
    return true;
}

// Completes the close from the server's side. Each side must send one CLOSE, so ours goes out
// first if it has not yet, and then the slot can be reused.
bool SSH2Connection::OnChannelClose(sshinbuf &in)
{
    SSH2Channel *channel = RecipientChannel(in, 410);
    if (!channel)
        return false;
    const int slot = channel->local;
    if (channel->state != SSH2ChannelState::CloseSent || channel->closePending) {
        // The server has closed: whatever still waits for its window is
        // of no use any more.
        channel->queued.clear();
        channel->closePending = false;
        // SendChannelClose does nothing in state CloseSent, so a CLOSE that was only pending needs
        // the state set back. With the queue cleared it goes out at once.
        channel->state = SSH2ChannelState::Open;
        if (!SendChannelClose(slot))
            return Fail(411);
    }
    channel = Slot(slot);
    if (channel && !channel->socketOutput.isEmpty() && !channel->socketDead &&
        channel->socket != platform::INVALID_SOCKET) {
        // What the server sent before closing still goes to the socket.
        channel->serverClosed = true;
        // Marks the channel as finished toward the server: HasOpenChannel no longer counts it, and
        // TopUpWindows and SendFinalCloses send nothing for it. Only its socket still has work to
        // do.
        channel->remote = 0xFFFFFFFFu;
        return true;
    }
    FreeChannel(slot);
    const bool anyLeft = std::any_of(channels.begin(), channels.end(), [](const auto &c) { return c != nullptr; });
    if (!anyLeft && !transport.IsClosing())
        CloseConnection();
    return true;
}

// No request is carried out; one that wants a reply is refused. Notices that want none, as
// exit-status does, pass without effect. After our CLOSE no reply may be sent any more.
bool SSH2Connection::OnChannelRequest(sshinbuf &in)
{
    SSH2Channel *channel = RecipientChannel(in, 414);
    if (!channel)
        return false;
    QByteArray name;
    bool wantReply = false;
    if (!in.GetString(name))
        return Fail(415);
    if (!in.GetBool(wantReply))
        return Fail(416);
    if (wantReply && channel->state != SSH2ChannelState::CloseSent)
        return SendChannelFailure(channel->local) || Fail(418);
    return true;
}

// Moves the session to its next step. Which request was granted is told by the channel's state,
// not by the message.
bool SSH2Connection::OnChannelSuccess(sshinbuf &in)
{
    SSH2Channel *channel = RecipientChannel(in, 419);
    if (!channel)
        return false;
    const int slot = channel->local;
    switch (channel->state) {
    case SSH2ChannelState::X11Requested:
        x11Granted = true;
        if (profile && (profile->flags & ProfileFlag::AgentForward))
            return SendAgentReq(slot) || Fail(420);
        return ContinueSessionRequests(slot);
    case SSH2ChannelState::AgentRequested:
        agentGranted = true;
        return ContinueSessionRequests(slot);
    case SSH2ChannelState::PtyRequested:
        return (haveCommand ? SendExec(slot, command) : SendShell(slot)) || Fail(420);
    case SSH2ChannelState::ShellRequested:
        channel->state = SSH2ChannelState::Open;
        engine.stateflags |= StateFlagSizeUnlocked;
        // A size set before the shell ran was only remembered by SetTerminalSize. It can be sent
        // now that the state is Open; the flag is cleared first because that call may set it
        // again.
        if (pendingSize) {
            pendingSize = false;
            SetTerminalSize(pendingWidth, pendingHeight);
        }
        return true;
    case SSH2ChannelState::ExecRequested: {
        channel->state = SSH2ChannelState::Open;
        if (dataCallback) {
            const SSHDataCallback callback = dataCallback;
            // Null data with length 0 tells the command's owner that the command has started,
            // before any of its output arrives.
            callback(&engine, nullptr, 0, false);
        }
        // The callback just run may have ended the session, hence the new lookup. The pump then
        // sends the command's first input without waiting for a window adjust.
        if (Slot(slot) && writeCallback)
            return PumpWriteCallback(slot) || Fail(422);
        return true;
    }
    default: return true;
    }
}

bool SSH2Connection::OnChannelFailure(sshinbuf &in)
{
    SSH2Channel *channel = RecipientChannel(in, 423);
    if (!channel)
        return false;
    // A refused forwarding request: its channels are refused from now on.
    if (channel->state == SSH2ChannelState::X11Requested) {
        // Cleared in the profile itself, which is where the rest of the connection looks up
        // whether forwarding is on. The chain then goes on as if it had never been asked for.
        if (profile)
            profile->flags &= ~uint32_t(ProfileFlag::X11Forward);
        if (profile && (profile->flags & ProfileFlag::AgentForward))
            return SendAgentReq(channel->local) || Fail(424);
        return ContinueSessionRequests(channel->local);
    }
    if (channel->state == SSH2ChannelState::AgentRequested) {
        if (profile)
            profile->flags &= ~uint32_t(ProfileFlag::AgentForward);
        return ContinueSessionRequests(channel->local);
    }
    // Without a terminal the session goes on all the same.
    if (channel->state == SSH2ChannelState::PtyRequested)
        return (haveCommand ? SendExec(channel->local, command) : SendShell(channel->local)) || Fail(424);
    return true;
}

// ---------------------------------------------------------------- flow control

bool SSH2Connection::TopUpWindows()
{
    for (size_t i = 0; i < channels.size(); ++i) {
        SSH2Channel *channel = channels[i].get();
        // Nothing more may be sent on a channel whose CLOSE went out, nor on
        // one the server has not confirmed yet.
        if (!channel || channel->state == SSH2ChannelState::SocketFull || channel->socketFull ||
            channel->state == SSH2ChannelState::CloseSent || channel->remote == 0xFFFFFFFFu)
            continue;
        // What the server has used since the last top-up. With 3000 bytes used, 3000 are given
        // back; at 2048 or fewer nothing is sent, which saves an adjust for each small packet. The
        // min keeps the subtraction from wrapping if localWindow is above ChannelWindow.
        const uint32_t used = ChannelWindow - std::min(channel->localWindow, ChannelWindow);
        if (used > 2048 && !SendWindowAdjust(int(i), used))
            return false;
    }
    return true;
}

// Pulls input from the command's owner and sends it for as long as it goes straight out. Once
// anything is queued or the window is used up it stops, and a later event calls it again, so input
// does not pile up in memory.
bool SSH2Connection::PumpWriteCallback(int slot)
{
    // Sending or the callback can lead back here. The guard keeps a nested call from asking for
    // the next block before the current one is sent.
    if (inWritePump || !writeCallback)
        return true;
    inWritePump = true;
    bool ok = true;
    for (;;) {
        // Everything is checked anew on each round, because the callback and the send can close
        // the channel, clear the callback or use up the window.
        SSH2Channel *channel = Slot(slot);
        if (!channel || transport.IsClosing() || transport.SendFailed() || transport.InKeyExchange() ||
            transport.QueuedBytes() != 0 || !channel->queued.isEmpty() ||
            channel->remoteWindow == 0 || channel->state < SSH2ChannelState::Open ||
            channel->state > SSH2ChannelState::SocketFull || !writeCallback)
            break;
        // The size offered to the callback is an int, so a window of 4294967295 is offered as
        // 2147483647.
        int size = int(std::min<uint32_t>(channel->remoteWindow, 0x7FFFFFFF));
        bool endOfInput = false;
        bool moreData = false;
        // The callback allocates the block with new[] and gives it up: it is deleted here on every
        // path, sent or not.
        uint8_t *block = nullptr;
        const SSHWriteCallback callback = writeCallback;
        callback(&engine, size, endOfInput, moreData, block);
        channel = Slot(slot);
        if (block && size > 0 && channel) {
            // The callback must not supply more than it was offered; bytes beyond the peer's
            // window are cut off here.
            size = std::min<int>(size, int(std::min<uint32_t>(channel->remoteWindow, 0x7FFFFFFF)));
            if (!SendChannelData(slot, block, size)) {
                ok = Fail(428);
                delete[] block;
                break;
            }
        }
        delete[] block;
        // Tested after the block is sent, so a last block and the end of input may come from the
        // same call.
        if (endOfInput) {
            if (Slot(slot))
                ok = SendChannelEof(slot) || Fail(428);
            break;
        }
        if (!moreData)
            break;
    }
    inWritePump = false;
    return ok;
}

uint32_t SSH2Connection::GetUnsentByteCount() const
{
    if (channels.empty() || !channels[0])
        return 0;
    return uint32_t(channels[0]->queued.size()) + transport.QueuedBytes();
}

// ---------------------------------------------------------------- Protocol operations

bool SSH2Connection::TakesTyping()
{
    // Typing is taken only once the shell or command has been granted. While requests are pending
    // the state is below Open.
    const SSH2Channel *channel = Slot(SessionSlot());
    return channel && channel->state == SSH2ChannelState::Open;
}

// Does not look at the state itself; TakesTyping answers that. Bytes the window has no room for
// are queued, which is not a failure.
void SSH2Connection::SendTyped(const QByteArray &bytes)
{
    if (!SendChannelData(SessionSlot(), reinterpret_cast<const uint8_t *>(bytes.constData()), int(bytes.size())))
        Fail(461);
}

void SSH2Connection::SetTerminalSize(int pixelWidth, int pixelHeight)
{
    if (!emulator)
        return;
    const int slot = SessionSlot();
    SSH2Channel *channel = Slot(slot);
    // The size is applied and sent only for a running shell. Before that, or with a command, only
    // the latest size is kept.
    if (channel && channel->state == SSH2ChannelState::Open && !haveCommand) {
        if (!emulator->ResizeToPixels(pixelWidth, pixelHeight)) {
            Fail(463);
            return;
        }
        // The server is told the size in characters that the emulator settled on, not the pixels
        // asked for.
        SendWindowChange(slot, uint32_t(emulator->GetColumns()), uint32_t(emulator->GetRows()));
        return;
    }
    pendingSize = true;
    pendingWidth = pixelWidth;
    pendingHeight = pixelHeight;
}

// Returns `count` or 0, never a part. Bytes that went into the channel's queue count as taken.
int32_t SSH2Connection::SendRaw(const uint8_t *bytes, int count)
{
    if (count <= 0 || !bytes)
        return 0;
    const int slot = SessionSlot();
    SSH2Channel *channel = Slot(slot);
    if (!channel || channel->state != SSH2ChannelState::Open) {
        Fail(462);
        return 0;
    }
    if (!SendChannelData(slot, bytes, count))
        return 0;
    return count;
}

void SSH2Connection::SendString(const char16_t *text)
{
    const int slot = SessionSlot();
    SSH2Channel *channel = Slot(slot);
    if (!text || !channel || channel->state != SSH2ChannelState::Open)
        return;
    client.ShowBottom();
    const QByteArray bytes = ToCString(text, profile);
    // Each piece is a separate SendChannelData call. Once one is queued, those after it are queued
    // behind it, so the text keeps its order.
    for (qsizetype at = 0; at < bytes.size(); at += PastePiece) {
        const int n = int(std::min<qsizetype>(PastePiece, bytes.size() - at));
        if (!SendChannelData(slot, reinterpret_cast<const uint8_t *>(bytes.constData() + at), n)) {
            Fail(466);
            return;
        }
    }
}

// Chooses a command in place of the shell, and should be set before the session's requests go out,
// since ContinueSessionRequests decides by these fields. Clearing shellWanted matters because a
// shell is tested first there.
void SSH2Connection::SetCommand(const QByteArray &text, SSHDataCallback onData, SSHWriteCallback onWrite, bool pty)
{
    shellWanted = false;
    command = text;
    // Null, not empty, means "no command": such a call drops the callbacks and shuts the engine
    // down.
    haveCommand = !text.isNull();
    wantPty = pty;
    dataCallback = std::move(onData);
    writeCallback = std::move(onWrite);
    if (!haveCommand)
        engine.Shutdown();
}

// ---------------------------------------------------------------- the engine's calls

bool SSH2Connection::Start()
{
    // The forwards are in place before the session starts, so that a
    // command run at once can already use them.
    if (!StartLocalForwards() || !StartRemoteForwards())
        return false;
    return SendChannelOpenSession() || Fail(293);
}

// Returns whether the connection may go on. An unknown number is no failure: it gives true with
// `handled` cleared, and the caller decides.
bool SSH2Connection::OnMessage(uint8_t number, sshinbuf &in, bool &handled)
{
    handled = true;
    switch (number) {
    case MsgGlobalRequest: return OnGlobalRequest(in);
    case MsgRequestSuccess: return OnRequestSuccess(in);
    case MsgRequestFailure: return OnRequestFailure();
    case MsgChannelOpen: return OnChannelOpen(in);
    case MsgChannelOpenConfirmation: return OnChannelOpenConfirmation(in);
    case MsgChannelOpenFailure: return OnChannelOpenFailure(in);
    case MsgChannelWindowAdjust: return OnWindowAdjust(in);
    case MsgChannelData: return OnChannelData(in);
    case MsgChannelExtendedData: return OnChannelExtendedData(in);
    case MsgChannelEof: return OnChannelEof(in);
    case MsgChannelClose: return OnChannelClose(in);
    case MsgChannelRequest: return OnChannelRequest(in);
    case MsgChannelSuccess: return OnChannelSuccess(in);
    case MsgChannelFailure: return OnChannelFailure(in);
    default: handled = false; return true;
    }
}

// To be called when the exchange is over: while it runs, FlushPendingChannelData and
// PumpWriteCallback send nothing. Each channel is flushed first, then its paused socket is read,
// and the command's input comes last.
bool SSH2Connection::ResumeAfterKeyExchange()
{
    // Goes by index and looks the slot up after each step, as the calls inside may free or add
    // channels.
    for (size_t i = 0; i < channels.size(); ++i) {
        const int slot = int(i);
        if (!Slot(slot))
            continue;
        if (!FlushPendingChannelData(slot))
            return false;
        // As after a window adjust: a window adjust taken during the
        // exchange could not start the reading it allowed.
        SSH2Channel *channel = Slot(slot);
        if (channel && channel->type != 0 && channel->readingPaused && channel->queued.isEmpty()) {
            channel->readingPaused = false;
            if (!PumpForwardSocket(slot))
                return false;
        }
    }
    const int slot = SessionSlot();
    if (slot >= 0 && writeCallback)
        return PumpWriteCallback(slot);
    return true;
}

void SSH2Connection::OnQueueDrained()
{
    // The queue has drained: the command's input may flow again.
    const int slot = SessionSlot();
    // The pump reports its own failures through Fail, so its result is not needed here.
    if (slot >= 0 && writeCallback && !transport.InReadHandler())
        PumpWriteCallback(slot);
}

// Covers channels from Open to SocketShutdown. Those still waiting for a confirmation or a
// request's answer are left to SendFinalCloses. A failure on one does not stop the others.
void SSH2Connection::CloseChannels()
{
    for (size_t i = 0; i < channels.size(); ++i) {
        SSH2Channel *channel = channels[i].get();
        if (channel && channel->state >= SSH2ChannelState::Open && channel->state <= SSH2ChannelState::SocketShutdown)
            if (!SendChannelClose(int(i)))
                Fail(464);
    }
}

void SSH2Connection::CloseSockets()
{
    for (auto &channel : channels)
        if (channel && channel->socket != platform::INVALID_SOCKET) {
            platform::CloseSocket(channel->socket);
            // Marked invalid so that a later FreeChannel does not close the same number again,
            // which might belong to another socket by then.
            channel->socket = platform::INVALID_SOCKET;
        }
    for (platform::SOCKET listener : listeners)
        platform::CloseSocket(listener);
    // The two lists are emptied together, so no entry is left for a listener that is closed.
    listeners.clear();
    listenerForward.clear();
}

// Unlike CloseChannels this also covers channels in the middle of their requests. Those without a
// peer number are skipped, as there is nobody to address, and nothing is sent once the transport
// is closing or has no socket.
void SSH2Connection::SendFinalCloses()
{
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i] && channels[i]->state < SSH2ChannelState::CloseSent && channels[i]->remote != 0xFFFFFFFFu &&
            transport.Socket() != platform::INVALID_SOCKET && !transport.IsClosing() && !SendChannelClose(int(i)))
            Fail(470);
}

// Destroys the channels without a message to the server, so any CLOSE must have been sent before.
// Dropping the callbacks also releases whatever they captured.
void SSH2Connection::Clear()
{
    channels.clear();
    dataCallback = nullptr;
    writeCallback = nullptr;
}
