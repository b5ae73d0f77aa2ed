// Captures one key with its modifiers for the keyboard mapping editor. It
// takes every key, Tab, Escape and Return included, the way a session
// window reads them.
#pragma once

#include "session/forms/Keytranslate.h"

#include <QDialog>

class TKBInputFrm : public QDialog {
    Q_OBJECT
public:
    explicit TKBInputFrm(QWidget *owner = nullptr);

    // -1 and 0 until a key that can be named was pressed.
    int Key() const { return key; }
    uint8_t Modifiers() const { return modifiers; }

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void KeyDown(const QKeyEvent &event);
    KeyModifierTracker tracker;
    int key = -1;
    uint8_t modifiers = 0;
};
