/*
 * Pins down the byte layouts and failure rules of sshbuf, a growing write buffer, and sshinbuf, a
 * reader that moves a cursor over existing bytes. Write tests compare the buffer with hex spelt
 * out by hand; read tests feed in such hex or what an sshbuf produced, then check the values and
 * how much is left. Key blobs pass through both sides, with OpenSSL generating the keys and
 * comparing the rebuilt ones. Each test makes its own buffers, so the tests share no state and
 * need no order.
 */
#include "protocols/Sshbuf.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

QByteArray Bytes(const sshbuf &b)
{
    return b.ToByteArray();
}

QByteArray Hex(const char *hex)
{
    // fromHex skips characters that are not hex digits, so a typo in a literal shortens the bytes
    // instead of raising an error.
    return QByteArray::fromHex(hex);
}

// A BIGNUM must go back to OpenSSL through BN_free, which the default deleter of unique_ptr would
// not call.
struct BnDel {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;

Bn BnHex(const char *hex)
{
    // The null start makes BN_hex2bn allocate a number, which the returned Bn then owns. A leading
    // minus is accepted, and the negative mpint test relies on that.
    BIGNUM *b = nullptr;
    BN_hex2bn(&b, hex);
    return Bn(b);
}

} // namespace

TEST(Sshbuf, GrowsInWholeGranulesStrictlyPastWhatIsNeeded)
{
    sshbuf b;
    EXPECT_EQ(b.GetLength(), 0u);
    EXPECT_EQ(b.GetCapacity(), 0u);
    EXPECT_EQ(b.GetData(), nullptr);

    // Starting with AllOnes puts 5 bytes in the buffer before any payload, whereas Init(0) below
    // leaves it empty.
    ASSERT_TRUE(b.Init(sshbuf::AllOnes));
    EXPECT_EQ(b.GetLength(), 5u);
    EXPECT_EQ(b.GetCapacity(), 8192u);

    const uint8_t *block = b.GetData();
    ASSERT_TRUE(b.Init(0));
    EXPECT_EQ(b.GetLength(), 0u);
    EXPECT_EQ(b.GetCapacity(), 8192u);
    EXPECT_EQ(b.GetData(), block) << "Init(0) keeps the block";

    sshbuf c;
    // Capacity fits (n / 8192 + 1) * 8192: 8191 gives one granule, but exactly 8192 gives two,
    // because a full block must still have room beyond the requested size.
    ASSERT_TRUE(c.Reserve(8191));
    EXPECT_EQ(c.GetCapacity(), 8192u);
    sshbuf d;
    ASSERT_TRUE(d.Reserve(8192));
    EXPECT_EQ(d.GetCapacity(), 16384u);

    // Reserving past 4 GiB fails cleanly and keeps what was there.
    ASSERT_TRUE(d.PutRaw("ab", 2));
    EXPECT_FALSE(d.Reserve(0xFFFFFFFFu));
    EXPECT_EQ(Bytes(d), QByteArray("ab"));
}

TEST(Sshbuf, PrimitiveEncodings)
{
    sshbuf b;
    ASSERT_TRUE(b.PutByte(0x7f));
    ASSERT_TRUE(b.PutBool(true));
    ASSERT_TRUE(b.PutBool(false));
    ASSERT_TRUE(b.PutUint32(0x01020304));
    ASSERT_TRUE(b.PutString("", 0));
    // The explicit length 4 carries the zero byte inside the text. A length of -1, used below,
    // measures up to the terminator instead, so it would stop after "ab" here.
    ASSERT_TRUE(b.PutString("ab\0c", 4));
    ASSERT_TRUE(b.PutString("xyz", -1));
    // PutRaw adds no length prefix, so the expected bytes end in a bare 726177.
    ASSERT_TRUE(b.PutRaw("raw", -1));
    EXPECT_EQ(Bytes(b), Hex("7f0100"
                            "01020304"
                            "00000000"
                            "0000000461620063"
                            "0000000378797a"
                            "726177"));
}

