// The connection engine base: one object per connection.
#pragma once

#include "core/Profile.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>

struct addrinfo;
struct sockaddr_storage;
class Interactor;
class vt100base;

// The terminal emulator is made and driven by the layers above this one; the
// engine base and the socket holder only ask it these few things. The
// emulator's own unit installs them before the first emulator exists, so an
// engine that holds an emulator always finds them.
struct EmulatorCalls {
    void (*blinkCursor)(vt100base &emulator);
    void (*setSelectionEnd)(vt100base &emulator, int argument);
    int (*cellWidth)(const vt100base &emulator);
    int (*cellHeight)(const vt100base &emulator);
    int (*columns)(const vt100base &emulator);
    int (*rows)(const vt100base &emulator);
    int (*viewTop)(const vt100base &emulator);
    int (*emptyScrollbackLines)(const vt100base &emulator);
    // Closes the emulator, lets its cell arrays go and deletes it; false
    // when its close failed. `emulator` is null afterwards.
    bool (*release)(vt100base *&emulator);
};
void InstallEmulatorCalls(const EmulatorCalls &calls);
const EmulatorCalls &InstalledEmulatorCalls();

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
    // Closes and deletes the emulator with its screen arrays; false when
    // the emulator's close failed (it is deleted all the same).
    bool FreeEmulator();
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
