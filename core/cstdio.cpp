/*
 * Runs a stdio-like stream over an enciphered file. Opening derives a key from the pass phrase and
 * sets it in the stream's cipher contexts. A read stream then deciphers the whole content at once,
 * and cfread copies from memory. A write stream only appends: cfwrite enciphers whole blocks and
 * keeps the plain rest pending, and cfflush writes that rest as a padded tail that the next write
 * replaces. A written file is complete only after a successful cfflush, cfsync or cfclose.
 */
#include "core/cstdio.h"

#include "core/Util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A stream is of one kind for life. With writable set, pending, blockPos and position are in use;
// otherwise content and readPos are. Between calls pendingCount stays below 8 and blockPos is 8
// plus a multiple of 8.
struct CFILE {
    FILE *file = nullptr;
    EVP_CIPHER_CTX *enc = nullptr;
    EVP_CIPHER_CTX *dec = nullptr;
    uint8_t pending[8] = {};
    size_t pendingCount = 0;
    long length = 0;
    long blockPos = 8; // file offset of the block that the pending bytes will fill
    long position = 0;
    bool atEnd = false;
    bool writable = false;
    bool failed = false;
    std::vector<uint8_t> content; // deciphered content of a read stream, whole blocks
    size_t readPos = 0;
};

namespace {

constexpr size_t Block = 8;

const EVP_CIPHER *Blowfish()
{
    // Blowfish lives in OpenSSL 3's legacy provider.
    static std::once_flag once;
    // Stays null when the legacy provider or the cipher cannot be had; SetKey then fails and the
    // open ends in CannotOpen.
    static EVP_CIPHER *cipher = nullptr;
    std::call_once(once, [] {
        LoadLegacyCiphers();
        cipher = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
    });
    return cipher;
}

bool Md5(const uint8_t *data, size_t size, uint8_t out[16])
{
    unsigned int outLength = 0;
    return EVP_Digest(data, size, out, &outLength, EVP_md5(), nullptr) == 1 && outLength == 16;
}

// The key of current writers: MD5 of the pass phrase as UTF-16LE.
bool WideKey(const QString &passphrase, uint8_t key[16])
{
    std::vector<uint8_t> bytes;
    // Reserving the full size keeps push_back from moving the buffer, which would leave a copy of
    // the pass phrase in freed memory that the wipe below does not reach.
    bytes.reserve(size_t(passphrase.size()) * 2);
    for (QChar c : passphrase) {
        bytes.push_back(uint8_t(c.unicode() & 0xFF));
        bytes.push_back(uint8_t(c.unicode() >> 8));
    }
    const bool ok = Md5(bytes.data(), bytes.size(), key);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ok;
}

// The key of older writers: MD5 of the low byte of every character.
bool NarrowKey(const QString &passphrase, uint8_t key[16])
{
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(passphrase.size()));
    for (QChar c : passphrase)
        bytes.push_back(uint8_t(c.unicode() & 0xFF));
    const bool ok = Md5(bytes.data(), bytes.size(), key);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ok;
}

// May be called twice on one stream: the second call rekeys the contexts that the first made.
// Destroy frees them, also after a failure here.
bool SetKey(CFILE *s, const uint8_t key[16])
{
    const EVP_CIPHER *cipher = Blowfish();
    if (!cipher)
        return false;
    if (!s->enc)
        s->enc = EVP_CIPHER_CTX_new();
    if (!s->dec)
        s->dec = EVP_CIPHER_CTX_new();
    if (!s->enc || !s->dec)
        return false;
    // Blowfish's default key length in OpenSSL is 16 bytes, the MD5 size.
    if (EVP_EncryptInit_ex(s->enc, cipher, nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(s->dec, cipher, nullptr, key, nullptr) != 1)
        return false;
    // With padding on, deciphering would hold back the last block, and Crypt would fail because
    // fewer bytes came out than went in.
    EVP_CIPHER_CTX_set_padding(s->enc, 0);
    EVP_CIPHER_CTX_set_padding(s->dec, 0);
    return true;
}

// ECB over whole blocks, in place.
bool Crypt(EVP_CIPHER_CTX *ctx, uint8_t *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // EVP takes the length as an int, so large data goes in pieces. 1 << 20 is a multiple of
        // 8, so no block is split and no final call is needed.
        const int chunk = int(std::min<size_t>(size - done, 1 << 20));
        int outLength = 0;
        if (EVP_CipherUpdate(ctx, data + done, &outLength, data + done, chunk) != 1 || outLength != chunk)
            return false;
        done += size_t(chunk);
    }
    return true;
}

