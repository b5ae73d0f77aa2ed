// Files the program reads from the user's machine, from memory through a
// memfd (so that a run costs no disk file): the first byte picks which.
//   mode 0: an X authority file (~/.Xauthority), looked up for a $DISPLAY
//           given before a NUL;
//   mode 1: the settings store with colour and keyboard schemes read from it
//           as the editors and a session window read them;
//   mode 2: a Linux console font file to convert;
//   mode 3: the crash-report library's map file, naming the frames given in
//           front of it (a count byte, then 32-bit offsets from the load base).
#include "crashreport/Trapwell.cpp"

#include "FuzzSupport.h"

#include "platform/Registry.h"
#include "platform/Xauthority.h"
#include "session/Colourschemes.h"
#include "session/Inputschemes.h"
#include "session/Linuxfont.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

namespace {

int memory = -1;
QString memoryPath;

// The bytes become the whole memfd, with a new modification time each run
// so that the settings store's cache (keyed by the file's identity) never
// serves the previous input.
bool Fill(const uint8_t *data, size_t size)
{
    static long long run = 0;
    if (ftruncate(memory, 0) != 0 || (size && pwrite(memory, data, size, 0) != ssize_t(size)))
        return false;
    const timespec times[2] = {{++run, 0}, {run, 0}};
    return futimens(memory, times) == 0;
}

void Settings()
{
    platform::Registry store(memoryPath);
    ColourSchemeList colours;
    colours.Load(store);
    for (int i = 0; i < colours.Count(); ++i)
        colours.IndexOfTag(colours.At(i).tag);
    const platform::RegistryIniFile ini(QString::fromLatin1(platform::ProductKey), store);
    int32_t predefined = 0, user = 0;
    ColourSchemes::Sections(ini, &predefined, &user);
    InputSchemeList inputs;
    inputs.Load(store);
    for (int i = 0; i < inputs.Count() && i < 8; ++i) {
        FindInputSchemeByTag(inputs.At(i).tag, &store);
        std::vector<keymapping> mappings;
        LoadInputSchemeMappings(&ini, i, mappings, true);
        for (const keymapping &m : mappings)
            MappingMatches(m, m.FromKey, m.FromShift);
    }
}

void CrashMap(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    const int count = 1 + data[0] % 8;
    if (size < 1 + 4 * size_t(count))
        return;
    loadBase = 0x400000;
    frameCount = count;
    for (int i = 0; i < count; ++i) {
        const uint8_t *p = data + 1 + 4 * i;
        frames[i] = loadBase + (uintptr_t(p[0]) << 24 | uintptr_t(p[1]) << 16 | uintptr_t(p[2]) << 8 | p[3]);
    }
    const size_t skip = 1 + 4 * size_t(count);
    if (!Fill(data + skip, size - skip))
        return;
    std::snprintf(mapPath, sizeof mapPath, "%s", memoryPath.toLocal8Bit().constData());
    NameFrames();
    for (int i = 0; i < count; ++i)
        if (Length(frameNames[i]) >= FrameNameSize)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    cvfuzz::PrivateSettings();
    memory = memfd_create("cv-fuzz-localfiles", MFD_CLOEXEC);
    if (memory < 0)
        std::abort();
    memoryPath = QStringLiteral("/proc/self/fd/%1").arg(memory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 4;
    ++data;
    --size;
    switch (mode) {
    case 0: {
        const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
        const size_t displayLength = nul ? size_t(nul - data) : 0;
        const size_t skip = nul ? displayLength + 1 : 0;
        if (!Fill(data + skip, size - skip))
            return 0;
        const QByteArray display(reinterpret_cast<const char *>(data), qsizetype(displayLength));
        platform::XauthorityCookie(memoryPath, display.isEmpty() ? QByteArray(":0") : display);
        break;
    }
    case 1:
        if (Fill(data, size))
            Settings();
        break;
    case 2: {
        const QByteArray glyphs(reinterpret_cast<const char *>(data), qsizetype(size));
        if (size && size % 256 == 0 && size <= 8192)
            BuildLinuxFontFile(glyphs, QStringLiteral("fuzz"));
        // The folder cannot be made: the source is read and checked, and
        // nothing is written.
        if (Fill(data, size))
            ConvertLinuxFontFile(memoryPath, QStringLiteral("fuzz"), QStringLiteral("/proc/cv-fuzz-none"));
        break;
    }
    default:
        CrashMap(data, size);
        break;
    }
    return 0;
}
