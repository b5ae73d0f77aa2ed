// The key manager's dialogs driven as a user would, with the keys they make
// read back by OpenSSH and PuTTY's tools and used to log in to sshd.
#include "platform/Registry.h"
#include "protocols/Keygen.h"
#include "protocols/Sshbuf.h"
#include "protocols/Sshpubkey.h"
#include "protocols/forms/frmKeyManage.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/ModalResult.h"
#include "support/EventLoop.h"
#include "support/Peer.h"
#include "support/RecordingInteractor.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <pwd.h>
#include <unistd.h>

using cvtest::RecordingInteractor;

namespace {

// Runs a program to its end and returns stdout and stderr as one text, so a failing check can
// print what the tool complained about. The exit code goes to *code; a process that crashed gives
// -1 there, which no check for 0 can mistake for success.
QString Tool(const QString &program, const QStringList &args, int *code, const QProcessEnvironment &env = {})
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // An empty environment means the child inherits the test's own. The ssh login is the one
    // caller that passes its own.
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(60000))
        p.kill();
    *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAll());
}

// Returns the whole file as bytes. A file that can't be opened reads as empty, the same as a file
// with nothing in it.
QByteArray Read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The key list, the passphrase cache and the KeyPairs settings outlive a single test, so the
// fixture empties them on both sides of each one. The tests address keys by position counted from
// 1 and compare the total count, so a leftover key would shift both.
class KeyManage : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear()
    {
        FreeKeypairs();
        platform::Registry::CurrentUser().DeleteKey(QString::fromLatin1(platform::ProductKey) +
                                                    QStringLiteral("\\KeyPairs"));
        ClearPassphraseCache();
    }
    // Generates through the progress form, saving to `path`.
    static bool Generate(RecordingInteractor &ui, int kind, int bits, const QString &passphrase, const QString &path)
    {
        // The form takes its input through public fields, which have to be set before Start()
        // begins the generation.
        TRSAGenerationProgressForm progress(nullptr, &ui);
        progress.KeyKind = kind;
        progress.KeyBits = bits;
        progress.Passphrase = passphrase;
        progress.Comment = QStringLiteral("made by test");
        // Stands in for the file dialog. The path returned is where the key goes; an empty string
        // means the user cancelled, which is how the dialog chain test uses it.
        progress.ChooseSavePath = [path] { return path; };
        progress.Start();
        // Finding primes takes a varying time, so the wait allows up to two minutes before the
        // helper reports failure.
        if (!cvtest::WaitFor([&] { return progress.Finished(); }, 120000))
            return false;
        EXPECT_TRUE(progress.OKBtn->isEnabled());
        EXPECT_FALSE(progress.PleaseWaitLabel->isVisible());
        // SavedPath() matching the requested path is the sign that the save went through, so
        // callers assert on this result before they touch the file.
        return progress.SavedPath() == path;
    }
    // Made anew for each test and deleted with the fixture, together with the key files in it.
    QTemporaryDir dir;
};

} // namespace

TEST_F(KeyManage, PassphraseRulesOfTheGenerationForm)
{
    // One press of OK: the two passphrase entries and the key comment, the replies queued for the
    // message boxes, the captions expected in order, and whether the form should close with mrOk.
    // Empty answers with empty captions mean that no question may come up.
    struct Case {
        QString pass, confirm, comment;
        std::deque<int> answers;
        QStringList captions;
        bool accepted;
    };
    const QString poor = QStringLiteral("Poor passphrase - Corvantel");
    // All the six-character passphrases have the same length, so the mix of characters decides:
    // "Abc123" passes unasked, while "AbcDef" without a digit and "abc12!" without a capital are
    // called poor. Poor, empty and comment-revealing passphrases are questions that Yes overrides;
    // a mismatch is refused with no choice offered.
    const std::vector<Case> cases = {
        {"abc", "abc", "", {ID::Yes}, {poor}, true},
        {"abc", "abc", "", {ID::No}, {poor}, false},
        {"Abc123", "Abc123", "", {}, {}, true},
        {"AbcDef", "AbcDef", "", {ID::No}, {poor}, false},
        {"abc12!", "abc12!", "", {ID::No}, {poor}, false},
        {"", "", "", {ID::No}, {"No passphrase - Corvantel"}, false},
        {"", "", "", {ID::Yes}, {"No passphrase - Corvantel"}, true},
        {"Abc123", "Abc124", "", {}, {"Passphrase not correctly confirmed - Corvantel"}, false},
        {"Abc123", "Abc123", "key Abc123 of joe", {ID::No}, {"Passphrase forms part of comment - Corvantel"}, false},
        {"Abc123", "Abc123", "key Abc123 of joe", {ID::Yes}, {"Passphrase forms part of comment - Corvantel"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.pass + "/" + c.confirm + "/" + c.comment).toStdString());
        RecordingInteractor ui;
        ui.boxAnswers = c.answers;
        TGenerateNewRSAForm form(nullptr, &ui);
        // Sets a known result first, so that mrOk further down can only come from OKBtnClick().
        form.setResult(0);
        form.Passphrase1Edit->setText(c.pass);
        form.Passphrase2Edit->setText(c.confirm);
        form.CommentEdit->setText(c.comment);
        form.OKBtnClick();
        EXPECT_EQ(ui.Captions(), c.captions);
        EXPECT_EQ(form.result() == ModalResult::mrOk, c.accepted);
        // After a mismatch both fields must be blank, since the user can't see which of the two
        // was mistyped.
        if (c.pass != c.confirm) {
            EXPECT_TRUE(form.Passphrase1Edit->text().isEmpty() && form.Passphrase2Edit->text().isEmpty());
        }
    }
}

