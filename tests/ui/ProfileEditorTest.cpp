// The profile editor driven through its widgets: tree edits that reach the
// file (read back by a second process), settings that follow a folder,
// showing without changing, and the ways closing can fail.
#include "core/Options.h"
#include "core/Profile.h"
#include "core/ProfileEditModel.h"
#include "core/Profiles.h"
#include "session/forms/frmSession.h"
#include "support/EventLoop.h"
#include "ui/frmConnectionProfiles.h"
#include "ui/frmMain.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLockFile>
#include <QMdiSubWindow>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <cstdio>
#include <memory>

using cvtest::ModalAnswerer;

namespace {

// Works the profile editor through its buttons and fields and checks the outcome in three places:
// the widgets, the editor's working tree in memory, and the stored file. The fixture starts
// without a file, Open() stores a tree and waits until the editor has loaded it, and TearDown
// cancels an editor still open. Two tests are helpers that this same program runs as a second
// process, told apart by an environment variable; one prints the stored tree and one holds the
// file's lock. Modal questions are answered by a ModalAnswerer, which must be alive before the
// click that raises them.
struct TreeDeleter {
    void operator()(_conprofile *p) const { FreeProfiles(p); }
};
using Tree = std::unique_ptr<_conprofile, TreeDeleter>;

// Appends behind the last sibling, so the order of calls is the order in the tree. The record
// belongs to the tree; the pointer returned is for adding children or changing fields.
_conprofile *Child(_conprofile *parent, const char *name, const char *host = "")
{
    _conprofile *p = NewProfile(false);
    p->name = QString::fromLatin1(name);
    p->host = QString::fromLatin1(host);
    p->parent = parent;
    _conprofile **link = &parent->firstchild;
    while (*link)
        link = &(*link)->nextsibling;
    *link = p;
    return p;
}

_conprofile *Find(_conprofile *tree, const char *name)
{
    // Gives null when no profile has the name, which the deletion checks rely on.
    return FindProfileByName(QString::fromLatin1(name), tree);
}

// One line per profile in tree order: what a reader of the file sees.
QString Dump(const _conprofile *list, int depth = 0)
{
    // Walks siblings in a loop and children by recursion; a null list gives an empty text and ends
    // it. Each level indents by one blank, so web1 in FourLevels(), three below the root, starts
    // with three. Ids and creation times are included, so a renumbered tree does not pass as
    // equal.
    QString out;
    for (const _conprofile *p = list; p; p = p->nextsibling) {
        // The first arg() call fills %1 to %4 together and the later ones take %5 to %10 in turn.
        // The flags are written in hexadecimal.
        out += QStringLiteral("%1%2|%3|%4|%5|%6|%7|%8|%9|%10\n")
                   .arg(QString(depth, QLatin1Char(' ')), p->name, p->host, p->username)
                   .arg(p->id)
                   .arg(p->created)
                   .arg(p->port)
                   .arg(p->flags, 0, 16)
                   .arg(p->connectaction)
                   .arg(p->protocol);
        out += Dump(p->firstchild, depth + 1);
    }
    return out;
}

Tree LoadStored()
{
    // Builds a new tree from the file, independent of the editor, so it shows what was really
    // stored.
    return Tree(LoadProfiles(nullptr));
}

QByteArray FileBytes()
{
    QFile f(ProfilesFilePath());
    // A file that cannot be opened gives an empty array, the same as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void Type(QWidget *w, const QString &text)
{
    // Sends the characters one at a time as key events, so the field's validator, its length limit
    // and the editor's reaction come into play after each of them. setText() would put in the
    // whole text at once. The text goes in at the cursor, so a field that should be replaced has
    // to be cleared first.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &release);
    }
}

// Root "Default" > "Servers" (a folder that allows no connection) > "Web"
// (a folder) > "web1", with "b", "A", "a" below "Sorting".
Tree FourLevels()
{
    Tree root(NewProfile(true));
    _conprofile *servers = Child(root.get(), "Servers");
    // Lets the tree test check that a profile added below this folder does not take over the ban
    // on connecting.
    servers->flags |= ProfileFlag::DontAllowConnection | ProfileFlag::Expanded;
    _conprofile *web = Child(servers, "Web", "web.example");
    web->flags |= ProfileFlag::Expanded;
    // Gives the clone test a non-empty text whose storage it can compare with the copy's.
    web->password = QStringLiteral("secret");
    Child(web, "web1", "web1.example");
    Child(web, "web2", "web2.example");
    Child(servers, "db", "db.example");
    _conprofile *sorting = Child(root.get(), "Sorting");
    sorting->flags |= ProfileFlag::Expanded;
    // Out of order and with a pair that differs only in case, as material for the sort.
    for (const char *name : {"b", "A", "a"})
        Child(sorting, name);
    return root;
}

class ProfileEditorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile::remove(ProfilesFilePath());
        // Without a quit question, closing a window in these tests raises no dialog unless a test
        // turns it on again.
        SetGlobalFlag(GlobalFlag::EmulateSDI | GlobalFlag::ConfirmQuit, false);
    }
    void TearDown() override
    {
        if (ConnectionProfilesDlg)
            ConnectionProfilesDlg->CancelBtnClick();
        // Closed editors free themselves.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QFile::remove(ProfilesFilePath());
    }

    // Stores the tree and opens the editor on it.
    TConnectionProfilesDlg *Open(_conprofile *stored)
    {
        // With null the editor opens on whatever the file already holds.
        if (stored) {
            EXPECT_TRUE(SaveProfiles(nullptr, stored, stored));
        }
        auto *editor = new TConnectionProfilesDlg(nullptr);
        ConnectionProfilesDlg = editor;
        editor->show();
        // A non-fatal check, because the fatal ones cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(cvtest::WaitFor([&] { return editor->WorkingTree() != nullptr; }, 5000));
        return editor;
    }

    static void Select(TConnectionProfilesDlg *editor, const char *name)
    {
        QTreeWidgetItem *node = editor->NodeOf(Find(editor->WorkingTree(), name));
        ASSERT_NE(node, nullptr) << name;
        // Without clearing, an earlier selection could remain beside the new node, and with
        // several nodes selected the editor shows no profile.
        editor->ProfilesTree->clearSelection();
        editor->ProfilesTree->setCurrentItem(node);
    }
};