bool CheckBlockValid(CFILE *s, const uint8_t cipherBlock[8])
{
    uint8_t plain[8];
    std::memcpy(plain, cipherBlock, 8);
    // A wrong key passes by chance about once in 65536 times, as two bytes have to agree.
    const bool ok = Crypt(s->dec, plain, 8) && plain[0] == plain[2] && plain[1] == plain[3];
    OPENSSL_cleanse(plain, 8);
    return ok;
}

// Does not close the file: Fail and cfclose do that first.
void Destroy(CFILE *s)
{
    OPENSSL_cleanse(s->pending, sizeof s->pending);
    if (!s->content.empty())
        OPENSSL_cleanse(s->content.data(), s->content.size());
    EVP_CIPHER_CTX_free(s->enc);
    EVP_CIPHER_CTX_free(s->dec);
    delete s;
}

CFILE *Fail(CFILE *s, CfOpenError why, CfOpenError *error)
{
    if (error)
        *error = why;
    if (s) {
        if (s->file)
            fclose(s->file);
        Destroy(s);
    }
    return nullptr;
}

// Seeks on each write, since a flush leaves the file position behind the tail while the next block
// belongs at its start. A failure marks the stream for good.
bool WriteAt(CFILE *s, long offset, const void *data, size_t size)
{
    if (fseek(s->file, offset, SEEK_SET) != 0 || fwrite(data, 1, size, s->file) != size) {
        s->failed = true;
        return false;
    }
    return true;
}

CFILE *OpenForWriting(const QString &path, const QString &passphrase, CfOpenError *error)
{
    auto *s = new CFILE;
    uint8_t key[16];
    // The key is made before the file is opened, because O_TRUNC empties an existing file: a
    // failure here leaves that file as it was.
    const bool keyed = WideKey(passphrase, key) && SetKey(s, key);
    OPENSSL_cleanse(key, sizeof key);
    if (!keyed)
        return Fail(s, CfOpenError::CannotOpen, error);

    const QByteArray native = path.toLocal8Bit();
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return Fail(s, CfOpenError::CannotOpen, error);
    s->file = fdopen(fd, "w+b");
    if (!s->file) {
        ::close(fd);
        return Fail(s, CfOpenError::CannotOpen, error);
    }
    s->writable = true;
    s->atEnd = true;

    uint8_t check[8];
    if (RAND_bytes(check, 6) != 1)
        return Fail(s, CfOpenError::CannotOpen, error);
    // r0 r1 r0 r1 r2 r3 r4 r5: the repeated pair is what a reader checks.
    check[7] = check[5];
    // Moved from the back, so that each byte is read before it is overwritten: a b c d e f becomes
    // a b a b c d e f.
    check[6] = check[4];
    check[5] = check[3];
    check[4] = check[2];
    check[2] = check[0];
    check[3] = check[1];
    const bool written = Crypt(s->enc, check, 8) && WriteAt(s, 0, check, 8);
    if (!written)
        return Fail(s, CfOpenError::CannotOpen, error);
    // Only the check block has been written. Without a later flush the file has 8 bytes, below the
    // least of 9, and a reader calls it Damaged.
    s->blockPos = 8;
    if (error)
        *error = CfOpenError::None;
    return s;
}

