/*
 * Frames, checks, compresses and encrypts SSH-1 packets and moves them over the session's main
 * socket. Received bytes are collected by Append; Next takes whole packets out, decrypts, checks
 * the CRC and inflates, and ReceivePackets hands each payload to Dispatch. Outgoing payloads go
 * from SendMessage through SendPacket to Build, which deflates, adds padding and CRC and encrypts;
 * what the socket does not take waits in sendQueue. Cipher and zlib state run on from packet to
 * packet, so packets must be processed once and in order, and one that fails in Next or Build ends
 * the connection.
 */
#include "protocols/Ssh1packet.h"

#include <openssl/provider.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

const std::array<uint32_t, 256> &CrcTable()
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            // Shifts the index through the reflected CRC-32 polynomial, one bit per round. For i =
            // 128, seven rounds bring c down to 1 and the eighth makes the entry 0xEDB88320.
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// DES, RC4 and Blowfish live in OpenSSL's legacy provider; the default
// provider must stay loaded beside it for everything else.
void LoadLegacyProvider()
{
    static std::once_flag once;
    static OSSL_PROVIDER *legacy = nullptr, *standard = nullptr;
    // The results are not tested here. If the legacy provider cannot be loaded, EVP_CIPHER_fetch
    // finds no such cipher, the SSH1Cipher is not usable and SetCipher returns false.
    std::call_once(once, [] {
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        standard = OSSL_PROVIDER_load(nullptr, "default");
        // Handed back before the library's own clean-up at exit.
        std::atexit([] {
            if (legacy)
                OSSL_PROVIDER_unload(legacy);
            if (standard)
                OSSL_PROVIDER_unload(standard);
        });
    });
}

// Reverses each group of four bytes, so 01 02 03 04 becomes 04 03 02 01. Doing it twice restores
// the data; a tail shorter than four bytes is left alone.
void SwapWords(uint8_t *data, size_t length)
{
    for (size_t i = 0; i + 4 <= length; i += 4) {
        std::swap(data[i], data[i + 3]);
        std::swap(data[i + 1], data[i + 2]);
    }
}

// Most significant byte first, the order of the wire: 261 is written as 00 00 01 05.
void PutUint32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t GetUint32(const uint8_t *p)
{
    // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

} // namespace

