// The settings store: typed values, names without case, enumeration, file
// mode, and writes that survive crashes and concurrent writers.
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::RegistryIniFile;
using platform::RegistryKey;
using platform::RegType;
using Store = platform::Registry;

namespace {

const QString K = QStringLiteral("Software\\Velmora Works\\Corvantel");

// Gives each test a temporary folder of its own. The store's path lies one level deeper, in "sub",
// which the fixture does not make, so the first successful write also shows that the store creates
// missing folders.
struct RegistryTest : ::testing::Test {
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("sub/registry.json")); }
};

// Child processes of the crash and concurrency tests re-run this binary with
// CV_REGISTRY_CHILD set; the child's work is the test body below.
constexpr const char *ChildVar = "CV_REGISTRY_CHILD";
constexpr const char *FileVar = "CV_REGISTRY_FILE";
constexpr int BlobSize = 48 * 1024;

// Puts the counter in the first four bytes, highest byte first, and fills the rest with its low
// byte. For n = 258 the blob is 0, 0, 1, 2 and then 2 to the end, so a mixture of two neighbouring
// writes shows up as unequal bytes.
QByteArray Blob(uint32_t n)
{
    QByteArray b(BlobSize, char(n & 0xFF));
    b[0] = char(n >> 24);
    b[1] = char(n >> 16);
    b[2] = char(n >> 8);
    b[3] = char(n);
    return b;
}

// A blob written by the crash child is whole when every byte after the
// counter matches the counter's low byte.
bool BlobIsWhole(const QByteArray &b)
{
    // The size is tested first, which keeps b[3] and the loop within the array.
    if (b.size() != BlobSize)
        return false;
    for (qsizetype i = 4; i < b.size(); ++i)
        if (b[i] != b[3])
            return false;
    return true;
}

// Starts this binary again as a child and hands back the read end of a pipe on which the child
// reports that it is running. The caller closes that descriptor and waits for the pid. The result
// is -1 when the pipe or the fork fails.
pid_t SpawnChild(const QByteArray &mode, const QString &file, int *readyFd)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // Descriptor 3 is the number the child's test body writes to; the duplicate stays open
        // across execl.
        dup2(fds[1], 3);
        // The child's own temporary folders go below ours: a killed child
        // cannot clean up after itself.
        const QByteArray tmp = QFile::encodeName(QFileInfo(file).path());
        setenv("TMPDIR", tmp.constData(), 1);
        // Standard output is dropped so that the child's own test report does not mix with the
        // parent's.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        setenv(ChildVar, mode.constData(), 1);
        setenv(FileVar, QFile::encodeName(file).constData(), 1);
        execl("/proc/self/exe", "child", "--gtest_filter=RegistryChild.Run", static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit ends the forked copy without running the parent's
        // exit handlers or flushing its buffered output a second time.
        _exit(127);
    }
    // The parent must give up its write end: otherwise a child that dies before reporting would
    // leave the parent's read blocked instead of at end of file.
    close(fds[1]);
    *readyFd = fds[0];
    return pid;
}

} // namespace

// Not a test of its own: the body of the child processes.
TEST(RegistryChild, Run)
{
    // An ordinary run of the whole binary has no such variable and skips here.
    const char *mode = std::getenv(ChildVar);
    if (!mode)
        GTEST_SKIP() << "runs only as a child of the store's process tests";
    Store store(QFile::decodeName(std::getenv(FileVar)));
    const QByteArray m(mode);
    if (m == "crash") {
        // Has no end of its own: the parent's SIGKILL stops it, and a failed write or report
        // leaves through an exit code that the parent sees as a failure.
        for (uint32_t i = 1;; ++i) {
            if (!store.WriteBinary(K, QStringLiteral("State"), Blob(i)))
                _exit(3);
            // Reported after the first write has returned, so the parent may rely on "State" being
            // in the file before it kills this process.
            if (i == 1 && write(3, "R", 1) != 1)
                _exit(4);
        }
    }
    // "writer:<prefix>": 40 values of its own in one shared key.
    const QString prefix = QString::fromLatin1(m.mid(7));
    (void)!write(3, "R", 1);
    // The prefix is what follows the seven characters of "writer:", so "writer:A" writes A0 to
    // A39. Prefixes must differ between writers for the final count to add up.
    for (int i = 0; i < 40; ++i)
        if (!store.WriteDWord(K, prefix + QString::number(i), uint32_t(i)))
            _exit(5);
    _exit(0);
}

