// The profile record: defaults, ids, deep copies, freeing, searches and the
// flattening of inherited settings of old files.
#include "core/Profile.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

namespace {

// Lets a test hold a whole tree in one owner: FreeProfiles takes the profile, what hangs below it
// and the siblings after it. unique_ptr does not call its deleter for null, so a refused copy can
// be held too.
struct TreeDeleter {
    void operator()(_conprofile *p) const { FreeProfiles(p); }
};
using Tree = std::unique_ptr<_conprofile, TreeDeleter>;

// Appends, so children end up in the order of the calls, which the search and sibling tests rely
// on. The tree under `parent` owns the result, and callers keep only a borrowed pointer.
// NewProfile still uses up an id from the counter before `id` replaces it.
_conprofile *AddChild(_conprofile *parent, const QString &name, uint32_t id)
{
    _conprofile *p = NewProfile(false);
    p->name = name;
    p->id = id;
    p->parent = parent;
    // Walks the address of the link instead of the profile, so an empty list needs no case of its
    // own: the loop stops at once and the new profile lands in `firstchild`.
    _conprofile **slot = &parent->firstchild;
    while (*slot)
        slot = &(*slot)->nextsibling;
    *slot = p;
    return p;
}

portforward Forward(uint16_t local, const QString &host)
{
    portforward f;
    f.local = local;
    f.remote = 80;
    f.remotehost = host;
    f.comment = QStringLiteral("c");
    // A value other than zero, so that CopyIsDeepAndWithoutLinks can tell a field that was carried
    // over from one that was merely reset.
    f.runtime1 = 7;
    return f;
}

} // namespace

TEST(Profile, NewProfileHasTheDocumentedDefaults)
{
    // Taken before the profile is made, and compared with a second reading afterwards, so the
    // check on `created` holds even when the clock ticks over in between.
    const uint32_t before = uint32_t(std::time(nullptr));
    Tree p(NewProfile(true));
    Tree unnamed(NewProfile(false));
    EXPECT_EQ(p->name, QStringLiteral("Default"));
    EXPECT_TRUE(unnamed->name.isNull());
    // Null and empty are different states here: a text that must be present starts as empty, while
    // optional ones such as `answerback` start as null. CopyProfile refuses a null host, so the
    // difference matters beyond this test.
    EXPECT_FALSE(p->host.isNull());
    EXPECT_TRUE(p->host.isEmpty());
    EXPECT_FALSE(p->username.isNull());
    EXPECT_EQ(p->windowtitle, QStringLiteral("%h:%p(%t)"));
    EXPECT_EQ(p->statusbar, QStringLiteral("%v|%c|%d|%n|%m"));
    EXPECT_TRUE(p->answerback.isNull());
    // Index 29 is the last of the thirty login script pairs, so this looks at the far end of the
    // array.
    EXPECT_TRUE(p->waitfor[29].isNull());
    EXPECT_EQ(p->flags, 0x480000u);
    EXPECT_TRUE(p->flags & ProfileFlag::DontAllowConnection);
    EXPECT_EQ(p->port, 22u);
    EXPECT_EQ(p->keepalives, 60u);
    EXPECT_EQ(p->protocol, Protocols::SSH);
    EXPECT_EQ(p->authtype, 2);
    EXPECT_EQ(p->terminaltype, 2);
    EXPECT_EQ(p->inputscheme, 1);
    EXPECT_EQ(p->font.height, 12);
    EXPECT_EQ(p->font.charSet, 1);
    EXPECT_EQ(p->font.Face(), QStringLiteral("Hack"));
    EXPECT_GE(p->created, before);
    EXPECT_LE(p->created, uint32_t(std::time(nullptr)));
    EXPECT_GE(p->id, 0xFF000000u);
}

