// The key file formats: readers, decryptors, parsers and writers of
// `Keypair`.
#include "protocols/Keyfiles.h"

#include "core/Interactor.h"
#include "core/Util.h"
#include "protocols/Sshbuf.h"
#include "protocols/Sshpubkey.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace {

constexpr qint64 MaxKeyFileSize = 4 * 1024 * 1024;

const char Ssh1Magic[] = "SSH PRIVATE KEY FILE FORMAT 1.1\n";       // 32 bytes
const char VanDykeSsh1Magic[] = "VANDYKE SSH PRIVATE KEY FILE FORMAT 1.1\n"; // 40 bytes
const char PemDsaBegin[] = "-----BEGIN DSA PRIVATE KEY-----";
const char PemRsaBegin[] = "-----BEGIN RSA PRIVATE KEY-----";
const char SshComBegin[] = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----";
const char VanDykeSsh2Begin[] = "---- BEGIN VANDYKE SSH2 PRIVATE KEY ----";
const char PuttyBegin[] = "PuTTY-User-Key-File-2: ";
const char Rfc4716Begin[] = "---- BEGIN SSH2 PUBLIC KEY ----";
const char Rfc4716End[] = "---- END SSH2 PUBLIC KEY ----";
constexpr uint32_t SshComMagic = 0x3F6FF9EB;

const char *const PrivateOpenFailed = "Failed to open private key file for writing.  The key will not be written.";
const char *const PublicOpenFailed = "Failed to open public key file for writing.  The key will not be written.";
const char *const CouldntOpenCaption = "Couldn't open file - Corvantel";

struct BnFree {
    void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Owns the numbers a parser reads.
struct Numbers {
    BIGNUM *v[6] = {};
    ~Numbers()
    {
        for (BIGNUM *bn : v)
            BN_clear_free(bn);
    }
};

std::optional<QByteArray> ReadWholeFile(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Key files are small; a huge file is not a key file and must not be
    // read into memory whole.
    QByteArray data = f.read(MaxKeyFileSize + 1);
    if (data.size() > MaxKeyFileSize)
        return QByteArray();
    return data;
}

QList<QByteArray> SplitLines(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &line : lines)
        while (line.endsWith('\r'))
            line.chop(1);
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QByteArray Md5(const QByteArray &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.constData(), size_t(data.size()), out, &len, EVP_md5(), nullptr);
    return QByteArray(reinterpret_cast<char *>(out), int(len));
}

QByteArray Sha1(const QByteArray &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.constData(), size_t(data.size()), out, &len, EVP_sha1(), nullptr);
    return QByteArray(reinterpret_cast<char *>(out), int(len));
}

// One pass of a block cipher without padding; the data must be whole blocks.
std::optional<QByteArray> Crypt(const char *cipherName, const QByteArray &key, const QByteArray &iv,
                                const QByteArray &data, bool encrypt)
{
    const EVP_CIPHER *cipher = FetchKeyCipher(cipherName);
    if (!cipher)
        return std::nullopt;
    const int block = EVP_CIPHER_get_block_size(cipher);
    if (block <= 0 || data.size() % block != 0 || key.size() < EVP_CIPHER_get_key_length(cipher))
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray out(data.size() + block, '\0');
    int len1 = 0, len2 = 0;
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *v = iv.isEmpty() ? nullptr : reinterpret_cast<const unsigned char *>(iv.constData());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, k, v, encrypt ? 1 : 0, nullptr) != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1
        || EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len1,
                            reinterpret_cast<const unsigned char *>(data.constData()), int(data.size()))
               != 1
        || EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + len1, &len2) != 1)
        return std::nullopt;
    out.resize(len1 + len2);
    return out;
}

// SSH-1's triple DES: three separate DES-CBC passes with zero IVs.
std::optional<QByteArray> Ssh1TripleDes(const QByteArray &passphrase, const QByteArray &data, bool encrypt)
{
    const QByteArray k = Md5(passphrase);
    const QByteArray k1 = k.left(8), k2 = k.mid(8, 8), k3 = k.left(8);
    const QByteArray iv(8, '\0');
    std::optional<QByteArray> a, b, c;
    if (encrypt) {
        a = Crypt("DES-CBC", k1, iv, data, true);
        if (a)
            b = Crypt("DES-CBC", k2, iv, *a, false);
        if (b)
            c = Crypt("DES-CBC", k3, iv, *b, true);
    } else {
        a = Crypt("DES-CBC", k3, iv, data, false);
        if (a)
            b = Crypt("DES-CBC", k2, iv, *a, true);
        if (b)
            c = Crypt("DES-CBC", k1, iv, *b, false);
    }
    return c;
}

QByteArray PuttyAesKey(const QByteArray &passphrase)
{
    return (Sha1(QByteArray("\0\0\0\0", 4) + passphrase) + Sha1(QByteArray("\0\0\0\1", 4) + passphrase)).left(32);
}

bool PutMpint1(sshbuf &buf, const BIGNUM *bn)
{
    const int bits = BN_num_bits(bn);
    if (bits > 0xFFFF)
        return false;
    QByteArray bytes(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char *>(bytes.data()));
    const uint8_t count[2] = {uint8_t(bits >> 8), uint8_t(bits)};
    return buf.PutRaw(count, 2) && buf.PutRaw(bytes);
}

QByteArray Dec(const BIGNUM *bn)
{
    char *text = BN_bn2dec(bn);
    QByteArray out(text ? text : "");
    OPENSSL_free(text);
    return out;
}

// OpenSSL must never prompt on a terminal: every PEM call gets this.
int PassphraseCallback(char *buf, int size, int /*rwflag*/, void *user)
{
    const auto *pass = static_cast<const QByteArray *>(user);
    if (!pass || pass->isEmpty() || pass->size() > size)
        return 0;
    std::memcpy(buf, pass->constData(), size_t(pass->size()));
    return int(pass->size());
}

// Lines after the first of an armoured file, without header lines (and
// their continuations) and the armour, decoded.
std::optional<QByteArray> DecodeArmouredBody(const QByteArray &file)
{
    const QList<QByteArray> lines = SplitLines(file);
    QByteArray body;
    bool continuation = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (continuation || line.contains(':') || line.contains("---")) {
            continuation = line.endsWith('\\') && !line.contains("---");
            continue;
        }
        body += line.trimmed();
    }
    return Base64Decode(body);
}