TEST(Sshbuf, MpintUsesTheFewestBytesWithASignByteWhenNeeded)
{
    // An mpint is signed, so a set top bit would read as negative. 7F fits in one byte, while 80
    // needs a leading zero and becomes 0080 with length 2. Zero has length 0 and no bytes.
    struct Case {
        const char *number;
        const char *wire;
    } cases[] = {
        {"0", "00000000"},
        {"1", "0000000101"},
        {"7F", "000000017f"},
        {"80", "000000020080"},
        {"9A378F9B2E332A7", "0000000809a378f9b2e332a7"}, // RFC 4251's example
        {"FF00", "0000000300ff00"},
    };
    for (const Case &c : cases) {
        sshbuf b;
        Bn n = BnHex(c.number);
        ASSERT_TRUE(b.PutMpint(n.get())) << c.number;
        EXPECT_EQ(Bytes(b).toHex(), QByteArray(c.wire)) << c.number;

        const QByteArray wire = Bytes(b);
        sshinbuf in(wire);
        // GetMpint allocates when handed a null number, and the caller must free the result.
        BIGNUM *back = nullptr;
        ASSERT_TRUE(in.GetMpint(&back)) << c.number;
        EXPECT_EQ(BN_cmp(back, n.get()), 0) << c.number;
        EXPECT_EQ(in.GetRemaining(), 0u);
        BN_free(back);
    }
    Bn negative = BnHex("-5");
    sshbuf b;
    EXPECT_FALSE(b.PutMpint(negative.get()));
    // A refused number must leave nothing behind, not even a length prefix.
    EXPECT_EQ(b.GetLength(), 0u);
}

TEST(Sshbuf, WriteAtInsertFrontAndRandom)
{
    sshbuf b;
    ASSERT_TRUE(b.Init(sshbuf::AllOnes));
    ASSERT_TRUE(b.PutRaw("payload", -1));
    // The buffer holds 5 + 7 = 12 bytes at this point; writing 5 at offset 0 leaves just those 5.
    const uint8_t header[5] = {0, 0, 0, 8, 4};
    ASSERT_TRUE(b.WriteAt(header, 0, 5));
    // WriteAt sets the length to offset + n, so a header write cuts the rest.
    EXPECT_EQ(Bytes(b), Hex("0000000804"));
    EXPECT_FALSE(b.WriteAt(header, 0, -1));
    EXPECT_EQ(b.GetLength(), 5u);

    // Writing beyond the end fills the gap with zeros, never stale heap.
    ASSERT_TRUE(b.WriteAt("Z", 8, 1));
    EXPECT_EQ(Bytes(b), Hex("00000008040000005a"));

    sshbuf f;
    ASSERT_TRUE(f.PutRaw("body", -1));
    ASSERT_TRUE(f.InsertFront(3));
    EXPECT_EQ(f.GetLength(), 7u);
    // Only the moved body is compared; the test promises nothing about the three inserted bytes.
    EXPECT_EQ(Bytes(f).mid(3), QByteArray("body"));

    // Appending the buffer's own bytes survives the growth that moves them.
    sshbuf self;
    // 8000 bytes fit one 8192 granule, and each append below outgrows the current capacity. The
    // total is 8000 + (4 + 8000) + 8000 = 24004, and the length prefix 00001f40 contains no 'q' to
    // upset the count.
    ASSERT_TRUE(self.PutRaw(QByteArray(8000, 'q')));
    ASSERT_TRUE(self.PutString(self.GetData(), 8000));
    ASSERT_TRUE(self.PutRaw(self.GetData(), 8000));
    EXPECT_EQ(self.GetLength(), 24004u);
    EXPECT_EQ(Bytes(self).count('q'), 24000);

    sshbuf r;
    ASSERT_TRUE(r.PutRaw("aaaa", -1));
    ASSERT_TRUE(r.PutRandom(16));
    EXPECT_EQ(r.GetLength(), 20u);
    // With an offset, PutRandom overwrites instead of appending, so the length stays 20. Offset 18
    // below fails because 18 + 4 = 22 passes the end.
    ASSERT_TRUE(r.PutRandom(4, 0));
    EXPECT_EQ(r.GetLength(), 20u);
    EXPECT_FALSE(r.PutRandom(4, 18)) << "overwrite must lie inside the buffer";
}

