// The most-connected list: which profiles it keeps and in what order, and the
// desktop file it is written to, read back by the desktop's own tools.
#include "support/UiTestSupport.h"

#include "core/Profile.h"
#include "ui/Jumplist.h"
#include "ui/frmMain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A tree from (name, count, depth) rows in pre-order; the first row is the root.
struct Tree {
    // Owns the whole tree: the destructor frees everything from here. A row of depth 0 must come
    // first, because the other rows hang from it.
    _conprofile *root = nullptr;
    // Borrowed pointers in row order, so all[i] is the profile with id i + 1.
    std::vector<_conprofile *> all;
    Tree(std::initializer_list<std::tuple<const char *, uint32_t, int>> rows)
    {
        // last[d] is the newest profile at depth d, so a row of depth d becomes a child of last[d
        // - 1]. Eight slots allow depths 0 to 7, and a parent row has to come before its children.
        std::vector<_conprofile *> last(8, nullptr);
        uint32_t id = 1;
        for (const auto &[name, count, depth] : rows) {
            _conprofile *p = NewProfile(false);
            p->name = QString::fromUtf8(name);
            p->connectcount = count;
            p->id = id++;
            all.push_back(p);
            if (depth == 0) {
                root = p;
            } else {
                _conprofile *parent = last[size_t(depth - 1)];
                p->parent = parent;
                // Walks the links themselves rather than the profiles, so an empty child list and
                // a filled one are handled alike. "twin" moves from folder->firstchild to
                // inner->nextsibling and is attached there, which keeps siblings in row order.
                _conprofile **link = &parent->firstchild;
                while (*link)
                    link = &(*link)->nextsibling;
                *link = p;
            }
            last[size_t(depth)] = p;
        }
    }
    ~Tree() { FreeProfiles(root); }
    QStringList Names(int slotCount) const
    {
        std::vector<_conprofile *> result;
        CollectMostConnected(root, result, slotCount);
        QStringList names;
        for (const _conprofile *p : result)
            names << p->name;
        return names;
    }
};

TEST(JumpList, MostConnectedOrder)
{
    // "folder" holds "inner" and "twin"; "later" and "never" are its siblings. Three profiles tie
    // at 2 to exercise the tie rule, and only "inner" is above them with 3.
    Tree tree{{"root", 0, 0}, {"folder", 2, 1}, {"inner", 3, 2}, {"twin", 2, 2}, {"later", 2, 1}, {"never", 0, 1}};
    // Post-order with no sorting or trimming at slot count 0.
    EXPECT_EQ(tree.Names(0), QStringList({"inner", "twin", "folder", "later", "never", "root"}));
    // Equal counts keep post-order (inside the folder before the folder and
    // its later sibling); never-connected ones are dropped.
    EXPECT_EQ(tree.Names(10), QStringList({"inner", "twin", "folder", "later"}));
    // "inner" takes the first slot with 3. Of the three profiles at 2, "twin" comes first in
    // post-order and takes the second, so "folder" and "later" are cut.
    EXPECT_EQ(tree.Names(2), QStringList({"inner", "twin"}));
    Tree none{{"root", 0, 0}, {"a", 0, 1}};
    EXPECT_TRUE(none.Names(10).isEmpty());
}

