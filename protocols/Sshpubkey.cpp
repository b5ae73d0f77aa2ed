/*
 * Keeps the user's key pairs in one in-memory list and mirrors that list in a registry store, one
 * subkey per pair named after its id. Loading rebuilds the list from the store and reads the key
 * files; adding, editing and deleting change the list first or the entry first, then write the
 * whole list back. A pair is reached by its 1-based position or by its id, and the list owns the
 * objects, so a pointer taken from it dies with a reload, a deletion or FreeKeypairs. Decrypting a
 * pair works against a second, separate store of pass phrases, kept by private file path.
 */
#include "protocols/Sshpubkey.h"

#include "core/Interactor.h"
#include "core/Profiles.h"
#include "platform/Registry.h"
#include "protocols/Sshbuf.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <vector>

namespace {

// Owns its elements. The order here is the order of positions that GetKeypair and
// GetKeypairListPosition count in.
std::vector<Keypair *> keypairs;
// The highest id in use or handed out before. It does not drop when a pair is deleted: after ids 1
// to 3, deleting 3 still makes the next one 4, so a stored id cannot come to mean another key.
int32_t maxId = 0;

struct CachedPassphrase {
    QString path;
    QString passphrase;
};
std::vector<CachedPassphrase> passphraseCache;

QString KeyPairsKey()
{
    return QString::fromLatin1(platform::ProductKey) + QLatin1String("\\KeyPairs");
}

// Pads the id to four digits: 7 gives "0007". Larger ids simply grow longer.
QString SubKey(int id)
{
    return KeyPairsKey() + QLatin1Char('\\') + QString::asprintf("%04d", id);
}

// A QString shares its buffer with its copies, so the text gets a buffer of its own before it is
// overwritten. Decrypt depends on this: it wipes `entered` right after copying it to `tried`, and
// `tried` after handing it to the cache, and the copies must keep their text.
void Wipe(QString &text)
{
    if (!text.isEmpty()) {
        text.detach();
        OPENSSL_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
    }
    text.clear();
}

// The profiles-file loader turns the key file names of old profiles into key
// pair ids through this.
class ListImporter : public KeypairImporter {
public:
    int AddKeypair(Interactor *interactor, const QString &path, const QString &pubpath, bool ssh2File, bool ssh1File,
                   uint32_t &ssh2Id, uint32_t &ssh1Id) override
    {
        int id2 = 0, id1 = 0;
        // The qualifier is needed because this method's own name hides the list's function. An id
        // of 0 afterwards means that no key of that kind was found.
        const int r = ::AddKeypair(interactor, path, pubpath, ssh2File, ssh1File, &id2, &id1);
        ssh2Id = uint32_t(id2);
        ssh1Id = uint32_t(id1);
        return r;
    }
};
ListImporter importer;

} // namespace

// ---------------------------------------------------------------------------
// Keypair

Keypair::Keypair() = default;

// The key objects are at hand, so the pair counts as decrypted and Decrypt returns at once. The
// public blob is built for `key` alone; Fingerprint takes an SSH-1 key's numbers from the key
// object itself.
Keypair::Keypair(EVP_PKEY *ssh1KeyIn, EVP_PKEY *keyIn, const QString &pubpathIn, const QString &pathIn, int bitsIn,
                 const QString &commentIn, int fileFormatIn, int typeIn)
    : comment(commentIn), path(pathIn), pubpath(pubpathIn), type(typeIn), bits(bitsIn), ssh1Key(ssh1KeyIn),
      key(keyIn), fileFormat(fileFormatIn), decrypted(true)
{
    if (key) {
        sshbuf blob;
        if (PutPublicKeyBlob(blob, key, KeyTypeOf(key)))
            publicBlob = blob.ToByteArray();
    }
}

Keypair::~Keypair()
{
    EVP_PKEY_free(ssh1Key);
    EVP_PKEY_free(key);
}

QString Keypair::Fingerprint() const
{
    if (type == KeypairType::Ssh1Rsa) {
        if (!ssh1Key)
            return QString();
        // Gives the number as big-endian bytes without leading zeros: an exponent of 65537 becomes
        // 01 00 01. A number that is not there gives an empty array, which makes the fingerprint
        // empty.
        auto bytes = [this](const char *name) {
            BIGNUM *bn = GetKeyNumber(ssh1Key, name);
            QByteArray out(bn ? BN_num_bytes(bn) : 0, '\0');
            if (bn)
                BN_bn2bin(bn, reinterpret_cast<uint8_t *>(out.data()));
            BN_free(bn);
            return out;
        };
        const QByteArray n = bytes("n"), e = bytes("e");
        // The hash runs over the modulus followed directly by the exponent, with no length fields
        // between them.
        return n.isEmpty() || e.isEmpty() ? QString() : SHA256Fingerprint(n + e);
    }
    if (!publicBlob.isEmpty())
        return SHA256Fingerprint(publicBlob);
    sshbuf blob;
    if (key && PutPublicKeyBlob(blob, key, KeyTypeOf(key)))
        return SHA256Fingerprint(blob.ToByteArray());
    return QString();
}

