// A session window on a real Telnet session: inetutils telnetd on loopback
// (through socat, with a test script as its log-in program). The host's
// output reaches the screen and the log, and the window closes when the
// connection ends.
#include "support/Peer.h"
#include "support/Screen.h"
#include "support/Fixtures.h"
#include "support/TelnetRig.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "protocols/Telnet.h"
#include "session/TermVT100esque.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/SessionHost.h"
#include "session/forms/SessionWindowOps.h"
#include "session/forms/frmSession.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMdiArea>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace cvtest;

namespace {

// The first line tests colour and UTF-8 together: 31 selects red, and octal 303 251 are the two
// bytes of é. The closing sleep keeps the connection up while the test examines the window; when
// the script then exits, the session ends from the host's side.
const char *const HostScript = R"SH(#!/bin/sh
# telnetd asks for the window size only after it has started this script.
sleep 1
printf '\033[31mRED-TEXT\033[0m plain caf\303\251\r\n'
printf 'SIZE=%s\r\n' "$(stty size)"
sleep 2
)SH";

class Host : public cvtest::TelnetSessionHost {
public:
    Host() : TelnetSessionHost(1400, 1000) {}
};


} // namespace

// Follows one session through to the host's hang-up. The script's output is checked on the screen
// first, then the title, the logging state and the expanded templates. The test never closes the
// window itself, but waits for it to disappear when the script ends, and reads the log only after
// that.
TEST(SessionWindowTelnet, ShowsAndLogsTheHostsOutputAndClosesAtTheEnd)
{
    ASSERT_TRUE(HaveProgram("/usr/sbin/telnetd"));
    ASSERT_TRUE(HaveProgram("/usr/bin/socat"));
    Options &options = Options::Get();
    const uint32_t savedFlags = GlobalFlags;
    const QString savedLogPath = options.LogPath;
    QTemporaryDir logs;
    // The %h becomes the profile's host, so the log read at the end is 127.0.0.1.log in the
    // temporary folder.
    options.LogPath = logs.path() + QStringLiteral("/%h.log");
    // No session-closed dialog: the window just closes.
    GlobalFlags = (GlobalFlags | GlobalFlag::NoConnectionClosedMessage) & ~GlobalFlag::KeepSessionsOpen;

    Peer peer("/usr/bin/socat");
    const QString script = peer.writeFile("login.sh", HostScript);
    // telnetd executes the script as its log-in program, so the owner needs execute permission as
    // well as read.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    const quint16 port = FreePort();
    // With fork, socat keeps listening and gives each connection its own child. With nofork, that
    // child becomes telnetd itself, which then holds the accepted socket directly instead of
    // talking through a relay.
    ASSERT_TRUE(peer.start({QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                            QString("EXEC:/usr/sbin/telnetd -E %1,nofork").arg(script)},
                           port))
        << peer.output().toStdString();

    {
        Host host;
        _conprofile *profile = TelnetProfile(port);
        profile->name = QStringLiteral("loopback");
        profile->flags |= ProfileFlag::UTF8 | ProfileFlag::LogByDefault;
        profile->windowtitle = QStringLiteral("%h:%p(%t)");
        profile->statusbar = QStringLiteral("%d|%m");
        auto *window = new TSessionWindow(nullptr, false, 1, Qt::black);
        QPointer<TSessionWindow> alive(window);
        window->SetProfile(profile);

        // SIZE= is in the second line the script prints, so once it shows, the coloured line has
        // arrived too. The alive check keeps the condition from touching a window that closed
        // early.
        ASSERT_TRUE(WaitUntil(
            [&] { return alive && window->Emulator() && ScreenText(window->Emulator()).contains("SIZE="); }, 15000))
            << (alive && window->Emulator() ? ScreenText(window->Emulator()).toStdString() : std::string("gone"));
        vt100base *e = window->Emulator();
        const QString screen = ScreenText(e);
        EXPECT_TRUE(screen.contains(QStringLiteral("RED-TEXT plain café"))) << screen.toStdString();
        // The window's own size reached the host.
        EXPECT_TRUE(screen.contains(QStringLiteral("SIZE=%1 %2").arg(e->GetRows()).arg(e->GetColumns())))
            << screen.toStdString();
        // Red text in red.
        int redRow = -1;
        for (int r = 0; r < e->GetRows(); ++r)
            if (e->GetScreenLineText(r).startsWith(QStringLiteral("RED-TEXT")))
                redRow = r;
        ASSERT_GE(redRow, 0);
        // Only the low four bits are compared. The script's 31 is 30 plus colour number 1, hence
        // the 1 here.
        EXPECT_EQ(e->GetColour(redRow, 0) & 0x0F, 1);
        EXPECT_EQ(window->CurrentTitle(), QStringLiteral("127.0.0.1:%1(Telnet)").arg(port));
        EXPECT_TRUE(window->IsLogging());
        EXPECT_EQ(window->ExpandTemplate(QStringLiteral("%q"), true), QStringLiteral("127.0.0.1:%1").arg(port));
        EXPECT_NE(window->ExpandTemplate(QStringLiteral("%r"), true), QStringLiteral("0"));

        QApplication::processEvents();
        QDir(QStringLiteral(CV_BINARY_DIR)).mkpath(QStringLiteral("test-artefacts"));
        EXPECT_TRUE(window->HostWindow()->grab().save(
            QStringLiteral(CV_BINARY_DIR "/test-artefacts/session-window-telnet.png")));

        // The script ends: the connection closes and so does the window.
        ASSERT_TRUE(WaitUntil([&] { return alive.isNull(); }, 15000));
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The window is gone by now, so the line written when logging stops can be expected in the
    // file along with the output.
    QFile log(logs.filePath(QStringLiteral("127.0.0.1.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << log.fileName().toStdString();
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.startsWith("1 loopback @127.0.0.1:")) << text.constData();
    // There are two CRs because the script prints \r\n and the host's terminal turns the \n into
    // \r\n again. The colour sequences are absent, while é stays as its two UTF-8 bytes.
    EXPECT_TRUE(text.contains("RED-TEXT plain caf\xc3\xa9\r\r\n")) << text.constData();
    EXPECT_TRUE(text.contains("--------Stopped logging: ")) << text.constData();

    GlobalFlags = savedFlags;
    options.LogPath = savedLogPath;
}

// A host that asks for the terminal type until the list repeats: each change
// of emulator keeps the window's size, and the host hears it once.
TEST(SessionWindowTelnet, TerminalTypeChangeReportsTheUnchangedSizeOnce)
{
    FakeServer server;
    Host host;
    auto *window = new TSessionWindow(nullptr, false, 1, Qt::black);
    QPointer<TSessionWindow> alive(window);
    window->SetProfile(TelnetProfile(server.port));
    ASSERT_TRUE(WaitUntil([&] { return server.TryAccept(); }, 5000));

    auto bytes = [](std::initializer_list<int> list) {
        QByteArray out;
        for (int b : list)
            out.append(char(b));
        return out;
    };
    auto naws = [&](int columns, int rows) {
        // Window size report: IAC SB 31, width and height as two bytes each with the high byte
        // first, then IAC SE. For 80 x 24 the middle is 0 80 0 24.
        return bytes({255, 250, 31, columns >> 8, columns & 0xFF, rows >> 8, rows & 0xFF, 255, 240});
    };
    auto is = [&](const char *name) { return bytes({255, 250, 24, 0}) + name + bytes({255, 240}); };
    // The terminal speed answer (agreed in the first exchange) marks the
    // end of what one request brought.
    const QByteArray speedRequest = bytes({255, 250, 32, 1, 255, 240});
    const QByteArray speed = bytes({255, 250, 32, 0}) + "256000,256000" + bytes({255, 240});
    // Sends a request with a speed request behind it and reads until the speed answer ends the
    // data. With that answer cut off, what remains is everything the request itself brought, so an
    // extra size report would show up in the comparison.
    auto exchange = [&](const QByteArray &request) {
        server.Write(request + speedRequest);
        QByteArray got;
        EXPECT_TRUE(WaitUntil([&] {
            got += server.Read(20);
            return got.endsWith(speed);
        }, 5000)) << got.toHex(' ').toStdString();
        got.chop(speed.size());
        return got;
    };

    // DO for window size (31), terminal type (24) and terminal speed (32). This must go first,
    // because the marker works only once speed is agreed. The result is dropped, so the opening
    // negotiation stays out of the comparisons below.
    exchange(bytes({255, 253, 31, 255, 253, 24, 255, 253, 32}));
    ASSERT_TRUE(alive && window->Emulator());
    const int columns = window->Emulator()->GetColumns();
    const int rows = window->Emulator()->GetRows();
    const QByteArray send = bytes({255, 250, 24, 1, 255, 240});
    // The first request brings the name alone. The next two each bring another name followed by a
    // single size report with the columns and rows noted before.
    EXPECT_EQ(exchange(send).toHex(' ').toStdString(), is("xterm").toHex(' ').toStdString());
    EXPECT_EQ(exchange(send).toHex(' ').toStdString(), (is("linux") + naws(columns, rows)).toHex(' ').toStdString());
    EXPECT_EQ(exchange(send).toHex(' ').toStdString(), (is("vt100") + naws(columns, rows)).toHex(' ').toStdString());
    EXPECT_EQ(window->Emulator()->GetRows(), rows);
    EXPECT_EQ(window->Emulator()->GetColumns(), columns);

    // Deleted directly while the server's end is still open, since nothing here ends the
    // connection first.
    delete window;
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
