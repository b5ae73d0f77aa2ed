// The loopback sshd of the SCP suites: OpenSSH's sshd running Debian's scp,
// with extra ports for a hostile source (a python3 program in scp's place),
// for a PATH without scp and for a command run in a shared work folder; and
// what tests of transfers against it share.
#pragma once

#include "core/Profile.h"
#include "protocols/Sshpubkey.h"
#include "scp/Scphandler.h"
#include "support/QuietInteractor.h"
#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace scprig {

inline bool Run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Makes a local account once; true when it exists. Its password is "*"
// (none that works) rather than "!", which sshd takes for a locked account.
inline bool EnsureAccount(const char *name, const char *shell)
{
    if (getpwnam(name))
        return true;
    return geteuid() == 0 && Run("/usr/sbin/useradd", {"-M", "-d", "/nonexistent", "-p", "*", "-s", shell, name});
}

using cvtest::QuietInteractor;

// The stand-in for scp: the scenario is the path it is asked for.
const char *const FakeScp = R"PY(
import os, shlex, sys, time
out, err, inp = sys.stdout.buffer, sys.stderr.buffer, sys.stdin.buffer
scenario = shlex.split(os.environ.get("SSH_ORIGINAL_COMMAND", ""))[-1]
def send(b):
    out.write(b); out.flush()
def answers(n):
    for _ in range(n):
        if not inp.read(1):
            return
if scenario == "greeting":
    send(b"welcome\nC0644 2 greeting\n"); answers(2); send(b"hi\0"); answers(1)
elif scenario == "stderr":
    answers(1); send(b"C0644 6 stderr\n"); answers(1); send(b"abc")
    err.write(b"scp: a warning\n"); err.flush(); time.sleep(0.1); send(b"def\0"); answers(1)
elif scenario == "other":
    answers(1); send(b"C0644 1 evil\nx\0"); answers(2)
elif scenario == "endbyte":
    answers(1); send(b"C0644 1 endbyte\nx\1scp: endbyte: read error\n"); answers(2)
elif scenario == "killed":
    answers(1); send(b"C0644 10 killed\n"); answers(1); send(b"abcde"); os.kill(os.getpid(), 9)
elif scenario == "dotdot":
    answers(1); send(b"D0755 0 dotdot\nC0644 1 ..\nx\0E\n"); answers(3)
)PY";

// One sshd for every test here, with a port per kind of peer.
struct Server {
    QTemporaryDir keys; // readable by every account: sshd reads keys as the user
    std::unique_ptr<cvtest::Peer> peer;
    quint16 plain = 0, fake = 0, noScp = 0, inFolder = 0;
    // A second sshd that says it runs on Windows (its shell is still sh):
    // it writes each command it is given to `windowsLog`, then runs it.
    std::unique_ptr<cvtest::Peer> windows;
    quint16 windowsPort = 0;
    QString windowsLog;
    int keyId = 0;
    QString error;
    QString work; // a folder every account may use

