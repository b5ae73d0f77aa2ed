// Requests from a starting instance to the running one. Every instance that
// takes requests listens on a local socket of its own in the user's private
// runtime folder; a frame is the message number, the record's length and the
// record (integers little-endian), and the answer is one little-endian u32.
// Only processes of the same user are listened to.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

class QSocketNotifier;
class QTimer;

namespace platform {

// Answers of the receiver.
inline constexpr uint32_t HandoverAccepted = 0;
inline constexpr uint32_t HandoverRefused = 1;

// Largest record a frame may carry.
inline constexpr uint32_t MaxHandoverRecord = 65536;

class HandoverListener : public QObject {
    Q_OBJECT
public:
    // The handler gets each complete frame of a peer of this user; its result
    // is the answer. It must copy what it keeps: the record's bytes are wiped
    // when it returns.
    using Handler = std::function<uint32_t(uint32_t message, const QByteArray &record)>;

    explicit HandoverListener(Handler handler, QObject *parent = nullptr);
    ~HandoverListener() override; // stops listening and removes the socket

    // Starts listening in `folder` (the runtime folder when empty). The socket
    // appears under its final name only once it takes connections.
    bool Listen(const QString &folder = QString());
    void Close();
    bool IsListening() const { return fd >= 0; }
    QString SocketPath() const { return path; }

    // How long a peer may take to send its whole frame.
    void SetFrameTimeout(int milliseconds) { frameTimeout = milliseconds; }

private:
    struct Peer;
    void AcceptPeers();
    void ReadPeer(int peerFd);
    void DropPeer(int peerFd);

    Handler handler;
    int fd = -1;
    QString path;
    QSocketNotifier *notifier = nullptr;
    int frameTimeout = 10000;
    std::map<int, std::unique_ptr<Peer>> peers;
};

enum class HandoverSendResult {
    Accepted, // the running instance took the request
    Refused,  // it answered, but refused the request
    NoAnswer, // no instance took the frame within the time allowed
};

// Hands one frame to the longest-running other instance that listens in
// `folder` (the runtime folder when empty). While none listens (one may be
// starting), tries again until `waitMilliseconds` have passed; a peer that
// took the frame has `answerMilliseconds` to answer. Never the own process.
HandoverSendResult SendHandover(uint32_t message, const QByteArray &record, int waitMilliseconds = 10000,
                                int answerMilliseconds = 20000, const QString &folder = QString());

// Overwrites, in every argument after the program path, the bytes that
// `secret` points out (offset, length) with "*", in the process's own
// argument area: what /proc/<pid>/cmdline and ps show to every local user.
// False when the area cannot be found.
bool HideInOwnArguments(const std::function<std::pair<size_t, size_t>(const char *argument, size_t length)> &secret);

// The file name prefix of the sockets in the runtime folder.
inline constexpr const char *HandoverSocketPrefix = "handover-";

} // namespace platform
