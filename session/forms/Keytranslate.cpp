/*
 * Names Qt key events by Windows virtual-key code and turns them into terminal input, window
 * commands or keys left to the toolkit. A press is named, recorded in the modifier tracker, tried
 * as a shortcut, then passed through the user's key mappings to the engine; if the engine did not
 * handle it, its text follows character by character. Releases and loss of focus undo the held
 * state, which lives in the tracker's flags, in `modifiers` and in the emulator's key-repeating
 * bit. The input bar has its own path, which sends a whole line at once.
 */
#include "session/forms/Keytranslate.h"

#include "session/Termengine.h"
#include "platform/VirtualKeys.h"
#include "session/TermVT100esque.h"

#include <QKeyEvent>
#include <QLineEdit>

#include <array>
#include <string>

namespace {

// X11 keysyms of the keys Windows names by function rather than by place.
struct KeysymKey {
    uint32_t keysym;
    int vk;
};
// VirtualKey searches this table from the top. Keypad digits and function keys are missing here
// because VirtualKey computes them from their ranges first.
constexpr KeysymKey KeysymTable[] = {
    {0xff08, VK::BACK},      {0xff09, VK::TAB},        {0xfe20, VK::TAB}, // ISO_Left_Tab (Shift+Tab)
    {0xff0b, VK::CLEAR},     {0xff0d, VK::RETURN},     {0xff13, VK::PAUSE},
    {0xff6b, VK::CANCEL},    {0xff14, VK::SCROLL},     {0xff1b, VK::ESCAPE},
    {0xff50, VK::HOME},      {0xff51, VK::LEFT},       {0xff52, VK::UP},
    {0xff53, VK::RIGHT},     {0xff54, VK::DOWN},       {0xff55, VK::PRIOR},
    {0xff56, VK::NEXT},      {0xff57, VK::END},        {0xff58, VK::CLEAR}, // Begin
    {0xff60, VK::SELECT},    {0xff61, VK::SNAPSHOT},   {0xff62, VK::EXECUTE},
    {0xff63, VK::INSERT},    {0xff67, VK::APPS},       {0xff6a, VK::HELP},
    {0xff7f, VK::NUMLOCK},   {0xffe5, VK::CAPITAL},    {0xffff, VK::DELETE_},
    // Keypad: with Num Lock off the keys are the navigation keys, as on Windows.
    {0xff8d, VK::RETURN},    {0xff95, VK::HOME},       {0xff96, VK::LEFT},
    {0xff97, VK::UP},        {0xff98, VK::RIGHT},      {0xff99, VK::DOWN},
    {0xff9a, VK::PRIOR},     {0xff9b, VK::NEXT},       {0xff9c, VK::END},
    {0xff9d, VK::CLEAR},     {0xff9e, VK::INSERT},     {0xff9f, VK::DELETE_},
    {0xffaa, VK::MULTIPLY},  {0xffab, VK::ADD},        {0xffac, VK::SEPARATOR},
    {0xffad, VK::SUBTRACT},  {0xffae, VK::DECIMAL},    {0xffaf, VK::DIVIDE},
    {0xff80, VK::SPACE},     {0xff89, VK::TAB}, // KP_Space, KP_Tab
    // Modifiers.
    {0xffe1, VK::SHIFT},     {0xffe2, VK::SHIFT},      {0xffe3, VK::CONTROL},
    {0xffe4, VK::CONTROL},   {0xffe7, VK::MENU},       {0xffe8, VK::MENU},
    {0xffe9, VK::MENU},      {0xffea, VK::MENU},       {0xfe03, VK::MENU}, // ISO_Level3_Shift (AltGr)
    {0xff7e, VK::MENU},      {0xffeb, VK::LWIN},       {0xffec, VK::RWIN},
    {0xffed, VK::LWIN},      {0xffee, VK::RWIN}, // Hyper
    {0xfe11, VK::MENU}, // ISO_Level5_Shift
    {0x1008ff2f, VK::SLEEP}, {0xff20, VK::MENU}, // Multi_key: a compose key, never sent
};

// evdev keycodes (+8) of the main block whose Windows name is their US place.
int KeycodeKey(uint32_t keycode)
{
    // Going by place keeps the digit row stable across layouts: on a French keyboard the key with
    // keycode 10 types "&" unshifted, yet it is still named 1.
    if (keycode >= 10 && keycode <= 18)
        return VK::KEY_0 + int(keycode - 9); // 1-9
    switch (keycode) {
    case 19: return VK::KEY_0;
    case 20: return VK::OEM_MINUS;
    case 21: return VK::OEM_PLUS;
    case 34: return VK::OEM_4;
    case 35: return VK::OEM_6;
    case 47: return VK::OEM_1;
    case 48: return VK::OEM_7;
    case 49: return VK::OEM_3;
    case 51: return VK::OEM_5;
    case 59: return VK::OEM_COMMA;
    case 60: return VK::OEM_PERIOD;
    case 61: return VK::OEM_2;
    case 65: return VK::SPACE;
    // The extra key of ISO keyboards, next to the left Shift.
    case 94: return VK::OEM_102;
    // Modifier keys, for events that carry only a keycode.
    case 50: case 62: return VK::SHIFT;
    case 37: case 105: return VK::CONTROL;
    case 64: case 108: return VK::MENU;
    default: return 0;
    }
}

// evdev keycodes (+8) of the letter keys, by their place on a US keyboard.
int LetterPlaceKey(uint32_t keycode)
{
    // Each row is ten letters at most plus the terminator, and `firsts` holds the keycode of its
    // first letter. Keycode 39 falls in the second row at index 1 and gives "S", whose character
    // code is also its virtual-key code.
    static const char rows[][11] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
    static const uint32_t firsts[] = {24, 38, 52};
    for (size_t r = 0; r < 3; ++r) {
        // The real length bounds the range, as the shorter rows are padded with zeros up to the
        // array width.
        const size_t length = std::char_traits<char>::length(rows[r]);
        if (keycode >= firsts[r] && keycode < firsts[r] + length)
            return rows[r][keycode - firsts[r]];
    }
    return 0;
}

// Names a key by Qt's own code, for events whose keysym and keycode settled nothing. The keypad
// flag separates keys that share a character, so 5 becomes either NUMPAD0 + 5 or KEY_0 + 5. Gives
// 0 for a key it does not know.
int QtKey(const QKeyEvent &e)
{
    const int key = e.key();
    const bool keypad = (e.modifiers() & Qt::KeypadModifier) != 0;
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return VK::KEY_A + (key - Qt::Key_A);
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return (keypad ? VK::NUMPAD0 : VK::KEY_0) + (key - Qt::Key_0);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return VK::F1 + (key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Backspace: return VK::BACK;
    case Qt::Key_Tab: case Qt::Key_Backtab: return VK::TAB;
    case Qt::Key_Clear: return VK::CLEAR;
    case Qt::Key_Return: case Qt::Key_Enter: return VK::RETURN;
    case Qt::Key_Shift: return VK::SHIFT;
    case Qt::Key_Control: return VK::CONTROL;
    case Qt::Key_Alt: case Qt::Key_AltGr: return VK::MENU;
    case Qt::Key_Meta: return VK::LWIN;
    case Qt::Key_Pause: return VK::PAUSE;
    case Qt::Key_CapsLock: return VK::CAPITAL;
    case Qt::Key_Escape: return VK::ESCAPE;
    case Qt::Key_Space: return VK::SPACE;
    case Qt::Key_PageUp: return VK::PRIOR;
    case Qt::Key_PageDown: return VK::NEXT;
    case Qt::Key_End: return VK::END;
    case Qt::Key_Home: return VK::HOME;
    case Qt::Key_Left: return VK::LEFT;
    case Qt::Key_Up: return VK::UP;
    case Qt::Key_Right: return VK::RIGHT;
    case Qt::Key_Down: return VK::DOWN;
    case Qt::Key_Print: return VK::SNAPSHOT;
    case Qt::Key_Insert: return VK::INSERT;
    case Qt::Key_Delete: return VK::DELETE_;
    case Qt::Key_Help: return VK::HELP;
    case Qt::Key_Menu: return VK::APPS;
    case Qt::Key_NumLock: return VK::NUMLOCK;
    case Qt::Key_ScrollLock: return VK::SCROLL;
    case Qt::Key_Asterisk: return keypad ? VK::MULTIPLY : 0;
    case Qt::Key_Plus: return keypad ? VK::ADD : VK::OEM_PLUS;
    case Qt::Key_Minus: return keypad ? VK::SUBTRACT : VK::OEM_MINUS;
    case Qt::Key_Period: return keypad ? VK::DECIMAL : VK::OEM_PERIOD;
    case Qt::Key_Slash: return keypad ? VK::DIVIDE : VK::OEM_2;
    case Qt::Key_Comma: return VK::OEM_COMMA;
    case Qt::Key_Semicolon: return VK::OEM_1;
    case Qt::Key_Equal: return VK::OEM_PLUS;
    case Qt::Key_BracketLeft: return VK::OEM_4;
    case Qt::Key_Backslash: return VK::OEM_5;
    case Qt::Key_BracketRight: return VK::OEM_6;
    case Qt::Key_Apostrophe: return VK::OEM_7;
    case Qt::Key_QuoteLeft: return VK::OEM_3;
    default: return 0;
    }
}

// Only Alt is split by side, because the left one drives the menus or acts as Meta while the right
// one (AltGr) helps to type characters.
enum class Side { None, Shift, Ctrl, LeftAlt, RightAlt };

// Which modifier a key is, told by its keysym (or keycode, or toolkit key).
Side ModifierSide(const QKeyEvent &e)
{
    // The first source that is present decides, and zero means it is absent. A keysym that is no
    // modifier ends the search at once: if Caps Lock has been moved to the left Ctrl key, keysym
    // 0xffe5 with keycode 37 gives None, not Ctrl.
    switch (e.nativeVirtualKey()) {
    case 0xffe1: case 0xffe2: return Side::Shift;
    case 0xffe3: case 0xffe4: return Side::Ctrl;
    case 0xffe9: case 0xffe7: return Side::LeftAlt;
    case 0xffea: case 0xffe8: case 0xfe03: case 0xff7e: return Side::RightAlt;
    case 0: break;
    default: return Side::None;
    }
    switch (e.nativeScanCode()) {
    case 50: case 62: return Side::Shift;
    case 37: case 105: return Side::Ctrl;
    case 64: return Side::LeftAlt;
    case 108: return Side::RightAlt;
    case 0: break;
    default: return Side::None;
    }
    switch (e.key()) {
    case Qt::Key_Shift: return Side::Shift;
    case Qt::Key_Control: return Side::Ctrl;
    case Qt::Key_Alt: return Side::LeftAlt;
    case Qt::Key_AltGr: return Side::RightAlt;
    default: return Side::None;
    }
}

bool IsLetter(int vk) { return vk >= VK::KEY_A && vk <= VK::KEY_Z; }
bool IsDigit(int vk) { return vk >= VK::KEY_0 && vk <= VK::KEY_9; }

} // namespace

