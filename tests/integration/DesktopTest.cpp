// The main window on a real X server with a window manager (openbox) and,
// for the notification area, an XEmbed tray (trayer); input comes through X
// from xdotool, sessions from inetutils telnetd and OpenSSH sshd on
// loopback. The test starts the X server and its clients, then runs the
// program's part in a child process of this test program on that display
// (the display of a process is fixed when it starts).
#include "app/App.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "platform/Registry.h"
#include "session/TermVT100esque.h"
#include "session/forms/frmSession.h"
#include "support/EventLoop.h"
#include "support/Fixtures.h"
#include "support/Peer.h"
#include "support/Screen.h"
#include "ui/frmConnectionProfiles.h"
#include "ui/frmMain.h"
#include "StartupSshSupport.h"
#include "support/UiTestSupport.h"
#include "support/XDesktop.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMessageBox>
#include <QFile>
#include <QLabel>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcessEnvironment>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

using namespace cvtest;

namespace {

const char *const PasswordUser = "cvtest";
const char *const PasswordUserPassword = "Cv-test-Pw1";

// --------------------------------------------------------------- in the child

bool InChild()
{
    return qEnvironmentVariableIsSet("CV_DESKTOP_CHILD");
}

QString Xdo(const QStringList &arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    WaitFor([&] { return tool.state() == QProcess::NotRunning; }, 20000);
    return QString::fromLatin1(tool.readAllStandardOutput()).trimmed();
}

void Key(const QString &keys)
{
    Xdo({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("40"), keys});
}

void MouseTo(QPoint global)
{
    Xdo({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())});
}

QString Screen(TSessionWindow *w)
{
    return w ? ScreenText(w->Emulator()) : QString();
}

TSessionWindow *SessionOf(TMainForm &form, int entry)
{
    return entry < form.SwitchEntryCount() ? qobject_cast<TSessionWindow *>(form.SwitchEntry(entry).window) : nullptr;
}

TSessionWindow *ActiveSession(TMainForm &form)
{
    QMdiSubWindow *sub = form.MdiArea()->activeSubWindow();
    return sub ? qobject_cast<TSessionWindow *>(sub->widget()) : nullptr;
}

// Gives the window the keyboard, through the window manager.
void Focus(TMainForm &form, TSessionWindow *session)
{
    Xdo({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(form.winId())});
    WaitFor([&] { return form.isActiveWindow(); }, 5000);
    if (session)
        session->TermView()->setFocus();
    QApplication::processEvents();
}

// "stty size" typed into the session: the rows and columns the host sees.
QString HostSize(TMainForm &form, TSessionWindow *session, int round)
{
    form.MdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow *>(session->HostWindow()));
    Focus(form, session);
    const QString marker = QStringLiteral("size%1").arg(round);
    Xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
         QStringLiteral("echo %1 $(stty size)\n").arg(marker)});
    QString found;
    WaitFor(
        [&] {
            const QStringList lines = Screen(session).split(QLatin1Char('\n'));
            for (const QString &line : lines)
                if (line.startsWith(marker + QLatin1Char(' ')))
                    found = line.mid(marker.size() + 1).trimmed();
            return !found.isEmpty();
        },
        10000);
    return found;
}

const char *const TelnetShell = "#!/bin/sh\nexec env PS1='tn> ' /bin/sh -i\n";