TEST_F(RegistryTest, ValuesAreTypedAndNamesIgnoreCase)
{
    Store s(path());
    ASSERT_TRUE(s.WriteDWord(K, QStringLiteral("GlobalFlags"), 12));
    ASSERT_TRUE(s.WriteString(K, QStringLiteral("LogPath"), QStringLiteral("x")));
    // The length is given because the data begins with a zero byte, at which a plain C string
    // would end and leave an empty array.
    ASSERT_TRUE(s.WriteBinary(K, QStringLiteral("Secret"), QByteArray("\0\1\2", 3)));
    ASSERT_TRUE(s.WriteString(K, QStringLiteral("Empty"), QString()));

    EXPECT_EQ(s.ReadDWord(K.toUpper(), QStringLiteral("globalflags")), 12u);
    // Reads do not convert between types: asking for the wrong one gives no value, just as a
    // missing name does.
    EXPECT_FALSE(s.ReadString(K, QStringLiteral("GlobalFlags")));
    EXPECT_FALSE(s.ReadBinary(K, QStringLiteral("GlobalFlags")));
    EXPECT_FALSE(s.ReadDWord(K, QStringLiteral("LogPath")));
    EXPECT_EQ(s.ValueType(K, QStringLiteral("LOGPATH")), RegType::String);
    EXPECT_EQ(s.ValueType(K, QStringLiteral("Secret")), RegType::Binary);
    EXPECT_EQ(s.ValueType(K, QStringLiteral("Missing")), RegType::None);
    EXPECT_EQ(s.ReadBinary(K, QStringLiteral("secret")), QByteArray("\0\1\2", 3));
    // A missing value would not compare equal to QString(), so this tells a stored empty string
    // from no value at all.
    EXPECT_EQ(s.ReadString(K, QStringLiteral("Empty")), QString());

    // Rewriting under another case and type keeps one value, first name kept.
    ASSERT_TRUE(s.WriteString(K, QStringLiteral("GLOBALFLAGS"), QStringLiteral("now text")));
    // Names come back in the order of their first writing, and the rewritten value keeps its place
    // at the front.
    EXPECT_EQ(s.ValueNames(K), (QStringList{"GlobalFlags", "LogPath", "Secret", "Empty"}));
    EXPECT_EQ(s.ReadString(K, QStringLiteral("globalFlags")), QStringLiteral("now text"));
    EXPECT_FALSE(s.ReadDWord(K, QStringLiteral("GlobalFlags")));

    // A second store object on the same file sees everything.
    Store again(path());
    EXPECT_EQ(again.ReadString(K, QStringLiteral("logpath")), QStringLiteral("x"));
}

