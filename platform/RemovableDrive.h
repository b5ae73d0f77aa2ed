// Whether a path lies on a removable block device.
#pragma once

#include <QString>

namespace platform {

// False for a relative or empty path and for anything not backed by a block
// device whose "removable" attribute (or its whole disk's) is 1. The mount
// table and sysfs locations can be replaced for tests.
bool IsOnRemovableDevice(const QString &path, const QString &mountInfoFile = QStringLiteral("/proc/self/mountinfo"),
                         const QString &sysRoot = QStringLiteral("/sys"));

} // namespace platform
