// Key file formats, cross-checked against ssh-keygen and puttygen where they
// speak the format, and against fixtures built from the format tables where
// no tool here does.
#include "KeyfileTestSupport.h"

#include "core/Util.h"
#include "protocols/Keyfiles.h"
#include "protocols/Sshbuf.h"
#include "protocols/Sshpubkey.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <openssl/core_names.h>

#include <sys/stat.h>

using namespace keytest;

namespace {

// Checks that key files in several SSH-1 and SSH-2 formats can be read, decrypted and, for some of
// them, written. The tests drive Keypair: set path and pubpath, call ReadSsh2File or ReadSsh1File,
// then Decrypt or DecryptPrivate, and compare the resulting key. Reference data come from
// ssh-keygen and puttygen run through RunTool, or from bytes assembled here with sshbuf and
// EncryptBlock. The fixture supplies a temporary folder and a scripted user whose question count
// and messages add up over a test, so they are reset before a step that compares them.
const QString SshKeygen = "/usr/bin/ssh-keygen";
const QString Puttygen = "/usr/bin/puttygen";

// Lets unique_ptr release a BIGNUM through BN_free, so a number fetched from a key is freed at the
// end of its scope, also when a failed ASSERT leaves the test early.
struct BnDel {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;

// A file that cannot be opened gives an empty array, just as an empty file does, so callers notice
// a failure by what they compare the content with.
QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The ASSERT needs a function returning void and leaves this helper alone, so the calling test
// goes on after a failure. The data are on disk on return because the QFile closes as it goes out
// of scope.
void WriteFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// The Base64 blob of a one-line public key ("type blob comment").
QByteArray BlobOfOneLine(const QByteArray &line)
{
    // "ssh-rsa AAAA user@host" splits into three fields and the second is decoded. A line with
    // fewer than two fields gives an empty array, so the index is never out of range.
    const QList<QByteArray> parts = line.trimmed().split(' ');
    return parts.size() >= 2 ? QByteArray::fromBase64(parts[1]) : QByteArray();
}

// Gives -1 when the file cannot be examined, which no real mode equals.
int FileMode(const QString &path)
{
    struct stat st {};
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600, the value the
    // tests compare with.
    return int(st.st_mode & 0777);
}

// Encrypts without padding, so data must already be whole cipher blocks and the result has the
// same length. An empty iv is passed on as null, which suits ECB; the key must have the length the
// cipher expects, since no length is handed to OpenSSL.
QByteArray EncryptBlock(const char *cipher, const QByteArray &key, const QByteArray &iv, const QByteArray &data)
{
    const EVP_CIPHER *c = FetchKeyCipher(cipher);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    QByteArray out(data.size() + 32, '\0');
    int a = 0, b = 0;
    EVP_EncryptInit_ex2(ctx, c, reinterpret_cast<const unsigned char *>(key.constData()),
                        iv.isEmpty() ? nullptr : reinterpret_cast<const unsigned char *>(iv.constData()), nullptr);
    // Must follow the init call, which sets up the context. With padding left on, a full extra
    // block would be added to data that already end on a block boundary.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &a,
                      reinterpret_cast<const unsigned char *>(data.constData()), int(data.size()));
    // The final call writes behind the bytes the update produced, and a + b is then the true
    // length, to which the oversized buffer is cut.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(a + b);
    return out;
}

// Returns the 16 raw digest bytes, not hex, because the callers use them directly as cipher key
// material.
QByteArray Md5(const QByteArray &d)
{
    unsigned char out[16];
    unsigned int n = 0;
    EVP_Digest(d.constData(), size_t(d.size()), out, &n, EVP_md5(), nullptr);
    return QByteArray(reinterpret_cast<char *>(out), 16);
}

// Big-endian bytes with no sign byte and no leading zeros: 65537 gives 01 00 01. Callers that need
// a fixed width must pad on the left themselves.
QByteArray Unsigned(const BIGNUM *bn)
{
    QByteArray b(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char *>(b.data()));
    return b;
}

// BN_bn2dec allocates the text, so it is copied into the array before being released with
// OpenSSL's own free function.
QByteArray Dec(const BIGNUM *bn)
{
    char *text = BN_bn2dec(bn);
    const QByteArray out(text);
    OPENSSL_free(text);
    return out;
}

// Writes a number as a 32-bit count of bits, not bytes, followed by its magnitude. For 65537 that
// is the count 17 and then the three bytes 01 00 01.
void PutBits32(sshbuf &b, const BIGNUM *bn)
{
    b.PutUint32(uint32_t(BN_num_bits(bn)));
    b.PutRaw(Unsigned(bn));
}

// Google Test builds a new fixture for every test, so the folder, the scripted answers and the
// file counter start afresh. The pass phrase cache is not a member and therefore has to be emptied
// in SetUp, or an earlier test's entry could stand in for a question.
class KeyfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ClearPassphraseCache();
    }
    QString P(const QString &name) const { return dir.filePath(name); }
    // puttygen takes pass phrases from files, so the text goes into one with a line end. The
    // counter gives each call its own name, pass-1, pass-2 and so on, and an empty text still
    // makes a file holding one line end.
    QString PassFile(const QString &text)
    {
        const QString path = P("pass-" + QString::number(++passFiles));
        WriteFile(path, text.toUtf8() + "\n");
        return path;
    }

    QTemporaryDir dir;
    ScriptedInteractor ui;
    int passFiles = 0;
};

} // namespace