// The program's part with the notification area: everything runs in one
// script on the program's own message loop.
void DesktopScript(Peer &telnet, SshdWithKey &sshd)
{
    ASSERT_TRUE(WaitFor([] { return MainForm && MainForm->HasBeenShown(); }, 20000));
    TMainForm &form = *MainForm;
    ASSERT_TRUE(WaitFor([&] { return form.SwitchEntryCount() == 3; }, 20000));
    TSessionWindow *one = SessionOf(form, 0), *two = SessionOf(form, 1), *ssh = SessionOf(form, 2);
    ASSERT_TRUE(one && two && ssh);
    ASSERT_TRUE(WaitFor([&] {
        return Screen(one).contains(QStringLiteral("tn>")) && Screen(two).contains(QStringLiteral("tn>")) &&
               Screen(ssh).contains(QStringLiteral("cvshell>"));
    })) << Screen(one).trimmed().toStdString() << "\n---\n" << Screen(two).trimmed().toStdString() << "\n---\n"
        << Screen(ssh).trimmed().toStdString() << "\n---\n" << ssh->StatusTexts().join(QLatin1Char('|')).toStdString()
        << telnet.output().toStdString()
        << sshd.peer.output().right(2000).toStdString();
    form.showNormal();
    form.setGeometry(30, 30, 900, 640);
    QApplication::processEvents();
    for (TSessionWindow *w : {one, two, ssh})
        w->HostWindow()->showNormal();
    QApplication::processEvents();

    // Alt+2 in session 1 activates session 2.
    form.ActivateSwitchEntry(0);
    Focus(form, one);
    ASSERT_EQ(ActiveSession(form), one);
    Key(QStringLiteral("alt+2"));
    EXPECT_TRUE(WaitFor([&] { return ActiveSession(form) == two; }, 5000));

    // The first button dragged past the second: Ctrl+PgDn in session 1
    // goes to the SSH session, next in the bar, not to session 2.
    QToolButton *first = form.SwitchEntry(0).button;
    const QPoint from = first->mapToGlobal(first->rect().center());
    Xdo({QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y()), QStringLiteral("mousedown"),
         QStringLiteral("1")});
    for (int dx = 20; dx <= first->width() + 30; dx += 20)
        MouseTo(from + QPoint(dx, 0));
    Xdo({QStringLiteral("mouseup"), QStringLiteral("1")});
    ASSERT_TRUE(WaitFor([&] { return SessionOf(form, 1) == one; }, 5000));
    EXPECT_EQ(SessionOf(form, 0), two);
    form.SwitchButtonClick(1, true);
    Focus(form, one);
    ASSERT_EQ(ActiveSession(form), one);
    Key(QStringLiteral("ctrl+Next"));
    EXPECT_TRUE(WaitFor([&] { return ActiveSession(form) == ssh; }, 5000));
    Key(QStringLiteral("ctrl+Tab"));
    EXPECT_TRUE(WaitFor([&] { return ActiveSession(form) == two; }, 5000)) << "Ctrl+Tab walks the bar too";

    // Alt+Y on the SSH session with a stored password: a second shell,
    // without a dialog.
    {
        ModalAnswerer answerer(ModalAnswerer::Reject);
        form.MdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow *>(ssh->HostWindow()));
        Focus(form, ssh);
        Key(QStringLiteral("alt+y"));
        ASSERT_TRUE(WaitFor([&] { return form.SwitchEntryCount() == 4; }, 10000));
        TSessionWindow *clone = SessionOf(form, 3);
        EXPECT_TRUE(WaitFor([&] { return Screen(clone).contains(QStringLiteral("cvshell>")); }, 15000))
            << Screen(clone).toStdString();
        EXPECT_TRUE(answerer.captions.isEmpty()) << answerer.captions.join(QLatin1Char('|')).toStdString();
        clone->HostWindow()->close();
        ASSERT_TRUE(WaitFor([&] { return form.SwitchEntryCount() == 3; }, 5000));
    }

    // An MDI child dragged by its caption to within 9 pixels of the
    // workspace's left edge snaps to it.
    {
        auto *frame = qobject_cast<QMdiSubWindow *>(two->HostWindow());
        form.MdiArea()->setActiveSubWindow(frame);
        frame->move(120, 60);
        QApplication::processEvents();
        const QPoint grip = frame->mapToGlobal(QPoint(frame->width() / 2, 8));
        Xdo({QStringLiteral("mousemove"), QString::number(grip.x()), QString::number(grip.y()),
             QStringLiteral("mousedown"), QStringLiteral("1")});
        for (int step = 1; step <= 6; ++step)
            MouseTo(grip - QPoint(step * (120 - 7) / 6, 0));
        WaitFor([&] { return frame->x() < 20; }, 5000);
        const int whileHeld = frame->x();
        Xdo({QStringLiteral("mouseup"), QStringLiteral("1")});
        EXPECT_EQ(whileHeld, 0);
        EXPECT_TRUE(WaitFor([&] { return frame->x() == 0; }, 3000)) << frame->x();
    }

    // Full screen covers the screen; the pointer at the top brings the menu
    // over the workspace; the host never sees a size change.
    const QString sizeBefore = HostSize(form, one, 1);
    ASSERT_FALSE(sizeBefore.isEmpty()) << Screen(one).toStdString();
    form.Command(QStringLiteral("&Full Screen"))->trigger();
    const QRect screen = form.screen()->geometry();
    EXPECT_TRUE(WaitFor([&] { return form.geometry() == screen; }, 5000))
        << form.geometry().width() << "x" << form.geometry().height();
    EXPECT_TRUE(form.MainToolbar->isHidden());
    EXPECT_TRUE(form.WindowSwitchBar->isHidden());
    QMenuBar *menu = form.findChild<QMenuBar *>(QStringLiteral("MainMenu"));
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(WaitFor([&] { return menu->geometry().bottom() == 4; }, 3000)) << menu->geometry().top();
    const QSize workspace = form.MdiArea()->size();
    MouseTo(QPoint(screen.center().x(), screen.top() + 1));
    EXPECT_TRUE(WaitFor([&] { return form.IsMenuSlidIn() && menu->y() == 0; }, 5000));
    EXPECT_EQ(form.MdiArea()->size(), workspace) << "the menu lies over the workspace";
    MouseTo(screen.center());
    EXPECT_TRUE(WaitFor([&] { return !form.IsMenuSlidIn() && menu->geometry().bottom() == 4; }, 5000));
    EXPECT_EQ(HostSize(form, one, 2), sizeBefore);

    // The print tool prints without its dialog; the menu item asks first.
    {
        ModalAnswerer answerer(ModalAnswerer::Reject);
        form.MdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow *>(one->HostWindow()));
        form.SessionPrintItemClick(true);
        EXPECT_TRUE(answerer.captions.isEmpty()) << answerer.captions.join(QLatin1Char('|')).toStdString();
        form.SessionPrintItemClick(false);
        EXPECT_EQ(answerer.captions.size(), 1);
        EXPECT_TRUE(form.SessionPrintTool->toolTip().startsWith(QStringLiteral("Print (")));
    }

    // The notification area: minimising hides the window behind the icon.
    ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    form.showMinimized();
    ASSERT_TRUE(WaitFor([&] { return form.IsInSystemTray() && form.isHidden(); }, 5000));
    ASSERT_TRUE(WaitFor([&] { return form.TrayIcon()->geometry().isValid(); }, 5000));
    // The bell's balloon: the host-set caption shown as plain text.
    SetGlobalFlag(GlobalFlag::MinimiseToTray, true);
    one->Bell();
    QLabel *balloonText = nullptr;
    WaitFor(
        [&] {
            for (QWidget *top : QApplication::topLevelWidgets())
                if (top->inherits("QBalloonTip") && top->isVisible())
                    for (QLabel *label : top->findChildren<QLabel *>())
                        if (label->text().startsWith(QStringLiteral("Session '")))
                            balloonText = label;
            return balloonText != nullptr;
        },
        5000);
    ASSERT_NE(balloonText, nullptr);
    EXPECT_TRUE(balloonText->text().endsWith(QStringLiteral("' beeped")));
    EXPECT_EQ(balloonText->textFormat(), Qt::PlainText);

    // A double click restores without the menu. Clicks go to the icon's own
    // window once the tray has mapped it.
    const auto iconWindow = [] {
        QWidget *found = nullptr;
        WaitFor(
            [&] {
                for (QWidget *top : QApplication::topLevelWidgets())
                    if (top->inherits("QSystemTrayIconSys") && top->testAttribute(Qt::WA_Mapped) &&
                        top->width() > 6 && top->height() > 6)
                        found = top;
                return found != nullptr;
            },
            5000);
        return found ? QString::number(found->winId()) : QString();
    };
    const auto clickIcon = [&](int clicks) {
        const QString window = iconWindow();
        ASSERT_FALSE(window.isEmpty());
        Xdo({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("6"), QStringLiteral("6"),
             QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(clicks), QStringLiteral("--delay"),
             QStringLiteral("60"), QStringLiteral("1")});
    };
    bool menuShown = false;
    QElapsedTimer sinceClick;
    qint64 menuAfter = -1;
    QObject::connect(form.SystrayPopupMenu, &QMenu::aboutToShow, &form, [&] {
        menuShown = true;
        menuAfter = sinceClick.elapsed();
    });
    // The tray may still be embedding or sizing the icon when the first clicks
    // come: clicks that reached nothing (no menu, no restore) are given again.
    bool restored = false;
    for (int attempt = 0; attempt < 3 && !restored && !menuShown; ++attempt) {
        clickIcon(2);
        restored = WaitFor([&] { return !form.IsInSystemTray() && form.isVisible(); }, 3000);
    }
    EXPECT_TRUE(restored);
    // The icon goes at the next refresh after the restore.
    EXPECT_TRUE(WaitFor([&] { return !form.TrayIcon()->isVisible(); }, 5000));
    EXPECT_FALSE(menuShown);

    // A single click opens the menu, only after the double-click time.
    form.showMinimized();
    ASSERT_TRUE(WaitFor([&] { return form.IsInSystemTray(); }, 5000));
    QObject::connect(form.TrayIcon(), &QSystemTrayIcon::activated, &form, [&](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger)
            sinceClick.start();
    });
    clickIcon(1);
    ASSERT_TRUE(WaitFor([&] { return menuShown; }, 5000));
    EXPECT_GE(menuAfter, QApplication::doubleClickInterval());

    // Exit from the menu: the icon is gone before the window closes.
    bool iconAtClose = true;
    struct CloseSpy : QObject {
        bool *iconAtClose;
        QSystemTrayIcon *icon;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Close)
                *iconAtClose = icon->isVisible();
            return false;
        }
    } spy;
    spy.iconAtClose = &iconAtClose;
    spy.icon = form.TrayIcon();
    form.installEventFilter(&spy);
    form.ExitCVItem->trigger();
    EXPECT_FALSE(iconAtClose);
    form.removeEventFilter(&spy);
}

} // namespace

