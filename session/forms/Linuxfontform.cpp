/*
 * Runs the console font conversion into the user's fonts folder and turns its result into at most
 * one message box; a separate helper cuts the font's name from a path.
 */
#include "session/forms/Linuxfontform.h"

#include "platform/ConfigDir.h"
#include "session/Linuxfont.h"

#include <QMessageBox>

void ConvertLinuxFont(const QString &sourcePath, const QString &fontName, QWidget *owner)
{
    const LinuxFontResult result = ConvertLinuxFontFile(sourcePath, fontName, platform::UserFontsDir());
    auto warn = [owner](const char *caption, const char *text) {
        QMessageBox::warning(owner, QString::fromUtf8(caption), QString::fromUtf8(text));
    };
    switch (result) {
    case LinuxFontResult::Unreadable:
        break;
    case LinuxFontResult::NotMultiple:
        warn("Font file size unsupported - Corvantel", "The size of the font file must be a multiple of 256 bytes");
        break;
    case LinuxFontResult::TooLarge:
        warn("Font file size unsupported - Corvantel", "The size of the font file must be less than 8192 bytes");
        break;
    case LinuxFontResult::CannotWrite:
        warn("Could not write file - Corvantel",
             "The new font file could not be opened for writing.  Is your Corvantel directory read-only?");
        break;
    case LinuxFontResult::Converted:
        QMessageBox::information(owner, QStringLiteral("Font converted - Corvantel"),
                                 QStringLiteral("Font successfully converted"));
        break;
    }
}

QString LinuxFontName(const QString &path)
{
    // Without a slash lastIndexOf gives -1, so mid(0) returns the whole path. "/a/b.fnt" has its
    // last slash at 2 and gives "b.fnt"; a path ending in a slash gives an empty name.
    return path.mid(path.lastIndexOf(u'/') + 1);
}
