// Dragging profiles in the profile editor's tree, and the desktop launcher a
// profile dragged out of the editor leaves behind.
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "core/Program.h"
#include "support/EventLoop.h"
#include "support/Peer.h"
#include "ui/ProfileDrag.h"
#include "ui/ToolsCommands.h"
#include "support/UiTestSupport.h"
#include "ui/frmConnectionProfiles.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace {

// Drives the profile editor's tree with hand-made Qt drag events and compares two pictures of the
// result, the view's nodes and the records behind them, both written as nested names. The fixture
// stores a small tree in the profile file, opens the editor on it and waits until it has loaded; a
// drag then runs as start, enter, move, drop or leave, and end. Other tests make launcher files
// and start them with desktop tools, or answer the XML file question from a lambda. The open
// editor, the program folder and that question are process-wide state, so the order of setting and
// restoring them matters.
struct TreeDeleter {
    void operator()(_conprofile *p) const { FreeProfiles(p); }
};
using Tree = std::unique_ptr<_conprofile, TreeDeleter>;

// Appends the new record behind its last sibling, so the order of the calls is the order in the
// tree. The parent link is set here too, because Records() checks it. The returned pointer stays
// owned by the tree.
_conprofile *Child(_conprofile *parent, const char *name)
{
    _conprofile *p = NewProfile(false);
    p->name = QString::fromLatin1(name);
    p->host = QStringLiteral("");
    p->flags |= ProfileFlag::Expanded;
    p->parent = parent;
    // Points first at the parent's child link and then at each sibling's next link, so a first
    // child needs no case of its own.
    _conprofile **link = &parent->firstchild;
    while (*link)
        link = &(*link)->nextsibling;
    *link = p;
    return p;
}

// Default > A > (a1, a2 > (x), a3), B > (b1), C
Tree Stored()
{
    Tree root(NewProfile(true));
    root->flags |= ProfileFlag::Expanded;
    _conprofile *a = Child(root.get(), "A");
    Child(a, "a1");
    // The inner call runs first: a2 is linked below A, then x below a2.
    Child(Child(a, "a2"), "x");
    Child(a, "a3");
    Child(Child(root.get(), "B"), "b1");
    Child(root.get(), "C");
    return root;
}

// The records as nested names: "Default(A(a1 a2(x) a3) B(b1) C)".
QString Records(const _conprofile *p)
{
    QString out = p->name;
    if (p->firstchild) {
        QStringList children;
        for (const _conprofile *c = p->firstchild; c; c = c->nextsibling) {
            // A record linked below one parent but pointing back at another puts "!parent!" into
            // the text, so a comparison with any expected tree fails.
            if (c->parent != p)
                children << QStringLiteral("!parent!");
            children << Records(c);
        }
        out += u'(' + children.join(u' ') + u')';
    }
    return out;
}

// The same of the view's nodes.
QString Nodes(const QTreeWidgetItem *node)
{
    QString out = node->text(0);
    // A node without children gives its bare name, "x" and not "x()", just as Records() does; the
    // two texts can therefore be compared directly.
    if (node->childCount()) {
        QStringList children;
        for (int i = 0; i < node->childCount(); ++i)
            children << Nodes(node->child(i));
        out += u'(' + children.join(u' ') + u')';
    }
    return out;
}

// Places within one row of the tree: near its top edge, near its bottom edge, and at the far right
// of the viewport at half height.
enum Where { Upper, Lower, Right };

