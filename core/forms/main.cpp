// Corvantel's entry point.
#include "core/forms/App.h"
#include "ui/Handover.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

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
    // The arguments are taken before the hand-over hides a password in them.
    const QStringList arguments = QApplication::arguments();
    // Requests of later starts are taken from early start-up on.
    InstallCommandLineHandover();
    return WinMain(arguments);
}
