// An OpenSSH server and a whole SSH connection through the socket holder
// for the integration tests: the server with OpenSSH's own defaults (or the
// old algorithms turned back on), the interactor that answers the log-in prompts from a list,
// and an SCP-engine stand-in that sees the hand-over and the end.
#pragma once

#include "core/Interactor.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "protocols/Ssh.h"
#include "protocols/Ssh2trans.h"
#include "support/EventLoop.h"
#include "support/FakeInteractor.h"
#include "support/Peer.h"

#include <QFile>
#include <QObject>
#include <QProcess>
#include <QStringList>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

namespace cvtest {

inline QString RunTool(const QString &program, const QStringList &args, const QByteArray &input = QByteArray())
{
    QProcess p;
    p.start(program, args);
    if (!input.isEmpty()) {
        p.write(input);
        p.closeWriteChannel();
    }
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QString();
    return QString::fromLocal8Bit(p.readAllStandardOutput()) + " ";
}

inline QString CurrentUser()
{
    const passwd *pw = getpwuid(geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// Stands for the SCP engine: sees the hand-over and the end.
class Owner : public SCPHandlerSocketOwner {
public:
    void ProtocolReplaced(Protocol *, Protocol *next) override { current = next; }
    void ConnectionClosed(Protocol *, int error) override
    {
        ++closes;
        lastError = error;
    }
    Protocol *current = nullptr;
    int closes = 0;
    int lastError = -1;
};

// A command's input: `payload` as fast as the engine takes it, then the
// end of input; `offered` counts what went.
inline SSHWriteCallback Offer(const QByteArray &payload, qsizetype &offered)
{
    return [&payload, &offered](SSHProtocol *, int &n, bool &end, bool &more, uint8_t *&buffer) {
        const qsizetype take = std::min<qsizetype>(n, payload.size() - offered);
        buffer = new uint8_t[size_t(std::max<qsizetype>(take, 1))];
        std::memcpy(buffer, payload.constData() + offered, size_t(take));
        offered += take;
        n = int(take);
        end = offered == payload.size();
        more = !end;
    };
}

// One connection with its holder, interactor and owner.
struct Rig {
    FakeInteractor ui;
    QObject home;
    std::unique_ptr<AppFormSocketHolder> holder;
    Owner owner;
    QByteArray received;
    bool started = false;

    Rig() : holder(std::make_unique<AppFormSocketHolder>(&home)) { ui.holder = holder.get(); }
    ~Rig()
    {
        holder->DetachWindow(&owner);
        holder.reset();
    }

    static _conprofile *Profile(quint16 port, const QString &user, int authtype)
    {
        _conprofile *p = NewProfile(true);
        p->host = "127.0.0.1";
        p->port = port;
        p->username = user;
        p->authtype = authtype;
        p->compresslevel = 0;
        return p;
    }

    SSH *Open(_conprofile *profile, bool terminal)
    {
        auto *engine = new SSH(&ui, terminal, profile);
        owner.current = engine;
        holder->AttachSCPHandler(engine, &owner);
        return engine;
    }

    // A command session: output collects in `received`.
    SSH *OpenCommand(_conprofile *profile, const QByteArray &command, SSHWriteCallback write = nullptr)
    {
        SSH *engine = Open(profile, false);
        engine->SetCommand(
            command,
            [this](SSHProtocol *, const uint8_t *data, int length, bool) {
                if (!data && length == 0)
                    started = true;
                else
                    received.append(reinterpret_cast<const char *>(data), length);
            },
            std::move(write), false);
        engine->Start();
        return engine;
    }
    bool Closed(int ms = 30000) { return WaitFor([&] { return owner.closes > 0; }, ms); }

    SSH2 *Engine() const { return dynamic_cast<SSH2 *>(owner.current); }
};

// A password log-in to the scripted SSH-1 peer's account.
inline _conprofile *Ssh1Profile(quint16 port, int authtype = 3, const QString &password = "secret")
{
    _conprofile *p = Rig::Profile(port, "tester", authtype);
    p->password = password;
    p->sshver = 1;
    return p;
}

inline QString KeygenPem(const QString &path, const char *type, const QString &pass)
{
    return RunTool("/usr/bin/ssh-keygen", {"-q", "-t", type, "-b", QString(type) == "rsa" ? "2048" : "1024", "-m",
                                           "PEM", "-N", pass, "-C", "cv-test", "-f", path});
}

// One sshd for the suite: OpenSSH's defaults, with an RSA and an Ed25519
// host key and no algorithm lines, unless told otherwise before Start.
class Sshd {
public:
    quint16 port = 0;
    std::unique_ptr<Peer> peer;
    // "KexAlgorithms" and "HostKeyAlgorithms" lines when not empty.
    QByteArray kex;
    QByteArray hostKeyAlgorithms;
    // The old algorithms turned back on: the SHA-1 key exchanges, "ssh-rsa"
    // signatures and DSA, with a DSA host key besides.
    bool legacy = false;
    // The host key types when not empty, in place of the usual ones.
    QStringList hostKeyTypes;

    bool Start(const QByteArray &extra = QByteArray())
    {
        if (!HaveProgram("/usr/sbin/sshd"))
            return false;
        mkdir("/run/sshd", 0755);
        peer = std::make_unique<Peer>("/usr/sbin/sshd");
        QString hostKeys;
        QStringList types = hostKeyTypes;
        if (types.isEmpty())
            types = legacy ? QStringList{"rsa", "ed25519", "dsa"} : QStringList{"rsa", "ed25519"};
        for (const QString &type : types) {
            const QString file = peer->path("host_" + type);
            QStringList args{"-q", "-t", type, "-N", "", "-f", file};
            if (type == "rsa")
                args << "-b" << "2048";
            if (RunTool("/usr/bin/ssh-keygen", args).isNull())
                return false;
            hostKeys += "HostKey " + file + "\n";
        }
        // sshd takes the first line of an option: the explicit ones go
        // before the legacy set.
        QByteArray algorithms;
        if (!kex.isEmpty())
            algorithms += "KexAlgorithms " + kex + "\n";
        if (!hostKeyAlgorithms.isEmpty())
            algorithms += "HostKeyAlgorithms " + hostKeyAlgorithms + "\n";
        if (legacy)
            algorithms += "HostKeyAlgorithms +ssh-rsa,ssh-dss\n"
                          "PubkeyAcceptedAlgorithms +ssh-rsa,ssh-dss\n"
                          "KexAlgorithms +diffie-hellman-group14-sha1,diffie-hellman-group1-sha1\n";
        peer->writeFile("authorized_keys", QByteArray());
        port = FreePort();
        const QByteArray config = QString("Port %1\n"
                                          "ListenAddress 127.0.0.1\n"
                                          + hostKeys +
                                          "PidFile %2/sshd.pid\n"
                                          "StrictModes no\n"
                                          "PermitRootLogin yes\n"
                                          "AuthorizedKeysFile %2/authorized_keys\n"
                                          "PasswordAuthentication yes\n"
                                          "PermitEmptyPasswords yes\n"
                                          "LogLevel INFO\n")
                                      .arg(port)
                                      .arg(peer->dir())
                                      .toUtf8() +
                                  algorithms + (extra.isEmpty() ? QByteArray("UsePAM no\n") : extra);
        const QString configFile = peer->writeFile("sshd_config", config);
        return peer->start({"-D", "-e", "-f", configFile}, port);
    }

    void Authorize(const QString &publicKeyFile)
    {
        QFile in(publicKeyFile);
        QFile out(peer->path("authorized_keys"));
        if (in.open(QIODevice::ReadOnly) && out.open(QIODevice::Append))
            out.write(in.readAll());
    }
};

// Users with a known password for the password and keyboard-interactive
// log-ins; made only when the tests run as root.
inline const char *const PasswordUser = "cvtest";
inline const char *const PasswordUserPassword = "Cv-test-Pw1";
inline const char *const EmptyUser = "cvtestempty";

inline bool EnsureUser(const char *name, const char *password)
{
    if (geteuid() != 0)
        return false;
    if (!getpwnam(name) && RunTool("/usr/sbin/useradd", {"-M", "-d", "/tmp", "-s", "/bin/sh", name}).isNull())
        return false;
    // The password is set every time: only then is it known.
    if (*password)
        return !RunTool("/usr/sbin/chpasswd", {}, QByteArray(name) + ":" + password + "\n").isNull();
    return !RunTool("/usr/bin/passwd", {"-d", name}).isNull();
}

} // namespace cvtest