TEST(Profile, IdsAdvanceByOneAndNeverRepeatInARun)
{
    // NextProfileId only looks at the counter; NewProfile is what moves it. That is why the next
    // profile made gets exactly `first`.
    const uint32_t first = NextProfileId();
    _conprofile *thrownAway = NewProfile(false);
    EXPECT_EQ(thrownAway->id, first);
    FreeProfiles(thrownAway);
    Tree second(NewProfile(false));
    // Freeing a profile does not give its id back: `first` went with the profile thrown away, so
    // this one has `first + 1` and the counter stands at `first + 2`.
    EXPECT_EQ(second->id, first + 1);
    EXPECT_EQ(NextProfileId(), first + 2);

    // A store whose counter is ahead moves it on.
    SetNextProfileId(first + 100);
    Tree ahead(NewProfile(false));
    EXPECT_EQ(ahead->id, first + 100);

    // A file with a lower counter (or the editor's cancel) cannot bring back
    // an id already handed out.
    SetNextProfileId(first);
    // The counter stood at `first + 101` after `ahead` was made, and the lower value `first` is
    // ignored. The counter can be raised but not lowered.
    EXPECT_EQ(NextProfileId(), first + 101);
    Tree after(NewProfile(false));
    EXPECT_EQ(after->id, first + 101);
}

TEST(Profile, CopyIsDeepAndWithoutLinks)
{
    Tree root(NewProfile(true));
    _conprofile *src = AddChild(root.get(), QStringLiteral("web"), 0xFF0000AA);
    src->host = QStringLiteral("example.org");
    // Points into the source itself. Carried over as it is, it would dangle in the copy once the
    // source is freed, so the copy must have null here.
    src->usernameused = &src->username;
    src->waitfor[3] = QStringLiteral("login:");
    src->hiddenthensend[3] = 1;
    src->scplocpath = QStringLiteral("/home/u");
    src->showhost = 1;
    src->connectcount = 9;
    src->font.SetFace(QStringLiteral("DejaVu Sans Mono"));
    // Two entries go to the local list and only the first to the remote one, so the counts 2 and 1
    // below would show the lists being mixed up.
    const portforward ports[2] = {Forward(8080, QStringLiteral("a")), Forward(2222, QStringLiteral("b"))};
    src->SetLocalForwards(ports, 2);
    src->SetRemoteForwards(ports, 1);
    AddChild(src, QStringLiteral("child"), 1);

    Tree copy(CopyProfile(src));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->parent, nullptr);
    EXPECT_EQ(copy->firstchild, nullptr);
    EXPECT_EQ(copy->nextsibling, nullptr);
    EXPECT_EQ(copy->usernameused, nullptr);
    EXPECT_EQ(copy->id, 0xFF0000AAu);
    EXPECT_EQ(copy->showhost, 1);
    EXPECT_EQ(copy->connectcount, 9u);
    EXPECT_EQ(copy->created, src->created);
    EXPECT_EQ(copy->hiddenthensend[3], 1);
    EXPECT_TRUE(copy->scprempath.isNull());
    EXPECT_TRUE(copy->answerback.isNull());
    // Each profile frees its own array, so sharing the pointer would free it twice and let a
    // change in one profile show in the other.
    EXPECT_NE(copy->localforward, src->localforward);
    ASSERT_EQ(copy->localforwardcount, 2u);
    EXPECT_EQ(copy->localforward[1].remotehost, QStringLiteral("b"));
    EXPECT_EQ(copy->localforward[0].runtime1, 7u);
    EXPECT_EQ(copy->remoteforwardcount, 1u);

    // Freeing the source (with its tree) leaves the copy whole.
    root.reset();
    // `src` and its child hung below `root` and are gone now, so `src` must not be touched from
    // here on. These reads work only if the texts and arrays belong to the copy.
    EXPECT_EQ(copy->host, QStringLiteral("example.org"));
    EXPECT_EQ(copy->waitfor[3], QStringLiteral("login:"));
    EXPECT_EQ(copy->font.Face(), QStringLiteral("DejaVu Sans Mono"));
    EXPECT_EQ(copy->localforward[0].comment, QStringLiteral("c"));
}

