// What a terminal shows, as text, for assertions on the screen model.
#pragma once

#include "session/TermVT100esque.h"

#include <QObject>
#include <QEvent>
#include <QString>
#include <QStringList>

namespace cvtest {

// The visible rows, each without leading and trailing blanks, one per line;
// empty without an emulator.
inline QString ScreenText(vt100base *emulator)
{
    if (!emulator)
        return QString();
    QStringList rows;
    for (int r = 0; r < emulator->GetRows(); ++r)
        rows << emulator->GetScreenLineText(r).trimmed();
    return rows.join(u'\n');
}

// Notes that the watched window received its close event.
class CloseWatcher : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close)
            closed = true;
        return QObject::eventFilter(watched, event);
    }
    bool closed = false;
};

} // namespace cvtest