class ProfileDrag : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile::remove(ProfilesFilePath());
        // This tree is freed when SetUp returns. The editor works on a tree of its own, reached
        // through WorkingTree().
        Tree stored = Stored();
        ASSERT_TRUE(SaveProfiles(nullptr, stored.get(), stored.get()));
        editor = new TConnectionProfilesDlg(nullptr);
        // TearDown closes the editor through this global, so it has to be set before anything
        // below can fail.
        ConnectionProfilesDlg = editor;
        editor->resize(720, 600);
        editor->show();
        // The working tree is not there at once after show(), so events run for up to five seconds
        // until it is.
        ASSERT_TRUE(cvtest::WaitFor([&] { return editor->WorkingTree() != nullptr; }, 5000));
        // A row inside a folded folder has no rectangle, and At() would then compute a useless
        // point.
        editor->ProfilesTree->expandAll();
    }
    void TearDown() override
    {
        // Asks the global and not the member, since a test may have closed the editor itself.
        if (ConnectionProfilesDlg)
            ConnectionProfilesDlg->CancelBtnClick();
        // No event loop is left to return to here, so the deferred deletion of the closed editor
        // is carried out explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QFile::remove(ProfilesFilePath());
    }
    QTreeWidgetItem *Node(const char *name)
    {
        // Goes from the name to the record and from there to its node, so it keeps finding the
        // node after a drag has moved it.
        return editor->NodeOf(FindProfileByName(QString::fromLatin1(name), editor->WorkingTree()));
    }
    QPoint At(const char *name, Where where)
    {
        // With a row at left 20, top 40 and height 18, the bottom is 57: Upper gives (24, 42),
        // Lower (24, 55), and Right takes the middle, y 48.
        const QRect r = editor->ProfilesTree->visualItemRect(Node(name));
        switch (where) {
        case Upper: return QPoint(r.left() + 4, r.top() + 2);
        case Lower: return QPoint(r.left() + 4, r.bottom() - 2);
        default: return QPoint(editor->ProfilesTree->viewport()->width() - 4, r.center().y());
        }
    }
    // Drag events of a scroll area arrive at its viewport, not at the tree widget itself.
    // sendEvent delivers at once, so the result can be checked on the next line.
    bool Send(QEvent *e) { return QApplication::sendEvent(editor->ProfilesTree->viewport(), e); }
    bool Enter(QMimeData *data, const QPoint &p)
    {
        QDragEnterEvent e(p, Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        Send(&e);
        // The accepted state left on the event is the tree's answer whether it takes the data.
        return e.isAccepted();
    }
    void Move(QMimeData *data, const QPoint &p)
    {
        QDragMoveEvent e(p, Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        Send(&e);
    }
    void Drop(QMimeData *data, const QPoint &p)
    {
        QDropEvent e(p, Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        Send(&e);
    }
    void Leave()
    {
        QDragLeaveEvent e;
        Send(&e);
    }
    QString View() { return Nodes(editor->ProfilesTree->topLevelItem(0)); }
    // Reads the editor's working tree in memory, not the file.
    QString Saved() { return Records(editor->WorkingTree()); }

    // Not owned by the fixture: a closed editor is deleted, and the pointer is stale from then on.
    TConnectionProfilesDlg *editor = nullptr;
};

const QString Before = QStringLiteral("Default(A(a1 a2(x) a3) B(b1) C)");

} // namespace

TEST_F(ProfileDrag, DropsMoveTheRecordWhereTheNodeWent)
{
    struct Case {
        const char *dragged;
        const char *over;
        Where where;
        QString after;
    };
    // Rows read as dragged profile, row under the mouse, place in that row, and the tree expected
    // after the drop. A folder takes its subtree along, and rows with Before are drops that must
    // leave the order as it was.
    const std::vector<Case> cases = {
        {"a3", "a1", Upper, "Default(A(a3 a1 a2(x)) B(b1) C)"},
        {"a1", "a3", Upper, "Default(A(a2(x) a3 a1) B(b1) C)"},  // upper half of a last child: end of its folder
        {"b1", "A", Lower, "Default(A(b1 a1 a2(x) a3) B C)"},    // lower half of a folder: its first place
        {"a3", "C", Lower, Before},                               // past the last node: end of its own parent
        {"C", "B", Right, "Default(A(a1 a2(x) a3) B(b1 C))"},
        {"a1", "C", Right, "Default(A(a2(x) a3) B(b1) C(a1))"},
        {"A", "Default", Right, Before},                          // already its parent
        {"A", "x", Lower, Before},                                // its own subtree never moves it
        {"a2", "a2", Upper, Before},                              // where it started
        {"a1", "Default", Upper, Before},                         // the root keeps the top
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dragged) + " over " + c.over);
        // Gives each row a new editor on the original tree; otherwise a move would carry over into
        // the next row's expectation.
        TearDown();
        SetUp();
        // A drag starts from the selected node.
        editor->ProfilesTree->setCurrentItem(Node(c.dragged));
        QMimeData *data = editor->StartProfileDrag(Node(c.dragged));
        ASSERT_TRUE(data);
        // Entering over the dragged node's own row is the neutral start, as in a real drag.
        ASSERT_TRUE(Enter(data, At(c.dragged, Upper)));
        Move(data, At(c.over, c.where));
        // The point is worked out again because the move may have shifted the rows. With a1 over
        // C, a1 leaves its place above C, and C's row goes up by one.
        Drop(data, At(c.over, c.where));
        editor->EndProfileDrag();
        // The view and the records agree, and nothing else moved.
        EXPECT_EQ(View(), c.after);
        // The view was just compared with the expected text, so this ties the records to the same
        // text.
        EXPECT_EQ(Saved(), View());
        EXPECT_EQ(editor->ProfilesTree->currentItem(), Node(c.dragged));
    }
}

