// An OpenSSH sshd on loopback for the whole-program tests: the legacy
// algorithms the SSH-2 engine speaks, one authorised key pair and a shell
// with a prompt of its own; and the stored start-up profile that logs in
// with that key pair.
#pragma once

#include "core/Profile.h"
#include "core/Profiles.h"
#include "platform/Registry.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"
#include "session/forms/Interactorgui.h"
#include "support/Peer.h"

#include <QFile>
#include <QProcess>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace cvtest {

inline bool RunTool(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

inline QString CurrentUser()
{
    const passwd *pw = getpwuid(geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// sshd with the legacy algorithms the SSH-2 engine speaks, one authorised
// key pair, and a shell with a prompt of its own.
struct SshdWithKey {
    Peer peer{QStringLiteral("/usr/sbin/sshd")};
    quint16 port = 0;
    QString key;
    QString hostKeyBlob; // base64 of the public host key
    QString error;
    // Commands run as sent (scp among them) instead of the prompting shell.
    bool runCommands = false;
    // Password log-ins too (for users with a known password).
    bool passwords = false;

    bool Start()
    {
        mkdir("/run/sshd", 0755);
        const QString hostKey = peer.path(QStringLiteral("host_rsa"));
        key = peer.path(QStringLiteral("id_rsa"));
        if (!RunTool(QStringLiteral("/usr/bin/ssh-keygen"),
                     {"-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", hostKey}) ||
            !RunTool(QStringLiteral("/usr/bin/ssh-keygen"),
                     {"-q", "-t", "ed25519", "-N", "", "-f", peer.path(QStringLiteral("host_ed25519"))}) ||
            !RunTool(QStringLiteral("/usr/bin/ssh-keygen"),
                     {"-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-C", "cv-startup", "-f", key}))
            return Fail(QStringLiteral("ssh-keygen failed"));
        QFile pub(key + QStringLiteral(".pub")), hostPub(hostKey + QStringLiteral(".pub"));
        if (!pub.open(QIODevice::ReadOnly) || !hostPub.open(QIODevice::ReadOnly))
            return Fail(QStringLiteral("no public key files"));
        peer.writeFile(QStringLiteral("authorized_keys"), pub.readAll());
        hostKeyBlob = QString::fromLatin1(hostPub.readAll()).split(QLatin1Char(' ')).value(1);
        port = FreePort();
        const QByteArray config = QStringLiteral("Port %1\n"
                                                 "ListenAddress 127.0.0.1\n"
                                                 "HostKey %2/host_rsa\n"
                                                 "HostKey %2/host_ed25519\n"
                                                 "PidFile %2/sshd.pid\n"
                                                 "StrictModes no\n"
                                                 "PermitRootLogin yes\n"
                                                 "AuthorizedKeysFile %2/authorized_keys\n"
                                                 "PasswordAuthentication %4\n"
                                                 "UsePAM no\n"
                                                 "PrintMotd no\n"
                                                 "PrintLastLog no\n"
                                                 "%3"
                                                 "LogLevel INFO\n")
                                      .arg(port)
                                      .arg(peer.dir())
                                      .arg(runCommands ? QString() : QStringLiteral("ForceCommand env PS1='cvshell> ' /bin/sh\n"))
                                      .arg(passwords ? QStringLiteral("yes") : QStringLiteral("no"))
                                      .toUtf8();
        const QString configFile = peer.writeFile(QStringLiteral("sshd_config"), config);
        if (!peer.start({"-D", "-e", "-f", configFile}, port))
            return Fail(peer.output());
        return true;
    }
    bool Fail(const QString &why)
    {
        error = why;
        return false;
    }

    // The host key as the engine keeps it once accepted: the key blob after
    // its type name, under "SSH\host:port".
    bool KnowHostKey(platform::Registry &store) const
    {
        const QByteArray blob = QByteArray::fromBase64(hostKeyBlob.toLatin1());
        if (blob.size() < 4)
            return false;
        const quint32 nameLength = (quint32(uint8_t(blob[0])) << 24) | (quint32(uint8_t(blob[1])) << 16) |
                                   (quint32(uint8_t(blob[2])) << 8) | quint32(uint8_t(blob[3]));
        if (blob.size() < qsizetype(4 + nameLength))
            return false;
        return store.WriteBinary(QString::fromLatin1(SSHRegistryKey) + QStringLiteral("\\127.0.0.1:%1").arg(port),
                                 QString::fromLatin1(blob.mid(4, nameLength)), blob.mid(4 + nameLength));
    }

    // Adds the key pair to the list; its id, or 0.
    int AddKey(platform::Registry &store)
    {
        int id = 0;
        {
            InteractorGUI asker(nullptr, nullptr);
            if (AddKeypair(&asker, key, key + QStringLiteral(".pub"), true, false, &id, nullptr, store) != 0 || !id)
                return Fail(QStringLiteral("the key pair was not added")), 0;
        }
        FreeKeypairs(); // the program loads the list itself
        return id;
    }

    // The same, for callers that want the id apart from the outcome.
    bool AddKeyToList(platform::Registry &store, int &id)
    {
        id = AddKey(store);
        return id != 0;
    }

    // Stores only the root profile "Default", logging in with the key pair:
    // what every temporary profile (a command-line URL) starts from.
    bool StoreKeyDefaults(platform::Registry &store)
    {
        const int id = AddKey(store);
        if (!id)
            return false;
        _conprofile *root = NewProfile(true);
        root->username = CurrentUser();
        root->authtype = 1;
        root->ssh2keyid = uint32_t(id);
        const bool saved = SaveProfiles(nullptr, root, root);
        FreeProfiles(root);
        return saved || Fail(QStringLiteral("the profiles were not saved"));
    }

    // Adds the key pair to the list and stores a profile that connects at
    // start-up with it.
    bool StoreStartupProfile(platform::Registry &store, uint32_t extraFlags,
                             const std::function<void(_conprofile *)> &adjust = nullptr)
    {
        const int id = AddKey(store);
        if (!id)
            return false;
        _conprofile *root = NewProfile(true);
        _conprofile *p = NewProfile(true);
        p->name = QStringLiteral("loopback sshd");
        p->host = QStringLiteral("127.0.0.1");
        p->port = port;
        p->protocol = Protocols::SSH;
        p->username = CurrentUser();
        p->authtype = 1;
        p->ssh2keyid = uint32_t(id);
        p->flags = ((p->flags | ProfileFlag::AutoConnect | extraFlags) & ~ProfileFlag::DontAllowConnection);
        if (adjust)
            adjust(p);
        p->parent = root;
        root->firstchild = p;
        const bool saved = SaveProfiles(nullptr, root, root);
        FreeProfiles(root);
        return saved || Fail(QStringLiteral("the profiles were not saved"));
    }
};

// A local user with a known password for password log-ins; made only when
// the tests run as root. The password is set every time: only then is it
// known.
inline bool EnsurePasswordUser(const char *name, const char *password)
{
    if (geteuid() != 0)
        return false;
    if (!getpwnam(name) && !RunTool(QStringLiteral("/usr/sbin/useradd"), {"-M", "-d", "/tmp", "-s", "/bin/sh", name}))
        return false;
    QProcess p;
    p.start(QStringLiteral("/usr/sbin/chpasswd"), {});
    p.write(QByteArray(name) + ':' + password + '\n');
    p.closeWriteChannel();
    return p.waitForFinished(30000) && p.exitCode() == 0;
}

} // namespace cvtest
