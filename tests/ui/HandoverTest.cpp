// The single-instance hand-over: what the receiving main window opens, and
// requests between two real processes (this test program, started again as
// the second instance).
#include "support/RecordingInteractor.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "platform/Handover.h"
#include "ui/Commandline.h"
#include "ui/Handover.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using cvtest::RecordingInteractor;

// What the main window was asked to open.
struct Opened {
    QString host, user, password, name, destination, source;
    bool hostNull = false;
    uint32_t port = 0, flags = 0, id = 0;
    int32_t protocol = 0, terminaltype = 0, connectaction = -1;
    uint8_t showhost = 0, direction = 0;
    bool hadTree = false, noJumpListUpdate = false, asSCP = false, allChildren = false;
};

struct Recorder {
    RecordingInteractor ui;
    std::vector<Opened> opened;
    std::vector<Opened> transfers;
    std::function<void()> duringConnect; // runs inside ConnectProfile
    int profilesShown = 0, quickConnects = 0;

    HandoverTarget Target(bool withTransfers = false)
    {
        HandoverTarget t;
        t.interactor = &ui;
        t.ConnectProfile = [this](_conprofile *p, _conprofile *tree, bool noJump, uint8_t direction,
                                  const QString &destination, const QString &source, bool asSCP, bool all) {
            const QString hostBefore = p->host;
            if (duringConnect)
                std::exchange(duringConnect, nullptr)();
            // Whatever ran meanwhile, this request is still itself.
            EXPECT_EQ(p->host, hostBefore);
            Opened o;
            o.host = p->host;
            o.hostNull = p->host.isNull();
            o.user = p->username;
            o.password = p->password;
            o.name = p->name;
            o.port = p->port;
            o.flags = p->flags;
            o.id = p->id;
            o.protocol = p->protocol;
            o.terminaltype = p->terminaltype;
            o.connectaction = p->connectaction;
            o.showhost = p->showhost;
            o.direction = direction;
            o.destination = destination;
            o.source = source;
            o.hadTree = tree != nullptr;
            o.noJumpListUpdate = noJump;
            o.asSCP = asSCP;
            o.allChildren = all;
            opened.push_back(o);
            return true;
        };
        if (withTransfers)
            t.QueueSCPTransfer = [this](_conprofile *p, uint8_t direction, const QString &destination,
                                        const QString &source) {
                Opened o;
                o.id = p->id;
                o.direction = direction;
                o.destination = destination;
                o.source = source;
                transfers.push_back(o);
            };
        t.ShowProfilesWindow = [this] { ++profilesShown; };
        t.ShowQuickConnect = [this] { ++quickConnects; };
        return t;
    }
};

struct TreeDeleter {
    void operator()(_conprofile *p) const { FreeProfiles(p); }
};
using Tree = std::unique_ptr<_conprofile, TreeDeleter>;

// The stored tree: "Default" with telnet-ish settings and one child.
uint32_t StoreProfiles()
{
    RecordingInteractor ui;
    Tree root(LoadProfiles(&ui));
    EXPECT_TRUE(root);
    _conprofile *r = GetRootProfile(root.get());
    while (r->firstchild) {
        _conprofile *child = r->firstchild;
        r->firstchild = child->nextsibling;
        child->nextsibling = nullptr;
        child->parent = nullptr;
        FreeProfiles(child);
    }
    r->terminaltype = 1;
    r->flags = (r->flags | ProfileFlag::NoSocks) & ~uint32_t(ProfileFlag::UTF8);
    r->port = 4444;
    _conprofile *child = NewProfile(true);
    child->name = QStringLiteral("Build Server");
    child->host = QStringLiteral("build.example");
    child->parent = r;
    r->firstchild = child;
    const uint32_t id = child->id;
    EXPECT_TRUE(SaveProfiles(&ui, r, r));
    return id;
}

