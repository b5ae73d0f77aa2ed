// The file manager window against OpenSSH's sshd on loopback: GNU ls (C and
// German), busybox ls, a nologin account, and a "Windows" sshd whose
// ForceCommand checks the cmd line and answers with a recorded "dir /-c".
// Every action is one connection, as in the program.
#include "scp/forms/frmSCP.h"
#include "scp/forms/frmSCPConfirm.h"

#include "core/Profile.h"
#include "protocols/Sshpubkey.h"
#include "core/Interactor.h"
#include "support/EventLoop.h"
#include "support/Peer.h"

#include "support/LazyServer.h"
#include "support/ScpRig.h"
#include "support/ScpServer.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFileSystemModel>
#include <QMimeData>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

namespace {

using scprig::Run;

// True when the account exists already, whatever its shell, or could be created, which takes root.
// The password "*" matches nothing, so the account can log in by key only.
bool EnsureAccount(const char *name, const char *shell, const char *home = "/nonexistent")
{
    if (getpwnam(name))
        return true;
    return geteuid() == 0 && Run("/usr/sbin/useradd", {"-M", "-d", home, "-p", "*", "-s", shell, name});
}

const char *const User = "cvscpfmuser";

// Answers the user name question and counts the questions; the rest as
// the quiet asker of the other SCP tests.
class CountingInteractor : public scprig::QuietInteractor {
public:
    // The counter belongs to the fixture and must outlive every asker a window creates.
    CountingInteractor(SocketHolder *holder, int *asked) : QuietInteractor(holder), asked(asked) {}
    int AskUserName(const QString &, const QString &, _conprofile *profile) override
    {
        ++*asked;
        profile->username = QString::fromLatin1(User);
        return InteractorResult::Answered;
    }

private:
    int *asked;
};

// The "Windows" server's cmd: records each command line and answers the
// listings with a recorded dir output.
const char *const FakeCmd = R"PY(
import os, sys
command = os.environ.get("SSH_ORIGINAL_COMMAND", "")
with open(os.path.join(os.path.dirname(sys.argv[0]), "commands.log"), "a") as log:
    log.write(command + "\n")
out = sys.stdout.buffer
if command.startswith("cmd /c cd") and command.endswith("cd && dir /-c"):
    out.write(b"C:\\Users\\me\r\n"
              b" Volume in drive C has no label.\r\n\r\n Directory of C:\\Users\\me\r\n\r\n"
              b"16/12/2026  13:28    <DIR>          .\r\n"
              b"16/12/2026  13:28    <DIR>          ..\r\n"
              b"01/02/2025  09:10    <DIR>          My Documents\r\n"
              b"03/04/2024  23:59        6000000000 disk image.iso\r\n"
              b"03/04/2024  23:59                 1 100%.txt\r\n"
              b"               2 File(s)     6000000001 bytes\r\n")
else:
    out.write(b"'" + command.encode() + b"' is not recognized\r\n")
)PY";

// Two sshd processes shared by the suite. The unix one listens on four ports and chooses by port
// how a command is run; the windows one gives each command to the script above. Start returns
// false with the reason in error, and the tests then skip.
struct Servers {
    QTemporaryDir shared; // readable by every account: keys, wrappers, folders
    std::unique_ptr<cvtest::Peer> unix, windows;
    // One port per behaviour: plain runs commands as they come, busybox and german change the
    // environment first, inWork starts in the work folder, and win belongs to the second sshd.
    quint16 plain = 0, busybox = 0, german = 0, inWork = 0, win = 0;
    int keyId = 0;
    bool haveGerman = false;
    QString error;
    QString work;

