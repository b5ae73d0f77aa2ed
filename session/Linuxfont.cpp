/*
 * Wraps the bare glyph rows of a console font in a font file made of a header, a table of glyph
 * positions, the bitmaps and the face name. ConvertLinuxFontFile checks and reads the source, has
 * BuildLinuxFontFile put the whole file together in memory, and then writes it in one step. The
 * checks matter to the builder, which takes the glyph height from the size alone.
 */
#include "session/Linuxfont.h"

#include "platform/AtomicFile.h"

#include <QDir>
#include <QFile>

#include <cstdint>

namespace {

constexpr int HeaderSize = 148;
// One entry for each of the 256 glyphs and one more that marks the end of the last.
constexpr int GlyphEntries = 257;
constexpr int BitsOffset = HeaderSize + GlyphEntries * 6; // 1690
constexpr qint64 MaxSourceSize = 8192;

void Put8(QByteArray &out, int offset, uint8_t v)
{
    out[offset] = char(v);
}

// Low byte first, as in Put32. The Put functions overwrite in place, so `out` must already reach
// past the offset.
void Put16(QByteArray &out, int offset, uint16_t v)
{
    out[offset] = char(v & 0xFF);
    out[offset + 1] = char(v >> 8);
}

void Put32(QByteArray &out, int offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[offset + i] = char((v >> (8 * i)) & 0xFF);
}

} // namespace

QByteArray BuildLinuxFontFile(const QByteArray &glyphs, const QString &fontName)
{
    const int size = int(glyphs.size());
    // One byte per row and 256 glyphs: 4096 bytes make glyphs 16 rows high.
    const int height = size / 256;
    const QByteArray face = QStringLiteral("Linux %1").arg(fontName).toUtf8();
    const int total = BitsOffset + size + int(face.size()) + 1;

    QByteArray out(HeaderSize + GlyphEntries * 6, '\0');
    Put16(out, 0, 0x0300);
    Put32(out, 2, uint32_t(total));
    const QByteArray copyright("Linux screen font. Subject to GNU General Public License.");
    // The text is 57 bytes and replaces as many zeros, so nothing shifts and it ends before the
    // field at 66.
    out.replace(6, int(copyright.size()), copyright);
    Put16(out, 66, 0);
    Put16(out, 68, 90);
    Put16(out, 70, 12);
    Put16(out, 72, 12);
    Put16(out, 74, uint16_t(height - 1));
    Put16(out, 76, 0);
    Put16(out, 78, 0);
    Put8(out, 80, 0);
    Put8(out, 81, 0);
    Put8(out, 82, 0);
    Put16(out, 83, 400);
    Put8(out, 85, 0);
    Put16(out, 86, 8);
    Put16(out, 88, uint16_t(height));
    Put8(out, 90, 0x30);
    Put16(out, 91, 8);
    Put16(out, 93, 8);
    Put8(out, 95, 0);
    Put8(out, 96, 255);
    Put8(out, 97, 32);
    Put8(out, 98, 32);
    Put16(out, 99, 1);
    Put32(out, 101, 0);
    // The face name follows the bitmaps: for 4096 bytes of glyphs it starts at 1690 + 4096 = 5786.
    Put32(out, 105, uint32_t(BitsOffset + size));
    Put32(out, 109, 0);
    Put32(out, 113, uint32_t(BitsOffset));
    Put8(out, 117, 0);
    Put32(out, 118, 9);
    Put16(out, 122, 0);
    Put16(out, 124, 0);
    Put16(out, 126, 0);
    Put32(out, 128, 0);
    // dfReserved1 stays zero.
    for (int code = 0; code < GlyphEntries; ++code) {
        const int entry = HeaderSize + code * 6;
        Put16(out, entry, 8);
        // With 16 rows, glyph 65 starts at 1690 + 65 * 16 = 2730. The last entry points just
        // behind the bitmaps.
        Put32(out, entry + 2, uint32_t(BitsOffset + code * height));
    }
    out += glyphs;
    out += face;
    out += '\0';
    return out;
}

LinuxFontResult ConvertLinuxFontFile(const QString &sourcePath, const QString &fontName, const QString &folder)
{
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly))
        return LinuxFontResult::Unreadable;
    // Seek to the end as the size: a device without one (a pipe, /dev/zero)
    // gives 0 and is refused like an empty file, whose glyphs would be 0 rows.
    const qint64 size = source.size();
    // Tested before the upper limit, so 8193 bytes give NotMultiple and 8448 give TooLarge.
    if (size <= 0 || size % 256 != 0)
        return LinuxFontResult::NotMultiple;
    if (size > MaxSourceSize)
        return LinuxFontResult::TooLarge;
    const QByteArray glyphs = source.read(size);
    if (glyphs.size() != size)
        return LinuxFontResult::Unreadable;
    source.close();

    if (folder.isEmpty() || !QFile::exists(folder)) {
        // An empty folder is refused, since the path built below would then start at the root
        // directory.
        if (folder.isEmpty() || !QDir().mkpath(folder))
            return LinuxFontResult::CannotWrite;
    }
    // Any older font of that name is replaced only once the new one is whole.
    if (!platform::WriteFileAtomically(folder + QStringLiteral("/CV") + fontName, BuildLinuxFontFile(glyphs, fontName)))
        return LinuxFontResult::CannotWrite;
    return LinuxFontResult::Converted;
}
