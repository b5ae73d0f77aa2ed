// Twofish (16 rounds, full keying) in CBC mode.
#pragma once

#include <cstddef>
#include <cstdint>

struct TwofishContext {
    uint32_t subkeys[40];
    uint32_t sboxes[4][256]; // key-dependent S-boxes, already through the MDS matrix
    uint8_t *iv = nullptr;   // 16-byte chaining value, owned by the caller
};

// Keys and blocks are little-endian 32-bit words in memory order.
void TwofishKeySchedule(const uint8_t *key, int keyBits, uint32_t sboxKeys[4], uint32_t subkeys[40], int &k);
void TwofishKeySboxes(const uint32_t sboxKeys[4], int k, uint32_t tables[4][256]);
bool TwofishSetKey(TwofishContext *context, const uint8_t *key, int keyLength);
void TwofishEncryptBlock(const TwofishContext *context, const uint32_t tables[4][256], uint8_t *block);
void TwofishDecryptBlock(const TwofishContext *context, const uint32_t tables[4][256], uint8_t *block);
// Whole 16-byte blocks only; output may equal input.
void TwofishCBCEncrypt(TwofishContext *context, uint8_t *output, const uint8_t *input, size_t length);
void TwofishCBCDecrypt(TwofishContext *context, uint8_t *output, const uint8_t *input, size_t length);
