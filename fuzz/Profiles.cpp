// Random bytes to the profiles file reader: as the deciphered content itself
// (first byte even) or as a whole encrypted file (first byte odd).
#include "core/Interactor.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "core/cstdio.h"
#include "tests/support/QuietInteractor.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

class CountingKeypairs : public KeypairImporter {
public:
    int AddKeypair(Interactor *, const QString &path, const QString &, bool, bool ssh1File, uint32_t &ssh2Id,
                   uint32_t &ssh1Id) override
    {
        ssh2Id = ssh1Id = 0;
        (ssh1File ? ssh1Id : ssh2Id) = uint32_t(path.size()) + 1;
        return 0;
    }
};

// Walks the tree as its users do: every link followed, every string touched.
size_t Walk(const _conprofile *root)
{
    size_t total = 0;
    for (const _conprofile *p = root; p; p = p->nextsibling) {
        total += size_t(p->name.size() + p->host.size()) + p->localforwardcount + p->remoteforwardcount;
        for (uint32_t i = 0; i < p->localforwardcount; ++i)
            total += size_t(p->localforward[i].remotehost.size());
        if (GetRootProfile(const_cast<_conprofile *>(p)) != GetRootProfile(const_cast<_conprofile *>(root)))
            std::abort();
        total += Walk(p->firstchild);
    }
    return total;
}

QString TempFile()
{
    static const QString path = QDir::tempPath() + QStringLiteral("/fuzz-profiles-%1.cvt").arg(getpid());
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static cvtest::QuietInteractor ui(nullptr, ID::OK);
    static CountingKeypairs keys;
    SetKeypairImporter(&keys);
    if (size == 0)
        return 0;

    QByteArray content;
    if (data[0] % 2 == 0) {
        content = QByteArray(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    } else {
        QFile file(TempFile());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
        file.close();
        CFILE *stream = cfopen(TempFile(), "rb", QStringLiteral("fuzz"));
        if (!stream)
            return 0;
        content.resize(qsizetype(cflength(stream)));
        if (cfread(content.data(), 1, size_t(content.size()), stream) != size_t(content.size()))
            std::abort();
        cfclose(stream);
    }

    ProfilesParse parsed;
    if (ParseProfilesContent(content, &ui, parsed) == ProfilesParseResult::Ok) {
        if (!parsed.root || parsed.root->parent)
            std::abort();
        Walk(parsed.root);
        FreeProfiles(parsed.root);
    } else if (parsed.root) {
        std::abort();
    }
    return 0;
}