TEST_F(KeyManage, KeyLengthsOfferedAndChosenFirst)
{
    RecordingInteractor ui;
    TGenerateNewRSAForm form(nullptr, &ui);
    for (int kind : {KeyKind::Ssh1Rsa, KeyKind::Ssh2Rsa}) {
        // The second round also checks the reset: the first leaves 1280 bits selected, and
        // SetKind() has to rebuild the choice with 2048 selected again.
        form.SetKind(kind);
        QStringList items;
        for (QRadioButton *r : form.LengthRadios)
            items << r->text();
        EXPECT_EQ(items, (QStringList{"1024 bits", "1280 bits", "1536 bits", "1792 bits", "2048 bits"}));
        EXPECT_EQ(form.SelectedBits(), 2048);
        form.LengthRadios[1]->setChecked(true);
        EXPECT_EQ(form.SelectedBits(), 1280);
    }
    form.SetKind(KeyKind::Ssh2Dsa);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Generate new SSH2 DSA key pair - Corvantel"));
    // DSA replaces the five RSA lengths with a single one. The size is asserted, not just
    // expected, because the form's selection below depends on that one button.
    ASSERT_EQ(form.LengthRadios.size(), 1u);
    EXPECT_EQ(form.SelectedBits(), 1024);
}

TEST_F(KeyManage, PrivateKeyOpenDialogLooksAtTheFileNameOnly)
{
    // None of these files exists, so the answer can rest on nothing but the name. "id_rsa" has no
    // extension and is shown, "id_rsa.pub" is hidden as a public half, "key.PPK" shows that case
    // doesn't matter, and ".bashrc" is hidden although nothing precedes its dot.
    const std::vector<std::pair<QString, bool>> cases = {
        {"id_rsa", true},    {"id_rsa.pub", false}, {"key.PPK", true},    {"old.cvk", true},
        {"server.pem", true}, {".bashrc", false},   {"notes.txt", false},
    };
    for (const auto &[name, shown] : cases)
        EXPECT_EQ(PrivateKeyFileShown(name), shown) << name.toStdString();
}

