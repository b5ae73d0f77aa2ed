/*
 * Collects device nodes by name pattern, drops the ttyS ones without a UART according to sysfs,
 * and sorts the remaining full paths.
 */
#include "platform/SerialPorts.h"

#include <QCollator>
#include <QDir>
#include <QFile>

#include <algorithm>

namespace platform {

namespace {

// Every ttyS device exists whether or not a UART answers at its address;
// the kernel reports such a port's type as 0 (unknown).
bool HasUart(const QString &ttyClassFolder, const QString &name)
{
    QFile type(ttyClassFolder + QLatin1Char('/') + name + QStringLiteral("/type"));
    if (!type.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const int value = QString::fromLatin1(type.readAll()).trimmed().toInt(&ok);
    // A type that cannot be read or is no number counts as no UART, so the port is left out.
    return ok && value != 0;
}

} // namespace

QStringList ListSerialPorts(const QString &devFolder, const QString &ttyClassFolder)
{
    const QDir dev(devFolder);
    QStringList ports;
    // QDir::System is needed because device nodes are not regular files and QDir::Files alone
    // would pass them over.
    for (const QString &name : dev.entryList({QStringLiteral("ttyS*"), QStringLiteral("ttyUSB*"),
                                              QStringLiteral("ttyACM*")},
                                             QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        if (name.startsWith(QLatin1String("ttyS")) && !HasUart(ttyClassFolder, name))
            continue;
        ports << dev.filePath(name);
    }
    QCollator collator;
    // Numeric mode puts ttyUSB2 before ttyUSB10.
    collator.setNumericMode(true);
    std::sort(ports.begin(), ports.end(), collator);
    return ports;
}

QStringList ListSerialPorts()
{
    return ListSerialPorts(QStringLiteral("/dev"), QStringLiteral("/sys/class/tty"));
}

} // namespace platform
