#include "platform/Sockets.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace platform {

namespace {

thread_local int lastError = 0;

// Not a Winsock number of any table: "an unknown error".
constexpr int WSASYSCALLFAILURE = 10107;
constexpr int WSATYPE_NOT_FOUND = 10109;
constexpr int WSA_NOT_ENOUGH_MEMORY = 8;

int Fail(int wsaError)
{
    lastError = wsaError;
    return SOCKET_ERROR;
}

int FailErrno() { return Fail(WSAErrorFromErrno(errno)); }

// What the dispatcher knows of one socket.
struct Record {
    SOCKET socket = INVALID_SOCKET;
    SocketMessageSink *sink = nullptr;
    uint32_t message = 0;
    uint32_t events = 0;
    // Changes whenever messages already posted must no longer arrive.
    uint64_t generation = 0;
    // Names this record for good (a later socket of the same number gets a
    // record of its own).
    uint64_t id = 0;
    // Messages posted and not yet delivered or dropped.
    int queued = 0;
    // An FD_READ or FD_WRITE is being handled right inside the notifier's call.
    int delivering = 0;
    std::unique_ptr<QSocketNotifier> readNotifier;
    std::unique_ptr<QSocketNotifier> writeNotifier;
    bool connectPending = false;
    bool connected = false;
    bool listening = false;
    bool failed = false;      // the connect failed: no further events
    bool readArmed = true;    // FD_READ / FD_CLOSE may be posted
    bool writeArmed = false;  // FD_WRITE is wanted when the socket can take data
    bool acceptArmed = true;  // FD_ACCEPT may be posted
    bool closePosted = false; // FD_CLOSE comes once
    // An FD_READ was handed over without a look at what waits (data, the
    // end or an error): until a Recv in it brings data, an end that Recv
    // finds is reported as FD_CLOSE and the Recv itself finds nothing.
    bool readUnchecked = false;
    // The handler of that FD_READ has called Recv.
    bool readTried = false;
};

class Dispatcher : public QObject {
public:
    static Dispatcher *Instance(bool create)
    {
        static QPointer<Dispatcher> instance;
        if (!instance && create && QCoreApplication::instance())
            instance = new Dispatcher(QCoreApplication::instance());
        return instance;
    }

    explicit Dispatcher(QObject *parent) : QObject(parent) {}

    Record *Find(SOCKET socket)
    {
        auto it = records.find(socket);
        return it == records.end() ? nullptr : it->second.get();
    }

    Record &Get(SOCKET socket)
    {
        auto &slot = records[socket];
        if (!slot) {
            slot = std::make_unique<Record>();
            slot->socket = socket;
            slot->generation = ++generations;
            slot->id = ++generations;
        }
        return *slot;
    }

    void Forget(SOCKET socket)
    {
        auto it = records.find(socket);
        if (it == records.end())
            return;
        Record &r = *it->second;
        if (r.delivering) {
            // Closed from its own read handler: the notifier is still
            // emitting, so it stops watching now and goes once that is done.
            for (auto *notifier : {&r.readNotifier, &r.writeNotifier})
                if (*notifier) {
                    (*notifier)->setEnabled(false);
                    notifier->release()->deleteLater();
                }
        }
        records.erase(it);
    }

    bool Select(SOCKET socket, SocketMessageSink *sink, uint32_t message, uint32_t events)
    {
        Record &r = Get(socket);
        if (events == 0 || !sink) {
            r.sink = nullptr;
            r.events = 0;
            r.generation = ++generations;
            Update(r);
            return true;
        }
        r.sink = sink;
        r.message = message;
        r.events = events;
        if (!r.connectPending && !r.connected && !r.listening) {
            int accepting = 0;
            socklen_t length = sizeof accepting;
            if (getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting)
                r.listening = true;
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            if (getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0)
                r.connected = true;
        }
        // A registration reports what is already true: data waiting, room
        // to write, a connection to accept.
        r.readArmed = true;
        r.acceptArmed = true;
        if (r.connected && (events & FD_WRITE))
            r.writeArmed = true;
        Update(r);
        return true;
    }

    void ForgetSink(SocketMessageSink *sink)
    {
        for (auto &[socket, r] : records)
            if (r->sink == sink) {
                r->sink = nullptr;
                r->events = 0;
                r->generation = ++generations;
                Update(*r);
            }
    }

