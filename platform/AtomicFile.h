// Whole-file replacement: the new contents go to a file of their own in the
// same folder, which is renamed over the old one only once every byte is on
// disk. A failed write (disk full, a file size limit) leaves the old file as
// it was and no stray file behind. QSaveFile is not used: it reports success
// after a write that a file size limit cut short.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace platform {

// The new file gets `mode` (before the umask); false when anything failed.
bool WriteFileAtomically(const QString &path, const QByteArray &bytes, mode_t mode = 0644);

} // namespace platform