// The reading half of the tree test: prints the stored tree. Runs only when
// started by the test below.
TEST(ProfileEditorChild, PrintsTheStoredTree)
{
    const QByteArray folder = qgetenv("CV_PROFILE_EDITOR_CHILD_DIR");
    // In an ordinary run of the whole suite the variable is unset, and this test is skipped.
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the reading process of the tree test";
    // Set before the first load, so that the profile path leads to the starting process's folder.
    qputenv("XDG_DATA_HOME", folder);
    Tree stored = LoadStored();
    ASSERT_TRUE(stored);
    // The markers let the parent cut the tree out of the test framework's own output on the same
    // stream.
    std::printf("TREE-BEGIN\n%sTREE-END\n", qPrintable(Dump(stored.get())));
}

TEST_F(ProfileEditorTest, TreeEditsReachTheFileAsAnotherProcessReadsIt)
{
    Tree stored = FourLevels();
    ModalAnswerer answerer(ModalAnswerer::Click(QMessageBox::Yes));
    TConnectionProfilesDlg *editor = Open(stored.get());
    // Belongs to the editor and is valid until it closes.
    _conprofile *tree = editor->WorkingTree();
    // A picture of the window for whoever looks at the test's artefacts.
    if (QDir().mkpath(QStringLiteral(CV_BINARY_DIR "/test-artefacts")))
        editor->grab().save(QStringLiteral(CV_BINARY_DIR "/test-artefacts/profile-editor.png"));

    // Added under a folder that allows no connection: the child does.
    Select(editor, "Servers");
    editor->AddBtn->click();
    _conprofile *added = editor->ShownProfile();
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->parent, Find(tree, "Servers"));
    EXPECT_FALSE(added->flags & ProfileFlag::DontAllowConnection);
    EXPECT_EQ(added->connectaction, 0);
    EXPECT_TRUE(editor->ConnectBtn->isEnabled());
    // Add has already filled in a name, so it is removed before the new one is typed.
    editor->NameEdit->clear();
    Type(editor->NameEdit, QStringLiteral("mail"));
    Type(editor->HostOtherEdit, QStringLiteral("mail.example"));
    EXPECT_EQ(editor->NodeOf(added)->text(0), QStringLiteral("mail"));
    EXPECT_EQ(added->host, QStringLiteral("mail.example"));

    // A clone of a subtree: new ids, strings of its own, right after it.
    Select(editor, "Web");
    editor->CloneBtn->click();
    _conprofile *web = Find(tree, "Web");
    // The clone is linked directly behind its original; before the click the next sibling was
    // "db".
    _conprofile *copy = web->nextsibling;
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->name, QStringLiteral("Web"));
    EXPECT_NE(copy->id, web->id);
    EXPECT_NE(copy->firstchild->id, web->firstchild->id);
    // A QString copy normally shares its storage; the clone must have storage of its own.
    EXPECT_FALSE(copy->password.isSharedWith(web->password));
    QTreeWidgetItem *webNode = editor->NodeOf(web);
    // Compares positions in the view, as the checks above looked only at the records.
    EXPECT_EQ(webNode->parent()->child(webNode->parent()->indexOfChild(webNode) + 1), editor->NodeOf(copy));
    EXPECT_EQ(editor->NodeOf(copy)->childCount(), 2);
    EXPECT_EQ(editor->ShownProfile(), web) << "the selection stays";
    // Written straight into the record so that Find() can tell the two apart. The node's label
    // does not change by this.
    copy->name = QStringLiteral("Web copy");

    // The delete question's endings, and Yes deletes.
    Select(editor, "web2");
    editor->DeleteBtn->click();
    Select(editor, "Web copy");
    editor->DeleteBtn->click();
    // One question for a profile without children and a different one for a folder; their order
    // here is the order of the two clicks.
    ASSERT_EQ(answerer.texts.size(), 2);
    EXPECT_EQ(answerer.texts[0], QStringLiteral("Are you sure you want to delete this profile?"));
    EXPECT_EQ(answerer.texts[1], QStringLiteral("Are you sure you want to delete this profile and all its children?"));
    EXPECT_EQ(answerer.captions[0], QStringLiteral("Delete profile? - Corvantel"));
    EXPECT_EQ(Find(tree, "web2"), nullptr);
    EXPECT_EQ(Find(tree, "Web copy"), nullptr);
    EXPECT_EQ(web->firstchild->nextsibling, nullptr);

    // Sorting b, A, a gives A, a, b; the root ends up shown.
    Select(editor, "Sorting");
    EXPECT_TRUE(editor->PreparePopup()->actions().contains(editor->PopupSortTree));
    EXPECT_TRUE(editor->PopupSortTree->isEnabled());
    editor->PopupSortTree->trigger();
    _conprofile *sorting = Find(tree, "Sorting");
    EXPECT_EQ(sorting->firstchild->name, QStringLiteral("A"));
    EXPECT_EQ(sorting->firstchild->nextsibling->name, QStringLiteral("a"));
    EXPECT_EQ(sorting->firstchild->nextsibling->nextsibling->name, QStringLiteral("b"));
    EXPECT_EQ(editor->ShownProfile(), tree);
    // Servers is the root's child 0 and Sorting its child 1, so this reads the first row below
    // Sorting.
    EXPECT_EQ(editor->ProfilesTree->topLevelItem(0)->child(1)->child(0)->text(0), QStringLiteral("A"));

    // The root's label cannot be edited, nor its name.
    QTreeWidgetItem *rootNode = editor->ProfilesTree->topLevelItem(0);
    editor->ProfilesTree->editItem(rootNode);
    EXPECT_FALSE(editor->ProfilesTree->LabelEditRunning());
    EXPECT_FALSE(editor->NameEdit->isEnabled());
    EXPECT_FALSE(editor->CloneBtn->isEnabled());
    EXPECT_FALSE(editor->DeleteBtn->isEnabled());
    // Nor does the top level fold.
    rootNode->setExpanded(false);
    EXPECT_TRUE(rootNode->isExpanded());

    // Taken before closing, since the working tree goes away with the editor.
    const QString expected = Dump(tree);
    EXPECT_TRUE(editor->CloseBtnClick());
    EXPECT_EQ(ConnectionProfilesDlg, nullptr);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child cannot use its own setting for this: the parent's data folder is handed over
    // explicitly.
    env.insert(QStringLiteral("CV_PROFILE_EDITOR_CHILD_DIR"), qEnvironmentVariable("XDG_DATA_HOME"));
    // With AddressSanitizer in use, the child does no leak check when it exits.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    QProcess child;
    child.setProcessEnvironment(env);
    // Starts the running test program again, whatever its path, restricted to the one reading
    // test.
    child.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--gtest_filter=ProfileEditorChild.*")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    const qsizetype begin = out.indexOf(QStringLiteral("TREE-BEGIN\n"));
    const qsizetype end = out.indexOf(QStringLiteral("TREE-END"));
    ASSERT_TRUE(begin >= 0 && end > begin) << out.toStdString();
    // "TREE-BEGIN" and its line end are 11 characters, so the text starts 11 after the marker and
    // is 11 shorter than the distance between the markers.
    EXPECT_EQ(out.mid(begin + 11, end - begin - 11).toStdString(), expected.toStdString());
}