// The armour of a PEM private key: whole (both lines, Base64 that decodes)
// and, when its headers name a cipher, whether the data is whole blocks of
// it. Nothing is decrypted. Null when the armour is damaged.
std::optional<bool> PemArmourEncrypted(const QByteArray &file)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(file.constData(), int(file.size())), BIO_free);
    if (!bio)
        return std::nullopt;
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long length = 0;
    const bool read = PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
    std::optional<bool> result;
    if (read && (!std::strcmp(name, "RSA PRIVATE KEY") || !std::strcmp(name, "DSA PRIVATE KEY")) && length > 0) {
        EVP_CIPHER_INFO info;
        if (PEM_get_EVP_CIPHER_INFO(header, &info)) {
            if (!info.cipher)
                result = false;
            else if (length % EVP_CIPHER_get_block_size(info.cipher) == 0)
                result = true;
        }
    }
    ERR_clear_error();
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data)
        OPENSSL_clear_free(data, size_t(length));
    return result;
}

QString Utf8(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

int TypeFromKey(const EVP_PKEY *key)
{
    return KeyTypeOf(key);
}

QByteArray PublicBlobOf(const EVP_PKEY *key)
{
    sshbuf b;
    if (!PutPublicKeyBlob(b, key, TypeFromKey(key)))
        return QByteArray();
    return b.ToByteArray();
}

} // namespace

// ---------------------------------------------------------------------------
// Shared helpers

bool WriteKeyFileReplacing(const QString &path, const QByteArray &content, bool privateFile)
{
    if (path.isEmpty())
        return false;
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp = target + ".XXXXXX";
    // mkstemp creates the file with mode 0600, so a private key is never
    // readable by others, not even for a moment.
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = privateFile || fchmod(fd, 0644) == 0;
    const char *p = content.constData();
    qsizetype left = content.size();
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= n;
    }
    ok = ok && fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.constData(), target.constData()) == 0;
    if (!ok)
        ::unlink(temp.constData());
    return ok;
}

namespace {

std::mutex cipherLock;
QHash<QByteArray, EVP_CIPHER *> fetchedCiphers;
void ReleaseKeyCiphers()
{
    std::lock_guard<std::mutex> guard(cipherLock);
    for (EVP_CIPHER *cipher : fetchedCiphers)
        EVP_CIPHER_free(cipher);
    fetchedCiphers.clear();
}

} // namespace

const EVP_CIPHER *FetchKeyCipher(const char *name)
{
    static std::once_flag once;
    std::call_once(once, [] {
        LoadLegacyCiphers();
        // Registered after the providers' release, so it runs before it.
        std::atexit(ReleaseKeyCiphers);
    });
    std::lock_guard<std::mutex> guard(cipherLock);
    auto it = fetchedCiphers.find(QByteArray(name));
    if (it != fetchedCiphers.end())
        return it.value();
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher)
        fetchedCiphers.insert(QByteArray(name), cipher);
    return cipher;
}

QByteArray Base64Lines(const QByteArray &data, int width, const QByteArray &eol, int *lines)
{
    const QByteArray text = Base64Encode(data);
    QByteArray out;
    int count = 0;
    for (qsizetype i = 0; i < text.size(); i += width) {
        out += text.mid(i, width);
        out += eol;
        ++count;
    }
    if (lines)
        *lines = count;
    return out;
}

// ---------------------------------------------------------------------------
// Comment rule

void Keypair::TakeFileComment(const QString &fromFile)
{
    // The stored comment is the user's own name for the key pair (it may
    // have been edited, or set to the file name when the file had none), so
    // a different comment in the file never refuses the key pair.
    fileComment = fromFile;
    if (comment.isEmpty())
        comment = fromFile;
}

int Keypair::TakePublicBlob(const QByteArray &blob)
{
    sshinbuf in(blob);
    EVP_PKEY *parsed = nullptr;
    int parsedBits = 0, parsedType = 0;
    if (!in.GetPublicKey(nullptr, &parsed, &parsedBits, &parsedType))
        return KeyReadResult::NotKeyFile;
    EVP_PKEY_free(key);
    key = parsed;
    bits = parsedBits;
    type = parsedType;
    publicBlob = blob;
    return KeyReadResult::Ok;
}

// ---------------------------------------------------------------------------
// SSH-1 private key files and the older own format

int Keypair::ReadSsh1File(Interactor *interactor, bool showErrors)
{
    QStringList candidates;
    if (path.endsWith(QLatin1String(".pub"))) {
        const QString base = path.left(path.size() - 4);
        candidates << base << base + QLatin1String(".cvk");
    } else {
        candidates << path;
    }
    std::optional<QByteArray> file;
    for (const QString &candidate : candidates) {
        file = ReadWholeFile(candidate);
        if (file) {
            path = candidate;
            break;
        }
    }
    if (!file) {
        if (showErrors && interactor)
            interactor->MessageBox("Could not open selected key pair.  Have you correctly selected a key pair from "
                                   "the 'Key pair' section of the 'SSH' tab in 'Connection profiles'?",
                                   "Could not open public key - Corvantel", MB::IconError);
        return KeyReadResult::CannotOpen;
    }
    if (pubpath == path)
        pubpath = path + QLatin1String(".pub");
    type = KeypairType::Ssh1Rsa;
    int result;
    if (file->startsWith(QByteArray(Ssh1Magic, 32)))
        result = ReadSsh1Body(*file, false);
    else if (file->startsWith(QByteArray(VanDykeSsh1Magic, 40)))
        result = ReadSsh1Body(*file, true);
    else
        return ReadOldFiles(interactor, showErrors);
    if (result == KeyReadResult::NotKeyFile) {
        if (showErrors)
            TellDamaged(interactor);
        return KeyReadResult::Damaged;
    }
    return result;
}

