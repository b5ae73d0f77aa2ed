// Random bytes into the Telnet engine's byte state machine, without a
// connection: the first bytes pick the terminal type, the profile's flags
// and the read sizes; the rest is what the server sends, with window size
// changes and keepalives in between.
#include "FuzzSupport.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "protocols/Telnet.h"
#include "session/TermVT100esque.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The options are read once; keep them away from the user's settings.
    cvfuzz::PrivateSettings();
    setenv("HOME", cvfuzz::TempFolder().toLocal8Bit().constData(), 1);
    Options::Get().ScrollbackAmount = 20;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    _conprofile *profile = NewProfile(true);
    profile->host = QStringLiteral("fuzz");
    profile->port = (data[0] & 0x80) ? 23 : 2323;
    profile->terminaltype = data[0] % 3;
    profile->flags = (data[1] & 1 ? uint32_t(ProfileFlag::UTF8) : 0u) |
                     (data[1] & 2 ? uint32_t(ProfileFlag::NoLocalEcho) : 0u) |
                     (data[1] & 4 ? uint32_t(ProfileFlag::ConfirmUserPass) : 0u) |
                     (data[1] & 8 ? uint32_t(ProfileFlag::StartSpecificSize) : 0u);
    profile->flags2 = data[1] & 0x10 ? uint32_t(ProfileFlag2::CustomTermType) : 0u;
    profile->termtypestring = QStringLiteral("fuzz\xff");
    profile->username = QStringLiteral("user");
    profile->password = QStringLiteral("pass");
    profile->waitfor[0] = QStringLiteral("$");
    profile->thensend[0] = QStringLiteral("id");
    profile->hiddenthensend[0] = data[1] & 0x20;
    const size_t piece = size_t(data[2] % 64) + 1;
    data += 3;
    size -= 3;

    auto engine = std::make_unique<Telnet>(nullptr, profile);
    engine->Start();
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        // A read that starts with 0xFE is a local event instead.
        if (data[at] == 0xFE && n >= 3) {
            switch (data[at + 1] & 3) {
            case 0: engine->SetTerminalSize(data[at + 2] * 11, data[at + 1] * 7); break;
            case 1: engine->SendKeepAlive(); break;
            case 2: engine->SendString(u"typed"); break;
            default: engine->SendChar(data[at + 2], 1); break;
            }
            continue;
        }
        engine->ProcessBytes(data + at, n);
    }
    engine->Finish();
    engine->Finish();
    return 0;
}
