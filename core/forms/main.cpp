// Corvantel's entry point.
#include <QApplication>
#include <QMessageBox>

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
    QMessageBox::information(nullptr, "Corvantel",
                             "This build of Corvantel has no main window yet: "
                             "only the core libraries and their tests are built.");
    return 0;
}
