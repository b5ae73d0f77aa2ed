#include "session/forms/frmKBInput.h"

#include "core/Util.h"
#include "platform/VirtualKeys.h"

#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

TKBInputFrm::TKBInputFrm(QWidget *owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("Press a key..."));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Please press the key to be mapped..."), this));
    setFocusPolicy(Qt::StrongFocus);
}

void TKBInputFrm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    key = -1;
    modifiers = 0;
    tracker.Reset();
    setFocus();
}

bool TKBInputFrm::event(QEvent *e)
{
    switch (e->type()) {
    case QEvent::ShortcutOverride:
        // No shortcut, default button or focus move takes a key from here.
        e->accept();
        return true;
    case QEvent::KeyPress:
        KeyDown(*static_cast<QKeyEvent *>(e));
        return true;
    case QEvent::KeyRelease: {
        auto *k = static_cast<QKeyEvent *>(e);
        if (!k->isAutoRepeat())
            tracker.Release(*k);
        return true;
    }
    default:
        return QDialog::event(e);
    }
}

void TKBInputFrm::KeyDown(const QKeyEvent &e)
{
    tracker.Press(e);
    // The keyboard state's view: AltGr is right Alt, and Alt is down with
    // it (X11 reports AltGr as a key of its own, so it never brings a Ctrl).
    uint8_t byte = tracker.Byte();
    if (byte & KeyMod::RightAlt)
        byte |= KeyMod::LeftAlt;
    key = Keytranslate::VirtualKey(e);
    modifiers = byte;
    if (key && !KeyComboText(key, modifiers).isEmpty())
        accept();
}
