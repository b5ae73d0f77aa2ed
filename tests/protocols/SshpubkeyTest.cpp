// The key pair list, its registry form, decryption with the pass-phrase
// question and the pass-phrase cache.
#include "KeyfileTestSupport.h"

#include "platform/Registry.h"
#include "protocols/Sshbuf.h"
#include "protocols/Sshpubkey.h"
#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

using namespace keytest;

namespace {

// Root key of the stored list, which the tests also write and read directly. Each key pair is a
// subkey named by its id in four digits, so id 12 lies under \0012, while MaxID is a value of the
// root key itself.
const QString Base = "Software\\Velmora Works\\Corvantel\\KeyPairs";

// A file that cannot be opened gives an empty array, so a caller cannot tell a missing file from
// an empty one.
QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The key pair list and the pass-phrase cache are reached through free functions and outlive a
// single test, so the fixture empties both before and after each one. The registry store is a
// fresh one inside the temporary directory, which keeps ids and entries from leaking between
// tests.
class SshpubkeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without a
        // usable directory.
        ASSERT_TRUE(dir.isValid());
        FreeKeypairs();
        ClearPassphraseCache();
        store = std::make_unique<platform::Registry>(dir.filePath("registry"));
    }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the key pairs go while the
        // store, the interactor and the directory still exist.
        FreeKeypairs();
        ClearPassphraseCache();
    }
    QString P(const QString &name) const { return dir.filePath(name); }

    // Writes a fresh key pair's files in the given format and returns the
    // private file's path.
    QString MakeFiles(const QString &name, int format, const QString &pass, const QString &comment,
                      bool withPublic = true)
    {
        // The format decides which of the two key arguments is filled, the SSH-1 one or the SSH-2
        // one; the other stays null. The last constructor argument follows the same choice: 0 for
        // SSH-1 and 1 for SSH-2, the numbers that the "Type" value and Keypair::type carry.
        const bool ssh1 = format == KeyFileFormat::Ssh1;
        EVP_PKEY *gen = NewRsaKey(1024);
        Keypair k(ssh1 ? gen : nullptr, ssh1 ? nullptr : gen, withPublic ? P(name) + ".pub" : QString(), P(name), 1024,
                  comment, format, ssh1 ? 0 : 1);
        // The ASSERT macros need a function that returns void, so this one can only use EXPECT.
        // After a failed write the path is still returned and the calling test goes on.
        EXPECT_EQ(k.Write(&ui, true, pass), 0);
        return P(name);
    }

    // Declared before the store so that it is destroyed after it: members go in reverse order, and
    // the registry's path lies inside this directory.
    QTemporaryDir dir;
    std::unique_ptr<platform::Registry> store;
    // A test queues the answers before the call that will ask for them, and reads `asked` to learn
    // how many questions were put.
    ScriptedInteractor ui;
};

} // namespace

