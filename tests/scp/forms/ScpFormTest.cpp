// The file manager window offscreen, its commands answered by a stand-in
// connection with recorded listings: the replace and delete questions,
// sorting, drops, the busy state, Open With and what is stored on closing.
#include "scp/forms/frmSCP.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "platform/Registry.h"
#include "scp/Scphandler.h"
#include "scp/forms/frmSCPConfirm.h"
#include "support/EventLoop.h"
#include "support/ScopedEnv.h"
#include "support/UiTestSupport.h"

#include "support/ScpRig.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QInputDialog>
#include <QToolButton>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <sys/stat.h>

namespace {

// A command connection that keeps its command and hands the test its
// output callback.
class FakeConnection : public cvtest::RecordingConnection {
public:
    // Nothing runs here: the command text and the output callback are kept, so a test decides when
    // output arrives and how the command ends. The write callback and the flag are ignored.
    void SetCommand(const QByteArray &text, SSHDataCallback onData, SSHWriteCallback, bool) override
    {
        command = text;
        callback = std::move(onData);
    }
    QByteArray command;
    SSHDataCallback callback;
};

// SetUp already calls Connect, so each test body starts with the first listing pending. A test
// answers that listing before it works with remote entries, and every further command replaces
// `connection` and raises `commands`.
class ScpForm : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The seams are reached through a reference that outlives one test. The copy in `saved`
        // lets TearDown put them back, otherwise later tests would call lambdas holding a
        // destroyed fixture.
        TSCPForm::Seams &seams = TSCPForm::GetSeams();
        saved = seams;
        seams.GetSocketHolder = [this]() -> SocketHolder * { return &holder; };
        seams.NewInteractor = []() -> Interactor * { return nullptr; };
        // The lambda reads `engine` at each call rather than keeping a pointer, so a test can put
        // in a fresh SCPHandler and the open window queues into that one from then on.
        seams.GetEngine = [this]() -> SCPHandler * { return engine.get(); };
        // The profile copy belongs to this factory, which frees it at once because the fake needs
        // no settings. `connection` points to the newest fake; a test that needs an earlier one
        // must save its pointer first.
        seams.NewConnection = [this](Interactor *, _conprofile *copy) -> SSHProtocol * {
            FreeProfiles(copy);
            connection = new FakeConnection;
            ++commands;
            return connection;
        };
        // Both ids are ignored: whatever the window wants to store is applied to `stored`, where a
        // test can read it after closing the window.
        seams.UpdateStoredProfile = [this](uint32_t, uint32_t, const std::function<void(_conprofile *)> &change) {
            change(stored);
        };
        // The flag is global and one test switches it on through the dialog's check box. It is
        // cleared before and after each test, as a flag left on would silence the replace
        // questions.
        SetGlobalFlag(GlobalFlag::AlwaysOverwrite, false);
        // The folder must exist before Connect, since the profile names it as the local path to
        // show.
        QDir().mkpath(local());
        window = new TSCPForm;
        window->onParseErrorBox = [this](const QString &text) { boxes << text; };
        window->resize(800, 500);
        window->show();
        // Connect receives this profile, and TearDown does not free it; `stored` is a separate one
        // that the fixture owns.
        _conprofile *profile = NewProfile(true);
        profile->name = QStringLiteral("box");
        profile->host = QStringLiteral("example.test");
        profile->username = QStringLiteral("me");
        profile->scplocpath = local();
        window->Connect(profile);
    }
    void TearDown() override
    {
        // The window goes first, while the holder, the engine and the replaced seams still exist
        // for its destructor. Tests that only close the window rely on this delete as well.
        delete window;
        FreeProfiles(stored);
        SetGlobalFlag(GlobalFlag::AlwaysOverwrite, false);
        TSCPForm::GetSeams() = saved;
    }
    QString local() const { return dir.filePath(QStringLiteral("local")); }

    // Answers the running command with `output` and ends its connection.
    void Answer(const QByteArray &output)
    {
        // This serves only commands run by the window itself. The listing that a drop on a folder
        // row starts is not the window's current connection, so those tests call End. A failed
        // assertion leaves this helper but not the calling test.
        ASSERT_TRUE(connection && window->CurrentConnection() == connection);
        End(connection, output);
    }
    // Hands `output` to a connection and ends it with `error`, telling the
    // owner the holder knows for it: the window for its commands, a drop for
    // the listing of its folder.
    void End(FakeConnection *c, const QByteArray &output, int error = 0)
    {
        // The lookup also proves that the connection is still registered. Once a closing window
        // has let it go, there is no entry and nobody to answer.
        const auto entry = holder.FindByProtocol(c);
        ASSERT_TRUE(entry && entry->owner);
        // A call with a null pointer and length 0 comes before any output, so the receiver has to
        // accept it as no data.
        c->callback(c, nullptr, 0, false);
        if (!output.isEmpty())
            c->callback(c, reinterpret_cast<const uint8_t *>(output.constData()), int(output.size()), false);
        // The cast relies on every owner registered in these tests being an SCPFormSocketOwner.
        // The error is passed on as given: 0 stands for a normal end, and the cut off listing
        // below uses a nonzero value.
        static_cast<SCPFormSocketOwner *>(entry->owner)->ConnectionClosed(c, error);
        cvtest::Settle(10);
    }
    // The point is in viewport coordinates, the same ones that visualItemRect and visualRect give.
    // The result tells whether the view took the drop, and the busy tests depend on it being
    // false.
    static bool Drop(QAbstractItemView *view, QPoint at, const QStringList &paths)
    {
        return cvtest::DropLocalFiles(view->viewport(), at, paths);
    }
    // The name must be in the current list. Ask again after each new listing, because sorting can
    // move the row.
    QPoint RowOf(const char *name) const
    {
        return window->RemoteListView->visualItemRect(window->FindRemoteItem(name)).center();
    }
    // The output has the shape of the real command: the line from pwd, the total line of ls, then
    // the entries. The shown folder therefore becomes /home/me/.
    void List(const QByteArray &lines) { Answer("/home/me\r\ntotal 1\r\n" + lines); }
    // The size is inserted as text, so sizes beyond 32 bits can be given without conversion.
    // File("a") yields "-rw-r--r-- 1 me me 1 Jan  9 08:05 a".
    static QByteArray File(const char *name, const char *size = "1")
    {
        return QByteArray("-rw-r--r-- 1 me me ") + size + " Jan  9 08:05 " + name + "\r\n";
    }
    // The slash after the name is what ls -F adds to a directory.
    static QByteArray Folder(const char *name) { return QByteArray("drwxr-xr-x 2 me me 4096 Jan  9 08:05 ") + name + "/\r\n"; }
    // The content is three bytes long, which is where the "3 bytes" texts expected in the replace
    // questions come from.
    void WriteLocal(const QString &path)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    // Replaces the selection instead of adding to it. Each name must be listed, since
    // FindRemoteItem returns null for an unknown one.
    void Select(const QStringList &names)
    {
        window->RemoteListView->clearSelection();
        for (const QString &name : names)
            window->FindRemoteItem(name)->setSelected(true);
    }
    // Turns the queue into comparable text. An upload is remotedir plus remotename with nothing
    // after the arrow, as in "/home/me/target/one -> "; a download is its remotename, already a
    // full path, followed by the local base folder.
    QStringList Queued(bool send) const
    {
        QStringList out;
        for (const scptransfer *t : engine->Queue(send))
            out << (send ? t->remotedir + t->remotename : t->remotename) + QStringLiteral(" -> ") +
                       (send ? QString() : t->localbase);
        return out;
    }

    TSCPForm::Seams saved;
    QTemporaryDir dir;
    // Declared before `holder`, which takes its address. Members are built in order and destroyed
    // in reverse, so `home` outlives the holder.
    QObject home;
    AppFormSocketHolder holder{&home};
    std::unique_ptr<SCPHandler> engine = std::make_unique<SCPHandler>();
    // The newest connection, not owned here. After a window closes, the tests use the pointer only
    // as a key for FindByProtocol.
    FakeConnection *connection = nullptr;
    int commands = 0;
    TSCPForm *window = nullptr;
    QStringList boxes;
    // Receives the changes made through UpdateStoredProfile and is freed in TearDown.
    _conprofile *stored = NewProfile(true);
};

