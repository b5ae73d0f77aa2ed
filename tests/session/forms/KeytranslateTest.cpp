// Key events with X11 native codes, through the session window's key rules,
// into a real emulator's encoding.
#include "session/forms/Keytranslate.h"

#include "support/InputRig.h"
#include "platform/VirtualKeys.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>

#include <string>
#include <vector>

using inputrig::Engine;
using inputrig::Type;

namespace {

// X11 keysyms and keycodes of a US keyboard (German where noted).
struct Native {
    // Handed to QKeyEvent as the toolkit's key, and also what QtMod uses to find the matching
    // modifier flag.
    int qtKey;
    // Passed as the event's native virtual key, which QKeyEvent takes after the scan code.
    uint32_t keysym;
    uint32_t keycode;
};
constexpr Native ShiftL{Qt::Key_Shift, 0xffe1, 50};
constexpr Native CtrlL{Qt::Key_Control, 0xffe3, 37};
constexpr Native AltL{Qt::Key_Alt, 0xffe9, 64};
constexpr Native AltGr{Qt::Key_AltGr, 0xfe03, 108};

// Stands in for the session window: it hands the key code an engine, flags and mappings, and
// records each request the key code makes so that a test can compare it afterwards.
struct Host : KeyInputHost {
    Engine *engine = nullptr;
    std::vector<keymapping> mappings;
    // Text pasted with keep false gets a "!" appended, so comparing against the bare text also
    // checks that keep was true.
    QStringList pasted;
    // Requests in call order, each ended by ";". Nothing clears it between keys, so expected
    // strings grow through a test.
    std::string actions;
    TermEngine *KeyEngine() override { return engine; }
    uint32_t KeyProfileFlags() override { return engine ? engine->profile->flags : 0; }
    const std::vector<keymapping> &KeyMappings() override { return mappings; }
    void PasteText(const QString &text, bool keep) override { pasted << (keep ? text : text + "!"); }
    void CopySelection() override { actions += "copy;"; }
    void PasteClipboard() override { actions += "paste;"; }
    void ActivateSwitchEntry(int index) override { actions += "switch" + std::to_string(index) + ";"; }
    void PreviousWindow() override { actions += "prev;"; }
    void NextWindow() override { actions += "next;"; }
    void Shortcut(char letter) override { actions += std::string("short") + letter + ";"; }
    void HideInputBar() override { actions += "hidebar;"; }
    void SetMenuShortcutsEnabled(bool on) override { menus = on; }
    bool menus = true;
};

// Member order matters: input is built with a reference to host, so host must be declared before
// it, and is then also destroyed after it.
struct Rig {
    Engine engine;
    Host host;
    KeyInput input{host};
    // Modifiers put on every event from Hold, Let and Press. It changes only in Hold and Let, so
    // it can differ from what the tracker counts, for example after FocusOut.
    Qt::KeyboardModifiers held;

