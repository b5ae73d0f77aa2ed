/*
 * Runs the command that changes or removes the pass phrase of the profiles file. The dialog only
 * gathers three texts; ChangeConnectionProfilesPassword does the checking and storing once it has
 * closed. The command first tries the built-in pass phrase to learn whether an old password must
 * be asked for, then proves the old one by loading the file with it. Under the profiles lock it
 * loads the file again, saves it under the new pass phrase, and only then makes that phrase the
 * current one. A failed check ends the command, so the user starts again from the menu.
 */
#include "ui/frmChangeProfilesPassword.h"

#include "core/Profile.h"
#include "core/Profiles.h"
#include "session/forms/Interactorgui.h"
#include "ui/DialogButtons.h"
#include "ui/frmMain.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QString Overwritten = QString(25, QLatin1Char('X'));

QLineEdit *PasswordField(QWidget *parent, const char *name)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    // Password echo also refuses copying and dragging the text out.
    edit->setEchoMode(QLineEdit::Password);
    edit->setMaxLength(int(MaxProfileStringCount) - 1);
    return edit;
}

// Without a main window there is nothing to show the help in, and the request is dropped.
void ShowHelp()
{
    if (MainForm)
        MainForm->ShowHelpTopic(QStringLiteral("prof-password"));
}

void Tell(QWidget *owner, QMessageBox::Icon icon, const QString &caption, const QString &text)
{
    QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
    box.exec();
}

// Owns one profile tree through every early return of the command. A tree may have only one
// TreeOwner, because the destructor frees it. Reset takes over the new tree after freeing the old,
// so it must not be given the tree it already holds.
struct TreeOwner {
    _conprofile *tree = nullptr;
    ~TreeOwner() { FreeProfiles(tree); }
    void Reset(_conprofile *other)
    {
        FreeProfiles(tree);
        tree = other;
    }
};

// The texts read from the form, overwritten when the command ends.
struct Secret {
    QString text;
    ~Secret() { text.fill(QLatin1Char('X')); }
};

} // namespace

TChangeProfilesPasswordForm::TChangeProfilesPasswordForm(QWidget *owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("Change connection profiles password - Corvantel"));
    OldPasswordEdit = PasswordField(this, "OldPasswordEdit");
    NewPasswordEdit = PasswordField(this, "NewPasswordEdit");
    ConfirmNewPasswordEdit = PasswordField(this, "ConfirmNewPasswordEdit");
    OldPasswordLabel = new QLabel(QStringLiteral("&Old password"), this);
    OldPasswordLabel->setBuddy(OldPasswordEdit);
    auto *newLabel = new QLabel(QStringLiteral("&New password"), this);
    newLabel->setBuddy(NewPasswordEdit);
    auto *confirmLabel = new QLabel(QStringLiteral("&Confirm new password"), this);
    confirmLabel->setBuddy(ConfirmNewPasswordEdit);
    auto *grid = new QGridLayout;
    grid->addWidget(OldPasswordLabel, 0, 0);
    grid->addWidget(OldPasswordEdit, 0, 1);
    grid->addWidget(newLabel, 1, 0);
    grid->addWidget(NewPasswordEdit, 1, 1);
    grid->addWidget(confirmLabel, 2, 0);
    grid->addWidget(ConfirmNewPasswordEdit, 2, 1);

    // The two button members are still null here and are filled by this call, so it has to come
    // before the connect that uses OKBtn.
    QHBoxLayout *buttons = OkCancelRow(this, OKBtn, CancelBtn);
    HelpBtn = NamedButton(this, "HelpBtn", QStringLiteral("&Help"));
    buttons->addWidget(HelpBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);

    // OK accepts whatever was typed. The old password, the confirmation and a blank new password
    // are dealt with after exec returns.
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(HelpBtn, &QPushButton::clicked, this, [] { ShowHelp(); });
}

void TChangeProfilesPasswordForm::SetOldPasswordEnabled(bool enabled)
{
    OldPasswordEdit->setEnabled(enabled);
    OldPasswordLabel->setEnabled(enabled);
    // Coloured as a button face while there is no old password to give.
    QPalette colours = QPalette();
    // All three colour groups get the button colour of the active one, so the field looks the same
    // whether or not the window is active. When enabled is true the loop is skipped and the
    // application's default palette is put back.
    if (!enabled)
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            colours.setColor(group, QPalette::Base, colours.color(QPalette::Active, QPalette::Button));
    OldPasswordEdit->setPalette(colours);
}

void TChangeProfilesPasswordForm::ClearFields()
{
    for (QLineEdit *edit : {OldPasswordEdit, NewPasswordEdit, ConfirmNewPasswordEdit}) {
        edit->setText(Overwritten);
        edit->clear();
    }
}

