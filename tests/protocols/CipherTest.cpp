// Serpent, Twofish and AES-CTR against published vectors and their own modes.
#include "protocols/Aesctr.h"
#include "protocols/Serpent.h"
#include "protocols/Twofish.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace {

QByteArray Hex(const char *text) { return QByteArray::fromHex(text); }
const uint8_t *U(const QByteArray &b) { return reinterpret_cast<const uint8_t *>(b.constData()); }

struct Vector {
    const char *key;
    const char *plain;
    const char *cipher;
};

// NESSIE set 1 vector 0 for each key size (reference-code byte order).
const Vector SerpentVectors[] = {
    {"80000000000000000000000000000000", "00000000000000000000000000000000", "264E5481EFF42A4606ABDA06C0BFDA3D"},
    {"800000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "9E274EAD9B737BB21EFCFCA548602689"},
    {"8000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "A223AA1288463C0E2BE38EBD825616C0"},
};

// The designers' ECB_TBL/ECB_IVT vectors.
const Vector TwofishVectors[] = {
    {"00000000000000000000000000000000", "00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
    {"0123456789ABCDEFFEDCBA98765432100011223344556677", "00000000000000000000000000000000",
     "CFD1D2E5A9BE9CDF501F13B892BD2248"},
    {"0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF", "00000000000000000000000000000000",
     "37527BE0052334B89F0CFCCAE87CFA20"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "57FF739D4DC92C1BD7FC01700CC8216F"},
};

TEST(CipherTest, SerpentPublishedVectors)
{
    for (const Vector &v : SerpentVectors) {
        const QByteArray key = Hex(v.key);
        SerpentContext ctx;
        ASSERT_TRUE(SerpentSetKey(&ctx, U(key), int(key.size())));
        QByteArray block = Hex(v.plain);
        SerpentEncryptBlock(reinterpret_cast<uint8_t *>(block.data()), ctx.subkeys);
        EXPECT_EQ(block, Hex(v.cipher)) << v.key;
        SerpentDecryptBlock(reinterpret_cast<uint8_t *>(block.data()), ctx.subkeys);
        EXPECT_EQ(block, Hex(v.plain)) << v.key;
    }
}

TEST(CipherTest, SerpentShortKeyIsPaddedWithOneBit)
{
    // A 16-byte key equals the 32-byte key with 0x01 after it.
    const QByteArray key = Hex("000102030405060708090A0B0C0D0E0F");
    const QByteArray padded = key + Hex("01") + QByteArray(15, '\0');
    uint32_t a[132], b[132];
    SerpentKeySchedule(U(key), 16, a);
    SerpentKeySchedule(U(padded), 32, b);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}

TEST(CipherTest, TwofishPublishedVectors)
{
    for (const Vector &v : TwofishVectors) {
        const QByteArray key = Hex(v.key);
        auto ctx = std::make_unique<TwofishContext>();
        ASSERT_TRUE(TwofishSetKey(ctx.get(), U(key), int(key.size())));
        QByteArray block = Hex(v.plain);
        TwofishEncryptBlock(ctx.get(), ctx->sboxes, reinterpret_cast<uint8_t *>(block.data()));
        EXPECT_EQ(block, Hex(v.cipher)) << v.key;
        TwofishDecryptBlock(ctx.get(), ctx->sboxes, reinterpret_cast<uint8_t *>(block.data()));
        EXPECT_EQ(block, Hex(v.plain)) << v.key;
    }
}

TEST(CipherTest, TwofishIteratedTableVector)
{
    // ECB_TBL.TXT, 128-bit key: each step's ciphertext becomes the next
    // plaintext and the previous plaintext the next key; step 49 is published.
    QByteArray key(16, '\0'), plain(16, '\0');
    auto ctx = std::make_unique<TwofishContext>();
    for (int i = 1; i <= 49; ++i) {
        ASSERT_TRUE(TwofishSetKey(ctx.get(), U(key), 16));
        QByteArray c = plain;
        TwofishEncryptBlock(ctx.get(), ctx->sboxes, reinterpret_cast<uint8_t *>(c.data()));
        key = plain;
        plain = c;
    }
    EXPECT_EQ(plain, Hex("5D9D4EEFFA9151575524F115815A12E0"));
}

// CBC in both ciphers: in place equals out of place, the chaining value ends
// as the last ciphertext block, and a round trip restores the plaintext.
template <typename Context, typename SetKey, typename Enc, typename Dec>
void CheckCbc(SetKey setKey, Enc enc, Dec dec)
{
    const QByteArray key = Hex("00112233445566778899AABBCCDDEEFF0011223344556677");
    const QByteArray iv = Hex("0F0E0D0C0B0A09080706050403020100");
    const QByteArray plain = QByteArray("three blocks of plaintext here, exactly 48 bytes");
    ASSERT_EQ(plain.size(), 48);

    auto a = std::make_unique<Context>();
    uint8_t ivA[16];
    std::memcpy(ivA, iv.constData(), 16);
    a->iv = ivA;
    ASSERT_TRUE(setKey(a.get(), U(key), 24));
    QByteArray cipher(48, '\0');
    enc(a.get(), reinterpret_cast<uint8_t *>(cipher.data()), U(plain), 48);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(ivA), 16), cipher.right(16));
    EXPECT_NE(cipher.left(16), cipher.mid(16, 16));

    // In place and separately, fresh contexts with the same key and IV.
    auto b = std::make_unique<Context>();
    uint8_t ivB[16];
    std::memcpy(ivB, iv.constData(), 16);
    b->iv = ivB;
    ASSERT_TRUE(setKey(b.get(), U(key), 24));
    QByteArray inPlace = cipher;
    dec(b.get(), reinterpret_cast<uint8_t *>(inPlace.data()), U(inPlace), 48);
    EXPECT_EQ(inPlace, plain);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(ivB), 16), cipher.right(16));

    auto c = std::make_unique<Context>();
    uint8_t ivC[16];
    std::memcpy(ivC, iv.constData(), 16);
    c->iv = ivC;
    ASSERT_TRUE(setKey(c.get(), U(key), 24));
    QByteArray separate(48, '\0');
    // Two calls: chaining carries across calls as it does across packets.
    dec(c.get(), reinterpret_cast<uint8_t *>(separate.data()), U(cipher), 16);
    dec(c.get(), reinterpret_cast<uint8_t *>(separate.data()) + 16, U(cipher) + 16, 32);
    EXPECT_EQ(separate, plain);

    // Length 0 changes nothing.
    uint8_t before[16];
    std::memcpy(before, ivC, 16);
    enc(c.get(), reinterpret_cast<uint8_t *>(separate.data()), U(separate), 0);
    EXPECT_EQ(0, std::memcmp(before, ivC, 16));
}

