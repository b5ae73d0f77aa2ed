/*
 * Hands a changed setting down the profile tree to the descendants that still held the old value.
 * ProfileFollowers collects the matching profiles first, then the new value is written into each.
 * The functions for a group of options take the changed profile and `before`, its state before the
 * edit, and treat the settings one after another. ProfileEditRun keeps a follower list across
 * several changes, from Begin to End.
 */
#include "core/ProfilePropagation.h"

#include <algorithm>

namespace {

// A profile that does not match is skipped together with everything below it. If a port changes
// from 22 and the child holds 23, a grandchild holding 22 is not reached. Parents come before
// their children in `out`.
void CollectFollowers(_conprofile *list, const ProfileMatch &matches, std::vector<_conprofile *> &out)
{
    for (_conprofile *p = list; p; p = p->nextsibling) {
        if (!matches(*p))
            continue;
        out.push_back(p);
        CollectFollowers(p->firstchild, matches, out);
    }
}

// A copy of its own: no follower shares a string buffer with another
// profile.
QString OwnCopy(const QString &s)
{
    // Null has to stay null, because SameSetting tells it from an empty text when the next change
    // looks for followers.
    if (s.isNull())
        return QString();
    QString copy = s;
    copy.detach();
    return copy;
}

template <typename T>
void PropagateNumber(_conprofile *list, T _conprofile::*field, T newValue, T oldValue)
{
    for (_conprofile *p : ProfileFollowers(list, [&](const _conprofile &d) { return d.*field == oldValue; }))
        p->*field = newValue;
}

void PropagateBits(_conprofile *list, uint32_t _conprofile::*word, uint32_t oldWord, uint32_t mask, uint32_t newWord)
{
    // The bits under the mask are compared as a group and the rest is ignored. In binary, with
    // mask 011, old 001 and new 010, a descendant holding 101 becomes 110, while one holding 111
    // keeps its word.
    const auto matches = [&](const _conprofile &d) { return ((d.*word) & mask) == (oldWord & mask); };
    for (_conprofile *p : ProfileFollowers(list, matches))
        p->*word = ((p->*word) & ~mask) | (newWord & mask);
}

} // namespace

std::vector<_conprofile *> ProfileFollowers(_conprofile *list, const ProfileMatch &matches)
{
    std::vector<_conprofile *> out;
    CollectFollowers(list, matches, out);
    return out;
}

bool SameSetting(const QString &a, const QString &b)
{
    // QString's == treats null and empty texts as equal, so null is settled first: it matches just
    // another null.
    if (a.isNull() || b.isNull())
        return a.isNull() && b.isNull();
    return a == b;
}

bool SameFontSetting(const LogFont &a, const LogFont &b)
{
    // Covers the settings that PropagateFont copies. One added there belongs here too, or
    // descendants that differ in it would be overwritten as if they followed.
    return a.Face() == b.Face() && a.charSet == b.charSet && a.height == b.height &&
           a.pitchAndFamily == b.pitchAndFamily && a.weight == b.weight && a.italic == b.italic &&
           a.underline == b.underline && a.strikeOut == b.strikeOut;
}

bool SameForwards(const portforward *a, uint32_t aCount, const portforward *b, uint32_t bCount)
{
    if (aCount != bCount)
        return false;
    // Order counts: the same rules in another order make the lists differ. Two empty lists are
    // equal without either pointer being read.
    for (uint32_t i = 0; i < aCount; ++i) {
        const portforward &x = a[i];
        const portforward &y = b[i];
        if (x.local != y.local || x.remote != y.remote || x.protocol != y.protocol ||
            x.remotehost.compare(y.remotehost, Qt::CaseInsensitive) != 0 ||
            x.comment.compare(y.comment, Qt::CaseInsensitive) != 0)
            return false;
    }
    return true;
}

void PropagateString(_conprofile *list, QString _conprofile::*field, const QString &newValue, const QString &oldValue)
{
    for (_conprofile *p : ProfileFollowers(list, [&](const _conprofile &d) { return SameSetting(d.*field, oldValue); }))
        p->*field = OwnCopy(newValue);
}

void PropagateInt(_conprofile *list, uint32_t _conprofile::*field, uint32_t newValue, uint32_t oldValue)
{
    PropagateNumber(list, field, newValue, oldValue);
}

void PropagateInt(_conprofile *list, int32_t _conprofile::*field, int32_t newValue, int32_t oldValue)
{
    PropagateNumber(list, field, newValue, oldValue);
}

void PropagateFlags(_conprofile *list, uint32_t oldWord, uint32_t mask, uint32_t newWord)
{
    PropagateBits(list, &_conprofile::flags, oldWord, mask, newWord);
}

void PropagateFlags2(_conprofile *list, uint32_t oldWord, uint32_t mask, uint32_t newWord)
{
    PropagateBits(list, &_conprofile::flags2, oldWord, mask, newWord);
}

void PropagateFont(_conprofile *list, const LogFont &oldFont, const LogFont &newFont)
{
    for (_conprofile *p : ProfileFollowers(list, [&](const _conprofile &d) { return SameFontSetting(d.font, oldFont); })) {
        LogFont &f = p->font;
        f.faceName = newFont.faceName;
        f.charSet = newFont.charSet;
        f.height = newFont.height;
        f.pitchAndFamily = newFont.pitchAndFamily;
        f.weight = newFont.weight;
        f.italic = newFont.italic;
        f.underline = newFont.underline;
        f.strikeOut = newFont.strikeOut;
    }
}

