#include "app/App.h"

#include "core/Options.h"
#include "core/Socketholder.h"
#include "platform/ProcessEnv.h"
#include "protocols/Ssh.h"
#include "protocols/Sshpubkey.h"
#include "protocols/Serial.h"
#include "protocols/Telnet.h"
#include "session/Bomb.h"
#include "session/Termemulator.h"
#include "session/forms/SessionHost.h"
#include "session/forms/SessionWindowOps.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/TextFit.h"
#include "session/forms/frmKeyboardRedef.h"
#include "ui/DesktopIcons.h"
#include "ui/Handover.h"
#include "ui/frmAutoUpdate.h"
#include "ui/frmConnectionProfiles.h"
#include "ui/frmMain.h"
#include "ui/frmOptions.h"
#include "ui/frmSerialOptions.h"
#include "ui/frmSplash.h"
#include "ui/frmTemplateHelp.h"
#include "protocols/forms/Sshoptionsform.h"
#include "protocols/forms/frmKeyManage.h"
#include "scp/forms/frmSCPHandler.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>

#include <openssl/crypto.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <dlfcn.h>
#include <memory>
#include <vector>

TAppForm *AppForm = nullptr;

namespace {

void Step(const char *name)
{
    if (StartupHooks::Observer)
        StartupHooks::Observer(QString::fromLatin1(name));
}

// The socket holder lives until the process ends: an engine that outlives
// its window may still call it while the program winds down.
AppFormSocketHolder *socketHolder = nullptr;

// The instance lock is held until the process ends.
platform::InstanceMutex instanceMutex;

} // namespace

QString ProgramDirFromPath(const QString &path)
{
    int cut = path.lastIndexOf(QLatin1Char('/'));
    if (cut < 0)
        cut = path.lastIndexOf(QLatin1Char(':'));
    if (cut < 0)
        return path;
    return path.left(cut + 1);
}

bool IsHelpSwitch(const QString &argument)
{
    return argument == QLatin1String("/?") || argument == QLatin1String("/h") || argument == QLatin1String("-h") ||
           argument == QLatin1String("-?");
}

QString UsageText()
{
    const char *host = "ssh.example.com";
    const QStringList lines = {
        QStringLiteral("[<protocol>://][<username>[:<password>]@]<host>[:<port>][?<option>[[?|&]<option>[...]]]"),
        QString(),
        QStringLiteral("Where:"),
        QString(),
        QStringLiteral("protocol = [\"telnet\"|\"ssh\"|\"scp\"]. If none is supplied, \"ssh\" is used."),
        QStringLiteral("username = The username. If none supplied, none used."),
        QStringLiteral("password = The password. If none supplied, none used."),
        QStringLiteral("host = The only compulsory part."),
        QStringLiteral("port = Port number. If none supplied, the default for the protocol is used."),
        QStringLiteral("option = [\"utf8\"|\"noutf8\"|\"linux\"|\"vt100\"|\"xterm\"|\"disablesocks\"|"
                       "\"nodisablesocks\"]"),
        QString(),
        QStringLiteral("Examples:"),
        QString(),
        QStringLiteral("ssh://joe-user:Tulip9Gx@%1:22?utf8?linux?nosocks").arg(QLatin1String(host)),
        QStringLiteral("ssh://joe-user:Tulip9Gx@%1:22?utf8&linux&nosocks").arg(QLatin1String(host)),
        QString::fromLatin1(host),
        QStringLiteral("telnet://joe-user@%1?linux").arg(QLatin1String(host)),
        QString(),
        QStringLiteral("Also available:"),
        QString(),
        QStringLiteral("profile://<profilename>"),
        QStringLiteral("profnum://<profile_id_number>"),
    };
    return lines.join(QLatin1Char('\n'));
}

// ---------------------------------------------------------------- TAppForm

TAppForm::TAppForm(QWidget *owner) : QWidget(owner)
{
    setObjectName(QStringLiteral("AppForm"));
    setWindowTitle(QStringLiteral("AppForm"));
    new QLabel(QStringLiteral("Socket events"), this);
    // All ciphers and digests, without reading the crypto library's
    // configuration file. The old ciphers of OpenSSL 3's legacy provider
    // are loaded by the units that use them, when they first need them.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                        nullptr);
    if (!socketHolder)
        socketHolder = new AppFormSocketHolder(QCoreApplication::instance());
    if (!AppForm) {
        AppForm = this;
        SetProgramSocketHolder(socketHolder);
    }
}

TAppForm::~TAppForm()
{
    SaveKeypairs();
    FreeKeypairs();
    if (AppForm == this) {
        AppForm = nullptr;
        SetProgramSocketHolder(nullptr);
    }
}

InteractorGUI *TAppForm::NewInteractor() { return new InteractorGUI(nullptr, socketHolder); }

InteractorGUI *TAppForm::NewInteractorFor(SessionWindowOps *window) { return new InteractorGUI(window, socketHolder); }

AppFormSocketHolder *TAppForm::GetSocketHolder() { return socketHolder; }

void TAppForm::closeEvent(QCloseEvent *event)
{
    setAttribute(Qt::WA_DeleteOnClose);
    event->accept();
}

// ---------------------------------------------------------------- crash reporter

void BindCrashReporter()
{
    const QByteArray path = QFile::encodeName(ProgramDir + QStringLiteral("libtrapwell.so"));
    void *library = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return; // no crash reports in this run
    using SetDetails = int (*)(const char *name, const char *version, const char *mapFile, void *icon);
    auto filter = reinterpret_cast<platform::ExceptionFilterFunc>(dlsym(library, "ExceptionFilter"));
    auto details = reinterpret_cast<SetDetails>(dlsym(library, "SetApplicationDetails"));
    if (!filter || !details)
        return; // the library stays loaded
    details(ProductName, ProductVersion, "Corvantel.map", nullptr);
    platform::SetUnhandledExceptionFilter(filter);
}

