/*
 * Reads keyboard mappings from numbered sections of the settings store, tests them against a key
 * press, and keeps an editable copy of all schemes. A scheme is looked up by tag with
 * FindInputSchemeByTag, whose index LoadInputSchemeMappings then takes to fetch the mappings.
 * InputSchemeList goes through the same loader but leaves escapes undecoded, so that Save writes
 * the texts back as they were stored. Scheme and mapping numbers are just positions: Save numbers
 * them afresh, while the tag stays with its scheme.
 */
#include "session/Inputschemes.h"

#include "core/Util.h"
#include "platform/Registry.h"

namespace {

int HexDigit(QChar c)
{
    return HexDigitValue(c.unicode());
}

// The stored count, believed only as far as the schemes' sections exist.
int32_t SchemeCount(const platform::RegistryIniFile &ini)
{
    return ini.ExistingSections(
        QStringLiteral("InputScheme"), 0,
        ini.ReadInteger(QString::fromLatin1(InputSchemes::ListSection), QStringLiteral("NumSchemes"), 0));
}

platform::RegistryIniFile ProductIni(platform::Registry &store)
{
    return platform::RegistryIniFile(QString::fromLatin1(platform::ProductKey), store);
}

} // namespace

namespace InputSchemes {

QString SchemeSection(int scheme)
{
    return QStringLiteral("InputScheme%1").arg(scheme);
}

// Scheme 3, mapping 0 is "InputScheme3Mapping0". LoadInputSchemeMappings builds the part before
// the mapping number itself, so the two have to change together.
QString MappingSection(int scheme, int mapping)
{
    return QStringLiteral("InputScheme%1Mapping%2").arg(scheme).arg(mapping);
}

int32_t StoredCount(const platform::RegistryIniFile &ini)
{
    return SchemeCount(ini);
}

} // namespace InputSchemes

bool MappingMatches(const keymapping &m, int key, uint8_t modifiers)
{
    if (m.FromKey != key)
        return false;
    if (m.FromShift == modifiers)
        return true;
    // A mapping recorded as 0xA (0x8 with 0x2) therefore matches a session's 0x8 as well as 0xA,
    // while one with 0x2 alone needs an exact match.
    return (m.FromShift & 0x8) && uint8_t(m.FromShift & ~0x2) == modifiers;
}

int FindInputSchemeByTag(int32_t tag, platform::Registry *store)
{
    const platform::RegistryIniFile ini = ProductIni(store ? *store : platform::Registry::CurrentUser());
    const int32_t count = SchemeCount(ini);
    // A scheme without a stored tag reads as -1 here, so it is not found by a search for 0 or
    // above.
    for (int32_t i = 0; i < count; ++i)
        if (ini.ReadInteger(InputSchemes::SchemeSection(i), QStringLiteral("Tag"), -1) == tag)
            return i;
    return -1;
}

int LoadInputSchemeMappings(const platform::RegistryIniFile *given, int scheme, std::vector<keymapping> &mappings,
                            bool decodeEscapes)
{
    const platform::RegistryIniFile own = ProductIni(platform::Registry::CurrentUser());
    // `own` is built even when a view is given, so that the reference has something to refer to
    // until the function returns.
    const platform::RegistryIniFile &ini = given ? *given : own;
    // Cleared before the count is known: a scheme that is not stored has no NumMappings, reads as
    // 0 and leaves an empty list.
    mappings.clear();
    // The stored count is only a claim: a damaged file can name millions of
    // mappings it does not hold, so the list ends at the first one missing.
    const int32_t count = ini.ExistingSections(
        InputSchemes::SchemeSection(scheme) + QStringLiteral("Mapping"), 0,
        ini.ReadInteger(InputSchemes::SchemeSection(scheme), QStringLiteral("NumMappings"), 0));
    for (int32_t i = 0; i < count; ++i) {
        const QString section = InputSchemes::MappingSection(scheme, i);
        keymapping m;
        m.FromKey = ini.ReadInteger(section, QStringLiteral("FromKey"), 0);
        m.FromShift = uint8_t(ini.ReadInteger(section, QStringLiteral("FromShift"), 0));
        m.Type = ini.ReadInteger(section, QStringLiteral("Type"), 0);
        if (m.Type == 0) {
            m.ToKey = ini.ReadInteger(section, QStringLiteral("ToKey"), 0);
            m.ToShift = uint8_t(ini.ReadInteger(section, QStringLiteral("ToShift"), 0));
        } else if (m.Type == 1) {
            const QString text = ini.ReadString(section, QStringLiteral("ToText"), QString());
            if (!text.isEmpty())
                m.ToText = decodeEscapes ? DecodeEscapes(text) : text;
        } else {
            // A mapping of another type stays in the list with its key and type but no target, so
            // the mappings after it keep their positions.
            m = keymapping{m.FromKey, m.FromShift, m.Type, 0, 0, QString()};
        }
        mappings.push_back(m);
    }
    return int(mappings.size());
}

