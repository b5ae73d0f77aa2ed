// Throughput of the SSH-2 packet ciphers and MACs on 32 KiB packets.
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Pushes one 32 KiB buffer through a cipher or a MAC again and again, with the benchmark argument
// choosing the algorithm. Keys are set up once before the timed loop, so only the per-packet work
// counts, and an algorithm whose Init fails is reported as an error.
constexpr size_t PacketSize = 32768;

void CipherThroughput(benchmark::State &state)
{
    const int position = static_cast<int>(state.range(0));
    // Maps a place in CipherNames to the code Init takes; the two part at the end, where position
    // 13 means code 15. The table's 16 entries must match DenseRange(0, 15).
    static const int codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 14, 13};
    const int type = codes[position];
    state.SetLabel(SSH2::CipherNames()[position]);
    uint8_t key[64], iv[64];
    for (int i = 0; i < 64; ++i)
        key[i] = iv[i] = static_cast<uint8_t>(i * 7 + 1);
    SSH2Cipher cipher;
    if (!cipher.Init(type, true, key, iv)) {
        state.SkipWithError("cipher not available");
        return;
    }
    std::vector<uint8_t> data(PacketSize, 0x5A);
    for (auto _ : state) {
        cipher.Crypt(data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t(PacketSize));
}
BENCHMARK(CipherThroughput)->DenseRange(0, 15);

void MacThroughput(benchmark::State &state)
{
    const int type = static_cast<int>(state.range(0));
    state.SetLabel(SSH2::MacNames()[type]);
    uint8_t key[64] = {1, 2, 3};
    SSH2Mac mac;
    if (!mac.Init(type, key, 0)) {
        state.SkipWithError("MAC not available");
        return;
    }
    std::vector<uint8_t> data(PacketSize, 0xA5);
    uint8_t out[64];
    uint32_t sequence = 0;
    for (auto _ : state) {
        // The sequence number advances with each call, as it does from packet to packet.
        mac.Compute(sequence++, data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t(PacketSize));
}
BENCHMARK(MacThroughput)->DenseRange(0, 6);

} // namespace