// ssh-keygen makes the keys, and our reader must agree with its .pub file on type, comment and
// blob before decryption. The signature check afterwards shows that the decrypted private half
// belongs to that public key.
TEST_F(KeyfileTest, OpenSshPemKeysFromSshKeygenLoadDecryptAndSign)
{
    struct Case {
        const char *type;
        const char *pass;
    } cases[] = {{"rsa", "correct horse"}, {"rsa", ""}, {"dsa", "Pa55-word"}};
    for (const Case &c : cases) {
        // *c.pass is the first character, zero for an empty pass phrase, so the cases become
        // id_rsa_enc, id_rsa_plain and id_dsa_enc and never overwrite one another.
        const QString key = P(QString("id_%1_%2").arg(c.type).arg(*c.pass ? "enc" : "plain"));
        // The QString makes this a comparison of text rather than of pointers. "-m PEM" is needed
        // because newer ssh-keygen releases write their own OpenSSH container by default.
        ASSERT_FALSE(RunTool(SshKeygen, {"-q", "-t", c.type, "-b", c.type == QString("rsa") ? "2048" : "1024", "-m",
                                     "PEM", "-N", c.pass, "-C", "user@host", "-f", key})
                         .isNull());

        Keypair k;
        k.path = key;
        // PEM has no place for the comment, so the reader can get it only from the public file
        // named here.
        k.pubpath = key + ".pub";
        ASSERT_EQ(k.ReadSsh2File(&ui, true), 0) << c.type;
        EXPECT_EQ(k.fileFormat, KeyFileFormat::Pem);
        // The type numbers used throughout are 0 for an SSH-1 RSA key, 1 for SSH-2 RSA and 2 for
        // DSA.
        EXPECT_EQ(k.type, QString(c.type) == "rsa" ? 1 : 2);
        EXPECT_EQ(k.comment, "user@host");
        EXPECT_EQ(k.publicBlob, BlobOfOneLine(ReadFile(key + ".pub")));

        if (*c.pass) {
            // The wrong answer must lead to a second question and not to failure, hence a count of
            // exactly two.
            ui.answers = {{0, "wrong"}, {0, c.pass}};
            ASSERT_EQ(k.Decrypt(&ui, "N/A", nullptr), 0);
            EXPECT_EQ(ui.asked, 2);
        } else {
            ui.asked = 0;
            ASSERT_EQ(k.Decrypt(&ui, "N/A", nullptr), 0);
            EXPECT_EQ(ui.asked, 0) << "an unencrypted key needs no pass phrase";
        }
        // The DSA case that follows the plain one expects two questions again, so the count has to
        // return to zero between cases.
        ui.asked = 0;
        // The public key is taken from ssh-keygen's file and not from k; otherwise the check would
        // compare our reader with itself.
        EVP_PKEY *pub = PublicFromBlob(BlobOfOneLine(ReadFile(key + ".pub")));
        EXPECT_TRUE(SignatureVerifies(k.key, pub)) << c.type;
        EVP_PKEY_free(pub);
    }
}

// Writes a generated key, then lets ssh-keygen and our own reader load the result. Agreement of
// both guards against a writer and reader that share the same mistake.
TEST_F(KeyfileTest, PemFilesWeWriteAreReadBySshKeygen)
{
    for (const char *type : {"rsa", "dsa"}) {
        for (const char *pass : {"s3cret phrase", ""}) {
            EVP_PKEY *gen = QString(type) == "rsa" ? NewRsaKey(2048) : NewDsaKey(1024);
            ASSERT_NE(gen, nullptr);
            const QString key = P(QString("ours_%1_%2").arg(type).arg(*pass ? "enc" : "plain"));
            // An older file in its place must be replaced, not appended to.
            WriteFile(key, "old content that is longer than nothing");
            // An SSH-1 key goes in the first argument and an SSH-2 key in the second, the other
            // being null. The comment ends in a two-byte UTF-8 character, to show that text
            // outside ASCII survives the round trip.
            Keypair k(nullptr, gen, key + ".pub", key, EVP_PKEY_get_bits(gen), "comment \xc3\xa9", KeyFileFormat::Pem,
                      KeyTypeOf(gen));
            ASSERT_EQ(k.Write(&ui, true, pass), 0);
            EXPECT_EQ(FileMode(key), 0600);

            const QByteArray pem = ReadFile(key);
            EXPECT_TRUE(pem.startsWith(QString("-----BEGIN %1 PRIVATE KEY-----").arg(QString(type).toUpper()).toLatin1()));
            // The DEK-Info header names the cipher of an encrypted PEM file, so it must be there
            // with a pass phrase and absent without one.
            EXPECT_EQ(pem.contains("DEK-Info: DES-EDE3-CBC"), *pass != 0);

            // ssh-keygen derives the public key from our private file, and
            // converts our RFC 4716 public file; both give our blob.
            const QByteArray derived = RunTool(SshKeygen, {"-y", "-P", pass, "-f", key});
            ASSERT_FALSE(derived.isNull()) << type << pass;
            EXPECT_EQ(BlobOfOneLine(derived), k.publicBlob);
            const QByteArray converted = RunTool(SshKeygen, {"-i", "-m", "RFC4716", "-f", key + ".pub"});
            ASSERT_FALSE(converted.isNull());
            EXPECT_EQ(BlobOfOneLine(converted), k.publicBlob);
            EXPECT_TRUE(ReadFile(key + ".pub").contains("Comment: \"comment \xc3\xa9\"\r\n"));

            // And our own reader takes them back.
            Keypair back;
            back.path = key;
            back.pubpath = key + ".pub";
            ASSERT_EQ(back.ReadSsh2File(&ui, true), 0);
            EXPECT_EQ(back.comment, QString::fromUtf8("comment \xc3\xa9"));
            // Handing the phrase to Decrypt directly replaces the question. For the plain file
            // this is a pointer to an empty string, which must be accepted like a null pointer.
            QString given = pass;
            ASSERT_EQ(back.Decrypt(&ui, "N/A", &given), 0);
            // EVP_PKEY_eq can also return negative values, for instance for keys of different
            // types, so the result is compared with 1 and not merely tested for being non-zero.
            EXPECT_EQ(EVP_PKEY_eq(back.key, gen), 1);
        }
    }
}

