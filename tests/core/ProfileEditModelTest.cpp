// The profile editor's pages without their widgets: every field of the
// table is filled, changed and copied down (or, for the few that are not
// inherited, kept to the profile); changes the pages refuse or correct; and
// the typing runs.
#include "core/Profile.h"
#include "core/ProfileEditModel.h"

#include "support/ProfileTrees.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

using Tree = cvtest::ProfileTree;
constexpr auto Child = &cvtest::AddChildProfile;

// Returns the table's own entry and not a copy, because the tests compare addresses: entries of a
// result's touched list are checked against &Field(...).
const ProfileField &Field(const char *control)
{
    const ProfileField *f = FindProfileField(QLatin1String(control));
    EXPECT_NE(f, nullptr) << control;
    return *f;
}

// Folder F with child A (whose child B follows A) and child C (whose child
// D is below C): C overrides the setting, D holds F's old value again.
struct Family {
    // Members are initialised in the order of their declaration, so root has to precede F, and
    // each parent its children. The others are plain pointers into the tree that root holds.
    Tree root{NewProfile(true)};
    _conprofile *f = Child(root.get(), "F");
    _conprofile *a = Child(f, "A");
    _conprofile *b = Child(a, "B");
    _conprofile *c = Child(f, "C");
    _conprofile *d = Child(c, "D");
    // Declared last and so destroyed first: the model is gone before the profiles it may still be
    // showing.
    ProfileEditModel model;

    Family()
    {
        // Index 0 of a key pair list means none selected, so index 1 stands for id 11 and index 3
        // for id 13 in the SSH-1 list. Three ids suffice for the indexes 1 to 3 from InputsFor.
        model.SetKeypairs({11, 12, 13}, {21, 22, 23});
        // The 1 is the index of the first user scheme, where a tag missing from the list, such as
        // 77, is shown.
        model.SetColourSchemes({5, 6, 7}, 1);
        model.SetInputSchemes({8, 9, 10});
        // The flag decides whether a profile counts as connectable and whether Show resets the
        // connect action of a childless one, so all five start without it and tests set it where
        // they need it.
        for (_conprofile *p : {f, a, b, c, d})
            p->flags &= ~ProfileFlag::DontAllowConnection;
    }
};

// The three values each field is given: old (F's before the change), new,
// and the overrider's; as a control would give them.
struct Input {
    QString text;
    int index = -1;
    // The button to press for a radio field. It need not be the field under test, because the old
    // and the overriding value belong to other buttons of the group.
    const ProfileField *radio = nullptr;
};

// The result is ordered old, new, overriding, and callers rely on those positions. Apart from
// check boxes the three values differ, so that Holds can tell a follower from a profile that kept
// its own.
std::array<Input, 3> InputsFor(const ProfileField &field)
{
    const auto texts = [](const char *a, const char *b, const char *c) {
        return std::array<Input, 3>{Input{QString::fromLatin1(a)}, Input{QString::fromLatin1(b)},
                                    Input{QString::fromLatin1(c)}};
    };
    const auto indexes = [](int a, int b, int c) { return std::array<Input, 3>{Input{{}, a}, Input{{}, b}, Input{{}, c}}; };
    switch (field.kind) {
    case FieldKind::Name:
    case FieldKind::Text:
    case FieldKind::Font:
        return texts("old", "new", "mine");
    case FieldKind::Digits:
        // These fit the port as well as the initial sizes, whose width is clamped to 20 to 255 and
        // height to 1 to 255, so none is refused or corrected.
        return texts("101", "102", "103");
    case FieldKind::Protocol:
        return indexes(Protocols::SSH, Protocols::Telnet, Protocols::SCP);
    case FieldKind::Keypair:
    case FieldKind::Icon:
        return indexes(1, 2, 3);
    case FieldKind::Check:
        // One bit: the overrider holds the new value.
        return indexes(1, 0, 0);
    case FieldKind::Radio: {
        // Buttons form one group when they share word, choice and mask. The field itself supplies
        // the new value, and the first two others supply the old and the overriding one: for
        // CustomRadio these are WinDefaultRadio and PCSpeakerRadio, which share the mask 0x108000.
        std::vector<const ProfileField *> others;
        for (const ProfileField &r : ProfileEditorFields())
            if (&r != &field && r.kind == FieldKind::Radio && r.word == field.word && r.choice == field.choice &&
                r.mask == field.mask)
                others.push_back(&r);
        // Three distinct values need three buttons. With fewer, at() throws instead of reading
        // past the end of the vector.
        EXPECT_GE(others.size(), 2u) << field.control;
        return {Input{{}, -1, others.at(0)}, Input{{}, -1, &field}, Input{{}, -1, others.at(1)}};
    }
    default:
        // Stopping at 2 keeps clear of index 3 of the authentication list, which is refused while
        // SSH-1 is forced.
        return indexes(0, 1, 2);
    }
}

