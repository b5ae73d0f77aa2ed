// A real emulator behind an engine that records what it would send, for the
// keyboard, selection, paste and find tests.
#pragma once

#include "core/Profile.h"
#include "session/Termengine.h"
#include "session/Termtypelinux.h"
#include "session/Termtypevt100.h"
#include "session/Termtypexterm.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>

namespace inputrig {

// A terminal window without a widget: it counts redraws, reports a fixed cell size and ignores the
// rest.
struct Window : TermWindow {
    int redraws = 0;
    void Bell() override {}
    void SetStatusMessage(const QString &) override {}
    void ResizeForCells(int, int, int) override {}
    void Redraw() override { ++redraws; }
    bool MeasureFont(const LogFont &, TermCellMetrics &m, int &) override
    {
        // Every font measures 8 by 16 pixels, so results do not depend on the installed fonts: 10
        // columns are 80 pixels wide. The last parameter is left as the caller passed it.
        m.width = 8;
        m.height = 16;
        return true;
    }
};

enum class Type { Linux, VT100, Xterm };

// Encodes as the socket engines do: keys and characters through the
// emulator, a character right after a handled key dropped.
class Engine : public TermEngine {
public:
    // `lastRow` and `lastColumn` are zero-based indexes, so the defaults 23 and 79 give 24 rows of
    // 80 columns. The profile's flags are set before the emulator is made with it.
    explicit Engine(Type type = Type::Xterm, int scrollback = 100, int lastRow = 23, int lastColumn = 79,
                    uint32_t profileFlags = ProfileFlag::UTF8)
    {
        profile = NewProfile(false);
        profile->flags = profileFlags;
        switch (type) {
        case Type::Linux: emulator = new linux(&window, profile); break;
        case Type::VT100: emulator = new vt100(&window, profile); break;
        case Type::Xterm: emulator = new xterm(&window, profile); break;
        }
        emulator->Start(TermStart{.scrollback = scrollback, .lastRow = lastRow, .lastColumn = lastColumn});
    }
    // Feeds host output.
    void Feed(const std::string &bytes)
    {
        // Collects what the emulator answers to the host and is then dropped; Feed adds nothing to
        // `sent`.
        QByteArray answers;
        emulator->Receive(bytes.data(), bytes.size(), answers);
    }

    QByteArray sent;
    bool ready = true;
    Window window;

    int32_t OnReadable(Protocol *&) override { return 0; }
    void OnWritable() override {}
    void Connect(const addrinfo *) override {}
    void OnConnected() override {}
    void Start() override {}
    void SetTerminalSize(int, int) override {}
    int32_t SendRaw(const uint8_t *bytes, int count) override
    {
        // The full count is returned, so the caller sees no partial write.
        sent.append(reinterpret_cast<const char *>(bytes), count);
        return count;
    }
    void Shutdown() override {}
    // Reads zero-terminated UTF-16 and records it as UTF-8 whatever the profile flags say: é
    // becomes the two bytes C3 A9.
    void SendString(const char16_t *text) override { sent.append(QString::fromUtf16(text).toUtf8()); }
    void CloseSockets() override {}
    bool Finish() override { return true; }
    void SendKeepAlive() override {}
    bool IsReady() override { return ready; }
};

} // namespace inputrig
