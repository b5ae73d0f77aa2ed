/*
 * Expands the %-codes of a title or status bar pattern in one pass from left to right, and works
 * out how wide a field for the result should be. Text put in for a code is not scanned again, so a
 * percent sign in a host name or window title stays as it is. Codes whose source is absent add to
 * `reserved` instead of to the text.
 */
#include "session/Sessiontemplate.h"

#include <algorithm>

QString ExpandSessionTemplate(const QString &pattern, const SessionTemplateValues &values, bool statusBar,
                              int *width)
{
    using Link = SessionTemplateValues::Link;
    const auto &e = values.screen;
    const auto &engine = values.link;
    int reserved = 0;
    QString out;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c != QLatin1Char('%')) {
            out += c;
            continue;
        }
        // Steps onto the code letter; a single percent sign at the end of the pattern is dropped.
        if (++i >= pattern.size())
            break;
        switch (pattern[i].unicode()) {
        case 'a': out += values.locale.toString(values.now.date(), QLocale::ShortFormat); break;
        case 'c': out += values.connectTime.time().toString(QStringLiteral("hh:mm:ss")); break;
        case 'C': out += values.locale.toString(values.connectTime.date(), QLocale::ShortFormat); break;
        case 'd':
            if (e)
                out += QStringLiteral("%1x%2").arg(e->columns).arg(e->rows);
            else
                reserved += 7;
            break;
        case 'e':
            if (e) {
                // lastLine counts from 0, hence the + 1. With lastLine 9999 and 80 columns, 4
                // bytes a cell make 3,200,000 bytes, shown as "3.1MB"; 5 bytes make "3.8MB".
                // Working in double keeps the product from overflowing an int.
                const double bytes = double(e->lastLine + 1) * e->columns * (e->wideColour ? 5 : 4);
                out += QString::asprintf("%.1fMB", bytes / 1048576.0);
            } else {
                reserved += 6;
            }
            break;
        case 'h': out += values.host; break;
        case 'i': out += values.locale.toString(values.now.time(), QLocale::ShortFormat); break;
        case 'l':
            if (e)
                out += e->colourSchemeName;
            else
                reserved += 15;
            break;
        case 'm':
            if (statusBar) {
                out += values.statusMessage;
                // Added on top of the message's own length, which makes this field far wider than
                // its text.
                reserved += 10000;
            }
            break;
        case 'n': out += values.name; break;
        case 'o': {
            // A connect time later than `now` counts as zero instead of giving negative parts.
            const qint64 ms = std::max<qint64>(0, values.connectTime.msecsTo(values.now));
            const double days = double(ms) / 86400000.0;
            if (days > 1.0)
                out += QString::number(ms / 86400000) + QLatin1Char(':');
            // The days are taken off first: 93,784,000 ms is one day and 7384 seconds, shown as
            // "1:02:03:04".
            const qint64 rest = (ms % 86400000) / 1000;
            out += QString::asprintf("%02lld:%02lld:%02lld", rest / 3600, (rest / 60) % 60, rest % 60);
            break;
        }
        case 'p': out += QString::number(values.port); break;
        case 'q':
            if (!engine) {
                reserved += 15;
            } else if (engine->peer == Link::Peer::Known) {
                out += engine->peerAddress;
            } else if (engine->peer == Link::Peer::Unreadable) {
                out += QStringLiteral("<error>");
                // The text and the room add up to 15 here (7 + 8) and for "<pending>" (9 + 6), the
                // same as without an engine, so the field keeps its width between these states.
                reserved += 8;
            } else {
                out += QStringLiteral("<pending>");
                reserved += 6;
            }
            break;
        case 'r':
            if (engine)
                out += QString::number(qulonglong(engine->received));
            else
                reserved += 12;
            break;
        case 's':
            if (engine)
                out += QString::number(qulonglong(engine->sent));
            else
                reserved += 12;
            break;
        case 't':
            if (values.protocol == 3)
                out += QStringLiteral("Serial");
            else if (values.protocol == 0)
                out += QStringLiteral("Telnet");
            else
                out += values.ssh2 ? QStringLiteral("SSH2") : QStringLiteral("SSH1");
            break;
        case 'u':
            // The name the connection uses goes before the profile's, which is shown only once
            // there is an engine.
            if (!engine)
                reserved += 10;
            else if (!engine->userNameInUse.isEmpty())
                out += engine->userNameInUse;
            else
                out += values.username;
            break;
        case 'v':
            if (statusBar)
                reserved += 6;
            break;
        case 'x':
            if (e)
                out += e->windowTitle;
            else
                reserved += 20;
            break;
        case '%': out += QLatin1Char('%'); break;
        // An unknown code vanishes, its letter included.
        default: break;
        }
    }
    if (width)
        *width = reserved + int(out.size()) + 1;
    return out;
}
