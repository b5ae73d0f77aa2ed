/*
 * Turns what is done in the profile editor's controls into changes of the shown profile and of the
 * descendants that follow it. BuildTable describes the controls as rows; Text and Index read a
 * row's value, and ChangeText, ChangeChecked, ChangeIndex and Leave pick a store routine by the
 * row's kind. Where a setting is copied down, the old value is read first, since followers are the
 * descendants that still hold it. Typed fields keep their followers in a run, found by the row's
 * place in the table. Show has to set a profile before a change stores anything.
 */
#include "core/ProfileEditModel.h"

#include "core/Profiles.h"

#include <algorithm>
#include <cassert>

namespace {

using P = _conprofile;
using K = FieldKind;
namespace F = ProfileFlag;

constexpr uint32_t SizeMask = F::StartMaximised | F::StartSpecificSize | F::StartMinimised;
constexpr uint32_t BellMask = F::BellWaveFile | F::BellPCSpeaker;
// A longer text would make the save end the program.
constexpr qsizetype MaxText = qsizetype(MaxProfileStringCount) - 1;

ProfileField TextField(const char *control, QString P::*member)
{
    ProfileField f{control, K::Text};
    f.text = member;
    return f;
}

ProfileField DigitsField(const char *control, uint32_t P::*member, uint32_t fallback, uint32_t low, uint32_t high)
{
    ProfileField f{control, K::Digits};
    f.number = member;
    f.fallback = fallback;
    f.low = low;
    f.high = high;
    return f;
}

ProfileField ChoiceField(const char *control, FieldKind kind, int32_t P::*member, bool refresh = false)
{
    ProfileField f{control, kind};
    f.choice = member;
    f.refresh = refresh;
    return f;
}

ProfileField CheckField(const char *control, uint32_t bit, bool inverted = false, bool refresh = false,
                        uint32_t P::*word = &P::flags)
{
    ProfileField f{control, K::Check};
    f.word = word;
    f.mask = bit;
    f.inverted = inverted;
    f.refresh = refresh;
    return f;
}

ProfileField RadioField(const char *control, uint32_t mask, uint32_t value)
{
    ProfileField f{control, K::Radio};
    f.word = &P::flags;
    f.mask = mask;
    f.value = value;
    return f;
}

// Leaves `word` null and the mask 0, so SameGroup ties these radios together by their shared
// `choice` pointer, and ChangeChecked takes the branch that stores a plain number.
ProfileField ConnectActionField(const char *control, int32_t action)
{
    ProfileField f{control, K::Radio};
    f.choice = &P::connectaction;
    f.value = uint32_t(action);
    f.propagated = false;
    return f;
}

std::vector<ProfileField> BuildTable()
{
    std::vector<ProfileField> t;
    // "Lo&gin"
    ProfileField name{"NameEdit", K::Name};
    name.text = &P::name;
    name.propagated = false;
    t.push_back(name);
    ProfileField host = TextField("HostOtherEdit", &P::host);
    host.namesAfterHost = true;
    t.push_back(host);
    t.push_back(ChoiceField("ProtocolOtherCombo", K::Protocol, &P::protocol, true));
    // Without clamping, ChangeText refuses 70000 and the profile keeps its port. An emptied field
    // stores 0.
    t.push_back(DigitsField("PortOtherEdit", &P::port, 0, 0, 65535));
    t.push_back(TextField("SerialPortCombo", &P::serialport));
    t.push_back(ChoiceField("TerminalTypeOtherCombo", K::Choice, &P::terminaltype));
    t.push_back(CheckField("UTF8Check", F::UTF8));
    t.push_back(TextField("UserNameOtherEdit", &P::username));
    t.push_back(TextField("PasswordOtherEdit", &P::password));
    t.push_back(CheckField("ConfirmUserPassCheck", F::ConfirmUserPass));
    // "SS&H "
    t.push_back(ChoiceField("SSHVersionCombo", K::Choice, &P::sshver));
    t.push_back(ChoiceField("SSHCompressionLevelOtherCombo", K::Choice, &P::compresslevel));
    ProfileField auth = ChoiceField("SSHAuthorisationMethodOtherCombo", K::Choice, &P::authtype, true);
    auth.offset = 1;
    t.push_back(auth);
    for (auto [control, member] : {std::pair{"SSH1KeyPairCombo", &P::ssh1keyid}, std::pair{"SSH2KeyPairCombo", &P::ssh2keyid}}) {
        ProfileField key{control, K::Keypair};
        key.number = member;
        key.refresh = true;
        t.push_back(key);
    }
    // "Appea&rance"
    t.push_back(ProfileField{"FontOtherEdit", K::Font});
    t.push_back(ChoiceField("ColourSchemeCombo", K::Scheme, &P::colourscheme));
    t.push_back(TextField("WindowTitleOtherEdit", &P::windowtitle));
    t.push_back(TextField("StatusBarEdit", &P::statusbar));
    t.push_back(CheckField("BlinkingCursorCheck", F::NoBlink, true));
    t.push_back(CheckField("CursorCrosshairCheck", ProfileFlag2::CursorCrosshair, false, false, &P::flags2));
    t.push_back(RadioField("InitialSizeMaxedRadio", SizeMask, F::StartMaximised));
    t.push_back(RadioField("InitialSizeSpecificRadio", SizeMask, F::StartSpecificSize));
    t.push_back(RadioField("InitialSizeMinnedRadio", SizeMask, F::StartMinimised));
    // A value of 0 passes the bit test of RadioShown whatever the profile holds, so this row has
    // to stay last in its group; placed earlier, it would hide the radios after it.
    t.push_back(RadioField("InitialSizeDefaultRadio", SizeMask, 0));
    for (auto [control, member, fallback, low, high] :
         {std::tuple{"InitialSizeXEdit", &P::initx, 80u, MinInitialColumns, MaxInitialColumns},
          std::tuple{"InitialSizeYEdit", &P::inity, 25u, MinInitialRows, MaxInitialRows}}) {
        ProfileField size = DigitsField(control, member, fallback, low, high);
        // Typing may pass through numbers below the range, so ChangeText stores them as they come
        // and Leave clamps the last one.
        size.clampOnLeave = true;
        size.selects[0] = "InitialSizeSpecificRadio";
        t.push_back(size);
    }
    t.push_back(ChoiceField("ProfileIconBtn", K::Icon, &P::icon));
    // "So&und"
    t.push_back(CheckField("PlaySoundCheck", F::NoBellSound, true, true));
    t.push_back(RadioField("PCSpeakerRadio", BellMask, F::BellPCSpeaker));
    t.push_back(RadioField("CustomRadio", BellMask, F::BellWaveFile));
    t.push_back(RadioField("WinDefaultRadio", BellMask, 0));
    ProfileField beep = TextField("BeepSoundEdit", &P::beepsound);
    beep.selects[0] = "PlaySoundCheck";
    beep.selects[1] = "CustomRadio";
    t.push_back(beep);
    // "&Input"
    t.push_back(ChoiceField("InputSchemeCombo", K::Scheme, &P::inputscheme));
    t.push_back(CheckField("InputBarCheck", F::InputBar));
    t.push_back(CheckField("AltAsMetaCheck", F::AltAsMeta));
    t.push_back(CheckField("PFKeyCheck", F::PFKeysOnKeypad, false, true));
    t.push_back(CheckField("BS127Check", F::BackspaceSendsCtrlH, true));
    t.push_back(CheckField("BSToDelCheck", F::BackspaceToDelete, false, true));
    t.push_back(CheckField("DelToBSCheck", F::DeleteToBackspace, false, true));
    // "&Options"
    t.push_back(CheckField("DisableSOCKSCheck", F::NoSocks));
    t.push_back(CheckField("LoggingCheck", F::LogByDefault, false, true));
    ProfileField autoConnect = CheckField("AutoConnectCheck", F::AutoConnect);
    autoConnect.propagated = false;
    // The two boxes name each other's bit, so checking either one clears the other.
    autoConnect.excludes = F::DontAllowConnection;
    t.push_back(autoConnect);
    ProfileField noConnection = CheckField("DontAllowConnectionCheck", F::DontAllowConnection, false, true);
    noConnection.propagated = false;
    noConnection.excludes = F::AutoConnect;
    t.push_back(noConnection);
    t.push_back(ConnectActionField("ConnectFirstChildRadio", 1));
    t.push_back(ConnectActionField("ConnectAllChildrenRadio", 2));
    t.push_back(ConnectActionField("ConnectThisProfileRadio", 0));
    return t;
}

// Built on first use and const from then on, so row addresses stay valid. RunOf computes an index
// from such an address, and `touched` hands them to the caller.
const std::vector<ProfileField> &Table()
{
    static const std::vector<ProfileField> table = BuildTable();
    return table;
}

// Empty text, a negative number and one beyond 32 bits fail the conversion and give `fallback`.
uint32_t NumberOf(const QString &text, uint32_t fallback)
{
    bool ok = false;
    const uint32_t value = text.toUInt(&ok);
    return ok ? value : fallback;
}

bool SameGroup(const ProfileField &a, const ProfileField &b)
{
    return a.kind == K::Radio && b.kind == K::Radio && a.word == b.word && a.choice == b.choice && a.mask == b.mask;
}

} // namespace

