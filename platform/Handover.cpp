/*
 * Passes one framed request between processes over Unix stream sockets and brings back a four-byte
 * answer. On the receiving side Listen creates a socket named after the process id, and Qt
 * notifiers then drive AcceptPeers and ReadPeer; ReadPeer collects a frame over as many calls as
 * it needs, runs the handler and replies. Connections end in DropPeer, which owns the cleanup. On
 * the sending side SendHandover lists the sockets by age and has TryPeer offer the frame to one
 * after another until one takes it. HideInOwnArguments stands apart and works on the process's own
 * argument memory.
 */
#include "platform/Handover.h"

#include "platform/ProcessEnv.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes 0 to 3 hold the message, 4 to 7 the record's length; a record of 5 bytes makes a frame of
// 13.
constexpr int HeaderSize = 8;

// Lowest byte first whatever the machine's own order: 258 (0x0102) is written as 02 01 00 00.
void PutU32(char *out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = char((value >> (8 * i)) & 0xFF);
}

// The step through uint8_t matters where char is signed: a byte of 0xFF would otherwise widen to
// 0xFFFFFFFF and spoil the higher bytes.
uint32_t GetU32(const char *in)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= uint32_t(uint8_t(in[i])) << (8 * i);
    return value;
}

// The record may hold a password: nothing of it stays behind in freed memory.
void Wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty()) {
        // Writes through a volatile pointer may not be optimised away, as a plain fill before the
        // release could be. data() detaches, so the original storage is reached only while no
        // other QByteArray shares it.
        volatile char *p = bytes.data();
        for (qsizetype i = 0; i < bytes.size(); ++i)
            p[i] = 0;
    }
    bytes.clear();
}

// Fails when the path would leave no room for its closing null, which the memset has already put
// in place. On success the previous contents of `address` are replaced.
bool MakeAddress(const QByteArray &file, sockaddr_un &address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (file.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, file.constData(), size_t(file.size()));
    return true;
}

QString FolderOrRuntime(const QString &folder) { return folder.isEmpty() ? RuntimeDir() : folder; }

// Whole milliseconds left, never below 0, because poll would take a negative timeout as "wait
// forever".
int Remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Whether the peer is a process of this user; a socket in a folder only the
// user can open should never be reached by another, but the folder is not
// the only guard.
bool PeerIsThisUser(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return false;
    return credentials.uid == getuid();
}

// A socket file with the process id taken from its name. The modification time serves as the
// instance's age: it dates from bind, and the later rename does not change it.
struct Candidate {
    QByteArray file;
    pid_t pid;
    timespec modified;
};