// The first listing is the one Connect started in SetUp; this test reads its command before
// answering it.
TEST_F(ScpForm, TheFirstListingFillsPathAndList)
{
    // The two edits give "LANG=en_US.UTF-8 'pwd' ; LANG=en_US.UTF-8 'env' QUOTING_STYLE=literal
    // LC_TIME=C 'ls' -laF | 'cat'". LC_TIME=C keeps the dates in one known form and the literal
    // quoting style keeps names unquoted, whatever the host's own settings are.
    EXPECT_EQ(connection->command, QByteArray("'pwd' ; 'env' QUOTING_STYLE=literal LC_TIME=C 'ls' -laF | 'cat'")
                                       .prepend("LANG=en_US.UTF-8 ")
                                       .replace("; 'env'", "; LANG=en_US.UTF-8 'env'"));
    // SetUp sets no port, so the 22 in the title comes from the new profile's default.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("box:22(SCP)"));
    EXPECT_EQ(window->RemoteSystemValueLabel->text(), QStringLiteral("example.test (me)"));
    List(File("a") + Folder("dir"));
    EXPECT_EQ(window->RemotePathItems(), (QStringList{"/", "home", "me"}));
    EXPECT_EQ(window->GetRemotePath(), QStringLiteral("/home/me/"));
    EXPECT_EQ(window->StatusText(), QStringLiteral("Ready."));
    EXPECT_EQ(window->RemoteItems().size(), 2u);
    EXPECT_TRUE(window->RemoteParentDirBtn->isEnabled());
}

TEST_F(ScpForm, ReplaceQuestionsOnDownload)
{
    List(File("a") + File("b") + File("c"));
    for (const char *name : {"a", "b", "c"})
        WriteLocal(QDir(local()).filePath(name));
    // With a, b and c all present locally, {Yes, Cancel} queues a, stops at b and does not ask
    // about c: two questions, one transfer. The ticked check box turns a No for a into silent
    // downloads of b and c. That case stores the global flag, so it has to stay last.
    struct Case {
        std::vector<int> answers;
        bool check;
        int asked;
        int queued;
    } cases[] = {
        {{ReplaceResult::Yes, ReplaceResult::Cancel}, false, 2, 1},
        {{ReplaceResult::YesToAll}, false, 1, 3},
        {{ReplaceResult::No, ReplaceResult::No, ReplaceResult::Yes}, false, 3, 1},
        {{ReplaceResult::No}, true, 1, 2},
    };
    for (const Case &c : cases) {
        // A fresh engine gives each case an empty queue, so the count below belongs to this case
        // alone.
        engine = std::make_unique<SCPHandler>();
        Select({"a", "b", "c"});
        int asked = 0;
        window->askReplace = [&](TSCPFileReplaceForm *dialog) {
            EXPECT_TRUE(dialog->YesToAllBtn->isEnabled());
            dialog->FileOverwriteCheck->setChecked(c.check);
            // `asked` is both the count of questions and the index of the next scripted answer.
            return c.answers[size_t(asked++)];
        };
        window->DownloadSelected(false, QString());
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(int(engine->Queue(false).size()), c.queued);
    }
    // "Always overwrite" was stored: no more questions.
    EXPECT_TRUE(TestGlobalFlag(GlobalFlag::AlwaysOverwrite));
    Select({"a"});
    // With the flag stored any question is an error, so the handler itself reports the failure;
    // returning Cancel merely ends the download.
    window->askReplace = [](TSCPFileReplaceForm *) -> int {
        ADD_FAILURE() << "asked";
        return ReplaceResult::Cancel;
    };
    window->DownloadSelected(false, QString());
}