int Keypair::Load(Interactor *interactor, bool showErrors)
{
    if (type != KeypairType::Ssh1Rsa)
        return ReadSsh2File(interactor, showErrors);
    return ReadSsh1File(interactor, showErrors);
}

int Keypair::LoadBoth(Interactor *interactor, bool showErrors)
{
    // A damaged SSH-2 file is no SSH-1 file either: it has been named once.
    const int r = ReadSsh2File(interactor, showErrors);
    if (r == 0 || r == KeyReadResult::Damaged)
        return r;
    return ReadSsh1File(interactor, showErrors);
}

// Tries one candidate pass phrase, then asks until one fits, the user gives up or the file proves
// unusable. Each way out of the loop has to wipe `tried` and reset errorSink, which would
// otherwise keep pointing at an interactor that may be gone by the next call.
int Keypair::Decrypt(Interactor *interactor, const QString &userName, QString *passphrase)
{
    if (decrypted)
        return KeyDecryptResult::Ok;
    errorSink = interactor;
    // A file without encryption is read as it is: no pass phrase is asked
    // for it or kept.
    const bool encrypted = NeedsPassphrase();
    QString tried;
    bool have = false;
    // A null string means that none was given, while an empty but non-null one is tried as it is.
    // A given pass phrase keeps the cache from being looked at.
    if (encrypted && passphrase && !passphrase->isNull()) {
        tried = *passphrase;
        have = true;
    } else if (const QString *cached = encrypted ? FindCachedPassphrase(path) : nullptr) {
        tried = *cached;
        have = true;
    }
    // With no candidate, an encrypted file yields 0 here, as for a wrong pass phrase, and so leads
    // to the question in the loop.
    int r = DecryptPrivate(have ? &tried : nullptr);
    while (r <= 0) {
        // A file that no pass phrase can open (no decryptor for its cipher)
        // is refused at once instead of asking until the user gives up.
        if (r == -1 || r == -2) {
            Wipe(tried);
            errorSink = nullptr;
            // The -1 is translated because to the caller of Decrypt that number means that the
            // user cancelled.
            return r == -1 ? KeyReadResult::NotKeyFile : KeyReadResult::OutOfMemory;
        }
        // What does not parse once decrypted (a plain file that does not, or
        // an encrypted one whose pass phrase passed its check) is damaged:
        // no pass phrase will mend it.
        if (r < 0 || !encrypted) {
            TellDamaged(interactor);
            Wipe(tried);
            errorSink = nullptr;
            return KeyReadResult::Damaged;
        }
        // Without an interactor nobody can be asked, so a pass phrase that does not fit ends the
        // attempt as cancelled.
        if (!interactor) {
            Wipe(tried);
            errorSink = nullptr;
            return KeyDecryptResult::Cancelled;
        }
        QString entered;
        const int answer = interactor->AskKeyPassphrase(userName, comment, entered);
        if (answer != InteractorResult::Answered) {
            Wipe(entered);
            Wipe(tried);
            errorSink = nullptr;
            return answer == InteractorResult::Aborted ? KeyDecryptResult::Aborted : KeyDecryptResult::Cancelled;
        }
        Wipe(tried);
        tried = entered;
        Wipe(entered);
        have = true;
        r = DecryptPrivate(&tried);
    }
    errorSink = nullptr;
    // Only a pass phrase that worked is kept for the rest of the run.
    if (have)
        CachePassphrase(path, tried);
    // For a file without encryption `tried` was never set, so the caller's string becomes null,
    // whatever it held before.
    if (passphrase)
        *passphrase = tried;
    Wipe(tried);
    decrypted = true;
    return KeyDecryptResult::Ok;
}

// ---------------------------------------------------------------------------
// Pass-phrase cache

QString CachePassphrase(const QString &path, const QString &passphrase)
{
    // One entry per path: a new pass phrase replaces the old one. The argument must not be the
    // entry's own string, because that is wiped before the argument is read.
    for (CachedPassphrase &entry : passphraseCache) {
        if (entry.path == path) {
            Wipe(entry.passphrase);
            entry.passphrase = passphrase;
            return entry.passphrase;
        }
    }
    passphraseCache.push_back({path, passphrase});
    return passphraseCache.back().passphrase;
}

// The pointer leads into the cache's vector and holds until the cache next grows or is cleared, so
// copy the text at once, as Decrypt does.
const QString *FindCachedPassphrase(const QString &path)
{
    for (auto it = passphraseCache.rbegin(); it != passphraseCache.rend(); ++it)
        if (it->path == path)
            return &it->passphrase;
    return nullptr;
}