TEST_F(KeyManage, GeneratedKeysAreReadByOpenSshAndPuttyAndListed)
{
    struct Case {
        int kind;
        int bits;
        QString pass;
        QString type;
        const char *openssh; // ssh-keygen's name for the key, or null (SSH-1)
    };
    const std::vector<Case> cases = {
        {KeyKind::Ssh2Rsa, 2048, "Rsa-Pass9", "SSH2 RSA, 2048 bits", "ssh-rsa"},
        {KeyKind::Ssh2Dsa, 1024, "Dsa-Pass9", "SSH2 DSA, 1024 bits", "ssh-dss"},
        {KeyKind::Ssh1Rsa, 1024, "Ssh1-Pass9", "SSH1 RSA, 1024 bits", nullptr},
    };
    int position = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type.toStdString());
        RecordingInteractor ui;
        // The kind is part of the file name, so the three keys lie side by side and a later one
        // can't overwrite an earlier one.
        const QString path = dir.filePath(QStringLiteral("key%1").arg(c.kind));
        ASSERT_TRUE(Generate(ui, c.kind, c.bits, c.pass, path)) << ui.Texts().join('|').toStdString();
        EXPECT_TRUE(ui.boxes.empty()) << ui.Texts().join('|').toStdString();
        // Private key files must not be readable by group or others; ssh refuses keys with looser
        // permissions.
        EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
        // Positions count from 1 and a new key goes to the end, so the first key is at 1 and the
        // third at 3. The same number then fetches the row and the key.
        ASSERT_EQ(GetKeypairCount(), ++position);
        // The columns are comment, type with length, private file, and forwarding hops, where a
        // newly generated key shows "Unlimited".
        const QStringList row = TKeyManageForm::KeyListData(position);
        EXPECT_EQ(row.value(0), QStringLiteral("made by test"));
        EXPECT_EQ(row.value(1), c.type);
        EXPECT_EQ(row.value(2), path);
        EXPECT_EQ(row.value(3), QStringLiteral("Unlimited"));

        int code = 0;
        // The SSH-1 key has no OpenSSH name in the table and skips this block; puttygen below
        // still checks it.
        if (c.openssh && cvtest::HaveProgram(QStringLiteral("/usr/bin/ssh-keygen"))) {
            // With -y ssh-keygen derives the public key from the private file, so success proves
            // both that the format is readable and that the passphrase opens it.
            const QString out =
                Tool(QStringLiteral("/usr/bin/ssh-keygen"), {"-y", "-P", c.pass, "-f", path}, &code);
            EXPECT_EQ(code, 0) << out.toStdString();
            EXPECT_TRUE(out.startsWith(QLatin1String(c.openssh))) << out.toStdString();
            // The same call with a wrong passphrase has to fail. If it succeeded, the file would
            // have been written without encryption and the check above would have passed for no
            // reason.
            const QString wrong = Tool(QStringLiteral("/usr/bin/ssh-keygen"), {"-y", "-P", "wrong", "-f", path}, &code);
            EXPECT_NE(code, 0) << "the private key is not encrypted: " << wrong.toStdString();
            // The list's fingerprint is ssh-keygen's for the key.
            QFile openSshPub(path + QStringLiteral(".openssh.pub"));
            ASSERT_TRUE(openSshPub.open(QIODevice::WriteOnly));
            openSshPub.write(out.toUtf8());
            openSshPub.close();
            const QString listed =
                Tool(QStringLiteral("/usr/bin/ssh-keygen"), {"-l", "-f", openSshPub.fileName()}, &code);
            EXPECT_EQ(code, 0) << listed.toStdString();
            // ssh-keygen -l prints length, fingerprint, comment and type separated by spaces, so
            // section 1 is the fingerprint.
            EXPECT_EQ(GetKeypair(position)->Fingerprint(), listed.section(QLatin1Char(' '), 1, 1))
                << listed.toStdString();
        }
        if (cvtest::HaveProgram(QStringLiteral("/usr/bin/puttygen"))) {
            const QString passFile = dir.filePath(QStringLiteral("pass"));
            QFile f(passFile);
            // Each round writes the same file again; Truncate keeps the tail of a longer earlier
            // passphrase from staying behind the new one.
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(c.pass.toUtf8() + "\n");
            f.close();
            const QString out = Tool(QStringLiteral("/usr/bin/puttygen"),
                                     {path, "--old-passphrase", passFile, "-l"}, &code);
            EXPECT_EQ(code, 0) << out.toStdString();
            // puttygen puts the length first for an SSH-1 key, as in "1024 ...", but after the
            // algorithm name for SSH-2, as in "ssh-rsa 2048 ...". Hence the two forms accepted.
            EXPECT_TRUE(out.startsWith(QString::number(c.bits)) || out.contains(QStringLiteral(" %1 ").arg(c.bits)))
                << out.toStdString();
        }
    }
}

