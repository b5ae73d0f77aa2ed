// Base64 of key blobs and agent messages.
#include "core/Util.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

// Times encoding and decoding separately for 256 bytes and 64 KiB of data; both report throughput
// in raw bytes, not in characters of Base64 text.
static void Encode(benchmark::State &state)
{
    const QByteArray data(int(state.range(0)), 'k');
    for (auto _ : state) {
        size_t length = 0;
        char *text = Base64Encode(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()), &length);
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Encode)->Arg(256)->Arg(64 * 1024);

static void Decode(benchmark::State &state)
{
    // The argument is the decoded size: 256 bytes make 86 groups of four, so 344 characters are
    // read while 256 bytes are counted.
    const QByteArray text = QByteArray(int(state.range(0)), 'k').toBase64();
    for (auto _ : state) {
        size_t count = 0;
        uint8_t *bytes = Base64Decode(text.constData(), size_t(text.size()), &count);
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Decode)->Arg(256)->Arg(64 * 1024);
