// The console font converter: the file it writes, field by field and as the
// font system reads it, on every raw font Debian ships, and its refusals.
#include "session/Linuxfont.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <cstdint>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Assembles a little-endian number of one to four bytes, walking from the last byte down so that
// the one at the offset ends up lowest: bytes 00 03 read with width 2 give 0x300. The range must
// lie inside the array, as nothing here checks it.
uint32_t Read(const QByteArray &file, int offset, int width)
{
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | uint8_t(file.at(offset + i));
    // The cast to uint8_t in the loop keeps bytes of 0x80 and above from being sign-extended into
    // the higher bits.
    return v;
}

// The size is the number of rows times 256, since a raw font holds 256 glyphs one byte wide: 4096
// gives 16 rows, 300 gives no valid font.
QByteArray Glyphs(int size)
{
    QByteArray glyphs(size, '\0');
    for (int i = 0; i < size; ++i)
        glyphs[i] = char((i * 37) & 0xFF);
    return glyphs;
}

// Opening write-only truncates, so writing the same name again replaces the source; the repeated
// conversion below depends on it. The file lives only as long as the temporary folder.
QString WriteSource(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
}

// A missing file and an empty one both come back as an empty array.
QByteArray Contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(LinuxFont, HeaderGlyphTableAndFace)
{
    const QByteArray font = BuildLinuxFontFile(Glyphs(4096), QStringLiteral("lat1-16.psf"));
    const QByteArray face("Linux lat1-16.psf");
    // 5793 is the size with a 6-character face name: 5786 bytes before the name, the name and its
    // terminator. The 17 characters here make it 5804.
    ASSERT_EQ(font.size(), 5793 + face.size() - 6);
    // Each entry is checked against the raw bytes. The glyph table starts at 148 with 6 bytes an
    // entry, a 2-byte width and a 4-byte offset. Its 257 entries end at 148 + 1542 = 1690, where
    // the bitmaps begin; 4096 bytes later, at 5786, comes the face name. The last entry, number
    // 256, points at that end.
    struct Field {
        int offset, width;
        uint32_t value;
    } fields[] = {
        {0, 2, 0x300},    {2, 4, uint32_t(font.size())}, {66, 2, 0},   {68, 2, 90},  {70, 2, 12},
        {72, 2, 12},      {74, 2, 15},                   {83, 2, 400}, {86, 2, 8},   {88, 2, 16},
        {90, 1, 0x30},    {91, 2, 8},                    {93, 2, 8},   {95, 1, 0},   {96, 1, 255},
        {97, 1, 32},      {98, 1, 32},                   {99, 2, 1},   {105, 4, 5786}, {113, 4, 1690},
        {118, 4, 9},      {148, 2, 8},                   {150, 4, 1690}, {148 + 256 * 6 + 2, 4, 5786},
    };
    for (const Field &f : fields)
        EXPECT_EQ(Read(font, f.offset, f.width), f.value) << "offset " << f.offset;
    EXPECT_EQ(font.mid(6, 60),
              QByteArray("Linux screen font. Subject to GNU General Public License.").leftJustified(60, '\0'));
    EXPECT_EQ(font.mid(1690, 4096), Glyphs(4096));
    EXPECT_EQ(font.mid(5786), face + '\0');
}

