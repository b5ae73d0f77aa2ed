#include "protocols/Ssh2trans.h"

#include "core/Interactor.h"
#include "core/Socketholder.h"
#include "core/Util.h"
#include "protocols/Sshoptions.h"
#include "session/TermVT100esque.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

inline uint32_t Get32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void Put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Messages that may be sent while a key exchange runs (RFC 4253 7.1): the
// generic transport messages and the key exchange's own.
bool AllowedDuringKex(uint8_t number)
{
    return (number >= 1 && number <= 4) || (number >= 20 && number <= 49);
}

// Messages whose answers go out together with the rest of the read's
// answers, in one send at its end: channel data and window adjusts, and the
// key exchange's own messages. The server's KEXINIT gets our KEXINIT and our
// first exchange message, its exchange reply our NEWKEYS and what was held
// back during the exchange, its NEWKEYS the service request of the first
// exchange. None of these opens a dialog while anything is held: the host
// key question of an exchange reply comes before the reply's answers, and
// what earlier messages held is sent before the reply is handled.
bool AnsweredInBatch(uint8_t number)
{
    return (number >= SSH2::MsgChannelWindowAdjust && number <= SSH2::MsgChannelExtendedData) ||
           number == SSH2::MsgKexInit || number == SSH2::MsgNewKeys || number == SSH2::MsgKexDhReply;
}

constexpr uint32_t DisconnectProtocolError = 2;
constexpr uint32_t DisconnectMacError = 5;
constexpr uint32_t DisconnectCompressionError = 6;
constexpr uint32_t DisconnectByApplication = 11;
// Held-back output beyond this goes out at once.
constexpr qsizetype HeldLimit = 131072;

} // namespace

// ---------------------------------------------------------------- records

SSH2Algorithms::~SSH2Algorithms() { Wipe(); }

void SSH2Algorithms::Wipe()
{
    OPENSSL_cleanse(ivSend, sizeof ivSend);
    OPENSSL_cleanse(ivReceive, sizeof ivReceive);
    OPENSSL_cleanse(keySend, sizeof keySend);
    OPENSSL_cleanse(keyReceive, sizeof keyReceive);
    OPENSSL_cleanse(macKeySend, sizeof macKeySend);
    OPENSSL_cleanse(macKeyReceive, sizeof macKeyReceive);
}

// ---------------------------------------------------------------- ciphers

SSH2Cipher::~SSH2Cipher() { Reset(); }

void SSH2Cipher::Reset()
{
    EVP_CIPHER_CTX_free(evp);
    evp = nullptr;
    if (serpent)
        OPENSSL_cleanse(serpent.get(), sizeof *serpent);
    if (twofish)
        OPENSSL_cleanse(twofish.get(), sizeof *twofish);
    serpent.reset();
    twofish.reset();
    type = -1;
}

int SSH2Cipher::KeyLength(int type)
{
    static const int lengths[16] = {24, 16, 16, 24, 32, 16, 16, 24, 32, 16, 24, 32, 16, 16, 24, 32};
    return type >= 0 && type < 16 ? lengths[type] : 0;
}

int SSH2Cipher::CipherBlockSize(int type)
{
    switch (type) {
    case 0: case 1: case 5: case 12: return 8;
    case -1: return 8;
    default: return 16;
    }
}

int SSH2Cipher::BlockSize() const { return CipherBlockSize(type); }

bool SSH2Cipher::Init(int newType, bool forEncryption, const uint8_t *key, uint8_t *iv)
{
    LoadLegacyCiphers();
    Reset();
    encrypt = forEncryption;
    if (newType == -1)
        return true;
    const int keyLength = KeyLength(newType);
    if (keyLength == 0)
        return false;
    const EVP_CIPHER *library = nullptr;
    switch (newType) {
    case 0: library = EVP_des_ede3_cbc(); break;
    case 1: library = EVP_bf_cbc(); break;
    case 2: library = EVP_aes_128_cbc(); break;
    case 3: library = EVP_aes_192_cbc(); break;
    case 4: library = EVP_aes_256_cbc(); break;
    case 5: library = EVP_cast5_cbc(); break;
    case 12: library = EVP_rc4(); break;
    case 6: case 7: case 8:
        twofish = std::make_unique<TwofishContext>();
        twofish->iv = iv;
        if (!TwofishSetKey(twofish.get(), key, keyLength))
            return false;
        break;
    case 9: case 10: case 11:
        serpent = std::make_unique<SerpentContext>();
        serpent->iv = iv;
        if (!SerpentSetKey(serpent.get(), key, keyLength))
            return false;
        break;
    default: // 13-15, counter mode: the encryption schedule in both directions
        aesctr.counter = iv;
        if (!AESCTRSetKey(&aesctr, key, keyLength))
            return false;
        break;
    }
    if (library) {
        evp = EVP_CIPHER_CTX_new();
        if (!evp || EVP_CipherInit_ex(evp, library, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
            EVP_CIPHER_CTX_set_key_length(evp, keyLength) != 1 ||
            EVP_CipherInit_ex(evp, nullptr, nullptr, key, newType == 12 ? nullptr : iv, encrypt ? 1 : 0) != 1) {
            EVP_CIPHER_CTX_free(evp);
            evp = nullptr;
            return false;
        }
        EVP_CIPHER_CTX_set_padding(evp, 0);
    }
    type = newType;
    return true;
}

bool SSH2Cipher::Crypt(uint8_t *data, size_t length)
{
    if (type == -1 || length == 0)
        return true;
    if (evp) {
        int out = 0;
        return EVP_CipherUpdate(evp, data, &out, data, static_cast<int>(length)) == 1 &&
               out == static_cast<int>(length);
    }
    if (twofish) {
        if (encrypt)
            TwofishCBCEncrypt(twofish.get(), data, data, length);
        else
            TwofishCBCDecrypt(twofish.get(), data, data, length);
        return true;
    }
    if (serpent) {
        if (encrypt)
            SerpentCBCEncrypt(serpent.get(), data, data, length);
        else
            SerpentCBCDecrypt(serpent.get(), data, data, length);
        return true;
    }
    return AESCTRCrypt(&aesctr, data, data, length);
}

// ---------------------------------------------------------------- MACs

SSH2Mac::~SSH2Mac() { EVP_MAC_CTX_free(ctx); }

int SSH2Mac::MacLength(int type)
{
    static const int lengths[7] = {20, 16, 20, 12, 12, 32, 64};
    return type >= 0 && type < 7 ? lengths[type] : 0;
}

int SSH2Mac::KeyLength(int type, uint32_t compatibility)
{
    switch (type) {
    case 0: case 3: return (compatibility & 0x4) ? 16 : 20;
    case 2: return (compatibility & 0x2) ? 16 : 20;
    case 1: case 4: return 16;
    case 5: return 32;
    case 6: return 64;
    default: return 0;
    }
}

bool SSH2Mac::Init(int newType, const uint8_t *key, uint32_t compatibility)
{
    LoadLegacyCiphers();
    EVP_MAC_CTX_free(ctx);
    ctx = nullptr;
    type = -1;
    length = 0;
    if (newType == -1)
        return true;
    static const char *const digests[7] = {"SHA1", "MD5", "RIPEMD160", "SHA1", "MD5", "SHA256", "SHA512"};
    if (newType < 0 || newType >= 7)
        return false;
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac)
        return false;
    ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (!ctx)
        return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digests[newType]), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx, key, static_cast<size_t>(KeyLength(newType, compatibility)), params) != 1) {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
        return false;
    }
    type = newType;
    length = MacLength(newType);
    return true;
}

