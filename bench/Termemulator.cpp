// Throughput of the terminal emulator on a stream like a busy session's:
// coloured listings, compiler output, full-screen redraws and plain text.
#include "session/Termtypexterm.h"
#include "TermStream.h"

#include "core/Profile.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace benchdata;

namespace {

void BM_ReceiveStream(benchmark::State &state)
{
    const std::string stream = RealisticStream(4 << 20);
    NoWindow window;
    _conprofile profile;
    profile.flags |= ProfileFlag::UTF8;
    xterm term(&window, &profile);
    term.Start(true, 5000, false, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, false, 0, 49, 159);
    QByteArray answers;
    for (auto _ : state) {
        term.Receive(stream.data(), stream.size(), answers);
        answers.clear();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_ReceiveStream)->Unit(benchmark::kMillisecond);

void BM_ReceiveByteByByte(benchmark::State &state)
{
    const std::string stream = RealisticStream(1 << 20);
    NoWindow window;
    _conprofile profile;
    profile.flags |= ProfileFlag::UTF8;
    xterm term(&window, &profile);
    term.Start(true, 5000, false, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, false, 0, 49, 159);
    for (auto _ : state) {
        for (unsigned char c : stream)
            benchmark::DoNotOptimize(term.ReceiveByte(c));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_ReceiveByteByByte)->Unit(benchmark::kMillisecond);

void BM_ScrollFullScreen(benchmark::State &state)
{
    NoWindow window;
    _conprofile profile;
    xterm term(&window, &profile);
    term.Start(true, 5000, false, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, false, 0, 49, 199);
    const std::string lines = [] {
        std::string s;
        for (int i = 0; i < 10000; ++i)
            s += "\n";
        return s;
    }();
    QByteArray answers;
    for (auto _ : state)
        term.Receive(lines.data(), lines.size(), answers);
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_ScrollFullScreen)->Unit(benchmark::kMicrosecond);

} // namespace
