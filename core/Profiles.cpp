/*
 * Loads, checks and saves the profile tree as one enciphered file that several running copies of
 * the program may share. A load deciphers the file, ParseProfilesContent turns the bytes into
 * records, and LinkRecords makes them a tree owned through its root. A save checks the tree, takes
 * the lock, writes a ".new" file beside the real one and renames it into place. The pass phrase,
 * time stamp and damaged flag that a load leaves in the file-level variables steer the next save,
 * so their order of change matters.
 */
#include "core/Profiles.h"

#include "core/Interactor.h"
#include "core/Profile.h"
#include "core/ProfileTree.h"
#include "core/Util.h"
#include "core/cstdio.h"
#include "platform/ConfigDir.h"
#include "platform/Registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The fallback of DefaultProfilesPassphrase. Files saved while no password is set may be under it,
// so another text here would no longer open them.
const char16_t *const ShippedPassphrase = u"Qu1lLb3rRy%Wo0dSm0k3-Ch4rTz";
const QString SaveCaption = QStringLiteral("Problem saving profiles - Corvantel");
const QString LoadCaption = QStringLiteral("Problem loading profiles - Corvantel");

KeypairImporter *keypairImporter = nullptr;
QString currentPassphrase; // null while unset
const uint32_t programStart = uint32_t(std::time(nullptr));
// Follows the loaded file, not the clock: a load takes the stored stamp, and each save writes it
// back unchanged. Only a new tree or a file with no stamp gets the current time.
uint32_t fileTimeStamp = programStart;
// Set while the stored file could not be read: nothing is saved over it.
bool fileDamaged = false;
// The profiles lock held by this process, and how many holders share it.
QLockFile *heldLock = nullptr;
int lockDepth = 0;
// Taken right after this process's own save; a difference from CurrentProfilesFileState means the
// file has changed since then.
ProfilesFileState lastSavedState;
uint64_t saveCount = 0;

uint32_t Now()
{
    return uint32_t(std::time(nullptr));
}

QString ProgramDir()
{
    // Resolving the /proc link gives the real path of the program; when it cannot be resolved, the
    // current folder stands in.
    const QFileInfo exe(QStringLiteral("/proc/self/exe"));
    return exe.canonicalFilePath().isEmpty() ? QDir::currentPath() : QFileInfo(exe.canonicalFilePath()).path();
}

QString AppDataFolder()
{
    return platform::AppDataDir();
}

QString UserProfilesFolder()
{
    // The empty result is a signal: ProfilesFilePath then falls back to the program's own folder.
    const QString base = AppDataFolder();
    if (base.isEmpty())
        return QString();
    return base + QStringLiteral("/Velmora Works/Corvantel");
}

const QString FileName = QStringLiteral("profiles.cvt");