// A "MaxID" past which no id can be handed out is not believed: the ids
// found raise it again, and the next key pair gets a usable id.
TEST_F(SshpubkeyTest, DamagedMaxIdIsNotBelieved)
{
    // The entry needs a real file behind it, because a key pair whose files are gone is dropped on
    // loading and its id could then not be seen in the list.
    const QString key = MakeFiles("k7.ppk", KeyFileFormat::Putty, "", "seven");
    const QString sub = Base + "\\0007";
    ASSERT_TRUE(store->WriteString(sub, "Path", key));
    ASSERT_TRUE(store->WriteString(sub, "PubPath", key + ".pub"));
    ASSERT_TRUE(store->WriteString(sub, "Comment", "seven"));
    ASSERT_TRUE(store->WriteDWord(sub, "Type", 1));
    const QString next = MakeFiles("next.ppk", KeyFileFormat::Putty, "", "next");
    // The highest value believed is 0x7FFFFFFE, since its successor 0x7FFFFFFF is still a positive
    // 32-bit int. 0x7FFFFFFF has no such successor, and the two values with the top bit set would
    // be negative as an int, so all three fall back to the 7 found among the subkeys. The stored 3
    // is plausible but lower than 7 and is raised to it.
    const struct {
        uint32_t stored;
        int loaded;
    } cases[] = {{0x7FFFFFFEu, 0x7FFFFFFE}, {0x7FFFFFFFu, 7}, {0x80000000u, 7}, {0xFFFFFFFFu, 7}, {3, 7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(store->WriteDWord(Base, "MaxID", c.stored));
        // The list still holds key pair 7 from the round before, and the count of 1 below
        // therefore also requires that loading replaces the list and does not append to it.
        LoadKeypairs(&ui, *store);
        ASSERT_EQ(GetKeypairCount(), 1);
        EXPECT_EQ(GetKeypairMaxId(), c.loaded);
        int id2 = -1, id1 = -1;
        ASSERT_EQ(AddKeypair(&ui, next, QString(), true, false, &id2, &id1, *store), 0);
        EXPECT_EQ(id2, c.loaded + 1);
        // Takes the added key pair out of the list and the store again. If its subkey stayed, the
        // next round would find that id as the highest one and not 7.
        DeleteKeypair(id2, *store);
    }
}

TEST_F(SshpubkeyTest, LoadTakesIdsFromSubkeyNamesAndNewOnesFollowTheHighest)
{
    const QString key = MakeFiles("k12.ppk", KeyFileFormat::Putty, "", "twelve");
    const QString sub = Base + "\\0012";
    // Deliberately lower than the id 12 below, so the expected maximum of 12 can only come from
    // the subkey's name.
    ASSERT_TRUE(store->WriteDWord(Base, "MaxID", 5));
    ASSERT_TRUE(store->WriteString(sub, "Path", key));
    ASSERT_TRUE(store->WriteString(sub, "PubPath", key + ".pub"));
    ASSERT_TRUE(store->WriteString(sub, "Comment", "twelve"));
    ASSERT_TRUE(store->WriteDWord(sub, "Type", 1));
    ASSERT_TRUE(store->WriteDWord(sub, "ForwardHops", 3));
    ASSERT_TRUE(store->WriteDWord(sub, "Bits", 1024));
    // A key pair whose files are gone is dropped, but its entry stays.
    ASSERT_TRUE(store->WriteString(Base + "\\0002", "Path", P("gone.ppk")));
    // Only the path and the type are given here; the file named by the path was never made.
    ASSERT_TRUE(store->WriteDWord(Base + "\\0002", "Type", 1));

    LoadKeypairs(&ui, *store);
    ASSERT_EQ(GetKeypairCount(), 1);
    Keypair *k = GetKeypair(1);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->id, 12);
    EXPECT_EQ(k->forwardHops, 3);
    EXPECT_EQ(k->comment, "twelve");
    EXPECT_EQ(GetKeypairMaxId(), 12);
    // Positions count from 1, so with one key pair both 0 and 2 are out of range and give null.
    EXPECT_EQ(GetKeypair(0), nullptr);
    EXPECT_EQ(GetKeypair(2), nullptr);
    EXPECT_TRUE(ui.messages.isEmpty()) << "loading is silent";
    EXPECT_TRUE(store->KeyExists(Base + "\\0002"));

    // Both start at -1, so the 0 expected in id1 shows that AddKeypair wrote it: 0 means that no
    // key pair of that family was added.
    int id2 = -1, id1 = -1;
    const QString next = MakeFiles("next.ppk", KeyFileFormat::Putty, "", "next");
    ASSERT_EQ(AddKeypair(&ui, next, QString(), true, false, &id2, &id1, *store), 0);
    EXPECT_EQ(id2, 13);
    EXPECT_EQ(id1, 0);
    // The new maximum is stored at once, by the add itself, without a separate save of the list.
    EXPECT_EQ(store->ReadDWord(Base, "MaxID"), 13u);
    EXPECT_EQ(store->ReadString(Base + "\\0013", "Path"), next);
    EXPECT_EQ(store->ReadString(Base + "\\0013", "Comment"), QString("next"));
    EXPECT_EQ(store->ReadDWord(Base + "\\0013", "Type"), 1u);
    // The hop count of a key pair for which none was chosen. It is stored in full, so it stays
    // distinct from a chosen 0.
    EXPECT_EQ(store->ReadDWord(Base + "\\0013", "ForwardHops"), 0xFFFFFFFFu);
    EXPECT_EQ(store->ReadDWord(Base + "\\0013", "Bits"), 1024u);

    // Adding a file already in the list gives its id and adds nothing.
    ASSERT_EQ(AddKeypair(&ui, next, QString(), false, false, &id2, &id1, *store), 0);
    EXPECT_EQ(id2, 13);
    EXPECT_EQ(GetKeypairCount(), 2);

    // Takes the id, not the list position: 12 is removed while 13 stays, although the list holds
    // only two entries.
    DeleteKeypair(12, *store);
    EXPECT_EQ(GetKeypairCount(), 1);
    EXPECT_FALSE(store->KeyExists(Base + "\\0012"));
}