int Keypair::ReadSsh1Body(const QByteArray &file, bool vanDyke)
{
    sshinbuf in(file);
    Numbers num;
    BIGNUM *&n = num.v[0], *&e = num.v[1];
    QByteArray fileComment8;
    uint32_t fileBits = 0;
    int kind = KeyEncryption::Ssh1TripleDes;
    if (!vanDyke) {
        uint8_t zero, cipher;
        if (!in.Skip(32) || !in.GetByte(zero) || !in.GetByte(cipher) || !in.Skip(4) || !in.GetUint32(fileBits)
            || !in.GetMpint1(&n) || !in.GetMpint1(&e) || !in.GetString(fileComment8))
            return KeyReadResult::NotKeyFile;
        kind = cipher == 3 ? KeyEncryption::Ssh1TripleDes : KeyEncryption::None;
        // The bit count is the modulus's own; one that does not even fit its
        // length is no key's.
        if (fileBits == 0 || (fileBits + 7) / 8 != uint32_t(BN_num_bytes(n)))
            return KeyReadResult::NotKeyFile;
    } else {
        uint8_t bitBytes[2];
        if (!in.Skip(40) || !in.Skip(1) || !in.GetBytes(bitBytes, 2))
            return KeyReadResult::NotKeyFile;
        fileBits = uint32_t(bitBytes[0]) << 8 | bitBytes[1];
        const uint32_t bytes = (fileBits + 7) / 8;
        if (!in.Has(bytes))
            return KeyReadResult::NotKeyFile;
        n = BN_bin2bn(in.GetCurrent(), int(bytes), nullptr);
        if (!n || !in.Skip(bytes) || !in.GetMpint1(&e) || !in.GetString(fileComment8))
            return KeyReadResult::NotKeyFile;
    }
    EVP_PKEY *pub = MakeRsaKey(n, e);
    if (!pub)
        return KeyReadResult::NotKeyFile;
    EVP_PKEY_free(ssh1Key);
    ssh1Key = pub;
    bits = int32_t(fileBits);
    fileFormat = vanDyke ? KeyFileFormat::VanDykeSsh1 : KeyFileFormat::Ssh1;
    encryptionKind = kind;
    const uint32_t rest = in.GetRemaining() & ~7u;
    privatePart = QByteArray(reinterpret_cast<const char *>(in.GetCurrent()), qsizetype(rest));
    decrypted = false;
    TakeFileComment(Utf8(fileComment8));
    return KeyReadResult::Ok;
}

int Keypair::ReadOldFiles(Interactor *interactor, bool showErrors)
{
    QString candidate = pubpath;
    std::optional<QByteArray> pub = ReadWholeFile(candidate);
    if (!pub) {
        if (candidate.isEmpty())
            candidate = path;
        const int slash = candidate.lastIndexOf('/');
        const int dot = candidate.lastIndexOf('.');
        candidate = (dot > slash ? candidate.left(dot) : candidate) + QLatin1String(".pub");
        pub = ReadWholeFile(candidate);
    }
    if (!pub) {
        if (showErrors && interactor)
            interactor->MessageBox("Could not open selected public key file.  Have you correctly selected a key "
                                   "pair from the 'Key pair' section of the 'SSH' tab in 'Connection profiles'?",
                                   "Could not open public key - Corvantel", MB::IconError);
        return KeyReadResult::CannotOpen;
    }
    pubpath = candidate;

    const QByteArray line = SplitLines(*pub).value(0);
    qsizetype pos = 0;
    auto field = [&]() -> QByteArray {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        const qsizetype begin = pos;
        while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9')
            ++pos;
        return line.mid(begin, pos - begin);
    };
    const QByteArray bitsText = field(), eText = field(), nText = field();
    if (bitsText.isEmpty() || bitsText.size() > 5 || eText.isEmpty() || nText.isEmpty())
        return KeyReadResult::PublicUnreadable;
    const int fileBits = bitsText.toInt();
    if (fileBits > 0xFFFF)
        return KeyReadResult::PublicUnreadable;
    if (bits != 0 && bits != fileBits)
        return KeyReadResult::CommentDiffers;
    Numbers num;
    if (!BN_dec2bn(&num.v[0], nText.constData()) || !BN_dec2bn(&num.v[1], eText.constData()))
        return KeyReadResult::PublicUnreadable;
    QByteArray rest = line.mid(pos);
    while (rest.startsWith(' ') || rest.startsWith('\t'))
        rest.remove(0, 1);

    std::optional<QByteArray> priv = ReadWholeFile(path);
    if (!priv)
        return KeyReadResult::CannotOpen;
    EVP_PKEY *pubKey = MakeRsaKey(num.v[0], num.v[1]);
    if (!pubKey)
        return KeyReadResult::PublicUnreadable;
    EVP_PKEY_free(ssh1Key);
    ssh1Key = pubKey;
    bits = fileBits;
    privatePart = *priv;
    encryptionKind = KeyEncryption::OldBlowfish;
    fileFormat = KeyFileFormat::OldOwn;
    type = KeypairType::Ssh1Rsa;
    decrypted = false;
    TakeFileComment(Utf8(rest));
    return KeyReadResult::Ok;
}

// ---------------------------------------------------------------------------
// SSH-2 private key files

int Keypair::ReadSsh2File(Interactor *interactor, bool showErrors)
{
    QStringList candidates{path};
    if (path.contains(QLatin1String(".pub"))) {
        const int slash = path.lastIndexOf('/');
        const int dot = path.lastIndexOf('.');
        const QString base = dot > slash ? path.left(dot) : path;
        candidates << base << base + QLatin1String(".ppk");
    }
    std::optional<QByteArray> file;
    for (const QString &candidate : candidates) {
        file = ReadWholeFile(candidate);
        if (file) {
            path = candidate;
            break;
        }
    }
    if (!file) {
        if (showErrors && interactor)
            interactor->MessageBox("Could not open the specified key pair.", "File error - Corvantel",
                                   MB::IconWarning);
        return KeyReadResult::CannotOpen;
    }
    int result;
    if (file->startsWith(PemDsaBegin) || file->startsWith(PemRsaBegin)) {
        if (!PemArmourEncrypted(*file)) {
            if (showErrors)
                TellDamaged(interactor);
            return KeyReadResult::Damaged;
        }
        fileFormat = KeyFileFormat::Pem;
        encryptionKind = KeyEncryption::Pem;
        privatePart = *file;
        decrypted = false;
        // The public half may be missing; the key pair is then typed when it
        // is first decrypted.
        ReadPublicKeyFile();
        return KeyReadResult::Ok;
    } else if (file->startsWith(SshComBegin)) {
        result = ReadSshComFile(*file);
    } else if (file->startsWith(VanDykeSsh2Begin)) {
        result = ReadVanDykeSsh2File(*file);
    } else if (file->startsWith(PuttyBegin)) {
        result = ReadPuttyFile(*file);
        if (result == KeyReadResult::NotKeyFile) {
            if (showErrors)
                TellDamaged(interactor);
            return KeyReadResult::Damaged;
        }
    } else {
        if (showErrors && interactor)
            interactor->MessageBox("The specified file does not appear to be an SSH2 key pair.",
                                   "File error - Corvantel", MB::IconWarning);
        return KeyReadResult::NotKeyFile;
    }
    return result;
}