CFILE *OpenForReading(const QString &path, bool readWrite, const QString &passphrase, CfOpenError *error)
{
    auto *s = new CFILE;
    const QByteArray native = path.toLocal8Bit();
    s->file = fopen(native.constData(), readWrite ? "r+be" : "rbe");
    if (!s->file)
        return Fail(s, errno == ENOENT ? CfOpenError::Missing : CfOpenError::CannotOpen, error);

    if (fseek(s->file, 0, SEEK_END) != 0)
        return Fail(s, CfOpenError::CannotOpen, error);
    const long size = ftell(s->file);
    if (size < 0)
        return Fail(s, CfOpenError::CannotOpen, error);
    // Check block and padding count make 9 bytes, and the rest must be whole blocks: 3 content
    // bytes give 8 + 8 + 1 = 17.
    if (size < 9 || (size - 9) % long(Block) != 0)
        return Fail(s, CfOpenError::Damaged, error);

    // The shape of the file is checked before the key, so that a damaged
    // file is never taken for one under another pass phrase.
    uint8_t padding = 0;
    if (fseek(s->file, size - 1, SEEK_SET) != 0 || fread(&padding, 1, 1, s->file) != 1)
        return Fail(s, CfOpenError::CannotOpen, error);
    const long blocksSize = size - 9;
    // Padding without a block to hold it would make the length below negative.
    if (padding > 7 || (padding > 0 && blocksSize == 0))
        return Fail(s, CfOpenError::Damaged, error);

    uint8_t check[8];
    if (fseek(s->file, 0, SEEK_SET) != 0 || fread(check, 1, 8, s->file) != 8)
        return Fail(s, CfOpenError::CannotOpen, error);
    uint8_t key[16];
    bool keyed = WideKey(passphrase, key) && SetKey(s, key);
    if (keyed && !CheckBlockValid(s, check)) {
        // Files of older writers were keyed with the pass phrase's 8-bit form.
        keyed = NarrowKey(passphrase, key) && SetKey(s, key);
        if (keyed && !CheckBlockValid(s, check)) {
            OPENSSL_cleanse(key, sizeof key);
            return Fail(s, CfOpenError::BadPassphrase, error);
        }
    }
    OPENSSL_cleanse(key, sizeof key);
    if (!keyed)
        return Fail(s, CfOpenError::CannotOpen, error);

    // For 3 content bytes: 8 - 5 = 3. The buffer keeps the padding too, and cfread stops at
    // length.
    s->length = blocksSize - padding;

    s->content.resize(size_t(blocksSize));
    if (blocksSize > 0) {
        if (fseek(s->file, 8, SEEK_SET) != 0 ||
            fread(s->content.data(), 1, size_t(blocksSize), s->file) != size_t(blocksSize))
            return Fail(s, CfOpenError::CannotOpen, error);
        if (!Crypt(s->dec, s->content.data(), s->content.size()))
            return Fail(s, CfOpenError::CannotOpen, error);
    }
    s->position = 0;
    s->readPos = 0;
    if (error)
        *error = CfOpenError::None;
    return s;
}

} // namespace

CFILE *cfopen(const QString &path, const char *mode, const QString &passphrase, CfOpenError *error)
{
    // An empty but non-null pass phrase is accepted.
    if (passphrase.isNull() || !mode)
        return Fail(nullptr, CfOpenError::NoPassphrase, error);
    if (std::strchr(mode, 'w'))
        return OpenForWriting(path, passphrase, error);
    // Only the writing mode extends a file; "r+" keeps the C library's rule
    // that the file must be writable, and is otherwise read like "r".
    const bool readWrite = std::strchr(mode, '+') != nullptr || !std::strchr(mode, 'r');
    return OpenForReading(path, readWrite, passphrase, error);
}

size_t cfread(void *buffer, size_t size, size_t count, CFILE *s)
{
    if (size == 0)
        return count;
    if (!s || !buffer || s->writable)
        return 0;
    const size_t left = size_t(s->length) > s->readPos ? size_t(s->length) - s->readPos : 0;
    // Dividing first avoids an overflow in count * size. With 10 bytes left, size 4 and count 5,
    // all 10 are copied and passed over, and the result is 2 whole items.
    const size_t bytes = count > left / size ? left : count * size;
    if (bytes > 0)
        std::memcpy(buffer, s->content.data() + s->readPos, bytes);
    s->readPos += bytes;
    return bytes / size;
}

