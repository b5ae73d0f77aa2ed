// Shared helpers: Base64, the wire form of profile text, key combination
// names, the X server address, the removable-drive test and saved bounds.
#include "core/Profile.h"
#include "core/Util.h"
#include "platform/RemovableDrive.h"
#include "platform/VirtualKeys.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

TEST(Base64, EncodesWithPaddingAndWithoutLineBreaks)
{
    const struct {
        QByteArray in;
        const char *out;
    } cases[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
        {QByteArray("\xff\xfe\x00", 3), "//4A"}, {QByteArray(60, 'x'), nullptr},
    };
    for (const auto &c : cases) {
        size_t length = 99;
        char *text = Base64Encode(reinterpret_cast<const uint8_t *>(c.in.constData()), size_t(c.in.size()), &length);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(length, std::strlen(text));
        if (c.out)
            EXPECT_STREQ(text, c.out);
        else
            EXPECT_EQ(QByteArray(text), c.in.toBase64()); // 80 characters, one line
        std::free(text);
    }
}

TEST(Base64, DecodesPaddingAndShortGroupsAndRejectsForeignCharacters)
{
    const struct {
        const char *in;
        std::optional<QByteArray> out;
    } cases[] = {
        {"YWJj", QByteArray("abc")},
        {"YWI=", QByteArray("ab")},      // "=" at position 3: two bytes
        {"YQ==", QByteArray("a")},       // at position 2: one byte
        {"YWJjYQ==ZZZZ", QByteArray("abca")}, // the first "=" ends it
        {"=AAA", QByteArray()},          // at position 0: nothing more
        {"Y=AA", QByteArray()},
        {"YW", QByteArray()},            // incomplete, unpadded: adds nothing
        {"YWJjYW", QByteArray("abc")},
        {"", QByteArray()},
        {"YWJj\nYWJj", std::nullopt},    // a line break is not in the alphabet
        {"YW Jj", std::nullopt},
        {"YW-j", std::nullopt},
        {"YW*", std::nullopt},           // also inside an incomplete group
    };
    for (const auto &c : cases) {
        size_t count = 77;
        uint8_t *bytes = Base64Decode(c.in, std::strlen(c.in), &count);
        if (!c.out) {
            EXPECT_EQ(bytes, nullptr) << c.in;
            continue;
        }
        ASSERT_NE(bytes, nullptr) << c.in;
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(count)), *c.out) << c.in;
        std::free(bytes);
    }
    // Round trip through the Qt forms, every length of a short run.
    QByteArray data;
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(Base64Decode(Base64Encode(data)), data);
        data.append(char(i * 37));
    }
}

TEST(Util, ToCStringUsesUtf8OrWindows1252)
{
    _conprofile *p = NewProfile(true);
    const QString text = QStringLiteral("\u00e4\u20ac\u0101x");
    p->flags |= ProfileFlag::UTF8;
    EXPECT_EQ(ToCString(text, p), text.toUtf8());
    p->flags &= ~uint32_t(ProfileFlag::UTF8);
    EXPECT_EQ(ToCString(text, p), QByteArray("\xe4\x80?x"));
    EXPECT_EQ(ToCString(QStringLiteral("\u0081\u0080\U0001F600"), p), QByteArray("\x81??"));
    EXPECT_EQ(ToCString(QString(), p), QByteArray(""));
    EXPECT_EQ(ToCString(static_cast<const char16_t *>(nullptr), p), QByteArray(""));
    EXPECT_EQ(ToCString(u"ok\u00fc", p), QByteArray("ok\xfc"));
    FreeProfiles(p);
}

