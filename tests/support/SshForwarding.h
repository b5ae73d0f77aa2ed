// A test suite against an OpenSSH server that allows every kind of
// forwarding (TCP both ways, X11, the agent), logged in to with an RSA key
// the engine's key list holds; one connection rig per test.
#pragma once

#include "core/Options.h"
#include "core/Profile.h"
#include "platform/Registry.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"
#include "support/EventLoop.h"
#include "support/SshRig.h"

#include <gtest/gtest.h>

namespace cvtest {

class SshForwardingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new Sshd;
        if (!server->Start("UsePAM no\nX11Forwarding yes\nX11UseLocalhost yes\nXAuthLocation /usr/bin/xauth\n"
                           "AllowTcpForwarding yes\nAllowAgentForwarding yes\n")) {
            delete server;
            server = nullptr;
            return;
        }
        const QString key = server->peer->path("id_forward");
        if (KeygenPem(key, "rsa", "").isNull())
            return;
        server->Authorize(key + ".pub");
    }
    static void TearDownTestSuite()
    {
        if (keyId)
            DeleteKeypair(keyId);
        keyId = 0;
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        if (!server)
            GTEST_SKIP() << "no usable /usr/sbin/sshd";
        Options::Get();
        SSHOptions::Instance().SetDefaults();
        platform::Registry::CurrentUser().DeleteKey(SSHRegistryKey);
        if (!keyId) {
            const QString key = server->peer->path("id_forward");
            ASSERT_EQ(AddKeypair(&rig.ui, key, key + ".pub", true, false, &keyId, nullptr), 0);
        }
    }

    // A key log-in as the user the tests run as.
    _conprofile *Profile()
    {
        _conprofile *profile = Rig::Profile(server->port, CurrentUser(), 1);
        profile->ssh2keyid = uint32_t(keyId);
        return profile;
    }

    // Runs `command` and waits until the forwards are up (the command has
    // started).
    void Start(_conprofile *profile, const QByteArray &command)
    {
        rig.OpenCommand(profile, command);
        ASSERT_TRUE(WaitFor([&] { return rig.started || rig.owner.closes > 0; }, 20000))
            << server->peer->output().right(2000).toStdString();
        ASSERT_TRUE(rig.started) << rig.ui.messages.join("|").toStdString();
    }

    void Stop()
    {
        if (SSH2 *engine = rig.Engine(); engine && rig.owner.closes == 0)
            engine->CloseConnection();
        WaitFor([&] { return rig.owner.closes > 0; }, 10000);
    }

    static inline Sshd *server = nullptr;
    static inline int keyId = 0;
    Rig rig;
};

} // namespace cvtest