size_t cfwrite(const void *data, size_t size, size_t count, CFILE *s)
{
    if (!s || !data)
        return 0;
    if (size == 0)
        return count;
    if (!s->writable || s->failed)
        return 0;
    if (count > SIZE_MAX / size)
        return 0;
    const size_t total = size * count;
    const auto *bytes = static_cast<const uint8_t *>(data);

    // With 3 bytes pending, a write of 10 gives 13: 8 are enciphered and written at blockPos, 5
    // become the new pending bytes. pendingCount, position and length change only once that has
    // succeeded.
    std::vector<uint8_t> joined(s->pendingCount + total);
    if (s->pendingCount > 0)
        std::memcpy(joined.data(), s->pending, s->pendingCount);
    if (total > 0)
        std::memcpy(joined.data() + s->pendingCount, bytes, total);
    const size_t whole = joined.size() / Block * Block;
    bool ok = true;
    if (whole > 0) {
        ok = Crypt(s->enc, joined.data(), whole) && WriteAt(s, s->blockPos, joined.data(), whole);
        if (ok)
            s->blockPos += long(whole);
    }
    if (ok) {
        s->pendingCount = joined.size() - whole;
        if (s->pendingCount > 0)
            std::memcpy(s->pending, joined.data() + whole, s->pendingCount);
        s->position += long(total);
        if (s->position > s->length)
            s->length = s->position;
    }
    OPENSSL_cleanse(joined.data(), joined.size());
    if (!ok) {
        s->failed = true;
        return 0;
    }
    return count;
}

long cftell(CFILE *s)
{
    if (!s)
        return -1;
    return s->writable ? s->position : long(s->readPos);
}

long cflength(CFILE *s)
{
    return s ? s->length : -1;
}

int cfflush(CFILE *s)
{
    if (!s)
        return -1;
    if (!s->writable)
        return 0;
    if (s->failed)
        return -1;
    // With 5 bytes pending the tail is those 5 and 3 random ones, enciphered, then the count 3,
    // together 9 bytes; with none pending it is the single byte 0. pending and blockPos stay as
    // they are, so a later cfwrite goes over this tail.
    uint8_t tail[Block + 1];
    size_t tailSize = 1;
    if (s->pendingCount > 0) {
        std::memcpy(tail, s->pending, s->pendingCount);
        if (RAND_bytes(tail + s->pendingCount, int(Block - s->pendingCount)) != 1 || !Crypt(s->enc, tail, Block)) {
            s->failed = true;
            return -1;
        }
        tail[Block] = uint8_t(Block - s->pendingCount);
        tailSize = Block + 1;
    } else {
        tail[0] = 0;
    }
    // The tail is written again by the next flush, so the file position stays
    // at the pending block; a longer tail of an earlier flush is cut off.
    const long end = s->blockPos + long(tailSize);
    // fflush has to come before ftruncate, which works on the descriptor and knows nothing of
    // bytes still in the stdio buffer.
    if (!WriteAt(s, s->blockPos, tail, tailSize) || fflush(s->file) != 0 || ftruncate(fileno(s->file), end) != 0) {
        s->failed = true;
        return -1;
    }
    return 0;
}

bool cferror(CFILE *s)
{
    return !s || s->failed;
}

int cfsync(CFILE *s)
{
    if (cfflush(s) != 0)
        return -1;
    if (s->writable && fsync(fileno(s->file)) != 0) {
        s->failed = true;
        return -1;
    }
    return 0;
}

int cfclose(CFILE *s)
{
    if (!s)
        return -1;
    const int flushed = cfflush(s);
    // Read before Destroy deletes the stream. File and stream are released even after a failed
    // flush, so the pointer is dead whatever is returned.
    const bool failed = s->failed;
    const int closed = fclose(s->file);
    s->file = nullptr;
    Destroy(s);
    return (closed != 0 || flushed != 0 || failed) ? -1 : 0;
}
