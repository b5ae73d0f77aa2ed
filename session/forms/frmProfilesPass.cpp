/*
 * Asks for the profiles password and returns mrOk or mrCancel; the caller reads the password from
 * the edit, as nothing is checked here. The Cancel button and Escape first ask whether to give up,
 * and a Yes requests the program's end before the dialog closes, whereas the close box closes it
 * directly. What ending the program and opening help mean is held in two replaceable functions
 * shared by all instances of the dialog.
 */
#include "session/forms/frmProfilesPass.h"

#include "session/forms/ModalResult.h"
#include "session/forms/SessionHost.h"
#include "session/forms/frmLoginAsk.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>

#include <algorithm>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

using namespace ModalResult;

namespace {

// The zero timer puts the quit off until control is back in an event loop, so CancelBtnClick can
// still go on to done(). An empty function may be installed as well, since the caller tests it
// first.
std::function<void()> &Terminate()
{
    static std::function<void()> terminate = [] {
        // Like a posted quit request: the modal loop ends first.
        QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
    };
    return terminate;
}

// The session host is looked up when help is asked for, not when this function is set up.
std::function<void(const QString &)> &Help()
{
    static std::function<void(const QString &)> help = [](const QString &topic) { SessionHost().ShowHelpTopic(topic); };
    return help;
}

} // namespace

void TProfilesPassForm::SetTerminateRequest(std::function<void()> terminate) { Terminate() = std::move(terminate); }
void TProfilesPassForm::SetHelpHandler(std::function<void(const QString &)> help) { Help() = std::move(help); }

TProfilesPassForm::TProfilesPassForm(QWidget *parent) : QDialog(parent)
{
    SetUpPromptDialog(this, QStringLiteral("Connection profiles password - Corvantel"), 364, 106);
    PasswordLabel = new QLabel(QStringLiteral("Connection profiles &password"), this);
    PasswordLabel->setGeometry(12, 16, 160, 13);
    PasswordEdit = new QLineEdit(this);
    PasswordEdit->setGeometry(176, 12, 176, 21);
    PasswordEdit->setEchoMode(QLineEdit::Password);
    PasswordLabel->setBuddy(PasswordEdit);
    OKBtn = new QPushButton(QStringLiteral("OK"), this);
    OKBtn->setGeometry(196, 68, 75, 25);
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setGeometry(277, 68, 75, 25);
    connect(OKBtn, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(CancelBtn, &QPushButton::clicked, this, &TProfilesPassForm::CancelBtnClick);
    // The label takes what its text needs in the font the desktop gives
    // it; the field and the buttons move over and the form grows.
    const QSize label = PasswordLabel->sizeHint();
    PasswordLabel->resize(std::max(PasswordLabel->width(), label.width()), std::max(PasswordLabel->height(), label.height()));
    // right() is the last pixel inside the label, x + width - 1. At the designed width of 160 that
    // gives 171 + 4 - 176 = -1, so nothing moves; a label 180 wide gives 19, and the field, both
    // buttons and the form's width all shift by that much.
    const int grow = std::max(0, PasswordLabel->geometry().right() + 4 - PasswordEdit->x());
    if (grow > 0) {
        for (QWidget *w : {static_cast<QWidget *>(PasswordEdit), static_cast<QWidget *>(OKBtn), static_cast<QWidget *>(CancelBtn)})
            w->move(w->x() + grow, w->y());
        setFixedSize(width() + grow, height());
    }
}

void TProfilesPassForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    FormShow();
    FormActivate();
}

// Activation puts the focus back in the password field, for instance when the user returns from
// another window.
bool TProfilesPassForm::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate)
        FormActivate();
    // The toolkit's own help handling never runs for this dialog.
    if (event->type() == QEvent::WhatsThis || event->type() == QEvent::QueryWhatsThis) {
        FormHelp();
        return true;
    }
    return QDialog::event(event);
}

// Each show starts with an empty field, so a dialog used again does not offer the previous entry.
void TProfilesPassForm::FormShow() { PasswordEdit->clear(); }

void TProfilesPassForm::FormActivate() { PasswordEdit->setFocus(); }

void TProfilesPassForm::CancelBtnClick()
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Corvantel - Cannot continue without password"),
                    QStringLiteral("Corvantel cannot continue without your profiles password.  Are you sure you'd "
                                   "like to cancel this dialog?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    // Escape in the question counts as No and leads back to the password dialog.
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes)
        return;
    // The request comes before done(), so an installed function that acts at once runs while this
    // dialog is still open.
    if (Terminate())
        Terminate()();
    done(mrCancel);
}

void TProfilesPassForm::FormHelp()
{
    if (Help())
        Help()(QStringLiteral("prof-password"));
}

// Help opens when F1 is released, not when it is pressed; the event then still goes on to QDialog.
void TProfilesPassForm::FormKeyUp(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F1)
        FormHelp();
}

// Escape is the Cancel button's, with its question.
void TProfilesPassForm::keyPressEvent(QKeyEvent *event)
{
    // QDialog would turn Escape into reject(), which closes without asking, so the key is caught
    // here and sent through the button. With a modifier held it goes the normal way.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        CancelBtn->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TProfilesPassForm::keyReleaseEvent(QKeyEvent *event)
{
    FormKeyUp(event);
    QDialog::keyReleaseEvent(event);
}

// The close box ends the dialog without the question.
void TProfilesPassForm::reject() { done(mrCancel); }
