// The terminal engine base: what every connection engine with a terminal
// (Telnet, serial, SSH-1, SSH-2 and the SSH front end before them) shares
// around its emulator: making it, encoding what is typed and sending it the
// same way, sizes, painting after a read, local echo and the automatic
// log-in. The connection side beneath knows nothing of the emulator.
#pragma once

#include "core/Protocol.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <cstddef>
#include <cstdint>
#include <functional>

class TermWindow;
class vt100base;

// The emulator of a terminal type (0 linux, 1 vt100, 2 xterm) for a window
// and the engine's profile.
vt100base *MakeEmulator(int type, TermWindow *window, _conprofile *profile);

inline constexpr uint32_t StateFlagNoLocalEcho = 0x1;
inline constexpr uint32_t StateFlagSizeUnlocked = 0x2;

class TermEngine : public Protocol {
public:
    ~TermEngine() override;

    // A typed character (one UTF-16 unit, as the window gives it) as the
    // emulator encodes it. A character the
    // emulator gives no encoding for is not sent at all; an empty encoding
    // stands for one NUL byte. A character right after a key that was sent
    // as a key is dropped.
    virtual void SendChar(char16_t character, int repeat);
    // A special key as the emulator's sequence; sets lastKeyHandled.
    virtual void SendKey(int virtualKey, int repeat, uint8_t modifiers);
    // Text typed or pasted as a whole.
    virtual void SendString(const char16_t *text) = 0;
    // The window's text area changed size (pixels).
    virtual void SetTerminalSize(int pixelWidth, int pixelHeight) = 0;
    // UTF-8 with the profile's UTF-8 flag, else the low byte of each unit.
    int32_t SendText(const char16_t *text, int count);
    void BlinkCursor();
    // Turns a pixel size into whole cells and snaps the size to them.
    void PixelsToCells(int &pixelWidth, int &pixelHeight, int &columns, int &rows);
    void SetSelectionEnd(int argument);
    bool LastKeyHandled() const { return lastKeyHandled; }
    // Whether this is one of the SSH engines (the session window offers
    // their commands only to them).
    virtual bool IsSSH() const { return false; }
    // A read of fewer bytes than this paints at once; a larger one within
    // the paint interval leaves it to the repaint timer.
    int PaintBytes() const { return paintBytes; }
    bool ScrollPosition(int &viewTop, int &emptyLines) const override;

    vt100base *emulator = nullptr; // owned; null without a window
    int32_t termtype = 2;
    uint32_t stateflags = 0; // 0x1 no local echo; 0x2 fixed size no longer applies
    bool lastKeyHandled = false;
    bool fixedSize = false;

protected:
    static constexpr int PaintIntervalMs = 30;

    int paintBytes = 5;

    vt100base *MakeEmulator(int type, TermWindow *window) { return ::MakeEmulator(type, window, profile); }
    // Brings what the profile copy sizes (the initial size, the font height)
    // within the profile editor's limits, before the emulator is made from
    // it; a stored value that was out of range is told in the status message
    // and the log. `initialSize`: the engine opens the window at the
    // profile's initial size (Telnet and SSH do, serial and the game don't).
    void BoundProfileSizes(bool initialSize = true);
    // Closes and deletes the emulator with its screen arrays; false when
    // the emulator's close failed (it is deleted all the same).
    bool FreeEmulator();

    // Whether typed keys go out now (the session is up).
    virtual bool TakesTyping() { return true; }
    // Sends an encoding already repeated by the key's repeat count.
    virtual void SendTyped(const QByteArray &bytes);
    // Whether what is typed is also shown by the terminal itself.
    virtual bool EchoesTyping() const { return false; }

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
    // The SSH engines' log-in script: the next prompt is looked for anywhere
    // on the screen; when it is there, its answer and a CR are sent and
    // `position` moves on.
    void RunScreenScript(int &position, int count);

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

private:
    void SendEncoding(const char *encoded, int length, int repeat);

    QElapsedTimer lastPaint;
};
