/*
 * Puts a session's questions and messages to the user and passes window requests on to the session
 * window. An asking method builds its form, runs it through RunModal, turns the modal code into a
 * result, copies the answers out and deletes the form. RunModal's nested event loop can destroy
 * the form, the window or this object, so the forms are held by QPointer and a shared alive flag
 * is checked before members are used afterwards. The array of open dialogs lets AbortDialog end a
 * question from inside that loop. A log-in answer to be saved waits in pendingLoginStore until
 * LoginSucceeded.
 */
#include "session/forms/Interactorgui.h"

#include "core/Profile.h"
#include "session/forms/ModalResult.h"
#include "session/forms/PlainText.h"
#include "session/forms/SessionWindowOps.h"
#include "session/forms/TextFit.h"
#include "session/forms/WindowPlace.h"
#include "session/forms/frmLoginAsk.h"
#include "session/forms/frmProfilesPass.h"
#include "session/forms/frmSSHHostKey.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QWidget>
#include <QWindow>

#include <algorithm>

using namespace ModalResult;

namespace {

// The most characters of a keyboard-interactive title shown in the caption.
constexpr qsizetype MostTitle = 60;

// 25 "X": what a secret's edit holds after its answer was taken.
const QString Overwritten = QString(25, QLatin1Char('X'));

// One maker serves all interactors. The reference lets SetPassphraseFormMaker assign to it, and a
// static local is built on first use, so it can be installed at any point of start-up.
InteractorGUI::PassphraseFormMaker &PassphraseMaker()
{
    static InteractorGUI::PassphraseFormMaker maker;
    return maker;
}

// The system's 8-bit code page (Windows-1252) to text.
QString FromAnsi(const QByteArray &bytes)
{
    // Indexed by the byte less 0x80. Only these 32 bytes need a table; the others have the same
    // number in Unicode, so 0xE9 becomes U+00E9.
    static const char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    QString text;
    text.reserve(bytes.size());
    for (char c : bytes) {
        // char may be signed; without the cast a byte such as 0x80 would be negative and fail the
        // range test below.
        const auto b = static_cast<unsigned char>(c);
        text.append(b >= 0x80 && b < 0xA0 ? QChar(high[b - 0x80]) : QChar(b));
    }
    return text;
}

// Escape and the close box are Cancel.
class PlainPassphraseDialog : public QDialog {
protected:
    void reject() override { done(mrCancel); }
};

// The designed pass-phrase dialog's texts, for when the key manager's unit
// has installed none.
QDialog *PlainPassphraseForm(const QString &userName, const QString &keyComment)
{
    // Has no parent here: AskKeyPassphrase deletes it after reading the answer.
    auto *form = new PlainPassphraseDialog;
    SetUpPromptDialog(form, QStringLiteral("Key pair passphrase - Corvantel"), 300, 130);
    auto *userLabel = new QLabel(QStringLiteral("Username"), form);
    userLabel->setGeometry(8, 10, 100, 13);
    auto *userValue = new QLabel(form);
    userValue->setGeometry(112, 10, 180, 13);
    SetPlainLine(userValue, userName);
    auto *commentLabel = new QLabel(QStringLiteral("Identity comment"), form);
    commentLabel->setGeometry(8, 32, 100, 13);
    auto *commentValue = new QLabel(form);
    commentValue->setGeometry(112, 32, 180, 13);
    SetPlainLine(commentValue, keyComment);
    auto *passwordLabel = new QLabel(QStringLiteral("&Password"), form);
    passwordLabel->setGeometry(8, 60, 100, 13);
    auto *edit = new QLineEdit(form);
    // AskKeyPassphrase finds the edit by this name.
    edit->setObjectName(QStringLiteral("PasswordEdit"));
    edit->setEchoMode(QLineEdit::Password);
    edit->setGeometry(112, 56, 180, 21);
    passwordLabel->setBuddy(edit);
    auto *login = new QPushButton(QStringLiteral("&Log in"), form);
    login->setObjectName(QStringLiteral("LoginBtn"));
    login->setGeometry(136, 96, 75, 25);
    login->setDefault(true);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), form);
    cancel->setObjectName(QStringLiteral("CancelBtn"));
    cancel->setGeometry(217, 96, 75, 25);
    // With the form as context object the connection ends with the form, so the captured pointer
    // is not used after it.
    QObject::connect(login, &QPushButton::clicked, form, [form] { form->done(mrOk); });
    QObject::connect(cancel, &QPushButton::clicked, form, [form] { form->done(mrCancel); });
    edit->setFocus();
    return form;
}

