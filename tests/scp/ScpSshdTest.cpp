// The engine against OpenSSH's sshd on loopback running Debian's scp, and
// against a hostile source (a python3 program in scp's place), a user whose
// shell is nologin and one without scp on the PATH. One sshd serves the
// suite: each kind of peer listens on a port of its own.
#include "scp/Scphandler.h"

#include "support/ScpServer.h"
#include "support/EventLoop.h"

#include <QObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace scprig;

namespace {

// Log-in and transfers against sshd under a sanitizer slow down a lot on a
// loaded machine: waits are generous, never a measure of speed.
constexpr int SshdWait = 60000;
// A fixture per test: its own engine, socket holder, profile and local folder, all talking to the
// one shared sshd. A test picks the kind of peer by changing the profile's port, host or username
// before it queues. The flags run opposite ways: Queue and RunOne take "download", while Transfer
// and the handler's own calls take "send", so a download is Queue(true, ...) and then
// Transfer(false, ...).
class ScpSshd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // gtest calls TearDown after a skip too, so a null server leaves handler and profile null
        // there.
        server = TheServer();
        if (!server)
            GTEST_SKIP() << "no sshd to test against";
        handler = std::make_unique<SCPHandler>();
        // One slot each way makes the order of transfers predictable: a second one queued in the
        // same direction has to wait for the first.
        handler->SetMaxTransfers(true, 1);
        handler->SetMaxTransfers(false, 1);
        UseQuietAskers(*handler, holder);
        profile = LoopbackProfile(*server);
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    }
    void TearDown() override
    {
        // The handler is null after a skipped SetUp, and also in the test that destroys the engine
        // itself.
        if (handler) {
            // An EXPECT, so that the clean-up below still runs when a connection refuses to close.
            EXPECT_TRUE(cvtest::WaitFor([&] { return AllClosed(); }, 30000));
        }
        // The engine goes before the profile, since its requests were built from that pointer.
        handler.reset();
        FreeProfiles(profile);
        cvtest::Settle(10);
    }
    // The qualified name is needed: a plain AllClosed inside the class finds this member, which
    // takes no argument.
    bool AllClosed() const { return scprig::AllClosed(*handler); }
    // The index counts from the oldest entry of that direction's queue and must exist. Entries
    // stay after their transfer has ended, so a test's second download is index 1.
    scptransfer *Transfer(bool send, int index) const { return handler->Queue(send)[size_t(index)]; }
    // Only adds the request; a test calls StartTransfers itself once its queue is complete.
    void Queue(bool download, const QString &source, const QString &destination)
    {
        handler->AddTransfer(download ? SCPRequest::Download(profile, source, destination)
                                      : SCPRequest::Upload(profile, source, destination));
    }
    // A 1 GiB file of zeros (sparse): a transfer of it is still under way
    // when the test acts on it.
    static bool MakeGibibyteFile(const QString &path)
    {
        // 1 << 30 is 1073741824 bytes. False means that the open or the resize failed, so callers
        // assert the result before they wait for progress.
        QFile big(path);
        return big.open(QIODevice::WriteOnly) && big.resize(qint64(1) << 30);
    }
    // Runs one transfer to its end; its final state.
    int32_t RunOne(bool download, const QString &source, const QString &destination)
    {
        // A new request goes to the end of its queue, which is why back() below is the one just
        // added. That holds only for a request the engine accepts: with an empty source or
        // destination nothing is queued, so such cases must not come through here.
        Queue(download, source, destination);
        handler->StartTransfers();
        scptransfer *t = handler->Queue(!download).back();
        // A final state alone is not enough: the connection can outlive it, and a test's next
        // transfer needs the slot and a quiet peer. On a timeout the check fails but the state is
        // still returned, so the caller's comparison shows where the transfer stood.
        EXPECT_TRUE(cvtest::WaitFor([&] { return IsFinalState(t->state) && !t->protocol; }, SshdWait))
            << "state " << t->state;
        return t->state;
    }

    // Borrowed from the suite; the fixture never deletes it.
    Server *server = nullptr;
    QObject home;
    // Members are destroyed in reverse order, so the handler, declared after the holder, goes
    // first even when TearDown did not reset it.
    AppFormSocketHolder holder{&home};
    std::unique_ptr<SCPHandler> handler;
    _conprofile *profile = nullptr;
    QTemporaryDir dir;
};

} // namespace