// Makes the change through the model, as a page would, and expects it to be accepted. Showing the
// profile first selects the one to change and also ends any typing run, so its followers are
// judged afresh on every call.
void Give(ProfileEditModel &model, _conprofile *p, const ProfileField &field, const Input &input)
{
    model.Show(p);
    FieldChangeResult result;
    switch (field.kind) {
    case FieldKind::Name:
    case FieldKind::Text:
    case FieldKind::Digits:
        result = model.ChangeText(field, input.text);
        break;
    case FieldKind::Font: {
        LogFont font = p->font;
        font.SetFace(input.text);
        result = model.ChangeFont(font);
        break;
    }
    case FieldKind::Check:
        result = model.ChangeChecked(field, input.index != 0);
        break;
    case FieldKind::Radio:
        // The button comes from the input, since field merely identifies the group here.
        result = model.ChangeChecked(*input.radio, true);
        break;
    default:
        result = model.ChangeIndex(field, input.index);
        break;
    }
    EXPECT_TRUE(result.stored) << field.control;
    EXPECT_FALSE(result.refused) << field.control;
}

// Reads the value through the lookups that fill the controls. The profile is passed in and need
// not be the shown one, so a child can be checked without Show, which would end runs and might
// reset its connect action.
bool Holds(const ProfileEditModel &model, const _conprofile &p, const ProfileField &field, const Input &input)
{
    switch (field.kind) {
    case FieldKind::Name:
    case FieldKind::Text:
    case FieldKind::Digits:
    case FieldKind::Font:
        return model.Text(field, p) == input.text;
    case FieldKind::Check:
        return model.Index(field, p) == (input.index != 0 ? 1 : 0);
    case FieldKind::Radio:
        return model.Index(*input.radio, p) == 1;
    default:
        return model.Index(field, p) == input.index;
    }
}

