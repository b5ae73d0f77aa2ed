// The serial engine against a real line: socat joins two pseudo-terminals,
// the test plays the far end (or socat runs vttest there).
#include "support/EventLoop.h"
#include "support/Screen.h"
#include "support/SerialPair.h"
#include "support/TelnetRig.h"

#include "core/Profile.h"
#include "platform/SerialPort.h"
#include "platform/VirtualKeys.h"
#include "protocols/Serial.h"
#include "session/TermVT100esque.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <QDeadlineTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>

using cvtest::ScreenText;
using cvtest::WaitFor;

namespace {

class SerialInteractor : public cvtest::EngineInteractor {
public:
    SerialInteractor() : EngineInteractor(nullptr) {}
    void CloseSessionWindow() override { ++closes; }
    int closes = 0;
};

_conprofile *SerialProfile(const QString &port)
{
    _conprofile *p = NewProfile(true);
    p->protocol = Protocols::Serial;
    p->serialport = port;
    p->baudrate = 115200;
    p->terminaltype = 2;
    p->flags = 0;
    return p;
}

// An engine started on a profile; finished and freed at the end.
struct SerialRig {
    SerialInteractor ui;
    std::unique_ptr<Serial> engine;

    explicit SerialRig(_conprofile *profile) : engine(std::make_unique<Serial>(&ui, profile))
    {
        engine->Start();
    }
    ~SerialRig() { engine->Finish(); }
    QString Screen() const { return ScreenText(engine->emulator); }
};

QByteArray Mixed(qsizetype size)
{
    QByteArray data;
    for (int b = 0; b < 256; ++b)
        data.append(char(b));
    QRandomGenerator random(23);
    while (data.size() < size)
        data.append(char(random.bounded(256)));
    return data;
}

} // namespace

TEST(SerialEngine, EveryByteValueAndABurstPassUnchangedBothWays)
{
    cvtest::SerialPair pair;
    ASSERT_TRUE(pair.Start());
    SerialRig rig(SerialProfile(pair.Port()));
    ASSERT_TRUE(rig.engine->IsReady()) << rig.ui.boxes.size();
    EXPECT_TRUE(rig.ui.boxes.empty());
    // CR, ^C, ^S, ^Q and 0xFF among them: a line not in raw mode would turn,
    // echo or act on some of them.
    const QByteArray data = Mixed(1 << 20);

    rig.engine->SendRaw(reinterpret_cast<const uint8_t *>(data.constData()), int(data.size()));
    const QByteArray far = pair.Read(int(data.size()), 60000);
    ASSERT_TRUE(far == data) << far.size();

    QByteArray received;
    rig.engine->onChunk = [&received](const QByteArray &chunk) { received += chunk; };
    ASSERT_TRUE(pair.Write(data));
    ASSERT_TRUE(WaitFor([&] { return received.size() >= data.size(); }));
    EXPECT_TRUE(received == data) << received.size();
}

TEST(SerialEngine, BytesWaitingForTheWindowAreBounded)
{
    cvtest::SerialPair pair;
    ASSERT_TRUE(pair.Start());
    SerialRig rig(SerialProfile(pair.Port()));
    QByteArray received;
    rig.engine->onChunk = [&received](const QByteArray &chunk) { received += chunk; };
    const QByteArray data = Mixed(4 << 20);

    // The window's thread runs no events: the reader must stop at the limit
    // while the far end writes until the line takes no more.
    qsizetype written = 0;
    QDeadlineTimer deadline(15000);
    while (written < data.size() && !deadline.hasExpired()) {
        const ssize_t n = ::write(pair.Far(), data.constData() + written,
                                  size_t(std::min<qsizetype>(65536, data.size() - written)));
        if (n > 0) {
            written += n;
            continue;
        }
        pollfd p{pair.Far(), POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 0)
            break;
    }
    ASSERT_LT(written, data.size()) << "the line took everything without the window reading";
    EXPECT_GT(rig.engine->InboxWaiting() + SerialThreadIn::ReadSize, SerialInbox::Limit);
    EXPECT_LE(rig.engine->InboxWaiting(), SerialInbox::Limit + SerialThreadIn::ReadSize);

    ASSERT_TRUE(WaitFor([&] { return received.size() >= written; }));
    EXPECT_TRUE(received == data.left(written));
}