// Sends a tree whose names contain blanks, quotes, a command substitution and backquotes, then
// fetches it into another folder and compares both listings. A name that a shell on the way had
// split or expanded would be missing or different.
TEST_F(ScpSshd, ATreeGoesUpAndComesBackTheSame)
{
    const QString local = dir.filePath("tree");
    // mkpath makes the parents too, so the first path gives three nested folders. The second stays
    // without a file and arrives only if folders are sent in their own right.
    const QStringList folders = {"tree/level one/level 'two'/three", "tree/empty folder"};
    for (const QString &folder : folders)
        QDir().mkpath(dir.filePath(folder));
    WriteFile(local + "/blank name.txt", QByteArray(100000, 'b'));
    WriteFile(local + "/level one/it's", "quote");
    WriteFile(local + "/level one/$(touch pwned)", "dollar");
    WriteFile(local + "/level one/level 'two'/`id`", "backquote");
    WriteFile(local + "/level one/level 'two'/three/p%3Aq", "colon");
    WriteFile(local + "/level one/level 'two'/three/what%3F", "question");
    // An empty file carries no data, yet it must be created on both ways.
    WriteFile(local + "/level one/level 'two'/three/empty", QByteArray());
    // The process id keeps runs that share the work folder apart, and what an earlier run with the
    // same id left is removed first.
    const QString remote = server->work + "/up " + QString::number(getpid());
    QDir(remote).removeRecursively();
    QDir().mkpath(remote);

    ASSERT_EQ(RunOne(false, local, remote), SCPState::Finished) << Transfer(true, 0)->servererror.toStdString();
    // Local "%3A" and "%3F" name remote ":" and "?".
    EXPECT_TRUE(QFile::exists(remote + "/tree/level one/level 'two'/three/p:q"));
    EXPECT_TRUE(QFile::exists(remote + "/tree/level one/level 'two'/three/what?"));
    // This file would exist if the name "$(touch pwned)" had been run as a command in that folder.
    EXPECT_FALSE(QFile::exists(remote + "/tree/level one/pwned"));

    const QString back = dir.filePath("back");
    QDir().mkpath(back);
    ASSERT_EQ(RunOne(true, remote + "/tree", back), SCPState::Finished) << Transfer(false, 0)->servererror.toStdString();
    // Equal listings also show that the way back turns ":" and "?" into "%3A" and "%3F" again, as
    // the local names have them.
    EXPECT_EQ(Listing(back + "/tree"), Listing(local));
    // Four folders (level one, level 'two', three, empty folder) and seven files; "tree" itself is
    // not counted. Without this number two empty listings would pass as equal.
    EXPECT_EQ(Listing(local).size(), 11);
    // The sizes of the files in the order written above: 100000 + 5 + 6 + 9 + 5 + 8 = 100033, with
    // the empty file adding nothing.
    EXPECT_EQ(Transfer(false, 0)->totaldone, 100000u + 5 + 6 + 9 + 5 + 8);
    QDir(remote).removeRecursively();
}

// An absolute path begins with a slash and could never be taken for an option. The test therefore
// uses the port whose commands run in the work folder and asks for a bare name such as "-dash123".
TEST_F(ScpSshd, APathStartingWithADashIsNoOption)
{
    const QString name = QStringLiteral("-dash%1").arg(getpid());
    WriteFile(server->work + "/" + name, "dash");
    profile->port = server->inFolder;
    EXPECT_EQ(RunOne(true, name, dir.path()), SCPState::Finished) << Transfer(false, 0)->servererror.toStdString();
    EXPECT_EQ(Sha(dir.filePath(name)), Sha(server->work + "/" + name));
    QFile::remove(server->work + "/" + name);
}

