// Colour schemes: the sixteen ANSI colours of a terminal (and a cursor
// colour for the editor's preview), stored by name and tag in the settings
// store's INI view. Predefined schemes ("DColourScheme%d") come first, from
// the highest number down, then the user's ("ColourScheme%d") from 0 up;
// every reader uses that order.
#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <vector>

namespace platform {
class Registry;
class RegistryIniFile;
} // namespace platform

namespace ColourSchemes {

inline constexpr int ColourCount = 17; // palette entries 0-15, then the cursor
inline constexpr const char *ListSection = "ColourSchemes";

// The colour of palette entry 0-15 (VGA colours) and of the cursor (16:
// entry 7's colour), as red + 256 x green + 65536 x blue.
uint32_t DefaultColour(int entry);

// The section names of the schemes in the common order, for the counts.
QStringList SectionNames(int32_t predefined, int32_t user);
// The same for the counts stored, which it hands out.
QStringList Sections(const platform::RegistryIniFile &ini, int32_t *predefined = nullptr,
                     int32_t *user = nullptr);

} // namespace ColourSchemes

// One scheme of the editor's working copy.
struct ColourScheme {
    QString name;
    int32_t tag = 0;
    std::array<uint32_t, ColourSchemes::ColourCount> colours{};
};

// The editor's working copy of every scheme: read from the store, changed
// in memory, written back in one go.
class ColourSchemeList {
public:
    // Reads every scheme; with none stored, one user scheme "Default" with
    // tag 1 and the default colours. A failure part way keeps what was read.
    void Load(platform::Registry &store);
    // Writes the counts and every scheme's section as one store write; the
    // sections of removed schemes stay beyond the counts. False when the
    // store could not be written.
    bool Save(platform::Registry &store) const;

    // Appends a user scheme "New scheme" with the next tag and a copy of the
    // colours of the scheme at `copyFrom` (the default colours when there
    // is none); returns its index.
    int Add(int copyFrom);
    // Removes the scheme at the index; false when there is none.
    bool Remove(int index);
    // The index of the first scheme with the tag, -1 when none has it.
    int IndexOfTag(int32_t tag) const;

    int Count() const { return int(schemes.size()); }
    ColourScheme &At(int index) { return schemes[size_t(index)]; }
    const ColourScheme &At(int index) const { return schemes[size_t(index)]; }
    int32_t Predefined() const { return predefined; }
    int32_t User() const { return user; }
    int32_t HighestTag() const { return highestTag; }
    // False when nothing was stored and the list is the made-up "Default".
    bool IsStored() const { return stored; }

private:
    std::vector<ColourScheme> schemes;
    int32_t predefined = 0;
    int32_t user = 0;
    int32_t highestTag = 0;
    bool stored = false;
};
