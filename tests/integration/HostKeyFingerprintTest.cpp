// The host key questions against real servers, through the program's own
// dialogs: the fingerprints they show are the ones the server's admin gets
// from ssh-keygen for the server's host key files (OpenSSH's sshd with an
// RSA and a DSA host key), and for the scripted SSH-1 peer the ones its key
// gives; whole in the details, for an unknown and for a changed key.
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "platform/Registry.h"
#include "protocols/Ssh.h"
#include "protocols/Sshoptions.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/frmSSHHostKey.h"
#include "support/EventLoop.h"
#include "support/Peer.h"
#include "support/Ssh1Server.h"
#include "support/SshRig.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <memory>

namespace {

using cvtest::RunTool;

// What the host key dialog showed.
struct Shown {
    QString caption, md5, sha256;
    bool whole = false;
};

// One connection through the socket holder with the dialog-showing
// interactor; the host key question is read, photographed and refused.
class DialogRig {
public:
    DialogRig()
    {
        holder = std::make_unique<AppFormSocketHolder>(&home);
        gui = std::make_unique<InteractorGUI>(nullptr, holder.get());
    }
    ~DialogRig()
    {
        holder->DetachWindow(&owner);
        holder.reset();
        gui.reset();
        // Boxes that the engine left up after the refusal are not what this
        // test looks at; closed, they leave nothing behind for the next.
        for (QWidget *box : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox *>(box))
                delete box;
    }

    // Connects with `profile` (taken over) and answers the first host key
    // dialog with "Do not connect"; `shot` names the screenshot.
    Shown Refuse(_conprofile *profile, const QString &shot)
    {
        Shown shown;
        auto *timer = new QTimer(&home);
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, [&shown, shot, timer] {
            auto *form = dynamic_cast<THostKeyForm *>(QApplication::activeModalWidget());
            if (!form || !form->isVisible())
                return;
            timer->stop();
            form->DetailsBtn->click();
            QApplication::processEvents();
            const QImage image = form->grab().toImage();
            if (QDir().mkpath(QStringLiteral(CV_BINARY_DIR "/test-artefacts")))
                image.save(QStringLiteral(CV_BINARY_DIR "/test-artefacts/") + shot);
            shown.caption = form->windowTitle();
            shown.md5 = form->MD5KeyFingerprintEdit->text();
            shown.sha256 = form->SHA256KeyFingerprintEdit->text();
            shown.whole = true;
            for (QLineEdit *edit : {form->MD5KeyFingerprintEdit, form->SHA256KeyFingerprintEdit}) {
                edit->setCursorPosition(int(edit->text().size()));
                const int cursor = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
                shown.whole = shown.whole && cursor >= edit->fontMetrics().horizontalAdvance(edit->text()) &&
                              edit->geometry().right() <= form->width();
            }
            form->DoNotConnectBtn->click();
        });
        timer->start();
        auto *engine = new SSH(gui.get(), false, profile);
        owner.current = engine;
        holder->AttachSCPHandler(engine, &owner);
        engine->SetCommand("true", [](SSHProtocol *, const uint8_t *, int, bool) {}, nullptr, false);
        engine->Start();
        cvtest::WaitFor([&] { return owner.closes > 0; }, 30000);
        timer->stop();
        return shown;
    }

private:
    QObject home;
    std::unique_ptr<AppFormSocketHolder> holder;
    std::unique_ptr<InteractorGUI> gui;
    cvtest::Owner owner;
};

QString KnownKey(quint16 port)
{
    return QString::fromLatin1(SSHRegistryKey) + "\\127.0.0.1:" + QString::number(port);
}

// ssh-keygen's fingerprint of a public key file: "SHA256:..." or, with
// "md5", the hex pairs without their "MD5:".
QString Keygen(const QString &pubFile, const char *hash = "sha256")
{
    const QString listed = RunTool("/usr/bin/ssh-keygen", {"-l", "-E", hash, "-f", pubFile}).section(' ', 1, 1);
    return QString(hash) == "md5" ? listed.mid(4) : listed;
}