std::span<const ProfileField> ProfileEditorFields()
{
    return Table();
}

const ProfileField *FindProfileField(const QString &control)
{
    for (const ProfileField &f : Table())
        if (control == QLatin1String(f.control))
            return &f;
    return nullptr;
}

QString ShortHostName(const QString &host)
{
    const qsizetype dot = host.indexOf(QLatin1Char('.'));
    if (dot < 0 || (!host.isEmpty() && host.at(0).isDigit()))
        return host;
    return host.left(dot);
}

ProfileEditModel::ProfileEditModel() : runs(Table().size()) {}

void ProfileEditModel::Show(_conprofile *profile)
{
    // Runs hold pointers to descendants of the profile shown so far. Left going, they would take
    // the text typed for the next profile.
    EndRuns();
    shown = profile;
    if (profile && !(profile->flags & F::DontAllowConnection) && !profile->firstchild)
        profile->connectaction = 0;
}

ProfilePageState ProfileEditModel::PageState() const
{
    ProfilePageState s;
    if (!shown)
        return s;
    s.root = shown->parent == nullptr;
    s.connectable = !(shown->flags & F::DontAllowConnection);
    s.hasChildren = shown->firstchild != nullptr;
    s.bell = !(shown->flags & F::NoBellSound);
    const int32_t protocol = StoredProtocol(shown->protocol);
    s.sshLike = protocol == Protocols::SSH || protocol == Protocols::SCP;
    s.keypairs = s.sshLike && shown->authtype == 1;
    s.scp = s.connectable && s.sshLike;
    s.forwarding = protocol == Protocols::SSH;
    s.serial = protocol == Protocols::Serial;
    return s;
}

