/*
 * Builds and parses the binary data that SSH uses for packets, key blobs and key files, and
 * converts between it and OpenSSL key objects. The writer owns one growable heap block and appends
 * at its end, reserving space before it stores anything. The reader owns nothing: it walks a
 * cursor over bytes lent by the caller and checks the remaining count before each step. Key
 * parsing reads numbers through the reader and hands them to the key makers, which check private
 * parts against public ones; the blob functions go the other way, pulling numbers out of a key and
 * appending them. Failures come back as false, null or -1, and may leave a buffer partly written
 * or a cursor partly advanced.
 */
#include "protocols/Sshbuf.h"

#include "core/Util.h"

#include <QCryptographicHash>

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Wipes a number before releasing it, since the same pointer type holds private exponents and CRT
// values as well as public parts.
struct BnFree {
    void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The library's own limits for RSA and DSA operations.
constexpr int MaxRsaBits = 16384;
constexpr int MaxDsaBits = 10000;

// Shared length rule of the append methods: a negative n means a zero-terminated string to be
// measured, any other n is taken as it is. A null pointer is refused here only for the negative
// case, so callers test null with a nonzero length themselves.
bool LengthOf(const void *bytes, int n, uint32_t &out)
{
    if (n < 0) {
        if (!bytes)
            return false;
        out = uint32_t(std::strlen(static_cast<const char *>(bytes)));
        return true;
    }
    out = uint32_t(n);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// sshbuf

sshbuf::~sshbuf()
{
    // The block comes from realloc, so it has to go back through free rather than delete.
    std::free(data);
}

sshbuf::sshbuf(sshbuf &&other) noexcept : data(other.data), length(other.length), capacity(other.capacity)
{
    // Emptying the source leaves its destructor nothing to free, so the block keeps exactly one
    // owner. The emptied buffer can be filled again, because realloc on a null pointer allocates.
    other.data = nullptr;
    other.length = other.capacity = 0;
}

sshbuf &sshbuf::operator=(sshbuf &&other) noexcept
{
    // Without this test a self-move would free the block and then go on using it.
    if (this != &other) {
        std::free(data);
        data = other.data;
        length = other.length;
        capacity = other.capacity;
        other.data = nullptr;
        other.length = other.capacity = 0;
    }
    return *this;
}

// Turns a source pointer into an offset that survives reallocation, or NotInside for foreign
// memory. Callers must ask before Reserve, while the old block address still means something. The
// comparison is done on integers because ordering pointers from unrelated blocks is not defined.
size_t sshbuf::OffsetInside(const uint8_t *p) const
{
    // Bytes taken from this buffer itself must be found again after a
    // growth has moved the block.
    const auto at = reinterpret_cast<uintptr_t>(p), begin = reinterpret_cast<uintptr_t>(data);
    if (!data || at < begin || at >= begin + capacity)
        return NotInside;
    return size_t(at - begin);
}

// Makes room for n bytes beyond the current length without changing the length. On failure the old
// block and its contents remain valid, but on success any pointer into the buffer obtained earlier
// may be stale.
bool sshbuf::Reserve(uint32_t n)
{
    // The sum is taken in 64 bits because two large 32-bit values would wrap and look as if they
    // fitted.
    const uint64_t needed = uint64_t(length) + n;
    if (needed <= capacity)
        return true;
    // Grow in whole granules and always strictly past what is needed, so
    // that appending a little more after a growth rarely reallocates.
    const uint64_t grown = (needed & ~uint64_t(Granule - 1)) + Granule;
    if (grown > UINT32_MAX)
        return false;
    // The result goes into a separate variable because a failed realloc returns null while the old
    // block stays allocated; assigning straight to data would lose it.
    auto *block = static_cast<uint8_t *>(std::realloc(data, size_t(grown)));
    if (!block)
        return false;
    data = block;
    capacity = uint32_t(grown);
    return true;
}

// Sets the length to n. Growing fills the new bytes with zeros, while shrinking keeps the block
// and merely forgets the tail; bytes below the new length are preserved either way.
bool sshbuf::Init(uint32_t n)
{
    if (n == AllOnes)
        n = 5;
    if (n > length) {
        if (!Reserve(n - length))
            return false;
        std::memset(data + length, 0, n - length);
    }
    length = n;
    return Reserve(0);
}

bool sshbuf::PutByte(uint8_t b)
{
    return PutRaw(&b, 1);
}

bool sshbuf::PutBool(bool flag)
{
    return PutByte(flag ? 1 : 0);
}

bool sshbuf::PutUint32(uint32_t v)
{
    // Most significant byte first, whatever the host order: 258 is stored as 00 00 01 02.
    const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return PutRaw(bytes, 4);
}

// Appends a 32-bit length followed by the bytes, so "abc" becomes 00 00 00 03 61 62 63. An empty
// string still writes its four zero length bytes.
bool sshbuf::PutString(const void *bytes, int n)
{
    uint32_t len;
    if (!LengthOf(bytes, n, len) || (len && !bytes))
        return false;
    // Keeps len + 4 in the next reservation from wrapping to a tiny number.
    if (len > UINT32_MAX - 4u)
        return false;
    const uint8_t *src = static_cast<const uint8_t *>(bytes);
    const size_t inside = OffsetInside(src);
    if (!Reserve(len + 4u))
        return false;
    // The source lay in this buffer, and the reservation may have moved it, so the pointer is
    // rebuilt from the saved offset.
    if (inside != NotInside)
        src = data + inside;
    // Cannot fail, because the four bytes were reserved together with the payload.
    PutUint32(len);
    if (len)
        std::memmove(data + length, src, len);
    length += len;
    return true;
}

bool sshbuf::PutString(const QByteArray &bytes)
{
    // Passing the size explicitly keeps embedded zero bytes, which a measured string would cut
    // off.
    return PutString(bytes.constData(), int(bytes.size()));
}

// Appends bytes with no length in front. The single-byte and integer writers end up here, so the
// growth and self-copy handling applies to them too.
bool sshbuf::PutRaw(const void *bytes, int n)
{
    uint32_t len;
    if (!LengthOf(bytes, n, len) || (len && !bytes))
        return false;
    const uint8_t *src = static_cast<const uint8_t *>(bytes);
    const size_t inside = OffsetInside(src);
    if (!Reserve(len))
        return false;
    if (inside != NotInside)
        src = data + inside;
    if (len)
        std::memmove(data + length, src, len);
    length += len;
    return true;
}

bool sshbuf::PutRaw(const QByteArray &bytes)
{
    return PutRaw(bytes.constData(), int(bytes.size()));
}

// Appends a non-negative number; negative ones are refused. The value 128 is written as 00 00 00
// 02 00 80, and zero as a bare length of 0.
bool sshbuf::PutMpint(const BIGNUM *bn)
{
    if (!bn || BN_is_negative(bn))
        return false;
    // BN_bn2mpi gives exactly the RFC 4251 form: 32-bit length, fewest
    // bytes, a zero byte in front when the top bit would be set.
    const int size = BN_bn2mpi(bn, nullptr);
    if (size < 4 || !Reserve(uint32_t(size)))
        return false;
    if (BN_bn2mpi(bn, data + length) != size)
        return false;
    length += uint32_t(size);
    return true;
}

// Appends n random bytes when offset is AllOnes; otherwise overwrites n bytes that must already
// lie within the length, which then stays the same.
bool sshbuf::PutRandom(uint32_t n, uint32_t offset)
{
    uint8_t *target;
    if (offset == AllOnes) {
        if (!Reserve(n))
            return false;
        target = data + length;
    } else {
        if (uint64_t(offset) + n > length)
            return false;
        target = data + offset;
    }
    if (n == 0)
        return true;
    if (RAND_status() != 1)
        EnsureRandomSeeded();
    if (n > INT_MAX || RAND_bytes(target, int(n)) != 1)
        return false;
    // The length moves only after the generator has succeeded, so a failed append leaves no
    // unfilled bytes counted as content.
    if (offset == AllOnes)
        length += n;
    return true;
}

// Writes a comma-separated name list in order of preference. The ids entry beside each name
// indexes both positions and enabled. With names a, b, c at positions 2, 0, 1 and b disabled, the
// passes find b, c, a and write "c,a". The names array must end with a null pointer.
bool sshbuf::PutNameList(const char *const *names, const int *ids, const int32_t *positions, const uint8_t *enabled)
{
    // Kept as an offset, not a pointer, because appending names can move the block before the
    // length is filled in.
    const uint32_t hole = length;
    if (!PutUint32(0))
        return false;
    bool first = true;
    for (int32_t p = 0;; ++p) {
        bool found = false;
        for (int i = 0; names[i]; ++i) {
            const int alg = ids[i];
            if (positions[alg] != p)
                continue;
            // Set before the enabled test, so a disabled name still occupies its position and does
            // not end the search for later ones.
            found = true;
            if (!enabled[alg])
                continue;
            if (!first && !PutByte(','))
                return false;
            if (!PutRaw(names[i], -1))
                return false;
            first = false;
        }
        // Positions are kept gap-free; a name behind a gap is never offered.
        if (!found)
            break;
    }
    // The total length is known only now; the 4 takes out the placeholder itself.
    const uint32_t n = length - hole - 4;
    data[hole] = uint8_t(n >> 24);
    data[hole + 1] = uint8_t(n >> 16);
    data[hole + 2] = uint8_t(n >> 8);
    data[hole + 3] = uint8_t(n);
    return true;
}

// Writes n bytes at a fixed offset, zero-filling any gap between the old end and that offset.
// Unlike the append methods it takes no negative n, so strings are not measured here.
bool sshbuf::WriteAt(const void *bytes, uint32_t offset, int n)
{
    if (n < 0 || (n && !bytes))
        return false;
    const uint64_t end = uint64_t(offset) + uint32_t(n);
    if (end > UINT32_MAX)
        return false;
    const uint8_t *src = static_cast<const uint8_t *>(bytes);
    const size_t inside = OffsetInside(src);
    if (end > length) {
        if (!Reserve(uint32_t(end - length)))
            return false;
        // Never let uninitialised heap bytes reach the wire.
        if (offset > length)
            std::memset(data + length, 0, offset - length);
    } else if (!Reserve(0)) {
        return false;
    }
    if (inside != NotInside)
        src = data + inside;
    if (n)
        std::memmove(data + offset, src, size_t(n));
    // The end of the write becomes the end of the buffer: writing 2 bytes at offset 3 of a 10-byte
    // buffer leaves a length of 5. Patching a field in the middle therefore has to go through
    // GetData instead.
    length = uint32_t(end);
    return true;
}

// Opens n zero bytes at the front and shifts the existing content up, which suits a header whose
// values depend on the body. Offsets recorded earlier are all n too small afterwards.
bool sshbuf::InsertFront(uint32_t n)
{
    if (!Reserve(n))
        return false;
    // The old and new ranges overlap whenever n is smaller than the length, which memcpy does not
    // allow.
    if (length)
        std::memmove(data + n, data, length);
    std::memset(data, 0, n);
    length += n;
    return true;
}

// Lends the internal block, which stays owned by the buffer. The pointer holds only until the next
// call that may grow, move or destroy it.
uint8_t *sshbuf::GetData(uint32_t *len)
{
    if (len)
        *len = length;
    return data;
}

const uint8_t *sshbuf::GetData(uint32_t *len) const
{
    if (len)
        *len = length;
    return data;
}

// Makes an independent copy, so the result outlives the buffer.
QByteArray sshbuf::ToByteArray() const
{
    return length ? QByteArray(reinterpret_cast<const char *>(data), qsizetype(length)) : QByteArray();
}

// ---------------------------------------------------------------------------
// Key objects

EVP_PKEY *MakeRsaKey(const BIGNUM *n, const BIGNUM *e, const BIGNUM *d, const BIGNUM *p, const BIGNUM *q)
{
    // Larger keys are refused by the library's operations anyway; refusing
    // them here keeps hostile sizes away from the arithmetic below.
    if (!n || !e || BN_num_bits(n) > MaxRsaBits || BN_num_bits(e) > MaxRsaBits)
        return nullptr;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!ctx || !bld)
        return nullptr;
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n)
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e))
        return nullptr;
    // Declared outside the inner block on purpose: the builder keeps pointers to pushed numbers
    // and reads them only in OSSL_PARAM_BLD_to_param, so they must live until then.
    BnPtr dmp1, dmq1, iqmp;
    const bool isPrivate = d != nullptr;
    if (isPrivate) {
        if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d))
            return nullptr;
        if (p && q) {
            // The files carry their own coefficient, and some swap the roles
            // of p and q; deriving the CRT values here keeps the key
            // consistent whatever order a file used. A pair of factors that
            // does not multiply to the modulus is a damaged or wrongly
            // decrypted file.
            BnPtr product(BN_new()), pm1(BN_new()), qm1(BN_new());
            // Secure allocation marks these values as private, and the builder then places them in
            // secure memory too where a secure heap is in use.
            dmp1.reset(BN_secure_new());
            dmq1.reset(BN_secure_new());
            if (!product || !pm1 || !qm1 || !dmp1 || !dmq1 || !BN_mul(product.get(), p, q, ctx.get())
                || BN_cmp(product.get(), n) != 0 || !BN_sub(pm1.get(), p, BN_value_one())
                || !BN_sub(qm1.get(), q, BN_value_one()) || !BN_mod(dmp1.get(), d, pm1.get(), ctx.get())
                || !BN_mod(dmq1.get(), d, qm1.get(), ctx.get()))
                return nullptr;
            // The coefficient is the inverse of q modulo p, so it depends on which factor comes
            // first. For p = 11, q = 3, d = 7 the derived values are 7 mod 10 = 7, 7 mod 2 = 1 and
            // 4, since 3 * 4 = 12 leaves 1 modulo 11.
            iqmp.reset(BN_mod_inverse(nullptr, q, p, ctx.get()));
            if (!iqmp)
                return nullptr;
            if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p)
                || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q)
                || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get())
                || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get())
                || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
                return nullptr;
        }
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld.get());
    if (!params)
        return nullptr;
    // From here on there is a single way out, so the context and the parameter array are released
    // on success and failure alike.
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (!pctx || EVP_PKEY_fromdata_init(pctx) <= 0
        || EVP_PKEY_fromdata(pctx, &key, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    return key;
}

// Builds a DSA key that the caller must free, or returns null. Either y or x may be absent, but
// not both: a missing y is computed from x, and when both are given they are checked against each
// other.
EVP_PKEY *MakeDsaKey(const BIGNUM *p, const BIGNUM *q, const BIGNUM *g, const BIGNUM *y, const BIGNUM *x)
{
    if (!p || !q || !g || BN_num_bits(p) > MaxDsaBits)
        return nullptr;
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!bld)
        return nullptr;
    // Must outlive the parameter building below, because y may point into it and the builder
    // stores only the pointer.
    BnPtr computedY;
    if (!y && x) {
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
        computedY.reset(BN_new());
        // The public value is g to the power x modulo p: with p = 23, g = 4 and x = 3 it is 64 mod
        // 23 = 18.
        if (!ctx || !computedY || !BN_mod_exp(computedY.get(), g, x, p, ctx.get()))
            return nullptr;
        y = computedY.get();
    }
    if (!y)
        return nullptr;
    // Skipped when y was just computed from x, as the comparison could not fail then.
    if (x && !computedY) {
        // As with RSA factors: a private value that does not give the public
        // one is a damaged or wrongly decrypted file.
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
        BnPtr check(BN_new());
        if (!ctx || !check || BN_is_zero(p) || !BN_mod_exp(check.get(), g, x, p, ctx.get())
            || BN_cmp(check.get(), y) != 0)
            return nullptr;
    }
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p)
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q)
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g)
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y))
        return nullptr;
    if (x && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x))
        return nullptr;
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld.get());
    if (!params)
        return nullptr;
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    if (!pctx || EVP_PKEY_fromdata_init(pctx) <= 0
        || EVP_PKEY_fromdata(pctx, &key, x ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    return key;
}

// Fetches one named number as a fresh copy that the caller must free. Starting from a null pointer
// is what makes OpenSSL allocate it. Null also means that the key lacks that part, such as the
// private exponent of a public key.
BIGNUM *GetKeyNumber(const EVP_PKEY *key, const char *name)
{
    BIGNUM *bn = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return nullptr;
    return bn;
}

int KeyTypeOf(const EVP_PKEY *key)
{
    if (!key)
        return -1;
    if (EVP_PKEY_is_a(key, "RSA"))
        return SshKeyType::Rsa;
    if (EVP_PKEY_is_a(key, "DSA"))
        return SshKeyType::Dsa;
    return -1;
}

// Appends the public key in SSH wire form: the type name, then the numbers. Every keyType other
// than Dsa is handled as RSA, but the actual key must match or nothing is written.
bool PutPublicKeyBlob(sshbuf &buf, const EVP_PKEY *key, int keyType)
{
    if (keyType == SshKeyType::Dsa) {
        if (KeyTypeOf(key) != SshKeyType::Dsa)
            return false;
        BnPtr p(GetKeyNumber(key, OSSL_PKEY_PARAM_FFC_P)), q(GetKeyNumber(key, OSSL_PKEY_PARAM_FFC_Q)),
            g(GetKeyNumber(key, OSSL_PKEY_PARAM_FFC_G)), y(GetKeyNumber(key, OSSL_PKEY_PARAM_PUB_KEY));
        return p && q && g && y && buf.PutString("ssh-dss", -1) && buf.PutMpint(p.get()) && buf.PutMpint(q.get())
               && buf.PutMpint(g.get()) && buf.PutMpint(y.get());
    }
    if (KeyTypeOf(key) != SshKeyType::Rsa)
        return false;
    BnPtr e(GetKeyNumber(key, OSSL_PKEY_PARAM_RSA_E)), n(GetKeyNumber(key, OSSL_PKEY_PARAM_RSA_N));
    // The wire order is e before n, the reverse of the argument order of MakeRsaKey.
    return e && n && buf.PutString("ssh-rsa", -1) && buf.PutMpint(e.get()) && buf.PutMpint(n.get());
}

// Appends only the private numbers, with no type name, so a reader has to know the kind of key
// from elsewhere. The RSA order is d, p, q and then the inverse of q modulo p.
bool PutPrivateKeyBlob(sshbuf &buf, const EVP_PKEY *key, int keyType)
{
    if (keyType == SshKeyType::Dsa) {
        if (KeyTypeOf(key) != SshKeyType::Dsa)
            return false;
        BnPtr x(GetKeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY));
        return x && buf.PutMpint(x.get());
    }
    if (KeyTypeOf(key) != SshKeyType::Rsa)
        return false;
    BnPtr d(GetKeyNumber(key, OSSL_PKEY_PARAM_RSA_D)), p(GetKeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1)),
        q(GetKeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2)), iqmp(GetKeyNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    return d && p && q && iqmp && buf.PutMpint(d.get()) && buf.PutMpint(p.get()) && buf.PutMpint(q.get())
           && buf.PutMpint(iqmp.get());
}