TEST(HostKeyFingerprint, Ssh2DialogsShowSshKeygensFingerprints)
{
    cvtest::Sshd server;
    server.legacy = true; // an RSA and a DSA host key, both offered
    if (!server.Start())
        GTEST_SKIP() << "no usable /usr/sbin/sshd";
    platform::Registry &store = platform::Registry::CurrentUser();
    SSHOptions &options = SSHOptions::Instance();
    const struct {
        int hostKey; // the one host key algorithm offered
        const char *type, *file;
    } cases[] = {{0, "ssh-rsa", "host_rsa.pub"}, {1, "ssh-dss", "host_dsa.pub"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        options.SetDefaults();
        for (int i = 0; i < SSHOptions::SSH2PubkeyCount; ++i)
            options.ssh2Pubkeys.enabled[i] = i == c.hostKey;
        const QString pub = server.peer->path(c.file);
        const QString sha256 = Keygen(pub), md5 = Keygen(pub, "md5");
        ASSERT_TRUE(sha256.startsWith("SHA256:")) << sha256.toStdString();
        for (const bool changed : {false, true}) {
            store.DeleteKey(SSHRegistryKey);
            if (changed) {
                ASSERT_TRUE(store.WriteBinary(KnownKey(server.port), c.type, QByteArray("an older key")));
            }
            DialogRig rig;
            const Shown shown = rig.Refuse(cvtest::Rig::Profile(server.port, "nobody", 3),
                                           QString("hostkey-%1-%2.png").arg(c.type, changed ? "changed" : "unknown"));
            EXPECT_EQ(shown.caption, changed ? "Host key does not match trusted copy - Corvantel"
                                             : "Host key not found - Corvantel");
            EXPECT_EQ(shown.sha256, sha256);
            EXPECT_EQ(shown.md5.trimmed(), md5);
            EXPECT_TRUE(shown.whole);
        }
    }
    options.SetDefaults();
    store.DeleteKey(SSHRegistryKey);
}

// An SSH-1 key has no ssh-keygen of today to ask: its fingerprints are
// worked out here from the peer's key file, the modulus bytes then the
// exponent bytes, as OpenSSH hashed its RSA1 keys.
TEST(HostKeyFingerprint, Ssh1DialogsShowTheKeysFingerprints)
{
    cvtest::Ssh1Server server;
    if (!server.Start({}, 2))
        GTEST_SKIP() << "the SSH-1 peer did not start";
    platform::Registry &store = platform::Registry::CurrentUser();
    store.DeleteKey(SSHRegistryKey);
    const QStringList expected =
        RunTool(cvtest::Python,
                {"-c",
                 "import sys,hashlib,base64\n"
                 "from cryptography.hazmat.primitives import serialization as s\n"
                 "k=s.load_pem_private_key(open(sys.argv[1],'rb').read(),None).public_key().public_numbers()\n"
                 "b=lambda x:x.to_bytes((x.bit_length()+7)//8,'big')\n"
                 "blob=b(k.n)+b(k.e)\n"
                 "print(''.join('%02X '%x for x in hashlib.md5(blob).digest()))\n"
                 "print('SHA256:'+base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip('='))\n",
                 server.peer.path("host.pem")})
            .trimmed()
            .split('\n');
    ASSERT_EQ(expected.size(), 2) << expected.join('|').toStdString();
    const QString md5 = expected[0];
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed" : "unknown");
        if (changed) {
            ASSERT_TRUE(store.WriteDWord(KnownKey(server.port), "KeyLength", 512));
        }
        DialogRig rig;
        const Shown shown = rig.Refuse(cvtest::Ssh1Profile(server.port),
                                       QString("hostkey-ssh1-%1.png").arg(changed ? "changed" : "unknown"));
        EXPECT_EQ(shown.caption, changed ? "Host key does not match trusted copy - Corvantel"
                                         : "Host key not found - Corvantel");
        EXPECT_EQ(shown.md5, md5);
        EXPECT_EQ(shown.sha256, expected[1]);
        EXPECT_TRUE(shown.whole);
    }
    store.DeleteKey(SSHRegistryKey);
}

} // namespace
