// Global options: loading with its stop rule, saving, the protected SOCKS
// password, the flag word and the log path template.
#include "core/Options.h"
#include "platform/DataProtection.h"
#include "support/QuietInteractor.h"
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString K = QString::fromLatin1(platform::ProductKey);

// Each test gets its own registry file, but Options::Get() hands out one object for the whole
// process, so TearDown resets what the next test would otherwise inherit. dir must stay declared
// before store, which takes its path from it and has to go first.
struct OptionsTest : ::testing::Test {
    QTemporaryDir dir;
    platform::Registry store{dir.filePath(QStringLiteral("registry.json"))};
    Options &o = Options::Get();

    // Load ends early when one of these three values is missing, so a test that looks at a later
    // value has to store them first.
    void WriteBasics(uint32_t flags = 0x10, uint32_t scrollback = 300, uint32_t proxy = 2)
    {
        ASSERT_TRUE(store.WriteDWord(K, QStringLiteral("GlobalFlags"), flags));
        ASSERT_TRUE(store.WriteDWord(K, QStringLiteral("ScrollbackAmount"), scrollback));
        ASSERT_TRUE(store.WriteDWord(K, QStringLiteral("ProxyOption"), proxy));
    }
    void TearDown() override { o.SetDefaults(); }
};

// Changes into a folder for the test's lifetime.
struct InFolder {
    // Initialised before the constructor body runs, so it holds the folder from before the change.
    QString old = QDir::currentPath();
    explicit InFolder(const QString &path) { QDir::setCurrent(path); }
    ~InFolder() { QDir::setCurrent(old); }
};

} // namespace

TEST_F(OptionsTest, FirstStartKeepsEveryDefault)
{
    // No registry file exists yet, so the loading stops before the log path and leaves its plain
    // default; compare the logs folder that EmptyOrMissingLogPathMeansTheLogsFolder gets once the
    // first values are there.
    o.Load(store);
    EXPECT_EQ(GlobalFlags, 12u);
    EXPECT_EQ(o.ScrollbackAmount, 5000);
    EXPECT_EQ(o.ProxyOption, 0);
    EXPECT_EQ(o.SocksProxy, QStringLiteral("<unset>"));
    EXPECT_EQ(o.SocksUsername, QStringLiteral("default"));
    EXPECT_TRUE(o.SocksPassword.isEmpty());
    EXPECT_EQ(o.LogPath, QStringLiteral("%p/%h%n.log"));
    EXPECT_TRUE(o.BGImage.isEmpty());
    EXPECT_EQ(o.SocksPort, 1080);
}

TEST_F(OptionsTest, LoadingStopsAtTheFirstMissingOrMistypedValue)
{
    // Without "ProxyOption" nothing after it is read.
    ASSERT_TRUE(store.WriteDWord(K, QStringLiteral("GlobalFlags"), 0x10));
    ASSERT_TRUE(store.WriteDWord(K, QStringLiteral("ScrollbackAmount"), 2000000));
    ASSERT_TRUE(store.WriteString(K, QStringLiteral("SocksProxy"), QStringLiteral("p:1")));
    ASSERT_TRUE(store.WriteString(K, QStringLiteral("LogPath"), QStringLiteral("/logs/x")));
    ASSERT_TRUE(store.WriteDWord(K, QStringLiteral("SocksPort"), 99));
    // Proxy text, log path and port are all in the store, yet they keep their defaults because
    // ProxyOption, read before them, is missing.
    o.Load(store);
    EXPECT_EQ(GlobalFlags, 0x10u);
    EXPECT_EQ(o.ScrollbackAmount, 1000000);
    EXPECT_EQ(o.SocksProxy, QStringLiteral("<unset>"));
    EXPECT_EQ(o.LogPath, QStringLiteral("%p/%h%n.log"));
    EXPECT_EQ(o.SocksPort, 1080);

    // "ScrollbackAmount" stored as text ends the loading there.
    ASSERT_TRUE(store.WriteString(K, QStringLiteral("ScrollbackAmount"), QStringLiteral("300")));
    ASSERT_TRUE(store.WriteDWord(K, QStringLiteral("ProxyOption"), 1));
    // The amount falls back to 5000, not to the 1000000 of the load before: each Load starts from
    // the defaults.
    o.Load(store);
    EXPECT_EQ(GlobalFlags, 0x10u);
    EXPECT_EQ(o.ScrollbackAmount, 5000);
    EXPECT_EQ(o.ProxyOption, 0);

    // A user name of another type ends it before the password.
    WriteBasics();
    ASSERT_TRUE(store.WriteDWord(K, QStringLiteral("SocksUsername"), 5));
    ASSERT_TRUE(store.WriteString(K, QStringLiteral("SocksPassword"), QStringLiteral("pw")));
    // WriteBasics made the amount a number again and supplied ProxyOption, so the loading now gets
    // past the proxy text: p:1 is split into host p, and the stored SocksPort 99 wins over its 1.
    o.Load(store);
    EXPECT_EQ(o.SocksProxy, QStringLiteral("p"));
    EXPECT_EQ(o.SocksPort, 99);
    EXPECT_EQ(o.SocksUsername, QStringLiteral("default"));
    EXPECT_TRUE(o.SocksPassword.isEmpty());
}