void SpinUntil(const std::function<bool()> &done, int milliseconds = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// ---------------------------------------------------------------- receiver

TEST(HandoverReceiver, TemporaryProfileTakesWhatTheRequestDoesNotGiveFromDefault)
{
    StoreProfiles();
    Recorder rec;
    HandoverReceiver receiver([&rec] { return rec.Target(); });
    receiver.SetShown();

    ASSERT_TRUE(receiver.Deliver(
        WM_PROFILE_HANDOVER,
        EncodeProfileHandover(ProfileRecordFor(ParseCommandLineArgument(QStringLiteral("telnet://joe@tel.example"))))));
    ASSERT_TRUE(receiver.Deliver(
        WM_PROFILE_HANDOVER, EncodeProfileHandover(ProfileRecordFor(ParseCommandLineArgument(
                                 QStringLiteral("ssh://ann:pw@ssh.example:2200?utf8&disablesocks?linux"))))));
    ASSERT_TRUE(receiver.Deliver(
        WM_PROFILE_HANDOVER, EncodeProfileHandover(ProfileRecordFor(ParseCommandLineArgument(
                                 QStringLiteral("scptransfer://h?file=/l&dest=/r&loctorem?nodisablesocks"))))));
    ASSERT_EQ(rec.opened.size(), 3u);

    const Opened &telnet = rec.opened[0];
    EXPECT_EQ(telnet.host, QStringLiteral("tel.example"));
    EXPECT_EQ(telnet.user, QStringLiteral("joe"));
    EXPECT_EQ(telnet.port, 23u);
    EXPECT_EQ(telnet.protocol, 0);
    EXPECT_EQ(telnet.terminaltype, 1) << "Default's terminal type is kept";
    EXPECT_TRUE(telnet.flags & ProfileFlag::NoSocks);
    EXPECT_FALSE(telnet.flags & ProfileFlag::UTF8);
    EXPECT_EQ(telnet.showhost, 1);
    EXPECT_EQ(telnet.connectaction, 0);
    EXPECT_FALSE(telnet.hadTree);
    EXPECT_TRUE(telnet.noJumpListUpdate);
    EXPECT_FALSE(telnet.asSCP);
    EXPECT_FALSE(telnet.password.isNull());

    const Opened &ssh = rec.opened[1];
    EXPECT_EQ(ssh.user, QStringLiteral("ann"));
    EXPECT_EQ(ssh.password, QStringLiteral("pw"));
    EXPECT_EQ(ssh.port, 2200u);
    EXPECT_EQ(ssh.terminaltype, 0);
    EXPECT_TRUE(ssh.flags & ProfileFlag::UTF8);
    EXPECT_TRUE(ssh.flags & ProfileFlag::NoSocks);

    const Opened &transfer = rec.opened[2];
    EXPECT_EQ(transfer.protocol, 4);
    EXPECT_EQ(transfer.direction, 1);
    EXPECT_EQ(transfer.source, QStringLiteral("/l"));
    EXPECT_EQ(transfer.destination, QStringLiteral("/r"));
    EXPECT_FALSE(transfer.flags & ProfileFlag::NoSocks);
}

TEST(HandoverReceiver, EmptyHostStaysAGivenEmptyText)
{
    Recorder rec;
    HandoverReceiver receiver([&rec] { return rec.Target(); });
    receiver.SetShown();
    ASSERT_TRUE(receiver.Deliver(WM_PROFILE_HANDOVER,
                                 EncodeProfileHandover(ProfileRecordFor(ParseCommandLineArgument(QString())))));
    ASSERT_EQ(rec.opened.size(), 1u);
    // A null host would make the main window's copy fail silently instead of
    // telling the user that the host is blank.
    EXPECT_FALSE(rec.opened[0].hostNull);
}

TEST(HandoverReceiver, ProfileNumbers)
{
    const uint32_t id = StoreProfiles();
    struct Case {
        QString argument;
        const char *caption; // null: opened
        const char *text;
    } cases[] = {
        {QStringLiteral("profnum://%1x").arg(id), nullptr, nullptr}, // read up to the x
        {QStringLiteral("profnum://12"), "Profile not found - Corvantel", "Profile number invalid."},
        {QStringLiteral("profnum://nonsense"), "Profile not found - Corvantel", "Profile number invalid."},
        {QStringLiteral("profnum://99999999999"), "Profile not found - Corvantel", "Profile number invalid."},
        {QStringLiteral("profnum://4294967295"), "Profile not found - Corvantel",
         "Could not find profile number 4294967295.  Possible cause: the profile has been deleted since the "
         "shortcut was created."},
        {QStringLiteral("scptransfernum://%1?dest=/r").arg(id), "No filename - Corvantel",
         "No path/filename specified for SCP transfer"},
        {QStringLiteral("scptransfernum://%1?file=/l").arg(id), "No destination - Corvantel",
         "No destination specified for SCP transfer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument.toStdString());
        Recorder rec;
        HandoverReceiver receiver([&rec] { return rec.Target(); });
        receiver.SetShown();
        CommandLineContext context;
        context.target = rec.Target();
        context.receiver = &receiver;
        HandleCommandLineArgument(context, c.argument);
        if (!c.caption) {
            EXPECT_TRUE(rec.ui.boxes.empty());
            continue;
        }
        EXPECT_TRUE(rec.opened.empty());
        ASSERT_EQ(rec.ui.boxes.size(), 1u);
        EXPECT_EQ(rec.ui.boxes[0].caption, QString::fromLatin1(c.caption));
        EXPECT_EQ(rec.ui.boxes[0].text, QString::fromLatin1(c.text));
        EXPECT_EQ(rec.ui.boxes[0].flags, MB::IconWarning);
    }
}

// A transfer by host needs both paths, as one by profile number does: an
// empty destination would be the root folder.
TEST(HandoverReceiver, TransfersByHostWithoutBothPathsAreRefused)
{
    StoreProfiles();
    const struct {
        QString argument;
        const char *caption, *text;
    } cases[] = {
        {QStringLiteral("scptransfer://u@h?file=/home/u/x.txt"), "No destination - Corvantel",
         "No destination specified for SCP transfer"},
        {QStringLiteral("scptransfer://u@h?dest=/tmp&loctorem"), "No filename - Corvantel",
         "No path/filename specified for SCP transfer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument.toStdString());
        Recorder rec;
        HandoverReceiver receiver([&rec] { return rec.Target(true); });
        receiver.SetShown();
        CommandLineContext context;
        context.target = rec.Target(true);
        context.receiver = &receiver;
        HandleCommandLineArgument(context, c.argument);
        EXPECT_TRUE(rec.opened.empty());
        EXPECT_TRUE(rec.transfers.empty());
        ASSERT_EQ(rec.ui.boxes.size(), 1u);
        EXPECT_EQ(rec.ui.boxes[0].caption, QString::fromLatin1(c.caption));
        EXPECT_EQ(rec.ui.boxes[0].text, QString::fromLatin1(c.text));
        EXPECT_EQ(rec.ui.boxes[0].flags, MB::IconWarning);
    }
}

TEST(HandoverReceiver, StoredProfilesOpenByNumberOrNameAndTransfersQueue)
{
    const uint32_t id = StoreProfiles();
    Recorder rec;
    HandoverReceiver receiver([&rec] { return rec.Target(true); });
    receiver.SetShown();
    CommandLineContext context;
    context.target = rec.Target(true);
    context.receiver = &receiver;
    HandleCommandLineArgument(context, QStringLiteral("profnum://%1").arg(id));
    HandleCommandLineArgument(context, QStringLiteral("scpprofile://BUILD server"));
    HandleCommandLineArgument(context, QStringLiteral("profile://no such profile"));
    HandleCommandLineArgument(context, QStringLiteral("scptransfernum://shortcuts\\%1?file=/l&dest=/r&loctorem").arg(id));
    EXPECT_TRUE(rec.ui.boxes.empty());
    ASSERT_EQ(rec.opened.size(), 2u);
    for (const Opened &o : rec.opened) {
        EXPECT_EQ(o.id, id);
        EXPECT_EQ(o.host, QStringLiteral("build.example"));
        EXPECT_TRUE(o.hadTree);
        EXPECT_FALSE(o.noJumpListUpdate);
        EXPECT_FALSE(o.allChildren);
        EXPECT_TRUE(o.source.isEmpty());
    }
    EXPECT_FALSE(rec.opened[0].asSCP);
    EXPECT_TRUE(rec.opened[1].asSCP);
    ASSERT_EQ(rec.transfers.size(), 1u);
    EXPECT_EQ(rec.transfers[0].id, id);
    EXPECT_EQ(rec.transfers[0].direction, 1);
    EXPECT_EQ(rec.transfers[0].source, QStringLiteral("/l"));
    EXPECT_EQ(rec.transfers[0].destination, QStringLiteral("/r"));
}

TEST(HandoverReceiver, SwitchesAndRefusalsStayInThisInstance)
{
    Recorder rec;
    int sends = 0;
    CommandLineContext context;
    context.target = rec.Target();
    context.toSelf = false;
    context.Send = [&sends](uint32_t, const QByteArray &) {
        ++sends;
        return platform::HandoverSendResult::Accepted;
    };
    HandleCommandLineArgument(context, QStringLiteral("/showprofiles"));
    HandleCommandLineArgument(context, QStringLiteral("/showquickconnect"));
    HandleCommandLineArgument(context, QStringLiteral("/SHOWPROFILES")); // a host name
    HandleCommandLineArgument(context, QStringLiteral("h:70000"));
    HandleCommandLineArgument(context, QStringLiteral("ssh://") + QString(300, QLatin1Char('h')));
    EXPECT_EQ(rec.profilesShown, 1);
    EXPECT_EQ(rec.quickConnects, 1);
    EXPECT_EQ(sends, 1);
    ASSERT_EQ(rec.ui.boxes.size(), 2u);
    EXPECT_EQ(rec.ui.boxes[0].caption, QStringLiteral("Command line - Corvantel"));
    EXPECT_EQ(rec.ui.boxes[0].text, CommandLineErrorText(CommandLineError::PortOutOfRange));
    EXPECT_EQ(rec.ui.boxes[1].text, CommandLineErrorText(CommandLineError::HostTooLong));
}

TEST(HandoverReceiver, NobodyAnsweringIsReportedWithoutThePassword)
{
    QTemporaryDir empty;
    Recorder rec;
    CommandLineContext context;
    context.target = rec.Target();
    context.toSelf = false;
    const QString folder = empty.path();
    context.Send = [folder](uint32_t message, const QByteArray &record) {
        return platform::SendHandover(message, record, 300, 1000, folder);
    };
    QElapsedTimer timer;
    timer.start();
    HandleCommandLineArgument(context, QStringLiteral("ssh://u:Tulip9Gx@h"));
    EXPECT_GE(timer.elapsed(), 250) << "tried again for the time allowed";
    ASSERT_EQ(rec.ui.boxes.size(), 1u);
    EXPECT_TRUE(rec.ui.boxes[0].text.contains(QStringLiteral("ssh://u:****@h")));
    EXPECT_FALSE(rec.ui.boxes[0].text.contains(QStringLiteral("Tulip9Gx")));
}

TEST(HandoverReceiver, RefusesFramesThatAreNoRequest)
{
    Recorder rec;
    HandoverReceiver receiver([&rec] { return rec.Target(); });
    ProfileHandoverRecord bad;
    bad.host = QStringLiteral("h");
    bad.kind = 3; // no URL names a serial line
    EXPECT_EQ(receiver.Receive(WM_PROFILE_HANDOVER, EncodeProfileHandover(bad)), platform::HandoverRefused);
    bad.kind = 1;
    bad.terminalType = 9;
    EXPECT_EQ(receiver.Receive(WM_PROFILE_HANDOVER, EncodeProfileHandover(bad)), platform::HandoverRefused);
    EXPECT_EQ(receiver.Receive(0x8000, QByteArray(4104, '\0')), platform::HandoverRefused);
    EXPECT_EQ(receiver.Receive(WM_PROFNUM_HANDOVER, QByteArray(10, '\0')), platform::HandoverRefused);
    EXPECT_EQ(receiver.Pending(), 0u);
}

TEST(HandoverReceiver, RequestArrivingDuringAnotherWaitsAndNeverReplacesIt)
{
    Recorder rec;
    HandoverReceiver receiver([&rec] { return rec.Target(); });
    receiver.SetShown();
    const QByteArray second = EncodeProfileHandover(
        ProfileRecordFor(ParseCommandLineArgument(QStringLiteral("ssh://mallory:other@second.example"))));
    // The first request waits for the user (a nested event loop) while the
    // second arrives.
    rec.duringConnect = [&] {
        EXPECT_EQ(receiver.Receive(WM_PROFILE_HANDOVER, second), platform::HandoverAccepted);
        QEventLoop nested;
        QTimer::singleShot(50, &nested, &QEventLoop::quit);
        nested.exec();
        EXPECT_EQ(rec.opened.size(), 0u) << "the second one must wait its turn";
    };
    ASSERT_TRUE(receiver.Deliver(WM_PROFILE_HANDOVER,
                                 EncodeProfileHandover(ProfileRecordFor(
                                     ParseCommandLineArgument(QStringLiteral("ssh://alice:first@first.example"))))));
    SpinUntil([&] { return rec.opened.size() == 2; }, 5000);
    ASSERT_EQ(rec.opened.size(), 2u);
    EXPECT_EQ(rec.opened[0].host, QStringLiteral("first.example"));
    EXPECT_EQ(rec.opened[0].user, QStringLiteral("alice"));
    EXPECT_EQ(rec.opened[0].password, QStringLiteral("first"));
    EXPECT_EQ(rec.opened[1].host, QStringLiteral("second.example"));
    EXPECT_EQ(rec.opened[1].password, QStringLiteral("other"));
}

// ---------------------------------------------------------------- two processes

// The second instance: run only when the first started this program again.
TEST(HandoverChild, Send)
{
    const QByteArray argument = qgetenv("CV_HANDOVER_ARGUMENT");
    if (argument.isEmpty())
        GTEST_SKIP() << "run by the hand-over tests only";
    const QString folder = QString::fromLocal8Bit(qgetenv("CV_HANDOVER_FOLDER"));
    Recorder rec;
    CommandLineContext context;
    context.target = rec.Target();
    context.toSelf = false;
    context.Send = [folder](uint32_t message, const QByteArray &record) {
        return platform::SendHandover(message, record, 5000, 10000, folder);
    };
    HandleCommandLineArgument(context, QString::fromUtf8(argument));
    for (const auto &box : rec.ui.boxes)
        ADD_FAILURE() << qPrintable(box.caption) << ": " << qPrintable(box.text);
}

TEST(HandoverChild, HidePasswords)
{
    if (qgetenv("CV_HANDOVER_HIDE").isEmpty())
        GTEST_SKIP() << "run by the hand-over tests only";
    HideCommandLinePasswords();
    QFile cmdline(QStringLiteral("/proc/self/cmdline"));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    const QByteArray seen = cmdline.readAll();
    EXPECT_FALSE(seen.contains("Tulip9Gx"));
    EXPECT_TRUE(seen.contains(QByteArray("ssh://joe:********@host\0", 24)));
    EXPECT_TRUE(seen.contains(QByteArray("profile://a:b\0", 14))) << "no user part: nothing to hide";
}

std::unique_ptr<QProcess> StartSecondInstance(const QString &test, const QStringList &extraArguments,
                                              const QProcessEnvironment &environment)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(QStringLiteral("/proc/self/exe"),
                   QStringList{QStringLiteral("--gtest_filter=") + test} + extraArguments);
    return process;
}

class HandoverProcesses : public ::testing::Test {
protected:
    QTemporaryDir folder;
    Recorder rec;
    std::unique_ptr<HandoverReceiver> receiver;

    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        chmod(QFile::encodeName(folder.path()).constData(), 0700);
        receiver = std::make_unique<HandoverReceiver>([this] { return rec.Target(); });
        ASSERT_TRUE(receiver->Listen(folder.path()));
    }

    std::unique_ptr<QProcess> Send(const QString &argument)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CV_HANDOVER_ARGUMENT"), argument);
        environment.insert(QStringLiteral("CV_HANDOVER_FOLDER"), folder.path());
        return StartSecondInstance(QStringLiteral("HandoverChild.Send"), {}, environment);
    }

    void ExpectEndsWell(QProcess &process)
    {
        SpinUntil([&] { return process.state() == QProcess::NotRunning; }, 60000);
        EXPECT_EQ(process.state(), QProcess::NotRunning);
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
    }
};

