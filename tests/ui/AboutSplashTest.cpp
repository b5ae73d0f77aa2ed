// The About box, the splash window and the switch bar's clock.
#include "core/Options.h"
#include "ui/frmAbout.h"
#include "ui/frmMain.h"
#include "ui/frmSplash.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>

// These tests build the real forms and drive them without a user: a queued click ends the modal
// box, timer slots are called directly, and posted events are delivered by hand where a result
// depends on them. The splash test needs a TMainForm because its timer slot closes the registered
// splash; the clock test needs one because it owns the clock's timer and panel.
TEST(AboutSplashTest, AboutBoxShowsTheVersionAndClosesWithOk)
{
    TAboutBox box;
    EXPECT_EQ(box.windowTitle(), QStringLiteral("About - Corvantel"));
    EXPECT_EQ(box.size(), QSize(325, 370));
    EXPECT_EQ(box.VersionLabel->text(), QStringLiteral("Corvantel 2.70 (08 Jan 2016)"));
    EXPECT_FALSE(box.CopyrightLabel->text().isEmpty());
    EXPECT_EQ(box.VisitWebsiteLabel->text(), QStringLiteral("Visit our website for news, updates and support:"));
    EXPECT_TRUE(box.OKBtn->isDefault());
    // exec() blocks, so the click is queued first; it fires once the box runs its own event loop
    // and ends it.
    QTimer::singleShot(0, box.OKBtn, &QPushButton::click);
    EXPECT_EQ(box.exec(), QDialog::Accepted);
}

TEST(AboutSplashTest, SplashShowsItsVersionAndFreesItselfWhenClosed)
{
    QPointer<TSplashScreenForm> splash = new TSplashScreenForm;
    SetSplashScreenForm(splash);
    EXPECT_EQ(splash->size(), QSize(340, 211));
    EXPECT_EQ(splash->VersionLabel->text(), QStringLiteral("v2.70 (08 Jan 2016)"));
    EXPECT_TRUE(splash->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(splash->windowFlags() & Qt::FramelessWindowHint);
    splash->show();

    // The main window's splash timer closes it; the reference is gone then.
    TMainForm form;
    form.KillSplashScreenTimer->start();
    form.KillSplashScreenTimerTimer();
    EXPECT_FALSE(form.KillSplashScreenTimer->isActive());
    // A deferred delete waits for an event loop to handle it and none runs here, so it is
    // delivered by hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(splash.isNull());
    EXPECT_EQ(SplashScreenForm(), nullptr);
    form.KillSplashScreenTimerTimer(); // nothing left to close
}

TEST(AboutSplashTest, ClockRunsExactlyWhileItsPanelShows)
{
    TMainForm form;
    form.show();
    SetGlobalFlag(GlobalFlag::ClockOnSwitchBar, true);
    form.ApplyClockOption();
    QCoreApplication::processEvents();
    EXPECT_TRUE(form.WSClockTimer->isActive());
    EXPECT_TRUE(form.WSClockPanel->isVisible());
    EXPECT_FALSE(form.WSClockPanel->text().isEmpty());
    EXPECT_FALSE(form.WSClockPanel->toolTip().isEmpty()); // the date
    SetGlobalFlag(GlobalFlag::ClockOnSwitchBar, false);
    form.ApplyClockOption();
    // Layout and visibility changes may still be queued, so they are let through before the panel
    // is looked at.
    QCoreApplication::processEvents();
    EXPECT_FALSE(form.WSClockTimer->isActive());
    EXPECT_FALSE(form.WSClockPanel->isVisible());
    form.close();
}