// An upload replaces the listed entry of the name the host gets: the local
// name unescaped ("x%3Cy%3E" arrives as "x<y>", "a%41" as "aA"), compared
// as Windows would. Asked then, and only then, however the upload into the
// shown folder starts.
TEST_F(ScpForm, AnUploadAsksExactlyWhenItReplacesAListedEntry)
{
    // The names cover plain text, characters that are special on Windows, valid escapes such as
    // %41, and percent signs without two hex digits after them. "100%" and "%zz" therefore stay as
    // they are. "new" is in neither listing and must go without a question.
    const QStringList names{"plain", "x<y>", "x%3Cy%3E", "a%41", "100%", "%zz", "<b>x<b>:*?\\", "new"};
    for (const QString &name : names)
        WriteLocal(QDir(local()).filePath(name));
    // In the first listing one entry, x<y>, answers for two local names: itself and "x%3Cy%3E". In
    // the second the host really has a file called x%3Cy%3E, but the upload arrives as x<y> and so
    // replaces nothing.
    struct Listing {
        QByteArray lines;
        QStringList asked; // the local names asked about
    } listings[] = {
        {File("Plain") + File("x<y>") + File("aA") + File("100%") + File("%zz") + File("<b>x<b>:*?\\"),
         {"plain", "x<y>", "x%3Cy%3E", "a%41", "100%", "%zz", "<b>x<b>:*?\\"}},
        // Names that only look like the local ones: the uploads go elsewhere.
        {File("x%3Cy%3E") + File("a%41") + File("100%25") + File("%zz%") + Folder("new dir"), {}},
    };
    const auto drop = [&](const QString &path) {
        // The point lies just above the lower edge of the viewport. The assertion below proves
        // that no row is there, because a drop on a folder row would go into that folder instead.
        const QPoint empty(10, window->RemoteListView->viewport()->height() - 5);
        ASSERT_EQ(window->RemoteListView->itemAt(empty), nullptr);
        EXPECT_TRUE(Drop(window->RemoteListView, empty, {path}));
    };
    const auto command = [&](const QString &path) {
        QModelIndex index;
        // The local model reads its folder asynchronously, so a file just written may have no
        // index yet. The predicate assigns `index` itself, so the value that ended the wait is the
        // one selected below.
        ASSERT_TRUE(cvtest::WaitFor([&] { return (index = window->localModel->index(path)).isValid(); }, 5000));
        window->LocalListView->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect |
                                                                   QItemSelectionModel::Rows);
        window->UploadSelected();
    };
    bool first = true;
    for (const Listing &listing : listings) {
        // The listing started by Connect is still waiting in the first round. Only the later round
        // needs a refresh to have a command to answer.
        if (!first)
            window->Refresh();
        first = false;
        List(listing.lines);
        for (const QString &name : names) {
            const bool asks = listing.asked.contains(name);
            for (int way = 0; way < 2; ++way) {
                for (const int answer : {int(ReplaceResult::No), int(ReplaceResult::Yes)}) {
                    SCOPED_TRACE(name.toStdString() + (way ? " by the command" : " by a drop") +
                                 (answer == ReplaceResult::Yes ? ", yes" : ", no"));
                    // The engine takes a local source once. Without a new engine, the second way
                    // and the second answer for the same file would find it queued already.
                    engine = std::make_unique<SCPHandler>();
                    QStringList named;
                    window->askReplace = [&](TSCPFileReplaceForm *dialog) {
                        named << dialog->FileNamedLabel->text();
                        return answer;
                    };
                    const QString path = QDir(local()).filePath(name);
                    if (way == 0)
                        drop(path);
                    else
                        command(path);
                    // A listed name is asked about exactly once whatever the answer, and an
                    // unlisted one not at all.
                    EXPECT_EQ(named.size(), asks ? 1 : 0);
                    const bool queued = !asks || answer == ReplaceResult::Yes;
                    // The queue keeps the local name with its escapes, for example
                    // "/home/me/x%3Cy%3E -> "; the unescaped name appears in the question and in
                    // the list. A refused file leaves the queue empty.
                    EXPECT_EQ(Queued(true).join(u'|'), queued ? "/home/me/" + name + " -> " : QString());
                }
            }
        }
    }
    // The question names the file the host has.
    engine = std::make_unique<SCPHandler>();
    QString named;
    window->Refresh();
    List(File("x<y>", "25"));
    // The two sizes come from different sides: 25 from the remote listing, 3 from the local file
    // that is about to be sent.
    window->askReplace = [&](TSCPFileReplaceForm *dialog) {
        named = dialog->FileNamedLabel->text();
        EXPECT_EQ(dialog->ExistingSizeLabel->text(), QStringLiteral("25 bytes"));
        EXPECT_EQ(dialog->NewSizeLabel->text(), QStringLiteral("3 bytes"));
        return int(ReplaceResult::No);
    };
    drop(QDir(local()).filePath("x%3Cy%3E"));
    EXPECT_EQ(named, QStringLiteral("This folder already contains a file named x<y>"));
}

// A finished upload shows in the folder's list under the name the host
// gave it: the entry replaced, or a new one of that name; never a row of
// the local name that the host does not have.
TEST_F(ScpForm, AFinishedUploadShowsUnderTheNameTheHostGot)
{
    List(File("x<y>", "25") + File("aA", "1"));
    // The transfers carry a profile of their own, with the host that the window is connected to.
    _conprofile *profile = NewProfile(true);
    profile->host = QStringLiteral("example.test");
    // "A%61" becomes "Aa", which matches the listed aA without regard to case, so that row is
    // updated and keeps its spelling. "n%3Aw" becomes the new entry n:w. The row count runs 2, 2,
    // 3, 4 over the cases.
    struct Case {
        const char *local;
        const char *host;
        bool isNew;
    } cases[] = {{"x%3Cy%3E", "x<y>", false}, {"A%61", "aA", false}, {"n%3Aw", "n:w", true}, {"100%", "100%", true}};
    int rows = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.local);
        scptransfer upload;
        upload.profile = profile;
        upload.remotedir = window->GetRemotePath();
        upload.remotename = QString::fromUtf8(c.local);
        // 19 differs from both listed sizes, 25 and 1, so finding it in a row proves that the
        // upload updated that row.
        upload.filesize = upload.totalsize = 19;
        upload.filesopened = 1;
        TSCPForm::BroadcastUploadFinished(&upload);
        // The profile is shared by all cases and freed after the loop. Clearing the pointer keeps
        // the transfer from holding it when it is destroyed at the end of each round.
        upload.profile = nullptr;
        rows += c.isNew;
        ASSERT_EQ(int(window->RemoteItems().size()), rows);
        SCPRemoteItem *row = window->FindRemoteItem(QString::fromUtf8(c.host));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->entry.size, 19u);
        // The row also carries the name for the local side: the host's name escaped again, so a
        // later download gets a valid local name.
        EXPECT_EQ(row->entry.localname, SCPHandler::EscapeLocalName(QString::fromUtf8(c.host)));
        // For "100%" both names are the same, so the check for a leftover row under the local name
        // would contradict the one above.
        if (QByteArray(c.local) != c.host) {
            EXPECT_EQ(window->FindRemoteItem(QString::fromUtf8(c.local)), nullptr);
        }
    }
    FreeProfiles(profile);
}

// The same remote file is downloaded twice, once into the shown folder and once into its
// subfolder. Only the subfolder holds a file of that name, so only the second download may ask.
TEST_F(ScpForm, ADropOnALocalSubfolderChecksThatFolder)
{
    List(File("a", "2048"));
    QDir(local()).mkdir(QStringLiteral("sub"));
    WriteLocal(QDir(local()).filePath(QStringLiteral("sub/a")));
    QString named;
    window->askReplace = [&](TSCPFileReplaceForm *dialog) {
        named = dialog->FileNamedLabel->text();
        // A single file leaves nothing for "Yes to All" to cover, so the button is off.
        EXPECT_FALSE(dialog->YesToAllBtn->isEnabled());
        EXPECT_EQ(dialog->NewSizeLabel->text(), QStringLiteral("2.00 KB"));
        EXPECT_EQ(dialog->ExistingSizeLabel->text(), QStringLiteral("3 bytes"));
        return int(ReplaceResult::No);
    };
    Select({"a"});
    window->DownloadSelected(false, QString());
    EXPECT_TRUE(named.isEmpty()); // nothing of that name in the folder shown
    ASSERT_EQ(engine->Queue(false).size(), 1u);
    Select({"a"});
    // The last argument names the target relative to the local folder shown. The answer is No, so
    // the queue keeps just the entry from the first download.
    window->DownloadSelected(false, QString(), QStringLiteral("sub"));
    EXPECT_EQ(named, QStringLiteral("This folder already contains a file named a"));
    EXPECT_EQ(engine->Queue(false).size(), 1u);
}