// ------------------------------------------------------------------- parent

TEST(DesktopTest, SwitchingFullScreenSnappingAndTrayUnderAWindowManager)
{
    if (InChild())
        GTEST_SKIP();
    if (!HaveProgram(QStringLiteral("/usr/bin/xdotool")))
        GTEST_SKIP() << "xdotool missing";
    XDisplay display;
    if (!display.Start(true))
        GTEST_SKIP() << display.error.toStdString();
    QString output;
    EXPECT_EQ(RunChild(display, QStringLiteral("DesktopChild.DISABLED_WithTray"), output), 0) << output.toStdString();
}

TEST(DesktopTest, InFullScreenAltAndAMenuLetterOpensThatMenu)
{
    if (InChild())
        GTEST_SKIP();
    if (!HaveProgram(QStringLiteral("/usr/bin/xdotool")))
        GTEST_SKIP() << "xdotool missing";
    XDisplay display;
    if (!display.Start(false))
        GTEST_SKIP() << display.error.toStdString();
    QString output;
    EXPECT_EQ(RunChild(display, QStringLiteral("DesktopChild.DISABLED_FullScreenMenuKeys"), output), 0)
        << output.toStdString();
}

TEST(DesktopTest, WithoutANotificationAreaTheWindowStaysReachable)
{
    if (InChild())
        GTEST_SKIP();
    XDisplay display;
    if (!display.Start(false))
        GTEST_SKIP() << display.error.toStdString();
    QString output;
    EXPECT_EQ(RunChild(display, QStringLiteral("DesktopChild.DISABLED_WithoutTray"), output), 0)
        << output.toStdString();
}