TEST_F(RegistryTest, KeysEnumerateAndDeleteWithTheirSubtree)
{
    Store s(path());
    EXPECT_FALSE(s.KeyExists(K));
    // K does not exist yet, so this has to make each level on the way down to "One".
    ASSERT_TRUE(s.CreateKey(K + QStringLiteral("\\Schemes\\One")));
    ASSERT_TRUE(s.WriteDWord(K + QStringLiteral("\\schemes\\Two"), QStringLiteral("v"), 1));
    ASSERT_TRUE(s.WriteDWord(K + QStringLiteral("\\SSH\\host:22"), QStringLiteral("v"), 1));
    EXPECT_TRUE(s.KeyExists(QStringLiteral("software\\velmora works")));
    // "schemes" joined the existing "Schemes" and kept the first spelling. The colon in "host:22"
    // belongs to the name; levels are split at backslashes.
    EXPECT_EQ(s.SubKeys(K), (QStringList{"Schemes", "SSH"}));
    EXPECT_EQ(s.SubKeys(K + QStringLiteral("\\SCHEMES")), (QStringList{"One", "Two"}));
    EXPECT_EQ(s.SubKeys(QStringLiteral("Software")), QStringList{"Velmora Works"});
    EXPECT_TRUE(s.ValueNames(K + QStringLiteral("\\Schemes\\One")).isEmpty());

    ASSERT_TRUE(s.DeleteKey(K + QStringLiteral("\\schemes")));
    EXPECT_FALSE(s.KeyExists(K + QStringLiteral("\\Schemes\\Two")));
    EXPECT_EQ(s.SubKeys(K), QStringList{"SSH"});
    // The key went with the deletion above, and deleting what is not there reports false.
    EXPECT_FALSE(s.DeleteKey(K + QStringLiteral("\\Schemes")));
    EXPECT_FALSE(s.DeleteValue(K + QStringLiteral("\\SSH\\host:22"), QStringLiteral("nothing")));
    EXPECT_TRUE(s.DeleteValue(K + QStringLiteral("\\SSH\\HOST:22"), QStringLiteral("V")));
    EXPECT_TRUE(s.ValueNames(K + QStringLiteral("\\SSH\\host:22")).isEmpty());
}

TEST_F(RegistryTest, FileIsPrivateAndCurrentUserFollowsTheEnvironment)
{
    Store s(path());
    ASSERT_TRUE(s.WriteDWord(K, QStringLiteral("A"), 1));
    struct stat st{};
    ASSERT_EQ(stat(QFile::encodeName(path()).constData(), &st), 0);
    // The mask removes the file type bits, leaving read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("cfg"))));
    // The variable must be set before this call, because the path is worked out from the
    // environment.
    Store &user = Store::CurrentUser();
    EXPECT_EQ(user.FilePath(), dir.filePath(QStringLiteral("cfg/Velmora Works/Corvantel/registry.json")));
    EXPECT_TRUE(user.WriteString(K, QStringLiteral("B"), QStringLiteral("b")));
    EXPECT_TRUE(QFile::exists(user.FilePath()));
    qputenv("XDG_CONFIG_HOME", saved);
    // With the old value back, the call has to look at the environment again and not hand out the
    // store of the test folder.
    EXPECT_NE(Store::CurrentUser().FilePath(), dir.filePath(QStringLiteral("cfg/Velmora Works/Corvantel/registry.json")));
}