TEST_F(KeyManage, CancelledSaveAddsNothingThroughTheWholeDialogChain)
{
    RecordingInteractor ui;
    TKeyManageForm form;
    form.SetInteractor(&ui);
    // An empty path is a cancelled save dialog.
    form.ChooseSavePath = [] { return QString(); };
    QStringList seen;
    // The hook is given each dialog that GenKeyBtnClick() opens. It must not click at once: the
    // zero timer holds the click back until the dialog's event loop runs, when closing the dialog
    // has an effect.
    form.BeforeDialog = [&](QDialog *d) {
        seen << d->windowTitle();
        if (auto *type = qobject_cast<TPubkeyTypeForm *>(d)) {
            type->SSH2DSARadio->setChecked(true);
            QTimer::singleShot(0, type->OKBtn, &QPushButton::click);
        } else if (auto *gen = qobject_cast<TGenerateNewRSAForm *>(d)) {
            QTimer::singleShot(0, gen, [gen] {
                gen->Passphrase1Edit->setText(QStringLiteral("Good-Pass1"));
                gen->Passphrase2Edit->setText(QStringLiteral("Good-Pass1"));
                gen->OKBtn->click();
            });
        } else if (auto *progress = qobject_cast<TRSAGenerationProgressForm *>(d)) {
            // Generation ends at an unknown time, so a timer looks every 20 ms and presses OK once
            // Finished() is true. The dialog owns the timer, so it stops when the dialog goes.
            auto *poll = new QTimer(progress);
            QObject::connect(poll, &QTimer::timeout, progress, [progress] {
                if (progress->Finished())
                    progress->OKBtn->click();
            });
            poll->start(20);
        }
    };
    form.GenKeyBtnClick();
    // The second title also proves that the DSA choice in the first dialog was handed on to the
    // next one.
    EXPECT_EQ(seen, (QStringList{"Select key type - Corvantel", "Generate new SSH2 DSA key pair - Corvantel",
                                 "Key pair generation progress - Corvantel"}));
    EXPECT_EQ(ui.Texts(), QStringList{QStringLiteral("Key pair not saved")});
    EXPECT_EQ(GetKeypairCount(), 0);
    EXPECT_EQ(form.KeyList->topLevelItemCount(), 0);
}

TEST_F(KeyManage, EditKeepsFilesOnACancelledPassphraseAndRewritesThemOnAChange)
{
    RecordingInteractor ui;
    const QString path = dir.filePath(QStringLiteral("edit_rsa"));
    ASSERT_TRUE(Generate(ui, KeyKind::Ssh2Rsa, 1024, QStringLiteral("Old-Pass1"), path));
    // A fresh list, as at the next start: the private part is not decrypted.
    FreeKeypairs();
    // Without this the passphrase used for generation might still be remembered, and the edit
    // below would have no reason to ask for it.
    ClearPassphraseCache();
    LoadKeypairs(&ui);
    ASSERT_EQ(GetKeypairCount(), 1);
    const QByteArray privateBefore = Read(path), publicBefore = Read(path + ".pub");

    TKeyManageForm form;
    form.SetInteractor(&ui);
    form.RefreshList();
    form.KeyList->setCurrentItem(form.KeyList->topLevelItem(0));
    EXPECT_TRUE(form.EditKeyBtn->isEnabled());
    // Opens the edit dialog for the selected key, fills it in and presses OK. The hook copies its
    // values, because it stays in the form after this call returns.
    auto editWith = [&](const QString &comment, int hops, bool change, const QString &newPass) {
        form.BeforeDialog = [=](QDialog *d) {
            auto *edit = qobject_cast<TEditKeypairForm *>(d);
            ASSERT_TRUE(edit);
            // Each edit starts with the passphrase retained and its fields disabled; choosing to
            // change it is what enables them.
            EXPECT_TRUE(edit->RetainPassphraseRadio->isChecked());
            EXPECT_FALSE(edit->Passphrase1Edit->isEnabled());
            edit->CommentEdit->setText(comment);
            edit->HopsSpecificUD->setValue(hops); // checks "Specific"
            if (change) {
                edit->ChangePassphraseRadio->setChecked(true);
                EXPECT_TRUE(edit->Passphrase1Edit->isEnabled());
                edit->Passphrase1Edit->setText(newPass);
                edit->Passphrase2Edit->setText(newPass);
            }
            QTimer::singleShot(0, edit->OKBtn, &QPushButton::click);
        };
        form.EditKeyBtnClick();
    };

    ui.passphrases = {QString()}; // the pass-phrase question is cancelled
    editWith(QStringLiteral("renamed"), 3, true, QStringLiteral("New-Pass2"));
    // Cancelling the question must undo the whole edit, not just the passphrase: both files keep
    // their bytes and the key in memory keeps its old comment, though the new comment alone would
    // have needed no decryption.
    EXPECT_EQ(ui.Captions(), QStringList{QStringLiteral("Keypair not changed - Corvantel")});
    EXPECT_EQ(Read(path), privateBefore);
    EXPECT_EQ(Read(path + ".pub"), publicBefore);
    EXPECT_EQ(GetKeypair(1)->comment, QStringLiteral("made by test"));

    ui.boxes.clear();
    // The same edit again, this time with the right old passphrase, so the difference in outcome
    // comes from that answer alone.
    ui.passphrases = {QStringLiteral("Old-Pass1")};
    editWith(QStringLiteral("renamed"), 3, true, QStringLiteral("New-Pass2"));
    EXPECT_TRUE(ui.boxes.empty()) << ui.Texts().join('|').toStdString();
    EXPECT_EQ(form.KeyList->topLevelItem(0)->text(0), QStringLiteral("renamed"));
    EXPECT_EQ(form.KeyList->topLevelItem(0)->text(3), QStringLiteral("3"));
    // The settings key is named by the key's id padded to four digits, so id 1 is stored under
    // "KeyPairs\\0001".
    const QString sub = QString::fromLatin1(platform::ProductKey) + QStringLiteral("\\KeyPairs\\%1")
                                                                        .arg(GetKeypair(1)->id, 4, 10, QLatin1Char('0'));
    EXPECT_EQ(platform::Registry::CurrentUser().ReadString(sub, QStringLiteral("Comment")).value_or(QString()),
              QStringLiteral("renamed"));
    // A missing value reads as 0 here and so fails the comparison with 3.
    EXPECT_EQ(platform::Registry::CurrentUser().ReadDWord(sub, QStringLiteral("ForwardHops")).value_or(0), 3u);
    if (cvtest::HaveProgram(QStringLiteral("/usr/bin/ssh-keygen"))) {
        int code = 0;
        const QString out = Tool(QStringLiteral("/usr/bin/ssh-keygen"), {"-y", "-P", "New-Pass2", "-f", path}, &code);
        EXPECT_EQ(code, 0) << out.toStdString();
    }

    // Retaining the pass phrase leaves the private file as it is.
    const QByteArray privateNow = Read(path);
    // No answer is queued, and the count of 2 below is the cancelled question plus the answered
    // one. A third would mean that a mere change of comment asks for the passphrase.
    ui.passphrases.clear();
    editWith(QStringLiteral("again"), 1, false, QString());
    EXPECT_EQ(ui.passphraseAsks, 2);
    EXPECT_EQ(Read(path), privateNow);
    // The comment is also kept in the public file, which therefore is rewritten even when the
    // private one is left alone.
    EXPECT_TRUE(Read(path + ".pub").contains("again"));

    form.RemoveKeyBtnClick();
    EXPECT_EQ(GetKeypairCount(), 0);
    EXPECT_FALSE(form.EditKeyBtn->isEnabled());
}

