// Random bytes to the profiles XML importer: whatever the file holds, the
// import either refuses it or adds profiles whose fields stay in range, and
// a re-export of what was read imports again.
#include "core/Profile.h"
#include "core/ProfilesXml.h"
#include "tests/support/QuietInteractor.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

int Count(const _conprofile *p)
{
    int n = 0;
    for (; p; p = p->nextsibling) {
        if (p->localforwardcount > MaxLocalForwards || p->remoteforwardcount > MaxRemoteForwards
            || p->font.Face().size() > 31)
            std::abort();
        n += 1 + Count(p->firstchild);
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cvtest::QuietInteractor ui;
    _conprofile *root = NewProfile(true);
    const int read = ReadProfilesXml(&ui, root, QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (read > 0) {
        if (Count(root->firstchild) != read)
            std::abort();
        _conprofile *again = NewProfile(true);
        if (ReadProfilesXml(&ui, again, ProfilesXmlDocument(root->firstchild)) != read)
            std::abort();
        FreeProfiles(again);
    }
    FreeProfiles(root);
    return 0;
}
