// Files of every version, written field by field by a writer of the test's
// own (from the record table and its version gates), loaded by the program.
#include "core/Profiles.h"

#include "support/QuietInteractor.h"
#include "core/Profile.h"
#include "core/cstdio.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace {

// Stands in for the user: each box is answered with OK and recorded, so a test can check how many
// boxes appeared and what they said. The same index in `captions` and `texts` means the same box.
class CaptionRecorder : public cvtest::QuietInteractor {
public:
    std::vector<QString> captions;
    std::vector<QString> texts;
    int MessageBox(const QString &text, const QString &caption, uint32_t) override
    {
        captions.push_back(caption);
        texts.push_back(text);
        return ID::OK;
    }
};

// Hands out ids as the key pair list would: one per new file, the same id
// again for a file it already holds.
class FakeKeypairs : public KeypairImporter {
public:
    struct Call {
        QString path;
        bool ssh2;
        bool ssh1;
    };
    std::vector<Call> calls;
    // The kind of key is fixed when a path is first added. A later call for the same path gets the
    // id under that kind, whatever it asks for.
    std::map<QString, std::pair<uint32_t, bool>> known; // path -> id, is SSH-1
    uint32_t nextId = 100;

    int AddKeypair(Interactor *, const QString &path, const QString &, bool ssh2File, bool ssh1File,
                   uint32_t &ssh2Id, uint32_t &ssh1Id) override
    {
        calls.push_back({path, ssh2File, ssh1File});
        // Both results are cleared first because only one of them is set below. A path first added
        // as SSH-1 and then asked for as SSH-2 therefore yields an `ssh2Id` of 0, which is what
        // ExpectLoaded counts on.
        ssh2Id = ssh1Id = 0;
        auto it = known.find(path);
        if (it == known.end())
            it = known.emplace(path, std::make_pair(nextId++, ssh1File)).first;
        (it->second.second ? ssh1Id : ssh2Id) = it->second.first;
        return 0;
    }
};

struct Port {
    uint16_t local;
    uint16_t remote;
    QString host;
    QString comment;
    uint32_t protocol;
};

// One record as the file holds it.
struct Rec {
    // Defaults describe a record with empty texts and no links, which is already valid to write.
    // EverySingleBitFlipLoadsWholeOrIsRefused uses them nearly as they are to keep its file small.
    uint32_t created = 0;
    uint32_t id = 0;
    QString name, host, username, password, windowtitle, statusbar;
    QString answerback, termtype, serialport; // null = absent
    QStringList waitfor, thensend;            // present texts
    // One bit for each login script pair, bit k belonging to pair k.
    uint32_t hidden = 0;
    QString beepsound;
    uint32_t port = 0, baud = 0;
    int32_t databits = 0, parity = 0, stopbits = 0, flow = 0;
    int32_t fontNumbers[5] = {};
    uint8_t fontBytes[8] = {};
    QString face;
    uint32_t flags = 0, flags2 = 0, keepalives = 0;
    int32_t protocol = 0;
    uint32_t initx = 0, inity = 0;
    int32_t sshver = 0, authtype = 0;
    uint32_t ssh1keyid = 0, ssh2keyid = 0;
    QString key1, key2; // key file names of files before version 26
    QString scploc, scprem;
    int32_t compress = 0;
    // Written only up to version 16; later files have no inherited settings, and the loaded bits
    // must then be zero.
    uint8_t inherit[4] = {};
    int32_t termtypeNumber = 0, connectaction = 0;
    std::vector<Port> local, remote;
    int32_t colour = 0, input = 0, icon = 0;
    uint32_t connectcount = 0;
    // Positions in the list of records as written, counted from 0, with -1 for no link.
    int32_t parent = -1, child = -1, sibling = -1;
    // Set to 1 on the last record. The file holds no count of records, so this flag is what tells
    // the reader to stop.
    uint8_t end = 0;
};

// Builds the plain content of a file of version `v`: Header once, then Record for each profile,
// all appended to `bytes`. The helpers choose widths from `v`, so the same Rec can be written in
// the form of any version. Enciphering is left to ProfilesFormatTest::Store.
class FixtureWriter {
public:
    explicit FixtureWriter(int version) : v(version) {}

    void U8(uint32_t x) { bytes.append(char(x & 0xFF)); }
    // The low byte goes first, so 0xBEEF is stored as EF BE. U8 masks its argument, which lets U32
    // pass its whole value on without cutting it.
    void U16(uint32_t x)
    {
        U8(x);
        U8(x >> 8);
    }
    void U32(uint32_t x)
    {
        U16(x);
        U16(x >> 16);
    }
    // Fields that took one byte before version 18 and take four since. Sample values must fit a
    // byte, or the older files would hold something else than the record says.
    void Small(int32_t x) { v >= 18 ? U32(uint32_t(x)) : U8(uint32_t(x)); }
    // Before version 32 a character is one byte. U+00E9 fits, but U+4E2D would be cut to 2D, so
    // SampleRecords uses the wider one only for versions that can hold it.
    void Chars(const QString &s)
    {
        for (QChar c : s)
            v >= 32 ? U16(c.unicode()) : U8(c.unicode());
    }
    // The count includes the terminator: "ab" has a count of 3 and an empty text a count of 1. A
    // null QString is written as an empty text too, so fields that may be absent must go through
    // Opt.
    void Str(const QString &s)
    {
        U32(uint32_t(s.size()) + 1);
        Chars(s);
        v >= 32 ? U16(0) : U8(0);
    }
    // A count of 0 stands for an absent text. Str cannot produce it, so absent and empty remain
    // distinct in the file.
    void Opt(const QString &s) { s.isNull() ? U32(0) : Str(s); }
    void Narrow(const QString &s)
    {
        U32(uint32_t(s.size()) + 1);
        for (QChar c : s)
            U8(c.unicode());
        U8(0);
    }
    // Host and comment are counted without a terminator, unlike the texts of Str. The comment
    // comes before the protocol although the protocol is the older field, so the gates must not be
    // sorted by version.
    void Ports(const std::vector<Port> &ports)
    {
        U32(uint32_t(ports.size()));
        for (const Port &p : ports) {
            U16(p.local);
            U16(p.remote);
            if (v >= 14) {
                U32(uint32_t(p.host.size()));
                Chars(p.host);
            }
            if (v >= 27) {
                U32(uint32_t(p.comment.size()));
                Chars(p.comment);
            }
            if (v >= 22)
                U32(p.protocol);
        }
    }
    // A list shorter than its maximum is closed by a single count of 0; a full one has no closing
    // mark. The two texts of "db" are followed by one zero, while thirty texts in version 39 are
    // followed directly by the next field. An empty text has a count of 1 and so does not end the
    // list.
    void List(const QStringList &texts)
    {
        const int pairs = v >= 39 ? 30 : 10;
        for (int i = 0; i < pairs; ++i) {
            if (i >= texts.size()) {
                U32(0);
                // Only one zero closes the list. Writing one for each unused place would push
                // every later field of the record out of position.
                break;
            }
            Str(texts[i]);
        }
    }