TEST_F(RegistryTest, FailedWritesReportFalseAndChangeNothing)
{
    // A folder that cannot be made (a file stands in its place).
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    // An ordinary file now holds the name that the store needs for its folder, so creating the
    // folder must fail.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Store blocked(dir.filePath(QStringLiteral("blocker/registry.json")));
    EXPECT_FALSE(blocked.WriteDWord(K, QStringLiteral("A"), 1));
    EXPECT_FALSE(blocked.CreateKey(K));
    EXPECT_FALSE(blocked.ReadDWord(K, QStringLiteral("A")));
    EXPECT_FALSE(blocked.KeyExists(K));

    // A file that is not ours is kept aside, not overwritten.
    Store s(path());
    ASSERT_TRUE(s.CreateKey(K));
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("garbage{");
    f.close();
    // This same object created K a moment ago, so false shows that it looks at the file again and
    // does not answer from memory.
    EXPECT_FALSE(s.KeyExists(K));
    EXPECT_TRUE(s.WriteDWord(K, QStringLiteral("A"), 7));
    EXPECT_EQ(s.ReadDWord(K, QStringLiteral("a")), 7u);
    QFile aside(path() + QStringLiteral(".corrupt"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray("garbage{"));
}

// A file that is not JSON is set aside under a new numbered name each time,
// every earlier copy kept, and each copy is handed out once to be named to
// the user; the store then starts afresh.
TEST_F(RegistryTest, DamagedFilesAreSetAsideNumberedAndNamedOnce)
{
    Store s(path());
    ASSERT_TRUE(s.CreateKey(K));
    (void)s.SetAsideDamaged(); // whatever earlier tests left
    // The file object ends with the lambda, which flushes and closes it, so the bytes are in place
    // before the next call to the store.
    auto spoil = [this](const QByteArray &bytes) {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    auto read = [](const QString &file) {
        QFile f(file);
        // The marker keeps a copy that cannot be opened distinct from one that is empty.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    };
    EXPECT_TRUE(s.SetAsideDamaged().isEmpty()) << "a sound file stays";

    spoil("first{");
    EXPECT_EQ(s.SetAsideDamaged(), QStringList{path() + QStringLiteral(".corrupt")});
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_TRUE(s.SetAsideDamaged().isEmpty()) << "named once";

    // Set aside by a write as well, beside the earlier copy.
    spoil("second{");
    EXPECT_TRUE(s.WriteDWord(K, QStringLiteral("A"), 7));
    spoil("{\"format\": 2}");
    // Two copies are due at once: the write above moved "second{" to .corrupt.1 without naming it
    // to anyone, and this call moves the last one to .corrupt.2. That one is well-formed JSON, but
    // its format number is not accepted.
    EXPECT_EQ(s.SetAsideDamaged(),
              (QStringList{path() + QStringLiteral(".corrupt.1"), path() + QStringLiteral(".corrupt.2")}));
    EXPECT_EQ(read(path() + QStringLiteral(".corrupt")), QByteArray("first{"));
    EXPECT_EQ(read(path() + QStringLiteral(".corrupt.1")), QByteArray("second{"));
    EXPECT_EQ(read(path() + QStringLiteral(".corrupt.2")), QByteArray("{\"format\": 2}"));
    EXPECT_TRUE(s.WriteDWord(K, QStringLiteral("A"), 8));
    EXPECT_EQ(s.ReadDWord(K, QStringLiteral("A")), 8u);
    EXPECT_TRUE(s.SetAsideDamaged().isEmpty());
}

// A value that cannot be what its type says is left out on its own: it
// reads as missing, and the rest of the file stands.
TEST_F(RegistryTest, OneBadValueIsMissingAndTheFileStands)
{
    Store s(path());
    ASSERT_TRUE(s.CreateKey(K));
    (void)s.SetAsideDamaged();
    // In the raw literal the doubled backslashes reach the file as they stand, and JSON reads each
    // pair as one, which gives the path in K. Of the dwords, -5 and 1e12 lie outside 0 to
    // 4294967295 and "12" is text; "qword" is not a type the store knows.
    const QByteArray file = R"({"format": 1, "keys": [{"path": "Software\\Velmora Works\\Corvantel", "values": [
        {"name": "Good", "type": "dword", "data": 5},
        {"name": "Negative", "type": "dword", "data": -5},
        {"name": "Huge", "type": "dword", "data": 1e12},
        {"name": "Text", "type": "dword", "data": "12"},
        {"name": "Odd", "type": "qword", "data": 1},
        {"name": "Name", "type": "string", "data": "kept"}]}]})";
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(file);
    }
    EXPECT_EQ(s.ReadDWord(K, QStringLiteral("Good")), 5u);
    EXPECT_EQ(s.ReadString(K, QStringLiteral("Name")), QStringLiteral("kept"));
    for (const char *bad : {"Negative", "Huge", "Text", "Odd"}) {
        EXPECT_EQ(s.ValueType(K, QLatin1String(bad)), platform::RegType::None) << bad;
        // An empty section name addresses the key K itself, and a value left out gives the
        // caller's fallback.
        EXPECT_EQ(RegistryIniFile(K, s).ReadInteger(QString(), QLatin1String(bad), 42), 42) << bad;
    }
    EXPECT_TRUE(s.SetAsideDamaged().isEmpty());
    EXPECT_TRUE(s.WriteDWord(K, QStringLiteral("Other"), 1));
    // Writing another value saves the file anew, and the good entries must come through that.
    EXPECT_EQ(s.ReadDWord(K, QStringLiteral("Good")), 5u);
    EXPECT_FALSE(QFile::exists(path() + QStringLiteral(".corrupt")));
}

