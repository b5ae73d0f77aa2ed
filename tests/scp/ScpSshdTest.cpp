// The engine against OpenSSH's sshd on loopback running Debian's scp, and
// against a hostile source (a python3 program in scp's place), a user whose
// shell is nologin and one without scp on the PATH. One sshd serves the
// suite: each kind of peer listens on a port of its own.
#include "scp/Scphandler.h"

#include "core/Profile.h"
#include "protocols/Sshpubkey.h"
#include "core/Interactor.h"
#include "support/EventLoop.h"
#include "support/Peer.h"

#include "LazyServer.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QTemporaryDir>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

bool Run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Makes a local account once; true when it exists. Its password is "*"
// (none that works) rather than "!", which sshd takes for a locked account.
bool EnsureAccount(const char *name, const char *shell)
{
    if (getpwnam(name))
        return true;
    return geteuid() == 0 && Run("/usr/sbin/useradd", {"-M", "-d", "/nonexistent", "-p", "*", "-s", shell, name});
}

class QuietInteractor : public Interactor {
public:
    explicit QuietInteractor(SocketHolder *holder) : holder(holder) {}
    int AskUserName(const QString &, const QString &, _conprofile *) override { return 2; }
    int AskPassword(const QString &, const QString &, const QString &, _conprofile *) override { return 2; }
    int AskUserNameAndPassword(const QString &, const QString &, const QString &, _conprofile *) override
    {
        return 2;
    }
    int MessageBox(const QString &, const QString &, uint32_t) override { return ID::No; }
    void SetStatusText(const QString &) override {}
    int AskKeyboardInteractive(const QByteArray &, const QString &, std::vector<QByteArray> &,
                               const std::vector<uint8_t> &, const QByteArray &, QStringList &) override
    {
        return 2;
    }
    int AskProfilesPassword(QString &) override { return 2; }
    SocketHolder *GetSocketDispatcher() override { return holder; }
    int AskHostKeyMismatch(const QString &, const QString &, int, const QString &) override { return 2; }
    int AskHostKeyUnknown(const QString &, const QString &, int, const QString &) override
    {
        return HostKeyResult::ConnectOnce;
    }
    int AskKeyPassphrase(const QString &, const QString &, QString &) override { return 2; }
    void CloseSessionWindow() override {}

private:
    SocketHolder *holder;
};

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
)PY";