TEST_F(SshpubkeyTest, ListPositionsByProtocolFamily)
{
    // The families alternate, SSH-2 at even indexes and SSH-1 at odd ones, so a position within a
    // family differs from the position in the whole list.
    const QString files[] = {MakeFiles("a.ppk", KeyFileFormat::Putty, "", "a"),
                             MakeFiles("b", KeyFileFormat::Ssh1, "", "b"),
                             MakeFiles("c.ppk", KeyFileFormat::Putty, "", "c"),
                             MakeFiles("d", KeyFileFormat::Ssh1, "", "d")};
    int ids[4];
    for (int i = 0; i < 4; ++i) {
        int id2 = 0, id1 = 0;
        // No flag: the SSH-2 reader first, then the SSH-1 reader.
        ASSERT_EQ(AddKeypair(&ui, files[i], QString(), false, false, &id2, &id1, *store), 0) << i;
        // Just one of the two ids is set for each file, the one of the family whose reader
        // accepted it; the other must come back as 0.
        ids[i] = i % 2 ? id1 : id2;
        EXPECT_EQ(i % 2 ? id2 : id1, 0);
    }
    EXPECT_EQ(GetKeypair(2)->type, 0);
    // The last file, d, is the second SSH-1 key pair after b but the fourth entry overall; c is
    // the second SSH-2 one after a. The flag thus restricts the count to the id's own family. An
    // unknown id gives 0, a position for which GetKeypair returns null.
    EXPECT_EQ(GetKeypairListPosition(ids[3], true), 2);
    EXPECT_EQ(GetKeypairListPosition(ids[3], false), 4);
    EXPECT_EQ(GetKeypairListPosition(ids[2], true), 2);
    EXPECT_EQ(GetKeypairListPosition(999, false), 0);
}

TEST_F(SshpubkeyTest, EditedOrFileNamedCommentsSurviveTheNextStart)
{
    // The file itself carries the comment "from file", which lets the test tell the file's comment
    // from the edited one after loading.
    const QString named = MakeFiles("named.ppk", KeyFileFormat::Putty, "pw", "from file");
    const QString bare = MakeFiles("bare", KeyFileFormat::Ssh1, "", "");
    int id2 = 0, id1 = 0;
    ASSERT_EQ(AddKeypair(&ui, named, named + ".pub", true, false, &id2, &id1, *store), 0);
    ASSERT_EQ(AddKeypair(&ui, bare, QString(), false, true, &id2, &id1, *store), 0);
    EXPECT_EQ(GetKeypair(2)->comment, "bare") << "an empty comment becomes the file name";

    // The edit has to reach the store within this call, because the list is thrown away right
    // after it without being saved.
    ASSERT_TRUE(EditKeypair(GetKeypair(1), "edited by the user", 2, *store));
    // Stands in for the end of the program: the list in memory goes, the registry entries stay.
    FreeKeypairs();

    LoadKeypairs(&ui, *store);
    ASSERT_EQ(GetKeypairCount(), 2);
    EXPECT_EQ(GetKeypair(1)->comment, "edited by the user");
    EXPECT_EQ(GetKeypair(1)->forwardHops, 2);
    EXPECT_EQ(GetKeypair(2)->comment, "bare");

    // The PuTTY MAC still checks against the file's own comment.
    ui.answers = {{0, "pw"}};
    // The MAC of a PuTTY file covers the comment along with the key data. Checked with "edited by
    // the user" in its place, even the right pass phrase would fail.
    EXPECT_EQ(GetKeypair(1)->Decrypt(&ui, "me", nullptr), 0);
}

