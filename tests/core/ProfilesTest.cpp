/*
 * Checks that a tree of connection profiles survives being saved to a pass-phrase-protected file
 * and loaded again, and that failed, locked, refused or killed saves leave the stored file usable.
 * Helpers build trees from numbered seeds and compare two trees field by field, so most tests save
 * a tree, load it and compare the result. The fixture points XDG_DATA_HOME at a temporary folder
 * and forgets the profiles password around each test, because both belong to the whole process.
 * Message boxes go to a recording interactor whose list the tests inspect. The kill test starts
 * this same program again as a second process that saves into the test's folder.
 */
#include "core/Profiles.h"

#include "core/Interactor.h"
#include "core/Profile.h"
#include "core/cstdio.h"
#include "platform/Registry.h"
#include "support/RecordingInteractor.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using cvtest::RecordingInteractor;

// Lets unique_ptr own a whole tree through its root. Child records hang from raw pointers and must
// not be put in a Tree of their own while they are linked to a parent.
struct TreeDeleter {
    void operator()(_conprofile *p) const { FreeProfiles(p); }
};
using Tree = std::unique_ptr<_conprofile, TreeDeleter>;

// An unopenable file and an empty one both give an empty array, so the callers make sure of a
// successful save or write before they keep the bytes for comparison.
QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads the decoded content rather than the stored bytes, so tests can look at the layout. The
// result is empty when cfopen fails, for instance on a missing file.
QByteArray Plaintext(const QString &path, const QString &passphrase)
{
    CFILE *f = cfopen(path, "rb", passphrase);
    if (!f)
        return QByteArray();
    QByteArray out(int(cflength(f)), '\0');
    cfread(out.data(), 1, size_t(out.size()), f);
    cfclose(f);
    return out;
}

// Every stored field gets a value of its own, different per seed.
void Fill(_conprofile *p, int seed)
{
    const QString s = QString::number(seed);
    p->name = QStringLiteral("name \u00e9\u4e2d ") + s;
    p->host = QStringLiteral("host") + s + QStringLiteral(".example");
    p->username = QStringLiteral("user") + s;
    p->password = QStringLiteral("pw\u20ac") + s;
    p->windowtitle = QStringLiteral("%h title ") + s;
    p->statusbar = QStringLiteral("%v|") + s;
    // Some fields are null for some seeds, so null has to survive the file too: answerback is null
    // for even seeds, scprempath for odd ones, and serialport for multiples of three.
    p->answerback = seed % 2 ? QStringLiteral("ab") + s : QString();
    p->termtypestring = QStringLiteral("xterm-") + s;
    p->serialport = seed % 3 ? QStringLiteral("/dev/ttyS") + s : QString();
    // Seed 0 fills every login script slot; other seeds fill seed % 5 pairs, so seed 3 gives three
    // and seed 5 gives none. Slots past that count stay as NewProfile left them.
    const int scripts = seed == 0 ? LoginScriptPairs : seed % 5;
    for (int i = 0; i < scripts; ++i) {
        p->waitfor[size_t(i)] = QStringLiteral("wait%1-%2").arg(seed).arg(i);
        // The third answer is a text without characters, which ExpectSameProfile tells apart from
        // a null one.
        p->thensend[size_t(i)] = i == 2 ? QStringLiteral("") : QStringLiteral("send%1-%2").arg(seed).arg(i);
        p->hiddenthensend[size_t(i)] = uint8_t((i + seed) % 2);
    }
    p->beepsound = QStringLiteral("bell") + s + QStringLiteral(".wav");
    p->port = 1000 + uint32_t(seed);
    p->baudrate = 115200;
    p->databits = 7;
    p->parity = 2;
    p->stopbits = 2;
    p->flowcontrol = 3;
    p->font.height = -14 - seed;
    p->font.width = 3;
    p->font.escapement = 4;
    p->font.orientation = 5;
    p->font.weight = 700;
    p->font.italic = 1;
    p->font.underline = 1;
    p->font.strikeOut = 1;
    p->font.charSet = 204;
    p->font.outPrecision = 2;
    p->font.clipPrecision = 3;
    p->font.quality = 4;
    p->font.pitchAndFamily = 0x31;
    p->font.SetFace(QStringLiteral("DejaVu Sans Mono ") + s);
    // The bell bit is masked out because saving clears it on a record whose sound file does not
    // exist, and beepsound is just a made-up name here.
    p->flags = (0x40A02021u | ProfileFlag::UTF8) & ~uint32_t(ProfileFlag::BellWaveFile);
    p->flags2 = 0x7;
    p->keepalives = 30 + uint32_t(seed);
    p->initx = 132;
    p->inity = 50;
    p->protocol = seed % 4;
    p->compresslevel = 9;
    p->sshver = 2;
    p->authtype = 4;
    p->ssh1keyid = 11 + uint32_t(seed);
    p->ssh2keyid = 22 + uint32_t(seed);
    p->scplocpath = QStringLiteral("/home/u") + s;
    p->scprempath = seed % 2 ? QString() : QStringLiteral("/srv/") + s;
    p->terminaltype = 1;
    p->connectaction = 2;
    // Gives one to three local forwards: seed 2 yields 2 % 3 + 1 = 3, with local ports 8000 to
    // 8002 and protocols 0, 1, 0.
    std::vector<portforward> local(size_t(seed % 3 + 1));
    for (size_t i = 0; i < local.size(); ++i) {
        local[i].local = uint16_t(8000 + i);
        local[i].remote = uint16_t(80 + i);
        local[i].remotehost = QStringLiteral("inner%1").arg(i);
        local[i].protocol = uint32_t(i % 2);
        local[i].comment = i ? QStringLiteral("comment %1").arg(i) : QStringLiteral("");
    }
    // The vector is a local of this function, so the profile must not be left depending on it; the
    // count is passed along because the array carries none.
    p->SetLocalForwards(local.data(), uint32_t(local.size()));
    portforward remote;
    remote.local = 2222;
    remote.remote = 22;
    remote.remotehost = QStringLiteral("127.0.0.1");
    remote.comment = QStringLiteral("back");
    p->SetRemoteForwards(&remote, 1);
    p->colourscheme = 3 + seed;
    p->inputscheme = 2;
    p->icon = 5;
    p->connectcount = 77 + uint32_t(seed);
    p->created = 1600000000u + uint32_t(seed);
}