namespace Keytranslate {

// Goes from the keysym to the keycode, then to Qt's key, and last to the letter's place. The order
// matters: keysyms carry the user's layout for letters and named keys, while digits and
// punctuation must be named by place. The result is 0 when nothing names the key.
int VirtualKey(const QKeyEvent &e)
{
    const uint32_t keysym = e.nativeVirtualKey();
    if (keysym) {
        // Keypad digits with Num Lock on: 0xffb7 gives NUMPAD0 + 7.
        if (keysym >= 0xffb0 && keysym <= 0xffb9)
            return VK::NUMPAD0 + int(keysym - 0xffb0);
        // The range covers F1 to F24: 0xffc1 is 3 above 0xffbe and gives F4.
        if (keysym >= 0xffbe && keysym <= 0xffd5)
            return VK::F1 + int(keysym - 0xffbe);
        for (const KeysymKey &k : KeysymTable)
            if (k.keysym == keysym)
                return k.vk;
        // Letters follow the layout, as Windows' letter keys do.
        if (keysym >= 'a' && keysym <= 'z')
            return VK::KEY_A + int(keysym - 'a');
        if (keysym >= 'A' && keysym <= 'Z')
            return VK::KEY_A + int(keysym - 'A');
    }
    // Asked before the digit keysyms so that a shifted key keeps its name: Shift+1 arrives as "!"
    // but keycode 10 still says 1. The digit and space tests below serve events whose keycode
    // names no key.
    if (const int vk = KeycodeKey(e.nativeScanCode()))
        return vk;
    if (keysym >= '0' && keysym <= '9')
        return VK::KEY_0 + int(keysym - '0');
    if (keysym == ' ')
        return VK::SPACE;
    if (const int vk = QtKey(e))
        return vk;
    // A letter key that types no Latin letter here (AltGr+Q giving "@",
    // a Cyrillic layout) is named by its place, as Windows names it.
    return LetterPlaceKey(e.nativeScanCode());
}

bool IsModifierKey(int vk)
{
    // Relies on the Windows numbering, where Shift, Ctrl and Alt are consecutive and so are their
    // left and right variants.
    return (vk >= VK::SHIFT && vk <= VK::MENU) || vk == VK::LWIN || vk == VK::RWIN ||
           (vk >= VK::LSHIFT && vk <= VK::RMENU);
}

} // namespace Keytranslate

