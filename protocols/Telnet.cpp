/*
 * Runs a Telnet session between a socket and a terminal emulator. Received bytes pass through a
 * state machine whose position is kept in `state`, so a command split over two reads carries on
 * where it stopped; while a proxy is involved the same loop first hands the bytes to the
 * connector. Plain data goes to the emulator, and option requests are answered and recorded in two
 * tables, one for each side. Outgoing bytes go straight to the socket while the queue is empty and
 * otherwise wait for OnWritable. Ending sets the state to Closed, which also stops a receive loop
 * still running further up the stack.
 */
#include "protocols/Telnet.h"

#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Socketholder.h"
#include "core/Util.h"
#include "session/TermVT100esque.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

using namespace platform;

namespace {

// Size of one read while CloseSockets empties the socket.
constexpr int DrainPiece = 40;
// A peer that keeps sending while the connection is closed cannot hold the
// GUI thread: what is left beyond this is dropped with the socket.
constexpr int DrainLimit = 65536;

// A value of a subnegotiation: the byte 255 is doubled.
void AppendEscaped(QByteArray &out, const QByteArray &bytes)
{
    for (char c : bytes) {
        out.append(c);
        if (uint8_t(c) == TelnetCommand::IAC)
            out.append(c);
    }
}

// Writes two bytes, high byte first, each escaped on its own: 80 gives 00 50, while 255 gives 00
// FF FF. The clamp keeps the value within the two bytes.
void AppendSize(QByteArray &out, int value)
{
    value = std::clamp(value, 0, 0xFFFF);
    AppendEscaped(out, QByteArray(1, char(value >> 8)));
    AppendEscaped(out, QByteArray(1, char(value & 0xFF)));
}

// Used when a subnegotiation opens and again after a 255 inside it, so that the body resumes in
// the state it was left in.
int32_t SubnegotiationState(uint8_t option)
{
    return option == TelnetOption::TerminalType    ? TelnetState::SbTtype
           : option == TelnetOption::TerminalSpeed ? TelnetState::SbTspeed
                                                   : TelnetState::SbOther;
}

// A body over the limit is marked, not cut short: parsing goes on to its end so that the stream
// stays in step, and EndSubnegotiation then ignores the whole of it.
void AppendBounded(QByteArray &body, bool &spoilt, uint8_t b)
{
    if (body.size() >= Telnet::SubnegotiationLimit)
        spoilt = true;
    else
        body.append(char(b));
}

} // namespace

Telnet::Telnet(Interactor *interactor, _conprofile *profile, TermWindow *window)
    : termWindow(window), connector(*this, {ProtocolKind::Telnet, SocketType::TelnetMain, false, Socks4OnlyIPv4Text},
                [this](const QByteArray &bytes) { SendBytes(bytes); })
{
    this->interactor = interactor;
    this->profile = profile;
    if (profile && (profile->flags & ProfileFlag::NoLocalEcho))
        stateflags |= TelnetFlag::NoLocalEcho;
    scriptCount = CountScriptEntries();
}

Telnet::~Telnet()
{
    // An engine deleted without Finish still gives back its socket and screen.
    if (sock != INVALID_SOCKET) {
        CloseSocket(sock);
        sock = INVALID_SOCKET;
    }
    FreeEmulator();
}

// Null without an interactor, so callers have to test it.
SocketHolder *Telnet::Holder() const
{
    return interactor ? interactor->GetSocketDispatcher() : nullptr;
}

// ---------------------------------------------------------------- start and connect

void Telnet::Start()
{
    state = TelnetState::Data;
    if (!profile)
        return;
    // The profile's number is forced into the range of the three emulator types before it is used.
    emulatorType = std::clamp(profile->terminaltype, 0, 2);
    // One below the chosen type, because AnswerTerminalType advances before it answers: for type 1
    // this is 0, and the first request moves it to 1, the type the user chose.
    termtype = emulatorType - 1;
    BoundProfileSizes();
    FreeEmulator();
    emulator = MakeEmulator(emulatorType, termWindow);
    TermStart start;
    start.scrollback = Options::Get().ScrollbackAmount;
    start.newline = profile->port != 23;
    start.pfKeysOnKeypad = (profile->flags & ProfileFlag::PFKeysOnKeypad) != 0;
    emulator->Start(start);
    connector.Start();
}

