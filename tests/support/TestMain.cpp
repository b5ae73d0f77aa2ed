// Test entry point: every test process gets its own configuration, data and
// runtime folders, so tests never touch the user's settings or each other's.
#include <gtest/gtest.h>

#include <QTemporaryDir>

// Suites of windows and dialogs run with the widget toolkit; the suites of
// the headless layers do not link it.
#ifdef CV_TEST_WIDGETS
#include "platform/Registry.h"

#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

#include <cstdlib>
#include <sys/stat.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    const QByteArray root = home.path().toLocal8Bit();
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
        const QByteArray dir = root + "/" + QByteArray(var).toLower();
        mkdir(dir.constData(), 0700);
        setenv(var, dir.constData(), 1);
    }
    setenv("HOME", root.constData(), 1);
    setenv("CV_TEST_HOME", root.constData(), 1);

#ifdef CV_TEST_WIDGETS
    // The program checks for updates a few seconds after it starts: in tests
    // that check goes to a closed port on this machine, never outside.
    platform::Registry &store = platform::Registry::CurrentUser();
    const QString product = QString::fromLatin1(platform::ProductKey);
    if (!store.CreateKey(product) ||
        !store.WriteString(product, QStringLiteral("UpdateServer"), QStringLiteral("127.0.0.1:9")))
        return 2;
#endif

    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