TEST_F(ProfileEditorTest, CancelDropsTheEditsAndGivesBackOnlyItsOwnIds)
{
    Tree stored = FourLevels();
    TConnectionProfilesDlg *editor = Open(stored.get());
    const QByteArray before = FileBytes();
    // Read after the editor has loaded its tree, so the comparison below measures the added
    // profiles alone.
    const uint32_t loadedNext = NextProfileId();
    Select(editor, "Web");
    editor->AddBtn->click();
    editor->AddBtn->click();
    EXPECT_GT(NextProfileId(), loadedNext);
    editor->CancelBtn->click();
    EXPECT_EQ(ConnectionProfilesDlg, nullptr);
    // Compares bytes, so even a rewrite of the file with altered details would be noticed.
    EXPECT_EQ(FileBytes(), before);
    // Ids handed out in this run are never handed out again.
    EXPECT_GE(NextProfileId(), loadedNext);
}

TEST_F(ProfileEditorTest, ShowingEveryProfileChangesNothingButTheConnectAction)
{
    Tree stored = FourLevels();
    _conprofile *web1 = Find(stored.get(), "web1");
    web1->flags &= ~ProfileFlag::DontAllowConnection;
    web1->connectaction = 2; // no children: shown, it becomes 0
    // A port and a colour scheme that the editor's lists do not offer. Merely showing the profile
    // must not replace them with an entry that is listed.
    Find(stored.get(), "db")->serialport = QStringLiteral("/dev/ttyNOTLISTED");
    Find(stored.get(), "db")->colourscheme = 77; // no such scheme
    TConnectionProfilesDlg *editor = Open(stored.get());
    // Visits the nodes one after another through the whole tree, selecting each alone, so that
    // every page fill happens once per profile.
    for (QTreeWidgetItemIterator it(editor->ProfilesTree); *it; ++it) {
        editor->ProfilesTree->clearSelection();
        editor->ProfilesTree->setCurrentItem(*it);
        EXPECT_EQ(editor->ShownProfile(), TConnectionProfilesDlg::ProfileOf(*it));
    }
    // The unlisted port was shown as an extra item, gone again now.
    EXPECT_EQ(editor->SerialPortCombo->findText(QStringLiteral("/dev/ttyNOTLISTED")), -1);

    // Several nodes: Connect takes them in the order they were selected.
    editor->ProfilesTree->clearSelection();
    // Differs from the tree's order, where Web stands before db, so an order taken from the tree
    // would fail the checks below.
    for (const char *name : {"db", "Web", "A"})
        editor->NodeOf(Find(editor->WorkingTree(), name))->setSelected(true);
    const auto order = editor->SelectionOrder();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0]->text(0), QStringLiteral("db"));
    EXPECT_EQ(order[2]->text(0), QStringLiteral("A"));
    // With several nodes there is no single profile to show or to add below, but connecting
    // remains possible.
    EXPECT_EQ(editor->ShownProfile(), nullptr);
    EXPECT_FALSE(editor->AddBtn->isEnabled());
    EXPECT_TRUE(editor->ConnectBtn->isEnabled());

    EXPECT_TRUE(editor->CloseBtnClick());
    // Turns the test's own tree into the expected one: the connect action reset by showing web1 is
    // the one difference allowed.
    web1->connectaction = 0;
    Tree loaded = LoadStored();
    EXPECT_EQ(Dump(loaded.get()).toStdString(), Dump(stored.get()).toStdString());
    // Dump() contains neither of these two fields, so they are checked separately.
    EXPECT_EQ(Find(loaded.get(), "db")->colourscheme, 77);
    EXPECT_EQ(Find(loaded.get(), "db")->serialport, QStringLiteral("/dev/ttyNOTLISTED"));
}