TEST_F(ScpForm, DeleteTextsAndReplaceSizes)
{
    // The apostrophe shows that a name goes into the quoted text unchanged.
    TSCPDeleteConfirmForm one(window, {QStringLiteral("it's")});
    EXPECT_EQ(one.windowTitle(), QStringLiteral("Confirm File Delete"));
    EXPECT_EQ(one.AreYouSureLabel->text(), QStringLiteral("Are you sure you want to delete 'it's'?"));
    TSCPDeleteConfirmForm three(window, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    EXPECT_EQ(three.windowTitle(), QStringLiteral("Confirm Multiple File Delete"));
    EXPECT_EQ(three.AreYouSureLabel->text(), QStringLiteral("Are you sure you want to delete these 3 items?"));

    TSCPFileReplaceForm replace(window);
    // 150LL << 30 is 150 times 1024 cubed, hence "150 GB"; the LL is needed because the value does
    // not fit in 32 bits. 1023 is the last size still given in bytes. The new size comes before
    // the existing one.
    replace.SetDetails(QStringLiteral("x"), QStringLiteral("then"), false, QStringLiteral("now"), 150LL << 30, 1023);
    EXPECT_EQ(replace.windowTitle(), QStringLiteral("Confirm File Replace - Corvantel"));
    EXPECT_FALSE(replace.YesToAllBtn->isEnabled());
    EXPECT_EQ(replace.NewSizeLabel->text(), QStringLiteral("150 GB"));
    EXPECT_EQ(replace.ExistingSizeLabel->text(), QStringLiteral("1023 bytes"));

    // The delete command names the selected entries.
    List(File("a") + File("b"));
    int asked = 0;
    // The handler takes the place of the dialog and gets the names about to be deleted; answering
    // Yes lets the command start at once.
    window->askDelete = [&](const QStringList &captions) {
        ++asked;
        EXPECT_EQ(captions, (QStringList{"a", "b"}));
        return int(ReplaceResult::Yes);
    };
    Select({"a", "b"});
    window->RemoteDelete();
    EXPECT_EQ(asked, 1);
    // The && makes rm run only if the cd succeeded, so names are not deleted from some other
    // folder. The -- ends the options, so a name starting with a dash is taken as a file. What
    // follows the semicolon is not compared here.
    EXPECT_TRUE(connection->command.startsWith("cd '/home/me/'&& 'rm' -rf -- 'a' 'b'  ; "));
    EXPECT_EQ(window->StatusText(), QStringLiteral("Refreshing..."));
}

TEST_F(ScpForm, SortOrderAndSizeTexts)
{
    // The sizes are 3 GiB and 5 GiB on purpose. Cut to 32 bits, 5 GiB would become 1 GiB and sort
    // below 3 GiB, so the orders below hold only with 64-bit sizes.
    List(File("small", "3221225472") + File("big", "5368709120") + Folder("zdir") + Folder("adir") +
         File("mid", "1025024"));
    const auto order = [&] {
        QStringList names;
        for (int i = 0; i < window->RemoteListView->topLevelItemCount(); ++i)
            names << window->RemoteListView->topLevelItem(i)->text(0);
        return names;
    };
    // Before any sort is chosen, folders come first and each group is ordered by name.
    EXPECT_EQ(order(), (QStringList{"adir", "zdir", "big", "mid", "small"}));
    window->SetRemoteSort(1, Qt::AscendingOrder);
    EXPECT_EQ(order(), (QStringList{"adir", "zdir", "mid", "small", "big"}));
    window->SetRemoteSort(1, Qt::DescendingOrder);
    // Descending is the complete reverse of ascending: the folders move to the end and also swap
    // places.
    EXPECT_EQ(order(), (QStringList{"big", "small", "mid", "zdir", "adir"}));
    // 1025024 is exactly 1001 times 1024, which shows the thousands separator. Folders show no
    // size, although the listing gives 4096 for them.
    EXPECT_EQ(window->FindRemoteItem("mid")->text(1), QStringLiteral("1,001 KB"));
    EXPECT_EQ(window->FindRemoteItem("zdir")->text(1), QString());
}

TEST_F(ScpForm, DropsOnAFolderEntryAndOnEmptySpace)
{
    List(Folder("target") + File("x"));
    const QString one = dir.filePath(QStringLiteral("one")), two = dir.filePath(QStringLiteral("two"));
    WriteLocal(one);
    WriteLocal(two);
    QWidget *viewport = window->RemoteListView->viewport();
    const auto drop = [&](QPoint at) { return Drop(window->RemoteListView, at, {one, two}); };
    ASSERT_TRUE(drop(RowOf("target")));
    // The drop on the folder row started a listing of target on its own connection, so End is used
    // rather than Answer. The folder is empty, so both files are queued without a question.
    End(connection, "/home/me/target\r\ntotal 0\r\n");
    EXPECT_EQ(Queued(true), (QStringList{"/home/me/target/one -> ", "/home/me/target/two -> "}));
    // The engine queues a local source once: the next drop brings others.
    engine = std::make_unique<SCPHandler>();
    ASSERT_TRUE(drop(QPoint(10, viewport->height() - 5)));
    // The entries of the shown folder are already known, so this drop needs no listing and is
    // queued at once.
    EXPECT_EQ(Queued(true), (QStringList{"/home/me/one -> ", "/home/me/two -> "}));

    // Busy: no drops, and the path box waits.
    window->Refresh();
    ASSERT_TRUE(window->IsBusy());
    EXPECT_FALSE(drop(QPoint(10, viewport->height() - 5)));
    const int before = commands;
    // Index 0 is the root, a different folder from the one shown. An unchanged command count shows
    // that the choice started nothing while the refresh was running.
    window->RemotePathChosen(0);
    EXPECT_EQ(commands, before);
    List(QByteArray());
    EXPECT_FALSE(window->IsBusy());
}

// A drop on a folder row asks exactly as a drop into the shown folder does,
// about the entries of the folder the files go to: that folder is listed
// first, on a connection of its own, and the shown folder stays as it is.
TEST_F(ScpForm, ADropOnAFolderRowAsksAboutTheEntriesOfThatFolder)
{
    // The shown folder holds "new"; the target folder is what its listing says.
    const QByteArray shown = Folder("target") + File("new") + File("a");
    List(shown);
    const QStringList shownNames{"target", "new", "a"};
    const QString from = dir.filePath(QStringLiteral("drop"));
    QDir().mkpath(from);
    for (const char *name : {"same", "new", "x%3Cy%3E", "plain", "a", "b", "c"})
        WriteLocal(QDir(from).filePath(QString::fromLatin1(name)));
    const QByteArray targetLine = "/home/me/target\r\ntotal 1\r\n";
    const QString refused =
        QStringLiteral("The folder /home/me/target/ could not be listed, so nothing was uploaded into it.");
    // Short names for the answers keep the table readable; as unscoped enumerators they convert to
    // the int values that the cases store.
    enum { No = ReplaceResult::No, Yes = ReplaceResult::Yes, All = ReplaceResult::YesToAll, Cancel = ReplaceResult::Cancel };
    // In the "gone" case the failed cd is followed by a normal listing of /home/me, so the path
    // printed by pwd is what reveals the wrong folder. In "unreadable" the path is right but no
    // total line follows. Cancel here skips one file and goes on to the next, whereas in a
    // download it ends the whole run.
    struct Case {
        const char *what;
        QStringList dropped;
        QByteArray answer; // the target folder's listing
        int error;         // how its connection ended
        std::vector<int> answers;
        QStringList asked; // the names the questions give
        QStringList queued;
        QString status;
    } cases[] = {
        {"held, No", {"same"}, targetLine + File("same"), 0, {No}, {"same"}, {}, "Ready."},
        {"held, Yes", {"same"}, targetLine + File("same"), 0, {Yes}, {"same"}, {"same"}, "Ready."},
        {"held only by the shown folder", {"new"}, targetLine + File("x"), 0, {}, {}, {"new"}, "Ready."},
        {"held unescaped", {"x%3Cy%3E"}, targetLine + File("x<y>"), 0, {No}, {"x<y>"}, {}, "Ready."},
        {"held in another case", {"plain"}, targetLine + File("PLAIN"), 0, {No}, {"PLAIN"}, {}, "Ready."},
        {"Yes to All", {"a", "b", "c"}, targetLine + File("a") + File("b") + File("c"), 0, {All}, {"a"},
         {"a", "b", "c"}, "Ready."},
        {"Cancel skips one", {"a", "b"}, targetLine + File("a") + File("b"), 0, {Cancel, Yes}, {"a", "b"}, {"b"},
         "Ready."},
        {"an empty folder", {"same"}, "/home/me/target\r\ntotal 0\r\n", 0, {}, {}, {"same"}, "Ready."},
        // Not listed: nothing goes, nothing is asked.
        {"gone", {"same"}, "sh: 1: cd: can't cd to /home/me/target/\r\n/home/me\r\ntotal 1\r\n" + File("x"), 0, {}, {},
         {}, refused},
        {"unreadable", {"same"}, "/home/me/target\r\nls: cannot open directory '.': Permission denied\r\n", 0, {}, {},
         {}, refused},
        {"another folder listed", {"same"}, "/home/me\r\ntotal 1\r\n" + File("x"), 0, {}, {}, {}, refused},
        {"cut off", {"same"}, targetLine + "-rw-r--r-- 1 me me 1 Jan", 10054, {}, {}, {}, refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        engine = std::make_unique<SCPHandler>();
        QStringList asked;
        window->askReplace = [&](TSCPFileReplaceForm *dialog) {
            // The button depends on how many files were dropped, not on how many of them exist in
            // the target folder.
            EXPECT_EQ(dialog->YesToAllBtn->isEnabled(), c.dropped.size() > 1);
            asked << dialog->FileNamedLabel->text().remove(QStringLiteral("This folder already contains a file named "));
            // Indexing with at() makes a question beyond the scripted answers throw instead of
            // reading past the end.
            return c.answers.at(size_t(asked.size() - 1));
        };
        QStringList paths;
        for (const QString &name : c.dropped)
            paths << QDir(from).filePath(name);
        const int before = commands;
        ASSERT_TRUE(Drop(window->RemoteListView, RowOf("target"), paths));
        // Nothing is asked or queued before the folder's entries are known.
        ASSERT_EQ(commands, before + 1);
        // The command has a plain semicolon after cd, so pwd and ls run even when the cd failed.
        // The cases with a wrong path in the answer depend on this.
        EXPECT_TRUE(connection->command.startsWith("cd '/home/me/target/'; "));
        EXPECT_TRUE(window->IsBusy());
        EXPECT_EQ(window->StatusText(), QStringLiteral("Getting directory information..."));
        EXPECT_TRUE(asked.isEmpty());
        EXPECT_TRUE(Queued(true).isEmpty());
        End(connection, c.answer, c.error);
        EXPECT_EQ(asked, c.asked);
        QStringList queued;
        // Expected uploads carry the target folder, not the shown one, and keep the dropped local
        // name.
        for (const QString &name : c.queued)
            queued << "/home/me/target/" + name + " -> ";
        EXPECT_EQ(Queued(true), queued);
        EXPECT_EQ(window->StatusText(), c.status);
        EXPECT_FALSE(window->IsBusy());
        // The shown folder and its list stay.
        EXPECT_EQ(window->RemotePathItems(), (QStringList{"/", "home", "me"}));
        QStringList names;
        for (SCPRemoteItem *item : window->RemoteItems())
            names << item->entry.remotename;
        // Size and membership are compared rather than order, because the list sorts its rows.
        EXPECT_EQ(names.size(), shownNames.size());
        for (const QString &name : shownNames)
            EXPECT_TRUE(names.contains(name)) << name.toStdString();
    }

    // "Always overwrite": nothing to ask, so nothing to list.
    engine = std::make_unique<SCPHandler>();
    SetGlobalFlag(GlobalFlag::AlwaysOverwrite, true);
    // With the flag set, the drop must queue straight away: an unchanged command count proves that
    // no listing was started.
    const int before = commands;
    ASSERT_TRUE(Drop(window->RemoteListView, RowOf("target"), {QDir(from).filePath("same")}));
    EXPECT_EQ(commands, before);
    EXPECT_EQ(Queued(true), QStringList{"/home/me/target/same -> "});
}

// While a drop waits for its folder's listing the window is busy: a second
// drop is refused, the window's own commands go on beside it, and closing
// the window drops the waiting drop with its connection.
TEST_F(ScpForm, ADropWaitingForItsFolderKeepsTheWindowBusy)
{
    List(Folder("target") + File("x"));
    const QString one = dir.filePath(QStringLiteral("one")), two = dir.filePath(QStringLiteral("two"));
    WriteLocal(one);
    WriteLocal(two);
    ASSERT_TRUE(Drop(window->RemoteListView, RowOf("target"), {one}));
    // The refresh below overwrites `connection`, so the drop's listing has to be remembered to be
    // answered later.
    FakeConnection *listing = connection;
    EXPECT_FALSE(Drop(window->RemoteListView, QPoint(10, window->RemoteListView->viewport()->height() - 5), {two}));
    EXPECT_FALSE(Drop(window->RemoteListView, RowOf("target"), {two}));
    window->Refresh();
    ASSERT_NE(connection, listing);
    // Answers the refresh, which is the window's current command. The window must stay busy
    // afterwards, because the drop's listing is still open on the other connection.
    List(Folder("target") + File("x") + File("y"));
    EXPECT_TRUE(window->IsBusy());
    End(listing, "/home/me/target\r\ntotal 0\r\n");
    EXPECT_FALSE(window->IsBusy());
    // Only the first file is queued; the two refused drops must not turn up once the listing
    // arrives.
    EXPECT_EQ(Queued(true), QStringList{"/home/me/target/one -> "});

    engine = std::make_unique<SCPHandler>();
    ASSERT_TRUE(Drop(window->RemoteListView, RowOf("target"), {two}));
    listing = connection;
    // Makes sure the connection is registered before the close, so its absence afterwards is due
    // to the close.
    ASSERT_NE(holder.FindByProtocol(listing), nullptr);
    window->close();
    // Let go with the window: no answer can come any more.
    EXPECT_EQ(holder.FindByProtocol(listing), nullptr);
    EXPECT_TRUE(Queued(true).isEmpty());
}

// Large and small icons and the list are icon views on the list's own rows
// and selection: a click there selects for a transfer, a double click on a
// folder opens it, a drop on a folder icon uploads into it; "Auto Arrange"
// lays the icons out in order and keeps them so.
TEST_F(ScpForm, IconViewsShareTheRowsSelectionAndDrops)
{
    List(Folder("target") + File("x"));
    QTreeWidget *list = window->RemoteListView;
    // Styles 0, 1 and 2 share one icon view and differ in mode and icon size; style 3, set at the
    // end of the test, returns to the list with columns.
    struct Style {
        int style;
        QListView::ViewMode mode;
        int icon;
    } styles[] = {{0, QListView::IconMode, 32}, {1, QListView::IconMode, 16}, {2, QListView::ListMode, 16}};
    for (const Style &s : styles) {
        SCOPED_TRACE(s.style);
        window->SetViewStyle(list, s.style);
        EXPECT_EQ(window->ShownView(false), window->RemoteIconView);
        EXPECT_TRUE(window->RemoteIconView->isVisible());
        EXPECT_FALSE(list->isVisible());
        EXPECT_EQ(window->RemoteIconView->viewMode(), s.mode);
        EXPECT_EQ(window->RemoteIconView->iconSize(), QSize(s.icon, s.icon));
    }
    window->SetViewStyle(window->LocalListView, 0);
    EXPECT_TRUE(window->LocalIconView->isVisible());
    // An equal root index means that the icon view shows the same local folder as the list.
    EXPECT_EQ(window->LocalIconView->rootIndex(), window->LocalListView->rootIndex());

    window->SetViewStyle(list, 0);
    QListView *icons = window->RemoteIconView;
    // Folders sort first, so target is row 0 and x is row 1. The text check guards this before the
    // selection relies on it.
    const QModelIndex x = list->model()->index(1, 0);
    ASSERT_EQ(x.data().toString(), QStringLiteral("x"));
    // The selection is made through the icon view and then read from the list, which works only if
    // the two share it. The download below then takes its files from there.
    icons->selectionModel()->select(x, QItemSelectionModel::ClearAndSelect);
    ASSERT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->selectedItems().first()->text(0), QStringLiteral("x"));
    window->DownloadSelected(false, QString());
    ASSERT_EQ(Queued(false).size(), 1);
    // Only the start of the local base is compared, so whatever follows the folder's path does not
    // matter.
    EXPECT_TRUE(Queued(false).first().startsWith(QStringLiteral("/home/me/x -> ") + local()));

    // A drop of local files on the folder's icon.
    const QString one = dir.filePath(QStringLiteral("one"));
    WriteLocal(one);
    EXPECT_TRUE(Drop(icons, icons->visualRect(list->model()->index(0, 0)).center(), {one}));
    End(connection, "/home/me/target\r\ntotal 0\r\n");
    EXPECT_EQ(Queued(true), QStringList{QStringLiteral("/home/me/target/one -> ")});

    // Auto arrange: on, the icons stay in the list's order, also after a
    // new listing.
    EXPECT_FALSE(window->AutoArrange(list));
    EXPECT_EQ(icons->movement(), QListView::Free);
    window->SetAutoArrange(list, true);
    EXPECT_EQ(icons->movement(), QListView::Static);
    window->Refresh();
    List(Folder("target") + File("a") + File("b") + File("c"));
    // The icons are laid out in the event loop, so their rectangles can be read only after it has
    // run.
    cvtest::Settle(20);
    ASSERT_EQ(list->model()->rowCount(), 4);
    for (int row = 1; row < 4; ++row) {
        const QRect before = icons->visualRect(list->model()->index(row - 1, 0));
        const QRect now = icons->visualRect(list->model()->index(row, 0));
        // Reading order: each icon lies below the one before it, or level with it and further
        // right. This holds for any number of icons per line.
        EXPECT_TRUE(now.top() > before.top() || (now.top() == before.top() && now.left() > before.left())) << row;
    }

    // A double click on the folder's icon opens it.
    const int before = commands;
    // The signal is emitted directly, so the test does not depend on whether the desktop opens
    // items with one click or two.
    emit icons->activated(list->model()->index(0, 0));
    EXPECT_EQ(commands, before + 1);
    EXPECT_EQ(window->StatusText(), QStringLiteral("Getting directory information..."));

    window->SetViewStyle(list, 3);
    EXPECT_EQ(window->ShownView(false), list);
    EXPECT_TRUE(list->isVisible());
    EXPECT_FALSE(icons->isVisible());
}

// Position, state, views and columns are written at close and read when a
// file manager opens.
TEST_F(ScpForm, WindowPlaceStateAndViewsAreStoredAndRead)
{
    // Finishes the first listing so that no command is running when the window closes.
    Answer("/\r\ntotal 0\r\n");
    window->move(41, 52);
    window->SetViewStyle(window->RemoteListView, 1);
    window->SetViewStyle(window->LocalListView, 0);
    // The position is read back after the move, because a platform may place the window elsewhere
    // than asked.
    const QPoint placed = window->pos();
    window->close();
    platform::RegistryKey key;
    ASSERT_TRUE(key.OpenKeyReadOnly(QString::fromLatin1(TSCPForm::RegistryKeyPath)));
    // A missing value turns into the largest 32-bit number, which no expected value equals, so it
    // fails the comparison.
    EXPECT_EQ(key.ReadInteger(QStringLiteral("SCPNavTop")).value_or(-1), uint32_t(placed.y()));
    EXPECT_EQ(key.ReadInteger(QStringLiteral("SCPNavLeft")).value_or(-1), uint32_t(placed.x()));
    EXPECT_EQ(key.ReadInteger(QStringLiteral("SCPNavWindowState")).value_or(-1), 0u);
    // The left view is the remote side and the right one the local side, matching the styles 1 and
    // 0 set above.
    EXPECT_EQ(key.ReadInteger(QStringLiteral("SCPNavLeftView")).value_or(-1), 1u);
    EXPECT_EQ(key.ReadInteger(QStringLiteral("SCPNavRightView")).value_or(-1), 0u);

    {
        // A second window reads what the first one stored. It is closed maximised, so the state
        // changes to 2 while the stored position has to stay.
        TSCPForm again;
        again.show();
        EXPECT_EQ(again.pos(), placed);
        EXPECT_FALSE(again.isMaximized());
        EXPECT_EQ(again.ShownView(false), again.RemoteIconView);
        EXPECT_EQ(again.RemoteIconView->iconSize(), QSize(16, 16));
        EXPECT_EQ(again.ShownView(true), again.LocalIconView);
        again.showMaximized();
        again.close();
    }
    EXPECT_EQ(key.ReadInteger(QStringLiteral("SCPNavWindowState")).value_or(-1), 2u);
    // A maximised window leaves its last normal place as it was.
    EXPECT_EQ(key.ReadInteger(QStringLiteral("SCPNavTop")).value_or(-1), uint32_t(placed.y()));
    // Besides checking the maximised start, this window resets the state: the place and views are
    // stored outside the fixture, so without the reset later windows would open maximised with
    // icon views.
    TSCPForm third;
    third.show();
    EXPECT_TRUE(third.isMaximized());
    // The next windows of this run start as they always do.
    third.showNormal();
    third.SetViewStyle(third.RemoteListView, 3);
    third.SetViewStyle(third.LocalListView, 3);
    third.close();
}

// Closed while its first listing is still connecting (no socket yet): the
// holder lets the connection go with the window, and closing does not touch
// it afterwards.
TEST_F(ScpForm, ClosingWhileTheFirstListingConnectsLetsTheConnectionGo)
{
    // The listing from SetUp has not been answered, so the connection is still registered when the
    // window closes.
    ASSERT_NE(window->CurrentConnection(), nullptr);
    ASSERT_NE(holder.FindByProtocol(connection), nullptr);
    window->close();
    EXPECT_EQ(holder.FindByProtocol(connection), nullptr);
    EXPECT_EQ(window->CurrentConnection(), nullptr);
}

TEST_F(ScpForm, FiftyBadLinesOneBoxAfterTheCommand)
{
    // Each line stops after the group and lacks size, date and name, so none can be parsed. Fifty
    // of them must still give a single message, which names the last good entry.
    QByteArray bad;
    for (int i = 0; i < 50; ++i)
        bad += "-rw-r--r-- 1 me me\r\n";
    List(File("ok") + bad);
    // The box appears only after the command has ended, so the test waits for it instead of
    // checking at once.
    ASSERT_TRUE(cvtest::WaitFor([&] { return !boxes.isEmpty(); }, 2000));
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Parsing directory failed - last succesful parse: ok")});
}

TEST_F(ScpForm, ClosingAtTheRootStoresSlashBlank)
{
    // The root is the special case for the stored remote path: it is written as a slash followed
    // by a blank.
    Answer("/\r\ntotal 0\r\n");
    window->close();
    EXPECT_EQ(stored->scprempath, QStringLiteral("/ "));
    EXPECT_EQ(stored->scplocpath, local());
}

TEST_F(ScpForm, OpenWithStartsTheProgramWithTheFileAsOneArgument)
{
    // A desktop application of our own for text files.
    const QString apps = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    QDir().mkpath(apps);
    const QString out = dir.filePath(QStringLiteral("args"));
    // The blank in the script's own name checks that the quoted Exec line is split correctly.
    const QString script = dir.filePath(QStringLiteral("show args"));
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The script writes the number of arguments and then each argument followed by a bar. It
        // fills a temporary file and renames it, so the result exists only when complete and the
        // wait below cannot read half of it.
        f.write(QStringLiteral("#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '%1.tmp' && mv '%1.tmp' '%1'\n").arg(out).toUtf8());
        f.close();
        ::chmod(QFile::encodeName(script).constData(), 0755);
        QFile d(apps + QStringLiteral("/cvtest-args.desktop"));
        ASSERT_TRUE(d.open(QIODevice::WriteOnly));
        d.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Show Args\nExec=\"%1\" %f\nMimeType=text/plain;\n")
                    .arg(script)
                    .toUtf8());
        // This cache maps a MIME type to desktop files, so the application is found for text files
        // without running a desktop database tool.
        QFile c(apps + QStringLiteral("/mimeinfo.cache"));
        ASSERT_TRUE(c.open(QIODevice::WriteOnly));
        c.write("[MIME Cache]\ntext/plain=cvtest-args.desktop;\n");
    }
    const auto found = TSCPForm::ApplicationsFor(QStringLiteral("x.txt"));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().name, QStringLiteral("Show Args"));

    // A shell would split this name at the blank and the semicolon and would run the part in $().
    // It arrives whole only if it is passed as one argument.
    const QString name = QStringLiteral("a b;$(x).txt");
    WriteLocal(QDir(local()).filePath(name));
    // The menu has to be built first, since OpenWithItemClick takes an index into it.
    ASSERT_TRUE(window->BuildOpenWithMenu(QStringLiteral(".txt")));
    window->LocalListView->setFocus();
    ASSERT_TRUE(cvtest::WaitFor([&] { return window->localModel->index(QDir(local()).filePath(name)).isValid(); }, 3000));
    window->LocalListView->selectionModel()->select(window->localModel->index(QDir(local()).filePath(name)),
                                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    window->OpenWithItemClick(0);
    ASSERT_TRUE(cvtest::WaitFor([&] { return QFileInfo::exists(out); }, 10000));
    QFile result(out);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    // "1|" is the argument count and the rest is the full path unchanged, which shows that nothing
    // split or expanded the name.
    EXPECT_EQ(QString::fromUtf8(result.readAll()), QStringLiteral("1|") + QDir(local()).filePath(name) + "|");
}