// ---------------------------------------------------------------------------

void KeyModifierTracker::Press(const QKeyEvent &e)
{
    // A modifier's own press sets its flag directly, as `modifiers()` cannot tell left Alt from
    // right. Any other key is used to bring the flags in line with what the event reports.
    switch (ModifierSide(e)) {
    case Side::Shift: shift = true; break;
    case Side::Ctrl: ctrl = true; break;
    case Side::LeftAlt: leftAlt = true; break;
    case Side::RightAlt: rightAlt = true; break;
    case Side::None: Sync(e); break;
    }
}

void KeyModifierTracker::Release(const QKeyEvent &e)
{
    switch (ModifierSide(e)) {
    case Side::Shift: shift = false; break;
    case Side::Ctrl: ctrl = false; break;
    case Side::LeftAlt: leftAlt = false; break;
    case Side::RightAlt: rightAlt = false; break;
    case Side::None: Sync(e); break;
    }
}

void KeyModifierTracker::Sync(const QKeyEvent &e)
{
    const Qt::KeyboardModifiers m = e.modifiers();
    // Shift and Alt count however they came to be held; Ctrl only when it
    // was pressed in this window, so a Ctrl that is up is cleared but never set.
    shift = (m & Qt::ShiftModifier) != 0;
    if (!(m & Qt::ControlModifier))
        ctrl = false;
    // The Alt flag of the event names no side. It counts as left Alt only while right Alt is not
    // known to be down, and its absence clears the left flag alone; right Alt changes only through
    // its own press and release or a reset.
    if (!(m & Qt::AltModifier))
        leftAlt = false;
    else if (!rightAlt)
        leftAlt = true;
}

