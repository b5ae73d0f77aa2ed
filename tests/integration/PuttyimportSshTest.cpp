// A PuTTY session with a key file from puttygen, against a real sshd on
// loopback: plink logs in with the session as it is stored, and the profile
// imported from the same file logs in with the key pair made of that file.
#include "core/Options.h"
#include "core/Profile.h"
#include "platform/Registry.h"
#include "protocols/Puttyimport.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"
#include "support/EventLoop.h"
#include "support/Peer.h"
#include "support/SshRig.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

using namespace cvtest;

// The same session file is used twice: plink shows that file, key and server work together, so a
// failure in the second half points to the import. The import half goes from PuttySession through
// ImportPuttySession to a command run by the Rig.
TEST(PuttyImportSsh, PlinkAndTheImportedProfileLogInWithTheSessionsKeyFile)
{
    if (!HaveProgram("/usr/bin/plink") || !HaveProgram("/usr/bin/puttygen"))
        GTEST_SKIP() << "needs putty-tools";
    if (CurrentUser().isEmpty())
        GTEST_SKIP() << "the current user has no account entry for sshd to log in";
    Sshd server;
    ASSERT_TRUE(server.Start()) << (server.peer ? server.peer->output().toStdString() : "no sshd");
    Options::Get();
    SSHOptions::Instance().SetDefaults();
    platform::Registry::CurrentUser().DeleteKey(SSHRegistryKey);

    // A key file of the kind older PuTTY versions wrote, without pass phrase.
    const QString ppk = server.peer->path("imported.ppk");
    // puttygen reads the new pass phrase from this empty file; without the option it would ask for
    // one and wait.
    const QString empty = server.peer->writeFile("empty", QByteArray());
    ASSERT_FALSE(RunTool("/usr/bin/puttygen", {"-t", "rsa", "-b", "2048", "--ppk-param", "version=2",
                                               "--new-passphrase", empty, "-o", ppk})
                     .isNull());
    // sshd's list of authorized keys takes the one-line OpenSSH form, not the .ppk itself.
    ASSERT_FALSE(RunTool("/usr/bin/puttygen", {ppk, "-O", "public-openssh", "-o", ppk + ".pub"}).isNull());
    server.Authorize(ppk + ".pub");
    // The server's host keys, whichever plink picks.
    QStringList hostKeys;
    for (const char *key : {"host_rsa.pub", "host_ed25519.pub"}) {
        // ssh-keygen prints size, fingerprint, comment and type, so field 1 of "256 SHA256:abc
        // host (ED25519)" is "SHA256:abc".
        const QString print =
            RunTool("/usr/bin/ssh-keygen", {"-l", "-E", "sha256", "-f", server.peer->path(key)}).section(' ', 1, 1);
        ASSERT_TRUE(print.startsWith("SHA256:"));
        // With -batch plink cannot ask about an unknown host key, so it has to be given each
        // fingerprint it may meet.
        hostKeys << "-hostkey" << print;
    }

    QTemporaryDir home;
    const QString sessions = home.filePath(".putty/sessions");
    ASSERT_TRUE(QDir().mkpath(sessions));
    // PuTTY escapes the space in its file names: this file is the session that plink loads as "key
    // log-in".
    const QString file = sessions + "/key%20log-in";
    {
        // The inner block closes the file, so its content is on disk before plink and session.Read
        // open it.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The user name stands only in HostName, so both log-ins have to take it from there.
        f.write(QString("HostName=%1@127.0.0.1\nPortNumber=%2\nProtocol=ssh\nSshProt=3\nPublicKeyFile=%3\n"
                        "TerminalType=xterm\nCompression=0\n")
                    .arg(CurrentUser())
                    .arg(server.port)
                    .arg(ppk)
                    .toUtf8());
    }

    QProcess plink;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // plink looks for .putty/sessions below HOME, so it sees this one session and not the user's
    // own.
    env.insert("HOME", home.path());
    plink.setProcessEnvironment(env);
    plink.setStandardInputFile(QProcess::nullDevice());
    plink.start("/usr/bin/plink",
                QStringList{"-batch"} + hostKeys + QStringList{"-load", "key log-in", "echo plink-$(id -un)"});
    if (!plink.waitForFinished(30000))
        plink.kill(), plink.waitForFinished(5000);
    // The remote shell expands $(id -un), so this text proves that the command ran there under the
    // right account.
    EXPECT_EQ(plink.readAllStandardOutput(), "plink-" + CurrentUser().toUtf8() + "\n")
        << plink.readAllStandardError().toStdString();

    PuttySession session;
    ASSERT_TRUE(session.Read(file));
    Rig rig;
    std::unique_ptr<_conprofile, void (*)(_conprofile *)> folder(NewProfile(true), FreeProfiles);
    _conprofile *profile = ImportPuttySession(session, "key%20log-in", folder.get(), &rig.ui, 96);
    ASSERT_NE(profile, nullptr);
    // Kept apart from the profile, for removing the key pair at the end.
    const uint32_t keyId = profile->ssh2keyid;
    EXPECT_NE(keyId, 0u);
    rig.OpenCommand(profile, "echo imported-$(id -un)");
    ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; }, 20000))
        << server.peer->output().right(3000).toStdString();
    EXPECT_EQ(rig.received, "imported-" + CurrentUser().toUtf8() + "\n") << rig.ui.messages.join("|").toStdString();
    // No prompt of any kind: the key file alone was enough.
    EXPECT_EQ(rig.ui.passphrasePrompts + rig.ui.passwordPrompts + rig.ui.namePasswordPrompts, 0);
    DeleteKeypair(int(keyId));
}