TEST_F(ProfileDrag, LeavingPutsTheNodeBackAndForeignDataIsRefused)
{
    QMimeData *data = editor->StartProfileDrag(Node("a1"));
    ASSERT_TRUE(Enter(data, At("a1", Upper)));
    // The node already travels in the view while the mouse moves; the record stays where it was
    // until a drop.
    Move(data, At("B", Right));
    EXPECT_EQ(View(), QStringLiteral("Default(A(a2(x) a3) B(b1 a1) C)"));
    EXPECT_EQ(Saved(), Before) << "the record moves only on a drop";
    Leave();
    EXPECT_EQ(View(), Before);
    // Checks the place through the nodes' own links: a1 is again the first child of A.
    EXPECT_TRUE(Node("a1")->parent() == Node("A") && Node("A")->indexOfChild(Node("a1")) == 0);
    editor->EndProfileDrag();

    // The profile format from elsewhere (another instance) and plain files.
    QMimeData foreign;
    // Carries the editor's own format and the address of a node that exists, but no drag of this
    // editor is running any more. The format alone must not be enough.
    foreign.setData(QString::fromLatin1(ProfileDragFormat), QByteArray::number(quintptr(Node("C"))));
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/etc/hostname"))});
    // The rest of the sequence is sent even though the enter was refused, to show that later
    // events move nothing either.
    for (QMimeData *d : {&foreign, &files}) {
        EXPECT_FALSE(Enter(d, At("C", Upper)));
        Move(d, At("B", Right));
        Drop(d, At("B", Right));
        Leave();
        EXPECT_EQ(View(), Before);
        EXPECT_EQ(Saved(), Before);
    }
    // The root cannot be dragged; a short mouse move starts no drag.
    EXPECT_EQ(editor->StartProfileDrag(Node("Default")), nullptr);
    QWidget *viewport = editor->ProfilesTree->viewport();
    const QPoint p = At("C", Upper);
    QMouseEvent press(QEvent::MouseButtonPress, p, viewport->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(viewport, &press);
    // Exactly the start distance away, for instance 10 pixels to the right. That still has to
    // count as a short move.
    const QPoint q = p + QPoint(QApplication::startDragDistance(), 0);
    QMouseEvent move(QEvent::MouseMove, q, viewport->mapToGlobal(q), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    EXPECT_EQ(editor->DragInProgress(), nullptr);
    // Ends the press, so the viewport is not left with a button held down.
    QMouseEvent release(QEvent::MouseButtonRelease, q, viewport->mapToGlobal(q), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(viewport, &release);
}

TEST_F(ProfileDrag, TargetsAskingForFilesGetALauncherMadeOnce)
{
    QMimeData *data = editor->StartProfileDrag(Node("b1"));
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->hasFormat(QStringLiteral("text/uri-list")));
    const QList<QUrl> urls = data->urls();
    ASSERT_EQ(urls.size(), 1);
    const QString path = urls.first().toLocalFile();
    EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("b1.desktop"));
    // The owner can execute the launcher, while others can neither read nor write it, nor list or
    // enter the folder that holds it.
    EXPECT_TRUE(QFileInfo(path).permissions() & QFile::ExeOwner);
    EXPECT_FALSE(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteOther));
    EXPECT_FALSE(QFileInfo(QFileInfo(path).path()).permissions() & (QFile::ReadOther | QFile::ExeOther));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const uint32_t id = FindProfileByName(QStringLiteral("b1"), editor->WorkingTree())->id;
    // The blank before and the line end after the address pin the whole number: id 12 would not
    // match a line ending in 123. The launcher names the profile by id, not by name.
    EXPECT_TRUE(f.readAll().contains(QStringLiteral(" profnum://%1\n").arg(id).toUtf8()));
    // Asking a second time gives the same file, not another one.
    EXPECT_EQ(data->urls(), urls);
    editor->EndProfileDrag();

    // No folder to make it in: no file, so no file list either.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // Nothing can be created below /proc, so making the folder fails whatever rights the test has.
    qputenv("XDG_RUNTIME_DIR", "/proc/no-such-folder");
    // A new drag is needed, as the one before had already made its launcher.
    QMimeData *failing = editor->StartProfileDrag(Node("C"));
    EXPECT_TRUE(failing->urls().isEmpty());
    EXPECT_TRUE(failing->data(QStringLiteral("text/uri-list")).isEmpty());
    editor->EndProfileDrag();
    qputenv("XDG_RUNTIME_DIR", runtime);
}