void Telnet::Connect(const addrinfo *addresses)
{
    // A second call while a socket is open changes nothing.
    if (sock != INVALID_SOCKET)
        return;
    sock = connector.Connect(addresses);
}

void Telnet::OnConnected()
{
    switch (connector.OnConnected(state)) {
    case Connector::Opened::Direct:
        ready = true;
        connected = true;
        // With this flag the initial window size is applied now, instead of waiting until the
        // server agrees to hear window sizes.
        if (profile && (profile->flags2 & ProfileFlag2::ForceInitialSize))
            RunPostConnectActions();
        break;
    // The session is not ready yet: ProcessBytes takes the proxy's answers and sets `ready` once
    // the target is reached.
    case Connector::Opened::ProxyExchange: break;
    case Connector::Opened::Unusable: FinishBySelf(); break;
    }
}

// ---------------------------------------------------------------- reading

int32_t Telnet::OnReadable(Protocol *&self)
{
    self = this;
    if (sock == INVALID_SOCKET)
        return 0;
    uint8_t buffer[ReceiveBufferSize];
    const int received = Recv(sock, buffer, sizeof buffer);
    if (received == SOCKET_ERROR) {
        // Nothing waiting is no failure.
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            platform::Shutdown(sock, SHUT_WR);
        return 0;
    }
    if (received == 0)
        return 0; // the close event follows
    bytesReceived += uint64_t(received);
    ProcessBytes(buffer, size_t(received));

    // Handling the bytes may have ended the session, and then there is no terminal left to paint.
    if (state != TelnetState::Closed)
        PaintAfterReceive(size_t(received));
    return 0;
}

// Takes one byte per turn, except that runs of data and proxy answers advance `i` themselves and
// continue. For example 41 42 FF FD 18 feeds "AB" to the emulator, FF leads to Iac, FD to Do, and
// 18 makes ProcessOption answer FF FB 18.
void Telnet::ProcessBytes(const uint8_t *data, size_t length)
{
    size_t i = 0;
    bool sawData = false;
    while (i < length) {
        // Modal message boxes let other events run in between: the state is
        // read again for every step.
        const int32_t current = state;
        if (current == TelnetState::Closed)
            return;
        if (IsSocksState(current)) {
            size_t consumed = 0;
            // Until the proxy has finished, or when it has failed, nothing in this read belongs to
            // the session.
            if (connector.Exchange(state, data + i, length - i, consumed) != Connector::Through::Connected)
                return;
            // The rest of this read already comes from the target.
            i += consumed;
            state = TelnetState::Data;
            ready = true;
            connected = true;
            if (profile && (profile->flags2 & ProfileFlag2::ForceInitialSize))
                RunPostConnectActions();
            continue;
        }

        const uint8_t b = data[i];
        switch (current) {
        case TelnetState::Data: {
            size_t end = i;
            while (end < length && data[end] != TelnetCommand::IAC)
                ++end;
            if (end > i) {
                FeedEmulator(data + i, end - i);
                sawData = true;
                i = end;
                continue;
            }
            // Set by the first 255 in the stream. From then on SetTerminalSize holds back sizes
            // the host has not agreed to, and SendKeepAlive starts to send.
            fixedSize = true; // the server speaks Telnet
            state = TelnetState::Iac;
            break;
        }
        case TelnetState::Iac:
            // A doubled 255 stands for one data byte of that value.
            if (b == TelnetCommand::IAC) {
                FeedEmulator(&b, 1);
                sawData = true;
                state = TelnetState::Data;
            } else if (b == TelnetCommand::SB) {
                state = TelnetState::Sb;
            } else if (b >= TelnetCommand::WILL) {
                // Relies on the states Will, Wont, Do and Dont following one another in the order
                // of the commands 251 to 254: 253 gives Will + 2, which is Do. 255 was dealt with
                // above and cannot get here.
                state = TelnetState::Will + (b - TelnetCommand::WILL);
            } else {
                // SE, NOP, DM, BRK, IP, AO, AYT, EC, EL, GA, and any byte
                // that is no command: the data goes on.
                state = TelnetState::Data;
            }
            break;
        case TelnetState::Sb:
            subOption = b;
            subBody.clear();
            subSpoilt = false;
            state = SubnegotiationState(b);
            break;
        case TelnetState::Will:
        case TelnetState::Wont:
        case TelnetState::Do:
        case TelnetState::Dont:
            // Set before the call, so that a state the call leaves behind, such as Closed, is not
            // overwritten. `current` still holds the verb.
            state = TelnetState::Data;
            ProcessOption(current, b);
            break;
        case TelnetState::SbTtype:
        case TelnetState::SbTspeed:
        case TelnetState::SbOther:
            if (b == TelnetCommand::IAC)
                state = TelnetState::SbIac;
            else
                AppendBounded(subBody, subSpoilt, b);
            break;
        case TelnetState::SbIac:
            if (b == TelnetCommand::SE) {
                // As with options, the state goes back to data before the answer is made.
                state = TelnetState::Data;
                EndSubnegotiation();
                break;
            }
            // Inside the body FF FF stands for one FF and FF F0 ends it. Another command spoils
            // the body, but reading goes on until the end mark.
            if (b == TelnetCommand::IAC)
                AppendBounded(subBody, subSpoilt, b);
            else
                subSpoilt = true; // a command has no place inside
            state = SubnegotiationState(subOption);
            break;
        default:
            state = TelnetState::Data;
            break;
        }
        ++i;
    }
    // Looked at once per read, after its data has reached the terminal; a read that held nothing
    // but commands is left out.
    if (sawData)
        AutoLogin(scriptPosition, scriptCount, LoginRules{});
}