// "Open With..." names the local file as it stands: a name that looks like
// markup is no markup.
TEST_F(ScpForm, OpenWithNamesTheFileAsItStands)
{
    const QString apps = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    QDir().mkpath(apps);
    const auto write = [&](const QString &file, const QByteArray &text) {
        QFile f(apps + QLatin1Char('/') + file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    write(QStringLiteral("cvtest-viewer.desktop"),
          "[Desktop Entry]\nType=Application\nName=Text Viewer\nExec=true %f\nMimeType=text/plain;\n");
    write(QStringLiteral("mimeapps.list"), "[Added Associations]\ntext/plain=cvtest-viewer.desktop;\n");
    const QString name = QStringLiteral("<b>x<b>.txt");
    const QString path = QDir(local()).filePath(name);
    WriteLocal(path);
    window->LocalListView->setFocus();
    QModelIndex index;
    ASSERT_TRUE(cvtest::WaitFor([&] { return (index = window->localModel->index(path)).isValid(); }, 5000));
    window->LocalListView->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect |
                                                               QItemSelectionModel::Rows);
    QString shown;
    // Starts as AutoText, under which Qt could read the name as markup, so PlainText at the end
    // must have come from the dialog's label.
    Qt::TextFormat format = Qt::AutoText;
    QTimer poll;
    // OpenSelected blocks in the modal dialog's event loop. The timer keeps firing inside that
    // loop, reads the label once the dialog is up, and rejects it so that the call returns.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Stopped before the dialog is read, so a later tick cannot handle it a second time.
        poll.stop();
        if (auto *label = dialog->findChild<QLabel *>()) {
            shown = label->text();
            format = label->textFormat();
        }
        dialog->grab().save(QStringLiteral(CV_BINARY_DIR "/scp-open-with.png"));
        dialog->reject();
    });
    poll.start(20);
    window->OpenSelected(true);
    EXPECT_EQ(shown, name);
    EXPECT_EQ(format, Qt::PlainText);
    // The applications folder is shared with other tests in the run, so the association is removed
    // to keep it out of their results.
    QFile::remove(apps + QStringLiteral("/mimeapps.list"));
    QFile::remove(apps + QStringLiteral("/cvtest-viewer.desktop"));
}

