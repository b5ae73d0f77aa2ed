// The SSH engines' common face (front end, SSH-1, SSH-2): a terminal engine
// that can also run a command without terminal and forwards sockets.
#pragma once

#include "session/Termengine.h"

#include <cstdint>
#include <functional>

class SSHProtocol;
// Output of a command session without terminal; called once with no bytes
// when the command has started. `extended` marks the command's error output,
// which must not mix with what it writes to its standard output.
using SSHDataCallback = std::function<void(SSHProtocol *engine, const uint8_t *data, int length, bool extended)>;
// Pulls the session's input: `size` is in/out (at most what the engine can
// take), `buffer` receives a new[] buffer that the engine frees.
using SSHWriteCallback =
    std::function<void(SSHProtocol *engine, int &size, bool &endOfInput, bool &moreData, uint8_t *&buffer)>;

class SSHProtocol : public TermEngine, public ForwardedSockets {
public:
    bool IsSSH() const override { return true; }
    // Replaces the shell by a command; without a command the session's input
    // side ends.
    virtual void SetCommand(const QByteArray &command, SSHDataCallback onData, SSHWriteCallback onWrite,
                            bool wantPty) = 0;
    EndNote EndReason() const override { return endNote; }

    // What the user is told of a server that ended the connection with a
    // DISCONNECT: the name RFC 4253 gives its reason code (SSH-2; none for
    // SSH-1, -1) and the server's own words, shown as plain text.
    static QString ServerEndedText(int64_t code, const QByteArray &description);
    static constexpr const char *HostKeyNotAcceptedText =
        "The connection was not made because the server's host key was not accepted.";
    // A connection that ended before the log-in was through, without the
    // server saying why and without this side ending it.
    static constexpr const char *ClosedBeforeLogInText =
        "The server closed the connection before the log-in was complete.";

protected:
    EndNote endNote;
};