// Starts at zero and does not invert the result, unlike zlib's crc32(), so that function cannot
// simply take its place. No input gives 0.
uint32_t Crc32(const uint8_t *bytes, size_t length)
{
    const auto &table = CrcTable();
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// ---------------------------------------------------------------- ciphers

const char *SSH1Cipher::StatusText(int number)
{
    switch (number) {
    case SSH1CipherNumber::Des: return "DES encryption selected...";
    case SSH1CipherNumber::TripleDes: return "Triple-DES (3DES) encryption selected...";
    case SSH1CipherNumber::Rc4: return "Arcfour encryption selected...";
    case SSH1CipherNumber::Blowfish: return "Blowfish encryption selected...";
    default: return nullptr;
    }
}

// The direction is fixed here for the life of the object. The key must hold 8 bytes for DES, 24
// for Triple-DES and 32 for Arcfour and Blowfish.
SSH1Cipher::SSH1Cipher(int numberIn, const uint8_t *key, bool sending) : number(numberIn)
{
    LoadLegacyProvider();
    const uint8_t zeros[8] = {};
    auto init = [&](int index, const char *name, const uint8_t *k, int keyLength, bool encrypt) {
        EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        if (!cipher)
            return false;
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        // Stored before anything can fail, so the destructor frees it in every case. The first
        // init below sets only cipher and direction, the second adds key and vector once the key
        // length is fixed; its -1 keeps the direction. Padding is off so that the output is as
        // long as the input.
        contexts[index] = ctx;
        // Blowfish keys are 16 bytes unless the length is set before the key.
        bool ok = ctx && EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_key_length(ctx, keyLength) == 1 &&
                  EVP_CipherInit_ex2(ctx, nullptr, k, EVP_CIPHER_get_iv_length(cipher) ? zeros : nullptr, -1,
                                     nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
        // The context holds its own reference to the cipher after a successful init.
        EVP_CIPHER_free(cipher);
        return ok;
    };
    switch (number) {
    case SSH1CipherNumber::Des: usable = init(0, "DES-CBC", key, 8, sending); break;
    case SSH1CipherNumber::TripleDes:
        // Three whole CBC passes (encrypt, decrypt, encrypt), each with its
        // own vector; receiving runs them backwards.
        if (sending)
            usable = init(0, "DES-CBC", key, 8, true) && init(1, "DES-CBC", key + 8, 8, false) &&
                     init(2, "DES-CBC", key + 16, 8, true);
        else
            usable = init(0, "DES-CBC", key + 16, 8, false) && init(1, "DES-CBC", key + 8, 8, true) &&
                     init(2, "DES-CBC", key, 8, false);
        break;
    // Each direction has its own half of the 32 bytes: sending uses bytes 16 to 31, receiving 0 to
    // 15. With the same half, both directions would use the same key stream.
    case SSH1CipherNumber::Rc4: usable = init(0, "RC4", sending ? key + 16 : key, 16, sending); break;
    case SSH1CipherNumber::Blowfish: usable = init(0, "BF-CBC", key, 32, sending); break;
    default: break;
    }
}

SSH1Cipher::~SSH1Cipher()
{
    // EVP_CIPHER_CTX_free accepts null, so slots a cipher does not use need no test.
    for (EVP_CIPHER_CTX *ctx : contexts)
        EVP_CIPHER_CTX_free(ctx);
}

// Works in place. The context carries the chaining or key stream state on to the next call, so no
// packet may be passed twice or skipped.
bool SSH1Cipher::Pass(int index, uint8_t *data, size_t length)
{
    int out = 0;
    return EVP_CipherUpdate(contexts[index], data, &out, data, int(length)) == 1 && size_t(out) == length;
}

bool SSH1Cipher::Apply(uint8_t *data, size_t length)
{
    // Only whole 8-byte blocks are taken, which the packet padding provides. The rule holds for
    // Arcfour too, although it is a stream cipher.
    if (!usable || length % 8)
        return false;
    if (length == 0)
        return true;
    switch (number) {
    case SSH1CipherNumber::TripleDes: return Pass(0, data, length) && Pass(1, data, length) && Pass(2, data, length);
    // SSH-1 feeds Blowfish its 32-bit words in the opposite byte order from OpenSSL, so the bytes
    // are turned around before and after the pass.
    case SSH1CipherNumber::Blowfish: {
        SwapWords(data, length);
        const bool ok = Pass(0, data, length);
        SwapWords(data, length);
        return ok;
    }
    default: return Pass(0, data, length);
    }
}

// ---------------------------------------------------------------- packets

SSH1Packets::~SSH1Packets() { EndCompression(); }

// Both ciphers are built before either is replaced, so a failure leaves the old pair in force.
// Next decrypts only the packet it takes, so a new cipher also applies to packets already buffered
// behind the current one.
bool SSH1Packets::SetCipher(int number, const uint8_t *sessionKey)
{
    auto receive = std::make_unique<SSH1Cipher>(number, sessionKey, false);
    auto send = std::make_unique<SSH1Cipher>(number, sessionKey, true);
    if (!receive->Usable() || !send->Usable())
        return false;
    receiveCipher = std::move(receive);
    sendCipher = std::move(send);
    return true;
}

bool SSH1Packets::StartCompression(int level)
{
    EndCompression();
    if (inflateInit(&inflater) != Z_OK)
        return false;
    // Anything outside 1 to 9 means zlib's default, so level 0 does not switch compression off. If
    // this init fails, the inflater is released here, because EndCompression does nothing while
    // compressing is false.
    if (deflateInit(&deflater, level < 1 || level > 9 ? Z_DEFAULT_COMPRESSION : level) != Z_OK) {
        inflateEnd(&inflater);
        return false;
    }
    compressing = true;
    return true;
}

void SSH1Packets::EndCompression()
{
    if (!compressing)
        return;
    inflateEnd(&inflater);
    deflateEnd(&deflater);
    compressing = false;
}

void SSH1Packets::Append(const uint8_t *bytes, size_t length)
{
    input.append(reinterpret_cast<const char *>(bytes), qsizetype(length));
}

SSH1Packets::Result SSH1Packets::Next(QByteArray &payload)
{
    // Once the stream is out of step there is no way to find the next packet, so the state is
    // final.
    if (broken)
        return Result::BadLength;
    if (input.size() < 4)
        return Result::NeedMore;
    auto *head = reinterpret_cast<uint8_t *>(input.data());
    // The length field is never encrypted, so it can be read before the cipher runs.
    const uint32_t length = GetUint32(head);
    // Below 5 there is no room for type and CRC; the padding arithmetic
    // would run before the packet.
    if (length < MinLength || length > MaxLength) {
        broken = true;
        return Result::BadLength;
    }
    // Always 1 to 8 bytes, never 0: length 5 gives 3 bytes of padding and 12 in all, length 8
    // gives 8 and 20. Padding and length together are thus a multiple of 8, as the cipher needs.
    const uint32_t padding = 8 - (length % 8);
    const size_t whole = 4 + size_t(padding) + length;
    // Must be decided before decrypting: Apply changes the buffer and moves the cipher state on,
    // so a packet tried twice would be ruined.
    if (size_t(input.size()) < whole)
        return Result::NeedMore;
    uint8_t *body = head + 4;
    const size_t bodyLength = padding + length;
    if (receiveCipher && !receiveCipher->Apply(body, bodyLength)) {
        broken = true;
        return Result::BadCrc;
    }
    // The CRC covers padding, type and data, everything but its own four bytes, and is checked on
    // the decrypted body.
    if (Crc32(body, bodyLength - 4) != GetUint32(body + bodyLength - 4)) {
        broken = true;
        return Result::BadCrc;
    }
    const uint8_t *data = body + padding;
    const size_t dataLength = length - 4;
    if (!compressing) {
        payload = QByteArray(reinterpret_cast<const char *>(data), qsizetype(dataLength));
    } else {
        payload.clear();
        inflater.next_in = const_cast<uint8_t *>(data);
        inflater.avail_in = uInt(dataLength);
        for (;;) {
            const qsizetype done = payload.size();
            payload.resize(done + 1024);
            inflater.next_out = reinterpret_cast<uint8_t *>(payload.data() + done);
            inflater.avail_out = 1024;
            const int rc = inflate(&inflater, Z_PARTIAL_FLUSH);
            payload.resize(payload.size() - qsizetype(inflater.avail_out));
            // A round that finds neither input nor anything to flush is the
            // end of this packet's data, not a failure.
            if (rc == Z_BUF_ERROR && inflater.avail_in == 0)
                break;
            // The size limit keeps a small packet from inflating without bound. Z_STREAM_END
            // counts as an error too, since the stream has to run on through the whole connection.
            if (rc != Z_OK || size_t(payload.size()) > MaxInflated) {
                broken = true;
                return Result::BadInflate;
            }
            // Space left over means all output for this packet is out. A completely filled piece
            // may have more behind it, so another round is needed.
            if (inflater.avail_out != 0)
                break;
        }
    }
    // Invalidates head, body and data, which point into input; the payload is a copy of its own by
    // now.
    input.remove(0, qsizetype(whole));
    // Dispatch needs at least the type byte, and compressed data may inflate to nothing.
    if (payload.isEmpty()) {
        broken = true;
        return Result::BadInflate;
    }
    return Result::Packet;
}

bool SSH1Packets::Build(const QByteArray &payloadIn, QByteArray &wire, int *zresult)
{
    QByteArray compressed;
    const QByteArray *payload = &payloadIn;
    if (compressing) {
        deflater.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(payloadIn.constData()));
        deflater.avail_in = uInt(payloadIn.size());
        for (;;) {
            const qsizetype done = compressed.size();
            compressed.resize(done + 40);
            deflater.next_out = reinterpret_cast<uint8_t *>(compressed.data() + done);
            deflater.avail_out = 40;
            // The partial flush pushes out everything for this packet, so the server can inflate
            // it without waiting for the next. An output of 100 bytes takes rounds of 40, 40 and
            // 20; the space left in the last one ends the loop.
            const int rc = deflate(&deflater, Z_PARTIAL_FLUSH);
            compressed.resize(compressed.size() - qsizetype(deflater.avail_out));
            if (rc != Z_OK && !(rc == Z_BUF_ERROR && deflater.avail_in == 0)) {
                if (zresult)
                    *zresult = rc;
                return false;
            }
            if (deflater.avail_out != 0)
                break;
        }
        payload = &compressed;
    }
    const uint32_t dataLength = uint32_t(payload->size());
    // The length counts the CRC but not the padding. A payload of 10 bytes gives length 14,
    // padding 2 and 20 bytes on the wire.
    const uint32_t length = dataLength + 4;
    const uint32_t padding = 8 - (length % 8);
    wire.resize(qsizetype(4 + padding + length));
    auto *p = reinterpret_cast<uint8_t *>(wire.data());
    PutUint32(p, length);
    if (RAND_bytes(p + 4, int(padding)) != 1) {
        // Z_OK together with a false return tells SendPacket that random numbers were missing and
        // not that deflate failed.
        if (zresult)
            *zresult = Z_OK;
        return false;
    }
    std::memcpy(p + 4 + padding, payload->constData(), dataLength);
    // Computed over the plain padding and data, so it has to come before the encryption, which
    // covers it as well. The length field stays readable.
    PutUint32(p + 4 + padding + dataLength, Crc32(p + 4, padding + dataLength));
    if (sendCipher && !sendCipher->Apply(p + 4, padding + length))
        return false;
    return true;
}

// ---------------------------------------------------------------- the front end's packet side

#include "core/Interactor.h"
#include "core/Socketholder.h"
#include "protocols/Ssh.h"
#include "protocols/Sshbuf.h"

#include "platform/Sockets.h"

#include <sys/socket.h>

int32_t SSH::ReceivePackets(const uint8_t *data, size_t length, Protocol *&self)
{
    self = this;
    if (readingStopped || packets.Broken())
        return 0;
    packets.Append(data, length);
    inReceiveLoop = true;
    int32_t result = 0;
    // Tested again before each packet, because Dispatch may finish the session or stop reading.
    // Bytes not yet taken stay in the packet buffer.
    while (state != SSHState::Finished && !readingStopped) {
        QByteArray payload;
        const SSH1Packets::Result r = packets.Next(payload);
        if (r == SSH1Packets::Result::NeedMore)
            break;
        if (r == SSH1Packets::Result::BadLength) {
            result = 1000;
            EndOutput();
            BreakConnection(QStringLiteral("The packet length is invalid."));
            break;
        }
        if (r == SSH1Packets::Result::BadCrc || r == SSH1Packets::Result::BadInflate) {
            // A lost packet breaks the stream for good: say so once and end.
            const bool crc = r == SSH1Packets::Result::BadCrc;
            ShowAndEnd(crc ? QStringLiteral("Connection data has become corrupted between the remote server and "
                                            "Corvantel (CRC check failed)")
                           : QStringLiteral("There was a problem decompressing data sent by the remote host."),
                       crc ? QStringLiteral("Data corruption problem - Corvantel")
                           : QStringLiteral("Data decompression problem - Corvantel"),
                       MB::OK | MB::IconWarning);
            break;
        }
        if (!Dispatch(payload))
            break;
    }
    inReceiveLoop = false;
    // The zlib streams are freed only after the loop, when Next is no longer working with them.
    if (state == SSHState::Finished || sock == platform::INVALID_SOCKET)
        packets.EndCompression();
    return result;
}

void SSH::ShowAndEnd(const QString &text, const QString &caption, uint32_t box)
{
    // Output and socket are ended before the box opens, so a nested event loop finds the
    // connection already closed.
    EndOutput();
    BreakConnection(text);
    if (interactor)
        interactor->ShowMessage(text, caption, box);
}

void SSH::BreakConnection(const QString &reason)
{
    if (sock == platform::INVALID_SOCKET)
        return;
    // The server may go on sending for a long while: the socket is closed
    // now, not once the user has read why, and the closing names the cause.
    SocketHolder *holder = Holder();
    const platform::SOCKET old = sock;
    // Cleared before anything else is called: a second BreakConnection returns at once and
    // SendPacket sends nothing more. Events are switched off before the close because the number
    // may be reused.
    sock = platform::INVALID_SOCKET;
    sendQueue.clear();
    if (holder)
        holder->AsyncSelect(old, SocketType::SSHMain, 0);
    platform::CloseSocket(old);
    if (holder)
        holder->ConnectionFailed(this, reason);
}

int SSH::SendMessage(uint8_t type, const QByteArray &fields)
{
    QByteArray payload(1, char(type));
    payload.append(fields);
    return SendPacket(payload);
}

// Returns 0 only when the socket took the whole packet; 1 covers both a queued packet and a
// failure.
int SSH::SendPacket(const QByteArray &payload)
{
    if (sock == platform::INVALID_SOCKET)
        return 1;
    QByteArray wire;
    int zresult = Z_STREAM_ERROR;
    if (!packets.Build(payload, wire, &zresult)) {
        // The deflate stream is now out of step with the server's, or no
        // padding could be had: the connection cannot go on.
        if (zresult == Z_OK)
            ShowAndEnd(QStringLiteral("No random numbers could be had for the packet padding."),
                       QStringLiteral("Internal error - Corvantel"), MB::OK | MB::IconError);
        else
            ShowAndEnd(QStringLiteral("Deflation failed.  Return code from deflate()=%1").arg(zresult),
                       QStringLiteral("Deflation failure"), MB::OK | MB::IconWarning);
        return 1;
    }
    // Build has already moved the cipher and deflate state on, so packets must reach the wire in
    // the order they were built. While older bytes wait, this one goes behind them.
    if (!sendQueue.isEmpty()) {
        sendQueue.append(wire);
        return 1;
    }
    int sent = platform::Send(sock, wire.constData(), int(wire.size()));
    if (sent == platform::SOCKET_ERROR) {
        if (platform::WSAGetLastError() != platform::WSAEWOULDBLOCK) {
            // The connection is broken; its close event ends the engine.
            // Finishing here would free what the caller is still using.
            EndOutput();
            return 1;
        }
        sent = 0;
    }
    bytesSent += uint64_t(sent);
    if (sent < wire.size()) {
        // If 600 of 1000 bytes were taken, the last 400 are queued. After a would-block error sent
        // is 0 and the whole packet waits.
        sendQueue.append(wire.mid(sent));
        return 1;
    }
    return 0;
}

void SSH::SendIgnore(uint32_t n)
{
    QByteArray random(qsizetype(n), '\0');
    // Their content is never looked at: zeros do as well when no random
    // numbers can be had (the packet's own padding still needs them).
    if (n && RAND_bytes(reinterpret_cast<uint8_t *>(random.data()), int(n)) != 1)
        random.fill('\0');
    sshbuf fields;
    fields.PutString(random);
    SendMessage(SSH1Msg::Ignore, fields.ToByteArray());
}

void SSH::PumpWriteCallback()
{
    // One loop instead of nesting inside every send: asked again whenever
    // the queue is empty and the callback said more is ready.
    static constexpr int Chunk = 16384;
    // Session input only once the command runs.
    while (writeCallback && sendQueue.isEmpty() && sock != platform::INVALID_SOCKET && state == SSHState::Up &&
           phase == SSH1Phase::Session) {
        int size = Chunk;
        bool finished = false, more = false;
        uint8_t *buffer = nullptr;
        // A copy is called, so the callback may replace or clear writeCallback while it runs.
        const SSHWriteCallback callback = writeCallback;
        callback(this, size, finished, more, buffer);
        if (buffer && size > 0)
            SendStdin(QByteArray(reinterpret_cast<const char *>(buffer), size));
        // The buffer becomes ours once the callback returns, so it must come from new[]. It is
        // freed even when size is 0.
        delete[] buffer;
        if (finished) {
            // Cleared before Shutdown, so that the finished callback is not asked again.
            writeCallback = nullptr;
            Shutdown();
            return;
        }
        if (!more)
            return;
    }
}
