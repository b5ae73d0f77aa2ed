// Changing the profiles password through the main window's command, on a
// real profiles file: after every step a second process must open the file
// with exactly the expected pass phrase and with no other.
#include "core/Profile.h"
#include "core/Profiles.h"
#include "core/cstdio.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/frmProfilesPass.h"
#include "support/ProfileTrees.h"
#include "ui/frmChangeProfilesPassword.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLockFile>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <deque>
#include <memory>

using cvtest::ModalAnswerer;

namespace {

using Tree = cvtest::ProfileTree;

using Script = cvtest::ModalScript;
const auto Press = &cvtest::ModalScript::Press;

// The password dialog: checks whether "&Old password" is asked for and
// where the focus is, then fills the fields and presses OK.
Script::Step Passwords(bool oldEnabled, const QString &oldText, const QString &newText, const QString &confirm)
{
    return [=](QWidget *w) {
        auto *form = qobject_cast<TChangeProfilesPasswordForm *>(w);
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(form->windowTitle(), QStringLiteral("Change connection profiles password - Corvantel"));
        EXPECT_EQ(form->OldPasswordEdit->isEnabled(), oldEnabled);
        EXPECT_EQ(form->OldPasswordLabel->isEnabled(), oldEnabled);
        for (QLineEdit *edit : {form->OldPasswordEdit, form->NewPasswordEdit, form->ConfirmNewPasswordEdit}) {
            EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
            EXPECT_TRUE(edit->text().isEmpty());
        }
        EXPECT_EQ(form->focusWidget(), oldEnabled ? form->OldPasswordEdit : form->NewPasswordEdit);
        form->OldPasswordEdit->setText(oldText);
        form->NewPasswordEdit->setText(newText);
        form->ConfirmNewPasswordEdit->setText(confirm);
        form->OKBtn->click();
    };
}

// The start-up password prompt, answered with `passphrase` (null: given up).
Script::Step ProfilesPassword(const QString &passphrase)
{
    return [=](QWidget *w) {
        auto *form = dynamic_cast<TProfilesPassForm *>(w);
        ASSERT_NE(form, nullptr);
        if (passphrase.isNull()) {
            form->done(2);
            return;
        }
        form->PasswordEdit->setText(passphrase);
        form->OKBtn->click();
    };
}

QByteArray FileBytes()
{
    QFile f(ProfilesFilePath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Starts this test program again running only `test`, with `env` added.
std::unique_ptr<QProcess> StartChild(const char *test, const QStringList &env)
{
    auto child = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &pair : env)
        environment.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    child->setProcessEnvironment(environment);
    child->setProgram(QStringLiteral("/proc/self/exe"));
    child->setArguments({QStringLiteral("--gtest_filter=ProfilesPasswordChild.") + QString::fromLatin1(test)});
    child->setProcessChannelMode(QProcess::MergedChannels);
    child->start();
    return child;
}

// Another process opens the file with `opens` and with none of `refused`.
void ExpectOnlyPassphrase(const QString &opens, const QStringList &refused)
{
    auto child = StartChild("OpensTheFile", {QStringLiteral("CV_PW_CHILD_FILE=") + ProfilesFilePath(),
                                             QStringLiteral("CV_PW_CHILD_OPENS=") + opens,
                                             QStringLiteral("CV_PW_CHILD_REFUSES=") + refused.join(QLatin1Char('\n'))});
    ASSERT_TRUE(child->waitForFinished(60000));
    const QByteArray output = child->readAll();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();
}

const QString Pw1 = QStringLiteral("first pass");
const QString Pw2 = QStringLiteral("second pass");

class ProfilesPasswordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile::remove(ProfilesFilePath());
        FreeProfilesPassword();
        // A file under the built-in pass phrase with one profile to keep.
        Tree root(NewProfile(true));
        cvtest::AddChildProfile(root.get(), "keep")->password = QStringLiteral("saved secret");
        ASSERT_TRUE(SaveProfiles(nullptr, root.get(), root.get()));
        FreeProfilesPassword();
    }
    void TearDown() override
    {
        QFile::remove(ProfilesFilePath());
        FreeProfilesPassword();
    }

    void Change() { ChangeConnectionProfilesPassword(nullptr, &interactor); }

    static bool Keeps(const QString &passphrase)
    {
        Tree loaded(LoadProfiles(nullptr, passphrase));
        return loaded && loaded->firstchild && loaded->firstchild->name == QLatin1String("keep") &&
               loaded->firstchild->password == QLatin1String("saved secret");
    }