// ---------------------------------------------------------------------------
// sshinbuf

void sshinbuf::Init(const void *bytes, uint32_t n)
{
    // The bytes are borrowed, not copied, so they must stay alive and unmoved while this reader or
    // any sub-buffer taken from it is in use. Null input counts as empty whatever n says.
    current = start = static_cast<const uint8_t *>(bytes);
    remaining = total = bytes ? n : 0;
}

void sshinbuf::Rewind()
{
    current = start;
    remaining = total;
}

bool sshinbuf::Skip(uint32_t n)
{
    // Compared before subtracting, because the unsigned count would otherwise wrap to a huge value
    // and disable all later bounds checks.
    if (remaining < n)
        return false;
    current += n;
    remaining -= n;
    return true;
}

bool sshinbuf::GetByte(uint8_t &b)
{
    if (remaining < 1)
        return false;
    b = *current;
    ++current;
    --remaining;
    return true;
}

bool sshinbuf::GetBool(bool &flag)
{
    uint8_t b;
    if (!GetByte(b))
        return false;
    // Any nonzero byte counts as true, not just 1.
    flag = b != 0;
    return true;
}

bool sshinbuf::GetUint32(uint32_t &v)
{
    if (remaining < 4)
        return false;
    // Each byte is widened first; shifting a plain byte by 24 would happen in signed int and could
    // run into the sign bit.
    v = uint32_t(current[0]) << 24 | uint32_t(current[1]) << 16 | uint32_t(current[2]) << 8 | uint32_t(current[3]);
    current += 4;
    remaining -= 4;
    return true;
}