    bool Start()
    {
        if (!cvtest::HaveProgram("/usr/sbin/sshd") || !cvtest::HaveProgram("/usr/bin/python3"))
            return Fail("no sshd");
        // sshd started as root wants this folder for its privilege separation. The result is not
        // looked at, as the folder may well exist.
        mkdir("/run/sshd", 0755);
        ::chmod(QFile::encodeName(shared.path()).constData(), 0755);
        unix = std::make_unique<cvtest::Peer>("/usr/sbin/sshd");
        windows = std::make_unique<cvtest::Peer>("/usr/sbin/sshd");
        const QString key = unix->path("id_rsa");
        // Two host keys and the key the tests log in with, the latter in the PEM format.
        if (!Run("/usr/bin/ssh-keygen", {"-q", "-t", "rsa", "-b", "1024", "-N", "", "-f", unix->path("host")}) ||
            !Run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", unix->path("host_ed25519")}) ||
            !Run("/usr/bin/ssh-keygen", {"-q", "-t", "rsa", "-b", "1024", "-m", "PEM", "-N", "", "-f", key}))
            return Fail("ssh-keygen failed");
        QFile::copy(key + ".pub", shared.filePath("authorized_keys"));
        ::chmod(QFile::encodeName(shared.filePath("authorized_keys")).constData(), 0644);
        // Open to all with the sticky bit: every account can create files here, but one that owns
        // neither a file nor the folder cannot delete it.
        work = shared.filePath("work");
        QDir().mkpath(work);
        ::chmod(QFile::encodeName(work).constData(), 01777);
        // busybox's ls first on the PATH.
        QDir().mkpath(shared.filePath("bb"));
        // busybox chooses its applet by the name it is called under, so a link named "ls" is
        // enough.
        QFile::link("/usr/bin/busybox", shared.filePath("bb/ls"));
        // A German locale of our own.
        const QString locales = shared.filePath("locale");
        QDir().mkpath(locales);
        // A locale counts when localedef succeeds, and also when it reports an error but LC_TIME
        // was written, since only the dates matter here.
        haveGerman = cvtest::HaveProgram("/usr/bin/localedef") &&
                     (Run("/usr/bin/localedef", {"-i", "de_DE", "-f", "UTF-8", locales + "/de_DE.UTF-8"}) ||
                      QFileInfo::exists(locales + "/de_DE.UTF-8/LC_TIME"));
        QFile script(shared.filePath("cmd.py"));
        if (!script.open(QIODevice::WriteOnly) || script.write(FakeCmd) < 0)
            return Fail("no script");
        script.close();
        // Created beforehand and opened to everyone, because the script runs as the account that
        // logs in and has to append to it.
        QFile log(shared.filePath("commands.log"));
        if (!log.open(QIODevice::WriteOnly))
            return Fail("no command log");
        log.close();
        ::chmod(QFile::encodeName(log.fileName()).constData(), 0666);

        // FreePort may name the same port twice as long as nobody listens on it. With 40001,
        // 40001, 40002 the second is not inserted into the set and the loop asks again until it
        // has five different ones.
        const auto ports = [](int n) {
            std::set<quint16> used;
            std::vector<quint16> out;
            while (int(out.size()) < n)
                if (quint16 p = cvtest::FreePort(); used.insert(p).second)
                    out.push_back(p);
            return out;
        }(5);
        plain = ports[0], busybox = ports[1], german = ports[2], inWork = ports[3], win = ports[4];
        // OpenSSH's default algorithms.
        const QString common = QString("ListenAddress 127.0.0.1\nHostKey %1/host\nHostKey %1/host_ed25519\n"
                                       "StrictModes no\nPermitRootLogin yes\nUsePAM no\n"
                                       "AuthorizedKeysFile %2/authorized_keys\nPasswordAuthentication no\n"
                                       "LogLevel ERROR\n")
                                   .arg(unix->dir(), shared.path());
        // A Match block reaches to the next Match or the end of the file, so the common settings
        // have to stand before the first one. Each ForceCommand prepares its scene and then runs
        // what the client asked for, which sshd passes in SSH_ORIGINAL_COMMAND.
        const QByteArray unixConfig =
            (QString("Port %1\nPort %2\nPort %3\nPort %4\nPidFile %5/sshd.pid\n")
                 .arg(plain)
                 .arg(busybox)
                 .arg(german)
                 .arg(inWork)
                 .arg(unix->dir()) +
             common +
             QString("Match LocalPort %1\n  ForceCommand PATH=%2/bb:$PATH; export PATH; eval \"$SSH_ORIGINAL_COMMAND\"\n"
                     "Match LocalPort %3\n  ForceCommand LOCPATH=%4; LC_ALL=de_DE.UTF-8; export LOCPATH LC_ALL; "
                     "eval \"$SSH_ORIGINAL_COMMAND\"\n"
                     "Match LocalPort %5\n  ForceCommand cd %6 && eval \"$SSH_ORIGINAL_COMMAND\"\n")
                 .arg(busybox)
                 .arg(shared.path())
                 .arg(german)
                 .arg(locales)
                 .arg(inWork)
                 .arg(work))
                .toUtf8();
        // VersionAddendum adds "Windows NT" to the version the server announces, which is what
        // makes the client treat it as Windows. ForceCommand stands outside any Match, so no
        // command reaches a real shell unchecked.
        const QByteArray windowsConfig =
            (QString("Port %1\nPidFile %2/sshd.pid\nVersionAddendum Windows NT\n").arg(win).arg(windows->dir()) +
             common + QString("ForceCommand /usr/bin/python3 %1/cmd.py\n").arg(shared.path()))
                .toUtf8();
        // -D keeps sshd in the foreground as a child that can be watched, and -e sends its log to
        // stderr for output().
        if (!unix->start({"-D", "-e", "-f", unix->writeFile("sshd_config", unixConfig)}, plain))
            return Fail(unix->output());
        if (!windows->start({"-D", "-e", "-f", windows->writeFile("sshd_config", windowsConfig)}, win))
            return Fail(windows->output());
        // Adding the key takes an asker, but its count is of no interest here.
        int unused = 0;
        CountingInteractor asker(nullptr, &unused);
        int id = 0;
        // An id of 0 counts as a failure too, since every profile refers to the key by this
        // number.
        if (AddKeypair(&asker, key, key + ".pub", true, false, &id, nullptr) != 0 || !id)
            return Fail("the key pair was not added");
        keyId = id;
        return true;
    }
    // Returns false so that a failing step can be written as one return statement.
    bool Fail(const QString &why)
    {
        error = why;
        return false;
    }
    bool Running() const { return unix && unix->running(); }
};

