// Test entry point: every test process gets its own configuration, data and
// runtime folders, so tests never touch the user's settings or each other's.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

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

    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
