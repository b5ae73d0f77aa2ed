// Channels the server opens for remote forwards ("forwarded-tcpip") and
// what follows on them, in a logged-in SSH-2 connection without cipher or
// MAC: the target looked up and connected, data both ways, the local end
// closing or reset, the server's window, EOF and close, and the FTP
// active-mode data forward that a client's PORT asks the server for. The
// socket holder is a stand-in that lets the input decide when a lookup
// answers and a connection completes; every forward target is one local
// listener of the run (a Unix socket, whatever port the forward names), so
// nothing on the machine is reached.
//
// The profile forwards remote ports 4711 (plain), 2121 (FTP) and 5900, and
// one local FTP port. After the log-in the input is a list of steps, each a
// step byte (modulo 10) and its bytes:
//   0 a message: two length bytes, the payload (framed here)
//   1 "forwarded-tcpip" open: forward (index, or any other port), sender,
//     window and packet size choice
//   2 a channel message: kind, recipient, length, bytes
//   3 the oldest outstanding lookup answers (bit 0 of the next byte: fails)
//   4 a connection completes: which, bit 7 failed
//   5 the far end of a forwarded socket sends: which, length, bytes
//   6 the far end of a forwarded socket ends: which, bit 7 reset
//   7 the far ends read what waits for them; every socket may write again
//   8 an FTP client connects to the local FTP forward
//   9 the server answers a global request: bit 0 failure, then the port
#include "FuzzSupport.h"

#include "core/Profile.h"
#include "core/Socketholder.h"
#include "protocols/Ssh2trans.h"
#include "tests/support/QuietInteractor.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

struct SSH2FuzzAccess {
    static void LoggedIn(SSH2 &engine) { engine.auth.OnUserAuthSuccess(); }
};

namespace {

int target = -1; // the listener every forward target leads to
sockaddr_un targetAddress{};

// Remembers what the engine registers and asks, and answers nothing of its
// own accord.
class StandInHolder : public SocketHolder {
public:
    struct Lookup {
        int32_t id;
    };
    std::vector<platform::SOCKET> listeners;
    std::vector<platform::SOCKET> added; // forwarded sockets, in order
    std::deque<Lookup> lookups;
    // The far end of each forwarded socket.
    std::vector<std::pair<platform::SOCKET, int>> peers;
    int32_t next = 1;

    bool AddSocket(platform::SOCKET socket, Protocol *, bool listening, bool, int32_t) override
    {
        if (listening) {
            listeners.push_back(socket);
        } else {
            // Small buffers, so that a socket fills up within one input.
            const int small = 1;
            setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            added.push_back(socket);
        }
        return true;
    }
    void AttachSessionWindow(Protocol *, SessionSocketOwner *, int32_t) override {}
    void AttachSCPForm(Protocol *, SCPFormSocketOwner *) override {}
    void AttachSCPHandler(Protocol *, SCPHandlerSocketOwner *) override {}
    bool AsyncSelect(platform::SOCKET, int, uint32_t) override { return true; }
    bool LookupHost(Protocol *, int32_t, uint16_t, const QByteArray &, int32_t lookupId, bool) override
    {
        lookups.push_back({lookupId});
        return true;
    }
    void ResolveOriginator(Protocol *, const sockaddr_storage *, int) override {}
    void DetachWindow(SocketOwner *) override {}
    void DetachSCPForm(SocketOwner *) override {}
    bool PurgeClosed(platform::SOCKET socket) override
    {
        listeners.erase(std::remove(listeners.begin(), listeners.end(), socket), listeners.end());
        added.erase(std::remove(added.begin(), added.end(), socket), added.end());
        for (auto it = peers.begin(); it != peers.end();) {
            if (it->first == socket) {
                close(it->second);
                it = peers.erase(it);
            } else {
                ++it;
            }
        }
        return true;
    }
    void ForgetProtocol(Protocol *) override {}
    int32_t NextId() override { return next++; }
    void ConnectionFailed(Protocol *, const QString &) override {}
    void ReleaseInteractor(Interactor *) override {}
};

class Input {
public:
    Input(const uint8_t *data, size_t size) : data(data), size(size) {}
    bool AtEnd() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    QByteArray Bytes(size_t n)
    {
        n = std::min(n, size - std::min(at, size));
        QByteArray out(reinterpret_cast<const char *>(data + at), qsizetype(n));
        at += n;
        return out;
    }

private:
    const uint8_t *data;
    size_t size;
    size_t at = 0;
};

QByteArray U32(uint32_t v)
{
    QByteArray out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char(v >> shift));
    return out;
}

