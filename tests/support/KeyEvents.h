// Key presses as an X11 session delivers them (Qt key, keysym, keycode and
// text), sent to a widget, with the held modifiers carried along.
#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace cvtest {

// X11 keysyms and keycodes of a US keyboard (AltGr+Q gives '@' on a German one).
struct Key {
    int qtKey;
    uint32_t keysym;
    uint32_t keycode;
    const char *text;
};
inline constexpr Key ShiftL{Qt::Key_Shift, 0xffe1, 50, ""};
inline constexpr Key CtrlL{Qt::Key_Control, 0xffe3, 37, ""};
inline constexpr Key AltGr{Qt::Key_AltGr, 0xfe03, 108, ""};

class Keyboard {
public:
    explicit Keyboard(QWidget *target) : target(target) {}
    void Hold(const Key &k) { Send(QEvent::KeyPress, k); }
    void Let(const Key &k) { Send(QEvent::KeyRelease, k); }
    void Tap(const Key &k)
    {
        Send(QEvent::KeyPress, k);
        Send(QEvent::KeyRelease, k);
    }
    Qt::KeyboardModifiers held;

private:
    void Send(QEvent::Type type, const Key &k)
    {
        Qt::KeyboardModifier m = Qt::NoModifier;
        if (k.qtKey == Qt::Key_Shift)
            m = Qt::ShiftModifier;
        else if (k.qtKey == Qt::Key_Control)
            m = Qt::ControlModifier;
        else if (k.qtKey == Qt::Key_AltGr)
            m = Qt::GroupSwitchModifier;
        if (m != Qt::NoModifier) {
            if (type == QEvent::KeyPress)
                held |= m;
            else
                held &= ~m;
        }
        QKeyEvent e(type, k.qtKey, held, k.keycode, k.keysym, 0, QString::fromUtf8(k.text));
        QApplication::sendEvent(target, &e);
    }
    QWidget *target;
};

} // namespace cvtest