TEST(Util, KeyComboTextNamesCombinations)
{
    using M = uint8_t;
    const struct {
        int vk;
        M mods;
        const char *text;
    } cases[] = {
        {VK::KEY_A, KeyComboMod::Ctrl, "Ctrl + A"},
        {VK::KEY_A, 0xF, "Ctrl + Alt + AltGr + Shift + A"},
        {VK::TAB, KeyComboMod::Shift, "Tab"},
        {VK::TAB, KeyComboMod::Ctrl, ""},
        {VK::ESCAPE, 0, "Esc"},
        {VK::ESCAPE, KeyComboMod::AltGr, ""},
        {VK::F5, KeyComboMod::Alt, "Alt + F5"},
        {VK::F12, 0, "F12"},
        {VK::F13, 0, ""},
        {VK::HOME, 0, ""},
        {VK::SPACE, KeyComboMod::Shift, "Shift + Space"},
        {VK::RETURN, KeyComboMod::Ctrl, "Ctrl + Enter"},
        {VK::OEM_4, KeyComboMod::Ctrl, "Ctrl + ["},
        {VK::NUMPAD7, 0, "7"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(KeyComboText(c.vk, c.mods), QString::fromLatin1(c.text)) << c.vk << "/" << int(c.mods);
}

TEST(Util, X11AddressFollowsDisplay)
{
    const QByteArray saved = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":7.0");
    ResetLocalX11Address();
    const addrinfo *a = LocalX11Address();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ai_family, AF_UNIX);
    EXPECT_STREQ(reinterpret_cast<const sockaddr_un *>(a->ai_addr)->sun_path, "/tmp/.X11-unix/X7");
    // Cached for the run.
    qputenv("DISPLAY", "127.0.0.1:3");
    EXPECT_EQ(LocalX11Address(), a);
    EXPECT_EQ(a->ai_family, AF_UNIX);

    ResetLocalX11Address();
    a = LocalX11Address();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->ai_family, AF_INET);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_port), 6003);

    ResetLocalX11Address();
    qputenv("DISPLAY", "nonsense");
    EXPECT_EQ(LocalX11Address(), nullptr);
    qputenv("DISPLAY", ":x");
    EXPECT_EQ(LocalX11Address(), nullptr);
    qunsetenv("DISPLAY");
    a = LocalX11Address();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_port), 6000);
    ResetLocalX11Address();
    if (!saved.isNull())
        qputenv("DISPLAY", saved);
}

TEST(Util, RemovableDriveNeedsARemovableBlockDevice)
{
    QTemporaryDir dir;
    const QString sys = dir.filePath(QStringLiteral("sys"));
    auto write = [](const QString &path, const QByteArray &content) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    };
    // sdb1 is a partition of a removable disk, sda1 of a fixed one.
    write(sys + QStringLiteral("/devices/sdb/removable"), "1\n");
    write(sys + QStringLiteral("/devices/sdb/sdb1/partition"), "1\n");
    write(sys + QStringLiteral("/devices/sda/removable"), "0\n");
    write(sys + QStringLiteral("/devices/sda/sda1/partition"), "1\n");
    QDir().mkpath(sys + QStringLiteral("/dev/block"));
    ASSERT_EQ(symlink("../../devices/sdb/sdb1", QFile::encodeName(sys + "/dev/block/8:17").constData()), 0);
    ASSERT_EQ(symlink("../../devices/sda/sda1", QFile::encodeName(sys + "/dev/block/8:1").constData()), 0);
    const QString mounts = dir.filePath(QStringLiteral("mountinfo"));
    write(mounts, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                  "30 22 0:5 / /tmp rw - tmpfs tmpfs rw\n"
                  "40 22 8:17 / /media/usb\\040stick rw - vfat /dev/sdb1 rw\n");

    const struct {
        const char *path;
        bool removable;
    } cases[] = {
        {"/media/usb stick/Corvantel", true},
        {"/media/usb stick", true},
        {"/media/usb sticker", false},
        {"/home/user", false},
        {"/tmp/x", false},
        {"", false},
        {"relative/path", false},
        {"C:\\Program Files", false},
        {"\\\\server\\share", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(platform::IsOnRemovableDevice(QString::fromUtf8(c.path), mounts, sys), c.removable) << c.path;
    EXPECT_FALSE(platform::IsOnRemovableDevice(QStringLiteral("/media/usb stick"), dir.filePath("none"), sys));
    EXPECT_FALSE(IsRemovableDrive(QString()));
    EXPECT_FALSE(IsRemovableDrive(QStringLiteral("C:")));
}

TEST(Util, RandomSeedingIsReady)
{
    InitRandom();
    EnsureRandomSeeded();
    EXPECT_EQ(RAND_status(), 1);
    unsigned char bytes[32] = {};
    EXPECT_EQ(RAND_bytes(bytes, sizeof bytes), 1);
    DoneRandom();
}
