// Throughput of the terminal emulator on a stream like a busy session's
// (coloured listings, compiler output, full-screen redraws and plain text),
// and side by side with libvterm on four simpler streams, on the recorded
// sessions of everyday programs (tests/data/term) and on ncurses output in
// the C locale, which repeats characters with REP (bench/data).
#include "session/Termtypexterm.h"
#include "TermStream.h"

#include "core/Profile.h"

#include <benchmark/benchmark.h>
#include <vterm.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace benchdata;

namespace {

void BM_ReceiveStream(benchmark::State &state)
{
    const std::string stream = RealisticStream(4 << 20);
    NoWindow window;
    _conprofile profile;
    profile.flags |= ProfileFlag::UTF8;
    xterm term(&window, &profile);
    term.Start(TermStart{.scrollback = 5000, .lastRow = 49, .lastColumn = 159});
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
    term.Start(TermStart{.scrollback = 5000, .lastRow = 49, .lastColumn = 159});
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
    term.Start(TermStart{.scrollback = 5000, .lastRow = 49, .lastColumn = 199});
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

// ---------------------------------------------------------------------------
// Side by side with libvterm: the same streams, 80x24, fed in 4 KiB pieces
// (libvterm through its screen layer, ours through Receive with UTF-8 on).
// Each run times both on the thread's CPU clock and reports MB/s of each
// (from the fastest pass, which a busy machine disturbs least) and how many
// times faster ours is.

std::string PlainStream(std::mt19937 &rng, size_t bytes)
{
    static const char *const words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "ls",
                                        "make", "file", "build", "error", "main", "int", "void", "return", "a"};
    std::string s;
    while (s.size() < bytes) {
        const int n = 3 + int(rng() % 12);
        for (int i = 0; i < n; ++i) {
            if (i)
                s += ' ';
            s += words[rng() % std::size(words)];
        }
        s += "\r\n";
    }
    return s;
}

void Letters(std::mt19937 &rng, std::string &s, int lo, int hi)
{
    const int n = lo + int(rng() % unsigned(hi - lo + 1));
    for (int i = 0; i < n; ++i)
        s += char('a' + rng() % 26);
}

std::string SgrStream(std::mt19937 &rng, size_t bytes)
{
    static const int attrs[] = {0, 1, 4, 5, 7};
    std::string s;
    while (s.size() < bytes) {
        const int runs = 2 + int(rng() % 7);
        for (int i = 0; i < runs; ++i) {
            s += "\033[" + std::to_string(attrs[rng() % 5]) + ";3" + std::to_string(rng() % 8) + ";4" +
                 std::to_string(rng() % 8) + "m";
            Letters(rng, s, 1, 12);
        }
        s += "\033[0m\r\n";
    }
    return s;
}

std::string CursorStream(std::mt19937 &rng, size_t bytes)
{
    std::string s;
    while (s.size() < bytes) {
        s += "\033[" + std::to_string(1 + rng() % 24) + ";" + std::to_string(1 + rng() % 80) + "H";
        Letters(rng, s, 1, 20);
        s += "\033[K";
        const unsigned roll = rng() % 100;
        if (roll < 5) {
            s += "\033[2J";
        } else if (roll < 15) {
            const unsigned top = 1 + rng() % 12;
            const unsigned bottom = top + 1 + rng() % (24 - top);
            s += "\033[" + std::to_string(top) + ";" + std::to_string(bottom) + "r\033[" +
                 std::to_string(1 + rng() % 5) + "M\033[r";
        }
    }
    return s;
}

std::string Utf8Stream(std::mt19937 &rng, size_t bytes)
{
    // Latin letters, Greek, Cyrillic, box drawing and the euro sign.
    static const char *const chars[] = {"é", "ü", "ñ", "ç", "ø", "α", "β", "γ", "λ", "Ω", "ж", "щ", "Я", "д",
                                        "─", "│", "┌", "┘", "╬", "€"};
    std::string s;
    while (s.size() < bytes) {
        const int n = 10 + int(rng() % 61);
        for (int i = 0; i < n; ++i)
            s += chars[rng() % std::size(chars)];
        s += "\r\n";
    }
    return s;
}

// Frames drawn through the DEC special graphics set, as full-screen
// programs draw them in a locale without UTF-8: rows of a panel with its
// sides, text between them, and the frame's horizontal lines and tees.
std::string GraphicsStream(std::mt19937 &rng, size_t bytes)
{
    std::string s;
    while (s.size() < bytes) {
        const int row = 1 + int(rng() % 24);
        s += "\033[" + std::to_string(row) + ";1H";
        if (rng() % 4 == 0) {
            s += "\033(0tqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqnqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqu\033(B";
        } else {
            s += "\033(0x\033(B";
            s.append(size_t(10 + rng() % 28), char('a' + rng() % 26));
            s += "\033[" + std::to_string(row) + ";40H\033(0x\033(B";
            s.append(size_t(10 + rng() % 28), char('a' + rng() % 26));
            s += "\033[" + std::to_string(row) + ";80H\016\033)0x\017";
        }
    }
    return s;
}

// The files one after another, over and over, to the given size.
std::string Repeated(const std::vector<std::filesystem::path> &files, size_t bytes)
{
    std::string all;
    for (const auto &file : files) {
        std::ifstream in(file, std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    if (all.empty())
        return std::string(bytes, 'x');
    std::string s;
    while (s.size() < bytes)
        s += all;
    s.resize(bytes);
    return s;
}

// The recorded sessions (vim, less, tmux, htop, top, nano, mc, a shell, for
// each terminal type).
std::string RecordedStream(std::mt19937 &, size_t bytes)
{
    std::vector<std::filesystem::path> files;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::filesystem::path(CV_SOURCE_DIR) / "tests" / "data" / "term"))
        if (entry.path().extension() == ".rec")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return Repeated(files, bytes);
}

// ncurses programs in the C locale (dialog's menu, checklist, gauge and
// yes/no boxes, htop), where ncurses draws runs of one character with REP
// (bench/data/rep-C-xterm.rec, made by record.py beside it).
std::string RepStream(std::mt19937 &, size_t bytes)
{
    return Repeated({std::filesystem::path(CV_SOURCE_DIR) / "bench" / "data" / "rep-C-xterm.rec"}, bytes);
}

double ThreadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

constexpr size_t Piece = 4096;

void BM_VersusLibvterm(benchmark::State &state, std::string (*make)(std::mt19937 &, size_t))
{
    std::mt19937 rng(7);
    const std::string stream = make(rng, 4 << 20);

    NoWindow window;
    _conprofile profile;
    profile.flags |= ProfileFlag::UTF8;
    xterm term(&window, &profile);
    term.Start(TermStart{.scrollback = 1000, .lastRow = 23, .lastColumn = 79});

    VTerm *vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen *screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);