    // The length depends on the version: 1 byte before 15, 5 bytes up to 22 and 9 bytes from 23
    // on.
    void Header(uint32_t stamp, uint32_t nextId)
    {
        U8(uint32_t(v));
        if (v >= 15)
            U32(stamp);
        if (v >= 23)
            U32(nextId);
    }

    // The order of these calls is the layout of the file, and each gate names the first version
    // that has the field. Newer fields were put among older ones, so moving a line changes the
    // format even if its gate stays the same.
    void Record(const Rec &r)
    {
        if (v >= 15)
            U32(r.created);
        if (v >= 23)
            U32(r.id);
        Str(r.name);
        Str(r.host);
        Str(r.username);
        Str(r.password);
        Str(r.windowtitle);
        if (v >= 29)
            Str(r.statusbar);
        if (v >= 25)
            Opt(r.answerback);
        if (v >= 34)
            Opt(r.termtype);
        if (v >= 35)
            Opt(r.serialport);
        if (v >= 25) {
            List(r.waitfor);
            List(r.thensend);
        }
        if (v >= 31)
            U32(r.hidden);
        if (v >= 19)
            Str(r.beepsound);
        v >= 18 ? U32(r.port) : U16(r.port);
        if (v >= 36) {
            U32(r.baud);
            U32(uint32_t(r.databits));
            U32(uint32_t(r.parity));
            U32(uint32_t(r.stopbits));
            U32(uint32_t(r.flow));
        }
        for (int32_t n : r.fontNumbers)
            U32(uint32_t(n));
        for (uint8_t b : r.fontBytes)
            U8(b);
        // The face has a fixed 32 places filled up with zeros and carries no count, so the
        // record's size does not depend on the name.
        for (int i = 0; i < 32; ++i) {
            const uint32_t c = i < r.face.size() ? r.face.at(i).unicode() : 0;
            v >= 32 ? U16(c) : U8(c);
        }
        U32(r.flags);
        if (v >= 28)
            U32(r.flags2);
        if (v >= 38)
            U32(r.keepalives);
        Small(r.protocol);
        if (v >= 20) {
            U32(r.initx);
            U32(r.inity);
        }
        // Before version 17 two bytes with no meaning stand here. They are given a striking value
        // so that a reader that took them for the SSH version would be noticed: ExpectLoaded wants
        // 0 there unless the key file names decide otherwise.
        if (v >= 18)
            U32(uint32_t(r.sshver));
        else if (v == 17)
            U8(uint32_t(r.sshver));
        else
            U16(0xBEEF);
        Small(r.authtype);
        // From version 26 on a record holds ids of the key pair list. Earlier ones hold file
        // names, just one of them before version 21, and the loader has to turn those into ids.
        if (v >= 26) {
            U32(r.ssh1keyid);
            U32(r.ssh2keyid);
        } else {
            Narrow(r.key1);
            if (v >= 21)
                Narrow(r.key2);
        }
        if (v >= 24) {
            Opt(r.scploc);
            Opt(r.scprem);
        }
        Small(r.compress);
        if (v <= 16)
            for (uint8_t b : r.inherit)
                U8(b);
        Small(r.termtypeNumber);
        if (v >= 11)
            Small(r.connectaction);
        if (v >= 12)
            Ports(r.local);
        if (v >= 13)
            Ports(r.remote);
        if (v >= 16)
            U32(uint32_t(r.colour));
        if (v >= 30)
            U32(uint32_t(r.input));
        if (v >= 33)
            U32(uint32_t(r.icon));
        if (v >= 37)
            U32(r.connectcount);
        // A record ends with twelve bytes of links and one flag byte. The tests that cut a file
        // short or look for the end flags depend on that.
        U32(uint32_t(r.parent));
        U32(uint32_t(r.child));
        U32(uint32_t(r.sibling));
        U8(r.end);
    }

    int v;
    QByteArray bytes;
};