// Index turns an id into a list position and StoreKeypair turns it back with the same vector, so
// the vectors have to match the items on screen.
void ProfileEditModel::SetKeypairs(std::vector<uint32_t> ssh1, std::vector<uint32_t> ssh2)
{
    ssh1Keys = std::move(ssh1);
    ssh2Keys = std::move(ssh2);
}

void ProfileEditModel::SetColourSchemes(std::vector<int32_t> tags, int builtIn)
{
    colourTags = std::move(tags);
    builtInColours = builtIn;
}

void ProfileEditModel::SetInputSchemes(std::vector<int32_t> tags)
{
    inputTags = std::move(tags);
}

void ProfileEditModel::SetSerialPorts(std::vector<QString> ports)
{
    serialPorts = std::move(ports);
}

QString ProfileEditModel::Text(const ProfileField &field, const _conprofile &p) const
{
    switch (field.kind) {
    case K::Name:
    case K::Text:
        return p.*field.text;
    case K::Digits:
        return QString::number(p.*field.number);
    case K::Font:
        return p.font.Face();
    // The kinds left over are answered by Index itself. The default of Index calls Text in turn,
    // so a new kind has to be handled in one of the two, or they would call each other without
    // end.
    default:
        return QString::number(Index(field, p));
    }
}

bool ProfileEditModel::RadioShown(const ProfileField &field, const _conprofile &p) const
{
    // The first radio of the group whose value the profile holds, else the
    // group's last.
    const ProfileField *found = nullptr;
    for (const ProfileField &r : Table()) {
        if (!SameGroup(r, field))
            continue;
        found = &r;
        // The test asks whether the radio's bits are set, not whether the group's bits equal them.
        // With both StartMaximised and StartMinimised set, the maximised radio wins, as its row
        // comes first.
        const bool holds = r.word ? (p.*r.word & r.value) == r.value : uint32_t(p.*r.choice) == r.value;
        if (holds)
            break;
    }
    return found == &field;
}

