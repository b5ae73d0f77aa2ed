// The "Convert Linux Font" command's converter with its message boxes.
#pragma once

#include <QString>

class QWidget;

// Converts the raw console font at `sourcePath` into the user's fonts folder
// as "CV" + `fontName` and tells the outcome in a message box; a source that
// cannot be opened is passed over without a word.
void ConvertLinuxFont(const QString &sourcePath, const QString &fontName, QWidget *owner = nullptr);

// The font's name for a chosen path: the part after the last "/".
QString LinuxFontName(const QString &path);