TEST_F(OptionsTest, EmptyOrMissingLogPathMeansTheLogsFolder)
{
    WriteBasics();
    o.Load(store);
    EXPECT_EQ(o.LogPath, QStringLiteral("%p/logs/%h%n.log"));
    ASSERT_TRUE(store.WriteString(K, QStringLiteral("LogPath"), QString()));
    o.Load(store);
    EXPECT_EQ(o.LogPath, QStringLiteral("%p/logs/%h%n.log"));
    // A mistyped one is skipped and the loading goes on.
    ASSERT_TRUE(store.WriteDWord(K, QStringLiteral("LogPath"), 1));
    ASSERT_TRUE(store.WriteString(K, QStringLiteral("SocksUsername"), QStringLiteral("bob")));
    o.Load(store);
    // The mistyped value leaves the plain default, without the logs folder that an absent or empty
    // one gives.
    EXPECT_EQ(o.LogPath, QStringLiteral("%p/%h%n.log"));
    EXPECT_EQ(o.SocksUsername, QStringLiteral("bob"));
}

TEST_F(OptionsTest, SocksPortComesFromItsValueOrTheProxyText)
{
    // port is a stored SocksPort, nullopt meaning none. The host is cut off at the colon even when
    // what follows is no usable port, and 0xFFFFFFFF, which is -1 as a signed 32-bit number, must
    // be refused like 70000.
    const struct {
        const char *proxy;
        std::optional<uint32_t> port;
        const char *host;
        int32_t expected;
    } cases[] = {
        {"proxy.example:3128", std::nullopt, "proxy.example", 3128},
        {"proxy.example:3128", 1081, "proxy.example", 1081},
        {"proxy.example:abc", std::nullopt, "proxy.example", 1080},
        {"proxy.example", std::nullopt, "proxy.example", 1080},
        {"proxy.example", 1090, "proxy.example", 1090},
        // A port no server can have keeps the default alone.
        {"proxy.example", 70000, "proxy.example", 1080},
        {"proxy.example", 0xFFFFFFFFu, "proxy.example", 1080},
        {"proxy.example:65536", std::nullopt, "proxy.example", 1080},
        {"proxy.example:-22", std::nullopt, "proxy.example", 1080},
    };
    for (const auto &c : cases) {
        // Values left from the case before would decide this one: the 1081 of the second case
        // would still beat the text of the third.
        QFile::remove(store.FilePath());
        WriteBasics();
        ASSERT_TRUE(store.WriteString(K, QStringLiteral("SocksProxy"), QString::fromLatin1(c.proxy)));
        if (c.port) {
            ASSERT_TRUE(store.WriteDWord(K, QStringLiteral("SocksPort"), *c.port));
        }
        o.Load(store);
        EXPECT_EQ(o.SocksProxy, QString::fromLatin1(c.host)) << c.proxy;
        EXPECT_EQ(o.SocksPort, c.expected) << c.proxy;
    }
}

