// The key manager window and its dialogs: choosing the kind of a new key,
// its pass phrase and length, generating it (on a worker thread) and saving
// it, editing a key pair, and the pass-phrase prompt of the key pairs.
#pragma once

#include <QDialog>
#include <QString>

#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class Interactor;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTimer;
class QTreeWidget;
class Keypair;

// Whether a non-empty pass phrase is poor: not longer than five characters,
// or without an upper-case letter, a lower-case letter and some other
// character.
bool PassphraseIsPoor(const QString &passphrase);

// Whether the private-key open dialog lists a file: names without a dot
// (OpenSSH's id_rsa), and .ppk, .cvk and .pem files. Only the file's own
// name counts, never the folders above it (~/.ssh).
bool PrivateKeyFileShown(const QString &fileName);

// The key lengths offered for a kind of key, as "%d bits" items; the last
// but one item of the list is chosen first (2048 where offered).
std::vector<int> OfferedKeyLengths(int kind);

class TPubkeyTypeForm : public QDialog {
    Q_OBJECT
public:
    explicit TPubkeyTypeForm(QWidget *parent = nullptr);
    int Kind() const; // 0 SSH-1 RSA, 1 SSH-2 RSA, 2 SSH-2 DSA
    QRadioButton *SSH1RSARadio = nullptr, *SSH2RSARadio = nullptr, *SSH2DSARadio = nullptr;
    QPushButton *OKBtn = nullptr, *CancelBtn = nullptr;
};

class TGenerateNewRSAForm : public QDialog {
    Q_OBJECT
public:
    TGenerateNewRSAForm(QWidget *parent, Interactor *asker);
    // The caption and the key lengths for the kind.
    void SetKind(int kind);
    // Checks the pass phrase; closes with OK when it is taken.
    void OKBtnClick();
    int SelectedBits() const;

    QLineEdit *Passphrase1Edit = nullptr, *Passphrase2Edit = nullptr, *CommentEdit = nullptr;
    QGroupBox *Step2RadioGroup = nullptr;
    std::vector<QRadioButton *> LengthRadios;
    QPushButton *OKBtn = nullptr, *CancelBtn = nullptr;

protected:
    void showEvent(QShowEvent *event) override;

private:
    Interactor *asker;
    std::vector<int> lengths;
};

class TRSAGenerationProgressForm : public QDialog {
    Q_OBJECT
public:
    TRSAGenerationProgressForm(QWidget *parent, Interactor *asker);
    ~TRSAGenerationProgressForm() override;

    int KeyKind = 1;
    int KeyBits = 2048;
    QString Passphrase;
    QString Comment;
    // Asks for the private key file's name; empty when the user cancels.
    // The save dialog by default (tests put in their own).
    std::function<QString()> ChooseSavePath;

    // Starts the generation (showing the form does it too).
    void Start();
    bool Finished() const { return finished; }
    // The private key file written and added, or empty.
    QString SavedPath() const { return savedPath; }

    QLabel *PleaseWaitLabel = nullptr, *Stage1Label = nullptr, *Stage2Label = nullptr, *SavingLabel = nullptr,
           *CompleteLabel = nullptr, *ArrowLabel = nullptr;
    QProgressBar *FindingPrime1Progress = nullptr, *FindingPrime2Progress = nullptr;
    QPushButton *OKBtn = nullptr;
    QFileDialog *SaveDialog1 = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
    void reject() override; // no closing while the key is being made

private:
    void ShowProgress(int kind, int count);
    void Generated(EVP_PKEY *key);
    void PlaceArrow(QLabel *beside);

    Interactor *asker;
    int stage = 1;
    bool started = false;
    bool finished = false;
    QString savedPath;
    std::thread worker;
};

class TEditKeypairForm : public QDialog {
    Q_OBJECT
public:
    TEditKeypairForm(QWidget *parent, Interactor *asker);
    void Fill(const Keypair *keypair);
    void OKBtnClick();
    // -1 unlimited, 0 disallowed, else the number.
    int ForwardHops() const;
    bool ChangePassphrase() const;

    QLineEdit *CommentEdit = nullptr, *Passphrase1Edit = nullptr, *Passphrase2Edit = nullptr;
    QRadioButton *HopsUnlimitedRadio = nullptr, *HopsDisallowedRadio = nullptr, *HopsSpecificRadio = nullptr;
    QSpinBox *HopsSpecificUD = nullptr;
    QRadioButton *RetainPassphraseRadio = nullptr, *ChangePassphraseRadio = nullptr;
    QLabel *Passphrase1Label = nullptr, *Passphrase2Label = nullptr;
    QPushButton *OKBtn = nullptr, *CancelBtn = nullptr;

private:
    void PassphraseRadioClick();
    Interactor *asker;
};

class TRSAPassphraseRequestForm : public QDialog {
    Q_OBJECT
public:
    TRSAPassphraseRequestForm(QWidget *parent, const QString &userName, const QString &keyComment);
    QLabel *UsernameValue = nullptr, *CommentValue = nullptr;
    QLineEdit *PasswordEdit = nullptr;
    QPushButton *LoginBtn = nullptr, *CancelBtn = nullptr;

protected:
    void reject() override; // Escape and the close box are Cancel
};

class TKeyManageForm : public QDialog {
    Q_OBJECT
public:
    explicit TKeyManageForm(QWidget *parent = nullptr);
    ~TKeyManageForm() override;

    // Who is asked and told (a dialog-showing interactor of its own unless
    // one is set).
    void SetInteractor(Interactor *interactor);

    void RefreshList();
    void GenKeyBtnClick();
    void AddKeyBtnClick();
    void EditKeyBtnClick();
    void RemoveKeyBtnClick();
    // The texts of the list's item for key pair `position` (1-based): name,
    // type, location and forwarding hops.
    static QStringList KeyListData(int position);

    QTreeWidget *KeyList = nullptr;
    QPushButton *GenKeyBtn = nullptr, *AddKeyBtn = nullptr, *EditKeyBtn = nullptr, *RemoveKeyBtn = nullptr;
    QFileDialog *OpenDialog1 = nullptr;
    // The selected key pair's fingerprint ("SHA256:..."), empty without one.
    QLabel *FingerprintLabel = nullptr;
    QLineEdit *FingerprintEdit = nullptr;

    // Where the dialogs this window opens are handed over before they run
    // (tests answer them there); null runs them as they are.
    std::function<void(QDialog *)> BeforeDialog;
    // The save-path question of the generation (tests).
    std::function<QString()> ChooseSavePath;
    // The open dialog's question (tests): a file, or empty when cancelled.
    std::function<QString(bool privateFile)> ChooseKeyFile;

protected:
    void showEvent(QShowEvent *event) override;

private:
    int RunDialog(QDialog *dialog);
    void SelectionChanged();
    QString AskKeyFile(bool privateFile);

    Interactor *asker = nullptr;
    std::unique_ptr<Interactor> ownAsker;
    bool choosingPrivate = false;
};

// The one key manager of the program (made at start-up).
extern TKeyManageForm *KeyManageForm;

// Makes the key pairs' pass-phrase prompt this unit's form.
void InstallKeyManagerForms();