QString DecodeEscapes(const QString &text)
{
    QString out;
    // The size of the input is enough, as no escape grows when it is replaced or kept.
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c != u'\\') {
            out += c;
            continue;
        }
        if (i + 1 >= n)
            break; // a lone backslash at the end
        const QChar e = text[++i];
        switch (e.unicode()) {
        case '\\': out += u'\\'; continue;
        case 'a': out += QChar(7); continue;
        case 'b': out += QChar(8); continue;
        case 'f': out += QChar(12); continue;
        case 'n': out += QChar(10); continue;
        case 'r': out += QChar(13); continue;
        case 't': out += QChar(9); continue;
        case 'v': out += QChar(11); continue;
        case 'x':
        case 'u': {
            const int want = e == u'x' ? 2 : 4;
            int code = 0;
            int got = 0;
            // `i` moves only onto characters that are hex digits, so afterwards it rests on the
            // last one used, or on the letter itself when there was none. Both `mid` calls below
            // count back from there to the backslash.
            while (got < want && i + 1 < n && HexDigit(text[i + 1]) >= 0) {
                code = code * 16 + HexDigit(text[++i]);
                ++got;
            }
            if (got == want) {
                if (code == 0)
                    out += text.mid(i - want - 1, want + 2); // NUL stays as its escape
                else
                    out += QChar(char16_t(code));
            } else if (i + 1 < n) {
                // Cut short by a non-digit: everything stays as text.
                out += text.mid(i - got - 1, got + 3);
                ++i;
            }
            // Incomplete at the very end: dropped.
            continue;
        }
        // An unknown escape keeps its backslash: "\q" stays "\q", and "\0" stays as it is too.
        default:
            out += u'\\';
            out += e;
            continue;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------

void InputSchemeList::Load(platform::Registry &store)
{
    schemes.clear();
    highestTag = 0;
    const platform::RegistryIniFile ini = ProductIni(store);
    const int32_t count = SchemeCount(ini);
    for (int32_t i = 0; i < count; ++i) {
        InputScheme s;
        const QString section = InputSchemes::SchemeSection(i);
        s.name = ini.ReadString(section, QStringLiteral("Name"), QStringLiteral("<error>"));
        s.tag = ini.ReadInteger(section, QStringLiteral("Tag"), highestTag + 1);
        highestTag = std::max(highestTag, s.tag);
        // The view is passed on because without one the loader would read the current user's
        // store, which need not be `store`.
        LoadInputSchemeMappings(&ini, i, s.mappings, false);
        schemes.push_back(std::move(s));
    }
    // Together with RemoveScheme's refusal of index 0, this keeps at least one scheme in a loaded
    // list.
    if (schemes.empty()) {
        schemes.push_back(InputScheme{QStringLiteral("Default"), 1, {}});
        highestTag = 1;
    }
}

bool InputSchemeList::Save(platform::Registry &store) const
{
    return store.Apply([&] {
        platform::RegistryIniFile ini = ProductIni(store);
        ini.WriteInteger(QString::fromLatin1(InputSchemes::ListSection), QStringLiteral("NumSchemes"), Count());
        for (int i = 0; i < Count(); ++i) {
            const InputScheme &s = schemes[size_t(i)];
            const QString section = InputSchemes::SchemeSection(i);
            ini.WriteString(section, QStringLiteral("Name"), s.name);
            ini.WriteInteger(section, QStringLiteral("Tag"), s.tag);
            // This count is what makes mapping sections left over from a longer list ignored at
            // the next load.
            ini.WriteInteger(section, QStringLiteral("NumMappings"), int32_t(s.mappings.size()));
            for (size_t j = 0; j < s.mappings.size(); ++j) {
                const keymapping &m = s.mappings[j];
                const QString ms = InputSchemes::MappingSection(i, int(j));
                ini.WriteInteger(ms, QStringLiteral("FromKey"), m.FromKey);
                ini.WriteInteger(ms, QStringLiteral("FromShift"), m.FromShift);
                ini.WriteInteger(ms, QStringLiteral("Type"), m.Type);
                if (m.Type == 0) {
                    ini.WriteInteger(ms, QStringLiteral("ToKey"), m.ToKey);
                    ini.WriteInteger(ms, QStringLiteral("ToShift"), m.ToShift);
                    // The section may have held a mapping of the other type, either because this
                    // one was changed or because the numbers moved up after a removal. The values
                    // of that type are deleted so that none linger beside the new ones.
                    ini.DeleteKey(ms, QStringLiteral("ToText"));
                } else {
                    ini.DeleteKey(ms, QStringLiteral("ToKey"));
                    ini.DeleteKey(ms, QStringLiteral("ToShift"));
                    ini.WriteString(ms, QStringLiteral("ToText"), m.ToText);
                }
            }
        }
    });
}

int InputSchemeList::AddScheme(const QString &name)
{
    // RemoveScheme does not lower highestTag, so a removed scheme's tag is not given out again
    // before the next Load.
    schemes.push_back(InputScheme{name, ++highestTag, {}});
    return Count() - 1;
}

bool InputSchemeList::RemoveScheme(int index)
{
    // Index 0 is refused along with the bad ones; the schemes behind a removed one move up and get
    // lower section numbers at the next Save.
    if (index <= 0 || index >= Count())
        return false;
    schemes.erase(schemes.begin() + index);
    return true;
}

bool InputSchemeList::RemoveMapping(int scheme, int mapping)
{
    if (scheme < 0 || scheme >= Count())
        return false;
    std::vector<keymapping> &list = schemes[size_t(scheme)].mappings;
    if (mapping < 0 || mapping >= int(list.size()))
        return false;
    list.erase(list.begin() + mapping);
    return true;
}