TEST_F(SshpubkeyTest, DecryptAsksCachesAndHonoursCancelAndAbort)
{
    const QString key = MakeFiles("enc.ppk", KeyFileFormat::Putty, "right one", "enc");
    int id2 = 0, id1 = 0;
    ASSERT_EQ(AddKeypair(&ui, key, QString(), true, false, &id2, &id1, *store), 0);
    Keypair *k = GetKeypair(1);

    // Answers are used up in order. The wrong pass phrase leads to a second question, and that one
    // is cancelled, so the result is Cancelled and not a failure of the first try.
    ui.answers = {{0, "wrong"}, {InteractorResult::Cancelled, ""}};
    EXPECT_EQ(k->Decrypt(&ui, "me", nullptr), KeyDecryptResult::Cancelled);
    EXPECT_FALSE(k->decrypted);
    EXPECT_EQ(FindCachedPassphrase(key), nullptr) << "a wrong pass phrase is not kept";

    // An abort is reported as its own result, so a caller can tell it from a cancelled question.
    ui.answers = {{InteractorResult::Aborted, ""}};
    EXPECT_EQ(k->Decrypt(&ui, "me", nullptr), KeyDecryptResult::Aborted);

    // The earlier attempts have already counted questions, so the counter starts again for the
    // checks below.
    ui.asked = 0;
    ui.answers = {{0, "right one"}};
    ASSERT_EQ(k->Decrypt(&ui, "me", nullptr), 0);
    EXPECT_EQ(ui.asked, 1);
    ASSERT_NE(FindCachedPassphrase(key), nullptr);
    EXPECT_EQ(*FindCachedPassphrase(key), "right one");
    // No answer is queued any more; the call succeeds because the key is already decrypted.
    EXPECT_EQ(k->Decrypt(&ui, "me", nullptr), 0);
    EXPECT_EQ(ui.asked, 1) << "decrypted once, asked once";

    // Another key pair of the same file (another connection's) uses the cache.
    Keypair other;
    // The cache is looked up by path, so the same path is all this separate object needs to share
    // the pass phrase typed for the first one.
    other.path = key;
    ASSERT_EQ(other.ReadSsh2File(&ui, false), 0);
    ASSERT_EQ(other.Decrypt(&ui, "me", nullptr), 0);
    EXPECT_EQ(ui.asked, 1);
    // A signature made with the decrypted key and verified with the key from the public blob
    // proves that both halves belong together. The key built from the blob belongs to the test,
    // which frees it.
    EVP_PKEY *pub = PublicFromBlob(other.publicBlob);
    EXPECT_TRUE(SignatureVerifies(other.key, pub));
    EVP_PKEY_free(pub);

    // The cache keeps one entry per path, the latest.
    CachePassphrase("/x", "one");
    CachePassphrase("/x", "two");
    EXPECT_EQ(*FindCachedPassphrase("/x"), "two");
}