// Reads public files on their own, with no private key involved: the RFC 4716 form and the
// one-line form must give the same blob, and the type and size must follow from it.
TEST_F(KeyfileTest, Rfc4716AndOneLinePublicFilesFromSshKeygen)
{
    const QString key = P("id_conv");
    ASSERT_FALSE(RunTool(SshKeygen, {"-q", "-t", "rsa", "-b", "1024", "-m", "PEM", "-N", "", "-C", "c1", "-f", key}).isNull());
    const QByteArray rfc = RunTool(SshKeygen, {"-e", "-f", key + ".pub"});
    ASSERT_FALSE(rfc.isNull());
    WriteFile(P("conv.rfc"), rfc);
    const QByteArray blob = BlobOfOneLine(ReadFile(key + ".pub"));

    Keypair a;
    a.pubpath = P("conv.rfc");
    ASSERT_EQ(a.ReadPublicKeyFile(), 0);
    EXPECT_EQ(a.publicBlob, blob);
    EXPECT_EQ(a.bits, 1024);
    EXPECT_EQ(a.type, 1);

    // "pubpath.pub" is preferred when it exists.
    Keypair b;
    // The private key exists under this very name, so the test proves that the ".pub" neighbour
    // wins, and that pubpath is changed to the file really read.
    b.pubpath = key;
    ASSERT_EQ(b.ReadPublicKeyFile(), 0);
    EXPECT_EQ(b.pubpath, key + ".pub");
    EXPECT_EQ(b.comment, "c1");

    // Without the second blank the file gives no comment.
    WriteFile(P("nocomment.pub"), "ssh-rsa " + blob.toBase64() + "\n");
    Keypair c;
    c.pubpath = P("nocomment.pub");
    ASSERT_EQ(c.ReadPublicKeyFile(), 0);
    EXPECT_TRUE(c.comment.isEmpty());
    EXPECT_EQ(c.publicBlob, blob);

    // The three inputs stop at different points: no second field, a second field that is not
    // Base64, and a dashed line that opens no known format. All are reported as NotKeyFile.
    for (const QByteArray &bad : {QByteArray("ssh-rsa"), QByteArray("ssh-rsa !!!! x"), QByteArray("---- junk\n")}) {
        WriteFile(P("bad.pub"), bad);
        Keypair d;
        d.pubpath = P("bad.pub");
        EXPECT_EQ(d.ReadPublicKeyFile(), KeyReadResult::NotKeyFile) << bad.constData();
    }
}

TEST_F(KeyfileTest, PuttyPpkFromPuttygenLoadsWithItsPassPhraseOnly)
{
    for (const char *type : {"rsa", "dsa"}) {
        for (const char *pass : {"p4ss Phrase", ""}) {
            const QString key = P(QString("putty_%1_%2.ppk").arg(type).arg(*pass ? "enc" : "plain"));
            // Version 2 is requested because recent puttygen releases write version 3 by default,
            // while the files handled here start with "PuTTY-User-Key-File-2".
            QStringList args{"-t", type, "-b", "1024", "-C", "putty comment", "--ppk-param", "version=2", "-o", key};
            args << "--new-passphrase" << PassFile(pass); // an empty one writes no encryption
            ASSERT_FALSE(RunTool(Puttygen, args).isNull()) << type;
            // puttygen prints the public key as one line, which gives a blob to compare that did
            // not pass through our reader.
            QStringList listArgs{key, "-L"};
            listArgs << "--old-passphrase" << PassFile(pass);
            const QByteArray oneLine = RunTool(Puttygen, listArgs);
            ASSERT_FALSE(oneLine.isNull());

            Keypair k;
            k.path = key;
            ASSERT_EQ(k.ReadSsh2File(&ui, true), 0);
            EXPECT_EQ(k.fileFormat, KeyFileFormat::Putty);
            EXPECT_EQ(k.type, QString(type) == "rsa" ? 1 : 2);
            EXPECT_EQ(k.comment, "putty comment");
            EXPECT_EQ(k.publicBlob, BlobOfOneLine(oneLine));

            const QString wrong = "not it", right = pass;
            if (*pass) {
                // DecryptPrivate returns a positive value on success and 0 when the pass phrase is
                // absent or does not fit; a negative value means the data cannot be used. A null
                // pointer stands for no pass phrase at all.
                EXPECT_EQ(k.DecryptPrivate(nullptr), 0);
                EXPECT_EQ(k.DecryptPrivate(&wrong), 0) << "the MAC refuses a wrong pass phrase";
                EXPECT_GT(k.DecryptPrivate(&right), 0);
            } else {
                EXPECT_EQ(k.DecryptPrivate(&wrong), 0) << "a file without encryption takes no pass phrase";
                EXPECT_GT(k.DecryptPrivate(nullptr), 0);
            }
            EVP_PKEY *pub = PublicFromBlob(k.publicBlob);
            EXPECT_TRUE(SignatureVerifies(k.key, pub)) << type << pass;
            EVP_PKEY_free(pub);
        }
    }
}

