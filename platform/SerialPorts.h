// The serial ports the system offers: 8250-style ports (/dev/ttyS*) that
// have a UART behind them, USB serial adapters (/dev/ttyUSB*) and modems
// (/dev/ttyACM*), in name order. The user may still type any device path.
#pragma once

#include <QStringList>

namespace platform {

QStringList ListSerialPorts();
// The same with another /dev and /sys/class/tty (tests).
QStringList ListSerialPorts(const QString &devFolder, const QString &ttyClassFolder);

} // namespace platform
