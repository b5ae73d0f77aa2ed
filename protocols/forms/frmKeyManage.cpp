/*
 * Manages the user's SSH key pairs: a list with generate, add, edit and remove, and the dialogs
 * those actions open. The manager works on the shared key pair list through GetKeypair,
 * AddKeypair, EditKeypair and DeleteKeypair, and rebuilds its rows from that list after an action.
 * Generating runs three dialogs in turn, for the key type, the passphrase and length, and the
 * progress; the last makes the key on a worker thread and saves it on the window's thread.
 * Questions and errors go through an Interactor, and hooks can replace the file choosers.
 */
#include "protocols/forms/frmKeyManage.h"

#include "protocols/Keygen.h"
#include "protocols/Sshpubkey.h"
#include "core/Interactor.h"
#include "session/forms/DialogHelp.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/ModalResult.h"
#include "session/forms/PlainText.h"
#include "session/forms/TextFit.h"

#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

using namespace ModalResult;

// The first manager form alive, or null. The constructor sets it only when it is empty and the
// destructor clears it only for the form it names, so a second form leaves it alone.
TKeyManageForm *KeyManageForm = nullptr;

namespace {

QPushButton *Button(QWidget *parent, const char *name, const char *caption)
{
    auto *b = new QPushButton(QString::fromUtf8(caption), parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

QLineEdit *Edit(QWidget *parent, const char *name, bool masked)
{
    auto *e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    if (masked)
        e->setEchoMode(QLineEdit::Password);
    return e;
}

// The buddy is what makes the caption's & letter work: the shortcut moves the focus to that field.
QLabel *LabelFor(QWidget *parent, const char *caption, QWidget *buddy)
{
    auto *l = new QLabel(QString::fromUtf8(caption), parent);
    l->setBuddy(buddy);
    return l;
}

// The dialog's closing buttons, right-aligned; Cancel ends it with
// mrCancel.
QHBoxLayout *ButtonRow(QDialog *dialog, QPushButton *ok, QPushButton *cancel)
{
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->done(mrCancel); });
    return buttons;
}

void Wipe(QLineEdit *edit)
{
    edit->clear();
}

class PrivateKeyFilter : public QSortFilterProxyModel {
public:
    // Switched off while a public key is being chosen, when each row is let through. Whoever
    // changes it must call invalidate() afterwards, as a plain field does not tell the model to
    // filter again.
    bool active = true;

protected:
    bool filterAcceptsRow(int row, const QModelIndex &parent) const override
    {
        if (!active)
            return true;
        auto *fs = qobject_cast<QFileSystemModel *>(sourceModel());
        if (!fs)
            return true;
        // The row and parent given to a filter already belong to the source model, so no index
        // mapping is needed.
        const QModelIndex index = fs->index(row, 0, parent);
        // Folders stay visible whatever their names, or the user could not browse into one such as
        // "keys.old".
        if (fs->isDir(index))
            return true;
        return PrivateKeyFileShown(fs->fileName(index));
    }
};

} // namespace

// A name without a dot is shown, so "id_rsa" appears and "id_rsa.pub" does not. The first two
// extensions count anywhere in the name, .pem only at its end: "a.ppk.bak" is shown, "a.pem.bak"
// is hidden.
bool PrivateKeyFileShown(const QString &fileName)
{
    if (!fileName.contains(u'.'))
        return true;
    for (const char *kept : {".PPK", ".CVK"})
        if (fileName.contains(QLatin1String(kept), Qt::CaseInsensitive))
            return true;
    return fileName.endsWith(QLatin1String(".pem"), Qt::CaseInsensitive);
}

// Wants six characters or more with an upper case letter, a lower case letter and something else.
// "Abcdef" is poor for lack of a third kind, while "Abcde1" passes. Only A to Z and a to z count
// as letters, so an accented one counts as other. An empty passphrase is not called poor, because
// OKBtnClick asks about it separately.
bool PassphraseIsPoor(const QString &passphrase)
{
    if (passphrase.isEmpty())
        return false;
    bool upper = false, lower = false, other = false;
    for (const QChar c : passphrase) {
        if (c >= u'A' && c <= u'Z')
            upper = true;
        else if (c >= u'a' && c <= u'z')
            lower = true;
        else
            other = true;
    }
    return passphrase.size() <= 5 || !upper || !lower || !other;
}

// The lengths run upwards and the list must not be empty: SetKind preselects the last one and
// SelectedBits falls back to it.
std::vector<int> OfferedKeyLengths(int kind)
{
    // OpenSSH ignores RSA keys under 1024 bits; DSA for "ssh-dss" is 1024
    // bits with a 160-bit q and nothing else.
    if (kind == KeyKind::Ssh2Dsa)
        return {1024};
    return {1024, 1280, 1536, 1792, 2048};
}

// ---------------------------------------------------------------- key type