bool sshinbuf::GetBytes(void *dest, uint32_t n)
{
    if (remaining < n)
        return false;
    if (n)
        std::memcpy(dest, current, n);
    current += n;
    remaining -= n;
    return true;
}

// Reads a length-prefixed field and returns a pointer into the underlying bytes, without copying
// or terminating them. If the length is unacceptable, the four length bytes have already been
// consumed, so a caller that wants to retry must rewind.
bool sshinbuf::GetStringBounds(const uint8_t **bytes, uint32_t *n, uint32_t limit)
{
    uint32_t len;
    if (!GetUint32(len) || len > limit || remaining < len)
        return false;
    *bytes = current;
    *n = len;
    current += len;
    remaining -= len;
    return true;
}

bool sshinbuf::GetString(QByteArray &text)
{
    const uint8_t *bytes;
    uint32_t n;
    if (!GetStringBounds(&bytes, &n, MaxString))
        return false;
    text = QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(n));
    return true;
}

// Returns a malloc copy that the caller must free. The added zero byte is not counted in length,
// which still matters because the field itself may contain zero bytes.
bool sshinbuf::GetString(char **text, uint32_t *length)
{
    const uint8_t *bytes;
    uint32_t n;
    if (!text || !GetStringBounds(&bytes, &n, MaxString))
        return false;
    auto *block = static_cast<char *>(std::malloc(size_t(n) + 1));
    if (!block)
        return false;
    if (n)
        std::memcpy(block, bytes, n);
    block[n] = 0;
    *text = block;
    if (length)
        *length = n;
    return true;
}

