// Key pairs: the program-wide list of the user's key pairs (kept in the
// registry under "KeyPairs"), each naming a private and a public key file,
// and the in-memory pass-phrase cache. The file formats themselves live in
// Keyfiles.cpp.
#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/evp.h>

#include <cstdint>

class Interactor;

namespace platform {
class Registry;
}

// Results of the readers.
namespace KeyReadResult {
enum : int { Ok = 0, CannotOpen = -1, OutOfMemory = -2, CommentDiffers = -3, PublicUnreadable = -4, NotKeyFile = -5,
              // A file of a known kind that is cut short or does not hold what
              // its kind says; the user has been told (when messages were on).
              Damaged = -7 };
}

// Results of Keypair::Decrypt.
namespace KeyDecryptResult {
enum : int { Ok = 0, Cancelled = -1, Aborted = -6 };
}

// Which reader and writer the files use.
namespace KeyFileFormat {
enum : int { Ssh1 = 0, VanDykeSsh1 = 1, OldOwn = 2, Pem = 3, SshCom = 4, VanDykeSsh2 = 5, Putty = 6 };
}

// How the private part is decrypted.
namespace KeyEncryption {
enum : int { None = 0, OldBlowfish = 1, PuttyAes = 2, SshCom3Des = 3, Pem = 4, Twofish = 5, Ssh1TripleDes = 6 };
}

// Key pair types.
namespace KeypairType {
enum : int { Unknown = -1, Ssh1Rsa = 0, Ssh2Rsa = 1, Ssh2Dsa = 2 };
}

class Keypair {
public:
    Keypair();
    // A freshly generated key (decrypted): type 0 takes `ssh1Key`, types 1
    // and 2 take `key`. The key pair owns the key objects it is given.
    Keypair(EVP_PKEY *ssh1Key, EVP_PKEY *key, const QString &pubpath, const QString &path, int bits,
            const QString &comment, int fileFormat, int type);
    ~Keypair();
    Keypair(const Keypair &) = delete;
    Keypair &operator=(const Keypair &) = delete;

    QString comment;
    QString path;
    QString pubpath;
    int32_t type = KeypairType::Unknown;
    int32_t forwardHops = -1;
    int32_t bits = 0;
    int32_t id = 0;
    EVP_PKEY *ssh1Key = nullptr; // RSA
    EVP_PKEY *key = nullptr;     // RSA or DSA
    QByteArray privatePart;      // as read from the file, still encrypted
    uint8_t fileMac[20] = {};
    QByteArray publicBlob;
    int fileFormat = KeyFileFormat::Ssh1;
    int encryptionKind = KeyEncryption::None;
    bool decrypted = false;
    bool hasMac = false;
    // The comment as the key file holds it. The key pair's own comment is
    // the user's name for it and may differ; the PuTTY file MAC covers this
    // one.
    QString fileComment;

    // Reads the files: the SSH-2 reader unless the type is 0.
    int Load(Interactor *interactor, bool showErrors);
    // The SSH-2 reader, and the SSH-1 reader when that fails.
    int LoadBoth(Interactor *interactor, bool showErrors);
    // Decrypts the private part on first use, asking the pass phrase when
    // the cached one (or the given one) does not fit. 0, -1 cancelled, -6
    // aborted, or a negative reader error when the file cannot be decrypted
    // at all. `passphrase` (may be null) is tried first and receives the
    // pass phrase that worked.
    int Decrypt(Interactor *interactor, const QString &userName, QString *passphrase);
    // Writes the files in the key pair's format. With writePrivate the
    // private file is written too (encrypted with the pass phrase when it is
    // not empty); without it only the public file, so that the private file
    // keeps its pass phrase.
    int Write(Interactor *interactor, bool writePrivate, const QString &passphrase);

