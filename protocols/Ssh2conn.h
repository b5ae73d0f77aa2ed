// The connection layer of one SSH-2 connection (RFC 4254): the channel
// table, flow control, the session channel with its terminal, shell or
// command, and the forwards (local, remote, X11, agent, FTP). It sends
// through its client, as the transport's client does, and asks the user
// through the engine's interactor; the engine hands it the messages from 80
// on once the user is authenticated.
#pragma once

#include "platform/Sockets.h"
#include "protocols/Ssh2auth.h"
#include "protocols/Sshbuf.h"
#include "protocols/Sshprotocol.h"

#include <QByteArray>

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <vector>

class Interactor;
class SSH2Transport;
class vt100base;
struct _conprofile;
struct addrinfo;

// One channel of the connection protocol; its local number is its slot.
struct SSH2Channel {
    int32_t type = 0;        // 0 session, 1 forwarded TCP, 2 X11, 3 agent
    int32_t forwardKind = 0;
    int32_t lookupId = 0;
    int32_t local = 0;
    uint32_t remote = 0xFFFFFFFFu;
    uint32_t localWindow = 0x20000;
    uint32_t remoteWindow = 0;
    uint32_t remoteMaxPacket = 0;
    bool eofPending = false;
    bool readingPaused = false;
    bool shutdownPending = false;
    // State 13 with the CLOSE still waiting behind queued data.
    bool closePending = false;
    int32_t state = 0;
    uint16_t targetPort = 0;
    platform::SOCKET socket = platform::INVALID_SOCKET;
    QByteArray socketOutput;
    QByteArray queued;
    QByteArray ftpLine;
    // Bytes from the server not yet handled: a partial agent message, or
    // the X11 connection set-up until it has wholly arrived.
    QByteArray reply;
    // A send to the socket failed: what the server sends is dropped.
    bool socketDead = false;
    // The socket holds back bytes from the server: no window adjusts.
    bool socketFull = false;
    // The server closed the channel while bytes for the socket wait; the
    // record goes once they are out.
    bool serverClosed = false;
    // X11: the set-up with the fake cookie has been checked and passed on.
    bool x11SetupDone = false;
    // FTP control: how often the server refused the data forward of the
    // PORT now waiting.
    int ftpRetries = 0;
};

// States of a channel.
namespace SSH2ChannelState {
enum : int32_t {
    Opening = 0, Resolving = 1, Connecting = 2, X11Requested = 3, PtyRequested = 4, ShellRequested = 5,
    AgentRequested = 6, ExecRequested = 7, Open = 8, FtpDataRequested = 9, SocketFull = 10, EofSent = 11,
    SocketShutdown = 12, CloseSent = 13,
};
}

class SSH2Connection : public SSH2Messages {
public:
    // The engine below and beside the connection layer.
    class Client {
    public:
        virtual ~Client() = default;
        // Sends one message (number and fields; `tail` appended when
        // given) through the transport.
        virtual bool SendPacket(const sshbuf &message, const uint8_t *tail, uint32_t tailLength) = 0;
        // Records a failure number unless one is recorded already; false.
        virtual bool Fail(int number) = 0;
        // The last channel is gone: the connection ends from this side.
        virtual bool CloseConnection() = 0;
        // The server broke the protocol: the connection ends at once.
        virtual void AbortConnection(uint32_t reason) = 0;
        // The session's output reached the screen: paint, and answer the
        // login script's prompts.
        virtual void SessionOutputShown(size_t length) = 0;
        // Pasted text is on its way: the view shows the newest lines.
        virtual void ShowBottom() = 0;
        // Takes bytes of the message being handled for `socket`, to come
        // back through WriteGathered with the rest of the run they arrived
        // in; false (nothing taken) when they cannot wait where they are.
        virtual bool Gather(platform::SOCKET socket, const char *data, uint32_t length) = 0;
        // `size` more bytes of channel input wait for the end of a key
        // exchange; false (the connection ends) past the bound of what an
        // exchange may hold back.
        virtual bool HoldForExchange(uint64_t size) = 0;
    };

