#include "protocols/Aesctr.h"

#include <openssl/evp.h>

AESCTRContext::~AESCTRContext()
{
    EVP_CIPHER_CTX_free(schedule);
}

bool AESCTRSetKey(AESCTRContext *context, const uint8_t *key, int keyLength)
{
    const EVP_CIPHER *cipher = keyLength == 16   ? EVP_aes_128_ecb()
                               : keyLength == 24 ? EVP_aes_192_ecb()
                               : keyLength == 32 ? EVP_aes_256_ecb()
                                                 : nullptr;
    if (!cipher)
        return false;
    if (!context->schedule && !(context->schedule = EVP_CIPHER_CTX_new()))
        return false;
    if (EVP_EncryptInit_ex(context->schedule, cipher, nullptr, key, nullptr) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(context->schedule, 0);
    return true;
}

namespace {
inline void Increment(uint8_t counter[16])
{
    for (int i = 15; i >= 0; --i)
        if (++counter[i] != 0)
            break;
}
} // namespace

bool AESCTRCrypt(const uint8_t *input, uint8_t *output, size_t length, uint8_t counter[16],
                 EVP_CIPHER_CTX *schedule)
{
    // Counter blocks are encrypted in batches: one library call per batch
    // instead of one per block.
    constexpr size_t Batch = 64;
    uint8_t blocks[16 * Batch];
    uint8_t stream[16 * Batch];
    while (length > 0) {
        size_t n = (length + 15) / 16;
        if (n > Batch)
            n = Batch;
        for (size_t i = 0; i < n; ++i) {
            for (int j = 0; j < 16; ++j)
                blocks[16 * i + j] = counter[j];
            Increment(counter);
        }
        int produced = 0;
        if (EVP_EncryptUpdate(schedule, stream, &produced, blocks, static_cast<int>(16 * n)) != 1 ||
            produced != static_cast<int>(16 * n))
            return false;
        const size_t take = length < 16 * n ? length : 16 * n;
        for (size_t i = 0; i < take; ++i)
            output[i] = input[i] ^ stream[i];
        input += take;
        output += take;
        length -= take;
    }
    return true;
}