int Keypair::ReadSshComFile(const QByteArray &file)
{
    std::optional<QByteArray> data = DecodeArmouredBody(file);
    if (!data)
        return KeyReadResult::NotKeyFile;
    sshinbuf in(*data);
    uint32_t magic, totalLength, privateLength;
    QByteArray keyType, cipher;
    if (!in.GetUint32(magic) || magic != SshComMagic || !in.GetUint32(totalLength)
        || totalLength != uint32_t(data->size()) || !in.GetString(keyType) || !in.GetString(cipher)
        || !in.GetUint32(privateLength) || privateLength != in.GetRemaining())
        return KeyReadResult::NotKeyFile;
    privatePart = in.CopyRemaining();
    fileFormat = KeyFileFormat::SshCom;
    // Files written without a pass phrase name the cipher "none"; they can
    // be read without one.
    encryptionKind = cipher == "none" ? KeyEncryption::None : KeyEncryption::SshCom3Des;
    decrypted = false;
    const int before = type;
    if (ReadPublicKeyFile() != KeyReadResult::Ok && before < KeypairType::Ssh2Rsa) {
        if (keyType.contains("rsa") || keyType.startsWith("if-modn"))
            type = KeypairType::Ssh2Rsa;
        else if (keyType.contains("dsa") || keyType.startsWith("dl-modp"))
            type = KeypairType::Ssh2Dsa;
        else
            return KeyReadResult::NotKeyFile;
    }
    return KeyReadResult::Ok;
}

int Keypair::ReadVanDykeSsh2File(const QByteArray &file)
{
    std::optional<QByteArray> data = DecodeArmouredBody(file);
    if (!data)
        return KeyReadResult::NotKeyFile;
    sshinbuf in(*data);
    uint32_t one, length;
    QByteArray skipped, cipher, keyType;
    if (!in.GetUint32(one) || one != 1 || !in.GetString(skipped) || !in.GetString(cipher)
        || !in.GetString(skipped) || !in.GetUint32(length) || !in.GetString(keyType))
        return KeyReadResult::NotKeyFile;
    int kind;
    if (cipher == "none")
        kind = KeyEncryption::None;
    else if (cipher == "twofish-cbc")
        kind = KeyEncryption::Twofish;
    else
        return KeyReadResult::NotKeyFile;
    int fileType;
    if (keyType == "ssh-rsa")
        fileType = KeypairType::Ssh2Rsa;
    else if (keyType == "ssh-dsa")
        fileType = KeypairType::Ssh2Dsa;
    else
        return KeyReadResult::NotKeyFile;
    if (length < 11 || !in.Has(length - 11))
        return KeyReadResult::NotKeyFile;
    privatePart = QByteArray(reinterpret_cast<const char *>(in.GetCurrent()), qsizetype(length - 11));
    fileFormat = KeyFileFormat::VanDykeSsh2;
    encryptionKind = kind;
    decrypted = false;
    type = fileType;
    ReadPublicKeyFile();
    return KeyReadResult::Ok;
}

int Keypair::ReadPuttyFile(const QByteArray &file)
{
    QByteArray block;
    bool sawPublic = false;
    hasMac = false;
    encryptionKind = KeyEncryption::None;
    for (const QByteArray &line : SplitLines(file)) {
        if (line.contains("---") || line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon < 0) {
            block += line.trimmed();
            continue;
        }
        if (line.startsWith("Encryption: ")) {
            encryptionKind = line.mid(12) == "aes256-cbc" ? KeyEncryption::PuttyAes : KeyEncryption::None;
        } else if (line.startsWith("Private-Lines: ")) {
            std::optional<QByteArray> blob = Base64Decode(block);
            if (!blob || TakePublicBlob(*blob) != KeyReadResult::Ok)
                return KeyReadResult::NotKeyFile;
            sawPublic = true;
            block.clear();
        } else if (line.startsWith("Private-MAC: ")) {
            const QByteArray hex = line.mid(13);
            if (hex.size() != 40)
                return KeyReadResult::NotKeyFile;
            for (char c : hex)
                if (!std::isxdigit(static_cast<unsigned char>(c)))
                    return KeyReadResult::NotKeyFile;
            const QByteArray mac = QByteArray::fromHex(hex);
            std::memcpy(fileMac, mac.constData(), 20);
            hasMac = true;
        } else if (line.startsWith("Comment: ")) {
            TakeFileComment(Utf8(line.mid(9)));
        }
    }
    // Every such file holds its public half and ends with its MAC; a file
    // cut short lacks them (or whole cipher blocks of its private part).
    std::optional<QByteArray> priv = Base64Decode(block);
    if (!priv || !sawPublic || !hasMac || priv->isEmpty()
        || (encryptionKind == KeyEncryption::PuttyAes && priv->size() % 16 != 0))
        return KeyReadResult::NotKeyFile;
    privatePart = *priv;
    fileFormat = KeyFileFormat::Putty;
    decrypted = false;
    return KeyReadResult::Ok;
}

// ---------------------------------------------------------------------------
// Public key files

int Keypair::ReadPublicKeyFile()
{
    if (pubpath.isEmpty()) {
        // A private file chosen alone, or stored so by an earlier version:
        // its public half is the ".pub" beside it, and that file is what
        // the key pair keeps from now on.
        const QString beside = path + QLatin1String(".pub");
        if (path.isEmpty() || !QFileInfo(beside).isFile())
            return KeyReadResult::CannotOpen;
        pubpath = beside;
        const int r = ReadPublicKeyFile();
        if (r != KeyReadResult::Ok)
            pubpath.clear();
        return r;
    }
    if (QFileInfo::exists(pubpath + QLatin1String(".pub")))
        pubpath += QLatin1String(".pub");
    std::optional<QByteArray> file = ReadWholeFile(pubpath);
    if (!file)
        return KeyReadResult::CannotOpen;
    if (file->startsWith("----"))
        return ReadRfc4716PublicKey(*file);
    return ReadOneLinePublicKey(*file);
}