    explicit Rig(Type type = Type::Xterm, uint32_t flags = ProfileFlag::UTF8) : engine(type, 100, 23, 79, flags)
    {
        // Runs after input is constructed, so until here the host has a null engine and
        // KeyProfileFlags gives 0.
        host.engine = &engine;
    }
    static Qt::KeyboardModifier QtMod(const Native &n)
    {
        switch (n.qtKey) {
        case Qt::Key_Shift: return Qt::ShiftModifier;
        case Qt::Key_Control: return Qt::ControlModifier;
        case Qt::Key_Alt: return Qt::AltModifier;
        // Meant for AltGr, but any other key would also end up as the group switch modifier.
        default: return Qt::GroupSwitchModifier;
        }
    }
    void Hold(const Native &n)
    {
        // Set before the event is built, so a modifier's own press already carries its flag. Let
        // likewise clears the flag before building the release.
        held |= QtMod(n);
        QKeyEvent e(QEvent::KeyPress, n.qtKey, held, n.keycode, n.keysym, 0);
        input.KeyPress(e);
    }
    void Let(const Native &n)
    {
        held &= ~QtMod(n);
        QKeyEvent e(QEvent::KeyRelease, n.qtKey, held, n.keycode, n.keysym, 0);
        input.KeyRelease(e);
    }
    // Presses and releases a key; returns what the engine sent for it.
    QByteArray Press(int qtKey, uint32_t keysym, uint32_t keycode, const QString &text = QString(),
                    Qt::KeyboardModifiers extra = {}, int count = 1)
    {
        // Drops whatever earlier keys or Feed calls left behind, so the returned bytes belong to
        // this key alone. The host's recorded actions are kept.
        engine.sent.clear();
        // QKeyEvent takes the scan code before the virtual key, so keycode goes ahead of keysym,
        // the reverse of this method's parameters. The extra flags reach only this key's two
        // events and no modifier press is sent for them.
        QKeyEvent down(QEvent::KeyPress, qtKey, held | extra, keycode, keysym, 0, text, false, quint16(count));
        input.KeyPress(down);
        QKeyEvent up(QEvent::KeyRelease, qtKey, held | extra, keycode, keysym, 0, text);
        input.KeyRelease(up);
        return engine.sent;
    }
};

// Stops at the first NUL, so an expected NUL byte has to be written as QByteArray(1, '\0').
QByteArray B(const char *s) { return QByteArray(s); }

TEST(KeytranslateTest, VirtualKeysFromNativeCodes)
{
    // Rows come in pairs that show which code decides. Keycode 87 is NUMPAD1 with keysym 0xffb1
    // but END with 0xff9c, so there the keysym counts. Keycode 10 is the "1" key for both "&" and
    // "!", so there the position counts.
    struct Case {
        int qtKey;
        uint32_t keysym, keycode;
        Qt::KeyboardModifiers mods;
        int vk;
    } cases[] = {
        {Qt::Key_A, 0x61, 38, {}, VK::KEY_A},
        {Qt::Key_A, 0x41, 38, Qt::ShiftModifier, VK::KEY_A},
        {Qt::Key_A, 0x61, 24, {}, VK::KEY_A},            // AZERTY: letters follow the layout
        {Qt::Key_Ampersand, 0x26, 10, {}, VK::KEY_0 + 1}, // AZERTY "1" key unshifted
        {Qt::Key_Exclam, 0x21, 10, Qt::ShiftModifier, VK::KEY_0 + 1},
        {Qt::Key_0, 0x30, 19, {}, VK::KEY_0},
        {Qt::Key_Minus, 0x2d, 20, {}, VK::OEM_MINUS},
        {Qt::Key_Less, 0x3c, 94, {}, VK::OEM_102},
        {Qt::Key_F1, 0xffbe, 67, {}, VK::F1},
        {Qt::Key_F12, 0xffc9, 96, {}, VK::F12},
        {Qt::Key_1, 0xffb1, 87, Qt::KeypadModifier, VK::NUMPAD1},
        {Qt::Key_End, 0xff9c, 87, Qt::KeypadModifier, VK::END}, // Num Lock off
        {Qt::Key_Enter, 0xff8d, 104, Qt::KeypadModifier, VK::RETURN},
        {Qt::Key_Minus, 0xffad, 82, Qt::KeypadModifier, VK::SUBTRACT},
        {Qt::Key_Delete, 0xffff, 119, {}, VK::DELETE_},
        {Qt::Key_Backtab, 0xfe20, 23, Qt::ShiftModifier, VK::TAB},
        {Qt::Key_AltGr, 0xfe03, 108, {}, VK::MENU},
        {Qt::Key_Menu, 0xff67, 135, {}, VK::APPS},
        // No native codes (another platform): the toolkit's key.
        {Qt::Key_F3, 0, 0, {}, VK::F3},
        {Qt::Key_5, 0, 0, Qt::KeypadModifier, VK::NUMPAD5},
        {Qt::Key_5, 0, 0, {}, VK::KEY_0 + 5},
        {Qt::Key_PageUp, 0, 0, {}, VK::PRIOR},
    };
    for (const Case &c : cases) {
        QKeyEvent e(QEvent::KeyPress, c.qtKey, c.mods, c.keycode, c.keysym, 0);
        // The failure message names the row by its hex keysym and decimal keycode.
        EXPECT_EQ(Keytranslate::VirtualKey(e), c.vk) << std::hex << c.keysym << " " << std::dec << c.keycode;
    }
}

TEST(KeytranslateTest, ModifierByteFromLeftAltRightAltAndCtrl)
{
    Rig rig;
    // A reference to the tracker inside input, so it sees the keys sent through Hold and Let as
    // well as the events given to it directly below.
    KeyModifierTracker &t = rig.input.Modifiers();
    rig.Hold(ShiftL);
    EXPECT_EQ(t.Byte(), KeyMod::Shift);
    rig.Hold(AltL);
    EXPECT_EQ(t.Byte(), KeyMod::Shift | KeyMod::LeftAlt);
    rig.Let(ShiftL);
    rig.Let(AltL);
    EXPECT_EQ(t.Byte(), 0);
    // AltGr is right Alt and never Ctrl.
    rig.Hold(AltGr);
    EXPECT_EQ(t.Byte(), KeyMod::RightAlt);
    rig.Let(AltGr);
    rig.Hold(CtrlL);
    EXPECT_EQ(t.Byte(), KeyMod::Ctrl);
    // Focus leaves with Ctrl held: nothing counts any more, and a Ctrl
    // still held when the focus comes back was not pressed in this window.
    rig.input.FocusOut();
    EXPECT_EQ(t.Byte(), 0);
    // The event claims Ctrl, yet the byte must stay 0: a modifier flag on another key's event is
    // not enough to count the modifier as pressed.
    QKeyEvent e(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, 54, 0x63, 0, QStringLiteral("\x03"));
    t.Press(e);
    EXPECT_EQ(t.Byte(), 0);
    // A key-up lost elsewhere is caught from the next key's modifiers.
    rig.Hold(AltL);
    // Built by hand because rig.held still contains Ctrl and Alt, which Press would add. With no
    // modifiers on the event, the tracker has to drop the Alt it was counting.
    QKeyEvent plain(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, 53, 0x78, 0, QStringLiteral("x"));
    t.Press(plain);
    EXPECT_EQ(t.Byte(), 0);
}

TEST(KeytranslateTest, SpecialKeysPerTerminalTypeAreSentOnce)
{
    // Several rows carry text as well as a key that has its own sequence. Delete on Xterm arrives
    // with "\x7f" but must give just "\033[3~"; sending both would fail the comparison of the
    // whole output.
    struct Case {
        Type type;
        int qtKey;
        uint32_t keysym, keycode;
        const char *text;
        Qt::KeyboardModifiers mods;
        const char *expected;
    } cases[] = {
        {Type::Linux, Qt::Key_F1, 0xffbe, 67, "", {}, "\033[[A"},
        {Type::VT100, Qt::Key_F5, 0xffc2, 71, "", {}, "\033[[E"},
        {Type::Xterm, Qt::Key_F1, 0xffbe, 67, "", {}, "\033[11~"},
        {Type::Xterm, Qt::Key_F12, 0xffc9, 96, "", {}, "\033[24~"},
        {Type::Xterm, Qt::Key_Delete, 0xffff, 119, "\x7f", {}, "\033[3~"},
        {Type::VT100, Qt::Key_Delete, 0xffff, 119, "\x7f", {}, "\x7f"},
        {Type::Linux, Qt::Key_Up, 0xff52, 111, "", {}, "\033[A"},
        {Type::Xterm, Qt::Key_Home, 0xff50, 110, "", {}, "\033[1~"},
        {Type::Xterm, Qt::Key_Return, 0xff0d, 36, "\r", {}, "\r"},
        {Type::Xterm, Qt::Key_Enter, 0xff8d, 104, "\r", Qt::KeypadModifier, "\r"},
        {Type::Xterm, Qt::Key_Escape, 0xff1b, 9, "\x1b", {}, "\x1b"},
        {Type::Xterm, Qt::Key_Tab, 0xff09, 23, "\t", {}, "\t"},
        {Type::Xterm, Qt::Key_Backtab, 0xfe20, 23, "", Qt::ShiftModifier, "\t"},
        {Type::Xterm, Qt::Key_Backspace, 0xff08, 22, "\b", {}, "\x7f"},
        {Type::VT100, Qt::Key_1, 0xffb1, 87, "1", Qt::KeypadModifier, "1"},
        {Type::Xterm, Qt::Key_A, 0x61, 38, "a", {}, "a"},
        {Type::Xterm, 0x00e9, 0xe9, 0, "\u00e9", {}, "\xc3\xa9"},
    };
    for (const Case &c : cases) {
        // A new rig for each row, so no modifier or terminal mode carries over.
        Rig rig(c.type);
        EXPECT_EQ(rig.Press(c.qtKey, c.keysym, c.keycode, QString::fromUtf8(c.text), c.mods), B(c.expected))
            << std::hex << c.keysym << " type " << int(c.type);
    }
}

TEST(KeytranslateTest, KeypadInApplicationModeSendsTheSequenceOnlyOutsideXterm)
{
    for (Type type : {Type::VT100, Type::Xterm}) {
        Rig rig(type);
        // ESC = switches the emulator to application keypad mode. Keypad 1 then gives "\033Oq" on
        // VT100, while Xterm still types "1".
        rig.engine.Feed("\033=");
        EXPECT_EQ(rig.Press(Qt::Key_1, 0xffb1, 87, "1", Qt::KeypadModifier), B(type == Type::Xterm ? "1" : "\033Oq"));
    }
}

TEST(KeytranslateTest, CtrlCombinations)
{
    Rig rig;
    rig.Hold(CtrlL);
    EXPECT_EQ(rig.Press(Qt::Key_C, 0x63, 54, "\x03"), B("\x03"));
    EXPECT_EQ(rig.Press(Qt::Key_Space, 0x20, 65, ""), QByteArray(1, '\0'));
    EXPECT_EQ(rig.Press(Qt::Key_BracketLeft, 0x5b, 34, "\x1b"), B("\x1b"));
    // In the xterm form the second parameter is 1 plus the modifier value, and Ctrl is 4, hence 5;
    // the final D is the left arrow.
    EXPECT_EQ(rig.Press(Qt::Key_Left, 0xff51, 113), B("\033[1;5D"));
    // A platform that gives Ctrl+letter no text: the key names it.
    EXPECT_EQ(rig.Press(Qt::Key_D, 0x64, 40, ""), B("\x04"));
    // Ctrl+Insert copies; Ctrl+Page Up is the previous window.
    EXPECT_EQ(rig.Press(Qt::Key_Insert, 0xff63, 118), B(""));
    EXPECT_EQ(rig.Press(Qt::Key_PageUp, 0xff55, 112), B(""));
    EXPECT_EQ(rig.host.actions, "copy;prev;");
    // Ctrl+Shift+V is the window's paste shortcut, not ^V.
    rig.Hold(ShiftL);
    // The event's text is the control character 0x16. It must not be sent, and the shortcut
    // receives the letter as a capital V.
    EXPECT_EQ(rig.Press(Qt::Key_V, 0x56, 55, "\x16"), B(""));
    EXPECT_EQ(rig.host.actions, "copy;prev;shortV;");
}

TEST(KeytranslateTest, AltGrSendsTheCharacterWithoutEscape)
{
    // The result must be the same with and without AltAsMeta, since that flag adds the escape for
    // left Alt only.
    for (uint32_t flags : {uint32_t(ProfileFlag::UTF8), uint32_t(ProfileFlag::UTF8 | ProfileFlag::AltAsMeta)}) {
        Rig rig(Type::Xterm, flags);
        rig.Hold(AltGr);
        // German layout: AltGr+Q gives "@", AltGr+E the euro sign.
        EXPECT_EQ(rig.Press(Qt::Key_At, 0x40, 24, "@"), B("@"));
        EXPECT_EQ(rig.Press(0x20ac, 0x20ac, 26, "\u20ac"), B("\xe2\x82\xac"));
        EXPECT_EQ(rig.input.ModifierByte(), KeyMod::RightAlt);
    }
}

TEST(KeytranslateTest, LeftAltAsMeta)
{
    Rig meta(Type::Xterm, ProfileFlag::UTF8 | ProfileFlag::AltAsMeta);
    meta.Hold(AltL);
    EXPECT_EQ(meta.Press(Qt::Key_X, 0x78, 53, "x"), B("\033x"));
    // An event with a count of 3 repeats the escape with each character, rather than sending one
    // escape followed by "xxx".
    EXPECT_EQ(meta.Press(Qt::Key_X, 0x78, 53, "x", {}, 3), B("\033x\033x\033x"));
    meta.Hold(CtrlL);
    EXPECT_EQ(meta.Press(Qt::Key_X, 0x78, 53, "\x18"), B("\033\x18"));
    meta.Let(CtrlL);
    // Alt+digit switches windows and, without Shift, still reaches the host.
    EXPECT_EQ(meta.Press(Qt::Key_2, 0x32, 11, "2"), B("\0332"));
    // With Meta on and Shift up, the digit goes to the host and no switch is requested.
    EXPECT_EQ(meta.host.actions, "");
    EXPECT_FALSE(meta.host.menus);
    meta.Hold(ShiftL);
    EXPECT_TRUE(meta.host.menus); // the main menu's shortcuts only while Shift is held
    // Shift turns the key into "@", but keycode 11 still identifies the "2" key, so the entry is
    // index 1. Only the action is checked here, not the bytes sent.
    meta.Press(Qt::Key_At, 0x40, 11, "@");
    EXPECT_EQ(meta.host.actions, "switch1;");

    // Without Meta, Alt+letter belongs to the menus.
    Rig plain;
    plain.Hold(AltL);
    EXPECT_EQ(plain.Press(Qt::Key_X, 0x78, 53, "x"), B(""));
    EXPECT_EQ(plain.Press(Qt::Key_0, 0x30, 19, "0"), B("")) << "the switching key is not typed too";
    // Entries count from zero and the 0 key stands for the tenth, so it gives index 9, as 2 gave
    // index 1 above.
    EXPECT_EQ(plain.host.actions, "switch9;");
    // The menus see Alt+letter first without Meta, and with Meta while Shift is held.
    QKeyEvent altF(QEvent::ShortcutOverride, Qt::Key_F, Qt::AltModifier, 41, 0x66, 0, "f");
    EXPECT_FALSE(plain.input.WantsKey(altF));
    // The same event, carrying only Alt, is refused here and accepted after Let(ShiftL). The Shift
    // state therefore comes from the tracked keys, not from the event.
    EXPECT_FALSE(meta.input.WantsKey(altF));
    meta.Let(ShiftL);
    EXPECT_TRUE(meta.input.WantsKey(altF));
}

TEST(KeytranslateTest, BackspaceAndDeleteChoices)
{
    // The last two rows show that DeleteToBackspace follows the backspace choice: Delete gives
    // "\x7f" by default and "\b" once BackspaceSendsCtrlH is also set.
    struct Case {
        uint32_t flags;
        int qtKey;
        uint32_t keysym, keycode;
        const char *text;
        const char *expected;
    } cases[] = {
        {0, Qt::Key_Backspace, 0xff08, 22, "\b", "\x7f"},
        {ProfileFlag::BackspaceSendsCtrlH, Qt::Key_Backspace, 0xff08, 22, "\b", "\b"},
        {ProfileFlag::BackspaceToDelete, Qt::Key_Backspace, 0xff08, 22, "\b", "\033[3~"},
        {ProfileFlag::DeleteToBackspace, Qt::Key_Delete, 0xffff, 119, "\x7f", "\x7f"},
        {ProfileFlag::DeleteToBackspace | ProfileFlag::BackspaceSendsCtrlH, Qt::Key_Delete, 0xffff, 119, "\x7f",
         "\b"},
    };
    for (const Case &c : cases) {
        Rig rig(Type::Xterm, c.flags);
        EXPECT_EQ(rig.Press(c.qtKey, c.keysym, c.keycode, c.text), B(c.expected)) << c.flags;
    }
}

TEST(KeytranslateTest, KeyboardSchemeMappings)
{
    Rig rig;
    // This row has 1 in its third field and carries text to paste; the rows below have 0 there and
    // name a replacement key in the fourth field.
    rig.host.mappings.push_back({VK::F5, 0, 1, 0, 0, QStringLiteral("ls -l\n")});
    rig.host.mappings.push_back({VK::F6, 0, 0, VK::UP, 0, {}});
    rig.host.mappings.push_back({VK::KEY_A + 16, KeyMod::Ctrl, 0, VK::F1, 0, {}}); // Ctrl+Q -> F1
    rig.host.mappings.push_back({VK::F7, 0, 0, VK::KEY_A, 0, {}});                  // no sequence
    // Mapped text goes through the host's PasteText, so the engine receives nothing directly.
    EXPECT_EQ(rig.Press(Qt::Key_F5, 0xffc2, 71), B(""));
    EXPECT_EQ(rig.host.pasted, QStringList{QStringLiteral("ls -l\n")});
    EXPECT_EQ(rig.Press(Qt::Key_F6, 0xffc3, 72), B("\033[A"));
    rig.Hold(CtrlL);
    // F1 goes out in its plain form although Ctrl is still held: the modifier that selected the
    // mapping does not alter the replacement key.
    EXPECT_EQ(rig.Press(Qt::Key_Q, 0x71, 24, "\x11"), B("\033[11~"));
    rig.Let(CtrlL);
    // A mapping whose target has no sequence still consumes the key: neither an "a" nor F7's own
    // sequence is sent.
    EXPECT_EQ(rig.Press(Qt::Key_F7, 0xffc4, 73), B(""));
    // Without Ctrl the mapping does not match, and the key types its character as usual.
    EXPECT_EQ(rig.Press(Qt::Key_Q, 0x71, 24, "q"), B("q"));
}

TEST(KeytranslateTest, MappingCapturedWithAltGrFiresOnAltGr)
{
    // The capture window stores AltGr as right Alt with Alt; the session
    // sees right Alt alone.
    Rig rig;
    rig.host.mappings.push_back({VK::KEY_A + 16, KeyMod::RightAlt | KeyMod::LeftAlt, 0, VK::F1, 0, {}});
    rig.Hold(AltGr);
    // The event names only "@", so Q has to be recognised from keycode 24 for the mapping to
    // match.
    EXPECT_EQ(rig.Press(Qt::Key_At, '@', 24, "@"), B("\033[11~"));
    rig.Let(AltGr);
    // Left Alt alone is not AltGr.
    rig.Hold(AltL);
    // The mapping must not fire, and the "q" is not typed either, because without Meta left Alt
    // plus a letter is left to the menus.
    EXPECT_EQ(rig.Press(Qt::Key_Q, 0x71, 24, "q"), B(""));
    rig.Let(AltL);
}

TEST(KeytranslateTest, CharactersWaitForAReadyEngineAndComposedTextFollowsHandledKeys)
{
    Rig rig;
    rig.engine.ready = false;
    EXPECT_EQ(rig.Press(Qt::Key_A, 0x61, 38, "a"), B(""));
    rig.engine.ready = true;
    // Up is handled as a special key and its own text is suppressed. That must not carry over to
    // the composed text committed next, which arrives without a key press.
    rig.Press(Qt::Key_Up, 0xff52, 111);
    rig.engine.sent.clear();
    rig.input.InputMethodCommit(QStringLiteral("\u00e9"));
    EXPECT_EQ(rig.engine.sent, B("\xc3\xa9"));
}

TEST(KeytranslateTest, AutoRepeatFollowsTheHostsAutoRepeatMode)
{
    Rig rig;
    // Turns the terminal's auto-repeat mode off, as a host program would.
    rig.engine.Feed("\033[?8l");
    rig.engine.sent.clear();
    // These events are built by hand because Press releases the key after each press and never
    // marks an event as a repeat.
    QKeyEvent first(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier, 111, 0xff52, 0, QString(), false);
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier, 111, 0xff52, 0, QString(), true);
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_Up, Qt::NoModifier, 111, 0xff52, 0);
    rig.input.KeyPress(first);
    rig.input.KeyPress(again);
    rig.input.KeyPress(again);
    // One sequence for three presses: the two marked as repeats are dropped.
    EXPECT_EQ(rig.engine.sent, B("\033[A"));
    rig.input.KeyRelease(up);
    // Releasing the key must not turn repeating back on; the mode stays as the host set it.
    EXPECT_EQ(rig.engine.emulator->GetMode() & TermMode::KeyRepeating, 0u);
}