TEST(SerialEngine, XoffHoldsTypedKeysWhileTheWindowWorksOn)
{
    cvtest::SerialPair pair;
    ASSERT_TRUE(pair.Start());
    _conprofile *profile = SerialProfile(pair.Port());
    profile->flowcontrol = 1;
    SerialRig rig(profile);

    pair.Write("\x13stalled");
    ASSERT_TRUE(WaitFor([&] { return rig.Screen().contains("stalled"); }));
    for (char c : QByteArray("keys"))
        rig.engine->SendChar(uint8_t(c), 1);
    ASSERT_TRUE(WaitFor([&] { return rig.engine->WriteStalls() > 0; }));
    EXPECT_EQ(pair.ReadNow(), QByteArray());
    EXPECT_EQ(rig.engine->Unsent(), 4u);

    pair.Write(" still here");
    ASSERT_TRUE(WaitFor([&] { return rig.Screen().contains("still here"); }));
    pair.Write("\x11");
    EXPECT_EQ(pair.Read(4), "keys");

    // Closing while stalled must not wait for the line.
    pair.Write("\x13" "again");
    ASSERT_TRUE(WaitFor([&] { return rig.Screen().contains("again"); }));
    const uint64_t before = rig.engine->WriteStalls();
    rig.engine->SendChar('z', 1);
    ASSERT_TRUE(WaitFor([&] { return rig.engine->WriteStalls() > before; }));
    EXPECT_TRUE(rig.engine->Finish());
    EXPECT_EQ(rig.engine->Port(), -1);
}

// DTR/DSR flow: each write waits for the far end's DSR. A pseudo-terminal
// has no modem lines, so the platform's line reader stands in for them; on
// the bare pseudo-terminal (no lines to read) the writer does not wait.
static std::atomic<bool> g_dsr{false};

TEST(SerialEngine, DsrLowHoldsTypedKeysAndClosingEndsTheWait)
{
    cvtest::SerialPair pair;
    ASSERT_TRUE(pair.Start());
    _conprofile *profile = SerialProfile(pair.Port());
    profile->flowcontrol = platform::SerialFlowDtrDsr;
    SerialRig rig(profile);
    rig.engine->SendChar('a', 1);
    EXPECT_EQ(pair.Read(1), "a");

    struct Reset {
        ~Reset() { platform::SetModemLineReader(nullptr); }
    } reset;
    g_dsr = false;
    platform::SetModemLineReader([](int, int &lines) {
        lines = TIOCM_DTR | (g_dsr ? TIOCM_DSR : 0);
        return true;
    });
    for (char c : QByteArray("keys"))
        rig.engine->SendChar(uint8_t(c), 1);
    ASSERT_TRUE(WaitFor([&] { return rig.engine->WriteStalls() > 0; }));
    EXPECT_EQ(pair.ReadNow(), QByteArray());
    EXPECT_EQ(rig.engine->Unsent(), 4u);
    // The window goes on meanwhile.
    pair.Write("still here");
    ASSERT_TRUE(WaitFor([&] { return rig.Screen().contains("still here"); }));
    g_dsr = true;
    EXPECT_EQ(pair.Read(4), "keys");

    // Closing while DSR is low must not wait for it.
    g_dsr = false;
    const uint64_t before = rig.engine->WriteStalls();
    rig.engine->SendChar('z', 1);
    ASSERT_TRUE(WaitFor([&] { return rig.engine->WriteStalls() > before; }));
    EXPECT_TRUE(rig.engine->Finish());
    EXPECT_EQ(rig.engine->Port(), -1);
    EXPECT_EQ(pair.ReadNow(), QByteArray());
}