TEST(ProfileEditModel, EveryFieldIsFilledChangedAndCopiedDownAsTheTableSays)
{
    // What is never inherited, said here once more so that the table cannot
    // quietly stop copying a setting down.
    const std::set<QString> kept = {QStringLiteral("NameEdit"), QStringLiteral("AutoConnectCheck"),
                                    QStringLiteral("DontAllowConnectionCheck"), QStringLiteral("ConnectFirstChildRadio"),
                                    QStringLiteral("ConnectAllChildrenRadio"), QStringLiteral("ConnectThisProfileRadio")};
    for (const ProfileField &field : ProfileEditorFields()) {
        SCOPED_TRACE(field.control);
        // The comparison works both ways: a listed control that starts to be copied down fails
        // just like an unlisted one that stops.
        EXPECT_EQ(field.propagated, !kept.contains(QLatin1String(field.control)));
        // A fresh family per field keeps side effects, such as the port that moves with the
        // protocol, out of the next round.
        Family t;
        const std::array<Input, 3> in = InputsFor(field);
        if (!field.propagated) {
            // All hold the old value; a change of F reaches none of them.
            for (_conprofile *p : {t.a, t.b, t.c, t.d, t.f})
                Give(t.model, p, field, in[0]);
            // F is shown a second time here and keeps its connect action because it has children.
            // B and D have none, so showing either again would set its action to 0 and spoil the
            // comparison below.
            Give(t.model, t.f, field, in[1]);
            EXPECT_TRUE(Holds(t.model, *t.f, field, in[1]));
            for (_conprofile *p : {t.a, t.b, t.c, t.d})
                EXPECT_TRUE(Holds(t.model, *p, field, in[0])) << qPrintable(p->name);
            continue;
        }
        Give(t.model, t.f, field, in[0]); // all follow: they held the default
        // D still holds the same value as C and therefore follows this change, which is why the
        // next step has to give it the old value again.
        Give(t.model, t.c, field, in[2]);
        Give(t.model, t.d, field, in[0]);
        // Asserted and not just expected, since the checks after the change prove nothing without
        // this starting state.
        for (_conprofile *p : {t.f, t.a, t.b, t.d})
            ASSERT_TRUE(Holds(t.model, *p, field, in[0])) << qPrintable(p->name);
        ASSERT_TRUE(Holds(t.model, *t.c, field, in[2]));

        Give(t.model, t.f, field, in[1]);
        EXPECT_TRUE(Holds(t.model, *t.f, field, in[1]));
        EXPECT_TRUE(Holds(t.model, *t.a, field, in[1]));
        EXPECT_TRUE(Holds(t.model, *t.b, field, in[1]));
        EXPECT_TRUE(Holds(t.model, *t.c, field, in[2])) << "an overrider keeps its value";
        // For a check box this is the telling line: F goes from 1 to 0 and C holds 0 already, so C
        // looks the same either way, whereas D keeps its 1 only if the copying stops at C.
        EXPECT_TRUE(Holds(t.model, *t.d, field, in[0])) << "and so does what lies below it";
    }
}

