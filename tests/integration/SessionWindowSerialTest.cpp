// A session window of a serial profile, made through the program's own
// engine makers, on a line that socat joins to the test.
#include "support/EventLoop.h"
#include "support/Fixtures.h"
#include "support/Screen.h"
#include "support/SerialPair.h"

#include "app/App.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "platform/SerialPort.h"
#include "protocols/Serial.h"
#include "session/forms/SessionHost.h"
#include "session/forms/frmSession.h"

#include <QApplication>
#include <QPointer>

#include <gtest/gtest.h>

using namespace cvtest;

// Drives one serial session from opening to closing with the pair's far end played by the test.
// Text written there must show up on the emulator's screen, and a string sent through the engine
// must come back out of the pair. The window is then closed and the port opened again directly,
// which shows that the engine let go of it.
TEST(SessionWindowSerial, ShowsTheLineAndGivesThePortBackWhenClosed)
{
    SerialPair pair;
    ASSERT_TRUE(pair.Start());
    const uint32_t savedFlags = GlobalFlags;
    GlobalFlags = (GlobalFlags | GlobalFlag::NoConnectionClosedMessage) & ~GlobalFlag::KeepSessionsOpen;
    {
        TelnetSessionHost host(1000, 800);
        // SetProfile gets its Serial engine from the makers registered here, so this has to come
        // first. The two null makers set at the end of the block undo it.
        RegisterSessionEngines();
        _conprofile *profile = NewProfile(true);
        profile->name = QStringLiteral("serial line");
        profile->protocol = Protocols::Serial;
        profile->serialport = pair.Port();
        profile->baudrate = 115200;
        auto *window = new TSessionWindow(nullptr, false, 1, Qt::black);
        QPointer<TSessionWindow> alive(window);
        window->SetProfile(profile);
        ASSERT_NE(dynamic_cast<Serial *>(window->Engine()), nullptr);

        pair.Write("U-Boot 2026.01\r\n=> ");
        ASSERT_TRUE(WaitFor([&] { return ScreenText(window->Emulator()).contains("U-Boot 2026.01"); }));
        window->Engine()->SendString(u"version\r");
        EXPECT_EQ(pair.Read(8), "version\r");

        window->close();
        ASSERT_TRUE(WaitFor([&] { return alive.isNull(); }));
        // Runs deletions still queued after the window has gone, so that none is pending when the
        // port is reopened.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        int error = 0;
        const int again = platform::OpenSerialPort(pair.Port(), error);
        EXPECT_GE(again, 0) << "the closed window's engine still holds the port: " << error;
        platform::CloseSerialPort(again);
        SetSessionEngineMaker(ProtocolKind::Serial, nullptr);
        SetSessionEngineMaker(ProtocolKind::SSH, nullptr);
    }
    GlobalFlags = savedFlags;
}