// Appends at the tail by following the address of each link, so an empty child list needs no
// special case. The order of calls is therefore the sibling order, which the index and bell tests
// count on. The child must not be linked to another parent.
void AddChild(_conprofile *parent, _conprofile *child)
{
    child->parent = parent;
    _conprofile **slot = &parent->firstchild;
    while (*slot)
        slot = &(*slot)->nextsibling;
    *slot = child;
}

// The returned pointer is for adding grandchildren or changing fields; the record belongs to the
// tree that parent is in.
_conprofile *Add(_conprofile *parent, int seed)
{
    _conprofile *p = NewProfile(false);
    Fill(p, seed);
    AddChild(parent, p);
    return p;
}

void ExpectSamePorts(const portforward *a, uint32_t an, const portforward *b, uint32_t bn)
{
    // A differing count leaves this helper at once, since the loop would otherwise run past the
    // end of the shorter array. The caller carries on with its remaining checks.
    ASSERT_EQ(an, bn);
    for (uint32_t i = 0; i < an; ++i) {
        EXPECT_EQ(a[i].local, b[i].local);
        EXPECT_EQ(a[i].remote, b[i].remote);
        EXPECT_EQ(a[i].remotehost, b[i].remotehost);
        EXPECT_EQ(a[i].comment, b[i].comment);
        EXPECT_EQ(a[i].protocol, b[i].protocol);
    }
}

// Compares the stored fields of two records but not their links; ExpectSameTree looks at parent,
// child and sibling. A new stored field needs a line here and a value in Fill, or its loss goes
// unnoticed.
void ExpectSameProfile(const _conprofile *a, const _conprofile *b)
{
    SCOPED_TRACE(qPrintable(a->name));
    // QString treats a null and an empty text as equal, so nullness is compared on its own.
    auto same = [](const QString &x, const QString &y) {
        EXPECT_EQ(x.isNull(), y.isNull()) << qPrintable(x) << " / " << qPrintable(y);
        EXPECT_EQ(x, y);
    };
    EXPECT_EQ(a->id, b->id);
    same(a->name, b->name);
    same(a->host, b->host);
    same(a->username, b->username);
    same(a->password, b->password);
    same(a->windowtitle, b->windowtitle);
    same(a->statusbar, b->statusbar);
    same(a->answerback, b->answerback);
    same(a->termtypestring, b->termtypestring);
    same(a->serialport, b->serialport);
    for (int i = 0; i < LoginScriptPairs; ++i) {
        same(a->waitfor[size_t(i)], b->waitfor[size_t(i)]);
        same(a->thensend[size_t(i)], b->thensend[size_t(i)]);
    }
    EXPECT_EQ(a->hiddenthensend, b->hiddenthensend);
    same(a->beepsound, b->beepsound);
    EXPECT_EQ(a->port, b->port);
    EXPECT_EQ(a->baudrate, b->baudrate);
    EXPECT_EQ(a->databits, b->databits);
    EXPECT_EQ(a->parity, b->parity);
    EXPECT_EQ(a->stopbits, b->stopbits);
    EXPECT_EQ(a->flowcontrol, b->flowcontrol);
    EXPECT_TRUE(a->font == b->font);
    EXPECT_EQ(a->flags, b->flags);
    EXPECT_EQ(a->flags2, b->flags2);
    EXPECT_EQ(a->keepalives, b->keepalives);
    EXPECT_EQ(a->initx, b->initx);
    EXPECT_EQ(a->inity, b->inity);
    EXPECT_EQ(a->protocol, b->protocol);
    EXPECT_EQ(a->compresslevel, b->compresslevel);
    EXPECT_EQ(a->sshver, b->sshver);
    EXPECT_EQ(a->authtype, b->authtype);
    EXPECT_EQ(a->ssh1keyid, b->ssh1keyid);
    EXPECT_EQ(a->ssh2keyid, b->ssh2keyid);
    same(a->scplocpath, b->scplocpath);
    same(a->scprempath, b->scprempath);
    EXPECT_EQ(a->terminaltype, b->terminaltype);
    EXPECT_EQ(a->connectaction, b->connectaction);
    ExpectSamePorts(a->localforward, a->localforwardcount, b->localforward, b->localforwardcount);
    ExpectSamePorts(a->remoteforward, a->remoteforwardcount, b->remoteforward, b->remoteforwardcount);
    EXPECT_EQ(a->colourscheme, b->colourscheme);
    EXPECT_EQ(a->inputscheme, b->inputscheme);
    EXPECT_EQ(a->icon, b->icon);
    EXPECT_EQ(a->connectcount, b->connectcount);
    EXPECT_EQ(a->created, b->created);
}