// A server that says it runs on Windows gets the transfer's path in double
// quotes, and a path its command line would not read literally is never
// sent: the transfer ends with a text that names it.
TEST_F(ScpSshd, AWindowsServerGetsDoubleQuotedPathsOrNone)
{
    // The log is compared as a whole at the end, so lines from earlier must go first.
    QFile::remove(server->windowsLog);
    // A log that does not exist yet reads as an empty string, the same as no command sent.
    const auto CommandsSent = [&] {
        QFile log(server->windowsLog);
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    };
    profile->port = server->windowsPort;
    const QString name = QStringLiteral("win file %1").arg(getpid());
    WriteFile(server->work + "/" + name, "windows");
    ASSERT_EQ(RunOne(true, server->work + "/" + name, dir.path()), SCPState::Finished)
        << Transfer(false, 0)->servererror.toStdString() << " " << CommandsSent().toStdString();
    EXPECT_EQ(Sha(dir.filePath(name)), Sha(server->work + "/" + name));

    // The per cent sign is the point of this name: cmd expands %...% even between double quotes,
    // so quoting cannot make the path literal.
    const QString folder = server->work + QStringLiteral("/50% ") + QString::number(getpid());
    QDir().mkpath(folder);
    WriteFile(dir.filePath("up"), "up");
    EXPECT_EQ(RunOne(false, dir.filePath("up"), folder), SCPState::ServerError);
    EXPECT_TRUE(Transfer(true, 0)->servererror.contains(folder)) << Transfer(true, 0)->servererror.toStdString();
    EXPECT_FALSE(QFile::exists(folder + "/up"));

    // One line for two transfers: the download's command in double quotes, and nothing at all for
    // the upload into the "50%" folder.
    EXPECT_EQ(CommandsSent(),
              QStringLiteral("scp -f -r \"") + server->work + "/" + name + QStringLiteral("\"\n"));
    QFile::remove(server->work + "/" + name);
    QDir(folder).removeRecursively();
}

TEST_F(ScpSshd, AnUnreadableFileMidFolderEndsWithItsText)
{
    // A second account is needed because root reads a file whatever its mode, so mode 0 would stop
    // nothing.
    if (!EnsureAccount("cvscpuser", "/bin/sh"))
        GTEST_SKIP() << "no second account";
    // The two folders are opened to everyone below, which leaves the locked file as the only thing
    // that can fail: the listing works and the error comes in the middle of the transfer.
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

// A pipe without a writer blocks whoever opens it plainly for reading. The upload has to give up
// on it with an error instead of hanging, and failedfile must hold the full local path.
TEST_F(ScpSshd, AFolderUploadStopsAtALocalFileItCannotOpenAndNamesIt)
{
    const QString local = dir.filePath("with pipe");
    QDir().mkpath(local);
    WriteFile(local + "/plain", "plain");
    ASSERT_EQ(::mkfifo(QFile::encodeName(local + "/pipe").constData(), 0644), 0);
    const QString remote = server->work + QStringLiteral("/pipe%1").arg(getpid());
    QDir().mkpath(remote);
    EXPECT_EQ(RunOne(false, local, remote), SCPState::LocalFileFailed);
    EXPECT_EQ(Transfer(true, 0)->failedfile, local + "/pipe");
    QDir(remote).removeRecursively();
}

TEST_F(ScpSshd, LimitsPauseAndStartQueuedTransfers)
{
    const QString remote = server->work + QStringLiteral("/limits%1").arg(getpid());
    QDir().mkpath(remote);
    // Each file is filled with its own digit: "2" holds a thousand times the character 2.
    for (const char *name : {"1", "2", "3"})
        WriteFile(remote + "/" + name, QByteArray(1000, *name));
    // A limit of 0 is a pause: StartTransfers below must leave all three queued.
    handler->SetMaxTransfers(false, 0);
    for (const char *name : {"1", "2", "3"})
        Queue(true, remote + "/" + name, dir.path());
    handler->StartTransfers();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Transfer(false, i)->state, SCPState::Queued);
    // The one slot goes to the first; its end starts the second.
    handler->SetMaxTransfers(false, 1);
    // No event loop has run since the limit was raised, so SetMaxTransfers itself must have
    // started the first transfer, without another StartTransfers.
    EXPECT_EQ(Transfer(false, 0)->state, SCPState::Connecting);
    EXPECT_EQ(Transfer(false, 1)->state, SCPState::Queued);
    ASSERT_TRUE(cvtest::WaitFor([&] { return IsFinalState(Transfer(false, 0)->state); }, SshdWait));
    // A wait of its own, because the second may start a little after the first reaches its final
    // state.
    ASSERT_TRUE(cvtest::WaitFor([&] { return Transfer(false, 1)->state != SCPState::Queued; }, SshdWait));
    EXPECT_EQ(Transfer(false, 2)->state, SCPState::Queued);
    // Raising the limit starts the third at once. Its exact state is left open; it only must have
    // left the queue.
    handler->SetMaxTransfers(false, 2);
    EXPECT_NE(Transfer(false, 2)->state, SCPState::Queued);
    ASSERT_TRUE(cvtest::WaitFor([&] { return AllClosed(); }, SshdWait));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Transfer(false, i)->state, SCPState::Finished);
    QDir(remote).removeRecursively();
}

