// Whether any session window or SCP file manager window of any instance is
// open: each such window holds a shared lock on one file in the user's
// runtime folder for as long as it lives; the windows are "present" while an
// exclusive lock on that file cannot be had.
#pragma once

#include <QString>

namespace platform {

class SessionPresence {
public:
    // Takes a shared lock on the named presence file (made when missing).
    // Without a lock (the folder or file cannot be used) the holder works
    // but counts for no one.
    explicit SessionPresence(const QString &name = QStringLiteral("CVsem1"));
    ~SessionPresence();
    SessionPresence(const SessionPresence &) = delete;
    SessionPresence &operator=(const SessionPresence &) = delete;

    bool Held() const { return fd >= 0; }
    // Whether some holder (of this or another process) still exists.
    static bool Exists(const QString &name = QStringLiteral("CVsem1"));
    // The file's path: $XDG_RUNTIME_DIR, else a per-user folder of the
    // system's temporary folder that only the user can open.
    static QString PathFor(const QString &name);

private:
    int fd = -1;
};

} // namespace platform
