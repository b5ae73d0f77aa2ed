// Colour and input schemes in the settings store: what a terminal loads,
// what the editors' working copies read and write, and the escape decoding
// of paste texts.
#include "session/Colourschemes.h"
#include "session/Inputschemes.h"

#include "support/InputRig.h"
#include "platform/Registry.h"
#include "platform/VirtualKeys.h"

#include <gtest/gtest.h>

#include <map>

using platform::Registry;
using platform::RegistryIniFile;

namespace {

// Each test starts and ends with an empty product key in this process's
// own store.
class Schemes : public ::testing::Test {
protected:
    void SetUp() override { Store().DeleteKey(QString::fromLatin1(platform::ProductKey)); }
    void TearDown() override { Store().DeleteKey(QString::fromLatin1(platform::ProductKey)); }
    static Registry &Store() { return Registry::CurrentUser(); }
    static RegistryIniFile Ini() { return RegistryIniFile(QString::fromLatin1(platform::ProductKey)); }

    static void WriteScheme(const QString &section, int tag, const QString &name, std::map<int, uint32_t> colours)
    {
        RegistryIniFile ini = Ini();
        ini.WriteInteger(section, "Tag", tag);
        ini.WriteString(section, "Name", name);
        // Only the entries given get a value, which lets a test leave gaps that must fall back to
        // the defaults. The cast is there because the store's integers are signed.
        for (const auto &[entry, colour] : colours)
            ini.WriteInteger(section, QStringLiteral("Val%1").arg(entry), int32_t(colour));
    }
    // The loaders go by these two counts. User sections are numbered from 0 (ColourScheme0),
    // predefined ones from 1 (DColourScheme1), so two of each end at ColourScheme1 and
    // DColourScheme2.
    static void Counts(int user, int predefined)
    {
        RegistryIniFile ini = Ini();
        ini.WriteInteger("ColourSchemes", "NumSchemes", user);
        ini.WriteInteger("ColourSchemes", "NumDefSchemes", predefined);
    }
    // Palette entries 0-15 and the scheme name an emulator shows for a tag.
    static std::pair<std::vector<uint32_t>, QString> Loaded(int tag)
    {
        // Each call builds a new engine, so no palette is carried over from an earlier one. The
        // store must be filled before the call, and the tag set before the load, as the tag
        // chooses the scheme.
        inputrig::Engine engine;
        engine.emulator->SetColourSchemeTag(tag);
        engine.emulator->LoadColourScheme(true);
        std::vector<uint32_t> palette;
        for (int i = 0; i < 16; ++i)
            palette.push_back(engine.emulator->GetPaletteEntry(i));
        return {palette, engine.emulator->GetColourSchemeName()};
    }
    static std::vector<uint32_t> Defaults()
    {
        std::vector<uint32_t> d;
        for (int i = 0; i < 16; ++i)
            d.push_back(ColourSchemes::DefaultColour(i));
        return d;
    }
};

TEST_F(Schemes, TerminalLoadsTheSchemeOfItsTagInTheCommonOrder)
{
    // Two predefined schemes (read 2, then 1) and two user schemes; tag 7
    // is on both a predefined and a user scheme: the predefined one wins.
    Counts(2, 2);
    WriteScheme("DColourScheme2", 7, "Pre two", {{0, 0x111111}});
    WriteScheme("DColourScheme1", 3, "Pre one", {{0, 0x222222}});
    WriteScheme("ColourScheme0", 5, "User zero", {{0, 0x333333}, {1, 0x0000FF}});
    WriteScheme("ColourScheme1", 7, "User one", {{0, 0x444444}});

    struct Case {
        int tag;
        uint32_t background;
        const char *name;
    } cases[] = {
        {7, 0x111111, "Pre two"},
        {3, 0x222222, "Pre one"},
        {5, 0x333333, "User zero"},
        {99, 0x333333, "User zero"}, // no match: the first user scheme
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        // For tag 7 this gives background 0x111111 from "Pre two"; 0x444444 would mean that the
        // user schemes were searched first.
        const auto [palette, name] = Loaded(c.tag);
        EXPECT_EQ(palette[0], c.background);
        EXPECT_EQ(name, QString::fromLatin1(c.name));
        // Entries the scheme does not hold keep the default.
        EXPECT_EQ(palette[3], ColourSchemes::DefaultColour(3));
    }
    EXPECT_EQ(Loaded(5).first[1], 0x0000FFu);
}

TEST_F(Schemes, TerminalWithoutUserSchemesShowsTheDefaults)
{
    // With an empty store tag 0 finds no scheme, and the built-in colours stay.
    EXPECT_EQ(Loaded(0).first, Defaults());
    // Only predefined schemes, none with the tag: nothing is read.
    Counts(0, 1);
    WriteScheme("DColourScheme1", 4, "Pre", {{0, 0x101010}});
    // The fallback for an unknown tag is the first user scheme, never a predefined one. With no
    // user scheme, tag 9 therefore leaves the defaults, though a predefined scheme is stored.
    EXPECT_EQ(Loaded(9).first, Defaults());
    EXPECT_EQ(Loaded(4).first[0], 0x101010u);
    // A scheme without a name is "Unknown".
    Counts(1, 0);
    // The tag alone makes the section exist, so the scheme is found and only its name is lacking.
    Ini().WriteInteger("ColourScheme0", "Tag", 2);
    EXPECT_EQ(Loaded(2).second, QStringLiteral("Unknown"));
}

TEST_F(Schemes, HostPaletteChangesReturnToTheSchemeOnReset)
{
    Counts(1, 0);
    WriteScheme("ColourScheme0", 1, "Mine", {{1, 0x00FF00}});
    inputrig::Engine engine;
    engine.emulator->SetColourSchemeTag(1);
    engine.emulator->LoadColourScheme(true);
    // The sequence is OSC P, one hex digit for the entry and six for red, green and blue. Palette
    // values hold red in the lowest byte, so ff0000 is read back as 0x0000FF.
    engine.Feed("\033]P1ff0000");
    EXPECT_EQ(engine.emulator->GetPaletteEntry(1), 0x0000FFu);
    // OSC R has to bring back the loaded scheme's 0x00FF00, so the emulator must keep the scheme's
    // colours apart from those the host sets.
    engine.Feed("\033]R");
    EXPECT_EQ(engine.emulator->GetPaletteEntry(1), 0x00FF00u);
}

TEST_F(Schemes, ColourEditorWithNothingStoredOffersDefaultAndStoresIt)
{
    ColourSchemeList list;
    list.Load(Store());
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.At(0).name, QStringLiteral("Default"));
    EXPECT_EQ(list.At(0).tag, 1);
    // Entry 16 lies beyond the 16 palette colours and takes the default of entry 7.
    EXPECT_EQ(list.At(0).colours[16], ColourSchemes::DefaultColour(7));
    ASSERT_TRUE(list.Save(Store()));
    RegistryIniFile ini = Ini();
    // The fallback of -1 tells a value that was really written from one that is absent; this
    // matters most for the predefined count below, which is stored as 0.
    EXPECT_EQ(ini.ReadInteger("ColourSchemes", "NumSchemes", -1), 1);
    EXPECT_EQ(ini.ReadInteger("ColourSchemes", "NumDefSchemes", -1), 0);
    EXPECT_EQ(ini.ReadString("ColourScheme0", "Name", ""), QStringLiteral("Default"));
    EXPECT_EQ(ini.ReadInteger("ColourScheme0", "Tag", 0), 1);
    EXPECT_EQ(ini.ReadInteger("ColourScheme0", "Val16", -1), int32_t(ColourSchemes::DefaultColour(7)));
}

