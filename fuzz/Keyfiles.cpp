// Feeds arbitrary bytes to the key file readers, decryptors and parsers, and
// to the SSH wire buffer getters they build on.
#include "protocols/Sshbuf.h"
#include "protocols/Sshpubkey.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

QString Folder()
{
    static QString folder = [] {
        char templ[] = "/tmp/fuzz-keyfiles-XXXXXX";
        const char *made = mkdtemp(templ);
        return made ? QString::fromLocal8Bit(made) : QString("/tmp");
    }();
    return folder;
}

void Put(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

void TryDecrypt(Keypair &k)
{
    const QString pass = "pass";
    k.DecryptPrivate(nullptr);
    k.DecryptPrivate(&pass);
}

void Wire(const QByteArray &data)
{
    sshinbuf in(data);
    EVP_PKEY *key = nullptr;
    int bits = 0, type = 0;
    if (in.GetPublicKey(nullptr, &key, &bits, &type))
        EVP_PKEY_free(key);
    in.Rewind();
    BIGNUM *bn = nullptr;
    QByteArray s;
    QList<QByteArray> names;
    sshinbuf sub;
    uint32_t v;
    while (in.GetRemaining()) {
        uint8_t op;
        if (!in.GetByte(op))
            break;
        bool ok = true;
        switch (op % 7) {
        case 0: ok = in.GetMpint(&bn); break;
        case 1: ok = in.GetMpint1(&bn); break;
        case 2: ok = in.GetMpintBits32(&bn); break;
        case 3: ok = in.GetString(s); break;
        case 4: ok = in.GetNameList(names); break;
        case 5: ok = in.GetSubBuffer(sub); break;
        default: ok = in.GetUint32(v); break;
        }
        if (!ok)
            break;
    }
    BN_free(bn);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QString priv = Folder() + "/key";
    const QString pub = Folder() + "/key.pub";
    QFile::remove(pub);
    switch (mode % 5) {
    case 0: { // SSH-2 private files with a random public file beside them
        const qsizetype split = body.indexOf('\0');
        Put(priv, split < 0 ? body : body.left(split));
        if (split >= 0)
            Put(pub, body.mid(split + 1));
        Keypair k;
        k.path = priv;
        k.pubpath = pub;
        if (k.ReadSsh2File(nullptr, false) == 0)
            TryDecrypt(k);
        break;
    }
    case 1: { // SSH-1 and the older own format
        const qsizetype split = body.indexOf('\n');
        Put(priv, body);
        Put(pub, split < 0 ? body : body.left(split + 1));
        Keypair k;
        k.path = priv;
        k.pubpath = pub;
        if (k.ReadSsh1File(nullptr, false) == 0)
            TryDecrypt(k);
        break;
    }
    case 2: { // known headers in front of random bodies
        static const char *const heads[] = {"-----BEGIN RSA PRIVATE KEY-----\n",
                                            "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n",
                                            "---- BEGIN VANDYKE SSH2 PRIVATE KEY ----\n",
                                            "PuTTY-User-Key-File-2: ssh-rsa\n",
                                            "SSH PRIVATE KEY FILE FORMAT 1.1\n",
                                            "VANDYKE SSH PRIVATE KEY FILE FORMAT 1.1\n"};
        const int which = body.isEmpty() ? 0 : uint8_t(body[0]) % 6;
        Put(priv, QByteArray(heads[which]) + body.mid(1));
        Keypair k;
        k.path = priv;
        k.pubpath = pub;
        if ((which >= 4 ? k.ReadSsh1File(nullptr, false) : k.ReadSsh2File(nullptr, false)) == 0)
            TryDecrypt(k);
        break;
    }
    case 3: { // public key files
        Put(pub, body);
        Keypair k;
        k.pubpath = pub;
        k.ReadPublicKeyFile();
        break;
    }
    default:
        Wire(body);
        break;
    }
    return 0;
}