TPubkeyTypeForm::TPubkeyTypeForm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("PubkeyTypeForm"));
    setWindowTitle(QStringLiteral("Select key type - Corvantel"));
    InstallDialogHelp(this, QStringLiteral("pubprivkey"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Please select the key type to generate:"), this));
    SSH1RSARadio = new QRadioButton(QStringLiteral("SSH 1 RSA key"), this);
    SSH2RSARadio = new QRadioButton(QStringLiteral("OpenSSH-compatible SSH 2 RSA key"), this);
    SSH2DSARadio = new QRadioButton(QStringLiteral("OpenSSH-compatible SSH 2 DSA key"), this);
    SSH2RSARadio->setChecked(true);
    for (QRadioButton *r : {SSH1RSARadio, SSH2RSARadio, SSH2DSARadio})
        layout->addWidget(r);
    OKBtn = Button(this, "OKBtn", "OK");
    OKBtn->setDefault(true);
    CancelBtn = Button(this, "CancelBtn", "Cancel");
    layout->addLayout(ButtonRow(this, OKBtn, CancelBtn));
    connect(OKBtn, &QPushButton::clicked, this, [this] { done(mrOk); });
}

int TPubkeyTypeForm::Kind() const
{
    // The SSH 2 RSA key is the fallback as well as the preselected choice, so Kind() has an answer
    // whatever the state of the buttons.
    return SSH1RSARadio->isChecked() ? KeyKind::Ssh1Rsa
                                     : SSH2DSARadio->isChecked() ? KeyKind::Ssh2Dsa : KeyKind::Ssh2Rsa;
}

// ---------------------------------------------------------------- generation form

TGenerateNewRSAForm::TGenerateNewRSAForm(QWidget *parent, Interactor *asker) : QDialog(parent), asker(asker)
{
    setObjectName(QStringLiteral("GenerateNewRSAForm"));
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    InstallDialogHelp(this, QStringLiteral("pubprivkey"));
    auto *layout = new QVBoxLayout(this);
    auto *step1 = new QGroupBox(QStringLiteral("Step &1"), this);
    auto *grid = new QGridLayout(step1);
    Passphrase1Edit = Edit(step1, "Passphrase1Edit", true);
    Passphrase2Edit = Edit(step1, "Passphrase2Edit", true);
    CommentEdit = Edit(step1, "CommentEdit", false);
    grid->addWidget(LabelFor(step1, "&Passphrase", Passphrase1Edit), 0, 0);
    grid->addWidget(Passphrase1Edit, 0, 1);
    grid->addWidget(LabelFor(step1, "&Confirm passphrase", Passphrase2Edit), 1, 0);
    grid->addWidget(Passphrase2Edit, 1, 1);
    grid->addWidget(LabelFor(step1, "Co&mment", CommentEdit), 2, 0);
    grid->addWidget(CommentEdit, 2, 1);
    layout->addWidget(step1);
    auto *explain = new QLabel(
        QStringLiteral("Enter a passphrase to protect the private key, and a comment by which to recognise the key."),
        this);
    explain->setWordWrap(true);
    layout->addWidget(explain);
    Step2RadioGroup = new QGroupBox(QStringLiteral("Step &2"), this);
    Step2RadioGroup->setObjectName(QStringLiteral("Step2RadioGroup"));
    // The layout attaches itself to the group box, which owns it; SetKind fetches it from there to
    // add the length buttons.
    new QVBoxLayout(Step2RadioGroup);
    layout->addWidget(Step2RadioGroup);
    auto *explain2 = new QLabel(QStringLiteral("Choose the length of the key.  Longer keys are stronger and take "
                                               "longer to generate."),
                                this);
    explain2->setWordWrap(true);
    layout->addWidget(explain2);
    OKBtn = Button(this, "OKBtn", "OK");
    OKBtn->setDefault(true);
    CancelBtn = Button(this, "CancelBtn", "Cancel");
    layout->addLayout(ButtonRow(this, OKBtn, CancelBtn));
    connect(OKBtn, &QPushButton::clicked, this, &TGenerateNewRSAForm::OKBtnClick);
    // Needs Step2RadioGroup and its layout to exist, so it comes after both. It gives the form a
    // usable set of lengths even if the caller sets no kind.
    SetKind(KeyKind::Ssh2Rsa);
}

// Can be called again for another kind, as the old buttons are replaced. A kind outside 0 to 2 is
// clamped for the caption only; the lengths are chosen from the value as given.
void TGenerateNewRSAForm::SetKind(int kind)
{
    static const char *const captions[] = {"Generate new SSH1 RSA key pair - Corvantel",
                                           "Generate new SSH2 RSA key pair - Corvantel",
                                           "Generate new SSH2 DSA key pair - Corvantel"};
    setWindowTitle(QString::fromLatin1(captions[std::clamp(kind, 0, 2)]));
    // Deleting a button also takes it out of the group's layout. The vector must be cleared
    // afterwards, since it still holds the deleted pointers.
    for (QRadioButton *r : LengthRadios)
        delete r;
    LengthRadios.clear();
    lengths = OfferedKeyLengths(kind);
    for (int bits : lengths) {
        auto *r = new QRadioButton(QStringLiteral("%1 bits").arg(bits), Step2RadioGroup);
        Step2RadioGroup->layout()->addWidget(r);
        // LengthRadios and lengths stay in step, index for index, which SelectedBits depends on.
        LengthRadios.push_back(r);
    }
    // The longest length is preselected: index 4, 2048 bits, out of five for RSA, and index 0 for
    // the single DSA length.
    LengthRadios[lengths.size() >= 2 ? lengths.size() - 1 : 0]->setChecked(true);
}

// Each showing starts with empty fields, so text put in beforehand is lost. The caller reads the
// fields after the dialog has closed and before showing it again.
void TGenerateNewRSAForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    Wipe(Passphrase1Edit);
    Wipe(Passphrase2Edit);
    CommentEdit->clear();
    Passphrase1Edit->setFocus();
}

int TGenerateNewRSAForm::SelectedBits() const
{
    // The length is read from the item itself, not from its position.
    for (size_t i = 0; i < LengthRadios.size(); ++i)
        if (LengthRadios[i]->isChecked())
            return lengths[i];
    return lengths.back();
}

