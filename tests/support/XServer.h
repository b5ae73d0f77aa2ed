// A real X server for the X11 forwarding tests: Xvfb on a display of its
// own with an authority file, and the local display environment pointed at
// it for one test.
#pragma once

#include "core/Util.h"
#include "support/EventLoop.h"
#include "support/Peer.h"
#include "support/SshRig.h"

#include <QFile>

namespace cvtest {

// An X server on a display of its own, with an authority file.
struct XServer {
    Peer peer{"/usr/bin/Xvfb"};
    int display = 0;
    QString authority;
    QByteArray cookie = QByteArray::fromHex("00112233445566778899aabbccddeeff");

    bool Start()
    {
        if (!HaveProgram("/usr/bin/Xvfb") || !HaveProgram("/usr/bin/xauth"))
            return false;
        authority = peer.path("Xauthority");
        // The server takes every cookie of its authority file, whatever the
        // display; it picks a free display itself and names it once it
        // listens, so that suites running side by side never meet on one.
        if (!AddCookie(QStringLiteral(":0")) ||
            !peer.start({"-displayfd", "1", "-auth", authority, "-nolisten", "tcp", "-screen", "0", "1234x567x24"}, 0))
            return false;
        const bool named = WaitFor(
            [&] {
                QStringList lines = peer.output().split('\n');
                lines.removeLast(); // not ended yet
                for (const QString &line : lines)
                    if (const int n = line.trimmed().toInt(); n > 0 || line.trimmed() == QLatin1String("0")) {
                        display = n;
                        return true;
                    }
                return !peer.running();
            },
            10000);
        // Clients look the cookie up by the display's number.
        return named && peer.running() && AddCookie(QString(":%1").arg(display));
    }

private:
    bool AddCookie(const QString &name) const
    {
        return !RunTool("/usr/bin/xauth", {"-f", authority, "add", name, ".", cookie.toHex()}).isNull();
    }
};

// The environment of the local X server for one test, put back afterwards.
struct DisplayEnvironment {
    static void Restore(const char *name, const QByteArray &value)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    QByteArray display = qgetenv("DISPLAY"), authority = qgetenv("XAUTHORITY");
    DisplayEnvironment(const QByteArray &newDisplay, const QString &newAuthority)
    {
        qputenv("DISPLAY", newDisplay);
        qputenv("XAUTHORITY", newAuthority.toLocal8Bit());
        ResetLocalX11Address();
    }
    ~DisplayEnvironment()
    {
        Restore("DISPLAY", display);
        Restore("XAUTHORITY", authority);
        ResetLocalX11Address();
    }
};

} // namespace cvtest
