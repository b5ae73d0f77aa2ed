/*
 * Encrypts and decrypts small secrets with AES-256-GCM under a random key kept in a file in the
 * configuration folder. Both directions get that key through UserKey, which creates it when it
 * can't be read. A protected blob is the magic, the nonce, the ciphertext and the tag, in that
 * order, so the two functions must agree on the sizes below.
 */
#include "platform/DataProtection.h"

#include "platform/ConfigDir.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int KeySize = 32;
constexpr int NonceSize = 12;
constexpr int TagSize = 16;
const QByteArray Magic("CVP1");

// Succeeds only with a full 32 bytes; a shorter file counts as no key. O_NOFOLLOW makes a symbolic
// link at the path fail too.
bool ReadKeyFile(const QByteArray &path, QByteArray &key)
{
    const int fd = open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    key.resize(KeySize);
    ssize_t got = 0;
    while (got < KeySize) {
        const ssize_t n = read(fd, key.data() + got, size_t(KeySize - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    close(fd);
    return got == KeySize;
}

// The user's key, made on first use. A new key is written under a private
// name and linked into place, so two instances starting together agree on
// one key and nobody reads a half-written one.
bool UserKey(QByteArray &key)
{
    const QString path = ProtectionKeyPath();
    const QByteArray native = QFile::encodeName(path);
    if (ReadKeyFile(native, key))
        return true;
    if (!EnsureDir(ConfigDir()))
        return false;
    QByteArray fresh(KeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(fresh.data()), KeySize) != 1)
        return false;
    const QByteArray temp = native + ".tmp." + QByteArray::number(getpid());
    const int fd = open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool ok = write(fd, fresh.constData(), KeySize) == KeySize && fsync(fd) == 0;
    close(fd);
    // link fails when the name already exists, where rename would replace the other instance's key
    // and make data protected with it unreadable.
    if (ok)
        (void)link(temp.constData(), native.constData()); // loses to an earlier key
    unlink(temp.constData());
    // Read back rather than returning the fresh bytes, so the loser of the race uses the winner's
    // key.
    return ReadKeyFile(native, key);
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

} // namespace

QString ProtectionKeyPath()
{
    return ConfigDir() + QStringLiteral("/userkey.bin");
}

// Adds 32 bytes to the secret: 10 bytes become 4 + 12 + 10 + 16 = 42. Even an empty secret gives
// 32, so an empty result means failure.
QByteArray ProtectData(const QByteArray &secret)
{
    QByteArray key;
    if (!UserKey(key))
        return {};
    QByteArray nonce(NonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), NonceSize) != 1)
        return {};
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    QByteArray out(secret.size() + 16, '\0');
    int len = 0, total = 0;
    // The nonce length has to be set before the key and nonce are loaded. The magic goes in with
    // no output buffer, which makes it authenticated but not encrypted.
    QByteArray tag(TagSize, '\0');
    auto u = [](QByteArray &b) { return reinterpret_cast<unsigned char *>(b.data()); };
    auto cu = [](const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); };
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, cu(key), cu(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, cu(Magic), int(Magic.size())) != 1 ||
        (secret.size() > 0 && EVP_EncryptUpdate(ctx.get(), u(out), &len, cu(secret), int(secret.size())) != 1))
        return {};
    // With an empty secret, len still holds the 4 bytes counted for the magic, so it can't be used
    // as the output length.
    total = secret.isEmpty() ? 0 : len;
    if (EVP_EncryptFinal_ex(ctx.get(), u(out) + total, &len) != 1)
        return {};
    total += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize, tag.data()) != 1)
        return {};
    out.truncate(total);
    return Magic + nonce + out + tag;
}

// An empty array is a valid result, the secret having been empty; failure is nullopt.
std::optional<QByteArray> UnprotectData(const QByteArray &blob)
{
    if (blob.size() < Magic.size() + NonceSize + TagSize || !blob.startsWith(Magic))
        return std::nullopt;
    QByteArray key;
    // If the key file is gone, this makes a new key, and the tag check below then rejects the old
    // blob.
    if (!UserKey(key))
        return std::nullopt;
    const QByteArray nonce = blob.mid(Magic.size(), NonceSize);
    const QByteArray body = blob.mid(Magic.size() + NonceSize, blob.size() - Magic.size() - NonceSize - TagSize);
    QByteArray tag = blob.right(TagSize);
    auto u = [](QByteArray &b) { return reinterpret_cast<unsigned char *>(b.data()); };
    auto cu = [](const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); };
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    QByteArray out(body.size() + 16, '\0');
    int len = 0, total = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, cu(key), cu(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, cu(Magic), int(Magic.size())) != 1 ||
        (body.size() > 0 && EVP_DecryptUpdate(ctx.get(), u(out), &len, cu(body), int(body.size())) != 1))
        return std::nullopt;
    total = body.isEmpty() ? 0 : len;
    // The tag must be set before the final call, which compares it. Until that succeeds the
    // decrypted bytes are unverified, so none are returned when the key, magic, nonce, body or tag
    // doesn't match.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), u(out) + total, &len) != 1)
        return std::nullopt;
    total += len;
    out.truncate(total);
    return out;
}

} // namespace platform
