// The number of keyboard-interactive prompts of one request, against an
// asyncssh server that asks as many as it is told: up to 100 the user is
// asked them all, beyond that the log-in fails without a question.
#include "core/Options.h"
#include "core/Profile.h"
#include "platform/Registry.h"
#include "protocols/Sshoptions.h"
#include "support/EventLoop.h"
#include "support/Peer.h"
#include "support/Ssh1Server.h"
#include "support/SshRig.h"

#include <gtest/gtest.h>

#include <QFile>

namespace {

using cvtest::Rig;

// Asks `--prompts` questions in one request, takes any answers.
const char *const PromptServer = R"(
import argparse, asyncio, asyncssh
p = argparse.ArgumentParser()
p.add_argument('--port', type=int)
p.add_argument('--prompts', type=int)
p.add_argument('--key')
a = p.parse_args()
class Server(asyncssh.SSHServer):
    def begin_auth(self, username): return True
    def kbdint_auth_supported(self): return True
    def get_kbdint_challenge(self, username, lang, submethods):
        return ('', 'Answer them all', '', [('Question %d: ' % i, True) for i in range(a.prompts)])
    def validate_kbdint_response(self, username, responses): return len(responses) == a.prompts
async def handle(process):
    process.stdout.write('logged in\n')
    process.exit(0)
async def main():
    asyncssh.generate_private_key('ssh-rsa', key_size=2048).write_private_key(a.key)
    await asyncssh.create_server(Server, '127.0.0.1', a.port, server_host_keys=[a.key], process_factory=handle)
    await asyncio.Event().wait()
asyncio.run(main())
)";

TEST(SshPromptLimit, AHundredPromptsAreAskedMoreEndTheLogIn)
{
    if (!QFile::exists("/usr/lib/python3/dist-packages/asyncssh"))
        GTEST_SKIP() << "asyncssh is not installed";
    Options::Get();
    SSHOptions::Instance().SetDefaults();
    platform::Registry::CurrentUser().DeleteKey(SSHRegistryKey);
    struct Case {
        int prompts;
        bool asked;
    } const cases[] = {{1, true}, {100, true}, {101, false}, {3000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prompts);
        cvtest::Peer server(cvtest::Python);
        const quint16 port = cvtest::FreePort();
        const QString script = server.writeFile("server.py", PromptServer);
        ASSERT_TRUE(server.start({script, "--port", QString::number(port), "--prompts", QString::number(c.prompts),
                                  "--key", server.path("host.pem")},
                                 port, 60000))
            << server.output().toStdString();
        Rig rig;
        rig.ui.passwords = {QStringLiteral("answer")};
        // Keyboard-interactive log-in.
        rig.OpenCommand(Rig::Profile(port, "tester", 4), "any");
        ASSERT_TRUE(rig.Closed(60000)) << server.output().toStdString();
        EXPECT_EQ(rig.ui.keyboardPrompts, c.asked ? 1 : 0);
        if (c.asked) {
            EXPECT_EQ(rig.received, "logged in\n");
            EXPECT_EQ(rig.owner.lastError, 0);
        } else {
            EXPECT_TRUE(rig.received.isEmpty());
            EXPECT_NE(rig.owner.lastError, 0) << "a failed log-in";
            // Told by the end of the connection alone, with no other box.
            EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
        }
    }
}

} // namespace