TEST_F(HandoverProcesses, SecondInstanceHandsOverAndEnds)
{
    receiver->SetShown();
    auto second = Send(QStringLiteral("ssh://j%40corp.example:Tulip9Gx@far.example:2022?xterm&utf8"));
    ExpectEndsWell(*second);
    SpinUntil([&] { return !rec.opened.empty(); }, 5000);
    ASSERT_EQ(rec.opened.size(), 1u);
    EXPECT_EQ(rec.opened[0].host, QStringLiteral("far.example"));
    EXPECT_EQ(rec.opened[0].user, QStringLiteral("j@corp.example"));
    EXPECT_EQ(rec.opened[0].password, QStringLiteral("Tulip9Gx"));
    EXPECT_EQ(rec.opened[0].port, 2022u);
    EXPECT_EQ(rec.opened[0].terminaltype, 2);
    EXPECT_TRUE(rec.opened[0].flags & ProfileFlag::UTF8);
}

TEST_F(HandoverProcesses, TwoSendersAtOnceEachGetTheirOwnRequest)
{
    receiver->SetShown();
    auto a = Send(QStringLiteral("ssh://alice:first@a.example"));
    auto b = Send(QStringLiteral("telnet://bob:second@b.example:2323"));
    ExpectEndsWell(*a);
    ExpectEndsWell(*b);
    SpinUntil([&] { return rec.opened.size() >= 2; }, 5000);
    ASSERT_EQ(rec.opened.size(), 2u);
    std::set<QString> seen;
    for (const Opened &o : rec.opened)
        seen.insert(o.user + QLatin1Char(':') + o.password + QLatin1Char('@') + o.host + QLatin1Char(':') +
                    QString::number(o.port));
    EXPECT_EQ(seen, (std::set<QString>{QStringLiteral("alice:first@a.example:22"),
                                       QStringLiteral("bob:second@b.example:2323")}));
}