TEST_F(SshpubkeyTest, PemWithoutPublicFileIsTypedByDecrypting)
{
    const QString key = MakeFiles("lonely.pem", KeyFileFormat::Pem, "pem pass", "x", false);
    int id2 = 0, id1 = 0;
    // Must be queued before the add: with no public file, AddKeypair itself asks for the pass
    // phrase in order to learn the type.
    ui.answers = {{0, "pem pass"}};
    ASSERT_EQ(AddKeypair(&ui, key, QString(), true, false, &id2, &id1, *store), 0);
    Keypair *k = GetKeypair(1);
    EXPECT_EQ(k->type, 1);
    EXPECT_EQ(k->bits, 1024);
    EXPECT_TRUE(k->decrypted);
    // The "x" given to MakeFiles does not come back when no public file was written, so the file
    // name takes its place.
    EXPECT_EQ(k->comment, "lonely.pem");

    // Cancelled at adding: nothing is added.
    const QString other = MakeFiles("other.pem", KeyFileFormat::Pem, "pem pass", "x", false);
    // The cached pass phrase belongs to lonely.pem's path, so this file asks again although its
    // pass phrase is the same.
    ui.answers = {{InteractorResult::Cancelled, ""}};
    EXPECT_EQ(AddKeypair(&ui, other, QString(), true, false, &id2, &id1, *store), KeyDecryptResult::Cancelled);
    EXPECT_EQ(GetKeypairCount(), 1);
}

TEST_F(SshpubkeyTest, PemChosenAloneKeepsThePubBesideItAcrossAStart)
{
    // Added as the key manager does: the private file only.
    const QString key = MakeFiles("alone.pem", KeyFileFormat::Pem, "pem pass", "beside");
    int id2 = 0, id1 = 0;
    ASSERT_EQ(AddKeypair(&ui, key, QString(), false, false, &id2, &id1, *store), 0);
    EXPECT_EQ(ui.asked, 0) << "the public half types it: no pass phrase at adding";
    // Only the private path was passed in, yet the .pub path is stored. The format turns the id
    // into the subkey's name, for example 1 into \0001.
    EXPECT_EQ(store->ReadString(Base + QString::asprintf("\\%04d", id2), "PubPath"), key + ".pub");
    // An entry an earlier version wrote without its public file.
    const QString old = MakeFiles("old.pem", KeyFileFormat::Pem, "", "old one");
    const QString sub = Base + "\\0040";
    ASSERT_TRUE(store->WriteString(sub, "Path", old));
    // Empty although old.pem.pub does lie beside the private file, so loading has to look for it
    // there.
    ASSERT_TRUE(store->WriteString(sub, "PubPath", ""));
    ASSERT_TRUE(store->WriteString(sub, "Comment", "old.pem"));
    ASSERT_TRUE(store->WriteDWord(sub, "Type", 1));
    ASSERT_TRUE(store->WriteDWord(sub, "ForwardHops", 0xFFFFFFFFu));
    ASSERT_TRUE(store->WriteDWord(sub, "Bits", 1024));
    FreeKeypairs();
    // With the cache empty, decrypting after the load depends on the answer queued for it, not on
    // anything remembered earlier.
    ClearPassphraseCache();

    LoadKeypairs(&ui, *store);
    ASSERT_EQ(GetKeypairCount(), 2);
    // The stored comment wins over the one in the .pub file: id 40 keeps "old.pem" although its
    // public file says "old one".
    const struct {
        int id;
        QString pubpath, comment, pass;
    } cases[] = {{id2, key + ".pub", "beside", "pem pass"}, {40, old + ".pub", "old.pem", ""}};
    for (const auto &c : cases) {
        // Goes from id to position to key pair. A missing id gives position 0 and so null, which
        // the next line catches.
        Keypair *k = GetKeypair(GetKeypairListPosition(c.id, false));
        ASSERT_NE(k, nullptr) << c.id;
        EXPECT_EQ(k->pubpath, c.pubpath);
        EXPECT_EQ(k->comment, c.comment);
        EXPECT_EQ(k->bits, 1024);
        ASSERT_FALSE(k->publicBlob.isEmpty()) << "offered by the agent and the public key query";
        ui.answers = {{0, c.pass}};
        ASSERT_EQ(k->Decrypt(&ui, "me", nullptr), 0);
        EVP_PKEY *pub = PublicFromBlob(k->publicBlob);
        EXPECT_TRUE(SignatureVerifies(k->key, pub)) << c.id;
        EVP_PKEY_free(pub);
    }
    // The found file is written back with the list.
    ASSERT_TRUE(SaveKeypairs(*store));
    EXPECT_EQ(store->ReadString(sub, "PubPath"), old + ".pub");
}