TEST_F(ProfileEditorTest, FolderChangesReachFollowersAndKeystrokesCaptureNone)
{
    // The host of "same" equals the folder's, "other" has a different one, and "below" equals the
    // folder's again but stands under "other".
    Tree stored(NewProfile(true));
    _conprofile *folder = Child(stored.get(), "folder", "srv");
    Child(folder, "same", "srv");
    _conprofile *other = Child(folder, "other", "srv1");
    Child(other, "below", "srv");
    TConnectionProfilesDlg *editor = Open(stored.get());
    _conprofile *tree = editor->WorkingTree();
    Select(editor, "folder");

    // Two keystrokes take the folder from "srv" over "srv1" to "srv10". "same" follows both steps.
    // "other" equals the text after the first one, yet must not start to follow at the second.
    Type(editor->HostOtherEdit, QStringLiteral("10"));
    EXPECT_EQ(Find(tree, "same")->host, QStringLiteral("srv10"));
    EXPECT_EQ(Find(tree, "other")->host, QStringLiteral("srv1")) << "captured by the intermediate text srv1";
    // Although its old text matched the folder's, the differing "other" in between cuts it off.
    EXPECT_EQ(Find(tree, "below")->host, QStringLiteral("srv"));

    // Check boxes, radios and combos propagate; the connect options do not.
    editor->PFKeyCheck->click();
    editor->PCSpeakerRadio->click();
    editor->ProtocolOtherCombo->setCurrentIndex(Protocols::Telnet);
    editor->AutoConnectCheck->click();
    for (const char *name : {"same", "other", "below"}) {
        SCOPED_TRACE(name);
        const _conprofile *p = Find(tree, name);
        EXPECT_TRUE(p->flags & ProfileFlag::PFKeysOnKeypad);
        EXPECT_TRUE(p->flags & ProfileFlag::BellPCSpeaker);
        EXPECT_EQ(p->protocol, Protocols::Telnet);
        // The port was not typed: choosing Telnet sets 23, and the followers receive it along with
        // the protocol.
        EXPECT_EQ(p->port, 23u);
        EXPECT_FALSE(p->flags & ProfileFlag::AutoConnect);
    }
    EXPECT_TRUE(Find(tree, "folder")->flags & ProfileFlag::AutoConnect);

    // Ports over 65535 are refused; texts are limited to what a save takes.
    editor->PortOtherEdit->clear();
    // The digits 7, 70, 700 and 7000 are taken one by one. The last zero would make 70000 and is
    // dropped, so 7000 remains in the field and in the records.
    Type(editor->PortOtherEdit, QStringLiteral("70000"));
    EXPECT_EQ(Find(tree, "folder")->port, 7000u);
    EXPECT_EQ(editor->PortOtherEdit->text(), QStringLiteral("7000"));
    EXPECT_EQ(Find(tree, "same")->port, 7000u);
    for (QLineEdit *edit : {editor->HostOtherEdit, editor->UserNameOtherEdit, editor->PasswordOtherEdit,
                            editor->WindowTitleOtherEdit, editor->StatusBarEdit, editor->BeepSoundEdit})
        EXPECT_EQ(edit->maxLength(), 4094);

    // An emptied field holds an empty text, never an absent one.
    editor->HostOtherEdit->clear();
    // Null and empty compare as equal in Qt, so the check has to ask isNull().
    EXPECT_FALSE(Find(tree, "folder")->host.isNull());
    EXPECT_FALSE(Find(tree, "same")->host.isNull());

    // Initial size: typing selects "Specific", leaving clamps.
    editor->InitialSizeXEdit->clear();
    Type(editor->InitialSizeXEdit, QStringLiteral("5"));
    EXPECT_TRUE(editor->InitialSizeSpecificRadio->isChecked());
    // Raised by hand, because keys sent to the widget involve no change of focus. Only now is 5
    // lifted to 20, as clamping during typing would make 50 impossible to enter.
    emit editor->InitialSizeXEdit->editingFinished();
    EXPECT_EQ(editor->InitialSizeXEdit->text(), QStringLiteral("20"));
    EXPECT_EQ(Find(tree, "same")->initx, 20u);
    EXPECT_TRUE(Find(tree, "same")->flags & ProfileFlag::StartSpecificSize);
}