    InteractorGUI interactor{nullptr, nullptr};
};

} // namespace

// The reading half: runs only when started by the tests below.
TEST(ProfilesPasswordChild, OpensTheFile)
{
    const QString path = qEnvironmentVariable("CV_PW_CHILD_FILE");
    if (path.isEmpty())
        GTEST_SKIP() << "runs only as the reading process of the password tests";
    CfOpenError error = CfOpenError::None;
    CFILE *stream = cfopen(path, "rb", qEnvironmentVariable("CV_PW_CHILD_OPENS"), &error);
    EXPECT_NE(stream, nullptr);
    if (stream)
        cfclose(stream);
    for (const QString &wrong : qEnvironmentVariable("CV_PW_CHILD_REFUSES").split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        EXPECT_EQ(cfopen(path, "rb", wrong, &error), nullptr) << qPrintable(wrong);
        EXPECT_EQ(error, CfOpenError::BadPassphrase);
    }
}

TEST(ProfilesPasswordChild, HoldsTheLock)
{
    const QString path = qEnvironmentVariable("CV_PW_CHILD_LOCK");
    if (path.isEmpty())
        GTEST_SKIP() << "runs only as the locking process of the password tests";
    QLockFile lock(path);
    ASSERT_TRUE(lock.tryLock(10000));
    std::printf("locked\n");
    std::fflush(stdout);
    // Until the test kills it.
    for (;;)
        QThread::sleep(1);
}

TEST_F(ProfilesPasswordTest, SetChangeAndRemove)
{
    const QString builtIn = DefaultProfilesPassphrase();
    {
        // No password of the user's yet: the old one is not asked for.
        Script script{Passwords(false, QString(), Pw1, Pw1), Press(QMessageBox::Ok)};
        Change();
        EXPECT_EQ(script.Captions().value(1), QStringLiteral("Password changed - Corvantel"));
    }
    EXPECT_EQ(ProfilesPassword(), Pw1);
    EXPECT_TRUE(Keeps(Pw1));
    ExpectOnlyPassphrase(Pw1, {builtIn, Pw2});
    {
        Script script{Passwords(true, Pw1, Pw2, Pw2), Press(QMessageBox::Ok)};
        Change();
        EXPECT_EQ(script.Captions().value(1), QStringLiteral("Password changed - Corvantel"));
    }
    EXPECT_EQ(ProfilesPassword(), Pw2);
    EXPECT_TRUE(Keeps(Pw2));
    ExpectOnlyPassphrase(Pw2, {builtIn, Pw1});

    // A blank new password asks first; No keeps the password.
    const QByteArray stored = FileBytes();
    {
        Script script{Passwords(true, Pw2, QString(), QString()), Press(QMessageBox::No)};
        Change();
        EXPECT_EQ(script.Captions().value(1), QStringLiteral("Remove Password? - Corvantel"));
        EXPECT_TRUE(script.Texts().value(0).contains(QStringLiteral("every copy of Corvantel knows")));
    }
    EXPECT_EQ(FileBytes(), stored);
    EXPECT_EQ(ProfilesPassword(), Pw2);
    {
        Script script{Passwords(true, Pw2, QString(), QString()), Press(QMessageBox::Yes), Press(QMessageBox::Ok)};
        Change();
        EXPECT_EQ(script.Captions().value(2), QStringLiteral("Password removed - Corvantel"));
    }
    EXPECT_EQ(ProfilesPassword(), builtIn);
    EXPECT_TRUE(Keeps(builtIn));
    ExpectOnlyPassphrase(builtIn, {Pw1, Pw2});
}

