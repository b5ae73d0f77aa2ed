// Stored settings into the readers that take them: the key pair list, the
// options, the SSH algorithm preferences and the known host keys. The first
// byte picks the reader; the rest are the values the store holds under that
// reader's key when it runs, as records:
//   key length, key (below the reader's key, "" for the key itself),
//   name length, name, type (0 string, 1 dword, 2 binary), data length, data
// (a dword is the data's first four bytes, little-endian). Reader 4 takes
// the rest as the whole settings file instead, parsed as the program parses
// it at start, and runs every reader on it.
// Key pair paths are taken as names of files in the run's own key folder
// (one good RSA key pair, its public file, a file that is no key), so that
// no input reads from wherever it names.
#include "FuzzSupport.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "platform/Registry.h"
#include "protocols/Ssh.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"
#include "tests/support/QuietInteractor.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// The host key checks, given the key the server would send.
struct SSH2FuzzAccess {
    static void CheckHostKey(SSH2 &engine, sshinbuf &blob) { engine.CheckHostKey(blob); }
};
struct SSHFuzzAccess {
    static void CheckHostKey(SSH &engine, uint32_t bits, const QByteArray &e, const QByteArray &n)
    {
        engine.CheckHostKey(bits, e, n);
    }
};

namespace {

QString keyFolder;
QByteArray hostKeyBlob;  // ssh-rsa, as a server sends it
QByteArray hostExponent; // the same key in SSH-1 form
QByteArray hostModulus;
QString storeFile;

const QString &Product()
{
    static const QString key = QString::fromLatin1(platform::ProductKey);
    return key;
}

QByteArray String(const QByteArray &bytes)
{
    QByteArray out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char(uint32_t(bytes.size()) >> shift));
    return out + bytes;
}

QByteArray Mpint(const BIGNUM *bn)
{
    QByteArray bytes(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char *>(bytes.data()));
    if (!bytes.isEmpty() && (bytes[0] & 0x80))
        bytes.prepend('\0');
    return String(bytes);
}

void MakeFixtures()
{
    keyFolder = cvfuzz::TempFolder() + QStringLiteral("/keys");
    if (!QDir().mkpath(keyFolder))
        std::abort();
    EVP_PKEY *key = EVP_RSA_gen(1024);
    const QString pem = keyFolder + QStringLiteral("/id_rsa");
    BIO *file = key ? BIO_new_file(pem.toLocal8Bit().constData(), "w") : nullptr;
    if (!file || !PEM_write_bio_PrivateKey_traditional(file, key, nullptr, nullptr, 0, nullptr, nullptr))
        std::abort();
    BIO_free(file);
    BIGNUM *n = nullptr, *e = nullptr;
    if (!EVP_PKEY_get_bn_param(key, "n", &n) || !EVP_PKEY_get_bn_param(key, "e", &e))
        std::abort();
    hostKeyBlob = String("ssh-rsa") + Mpint(e) + Mpint(n);
    hostExponent = QByteArray(BN_num_bytes(e), '\0');
    BN_bn2bin(e, reinterpret_cast<unsigned char *>(hostExponent.data()));
    hostModulus = QByteArray(BN_num_bytes(n), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char *>(hostModulus.data()));
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(key);
    QFile pub(keyFolder + QStringLiteral("/id_rsa.pub"));
    if (!pub.open(QIODevice::WriteOnly) || pub.write("ssh-rsa " + hostKeyBlob.toBase64() + " fuzz@host\n") < 0)
        std::abort();
    QFile junk(keyFolder + QStringLiteral("/junk"));
    if (!junk.open(QIODevice::WriteOnly) || junk.write("not a key\n") < 0)
        std::abort();
}

// A path the store names, as a file of the key folder.
QString KeyFile(const QString &stored)
{
    QString name = stored;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    if (name == QLatin1String("..") || name == QLatin1String("."))
        name = QStringLiteral("_");
    return keyFolder + QLatin1Char('/') + name;
}

