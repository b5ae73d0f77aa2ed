/*
 * Checks an enciphered file stream from both sides: content written and read back through the cf
 * functions, and the raw bytes they leave on disk. The sizes expected are 8 leading bytes, the
 * content filled up to whole 8-byte blocks, and one last byte with the count of filler bytes.
 * WriteContent and ReadContent make the round trips, ReadFile shows the stored form, and
 * NarrowKeyedFile builds a file without the stream code, so that reading is tested against a
 * second writer. The fixture gives each test a fresh temporary folder.
 */
#include "core/cstdio.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <csignal>
#include <cstdint>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Gives 3, 10, 17 and so on, modulo 256. As 7 is odd, no value comes back within 256 bytes, so a
// lost or swapped block shows up.
QByteArray Pattern(int n)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(char(i * 7 + 3));
    return b;
}

bool WriteContent(const QString &path, const QString &passphrase, const QByteArray &content)
{
    CFILE *f = cfopen(path, "wb", passphrase);
    if (!f)
        return false;
    const size_t n = cfwrite(content.constData(), 1, size_t(content.size()), f);
    return cfclose(f) == 0 && n == size_t(content.size());
}

// A failed open returns a marker text rather than an empty array, which would look like a file
// without content.
QByteArray ReadContent(const QString &path, const QString &passphrase, CfOpenError *error = nullptr)
{
    CFILE *f = cfopen(path, "rb", passphrase, error);
    if (!f)
        return "<null>";
    QByteArray out(int(cflength(f)), '\0');
    const size_t n = cfread(out.data(), 1, size_t(out.size()), f);
    EXPECT_EQ(n, size_t(out.size()));
    EXPECT_EQ(cfclose(f), 0);
    return out;
}

// An independent writer of the format, keyed as older programs keyed it
// (MD5 of the low byte of each character).
QByteArray NarrowKeyedFile(const QByteArray &passphrase8bit, const QByteArray &content)
{
    unsigned char key[16];
    unsigned int keyLength = 0;
    EVP_Digest(passphrase8bit.constData(), size_t(passphrase8bit.size()), key, &keyLength, EVP_md5(), nullptr);
    // Blowfish belongs to OpenSSL's legacy provider, which must be loaded before this fetch can
    // succeed.
    EVP_CIPHER *bf = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, bf, nullptr, key, nullptr);
    // The filler is added by hand below, so OpenSSL's own padding is off and whole blocks come out
    // of the one update call.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    QByteArray plain = QByteArray("\x11\x22\x11\x22\x33\x44\x55\x66", 8) + content;
    // The outer remainder turns a full 8 into 0: 11 bytes of content get 5 fillers, 16 bytes get
    // none.
    const int pad = (8 - content.size() % 8) % 8;
    plain.append(QByteArray(pad, 'x'));
    QByteArray out(plain.size(), '\0');
    int n = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                      reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(bf);
    out.append(char(pad));
    return out;
}

class CstdioTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString Path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
};

TEST_F(CstdioTest, FileSizeAndPaddingCountFollowTheContentLength)
{
    struct Case {
        int bytes;
        qsizetype fileSize;
        char padding;
    };
    // Twenty bytes, for example, fill up to 24, so the file has 8 + 24 + 1 = 33 bytes and a count
    // of 4. Empty content still has the leading block and the count, 9 bytes.
    for (const Case c : {Case{0, 9, 0}, Case{1, 17, 7}, Case{7, 17, 1}, Case{8, 17, 0}, Case{16, 25, 0},
                         Case{20, 33, 4}, Case{1001, 8 + 1008 + 1, 7}}) {
        SCOPED_TRACE(c.bytes);
        const QString path = Path("f.bin");
        const QByteArray content = Pattern(c.bytes);
        ASSERT_TRUE(WriteContent(path, QStringLiteral("pass"), content));
        const QByteArray file = ReadFile(path);
        EXPECT_EQ(file.size(), c.fileSize);
        EXPECT_EQ(file.back(), c.padding);
        EXPECT_EQ(ReadContent(path, QStringLiteral("pass")), content);
    }
}

TEST_F(CstdioTest, ContentIsEncipheredAndTheFileIsPrivate)
{
    const QString path = Path("secret.bin");
    const QByteArray content("password=hunter2 password=hunter2");
    ASSERT_TRUE(WriteContent(path, QStringLiteral("pass"), content));
    EXPECT_FALSE(ReadFile(path).contains("hunter2"));
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CstdioTest, WritesInPiecesAndRepeatedFlushesGiveOneContent)
{
    const QString path = Path("pieces.bin");
    CFILE *f = cfopen(path, "wb", QStringLiteral("pass"));
    ASSERT_NE(f, nullptr);
    const QByteArray all = Pattern(29);
    EXPECT_EQ(cfwrite(all.constData(), 1, 5, f), 5u);
    EXPECT_EQ(cfflush(f), 0);
    EXPECT_EQ(ReadContent(path, QStringLiteral("pass")), all.left(5));
    EXPECT_EQ(cfwrite(all.constData() + 5, 3, 1, f), 1u); // completes the first block
    EXPECT_EQ(cfflush(f), 0);
    // 8 + 8 + 1 bytes: the block filled up at the first flush was replaced, not followed by
    // another.
    EXPECT_EQ(ReadFile(path).size(), 17);
    EXPECT_EQ(cfwrite(all.constData() + 8, 7, 3, f), 3u);
    EXPECT_EQ(cfwrite(all.constData(), 0, 9, f), 9u); // item size 0 returns the count
    EXPECT_EQ(cftell(f), 29);
    EXPECT_EQ(cflength(f), 29);
    EXPECT_EQ(cfclose(f), 0);
    EXPECT_EQ(ReadFile(path).size(), 8 + 32 + 1);
    EXPECT_EQ(ReadContent(path, QStringLiteral("pass")), all);
}

