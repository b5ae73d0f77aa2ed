// SSH wire buffers: `sshbuf` builds packets, key blobs and signature blobs
// (and serves as a plain growable byte buffer), `sshinbuf` reads them back.
//
// All integers are big-endian. Every `sshinbuf` getter checks the length it
// is about to use against the bytes that are left, so a short or lying length
// fails the read instead of reading past the end. After a false the cursor
// position is unspecified: callers drop the whole message.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

class sshbuf {
public:
    // Init(AllOnes) leaves room for the packet-length and padding-length
    // fields of an SSH-2 packet; PutRandom(n, AllOnes) appends.
    static constexpr uint32_t AllOnes = 0xFFFFFFFFu;
    static constexpr uint32_t Granule = 8192;

    sshbuf() = default;
    ~sshbuf();
    sshbuf(const sshbuf &) = delete;
    sshbuf &operator=(const sshbuf &) = delete;
    sshbuf(sshbuf &&other) noexcept;
    sshbuf &operator=(sshbuf &&other) noexcept;

    // Makes room for n more bytes after the current length.
    bool Reserve(uint32_t n);
    // Sets the length to n (AllOnes means 5), keeping the block.
    bool Init(uint32_t n);

    bool PutByte(uint8_t b);
    bool PutBool(bool flag);
    bool PutUint32(uint32_t v);
    // n < 0 means the length of the NUL-terminated text.
    bool PutString(const void *bytes, int n);
    bool PutString(const QByteArray &bytes);
    bool PutRaw(const void *bytes, int n);
    bool PutRaw(const QByteArray &bytes);
    // Non-negative numbers only (false for a negative one).
    bool PutMpint(const BIGNUM *bn);
    // Appends n random bytes, or overwrites n bytes at offset (which must lie
    // inside the buffer).
    bool PutRandom(uint32_t n, uint32_t offset = AllOnes);
    // Name-list of the enabled names in preference order. names ends with a
    // null entry; ids[i] is the algorithm id of names[i]; positions and
    // enabled are indexed by algorithm id.
    bool PutNameList(const char *const *names, const int *ids, const int32_t *positions, const uint8_t *enabled);
    // Sets length to offset + n (which may shorten the buffer) and copies the
    // bytes there; false for a negative n.
    bool WriteAt(const void *bytes, uint32_t offset, int n);
    // Moves the content n bytes up; the caller fills the first n bytes.
    bool InsertFront(uint32_t n);

    uint8_t *GetData(uint32_t *length = nullptr);
    const uint8_t *GetData(uint32_t *length = nullptr) const;
    uint32_t GetLength() const { return length; }
    uint32_t GetCapacity() const { return capacity; }
    QByteArray ToByteArray() const;

private:
    static constexpr size_t NotInside = ~size_t(0);
    size_t OffsetInside(const uint8_t *p) const;

    uint8_t *data = nullptr;
    uint32_t length = 0;
    uint32_t capacity = 0;
};

// Key types used by the blob helpers and `sshinbuf::GetPublicKey`.
namespace SshKeyType {
enum : int { Ssh1Rsa = 0, Rsa = 1, Dsa = 2 };
}

// "ssh-dss" p q g y for key type 2, "ssh-rsa" e n otherwise (no outer length).
bool PutPublicKeyBlob(sshbuf &buf, const EVP_PKEY *key, int keyType);
// RSA: d p q iqmp; DSA: x.
bool PutPrivateKeyBlob(sshbuf &buf, const EVP_PKEY *key, int keyType);

class sshinbuf {
public:
    // Longest string or sub-buffer a getter accepts.
    static constexpr uint32_t MaxString = 0x40000;

    sshinbuf() = default;
    sshinbuf(const void *bytes, uint32_t n) { Init(bytes, n); }
    // The bytes must outlive the reader, so a temporary is refused.
    explicit sshinbuf(const QByteArray &bytes) { Init(bytes.constData(), uint32_t(bytes.size())); }
    explicit sshinbuf(QByteArray &&) = delete;

