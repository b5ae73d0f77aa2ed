// SSH-1 binary packets: framing with random padding and CRC-32, the four
// ciphers of protocol 1.5 and the zlib compression of both directions. The
// SSH front end owns one `SSH1Packets` per connection; the framing is kept
// apart from the socket so that it can be driven by tests and the fuzzer.
#pragma once

#include <QByteArray>

#include <openssl/evp.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Reflected CRC-32 (polynomial 0xEDB88320), register from 0, no final
// inversion: the check value of SSH-1 packets.
uint32_t Crc32(const uint8_t *bytes, size_t length);

namespace SSH1CipherNumber {
enum : int { None = 0, Des = 2, TripleDes = 3, Rc4 = 5, Blowfish = 6 };
}

// One direction of one cipher. Chaining state carries over from packet to
// packet.
class SSH1Cipher {
public:
    // `key` is the 32-byte session key.
    SSH1Cipher(int number, const uint8_t *key, bool sending);
    ~SSH1Cipher();
    SSH1Cipher(const SSH1Cipher &) = delete;
    SSH1Cipher &operator=(const SSH1Cipher &) = delete;

    bool Usable() const { return usable; }
    // Encrypts (sending) or decrypts in place; length is a multiple of 8.
    bool Apply(uint8_t *data, size_t length);

    // The status text shown when the cipher is set up; null for an unknown
    // number.
    static const char *StatusText(int number);

private:
    bool Pass(int index, uint8_t *data, size_t length);

    int number;
    bool usable = false;
    EVP_CIPHER_CTX *contexts[3] = {};
};

class SSH1Packets {
public:
    static constexpr uint32_t MaxLength = 0x40000;
    static constexpr uint32_t MinLength = 5; // type byte and CRC
    static constexpr uint32_t MaxInflated = 0x40000;

    enum class Result { Packet, NeedMore, BadLength, BadCrc, BadInflate };

    SSH1Packets() = default;
    ~SSH1Packets();
    SSH1Packets(const SSH1Packets &) = delete;
    SSH1Packets &operator=(const SSH1Packets &) = delete;

    // Both directions at once, from the session key; false when the crypto
    // library cannot give the cipher.
    bool SetCipher(int number, const uint8_t *sessionKey);
    bool StartCompression(int level);
    void EndCompression();
    bool Compressing() const { return compressing; }

    void Append(const uint8_t *bytes, size_t length);
    bool Broken() const { return broken; }
    size_t Buffered() const { return size_t(input.size()); }
    // Cuts the next whole packet from the input; `payload` gets its message
    // type and fields (inflated). Any result other than Packet or NeedMore
    // leaves the stream unusable.
    Result Next(QByteArray &payload);

    // Frames, compresses and encrypts a payload (type byte and fields).
    // False when deflate fails (`zresult` gets its code) or no random
    // padding can be had (`zresult` gets Z_OK).
    bool Build(const QByteArray &payload, QByteArray &wire, int *zresult = nullptr);

private:
    QByteArray input;
    std::unique_ptr<SSH1Cipher> receiveCipher, sendCipher;
    z_stream inflater{};
    z_stream deflater{};
    bool compressing = false;
    bool broken = false;
};
