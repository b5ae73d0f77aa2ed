// The stored web proxy credentials file ("pup2.dat") into its reader. The
// first byte picks the form of the rest: even, the file's plain content
// (two counted UTF-16 texts), enciphered here as the writer does under the
// pass phrase the settings name; odd, the file's bytes as they are (check
// block, cipher blocks, padding count). Whatever is read is bounded.
#include "FuzzSupport.h"

#include "core/Updatecheck.h"
#include "core/cstdio.h"
#include "platform/ConfigDir.h"
#include "platform/Registry.h"

#include <QFile>

#include <cstdint>
#include <cstdlib>

namespace {

const QString Passphrase = QStringLiteral("fuzz");

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    cvfuzz::PrivateSettings();
    setenv("HOME", cvfuzz::TempFolder().toLocal8Bit().constData(), 1);
    if (!platform::EnsureDir(platform::ConfigDir()) ||
        !platform::Registry::CurrentUser().WriteString(QString::fromLatin1(platform::ProductKey),
                                                       QStringLiteral("ProxyCredentialsPassphrase"), Passphrase))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QString path = Updatecheck::CredentialsPath();
    if (data[0] & 1) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char *>(data + 1), qint64(size - 1)) != qint64(size - 1))
            return 0;
    } else {
        CFILE *file = cfopen(path, "wb", Passphrase);
        if (!file)
            return 0;
        if (size > 1)
            cfwrite(data + 1, 1, size - 1, file);
        if (cfclose(file) != 0)
            return 0;
    }
    const auto credentials = Updatecheck::ReadCredentials();
    if (!credentials)
        return 0;
    if (credentials->user.size() > 4096 || credentials->password.size() > 4096)
        std::abort();
    return 0;
}
