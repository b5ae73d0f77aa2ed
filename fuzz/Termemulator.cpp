// Random bytes into the terminal emulator: the first bytes pick the type,
// mode and size; the rest is the host's output, with occasional resizes and
// key encodings in between.
#include "session/Termtypelinux.h"
#include "session/Termtypevt100.h"
#include "session/Termtypexterm.h"

#include "core/Profile.h"
#include "platform/VirtualKeys.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

// Stands in for a display: the emulator's calls to these three overrides have no effect.
struct FuzzWindow : TermWindow {
    void Bell() override {}
    void SetStatusMessage(const QString &) override {}
    void ResizeForCells(int, int, int) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    FuzzWindow window;
    _conprofile profile;
    profile.flags = (data[0] & 1) ? uint32_t(ProfileFlag::UTF8) : 0u;
    std::unique_ptr<vt100base> term;
    // Bits 1 and 2 choose the emulator, and the values 2 and 3 both give xterm. A first byte of
    // 0x06 yields 3, so xterm without UTF8.
    switch (data[0] >> 1 & 3) {
    case 0: term = std::make_unique<linux>(&window, &profile); break;
    case 1: term = std::make_unique<vt100>(&window, &profile); break;
    default: term = std::make_unique<xterm>(&window, &profile); break;
    }
    const int scrollback = data[1] & 7;
    // The remainders keep lastRow within 0 to 29 and lastColumn within 0 to 99, so tiny screens
    // come up too.
    term->Start(TermStart{.scrollback = scrollback,
                          .newline = bool(data[0] & 8),
                          .pfKeysOnKeypad = bool(data[0] & 16),
                          .lastRow = data[2] % 30,
                          .lastColumn = data[3] % 100});
    data += 4;
    size -= 4;

    QByteArray answers;
    size_t i = 0;
    while (i < size) {
        // A 0xFE byte followed by two more resizes the window or encodes a key.
        if (data[i] == 0xFE && i + 2 < size) {
            int w = data[i + 1] * 3, h = data[i + 2] * 5;
            if (data[i + 1] & 1) {
                term->ResizeToPixels(w, h);
            } else if (data[i + 2] & 1) {
                term->SetFixedColumns(data[i + 1] % 7);
            } else {
                // Reached only when both bytes are even. The bytes D8 00 make EncodeChar take
                // 0xD800, a lone surrogate.
                term->EncodeKey(data[i + 1] | (data[i + 2] & 0x80 ? 0x20000 : 0), data[i + 2]);
                term->EncodeChar(char16_t(data[i + 1] << 8 | data[i + 2]));
            }
            i += 3;
            continue;
        }
        size_t j = i;
        while (j < size && data[j] != 0xFE)
            ++j;
        // A 0xFE with fewer than two bytes after it ends the run at once. Taking it as one byte of
        // output keeps the loop advancing.
        if (j == i)
            ++j;
        // Bit 6 of the run's first byte picks the entry point: 0x41 sends the whole run through
        // Receive, 0x1B feeds it byte by byte.
        if (data[i] & 0x40) {
            term->Receive(reinterpret_cast<const char *>(data + i), j - i, answers);
        } else {
            for (size_t k = i; k < j; ++k)
                term->ReceiveByte(data[k]);
        }
        i = j;
    }
    // The unique_ptr gives up ownership first, so it won't delete the emulator handed to
    // ReleaseEmulator.
    vt100base *owned = term.release();
    ReleaseEmulator(owned);
    return 0;
}
