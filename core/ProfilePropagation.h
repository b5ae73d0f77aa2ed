// Copying a profile editor change down to the descendants that still held
// the old value. Nothing records what was inherited: a descendant follows
// when its value equals the changed profile's value from just before the
// change; one that differs has overridden the setting, and its whole subtree
// is left alone for that change.
#pragma once

#include "core/Profile.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

using ProfileMatch = std::function<bool(const _conprofile &)>;

// The followers below `list` (the changed profile's first child), depth
// first: profiles that match, each only when its parent chain up to the list
// matched too.
std::vector<_conprofile *> ProfileFollowers(_conprofile *list, const ProfileMatch &matches);

// The operations of the editor. `list` is the changed profile's first child;
// the changed profile itself has already been updated.
void PropagateString(_conprofile *list, QString _conprofile::*field, const QString &newValue, const QString &oldValue);
void PropagateInt(_conprofile *list, uint32_t _conprofile::*field, uint32_t newValue, uint32_t oldValue);
void PropagateInt(_conprofile *list, int32_t _conprofile::*field, int32_t newValue, int32_t oldValue);
void PropagateFlags(_conprofile *list, uint32_t oldWord, uint32_t mask, uint32_t newWord);
void PropagateFlags2(_conprofile *list, uint32_t oldWord, uint32_t mask, uint32_t newWord);
void PropagateFont(_conprofile *list, const LogFont &oldFont, const LogFont &newFont);
void PropagateForwards(_conprofile *list, bool remote, const portforward *newList, uint32_t newCount,
                       const portforward *oldList, uint32_t oldCount);
// Also turns a port of 22 or 23 into the new protocol's port.
void PropagateProtocol(_conprofile *list, int32_t oldProtocol, int32_t newProtocol);
// The port that goes with a protocol change: 22 and 23 follow the protocol,
// any other port stays.
uint32_t PortForProtocol(uint32_t port, int32_t protocol);

// Whether two strings count as the same setting: both absent, or both
// present and equal letter for letter (an empty text is not an absent one).
bool SameSetting(const QString &a, const QString &b);
bool SameFontSetting(const LogFont &a, const LogFont &b);
bool SameForwards(const portforward *a, uint32_t aCount, const portforward *b, uint32_t bCount);

// What the sub-dialogs' OK buttons propagate, each given the profile after
// the dialog and a copy of it from before (CopyProfile).
void PropagateAdvancedOptions(_conprofile *profile, const _conprofile &before);
void PropagateSerialOptions(_conprofile *profile, const _conprofile &before);
void PropagatePortForwarding(_conprofile *profile, const _conprofile &before);
void PropagateLoginScript(_conprofile *profile, const _conprofile &before, int oldPairs, int newPairs);

// A run of keystrokes in one field: the followers are fixed when the run
// begins, against the value then, and every keystroke goes to them alone.
// Judged keystroke by keystroke, a descendant equal to an intermediate text
// would be taken over (a folder host "srv" typed on to "srv10" would capture
// a child "srv1").
class ProfileEditRun {
public:
    bool Running() const { return running; }
    // Starts the run unless one is running.
    void Begin(_conprofile *list, const ProfileMatch &matches);
    // Ends the run; the next change starts a new one.
    void End();
    template <typename Change>
    void Apply(const Change &change) const
    {
        for (_conprofile *p : followers)
            change(*p);
    }

private:
    bool running = false;
    std::vector<_conprofile *> followers;
};
