// Serpent (the 32-round cipher of the AES process) in CBC mode.
#pragma once

#include <cstddef>
#include <cstdint>

struct SerpentContext {
    uint32_t subkeys[132];
    uint8_t *iv = nullptr; // 16-byte chaining value, owned by the caller
};

// Keys and blocks are little-endian 32-bit words in memory order.
void SerpentKeySchedule(const uint8_t *key, int keyLength, uint32_t *subkeys);
bool SerpentSetKey(SerpentContext *context, const uint8_t *key, int keyLength);
void SerpentEncryptBlock(uint8_t *block, const uint32_t *subkeys);
void SerpentDecryptBlock(uint8_t *block, const uint32_t *subkeys);
// Whole 16-byte blocks only; output may equal input.
void SerpentCBCEncrypt(SerpentContext *context, uint8_t *output, const uint8_t *input, size_t length);
void SerpentCBCDecrypt(SerpentContext *context, uint8_t *output, const uint8_t *input, size_t length);