TEST_F(ProfileEditorTest, NameFollowsTheHostWhileItWasTheHostsFirstLabel)
{
    // The name follows while it equals the old host's first label or is "Default". From "web" at
    // web.example, the host mail.example.org gives "mail". "mine" does not match "web" and stays,
    // and an emptied host empties the name.
    const struct {
        const char *name;
        const char *oldHost;
        const char *newHost;
        const char *expected;
    } rows[] = {
        {"web", "web.example", "mail.example.org", "mail"},
        {"web", "web.example", "10.0.0.1", "10.0.0.1"}, // a leading digit: the whole text
        {"Default", "other.example", "new.example", "new"},
        {"mine", "web.example", "mail.example", "mine"},
        {"web", "web.example", "", ""},
    };
    Tree stored(NewProfile(true));
    for (const auto &row : rows)
        Child(stored.get(), row.name, row.oldHost);
    TConnectionProfilesDlg *editor = Open(stored.get());
    // Goes along the siblings in step with the rows and not by name, since three of the profiles
    // are called "web".
    _conprofile *p = editor->WorkingTree()->firstchild;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.newHost);
        editor->ProfilesTree->clearSelection();
        editor->ProfilesTree->setCurrentItem(editor->NodeOf(p));
        // Puts in the whole host at once, so the name is derived in a single step and not from
        // partial texts.
        editor->HostOtherEdit->setText(QString::fromLatin1(row.newHost));
        EXPECT_EQ(p->name, QString::fromLatin1(row.expected));
        EXPECT_FALSE(p->name.isNull());
        EXPECT_EQ(editor->NodeOf(p)->text(0), QString::fromLatin1(row.expected));
        p = p->nextsibling;
    }
}

