// What the runner of a command session without terminal (the SCP engine)
// may ask of the SSH engine that runs the command, whichever protocol
// version the connection turned out to speak.
#pragma once

#include <cstdint>

class Protocol;

class SSHCommandSession {
public:
    // Bytes of the command's input the engine has taken but not yet put on
    // the wire.
    virtual uint64_t UnsentInput() const = 0;

    // The command session `engine` runs; null for an engine that keeps no
    // account of its unsent input.
    static const SSHCommandSession *Of(const Protocol *engine);

protected:
    ~SSHCommandSession() = default;
};