int Keypair::ReadRfc4716PublicKey(const QByteArray &file)
{
    QByteArray body;
    std::optional<QString> fromFile;
    bool continuation = false;
    for (const QByteArray &line : SplitLines(file)) {
        if (continuation) {
            continuation = line.endsWith('\\');
            continue;
        }
        if (line.startsWith(Rfc4716Begin))
            continue;
        if (line.startsWith(Rfc4716End))
            break;
        if (line.startsWith("Comment:")) {
            QByteArray value = line.mid(8);
            while (value.startsWith(' ') || value.startsWith('\t') || value.startsWith('"'))
                value.remove(0, 1);
            const qsizetype quote = value.lastIndexOf('"');
            if (quote >= 0)
                value.truncate(quote);
            fromFile = Utf8(value);
            continuation = line.endsWith('\\');
            continue;
        }
        if (line.contains(':')) {
            continuation = line.endsWith('\\');
            continue;
        }
        body += line.trimmed();
    }
    std::optional<QByteArray> blob = Base64Decode(body);
    if (!blob || TakePublicBlob(*blob) != KeyReadResult::Ok)
        return KeyReadResult::NotKeyFile;
    if (fromFile)
        TakeFileComment(*fromFile);
    return KeyReadResult::Ok;
}

int Keypair::ReadOneLinePublicKey(const QByteArray &file)
{
    QByteArray text = file;
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    if (text.size() < 8)
        return KeyReadResult::NotKeyFile;
    const QByteArray rest = text.mid(8);
    const qsizetype blank = rest.indexOf(' ');
    std::optional<QByteArray> blob = Base64Decode(blank < 0 ? rest : rest.left(blank));
    if (!blob || TakePublicBlob(*blob) != KeyReadResult::Ok)
        return KeyReadResult::NotKeyFile;
    if (blank >= 0)
        TakeFileComment(Utf8(rest.mid(blank + 1)));
    return KeyReadResult::Ok;
}

// ---------------------------------------------------------------------------
// Decryption

int Keypair::DecryptPrivate(const QString *passphrase)
{
    switch (encryptionKind) {
    case KeyEncryption::None:
        return DecryptNone(passphrase);
    case KeyEncryption::OldBlowfish:
        return DecryptOldBlowfish(passphrase);
    case KeyEncryption::PuttyAes:
        return DecryptPuttyAes(passphrase);
    case KeyEncryption::SshCom3Des:
        return DecryptSshCom(passphrase);
    case KeyEncryption::Pem:
        return DecryptPem(passphrase);
    case KeyEncryption::Ssh1TripleDes:
        return DecryptSsh1(passphrase);
    default:
        return -1;
    }
}

bool Keypair::NeedsPassphrase() const
{
    switch (encryptionKind) {
    case KeyEncryption::None:
        return false;
    case KeyEncryption::Pem:
        return PemArmourEncrypted(privatePart).value_or(true);
    default:
        return true;
    }
}

void Keypair::TellDamaged(Interactor *interactor) const
{
    if (interactor)
        interactor->MessageBox(QStringLiteral("The key file \"%1\" is damaged and cannot be used.").arg(path),
                               QStringLiteral("Damaged key file - Corvantel"), MB::IconWarning);
}

int Keypair::DecryptNone(const QString *passphrase)
{
    if (passphrase && !passphrase->isEmpty())
        return 0;
    return ParsePrivate(privatePart);
}

int Keypair::DecryptSsh1(const QString *passphrase)
{
    const QByteArray pass = passphrase ? passphrase->toUtf8() : QByteArray();
    std::optional<QByteArray> plain = Ssh1TripleDes(pass, privatePart, false);
    if (!plain)
        return -5;
    return ParseAndWipe(*plain);
}

int Keypair::DecryptOldBlowfish(const QString *passphrase)
{
    if (!passphrase || passphrase->isEmpty())
        return 0;
    const QByteArray key = Md5(passphrase->toUtf8());
    if (privatePart.size() < 9)
        return -5;
    std::optional<QByteArray> check = Crypt("BF-ECB", key, QByteArray(), privatePart.left(8), false);
    if (!check)
        return -5;
    if ((*check)[0] != (*check)[2] || (*check)[1] != (*check)[3])
        return 0;
    // The data after the check block is the file less 9 bytes; only whole
    // blocks inside the file are decrypted, never more than that.
    const qsizetype outLength = privatePart.size() - 9;
    const qsizetype whole = (privatePart.size() - 8) / 8 * 8;
    std::optional<QByteArray> plain = Crypt("BF-ECB", key, QByteArray(), privatePart.mid(8, whole), false);
    if (!plain)
        return -5;
    plain->truncate(std::min(outLength, plain->size()));
    return ParseAndWipe(*plain);
}

int Keypair::DecryptSshCom(const QString *passphrase)
{
    if (!passphrase || passphrase->isEmpty())
        return 0;
    const QByteArray pass = passphrase->toUtf8();
    const QByteArray k1 = Md5(pass);
    const QByteArray k2 = Md5(pass + k1);
    std::optional<QByteArray> plain = Crypt("DES-EDE3-CBC", k1 + k2.left(8), QByteArray(8, '\0'), privatePart, false);
    if (!plain)
        return -5;
    return ParseAndWipe(*plain);
}

int Keypair::DecryptPuttyAes(const QString *passphrase)
{
    if (!passphrase || passphrase->isEmpty())
        return 0;
    const QByteArray pass = passphrase->toUtf8();
    std::optional<QByteArray> plain = Crypt("AES-256-CBC", PuttyAesKey(pass), QByteArray(16, '\0'), privatePart, false);
    if (!plain)
        return -5;
    if (hasMac) {
        const QByteArray mac = CheckPuttyMac(*plain, *passphrase, "aes256-cbc", fileComment);
        if (mac.size() != 20 || CRYPTO_memcmp(mac.constData(), fileMac, 20) != 0) {
            OPENSSL_cleanse(plain->data(), size_t(plain->size()));
            return 0;
        }
    }
    return ParseAndWipe(*plain);
}