bool sshinbuf::GetSubBuffer(sshinbuf &sub)
{
    const uint8_t *bytes;
    uint32_t n;
    if (!GetStringBounds(&bytes, &n, MaxString))
        return false;
    // The sub-buffer views the same memory, while this reader has already moved past the whole
    // field.
    sub.Init(bytes, n);
    return true;
}

bool sshinbuf::GetNameList(QList<QByteArray> &names)
{
    const uint8_t *bytes;
    uint32_t n;
    if (!GetStringBounds(&bytes, &n, UINT32_MAX))
        return false;
    // An empty field yields one empty name, not an empty list.
    names = QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(n)).split(',');
    return true;
}

// Returns the names as C strings that share one text block. The caller frees names[0], which is
// the whole block, and then names itself. The array has no null at its end, so count is needed to
// walk it.
bool sshinbuf::GetNameList(char ***names, int *count)
{
    const uint8_t *bytes;
    uint32_t n;
    if (!names || !GetStringBounds(&bytes, &n, UINT32_MAX))
        return false;
    int commas = 0;
    // Counting first gives the exact array size: there is always one name more than commas, so
    // "a,,b" gives three entries with an empty one in the middle.
    for (uint32_t i = 0; i < n; ++i)
        if (bytes[i] == ',')
            ++commas;
    auto *block = static_cast<char *>(std::malloc(size_t(n) + 1));
    auto **array = static_cast<char **>(std::malloc(sizeof(char *) * (size_t(commas) + 1)));
    if (!block || !array) {
        std::free(block);
        std::free(array);
        return false;
    }
    if (n)
        std::memcpy(block, bytes, n);
    block[n] = 0;
    int k = 0;
    array[k++] = block;
    for (uint32_t i = 0; i < n; ++i) {
        if (block[i] == ',') {
            // Overwriting the comma ends the previous name in place, and the next one starts a
            // byte later.
            block[i] = 0;
            array[k++] = block + i + 1;
        }
    }
    *names = array;
    if (count)
        *count = commas + 1;
    return true;
}

