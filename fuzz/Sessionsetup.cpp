// A session window set up from a fuzzed profile: the input is the
// deciphered content of a profiles file, read as the profile store reads it,
// and the first two profiles of the tree that can be copied are each opened
// in a session window the way the main window opens one (a copy handed to
// TSessionWindow::SetProfile): the engine of the profile's protocol makes
// and sizes the emulator from the profile, the window takes its geometry,
// title and status bar; a Telnet engine is then told it is connected, which
// applies the profile's window start. Runs on the offscreen platform.
//
// Nothing connects: the session host has no socket holder, so the SSH and
// Telnet engines never look their host up, and a serial profile's port is
// one end of a pseudo terminal that the target holds. Message boxes are
// closed as soon as they are shown. Every font height is opened as stored,
// up to the largest the editor offers and beyond: the window stays within
// the work area, and so does everything it draws into.
#include "FuzzSupport.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "protocols/Serial.h"
#include "protocols/Ssh.h"
#include "protocols/Telnet.h"
#include "session/Bomb.h"
#include "session/TermVT100esque.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/SessionHost.h"
#include "session/forms/frmSession.h"
#include "tests/support/QuietInteractor.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QMetaObject>
#include <QScreen>

#include <cstdint>
#include <cstdlib>
#include <pty.h>
#include <unistd.h>

namespace {

QApplication *app = nullptr;
QString serialPort;

// No socket holder: nothing is looked up or connected.
class OfflineHost : public SessionWindowHost {
public:
    SocketHolder *GetSocketHolder() override { return nullptr; }
};

// Rejects every dialog as it is shown (a box asked from the set-up would
// otherwise wait for an answer).
class DialogCloser : public QObject {
public:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            if (auto *dialog = qobject_cast<QDialog *>(object))
                QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
        return false;
    }
};

TermWindow *WindowOf(Interactor *interactor)
{
    auto *gui = dynamic_cast<InteractorGUI *>(interactor);
    return gui ? dynamic_cast<TermWindow *>(gui->SessionWindow()) : nullptr;
}

void Open(const _conprofile *stored)
{
    _conprofile *copy = CopyProfile(stored);
    if (!copy)
        return;
    auto *window = new TSessionWindow(nullptr, true, 1, Qt::black);
    window->SetProfile(copy);
    if (auto *telnet = dynamic_cast<Telnet *>(window->Engine()))
        telnet->OnConnected();
    QApplication::processEvents();
    window->CaptionTimerTimer();
    if (const vt100base *e = window->Emulator()) {
        // The terminal the window ended with is one the window can show.
        if (e->GetColumns() < 1 || e->GetRows() < 1 || e->GetCellWidth() < 1 || e->GetCellHeight() < 1)
            std::abort();
        if ((copy->flags & ProfileFlag::StartSpecificSize) && (e->GetRows() > int(MaxInitialRows) + 1))
            std::abort();
    }
    // Whatever the font and the terminal's size, the back buffer is no
    // larger than the screen can show.
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QSize buffer = window->TermView()->BackBuffer().size();
    if (screen && (buffer.width() > screen->size().width() || buffer.height() > screen->size().height()))
        std::abort();
    // Without a socket holder nobody takes the engine and its interactor
    // over when the window goes (the game's go with the window).
    TermEngine *engine = window->Engine();
    const bool game = dynamic_cast<BOMB *>(engine) != nullptr;
    Interactor *asker = engine && !game ? engine->interactor : nullptr;
    delete window;
    if (engine && !game) {
        engine->Finish();
        delete engine;
        delete asker;
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

} // namespace

// Font matching keeps a pattern fontconfig never frees (third-party code).
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    cvfuzz::PrivateSettings();
    setenv("HOME", cvfuzz::TempFolder().toLocal8Bit().constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = new QApplication(*argc, *argv);
    cvfuzz::KeepPooledThreadsStill();
    app->installEventFilter(new DialogCloser);
    Options::Get().ScrollbackAmount = 20;

    // The pseudo terminal's far end stays open for the whole run, so the
    // serial engine's line never hangs up.
    int master = -1, slave = -1;
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        std::abort();
    close(slave);
    serialPort = QString::fromLocal8Bit(name);

    static OfflineHost host;
    SetSessionWindowHost(&host);
    SetSessionEngineMaker(ProtocolKind::Telnet, [](Interactor *interactor, _conprofile *profile) -> TermEngine * {
        return new Telnet(interactor, profile, WindowOf(interactor));
    });
    SetSessionEngineMaker(ProtocolKind::SSH, [](Interactor *interactor, _conprofile *profile) -> TermEngine * {
        return new SSH(interactor, true, profile, WindowOf(interactor));
    });
    SetSessionEngineMaker(ProtocolKind::Serial, [](Interactor *interactor, _conprofile *profile) -> TermEngine * {
        profile->serialport = serialPort;
        return new Serial(interactor, profile, WindowOf(interactor));
    });
    SetSessionEngineMaker(GameEngineKind, [](Interactor *interactor, _conprofile *profile) -> TermEngine * {
        return new BOMB(interactor, profile, WindowOf(interactor));
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static cvtest::QuietInteractor ui(nullptr, ID::OK);
    ProfilesParse parsed;
    if (ParseProfilesContent(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)), &ui, parsed) !=
        ProfilesParseResult::Ok)
        return 0;
    int opened = 0;
    for (const _conprofile *p = parsed.root; p && opened < 2;) {
        // A profile without a name or a host is never copied, so never opened.
        if (!p->name.isNull() && !p->host.isNull()) {
            Open(p);
            ++opened;
        }
        // Pre-order: the first child, else the next sibling of the nearest
        // profile that has one.
        if (p->firstchild) {
            p = p->firstchild;
            continue;
        }
        while (p && !p->nextsibling)
            p = p->parent;
        p = p ? p->nextsibling : nullptr;
    }
    FreeProfiles(parsed.root);
    return 0;
}