// Log-in and pass-phrase dialogs. A dialog the toolkit rejected (mrNone)
// was not answered either.
int LoginResult(int modalResult)
{
    // Any code not listed counts as an answer, so a form run through here must end with one of
    // these three when the user gave none.
    switch (modalResult) {
    case mrNone:
    case mrCancel: return InteractorResult::Cancelled;
    case mrAbort: return InteractorResult::Aborted;
    default: return InteractorResult::Answered;
    }
}

} // namespace

// alive is shared: each asking method keeps its own copy of the pointer, so the flag can still be
// read after this object is gone.
InteractorGUI::InteractorGUI(SessionWindowOps *window, SocketHolder *holder)
    : window(nullptr), holder(holder), alive(std::make_shared<bool>(true))
{
    SetSessionWindow(window);
}

InteractorGUI::~InteractorGUI()
{
    // An asking operation further up the stack must not touch this object
    // when its dialog returns.
    *alive = false;
}

// The two members change together. Window needs both, and the methods below go through it before
// they use window.
void InteractorGUI::SetSessionWindow(SessionWindowOps *w)
{
    window = w;
    windowWidget = w ? w->SessionWidget() : nullptr;
}

SessionWindowOps *InteractorGUI::SessionWindow() const { return Window() ? window : nullptr; }

void InteractorGUI::ForgetSessionWindow() { SetSessionWindow(nullptr); }

void InteractorGUI::SetPassphraseFormMaker(PassphraseFormMaker maker) { PassphraseMaker() = std::move(maker); }

QWidget *InteractorGUI::Window() const { return window && windowWidget ? windowWidget.data() : nullptr; }

// Runs the dialog in a nested event loop while it is listed under its kind for AbortDialog.
// stillHere is the caller's copy of alive, because the member itself may be gone when exec
// returns. A dialog destroyed while it was up gives mrAbort, whatever exec returned.
int InteractorGUI::RunModal(DialogKind kind, QDialog *dialog, const std::shared_ptr<bool> &stillHere)
{
    QPointer<QDialog> guard(dialog);
    CentreOnOwner(dialog, QuestionOwner(Window()));
    open[kind] = dialog;
    const int result = dialog->exec();
    // open is a member, so the flag is tested first. The slot may already be empty, cleared by
    // AbortDialog, or hold a newer dialog of the same kind, which must stay listed. The pointer is
    // only compared, so it does not matter whether the dialog still exists.
    if (*stillHere && open[kind] == dialog)
        open[kind] = nullptr;
    return guard ? result : mrAbort;
}

// ---------------------------------------------------------------- log-in

// "Save login details in profile" changes the stored profile only once the
// server has accepted these answers; a later question's answers replace
// earlier ones that were never accepted.
// Called only while this interactor still exists (a dialog's nested loop
// may have freed it).
void InteractorGUI::KeepPendingStore(int result, TLoginAskForm *form)
{
    // A cancelled or aborted question leaves a store kept from an earlier answer in place.
    if (result == InteractorResult::Answered)
        pendingLoginStore = form->TakePendingStore();
}

void InteractorGUI::LoginSucceeded(_conprofile * /*profile*/)
{
    // The member is emptied before the call, so a store runs once even if LoginSucceeded is called
    // again, from inside the store or later.
    if (auto store = std::exchange(pendingLoginStore, {}))
        store();
}

