/*
 * Encrypts and decrypts 16-byte blocks with Serpent, computing the S-boxes by logic on whole
 * words. SerpentKeySchedule stretches the key into 33 round keys of four words, which the block
 * functions only read; a context therefore needs a successful SerpentSetKey, and its iv set by the
 * caller, before the CBC functions run. Decryption walks the same round keys backwards with the
 * inverse boxes and inverse mixing.
 */
#include "protocols/Serpent.h"

#include "protocols/Cbc.h"

#include <cstring>
#include <utility>

namespace {

constexpr uint8_t Sbox[8][16] = {
    {3, 8, 15, 1, 10, 6, 5, 11, 14, 13, 4, 2, 7, 0, 9, 12},
    {15, 12, 2, 7, 9, 0, 5, 10, 1, 11, 14, 8, 6, 13, 3, 4},
    {8, 6, 7, 9, 3, 12, 10, 15, 13, 1, 14, 4, 0, 11, 5, 2},
    {0, 15, 11, 8, 12, 9, 6, 3, 13, 1, 2, 4, 10, 7, 5, 14},
    {1, 15, 8, 3, 12, 0, 11, 6, 2, 5, 4, 10, 9, 14, 7, 13},
    {15, 5, 2, 11, 4, 10, 9, 12, 0, 3, 14, 8, 13, 6, 7, 1},
    {7, 2, 12, 5, 8, 4, 6, 11, 14, 9, 1, 15, 13, 3, 10, 0},
    {1, 13, 15, 0, 14, 8, 2, 11, 7, 4, 12, 10, 9, 3, 5, 6},
};

// Turns each box around: Sbox[0][0] is 3, so box[0][3] becomes 0. This relies on every row of Sbox
// being a permutation of 0 to 15; a repeated value would leave some entry unset.
constexpr auto MakeInverse()
{
    struct Table {
        uint8_t box[8][16];
    } t{};
    for (int b = 0; b < 8; ++b)
        for (int v = 0; v < 16; ++v)
            t.box[b][Sbox[b][v]] = static_cast<uint8_t>(v);
    return t;
}
constexpr auto Inverse = MakeInverse();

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

// Applies a 4-bit S-box to all 32 bit positions at once: each input pattern
// selects its bit positions with a mask (a minterm), and every output word is
// the OR of the minterms whose image has that bit set. The box is a
// compile-time constant, so the ORs unroll into straight code without any
// data-dependent branch or look-up.
template <bool Inv, int S> constexpr uint8_t BoxAt(int v) { return Inv ? Inverse.box[S][v] : Sbox[S][v]; }

template <bool Inv, int S, int J, size_t... V>
inline uint32_t OutputWord(const uint32_t *m, std::index_sequence<V...>)
{
    return ((((BoxAt<Inv, S>(int(V)) >> J) & 1) ? m[V] : 0u) | ...);
}

template <bool Inv, int S> inline void Bitslice(uint32_t x[4])
{
    const uint32_t a = x[0], b = x[1], c = x[2], d = x[3];
    const uint32_t ab[4] = {~a & ~b, a & ~b, ~a & b, a & b};
    const uint32_t cd[4] = {~c & ~d, c & ~d, ~c & d, c & d};
    uint32_t m[16];
    // Bits 0 and 1 of v choose from ab, bits 2 and 3 from cd: v = 6 gives ab[2] & cd[1], the
    // positions where b and c are 1 and a and d are 0.
    for (int v = 0; v < 16; ++v)
        m[v] = ab[v & 3] & cd[v >> 2];
    constexpr auto all = std::make_index_sequence<16>();
    x[0] = OutputWord<Inv, S, 0>(m, all);
    x[1] = OutputWord<Inv, S, 1>(m, all);
    x[2] = OutputWord<Inv, S, 2>(m, all);
    x[3] = OutputWord<Inv, S, 3>(m, all);
}

// Bitslice needs its box number at compile time, so the switch maps a run-time round to an
// instance. The mask lets rounds count on: round 10 uses box 2.
template <bool Inv> void BitsliceBy(int s, uint32_t x[4])
{
    switch (s & 7) {
    case 0: Bitslice<Inv, 0>(x); break;
    case 1: Bitslice<Inv, 1>(x); break;
    case 2: Bitslice<Inv, 2>(x); break;
    case 3: Bitslice<Inv, 3>(x); break;
    case 4: Bitslice<Inv, 4>(x); break;
    case 5: Bitslice<Inv, 5>(x); break;
    case 6: Bitslice<Inv, 6>(x); break;
    default: Bitslice<Inv, 7>(x); break;
    }
}

void Linear(uint32_t x[4])
{
    x[0] = Rol(x[0], 13);
    x[2] = Rol(x[2], 3);
    x[1] ^= x[0] ^ x[2];
    x[3] ^= x[2] ^ (x[0] << 3);
    x[1] = Rol(x[1], 1);
    x[3] = Rol(x[3], 7);
    x[0] ^= x[1] ^ x[3];
    x[2] ^= x[3] ^ (x[1] << 7);
    x[0] = Rol(x[0], 5);
    x[2] = Rol(x[2], 22);
}

// Undoes Linear in exactly reverse order. Each XOR cancels because the words it reads hold the
// values they had at that step of Linear; moving a line would break this.
void InverseLinear(uint32_t x[4])
{
    x[2] = Ror(x[2], 22);
    x[0] = Ror(x[0], 5);
    x[2] ^= x[3] ^ (x[1] << 7);
    x[0] ^= x[1] ^ x[3];
    x[3] = Ror(x[3], 7);
    x[1] = Ror(x[1], 1);
    x[3] ^= x[2] ^ (x[0] << 3);
    x[1] ^= x[0] ^ x[2];
    x[2] = Ror(x[2], 3);
    x[0] = Ror(x[0], 13);
}

inline void Mix(uint32_t x[4], const uint32_t *k)
{
    x[0] ^= k[0];
    x[1] ^= k[1];
    x[2] ^= k[2];
    x[3] ^= k[3];
}

} // namespace

