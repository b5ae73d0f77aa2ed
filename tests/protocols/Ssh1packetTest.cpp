// SSH-1 packet framing: CRC-32, padding, length limits, the four ciphers
// and compression, driven without a socket.
#include "protocols/Ssh1packet.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

namespace {

QByteArray Hex(const char *text) { return QByteArray::fromHex(text); }

const uint8_t *U(const QByteArray &b) { return reinterpret_cast<const uint8_t *>(b.constData()); }

// Puts a chosen length field in front of chosen bytes without checking that they agree, so a test
// can announce a length the body does not have. Build works its length out from the payload and
// could not produce such a frame.
QByteArray Frame(uint32_t length, const QByteArray &rest)
{
    QByteArray out(4, '\0');
    out[0] = char(length >> 24);
    out[1] = char(length >> 16);
    out[2] = char(length >> 8);
    out[3] = char(length);
    return out + rest;
}

TEST(Ssh1Packet, Crc32CheckValues)
{
    // This CRC starts from zero and is not inverted at the end, so the values differ from those of
    // zlib's crc32(), which gives 0xCBF43926 for "123456789".
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t *>("abc"), 3), 0xCA6598D0u);
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t *>("123456789"), 9), 0x2DFD2D88u);
}

TEST(Ssh1Packet, PaddingMakesTheEncryptedPartWholeBlocks)
{
    // The length field counts the payload and the 4-byte CRC but not the padding. The padding
    // brings that length up to a multiple of 8 and is at least one byte: payload 13 gives length
    // 17 and padding 7, while payload 4 gives length 8 and a whole block of 8 padding bytes.
    struct Case {
        int payload;
        uint32_t length;
        int padding;
    } cases[] = {{3, 7, 1}, {4, 8, 8}, {1, 5, 3}, {12, 16, 8}, {13, 17, 7}};
    for (const Case &c : cases) {
        SSH1Packets p;
        QByteArray wire;
        ASSERT_TRUE(p.Build(QByteArray(c.payload, 'x'), wire));
        const uint32_t length = uint32_t(uint8_t(wire[2])) << 8 | uint8_t(wire[3]);
        EXPECT_EQ(length, c.length) << c.payload;
        // For payload 3 the wire holds 4 + 1 + 7 = 12 bytes: the length field, then one block of 8
        // made of padding, payload and CRC.
        EXPECT_EQ(wire.size(), 4 + c.padding + int(c.length)) << c.payload;
        EXPECT_EQ((wire.size() - 4) % 8, 0);
    }
}

TEST(Ssh1Packet, LengthLimits)
{
    // 0 to 4 leave no room for type and CRC; above 0x40000 is refused.
    for (uint32_t bad : {0u, 1u, 2u, 3u, 4u, 0x40001u, 0xFFFFFFFFu}) {
        SSH1Packets p;
        // Sixteen zero bytes follow the length field, so the refusal comes from the length itself
        // and not from a lack of input.
        const QByteArray wire = Frame(bad, QByteArray(16, '\0'));
        p.Append(U(wire), size_t(wire.size()));
        QByteArray payload;
        EXPECT_EQ(p.Next(payload), SSH1Packets::Result::BadLength) << bad;
        EXPECT_TRUE(p.Broken());
    }
    // 0x40000 itself is taken: only waits for the rest.
    SSH1Packets p;
    const QByteArray head = Frame(0x40000, QByteArray(8, '\0'));
    p.Append(U(head), size_t(head.size()));
    QByteArray payload;
    EXPECT_EQ(p.Next(payload), SSH1Packets::Result::NeedMore);
}

TEST(Ssh1Packet, SplitAndJoinedPacketsAndBadCrc)
{
    SSH1Packets out, in;
    QByteArray a, b;
    ASSERT_TRUE(out.Build("\x20hello", a));
    ASSERT_TRUE(out.Build("\x21world!", b));
    const QByteArray both = a + b;
    QByteArray payload;
    // Byte by byte: nothing until the last byte of the first packet.
    for (qsizetype i = 0; i < a.size() - 1; ++i) {
        in.Append(U(both) + i, 1);
        ASSERT_EQ(in.Next(payload), SSH1Packets::Result::NeedMore);
    }
    // The rest arrives in one piece: the last byte of the first packet and the whole second one.
    // Next hands out one packet per call, so it has to keep the second for the following call.
    in.Append(U(both) + a.size() - 1, size_t(both.size() - a.size() + 1));
    ASSERT_EQ(in.Next(payload), SSH1Packets::Result::Packet);
    EXPECT_EQ(payload, QByteArray("\x20hello"));
    ASSERT_EQ(in.Next(payload), SSH1Packets::Result::Packet);
    EXPECT_EQ(payload, QByteArray("\x21world!"));
    EXPECT_EQ(in.Next(payload), SSH1Packets::Result::NeedMore);

    QByteArray c;
    ASSERT_TRUE(out.Build("\x20x", c));
    // The CRC ends the packet. Flipping a bit of the last byte leaves length, padding and payload
    // as they were, so the CRC comparison is what fails.
    c[c.size() - 1] = char(c[c.size() - 1] ^ 1);
    in.Append(U(c), size_t(c.size()));
    EXPECT_EQ(in.Next(payload), SSH1Packets::Result::BadCrc);
    EXPECT_EQ(in.Next(payload), SSH1Packets::Result::BadLength); // the stream stays broken
}