    static constexpr uint32_t ChannelWindow = 0x20000;
    // The largest data packet this side takes, as every open and
    // confirmation says; it and its framing fit the transport's input. It is
    // also OpenSSH's own: a server that re-keys after a data limit counts
    // the whole length of its next packet against that limit, and re-keys
    // the more often the larger the packets it may send.
    static constexpr uint32_t OwnMaxPacket = 32768;
    // The largest data packet this side sends, whatever the peer allows.
    static constexpr uint32_t MaxChannelPacket = 32768;
    // A peer's maximum packet below this cannot carry data sensibly.
    static constexpr uint32_t MinChannelPacket = 64;
    static constexpr int PastePiece = 255;
    // Agent messages longer than this close the channel.
    static constexpr uint32_t MaxAgentMessage = 256 * 1024;

    // The references are the engine's own: itself (what the socket holder
    // and the command callbacks know), its profile, interactor and
    // emulator, the transport (asked about its queue, never sent through),
    // the server's deviation bits, whether the engine is finished, whether
    // the session runs a shell, the failure record (an agent signature that
    // fails is the request's failure, not the connection's), the server's
    // address, and authentication, whose keys the agent forward signs with.
    SSH2Connection(Client &client, SSHProtocol &engine, _conprofile *const &profile, Interactor *const &interactor,
                   vt100base *const &emulator, const SSH2Transport &transport, const uint32_t &compatibility,
                   const bool &finished, bool &shellWanted, int32_t &firstFailure,
                   const sockaddr_storage &peerAddress, SSH2UserAuth &signer);
    SSH2Connection(const SSH2Connection &) = delete;
    SSH2Connection &operator=(const SSH2Connection &) = delete;

    // Once the user is authenticated: the forwards, then the session.
    bool Start();
    // Takes the messages from 80 on; `handled` cleared for a number it
    // does not know.
    bool OnMessage(uint8_t number, sshinbuf &in, bool &handled);
    // After each message: windows the engine has room for again.
    bool TopUpWindows();
    // The transport's queue has drained: the command's input may flow.
    void OnQueueDrained();
    // The new send keys are in use: what the channels held back while the
    // keys changed goes out, and their local sources are read again.
    bool ResumeAfterKeyExchange();
    bool HasOpenChannel() const;

    // --- The engine's operations on the session and its forwards ---
    void SetCommand(const QByteArray &command, SSHDataCallback onData, SSHWriteCallback onWrite, bool wantPty);
    void SetTerminalSize(int pixelWidth, int pixelHeight);
    int32_t SendRaw(const uint8_t *bytes, int count);
    void SendString(const char16_t *text);
    bool TakesTyping();
    void SendTyped(const QByteArray &bytes);
    void OnListenerAccept(int socket);
    void OnForwardResolved(int lookupId, const addrinfo *addresses, int error);
    void OnForwardWritable(int socket);
    // Bytes the transport gathered for `socket` during a run of messages:
    // one send where the socket takes them; what it does not take waits
    // for the socket as other channel data does.
    void WriteGathered(platform::SOCKET socket, const iovec *pieces, int count);
    void OnForwardReadable(int socket);
    void OnForwardClosed(int socket, int error);
    void OnForwardConnected(int socket, int error);
    // Closes every open channel (the engine is shut down).
    void CloseChannels();
    // Closes the forwarded sockets and the listeners.
    void CloseSockets();
    // Closes what is still open on a connection that can still send (the
    // engine is released).
    void SendFinalCloses();
    // Drops the channel table and the command callbacks.
    void Clear();

    // Bytes queued on the session channel plus the socket's output queue.
    uint32_t GetUnsentByteCount() const;