// Same records, same shape.
void ExpectSameTree(const _conprofile *a, const _conprofile *b, const _conprofile *parentB = nullptr)
{
    // Walks both sibling lists in step and goes down into the children, passing b as the parent
    // they must point to. At the top level parentB is null and the parent is not checked, so a
    // test that cares about the root's parent checks it itself.
    for (; a && b; a = a->nextsibling, b = b->nextsibling) {
        ExpectSameProfile(a, b);
        if (parentB) {
            EXPECT_EQ(b->parent, parentB);
        }
        ExpectSameTree(a->firstchild, b->firstchild, b);
        EXPECT_EQ(a->firstchild == nullptr, b->firstchild == nullptr);
    }
    // The loop stops at the end of the shorter list; if one list still has a record, this fails.
    EXPECT_EQ(a == nullptr, b == nullptr);
}

// Counts direct children only, not grandchildren, and gives 0 for a null profile.
int CountChildren(const _conprofile *p)
{
    int n = 0;
    for (const _conprofile *c = p ? p->firstchild : nullptr; c; c = c->nextsibling)
        ++n;
    return n;
}

// Each test gets a new fixture object and so a new folder, which QTemporaryDir removes with the
// fixture.
class ProfilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Has to come before the first load, so that the path worked out from XDG_DATA_HOME lies
        // in this test's folder and not in the user's own data.
        qputenv("XDG_DATA_HOME", dir.path().toLocal8Bit());
        FreeProfilesPassword();
        SetKeypairImporter(nullptr);
        // Starts every test without a file marked as unreadable.
        Tree fresh(LoadProfiles(&ui));
        ASSERT_TRUE(fresh);
        // Tests count boxes exactly, so whatever the load above may have recorded must not be
        // included.
        ui.boxes.clear();
    }
    void TearDown() override { FreeProfilesPassword(); }

    QString FilePath() const { return dir.path() + QStringLiteral("/Velmora Works/Corvantel/profiles.cvt"); }

    // Root "Default" with two folders, one of them holding two profiles.
    Tree SampleTree()
    {
        Tree root(NewProfile(true));
        Fill(root.get(), 0);
        root->name = QStringLiteral("Default");
        // The seeds follow pre-order: 1 is the first folder, 2 and 3 are its children, and 4 is
        // the second folder, which has no children.
        _conprofile *a = Add(root.get(), 1);
        Add(a, 2);
        Add(a, 3);
        Add(root.get(), 4);
        return root;
    }

    QTemporaryDir dir;
    RecordingInteractor ui;
};

TEST_F(ProfilesTest, FileLivesInTheUserDataFolder)
{
    EXPECT_EQ(ProfilesFilePath(), FilePath());
    Tree root = SampleTree();
    ASSERT_TRUE(SaveProfiles(&ui, root.get(), root.get()));
    EXPECT_TRUE(QFile::exists(FilePath()));
    // A save writes to a ".new" file first and then moves it into place, so none may remain after
    // success.
    EXPECT_FALSE(QFile::exists(FilePath() + QStringLiteral(".new")));
    EXPECT_EQ(ProfilesReadPath(), FilePath());
    EXPECT_TRUE(ui.boxes.empty());
}

