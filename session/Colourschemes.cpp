/*
 * Finds the stored colour schemes, puts the one a terminal asks for into effect, and lets an
 * editor change the whole set in memory. LoadColourScheme and ColourSchemeList::Load both take
 * their section names from Sections, so they agree on the order and on the counts. Save pairs
 * section names with schemes purely by position, so Add and Remove have to keep `predefined` and
 * `user` in step with the vector. Colours travel as integers with red in the lowest byte.
 */
#include "session/Colourschemes.h"

#include "platform/Registry.h"
#include "session/TermVT100esque.h"

namespace {

// VGA colours as 0x00BBGGRR.
constexpr std::array<uint32_t, 16> Vga{
    0x000000, 0x0000AA, 0x00AA00, 0x0055AA, 0xAA0000, 0xAA00AA, 0xAAAA00, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

QString ValueName(int entry)
{
    return QStringLiteral("Val%1").arg(entry);
}

} // namespace

namespace ColourSchemes {

// An entry outside 0-15 gets the colour of entry 7, so the cursor at 16 comes out as 0xAAAAAA.
uint32_t DefaultColour(int entry)
{
    return Vga[size_t(entry >= 0 && entry < 16 ? entry : 7)];
}

QStringList Sections(const platform::RegistryIniFile &ini, int32_t *predefined, int32_t *user)
{
    const QString list = QString::fromLatin1(ListSection);
    // The counts are believed only as far as their sections exist: a
    // damaged store can claim millions of schemes it does not hold.
    const int32_t numUser = ini.ExistingSections(QStringLiteral("ColourScheme"), 0,
                                                 ini.ReadInteger(list, QStringLiteral("NumSchemes"), 0));
    // Predefined sections are numbered from 1 and user sections from 0, hence the different start
    // passed here.
    const int32_t numDef = ini.ExistingSections(QStringLiteral("DColourScheme"), 1,
                                                ini.ReadInteger(list, QStringLiteral("NumDefSchemes"), 0));
    if (predefined)
        *predefined = numDef;
    if (user)
        *user = numUser;
    return SectionNames(numDef, numUser);
}

QStringList SectionNames(int32_t predefined, int32_t user)
{
    // With 2 predefined and 3 user schemes the result is DColourScheme2, DColourScheme1,
    // ColourScheme0, ColourScheme1, ColourScheme2. A count of zero or less adds nothing.
    QStringList sections;
    for (int32_t n = predefined; n >= 1; --n)
        sections << QStringLiteral("DColourScheme%1").arg(n);
    for (int32_t i = 0; i < user; ++i)
        sections << QStringLiteral("ColourScheme%1").arg(i);
    return sections;
}

} // namespace ColourSchemes

// ---------------------------------------------------------------------------

void vt100base::LoadColourScheme(bool reset)
{
    // The defaults go in before the store is read, because an entry the chosen section lacks is
    // left alone below. Without `reset` such an entry keeps the colour it had.
    if (reset) {
        for (int i = 0; i < 16; ++i) {
            const uint32_t c = ColourSchemes::DefaultColour(i);
            // Each cast keeps one byte: entry 3, 0x0055AA, gives red 0xAA, green 0x55 and blue 0.
            schemeRed_[size_t(i)] = uint8_t(c);
            schemeGreen_[size_t(i)] = uint8_t(c >> 8);
            schemeBlue_[size_t(i)] = uint8_t(c >> 16);
        }
    }
    const platform::RegistryIniFile ini(QString::fromLatin1(platform::ProductKey));
    int32_t numDef = 0, numUser = 0;
    const QStringList sections = ColourSchemes::Sections(ini, &numDef, &numUser);
    QString taken;
    // The first match wins, so a predefined scheme goes before a user scheme with the same tag.
    for (const QString &section : sections) {
        if (ini.ReadInteger(section, QStringLiteral("Tag"), 0) == colourSchemeTag_) {
            taken = section;
            break;
        }
    }
    // A tag that names no scheme gets the first user scheme.
    if (taken.isEmpty() && numUser > 0)
        taken = QStringLiteral("ColourScheme0");
    if (!taken.isEmpty()) {
        colourSchemeName_ = ini.ReadString(taken, QStringLiteral("Name"), QStringLiteral("Unknown"));
        for (int i = 0; i < 16; ++i) {
            const int32_t c = ini.ReadInteger(taken, ValueName(i), -1);
            // -1 can stand for a missing value because a colour needs only the low 24 bits: white
            // is 0xFFFFFF.
            if (c == -1)
                continue;
            schemeRed_[size_t(i)] = uint8_t(c);
            schemeGreen_[size_t(i)] = uint8_t(c >> 8);
            schemeBlue_[size_t(i)] = uint8_t(c >> 16);
        }
    }
    // The palette is built from the three scheme arrays, so this has to follow their filling. It
    // also overwrites entries 0-15 that the host changed through SetPalette.
    ApplyPalette();
    PaintMargins();
}

// ---------------------------------------------------------------------------

void ColourSchemeList::Load(platform::Registry &store)
{
    schemes.clear();
    highestTag = 0;
    const platform::RegistryIniFile ini(QString::fromLatin1(platform::ProductKey), store);
    const QStringList sections = ColourSchemes::Sections(ini, &predefined, &user);
    for (const QString &section : sections) {
        ColourScheme s;
        s.name = ini.ReadString(section, QStringLiteral("Name"), QStringLiteral("<error>"));
        s.tag = ini.ReadInteger(section, QStringLiteral("Tag"), highestTag + 1);
        highestTag = std::max(highestTag, s.tag);
        for (int i = 0; i < ColourSchemes::ColourCount; ++i)
            s.colours[size_t(i)] =
                uint32_t(ini.ReadInteger(section, ValueName(i), int32_t(ColourSchemes::DefaultColour(i))));
        schemes.push_back(s);
    }
    // Has to be taken before the "Default" scheme is added, which would make it true every time.
    stored = !schemes.empty();
    if (schemes.empty()) {
        ColourScheme s;
        s.name = QStringLiteral("Default");
        s.tag = 1;
        for (int i = 0; i < ColourSchemes::ColourCount; ++i)
            s.colours[size_t(i)] = ColourSchemes::DefaultColour(i);
        schemes.push_back(s);
        // The made-up scheme counts as the user's, so Save writes it as ColourScheme0.
        predefined = 0;
        user = 1;
        highestTag = 1;
    }
}

bool ColourSchemeList::Save(platform::Registry &store) const
{
    return store.Apply([&] {
        platform::RegistryIniFile ini(QString::fromLatin1(platform::ProductKey), store);
        const QString list = QString::fromLatin1(ColourSchemes::ListSection);
        ini.WriteInteger(list, QStringLiteral("NumSchemes"), user);
        ini.WriteInteger(list, QStringLiteral("NumDefSchemes"), predefined);
        // Schemes are renumbered by their place: with two predefined ones, after Remove(1) the
        // scheme read from DColourScheme2 is written to DColourScheme1.
        const QStringList sections = ColourSchemes::SectionNames(predefined, user);
        for (int n = 0; n < sections.size() && n < Count(); ++n) {
            const ColourScheme &s = schemes[size_t(n)];
            for (int i = 0; i < ColourSchemes::ColourCount; ++i)
                ini.WriteInteger(sections[n], ValueName(i), int32_t(s.colours[size_t(i)]));
            ini.WriteString(sections[n], QStringLiteral("Name"), s.name);
            ini.WriteInteger(sections[n], QStringLiteral("Tag"), s.tag);
        }
    });
}

int ColourSchemeList::Add(int copyFrom)
{
    ColourScheme s;
    s.name = QStringLiteral("New scheme");
    // Remove leaves highestTag alone, so until the next Load a removed scheme's tag is not given
    // to a new one.
    s.tag = ++highestTag;
    if (copyFrom >= 0 && copyFrom < Count()) {
        s.colours = schemes[size_t(copyFrom)].colours;
    } else {
        for (int i = 0; i < ColourSchemes::ColourCount; ++i)
            s.colours[size_t(i)] = ColourSchemes::DefaultColour(i);
    }
    schemes.push_back(s);
    ++user;
    return Count() - 1;
}

bool ColourSchemeList::Remove(int index)
{
    if (index < 0 || index >= Count())
        return false;
    // The index alone tells the groups apart, since the predefined schemes fill the front of the
    // vector.
    if (index < predefined)
        --predefined;
    else
        --user;
    schemes.erase(schemes.begin() + index);
    return true;
}

int ColourSchemeList::IndexOfTag(int32_t tag) const
{
    for (int i = 0; i < Count(); ++i)
        if (schemes[size_t(i)].tag == tag)
            return i;
    return -1;
}