TEST(DesktopTest, WindowsReopenWhereTheyWereLeftUnderAWindowManager)
{
    if (InChild())
        GTEST_SKIP();
    XDisplay display;
    if (!display.Start(false))
        GTEST_SKIP() << display.error.toStdString();
    QString output;
    EXPECT_EQ(RunChild(display, QStringLiteral("DesktopChild.DISABLED_StoredPlaces"), output), 0)
        << output.toStdString();
}

TEST(DesktopTest, MaximisedWindowComesBackMaximisedAndEveryWindowOpensOnTheScreen)
{
    if (InChild())
        GTEST_SKIP();
    if (!HaveProgram(QStringLiteral("/usr/bin/xprop")))
        GTEST_SKIP() << "xprop missing";
    XDisplay display;
    if (!display.Start(false))
        GTEST_SKIP() << display.error.toStdString();
    QString output;
    EXPECT_EQ(RunChild(display, QStringLiteral("DesktopChild.DISABLED_OnTheScreen"), output), 0)
        << output.toStdString();
}

TEST(DesktopTest, ACloneOfAMaximisedSessionShowsItsTextOnTheScreen)
{
    if (InChild())
        GTEST_SKIP();
    if (!HaveProgram(QStringLiteral("/usr/bin/xdotool")) || !HaveProgram(QStringLiteral("/usr/sbin/sshd")))
        GTEST_SKIP() << "xdotool or sshd missing";
    XDisplay display;
    if (!display.Start(false))
        GTEST_SKIP() << display.error.toStdString();
    QString output;
    EXPECT_EQ(RunChild(display, QStringLiteral("DesktopChild.DISABLED_CloneOfAMaximisedSession"), output), 0)
        << output.toStdString();
}