TEST(Profile, CopyRefusesIncompleteProfilesAndDropsRootRemoteFolder)
{
    EXPECT_EQ(CopyProfile(nullptr), nullptr);
    Tree unnamed(NewProfile(false));
    EXPECT_EQ(CopyProfile(unnamed.get()), nullptr);
    Tree hostless(NewProfile(true));
    // A null host makes the profile incomplete, whereas the empty host that NewProfile gives is
    // accepted, as the copies of `p` below show.
    hostless->host = QString();
    EXPECT_EQ(CopyProfile(hostless.get()), nullptr);

    // A remote folder that is just the root comes out of the copy as null. Trailing blanks do not
    // hide it, so "/ " is dropped as well, but " /" with its leading blank stays, and so does an
    // empty text, which is present and not null.
    Tree p(NewProfile(true));
    const struct {
        const char *stored;
        bool kept;
    } cases[] = {{"/", false}, {"/ ", false}, {"/home", true}, {" /", true}, {"", true}};
    for (const auto &c : cases) {
        p->scprempath = QString::fromLatin1(c.stored);
        Tree copy(CopyProfile(p.get()));
        ASSERT_TRUE(copy);
        EXPECT_EQ(!copy->scprempath.isNull(), c.kept) << c.stored;
    }
}

TEST(Profile, FreeingASiblingChainLeavesEarlierSiblings)
{
    Tree root(NewProfile(true));
    _conprofile *first = AddChild(root.get(), QStringLiteral("first"), 1);
    _conprofile *second = AddChild(root.get(), QStringLiteral("second"), 2);
    AddChild(second, QStringLiteral("grandchild"), 3);
    AddChild(root.get(), QStringLiteral("third"), 4);

    // FreeProfiles(second) also takes "grandchild" and "third", which follows it in the list. It
    // does not touch the link that leads to it, so without this line `root` would free the same
    // profiles again at the end of the test.
    first->nextsibling = nullptr; // the caller unlinks what it frees
    FreeProfiles(second);
    EXPECT_EQ(root->firstchild, first);
    EXPECT_EQ(first->name, QStringLiteral("first"));
    EXPECT_EQ(FindProfileById(3, root.get()), nullptr);
    FreeProfiles(nullptr);
}

TEST(Profile, SearchesWalkTheTreeInPreOrder)
{
    // In pre-order the ids run 100, 101, 102, 103, 104. "Mail" (103) lies inside the first folder
    // and "mail" (104) beside it, so a name search shows both that case is ignored and which of
    // the two is met first.
    Tree root(NewProfile(true));
    root->id = 100;
    _conprofile *a = AddChild(root.get(), QStringLiteral("Servers"), 101);
    _conprofile *a1 = AddChild(a, QStringLiteral("web"), 102);
    _conprofile *a2 = AddChild(a, QStringLiteral("Mail"), 103);
    _conprofile *b = AddChild(root.get(), QStringLiteral("mail"), 104);

    EXPECT_EQ(FindProfileById(103, root.get()), a2);
    EXPECT_EQ(FindProfileById(104, root.get()), b);
    EXPECT_EQ(FindProfileById(999, root.get()), nullptr);
    EXPECT_EQ(FindProfileById(100, nullptr), nullptr);
    EXPECT_EQ(FindProfileByName(QStringLiteral("default"), root.get()), root.get());
    EXPECT_EQ(FindProfileByName(QStringLiteral("MAIL"), root.get()), a2); // pre-order: subtree first
    EXPECT_EQ(FindProfileByName(QStringLiteral("mail"), b), b);
    EXPECT_EQ(FindPrevSiblingProfile(a2, root.get()), a1);
    EXPECT_EQ(FindPrevSiblingProfile(b, root.get()), a);
    // A first child has no earlier sibling; the result is null and not the parent.
    EXPECT_EQ(FindPrevSiblingProfile(a1, root.get()), nullptr);
    EXPECT_EQ(GetRootProfile(a2), root.get());
    EXPECT_EQ(GetRootProfile(root.get()), root.get());
    EXPECT_EQ(GetRootProfile(nullptr), nullptr);
}