// Runs the checks in turn and closes the dialog only when all are passed or the user has confirmed
// them. Answering No leaves the dialog open with the text as typed; a mismatch empties both
// passphrase fields.
void TGenerateNewRSAForm::OKBtnClick()
{
    const QString pass = Passphrase1Edit->text();
    if (pass != Passphrase2Edit->text()) {
        asker->MessageBox(QStringLiteral("The passphrase and its confirmation do not match.  Please enter them again."),
                          QStringLiteral("Passphrase not correctly confirmed - Corvantel"), MB::IconWarning);
        Wipe(Passphrase1Edit);
        Wipe(Passphrase2Edit);
        return;
    }
    // DefButton2 makes No the preselected answer, so pressing Enter does not wave the warning
    // away.
    const uint32_t question = MB::YesNo | MB::IconQuestion | MB::DefButton2;
    // The empty case has to be tested first: a string contains the empty string, so the comment
    // test below would otherwise hold for any comment.
    if (pass.isEmpty()) {
        if (asker->MessageBox(QStringLiteral("You have not entered a passphrase.  We very strongly recommend the use "
                                             "of a passphrase for identities.  Are you absolutely certain you'd like "
                                             "to continue?"),
                              QStringLiteral("No passphrase - Corvantel"), question)
            != ID::Yes)
            return;
    } else if (CommentEdit->text().contains(pass)) {
        if (asker->MessageBox(QStringLiteral("You passphrase is contained within your comment.  We strongly "
                                             "recommend that you choose an alternative comment or passphrase.  Are "
                                             "you sure you'd like to continue?"),
                              QStringLiteral("Passphrase forms part of comment - Corvantel"), question)
            != ID::Yes)
            return;
    }
    if (PassphraseIsPoor(pass)
        && asker->MessageBox(QStringLiteral("The passphrase you have selected is a poor one.  Ideally, a passphrase "
                                            "should:\r\n\r\n - Be at least 6 characters long\r\n - Contain both upper "
                                            "and lower case letters\r\n - Contain both letters and numbers/symbols\r\n"
                                            " - Not be related to your comment\r\n\r\nAre you sure you wish to use "
                                            "this passphrase?"),
                             QStringLiteral("Poor passphrase - Corvantel"), MB::YesNo | MB::IconQuestion)
               != ID::Yes)
        return;
    done(mrOk);
}

// ---------------------------------------------------------------- progress

TRSAGenerationProgressForm::TRSAGenerationProgressForm(QWidget *parent, Interactor *asker)
    : QDialog(parent), asker(asker)
{
    setObjectName(QStringLiteral("RSAGenerationProgressForm"));
    setWindowTitle(QStringLiteral("Key pair generation progress - Corvantel"));
    auto *grid = new QGridLayout(this);
    PleaseWaitLabel = new QLabel(QStringLiteral("Please wait..."), this);
    ArrowLabel = new QLabel(QStringLiteral("\u2192"), this);
    Stage1Label = new QLabel(QStringLiteral("Generating key stage 1"), this);
    Stage2Label = new QLabel(QStringLiteral("Generating key stage 2"), this);
    SavingLabel = new QLabel(QStringLiteral("Saving key pair"), this);
    CompleteLabel = new QLabel(QStringLiteral("Complete"), this);
    FindingPrime1Progress = new QProgressBar(this);
    FindingPrime2Progress = new QProgressBar(this);
    for (QProgressBar *bar : {FindingPrime1Progress, FindingPrime2Progress}) {
        // ShowProgress works to this scale of 50 steps, halving the counts it is given.
        bar->setRange(0, 50);
        bar->setTextVisible(false);
    }
    grid->addWidget(PleaseWaitLabel, 0, 0, 1, 3);
    grid->addWidget(Stage1Label, 1, 1);
    grid->addWidget(FindingPrime1Progress, 1, 2);
    grid->addWidget(Stage2Label, 2, 1);
    grid->addWidget(FindingPrime2Progress, 2, 2);
    grid->addWidget(SavingLabel, 3, 1);
    grid->addWidget(CompleteLabel, 4, 1);
    // The arrow has column 0 to itself and the stage labels stand in column 1; PlaceArrow relies
    // on that arrangement.
    grid->addWidget(ArrowLabel, 1, 0);
    OKBtn = Button(this, "OKBtn", "OK");
    // Stays disabled until Generated has finished. Together with reject() this keeps the form open
    // while the worker runs.
    OKBtn->setEnabled(false);
    grid->addWidget(OKBtn, 5, 2, Qt::AlignRight);
    connect(OKBtn, &QPushButton::clicked, this, [this] { done(mrOk); });
    SaveDialog1 = new QFileDialog(this, QStringLiteral("Save key pair - Corvantel"));
    SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
    SaveDialog1->setOption(QFileDialog::DontUseNativeDialog);
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setNameFilter(QStringLiteral("All files (*)"));
    // The default way to ask for a file name; GenKeyBtnClick replaces it when the manager has a
    // chooser of its own. It starts in the documents folder if the dialog still points at the
    // working directory. An empty result means that nothing was chosen.
    ChooseSavePath = [this]() -> QString {
        if (SaveDialog1->directory().path() == QDir::currentPath()) {
            const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
            QDir().mkpath(docs);
            SaveDialog1->setDirectory(docs);
        }
        if (SaveDialog1->exec() != QDialog::Accepted || SaveDialog1->selectedFiles().isEmpty())
            return QString();
        return SaveDialog1->selectedFiles().first();
    };
}

// The join has to come before the members go: the worker uses this form to post its reports, and
// destroying a std::thread that is still joinable ends the program. It waits as long as the
// generator still needs.
TRSAGenerationProgressForm::~TRSAGenerationProgressForm()
{
    // The generator cannot be stopped half way; its reports to this form
    // go with the form.
    if (worker.joinable())
        worker.join();
}

void TRSAGenerationProgressForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    Start();
}