using ServersEnvironment = cvtest::LazyServer<Servers>;
// Registered before main runs. gtest owns the environment and deletes it, so this pointer is only
// borrowed.
auto *const TheServers = static_cast<ServersEnvironment *>(::testing::AddGlobalTestEnvironment(new ServersEnvironment));

// Each test works with a real window whose outside connections, the seams, are replaced by the
// fixture's own holder and asker. The seams are shared by all windows, so SetUp saves them and
// TearDown puts them back. The remote folder lies inside the shared work folder but has a name of
// its own.
class ScpFormSshd : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = TheServers->Get();
        if (!server)
            GTEST_SKIP() << "no sshd to test against";
        // An account with a plain shell, no start-up files (root's shell
        // may run slow scripts for every command) and a home folder that
        // exists (else sshd's complaint about it starts every output).
        if (!EnsureAccount(User, "/bin/sh", "/tmp"))
            GTEST_SKIP() << "no test account";
        TSCPForm::Seams &seams = TSCPForm::GetSeams();
        saved = seams;
        // Every connection of the window lands in this holder, so its entry count tells TearDown
        // when all of them have ended.
        seams.GetSocketHolder = [this]() -> SocketHolder * { return &holder; };
        seams.NewInteractor = [this]() -> Interactor * { return new CountingInteractor(&holder, &asked); };
        // No transfer engine by default; tests that upload or download put in their own after
        // SetUp.
        seams.GetEngine = []() -> SCPHandler * { return nullptr; };
        seams.UpdateStoredProfile = nullptr;
        // The X's are replaced by a unique ending. The mode is widened below because the account
        // that logs in is not the folder's owner.
        folder = std::make_unique<QTemporaryDir>(server->work + "/t-XXXXXX");
        ::chmod(QFile::encodeName(folder->path()).constData(), 0777);
    }
    void TearDown() override
    {
        // A QPointer becomes null when its window is deleted, so a test may delete the window
        // itself.
        if (window) {
            window->close();
            delete window.data();
        }
        // The connections end before the holder goes.
        // Not an ASSERT: what follows puts the seams back for the next test.
        EXPECT_TRUE(cvtest::WaitFor([this] { return holder.EntryCount() == 0; }, 5000));
        if (server)
            TSCPForm::GetSeams() = saved;
        // The server's log is printed only for a failed test, where it often tells why.
        if (server && HasFailure())
            std::fprintf(stderr, "sshd: %s\n", qPrintable(server->unix->output()));
    }

    // A profile that logs in with the suite's key. With an empty user the window has to ask, which
    // the counting asker answers.
    _conprofile *Profile(quint16 port, const QString &user = QString::fromLatin1(User))
    {
        _conprofile *profile = NewProfile(true);
        profile->name = QStringLiteral("fm");
        profile->host = QStringLiteral("127.0.0.1");
        profile->port = port;
        profile->username = user;
        profile->authtype = 1;
        profile->ssh2keyid = uint32_t(server->keyId);
        profile->compresslevel = 0;
        profile->protocol = Protocols::SCP;
        profile->showhost = 1;
        return profile;
    }
    // Opens a window on the profile and waits for its first command.
    void Open(_conprofile *profile)
    {
        // Takes the place of the previous pointer without deleting that window, so a test that
        // opens a second one deletes the first. The ASSERT below leaves only this function: after
        // a failure the test goes on.
        window = new TSCPForm;
        // Collected instead of shown, as a modal box would stop the test.
        window->onParseErrorBox = [this](const QString &text) { parseBoxes << text; };
        // The answer with which a delete goes ahead without a dialog.
        window->askDelete = [](const QStringList &) { return 6; };
        window->show();
        window->Connect(profile);
        ASSERT_TRUE(Idle());
    }
    bool Idle()
    {
        // True at once if the last action started no connection, so a test that expects a command
        // also checks its effect.
        return cvtest::WaitFor([this] { return !window->CurrentConnection(); }, 15000);
    }
    QStringList Names() const
    {
        QStringList names;
        // The names as the host has them, not the escaped local ones, so that they can be compared
        // with OnDisk.
        for (SCPRemoteItem *item : window->RemoteItems())
            names << item->entry.remotename;
        names.sort();
        return names;
    }
    static QStringList OnDisk(const QString &path)
    {
        // Hidden and system entries are included, and the sort is the same as in Names, so both
        // lists can be compared directly.
        QStringList names = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        names.sort();
        return names;
    }

    // Every transfer of the queue has ended and let its connection go.
    static bool Finished(const SCPHandler &engine, bool send)
    {
        // An empty queue is finished at once. Tests that expect a transfer therefore check the
        // queue's size or the resulting file as well.
        return cvtest::WaitFor(
            [&] {
                for (const scptransfer *t : engine.Queue(send))
                    if (!IsFinalState(t->state) || t->protocol)
                        return false;
                return true;
            },
            60000);
    }

    Servers *server = nullptr;
    TSCPForm::Seams saved;
    QObject home;
    AppFormSocketHolder holder{&home};
    QPointer<TSCPForm> window;
    // Counts user name questions over all connections of the test.
    int asked = 0;
    QStringList parseBoxes;
    std::unique_ptr<QTemporaryDir> folder;
};

