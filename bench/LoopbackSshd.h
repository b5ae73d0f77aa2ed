// A local OpenSSH sshd for the benchmarks, configured as OpenSSH installs
// it (no algorithm lines) apart from the legacy block below, with one key
// pair that this program's engine and OpenSSH's own clients log in with.
// The clients pick their algorithms themselves (aes128-ctr or aes256-ctr and
// hmac-sha2-256 in the throughput benchmarks, on both sides).
#pragma once

#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"
#include "tests/support/QuietInteractor.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace benchsshd {

using cvtest::QuietInteractor;

inline bool Run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

inline sockaddr_in Loopback(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline quint16 FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool Accepts(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = Loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The server runs with OpenSSH's own algorithm defaults. The SHA-1 key
// exchanges are no longer among them: a benchmark that measures one names
// it in front of the shared lines (sshd takes a keyword's first value).

// The local server and the key, made once.
struct Setup {
    QTemporaryDir dir;
    // Started detached: a QProcess child would add its pipes and its exit
    // watch to the descriptors the event loop of the measured process polls
    // on every wake-up.
    qint64 sshdPid = 0;
    quint16 port = 0;
    QString key;
    QString user;
    int keyId = 0;
    QuietInteractor ui;
    bool ok = false;

    Setup()
    {
        // The key list and the host key store go to the temporary folder.
        setenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit().constData(), 1);
        setenv("XDG_DATA_HOME", dir.path().toLocal8Bit().constData(), 1);
        const passwd *pw = getpwuid(geteuid());
        user = pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
        mkdir("/run/sshd", 0755);
        key = dir.filePath("id_rsa");
        if (!Run("/usr/bin/ssh-keygen", {"-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", dir.filePath("host")}) ||
            !Run("/usr/bin/ssh-keygen", {"-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", key}))
            return;
        QFile::copy(key + ".pub", dir.filePath("authorized_keys"));
        ok = Start();
        if (ok)
            ok = AddKeypair(&ui, key, key + ".pub", true, false, &keyId, nullptr) == 0;
        SSHOptions &o = SSHOptions::Instance();
        o.SetDefaults();
        for (int i = 0; i < SSHOptions::SSH2CipherCount; ++i)
            o.ssh2Ciphers.enabled[i] = QByteArray(SSH2::CipherNames()[i]) == "aes128-ctr";
        for (int i = 0; i < SSHOptions::SSH2MACCount; ++i)
            o.ssh2MACs.enabled[i] = QByteArray(SSH2::MacNames()[i]) == "hmac-sha2-256";
    }
    ~Setup() { Stop(); }

    // Starts the server on a fresh port with `extra` lines in front of the
    // shared configuration (a RekeyLimit, a forced KexAlgorithms).
    bool Start(const QByteArray &extra = QByteArray())
    {
        Stop();
        port = FreePort();
        QFile config(dir.filePath("sshd_config"));
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        config.write(extra);
        config.write(QString("Port %1\nListenAddress 127.0.0.1\nHostKey %2/host\nPidFile %2/sshd.pid\n"
                             "StrictModes no\nPermitRootLogin yes\nUsePAM no\nAuthorizedKeysFile %2/authorized_keys\n"
                             "LogLevel ERROR\n")
                         .arg(port)
                         .arg(dir.path())
                         .toUtf8());
        config.close();
        QProcess starter;
        starter.setProgram("/usr/sbin/sshd");
        starter.setArguments({"-D", "-e", "-f", config.fileName()});
        starter.setStandardOutputFile(QProcess::nullDevice());
        starter.setStandardErrorFile(dir.filePath("sshd.log"), QIODevice::Append);
        if (!starter.startDetached(&sshdPid))
            return false;
        for (int i = 0; i < 200; ++i) {
            if (Accepts(port))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    void Stop()
    {
        if (sshdPid <= 0)
            return;
        ::kill(pid_t(sshdPid), SIGTERM);
        for (int i = 0; i < 100 && Accepts(port); ++i)
            QThread::msleep(50);
        sshdPid = 0;
    }
};

// A profile that logs in to the server with the key pair.
inline _conprofile *LoopbackProfile(const Setup &s)
{
    _conprofile *profile = NewProfile(true);
    profile->name = "bench";
    profile->host = "127.0.0.1";
    profile->port = s.port;
    profile->username = s.user;
    profile->authtype = 1;
    profile->ssh2keyid = uint32_t(s.keyId);
    profile->compresslevel = 0;
    return profile;
}

// OpenSSH's client options for the same server and algorithms.
inline QStringList OpenSshOptions(const Setup &s, bool compression = false)
{
    return {"-i", s.key, "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", compression ? "Compression=yes" : "Compression=no"};
}

} // namespace benchsshd
