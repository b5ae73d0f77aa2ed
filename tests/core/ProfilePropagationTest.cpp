// Propagation of editor changes down the profile tree, and the editor's
// changes to the tree's shape.
#include "core/Profile.h"
#include "core/ProfilePropagation.h"
#include "core/ProfileTree.h"

#include "support/ProfileTrees.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

namespace {

using Tree = cvtest::ProfileTree;
// Leads to the test helper that takes a name. The unprefixed AddChildProfile in the last test is
// the function under test and takes the parent alone.
constexpr auto Child = &cvtest::AddChildProfile;

// Folder F with child A (whose child B follows A) and child C (whose child
// D follows C); every row sets F, A, B and D to the old value and C to an
// overriding one, changes F, and expects A and B to follow while C and D
// keep theirs: D holds the old value but sits below an overrider.
struct Family {
    // Initialised ahead of the pointers below, since each Child call needs a parent that exists
    // already.
    Tree root{NewProfile(true)};
    _conprofile *f = Child(root.get(), "F");
    _conprofile *a = Child(f, "A");
    _conprofile *b = Child(a, "B");
    _conprofile *c = Child(f, "C");
    _conprofile *d = Child(c, "D");
};

struct Row {
    const char *what;
    std::function<void(_conprofile &, int)> set; // 0 old, 1 new, 2 overriding
    // True if the profile holds the value that set gives it for the same number.
    std::function<bool(const _conprofile &, int)> is;
    // Runs the propagation under test. The copy in before was taken ahead of F's change and
    // supplies the old value that decides who follows.
    std::function<void(_conprofile &f, const _conprofile &before)> change; // F already holds the new value
};

QString Pick(int v, const char *oldValue, const char *newValue, const char *mine)
{
    return QString::fromLatin1(v == 0 ? oldValue : v == 1 ? newValue : mine);
}

Row StringRow(const char *what, QString _conprofile::*field)
{
    // The lambdas capture by copy, so each carries its own array and member pointer and the row
    // can outlive this function.
    const QString values[] = {QStringLiteral("old"), QStringLiteral("new"), QStringLiteral("mine")};
    return {what, [=](_conprofile &p, int v) { p.*field = values[v]; },
            [=](const _conprofile &p, int v) { return p.*field == values[v]; },
            [=](_conprofile &f, const _conprofile &before) {
                // The walk starts at the first child because F has its new value already. The new
                // value goes before the old one here and in PropagateInt, whereas the flags,
                // protocol and font functions take the old one first.
                PropagateString(f.firstchild, field, f.*field, before.*field);
            }};
}

// T is deduced from the member, so one template serves signed and unsigned fields. The values are
// 10 old, 11 new and 12 overriding.
template <typename T>
Row IntRow(const char *what, T _conprofile::*field)
{
    return {what, [=](_conprofile &p, int v) { p.*field = T(10 + v); },
            [=](const _conprofile &p, int v) { return p.*field == T(10 + v); },
            [=](_conprofile &f, const _conprofile &before) {
                PropagateInt(f.firstchild, field, f.*field, before.*field);
            }};
}

// The mask joins the bits that count as one setting. Bits outside it are left alone by set and
// ignored by is.
Row FlagsRow(const char *what, uint32_t mask, uint32_t oldBits, uint32_t newBits, uint32_t mine)
{
    const uint32_t values[] = {oldBits, newBits, mine};
    return {what, [=](_conprofile &p, int v) { p.flags = (p.flags & ~mask) | values[v]; },
            [=](const _conprofile &p, int v) { return (p.flags & mask) == values[v]; },
            [=](_conprofile &f, const _conprofile &before) {
                // Whole flag words are passed, the old one first, and the mask tells which of
                // their bits are meant.
                PropagateFlags(f.firstchild, before.flags, mask, f.flags);
            }};
}

std::vector<Row> Rows()
{
    std::vector<Row> rows = {
        StringRow("host", &_conprofile::host),
        StringRow("username", &_conprofile::username),
        StringRow("password", &_conprofile::password),
        StringRow("windowtitle", &_conprofile::windowtitle),
        StringRow("statusbar", &_conprofile::statusbar),
        StringRow("beepsound", &_conprofile::beepsound),
        StringRow("serialport", &_conprofile::serialport),
        IntRow("port", &_conprofile::port),
        IntRow("compresslevel", &_conprofile::compresslevel),
        IntRow("sshver", &_conprofile::sshver),
        IntRow("authtype", &_conprofile::authtype),
        IntRow("terminaltype", &_conprofile::terminaltype),
        IntRow("colourscheme", &_conprofile::colourscheme),
        IntRow("inputscheme", &_conprofile::inputscheme),
        IntRow("initx", &_conprofile::initx),
        IntRow("inity", &_conprofile::inity),
        IntRow("ssh1keyid", &_conprofile::ssh1keyid),
        IntRow("ssh2keyid", &_conprofile::ssh2keyid),
        IntRow("icon", &_conprofile::icon),
        // The bell radios: both bits move as one.
        FlagsRow("bell kind", 0x108000, 0x100000, 0x8000, 0),
        FlagsRow("initial size", 0x2030000, 0x10000, 0x20000, 0x2000000),
        // One bit: the overrider holds the new value.
        {"cursor crosshair", [](_conprofile &p, int v) { p.flags2 = v != 0 ? 1 : 0; },
         [](const _conprofile &p, int v) { return p.flags2 == (v != 0 ? 1u : 0u); },
         [](_conprofile &f, const _conprofile &before) { PropagateFlags2(f.firstchild, before.flags2, 1, f.flags2); }},
        {"protocol", [](_conprofile &p, int v) { p.protocol = v == 0 ? 1 : v == 1 ? 0 : 2; },
         [](const _conprofile &p, int v) { return p.protocol == (v == 0 ? 1 : v == 1 ? 0 : 2); },
         [](_conprofile &f, const _conprofile &before) { PropagateProtocol(f.firstchild, before.protocol, f.protocol); }},
        {"font", [](_conprofile &p, int v) { p.font.SetFace(Pick(v, "Old", "New", "Mine")); },
         [](const _conprofile &p, int v) { return p.font.Face() == Pick(v, "Old", "New", "Mine"); },
         [](_conprofile &f, const _conprofile &before) { PropagateFont(f.firstchild, before.font, f.font); }},
        {"local forwards",
         [](_conprofile &p, int v) {
             // A list of one forward, told apart by its local port: 100 old, 101 new, 102
             // overriding. The host is the same in all three.
             portforward pf;
             pf.local = uint16_t(100 + v);
             pf.remotehost = QStringLiteral("h");
             p.SetLocalForwards(&pf, 1);
         },
         [](const _conprofile &p, int v) { return p.localforwardcount == 1 && p.localforward[0].local == 100 + v; },
         [](_conprofile &f, const _conprofile &before) { PropagatePortForwarding(&f, before); }},
        {"keepalives (advanced options)", [](_conprofile &p, int v) { p.keepalives = uint32_t(30 + v); },
         [](const _conprofile &p, int v) { return p.keepalives == uint32_t(30 + v); },
         [](_conprofile &f, const _conprofile &before) { PropagateAdvancedOptions(&f, before); }},
        {"baud rate (serial options)", [](_conprofile &p, int v) { p.baudrate = uint32_t(1200 << v); },
         [](const _conprofile &p, int v) { return p.baudrate == uint32_t(1200 << v); },
         [](_conprofile &f, const _conprofile &before) { PropagateSerialOptions(&f, before); }},
        {"login script pair 3",
         [](_conprofile &p, int v) {
             // The text and its hidden flag change together and are checked together, so copying
             // just one of them fails the row.
             p.waitfor[3] = Pick(v, "$", "#", ">");
             p.hiddenthensend[3] = uint8_t(v);
         },
         [](const _conprofile &p, int v) {
             return p.waitfor[3] == Pick(v, "$", "#", ">") && p.hiddenthensend[3] == uint8_t(v);
         },
         [](_conprofile &f, const _conprofile &before) { PropagateLoginScript(&f, before, 4, 4); }},
    };
    // With one bit C already equals F's new value, so C proves little. D is the witness: it holds
    // 0 and has to keep it when F goes to 1.
    for (uint32_t bit : {0x1u, 0x2u, 0x8u, 0x20u, 0x200u, 0x2000u, 0x4000u, 0x40000u, 0x200000u, 0x400000u,
                         0x20000000u, 0x40000000u})
        rows.push_back(FlagsRow("check box", bit, 0, bit, bit)); // one bit: the overrider holds the new value
    return rows;
}

TEST(ProfilePropagation, EachChangeReachesFollowersAndStopsAtAnOverrider)
{
    for (const Row &row : Rows()) {
        SCOPED_TRACE(row.what);
        Family t;
        for (_conprofile *p : {t.f, t.a, t.b, t.d})
            row.set(*p, 0);
        row.set(*t.c, 2);
        // Taken between F's old and new value. Any later, the copy would equal the new state and
        // there would be no change to pass on.
        Tree before(CopyProfile(t.f));
        row.set(*t.f, 1);
        row.change(*t.f, *before);
        EXPECT_TRUE(row.is(*t.a, 1));
        EXPECT_TRUE(row.is(*t.b, 1));
        EXPECT_TRUE(row.is(*t.c, 2));
        EXPECT_TRUE(row.is(*t.d, 0)) << "below an overrider nothing follows";
    }
}

TEST(ProfilePropagation, ProtocolChangeMovesOnlyStandardPortsOfMatchingChildren)
{
    Family t;
    t.f->protocol = Protocols::SSH;
    t.a->protocol = Protocols::SSH;
    t.a->port = 22;
    // B stands at Telnet's port already, so it follows the protocol and its 23 remains.
    t.b->protocol = Protocols::SSH;
    t.b->port = 23;
    t.c->protocol = Protocols::SCP;
    // The same port as A's, but C has a protocol of its own and does not follow, so its 22 must
    // not move.
    t.c->port = 22;
    // E is a sibling of C, so it shows that an overrider shields what lies below it and not the
    // other children of F.
    _conprofile *e = Child(t.f, "E");
    e->protocol = Protocols::SSH;
    e->port = 8022;
    // The caller stores F's own protocol; the propagation is handed the first child and deals with
    // the levels below.
    t.f->protocol = Protocols::Telnet;
    PropagateProtocol(t.f->firstchild, Protocols::SSH, Protocols::Telnet);
    EXPECT_EQ(t.a->port, 23u);
    EXPECT_EQ(t.b->port, 23u);
    EXPECT_EQ(t.b->protocol, Protocols::Telnet);
    EXPECT_EQ(e->port, 8022u);
    EXPECT_EQ(e->protocol, Protocols::Telnet);
    EXPECT_EQ(t.c->protocol, Protocols::SCP);
    EXPECT_EQ(t.c->port, 22u);
    // The mapping works in the other direction as well: Telnet's 23 becomes 22 for SSH.
    EXPECT_EQ(PortForProtocol(23, Protocols::SSH), 22u);
}

TEST(ProfilePropagation, WhatCountsAsTheSameValue)
{
    // Letter case: user names differ, forwarded hosts and comments do not.
    EXPECT_FALSE(SameSetting(QStringLiteral("Root"), QStringLiteral("root")));
    portforward x, y;
    x.local = y.local = 80;
    x.remotehost = QStringLiteral("Web.Example");
    y.remotehost = QStringLiteral("web.example");
    x.comment = QStringLiteral("Proxy");
    y.comment = QStringLiteral("proxy");
    EXPECT_TRUE(SameForwards(&x, 1, &y, 1));
    // Letter case in host and comment was overlooked above, but a different protocol alone makes
    // the forwards unequal.
    y.protocol = 1;
    EXPECT_FALSE(SameForwards(&x, 1, &y, 1));
    // Empty and absent texts are different values.
    EXPECT_TRUE(SameSetting(QStringLiteral(""), QStringLiteral("")));
    EXPECT_TRUE(SameSetting(QString(), QString()));
    // Qt's own comparison treats a null and an empty string as equal, so SameSetting has to tell
    // them apart itself.
    EXPECT_FALSE(SameSetting(QString(), QStringLiteral("")));
    // Width and quality are not part of the font setting.
    LogFont a, b;
    b.width = 9;
    b.quality = 3;
    EXPECT_TRUE(SameFontSetting(a, b));
    b.height = 20;
    EXPECT_FALSE(SameFontSetting(a, b));

    Family t;
    LogFont old = t.f->font;
    // A's width differs from the old font's, and yet A counts as a follower, because width is left
    // out of the comparison.
    t.a->font.width = 7;
    t.f->font.height = 30;
    t.f->font.SetFace(QStringLiteral("Mono"));
    PropagateFont(t.f->firstchild, old, t.f->font);
    EXPECT_EQ(t.a->font.height, 30);
    EXPECT_EQ(t.a->font.width, 7) << "the child keeps its own width";
}

TEST(ProfilePropagation, ChangesOfOneDialogAreJudgedEachOnItsOwn)
{
    Family t;
    t.a->keepalives = 99; // overrides the interval, follows the answerback
    // A and F get an absent answerback and B an empty one, which looks alike but keeps B from
    // following.
    t.a->answerback = t.f->answerback = QString();
    t.b->answerback = QStringLiteral("");
    // Copied once the starting values are in place, so that the two changes below are the
    // differences from F.
    Tree before(CopyProfile(t.f));
    t.f->keepalives = 10;
    t.f->answerback = QStringLiteral("hello");
    PropagateAdvancedOptions(t.f, *before);
    EXPECT_EQ(t.a->keepalives, 99u);
    EXPECT_EQ(t.a->answerback, QStringLiteral("hello"));
    EXPECT_EQ(t.c->answerback, QStringLiteral("hello"));
    EXPECT_EQ(t.b->answerback, QStringLiteral("")) << "an empty answerback does not match an absent one";
    EXPECT_FALSE(t.a->answerback.isSharedWith(t.f->answerback));
}

TEST(ProfilePropagation, KeystrokeRunKeepsTheFollowersOfItsStart)
{
    Family t;
    t.f->host = QStringLiteral("srv");
    t.a->host = QStringLiteral("srv");
    t.c->host = QStringLiteral("srv1");
    ProfileEditRun run;
    for (const char *typed : {"srv1", "srv10"}) {
        // Fetched before F changes, since the predicate compares with the text from before this
        // keystroke.
        const QString old = t.f->host;
        // Called at every keystroke, but the followers remain those of the first call. At the
        // second one old is "srv1", which C holds, so a fresh judgement would take C in.
        run.Begin(t.f->firstchild, [&](const _conprofile &d) { return SameSetting(d.host, old); });
        t.f->host = QString::fromLatin1(typed);
        // Has to come after Begin, because it overwrites the very text that the predicate looks
        // at.
        run.Apply([&](_conprofile &d) { d.host = QString::fromLatin1(typed); });
    }
    run.End();
    EXPECT_EQ(t.a->host, QStringLiteral("srv10"));
    EXPECT_EQ(t.c->host, QStringLiteral("srv1")) << "an intermediate text captured a child";
}

TEST(ProfileTree, AddCloneDeleteAndSort)
{
    Tree root(NewProfile(true));
    _conprofile *folder = Child(root.get(), "folder");
    // The flag, the connect action and the key pair separate the two ways of copying: a new child
    // drops all three, while a clone keeps at least the action and the key pair. The password goes
    // along in both.
    folder->flags |= ProfileFlag::DontAllowConnection;
    folder->connectaction = 2;
    folder->ssh2keyid = 5;
    folder->password = QStringLiteral("pw");
    _conprofile *leaf = Child(folder, "leaf");
    // Adds a third level, so that the clone can be checked below its first child too.
    Child(leaf, "deep");

    _conprofile *added = AddChildProfile(folder);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->parent, folder);
    EXPECT_EQ(leaf->nextsibling, added);
    EXPECT_FALSE(added->flags & ProfileFlag::DontAllowConnection);
    EXPECT_EQ(added->connectaction, 0);
    EXPECT_EQ(added->ssh2keyid, 0u);
    EXPECT_EQ(added->name, QStringLiteral("folder"));
    EXPECT_EQ(added->password, QStringLiteral("pw"));
    EXPECT_FALSE(added->password.isSharedWith(folder->password));
    EXPECT_NE(added->id, folder->id);
    // Removed again, so that folder has leaf as its single child when it is cloned and when the
    // delete question is asked.
    DeleteProfileTree(added);