TEST(CipherTest, SerpentCbcModes)
{
    CheckCbc<SerpentContext>(SerpentSetKey, SerpentCBCEncrypt, SerpentCBCDecrypt);
}

TEST(CipherTest, TwofishCbcModes)
{
    CheckCbc<TwofishContext>(TwofishSetKey, TwofishCBCEncrypt, TwofishCBCDecrypt);
}

TEST(CipherTest, AesCtrMatchesNistVector)
{
    // NIST SP 800-38A F.5.1 (CTR-AES128.Encrypt), all four blocks.
    const QByteArray key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    uint8_t counter[16];
    std::memcpy(counter, Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff").constData(), 16);
    const QByteArray plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                 "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const QByteArray expected = Hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                                    "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
    AESCTRContext ctx;
    ASSERT_TRUE(AESCTRSetKey(&ctx, U(key), 16));
    QByteArray out(plain.size(), '\0');
    // Split across calls at a block boundary: the counter carries on.
    ASSERT_TRUE(AESCTRCrypt(U(plain), reinterpret_cast<uint8_t *>(out.data()), 16, counter, ctx.schedule));
    ASSERT_TRUE(AESCTRCrypt(U(plain) + 16, reinterpret_cast<uint8_t *>(out.data()) + 16, 48, counter, ctx.schedule));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(counter), 16), Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdff03"));

    // Decryption is the same operation, in place.
    std::memcpy(counter, Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff").constData(), 16);
    ASSERT_TRUE(AESCTRCrypt(U(out), reinterpret_cast<uint8_t *>(out.data()), out.size(), counter, ctx.schedule));
    EXPECT_EQ(out, plain);
}

TEST(CipherTest, AesCtrCounterCarries)
{
    const QByteArray key(32, '\x42');
    AESCTRContext ctx;
    ASSERT_TRUE(AESCTRSetKey(&ctx, U(key), 32));
    const struct {
        const char *before, *after;
    } table[] = {
        {"0000000000000000000000000000FFFF", "00000000000000000000000000010000"},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "00000000000000000000000000000000"},
        {"00000000000000000000000000000001", "00000000000000000000000000000002"},
    };
    for (const auto &c : table) {
        uint8_t counter[16];
        std::memcpy(counter, Hex(c.before).constData(), 16);
        uint8_t buf[16] = {};
        ASSERT_TRUE(AESCTRCrypt(buf, buf, 16, counter, ctx.schedule));
        EXPECT_EQ(QByteArray(reinterpret_cast<char *>(counter), 16), Hex(c.after)) << c.before;
    }
    // A partial block still moves the counter one step.
    uint8_t counter[16] = {};
    uint8_t buf[5] = {};
    ASSERT_TRUE(AESCTRCrypt(buf, buf, 5, counter, ctx.schedule));
    EXPECT_EQ(counter[15], 1);
}