// FF FA 18 01 FF F0, for instance, leaves the single byte 01 as body and asks for the terminal
// type.
void Telnet::EndSubnegotiation()
{
    // Only a bare SEND, and only for an option this side agreed to speak.
    const bool send = !subSpoilt && subBody.size() == 1 && subBody[0] == char(TelnetSub::Send);
    subBody.clear();
    if (!send || !localEnabled[subOption])
        return;
    if (subOption == TelnetOption::TerminalType) {
        AnswerTerminalType();
    } else if (subOption == TelnetOption::TerminalSpeed) {
        // The length is given because the text ends in a zero byte, which would be lost if the
        // length were taken from the string.
        QByteArray answer("\xFF\xFA\x20\x00", 4);
        answer.append(TerminalSpeed);
        answer.append("\xFF\xF0", 2);
        SendBytes(answer);
    }
}

void Telnet::FeedEmulator(const uint8_t *data, size_t length)
{
    // There is no emulator when Start had no profile or once the session has ended; the bytes are
    // then dropped.
    if (!emulator)
        return;
    QByteArray answers;
    // The emulator's replies to queries within the data come back in `answers` and go to the
    // server.
    emulator->Receive(reinterpret_cast<const char *>(data), length, answers);
    if (!answers.isEmpty())
        SendBytes(answers);
}

