// The edited-file watcher: files opened from the loopback sshd with a
// recording open-with program, saved as editors save them, and uploaded back.
#include "support/ScpServer.h"
#include "scp/Monitorthread.h"
#include "scp/forms/frmSCPHandler.h"
#include "scp/forms/frmSCPTransfer.h"
#include "support/EventLoop.h"
#include "support/ScopedEnv.h"


using namespace scprig;

namespace {

using cvtest::ScopedEnv;

QByteArray Read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

} // namespace

// ---------------------------------------------------------------- opened files, edited and uploaded

class ScpWatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = TheServer();
        if (!server)
            GTEST_SKIP() << "no sshd to test against";
        engine = std::make_unique<TSCPHandlerForm>();
        UseQuietAskers(*engine, holder);
        engine->SetMaxTransfers(true, 2);
        engine->SetMaxTransfers(false, 2);
        profile = LoopbackProfile(*server);
        remote = server->work + QStringLiteral("/watch%1").arg(getpid());
        QDir().mkpath(remote);
        // The open-with program records each argument on a line.
        openwith = tools.filePath("open with.sh");
        WriteFile(openwith, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.log\"\n");
        ::chmod(QFile::encodeName(openwith).constData(), 0755);
    }
    void TearDown() override
    {
        if (engine) {
            EXPECT_TRUE(cvtest::WaitFor([&] { return AllClosed(); }, 30000));
            engine.reset();
        }
        FreeProfiles(profile);
        QDir(remote).removeRecursively();
        cvtest::Settle(10);
    }
    bool AllClosed() const { return scprig::AllClosed(*engine); }
    // The lines the open-with program has recorded so far.
    QStringList Opened() const
    {
        const QString log = QString::fromLocal8Bit(Read(openwith + ".log"));
        return log == "<unreadable>" ? QStringList() : log.split('\n', Qt::SkipEmptyParts);
    }
    // Opens a remote file as "&Open" with a program does; its local path.
    // The waits are generous: an 8 MiB download under the sanitizers on a
    // busy machine can take most of a minute.
    QString Open(const QString &name)
    {
        const qsizetype before = Opened().size();
        const size_t queued = engine->Queue(false).size();
        // A quoted program path with a blank stays whole.
        SCPRequest request = SCPRequest::Download(profile, remote + "/" + name, QString());
        request.openafter = true;
        request.openwith = '"' + openwith + '"';
        engine->AddTransfer(request);
        engine->StartTransfers();
        if (engine->Queue(false).size() == queued)
            return QString();
        const scptransfer *t = engine->Queue(false).back();
        EXPECT_TRUE(cvtest::WaitFor([&] { return Opened().size() > before; }, 60000)) << "state " << t->state;
        return t->localfile;
    }
    size_t Uploads() const { return engine->Queue(true).size(); }
    // Waits for the n-th upload (from 1) to end.
    bool Uploaded(size_t n)
    {
        return cvtest::WaitFor(
            [&] {
                return Uploads() >= n && IsFinalState(engine->Queue(true)[n - 1]->state) &&
                       !engine->Queue(true)[n - 1]->protocol;
            },
            60000);
    }

    Server *server = nullptr;
    QObject home;
    AppFormSocketHolder holder{&home};
    std::unique_ptr<TSCPHandlerForm> engine;
    _conprofile *profile = nullptr;
    QTemporaryDir tools;
    QString remote, openwith;
};

TEST_F(ScpWatcher, SavesGoBackToTheHost)
{
    WriteFile(remote + "/what?.txt", "original\n");
    const QString local = Open("what?.txt");
    ASSERT_FALSE(local.isEmpty());
    // Its own subfolder of the temporary folder, under its escaped name,
    // passed to the program as its one argument.
    EXPECT_EQ(Opened(), QStringList{local});
    EXPECT_TRUE(local.startsWith(FindTempFolder() + "/TMP")) << local.toStdString();
    EXPECT_TRUE(local.endsWith(".$$$/what%3F.txt")) << local.toStdString();
    EXPECT_EQ(Read(local), "original\n");
    // The download's own write is not taken for an edit: the first upload
    // below is the save's.

    // An editor that writes in place and closes.
    WriteFile(local, "edited in place\n");
    ASSERT_TRUE(Uploaded(1));
    EXPECT_EQ(engine->Queue(true)[0]->state, SCPState::Finished);
    EXPECT_EQ(Sha(remote + "/what?.txt"), Sha(local));

    // One that writes a new file and renames it over the old one.
    const QString saved = local + ".new";
    WriteFile(saved, "saved by rename\n");
    ASSERT_EQ(::rename(QFile::encodeName(saved).constData(), QFile::encodeName(local).constData()), 0);
    ASSERT_TRUE(Uploaded(2));
    EXPECT_EQ(Read(remote + "/what?.txt"), "saved by rename\n");

    // Two quick saves: the second finds the first upload still queued.
    WriteFile(local, "quick one\n");
    WriteFile(local, "quick two\n");
    ASSERT_TRUE(Uploaded(3));
    EXPECT_EQ(Read(remote + "/what?.txt"), "quick two\n");

    EXPECT_EQ(Uploads(), 3u);
}

