#include "protocols/Ssh.h"

#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Socketholder.h"
#include "core/Util.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshbuf.h"
#include "session/TermVT100esque.h"
#include "session/Termengine.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

using namespace platform;


SSH::SSH(Interactor *interactorIn, bool terminal, _conprofile *profileIn, TermWindow *window)
    : termWindow(window), hasTerminal(terminal), connector(*this, {ProtocolKind::SSH, SocketType::SSHMain, true, SocksClient::Socks4OnlyIPv4Text}, [this](const QByteArray &bytes) { SendBytes(bytes); })
{
    interactor = interactorIn;
    profile = profileIn;
    if (profile) {
        // The log-in script: pairs up to the first empty wait-for text.
        while (scriptCount < int(std::size(profile->waitfor)) && scriptCount < 30 &&
               !profile->waitfor[size_t(scriptCount)].isEmpty())
            ++scriptCount;
    }
}

SSH::~SSH()
{
    CloseForwards();
    if (sock != INVALID_SOCKET) {
        CloseSocket(sock);
        sock = INVALID_SOCKET;
    }
    FreeEmulator();
}

SocketHolder *SSH::Holder() const { return interactor ? interactor->GetSocketDispatcher() : nullptr; }

// ---------------------------------------------------------------- start and connect

void SSH::Start()
{
    state = SSHState::WaitingForVersion;
    input.clear();
    if (!profile)
        return;
    if (hasTerminal) {
        const int type = std::clamp(profile->terminaltype, 0, 2);
        termtype = type;
        BoundProfileSizes();
        FreeEmulator();
        emulator = MakeEmulator(type, termWindow);
        int frameWidth = 0, frameHeight = 0;
        if (interactor)
            interactor->GetFrameExtra(frameWidth, frameHeight);
        const int cellWidth = std::max(1, emulator->GetCellWidth());
        const int cellHeight = std::max(1, emulator->GetCellHeight());
        bool fromWindow = false;
        if (TestGlobalFlag(GlobalFlag::EmulateSDI)) {
            if (interactor)
                interactor->MaximiseSessionWindowFull();
            fromWindow = true;
        } else if (profile->flags & ProfileFlag::StartMaximised) {
            if (interactor) {
                interactor->SetWindowSize(80 * cellWidth + frameWidth, 24 * cellHeight + frameHeight);
                interactor->MaximiseSessionWindow();
            }
            fromWindow = true;
        } else if (profile->flags & ProfileFlag::StartSpecificSize) {
            profile->initx = profile->initx > 0 ? profile->initx - 1 : 0;
            profile->inity = profile->inity > 0 ? profile->inity - 1 : 0;
        } else {
            profile->initx = 0;
            profile->inity = 0;
        }
        if (fromWindow) {
            int width = 0, height = 0;
            if (interactor)
                interactor->GetClientSize(width, height);
            profile->initx = uint32_t(std::max(0, width / cellWidth - 1));
            profile->inity = uint32_t(std::max(0, height / cellHeight - 1));
        }
        TermStart start;
        start.scrollback = Options::Get().ScrollbackAmount;
        start.pfKeysOnKeypad = (profile->flags & ProfileFlag::PFKeysOnKeypad) != 0;
        start.lastRow = int(profile->inity);
        start.lastColumn = int(profile->initx);
        emulator->Start(start);
        if (profile->flags & ProfileFlag::StartSpecificSize) {
            ++profile->initx;
            ++profile->inity;
        }
        if (interactor) {
            if (profile->flags & ProfileFlag::StartMinimised)
                interactor->MinimiseSessionWindow();
            else
                interactor->ShowSessionWindow();
        }
    }
    connector.Start();
}