// The reverse of the test above: we write and puttygen loads. Our reader then takes the same file
// back, and the result is compared with the generated key.
TEST_F(KeyfileTest, PpkFilesWeWriteAreReadByPuttygen)
{
    for (const char *type : {"rsa", "dsa"}) {
        for (const char *pass : {"Tr1cky pass", ""}) {
            EVP_PKEY *gen = QString(type) == "rsa" ? NewRsaKey(1024) : NewDsaKey(1024);
            const QString key = P(QString("ours_%1_%2.ppk").arg(type).arg(*pass ? "enc" : "plain"));
            Keypair k(nullptr, gen, key + ".pub", key, 1024, "my key", KeyFileFormat::Putty, KeyTypeOf(gen));
            ASSERT_EQ(k.Write(&ui, true, pass), 0);
            EXPECT_EQ(FileMode(key), 0600);
            const QByteArray text = ReadFile(key);
            EXPECT_TRUE(text.startsWith(QByteArray("PuTTY-User-Key-File-2: ") + (QString(type) == "rsa" ? "ssh-rsa" : "ssh-dss")));
            EXPECT_TRUE(text.contains(*pass ? "Encryption: aes256-cbc\n" : "Encryption: none\n"));

            // puttygen checks the MAC (made with "none" for a plain file) and
            // the key's consistency when it loads the file.
            QStringList args{key, "-O", "public-openssh"};
            if (*pass)
                args << "--old-passphrase" << PassFile(pass);
            QByteArray err;
            const QByteArray pub = RunTool(Puttygen, args, &err);
            ASSERT_FALSE(pub.isNull()) << type << pass << err.constData();
            EXPECT_EQ(BlobOfOneLine(pub), k.publicBlob);

            Keypair back;
            back.path = key;
            ASSERT_EQ(back.ReadSsh2File(&ui, true), 0);
            QString given = pass;
            ASSERT_EQ(back.Decrypt(&ui, "N/A", &given), 0);
            EXPECT_EQ(EVP_PKEY_eq(back.key, gen), 1);
        }
    }
}

// Goes through the SSH-1 format in both directions: a puttygen file is read and decrypted, then
// the same Keypair is written under new names for puttygen to load.
TEST_F(KeyfileTest, Ssh1KeysFromAndForPuttygen)
{
    const QString theirs = P("rsa1key");
    ASSERT_FALSE(RunTool(Puttygen, {"-t", "rsa1", "-b", "1024", "-C", "ssh1 comment", "--new-passphrase",
                                PassFile("one pass"), "-o", theirs})
                     .isNull());
    // A ".pub" path finds the private file beside it.
    Keypair k;
    k.path = theirs + ".pub";
    ASSERT_EQ(k.ReadSsh1File(&ui, true), 0);
    EXPECT_EQ(k.path, theirs);
    EXPECT_EQ(k.type, 0);
    EXPECT_EQ(k.bits, 1024);
    EXPECT_EQ(k.encryptionKind, KeyEncryption::Ssh1TripleDes);
    EXPECT_EQ(k.comment, "ssh1 comment");
    const QString wrong = "nope", right = "one pass";
    EXPECT_EQ(k.DecryptPrivate(&wrong), 0);
    ASSERT_GT(k.DecryptPrivate(&right), 0);
    // The public key is rebuilt from the modulus and exponent alone, so a signature made with the
    // decrypted key verifies against it only if the private exponent fits them.
    Bn n(GetKeyNumber(k.ssh1Key, OSSL_PKEY_PARAM_RSA_N)), e(GetKeyNumber(k.ssh1Key, OSSL_PKEY_PARAM_RSA_E));
    EVP_PKEY *pub = MakeRsaKey(n.get(), e.get());
    EXPECT_TRUE(SignatureVerifies(k.ssh1Key, pub));
    EVP_PKEY_free(pub);

    // Written back by us (new pass phrase, then none), puttygen loads it and
    // finds the same public key.
    k.decrypted = true;
    for (const char *pass : {"new pass", ""}) {
        k.path = P(QString("ours_rsa1_%1").arg(*pass ? "enc" : "plain"));
        k.pubpath = k.path + ".pub";
        ASSERT_EQ(k.Write(&ui, true, pass), 0);
        EXPECT_EQ(FileMode(k.path), 0600);
        QStringList args{k.path, "-O", "public"};
        if (*pass)
            args << "--old-passphrase" << PassFile(pass);
        QByteArray err;
        const QByteArray line = RunTool(Puttygen, args, &err);
        ASSERT_FALSE(line.isNull()) << err.constData();
        // The SSH-1 public line holds decimal fields: bit count, exponent, modulus, then the
        // comment. That is why f[1] is compared with e and f[2] with n.
        const QList<QByteArray> f = line.trimmed().split(' ');
        ASSERT_GE(f.size(), 3);
        EXPECT_EQ(f[1], Dec(e.get()));
        EXPECT_EQ(f[2], Dec(n.get()));
        // Our public file must match puttygen's output byte for byte, including the comment and
        // the line end.
        EXPECT_EQ(ReadFile(k.pubpath), line);

        Keypair back;
        back.path = k.path;
        ASSERT_EQ(back.ReadSsh1File(&ui, true), 0);
        EXPECT_EQ(back.encryptionKind, *pass ? KeyEncryption::Ssh1TripleDes : KeyEncryption::None);
        QString given = pass;
        // The plain file gets a null pointer, the encrypted one the pass phrase it was written
        // with.
        ASSERT_EQ(back.Decrypt(&ui, "N/A", *pass ? &given : nullptr), 0);
        EXPECT_EQ(EVP_PKEY_eq(back.ssh1Key, k.ssh1Key), 1);
    }
}