    void Init(const void *bytes, uint32_t n);
    void Rewind();
    bool Has(uint32_t n) const { return remaining >= n; }
    bool Skip(uint32_t n);

    bool GetByte(uint8_t &b);
    bool GetBool(bool &flag);
    bool GetUint32(uint32_t &v);
    bool GetBytes(void *dest, uint32_t n);
    // A string of at most MaxString bytes. The char form returns a block
    // from malloc (free it with free) with a zero byte after the data.
    bool GetString(QByteArray &text);
    bool GetString(char **text, uint32_t *length);
    // The string's bytes in place, without copying; the outer bytes must
    // stay alive while the sub-buffer is used.
    bool GetSubBuffer(sshinbuf &sub);
    // Splits a name-list at every ","; an empty list gives one empty name.
    bool GetNameList(QList<QByteArray> &names);
    // The C form: one malloc'd block holding all names, and a malloc'd array
    // of pointers into it; free names[0] and then names.
    bool GetNameList(char ***names, int *count);

    // Each big-number getter fills *bn, allocating it when it is null; a
    // number it allocated is freed again when the read fails.
    bool GetMpint(BIGNUM **bn);
    bool GetMpintBits32(BIGNUM **bn);
    bool GetMpint1(BIGNUM **bn);

    // Parses a public key blob. With type null the type string is read
    // first. key (EVP_PKEY, owned by the caller), bits and keyType may each
    // be null.
    bool GetPublicKey(const char *type, EVP_PKEY **key, int *bits, int *keyType);

    // prefix + remaining bytes, the remaining ones copied after the prefix;
    // the cursor does not move. The block comes from malloc.
    bool CopyRemaining(uint32_t prefix, uint8_t **block, uint32_t *size) const;
    QByteArray CopyRemaining(uint32_t prefix = 0) const;
    uint32_t GetRemaining() const { return remaining; }
    uint32_t GetTotal() const { return total; }
    const uint8_t *GetCurrent() const { return current; }
    bool MD5Remaining(uint8_t digest[16]) const;

private:
    bool GetStringBounds(const uint8_t **bytes, uint32_t *n, uint32_t limit);

    const uint8_t *current = nullptr;
    const uint8_t *start = nullptr;
    uint32_t remaining = 0;
    uint32_t total = 0;
};

// Key objects from numbers (the key takes no ownership of the numbers).
// Null when the library refuses them. For a private RSA key the CRT values
// are derived from d, p and q (which must multiply to n); a private DSA key
// needs x (y is derived when null, and must equal g^x mod p when given).
EVP_PKEY *MakeRsaKey(const BIGNUM *n, const BIGNUM *e, const BIGNUM *d = nullptr, const BIGNUM *p = nullptr,
                     const BIGNUM *q = nullptr);
EVP_PKEY *MakeDsaKey(const BIGNUM *p, const BIGNUM *q, const BIGNUM *g, const BIGNUM *y,
                     const BIGNUM *x = nullptr);
// One named number of a key ("n", "e", "d", "rsa-factor1", "p", "q", "g",
// "pub", "priv", ...); null when the key lacks it. The caller frees it.
BIGNUM *GetKeyNumber(const EVP_PKEY *key, const char *name);
// 1 RSA, 2 DSA, -1 anything else.
int KeyTypeOf(const EVP_PKEY *key);

// The fingerprint OpenSSH prints for a key (ssh-keygen -l): "SHA256:" and
// the SHA-256 digest of the key's blob in standard Base64 without padding.
// For an SSH-2 key the blob is the public key blob; for an SSH-1 RSA key it
// is the modulus bytes followed by the exponent bytes, as OpenSSH hashed
// its RSA1 keys.
QString SHA256Fingerprint(const QByteArray &blob);
