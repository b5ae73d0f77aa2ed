/*
 * Runs the log-in prompts on one base class that owns the host line, the save check box, the two
 * buttons and the flow between them; the derived forms add their edits and answer its virtual
 * questions. Showing a dialog picks the focus and sets the check box from the profile, so the
 * profile pointer must be in place before that. Log in refuses an empty required user name, then
 * closes with mrOk and may leave a prepared change in pendingStore. Whoever takes that change runs
 * it later, and it reaches the stored profile through the installed updater.
 */
#include "session/forms/frmLoginAsk.h"

#include "core/Profile.h"
#include "session/forms/ModalResult.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

using namespace ModalResult;

namespace {

// A static inside the function exists from its first use, so the updater can be installed at
// whatever point start-up gets to it. Until then it is empty, and LoginBtnClick tests for that
// before preparing a change.
StoredProfileUpdater &Updater()
{
    static StoredProfileUpdater updater;
    return updater;
}

QLabel *Label(QWidget *parent, const QString &text, int x, int y, int w)
{
    auto *label = new QLabel(text, parent);
    label->setGeometry(x, y, w, 13);
    return label;
}

QLineEdit *Edit(QWidget *parent, int x, int y, int w, bool password)
{
    auto *edit = new QLineEdit(parent);
    edit->setGeometry(x, y, w, 21);
    if (password)
        edit->setEchoMode(QLineEdit::Password);
    return edit;
}

} // namespace

void SetStoredProfileUpdater(StoredProfileUpdater updater) { Updater() = std::move(updater); }

void SetUpPromptDialog(QDialog *dialog, const QString &caption, int width, int height)
{
    dialog->setWindowTitle(caption);
    // CustomizeWindowHint switches off the default title bar hints, so just the ones listed here
    // appear.
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint);
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    dialog->setFont(font);
    dialog->setFixedSize(width, height);
}

// Places the shared controls from the right and bottom edges, so a derived form only has to fill
// the middle. At 239 by 160 the check box sits at y 100 and the buttons at y 127, x 71 and 154.
TLoginAskForm::TLoginAskForm(const QString &caption, int width, int height, QWidget *parent) : QDialog(parent)
{
    SetUpPromptDialog(this, caption, width, height);
    HostnameLabel = Label(this, QString(), 8, 10, 70);
    HostnameValueLabel = Label(this, QString(), 84, 10, width - 92);
    SaveInProfileCheck = new QCheckBox(QStringLiteral("&Save login details in profile"), this);
    SaveInProfileCheck->setGeometry(8, height - 60, width - 16, 17);
    LoginBtn = new QPushButton(QStringLiteral("&Log in"), this);
    LoginBtn->setGeometry(width - 168, height - 33, 75, 25);
    LoginBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setGeometry(width - 85, height - 33, 75, 25);
    connect(LoginBtn, &QPushButton::clicked, this, &TLoginAskForm::LoginBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &TLoginAskForm::CancelBtnClick);
}

void TLoginAskForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    FormShow();
}

// Escape and the close box end the dialog as Cancel does.
void TLoginAskForm::reject() { done(mrCancel); }

void TLoginAskForm::FormShow()
{
    if (QLineEdit *edit = AnswerEdit()) {
        edit->setFocus();
        edit->selectAll();
    }
    if (!profile || profile->showhost) {
        // A connection without a stored profile has nowhere to save to.
        SaveInProfileCheck->setEnabled(false);
        SaveInProfileCheck->setChecked(false);
        return;
    }
    SaveInProfileCheck->setEnabled(true);
    // The box starts ticked only if the profile already holds the whole answer and saving has not
    // been declined. An unticked start sets the flag on the profile copy, and while the flag is
    // set the box starts unticked at the next show too.
    const bool check = !(profile->flags & ProfileFlag::LoginSaveDeclined) && ProfileHoldsAnswer();
    SaveInProfileCheck->setChecked(check);
    if (!check)
        profile->flags |= ProfileFlag::LoginSaveDeclined;
}

