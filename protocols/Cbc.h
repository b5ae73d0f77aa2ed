// Cipher block chaining over a 16-byte block cipher of our own (Serpent,
// Twofish). Whole blocks only; the chaining value is kept in `iv` across
// calls; output and input may be the same memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

template <typename EncryptBlock>
void CbcEncrypt16(uint8_t iv[16], uint8_t *output, const uint8_t *input, size_t length, EncryptBlock encrypt)
{
    const size_t blocks = length / 16;
    if (blocks == 0)
        return;
    const uint8_t *chain = iv;
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t *out = output + 16 * b;
        const uint8_t *in = input + 16 * b;
        for (int i = 0; i < 16; ++i)
            out[i] = in[i] ^ chain[i];
        encrypt(out);
        chain = out;
    }
    std::memmove(iv, chain, 16);
}

template <typename DecryptBlock>
void CbcDecrypt16(uint8_t iv[16], uint8_t *output, const uint8_t *input, size_t length, DecryptBlock decrypt)
{
    const size_t blocks = length / 16;
    if (blocks == 0)
        return;
    uint8_t last[16];
    std::memcpy(last, input + 16 * (blocks - 1), 16);
    // Backwards, so that each block's predecessor is still ciphertext when
    // output and input are the same memory.
    for (size_t b = blocks; b-- > 0;) {
        uint8_t *out = output + 16 * b;
        std::memmove(out, input + 16 * b, 16);
        decrypt(out);
        const uint8_t *prev = b ? input + 16 * (b - 1) : iv;
        for (int i = 0; i < 16; ++i)
            out[i] ^= prev[i];
    }
    std::memcpy(iv, last, 16);
}