// A set bit in `inheritbits` means the setting comes from the parent, and the search goes on
// upwards while the parent's bit for it is set too. The first profile with a clear bit is the
// owner. The bits alone decide: the leaf's own host is replaced although it has one.
TEST(Profile, FlatteningTakesInheritedSettingsFromTheFirstOwner)
{
    Tree root(NewProfile(true));
    root->host = QStringLiteral("root.host");
    root->port = 2022;
    root->username = QStringLiteral("rootuser");
    root->flags |= ProfileFlag::BackspaceToDelete | ProfileFlag::ConfirmUserPass;
    root->colourscheme = 5;
    const portforward ports[1] = {Forward(1234, QStringLiteral("fwd"))};
    root->SetLocalForwards(ports, 1);

    _conprofile *folder = AddChild(root.get(), QStringLiteral("folder"), 1);
    folder->host = QStringLiteral("folder.host");
    folder->port = 23;
    folder->inheritbits = {0x01 | 0x08, 0, 0, 0};   // host and flag 0x1 from above, port its own
    _conprofile *leaf = AddChild(folder, QStringLiteral("leaf"), 2);
    leaf->host = QStringLiteral("leaf.host");
    leaf->port = 22;
    leaf->username = QStringLiteral("own");
    // The leaf's flag is cleared while the root has it set, so finding it set afterwards proves it
    // came down through both bits.
    leaf->flags &= ~uint32_t(ProfileFlag::BackspaceToDelete);
    leaf->flags |= ProfileFlag::ConfirmPasswordOld | ProfileFlag::DisableNagle;
    leaf->inheritbits = {0x01 | 0x02 | 0x08, 0, 0x02 | 0x80, 0}; // host, port, flag 0x1, ports, colours
    _conprofile *own = AddChild(folder, QStringLiteral("own"), 3);
    own->host = QStringLiteral("own.host");

    FlattenInheritedSettings(leaf);
    FlattenInheritedSettings(own);
    FlattenInheritedSettings(nullptr);

    EXPECT_EQ(leaf->host, QStringLiteral("root.host")); // through the folder's bit
    EXPECT_EQ(leaf->port, 23u);                         // the folder owns its port
    EXPECT_TRUE(leaf->flags & ProfileFlag::BackspaceToDelete);
    EXPECT_TRUE(leaf->flags & ProfileFlag::DisableNagle); // its own bit is clear
    EXPECT_EQ(leaf->username, QStringLiteral("own"));
    // The old password-confirmation bit is merged into 0x8.
    EXPECT_TRUE(leaf->flags & ProfileFlag::ConfirmUserPass);
    EXPECT_FALSE(leaf->flags & ProfileFlag::ConfirmPasswordOld);
    EXPECT_EQ(leaf->colourscheme, 0); // the folder's own value, its bit is clear
    EXPECT_EQ(leaf->localforwardcount, 0u);
    EXPECT_EQ(own->host, QStringLiteral("own.host"));

    // A copied list is the profile's own.
    folder->inheritbits = {0, 0, 0x02 | 0x80, 0};
    FlattenInheritedSettings(leaf);
    ASSERT_EQ(leaf->localforwardcount, 1u);
    EXPECT_NE(leaf->localforward, root->localforward);
    EXPECT_EQ(leaf->localforward[0].remotehost, QStringLiteral("fwd"));
    EXPECT_EQ(leaf->colourscheme, 5);
    EXPECT_EQ(leaf->inheritbits[2], 0x82); // kept as read
}

TEST(Profile, FontFaceIsCutToThirtyOneCharacters)
{
    LogFont f;
    // The array has 32 places and the last is kept for the terminator, so 31 of the 40 characters
    // remain.
    f.SetFace(QString(40, u'x'));
    EXPECT_EQ(f.Face().size(), 31);
    EXPECT_EQ(f.faceName[31], u'\0');
    // The shorter name follows a full one, so nothing of the old 31 characters may show behind it.
    f.SetFace(QStringLiteral("Mono"));
    EXPECT_EQ(f.Face(), QStringLiteral("Mono"));
}