// Escape and the window's close button both arrive here and are ignored until the key has been
// dealt with.
void TRSAGenerationProgressForm::reject()
{
    if (finished)
        QDialog::reject();
}

// Finds the row by looking for the label in column 1, so rows can be rearranged without changing
// this code. A label that is not found leaves the arrow in row 1.
void TRSAGenerationProgressForm::PlaceArrow(QLabel *beside)
{
    auto *grid = static_cast<QGridLayout *>(layout());
    grid->removeWidget(ArrowLabel);
    int row = 1;
    for (int r = 0; r < grid->rowCount(); ++r)
        if (QLayoutItem *item = grid->itemAtPosition(r, 1); item && item->widget() == beside)
            row = r;
    grid->addWidget(ArrowLabel, row, 0);
}

void TRSAGenerationProgressForm::Start()
{
    // A show event can come more than once, for instance after the window was hidden. A second
    // start would assign to a running std::thread, which ends the program.
    if (started)
        return;
    started = true;
    stage = 1;
    PlaceArrow(Stage1Label);
    FindingPrime1Progress->setValue(0);
    FindingPrime2Progress->setValue(0);
    PleaseWaitLabel->setVisible(true);
    // The window stays painted and answers while the key is made: the
    // generator runs on a thread of its own and its reports come back as
    // queued calls.
    const int kind = KeyKind, bits = KeyBits;
    worker = std::thread([this, kind, bits] {
        // Called on the worker thread, where widgets must not be touched. It only posts the
        // numbers, and ShowProgress runs later in the event loop of the form's thread.
        const KeygenProgress report = [this](int k, int count) {
            QMetaObject::invokeMethod(this, [this, k, count] { ShowProgress(k, count); }, Qt::QueuedConnection);
        };
        EVP_PKEY *key = GenerateKey(kind, bits, report);
        // Posted after the reports, and queued calls to one object run in the order posted, so the
        // bars are up to date first. The key travels as a bare pointer, and Generated has to take
        // charge of it, null included.
        QMetaObject::invokeMethod(this, [this, key] { Generated(key); }, Qt::QueuedConnection);
    });
}

// Turns the generator's reports into bar movement. Kind 0 sets the bar to half the count, so 60
// shows as 30 and anything from 100 on fills it; kind 1 moves it one step; kind 3 fills it. The
// first kind 3 also moves on to the second bar, a later one only fills that. Other kinds are
// ignored.
void TRSAGenerationProgressForm::ShowProgress(int kind, int count)
{
    // The stage is 3 from the moment Generated takes over, so a late report cannot disturb the
    // filled bars.
    if (finished || stage > 2)
        return;
    QProgressBar *bar = stage == 1 ? FindingPrime1Progress : FindingPrime2Progress;
    switch (kind) {
    case 0:
        bar->setValue(std::min(count / 2, bar->maximum()));
        break;
    case 1:
        bar->setValue(std::min(bar->value() + 1, bar->maximum()));
        break;
    case 3:
        bar->setValue(bar->maximum());
        if (stage == 1) {
            stage = 2;
            PlaceArrow(Stage2Label);
        }
        break;
    default:
        break;
    }
}

// Runs on the form's thread once the worker has posted its result. It asks for a file, writes both
// halves, adds the pair to the list and then lets the user close the form.
void TRSAGenerationProgressForm::Generated(EVP_PKEY *key)
{
    // The wait is short, since posting this call was the last thing the worker did.
    if (worker.joinable())
        worker.join();
    stage = 3;
    // The reports need not add up to a full bar, so both are filled here, after a failure as well.
    FindingPrime1Progress->setValue(FindingPrime1Progress->maximum());
    FindingPrime2Progress->setValue(FindingPrime2Progress->maximum());
    PlaceArrow(SavingLabel);
    // No file name is asked for when there is no key to save.
    const QString path = key ? ChooseSavePath() : QString();
    if (!key) {
        asker->MessageBox(QStringLiteral("The key pair could not be generated."), QStringLiteral("Error - Corvantel"),
                          MB::IconError);
    } else if (path.isEmpty()) {
        // No Keypair is made on this path, so the key has to be freed directly.
        EVP_PKEY_free(key);
        asker->MessageBox(QStringLiteral("Key pair not saved"), QStringLiteral("Error - Corvantel"), MB::IconError);
    } else {
        // The public file takes the whole private name plus .pub: "mykey.pem" goes with
        // "mykey.pem.pub".
        const QString pubpath = path + QStringLiteral(".pub");
        // The first KeyKind is the form's field. The second stands before ::, where only
        // namespaces and types are looked up, so the field does not hide it.
        const bool ssh1 = KeyKind == KeyKind::Ssh1Rsa;
        const int type = ssh1 ? KeypairType::Ssh1Rsa : KeyKind == KeyKind::Ssh2Dsa ? KeypairType::Ssh2Dsa
                                                                                    : KeypairType::Ssh2Rsa;
        int written;
        {
            // The key goes into the first place for SSH 1 and into the second for SSH 2, the other
            // being null. The inner block ends this object's life before the list reads the files
            // back.
            Keypair made(ssh1 ? key : nullptr, ssh1 ? nullptr : key, pubpath, path, KeyBits, Comment,
                         ssh1 ? KeyFileFormat::Ssh1 : KeyFileFormat::Pem, type);
            written = made.Write(asker, true, Passphrase);
        }
        // Zero means both success here and, from AddKeypair, that the pair was added. savedPath
        // therefore stays as it was unless the files were written and also read back into the
        // list.
        if (written == 0) {
            // The list reads the new files back; the pass phrase just chosen
            // opens them without asking again.
            if (!Passphrase.isEmpty())
                CachePassphrase(path, Passphrase);
            if (AddKeypair(asker, path, pubpath, !ssh1, ssh1, nullptr, nullptr) == 0)
                savedPath = path;
        }
    }
    // Each outcome comes through here, a failed generation and a cancelled save included. Without
    // that the form could not be closed, as reject() waits for finished and the OK button starts
    // disabled.
    PlaceArrow(CompleteLabel);
    PleaseWaitLabel->setVisible(false);
    finished = true;
    OKBtn->setEnabled(true);
    OKBtn->setFocus();
}

