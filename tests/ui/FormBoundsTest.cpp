#include "ui/FormBounds.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

TEST(FormBounds, RestoresOnlyBoundsThatAreOnTheDesktop)
{
    QWidget form;
    form.setGeometry(10, 20, 300, 200);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect onScreen(screen.left() + 40, screen.top() + 30, 320, 240);
    RestoreFormBounds(&form, onScreen);
    EXPECT_EQ(form.geometry(), onScreen);
    const QRect gone(screen.right() + 5000, screen.top(), 320, 240);
    RestoreFormBounds(&form, gone);
    EXPECT_EQ(form.geometry(), onScreen);
    RestoreFormBounds(nullptr, onScreen);
}
