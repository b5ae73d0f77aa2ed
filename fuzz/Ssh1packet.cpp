// Random bytes into the SSH-1 client after the version exchange: packet
// framing, CRC, inflate and the message dispatch must turn down anything
// malformed without reading outside the packet. The first byte picks the
// engine's state and whether a cipher (fixed key) and compression are on.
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
    if (data[0] & 0x10) {
        uint8_t key[32];
        for (int i = 0; i < 32; ++i)
            key[i] = uint8_t(i);
        static const int ciphers[] = {2, 3, 5, 6};
        engine->Packets().SetCipher(ciphers[(data[0] >> 5) & 3], key);
    }
    if (data[0] & 0x80)
        engine->Packets().StartCompression(6);
    size_t offset = 1;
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
