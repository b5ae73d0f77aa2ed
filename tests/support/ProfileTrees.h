// Profile trees built by hand in tests.
#pragma once

#include "core/Profile.h"

#include <memory>

namespace cvtest {

struct ProfileTreeDeleter {
    void operator()(_conprofile *p) const { FreeProfiles(p); }
};
// Owns a whole tree (or one profile) and frees it.
using ProfileTree = std::unique_ptr<_conprofile, ProfileTreeDeleter>;

// A new named profile appended to the parent's children.
inline _conprofile *AddChildProfile(_conprofile *parent, const char *name)
{
    _conprofile *p = NewProfile(false);
    p->name = QString::fromLatin1(name);
    p->parent = parent;
    _conprofile **link = &parent->firstchild;
    while (*link)
        link = &(*link)->nextsibling;
    *link = p;
    return p;
}

} // namespace cvtest
