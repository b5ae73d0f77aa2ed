/*
 * Turns a dragged profile into data that a drop target can read. The private format is answered at
 * once with a fixed marker, while a request for files first writes a desktop launcher and then
 * hands out its URL. The launcher path leads from the profile name to a usable file name, then to
 * the entry text, then to an atomic write in the runtime folder. An empty path stands for failure
 * at each stage and ends as an invalid variant.
 */
#include "ui/ProfileDrag.h"

#include "core/Program.h"
#include "platform/AtomicFile.h"
#include "platform/ProcessEnv.h"
#include "ui/Jumplist.h"

#include <QDir>
#include <QUrl>

namespace {

const QString UriList = QStringLiteral("text/uri-list");

} // namespace

QString ProfileShortcutFileName(const QString &profileName)
{
    // The order matters: "../a" first becomes ".._a" and then "_._a", so the leading dot is judged
    // after the separators are gone. The empty test comes last and the cut cannot empty the name
    // again, since 247 bytes are left beside the extension.
    QString name = profileName;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QChar(u'\0'), QLatin1Char('_'));
    if (name.startsWith(QLatin1Char('.')))
        name[0] = QLatin1Char('_');
    if (name.isEmpty())
        name = QStringLiteral("profile");
    const QString extension = QStringLiteral(".desktop");
    // Cut whole characters (never half a pair) until the UTF-8 fits.
    while ((name + extension).toUtf8().size() > 255) {
        name.chop(1);
        // Dropping the low half of a surrogate pair leaves its high half at the end, which must go
        // too.
        if (!name.isEmpty() && name.back().isHighSurrogate())
            name.chop(1);
    }
    return name + extension;
}

QByteArray ProfileShortcutText(const QString &profileName, uint32_t id, const QString &programPath)
{
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\nVersion=1.0\n");
    text += QStringLiteral("Name=") + DesktopEntryString(profileName) + u'\n';
    text += QStringLiteral("Comment=") +
            DesktopEntryString(QStringLiteral("Shortcut to Corvantel profile '%1'").arg(profileName)) + u'\n';
    // The id is filled into the last literal alone, so a percent sign in the program's path is
    // never read as a placeholder.
    text += QStringLiteral("Exec=") + DesktopExecProgram(programPath) + QStringLiteral(" profnum://%1\n").arg(id);
    text += QStringLiteral("Terminal=false\n");
    return text.toUtf8();
}

QString CreateProfileShortcut(const QString &profileName, uint32_t id)
{
    const QString runtime = platform::RuntimeDir();
    if (runtime.isEmpty())
        return QString();
    const QString folder = runtime + QStringLiteral("/shortcuts");
    if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return QString();
    const QString path = folder + QLatin1Char('/') + ProfileShortcutFileName(profileName);
    const QString program = ProgramDir + QLatin1String(ProductName);
    if (!platform::WriteFileAtomically(path, ProfileShortcutText(profileName, id, program), 0700))
        return QString();
    return path;
}

ProfileDataObject::ProfileDataObject(QString profileName, uint32_t profileId)
    : profileName(std::move(profileName)), profileId(profileId)
{
}

QStringList ProfileDataObject::formats() const
{
    return {UriList, QString::fromLatin1(ProfileDragFormat)};
}

bool ProfileDataObject::hasFormat(const QString &mimeType) const
{
    return formats().contains(mimeType);
}

QVariant ProfileDataObject::retrieveData(const QString &mimeType, QMetaType type) const
{
    if (mimeType == QLatin1String(ProfileDragFormat))
        return QByteArray("profile");
    if (mimeType != UriList)
        return QVariant();
    // The launcher is made only when a target asks for it, once per drag.
    if (!shortcutMade) {
        // Set before the attempt, so a failed one is not repeated for each further request of the
        // same drag.
        shortcutMade = true;
        shortcutPath = CreateProfileShortcut(profileName, profileId);
    }
    if (shortcutPath.isEmpty())
        return QVariant();
    const QUrl url = QUrl::fromLocalFile(shortcutPath);
    // Raw requests get the encoded URL as one line ended by CR LF, as the uri-list format wants;
    // others get a list of URL variants.
    if (type.id() == QMetaType::QByteArray || type.id() == QMetaType::QString)
        return url.toEncoded() + "\r\n";
    return QVariant::fromValue(QList<QVariant>{url});
}