// WILL and WONT concern the server's side (remoteEnabled), DO and DONT this side (localEnabled).
// An accepted option is answered only when its setting changes; answering repeats could keep both
// ends acknowledging each other without end. Options outside the accepted ones are refused on each
// request.
void Telnet::ProcessOption(int32_t verb, uint8_t option)
{
    switch (verb) {
    case TelnetState::Will: {
        const bool accept = option == TelnetOption::Echo || option == TelnetOption::SuppressGoAhead ||
                            option == TelnetOption::Status;
        if (!accept) {
            SendIac(TelnetCommand::DONT, option);
            return;
        }
        if (remoteEnabled[option])
            return;
        remoteEnabled[option] = true;
        SendIac(TelnetCommand::DO, option);
        // The server now echoes what is typed, so echoing here as well would show it twice.
        if (option == TelnetOption::Echo)
            stateflags |= TelnetFlag::NoLocalEcho;
        else if (option == TelnetOption::SuppressGoAhead)
            stateflags |= TelnetFlag::SuppressGoAhead;
        return;
    }
    case TelnetState::Wont:
        if (!remoteEnabled[option])
            return;
        remoteEnabled[option] = false;
        SendIac(TelnetCommand::DONT, option);
        if (option == TelnetOption::Echo)
            stateflags &= ~TelnetFlag::NoLocalEcho;
        else if (option == TelnetOption::SuppressGoAhead)
            stateflags &= ~TelnetFlag::SuppressGoAhead;
        return;
    case TelnetState::Do: {
        const bool accept = option == TelnetOption::WindowSize || option == TelnetOption::TerminalType ||
                            option == TelnetOption::TerminalSpeed;
        if (!accept) {
            SendIac(TelnetCommand::WONT, option);
            return;
        }
        if (localEnabled[option])
            return;
        localEnabled[option] = true;
        SendIac(TelnetCommand::WILL, option);
        if (option == TelnetOption::WindowSize) {
            // The agreement goes out before the first size report.
            stateflags |= TelnetFlag::WindowSizeAgreed;
            // A pending size applied by the post-connect actions is reported
            // there; otherwise the current size is.
            const bool appliesPending = pendingSize && !TestGlobalFlag(GlobalFlag::EmulateSDI);
            // This clears pendingSize, which is why it was tested beforehand. A pending size is
            // reported by SetTerminalSize, as the agreement flag is already set; without one the
            // report follows below, so the host gets it once.
            RunPostConnectActions();
            if (!appliesPending)
                SendWindowSize();
        }
        return;
    }
    case TelnetState::Dont:
        if (!localEnabled[option])
            return;
        localEnabled[option] = false;
        SendIac(TelnetCommand::WONT, option);
        if (option == TelnetOption::WindowSize)
            stateflags &= ~TelnetFlag::WindowSizeAgreed;
        return;
    default:
        return;
    }
}

void Telnet::SendIac(uint8_t command, uint8_t option)
{
    const uint8_t bytes[3] = {TelnetCommand::IAC, command, option};
    SendRaw(bytes, 3);
}

// An 80 by 24 terminal is reported as FF FA 1F 00 50 00 18 FF F0.
void Telnet::SendWindowSize()
{
    if (!emulator)
        return;
    QByteArray out("\xFF\xFA\x1F", 3);
    AppendSize(out, emulator->GetColumns());
    AppendSize(out, emulator->GetRows());
    out.append("\xFF\xF0", 2);
    SendBytes(out);
}

// ---------------------------------------------------------------- terminal type

void Telnet::AnswerTerminalType()
{
    // Each request moves on through 0, 1, 2 and back to 0, so a server that dislikes one type can
    // ask for the next.
    termtype = termtype == 2 ? 0 : termtype + 1;
    bool replaced = false;
    // For 2 the current emulator stays and its name is sent again. Started as type 1, the session
    // answers with type 1's name, then the same name, then type 0's; a repeated name is how Telnet
    // marks the end of the list.
    if (termtype != 2 && emulator) {
        ReplaceEmulator(termtype);
        replaced = true;
    }
    QByteArray name;
    // The user's own name is sent only while the emulator is of the profile's type; after a switch
    // it would describe the wrong terminal.
    if (profile && emulatorType == profile->terminaltype && (profile->flags2 & ProfileFlag2::CustomTermType) &&
        !profile->termtypestring.isEmpty())
        name = ToCString(profile->termtypestring, profile);
    else if (emulator)
        name = emulator->GetTerminalName();
    else
        name = termtype == 0 ? "linux" : termtype == 1 ? "vt100" : "xterm";
    QByteArray out("\xFF\xFA\x18\x00", 4);
    AppendEscaped(out, name);
    out.append("\xFF\xF0", 2);
    SendBytes(out);
    // The new emulator may differ in size from what the host last heard.
    if (replaced && (stateflags & TelnetFlag::WindowSizeAgreed))
        SendWindowSize();
}

