// What the profile editor's pages do to the shown profile, without the
// widgets: one table names every setting control with the profile member it
// edits and how; the model fills from it, stores a change, checks it and
// copies it down to the descendants that held the old value. The window
// only moves values between its controls and this model, so a control that
// is not in the table is neither shown nor stored (and a test says so).
#pragma once

#include "core/Profile.h"
#include "core/ProfilePropagation.h"

#include <QString>

#include <cstdint>
#include <span>
#include <vector>

enum class FieldKind : uint8_t {
    Name,     // the profile's name: its tree node follows; never copied down
    Text,     // a text typed in runs
    Digits,   // a decimal number typed in runs
    Choice,   // a list whose item index (plus an offset) is the member
    Protocol, // the protocol list: the port follows (22/23)
    Scheme,   // a scheme list: the member is the tag of the item
    Keypair,  // a key pair list: item n is the n-th key pair of its version
    Check,    // a check box of one bit
    Radio,    // one radio of a group: a value under the group's mask
    Font,     // shown only; the font dialog changes it
    Icon,     // the icon menu's image index
};

struct ProfileField {
    const char *control; // the control's object name
    FieldKind kind;
    // The profile member: the one that fits the kind is set. Check and
    // Radio fields with a `word` edit bits of `flags` or `flags2`; a Radio
    // field with a `choice` stores its value there.
    QString _conprofile::*text = nullptr;
    uint32_t _conprofile::*number = nullptr;
    int32_t _conprofile::*choice = nullptr;
    uint32_t _conprofile::*word = nullptr;
    uint32_t mask = 0;  // Check: its bit; Radio: the group's bits
    uint32_t value = 0; // Radio: what it stands for (bits under the mask, or the choice)
    bool inverted = false; // Check: checked while the bit is clear
    int offset = 0;        // Choice: member = item index + offset
    bool propagated = true;
    bool refresh = false; // the pages are shown again after a change
    // Digits: the value of a text that is no number, and the range (a
    // change outside it is refused, or clamped on leaving the field).
    uint32_t fallback = 0, low = 0, high = 0;
    bool clampOnLeave = false;
    // Checked first by a change here (a sound file turns the bell on).
    const char *selects[2] = {nullptr, nullptr};
    // Cleared, not copied down, when this box is checked.
    uint32_t excludes = 0;
    bool namesAfterHost = false; // the profile's name follows the host's first label
};

// Every setting control of the six pages, in fill order; radios of a group
// in the order their values are tested when the profile is shown.
std::span<const ProfileField> ProfileEditorFields();
const ProfileField *FindProfileField(const QString &control);

// The text before a host's first dot, or the whole text when it has none or
// starts with a digit.
QString ShortHostName(const QString &host);

// What a change asks of the window besides the control that made it.
struct FieldChangeResult {
    bool stored = false;  // the shown profile changed
    bool refused = false; // nothing stored; the control goes back to the stored value
    bool refresh = false; // show the profile again
    bool renamed = false; // the name changed: the name field and the node follow
    // Other controls whose value changed (they are filled again).
    std::vector<const ProfileField *> touched;
    // Profiles below that took the change (for the icon: their nodes follow).
    std::vector<_conprofile *> followers;
    // A box to show: a warning when refused, else information.
    QString caption, message;
};

// Which controls the pages enable for the shown profile.
struct ProfilePageState {
    bool root = false;        // name, clone and delete disabled
    bool connectable = false; // connect, SCP and the connect-action radios
    bool hasChildren = false; // "first child" and "all children"
    bool bell = false;        // the bell radios, file and browse button
    bool sshLike = false;     // the SSH page and its lists
    bool keypairs = false;    // the two key pair lists
    bool scp = false;
    bool forwarding = false;
    bool serial = false; // the serial port list in the port's place
};

class ProfileEditModel {
public:
    ProfileEditModel();

    // The profile the pages show, or none. Showing ends every edit run and
    // gives a connectable profile without children connect action 0.
    void Show(_conprofile *profile);
    _conprofile *Shown() const { return shown; }
    ProfilePageState PageState() const;

    // What the lists hold: key pair ids of each version in list order, the
    // scheme tags in item order (the first `builtInColours` colour items are
    // the built-in schemes), and the serial ports the system lists.
    void SetKeypairs(std::vector<uint32_t> ssh1, std::vector<uint32_t> ssh2);
    void SetColourSchemes(std::vector<int32_t> tags, int builtIn);
    void SetInputSchemes(std::vector<int32_t> tags);
    void SetSerialPorts(std::vector<QString> ports);
    const std::vector<int32_t> &ColourTags() const { return colourTags; }
    const std::vector<int32_t> &InputTags() const { return inputTags; }

    // The value a field's control shows for a profile: the text of text,
    // digit, name and font fields; the item index of lists, the image of the
    // icon, 1 or 0 for check boxes and radios.
    QString Text(const ProfileField &field, const _conprofile &profile) const;
    int Index(const ProfileField &field, const _conprofile &profile) const;

    // A change from a control of the shown profile; a text longer than the
    // profiles file can hold is cut.
    FieldChangeResult ChangeText(const ProfileField &field, const QString &text);
    FieldChangeResult ChangeIndex(const ProfileField &field, int index);
    FieldChangeResult ChangeChecked(const ProfileField &field, bool checked);
    // The font dialog's choice.
    FieldChangeResult ChangeFont(const LogFont &font);
    // Leaving a field (showing `text`) ends its run; a number that must be
    // in range is clamped first, text that is no number counting as 0.
    FieldChangeResult Leave(const ProfileField &field, const QString &text);
    void EndRun(const ProfileField &field);
    void EndRuns();
    bool Running(const ProfileField &field) const;

private:
    ProfileEditRun &RunOf(const ProfileField &field);
    FieldChangeResult StoreNumber(const ProfileField &field, uint32_t value);
    FieldChangeResult StoreText(const ProfileField &field, const QString &text);
    void StoreBits(const ProfileField &field, uint32_t bits, FieldChangeResult &result);
    void StoreInt(int32_t _conprofile::*member, int32_t value);
    void StoreProtocol(int32_t protocol);
    void StoreKeypair(const ProfileField &field, int index, FieldChangeResult &result);
    void StoreIcon(const ProfileField &field, int32_t icon, FieldChangeResult &result);
    void Select(const ProfileField &field, FieldChangeResult &result);
    bool RadioShown(const ProfileField &field, const _conprofile &profile) const;

    _conprofile *shown = nullptr;
    std::vector<ProfileEditRun> runs;
    std::vector<uint32_t> ssh1Keys, ssh2Keys;
    std::vector<int32_t> colourTags{1}, inputTags{1};
    int builtInColours = 0;
    std::vector<QString> serialPorts;
};
