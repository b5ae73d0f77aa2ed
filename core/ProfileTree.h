// The profile editor's changes to the shape of the tree: adding, cloning,
// deleting and sorting profiles. Settings are never propagated by these.
#pragma once

#include <QString>

#include <cstdint>

struct _conprofile;

// A new profile made from `selected` and linked as its last child: a new id,
// creation time now, its own copies of every text and forwarded port, no
// inherit bits, no key pairs, connections allowed and connect action 0.
_conprofile *AddChildProfile(_conprofile *selected);

// A deep copy of the profile and its whole subtree, linked as the profile's
// next sibling: every copy has a new id and creation time and texts of its
// own; all else (key pairs and connect action too) is kept. Null for the
// root, which is never cloned.
_conprofile *CloneProfileTree(_conprofile *source);

// The end of the question asked before deleting the profile: "?", " and its
// child?", " and all its children?" or " and all its descendents?".
QString DeleteQuestionEnding(const _conprofile *profile);

// Unlinks the profile from its parent and frees it with its subtree (never
// its siblings). The root is never deleted: false for it.
bool DeleteProfileTree(_conprofile *profile);

// The profile with both the id and the creation time: two instances can
// hand out one id, so the id alone may name another host's profile.
_conprofile *FindProfileByIdentity(uint32_t id, uint32_t created, _conprofile *list);

// Whether some child list at any depth below the profile is out of order by
// name (ignoring case).
bool ChildrenNeedSorting(const _conprofile *profile);
// Sorts every child list below the profile by name ignoring case; equal
// names keep their order.
void SortChildren(_conprofile *profile);
