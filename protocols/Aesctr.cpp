#include "protocols/Aesctr.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

AESCTRContext::~AESCTRContext()
{
    EVP_CIPHER_CTX_free(schedule);
    EVP_CIPHER_CTX_free(stream);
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
    context->inStep = false;
    for (EVP_CIPHER_CTX **library : {&context->schedule, &context->stream}) {
        if (!*library && !(*library = EVP_CIPHER_CTX_new()))
            return false;
        if (EVP_EncryptInit_ex(*library, cipher, nullptr, key, nullptr) != 1)
            return false;
        EVP_CIPHER_CTX_set_padding(*library, 0);
    }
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

// Runs the library's counter mode, already started, over the bytes and
// moves the caller's counter on by one per block begun.
bool Run(EVP_CIPHER_CTX *library, const uint8_t *input, uint8_t *output, size_t length, uint8_t counter[16])
{
    bool ok = true;
    for (size_t done = 0; done < length && ok;) {
        const int piece = static_cast<int>(std::min<size_t>(length - done, INT_MAX & ~15));
        int produced = 0;
        ok = EVP_EncryptUpdate(library, output + done, &produced, input + done, piece) == 1 && produced == piece;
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

} // namespace

bool AESCTRCrypt(const uint8_t *input, uint8_t *output, size_t length, uint8_t counter[16],
                 EVP_CIPHER_CTX *schedule)
{
    if (length == 0)
        return true;
    // Restarting from the caller's counter drops whatever key stream an
    // earlier call left over from a partial block.
    return EVP_EncryptInit_ex(schedule, nullptr, nullptr, nullptr, counter) == 1 &&
           Run(schedule, input, output, length, counter);
}

bool AESCTRCrypt(AESCTRContext *context, const uint8_t *input, uint8_t *output, size_t length)
{
    if (length == 0)
        return true;
    uint8_t *counter = context->counter;
    if (!context->inStep || std::memcmp(context->next, counter, 16) != 0) {
        context->inStep = false;
        if (EVP_EncryptInit_ex(context->stream, nullptr, nullptr, nullptr, counter) != 1)
            return false;
    }
    const bool ok = Run(context->stream, input, output, length, counter);
    // A partial last block leaves key stream behind in the library, which
    // the next call must not use.
    context->inStep = ok && length % 16 == 0;
    std::memcpy(context->next, counter, 16);
    return ok;
}
