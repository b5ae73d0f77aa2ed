// The temporary folder for opened files: only a private folder of our own
// serves, and instances sharing it never share a subfolder.
#include "scp/Monitorthread.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

using cvtest::ScopedEnv;

// Puts five things in turn where the folder should be, each of which FindTempFolder must refuse
// with an empty string, and then lets it create the folder itself. The later part empties the
// variables one by one to show the order of the fallbacks.
TEST(ScpTempFolder, OnlyAPrivateFolderOfOurOwnServes)
{
    const QTemporaryDir base;
    const ScopedEnv data("XDG_DATA_HOME", base.path().toLocal8Bit());
    const QString folder = base.filePath("corvantel");
    const QString elsewhere = base.filePath("elsewhere");
    QDir().mkpath(elsewhere);
    const struct {
        const char *what;
        std::function<void()> make;
    } refused[] = {
        {"a link", [&] { QFile::link(elsewhere, folder); }},
        {"open to all", [&] { QDir().mkpath(folder), ::chmod(QFile::encodeName(folder).constData(), 0777); }},
        {"open to the group", [&] { QDir().mkpath(folder), ::chmod(QFile::encodeName(folder).constData(), 0750); }},
        {"another user's",
         [&] {
             QDir().mkpath(folder);
             ::chmod(QFile::encodeName(folder).constData(), 0700);
             // Giving a folder to another user takes root, so the loop below passes over this case
             // for anyone else.
             EXPECT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
         }},
        {"a file",
         [&] {
             QFile file(folder);
             EXPECT_TRUE(file.open(QIODevice::WriteOnly));
         }},
    };
    for (const auto &c : refused) {
        if (geteuid() != 0 && QByteArray(c.what) == "another user's")
            continue;
        c.make();
        EXPECT_EQ(FindTempFolder(), QString()) << c.what;
        // The first call removes a link or a file, the other two a folder. Each case must find
        // nothing at this path, or it would test the one before.
        QFile::remove(folder);
        QDir(folder).removeRecursively();
        ::rmdir(QFile::encodeName(folder).constData());
    }
    // Made anew, it is private.
    EXPECT_EQ(FindTempFolder(), folder);
    // lstat looks at the entry itself, so a link to a private folder would not pass.
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Without application data, TMP and then TEMP are the base.
    const QTemporaryDir tmp;
    // Both stay empty to the end of the test, while TMP and TEMP are set only inside their blocks.
    const ScopedEnv noData("XDG_DATA_HOME", QByteArray());
    const ScopedEnv noHome("HOME", QByteArray());
    {
        const ScopedEnv tmpBase("TMP", tmp.path().toLocal8Bit());
        EXPECT_EQ(FindTempFolder(), tmp.filePath("corvantel"));
    }
    const ScopedEnv noTmp("TMP", QByteArray());
    {
        // The folder "t" does not exist yet, so the base has to be created along with the
        // subfolder.
        const ScopedEnv tempBase("TEMP", (tmp.path() + "/t").toLocal8Bit());
        EXPECT_EQ(FindTempFolder(), tmp.filePath("t/corvantel"));
    }
    const ScopedEnv noTemp("TEMP", QByteArray());
    EXPECT_EQ(FindTempFolder(), QString());
}

// Two instances count from 1 into the same folder: the child process makes
// subfolders while the parent does.
TEST(ScpTempFolder, TwoProcessesNeverShareASubfolder)
{
    constexpr int Count = 300;
    // The test starts its own program again, and this variable tells the two apart: set, the
    // process is the child, which prints its 300 names and returns.
    const QByteArray shared = qgetenv("CV_SUBFOLDER_CHILD");
    if (!shared.isEmpty()) {
        int counter = 0;
        for (int i = 0; i < Count; ++i)
            std::printf("%s\n", qPrintable(MakeTempSubfolder(QString::fromLocal8Bit(shared), counter)));
        return;
    }
    const QTemporaryDir temp;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CV_SUBFOLDER_CHILD", temp.path());
    child.setProcessEnvironment(env);
    // Without the filter the child would run every test of the program.
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=ScpTempFolder.TwoProcessesNeverShareASubfolder"});
    ASSERT_TRUE(child.waitForStarted());
    QSet<QString> mine;
    int counter = 0;
    for (int i = 0; i < Count; ++i)
        mine.insert(MakeTempSubfolder(temp.path(), counter));
    ASSERT_TRUE(child.waitForFinished(30000));
    QSet<QString> theirs;
    // gtest prints to the same output, so only lines that begin with "TMP" are taken as names.
    for (const QByteArray &line : child.readAllStandardOutput().split('\n'))
        if (line.startsWith("TMP"))
            theirs.insert(QString::fromLatin1(line));
    // A set drops duplicates, so 300 entries mean 300 different names.
    EXPECT_EQ(mine.size(), Count);
    EXPECT_EQ(theirs.size(), Count);
    EXPECT_FALSE(mine.intersects(theirs));
    // Failed calls that gave an empty string would otherwise count as one name.
    EXPECT_FALSE(mine.contains(QString()));
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2 * Count);
}