TEST_F(ScpSshd, CancelQueuedAndRunning)
{
    const QString remote = server->work + QStringLiteral("/big%1").arg(getpid());
    ASSERT_TRUE(MakeGibibyteFile(remote));
    // The file a cancelled download would have replaced stays as it was.
    const QString name = QFileInfo(remote).fileName();
    // The first download aims at this existing file, while the other two go to a path "never" that
    // must not come into being.
    WriteFile(dir.filePath(name), "old");
    Queue(true, remote, dir.path());
    Queue(true, remote, dir.filePath("never"));
    Queue(true, remote, dir.filePath("never"));
    handler->StartTransfers();
    // Cancelled while it waits for the only slot, so it has no connection to close.
    handler->CancelTransfer(false, 1);
    EXPECT_EQ(Transfer(false, 1)->state, SCPState::Cancelled);
    // Bytes must have arrived before the cancel, or the test would not cover a download that is
    // partly written.
    ASSERT_TRUE(cvtest::WaitFor([&] { return Transfer(false, 0)->filedone > 0; }, SshdWait));
    handler->CancelTransfer(false, 0);
    EXPECT_EQ(Transfer(false, 0)->state, SCPState::Cancelled);
    EXPECT_TRUE(cvtest::WaitFor([&] { return !Transfer(false, 0)->protocol; }, SshdWait));
    // The freed slot went to the third; the cancelled queued one never ran.
    EXPECT_NE(Transfer(false, 2)->state, SCPState::Queued);
    // Stops the third before it can bring its gibibyte into "never".
    handler->CancelTransfer(false, 2);
    // Looked at again now that a slot has become free: a cancelled entry must not be picked up
    // from the queue.
    EXPECT_EQ(Transfer(false, 1)->state, SCPState::Cancelled);
    EXPECT_EQ(Transfer(false, 1)->filesopened, 0u);
    // Hidden entries are listed too, so a partial file left under a dotted name would show up.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{name});
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "old");
    QFile::remove(remote);
}

