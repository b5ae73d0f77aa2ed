// The session-closed dialog, with its Reconnect button.
#pragma once

#include "session/forms/PlainText.h"

#include <QDialog>

class QLabel;
class QPushButton;

class TConCloseForm : public QDialog {
public:
    // `owner` is the window the dialog belongs to.
    explicit TConCloseForm(QWidget *owner = nullptr);

    QLabel *ConClosedLabel;
    // The reason, as the server or the program gave it: scrolls where it
    // is too long for the work area.
    PlainTextView *ReasonLabel;
    QPushButton *OKBtn;
    QPushButton *ReconnectBtn;

    // Sets the headline and grows the dialog by a line for every further
    // label width the text needs, up to a quarter of the work area's
    // height; a longer headline (it names the window) is cut in the middle.
    void SetHeadline(const QString &text);
    // Sets the reason and grows the dialog by what the wrapped text needs
    // beyond the label's two lines, as far as the work area allows: a
    // reason is never cut, a longer one scrolls.
    void SetReason(const QString &text);
    void FormShow();

    // Shows the dialog modally over `owner`; its modal result.
    static int Show(QWidget *owner, const QString &headline, const QString &reason);

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void reject() override;
};
