// Changing or removing the pass phrase that protects the profiles file, and
// the main window's command that does it.
#pragma once

#include <QDialog>

class Interactor;
class QLabel;
class QLineEdit;
class QPushButton;

class TChangeProfilesPasswordForm : public QDialog {
    Q_OBJECT
public:
    explicit TChangeProfilesPasswordForm(QWidget *owner);

    // "&Old password" is asked for only when the file has a password of the
    // user's.
    void SetOldPasswordEnabled(bool enabled);
    // Overwrites and empties the three fields.
    void ClearFields();

    QLabel *OldPasswordLabel = nullptr;
    QLineEdit *OldPasswordEdit = nullptr, *NewPasswordEdit = nullptr, *ConfirmNewPasswordEdit = nullptr;
    QPushButton *OKBtn = nullptr, *CancelBtn = nullptr, *HelpBtn = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
};

// The whole command: asks for the old and new password and stores the
// profiles under the new one (or under the built-in pass phrase when the
// new one is blank). The new pass phrase becomes the current one only when
// the save succeeded.
void ChangeConnectionProfilesPassword(QWidget *owner, Interactor *interactor);