// Counts read from the settings are believed as far as their sections
// exist one after the other.
TEST_F(RegistryTest, ExistingSectionsEndAtTheFirstMissing)
{
    Store s(path());
    RegistryIniFile ini(K, s);
    // Item4 is left out on purpose, and the spelling of "item5" and "Sub0X" differs from the names
    // asked for below.
    for (const char *section : {"Item1", "Item2", "Item3", "item5", "Sub0X", "Sub1X"})
        ASSERT_TRUE(ini.WriteInteger(QLatin1String(section), QStringLiteral("V"), 1));
    const QString item = QStringLiteral("Item");
    // Counting from 1 finds Item1 to Item3 and stops at the missing Item4, however large the
    // limit. A limit of 2 cuts this to 2, a negative one gives 0, and a start at the absent Item0
    // gives 0 too.
    EXPECT_EQ(ini.ExistingSections(item, 1, 11141120), 3);
    EXPECT_EQ(ini.ExistingSections(item, 1, 2), 2);
    EXPECT_EQ(ini.ExistingSections(item, 1, -4), 0);
    EXPECT_EQ(ini.ExistingSections(item, 0, INT32_MAX), 0);
    // Starting at 5 finds "item5" in spite of its case and ends at Item6. The next line adds a
    // suffix after the number, matching Sub0X and Sub1X.
    EXPECT_EQ(ini.ExistingSections(item, 5, INT32_MAX), 1);
    EXPECT_EQ(ini.ExistingSections(QStringLiteral("sub"), 0, INT32_MAX, QStringLiteral("x")), 2);
}

TEST_F(RegistryTest, RegistryKeyOpensRelativeAndAbsolutePaths)
{
    Store s(path());
    RegistryKey reg(s);
    // A leading backslash makes the path absolute. The second argument decides whether a missing
    // key is created, so false must fail here and true succeed on the next line.
    EXPECT_FALSE(reg.OpenKey(QStringLiteral("\\") + K, false));
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("\\") + K, true));
    ASSERT_TRUE(reg.WriteInteger(QStringLiteral("N"), 5));
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("SSH"), true)); // relative to the open key
    EXPECT_EQ(reg.CurrentPath(), K + QStringLiteral("\\SSH"));
    ASSERT_TRUE(reg.WriteString(QStringLiteral("Key"), QStringLiteral("AAAA")));
    ASSERT_TRUE(reg.WriteBinaryData(QStringLiteral("Bin"), QByteArray("xy")));
    EXPECT_FALSE(reg.ReadInteger(QStringLiteral("Key")));
    EXPECT_TRUE(reg.ValueExists(QStringLiteral("KEY")));
    EXPECT_EQ(reg.GetValueNames(), (QStringList{"Key", "Bin"}));
    EXPECT_EQ(reg.ReadBinaryData(QStringLiteral("bin")), QByteArray("xy"));
    reg.CloseKey();
    // After CloseKey there is no open key to be relative to, so K without a leading backslash
    // counts from the root.
    ASSERT_TRUE(reg.OpenKeyReadOnly(K));
    EXPECT_EQ(reg.ReadInteger(QStringLiteral("n")), 5u);
    EXPECT_EQ(reg.GetKeyNames(), QStringList{"SSH"});
    EXPECT_TRUE(reg.DeleteValue(QStringLiteral("N")));
    EXPECT_FALSE(reg.ValueExists(QStringLiteral("N")));
}

