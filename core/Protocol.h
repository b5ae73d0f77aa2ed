// The connection engine base: one object per connection.
#pragma once

#include "core/Profile.h"

#include <QElapsedTimer>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>

struct addrinfo;
struct sockaddr_storage;
class Interactor;
class TermWindow;
class vt100base;

class Protocol {
public:
    Protocol() = default;
    // The socket holder deletes engines through this base.
    virtual ~Protocol();
    Protocol(const Protocol &) = delete;
    Protocol &operator=(const Protocol &) = delete;

    // Virtual operations, in slot order.
    // Main socket readable. `self` names this engine on entry and, on return,
    // the engine that serves the connection from now on (a replacement, or
    // null when this engine deleted itself). Returns 0 or a failure number.
    virtual int32_t OnReadable(Protocol *&self) = 0;
    virtual void OnWritable() = 0;
    // The host name was resolved; the list lives only during the call.
    virtual void Connect(const addrinfo *addresses) = 0;
    virtual void OnConnected() = 0;
    virtual void Start() = 0;
    virtual void SendChar(uint32_t character, int repeat) = 0;
    virtual void SendKey(int virtualKey, int repeat, uint8_t modifiers) = 0;
    virtual void SetTerminalSize(int pixelWidth, int pixelHeight) = 0;
    virtual int32_t SendText(const char16_t *text, int count);
    virtual int32_t SendRaw(const uint8_t *bytes, int count) = 0;
    virtual void BlinkCursor();
    virtual void Shutdown() = 0;
    virtual void PixelsToCells(int &pixelWidth, int &pixelHeight, int &columns, int &rows);
    virtual void SetSelectionEnd(int argument);
    virtual void SendString(const char16_t *text) = 0;
    virtual void CloseSockets() = 0;
    virtual bool Finish() = 0;
    virtual void SendKeepAlive() = 0;
    virtual const sockaddr_storage *GetPeerAddress();
    virtual uint64_t BytesReceived();
    virtual uint64_t BytesSent();
    virtual bool IsConnected();
    virtual bool IsReady() = 0;
    virtual bool IsWindowsServer();
    virtual const QString *UserNameInUse();
    virtual bool LastKeyHandled();
    virtual Interactor *GetInteractor();

    // Fields common to all engines, set by each engine's constructor.
    vt100base *emulator = nullptr;    // owned; null without a window
    _conprofile *profile = nullptr;   // owned deep copy
    Interactor *interactor = nullptr; // not owned
    int32_t termtype = 2;
    int32_t state = 0;                // 9 = closed, for every socket engine
    uint32_t stateflags = 0;          // 0x1 no local echo; 0x2 fixed size no longer applies
    bool lastKeyHandled = false;
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;
    bool fixedSize = false;
    bool connected = false;

protected:
    // What the terminal engines (Telnet, serial) share around their emulator.
    static constexpr int PaintBytes = 5;
    static constexpr int PaintIntervalMs = 30;
    static constexpr int MaxScriptEntries = 30;

    // The emulator of a terminal type (0 linux, 1 vt100, 2 xterm).
    vt100base *MakeEmulator(int type, TermWindow *window);
    // Closes and deletes the emulator with its screen arrays; false when
    // the emulator's close failed (it is deleted all the same).
    bool FreeEmulator();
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

inline constexpr int32_t ProtocolStateClosed = 9;
inline constexpr uint32_t StateFlagNoLocalEcho = 0x1;
inline constexpr uint32_t StateFlagSizeUnlocked = 0x2;

class SSHProtocol;
// Output of a command session without terminal; called once with no bytes
// when the command has started. `extended` marks the command's error output,
// which must not mix with what it writes to its standard output.
using SSHDataCallback = std::function<void(SSHProtocol *engine, const uint8_t *data, int length, bool extended)>;
// Pulls the session's input: `size` is in/out (at most what the engine can
// take), `buffer` receives a new[] buffer that the engine frees.
using SSHWriteCallback =
    std::function<void(SSHProtocol *engine, int &size, bool &endOfInput, bool &moreData, uint8_t *&buffer)>;

class SSHProtocol : public Protocol {
public:
    // Replaces the shell by a command; without a command the session's input
    // side ends.
    virtual void SetCommand(const QByteArray &command, SSHDataCallback onData, SSHWriteCallback onWrite,
                            bool wantPty) = 0;
    // Forwarded sockets, called by the socket holder.
    virtual void OnListenerAccept(int socket) = 0;
    virtual void OnForwardResolved(int lookupId, const addrinfo *addresses, int error) = 0;
    virtual void OnForwardWritable(int socket) = 0;
    virtual void OnForwardReadable(int socket) = 0;
    virtual void OnForwardClosed(int socket) = 0;
    virtual void OnForwardConnected(int socket, int error) = 0;
};
