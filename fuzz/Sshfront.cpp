// What a peer sends before any SSH packet: a SOCKS 4 or 5 proxy's replies
// (as the Telnet and SSH engines read them) and the server's version line
// with what follows it (the SSH front end picks protocol 1 or hands over to
// the SSH-2 engine). The first byte picks the mode; the rest arrives in
// pieces whose sizes the second byte seeds.
//   mode 0: SOCKS 4; 1: SOCKS 5 with a user name and password; 2: SOCKS 5
//   without; 3: the version exchange, bits 2-3 the profile's SSH version
//   (0 either, 1, 2), bit 4 the user's answer to "connect anyway".
#include "FuzzSupport.h"

#include "core/Profile.h"
#include "protocols/Socks.h"
#include "protocols/Ssh.h"
#include "protocols/Ssh2trans.h"
#include "tests/support/QuietInteractor.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace {

size_t Piece(uint32_t &seed)
{
    seed = seed * 1103515245u + 12345u;
    return 1 + (seed >> 16) % 64;
}

void Socks(int mode, bool ipv6, const uint8_t *data, size_t size, uint32_t seed)
{
    sockaddr_storage target{};
    if (ipv6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&target);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&target);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    SocksClient client(mode == 0 ? SocksClient::Version::Socks4 : SocksClient::Version::Socks5, target, 22,
                       mode == 1 ? QByteArray("user") : QByteArray(), mode == 1 ? QByteArray("secret") : QByteArray());
    if (!client.TargetUsable())
        return;
    int32_t state = 0;
    client.FirstRequest(state);
    size_t at = 0;
    while (at < size && IsSocksState(state)) {
        const size_t n = std::min(Piece(seed), size - at);
        size_t consumed = 0;
        QByteArray send;
        SocksClient::Refusal refusal;
        const SocksClient::Step step = client.Receive(state, data + at, n, consumed, send, refusal);
        if (consumed > n)
            std::abort();
        if (step != SocksClient::Step::NeedMore)
            return;
        if (consumed != n)
            std::abort(); // NeedMore takes every byte
        at += n;
    }
}

void VersionExchange(uint8_t mode, const uint8_t *data, size_t size, uint32_t seed)
{
    cvtest::QuietInteractor ui(nullptr, (mode & 0x10) ? ID::Yes : ID::No);
    _conprofile *profile = NewProfile(true);
    profile->host = "fuzz";
    profile->username = "user";
    profile->sshver = (mode >> 2) % 3;
    auto *engine = new SSH(&ui, false, profile);
    Protocol *self = engine;
    engine->Start();
    size_t at = 0;
    while (at < size) {
        const size_t n = std::min(Piece(seed), size - at);
        // After the hand-over the SSH-2 engine reads the rest.
        int32_t result;
        if (self == engine)
            result = engine->ProcessBytes(data + at, n, self);
        else
            result = static_cast<SSH2 *>(self)->ReceiveBytes(data + at, n);
        at += n;
        if (result != 0 || !self)
            break;
    }
    if (!self)
        return;
    self->Finish();
    delete self;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    cvfuzz::PrivateSettings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t mode = data[0];
    const uint32_t seed = data[1] * 2654435761u + 1;
    if ((mode & 3) == 3)
        VersionExchange(mode, data + 2, size - 2, seed);
    else
        Socks(mode & 3, mode & 0x20, data + 2, size - 2, seed);
    return 0;
}