    void Update(Record &r)
    {
        const bool active = r.sink && r.events && !r.failed;
        bool wantRead = false;
        bool wantWrite = false;
        if (active) {
            if (r.listening)
                wantRead = r.acceptArmed && (r.events & FD_ACCEPT);
            else if (r.connected)
                wantRead = r.readArmed && !r.closePosted && (r.events & (FD_READ | FD_CLOSE));
            wantWrite = r.connectPending || (r.connected && r.writeArmed && (r.events & FD_WRITE));
        }
        SetNotifier(r, r.readNotifier, QSocketNotifier::Read, wantRead);
        SetNotifier(r, r.writeNotifier, QSocketNotifier::Write, wantWrite);
    }

    void Post(Record &r, uint32_t event, int error)
    {
        if (!(r.events & event) || !r.sink)
            return;
        const SOCKET socket = r.socket;
        const uint64_t generation = r.generation;
        const uint64_t id = r.id;
        const uint32_t lParam = WSAMakeSelectReply(event, error);
        ++r.queued;
        QMetaObject::invokeMethod(
            this, [this, socket, id, generation, event, lParam] { Deliver(socket, id, generation, event, lParam); },
            Qt::QueuedConnection);
    }

    // After a Recv that gave n (errno in `error`); false when the Recv is
    // to report nothing waiting instead of what it found.
    bool Recved(SOCKET socket, ssize_t n, int error)
    {
        Record *r = Find(socket);
        if (!r)
            return true;
        bool pass = true;
        if (r->readUnchecked) {
            r->readTried = true;
            if (n > 0) {
                r->readUnchecked = false;
            } else if (n == 0 || (error != EAGAIN && error != EWOULDBLOCK)) {
                // The end, met in an FD_READ that only guessed there was
                // data: it arrives as the FD_CLOSE that a look first would
                // have posted instead, and the handler reads nothing.
                PostClose(*r, n == 0 ? 0 : WSAErrorFromErrno(error));
                pass = false;
            }
        }
        r->readArmed = true;
        Update(*r);
        return pass;
    }

    void SendBlocked(SOCKET socket)
    {
        if (Record *r = Find(socket)) {
            r->writeArmed = true;
            Update(*r);
        }
    }

    void Accepted(SOCKET socket)
    {
        if (Record *r = Find(socket)) {
            r->acceptArmed = true;
            Update(*r);
        }
    }

    void Connecting(SOCKET socket)
    {
        Record &r = Get(socket);
        r.connectPending = true;
        r.failed = false;
        Update(r);
    }

    // A socket that Accept returned: connected, whatever befalls it before
    // its registration (a reset one has no peer name any more, and without
    // this would never report its end).
    void Established(SOCKET socket) { Get(socket).connected = true; }

    void Listening(SOCKET socket)
    {
        Record &r = Get(socket);
        r.listening = true;
        Update(r);
    }

private:
    void SetNotifier(Record &r, std::unique_ptr<QSocketNotifier> &notifier, QSocketNotifier::Type type, bool on)
    {
        if (!on) {
            if (notifier)
                notifier->setEnabled(false);
            return;
        }
        if (!notifier) {
            // The dispatcher's child, so that one whose deletion was put off
            // goes with the dispatcher at the latest.
            notifier = std::make_unique<QSocketNotifier>(r.socket, type, this);
            const SOCKET socket = r.socket;
            QObject::connect(notifier.get(), &QSocketNotifier::activated, this,
                             [this, socket, type] { Activated(socket, type); });
        }
        notifier->setEnabled(true);
    }

