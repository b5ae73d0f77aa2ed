// Cost of one settings write (lock, re-read, whole-file rewrite, fsync,
// rename) as the store grows.
#include "platform/Registry.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

// Measures single DWORD writes into a store filled beforehand with 10 or 1400 strings, and for
// contrast 1400 string writes grouped in one Apply call. Filling the store is not timed.
static void WriteDWord(benchmark::State &state)
{
    QTemporaryDir dir;
    platform::Registry store(dir.filePath(QStringLiteral("registry.json")));
    const QString key = QStringLiteral("Software\\Velmora Works\\Corvantel");
    for (int i = 0; i < state.range(0); ++i)
        store.WriteString(key, QStringLiteral("MRUHost%1").arg(i, 8, 10, QLatin1Char('0')), QStringLiteral("host.example"));
    // Raised before each write, so no write repeats the value already stored.
    uint32_t n = 0;
    for (auto _ : state)
        store.WriteDWord(key, QStringLiteral("Counter"), ++n);
}
BENCHMARK(WriteDWord)->Arg(10)->Arg(1400);

static void WriteHistoryInOneBatch(benchmark::State &state)
{
    // Folder and store outlast the loop: the first batch creates the 1400 values, later ones write
    // the same names and texts over them.
    QTemporaryDir dir;
    platform::Registry store(dir.filePath(QStringLiteral("registry.json")));
    const QString key = QStringLiteral("Software\\Velmora Works\\Corvantel");
    for (auto _ : state)
        store.Apply([&] {
            for (int i = 0; i < 1400; ++i)
                store.WriteString(key, QStringLiteral("MRUHost%1").arg(i, 8, 10, QLatin1Char('0')),
                                  QStringLiteral("host.example"));
        });
}
BENCHMARK(WriteHistoryInOneBatch);
