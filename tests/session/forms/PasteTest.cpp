// Pasting: line endings, the paste thread with the real clipboard, a large
// text, and a window that closes before the text arrives.
#include "session/forms/PasteThread.h"

#include "support/InputRig.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>

#include <memory>

using inputrig::Engine;

namespace {

// Runs the event loop until the paste thread has finished and been freed.
bool WaitGone(QPointer<PasteThread> &thread)
{
    // A ten second limit turns a thread that never ends into a failed ASSERT_TRUE in the caller
    // instead of a test run that hangs.
    QElapsedTimer timer;
    timer.start();
    while (thread && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents leaves deferred deletions queued when no outer event loop is running, so
        // they are sent by hand here. Without this the QPointer would not go null and the wait
        // would run to its limit.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    // One more pass handles what is still queued, so a late delivery is counted before the caller
    // checks its results.
    QCoreApplication::processEvents();
    return !thread;
}

TEST(PasteTest, LineEndsBecomeCarriageReturns)
{
    // A CR LF pair counts as one line end, so "a\r\n\r\nb" gives two carriage returns and not
    // four. A lone CR stays as it is.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"one\r\ntwo\r\nthree", "one\rtwo\rthree"},
        {"one\ntwo\n", "one\rtwo\r"},
        {"one\rtwo", "one\rtwo"},
        {"a\n\nb", "a\r\rb"},
        {"a\r\n\r\nb", "a\r\rb"},
        {"\n", "\r"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PasteLineEnds(QString::fromLatin1(c.in), false), QString::fromLatin1(c.out)) << c.in;
    // With the second argument true the text comes back unchanged, line feed included.
    EXPECT_EQ(PasteLineEnds(QStringLiteral("ls\n"), true), QStringLiteral("ls\n"));
}

TEST(PasteTest, ClipboardTextReachesTheEngineAsSeparateLines)
{
    // The callback holds the engine by reference, so the engine has to stay alive until WaitGone
    // has seen the thread end.
    Engine engine;
    QObject window;
    QGuiApplication::clipboard()->setText(QStringLiteral("echo one\r\necho two\necho \u00e9"));
    QPointer<PasteThread> thread = PasteThread::Start(&window, [&engine](const QString &text) {
        const QString send = PasteLineEnds(text, false);
        // utf16() points into send and ends with a zero. The pointer holds as long as send lives
        // unchanged, hence the named local rather than a temporary.
        engine.SendString(reinterpret_cast<const char16_t *>(send.utf16()));
    });
    ASSERT_TRUE(WaitGone(thread));
    EXPECT_EQ(engine.sent, QByteArray("echo one\recho two\recho \xc3\xa9"));
}

TEST(PasteTest, OneMegabyteText)
{
    Engine engine;
    QObject window;
    QString big;
    const QString line = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghij\n");
    // A line is 128 characters and a line feed, 129 in all, so the loop stops after 8129 lines
    // with 1048641 characters, just over the megabyte.
    while (big.size() < 1024 * 1024)
        big += line;
    QGuiApplication::clipboard()->setText(big);
    int deliveries = 0;
    QPointer<PasteThread> thread = PasteThread::Start(&window, [&](const QString &text) {
        ++deliveries;
        const QString send = PasteLineEnds(text, false);
        engine.SendString(reinterpret_cast<const char16_t *>(send.utf16()));
    });
    ASSERT_TRUE(WaitGone(thread));
    // However large the text is, it arrives in one piece and not in blocks.
    EXPECT_EQ(deliveries, 1);
    // The text is plain ASCII, one byte per character, and each LF is swapped for one CR, so the
    // byte count must equal the character count.
    ASSERT_EQ(engine.sent.size(), big.size());
    EXPECT_EQ(engine.sent.count('\r'), big.count(u'\n'));
    EXPECT_EQ(engine.sent.count('\n'), 0);
}

TEST(PasteTest, NothingWithoutTextOrWithoutTheWindow)
{
    int deliveries = 0;
    auto count = [&deliveries](const QString &) { ++deliveries; };

    QObject window;
    QGuiApplication::clipboard()->clear();
    // An empty clipboard must still let the thread run to its end, just without calling the
    // callback.
    QPointer<PasteThread> none = PasteThread::Start(&window, count);
    ASSERT_TRUE(WaitGone(none));
    EXPECT_EQ(deliveries, 0);

    // The window closes while the clipboard owner is still rendering.
    auto closing = std::make_unique<QObject>();
    // This function supplies the text instead of the clipboard. Its 100 ms sleep keeps the thread
    // busy until after the window has been destroyed below.
    QPointer<PasteThread> late = PasteThread::Start(closing.get(), count, []() -> std::optional<QString> {
        QThread::msleep(100);
        return QStringLiteral("rm -rf build\n");
    });
    // From here the receiver is gone: the thread has to finish and free itself, and the text it
    // fetched must be dropped.
    closing.reset();
    ASSERT_TRUE(WaitGone(late));
    EXPECT_EQ(deliveries, 0);
}

} // namespace