// -------------------------------------------------------------------- child

TEST(DesktopChild, DISABLED_StoredPlaces)
{
    ASSERT_TRUE(InChild());
    SetGlobalFlag(GlobalFlag::ConfirmQuit | GlobalFlag::EmulateSDI, false);
    // Where the window manager put the frame, once it has. The toolkit
    // learns of the frame from the window manager's events and now and then
    // misses it on a loaded machine (then the frame and the window are one
    // place to it), so waiting for the frame never fails the test; the
    // window manager shares the machine with the sanitized program, so each
    // wait allows it the time that takes.
    const auto framed = [](QWidget *w) {
        return WaitFor([&] { return w->isVisible() && w->geometry().topLeft() != w->pos(); }, 10000);
    };
    const auto settled = [&](QWidget *w, QPoint wanted) {
        framed(w);
        return WaitFor([&] { return w->pos() == wanted; }, 20000);
    };
    // The first round puts the window somewhere of the test's own; where the
    // window manager then has it is where each later opening must find it.
    // Three times over: an error of the frame's size would add up.
    const auto placed = [&](QWidget *w, QSize size, QPoint place, QPoint &left, QSize &leftSize) {
        framed(w);
        w->resize(size);
        w->move(place);
        settled(w, place);
        left = w->pos();
        leftSize = w->size();
    };
    QPoint left;
    QSize leftSize;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto *editor = new TConnectionProfilesDlg(nullptr);
        ConnectionProfilesDlg = editor;
        editor->show();
        ASSERT_TRUE(WaitFor([&] { return editor->WorkingTree() != nullptr && editor->isVisible(); }, 5000));
        if (round == 0)
            placed(editor, QSize(640, 420), QPoint(180, 140), left, leftSize);
        ASSERT_TRUE(settled(editor, left)) << editor->pos().x() << "," << editor->pos().y();
        EXPECT_EQ(editor->size(), leftSize);
        editor->CloseBtnClick();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TMainForm form;
        form.show();
        if (round == 0) {
            form.showNormal();
            ASSERT_TRUE(WaitFor([&] { return !form.isMaximized(); }, 20000));
            placed(&form, QSize(700, 500), QPoint(90, 60), left, leftSize);
        }
        ASSERT_TRUE(settled(&form, left)) << form.pos().x() << "," << form.pos().y();
        EXPECT_EQ(form.size(), leftSize);
        form.CloseWithoutAsking();
    }
}

TEST(DesktopChild, DISABLED_WithTray)
{
    ASSERT_TRUE(InChild());
    ASSERT_TRUE(EnsurePasswordUser(PasswordUser, PasswordUserPassword));
    Peer telnet(QStringLiteral("/usr/bin/socat"));
    const QString script = telnet.writeFile(QStringLiteral("shell.sh"), TelnetShell);
    QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    const quint16 telnetPort = FreePort();
    ASSERT_TRUE(telnet.start({QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(telnetPort),
                              QStringLiteral("EXEC:/usr/sbin/telnetd -E %1,nofork").arg(script)},
                             telnetPort))
        << telnet.output().toStdString();
    SshdWithKey sshd;
    sshd.passwords = true;
    ASSERT_TRUE(sshd.Start()) << sshd.error.toStdString();
    platform::Registry &store = platform::Registry::CurrentUser();
    ASSERT_TRUE(sshd.KnowHostKey(store));

    // Two Telnet sessions and one SSH session with a stored password, all
    // opened at start-up, in this order.
    {
        _conprofile *root = NewProfile(true);
        _conprofile **link = &root->firstchild;
        const auto add = [&](const char *name, int32_t protocol, quint16 port) {
            _conprofile *p = NewProfile(true);
            p->name = QString::fromLatin1(name);
            p->host = QStringLiteral("127.0.0.1");
            p->port = port;
            p->protocol = protocol;
            p->flags = (p->flags | ProfileFlag::AutoConnect) & ~ProfileFlag::DontAllowConnection;
            p->parent = root;
            *link = p;
            link = &p->nextsibling;
            return p;
        };
        add("one", Protocols::Telnet, telnetPort);
        add("two", Protocols::Telnet, telnetPort);
        _conprofile *s = add("ssh", Protocols::SSH, sshd.port);
        s->username = QString::fromLatin1(PasswordUser);
        s->password = QString::fromLatin1(PasswordUserPassword);
        ASSERT_TRUE(SaveProfiles(nullptr, root, root));
        FreeProfiles(root);
    }
    GlobalFlagsSet flags(GlobalFlag::NoSplash | GlobalFlag::MinimiseToTray);
    SetGlobalFlag(GlobalFlag::ConfirmQuit, false);

    QTimer::singleShot(0, [&] {
        DesktopScript(telnet, sshd);
        if (MainForm && !MainForm->HasEnded())
            MainForm->close();
    });
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);

    // Closed in full screen: the next start opens in full screen.
    EXPECT_EQ(store.ReadDWord(QString::fromLatin1(platform::ProductKey), QStringLiteral("MainWindowFullScreen"))
                  .value_or(0),
              1u);
    {
        TMainForm again;
        again.show();
        EXPECT_TRUE(again.IsFullScreen());
        EXPECT_TRUE(WaitFor([&] { return again.isFullScreen(); }, 5000));
        again.CloseWithoutAsking();
    }
    QFile::remove(ProfilesFilePath());
}

