// Which devices the serial port list offers.
#include "platform/SerialPorts.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

void Touch(const QString &path, const QByteArray &content = QByteArray())
{
    // Drops the last path component, so ".../tty/ttyS0/type" creates ".../tty/ttyS0"; the file
    // itself comes from the open below.
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile f(path);
    // A failed assertion in a helper leaves only the helper; the calling test runs on and fails at
    // its own comparison.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

TEST(SerialPorts, OnlyUartsUsbAdaptersAndModemsInNumberOrder)
{
    QTemporaryDir root;
    const QString dev = root.filePath(QStringLiteral("dev"));
    const QString tty = root.filePath(QStringLiteral("tty"));
    // name and sysfs "type" (null: none)
    const struct {
        const char *name;
        const char *type;
    } cases[] = {
        {"ttyS0", "4\n"},  // a 16550A
        {"ttyS1", "0\n"},  // no UART at the address
        {"ttyS10", "4\n"},
        {"ttyS2", nullptr}, // no sysfs entry
        {"ttyUSB0", nullptr},
        {"ttyACM1", nullptr},
        {"tty1", nullptr},
        {"ttyprintk", nullptr},
    };
    QStringList expected;
    for (const auto &c : cases) {
        Touch(dev + QLatin1Char('/') + QLatin1String(c.name));
        if (c.type)
            Touch(tty + QLatin1Char('/') + QLatin1String(c.name) + QStringLiteral("/type"), c.type);
    }
    // The ttyS names need a non-zero type: ttyS1 goes for its 0 and ttyS2 for having none. The USB
    // and ACM names are listed without one, and tty1 and ttyprintk are not.
    expected << dev + QStringLiteral("/ttyACM1") << dev + QStringLiteral("/ttyS0") << dev + QStringLiteral("/ttyS10")
             << dev + QStringLiteral("/ttyUSB0");
    EXPECT_EQ(platform::ListSerialPorts(dev, tty), expected);
}

} // namespace