// The name goes back through profile; with a null profile only the result tells that the user
// answered. defaultName is what the edit starts with.
int InteractorGUI::AskUserName(const QString &defaultName, const QString &host, _conprofile *profile)
{
    // Copied before the dialog runs, since reading the member afterwards would touch an object
    // that may be gone.
    const auto stillHere = alive;
    QPointer<TUsernameAskForm> form = new TUsernameAskForm;
    form->profile = profile;
    form->UsernameEdit->setText(defaultName);
    SetPlainLine(form->HostnameValueLabel, host);
    const int result = LoginResult(RunModal(UserNameDialog, form, stillHere));
    // The form was destroyed while it was up, so there is nothing to read or delete.
    if (!form)
        return InteractorResult::Aborted;
    if (result == InteractorResult::Answered && profile)
        profile->username = form->UsernameEdit->text();
    // Keeping the store writes a member of this object, which the nested loop may have ended. The
    // result is still returned in that case.
    if (*stillHere)
        KeepPendingStore(result, form);
    delete form;
    return result;
}

// Works like AskUserName, with the edit overwritten before the form is deleted.
int InteractorGUI::AskPassword(const QString &defaultPassword, const QString &userName, const QString &host,
                               _conprofile *profile)
{
    const auto stillHere = alive;
    QPointer<TPasswordAskForm> form = new TPasswordAskForm;
    form->profile = profile;
    form->PasswordEdit->setText(defaultPassword);
    SetPlainLine(form->UsernameValueLabel, userName);
    SetPlainLine(form->HostnameValueLabel, host);
    const int result = LoginResult(RunModal(PasswordDialog, form, stillHere));
    if (!form)
        return InteractorResult::Aborted;
    if (result == InteractorResult::Answered && profile)
        profile->password = form->PasswordEdit->text();
    if (*stillHere)
        KeepPendingStore(result, form);
    // Comes after the copy into profile; the other way round, the filler would become the stored
    // password.
    form->PasswordEdit->setText(Overwritten);
    delete form;
    return result;
}

int InteractorGUI::AskUserNameAndPassword(const QString &userName, const QString &password, const QString &host,
                                          _conprofile *profile)
{
    const auto stillHere = alive;
    QPointer<TUsernamePasswordAskForm> form = new TUsernamePasswordAskForm;
    form->profile = profile;
    form->UsernameEdit->setText(userName);
    form->PasswordEdit->setText(password);
    SetPlainLine(form->HostnameValueLabel, host);
    const int result = LoginResult(RunModal(UserNamePasswordDialog, form, stillHere));
    if (!form)
        return InteractorResult::Aborted;
    // Both fields are taken over together or not at all: on Cancel or an abort the profile keeps
    // its old name and password.
    if (result == InteractorResult::Answered && profile) {
        profile->username = form->UsernameEdit->text();
        profile->password = form->PasswordEdit->text();
    }
    if (*stillHere)
        KeepPendingStore(result, form);
    // The name is overwritten along with the password, again after both were read.
    form->UsernameEdit->setText(Overwritten);
    form->PasswordEdit->setText(Overwritten);
    delete form;
    return result;
}

// passphrase is written only when the result is Answered; otherwise the caller's string stays as
// it was.
int InteractorGUI::AskKeyPassphrase(const QString &userName, const QString &keyComment, QString &passphrase)
{
    const auto stillHere = alive;
    QPointer<QDialog> form =
        PassphraseMaker() ? PassphraseMaker()(userName, keyComment) : PlainPassphraseForm(userName, keyComment);
    // The maker returned no form, so nothing was asked. The same test after RunModal means
    // something else: the form was destroyed while it was up, which is an abort.
    if (!form)
        return InteractorResult::Cancelled;
    const int result = LoginResult(RunModal(PassphraseDialog, form, stillHere));
    if (!form)
        return InteractorResult::Aborted;
    // A form from an installed maker must contain a line edit of this name. Without one, an
    // accepted form gives an empty pass phrase.
    auto *edit = form->findChild<QLineEdit *>(QStringLiteral("PasswordEdit"));
    if (result == InteractorResult::Answered)
        passphrase = edit ? edit->text() : QString();
    if (edit)
        edit->setText(Overwritten);
    delete form;
    return result;
}