int ProfileEditModel::Index(const ProfileField &field, const _conprofile &p) const
{
    switch (field.kind) {
    case K::Choice:
        return p.*field.choice - field.offset;
    case K::Protocol:
        return StoredProtocol(p.*field.choice);
    case K::Icon:
        return p.*field.choice;
    case K::Scheme: {
        const bool colour = field.choice == &P::colourscheme;
        const std::vector<int32_t> &tags = colour ? colourTags : inputTags;
        const auto it = std::find(tags.begin(), tags.end(), p.*field.choice);
        // A tag missing from the list still gets a position: for colours the one just after the
        // built-in schemes, so 5 with five of them, and for input schemes the first.
        return it != tags.end() ? int(it - tags.begin()) : colour ? builtInColours : 0;
    }
    case K::Keypair: {
        const std::vector<uint32_t> &ids = field.number == &P::ssh1keyid ? ssh1Keys : ssh2Keys;
        const uint32_t id = p.*field.number;
        const auto it = std::find(ids.begin(), ids.end(), id);
        // Item 0 stands for no key pair, so positions are shifted by one: with ids {7, 9} a stored
        // 9 gives item 2. An id missing from the list gives 0.
        return id != 0 && it != ids.end() ? int(it - ids.begin()) + 1 : 0;
    }
    case K::Check:
        // The comparison flips the bit for inverted rows: with NoBlink clear, false != true gives
        // 1 and the blinking box is checked.
        return ((p.*field.word & field.mask) != 0) != field.inverted ? 1 : 0;
    case K::Radio:
        return RadioShown(field, p) ? 1 : 0;
    default:
        return NumberOf(Text(field, p), 0);
    }
}

// Takes the row's position from its address, so `field` must be the table's own element. A copy
// would fail the assertion or, in a build without assertions, index outside the runs.
ProfileEditRun &ProfileEditModel::RunOf(const ProfileField &field)
{
    const auto table = ProfileEditorFields();
    assert(&field >= table.data() && &field < table.data() + table.size());
    return runs[size_t(&field - table.data())];
}

void ProfileEditModel::EndRun(const ProfileField &field)
{
    RunOf(field).End();
}

void ProfileEditModel::EndRuns()
{
    for (ProfileEditRun &run : runs)
        run.End();
}

bool ProfileEditModel::Running(const ProfileField &field) const
{
    return const_cast<ProfileEditModel *>(this)->RunOf(field).Running();
}

void ProfileEditModel::Select(const ProfileField &field, FieldChangeResult &result)
{
    for (const char *name : field.selects) {
        const ProfileField *other = name ? FindProfileField(QLatin1String(name)) : nullptr;
        // A control that is already on is skipped, so further keystrokes neither store it again
        // nor report it as touched. ChangeChecked does not call Select, so one selection cannot
        // set off another.
        if (!other || Index(*other, *shown) != 0)
            continue;
        const FieldChangeResult sub = ChangeChecked(*other, true);
        result.refresh = result.refresh || sub.refresh;
        result.touched.push_back(other);
    }
}

FieldChangeResult ProfileEditModel::StoreText(const ProfileField &field, const QString &text)
{
    FieldChangeResult result;
    // An emptied field is an empty text, never an absent one (a profile
    // without host cannot be connected).
    const QString value = text.isNull() ? QStringLiteral("") : text.left(MaxText);
    if (field.kind == K::Name) {
        if (!shown->parent)
            return result; // the root keeps its name
        shown->name = value;
        result.stored = result.renamed = true;
        return result;
    }
    Select(field, result);
    // Comes before the new host is stored, because the name is compared with the old one. With
    // host "alpha.example.org" and name "alpha", the host "beta.example.org" renames the profile
    // to "beta", while a name such as "Office" stays.
    if (field.namesAfterHost && shown->parent &&
        (shown->name == ShortHostName(shown->*field.text) || shown->name == QLatin1String("Default"))) {
        shown->name = ShortHostName(value);
        result.renamed = true;
    }
    const QString old = shown->*field.text;
    ProfileEditRun &run = RunOf(field);
    // Does nothing while a run is going, so the followers stay those that held the value before
    // the first keystroke. Shortening "lab1" to "la" passes through "lab"; picking followers anew
    // each time could also capture a descendant whose own setting is "lab".
    run.Begin(shown->firstchild, [&](const _conprofile &d) { return SameSetting(d.*field.text, old); });
    shown->*field.text = value;
    run.Apply([&](_conprofile &d) {
        // Gives each follower a string buffer of its own instead of sharing the shown profile's.
        QString own = value;
        own.detach();
        d.*field.text = own;
    });
    result.stored = true;
    result.refresh = result.refresh || field.refresh;
    return result;
}

