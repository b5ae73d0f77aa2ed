// Key files from memory into the readers, decryptors and parsers (reached
// through a fuzz-build-only seam, so that no input costs a file), and raw
// bytes into the SSH wire buffer getters they build on. The first byte
// picks the reader; a private file may carry its public file after a NUL,
// read as the file beside it would be. Every decryption is tried without a
// pass phrase and with "fuzzpass", the one the seed files use.
#include "protocols/Sshbuf.h"
#include "protocols/Sshpubkey.h"

#include <QByteArray>
#include <QString>

#include <openssl/err.h>

#include <cstdint>

struct KeypairFuzzAccess {
    static void PublicFile(Keypair &k, const QByteArray &file)
    {
        if (file.startsWith("----"))
            k.ReadRfc4716PublicKey(file);
        else
            k.ReadOneLinePublicKey(file);
    }
    static int Private(Keypair &k, int reader, const QByteArray &file)
    {
        switch (reader) {
        case 0: return k.ReadSshComFile(file);
        case 1: return k.ReadVanDykeSsh2File(file);
        case 2: return k.ReadPuttyFile(file);
        case 3: k.type = KeypairType::Ssh1Rsa; return k.ReadSsh1Body(file, false);
        case 4: k.type = KeypairType::Ssh1Rsa; return k.ReadSsh1Body(file, true);
        case 5: // PEM, as the file reader takes it: decrypted on first use
            k.fileFormat = KeyFileFormat::Pem;
            k.encryptionKind = KeyEncryption::Pem;
            k.privatePart = file;
            return 0;
        default: // the older own format: Blowfish under the pass phrase's MD5
            k.fileFormat = KeyFileFormat::OldOwn;
            k.encryptionKind = KeyEncryption::OldBlowfish;
            k.privatePart = file;
            return 0;
        }
    }
};

namespace {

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

void Run(int mode, const QByteArray &body)
{
    if (mode == 8) {
        Wire(body);
        return;
    }
    Keypair k;
    if (mode == 7) { // public key files alone
        KeypairFuzzAccess::PublicFile(k, body);
        return;
    }
    // OpenSSL builds its whole decoder chain (thousands of allocations)
    // before it looks at the text; without a PEM header line it finds no
    // key, so such inputs are not worth that.
    if (mode == 5 && !body.contains("-----BEGIN "))
        return;
    const qsizetype split = body.indexOf('\0');
    // SSH-1 files hold NULs of their own: their public half is not split off.
    const bool hasPublic = split >= 0 && mode != 3 && mode != 4 && mode != 6;
    if (KeypairFuzzAccess::Private(k, mode, hasPublic ? body.left(split) : body) != 0)
        return;
    if (hasPublic)
        KeypairFuzzAccess::PublicFile(k, body.mid(split + 1));
    const QString pass = QStringLiteral("fuzzpass");
    if (k.DecryptPrivate(nullptr) <= 0)
        k.DecryptPrivate(&pass);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Run(data[0] % 9, QByteArray(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1)));
    // An error OpenSSL queued (with its allocated detail text) would outlive
    // the run: libFuzzer then counts more allocations than frees and runs a
    // whole-heap leak check after every such input.
    ERR_clear_error();
    return 0;
}
