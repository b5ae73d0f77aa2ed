// Turns a raw Linux console font (256 glyphs, 8 pixels wide, one byte per
// pixel row, no header) into a Windows 3.0 raster font file.
#pragma once

#include <QByteArray>
#include <QString>

enum class LinuxFontResult {
    Unreadable,   // the source could not be opened or read: nothing to say
    NotMultiple,  // empty, or not a multiple of 256 bytes
    TooLarge,     // over 8192 bytes (32 rows a glyph)
    CannotWrite,  // the new file could not be written; nothing is left behind
    Converted,
};

// The whole font file for the glyph rows and the font's name.
QByteArray BuildLinuxFontFile(const QByteArray &glyphs, const QString &fontName);

// Converts `sourcePath` into `folder`/"CV"`fontName`, replacing a file of that
// name only once the new one is written whole.
LinuxFontResult ConvertLinuxFontFile(const QString &sourcePath, const QString &fontName, const QString &folder);