// What a profile sizes is brought within the editor's limits wherever it is
// used: values from an edited import or a damaged file (a flipped bit) alike.
TEST(Profile, SizesAreBoundedToTheEditorsLimits)
{
    struct Case {
        uint32_t initx, inity;
        int32_t fontHeight;
        uint32_t columns, rows;
        int32_t boundedHeight;
        bool outOfRange;
    };
    // Columns are held to 20 to 255, rows to 1 to 255 and the font height to 683 either way with
    // its sign kept, so -684 becomes -683. Sizes count as unsigned: uint32_t(-5) is a huge number
    // and falls to 255 instead of rising to the lower limit. INT32_MIN has no positive counterpart
    // in 32 bits, so the bounding must not depend on negating the height.
    const Case cases[] = {
        {80, 25, -12, 80, 25, -12, false},
        {20, 1, 12, 20, 1, 12, false},
        {255, 255, -683, 255, 255, -683, false},
        {80, 25, 0, 80, 25, 0, false}, // 0: the default font size
        {0, 0, -12, 20, 1, -12, true},
        {19, 256, -12, 20, 255, -12, true},
        {80, 50000000, -12, 80, 255, -12, true},
        {80, 1459421209, -12, 80, 255, -12, true},
        {2147483647, 25, -12, 255, 25, -12, true},
        {80, 4000000000u, -12, 80, 255, -12, true}, // negative as a 32-bit int
        {uint32_t(-1), uint32_t(-5), -12, 255, 255, -12, true},
        {80, 25, -684, 80, 25, -683, true},
        {80, 25, 50000000, 80, 25, 683, true},
        {80, 25, INT32_MIN, 80, 25, -683, true},
        {80, 25, INT32_MAX, 80, 25, 683, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.initx << " x " << c.inity << ", font " << c.fontHeight);
        _conprofile p;
        // Without this flag the profile does not ask for its size, and a bad one would be bounded
        // but not reported.
        p.flags |= ProfileFlag::StartSpecificSize;
        p.initx = c.initx;
        p.inity = c.inity;
        p.font.height = c.fontHeight;
        const ProfileSizes sizes = BoundProfileSizes(p);
        EXPECT_EQ(sizes.columns, c.columns);
        EXPECT_EQ(sizes.rows, c.rows);
        EXPECT_EQ(sizes.fontHeight, c.boundedHeight);
        EXPECT_EQ(sizes.outOfRange, c.outOfRange);
        EXPECT_EQ(sizes.notice.isEmpty(), !c.outOfRange);
    }

    // The notice names what was stored and what is used instead.
    _conprofile p;
    p.flags |= ProfileFlag::StartSpecificSize;
    // `initx` stays at its default of 80, which is in range. The notice still names the pair,
    // since columns and rows are reported as one size.
    p.inity = 4000000000u;
    p.font.height = -50000000;
    EXPECT_EQ(BoundProfileSizes(p).notice,
              QStringLiteral("Profile values out of range: initial size 80 x 4000000000, using 80 x 255; "
                             "font height -50000000, using -683"));

    // A size that is not used is not reported: the engine does not open at
    // the profile's size, or the profile does not ask for it.
    p.font.height = 12;
    EXPECT_FALSE(BoundProfileSizes(p, false).outOfRange);
    p.flags &= ~ProfileFlag::StartSpecificSize;
    const ProfileSizes unused = BoundProfileSizes(p);
    EXPECT_FALSE(unused.outOfRange);
    // Bounding happens whether or not the size is reported: the stored 4000000000 still comes back
    // as 255, so a caller may use the numbers without looking at `outOfRange`.
    EXPECT_EQ(unused.rows, 255u);
}
