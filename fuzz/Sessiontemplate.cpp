// The %-codes of a session window's title and status bar fields, expanded
// from fuzzed templates (the profile's `windowtitle` and `statusbar`) and
// fuzzed values: the profile's strings, the title a host set in the
// terminal, the status message, the engine's counters and the terminal's
// size within what an emulator can have.
//
// Input: a header of 32 bytes, then texts separated by NUL bytes: the
// template, the profile's name, host and user name, the status message, the
// colour scheme's name, the host-set title, the peer address and the user
// name in use (UTF-8; missing ones are empty). Header:
//   0      bit 0 status bar field, bit 1 a terminal, bit 2 an engine,
//          bit 3 16-bit colours, bit 4 SSH-2, bits 5-6 the peer's state,
//          bit 7 no width asked for
//   1      protocol (0 to 255)
//   2-3    port
//   4-5    columns, 6-7 rows (0 reads as 1)
//   8-11   last line index, 12-19 bytes received, 20-27 bytes sent
//   28-30  seconds since the connection, 31 the locale
#include "core/Options.h"
#include "session/Sessiontemplate.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace {

uint64_t Little(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t Header = 32;
    if (size < Header)
        return 0;
    static const QLocale locales[] = {QLocale::c(), QLocale(QLocale::English, QLocale::UnitedStates),
                                      QLocale(QLocale::German, QLocale::Germany),
                                      QLocale(QLocale::Arabic, QLocale::Egypt),
                                      QLocale(QLocale::Japanese, QLocale::Japan)};
    static const QDateTime now(QDate(2026, 3, 14), QTime(15, 9, 26), QTimeZone::utc());

    const uint8_t flags = data[0];
    const QList<QByteArray> texts =
        QByteArray(reinterpret_cast<const char *>(data + Header), qsizetype(size - Header)).split('\0');
    auto text = [&](int i) { return i < texts.size() ? QString::fromUtf8(texts[i]) : QString(); };

    SessionTemplateValues values;
    values.name = text(1);
    values.host = text(2);
    values.username = text(3);
    values.statusMessage = text(4);
    values.protocol = data[1];
    values.port = int(Little(data + 2, 2));
    values.ssh2 = flags & 0x10;
    values.now = now;
    values.connectTime = now.addSecs(-qint64(Little(data + 28, 3)));
    values.locale = locales[data[31] % std::size(locales)];
    if (flags & 0x02) {
        SessionTemplateValues::Screen screen;
        screen.columns = std::max(1, int(Little(data + 4, 2)));
        screen.rows = std::max(1, int(Little(data + 6, 2)));
        // The ring's last line: the scroll-back the options allow and the rows.
        screen.lastLine = int(Little(data + 8, 4) % uint64_t(MaxScrollbackAmount + screen.rows));
        screen.wideColour = flags & 0x08;
        screen.colourSchemeName = text(5);
        screen.windowTitle = text(6);
        values.screen = screen;
    }
    if (flags & 0x04) {
        SessionTemplateValues::Link link;
        using Peer = SessionTemplateValues::Link::Peer;
        static const Peer peers[] = {Peer::Pending, Peer::Known, Peer::Unreadable, Peer::Known};
        link.peer = peers[(flags >> 5) & 3];
        link.peerAddress = text(7);
        link.received = Little(data + 12, 8);
        link.sent = Little(data + 20, 8);
        link.userNameInUse = text(8);
        values.link = link;
    }

    const QString pattern = text(0);
    const bool statusBar = flags & 0x01;
    int width = -1;
    const QString out = ExpandSessionTemplate(pattern, values, statusBar, (flags & 0x80) ? nullptr : &width);
    if (!(flags & 0x80) && width < int(out.size()) + 1)
        std::abort();
    if (!pattern.contains(QLatin1Char('%')) && out != pattern)
        std::abort();
    // A title never shows the status message by its code.
    if (!statusBar && pattern == QLatin1String("%m") && !out.isEmpty())
        std::abort();
    return 0;
}