    void Activated(SOCKET socket, QSocketNotifier::Type type)
    {
        Record *r = Find(socket);
        if (!r)
            return;
        if (type == QSocketNotifier::Write) {
            if (r->connectPending) {
                int error = 0;
                socklen_t length = sizeof error;
                if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
                r->connectPending = false;
                const int wsaError = WSAErrorFromErrno(error);
                Post(*r, FD_CONNECT, wsaError);
                if (error == 0) {
                    r->connected = true;
                    r->writeArmed = false;
                    Post(*r, FD_WRITE, 0);
                } else {
                    r->failed = true;
                }
            } else {
                if (!r->writeArmed) {
                    // An FD_WRITE is being handled and runs a loop of its own.
                    Update(*r);
                    return;
                }
                r->writeArmed = false;
                if (r->queued == 0 && r->sink && (r->events & FD_WRITE)) {
                    // As for reads: handled now, the notifier left as it is.
                    DeliverNow(*r, FD_WRITE);
                    return;
                }
                Post(*r, FD_WRITE, 0);
            }
            Update(*r);
            return;
        }
        if (r->listening) {
            r->acceptArmed = false;
            Post(*r, FD_ACCEPT, 0);
            Update(*r);
            return;
        }
        if (!r->readArmed) {
            // An FD_READ is out and unread (its handler runs a loop of its
            // own): the notifier rests until the next read.
            Update(*r);
            return;
        }
        if (r->queued == 0 && r->sink && (r->events & FD_READ)) {
            // Nothing posted is waiting before it, so the message is
            // handled now: the same order as a posted one, without a trip
            // through the queue and without switching the notifier off and
            // on again around every read, each of which costs the event
            // loop a wake-up. It goes without a look at what waits, which
            // would cost a system call for every read: the handler's Recv
            // finds out, and an end it finds becomes the FD_CLOSE.
            r->readArmed = false;
            r->readUnchecked = true;
            r->readTried = false;
            DeliverNow(*r, FD_READ);
            return;
        }
        const int found = Look(socket);
        if (found > 0) {
            r->readArmed = false;
            Post(*r, FD_READ, 0);
        } else {
            PostEndFound(*r, found);
        }
        Update(*r);
    }

    static constexpr int NothingWaits = -EAGAIN;

    // 1 when data waits, 0 at the end of the stream, NothingWaits when nothing
    // waits, else minus the error number.
    static int Look(SOCKET socket)
    {
        char byte;
        const ssize_t n = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0)
            return 1;
        if (n == 0)
            return 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return NothingWaits;
        return -errno;
    }

    void PostClose(Record &r, int error)
    {
        if (r.closePosted)
            return;
        r.closePosted = true;
        Post(r, FD_CLOSE, error);
    }

    // FD_CLOSE for an end or an error that Look found; nothing for data or
    // for nothing waiting.
    void PostEndFound(Record &r, int found)
    {
        if (found == 0)
            PostClose(r, 0);
        else if (found < 0 && found != NothingWaits)
            PostClose(r, WSAErrorFromErrno(-found));
    }

    void DeliverNow(Record &r, uint32_t event)
    {
        const SOCKET socket = r.socket;
        const uint64_t id = r.id;
        ++r.delivering;
        r.sink->SocketMessage(r.message, socket, WSAMakeSelectReply(event, 0));
        // The handler may have closed the socket, or a new one may have its number.
        Record *after = Find(socket);
        if (!after || after->id != id)
            return;
        if (after->readUnchecked && event == FD_READ) {
            after->readUnchecked = false;
            // A handler that did not read (it holds reading back) has not
            // found out what woke it: an end or an error is reported now,
            // as it would have been without the FD_READ.
            if (!after->readTried) {
                const int found = Look(socket);
                if (found == NothingWaits)
                    after->readArmed = true;
                else
                    PostEndFound(*after, found);
            }
        }
        --after->delivering;
        // Armed again by the handler's read or blocked send: the notifier
        // simply stays on.
        Update(*after);
    }

    void Deliver(SOCKET socket, uint64_t id, uint64_t generation, uint32_t event, uint32_t lParam)
    {
        Record *r = Find(socket);
        if (r && r->id == id && r->queued > 0)
            --r->queued;
        if (!r || r->generation != generation || !r->sink || !(r->events & event))
            return;
        r->sink->SocketMessage(r->message, socket, lParam);
    }

    std::unordered_map<SOCKET, std::unique_ptr<Record>> records;
    uint64_t generations = 0;
};

// A new descriptor may carry the number of a socket that was closed without
// CloseSocket; nothing of that one may stick to it.
void ForgetStale(SOCKET socket)
{
    if (Dispatcher *d = Dispatcher::Instance(false))
        d->Forget(socket);
}

} // namespace