// Reads a signed-format number that must not be negative. A null *bn gets a new number that the
// caller frees; otherwise the existing one is overwritten.
bool sshinbuf::GetMpint(BIGNUM **bn)
{
    if (!bn || remaining < 4)
        return false;
    // BN_mpi2bn expects the length prefix as part of its input, so the start of the field is
    // remembered before the cursor passes it.
    const uint8_t *field = current;
    uint32_t n;
    if (!GetUint32(n) || remaining < n || n > uint32_t(INT_MAX) - 4)
        return false;
    // Nothing this program reads is negative; a set sign bit is a damaged
    // or hostile field.
    if (n && (current[0] & 0x80))
        return false;
    const bool allocate = *bn == nullptr;
    BIGNUM *result = BN_mpi2bn(field, int(n + 4), *bn);
    if (!result) {
        return false;
    }
    if (allocate)
        *bn = result;
    current += n;
    remaining -= n;
    return true;
}

namespace {

// Reads a plain big-endian magnitude in which the top bit is not a sign. It shares the
// allocate-or-reuse convention of GetMpint.
bool ReadUnsigned(const uint8_t *bytes, uint32_t n, BIGNUM **bn)
{
    if (n > uint32_t(INT_MAX))
        return false;
    BIGNUM *result = BN_bin2bn(bytes, int(n), *bn);
    if (!result)
        return false;
    *bn = result;
    return true;
}

} // namespace