void KeyModifierTracker::Reset()
{
    shift = leftAlt = rightAlt = ctrl = false;
}

uint8_t KeyModifierTracker::Byte() const
{
    return uint8_t((shift ? KeyMod::Shift : 0) | (leftAlt ? KeyMod::LeftAlt : 0) | (ctrl ? KeyMod::Ctrl : 0) |
                   (rightAlt ? KeyMod::RightAlt : 0));
}

// ---------------------------------------------------------------------------

bool KeyInput::KeyPress(const QKeyEvent &e)
{
    // Returns false only when KeyDown leaves the key to the toolkit; every other path reports it
    // as taken, even if nothing was sent.
    const int vk = Keytranslate::VirtualKey(e);
    // The tracker must take the event before anything reads it, so that a Shift going down now
    // already counts when the menu shortcuts are updated.
    tracker.Press(e);
    ReadModifierState();
    UpdateMenuShortcuts();
    if (Keytranslate::IsModifierKey(vk))
        return true;
    // Shortcuts are tried before KeyDown and therefore win over a key mapping for the same
    // combination.
    if (vk && ShortCut(vk))
        return true;
    // An event with a count of zero is still sent once.
    const int repeat = std::max(1, e.count());
    // A key without a name (0) skips the mappings and the engine's key handling and goes as text
    // only.
    if (vk) {
        switch (KeyDown(vk, repeat, e.isAutoRepeat())) {
        case Down::Default: return false;
        case Down::Consumed: return true;
        case Down::Sent: break;
        }
        TermEngine *engine = host.KeyEngine();
        if (!engine || engine->LastKeyHandled())
            return true; // the key went as a sequence: its text must not follow
    }

    // The key's text, as the character message would bring it.
    const uint8_t mods = tracker.Byte();
    // Right Alt alone does not stop the text below, so characters composed with AltGr are typed.
    // Left Alt together with Ctrl passes too.
    const bool meta = AltIsMeta();
    // Left Alt with a character belongs to the menus unless Alt is Meta
    // (and then Shift gives it back to them).
    if ((mods & KeyMod::LeftAlt) && !(mods & KeyMod::Ctrl) && (!meta || (mods & KeyMod::Shift)))
        return true;
    QString text = e.text();
    if (text.isEmpty()) {
        // Keys whose character some platforms leave out (Shift+Tab, say).
        switch (vk) {
        case VK::TAB: text = QStringLiteral("\t"); break;
        case VK::RETURN: text = QStringLiteral("\r"); break;
        case VK::ESCAPE: text = QStringLiteral("\x1b"); break;
        case VK::BACK: text = QStringLiteral("\b"); break;
        default: break;
        }
    }
    // Ctrl+Space becomes a blank here, which SendCharacter turns into 0; Ctrl+A becomes "A" (65),
    // which it turns into 1.
    if ((mods & KeyMod::Ctrl) && (text.isEmpty() || (text.size() == 1 && text[0].unicode() == 0))) {
        // Some keyboards give Ctrl combinations no text: the key names the character.
        if (vk == VK::SPACE)
            text = QStringLiteral(" ");
        else if (IsLetter(vk))
            text = QString(QChar(vk));
    }
    // A key without a name has not been through KeyDown, so the flag may still belong to an
    // earlier key.
    if (TermEngine *engine = host.KeyEngine())
        engine->lastKeyHandled = false;
    // The held letter goes along because the text may no longer show it once Ctrl is down. A
    // character outside the basic plane takes two calls, one for each surrogate.
    for (QChar c : text)
        OnChar(c.unicode(), repeat, IsLetter(vk) ? vk : 0);
    return true;
}

