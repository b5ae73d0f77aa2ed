// The same keys and the same output through every terminal engine: Telnet
// (telnetd), SSH-2 (sshd), SSH-1 (the scripted SSH-1 peer) and serial (socat
// pseudo-terminals). Each far end echoes what it receives and keeps it, so
// the bytes on the wire and the screen they come back to can be compared
// engine by engine.
#include "support/EventLoop.h"
#include "support/Peer.h"
#include "support/Screen.h"
#include "support/SerialPair.h"
#include "support/Ssh1Server.h"
#include "support/SshRig.h"
#include "support/TelnetRig.h"

#include "core/Profile.h"
#include "platform/VirtualKeys.h"
#include "protocols/Serial.h"
#include "protocols/Ssh.h"
#include "protocols/Sshpubkey.h"
#include "protocols/Telnet.h"
#include "session/TermVT100esque.h"
#include "session/Termengine.h"

#include <gtest/gtest.h>

#include <QFile>

#include <functional>
#include <memory>

using cvtest::Peer;
using cvtest::ScreenText;
using cvtest::WaitFor;

namespace {

// The far end's program: raw terminal, a greeting, then every byte it is
// sent both kept in `got` and sent back.
QByteArray EchoScript(const QString &got)
{
    return "#!/bin/sh\nstty raw -echo -istrip cs8 -parenb\nprintf 'READY\\r\\n'\nexec tee '" + got.toUtf8() + "'\n";
}

QString WriteScript(Peer &peer, const QString &name, const QString &got)
{
    const QString path = peer.writeFile(name, EchoScript(got));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner | QFile::ExeOther |
                                    QFile::ReadOther);
    return path;
}

QByteArray FileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The screen from the greeting on, so that what a server shows before its
// program starts does not count.
QString FromGreeting(TermEngine *engine)
{
    const QString text = engine ? ScreenText(engine->emulator) : QString();
    const qsizetype at = text.indexOf(QStringLiteral("READY"));
    return at < 0 ? QString() : text.mid(at).trimmed();
}

// One engine on its far end: how to reach the engine once it is up, and what
// the far end received so far.
struct Connection {
    std::function<TermEngine *()> engine;
    std::function<QByteArray()> wire;
};

// What every engine is given, in order.
void TypeTheTable(TermEngine &engine, const std::function<bool(const QString &)> &screenShows)
{
    engine.SendChar('a', 1);
    engine.SendChar('b', 1);
    // A key that has a sequence; the character the same key press brings
    // after it is not sent again.
    engine.SendKey(VK::F1, 1, 0);
    engine.SendChar('x', 1);
    engine.SendChar('c', 3);
    // The host switches automatic key repeat off (here by the echo of what
    // is pasted); a repeat of a held key then has no encoding and nothing
    // at all is sent for it.
    engine.SendString(u"\x1b[?8lM");
    ASSERT_TRUE(screenShows(QStringLiteral("abcccM")));
    engine.emulator->SetModeBits(TermMode::KeyRepeating, true);
    engine.SendChar('r', 1);
    engine.emulator->SetModeBits(TermMode::KeyRepeating, false);
    engine.SendChar('d', 1);
    engine.SendKey(VK::DELETE_, 2, 0);
    engine.SendString(u"str");
}

} // namespace