TEST_F(KeyManage, AddedPemWithItsPubBesideIsListedAndSignsAfterARestart)
{
    RecordingInteractor ui;
    const QString path = dir.filePath(QStringLiteral("id_added"));
    int code = 0;
    Tool(QStringLiteral("/usr/bin/ssh-keygen"),
         {"-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "Added-Pass1", "-C", "added@test", "-f", path}, &code);
    if (code != 0)
        GTEST_SKIP() << "no ssh-keygen";
    {
        // This form lives in its own block so that it is gone before FreeKeypairs() empties the
        // list it shows.
        TKeyManageForm form;
        form.SetInteractor(&ui);
        QList<bool> asked;
        // Records which files are asked for: true for the private one, false for the public one. A
        // single true shows that the .pub beside the private key was found without asking.
        form.ChooseKeyFile = [&](bool privateFile) {
            asked << privateFile;
            return privateFile ? path : QString();
        };
        // Asked for, the user would give the pass phrase.
        ui.passphrases = {QStringLiteral("Added-Pass1")};
        form.AddKeyBtnClick();
        EXPECT_EQ(asked, QList<bool>{true}) << "the public file is not asked for";
        ASSERT_EQ(form.KeyList->topLevelItemCount(), 1);
    }
    // The next start reads the list from the settings.
    FreeKeypairs();
    ClearPassphraseCache();
    LoadKeypairs(&ui);
    TKeyManageForm form;
    form.SetInteractor(&ui);
    form.RefreshList();
    ASSERT_EQ(form.KeyList->topLevelItemCount(), 1);
    // "2048 SHA256:... added@test (RSA)"
    const QString fingerprint =
        Tool(QStringLiteral("/usr/bin/ssh-keygen"), {"-l", "-f", path + ".pub"}, &code).section(QLatin1Char(' '), 1, 1);
    // The comment "added@test" was given to ssh-keygen, not typed here, so finding it after the
    // reload shows that it was taken from the key files and kept.
    EXPECT_EQ(TKeyManageForm::KeyListData(1).join(QLatin1Char('|')).toStdString(),
              QStringLiteral("added@test|SSH2 RSA, 2048 bits|%1|Unlimited").arg(path).toStdString());
    form.KeyList->setCurrentItem(form.KeyList->topLevelItem(0));
    EXPECT_EQ(form.FingerprintEdit->text(), fingerprint);
    Keypair *k = GetKeypair(1);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->pubpath.toStdString(), (path + QStringLiteral(".pub")).toStdString());
    ASSERT_FALSE(k->publicBlob.isEmpty());
    // The cache was cleared for the restart, so Decrypt() needs the passphrase again. It returns 0
    // on success, and k->key can then sign.
    ui.passphrases = {QStringLiteral("Added-Pass1")};
    ASSERT_EQ(k->Decrypt(&ui, QStringLiteral("me"), nullptr), 0);
    // A signature by the private key that the stored public half verifies.
    const QByteArray data("signed by the key pair");
    EVP_MD_CTX *sign = EVP_MD_CTX_new();
    size_t length = 0;
    QByteArray signature;
    ASSERT_EQ(EVP_DigestSignInit(sign, nullptr, EVP_sha256(), nullptr, k->key), 1);
    // With no buffer the call only reports the largest size a signature can have. The second call
    // signs and sets length to the size really used, which is why the verification passes length
    // and not the buffer's size.
    ASSERT_EQ(EVP_DigestSign(sign, nullptr, &length, reinterpret_cast<const uint8_t *>(data.constData()),
                             size_t(data.size())), 1);
    signature.resize(qsizetype(length));
    ASSERT_EQ(EVP_DigestSign(sign, reinterpret_cast<uint8_t *>(signature.data()), &length,
                             reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size())), 1);
    EVP_MD_CTX_free(sign);
    sshinbuf in(k->publicBlob);
    EVP_PKEY *pub = nullptr;
    int bits = 0, type = 0;
    // Verifying with the key parsed from the stored blob, and not with k->key, is what shows that
    // the public and private halves belong together.
    ASSERT_TRUE(in.GetPublicKey(nullptr, &pub, &bits, &type));
    EVP_MD_CTX *verify = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, pub), 1);
    EXPECT_EQ(EVP_DigestVerify(verify, reinterpret_cast<const uint8_t *>(signature.constData()), size_t(length),
                               reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size())), 1);
    EVP_MD_CTX_free(verify);
    EVP_PKEY_free(pub);
}