    // Entry points of the readers (Keyfiles.cpp).
    int ReadSsh1File(Interactor *interactor, bool showErrors);
    int ReadSsh2File(Interactor *interactor, bool showErrors);
    int ReadPublicKeyFile();
    // >0 decrypted and parsed, 0 wrong (or missing) pass phrase, <0 error.
    int DecryptPrivate(const QString *passphrase);
    // Whether the private part is encrypted, so that a pass phrase is asked.
    bool NeedsPassphrase() const;
    // The key's fingerprint as OpenSSH prints it ("SHA256:..."), so that
    // the user can tell which key a server or a colleague lists; empty while
    // the public key is not known.
    QString Fingerprint() const;

private:
#ifdef CV_FUZZING
    // Fuzz builds only: the readers and parsers fed from memory, without a
    // file per input.
    friend struct KeypairFuzzAccess;
#endif
    int ReadSsh1Body(const QByteArray &file, bool vanDyke);
    int ReadOldFiles(Interactor *interactor, bool showErrors);
    int ReadSshComFile(const QByteArray &file);
    int ReadVanDykeSsh2File(const QByteArray &file);
    int ReadPuttyFile(const QByteArray &file);
    int ReadRfc4716PublicKey(const QByteArray &file);
    int ReadOneLinePublicKey(const QByteArray &file);
    int TakePublicBlob(const QByteArray &blob);
    void TakeFileComment(const QString &fileComment);

    int DecryptNone(const QString *passphrase);
    int DecryptOldBlowfish(const QString *passphrase);
    int DecryptPuttyAes(const QString *passphrase);
    int DecryptSshCom(const QString *passphrase);
    int DecryptPem(const QString *passphrase);
    int DecryptSsh1(const QString *passphrase);
    int ParsePrivate(const QByteArray &plain);
    int ParseAndWipe(QByteArray &plain);
    int ParseSsh1Private(const QByteArray &plain);
    int ParseOldPrivate(const QByteArray &plain);
    int ParseSshComPrivate(const QByteArray &plain);
    int ParseVanDykePrivate(const QByteArray &plain);
    int AdoptPrivateKey(EVP_PKEY *full);
    int ParsePuttyPrivate(const QByteArray &plain);
    QByteArray CheckPuttyMac(const QByteArray &plainPrivate, const QString &passphrase, const QByteArray &encryption,
                             const QString &comment) const;

    int WriteSsh1File(Interactor *interactor, bool writePrivate, const QString &passphrase);
    int WriteOldFiles(Interactor *interactor);
    int WriteKeyFiles(Interactor *interactor, bool writePrivate, const QString &passphrase,
                      int (Keypair::*writePrivateKey)(Interactor *, const QString &));
    int WritePemPrivateKey(Interactor *interactor, const QString &passphrase);
    int WritePuttyPrivateKey(Interactor *interactor, const QString &passphrase);
    int WritePublicKeyFile(Interactor *interactor);

    // Says once that the key file is damaged.
    void TellDamaged(Interactor *interactor) const;

    Interactor *errorSink = nullptr; // for messages of the parsers
};

// The key pair list. Every operation that touches the registry takes the
// store, the current user's by default.
void LoadKeypairs(Interactor *interactor);
void LoadKeypairs(Interactor *interactor, platform::Registry &store);
Keypair *GetKeypair(int position); // 1-based; 0 and out of range give null
int GetKeypairCount();
int GetKeypairListPosition(int id, bool byVersion);
int AddKeypair(Interactor *interactor, const QString &path, const QString &pubpath, bool ssh2File, bool ssh1File,
               int *ssh2Id, int *ssh1Id);
int AddKeypair(Interactor *interactor, const QString &path, const QString &pubpath, bool ssh2File, bool ssh1File,
               int *ssh2Id, int *ssh1Id, platform::Registry &store);
void DeleteKeypair(int id);
void DeleteKeypair(int id, platform::Registry &store);
// Writes "MaxID" and every key pair.
bool SaveKeypairs();
bool SaveKeypairs(platform::Registry &store);
// Stores an edited comment and forward hops and saves the list at once, so
// that the edit survives a crash as well as the next start.
bool EditKeypair(Keypair *keypair, const QString &comment, int forwardHops);
bool EditKeypair(Keypair *keypair, const QString &comment, int forwardHops, platform::Registry &store);
void FreeKeypairs();
int GetKeypairMaxId();

// The in-memory pass-phrase cache (never written anywhere).
QString CachePassphrase(const QString &path, const QString &passphrase);
// Null when the path has none.
const QString *FindCachedPassphrase(const QString &path);
// Overwrites and forgets every cached pass phrase.
void ClearPassphraseCache();