bool SSH2Mac::Compute(uint32_t sequence, const uint8_t *packet, size_t packetLength, uint8_t *out)
{
    if (!ctx)
        return false;
    uint8_t seq[4];
    Put32(seq, sequence);
    uint8_t digest[EVP_MAX_MD_SIZE];
    size_t produced = 0;
    // A null key restarts the HMAC with the key given at Init.
    if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx, seq, 4) != 1 ||
        EVP_MAC_update(ctx, packet, packetLength) != 1 ||
        EVP_MAC_final(ctx, digest, &produced, sizeof digest) != 1 || produced < size_t(length))
        return false;
    std::memcpy(out, digest, static_cast<size_t>(length));
    return true;
}

// ---------------------------------------------------------------- transport

SSH2Transport::SSH2Transport(Client &clientIn, platform::SOCKET socket, uint64_t &sent, uint64_t &received)
    : client(clientIn), bytesSent(sent), bytesReceived(received), sock(socket),
      active(std::make_unique<SSH2Algorithms>()), input(new uint8_t[InputBufferSize])
{
}

SSH2Transport::~SSH2Transport()
{
    // A transport deleted without the engine's finish still gives its socket
    // back.
    CloseSocket();
    EndCompression();
}

void SSH2Transport::CloseSocket()
{
    if (sock != platform::INVALID_SOCKET) {
        platform::CloseSocket(sock);
        sock = platform::INVALID_SOCKET;
    }
}

void SSH2Transport::CloseAfterSending()
{
    if (sock == platform::INVALID_SOCKET)
        return;
    FlushHeld();
    platform::CloseAfterSending(sock, outputQueue);
    outputQueue = QByteArray();
    sock = platform::INVALID_SOCKET;
}

void SSH2Transport::EndCompression()
{
    if (deflater) {
        deflateEnd(deflater);
        delete deflater;
        deflater = nullptr;
    }
    if (inflater) {
        inflateEnd(inflater);
        delete inflater;
        inflater = nullptr;
    }
    inflateArea.reset();
    active->compressionSend = active->compressionReceive = 2;
}

void SSH2Transport::Release()
{
    outputQueue = QByteArray();
    held = QByteArray();
    deferred.clear();
    deferredBytes = 0;
    channelHeld = 0;
    gathered.clear();
    if (paddingPool.GetLength())
        OPENSSL_cleanse(paddingPool.GetData(), paddingPool.GetLength());
    paddingPool.Init(0);
    active->Wipe();
}

bool SSH2Transport::Transmit(const uint8_t *bytes, size_t length)
{
    if (holding) {
        held.append(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(length));
        if (held.size() >= HeldLimit)
            FlushHeld();
        return true;
    }
    // A batch still held was sealed first, so it goes first.
    FlushHeld();
    return TransmitNow(bytes, length);
}

bool SSH2Transport::TransmitNow(const uint8_t *bytes, size_t length)
{
    size_t sent = 0;
    if (outputQueue.isEmpty()) {
        const int n = platform::Send(sock, bytes, static_cast<int>(length));
        if (n == platform::SOCKET_ERROR) {
            if (platform::WSAGetLastError() != platform::WSAEWOULDBLOCK) {
                // The connection is going down; the holder learns it from
                // the socket. Everything later is dropped quietly.
                sendFailed = true;
                return true;
            }
        } else {
            sent = static_cast<size_t>(n);
            bytesSent += sent;
        }
    }
    if (sent < length)
        outputQueue.append(reinterpret_cast<const char *>(bytes) + sent, static_cast<qsizetype>(length - sent));
    return true;
}

void SSH2Transport::FlushHeld()
{
    if (held.isEmpty())
        return;
    // The batch keeps its block for the next one.
    TransmitNow(reinterpret_cast<const uint8_t *>(held.constData()), size_t(held.size()));
    held.resize(0);
}

bool SSH2Transport::Gather(platform::SOCKET socket, const char *data, uint32_t length)
{
    if (!payloadInInput)
        return false;
    gathered.push_back({socket, data, length});
    return true;
}

void SSH2Transport::FlushGathered()
{
    if (gathered.empty())
        return;
    // The client's sends may lead to more messages, never to more pieces.
    std::vector<GatheredPiece> pieces;
    pieces.swap(gathered);
    std::vector<iovec> run;
    for (size_t i = 0; i < pieces.size();) {
        // One send per run of pieces for the same socket; a socket's pieces
        // keep their order whatever lies between them.
        run.clear();
        const platform::SOCKET socket = pieces[i].socket;
        for (; i < pieces.size() && pieces[i].socket == socket && run.size() < IOV_MAX; ++i)
            run.push_back({const_cast<char *>(pieces[i].data), pieces[i].length});
        client.WriteGathered(socket, run.data(), int(run.size()));
    }
    // The list keeps its block for the next run.
    pieces.clear();
    if (gathered.empty())
        gathered.swap(pieces);
}