void TLoginAskForm::LoginBtnClick()
{
    // Returning without done() keeps the dialog open for another try. A form without a required
    // name gives null here, and an empty password is let through.
    if (QLineEdit *name = RequiredUserName(); name && name->text().isEmpty()) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("No username - Corvantel"),
                        QStringLiteral("Please enter a username"), QMessageBox::Ok, this);
        box.exec();
        return;
    }
    // Drops a change left by an earlier run; otherwise it could still be taken after a log-in with
    // the box unticked.
    pendingStore = {};
    if (SaveInProfileCheck->isChecked() && profile && Updater()) {
        // Take the answers now: the dialog is gone when the log-in succeeds.
        const LoginAnswers answers = Answers();
        const uint32_t id = profile->id;
        const uint32_t created = profile->created;
        StoredProfileUpdater updater = Updater();
        // The closure keeps copies of the id, the creation time and the answers, so it needs
        // neither the dialog nor the profile pointer later. The inner change refers to the
        // closure's own answers, so the updater has to apply it before returning.
        pendingStore = [updater, id, created, answers]() {
            updater(id, created, [&answers](_conprofile *stored) {
                // An unset answer leaves the stored field as it is: the password dialog gives no
                // user name, so just the password is replaced.
                if (answers.username)
                    stored->username = *answers.username;
                if (answers.password)
                    stored->password = *answers.password;
            });
        };
    }
    done(mrOk);
}

void TLoginAskForm::CancelBtnClick() { done(mrCancel); }

// ---------------------------------------------------------------- forms

TUsernamePasswordAskForm::TUsernamePasswordAskForm(QWidget *parent)
    : TLoginAskForm(QStringLiteral("Login - Corvantel"), 239, 160, parent)
{
    HostnameLabel->setText(QStringLiteral("Host name"));
    UsernameLabel = Label(this, QStringLiteral("&Username"), 8, 39, 70);
    UsernameEdit = Edit(this, 84, 35, 147, false);
    PasswordLabel = Label(this, QStringLiteral("&Password"), 8, 71, 70);
    PasswordEdit = Edit(this, 84, 67, 147, true);
    UsernameLabel->setBuddy(UsernameEdit);
    PasswordLabel->setBuddy(PasswordEdit);
    setTabOrder(UsernameEdit, PasswordEdit);
    setTabOrder(PasswordEdit, SaveInProfileCheck);
}

// A user name filled in before the dialog is shown sends the focus on to the password.
QLineEdit *TUsernamePasswordAskForm::AnswerEdit()
{
    return UsernameEdit->text().isEmpty() ? UsernameEdit : PasswordEdit;
}

bool TUsernamePasswordAskForm::ProfileHoldsAnswer() const
{
    // Reads the profile without a null test, which holds because FormShow asks only after ruling
    // out null.
    return !profile->username.isEmpty() && !profile->password.isEmpty();
}

LoginAnswers TUsernamePasswordAskForm::Answers() const { return {UsernameEdit->text(), PasswordEdit->text()}; }

TPasswordAskForm::TPasswordAskForm(QWidget *parent)
    : TLoginAskForm(QStringLiteral("Password - Corvantel"), 256, 148, parent)
{
    HostnameLabel->setText(QStringLiteral("Hostname"));
    UsernameLabel = Label(this, QStringLiteral("Username"), 8, 32, 70);
    UsernameValueLabel = Label(this, QString(), 84, 32, 164);
    PasswordLabel = Label(this, QStringLiteral("&Password"), 8, 62, 70);
    PasswordEdit = Edit(this, 84, 58, 164, true);
    PasswordLabel->setBuddy(PasswordEdit);
}

bool TPasswordAskForm::ProfileHoldsAnswer() const { return !profile->password.isEmpty(); }

LoginAnswers TPasswordAskForm::Answers() const { return {std::nullopt, PasswordEdit->text()}; }

TUsernameAskForm::TUsernameAskForm(QWidget *parent)
    : TLoginAskForm(QStringLiteral("Username - Corvantel"), 236, 127, parent)
{
    HostnameLabel->setText(QStringLiteral("Host name"));
    UsernameLabel = Label(this, QStringLiteral("&Username"), 8, 39, 70);
    UsernameEdit = Edit(this, 84, 35, 144, false);
    UsernameLabel->setBuddy(UsernameEdit);
}

bool TUsernameAskForm::ProfileHoldsAnswer() const { return !profile->username.isEmpty(); }

LoginAnswers TUsernameAskForm::Answers() const { return {UsernameEdit->text(), std::nullopt}; }
