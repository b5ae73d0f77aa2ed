// The engine against OpenSSH's sshd on loopback running Debian's scp, and
// against a hostile source (a python3 program in scp's place), a user whose
// shell is nologin and one without scp on the PATH. One sshd serves the
// suite: each kind of peer listens on a port of its own.
#include "scp/Scphandler.h"

#include "ScpServer.h"
#include "support/EventLoop.h"

#include <QObject>

using namespace scprig;

namespace {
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
        UseQuietAskers(*handler, holder);
        profile = LoopbackProfile(*server);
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
    bool AllClosed() const { return scprig::AllClosed(*handler); }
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