bool SSH2Transport::SendLine(const QByteArray &line)
{
    Transmit(reinterpret_cast<const uint8_t *>(line.constData()), size_t(line.size()));
    return !sendFailed;
}

bool SSH2Transport::Send(const sshbuf &payload, const uint8_t *tail, uint32_t tailLength)
{
    if (sendFailed || closing)
        return true;
    uint32_t length = 0;
    const uint8_t *data = payload.GetData(&length);
    if (!data || length < 1)
        return Fail(12);
    if (kexInProgress && !AllowedDuringKex(data[0])) {
        // Held back until the new send keys are active; never dropped. A
        // server that never finishes its exchange ends the connection
        // instead of holding everything the session produces meanwhile.
        const uint64_t size = uint64_t(length) + (tail ? tailLength : 0);
        if (!WithinHeldLimit(size))
            return false;
        QByteArray held(reinterpret_cast<const char *>(data), static_cast<qsizetype>(length));
        if (tail)
            held.append(reinterpret_cast<const char *>(tail), static_cast<qsizetype>(tailLength));
        deferredBytes += size;
        deferred.push_back(std::move(held));
        return true;
    }
    if (holding && !Compressing()) {
        // Sealed where it will be sent from: the payload is copied once, into
        // the batch, and encrypted there.
        const uint32_t payloadLength = length + (tail ? tailLength : 0);
        const uint32_t padding = PaddingFor(5 + payloadLength);
        const qsizetype start = held.size();
        held.resize(start + qsizetype(5 + payloadLength + padding) + sendMac.Length());
        uint8_t *bytes = reinterpret_cast<uint8_t *>(held.data()) + start;
        std::memcpy(bytes + 5, data, length);
        if (tail && tailLength)
            std::memcpy(bytes + 5 + length, tail, tailLength);
        if (!Seal(bytes, payloadLength, padding)) {
            held.resize(start);
            return false;
        }
        if (held.size() >= HeldLimit)
            FlushHeld();
        return true;
    }
    if (!packet.Init(sshbuf::AllOnes) || !packet.PutRaw(data, int(length)) ||
        (tail && !packet.PutRaw(tail, int(tailLength))))
        return Fail(12);
    return SealAndSend();
}

bool SSH2Transport::WithinHeldLimit(uint64_t size)
{
    if (deferredBytes + channelHeld + size <= DeferredLimit)
        return true;
    Fail(510);
    Abort(DisconnectProtocolError, QString::fromLatin1(DeferredOverflowText));
    return false;
}

bool SSH2Transport::HoldForExchange(uint64_t size)
{
    if (!WithinHeldLimit(size))
        return false;
    channelHeld += size;
    return true;
}

bool SSH2Transport::Compressing() const
{
    return deflater && (active->compressionSend == 0 || authenticated);
}

uint32_t SSH2Transport::PaddingFor(uint32_t length) const
{
    const uint32_t block = static_cast<uint32_t>(sendCipher.BlockSize());
    uint32_t padding = block - (length % block);
    if (padding < 4)
        padding += block;
    return padding;
}

bool SSH2Transport::Seal(uint8_t *bytes, uint32_t payloadLength, uint32_t padding)
{
    const uint32_t length = 5 + payloadLength + padding;
    if (!TakePadding(bytes + 5 + payloadLength, padding))
        return Fail(12);
    Put32(bytes, length - 4);
    bytes[4] = static_cast<uint8_t>(padding);
    if (sendMac.Length() && !sendMac.Compute(sendSequence, bytes, length, bytes + length))
        return Fail(13);
    ++sendSequence; // wraps modulo 2^32 as the protocol says
    return sendCipher.Crypt(bytes, length) || Fail(13);
}

bool SSH2Transport::SealAndSend()
{
    uint32_t length = packet.GetLength();
    if (Compressing()) {
        const uint8_t *payload = packet.GetData() + 5;
        const uint32_t payloadLength = length - 5;
        QByteArray scratch;
        scratch.resize(static_cast<qsizetype>(payloadLength) + 64);
        deflater->next_in = const_cast<Bytef *>(payload);
        deflater->avail_in = payloadLength;
        qsizetype produced = 0;
        for (;;) {
            deflater->next_out = reinterpret_cast<Bytef *>(scratch.data()) + produced;
            deflater->avail_out = static_cast<uInt>(scratch.size() - produced);
            const int rc = deflate(deflater, Z_PARTIAL_FLUSH);
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return Fail(9);
            produced = scratch.size() - deflater->avail_out;
            if (deflater->avail_out != 0)
                break;
            scratch.resize(scratch.size() + static_cast<qsizetype>(payloadLength) + 64);
        }
        if (!packet.WriteAt(scratch.constData(), 5, static_cast<int>(produced)))
            return Fail(10);
        length = packet.GetLength();
    }

    const uint32_t padding = PaddingFor(length);
    if (!packet.Init(length + padding + uint32_t(sendMac.Length())))
        return Fail(12);
    if (!Seal(packet.GetData(), length - 5, padding))
        return false;
    if (!Transmit(packet.GetData(), packet.GetLength()))
        return Fail(14);
    return true;
}

bool SSH2Transport::TakePadding(uint8_t *to, uint32_t n)
{
    // Padding is never longer than two cipher blocks.
    constexpr uint32_t PoolSize = 4096;
    if (n > PoolSize)
        return false;
    if (paddingPool.GetLength() != PoolSize || paddingUsed + n > PoolSize) {
        if (!paddingPool.Init(0) || !paddingPool.PutRandom(PoolSize))
            return false;
        paddingUsed = 0;
    }
    std::memcpy(to, paddingPool.GetData() + paddingUsed, n);
    paddingUsed += n;
    return true;
}

bool SSH2Transport::SendDisconnect(uint32_t reason)
{
    sshbuf message;
    if (!message.PutByte(SSH2::MsgDisconnect) || !message.PutUint32(reason) || !message.PutString("", 0) ||
        !message.PutString("", 0))
        return Fail(15);
    return Send(message) || Fail(19);
}

void SSH2Transport::HalfClose()
{
    FlushHeld();
    if (outputQueue.isEmpty() && !halfClosed) {
        halfClosed = true;
        platform::Shutdown(sock, SHUT_WR);
    }
}