// Also true for a link that leads nowhere: such an entry is not a missing file.
bool EntryExists(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// ---------------------------------------------------------------- reading

class ContentReader {
public:
    explicit ContentReader(const QByteArray &data) : data(data) {}

    bool AtEnd() const { return pos >= size_t(data.size()); }
    bool Failed() const { return failed; }

    const uint8_t *Take(size_t n)
    {
        // Failure sticks: after the first short read, later reads give null or zero and the
        // position stays put, so callers may read a whole record and ask Failed() once. Comparing
        // n with what is left, instead of adding it to pos, cannot overflow, as pos never passes
        // the size.
        if (failed || n > size_t(data.size()) - pos) {
            failed = true;
            return nullptr;
        }
        const auto *p = reinterpret_cast<const uint8_t *>(data.constData()) + pos;
        pos += n;
        return p;
    }
    uint8_t U8()
    {
        const uint8_t *p = Take(1);
        return p ? p[0] : 0;
    }
    uint16_t U16()
    {
        const uint8_t *p = Take(2);
        // Low byte first, whatever the machine's own order: the bytes 34 12 (hex) give 0x1234.
        return p ? uint16_t(p[0] | (p[1] << 8)) : 0;
    }
    uint32_t U32()
    {
        const uint8_t *p = Take(4);
        return p ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24 : 0;
    }
    int32_t I32() { return int32_t(U32()); }

    // n characters, UTF-16LE or (older files) one byte each; the text ends at
    // the first NUL, so nothing depends on a terminator being present.
    QString Chars(uint32_t n, bool wide)
    {
        // All n characters are consumed even when a NUL cuts the text short, so the next field
        // starts in the right place. A wide count of 6 takes 12 bytes although the text may end
        // after two characters.
        const uint8_t *p = Take(wide ? size_t(n) * 2 : size_t(n));
        if (!p)
            return QString();
        QString text;
        text.reserve(qsizetype(n));
        for (uint32_t i = 0; i < n; ++i) {
            // An old one-byte character becomes the code point of the same number, as in Latin-1.
            const char16_t c = wide ? char16_t(p[2 * i] | (p[2 * i + 1] << 8)) : char16_t(p[i]);
            if (c == 0)
                break;
            text.append(QChar(c));
        }
        return text;
    }

private:
    // Only a reference is kept, so the byte array must outlive the reader.
    const QByteArray &data;
    size_t pos = 0;
    bool failed = false;
};

// Thrown by the record readers and LinkRecords, caught in ParseProfilesContent. The reason is
// worded to follow "it is damaged:" in the message to the user.
struct Damage {
    QString reason;
};

// Positions of records in the file, counted from 0, with -1 for none. They stay apart from the
// profiles until all records are read, because a link may name a record further on.
struct RecordLinks {
    int32_t parent = -1;
    int32_t firstchild = -1;
    int32_t nextsibling = -1;
};

// Files before version 26 store key file names where later ones store key ids. The names wait here
// until the whole file has parsed, so that a damaged file imports no keys.
struct OldKeyNames {
    QString ssh1;
    QString ssh2;
};

class RecordReader {
public:
    RecordReader(ContentReader &in, int version) : in(in), v(version) {}

    // A string: count with the NUL (0 = absent), then the characters.
    QString String(bool optional)
    {
        const uint32_t count = in.U32();
        if (count > MaxProfileStringCount)
            throw Damage{QStringLiteral("a text longer than %1 characters").arg(MaxProfileStringCount)};
        // Null means absent and empty means present without characters; the optional fields depend
        // on that difference, the others never come out absent from a zero count.
        if (count == 0)
            return optional ? QString() : QStringLiteral("");
        QString text = in.Chars(count, v >= 32);
        return in.Failed() ? QString() : text;
    }
    QString PortText()
    {
        const uint32_t n = in.U32();
        if (n > MaxProfileStringCount)
            throw Damage{QStringLiteral("a forwarded port text longer than %1 characters").arg(MaxProfileStringCount)};
        QString text = in.Chars(n, v >= 32);
        return text.isNull() ? QStringLiteral("") : text;
    }
    // Numbers stored as u32 from version 18, as one byte before.
    int32_t Small() { return v >= 18 ? in.I32() : int32_t(in.U8()); }

    void Font(LogFont &font)
    {
        font.height = in.I32();
        font.width = in.I32();
        font.escapement = in.I32();
        font.orientation = in.I32();
        font.weight = in.I32();
        font.italic = in.U8();
        font.underline = in.U8();
        font.strikeOut = in.U8();
        font.charSet = in.U8();
        font.outPrecision = in.U8();
        font.clipPrecision = in.U8();
        font.quality = in.U8();
        font.pitchAndFamily = in.U8();
        // LOGFONTW before version 32 was LOGFONTA: the face in 8-bit form.
        const QString face = in.Chars(32, v >= 32);
        font.faceName.fill(u'\0');
        // At most 31 characters go over an array just filled with NULs, so a face name that uses
        // all 32 stored places still ends in a NUL.
        for (qsizetype i = 0; i < face.size() && i < 31; ++i)
            font.faceName[size_t(i)] = face.at(i).unicode();
    }

    std::vector<portforward> Ports(uint32_t limit, const QString &defaultHost, const char *what)
    {
        const uint32_t count = in.U32();
        if (count > limit)
            throw Damage{QStringLiteral("more than %1 %2 forwarded ports").arg(limit).arg(QLatin1String(what))};
        std::vector<portforward> ports;
        // The count has passed the limit, but the data may still run out, so the loop also stops
        // on the first failed read.
        for (uint32_t i = 0; i < count && !in.Failed(); ++i) {
            portforward pf;
            pf.local = in.U16();
            pf.remote = in.U16();
            pf.remotehost = v >= 14 ? PortText() : defaultHost;
            pf.comment = v >= 27 ? PortText() : QStringLiteral("");
            pf.protocol = v >= 22 ? in.U32() : 0;
            // A protocol number other than 0 or 1 is taken as 0 and does not condemn the file.
            if (pf.protocol > 1)
                pf.protocol = 0;
            ports.push_back(std::move(pf));
        }
        return ports;
    }

    // The file has no field tags, so each line must consume exactly the bytes its version stored;
    // one wrong width shifts everything after it. A new field needs a higher version number, a
    // version test here with a value for older files, and its counterpart at the same place in
    // WriteRecord.
    void Record(_conprofile &p, RecordLinks &links, OldKeyNames &keys)
    {
        p.created = v >= 15 ? in.U32() : Now();
        // Before version 23 the record was made by NewProfile, which gave the id.
        if (v >= 23)
            p.id = in.U32();
        p.name = String(false);
        p.host = String(false);
        p.username = String(false);
        p.password = String(false);
        p.windowtitle = String(false);
        p.statusbar = v >= 29 ? String(false) : QString::fromUtf16(DefaultStatusBarTemplate);
        if (v >= 25)
            p.answerback = String(true);
        if (v >= 34)
            p.termtypestring = String(true);
        if (v >= 35)
            p.serialport = String(true);
        if (v >= 25) {
            const int pairs = v >= 39 ? LoginScriptPairs : 10;
            for (auto *list : {&p.waitfor, &p.thensend}) {
                for (int i = 0; i < pairs && !in.Failed(); ++i) {
                    QString text = String(true);
                    // An absent text ends the list early. Two texts are stored as two strings and
                    // a zero count, while a full list has no end mark, so the number of pairs must
                    // suit the version.
                    if (text.isNull())
                        break;
                    (*list)[size_t(i)] = text;
                }
            }
        }
        if (v >= 31) {
            const uint32_t mask = in.U32();
            // Bit k belongs to pair k: a mask of 5 hides the texts of pairs 0 and 2.
            for (int k = 0; k < LoginScriptPairs; ++k)
                p.hiddenthensend[size_t(k)] = (mask >> k) & 1;
        }
        p.beepsound = v >= 19 ? String(false) : QStringLiteral("");
        p.port = v >= 18 ? in.U32() : in.U16();
        if (v >= 36) {
            p.baudrate = in.U32();
            p.databits = in.I32();
            p.parity = in.I32();
            p.stopbits = in.I32();
            p.flowcontrol = in.I32();
        }
        Font(p.font);
        p.flags = in.U32();
        p.flags2 = v >= 28 ? in.U32() : 0;
        if (v >= 38)
            p.keepalives = in.U32();
        else
            p.keepalives = (p.flags & ProfileFlag::NoKeepalives) ? 0 : 60;
        p.protocol = Small();
        if (v >= 20) {
            p.initx = in.U32();
            p.inity = in.U32();
        }
        if (v >= 18) {
            p.sshver = in.I32();
        } else if (v == 17) {
            p.sshver = in.U8();
        } else {
            // Files before version 17 have two bytes here; they are skipped to keep the position,
            // and the field becomes 0.
            in.Take(2);
            p.sshver = 0;
        }
        p.authtype = Small();
        if (v >= 26) {
            p.ssh1keyid = in.U32();
            p.ssh2keyid = in.U32();
        } else {
            keys.ssh1 = KeyName();
            // Before version 21 one name served both kinds of key. ParseProfilesContent later
            // recognises that case by the two names being equal.
            keys.ssh2 = v >= 21 ? KeyName() : keys.ssh1;
        }
        if (v >= 24) {
            p.scplocpath = String(true);
            p.scprempath = String(true);
        }
        p.compresslevel = Small();
        if (v <= 16) {
            // Inherit bits exist only in files up to version 16, the same ones whose profiles are
            // flattened after linking.
            if (const uint8_t *bits = in.Take(4))
                std::memcpy(p.inheritbits.data(), bits, 4);
        }
        p.terminaltype = Small();
        if (v >= 11) {
            p.connectaction = Small();
            // The old action 3 is turned into action 0 plus the DontAllowConnection flag, so a
            // loaded profile does not keep 3.
            if (p.connectaction == 3) {
                p.connectaction = 0;
                p.flags |= ProfileFlag::DontAllowConnection;
            }
        }
        if (v >= 12) {
            // Ports from before version 14 have no host of their own and get the profile's, which
            // must therefore have been read by now.
            const auto ports = Ports(MaxLocalForwards, p.host, "local");
            p.SetLocalForwards(ports.data(), uint32_t(ports.size()));
        }
        if (v >= 13) {
            const auto ports = Ports(MaxRemoteForwards, QStringLiteral("127.0.0.1"), "remote");
            p.SetRemoteForwards(ports.data(), uint32_t(ports.size()));
        }
        p.colourscheme = v >= 16 ? in.I32() : 1;
        // A scheme of 0 becomes 1, here and for the input scheme, and an icon of -1 becomes 0,
        // whatever version stored them.
        if (p.colourscheme == 0)
            p.colourscheme = 1;
        p.inputscheme = v >= 30 ? in.I32() : 1;
        if (p.inputscheme == 0)
            p.inputscheme = 1;
        p.icon = v >= 33 ? in.I32() : 0;
        if (p.icon == -1)
            p.icon = 0;
        p.connectcount = v >= 37 ? in.U32() : 0;
        links.parent = in.I32();
        links.firstchild = in.I32();
        links.nextsibling = in.I32();
    }

private:
    QString KeyName()
    {
        const uint32_t count = in.U32();
        if (count > MaxProfileStringCount)
            throw Damage{QStringLiteral("a key file name longer than %1 characters").arg(MaxProfileStringCount)};
        // One byte per character in every case, as these names occur only before version 26 and
        // wide texts start at 32.
        QString text = in.Chars(count, false);
        return text.isNull() ? QStringLiteral("") : text;
    }

    ContentReader &in;
    int v;
};

// Turns the links read from the file into pointers. An index outside the
// list of records is no link. The records must still form one whole tree: no
// profile is reached twice (a loop or a shared child) and every record is
// reached from the first one; a file that would lose a record is damage,
// never a shorter tree. A profile's parent is the profile whose child list
// holds it; profiles of the first profile's own list hang below it. That is
// what the stored parent says in every file written as one tree, and it
// keeps a stray stored parent from pointing anywhere else.
void LinkRecords(std::vector<std::unique_ptr<_conprofile>> &records, const std::vector<RecordLinks> &links)
{
    const int n = int(records.size());
    // Turns any index outside the list into -1, so the code below needs to test for one value
    // only.
    auto link = [n](int32_t i) -> int { return i >= 0 && i < n ? i : -1; };
    std::vector<int> folder(size_t(n), -1); // the profile whose list holds it
    std::vector<bool> seen(size_t(n), false);
    // Two stacks move in step: a list's first record, and the record that owns the list. With no
    // recursion, a deeply nested file cannot exhaust the call stack. The walk starts at record 0,
    // so the caller must have refused an empty file.
    std::vector<int> lists{0};             // first profiles of lists still to walk
    std::vector<int> listParent{-1};
    while (!lists.empty()) {
        int i = lists.back();
        const int parent = listParent.back();
        lists.pop_back();
        listParent.pop_back();
        // Walks one sibling list and leaves the child lists for later. If record 0 has first child
        // 1, and 1 has next sibling 2, then record 0 stacks list 1 with parent 0, and the next
        // round gives both 1 and 2 the folder 0.
        for (; i != -1; i = link(links[size_t(i)].nextsibling)) {
            // Tested before the record's links are followed, which is also what ends the walk on a
            // circular file.
            if (seen[size_t(i)])
                throw Damage{QStringLiteral("a profile linked twice or in a circle")};
            seen[size_t(i)] = true;
            folder[size_t(i)] = parent;
            if (const int child = link(links[size_t(i)].firstchild); child != -1) {
                lists.push_back(child);
                listParent.push_back(i);
            }
        }
    }
    // Must follow the whole walk: only then does an unseen record mean one that would be lost.
    for (int i = 0; i < n; ++i)
        if (!seen[size_t(i)])
            throw Damage{QStringLiteral("a profile that no link reaches")};
    for (int i = 0; i < n; ++i) {
        _conprofile *p = records[size_t(i)].get();
        const RecordLinks &l = links[size_t(i)];
        const int parent = folder[size_t(i)] == -1 && i != 0 ? 0 : folder[size_t(i)];
        const int child = link(l.firstchild);
        const int sibling = link(l.nextsibling);
        p->parent = parent == -1 ? nullptr : records[size_t(parent)].get();
        p->firstchild = child == -1 ? nullptr : records[size_t(child)].get();
        p->nextsibling = sibling == -1 ? nullptr : records[size_t(sibling)].get();
    }
}

// ---------------------------------------------------------------- writing

class RecordWriter {
public:
    // Gathers a header or one record in memory, low byte first as ContentReader expects, so that
    // it goes out in a single write.
    void U8(uint8_t x) { bytes.append(char(x)); }
    void U16(uint16_t x)
    {
        U8(uint8_t(x));
        U8(uint8_t(x >> 8));
    }
    void U32(uint32_t x)
    {
        U16(uint16_t(x));
        U16(uint16_t(x >> 16));
    }
    void I32(int32_t x) { U32(uint32_t(x)); }
    void Chars(const QString &s)
    {
        for (QChar c : s)
            U16(c.unicode());
    }
    // A present text: count with the NUL, the characters, the NUL.
    void String(const QString &s)
    {
        // "ab" is stored as the count 3, two characters and a NUL, 10 bytes in all. An empty text
        // has the count 1, which keeps it apart from the 0 that Optional writes for an absent one.
        U32(uint32_t(s.size()) + 1);
        Chars(s);
        U16(0);
    }
    void Optional(const QString &s)
    {
        if (s.isNull())
            U32(0);
        else
            String(s);
    }
    void Ports(const portforward *ports, uint32_t count)
    {
        // A null array is written as no ports whatever the count says, so that the stored count
        // agrees with the entries that follow. The port texts go out without a NUL, as PortText
        // reads them.
        U32(ports ? count : 0);
        for (uint32_t i = 0; ports && i < count; ++i) {
            U16(ports[i].local);
            U16(ports[i].remote);
            U32(uint32_t(ports[i].remotehost.size()));
            Chars(ports[i].remotehost);
            U32(uint32_t(ports[i].comment.size()));
            Chars(ports[i].comment);
            U32(ports[i].protocol);
        }
    }
    void Font(const LogFont &f)
    {
        I32(f.height);
        I32(f.width);
        I32(f.escapement);
        I32(f.orientation);
        I32(f.weight);
        for (uint8_t b : {f.italic, f.underline, f.strikeOut, f.charSet, f.outPrecision, f.clipPrecision, f.quality,
                          f.pitchAndFamily})
            U8(b);
        // The whole array is stored, unused places included, because the reader takes a fixed 32
        // characters.
        for (char16_t c : f.faceName)
            U16(c);
    }

    QByteArray bytes;
};

struct SaveContext {
    Interactor *interactor;
    QHash<const _conprofile *, int> index;
};

// Pre-order positions of the tree (checked to be a tree before).
void IndexTree(const _conprofile *list, QHash<const _conprofile *, int> &index)
{
    std::vector<const _conprofile *> pending;
    int next = 0;
    // Numbers a profile, then its subtree, then its next sibling, with the siblings waiting on a
    // stack. A root with children A and B, where A has a child A1, gives root 0, A 1, A1 2, B 3.
    // WriteList must write in this same order, since the numbers are stored as links.
    for (const _conprofile *p = list; p || !pending.empty();) {
        if (!p) {
            p = pending.back();
            pending.pop_back();
            continue;
        }
        // Stops at a profile already numbered, so a loop in the links cannot keep the walk going.
        if (index.contains(p))
            break;
        index.insert(p, next++);
        if (p->nextsibling)
            pending.push_back(p->nextsibling);
        p = p->firstchild;
    }
}

int IndexOf(const SaveContext &ctx, const _conprofile *p)
{
    // Both a null pointer and a profile outside the indexed tree give -1, which LinkRecords reads
    // as no link.
    return p ? ctx.index.value(p, -1) : -1;
}

// Field order and widths must match what RecordReader::Record takes for the newest version;
// nothing in the file would reveal a mismatch directly. The profile is not const because the bell
// check may change it.
void WriteRecord(const SaveContext &ctx, _conprofile *p, bool endFlag, RecordWriter &w)
{
    w.U32(p->created);
    w.U32(p->id);
    w.String(p->name);
    w.String(p->host);
    w.String(p->username);
    w.String(p->password);
    w.String(p->windowtitle);
    w.String(p->statusbar);
    w.Optional(p->answerback);
    w.Optional(p->termtypestring);
    w.Optional(p->serialport);
    for (const auto *list : {&p->waitfor, &p->thensend}) {
        for (const QString &text : *list) {
            // The first absent text closes the list with a zero count, so texts behind a gap are
            // not stored.
            if (text.isNull()) {
                w.U32(0);
                break;
            }
            w.String(text);
        }
    }
    uint32_t mask = 0;
    for (int k = 0; k < LoginScriptPairs; ++k)
        if (p->hiddenthensend[size_t(k)])
            mask |= 1u << k;
    w.U32(mask);
    w.String(p->beepsound);
    w.U32(p->port);
    w.U32(p->baudrate);
    w.I32(p->databits);
    w.I32(p->parity);
    w.I32(p->stopbits);
    w.I32(p->flowcontrol);
    w.Font(p->font);
    // A bell file that has gone is not kept as the bell.
    if ((p->flags & ProfileFlag::BellWaveFile) && !QFile(p->beepsound).open(QIODevice::ReadOnly))
        p->flags &= ~uint32_t(ProfileFlag::BellWaveFile);
    // Written only after the bell check, which clears the flag in the profile in memory as well,
    // so the file and the tree agree.
    w.U32(p->flags);
    w.U32(p->flags2);
    w.U32(p->keepalives);
    w.I32(p->protocol);
    w.U32(p->initx);
    w.U32(p->inity);
    w.I32(p->sshver);
    w.I32(p->authtype);
    w.U32(p->ssh1keyid);
    w.U32(p->ssh2keyid);
    w.Optional(p->scplocpath);
    w.Optional(p->scprempath);
    w.I32(p->compresslevel);
    w.I32(p->terminaltype);
    w.I32(p->connectaction);
    w.Ports(p->localforward, p->localforwardcount);
    w.Ports(p->remoteforward, p->remoteforwardcount);
    w.I32(p->colourscheme);
    w.I32(p->inputscheme);
    w.I32(p->icon);
    w.U32(p->connectcount);
    w.I32(IndexOf(ctx, p->parent));
    w.I32(IndexOf(ctx, p->firstchild));
    w.I32(IndexOf(ctx, p->nextsibling));
    // Comes last in the record: the parser stops at a record with a 1 here and refuses any bytes
    // after it.
    w.U8(endFlag ? 1 : 0);
}

// Writes a profile list with the subtree of each profile; exactly the last
// record in pre-order carries the end flag (when the root has children).
bool WriteList(const SaveContext &ctx, CFILE *stream, _conprofile *list, bool lastBranch, bool top)
{
    for (_conprofile *p = list; p; p = p->nextsibling) {
        RecordWriter w;
        // The flag needs a profile with no child, no next sibling and a place on the last branch.
        // A root saved alone with lastBranch false gets none, and the parser then ends at the end
        // of the data.
        WriteRecord(ctx, p, !p->firstchild && !p->nextsibling && lastBranch, w);
        if (cfwrite(w.bytes.constData(), 1, size_t(w.bytes.size()), stream) != size_t(w.bytes.size()))
            return false;
        // `top` starts the last branch at the root's list, and deeper lists stay on it only below
        // a last sibling. With root children A and B, and A1 under A, the list of A and B gets
        // true but A1's gets false because B follows A; so B alone is flagged.
        if (p->firstchild && !WriteList(ctx, stream, p->firstchild, (top || lastBranch) && !p->nextsibling, false))
            return false;
    }
    return true;
}

// Everything that would make a save end the program is found before the
// file is touched.
void CheckTree(Interactor *interactor, const _conprofile *list, std::unordered_set<const _conprofile *> &seen)
{
    // The count includes the NUL, as String stores it, while port texts are counted without one.
    // Both limits mirror those of RecordReader, so a text that passes here is not refused for its
    // length on the next load.
    auto tooLong = [](const QString &s) { return !s.isNull() && uint32_t(s.size()) + 1 > MaxProfileStringCount; };
    auto portTooLong = [](const QString &s) { return uint32_t(s.size()) > MaxProfileStringCount; };
    for (const _conprofile *p = list; p; p = p->nextsibling) {
        // Tested ahead of the general check, so that a profile that is its own child gets its own
        // error code.
        if (p->firstchild == p)
            ProfileSaveFailed(interactor, QStringLiteral("Tree"), QStringLiteral("ChildSame"));
        // `seen` is shared by the whole recursion, so a profile reached by two routes is caught as
        // well as a loop. Going on would recurse without end, but ProfileSaveFailed does not
        // return.
        if (!seen.insert(p).second)
            ProfileSaveFailed(interactor, QStringLiteral("Tree"), QStringLiteral("Cycle"));
        const std::pair<const QString *, const char *> fields[] = {
            {&p->name, "name"},           {&p->host, "host"},
            {&p->username, "username"},   {&p->password, "password"},
            {&p->windowtitle, "windowtitle"}, {&p->statusbar, "statusbar"},
            {&p->answerback, "answerback"}, {&p->termtypestring, "termtypestring"},
            {&p->serialport, "serialport"},
        };
        for (const auto &[field, label] : fields)
            if (tooLong(*field))
                ProfileSaveFailed(interactor, QStringLiteral("Length"), QLatin1String(label));
        for (const QString &s : p->waitfor)
            if (tooLong(s))
                ProfileSaveFailed(interactor, QStringLiteral("Length"), QStringLiteral("waitfor"));
        for (const QString &s : p->thensend)
            if (tooLong(s))
                ProfileSaveFailed(interactor, QStringLiteral("Length"), QStringLiteral("thensend"));
        if (tooLong(p->beepsound))
            ProfileSaveFailed(interactor, QStringLiteral("Length"), QStringLiteral("beepsound"));
        if (tooLong(p->scplocpath))
            ProfileSaveFailed(interactor, QStringLiteral("Length"), QStringLiteral("scplocpath"));
        if (tooLong(p->scprempath))
            ProfileSaveFailed(interactor, QStringLiteral("Length"), QStringLiteral("scprempath"));
        for (uint32_t i = 0; p->localforward && i < p->localforwardcount; ++i) {
            if (portTooLong(p->localforward[i].remotehost))
                ProfileSaveFailed(interactor, QStringLiteral("Length"), QStringLiteral("lfw/remotehost"));
            if (portTooLong(p->localforward[i].comment))
                ProfileSaveFailed(interactor, QStringLiteral("Length"), QStringLiteral("lfw/comment"));
        }
        for (uint32_t i = 0; p->remoteforward && i < p->remoteforwardcount; ++i) {
            if (portTooLong(p->remoteforward[i].remotehost))
                ProfileSaveFailed(interactor, QStringLiteral("Length"), QStringLiteral("rfw/remotehost"));
            if (portTooLong(p->remoteforward[i].comment))
                ProfileSaveFailed(interactor, QStringLiteral("Length"), QStringLiteral("rfw/comment"));
        }
        if (p->firstchild)
            CheckTree(interactor, p->firstchild, seen);
    }
}

void Tell(Interactor *interactor, const QString &text, const QString &caption)
{
    // With no interactor the message is dropped, and callers learn of the failure from the return
    // value alone.
    if (interactor)
        interactor->MessageBox(text, caption, MB::OK | MB::IconError);
}

void SaveFailed(Interactor *interactor, const QString &why, const QString &path)
{
    // Fit only for failures before the rename, since the text promises that the file is unchanged.
    Tell(interactor,
         QStringLiteral("Your profiles could not be saved (%1).  The profiles file '%2' has not been changed.")
             .arg(why, QDir::toNativeSeparators(path)),
         SaveCaption);
}

// Whether `key` opens the stored file (true when there is none to open, or
// it cannot be judged: a damaged file is refused elsewhere). When it does
// not, the built-in pass phrase is tried, then the user is asked for the
// profiles password until one does, which then becomes the current one;
// false when the user gives up.
bool ConfirmReplacedPassphrase(Interactor *interactor, const QString &path, QString &key)
{
    CfOpenError error = CfOpenError::None;
    if (CFILE *stream = cfopen(path, "rb", key, &error)) {
        cfclose(stream);
        return true;
    }
    // Includes a file that does not exist yet, so a first save goes through.
    if (error != CfOpenError::BadPassphrase)
        return true;
    // The password has been removed: the file is under the built-in pass
    // phrase, which the user could not type.
    const QString builtIn = DefaultProfilesPassphrase();
    // The built-in phrase is skipped when it is the key that has just failed. Once it opens the
    // file, both the caller's key and the current pass phrase change, so this save and the next
    // use it.
    if (CFILE *stream = key != builtIn ? cfopen(path, "rb", builtIn, &error) : nullptr) {
        cfclose(stream);
        key = builtIn;
        currentPassphrase = builtIn;
        return true;
    }
    for (;;) {
        QString entered;
        if (!interactor || interactor->AskProfilesPassword(entered) != InteractorResult::Answered) {
            SaveFailed(interactor,
                       QStringLiteral("the profiles password has been changed by another copy of Corvantel, and "
                                      "the new one was not given"),
                       path);
            return false;
        }
        // Null stands for "no password set" in currentPassphrase, so an empty answer must be
        // stored as empty and not as null.
        if (entered.isNull())
            entered = QStringLiteral("");
        if (CFILE *stream = cfopen(path, "rb", entered, &error)) {
            cfclose(stream);
            key = entered;
            currentPassphrase = entered;
            return true;
        }
        if (error != CfOpenError::BadPassphrase)
            return true;
    }
}

bool SyncFolder(const QString &folder)
{
    // On Linux a rename is recorded in the folder, so the folder itself has to be opened and
    // synced.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Keeps a copy of a file that could not be read beside it, once per content.
QString KeepCopy(const QString &path)
{
    QFile original(path);
    if (!original.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray bytes = original.readAll();
    // Tries ".damaged", then ".damaged.1" up to ".damaged.99". A copy with the same bytes is
    // reused, so repeated failed loads of one file do not pile up copies.
    for (int i = 0; i < 100; ++i) {
        const QString copy = path + QStringLiteral(".damaged") + (i ? QStringLiteral(".%1").arg(i) : QString());
        QFile existing(copy);
        if (existing.exists()) {
            if (existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes)
                return copy;
            continue;
        }
        QFile out(copy);
        // NewOnly refuses a file that has appeared since the check above, and the permissions let
        // only the owner read the copy.
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return QString();
        // A partly written copy is removed; the null result then keeps the message from mentioning
        // a copy.
        if (out.write(bytes) != bytes.size() || !out.flush()) {
            out.close();
            out.remove();
            return QString();
        }
        return copy;
    }
    return QString();
}

// What a load that could not read the file tells the user. At start-up the
// program cannot go on without its profiles and closes once the box is
// answered; later the program goes on and only refuses to save over it.
enum class LoadFailure { Refused, EndsProgram };

void TellUnreadable(Interactor *interactor, const QString &path, const QString &reason, bool keepCopy,
                    LoadFailure failure)
{
    // From here SaveProfiles refuses as long as the unreadable file is still in place. Moving the
    // file away lifts the refusal, and a later successful load or save clears the flag.
    fileDamaged = true;
    const QString copy = keepCopy ? KeepCopy(path) : QString();
    QString text = QStringLiteral("The profiles file '%1' could not be read (%2).  It has not been changed")
                       .arg(QDir::toNativeSeparators(path), reason);
    text += failure == LoadFailure::EndsProgram ? QStringLiteral(".")
                                                : QStringLiteral(", and Corvantel will not save profiles over it.");
    if (!copy.isEmpty())
        text += QStringLiteral("  A copy of it was kept as '%1'.").arg(QDir::toNativeSeparators(copy));
    if (failure == LoadFailure::EndsProgram)
        text += QStringLiteral("  Corvantel cannot start without its profiles and will now close.  Before you start "
                               "it again, restore the file from a backup copy, or move it away to start with new "
                               "profiles.");
    else
        text += QStringLiteral("  Restore it from a backup, or move it away to start with new profiles.");
    Tell(interactor, text, LoadCaption);
}

} // namespace

// ---------------------------------------------------------------- interface

void SetKeypairImporter(KeypairImporter *importer)
{
    // Only the pointer is stored. The importer must be set before a file older than version 26 is
    // loaded, or its key names are dropped, and it must stay alive during that load.
    keypairImporter = importer;
}

QString DefaultProfilesPassphrase()
{
    const std::optional<QString> stored = platform::Registry::CurrentUser().ReadString(
        QLatin1String(platform::ProductKey), QStringLiteral("DefaultProfilesPassphrase"));
    // An empty stored value counts as none.
    if (stored && !stored->isEmpty())
        return *stored;
    return QString::fromUtf16(ShippedPassphrase);
}

QString ProfilesFilePath()
{
    // A program carried on a removable drive keeps its profiles with it.
    if (IsRemovableDrive(ProgramDir()))
        return ProgramDir() + QLatin1Char('/') + FileName;
    const QString folder = UserProfilesFolder();
    return (folder.isEmpty() ? ProgramDir() : folder) + QLatin1Char('/') + FileName;
}

QString ProfilesReadPath()
{
    const QString path = ProfilesFilePath();
    if (EntryExists(path))
        return path;
    const QString beside = ProgramDir() + QLatin1Char('/') + FileName;
    // The file beside the program is only a second place to read from. Saves still go to
    // ProfilesFilePath, so the next one writes the profiles there and later loads find them. With
    // neither file present, the normal path is returned, so a missing file is reported for the
    // place a save will fill.
    return EntryExists(beside) ? beside : path;
}

void SetProfilesPassword(const QString &passphrase)
{
    currentPassphrase = passphrase;
    // Null would mean unset and bring back the default pass phrase, so a null argument is stored
    // as an empty text.
    if (currentPassphrase.isNull())
        currentPassphrase = QStringLiteral("");
}

void FreeProfilesPassword()
{
    // Back to null: the next load or save without a pass phrase of its own falls back to
    // DefaultProfilesPassphrase.
    currentPassphrase = QString();
}

QString ProfilesPassword()
{
    return currentPassphrase;
}

uint32_t ProfilesTimeStamp()
{
    return fileTimeStamp;
}

void ProfileSaveFailed(Interactor *interactor, const QString &code1, const QString &code2)
{
    Tell(interactor,
         QStringLiteral("A problem has occurred saving your profiles.  In order to avoid corrupting your profiles, "
                        "Corvantel will now quit.  Sorry.  You can report this as a bug.  The error code was: %1/%2")
             .arg(code1, code2),
         QStringLiteral("Problem saving profiles - Corvantel"));
    // _exit runs no destructors or exit handlers, so the C streams are flushed by hand first.
    // CheckTree relies on this function not returning.
    std::fflush(nullptr);
    ::_exit(0);
}

int ProfileIndex(const _conprofile *root, const _conprofile *profile, int start)
{
    // Iterative pre-order walk: a profile, its subtree, then its next sibling.
    std::vector<const _conprofile *> pending;
    // Uses the same order as IndexTree, so with the file's root and a start of 0 the result is the
    // record's position in the file. For a root with childless children A and B, B gives 2, or 3
    // with a start of 1. A profile outside the tree gives -1.
    int index = start;
    for (const _conprofile *p = root; p || !pending.empty();) {
        if (!p) {
            p = pending.back();
            pending.pop_back();
            continue;
        }
        if (p == profile)
            return index;
        ++index;
        if (p->nextsibling)
            pending.push_back(p->nextsibling);
        p = p->firstchild;
    }
    return -1;
}

ProfilesParseResult ParseProfilesContent(const QByteArray &content, Interactor *interactor, ProfilesParse &out)
{
    out = ProfilesParse{};
    ContentReader in(content);
    const int v = in.U8();
    out.version = v;
    if (in.Failed()) {
        out.reason = QStringLiteral("the file is empty");
        return ProfilesParseResult::Damaged;
    }
    if (v > ProfilesFileVersion) {
        // The version byte shares its enciphered block with the time stamp
        // and the next id: a damaged first block reads as any version. A
        // file whose profiles read whole in this version's format is one of
        // ours with a damaged header, not one from a later program.
        QByteArray current = content;
        current[0] = char(ProfilesFileVersion);
        ProfilesParse asCurrent;
        // The retry goes one level deep only, as its version byte is no longer too high. Its tree
        // merely proves the point and is freed; the null interactor keeps the trial quiet.
        if (ParseProfilesContent(current, nullptr, asCurrent) == ProfilesParseResult::Ok) {
            FreeProfiles(asCurrent.root);
            out.reason = QStringLiteral("the block that holds its version number is garbled");
            return ProfilesParseResult::Damaged;
        }
        return ProfilesParseResult::NewerVersion;
    }
    // The header grows with the version: 1 byte before version 15, 5 with the time stamp, 9 with
    // the next id from version 23.
    if (v >= 15) {
        out.timeStamp = in.U32();
        out.hasTimeStamp = true;
    }
    if (v >= 23) {
        out.nextId = in.U32();
        out.hasNextId = true;
    }

    std::vector<std::unique_ptr<_conprofile>> records;
    std::vector<RecordLinks> links;
    std::vector<OldKeyNames> keyNames;
    try {
        if (in.Failed())
            throw Damage{QStringLiteral("the file ends inside its header")};
        RecordReader reader(in, v);
        bool ended = false;
        while (!ended && !in.AtEnd()) {
            // From version 23 the id comes from the record, so a plain profile will do; older
            // records keep the id NewProfile gives them.
            std::unique_ptr<_conprofile> p(v >= 23 ? new _conprofile : NewProfile(false));
            RecordLinks l;
            OldKeyNames keys;
            reader.Record(*p, l, keys);
            const uint8_t endFlag = in.U8();
            // One check per record is enough, because reads past the end give zeros and leave the
            // failure set.
            if (in.Failed())
                throw Damage{QStringLiteral("the file ends inside a profile")};
            ended = endFlag == 1;
            records.push_back(std::move(p));
            links.push_back(l);
            keyNames.push_back(keys);
        }
        if (records.empty())
            throw Damage{QStringLiteral("the file holds no profiles")};
        // Reached with data left only when an end flag stopped the loop early, so these bytes
        // would otherwise be lost without a word.
        if (!in.AtEnd())
            throw Damage{QStringLiteral("more follows the profile marked as the last one")};
        // Still inside the try block: a bad link must be found while the unique pointers own the
        // records.
        LinkRecords(records, links);
    } catch (const Damage &damage) {
        // Unlinked records free only themselves.
        for (auto &p : records)
            p->parent = p->firstchild = p->nextsibling = nullptr;
        out.reason = damage.reason;
        return ProfilesParseResult::Damaged;
    }

    // From here on the records form one tree, owned through its root.
    std::vector<_conprofile *> profiles;
    std::vector<const OldKeyNames *> profileKeys;
    for (size_t i = 0; i < records.size(); ++i) {
        // Ownership passes from the vector to the tree; the caller frees it through out.root.
        profiles.push_back(records[i].release());
        profileKeys.push_back(&keyNames[i]);
    }
    out.root = profiles[0];

    if (v < 26 && keypairImporter) {
        for (size_t i = 0; i < profiles.size(); ++i) {
            _conprofile *p = profiles[i];
            const OldKeyNames &keys = *profileKeys[i];
            uint32_t id2 = 0;
            uint32_t id1 = 0;
            if (!keys.ssh1.isEmpty()) {
                keypairImporter->AddKeypair(interactor, keys.ssh1, QString(), false, true, id2, id1);
                p->ssh1keyid = id1;
                // The file had only one key name and it was accepted as an ssh1 key, so the
                // profile is set to version 1. A version 20 file with one name gets here with both
                // names equal.
                if ((keys.ssh2.isEmpty() || keys.ssh2 == keys.ssh1) && p->ssh1keyid != 0)
                    p->sshver = 1;
            }
            if (!keys.ssh2.isEmpty()) {
                // Reset so that an id from the first import cannot end up as this profile's ssh2
                // key.
                id2 = id1 = 0;
                keypairImporter->AddKeypair(interactor, keys.ssh2, QString(), true, false, id2, id1);
                p->ssh2keyid = id2;
            }
        }
    }
    // Needs the finished tree, because a profile's inherited settings come from its parents.
    if (v < 17) {
        for (_conprofile *p : profiles)
            FlattenInheritedSettings(p);
    }
    return ProfilesParseResult::Ok;
}

namespace {

_conprofile *LoadProfilesFile(Interactor *interactor, const QString &passphrase, LoadFailure failure)
{
    const QString path = ProfilesReadPath();
    CfOpenError error = CfOpenError::None;
    CFILE *stream = nullptr;
    bool fresh = false;
    if (!passphrase.isNull()) {
        // A pass phrase given by the caller gets one try: the user is not asked, the current pass
        // phrase stays as it is, and a wrong one returns null without a message.
        stream = cfopen(path, "rb", passphrase, &error);
        if (!stream) {
            if (error == CfOpenError::Damaged)
                TellUnreadable(interactor, path, QStringLiteral("it is too short or its last block is damaged"), true,
                           failure);
            return nullptr;
        }
    } else {
        if (currentPassphrase.isNull())
            currentPassphrase = DefaultProfilesPassphrase();
        // Left by a break with either an open stream or `fresh` set; every other way out returns
        // null. A wrong pass phrase goes round again with the user's answer.
        for (;;) {
            stream = cfopen(path, "rb", currentPassphrase, &error);
            if (stream)
                break;
            if (error == CfOpenError::Missing) {
                fresh = true;
                break;
            }
            if (error == CfOpenError::Damaged) {
                TellUnreadable(interactor, path, QStringLiteral("it is too short or its last block is damaged"), true,
                           failure);
                return nullptr;
            }
            if (error != CfOpenError::BadPassphrase) {
                // A file that exists but cannot be read is not a missing one:
                // a new tree would be saved over it.
                TellUnreadable(interactor, path, QString::fromLocal8Bit(std::strerror(errno)), false, failure);
                return nullptr;
            }
            QString entered = currentPassphrase;
            if (!interactor || interactor->AskProfilesPassword(entered) != InteractorResult::Answered)
                return nullptr;
            // Stored before it has been tried; if it is wrong too, the next round asks again.
            currentPassphrase = entered.isNull() ? QStringLiteral("") : entered;
        }
    }

    if (fresh) {
        // With no file in place there is nothing left to protect, so saving is allowed again. The
        // new tree is not saved here.
        fileDamaged = false;
        fileTimeStamp = Now();
        return NewProfile(true);
    }

    const long length = cflength(stream);
    // A failed length query counts as 0 and is then reported as an empty file.
    QByteArray content(qsizetype(length > 0 ? length : 0), '\0');
    const size_t got = cfread(content.data(), 1, size_t(content.size()), stream);
    cfclose(stream);
    if (got != size_t(content.size())) {
        TellUnreadable(interactor, path, QStringLiteral("it could not be read to its end"), true, failure);
        return nullptr;
    }

    ProfilesParse parsed;
    switch (ParseProfilesContent(content, interactor, parsed)) {
    case ProfilesParseResult::NewerVersion:
        Tell(interactor,
             QStringLiteral("Sorry, but this version of the profiles file is newer than the version of Corvantel.  "
                            "Press OK to close Corvantel, upgrade this copy, and re-run."),
             QStringLiteral("Sorry - Corvantel"));
        std::fflush(nullptr);
        ::_exit(0);
    case ProfilesParseResult::Damaged:
        TellUnreadable(interactor, path, QStringLiteral("it is damaged: %1").arg(parsed.reason), true, failure);
        return nullptr;
    case ProfilesParseResult::Ok:
        break;
    }
    // The shared state changes only after a full parse, so a failed load leaves the earlier time
    // stamp and id counter alone.
    fileDamaged = false;
    fileTimeStamp = parsed.hasTimeStamp ? parsed.timeStamp : Now();
    if (parsed.hasNextId)
        SetNextProfileId(parsed.nextId);
    // An older file is rewritten in the newest format at once. The result is not needed: a failed
    // save keeps the old file, and the tree is good either way.
    if (parsed.version < ProfilesFileVersion)
        SaveProfiles(interactor, parsed.root, parsed.root, nullptr, QString(), false);
    return parsed.root;
}

} // namespace

_conprofile *LoadProfiles(Interactor *interactor, const QString &passphrase)
{
    return LoadProfilesFile(interactor, passphrase, LoadFailure::Refused);
}

_conprofile *LoadProfilesAtStartup(Interactor *interactor)
{
    // The null pass phrase selects the current or default one and lets the user be asked when it
    // fails.
    return LoadProfilesFile(interactor, QString(), LoadFailure::EndsProgram);
}

bool SaveProfiles(Interactor *interactor, _conprofile *root, _conprofile *list, CFILE *stream,
                  const QString &passphrase, bool lastBranch)
{
    if (!root || !list)
        return false;
    if (!stream) {
        std::unordered_set<const _conprofile *> seen;
        // The whole tree is checked from the root even when `list` is only part of it, and before
        // the lock is taken or a file opened.
        CheckTree(interactor, root, seen);
    }
    SaveContext ctx{interactor, {}};
    IndexTree(root, ctx.index);
    // With a stream from the caller, only the bare records are written: no header, check, lock or
    // rename. The links are still numbered from the root.
    if (stream)
        return WriteList(ctx, stream, list, lastBranch, false);

    const QString path = ProfilesFilePath();
    const QString folder = QFileInfo(path).path();
    if (fileDamaged && EntryExists(path)) {
        SaveFailed(interactor, QStringLiteral("the profiles file could not be read when it was loaded"), path);
        return false;
    }
    if (!platform::EnsureDir(folder)) {
        SaveFailed(interactor, QStringLiteral("the folder '%1' cannot be created").arg(folder), path);
        return false;
    }

    // Only one instance writes the ".new" file and renames it at a time.
    ProfilesLock lock(interactor);
    if (!lock.Locked())
        return false;

    const QString newPath = path + QStringLiteral(".new");
    // An explicit pass phrase wins over the current one, and that over the default.
    // ConfirmReplacedPassphrase may still replace the key by reference.
    QString key = !passphrase.isNull() ? passphrase
                  : !currentPassphrase.isNull() ? currentPassphrase
                                                : DefaultProfilesPassphrase();
    // A save under the current pass phrase must be able to open the file it
    // replaces: otherwise another instance has changed (or removed) the
    // profiles password since this one learnt it, and saving would silently
    // undo that. Only an explicit pass phrase (a password change) re-keys.
    if (passphrase.isNull() && !ConfirmReplacedPassphrase(interactor, path, key))
        return false;
    // Writing beside the real file means that a save cut short leaves the old profiles whole.
    CFILE *out = cfopen(newPath, "wb", key, nullptr);
    if (!out) {
        // Read before QFile::remove, which may overwrite errno.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(newPath);
        SaveFailed(interactor, QStringLiteral("'%1' cannot be created: %2").arg(newPath, why), path);
        return false;
    }
    RecordWriter header;
    // These 9 bytes (1 + 4 + 4) must match the header ParseProfilesContent reads for the newest
    // version.
    header.U8(ProfilesFileVersion);
    header.U32(fileTimeStamp);
    header.U32(NextProfileId());
    bool ok = cfwrite(header.bytes.constData(), 1, size_t(header.bytes.size()), out) == size_t(header.bytes.size());
    ok = ok && WriteList(ctx, out, list, lastBranch, true);
    // The data must be on the disk before the rename, or a power cut could leave the real name on
    // an incomplete file. Each step runs only if those before it succeeded.
    ok = ok && cfsync(out) == 0;
    const int err = errno;
    // cfclose stands first so that the stream is closed after a failure too, and its own failure
    // still spoils the save. errno was kept beforehand because closing may change it.
    ok = cfclose(out) == 0 && ok;
    if (!ok) {
        QFile::remove(newPath);
        SaveFailed(interactor, QStringLiteral("writing '%1' failed: %2").arg(newPath, QString::fromLocal8Bit(std::strerror(err))),
                   path);
        return false;
    }
    // POSIX rename replaces the target in one step, so another copy of the program opens either
    // the old file or the new one, not a mixture.
    if (std::rename(QFile::encodeName(newPath).constData(), QFile::encodeName(path).constData()) != 0) {
        const int code = errno;
        QFile::remove(newPath);
        Tell(interactor,
             QStringLiteral("Moving saved profiles failed with error %1.  Source '%2'.  Destination '%3'.  Please "
                            "restart Corvantel.")
                 .arg(code)
                 .arg(QDir::toNativeSeparators(newPath), QDir::toNativeSeparators(path)),
             QStringLiteral("Moving saved profiles failed"));
        return false;
    }
    // The rename itself must reach the disk before the save counts as done.
    SyncFolder(folder);
    fileDamaged = false;
    // Taken after the rename, so it describes the new file. The count covers completed file saves,
    // not records written to a caller's stream.
    lastSavedState = CurrentProfilesFileState();
    ++saveCount;
    return true;
}

ProfilesLock::ProfilesLock(Interactor *interactor)
{
    // Holders in one process share the lock. UpdateStoredProfile holds it at depth 1 while
    // SaveProfiles raises it to 2 and back; without the count, the inner one would wait for its
    // own process. The early returns below take nothing, so callers must ask Locked().
    if (lockDepth > 0) {
        ++lockDepth;
        locked = true;
        return;
    }
    const QString path = ProfilesFilePath();
    if (!platform::EnsureDir(QFileInfo(path).path())) {
        SaveFailed(interactor, QStringLiteral("the folder '%1' cannot be created").arg(QFileInfo(path).path()), path);
        return;
    }
    auto lock = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
    lock->setStaleLockTime(0); // stale only when its owner has gone
    // Each try waits up to ten seconds before the user is asked.
    while (!lock->tryLock(10000)) {
        // Anything but a lock held elsewhere, such as a folder that cannot be written, would not
        // improve by waiting.
        if (lock->error() != QLockFile::LockFailedError) {
            SaveFailed(interactor, QStringLiteral("the lock file beside it cannot be created"), path);
            return;
        }
        // With nobody to ask, the answer is Cancel, so the loop cannot run for ever.
        const int answer = interactor ? interactor->MessageBox(
                                            QStringLiteral("Another copy of Corvantel is saving the profiles.  Press "
                                                           "Retry to wait for it, or Cancel to give up this save."),
                                            SaveCaption, MB::RetryCancel | MB::IconWarning)
                                      : ID::Cancel;
        if (answer != ID::Retry) {
            SaveFailed(interactor, QStringLiteral("another copy of Corvantel kept the profiles locked"), path);
            return;
        }
    }
    // The lock moves to the shared pointer because the last holder to go releases it.
    heldLock = lock.release();
    lockDepth = 1;
    locked = true;
}

ProfilesLock::~ProfilesLock()
{
    // An object that did not get the lock must not lower the depth; the tests stand in that order
    // for this reason.
    if (!locked || --lockDepth > 0)
        return;
    heldLock->unlock();
    delete heldLock;
    heldLock = nullptr;
}

ProfilesFileState CurrentProfilesFileState()
{
    ProfilesFileState state;
    struct stat st {};
    // stat follows links, so the state is that of the file itself; if there is none, `exists`
    // keeps its initial value.
    if (::stat(QFile::encodeName(ProfilesReadPath()).constData(), &st) != 0)
        return state;
    state.exists = true;
    state.device = uint64_t(st.st_dev);
    state.inode = uint64_t(st.st_ino);
    state.size = int64_t(st.st_size);
    // Seconds and nanoseconds in one number: 5 s and 7 ns give 5000000007. Together with the
    // inode, this tells apart two files of equal size written within the same second.
    state.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return state;
}

ProfilesFileState LastSavedProfilesFileState()
{
    return lastSavedState;
}

uint64_t ProfilesSaveCount()
{
    return saveCount;
}

bool UpdateStoredProfile(Interactor *interactor, uint32_t id, uint32_t created,
                         const std::function<void(_conprofile *)> &change)
{
    // Held from the load to the save, so that no other copy's save can fall between them and be
    // undone by this one.
    ProfilesLock lock(interactor);
    if (!lock.Locked())
        return false;
    // Works on a tree freshly read from the file, not on one the caller holds, so changes saved by
    // other copies are kept.
    _conprofile *tree = LoadProfiles(interactor);
    if (!tree)
        return false;
    _conprofile *root = GetRootProfile(tree);
    _conprofile *profile = FindProfileByIdentity(id, created, root);
    bool saved = false;
    if (profile) {
        // The pointer is good only during the call, as the tree is freed below. A profile that no
        // longer exists gives false, and nothing is written for the change.
        change(profile);
        saved = SaveProfiles(interactor, root, root);
    }
    FreeProfiles(root);
    return saved;
}