TEST_F(KeyfileTest, VanDykeSsh1Fixture)
{
    // The encrypted private part is the SSH-1 file's; only the header
    // differs: a 40-byte magic, a 16-bit bit count and a bare modulus.
    EVP_PKEY *gen = NewRsaKey(1024);
    // Written only to obtain an encrypted private part. Reading does not decrypt, so
    // read.privatePart still holds the encrypted bytes that are copied into the fixture below.
    Keypair ours(gen, nullptr, QString(), P("plain1"), 1024, "vd1", KeyFileFormat::Ssh1, 0);
    ASSERT_EQ(ours.Write(&ui, true, "vd pass"), 0);
    Keypair read;
    read.path = P("plain1");
    ASSERT_EQ(read.ReadSsh1File(&ui, true), 0);
    Bn n(GetKeyNumber(gen, "n")), e(GetKeyNumber(gen, "e"));
    sshbuf file;
    // The length 40 takes in the line feed but not the terminating zero of the literal; the zero
    // byte of the header is written separately next.
    file.PutRaw("VANDYKE SSH PRIVATE KEY FILE FORMAT 1.1\n", 40);
    file.PutByte(0);
    // 0x0400 is 1024. The modulus that follows has no count of its own, so a reader must work out
    // its 1024 / 8 = 128 bytes from this field.
    const uint8_t bits[2] = {0x04, 0x00};
    file.PutRaw(bits, 2);
    file.PutRaw(Unsigned(n.get()));
    const int eBits = BN_num_bits(e.get());
    // The exponent, unlike the modulus, has its own 16-bit bit count: 65537 would give 00 11 and
    // then 01 00 01.
    const uint8_t eCount[2] = {uint8_t(eBits >> 8), uint8_t(eBits)};
    file.PutRaw(eCount, 2);
    file.PutRaw(Unsigned(e.get()));
    file.PutString("vandyke one", -1);
    file.PutRaw(read.privatePart);
    WriteFile(P("vd1"), file.ToByteArray());

    Keypair k;
    k.path = P("vd1");
    ASSERT_EQ(k.ReadSsh1File(&ui, true), 0);
    EXPECT_EQ(k.fileFormat, KeyFileFormat::VanDykeSsh1);
    EXPECT_EQ(k.encryptionKind, KeyEncryption::Ssh1TripleDes);
    EXPECT_EQ(k.bits, 1024);
    EXPECT_EQ(k.comment, "vandyke one");
    ui.answers = {{0, "vd pass"}};
    ASSERT_EQ(k.Decrypt(&ui, "u", nullptr), 0);
    EXPECT_EQ(EVP_PKEY_eq(k.ssh1Key, gen), 1);
    EXPECT_EQ(k.Write(&ui, true, "x"), -5) << "this format is read only";
}

// Covers a target folder that does not exist and then a successful write. The whole message list
// is compared, so a second message would fail the test as well.
TEST_F(KeyfileTest, AFailedWriteTellsTheUserAndLeavesNoFile)
{
    EVP_PKEY *gen = NewRsaKey(1024);
    const QString key = P("missing-folder/key");
    Keypair k(nullptr, gen, QString(), key, 1024, "c", KeyFileFormat::Pem, 1);
    ui.messages.clear();
    EXPECT_EQ(k.Write(&ui, true, "pass"), -1);
    EXPECT_EQ(ui.messages,
              QStringList{"Failed to open private key file for writing.  The key will not be written."});
    EXPECT_FALSE(QFileInfo::exists(key));
    // No temporary file is left behind beside a file that could be written.
    k.path = P("written");
    ASSERT_EQ(k.Write(&ui, true, "pass"), 0);
    // No public path was given to k, so the private key must be the sole file listed; a leftover
    // from the writing would show up as a second entry.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"written"});
}

// Builds the encrypted container from the inside out: the numbers, a padded and length-prefixed
// body, the 3DES encryption, then the outer header and Base64 lines. Both key types also run once
// with a false total length.
TEST_F(KeyfileTest, CommercialSsh2EncryptedFixture)
{
    for (int type : {1, 2}) {
        EVP_PKEY *gen = type == 1 ? NewRsaKey(1024) : NewDsaKey(1024);
        sshbuf numbers;
        // The returned Bn owns the number and lives until the end of the full expression, long
        // enough for PutBits32 to read it through get().
        auto num = [&](const char *name) { return Bn(GetKeyNumber(gen, name)); };
        if (type == 1) {
            // The numbers carry no names in the file, so this order is what identifies them to the
            // reader.
            for (const char *name : {"e", "d", "n", "rsa-coefficient1", "rsa-factor1", "rsa-factor2"})
                PutBits32(numbers, num(name).get());
        } else {
            numbers.PutUint32(0);
            for (const char *name : {"p", "g", "q", "pub", "priv"})
                PutBits32(numbers, num(name).get());
        }
        QByteArray plain = numbers.ToByteArray();
        QByteArray body;
        // Reserves the length word, which is known only after padding. With 10 bytes of numbers
        // the body grows from 14 to 16, and the stored length is 16 - 4 = 12, so it counts the
        // padding too.
        body.append(4, '\0');
        body += plain;
        while (body.size() % 8)
            body.append('\0');
        const uint32_t l = uint32_t(body.size() - 4);
        body[0] = char(l >> 24);
        body[1] = char(l >> 16);
        body[2] = char(l >> 8);
        body[3] = char(l);
        const QByteArray pass = "com pass";
        // 3DES needs 24 key bytes and MD5 yields 16, so a second digest over the pass phrase and
        // the first digest supplies the remaining 8.
        const QByteArray k1 = Md5(pass), k2 = Md5(pass + k1);
        const QByteArray enc = EncryptBlock("DES-EDE3-CBC", k1 + k2.left(8), QByteArray(8, '\0'), body);

        for (bool lie : {false, true}) {
            sshbuf data;
            data.PutUint32(0x3F6FF9EB);
            data.PutUint32(0); // total, filled below
            data.PutString(type == 1 ? "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}"
                                     : "dl-modp{sign{dsa-nist-sha1},dh{plain}}",
                           -1);
            data.PutString("3des-cbc", -1);
            data.PutUint32(uint32_t(enc.size()));
            data.PutRaw(enc);
            // The total covers the whole container, including the magic and the total field
            // itself, so it is taken after everything has been put. The lying variant claims one
            // byte more than is there.
            const uint32_t total = data.GetLength() + (lie ? 1 : 0);
            const uint8_t t[4] = {uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8), uint8_t(total)};
            QByteArray wire = data.ToByteArray();
            // Overwrites bytes 4 to 7, the placeholder straight after the four-byte magic, without
            // changing the length.
            wire.replace(4, 4, reinterpret_cast<const char *>(t), 4);
            const QString key = P(QString("com%1%2").arg(type).arg(lie));
            // The backslash at the line end continues the Comment header, so its second line must
            // not be taken for Base64.
            WriteFile(key, "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"a long \\\ncomment\"\n"
                               + Base64Lines(wire, 70, "\n") + "---- END SSH2 ENCRYPTED PRIVATE KEY ----\n");
            Keypair k;
            k.path = key;
            const int r = k.ReadSsh2File(&ui, true);
            if (lie) {
                EXPECT_EQ(r, KeyReadResult::NotKeyFile) << "total length differs from the data";
                continue;
            }
            ASSERT_EQ(r, 0);
            EXPECT_EQ(k.fileFormat, KeyFileFormat::SshCom);
            EXPECT_EQ(k.type, type) << "typed from the key type name without a public file";
            const QString wrong = "x", right = QString(pass);
            EXPECT_EQ(k.DecryptPrivate(&wrong), 0);
            ASSERT_GT(k.DecryptPrivate(&right), 0);
            EXPECT_EQ(EVP_PKEY_eq(k.key, gen), 1);
            EXPECT_TRUE(SignatureVerifies(k.key, gen));
        }
        EVP_PKEY_free(gen);
    }
}