void Telnet::ReplaceEmulator(int type)
{
    // The caller makes sure that there is an emulator. Its size and cursor are read before it is
    // closed, and its buffers are taken before it is deleted.
    vt100base *old = emulator;
    TermStart start;
    start.scrollback = Options::Get().ScrollbackAmount;
    start.newline = profile && profile->port != 23;
    // The last column and row count from 0, so 80 columns give 79.
    start.inheritedLastColumn = old->GetColumns() - 1;
    start.inheritedLastRow = old->GetRows() - 1;
    start.cursorColumn = old->GetCursorColumn();
    start.cursorRow = old->GetCursorRow();
    start.pfKeysOnKeypad = profile && (profile->flags & ProfileFlag::PFKeysOnKeypad);
    // The noted size is also the new terminal's own: a linux terminal would
    // otherwise take its 25 rows in place of the other types' 24, and the
    // window and the host would see the size change back and forth.
    start.lastColumn = start.inheritedLastColumn;
    start.lastRow = start.inheritedLastRow;
    old->Close();
    const TermBuffers inherited = old->TakeBuffers();
    // Points at a local, so it is valid no longer than this method; Start has to be done with it
    // by the time it returns.
    start.inherited = &inherited;
    emulator = nullptr;
    delete old;

    emulator = MakeEmulator(type, termWindow);
    emulatorType = type;
    emulator->Start(start);
}

// ---------------------------------------------------------------- sending

int32_t Telnet::SendRaw(const uint8_t *bytes, int count)
{
    // Returns `count` even when part of the bytes is merely queued: of 100 bytes with 60 sent, 40
    // wait and 100 is returned. 0 means there was no socket or nothing to send.
    if (sock == INVALID_SOCKET || !bytes || count <= 0)
        return 0;
    int sent = 0;
    // With older bytes still waiting, new ones must line up behind them, or they would overtake
    // them and could land inside a command.
    if (queue.empty()) {
        sent = Send(sock, bytes, count);
        // A failed send counts as nothing sent, so the whole block goes into the queue.
        if (sent == SOCKET_ERROR)
            sent = 0;
        bytesSent += uint64_t(sent);
    }
    if (sent < count)
        queue.emplace_back(reinterpret_cast<const char *>(bytes) + sent, count - sent);
    return count;
}

void Telnet::OnWritable()
{
    while (!queue.empty() && sock != INVALID_SOCKET) {
        QByteArray &block = queue.front();
        const int sent = Send(sock, block.constData(), int(block.size()));
        // The block stays at the front, and the next writable event tries it again.
        if (sent == SOCKET_ERROR || sent <= 0)
            return;
        bytesSent += uint64_t(sent);
        if (sent < block.size()) {
            // Keeps just the unsent tail, so no byte goes out twice.
            block.remove(0, sent);
            return;
        }
        queue.pop_front();
    }
}

void Telnet::SendString(const char16_t *text)
{
    if (!text)
        return;
    JumpToBottom();
    const QByteArray utf8 = QString::fromUtf16(text).toUtf8();
    EchoLocally(utf8);
    // A piece may end inside a multi-byte character; the bytes follow one another in the stream,
    // so the server still receives it whole.
    for (qsizetype at = 0; at < utf8.size(); at += PastePiece)
        SendBytes(utf8.mid(at, PastePiece));
}

void Telnet::SendKeepAlive()
{
    // A server that has sent no Telnet command may not speak Telnet at all and would take these
    // two bytes for input.
    if (!fixedSize)
        return;
    const uint8_t nop[2] = {TelnetCommand::IAC, TelnetCommand::NOP};
    SendRaw(nop, 2);
}

// ---------------------------------------------------------------- window size