TEST(CipherTest, AesCtrLongRunsMatchLibraryAcrossCarries)
{
    // Runs of many blocks, split across calls as packets are, with the
    // counter's low 32, low 64 and all 128 bits wrapping inside a run: the
    // same bytes as the library's own counter mode, and the counter moved on
    // by one per block.
    const QByteArray key = Hex("000102030405060708090a0b0c0d0e0f");
    const char *starts[] = {"0123456789abcdef01234567fffffe80", "0123456789abcdefffffffffffffffc0",
                            "ffffffffffffffffffffffffffffff00", "0123456789abcdef0123456789abcdef"};
    const size_t pieces[] = {16, 4096, 16 * 600, 16 * 1030, 32, 21};
    size_t total = 0;
    for (size_t piece : pieces)
        total += piece;
    QByteArray plain(qsizetype(total), '\0');
    for (qsizetype i = 0; i < plain.size(); ++i)
        plain[i] = char(i * 131 + 7);
    AESCTRContext ctx;
    ASSERT_TRUE(AESCTRSetKey(&ctx, U(key), 16));
    for (const char *start : starts) {
        QByteArray expected(plain.size(), '\0');
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> library(EVP_CIPHER_CTX_new(),
                                                                                 EVP_CIPHER_CTX_free);
        int produced = 0;
        ASSERT_TRUE(EVP_EncryptInit_ex(library.get(), EVP_aes_128_ctr(), nullptr, U(key), U(Hex(start))) == 1);
        ASSERT_TRUE(EVP_EncryptUpdate(library.get(), reinterpret_cast<uint8_t *>(expected.data()), &produced,
                                      U(plain), int(plain.size())) == 1);

        uint8_t counter[16];
        std::memcpy(counter, Hex(start).constData(), 16);
        QByteArray out = plain;
        size_t at = 0;
        for (size_t piece : pieces) {
            auto *bytes = reinterpret_cast<uint8_t *>(out.data()) + at;
            ASSERT_TRUE(AESCTRCrypt(bytes, bytes, piece, counter, ctx.schedule));
            at += piece;
        }
        EXPECT_EQ(out, expected) << start;

        // The counter after the run: the start plus one per block begun.
        uint8_t after[16];
        std::memcpy(after, Hex(start).constData(), 16);
        for (size_t step = 0; step < (total + 15) / 16; ++step)
            for (int i = 15; i >= 0 && ++after[i] == 0; --i) {
            }
        EXPECT_EQ(QByteArray(reinterpret_cast<char *>(counter), 16), QByteArray(reinterpret_cast<char *>(after), 16))
            << start;
    }
}

TEST(CipherTest, AesCtrContextCarriesOnOnlyWhileInStep)
{
    // The engine's form keeps the library's counter running between calls:
    // it must give what a restart from the caller's counter on every call
    // gives, after a partial block (left-over key stream), after the caller
    // moves the counter itself, and after a new key.
    const QByteArray keys[] = {Hex("000102030405060708090a0b0c0d0e0f"), QByteArray(32, '\x5a')};
    const struct {
        size_t length;
        const char *setCounter; // the caller moves the counter before the call
    } calls[] = {{16, nullptr},  {4096, nullptr}, {21, nullptr},  {32, nullptr},
                 {48, "0123456789abcdef0123456789abcdef"}, {5, nullptr}, {16, nullptr},
                 {16, "fffffffffffffffffffffffffffffff0"}, {64, nullptr}};
    AESCTRContext engine;
    AESCTRContext reference;
    uint8_t engineCounter[16] = {};
    uint8_t referenceCounter[16] = {};
    engine.counter = engineCounter;
    for (const QByteArray &key : keys) {
        ASSERT_TRUE(AESCTRSetKey(&engine, U(key), int(key.size())));
        ASSERT_TRUE(AESCTRSetKey(&reference, U(key), int(key.size())));
        for (const auto &call : calls) {
            if (call.setCounter) {
                std::memcpy(engineCounter, Hex(call.setCounter).constData(), 16);
                std::memcpy(referenceCounter, engineCounter, 16);
            }
            QByteArray data(qsizetype(call.length), '\0');
            for (qsizetype i = 0; i < data.size(); ++i)
                data[i] = char(i * 37 + 11);
            QByteArray expected = data;
            ASSERT_TRUE(AESCTRCrypt(&engine, U(data), reinterpret_cast<uint8_t *>(data.data()), call.length));
            ASSERT_TRUE(AESCTRCrypt(U(expected), reinterpret_cast<uint8_t *>(expected.data()), call.length,
                                    referenceCounter, reference.schedule));
            EXPECT_EQ(data, expected) << call.length;
            EXPECT_EQ(QByteArray(reinterpret_cast<char *>(engineCounter), 16),
                      QByteArray(reinterpret_cast<char *>(referenceCounter), 16));
        }
    }
}

} // namespace