// A peer that takes the connection and never says a word: the transfer's
// connection stays in its set-up for as long as the peer likes.
TEST_F(ScpSshd, CancellingWhileConnectingClosesTheConnectionAtOnce)
{
    // Non-blocking, because accept4 is polled inside the wait below. A blocking accept would stop
    // the event loop in which the client is to connect.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one and getsockname reads it back for the profile.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    profile->port = ntohs(address.sin_port);
    Queue(true, "/etc/hostname", dir.path());
    handler->StartTransfers();
    int peer = -1;
    ASSERT_TRUE(cvtest::WaitFor([&] { return (peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }));
    handler->CancelTransfer(false, 0);
    EXPECT_EQ(Transfer(false, 0)->state, SCPState::Cancelled);
    // Null straight after the cancel, with no event loop in between. The test of a running
    // transfer has to wait for this.
    EXPECT_EQ(Transfer(false, 0)->protocol, nullptr);
    // The peer sees the end (whatever the client said before it).
    EXPECT_TRUE(cvtest::WaitFor([&] {
        char scratch[256];
        // 0 means the client closed its side. Bytes sent before that are read and dropped in
        // rounds of up to 256, and -1 means nothing has come yet, so both go round again.
        return ::recv(peer, scratch, sizeof scratch, MSG_DONTWAIT) == 0;
    }));
    // Checked again after the loop has run: the end of the connection must not turn the cancel
    // into a failure.
    EXPECT_EQ(Transfer(false, 0)->state, SCPState::Cancelled);
    ::close(peer);
    ::close(listener);
}

// A download under way when the program ends: its connection closes with
// the engine, and the file it would have replaced stays as it was.
TEST_F(ScpSshd, EndingTheProgramMidDownloadLeavesTheOldFile)
{
    const QString remote = server->work + QStringLiteral("/exit%1").arg(getpid());
    ASSERT_TRUE(MakeGibibyteFile(remote));
    const QString name = QFileInfo(remote).fileName();
    WriteFile(dir.filePath(name), "old");
    Queue(true, remote, dir.path());
    handler->StartTransfers();
    ASSERT_TRUE(cvtest::WaitFor([&] { return Transfer(false, 0)->filedone > 0; }, SshdWait));
    // Destroys the engine with the download running, in place of TearDown, which then finds no
    // handler and skips its wait.
    handler.reset();
    // Checked before the event loop runs again, so the partial data must be gone by the time the
    // destructor returns.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{name});
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "old");
    // No connection of the engine that went is left behind.
    EXPECT_TRUE(cvtest::WaitFor([&] { return holder.EntryCount() == 0; }, SshdWait));
    QFile::remove(remote);
}

TEST_F(ScpSshd, ATransferWithoutSourceOrDestinationIsNeverQueued)
{
    WriteFile(dir.filePath("up"), "x");
    // Each direction lacks its destination once and its source once. AddTransfer has to drop all
    // four, since both queues are still empty after StartTransfers.
    Queue(true, "/etc/hostname", QString());
    Queue(false, dir.filePath("up"), QString());
    Queue(true, QString(), dir.path());
    Queue(false, QString(), "/tmp");
    handler->StartTransfers();
    EXPECT_TRUE(handler->Queue(true).empty());
    EXPECT_TRUE(handler->Queue(false).empty());
}

TEST_F(ScpSshd, RestartingAFolderUploadSendsTheSameFolder)
{
    const QString local = dir.filePath("again");
    QDir().mkpath(local + "/in");
    WriteFile(local + "/in/f", "first");
    const QString remote = server->work + QStringLiteral("/restart%1").arg(getpid());
    QDir().mkpath(remote);
    ASSERT_EQ(RunOne(false, local, remote), SCPState::Finished);
    // Other content under the same name, so the checksum tells whether the second run really sent
    // the file again.
    WriteFile(local + "/in/f", "second");
    handler->RestartTransfer(true, 0);
    handler->StartTransfers();
    // The restart adds an entry at the end and leaves the finished one at index 0.
    ASSERT_EQ(handler->Queue(true).size(), 2u);
    ASSERT_TRUE(cvtest::WaitFor([&] { return IsFinalState(Transfer(true, 1)->state) && !Transfer(true, 1)->protocol; }, SshdWait));
    EXPECT_EQ(Transfer(true, 1)->state, SCPState::Finished);
    // The exact listing rules out a second level such as "again/again/in/f", which would appear if
    // the restart took the wrong remote folder as its destination.
    EXPECT_EQ(Listing(remote), (QStringList{"again/", "again/in/", "again/in/f " + Sha(local + "/in/f")}));
    QDir(remote).removeRecursively();
}