// ---------------------------------------------------------------- edit

TEditKeypairForm::TEditKeypairForm(QWidget *parent, Interactor *asker) : QDialog(parent), asker(asker)
{
    setObjectName(QStringLiteral("EditKeypairForm"));
    setWindowTitle(QStringLiteral("Edit keypair - Corvantel"));
    InstallDialogHelp(this, QStringLiteral("pubprivkey"));
    auto *layout = new QVBoxLayout(this);
    CommentEdit = Edit(this, "CommentEdit", false);
    auto *commentRow = new QHBoxLayout;
    commentRow->addWidget(LabelFor(this, "Co&mment", CommentEdit));
    commentRow->addWidget(CommentEdit);
    layout->addLayout(commentRow);

    auto *hops = new QGroupBox(QStringLiteral("Forwarding hops"), this);
    auto *hopsLayout = new QHBoxLayout(hops);
    HopsUnlimitedRadio = new QRadioButton(QStringLiteral("&Unlimited"), hops);
    HopsDisallowedRadio = new QRadioButton(QStringLiteral("&Disallowed"), hops);
    HopsSpecificRadio = new QRadioButton(QStringLiteral("&Specific"), hops);
    HopsSpecificUD = new QSpinBox(hops);
    HopsSpecificUD->setObjectName(QStringLiteral("HopsSpecificUD"));
    // Starts at 1 because zero and unlimited have buttons of their own.
    HopsSpecificUD->setRange(1, 0x7FFFFFFF);
    HopsSpecificUD->setValue(1);
    for (QWidget *w : std::initializer_list<QWidget *>{HopsUnlimitedRadio, HopsDisallowedRadio, HopsSpecificRadio,
                                                       HopsSpecificUD})
        hopsLayout->addWidget(w);
    layout->addWidget(hops);
    // Changing the number selects the matching button, so a typed count is not ignored because
    // another button was still marked.
    connect(HopsSpecificUD, &QSpinBox::valueChanged, this, [this] { HopsSpecificRadio->setChecked(true); });

    auto *pass = new QGroupBox(QStringLiteral("Passphrase"), this);
    auto *grid = new QGridLayout(pass);
    RetainPassphraseRadio = new QRadioButton(QStringLiteral("Retain current passphrase"), pass);
    ChangePassphraseRadio = new QRadioButton(QStringLiteral("Change passphrase to..."), pass);
    Passphrase1Edit = Edit(pass, "Passphrase1Edit", true);
    Passphrase2Edit = Edit(pass, "Passphrase2Edit", true);
    Passphrase1Label = LabelFor(pass, "&New passphrase", Passphrase1Edit);
    Passphrase2Label = LabelFor(pass, "&Confirm new passphrase", Passphrase2Edit);
    grid->addWidget(RetainPassphraseRadio, 0, 0, 1, 2);
    grid->addWidget(ChangePassphraseRadio, 1, 0, 1, 2);
    grid->addWidget(Passphrase1Label, 2, 0);
    grid->addWidget(Passphrase1Edit, 2, 1);
    grid->addWidget(Passphrase2Label, 3, 0);
    grid->addWidget(Passphrase2Edit, 3, 1);
    layout->addWidget(pass);
    RetainPassphraseRadio->setChecked(true);
    // Listening to one of the two buttons is enough: they exclude each other, so a change of
    // choice toggles this one too.
    connect(RetainPassphraseRadio, &QRadioButton::toggled, this, &TEditKeypairForm::PassphraseRadioClick);
    // The button was checked before the signal was connected, so the fields have to be disabled by
    // hand this once.
    PassphraseRadioClick();

    OKBtn = Button(this, "OKBtn", "OK");
    OKBtn->setDefault(true);
    CancelBtn = Button(this, "CancelBtn", "Cancel");
    layout->addLayout(ButtonRow(this, OKBtn, CancelBtn));
    connect(OKBtn, &QPushButton::clicked, this, &TEditKeypairForm::OKBtnClick);
}

void TEditKeypairForm::PassphraseRadioClick()
{
    const bool change = ChangePassphraseRadio->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *>{Passphrase1Edit, Passphrase2Edit, Passphrase1Label,
                                                       Passphrase2Label})
        w->setEnabled(change);
}

// Loads the pair into the controls before the dialog runs; k must not be null. Zero hops means
// disallowed and a negative count unlimited, and ForwardHops() turns the controls back into the
// same scheme, with -1 for unlimited.
void TEditKeypairForm::Fill(const Keypair *k)
{
    CommentEdit->setText(k->comment);
    if (k->forwardHops == 0) {
        HopsDisallowedRadio->setChecked(true);
    } else if (k->forwardHops < 0) {
        HopsUnlimitedRadio->setChecked(true);
    } else {
        HopsSpecificUD->setValue(k->forwardHops);
        // Needed although setting the number normally selects this button: the box starts at 1,
        // and setting it to 1 again emits no signal.
        HopsSpecificRadio->setChecked(true);
    }
    // Only the formats that can be written can take a new pass phrase.
    const bool writable = k->fileFormat == KeyFileFormat::Ssh1 || k->fileFormat == KeyFileFormat::Pem
                          || k->fileFormat == KeyFileFormat::Putty;
    // The choice to retain is made just below, so a disabled button cannot be left as the selected
    // one when the form is filled again.
    ChangePassphraseRadio->setEnabled(writable);
    RetainPassphraseRadio->setChecked(true);
    PassphraseRadioClick();
    CommentEdit->setFocus();
}

