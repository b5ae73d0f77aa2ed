// Random bytes into the forwarding code of the SSH-2 engine, split at
// random points: FTP commands from the client (PORT), FTP replies from the
// server ("227 "), the X11 connection set-up and the built-in agent. None
// may read outside its buffers, hold more than its bounds or crash on a
// message cut in two. The first byte picks the path and the split step.
#include "core/Profile.h"
#include "protocols/Ssh2trans.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

// The server has accepted the user: the forwarding code is reachable, and
// its handlers are driven directly.
struct SSH2FuzzAccess {
    explicit SSH2FuzzAccess(SSH2 &engine) : c(engine.connection)
    {
        engine.auth.OnUserAuthSuccess();
        c.SendX11Req(0);
    }
    int AllocChannel(int32_t type, int32_t kind) { return c.AllocChannel(5, 0x100000, type, kind); }
    SSH2Channel *Channel(int slot) { return c.Slot(slot); }
    void ProcessFtpCommands(int slot) { c.ProcessFtpCommands(slot); }
    void OnRequestFailure() { c.OnRequestFailure(); }
    void OnRequestSuccess(sshinbuf &reply) { c.OnRequestSuccess(reply); }
    void WriteForwardData(int slot, const char *data, uint32_t n) { c.WriteForwardData(slot, data, n); }
    void AgentDispatch(int slot, const char *data, uint32_t n) { c.AgentDispatch(slot, data, n); }

    SSH2Connection &c;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int fds[2], target[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, target) != 0) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    for (int fd : {fds[0], fds[1], target[0], target[1]})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto *profile = new _conprofile;
    profile->host = "fuzz";
    profile->flags |= ProfileFlag::X11Forward | ProfileFlag::AgentForward;
    auto *engine = new SSH2(fds[0], nullptr, nullptr, nullptr, profile);
    SSH2FuzzAccess connection(*engine);

    const int path = data[0] & 3;
    // Channel kinds: FTP control (both directions), X11, agent.
    const int32_t types[] = {1, 1, 2, 3};
    const int32_t kinds[] = {1, 1, 3, 0};
    const int slot = connection.AllocChannel(types[path], kinds[path]);
    SSH2Channel *channel = connection.Channel(slot);
    channel->state = SSH2ChannelState::Open;
    channel->remoteMaxPacket = 32768;
    channel->localWindow = 0x7FFFFFFF;
    if (path != 3)
        channel->socket = target[0];

    size_t offset = 1;
    const size_t step = 1 + (data[0] >> 2);
    while (offset < size && engine->Channel(slot)) {
        const size_t n = std::min(step, size - offset);
        const char *piece = reinterpret_cast<const char *>(data + offset);
        switch (path) {
        case 0:
            connection.Channel(slot)->ftpLine.append(piece, qsizetype(n));
            connection.ProcessFtpCommands(slot);
            // A pending data forward is refused or granted by turns.
            if (engine->Channel(slot) && engine->Channel(slot)->state == SSH2ChannelState::FtpDataRequested) {
                if (n & 1) {
                    connection.OnRequestFailure();
                } else {
                    const uint8_t port[4] = {0, 0, 0x9C, 0x40};
                    sshinbuf reply(port, 4);
                    connection.OnRequestSuccess(reply);
                }
            }
            break;
        case 1:
        case 2: connection.WriteForwardData(slot, piece, uint32_t(n)); break;
        default: connection.AgentDispatch(slot, piece, uint32_t(n)); break;
        }
        offset += n;
        char sink[65536];
        for (int fd : {fds[1], target[1]})
            while (read(fd, sink, sizeof sink) > 0) {
            }
    }
    engine->Finish();
    delete engine;
    close(fds[0]);
    close(fds[1]);
    if (path == 3)
        close(target[0]);
    close(target[1]);
    return 0;
}
