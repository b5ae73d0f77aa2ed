// What the terminal engines (Telnet, serial) share around their emulator:
// making it, encoding what is typed, painting after a read, local echo and
// the automatic log-in. The engine base beneath knows the emulator only
// through the few calls the socket holder needs.
#pragma once

#include "core/Protocol.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <cstddef>
#include <cstdint>

class TermWindow;
class vt100base;

// The emulator of a terminal type (0 linux, 1 vt100, 2 xterm) for a window
// and the engine's profile.
vt100base *MakeEmulator(int type, TermWindow *window, _conprofile *profile);

// The SSH engines' log-in script: the next prompt is looked for anywhere on
// the screen; when it is there, its answer and a CR are sent and `position`
// moves on.
void RunScreenScript(Protocol &engine, int &position, int count);

class TermEngine : public Protocol {
protected:
    static constexpr int PaintBytes = 5;
    static constexpr int PaintIntervalMs = 30;
    static constexpr int MaxScriptEntries = 30;

    vt100base *MakeEmulator(int type, TermWindow *window) { return ::MakeEmulator(type, window, profile); }
    // What a typed character sends: false for nothing (the character
    // follows a key that was handled as a key, or it has no encoding). An
    // empty encoding stands for one NUL.
    bool EncodeTypedChar(uint32_t character, QByteArray &encoding);
    // What a special key sends; sets lastKeyHandled.
    bool EncodeTypedKey(int virtualKey, uint8_t modifiers, QByteArray &encoding);
    // Paints at once after a small read or when the last immediate paint is
    // old enough; otherwise leaves it to the repaint timer, so that bulk
    // output does not paint on every read.
    void PaintAfterReceive(size_t count);
    // With the global jump-to-bottom flag, a view scrolled back returns to
    // the bottom before anything typed is sent.
    void JumpToBottom();
    // Typed bytes shown by the terminal itself unless local echo is off.
    void EchoLocally(const QByteArray &bytes);
    // The leading non-empty prompts of the profile's log-in script.
    int CountScriptEntries() const;

    // How an engine's automatic log-in differs: the serial engine also takes
    // "sername" as a user-name prompt and shows the user name it sends,
    // while Telnet shows its script answers instead.
    struct LoginRules {
        bool sernamePrompt = false;
        bool echoUserName = false;
        bool echoScriptAnswers = true;
    };
    // Answers the user name, password and script prompts of the profile,
    // each once. Only what stands left of the cursor on its line is a prompt
    // waiting for an answer; text the cursor has left (a banner) is not.
    void AutoLogin(int &scriptPosition, int scriptCount, const LoginRules &rules);

    QElapsedTimer lastPaint;
};