// Leaves the tracker and the repeating bit alone during auto-repeat. On a real release the tracker
// is updated first, then KeyUp ends the repeat and takes the key-ups that belong to shortcuts.
bool KeyInput::KeyRelease(const QKeyEvent &e)
{
    // The toolkit reports auto-repeat as release and press pairs: the key
    // is still held.
    if (e.isAutoRepeat())
        return true;
    const int vk = Keytranslate::VirtualKey(e);
    tracker.Release(e);
    UpdateMenuShortcuts();
    return KeyUp(vk);
}

// While Alt is Meta, the menus get their shortcuts only as long as Shift is held, which keeps
// plain Alt+letter for the terminal. If Alt is not Meta, the host's setting is not touched.
void KeyInput::UpdateMenuShortcuts()
{
    if (AltIsMeta())
        host.SetMenuShortcutsEnabled((tracker.Byte() & KeyMod::Shift) != 0);
}

void KeyInput::InputMethodCommit(const QString &text)
{
    TermEngine *engine = host.KeyEngine();
    if (!engine)
        return;
    // A composed character follows no key-down of its own, so the
    // previous key's "handled" must not swallow it.
    engine->lastKeyHandled = false;
    for (QChar c : text)
        OnChar(c.unicode(), 1);
}

// The releases of keys held now may go to another window, so without this an Alt held while
// switching away would still count on return. The repeating bit is cleared for the same reason, as
// KeyUp may not come.
void KeyInput::FocusOut()
{
    tracker.Reset();
    modifiers = 0;
    if (TermEngine *engine = host.KeyEngine(); engine && engine->emulator)
        engine->emulator->SetModeBits(TermMode::KeyRepeating, false);
}