// The file holds saved passwords: folders the save makes are the user's
// alone, and a folder that already exists keeps the mode it has.
TEST_F(ProfilesTest, SaveMakesPrivateFoldersAndLeavesExistingOnes)
{
    // Keeps only the permission bits. A path that cannot be examined gives -1, which matches no
    // expected mode.
    auto mode = [](const QString &path) {
        struct stat st{};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    const QString company = dir.path() + QStringLiteral("/Velmora Works");
    const QString product = company + QStringLiteral("/Corvantel");
    // SetUp only loads, but the folders are removed anyway so that the save surely has to create
    // both levels.
    QDir(company).removeRecursively();
    Tree root = SampleTree();
    ASSERT_TRUE(SaveProfiles(&ui, root.get(), root.get()));
    EXPECT_EQ(mode(company), 0700);
    EXPECT_EQ(mode(product), 0700);

    QDir(product).removeRecursively();
    // Now the outer folder exists with mode 0755 and only the inner one is missing. The save must
    // create the inner one as 0700 without tightening the outer one.
    ASSERT_EQ(::chmod(QFile::encodeName(company).constData(), 0755), 0);
    ASSERT_TRUE(SaveProfiles(&ui, root.get(), root.get()));
    EXPECT_EQ(mode(company), 0755);
    EXPECT_EQ(mode(product), 0700);
}

TEST_F(ProfilesTest, CurrentVersionKeepsEveryFieldTheTreeAndTheHeader)
{
    Tree root = SampleTree();
    SetNextProfileId(0xFF00ABCDu);
    const uint32_t nextId = NextProfileId();
    const uint32_t stamp = ProfilesTimeStamp();
    ASSERT_TRUE(SaveProfiles(&ui, root.get(), root.get()));

    // Moves the counter away from the saved value, so that finding nextId again after the load
    // shows it came from the file.
    SetNextProfileId(0xFF000000u);
    Tree loaded(LoadProfiles(&ui));
    ASSERT_TRUE(loaded);
    ExpectSameTree(root.get(), loaded.get());
    EXPECT_EQ(loaded->parent, nullptr);
    EXPECT_EQ(NextProfileId(), nextId);
    EXPECT_EQ(ProfilesTimeStamp(), stamp);
    EXPECT_TRUE(ui.boxes.empty());

    const QByteArray plain = Plaintext(FilePath(), DefaultProfilesPassphrase());
    // Stops the test before the bytes are indexed if the file could not be decoded.
    ASSERT_GT(plain.size(), 10);
    // The first byte is the file version. The newer-file test writes 40 in this place and is
    // turned away.
    EXPECT_EQ(uint8_t(plain[0]), 39);
    EXPECT_EQ(plain.back(), 1) << "the last record in pre-order ends the file";
}

TEST_F(ProfilesTest, LoneDefaultHasNoEndFlagAndStillLoads)
{
    Tree root(NewProfile(true));
    ASSERT_TRUE(SaveProfiles(&ui, root.get(), root.get()));
    const QByteArray plain = Plaintext(FilePath(), DefaultProfilesPassphrase());
    // With a single record the file ends in 0, while a tree with children ends in 1. The loader
    // has to accept both endings.
    EXPECT_EQ(plain.back(), 0);
    Tree loaded(LoadProfiles(&ui));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(root->colourscheme, 0);
    EXPECT_EQ(loaded->colourscheme, 1) << "a stored scheme 0 reads as 1";
    // Loading turned scheme 0 into 1, so the value is put back to let the comparison cover the
    // other fields.
    loaded->colourscheme = 0;
    ExpectSameTree(root.get(), loaded.get());
}

// A missing file is the normal first start and not an error: the caller gets a usable root without
// children, and loading alone creates no file.
TEST_F(ProfilesTest, MissingFileGivesDefaultAndWritesNothing)
{
    Tree root(LoadProfiles(&ui));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, QStringLiteral("Default"));
    EXPECT_EQ(root->firstchild, nullptr);
    EXPECT_FALSE(QFile::exists(FilePath()));
    EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(ProfilesTest, ShippedDefaultPassPhraseReadsFilesAndIsASetting)
{
    EXPECT_EQ(DefaultProfilesPassphrase(), QStringLiteral("Qu1lLb3rRy%Wo0dSm0k3-Ch4rTz"));
    Tree root = SampleTree();
    ASSERT_TRUE(SaveProfiles(&ui, root.get(), root.get()));
    // Decoding with the literal phrase and finding the version byte shows that the save used this
    // phrase when no password was set.
    EXPECT_EQ(uint8_t(Plaintext(FilePath(), QStringLiteral("Qu1lLb3rRy%Wo0dSm0k3-Ch4rTz")).at(0)), 39);

    auto &registry = platform::Registry::CurrentUser();
    const QString key = QLatin1String(platform::ProductKey);
    ASSERT_TRUE(registry.WriteString(key, QStringLiteral("DefaultProfilesPassphrase"), QStringLiteral("site")));
    EXPECT_EQ(DefaultProfilesPassphrase(), QStringLiteral("site"));
    // The value is looked up on each call, so deleting the override brings the shipped phrase back
    // at once and keeps later tests from seeing the override.
    registry.DeleteValue(key, QStringLiteral("DefaultProfilesPassphrase"));
    EXPECT_EQ(DefaultProfilesPassphrase(), QStringLiteral("Qu1lLb3rRy%Wo0dSm0k3-Ch4rTz"));
}

TEST_F(ProfilesTest, WrongPasswordIsAskedUntilRightOrRefused)
{
    // Set before the save, so that the file is written under this password and not under the
    // default phrase.
    SetProfilesPassword(QStringLiteral("s3cret"));
    Tree root = SampleTree();
    ASSERT_TRUE(SaveProfiles(&ui, root.get(), root.get()));
    const QByteArray stored = ReadFile(FilePath());

    // Without a remembered password the load has to ask. The first answer is wrong and the second
    // right, hence two asks, and the accepted one is remembered for later saves.
    FreeProfilesPassword();
    ui.profilesPasswords = {QStringLiteral("nope"), QStringLiteral("s3cret")};
    Tree loaded(LoadProfiles(&ui));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(ui.profilesPasswordAsks, 2);
    EXPECT_EQ(ProfilesPassword(), QStringLiteral("s3cret"));
    ExpectSameTree(root.get(), loaded.get());

    FreeProfilesPassword();
    ui.profilesPasswordAsks = 0;
    // A null answer stands for the user refusing, which ends the asking and makes the load return
    // null.
    ui.profilesPasswords = {QString()};
    EXPECT_EQ(LoadProfiles(&ui), nullptr);
    EXPECT_EQ(ui.profilesPasswordAsks, 1);

    // An explicit pass phrase is tried once, without asking.
    ui.profilesPasswordAsks = 0;
    EXPECT_EQ(LoadProfiles(&ui, QStringLiteral("wrong")), nullptr);
    EXPECT_EQ(ui.profilesPasswordAsks, 0);
    Tree explicitly(LoadProfiles(&ui, QStringLiteral("s3cret")));
    EXPECT_TRUE(explicitly);
    // None of the loads, whether good, refused or wrong, may have rewritten the file.
    EXPECT_EQ(ReadFile(FilePath()), stored);
    EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(ProfilesTest, UnreadableFileIsNotTakenForAMissingOne)
{
    QDir().mkpath(QFileInfo(FilePath()).path());
    // A link that leads to itself cannot be opened, yet the entry exists.
    ASSERT_EQ(symlink("profiles.cvt", QFile::encodeName(FilePath()).constData()), 0);
    // Returning the default tree here, as for a missing file, would let the next save replace
    // profiles that are still there. The load therefore gives null and reports one box.
    EXPECT_EQ(LoadProfiles(&ui), nullptr);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].caption, QStringLiteral("Problem loading profiles - Corvantel"));

    Tree root = SampleTree();
    // After the failed load the save is refused as well: the link stays in place and a second box
    // appears.
    EXPECT_FALSE(SaveProfiles(&ui, root.get(), root.get()));
    EXPECT_TRUE(QFileInfo(FilePath()).isSymLink());
    EXPECT_EQ(ui.boxes.size(), 2u);
}

