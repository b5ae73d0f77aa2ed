// The log-in dialogs: user name and password, password, user name.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
struct _conprofile;

// Changes the stored profile with the given id and creation time (the
// profile editor installs it; without it the save check box still works for
// the connection itself).
using StoredProfileUpdater =
    std::function<void(uint32_t id, uint32_t created, const std::function<void(_conprofile *)> &change)>;
void SetStoredProfileUpdater(StoredProfileUpdater updater);

// What a log-in dialog asks for; an unset field is not the dialog's.
struct LoginAnswers {
    std::optional<QString> username;
    std::optional<QString> password;
};

class TLoginAskForm : public QDialog {
public:
    // The engine's profile copy; may be null. Set before ShowModal.
    _conprofile *profile = nullptr;

    QLabel *HostnameLabel;
    QLabel *HostnameValueLabel;
    QCheckBox *SaveInProfileCheck;
    QPushButton *LoginBtn;
    QPushButton *CancelBtn;

    void FormShow();
    void LoginBtnClick();
    void CancelBtnClick();

    // The change "Save login details in profile" asks for, made to the
    // stored profile only once the server has accepted the log-in (a
    // mistyped password must never replace a working one). Empty when
    // nothing is to be saved.
    std::function<void()> TakePendingStore() { return std::exchange(pendingStore, {}); }

protected:
    TLoginAskForm(const QString &caption, int width, int height, QWidget *parent);
    void showEvent(QShowEvent *event) override;
    void reject() override;

    // The edit that gets the focus.
    virtual QLineEdit *AnswerEdit() = 0;
    // The profile already holds what the dialog asks for.
    virtual bool ProfileHoldsAnswer() const = 0;
    // The edit whose emptiness refuses Log in; null when empty is fine.
    virtual QLineEdit *RequiredUserName() { return nullptr; }
    virtual LoginAnswers Answers() const = 0;

private:
    std::function<void()> pendingStore;
};

class TUsernamePasswordAskForm : public TLoginAskForm {
public:
    explicit TUsernamePasswordAskForm(QWidget *parent = nullptr);
    QLabel *UsernameLabel;
    QLineEdit *UsernameEdit;
    QLabel *PasswordLabel;
    QLineEdit *PasswordEdit;

protected:
    QLineEdit *AnswerEdit() override;
    bool ProfileHoldsAnswer() const override;
    QLineEdit *RequiredUserName() override { return UsernameEdit; }
    LoginAnswers Answers() const override;
};

class TPasswordAskForm : public TLoginAskForm {
public:
    explicit TPasswordAskForm(QWidget *parent = nullptr);
    QLabel *UsernameLabel;
    QLabel *UsernameValueLabel;
    QLabel *PasswordLabel;
    QLineEdit *PasswordEdit;

protected:
    QLineEdit *AnswerEdit() override { return PasswordEdit; }
    bool ProfileHoldsAnswer() const override;
    LoginAnswers Answers() const override;
};

class TUsernameAskForm : public TLoginAskForm {
public:
    explicit TUsernameAskForm(QWidget *parent = nullptr);
    QLabel *UsernameLabel;
    QLineEdit *UsernameEdit;

protected:
    QLineEdit *AnswerEdit() override { return UsernameEdit; }
    bool ProfileHoldsAnswer() const override;
    QLineEdit *RequiredUserName() override { return UsernameEdit; }
    LoginAnswers Answers() const override;
};

// The common look of the prompt dialogs: Tahoma 8 points, a fixed client
// size, only the system menu box.
void SetUpPromptDialog(QDialog *dialog, const QString &caption, int width, int height);
