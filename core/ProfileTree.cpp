/*
 * Edits the shape of a profile tree held together by raw parent, firstchild and nextsibling
 * pointers. Adding and cloning both take their contents from EditableCopy and their id and
 * creation time from GiveNewIdentity, then link the result into a child list; deleting unlinks
 * first and frees afterwards. Sorting relinks siblings in place, so pointers to profiles stay
 * valid across it. Nothing here saves the tree.
 */
#include "core/ProfileTree.h"

#include "core/Profile.h"

#include <utility>

namespace {

// A fresh identity from the id counter, as NewProfile hands it out.
void GiveNewIdentity(_conprofile *p)
{
    _conprofile *fresh = NewProfile(false);
    p->id = fresh->id;
    p->created = fresh->created;
    FreeProfiles(fresh);
}

// CopyProfile makes the copy a connection gets; an edited copy keeps every
// text, the remote SCP folder included.
_conprofile *EditableCopy(const _conprofile *src)
{
    _conprofile *p = CopyProfile(src);
    if (!p)
        return nullptr;
    p->scprempath = src->scprempath;
    // QString shares its buffer on assignment; detaching gives the copy a text of its own at once.
    p->scprempath.detach();
    p->usernameused = nullptr;
    return p;
}

void AppendChild(_conprofile *parent, _conprofile *child)
{
    child->parent = parent;
    child->nextsibling = nullptr;
    // `link` is the pointer to be filled, so an empty list and the end of a long one need no
    // separate cases.
    _conprofile **link = &parent->firstchild;
    while (*link)
        link = &(*link)->nextsibling;
    *link = child;
}

_conprofile *CloneSubtree(const _conprofile *src, _conprofile *parent)
{
    _conprofile *copy = EditableCopy(src);
    if (!copy)
        return nullptr;
    GiveNewIdentity(copy);
    copy->parent = parent;
    // Children are copied in source order, so the clone keeps it; a child that cannot be copied is
    // left out with its subtree.
    for (const _conprofile *child = src->firstchild; child; child = child->nextsibling)
        if (_conprofile *c = CloneSubtree(child, copy))
            AppendChild(copy, c);
    return copy;
}

int CompareNames(const _conprofile *a, const _conprofile *b)
{
    return a->name.compare(b->name, Qt::CaseInsensitive);
}

} // namespace

_conprofile *AddChildProfile(_conprofile *selected)
{
    if (!selected)
        return nullptr;
    _conprofile *p = EditableCopy(selected);
    if (!p)
        return nullptr;
    GiveNewIdentity(p);
    p->inheritbits = {};
    p->ssh1keyid = 0;
    p->ssh2keyid = 0;
    p->flags &= ~uint32_t(ProfileFlag::DontAllowConnection);
    p->connectaction = 0;
    AppendChild(selected, p);
    return p;
}

_conprofile *CloneProfileTree(_conprofile *source)
{
    if (!source || !source->parent)
        return nullptr;
    _conprofile *copy = CloneSubtree(source, source->parent);
    if (!copy)
        return nullptr;
    // The copy takes the source's old successor first; the other way round it would point at
    // itself.
    copy->nextsibling = source->nextsibling;
    source->nextsibling = copy;
    return copy;
}

QString DeleteQuestionEnding(const _conprofile *profile)
{
    if (!profile->firstchild)
        return QStringLiteral("?");
    // One grandchild decides the wording before children are counted: a single child with a child
    // of its own already gives " and all its descendents?".
    for (const _conprofile *c = profile->firstchild; c; c = c->nextsibling)
        if (c->firstchild)
            return QStringLiteral(" and all its descendents?");
    if (profile->firstchild->nextsibling)
        return QStringLiteral(" and all its children?");
    return QStringLiteral(" and its child?");
}

bool DeleteProfileTree(_conprofile *profile)
{
    if (!profile || !profile->parent)
        return false;
    _conprofile **link = &profile->parent->firstchild;
    while (*link && *link != profile)
        link = &(*link)->nextsibling;
    if (*link)
        *link = profile->nextsibling;
    // Cut loose before the free, so that FreeProfiles is handed this subtree alone.
    profile->nextsibling = nullptr;
    profile->parent = nullptr;
    FreeProfiles(profile);
    return true;
}

bool ChildrenNeedSorting(const _conprofile *profile)
{
    if (!profile)
        return false;
    for (const _conprofile *c = profile->firstchild; c; c = c->nextsibling) {
        if (c->nextsibling && CompareNames(c, c->nextsibling) > 0)
            return true;
        if (ChildrenNeedSorting(c))
            return true;
    }
    return false;
}

void SortChildren(_conprofile *profile)
{
    if (!profile)
        return;
    // Neighbours swap only when strictly greater, so equal names keep their
    // order.
    bool swapped = true;
    // Passes repeat until one makes no swap: B, C, A becomes B, A, C, then A, B, C, and a third
    // pass ends the loop.
    while (swapped) {
        swapped = false;
        for (_conprofile **link = &profile->firstchild; *link && (*link)->nextsibling; link = &(*link)->nextsibling) {
            _conprofile *a = *link;
            _conprofile *b = a->nextsibling;
            if (CompareNames(a, b) > 0) {
                a->nextsibling = b->nextsibling;
                b->nextsibling = a;
                *link = b;
                swapped = true;
            }
        }
    }
    for (_conprofile *c = profile->firstchild; c; c = c->nextsibling)
        SortChildren(c);
}

_conprofile *FindProfileByIdentity(uint32_t id, uint32_t created, _conprofile *list)
{
    // Searches each profile's subtree before its next sibling; the first match wins, and a null
    // list ends the recursion.
    for (_conprofile *p = list; p; p = p->nextsibling) {
        if (p->id == id && p->created == created)
            return p;
        if (_conprofile *found = FindProfileByIdentity(id, created, p->firstchild))
            return found;
    }
    return nullptr;
}