// Reads a number whose 32-bit prefix counts bits, not bytes.
bool sshinbuf::GetMpintBits32(BIGNUM **bn)
{
    uint32_t bits;
    if (!bn || !GetUint32(bits))
        return false;
    // Rounds up to whole bytes, so 17 bits take 3. In 32 bits, a count near the maximum would wrap
    // when 7 is added and give a length of 0.
    const uint64_t n = (uint64_t(bits) + 7) / 8;
    if (remaining < n || !ReadUnsigned(current, uint32_t(n), bn))
        return false;
    current += n;
    remaining -= uint32_t(n);
    return true;
}

// Like GetMpintBits32 but with a 16-bit bit count, so the number takes at most 8192 bytes and the
// rounding cannot wrap. The cursor stays put until the number has been read.
bool sshinbuf::GetMpint1(BIGNUM **bn)
{
    if (!bn || remaining < 2)
        return false;
    const uint32_t bits = uint32_t(current[0]) << 8 | current[1];
    const uint32_t n = (bits + 7) / 8;
    if (remaining - 2 < n)
        return false;
    if (!ReadUnsigned(current + 2, n, bn))
        return false;
    current += 2 + n;
    remaining -= 2 + n;
    return true;
}

// Reads a public key, taking its type from the caller or, when type is null, from the field in
// front. Each output is optional and is set only on success; a returned key belongs to the caller.
// With no type and no outputs it succeeds without reading anything.
bool sshinbuf::GetPublicKey(const char *type, EVP_PKEY **key, int *bits, int *keyType)
{
    if (!type && !key && !bits && !keyType)
        return true;
    QByteArray readType;
    if (!type) {
        if (!GetString(readType))
            return false;
        // Points into readType, which therefore has to stay alive and unchanged through the
        // comparisons below.
        type = readType.constData();
    }
    EVP_PKEY *made = nullptr;
    int madeBits = 0;
    int madeType = 0;
    // The size test matters because strcmp stops at the first zero byte: a field of "ssh-dss", a
    // zero and more text would otherwise match. A null readType means the caller supplied the
    // type, so there is no size to test.
    if (std::strcmp(type, "ssh-dss") == 0 && (readType.isNull() || readType.size() == 7)) {
        BIGNUM *p = nullptr, *q = nullptr, *g = nullptr, *y = nullptr;
        const bool ok = GetMpint(&p) && GetMpint(&q) && GetMpint(&g) && GetMpint(&y);
        if (ok) {
            made = MakeDsaKey(p, q, g, y);
            madeBits = BN_num_bits(p);
            madeType = SshKeyType::Dsa;
        }
        // Reading may have stopped partway, leaving later pointers null, which BN_free accepts.
        BN_free(p);
        BN_free(q);
        BN_free(g);
        BN_free(y);
    } else if (std::strcmp(type, "ssh-rsa") == 0 && (readType.isNull() || readType.size() == 7)) {
        BIGNUM *e = nullptr, *n = nullptr;
        const bool ok = GetMpint(&e) && GetMpint(&n);
        if (ok) {
            made = MakeRsaKey(n, e);
            madeBits = BN_num_bits(n);
            madeType = SshKeyType::Rsa;
        }
        BN_free(e);
        BN_free(n);
    } else {
        return false;
    }
    if (!made)
        return false;
    if (key)
        *key = made;
    else
        EVP_PKEY_free(made);
    if (bits)
        *bits = madeBits;
    if (keyType)
        *keyType = madeType;
    return true;
}