TEST_F(ScpSshd, ConnectionFailuresAreFinalStates)
{
    // The top-level domain "invalid" is reserved and never resolves.
    profile->host = QStringLiteral("no-such-host.invalid");
    EXPECT_EQ(RunOne(true, "/etc/hostname", dir.path()), SCPState::LookupFailed);
    profile->host = QStringLiteral("127.0.0.1");
    // A free port has no listener, so loopback refuses the connection at once.
    profile->port = cvtest::FreePort();
    EXPECT_EQ(RunOne(true, "/etc/hostname", dir.path()), SCPState::ConnectionRefused);
}

TEST_F(ScpSshd, WithoutScpOrWithoutAShellNothingFinishes)
{
    profile->port = server->noScp;
    EXPECT_EQ(RunOne(true, "/etc/hostname", dir.path()), SCPState::Incomplete);
    // The shell's own complaint must reach the user as the transfer's error text.
    EXPECT_TRUE(Transfer(false, 0)->servererror.contains("not found")) << Transfer(false, 0)->servererror.toStdString();
    const QString source = dir.filePath("up");
    WriteFile(source, "x");
    EXPECT_EQ(RunOne(false, source, "/tmp"), SCPState::Incomplete);

    // A skip here comes after the checks without scp, which have already counted.
    if (!EnsureAccount("cvscpnologin", "/usr/sbin/nologin"))
        GTEST_SKIP() << "no nologin account";
    profile->port = server->plain;
    profile->username = QStringLiteral("cvscpnologin");
    // Only success is ruled out; the state in which such a log-in ends is left open.
    EXPECT_NE(RunOne(true, "/etc/hostname", dir.filePath("nologin")), SCPState::Finished);
    EXPECT_FALSE(QFile::exists(dir.filePath("nologin")));
    EXPECT_NE(RunOne(false, source, "/tmp"), SCPState::Finished);
}

// The source path is the scenario's name, which tells the program in scp's place how to behave.
// Each case has a destination folder of its own, so a stray file can be traced to its case.
TEST_F(ScpSshd, HostileSources)
{
    profile->port = server->fake;
    const QString refused = QStringLiteral("The server sent a name that is not allowed: '%1'");
    const struct {
        const char *scenario;
        int32_t state;
        QStringList entries; // what the destination holds afterwards
        // Empty means that no old file is laid down beforehand. So in "dotdot" the one entry
        // expected comes from the transfer itself, made before the refused name arrived.
        QByteArray content;  // of the file named after the scenario
        // Null means that the text is not compared.
        QString error = QString();
    } cases[] = {
        {"greeting", SCPState::Finished, {"greeting"}, "hi"},
        {"stderr", SCPState::Finished, {"stderr"}, "abcdef"},
        {"other", SCPState::ServerError, {"other"}, "old", refused.arg("evil")},
        {"endbyte", SCPState::ServerError, {"endbyte"}, "old", "scp: endbyte: read error"},
        // The server's scp dies half-way through the file.
        {"killed", SCPState::Incomplete, {"killed"}, "old"},
        {"dotdot", SCPState::ServerError, {"dotdot"}, {}, refused.arg("..")},
    };
    // Each case adds one download, so the running index matches its place in the queue.
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scenario);
        const QString into = dir.filePath(c.scenario);
        QDir().mkpath(into);
        // A file of the name that a failed download must leave as it was.
        if (!c.content.isEmpty())
            WriteFile(into + "/" + c.scenario, "old");
        EXPECT_EQ(RunOne(true, c.scenario, into), c.state);
        const scptransfer *t = Transfer(false, index++);
        EXPECT_EQ(QDir(into).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), c.entries);
        if (!c.content.isEmpty()) {
            QFile f(into + "/" + c.scenario);
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), c.content);
        }
        if (!c.error.isNull()) {
            EXPECT_EQ(t->servererror, c.error);
        }
    }
    // Nothing was written beside the destinations.
    QStringList top = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    top.sort();
    // One folder per case, in sorted order. Anything more would be a name that had climbed out of
    // its destination.
    EXPECT_EQ(top, (QStringList{"dotdot", "endbyte", "greeting", "killed", "other", "stderr"}));
}