    _conprofile *clone = CloneProfileTree(folder);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(folder->nextsibling, clone);
    EXPECT_EQ(clone->connectaction, 2);
    EXPECT_EQ(clone->ssh2keyid, 5u);
    // A set drops duplicates, so three originals and three copies give six entries only if no id
    // repeats.
    std::set<uint32_t> ids;
    for (const _conprofile *p : {folder, leaf, leaf->firstchild, clone, clone->firstchild, clone->firstchild->firstchild})
        ids.insert(p->id);
    EXPECT_EQ(ids.size(), 6u) << "every copy has a new id";
    EXPECT_FALSE(clone->password.isSharedWith(folder->password));
    // The parent link has to lead to the node inside the copy; pointing at the original would tie
    // the two trees together.
    EXPECT_EQ(clone->firstchild->firstchild->parent, clone->firstchild);
    EXPECT_EQ(CloneProfileTree(root.get()), nullptr);

    // The wording grows with what would be lost: nothing below, a single child without children,
    // or several levels.
    EXPECT_EQ(DeleteQuestionEnding(leaf->firstchild), QStringLiteral("?"));
    EXPECT_EQ(DeleteQuestionEnding(leaf), QStringLiteral(" and its child?"));
    EXPECT_EQ(DeleteQuestionEnding(folder), QStringLiteral(" and all its descendents?"));
    Child(leaf->firstchild, "x"); // leaf now has one child with a child
    // Several children with nothing below them give a fourth wording, which needs a tree of its
    // own.
    Tree flat(NewProfile(true));
    Child(flat.get(), "1");
    Child(flat.get(), "2");
    EXPECT_EQ(DeleteQuestionEnding(flat.get()), QStringLiteral(" and all its children?"));