TEST(DesktopChild, DISABLED_WithoutTray)
{
    ASSERT_TRUE(InChild());
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    GlobalFlagsSet flags(GlobalFlag::MinimiseToTray);
    TMainForm form;
    form.show();
    form.showNormal();
    ASSERT_TRUE(WaitFor([&] { return form.isVisible() && form.isActiveWindow(); }, 5000));
    form.showMinimized();
    QWidget *told = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (QWidget *top : QApplication::topLevelWidgets())
                if (top->objectName() == QStringLiteral("NoTrayBox") && top->isVisible())
                    told = top;
            return told != nullptr;
        },
        5000));
    EXPECT_FALSE(form.IsInSystemTray());
    EXPECT_FALSE(form.isHidden()) << "minimised, not hidden: the taskbar still has it";
    told->close();
    // Told once only.
    form.showNormal();
    ASSERT_TRUE(WaitFor([&] { return !form.isMinimized(); }, 5000));
    form.showMinimized();
    ASSERT_TRUE(WaitFor([&] { return form.isMinimized(); }, 5000));
    QApplication::processEvents(); // the minimising's own step has run
    int boxes = 0;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->objectName() == QStringLiteral("NoTrayBox") && top->isVisible())
            ++boxes;
    EXPECT_EQ(boxes, 0);
    form.CloseWithoutAsking();
}

TEST(DesktopChild, DISABLED_FullScreenMenuKeys)
{
    ASSERT_TRUE(InChild());
    SetGlobalFlag(GlobalFlag::ConfirmQuit | GlobalFlag::EmulateSDI | GlobalFlag::MinimiseToTray, false);
    TMainForm form;
    form.show();
    QMenuBar *bar = form.findChild<QMenuBar *>(QStringLiteral("MainMenu"));
    ASSERT_NE(bar, nullptr);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Each letter is the first key after full screen starts from a window
    // narrower than the screen; the menu opens at once and, once closed
    // again, the strip goes back above the screen.
    const std::pair<const char *, const char *> letters[] = {{"s", "&Session"}, {"e", "&Edit"},   {"i", "V&iew"},
                                                             {"o", "F&ormat"},  {"t", "&Tools"},  {"w", "&Window"},
                                                             {"h", "&Help"}};
    for (const auto &[letter, caption] : letters) {
        SCOPED_TRACE(caption);
        form.showNormal();
        form.setGeometry(30, 30, 610, 450);
        ASSERT_TRUE(WaitFor([&] { return !form.isMaximized() && form.width() == 610; }, 10000));
        Settle(1000); // the window manager has placed the window before full screen is asked of it
        form.Command(QStringLiteral("&Full Screen"))->trigger();
        ASSERT_TRUE(WaitFor([&] { return form.geometry() == screen; }, 10000))
            << form.geometry().x() << "," << form.geometry().y() << " " << form.width() << "x" << form.height() << " "
            << int(form.windowState());
        EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(0, 5 - bar->height(), screen.width(), bar->height()); },
                            3000))
            << bar->geometry().width() << "x" << bar->geometry().height() << " at " << bar->geometry().y();
        Focus(form, nullptr);
        Key(QStringLiteral("alt+") + QLatin1String(letter));
        QMenu *wanted = nullptr;
        for (QAction *top : bar->actions())
            if (top->text() == QLatin1String(caption))
                wanted = top->menu();
        ASSERT_NE(wanted, nullptr);
        EXPECT_TRUE(WaitFor([&] { return QApplication::activePopupWidget() == wanted; }, 5000));
        EXPECT_TRUE(form.IsMenuSlidIn());
        EXPECT_EQ(bar->y(), 0);
        EXPECT_EQ(wanted->geometry().top(), bar->mapToGlobal(QPoint(0, bar->height())).y());
        // The first Escape leaves the bar with its letters shown, the
        // second leaves the bar.
        Key(QStringLiteral("Escape"));
        EXPECT_TRUE(WaitFor([] { return QApplication::activePopupWidget() == nullptr; }, 5000));
        Key(QStringLiteral("Escape"));
        EXPECT_TRUE(WaitFor([&] { return !form.IsMenuSlidIn() && bar->geometry().bottom() == 4; }, 5000));
        form.Command(QStringLiteral("&Full Screen"))->trigger();
        ASSERT_TRUE(WaitFor([&] { return !form.IsFullScreen() && form.geometry() != screen; }, 10000));
    }
    form.CloseWithoutAsking();
}

