// Random bytes to the PuTTY session import; the first byte picks what they
// are: a session file's content (imported onto a profile), a session's file
// name, or a "PortForwardings" value. Whatever comes, the profile made holds
// only ports a connection can use and no more forwards than it may keep.
#include "core/Profile.h"
#include "protocols/Puttyimport.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

void CheckForwards(const portforward *list, uint32_t count, uint32_t most)
{
    if (count > most)
        std::abort();
    for (uint32_t i = 0; i < count; ++i)
        if (list[i].local == 0 || list[i].remote == 0 || list[i].remotehost.isEmpty())
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    PuttySession session;
    QString fileName = QStringLiteral("fuzzed");
    switch (data[0] % 3) {
    case 0:
        session.Load(bytes);
        // A key file would be read from whatever path the input names.
        session.Set(QStringLiteral("PublicKeyFile"), QString());
        break;
    case 1:
        fileName = QString::fromLatin1(bytes);
        if (!bytes.contains('%') && DecodePuttySessionName(fileName) != QString::fromUtf8(bytes) &&
            DecodePuttySessionName(fileName) != fileName)
            std::abort(); // nothing escaped: the bytes as they are
        break;
    default:
        session.Set(QStringLiteral("HostName"), QStringLiteral("h"));
        session.Set(QStringLiteral("PortForwardings"), QString::fromUtf8(bytes));
        break;
    }
    _conprofile *folder = NewProfile(true);
    _conprofile *p = ImportPuttySession(session, fileName, folder, nullptr, 96);
    if (p) {
        if (p->port < 1 || p->port > 65535 || p->name.isNull())
            std::abort();
        CheckForwards(p->localforward, p->localforwardcount, MaxLocalForwards);
        CheckForwards(p->remoteforward, p->remoteforwardcount, MaxRemoteForwards);
        FreeProfiles(p);
    }
    FreeProfiles(folder);
    return 0;
}
