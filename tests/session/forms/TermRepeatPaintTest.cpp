// What the session window shows of output that repeats characters with REP
// and of the United Kingdom set: dialog's menu as ncurses draws it in the C
// locale with TERM=xterm (recorded, bench/data/rep-C-xterm.rec), whose frame
// lines are runs of REP, and a pound sign.
#include "support/Screen.h"
#include "support/SessionTestEngine.h"

#include "core/Profile.h"
#include "session/TermVT100esque.h"
#include "session/forms/frmSession.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

namespace {

bool Lit(const QImage &image, int x, int y)
{
    return qGray(image.pixel(x, y)) > 48;
}

// Whether some pixel row inside the band from top (height pixels) is lit
// from x through x + width - 1.
bool UnbrokenRow(const QImage &image, int x, int width, int top, int height)
{
    for (int y = top; y < top + height; ++y) {
        bool all = true;
        for (int px = x; px < x + width && all; ++px)
            all = Lit(image, px, y);
        if (all)
            return true;
    }
    return false;
}

} // namespace

TEST(SessionPaint, DialogsRepeatedFrameLinesAndThePoundSign)
{
    QFile recording(QStringLiteral(CV_SOURCE_DIR "/bench/data/rep-C-xterm.rec"));
    ASSERT_TRUE(recording.open(QIODevice::ReadOnly));
    // The menu session, up to its leaving the screen.
    QByteArray menu = recording.readAll();
    menu.truncate(menu.indexOf("\033[?1049l", menu.indexOf("Item number")));
    ASSERT_GT(menu.size(), 1000);

    cvtest::TestHost host;
    _conprofile profile;
    profile.name = QStringLiteral("dialog");
    profile.host = QStringLiteral("h");
    profile.protocol = 0;
    profile.flags &= ~uint32_t(ProfileFlag::UTF8);
    profile.font.SetFace(QStringLiteral("Hack"));
    profile.font.height = -14;
    auto *window = new TSessionWindow(nullptr, false, 1, Qt::black);
    window->SetProfile(CopyProfile(&profile));
    auto *engine = cvtest::RecordingEngine::last;
    ASSERT_NE(engine, nullptr);
    vt100base *e = window->Emulator();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->GetColumns(), 80);
    engine->Feed(menu);
    engine->Feed("\033[24;1H\033(A#\033(B#");
    e->Paint();
    QApplication::processEvents();

    // The outer frame, 60 cells wide: its top row runs from corner to
    // corner in lines, the title between them; the bottom row in lines.
    int top = -1, left = -1;
    for (int r = 0; r < e->GetRows() && top < 0; ++r)
        for (int c = 0; c < e->GetColumns() && top < 0; ++c)
            if (e->GetChar(r, c) == 0x250C) {
                top = r;
                left = c;
            }
    ASSERT_GE(top, 0) << cvtest::ScreenText(e).toStdString();
    const int right = left + 59;
    ASSERT_LT(right, e->GetColumns());
    EXPECT_EQ(e->GetChar(top, right), 0x2510) << cvtest::ScreenText(e).toStdString();
    int lines = 0;
    for (int c = left + 1; c < right; ++c)
        lines += e->GetChar(top, c) == 0x2500;
    EXPECT_EQ(lines, 58 - 4) << "the top line, less the title";
    int bottom = -1;
    for (int r = top + 1; r < e->GetRows() && bottom < 0; ++r)
        if (e->GetChar(r, left) == 0x2514)
            bottom = r;
    ASSERT_GT(bottom, top);
    EXPECT_EQ(e->GetChar(bottom, right), 0x2518);
    for (int c = left + 1; c < right; ++c)
        EXPECT_EQ(e->GetChar(bottom, c), 0x2500) << c;
    EXPECT_EQ(e->GetChar(23, 0), 0xA3);
    EXPECT_EQ(e->GetChar(23, 1), u'#');

    const QImage shot = window->TermView()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int cw = e->GetCellWidth(), ch = e->GetCellHeight();
    EXPECT_TRUE(UnbrokenRow(shot, left * cw + cw / 2 + 1, 59 * cw - 1, bottom * ch, ch)) << "the bottom line is broken";
    int ink = 0;
    for (int y = 23 * ch; y < 24 * ch; ++y)
        for (int x = 0; x < cw; ++x)
            ink += Lit(shot, x, y);
    EXPECT_GT(ink, 4) << "no pound sign";
    QDir(QStringLiteral(CV_BINARY_DIR)).mkpath(QStringLiteral("test-artefacts"));
    window->HostWindow()->grab().save(QStringLiteral(CV_BINARY_DIR "/test-artefacts/dialog-menu-c-locale.png"));
    window->HostWindow()->close();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
