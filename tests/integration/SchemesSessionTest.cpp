// Keyboard and colour schemes on a real Telnet session: inetutils telnetd
// on loopback (through socat). A scheme's mappings reach the host byte for
// byte; a colour scheme paints the window, follows the editor's OK and comes
// back after the host changed the palette.
#include "support/EventLoop.h"
#include "support/Fixtures.h"
#include "support/KeyEvents.h"
#include "support/Peer.h"
#include "support/Screen.h"
#include "support/TelnetRig.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "platform/Registry.h"
#include "platform/VirtualKeys.h"
#include "session/TermVT100esque.h"
#include "session/forms/frmColourSchemes.h"
#include "session/forms/frmSession.h"

#include <QApplication>
#include <QFile>
#include <QPointer>

#include <gtest/gtest.h>

using namespace cvtest;
using platform::RegistryIniFile;

namespace {

class Host : public cvtest::TelnetSessionHost {
public:
    Host() : TelnetSessionHost(1200, 900) {}
};

// Each call opens its own object on the same ProductKey store, so RemoveSections() needs nothing
// passed in from the test that wrote the schemes.
RegistryIniFile Ini()
{
    return RegistryIniFile(QString::fromLatin1(platform::ProductKey));
}

// Removes the sections whose names start with the prefix.
void RemoveSections(const QString &prefix)
{
    RegistryIniFile ini = Ini();
    // The section list is fetched once, before the first erase. The match is by prefix:
    // "InputScheme" takes "InputSchemes", "InputScheme1" and "InputScheme1Mapping0" alike, so one
    // call clears a test's whole setup.
    for (const QString &section : ini.ReadSections())
        if (section.startsWith(prefix))
            ini.EraseSection(section);
}

// The session's window flags: no dialog when the connection ends.
class SessionFlags {
public:
    SessionFlags() : saved(GlobalFlags)
    {
        // The OR is done first, then the AND clears KeepSessionsOpen, leaving the other bits as
        // they were.
        GlobalFlags = (GlobalFlags | GlobalFlag::NoConnectionClosedMessage) & ~GlobalFlag::KeepSessionsOpen;
    }
    // Puts the whole word back, so flag changes made by other code during the test are undone as
    // well.
    ~SessionFlags() { GlobalFlags = saved; }

private:
    uint32_t saved;
};

// Closes the window and waits for its destruction, seen through a QPointer that turns null. The
// wait's result is dropped, so a window that stays open does not fail the test here. Deferred
// deletions still queued are then carried out, before the caller goes on to clean up. The raw
// pointer must not be used afterwards.
void CloseWindow(TSessionWindow *window)
{
    QPointer<TSessionWindow> alive(window);
    window->HostWindow()->close();
    WaitFor([&] { return alive.isNull(); }, 10000);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The colour drawn at the middle of a screen cell.
QRgb CellColour(TSessionWindow *window, int row, int column)
{
    vt100base *e = window->Emulator();
    const QImage shot = window->TermView()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Half a cell in from the left but one pixel below the top edge, so that a blank cell gives
    // its background. With 10 x 20 cells, row 10, column 40 is read at (405, 201). RGB32 makes the
    // value comparable with qRgb().
    return shot.pixel(column * e->GetCellWidth() + e->GetCellWidth() / 2, row * e->GetCellHeight() + 1);
}

// Whether some pixel of the cell is nearer the ink than the background.
bool CellHasInk(TSessionWindow *window, int row, int column, QColor ink, QColor background)
{
    // Sum of the channel differences. Smoothed glyph edges are blends, so an exact match could
    // miss thin text: against ink (255,0,0) and background (16,32,64), a pixel (200,10,20) is 85
    // from the ink and 250 from the background, and counts. A tie does not.
    auto distance = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };
    vt100base *e = window->Emulator();
    const QImage shot = window->TermView()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = row * e->GetCellHeight(); y < (row + 1) * e->GetCellHeight(); ++y)
        for (int x = column * e->GetCellWidth(); x < (column + 1) * e->GetCellWidth(); ++x)
            if (distance(shot.pixelColor(x, y), ink) < distance(shot.pixelColor(x, y), background))
                return true;
    return false;
}

} // namespace

