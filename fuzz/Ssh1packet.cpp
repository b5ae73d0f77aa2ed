// Random bytes into the SSH-1 client after the version exchange: packet
// framing, CRC, inflate and the message dispatch must turn down anything
// malformed without reading outside the packet. The first byte picks the
// engine's state, whether a cipher (fixed key) and compression are on, and
// whether the rest is raw stream bytes or messages (a length byte and the
// payload) that are framed here with a valid CRC, so that the dispatch sees
// every message type in every state.
#include "core/Profile.h"
#include "protocols/Ssh.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    _conprofile *profile = NewProfile(true);
    profile->host = "fuzz";
    profile->sshver = 1;
    auto *engine = new SSH(nullptr, false, profile);
    engine->SetCommand("true", nullptr, nullptr, false);
    Protocol *self = engine;
    static const char line[] = "SSH-1.5-fuzz\n";
    engine->Start();
    engine->ProcessBytes(reinterpret_cast<const uint8_t *>(line), sizeof line - 1, self);
    // States 0 and 2 to 9.
    static const int states[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    engine->state = states[data[0] % 10];
    // Both key halves equal: RC4 sends with one and receives with the other.
    uint8_t key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = uint8_t(i % 16);
    static const int ciphers[] = {2, 3, 5, 6};
    SSH1Packets framer;
    if (data[0] & 0x10) {
        engine->Packets().SetCipher(ciphers[(data[0] >> 5) & 3], key);
        framer.SetCipher(ciphers[(data[0] >> 5) & 3], key);
    }
    if (data[0] & 0x80) {
        engine->Packets().StartCompression(6);
        framer.StartCompression(6);
    }
    size_t offset = 1;
    if (data[0] & 0x08) {
        while (offset < size) {
            const size_t n = std::min<size_t>(data[offset], size - offset - 1);
            QByteArray wire;
            const QByteArray payload(reinterpret_cast<const char *>(data + offset + 1), qsizetype(n));
            offset += n + 1;
            if (payload.isEmpty() || !framer.Build(payload, wire))
                continue;
            if (engine->ProcessBytes(reinterpret_cast<const uint8_t *>(wire.constData()), size_t(wire.size()),
                                     self) != 0)
                break;
        }
        offset = size;
    }
    while (offset < size) {
        const size_t n = std::min<size_t>(61, size - offset);
        if (engine->ProcessBytes(data + offset, n, self) != 0)
            break;
        offset += n;
    }
    engine->Finish();
    delete engine;
    return 0;
}