bool SSH2Transport::Close()
{
    FlushHeld();
    closing = true;
    if (outputQueue.isEmpty() && !halfClosed) {
        halfClosed = true;
        if (platform::Shutdown(sock, SHUT_WR) == platform::SOCKET_ERROR)
            return Fail(468);
    }
    return true;
}

void SSH2Transport::Abort(uint32_t reason, const QString &why)
{
    const bool first = !streamBroken;
    streamBroken = true;
    // Inside the read handler the packet being handled stays where it is
    // (its handler may still read it); the handler drops the input after.
    if (!inReadHandler)
        inputFill = 0;
    headerDecrypted = false;
    if (!closing) {
        // A disconnect is one of the messages a key exchange lets through.
        SendDisconnect(reason);
        closing = true;
        HalfClose();
    }
    // The server may go on sending for a long while: the socket is closed
    // now rather than once the user has read why.
    if (first)
        client.ConnectionBroken(why.isEmpty() ? QString::fromLatin1(ProtocolErrorText) : why);
}

bool SSH2Transport::DropRest()
{
    if (!closing && !onlyDisconnect)
        return false;
    // The connection is ending: a stream that no longer frames is not worth
    // a word to the user, and what still comes is read and dropped.
    streamBroken = true;
    return true;
}

int32_t SSH2Transport::OnReadable()
{
    for (;;) {
        const uint32_t room = InputBufferSize - inputFill;
        bool filled = false;
        if (room > 0) {
            const int n = platform::Recv(sock, input.get() + inputFill, static_cast<int>(room));
            if (n < 0) {
                FlushHeld();
                return 0;
            }
            bytesReceived += static_cast<uint64_t>(n);
            inputFill += static_cast<uint32_t>(n);
            filled = static_cast<uint32_t>(n) == room;
        }
        if (inReadHandler)
            return 0; // a dialog of the outer call is open; it processes these later
        // A read that filled the buffer has left more behind: the answers to
        // what it brought (window adjusts above all) wait for the rest, so
        // that one send carries them all.
        keepHeld = filled;
        const int32_t result = ProcessInput();
        keepHeld = false;
        // A read that filled the buffer may have left more behind: it is
        // taken now rather than after another trip through the event loop.
        if (result || !filled || stopped || streamBroken) {
            FlushHeld();
            return result;
        }
    }
}

int32_t SSH2Transport::ReceiveBytes(const uint8_t *bytes, size_t length)
{
    while (length > 0) {
        const size_t room = InputBufferSize - inputFill;
        const size_t take = std::min(room, length);
        if (take == 0)
            return 0;
        std::memcpy(input.get() + inputFill, bytes, take);
        inputFill += static_cast<uint32_t>(take);
        bytesReceived += take;
        bytes += take;
        length -= take;
        if (inReadHandler)
            continue;
        const int32_t result = ProcessInput();
        if (result)
            return result;
    }
    return 0;
}

int32_t SSH2Transport::OpenHeader(uint8_t *buffer)
{
    const uint32_t cipherBlock = receiveCipher.Type() == -1 ? 0 : uint32_t(receiveCipher.BlockSize());
    if (!receiveCipher.Crypt(buffer, cipherBlock)) {
        const int32_t result = client.FirstFailure() ? client.FirstFailure() : DispatchFailed;
        Abort(DisconnectProtocolError);
        return result;
    }
    headerDecrypted = true;
    const uint32_t packetLength = Get32(buffer);
    const uint32_t padding = buffer[4];
    // Every length is checked here, once, before anything uses it: before
    // the first NEWKEYS no MAC protects the engine.
    const uint32_t total = 4 + packetLength + uint32_t(receiveMac.Length());
    const bool bad = packetLength > MaxPacketLength || (4 + packetLength) % std::max<uint32_t>(8, cipherBlock) != 0 ||
                     4 + packetLength < 16 || padding < 4 || padding + 1 >= packetLength || total > InputBufferSize;
    if (bad && DropRest())
        return 0;
    if (bad) {
        Abort(DisconnectProtocolError, QString::fromLatin1(BadLengthText));
        client.Warn(QString::fromLatin1(BadLengthText), "Invalid packet length");
        return BadPacketLength;
    }
    packetTotal = total;
    paddingLength = padding;
    return 0;
}

int32_t SSH2Transport::OpenPacket(uint8_t *buffer)
{
    const uint32_t cipherBlock = receiveCipher.Type() == -1 ? 0 : uint32_t(receiveCipher.BlockSize());
    const uint32_t packetLength = Get32(buffer);
    if (!receiveCipher.Crypt(buffer + cipherBlock, 4 + packetLength - cipherBlock)) {
        Abort(DisconnectProtocolError);
        return DispatchFailed;
    }
    const int macLength = receiveMac.Length();
    bool macOk = true;
    if (macLength) {
        uint8_t mac[64];
        macOk = receiveMac.Compute(receiveSequence, buffer, 4 + packetLength, mac) &&
                CRYPTO_memcmp(mac, buffer + 4 + packetLength, static_cast<size_t>(macLength)) == 0;
    }
    ++receiveSequence;
    if (!macOk && DropRest())
        return 0;
    if (!macOk) {
        Abort(DisconnectMacError, QString::fromLatin1(BadMacText));
        client.Warn(QString::fromLatin1(BadMacText), "Invalid MAC");
        return BadMac;
    }
    return 0;
}

int32_t SSH2Transport::ProcessInput()
{
    if (streamBroken) {
        inputFill = 0;
        return 0;
    }
    inReadHandler = true;
    int32_t result = 0;
    // Packets are handled where they lie; the bytes after the last whole one
    // move to the front once, at the end.
    uint32_t consumed = 0;
    while (inputFill - consumed > 15 && !stopped) {
        uint8_t *buffer = input.get() + consumed;
        if (!headerDecrypted && ((result = OpenHeader(buffer)) != 0 || streamBroken))
            break;
        if (inputFill - consumed < packetTotal)
            break;
        if ((result = OpenPacket(buffer)) != 0 || streamBroken)
            break;
        if (!Dispatch(buffer, Get32(buffer)))
            result = client.FirstFailure() ? client.FirstFailure() : DispatchFailed;
        if (streamBroken)
            break;
        consumed += packetTotal;
        headerDecrypted = false;
        if (result)
            break;
    }
    holding = false;
    if (!keepHeld)
        FlushHeld();
    // Before the buffer's bytes move: the gathered pieces point into it.
    FlushGathered();
    if (streamBroken) {
        inputFill = 0;
    } else if (consumed > 0) {
        std::memmove(input.get(), input.get() + consumed, inputFill - consumed);
        inputFill -= consumed;
    }
    inReadHandler = false;
    return result;
}