TEST_F(Schemes, ColourEditorAddRemoveAndSave)
{
    Counts(2, 1);
    WriteScheme("DColourScheme1", 4, "Pre", {{0, 0x010101}});
    WriteScheme("ColourScheme0", 9, "First", {{0, 0x020202}});
    WriteScheme("ColourScheme1", 2, "Second", {{0, 0x030303}, {16, 0x0000FF}});
    ColourSchemeList list;
    list.Load(Store());
    // The list holds the predefined schemes first and the user schemes after them: "Pre" is index
    // 0, "First" 1 and "Second" 2.
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.At(0).name, QStringLiteral("Pre"));
    // The highest tag counts over the whole list, wherever it stands: 9 belongs to "First", not to
    // the last scheme. Add takes the next number, 10, so that no stored tag is given twice.
    EXPECT_EQ(list.HighestTag(), 9);

    // Add while the second scheme is selected.
    const int added = list.Add(1);
    EXPECT_EQ(list.At(added).name, QStringLiteral("New scheme"));
    EXPECT_EQ(list.At(added).tag, 10);
    // The argument of Add is the index of the scheme whose colours are copied, here "First"; the
    // name and tag are new.
    EXPECT_EQ(list.At(added).colours, list.At(1).colours);
    // Removing the predefined one lowers its count; the rest move up.
    ASSERT_TRUE(list.Remove(0));
    EXPECT_EQ(list.Predefined(), 0);
    // The user schemes are now "First", "Second" and the added one, at indexes 0 to 2.
    EXPECT_EQ(list.User(), 3);
    ASSERT_TRUE(list.Save(Store()));

    ColourSchemeList again;
    again.Load(Store());
    ASSERT_EQ(again.Count(), 3);
    EXPECT_EQ(again.At(0).name, QStringLiteral("First"));
    EXPECT_EQ(again.At(2).tag, 10);
    // The added scheme comes back with the 0x020202 it copied from "First", so Save writes copied
    // colours like any others.
    EXPECT_EQ(again.At(2).colours[0], 0x020202u);
    EXPECT_EQ(Ini().ReadInteger("ColourSchemes", "NumDefSchemes", -1), 0);
    // The removed scheme's section stays beyond the count.
    EXPECT_TRUE(Ini().SectionExists("DColourScheme1"));

    // Every scheme removed, then Add: the default colours.
    while (again.Count())
        again.Remove(0);
    // An index of -1 means that no scheme is selected, so there are no colours to copy.
    const int fresh = again.Add(-1);
    EXPECT_EQ(again.At(fresh).colours[0], ColourSchemes::DefaultColour(0));
    EXPECT_EQ(again.At(fresh).colours[16], ColourSchemes::DefaultColour(7));
}