TEST_F(ProfilesTest, BellFileThatIsGoneClearsTheBellBit)
{
    Tree root(NewProfile(true));
    _conprofile *gone = NewProfile(false);
    gone->name = QStringLiteral("gone");
    gone->beepsound = dir.path() + QStringLiteral("/missing.wav");
    gone->flags |= ProfileFlag::BellWaveFile;
    AddChild(root.get(), gone);
    _conprofile *kept = NewProfile(false);
    kept->name = QStringLiteral("kept");
    kept->beepsound = dir.path() + QStringLiteral("/bell.wav");
    kept->flags |= ProfileFlag::BellWaveFile;
    // An empty file is enough, because only the existence of the sound file matters.
    QFile bell(kept->beepsound);
    ASSERT_TRUE(bell.open(QIODevice::WriteOnly));
    bell.close();
    AddChild(root.get(), kept);

    ASSERT_TRUE(SaveProfiles(&ui, root.get(), root.get()));
    // The save clears the bit in the caller's own tree too, not just in the file.
    EXPECT_FALSE(gone->flags & ProfileFlag::BellWaveFile);
    EXPECT_TRUE(kept->flags & ProfileFlag::BellWaveFile);
    Tree loaded(LoadProfiles(&ui));
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->firstchild->flags & ProfileFlag::BellWaveFile);
    EXPECT_TRUE(loaded->firstchild->nextsibling->flags & ProfileFlag::BellWaveFile);
}

