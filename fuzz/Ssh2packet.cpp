// Random bytes into the SSH-2 packet reader: framing, the dispatcher and the
// message handlers must reject anything malformed without reading outside
// the packet. The first byte picks a state: before any keys, or with a
// cipher, MAC and compression already active.
#include "core/Profile.h"
#include "protocols/Ssh2trans.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    auto *profile = new _conprofile;
    profile->host = "fuzz";
    auto *engine = new SSH2(fds[0], nullptr, nullptr, nullptr, profile);
    if (data[0] & 1) {
        // Keys as after a key exchange: AES-CTR, HMAC-SHA1, zlib.
        SSH2Algorithms &p = engine->Pending();
        p.cipherSend = p.cipherReceive = 13;
        p.macSend = p.macReceive = 0;
        p.compressionSend = p.compressionReceive = (data[0] & 2) ? 0 : 2;
        engine->ActivateSend();
        engine->ActivateReceive();
    }
    // Feed in pieces so that partial packets are exercised too.
    size_t offset = 1;
    const size_t step = 1 + (data[0] >> 2);
    while (offset < size) {
        const size_t n = std::min(step * 37, size - offset);
        if (engine->ReceiveBytes(data + offset, n) != 0)
            break;
        offset += n;
    }
    engine->Finish();
    delete engine;
    close(fds[0]);
    close(fds[1]);
    return 0;
}
