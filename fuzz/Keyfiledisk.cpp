// Key files as the key pair list finds them on disk: the bytes are written
// to a private file (and optionally its public file beside it), and the
// reader that recognises the format by its first line or magic takes it as
// loading a key pair would, then decrypts without a pass phrase and with
// "fuzzpass". This reaches the format detection, the SSH-1 / older own
// format choice and the older own format's public line, which the
// in-memory Keyfiles target skips. The second and third bytes are the
// private file's length (big-endian); what follows it is the public file.
// The first byte picks:
//   bits 0-1: the key pair's stored type (unknown, SSH-1, SSH-2 RSA, DSA),
//   bit 2: loaded as a new key pair is (both readers) instead of Load,
//   bits 3-4: the private file's name (no suffix, ".cvk", ".ppk", and the
//             list naming the public file instead of the private one),
//   bit 5: the public file is named by the list (else found beside it),
//   bit 6: the list holds a bit count the public line must match,
//   bit 7: the public file exists.
#include "FuzzSupport.h"

#include "protocols/Sshpubkey.h"
#include "tests/support/QuietInteractor.h"

#include <QFile>

#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>

namespace {

QString folder;

bool Put(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    cvfuzz::PrivateSettings();
    folder = cvfuzz::TempFolder() + QStringLiteral("/keys");
    if (!QDir().mkpath(folder))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t mode = data[0];
    const size_t privateSize = std::min<size_t>(size_t(data[1]) << 8 | data[2], size - 3);
    const QByteArray privateFile(reinterpret_cast<const char *>(data + 3), qsizetype(privateSize));
    const QByteArray publicFile(reinterpret_cast<const char *>(data + 3 + privateSize),
                                qsizetype(size - 3 - privateSize));
    static const char *const suffixes[] = {"", ".cvk", ".ppk", ""};
    const QString base = folder + QStringLiteral("/key");
    const QString privatePath = base + QLatin1String(suffixes[(mode >> 3) & 3]);
    const QString publicPath = base + QStringLiteral(".pub");
    for (const char *suffix : {"", ".cvk", ".ppk"})
        QFile::remove(base + QLatin1String(suffix));
    QFile::remove(publicPath);
    if (!Put(privatePath, privateFile))
        return 0;
    if ((mode & 0x80) && !Put(publicPath, publicFile))
        return 0;

    static const int types[] = {KeypairType::Unknown, KeypairType::Ssh1Rsa, KeypairType::Ssh2Rsa,
                                KeypairType::Ssh2Dsa};
    cvtest::QuietInteractor ui;
    Keypair k;
    k.type = types[mode & 3];
    k.path = ((mode >> 3) & 3) == 3 ? publicPath : privatePath;
    k.pubpath = (mode & 0x20) ? publicPath : QString();
    k.bits = (mode & 0x40) ? 1024 : 0;
    const int result = (mode & 4) ? k.LoadBoth(&ui, true) : k.Load(&ui, true);
    if (result == KeyReadResult::Ok) {
        const QString pass = QStringLiteral("fuzzpass");
        if (k.DecryptPrivate(nullptr) <= 0)
            k.DecryptPrivate(&pass);
    }
    ERR_clear_error();
    return 0;
}