TEST_F(RegistryTest, IniFileViewReadsSectionsWithFallbacks)
{
    Store s(path());
    RegistryIniFile ini(K + QStringLiteral("\\Colour Schemes"), s);
    EXPECT_EQ(ini.ReadString(QStringLiteral("1"), QStringLiteral("Name"), QStringLiteral("fb")), QStringLiteral("fb"));
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("1"), QStringLiteral("Red"), -3), -3);
    ASSERT_TRUE(ini.WriteString(QStringLiteral("1"), QStringLiteral("Name"), QStringLiteral("Dark")));
    // A negative number has to survive the round trip with its sign, as the read of "red" below
    // checks.
    ASSERT_TRUE(ini.WriteInteger(QStringLiteral("1"), QStringLiteral("Red"), -1));
    ASSERT_TRUE(ini.WriteBool(QStringLiteral("2"), QStringLiteral("Bold"), true));
    ASSERT_TRUE(ini.WriteString(QStringLiteral("2"), QStringLiteral("Text"), QStringLiteral("12")));
    ASSERT_TRUE(ini.WriteString(QStringLiteral("2"), QStringLiteral("Junk"), QStringLiteral("abc")));
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("1"), QStringLiteral("red"), 0), -1);
    // Text that is a number is converted, so "12" reads as 12, while "abc" gives the fallback 9.
    // The reverse does not hold: the number in "Red" read as a string gives the fallback.
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("2"), QStringLiteral("Text"), 0), 12);
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("2"), QStringLiteral("Junk"), 9), 9);
    EXPECT_TRUE(ini.ReadBool(QStringLiteral("2"), QStringLiteral("Bold"), false));
    EXPECT_EQ(ini.ReadString(QStringLiteral("1"), QStringLiteral("Red"), QStringLiteral("fb")), QStringLiteral("fb"));
    EXPECT_EQ(ini.ReadSections(), (QStringList{"1", "2"}));
    EXPECT_EQ(ini.ReadSection(QStringLiteral("2")), (QStringList{"Bold", "Text", "Junk"}));
    // In this view DeleteKey removes one value of a section; EraseSection removes the whole
    // section.
    EXPECT_TRUE(ini.DeleteKey(QStringLiteral("2"), QStringLiteral("Junk")));
    EXPECT_TRUE(ini.EraseSection(QStringLiteral("1")));
    EXPECT_FALSE(ini.SectionExists(QStringLiteral("1")));
    EXPECT_TRUE(ini.SectionExists(QStringLiteral("2")));
}