void SerpentKeySchedule(const uint8_t *key, int keyLength, uint32_t *subkeys)
{
    uint8_t padded[32] = {};
    if (keyLength < 0)
        keyLength = 0;
    if (keyLength > 32)
        keyLength = 32;
    std::memcpy(padded, key, static_cast<size_t>(keyLength));
    // A short key is closed with one 1 bit and zeros: after 16 key bytes, byte 16 is 0x01, so w[4]
    // is 1 and w[5] to w[7] are 0.
    if (keyLength < 32)
        padded[keyLength] = 0x01;

    uint32_t w[140];
    for (int i = 0; i < 8; ++i)
        w[i] = Load32(padded + 4 * i);
    for (int i = 0; i < 132; ++i)
        w[i + 8] = Rol(w[i] ^ w[i + 3] ^ w[i + 5] ^ w[i + 7] ^ 0x9e3779b9u ^ uint32_t(i), 11);
    for (int j = 0; j < 33; ++j) {
        uint32_t x[4] = {w[8 + 4 * j], w[9 + 4 * j], w[10 + 4 * j], w[11 + 4 * j]};
        // The boxes count down from 3: j = 0 uses 3, j = 3 uses 0 and j = 4 uses 7. The + 8 is
        // needed because -1 % 8 is -1 in C++.
        BitsliceBy<false>(((3 - j) % 8 + 8) % 8, x);
        std::memcpy(subkeys + 4 * j, x, sizeof x);
    }
    std::memset(padded, 0, sizeof padded);
    std::memset(w, 0, sizeof w);
}

// Stricter than the key schedule, which clamps and pads other lengths. On false the context's
// subkeys stay as they were.
bool SerpentSetKey(SerpentContext *context, const uint8_t *key, int keyLength)
{
    if (keyLength != 16 && keyLength != 24 && keyLength != 32)
        return false;
    SerpentKeySchedule(key, keyLength, context->subkeys);
    return true;
}

void SerpentEncryptBlock(uint8_t *block, const uint32_t *subkeys)
{
    uint32_t x[4] = {Load32(block), Load32(block + 4), Load32(block + 8), Load32(block + 12)};
    for (int r = 0; r < 31; ++r) {
        Mix(x, subkeys + 4 * r);
        BitsliceBy<false>(r, x);
        Linear(x);
    }
    // The last round has a second round key in place of Linear, hence 33 keys for 32 rounds.
    Mix(x, subkeys + 4 * 31);
    Bitslice<false, 7>(x);
    Mix(x, subkeys + 4 * 32);
    for (int i = 0; i < 4; ++i)
        Store32(block + 4 * i, x[i]);
}

void SerpentDecryptBlock(uint8_t *block, const uint32_t *subkeys)
{
    uint32_t x[4] = {Load32(block), Load32(block + 4), Load32(block + 8), Load32(block + 12)};
    Mix(x, subkeys + 4 * 32);
    Bitslice<true, 7>(x);
    Mix(x, subkeys + 4 * 31);
    // Undoes mixing, box and key in that order, the reverse of an encryption round. The index must
    // be signed for the loop to end after round 0.
    for (int r = 30; r >= 0; --r) {
        InverseLinear(x);
        BitsliceBy<true>(r, x);
        Mix(x, subkeys + 4 * r);
    }
    for (int i = 0; i < 4; ++i)
        Store32(block + 4 * i, x[i]);
}

void SerpentCBCEncrypt(SerpentContext *context, uint8_t *output, const uint8_t *input, size_t length)
{
    CbcEncrypt16(context->iv, output, input, length, [context](uint8_t *out) { SerpentEncryptBlock(out, context->subkeys); });
}

void SerpentCBCDecrypt(SerpentContext *context, uint8_t *output, const uint8_t *input, size_t length)
{
    CbcDecrypt16(context->iv, output, input, length, [context](uint8_t *out) { SerpentDecryptBlock(out, context->subkeys); });
}