void ClearPassphraseCache()
{
    for (CachedPassphrase &entry : passphraseCache)
        Wipe(entry.passphrase);
    passphraseCache.clear();
}

// ---------------------------------------------------------------------------
// The list

void LoadKeypairs(Interactor *interactor)
{
    LoadKeypairs(interactor, platform::Registry::CurrentUser());
}

void LoadKeypairs(Interactor *interactor, platform::Registry &store)
{
    // Pointers and positions obtained before a reload are invalid from here on.
    for (Keypair *k : keypairs)
        delete k;
    keypairs.clear();
    maxId = 0;
    // Set before the early return below, so that old profiles can import keys even when the store
    // has no key pairs yet.
    SetKeypairImporter(&importer);
    const QString base = KeyPairsKey();
    if (!store.KeyExists(base))
        return;
    // The highest id handed out: one past which no id can be handed out
    // (a damaged value) is not believed, and the ids found raise it again.
    const uint32_t storedMax = store.ReadDWord(base, "MaxID").value_or(0);
    // A stored 4294967295, for example, counts as 0, and the loop then raises it to the highest id
    // among the subkeys.
    maxId = storedMax < uint32_t(INT32_MAX) ? int32_t(storedMax) : 0;
    for (const QString &name : store.SubKeys(base)) {
        bool ok = false;
        const int id = name.toInt(&ok, 10);
        if (!ok || id <= 0 || id == INT32_MAX)
            continue;
        const QString sub = base + QLatin1Char('\\') + name;
        auto *k = new Keypair;
        k->comment = store.ReadString(sub, "Comment").value_or(QString());
        // A missing type becomes Unknown (-1), which sends Load to the SSH-2 reader. The casts
        // carry -1 through the unsigned registry value and back.
        k->type = int32_t(store.ReadDWord(sub, "Type").value_or(uint32_t(-1)));
        k->forwardHops = int32_t(store.ReadDWord(sub, "ForwardHops").value_or(uint32_t(-1)));
        k->bits = int32_t(store.ReadDWord(sub, "Bits").value_or(0));
        k->path = store.ReadString(sub, "Path").value_or(QString());
        k->pubpath = store.ReadString(sub, "PubPath").value_or(QString());
        k->id = id;
        // Done before the files are read, so a pair whose files are missing still reserves its id.
        // Otherwise a new pair could get the same id and SaveKeypairs would overwrite the entry
        // that is being kept.
        if (id > maxId)
            maxId = id;
        if (k->Load(interactor, false) < 0) {
            delete k; // its registry entry stays, for when the files return
            continue;
        }
        keypairs.push_back(k);
    }
}

Keypair *GetKeypair(int position)
{
    if (position < 1 || size_t(position) > keypairs.size())
        return nullptr;
    return keypairs[size_t(position) - 1];
}

int GetKeypairCount()
{
    return int(keypairs.size());
}

int GetKeypairMaxId()
{
    return maxId;
}

// Returns a 1-based position, or 0 when the id is not listed. With byVersion only pairs of the
// same kind, SSH-1 or not, are counted: in the order SSH-2, SSH-1, SSH-2 the third pair is at 3,
// but at 2 by version. Only the plain position fits GetKeypair.
int GetKeypairListPosition(int id, bool byVersion)
{
    for (size_t i = 0; i < keypairs.size(); ++i) {
        if (keypairs[i]->id != id)
            continue;
        if (!byVersion)
            return int(i) + 1;
        const bool ssh1 = keypairs[i]->type == KeypairType::Ssh1Rsa;
        int position = 0;
        for (size_t j = 0; j <= i; ++j)
            if ((keypairs[j]->type == KeypairType::Ssh1Rsa) == ssh1)
                ++position;
        return position;
    }
    return 0;
}

int AddKeypair(Interactor *interactor, const QString &path, const QString &pubpath, bool ssh2File, bool ssh1File,
               int *ssh2Id, int *ssh1Id)
{
    return AddKeypair(interactor, path, pubpath, ssh2File, ssh1File, ssh2Id, ssh1Id, platform::Registry::CurrentUser());
}

