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

// Stored numbers may be anything: a window is never made larger than the
// screens, and a rectangle that does not fit the coordinates is no place.
TEST(FormBounds, StoredNumbersOutOfRangeAreNoPlaceOrAreBounded)
{
    QWidget form;
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect start(screen.left() + 10, screen.top() + 20, 300, 200);
    const struct {
        int64_t left, top, width, height;
        bool moved;
        const char *what;
    } cases[] = {
        {screen.left() + 40, screen.top() + 30, 320, 240, true, "a place on the screen"},
        {screen.left(), screen.top(), INT32_MAX, INT32_MAX, true, "a huge size"},
        {INT32_MAX, screen.top(), 320, 240, false, "a corner past the coordinates"},
        {screen.left(), screen.top(), 0, 240, false, "no width"},
        {screen.left(), screen.top(), -320, 240, false, "a negative width"},
        {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, false, "a corner far off every screen"},
        {screen.left() - 5000, screen.top(), 320, 240, false, "ends before the screen"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        form.setGeometry(start);
        RestoreFormBounds(&form, c.left, c.top, c.width, c.height);
        if (!c.moved) {
            EXPECT_EQ(form.geometry(), start);
            continue;
        }
        // A size the work area holds is taken as it is; a larger one is
        // shrunk to the work area, frame and all.
        const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
        if (c.width <= work.width() && c.height <= work.height()) {
            EXPECT_EQ(form.pos(), QPoint(int(c.left), int(c.top)));
            EXPECT_EQ(form.size(), QSize(int(c.width), int(c.height)));
        } else {
            EXPECT_GT(form.width(), 0);
            EXPECT_GT(form.height(), 0);
            EXPECT_TRUE(work.contains(form.frameGeometry())) << form.frameGeometry().width();
        }
    }
}
