// What a profile dragged out of the profile editor carries: a private
// format that only this editor's own drag answers to, and, when a target
// asks for files, a desktop launcher that starts the program with the
// profile ("profnum://" and its id).
#pragma once

#include <QByteArray>
#include <QMimeData>
#include <QString>

#include <cstdint>
#include <functional>

// The private format of a dragged profile. Its bytes name nothing: the
// dragged node is the editor's own drag state.
inline constexpr const char *ProfileDragFormat = "application/x-corvantel-profile";

// The launcher's file name for a profile name: no "/" or NUL, no leading
// ".", not empty, at most 255 bytes with the ".desktop" extension.
QString ProfileShortcutFileName(const QString &profileName);
// The launcher's text: the name only in Name and Comment (escaped, so no
// text adds a line or a key), the program quoted by the Exec rules.
QByteArray ProfileShortcutText(const QString &profileName, uint32_t id, const QString &programPath);
// Writes the launcher into the user's private temporary folder, executable
// by its owner; its path, or empty when it could not be made.
QString CreateProfileShortcut(const QString &profileName, uint32_t id);

class ProfileDataObject : public QMimeData {
    Q_OBJECT
public:
    ProfileDataObject(QString profileName, uint32_t profileId);
    QStringList formats() const override;
    bool hasFormat(const QString &mimeType) const override;
    // The launcher that was made for a target, or empty.
    QString ShortcutPath() const { return shortcutPath; }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override;

private:
    QString profileName;
    uint32_t profileId;
    mutable bool shortcutMade = false;
    mutable QString shortcutPath;
};