int WSAErrorFromErrno(int error)
{
    switch (error) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // Writing to a connection the peer has dropped.
    case EPIPE:
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSASYSCALLFAILURE;
    }
}

int WSAErrorFromGai(int gaiError, int systemErrno)
{
    switch (gaiError) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
    case EAI_BADFLAGS: return WSAEINVAL;
    case EAI_SYSTEM: return systemErrno ? WSAErrorFromErrno(systemErrno) : WSANO_RECOVERY;
    default: return WSANO_RECOVERY;
    }
}

int WSAGetLastError() { return lastError; }
void WSASetLastError(int error) { lastError = error; }

SocketMessageSink::~SocketMessageSink()
{
    if (Dispatcher *d = Dispatcher::Instance(false))
        d->ForgetSink(this);
}

SOCKET Socket(int family, int type, int protocol)
{
    const int s = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (s < 0) {
        FailErrno();
        return INVALID_SOCKET;
    }
    ForgetStale(s);
    return s;
}

int Connect(SOCKET socket, const sockaddr *address, socklen_t length)
{
    int r;
    do
        r = ::connect(socket, address, length);
    while (r != 0 && errno == EINTR);
    if (r != 0 && errno != EINPROGRESS && errno != EAGAIN)
        return FailErrno();
    // Even a connect that finished at once is reported as an event, so that
    // engines have one path for it.
    if (Dispatcher *d = Dispatcher::Instance(true))
        d->Connecting(socket);
    return Fail(WSAEWOULDBLOCK);
}