namespace {

// The window manager's state atoms of a window, as xprop reads them.
QString NetWmState(QWidget *w)
{
    QProcess tool;
    tool.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(w->winId()),
                                         QStringLiteral("_NET_WM_STATE")});
    WaitFor([&] { return tool.state() == QProcess::NotRunning; }, 20000);
    return QString::fromLatin1(tool.readAllStandardOutput());
}

bool Framed(QWidget *w)
{
    return WaitFor([&] { return w->isVisible() && w->geometry().topLeft() != w->pos(); }, 10000);
}

} // namespace

TEST(DesktopChild, DISABLED_OnTheScreen)
{
    ASSERT_TRUE(InChild());
    SetGlobalFlag(GlobalFlag::ConfirmQuit | GlobalFlag::EmulateSDI, false);
    platform::Registry &store = platform::Registry::CurrentUser();
    const QString product = QString::fromLatin1(platform::ProductKey);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Left maximised, with a normal place as tall as the screen below a
    // panel: the frame would end below the screen.
    store.CreateKey(product);
    store.WriteDWord(product, QStringLiteral("MainWindowLeft"), 0);
    store.WriteDWord(product, QStringLiteral("MainWindowTop"), 34);
    store.WriteDWord(product, QStringLiteral("MainWindowWidth"), uint32_t(screen.width()));
    store.WriteDWord(product, QStringLiteral("MainWindowHeight"), uint32_t(screen.height() - 19));
    store.WriteDWord(product, QStringLiteral("MainWindowState"), 2);
    store.WriteDWord(product, QStringLiteral("MainWindowFullScreen"), 0);
    {
        TMainForm form;
        form.show();
        ASSERT_TRUE(WaitFor([&] { return form.isVisible(); }, 10000));
        Framed(&form);
        // Long enough for the window manager and any late placing.
        Settle(1500);
        EXPECT_TRUE(form.isMaximized());
        const QString state = NetWmState(&form);
        EXPECT_TRUE(state.contains(QStringLiteral("_NET_WM_STATE_MAXIMIZED_VERT")) &&
                    state.contains(QStringLiteral("_NET_WM_STATE_MAXIMIZED_HORZ")))
            << state.toStdString();
        const QRect area = form.screen()->availableGeometry();
        EXPECT_TRUE(area.contains(form.frameGeometry()));

        // Restored: the normal place fits the work area, frame and all.
        form.showNormal();
        ASSERT_TRUE(WaitFor([&] { return !form.isMaximized(); }, 10000));
        Settle(1000);
        EXPECT_TRUE(area.contains(form.frameGeometry()))
            << form.frameGeometry().x() << "," << form.frameGeometry().y() << " " << form.frameGeometry().width()
            << "x" << form.frameGeometry().height();

        // A message box of a window at the bottom edge opens wholly on the
        // screen, over that window.
        form.setGeometry(area.left() + 100, area.bottom() - 200, 500, 150);
        Settle(500);
        QMessageBox box(QMessageBox::Information, QStringLiteral("A caption to be read whole - Corvantel"),
                        QStringLiteral("Some text"), QMessageBox::Ok, &form);
        box.show();
        Framed(&box); // waited for, never a failure (see StoredPlaces)
        Settle(500);
        EXPECT_TRUE(area.contains(box.frameGeometry()))
            << box.frameGeometry().x() << "," << box.frameGeometry().y() << " " << box.frameGeometry().width() << "x"
            << box.frameGeometry().height();
        box.close();
        form.CloseWithoutAsking();
    }
}