// Tells whether the terminal claims a key. The event is not fed to the tracker, so the answer
// rests on the modifiers recorded from earlier events. Its rules must agree with ShortCut and
// KeyDown, or a key would be claimed that they do not act on, or the reverse.
bool KeyInput::WantsKey(const QKeyEvent &e)
{
    const int vk = Keytranslate::VirtualKey(e);
    if (Keytranslate::IsModifierKey(vk))
        return true;
    const uint8_t mods = tracker.Byte();
    const bool shift = mods & KeyMod::Shift;
    const bool ctrl = mods & KeyMod::Ctrl;
    const bool leftAlt = mods & KeyMod::LeftAlt;
    const bool meta = AltIsMeta();
    // The same condition as in ShortCut, and the letters are the same too; change both together.
    const bool shortcutState = (ctrl && shift && !leftAlt) || (leftAlt && !meta) || (leftAlt && shift && meta);
    if (shortcutState && vk && QByteArrayView("BCLRUVW").contains(char(vk)))
        return true;
    // KeyDown gives Default for the same Tab combinations and for Alt+F4.
    if (vk == VK::TAB && (mods & (KeyMod::LeftAlt | KeyMod::RightAlt | KeyMod::Ctrl)))
        return false;
    if (leftAlt && vk == VK::F4)
        return false;
    // With left Alt belonging to the menus, only the keys KeyDown itself acts on are claimed:
    // digits pick a window, and the arrows move its switch button or change windows.
    if (leftAlt && (!meta || shift))
        return IsDigit(vk) || vk == VK::LEFT || vk == VK::RIGHT;
    return true;
}

// Applies the mappings, then the window and clipboard keys, and hands what is left to the engine.
// Default leaves the key to the toolkit, Consumed ends it here, and Sent means the engine got it
// and its text may follow if the engine did not handle it.
KeyInput::Down KeyInput::KeyDown(int vk, int repeat, bool autoRepeat)
{
    TermEngine *engine = host.KeyEngine();
    if (!engine)
        return Down::Consumed;
    ReadModifierState();
    if (Keytranslate::IsModifierKey(vk))
        return Down::Consumed;

    const uint8_t before = modifiers;
    // A mapping replaces `modifiers` for the rest of this call; the destructor puts the old value
    // back on every return path.
    struct Restore {
        uint8_t &to;
        uint8_t value;
        ~Restore() { to = value; }
    } restore{modifiers, before};

    int k = vk;
    bool mapped = false;
    // The first match wins and its result is not looked up again, so mappings cannot chain or
    // loop. A type 1 mapping pastes its text and ends the key.
    for (const keymapping &m : host.KeyMappings()) {
        if (!MappingMatches(m, k, modifiers))
            continue;
        if (m.Type == 1) {
            host.PasteText(m.ToText, true);
            return Down::Consumed;
        }
        // The tests below see the mapped key and modifiers, so a key mapped to Ctrl+Page Up
        // switches to the previous window just as the real combination does.
        k = m.ToKey;
        modifiers = m.ToShift;
        mapped = true;
        break;
    }

    const bool shift = modifiers & KeyMod::Shift;
    const bool ctrl = modifiers & KeyMod::Ctrl;
    const bool leftAlt = modifiers & KeyMod::LeftAlt;
    // Entries count from zero in keyboard order: key 1 gives 0, key 9 gives 8, and key 0 gives 9
    // as the tenth.
    if (leftAlt && IsDigit(k) && (!AltIsMeta() || shift)) {
        // The key has switched windows: it is not typed as well.
        host.ActivateSwitchEntry(k == VK::KEY_0 ? 9 : k - VK::KEY_0 - 1);
        return Down::Consumed;
    }
    if (k == VK::TAB && (modifiers & (KeyMod::LeftAlt | KeyMod::RightAlt | KeyMod::Ctrl)))
        return Down::Default;
    if ((k == VK::PRIOR && ctrl) || (k == VK::LEFT && shift)) {
        host.PreviousWindow();
        return Down::Consumed;
    }
    if ((k == VK::NEXT && ctrl) || (k == VK::RIGHT && shift)) {
        host.NextWindow();
        return Down::Consumed;
    }
    // Reached only without Shift, because Shift+Left has already switched windows above.
    if (k == VK::LEFT && leftAlt) {
        host.MoveSwitchButtonLeft();
        return Down::Consumed;
    }
    if (k == VK::RIGHT && leftAlt) {
        host.MoveSwitchButtonRight();
        return Down::Consumed;
    }
    if (k == VK::F4 && leftAlt)
        return Down::Default;

    const uint32_t flags = host.KeyProfileFlags();
    // Profile bit 0x2 makes Delete send a character: 8 if bit 0x40000000 is set, otherwise 127.
    // Consumed keeps the key's own text from being sent after it.
    if (k == VK::DELETE_ && (flags & 0x2u)) {
        const int b = (flags & 0x40000000u) ? 8 : 127;
        engine->SendKey(b, repeat, 0);
        engine->SendChar(char16_t(b), repeat);
        return Down::Consumed;
    }
    // Tested before Shift, so Ctrl+Shift+Insert copies and does not paste.
    if (k == VK::INSERT && ctrl) {
        host.CopySelection();
        return Down::Consumed;
    }
    if (k == VK::INSERT && shift) {
        host.PasteClipboard();
        return Down::Consumed;
    }

    // Set before SendKey so that the emulator is already in repeat mode when the key arrives.
    // KeyUp and FocusOut clear it.
    if (autoRepeat && engine->emulator)
        engine->emulator->SetModeBits(TermMode::KeyRepeating, true);
    engine->SendKey(k, repeat, modifiers);
    // A mapped key ends as Consumed whatever the engine did with it, so KeyPress does not send the
    // original key's text as well.
    if (mapped) {
        // The mapped key produced nothing: the key as it came goes the
        // character way, which drops it because the mapping matches it.
        if (!engine->LastKeyHandled() && vk >= 0x20 && vk <= 0x5A) {
            modifiers = before;
            OnChar(char16_t(vk), repeat);
        }
        return Down::Consumed;
    }
    return Down::Sent;
}

