/*
 * Shows the host key questions and returns the user's choice as the dialog result: do not connect,
 * connect once, or connect and save the key. The base form owns the buttons and a details panel
 * that lies below the visible area until the Details button makes the form taller. The two derived
 * forms add only their warning texts, captions and tool tips. On each show the form is first
 * fitted to its texts, then folded up and given its focus, so the captions and the details have to
 * be filled in before it is shown.
 */
#include "session/forms/frmSSHHostKey.h"

#include "session/forms/ModalResult.h"
#include "session/forms/PlainText.h"
#include "session/forms/TextFit.h"
#include "session/forms/frmLoginAsk.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace {

// Holds the five rows of the panel: the last starts at 152 and is 21 high, which ends at 173 and
// leaves 16 below it. DetailsBtnClick adds and removes exactly this height.
constexpr int DetailsHeight = 189;
constexpr int Gap = 8;
constexpr int LabelWidth = 110;

// Makes one caption and its read-only value. On a panel 464 wide the edit starts at 126 and is 328
// wide, leaving 10 at the right. The value reads "<error>" until the caller sets it, so a detail
// that was not filled in shows.
QLineEdit *DetailEdit(QWidget *panel, const QString &caption, int top, const QString &name)
{
    auto *label = new QLabel(caption, panel);
    label->setGeometry(Gap, top + 4, LabelWidth, 13);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto *edit = new QLineEdit(QStringLiteral("<error>"), panel);
    edit->setObjectName(name);
    edit->setGeometry(2 * Gap + LabelWidth, top, panel->width() - 2 * Gap - LabelWidth - 10, 21);
    edit->setReadOnly(true);
    QPalette palette = edit->palette();
    // The button colour as background marks the field as one that cannot be typed in, while its
    // text can still be selected and copied.
    palette.setColor(QPalette::Base, palette.color(QPalette::Button));
    edit->setPalette(palette);
    // Reached by mouse only, so Tab does not stop at every row; the constructor makes one
    // exception.
    edit->setFocusPolicy(Qt::ClickFocus);
    label->setBuddy(edit);
    return edit;
}

} // namespace

THostKeyForm::THostKeyForm(const QString &caption, int width, int height, const QString &detailsCaption,
                           int buttonTop, QWidget *parent)
    : QDialog(parent), detailsCaption(detailsCaption)
{
    SetUpPromptDialog(this, caption, width, height);
    DoNotConnectBtn = new QPushButton(QStringLiteral("Do &not connect"), this);
    ConnectBtn = new QPushButton(QStringLiteral("&Connect"), this);
    const int gap = 8;
    // Three equal buttons with four gaps: for a width of 464, (464 - 32) / 3 = 144, which puts
    // them at x 8, 160 and 312. The Details button takes the first column, one row lower.
    const int third = (width - 4 * gap) / 3;
    DoNotConnectBtn->setGeometry(gap, buttonTop, third, 25);
    ConnectBtn->setGeometry(2 * gap + third, buttonTop, third, 25);
    ConnectSaveBtn = new QPushButton(this);
    ConnectSaveBtn->setGeometry(3 * gap + 2 * third, buttonTop, third, 25);
    DetailsBtn = new QPushButton(detailsCaption, this);
    DetailsBtn->setGeometry(gap, buttonTop + 31, third, 25);
    // Enter picks the refusal unless another button has the focus.
    DoNotConnectBtn->setDefault(true);

    DetailsPanel = new QWidget(this);
    // The panel starts right at the form's lower edge, so it lies outside the form until the form
    // grows.
    DetailsPanel->setGeometry(0, height, width, DetailsHeight);
    HostnameEdit = DetailEdit(DetailsPanel, QStringLiteral("Host name"), 8, QStringLiteral("HostnameEdit"));
    KeyTypeEdit = DetailEdit(DetailsPanel, QStringLiteral("Key type"), 44, QStringLiteral("KeyTypeEdit"));
    KeyLengthEdit = DetailEdit(DetailsPanel, QStringLiteral("Key length"), 80, QStringLiteral("KeyLengthEdit"));
    MD5KeyFingerprintEdit =
        DetailEdit(DetailsPanel, QStringLiteral("MD5 key fingerprint"), 116, QStringLiteral("MD5KeyFingerprintEdit"));
    SHA256KeyFingerprintEdit = DetailEdit(DetailsPanel, QStringLiteral("SHA-256 key fingerprint"), 152,
                                          QStringLiteral("SHA256KeyFingerprintEdit"));
    // Gives the opened details a single Tab stop.
    KeyTypeEdit->setFocusPolicy(Qt::StrongFocus);
    DetailsPanel->hide();

    connect(DoNotConnectBtn, &QPushButton::clicked, this, &THostKeyForm::DoNotConnectBtnClick);
    connect(ConnectBtn, &QPushButton::clicked, this, &THostKeyForm::ConnectBtnClick);
    connect(ConnectSaveBtn, &QPushButton::clicked, this, &THostKeyForm::ConnectSaveBtnClick);
    connect(DetailsBtn, &QPushButton::clicked, this, &THostKeyForm::DetailsBtnClick);
}

void THostKeyForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    FormShow();
}

void THostKeyForm::FormShow()
{
    // Fitting waits until the show because the derived constructors set their captions after the
    // base one has run, and the details arrive later still.
    FitToText();
    // A form shown again with its details open is folded back to its short height.
    if (DetailsPanel->isVisible())
        DetailsBtnClick();
    DoNotConnectBtn->setFocus();
}

// Measures first, then places: the widest caption sets one width for all buttons, the widest label
// sets the label column, and the edits take the rest. The form never gets narrower, so calling
// this again with the same texts leaves it as it is.
void THostKeyForm::FitToText()
{
    // The form was sized for another system's font: with the desktop's, the
    // three buttons' captions, the details' labels or a fingerprint may need
    // more room, and then the form grows to hold them.
    int buttonWidth = 0;
    for (QPushButton *button : {DoNotConnectBtn, ConnectBtn, ConnectSaveBtn, DetailsBtn})
        buttonWidth = std::max(buttonWidth, button->sizeHint().width());
    const QList<QLabel *> labels = DetailsPanel->findChildren<QLabel *>();
    const QList<QLineEdit *> edits = DetailsPanel->findChildren<QLineEdit *>();
    int labelWidth = LabelWidth;
    for (QLabel *label : labels)
        labelWidth = std::max(labelWidth, label->sizeHint().width());
    int editWidth = 0;
    // A host name wider than half the work area scrolls in its edit.
    for (QLineEdit *edit : edits)
        editWidth = std::max(editWidth, edit == HostnameEdit
                                            ? std::min(EditWidthForText(edit), WindowRoom(this).width() / 2)
                                            : EditWidthForText(edit));
    // Whatever the texts ask for, the label column, the edit and the margins together stay within
    // the work area; a longer value scrolls in its edit.
    editWidth = std::min(editWidth, WindowRoom(this).width() - 2 * Gap - labelWidth - 10);
    const int oldWidth = width();
    // The larger of the present width, the button row and the details row wins. With captions 160
    // wide the buttons need 32 + 480 = 512, so a form of 464 grows by 48 and each button becomes
    // 160 wide.
    const int newWidth =
        std::max({oldWidth, 4 * Gap + 3 * buttonWidth, 2 * Gap + labelWidth + editWidth + 10});
    const int grow = newWidth - oldWidth;

    const int third = std::max(DoNotConnectBtn->width(), (newWidth - 4 * Gap) / 3);
    DoNotConnectBtn->setGeometry(Gap, DoNotConnectBtn->y(), third, DoNotConnectBtn->height());
    ConnectBtn->setGeometry(2 * Gap + third, ConnectBtn->y(), third, ConnectBtn->height());
    ConnectSaveBtn->setGeometry(3 * Gap + 2 * third, ConnectSaveBtn->y(), third, ConnectSaveBtn->height());
    DetailsBtn->setGeometry(Gap, DetailsBtn->y(), third, DetailsBtn->height());
    if (grow > 0) {
        // Only direct children reaching to within 16 pixels of the old right edge are stretched.
        // The mismatch text ends at 8 + 448 = 456, past 464 - 16 = 448, so it qualifies. Buttons
        // and the panel are left out because they are placed separately.
        setFixedSize(newWidth, height());
        // The texts that run across the form stretch with it.
        for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (child != DetailsPanel && !qobject_cast<QPushButton *>(child) &&
                child->x() + child->width() >= oldWidth - 16)
                child->resize(child->width() + grow, child->height());
    }
    // Done even when the form did not grow, since a wider label column alone already moves the
    // edits.
    DetailsPanel->resize(newWidth, DetailsPanel->height());
    for (QLabel *label : labels)
        label->setGeometry(Gap, label->y(), labelWidth, label->height());
    for (QLineEdit *edit : edits)
        edit->setGeometry(2 * Gap + labelWidth, edit->y(), newWidth - 2 * Gap - labelWidth - 10, edit->height());
}