    // FTP lines. A command line's first word in upper case.
    static QByteArray FtpCommandWord(const QByteArray &line);
    // Where a line ends (one past its CR, LF or CR LF); -1 without one.
    static qsizetype FtpLineEnd(const QByteArray &text);
    // Six comma-separated numbers 0-255 from the first digit at or after
    // `from`.
    static bool ParseFtpNumbers(const QByteArray &text, qsizetype from, uint8_t numbers[6]);

    // State visible to the engine and to tests.
    int ChannelCount() const { return int(channels.size()); }
    const SSH2Channel *Channel(int slot) const { return Slot(slot); }
    int ListenerCount() const { return int(listeners.size()); }
    const QByteArray &X11FakeCookie() const { return x11Cookie; }

private:
    friend struct SSH2FuzzAccess;

    bool SendPacket(const sshbuf &message, const uint8_t *tail = nullptr, uint32_t tailLength = 0)
    {
        return client.SendPacket(message, tail, tailLength);
    }
    bool Fail(int number) { return client.Fail(number); }
    bool CloseConnection() { return client.CloseConnection(); }
    void AbortConnection(uint32_t reason) { client.AbortConnection(reason); }

    // Channels and the session (Ssh2chan.cpp).
    int AllocChannel(uint32_t remote, uint32_t remoteWindow, int32_t type, int32_t forwardKind);
    bool SendChannelOpenSession();
    bool SendChannelOpenConfirmation(int slot);
    bool SendChannelOpenFailure(uint32_t remote, uint32_t reason);
    bool SendWindowAdjust(int slot, uint32_t bytes);
    bool SendChannelData(int slot, const uint8_t *bytes, int length);
    bool SendChannelEof(int slot);
    bool SendChannelClose(int slot);
    bool SendChannelFailure(int slot);
    bool SendPtyReq(int slot);
    bool SendShell(int slot);
    bool SendExec(int slot, const QByteArray &command);
    bool SendWindowChange(int slot, uint32_t columns, uint32_t rows);
    bool OnChannelOpen(sshinbuf &in);
    bool OnGlobalRequest(sshinbuf &in);
    bool OnChannelOpenConfirmation(sshinbuf &in);
    bool OnChannelOpenFailure(sshinbuf &in);
    bool OnWindowAdjust(sshinbuf &in);
    bool OnChannelData(sshinbuf &in);
    bool OnChannelExtendedData(sshinbuf &in);
    bool OnChannelEof(sshinbuf &in);
    bool OnChannelClose(sshinbuf &in);
    bool OnChannelRequest(sshinbuf &in);
    bool OnChannelSuccess(sshinbuf &in);
    bool OnChannelFailure(sshinbuf &in);
    bool DeliverChannelData(int slot, sshinbuf &in, bool extended);
    bool FlushPendingChannelData(int slot);
    bool PumpWriteCallback(int slot);
    // The requests before "pty-req" ("x11-req", then the agent's), then
    // the terminal, shell or command.
    bool ContinueSessionRequests(int slot);