// Root "Default" > folder "Servers" > "web"; "db" beside the folder.
// `canonical` leaves out the values that a load changes (0 schemes, icon -1,
// connect action 3, FTP data forwards, missing parents).
std::vector<Rec> SampleRecords(int v, bool canonical)
{
    // The texts hold a character beyond ASCII in every version, and one beyond a single byte where
    // the format allows it, so both the narrow and the wide reading are exercised.
    const bool wide = v >= 32;
    std::vector<Rec> recs(4);
    const char *names[] = {"Default", "Servers", "web", "db"};
    for (int i = 0; i < 4; ++i) {
        Rec &r = recs[size_t(i)];
        const QString n = QString::number(i);
        r.created = 1500000000u + uint32_t(i);
        r.id = 0xFF000100u + uint32_t(i);
        r.name = QLatin1String(names[i]);
        r.host = (wide ? QStringLiteral("h\u4e2d") : QStringLiteral("h\u00e9")) + n + QStringLiteral(".example");
        r.username = QStringLiteral("user") + n;
        r.password = QStringLiteral("p\u00e4ss") + n;
        r.windowtitle = QStringLiteral("%h title ") + n;
        r.statusbar = QStringLiteral("%v|%c|") + n;
        // Present for odd records and null for even ones, so both forms of an optional text occur
        // in every file that has the field.
        r.answerback = i % 2 ? QStringLiteral("answer") + n : QString();
        r.termtype = QStringLiteral("vt220-") + n;
        r.serialport = i == 2 ? QString() : QStringLiteral("/dev/ttyUSB") + n;
        const int pairs = v >= 39 ? 30 : 10;
        const int present = i == 3 ? 2 : pairs; // "db" has two, the others a full list
        for (int k = 0; k < present; ++k) {
            r.waitfor << QStringLiteral("login%1:%2").arg(i).arg(k);
            // The second reply is empty on purpose: it must load as present and empty, and must
            // not be taken for the end of the list.
            r.thensend << (k == 1 ? QStringLiteral("") : QStringLiteral("send%1:%2").arg(i).arg(k));
        }
        // For "db" this is 0x28, bits 3 and 5, which lie beyond its two pairs. The bits must load
        // as stored even where no pair exists.
        r.hidden = 0x5u << i;
        r.beepsound = QStringLiteral("/snd/bell") + n + QStringLiteral(".wav");
        r.port = 2200u + uint32_t(i);
        r.baud = 19200;
        r.databits = 7;
        r.parity = 1;
        r.stopbits = 2;
        r.flow = 2;
        const int32_t numbers[5] = {-13 - i, 7, 1, 2, 700};
        std::copy(std::begin(numbers), std::end(numbers), r.fontNumbers);
        const uint8_t bytes[8] = {1, 0, 1, 204, 3, 2, 5, 0x31};
        std::copy(std::begin(bytes), std::end(bytes), r.fontBytes);
        r.face = (wide ? QStringLiteral("Mono\u4e2d") : QStringLiteral("Mono\u00e9")) + n;
        // Only the folder has NoKeepalives. Before version 38 there is no interval in the file, so
        // the folder must load with 0 and the others with the default of 60.
        r.flags = 0x40000020u | (i == 1 ? uint32_t(ProfileFlag::NoKeepalives) : 0u);
        r.flags2 = 0x3;
        r.keepalives = 45u + uint32_t(i);
        r.protocol = i % 3;
        r.initx = 100;
        r.inity = 40;
        r.sshver = 2;
        r.authtype = 3;
        r.ssh1keyid = 5u + uint32_t(i);
        r.ssh2keyid = 9u + uint32_t(i);
        // "web" names two different key files and "db" only one, which covers both outcomes of the
        // conversion: two ids with the SSH version kept, or one id with the version forced to 1.
        if (i >= 2) {
            r.key1 = QStringLiteral("C:\\keys\\id") + n + QStringLiteral(".key");
            r.key2 = i == 2 ? QStringLiteral("C:\\keys\\id2_") + n + QStringLiteral(".key") : QString();
        }
        r.scploc = QStringLiteral("/home/u") + n;
        r.scprem = i % 2 ? QString() : QStringLiteral("/srv/") + n;
        r.compress = 7;
        r.termtypeNumber = 0;
        // The loader does not keep the value 3 as an action; it becomes 0 together with the
        // DontAllowConnection flag.
        r.connectaction = !canonical && i == 3 ? 3 : 2;
        r.local = {{8080, 80, QStringLiteral("inner") + n, QStringLiteral("web ") + n, 1},
                   {2121, 21, QStringLiteral("ftp"), QStringLiteral(""), canonical ? 0u : 5u}};
        // Leaves the folder with a stored count of 0, so a list that is present but empty is read
        // as well.
        if (i == 1)
            r.local.clear();
        r.remote = {{2222, 22, QStringLiteral("127.0.0.1"), QStringLiteral("back"), 0}};
        r.colour = !canonical && i == 1 ? 0 : 4;
        r.input = !canonical && i == 1 ? 0 : 2;
        r.icon = !canonical && i == 1 ? -1 : 3;
        r.connectcount = 9u + uint32_t(i);
    }
    // Links by pre-order index; the last record in pre-order ends the file.
    recs[0].child = 1;
    // Together with the child link above, record 0 leads to 1, record 1 to its child 2 and its
    // sibling 3, so each record is reached exactly once.
    recs[1].parent = 0;
    recs[1].child = 2;
    recs[1].sibling = 3;
    recs[2].parent = 1;
    recs[3].parent = canonical ? 0 : -1; // read as a child of the first profile
    recs[3].end = 1;
    if (v <= 16) {
        // "web" takes the folder's host, and asks for the password (0x10).
        recs[2].inherit[0] = 0x01;
        recs[2].flags |= ProfileFlag::ConfirmPasswordOld;
    }
    return recs;
}

// The default `nextId` lies well above the ids 0xFF000100 to 0xFF000103 of the records, so the
// loaded counter can be told from one worked out from the profiles.
QByteArray SampleFile(int v, bool canonical, uint32_t stamp = 1234567890u, uint32_t nextId = 0xFF7F0000u)
{
    FixtureWriter w(v);
    w.Header(stamp, nextId);
    for (const Rec &r : SampleRecords(v, canonical))
        w.Record(r);
    return w.bytes;
}

// Returns the enciphered bytes as they are on the disk, for showing that a file was left
// untouched. A file that cannot be opened gives an empty array, which does not compare equal to
// stored content.
QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads the file through the same deciphering layer the program uses, so the result can be
// compared with the bytes of FixtureWriter. Empty means that it could not be opened.
QByteArray Plaintext(const QString &path)
{
    CFILE *f = cfopen(path, "rb", DefaultProfilesPassphrase());
    if (!f)
        return QByteArray();
    QByteArray out(int(cflength(f)), '\0');
    cfread(out.data(), 1, size_t(out.size()), f);
    cfclose(f);
    return out;
}

// A loaded tree belongs to the caller, and its root is enough to free all of it. A refused load
// gives null, for which the deleter is not called.
struct TreeDeleter {
    void operator()(_conprofile *p) const { FreeProfiles(p); }
};
using Tree = std::unique_ptr<_conprofile, TreeDeleter>;

// Gives each test a data folder of its own and puts the program's global state back: the password,
// the key pair importer and the refusal to save that a damaged file leaves behind. Store writes a
// file where LoadProfiles will look for it.
class ProfilesFormatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Must come before the first load, since this is what leads the program to the temporary
        // folder that FilePath describes.
        qputenv("XDG_DATA_HOME", dir.path().toLocal8Bit());
        FreeProfilesPassword();
        SetKeypairImporter(&keys);
        Tree fresh(LoadProfiles(&ui)); // no file: clears any earlier refusal
        // Only the captions are cleared. Tests that count `texts` rely on the load above showing
        // no box.
        ui.captions.clear();
    }
    void TearDown() override
    {
        // The importer is held by pointer and `keys` goes away with the fixture, so the pointer
        // has to be taken back first.
        SetKeypairImporter(nullptr);
        FreeProfilesPassword();
    }

    QString FilePath() const { return dir.path() + QStringLiteral("/Velmora Works/Corvantel/profiles.cvt"); }

    void Store(const QByteArray &plain)
    {
        // cfopen is given a path several folders deep in a new temporary folder, so the folders
        // are made first.
        QDir().mkpath(QFileInfo(FilePath()).path());
        CFILE *f = cfopen(FilePath(), "wb", DefaultProfilesPassphrase());
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(cfwrite(plain.constData(), 1, size_t(plain.size()), f), size_t(plain.size()));
        // Closing is checked like the write, because content may reach the disk only then. A
        // failed ASSERT leaves just this helper and not the test that called it.
        ASSERT_EQ(cfclose(f), 0);
    }

    QTemporaryDir dir;
    CaptionRecorder ui;
    FakeKeypairs keys;
};

