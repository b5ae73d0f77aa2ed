// The session-closed dialog, with its Reconnect button.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class TConCloseForm : public QDialog {
public:
    // `owner` is the window the dialog belongs to.
    explicit TConCloseForm(QWidget *owner = nullptr);

    QLabel *ConClosedLabel;
    QLabel *ReasonLabel;
    QPushButton *OKBtn;
    QPushButton *ReconnectBtn;

    // Sets the headline and grows the dialog by a line for every further
    // label width the text needs.
    void SetHeadline(const QString &text);
    // Sets the reason and grows the dialog by what the wrapped text needs
    // beyond the label's two lines: a reason is never cut.
    void SetReason(const QString &text);
    void FormShow();

    // Shows the dialog modally over `owner`; its modal result.
    static int Show(QWidget *owner, const QString &headline, const QString &reason);

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void reject() override;
};