// Empties the fields on showing, so text set before the form is shown does not survive. Focus goes
// to the first field that can take input, which is the new password when the old one is disabled.
void TChangeProfilesPasswordForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    ClearFields();
    (OldPasswordEdit->isEnabled() ? OldPasswordEdit : NewPasswordEdit)->setFocus();
}

void TChangeProfilesPasswordForm::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F1)
        ShowHelp();
    else
        QDialog::keyReleaseEvent(event);
}

void ChangeConnectionProfilesPassword(QWidget *owner, Interactor *interactor)
{
    const QString builtIn = DefaultProfilesPassphrase();
    // Without a file there is no password of the user's yet.
    const bool fileExists = CurrentProfilesFileState().exists;
    TreeOwner tree;
    // Both ways of getting a tree tell the next line the same thing: the file opened with the
    // built-in phrase, or there is no file and a new root stands in for it. Only a null tree means
    // that the user has to give a password.
    tree.Reset(fileExists ? LoadProfiles(interactor, builtIn) : NewProfile(true));
    const bool hasPassword = tree.tree == nullptr;

    TChangeProfilesPasswordForm form(owner);
    form.SetOldPasswordEnabled(hasPassword);
    const bool confirmed = form.exec() == QDialog::Accepted;
    // The texts are taken before ClearFields empties the fields, and this happens on Cancel too,
    // so the fields are emptied whichever way the dialog ended.
    Secret oldText{form.OldPasswordEdit->text()}, newText{form.NewPasswordEdit->text()},
        confirmText{form.ConfirmNewPasswordEdit->text()};
    form.ClearFields();
    if (!confirmed)
        return;

    const QString opening = hasPassword ? oldText.text : builtIn;
    if (hasPassword) {
        // The old password is not compared with anything: it is right when the file loads with it.
        tree.Reset(LoadProfiles(interactor, opening));
        if (!tree.tree) {
            Tell(owner, QMessageBox::Warning, QStringLiteral("Old password incorrect - Corvantel"),
                 QStringLiteral("The 'old' password entered was incorrect.  Please try again."));
            return;
        }
    }
    if (confirmText.text != newText.text) {
        Tell(owner, QMessageBox::Warning, QStringLiteral("Passwords do not match - Corvantel"),
             QStringLiteral("The new password and its confirmation do not match.  Please try again."));
        return;
    }
    // Two blank fields pass the comparison above, so a blank new password arrives here as a
    // request to go back to the built-in phrase. Any answer but Yes, closing the box included,
    // leaves everything unchanged.
    const bool removing = newText.text.isEmpty();
    if (removing) {
        QMessageBox ask(QMessageBox::Question, QStringLiteral("Remove Password? - Corvantel"),
                        QStringLiteral("The new password you have entered is blank.  Would you like to remove the "
                                       "password from the connection profiles?  Without one, your profiles (saved "
                                       "passwords included) are protected only by a pass phrase that every copy of "
                                       "Corvantel knows."),
                        QMessageBox::Yes | QMessageBox::No, owner);
        if (ask.exec() != QMessageBox::Yes)
            return;
    }
    const QString target = removing ? builtIn : newText.text;

    bool saved = false;
    {
        // The tree stored is the one in the file now: another copy may have
        // saved while the dialog was open. Nobody saves in between.
        ProfilesLock lock(interactor);
        if (!lock.Locked())
            return;
        // Loading again with the same phrase also notices a password changed elsewhere since the
        // first load: the tree is then null and nothing is written. If there is no file at this
        // point, the tree from before the dialog is the one saved.
        if (CurrentProfilesFileState().exists) {
            tree.Reset(LoadProfiles(interactor, opening));
            if (!tree.tree) {
                Tell(owner, QMessageBox::Warning, QStringLiteral("Old password incorrect - Corvantel"),
                     QStringLiteral("The 'old' password entered was incorrect.  Please try again."));
                return;
            }
        }
        saved = SaveProfiles(interactor, tree.tree, tree.tree, nullptr, target);
    }
    // A failed save has been reported; the file and the pass phrase in use
    // stay as they were.
    if (!saved)
        return;
    // Set only after the save, so that the phrase in use keeps matching the file. The lock's block
    // has ended by now, so it is not held while the closing message waits for the user.
    SetProfilesPassword(target);
    if (removing)
        Tell(owner, QMessageBox::Information, QStringLiteral("Password removed - Corvantel"),
             QStringLiteral("The connection profiles password was succesfully removed."));
    else
        Tell(owner, QMessageBox::Information, QStringLiteral("Password changed - Corvantel"),
             QStringLiteral("The connection profiles password was succesfully changed."));
}

void TMainForm::ToolsChangeConnectionProfilesPasswordItemClick()
{
    ChangeConnectionProfilesPassword(this, MainInteractor);
}
