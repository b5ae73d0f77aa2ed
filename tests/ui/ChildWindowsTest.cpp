// Children of the main window as a user handles them: closing the file
// manager by its own button, and the main window's caption while a child
// is maximised.
#include "core/Profile.h"
#include "scp/Scphandler.h"
#include "scp/forms/frmSCP.h"
#include "scp/forms/frmSCPHandler.h"
#include "scp/forms/frmSCPTransfer.h"
#include "ui/DesktopIcons.h"
#include "ui/frmAbout.h"
#include "ui/frmMain.h"
#include "support/EventLoop.h"

#include "support/ScpRig.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QHeaderView>
#include <QMap>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolBar>
#include <QTreeView>
#include <QWindow>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QDir>
#include <QFile>

#include <memory>

namespace {

// The tests open real windows inside a TMainForm and compare what the user would see: switch bar
// entries, menu items, captions, icons and column widths. File managers need a connection, so
// FileManagerSeams swaps the factories of TSCPForm for ones that hand out this silent connection,
// and puts them back when it goes. Window changes travel through queued events, which is why steps
// are followed by WaitFor() or Settle() before anything is checked. FileManagerSeams must be
// created before the main form, so that it outlives the windows using its engine and socket
// holder.
class QuietConnection : public cvtest::RecordingConnection {};

// File manager windows in the main window over connections that never answer.
class FileManagerSeams {
public:
    // GetSeams() returns a reference to shared state, so the old set is copied before the first
    // change. The lambdas capture this object, and the seams must not be used through them after
    // it is gone.
    FileManagerSeams()
    {
        TSCPForm::Seams &seams = TSCPForm::GetSeams();
        saved = seams;
        seams.GetSocketHolder = [this]() -> SocketHolder * { return &holder; };
        seams.NewInteractor = []() -> Interactor * { return nullptr; };
        seams.GetEngine = [this]() -> SCPHandler * { return &engine; };
        // The connection made here has no use for the profile copy it is handed, so the copy is
        // freed at once; otherwise each opened window would leak one.
        seams.NewConnection = [](Interactor *, _conprofile *copy) -> SSHProtocol * {
            FreeProfiles(copy);
            return new QuietConnection;
        };
        seams.UpdateStoredProfile = nullptr;
    }
    ~FileManagerSeams() { TSCPForm::GetSeams() = saved; }
    // Makes a new profile on each call, to be passed on to OpenSCPForm(). The given folder becomes
    // the local side, which lets a test decide what the local list shows.
    _conprofile *Profile(const QString &local) const
    {
        _conprofile *profile = NewProfile(true);
        profile->name = QStringLiteral("files");
        profile->host = QStringLiteral("example.test");
        profile->scplocpath = local;
        return profile;
    }

private:
    TSCPForm::Seams saved;
    // The holder is built on this object, so it has to be declared first; on destruction the
    // holder then goes before it.
    QObject home;
    AppFormSocketHolder holder{&home};
    SCPHandler engine;
};

// Collects the texts of the entries that stand for open windows, told from the menu's fixed
// commands by the prefix of their object names.
QStringList WindowMenuItems(TMainForm &form)
{
    QStringList items;
    for (QAction *action : form.WindowMenuAction()->menu()->actions())
        if (action->objectName().startsWith(QLatin1String("windowmi")))
            items << action->text();
    return items;
}

} // namespace

TEST(ChildWindowsTest, EveryWayOfClosingTheFileManagerRemovesItsEntries)
{
    FileManagerSeams seams;
    QTemporaryDir dir;
    TMainForm form;
    form.resize(900, 600);
    form.show();
    // Both rounds use the same main form, so the counts of one at the start of the second also
    // show that the first left nothing behind.
    for (const bool ownButton : {true, false}) {
        SCOPED_TRACE(ownButton ? "its own Close button" : "the frame's close");
        OpenSCPForm(&form, seams.Profile(dir.path()));
        ASSERT_EQ(form.SwitchEntryCount(), 1);
        ASSERT_EQ(WindowMenuItems(form).size(), 1);
        auto *window = qobject_cast<TSCPForm *>(form.SwitchEntry(0).window.data());
        ASSERT_NE(window, nullptr);
        // Turns null when the window is deleted; the plain pointer would dangle and could not
        // tell.
        QPointer<TSCPForm> watched(window);
        if (ownButton)
            window->CloseBtn->click();
        else
            qobject_cast<QMdiSubWindow *>(window->parentWidget())->close();
        ASSERT_TRUE(cvtest::WaitFor([&] { return watched.isNull(); }, 5000));
        cvtest::Settle(50);
        EXPECT_EQ(form.SwitchEntryCount(), 0);
        EXPECT_TRUE(WindowMenuItems(form).isEmpty());
        EXPECT_TRUE(form.MdiArea()->subWindowList().isEmpty());
    }
}

