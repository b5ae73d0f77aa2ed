// The options dialog on the options in effect and the process's own store:
// what OK stores, what it refuses, and that nothing but OK changes them.
#include "ui/frmOptions.h"

#include "core/Options.h"
#include "platform/Registry.h"
#include "ui/frmMain.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace {

// The options and the flag word as they were, put back afterwards.
class OptionsDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A copy, taken before the dialog exists, since the tests change the object behind
        // Options::Get() directly.
        saved = std::make_unique<Options>(Options::Get());
        savedFlags = GlobalFlags;
        form = std::make_unique<TGlobalOptionsFrm>(nullptr);
        // Refusals are collected here instead of opening a box that would wait for a click. Each
        // test has its own fixture, so the list starts empty.
        form->Warn = [this](const QString &text, const QString &) { warnings << text; };
        form->show();
    }
    // The dialog goes first, then the values in memory are put back. What OK wrote to the store is
    // not undone.
    void TearDown() override
    {
        form.reset();
        Options::Get() = *saved;
        GlobalFlags = savedFlags;
    }
    std::unique_ptr<Options> saved;
    uint32_t savedFlags = 0;
    std::unique_ptr<TGlobalOptionsFrm> form;
    QStringList warnings;
};

TEST_F(OptionsDialog, ScrollBackEstimateAndLimit)
{
    // The estimate appears only above 10000 lines. Both figures fit 320 bytes a line: 10001 lines
    // are 3.05 MB, shown as 3, and 1000000 lines are 305.2 MB, shown as 305.
    struct Case {
        const char *lines;
        const char *label;
    } cases[] = {
        {"10000", ""},
        {"10001", "This will use roughly 3MB of memory per session"},
        {"1000000", "This will use roughly 305MB of memory per session"},
    };
    for (const Case &c : cases) {
        form->ScrollBackAmountEdit->setText(c.lines);
        EXPECT_EQ(form->MemUseLabel->text(), QString::fromLatin1(c.label)) << c.lines;
    }
    // Typed letters never reach the field.
    form->ScrollBackAmountEdit->clear();
    for (const char c : QByteArray("12a3")) {
        // Real key events are sent because setText would go past the filter on typing. Digits map
        // to their key by offset, so '3' becomes Key_3.
        QKeyEvent key(QEvent::KeyPress, c == 'a' ? Qt::Key_A : Qt::Key_0 + (c - '0'), Qt::NoModifier,
                      QString(QChar(c)));
        QApplication::sendEvent(form->ScrollBackAmountEdit, &key);
    }
    EXPECT_EQ(form->ScrollBackAmountEdit->text(), QStringLiteral("123"));

    // Too large is not refused: OK cuts 1234567 down to 1000000, in the options and in the store
    // alike.
    form->ScrollBackAmountEdit->setText("1234567");
    form->accept();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(Options::Get().ScrollbackAmount, 1000000);
    EXPECT_EQ(platform::Registry::CurrentUser().ReadDWord(QString::fromLatin1(platform::ProductKey),
                                                           "ScrollbackAmount"),
              1000000u);

    // An empty field keeps the dialog open and stores nothing.
    form->show();
    form->ScrollBackAmountEdit->clear();
    form->accept();
    EXPECT_TRUE(form->isVisible());
    // One warning in all, so the cut to the limit above gave none.
    EXPECT_EQ(warnings.size(), 1);
    EXPECT_EQ(Options::Get().ScrollbackAmount, 1000000);
}

TEST_F(OptionsDialog, OkRebuildsTheFlagWordFromTheBoxes)
{
    GlobalFlags = DefaultGlobalFlags | 0x2 | 0x20;
    // The controls were filled when SetUp showed the dialog; the flag word has changed since and
    // must be loaded again.
    form->LoadControls();
    EXPECT_TRUE(form->AddCRLFCheck->isChecked());
    EXPECT_TRUE(form->DisableAutoUpdateCheck->isChecked()); // inverted: bit clear
    // These two boxes are inverted as well: cleared, they leave NoSplash and KeepSessionsOpen set
    // in the word.
    form->DisableSplashScreenCheck->setChecked(false);
    form->AutoCloseSessionCheck->setChecked(false);
    form->accept();
    // Compares the whole word, so a bit carried over from the old value without a ticked box
    // behind it would fail.
    EXPECT_EQ(GlobalFlags, GlobalFlag::AddCrLf | GlobalFlag::NoSplash | GlobalFlag::KeepSessionsOpen);
}

