// The Telnet connection engine: TCP directly or through a SOCKS proxy, the
// option negotiation, window size and terminal type reports, automatic
// log-in and the terminal emulator fed from the connection.
#pragma once

#include "platform/Sockets.h"
#include "protocols/Connector.h"
#include "session/Termengine.h"

#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <sys/socket.h>

class SocketHolder;
class TermWindow;

namespace TelnetState {
enum : int32_t {
    Data = 0,
    Iac = 1,
    Sb = 2,
    Will = 3,
    Wont = 4,
    Do = 5,
    Dont = 6,
    // Inside a subnegotiation, collecting its body up to IAC SE: of the
    // terminal type, of the terminal speed, of any other option.
    SbTtype = 7,
    SbTspeed = 8,
    Closed = 9,
    SbOther = 19,
    // After an IAC inside a subnegotiation.
    SbIac = 20,
};
}

namespace TelnetOption {
enum : uint8_t {
    Binary = 0,
    Echo = 1,
    SuppressGoAhead = 3,
    Status = 5,
    TerminalType = 24,
    WindowSize = 31,
    TerminalSpeed = 32,
};
}

// The first byte of a terminal type or speed subnegotiation (RFC 1091, 1079).
namespace TelnetSub {
enum : uint8_t { Is = 0, Send = 1 };
}

namespace TelnetCommand {
enum : uint8_t { SE = 240, NOP = 241, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255 };
}

// Bits of stateflags beyond the base's.
namespace TelnetFlag {
enum : uint32_t { NoLocalEcho = 0x1, WindowSizeAgreed = 0x2, SuppressGoAhead = 0x8 };
}

class Telnet : public TermEngine {
public:
    static constexpr int ReceiveBufferSize = 1536;
    static constexpr const char *TerminalSpeed = "256000,256000";
    static constexpr int PastePiece = 50;
    // The longest subnegotiation body that is looked at; a longer one is
    // passed over whole.
    static constexpr int SubnegotiationLimit = 256;
    // What a session shows when its SOCKS 4 proxy cannot reach the host's
    // IPv6 address: Telnet's own words, shorter than the SSH front end's.
    static constexpr const char *Socks4OnlyIPv4Text =
        "You've chosen to use a SOCKS proxy which supports SOCKS 4.  The host you are attempting to connect "
        "to has an IPv6 address.  SOCKS 4 only supports IPv4 addresses";

    // Takes the profile copy over. `window` is where the emulator draws; it
    // may be null (the emulator then only keeps the screen).
    Telnet(Interactor *interactor, _conprofile *profile, TermWindow *window = nullptr);
    ~Telnet() override;

    int32_t OnReadable(Protocol *&self) override;
    void OnWritable() override;
    void Connect(const addrinfo *addresses) override;
    void OnConnected() override;
    void Start() override;
    void SetTerminalSize(int pixelWidth, int pixelHeight) override;
    int32_t SendRaw(const uint8_t *bytes, int count) override;
    void Shutdown() override;
    void SendString(const char16_t *text) override;
    void CloseSockets() override;
    bool Finish() override;
    void SendKeepAlive() override;
    const sockaddr_storage *GetPeerAddress() override;
    bool IsReady() override;

    // Runs received bytes through the proxy reply reader and the Telnet
    // state machine, then the automatic log-in (OnReadable's work after the
    // read).
    void ProcessBytes(const uint8_t *data, size_t length);
    void SendIac(uint8_t command, uint8_t option);
    void RunPostConnectActions();

    // Inspection.
    platform::SOCKET Socket() const { return sock; }
    bool NegotiationSeen() const { return fixedSize; }
    size_t QueuedBlocks() const { return queue.size(); }
    int ScriptPosition() const { return scriptPosition; }
    int ScriptCount() const { return scriptCount; }
    // The terminal type of the emulator in use (0 linux, 1 vt100, 2 xterm).
    int EmulatorType() const { return emulatorType; }
    bool HasPendingSize() const { return pendingSize; }

protected:
    bool EchoesTyping() const override { return true; }

private:
    SocketHolder *Holder() const;
    void ProcessOption(int32_t verb, uint8_t option);
    void EndSubnegotiation();
    void FeedEmulator(const uint8_t *data, size_t length);
    void SendWindowSize();
    void AnswerTerminalType();
    void ReplaceEmulator(int type);
    void Paint();
    void FinishBySelf();
    void SendBytes(const QByteArray &bytes)
    {
        SendRaw(reinterpret_cast<const uint8_t *>(bytes.constData()), int(bytes.size()));
    }

    TermWindow *termWindow;
    platform::SOCKET sock = platform::INVALID_SOCKET;
    std::deque<QByteArray> queue;
    Connector connector;
    bool ready = false;
    int scriptCount = 0;
    int scriptPosition = 0;
    int pendingWidth = 0;
    int pendingHeight = 0;
    bool pendingSize = false;
    int emulatorType = 2;
    // What each side of every option is agreed to be (RFC 1143): an
    // option already in the asked state is not answered again.
    std::array<bool, 256> remoteEnabled{};
    std::array<bool, 256> localEnabled{};
    // The subnegotiation being read: its option, its body so far (IAC IAC
    // taken as one 255), and whether it is to be dropped (too long, or a
    // stray command inside).
    uint8_t subOption = 0;
    QByteArray subBody;
    bool subSpoilt = false;
};