    QByteArray answers;
    double ours = 1e9, theirs = 1e9;
    for (auto _ : state) {
        double t0 = ThreadSeconds();
        for (size_t at = 0; at < stream.size(); at += Piece) {
            term.Receive(stream.data() + at, std::min(Piece, stream.size() - at), answers);
            answers.clear();
        }
        double t1 = ThreadSeconds();
        for (size_t at = 0; at < stream.size(); at += Piece)
            vterm_input_write(vt, stream.data() + at, std::min(Piece, stream.size() - at));
        double t2 = ThreadSeconds();
        ours = std::min(ours, t1 - t0);
        theirs = std::min(theirs, t2 - t1);
    }
    vterm_free(vt);
    const double mb = double(stream.size()) / 1e6;
    state.counters["ours_MBps"] = mb / ours;
    state.counters["libvterm_MBps"] = mb / theirs;
    state.counters["ratio"] = theirs / ours;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()) * 2);
}
BENCHMARK_CAPTURE(BM_VersusLibvterm, plain, PlainStream)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_VersusLibvterm, sgr, SgrStream)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_VersusLibvterm, cursor, CursorStream)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_VersusLibvterm, utf8, Utf8Stream)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_VersusLibvterm, recorded, RecordedStream)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_VersusLibvterm, graphics, GraphicsStream)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_VersusLibvterm, rep, RepStream)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace
