/*
 * Runs one find window shared by the session windows and carries out the searches they ask for.
 * OpenFindText either repeats a session's last search at once or fills the window and binds it to
 * that session; from then on the Find button, or typing while Incremental is on, packs the
 * controls into a request for the target's DoFind. FindInTerminal does the search, stores it in
 * the session's own record and reports through the window's labels or a message box. The
 * Incremental setting is kept in the registry between runs.
 */
#include "session/forms/frmFind.h"

#include "core/Options.h"
#include "platform/Registry.h"
#include "session/Termselect.h"

#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>

namespace {

TFindForm *g_findForm = nullptr;

constexpr int ShortHeight = 136;
constexpr int LongHeight = 206;

// Runs as a Qt post routine, so the window is destroyed while the application object shuts down
// and not after it. With the pointer cleared, Instance(false) gives null again.
void FreeFindForm()
{
    delete g_findForm;
    g_findForm = nullptr;
}

} // namespace

TFindForm *TFindForm::Instance(bool create)
{
    // Callers that only want to update an existing window pass false and must expect null.
    if (!g_findForm && create) {
        g_findForm = new TFindForm;
        qAddPostRoutine(FreeFindForm);
    }
    return g_findForm;
}

TFindForm::TFindForm() : QDialog(nullptr, Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("Find text - Corvantel"));
    setModal(false);

    ToFindLabel = new QLabel(QStringLiteral("Fi&nd what:"), this);
    ToFindLabel->setGeometry(8, 12, 62, 16);
    ToFindEdit = new QLineEdit(this);
    ToFindEdit->setGeometry(72, 8, 212, 22);
    ToFindLabel->setBuddy(ToFindEdit);

    FindBtn = new QPushButton(QStringLiteral("&Find"), this);
    FindBtn->setGeometry(296, 8, 80, 25);
    FindBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setGeometry(296, 38, 80, 25);
    MoreLessBtn = new QPushButton(QStringLiteral("More &>>"), this);
    MoreLessBtn->setGeometry(296, 68, 80, 25);

    UpDownRadioGroup = new QGroupBox(QStringLiteral("Direction"), this);
    UpDownRadioGroup->setGeometry(152, 40, 132, 48);
    UpRadio = new QRadioButton(QStringLiteral("&Up"), UpDownRadioGroup);
    UpRadio->setGeometry(10, 20, 56, 20);
    DownRadio = new QRadioButton(QStringLiteral("&Down"), UpDownRadioGroup);
    DownRadio->setGeometry(68, 20, 60, 20);
    DownRadio->setChecked(true);

    MorePanel = new QGroupBox(QStringLiteral("Search Options"), this);
    MorePanel->setGeometry(8, 100, 276, 72);
    MatchCaseCheck = new QCheckBox(QStringLiteral("Matc&h Case"), MorePanel);
    MatchCaseCheck->setGeometry(10, 20, 120, 20);
    WholeWordsCheck = new QCheckBox(QStringLiteral("Find Whole Words Onl&y"), MorePanel);
    WholeWordsCheck->setGeometry(10, 44, 170, 20);
    WholeWordsCheck->hide(); // the search does not tell words apart
    IncrementalCheck = new QCheckBox(QStringLiteral("&Incremental"), MorePanel);
    IncrementalCheck->setGeometry(140, 20, 120, 20);

    WrappedLabel = new QLabel(QStringLiteral("Search has wrapped"), this);
    WrappedLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    WrappedLabel->setGeometry(150, ShortHeight - 22, 226, 16);
    WrappedLabel->hide();
    NotFoundLabel = new QLabel(QStringLiteral("Text not found"), this);
    NotFoundLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    NotFoundLabel->setGeometry(150, ShortHeight - 22, 226, 16);
    NotFoundLabel->hide();
    setFixedWidth(384);

    messageBox = [this](const QString &text, const QString &caption, bool error) {
        if (error)
            QMessageBox::critical(this, caption, text);
        else
            QMessageBox::information(this, caption, text);
    };

    connect(FindBtn, &QPushButton::clicked, this, &TFindForm::FindBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::close);
    connect(MoreLessBtn, &QPushButton::clicked, this, [this]() { SetLongForm(!moreShown); });
    connect(ToFindEdit, &QLineEdit::textChanged, this, &TFindForm::ToFindEditChange);

    // Moves the labels and sets the panel and the button, so it has to follow their creation.
    SetLongForm(false);
    platform::RegistryKey key;
    if (key.OpenKey(QStringLiteral("\\") + QString::fromLatin1(platform::ProductKey), false)) {
        const auto value = key.ReadInteger(QStringLiteral("IncrementalFind"));
        IncrementalCheck->setChecked(value && *value != 0);
    }
}

void TFindForm::SetLongForm(bool on)
{
    moreShown = on;
    MorePanel->setVisible(on);
    MoreLessBtn->setText(on ? QStringLiteral("&<< Less") : QStringLiteral("More &>>"));
    // Only the height changes: the width may have grown to the texts.
    const int height = on ? LongHeight : ShortHeight;
    // Centres the labels 14 pixels above the bottom edge: being 16 high, they sit at 136 - 14 - 8
    // = 114 in the short form and at 206 - 14 - 8 = 184 in the long one, below the panel that ends
    // at 172.
    for (QLabel *label : {WrappedLabel, NotFoundLabel})
        label->move(label->x(), height - 14 - label->height() / 2);
    setFixedHeight(height);
}

