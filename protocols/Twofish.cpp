/*
 * Encrypts and decrypts 16-byte blocks with Twofish and chains them in CBC mode. Key setup turns
 * the key into 40 subkeys and four 256-entry tables, built by the same lane function that H uses,
 * so a round needs only table lookups, additions, XORs and rotations. TwofishSetKey has to fill
 * the context, and the caller has to point its iv at 16 bytes, before either CBC function runs.
 * The block functions take their tables as a separate argument, and the CBC functions pass the
 * context's own.
 */
#include "protocols/Twofish.h"

#include "protocols/Cbc.h"

#include <cstring>
#include <utility>

namespace {

const uint8_t Q0t[4][16] = {
    {0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
    {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
    {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
    {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA},
};
const uint8_t Q1t[4][16] = {
    {0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
    {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
    {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
    {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA},
};

// Expects a value below 16. The mask drops what the left shift pushes past bit 3: 9 gives (4 | 72)
// & 15 = 12.
inline uint8_t Ror4(uint8_t x) { return uint8_t(((x >> 1) | (x << 3)) & 0xF); }

// Splits x into nibbles and twice mixes them and sends each through its own row of t. With Q0t and
// x = 0 the first lookups give 8 and 14, mixing makes them 6 and 15, the last lookups give 9 and
// 10, and the result is 0xA9.
uint8_t QPermute(const uint8_t t[4][16], uint8_t x)
{
    uint8_t a = x >> 4, b = x & 0xF;
    uint8_t a1 = a ^ b, b1 = uint8_t((a ^ Ror4(b) ^ (a << 3)) & 0xF);
    uint8_t a2 = t[0][a1], b2 = t[1][b1];
    uint8_t a3 = a2 ^ b2, b3 = uint8_t((a2 ^ Ror4(b2) ^ (a2 << 3)) & 0xF);
    uint8_t a4 = t[2][a3], b4 = t[3][b3];
    return uint8_t((b4 << 4) | a4);
}

struct QTables {
    uint8_t q0[256], q1[256];
    QTables()
    {
        for (int i = 0; i < 256; ++i) {
            q0[i] = QPermute(Q0t, uint8_t(i));
            q1[i] = QPermute(Q1t, uint8_t(i));
        }
    }
};
// Filled during static initialisation, so no static object of another source file may set up a key
// in its constructor: the tables could still be all zero then.
const QTables Q;

// Multiplication in GF(2^8) modulo the given polynomial.
uint8_t GfMul(uint8_t a, uint8_t b, unsigned poly)
{
    unsigned r = 0, x = a;
    while (b) {
        if (b & 1)
            r ^= x;
        x <<= 1;
        // Both polynomials used here have bit 8 set, so the XOR clears the overflow and x stays a
        // byte: 0x80 doubled is 0x100, and with 0x169 that becomes 0x69.
        if (x & 0x100)
            x ^= poly;
        b >>= 1;
    }
    return uint8_t(r);
}

const uint8_t Mds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B},
    {0x5B, 0xEF, 0xEF, 0x01},
    {0xEF, 0x5B, 0x01, 0xEF},
    {0xEF, 0x01, 0xEF, 0x5B},
};
const uint8_t Rs[4][8] = {
    {0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
    {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
    {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
    {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03},
};

// Column j of the MDS matrix times byte y, as a little-endian word.
uint32_t MdsColumn(int j, uint8_t y)
{
    uint32_t z = 0;
    for (int i = 0; i < 4; ++i)
        z |= uint32_t(GfMul(Mds[i][j], y, 0x169)) << (8 * i);
    return z;
}

inline uint8_t Byte(uint32_t w, int i) { return uint8_t(w >> (8 * i)); }
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t Load32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Store32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The q chain of h for one byte lane, keyed by L[0..k-1].
uint8_t HLane(int lane, uint8_t y, const uint32_t *L, int k)
{
    const uint8_t *q0 = Q.q0, *q1 = Q.q1;
    // Longer keys put extra stages in front of the two that each key size has. With k = 4 both
    // tests hold, with k = 3 only the second, with k = 2 neither, so L[2] and L[3] are read only
    // when the key supplies them.
    if (k == 4)
        y = (lane == 0 || lane == 3 ? q1 : q0)[y] ^ Byte(L[3], lane);
    if (k >= 3)
        y = (lane == 0 || lane == 1 ? q1 : q0)[y] ^ Byte(L[2], lane);
    switch (lane) {
    case 0: return q1[q0[q0[y] ^ Byte(L[1], 0)] ^ Byte(L[0], 0)];
    case 1: return q0[q0[q1[y] ^ Byte(L[1], 1)] ^ Byte(L[0], 1)];
    case 2: return q1[q1[q0[y] ^ Byte(L[1], 2)] ^ Byte(L[0], 2)];
    default: return q0[q1[q1[y] ^ Byte(L[1], 3)] ^ Byte(L[0], 3)];
    }
}

// The matrix product is linear, so each byte's column can be computed alone and the four XORed
// together. TwofishKeySboxes relies on this to store the columns ahead of time.
uint32_t H(uint32_t x, const uint32_t *L, int k)
{
    uint32_t z = 0;
    for (int lane = 0; lane < 4; ++lane)
        z ^= MdsColumn(lane, HLane(lane, Byte(x, lane), L, k));
    return z;
}

inline uint32_t G(const uint32_t t[4][256], uint32_t x)
{
    return t[0][Byte(x, 0)] ^ t[1][Byte(x, 1)] ^ t[2][Byte(x, 2)] ^ t[3][Byte(x, 3)];
}

} // namespace

void TwofishKeySchedule(const uint8_t *key, int keyBits, uint32_t sboxKeys[4], uint32_t subkeys[40], int &k)
{
    // Counts 64-bit groups, rounded up: 128 bits give 2, 192 give 3, 256 give 4. The limits below
    // keep k within the four-word arrays.
    k = (keyBits + 63) / 64;
    if (k < 2)
        k = 2;
    if (k > 4)
        k = 4;
    // Zero filling supplies the missing bytes when the key ends inside a group or is shorter than
    // two groups.
    uint8_t padded[32] = {};
    std::memcpy(padded, key, static_cast<size_t>(keyBits / 8 < 32 ? keyBits / 8 : 32));
    uint32_t me[4], mo[4];
    for (int i = 0; i < k; ++i) {
        me[i] = Load32(padded + 8 * i);
        mo[i] = Load32(padded + 8 * i + 4);
        uint32_t s = 0;
        // Each group of eight key bytes is reduced to one S-box word, row r of the product
        // becoming byte r.
        for (int r = 0; r < 4; ++r) {
            uint8_t v = 0;
            for (int c = 0; c < 8; ++c)
                v ^= GfMul(Rs[r][c], padded[8 * i + c], 0x14D);
            s |= uint32_t(v) << (8 * r);
        }
        // g takes the S-box words last group first.
        sboxKeys[k - 1 - i] = s;
    }
    // Multiplying by rho repeats a small index in all four bytes: 6 becomes 0x06060606.
    const uint32_t rho = 0x01010101u;
    for (int i = 0; i < 20; ++i) {
        uint32_t a = H(uint32_t(2 * i) * rho, me, k);
        uint32_t b = Rol(H(uint32_t(2 * i + 1) * rho, mo, k), 8);
        // The sums wrap modulo 2^32 by design; both subkeys of a pair come from the same a and b.
        subkeys[2 * i] = a + b;
        subkeys[2 * i + 1] = Rol(a + 2 * b, 9);
    }
    std::memset(padded, 0, sizeof padded);
    std::memset(me, 0, sizeof me);
    std::memset(mo, 0, sizeof mo);
}

void TwofishKeySboxes(const uint32_t sboxKeys[4], int k, uint32_t tables[4][256])
{
    for (int lane = 0; lane < 4; ++lane)
        for (int x = 0; x < 256; ++x)
            tables[lane][x] = MdsColumn(lane, HLane(lane, uint8_t(x), sboxKeys, k));
}

// A length other than 16, 24 or 32 bytes is refused before the context is touched. The iv pointer
// is left as it was in either case.
bool TwofishSetKey(TwofishContext *context, const uint8_t *key, int keyLength)
{
    if (keyLength != 16 && keyLength != 24 && keyLength != 32)
        return false;
    uint32_t sboxKeys[4] = {};
    int k = 0;
    TwofishKeySchedule(key, keyLength * 8, sboxKeys, context->subkeys, k);
    TwofishKeySboxes(sboxKeys, k, context->sboxes);
    std::memset(sboxKeys, 0, sizeof sboxKeys);
    return true;
}

// Subkeys 0 to 3 whiten the input, 4 to 7 the output, and each round takes two more from 8 on, the
// last being K[2 * 15 + 9] = K[39].
void TwofishEncryptBlock(const TwofishContext *context, const uint32_t tables[4][256], uint8_t *block)
{
    const uint32_t *K = context->subkeys;
    uint32_t r0 = Load32(block) ^ K[0], r1 = Load32(block + 4) ^ K[1];
    uint32_t r2 = Load32(block + 8) ^ K[2], r3 = Load32(block + 12) ^ K[3];
    for (int r = 0; r < 16; ++r) {
        const uint32_t t0 = G(tables, r0), t1 = G(tables, Rol(r1, 8));
        r2 = Ror(r2 ^ (t0 + t1 + K[2 * r + 8]), 1);
        r3 = Rol(r3, 1) ^ (t0 + 2 * t1 + K[2 * r + 9]);
        std::swap(r0, r2);
        std::swap(r1, r3);
    }
    // The loop also swaps after its last round, so the halves are stored crosswise to cancel that
    // swap.
    Store32(block, r2 ^ K[4]);
    Store32(block + 4, r3 ^ K[5]);
    Store32(block + 8, r0 ^ K[6]);
    Store32(block + 12, r1 ^ K[7]);
}

void TwofishDecryptBlock(const TwofishContext *context, const uint32_t tables[4][256], uint8_t *block)
{
    const uint32_t *K = context->subkeys;
    // Loaded crosswise to match the state encryption had when its loop ended.
    uint32_t r2 = Load32(block) ^ K[4], r3 = Load32(block + 4) ^ K[5];
    uint32_t r0 = Load32(block + 8) ^ K[6], r1 = Load32(block + 12) ^ K[7];
    for (int r = 15; r >= 0; --r) {
        // (r0, r1, r2, r3) is the state after round r; undo its swap first.
        std::swap(r0, r2);
        std::swap(r1, r3);
        // A round leaves r0 and r1 unchanged, so t0 and t1 come out as in encryption, and the
        // rotations and XORs below can be undone in reverse order.
        const uint32_t t0 = G(tables, r0), t1 = G(tables, Rol(r1, 8));
        r2 = Rol(r2, 1) ^ (t0 + t1 + K[2 * r + 8]);
        r3 = Ror(r3 ^ (t0 + 2 * t1 + K[2 * r + 9]), 1);
    }
    Store32(block, r0 ^ K[0]);
    Store32(block + 4, r1 ^ K[1]);
    Store32(block + 8, r2 ^ K[2]);
    Store32(block + 12, r3 ^ K[3]);
}

void TwofishCBCEncrypt(TwofishContext *context, uint8_t *output, const uint8_t *input, size_t length)
{
    CbcEncrypt16(context->iv, output, input, length, [context](uint8_t *out) { TwofishEncryptBlock(context, context->sboxes, out); });
}

void TwofishCBCDecrypt(TwofishContext *context, uint8_t *output, const uint8_t *input, size_t length)
{
    CbcDecrypt16(context->iv, output, input, length, [context](uint8_t *out) { TwofishDecryptBlock(context, context->sboxes, out); });
}