// The last argument is the index given to the root. The first folder is 1 and its children are 2
// and 3, so the second folder comes out as 4. A record that is not in the tree gives -1.
TEST_F(ProfilesTest, ProfileIndexIsThePreOrderPosition)
{
    Tree root = SampleTree();
    const _conprofile *a = root->firstchild;
    EXPECT_EQ(ProfileIndex(root.get(), root.get(), 0), 0);
    EXPECT_EQ(ProfileIndex(root.get(), a, 0), 1);
    EXPECT_EQ(ProfileIndex(root.get(), a->firstchild->nextsibling, 0), 3);
    EXPECT_EQ(ProfileIndex(root.get(), a->nextsibling, 0), 4);
    Tree other(NewProfile(true));
    EXPECT_EQ(ProfileIndex(root.get(), other.get(), 0), -1);
}

TEST_F(ProfilesTest, FailedSavesLeaveTheOldFileAndTellTheUser)
{
    Tree old = SampleTree();
    ASSERT_TRUE(SaveProfiles(&ui, old.get(), old.get()));
    const QByteArray before = ReadFile(FilePath());
    const QString newPath = FilePath() + QStringLiteral(".new");

    // The 200 extra records make the output go well past the 2048-byte limit used below, and make
    // a replaced file easy to tell from the old one.
    Tree bigger = SampleTree();
    for (int i = 0; i < 200; ++i)
        Add(bigger.get(), 100 + i);

    {
        SCOPED_TRACE("the new file cannot be created");
        // A folder under the ".new" name keeps a file of that name from being created. It must be
        // removed afterwards, since the next case expects nothing there.
        ASSERT_TRUE(QDir().mkpath(newPath));
        ui.boxes.clear();
        EXPECT_FALSE(SaveProfiles(&ui, bigger.get(), bigger.get()));
        EXPECT_EQ(ReadFile(FilePath()), before);
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].caption, QStringLiteral("Problem saving profiles - Corvantel"));
        ASSERT_TRUE(QDir(newPath).removeRecursively());
    }
    {
        SCOPED_TRACE("a write fails part-way (file size limit)");
        // Going over the size limit raises SIGXFSZ, which by default ends the process. With the
        // signal ignored, the write itself fails and the save can report it.
        auto *oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        // Only the soft limit is lowered, so the process may raise it again without special
        // rights.
        small.rlim_cur = 2048;
        setrlimit(RLIMIT_FSIZE, &small);
        ui.boxes.clear();
        const bool saved1 = SaveProfiles(&ui, bigger.get(), bigger.get());
        // The limit and the signal handler are restored before any check, because the limit holds
        // for the whole process, including files written by the test framework.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(saved1);
        EXPECT_EQ(ReadFile(FilePath()), before);
        EXPECT_FALSE(QFile::exists(newPath));
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].caption, QStringLiteral("Problem saving profiles - Corvantel"));
    }
    {
        SCOPED_TRACE("the rename fails");
        const QString moved = FilePath() + QStringLiteral(".moved");
        // The old file is moved aside so that a folder with something in it can take its name. A
        // file cannot be renamed over a folder, so the new file is written in full and only the
        // last step fails.
        ASSERT_TRUE(QFile::rename(FilePath(), moved));
        ASSERT_TRUE(QDir().mkpath(FilePath() + QStringLiteral("/occupied")));
        ui.boxes.clear();
        EXPECT_FALSE(SaveProfiles(&ui, bigger.get(), bigger.get()));
        EXPECT_FALSE(QFile::exists(newPath));
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].caption, QStringLiteral("Moving saved profiles failed"));
        EXPECT_TRUE(ui.boxes[0].text.startsWith(QStringLiteral("Moving saved profiles failed with error ")));
        // The folder has to go first, since QFile::rename does not replace an existing entry.
        ASSERT_TRUE(QDir(FilePath()).removeRecursively());
        ASSERT_TRUE(QFile::rename(moved, FilePath()));
    }
    // After the three failures the old tree must still load in full.
    Tree loaded(LoadProfiles(&ui));
    ASSERT_TRUE(loaded);
    ExpectSameTree(old.get(), loaded.get());
}