TEST(Ssh1Packet, CiphersRoundTripAcrossPackets)
{
    uint8_t key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = uint8_t(i * 7 + 1);
    // RC4 sends with the second half and receives with the first: a loop
    // back needs equal halves.
    uint8_t rc4Key[32];
    std::memcpy(rc4Key, key, 16);
    std::memcpy(rc4Key + 16, key, 16);
    for (int number : {SSH1CipherNumber::Des, SSH1CipherNumber::TripleDes, SSH1CipherNumber::Rc4,
                       SSH1CipherNumber::Blowfish}) {
        const uint8_t *k = number == SSH1CipherNumber::Rc4 ? rc4Key : key;
        // One pair of packet objects serves the three rounds because cipher state runs on from
        // packet to packet. If one side started afresh while the other ran on, the first round
        // would pass and the second would fail.
        SSH1Packets out, in;
        ASSERT_TRUE(out.SetCipher(number, k)) << number;
        ASSERT_TRUE(in.SetCipher(number, k)) << number;
        for (int round = 0; round < 3; ++round) {
            const QByteArray payload = QByteArray(1, char(16)) + QByteArray(100 + round * 13, char('a' + round));
            QByteArray wire, back;
            ASSERT_TRUE(out.Build(payload, wire));
            EXPECT_EQ(wire.indexOf(payload.mid(1, 8)), -1) << number; // encrypted
            in.Append(U(wire), size_t(wire.size()));
            ASSERT_EQ(in.Next(back), SSH1Packets::Result::Packet) << number << " " << round;
            EXPECT_EQ(back, payload);
        }
    }
}

TEST(Ssh1Packet, Rc4UsesTheKeyHalvesWithRfc6229Vectors)
{
    // RFC 6229, 128-bit key 0x0102...10, key stream at offset 0.
    const QByteArray half = Hex("0102030405060708090a0b0c0d0e0f10");
    const QByteArray stream = Hex("9ac7cc9a609d1ef7b2932899cde41b97");
    // The half that must not be used is filled with 0x55, so taking the wrong half gives another
    // stream. Encrypting zeros returns the key stream itself, which can be compared with the
    // published bytes directly.
    QByteArray key = half + QByteArray(16, '\x55');
    SSH1Cipher receive(SSH1CipherNumber::Rc4, U(key), false);
    QByteArray zeros(16, '\0');
    ASSERT_TRUE(receive.Apply(reinterpret_cast<uint8_t *>(zeros.data()), 16));
    EXPECT_EQ(zeros.toHex(), stream.toHex());

    key = QByteArray(16, '\x55') + half;
    SSH1Cipher send(SSH1CipherNumber::Rc4, U(key), true);
    zeros = QByteArray(16, '\0');
    ASSERT_TRUE(send.Apply(reinterpret_cast<uint8_t *>(zeros.data()), 16));
    EXPECT_EQ(zeros.toHex(), stream.toHex());
}

TEST(Ssh1Packet, CompressionAtTheKiloByteBoundaryAndBombs)
{
    SSH1Packets out, in;
    ASSERT_TRUE(out.StartCompression(6));
    ASSERT_TRUE(in.StartCompression(6));
    // Payloads inflating to exactly 1024 and 2048 bytes end with a round
    // that finds nothing more: that is the end, not a failure.
    for (int size : {1024, 2048, 1, 1023, 1025}) {
        QByteArray payload(size, '\0');
        for (int i = 0; i < size; ++i)
            payload[i] = char((i * 31) ^ (i >> 3));
        QByteArray wire, back;
        ASSERT_TRUE(out.Build(payload, wire));
        in.Append(U(wire), size_t(wire.size()));
        ASSERT_EQ(in.Next(back), SSH1Packets::Result::Packet) << size;
        EXPECT_EQ(back, payload) << size;
    }

    // A packet that inflates beyond 0x40000 is refused.
    SSH1Packets bombIn;
    ASSERT_TRUE(bombIn.StartCompression(6));
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    // 0x80000 zero bytes are twice the limit of 0x40000, yet they deflate to well under the 4096
    // bytes of output room. The packet is therefore small on the wire, and its size shows up only
    // while it is inflated.
    QByteArray plain(0x80000, '\0');
    QByteArray packed(4096, '\0');
    z.next_in = reinterpret_cast<Bytef *>(plain.data());
    z.avail_in = uInt(plain.size());
    z.next_out = reinterpret_cast<Bytef *>(packed.data());
    z.avail_out = uInt(packed.size());
    ASSERT_EQ(deflate(&z, Z_PARTIAL_FLUSH), Z_OK);
    packed.resize(packed.size() - qsizetype(z.avail_out));
    deflateEnd(&z);
    // The framer has no compression of its own and wraps the given bytes as they are, with a
    // correct length and CRC. The receiver's framing checks pass and the failure comes from
    // inflating.
    SSH1Packets framer;
    QByteArray wire;
    ASSERT_TRUE(framer.Build(packed, wire));
    bombIn.Append(U(wire), size_t(wire.size()));
    QByteArray back;
    EXPECT_EQ(bombIn.Next(back), SSH1Packets::Result::BadInflate);

    // Garbage where compressed data belongs.
    SSH1Packets garbageIn;
    ASSERT_TRUE(garbageIn.StartCompression(6));
    ASSERT_TRUE(framer.Build(QByteArray("\xff\xff\xff\xff\xff\xff", 6), wire));
    garbageIn.Append(U(wire), size_t(wire.size()));
    EXPECT_EQ(garbageIn.Next(back), SSH1Packets::Result::BadInflate);
}

} // namespace