// What the reader must make of record `i` of SampleRecords(v, false).
void ExpectLoaded(int v, const std::vector<Rec> &recs, size_t i, const _conprofile *p, uint32_t before,
                  uint32_t after, const FakeKeypairs &keys)
{
    const Rec &r = recs[i];
    SCOPED_TRACE(qPrintable(r.name));
    // Files before version 15 hold no creation time, so the profile gets the time of the load,
    // which the caller has bracketed with `before` and `after`.
    if (v >= 15) {
        EXPECT_EQ(p->created, r.created);
    } else {
        EXPECT_GE(p->created, before);
        EXPECT_LE(p->created, after);
    }
    if (v >= 23) {
        EXPECT_EQ(p->id, r.id);
    } else {
        // Without a stored id the profile takes one from the running counter, whose values start
        // at 0xFF000000.
        EXPECT_GE(p->id, 0xFF000000u);
    }
    EXPECT_EQ(p->name, r.name);
    // Before version 17 "web" inherits the host of its folder.
    EXPECT_EQ(p->host, v <= 16 && i == 2 ? recs[1].host : r.host);
    EXPECT_EQ(p->username, r.username);
    EXPECT_EQ(p->password, r.password);
    EXPECT_EQ(p->windowtitle, r.windowtitle);
    EXPECT_EQ(p->statusbar, v >= 29 ? r.statusbar : QStringLiteral("%v|%c|%d|%n|%m"));
    EXPECT_EQ(p->answerback, v >= 25 ? r.answerback : QString());
    // QString compares null and empty as equal, so the line above cannot tell an absent text from
    // an empty one; this one can.
    EXPECT_EQ(p->answerback.isNull(), v < 25 || r.answerback.isNull());
    EXPECT_EQ(p->termtypestring, v >= 34 ? r.termtype : QString());
    EXPECT_EQ(p->serialport.isNull(), v < 35 || r.serialport.isNull());
    EXPECT_EQ(p->serialport, v >= 35 ? r.serialport : QString());
    // Goes through all places and not just those stored, so pairs that the file lacks, such as 10
    // to 29 before version 39, are shown to be null.
    for (int k = 0; k < LoginScriptPairs; ++k) {
        const bool present = v >= 25 && k < r.waitfor.size();
        EXPECT_EQ(p->waitfor[size_t(k)].isNull(), !present) << k;
        EXPECT_EQ(p->thensend[size_t(k)].isNull(), !present) << k;
        if (present) {
            EXPECT_EQ(p->waitfor[size_t(k)], r.waitfor[k]);
            EXPECT_EQ(p->thensend[size_t(k)], r.thensend[k]);
        }
        EXPECT_EQ(p->hiddenthensend[size_t(k)], v >= 31 ? (r.hidden >> k) & 1 : 0u) << k;
    }
    EXPECT_EQ(p->beepsound, v >= 19 ? r.beepsound : QStringLiteral(""));
    // The comparison above would accept null as well; a file without this field must still give a
    // text that is present.
    EXPECT_FALSE(p->beepsound.isNull());
    EXPECT_EQ(p->port, r.port);
    EXPECT_EQ(p->baudrate, v >= 36 ? r.baud : 9600u);
    EXPECT_EQ(p->databits, v >= 36 ? r.databits : 8);
    EXPECT_EQ(p->parity, v >= 36 ? r.parity : 0);
    EXPECT_EQ(p->stopbits, v >= 36 ? r.stopbits : 1);
    EXPECT_EQ(p->flowcontrol, v >= 36 ? r.flow : 0);
    EXPECT_EQ(p->font.height, r.fontNumbers[0]);
    EXPECT_EQ(p->font.weight, r.fontNumbers[4]);
    EXPECT_EQ(p->font.charSet, r.fontBytes[3]);
    EXPECT_EQ(p->font.pitchAndFamily, r.fontBytes[7]);
    EXPECT_EQ(p->font.Face(), r.face);
    // Works out the flags by the loader's rules: the old confirmation bit moves into
    // ConfirmUserPass up to version 16, and a connect action of 3 adds DontAllowConnection once
    // that field exists in version 11.
    uint32_t flags = r.flags;
    if (v <= 16 && (flags & ProfileFlag::ConfirmPasswordOld))
        flags = (flags | ProfileFlag::ConfirmUserPass) & ~uint32_t(ProfileFlag::ConfirmPasswordOld);
    if (v >= 11 && r.connectaction == 3)
        flags |= ProfileFlag::DontAllowConnection;
    EXPECT_EQ(p->flags, flags);
    EXPECT_EQ(p->flags2, v >= 28 ? r.flags2 : 0u);
    EXPECT_EQ(p->keepalives, v >= 38 ? r.keepalives : (r.flags & ProfileFlag::NoKeepalives) ? 0u : 60u);
    EXPECT_EQ(p->protocol, r.protocol);
    EXPECT_EQ(p->initx, v >= 20 ? r.initx : 80u);
    EXPECT_EQ(p->inity, v >= 20 ? r.inity : 25u);
    EXPECT_EQ(p->authtype, r.authtype);
    int32_t sshver = v >= 17 ? r.sshver : 0;
    if (v >= 26) {
        EXPECT_EQ(p->ssh1keyid, r.ssh1keyid);
        EXPECT_EQ(p->ssh2keyid, r.ssh2keyid);
    } else {
        // Before version 21 the single name serves for both kinds. In version 20 "web" thus has
        // `key2` equal to `key1`, which means SSH-1 alone: the version becomes 1 and there is no
        // SSH-2 id. In version 21 its names differ, so both ids are set and the stored version 2
        // stays.
        const QString key2 = v >= 21 ? r.key2 : r.key1;
        auto idOf = [&keys](const QString &path) {
            auto it = keys.known.find(path);
            // A path the importer was not asked about counts as id 0, the same as no key.
            return it == keys.known.end() ? 0u : it->second.first;
        };
        EXPECT_EQ(p->ssh1keyid, r.key1.isEmpty() ? 0u : idOf(r.key1));
        if (!r.key1.isEmpty() && (key2.isEmpty() || key2 == r.key1))
            sshver = 1;
        // A file that is already an SSH-1 key gives no SSH-2 id.
        EXPECT_EQ(p->ssh2keyid, key2.isEmpty() || key2 == r.key1 ? 0u : idOf(key2));
    }
    EXPECT_EQ(p->sshver, sshver);
    EXPECT_EQ(p->scplocpath, v >= 24 ? r.scploc : QString());
    EXPECT_EQ(p->scprempath.isNull(), v < 24 || r.scprem.isNull());
    EXPECT_EQ(p->compresslevel, r.compress);
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(p->inheritbits[size_t(b)], v <= 16 ? r.inherit[b] : 0);
    EXPECT_EQ(p->terminaltype, r.termtypeNumber);
    EXPECT_EQ(p->connectaction, v >= 11 && r.connectaction != 3 ? r.connectaction : 0);

    auto expectPorts = [&](const portforward *ports, uint32_t count, const std::vector<Port> &want, bool present,
                           const QString &defaultHost) {
        if (!present) {
            EXPECT_EQ(count, 0u);
            return;
        }
        // ASSERT leaves only this lambda, which is enough to keep the loop below from reading past
        // a list that came out too short.
        ASSERT_EQ(count, uint32_t(want.size()));
        for (size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(ports[k].local, want[k].local);
            EXPECT_EQ(ports[k].remote, want[k].remote);
            EXPECT_EQ(ports[k].remotehost, v >= 14 ? want[k].host : defaultHost);
            EXPECT_EQ(ports[k].comment, v >= 27 ? want[k].comment : QStringLiteral(""));
            EXPECT_EQ(ports[k].protocol, v >= 22 && want[k].protocol <= 1 ? want[k].protocol : 0u);
        }
    };
    // Versions 12 and 13 store no target host, and the record's own host is filled in. For "web"
    // that is the host written in its record and not the folder's, although `host` itself ends up
    // as the folder's: the default is set before the inherited settings are resolved.
    expectPorts(p->localforward, p->localforwardcount, r.local, v >= 12, r.host);
    expectPorts(p->remoteforward, p->remoteforwardcount, r.remote, v >= 13, QStringLiteral("127.0.0.1"));
    // 0 is not a scheme and loads as 1, which is also the default for files that lack the field.
    // In the same way an icon of -1 loads as 0.
    EXPECT_EQ(p->colourscheme, v >= 16 && r.colour != 0 ? r.colour : 1);
    EXPECT_EQ(p->inputscheme, v >= 30 && r.input != 0 ? r.input : 1);
    EXPECT_EQ(p->icon, v >= 33 && r.icon != -1 ? r.icon : 0);
    EXPECT_EQ(p->connectcount, v >= 37 ? r.connectcount : 0u);
}