TEST(LinuxFont, ConvertOutcomes)
{
    QTemporaryDir dir;
    const QString fonts = dir.filePath("share/fonts"); // made when missing
    struct Case {
        const char *name;
        QByteArray source;
        LinuxFontResult result;
        // One less than the number of rows, so 8192 / 256 = 32 rows give 31; -1 marks a source
        // that must be refused.
        int ascent; // of the written font
    } cases[] = {
        {"one-row", Glyphs(256), LinuxFontResult::Converted, 0},
        {"thirty-two-rows", Glyphs(8192), LinuxFontResult::Converted, 31},
        {"empty", QByteArray(), LinuxFontResult::NotMultiple, -1},
        {"odd-size", Glyphs(300), LinuxFontResult::NotMultiple, -1},
        {"too-large", Glyphs(8448), LinuxFontResult::TooLarge, -1},
        {"café-ü.fnt", Glyphs(2048), LinuxFontResult::Converted, 7},
    };
    for (const Case &c : cases) {
        const QString name = QString::fromUtf8(c.name);
        const QString source = WriteSource(dir, name, c.source);
        EXPECT_EQ(ConvertLinuxFontFile(source, name, fonts), c.result) << c.name;
        const QByteArray out = Contents(fonts + "/CV" + name);
        // A refusal must leave no font data under the output name.
        if (c.ascent < 0) {
            EXPECT_TRUE(out.isEmpty()) << c.name;
            continue;
        }
        EXPECT_EQ(Read(out, 74, 2), uint32_t(c.ascent)) << c.name;
        EXPECT_TRUE(out.endsWith(("Linux " + name).toUtf8() + '\0')) << c.name;
    }
    EXPECT_EQ(ConvertLinuxFontFile(dir.filePath("missing"), "missing", fonts), LinuxFontResult::Unreadable);
    // The device never ends, so the converter has to refuse it without trying to read it all.
    EXPECT_EQ(ConvertLinuxFontFile("/dev/zero", "zero", fonts), LinuxFontResult::NotMultiple);

    // A second conversion replaces the first output.
    const QString source = WriteSource(dir, "again", Glyphs(512));
    ASSERT_EQ(ConvertLinuxFontFile(source, "again", fonts), LinuxFontResult::Converted);
    WriteSource(dir, "again", Glyphs(1024));
    ASSERT_EQ(ConvertLinuxFontFile(source, "again", fonts), LinuxFontResult::Converted);
    // 1024 bytes are 4 rows, where the first conversion had 2: the height shows which source the
    // font came from.
    EXPECT_EQ(Read(Contents(fonts + "/CVagain"), 88, 2), 4u);
    // Hidden files are listed too, so a leftover working file with this name in it would be
    // counted.
    EXPECT_EQ(QDir(fonts).entryList(QDir::Files | QDir::Hidden).filter("again").size(), 1);
}