    // Forwarding (Ssh2fwd.cpp).
    // Listens for a local forward; the bound port (0 when it failed).
    uint16_t OpenListener(int forwardIndex, uint16_t port);
    bool StartLocalForwards();
    bool StartRemoteForwards();
    bool SendTcpipForward(uint16_t port, bool wantReply);
    bool OpenForwardedTcpipChannel(sshinbuf &in, uint32_t sender, uint32_t window, uint32_t maxPacket);
    bool OpenX11Channel(sshinbuf &in, uint32_t sender, uint32_t window, uint32_t maxPacket);
    bool OpenAgentChannel(uint32_t sender, uint32_t window, uint32_t maxPacket);
    bool ConnectForwardTarget(int slot, const addrinfo *address);
    bool SendX11Req(int slot);
    bool SendAgentReq(int slot);
    // Server data for a forwarded socket.
    bool WriteForwardData(int slot, const char *data, uint32_t length);
    bool WriteToSocket(int slot, const char *data, uint32_t length);
    bool CheckX11Setup(int slot, const char *data, uint32_t length);
    bool OnForwardEof(int slot);
    // A channel the server closed while bytes for its socket waited: gone
    // now that they are out (or can never be); the connection ends with its
    // last channel.
    void FreeServerClosedChannel(int slot);
    // Reads the socket into the channel until it is empty or the channel
    // starts queueing.
    bool PumpForwardSocket(int slot);
    // FTP control forwards: commands from the socket (PORT rewritten) and
    // replies from the server ("227 " rewritten).
    bool ProcessFtpCommands(int slot);
    bool RewriteFtpPassiveReply(int slot, const char *data, uint32_t length);
    bool OnRequestSuccess(sshinbuf &in);
    bool OnRequestFailure();
    // Gives up a data forward the server will not make: the client gets an
    // FTP error for its PORT, and the server nothing.
    bool AbandonFtpDataForward(int forwardIndex);
    // FTP data forwards serve one data connection each: a passive-mode
    // listener is closed, and the server's listener for an active-mode one
    // cancelled, once it is used, replaced by a newer one of the same
    // control channel, or its control channel is gone.
    void CloseFtpListener(size_t index);
    void CloseFtpListeners(int controlSlot);
    bool CancelFtpRemoteForward(int forwardIndex);
    bool CancelFtpRemoteForwards(int controlSlot, bool controlGone);
    void EndFtpDataForwards(int controlSlot);
    // The control channel of a data forward whose server answer is still
    // to come, once that channel is gone.
    static constexpr uint32_t NoFtpControl = 0xFFFFFFFFu;
    // Lines longer than this are passed on as they are.
    static constexpr qsizetype MaxFtpLine = 4096;
    static constexpr int MaxFtpRetries = 32;
    bool AgentDispatch(int slot, const char *data, uint32_t length);
    bool AgentVersionReply(int slot, sshinbuf &body);
    bool AgentListIdentities(int slot);
    bool AgentSign(int slot, sshinbuf &body);
    bool AgentSendFailure(int slot, uint32_t code);
    bool AgentSend(int slot, const sshbuf &message);
    // The forwarded socket's channel slot; -1 when none.
    int ForwardSlot(platform::SOCKET socket) const;
    SSH2Channel *Slot(int slot) const
    {
        return slot >= 0 && slot < int(channels.size()) ? channels[size_t(slot)].get() : nullptr;
    }
    // The channel a message names by its recipient number; null (with the
    // failure recorded) when none.
    SSH2Channel *RecipientChannel(sshinbuf &in, int failure);
    void FreeChannel(int slot);
    bool SendChannelPacket(SSH2Channel &channel, const uint8_t *bytes, uint32_t length);
    int SessionSlot() const;

    Client &client;
    SSHProtocol &engine;
    _conprofile *const &profile;
    Interactor *const &interactor;
    vt100base *const &emulator;
    const SSH2Transport &transport;
    const uint32_t &compatibility;
    const bool &finished;
    bool &shellWanted;
    int32_t &firstFailure;
    const sockaddr_storage &peerAddress;
    // Signs for the agent forward.
    SSH2UserAuth &auth;

    // The channel table, the session's command and its callbacks, and the
    // terminal size.
    std::vector<std::unique_ptr<SSH2Channel>> channels;
    QByteArray command;
    bool haveCommand = false;
    SSHDataCallback dataCallback;
    SSHWriteCallback writeCallback;
    bool wantPty = false;
    bool inWritePump = false;
    bool pendingSize = false;
    int pendingWidth = 0;
    int pendingHeight = 0;

    // Forwarding: the listeners of local forwards with the index of the
    // forward each serves, and the fake X11 cookie sent in "x11-req".
    std::vector<platform::SOCKET> listeners;
    std::vector<int> listenerForward;
    QByteArray x11Cookie;
    // The server granted "x11-req" and the agent request: only then does it
    // get to open such channels.
    bool x11Granted = false;
    bool agentGranted = false;
};