// Creates an empty file, or empties an existing one. Without a date it keeps the present time;
// otherwise touch reads the date, in local time.
void Touch(const QString &path, const char *when = nullptr)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.close();
    if (when) {
        ASSERT_TRUE(Run("/usr/bin/touch", {"-d", when, path}));
    }
}

TEST_F(ScpFormSshd, HostileNamesAreListedRenamedAndDeletedExactly)
{
    // Each name breaks a different kind of careless command: blanks, quotes, substitutions, a
    // leading dash, and "foo*", which without quotes would match "foo" beside it.
    const QStringList names{"a b", " lead", "q'uote", "d\"q", "$(touch x)", "`touch y`", "-rf", "foo*", "foo", "co:lon",
                            QString::fromUtf8("caf\xc3\xa9")};
    for (const QString &name : names)
        Touch(folder->filePath(name));
    QDir().mkdir(folder->filePath("sub dir"));
    _conprofile *profile = Profile(server->plain);
    profile->scprempath = folder->path();
    Open(profile);
    EXPECT_TRUE(parseBoxes.isEmpty()) << parseBoxes.join('\n').toStdString();
    ASSERT_FALSE(window->RemotePathItems().isEmpty()) << window->StatusText().toStdString();
    EXPECT_EQ(Names(), OnDisk(folder->path()));
    EXPECT_EQ(window->RemotePathItems().last(), QFileInfo(folder->path()).fileName());
    SCPRemoteItem *colon = window->FindRemoteItem("co:lon");
    ASSERT_TRUE(colon);
    // Only the local name is escaped, ":" becoming "%3A"; commands go on using remotename.
    EXPECT_EQ(colon->entry.localname, QStringLiteral("co%3Alon"));

    for (const QString &name : names) {
        // The row is looked up by name each round, as the listing after a rename may have replaced
        // the rows.
        window->RemoteRename(window->FindRemoteItem(name), name + ".r");
        ASSERT_TRUE(Idle());
    }
    QStringList renamed{"sub dir"};
    for (const QString &name : names)
        renamed << name + ".r";
    renamed.sort();
    EXPECT_EQ(OnDisk(folder->path()), renamed);
    EXPECT_EQ(Names(), renamed);

    window->RemoteListView->clearSelection();
    // Three of the awkward names in a single delete: "-rf.r" must not act as an option and the
    // substitution must not run. The other files, "foo*.r" among them, must remain.
    for (const QString &name : {QStringLiteral("foo.r"), QStringLiteral("-rf.r"), QStringLiteral("$(touch x).r")})
        window->FindRemoteItem(name)->setSelected(true);
    window->RemoteDelete();
    ASSERT_TRUE(Idle());
    renamed.removeAll("foo.r");
    renamed.removeAll("-rf.r");
    renamed.removeAll("$(touch x).r");
    EXPECT_EQ(OnDisk(folder->path()), renamed);
    EXPECT_EQ(Names(), renamed);
    EXPECT_EQ(window->StatusText(), QStringLiteral("Ready."));
    // Only the first connection asked for the log-in: later ones use what it learnt.
    EXPECT_EQ(asked, 0);
}

TEST_F(ScpFormSshd, OnlyTheFirstCommandAsksForTheLogIn)
{
    // No user name, so the first connection has to ask for it. The count must stay at 1 over two
    // refreshes, each on a connection of its own.
    _conprofile *profile = Profile(server->plain, QString());
    profile->scprempath = folder->path();
    Open(profile);
    EXPECT_EQ(asked, 1);
    window->Refresh();
    ASSERT_TRUE(Idle());
    window->Refresh();
    ASSERT_TRUE(Idle());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(window->RemotePathItems().last(), QFileInfo(folder->path()).fileName());
}