TEST_F(ProfilesPasswordTest, WrongOldPasswordAndMismatchChangeNothing)
{
    {
        Script script{Passwords(false, QString(), Pw1, Pw1), Press(QMessageBox::Ok)};
        Change();
    }
    const QByteArray stored = FileBytes();
    const struct {
        const char *old, *fresh, *confirm;
        const char *caption;
    } cases[] = {
        {"first", "x", "x", "Old password incorrect - Corvantel"},
        {"", "x", "x", "Old password incorrect - Corvantel"},
        {"first pass", "x", "X", "Passwords do not match - Corvantel"},
        {"first pass", "x", "", "Passwords do not match - Corvantel"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.caption);
        Script script{Passwords(true, QString::fromLatin1(c.old), QString::fromLatin1(c.fresh),
                                QString::fromLatin1(c.confirm)),
                      Press(QMessageBox::Ok)};
        Change();
        EXPECT_EQ(script.Captions().value(1), QString::fromLatin1(c.caption));
        EXPECT_EQ(FileBytes(), stored);
        EXPECT_EQ(ProfilesPassword(), Pw1);
    }
    {
        // Cancel ends it too.
        Script script{ModalAnswerer::Reject};
        Change();
    }
    EXPECT_EQ(FileBytes(), stored);
    ExpectOnlyPassphrase(Pw1, {DefaultProfilesPassphrase(), QStringLiteral("x")});
}

TEST_F(ProfilesPasswordTest, ASaveRefusedByTheLockKeepsTheOldPassphrase)
{
    auto holder = StartChild("HoldsTheLock", {QStringLiteral("CV_PW_CHILD_LOCK=") + ProfilesFilePath() +
                                              QStringLiteral(".lock")});
    ASSERT_TRUE(holder->waitForStarted(10000));
    while (!holder->readAll().contains("locked"))
        ASSERT_TRUE(holder->waitForReadyRead(30000));
    const QByteArray stored = FileBytes();
    {
        // The wait for the lock ends in a question; giving up is reported as
        // a failed save, and nothing claims success.
        Script script{Passwords(false, QString(), Pw1, Pw1), Press(QMessageBox::Cancel), Press(QMessageBox::Ok)};
        Change();
        EXPECT_TRUE(script.Done());
        EXPECT_EQ(script.Captions().value(2), QStringLiteral("Problem saving profiles - Corvantel"));
        EXPECT_EQ(script.Captions().size(), 3);
    }
    holder->kill();
    holder->waitForFinished(10000);
    EXPECT_EQ(FileBytes(), stored);
    EXPECT_NE(ProfilesPassword(), Pw1);
    ExpectOnlyPassphrase(DefaultProfilesPassphrase(), {Pw1});
}

TEST_F(ProfilesPasswordTest, AStaleInstanceAsksBeforeItSaves)
{
    {
        Script script{Passwords(false, QString(), Pw1, Pw1), Press(QMessageBox::Ok)};
        Change();
    }
    Tree mine(LoadProfiles(nullptr, Pw1));
    ASSERT_TRUE(mine);
    mine->firstchild->host = QStringLiteral("changed.example");

    // Another copy, started before the change, still holds the old (built-in)
    // pass phrase: its save must not silently put the file back under it.
    SetProfilesPassword(DefaultProfilesPassphrase());
    {
        Script script{ProfilesPassword(QStringLiteral("wrong")), ProfilesPassword(Pw1)};
        EXPECT_TRUE(SaveProfiles(&interactor, mine.get(), mine.get()));
        EXPECT_TRUE(script.Done());
    }
    EXPECT_EQ(ProfilesPassword(), Pw1);
    ExpectOnlyPassphrase(Pw1, {DefaultProfilesPassphrase(), QStringLiteral("wrong")});
    {
        Tree loaded(LoadProfiles(nullptr, Pw1));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->firstchild->host, QStringLiteral("changed.example"));
    }

    // Giving the prompt up gives up the save.
    SetProfilesPassword(QStringLiteral("stale"));
    const QByteArray stored = FileBytes();
    {
        Script script{ProfilesPassword(QString()), Press(QMessageBox::Ok)};
        EXPECT_FALSE(SaveProfiles(&interactor, mine.get(), mine.get()));
        EXPECT_EQ(script.Captions().value(1), QStringLiteral("Problem saving profiles - Corvantel"));
    }
    EXPECT_EQ(FileBytes(), stored);

    // After a removal, an instance with the old password saves under the
    // built-in pass phrase without asking (the user could not type it).
    SetProfilesPassword(Pw1);
    {
        Script script{Passwords(true, Pw1, QString(), QString()), Press(QMessageBox::Yes), Press(QMessageBox::Ok)};
        Change();
    }
    SetProfilesPassword(Pw1);
    {
        Script script{};
        EXPECT_TRUE(SaveProfiles(&interactor, mine.get(), mine.get()));
        EXPECT_TRUE(script.Captions().isEmpty());
    }
    ExpectOnlyPassphrase(DefaultProfilesPassphrase(), {Pw1});
}