bool KeyInput::KeyUp(int vk)
{
    ReadModifierState();
    // The release of any key ends the repeat state, not just that of the key that was repeating.
    if (TermEngine *engine = host.KeyEngine(); engine && engine->emulator)
        engine->emulator->SetModeBits(TermMode::KeyRepeating, false);
    // The press of these combinations went to a window command, so their release is taken here
    // too.
    const bool consumeCombos =
        (modifiers & KeyMod::LeftAlt) || ((modifiers & KeyMod::Ctrl) && (modifiers & KeyMod::Shift));
    if (consumeCombos && (IsDigit(vk) || vk == 'B' || vk == 'C' || vk == 'R' || vk == 'U' || vk == 'V'))
        return true;
    // The menu opens on release, not on press.
    if (vk == VK::APPS) {
        host.ShowPopupMenuAtCursor();
        return true;
    }
    return false;
}

// Sends one character after the mapping, Backspace and Meta rules. Without an engine that is ready
// the character is dropped.
void KeyInput::OnChar(char16_t c, int repeat, int heldLetter)
{
    TermEngine *engine = host.KeyEngine();
    if (!engine || !engine->IsReady())
        return;
    ReadModifierState();
    const uint8_t before = modifiers;
    // Mappings are matched by key code, and the codes of letter keys are the capitals: a typed "a"
    // has to be compared as "A" (65).
    const char16_t upper = QChar(c).toUpper().unicode();
    for (const keymapping &m : host.KeyMappings())
        if (MappingMatches(m, int(upper), modifiers))
            return; // its key-down did the mapping
    const uint32_t flags = host.KeyProfileFlags();
    // Profile bit 0x1 makes Backspace send the Delete key. As this returns before the Meta branch,
    // Alt+Backspace gets no escape prefix in this mode.
    if (c == 8 && (flags & 0x1u)) {
        engine->SendKey(VK::DELETE_, repeat, 0);
        return;
    }
    // Meta puts an escape (27) before each character, so a repeat of 3 sends the pair three times
    // instead of one escape and three characters.
    if ((modifiers & KeyMod::LeftAlt) && AltIsMeta()) {
        const int n = repeat;
        // With Ctrl held as well, the text may already be a control code or a composed character.
        // Going back to the key's capital lets SendCharacter compute the code: "C" (67) gives 3.
        if ((modifiers & KeyMod::Ctrl) && IsLetter(heldLetter))
            c = char16_t(heldLetter);
        for (int i = 0; i < n; ++i) {
            engine->SendChar(27, 1);
            SendCharacter(c, 1);
        }
    } else {
        SendCharacter(c, repeat);
    }
    modifiers = before;
}

