// Start-up and shutdown of the program, and the hidden application form
// that owns the socket holder.
#pragma once

#include "core/Program.h"

#include <QString>
#include <QStringList>
#include <QWidget>

class AppFormSocketHolder;
class InteractorGUI;
class SessionWindowOps;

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

// Puts the program's parts together before the first window: dialogs that
// grow to their texts, the program's and the commands' icons, the hand-over of later starts' requests, the updater
// of stored profiles and the key manager's dialogs. Once per process.
void InstallProgramParts();

// The program's entry point after the toolkit is up (a QApplication must
// exist). `arguments` holds the program path first, as argv does. Runs the
// message loop; returns the exit code.
int WinMain(const QStringList &arguments);