// Each round writes one old version with the test's own writer, loads it, checks every field, and
// then checks the file the load left behind. Values that a load has to change are included, since
// the result is compared with the rules in ExpectLoaded and not with the input.
TEST_F(ProfilesFormatTest, EveryOlderVersionLoadsAndIsWrittenBackAsTheCurrentOne)
{
    for (int v = 1; v <= 38; ++v) {
        SCOPED_TRACE(v);
        QFile::remove(FilePath());
        // Assigned in place, so the pointer given to SetKeypairImporter stays valid while the
        // calls and ids of the last version are forgotten.
        keys = FakeKeypairs{};
        const uint32_t nextBefore = NextProfileId();
        Store(SampleFile(v, false));

        const uint32_t before = uint32_t(std::time(nullptr));
        Tree root(LoadProfiles(&ui));
        const uint32_t after = uint32_t(std::time(nullptr));
        ASSERT_TRUE(root);
        EXPECT_TRUE(ui.captions.empty());

        const std::vector<Rec> recs = SampleRecords(v, false);
        _conprofile *folder = root->firstchild;
        ASSERT_NE(folder, nullptr);
        _conprofile *web = folder->firstchild;
        _conprofile *db = folder->nextsibling;
        ASSERT_NE(web, nullptr);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(root->parent, nullptr);
        EXPECT_EQ(folder->parent, root.get());
        EXPECT_EQ(web->parent, folder);
        EXPECT_EQ(db->parent, root.get());
        EXPECT_EQ(web->nextsibling, nullptr);
        EXPECT_EQ(db->nextsibling, nullptr);
        // The order must match SampleRecords, because the index picks both the profile and the
        // record it is compared with.
        const _conprofile *loaded[] = {root.get(), folder, web, db};
        for (size_t i = 0; i < 4; ++i)
            ExpectLoaded(v, recs, i, loaded[i], before, after, keys);

        if (v >= 23) {
            // Holds as long as nothing earlier in the same run has moved the counter past this
            // value, for a lower one from a file is ignored.
            EXPECT_EQ(NextProfileId(), 0xFF7F0000u);
        } else {
            EXPECT_GE(NextProfileId(), nextBefore);
        }
        if (v >= 15) {
            EXPECT_EQ(ProfilesTimeStamp(), 1234567890u);
        }
        if (v < 26) {
            // Each distinct key file is added once per profile that names it.
            for (const FakeKeypairs::Call &call : keys.calls)
                EXPECT_NE(call.ssh1, call.ssh2);
        } else {
            // From version 26 on the ids come straight from the file, and the importer must not be
            // asked at all.
            EXPECT_TRUE(keys.calls.empty());
        }

        // Written back at once in the current format, and stable from then on.
        const QByteArray rewritten = Plaintext(FilePath());
        ASSERT_FALSE(rewritten.isEmpty());
        EXPECT_EQ(uint8_t(rewritten[0]), 39);
        // The second load reads what the first one wrote. If a conversion were applied twice or a
        // default not stored, the save after it would differ from `rewritten`.
        Tree again(LoadProfiles(&ui));
        ASSERT_TRUE(again);
        ASSERT_TRUE(SaveProfiles(&ui, again.get(), again.get()));
        EXPECT_EQ(Plaintext(FilePath()), rewritten);
    }
}

TEST_F(ProfilesFormatTest, KeyFileNamesAreDroppedWithoutAKeyPairList)
{
    SetKeypairImporter(nullptr);
    Store(SampleFile(20, false));
    Tree root(LoadProfiles(&ui));
    ASSERT_TRUE(root);
    const _conprofile *web = root->firstchild->firstchild;
    EXPECT_EQ(web->ssh1keyid, 0u);
    EXPECT_EQ(web->ssh2keyid, 0u);
    // In version 20 "web" names one key file, which would set this to 1 if the importer were
    // there. With no key added, the stored 2 must stay.
    EXPECT_EQ(web->sshver, 2);
}

// Writer and reader of the program could agree on a wrong layout and still pass a round trip, so
// the saved file is compared with bytes made by FixtureWriter. This works only with canonical
// records, whose values come through a load unchanged. The header takes part too: a save keeps the
// stamp that was read.
TEST_F(ProfilesFormatTest, CurrentWriterMatchesTheRecordTableByteForByte)
{
    // A next id above every id handed out so far in this run, which the
    // counter would otherwise keep.
    const QByteArray fixture = SampleFile(39, true, 1234567890u, NextProfileId() + 1000);
    Store(fixture);
    Tree root(LoadProfiles(&ui));
    ASSERT_TRUE(root);
    EXPECT_EQ(Plaintext(FilePath()), fixture) << "a version 39 file is not rewritten on load";
    // Bell files of the sample do not exist; keep the bit clear so the save
    // has nothing to change.
    ASSERT_TRUE(SaveProfiles(&ui, root.get(), root.get()));
    const QByteArray saved = Plaintext(FilePath());
    // Equal sizes are a condition for the loop below, which indexes both arrays with the length of
    // one.
    ASSERT_EQ(saved.size(), fixture.size());
    for (qsizetype i = 0; i < fixture.size(); ++i)
        ASSERT_EQ(saved[i], fixture[i]) << "first difference at byte " << i;
}