TEST_F(KeyManage, PassphrasePromptIsTheKeyManagersForm)
{
    InstallKeyManagerForms();
    InteractorGUI gui(nullptr, nullptr);
    QString caption, user, comment;
    QTimer timer;
    // AskKeyPassphrase() blocks until its dialog closes, so the timer has to be running
    // beforehand. Each tick looks for the modal form, and ticks before it appears do nothing.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto *form = qobject_cast<TRSAPassphraseRequestForm *>(QApplication::activeModalWidget());
        if (!form)
            return;
        caption = form->windowTitle();
        user = form->UsernameValue->text();
        comment = form->CommentValue->text();
        form->PasswordEdit->setText(QStringLiteral("typed"));
        form->LoginBtn->click();
    });
    timer.start(20);
    QString pass;
    // The key comment holds markup, which must reach the label unaltered.
    EXPECT_EQ(gui.AskKeyPassphrase(QStringLiteral("joe"), QStringLiteral("<b>my key</b>"), pass),
              InteractorResult::Answered);
    EXPECT_EQ(pass, QStringLiteral("typed"));
    EXPECT_EQ(caption, QStringLiteral("Key pair passphrase - Corvantel"));
    EXPECT_EQ(user, QStringLiteral("joe"));
    EXPECT_EQ(comment, QStringLiteral("<b>my key</b>"));
    // The form maker is static and would otherwise stay installed for later tests.
    InteractorGUI::SetPassphraseFormMaker(nullptr);
}