TEST(ProfileEditModel, ProtocolBringsThePortAlongAndSerialTakesTheListedPort)
{
    Family t;
    t.model.SetSerialPorts({QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyS1")});
    // 22 is the standard SSH port and turns into 23 with the switch to Telnet; 8022 is no standard
    // port and stays.
    t.a->port = 22;
    t.c->port = 8022;
    t.model.Show(t.f);
    EXPECT_TRUE(t.model.ChangeIndex(Field("ProtocolOtherCombo"), Protocols::Telnet).refresh);
    EXPECT_EQ(t.f->port, 23u);
    EXPECT_EQ(t.a->port, 23u);
    EXPECT_EQ(t.c->port, 8022u);

    EXPECT_TRUE(t.f->serialport.isNull());
    t.model.ChangeIndex(Field("ProtocolOtherCombo"), Protocols::Serial);
    EXPECT_EQ(t.f->serialport, QStringLiteral("/dev/ttyS0"));
    EXPECT_TRUE(t.a->serialport.isNull()) << "only the shown profile takes the shown port";
    EXPECT_TRUE(t.model.PageState().serial);
    EXPECT_FALSE(t.model.PageState().sshLike);
}

TEST(ProfileEditModel, AProtocolOutOfRangeIsShownAsTheSshItConnectsWith)
{
    Family t;
    for (int32_t value : {7, -1, int32_t(Protocols::SCPTransfer)}) {
        SCOPED_TRACE(value);
        t.f->protocol = value;
        t.model.Show(t.f);
        // The list and the page state have to apply the same fallback, or the combo would say SSH
        // while the pages behaved as for another protocol.
        EXPECT_EQ(t.model.Index(Field("ProtocolOtherCombo"), *t.f), int(Protocols::SSH));
        EXPECT_FALSE(t.model.PageState().serial);
        EXPECT_TRUE(t.model.PageState().sshLike);
        EXPECT_TRUE(t.model.PageState().forwarding);
    }
}

TEST(ProfileEditModel, ChangesThePagesRefuseOrCorrect)
{
    Family t;
    const ProfileField &port = Field("PortOtherEdit");
    const ProfileField &width = Field("InitialSizeXEdit");
    const ProfileField &height = Field("InitialSizeYEdit");
    t.model.Show(t.f);

    // A port over 65535 is refused: the field shows the stored port again.
    t.model.ChangeText(port, QStringLiteral("7000"));
    EXPECT_TRUE(t.model.ChangeText(port, QStringLiteral("70000")).refused);
    EXPECT_EQ(t.f->port, 7000u);
    EXPECT_EQ(t.a->port, 7000u);
    // Emptying the field is accepted, unlike too large a number, and does not leave the previous
    // 7000 behind.
    EXPECT_EQ(t.model.ChangeText(port, QString()).stored, true);
    EXPECT_EQ(t.f->port, 0u) << "an emptied port field is port 0";

    // The initial size is clamped on leaving; typing selects "Specific".
    const struct {
        const ProfileField *field;
        const char *typed;
        uint32_t left;
    } sizes[] = {{&width, "5", 20}, {&width, "300", 255}, {&width, "", 20}, {&width, "132", 132},
                 {&height, "0", 1}, {&height, "300", 255}, {&height, "", 1}};
    for (const auto &row : sizes) {
        SCOPED_TRACE(std::string(row.field->control) + " " + row.typed);
        // Showing F again ends the run of the previous row. The flag is cleared next, so that it
        // must be this row's typing that sets it.
        t.model.Show(t.f);
        t.f->flags &= ~ProfileFlag::StartSpecificSize;
        const FieldChangeResult typed = t.model.ChangeText(*row.field, QString::fromLatin1(row.typed));
        EXPECT_TRUE(t.f->flags & ProfileFlag::StartSpecificSize);
        // Asserted before touched[0] is read. The list names the other controls that the change
        // altered, here the radio button that the page has to check.
        ASSERT_EQ(typed.touched.size(), 1u);
        EXPECT_EQ(typed.touched[0], &Field("InitialSizeSpecificRadio"));
        const FieldChangeResult left = t.model.Leave(*row.field, QString::fromLatin1(row.typed));
        EXPECT_EQ(t.model.Text(*row.field, *t.f), QString::number(row.left));
        EXPECT_EQ(t.model.Text(*row.field, *t.a), QString::number(row.left));
        // Leaving reports a touched control if the text had to be corrected: "5" becomes "20" and
        // gives one, "132" stays and gives none. An empty text counts as corrected, since it
        // becomes 20 or 1.
        EXPECT_EQ(left.touched.size(), QString::number(row.left) == QLatin1String(row.typed) ? 0u : 1u);
        EXPECT_FALSE(t.model.Running(*row.field));
    }

    // Keyboard-interactive needs SSH-2: refused with the reason.
    const ProfileField &auth = Field("SSHAuthorisationMethodOtherCombo");
    t.model.Show(t.f);
    t.f->authtype = 2;
    t.f->sshver = 1;
    // Index 3 is keyboard-interactive, and sshver 1 forces SSH-1, which brings the refusal about.
    // The stored 2 differs from what an accepted choice would leave, so a wrong write would show.
    const FieldChangeResult refused = t.model.ChangeIndex(auth, 3);
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.caption, QStringLiteral("Invalid authentication method - Corvantel"));
    EXPECT_EQ(t.f->authtype, 2);
    t.f->sshver = 0;
    EXPECT_FALSE(t.model.ChangeIndex(auth, 3).refused);
    // The stored number is not the list index: index 3 is kept as 4, just as index 2 is kept as 3
    // in the member table further down.
    EXPECT_EQ(t.f->authtype, 4);

    // The root keeps its name; a longer text than a file holds is cut.
    t.model.Show(t.root.get());
    EXPECT_FALSE(t.model.ChangeText(Field("NameEdit"), QStringLiteral("Other")).stored);
    EXPECT_EQ(t.root->name, QStringLiteral("Default"));
    t.model.ChangeText(Field("UserNameOtherEdit"), QString(5000, QLatin1Char('u')));
    EXPECT_EQ(t.root->username.size(), 4094);
    // An emptied text is an empty text, never an absent one.
    t.model.ChangeText(Field("HostOtherEdit"), QString());
    // The difference matters for copying down, where absent and empty texts count as different
    // values and a child holding one does not follow a change of the other.
    EXPECT_FALSE(t.root->host.isNull());
}

TEST(ProfileEditModel, AnSsh1KeyPairWithoutForcedSsh1IsPointedOutOnce)
{
    Family t;
    const ProfileField &ssh1 = Field("SSH1KeyPairCombo");
    t.model.Show(t.f);
    // SSH-1 is not forced yet, so the choice draws the hint. The key pair is stored all the same:
    // index 2 is the second id of the list, 12.
    const FieldChangeResult first = t.model.ChangeIndex(ssh1, 2);
    EXPECT_EQ(t.f->ssh1keyid, 12u);
    EXPECT_EQ(first.caption, QStringLiteral("Keypair not compatible with SSH2 - Corvantel"));
    EXPECT_TRUE(first.refresh);
    EXPECT_TRUE(t.model.ChangeIndex(ssh1, 3).message.isEmpty()) << "another SSH-1 key pair later";
    // Going back to none makes the next choice a first one again, this time with SSH-1 forced.
    t.model.ChangeIndex(ssh1, 0);
    t.f->sshver = 1;
    EXPECT_TRUE(t.model.ChangeIndex(ssh1, 1).message.isEmpty()) << "SSH-1 forced";
    // A key pair id the list does not hold shows as "None selected".
    t.f->ssh2keyid = 99;
    EXPECT_EQ(t.model.Index(Field("SSH2KeyPairCombo"), *t.f), 0);
}

TEST(ProfileEditModel, LinkedBoxesAndTheBellFileCheckWhatTheyNeed)
{
    Family t;
    t.model.Show(t.f);
    // A bell file turns the bell on and picks "Custom", both copied down.
    t.model.ChangeChecked(Field("PlaySoundCheck"), false);
    // The bell was switched off just before, so the file name has to switch it on again. Two
    // settings change besides the file name, hence two touched controls.
    const FieldChangeResult file = t.model.ChangeText(Field("BeepSoundEdit"), QStringLiteral("/tmp/bell.wav"));
    EXPECT_TRUE(file.refresh);
    EXPECT_EQ(file.touched.size(), 2u);
    // D is included because C overrides nothing here, so the change passes through it.
    for (const _conprofile *p : {t.f, t.a, t.d}) {
        EXPECT_FALSE(p->flags & ProfileFlag::NoBellSound);
        // The mask covers both bits of the bell group, so the comparison also proves that the PC
        // speaker bit 0x100000 is clear.
        EXPECT_EQ(p->flags & 0x108000u, uint32_t(ProfileFlag::BellWaveFile));
        EXPECT_EQ(p->beepsound, QStringLiteral("/tmp/bell.wav"));
    }

    // Connecting at start-up and allowing no connection exclude each other.
    const ProfileField &autoConnect = Field("AutoConnectCheck");
    const ProfileField &noConnection = Field("DontAllowConnectionCheck");
    t.model.ChangeChecked(noConnection, true);
    EXPECT_FALSE(t.model.PageState().connectable);
    const FieldChangeResult on = t.model.ChangeChecked(autoConnect, true);
    // Masking with both flags shows in one comparison that the new one is set and the other is
    // gone.
    EXPECT_EQ(t.f->flags & (ProfileFlag::AutoConnect | ProfileFlag::DontAllowConnection),
              uint32_t(ProfileFlag::AutoConnect));
    ASSERT_EQ(on.touched.size(), 1u);
    EXPECT_EQ(on.touched[0], &noConnection);
    t.model.ChangeChecked(noConnection, true);
    EXPECT_EQ(t.f->flags & (ProfileFlag::AutoConnect | ProfileFlag::DontAllowConnection),
              uint32_t(ProfileFlag::DontAllowConnection));
    EXPECT_FALSE(t.a->flags & (ProfileFlag::AutoConnect | ProfileFlag::DontAllowConnection));
}

TEST(ProfileEditModel, TheHostRenamesWhileTheNameWasItsFirstLabel)
{
    const struct {
        const char *name, *oldHost, *newHost, *expected;
    } rows[] = {
        {"web", "web.example", "mail.example.org", "mail"},
        {"web", "web.example", "10.0.0.1", "10.0.0.1"},
        {"10", "10.0.0.1", "db.example", "10"}, // the old host counted whole
        {"Default", "other.example", "new.example", "new"},
        {"mine", "web.example", "mail.example", "mine"},
        {"web", "web.example", "", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.newHost);
        Family t;
        t.f->name = QString::fromLatin1(row.name);
        t.f->host = QString::fromLatin1(row.oldHost);
        t.model.Show(t.f);
        const FieldChangeResult r = t.model.ChangeText(Field("HostOtherEdit"), QString::fromLatin1(row.newHost));
        EXPECT_EQ(t.f->name, QString::fromLatin1(row.expected));
        EXPECT_FALSE(t.f->name.isNull());
        EXPECT_EQ(r.renamed, QLatin1String(row.name) != QLatin1String(row.expected) ||
                                 QLatin1String(row.name) == QLatin1String("Default"));
    }
}

TEST(ProfileEditModel, AnEditRunJudgesFollowersOnceAndEndsWhenTheFieldIsLeft)
{
    Family t;
    const ProfileField &host = Field("HostOtherEdit");
    for (_conprofile *p : {t.f, t.a, t.b})
        p->host = QStringLiteral("srv");
    t.c->host = QStringLiteral("srv1");
    // D has F's text but lies below C, whose text differs, so neither is a follower when the run
    // starts.
    t.d->host = QStringLiteral("srv");
    t.model.Show(t.f);
    // Typing "10": the intermediate "srv1" captures nobody.
    t.model.ChangeText(host, QStringLiteral("srv1"));
    EXPECT_TRUE(t.model.Running(host));
    // F's previous text is now "srv1", exactly what C holds. Judged again at this keystroke, C
    // would count as a follower; the run still applies to A and B, which were chosen while "srv"
    // was the old text.
    t.model.ChangeText(host, QStringLiteral("srv10"));
    EXPECT_EQ(t.a->host, QStringLiteral("srv10"));
    EXPECT_EQ(t.b->host, QStringLiteral("srv10"));
    EXPECT_EQ(t.c->host, QStringLiteral("srv1"));
    EXPECT_EQ(t.d->host, QStringLiteral("srv"));
    // Copies of a QString normally share one buffer until one of them is written to, so a plain
    // assignment would fail this check.
    EXPECT_FALSE(t.a->host.isSharedWith(t.f->host)) << "each follower owns its text";

    // Leaving ends the run: the next change is judged anew.
    t.model.Leave(host, t.f->host);
    EXPECT_FALSE(t.model.Running(host));
    // C now holds F's current text, so the run that the next change begins has to include it.
    t.c->host = QStringLiteral("srv10");
    t.model.ChangeText(host, QStringLiteral("srv2"));
    EXPECT_EQ(t.c->host, QStringLiteral("srv2"));

    // Showing a profile ends every run.
    t.model.ChangeText(Field("PortOtherEdit"), QStringLiteral("2"));
    // The port run belongs to F's followers and must not carry over to what is typed for A.
    t.model.Show(t.a);
    for (const ProfileField &field : ProfileEditorFields())
        EXPECT_FALSE(t.model.Running(field)) << field.control;
}

TEST(ProfileEditModel, ShowingGivesAChildlessProfileConnectActionZeroAndStatesThePages)
{
    Family t;
    t.b->connectaction = 2;
    t.a->connectaction = 1;
    t.model.Show(t.b);
    // Show writes the 0 into the profile itself and does not merely display it.
    EXPECT_EQ(t.b->connectaction, 0);
    EXPECT_FALSE(t.model.PageState().hasChildren);
    t.model.Show(t.a);
    EXPECT_EQ(t.a->connectaction, 1);
    EXPECT_EQ(t.model.Index(Field("ConnectFirstChildRadio"), *t.a), 1);
    EXPECT_EQ(t.model.Index(Field("ConnectThisProfileRadio"), *t.a), 0);
    t.d->flags |= ProfileFlag::DontAllowConnection;
    t.d->connectaction = 2;
    t.model.Show(t.d);
    EXPECT_EQ(t.d->connectaction, 2) << "a folder that allows no connection keeps it";
    EXPECT_FALSE(t.model.PageState().connectable);
    EXPECT_FALSE(t.model.PageState().scp);

    // The first radio whose bits the profile holds is the one shown.
    t.a->flags |= ProfileFlag::StartMaximised | ProfileFlag::StartSpecificSize;
    // Both bits lie in the group's mask and the profile holds both, so two buttons would match;
    // taking the first leaves a single one checked.
    EXPECT_EQ(t.model.Index(Field("InitialSizeMaxedRadio"), *t.a), 1);
    EXPECT_EQ(t.model.Index(Field("InitialSizeSpecificRadio"), *t.a), 0);
    t.a->authtype = 1;
    t.a->protocol = Protocols::SCP;
    t.model.Show(t.a);
    EXPECT_TRUE(t.model.PageState().keypairs);
    EXPECT_FALSE(t.model.PageState().forwarding);
    EXPECT_EQ(t.model.PageState().root, false);
    // Unknown scheme tags show the first user scheme and the first input scheme.
    t.a->colourscheme = 77;
    t.a->inputscheme = 77;
    // Index 1 is the first user scheme passed to SetColourSchemes. The input schemes have no such
    // offset and fall back to 0.
    EXPECT_EQ(t.model.Index(Field("ColourSchemeCombo"), *t.a), 1);
    EXPECT_EQ(t.model.Index(Field("InputSchemeCombo"), *t.a), 0);
}

} // namespace