// Builds a container for both key types, once unencrypted and once naming Twofish. For RSA the
// private part holds neither modulus nor public exponent, so the reader must take them from the
// public file written beside it.
TEST_F(KeyfileTest, VanDykeSsh2Fixture)
{
    for (int type : {1, 2}) {
        EVP_PKEY *gen = type == 1 ? NewRsaKey(1024) : NewDsaKey(1024);
        sshbuf priv;
        auto put = [&](const char *name) {
            Bn bn(GetKeyNumber(gen, name));
            priv.PutMpint(bn.get());
        };
        if (type == 1)
            for (const char *name : {"d", "rsa-factor1", "rsa-factor2", "rsa-coefficient1"})
                put(name);
        else
            for (const char *name : {"p", "g", "q", "pub", "priv"})
                put(name);
        for (const char *cipher : {"none", "twofish-cbc"}) {
            sshbuf data;
            data.PutUint32(1);
            data.PutString("x", -1);
            data.PutString(cipher, -1);
            data.PutString("", 0);
            // This length covers the type string and the numbers: four bytes of string length plus
            // the seven characters of "ssh-rsa" or "ssh-dsa" make 11.
            data.PutUint32(11 + priv.GetLength());
            data.PutString(type == 1 ? "ssh-rsa" : "ssh-dsa", -1);
            data.PutRaw(priv.GetData(), int(priv.GetLength()));
            const QString key = P(QString("vd%1%2").arg(type).arg(cipher));
            // The Base64 lines end in CR LF and the header lines in LF alone, so the reader has to
            // cope with both in one file.
            WriteFile(key, "---- BEGIN VANDYKE SSH2 PRIVATE KEY ----\nSubject: me\n" + Base64Lines(data.ToByteArray(), 64, "\r\n")
                               + "---- END VANDYKE SSH2 PRIVATE KEY ----\n");
            sshbuf blob;
            PutPublicKeyBlob(blob, gen, type);
            WriteFile(key + ".pub", QByteArray(type == 1 ? "ssh-rsa " : "ssh-dss ") + blob.ToByteArray().toBase64()
                                        + " vandyke key\n");
            Keypair k;
            k.path = key;
            k.pubpath = key;
            ASSERT_EQ(k.ReadSsh2File(&ui, true), 0);
            EXPECT_EQ(k.fileFormat, KeyFileFormat::VanDykeSsh2);
            EXPECT_EQ(k.comment, "vandyke key");
            if (QByteArray(cipher) == "none") {
                ASSERT_EQ(k.Decrypt(&ui, "u", nullptr), 0);
                EXPECT_EQ(EVP_PKEY_eq(k.key, gen), 1);
            } else {
                // No decryptor for Twofish: refused at once, nothing asked.
                ui.asked = 0;
                // Decrypt returns 0 on success, so refusal shows as a negative value, and the key
                // must not be marked as decrypted.
                EXPECT_LT(k.Decrypt(&ui, "u", nullptr), 0);
                EXPECT_EQ(ui.asked, 0);
                EXPECT_FALSE(k.decrypted);
            }
        }
        EVP_PKEY_free(gen);
    }
}