TEST_F(ScpFormSshd, LatinOneNamesInANonUtf8Profile)
{
    // The byte e9 is "é" in Latin-1 and no valid UTF-8. The file is made with open() so that Qt
    // does not encode the name.
    const QByteArray latin = QFile::encodeName(folder->path()) + "/caf\xe9";
    int fd = ::open(latin.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    _conprofile *profile = Profile(server->plain);
    // Without this flag the names are read, and sent back, as Latin-1.
    profile->flags &= ~ProfileFlag::UTF8;
    profile->scprempath = folder->path();
    Open(profile);
    ASSERT_EQ(Names(), QStringList{QString::fromUtf8("caf\xc3\xa9")});
    window->FindRemoteItem(QString::fromUtf8("caf\xc3\xa9"))->setSelected(true);
    window->RemoteDelete();
    ASSERT_TRUE(Idle());
    // The file is gone only if the delete sent the single byte e9; the two bytes of the UTF-8 form
    // would have named another file.
    EXPECT_EQ(::access(latin.constData(), F_OK), -1);
    EXPECT_TRUE(Names().isEmpty());
}

TEST_F(ScpFormSshd, FoldersThatCannotBeReadOrAreGone)
{
    // Searchable but unreadable for the test account.
    const QString locked = folder->filePath("locked");
    // Mode 0711, set below, lets others enter the folder but not read it. The folder change
    // succeeds and the path is shown, while the listing fails.
    QDir().mkdir(locked);
    ::chmod(QFile::encodeName(locked).constData(), 0711);
    _conprofile *profile = Profile(server->plain);
    profile->scprempath = locked;
    Open(profile);
    EXPECT_EQ(window->RemotePathItems().last(), QStringLiteral("locked"));
    EXPECT_EQ(window->StatusText(), QString::fromLatin1(SCPListingParser::ListingErrorText));
    // The next Open creates a new window, and TearDown looks after the last one only.
    delete window.data();

    // A stored folder that is gone lists the log-in folder.
    profile = Profile(server->inWork);
    profile->scprempath = folder->filePath("gone");
    Open(profile);
    EXPECT_EQ(window->RemotePathItems().last(), QFileInfo(server->work).fileName());

    // A folder removed before a delete leaves the log-in folder's file of the same name.
    const QString sub = folder->filePath("sub");
    QDir().mkdir(sub);
    Touch(sub + "/same");
    Touch(server->work + "/same");
    // Owned by the account, so that only the folder change can keep it.
    const passwd *account = getpwnam(User);
    ASSERT_TRUE(account);
    // The work folder has the sticky bit, so a file of another owner would survive in any case and
    // the test would prove nothing.
    ASSERT_EQ(::chown(QFile::encodeName(server->work + "/same").constData(), account->pw_uid, account->pw_gid), 0);
    window->ListRemote(sub, "Getting directory information...");
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(window->FindRemoteItem("same"));
    // Removed behind the window's back, so the row "same" is still there to be selected.
    ASSERT_TRUE(QDir(sub).removeRecursively());
    window->FindRemoteItem("same")->setSelected(true);
    // The change into the missing folder fails. If the delete ran all the same, it would hit the
    // file of that name in the log-in folder.
    window->RemoteDelete();
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(QFileInfo::exists(server->work + "/same"));
    QFile::remove(server->work + "/same");
}

TEST_F(ScpFormSshd, NologinShowsAnErrorAndNoPath)
{
    if (!EnsureAccount("cvscpnologin", "/usr/sbin/nologin"))
        GTEST_SKIP() << "no nologin account";
    Open(Profile(server->plain, "cvscpnologin"));
    // Nothing the account prints may be taken for a path.
    EXPECT_TRUE(window->RemotePathItems().isEmpty());
    EXPECT_EQ(window->StatusText(), QString::fromLatin1(SCPListingParser::ChangeDeniedText));
}

TEST_F(ScpFormSshd, DatesInGermanAndFromBusybox)
{
    // ls writes an old date with its year and a recent one with its time, so the two files cover
    // both forms. Midnight lets the old one be compared although its time is not listed.
    Touch(folder->filePath("old"), "2021-03-04 00:00");
    const QDateTime recent = QDateTime::currentDateTime().addDays(-1);
    Touch(folder->filePath("recent"), recent.toString("yyyy-MM-dd hh:mm").toLatin1().constData());
    // Opens a window per server on the same folder and expects the same dates whatever the
    // language or the ls. The window is deleted at the end, ready for the next call.
    const auto check = [&](quint16 port, const char *what) {
        _conprofile *profile = Profile(port);
        profile->scprempath = folder->path();
        Open(profile);
        ASSERT_EQ(Names(), (QStringList{"old", "recent"})) << what;
        const auto when = [&](const char *name) {
            // The value counts days from 30 December 1899, with the time of day as the fraction.
            // 44259.5 would be 4 March 2021, 12:00: 0.5 * 1440 gives 720 minutes. Rounding to
            // whole minutes absorbs the error of the fraction.
            const double v = window->FindRemoteItem(name)->entry.modified;
            return QDateTime(QDate(1899, 12, 30).addDays(qint64(v)), QTime(0, 0).addSecs(qint64(std::lround((v - qint64(v)) * 1440)) * 60));
        };
        EXPECT_EQ(when("old"), QDateTime(QDate(2021, 3, 4), QTime(0, 0))) << what;
        // The seconds are cut off, as neither touch was given them nor ls shows them.
        EXPECT_EQ(when("recent"), QDateTime(recent.date(), QTime(recent.time().hour(), recent.time().minute()))) << what;
        EXPECT_TRUE(parseBoxes.isEmpty()) << what;
        delete window.data();
    };
    check(server->plain, "C");
    check(server->busybox, "busybox");
    if (server->haveGerman)
        check(server->german, "de_DE");
}

TEST_F(ScpFormSshd, WindowsServerListsDirAndNeverSendsPercentNames)
{
    // Without a stored folder the first command lists the log-in folder, and the path comes from
    // the first line of the recorded answer.
    Open(Profile(server->win));
    EXPECT_EQ(window->ServerType(), SCPServer::Windows);
    EXPECT_EQ(window->RemotePathItems(), (QStringList{"C:\\", "Users", "me"}));
    // The entries "." and ".." of the recording are left out.
    EXPECT_EQ(Names(), (QStringList{"100%.txt", "My Documents", "disk image.iso"}));
    EXPECT_TRUE(window->FindRemoteItem("My Documents")->entry.isfolder);
    // More than 32 bits can hold, the largest being 4294967295, so a truncated size would show.
    EXPECT_EQ(window->FindRemoteItem("disk image.iso")->entry.size, 6000000000u);
    window->FindRemoteItem("100%.txt")->setSelected(true);
    window->RemoteDelete();
    // Looked at without waiting: the delete of "100%.txt" must not even open a connection.
    EXPECT_FALSE(window->CurrentConnection());
    window->FindRemoteItem("100%.txt")->setSelected(false);
    window->FindRemoteItem("disk image.iso")->setSelected(true);
    window->RemoteDelete();
    ASSERT_TRUE(Idle());
    QFile log(server->shared.filePath("commands.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Every command ends with a newline, so the last piece is empty, the one before it is the
    // delete and the one before that the first listing. The two stand side by side, which shows
    // that the refused delete sent nothing.
    const QList<QByteArray> lines = log.readAll().split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[lines.size() - 3], QByteArray("cmd /c cd && dir /-c"));
    EXPECT_EQ(lines[lines.size() - 2],
              QByteArray("cmd /c cd \"C:\\Users\\me\\\" && del /q /f \"disk image.iso\"  && cd && dir /-c"));
}

// The transfer engine of the program for the window: a finished upload
// reaches the file manager windows.
class FormEngine : public SCPHandler {
protected:
    // Passes the finished upload on to the windows, which can then update their lists without a
    // new listing.
    void BroadcastUploadFinished(scptransfer *transfer) override { TSCPForm::BroadcastUploadFinished(transfer); }
};

// The everyday round trip: the host's "x<y>" comes down as "x%3Cy%3E", is
// changed and goes back (a drop, then the upload command), which replaces
// "x<y>" on the host: asked each time, replaced only on Yes, and listed
// under the host's name afterwards.
TEST_F(ScpFormSshd, AChangedDownloadGoesBackOverTheHostsFileOnlyOnYes)
{
    const QString hostFile = folder->filePath("x<y>");
    // 25 bytes on the host against 19 in the changed copy: the size alone tells which version is
    // there.
    scprig::WriteFile(hostFile, QByteArray(25, 'h'));
    ::chmod(QFile::encodeName(hostFile).constData(), 0666);
    QTemporaryDir local;
    // The engine lives only as long as this test, so the window is closed and the connections
    // awaited before the end.
    FormEngine engine;
    scprig::UseQuietAskers(engine, holder);
    TSCPForm::GetSeams().GetEngine = [&engine]() -> SCPHandler * { return &engine; };
    _conprofile *profile = Profile(server->plain);
    profile->scprempath = folder->path();
    profile->scplocpath = local.path();
    Open(profile);
    ASSERT_EQ(Names().join(u'|'), QStringLiteral("x<y>"));

    window->FindRemoteItem("x<y>")->setSelected(true);
    window->DownloadSelected(false, QString());
    ASSERT_TRUE(Finished(engine, false));
    // "<" becomes "%3C" and ">" becomes "%3E" in the local name.
    const QString copy = QDir(local.path()).filePath("x%3Cy%3E");
    ASSERT_EQ(QFileInfo(copy).size(), 25);
    scprig::WriteFile(copy, QByteArray(19, 'l'));

    QStringList named;
    // Captured by reference, so the test changes the answer between the two uploads without a new
    // handler.
    int answer = ReplaceResult::No;
    window->askReplace = [&](TSCPFileReplaceForm *dialog) {
        named << dialog->FileNamedLabel->text();
        return answer;
    };
    QWidget *viewport = window->RemoteListView->viewport();
    // Five pixels above the lower edge lies below the only row, so the drop is meant for the shown
    // folder and not for an entry.
    cvtest::DropLocalFiles(viewport, QPoint(10, viewport->height() - 5), {copy});
    EXPECT_EQ(named.join(u'|'), QStringLiteral("This folder already contains a file named x<y>"));
    EXPECT_TRUE(engine.Queue(true).empty());
    // Time for an upload that was wrongly started to reach the host's file.
    cvtest::Settle(3000);
    EXPECT_EQ(QFileInfo(hostFile).size(), 25);

    answer = ReplaceResult::Yes;
    QModelIndex index;
    // QFileSystemModel reads folders in the background, so the row of the new file may take a
    // moment.
    ASSERT_TRUE(cvtest::WaitFor([&] { return (index = window->localModel->index(copy)).isValid(); }, 5000));
    window->LocalListView->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect |
                                                               QItemSelectionModel::Rows);
    window->UploadSelected();
    // The second upload asks again; the earlier No is not remembered.
    EXPECT_EQ(named.size(), 2);
    ASSERT_EQ(engine.Queue(true).size(), 1u);
    ASSERT_TRUE(Finished(engine, true));
    EXPECT_EQ(engine.Queue(true).front()->state, SCPState::Finished);
    EXPECT_EQ(QFileInfo(hostFile).size(), 19);
    EXPECT_EQ(OnDisk(folder->path()).join(u'|'), QStringLiteral("x<y>"));
    // The list at once, and after a new listing, the same.
    EXPECT_EQ(Names().join(u'|'), QStringLiteral("x<y>"));
    // Read before the refresh, so the new size must come from the report of the finished upload.
    EXPECT_EQ(window->FindRemoteItem("x<y>")->entry.size, 19u);
    window->Refresh();
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Names().join(u'|'), QStringLiteral("x<y>"));
    EXPECT_EQ(window->FindRemoteItem("x<y>")->entry.size, 19u);
    window->close();
    EXPECT_TRUE(cvtest::WaitFor([&] { return scprig::AllClosed(engine); }, 30000));
}