TEST_F(HandoverProcesses, RequestBeforeTheWindowShowsIsQueued)
{
    auto second = Send(QStringLiteral("profnum://12"));
    ExpectEndsWell(*second);
    SpinUntil([&] { return receiver->Pending() == 1; }, 5000);
    EXPECT_EQ(receiver->Pending(), 1u);
    EXPECT_TRUE(rec.ui.boxes.empty());
    receiver->SetShown();
    ASSERT_EQ(rec.ui.boxes.size(), 1u);
    EXPECT_EQ(rec.ui.boxes[0].text, QStringLiteral("Profile number invalid."));
}

TEST_F(HandoverProcesses, SocketIsGoneWhenTheReceiverIs)
{
    const QString path = receiver->SocketPath();
    struct stat st {};
    ASSERT_EQ(lstat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    receiver.reset();
    EXPECT_NE(lstat(QFile::encodeName(path).constData(), &st), 0);
}

TEST_F(HandoverProcesses, PeerOfAnotherUserIsNeverHeard)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    receiver->SetShown();
    // Only the folder keeps others out in real use; here it is opened so that
    // the peer check itself is what refuses.
    chmod(QFile::encodeName(folder.path()).constData(), 0755);
    chmod(QFile::encodeName(receiver->SocketPath()).constData(), 0777);
    QByteArray frame(8, '\0');
    const QByteArray record = EncodeProfileHandover(
        ProfileRecordFor(ParseCommandLineArgument(QStringLiteral("ssh://intruder@evil.example"))));
    frame[0] = char(WM_PROFILE_HANDOVER & 0xFF);
    frame[1] = char(WM_PROFILE_HANDOVER >> 8);
    frame[4] = char(record.size() & 0xFF);
    frame[5] = char(record.size() >> 8);
    frame += record;
    const QByteArray path = QFile::encodeName(receiver->SocketPath());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.constData(), size_t(path.size()));
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            _exit(3);
        (void)send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL);
        char answer[4];
        _exit(recv(fd, answer, sizeof answer, 0) <= 0 ? 0 : 1);
    }
    int status = -1;
    SpinUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 20000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's peer got an answer";
    QCoreApplication::processEvents();
    EXPECT_TRUE(rec.opened.empty());
    EXPECT_EQ(receiver->Pending(), 0u);
}

TEST(HandoverPasswords, HiddenFromTheProcessCommandLine)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CV_HANDOVER_HIDE"), QStringLiteral("1"));
    auto child = StartSecondInstance(QStringLiteral("HandoverChild.HidePasswords"),
                                     {QStringLiteral("ssh://joe:Tulip9Gx@host"), QStringLiteral("profile://a:b")},
                                     environment);
    SpinUntil([&] { return child->state() == QProcess::NotRunning; }, 60000);
    EXPECT_EQ(child->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child->exitCode(), 0);
}

} // namespace