// The private file is a Blowfish-encrypted check block and private exponent; modulus, public
// exponent and comment come from a decimal text file. The later parts shorten the private data and
// then remove a public field.
TEST_F(KeyfileTest, OlderOwnFormatFixtureAndShortFiles)
{
    EVP_PKEY *gen = NewRsaKey(1024);
    Bn n(GetKeyNumber(gen, "n")), e(GetKeyNumber(gen, "e")), d(GetKeyNumber(gen, "d"));
    const QByteArray pass = "old pass";
    // The 16 digest bytes serve directly as the Blowfish key.
    const QByteArray bfKey = Md5(pass);
    // Zeros are added in front because the number is big-endian: 127 bytes become 128 with the
    // same value, where zeros behind would multiply it.
    QByteArray dBytes = Unsigned(d.get());
    while (dBytes.size() % 8)
        dBytes.prepend('\0');
    // Exactly one 8-byte Blowfish block, so the exponent starts on a block boundary.
    const QByteArray check = QByteArray::fromHex("5a3c5a3c01020304");
    // The line feed is added after encryption, so the file is one byte longer than a whole number
    // of blocks and the reader must allow for that.
    const QByteArray file = EncryptBlock("BF-ECB", bfKey, QByteArray(), check + dBytes) + QByteArray(1, '\n');
    WriteFile(P("legacy.cvk"), file);
    // Three blanks before the comment and a CR LF behind it must both be gone from the comment
    // that is read.
    WriteFile(P("legacy.pub"), "1024 " + Dec(e.get()) + " " + Dec(n.get()) + "   my old key\r\n");

    Keypair k;
    k.path = P("legacy.pub"); // the .cvk beside it is found
    ASSERT_EQ(k.ReadSsh1File(&ui, true), 0);
    EXPECT_EQ(k.path, P("legacy.cvk"));
    EXPECT_EQ(k.pubpath, P("legacy.pub"));
    EXPECT_EQ(k.fileFormat, KeyFileFormat::OldOwn);
    EXPECT_EQ(k.comment, "my old key");
    EXPECT_EQ(k.bits, 1024);
    const QString wrong = "bad", right = QString(pass);
    EXPECT_EQ(k.DecryptPrivate(nullptr), 0);
    EXPECT_EQ(k.DecryptPrivate(&wrong), 0);
    ASSERT_GT(k.DecryptPrivate(&right), 0);
    EXPECT_TRUE(SignatureVerifies(k.ssh1Key, gen));
    EXPECT_EQ(k.Write(&ui, true, "x"), -5);

    // Files whose length is not whole blocks are decrypted only as far as
    // they reach (the old decryptor wrote whole blocks past the end).
    for (int cut : {1, 3, 7, 8, 9, 12}) {
        Keypair s;
        s.path = P("legacy.cvk");
        s.pubpath = P("legacy.pub");
        ASSERT_EQ(s.ReadSsh1File(&ui, true), 0);
        s.privatePart.chop(cut);
        // A shortened part may fail or may still decrypt; what counts is that the call returns and
        // stays within the data.
        EXPECT_LE(s.DecryptPrivate(&right), 1) << cut;
    }
    Keypair tiny;
    tiny.path = P("legacy.cvk");
    tiny.pubpath = P("legacy.pub");
    ASSERT_EQ(tiny.ReadSsh1File(&ui, true), 0);
    // Only the check block remains. The pass phrase is right but there is no exponent, so the
    // result is negative and not the 0 of a wrong phrase.
    tiny.privatePart = tiny.privatePart.left(8);
    EXPECT_LT(tiny.DecryptPrivate(&right), 0);

    // A missing field in the public file.
    WriteFile(P("half.pub"), "1024 65537\n");
    WriteFile(P("half.cvk"), file);
    Keypair h;
    h.path = P("half.cvk");
    h.pubpath = P("half.pub");
    // The modulus is absent from the public file, so reading fails on that account although the
    // private file is complete.
    EXPECT_EQ(h.ReadSsh1File(&ui, true), KeyReadResult::PublicUnreadable);
    EVP_PKEY_free(gen);
}

// Separates the reading errors: CannotOpen when there is no file, NotKeyFile when nothing is
// recognised, and Damaged when the first line names a known format but the rest does not hold up.
TEST_F(KeyfileTest, ReadersRefuseWhatTheyCannotOpenOrRecognise)
{
    Keypair missing;
    missing.path = P("nowhere");
    ui.messages.clear();
    EXPECT_EQ(missing.ReadSsh2File(&ui, true), KeyReadResult::CannotOpen);
    EXPECT_EQ(ui.messages, QStringList{"Could not open the specified key pair."});
    EXPECT_EQ(missing.ReadSsh1File(&ui, false), KeyReadResult::CannotOpen);
    EXPECT_EQ(ui.messages.size(), 1) << "no message without show-errors";

    WriteFile(P("junk"), "this is not a key file at all");
    Keypair junk;
    junk.path = P("junk");
    EXPECT_EQ(junk.ReadSsh2File(&ui, true), KeyReadResult::NotKeyFile);

    // Truncated SSH-1 headers and PuTTY files with bad fields.
    const QByteArray ssh1 = QByteArray("SSH PRIVATE KEY FILE FORMAT 1.1\n") + QByteArray::fromHex("0003000000000000040003ff");
    // The header claims 1024 bits (00 00 04 00) and the file ends right after the next count, 03
    // ff, which promises a number of 1023 bits that is not there.
    WriteFile(P("short1"), ssh1);
    Keypair s1;
    s1.path = P("short1");
    EXPECT_EQ(s1.ReadSsh1File(&ui, false), KeyReadResult::Damaged);
    // The first file ends without a MAC line; the second has no public lines and a MAC too short
    // to be one.
    for (const QByteArray &ppk : {QByteArray("PuTTY-User-Key-File-2: ssh-rsa\nPublic-Lines: 1\nAAAA\nPrivate-Lines: 0\n"),
                                  QByteArray("PuTTY-User-Key-File-2: ssh-rsa\nPrivate-MAC: abc\n")}) {
        WriteFile(P("bad.ppk"), ppk);
        Keypair p;
        p.path = P("bad.ppk");
        EXPECT_EQ(p.ReadSsh2File(&ui, false), KeyReadResult::Damaged) << ppk.constData();
    }
    // A key file name that is a ".pub" finds the ".ppk" beside it.
    EVP_PKEY *gen = NewRsaKey(1024);
    Keypair w(nullptr, gen, QString(), P("found.ppk"), 1024, "c", KeyFileFormat::Putty, 1);
    ASSERT_EQ(w.Write(&ui, true, ""), 0);
    Keypair f;
    f.path = P("found.pub");
    EXPECT_EQ(f.ReadSsh2File(&ui, false), 0);
    EXPECT_EQ(f.path, P("found.ppk"));
}

