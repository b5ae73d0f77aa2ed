// The X server's own authorisation cookie, read from the authority file
// that xauth maintains. A forwarded X11 connection arrives carrying the fake
// cookie the engine sent to the server; the local X server wants its real
// one instead.
#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// The MIT-MAGIC-COOKIE-1 data for `display` (a $DISPLAY value such as ":1",
// "unix:1.0", "127.0.0.1:12" or "host:3") in the authority file at `path`;
// empty when the file has none for it or cannot be read. Entries for this
// host (by name), for the display's IPv4 address, and wildcard entries match.
QByteArray XauthorityCookie(const QString &path, const QByteArray &display);

// The cookie for $DISPLAY in $XAUTHORITY (default ~/.Xauthority).
QByteArray LocalX11Cookie();

} // namespace platform