// The combo's index is the stored ProxyOption: 0 turns host and password off, 1 turns on the host
// alone, 2 both.
TEST_F(OptionsDialog, ProxyFields)
{
    form->ProxyTypeCombo->setCurrentIndex(0);
    EXPECT_FALSE(form->SOCKSHostEdit->isEnabled());
    EXPECT_FALSE(form->SOCKSPasswordEdit->isEnabled());
    form->ProxyTypeCombo->setCurrentIndex(2);
    EXPECT_TRUE(form->SOCKSPasswordEdit->isEnabled());
    form->SOCKSPasswordEdit->setText("secret");
    // SOCKS 4: the password field is off but keeps its text, and OK stores it.
    form->ProxyTypeCombo->setCurrentIndex(1);
    EXPECT_TRUE(form->SOCKSHostEdit->isEnabled());
    EXPECT_FALSE(form->SOCKSPasswordEdit->isEnabled());
    form->SOCKSHostEdit->setText("proxy.example");
    form->SOCKSPortEdit->clear();
    form->accept();
    EXPECT_EQ(Options::Get().ProxyOption, 1);
    EXPECT_EQ(Options::Get().SocksPassword, QStringLiteral("secret"));
    EXPECT_EQ(Options::Get().SocksPort, 1080); // empty port
    EXPECT_EQ(Options::Get().SocksProxy, QStringLiteral("proxy.example"));

    // A port beyond 16 bits is refused, with a message, before anything is stored.
    form->show();
    form->SOCKSPortEdit->setText("70000");
    // Changed together with the bad port: the old host still in the options afterwards shows that
    // the port is checked before any field is stored.
    form->SOCKSHostEdit->setText("other.example");
    form->accept();
    EXPECT_TRUE(form->isVisible());
    // The only warning so far, so the empty port earlier became 1080 silently.
    EXPECT_EQ(warnings.size(), 1);
    EXPECT_EQ(Options::Get().SocksProxy, QStringLiteral("proxy.example"));
    // The largest 16-bit value; the dialog that was refused accepts it without being reopened.
    form->SOCKSPortEdit->setText("65535");
    form->accept();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(Options::Get().SocksPort, 65535);
}

TEST_F(OptionsDialog, LogFolderPickUnderTheDocumentsFolderBecomesPercentP)
{
    const QString p = LogBaseFolder();
    QString offered;
    // Stands in for the folder picker and notes where it would have started.
    form->ChooseFolder = [&](const QString &start) {
        offered = start;
        return p + QStringLiteral("/logs");
    };
    // The folder part, with %p expanded, is where the picker starts. Only that part is replaced;
    // the name with its %h and %n stays.
    form->LogFilenameEdit->setText("%p/old/%h%n.log");
    form->LogDirBrowseBtnClick();
    EXPECT_EQ(offered, p + QStringLiteral("/old"));
    EXPECT_EQ(form->LogFilenameEdit->text(), QStringLiteral("%p/logs/%h%n.log"));
    EXPECT_TRUE(form->LogExampleEdit->text().startsWith(p + QStringLiteral("/logs/host")));

    // Without a folder part the picked folder goes in front; a folder that
    // only starts with the same letters is no folder inside it.
    form->ChooseFolder = [&](const QString &) { return p + QStringLiteral("Old"); };
    // If the base were /home/u/Docs, the pick would be /home/u/DocsOld; matching by letters alone
    // would turn it into %pOld. It has to stay a full path.
    form->LogFilenameEdit->setText("%h.log");
    form->LogDirBrowseBtnClick();
    EXPECT_EQ(form->LogFilenameEdit->text(), p + QStringLiteral("Old/%h.log"));
}

TEST_F(OptionsDialog, RestoreDefaultsThenCancelChangesNothing)
{
    Options::Get().ProxyOption = 2;
    Options::Get().SocksProxy = "mine.example";
    GlobalFlags = GlobalFlag::AlwaysOverwrite;
    form->LoadControls();
    // Defaults go into the controls only. The overwrite box is already clear while GlobalFlags
    // still has its bit, until OK would store it.
    form->RestoreDefaultsBtn->click();
    EXPECT_EQ(form->ProxyTypeCombo->currentIndex(), 0);
    EXPECT_EQ(form->SOCKSHostEdit->text(), QStringLiteral("<unset>"));
    EXPECT_FALSE(form->FileOverwriteCheck->isChecked());
    EXPECT_EQ(GlobalFlags, GlobalFlag::AlwaysOverwrite);
    form->reject();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(Options::Get().ProxyOption, 2);
    EXPECT_EQ(Options::Get().SocksProxy, QStringLiteral("mine.example"));
    EXPECT_EQ(GlobalFlags, GlobalFlag::AlwaysOverwrite);
    // Shown again, the controls come from the options in effect.
    form->show();
    // The cancelled dialog was left holding the defaults, so showing it must load the controls
    // afresh.
    EXPECT_EQ(form->SOCKSHostEdit->text(), QStringLiteral("mine.example"));
}

} // namespace

TEST(OptionsDialogCreation, HidesTheWindowMenuUnderEmulateSDIAndSetsUpTheClock)
{
    // The result is dropped; whatever a first call sets up is done before the flag word is saved
    // and replaced.
    Options::Get();
    const uint32_t saved = GlobalFlags;
    // One pass with both flags set and one with none, so each expectation is checked both ways.
    for (const uint32_t flags : {GlobalFlag::EmulateSDI | GlobalFlag::ClockOnSwitchBar, 0u}) {
        GlobalFlags = flags;
        TMainForm main;
        // Building the dialog on the main window is enough; it is never shown. Declared after its
        // parent, it is destroyed first, so the parent does not try to delete an object on the
        // stack.
        TGlobalOptionsFrm options(&main);
        EXPECT_EQ(main.WindowMenuAction()->isVisible(), flags == 0);
        EXPECT_EQ(main.WSClockTimer->isActive(), flags != 0);
    }
    GlobalFlags = saved;
}