    // Deleting also unlinks the clone from its siblings, as the next check shows. The pointer must
    // not be used from here on.
    EXPECT_TRUE(DeleteProfileTree(clone));
    EXPECT_EQ(folder->nextsibling, nullptr);
    // The refusal leaves the root in place, where its Tree still holds it.
    EXPECT_FALSE(DeleteProfileTree(root.get()));

    Tree sorted(NewProfile(true));
    _conprofile *b = Child(sorted.get(), "b");
    // "A" and "a" are equal to the sort, so the order in which they were added decides between
    // them.
    _conprofile *upper = Child(sorted.get(), "A");
    _conprofile *lower = Child(sorted.get(), "a");
    // Out of order one level further down: the last check requires that the sort reaches the
    // grandchildren as well.
    Child(b, "z");
    Child(b, "y");
    EXPECT_TRUE(ChildrenNeedSorting(sorted.get()));
    SortChildren(sorted.get());
    EXPECT_FALSE(ChildrenNeedSorting(sorted.get()));
    EXPECT_EQ(sorted->firstchild, upper);
    EXPECT_EQ(upper->nextsibling, lower) << "equal names keep their order";
    EXPECT_EQ(lower->nextsibling, b);
    EXPECT_EQ(b->firstchild->name, QStringLiteral("y"));
}

} // namespace