TEST(JumpList, EscapingTable)
{
    // An Exec argument is escaped twice: once for its quotes, then again as a string value. One
    // backslash therefore becomes two and then four, and "$" gets one backslash that is doubled to
    // two. "%" is doubled because a single one starts a field code. A leading blank needs "\s"
    // only in the plain string, as the quotes already protect it in Exec.
    const struct {
        const char *in, *string, *exec;
    } cases[] = {
        {"plain", "plain", "\"plain\""},
        {" lead", "\\slead", "\" lead\""},
        {"a\nExec=evil", "a\\nExec=evil", "\"a\\nExec=evil\""},
        {"back\\slash", "back\\\\slash", "\"back\\\\\\\\slash\""},
        {"100% $HOME \"q\" `x`", "100% $HOME \"q\" `x`", "\"100%% \\\\$HOME \\\\\"q\\\\\" \\\\`x\\\\`\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(DesktopEntryString(QString::fromUtf8(c.in)), QString::fromUtf8(c.string)) << c.in;
        EXPECT_EQ(DesktopExecArgument(QString::fromUtf8(c.in)), QString::fromUtf8(c.exec)) << c.in;
    }
}

QString RunTool(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess p;
    // Error output joins the normal output, so a tool's complaint shows up in the text that a
    // failed check prints.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    p.waitForFinished(30000);
    if (exitCode)
        *exitCode = p.exitCode();
    return QString::fromUtf8(p.readAll());
}

// Hostile names and a program path full of characters the Exec rules
// quote: the file validates, GLib lists the actions in order with exactly
// those names, and launching one runs the program with "profnum://<id>" alone.
TEST(JumpList, DesktopToolsReadTheFile)
{
    QTemporaryDir dir;
    // Blanks, a field code, a variable and both kinds of quotes: each would change the command
    // line if it reached Exec unescaped.
    const QString folder = dir.filePath("bin dir %d $HOME 'q' \"dq\"");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString stub = folder + "/Corvantel stub";
    const QString record = dir.filePath("argv.txt");
    {
        QFile f(stub);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The stub writes each argument it receives on its own line. arg() replaces only "%1"; the
        // "%s" meant for printf has no digit and stays as it is.
        f.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1'\n")
                    .arg(record)
                    .toUtf8());
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The counts fall from 9 to 5, so the expected order is the row order with ids 2 to 6. The
    // root has count 0 and drops out.
    Tree tree{{"root", 0, 0},
              {"new\nExec=/bin/false", 9, 1},
              {"[Desktop Entry]", 8, 1},
              {"100% ; done", 7, 1},
              {"C:\\back\\slash", 6, 1},
              {" blank first", 5, 1}};
    std::vector<_conprofile *> listed;
    CollectMostConnected(tree.root, listed, JumpListSlots);
    const QString desktop = dir.filePath("VelmoraWorks.Corvantel.desktop");
    {
        // The block closes the file, so its content is complete on disk before the tools open it.
        QFile f(desktop);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(JumpListDesktopFile(listed, stub, "Corvantel"));
    }
    int code = -1;
    const QString validation = RunTool("desktop-file-validate", {desktop}, &code);
    EXPECT_EQ(code, 0) << qPrintable(validation);

    // repr() keeps a name with a line break on one output line, so each action is one line of the
    // listing.
    const QString script = QStringLiteral(R"(
import sys, gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio
app = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
for action in app.list_actions():
    print(action + '=' + repr(app.get_action_name(action)))
app.launch_action(sys.argv[2], None)
)");
    // With "-c", Python's argv[0] is "-c" itself, so the desktop file is argv[1] and the action to
    // launch is argv[2]. Action 4 is the profile "100% ; done".
    const QString listing = RunTool("/usr/bin/python3", {"-c", script, desktop, "4"});
    EXPECT_EQ(listing.trimmed(), /* listing */
              QStringLiteral("2='new\\nExec=/bin/false'\n3='[Desktop Entry]'\n4='100% ; done'\n"
                             "5='C:\\\\back\\\\slash'\n6=' blank first'"))
        << qPrintable(listing);
    // Launching does not wait for the stub to run, so its record is polled for up to 100 times 50
    // ms, or 5 seconds.
    for (int i = 0; i < 100 && !QFile::exists(record); ++i)
        QThread::msleep(50);
    QFile argv(record);
    ASSERT_TRUE(argv.open(QIODevice::ReadOnly));
    // A single line shows that neither the stub's path nor the profile name leaked into the
    // arguments.
    EXPECT_EQ(argv.readAll(), QByteArray("profnum://4\n"));
}

TEST(JumpList, ConnectCountsAndWritesTheFile)
{
    QTemporaryDir dir;
    const QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");
    // Set before the path is asked for, so the file lands in the temporary folder and not among
    // the user's own applications.
    qputenv("XDG_DATA_HOME", dir.path().toLocal8Bit());
    Tree tree{{"root", 0, 0}, {"first", 0, 1}, {"second", 0, 1}};
    TMainForm form;
    const QString path = JumpListDesktopPath();
    // "second" (id 3) goes from 0 to 1, while "first" stays at 0 and so must not appear in the
    // file.
    form.UpdateJumpList(tree.all[2], tree.all[1]);
    EXPECT_EQ(tree.all[2]->connectcount, 1u);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains("Actions=3;\n")) << qPrintable(text);
    EXPECT_TRUE(text.contains("profnum://3\n"));
    EXPECT_FALSE(text.contains("first"));

    // The folder cannot be written: the user is told, the count stays.
    QFile::remove(path);
    // rmdir removes only an empty folder, hence the file goes first. A plain file then takes the
    // folder's name, so the folder cannot be made again.
    QDir(dir.path()).rmdir("applications");
    QFile blocker(dir.filePath("applications"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Must exist before the call, so that it is there to answer the message and note its caption
    // and text.
    cvtest::ModalAnswerer answer(cvtest::ModalAnswerer::Accept);
    form.UpdateJumpList(tree.all[1], tree.all[0]);
    EXPECT_EQ(tree.all[1]->connectcount, 1u);
    EXPECT_EQ(answer.captions, QStringList{"Updating jumplist failed"});
    EXPECT_EQ(answer.texts, QStringList{"Commit failed"});
    qputenv("XDG_DATA_HOME", savedDataHome);
}

} // namespace