int Keypair::DecryptPem(const QString *passphrase)
{
    QByteArray pass = passphrase ? passphrase->toUtf8() : QByteArray();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(privatePart.constData(), int(privatePart.size())),
                                                   BIO_free);
    if (!bio)
        return -2;
    EVP_PKEY *read = PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, PassphraseCallback, &pass, nullptr, nullptr);
    OPENSSL_cleanse(pass.data(), size_t(pass.size()));
    ERR_clear_error();
    if (!read)
        return 0;
    const int kind = KeyTypeOf(read);
    if (kind < 0) {
        EVP_PKEY_free(read);
        return -5;
    }
    type = kind;
    return AdoptPrivateKey(read);
}

QByteArray Keypair::CheckPuttyMac(const QByteArray &plainPrivate, const QString &passphrase,
                                  const QByteArray &encryption, const QString &macComment) const
{
    const QByteArray macKey = Sha1(QByteArray("putty-private-key-file-mac-key") + passphrase.toUtf8());
    sshbuf data;
    data.PutString(type == KeypairType::Ssh2Rsa ? "ssh-rsa" : "ssh-dss", -1);
    data.PutString(encryption);
    data.PutString(macComment.toUtf8());
    data.PutString(publicBlob);
    data.PutString(plainPrivate);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t outLength = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, macKey.constData(), size_t(macKey.size()),
                   data.GetData(), data.GetLength(), out, sizeof out, &outLength))
        return QByteArray();
    return QByteArray(reinterpret_cast<char *>(out), qsizetype(outLength));
}

// ---------------------------------------------------------------------------
// Parsers of the decrypted private parts

// Decrypted key material does not outlive the parse.
int Keypair::ParseAndWipe(QByteArray &plain)
{
    const int r = ParsePrivate(plain);
    OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    return r;
}

int Keypair::ParsePrivate(const QByteArray &plain)
{
    switch (fileFormat) {
    case KeyFileFormat::Ssh1:
    case KeyFileFormat::VanDykeSsh1:
        return ParseSsh1Private(plain);
    case KeyFileFormat::OldOwn:
        return ParseOldPrivate(plain);
    case KeyFileFormat::SshCom:
        return ParseSshComPrivate(plain);
    case KeyFileFormat::VanDykeSsh2:
        return ParseVanDykePrivate(plain);
    case KeyFileFormat::Putty:
        return ParsePuttyPrivate(plain);
    default:
        return -5;
    }
}

int Keypair::ParseSsh1Private(const QByteArray &plain)
{
    if (plain.size() < 4)
        return -5;
    if (plain[0] != plain[2] || plain[1] != plain[3])
        return 0;
    sshinbuf in(plain);
    Numbers num;
    BIGNUM *&d = num.v[0], *&u = num.v[1], *&p = num.v[2], *&q = num.v[3];
    if (!in.Skip(4) || !in.GetMpint1(&d) || !in.GetMpint1(&u) || !in.GetMpint1(&p) || !in.GetMpint1(&q))
        return -5;
    BnPtr n(GetKeyNumber(ssh1Key, OSSL_PKEY_PARAM_RSA_N)), e(GetKeyNumber(ssh1Key, OSSL_PKEY_PARAM_RSA_E));
    if (!n || !e)
        return -5;
    EVP_PKEY *full = MakeRsaKey(n.get(), e.get(), d, p, q);
    if (!full)
        return -5;
    EVP_PKEY_free(ssh1Key);
    ssh1Key = full;
    return 1;
}

int Keypair::ParseOldPrivate(const QByteArray &plain)
{
    BnPtr d(BN_bin2bn(reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size()), nullptr));
    BnPtr n(GetKeyNumber(ssh1Key, OSSL_PKEY_PARAM_RSA_N)), e(GetKeyNumber(ssh1Key, OSSL_PKEY_PARAM_RSA_E));
    if (!d || !n || !e || BN_is_zero(d.get()))
        return -5;
    EVP_PKEY *full = MakeRsaKey(n.get(), e.get(), d.get());
    if (!full)
        return -5;
    EVP_PKEY_free(ssh1Key);
    ssh1Key = full;
    return 1;
}

// A parsed private key replaces the loaded (public) one; 1, or -5 when
// parsing gave none.
int Keypair::AdoptPrivateKey(EVP_PKEY *full)
{
    if (!full)
        return -5;
    EVP_PKEY_free(key);
    key = full;
    bits = EVP_PKEY_get_bits(full);
    publicBlob = PublicBlobOf(full);
    return 1;
}

int Keypair::ParseSshComPrivate(const QByteArray &plain)
{
    sshinbuf in(plain);
    uint32_t declared;
    const uint32_t size = uint32_t(plain.size());
    if (!in.GetUint32(declared) || size < 8 || declared < size - 8 || declared > size - 4)
        return 0;
    Numbers num;
    EVP_PKEY *full = nullptr;
    if (type == KeypairType::Ssh2Rsa) {
        BIGNUM *&e = num.v[0], *&d = num.v[1], *&n = num.v[2], *&u = num.v[3], *&p = num.v[4], *&q = num.v[5];
        if (!in.GetMpintBits32(&e) || !in.GetMpintBits32(&d) || !in.GetMpintBits32(&n) || !in.GetMpintBits32(&u)
            || !in.GetMpintBits32(&p) || !in.GetMpintBits32(&q))
            return -5;
        full = MakeRsaKey(n, e, d, p, q);
    } else if (type == KeypairType::Ssh2Dsa) {
        BIGNUM *&p = num.v[0], *&g = num.v[1], *&q = num.v[2], *&y = num.v[3], *&x = num.v[4];
        if (!in.Skip(4) || !in.GetMpintBits32(&p) || !in.GetMpintBits32(&g) || !in.GetMpintBits32(&q)
            || !in.GetMpintBits32(&y) || !in.GetMpintBits32(&x))
            return -5;
        full = MakeDsaKey(p, q, g, y, x);
    }
    return AdoptPrivateKey(full);
}

