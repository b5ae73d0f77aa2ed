// The tips that list the %-codes of the window-title and status-bar
// templates while their field in the profile editor has the focus. They
// never take the focus or any input: typing goes on in the field.
#pragma once

#include <QPointer>
#include <QWidget>

class QLineEdit;
class QTimer;

class TTemplateHelpForm : public QWidget {
    Q_OBJECT
public:
    // The codes listed, in order.
    QStringList Codes() const { return codes; }

    // Brings the focus back to the field (and its window) once after the tip
    // has been shown, in case showing it moved the focus away.
    QTimer *RefocusTimer = nullptr;

    // Shows the tip without activating it.
    void ShowTip();

protected:
    TTemplateHelpForm(QWidget *owner, QLineEdit *field, const QString &caption, bool statusBar);
    void paintEvent(QPaintEvent *event) override;

private:
    void RefocusTimerTimer();

    QPointer<QLineEdit> field;
    QStringList codes;
};

class TWindowTitleHelpForm : public TTemplateHelpForm {
    Q_OBJECT
public:
    TWindowTitleHelpForm(QWidget *owner, QLineEdit *field);
};

class TStatusBarHelpForm : public TTemplateHelpForm {
    Q_OBJECT
public:
    TStatusBarHelpForm(QWidget *owner, QLineEdit *field);
    ~TStatusBarHelpForm() override;
};

// The instance made at start-up; the profile editor makes its own.
extern TStatusBarHelpForm *StatusBarHelpForm;