TEST_F(ScpWatcher, AFileOpenedTwiceIsWatchedTwice)
{
    WriteFile(remote + "/twice", "original\n");
    const QString first = Open("twice");
    const QString again = Open("twice");
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(again.isEmpty());
    EXPECT_NE(QFileInfo(again).path(), QFileInfo(first).path());
    WriteFile(again, "second copy\n");
    ASSERT_TRUE(Uploaded(1));
    EXPECT_EQ(engine->Queue(true)[0]->localfile, again);
    EXPECT_EQ(Read(remote + "/twice"), "second copy\n");
    WriteFile(first, "first copy\n");
    ASSERT_TRUE(Uploaded(2));
    EXPECT_EQ(engine->Queue(true)[1]->localfile, first);
    EXPECT_EQ(Read(remote + "/twice"), "first copy\n");
}

TEST_F(ScpWatcher, TheProgramsOwnWritesAreNeverUploaded)
{
    {
        QFile big(remote + "/big");
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        big.resize(qint64(8) << 20);
    }
    WriteFile(remote + "/small", "small original\n");
    const QString bigSha = Sha(remote + "/big");
    const QString big = Open("big");
    const QString small = Open("small");
    ASSERT_FALSE(big.isEmpty());
    ASSERT_FALSE(small.isEmpty());

    // Restarted and cancelled half-way: the opened copy stays as it was,
    // and nothing of the cancelled one is left beside it.
    engine->RestartTransfer(false, 0);
    engine->StartTransfers();
    scptransfer *restarted = engine->Queue(false).back();
    ASSERT_TRUE(cvtest::WaitFor([&] { return restarted->filedone > 0; }, 60000));
    engine->CancelTransfer(false, int(engine->Queue(false).size()) - 1);
    ASSERT_TRUE(cvtest::WaitFor([&] { return !restarted->protocol; }, 60000));
    EXPECT_EQ(Sha(big), bigSha);
    EXPECT_EQ(QDir(QFileInfo(big).path()).entryList(QDir::Files | QDir::Hidden), QStringList{"big"});
    // Restarted to the end: the file is rewritten, and opened again.
    const qsizetype opens = Opened().size();
    engine->RestartTransfer(false, 1);
    engine->StartTransfers();
    ASSERT_TRUE(cvtest::WaitFor([&] { return Opened().size() > opens; }, 60000));

    // A save of the user's comes after all of that in the watcher's order:
    // when its upload is queued, those writes have been looked at.
    WriteFile(small, "small edited\n");
    ASSERT_TRUE(Uploaded(1));
    EXPECT_EQ(Uploads(), 1u);
    EXPECT_EQ(engine->Queue(true)[0]->localfile, small);
    EXPECT_EQ(Read(remote + "/small"), "small edited\n");
    EXPECT_EQ(Sha(remote + "/big"), bigSha);
}

TEST_F(ScpWatcher, WithoutAFolderNothingOpensUntilThereIsOne)
{
    WriteFile(remote + "/file", "content\n");
    {
        const ScopedEnv noData("XDG_DATA_HOME", QByteArray("/proc/version/x"));
        const ScopedEnv noHome("HOME", QByteArray());
        const ScopedEnv noTmp("TMP", QByteArray());
        const ScopedEnv noTemp("TEMP", QByteArray());
        EXPECT_EQ(Open("file"), QString());
        EXPECT_TRUE(engine->Queue(false).empty());
    }
    const QString local = Open("file");
    ASSERT_FALSE(local.isEmpty());

    // The folder deleted under the watcher: the next open makes it again,
    // with a watcher of its own.
    const QString temp = FindTempFolder();
    ASSERT_TRUE(QDir(temp).removeRecursively());
    ASSERT_TRUE(cvtest::WaitFor([&] { return !engine->Monitor()->Watching(); }));
    const QString reopened = Open("file");
    ASSERT_FALSE(reopened.isEmpty());
    WriteFile(reopened, "after the folder came back\n");
    ASSERT_TRUE(Uploaded(1));
    EXPECT_EQ(Read(remote + "/file"), "after the folder came back\n");
}