// Extending 22 to 2222 calls this for 222 on the way. The run keeps the descendants that held 22
// at the start, and they take each of these values.
FieldChangeResult ProfileEditModel::StoreNumber(const ProfileField &field, uint32_t value)
{
    FieldChangeResult result;
    const uint32_t old = shown->*field.number;
    ProfileEditRun &run = RunOf(field);
    run.Begin(shown->firstchild, [&](const _conprofile &d) { return d.*field.number == old; });
    shown->*field.number = value;
    run.Apply([&](_conprofile &d) { d.*field.number = value; });
    result.stored = true;
    return result;
}

FieldChangeResult ProfileEditModel::ChangeText(const ProfileField &field, const QString &text)
{
    if (!shown)
        return {};
    switch (field.kind) {
    case K::Name:
    case K::Text:
        return StoreText(field, text);
    case K::Digits: {
        const uint32_t value = NumberOf(text, field.fallback);
        // Checked before Select and the store, so a refused number changes neither the profile nor
        // its followers.
        if (!field.clampOnLeave && (value < field.low || value > field.high)) {
            FieldChangeResult refused;
            refused.refused = true;
            return refused;
        }
        FieldChangeResult result;
        Select(field, result);
        const FieldChangeResult stored = StoreNumber(field, value);
        // Just this flag is taken over: assigning the whole result would lose what Select put into
        // `touched` and `refresh`.
        result.stored = stored.stored;
        return result;
    }
    default:
        return {};
    }
}

FieldChangeResult ProfileEditModel::Leave(const ProfileField &field, const QString &text)
{
    FieldChangeResult result;
    if (shown && field.kind == K::Digits && field.clampOnLeave) {
        // With 0 in place of the row's fallback, an emptied column field ends at the lowest
        // allowed number, although ChangeText had stored 80 for it. The store goes through the run
        // before it ends below, so the same followers take the clamped number.
        const uint32_t value = std::clamp<uint32_t>(NumberOf(text, 0), field.low, field.high);
        result = StoreNumber(field, value);
        // A text such as "007" differs from its number just as a clamped one does; either way the
        // field is filled again.
        if (text != QString::number(value))
            result.touched.push_back(&field);
    }
    RunOf(field).End();
    return result;
}

void ProfileEditModel::StoreBits(const ProfileField &field, uint32_t bits, FieldChangeResult &result)
{
    const uint32_t old = shown->*field.word;
    // Replaces the bits under the mask and keeps the rest. In binary, old 1011 with mask 0110 and
    // bits 0100 gives 1001 | 0100 = 1101.
    shown->*field.word = (old & ~field.mask) | (bits & field.mask);
    if (field.propagated) {
        if (field.word == &P::flags2)
            PropagateFlags2(shown->firstchild, old, field.mask, shown->flags2);
        else
            PropagateFlags(shown->firstchild, old, field.mask, shown->flags);
    }
    result.stored = true;
    result.refresh = result.refresh || field.refresh;
}

FieldChangeResult ProfileEditModel::ChangeChecked(const ProfileField &field, bool checked)
{
    FieldChangeResult result;
    if (!shown)
        return result;
    if (field.kind == K::Check) {
        // Unchecking an inverted box gives false != true, so its bit is set: no sound means
        // NoBellSound.
        StoreBits(field, checked != field.inverted ? field.mask : 0, result);
        if (checked && (shown->flags & field.excludes)) {
            shown->flags &= ~field.excludes;
            result.refresh = true;
            for (const ProfileField &other : Table())
                if (other.kind == K::Check && other.word == &P::flags && other.mask == field.excludes)
                    result.touched.push_back(&other);
        }
    } else if (field.kind == K::Radio && checked) {
        // Only the radio being switched on stores anything. It overwrites the group's value, so
        // the one going off needs no write of its own.
        if (field.word) {
            StoreBits(field, field.value, result);
        } else if (field.propagated) {
            StoreInt(field.choice, int32_t(field.value));
            result.stored = true;
        } else {
            shown->*field.choice = int32_t(field.value);
            result.stored = true;
        }
    }
    return result;
}

void ProfileEditModel::StoreInt(int32_t _conprofile::*member, int32_t value)
{
    const int32_t old = shown->*member;
    shown->*member = value;
    // PropagateInt takes the new value before the old one, the reverse of PropagateFlags. Both are
    // plain integers, so swapped arguments would compile unnoticed.
    PropagateInt(shown->firstchild, member, value, old);
}