TEST(ChildWindowsTest, MaximisedChildNamesTheMainWindowOnce)
{
    TMainForm form;
    form.resize(900, 600);
    form.show();
    // Adds a child as the program would: a framed widget with a switch bar entry that reports its
    // activation to the main window. The connection is made before show(), so that the activation
    // caused by showing is seen as well. Comparing the old and new states lets just the change to
    // active through, not a maximise or restore of a window that is already active.
    const auto add = [&](const QString &title) {
        auto *body = new QWidget;
        QMdiSubWindow *frame = form.MdiArea()->addSubWindow(body);
        frame->setAttribute(Qt::WA_DeleteOnClose);
        frame->setWindowTitle(title);
        QObject::connect(frame, &QMdiSubWindow::windowStateChanged, &form,
                         [&form, body](Qt::WindowStates before, Qt::WindowStates now) {
                             if ((now & Qt::WindowActive) && !(before & Qt::WindowActive))
                                 form.WindowActivated(body);
                         });
        frame->show();
        form.AddSwitchWindow(body, SwitchWindowKind::Session, title, 0, title);
        return frame;
    };
    QMdiSubWindow *session = add(QStringLiteral("host:23 (Telnet)"));
    QMdiSubWindow *transfers = add(QStringLiteral("SCP Transfers - Corvantel"));
    cvtest::Settle(20);

    transfers->showMaximized();
    form.MdiArea()->setActiveSubWindow(transfers);
    cvtest::Settle(50);
    // Read from the native window, because that is the caption the desktop gets after Qt has
    // merged in the maximised child's title. This child already ends in the program's name, which
    // must not be added again.
    EXPECT_EQ(form.windowHandle()->title().toStdString(), "SCP Transfers - Corvantel");

    // QMdiArea hands the maximised state on to the newly active child. The assertion below makes
    // sure of it, since the caption check would otherwise test the wrong case.
    form.MdiArea()->setActiveSubWindow(session);
    cvtest::Settle(50);
    ASSERT_TRUE(session->isMaximized());
    EXPECT_EQ(form.windowHandle()->title().toStdString(), "host:23 (Telnet) - Corvantel");

    session->showNormal();
    cvtest::Settle(50);
    EXPECT_EQ(form.windowHandle()->title().toStdString(), "Corvantel");
    // subWindowList() returns a copy, so the frames can be deleted while walking it.
    for (QMdiSubWindow *sub : form.MdiArea()->subWindowList())
        delete sub;
}

TEST(MainWindowLookTest, ToolbarIconsComeFromTheDesktopThemeAndTheClockHoldsItsTime)
{
    QTemporaryDir dir;
    const QString theme = dir.filePath(QStringLiteral("cvtest"));
    QDir().mkpath(theme + QStringLiteral("/16x16/actions"));
    {
        QFile index(theme + QStringLiteral("/index.theme"));
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        // Qt looks for icons just in directories the index lists, so this entry must match the
        // path the images are saved under.
        index.write("[Icon Theme]\nName=cvtest\nDirectories=16x16/actions\n\n[16x16/actions]\nSize=16\nType=Fixed\n");
    }
    const char *const names[] = {"edit-copy", "edit-paste", "edit-find", "document-print"};
    for (const char *name : names) {
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(Qt::red);
        ASSERT_TRUE(image.save(theme + QStringLiteral("/16x16/actions/%1.png").arg(QLatin1String(name))));
    }
    // Search path and theme name belong to the whole process. They are put back at the end, after
    // the inner block has destroyed the form that used them.
    const QStringList savedPaths = QIcon::themeSearchPaths();
    const QString savedTheme = QIcon::themeName();
    QIcon::setThemeSearchPaths({dir.path()});
    QIcon::setThemeName(QStringLiteral("cvtest"));
    {
        TMainForm form;
        const struct {
            const char *tool;
            const char *icon;
        } tools[] = {{"EditCopyTool", "edit-copy"},
                     {"EditPasteTool", "edit-paste"},
                     {"EditFindTextTool", "edit-find"},
                     {"SessionPrintTool", "document-print"}};
        for (const auto &t : tools) {
            auto *action = form.findChild<QAction *>(QLatin1String(t.tool));
            ASSERT_NE(action, nullptr) << t.tool;
            // An icon loaded from a theme carries its theme name; one built from a plain pixmap
            // has an empty name and would fail here.
            EXPECT_EQ(action->icon().name().toStdString(), t.icon) << t.tool;
        }
        // The clock: a wide font still shows the whole time.
        auto *clock = form.findChild<QLabel *>(QStringLiteral("WSClockPanel"));
        ASSERT_NE(clock, nullptr);
        QFont font = clock->font();
        // Six points more make the text wider than the panel was laid out for; the timer slot
        // called next must set the time and make room for it.
        font.setPointSize(font.pointSize() + 6);
        clock->setFont(font);
        form.WSClockTimerTimer();
        // The frame is drawn on both sides and takes its width from the text. With a text of 60
        // pixels and a frame of 1, the label needs at least 62.
        EXPECT_GE(clock->width(), clock->fontMetrics().horizontalAdvance(clock->text()) + 2 * clock->frameWidth())
            << clock->text().toStdString();
    }
    QIcon::setThemeSearchPaths(savedPaths);
    QIcon::setThemeName(savedTheme);
}