TEST_F(SshpubkeyTest, RewritingWithoutThePrivateFlagKeepsThePrivateFileAndItsPassPhrase)
{
    for (int format : {int(KeyFileFormat::Pem), int(KeyFileFormat::Putty), int(KeyFileFormat::Ssh1)}) {
        // The format number in the name keeps the three rounds from writing to the same files.
        const QString key = MakeFiles(QString("keep%1").arg(format), format, "keep me", "before");
        const QByteArray privateBefore = ReadFile(key);
        Keypair k;
        k.path = key;
        k.pubpath = key + ".pub";
        // Reads the key pair without asking for a pass phrase, so the private half is still
        // encrypted when Write is called.
        ASSERT_EQ(format == KeyFileFormat::Ssh1 ? k.ReadSsh1File(&ui, false) : k.ReadSsh2File(&ui, false), 0);
        k.comment = "after";
        ui.asked = 0;
        // Without the private flag the new comment goes to the .pub file alone, and neither the
        // empty pass phrase argument nor the still encrypted key matters.
        ASSERT_EQ(k.Write(&ui, false, QString()), 0) << format;
        EXPECT_EQ(ui.asked, 0);
        EXPECT_EQ(ReadFile(key), privateBefore) << format;
        EXPECT_TRUE(ReadFile(key + ".pub").contains("after")) << format;

        // Writing the private file needs the key decrypted first: a
        // cancelled question leaves the files alone.
        ui.answers = {{InteractorResult::Cancelled, ""}};
        // The pass phrase "keep me" was never typed in this test and so is not cached; the
        // question has to be put, and its cancelled result is passed on by Write.
        EXPECT_EQ(k.Write(&ui, true, "new"), KeyDecryptResult::Cancelled);
        EXPECT_EQ(ReadFile(key), privateBefore);
    }
}

// The fingerprints users compare keys by are ssh-keygen's: the same text
// for a public key blob, and for key pairs added from OpenSSH's files,
// whether the public half comes from the .pub file or from decrypting.
TEST_F(SshpubkeyTest, FingerprintsAreTheOnesSshKeygenPrints)
{
    if (!cvtest::HaveProgram("/usr/bin/ssh-keygen"))
        GTEST_SKIP() << "no ssh-keygen";
    for (const char *type : {"rsa", "dsa"}) {
        SCOPED_TRACE(type);
        const QString key = P(QString("id_") + type);
        // Null stands for a failed run. With -q a successful run may print nothing, so the check
        // is for null and not for empty.
        ASSERT_FALSE(RunTool("/usr/bin/ssh-keygen", {"-q", "-t", type, "-m", "PEM", "-N", "a pass", "-C", "fp test",
                                                    "-f", key})
                         .isNull());
        // "2048 SHA256:... fp test (RSA)"
        const QByteArray expected = RunTool("/usr/bin/ssh-keygen", {"-l", "-f", key + ".pub"}).split(' ').value(1);
        ASSERT_TRUE(expected.startsWith("SHA256:")) << expected.toStdString();
        // A .pub line reads "type base64 comment", so the second field decodes to the blob that is
        // hashed.
        const QByteArray blob = QByteArray::fromBase64(ReadFile(key + ".pub").split(' ').value(1));
        EXPECT_EQ(SHA256Fingerprint(blob), QString::fromLatin1(expected));

        int id2 = 0, id1 = 0;
        ASSERT_EQ(AddKeypair(&ui, key, QString(), false, false, &id2, &id1, *store), 0);
        const Keypair *withPub = GetKeypair(GetKeypairListPosition(id2, false));
        ASSERT_NE(withPub, nullptr);
        EXPECT_EQ(withPub->Fingerprint(), QString::fromLatin1(expected));
        // The private file alone: known once decrypted.
        const QString lone = key + "-alone";
        // The copy has no .pub file under its own new name, so the public half has to come from
        // decrypting it.
        ASSERT_TRUE(QFile::copy(key, lone));
        ui.answers = {{0, "a pass"}};
        ASSERT_EQ(AddKeypair(&ui, lone, QString(), true, false, &id2, &id1, *store), 0);
        const Keypair *decrypted = GetKeypair(GetKeypairListPosition(id2, false));
        ASSERT_NE(decrypted, nullptr);
        EXPECT_TRUE(decrypted->pubpath.isEmpty());
        EXPECT_EQ(decrypted->Fingerprint(), QString::fromLatin1(expected));
    }
}