class Records {
public:
    Records(const uint8_t *data, size_t size) : data(data), size(size) {}
    bool Next(QString &key, QString &name, int &type, QByteArray &value)
    {
        QByteArray k, n, v;
        uint8_t t = 0;
        if (!Take(k) || !Take(n) || at >= size)
            return false;
        t = data[at++];
        if (!Take(v))
            return false;
        key = QString::fromUtf8(k);
        name = QString::fromUtf8(n);
        type = t % 3;
        value = v;
        return true;
    }

private:
    bool Take(QByteArray &out)
    {
        if (at >= size)
            return false;
        const size_t claimed = data[at++];
        const size_t n = std::min(claimed, size - at);
        out = QByteArray(reinterpret_cast<const char *>(data + at), qsizetype(n));
        at += n;
        return true;
    }
    const uint8_t *data;
    size_t size;
    size_t at = 0;
};

// Replaces the store's content under `base` by the records.
void Store(const QString &base, const uint8_t *data, size_t size, bool keyPaths)
{
    platform::Registry &store = platform::Registry::CurrentUser();
    store.Apply([&] {
        store.DeleteKey(Product());
        store.CreateKey(base);
        Records records(data, size);
        QString key, name;
        int type;
        QByteArray value;
        while (records.Next(key, name, type, value)) {
            const QString path = key.isEmpty() ? base : base + QLatin1Char('\\') + key;
            switch (type) {
            case 0: {
                QString text = QString::fromUtf8(value);
                if (keyPaths && (name.compare(QLatin1String("Path"), Qt::CaseInsensitive) == 0 ||
                                 name.compare(QLatin1String("PubPath"), Qt::CaseInsensitive) == 0))
                    text = KeyFile(text);
                store.WriteString(path, name, text);
                break;
            }
            case 1: {
                uint32_t v = 0;
                for (int i = 0; i < 4 && i < value.size(); ++i)
                    v |= uint32_t(uint8_t(value[i])) << (8 * i);
                store.WriteDWord(path, name, v);
                break;
            }
            default: store.WriteBinary(path, name, value); break;
            }
        }
    });
}

void KeypairList()
{
    cvtest::QuietInteractor ui;
    LoadKeypairs(&ui);
    const int count = GetKeypairCount();
    for (int i = 1; i <= count; ++i) {
        Keypair *k = GetKeypair(i);
        if (!k || GetKeypairListPosition(k->id, false) < 1)
            std::abort();
        GetKeypairListPosition(k->id, true);
        k->Decrypt(&ui, QStringLiteral("user"), nullptr);
    }
    GetKeypair(0);
    GetKeypair(count + 1);
    FreeKeypairs();
}

void OptionsReader()
{
    Options &options = Options::Get();
    options.Load();
    TestGlobalFlag(0xFFFFFFFFu);
    ExpandLogPath(options.LogPath, QStringLiteral("fuzz"), true, QStringLiteral("profile"));
    ExpandLogPath(options.LogPath, QString(), false);
}

// Our KEXINIT goes out under the stored preferences, then a server's
// offering every name is negotiated against them.
void Preferences()
{
    SSHOptions::Instance().Load();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return;
    cvtest::QuietInteractor ui;
    auto *profile = new _conprofile;
    profile->host = "fuzz";
    auto *engine = new SSH2(fds[0], nullptr, &ui, nullptr, profile);
    engine->StartTransport("SSH-2.0-OpenSSH_9.2p1\r\n");
    auto names = [](const char *const *table) {
        QByteArray list;
        for (int i = 0; table[i]; ++i)
            list += (list.isEmpty() ? "" : ",") + QByteArray(table[i]);
        return String(list);
    };
    const QByteArray ciphers = names(SSH2::CipherNames()), macs = names(SSH2::MacNames());
    QByteArray kexinit = QByteArray(1, char(20)) + QByteArray(16, 'c') +
                         String("diffie-hellman-group14-sha1,diffie-hellman-group1-sha1") + String("ssh-dss,ssh-rsa") +
                         ciphers + ciphers + macs + macs + String("none,zlib") + String("none,zlib") + String("") +
                         String("") + QByteArray(5, '\0');
    cvfuzz::Ssh2Framer framer(false);
    const QByteArray wire = framer.Frame(kexinit);
    engine->ReceiveBytes(reinterpret_cast<const uint8_t *>(wire.constData()), size_t(wire.size()));
    engine->Finish();
    delete engine;
    close(fds[0]);
    close(fds[1]);
}