int TEditKeypairForm::ForwardHops() const
{
    // If neither of the first two buttons is checked, the number box decides, so a form without
    // any choice yet reports at least one hop.
    if (HopsUnlimitedRadio->isChecked())
        return -1;
    if (HopsDisallowedRadio->isChecked())
        return 0;
    return HopsSpecificUD->value();
}

bool TEditKeypairForm::ChangePassphrase() const { return ChangePassphraseRadio->isChecked(); }

void TEditKeypairForm::OKBtnClick()
{
    // The two fields matter only when a change is asked for; text left in them after going back to
    // retaining does not hold up OK.
    if (ChangePassphrase() && Passphrase1Edit->text() != Passphrase2Edit->text()) {
        asker->MessageBox(QStringLiteral("The two copies of your new passphrase do not match.  Please try again."),
                          QStringLiteral("Passphrase copies do not match - Corvantel"), MB::IconWarning);
        return;
    }
    done(mrOk);
}

// ---------------------------------------------------------------- pass-phrase prompt

TRSAPassphraseRequestForm::TRSAPassphraseRequestForm(QWidget *parent, const QString &userName,
                                                     const QString &keyComment)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("RSAPassphraseRequestForm"));
    setWindowTitle(QStringLiteral("Key pair passphrase - Corvantel"));
    auto *grid = new QGridLayout(this);
    UsernameValue = new QLabel(this);
    CommentValue = new QLabel(this);
    SetPlainLine(UsernameValue, userName);
    SetPlainLine(CommentValue, keyComment);
    PasswordEdit = Edit(this, "PasswordEdit", true);
    grid->addWidget(new QLabel(QStringLiteral("Username"), this), 0, 0);
    grid->addWidget(UsernameValue, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Identity comment"), this), 1, 0);
    grid->addWidget(CommentValue, 1, 1);
    grid->addWidget(LabelFor(this, "&Password", PasswordEdit), 2, 0);
    grid->addWidget(PasswordEdit, 2, 1);
    LoginBtn = Button(this, "LoginBtn", "&Log in");
    LoginBtn->setDefault(true);
    CancelBtn = Button(this, "CancelBtn", "Cancel");
    grid->addLayout(ButtonRow(this, LoginBtn, CancelBtn), 3, 0, 1, 2);
    connect(LoginBtn, &QPushButton::clicked, this, [this] { done(mrOk); });
    PasswordEdit->setFocus();
}

// Escape and the window's close button end with the same mrCancel as the Cancel button, so the
// caller has one value to test.
void TRSAPassphraseRequestForm::reject() { done(mrCancel); }

// ---------------------------------------------------------------- key manager

TKeyManageForm::TKeyManageForm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("KeyManageForm"));
    setWindowTitle(QStringLiteral("Keypair management - Corvantel"));
    KeyList = new QTreeWidget(this);
    KeyList->setObjectName(QStringLiteral("KeyList"));
    KeyList->setRootIsDecorated(false);
    KeyList->setSelectionBehavior(QAbstractItemView::SelectRows);
    KeyList->setSelectionMode(QAbstractItemView::SingleSelection);
    KeyList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    KeyList->setHeaderLabels({QStringLiteral("Key name"), QStringLiteral("Type"), QStringLiteral("Location"),
                              QStringLiteral("Forwarding hops")});
    KeyList->header()->setSectionsClickable(false);
    KeyList->header()->setMinimumSectionSize(15);
    const int widths[] = {100, 105, 250, 95};
    for (int column = 0; column < 4; ++column)
        KeyList->setColumnWidth(column, widths[column]);
    // The widths suit another system's font: the titles and the keys'
    // texts widen them where they need more.
    KeepColumnsFitted(KeyList);
    GenKeyBtn = Button(this, "GenKeyBtn", "&Generate key...");
    AddKeyBtn = Button(this, "AddKeyBtn", "&Add key...");
    EditKeyBtn = Button(this, "EditKeyBtn", "&Edit key...");
    RemoveKeyBtn = Button(this, "RemoveKeyBtn", "&Remove key");
    auto *buttons = new QVBoxLayout;
    for (QPushButton *b : {GenKeyBtn, AddKeyBtn, EditKeyBtn, RemoveKeyBtn})
        buttons->addWidget(b);
    buttons->addStretch();
    // The selected key's fingerprint, in the form users are given keys by,
    // to read or copy.
    FingerprintEdit = new QLineEdit(this);
    FingerprintEdit->setObjectName(QStringLiteral("FingerprintEdit"));
    FingerprintEdit->setReadOnly(true);
    FingerprintLabel = new QLabel(QStringLiteral("Fingerprint"), this);
    FingerprintLabel->setObjectName(QStringLiteral("FingerprintLabel"));
    FingerprintLabel->setBuddy(FingerprintEdit);
    auto *fingerprint = new QHBoxLayout;
    fingerprint->addWidget(FingerprintLabel);
    fingerprint->addWidget(FingerprintEdit, 1);
    auto *list = new QVBoxLayout;
    list->addWidget(KeyList, 1);
    list->addLayout(fingerprint);
    auto *layout = new QHBoxLayout(this);
    layout->addLayout(list, 1);
    layout->addLayout(buttons);
    resize(640, 300);
    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    // Must come before setProxyModel below: a proxy model works only in Qt's own dialog, not in
    // the system's.
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    auto *filter = new PrivateKeyFilter;
    // The dialog becomes the filter's parent and connects it to its file system model, which is
    // why the filter can cast its source model. AskKeyFile later fetches the filter from here.
    OpenDialog1->setProxyModel(filter);

    connect(GenKeyBtn, &QPushButton::clicked, this, &TKeyManageForm::GenKeyBtnClick);
    connect(AddKeyBtn, &QPushButton::clicked, this, &TKeyManageForm::AddKeyBtnClick);
    connect(EditKeyBtn, &QPushButton::clicked, this, &TKeyManageForm::EditKeyBtnClick);
    connect(RemoveKeyBtn, &QPushButton::clicked, this, &TKeyManageForm::RemoveKeyBtnClick);
    connect(KeyList, &QTreeWidget::itemSelectionChanged, this, &TKeyManageForm::SelectionChanged);
    // Gives the form an interactor of its own, so asker is set before a button can be clicked. A
    // caller may replace it afterwards.
    SetInteractor(nullptr);
    // With nothing selected yet this disables the edit and remove buttons and empties the
    // fingerprint.
    SelectionChanged();
    if (!KeyManageForm)
        KeyManageForm = this;
}