void SSH::Connect(const addrinfo *addresses)
{
    if (sock != INVALID_SOCKET)
        return;
    sock = connector.Connect(addresses);
    // A command without terminal (an SCP transfer, a folder listing) is a
    // turn-by-turn exchange whose every answer leaves in one send: a small
    // answer held back for the acknowledgement of the one before it would
    // only wait, many times per file.
    if (sock != INVALID_SOCKET && !hasTerminal) {
        const int on = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

void SSH::OnConnected()
{
    connected = true;
    switch (connector.OnConnected(state)) {
    case Connector::Opened::Direct:
        serverReached = true;
        break; // the server speaks first
    case Connector::Opened::ProxyExchange: break;
    case Connector::Opened::Unusable:
        // The proxy answers the end of our output with its close, and the
        // connection ends through the socket holder as any other.
        EndOutput();
        break;
    }
}

// ---------------------------------------------------------------- reading

int32_t SSH::OnReadable(Protocol *&self)
{
    self = this;
    if (successor) {
        // Only while the successor takes its first bytes: it reads them.
        Protocol *next = successor;
        successor->OnReadable(next);
        return 0;
    }
    if (sock == INVALID_SOCKET || serverReadingHeld)
        return 0; // a held read is taken up once the channel has drained
    uint8_t buffer[ReadSize];
    const int received = Recv(sock, buffer, sizeof buffer);
    if (received <= 0)
        return 0; // nothing waiting, or the close event follows
    bytesReceived += uint64_t(received);
    ++readDepth;
    const int32_t result = ProcessBytes(buffer, size_t(received), self);
    if (self != this)
        return result; // handed over to the SSH-2 engine: this one is gone
    if (--readDepth > 0 || !deleteAfterRead)
        return result;
    // The holder's finish came while a dialog opened in here was up.
    SocketHolder *holder = Holder();
    Interactor *asker = interactor;
    Release();
    self = nullptr;
    delete this;
    if (holder)
        holder->ReleaseInteractor(asker);
    return result;
}

int32_t SSH::ProcessBytes(const uint8_t *data, size_t length, Protocol *&self)
{
    self = this;
    if (state == SSHState::Finished)
        return 0;
    if (state != SSHState::WaitingForVersion && !IsSocksState(state))
        return ReceivePackets(data, length, self);
    size_t i = 0;
    if (IsSocksState(state)) {
        // The proxy's part: nothing of the SSH exchange starts before the
        // target is there.
        if (connector.Exchange(state, data, length, i) != Connector::Through::Connected)
            return 0;
        serverReached = true;
        state = SSHState::WaitingForVersion;
        input.clear();
    }
    if (state != SSHState::WaitingForVersion || i >= length)
        return 0;
    // What came behind the proxy's reply is already the server's.
    input.append(reinterpret_cast<const char *>(data + i), qsizetype(length - i));
    return VersionExchange(self);
}

void SSH::EndOutput()
{
    ownEnd = true;
    readingStopped = true;
    if (sock != INVALID_SOCKET)
        platform::Shutdown(sock, SHUT_WR);
    state = SSHState::Closed;
}

// The server offers only `offered` while the profile forces the other
// version: the user decides whether to connect anyway.
bool SSH::ConnectAnyway(int offered)
{
    if (!interactor)
        return false;
    const QString text = QStringLiteral("This server only supports SSH version %1, but you've chosen to force this "
                                        "profile to use SSH version %2.  Would you like to connect anyway using SSH "
                                        "version %1?")
                             .arg(offered)
                             .arg(3 - offered);
    return interactor->MessageBox(text, QString::fromLatin1(VersionCaption), MB::YesNo | MB::IconQuestion) == ID::Yes;
}

int32_t SSH::VersionExchange(Protocol *&self)
{
    qsizetype end = -1;
    const qsizetype scan = std::min<qsizetype>(input.size(), MaxVersionLine);
    for (qsizetype k = 0; k < scan; ++k) {
        const uint8_t b = uint8_t(input[k]);
        if (b == '\n' || b > 0x7F) {
            end = k;
            break;
        }
    }
    if (end < 0 && input.size() < MaxVersionLine)
        return 0; // wait for the rest of the line
    const QByteArray line = end < 0 ? input.left(MaxVersionLine) : input.left(end);
    const QByteArray rest = end < 0 ? QByteArray() : input.mid(end + 1);
    const bool tooShort = end < 0 ? false : end + 1 < 9;
    if (end < 0 || tooShort || !(line.startsWith("SSH-1.") || line.startsWith("SSH-2."))) {
        input.clear();
        if (interactor)
            interactor->ShowMessage(QString::fromLatin1(NotSshText), QString::fromLatin1(NotSshCaption),
                                    MB::OK | MB::IconWarning);
        EndOutput();
        // No log-in could start: the end that follows is no normal one.
        endNote = {QString::fromLatin1(ClosedBeforeLogInText), true, true};
        return 0;
    }
    input.clear();
    const bool offersTwo = line.startsWith("SSH-2.") || line.startsWith("SSH-1.99");
    if (offersTwo) {
        if (line[4] == '2' && profile->sshver == 1) {
            if (!ConnectAnyway(2)) {
                EndOutput();
                return 0;
            }
            profile->sshver = 0;
        }
        if (profile->sshver != 1)
            return HandOver(line, rest, self);
    }
    // Protocol 1: the profile asks for it, or the server offers nothing else.
    if (!line.startsWith("SSH-1.99") && profile->sshver == 2) {
        if (!ConnectAnyway(1)) {
            EndOutput();
            return 0;
        }
        profile->sshver = 0;
    }
    // Servers that choke on IGNORE messages: 1.2.x before 1.2.23, 1.2.27
    // and Cisco's.
    if (line.startsWith("SSH-1.5-1.2.")) {
        bool ok = false;
        QByteArray release = line.mid(12);
        qsizetype digits = 0;
        while (digits < release.size() && release[digits] >= '0' && release[digits] <= '9')
            ++digits;
        const int number = release.left(digits).toInt(&ok);
        if ((ok && number < 23) || line.startsWith("SSH-1.5-1.2.27"))
            flags |= SSHFlag::NoIgnore;
    } else if (line.startsWith("SSH-1.5-Cisco-1.25")) {
        flags |= SSHFlag::NoIgnore;
    }
    QByteArray client = "SSH-1.5-Corvantel-$Revision: 1.136 $\n";
    client.replace(' ', '_');
    SendBytes(client);
    state = SSHState::Up;
    // Nothing should follow the server's line before it has ours, but what
    // did is the start of the packet stream.
    if (!rest.isEmpty())
        return ReceivePackets(reinterpret_cast<const uint8_t *>(rest.constData()), size_t(rest.size()), self);
    return 0;
}

int32_t SSH::HandOver(const QByteArray &line, const QByteArray &rest, Protocol *&self)
{
    auto *next = new SSH2(sock, connector.Peer(), interactor, emulator, profile);
    next->termtype = termtype;
    next->bytesReceived = bytesReceived;
    next->bytesSent = bytesSent;
    // They belong to the new engine from now on.
    profile = nullptr;
    emulator = nullptr;
    sock = INVALID_SOCKET;
    if (haveCommand)
        next->SetCommand(command, dataCallback, writeCallback, wantPty);
    if (pendingSize)
        next->SetTerminalSize(pendingWidth, pendingHeight);
    next->StartTransport(line);
    int32_t result = 0;
    if (!rest.isEmpty()) {
        // A server may send its key exchange right behind its line.
        successor = next;
        result = next->ReceiveBytes(reinterpret_cast<const uint8_t *>(rest.constData()), size_t(rest.size()));
        successor = nullptr;
    }
    self = next;
    delete this;
    return result;
}

void SSH::OnWritable()
{
    if (successor) {
        successor->OnWritable();
        return;
    }
    while (!sendQueue.isEmpty() && sock != INVALID_SOCKET) {
        const int piece = int(std::min<qsizetype>(ReadSize, sendQueue.size()));
        const int sent = Send(sock, sendQueue.constData(), piece);
        if (sent <= 0)
            return;
        bytesSent += uint64_t(sent);
        sendQueue.remove(0, sent);
        if (sent < piece)
            return;
    }
    if (sendQueue.size() <= ForwardReadLimit)
        ResumeForwardReading();
    if (sendQueue.isEmpty() && writeCallback && state == SSHState::Up && haveCommand)
        PumpWriteCallback();
}

void SSH::SendBytes(const QByteArray &bytes)
{
    if (sock == INVALID_SOCKET || bytes.isEmpty())
        return;
    if (!sendQueue.isEmpty()) {
        sendQueue.append(bytes);
        return;
    }
    int sent = Send(sock, bytes.constData(), int(bytes.size()));
    if (sent == SOCKET_ERROR)
        sent = 0;
    bytesSent += uint64_t(sent);
    if (sent < bytes.size())
        sendQueue.append(bytes.mid(sent));
}

// ---------------------------------------------------------------- the rest

void SSH::SetTerminalSize(int pixelWidth, int pixelHeight)
{
    if (!emulator)
        return;
    if (!(flags & SSHFlag::SessionUp) || state != SSHState::Up) {
        pendingSize = true;
        pendingWidth = pixelWidth;
        pendingHeight = pixelHeight;
        return;
    }
    if (!emulator->ResizeToPixels(pixelWidth, pixelHeight))
        return;
    sshbuf fields;
    const uint32_t rows = uint32_t(emulator->GetRows()), columns = uint32_t(emulator->GetColumns());
    // Servers take the size from rows and columns; the pixel fields repeat them.
    fields.PutUint32(rows);
    fields.PutUint32(columns);
    fields.PutUint32(rows);
    fields.PutUint32(columns);
    SendMessage(SSH1Msg::WindowSize, fields.ToByteArray());
}

void SSH::SetCommand(const QByteArray &text, SSHDataCallback onData, SSHWriteCallback onWrite, bool pty)
{
    if (!text.isNull()) {
        command = text;
        haveCommand = true;
        wantPty = pty;
    }
    dataCallback = std::move(onData);
    writeCallback = std::move(onWrite);
    if (text.isNull())
        Shutdown();
}

void SSH::CloseSockets()
{
    if (state != SSHState::Finished)
        state = SSHState::Closed;
    // Listeners and forwarded connections go with the session, last first.
    CloseForwards();
    if (sock == INVALID_SOCKET)
        return;
    // The socket is gone before anything else is closed, so that nothing
    // more is written to a closed (or meanwhile reused) descriptor.
    const SOCKET old = sock;
    sock = INVALID_SOCKET;
    if (SocketHolder *holder = Holder())
        holder->AsyncSelect(old, SocketType::SSHMain, 0);
    CloseSocket(old);
    sendQueue.clear();
    // The zlib streams go with the connection unless a packet is being
    // taken apart right now; the destructor ends them then.
    if (!inReceiveLoop)
        packets.EndCompression();
}

Protocol::EndNote SSH::EndReason() const
{
    if (!endNote.reason.isEmpty())
        return endNote;
    // The server was reached, but the log-in never came through, the
    // server did not say why and this side did not end it.
    if (serverReached && phase < SSH1Phase::Preparing && !ownEnd)
        return {QString::fromLatin1(ClosedBeforeLogInText), true, true};
    return {};
}

bool SSH::OwnerGone()
{
    // Only once the session's end was sent (or this side stopped): before
    // that the connection stays until the server ends it.
    if (sock == INVALID_SOCKET || state != SSHState::Closed || successor)
        return false;
    readingStopped = true;
    CloseForwards();
    const SOCKET old = sock;
    sock = INVALID_SOCKET;
    if (SocketHolder *holder = Holder())
        holder->AsyncSelect(old, SocketType::SSHMain, 0);
    // What is still queued goes out; what the server sends is dropped.
    platform::CloseAfterSending(old, sendQueue);
    sendQueue.clear();
    if (!inReceiveLoop)
        packets.EndCompression();
    return true;
}

bool SSH::Finish()
{
    if (state == SSHState::Finished && !deleteAfterRead)
        return true;
    state = SSHState::Finished;
    if (interactor && interactor->AbortDialog()) {
        deleteAfterRead = true;
        return false;
    }
    Release();
    return true;
}

void SSH::Release()
{
    state = SSHState::Finished;
    deleteAfterRead = false;
    CloseSockets();
    connector.End();
    FreeEmulator();
    input.clear();
    writeCallback = nullptr;
}

QString SSHProtocol::ServerEndedText(int64_t code, const QByteArray &description)
{
    // RFC 4253 section 11.1.
    static const char *const names[] = {nullptr,
                                        "host not allowed to connect",
                                        "protocol error",
                                        "key exchange failed",
                                        "reserved",
                                        "MAC error",
                                        "compression error",
                                        "service not available",
                                        "protocol version not supported",
                                        "host key not verifiable",
                                        "connection lost",
                                        "disconnected by application",
                                        "too many connections",
                                        "authentication cancelled by user",
                                        "no more authentication methods available",
                                        "illegal user name"};
    // The server's words, on one line and of a length a dialog can show.
    constexpr qsizetype Longest = 300;
    QString words;
    for (const QChar c : QString::fromUtf8(description))
        words += c.category() == QChar::Other_Control ? QChar(' ') : c;
    words = words.simplified();
    if (words.size() > Longest)
        words = words.left(Longest) + QStringLiteral("...");
    QString text = QStringLiteral("The server ended the connection");
    if (code >= 1 && code < qsizetype(std::size(names)))
        text += QStringLiteral(": ") + QLatin1String(names[code]);
    else if (code >= 0)
        text += QStringLiteral(": reason %1").arg(code);
    if (words.isEmpty())
        return text + '.';
    return code >= 0 ? text + QStringLiteral(" (") + words + ')' : text + QStringLiteral(": ") + words;
}