// The picture is for a person to look at; the test itself checks only that it can be saved. The
// entries put a folder, a name with a colon and a very large size into one view.
TEST_F(ScpForm, Screenshot)
{
    List(Folder("projects") + File("notes.txt", "2048") + File("a:b") + File("archive.tar.gz", "5368709120"));
    window->repaint();
    const QString path = QStringLiteral(CV_BINARY_DIR "/scp-file-manager.png");
    EXPECT_TRUE(window->grab().save(path));
}

} // namespace

TEST_F(ScpForm, LocalListFollowsFilesGrowingInItsFolder)
{
    // A download creates its file first and fills it afterwards.
    const QString path = QDir(local()).filePath(QStringLiteral("fetched.bin"));
    // The file stays open and empty, so the model first sees it with size 0.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(cvtest::WaitFor([&] { return window->localModel->index(path).isValid(); }, 5000));
    // Gives the model time to settle on the empty size; the check below makes sure that the later
    // 4096 is a change the model had to notice.
    cvtest::Settle(300);
    EXPECT_EQ(window->localModel->size(window->localModel->index(path)), 0);
    file.write(QByteArray(4096, 'x'));
    file.close();
    // Growing adds no entry to the folder, so seeing the new file appear is not enough: the model
    // has to update the size of one it already lists.
    EXPECT_TRUE(cvtest::WaitFor([&] { return window->localModel->size(window->localModel->index(path)) == 4096; }, 5000))
        << window->localModel->size(window->localModel->index(path));
}