void PropagateForwards(_conprofile *list, bool remote, const portforward *newList, uint32_t newCount,
                       const portforward *oldList, uint32_t oldCount)
{
    // The list is matched as one setting: a descendant with a single differing rule keeps its
    // whole list.
    const auto matches = [&](const _conprofile &d) {
        return remote ? SameForwards(d.remoteforward, d.remoteforwardcount, oldList, oldCount)
                      : SameForwards(d.localforward, d.localforwardcount, oldList, oldCount);
    };
    for (_conprofile *p : ProfileFollowers(list, matches)) {
        if (remote)
            p->SetRemoteForwards(newList, newCount);
        else
            p->SetLocalForwards(newList, newCount);
    }
}

uint32_t PortForProtocol(uint32_t port, int32_t protocol)
{
    // Only the standard ports of SSH and Telnet are moved, so 2222 stays. Going from Telnet to SSH
    // turns 23 into 22.
    if (port != 22 && port != 23)
        return port;
    return protocol == Protocols::Telnet ? 23 : 22;
}

void PropagateProtocol(_conprofile *list, int32_t oldProtocol, int32_t newProtocol)
{
    for (_conprofile *p : ProfileFollowers(list, [&](const _conprofile &d) { return d.protocol == oldProtocol; })) {
        p->protocol = newProtocol;
        // Followers are matched by protocol alone, so the port is worked out for each: one with
        // port 2222 keeps it and still takes the protocol.
        p->port = PortForProtocol(p->port, newProtocol);
    }
}

void PropagateAdvancedOptions(_conprofile *profile, const _conprofile &before)
{
    _conprofile *list = profile->firstchild;
    // One call per flag, so a descendant that differs in one still follows the others.
    for (uint32_t mask : {uint32_t(ProfileFlag::DisableNagle), uint32_t(ProfileFlag::IgnoreBanner),
                          uint32_t(ProfileFlag::NoLocalEcho)})
        PropagateFlags(list, before.flags, mask, profile->flags);
    for (uint32_t mask : {uint32_t(ProfileFlag2::CustomTermType), uint32_t(ProfileFlag2::ForceInitialSize)})
        PropagateFlags2(list, before.flags2, mask, profile->flags2);
    PropagateString(list, &_conprofile::answerback, profile->answerback, before.answerback);
    PropagateString(list, &_conprofile::termtypestring, profile->termtypestring, before.termtypestring);
    PropagateInt(list, &_conprofile::keepalives, profile->keepalives, before.keepalives);
}

void PropagateSerialOptions(_conprofile *profile, const _conprofile &before)
{
    _conprofile *list = profile->firstchild;
    PropagateInt(list, &_conprofile::baudrate, profile->baudrate, before.baudrate);
    PropagateInt(list, &_conprofile::databits, profile->databits, before.databits);
    PropagateInt(list, &_conprofile::parity, profile->parity, before.parity);
    PropagateInt(list, &_conprofile::stopbits, profile->stopbits, before.stopbits);
    PropagateInt(list, &_conprofile::flowcontrol, profile->flowcontrol, before.flowcontrol);
    PropagateFlags(list, before.flags, ProfileFlag::NoLocalEcho, profile->flags);
}

void PropagatePortForwarding(_conprofile *profile, const _conprofile &before)
{
    _conprofile *list = profile->firstchild;
    PropagateForwards(list, false, profile->localforward, profile->localforwardcount, before.localforward,
                      before.localforwardcount);
    PropagateForwards(list, true, profile->remoteforward, profile->remoteforwardcount, before.remoteforward,
                      before.remoteforwardcount);
    // Both bits go down as a pair: a descendant has to match in both to follow a change of either.
    PropagateFlags(list, before.flags, ProfileFlag::X11Forward | ProfileFlag::AgentForward, profile->flags);
}

void PropagateLoginScript(_conprofile *profile, const _conprofile &before, int oldPairs, int newPairs)
{
    _conprofile *list = profile->firstchild;
    // Goes up to the larger count, so that pairs removed from the script are cleared in followers
    // too. The cap keeps the index below LoginScriptPairs.
    const int pairs = std::min(std::max(oldPairs, newPairs), LoginScriptPairs);
    for (int i = 0; i < pairs; ++i) {
        // A pair beyond its count reads as a null text. Growing from 2 pairs to 3 matches
        // descendants whose third text is null, and shrinking to 1 writes null over the second.
        const QString oldWait = i < oldPairs ? before.waitfor[i] : QString();
        const QString newWait = i < newPairs ? profile->waitfor[i] : QString();
        for (_conprofile *p : ProfileFollowers(list, [&](const _conprofile &d) { return SameSetting(d.waitfor[i], oldWait); }))
            p->waitfor[i] = OwnCopy(newWait);
        // Matched apart from the wait text, so a descendant with its own send text can still take
        // the new wait text.
        const QString oldSend = i < oldPairs ? before.thensend[i] : QString();
        const QString newSend = i < newPairs ? profile->thensend[i] : QString();
        for (_conprofile *p : ProfileFollowers(list, [&](const _conprofile &d) { return SameSetting(d.thensend[i], oldSend); }))
            p->thensend[i] = OwnCopy(newSend);
        const uint8_t oldHidden = i < oldPairs ? before.hiddenthensend[i] : 0;
        const uint8_t newHidden = i < newPairs ? profile->hiddenthensend[i] : 0;
        for (_conprofile *p : ProfileFollowers(list, [&](const _conprofile &d) { return d.hiddenthensend[i] == oldHidden; }))
            p->hiddenthensend[i] = newHidden;
    }
}

void ProfileEditRun::Begin(_conprofile *list, const ProfileMatch &matches)
{
    if (running)
        return;
    followers = ProfileFollowers(list, matches);
    // Set even when no follower was found, so an empty run is not collected again at the next
    // keystroke.
    running = true;
}

void ProfileEditRun::End()
{
    running = false;
    // These are plain pointers into the tree, so a run has to end before profiles in it are
    // deleted.
    followers.clear();
}