TEST(Sshbuf, NameListFollowsPreferenceAndStopsAtAGap)
{
    const char *names[] = {"a", "b", "c", "d", nullptr};
    const int ids[] = {0, 1, 2, 3};
    struct Case {
        // The rank of each name, lowest first. {2, 0, 1, 3} puts b at 0, c at 1, a at 2 and d at
        // 3. In {0, 1, 3, 4} nothing holds rank 2, so c and d are dropped.
        int32_t positions[4];
        // A zero leaves the name out but its rank still counts as present, so disabling a and c
        // gives "b,d" rather than ending the list at the first gap.
        uint8_t enabled[4];
        const char *expected;
    } cases[] = {
        {{2, 0, 1, 3}, {1, 1, 1, 1}, "b,c,a,d"},
        {{0, 1, 3, 4}, {1, 1, 1, 1}, "a,b"}, // gap at 2
        {{0, 1, 2, 3}, {0, 0, 0, 0}, ""},
        {{0, 1, 2, 3}, {0, 1, 0, 1}, "b,d"},
        {{0, 0, 1, 2}, {1, 1, 1, 1}, "a,b,c,d"}, // a shared position keeps table order
    };
    for (const Case &c : cases) {
        sshbuf b;
        // The byte in front makes the list start at offset 1, which would expose a length prefix
        // written at the start of the buffer.
        ASSERT_TRUE(b.PutRaw("x", 1));
        ASSERT_TRUE(b.PutNameList(names, ids, c.positions, c.enabled));
        const QByteArray wire = Bytes(b);
        sshinbuf in(wire);
        ASSERT_TRUE(in.Skip(1));
        QByteArray s;
        ASSERT_TRUE(in.GetString(s));
        EXPECT_EQ(s, QByteArray(c.expected));
        EXPECT_EQ(in.GetRemaining(), 0u);
    }
}

TEST(Sshinbuf, EveryGetterRefusesTruncatedOrLyingLengths)
{
    // Each input is one item whose length (or the item itself) runs past
    // the end; the read must fail without touching bytes beyond it.
    struct Case {
        const char *hex;
        // Besides labelling failures, this text selects the getter to run by its opening word (or
        // "uint32" and "empty"), so rewording it can silently drop a check.
        const char *what;
    } cases[] = {
        {"", "empty"},
        {"000001", "short uint32"},
        {"00000005616263", "string longer than the rest"},
        {"ffffffff61", "string length near 4 GiB"},
        {"0000000401", "mpint longer than the rest"},
        {"fffffffc00", "mpint length that overflows when 4 is added"},
        {"00000081ff", "bits32 mpint longer than the rest"},
        {"ffffffff00", "bits32 count that overflows (b + 7)"},
        {"0009ff", "ssh-1 mpint longer than the rest"},
        {"ffff", "ssh-1 mpint with no bytes"},
    };
    // Worked sizes: fffffffc + 4 wraps to 0 in 32 bits, and ffffffff + 7 wraps to 6, which would
    // round to zero bytes. A bit count of 0x81 is 129 bits, needing 17 bytes where one is present.
    for (const Case &c : cases) {
        // Copy into an exactly sized heap block so ASan sees an over-read.
        const QByteArray bytes = Hex(c.hex);
        // malloc(0) may return null, so the empty case asks for one byte while still telling the
        // reader that the length is 0.
        auto *block = static_cast<uint8_t *>(std::malloc(bytes.size() ? bytes.size() : 1));
        std::memcpy(block, bytes.constData(), bytes.size());
        const uint32_t n = uint32_t(bytes.size());
        sshinbuf in(block, n);
        uint32_t v;
        QByteArray s;
        sshinbuf sub;
        QList<QByteArray> names;
        BIGNUM *bn = nullptr;
        const QByteArray what(c.what);
        if (what.contains("uint32") || what == "empty") {
            EXPECT_FALSE(in.GetUint32(v)) << c.what;
        }
        // Every attempt has to begin at the first byte, wherever the one before left the cursor.
        in.Rewind();
        if (what.startsWith("string")) {
            EXPECT_FALSE(in.GetString(s)) << c.what;
            in.Rewind();
            EXPECT_FALSE(in.GetSubBuffer(sub)) << c.what;
            in.Rewind();
            EXPECT_FALSE(in.GetNameList(names)) << c.what;
            in.Rewind();
        }
        if (what.startsWith("mpint")) {
            EXPECT_FALSE(in.GetMpint(&bn)) << c.what;
        } else if (what.startsWith("bits32")) {
            EXPECT_FALSE(in.GetMpintBits32(&bn)) << c.what;
        } else if (what.startsWith("ssh-1")) {
            EXPECT_FALSE(in.GetMpint1(&bn)) << c.what;
        }
        // A failed read must not hand out a number, since nobody would free it.
        EXPECT_EQ(bn, nullptr) << c.what;
        in.Rewind();
        EXPECT_FALSE(in.Skip(n + 1));
        int bits = 0;
        // Passing &bits forces the blob to be parsed; with every output null the call succeeds
        // without reading.
        EXPECT_FALSE(in.GetPublicKey(nullptr, nullptr, &bits, nullptr)) << c.what;
        std::free(block);
    }
}

