// The colour scheme editor, the colour picker, the keyboard mapping editor
// and the key capture window, driven offscreen against a store file of
// their own.
#include "session/forms/frmColourSchemes.h"
#include "session/forms/frmColourSel.h"
#include "session/forms/frmKBInput.h"
#include "session/forms/frmKeyboardRedef.h"
#include "session/forms/frmMappingEdit.h"

#include "platform/Registry.h"
#include "platform/VirtualKeys.h"
#include "support/KeyEvents.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>

using platform::Registry;
using platform::RegistryIniFile;

namespace {

// A private store for one test. dir must stay declared before registry: members are built in order
// and the registry's path comes from dir, and in reverse order the registry is gone before the
// directory is deleted. Ini() opens the same registry that the forms are given, so a test can
// prepare values and read back what a form wrote.
struct Store {
    QTemporaryDir dir;
    Registry registry{dir.filePath("store")};
    RegistryIniFile Ini() { return RegistryIniFile(QString::fromLatin1(platform::ProductKey), registry); }
};

QStringList Items(const QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

TEST(ColourSchemeEditor, EmptyStoreGivesDefaultStoredAsUserSchemeZero)
{
    Store store;
    TClrSchemeDefForm form(nullptr, &store.registry);
    // No scheme has the tag -1, yet the Default scheme still ends up selected.
    form.SetWantedTag(-1);
    form.show();
    EXPECT_EQ(Items(form.List()), QStringList{"Default"});
    EXPECT_EQ(form.SelectedScheme(), 0);
    form.accept();
    EXPECT_EQ(form.GetSelectedSchemeTag(), 1);
    RegistryIniFile ini = store.Ini();
    // The fallback values differ from the expected ones, so a value that was never written fails
    // the check instead of passing by chance.
    EXPECT_EQ(ini.ReadInteger("ColourSchemes", "NumSchemes", -1), 1);
    EXPECT_EQ(ini.ReadString("ColourScheme0", "Name", ""), QStringLiteral("Default"));
    EXPECT_EQ(ini.ReadInteger("ColourScheme0", "Tag", 0), 1);
}

TEST(ColourSchemeEditor, AddRemoveAndCancel)
{
    Store store;
    RegistryIniFile ini = store.Ini();
    // Predefined schemes live in DColourScheme sections numbered from 1, user schemes in
    // ColourScheme sections numbered from 0, each kind with its own count. The list shows the
    // predefined ones first, so Amber is index 0, Blue 1 and Cyan 2.
    ini.WriteInteger("ColourSchemes", "NumSchemes", 2);
    ini.WriteInteger("ColourSchemes", "NumDefSchemes", 1);
    ini.WriteString("DColourScheme1", "Name", "Amber");
    ini.WriteInteger("DColourScheme1", "Tag", 3);
    ini.WriteString("ColourScheme0", "Name", "Blue");
    ini.WriteInteger("ColourScheme0", "Tag", 5);
    ini.WriteInteger("ColourScheme0", "Val0", 0x800000);
    ini.WriteString("ColourScheme1", "Name", "Cyan");
    ini.WriteInteger("ColourScheme1", "Tag", 4);

    TClrSchemeDefForm form(nullptr, &store.registry);
    form.SetWantedTag(5);
    form.show();
    EXPECT_EQ(Items(form.List()), (QStringList{"Amber", "Blue", "Cyan"}));
    ASSERT_EQ(form.SelectedScheme(), 1); // the wanted tag
    // A new scheme starts as a copy of the selected one, which is why Blue's 0x800000 turns up in
    // it. Its tag is one above the highest in use: 3, 5 and 4 are taken, so it gets 6.
    form.AddButton()->click();
    const int added = form.SelectedScheme();
    EXPECT_EQ(form.Schemes().At(added).name, QStringLiteral("New scheme"));
    EXPECT_EQ(form.Schemes().At(added).tag, 6);
    EXPECT_EQ(form.Schemes().At(added).colours[0], 0x800000u);
    // Cancel writes nothing, and the tag of the unsaved scheme comes back.
    form.reject();
    EXPECT_EQ(form.GetSelectedSchemeTag(), 6);
    EXPECT_EQ(ini.ReadInteger("ColourSchemes", "NumSchemes", -1), 2);

    // Removing the predefined scheme lowers its count at OK.
    form.SetWantedTag(3);
    // Showing the form again starts from the stored schemes: the unsaved "New scheme" is no longer
    // in the list checked below. Tag 3 belongs to Amber, the first row.
    form.show();
    ASSERT_EQ(form.SelectedScheme(), 0);
    form.RemoveButton()->click();
    EXPECT_EQ(Items(form.List()), (QStringList{"Blue", "Cyan"}));
    // While schemes remain, removing one leaves another selected, so the selection does not fall
    // to -1.
    EXPECT_GE(form.SelectedScheme(), 0);
    form.accept();
    EXPECT_EQ(ini.ReadInteger("ColourSchemes", "NumDefSchemes", -1), 0);
    // The user schemes keep their section numbers, since the removed scheme was counted apart from
    // them.
    EXPECT_EQ(ini.ReadString("ColourScheme0", "Name", ""), QStringLiteral("Blue"));
    EXPECT_EQ(ini.ReadString("ColourScheme1", "Name", ""), QStringLiteral("Cyan"));
}

TEST(ColourSchemeEditor, EveryRemovedThenAddGivesDefaultColours)
{
    Store store;
    TClrSchemeDefForm form(nullptr, &store.registry);
    form.show();
    form.RemoveButton()->click();
    ASSERT_EQ(form.List()->count(), 0);
    // With an empty list there is nothing to remove, and -1 stands for no selection.
    EXPECT_FALSE(form.RemoveButton()->isEnabled());
    EXPECT_EQ(form.SelectedScheme(), -1);
    form.SetEntryColour(0, 0x123456); // a colour button with no scheme: nothing
    // The click must return at once. A modal colour picker opened here would hold up the test, as
    // nobody is there to close it.
    form.ColourButton(0)->click();
    form.AddButton()->click();
    ASSERT_EQ(form.SelectedScheme(), 0);
    // There is no selected scheme to copy from, so the colours are the defaults. Entry 16 starts
    // with the same default as entry 7.
    EXPECT_EQ(form.Schemes().At(0).colours[0], ColourSchemes::DefaultColour(0));
    EXPECT_EQ(form.Schemes().At(0).colours[16], ColourSchemes::DefaultColour(7));
    form.SetEntryColour(1, 0x0000FF);
    form.accept();
    EXPECT_EQ(store.Ini().ReadInteger("ColourScheme0", "Val1", -1), 0x0000FF);
    // The removed Default scheme had tag 1. The new scheme gets 2, so a profile that still holds
    // tag 1 is not silently tied to a different scheme.
    EXPECT_EQ(store.Ini().ReadInteger("ColourScheme0", "Tag", -1), 2);
}

TEST(ColourPicker, ConversionsAndRoundTrip)
{
    // Hue is in degrees, saturation and value are whole percentages. The grey shows it: 128 of 255
    // is 50.2 percent, which becomes 50, and with equal parts the hue and saturation are 0.
    struct Case {
        RGB rgb;
        HSV hsv;
    } cases[] = {
        {{255, 0, 0}, {0, 100, 100}},     {{0, 255, 0}, {120, 100, 100}}, {{0, 0, 255}, {240, 100, 100}},
        {{255, 0, 128}, {331, 100, 100}}, {{0, 0, 0}, {0, 0, 0}},         {{128, 128, 128}, {0, 0, 50}},
    };
    for (const Case &c : cases) {
        const HSV h = RgbToHsv(c.rgb);
        EXPECT_EQ(h.h, c.hsv.h) << c.rgb.r << "," << c.rgb.g << "," << c.rgb.b;
        EXPECT_EQ(h.s, c.hsv.s);
        EXPECT_EQ(h.v, c.hsv.v);
    }
    const RGB red = HsvToRgb({360, 100, 100}); // 360 counts as 0
    EXPECT_EQ(red.r, 255);
    EXPECT_EQ(red.g, 0);

    TColourSelForm picker;
    EXPECT_EQ(picker.CurrentHSV().h, 180); // before any colour is set
    picker.SetColour(255, 0, 0);
    EXPECT_EQ(picker.CurrentHSV().h, 0);
    EXPECT_EQ(picker.CurrentHSV().s, 100);
    EXPECT_EQ(picker.CurrentHSV().v, 100);
    // The colour must come back exactly, which whole percentages could not give: 200 of 255 is
    // 78.4 percent, and 78 percent would turn into 199. So the picker has to keep the RGB values
    // it was given.
    picker.SetColour(12, 200, 77);
    int r, g, b;
    picker.GetColour(r, g, b);
    EXPECT_EQ(r, 12);
    EXPECT_EQ(g, 200);
    EXPECT_EQ(b, 77);
    // Picking in the square and the strip goes through HSV.
    picker.PickHue(160); // 360 - 160 x 360 / 240 = hue 120
    // Saturation grows from left to right up to 240, while value falls from top to bottom, so y =
    // 0 is full value. With hue 120 that is pure green.
    picker.PickSaturationValue(240, 0);   // full saturation and value
    picker.GetColour(r, g, b);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(g, 255);
    EXPECT_EQ(b, 0);
    // -20 is taken as 0, no saturation, and 999 as the bottom edge, no value.
    picker.PickSaturationValue(-20, 999); // clamped
    EXPECT_EQ(picker.CurrentHSV().s, 0);
    EXPECT_EQ(picker.CurrentHSV().v, 0);
}

// ---------------------------------------------------------------------------

TEST(KeyCapture, TakesEveryKeyAndRecordsAltGrAsRightAltWithAlt)
{
    using namespace cvtest;
    // The held keys are pressed and kept down, then key is tapped. vk and modifiers are what the
    // window should report. In the first case AltGr turns the key into "@", but the result must be
    // the key itself, Q, and 0x0A is two modifier bits together, 8 and 2. Tab, Escape and Return
    // are in the table because a dialog would normally use them to move the focus, cancel or
    // confirm.
    struct Step {
        std::vector<Key> held;
        Key key;
        int vk;
        uint8_t modifiers;
    } cases[] = {
        {{AltGr}, {Qt::Key_At, '@', 24, "@"}, 'Q', 0x0A},
        {{}, {Qt::Key_Tab, 0xff09, 23, "\t"}, VK::TAB, 0},
        {{}, {Qt::Key_Escape, 0xff1b, 9, "\x1b"}, VK::ESCAPE, 0},
        {{}, {Qt::Key_Return, 0xff0d, 36, "\r"}, VK::RETURN, 0},
        {{CtrlL}, {Qt::Key_A, 'a', 38, "\x01"}, 'A', 0x04},
        {{ShiftL}, {Qt::Key_F5, 0xffc2, 71, ""}, VK::F5, 0x01},
    };
    for (const Step &c : cases) {
        // Adds the expected key to a failure message, as the checks below look the same for each
        // case.
        SCOPED_TRACE(c.vk);
        // Each case needs a fresh window, since a captured key ends the dialog and leaves its
        // result set.
        TKBInputFrm capture;
        capture.show();
        Keyboard kb(&capture);
        for (const Key &k : c.held)
            kb.Hold(k);
        // A modifier alone names nothing: the window stays.
        EXPECT_TRUE(capture.isVisible());
        // 0 means that the dialog has been neither accepted nor rejected so far.
        EXPECT_EQ(capture.result(), 0);
        kb.Tap(c.key);
        EXPECT_EQ(capture.result(), int(QDialog::Accepted));
        EXPECT_EQ(capture.Key(), c.vk);
        EXPECT_EQ(capture.Modifiers(), c.modifiers);
    }
}

TEST(MappingEditor, EnablingFollowsTheActionAndTheKeys)
{
    TMappingEditForm form;
    // The answers for the two key prompts in this test, used up in order: F5 as the key to map,
    // then Up as the target.
    std::vector<std::pair<int, uint8_t>> captures{{VK::F5, 0}, {VK::UP, 0}};
    // Replaces the key prompt, so no window waits for a real key press.
    form.CaptureKey = [&](int &key, uint8_t &mods) {
        key = captures.front().first;
        mods = captures.front().second;
        captures.erase(captures.begin());
        return true;
    };
    form.SetMapping({}, true);
    EXPECT_EQ(form.InputField()->text(), QStringLiteral("<none selected>"));
    // The action index is also the mapping's Type: 0 sends another key, 1 sends text. The choice
    // stays locked until there is a key to map.
    EXPECT_EQ(form.Action()->currentIndex(), 1);
    EXPECT_FALSE(form.Action()->isEnabled());
    EXPECT_FALSE(form.OkButton()->isEnabled());
    form.InputButtonClick();
    EXPECT_EQ(form.InputField()->text(), QStringLiteral("F5"));
    EXPECT_TRUE(form.OkButton()->isEnabled());
    // This text has to survive a switch to the key action and back, although its field is disabled
    // in between.
    form.MappingField()->setText("kept text");
    form.Action()->setCurrentIndex(0);
    EXPECT_FALSE(form.MappingField()->isEnabled());
    EXPECT_FALSE(form.OkButton()->isEnabled()); // no target yet
    // Takes the second prepared key, Up. OK needs a target as well as a source key for this
    // action.
    form.MappingButtonClick();
    EXPECT_TRUE(form.OkButton()->isEnabled());
    keymapping m = form.Mapping();
    EXPECT_EQ(m.Type, 0);
    EXPECT_EQ(m.ToKey, VK::UP);
    form.Action()->setCurrentIndex(1);
    EXPECT_EQ(form.MappingField()->text(), QStringLiteral("kept text"));
    // The result holds just what the chosen action uses: the Up key picked earlier is not carried
    // into a text mapping, so ToKey is 0.
    m = form.Mapping();
    EXPECT_EQ(m.Type, 1);
    EXPECT_EQ(m.ToText, QStringLiteral("kept text"));
    EXPECT_EQ(m.ToKey, 0);
}

TEST(KeyboardMappingEditor, DefaultSchemeMappingsAndRemoval)
{
    Store store;
    TKeyboardRedefForm form(nullptr, &store.registry);
    // One name for each of the two schemes added below. takeFirst needs a non-empty list, so a
    // further add would need a further name here.
    QStringList names{"Second", "Third"};
    form.AskSchemeName = [&](QString &name) {
        name = names.takeFirst();
        return true;
    };
    // Each new mapping takes the next letter both as its source key and as its text, so A, B, C
    // and later D can be told apart after a removal.
    int next = 'A';
    form.EditMapping = [&](keymapping &m, bool fresh) {
        // Only the Add button leads here in this test, so the mapping must be announced as a new
        // one each time.
        EXPECT_TRUE(fresh);
        m = keymapping{next, 0, 1, 0, 0, QString(QChar(next))};
        ++next;
        return true;
    };
    form.show();
    EXPECT_EQ(Items(form.SchemeList()), QStringList{"Default"});
    EXPECT_FALSE(form.RemoveSchemeButton()->isEnabled()); // Default stays

    // Three mappings; the middle one goes.
    for (int i = 0; i < 3; ++i)
        form.AddMappingButton()->click();
    ASSERT_EQ(form.MappingList()->topLevelItemCount(), 3);
    EXPECT_TRUE(form.EditMappingButton()->isEnabled());
    // Selects B, so the removal must leave A and C in their old order.
    form.MappingList()->setCurrentItem(form.MappingList()->topLevelItem(1));
    form.RemoveMappingButton()->click();
    ASSERT_EQ(form.Schemes().At(0).mappings.size(), 2u);
    EXPECT_EQ(form.Schemes().At(0).mappings[0].FromKey, 'A');
    EXPECT_EQ(form.Schemes().At(0).mappings[1].FromKey, 'C');

    // Two more schemes; the last one is removed and a mapping is added:
    // it goes to the scheme now shown, never to the removed place.
    form.AddSchemeButton()->click();
    form.AddSchemeButton()->click();
    // A new scheme is shown as soon as it is added, so the second add leaves index 2 on show.
    EXPECT_EQ(form.ShownScheme(), 2);
    EXPECT_TRUE(form.RemoveSchemeButton()->isEnabled());
    form.RemoveSchemeButton()->click();
    EXPECT_EQ(Items(form.SchemeList()), (QStringList{"Default", "Second"}));
    // Index 2 no longer exists, so the form has to move to the scheme before it. A stale index
    // would make the next add write past the end of the scheme list.
    ASSERT_EQ(form.ShownScheme(), 1);
    form.AddMappingButton()->click();
    ASSERT_EQ(form.Schemes().At(1).mappings.size(), 1u);
    form.accept();

    RegistryIniFile ini = store.Ini();
    EXPECT_EQ(ini.ReadInteger("InputSchemes", "NumSchemes", -1), 2);
    EXPECT_EQ(ini.ReadInteger("InputScheme0", "Tag", -1), 1);
    EXPECT_EQ(ini.ReadInteger("InputScheme1", "Tag", -1), 2);
    EXPECT_EQ(ini.ReadInteger("InputScheme0", "NumMappings", -1), 2);
    // Mappings are numbered without gaps when they are written: C was the third one added, but
    // takes number 1 after B has gone.
    EXPECT_EQ(ini.ReadString("InputScheme0Mapping1", "ToText", ""), QStringLiteral("C"));
    // The one mapping of Second is D, added after Third was removed.
    EXPECT_EQ(ini.ReadInteger("InputScheme1", "NumMappings", -1), 1);
}

} // namespace