TEST(SchemesSession, KeyboardSchemeMappingsReachTheHost)
{
    ASSERT_TRUE(HaveProgram("/usr/sbin/telnetd"));
    ASSERT_TRUE(HaveProgram("/usr/bin/socat"));
    SessionFlags flags;
    // The schemes have to be stored before SetProfile(), since the mappings are checked straight
    // after it.
    RegistryIniFile ini = Ini();
    ini.WriteInteger("InputSchemes", "NumSchemes", 2);
    ini.WriteInteger("InputScheme0", "Tag", 1);
    // The profile picks a scheme by this tag, not by its position: tag 7 sits at index 1, so
    // mixing up the two would show.
    ini.WriteInteger("InputScheme1", "Tag", 7);
    ini.WriteInteger("InputScheme1", "NumMappings", 3);
    ini.WriteInteger("InputScheme1Mapping0", "FromKey", VK::F5);
    ini.WriteInteger("InputScheme1Mapping0", "Type", 1);
    // The stored text holds a backslash and an "r"; the host must get a single carriage return.
    // Likewise "\\x21" below must arrive as "!".
    ini.WriteString("InputScheme1Mapping0", "ToText", "ls -la\\r");
    ini.WriteInteger("InputScheme1Mapping1", "FromKey", 'A');
    ini.WriteInteger("InputScheme1Mapping1", "ToKey", VK::UP);
    // As the capture window records AltGr+Q.
    ini.WriteInteger("InputScheme1Mapping2", "FromKey", 'Q');
    ini.WriteInteger("InputScheme1Mapping2", "FromShift", 0x0A);
    ini.WriteInteger("InputScheme1Mapping2", "Type", 1);
    ini.WriteString("InputScheme1Mapping2", "ToText", "altgr\\x21");

    Peer peer("/usr/bin/socat");
    const QString got = peer.path(QStringLiteral("got"));
    const quint16 port = FreePort();
    ASSERT_TRUE(StartRecordingTelnetd(peer, port, got)) << peer.output().toStdString();

    Host host;
    _conprofile *profile = TelnetProfile(port);
    profile->inputscheme = 7;
    auto *window = new TSessionWindow(nullptr, false, 1, Qt::black);
    QPointer<TSessionWindow> alive(window);
    window->SetProfile(profile);
    ASSERT_EQ(window->KeyMappings().size(), 3u);
    // Waits for the recording file too, so that no key is sent before there is something to record
    // it. The alive check comes first because the window may go away if the connection ends.
    ASSERT_TRUE(WaitFor([&] {
        return alive && window->Emulator() && ScreenText(window->Emulator()).contains("READY") && QFile::exists(got);
    }));

    Keyboard kb(window->TermView());
    kb.Tap({Qt::Key_F5, 0xffc2, 71, ""});
    kb.Tap({Qt::Key_A, 'a', 38, "a"});
    kb.Hold(AltGr);
    // The event carries "@", while the mapping is stored under 'Q' with a shift state. If the two
    // were not matched, a plain "@" would reach the host.
    kb.Tap({Qt::Key_At, '@', 24, "@"}); // AltGr+Q on a German layout
    kb.Let(AltGr);
    kb.Tap({Qt::Key_B, 'b', 56, "b"}); // unmapped
    // 17 bytes: 7 for F5, 3 for the Up key's escape sequence, 6 for AltGr+Q and 1 for the unmapped
    // "b", which shows that other keys still pass unchanged.
    const QByteArray expected = "ls -la\r\x1b[Aaltgr!b";

    const QByteArray received = ReadRecorded(got, expected.size());
    EXPECT_EQ(Escaped(received).toStdString(), Escaped(expected).toStdString());
    CloseWindow(window);
    RemoveSections("InputScheme");
}