bool SSH2Transport::Inflate(const uint8_t *data, uint32_t length, const uint8_t *&out, uint32_t &outLength)
{
    if (!inflater || !inflateArea)
        return false;
    inflater->next_in = const_cast<Bytef *>(data);
    inflater->avail_in = length;
    inflater->next_out = inflateArea.get();
    inflater->avail_out = InflateAreaSize;
    const int rc = inflate(inflater, Z_PARTIAL_FLUSH);
    // Output that does not fit the area (a payload that expands beyond the
    // largest packet) ends the connection instead of growing without bound.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || inflater->avail_in != 0 || inflater->avail_out == 0)
        return false;
    out = inflateArea.get();
    outLength = InflateAreaSize - inflater->avail_out;
    return outLength > 0;
}

bool SSH2Transport::Dispatch(uint8_t *packetBytes, uint32_t packetLength)
{
    const uint32_t padding = packetBytes[4];
    const uint8_t *payload = packetBytes + 5;
    uint32_t payloadLength = packetLength - padding - 1;
    const bool inflated = inflater && (active->compressionReceive == 0 || authenticated);
    if (inflated) {
        if (!Inflate(payload, payloadLength, payload, payloadLength)) {
            Abort(DisconnectCompressionError, QString::fromLatin1(BadCompressionText));
            return false;
        }
    }
    if (payloadLength < 1)
        return Fail(430);
    const uint8_t number = payload[0];
    if (closing || onlyDisconnect) {
        // The server switches to keys this side will never take (the host
        // key was refused): what follows cannot be framed, and is not read.
        if (number == SSH2::MsgNewKeys)
            streamBroken = true;
        // The server's DISCONNECT still says why it ends the connection
        // (a server that closes the session and then says why); of the
        // rest only channel data is taken, and nothing once the connection
        // is gone.
        const bool taken = number == SSH2::MsgDisconnect || (!onlyDisconnect && number == SSH2::MsgChannelData);
        if (!taken)
            return true;
    }
    // What one message sets off leaves in one send with the other answers of
    // the read: a second small send while the first is not yet acknowledged
    // would wait for the server's delayed acknowledgement (some
    // milliseconds, at every re-key). Any other message may lead to a
    // dialog, and what went before it must be on its way by then.
    holding = AnsweredInBatch(number);
    if (!holding || number == SSH2::MsgKexDhReply)
        FlushHeld();
    // Whatever else comes (an end of the channel above all) finds the data
    // before it sent.
    if (number != SSH2::MsgChannelData)
        FlushGathered();
    sshinbuf in(payload + 1, payloadLength - 1);
    // Decompressed bytes are overwritten by the next message.
    payloadInInput = !inflated;
    const bool ok = client.DispatchMessage(number, in);
    payloadInInput = false;
    return ok;
}

bool SSH2Transport::OnWritable()
{
    if (sock == platform::INVALID_SOCKET)
        return false;
    FlushHeld();
    qsizetype done = 0;
    while (done < outputQueue.size()) {
        const int piece = static_cast<int>(std::min<qsizetype>(outputQueue.size() - done, 65536));
        const int n = platform::Send(sock, outputQueue.constData() + done, piece);
        if (n == platform::SOCKET_ERROR) {
            if (platform::WSAGetLastError() != platform::WSAEWOULDBLOCK)
                sendFailed = true;
            break;
        }
        bytesSent += static_cast<uint64_t>(n);
        done += n;
        if (n < piece)
            break;
    }
    // One move for the whole write event: a large queue is not shifted
    // piece by piece.
    if (done > 0)
        outputQueue.remove(0, done);
    if (!outputQueue.isEmpty())
        return false;
    outputQueue = QByteArray();
    if (closing && !halfClosed) {
        if (platform::Shutdown(sock, SHUT_WR) == platform::SOCKET_ERROR)
            Fail(457);
        halfClosed = true;
        return false;
    }
    return true;
}

bool SSH2Transport::FlushDeferred()
{
    while (!deferred.empty() && !kexInProgress) {
        const QByteArray payload = std::move(deferred.front());
        deferred.pop_front();
        deferredBytes -= uint64_t(payload.size());
        if (sendFailed || closing)
            continue;
        if (!packet.Init(sshbuf::AllOnes) || !packet.PutRaw(payload) || !SealAndSend())
            return false;
    }
    return true;
}

bool SSH2Transport::ActivateSend(const SSH2Algorithms &keys, uint32_t compatibility, int compressionLevel)
{
    if (deflater) {
        deflateEnd(deflater);
        delete deflater;
        deflater = nullptr;
    }
    if (strictKex)
        sendSequence = 0;
    active->kex = keys.kex;
    active->hostKey = keys.hostKey;
    active->cipherSend = keys.cipherSend;
    active->macSend = keys.macSend;
    active->compressionSend = keys.compressionSend;
    std::memcpy(active->ivSend, keys.ivSend, 64);
    std::memcpy(active->macKeySend, keys.macKeySend, 64);
    if (!sendCipher.Init(active->cipherSend, true, keys.keySend, active->ivSend) ||
        !sendMac.Init(active->macSend, active->macKeySend, compatibility))
        return Fail(47);
    if (active->compressionSend != 2) {
        deflater = new z_stream{};
        if (deflateInit(deflater, std::clamp(compressionLevel, 1, 9)) != Z_OK) {
            delete deflater;
            deflater = nullptr;
            return Fail(48);
        }
    }
    kexInProgress = false;
    channelHeld = 0;
    return FlushDeferred() || Fail(50);
}

