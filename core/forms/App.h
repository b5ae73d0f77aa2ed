// Start-up and shutdown of the program, and the hidden application form
// that owns the socket holder.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class AppFormSocketHolder;
class InteractorGUI;
class SessionWindowOps;

// The program's folder with its trailing separator; set once at start-up.
extern QString ProgramDir;
// Another instance held the instance lock when this one started.
extern bool AnotherInstanceRunning;

inline constexpr const char *ProductName = "Corvantel";
inline constexpr const char *ProductVersion = "2.70";
inline constexpr const char *ProductDate = "08 Jan 2016";

// The folder part of a program path: cut after the last "/", else after the
// last ":", else the whole path.
QString ProgramDirFromPath(const QString &path);
// The text shown for "/?", "/h", "-h" and "-?".
QString UsageText();
// Whether the first argument (after the program) asks for the usage text.
bool IsHelpSwitch(const QString &argument);

// Never shown. Owns the one socket holder, whose socket and lookup events it
// stands for.
class TAppForm : public QWidget {
    Q_OBJECT
public:
    explicit TAppForm(QWidget *owner = nullptr);
    // Writes the key pair list to the settings store and frees it.
    ~TAppForm() override;

    // A new InteractorGUI bound to the socket holder and to no window, or to
    // the given session window. The caller decides who frees it.
    InteractorGUI *NewInteractor();
    InteractorGUI *NewInteractorFor(SessionWindowOps *window);
    AppFormSocketHolder *GetSocketHolder();

protected:
    void closeEvent(QCloseEvent *event) override; // FormClose
};
extern TAppForm *AppForm;

// The crash reporter: loads libtrapwell.so from ProgramDir and installs its
// filter for the fatal signals. A missing library or export only means no
// crash reports.
void BindCrashReporter();

// Installs the makers of the connection engines that session windows use.
void RegisterSessionEngines();

// The program's entry point after the toolkit is up (a QApplication must
// exist). `arguments` holds the program path first, as argv does. Runs the
// message loop; returns the exit code.
int WinMain(const QStringList &arguments);

// Hooks for what later units add to the start-up.
namespace StartupHooks {
// Runs right after the instance lock is taken, before any form exists: the
// single-instance hand-over starts listening here, so that requests of a
// second start are not refused while this one is still starting; it queues
// them until the main window has been shown (TMainForm::WhenShown).
extern std::function<void()> StartHandoverListener;
// Sees each start-up step by name as it runs (tests).
extern std::function<void(const QString &step)> Observer;
} // namespace StartupHooks