int Keypair::ParseVanDykePrivate(const QByteArray &plain)
{
    sshinbuf in(plain);
    Numbers num;
    EVP_PKEY *full = nullptr;
    if (type == KeypairType::Ssh2Rsa) {
        BIGNUM *&d = num.v[0], *&p = num.v[1], *&q = num.v[2], *&u = num.v[3];
        if (!in.GetMpint(&d) || !in.GetMpint(&p) || !in.GetMpint(&q) || !in.GetMpint(&u))
            return -5;
        BnPtr n(GetKeyNumber(key, OSSL_PKEY_PARAM_RSA_N)), e(GetKeyNumber(key, OSSL_PKEY_PARAM_RSA_E));
        if (!n || !e)
            return -5;
        full = MakeRsaKey(n.get(), e.get(), d, p, q);
    } else if (type == KeypairType::Ssh2Dsa) {
        BIGNUM *&p = num.v[0], *&g = num.v[1], *&q = num.v[2], *&y = num.v[3], *&x = num.v[4];
        if (!in.GetMpint(&p) || !in.GetMpint(&g) || !in.GetMpint(&q) || !in.GetMpint(&y) || !in.GetMpint(&x))
            return -5;
        full = MakeDsaKey(p, q, g, y, x);
    }
    return AdoptPrivateKey(full);
}

int Keypair::ParsePuttyPrivate(const QByteArray &plain)
{
    if (!key) {
        if (errorSink)
            errorSink->MessageBox("An internal error occurred while interpreting the keyfile.  No ssh2 component "
                                  "is present.",
                                  "Internal error", MB::IconWarning);
        return -5;
    }
    sshinbuf in(plain);
    Numbers num;
    EVP_PKEY *full = nullptr;
    if (KeyTypeOf(key) == SshKeyType::Rsa) {
        BIGNUM *&d = num.v[0], *&p = num.v[1], *&q = num.v[2], *&u = num.v[3];
        if (!in.GetMpint(&d) || !in.GetMpint(&p) || !in.GetMpint(&q) || !in.GetMpint(&u))
            return -5;
        BnPtr n(GetKeyNumber(key, OSSL_PKEY_PARAM_RSA_N)), e(GetKeyNumber(key, OSSL_PKEY_PARAM_RSA_E));
        full = n && e ? MakeRsaKey(n.get(), e.get(), d, p, q) : nullptr;
    } else {
        BIGNUM *&x = num.v[0];
        if (!in.GetMpint(&x))
            return -5;
        BnPtr p(GetKeyNumber(key, OSSL_PKEY_PARAM_FFC_P)), q(GetKeyNumber(key, OSSL_PKEY_PARAM_FFC_Q)),
            g(GetKeyNumber(key, OSSL_PKEY_PARAM_FFC_G)), y(GetKeyNumber(key, OSSL_PKEY_PARAM_PUB_KEY));
        full = p && q && g && y ? MakeDsaKey(p.get(), q.get(), g.get(), y.get(), x) : nullptr;
    }
    if (!full)
        return -5;
    EVP_PKEY_free(key);
    key = full;
    return 1;
}

// ---------------------------------------------------------------------------
// Writers

int Keypair::Write(Interactor *interactor, bool writePrivate, const QString &passphrase)
{
    switch (fileFormat) {
    case KeyFileFormat::Ssh1:
        return WriteSsh1File(interactor, writePrivate, passphrase);
    case KeyFileFormat::OldOwn:
        return WriteOldFiles(interactor);
    case KeyFileFormat::Pem:
        return WriteKeyFiles(interactor, writePrivate, passphrase, &Keypair::WritePemPrivateKey);
    case KeyFileFormat::Putty:
        return WriteKeyFiles(interactor, writePrivate, passphrase, &Keypair::WritePuttyPrivateKey);
    default:
        return -5;
    }
}

int Keypair::WriteOldFiles(Interactor *interactor)
{
    if (interactor)
        interactor->MessageBox("Writing of keys from Corvantel v1.x is no longer supported",
                               "Old keys no longer supported", MB::IconWarning);
    return -5;
}