TEST_F(CstdioTest, ReadingPastTheEndGivesWhatIsLeftThenNothing)
{
    const QString path = Path("short.bin");
    ASSERT_TRUE(WriteContent(path, QStringLiteral("pass"), Pattern(10)));
    CFILE *f = cfopen(path, "rb", QStringLiteral("pass"));
    ASSERT_NE(f, nullptr);
    char buf[32] = {};
    EXPECT_EQ(cfread(buf, 4, 1, f), 1u);
    EXPECT_EQ(cftell(f), 4);
    EXPECT_EQ(cfread(buf, 4, 3, f), 1u); // 6 bytes left: copied, 6 / 4 items
    EXPECT_EQ(QByteArray(buf, 6), Pattern(10).mid(4));
    // The position counts the 2 bytes copied beyond the last whole item, so nothing is left for
    // the next read.
    EXPECT_EQ(cftell(f), 10);
    EXPECT_EQ(cfread(buf, 1, 5, f), 0u);
    EXPECT_EQ(cfread(buf, 0, 5, f), 5u);
    EXPECT_EQ(cfclose(f), 0);
}

TEST_F(CstdioTest, PassPhrasesWrongNullWideAndOlderEightBitKeys)
{
    const QString path = Path("keys.bin");
    // The last two characters do not fit in one byte, so a key from low bytes alone would drop
    // part of them.
    const QString wide = QStringLiteral("p\u00e4ss \u20ac\u4e2d");
    ASSERT_TRUE(WriteContent(path, wide, "content"));
    EXPECT_EQ(ReadContent(path, wide), "content");

    CfOpenError error = CfOpenError::None;
    EXPECT_EQ(cfopen(path, "rb", QStringLiteral("wrong"), &error), nullptr);
    EXPECT_EQ(error, CfOpenError::BadPassphrase);
    EXPECT_EQ(cfopen(path, "rb", QString(), &error), nullptr);
    EXPECT_EQ(error, CfOpenError::NoPassphrase);
    EXPECT_EQ(cfopen(path, "wb", QString(), &error), nullptr);

    // Older writers keyed the file with one byte per character.
    const QString old = Path("old.bin");
    // 0xE9 is the low byte of U+00E9, so the same pass phrase given as text must open the
    // narrow-keyed file.
    WriteFile(old, NarrowKeyedFile(QByteArray("caf\xe9", 4), "old content"));
    EXPECT_EQ(ReadContent(old, QStringLiteral("caf\u00e9")), "old content");
}

TEST_F(CstdioTest, DamagedMissingAndUnreadableFilesAreToldApart)
{
    ASSERT_TRUE(WriteContent(Path("good.bin"), QStringLiteral("pass"), Pattern(12)));
    const QByteArray good = ReadFile(Path("good.bin"));
    struct Case {
        const char *what;
        QByteArray bytes;
    };
    // Twelve bytes of content make a good file of 25 bytes; a block never needs more than 7
    // fillers, so a count of 8 is impossible.
    QByteArray badPadding = good;
    badPadding.back() = 8;
    const Case cases[] = {
        {"empty", QByteArray()},
        {"eight bytes", good.left(8)},
        {"padding count above 7", badPadding},
        {"not whole blocks", good.left(good.size() - 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(Path("bad.bin"), c.bytes);
        CfOpenError error = CfOpenError::None;
        EXPECT_EQ(cfopen(Path("bad.bin"), "rb", QStringLiteral("pass"), &error), nullptr);
        EXPECT_EQ(error, CfOpenError::Damaged);
    }
    CfOpenError error = CfOpenError::None;
    EXPECT_EQ(cfopen(Path("missing.bin"), "rb", QStringLiteral("pass"), &error), nullptr);
    EXPECT_EQ(error, CfOpenError::Missing);
    // Root can open a file whatever its mode, so the check would fail there.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(QFile::encodeName(Path("good.bin")).constData(), 0), 0);
        EXPECT_EQ(cfopen(Path("good.bin"), "rb", QStringLiteral("pass"), &error), nullptr);
        EXPECT_EQ(error, CfOpenError::CannotOpen);
    }
}

TEST_F(CstdioTest, AFailedWriteIsReportedByCloseAndError)
{
    // The device is full for every write: the stream must not claim success.
    CFILE *f = cfopen(QStringLiteral("/dev/full"), "wb", QStringLiteral("pass"));
    if (!f)
        GTEST_SKIP() << "/dev/full cannot be opened";
    const QByteArray data = Pattern(100000);
    cfwrite(data.constData(), 1, size_t(data.size()), f);
    EXPECT_TRUE(cferror(f));
    EXPECT_EQ(cfclose(f), -1);

    // A file size limit: the stream fails part-way through the content.
    const QString path = Path("limited.bin");
    CFILE *g = cfopen(path, "wb", QStringLiteral("pass"));
    ASSERT_NE(g, nullptr);
    // SIGXFSZ would end the process by default; ignored, the write fails with an error instead.
    auto *old = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit goes down, since an unprivileged process could not raise a lowered hard
    // limit again.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    const size_t written = cfwrite(data.constData(), 1, size_t(data.size()), g);
    const int synced = cfsync(g);
    const int closed = cfclose(g);
    // The limit and the signal handler hold for the whole process, so they go back before anything
    // else is checked.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old);
    // The failure may surface at the write or only at the sync, but the close must report it in
    // either case.
    EXPECT_TRUE(written == 0 || synced != 0);
    EXPECT_EQ(closed, -1);
}

} // namespace