// Knows only two outcomes: an abort and a destroyed form are reported as Cancelled too.
int InteractorGUI::AskProfilesPassword(QString &passphrase)
{
    const auto stillHere = alive;
    QPointer<TProfilesPassForm> form = new TProfilesPassForm;
    const int modal = RunModal(ProfilesPasswordDialog, form, stillHere);
    if (!form)
        return InteractorResult::Cancelled;
    // Unlike LoginResult, which takes unknown codes as an answer, only mrOk counts here.
    const bool answered = modal == mrOk;
    if (answered)
        passphrase = form->PasswordEdit->text();
    // Not left in the edit for as long as the dialog object lives.
    form->PasswordEdit->setText(Overwritten);
    delete form;
    return answered ? InteractorResult::Answered : InteractorResult::Cancelled;
}

// ---------------------------------------------------------------- host keys

int InteractorGUI::AskHostKey(DialogKind kind, const QString &host, const QString &keyType, int bits,
                              const QString &fingerprint, const QString &sha256Fingerprint)
{
    const auto stillHere = alive;
    QPointer<THostKeyForm> form;
    // kind chooses the form and, in RunModal, the slot it is listed under. Both forms share the
    // fields filled in below.
    if (kind == MismatchDialog)
        form = new TSSHMismatchedHostForm;
    else
        form = new TSSHUnknownHostForm;
    form->HostnameEdit->setText(host);
    form->KeyTypeEdit->setText(keyType);
    form->KeyLengthEdit->setText(QString::number(bits) + QStringLiteral(" bits"));
    form->MD5KeyFingerprintEdit->setText(fingerprint);
    form->SHA256KeyFingerprintEdit->setText(sha256Fingerprint);
    const int modal = RunModal(kind, form, stillHere);
    // Nothing is read back from the form, so it can go before the result is worked out. If it was
    // destroyed already the pointer is null, the delete does nothing and modal is mrAbort.
    delete form;
    switch (modal) {
    case THostKeyForm::Connect: return HostKeyResult::ConnectOnce;
    case THostKeyForm::ConnectSave: return HostKeyResult::ConnectAndSave;
    case mrAbort: return HostKeyResult::Aborted;
    // Escape, the close box and any other code mean no connection; connecting takes one of the two
    // explicit buttons.
    default: return HostKeyResult::DontConnect;
    }
}

int InteractorGUI::AskHostKeyMismatch(const QString &host, const QString &keyType, int bits,
                                      const QString &fingerprint, const QString &sha256Fingerprint)
{
    return AskHostKey(MismatchDialog, host, keyType, bits, fingerprint, sha256Fingerprint);
}

int InteractorGUI::AskHostKeyUnknown(const QString &host, const QString &keyType, int bits,
                                     const QString &fingerprint, const QString &sha256Fingerprint)
{
    return AskHostKey(UnknownHostDialog, host, keyType, bits, fingerprint, sha256Fingerprint);
}

// ---------------------------------------------------------------- keyboard-interactive