// The other instances' sockets, oldest first.
std::vector<Candidate> ListCandidates(const QByteArray &dir)
{
    std::vector<Candidate> found;
    DIR *folder = opendir(dir.constData());
    if (!folder)
        return found;
    const QByteArray prefix(HandoverSocketPrefix);
    while (dirent *entry = readdir(folder)) {
        const QByteArray name(entry->d_name);
        // The temporary names made by Listen begin with a dot, so a socket that does not listen
        // yet is not picked up here.
        if (!name.startsWith(prefix))
            continue;
        bool number = false;
        const qlonglong pid = name.mid(prefix.size()).toLongLong(&number);
        // Leaving out the own process id keeps a process from sending a request to itself.
        if (!number || pid <= 0 || pid == getpid())
            continue;
        const QByteArray file = dir + '/' + name;
        struct stat st {};
        if (lstat(file.constData(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != getuid())
            continue;
        found.push_back({file, pid_t(pid), st.st_mtim});
    }
    closedir(folder);
    // Seconds first, then nanoseconds; the process id settles a tie, so the order is the same on
    // every call.
    std::sort(found.begin(), found.end(), [](const Candidate &a, const Candidate &b) {
        if (a.modified.tv_sec != b.modified.tv_sec)
            return a.modified.tv_sec < b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec)
            return a.modified.tv_nsec < b.modified.tv_nsec;
        return a.pid < b.pid;
    });
    return found;
}

// NotTaken lets SendHandover go on to the next candidate; the other two end its search.
enum class Attempt { NotTaken, Answered, NoAnswer };

// A signal restarts the poll with only the time still left. True can also mean an error or a
// hang-up, which the caller's next send or recv then reports.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, Remaining(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// Connects, sends the frame and reads the reply, closing the descriptor on every way out. `answer`
// is written only when the result is Answered.
Attempt TryPeer(const Candidate &peer, const QByteArray &frame, int answerMilliseconds, uint32_t &answer)
{
    sockaddr_un address;
    if (!MakeAddress(peer.file, address))
        return Attempt::NotTaken;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Attempt::NotTaken;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // Kept because close may change errno, and the test below needs the reason connect gave.
        const int error = errno;
        close(fd);
        // A socket left behind by an instance that died: nobody will ever
        // listen on it again.
        if (error == ECONNREFUSED && kill(peer.pid, 0) != 0 && errno == ESRCH)
            unlink(peer.file.constData());
        return Attempt::NotTaken;
    }

    // Started anew for each peer that accepts a connection, and shared by the sending and the
    // reply.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(answerMilliseconds);
    qsizetype sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = send(fd, frame.constData() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLOUT, deadline)) {
                close(fd);
                // Part of the frame is out: the receiver may still read it.
                return Remaining(deadline) == 0 ? Attempt::NoAnswer : Attempt::NotTaken;
            }
        } else {
            close(fd);
            return Attempt::NotTaken;
        }
    }

    char reply[4];
    size_t got = 0;
    // A stream may deliver the four bytes in pieces, so they are collected until complete.
    while (got < sizeof reply) {
        const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (n == 0) {
            close(fd);
            return Attempt::NotTaken; // closed without taking the frame
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFor(fd, POLLIN, deadline)) {
                close(fd);
                return Attempt::NoAnswer;
            }
        } else {
            // An error such as a reset connection counts as not taken, so the next candidate still
            // gets its chance.
            close(fd);
            return Attempt::NotTaken;
        }
    }
    close(fd);
    answer = GetU32(reply);
    return Attempt::Answered;
}

} // namespace

// ---------------------------------------------------------------- listener

struct HandoverListener::Peer {
    int fd = -1;
    // The bytes received so far, header included, kept from one ReadPeer call to the next.
    QByteArray buffer;
    QSocketNotifier *notifier = nullptr;
    // Runs from acceptance and is not restarted by arriving bytes, so it limits the whole frame
    // and not the pauses within it.
    QTimer *timer = nullptr;
};

HandoverListener::HandoverListener(Handler handler, QObject *parent) : QObject(parent), handler(std::move(handler))
{
}

HandoverListener::~HandoverListener() { Close(); }

// Gives up any earlier socket first, so after a failure the listener is not listening at all.
bool HandoverListener::Listen(const QString &folder)
{
    Close();
    const QString dir = FolderOrRuntime(folder);
    if (dir.isEmpty())
        return false;
    const QString name = QString::fromLatin1(HandoverSocketPrefix) + QString::number(getpid());
    const QByteArray file = QFile::encodeName(dir + QLatin1Char('/') + name);
    const QByteArray temporary = QFile::encodeName(dir + QStringLiteral("/.") + name + QStringLiteral(".new"));
    sockaddr_un address;
    // The order of the two calls matters: the first only checks that the final name fits, and the
    // second leaves the temporary path in `address`, which is what bind uses.
    if (!MakeAddress(file, address) || !MakeAddress(temporary, address))
        return false;

    // Leftovers of an earlier process that had this process id.
    unlink(temporary.constData());
    unlink(file.constData());
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    // Bound under a temporary name and renamed once it listens, so that a
    // sender never finds a socket that refuses it only because it is new.
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        chmod(temporary.constData(), 0600) != 0 || listen(fd, 16) != 0 ||
        rename(temporary.constData(), file.constData()) != 0) {
        unlink(temporary.constData());
        ::close(fd);
        fd = -1;
        return false;
    }
    // Set only after the rename, and used by Close to remove the file.
    path = QFile::decodeName(file);
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { AcceptPeers(); });
    return true;
}