TKeyManageForm::~TKeyManageForm()
{
    if (KeyManageForm == this)
        KeyManageForm = nullptr;
}

// An interactor passed in is only borrowed and must stay alive while the form uses it. Null
// switches back to the form's own, which is made at the first need and then kept.
void TKeyManageForm::SetInteractor(Interactor *interactor)
{
    if (interactor) {
        asker = interactor;
        return;
    }
    if (!ownAsker)
        ownAsker = std::make_unique<InteractorGUI>(nullptr, nullptr);
    asker = ownAsker.get();
}

void TKeyManageForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    RefreshList();
}

// Positions count from 1, unlike rows, so row 0 shows position 1. A typical row for type 1 with
// 2048 bits and no hops reads "SSH2 RSA, 2048 bits" and "Not allowed".
QStringList TKeyManageForm::KeyListData(int position)
{
    const Keypair *k = GetKeypair(position);
    // A missing pair still gets a row, so that rows and positions stay aligned. The type test also
    // guards the index into the three type names below.
    if (!k || k->type < 0 || k->type > 2 || k->path == QLatin1String("0"))
        return {QStringLiteral("<error>"), QStringLiteral("Error: NULL keypair"), k ? k->path : QStringLiteral("<error>"),
                k ? QString::number(k->forwardHops) : QStringLiteral("Error")};
    static const char *const types[] = {"SSH1 RSA", "SSH2 RSA", "SSH2 DSA"};
    const QString name = k->comment == QLatin1String("0") ? QStringLiteral("N/A") : k->comment;
    const QString hops = k->forwardHops == -1  ? QStringLiteral("Unlimited")
                         : k->forwardHops == 0 ? QStringLiteral("Not allowed")
                                               : QString::number(k->forwardHops);
    return {name, QStringLiteral("%1, %2 bits").arg(QLatin1String(types[k->type])).arg(k->bits), k->path, hops};
}

// Rebuilds all rows and puts the selection back by row number, not by key. After removing row 1 of
// four, the key that moved up into row 1 is selected; after removing the last row, none is.
void TKeyManageForm::RefreshList()
{
    const int selected = KeyList->currentItem() ? KeyList->indexOfTopLevelItem(KeyList->currentItem()) : -1;
    KeyList->clear();
    const int count = GetKeypairCount();
    for (int i = 0; i < count; ++i)
        new QTreeWidgetItem(KeyList, KeyListData(i + 1));
    if (selected >= 0 && selected < count)
        KeyList->setCurrentItem(KeyList->topLevelItem(selected));
    // Called directly because the key behind an unchanged row number may have changed, for example
    // after an edit, and the fingerprint has to follow.
    SelectionChanged();
}

// Keeps the buttons and the fingerprint in line with the list. It fetches the pair anew from its
// position each time, so no pointer into the key list is kept between events.
void TKeyManageForm::SelectionChanged()
{
    const bool any = !KeyList->selectedItems().isEmpty();
    EditKeyBtn->setEnabled(any);
    RemoveKeyBtn->setEnabled(any);
    const Keypair *k =
        any && KeyList->currentItem() ? GetKeypair(KeyList->indexOfTopLevelItem(KeyList->currentItem()) + 1) : nullptr;
    FingerprintEdit->setText(k ? k->Fingerprint() : QString());
    // Setting the text leaves the cursor at its end, which would scroll a long fingerprint away
    // from its beginning.
    FingerprintEdit->setCursorPosition(0);
    // Only whole is a fingerprint of use: the window grows to it.
    FingerprintEdit->setMinimumWidth(EditWidthForText(FingerprintEdit));
}

// exec() does not return until the dialog closes, so the hook is the caller's chance to reach the
// dialog before it runs.
int TKeyManageForm::RunDialog(QDialog *dialog)
{
    if (BeforeDialog)
        BeforeDialog(dialog);
    return dialog->exec();
}

// Each dialog opens only if the one before it ended with mrOk. The list is refreshed even when the
// second is cancelled, but not when the first is.
void TKeyManageForm::GenKeyBtnClick()
{
    TPubkeyTypeForm type(this);
    if (RunDialog(&type) != mrOk)
        return;
    const int kind = type.Kind();
    TGenerateNewRSAForm generate(this, asker);
    // Has to precede RunDialog, as the lengths on offer and the caption depend on the kind.
    generate.SetKind(kind);
    if (RunDialog(&generate) == mrOk) {
        TRSAGenerationProgressForm progress(this, asker);
        // All fields are filled in before RunDialog, because showing the progress form is what
        // starts the generator.
        progress.KeyKind = kind;
        progress.KeyBits = generate.SelectedBits();
        progress.Passphrase = generate.Passphrase1Edit->text();
        progress.Comment = generate.CommentEdit->text();
        // Only a chooser that is set replaces the default; assigning an empty one would make the
        // call in Generated throw.
        if (ChooseSavePath)
            progress.ChooseSavePath = ChooseSavePath;
        generate.Passphrase1Edit->clear();
        generate.Passphrase2Edit->clear();
        RunDialog(&progress);
        progress.Passphrase.fill(u'\0');
    }
    RefreshList();
}