bool SSH2Transport::ActivateReceive(const SSH2Algorithms &keys, uint32_t compatibility)
{
    if (inflater) {
        inflateEnd(inflater);
        delete inflater;
        inflater = nullptr;
    }
    inflateArea.reset();
    if (strictKex)
        receiveSequence = 0;
#ifdef CV_FUZZING
    if (cvFuzzReceiveKeys) {
        *cvFuzzReceiveKeys = keys;
        ++cvFuzzReceiveKeysTaken;
    }
#endif
    active->cipherReceive = keys.cipherReceive;
    active->macReceive = keys.macReceive;
    active->compressionReceive = keys.compressionReceive;
    std::memcpy(active->ivReceive, keys.ivReceive, 64);
    std::memcpy(active->macKeyReceive, keys.macKeyReceive, 64);
    if (!receiveCipher.Init(active->cipherReceive, false, keys.keyReceive, active->ivReceive) ||
        !receiveMac.Init(active->macReceive, active->macKeyReceive, compatibility))
        return Fail(264);
    if (active->compressionReceive != 2) {
        inflater = new z_stream{};
        if (inflateInit(inflater) != Z_OK) {
            delete inflater;
            inflater = nullptr;
            return Fail(265);
        }
        inflateArea.reset(new uint8_t[InflateAreaSize]);
    }
    return true;
}

// ---------------------------------------------------------------- engine

namespace {
// The three RSA names share the "ssh-rsa" key; the two later ones sign with
// SHA-2 (RFC 8332).
const char *const HostKeyNameTable[] = {"ssh-rsa", "ssh-dss", "rsa-sha2-256", "rsa-sha2-512", nullptr};
} // namespace

// Only the SSH-2 engine keeps an account of its unsent command input.
const SSHCommandSession *SSHCommandSession::Of(const Protocol *engine)
{
    return dynamic_cast<const SSHCommandSession *>(engine);
}

const char *const *SSH2::HostKeyNames() { return HostKeyNameTable; }
const char *const *SSH2::CipherNames() { return SSHOptions::SSH2CipherNames(); }
const char *const *SSH2::MacNames() { return SSHOptions::SSH2MACNames(); }

SSH2::SSH2(platform::SOCKET socket, const sockaddr_storage *peer, Interactor *interactorIn, vt100base *emulatorIn,
           _conprofile *profileIn)
    : transport(*this, socket, bytesSent, bytesReceived),
      auth(*this, profile, interactor, compatibility, finishDeferred, shellWanted, kex.sessionId),
      connection(*this, *this, profile, interactor, emulator, transport, compatibility, finished, shellWanted,
                 firstFailure, peerAddress, auth)
{
    LoadLegacyCiphers();
    if (peer)
        peerAddress = *peer;
    interactor = interactorIn;
    emulator = emulatorIn;
    profile = profileIn;
    connected = true;
    // SSH-2 paints at once after reads of up to 5 bytes, one more than the
    // other engines.
    paintBytes = 6;
    scriptCount = CountScriptEntries();
}

SSH2::~SSH2() { FreeKex(); }

bool SSH2::Fail(int number)
{
    if (firstFailure == 0)
        firstFailure = number;
    return false;
}

void SSH2::Warn(const QString &text, const QString &caption)
{
    if (interactor)
        interactor->ShowMessage(text, caption, MB::OK | MB::IconWarning);
}

void SSH2::ConnectionBroken(const QString &reason)
{
    SocketHolder *holder = interactor ? interactor->GetSocketDispatcher() : nullptr;
    const platform::SOCKET sock = transport.Socket();
    if (sock == platform::INVALID_SOCKET)
        return;
    // Unregistered before it is closed: the number may be reused at once.
    if (holder)
        holder->AsyncSelect(sock, SocketType::SSHMain, 0);
    // The disconnect is on its way: closing at once, with the server's
    // bytes unread, would reset the connection and could cut it off.
    transport.CloseAfterSending();
    if (holder)
        holder->ConnectionFailed(this, reason);
}

bool SSH2::SendPacket(const sshbuf &message, const uint8_t *tail, uint32_t tailLength)
{
    return transport.Send(message, tail, tailLength);
}

bool SSH2::SendDisconnect(uint32_t reason) { return transport.SendDisconnect(reason); }

bool SSH2::SendIgnore()
{
    sshbuf message;
    if (!message.PutByte(MsgIgnore) || !message.PutUint32(10) || !message.PutRandom(10))
        return Fail(20);
    return SendPacket(message) || Fail(22);
}

bool SSH2::SendUnimplemented(uint32_t sequence)
{
    sshbuf message;
    if (!message.PutByte(MsgUnimplemented) || !message.PutUint32(sequence))
        return Fail(23);
    return SendPacket(message) || Fail(26);
}

void SSH2::AbortConnection(uint32_t reason) { transport.Abort(reason); }

bool SSH2::QuestionAborted()
{
    // Only the holder closes a question under the engine: the connection
    // has ended, or the engine is being finished. What the server sent
    // meanwhile is read for its DISCONNECT alone; the rest would act on a
    // step that was never taken.
    transport.TakeOnlyDisconnect();
    return true;
}

Protocol::EndNote SSH2::EndReason() const
{
    if (!endNote.reason.isEmpty())
        return endNote;
    // Neither the server said why nor did this side end it, and the user
    // never got in: no normal end.
    if (!auth.IsAuthenticated() && !transport.IsClosing())
        return {QString::fromLatin1(ClosedBeforeLogInText), true, true};
    return {};
}

bool SSH2::OwnerGone()
{
    if (!transport.IsClosing() || transport.Socket() == platform::INVALID_SOCKET)
        return false;
    // The disconnect is out or on its way; what the server still sends
    // would only be parsed for no one (and a stream that no longer frames
    // would open boxes after the window has gone).
    transport.StopDispatch();
    CloseSockets();
    return true;
}

void SSH2::RefuseLogIn(const QString &why) { transport.Abort(DisconnectByApplication, why); }

int32_t SSH2::OnReadable(Protocol *&self)
{
    self = this;
    const bool nested = transport.InReadHandler();
    const int32_t result = transport.OnReadable();
    if (!nested && finishDeferred) {
        // The dialog that held up the holder's finish has closed.
        Release();
        self = nullptr;
        delete this;
    }
    return result;
}

int32_t SSH2::ReceiveBytes(const uint8_t *bytes, size_t length) { return transport.ReceiveBytes(bytes, length); }

