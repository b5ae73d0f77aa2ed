// The X server cookie from an authority file, as xauth writes it.
#include "platform/Xauthority.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

// Puts a two-byte length, high byte first, before the bytes: "five" becomes 00 04 and then its
// four letters.
QByteArray Counted(const QByteArray &bytes)
{
    return QByteArray(1, char(bytes.size() >> 8)) + char(bytes.size() & 0xFF) + bytes;
}

// Builds one record: the family, high byte first (256 gives 01 00), then four counted fields.
// Family 256 is a local host name, 0 an IPv4 address and 65535 matches any host.
QByteArray Entry(uint16_t family, const QByteArray &address, const QByteArray &number, const QByteArray &name,
                 const QByteArray &data)
{
    return QByteArray(1, char(family >> 8)) + char(family & 0xFF) + Counted(address) + Counted(number) +
           Counted(name) + Counted(data);
}

QByteArray Host()
{
    char name[256] = {};
    // One byte is held back so that the name ends in a zero even if it fills the buffer.
    gethostname(name, sizeof name - 1);
    return name;
}

TEST(XauthorityTest, FindsTheEntryOfTheDisplay)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("auth");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The length is given because the address contains zero bytes, which would end a plain string.
    const QByteArray loopback("\x7f\x00\x00\x01", 4);
    // Display 1 has two records, and the first must be passed over for its authorization name.
    // Display 2 exists only for another host, so ":2" finds nothing.
    file.write(Entry(256, Host(), "1", "XDM-AUTHORIZATION-1", "xdm-data") + Entry(256, Host(), "1", "MIT-MAGIC-COOKIE-1", "local-1") +
               Entry(256, "otherhost", "2", "MIT-MAGIC-COOKIE-1", "elsewhere") +
               Entry(0, loopback, "12", "MIT-MAGIC-COOKIE-1", "tcp-12") +
               Entry(65535, "", "7", "MIT-MAGIC-COOKIE-1", "wild-7"));
    file.close();
    const struct {
        const char *display;
        QByteArray cookie;
    } cases[] = {
        {":1", "local-1"},        {"unix:1.0", "local-1"}, {":2", ""},           {"127.0.0.1:12", "tcp-12"},
        {"localhost:1", "local-1"}, {":7", "wild-7"},      {"10.1.2.3:12", ""},  {"nonsense", ""},
        {":x", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(platform::XauthorityCookie(path, c.display), c.cookie) << c.display;
    EXPECT_TRUE(platform::XauthorityCookie(dir.filePath("missing"), ":1").isEmpty());
}

TEST(XauthorityTest, ReadsWhatXauthWrites)
{
    if (!QFile::exists("/usr/bin/xauth"))
        GTEST_SKIP() << "no xauth";
    QTemporaryDir dir;
    const QString path = dir.filePath("auth");
    // xauth takes "." as short for MIT-MAGIC-COOKIE-1.
    ASSERT_EQ(QProcess::execute("/usr/bin/xauth", {"-q", "-f", path, "add", ":42", ".", "00112233445566778899aabbccddeeff"}), 0);
    EXPECT_EQ(platform::XauthorityCookie(path, ":42").toHex(), "00112233445566778899aabbccddeeff");
    EXPECT_TRUE(platform::XauthorityCookie(path, ":43").isEmpty());
}

TEST(XauthorityTest, TruncatedFileGivesWhatCameBefore)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("auth");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray whole = Entry(65535, "", "3", "MIT-MAGIC-COOKIE-1", "wild-3");
    // The cut record still announces 6 bytes of data but has only 4, "wild"; such a partial cookie
    // must not be returned.
    file.write(Entry(256, Host(), "5", "MIT-MAGIC-COOKIE-1", "five") + whole.left(whole.size() - 2));
    file.close();
    EXPECT_EQ(platform::XauthorityCookie(path, ":5"), "five");
    EXPECT_TRUE(platform::XauthorityCookie(path, ":3").isEmpty());
}

} // namespace