// An SSH-1 key hashes its modulus then its exponent, the order in which
// OpenSSH hashed its RSA1 keys; puttygen's MD5 fingerprint of the same key
// hashes the same bytes, which pins the order.
TEST_F(SshpubkeyTest, Ssh1FingerprintHashesModulusThenExponent)
{
    if (!cvtest::HaveProgram("/usr/bin/puttygen"))
        GTEST_SKIP() << "no puttygen";
    const QString key = P("rsa1.key");
    ASSERT_FALSE(RunTool("/usr/bin/puttygen", {"-q", "-t", "rsa1", "-b", "1024", "-C", "rsa1 fp", "-o", key,
                                               "--new-passphrase", "/dev/null"})
                     .isNull());
    // "bits exponent modulus comment", in decimal.
    const QList<QByteArray> pub = RunTool("/usr/bin/puttygen", {key, "-O", "public"}).simplified().split(' ');
    ASSERT_GE(pub.size(), 3);
    // BN_dec2bn allocates the number because the pointer starts as null, and BN_free releases it.
    // BN_num_bytes gives the shortest length without leading zeros: 65537 becomes the three bytes
    // 01 00 01.
    auto bytes = [](const QByteArray &decimal) {
        BIGNUM *bn = nullptr;
        BN_dec2bn(&bn, decimal.constData());
        QByteArray out(BN_num_bytes(bn), '\0');
        BN_bn2bin(bn, reinterpret_cast<uint8_t *>(out.data()));
        BN_free(bn);
        return out;
    };
    // The fields are bits, exponent, modulus, so index 2 comes before index 1 to put the modulus
    // first.
    const QByteArray hashed = bytes(pub[2]) + bytes(pub[1]);
    const QByteArray md5 = QCryptographicHash::hash(hashed, QCryptographicHash::Md5).toHex(':');
    EXPECT_TRUE(RunTool("/usr/bin/puttygen", {"-l", key}).contains(md5)) << md5.toStdString();

    int id2 = 0, id1 = 0;
    ASSERT_EQ(AddKeypair(&ui, key, QString(), false, true, &id2, &id1, *store), 0);
    const Keypair *k = GetKeypair(GetKeypairListPosition(id1, false));
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->type, KeypairType::Ssh1Rsa);
    const QString expected = "SHA256:" + QString::fromLatin1(QCryptographicHash::hash(hashed, QCryptographicHash::Sha256)
                                                                 .toBase64(QByteArray::OmitTrailingEquals));
    EXPECT_EQ(k->Fingerprint(), expected);
    EXPECT_EQ(SHA256Fingerprint(hashed), expected);
    // A SHA-256 hash of 32 bytes takes 44 base64 characters, one of them padding. Without it 43
    // remain, after the 7 characters of "SHA256:".
    EXPECT_EQ(expected.size(), 7 + 43);
}