TEST_F(ProfilesTest, SaveWaitsForTheLockAndGivesUpWhenTold)
{
    Tree root = SampleTree();
    ASSERT_TRUE(SaveProfiles(&ui, root.get(), root.get()));
    const QByteArray before = ReadFile(FilePath());

    QLockFile other(FilePath() + QStringLiteral(".lock"));
    // A second QLockFile on the same path is kept out even inside one process, so no other process
    // is needed to hold the lock.
    ASSERT_TRUE(other.tryLock(0));
    Tree changed = SampleTree();
    Add(changed.get(), 42);
    ui.boxes.clear();
    // The one answer is for the Retry/Cancel box. Cancelling gives up the save, and a second box
    // follows.
    ui.boxAnswers = {ID::Cancel};
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(SaveProfiles(&ui, changed.get(), changed.get()));
    // The save keeps trying for about ten seconds before it asks, so this test is slow on purpose;
    // 9000 ms leaves room for timer differences.
    EXPECT_GE(timer.elapsed(), 9000);
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_EQ(ui.boxes[0].flags & 0xF, uint32_t(MB::RetryCancel));
    EXPECT_EQ(ReadFile(FilePath()), before);

    other.unlock();
    ui.boxes.clear();
    EXPECT_TRUE(SaveProfiles(&ui, changed.get(), changed.get()));
    EXPECT_TRUE(ui.boxes.empty());
}

// The box that ends the program is seen on stderr.
class ProfilesDeathTest : public ProfilesTest {
protected:
    void SetUp() override
    {
        ProfilesTest::SetUp();
        // EXPECT_EXIT runs its statement in a child process and matches what that writes to
        // stderr. Boxes recorded there are lost with the child's memory, so they have to be
        // echoed.
        ui.echo = true;
    }
};

TEST_F(ProfilesDeathTest, OverlongTextsAndSelfParentingEndTheProgramBeforeWriting)
{
    // In this style the child starts the program anew and runs the test up to the statement in
    // question, so the steps before each EXPECT_EXIT must also work when repeated.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Tree root(NewProfile(true));
    _conprofile *child = NewProfile(false);
    // 4094 characters is the longest name that saves; the one appended below makes 4095 and ends
    // the program.
    child->name = QString(4094, QLatin1Char('n'));
    AddChild(root.get(), child);
    ASSERT_TRUE(SaveProfiles(&ui, root.get(), root.get()));
    const QByteArray before = ReadFile(FilePath());

    child->name.append(QLatin1Char('n'));
    EXPECT_EXIT(SaveProfiles(&ui, root.get(), root.get()), ::testing::ExitedWithCode(0),
                "Problem saving profiles - Corvantel.*The error code was: Length/name");
    // Back to 4094, so that the next failure can only come from the remote host.
    child->name.chop(1);
    portforward pf;
    pf.remotehost = QString(4096, QLatin1Char('h'));
    child->SetRemoteForwards(&pf, 1);
    EXPECT_EXIT(SaveProfiles(&ui, root.get(), root.get()), ::testing::ExitedWithCode(0),
                "error code was: Length/rfw/remotehost");
    child->SetRemoteForwards(nullptr, 0);

    // Makes the record its own first child, a loop that a walk down the tree would never leave;
    // the save must notice it.
    child->firstchild = child;
    EXPECT_EXIT(SaveProfiles(&ui, root.get(), root.get()), ::testing::ExitedWithCode(0),
                "error code was: Tree/ChildSame");
    // The loop has to be cut before root goes out of scope and the tree is freed.
    child->firstchild = nullptr;
    EXPECT_EQ(ReadFile(FilePath()), before);
    EXPECT_FALSE(QFile::exists(FilePath() + QStringLiteral(".new")));
}

TEST_F(ProfilesDeathTest, NewerFileEndsTheProgramWithoutTouchingIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QDir().mkpath(QFileInfo(FilePath()).path());
    CFILE *f = cfopen(FilePath(), "wb", DefaultProfilesPassphrase());
    ASSERT_NE(f, nullptr);
    // 0x28 is version 40, one above the 39 that a save writes. The array also has the literal's
    // closing zero, so exactly nine bytes are written.
    const char content[] = "\x28\0\0\0\0\0\0\0\0";
    cfwrite(content, 1, 9, f);
    ASSERT_EQ(cfclose(f), 0);
    const QByteArray before = ReadFile(FilePath());
    EXPECT_EXIT(LoadProfiles(&ui), ::testing::ExitedWithCode(0),
                "Sorry - Corvantel.*Sorry, but this version of the profiles file is newer than the version of "
                "Corvantel.  Press OK to close Corvantel, upgrade this copy, and re-run.");
    EXPECT_EQ(ReadFile(FilePath()), before);
}

