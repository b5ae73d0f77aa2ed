// Input schemes ("Input profiles"): named lists of keyboard mappings kept in
// the settings store's INI view, the loading a session window does, and the
// escape decoding of paste texts.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace platform {
class Registry;
class RegistryIniFile;
} // namespace platform

// One mapping of a keyboard scheme: a key with a modifier byte becomes
// another key with another modifier byte (Type 0) or a text (Type 1).
struct keymapping {
    int FromKey = 0;
    uint8_t FromShift = 0;
    int Type = 0;
    int ToKey = 0;
    uint8_t ToShift = 0;
    QString ToText;
};

namespace InputSchemes {
inline constexpr const char *ListSection = "InputSchemes";
QString SchemeSection(int scheme);
QString MappingSection(int scheme, int mapping);
// The number of schemes stored, believed only as far as their sections exist.
int32_t StoredCount(const platform::RegistryIniFile &ini);
} // namespace InputSchemes

// Whether the mapping applies to the key with a session's modifier byte.
// The capture window records AltGr as right Alt with Alt (0x8 | 0x2), as
// the keyboard state reports it, while a session counts AltGr as 0x8 alone:
// a mapping with 0x8 matches with its 0x2 ignored.
bool MappingMatches(const keymapping &mapping, int key, uint8_t modifiers);

// The index of the first stored scheme with the tag; -1 when none has it.
int FindInputSchemeByTag(int32_t tag, platform::Registry *store = nullptr);
// Reads the scheme's mappings into `mappings` (replacing what it held) and
// returns their number. With no view given it uses one of its own on the
// current user's store.
int LoadInputSchemeMappings(const platform::RegistryIniFile *ini, int scheme, std::vector<keymapping> &mappings,
                            bool decodeEscapes);
// The text with its C-style escapes replaced (\n, \x41, \u00e9 ...).
QString DecodeEscapes(const QString &text);

struct InputScheme {
    QString name;
    int32_t tag = 0;
    std::vector<keymapping> mappings; // texts as stored, not decoded
};

// The editor's working copy of every scheme.
class InputSchemeList {
public:
    // With none stored, one scheme "Default" with tag 1 and no mappings.
    void Load(platform::Registry &store);
    // One store write; sections beyond the new counts stay as they are.
    bool Save(platform::Registry &store) const;

    // A new scheme with the next tag; returns its index.
    int AddScheme(const QString &name);
    // The first scheme stays; false for it or a bad index.
    bool RemoveScheme(int index);
    bool RemoveMapping(int scheme, int mapping);

    int Count() const { return int(schemes.size()); }
    InputScheme &At(int index) { return schemes[size_t(index)]; }
    const InputScheme &At(int index) const { return schemes[size_t(index)]; }
    int32_t HighestTag() const { return highestTag; }

private:
    std::vector<InputScheme> schemes;
    int32_t highestTag = 0;
};