// One sshd for every test here, with a port per kind of peer.
struct Server {
    QTemporaryDir keys; // readable by every account: sshd reads keys as the user
    std::unique_ptr<cvtest::Peer> peer;
    quint16 plain = 0, fake = 0, noScp = 0, inFolder = 0;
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
        // Small keys and the small group keep each log-in quick: these tests
        // are about what runs after it.
        if (!Run("/usr/bin/ssh-keygen", {"-q", "-t", "rsa", "-b", "1024", "-N", "", "-f", peer->path("host")}) ||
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
                    "HostKey %5/host\nPidFile %5/sshd.pid\nStrictModes no\nPermitRootLogin yes\nUsePAM no\n"
                    "AuthorizedKeysFile %6/authorized_keys\nPasswordAuthentication no\n"
                    "HostKeyAlgorithms +ssh-rsa\nPubkeyAcceptedAlgorithms +ssh-rsa\n"
                    "KexAlgorithms +diffie-hellman-group1-sha1,diffie-hellman-group14-sha1\nLogLevel ERROR\n"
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
    bool Running() const { return peer && peer->running(); }
};

using ServerEnvironment = cvtest::LazyServer<Server>;
auto *const Servers = static_cast<ServerEnvironment *>(::testing::AddGlobalTestEnvironment(new ServerEnvironment));

Server *TheServer() { return Servers->Get(); }

QString Sha(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<unreadable>");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return QString::fromLatin1(hash.result().toHex());
}

// Every entry below a folder with its content's hash ("/" for folders).
QStringList Listing(const QString &root)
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

void WriteFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

class ScpSshd : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = TheServer();
        if (!server)
            GTEST_SKIP() << "no sshd to test against";
        handler = std::make_unique<SCPHandler>();
        handler->SetMaxTransfers(true, 1);
        handler->SetMaxTransfers(false, 1);
        handler->NewInteractor = [this]() -> Interactor * { return new QuietInteractor(&holder); };
        handler->GetSocketHolder = [this]() -> SocketHolder * { return &holder; };
        profile = NewProfile(true);
        profile->name = QStringLiteral("loopback");
        profile->host = QStringLiteral("127.0.0.1");
        profile->port = server->plain;
        profile->username = QStringLiteral("root");
        profile->authtype = 1;
        profile->ssh2keyid = uint32_t(server->keyId);
        profile->compresslevel = 0;
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    }
    void TearDown() override
    {
        if (handler) {
            EXPECT_TRUE(cvtest::WaitFor([&] { return AllClosed(); }, 30000));
        }
        handler.reset();
        FreeProfiles(profile);
        cvtest::Settle(10);
    }
    bool AllClosed() const
    {
        for (const bool send : {true, false})
            for (const scptransfer *t : handler->Queue(send))
                if (t->protocol)
                    return false;
        return true;
    }
    scptransfer *Transfer(bool send, int index) const { return handler->Queue(send)[size_t(index)]; }
    void Queue(bool download, const QString &source, const QString &destination)
    {
        handler->AddTransfer(profile, source, false, QString(), false, nullptr, download, 0, download ? 0 : -1,
                             destination);
    }
    // Runs one transfer to its end; its final state.
    int32_t RunOne(bool download, const QString &source, const QString &destination)
    {
        Queue(download, source, destination);
        handler->StartTransfers();
        scptransfer *t = handler->Queue(!download).back();
        EXPECT_TRUE(cvtest::WaitFor([&] { return IsFinalState(t->state) && !t->protocol; }, 20000))
            << "state " << t->state;
        return t->state;
    }

    Server *server = nullptr;
    QObject home;
    AppFormSocketHolder holder{&home};
    std::unique_ptr<SCPHandler> handler;
    _conprofile *profile = nullptr;
    QTemporaryDir dir;
};

} // namespace

TEST_F(ScpSshd, ATreeGoesUpAndComesBackTheSame)
{
    const QString local = dir.filePath("tree");
    const QStringList folders = {"tree/level one/level 'two'/three", "tree/empty folder"};
    for (const QString &folder : folders)
        QDir().mkpath(dir.filePath(folder));
    WriteFile(local + "/blank name.txt", QByteArray(100000, 'b'));
    WriteFile(local + "/level one/it's", "quote");
    WriteFile(local + "/level one/$(touch pwned)", "dollar");
    WriteFile(local + "/level one/level 'two'/`id`", "backquote");
    WriteFile(local + "/level one/level 'two'/three/p%3Aq", "colon");
    WriteFile(local + "/level one/level 'two'/three/what%3F", "question");
    WriteFile(local + "/level one/level 'two'/three/empty", QByteArray());
    const QString remote = server->work + "/up " + QString::number(getpid());
    QDir(remote).removeRecursively();
    QDir().mkpath(remote);

    ASSERT_EQ(RunOne(false, local, remote), SCPState::Finished) << Transfer(true, 0)->servererror.toStdString();
    // Local "%3A" and "%3F" name remote ":" and "?".
    EXPECT_TRUE(QFile::exists(remote + "/tree/level one/level 'two'/three/p:q"));
    EXPECT_TRUE(QFile::exists(remote + "/tree/level one/level 'two'/three/what?"));
    EXPECT_FALSE(QFile::exists(remote + "/tree/level one/pwned"));

    const QString back = dir.filePath("back");
    QDir().mkpath(back);
    ASSERT_EQ(RunOne(true, remote + "/tree", back), SCPState::Finished) << Transfer(false, 0)->servererror.toStdString();
    EXPECT_EQ(Listing(back + "/tree"), Listing(local));
    EXPECT_EQ(Listing(local).size(), 11);
    EXPECT_EQ(Transfer(false, 0)->totaldone, 100000u + 5 + 6 + 9 + 5 + 8);
    QDir(remote).removeRecursively();
}