TEST_F(ProfileEditorTest, ClosingWhileAnotherProcessHoldsTheLockKeepsTheEditor)
{
    Tree stored = FourLevels();
    TConnectionProfilesDlg *editor = Open(stored.get());
    const QByteArray before = FileBytes();
    Select(editor, "Web");
    editor->AddBtn->click();

    // Another process holds the lock (a copy of this test program).
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The lock file's path is the profile file's with ".lock" behind it, and the holder locks
    // exactly that.
    env.insert(QStringLiteral("CV_PROFILE_EDITOR_LOCK"), ProfilesFilePath() + QStringLiteral(".lock"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    QProcess holder;
    holder.setProcessEnvironment(env);
    holder.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--gtest_filter=ProfileEditorLockHolder.*")});
    ASSERT_TRUE(holder.waitForStarted(10000));
    // The editor may not try to save before the holder really has the lock. If the holder stays
    // silent for 30 seconds, the assertion ends the loop.
    while (!holder.readAllStandardOutput().contains("locked"))
        ASSERT_TRUE(holder.waitForReadyRead(30000));

    // Answers Cancel to each dialog, so the save is given up and not tried for ever.
    ModalAnswerer answerer(ModalAnswerer::Click(QMessageBox::Cancel));
    EXPECT_FALSE(editor->CloseBtnClick());
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(ConnectionProfilesDlg, editor);
    ASSERT_NE(editor->WorkingTree(), nullptr);
    // The added profile is still the third child, after web1 and web2, and carries its folder's
    // name. The search itself finds the folder first.
    EXPECT_EQ(Find(editor->WorkingTree(), "Web")->firstchild->nextsibling->nextsibling->name, QStringLiteral("Web"));
    EXPECT_EQ(FileBytes(), before);
    ASSERT_GE(answerer.captions.size(), 2);
    EXPECT_EQ(answerer.captions.last(), QStringLiteral("Problem saving profiles - Corvantel"));

    // Killing leaves the lock file behind, but QLockFile treats a lock whose process is gone as
    // stale, so the next save can take it.
    holder.kill();
    holder.waitForFinished(10000);
    // The refused close left the editor usable: a second click now stores the same edits.
    EXPECT_TRUE(editor->CloseBtnClick());
    Tree loaded = LoadStored();
    EXPECT_NE(Find(loaded.get(), "Web")->firstchild->nextsibling->nextsibling, nullptr);
}

TEST(ProfileEditorLockHolder, HoldsTheLockUntilKilled)
{
    const QString path = qEnvironmentVariable("CV_PROFILE_EDITOR_LOCK");
    // Skipped in an ordinary run, where nobody has set the variable.
    if (path.isEmpty())
        GTEST_SKIP() << "runs only as the lock holder of the lock test";
    QLockFile lock(path);
    ASSERT_TRUE(lock.tryLock(10000));
    std::printf("locked\n");
    // Output to a pipe is buffered, and without the flush the waiting parent would not see the
    // word.
    std::fflush(stdout);
    // Keeps the lock for up to a minute. The parent normally kills the process earlier; if it does
    // not, the process still ends.
    cvtest::Settle(60000);
}

TEST_F(ProfileEditorTest, FileReplacedMeanwhileIsReplacedOnlyWhenTheUserSaysSo)
{
    Tree stored = FourLevels();
    TConnectionProfilesDlg *editor = Open(stored.get());
    Select(editor, "Web");
    editor->AddBtn->click();

    // Another instance (or an import) stores its own tree meanwhile.
    Tree theirs(NewProfile(true));
    Child(theirs.get(), "theirs");
    // Goes straight to the file, past the open editor, which keeps its older tree.
    ASSERT_TRUE(SaveProfiles(nullptr, theirs.get(), theirs.get()));
    const QByteArray replaced = FileBytes();

    {
        // Lives in a block of its own so that it is gone before the answerer for Yes is made.
        ModalAnswerer no(ModalAnswerer::Click(QMessageBox::No));
        EXPECT_FALSE(editor->CloseBtnClick());
        ASSERT_EQ(no.captions.size(), 1);
        EXPECT_EQ(no.captions[0], QStringLiteral("Profiles changed - Corvantel"));
    }
    EXPECT_TRUE(editor->isVisible());
    // Refusing must leave the other tree in the file byte for byte.
    EXPECT_EQ(FileBytes(), replaced);

    ModalAnswerer yes(ModalAnswerer::Click(QMessageBox::Yes));
    EXPECT_TRUE(editor->CloseBtnClick());
    Tree loaded = LoadStored();
    // Yes replaces the file with the editor's tree and does not merge the two.
    EXPECT_EQ(Find(loaded.get(), "theirs"), nullptr);
    EXPECT_NE(Find(loaded.get(), "Servers"), nullptr);
}

TEST_F(ProfileEditorTest, QuitAnsweredNoKeepsTheEditsAndYesStoresThem)
{
    // Needed before the main window is asked to show its profiles window.
    InstallProfileEditor();
    Tree stored = FourLevels();
    // Stored directly and not through Open(), because here the main form creates the editor.
    ASSERT_TRUE(SaveProfiles(nullptr, stored.get(), stored.get()));
    TMainForm form;
    form.show();
    form.ShowProfilesWindow();
    TConnectionProfilesDlg *editor = ConnectionProfilesDlg;
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(cvtest::WaitFor([&] { return editor->WorkingTree() != nullptr; }, 5000));
    Select(editor, "Web");
    // An edit that exists in the working tree alone and must survive the refused quit.
    Type(editor->UserNameOtherEdit, QStringLiteral("kept"));

    // An open session makes the quit ask.
    TSessionWindow *session = form.NewSessionWindow(0);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(form.SessionWindows().size(), 1u);
    SetGlobalFlag(GlobalFlag::ConfirmQuit, true);
    {
        // The refusal has to come before the editor is closed; otherwise the edits would already
        // be stored or lost when the user says No.
        ModalAnswerer no(ModalAnswerer::Click(QMessageBox::No));
        EXPECT_FALSE(form.close());
        EXPECT_EQ(no.captions.value(0), QStringLiteral("Are you sure? - Corvantel"));
    }
    ASSERT_EQ(ConnectionProfilesDlg, editor);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(Find(editor->WorkingTree(), "Web")->username, QStringLiteral("kept"));
    {
        ModalAnswerer yes(ModalAnswerer::Click(QMessageBox::Yes));
        // The accepted quit closes the editor as well, and that stores its tree.
        EXPECT_TRUE(form.close());
    }
    // The flag is global, so it is turned off for whatever runs next.
    SetGlobalFlag(GlobalFlag::ConfirmQuit, false);
    EXPECT_EQ(ConnectionProfilesDlg, nullptr);
    Tree loaded = LoadStored();
    EXPECT_EQ(Find(loaded.get(), "Web")->username, QStringLiteral("kept"));
    // Lets queued events run while the form still exists.
    cvtest::Settle(50);
}

TEST_F(ProfileEditorTest, StoredProfileUpdatesReachOnlyTheProfileWithThatIdAndCreation)
{
    Tree stored(NewProfile(true));
    _conprofile *mine = Child(stored.get(), "mine", "mine.example");
    _conprofile *twin = Child(stored.get(), "twin", "twin.example");
    // Another instance handed out the same id.
    twin->id = mine->id;
    // Makes the creation times differ, as they are all that tells the two profiles apart once
    // their ids are equal.
    twin->created = mine->created + 1;
    ASSERT_TRUE(SaveProfiles(nullptr, stored.get(), stored.get()));

    // Uses the shared id with the twin's creation time. With no editor open the change goes
    // straight to the file.
    UpdateStoredProfileById(mine->id, twin->created, [](_conprofile *p) { p->password = QStringLiteral("pw"); });
    Tree loaded = LoadStored();
    EXPECT_EQ(Find(loaded.get(), "twin")->password, QStringLiteral("pw"));
    EXPECT_EQ(Find(loaded.get(), "mine")->password, QStringLiteral(""));

    // While the editor shows, the change goes into its tree and is stored
    // with it.
    TConnectionProfilesDlg *editor = Open(nullptr);
    const QByteArray before = FileBytes();
    UpdateStoredProfileById(mine->id, mine->created, [](_conprofile *p) { p->username = QStringLiteral("u"); });
    EXPECT_EQ(Find(editor->WorkingTree(), "mine")->username, QStringLiteral("u"));
    // The file must not change yet; a write now would also differ from what the editor loaded.
    EXPECT_EQ(FileBytes(), before);
    EXPECT_TRUE(editor->CloseBtnClick());
    loaded = LoadStored();
    EXPECT_EQ(Find(loaded.get(), "mine")->username, QStringLiteral("u"));
}

// A setting control that the field table lacks would be neither shown nor
// stored: every control of the six pages must be in the table, and each
// field's control must show the profile and write into it.
TEST_F(ProfileEditorTest, EveryControlOfThePagesIsAFieldThatShowsAndStoresTheProfile)
{
    Tree stored(NewProfile(true));
    _conprofile *folder = Child(stored.get(), "folder", "srv");
    Child(folder, "child", "srv");
    TConnectionProfilesDlg *editor = Open(stored.get());
    // Searches at all depths below the pages, so controls inside group boxes are found as well.
    const auto settings = editor->PageControl->findChildren<QWidget *>();
    int controls = 0;
    for (QWidget *w : settings) {
        const bool setting = qobject_cast<QLineEdit *>(w) || qobject_cast<QComboBox *>(w) ||
                             qobject_cast<QCheckBox *>(w) || qobject_cast<QRadioButton *>(w);
        // The text field inside an editable list belongs to the list.
        if (!setting || qobject_cast<QComboBox *>(w->parentWidget()))
            continue;
        ++controls;
        EXPECT_NE(FindProfileField(w->objectName()), nullptr)
            << "control \"" << qPrintable(w->objectName()) << "\" is not in the field table";
    }
    // A lower bound, so that a search that finds nothing cannot pass the loop above unnoticed.
    EXPECT_GE(controls, 40);

    Select(editor, "folder");
    _conprofile *f = Find(editor->WorkingTree(), "folder");
    _conprofile *c = Find(editor->WorkingTree(), "child");
    const ProfileEditModel &model = editor->Model();
    for (const ProfileField &field : ProfileEditorFields()) {
        SCOPED_TRACE(field.control);
        // The reverse of the check above: there each control needed a field, here each field needs
        // a control.
        QWidget *w = editor->FieldControl(field);
        ASSERT_NE(w, nullptr) << "the table names a control the pages lack";
        if (field.kind == FieldKind::Font)
            continue; // the font dialog's, with the peer tests
        // The order of these casts matters. Push buttons and radio buttons are abstract buttons
        // too, so the general branch for check boxes has to come last.
        if (auto *button = qobject_cast<QPushButton *>(w)) {
            ASSERT_NE(button->menu(), nullptr);
            // Triggers the third entry, which has index 2.
            button->menu()->actions().at(2)->trigger();
            EXPECT_EQ(model.Index(field, *f), 2);
        } else if (auto *edit = qobject_cast<QLineEdit *>(w)) {
            EXPECT_EQ(edit->text(), model.Text(field, *f)) << "filled";
            // A field for digits gets a number, since other text does not fit it.
            edit->setText(field.kind == FieldKind::Digits ? QStringLiteral("123") : QStringLiteral("typed"));
            EXPECT_EQ(model.Text(field, *f), edit->text()) << "stored";
        } else if (auto *combo = qobject_cast<QComboBox *>(w); combo && combo->isEditable()) {
            // A null text in the profile leaves open what the list shows, so in that case the
            // comparison is with itself.
            EXPECT_EQ(combo->currentText(), model.Text(field, *f).isNull() ? combo->currentText() : model.Text(field, *f));
            combo->setEditText(QStringLiteral("/dev/ttyTYPED"));
            EXPECT_EQ(model.Text(field, *f), QStringLiteral("/dev/ttyTYPED"));
        } else if (combo) {
            EXPECT_EQ(combo->currentIndex(), model.Index(field, *f)) << "filled";
            // A list with fewer than two entries has no other choice to make, so the rest of this
            // round is skipped.
            if (combo->count() < 2)
                continue;
            // Moves to the next entry and wraps at the end: with three entries, index 2 goes to 0.
            // The value is therefore sure to change.
            combo->setCurrentIndex((combo->currentIndex() + 1) % combo->count());
            EXPECT_EQ(model.Index(field, *f), combo->currentIndex()) << "stored";
        } else if (auto *radio = qobject_cast<QRadioButton *>(w)) {
            EXPECT_EQ(radio->isChecked(), model.Index(field, *f) != 0) << "filled";
            // Turned on and not toggled, because a radio button goes off when another of its group
            // is chosen.
            radio->setChecked(true);
            EXPECT_EQ(model.Index(field, *f), 1) << "stored";
        } else if (auto *check = qobject_cast<QAbstractButton *>(w)) {
            EXPECT_EQ(check->isChecked(), model.Index(field, *f) != 0) << "filled";
            check->setChecked(!check->isChecked());
            EXPECT_EQ(model.Index(field, *f), check->isChecked() ? 1 : 0) << "stored";
        }
        // The child began with the folder's values, so it follows each change of a propagated
        // field.
        if (field.propagated) {
            EXPECT_EQ(model.Text(field, *c), model.Text(field, *f)) << "copied down";
        }
    }
}

} // namespace

// A stored size no editor would write (a damaged file, a tool's -5 read as
// the unsigned field it is): the session's note on its bar names it as the
// profile editor shows it, so the user finds the value the note speaks of.
TEST_F(ProfileEditorTest, AStoredSizeOutOfRangeIsNamedAsTheEditorShowsIt)
{
    Tree stored(NewProfile(true));
    _conprofile *planted = Child(stored.get(), "planted", "srv");
    planted->flags |= ProfileFlag::StartSpecificSize;
    // As an unsigned 32-bit number this is 4294967291.
    planted->initx = uint32_t(-5);
    planted->inity = 25;
    // Computed from the test's own record, independently of the editor opened below.
    const ProfileSizes sizes = BoundProfileSizes(*planted, true);
    ASSERT_TRUE(sizes.outOfRange);
    TConnectionProfilesDlg *editor = Open(stored.get());
    Select(editor, "planted");
    // Built from the two fields' texts, so the check holds the notice to the editor's own way of
    // writing the number.
    const QString shown = editor->InitialSizeXEdit->text() + QStringLiteral(" x ") + editor->InitialSizeYEdit->text();
    // The width is brought down to 255, while the height of 25 is within range and stays as
    // stored.
    EXPECT_TRUE(sizes.notice.contains(QStringLiteral("initial size ") + shown + QStringLiteral(", using 255 x 25")))
        << sizes.notice.toStdString() << " / the editor: " << shown.toStdString();
}