TEST(Sshinbuf, StringLimitAndNegativeMpint)
{
    QByteArray big(4 + 0x40001, 'x');
    // Both lengths are fully backed by bytes, so the refusal of 0x40001 comes from the size limit
    // of 0x40000 and not from truncation.
    for (uint32_t len : {0x40000u, 0x40001u}) {
        big[0] = char(len >> 24);
        big[1] = char(len >> 16);
        big[2] = char(len >> 8);
        big[3] = char(len);
        sshinbuf in(big);
        QByteArray s;
        EXPECT_EQ(in.GetString(s), len == 0x40000u) << len;
        in.Rewind();
        sshinbuf sub;
        EXPECT_EQ(in.GetSubBuffer(sub), len == 0x40000u) << len;
    }
    // A name-list is limited only by the bytes present.
    big[1] = 0x04;
    big[2] = 0x00;
    big[3] = 0x01;
    sshinbuf in(big);
    QList<QByteArray> names;
    EXPECT_TRUE(in.GetNameList(names));

    // Without a leading zero, 80 has its sign bit set and means -128. The reader refuses negatives
    // just as PutMpint does.
    const QByteArray negWire = Hex("0000000180");
    sshinbuf neg(negWire);
    BIGNUM *bn = nullptr;
    EXPECT_FALSE(neg.GetMpint(&bn));
    EXPECT_EQ(bn, nullptr);
}

