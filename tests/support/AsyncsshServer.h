// asyncssh as the SSH-2 server of a suite (tests/support/asyncsshpeer.py):
// an implementation written apart from OpenSSH, with a password log-in, bulk
// commands, forwarding to an echo server of its own, and its debug log.
#pragma once

#include "support/EventLoop.h"
#include "support/Peer.h"
#include "support/Ssh1Server.h"

#include <QFile>
#include <QStringList>

namespace cvtest {

inline const QString AsyncsshPeerScript = QStringLiteral(CV_SOURCE_DIR "/tests/support/asyncsshpeer.py");

struct AsyncsshServer {
    static constexpr const char *User = "cvasync";
    static constexpr const char *Password = "Async-test-Pw1";

    Peer peer{Python};
    quint16 port = 0;
    // The echo server beside it, the target of forwards.
    quint16 echoPort = 0;

    // `args`: --rekey-bytes, --window, --login-timeout, --login-deadline.
    bool Start(const QStringList &args = {})
    {
        if (!QFile::exists("/usr/lib/python3/dist-packages/asyncssh"))
            return false;
        const QString portFile = peer.path("port"), echoFile = peer.path("echo-port");
        if (!peer.start(QStringList{AsyncsshPeerScript, "--port-file", portFile, "--pid-file", peer.path("pid"),
                                    "--echo-port-file", echoFile, "--log",
                                    peer.path("log"), "--hostkey", peer.path("host.pem"), "--user", User,
                                    "--password", Password} +
                            args,
                        0))
            return false;
        if (!WaitFor([&] { return QFile::exists(portFile) && QFile::exists(echoFile); }, 60000))
            return false;
        port = quint16(ReadNumber(portFile));
        echoPort = quint16(ReadNumber(echoFile));
        return port != 0 && echoPort != 0;
    }
    QByteArray Log() const
    {
        QFile f(peer.path("log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The server's process, for stopping and resuming it.
    qint64 Pid() const { return qint64(ReadNumber(peer.path("pid"))); }
    // Key exchanges the server completed, the first of each connection
    // among them.
    int CompletedExchanges() const { return int(Log().count("Completed key exchange")); }

private:
    static uint ReadNumber(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toUInt() : 0;
    }
};

} // namespace cvtest