int AddKeypair(Interactor *interactor, const QString &path, const QString &pubpath, bool ssh2File, bool ssh1File,
               int *ssh2Id, int *ssh1Id, platform::Registry &store)
{
    if (ssh2Id)
        *ssh2Id = 0;
    if (ssh1Id)
        *ssh1Id = 0;
    // Fills the output that matches the pair's kind; the other one stays 0. This also holds for a
    // pair that was already listed.
    auto give = [&](const Keypair *k) {
        int *out = k->type == KeypairType::Ssh1Rsa ? ssh1Id : ssh2Id;
        if (out)
            *out = k->id;
    };
    for (const Keypair *k : keypairs) {
        // A known private path, or a known non-empty public path, counts as the same pair and is
        // returned without reading files. Empty public paths are not compared, since unrelated
        // pairs may both lack one.
        if (k->path == path || (!pubpath.isEmpty() && k->pubpath == pubpath)) {
            give(k);
            return 0;
        }
    }
    auto *k = new Keypair;
    k->path = path;
    k->pubpath = pubpath;
    k->type = KeypairType::Unknown;
    int r;
    if (ssh1File)
        r = k->ReadSsh1File(interactor, true);
    else if (ssh2File)
        r = k->ReadSsh2File(interactor, true);
    else
        r = k->LoadBoth(interactor, true);
    if (r < 0) {
        delete k;
        return r;
    }
    // The reader could not tell the kind of key without the private part, so it is decrypted now,
    // which may ask for the pass phrase. The key then shows its type and size.
    if (k->type == KeypairType::Unknown) {
        r = k->Decrypt(interactor, "N/A", nullptr);
        if (r != 0 || !k->key) {
            delete k;
            return r != 0 ? r : KeyReadResult::NotKeyFile;
        }
        const int kind = KeyTypeOf(k->key);
        if (kind != KeypairType::Ssh2Rsa && kind != KeypairType::Ssh2Dsa) {
            delete k;
            return KeyReadResult::NotKeyFile;
        }
        k->type = kind;
        k->bits = EVP_PKEY_get_bits(k->key);
    }
    // Falls back to the file name: "/home/me/id_rsa" gives "id_rsa". Without a slash lastIndexOf
    // gives -1, so the whole path is taken.
    if (k->comment.isEmpty() || k->comment == QLatin1String("0"))
        k->comment = k->path.mid(k->path.lastIndexOf('/') + 1);
    // Taken after the last check that can fail, so a rejected file uses up no id.
    k->id = ++maxId;
    keypairs.push_back(k);
    give(k);
    SaveKeypairs(store);
    return 0;
}

void DeleteKeypair(int id)
{
    DeleteKeypair(id, platform::Registry::CurrentUser());
}

void DeleteKeypair(int id, platform::Registry &store)
{
    for (auto it = keypairs.begin(); it != keypairs.end(); ++it) {
        if ((*it)->id != id)
            continue;
        // SaveKeypairs writes the pairs in the list but removes nothing, so the subkey has to be
        // deleted here or the pair would return at the next load.
        store.DeleteKey(SubKey(id));
        delete *it;
        keypairs.erase(it);
        SaveKeypairs(store);
        return;
    }
}

bool SaveKeypairs()
{
    return SaveKeypairs(platform::Registry::CurrentUser());
}

bool SaveKeypairs(platform::Registry &store)
{
    // The whole list as one write of the store.
    bool ok = true;
    const bool written = store.Apply([&] {
        const QString base = KeyPairsKey();
        ok = store.CreateKey(base) && store.WriteDWord(base, "MaxID", uint32_t(maxId));
        for (const Keypair *k : keypairs) {
            // Leaves the lambda, not SaveKeypairs; `ok` carries the failure out to the final
            // result.
            if (!ok)
                return;
            const QString sub = SubKey(k->id);
            ok = store.CreateKey(sub);
            ok = ok && store.WriteString(sub, "Path", k->path);
            // The write stands before `&& ok`, so the remaining values are still tried after one
            // has failed, and the failure is kept.
            ok = store.WriteString(sub, "PubPath", k->pubpath) && ok;
            ok = store.WriteString(sub, "Comment", k->comment) && ok;
            ok = store.WriteDWord(sub, "Type", uint32_t(k->type)) && ok;
            ok = store.WriteDWord(sub, "ForwardHops", uint32_t(k->forwardHops)) && ok;
            ok = store.WriteDWord(sub, "Bits", uint32_t(k->bits)) && ok;
        }
    });
    return written && ok;
}

bool EditKeypair(Keypair *keypair, const QString &comment, int forwardHops)
{
    return EditKeypair(keypair, comment, forwardHops, platform::Registry::CurrentUser());
}

bool EditKeypair(Keypair *keypair, const QString &comment, int forwardHops, platform::Registry &store)
{
    if (!keypair)
        return false;
    keypair->comment = comment;
    keypair->forwardHops = forwardHops;
    return SaveKeypairs(store);
}

void FreeKeypairs()
{
    // Unregistered first, so no profile import can add to the list while it is torn down. The
    // pass-phrase cache is untouched; ClearPassphraseCache empties that.
    SetKeypairImporter(nullptr);
    for (Keypair *k : keypairs)
        delete k;
    keypairs.clear();
}