    bool Start()
    {
        if (!cvtest::HaveProgram("/usr/sbin/sshd") || !cvtest::HaveProgram("/usr/bin/scp"))
            return Fail("no sshd or scp");
        mkdir("/run/sshd", 0755);
        ::chmod(QFile::encodeName(keys.path()).constData(), 0755);
        peer = std::make_unique<cvtest::Peer>("/usr/sbin/sshd");
        const QString key = peer->path("id_rsa");
        // Small keys keep each log-in quick: these tests are about what runs
        // after it. OpenSSH's default algorithms, with an Ed25519 host key
        // beside the RSA one.
        if (!Run("/usr/bin/ssh-keygen", {"-q", "-t", "rsa", "-b", "1024", "-N", "", "-f", peer->path("host")}) ||
            !Run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", peer->path("host_ed25519")}) ||
            !Run("/usr/bin/ssh-keygen", {"-q", "-t", "rsa", "-b", "1024", "-m", "PEM", "-N", "", "-f", key}))
            return Fail("ssh-keygen failed");
        QFile::copy(key + ".pub", keys.filePath("authorized_keys"));
        ::chmod(QFile::encodeName(keys.filePath("authorized_keys")).constData(), 0644);
        work = keys.filePath("work");
        QDir().mkpath(work);
        ::chmod(QFile::encodeName(work).constData(), 01777);
        const QString script = keys.filePath("fakescp.py");
        QFile f(script);
        if (!f.open(QIODevice::WriteOnly) || f.write(FakeScp) < 0)
            return Fail("no script");
        f.close();
        ::chmod(QFile::encodeName(script).constData(), 0644);
        plain = cvtest::FreePort();
        do {
            fake = cvtest::FreePort();
            noScp = cvtest::FreePort();
            inFolder = cvtest::FreePort();
        } while (fake == plain || noScp == plain || noScp == fake || inFolder == plain || inFolder == fake ||
                 inFolder == noScp);
        const QByteArray config =
            QString("Port %1\nPort %2\nPort %3\nPort %4\nListenAddress 127.0.0.1\n"
                    "HostKey %5/host\nHostKey %5/host_ed25519\nPidFile %5/sshd.pid\nStrictModes no\n"
                    "PermitRootLogin yes\nUsePAM no\n"
                    "AuthorizedKeysFile %6/authorized_keys\nPasswordAuthentication no\nLogLevel ERROR\n"
                    "Match LocalPort %2\n  ForceCommand /usr/bin/python3 %6/fakescp.py\n"
                    "Match LocalPort %3\n  ForceCommand PATH=/nonexistent; export PATH; eval \"$SSH_ORIGINAL_COMMAND\"\n"
                    "Match LocalPort %4\n  ForceCommand cd %7 && eval \"$SSH_ORIGINAL_COMMAND\"\n")
                .arg(plain)
                .arg(fake)
                .arg(noScp)
                .arg(inFolder)
                .arg(peer->dir(), keys.path(), work)
                .toUtf8();
        const QString configFile = peer->writeFile("sshd_config", config);
        if (!peer->start({"-D", "-e", "-f", configFile}, plain))
            return Fail(peer->output());
        windows = std::make_unique<cvtest::Peer>("/usr/sbin/sshd");
        windowsLog = keys.filePath("windows-commands.log");
        do
            windowsPort = cvtest::FreePort();
        while (windowsPort == plain || windowsPort == fake || windowsPort == noScp || windowsPort == inFolder);
        const QByteArray windowsConfig =
            QString("Port %1\nListenAddress 127.0.0.1\nVersionAddendum Windows NT\n"
                    "HostKey %2/host\nHostKey %2/host_ed25519\nPidFile %3/sshd.pid\nStrictModes no\n"
                    "PermitRootLogin yes\nUsePAM no\n"
                    "AuthorizedKeysFile %4/authorized_keys\nPasswordAuthentication no\nLogLevel ERROR\n"
                    "ForceCommand printf '%s\\n' \"$SSH_ORIGINAL_COMMAND\" >> %5; eval \"$SSH_ORIGINAL_COMMAND\"\n")
                .arg(windowsPort)
                .arg(peer->dir(), windows->dir(), keys.path(), windowsLog)
                .toUtf8();
        if (!windows->start({"-D", "-e", "-f", windows->writeFile("sshd_config", windowsConfig)}, windowsPort))
            return Fail(windows->output());
        QuietInteractor asker(nullptr);
        if (AddKeypair(&asker, key, key + ".pub", true, false, &keyId, nullptr) != 0 || !keyId)
            return Fail("the key pair was not added");
        return true;
    }
    bool Fail(const QString &why)
    {
        error = why;
        return false;
    }
};

// Made by the first test that needs it, stopped after the last.
class ServerEnvironment : public ::testing::Environment {
public:
    Server *Get()
    {
        if (!server) {
            server = std::make_unique<Server>();
            if (!server->Start())
                std::fprintf(stderr, "sshd: %s\n", qPrintable(server->error));
        }
        return server->peer && server->peer->running() ? server.get() : nullptr;
    }
    void TearDown() override
    {
        server.reset();
        FreeKeypairs();
    }

private:
    std::unique_ptr<Server> server;
};
// The one server of the test program: started by the first test that asks,
// stopped after the last.
inline Server *TheServer()
{
    static auto *const servers =
        static_cast<ServerEnvironment *>(::testing::AddGlobalTestEnvironment(new ServerEnvironment));
    return servers->Get();
}

inline QString Sha(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<unreadable>");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return QString::fromLatin1(hash.result().toHex());
}

// Every entry below a folder with its content's hash ("/" for folders).
inline QStringList Listing(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString relative = QDir(root).relativeFilePath(it.filePath());
        entries << (it.fileInfo().isDir() ? relative + "/" : relative + " " + Sha(it.filePath()));
    }
    entries.sort();
    return entries;
}

inline void WriteFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// A profile for the server's plain port: root, with the server's key.
inline _conprofile *LoopbackProfile(const Server &server)
{
    _conprofile *profile = NewProfile(true);
    profile->name = QStringLiteral("loopback");
    profile->host = QStringLiteral("127.0.0.1");
    profile->port = server.plain;
    profile->username = QStringLiteral("root");
    profile->authtype = 1;
    profile->ssh2keyid = uint32_t(server.keyId);
    profile->compresslevel = 0;
    return profile;
}

// The engine's connections get askers that answer nothing, on the holder.
inline void UseQuietAskers(SCPHandler &engine, SocketHolder &holder)
{
    engine.NewInteractor = [&holder]() -> Interactor * { return new QuietInteractor(&holder); };
    engine.GetSocketHolder = [&holder]() -> SocketHolder * { return &holder; };
}

// No transfer of the engine holds a connection any more.
inline bool AllClosed(const SCPHandler &engine)
{
    for (const bool send : {true, false})
        for (const scptransfer *t : engine.Queue(send))
            if (t->protocol)
                return false;
    return true;
}

} // namespace scprig