// The dispatcher's table: what each phase takes of the server's messages.
//
//   phase       takes (besides DISCONNECT, and IGNORE, UNIMPLEMENTED, DEBUG)
//   KexInit     KEXINIT
//   KexGuess    the wrongly guessed exchange message (30-49), dropped
//   KexReply    KEXDH_REPLY / KEX_ECDH_REPLY
//   KexVerify   nothing: the reply is being checked
//   NewKeys     NEWKEYS
//   Service     SERVICE_ACCEPT, KEXINIT; EXT_INFO as the first message
//               after the first NEWKEYS
//   UserAuth    KEXINIT, USERAUTH_BANNER; USERAUTH_FAILURE, SUCCESS, PK_OK,
//               INFO_REQUEST and EXT_INFO only while a request of ours is
//               outstanding; after that EXT_INFO only USERAUTH_SUCCESS
//   Connection  KEXINIT, 80-127 (the numbers it does not know get
//               UNIMPLEMENTED)
//
// A re-key after authentication runs through KexReply to NewKeys again and
// takes the connection layer's messages (80-127) besides its own.
//
// Under the strict key exchange the first exchange takes nothing but its
// own next message and DISCONNECT. A message number the engine does not
// know gets UNIMPLEMENTED, except inside an exchange (only 1-49 may come
// there, RFC 4253 section 7.1) and in the ranges of the authentication
// (50-79) and connection (80-127) protocols outside their phases. Every
// other message that is not taken ends the connection.
SSH2::Admission SSH2::Admit(uint8_t number, QString &where) const
{
    where = PhaseText();
    if (number == MsgDisconnect)
        return Admission::Take;
    const bool exchange = phase >= SSH2Phase::KexGuess && phase <= SSH2Phase::NewKeys;
    if (exchange && firstExchange && kex.strict) {
        const bool own = (phase == SSH2Phase::KexGuess && number >= 30 && number <= 49) ||
                         (phase == SSH2Phase::KexReply && number == MsgKexDhReply) ||
                         (phase == SSH2Phase::NewKeys && number == MsgNewKeys);
        return own ? (phase == SSH2Phase::KexGuess ? Admission::Drop : Admission::Take) : Admission::StrictViolation;
    }
    if (extInfoBeforeSuccess)
        return number == MsgUserAuthSuccess ? Admission::Take : Admission::Refuse;
    if (number >= MsgIgnore && number <= MsgDebug)
        return Admission::Take;
    if (number == MsgExtInfo) {
        const bool afterFirstKeys = phase == SSH2Phase::Service && firstAfterNewKeys;
        const bool beforeSuccess = phase == SSH2Phase::UserAuth && auth.RequestOutstanding();
        return afterFirstKeys || beforeSuccess ? Admission::Take : Admission::Refuse;
    }
    const bool known = number == MsgServiceAccept || number == MsgKexInit || number == MsgNewKeys ||
                       number == MsgKexDhReply || (number >= MsgUserAuthFailure && number <= MsgUserAuthBanner) ||
                       number == MsgUserAuthPkOk || (number >= MsgGlobalRequest && number <= MsgChannelFailure);
    if (exchange) {
        if (phase == SSH2Phase::KexGuess && number >= 30 && number <= 49)
            return Admission::Drop;
        if ((phase == SSH2Phase::KexReply && number == MsgKexDhReply) ||
            (phase == SSH2Phase::NewKeys && number == MsgNewKeys))
            return Admission::Take;
        // A server may go on with its channels between the KEXINIT of a
        // re-key and its NEWKEYS (asyncssh starts a re-key from inside a
        // send of channel data, and more follows), as OpenSSH's client
        // takes: they come sealed under the keys in force.
        if (resume == SSH2Phase::Connection && !firstExchange && number >= 80 && number <= 127)
            return known ? Admission::Take : Admission::Unimplemented;
        return known || number >= 50 ? Admission::Refuse : Admission::Unimplemented;
    }
    switch (number) {
    case MsgKexInit: return Admission::Take;
    case MsgServiceAccept: return phase == SSH2Phase::Service ? Admission::Take : Admission::Refuse;
    case MsgUserAuthBanner: return phase == SSH2Phase::UserAuth ? Admission::Take : Admission::Refuse;
    case MsgUserAuthFailure:
    case MsgUserAuthSuccess:
    case MsgUserAuthPkOk:
        if (phase != SSH2Phase::UserAuth)
            return Admission::Refuse;
        if (auth.RequestOutstanding())
            return Admission::Take;
        where = QStringLiteral("with no authentication request outstanding");
        return Admission::Refuse;
    default: break;
    }
    if (number >= 50 && number <= 79)
        return phase == SSH2Phase::UserAuth ? Admission::Unimplemented : Admission::Refuse;
    if (number >= 80 && number <= 127) {
        if (phase != SSH2Phase::Connection)
            return Admission::Refuse;
        return known ? Admission::Take : Admission::Unimplemented;
    }
    return known ? Admission::Refuse : Admission::Unimplemented;
}

QString SSH2::PhaseText() const
{
    switch (phase) {
    case SSH2Phase::KexInit: return QStringLiteral("before key exchange");
    case SSH2Phase::KexGuess:
    case SSH2Phase::KexReply:
    case SSH2Phase::KexVerify:
    case SSH2Phase::NewKeys: return QStringLiteral("during key exchange");
    case SSH2Phase::Service: return QStringLiteral("before the authentication service was accepted");
    case SSH2Phase::UserAuth:
        return extInfoBeforeSuccess ? QStringLiteral("after EXT_INFO during authentication")
                                    : QStringLiteral("during authentication");
    case SSH2Phase::Connection: return QStringLiteral("after authentication");
    }
    return QString();
}

bool SSH2::RefuseOutOfOrder(uint8_t number, const QString &where)
{
    Fail(MessageOutOfOrder);
    transport.Abort(DisconnectProtocolError,
                    QStringLiteral("The server sent a message out of order (%1 %2). The connection was closed.")
                        .arg(number)
                        .arg(where));
    return false;
}

