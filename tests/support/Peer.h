// Real peers for integration tests: a server program from a Debian package,
// started on 127.0.0.1 on a free port with its own files in a temporary
// folder, and always stopped when the test ends.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace cvtest {

// A TCP port on 127.0.0.1 that nothing listens on right now.
quint16 FreePort();

// True when the program exists and is executable.
bool HaveProgram(const QString &path);

class Peer {
public:
    explicit Peer(QString program);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // The peer's own folder, for its configuration and keys.
    QString dir() const { return folder.path(); }
    QString path(const QString &name) const { return folder.filePath(name); }
    // Writes a file into the peer's folder (mode 0600) and returns its path.
    QString writeFile(const QString &name, const QByteArray &content);

    // Starts the program and waits until it accepts connections on
    // 127.0.0.1:port (or, with port 0, until it has started). False (with
    // output() telling why) when it exits or does not listen in time.
    bool start(const QStringList &args, quint16 port, int timeoutMs = 15000);
    void stop();
    bool running() const;
    // Everything the peer wrote to standard output and error so far.
    QString output();

private:
    QString program;
    QTemporaryDir folder;
    std::unique_ptr<QProcess> process;
    QByteArray captured;
};

// Waits until 127.0.0.1:port (::1 with `v6`) accepts a TCP connection.
bool WaitForPort(quint16 port, int timeoutMs, bool v6 = false);

// The descriptors this process has open.
int OpenFdCount();

// Connects to 127.0.0.1:port and resets the connection at once; whether the
// connect succeeded.
bool ConnectAndReset(quint16 port);

// Starts Dante (`dante` made for /usr/sbin/danted) on 127.0.0.1:`port`,
// without authentication, passing connections to 127.0.0.1:`target` only.
bool StartDante(Peer &dante, quint16 port, quint16 target);

} // namespace cvtest
