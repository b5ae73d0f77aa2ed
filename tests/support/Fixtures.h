// Small fixtures shared by the integration tests.
#pragma once

#include "core/Options.h"
#include "core/Socketholder.h"
#include "protocols/Telnet.h"
#include "session/Termemulator.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/SessionHost.h"
#include "session/forms/SessionWindowOps.h"

#include <QMdiArea>
#include <QObject>

namespace cvtest {

// The global SOCKS settings for one test, put back afterwards.
class ProxySetting {
public:
    // The initializer list saves the five current values, with `o` already bound to the live
    // options. In the body `option`, `user` and `password` name the parameters, which hide the
    // members, so the saved copies stay untouched.
    ProxySetting(int32_t option, quint16 port, const QString &user = "default", const QString &password = QString())
        : o(Options::Get()), option(o.ProxyOption), proxy(o.SocksProxy), proxyPort(o.SocksPort),
          user(o.SocksUsername), password(o.SocksPassword)
    {
        o.ProxyOption = option;
        o.SocksProxy = "127.0.0.1";
        o.SocksPort = port;
        o.SocksUsername = user;
        o.SocksPassword = password;
    }
    ~ProxySetting()
    {
        o.ProxyOption = option;
        o.SocksProxy = proxy;
        o.SocksPort = proxyPort;
        o.SocksUsername = user;
        o.SocksPassword = password;
    }
    ProxySetting(const ProxySetting &) = delete;
    ProxySetting &operator=(const ProxySetting &) = delete;

private:
    Options &o;
    int32_t option;
    QString proxy;
    int32_t proxyPort;
    QString user;
    QString password;
};

// Global flags set for one test, put back afterwards.
struct GlobalFlagsSet {
    explicit GlobalFlagsSet(uint32_t set)
    {
        // Runs before GlobalFlags is read, so that a change this call makes to the flags is saved
        // too.
        Options::Get();
        saved = GlobalFlags;
        SetGlobalFlag(set, true);
    }
    // Clears all 32 bits before setting the saved ones, since setting alone could not remove a bit
    // added meanwhile: with 0x1 saved and 0x4 set, 0x5 goes to 0 and then back to 0x1.
    ~GlobalFlagsSet() { SetGlobalFlag(~0u, false), SetGlobalFlag(saved, true); }
    GlobalFlagsSet(const GlobalFlagsSet &) = delete;
    GlobalFlagsSet &operator=(const GlobalFlagsSet &) = delete;
    uint32_t saved;
};

// What the main window gives session windows, for tests without one: an
// MDI area, a socket holder and the Telnet engine.
class TelnetSessionHost : public SessionWindowHost {
public:
    TelnetSessionHost(int width, int height) : holder(&home)
    {
        mdi.resize(width, height);
        mdi.show();
        SetSessionWindowHost(this);
        SetSessionEngineMaker(ProtocolKind::Telnet, [](Interactor *asker, _conprofile *copy) -> TermEngine * {
            // Stays null when the asker is not an InteractorGUI or its session window is not a
            // TermWindow.
            TermWindow *window = nullptr;
            if (auto *gui = dynamic_cast<InteractorGUI *>(asker))
                window = dynamic_cast<TermWindow *>(gui->SessionWindow());
            return new Telnet(asker, copy, window);
        });
    }
    ~TelnetSessionHost() override
    {
        // Both registrations are withdrawn before the members go, as the host pointer refers to
        // this object.
        SetSessionEngineMaker(ProtocolKind::Telnet, nullptr);
        SetSessionWindowHost(nullptr);
    }
    QMdiArea *MdiArea() override { return &mdi; }
    SocketHolder *GetSocketHolder() override { return &holder; }
    void UpdateStoredProfileColourScheme(uint32_t, uint32_t, int) override {}

    // Declared before `holder`, which takes its address: members are destroyed in reverse order,
    // so `home` outlives the holder.
    QObject home;
    AppFormSocketHolder holder;
    QMdiArea mdi;
};

} // namespace cvtest