TEST_F(KeyManage, GeneratedSsh2KeysLogInToSshd)
{
    if (!cvtest::HaveProgram(QStringLiteral("/usr/sbin/sshd")) || !cvtest::HaveProgram(QStringLiteral("/usr/bin/ssh")))
        GTEST_SKIP() << "no OpenSSH";
    // The login is to the account running the test, since an sshd without root rights can't switch
    // to another user.
    const passwd *pw = getpwuid(geteuid());
    ASSERT_TRUE(pw);
    RecordingInteractor ui;
    const QString rsa = dir.filePath(QStringLiteral("login_rsa")), dsa = dir.filePath(QStringLiteral("login_dsa"));
    ASSERT_TRUE(Generate(ui, KeyKind::Ssh2Rsa, 2048, QStringLiteral("Login-Pass1"), rsa));
    ASSERT_TRUE(Generate(ui, KeyKind::Ssh2Dsa, 1024, QStringLiteral("Login-Pass1"), dsa));

    cvtest::Peer sshd(QStringLiteral("/usr/sbin/sshd"));
    int code = 0;
    // The host key has no passphrase because sshd has nobody to ask for one. It is the "host" file
    // that the configuration names.
    Tool(QStringLiteral("/usr/bin/ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", sshd.path("host")}, &code);
    ASSERT_EQ(code, 0);
    // The public files are RFC 4716; sshd wants the one-line form.
    QByteArray authorized;
    for (const QString &key : {rsa, dsa}) {
        const QString line = Tool(QStringLiteral("/usr/bin/ssh-keygen"), {"-i", "-f", key + ".pub"}, &code);
        ASSERT_EQ(code, 0) << line.toStdString();
        authorized += line.toUtf8();
    }
    sshd.writeFile(QStringLiteral("authorized_keys"), authorized);
    const quint16 port = cvtest::FreePort();
    // Public keys are the one login method left on, so a success can't come from a password.
    // StrictModes is off because the temporary directory might not pass sshd's ownership checks,
    // and the "+" adds the older algorithms to the defaults, where ssh-dss is disabled.
    const QString config = sshd.writeFile(
        QStringLiteral("sshd_config"),
        QStringLiteral("Port %1\nListenAddress 127.0.0.1\nHostKey %2/host\nPidFile %2/sshd.pid\nStrictModes no\n"
                       "PermitRootLogin yes\nAuthorizedKeysFile %2/authorized_keys\nPasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\nUsePAM no\n"
                       "PubkeyAcceptedAlgorithms +ssh-rsa,ssh-dss\n")
            .arg(port)
            .arg(sshd.dir())
            .toUtf8());
    ::mkdir("/run/sshd", 0755);
    // -D keeps sshd in the foreground as a child of the test, and -e sends its log to stderr
    // instead of the system log.
    ASSERT_TRUE(sshd.start({"-D", "-e", "-f", config}, port)) << sshd.output().toStdString();

    const QString askpass = sshd.writeFile(QStringLiteral("askpass"), "#!/bin/sh\necho Login-Pass1\n");
    QFile::setPermissions(askpass, QFile::ReadOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SSH_ASKPASS"), askpass);
    // "force" makes ssh run the askpass program even when the test has a terminal; otherwise it
    // would wait there for someone to type.
    env.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
    // An RSA key signs with rsa-sha2-256 although its type is called ssh-rsa, so the algorithm is
    // given separately from the key.
    for (const auto &[key, algorithm] : {std::pair{rsa, "rsa-sha2-256"}, std::pair{dsa, "ssh-dss"}}) {
        SCOPED_TRACE(algorithm);
        // The user's own configuration is ignored and IdentitiesOnly keeps other keys in an agent
        // from being offered, so the login succeeds with the key under test or not at all. The
        // remote shell works out 6*7, so "logged-42" proves that the command ran and was not just
        // echoed.
        const QString out = Tool(QStringLiteral("/usr/bin/ssh"),
                                 {"-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=no",
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                  QStringLiteral("PubkeyAcceptedAlgorithms=%1").arg(QLatin1String(algorithm)), "-o",
                                  "PreferredAuthentications=publickey", "-p", QString::number(port),
                                  QStringLiteral("%1@127.0.0.1").arg(QString::fromLocal8Bit(pw->pw_name)),
                                  "echo logged-$((6*7))"},
                                 &code, env);
        EXPECT_EQ(code, 0) << out.toStdString() << sshd.output().right(1500).toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("logged-42"))) << out.toStdString();
    }
}