TEST(ProfileShortcut, FileNamesStayInTheFolderAndWithinLimits)
{
    // Slashes and the NUL become underscores, and so does a leading dot. For ".." this gives "_."
    // and, with the ending, "_..desktop". The NUL name is joined from parts because a plain C
    // string would end there.
    const std::vector<std::pair<QString, QString>> cases = {
        {"web server", "web server.desktop"},
        {"a/b/../c", "a_b_.._c.desktop"},
        {".hidden", "_hidden.desktop"},
        {"..", "_..desktop"},
        {"", "profile.desktop"},
        {QString(QStringLiteral("nul") + QChar(u'\0') + QStringLiteral("x")), "nul_x.desktop"},
    };
    for (const auto &[name, file] : cases)
        EXPECT_EQ(ProfileShortcutFileName(name), file) << name.toStdString();
    // 300 letters of two bytes each make 600 bytes, far over the 255 checked below. The ending
    // takes 8, and the 247 left hold at most 123 whole letters.
    const QString longName = QString(300, QChar(u'\u00e9')) + QStringLiteral("\U0001F600");
    const QString cut = ProfileShortcutFileName(longName);
    EXPECT_LE(cut.toUtf8().size(), 255);
    EXPECT_TRUE(cut.endsWith(QStringLiteral(".desktop")));
    // U+FFFD would show that the cut went through the middle of a character.
    EXPECT_FALSE(cut.contains(QChar(0xFFFD)));
}

TEST(ProfileShortcut, HostileNamesStartTheProgramWithExactlyTheProfileNumber)
{
    for (const char *tool : {"/usr/bin/desktop-file-validate", "/usr/bin/gio"})
        if (!cvtest::HaveProgram(QString::fromLatin1(tool)))
            GTEST_SKIP() << tool << " is not installed";
    QTemporaryDir dir;
    // The folder's own name has blanks, quotes, a command substitution and a field code, so the
    // program path in the launcher needs quoting as much as the profile name does.
    const QString programDir = dir.filePath(QStringLiteral("My \"Progs\" 'q' $(id) %f")) + u'/';
    ASSERT_TRUE(QDir().mkpath(programDir));
    const QString out = dir.filePath(QStringLiteral("arguments"));
    QFile stand(programDir + QStringLiteral("Corvantel"));
    ASSERT_TRUE(stand.open(QIODevice::WriteOnly));
    // The script writes one argument per line to a temporary name and then renames it. The awaited
    // file thus appears complete, and the wait below cannot catch it half written.
    stand.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.toUtf8() + ".tmp' && mv '" + out.toUtf8() + ".tmp' '" +
                out.toUtf8() + "'\n");
    stand.close();
    stand.setPermissions(QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    const QString savedDir = ProgramDir;
    // Has to be set before the launchers are made, since they are to start the script in this
    // folder.
    ProgramDir = programDir;

    const QStringList names = {
        QStringLiteral("plain"),
        QStringLiteral("two\nlines\nExec=/bin/false"),
        QStringLiteral("cr\rand [Desktop Entry]"),
        QStringLiteral("quotes \" ' ` and \\ back"),
        QStringLiteral("$(touch pwned) `id` %f %u %%"),
        QStringLiteral(" leading blank\ttab"),
    };
    // Larger than a signed 32-bit number can hold: printed as signed it would read -294967295. It
    // goes up by one per name, so each launch has its own expected text.
    uint32_t id = 4000000001u;
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        // Without this the wait below would end at once on the previous launch's file.
        QFile::remove(out);
        const QString path = CreateProfileShortcut(name, id);
        ASSERT_FALSE(path.isEmpty());
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start(QStringLiteral("/usr/bin/desktop-file-validate"), {path});
        ASSERT_TRUE(validate.waitForFinished(20000));
        EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();
        QFile text(path);
        ASSERT_TRUE(text.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = text.readAll().split('\n');
        // The second name contains a line "Exec=/bin/false"; written unescaped it would make this
        // count two.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const QByteArray &l) { return l.startsWith("Exec="); }),
                  1);
        QProcess launch;
        // A command run out of the fifth name would create "pwned" in the working directory, which
        // is where it is looked for below.
        launch.setWorkingDirectory(dir.path());
        launch.start(QStringLiteral("/usr/bin/gio"), {QStringLiteral("launch"), path});
        ASSERT_TRUE(launch.waitForFinished(20000));
        // Waits for the script's output and not just for gio to end, as the started program runs
        // on its own.
        ASSERT_TRUE(cvtest::WaitFor([&] { return QFile::exists(out); }, 10000)) << launch.readAll().toStdString();
        QFile args(out);
        ASSERT_TRUE(args.open(QIODevice::ReadOnly));
        // The script prints a line per argument, so this also proves there was exactly one.
        EXPECT_EQ(args.readAll(), QStringLiteral("profnum://%1\n").arg(id).toUtf8());
        EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("pwned"))));
        QFile::remove(path);
        ++id;
    }
    ProgramDir = savedDir;
}