int Recv(SOCKET socket, void *buffer, int length, int flags)
{
    ssize_t n;
    do
        n = ::recv(socket, buffer, static_cast<size_t>(length < 0 ? 0 : length), flags | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    const int saved = errno;
    if (Dispatcher *d = Dispatcher::Instance(false))
        if (!d->Recved(socket, length > 0 ? n : 1, saved))
            return Fail(WSAEWOULDBLOCK);
    if (n < 0) {
        errno = saved;
        return FailErrno();
    }
    return static_cast<int>(n);
}


namespace {

// What a send of `length` bytes that returned `n` means to the caller.
// Winsock would have taken it all or failed; a full buffer (nothing or only
// part taken) means the caller will want FD_WRITE.
int Sent(SOCKET socket, ssize_t n, size_t length)
{
    if (n < 0) {
        const int saved = errno;
        if (saved == EAGAIN || saved == EWOULDBLOCK)
            if (Dispatcher *d = Dispatcher::Instance(false))
                d->SendBlocked(socket);
        errno = saved;
        return FailErrno();
    }
    if (size_t(n) < length)
        if (Dispatcher *d = Dispatcher::Instance(false))
            d->SendBlocked(socket);
    return static_cast<int>(n);
}

} // namespace

int Send(SOCKET socket, const void *buffer, int length, int flags)
{
    const size_t wanted = static_cast<size_t>(length < 0 ? 0 : length);
    ssize_t n;
    do
        n = ::send(socket, buffer, wanted, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return Sent(socket, n, wanted);
}

int SendGathered(SOCKET socket, const iovec *pieces, int count)
{
    size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += pieces[i].iov_len;
    msghdr message{};
    message.msg_iov = const_cast<iovec *>(pieces);
    message.msg_iovlen = size_t(count < 0 ? 0 : count);
    ssize_t n;
    do
        n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return Sent(socket, n, length);
}

SOCKET Accept(SOCKET socket, sockaddr *address, socklen_t *length)
{
    int s;
    do
        s = ::accept4(socket, address, length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    while (s < 0 && errno == EINTR);
    const int saved = errno;
    if (Dispatcher *d = Dispatcher::Instance(false))
        d->Accepted(socket);
    if (s < 0) {
        errno = saved;
        FailErrno();
        return INVALID_SOCKET;
    }
    ForgetStale(s);
    if (Dispatcher *d = Dispatcher::Instance(false))
        d->Established(s);
    return s;
}

int Bind(SOCKET socket, const sockaddr *address, socklen_t length)
{
    return ::bind(socket, address, length) == 0 ? 0 : FailErrno();
}

int Listen(SOCKET socket, int backlog)
{
    if (::listen(socket, backlog) != 0)
        return FailErrno();
    if (Dispatcher *d = Dispatcher::Instance(true))
        d->Listening(socket);
    return 0;
}

int Shutdown(SOCKET socket, int how) { return ::shutdown(socket, how) == 0 ? 0 : FailErrno(); }

namespace {

// One socket on its way out (CloseAfterSending): the application object owns
// it, so that one still lingering when the program ends closes then.
class Closer : public QObject {
public:
    Closer(SOCKET socket, const QByteArray &unsent, int limitMs)
        : QObject(QCoreApplication::instance()), socket(socket), unsent(unsent),
          reader(socket, QSocketNotifier::Read, this), writer(socket, QSocketNotifier::Write, this)
    {
        QObject::connect(&reader, &QSocketNotifier::activated, this, [this] { Drain(); });
        QObject::connect(&writer, &QSocketNotifier::activated, this, [this] { Write(); });
        startTimer(limitMs);
        Write();
    }
    ~Closer() override { ::close(socket); }

private:
    void timerEvent(QTimerEvent *) override { Finish(); }
    void Write()
    {
        while (!unsent.isEmpty()) {
            const ssize_t n = ::send(socket, unsent.constData(), size_t(unsent.size()), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return Finish();
                writer.setEnabled(true);
                return;
            }
            unsent.remove(0, n);
        }
        writer.setEnabled(false);
        ::shutdown(socket, SHUT_WR);
    }
    void Drain()
    {
        char scratch[16384];
        for (;;) {
            const ssize_t n = ::recv(socket, scratch, sizeof scratch, 0);
            if (n > 0)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n < 0 && errno == EINTR)
                continue;
            // The peer has closed (or reset): nothing more can come.
            return Finish();
        }
    }
    void Finish()
    {
        reader.setEnabled(false);
        writer.setEnabled(false);
        deleteLater();
    }

    SOCKET socket;
    QByteArray unsent;
    QSocketNotifier reader;
    QSocketNotifier writer;
};

} // namespace

void CloseAfterSending(SOCKET socket, const QByteArray &unsent, int limitMs)
{
    if (socket < 0)
        return;
    if (Dispatcher *d = Dispatcher::Instance(false))
        d->Forget(socket);
    if (!QCoreApplication::instance()) {
        ::close(socket);
        return;
    }
    new Closer(socket, unsent, limitMs);
}

int CloseSocket(SOCKET socket)
{
    if (socket < 0)
        return Fail(WSAENOTSOCK);
    // The notifiers go before the descriptor, whose number the system hands
    // out again at once.
    if (Dispatcher *d = Dispatcher::Instance(false))
        d->Forget(socket);
    return ::close(socket) == 0 ? 0 : FailErrno();
}

bool WSAAsyncSelect(SOCKET socket, SocketMessageSink *sink, uint32_t message, uint32_t events)
{
    int type = 0;
    socklen_t length = sizeof type;
    if (socket < 0 || getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        Fail(WSAENOTSOCK);
        return false;
    }
    Dispatcher *d = Dispatcher::Instance(true);
    if (!d) {
        Fail(WSAENETDOWN);
        return false;
    }
    return d->Select(socket, sink, message, events);
}

socklen_t AddressLength(const sockaddr_storage &address)
{
    return address.ss_family == AF_INET6 ? socklen_t(sizeof(sockaddr_in6)) : socklen_t(sizeof(sockaddr_in));
}

void SetAddressPort(sockaddr_storage &address, uint16_t port)
{
    if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port = htons(port);
    else if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&address)->sin_port = htons(port);
}

bool CopyAddress(sockaddr_storage &to, const addrinfo *entry)
{
    if (!entry || !entry->ai_addr || entry->ai_addrlen > sizeof to)
        return false;
    to = sockaddr_storage{};
    std::memcpy(&to, entry->ai_addr, entry->ai_addrlen);
    return true;
}

QString AddressToString(const sockaddr_storage &address)
{
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
        return QString();
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&address), AddressLength(address), host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return QString();
    const QString h = QString::fromLatin1(host);
    const QString port = QString::fromLatin1(service);
    if (port == QLatin1String("0"))
        return h;
    return address.ss_family == AF_INET6 ? QLatin1Char('[') + h + QStringLiteral("]:") + port
                                         : h + QLatin1Char(':') + port;
}

} // namespace platform