TEST(SchemesSession, ColourSchemeOnTheWindowAndAfterHostPaletteChanges)
{
    ASSERT_TRUE(HaveProgram("/usr/sbin/telnetd"));
    ASSERT_TRUE(HaveProgram("/usr/bin/socat"));
    SessionFlags flags;
    RegistryIniFile ini = Ini();
    ini.WriteInteger("ColourSchemes", "NumSchemes", 2);
    ini.WriteInteger("ColourSchemes", "NumDefSchemes", 0);
    ini.WriteString("ColourScheme0", "Name", "Other");
    ini.WriteInteger("ColourScheme0", "Tag", 1);
    ini.WriteString("ColourScheme1", "Name", "Navy");
    ini.WriteInteger("ColourScheme1", "Tag", 4);
    ini.WriteInteger("ColourScheme1", "Val0", 0x402010); // blue 0x40, green 0x20, red 0x10
    ini.WriteInteger("ColourScheme1", "Val1", 0x0000FF); // pure red

    // The host shows red text, then waits for a key before each palette change.
    Peer peer("/usr/bin/socat");
    // Raw mode lets "head -c 1" return on a single key without Enter. The closing cat keeps the
    // connection up, as the window would otherwise be free to close while its colours are still
    // being checked.
    const QByteArray script = "#!/bin/sh\nstty raw -echo\n"
                              "printf '\\033[31mRED\\033[0m READY\\r\\n'\n"
                              "head -c 1 >/dev/null\n"
                              "printf '\\033]P0112233SET\\r\\n'\n"
                              "head -c 1 >/dev/null\n"
                              "printf '\\033]RRESET\\r\\n'\n"
                              "exec cat >/dev/null\n";
    const quint16 port = FreePort();
    ASSERT_TRUE(StartTelnetd(peer, port, script)) << peer.output().toStdString();

    Host host;
    _conprofile *profile = TelnetProfile(port);
    profile->colourscheme = 4;
    auto *window = new TSessionWindow(nullptr, false, 1, Qt::black);
    QPointer<TSessionWindow> alive(window);
    window->SetProfile(profile);
    ASSERT_TRUE(
        WaitFor([&] { return alive && window->Emulator() && ScreenText(window->Emulator()).contains("READY"); }));
    vt100base *e = window->Emulator();
    EXPECT_EQ(e->GetColourSchemeName(), QStringLiteral("Navy"));
    // A cell clear of the few short lines the script prints, so it shows palette entry 0 as
    // background.
    const int blankRow = 10, blankColumn = 40;
    EXPECT_TRUE(WaitFor([&] { return CellColour(window, blankRow, blankColumn) == qRgb(0x10, 0x20, 0x40); }));
    // Other log-in output may come before the script's, so the row is searched for. Without a
    // match the loop stops at GetRows(), which the assertion below catches.
    int redRow = 0;
    while (redRow < e->GetRows() && !e->GetScreenLineText(redRow).startsWith(QLatin1String("RED")))
        ++redRow;
    ASSERT_LT(redRow, e->GetRows());
    // The "R" of RED.
    EXPECT_TRUE(WaitFor([&] { return CellHasInk(window, redRow, 0, QColor(255, 0, 0), QColor(0x10, 0x20, 0x40)); }))
        << qPrintable(ScreenText(e));

    // OK in the editor, and the window reloads its scheme.
    {
        TClrSchemeDefForm editor;
        // The wanted tag is set before show(), and the next check confirms that the editor opened
        // on the window's own scheme.
        editor.SetWantedTag(window->GetColourScheme());
        editor.show();
        ASSERT_EQ(editor.Schemes().At(editor.SelectedScheme()).tag, 4);
        editor.SetEntryColour(0, 0x004000);
        editor.accept();
        EXPECT_EQ(editor.GetSelectedSchemeTag(), 4);
    }
    // The window is told explicitly to reload; the new background, green 0x40 from 0x004000, is
    // then waited for, as painting comes later.
    window->ApplyColourScheme();
    EXPECT_TRUE(WaitFor([&] { return CellColour(window, blankRow, blankColumn) == qRgb(0, 0x40, 0); }));

    // The host sets entry 0, then resets the palette: the scheme's colours return.
    Keyboard kb(window->TermView());
    kb.Tap({Qt::Key_X, 'x', 53, "x"});
    ASSERT_TRUE(WaitFor([&] { return ScreenText(e).contains("SET"); }));
    // The host writes red, green, blue (11 22 33), while a palette entry holds red in the low
    // byte, hence 0x332211.
    EXPECT_EQ(e->GetPaletteEntry(0), 0x332211u);
    EXPECT_TRUE(WaitFor([&] { return CellColour(window, blankRow, blankColumn) == qRgb(0x11, 0x22, 0x33); }));
    kb.Tap({Qt::Key_X, 'x', 53, "x"});
    // "SET" is already on the screen and is also part of "RESET", so the longer word is needed to
    // tell that the second change has arrived.
    ASSERT_TRUE(WaitFor([&] { return ScreenText(e).contains("RESET"); }));
    // The reset must return to the colour edited above, not to the 0x402010 first stored.
    EXPECT_EQ(e->GetPaletteEntry(0), 0x004000u);
    EXPECT_TRUE(WaitFor([&] { return CellColour(window, blankRow, blankColumn) == qRgb(0, 0x40, 0); }));

    CloseWindow(window);
    RemoveSections("ColourScheme");
}
