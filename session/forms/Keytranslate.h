// Keyboard input of a session window: toolkit key events become Windows
// virtual keys and the modifier byte, and the key-down, character, key-up
// and shortcut rules decide what reaches the connection engine.
//
// Everything that needs the window goes through KeyInputHost, so the rules
// run (and are tested) against a real engine and emulator without one.
#pragma once

#include "session/Inputschemes.h"

#include <QString>

#include <cstdint>
#include <vector>

class QKeyEvent;
class QInputMethodEvent;
class QLineEdit;
class TermEngine;

namespace Keytranslate {

// The Windows virtual key of a key event, 0 when there is none. Native codes
// win: the X11 keysym (nativeVirtualKey) for named keys, the keypad and
// letters, the keycode (nativeScanCode) for digits and punctuation, which
// Windows names by their place on a US keyboard whatever the layout prints.
// Events without native codes fall back to the toolkit's key.
int VirtualKey(const QKeyEvent &event);

// Shift, Ctrl, Alt, the Windows keys and their sided variants: keys that
// only change the modifier byte.
bool IsModifierKey(int virtualKey);

} // namespace Keytranslate

// The modifier byte of one window, kept from the key presses and releases
// that window saw: 1 Shift, 2 left Alt, 4 Ctrl (only when pressed while the
// window had the keyboard), 8 right Alt / AltGr, which never counts as Ctrl.
class KeyModifierTracker {
public:
    void Press(const QKeyEvent &event);
    void Release(const QKeyEvent &event);
    // The keyboard went to another window: nothing is held any more.
    void Reset();
    uint8_t Byte() const;
    bool CtrlInWindow() const { return ctrl; }

private:
    // Fixes up flags whose key-up went to another window, from the
    // modifiers the toolkit reports with a non-modifier key.
    void Sync(const QKeyEvent &event);
    bool shift = false;
    bool leftAlt = false;
    bool rightAlt = false;
    bool ctrl = false;
};

// What the key rules need from the session window.
class KeyInputHost {
public:
    virtual ~KeyInputHost() = default;
    // The window's engine; null when it has none (every rule then does
    // nothing). Its emulator may be null too.
    virtual TermEngine *KeyEngine() = 0;
    virtual uint32_t KeyProfileFlags() = 0;
    virtual const std::vector<keymapping> &KeyMappings() = 0;
    virtual void PasteText(const QString &text, bool keepLineFeeds) = 0;
    virtual void CopySelection() = 0;
    virtual void PasteClipboard() = 0;
    // Main window actions.
    virtual void ActivateSwitchEntry(int index) { (void)index; }
    virtual void PreviousWindow() {}
    virtual void NextWindow() {}
    virtual void MoveSwitchButtonLeft() {}
    virtual void MoveSwitchButtonRight() {}
    virtual void ShowPopupMenuAtCursor() {}
    // A window shortcut letter (B, C, L, R, U, V, W).
    virtual void Shortcut(char letter) { (void)letter; }
    // Input bar.
    virtual void HideInputBar() {}
    // With Alt as Meta the main menu's shortcuts work only while Shift is
    // held; called on every key press and release of such a profile.
    virtual void SetMenuShortcutsEnabled(bool on) { (void)on; }
};

class KeyInput {
public:
    // What a key-down did.
    enum class Down {
        Consumed, // done; the key's text is not sent
        Default,  // left to the window system (menus, window switching)
        Sent,     // offered to the engine; its text follows when no sequence was produced
    };

    explicit KeyInput(KeyInputHost &host) : host(host) {}

    KeyModifierTracker &Modifiers() { return tracker; }
    uint8_t ModifierByte() const { return modifiers; }

    // Toolkit entry points. KeyPress and KeyRelease return true when the
    // event was used; false leaves it to the default handling.
    bool KeyPress(const QKeyEvent &event);
    bool KeyRelease(const QKeyEvent &event);
    // Composed text from the input method (dead keys, compose sequences).
    void InputMethodCommit(const QString &text);
    void FocusOut();
    // For the ShortcutOverride event: true when the window takes the key
    // before the menus' shortcuts see it.
    bool WantsKey(const QKeyEvent &event);

    // The rules themselves, with Windows key codes.
    Down KeyDown(int virtualKey, int repeat, bool autoRepeat);
    bool KeyUp(int virtualKey);
    // heldLetter: the letter key (VK 'A'-'Z') that produced the character,
    // 0 when none; it stands in for Ctrl+Alt's character.
    void OnChar(char16_t character, int repeat, int heldLetter = 0);
    bool ShortCut(int virtualKey);
    // The main window's send-key items.
    void SendVirtualKey(int virtualKey) { KeyDown(virtualKey, 1, false); }

    // A key press in the input bar; true when used.
    bool InputBarKeyPress(QLineEdit &edit, const QKeyEvent &event);

private:
    void ReadModifierState() { modifiers = tracker.Byte(); }
    void UpdateMenuShortcuts();
    bool AltIsMeta() { return (host.KeyProfileFlags() & 0x20000000u) != 0; }
    void SendCharacter(char16_t character, int repeat);

    KeyInputHost &host;
    KeyModifierTracker tracker;
    uint8_t modifiers = 0;
};
