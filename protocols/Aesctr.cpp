#include "protocols/Aesctr.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <string.h>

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

void StoreBig32(uint8_t *p, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

} // namespace

bool AESCTRCrypt(const uint8_t *input, uint8_t *output, size_t length, uint8_t counter[16],
                 EVP_CIPHER_CTX *schedule)
{
    // The key stream is made for many counter blocks in one library call
    // (which lets it pipeline the AES rounds) and XORed a word at a time;
    // a packet of up to Batch blocks takes a single call.
    constexpr size_t Batch = 512;
    alignas(64) uint8_t blocks[16 * Batch];
    alignas(64) uint8_t stream[16 * Batch];
    // The counter is a 128-bit big-endian number, carried as two halves.
    uint64_t high = LoadBig64(counter);
    uint64_t low = LoadBig64(counter + 8);
    bool ok = true;
    const size_t used = std::min(Batch, (length + 15) / 16) * 16;
    // Until the low 32 bits wrap, only the last four bytes differ from one
    // counter block to the next: the first twelve are written once per call
    // (`prepared` blocks hold them) and each block then costs one store.
    size_t prepared = 0;
    while (length > 0) {
        const size_t count = std::min(Batch, (length + 15) / 16);
        const uint32_t low32 = static_cast<uint32_t>(low);
        if (uint64_t(low32) + count - 1 <= 0xFFFFFFFFu) {
            for (; prepared < count; ++prepared) {
                StoreBig64(blocks + 16 * prepared, high);
                StoreBig32(blocks + 16 * prepared + 8, static_cast<uint32_t>(low >> 32));
            }
            for (size_t i = 0; i < count; ++i)
                StoreBig32(blocks + 16 * i + 12, low32 + static_cast<uint32_t>(i));
        } else {
            uint64_t h = high, l = low;
            for (size_t i = 0; i < count; ++i) {
                StoreBig64(blocks + 16 * i, h);
                StoreBig64(blocks + 16 * i + 8, l);
                if (++l == 0)
                    ++h;
            }
            prepared = 0;
        }
        const uint64_t before = low;
        low += count;
        if (low < before)
            ++high;
        if (static_cast<uint32_t>(low) < count)
            prepared = 0; // the upper 96 bits moved on
        int produced = 0;
        if (EVP_EncryptUpdate(schedule, stream, &produced, blocks, static_cast<int>(16 * count)) != 1 ||
            produced != static_cast<int>(16 * count)) {
            ok = false;
            break;
        }
        const size_t take = std::min(length, 16 * count);
        size_t i = 0;
        for (; i + 8 <= take; i += 8) {
            uint64_t a, b;
            std::memcpy(&a, input + i, 8);
            std::memcpy(&b, stream + i, 8);
            a ^= b;
            std::memcpy(output + i, &a, 8);
        }
        for (; i < take; ++i)
            output[i] = input[i] ^ stream[i];
        input += take;
        output += take;
        length -= take;
    }
    StoreBig64(counter, high);
    StoreBig64(counter + 8, low);
    // The library's cleanse writes a byte at a time; this one is as sure not
    // to be left out by the compiler and runs at memset speed.
    explicit_bzero(stream, used);
    explicit_bzero(blocks, used);
    return ok;
}
