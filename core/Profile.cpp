/*
 * Creates, copies, searches and frees profiles, and works out the settings that take effect for
 * one of them. Profiles form a tree through parent, first child and next sibling links: searching
 * and freeing walk down it, inheritance walks up. FlattenInheritedSettings overwrites the profile
 * it is given and needs its parent link, which a result of CopyProfile lacks until the caller sets
 * it. New ids come from a counter shared by the whole process.
 */
#include "core/Profile.h"

#include <QStringList>

#include <algorithm>
#include <ctime>

QString LogFont::Face() const
{
    // A name that fills all 32 units has no terminator; the search then ends at the array's end
    // and the whole array is used.
    const auto end = std::find(faceName.begin(), faceName.end(), u'\0');
    return QString::fromUtf16(faceName.data(), end - faceName.begin());
}

void LogFont::SetFace(const QString &face)
{
    // Clears the rest of a longer earlier name, which would otherwise make two equal fonts differ,
    // since the comparison covers all 32 units. It also leaves the last unit as terminator.
    faceName.fill(u'\0');
    const qsizetype n = std::min<qsizetype>(face.size(), qsizetype(faceName.size()) - 1);
    for (qsizetype i = 0; i < n; ++i)
        faceName[i] = face.at(i).unicode();
}

namespace {

// The next id as set by the store or the editor, and the first id not yet
// handed out in this run: a remembered password or shortcut must never reach
// a second profile that got the same id after a load moved the counter back.
uint32_t nextId = 0xFF000000u;
// 64 bits wide, so that the value after 0xFFFFFFFF can be held instead of wrapping to 0.
uint64_t firstUnissued = 0xFF000000u;

uint32_t EffectiveNextId()
{
    // The larger of the two wins: with nextId set back to 0xFF000000 and ids up to 0xFF000004
    // handed out, the result is 0xFF000005. Once 0xFFFFFFFF has been handed out no higher id is
    // left, and nextId is used as it stands.
    if (nextId >= firstUnissued || firstUnissued > 0xFFFFFFFFu)
        return nextId;
    return uint32_t(firstUnissued);
}

portforward *CopyForwards(const portforward *ports, uint32_t count)
{
    if (!ports || count == 0)
        return nullptr;
    auto *copy = new portforward[count];
    for (uint32_t i = 0; i < count; ++i) {
        copy[i] = ports[i];
        // QString shares its buffer until written; detach so that no string
        // of the copy shares storage with the source.
        copy[i].remotehost.detach();
        copy[i].comment.detach();
    }
    return copy;
}

QString Dup(const QString &s)
{
    // Null marks an absent field and has to come out as null, not as empty text.
    if (s.isNull())
        return QString();
    QString copy = s;
    copy.detach();
    return copy;
}

} // namespace

_conprofile::~_conprofile()
{
    // Frees only what this profile owns. Children and siblings are left to FreeProfiles, so one
    // unlinked profile can be deleted without taking others along.
    delete[] localforward;
    delete[] remoteforward;
}

void _conprofile::SetLocalForwards(const portforward *ports, uint32_t count)
{
    // Copied before the old array is freed, so the profile's own list may be passed in. No entries
    // give a null array, and the count below is then 0 whatever was passed.
    portforward *copy = CopyForwards(ports, count);
    delete[] localforward;
    localforward = copy;
    localforwardcount = copy ? count : 0;
}

void _conprofile::SetRemoteForwards(const portforward *ports, uint32_t count)
{
    portforward *copy = CopyForwards(ports, count);
    delete[] remoteforward;
    remoteforward = copy;
    remoteforwardcount = copy ? count : 0;
}

uint32_t NextProfileId()
{
    return EffectiveNextId();
}

void SetNextProfileId(uint32_t value)
{
    nextId = value;
}

uint32_t IssueProfileId()
{
    const uint32_t id = EffectiveNextId();
    nextId = id + 1;
    // Widened before adding, so 0xFFFFFFFF gives 0x100000000. The maximum keeps this mark from
    // ever moving back.
    firstUnissued = std::max<uint64_t>(firstUnissued, uint64_t(id) + 1);
    return id;
}

_conprofile *NewProfile(bool named)
{
    auto *p = new _conprofile;
    p->id = IssueProfileId();
    p->created = uint32_t(std::time(nullptr));
    // Without a name the field stays null, and CopyProfile and FlattenInheritedSettings turn such
    // a profile away until the caller names it.
    if (named)
        p->name = QStringLiteral("Default");
    p->host = QStringLiteral("");
    p->username = QStringLiteral("");
    p->password = QStringLiteral("");
    p->windowtitle = QString::fromUtf16(DefaultWindowTitleTemplate);
    p->statusbar = QString::fromUtf16(DefaultStatusBarTemplate);
    p->beepsound = QStringLiteral("");
    return p;
}