// Writes one key in three formats, plain and encrypted, then opens the whole files and shortened
// copies. Damage must give one message and must not be mistaken for a wrong pass phrase, which
// would ask again.
TEST_F(KeyfileTest, DamagedFilesAreNamedOnceAndOnlyEncryptedOnesAskAPassPhrase)
{
    EVP_PKEY *gen = NewRsaKey(1024);
    // ssh1 decides which constructor argument receives the key, which type it has and which reader
    // is called.
    struct Kind {
        const char *name;
        int format;
        bool ssh1;
    };
    const Kind kinds[] = {{"pem", KeyFileFormat::Pem, false},
                          {"ppk", KeyFileFormat::Putty, false},
                          {"ssh1", KeyFileFormat::Ssh1, true}};
    const QString pass = "Right pass 1";
    for (const Kind &kind : kinds) {
        for (const QString &used : {QString(), pass}) {
            const QString whole = P(QString("%1_%2").arg(kind.name).arg(used.isEmpty() ? "plain" : "enc"));
            // Gives w a reference of its own, so that gen stays usable in the following rounds and
            // until it is freed at the end.
            EVP_PKEY_up_ref(gen);
            Keypair w(kind.ssh1 ? gen : nullptr, kind.ssh1 ? nullptr : gen, whole + ".pub", whole, 1024, "c",
                      kind.format, kind.ssh1 ? KeypairType::Ssh1Rsa : KeypairType::Ssh2Rsa);
            ASSERT_EQ(w.Write(&ui, true, used), 0);
            const QByteArray file = ReadFile(whole);

            // The whole file: a plain one opens without a question, even
            // with a pass phrase cached for it.
            {
                SCOPED_TRACE(whole.toStdString());
                ClearPassphraseCache();
                if (used.isEmpty())
                    CachePassphrase(whole, "left over");
                ui.messages.clear();
                ui.asked = 0;
                // An answer is ready even for the plain file, so an unwanted question would be
                // answered and show up in the count.
                ui.answers = {{InteractorResult::Answered, pass}};
                Keypair k;
                k.path = whole;
                ASSERT_EQ(kind.ssh1 ? k.ReadSsh1File(&ui, true) : k.ReadSsh2File(&ui, true), 0);
                EXPECT_EQ(k.NeedsPassphrase(), !used.isEmpty());
                EXPECT_EQ(k.Decrypt(&ui, "N/A", nullptr), 0);
                EXPECT_EQ(ui.asked, used.isEmpty() ? 0 : 1);
                EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join('|').toStdString();
            }

            // Cut short anywhere past the first line: named as damaged once,
            // at reading or at decryption, and never asked for again.
            for (qsizetype cut : {qsizetype(3), qsizetype(40), file.size() / 2, file.size() - 120}) {
                const QString path = P("cut");
                // The same path is rewritten for every cut, which is why the cache is emptied
                // again below: an entry for an earlier copy would apply to this one.
                WriteFile(path, file.left(file.size() - cut));
                SCOPED_TRACE(QString("%1 less %2").arg(whole).arg(cut).toStdString());
                ClearPassphraseCache();
                ui.messages.clear();
                ui.asked = 0;
                // Two answers are supplied though at most one may be used, so a repeated question
                // raises the count instead of running out of answers.
                ui.answers = {{InteractorResult::Answered, pass}, {InteractorResult::Answered, pass}};
                Keypair k;
                k.path = path;
                // Uses the intact public file, so the damage can come only from the shortened
                // private one.
                k.pubpath = whole + ".pub";
                int r = kind.ssh1 ? k.ReadSsh1File(&ui, true) : k.ReadSsh2File(&ui, true);
                // Some cuts are noticed while reading and others only when decrypting; either way
                // the final result must be Damaged.
                if (r == 0)
                    r = k.Decrypt(&ui, "N/A", nullptr);
                EXPECT_EQ(r, KeyReadResult::Damaged);
                EXPECT_LE(ui.asked, used.isEmpty() ? 0 : 1);
                // An ASSERT, since the next line indexes the first message and needs it to exist.
                ASSERT_EQ(ui.messages.size(), 1);
                EXPECT_EQ(ui.messages[0], QString("The key file \"%1\" is damaged and cannot be used.").arg(path));
            }
        }
    }

    // An SSH-1 key whose bit count does not fit its modulus.
    EVP_PKEY_up_ref(gen);
    Keypair w(gen, nullptr, P("bits.pub"), P("bits"), 1024, "c", KeyFileFormat::Ssh1, KeypairType::Ssh1Rsa);
    ASSERT_EQ(w.Write(&ui, true, ""), 0);
    QByteArray file = ReadFile(P("bits"));
    // The claims are 4294967295, 0 and 2048 bits, while the modulus really has 1024.
    for (const QByteArray &claimed : {QByteArray::fromHex("ffffffff"), QByteArray::fromHex("00000000"),
                                      QByteArray::fromHex("00000800")}) {
        // Offset 38 follows the 32-byte magic line, a zero byte, the cipher byte and four further
        // bytes. Four bytes replace four, so the rest of the file stays in place and each claim
        // overwrites the one before.
        file.replace(38, 4, claimed);
        WriteFile(P("bits"), file);
        ui.messages.clear();
        Keypair k;
        k.path = P("bits");
        EXPECT_EQ(k.ReadSsh1File(&ui, true), KeyReadResult::Damaged) << claimed.toHex().constData();
        EXPECT_EQ(ui.messages.size(), 1);
    }
    EVP_PKEY_free(gen);
}

// Checks the edge where the text fills its last line exactly: 96 bytes make 128 characters, two
// lines of 64 with no empty third. One byte more makes 132 characters, so a third line holds the
// remaining 4.
TEST(KeyfileBase64Lines, CountsAndWrapsLines)
{
    int lines = 0;
    const QByteArray text = Base64Lines(QByteArray(96, 'x'), 64, "\n", &lines); // 128 characters
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(text.count('\n'), 2);
    EXPECT_EQ(text.indexOf('\n'), 64);
    Base64Lines(QByteArray(97, 'x'), 64, "\n", &lines);
    EXPECT_EQ(lines, 3);
}
