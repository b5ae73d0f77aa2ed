// A connection engine without a connection, for session window tests: it
// makes an xterm emulator on the window, records the sizes and calls it
// gets, and feeds host output straight into the emulator.
#pragma once

#include "core/Profile.h"
#include "core/Socketholder.h"
#include "session/Termengine.h"
#include "session/Termtypexterm.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/SessionWindowOps.h"
#include "session/forms/SessionHost.h"
#include "session/forms/frmSession.h"
#include "support/EventLoop.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QMdiArea>
#include <QObject>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace cvtest {

// Stands in for the real engine behind a session window, so tests can drive the window without a
// network. TestHost's constructor registers itself as the window host and installs one maker for
// both Telnet and SSH; the maker builds a RecordingEngine on the window it finds through the
// interactor and leaves it in a static pointer for the test to pick up. Start creates the
// emulator, so it has to run before Feed, which uses the emulator unchecked. The static settings
// are shared by all engines, and the host's destructor puts them back to their defaults.
class RecordingEngine : public TermEngine {
public:
    RecordingEngine(Interactor *asker, _conprofile *copy, TermWindow *window) : window(window)
    {
        interactor = asker;
        profile = copy;
        // Set at once, because no socket is opened here and OnConnected does nothing.
        connected = true;
        ++alive;
    }
    ~RecordingEngine() override
    {
        ReleaseEmulator(emulator);
        --alive;
    }
    int32_t OnReadable(Protocol *&) override { return 0; }
    void OnWritable() override {}
    void Connect(const addrinfo *) override {}
    void OnConnected() override {}
    void Start() override
    {
        emulator = new xterm(window, profile);
        // The scrollback is read here, so a test has to set it before the engine starts.
        emulator->Start(TermStart{.scrollback = scrollback});
    }
    void SetTerminalSize(int width, int height) override
    {
        // Recorded even when there is no emulator yet or holdSizes is on, and repeated sizes are
        // kept too.
        sizes.emplace_back(width, height);
        if (emulator && !holdSizes)
            emulator->ResizeToPixels(width, height);
    }
    // As an SSH engine before its shell is there: the size is kept, and the
    // terminal takes it later (ApplyLastSize).
    void ApplyLastSize()
    {
        // Only the newest size counts: after 800x600 and then 1024x768, the emulator is resized
        // once, to 1024x768.
        if (emulator && !sizes.empty()) {
            auto [width, height] = sizes.back();
            emulator->ResizeToPixels(width, height);
            emulator->Paint();
        }
    }
    int32_t SendRaw(const uint8_t *bytes, int count) override
    {
        sent.append(reinterpret_cast<const char *>(bytes), count);
        // Reports everything as taken, so callers never meet a partial write.
        return count;
    }
    void Shutdown() override { ++shutdowns; }
    // Typed text joins the raw bytes in the same buffer, as UTF-8 and in call order.
    void SendString(const char16_t *text) override { sent.append(QString::fromUtf16(text).toUtf8()); }
    void CloseSockets() override {}
    bool Finish() override { return true; }
    void SendKeepAlive() override { ++keepalives; }
    bool IsReady() override { return true; }

    void Feed(const QByteArray &bytes)
    {
        // Whatever the emulator answers is dropped here and does not show up in `sent`.
        QByteArray answers;
        emulator->Receive(bytes.constData(), size_t(bytes.size()), answers);
        emulator->Paint();
    }

    TermWindow *window;
    QByteArray sent;
    std::vector<std::pair<int, int>> sizes;
    int shutdowns = 0;
    int keepalives = 0;
    // Engines built minus engines destroyed, over the whole program; the host does not reset it,
    // so compare it with an earlier reading.
    static inline int alive = 0;
    static inline int scrollback = 100;
    static inline bool holdSizes = false;
    // The engine the maker built last; use it only while that engine exists.
    static inline RecordingEngine *last = nullptr;
};

// A main window stand-in: an MDI area (or none), the socket holder, and a
// record of the calls the session windows make.
class TestHost : public SessionWindowHost {
public:
    explicit TestHost(bool withMdi = true) : holder(&home)
    {
        if (withMdi) {
            mdi = std::make_unique<QMdiArea>();
            mdi->resize(1600, 1200);
            mdi->show();
        }
        SetSessionWindowHost(this);
        const auto maker = [](Interactor *asker, _conprofile *copy) -> TermEngine * {
            // Stays null when the asker is not an InteractorGUI or its window is not a TermWindow.
            TermWindow *window = nullptr;
            if (auto *gui = dynamic_cast<InteractorGUI *>(asker))
                window = dynamic_cast<TermWindow *>(gui->SessionWindow());
            auto *engine = new RecordingEngine(asker, copy, window);
            RecordingEngine::last = engine;
            return engine;
        };
        SetSessionEngineMaker(ProtocolKind::Telnet, maker);
        SetSessionEngineMaker(ProtocolKind::SSH, maker);
    }
    ~TestHost() override
    {
        // Unregistered first, while the members still exist, so nothing can reach a half-destroyed
        // host.
        SetSessionWindowHost(nullptr);
        SetSessionEngineMaker(ProtocolKind::Telnet, nullptr);
        SetSessionEngineMaker(ProtocolKind::SSH, nullptr);
        // Must match the initial values in RecordingEngine, or the outcome of a test would depend
        // on which ran before it.
        RecordingEngine::scrollback = 100;
        RecordingEngine::holdSizes = false;
    }
    QMdiArea *MdiArea() override { return mdi.get(); }
    SocketHolder *GetSocketHolder() override { return &holder; }
    void AddSessionWindow(TSessionWindow *, const QString &, int, const QString &) override { ++added; }
    void RemoveWindow(TSessionWindow *) override { ++removed; }
    void SetWindowSwitchCaption(TSessionWindow *, const QString &caption) override { switchCaptions.push_back(caption); }
    void SessionWindowsRestored() override { ++restored; }
    void UpdateStoredProfileColourScheme(uint32_t, uint32_t, int) override {}
    void Beep() override { ++beeps; }

    // A session window on a copy of the profile, bound and shown.
    TSessionWindow *Open(const _conprofile &profile, bool detached = false, int number = 1);
    // Closes it as the user would and lets it go.
    static void Close(TSessionWindow *window);

    // Declared before `holder`, which takes its address: members are built in this order and
    // destroyed in reverse.
    QObject home;
    AppFormSocketHolder holder;
    std::unique_ptr<QMdiArea> mdi;
    int added = 0;
    int removed = 0;
    int beeps = 0;
    int restored = 0;
    std::vector<QString> switchCaptions;
};

inline TSessionWindow *TestHost::Open(const _conprofile &profile, bool detached, int number)
{
    auto *window = new TSessionWindow(nullptr, detached, number, Qt::black);
    window->SetProfile(CopyProfile(&profile));
    QCoreApplication::processEvents();
    return window;
}

inline void TestHost::Close(TSessionWindow *window)
{
    window->HostWindow()->close();
    QCoreApplication::processEvents();
    // processEvents alone does not deliver deferred deletions posted outside a running event loop,
    // so they are sent explicitly, for every object. Treat the window pointer as dead afterwards.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

} // namespace cvtest