_conprofile *CopyProfile(const _conprofile *src)
{
    // Callers must expect null: a profile without a name or host is not copied.
    if (!src || src->name.isNull() || src->host.isNull())
        return nullptr;
    auto *p = new _conprofile;
    // The copy keeps the source's id. A copy meant as a new profile needs one from IssueProfileId.
    p->id = src->id;
    p->name = Dup(src->name);
    p->host = Dup(src->host);
    p->username = Dup(src->username);
    p->password = Dup(src->password);
    p->windowtitle = Dup(src->windowtitle);
    p->statusbar = Dup(src->statusbar);
    p->answerback = Dup(src->answerback);
    p->termtypestring = Dup(src->termtypestring);
    p->serialport = Dup(src->serialport);
    for (int i = 0; i < LoginScriptPairs; ++i) {
        p->waitfor[i] = Dup(src->waitfor[i]);
        p->thensend[i] = Dup(src->thensend[i]);
    }
    p->hiddenthensend = src->hiddenthensend;
    // The pointer refers to a string the profile does not own, so the copy must not carry it on.
    p->usernameused = nullptr;
    p->beepsound = Dup(src->beepsound);
    p->port = src->port;
    p->baudrate = src->baudrate;
    p->databits = src->databits;
    p->parity = src->parity;
    p->stopbits = src->stopbits;
    p->flowcontrol = src->flowcontrol;
    p->font = src->font;
    p->flags = src->flags;
    p->flags2 = src->flags2;
    p->keepalives = src->keepalives;
    p->initx = src->initx;
    p->inity = src->inity;
    p->protocol = src->protocol;
    p->compresslevel = src->compresslevel;
    p->sshver = src->sshver;
    p->authtype = src->authtype;
    p->ssh1keyid = src->ssh1keyid;
    p->ssh2keyid = src->ssh2keyid;
    p->scplocpath = Dup(src->scplocpath);
    // A bare "/", with or without a trailing space, counts as no remote path and leaves the field
    // null in the copy.
    if (src->scprempath != QLatin1String("/") && src->scprempath != QLatin1String("/ "))
        p->scprempath = Dup(src->scprempath);
    p->inheritbits = src->inheritbits;
    p->terminaltype = src->terminaltype;
    p->connectaction = src->connectaction;
    // The setters give the copy arrays of its own and set the counts; sharing the pointers would
    // free them twice.
    p->SetLocalForwards(src->localforward, src->localforwardcount);
    p->SetRemoteForwards(src->remoteforward, src->remoteforwardcount);
    p->colourscheme = src->colourscheme;
    p->inputscheme = src->inputscheme;
    p->icon = src->icon;
    p->connectcount = src->connectcount;
    p->created = src->created;
    p->showhost = src->showhost;
    // The tree links are still null, so the copy can be deleted alone and inherits nothing until
    // it gets a parent.
    return p;
}

void FreeProfiles(_conprofile *profile)
{
    while (profile) {
        // Read before the delete below. Siblings after the given profile are freed too, so to free
        // a single branch, unlink it from its neighbours first.
        _conprofile *next = profile->nextsibling;
        FreeProfiles(profile->firstchild);
        delete profile;
        profile = next;
    }
}

_conprofile *GetRootProfile(_conprofile *profile)
{
    while (profile && profile->parent)
        profile = profile->parent;
    return profile;
}

namespace {

template <typename Match>
_conprofile *FindInTree(_conprofile *list, const Match &match)
{
    // Visits a profile, then everything below it, then its next sibling; among several matches the
    // first in that order is returned.
    for (_conprofile *p = list; p; p = p->nextsibling) {
        if (match(p))
            return p;
        if (_conprofile *found = FindInTree(p->firstchild, match))
            return found;
    }
    return nullptr;
}

} // namespace

_conprofile *FindProfileById(uint32_t id, _conprofile *list)
{
    return FindInTree(list, [id](const _conprofile *p) { return p->id == id; });
}

_conprofile *FindProfileByName(const QString &name, _conprofile *list)
{
    return FindInTree(list, [&name](const _conprofile *p) {
        return !p->name.isNull() && p->name.compare(name, Qt::CaseInsensitive) == 0;
    });
}

_conprofile *FindPrevSiblingProfile(const _conprofile *profile, _conprofile *list)
{
    if (!profile)
        return nullptr;
    // There is no backward link, so the tree is searched for the profile that points to this one.
    // A first child has none and gives null, just like a profile that is not in the tree.
    return FindInTree(list, [profile](const _conprofile *p) { return p->nextsibling == profile; });
}

namespace {

// The profile a setting comes from: the profile itself, or the first one up
// the parent chain whose inherit bit for the setting is clear.
const _conprofile *InheritSource(const _conprofile *p, int byte, uint8_t mask)
{
    // Each setting climbs on its own bit. At the top the climb ends even if the bit is set there,
    // and the top's value counts. Getting p itself back means there is nothing to copy.
    while ((p->inheritbits[byte] & mask) && p->parent)
        p = p->parent;
    return p;
}

void CopyFlag(_conprofile *p, int byte, uint8_t mask, uint32_t flag)
{
    const _conprofile *src = InheritSource(p, byte, mask);
    // Only the one bit changes: flags 0x480001 with flag 0x1 clear in the source become 0x480000.
    if (src != p)
        p->flags = (p->flags & ~flag) | (src->flags & flag);
}

} // namespace

