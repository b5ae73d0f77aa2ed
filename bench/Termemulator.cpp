// Throughput of the terminal emulator on a stream like a busy session's:
// coloured listings, compiler output, full-screen redraws and plain text.
#include "session/Termtypexterm.h"

#include "core/Profile.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

namespace {

struct NoWindow : TermWindow {
    void Bell() override {}
    void SetStatusMessage(const QString &) override {}
    void ResizeForCells(int, int, int) override {}
};

std::string RealisticStream(size_t bytes)
{
    std::mt19937 rng(42);
    const char *words[] = {"main.cpp", "include", "warning:", "unused", "variable", "std::vector<int>", "return",
                           "drwxr-xr-x", "2026-12-16", "ssh", "build", "README.md", "0x7ffd", "héllo", "naïve",
                           "\xe2\x94\x80\xe2\x94\x80", "the", "quick", "brown", "fox"};
    std::string s;
    while (s.size() < bytes) {
        switch (rng() % 6) {
        case 0: // a coloured listing line
            s += "\033[01;34m" + std::string(words[rng() % 20]) + "\033[0m  \033[01;32m" + words[rng() % 20] +
                 "\033[0m\r\n";
            break;
        case 1: // a full-screen program repainting a status line
            s += "\033[24;1H\033[7m" + std::string(words[rng() % 20]) + "\033[K\033[m\033[" +
                 std::to_string(rng() % 24 + 1) + ";" + std::to_string(rng() % 80 + 1) + "H";
            break;
        case 2: // 256-colour prompt
            s += "\033[38;5;" + std::to_string(rng() % 256) + "muser@host\033[0m:~$ ";
            break;
        default: { // plain text lines of varying length
            const int n = int(rng() % 14) + 1;
            for (int i = 0; i < n; ++i) {
                s += words[rng() % 20];
                s += ' ';
            }
            s += "\r\n";
            break;
        }
        }
    }
    return s;
}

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