// Copies the unread bytes behind prefix bytes left for the caller to fill in, without moving the
// cursor. The block comes from malloc and the caller frees it.
bool sshinbuf::CopyRemaining(uint32_t prefix, uint8_t **block, uint32_t *size) const
{
    if (!block || uint64_t(prefix) + remaining > UINT32_MAX)
        return false;
    const uint32_t total = prefix + remaining;
    // Asking for at least one byte keeps an empty result distinct from a failure, since malloc(0)
    // may return null.
    auto *copy = static_cast<uint8_t *>(std::malloc(total ? total : 1));
    if (!copy)
        return false;
    if (remaining)
        std::memcpy(copy + prefix, current, remaining);
    *block = copy;
    if (size)
        *size = total;
    return true;
}

// Same layout as the other overload, but here the prefix bytes are zeros.
QByteArray sshinbuf::CopyRemaining(uint32_t prefix) const
{
    QByteArray copy(qsizetype(prefix), '\0');
    if (remaining)
        copy.append(reinterpret_cast<const char *>(current), qsizetype(remaining));
    return copy;
}

bool sshinbuf::MD5Remaining(uint8_t digest[16]) const
{
    unsigned int len = 0;
    // Hashes from the cursor to the end without advancing. With nothing left the cursor may be
    // null, so a valid pointer is passed in its place.
    return EVP_Digest(remaining ? current : reinterpret_cast<const uint8_t *>(""), remaining, digest, &len,
                      EVP_md5(), nullptr)
               == 1
           && len == 16;
}

// Formats a key blob's hash the way OpenSSH shows it. The 32-byte digest gives 44 base64
// characters, the last being padding that is dropped, so the text is 7 + 43 = 50 characters long.
QString SHA256Fingerprint(const QByteArray &blob)
{
    const QByteArray digest = QCryptographicHash::hash(blob, QCryptographicHash::Sha256);
    return QStringLiteral("SHA256:") +
           QString::fromLatin1(digest.toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals));
}
