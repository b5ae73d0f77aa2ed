/*
 * Tells the user why a connection has ended and hands back, as a modal result, whether to
 * reconnect. Show builds the dialog, lets first the headline and then the reason enlarge it, and
 * runs it; the buttons, Escape and closing the window all end it through done. The positions set
 * in the constructor are only a start: both setters push the widgets below them down by the height
 * they gain.
 */
#include "session/forms/frmConClose.h"

#include "session/forms/ModalResult.h"
#include "session/forms/PlainText.h"
#include "session/forms/frmLoginAsk.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <algorithm>

using namespace ModalResult;

TConCloseForm::TConCloseForm(QWidget *owner) : QDialog(owner)
{
    SetUpPromptDialog(this, QStringLiteral("Connection closed - Corvantel"), 449, 101);
    ConClosedLabel = new QLabel(
        QStringLiteral("The connection to the remote host has been closed for the following reason:"), this);
    ConClosedLabel->setWordWrap(true);
    ConClosedLabel->setTextFormat(Qt::PlainText);
    ConClosedLabel->setGeometry(64, 10, 367, QFontMetrics(font()).height());
    ReasonLabel = new PlainTextView(this);
    ReasonLabel->SetText(QStringLiteral("<error>"));
    ReasonLabel->setGeometry(64, 32, 367, 2 * QFontMetrics(font()).height());
    OKBtn = new QPushButton(QStringLiteral("OK"), this);
    OKBtn->setGeometry(275, 68, 75, 25);
    OKBtn->setDefault(true);
    ReconnectBtn = new QPushButton(QStringLiteral("&Reconnect"), this);
    ReconnectBtn->setGeometry(356, 68, 75, 25);
    connect(OKBtn, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(ReconnectBtn, &QPushButton::clicked, this, [this] { done(mrRetry); });
}

void TConCloseForm::SetHeadline(const QString &text)
{
    const QFontMetrics metrics = ConClosedLabel->fontMetrics();
    const int h = ConClosedLabel->height();
    const int l = ConClosedLabel->width();
    // Label, lower widgets and dialog move by the same amount, so the gaps between them stay as
    // laid out.
    const auto grow = [this](int by) {
        ConClosedLabel->resize(ConClosedLabel->width(), ConClosedLabel->height() + by);
        for (QWidget *below : {static_cast<QWidget *>(ReasonLabel), static_cast<QWidget *>(OKBtn),
                               static_cast<QWidget *>(ReconnectBtn)})
            below->move(below->x(), below->y() + by);
        setFixedSize(width(), height() + by);
    };
    // The headline names the window, which a host can name at any length:
    // it takes a quarter of the work area at most.
    const int lines = std::max(1, WindowRoom(this).height() / 4 / std::max(1, h));
    QString shown = text;
    // Wrapping at words leaves line ends unused, hence the cut to three quarters: with 15 lines of
    // 367 pixels the limit is 5505 and the shortened text at most 4128 wide.
    if (metrics.horizontalAdvance(text) > lines * l)
        shown = metrics.elidedText(text, Qt::ElideMiddle, lines * l * 3 / 4);
    ConClosedLabel->setText(BreakLongWords(shown, metrics, l));
    int w = metrics.horizontalAdvance(shown);
    // One line is there already: a text 800 wide grows the label twice (800, 433, then 66 fits).
    while (w > l) {
        grow(h);
        w -= l;
    }
    // Wrapped at its words, a text can take more lines than its width says.
    const int more = ConClosedLabel->heightForWidth(l) - ConClosedLabel->height();
    if (more > h / 2)
        grow(more);
}

void TConCloseForm::SetReason(const QString &text)
{
    ReasonLabel->SetText(text);
    // What the dialog needs besides the reason, with the lines the headline added; so SetHeadline
    // has to come first. At 101 high with a reason of 32, rest is 69, and a reason needing 80 adds
    // 48 if the work area has room.
    const int rest = height() - ReasonLabel->height();
    const int needed = std::min(ReasonLabel->heightForWidth(ReasonLabel->width()), WindowRoom(this).height() - rest);
    const int extra = needed - ReasonLabel->height();
    if (extra <= 0)
        return;
    ReasonLabel->resize(ReasonLabel->width(), needed);
    for (QWidget *below : {static_cast<QWidget *>(OKBtn), static_cast<QWidget *>(ReconnectBtn)})
        below->move(below->x(), below->y() + extra);
    setFixedSize(width(), height() + extra);
}

void TConCloseForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    FormShow();
}

void TConCloseForm::FormShow() { QApplication::beep(); }

// Escape means OK, as Enter does.
void TConCloseForm::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        OKBtn->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

// QDialog brings a close from the window frame here; Escape is caught in keyPressEvent and gives
// mrOk instead.
void TConCloseForm::reject() { done(mrCancel); }

int TConCloseForm::Show(QWidget *owner, const QString &headline, const QString &reason)
{
    // On the heap: the owner may go while the dialog is open, and takes its
    // children with it.
    QPointer<TConCloseForm> form = new TConCloseForm(owner);
    form->SetHeadline(headline);
    form->SetReason(reason);
    const int result = form->exec();
    // Null when the owner deleted the form during exec; there is nothing left to delete then.
    if (!form)
        return mrCancel;
    delete form;
    return result;
}