bool SSH2::DispatchMessage(uint8_t number, sshinbuf &in)
{
    QString where;
    const Admission admission = Admit(number, where);
    // Only the very next message may be the extensions of the first keys.
    const bool extInfoAfterFirstKeys = firstAfterNewKeys;
    firstAfterNewKeys = false;
    switch (admission) {
    case Admission::Take: break;
    case Admission::Drop:
        phase = SSH2Phase::KexReply;
        return true;
    case Admission::Unimplemented: return SendUnimplemented(transport.CurrentSequence()) || Fail(454);
    case Admission::Refuse: return RefuseOutOfOrder(number, where);
    case Admission::StrictViolation:
        // No message can be slipped in or taken out before the keys
        // protect the sequence numbers.
        Fail(StrictKexViolation);
        return RefuseOutOfOrder(number, where);
    }
    bool ok = true;
    switch (number) {
    case MsgDisconnect: ok = OnDisconnect(in) || Fail(431); break;
    case MsgExtInfo:
        extInfoBeforeSuccess = !extInfoAfterFirstKeys;
        ok = OnExtInfo(in) || Fail(291);
        break;
    // Taken without an answer (RFC 4253 sections 11.2 to 11.4).
    case MsgIgnore:
    case MsgUnimplemented:
    case MsgDebug: break;
    case MsgServiceAccept:
        ok = auth.OnServiceAccept(in) || Fail(432);
        if (auth.ServiceAccepted() && phase == SSH2Phase::Service)
            phase = SSH2Phase::UserAuth;
        break;
    case MsgKexInit: ok = OnKexInit(in) || Fail(433); break;
    case MsgNewKeys: ok = OnNewKeys() || Fail(434); break;
    case MsgKexDhReply: ok = OnKexDhReply(in) || Fail(435); break;
    default: {
        bool handled = false;
        ok = OnUpperMessage(number, in, handled);
        if (!handled)
            ok = SendUnimplemented(transport.CurrentSequence()) || Fail(454);
        break;
    }
    }
    if (!ok)
        return false;
    return connection.TopUpWindows() || Fail(429);
}

bool SSH2::OnUpperMessage(uint8_t number, sshinbuf &in, bool &handled)
{
    handled = true;
    if (number >= 50 && number <= 79)
        return auth.OnMessage(number, in, handled);
    return connection.OnMessage(number, in, handled);
}

void SSH2::UserAccepted()
{
    extInfoBeforeSuccess = false;
    phase = SSH2Phase::Connection;
    transport.SetAuthenticated();
}

bool SSH2::StartConnection() { return connection.Start(); }

void SSH2::OnWritable()
{
    if (!transport.OnWritable())
        return;
    connection.OnQueueDrained();
}

bool SSH2::ActivateSend()
{
    const bool ok = transport.ActivateSend(*kex.pending, compatibility, profile ? profile->compresslevel : 6);
    OPENSSL_cleanse(kex.pending->keySend, 64);
    OPENSSL_cleanse(kex.pending->ivSend, 64);
    OPENSSL_cleanse(kex.pending->macKeySend, 64);
    return ok;
}

bool SSH2::ActivateReceive()
{
    const bool ok = transport.ActivateReceive(*kex.pending, compatibility);
    OPENSSL_cleanse(kex.pending->keyReceive, 64);
    OPENSSL_cleanse(kex.pending->ivReceive, 64);
    OPENSSL_cleanse(kex.pending->macKeyReceive, 64);
    return ok;
}

#ifdef CV_FUZZING
bool SSH2::FuzzActivate(int32_t cipher, int32_t mac, int32_t compression)
{
    SSH2Algorithms &p = *kex.pending;
    p.cipherSend = p.cipherReceive = cipher;
    p.macSend = p.macReceive = mac;
    p.compressionSend = p.compressionReceive = compression;
    const bool sending = ActivateSend();
    // As after a first exchange whose host key was verified: the harness
    // drives what comes after it.
    phase = SSH2Phase::Service;
    firstExchange = false;
    kex.signatureVerified = true;
    kex.acceptedHostKey = QByteArrayLiteral("fuzz");
    return ActivateReceive() && sending;
}
#endif

bool SSH2::SendNewKeys()
{
    sshbuf message;
    if (!message.PutByte(MsgNewKeys))
        return Fail(45);
    if (!SendPacket(message))
        return Fail(46);
    // Only now may the server's NEWKEYS come: the reply was verified and
    // our own keys are switched.
    phase = SSH2Phase::NewKeys;
    if (!ActivateSend())
        return false;
    return resume != SSH2Phase::Connection || connection.ResumeAfterKeyExchange() || Fail(511);
}

bool SSH2::OnNewKeys()
{
    if (!ActivateReceive())
        return false;
    phase = resume;
    if (firstExchange) {
        firstExchange = false;
        firstAfterNewKeys = true;
        return auth.SendServiceRequest() || Fail(267);
    }
    return true;
}

bool SSH2::CloseConnection()
{
    if (!SendDisconnect(DisconnectByApplication))
        return Fail(467);
    return transport.Close();
}

void SSH2::SendKeepAlive()
{
    if (connection.HasOpenChannel())
        SendIgnore();
}

void SSH2::Shutdown()
{
    connection.CloseChannels();
    if (!transport.IsClosing())
        CloseConnection();
}

void SSH2::CloseSockets()
{
    transport.EndCompression();
    const platform::SOCKET sock = transport.Socket();
    // Unregistered before it is closed: the number may be reused at once.
    if (sock != platform::INVALID_SOCKET && interactor)
        if (SocketHolder *holder = interactor->GetSocketDispatcher())
            holder->AsyncSelect(sock, SocketType::SSHMain, 0);
    // A connection this side ended keeps its socket until the disconnect
    // and what was queued before it are out.
    if (transport.IsClosing())
        transport.CloseAfterSending();
    else
        transport.CloseSocket();
    connection.CloseSockets();
}

bool SSH2::Finish()
{
    if (interactor && interactor->AbortDialog()) {
        finishDeferred = true;
        transport.StopDispatch();
        return false;
    }
    Release();
    return true;
}

void SSH2::Release()
{
    if (finished)
        return;
    if (!FreeEmulator())
        Fail(469);
    connection.SendFinalCloses();
    CloseSockets();
    FreeKex();
    connection.Clear();
    transport.Release();
    kex.pending->Wipe();
    finished = true;
}