void InteractorGUI::MakePromptLabel(QByteArray &prompt, bool taken[26])
{
    // The labels stand beside their edits without the usual ending: "Password: " becomes
    // "Password".
    while (!prompt.isEmpty() && (prompt.back() == ' ' || prompt.back() == ':'))
        prompt.chop(1);
    // Marks the first letter no earlier prompt has taken. With L reserved, "Login" becomes
    // "L&ogin"; after "Password" has taken P, "PIN" becomes "P&IN". A prompt whose letters are all
    // taken gets no accelerator. Only ASCII letters count, so working on bytes before the
    // conversion to text is enough.
    for (qsizetype i = 0; i < prompt.size(); ++i) {
        const char c = prompt[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            continue;
        const int letter = (c >= 'a' ? c - 'a' : c - 'A');
        if (taken[letter])
            continue;
        taken[letter] = true;
        prompt.insert(i, '&');
        return;
    }
}

// prompts is changed in place: each "&" is doubled here and MakePromptLabel later trims the text
// and marks a letter, so the caller does not get its texts back as they were. echo may be shorter
// than prompts. answers is replaced only when the user logs in, with one entry for each prompt in
// the same order.
int InteractorGUI::AskKeyboardInteractive(const QByteArray &title, const QString &host,
                                          std::vector<QByteArray> &prompts, const std::vector<uint8_t> &echo,
                                          const QByteArray &instruction, QStringList &answers)
{
    const auto stillHere = alive;
    bool taken[26] = {};
    taken['L' - 'A'] = true; // the "&Login" button's

    QPointer<QDialog> form = new QDialog;
    const int n = static_cast<int>(prompts.size());
    // The server's texts are shown as they stand: an "&" of its own is no
    // accelerator.
    for (QByteArray &prompt : prompts)
        prompt.replace("&", "&&");
    const QFontMetrics metrics = form->fontMetrics();
    int m = 0;
    for (const QByteArray &prompt : prompts)
        m = std::max(m, metrics.horizontalAdvance(FromAnsi(prompt)));
    // However long the server's texts and however many its prompts, the
    // form stays inside the work area: a prompt wider than half of it is
    // cut (whole in its tooltip), a long instruction wraps and the prompts
    // scroll where they are too many.
    const QSize room = WindowRoom(QuestionOwner(Window()));
    // 195 is what a row needs beside its label: 15 up to the edit, 170 for the edit and 10 of
    // margin. In a room 1000 wide labels get at most 305, which makes the form 500 wide, half the
    // room. The floor of 60 keeps labels readable in a very narrow room.
    const int widest = std::max(60, room.width() / 2 - 195);
    const bool promptsCut = m > widest;
    m = std::min(m, widest);
    int w = m + 195;
    const QString instructionText = FromAnsi(instruction);
    // The 20 is the margin of 10 on each side of the header.
    const bool instructionWraps = !instruction.isEmpty() && (instructionText.contains(QLatin1Char('\n')) ||
                                                              metrics.horizontalAdvance(instructionText) > w - 20);
    // Widens the form to fit the instruction on one line, but not past half the room; what still
    // does not fit wraps.
    if (instructionWraps)
        w = std::max(w, std::min(metrics.horizontalAdvance(instructionText) + 20, room.width() / 2));
    // The form grows to show its caption: the server's title is cut where
    // it would take more than a line of a title bar.
    QString caption = title.isEmpty() ? QStringLiteral("Login") : FromAnsi(title);
    // 59 characters and the ellipsis make up the 60.
    if (caption.size() > MostTitle)
        caption = caption.left(MostTitle - 1) + QChar(0x2026);
    // The height is provisional: setFixedSize below sets the final one once the header's height is
    // known.
    SetUpPromptDialog(form, caption + " - Corvantel", w, 32 * n + 80);

    // How much taller than its one line the header is.
    int dy = 0;
    if (instructionWraps) {
        auto *header = new PlainTextView(form);
        header->setGeometry(10, 16, w - 20, 13);
        header->SetText(instructionText);
        dy = header->FitHeight(room.height() / 3);
    } else {
        auto *header = new QLabel(form);
        header->setTextFormat(Qt::PlainText);
        if (!instruction.isEmpty()) {
            header->setGeometry(10, 16, w - 20, 13);
            header->setText(instructionText);
        } else {
            // Without an instruction the header line shows the host, lined up with the edits, and
            // its label takes the column of the prompts.
            header->setGeometry(m + 15, 16, w - m - 25, 13);
            SetPlainLine(header, host, w - m - 25);
            auto *hostLabel = new QLabel(QStringLiteral("Host"), form);
            hostLabel->setGeometry(10, 16, m, 13);
            hostLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        }
    }

    // The prompts' rows: on the form, or in a view that scrolls when the
    // form would be taller than the work area.
    QWidget *rows = form;
    int rowsTop = 39 + dy;
    // Rows are 32 apart and the buttons take a strip of 38 below them, which adds up to the height
    // tested next. Two prompts under a one-line header have their edits at 39 and 71, the buttons
    // at 106 and a form 144 high.
    int buttonsTop = 32 * n + 42 + dy;
    if (32 * n + 80 + dy > room.height()) {
        auto *scroll = new QScrollArea(form);
        scroll->setObjectName(QStringLiteral("PromptsView"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        // The bar is always shown, so its width is certain and can be added to the form; the rows
        // keep the width they would have without it.
        const int bar = scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll);
        w += bar;
        // What the header, the gap of 10 and the button strip of 38 leave of the room, but at
        // least one row. In a room 600 high with a one-line header the view gets 520, the buttons
        // stand at 562 and the form is exactly 600 high.
        const int viewHeight = std::max(32, room.height() - (32 + dy) - 10 - 38);
        scroll->setGeometry(0, 32 + dy, w, viewHeight);
        rows = new QWidget;
        rows->resize(w - bar, 32 * n + 4);
        // The scroll area takes ownership, so the rows are deleted with the form.
        scroll->setWidget(rows);
        // Positions now count from the view, whose top is at 32 + dy; 7 puts the first edit where
        // 39 + dy would on the form.
        rowsTop = 7;
        buttonsTop = 32 + dy + viewHeight + 10;
        form->setFixedSize(w, buttonsTop + 38);
    } else {
        form->setFixedSize(w, buttonsTop + 38);
    }

    std::vector<QLineEdit *> edits;
    for (int i = 0; i < n; ++i) {
        auto *edit = new QLineEdit(rows);
        edit->setGeometry(m + 15, 32 * i + rowsTop, 170, 21);
        // A prompt with no echo entry is treated as secret.
        if (i < static_cast<int>(echo.size()) ? echo[i] == 0 : true)
            edit->setEchoMode(QLineEdit::Password);
        // Must come before the conversion, as the label text is made from the marked prompt. taken
        // carries over from row to row, which keeps the accelerators distinct.
        MakePromptLabel(prompts[i], taken);
        const QString prompt = FromAnsi(prompts[i]);
        auto *label = new QLabel(rows);
        label->setTextFormat(Qt::PlainText);
        // Measured again, because only some prompts may be too wide and trimming may have
        // shortened this one enough.
        if (promptsCut && metrics.horizontalAdvance(prompt) > m) {
            label->setText(metrics.elidedText(prompt, Qt::ElideMiddle, m, Qt::TextShowMnemonic));
            QString whole = prompt;
            // A tooltip has no accelerators, so the marks come out while real ampersands stay.
            // Doubled ones are parked as character 1, single ones are removed, then the parked
            // ones return: "&R&&D" ends as "R&D".
            whole.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&'));
            SetPlainToolTip(label, whole.replace(QChar(1), QLatin1Char('&')));
        } else {
            label->setText(prompt);
        }
        label->setGeometry(10, 32 * i + rowsTop + 3, m, 13);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The buddy makes the label treat "&" as a mark and sends the accelerator to the edit;
        // without it the signs would be shown as they are.
        label->setBuddy(edit);
        edits.push_back(edit);
    }
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), form);
    cancel->setObjectName(QStringLiteral("CancelBtn"));
    cancel->setGeometry(w - 90, buttonsTop, 80, 22);
    auto *login = new QPushButton(QStringLiteral("&Login"), form);
    login->setObjectName(QStringLiteral("LoginBtn"));
    login->setGeometry(w - 180, buttonsTop, 80, 22);
    login->setDefault(true);
    QObject::connect(login, &QPushButton::clicked, form, [form] { form->done(mrOk); });
    QObject::connect(cancel, &QPushButton::clicked, form, [form] { form->done(mrCancel); });
    // The server may send no prompts at all; the form then shows just the header and the buttons,
    // and logging in gives an empty list of answers.
    if (!edits.empty())
        edits.front()->setFocus();

    const int modal = RunModal(KeyboardInteractiveDialog, form, stillHere);
    // The edits were children of the form, so the pointers in edits are dead as well and must not
    // be used.
    if (!form)
        return InteractorResult::Aborted;
    int result;
    if (modal == mrAbort) {
        result = InteractorResult::Aborted;
    } else if (modal != mrOk) {
        // Cancel, Escape and the close box.
        result = InteractorResult::Cancelled;
    } else {
        answers.clear();
        for (QLineEdit *edit : edits)
            answers.append(edit->text());
        result = InteractorResult::Answered;
    }
    // Runs for every outcome, since text may have been typed before a Cancel, and after the
    // answers were copied.
    for (QLineEdit *edit : edits)
        edit->setText(Overwritten);
    delete form;
    return result;
}

