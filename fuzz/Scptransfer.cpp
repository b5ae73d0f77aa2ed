// Random bytes as what an SCP connection delivers: a download's source
// stream into a temporary folder (nothing may appear beside the
// destination), or an upload's answers to a small local tree (interleaved
// with the connection asking for data). The first byte picks the direction,
// the profile's encoding and the window; then each piece is a length byte
// (its top bit: error output when the piece is empty) and that many bytes.
#include "tests/scp/ScpRig.h"

#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
    if (!IsFinalState(t->state))
        abort();
    // Nothing is written beside the local folder.
    if (QDir(rig.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot) != QStringList{"local"})
        abort();
    return 0;
}