TEST_F(ProfileDrag, ImportWhileTheEditorIsOpenLandsInItsTreeAndExportTakesOneSubtree)
{
    QTemporaryDir dir;
    const QString exported = dir.filePath(QStringLiteral("a.xml"));
    const XmlFileQuestion question = XmlProfilesFileQuestion();
    // One answer serves both the export's and the import's question. It refers to a local
    // variable, so the old question must be back before this function ends.
    XmlProfilesFileQuestion() = [&](QWidget *, const QString &, bool) { return exported; };
    editor->ProfilesTree->setCurrentItem(Node("A"));
    ASSERT_EQ(editor->ShownProfile()->name, QStringLiteral("A"));
    editor->ExportProfileClick();
    QFile f(exported);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray xml = f.readAll();
    EXPECT_TRUE(xml.contains("name=\"x\""));
    EXPECT_FALSE(xml.contains("name=\"B\"")) << "a following sibling went along";

    // The main window's import while the editor is open: the editor's tree
    // gets the profiles, and "Yes" stores that tree.
    cvtest::ModalAnswerer answerer(cvtest::ModalAnswerer::Click(QMessageBox::Yes));
    ImportProfilesItemClick(nullptr);
    EXPECT_EQ(View(), QStringLiteral("Default(A(a1 a2(x) a3) B(b1) C A(a1 a2(x) a3))"));
    EXPECT_EQ(Saved(), View());
    EXPECT_EQ(answerer.captions, QStringList{QStringLiteral("Imported Profiles")});
    // Reads the file, whereas Saved() above saw the editor's memory.
    Tree stored(LoadProfiles(nullptr));
    ASSERT_TRUE(stored);
    EXPECT_EQ(Records(stored.get()), View());
    // Closing the editor keeps them.
    EXPECT_TRUE(editor->CloseBtnClick());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Tree after(LoadProfiles(nullptr));
    ASSERT_TRUE(after);
    EXPECT_EQ(Records(after.get()), QStringLiteral("Default(A(a1 a2(x) a3) B(b1) C A(a1 a2(x) a3))"));
    XmlProfilesFileQuestion() = question;
}

TEST(ProfilesXmlFileTest, AnExportNameWithoutExtensionGetsTheImportFiltersOne)
{
    const XmlFileQuestion question = XmlProfilesFileQuestion();
    QString typed;
    // Holds typed by reference, so each row below changes the answer by assigning to it.
    XmlProfilesFileQuestion() = [&](QWidget *, const QString &, bool) { return typed; };
    // The ending is added only on saving and only when the file name has none. The dot in
    // "my.folder" belongs to the folder and does not count, and a cancelled question stays empty
    // instead of becoming ".xml".
    struct Case {
        const char *typed;
        bool save;
        const char *expected;
    } const cases[] = {
        {"/tmp/profiles", true, "/tmp/profiles.xml"},
        {"/tmp/profiles.xml", true, "/tmp/profiles.xml"},
        {"/tmp/profiles.backup", true, "/tmp/profiles.backup"},
        {"/tmp/my.folder/profiles", true, "/tmp/my.folder/profiles.xml"},
        {"/tmp/profiles", false, "/tmp/profiles"}, // opening takes the file as named
        {"", true, ""},                           // cancelled
    };
    for (const Case &c : cases) {
        typed = QString::fromUtf8(c.typed);
        EXPECT_EQ(AskXmlProfilesFile(nullptr, QString(), c.save).toStdString(), c.expected) << c.typed;
    }
    XmlProfilesFileQuestion() = question;
}