bool TFindForm::Incremental() const
{
    return IncrementalCheck->isChecked();
}

void TFindForm::ShowWrapped(bool on)
{
    WrappedLabel->setVisible(on);
}

void TFindForm::ShowNotFound(bool on)
{
    NotFoundLabel->setVisible(on);
}

void TFindForm::ShowFor(QObject *window, FindTarget *findTarget)
{
    // Both must name the same object: Target() gives out the plain pointer only while the guarded
    // one is alive, so a click after the session window is gone searches nothing.
    targetWindow = window;
    target = findTarget;
    show();
    raise();
    activateWindow();
}

void TFindForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    ToFindEdit->setFocus();
    // The old text is selected, so typing replaces it. Calling show() on a window already visible
    // sends no show event, and the field is then left as it is.
    ToFindEdit->selectAll();
    WrappedLabel->hide();
}

void TFindForm::hideEvent(QHideEvent *event)
{
    // Saved whenever the window hides, since closing it does not destroy it; the constructor reads
    // the value once.
    QDialog::hideEvent(event);
    platform::RegistryKey key;
    if (key.OpenKey(QStringLiteral("\\") + QString::fromLatin1(platform::ProductKey), true))
        key.WriteInteger(QStringLiteral("IncrementalFind"), IncrementalCheck->isChecked() ? 1u : 0u);
}

FindRequest TFindForm::Request() const
{
    FindRequest r;
    r.text = ToFindEdit->text();
    r.incremental = IncrementalCheck->isChecked();
    r.down = DownRadio->isChecked();
    r.wholeWords = WholeWordsCheck->isChecked();
    r.matchCase = MatchCaseCheck->isChecked();
    return r;
}

void TFindForm::FindBtnClick()
{
    if (ToFindEdit->text().isEmpty()) {
        messageBox(QStringLiteral("Please enter word(s) to search for"), QStringLiteral("Cannot find - Corvantel"),
                   true);
    } else if (FindTarget *t = Target()) {
        t->DoFind(false, Request());
    }
    ToFindEdit->setFocus();
}

void TFindForm::ToFindEditChange()
{
    // An emptied field starts no search and, unlike the Find button, gives no message. Typing abc
    // with Incremental on searches for a, ab and abc in turn.
    if (!IncrementalCheck->isChecked() || ToFindEdit->text().isEmpty())
        return;
    if (FindTarget *t = Target())
        t->DoFind(false, Request());
}

// ---------------------------------------------------------------------------

int FindInTerminal(TermSelection &selection, SessionSearch &last, bool findNext, const FindRequest &request,
                   uint8_t modifiers, const std::function<void(const QString &, const QString &)> &notFoundBox)
{
    TFindForm *form = TFindForm::Instance(false);
    if (form) {
        form->ShowWrapped(false);
        form->ShowNotFound(false);
    }
    // Stored before the search, so a text that is not found is remembered too. The incremental
    // flag is left out: OpenFindText takes it from the window.
    last.text = request.text;
    last.matchCase = request.matchCase;
    last.wholeWords = request.wholeWords;
    last.down = request.down;
    const int result =
        selection.FindText(findNext, request.text, request.matchCase, request.wholeWords, request.down);
    if (result == 1) {
        const QString text = QStringLiteral("Cannot find \"%1\"").arg(request.text);
        const QString caption = QStringLiteral("Not found - Corvantel");
        // A box at every keystroke would interrupt the typing, so an incremental miss shows only
        // the label. Either way a miss returns before the copy step.
        if (request.incremental && form)
            form->ShowNotFound(true);
        else if (notFoundBox)
            notFoundBox(text, caption);
        else
            QMessageBox::information(form && form->isVisible() ? static_cast<QWidget *>(form) : nullptr, caption,
                                     text);
        return result;
    }
    if (result == 2 && form)
        form->ShowWrapped(true);
    // Reached by a plain hit and by a wrapped one (2). An empty copy leaves the clipboard as it
    // was.
    if ((GlobalFlags & GlobalFlag::CopyOnRelease) && selection.HasSelection()) {
        const QString copied = selection.CopySelection(modifiers);
        if (!copied.isEmpty())
            QGuiApplication::clipboard()->setText(copied);
    }
    return result;
}

void OpenFindText(bool findNext, QObject *window, FindTarget *target, const SessionSearch &last)
{
    TFindForm *form = TFindForm::Instance(true);
    // Even this path needs the window, created hidden if need be, because its Incremental box goes
    // into the request. The target is called at once and must not be null.
    if (findNext) {
        FindRequest r;
        r.text = last.text;
        r.incremental = form->Incremental();
        r.down = last.down;
        r.wholeWords = last.wholeWords;
        r.matchCase = last.matchCase;
        target->DoFind(true, r);
        return;
    }
    // For a session that has not searched yet, the window keeps the text and options it last had.
    if (!last.text.isEmpty()) {
        form->ToFindEdit->blockSignals(true); // filling is no edit: no incremental search
        form->ToFindEdit->setText(last.text);
        form->ToFindEdit->blockSignals(false);
        form->MatchCaseCheck->setChecked(last.matchCase);
        form->WholeWordsCheck->setChecked(last.wholeWords);
        if (last.matchCase || last.wholeWords)
            form->SetLongForm(true);
    }
    form->ShowFor(window, target);
}