TEST(Sshinbuf, ReadsWhatSshbufWrites)
{
    sshbuf b;
    ASSERT_TRUE(b.PutByte(9));
    ASSERT_TRUE(b.PutByte(2)); // any non-zero byte is true
    ASSERT_TRUE(b.PutUint32(0xdeadbeef));
    ASSERT_TRUE(b.PutString("in\0ner", 6));
    ASSERT_TRUE(b.PutString("zlib,,none", -1));
    ASSERT_TRUE(b.PutString("", 0));
    // The same value in two forms, with a 16-bit and then a 32-bit count of bits. Nine bits round
    // up to (9 + 7) / 8 = 2 bytes, 01ff.
    ASSERT_TRUE(b.PutRaw(Hex("0009" "01ff" "00000009" "01ff")));

    const QByteArray wire = Bytes(b);
        sshinbuf in(wire);
    uint8_t byte;
    bool flag;
    uint32_t v;
    ASSERT_TRUE(in.GetByte(byte));
    EXPECT_EQ(byte, 9);
    ASSERT_TRUE(in.GetBool(flag));
    EXPECT_TRUE(flag);
    ASSERT_TRUE(in.GetUint32(v));
    EXPECT_EQ(v, 0xdeadbeefu);

    char *text = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(in.GetString(&text, &len));
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(QByteArray(text, 6), QByteArray("in\0ner", 6));
    // The returned copy has a terminator just past the 6 counted bytes.
    EXPECT_EQ(text[6], 0);
    std::free(text);

    char **names = nullptr;
    int count = 0;
    ASSERT_TRUE(in.GetNameList(&names, &count));
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(names[0], "zlib");
    EXPECT_STREQ(names[1], "");
    EXPECT_STREQ(names[2], "none");
    // The names share one block that starts at names[0], so freeing that and the pointer array
    // releases everything. Freeing names[1] would be an error.
    std::free(names[0]);
    std::free(names);

    QList<QByteArray> list;
    ASSERT_TRUE(in.GetNameList(list));
    // An empty string yields one empty name, not an empty list.
    EXPECT_EQ(list, QList<QByteArray>{QByteArray()});

    BIGNUM *a = nullptr;
    ASSERT_TRUE(in.GetMpint1(&a));
    EXPECT_EQ(BN_get_word(a), 0x1ffu);
    ASSERT_TRUE(in.GetMpintBits32(&a)); // reuses the number
    EXPECT_EQ(BN_get_word(a), 0x1ffu);
    BN_free(a);
    EXPECT_EQ(in.GetRemaining(), 0u);

    in.Rewind();
    // Skips the byte, the bool and the uint32 (1 + 1 + 4) to land on the first string.
    ASSERT_TRUE(in.Skip(6));
    sshinbuf sub;
    ASSERT_TRUE(in.GetSubBuffer(sub));
    EXPECT_EQ(sub.GetRemaining(), 6u);
    EXPECT_EQ(sub.GetCurrent(), in.GetCurrent() - 6) << "sub-buffers read in place";

    uint8_t *block = nullptr;
    uint32_t size = 0;
    // Leaves 3 bytes of room ahead of the 6 copied ones, hence size 9, and does not move the
    // cursor.
    ASSERT_TRUE(sub.CopyRemaining(3, &block, &size));
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(block) + 3, 6), QByteArray("in\0ner", 6));
    std::free(block);
    EXPECT_EQ(sub.GetRemaining(), 6u);

    uint8_t md5[16];
    sshinbuf abc("abc", 3);
    ASSERT_TRUE(abc.MD5Remaining(md5));
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(md5), 16).toHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
}