TEST_F(OptionsTest, SaveWritesEveryValueInOrderWithTheSecretProtected)
{
    GlobalFlags = 0x10 | 0x4;
    o.ScrollbackAmount = 777;
    o.LogPath = QStringLiteral("/var/log/%h.log");
    o.BGImage = QStringLiteral("bg.png");
    o.ProxyOption = 2;
    o.SocksProxy = QStringLiteral("socks.lan");
    o.SocksPort = 1085;
    o.SocksUsername = QStringLiteral("alice");
    o.SocksPassword = QStringLiteral("s3cr\u00e9t-pass");
    o.Save(store);

    EXPECT_EQ(store.ValueNames(K),
              (QStringList{"GlobalFlags", "ScrollbackAmount", "LogPath", "BGImage", "ProxyOption", "SocksProxy",
                           "SocksPort", "SocksUsername", "SocksPassword"}));
    EXPECT_EQ(store.ValueType(K, QStringLiteral("SocksPassword")), platform::RegType::Binary);
    QFile file(store.FilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray raw = file.readAll();
    EXPECT_FALSE(raw.contains("s3cr"));
    // Four base64 characters stand for exactly three bytes, so czNj would show up wherever s3c
    // starts a three-byte group, as it does at the start of an encoded password.
    EXPECT_FALSE(raw.contains(QByteArray("s3cr").toBase64().left(4)));

    struct stat st{};
    ASSERT_EQ(stat(QFile::encodeName(platform::ProtectionKeyPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Clears the values in memory, so those compared below can only come from the store.
    o.SetDefaults();
    o.Load(store);
    EXPECT_EQ(GlobalFlags, 0x14u);
    EXPECT_EQ(o.ScrollbackAmount, 777);
    EXPECT_EQ(o.LogPath, QStringLiteral("/var/log/%h.log"));
    EXPECT_EQ(o.BGImage, QStringLiteral("bg.png"));
    EXPECT_EQ(o.ProxyOption, 2);
    EXPECT_EQ(o.SocksProxy, QStringLiteral("socks.lan"));
    EXPECT_EQ(o.SocksPort, 1085);
    EXPECT_EQ(o.SocksUsername, QStringLiteral("alice"));
    EXPECT_EQ(o.SocksPassword, QStringLiteral("s3cr\u00e9t-pass"));
}

TEST_F(OptionsTest, PlainPasswordIsReadAndReplacedByTheProtectedForm)
{
    WriteBasics();
    ASSERT_TRUE(store.WriteString(K, QStringLiteral("SocksUsername"), QStringLiteral("u")));
    ASSERT_TRUE(store.WriteString(K, QStringLiteral("SocksPassword"), QStringLiteral("old-plain")));
    o.Load(store);
    EXPECT_EQ(o.SocksPassword, QStringLiteral("old-plain"));
    // Reading accepts the text form, but saving turns it into a binary value that must still yield
    // the same password.
    o.Save(store);
    EXPECT_EQ(store.ValueType(K, QStringLiteral("SocksPassword")), platform::RegType::Binary);
    o.Load(store);
    EXPECT_EQ(o.SocksPassword, QStringLiteral("old-plain"));

    // A protected value that was altered (or whose key is gone) reads as no password.
    QByteArray blob = *store.ReadBinary(K, QStringLiteral("SocksPassword"));
    // One flipped bit in the last byte is enough for the whole value to be refused.
    blob[blob.size() - 1] = char(blob[blob.size() - 1] ^ 1);
    ASSERT_TRUE(store.WriteBinary(K, QStringLiteral("SocksPassword"), blob));
    o.Load(store);
    EXPECT_TRUE(o.SocksPassword.isEmpty());
}

TEST_F(OptionsTest, FlagsAreTestedByAnyBitAndStoredAsAWholeWord)
{
    GlobalFlags = 0x2;
    // 0x2 shares one bit with 0x3 and none with 0x4, so a mask of several bits passes when a
    // single one is set.
    EXPECT_TRUE(TestGlobalFlag(0x3));
    EXPECT_FALSE(TestGlobalFlag(0x4));
    SetGlobalFlag(GlobalFlag::AlwaysOverwrite, true, store);
    // The stored word is the old 0x2 plus the new 0x40000: the bit is merged into the rest, and
    // clearing 0x2 later leaves 0x40000.
    EXPECT_EQ(store.ReadDWord(K, QStringLiteral("GlobalFlags")), 0x40002u);
    SetGlobalFlag(0x2, false, store);
    EXPECT_EQ(GlobalFlags, 0x40000u);
    EXPECT_EQ(store.ReadDWord(K, QStringLiteral("GlobalFlags")), 0x40000u);

    // An unwritable store changes only the word in memory, silently.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The path runs through an ordinary file as if it were a folder, so nothing can be created
    // there, not even by root.
    platform::Registry blocked(dir.filePath(QStringLiteral("blocker/registry.json")));
    SetGlobalFlag(0x1, true, blocked);
    EXPECT_EQ(GlobalFlags, 0x40001u);
    o.Save(blocked);
    EXPECT_FALSE(blocked.KeyExists(K));
}

TEST_F(OptionsTest, LogPathCodesExpandInOrder)
{
    const QDate today = QDate::currentDate();
    const QString dd = QStringLiteral("%1").arg(today.day(), 2, 10, QLatin1Char('0'));
    const QString mm = QStringLiteral("%1").arg(today.month(), 2, 10, QLatin1Char('0'));
    // The counter looks for existing files relative to the current folder; in an empty one it
    // stays at 0000.
    InFolder here(dir.path());
    // The order of the steps decides the odd cases. Date codes go first, so in %%d the second
    // percent sign and the d become the day. Then %% shrinks to one sign, and the counter comes
    // last: %%n turns into %n and from there into 0000.
    const struct {
        const char *tmpl;
        QString expected;
    } cases[] = {
        {"%h-%r.log", QStringLiteral("host-prof.log")},
        {"%H_%Y-%M-%D.log", QStringLiteral("host_%1-%2-%3.log").arg(today.year()).arg(mm, dd)},
        {"%%d", QStringLiteral("%") + dd},      // the day goes first
        {"%%n", QStringLiteral("0000")},        // becomes a counter
        {"a%Nb", QStringLiteral("a%Nb")},       // upper case alone starts nothing
        {"%n-%N", QStringLiteral("0000-0000")}, // both get the counter
        {"%%%%", QStringLiteral("%%")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ExpandLogPath(QString::fromLatin1(c.tmpl), QStringLiteral("host"), false, QStringLiteral("prof")),
                  c.expected)
            << c.tmpl;

    // Absent names leave their codes.
    EXPECT_EQ(ExpandLogPath(QStringLiteral("%h%r"), QString(), false, QString()), QStringLiteral("%h%r"));
    // Doubled slashes collapse only when asked.
    EXPECT_EQ(ExpandLogPath(QStringLiteral("a//b"), QString(), true), QStringLiteral("a/b"));
    EXPECT_EQ(ExpandLogPath(QStringLiteral("a//b"), QString(), false), QStringLiteral("a//b"));
}

TEST_F(OptionsTest, CounterSkipsExistingFiles)
{
    InFolder here(dir.path());
    for (const char *name : {"h0000.log", "h0001.log"}) {
        QFile f(QString::fromLatin1(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // 0000 and 0001 are taken, so the first free number is 0002.
    EXPECT_EQ(ExpandLogPath(QStringLiteral("%h%n.log"), QStringLiteral("h"), false), QStringLiteral("h0002.log"));
}

TEST_F(OptionsTest, NamesCannotLeaveTheLogFolder)
{
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Both names try to climb out with slashes and .. parts; only the template's own slashes may
    // form folders.
    const QString path = ExpandLogPath(QStringLiteral("%p/logs/%h-%r.log"), QStringLiteral("../../etc/passwd"), true,
                                       QStringLiteral("a/../b"));
    EXPECT_TRUE(path.startsWith(docs + QStringLiteral("/Corvantel/logs/"))) << path.toStdString();
    // The parent being exactly the logs folder shows that no slash from a name added a level.
    EXPECT_EQ(QFileInfo(path).path(), docs + QStringLiteral("/Corvantel/logs"));
    EXPECT_FALSE(path.mid(docs.size()).contains(QStringLiteral("..")));
    // The Documents folder is made when missing; the log folder is not.
    EXPECT_TRUE(QDir(docs).exists());
    EXPECT_FALSE(QDir(docs + QStringLiteral("/Corvantel/logs")).exists());
}

TEST_F(OptionsTest, PasswordIsNeverWrittenInTheClear)
{
    // The user's key cannot be made: the password is left out of the save.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    // With an ordinary file as the configuration folder no key file can be made beneath it. The
    // variable is put back straight after the save, before the checks, because it holds for the
    // whole process.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker.fileName()));
    o.SocksPassword = QStringLiteral("clear-text");
    o.Save(store);
    qputenv("XDG_CONFIG_HOME", saved);
    // The password value is absent, while the user name shows that the rest was still saved.
    EXPECT_EQ(store.ValueType(K, QStringLiteral("SocksPassword")), platform::RegType::None);
    EXPECT_EQ(store.ReadString(K, QStringLiteral("SocksUsername")), QStringLiteral("default"));
    QFile file(store.FilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("clear-text"));
}

namespace {

// Answers each box with OK at once and keeps it, so a test can count the boxes and read their
// wording.
struct BoxRecorder : cvtest::QuietInteractor {
    std::vector<std::pair<QString, QString>> boxes; // caption, text
    int MessageBox(const QString &text, const QString &caption, uint32_t) override
    {
        boxes.emplace_back(caption, text);
        return ID::OK;
    }
};

} // namespace

// A settings file that is not one (also one that lost all its content) is
// set aside and named to the user once; the next start finds nothing to
// tell.
TEST_F(OptionsTest, DamagedSettingsFileIsNamedOnceWhenSetAside)
{
    BoxRecorder ui;
    (void)store.SetAsideDamaged(); // copies other tests of this process set aside
    TellSetAsideSettings(&ui, store); // nothing there
    EXPECT_TRUE(ui.boxes.empty());
    const QByteArray contents[] = {"\x01\x02 not JSON", ""};
    // The copy of round 0 is still there in round 1, so the second one gets the name ending in
    // .corrupt.1.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "empty" : "not JSON");
        QFile f(store.FilePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(contents[round]);
        f.close();
        ui.boxes.clear();
        TellSetAsideSettings(&ui, store);
        // The second call must stay silent: the first has already moved the file away and told of
        // it.
        TellSetAsideSettings(&ui, store);
        ASSERT_EQ(ui.boxes.size(), 1u);
        const QString copy = store.FilePath() + (round ? QStringLiteral(".corrupt.1") : QStringLiteral(".corrupt"));
        EXPECT_EQ(ui.boxes[0].first, QStringLiteral("Problem loading settings - Corvantel"));
        EXPECT_TRUE(ui.boxes[0].second.contains(QStringLiteral("'%1'").arg(store.FilePath()))) << qPrintable(ui.boxes[0].second);
        EXPECT_TRUE(ui.boxes[0].second.contains(QStringLiteral("'%1'").arg(copy))) << qPrintable(ui.boxes[0].second);
        EXPECT_TRUE(QFile::exists(copy));
    }
    o.Load(store);
    EXPECT_EQ(o.ScrollbackAmount, 5000);
}