// ---------------------------------------------------------------- messages

namespace {

// Bits 4 to 7 of flags choose the icon; the other bits belong to the buttons and the default.
QMessageBox::Icon BoxIcon(uint32_t flags)
{
    switch (flags & 0xF0) {
    case MB::IconError: return QMessageBox::Critical;
    case MB::IconQuestion: return QMessageBox::Question;
    case MB::IconWarning: return QMessageBox::Warning;
    case MB::IconInformation: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

} // namespace

// Shows a modal box described by one flags word: bits 0 to 3 choose the buttons, 4 to 7 the icon
// and 8 to 11 the default button by position. The box is not listed in open, so AbortDialog does
// not reach it.
int InteractorGUI::MessageBox(const QString &text, const QString &caption, uint32_t flags)
{
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton escape = QMessageBox::NoButton;
    switch (flags & 0xF) {
    case MB::OKCancel: buttons = QMessageBox::Ok | QMessageBox::Cancel; escape = QMessageBox::Cancel; break;
    case MB::AbortRetryIgnore: buttons = QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore; break;
    case MB::YesNoCancel:
        buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        escape = QMessageBox::Cancel;
        break;
    case MB::YesNo: buttons = QMessageBox::Yes | QMessageBox::No; break;
    case MB::RetryCancel: buttons = QMessageBox::Retry | QMessageBox::Cancel; escape = QMessageBox::Cancel; break;
    // An unlisted button set is shown with OK alone.
    default: buttons = QMessageBox::Ok; escape = QMessageBox::Ok; break;
    }
    // Owned by the dialog it is asked from, else by the session window, so
    // that it stays on top of it.
    QPointer<QMessageBox> box = new QMessageBox(BoxIcon(flags), caption, text, buttons, QuestionOwner(Window()));
    KeepMessageBoxFitted(box);
    // The default is given by position, so the buttons are listed in a fixed order that does not
    // depend on how the platform's style arranges them.
    std::vector<QMessageBox::StandardButton> order;
    for (auto b : {QMessageBox::Ok, QMessageBox::Yes, QMessageBox::No, QMessageBox::Abort, QMessageBox::Retry,
                   QMessageBox::Ignore, QMessageBox::Cancel})
        if (buttons & b)
            order.push_back(b);
    // 0x100 gives index 1: with Yes, No and Cancel that is No. An index past the last button
    // leaves the choice to QMessageBox.
    const size_t defaultIndex = (flags & 0xF00) >> 8;
    if (defaultIndex < order.size())
        box->setDefaultButton(order[defaultIndex]);
    if (escape != QMessageBox::NoButton)
        box->setEscapeButton(escape);
    box->exec();
    // The owner was destroyed while the box was up and took the box with it.
    if (!box)
        return ID::Cancel;
    // Read before the delete, as the clicked button belongs to the box.
    const auto pressed = box->standardButton(box->clickedButton());
    delete box;
    switch (pressed) {
    case QMessageBox::Ok: return ID::OK;
    case QMessageBox::Abort: return ID::Abort;
    case QMessageBox::Retry: return ID::Retry;
    case QMessageBox::Ignore: return ID::Ignore;
    case QMessageBox::Yes: return ID::Yes;
    case QMessageBox::No: return ID::No;
    // Closed without a button that is known here. A box with OK alone has no Cancel to report, so
    // it gives OK.
    default: return (flags & 0xF) == MB::OK ? ID::OK : ID::Cancel;
    }
}

void InteractorGUI::ShowMessage(const QString &text, const QString &caption, uint32_t flags)
{
    // Not modal and not waited for: the connection that raised it goes on
    // reading while it is up. It frees itself when closed, and goes with
    // its window should that close first.
    QWidget *owner = Window() ? Window() : QuestionOwner(nullptr);
    auto *box = new QMessageBox(BoxIcon(flags), caption, text, QMessageBox::Ok, owner);
    KeepMessageBoxFitted(box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->setEscapeButton(QMessageBox::Ok);
    // A dialog open now (the session-closed dialog, say) would cover it: the
    // box stays on top of that dialog, while it lives with its own window.
    QWidget *over = QuestionOwner(owner);
    if (over && over != owner) {
        // windowHandle is null until a widget has a native window; winId creates one for both
        // sides, so that the transient parent can be set before the box is shown.
        box->winId();
        over->window()->winId();
        if (QWindow *handle = box->windowHandle())
            handle->setTransientParent(over->window()->windowHandle());
    }
    box->show();
}

void InteractorGUI::SetStatusText(const QString &text)
{
    // Without a window the text is dropped; the requests further down do nothing in that case
    // either.
    if (Window())
        window->SetStatusMessage(text);
}

// ---------------------------------------------------------------- abort

int InteractorGUI::AbortDialog()
{
    // Ends at most one dialog per call, the first in the order of the kinds, and returns 1 for it;
    // 0 means none was open. The loop variable is a reference so that clearing it empties the slot
    // itself.
    for (QDialog *&dialog : open)
        if (dialog) {
            QDialog *aborted = dialog;
            // Cleared before done, so that anything done sets off finds the dialog no longer
            // listed. The question's own method goes on only after control has returned to its
            // nested loop, where RunModal hands it mrAbort.
            dialog = nullptr;
            aborted->done(mrAbort);
            return 1;
        }
    return 0;
}

// ---------------------------------------------------------------- window

void InteractorGUI::ShowSessionWindow()
{
    if (QWidget *w = Window()) {
        w->show();
        window->RealignControls();
    }
}

void InteractorGUI::MinimiseSessionWindow()
{
    if (QWidget *w = Window())
        w->showMinimized();
}

void InteractorGUI::MaximiseSessionWindow()
{
    if (QWidget *w = Window())
        w->showMaximized();
}

// The controls are realigned after the window has been maximised, so that they are placed for its
// new state.
void InteractorGUI::MaximiseSessionWindowFull()
{
    if (QWidget *w = Window()) {
        window->HideMdiScrollBars();
        w->showMaximized();
        w->show();
        window->RealignControls();
        w->update();
    }
}

void InteractorGUI::RedrawSessionWindow()
{
    if (QWidget *w = Window())
        w->update();
}

void InteractorGUI::SetRepaintTimer(bool on)
{
    if (Window())
        window->SetRepaintTimer(on);
}

void InteractorGUI::GetFrameExtra(int &width, int &height)
{
    // Set first, so that the caller gets zeros rather than unset values when there is no window.
    width = height = 0;
    if (Window())
        window->FrameExtra(width, height);
}

void InteractorGUI::SetWindowSize(int outerWidth, int outerHeight)
{
    if (QWidget *w = Window()) {
        // The window keeps its place and stays hidden until it is shown
        // again.
        const QSize margins = w->frameGeometry().size() - w->size();
        w->hide();
        // resize takes the size without the frame, so the frame's share is taken off: an outer
        // width of 800 with 16 of frame gives 784. A size smaller than the frame ends at 0.
        w->resize(std::max(0, outerWidth - margins.width()), std::max(0, outerHeight - margins.height()));
    }
}

void InteractorGUI::GetClientSize(int &width, int &height)
{
    QWidget *w = Window();
    if (!w) {
        width = height = 0;
        return;
    }
    // Needs no starting values, as GetFrameExtra sets both in every case.
    int extraWidth, extraHeight;
    GetFrameExtra(extraWidth, extraHeight);
    const QSize outer = w->frameGeometry().size();
    // Takes what the window reports as extra off its outer size: 800 by 600 with extras of 16 and
    // 60 gives 784 by 540.
    width = outer.width() - extraWidth;
    height = outer.height() - extraHeight;
}

SocketHolder *InteractorGUI::GetSocketDispatcher() { return holder; }

void InteractorGUI::CloseSessionWindow()
{
    // The engine that asks may be inside its own handler: the close takes
    // effect once control is back in the event loop.
    if (QWidget *w = Window())
        QMetaObject::invokeMethod(w, &QWidget::close, Qt::QueuedConnection);
}