TEST(Sshinbuf, PublicKeyBlobsRoundTrip)
{
    // The size travels as a variadic argument that OpenSSL reads as size_t, so a plain int would
    // be wrong here.
    EVP_PKEY *rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    ASSERT_NE(rsa, nullptr);
    // DSA needs two steps: domain parameters first, then a key generated from them.
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY *params = nullptr, *dsa = nullptr;
    ASSERT_TRUE(pc && EVP_PKEY_paramgen_init(pc) > 0 && EVP_PKEY_CTX_set_dsa_paramgen_bits(pc, 1024) > 0
                && EVP_PKEY_paramgen(pc, &params) > 0);
    EVP_PKEY_CTX *kc = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    ASSERT_TRUE(kc && EVP_PKEY_keygen_init(kc) > 0 && EVP_PKEY_keygen(kc, &dsa) > 0);
    EVP_PKEY_CTX_free(kc);
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_free(params);

    for (auto [key, type, name] : {std::tuple{rsa, 1, "ssh-rsa"}, std::tuple{dsa, 2, "ssh-dss"}}) {
        sshbuf b;
        ASSERT_TRUE(PutPublicKeyBlob(b, key, type));
        const QByteArray wire = Bytes(b);
        sshinbuf in(wire);
        EVP_PKEY *back = nullptr;
        int bits = 0, kind = 0;
        ASSERT_TRUE(in.GetPublicKey(nullptr, &back, &bits, &kind)) << name;
        EXPECT_EQ(kind, type);
        EXPECT_EQ(bits, 1024);
        EXPECT_EQ(EVP_PKEY_eq(back, key), 1) << name;
        EVP_PKEY_free(back);

        // With the type already read the cursor stands at the numbers.
        in.Rewind();
        QByteArray t;
        ASSERT_TRUE(in.GetString(t));
        EXPECT_EQ(t, QByteArray(name));
        // The name stands in for the type string already consumed; passing null would make the
        // reader look for a type among the numbers.
        ASSERT_TRUE(in.GetPublicKey(name, nullptr, &bits, nullptr));

        // The other kind's writer refuses the key.
        sshbuf wrong;
        EXPECT_FALSE(PutPublicKeyBlob(wrong, key, type == 1 ? 2 : 1));

        sshbuf priv;
        ASSERT_TRUE(PutPrivateKeyBlob(priv, key, type));
        const QByteArray privWire = Bytes(priv);
        sshinbuf pin(privWire);
        BIGNUM *d = nullptr, *p = nullptr, *q = nullptr, *iqmp = nullptr;
        if (type == 1) {
            // The RSA private blob holds d, p, q and iqmp in this order. The modulus and exponent
            // are not in it and must come from the public key.
            ASSERT_TRUE(pin.GetMpint(&d) && pin.GetMpint(&p) && pin.GetMpint(&q) && pin.GetMpint(&iqmp));
            Bn n(GetKeyNumber(key, OSSL_PKEY_PARAM_RSA_N)), e(GetKeyNumber(key, OSSL_PKEY_PARAM_RSA_E));
            EVP_PKEY *rebuilt = MakeRsaKey(n.get(), e.get(), d, p, q);
            ASSERT_NE(rebuilt, nullptr);
            // EVP_PKEY_eq compares parameters and public parts only, so the refusal check below is
            // what shows that the private numbers are examined.
            EXPECT_EQ(EVP_PKEY_eq(rebuilt, key), 1);
            EVP_PKEY_free(rebuilt);
            // Factors that do not multiply to the modulus are refused.
            EXPECT_EQ(MakeRsaKey(n.get(), e.get(), d, p, p), nullptr);
        } else {
            // The DSA blob holds the private value alone, as the zero remainder checked below
            // confirms.
            ASSERT_TRUE(pin.GetMpint(&d));
            Bn dp(GetKeyNumber(key, OSSL_PKEY_PARAM_FFC_P)), dq(GetKeyNumber(key, OSSL_PKEY_PARAM_FFC_Q)),
                dg(GetKeyNumber(key, OSSL_PKEY_PARAM_FFC_G)), dy(GetKeyNumber(key, OSSL_PKEY_PARAM_PUB_KEY));
            EVP_PKEY *rebuilt = MakeDsaKey(dp.get(), dq.get(), dg.get(), dy.get(), d);
            ASSERT_NE(rebuilt, nullptr);
            EXPECT_EQ(EVP_PKEY_eq(rebuilt, key), 1);
            EVP_PKEY_free(rebuilt);
            // A private value that does not give the public one is refused.
            BN_add_word(d, 1);
            EXPECT_EQ(MakeDsaKey(dp.get(), dq.get(), dg.get(), dy.get(), d), nullptr);
        }
        EXPECT_EQ(pin.GetRemaining(), 0u);
        // The Make functions leave their inputs with the caller, so they are freed here. In the
        // DSA case p, q and iqmp are still null, which BN_free accepts.
        BN_free(d);
        BN_free(p);
        BN_free(q);
        BN_free(iqmp);
    }

    sshbuf other;
    ASSERT_TRUE(other.PutString("ssh-ed25519", -1));
    ASSERT_TRUE(other.PutString("x", -1));
    const QByteArray otherWire = Bytes(other);
    sshinbuf in(otherWire);
    int bits = 0;
    EXPECT_FALSE(in.GetPublicKey(nullptr, nullptr, &bits, nullptr));
    // A type with a zero byte inside must not pass as "ssh-rsa".
    sshbuf nul;
    // Length 9 keeps the zero and the x; a comparison as C strings would stop at the zero and see
    // a match.
    ASSERT_TRUE(nul.PutString("ssh-rsa\0x", 9));
    ASSERT_TRUE(nul.PutString(Hex("0000000103")));
    const QByteArray nulWire = Bytes(nul);
    sshinbuf nin(nulWire);
    EXPECT_FALSE(nin.GetPublicKey(nullptr, nullptr, &bits, nullptr));
    // Asking for nothing reads nothing.
    EXPECT_TRUE(nin.GetPublicKey(nullptr, nullptr, nullptr, nullptr));

    EVP_PKEY_free(rsa);
    EVP_PKEY_free(dsa);
}
