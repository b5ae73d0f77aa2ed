// Typing into a widget as a keyboard without modifiers would.
#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QString>
#include <QWidget>

namespace cvtest {

// Each character becomes a key press and release; "\r" is Return.
inline void TypeKeys(QWidget *w, const QString &text)
{
    for (const QChar c : text) {
        const bool enter = c == QLatin1Char('\r');
        const int key = enter ? int(Qt::Key_Return) : int(c.toUpper().unicode());
        const quint32 keysym = enter ? 0xff0d : c.unicode();
        for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent e(type, key, Qt::NoModifier, 0, keysym, 0, QString(c));
            QApplication::sendEvent(w, &e);
        }
    }
}

} // namespace cvtest
