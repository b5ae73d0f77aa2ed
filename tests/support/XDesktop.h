// A desktop on a real X server for window tests: Xvfb with a window manager
// (openbox) and, when asked, an XEmbed tray (trayer). The display of a
// process is fixed when it starts, so the windows under test are shown by a
// child process: this test program again, running one test on the display.
#pragma once

#include "support/EventLoop.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

namespace cvtest {

struct XDisplay {
    QProcess server, windowManager, tray;
    QTemporaryDir scratch;
    QString name;
    QString error;

    // `screen` is the screen's size, as "1024x768".
    bool Start(bool withTray, const QString &screen = QStringLiteral("1024x768"))
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
        if (xvfb.isEmpty() || openbox.isEmpty() || (withTray && trayer.isEmpty()))
            return Fail(QStringLiteral("Xvfb, openbox or trayer missing"));
        server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                            screen + QStringLiteral("x24")});
        if (!WaitFor([&] { return server.canReadLine(); }, 20000))
            return Fail(QStringLiteral("Xvfb did not start"));
        name = QLatin1Char(':') + QString::fromLatin1(server.readLine().trimmed());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), name);
        // The window manager says when it is ready by running its start-up
        // command.
        const QString ready = scratch.filePath(QStringLiteral("openbox-ready"));
        windowManager.setProcessEnvironment(environment);
        windowManager.start(openbox, {QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                                      QStringLiteral("touch ") + ready});
        if (!WaitFor([&] { return QFile::exists(ready); }, 20000))
            return Fail(QStringLiteral("openbox did not start"));
        if (withTray) {
            tray.setProcessEnvironment(environment);
            tray.start(trayer, {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                                QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--height"),
                                QStringLiteral("24")});
            if (!tray.waitForStarted())
                return Fail(QStringLiteral("trayer did not start"));
        }
        return true;
    }
    bool Fail(const QString &why)
    {
        error = why;
        return false;
    }
    ~XDisplay()
    {
        for (QProcess *p : {&tray, &windowManager, &server})
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000))
                    p->kill(), p->waitForFinished(5000);
            }
    }
};

// Runs this program's test `filter` on the display, with `childMark` set in
// its environment; its exit code, -1 when it did not end by itself.
inline int RunChild(const XDisplay &display, const QString &filter, QString &output,
                    const QString &childMark = QStringLiteral("CV_DESKTOP_CHILD"))
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display.name);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(childMark, QStringLiteral("1"));
    // The platform's D-Bus and font libraries keep memory of their own on X
    // until the end; only that is forgiven.
    QFile suppressions(display.scratch.filePath(QStringLiteral("lsan.supp")));
    if (suppressions.open(QIODevice::WriteOnly)) {
        suppressions.write("leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libX11.so\nleak:libxcb\n");
        suppressions.close();
    }
    environment.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=") + suppressions.fileName());
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + filter});
    if (!child.waitForStarted() || !child.waitForFinished(150000)) {
        child.kill();
        child.waitForFinished();
        output = QString::fromLocal8Bit(child.readAll());
        return -1;
    }
    output = QString::fromLocal8Bit(child.readAll());
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

} // namespace cvtest
