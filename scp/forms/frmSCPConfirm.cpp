/*
 * Builds two modal-style questions whose answers are dialog result codes from ReplaceResult, so a
 * caller reads the choice from the dialog's result. The delete question gets its text in its
 * constructor, while the replace question is built with blank details that SetDetails fills in
 * before it is shown. Both put the text with a file name into a bounded view, then grow to fit
 * that text in showEvent, when the texts are known.
 */
#include "scp/forms/frmSCPConfirm.h"

#include "scp/Scpremote.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A view for a text with a file name in it, as wide as the dialog was
// designed, at most half the work area high.
PlainTextView *NameView(QWidget *dialog, int width)
{
    auto *view = new PlainTextView(dialog);
    view->SetPreferredWidth(width);
    // A long name may use half the available height, e.g. 450 of 900 pixels. The outer max keeps
    // this limit from falling below the view's own minimum on a very small screen.
    view->setMaximumHeight(std::max(view->minimumSizeHint().height(), WindowRoom(dialog->parentWidget()).height() / 2));
    return view;
}

// The dialog as tall as its texts need at its width.
void FitHeight(QDialog *dialog)
{
    // Activating the layout first makes the height below reflect the current texts. The dialog
    // only grows: at 101 pixels tall, a need of 160 gives 160 and a need of 90 leaves 101, while
    // the available height caps the result.
    QLayout *layout = dialog->layout();
    layout->activate();
    const int height = std::min(layout->totalHeightForWidth(dialog->width()), WindowRoom(dialog->parentWidget()).height());
    if (height > dialog->height())
        dialog->resize(dialog->width(), height);
}

} // namespace

// With fewer than two captions the single entry is named; from two on only the count is given, so
// three captions ask about "these 3 items". An empty list is tolerated, since value(0) then yields
// an empty name. Closing the window or pressing Escape counts as No through reject().
TSCPDeleteConfirmForm::TSCPDeleteConfirmForm(QWidget *owner, const QStringList &captions) : QDialog(owner)
{
    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    resize(411, 101);
    // 24 pixels narrower than the dialog's 411; the replace dialog keeps the same difference with
    // 394 of 418.
    AreYouSureLabel = NameView(this, 387);
    YesBtn = new QPushButton(QStringLiteral("&Yes"), this);
    NoBtn = new QPushButton(QStringLiteral("&No"), this);
    YesBtn->setDefault(true);
    connect(YesBtn, &QPushButton::clicked, this, [this] { done(ReplaceResult::Yes); });
    connect(NoBtn, &QPushButton::clicked, this, [this] { done(ReplaceResult::No); });
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(YesBtn);
    buttons->addWidget(NoBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(AreYouSureLabel);
    layout->addLayout(buttons);
    if (captions.size() < 2) {
        setWindowTitle(QStringLiteral("Confirm File Delete"));
        AreYouSureLabel->SetText(QStringLiteral("Are you sure you want to delete '") + captions.value(0) +
                                 QStringLiteral("'?"));
    } else {
        setWindowTitle(QStringLiteral("Confirm Multiple File Delete"));
        AreYouSureLabel->SetText(QStringLiteral("Are you sure you want to delete these %1 items?").arg(captions.size()));
    }
}

void TSCPDeleteConfirmForm::showEvent(QShowEvent *event)
{
    FitHeight(this);
    QDialog::showEvent(event);
}

// Each button ends the dialog with its own code, and Escape or closing the window gives Cancel,
// not No. The overwrite check box ends nothing; its state has to be read separately from the
// result.
TSCPFileReplaceForm::TSCPFileReplaceForm(QWidget *owner) : QDialog(owner)
{
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Confirm File Replace - Corvantel"));
    resize(418, 247);
    FileNamedLabel = NameView(this, 394);
    ExistingImage = new QLabel(this);
    ExistingImage->setFixedSize(32, 32);
    ExistingSizeLabel = new QLabel(this);
    ExistingModifiedLabel = new QLabel(this);
    NewImage = new QLabel(this);
    NewImage->setFixedSize(32, 32);
    NewSizeLabel = new QLabel(this);
    NewModifiedLabel = new QLabel(this);
    YesBtn = new QPushButton(QStringLiteral("&Yes"), this);
    YesToAllBtn = new QPushButton(QStringLiteral("Yes to &All"), this);
    NoBtn = new QPushButton(QStringLiteral("&No"), this);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    FileOverwriteCheck = new QCheckBox(QStringLiteral("Always &overwrite files"), this);
    YesBtn->setDefault(true);
    connect(YesBtn, &QPushButton::clicked, this, [this] { done(ReplaceResult::Yes); });
    connect(YesToAllBtn, &QPushButton::clicked, this, [this] { done(ReplaceResult::YesToAll); });
    connect(NoBtn, &QPushButton::clicked, this, [this] { done(ReplaceResult::No); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(ReplaceResult::Cancel); });

    auto *grid = new QGridLayout;
    // Each image spans the two rows that hold its file's size and date.
    grid->addWidget(ExistingImage, 0, 0, 2, 1);
    grid->addWidget(ExistingSizeLabel, 0, 1);
    grid->addWidget(ExistingModifiedLabel, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("with this one?"), this), 2, 0, 1, 2);
    grid->addWidget(NewImage, 3, 0, 2, 1);
    grid->addWidget(NewSizeLabel, 3, 1);
    grid->addWidget(NewModifiedLabel, 4, 1);
    auto *buttons = new QHBoxLayout;
    for (QPushButton *button : {YesBtn, YesToAllBtn, NoBtn, CancelBtn})
        buttons->addWidget(button);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(FileNamedLabel);
    layout->addWidget(new QLabel(QStringLiteral("Would you like to replace the existing file"), this));
    layout->addLayout(grid);
    layout->addLayout(buttons);
    layout->addWidget(FileOverwriteCheck);
}

// Call this before showing the dialog, because the height is measured from these texts in
// showEvent. The dates come existing first but the sizes come new first, and swapped sizes would
// still compile. Yes to All is enabled only when `several` is true.
void TSCPFileReplaceForm::SetDetails(const QString &name, const QString &existingModified, bool several,
                                     const QString &newModified, int64_t newSize, int64_t existingSize)
{
    YesToAllBtn->setEnabled(several);
    FileNamedLabel->SetText(QStringLiteral("This folder already contains a file named ") + name);
    ExistingSizeLabel->setText(FormatFileSize(existingSize));
    NewSizeLabel->setText(FormatFileSize(newSize));
    // As the listing gave them.
    SetPlainLine(ExistingModifiedLabel, existingModified);
    SetPlainLine(NewModifiedLabel, newModified);
}

void TSCPFileReplaceForm::showEvent(QShowEvent *event)
{
    FitHeight(this);
    QDialog::showEvent(event);
    activateWindow();
    // Focus goes to Yes on every show, so the keyboard answers Yes unless the user moves to
    // another button.
    YesBtn->setFocus();
}