// The saving half of the kill test: saves two different trees in turn until
// it is killed. Runs only when started by the test below.
TEST(ProfilesSaveChild, SavesUntilKilled)
{
    // In a normal run the variable is not set and the test skips itself; the kill test sets it to
    // its own folder.
    const QByteArray folder = qgetenv("CV_PROFILES_SAVE_CHILD_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the saving process of KilledSavesLeaveTheOldOrTheNewTree";
    qputenv("XDG_DATA_HOME", folder);
    RecordingInteractor ui;
    std::printf("saving\n");
    // Output to a pipe is buffered, so without the flush the parent would go on waiting for this
    // word.
    std::fflush(stdout);
    QElapsedTimer timer;
    timer.start();
    // The time limit ends the process by itself if the parent dies before killing it.
    for (int round = 0; timer.elapsed() < 60000; ++round) {
        Tree root(NewProfile(true));
        // Even rounds save "A" with 100 children and odd rounds "B" with 150, so the name tells
        // which count belongs to it. "A" comes first, so "B" gets into the file only after a child
        // has got through a whole save.
        const int marker = round % 2;
        _conprofile *mark = NewProfile(false);
        mark->name = marker ? QStringLiteral("B") : QStringLiteral("A");
        AddChild(root.get(), mark);
        for (int i = 0; i < (marker ? 150 : 100); ++i)
            Add(mark, i);
        SaveProfiles(&ui, root.get(), root.get());
    }
}

TEST_F(ProfilesTest, KilledSavesLeaveTheOldOrTheNewTree)
{
    // The first tree, so that every load has an old one to fall back on.
    {
        // The same marker and count as the child's "A" tree, so the checks below also hold if the
        // first child is killed before it completes a save.
        Tree root(NewProfile(true));
        _conprofile *mark = NewProfile(false);
        mark->name = QStringLiteral("A");
        AddChild(root.get(), mark);
        for (int i = 0; i < 100; ++i)
            Add(mark, i);
        ASSERT_TRUE(SaveProfiles(&ui, root.get(), root.get()));
    }
    QDir().mkpath(dir.path() + QStringLiteral("/tmp"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CV_PROFILES_SAVE_CHILD_DIR"), dir.path());
    // Temporary files of killed children stay inside the test's folder and are removed with it.
    env.insert(QStringLiteral("TMPDIR"), dir.path() + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));

    // The fixed seed gives the same delays in each run, though what a kill hits still depends on
    // the machine.
    QRandomGenerator random(20261216);
    int sawA = 0;
    int sawB = 0;
    int killedWhileWriting = 0;
    // At least 40 kills; on a loaded machine the random kills may miss the
    // short write window for a while, so go on (bounded) until both a kill
    // inside a save and one after a complete save have been seen.
    for (int run = 0; run < 200 && (run < 40 || sawB == 0 || killedWhileWriting == 0); ++run) {
        SCOPED_TRACE(run);
        QProcess child;
        child.setProcessEnvironment(env);
        // Starts the running test program again on Linux, wherever it was built; the filter picks
        // only the saving test.
        child.setProgram(QStringLiteral("/proc/self/exe"));
        child.setArguments({QStringLiteral("--gtest_filter=ProfilesSaveChild.SavesUntilKilled")});
        child.start();
        ASSERT_TRUE(child.waitForStarted(10000));
        // Waits until the child is about to save, so that start-up time does not use up the delay
        // before the kill.
        while (!child.readAllStandardOutput().contains("saving"))
            ASSERT_TRUE(child.waitForReadyRead(30000));
        if (run % 2) {
            // Waits between 1 and 400 ms, which lets some kills land after one or more complete
            // saves.
            QThread::usleep(random.bounded(1000, 400000));
        } else {
            // Every other kill aims at a save under way: as soon as the ".new"
            // file shows (a random delay alone can miss the write window of
            // a loaded machine every time).
            QElapsedTimer wait;
            wait.start();
            while (!QFile::exists(FilePath() + QStringLiteral(".new")) && wait.elapsed() < 5000)
                QThread::usleep(100);
        }
        // On Unix this is SIGKILL, so the child cannot clean up: a half-written ".new" file or a
        // held lock may stay behind, and the next child has to cope with it.
        child.kill();
        // The child must be gone before the file is checked, or it could still change underneath.
        child.waitForFinished(10000);

        if (QFile::exists(FilePath() + QStringLiteral(".new")))
            ++killedWhileWriting;
        ui.boxes.clear();
        // Whatever the moment of the kill, the file must load without a box. A mix of both trees
        // or a cut one would show as a wrong name or child count.
        Tree loaded(LoadProfiles(&ui));
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(ui.boxes.empty());
        ASSERT_NE(loaded->firstchild, nullptr);
        const QString mark = loaded->firstchild->name;
        if (mark == QLatin1String("A")) {
            EXPECT_EQ(CountChildren(loaded->firstchild), 100);
            ++sawA;
        } else {
            EXPECT_EQ(mark, QStringLiteral("B"));
            EXPECT_EQ(CountChildren(loaded->firstchild), 150);
            ++sawB;
        }
    }
    EXPECT_GT(sawA + sawB, 0);
    // Some kills must have landed after a complete save of the other tree.
    EXPECT_GT(sawB, 0);
    EXPECT_GT(killedWhileWriting, 0) << "no kill landed inside a save";
}

} // namespace