void FlattenInheritedSettings(_conprofile *p)
{
    if (!p || p->name.isNull() || p->host.isNull())
        return;
    const _conprofile *src;

    // A source without a host gives empty text, because a null host would mark this profile as
    // incomplete.
    if ((src = InheritSource(p, 0, 0x01)) != p)
        p->host = Dup(src->host.isNull() ? QStringLiteral("") : src->host);
    if ((src = InheritSource(p, 1, 0x10)) != p)
        p->windowtitle = Dup(src->windowtitle);
    if ((src = InheritSource(p, 0, 0x02)) != p)
        p->port = src->port;
    if ((src = InheritSource(p, 0, 0x04)) != p)
        p->font = src->font;
    // The arguments are the inherit byte, the bit in it, and the bit of flags it governs: here bit
    // 0x08 of byte 0 decides about BackspaceToDelete (0x1).
    CopyFlag(p, 0, 0x08, 0x1);
    CopyFlag(p, 0, 0x10, 0x2);
    CopyFlag(p, 0, 0x20, 0x4);
    CopyFlag(p, 2, 0x20, 0x400);
    CopyFlag(p, 2, 0x40, 0x2000);
    CopyFlag(p, 1, 0x40, 0x20);
    CopyFlag(p, 2, 0x10, 0x200);
    // The user name and the ConfirmUserPass flag (0x8) share one inherit bit, so they always come
    // from the same profile.
    if ((src = InheritSource(p, 0, 0x40)) != p) {
        p->username = Dup(src->username);
        p->flags = (p->flags & ~0x8u) | (src->flags & 0x8u);
    }
    p->usernameused = nullptr;
    if ((src = InheritSource(p, 0, 0x80)) != p) {
        p->password = Dup(src->password);
        p->flags = (p->flags & ~0x10u) | (src->flags & 0x10u);
    }
    // Has to follow both copies above: the old flag (0x10) may arrive with the password, and
    // copying the user name would overwrite a 0x8 set earlier. An inherited 0x10 thus ends as 0x8.
    if (p->flags & ProfileFlag::ConfirmPasswordOld)
        p->flags |= ProfileFlag::ConfirmUserPass;
    p->flags &= ~uint32_t(ProfileFlag::ConfirmPasswordOld);
    if ((src = InheritSource(p, 1, 0x01)) != p)
        p->protocol = src->protocol;
    if ((src = InheritSource(p, 1, 0x08)) != p)
        p->compresslevel = src->compresslevel;
    if ((src = InheritSource(p, 1, 0x80)) != p)
        p->authtype = src->authtype;
    if ((src = InheritSource(p, 2, 0x01)) != p)
        p->ssh1keyid = src->ssh1keyid;
    if ((src = InheritSource(p, 1, 0x20)) != p)
        p->terminaltype = src->terminaltype;
    if ((src = InheritSource(p, 2, 0x02)) != p)
        p->SetLocalForwards(src->localforward, src->localforwardcount);
    if ((src = InheritSource(p, 2, 0x08)) != p)
        p->SetRemoteForwards(src->remoteforward, src->remoteforwardcount);
    CopyFlag(p, 2, 0x04, 0x100);
    if ((src = InheritSource(p, 2, 0x80)) != p)
        p->colourscheme = src->colourscheme;
}

int32_t BoundFontHeight(int32_t height)
{
    // Clamping both ways keeps the sign: 700 becomes 683 and -700 becomes -683.
    return std::clamp(height, -MaxFontHeight, MaxFontHeight);
}

ProfileSizes BoundProfileSizes(const _conprofile &profile, bool initialSize)
{
    ProfileSizes sizes;
    QStringList notes;
    // The stored sizes are unsigned, so 0 becomes 20 columns, and a value meant as -1 is huge and
    // becomes 255.
    sizes.columns = std::clamp(profile.initx, MinInitialColumns, MaxInitialColumns);
    sizes.rows = std::clamp(profile.inity, MinInitialRows, MaxInitialRows);
    // The sizes are limited in any case; this condition only decides whether the user hears of it.
    if (initialSize && (profile.flags & ProfileFlag::StartSpecificSize) &&
        (sizes.columns != profile.initx || sizes.rows != profile.inity))
        notes << QStringLiteral("initial size %1 x %2, using %3 x %4")
                     .arg(profile.initx)
                     .arg(profile.inity)
                     .arg(sizes.columns)
                     .arg(sizes.rows);
    sizes.fontHeight = BoundFontHeight(profile.font.height);
    if (sizes.fontHeight != profile.font.height)
        notes << QStringLiteral("font height %1, using %2").arg(profile.font.height).arg(sizes.fontHeight);
    sizes.outOfRange = !notes.isEmpty();
    // For 300 x 25 at a specific size and font height 700, the notes read "initial size 300 x 25,
    // using 255 x 25; font height 700, using 683".
    if (sizes.outOfRange)
        sizes.notice = QStringLiteral("Profile values out of range: ") + notes.join(QStringLiteral("; "));
    return sizes;
}
