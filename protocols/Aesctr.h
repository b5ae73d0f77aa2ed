// AES in counter mode (RFC 4344): the key stream is the crypto library's.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

struct AESCTRContext {
    EVP_CIPHER_CTX *schedule = nullptr; // AES-CTR encryption, keyed once
    uint8_t *counter = nullptr;         // 16-byte big-endian counter, owned by the caller
    // The same key for the calls through the context, which carry the
    // library's counter on from one call to the next: `next` is where it
    // stands, valid while `inStep` (the last call ended on a block boundary).
    EVP_CIPHER_CTX *stream = nullptr;
    uint8_t next[16] = {};
    bool inStep = false;

    AESCTRContext() = default;
    ~AESCTRContext();
    AESCTRContext(const AESCTRContext &) = delete;
    AESCTRContext &operator=(const AESCTRContext &) = delete;
};

// Key of 16, 24 or 32 bytes; false when the crypto library refuses.
bool AESCTRSetKey(AESCTRContext *context, const uint8_t *key, int keyLength);
// Encrypts and decrypts alike. A final partial block drops the rest of its
// keystream; the counter has moved on regardless. Output may equal input.
bool AESCTRCrypt(const uint8_t *input, uint8_t *output, size_t length, uint8_t counter[16],
                 EVP_CIPHER_CTX *schedule);
// The same on the context's counter; the library's counter mode is started
// afresh only when that counter is not where the last call left it (a
// packet after packet costs no restart).
bool AESCTRCrypt(AESCTRContext *context, const uint8_t *input, uint8_t *output, size_t length);