void Telnet::SetTerminalSize(int pixelWidth, int pixelHeight)
{
    if (!emulator)
        return;
    // Before the first Telnet command the terminal simply follows the window, with no report to
    // the host.
    if (!fixedSize) {
        emulator->ResizeToPixels(pixelWidth, pixelHeight);
        return;
    }
    if (stateflags & TelnetFlag::WindowSizeAgreed) {
        emulator->ResizeToPixels(pixelWidth, pixelHeight);
        SendWindowSize();
        return;
    }
    // The host has not agreed to hear of it: the terminal keeps its size
    // until it does.
    if (emulator->WouldResize(pixelWidth, pixelHeight)) {
        // Only the latest size is remembered; RunPostConnectActions applies it once the host
        // agrees.
        pendingWidth = pixelWidth;
        pendingHeight = pixelHeight;
        pendingSize = true;
    }
}

void Telnet::RunPostConnectActions()
{
    if (TestGlobalFlag(GlobalFlag::EmulateSDI)) {
        if (interactor)
            interactor->MaximiseSessionWindowFull();
        return;
    }
    if (pendingSize) {
        // Cleared before the call, because SetTerminalSize notes the size as pending again if the
        // host has still not agreed.
        pendingSize = false;
        SetTerminalSize(pendingWidth, pendingHeight);
        return;
    }
    if (!profile)
        return;
    // The first flag that is set wins: maximised, then a specific size, then minimised. A pending
    // size from the user has already taken precedence over all three.
    if (profile->flags & ProfileFlag::StartMaximised) {
        if (interactor)
            interactor->MaximiseSessionWindow();
    } else if (profile->flags & ProfileFlag::StartSpecificSize) {
        if (emulator)
            emulator->ResizeWindowToCells(int(profile->initx), int(profile->inity));
    } else if (profile->flags & ProfileFlag::StartMinimised) {
        if (interactor)
            interactor->MinimiseSessionWindow();
    }
}

// ---------------------------------------------------------------- ending

void Telnet::Shutdown()
{
    // Closes the sending direction alone; what the server still sends can be read.
    if (sock != INVALID_SOCKET)
        platform::Shutdown(sock, SHUT_WR);
}

void Telnet::CloseSockets()
{
    // Set even without a socket, so that a ProcessBytes loop interrupted by a message box stops at
    // its next step.
    state = TelnetState::Closed;
    if (sock == INVALID_SOCKET)
        return;
    // Stops the event notifications before the socket is drained and closed.
    if (SocketHolder *holder = Holder())
        holder->AsyncSelect(sock, SocketType::TelnetMain, 0);
    // Reading what is left lets the close go out orderly rather than as a reset.
    char scratch[DrainPiece];
    // The limit is tested before each read, so the last one may pass it: with full pieces of 40
    // the loop ends after 1639 reads, at 65560 bytes.
    for (int drained = 0; drained < DrainLimit;) {
        const int n = Recv(sock, scratch, sizeof scratch);
        if (n <= 0)
            break;
        drained += n;
    }
    CloseSocket(sock);
    sock = INVALID_SOCKET;
    // What was still unsent is dropped with the socket.
    queue.clear();
}

void Telnet::FinishBySelf()
{
    // The holder must forget the number before it is closed: the next socket
    // made anywhere may get the same number at once.
    if (sock != INVALID_SOCKET)
        if (SocketHolder *holder = Holder()) {
            holder->AsyncSelect(sock, SocketType::TelnetMain, 0);
            holder->AddSocket(INVALID_SOCKET, this, false, false, ProtocolKind::KeepKind);
        }
    Finish();
}

bool Telnet::Finish()
{
    // May run again on an ended session: CloseSockets returns early once the socket is gone.
    state = TelnetState::Closed;
    CloseSockets();
    connector.End();
    FreeEmulator();
    return true;
}

const sockaddr_storage *Telnet::GetPeerAddress()
{
    return connector.Peer();
}

bool Telnet::IsReady()
{
    // True once the target itself is reached, directly or through the proxy; a connection to the
    // proxy alone does not count.
    return ready;
}
