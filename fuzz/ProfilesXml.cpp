// Random bytes to the profiles XML importer: whatever the file holds, the
// import either refuses it or adds profiles whose fields stay in range, and
// a re-export of what was read imports again.
#include "core/Profile.h"
#include "core/ProfilesXml.h"
#include "session/Interactor.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

class SilentInteractor : public Interactor {
public:
    int MessageBox(const QString &, const QString &, uint32_t) override { return ID::No; }
    int AskProfilesPassword(QString &) override { return InteractorResult::Cancelled; }
    int AskUserName(const QString &, const QString &, _conprofile *) override { return 2; }
    int AskPassword(const QString &, const QString &, const QString &, _conprofile *) override { return 2; }
    int AskUserNameAndPassword(const QString &, const QString &, const QString &, _conprofile *) override { return 2; }
    void SetStatusText(const QString &) override {}
    int AskKeyboardInteractive(const QByteArray &, const QString &, std::vector<QByteArray> &,
                               const std::vector<uint8_t> &, const QByteArray &, QStringList &) override
    {
        return 2;
    }
    SocketHolder *GetSocketDispatcher() override { return nullptr; }
    int AskHostKeyMismatch(const QString &, const QString &, int, const QString &) override { return 2; }
    int AskHostKeyUnknown(const QString &, const QString &, int, const QString &) override { return 2; }
    int AskKeyPassphrase(const QString &, const QString &, QString &) override { return 2; }
    void CloseSessionWindow() override {}
};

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
    SilentInteractor ui;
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