// A drop on a folder row asks about the files of that folder, which the
// window lists first on a connection of its own: No keeps the host's
// bytes, Yes replaces them once, a name the folder lacks goes unasked, a
// name held only unescaped or in another case is asked about, and "Yes to
// All" serves the whole drop. A folder that cannot be listed (gone, or
// writable but unreadable) gets nothing.
TEST_F(ScpFormSshd, ADropOnAFolderRowAsksAboutTheFilesOfThatFolder)
{
    // Opened to everyone, since the account that uploads does not own the file it is to replace.
    const auto hostFile = [](const QString &dir, const char *name, int size) {
        const QString path = QDir(dir).filePath(QString::fromUtf8(name));
        scprig::WriteFile(path, QByteArray(size, 'h'));
        ::chmod(QFile::encodeName(path).constData(), 0666);
        return path;
    };
    const auto hostFolder = [&](const char *name) {
        const QString path = folder->filePath(QString::fromUtf8(name));
        QDir().mkdir(path);
        ::chmod(QFile::encodeName(path).constData(), 0777);
        return path;
    };
    // Three targets: an ordinary folder, one that the account may enter and write but not list
    // (mode 0733, set below), and one that is removed before its drop.
    const QString hostdir = hostFolder("hostdir"), dropbox = hostFolder("dropbox"), gone = hostFolder("gone");
    const QString same = hostFile(hostdir, "same.txt", 31), angled = hostFile(hostdir, "x<y>", 25),
                  cased = hostFile(hostdir, "Case.TXT", 12), boxed = hostFile(dropbox, "same.txt", 31);
    ::chmod(QFile::encodeName(dropbox).constData(), 0733);
    QTemporaryDir local;
    // Each local size differs from that of the host's file it could replace, for example 35
    // against 31, so every check can go by size.
    for (const auto &[name, size] : {std::pair{"same.txt", 35}, {"fresh.txt", 18}, {"x%3Cy%3E", 19}, {"case.txt", 7}})
        scprig::WriteFile(local.filePath(QString::fromUtf8(name)), QByteArray(size, 'l'));
    FormEngine engine;
    scprig::UseQuietAskers(engine, holder);
    TSCPForm::GetSeams().GetEngine = [&engine]() -> SCPHandler * { return &engine; };
    _conprofile *profile = Profile(server->plain);
    profile->scprempath = folder->path();
    Open(profile);
    const QStringList shown{"dropbox", "gone", "hostdir"};
    ASSERT_EQ(Names(), shown);

    // Hides the fixture's counter of the same name; here it holds the file names the dialogs asked
    // about.
    QStringList asked;
    std::vector<int> answers;
    window->askReplace = [&](TSCPFileReplaceForm *dialog) {
        asked << dialog->FileNamedLabel->text().remove(QStringLiteral("This folder already contains a file named "));
        // at() throws when there are more questions than answers, so a dialog nobody expected
        // fails the test instead of being answered.
        return answers.at(size_t(asked.size() - 1));
    };
    // Drops the local files on a row and waits till the drop has asked and
    // queued what it will; the uploads have ended then too.
    const auto drop = [&](const char *row, const QStringList &names, std::vector<int> with) {
        asked.clear();
        answers = std::move(with);
        QStringList paths;
        for (const QString &name : names)
            paths << local.filePath(name);
        const QPoint at = window->RemoteListView->visualItemRect(window->FindRemoteItem(row)).center();
        // The order matters: the uploads are queued only after the folder's listing has come back,
        // and an empty queue counts as finished. Asking about the queue first could pass too
        // early.
        return cvtest::DropLocalFiles(window->RemoteListView->viewport(), at, paths) &&
               cvtest::WaitFor([&] { return !window->IsBusy(); }, 30000) && Finished(engine, true);
    };
    const auto size = [](const QString &path) { return QFileInfo(path).size(); };

    ASSERT_TRUE(drop("hostdir", {"same.txt"}, {ReplaceResult::No}));
    EXPECT_EQ(asked, QStringList{"same.txt"});
    EXPECT_TRUE(engine.Queue(true).empty());
    EXPECT_EQ(size(same), 31);

    ASSERT_TRUE(drop("hostdir", {"same.txt"}, {ReplaceResult::Yes}));
    EXPECT_EQ(asked, QStringList{"same.txt"});
    ASSERT_EQ(engine.Queue(true).size(), 1u);
    EXPECT_EQ(engine.Queue(true).front()->state, SCPState::Finished);
    EXPECT_EQ(size(same), 35);

    // Clears the ended uploads, so that the next check of the queue sees only what its own drop
    // added.
    engine.TidyUp(true);
    ASSERT_TRUE(drop("hostdir", {"fresh.txt"}, {}));
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(size(QDir(hostdir).filePath("fresh.txt")), 18);

    engine.TidyUp(true);
    // The first is matched by its unescaped name, the second without regard to case. Both
    // questions show the name the host has.
    ASSERT_TRUE(drop("hostdir", {"x%3Cy%3E", "case.txt"}, {ReplaceResult::No, ReplaceResult::No}));
    EXPECT_EQ(asked, (QStringList{"x<y>", "Case.TXT"}));
    EXPECT_TRUE(engine.Queue(true).empty());

    // Three files and one answer: after "Yes to All" no further question comes, though "case.txt"
    // resembles "Case.TXT" and "fresh.txt" exists by now.
    ASSERT_TRUE(drop("hostdir", {"x%3Cy%3E", "case.txt", "fresh.txt"}, {ReplaceResult::YesToAll}));
    EXPECT_EQ(asked, QStringList{"x<y>"});
    EXPECT_EQ(engine.Queue(true).size(), 3u);
    EXPECT_EQ(size(angled), 19);
    EXPECT_EQ(size(cased), 12); // the host's name is another file
    EXPECT_EQ(size(QDir(hostdir).filePath("case.txt")), 7);
    // "case.txt" was added beside "Case.TXT", as the host tells case apart; the other names were
    // replaced in place.
    EXPECT_EQ(OnDisk(hostdir), (QStringList{"Case.TXT", "case.txt", "fresh.txt", "same.txt", "x<y>"}));

    const QString refused = QStringLiteral("The folder %1/ could not be listed, so nothing was uploaded into it.");
    engine.TidyUp(true);
    // The upload itself could succeed here. It is refused because the window cannot find out what
    // it would overwrite.
    ASSERT_TRUE(drop("dropbox", {"same.txt"}, {}));
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_TRUE(engine.Queue(true).empty());
    EXPECT_EQ(window->StatusText(), refused.arg(dropbox));
    EXPECT_EQ(size(boxed), 31);

    // The row "gone" is still shown, as nothing has refreshed the window since.
    ASSERT_TRUE(QDir(gone).removeRecursively());
    ASSERT_TRUE(drop("gone", {"same.txt"}, {}));
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_TRUE(engine.Queue(true).empty());
    EXPECT_EQ(window->StatusText(), refused.arg(gone));
    // Nor may the drop create the folder anew.
    EXPECT_FALSE(QFileInfo::exists(gone));

    // The shown folder stayed as it was all along.
    EXPECT_EQ(window->RemotePathItems().last(), QFileInfo(folder->path()).fileName());
    // Listing the target folders must not have changed the rows on show, so even "gone" is still
    // among them.
    EXPECT_EQ(Names(), shown);
    window->close();
    EXPECT_TRUE(cvtest::WaitFor([&] { return scprig::AllClosed(engine); }, 30000));
}

} // namespace