TEST_F(ScpSshd, APathStartingWithADashIsNoOption)
{
    const QString name = QStringLiteral("-dash%1").arg(getpid());
    WriteFile(server->work + "/" + name, "dash");
    profile->port = server->inFolder;
    EXPECT_EQ(RunOne(true, name, dir.path()), SCPState::Finished) << Transfer(false, 0)->servererror.toStdString();
    EXPECT_EQ(Sha(dir.filePath(name)), Sha(server->work + "/" + name));
    QFile::remove(server->work + "/" + name);
}

TEST_F(ScpSshd, AnUnreadableFileMidFolderEndsWithItsText)
{
    if (!EnsureAccount("cvscpuser", "/bin/sh"))
        GTEST_SKIP() << "no second account";
    const QString remote = server->work + QStringLiteral("/unreadable%1").arg(getpid());
    QDir().mkpath(remote + "/d");
    WriteFile(remote + "/d/locked", "secret");
    ::chmod(QFile::encodeName(remote + "/d/locked").constData(), 0);
    ::chmod(QFile::encodeName(remote).constData(), 0755);
    ::chmod(QFile::encodeName(remote + "/d").constData(), 0755);
    profile->username = QStringLiteral("cvscpuser");
    EXPECT_EQ(RunOne(true, remote + "/d", dir.path()), SCPState::ServerError);
    EXPECT_TRUE(Transfer(false, 0)->servererror.contains("Permission denied")) << Transfer(false, 0)->servererror.toStdString();
    QDir(remote).removeRecursively();
}

TEST_F(ScpSshd, LimitsPauseAndStartQueuedTransfers)
{
    const QString remote = server->work + QStringLiteral("/limits%1").arg(getpid());
    QDir().mkpath(remote);
    for (const char *name : {"1", "2", "3"})
        WriteFile(remote + "/" + name, QByteArray(1000, *name));
    handler->SetMaxTransfers(false, 0);
    for (const char *name : {"1", "2", "3"})
        Queue(true, remote + "/" + name, dir.path());
    handler->StartTransfers();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Transfer(false, i)->state, SCPState::Queued);
    // The one slot goes to the first; its end starts the second.
    handler->SetMaxTransfers(false, 1);
    EXPECT_EQ(Transfer(false, 0)->state, SCPState::Connecting);
    EXPECT_EQ(Transfer(false, 1)->state, SCPState::Queued);
    ASSERT_TRUE(cvtest::WaitFor([&] { return IsFinalState(Transfer(false, 0)->state); }));
    ASSERT_TRUE(cvtest::WaitFor([&] { return Transfer(false, 1)->state != SCPState::Queued; }));
    EXPECT_EQ(Transfer(false, 2)->state, SCPState::Queued);
    handler->SetMaxTransfers(false, 2);
    EXPECT_NE(Transfer(false, 2)->state, SCPState::Queued);
    ASSERT_TRUE(cvtest::WaitFor([&] { return AllClosed(); }));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Transfer(false, i)->state, SCPState::Finished);
    QDir(remote).removeRecursively();
}

TEST_F(ScpSshd, CancelQueuedAndRunning)
{
    const QString remote = server->work + QStringLiteral("/big%1").arg(getpid());
    {
        QFile big(remote);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        big.resize(qint64(1) << 30);
    }
    Queue(true, remote, dir.path());
    Queue(true, remote, dir.filePath("never"));
    Queue(true, remote, dir.filePath("never"));
    handler->StartTransfers();
    handler->CancelTransfer(false, 1);
    EXPECT_EQ(Transfer(false, 1)->state, SCPState::Cancelled);
    ASSERT_TRUE(cvtest::WaitFor([&] { return Transfer(false, 0)->filedone > 0; }));
    handler->CancelTransfer(false, 0);
    EXPECT_EQ(Transfer(false, 0)->state, SCPState::Cancelled);
    EXPECT_TRUE(cvtest::WaitFor([&] { return !Transfer(false, 0)->protocol; }));
    // The freed slot went to the third; the cancelled queued one never ran.
    EXPECT_NE(Transfer(false, 2)->state, SCPState::Queued);
    handler->CancelTransfer(false, 2);
    EXPECT_EQ(Transfer(false, 1)->state, SCPState::Cancelled);
    EXPECT_EQ(Transfer(false, 1)->filesopened, 0u);
    QFile::remove(remote);
}