// Counts a list and everything below it: the loop follows siblings and the recursion children, so
// the four sample records give 4 and null gives 0. It would not end on a circle, so it may be used
// only on trees the loader has accepted.
int CountProfiles(const _conprofile *list)
{
    int n = 0;
    for (const _conprofile *p = list; p; p = p->nextsibling)
        n += 1 + CountProfiles(p->firstchild);
    return n;
}

// Links are indexes into the records read, and one outside the list is no
// link; the stored parent is taken from the tree the child and sibling links
// make: a profile hangs below the profile whose list holds it, the first
// profile's own list below it. Every record read is in the tree.
TEST_F(ProfilesFormatTest, StoredParentsAreTakenFromTheTreeAndLinksOutsideTheListAreNone)
{
    // `change` spoils the links before the file is written and `check` looks at the tree that came
    // out. What all cases share, such as no box, no copy and no lost profile, is checked in the
    // loop.
    struct Case {
        const char *what;
        std::function<void(std::vector<Rec> &)> change;
        std::function<void(const _conprofile *root)> check;
    };
    const Case cases[] = {
        {"no parents stored", [](std::vector<Rec> &r) { for (Rec &x : r) x.parent = -1; },
         [](const _conprofile *root) {
             EXPECT_EQ(root->parent, nullptr);
             EXPECT_EQ(root->firstchild->parent, root);
             EXPECT_EQ(root->firstchild->firstchild->parent, root->firstchild);
         }},
        {"a root that names a parent", [](std::vector<Rec> &r) { r[0].parent = 2; },
         [](const _conprofile *root) { EXPECT_EQ(root->parent, nullptr); }},
        {"a parent that does not hold it", [](std::vector<Rec> &r) { r[2].parent = 3; },
         [](const _conprofile *root) { EXPECT_EQ(root->firstchild->firstchild->parent, root->firstchild); }},
        {"a parent past the end", [](std::vector<Rec> &r) { r[2].parent = 12; },
         [](const _conprofile *root) { EXPECT_EQ(root->firstchild->firstchild->parent, root->firstchild); }},
        {"a child past the end", [](std::vector<Rec> &r) { r[2].child = 9; },
         [](const _conprofile *root) { EXPECT_EQ(root->firstchild->firstchild->firstchild, nullptr); }},
        {"a sibling past the end", [](std::vector<Rec> &r) { r[2].sibling = 4; },
         [](const _conprofile *root) { EXPECT_EQ(root->firstchild->firstchild->nextsibling, nullptr); }},
        {"negative links", [](std::vector<Rec> &r) {
             // -1 is not the only value that means no link: any negative index does, down to the
             // lowest 32-bit number, and on the first profile's own sibling link as well.
             r[3].child = -5;
             r[3].sibling = int32_t(0x80000000u);
             r[0].sibling = -2;
         },
         [](const _conprofile *root) {
             EXPECT_EQ(root->nextsibling, nullptr);
             EXPECT_EQ(root->firstchild->nextsibling->firstchild, nullptr);
             EXPECT_EQ(root->firstchild->nextsibling->nextsibling, nullptr);
         }},
        // The file ends as its end flag says, before the record a link names.
        {"a sibling that is not in the file",
         [](std::vector<Rec> &r) {
             // With "db" gone there are three records, so the folder's sibling index 3 lies just
             // past the end. The end flag has to move to "web", or the reader would look for a
             // further record.
             r.pop_back();
             r[2].end = 1;
         },
         [](const _conprofile *root) { EXPECT_EQ(root->firstchild->nextsibling, nullptr); }},
    };
    // A version 38 file is converted and written back during the load, a version 39 file is only
    // read. The links must come out the same both ways.
    for (int version : {38, 39}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " in version " + std::to_string(version));
            std::vector<Rec> recs = SampleRecords(version, true);
            c.change(recs);
            FixtureWriter w(version);
            w.Header(1, 0xFF7F0000u);
            for (const Rec &r : recs)
                w.Record(r);
            // Takes the whole folder away, so that a ".damaged" copy seen below can only come from
            // the current case.
            QDir(QFileInfo(FilePath()).path()).removeRecursively();
            Store(w.bytes);
            ui.captions.clear();
            Tree root(LoadProfiles(&ui));
            ASSERT_TRUE(root);
            EXPECT_TRUE(ui.captions.empty());
            EXPECT_FALSE(QFile::exists(FilePath() + QStringLiteral(".damaged")));
            // These must end the test on failure, since the `check` functions follow the same
            // pointers without looking.
            ASSERT_NE(root->firstchild, nullptr);
            ASSERT_NE(root->firstchild->firstchild, nullptr);
            EXPECT_EQ(root->firstchild->firstchild->name, QStringLiteral("web"));
            if (recs.size() == 4) {
                ASSERT_NE(root->firstchild->nextsibling, nullptr);
                EXPECT_EQ(root->firstchild->nextsibling->name, QStringLiteral("db"));
            }
            // The links in the tree may all look right while a record has been lost; only the
            // count shows that every one read is still there.
            EXPECT_EQ(CountProfiles(root.get()), int(recs.size()));
            c.check(root.get());
            // What was read saves as a sound tree, which reads back whole.
            EXPECT_TRUE(SaveProfiles(&ui, root.get(), root.get()));
            Tree again(LoadProfiles(&ui));
            ASSERT_TRUE(again);
            EXPECT_EQ(CountProfiles(again.get()), int(recs.size()));
            EXPECT_TRUE(ui.captions.empty());
        }
    }
}