TEST(ScpFormLocal, WithoutADesktopFolderTheLocalSideShowsTheHomeFolder)
{
    // The new home is empty, with neither a desktop folder nor settings naming one. The real home
    // of whoever runs the test must not decide the result.
    QTemporaryDir home;
    cvtest::ScopedEnv env("HOME", QFile::encodeName(home.path()));
    cvtest::ScopedEnv desktop("XDG_DESKTOP_DIR", QByteArray());
    cvtest::ScopedEnv config("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
    TSCPForm::Seams &seams = TSCPForm::GetSeams();
    const TSCPForm::Seams saved = seams;
    seams.NewConnection = [](Interactor *, _conprofile *copy) -> SSHProtocol * {
        FreeProfiles(copy);
        return new FakeConnection;
    };
    // Two seams are left unset, so the window has to open, connect and close without a stored
    // profile or a socket holder.
    seams.UpdateStoredProfile = nullptr;
    seams.GetSocketHolder = nullptr;
    {
        // The inner scope destroys the window before the seams and the environment are put back.
        // The profile gives no local path, so the window must choose its own default.
        TSCPForm window;
        window.show();
        _conprofile *profile = NewProfile(true);
        profile->name = QStringLiteral("fresh");
        profile->host = QStringLiteral("example.test");
        window.Connect(profile);
        EXPECT_EQ(window.GetLocalPath(), QDir(home.path()).absolutePath());
        window.close();
    }
    seams = saved;
}

TEST(ScpFormOpenWith, TerminalProgramsAreNotOffered)
{
    const QString apps = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    QDir().mkpath(apps);
    const auto write = [&](const QString &name, const QByteArray &text) {
        QFile f(apps + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    write(QStringLiteral("cvtest-editor.desktop"),
          "[Desktop Entry]\nType=Application\nName=Window Editor\nExec=true %f\nMimeType=text/x-cvtest;\n");
    write(QStringLiteral("cvtest-vi.desktop"),
          "[Desktop Entry]\nType=Application\nName=Terminal Editor\nExec=true %f\nTerminal=true\nMimeType=text/x-cvtest;\n");
    // The desktop files themselves claim only text/x-cvtest, so it is this list that ties both to
    // text files. They then differ in the Terminal entry, which must be the reason that one is
    // left out.
    write(QStringLiteral("mimeapps.list"),
          "[Added Associations]\ntext/plain=cvtest-editor.desktop;cvtest-vi.desktop;\n");
    QStringList names;
    for (const TSCPForm::OpenWithApp &app : TSCPForm::ApplicationsFor(QStringLiteral("file.txt")))
        names << app.name;
    EXPECT_TRUE(names.contains(QStringLiteral("Window Editor"))) << names.join(u',').toStdString();
    EXPECT_FALSE(names.contains(QStringLiteral("Terminal Editor")));
    QFile::remove(apps + QStringLiteral("/mimeapps.list"));
    QFile::remove(apps + QStringLiteral("/cvtest-editor.desktop"));
    QFile::remove(apps + QStringLiteral("/cvtest-vi.desktop"));
}

// An edited file uploaded again: its row shows the new size and time at
// once; and both lists give a file's size in the same units.
TEST_F(ScpForm, ReuploadedFileShowsItsNewSizeInTheUnitsOfBothSides)
{
    // Three bytes show as "1 KB" because list sizes are rounded up to whole KB. 300000 divided by
    // 1024 is about 292.97 and so becomes "293 KB".
    List(File("notes.txt", "3"));
    SCPRemoteItem *row = window->FindRemoteItem(QStringLiteral("notes.txt"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text(1), QStringLiteral("1 KB"));
    const QString before = row->text(3);

    _conprofile *profile = NewProfile(true);
    profile->host = QStringLiteral("example.test");
    scptransfer upload;
    upload.profile = profile;
    upload.remotedir = window->GetRemotePath();
    upload.remotename = QStringLiteral("notes.txt");
    upload.filesize = upload.totalsize = 300000;
    TSCPForm::BroadcastUploadFinished(&upload);
    upload.profile = nullptr;
    FreeProfiles(profile);
    // The row is looked up again, as the update may have replaced the item behind the earlier
    // pointer.
    row = window->FindRemoteItem(QStringLiteral("notes.txt"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text(1), QStringLiteral("293 KB"));
    // The listed time is 9 January 08:05; after the upload the time column has to show something
    // else.
    EXPECT_NE(row->text(3), before);

    // The same file on the local side.
    const QString path = QDir(local()).filePath(QStringLiteral("notes.txt"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(300000, 'x'));
    }
    QModelIndex index;
    // Waiting for the index alone is not enough: the model may list the file before it knows the
    // full size, and the text is compared right afterwards.
    ASSERT_TRUE(cvtest::WaitFor(
        [&] {
            index = window->localModel->index(path);
            return index.isValid() && window->localModel->size(index) == 300000;
        },
        5000));
    EXPECT_EQ(window->localModel->index(index.row(), 1, index.parent()).data().toString(), QStringLiteral("293 KB"));
}