void THostKeyForm::DetailsBtnClick()
{
    // isHidden() asks about the panel's own state, so it gives the right answer even while the
    // form itself is not on screen.
    if (DetailsPanel->isHidden()) {
        setFixedSize(width(), height() + DetailsHeight);
        // The form has to grow first, as the position is worked out from the new height: 170
        // becomes 359, and the panel lands at 170, just under the buttons.
        DetailsPanel->move(0, height() - DetailsHeight);
        DetailsPanel->show();
        DetailsBtn->setText(QStringLiteral("No &Details"));
    } else {
        DetailsPanel->hide();
        setFixedSize(width(), height() - DetailsHeight);
        DetailsBtn->setText(detailsCaption);
    }
}

// A hidden panel is left out of the tab order by the toolkit itself, so
// the focus never lands in it; these stay for the form's event names.
void THostKeyForm::DetailsBtnExit() {}
void THostKeyForm::DoNotConnectBtnExit() {}

// Each answer closes the form with its own result value, and saving the key is left to the caller.
void THostKeyForm::DoNotConnectBtnClick() { done(DoNotConnect); }
void THostKeyForm::ConnectBtnClick() { done(Connect); }
void THostKeyForm::ConnectSaveBtnClick() { done(ConnectSave); }

// Escape is "Do not connect", the cancel button.
void THostKeyForm::keyPressEvent(QKeyEvent *event)
{
    // Caught here because QDialog would send Escape to reject(), which reports mrCancel instead of
    // the DoNotConnect result that the button gives.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        DoNotConnectBtn->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The close box.
void THostKeyForm::reject() { done(ModalResult::mrCancel); }

TSSHMismatchedHostForm::TSSHMismatchedHostForm(QWidget *parent)
    : THostKeyForm(QStringLiteral("Host key does not match trusted copy - Corvantel"), 464, 170,
                   QStringLiteral("New key &Details >>"), 108, parent)
{
    KeyMismatchLabel = new QLabel(
        QStringLiteral("WARNING : The host key in Corvantel's database of known hosts DOES NOT MATCH the key just "
                       "sent by this host.  This could mean somebody is attempting to eavesdrop on your connection "
                       "right now, or it could mean that the host's host key has recently changed."),
        this);
    KeyMismatchLabel->setGeometry(8, 6, 448, 56);
    KeyMismatchLabel->setAlignment(Qt::AlignCenter);
    KeyMismatchLabel->setWordWrap(true);
    DoNotConnectLabel = new QLabel(QStringLiteral("DO NOT CONNECT UNLESS YOU HAVE CONTACTED THE HOST'S "
                                                  "ADMINISTRATOR, AND ARE SURE THAT THE HOST'S KEY HAS CHANGED"),
                                   this);
    DoNotConnectLabel->setGeometry(8, 66, 448, 36);
    DoNotConnectLabel->setAlignment(Qt::AlignCenter);
    DoNotConnectLabel->setWordWrap(true);
    // Changes a copy of the label's palette, so the red stays with this one label.
    QPalette palette = DoNotConnectLabel->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    DoNotConnectLabel->setPalette(palette);
    // The mismatch dialog has a dialog border of its own.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    // The base leaves this button without a caption, so each derived form has to name what gets
    // saved.
    ConnectSaveBtn->setText(QStringLiteral("Connect and &save new key"));
    DoNotConnectBtn->setToolTip(QStringLiteral("Do not proceed with the connection. If you're not sure, select this!"));
    ConnectBtn->setToolTip(QStringLiteral("Proceed with the connection, but don't save the new details"));
    ConnectSaveBtn->setToolTip(
        QStringLiteral("Proceed with the connection and save the new details for future connections"));
}

// The milder question for a host with no stored key: the same buttons and details, but one text,
// so the buttons start at 58 instead of 108 and the form is 122 high.
TSSHUnknownHostForm::TSSHUnknownHostForm(QWidget *parent)
    : THostKeyForm(QStringLiteral("Host key not found - Corvantel"), 463, 122, QStringLiteral("&Details >>"), 58,
                   parent)
{
    KeyNotFoundLabel = new QLabel(QStringLiteral("The host's host key has not been found in the database of known "
                                                 "hosts.  Are you certain you wish to connect to this host?"),
                                  this);
    KeyNotFoundLabel->setGeometry(8, 8, 447, 42);
    KeyNotFoundLabel->setAlignment(Qt::AlignCenter);
    KeyNotFoundLabel->setWordWrap(true);
    ConnectSaveBtn->setText(QStringLiteral("Connect and &save host key"));
    DoNotConnectBtn->setToolTip(QStringLiteral("Don't proceed with the connection"));
    ConnectBtn->setToolTip(QStringLiteral("Proceed with the connection, but don't save the details for future "
                                          "connections"));
    ConnectSaveBtn->setToolTip(
        QStringLiteral("Proceed with the connection and save the details for future connections"));
}
