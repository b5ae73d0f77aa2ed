// What the user types, pastes and presses in a session window arrives at a
// real Telnet host byte for byte as the terminal type encodes it: inetutils
// telnetd on loopback (through socat) runs a log-in script that puts the
// terminal in raw mode and writes every byte it receives to a file.
#include "support/EventLoop.h"
#include "support/Screen.h"
#include "support/Fixtures.h"
#include "support/KeyEvents.h"
#include "support/Peer.h"
#include "support/TelnetRig.h"
#include "support/Threads.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "protocols/Telnet.h"
#include "session/TermVT100esque.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/SessionHost.h"
#include "session/forms/frmSession.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QKeyEvent>
#include <QMdiArea>
#include <QMouseEvent>
#include <QPointer>

#include <gtest/gtest.h>

using namespace cvtest;

namespace {

class Host : public cvtest::TelnetSessionHost {
public:
    Host() : TelnetSessionHost(1200, 900) {}
};

} // namespace

TEST(SessionInput, KeysPastesAndPressesArriveByteForByte)
{
    ASSERT_TRUE(HaveProgram("/usr/sbin/telnetd"));
    ASSERT_TRUE(HaveProgram("/usr/bin/socat"));
    const uint32_t savedFlags = GlobalFlags;
    GlobalFlags = (GlobalFlags | GlobalFlag::NoConnectionClosedMessage) & ~GlobalFlag::KeepSessionsOpen &
                  ~GlobalFlag::NoMiddleButtonPaste;

    struct TerminalType {
        int type;
        const char *name;
        QByteArray f1, del;
    } types[] = {
        {2, "xterm", "\x1b[11~", "\x1b[3~"},
        {0, "linux", "\x1b[[A", "\x7f"},
    };
    for (const TerminalType &t : types) {
        SCOPED_TRACE(t.name);
        Peer peer("/usr/bin/socat");
        const QString got = peer.path(QStringLiteral("got"));
        const quint16 port = FreePort();
        ASSERT_TRUE(StartRecordingTelnetd(peer, port, got)) << peer.output().toStdString();

        Host host;
        _conprofile *profile = TelnetProfile(port, t.type);
        profile->flags |= ProfileFlag::UTF8;
        auto *window = new TSessionWindow(nullptr, false, 1, Qt::black);
        QPointer<TSessionWindow> alive(window);
        window->SetProfile(profile);
        ASSERT_TRUE(WaitFor([&] {
            return alive && window->Emulator() && ScreenText(window->Emulator()).contains("READY") &&
                   QFile::exists(got);
        })) << (alive && window->Emulator() ? ScreenText(window->Emulator()).toStdString() : std::string("gone"));

        QWidget *view = window->TermView();
        Keyboard kb(view);
        QByteArray expected;
        // Plain typing, with Shift.
        kb.Tap({Qt::Key_A, 'a', 38, "a"});
        kb.Hold(ShiftL);
        kb.Tap({Qt::Key_B, 'B', 56, "B"});
        kb.Let(ShiftL);
        expected += "aB";
        // Arrows, function keys, editing keys.
        kb.Tap({Qt::Key_Up, 0xff52, 111, ""});
        kb.Tap({Qt::Key_Down, 0xff54, 116, ""});
        kb.Tap({Qt::Key_Right, 0xff53, 114, ""});
        kb.Tap({Qt::Key_Left, 0xff51, 113, ""});
        expected += "\x1b[A\x1b[B\x1b[C\x1b[D";
        kb.Tap({Qt::Key_F1, 0xffbe, 67, ""});
        kb.Tap({Qt::Key_F6, 0xffc3, 72, ""});
        expected += t.f1 + "\x1b[17~";
        kb.Tap({Qt::Key_Home, 0xff50, 110, ""});
        kb.Tap({Qt::Key_Delete, 0xffff, 119, ""});
        expected += "\x1b[1~" + t.del;
        kb.Tap({Qt::Key_Backspace, 0xff08, 22, "\b"});
        kb.Tap({Qt::Key_Tab, 0xff09, 23, "\t"});
        kb.Tap({Qt::Key_Escape, 0xff1b, 9, "\x1b"});
        expected += "\x7f\t\x1b";
        // Ctrl combinations: letters become control codes, Ctrl+Space NUL...
        kb.Hold(CtrlL);
        kb.Tap({Qt::Key_C, 'c', 54, "\x03"});
        kb.Tap({Qt::Key_D, 'd', 40, "\x04"});
        kb.Tap({Qt::Key_BracketLeft, '[', 34, "\x1b"});
        if (t.type == 2) {
            kb.Tap({Qt::Key_Left, 0xff51, 113, ""});
            expected += "\x03\x04\x1b\x1b[1;5D";
        } else {
            expected += "\x03\x04\x1b";
        }
        kb.Let(CtrlL);
        // AltGr gives its character, never a control code or an Escape.
        kb.Hold(AltGr);
        kb.Tap({Qt::Key_At, '@', 24, "@"});
        kb.Tap({Qt::Key_BraceLeft, '{', 16, "{"});
        kb.Let(AltGr);
        expected += "@{";
        // A character composed by the input method (dead tilde, space).
        // Only 7-bit text here: telnetd clears the eighth bit of what a
        // client sends outside binary mode.
        QInputMethodEvent compose;
        compose.setCommitString(QStringLiteral("~"));
        QApplication::sendEvent(view, &compose);
        expected += "~";
        kb.Tap({Qt::Key_Return, 0xff0d, 36, "\r"});
        expected += "\r";

        // A multi-line paste with the middle button: every line end one CR.
        QGuiApplication::clipboard()->setText(QStringLiteral("echo one\necho two\r\nlast"));
        const QSet<QString> before = ThreadIds();
        const QPointF at(20, 20);
        QMouseEvent press(QEvent::MouseButtonPress, at, view->mapToGlobal(at), Qt::MiddleButton, Qt::MiddleButton,
                          Qt::NoModifier);
        QApplication::sendEvent(view, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, view->mapToGlobal(at), Qt::MiddleButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(view, &release);
        expected += "echo one\recho two\rlast";

        // A key typed once the paste's thread has ended and its text was
        // sent: anything more that the press sent reaches the host before it.
        ASSERT_TRUE(WaitForThreadsToEnd(ThreadIds() - before));
        kb.Tap({Qt::Key_Z, 'z', 52, "z"});
        expected += "z";
        QByteArray received;
        ASSERT_TRUE(WaitFor([&] {
            QFile f(got);
            if (f.open(QIODevice::ReadOnly))
                received = f.readAll();
            return received.contains('z');
        })) << Escaped(received).toStdString();
        EXPECT_EQ(Escaped(received).toStdString(), Escaped(expected).toStdString());

        window->HostWindow()->close();
        ASSERT_TRUE(WaitFor([&] { return alive.isNull(); }, 10000));
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    GlobalFlags = savedFlags;
}
