// Random bytes to the profiles file reader: as the deciphered content itself
// (first byte even) or as a whole encrypted file under the pass phrase "fuzz"
// (first byte odd), which the seed made by fuzz-make-seeds is.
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
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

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

// The encrypted file lives in a memfd: no disk file per run, nothing left
// behind.
int memory = -1;
QString memoryPath;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memory = memfd_create("cv-fuzz-profiles", MFD_CLOEXEC);
    if (memory < 0)
        std::abort();
    memoryPath = QStringLiteral("/proc/self/fd/%1").arg(memory);
    return 0;
}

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
        if (ftruncate(memory, 0) != 0 || (size > 1 && pwrite(memory, data + 1, size - 1, 0) != ssize_t(size - 1)))
            return 0;
        CFILE *stream = cfopen(memoryPath, "rb", QStringLiteral("fuzz"));
        if (!stream)
            return 0;
        // Read as the loader does, but in pieces of changing sizes and
        // element sizes, with reads past the end, of nothing and into nothing.
        const size_t length = size_t(cflength(stream));
        content.resize(qsizetype(length));
        char one;
        if (cfread(content.data(), 0, 5, stream) != 5 || cfread(nullptr, 1, 1, stream) != 0 ||
            cfread(&one, 1, 1, nullptr) != 0)
            std::abort();
        size_t done = 0, piece = 1 + size % 61;
        while (done < length) {
            const size_t element = 1 + piece % 3;
            const size_t left = length - done;
            // A last partial element is read too, like fread does, but not
            // counted.
            const size_t n = cfread(content.data() + done, element, std::min(piece, left / element + 1), stream);
            const long at = cftell(stream);
            if (at < 0 || size_t(at) <= done || size_t(at) > length || n != (size_t(at) - done) / element)
                std::abort();
            done = size_t(at);
            piece = piece * 3 % 4093 + 1;
        }
        char extra[4];
        if (cfread(extra, 2, 2, stream) != 0)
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