// A writer killed at random points leaves either the state before or after
// one of its writes, never a broken or emptied store.
TEST_F(RegistryTest, KilledWriterLeavesOldOrNewState)
{
    Store s(path());
    ASSERT_TRUE(s.WriteString(K, QStringLiteral("Keep"), QStringLiteral("untouched")));
    // The seed is fixed, so each run draws the same series of delays.
    std::mt19937 random(12345);
    uint32_t last = 0;
    for (int round = 0; round < 30; ++round) {
        int ready = -1;
        const pid_t pid = SpawnChild("crash", path(), &ready);
        ASSERT_GT(pid, 0);
        char c = 0;
        // Blocks until the child's first write is complete. A result of 0 means that the child
        // ended without reporting.
        ASSERT_EQ(read(ready, &c, 1), 1) << "child did not start";
        close(ready);
        // Waits 0 to 30 milliseconds, so that the kill falls at a different point of the write
        // cycle from round to round.
        usleep(std::uniform_int_distribution<int>(0, 30000)(random));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The child must have died from the signal; had it left through one of its exit codes, a
        // write or its report would have failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;

        Store fresh(path());
        EXPECT_EQ(fresh.ReadString(K, QStringLiteral("Keep")), QStringLiteral("untouched")) << round;
        const auto blob = fresh.ReadBinary(K, QStringLiteral("State"));
        ASSERT_TRUE(blob) << round;
        ASSERT_TRUE(BlobIsWhole(*blob)) << round;
        // Puts the counter together again, highest byte first. The casts to uchar matter where
        // char is signed: a byte of 0x80 would otherwise widen to 0xFFFFFF80 and overwrite the
        // upper bytes. Each child counts from 1 again, so the number is not compared between
        // rounds.
        last = uint32_t(uchar((*blob)[0])) << 24 | uint32_t(uchar((*blob)[1])) << 16 |
               uint32_t(uchar((*blob)[2])) << 8 | uchar((*blob)[3]);
        EXPECT_GE(last, 1u);
        // The store stays writable after the crash.
        ASSERT_TRUE(fresh.WriteDWord(K, QStringLiteral("Round"), uint32_t(round)));
        EXPECT_EQ(fresh.ReadDWord(K, QStringLiteral("Round")), uint32_t(round));
    }
    struct stat st{};
    ASSERT_EQ(stat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, ConcurrentWritersKeepEachOthersValues)
{
    Store s(path());
    int readyA = -1, readyB = -1;
    // Two child processes and this one write 40 values each into the same key. A writer that saved
    // an older copy of the file over a newer one would lose values of the others.
    const pid_t a = SpawnChild("writer:A", path(), &readyA);
    const pid_t b = SpawnChild("writer:B", path(), &readyB);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Writes of this process go on at the same time.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(s.WriteDWord(K, QStringLiteral("C%1").arg(i), uint32_t(i)));
    for (pid_t pid : {a, b}) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The read ends stay open until both children have ended, since reporting into a pipe without
    // a reader would kill a child with SIGPIPE.
    close(readyA);
    close(readyB);
    Store fresh(path());
    for (const char *prefix : {"A", "B", "C"})
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(fresh.ReadDWord(K, QString::fromLatin1(prefix) + QString::number(i)), uint32_t(i))
                << prefix << i;
    // Three writers with 40 names each make 120; a lower count means a lost value, a higher one a
    // stray entry.
    EXPECT_EQ(fresh.ValueNames(K).size(), 120);
}

TEST_F(RegistryTest, ApplyLandsManyChangesInOneWrite)
{
    Store s(path());
    ASSERT_TRUE(s.WriteDWord(K, QStringLiteral("Old"), 1));
    auto fileText = [this] {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray before = fileText();
    bool sawPending = false, fileUnchanged = false;
    // Inside the callback the store's reads already show the pending changes while the file keeps
    // its old bytes; both are noted in flags and checked afterwards.
    ASSERT_TRUE(s.Apply([&] {
        RegistryIniFile ini(K + QStringLiteral("\\Schemes"), s);
        // The remainder spreads the 50 values over S0 to S4, ten in each: V49 goes to S4 and V45
        // to S0, which the checks use.
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(ini.WriteInteger(QStringLiteral("S%1").arg(i % 5), QStringLiteral("V%1").arg(i), i));
        ASSERT_TRUE(s.DeleteValue(K, QStringLiteral("old")));
        sawPending = s.ReadDWord(K + QStringLiteral("\\Schemes\\S4"), QStringLiteral("V49")) == 49u &&
                     !s.ReadDWord(K, QStringLiteral("Old"));
        fileUnchanged = fileText() == before;
        EXPECT_FALSE(s.Apply([] {})); // no nesting
    }));
    EXPECT_TRUE(sawPending);
    EXPECT_TRUE(fileUnchanged);
    // A new store object has to take its answers from the file, which shows that the changes were
    // saved when Apply returned.
    Store fresh(path());
    EXPECT_EQ(fresh.SubKeys(K + QStringLiteral("\\Schemes")).size(), 5);
    EXPECT_EQ(fresh.ReadDWord(K + QStringLiteral("\\Schemes\\S0"), QStringLiteral("V45")), 45u);
    EXPECT_FALSE(fresh.ReadDWord(K, QStringLiteral("Old")));
}