TEST(DecodeEscapes, Cases)
{
    struct Case {
        const char16_t *in;
        const char16_t *out;
    } cases[] = {
        {u"ls -la\\r", u"ls -la\r"},
        {u"a\\\\b", u"a\\b"},
        {u"\\a\\b\\f\\n\\r\\t\\v", u"\a\b\f\n\r\t\v"},
        {u"\\x41\\x4a\\x4B", u"AJK"},
        {u"\\u00e9\\u00C9", u"\u00e9\u00c9"},
        {u"\\x00", u"\\x00"},
        {u"\\u0000", u"\\u0000"},
        {u"\\q", u"\\q"},
        {u"\\x4g", u"\\x4g"},
        {u"\\u12z!", u"\\u12z!"},
        {u"end\\", u"end"},
        {u"end\\u12", u"end"},
        {u"end\\x", u"end"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DecodeEscapes(QString::fromUtf16(c.in)), QString::fromUtf16(c.out))
            << QString::fromUtf16(c.in).toStdString();
}

TEST_F(Schemes, InputSchemesLoadByTagWithDecodedTexts)
{
    RegistryIniFile ini = Ini();
    // With nothing stored there is no scheme to find, and the answer is -1; 0 would be a valid
    // index.
    EXPECT_EQ(FindInputSchemeByTag(1), -1);
    ini.WriteInteger("InputSchemes", "NumSchemes", 2);
    ini.WriteInteger("InputScheme0", "Tag", 1);
    ini.WriteInteger("InputScheme1", "Tag", 6);
    ini.WriteInteger("InputScheme1", "NumMappings", 3);
    ini.WriteInteger("InputScheme1Mapping0", "FromKey", VK::F5);
    // Type 1 is a mapping to text. Mapping 1 below stores no type and is read as type 0, a mapping
    // to a key.
    ini.WriteInteger("InputScheme1Mapping0", "Type", 1);
    ini.WriteString("InputScheme1Mapping0", "ToText", "ls -la\\r");
    ini.WriteInteger("InputScheme1Mapping1", "FromKey", 'A');
    ini.WriteInteger("InputScheme1Mapping1", "FromShift", 1);
    ini.WriteInteger("InputScheme1Mapping1", "ToKey", VK::UP);
    ini.WriteInteger("InputScheme1Mapping2", "Type", 5);
    ini.WriteInteger("InputScheme1Mapping2", "ToKey", 3);
    // The result is the index that names the section, not the tag: tag 6 is in InputScheme1.
    EXPECT_EQ(FindInputSchemeByTag(6), 1);
    EXPECT_EQ(FindInputSchemeByTag(7), -1);

    std::vector<keymapping> m;
    // A null store makes the loader open the product's own settings, and the last argument asks
    // for the escapes to be decoded. The call with &ini below finds the same three mappings.
    ASSERT_EQ(LoadInputSchemeMappings(nullptr, 1, m, true), 3);
    EXPECT_EQ(m[0].ToText, QStringLiteral("ls -la\r"));
    EXPECT_EQ(m[1].FromShift, 1);
    EXPECT_EQ(m[1].ToKey, VK::UP);
    // A key mapping gets no text at all: the string is null, not merely empty.
    EXPECT_TRUE(m[1].ToText.isNull());
    EXPECT_EQ(m[2].ToKey, 0); // unknown type: zeros
    ASSERT_EQ(LoadInputSchemeMappings(&ini, 1, m, false), 3);
    // Without decoding, the text keeps its backslash and r as two characters. The vector still
    // held the first load, so this also shows that loading replaces what is in it.
    EXPECT_EQ(m[0].ToText, QStringLiteral("ls -la\\r"));
    // A damaged count claims more than is stored: only what is there loads.
    ini.WriteInteger("InputScheme1", "NumMappings", INT32_MAX);
    EXPECT_EQ(LoadInputSchemeMappings(&ini, 1, m, false), 3);
}

TEST_F(Schemes, InputEditorWorkingCopy)
{
    InputSchemeList list;
    list.Load(Store());
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.At(0).name, QStringLiteral("Default"));
    EXPECT_EQ(list.At(0).tag, 1);
    EXPECT_FALSE(list.RemoveScheme(0)); // Default stays

    // Each mapping lists source key, source shift, type, target key, target shift and text. The
    // middle one is of type 1 and so carries text instead of a target.
    list.At(0).mappings = {{'A', 0, 0, 'B', 0, {}}, {'C', 0, 1, 0, 0, "mid"}, {'D', 4, 0, 'E', 1, {}}};
    ASSERT_TRUE(list.RemoveMapping(0, 1));
    ASSERT_EQ(list.At(0).mappings.size(), 2u);
    EXPECT_EQ(list.At(0).mappings[0].FromKey, 'A');
    EXPECT_EQ(list.At(0).mappings[1].FromKey, 'D');

    const int second = list.AddScheme("Second");
    const int third = list.AddScheme("Third");
    // Default has tag 1 and "Second" got 2, so "Third" gets 3, while its index is 2.
    EXPECT_EQ(list.At(third).tag, 3);
    // This has to come before the removal below, which moves "Third" from index 2 to 1 and makes
    // the index in third stale.
    list.At(third).mappings.push_back({'Z', 0, 1, 0, 0, "z\\n"});
    ASSERT_TRUE(list.RemoveScheme(second));
    EXPECT_EQ(list.At(1).name, QStringLiteral("Third"));
    ASSERT_TRUE(list.Save(Store()));

    InputSchemeList again;
    again.Load(Store());
    ASSERT_EQ(again.Count(), 2);
    EXPECT_EQ(again.At(1).name, QStringLiteral("Third"));
    // The tag stays 3 although the scheme is now stored as InputScheme1; tags are not renumbered
    // with the sections.
    EXPECT_EQ(again.At(1).tag, 3);
    ASSERT_EQ(again.At(1).mappings.size(), 1u);
    // The working copy neither decodes on loading nor encodes on saving, so the typed backslash
    // and n survive the round trip.
    EXPECT_EQ(again.At(1).mappings[0].ToText, QStringLiteral("z\\n"));
    EXPECT_EQ(again.At(0).mappings[1].ToShift, 1);
    // Type 0 keeps no text value, type 1 no key values.
    EXPECT_FALSE(Ini().ReadSection("InputScheme0Mapping0").contains("ToText"));
    EXPECT_FALSE(Ini().ReadSection("InputScheme1Mapping0").contains("ToKey"));
}

