// The scripted SSH-1 server of the test suite (tests/support/ssh1peer.py),
// run on a port of its own choosing, with the events it logged.
#pragma once

#include "support/EventLoop.h"
#include "support/Peer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>

namespace cvtest {

inline const QString Ssh1PeerScript = QStringLiteral(CV_SOURCE_DIR "/tests/support/ssh1peer.py");
inline const QString Python = QStringLiteral("/usr/bin/python3");

// One run serves `connections` clients.
struct Ssh1Server {
    Peer peer{Python};
    quint16 port = 0;

    // The peer binds a port of its own choosing and names it in a file, so
    // that suites running side by side never meet on one port.
    bool Start(const QStringList &args, int connections = 1)
    {
        const QString portFile = peer.path("port");
        if (!peer.start(QStringList{Ssh1PeerScript, "--port-file", portFile, "--log", peer.path("log"), "--hostkey",
                                    peer.path("host.pem"), "--connections", QString::number(connections)} +
                            args,
                        0))
            return false;
        if (!WaitFor([&] { return QFile::exists(portFile); }, 20000))
            return false;
        QFile f(portFile);
        port = f.open(QIODevice::ReadOnly) ? quint16(f.readAll().toUInt()) : 0;
        return port != 0;
    }
    // The events the peer logged so far.
    QList<QJsonObject> Log() const
    {
        QFile f(peer.path("log"));
        QList<QJsonObject> out;
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.isEmpty())
                out << QJsonDocument::fromJson(line).object();
        return out;
    }
    int Count(const QString &name) const
    {
        int n = 0;
        for (const QJsonObject &o : Log())
            n += o["event"].toString() == name;
        return n;
    }
    // plink learns the host key only from its store: seeds the store under
    // `home`, with a saved session "ssh1test" that names the cipher.
    bool SeedPlink(const QString &home, const char *cipher) const
    {
        QDir().mkpath(home + "/.putty/sessions");
        QProcess p;
        p.start(Python, {"-c", "import sys;from cryptography.hazmat.primitives import serialization as s;"
                               "k=s.load_pem_private_key(open(sys.argv[1],'rb').read(),None).public_key()"
                               ".public_numbers();print('0x%x,0x%x'%(k.e,k.n))",
                         peer.path("host.pem")});
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            return false;
        const QByteArray numbers = p.readAllStandardOutput().trimmed();
        QFile hosts(home + "/.putty/sshhostkeys");
        QFile session(home + "/.putty/sessions/ssh1test");
        return !numbers.isEmpty() && hosts.open(QIODevice::WriteOnly) &&
               hosts.write("rsa@" + QByteArray::number(port) + ":127.0.0.1 " + numbers + "\n") > 0 &&
               session.open(QIODevice::WriteOnly) && session.write(QByteArray("Cipher=") + cipher + ",WARN\n") > 0;
    }
    QJsonObject Event(const QString &name) const
    {
        for (const QJsonObject &o : Log())
            if (o["event"].toString() == name)
                return o;
        return QJsonObject();
    }
};

} // namespace cvtest