TEST(EngineTable, SameKeysAndOutputGiveTheSameWireAndScreenOnEveryEngine)
{
    for (const char *program : {"/usr/sbin/telnetd", "/usr/sbin/sshd", "/usr/bin/socat"})
        ASSERT_TRUE(cvtest::HaveProgram(program)) << program;
    const QByteArray wire = "ab\x1b[11~ccc\x1b[?8lMd\x1b[3~\x1b[3~str";
    const QString screen = QStringLiteral("READY\nabcccMdstr");

    // Telnet.
    Peer telnetd(QStringLiteral("/usr/bin/socat"));
    const QString telnetGot = telnetd.path(QStringLiteral("got"));
    const quint16 telnetPort = cvtest::FreePort();
    ASSERT_TRUE(cvtest::StartTelnetd(telnetd, telnetPort, EchoScript(telnetGot))) << telnetd.output().toStdString();
    cvtest::TelnetRig telnet(cvtest::TelnetProfile(telnetPort));

    // The far ends' programs and what they keep.
    Peer files(QStringLiteral("/bin/true"));

    // SSH-2: the account's shell is replaced by the echoing program.
    cvtest::Sshd sshd;
    const QString sshGot = files.path(QStringLiteral("ssh-got"));
    const QString sshScript = WriteScript(files, QStringLiteral("ssh.sh"), sshGot);
    ASSERT_TRUE(sshd.Start("UsePAM no\nPrintMotd no\nPrintLastLog no\nForceCommand " + sshScript.toUtf8() + "\n"))
        << sshd.peer->output().toStdString();
    const QString key = sshd.peer->path(QStringLiteral("id_table"));
    ASSERT_FALSE(cvtest::KeygenPem(key, "rsa", "").isNull());
    sshd.Authorize(key + ".pub");
    cvtest::Rig ssh2;
    int keyId = 0;
    ASSERT_EQ(AddKeypair(&ssh2.ui, key, key + ".pub", true, false, &keyId, nullptr), 0);
    _conprofile *ssh2Profile = cvtest::Rig::Profile(sshd.port, cvtest::CurrentUser(), 1);
    ssh2Profile->ssh2keyid = uint32_t(keyId);
    ssh2Profile->flags |= ProfileFlag::IgnoreBanner;

    // SSH-1: the scripted peer echoes a shell's input and logs it.
    cvtest::Ssh1Server ssh1Server;
    ASSERT_TRUE(ssh1Server.Start({"--banner", "READY", "--prompt", ""}));
    cvtest::Rig ssh1;

    // Serial: socat runs the echoing program on the far terminal.
    cvtest::SerialPair line;
    const QString serialGot = files.path(QStringLiteral("serial-got"));
    ASSERT_TRUE(line.StartProgram(WriteScript(files, QStringLiteral("serial.sh"), serialGot)));
    cvtest::EngineInteractor serialUi(nullptr);
    _conprofile *serialProfile = NewProfile(true);
    serialProfile->protocol = Protocols::Serial;
    serialProfile->serialport = line.Port();
    serialProfile->baudrate = 115200;
    serialProfile->terminaltype = 2;
    // The far end echoes, as the other peers do.
    serialProfile->flags = ProfileFlag::NoLocalEcho;
    auto serial = std::make_unique<Serial>(&serialUi, serialProfile);

    // Each engine's own paint threshold: a read of fewer bytes paints at once.
    struct Case {
        const char *name;
        int paintBytes;
        Connection connection;
    } cases[] = {
        {"Telnet", 5, {[&] { return telnet.engine; }, [&] { return FileBytes(telnetGot); }}},
        {"SSH-2", 6,
         {[&]() -> TermEngine * {
              SSH2 *engine = ssh2.Engine();
              return engine && engine->IsReady() ? engine : nullptr;
          },
          [&] { return FileBytes(sshGot); }}},
        {"SSH-1", 5,
         {[&]() -> TermEngine * {
              auto *engine = dynamic_cast<SSH *>(ssh1.owner.current);
              return engine && engine->IsReady() ? engine : nullptr;
          },
          [&] {
              QByteArray bytes;
              for (const QJsonObject &event : ssh1Server.Log())
                  if (event["event"].toString() == "stdin")
                      bytes += event["data"].toString().toLatin1();
              return bytes;
          }}},
        {"serial", 5, {[&] { return serial.get(); }, [&] { return FileBytes(serialGot); }}},
    };

    telnet.engine->Start();
    ssh2.Open(ssh2Profile, true)->Start();
    ssh1.Open(cvtest::Ssh1Profile(ssh1Server.port), true)->Start();
    serial->Start();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TermEngine *engine = nullptr;
        ASSERT_TRUE(WaitFor([&] {
            engine = c.connection.engine();
            return engine && FromGreeting(engine) == QStringLiteral("READY");
        }, 30000)) << (engine ? ScreenText(engine->emulator).toStdString() : std::string("no engine"));
        const auto screenShows = [&](const QString &text) {
            return WaitFor([&] { return FromGreeting(c.connection.engine()).contains(text); }, 10000);
        };
        EXPECT_EQ(engine->PaintBytes(), c.paintBytes);
        TypeTheTable(*engine, screenShows);
        EXPECT_TRUE(WaitFor([&] { return c.connection.wire().size() >= wire.size(); }, 10000));
        ASSERT_TRUE(screenShows(QStringLiteral("str")));
        EXPECT_EQ(cvtest::Escaped(c.connection.wire()).toStdString(), cvtest::Escaped(wire).toStdString());
        EXPECT_EQ(FromGreeting(c.connection.engine()).toStdString(), screen.toStdString());
    }

    serial->Finish();
    DeleteKeypair(keyId);
}
