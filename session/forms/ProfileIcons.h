// The icons a profile can carry (its `icon` index), the same set for the
// editor's tree, the profile menus and session windows. Indexes never move:
// they are stored in profiles. 2 and 3 are the "BOMB" node's images.
#pragma once

#include <QIcon>

int ProfileIconCount();
// An index past the set (or negative) gives icon 0.
QIcon ProfileIcon(int index);
