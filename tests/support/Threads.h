// Waiting for threads that a call started and frees by itself, so that a
// test can check what they did not do once they are gone.
#pragma once

#include "support/EventLoop.h"

#include <QCoreApplication>
#include <QDir>
#include <QSet>
#include <QString>

namespace cvtest {

// The ids of this process's threads.
inline QSet<QString> ThreadIds()
{
    const QStringList ids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return QSet<QString>(ids.begin(), ids.end());
}

// Waits until none of `threads` runs any more, then until a call posted
// after that has run: whatever they posted to the GUI thread has been
// handled by then.
inline bool WaitForThreadsToEnd(const QSet<QString> &threads, int ms = 15000)
{
    if (!WaitFor([&] { return !ThreadIds().intersects(threads); }, ms))
        return false;
    bool flushed = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { flushed = true; }, Qt::QueuedConnection);
    return WaitFor([&] { return flushed; }, ms);
}

} // namespace cvtest
