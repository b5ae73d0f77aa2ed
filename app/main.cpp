// Corvantel's entry point.
#include "app/App.h"
#include "session/forms/TextFit.h"
#include "ui/DesktopIcons.h"
#include "ui/Handover.h"
#include "ui/ToolsCommands.h"
#include "ui/frmConnectHost.h"
#include "ui/frmConnectionProfiles.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Qt would abort with a toolkit message when there is nothing to show
// windows on; say it plainly instead.
bool DisplayAvailable()
{
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform)
        return true;
    const char *x = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

int signalPipe[2] = {-1, -1};

void OnEndSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    (void)!::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// The end of the desktop session (SIGTERM, SIGHUP) and Ctrl+C in the
// terminal that started the program end it as closing its main window does,
// without the question about open connections: sessions are closed, their
// logs finished and the settings written, instead of all of it being cut
// off. The signal only wakes the message loop; the work is done there.
void EndOnSignals(QObject *owner)
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char drain[16];
        while (::read(signalPipe[0], drain, sizeof drain) > 0) {
        }
        if (MainForm && !MainForm->HasEnded())
            MainForm->CloseWithoutAsking();
        else
            QCoreApplication::exit(0); // a message box before the main window (the usage text)
    });
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        sigaction(signal, &action, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    if (!DisplayAvailable()) {
        std::fprintf(stderr,
                     "Corvantel: no display available (DISPLAY is not set); "
                     "start it from a desktop session, or without one as: xvfb-run %s\n",
                     argv[0]);
        return 1;
    }
    QApplication app(argc, argv);
    EndOnSignals(&app);
    // Dialogs sized for other fonts grow to their captions and texts.
    InstallTextFit();
    // The program's icon on every window; command icons on bare desktops.
    InstallDesktopIcons();
    // The arguments are taken before the hand-over hides a password in them.
    const QStringList arguments = QApplication::arguments();
    // Requests of later starts are taken from early start-up on.
    InstallCommandLineHandover();
    InstallProfileEditor();
    InstallQuickConnect();
    InstallToolsCommands();
    return WinMain(arguments);
}