// Returns the chosen path, or an empty string if the user cancelled. One dialog serves both kinds
// of file, so the title, the name filters and the proxy filter are set afresh for each use.
QString TKeyManageForm::AskKeyFile(bool privateFile)
{
    choosingPrivate = privateFile;
    // A chooser supplied from outside takes over entirely and is told which half is wanted.
    if (ChooseKeyFile)
        return ChooseKeyFile(privateFile);
    // The cast holds because the constructor installs a PrivateKeyFilter as this dialog's proxy.
    auto *filter = static_cast<PrivateKeyFilter *>(OpenDialog1->proxyModel());
    filter->active = privateFile;
    filter->invalidate();
    if (privateFile) {
        OpenDialog1->setWindowTitle(QStringLiteral("Select private key file - Corvantel"));
        // The bare * matches names without an extension but also any other, so with this filter it
        // is PrivateKeyFilter that hides unrelated files.
        OpenDialog1->setNameFilters({QStringLiteral("Private keyfiles (* *.ppk *.cvk *.pem)"),
                                     QStringLiteral("All files (*)")});
    } else {
        OpenDialog1->setWindowTitle(QStringLiteral("Select public key file - Corvantel"));
        OpenDialog1->setNameFilters({QStringLiteral("Public keyfiles (*.pub)"), QStringLiteral("All files (*)")});
    }
    if (RunDialog(OpenDialog1) != QDialog::Accepted || OpenDialog1->selectedFiles().isEmpty())
        return QString();
    return OpenDialog1->selectedFiles().first();
}

void TKeyManageForm::AddKeyBtnClick()
{
    // The private file is tried alone first. Only if that fails for a reason other than damage is
    // the user asked for the public file, and the pair is then tried once more with both.
    const QString path = AskKeyFile(true);
    if (!path.isEmpty()) {
        // A damaged file has been named as such; its public half cannot mend it.
        const int added = AddKeypair(asker, path, QString(), false, false, nullptr, nullptr);
        if (added != 0 && added != KeyReadResult::Damaged) {
            const QString pubpath = AskKeyFile(false);
            if (!pubpath.isEmpty())
                AddKeypair(asker, path, pubpath, false, false, nullptr, nullptr);
        }
    }
    choosingPrivate = false;
    RefreshList();
    asker->AbortDialog();
}

// Lets the user change the comment, the forwarding hops and the passphrase of the selected pair.
// The decryption comes first, since nothing has been altered yet if it fails.
void TKeyManageForm::EditKeyBtnClick()
{
    QTreeWidgetItem *item = KeyList->currentItem();
    Keypair *k = item ? GetKeypair(KeyList->indexOfTopLevelItem(item) + 1) : nullptr;
    if (!k)
        return;
    TEditKeypairForm edit(this, asker);
    edit.Fill(k);
    if (RunDialog(&edit) == mrOk) {
        const bool change = edit.ChangePassphrase();
        QString newPass = edit.Passphrase1Edit->text();
        // A new pass phrase needs the private key; without it the files and
        // the list stay exactly as they were, and the user is told.
        const int decrypted = change ? k->Decrypt(asker, QStringLiteral("N/A"), nullptr) : 0;
        // Zero is success, and it also stands for the case where no decryption was needed.
        if (decrypted != 0) {
            asker->MessageBox(QStringLiteral("The key pair could not be decrypted, so it has not been changed."),
                              QStringLiteral("Keypair not changed - Corvantel"), MB::IconWarning);
        } else {
            // The list entry is updated before Write, which works on the same pair.
            EditKeypair(k, edit.CommentEdit->text(), edit.ForwardHops());
            // Retaining the pass phrase rewrites only the public file (its
            // comment); the private file keeps its encryption.
            const bool writable = k->fileFormat == KeyFileFormat::Ssh1 || k->fileFormat == KeyFileFormat::Pem
                                  || k->fileFormat == KeyFileFormat::Putty;
            if (change || writable)
                k->Write(asker, change, change ? newPass : QString());
        }
        newPass.fill(u'\0');
    }
    // Runs after a cancel too, when the user may already have typed a passphrase.
    edit.Passphrase1Edit->clear();
    edit.Passphrase2Edit->clear();
    RefreshList();
}

void TKeyManageForm::RemoveKeyBtnClick()
{
    QTreeWidgetItem *item = KeyList->currentItem();
    const Keypair *k = item ? GetKeypair(KeyList->indexOfTopLevelItem(item) + 1) : nullptr;
    if (!k)
        return;
    // The pair is named by its id here, not by its position in the list.
    DeleteKeypair(k->id);
    RefreshList();
}

// Has to be called before InteractorGUI needs to prompt for a key's passphrase. It registers a
// maker, so the prompt is built for each request. The new dialog has no parent, so whoever
// receives it is responsible for deleting it.
void InstallKeyManagerForms()
{
    InteractorGUI::SetPassphraseFormMaker([](const QString &userName, const QString &keyComment) -> QDialog * {
        return new TRSAPassphraseRequestForm(nullptr, userName, keyComment);
    });
}