TEST(SerialEngine, OpenFailuresShowTheirMessageAndCloseTheWindow)
{
    cvtest::SerialPair pair;
    ASSERT_TRUE(pair.Start());
    QTemporaryDir dir;
    QFile plain(dir.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    // Another program's lock (util-linux flock), held until it is stopped.
    cvtest::Peer locker("/usr/bin/flock");
    ASSERT_TRUE(locker.start({"-x", pair.Port(), "sleep", "60"}, 0));
    ASSERT_TRUE(WaitFor([&] {
        const int fd = ::open(QFile::encodeName(pair.Port()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }));

    struct Case {
        QString port;
        QString caption;
        QString text;
    } cases[] = {
        {QString(), "No serial port set - Corvantel",
         "This profile is set to use serial, but it doesn't have a serial port set.  Please set a serial port."},
        {"ttyCorvantelMissing", "Serial port not found - Corvantel",
         "The serial port 'ttyCorvantelMissing' cannot be found.  If this is a USB device, you may need to plug it "
         "in.  If a Bluetooth device, you may need to start the connection.  If a virtual device, you may need to "
         "start the device."},
        {dir.filePath("plain"), "Error while opening serial port - Corvantel",
         QString("Error number 25 occurred whilst opening serial port '%1'.").arg(dir.filePath("plain"))},
        {pair.Port(), "Access to serial port denied - Corvantel",
         QString("Access was denied to the serial port '%1'.  Is the port in use by another application, or another "
                 "Corvantel connection?")
             .arg(pair.Port())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.caption.toStdString());
        SerialRig rig(SerialProfile(c.port));
        ASSERT_EQ(rig.ui.boxes.size(), 1u);
        EXPECT_EQ(rig.ui.boxes[0].second, c.caption);
        EXPECT_EQ(rig.ui.boxes[0].first, c.text);
        EXPECT_EQ(rig.ui.closes, 1);
        EXPECT_FALSE(rig.engine->IsReady());
    }
    locker.stop();
    // The lock goes with the last process holding the port open: flock's
    // `sleep` child may outlive flock itself for a moment.
    ASSERT_TRUE(WaitFor([&] {
        const int fd = ::open(QFile::encodeName(pair.Port()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }));

    // A second session on a port that one already holds.
    SerialRig first(SerialProfile(pair.Port()));
    ASSERT_TRUE(first.engine->IsReady());
    SerialRig second(SerialProfile(pair.Port()));
    ASSERT_EQ(second.ui.boxes.size(), 1u);
    EXPECT_EQ(second.ui.boxes[0].second, "Access to serial port denied - Corvantel");
}

// Takes every free descriptor below a lowered limit but `spare`, so that the
// next opens past those fail with EMFILE; all given back at the end.
class DescriptorsTaken {
public:
    explicit DescriptorsTaken(int spare)
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        int highest = 0;
        for (const QString &name : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System))
            highest = std::max(highest, name.toInt());
        rlimit lower = saved;
        lower.rlim_cur = rlim_t(highest + 32);
        setrlimit(RLIMIT_NOFILE, &lower);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
        for (int i = 0; i < spare && !taken.empty(); ++i) {
            ::close(taken.back());
            taken.pop_back();
        }
    }
    ~DescriptorsTaken()
    {
        for (int fd : taken)
            ::close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }

private:
    rlimit saved{};
    std::vector<int> taken;
};

TEST(SerialEngine, EventsThatCannotBeMadeFailTheConnectAndFreeThePort)
{
    cvtest::SerialPair pair;
    ASSERT_TRUE(pair.Start());
    // Both ways through the engine once with descriptors to spare: the
    // sanitizers' first look at a class needs descriptors of its own.
    {
        SerialRig refused(SerialProfile(QString()));
        SerialRig served(SerialProfile(pair.Port()));
        ASSERT_TRUE(served.engine->IsReady());
    }
    // One spare descriptor: the port opens, its stop event cannot be made.
    // Two: the stop event is made, the writer's event cannot be.
    for (int spare : {1, 2}) {
        SCOPED_TRACE(spare);
        std::unique_ptr<SerialRig> rig;
        {
            DescriptorsTaken few(spare);
            rig = std::make_unique<SerialRig>(SerialProfile(pair.Port()));
        }
        ASSERT_EQ(rig->ui.boxes.size(), 1u);
        EXPECT_EQ(rig->ui.boxes[0].second, "Error while opening serial port - Corvantel");
        EXPECT_EQ(rig->ui.boxes[0].first,
                  QString("Error number %1 occurred whilst opening serial port '%2'.").arg(EMFILE).arg(pair.Port()));
        EXPECT_EQ(rig->ui.closes, 1);
        EXPECT_FALSE(rig->engine->IsReady());
    }
    // The port was let go: a session opens on it and carries bytes.
    SerialRig rig(SerialProfile(pair.Port()));
    ASSERT_TRUE(rig.engine->IsReady()) << rig.ui.boxes.size();
    rig.engine->SendRaw(reinterpret_cast<const uint8_t *>("ok"), 2);
    QByteArray far;
    EXPECT_TRUE(WaitFor([&] {
        char buffer[16];
        const ssize_t n = ::read(pair.Far(), buffer, sizeof buffer);
        if (n > 0)
            far.append(buffer, n);
        return far == "ok";
    }));
}

TEST(SerialEngine, SettingsThePortCannotHaveGiveOneWarningAndTheSessionGoesOn)
{
    cvtest::SerialPair pair;
    ASSERT_TRUE(pair.Start());
    _conprofile *profile = SerialProfile(pair.Port());
    // A pseudo-terminal keeps 8 bits without parity whatever is asked.
    profile->databits = 7;
    profile->parity = 1;
    profile->stopbits = 2;
    profile->baudrate = 250000;
    SerialRig rig(profile);
    ASSERT_EQ(rig.ui.boxes.size(), 1u);
    EXPECT_EQ(rig.ui.boxes[0].second, "Serial port config failed");
    EXPECT_EQ(rig.ui.boxes[0].first.toStdString(),
              QString("Unable to configure serial port '%1'.  Your serial port settings may not be active.  Error "
                      "22.  Settings 250000 bps, 7E2, flow 0")
                  .arg(pair.Port())
                  .toStdString());
    EXPECT_EQ(rig.ui.closes, 0);
    rig.engine->SendChar('x', 1);
    EXPECT_EQ(pair.Read(1), "x");
}

TEST(SerialEngine, LogsInOnceOnPromptsLeftOfTheCursorAndKeepsThePasswordHidden)
{
    struct Case {
        const char *prompt;
    } cases[] = {{"login: "}, {"Username: "}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prompt);
        cvtest::SerialPair pair;
        ASSERT_TRUE(pair.Start());
        QTemporaryDir dir;
        _conprofile *profile = SerialProfile(pair.Port());
        profile->username = "alice";
        profile->password = "s3cret";
        profile->waitfor[0] = "$ ";
        profile->thensend[0] = "uptime";
        profile->waitfor[1] = "any key";
        profile->thensend[1] = "exit";
        SerialRig rig(profile);
        rig.engine->emulator->StartLogging(dir.filePath("session.log"), "serial", "alice", "serial", 1, 0);

        // A banner that mentions the password on a line the cursor has left.
        pair.Write("Your password expires soon.\r\n");
        pair.Write(QByteArray("Welcome\r\n") + c.prompt);
        EXPECT_EQ(pair.Read(7), "alice\r\n");
        pair.Write("\r\nPassword: ");
        EXPECT_EQ(pair.Read(8), "s3cret\r\n");
        pair.Write("\r\nLast login: today\r\n$ ");
        EXPECT_EQ(pair.Read(7), "uptime\r");
        pair.Write("\r\n 10:00 up 1 day, load average: 0.00\r\nPress any key");
        EXPECT_EQ(pair.Read(5), "exit\r");
        pair.Write("\r\nPassword: again\r\nlogin: ");
        pair.Write("done");
        ASSERT_TRUE(WaitFor([&] { return rig.Screen().contains("done"); }));
        EXPECT_EQ(pair.ReadNow(), QByteArray()) << "each prompt is answered once";
        EXPECT_EQ(rig.engine->ScriptPosition(), 2);

        EXPECT_TRUE(rig.Screen().contains("alice")) << "the user name is echoed";
        EXPECT_FALSE(rig.Screen().contains("s3cret"));
        rig.engine->emulator->StopLogging();
        QFile log(dir.filePath("session.log"));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QByteArray logged = log.readAll();
        EXPECT_TRUE(logged.contains("Password:"));
        EXPECT_FALSE(logged.contains("s3cret"));
    }
}

TEST(SerialEngine, TypedKeysAreQueuedAsTheEmulatorEncodesThem)
{
    cvtest::SerialPair pair;
    ASSERT_TRUE(pair.Start());
    SerialRig rig(SerialProfile(pair.Port()));
    struct Case {
        const char *name;
        std::function<void()> type;
        QByteArray sent;
    } cases[] = {
        {"an empty encoding repeated", [&] { rig.engine->SendChar(0, 3); }, QByteArray(3, '\0')},
        {"a character repeated", [&] { rig.engine->SendChar('q', 2); }, "qq"},
        {"a cursor key", [&] { rig.engine->SendKey(VK::UP, 2, 0); }, "\x1b[A\x1b[A"},
        {"pasted text", [&] { rig.engine->SendString(u"paste \u00e4"); }, "paste \xe4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.type();
        EXPECT_EQ(pair.Read(int(c.sent.size())), c.sent);
    }
}

TEST(SerialEngine, AFarEndThatGoesAwayEndsTheReaderAndSaysSoOnce)
{
    cvtest::SerialPair pair;
    ASSERT_TRUE(pair.Start());
    SerialRig rig(SerialProfile(pair.Port()));
    pair.Write("before");
    ASSERT_TRUE(WaitFor([&] { return rig.Screen().contains("before"); }));
    pair.Stop();
    ASSERT_TRUE(WaitFor([&] { return rig.engine->PortLost(); }));
    // The thread is gone rather than polling a hung-up port.
    EXPECT_TRUE(WaitFor([&] { return !rig.engine->ReaderRunning(); }));
    const QString port = rig.engine->profile->serialport;
    EXPECT_EQ(rig.ui.status.filter(QString("The serial port '%1' was lost").arg(port)).size(), 1);
    EXPECT_FALSE(rig.engine->IsReady());
    rig.engine->SendChar('a', 1);
    rig.engine->SendChar('b', 1);
    EXPECT_EQ(rig.ui.status.filter("was lost").size(), 1);
}

// vttest at the far end, from its main menu.
struct VttestRig {
    cvtest::SerialPair pair;
    std::unique_ptr<SerialRig> rig;

    bool Start()
    {
        if (!pair.StartProgram("vttest"))
            return false;
        rig = std::make_unique<SerialRig>(SerialProfile(pair.Port()));
        return WaitFor([&] { return rig->Screen().contains("Enter choice number"); });
    }
    void Type(const char16_t *text) { rig->engine->SendString(text); }
    QString Screen() const { return rig->Screen(); }
};

TEST(SerialEngine, VttestMainMenuAndTheFramesOfMenuOne)
{
    if (!cvtest::HaveProgram("/usr/bin/vttest"))
        GTEST_SKIP() << "vttest is not installed";
    VttestRig vttest;
    ASSERT_TRUE(vttest.Start()) << vttest.Screen().toStdString();
    EXPECT_TRUE(vttest.Screen().contains("Test of cursor movements"));
    EXPECT_TRUE(vttest.Screen().contains("Test of terminal reports"));

    // A frame of asterisks and plus signs round the screen and one of E's
    // in the middle.
    vttest.Type(u"1\r");
    ASSERT_TRUE(WaitFor([&] { return vttest.Screen().contains("Push <RETURN>"); })) << vttest.Screen().toStdString();
    const QStringList rows = vttest.Screen().split(u'\n');
    ASSERT_EQ(rows.size(), 24);
    EXPECT_EQ(rows.first(), QString(80, u'*'));
    EXPECT_EQ(rows.last(), QString(80, u'*'));
    EXPECT_EQ(rows.at(1), u'*' + QString(78, u'+') + u'*');
    EXPECT_EQ(rows.at(8), "*+        " + QString(60, u'E') + "        +*");
}

TEST(SerialEngine, VttestReportsAreAnswered)
{
    if (!cvtest::HaveProgram("/usr/bin/vttest"))
        GTEST_SKIP() << "vttest is not installed";
    VttestRig vttest;
    ASSERT_TRUE(vttest.Start()) << vttest.Screen().toStdString();
    vttest.Type(u"6\r");
    ASSERT_TRUE(WaitFor([&] { return vttest.Screen().contains("Device Status Report"); }))
        << vttest.Screen().toStdString();
    vttest.Type(u"3\r");
    // vttest writes "Report is: " before the report itself, so wait for the
    // verdicts rather than the second label.
    EXPECT_TRUE(WaitFor([&] {
        const QString screen = vttest.Screen();
        return screen.count("Report is") == 2 && screen.contains("TERMINAL OK") && screen.contains("R  -- OK");
    })) << vttest.Screen().toStdString();
}
