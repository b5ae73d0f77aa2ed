#include "protocols/Aesctr.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

AESCTRContext::~AESCTRContext()
{
    EVP_CIPHER_CTX_free(schedule);
}

bool AESCTRSetKey(AESCTRContext *context, const uint8_t *key, int keyLength)
{
    // The library's own counter mode: it makes the key stream several blocks
    // at a time and XORs it in the same pass, with the 128-bit big-endian
    // counter this mode needs. Each call below starts it afresh from the
    // caller's counter.
    const EVP_CIPHER *cipher = keyLength == 16   ? EVP_aes_128_ctr()
                               : keyLength == 24 ? EVP_aes_192_ctr()
                               : keyLength == 32 ? EVP_aes_256_ctr()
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

uint64_t LoadBig64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

void StoreBig64(uint8_t *p, uint64_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

} // namespace

bool AESCTRCrypt(const uint8_t *input, uint8_t *output, size_t length, uint8_t counter[16],
                 EVP_CIPHER_CTX *schedule)
{
    if (length == 0)
        return true;
    // Restarting from the caller's counter drops whatever key stream an
    // earlier call left over from a partial block.
    if (EVP_EncryptInit_ex(schedule, nullptr, nullptr, nullptr, counter) != 1)
        return false;
    bool ok = true;
    for (size_t done = 0; done < length && ok;) {
        const int piece = static_cast<int>(std::min<size_t>(length - done, INT_MAX & ~15));
        int produced = 0;
        ok = EVP_EncryptUpdate(schedule, output + done, &produced, input + done, piece) == 1 && produced == piece;
        done += static_cast<size_t>(piece);
    }
    // One step per block begun, a partial last block included; carries run
    // through all 128 bits.
    const uint64_t blocks = (length + 15) / 16;
    const uint64_t high = LoadBig64(counter);
    const uint64_t low = LoadBig64(counter + 8);
    const uint64_t moved = low + blocks;
    StoreBig64(counter, moved < low ? high + 1 : high);
    StoreBig64(counter + 8, moved);
    return ok;
}