int Keypair::WriteSsh1File(Interactor *interactor, bool writePrivate, const QString &passphrase)
{
    if (writePrivate && !decrypted) {
        // Never write a private file from a key pair that is not decrypted.
        const int r = Decrypt(interactor, "N/A", nullptr);
        if (r != 0)
            return r;
    }
    BnPtr n(GetKeyNumber(ssh1Key, OSSL_PKEY_PARAM_RSA_N)), e(GetKeyNumber(ssh1Key, OSSL_PKEY_PARAM_RSA_E));
    if (!n || !e)
        return -5;
    if (writePrivate) {
        BnPtr d(GetKeyNumber(ssh1Key, OSSL_PKEY_PARAM_RSA_D)), p(GetKeyNumber(ssh1Key, OSSL_PKEY_PARAM_RSA_FACTOR1)),
            q(GetKeyNumber(ssh1Key, OSSL_PKEY_PARAM_RSA_FACTOR2)),
            iqmp(GetKeyNumber(ssh1Key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
        if (!d || !p || !q || !iqmp)
            return -5;
        sshbuf priv;
        uint8_t check[2];
        if (!priv.PutRandom(2))
            return -2;
        std::memcpy(check, priv.GetData(), 2);
        // The SSH-1 file's coefficient is the inverse of its first factor
        // modulo the second: OpenSSL's q^-1 mod p, so q is written first.
        if (!priv.PutRaw(check, 2) || !PutMpint1(priv, d.get()) || !PutMpint1(priv, iqmp.get())
            || !PutMpint1(priv, q.get()) || !PutMpint1(priv, p.get()))
            return -2;
        while (priv.GetLength() % 8)
            priv.PutByte(0);
        QByteArray body = priv.ToByteArray();
        OPENSSL_cleanse(priv.GetData(), priv.GetLength());
        uint8_t cipher = 0;
        if (!passphrase.isEmpty()) {
            std::optional<QByteArray> enc = Ssh1TripleDes(passphrase.toUtf8(), body, true);
            OPENSSL_cleanse(body.data(), size_t(body.size()));
            if (!enc)
                return -5;
            body = *enc;
            cipher = 3;
        }
        sshbuf file;
        const uint8_t head[6] = {0, cipher, 0, 0, 0, 0};
        const QByteArray comment8 = comment.toUtf8();
        if (!file.PutRaw(Ssh1Magic, 32) || !file.PutRaw(head, 6) || !file.PutUint32(uint32_t(BN_num_bits(n.get())))
            || !PutMpint1(file, n.get()) || !PutMpint1(file, e.get()) || !file.PutString(comment8)
            || !file.PutRaw(body))
            return -2;
        if (!WriteKeyFileReplacing(path, file.ToByteArray(), true)) {
            if (interactor)
                interactor->MessageBox(PrivateOpenFailed, CouldntOpenCaption, MB::IconWarning);
            return -1;
        }
        privatePart = body;
        encryptionKind = cipher == 3 ? KeyEncryption::Ssh1TripleDes : KeyEncryption::None;
        fileComment = comment;
    }
    if (!pubpath.isEmpty()) {
        const QByteArray line = QByteArray::number(bits) + ' ' + Dec(e.get()) + ' ' + Dec(n.get()) + ' '
                                + comment.toUtf8() + '\n';
        if (!WriteKeyFileReplacing(pubpath, line, false)) {
            if (interactor)
                interactor->MessageBox(PublicOpenFailed, CouldntOpenCaption, MB::IconWarning);
            return -1;
        }
    }
    return 0;
}

int Keypair::WritePublicKeyFile(Interactor *interactor)
{
    if (pubpath.isEmpty())
        return 0;
    if (!key)
        Decrypt(interactor, "N/A", nullptr);
    if (!key) {
        if (interactor)
            interactor->MessageBox("The keypair could not be decoded and its public half is not present.  The key "
                                   "will not be written.",
                                   "Keypair not decodeable - Corvantel", MB::IconWarning);
        return -1;
    }
    const QByteArray blob = PublicBlobOf(key);
    if (blob.isEmpty())
        return -5;
    QByteArray text = QByteArray(Rfc4716Begin) + "\r\n";
    if (!comment.isEmpty())
        text += "Comment: \"" + comment.toUtf8() + "\"\r\n";
    text += Base64Lines(blob, 70, "\r\n");
    text += QByteArray(Rfc4716End) + "\r\n";
    if (!WriteKeyFileReplacing(pubpath, text, false)) {
        if (interactor)
            interactor->MessageBox(PublicOpenFailed, CouldntOpenCaption, MB::IconWarning);
        return -1;
    }
    return 0;
}

// The public file, then (when asked) the private one. Writing the private
// file needs the key decrypted first; when that fails nothing is touched.
int Keypair::WriteKeyFiles(Interactor *interactor, bool writePrivate, const QString &passphrase,
                           int (Keypair::*writePrivateKey)(Interactor *, const QString &))
{
    if (writePrivate && !decrypted) {
        const int r = Decrypt(interactor, "N/A", nullptr);
        if (r != 0)
            return r;
    }
    const int r = WritePublicKeyFile(interactor);
    if (r != 0 || !writePrivate)
        return r;
    return (this->*writePrivateKey)(interactor, passphrase);
}

int Keypair::WritePemPrivateKey(Interactor *interactor, const QString &passphrase)
{
    if (KeyTypeOf(key) < 0)
        return -5;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio)
        return -2;
    QByteArray pass = passphrase.toUtf8();
    // The traditional form ("BEGIN RSA/DSA PRIVATE KEY"), which every reader
    // of this format expects; OpenSSL 3 would write PKCS#8 by default.
    const EVP_CIPHER *cipher = pass.isEmpty() ? nullptr : EVP_des_ede3_cbc();
    const int ok = PEM_write_bio_PrivateKey_traditional(
        bio.get(), key, cipher, pass.isEmpty() ? nullptr : reinterpret_cast<unsigned char *>(pass.data()),
        int(pass.size()), PassphraseCallback, &pass);
    OPENSSL_cleanse(pass.data(), size_t(pass.size()));
    if (ok != 1)
        return -5;
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    QByteArray text(data, qsizetype(size));
    const bool written = WriteKeyFileReplacing(path, text, true);
    OPENSSL_cleanse(text.data(), size_t(text.size()));
    if (!written) {
        if (interactor)
            interactor->MessageBox(PrivateOpenFailed, CouldntOpenCaption, MB::IconWarning);
        return -1;
    }
    return 0;
}


int Keypair::WritePuttyPrivateKey(Interactor *interactor, const QString &passphrase)
{
    const int kind = KeyTypeOf(key);
    if (kind < 0)
        return -5;
    type = kind;
    const QByteArray typeName = kind == SshKeyType::Rsa ? "ssh-rsa" : "ssh-dss";
    const QByteArray encryption = passphrase.isEmpty() ? "none" : "aes256-cbc";
    QByteArray text = "PuTTY-User-Key-File-2: " + typeName + "\n";
    text += "Encryption: " + encryption + "\n";
    if (!comment.isEmpty())
        text += "Comment: " + comment.toUtf8() + "\n";
    const QByteArray blob = PublicBlobOf(key);
    int lines = 0;
    const QByteArray publicLines = Base64Lines(blob, 64, "\n", &lines);
    text += "Public-Lines: " + QByteArray::number(lines) + "\n" + publicLines;

    sshbuf priv;
    if (!PutPrivateKeyBlob(priv, key, kind))
        return -5;
    QByteArray plain = priv.ToByteArray();
    OPENSSL_cleanse(priv.GetData(), priv.GetLength());
    plain += Sha1(plain).left(16);
    plain.truncate(plain.size() / 16 * 16);

    publicBlob = blob;
    const QByteArray mac = CheckPuttyMac(plain, passphrase, encryption, comment);
    QByteArray stored = plain;
    if (!passphrase.isEmpty()) {
        std::optional<QByteArray> enc =
            Crypt("AES-256-CBC", PuttyAesKey(passphrase.toUtf8()), QByteArray(16, '\0'), plain, true);
        if (!enc) {
            OPENSSL_cleanse(plain.data(), size_t(plain.size()));
            return -5;
        }
        stored = *enc;
    }
    OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    const QByteArray privateLines = Base64Lines(stored, 64, "\n", &lines);
    text += "Private-Lines: " + QByteArray::number(lines) + "\n" + privateLines;
    text += "Private-MAC: " + mac.toHex() + "\n";
    const bool written = WriteKeyFileReplacing(path, text, true);
    OPENSSL_cleanse(text.data(), size_t(text.size()));
    if (!written) {
        if (interactor)
            interactor->MessageBox(PrivateOpenFailed, CouldntOpenCaption, MB::IconWarning);
        return -1;
    }
    privatePart = stored;
    encryptionKind = passphrase.isEmpty() ? KeyEncryption::None : KeyEncryption::PuttyAes;
    std::memcpy(fileMac, mac.constData(), std::min<qsizetype>(20, mac.size()));
    hasMac = true;
    fileComment = comment;
    return 0;
}