// The selected key's fingerprint is ssh-keygen's, shown whole.
TEST_F(KeyManage, SelectedKeysFingerprintIsShownWhole)
{
    if (!cvtest::HaveProgram(QStringLiteral("/usr/bin/ssh-keygen")) ||
        !cvtest::HaveProgram(QStringLiteral("/usr/bin/puttygen")))
        GTEST_SKIP() << "no ssh-keygen or puttygen";
    RecordingInteractor ui;
    QStringList expected;
    for (const char *type : {"rsa", "dsa"}) {
        const QString path = dir.filePath(QStringLiteral("id_") + QLatin1String(type));
        int code = 0;
        // An empty -N leaves the private file unencrypted, so adding it below needs no queued
        // passphrase.
        Tool(QStringLiteral("/usr/bin/ssh-keygen"),
             {"-q", "-t", type, "-m", "PEM", "-N", "", "-C", QStringLiteral("%1@test").arg(type), "-f", path}, &code);
        ASSERT_EQ(code, 0);
        expected << Tool(QStringLiteral("/usr/bin/ssh-keygen"), {"-l", "-f", path + ".pub"}, &code)
                        .section(QLatin1Char(' '), 1, 1);
        int id2 = 0, id1 = 0;
        ASSERT_EQ(AddKeypair(&ui, path, QString(), false, false, &id2, &id1), 0);
    }
    const QString rsa1 = dir.filePath(QStringLiteral("identity"));
    int code = 0;
    // ssh-keygen no longer makes SSH-1 keys, so puttygen does. Reading the new passphrase from
    // /dev/null makes it empty.
    Tool(QStringLiteral("/usr/bin/puttygen"),
         {"-q", "-t", "rsa1", "-b", "1024", "-C", "rsa1@test", "-o", rsa1, "--new-passphrase", "/dev/null"}, &code);
    ASSERT_EQ(code, 0);
    int id2 = 0, id1 = 0;
    ASSERT_EQ(AddKeypair(&ui, rsa1, QString(), false, true, &id2, &id1), 0);
    // The SSH-1 key was added third. Its expected text comes from the key itself, so its row
    // checks the display and not the fingerprint's value.
    expected << GetKeypair(3)->Fingerprint();

    // A wide desktop font as well: the window grows to the fingerprint.
    const QFont saved = QApplication::font();
    // The font is set before the form is built, so the layout is worked out anew for each size.
    for (const int extraPoints : {0, 4}) {
        SCOPED_TRACE(extraPoints);
        QFont font = saved;
        font.setPointSize(font.pointSize() + extraPoints);
        QApplication::setFont(font);
        TKeyManageForm form;
        form.SetInteractor(&ui);
        form.show();
        ASSERT_TRUE(cvtest::WaitFor([&] { return form.isVisible(); }));
        ASSERT_EQ(form.KeyList->topLevelItemCount(), 3);
        EXPECT_TRUE(form.FingerprintEdit->text().isEmpty()) << "nothing selected";
        for (int row = 0; row < 3; ++row) {
            form.KeyList->setCurrentItem(form.KeyList->topLevelItem(row));
            cvtest::Settle(30);
            QLineEdit *edit = form.FingerprintEdit;
            const QImage shot = form.grab().toImage(); // painting settles the edit's scrolling
            if (extraPoints == 0 && row == 0 && QDir().mkpath(QStringLiteral(CV_BINARY_DIR "/test-artefacts")))
                shot.save(QStringLiteral(CV_BINARY_DIR "/test-artefacts/key-manager.png"));
            EXPECT_EQ(edit->text(), expected[row]);
            // "SHA256:" is 7 characters and the 32-byte hash takes 43 in base64 without padding,
            // 50 together.
            EXPECT_EQ(edit->text().size(), 50);
            // A line edit scrolls when its text doesn't fit. With the cursor at the end, its
            // position is then less than the text's full width, so a cursor at or beyond that
            // width means that nothing is cut off on the left.
            edit->setCursorPosition(int(edit->text().size()));
            const int cursor = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
            EXPECT_GE(cursor, edit->fontMetrics().horizontalAdvance(edit->text())) << "the fingerprint is cut";
            EXPECT_LE(edit->geometry().right(), form.width());
            EXPECT_GE(form.FingerprintLabel->width(), form.FingerprintLabel->sizeHint().width());
        }
        // Taking the selection away has to blank the field, or it would go on showing the
        // fingerprint of the last row.
        form.KeyList->clearSelection();
        EXPECT_TRUE(form.FingerprintEdit->text().isEmpty());
    }
    // The font belongs to the whole application, so later tests would otherwise run with the
    // larger one.
    QApplication::setFont(saved);
}