// Counts read from the store are believed only as far as their schemes
// exist: a damaged count loads the stored schemes at once, and saving
// writes the counts of what was loaded.
TEST_F(Schemes, HugeCountsLoadOnlyTheStoredSchemes)
{
    // The first three numbers are the counts written to the store, the last two the list sizes
    // expected after loading. The colour figure covers both kinds: 4 is two predefined and two
    // user schemes.
    struct Case {
        const char *what;
        int32_t user, predefined, inputs;
        int colourSchemes, inputSchemes;
    };
    const Case cases[] = {
        {"counts as stored", 2, 2, 2, 4, 2},
        {"predefined count of 11141120", 2, 11141120, 2, 4, 2},
        {"user count of INT32_MAX", INT32_MAX, 2, 2, 4, 2},
        {"every count -1", -1, -1, -1, 1, 1}, // nothing believed: the "Default" scheme
        {"input count of 11141120", 2, 2, 11141120, 4, 2},
        {"every count huge", 0x7FFFFFF0, 0x7FFFFFF0, 0x7FFFFFF0, 4, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The key is cleared for every case, because the saves at the end of the previous one
        // wrote correct counts and further sections.
        Store().DeleteKey(QString::fromLatin1(platform::ProductKey));
        WriteScheme("DColourScheme1", 11, "Predefined one", {{0, 0x010101}});
        WriteScheme("DColourScheme2", 12, "Predefined two", {});
        WriteScheme("ColourScheme0", 20, "Mine", {{0, 0x202020}});
        WriteScheme("ColourScheme1", 21, "Mine too", {});
        // There is no ColourScheme2. Loading stops at the first section that is absent, so this
        // scheme is not reached even when the count would cover it.
        WriteScheme("ColourScheme3", 23, "Behind a gap", {});
        Counts(c.user, c.predefined);
        RegistryIniFile ini = Ini();
        ini.WriteInteger("InputSchemes", "NumSchemes", c.inputs);
        ini.WriteInteger("InputScheme0", "Tag", 1);
        ini.WriteInteger("InputScheme1", "Tag", 6);
        // A mapping section alone does not make a scheme: InputScheme2 itself does not exist, so
        // the input list ends at two.
        ini.WriteInteger("InputScheme2Mapping0", "FromKey", 'A'); // no scheme section

        ColourSchemeList colours;
        colours.Load(Store());
        EXPECT_EQ(colours.Count(), c.colourSchemes);
        EXPECT_EQ(colours.IndexOfTag(23), -1);
        // With a count of -1 no user scheme is read and entry 0 keeps its default, 0; otherwise
        // tag 99 falls back to "Mine" with 0x202020.
        EXPECT_EQ(Loaded(99).first[0], c.colourSchemes > 1 ? 0x202020u : 0u); // no tag: user scheme 0
        // Tag 23 is stored behind the gap, so the terminal treats it like a tag that does not
        // exist, just as the editor's list does.
        EXPECT_EQ(Loaded(23).first[0], c.colourSchemes > 1 ? 0x202020u : 0u);
        InputSchemeList inputs;
        inputs.Load(Store());
        EXPECT_EQ(inputs.Count(), c.inputSchemes);
        EXPECT_EQ(FindInputSchemeByTag(42), -1);
        EXPECT_EQ(FindInputSchemeByTag(6), c.inputSchemes > 1 ? 1 : -1);

        // Saving comes last, since it replaces the damaged counts that the terminal and the tag
        // search above have to meet.
        ASSERT_TRUE(colours.Save(Store()));
        ASSERT_TRUE(inputs.Save(Store()));
        // The counts are compared with the lists in memory, so a huge or negative number left in
        // the store would show.
        EXPECT_EQ(ini.ReadInteger("ColourSchemes", "NumDefSchemes", -1), colours.Predefined());
        EXPECT_EQ(ini.ReadInteger("ColourSchemes", "NumSchemes", -1), colours.User());
        EXPECT_EQ(ini.ReadInteger("InputSchemes", "NumSchemes", -1), inputs.Count());
    }
}

} // namespace