// Relies on the caller having checked that there is an engine, as OnChar does.
void KeyInput::SendCharacter(char16_t c, int repeat)
{
    TermEngine *engine = host.KeyEngine();
    char16_t code = c;
    // Ctrl maps 64 to 95 onto 0 to 31, so "[" (91) becomes 27; a control code that came ready-made
    // as text is below the range and is not shifted twice. The Backspace rule is part of the same
    // chain, so an 8 computed here from "H" stays 8, while an incoming 8 becomes 127 unless bit
    // 0x40000000 is set.
    if ((modifiers & KeyMod::Ctrl) && code >= 64 && code <= 95)
        code -= 64;
    else if ((modifiers & KeyMod::Ctrl) && code == 32)
        code = 0;
    else if (code == 8 && !(host.KeyProfileFlags() & 0x40000000u))
        code = 127;
    engine->SendChar(code, repeat);
}

bool KeyInput::ShortCut(int vk)
{
    ReadModifierState();
    const bool shift = modifiers & KeyMod::Shift;
    const bool ctrl = modifiers & KeyMod::Ctrl;
    const bool leftAlt = modifiers & KeyMod::LeftAlt;
    const bool meta = AltIsMeta();
    // Three ways in: Ctrl+Shift without left Alt, left Alt while it is not Meta, and left
    // Alt+Shift while it is. With Meta on, plain Alt+B therefore goes to the terminal.
    if (!((ctrl && shift && !leftAlt) || (leftAlt && !meta) || (leftAlt && shift && meta)))
        return false;
    switch (vk) {
    case 'B': case 'C': case 'L': case 'R': case 'U': case 'V': case 'W':
        host.Shortcut(char(vk));
        return true;
    default:
        return false;
    }
}

// Returns false for keys the edit field should handle itself.
bool KeyInput::InputBarKeyPress(QLineEdit &edit, const QKeyEvent &e)
{
    const int vk = Keytranslate::VirtualKey(e);
    tracker.Press(e);
    ReadModifierState();
    TermEngine *engine = host.KeyEngine();
    if ((modifiers & KeyMod::LeftAlt) && vk == 'U') {
        host.HideInputBar();
        return true;
    }
    const bool ctrl = modifiers & KeyMod::Ctrl;
    // Return and every Ctrl+letter send the line, so Ctrl+C and Ctrl+V do not act on the field's
    // own text here.
    if ((ctrl && IsLetter(vk)) || vk == VK::RETURN) {
        // Without an engine the key is taken but the typed text stays in the field.
        if (!engine)
            return true;
        // The local copy keeps the buffer behind `utf16()` alive during the call and lets the
        // field be cleared afterwards.
        const QString text = edit.text();
        engine->lastKeyHandled = false;
        engine->SendString(reinterpret_cast<const char16_t *>(text.utf16()));
        edit.clear();
        // The line is followed by the key's control code, so Ctrl+C adds 67 - 64 = 3. Return adds
        // a carriage return, and Shift+Return sends the text with nothing after it.
        if (vk != VK::RETURN)
            engine->SendChar(char16_t(vk - 64), 1);
        else if (!(modifiers & KeyMod::Shift))
            engine->SendChar(13, 1);
        return true;
    }
    return false;
}
