// A real X server for the X11 forwarding tests: Xvfb on a display of its
// own with an authority file, and the local display environment pointed at
// it for one test.
#pragma once

#include "core/Util.h"
#include "support/EventLoop.h"
#include "support/Peer.h"
#include "support/SshRig.h"

#include <QFile>
#include <QRandomGenerator>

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
        display = 90 + int(QRandomGenerator::global()->bounded(400));
        if (RunTool("/usr/bin/xauth", {"-f", authority, "add", QString(":%1").arg(display), ".", cookie.toHex()})
                .isNull())
            return false;
        if (!peer.start({QString(":%1").arg(display), "-auth", authority, "-nolisten", "tcp", "-screen", "0",
                         "1234x567x24"},
                        0))
            return false;
        const QString socket = QString("/tmp/.X11-unix/X%1").arg(display);
        return WaitFor([&] { return QFile::exists(socket); }, 10000);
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