TEST_F(ProfilesFormatTest, DamagedFilesAreReportedKeptAndNeverSavedOver)
{
    // Damage to the records: the content is laid out properly and only what it says is wrong.
    auto withRecords = [](auto change) {
        std::vector<Rec> recs = SampleRecords(39, true);
        change(recs);
        FixtureWriter w(39);
        w.Header(1, 0xFF7F0000u);
        for (const Rec &r : recs)
            w.Record(r);
        return w.bytes;
    };
    // Damage to the finished bytes, for content that no record could describe.
    auto withBytes = [](auto change) {
        QByteArray b = SampleFile(39, true);
        change(b);
        return b;
    };
    struct Case {
        const char *what;
        QByteArray plain;
    };
    // 4095 characters and the terminator make the count of 4096 that is refused. In the link cases
    // either one record is reached twice, as when "db" names "web" as its child, or one is not
    // reached at all. Cutting off 10 bytes removes the end flag, two links and part of the third,
    // as a record ends with 13 such bytes. Nine bytes are exactly the header of version 39.
    const Case cases[] = {
        {"a text of 4096 characters",
         withRecords([](std::vector<Rec> &r) { r[2].username = QString(4095, QLatin1Char('u')); })},
        {"1001 local ports",
         withRecords([](std::vector<Rec> &r) { r[2].local.resize(1001, Port{1, 2, QStringLiteral("h"), {}, 0}); })},
        {"201 remote ports",
         withRecords([](std::vector<Rec> &r) { r[2].remote.resize(201, Port{1, 2, QStringLiteral("h"), {}, 0}); })},
        {"a circle of siblings", withRecords([](std::vector<Rec> &r) { r[3].sibling = 1; })},
        {"a profile its own sibling", withRecords([](std::vector<Rec> &r) { r[2].sibling = 2; })},
        {"a shared child", withRecords([](std::vector<Rec> &r) { r[3].child = 2; })},
        // No link is no loss only when every record is still reached.
        {"a negative sibling that cuts a record off", withRecords([](std::vector<Rec> &r) { r[1].sibling = -7; })},
        {"a child past the end in place of the first child",
         withRecords([](std::vector<Rec> &r) { r[1].child = 4; })},
        {"a record that no link reaches", withRecords([](std::vector<Rec> &r) { r[1].sibling = -1; })},
        {"a record after the end flag", withRecords([](std::vector<Rec> &r) { r[2].end = 1; })},
        {"cut inside a record", withBytes([](QByteArray &b) { b.chop(10); })},
        {"the header alone", withBytes([](QByteArray &b) { b.truncate(9); })},
        {"nonsense under a key that passed the check",
         withBytes([](QByteArray &b) {
             // A fixed pattern instead of random bytes, so that a failure can be repeated. Byte 1,
             // for example, becomes 138 ^ 0x5A, which is 0xD0.
             for (qsizetype i = 1; i < b.size(); ++i)
                 b[i] = char((i * 131 + 7) ^ 0x5A);
             // A version this program knows, so the reader gets past the first byte and has to
             // find the damage in the fields themselves.
             b[0] = 21;
         })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(QFileInfo(FilePath()).path()).removeRecursively();
        Store(c.plain);
        // Kept before the load, as it is the measure for both the copy and the original
        // afterwards.
        const QByteArray stored = ReadFile(FilePath());
        ui.captions.clear();

        EXPECT_EQ(LoadProfiles(&ui), nullptr);
        ASSERT_EQ(ui.captions.size(), 1u);
        EXPECT_EQ(ui.captions[0], QStringLiteral("Problem loading profiles - Corvantel"));
        EXPECT_EQ(ReadFile(FilePath() + QStringLiteral(".damaged")), stored);

        Tree replacement(NewProfile(true));
        // The refusal is remembered from the failed load. Even a sound tree is turned down, since
        // saving it would replace profiles the user may still recover.
        EXPECT_FALSE(SaveProfiles(&ui, replacement.get(), replacement.get()));
        EXPECT_EQ(ReadFile(FilePath()), stored);
        // Loading again keeps the one copy.
        EXPECT_EQ(LoadProfiles(&ui), nullptr);
        EXPECT_FALSE(QFile::exists(FilePath() + QStringLiteral(".damaged.1")));
    }
    // Once the user moved the file away, profiles start afresh and save.
    QFile::remove(FilePath());
    // With no file there, the load starts new profiles and lifts the refusal, although the
    // ".damaged" copy still lies beside it.
    Tree fresh(LoadProfiles(&ui));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(SaveProfiles(&ui, fresh.get(), fresh.get()));
}

// At start-up the program closes when its profiles cannot be read: the box
// says so and what the user can do before starting it again. A load while
// the program runs leaves it running and only refuses to save over the file.
TEST_F(ProfilesFormatTest, DamagedFileAtStartUpSaysTheProgramCloses)
{
    std::vector<Rec> recs = SampleRecords(39, true);
    recs[1].sibling = -1; // "db" is reached by no link
    FixtureWriter w(39);
    w.Header(1, 0xFF7F0000u);
    for (const Rec &r : recs)
        w.Record(r);
    Store(w.bytes);
    // The message shows the path with the platform's separators, so the expected text has to be
    // built the same way.
    const QString path = QDir::toNativeSeparators(FilePath());
    const QString front = QStringLiteral("The profiles file '%1' could not be read (it is damaged: a profile that no "
                                         "link reaches).  It has not been changed")
                              .arg(path);
    const QString copy = QStringLiteral("  A copy of it was kept as '%1.damaged'.").arg(path);

    // Both ways of loading refuse the same file and begin with the same words. They part after
    // `front`: here the sentence ends and the closing of the program is announced, while
    // LoadProfiles says that nothing will be saved over the file.
    EXPECT_EQ(LoadProfilesAtStartup(&ui), nullptr);
    ASSERT_EQ(ui.texts.size(), 1u);
    EXPECT_EQ(ui.captions[0], QStringLiteral("Problem loading profiles - Corvantel"));
    EXPECT_EQ(ui.texts[0], front + QStringLiteral(".") + copy +
                               QStringLiteral("  Corvantel cannot start without its profiles and will now close.  "
                                              "Before you start it again, restore the file from a backup copy, or "
                                              "move it away to start with new profiles."));

    EXPECT_EQ(LoadProfiles(&ui), nullptr);
    ASSERT_EQ(ui.texts.size(), 2u);
    // The copy is named again although it was made by the first load; an existing copy of the same
    // file is reported, not repeated.
    EXPECT_EQ(ui.texts[1], front + QStringLiteral(", and Corvantel will not save profiles over it.") + copy +
                               QStringLiteral("  Restore it from a backup, or move it away to start with new "
                                              "profiles."));
}

// A first block zeroed on the disk deciphers to a version byte above this
// version's: the file is reported as damaged and kept, not as one written
// by a later program (which would end the program and keep nothing).
TEST_F(ProfilesFormatTest, ZeroedFirstBlockIsDamagedNotANewerVersion)
{
    Store(SampleFile(39, true));
    {
        QFile f(FilePath());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Skips the first eight bytes of the file, so the eight zeros fall on the block that holds
        // the version byte. The look at `garbled[0]` below confirms that.
        ASSERT_TRUE(f.seek(8));
        ASSERT_EQ(f.write(QByteArray(8, '\0')), 8);
    }
    const QByteArray garbled = Plaintext(FilePath());
    ASSERT_FALSE(garbled.isEmpty());
    // A condition of the test and not a result: if the zeroed block deciphered to a version of 39
    // or less, the checks below would pass without showing anything about later versions.
    ASSERT_GT(uint8_t(garbled[0]), ProfilesFileVersion) << "the block must read as a later version";
    const QByteArray stored = ReadFile(FilePath());

    EXPECT_EQ(LoadProfiles(&ui), nullptr);
    ASSERT_EQ(ui.captions, std::vector<QString>{QStringLiteral("Problem loading profiles - Corvantel")});
    EXPECT_TRUE(ui.texts[0].contains(QStringLiteral("damaged"))) << ui.texts[0].toStdString();
    EXPECT_FALSE(ui.texts[0].contains(QStringLiteral("newer"))) << ui.texts[0].toStdString();
    EXPECT_EQ(ReadFile(FilePath() + QStringLiteral(".damaged")), stored);
    EXPECT_EQ(ReadFile(FilePath()), stored);

    // A header of a later version over content this version cannot read is
    // still one (the program then ends: tested on its own).
    QByteArray later = SampleFile(39, true);
    later[0] = char(ProfilesFileVersion + 1);
    // Without these bytes the rest would still be whole in this version's format, and the changed
    // first byte would count as damage to it.
    later.append(QByteArray(5, '\x7f')); // more than this version's records
    ProfilesParse parsed;
    // The parser is called directly because LoadProfiles would act on this result and end the
    // program, and the test run with it.
    EXPECT_EQ(ParseProfilesContent(later, &ui, parsed), ProfilesParseResult::NewerVersion);
}

TEST_F(ProfilesFormatTest, ShortOrBadlyPaddedFilesAreDamagedNotAWrongPassword)
{
    QDir().mkpath(QFileInfo(FilePath()).path());
    // One file is too short to hold any content, the other ends in a byte of 9, where the padding
    // count is kept. They are written without cfopen, which would produce a well-formed file.
    for (const QByteArray &bytes : {QByteArray("12345"), QByteArray(17, '\x09')}) {
        QFile f(FilePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        ui.captions.clear();
        EXPECT_EQ(LoadProfiles(&ui), nullptr);
        ASSERT_EQ(ui.captions.size(), 1u);
        // The caption is that of a damaged file, and one box is all: the user is not asked for a
        // password that could not help.
        EXPECT_EQ(ui.captions[0], QStringLiteral("Problem loading profiles - Corvantel"));
        EXPECT_EQ(ReadFile(FilePath()), bytes);
        QFile::remove(FilePath() + QStringLiteral(".damaged"));
    }
}

// Every single-bit flip of a small four-profile file, in its content and in
// its padding count: the file either loads with all four profiles or is
// refused, reported and kept as it was; it never loads short and is never
// saved over.
TEST_F(ProfilesFormatTest, EverySingleBitFlipLoadsWholeOrIsRefused)
{
    std::vector<Rec> recs(4);
    const char *names[] = {"Default", "Servers", "web", "db"};
    for (int i = 0; i < 4; ++i) {
        // Only names, ids and links are set. Every byte costs eight loads, so the other texts stay
        // empty.
        recs[size_t(i)].name = QLatin1String(names[i]);
        recs[size_t(i)].id = 0xFF000100u + uint32_t(i);
    }
    recs[0].child = 1;
    recs[1].parent = 0;
    recs[1].child = 2;
    recs[1].sibling = 3;
    recs[2].parent = 1;
    recs[3].parent = 0;
    recs[3].end = 1;
    FixtureWriter w(39);
    w.Header(1, 0xFF7F0000u);
    std::vector<int> endFlags;
    for (const Rec &r : recs) {
        w.Record(r);
        // Record writes the end flag last, so the size after each call, less one, is where that
        // flag lies.
        endFlags.push_back(int(w.bytes.size()) - 1);
    }
    const QByteArray plain = w.bytes;

    int loaded = 0;
    int refused = 0;
    std::set<int> refusedBytes;
    // Judges one changed file by the outcome of the load: a tree must have all four profiles and
    // come without a box, and null must come with the box, a copy and a refusal to save. `byte` is
    // the place of the flip in the content, or -1 for the padding count.
    auto expectWholeOrRefused = [&](const std::string &where, int byte) {
        SCOPED_TRACE(where);
        const QByteArray stored = ReadFile(FilePath());
        ui.captions.clear();
        Tree root(LoadProfiles(&ui));
        if (root) {
            ++loaded;
            EXPECT_EQ(CountProfiles(root.get()), 4);
            EXPECT_TRUE(ui.captions.empty());
            return;
        }
        ++refused;
        // Notes each byte for which at least one flip was refused, for the look at the end flags
        // after the loops.
        refusedBytes.insert(byte);
        EXPECT_EQ(ui.captions, std::vector<QString>{QStringLiteral("Problem loading profiles - Corvantel")});
        EXPECT_EQ(ReadFile(FilePath() + QStringLiteral(".damaged")), stored);
        Tree replacement(NewProfile(true));
        EXPECT_FALSE(SaveProfiles(&ui, replacement.get(), replacement.get()));
        EXPECT_EQ(ReadFile(FilePath()), stored);
        // The next flip makes a different file, and its copy has to be found under the plain
        // ".damaged" name.
        QFile::remove(FilePath() + QStringLiteral(".damaged"));
    };

    for (qsizetype bit = 0; bit < plain.size() * 8; ++bit) {
        QByteArray flipped = plain;
        // Bit 19, for example, is bit 3 of byte 2. On the version byte, flipping bit 0 turns 39
        // into 38 and flipping bit 6 turns it into 103, so both older and later versions come up.
        flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
        // A version byte flipped above this version is no later version:
        // the rest of the file is whole in this one's format.
        QFile::remove(FilePath()); // a new file each time: truncating one waits for the disk
        Store(flipped);
        expectWholeOrRefused("content bit " + std::to_string(bit), int(bit / 8));
        // A failed ASSERT in Store returns from Store alone. Without this look the loop would go
        // on with a file that was not written.
        if (HasFatalFailure())
            return;
    }
    // The padding count changes the length of the content.
    Store(plain);
    const QByteArray file = ReadFile(FilePath());
    for (int bit = 0; bit < 8; ++bit) {
        QByteArray flipped = file;
        // The count stands unenciphered in the last byte of the file, so it is changed in the raw
        // bytes and not through Store, which would work out a fitting one.
        flipped[flipped.size() - 1] = char(flipped.back() ^ (1 << bit));
        QFile f(FilePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(flipped);
        f.close();
        expectWholeOrRefused("padding count bit " + std::to_string(bit), -1);
    }
    // Each flip may end either way, so the loops alone would also pass if every file were refused
    // or every one loaded. Both outcomes have to occur.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
    // An end flag set early was one of the places that loaded short.
    for (int r = 0; r < 3; ++r)
        EXPECT_TRUE(refusedBytes.count(endFlags[size_t(r)])) << "end flag of record " << r;
}

} // namespace
