// The serial engine on a real line (two pseudo-terminals joined by socat):
// 64 MiB of mixed terminal output from the far end into engine and emulator,
// next to a plain read loop on the same line and the emulator's own bulk
// receive; and the round trip of a key echoed by the far end, next to the
// same round trip of a plain write and read.
#include "TermStream.h"
#include "support/SerialPair.h"
#include "support/TelnetRig.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "platform/SerialPort.h"
#include "protocols/Serial.h"
#include "session/Termtypexterm.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace benchdata;

namespace {

constexpr size_t StreamSize = size_t(64) << 20;
// Samples per side of the echo benchmark: enough that the 99th percentile rests on about twenty
// slower trips rather than on a single outlier.
constexpr int RoundTrips = 2000;

// QCoreApplication keeps references to argc and argv, so these are static like the application
// itself. The first call constructs it, which is why both benchmarks call this before they make an
// engine.
QCoreApplication &App()
{
    static int argc = 1;
    static char name[] = "bench_Serial";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

_conprofile *BenchProfile(const QString &port)
{
    _conprofile *p = NewProfile(true);
    p->protocol = Protocols::Serial;
    p->serialport = port;
    // The same rate that the plain loops hand to ConfigureSerialPort, so the engine and its
    // yardstick ask for the same line speed.
    p->baudrate = 115200;
    p->terminaltype = 2;
    // The far end echoes, as a shell does.
    p->flags = ProfileFlag::NoLocalEcho | ProfileFlag::UTF8;
    return p;
}

// Writes the whole stream into the far end from its own thread.
std::thread FarWriter(int far, const std::string &data)
{
    // The thread only borrows the string, so the caller has to keep it alive until it has joined
    // the thread.
    return std::thread([far, &data] {
        size_t at = 0;
        while (at < data.size()) {
            const ssize_t n = ::write(far, data.data() + at, std::min<size_t>(65536, data.size() - at));
            if (n > 0) {
                // A write may take less than it was offered; only what was accepted moves the
                // offset, so the rest goes out in the next turn.
                at += size_t(n);
            } else {
                // Nothing was taken: wait for room, up to 100 ms at a time, then offer the same
                // bytes again.
                pollfd p{far, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    });
}

// Sends back every byte the far end receives until told to stop.
std::thread FarEcho(int far, std::atomic<bool> &stop)
{
    return std::thread([far, &stop] {
        char buffer[256];
        while (!stop.load()) {
            // The 20 ms limit lets the loop look at the stop flag even when no byte arrives, so a
            // join after setting it returns soon.
            pollfd p{far, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) {
                const ssize_t n = ::read(far, buffer, sizeof buffer);
                if (n > 0)
                    (void)!::write(far, buffer, size_t(n));
            }
        }
    });
}

double MiBps(size_t bytes, double seconds) { return double(bytes) / double(1 << 20) / seconds; }

// Opens the port itself and returns 0 if that fails, which the caller's ratios check before
// dividing.
double PlainReadLoop(const QString &port, int far, const std::string &data)
{
    int error = 0;
    const int fd = platform::OpenSerialPort(port, error);
    if (fd < 0)
        return 0;
    platform::ConfigureSerialPort(fd, {115200, 8, 0, 1, 0});
    QElapsedTimer clock;
    clock.start();
    std::thread writer = FarWriter(far, data);
    // As large as the engine's own reads, so that the comparison doesn't turn on buffer size.
    std::vector<char> buffer(SerialThreadIn::ReadSize);
    size_t got = 0;
    // A terminal line gives no end-of-data mark here, so the byte count alone ends the loop.
    while (got < data.size()) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1000);
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0)
            got += size_t(n);
    }
    // Taken before the join, so that winding up the writer thread isn't counted.
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    writer.join();
    // The engine opens the same port next, so this descriptor is released first.
    platform::CloseSerialPort(fd);
    return MiBps(data.size(), seconds);
}

// Runs the event loop on the calling thread while the writer feeds the far end; the chunk hook
// counts bytes and so decides when to stop. The interactor is declared before the engine, so it is
// destroyed after it.
double EngineReceive(const QString &port, int far, const std::string &data)
{
    cvtest::EngineInteractor ui(nullptr);
    Serial engine(&ui, BenchProfile(port));
    engine.Start();
    size_t got = 0;
    engine.onChunk = [&got](const QByteArray &chunk) { got += size_t(chunk.size()); };
    QElapsedTimer clock;
    clock.start();
    std::thread writer = FarWriter(far, data);
    while (got < data.size())
        App().processEvents(QEventLoop::WaitForMoreEvents);
    // The last chunk has been through the terminal when processEvents returns.
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    writer.join();
    engine.Finish();
    return MiBps(data.size(), seconds);
}

// The upper bound without any line or thread: the same bytes go straight into a terminal, in
// slices of the engine's read size, the last one cut to what remains.
double EmulatorBulk(const std::string &data)
{
    NoWindow window;
    _conprofile profile;
    profile.flags |= ProfileFlag::UTF8;
    xterm term(&window, &profile);
    TermStart start;
    start.scrollback = Options::Get().ScrollbackAmount;
    start.newline = true;
    term.Start(start);
    QByteArray answers;
    QElapsedTimer clock;
    clock.start();
    for (size_t at = 0; at < data.size(); at += SerialThreadIn::ReadSize)
        term.Receive(data.data() + at, std::min(SerialThreadIn::ReadSize, data.size() - at), answers);
    return MiBps(data.size(), double(clock.nsecsElapsed()) / 1e9);
}

void BM_SerialReceive64MiB(benchmark::State &state)
{
    App();
    // Cut to the target length, since the generator may run past it; every rate is computed from
    // the resulting size.
    const std::string data = RealisticStream(StreamSize).substr(0, StreamSize);
    cvtest::SerialPair pair;
    if (!pair.Start()) {
        state.SkipWithError("socat could not join two pseudo-terminals");
        return;
    }
    double plain = 0, engine = 0, emulator = 0;
    for (auto _ : state) {
        plain = PlainReadLoop(pair.Port(), pair.Far(), data);
        engine = EngineReceive(pair.Port(), pair.Far(), data);
        emulator = EmulatorBulk(data);
    }
    state.counters["plain_MiBps"] = plain;
    state.counters["engine_MiBps"] = engine;
    state.counters["emulator_MiBps"] = emulator;
    state.counters["engine_vs_plain"] = plain > 0 ? engine / plain : 0;
    state.counters["engine_vs_emulator"] = emulator > 0 ? engine / emulator : 0;
    // Bytes pass both the line and the emulator, so the slower of the two is the fairer measure.
    // With plain 400, emulator 100 and engine 80 MiB/s, the ratios are 0.2, 0.8 and 0.8.
    state.counters["engine_vs_smaller"] = std::min(plain, emulator) > 0 ? engine / std::min(plain, emulator) : 0;
}
// The iteration's time covers all three runs together; the separate results are in the counters.
BENCHMARK(BM_SerialReceive64MiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

struct Spread {
    double median;
    double p99;
};

// Takes a copy to sort, and needs at least one sample. For 2000 samples the median is element 1000
// and p99 element 1980, with 19 larger ones after it.
Spread Summarise(std::vector<double> micros)
{
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

void BM_SerialKeyEcho(benchmark::State &state)
{
    App();
    cvtest::SerialPair pair;
    if (!pair.Start()) {
        state.SkipWithError("socat could not join two pseudo-terminals");
        return;
    }
    std::atomic<bool> stop{false};
    // One echo thread serves both halves, so the plain and the engine trips meet the same far end.
    std::thread echo = FarEcho(pair.Far(), stop);
    Spread plain{}, engine{};
    for (auto _ : state) {
        {
            int error = 0;
            const int fd = platform::OpenSerialPort(pair.Port(), error);
            platform::ConfigureSerialPort(fd, {115200, 8, 0, 1, 0});
            std::vector<double> times;
            for (int i = 0; i < RoundTrips; ++i) {
                const auto start = std::chrono::steady_clock::now();
                (void)!::write(fd, "x", 1);
                char c = 0;
                // Repeats until the echoed byte is in hand, so only one byte is ever under way and
                // each sample is one full trip.
                for (;;) {
                    pollfd p{fd, POLLIN, 0};
                    ::poll(&p, 1, 1000);
                    if (::read(fd, &c, 1) == 1)
                        break;
                }
                times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                                    .count());
            }
            platform::CloseSerialPort(fd);
            plain = Summarise(times);
        }
        {
            cvtest::EngineInteractor ui(nullptr);
            Serial serial(&ui, BenchProfile(pair.Port()));
            serial.Start();
            size_t got = 0;
            serial.onChunk = [&got](const QByteArray &chunk) { got += size_t(chunk.size()); };
            std::vector<double> times;
            for (int i = 0; i < RoundTrips; ++i) {
                // The count before sending; any growth beyond it is taken as the echo of this key.
                const size_t before = got;
                const auto start = std::chrono::steady_clock::now();
                serial.SendChar('x', 1);
                while (got == before)
                    App().processEvents(QEventLoop::WaitForMoreEvents);
                times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                                    .count());
            }
            serial.Finish();
            engine = Summarise(times);
        }
    }
    // The flag comes first, as the echo thread ends on nothing else; joining here also keeps it
    // from outliving the pair and the flag it uses.
    stop = true;
    echo.join();
    state.counters["plain_median_us"] = plain.median;
    state.counters["plain_p99_us"] = plain.p99;
    state.counters["engine_median_us"] = engine.median;
    state.counters["engine_p99_us"] = engine.p99;
}
BENCHMARK(BM_SerialKeyEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