// May be called repeatedly. Each DropPeer removes the first entry, so the loop ends; the notifier
// is switched off before its descriptor is closed, so the event loop does not watch a closed one.
void HandoverListener::Close()
{
    while (!peers.empty())
        DropPeer(peers.begin()->first);
    if (notifier) {
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
        unlink(QFile::encodeName(path).constData());
        path.clear();
    }
}

// Accepts until no connection is waiting, so one notification can serve several senders. This
// relies on the listening socket being non-blocking.
void HandoverListener::AcceptPeers()
{
    for (;;) {
        const int peerFd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peerFd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Starting instances send one frame each; a crowd of idle peers is
        // no sender of ours.
        if (!PeerIsThisUser(peerFd) || peers.size() >= 32) {
            ::close(peerFd);
            continue;
        }
        auto peer = std::make_unique<Peer>();
        peer->fd = peerFd;
        peer->notifier = new QSocketNotifier(peerFd, QSocketNotifier::Read, this);
        // Both callbacks capture the descriptor and not the Peer, so they look it up in the map
        // and do nothing when it is gone.
        connect(peer->notifier, &QSocketNotifier::activated, this, [this, peerFd] { ReadPeer(peerFd); });
        peer->timer = new QTimer(this);
        peer->timer->setSingleShot(true);
        connect(peer->timer, &QTimer::timeout, this, [this, peerFd] { DropPeer(peerFd); });
        peer->timer->start(frameTimeout);
        peers[peerFd] = std::move(peer);
    }
}

void HandoverListener::ReadPeer(int peerFd)
{
    auto it = peers.find(peerFd);
    if (it == peers.end())
        return;
    Peer &peer = *it->second;
    char chunk[4096];
    bool ended = false;
    for (;;) {
        const ssize_t n = recv(peerFd, chunk, sizeof chunk, 0);
        if (n > 0) {
            peer.buffer.append(chunk, n);
            std::memset(chunk, 0, size_t(n));
            // Tested as soon as the header is in, so an oversized frame is dropped without
            // collecting the rest.
            if (peer.buffer.size() >= HeaderSize &&
                GetU32(peer.buffer.constData() + 4) > MaxHandoverRecord) {
                DropPeer(peerFd);
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // An empty socket only means that more may follow; a close (0) or another error means that
        // nothing will.
        ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
    }
    // Tested before `ended`, so a sender that closes its side right after a complete frame is
    // still served. With a length of 5 it takes 13 bytes; bytes beyond those are ignored.
    const bool whole = peer.buffer.size() >= HeaderSize &&
                       peer.buffer.size() >= HeaderSize + qsizetype(GetU32(peer.buffer.constData() + 4));
    if (!whole) {
        if (ended)
            DropPeer(peerFd); // closed or failed before the frame was whole
        return;
    }
    const uint32_t length = GetU32(peer.buffer.constData() + 4);

    const uint32_t message = GetU32(peer.buffer.constData());
    QByteArray record = peer.buffer.mid(HeaderSize, length);
    Wipe(peer.buffer);
    // Off before the handler runs, so that an event loop started there cannot enter ReadPeer again
    // for this connection.
    peer.notifier->setEnabled(false);
    const uint32_t answer = handler ? handler(message, record) : HandoverRefused;
    Wipe(record);
    char reply[4];
    PutU32(reply, answer);
    // Four bytes into a fresh socket's empty buffer: never would block.
    (void)send(peerFd, reply, sizeof reply, MSG_NOSIGNAL);
    DropPeer(peerFd);
}

// Ends a connection and invalidates references to its Peer, so callers return at once or look it
// up anew. An unknown descriptor is ignored.
void HandoverListener::DropPeer(int peerFd)
{
    auto it = peers.find(peerFd);
    if (it == peers.end())
        return;
    // Taken out of the map first, so the entry can be erased while the Peer lives on until the
    // cleanup is done.
    std::unique_ptr<Peer> peer = std::move(it->second);
    peers.erase(it);
    peer->notifier->setEnabled(false);
    // deleteLater, because this can run inside the notifier's or the timer's own signal.
    peer->notifier->deleteLater();
    peer->timer->stop();
    peer->timer->deleteLater();
    Wipe(peer->buffer);
    ::close(peer->fd);
}

// ---------------------------------------------------------------- sender

HandoverSendResult SendHandover(uint32_t message, const QByteArray &record, int waitMilliseconds,
                                int answerMilliseconds, const QString &folder)
{
    const QString dir = FolderOrRuntime(folder);
    // Reported at once, without waiting: no later round could change either condition.
    if (dir.isEmpty() || record.size() > qsizetype(MaxHandoverRecord))
        return HandoverSendResult::NoAnswer;
    QByteArray frame(HeaderSize, '\0');
    PutU32(frame.data(), message);
    PutU32(frame.data() + 4, uint32_t(record.size()));
    frame.append(record);

    const QByteArray encodedDir = QFile::encodeName(dir);
    // Limits the search for a taker only; TryPeer keeps its own limit for the answer.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMilliseconds);
    HandoverSendResult result = HandoverSendResult::NoAnswer;
    for (bool done = false; !done;) {
        // Listed anew each round, so an instance that began listening meanwhile is found. One
        // round runs even with a wait of 0.
        for (const Candidate &peer : ListCandidates(encodedDir)) {
            uint32_t answer = HandoverRefused;
            const Attempt attempt = TryPeer(peer, frame, answerMilliseconds, answer);
            if (attempt == Attempt::NotTaken)
                continue;
            // A peer that took the frame and did not answer may still open
            // it: never offer it to another as well.
            if (attempt == Attempt::Answered)
                result = answer == HandoverAccepted ? HandoverSendResult::Accepted : HandoverSendResult::Refused;
            done = true;
            break;
        }
        if (done || Remaining(deadline) == 0)
            break;
        // With 250 ms left it sleeps 100, with 30 ms left only 30, so the pause does not overrun
        // the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100, Remaining(deadline))));
    }
    Wipe(frame);
    return result;
}

// ---------------------------------------------------------------- arguments

bool HideInOwnArguments(const std::function<std::pair<size_t, size_t>(const char *argument, size_t length)> &secret)
{
    // Fields 48 and 49 of /proc/self/stat: where the kernel reads the
    // command line from, in this process's own memory.
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The program name stands in parentheses and may itself contain spaces or ")", so splitting
    // starts after the last one.
    const qsizetype nameEnd = line.lastIndexOf(')');
    if (nameEnd < 0)
        return false;
    const QList<QByteArray> fields = line.mid(nameEnd + 2).trimmed().split(' ');
    // fields[0] is field 3 (the state).
    if (fields.size() < 47)
        return false;
    bool ok1 = false, ok2 = false;
    // Since fields[0] is field 3, field 48 is at 48 - 3 = 45 and field 49 at 46.
    const uintptr_t start = uintptr_t(fields[45].toULongLong(&ok1));
    const uintptr_t end = uintptr_t(fields[46].toULongLong(&ok2));
    if (!ok1 || !ok2 || start == 0 || end <= start)
        return false;
    char *area = reinterpret_cast<char *>(start);
    const size_t size = end - start;
    bool first = true;
    for (size_t offset = 0; offset < size;) {
        // The arguments lie one after another, each closed by a null; without one, the rest of the
        // area counts as the last argument.
        const void *nul = std::memchr(area + offset, 0, size - offset);
        const size_t length = nul ? size_t(static_cast<const char *>(nul) - (area + offset)) : size - offset;
        if (!first) {
            const auto [at, count] = secret(area + offset, length);
            // A range that leaves the argument is skipped whole: in one of 10 bytes, offset 7 with
            // count 4 reaches 11 and changes nothing. The closing nulls stay, so the arguments
            // keep their bounds.
            if (count > 0 && at + count <= length)
                std::memset(area + offset + at, '*', count);
        }
        first = false;
        offset += length + 1;
    }
    return true;
}

} // namespace platform