// The stored key of host "fuzz" port 22 against the one the server sends,
// over SSH-2 and SSH-1; every answer of the user's in turn.
void KnownHosts(uint8_t answer)
{
    struct Answers : cvtest::QuietInteractor {
        int choice = 0;
        int AskHostKeyMismatch(const QString &, const QString &, int, const QString &, const QString &) override
        {
            return choice % 4;
        }
        int AskHostKeyUnknown(const QString &, const QString &, int, const QString &, const QString &) override
        {
            return choice % 4;
        }
    } ui;
    ui.choice = answer;
    ui.boxAnswer = (answer & 4) ? ID::Yes : ID::No;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return;
    auto *profile = new _conprofile;
    profile->host = "fuzz";
    profile->port = 22;
    auto *engine = new SSH2(fds[0], nullptr, &ui, nullptr, profile);
    sshinbuf blob(hostKeyBlob);
    SSH2FuzzAccess::CheckHostKey(*engine, blob);
    engine->Finish();
    delete engine;
    close(fds[0]);
    close(fds[1]);

    _conprofile *one = NewProfile(true);
    one->host = "fuzz";
    one->port = 22;
    one->sshver = 1;
    auto *ssh1 = new SSH(&ui, false, one);
    SSHFuzzAccess::CheckHostKey(*ssh1, uint32_t(hostModulus.size() * 8), hostExponent, hostModulus);
    ssh1->Finish();
    delete ssh1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    cvfuzz::PrivateSettings();
    setenv("HOME", cvfuzz::TempFolder().toLocal8Bit().constData(), 1);
    MakeFixtures();
    // Made now, so that the first input does not differ from the others.
    Options::Get();
    SSHOptions::Instance();
    storeFile = platform::Registry::CurrentUser().FilePath();
    // Reader 4 puts its file in place itself: the folder must be there
    // before any other reader has written the store.
    if (!QDir().mkpath(QFileInfo(storeFile).path()))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int reader = data[0] % 5;
    const uint8_t extra = data[0] / 5;
    ++data;
    --size;
    switch (reader) {
    case 0:
        Store(Product() + QStringLiteral("\\KeyPairs"), data, size, true);
        KeypairList();
        break;
    case 1:
        Store(Product(), data, size, false);
        OptionsReader();
        break;
    case 2:
        Store(QString::fromLatin1(SSHRegistryKey), data, size, false);
        Preferences();
        break;
    case 3:
        Store(QString::fromLatin1(SSHRegistryKey), data, size, false);
        KnownHosts(extra);
        break;
    default: {
        // Written beside the store and moved over it, as a writer would.
        QFile file(storeFile + QStringLiteral(".fuzz"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            return 0;
        file.close();
        if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(storeFile).constData()))
            return 0;
        platform::Registry &store = platform::Registry::CurrentUser();
        const QString list = Product() + QStringLiteral("\\KeyPairs");
        store.Apply([&] {
            for (const QString &sub : store.SubKeys(list))
                for (const char *name : {"Path", "PubPath"})
                    if (const auto path = store.ReadString(list + QLatin1Char('\\') + sub, QLatin1String(name)))
                        store.WriteString(list + QLatin1Char('\\') + sub, QLatin1String(name), KeyFile(*path));
        });
        KeypairList();
        OptionsReader();
        Preferences();
        KnownHosts(extra);
        break;
    }
    }
    ERR_clear_error();
    return 0;
}