// Which member each control edits, written out from the pages' own list and
// read straight from the profile, so that a table entry pointing at the wrong
// member cannot pass the tests above through the table itself.
TEST(ProfileEditModel, EachControlEditsItsOwnMember)
{
    using P = _conprofile;
    // Member pointers name the struct member itself, so the checks below read the profile without
    // going through Text or Index.
    const struct {
        const char *control;
        QString P::*member;
    } texts[] = {
        {"HostOtherEdit", &P::host},         {"UserNameOtherEdit", &P::username},
        {"PasswordOtherEdit", &P::password}, {"WindowTitleOtherEdit", &P::windowtitle},
        {"StatusBarEdit", &P::statusbar},    {"BeepSoundEdit", &P::beepsound},
    };
    const struct {
        const char *control;
        const char *text;
        uint32_t P::*member;
        uint32_t value;
    } numbers[] = {
        {"PortOtherEdit", "2222", &P::port, 2222},
        {"InitialSizeXEdit", "100", &P::initx, 100},
        {"InitialSizeYEdit", "40", &P::inity, 40},
    };
    // Index and value are kept apart because they can differ: entry 2 of the authentication list
    // is stored as 3.
    const struct {
        const char *control;
        int index;
        int32_t P::*member;
        int32_t value;
    } lists[] = {
        {"ProtocolOtherCombo", 0, &P::protocol, 0},
        {"TerminalTypeOtherCombo", 1, &P::terminaltype, 1},
        {"SSHVersionCombo", 2, &P::sshver, 2},
        {"SSHCompressionLevelOtherCombo", 9, &P::compresslevel, 9},
        {"SSHAuthorisationMethodOtherCombo", 2, &P::authtype, 3},
    };
    const struct {
        const char *control;
        uint32_t P::*word;
        uint32_t bit;
        // True where a checked box means a clear bit: checking PlaySoundCheck clears 0x4000 and
        // unchecking it sets the bit.
        bool inverted;
    } checks[] = {
        {"UTF8Check", &P::flags, 0x400000, false},
        {"ConfirmUserPassCheck", &P::flags, 0x8, false},
        {"BlinkingCursorCheck", &P::flags, 0x200, true},
        {"CursorCrosshairCheck", &P::flags2, 0x1, false},
        {"PlaySoundCheck", &P::flags, 0x4000, true},
        {"InputBarCheck", &P::flags, 0x40000, false},
        {"AltAsMetaCheck", &P::flags, 0x20000000, false},
        {"PFKeyCheck", &P::flags, 0x20, false},
        {"BS127Check", &P::flags, 0x40000000, true},
        {"BSToDelCheck", &P::flags, 0x1, false},
        {"DelToBSCheck", &P::flags, 0x2, false},
        {"DisableSOCKSCheck", &P::flags, 0x2000, false},
        {"LoggingCheck", &P::flags, 0x200000, false},
        {"AutoConnectCheck", &P::flags, 0x80, false},
        {"DontAllowConnectionCheck", &P::flags, 0x80000, false},
    };
    const struct {
        const char *control;
        // The whole group's bits, while the next member is the part this button sets. The two
        // default buttons set none and have to clear the rest.
        uint32_t mask;
        uint32_t bits;
    } radios[] = {
        {"InitialSizeDefaultRadio", 0x2030000, 0},      {"InitialSizeMaxedRadio", 0x2030000, 0x10000},
        {"InitialSizeMinnedRadio", 0x2030000, 0x2000000}, {"InitialSizeSpecificRadio", 0x2030000, 0x20000},
        {"WinDefaultRadio", 0x108000, 0},                {"PCSpeakerRadio", 0x108000, 0x100000},
        {"CustomRadio", 0x108000, 0x8000},
    };
    const struct {
        const char *control;
        int32_t action;
    } actions[] = {
        {"ConnectFirstChildRadio", 1}, {"ConnectAllChildrenRadio", 2}, {"ConnectThisProfileRadio", 0}};

    // One family serves all the rows, so changes pile up in F. Each row is therefore read back
    // right after its own change.
    Family t;
    t.model.Show(t.f);
    for (const auto &c : texts) {
        SCOPED_TRACE(c.control);
        // The text contains the control's name, so a value that another control stored in this
        // member would be recognised.
        t.model.ChangeText(Field(c.control), QStringLiteral("value-of-") + QLatin1String(c.control));
        EXPECT_EQ(t.f->*c.member, QStringLiteral("value-of-") + QLatin1String(c.control));
    }
    for (const auto &c : numbers) {
        SCOPED_TRACE(c.control);
        t.model.ChangeText(Field(c.control), QLatin1String(c.text));
        EXPECT_EQ(t.f->*c.member, c.value);
    }
    for (const auto &c : lists) {
        SCOPED_TRACE(c.control);
        t.model.ChangeIndex(Field(c.control), c.index);
        EXPECT_EQ(t.f->*c.member, c.value);
    }
    for (const auto &c : checks) {
        SCOPED_TRACE(c.control);
        // Clearing and setting again tests both directions whatever F started with; a single check
        // could pass because the bit was right already.
        for (const bool checked : {true, false, true}) {
            t.model.ChangeChecked(Field(c.control), checked);
            EXPECT_EQ((t.f->*c.word & c.bit) != 0, checked != c.inverted) << checked;
        }
    }
    for (const auto &c : radios) {
        SCOPED_TRACE(c.control);
        t.model.ChangeChecked(Field(c.control), true);
        // Comparing the full mask catches leftovers of the previous button: after
        // InitialSizeMaxedRadio set 0x10000, InitialSizeMinnedRadio must leave exactly 0x2000000.
        EXPECT_EQ(t.f->flags & c.mask, c.bits);
    }
    for (const auto &c : actions) {
        SCOPED_TRACE(c.control);
        t.model.ChangeChecked(Field(c.control), true);
        // ConnectThisProfileRadio comes last, after a 2 was stored, so its 0 cannot be a leftover
        // of the starting value.
        EXPECT_EQ(t.f->connectaction, c.action);
    }
}
