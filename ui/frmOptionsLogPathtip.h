// The small tip that lists the codes of the log file name while that field
// has the focus.
#pragma once

#include <QWidget>

class QTimer;

class TLogPathHelpForm : public QWidget {
    Q_OBJECT
public:
    explicit TLogPathHelpForm(QWidget *parent);
    QTimer *RefocusTimer;

    // Gives the focus back to this widget when the tip has shown.
    QWidget *refocus = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
};