TEST_F(ScpSshd, RestartingAFolderUploadSendsTheSameFolder)
{
    const QString local = dir.filePath("again");
    QDir().mkpath(local + "/in");
    WriteFile(local + "/in/f", "first");
    const QString remote = server->work + QStringLiteral("/restart%1").arg(getpid());
    QDir().mkpath(remote);
    ASSERT_EQ(RunOne(false, local, remote), SCPState::Finished);
    WriteFile(local + "/in/f", "second");
    handler->RestartTransfer(true, 0);
    handler->StartTransfers();
    ASSERT_EQ(handler->Queue(true).size(), 2u);
    ASSERT_TRUE(cvtest::WaitFor([&] { return IsFinalState(Transfer(true, 1)->state) && !Transfer(true, 1)->protocol; }));
    EXPECT_EQ(Transfer(true, 1)->state, SCPState::Finished);
    EXPECT_EQ(Listing(remote), (QStringList{"again/", "again/in/", "again/in/f " + Sha(local + "/in/f")}));
    QDir(remote).removeRecursively();
}

TEST_F(ScpSshd, ConnectionFailuresAreFinalStates)
{
    profile->host = QStringLiteral("no-such-host.invalid");
    EXPECT_EQ(RunOne(true, "/etc/hostname", dir.path()), SCPState::LookupFailed);
    profile->host = QStringLiteral("127.0.0.1");
    profile->port = cvtest::FreePort();
    EXPECT_EQ(RunOne(true, "/etc/hostname", dir.path()), SCPState::ConnectionRefused);
}

TEST_F(ScpSshd, WithoutScpOrWithoutAShellNothingFinishes)
{
    profile->port = server->noScp;
    EXPECT_EQ(RunOne(true, "/etc/hostname", dir.path()), SCPState::Incomplete);
    EXPECT_TRUE(Transfer(false, 0)->servererror.contains("not found")) << Transfer(false, 0)->servererror.toStdString();
    const QString source = dir.filePath("up");
    WriteFile(source, "x");
    EXPECT_EQ(RunOne(false, source, "/tmp"), SCPState::Incomplete);

    if (!EnsureAccount("cvscpnologin", "/usr/sbin/nologin"))
        GTEST_SKIP() << "no nologin account";
    profile->port = server->plain;
    profile->username = QStringLiteral("cvscpnologin");
    EXPECT_NE(RunOne(true, "/etc/hostname", dir.filePath("nologin")), SCPState::Finished);
    EXPECT_FALSE(QFile::exists(dir.filePath("nologin")));
    EXPECT_NE(RunOne(false, source, "/tmp"), SCPState::Finished);
}

TEST_F(ScpSshd, HostileSources)
{
    profile->port = server->fake;
    const struct {
        const char *scenario;
        int32_t state;
        const char *file;
        QByteArray content;
        const char *error;
    } cases[] = {
        {"greeting", SCPState::Finished, "greeting", "hi", nullptr},
        {"stderr", SCPState::Finished, "stderr", "abcdef", nullptr},
        {"other", SCPState::ServerError, nullptr, {}, "C0644 1 evil"},
        {"endbyte", SCPState::ServerError, "endbyte", "x", "scp: endbyte: read error"},
    };
    int index = 0;
    for (const auto &c : cases) {
        const QString into = dir.filePath(c.scenario);
        QDir().mkpath(into);
        EXPECT_EQ(RunOne(true, c.scenario, into), c.state) << c.scenario;
        const scptransfer *t = Transfer(false, index++);
        if (c.file) {
            QFile f(into + "/" + c.file);
            EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << c.scenario;
            EXPECT_EQ(f.readAll(), c.content) << c.scenario;
        }
        if (c.error) {
            EXPECT_EQ(t->servererror, QString::fromUtf8(c.error)) << c.scenario;
        }
    }
    // Nothing was written beside the destinations.
    QStringList top = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    top.sort();
    EXPECT_EQ(top, (QStringList{"endbyte", "greeting", "other", "stderr"}));
}