TEST(KeytranslateTest, InputBarSendsOnEnterAndCtrlLetters)
{
    Rig rig;
    QLineEdit edit;
    edit.setText(QStringLiteral("echo hi"));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, 36, 0xff0d, 0, "\r");
    // True means the key was used up here: the line is sent with "\r" added, and the edit is
    // emptied.
    EXPECT_TRUE(rig.input.InputBarKeyPress(edit, enter));
    EXPECT_EQ(rig.engine.sent, B("echo hi\r"));
    EXPECT_TRUE(edit.text().isEmpty());
    rig.engine.sent.clear();
    edit.setText(QStringLiteral("sleep 9"));
    // Ctrl is pressed through the rig so that the tracker counts it, not just the flag on the
    // event below.
    rig.Hold(CtrlL);
    QKeyEvent ctrlC(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, 54, 0x63, 0, "\x03");
    EXPECT_TRUE(rig.input.InputBarKeyPress(edit, ctrlC));
    // The text still in the bar goes out first, followed by the control character and with no "\r"
    // between them.
    EXPECT_EQ(rig.engine.sent, B("sleep 9\x03"));
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, 53, 0x78, 0, "x");
    rig.Let(CtrlL);
    // False leaves an ordinary letter to the line edit, so typing in the bar still works.
    EXPECT_FALSE(rig.input.InputBarKeyPress(edit, letter));
}

} // namespace
