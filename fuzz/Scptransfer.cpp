// Random bytes as what an SCP connection delivers: a download's source
// stream into a temporary folder (nothing may appear beside the
// destination), or an upload's answers to a small local tree (interleaved
// with the connection asking for data). The first byte picks the direction,
// the profile's encoding and the window (for a download: whether the local
// disk fills up, as a file size limit makes writes past 1 KiB fail); then
// each piece is a length byte (its top bit: error output when the piece is
// empty) and that many bytes.
#include "tests/support/ScpRig.h"

#include <QDir>
#include <QFile>

#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

// The upload's source in the rig's local folder.
void MakeUploadSource(const QString &source)
{
    QDir().mkpath(source + "/sub/empty");
    for (const char *name : {"/a", "/sub/b%3Ac", "/sub/zero"}) {
        QFile f(source + name);
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray(qstrcmp(name, "/sub/zero") ? 3000 : 0, 'x'));
    }
}

// While it lives, a write that would take a file past 1 KiB fails (EFBIG)
// instead of raising SIGXFSZ. Small enough that a download hits it, large
// enough that libFuzzer can still save an input that fails meanwhile.
class DiskFull {
public:
    explicit DiskFull(bool on) : on(on)
    {
        if (!on)
            return;
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = 1024;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~DiskFull()
    {
        if (on)
            setrlimit(RLIMIT_FSIZE, &saved);
    }

private:
    bool on;
    rlimit saved{};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool download = data[0] & 1;
    const int window = 1 + (data[0] >> 2) * 97;
    cvtest::HandRig rig;
    if (data[0] & 2)
        rig.profile->flags |= ProfileFlag::UTF8;
    else
        rig.profile->flags &= ~ProfileFlag::UTF8;
    const QString source = rig.local + "/source";
    if (!download)
        MakeUploadSource(source);
    scptransfer *t = rig.Begin(download, download ? QStringLiteral("/remote/top") : source,
                               download ? rig.local : QStringLiteral("/r"));
    std::optional<DiskFull> full(std::in_place, download && (data[0] & 4));
    for (size_t at = 1; at < size;) {
        const size_t length = std::min<size_t>(data[at] & 0x7F, size - at - 1);
        const bool extended = (data[at] & 0x80) && length == 0;
        ++at;
        const QByteArray piece(reinterpret_cast<const char *>(data + at), qsizetype(length));
        at += length;
        if (extended)
            rig.FeedError("err\n");
        else
            rig.Feed(piece);
        if (!download)
            rig.Pull(window);
    }
    rig.Close();
    full.reset();
    if (!IsFinalState(t->state))
        abort();
    // Nothing is written beside the local folder.
    if (QDir(rig.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot) != QStringList{"local"})
        abort();
    return 0;
}