QByteArray String(const QByteArray &bytes) { return U32(uint32_t(bytes.size())) + bytes; }

void Drain(int fd)
{
    char sink[65536];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

int AcceptTarget()
{
    return accept4(target, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    cvfuzz::PrivateSettings();
    std::signal(SIGPIPE, SIG_IGN);
    target = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const QByteArray path = (cvfuzz::TempFolder() + "/target").toLocal8Bit();
    targetAddress.sun_family = AF_UNIX;
    if (target < 0 || size_t(path.size()) >= sizeof targetAddress.sun_path)
        std::abort();
    std::memcpy(targetAddress.sun_path, path.constData(), size_t(path.size()));
    if (bind(target, reinterpret_cast<sockaddr *>(&targetAddress), sizeof targetAddress) != 0 ||
        listen(target, 64) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    StandInHolder holder;
    cvtest::QuietInteractor ui(&holder, ID::OK);
    auto *profile = new _conprofile;
    profile->host = "fuzz";
    profile->username = "user";
    portforward remote[3];
    remote[0].local = 4711;
    remote[0].remote = 8080;
    remote[0].remotehost = QStringLiteral("target.example");
    remote[1].local = 2121;
    remote[1].remote = 21;
    remote[1].remotehost = QStringLiteral("ftp.example");
    remote[1].protocol = 1;
    remote[2].local = 5900;
    remote[2].remote = 5900;
    remote[2].remotehost = QStringLiteral("localhost");
    profile->SetRemoteForwards(remote, 3);
    portforward local;
    local.local = 0; // any free port
    local.remote = 21;
    local.remotehost = QStringLiteral("ftp.example");
    local.protocol = 1;
    profile->SetLocalForwards(&local, 1);
    const uint16_t forwarded[] = {4711, 2121, 5900};

    auto *engine = new SSH2(fds[0], nullptr, &ui, nullptr, profile);
    engine->FuzzActivate(-1, -1, 2);
    SSH2FuzzAccess::LoggedIn(*engine);
    cvfuzz::Ssh2Framer framer(false);
    bool ended = false;
    auto deliver = [&](const QByteArray &payload) {
        const QByteArray wire = framer.Frame(payload);
        if (engine->ReceiveBytes(reinterpret_cast<const uint8_t *>(wire.constData()), size_t(wire.size())) != 0)
            ended = true;
    };
    auto peer = [&](uint8_t choice) -> std::pair<platform::SOCKET, int> * {
        return holder.peers.empty() ? nullptr : &holder.peers[choice % holder.peers.size()];
    };

    Input in(data, size);
    while (!in.AtEnd() && !ended) {
        const size_t before = holder.added.size();
        switch (in.Byte() % 10) {
        case 0: {
            const size_t n = size_t(in.Byte()) << 8 | in.Byte();
            deliver(in.Bytes(n));
            break;
        }
        case 1: {
            const uint8_t which = in.Byte(), sender = in.Byte(), sizes = in.Byte();
            const uint32_t port = which < 3 ? forwarded[which] : uint32_t(which) << 4;
            static const uint32_t windows[] = {0x200000, 0, 1, 100};
            static const uint32_t packets[] = {32768, 64, 63, 0x100000};
            deliver(QByteArray(1, char(90)) + String("forwarded-tcpip") + U32(sender) + U32(windows[sizes & 3]) +
                 U32(packets[sizes >> 2 & 3]) + String("0.0.0.0") + U32(port) + String("192.0.2.7") + U32(50000));
            break;
        }
        case 2: {
            static const uint8_t kinds[] = {93, 94, 95, 96, 97, 98, 99, 100};
            const uint8_t kind = kinds[in.Byte() % 8], recipient = in.Byte();
            const QByteArray bytes = in.Bytes(in.Byte());
            QByteArray body;
            switch (kind) {
            case 93: body = U32(uint32_t(bytes.size()) << 8); break;
            case 94: body = String(bytes); break;
            case 95: body = U32(1) + String(bytes); break;
            case 98: body = String(bytes) + QByteArray(1, '\1'); break;
            default: body = bytes; break;
            }
            deliver(QByteArray(1, char(kind)) + U32(recipient) + body);
            break;
        }
        case 3: {
            const bool fails = in.Byte() & 1;
            if (holder.lookups.empty())
                break;
            const int32_t id = holder.lookups.front().id;
            holder.lookups.pop_front();
            addrinfo answer{};
            answer.ai_family = AF_UNIX;
            answer.ai_socktype = SOCK_STREAM;
            answer.ai_addr = reinterpret_cast<sockaddr *>(&targetAddress);
            answer.ai_addrlen = sizeof targetAddress;
            engine->OnForwardResolved(id, fails ? nullptr : &answer, fails ? EAI_NONAME : 0);
            break;
        }
        case 4: {
            const uint8_t choice = in.Byte();
            if (!holder.added.empty())
                engine->OnForwardConnected(holder.added[choice % holder.added.size()], (choice & 0x80) ? ECONNREFUSED : 0);
            break;
        }
        case 5: {
            const uint8_t choice = in.Byte();
            const QByteArray bytes = in.Bytes(in.Byte());
            if (auto *p = peer(choice)) {
                ::send(p->second, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
                engine->OnForwardReadable(p->first);
            }
            break;
        }
        case 6: {
            const uint8_t choice = in.Byte();
            if (auto *p = peer(choice)) {
                const platform::SOCKET socket = p->first;
                shutdown(p->second, SHUT_WR);
                engine->OnForwardReadable(socket);
                engine->OnForwardClosed(socket, (choice & 0x80) ? ECONNRESET : 0);
            }
            break;
        }
        case 7: {
            for (const auto &[socket, far] : holder.peers)
                Drain(far);
            const std::vector<platform::SOCKET> sockets = holder.added;
            for (platform::SOCKET socket : sockets)
                engine->OnForwardWritable(socket);
            break;
        }
        case 8: {
            if (holder.listeners.empty())
                break;
            const platform::SOCKET listener = holder.listeners.front();
            sockaddr_in address{};
            socklen_t length = sizeof address;
            if (getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
                break;
            const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client < 0)
                break;
            if (connect(client, reinterpret_cast<sockaddr *>(&address), length) != 0) {
                close(client);
                break;
            }
            fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
            engine->OnListenerAccept(listener);
            if (holder.added.size() > before)
                holder.peers.emplace_back(holder.added.back(), client);
            else
                close(client);
            break;
        }
        default: {
            const bool failure = in.Byte() & 1;
            const QByteArray port = in.Bytes(4);
            deliver(failure ? QByteArray(1, char(82)) : QByteArray(QByteArray(1, char(81)) + port));
            break;
        }
        }
        // A connection the engine started reaches the target's listener.
        for (int far = AcceptTarget(); far >= 0; far = AcceptTarget()) {
            if (holder.added.size() > before && std::none_of(holder.peers.begin(), holder.peers.end(), [&](auto &p) {
                    return p.first == holder.added.back();
                }))
                holder.peers.emplace_back(holder.added.back(), far);
            else
                close(far);
        }
        Drain(fds[1]);
    }
    engine->Finish();
    delete engine;
    for (const auto &[socket, far] : holder.peers)
        close(far);
    for (int far = AcceptTarget(); far >= 0; far = AcceptTarget())
        close(far);
    close(fds[0]);
    close(fds[1]);
    return 0;
}
