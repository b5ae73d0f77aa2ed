// What a serial line delivers, in the chunks the reader hands over, into the
// serial engine: the terminal, the automatic log-in (user name, password and
// the profile's script) and the local echo of what is typed in between. The
// engine runs without a port (the profile names none), so nothing is
// written anywhere. The first byte picks the terminal type and the
// profile's flags, the second the largest chunk; 0xFE and two more bytes
// are typing (text, a character or a key) instead, 0xFD and one more the
// loss of the port (with that error number).
#include "FuzzSupport.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "protocols/Serial.h"
#include "session/TermVT100esque.h"
#include "tests/support/QuietInteractor.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

struct FuzzWindow : TermWindow {
    void Bell() override {}
    void SetStatusMessage(const QString &) override {}
    void ResizeForCells(int, int, int) override {}
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    cvfuzz::PrivateSettings();
    setenv("HOME", cvfuzz::TempFolder().toLocal8Bit().constData(), 1);
    Options::Get().ScrollbackAmount = 20;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    cvtest::QuietInteractor ui;
    _conprofile *profile = NewProfile(true);
    profile->protocol = Protocols::Serial;
    profile->terminaltype = data[0] % 3;
    profile->flags = (data[0] & 4 ? uint32_t(ProfileFlag::UTF8) : 0u) |
                     (data[0] & 8 ? uint32_t(ProfileFlag::NoLocalEcho) : 0u) |
                     (data[0] & 16 ? uint32_t(ProfileFlag::PFKeysOnKeypad) : 0u);
    profile->port = (data[0] & 32) ? 23 : 0;
    if (data[0] & 64) {
        profile->username = QStringLiteral("root");
        profile->password = QStringLiteral("secret");
    }
    profile->waitfor[0] = QStringLiteral("$ ");
    profile->thensend[0] = QStringLiteral("stty rows 24\\n");
    profile->waitfor[1] = QStringLiteral("#");
    profile->thensend[1] = QStringLiteral("exit\\r");
    profile->hiddenthensend[1] = data[0] >> 7;
    const size_t piece = size_t(data[1] % 64) + 1;
    data += 2;
    size -= 2;

    static FuzzWindow window;
    auto engine = std::make_unique<Serial>(&ui, profile, &window);
    engine->Start();
    size_t at = 0;
    while (at < size) {
        if (data[at] == 0xFE && at + 2 < size) {
            switch (data[at + 1] & 3) {
            case 0: engine->SendString(u"typed\r"); break;
            case 1: engine->SendChar(data[at + 2], 1 + (data[at + 1] >> 6)); break;
            default: engine->SendKey(data[at + 2], 1, uint8_t(data[at + 1] >> 2)); break;
            }
            at += 3;
            continue;
        }
        if (data[at] == 0xFD) {
            engine->OnPortLost(at + 1 < size ? data[at + 1] : 0);
            at += 2;
            continue;
        }
        size_t end = at + 1;
        while (end < size && end - at < piece && data[end] != 0xFE && data[end] != 0xFD)
            ++end;
        engine->OnReceived(QByteArray(reinterpret_cast<const char *>(data + at), qsizetype(end - at)));
        at = end;
    }
    engine->Finish();
    return 0;
}