// Runs the converter in a child, where limits and identities can change.
int InChild(const std::function<int()> &body)
{
    // Limits and user ids changed by the body die with the child. It leaves through _exit, so no
    // destructor or exit handler of the parent's runs twice, such as one removing the temporary
    // folder. The body's result travels as the exit status, which holds 0 to 255; -1 means that
    // the child was killed by a signal.
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LinuxFont, FailedWritesLeaveTheOldFont)
{
    QTemporaryDir dir;
    // Readable by the unprivileged child below.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                          QFile::ExeOther);
    const QString fonts = dir.filePath("fonts");
    QDir().mkpath(fonts);
    const QString source = WriteSource(dir, "big", Glyphs(8192));
    // The small font is stored under the name of the big one, so both failing conversions below
    // aim at an existing file.
    ASSERT_EQ(ConvertLinuxFontFile(WriteSource(dir, "small", Glyphs(256)), "big", fonts), LinuxFontResult::Converted);
    const QByteArray before = Contents(fonts + "/CVbig");

    // A file size limit cuts the write short.
    EXPECT_EQ(InChild([&] {
                  // Without this the signal would kill the child at the limit; ignored, it lets
                  // the write fail with an error that the converter can report. The limit of 4000
                  // bytes is below the 8192 of glyph data alone.
                  std::signal(SIGXFSZ, SIG_IGN);
                  const rlimit limit{4000, 4000};
                  setrlimit(RLIMIT_FSIZE, &limit);
                  return int(ConvertLinuxFontFile(source, "big", fonts));
              }),
              int(LinuxFontResult::CannotWrite));
    // A fonts folder the user may not write to.
    if (geteuid() == 0) {
        QFile::setPermissions(fonts, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
        EXPECT_EQ(InChild([&] {
                      // The group goes first, because after setuid the child may no longer change
                      // it. Root has to step down at all because permission bits do not stop it;
                      // 99 tells a failed switch from a converter result.
                      if (setgid(65534) != 0 || setuid(65534) != 0)
                          return 99;
                      return int(ConvertLinuxFontFile(source, "big", fonts));
                  }),
                  int(LinuxFontResult::CannotWrite));
    }
    EXPECT_EQ(Contents(fonts + "/CVbig"), before);
    EXPECT_EQ(QDir(fonts).entryList(QDir::Files | QDir::Hidden), QStringList{"CVbig"});
}

QByteArray Unpacked(const QString &path)
{
    // gzread passes files that are not compressed through unchanged.
    gzFile in = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!in)
        return QByteArray();
    QByteArray bytes;
    char buffer[16384];
    int n;
    // Ends at 0 for the end of the file and at -1 for an error, so a damaged file yields what was
    // read before the damage.
    while ((n = gzread(in, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, n);
    gzclose(in);
    return bytes;
}

struct ShippedFont {
    QString path;
    QByteArray unpacked;
};

std::vector<ShippedFont> ShippedFonts()
{
    std::vector<ShippedFont> fonts;
    // A folder that does not exist yields no entries, and the caller then skips its test.
    QDirIterator it("/usr/share/consolefonts", QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        fonts.push_back({path, Unpacked(path)});
    }
    return fonts;
}

// PSF version 1 with 256 glyphs and no Unicode table: behind its 4-byte
// header it is exactly a raw console font.
bool RawAfterHeader(const QByteArray &psf)
{
    // The size test comes first and guards the indexing. The fourth byte is the glyph height: 16
    // rows need 4 + 256 * 16 = 4100 bytes in all.
    return psf.size() > 4 && uint8_t(psf[0]) == 0x36 && uint8_t(psf[1]) == 0x04 && (uint8_t(psf[2]) & 0x07) == 0 &&
           psf.size() == 4 + 256 * uint8_t(psf[3]);
}

TEST(LinuxFont, DebianConsoleFontsReadByFreeType)
{
    const std::vector<ShippedFont> shipped = ShippedFonts();
    if (shipped.empty())
        GTEST_SKIP() << "no console fonts installed";
    QTemporaryDir dir;
    const QString fonts = dir.filePath("fonts");
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    int converted = 0;
    for (const ShippedFont &font : shipped) {
        if (!RawAfterHeader(font.unpacked))
            continue;
        const QByteArray raw = font.unpacked.mid(4);
        const int height = int(raw.size() / 256);
        // Cuts at the first ".psf", so a name ending in ".psf.gz" loses both endings before ".fnt"
        // is added.
        const QString name = QFileInfo(font.path).fileName().section(".psf", 0, 0) + ".fnt";
        ASSERT_EQ(ConvertLinuxFontFile(WriteSource(dir, name, raw), name, fonts), LinuxFontResult::Converted);
        const QString out = fonts + "/CV" + name;
        const QByteArray file = Contents(out);
        EXPECT_EQ(Read(file, 2, 4), uint32_t(file.size())) << qPrintable(name);

        FT_Face face;
        ASSERT_EQ(FT_New_Face(library, QFile::encodeName(out).constData(), 0, &face), 0) << qPrintable(name);
        EXPECT_EQ(face->num_glyphs, 257);
        EXPECT_STREQ(face->family_name, qPrintable("Linux " + name));
        // FreeType's glyph n + 1 is character n, drawn from the source rows.
        for (int n = 0; n < 256; n += 17) {
            ASSERT_EQ(FT_Load_Glyph(face, FT_UInt(n + 1), FT_LOAD_DEFAULT), 0);
            const FT_Bitmap &bitmap = face->glyph->bitmap;
            ASSERT_EQ(int(bitmap.rows), height);
            for (int row = 0; row < height; ++row)
                ASSERT_EQ(bitmap.buffer[row * bitmap.pitch], uint8_t(raw[n * height + row]))
                    << qPrintable(name) << " glyph " << n << " row " << row;
        }
        FT_Done_Face(face);
        // Starting a process for each font would be slow, so only the first and every 14th after
        // it go to fc-query.
        if (converted++ % 14 == 0) {
            QProcess query;
            query.start("fc-query", {out});
            query.waitForFinished();
            const QString info = QString::fromUtf8(query.readAllStandardOutput());
            EXPECT_TRUE(info.contains("fontformat: \"Windows FNT\"")) << qPrintable(info);
            // 100 is fontconfig's value for monospaced.
            EXPECT_TRUE(info.contains("spacing: 100")) << qPrintable(info);
            EXPECT_TRUE(info.contains("family: \"Linux " + name + "\"")) << qPrintable(info);
        }
    }
    FT_Done_FreeType(library);
    // Keeps the loop from passing by having skipped nearly every font.
    EXPECT_GE(converted, 56);

    // As shipped (compressed, or with the header; PSF2 and 512-glyph fonts
    // and code page files) the size test decides; refused ones write nothing.
    const QString shippedFolder = dir.filePath("shipped");
    for (const ShippedFont &font : shipped) {
        const QByteArray bytes = Contents(font.path);
        // Taken from the bytes as stored, not unpacked: a 4100-byte font with its header leaves a
        // remainder of 4 and is refused, while a file of any format whose size happens to fit is
        // converted.
        const bool fits = !bytes.isEmpty() && bytes.size() % 256 == 0 && bytes.size() <= 8192;
        const QString name = QFileInfo(font.path).fileName();
        EXPECT_EQ(ConvertLinuxFontFile(font.path, name, shippedFolder) == LinuxFontResult::Converted, fits)
            << qPrintable(name);
        EXPECT_EQ(QFile::exists(shippedFolder + "/CV" + name), fits) << qPrintable(name);
    }
}

} // namespace
