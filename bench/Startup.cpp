// What the start-up spends before the main window shows: reading the
// profiles file (decrypting and parsing the whole tree).
#include "core/Profile.h"
#include "core/Profiles.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

// Settings and data of the benchmark stay in a folder of its own.
struct Sandbox {
    Sandbox()
    {
        const QByteArray root = dir.path().toLocal8Bit();
        setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
        setenv("HOME", root.constData(), 1);
    }
    QTemporaryDir dir;
};

void WriteTree(int profiles)
{
    _conprofile *root = NewProfile(true);
    _conprofile **link = &root->firstchild;
    for (int i = 0; i < profiles; ++i) {
        _conprofile *p = NewProfile(true);
        p->name = QStringLiteral("host %1").arg(i);
        p->host = QStringLiteral("host%1.example.org").arg(i);
        p->parent = root;
        *link = p;
        link = &p->nextsibling;
    }
    SaveProfiles(nullptr, root, root);
    FreeProfiles(root);
}

void BM_LoadProfiles(benchmark::State &state)
{
    static Sandbox sandbox;
    WriteTree(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        _conprofile *tree = LoadProfiles(nullptr);
        benchmark::DoNotOptimize(tree);
        FreeProfiles(tree);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    QFile::remove(ProfilesFilePath());
}
BENCHMARK(BM_LoadProfiles)->Arg(10)->Arg(200)->Arg(2000);

} // namespace
