// The dialog that asks for the profiles password at start-up.
#pragma once

#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

class TProfilesPassForm : public QDialog {
public:
    explicit TProfilesPassForm(QWidget *parent = nullptr);

    QLabel *PasswordLabel;
    QLineEdit *PasswordEdit;
    QPushButton *OKBtn;
    QPushButton *CancelBtn;

    void FormShow();
    void FormActivate();
    void CancelBtnClick();
    void FormHelp();
    void FormKeyUp(QKeyEvent *event);

    // What giving up the password does to the program (the application's
    // terminate request unless replaced), and how a help topic is opened.
    static void SetTerminateRequest(std::function<void()> terminate);
    static void SetHelpHandler(std::function<void(const QString &topic)> help);

    static constexpr int HelpContext = 10;

protected:
    void showEvent(QShowEvent *event) override;
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void reject() override;
};