namespace {

// Pixels of the screen itself, where the session's terminal lies, that are
// not its background.
int TextOnScreen(TSessionWindow *w)
{
    QApplication::processEvents();
    QWidget *view = w->TermView();
    const QPoint corner = view->mapToGlobal(QPoint(0, 0));
    const QImage shot =
        view->screen()->grabWindow(0, corner.x(), corner.y(), view->width(), view->height()).toImage();
    if (shot.isNull())
        return -1;
    const QRgb background = qRgb(0, 0, 0);
    int count = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            count += (shot.pixel(x, y) & 0xFFFFFF) != (background & 0xFFFFFF);
    return count;
}

} // namespace

TEST(DesktopChild, DISABLED_CloneOfAMaximisedSession)
{
    ASSERT_TRUE(InChild());
    ASSERT_TRUE(EnsurePasswordUser(PasswordUser, PasswordUserPassword));
    SshdWithKey sshd;
    sshd.passwords = true;
    ASSERT_TRUE(sshd.Start()) << sshd.error.toStdString();
    platform::Registry &store = platform::Registry::CurrentUser();
    ASSERT_TRUE(sshd.KnowHostKey(store));
    {
        _conprofile *root = NewProfile(true);
        _conprofile *p = NewProfile(true);
        p->name = QStringLiteral("ssh");
        p->host = QStringLiteral("127.0.0.1");
        p->port = sshd.port;
        p->protocol = Protocols::SSH;
        p->username = QString::fromLatin1(PasswordUser);
        p->password = QString::fromLatin1(PasswordUserPassword);
        p->flags = (p->flags | ProfileFlag::AutoConnect) & ~ProfileFlag::DontAllowConnection;
        p->parent = root;
        root->firstchild = p;
        ASSERT_TRUE(SaveProfiles(nullptr, root, root));
        FreeProfiles(root);
    }
    GlobalFlagsSet flags(GlobalFlag::NoSplash);
    SetGlobalFlag(GlobalFlag::ConfirmQuit | GlobalFlag::EmulateSDI | GlobalFlag::MinimiseToTray, false);
    const QString prompt = QStringLiteral("cvshell>");
    QTimer::singleShot(0, [&] {
        [&] {
            ASSERT_TRUE(WaitFor([] { return MainForm && MainForm->HasBeenShown(); }, 20000));
            TMainForm &form = *MainForm;
            ASSERT_TRUE(WaitFor([&] { return form.SwitchEntryCount() == 1; }, 20000));
            TSessionWindow *one = SessionOf(form, 0);
            ASSERT_TRUE(WaitFor([&] { return Screen(one).contains(prompt); }, 20000)) << Screen(one).toStdString();
            form.showNormal();
            form.setGeometry(30, 30, 900, 640);
            Settle(500);
            one->HostWindow()->showMaximized();
            ASSERT_TRUE(WaitFor([&] { return one->IsMaximised(); }, 5000));
            Settle(500);
            EXPECT_GT(TextOnScreen(one), 50);
            Focus(form, one);
            Key(QStringLiteral("alt+y"));
            ASSERT_TRUE(WaitFor([&] { return form.SwitchEntryCount() == 2; }, 10000));
            TSessionWindow *clone = SessionOf(form, 1);
            ASSERT_TRUE(WaitFor([&] { return Screen(clone).contains(prompt); }, 20000)) << Screen(clone).toStdString();
            Settle(800);
            EXPECT_GT(TextOnScreen(clone), 50) << "the clone paints nothing";
            Focus(form, clone);
            Xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                 QStringLiteral("echo typed-in-the-clone\n")});
            EXPECT_TRUE(WaitFor([&] { return Screen(clone).contains(QStringLiteral("typed-in-the-clone")); }, 10000));
            Settle(500);
            EXPECT_GT(TextOnScreen(clone), 200);
        }();
        if (MainForm && !MainForm->HasEnded())
            MainForm->CloseWithoutAsking();
    });
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);
    QFile::remove(ProfilesFilePath());
}
