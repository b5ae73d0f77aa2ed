/*
 * Follows a path to the mount that holds it, that mount to its major:minor device number, and the
 * number to a sysfs folder whose removable attribute gives the answer. The mount table supplies
 * the first two steps, a link below sysRoot the last. A step that cannot be completed answers
 * false, so true needs a "1" read from sysfs.
 */
#include "platform/RemovableDrive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace platform {

namespace {

// Mount points in mountinfo escape blanks, tabs, newlines and backslashes
// as octal.
QString Unescape(const QByteArray &field)
{
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash. "\040" is octal 40, so byte 32, a blank; a
        // sequence that does not parse is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok && code < 256) {
                out.append(char(code));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QFile::decodeName(out);
}

bool Covers(const QString &mountPoint, const QString &path)
{
    if (mountPoint == QLatin1String("/"))
        return true;
    // The added slash keeps /media/usb from covering /media/usb2.
    return path == mountPoint || path.startsWith(mountPoint + u'/');
}

bool ReadsOne(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    return f.readAll().trimmed() == "1";
}

} // namespace

bool IsOnRemovableDevice(const QString &path, const QString &mountInfoFile, const QString &sysRoot)
{
    if (!path.startsWith(u'/'))
        return false;
    QString target = QDir::cleanPath(path);
    // A path that does not exist has no canonical form and is matched as cleaned, with its links
    // unresolved.
    const QString canonical = QFileInfo(target).canonicalFilePath();
    if (!canonical.isEmpty())
        target = canonical;

    QFile mounts(mountInfoFile);
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    QString bestMount;
    QByteArray bestDevice;
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QString mountPoint = Unescape(fields[4]);
        // Later lines mount over earlier ones at the same point.
        if (Covers(mountPoint, target) && mountPoint.size() >= bestMount.size()) {
            bestMount = mountPoint;
            bestDevice = fields[2];
        }
    }
    // Major number 0 marks mounts without a block device of their own, such as tmpfs.
    if (bestDevice.isEmpty() || bestDevice.startsWith("0:"))
        return false;

    // A partition has no attribute of its own; its disk is the folder above.
    const QString device = QFileInfo(sysRoot + QStringLiteral("/dev/block/") + QString::fromLatin1(bestDevice))
                               .canonicalFilePath();
    if (device.isEmpty())
        return false;
    if (QFile::exists(device + QStringLiteral("/removable")))
        return ReadsOne(device + QStringLiteral("/removable"));
    return ReadsOne(QFileInfo(device).path() + QStringLiteral("/removable"));
}

} // namespace platform