void ProfileEditModel::StoreProtocol(int32_t protocol)
{
    // A run on the port field holds followers picked by the old port, while the steps below may
    // change ports here and further down. Ending the runs makes the next typing pick them afresh.
    EndRuns();
    const int32_t old = shown->protocol;
    shown->protocol = protocol;
    shown->port = PortForProtocol(shown->port, protocol);
    PropagateProtocol(shown->firstchild, old, protocol);
    // The serial port the list shows becomes the profile's.
    const QString port = !shown->serialport.isNull() ? shown->serialport
                         : serialPorts.empty()       ? QString()
                                                     : serialPorts.front();
    // A null serialport takes the first listed port; one that is empty but not null leaves `port`
    // empty and is kept. Descendants do not get this port.
    if (protocol == Protocols::Serial && !port.isEmpty())
        shown->serialport = port;
}

void ProfileEditModel::StoreKeypair(const ProfileField &field, int index, FieldChangeResult &result)
{
    const bool ssh1 = field.number == &P::ssh1keyid;
    const std::vector<uint32_t> &ids = ssh1 ? ssh1Keys : ssh2Keys;
    // Item n is entry n - 1: with ids {7, 9}, index 2 stores 9, while 0 and 3 both store 0, no key
    // pair.
    const uint32_t id = index > 0 && size_t(index) <= ids.size() ? ids[size_t(index) - 1] : 0;
    const uint32_t old = shown->*field.number;
    shown->*field.number = id;
    PropagateInt(shown->firstchild, field.number, id, old);
    // The key pair is already stored and this adds a notice. It appears when going from no SSH1
    // pair to one, so swapping pairs stays silent, as does a profile that forces SSH1 or has an
    // SSH2 pair.
    if (ssh1 && old == 0 && id != 0 && shown->sshver != 1 && shown->ssh2keyid == 0) {
        result.caption = QStringLiteral("Keypair not compatible with SSH2 - Corvantel");
        result.message = QStringLiteral("You've selected an SSH1 keypair, but this profile's SSH version is "
                                        "not set to 'Force SSH1'.  If you use this profile to connect to a "
                                        "server capable of SSH2, this keypair will be ignored.");
    }
}

void ProfileEditModel::StoreIcon(const ProfileField &field, int32_t icon, FieldChangeResult &result)
{
    const int32_t old = shown->icon;
    shown->icon = icon;
    // Matches on `old`, not on the icon just written. PropagateInt would copy the icon too, but
    // would not report which profiles took it.
    result.followers = ProfileFollowers(shown->firstchild, [old](const _conprofile &d) { return d.icon == old; });
    for (_conprofile *p : result.followers)
        p->icon = icon;
    result.touched.push_back(&field); // a menu chose it: the button shows it
}

FieldChangeResult ProfileEditModel::ChangeIndex(const ProfileField &field, int index)
{
    FieldChangeResult result;
    if (!shown || index < 0)
        return result;
    result.refresh = field.refresh;
    switch (field.kind) {
    case K::Choice:
        // Item 3 plus the offset 1 is method 4. The check comes before the store, so the profile
        // keeps its previous method, and the fresh result drops the refresh set above.
        if (field.choice == &P::authtype && index + field.offset == 4 && shown->sshver == 1) {
            FieldChangeResult refused;
            refused.refused = true;
            refused.caption = QStringLiteral("Invalid authentication method - Corvantel");
            refused.message = QStringLiteral("Keyboard-interactive authentication is only available with SSH2, but "
                                             "\"Force SSH1\" is selected above.  Select \"Automatic\" or \"Force "
                                             "SSH2\" to use Keyboard-Interactive authentication");
            return refused;
        }
        StoreInt(field.choice, index + field.offset);
        break;
    case K::Protocol:
        StoreProtocol(index);
        break;
    case K::Scheme: {
        const std::vector<int32_t> &tags = field.choice == &P::colourscheme ? colourTags : inputTags;
        if (size_t(index) >= tags.size())
            return {};
        StoreInt(field.choice, tags[size_t(index)]);
        break;
    }
    case K::Keypair:
        StoreKeypair(field, index, result);
        break;
    case K::Icon:
        StoreIcon(field, index, result);
        break;
    default:
        return {};
    }
    result.stored = true;
    return result;
}

FieldChangeResult ProfileEditModel::ChangeFont(const LogFont &font)
{
    FieldChangeResult result;
    if (!shown)
        return result;
    // A copy, since the next line overwrites the font that PropagateFont has to compare with.
    const LogFont old = shown->font;
    shown->font = font;
    PropagateFont(shown->firstchild, old, font);
    result.stored = result.refresh = true;
    return result;
}