// ---------------------------------------------------------------- engines

namespace {

// The session window that the interactor is bound to, where the emulator
// draws.
TermWindow *WindowOf(Interactor *interactor)
{
    if (auto *gui = dynamic_cast<InteractorGUI *>(interactor))
        return dynamic_cast<TermWindow *>(gui->SessionWindow());
    return nullptr;
}

} // namespace

void RegisterSessionEngines()
{
    SetSessionEngineMaker(ProtocolKind::Telnet, [](Interactor *interactor, _conprofile *profile) -> TermEngine * {
        return new Telnet(interactor, profile, WindowOf(interactor));
    });
    SetSessionEngineMaker(ProtocolKind::SSH, [](Interactor *interactor, _conprofile *profile) -> TermEngine * {
        return new SSH(interactor, true, profile, WindowOf(interactor));
    });
    SetSessionEngineMaker(GameEngineKind, [](Interactor *interactor, _conprofile *profile) -> TermEngine * {
        return new BOMB(interactor, profile, WindowOf(interactor));
    });
    SetSessionEngineMaker(ProtocolKind::Serial, [](Interactor *interactor, _conprofile *profile) -> TermEngine * {
        return new Serial(interactor, profile, WindowOf(interactor));
    });
}

void InstallProgramParts()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // Dialogs sized for other fonts grow to their captions and texts.
    InstallTextFit();
    // The program's icon on every window; command icons on bare desktops.
    InstallDesktopIcons();
    // Requests of later starts are taken from early start-up on.
    InstallCommandLineHandover();
    InstallProfileEditor();
    InstallKeyManagerForms();
}

// ---------------------------------------------------------------- entry point

int WinMain(const QStringList &arguments)
{
    QApplication *app = qApp;
    if (arguments.size() > 1 && IsHelpSwitch(arguments.at(1))) {
        Step("usage");
        const QString usage = UsageText();
        std::fputs(usage.toLocal8Bit().constData(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        QMessageBox box(QMessageBox::Information, QStringLiteral("Command-line parameters - Corvantel"), usage,
                        QMessageBox::Ok);
        box.exec();
        return 0;
    }

    // Sockets need no start-up here; only a write to a closed peer must not
    // end the program.
    Step("winsock");
    std::signal(SIGPIPE, SIG_IGN);

    Step("programdir");
    QString exe = platform::ProgramFilePath();
    if (exe.isEmpty())
        exe = arguments.value(0);
    ProgramDir = ProgramDirFromPath(exe);

    Step("mutex");
    instanceMutex.Open(QStringLiteral("Corvantel1Mutex"), AnotherInstanceRunning);
    if (StartupHooks::StartHandoverListener)
        StartupHooks::StartHandoverListener();

    // The program ends when its main window closes, not when the last
    // window of any kind does.
    app->setQuitOnLastWindowClosed(false);

    if (!platform::IsDebuggerPresent()) {
        Step("crashreporter");
        BindCrashReporter();
    }
    // Captions are set exactly; the application name is not appended.
    QCoreApplication::setApplicationName(QString::fromLatin1(ProductName));

    // The forms that live for the whole run, in order; destroyed last first
    // (a form that freed itself on closing is skipped).
    std::vector<QPointer<QWidget>> forms;
    QPointer<TSplashScreenForm> splash;
    Step("TMainForm");
    auto *mainForm = new TMainForm;
    forms.emplace_back(mainForm);
    Step("TSplashScreenForm");
    splash = new TSplashScreenForm;
    SetSplashScreenForm(splash);
    // The options dialog sets up the switch bar's clock and the background
    // picture when it is made.
    Step("TGlobalOptionsFrm");
    forms.emplace_back(new TGlobalOptionsFrm(mainForm));
    Step("TAppForm");
    forms.emplace_back(new TAppForm);
    if (AppFormSocketHolder *holder = AppForm->GetSocketHolder()) {
        holder->SetConnectProfile([](_conprofile *profile) {
            if (MainForm)
                MainForm->ConnectProfile(profile, nullptr, false);
        });
        // Queued keyboard and mouse input is handled while data floods in.
        holder->SetInputPump([] { QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers); });
    }
    Step("TAutoUpdateForm");
    forms.emplace_back(new TAutoUpdateForm(mainForm));
    Step("TSCPHandlerForm");
    forms.emplace_back(new TSCPHandlerForm);
    RegisterSessionEngines();
    Step("TSSHOptionsForm");
    forms.emplace_back(new TSSHOptionsForm);
    Step("TKeyManageForm");
    forms.emplace_back(new TKeyManageForm(mainForm));
    Step("TKeyboardRedefForm");
    KeyboardRedefForm = new TKeyboardRedefForm(mainForm);
    forms.emplace_back(KeyboardRedefForm);
    // TSetTerminalWidthForm: made here when its unit exists.
    Step("TStatusBarHelpForm");
    StatusBarHelpForm = new TStatusBarHelpForm(nullptr, nullptr);
    forms.emplace_back(StatusBarHelpForm);
    Step("TSerialOptionsForm");
    SerialOptionsForm = new TSerialOptionsForm;
    forms.emplace_back(SerialOptionsForm);

    Step("Startup");
    const bool run = mainForm->Startup(arguments.mid(1));
    int result = 0;
    if (run && !mainForm->HasEnded()) {
        Step("loop");
        result = QApplication::exec();
    }
    Step("shutdown");
    // Windows that closed themselves are freed before the forms go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (splash)
        delete splash.data();
    while (!forms.empty()) {
        delete forms.back().data();
        forms.pop_back();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Step("end");
    (void)result;
    return 0;
}