// On a desktop without an icon theme (the offscreen one has none) each
// toolbar command still shows the picture of its own standard name, found
// in the theme the program's packages install, never the style's stand-in.
TEST(MainWindowLookTest, EveryToolbarCommandFindsItsStandardIconOnABareDesktop)
{
    // A desktop theme could supply the icons itself and hide a gap in the installed ones; hicolor
    // is merely the common fallback.
    ASSERT_TRUE(QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
        << "the test wants a desktop without a theme of its own";
    InstallDesktopIcons();
    TMainForm form;
    auto *toolbar = form.findChild<QToolBar *>(QStringLiteral("MainToolbar"));
    ASSERT_NE(toolbar, nullptr);
    QMap<QString, QString> shown; // icon name -> command
    int commands = 0;
    for (QAction *action : toolbar->actions()) {
        // Separators and actions whose object name does not end in Tool are not commands and have
        // no icon to check.
        if (action->isSeparator() || !action->objectName().endsWith(QLatin1String("Tool")))
            continue;
        ++commands;
        const std::string tool = action->objectName().toStdString();
        const QIcon icon = action->icon();
        ASSERT_FALSE(icon.name().isEmpty()) << tool << ": the style's icon, no theme's";
        EXPECT_TRUE(QIcon::hasThemeIcon(icon.name())) << tool;
        EXPECT_FALSE(icon.pixmap(24).isNull()) << tool;
        // Two commands share a picture only when they do the same thing
        // (the two hidden Select All buttons).
        if (action->isVisible()) {
            EXPECT_FALSE(shown.contains(icon.name()))
                << tool << " and " << shown.value(icon.name()).toStdString() << " look alike";
            shown.insert(icon.name(), action->objectName());
        }
    }
    // Guards the loop itself: if the name filter matched nothing, every check above would pass
    // unseen.
    EXPECT_GE(commands, 19);
}

// Every window shows the program's icon: the main window, its dialogs, the
// file manager and the transfer queue in their frames (whose stand-in is
// the toolkit's logo).
TEST(MainWindowLookTest, EveryWindowShowsTheProgramIcon)
{
    InstallDesktopIcons();
    // Copies of one QIcon share their cache key, so comparing keys proves that a window uses this
    // very icon and not one that resembles it.
    const qint64 program = ProgramIcon().cacheKey();
    FileManagerSeams seams;
    QTemporaryDir dir;
    TMainForm form;
    form.resize(900, 600);
    form.show();
    OpenSCPForm(&form, seams.Profile(dir.path()));
    ASSERT_EQ(form.SwitchEntryCount(), 1);
    QWidget *files = form.SwitchEntry(0).window.data();
    ASSERT_NE(files, nullptr);
    // Declared after the main form and so destroyed before it; the transfer queue that uses this
    // engine is closed at the end of the test, while the engine still exists.
    SCPHandler engine;
    auto *transfers = TSCPTransferForm::Create(&engine);
    TAboutBox about(&form);
    about.show();
    cvtest::Settle(20);
    const struct {
        const char *what;
        QWidget *window;
    } windows[] = {
        {"main window", &form},
        {"file manager", files->parentWidget()},
        {"transfer queue", transfers->Frame()},
        {"about box", &about},
    };
    for (const auto &w : windows) {
        ASSERT_NE(w.window, nullptr) << w.what;
        EXPECT_FALSE(w.window->windowIcon().isNull()) << w.what;
        EXPECT_EQ(w.window->windowIcon().cacheKey(), program) << w.what;
    }
    EXPECT_EQ(QApplication::windowIcon().cacheKey(), program);
    for (QMdiSubWindow *sub : form.MdiArea()->subWindowList())
        sub->close();
    cvtest::Settle(50);
}

// A maximised file manager gives its lists' free width to the names; the
// other columns are as wide as their texts, and the names give the width
// back when the window is restored.
TEST(ChildWindowsTest, FileManagerNamesTakeTheFreeWidth)
{
    FileManagerSeams seams;
    QTemporaryDir dir;
    for (const char *name : {".bash_history", "upload_me.txt"}) {
        QFile file(dir.filePath(QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // A size of six digits gives the size column a text of realistic width.
        file.write(QByteArray(300000, 'x'));
    }
    TMainForm form;
    form.resize(1200, 800);
    form.show();
    OpenSCPForm(&form, seams.Profile(dir.path()));
    ASSERT_EQ(form.SwitchEntryCount(), 1);
    auto *window = qobject_cast<TSCPForm *>(form.SwitchEntry(0).window.data());
    ASSERT_NE(window, nullptr);
    auto *frame = qobject_cast<QMdiSubWindow *>(window->parentWidget());
    // Starts from a known narrow frame, since the widths measured here are compared again after
    // maximising and restoring.
    frame->showNormal();
    frame->resize(640, 400);
    const QTreeView *lists[] = {window->LocalListView, window->RemoteListView};
    // The two files and "..".
    ASSERT_TRUE(cvtest::WaitFor([&] { return lists[0]->model()->rowCount(lists[0]->rootIndex()) == 3; }, 5000));
    cvtest::Settle(50);
    // No column may cut off its texts. The cast is needed because sizeHintForColumn() is protected
    // in QTreeView but public in its base class.
    for (int column = 0; column < lists[0]->header()->count(); ++column)
        EXPECT_GE(lists[0]->columnWidth(column), static_cast<const QAbstractItemView *>(lists[0])->sizeHintForColumn(column))
            << lists[0]->model()->headerData(column, Qt::Horizontal).toString().toStdString();
    QList<int> normal;
    for (const QTreeView *list : lists)
        normal << list->columnWidth(0);
    frame->showMaximized();
    cvtest::Settle(50);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(lists[i]->objectName().toStdString());
        const QHeaderView *header = lists[i]->header();
        int others = 0;
        for (int column = 1; column < header->count(); ++column)
            others += header->sectionSize(column);
        // The names get what the other columns leave, but never less than before. With a viewport
        // of 900, others of 300 and a normal width of 150 they grow to 600; with others of 800
        // just 100 would be left, so they stay at 150.
        EXPECT_EQ(header->sectionSize(0), std::max(normal[i], lists[i]->viewport()->width() - others));
    }
    // The remote list, with nothing to show yet, has width to spare.
    EXPECT_GT(lists[1]->columnWidth(0), normal[1]);
    frame->showNormal();
    cvtest::Settle(50);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(lists[i]->columnWidth(0), normal[i]) << lists[i]->objectName().toStdString();
    window->CloseBtn->click();
    cvtest::Settle(50);
}

// The clone commands reach a file manager too: "&Clone Session" opens
// another file manager on the same host.
TEST(ChildWindowsTest, CloneOfAFileManagerOpensAnotherOne)
{
    FileManagerSeams seams;
    QTemporaryDir dir;
    TSCPHandlerForm queue;
    TMainForm form;
    form.resize(900, 600);
    form.show();
    OpenSCPForm(&form, seams.Profile(dir.path()));
    ASSERT_EQ(form.SwitchEntryCount(), 1);
    // Brings the commands' enabled states up to date with the file manager just opened, before
    // they are read.
    form.UpdateMenuItems(nullptr);
    QAction *clone = form.Command(QStringLiteral("&Clone Session"));
    ASSERT_TRUE(clone && clone->isEnabled());
    EXPECT_TRUE(form.Command(QStringLiteral("Clone as &SCP/SSH Session"))->isEnabled());
    clone->trigger();
    // The second window may appear after trigger() has returned, so its entry is waited for.
    ASSERT_TRUE(cvtest::WaitFor([&] { return form.SwitchEntryCount() == 2; }, 5000));
    auto *copy = qobject_cast<TSCPForm *>(form.SwitchEntry(1).window.data());
    // The cast fails for any other kind of window, so a clone that opened a terminal session would
    // be noticed.
    EXPECT_NE(copy, nullptr);
    for (QMdiSubWindow *sub : form.MdiArea()->subWindowList())
        sub->close();
    cvtest::Settle(50);
}
