// Algorithm preferences: defaults, both stored formats, and the dialog.
#include "platform/Registry.h"
#include "protocols/Sshoptions.h"
#include "protocols/forms/Sshoptionsform.h"
#include "protocols/forms/frmKeyManage.h"
#include "session/forms/frmColourSchemes.h"
#include "session/forms/SessionHost.h"
#include "session/forms/frmProfilesPass.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QToolButton>
#include <QWhatsThis>
#include <QPushButton>
#include <QTemporaryDir>

#include <cstring>

namespace {

// Names of a list in preference order, enabled or all.
template <int N>
QStringList Order(const SSHOptions::List<N> &list, const char *const *names, bool enabledOnly)
{
    // Walks ranks 0 to 99 and collects the names holding each one. Gaps are skipped, and two names
    // sharing a rank come out in table order. A name whose position lies outside that range is
    // dropped, so the size checks in the tests also catch positions that ran away.
    QStringList out;
    for (int pos = 0; pos < 100; ++pos)
        for (int a = 0; a < N; ++a)
            if (list.position[a] == pos && (!enabledOnly || list.enabled[a]))
                out << names[a];
    return out;
}

// Gives each test its own empty registry in a temporary folder. The folder must stay declared
// before the store: the store's path is built from it, and members are destroyed in reverse order,
// so the store goes first.
class SshoptionsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    platform::Registry store{dir.filePath("registry")};
};

TEST_F(SshoptionsTest, DefaultsWithoutRegistryKey)
{
    // The constructor loads from the store. Nothing has been written yet, so what follows are the
    // built-in values.
    SSHOptions o(store);
    const QStringList ciphers = Order(o.ssh2Ciphers, SSHOptions::SSH2CipherNames(), true);
    ASSERT_EQ(ciphers.size(), 16);
    EXPECT_EQ(ciphers.mid(0, 3), (QStringList{"aes256-ctr", "aes192-ctr", "aes128-ctr"}));
    EXPECT_EQ(ciphers.at(3), "3des-cbc");
    EXPECT_EQ(ciphers.last(), "arcfour");
    EXPECT_EQ(Order(o.ssh2MACs, SSHOptions::SSH2MACNames(), true).mid(0, 3),
              (QStringList{"hmac-sha2-256", "hmac-sha2-512", "hmac-sha1"}));
    // RC4, the fourth SSH1 cipher, is off by default and therefore absent here. Other tests turn
    // it on to tell a stored flag from a default one.
    EXPECT_EQ(Order(o.ssh1Ciphers, SSHOptions::SSH1CipherNames(), true), (QStringList{"3DES", "BF", "DES"}));
    EXPECT_EQ(Order(o.ssh2Pubkeys, SSHOptions::SSH2PubkeyNames(), true),
              (QStringList{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-dss"}));
}

TEST_F(SshoptionsTest, SaveAndLoadRoundTrip)
{
    SSHOptions o(store);
    // Swapping two positions keeps the list a permutation, so the order differs from the default
    // without creating a gap or a tie.
    std::swap(o.ssh2Ciphers.position[0], o.ssh2Ciphers.position[15]);
    o.ssh2MACs.enabled[1] = 0;
    o.ssh1Ciphers.enabled[3] = 1;
    ASSERT_TRUE(o.Save());
    // Values are stored under the algorithm's name, not its index: entry 1 of the MAC table,
    // switched off above, must appear as hmac-md5.
    EXPECT_EQ(store.ReadDWord(SSHRegistryKey, "SSH2Cipher_aes128-cbc_Enabled"), 1u);
    EXPECT_EQ(store.ReadDWord(SSHRegistryKey, "SSH2MAC_hmac-md5_Enabled"), 0u);

    // A second object reads the same store, so whatever matches below has travelled through the
    // registry. The memcmp covers positions and enabled flags together.
    SSHOptions again(store);
    EXPECT_EQ(0, std::memcmp(&again.ssh2Ciphers, &o.ssh2Ciphers, sizeof o.ssh2Ciphers));
    EXPECT_EQ(0, std::memcmp(&again.ssh2MACs, &o.ssh2MACs, sizeof o.ssh2MACs));
    EXPECT_EQ(again.ssh1Ciphers.enabled[3], 1);
}

TEST_F(SshoptionsTest, OldIndexedFormatPutsNewAlgorithmsFirst)
{
    // Stored order of the 13 old ciphers reversed, one disabled.
    for (int i = 0; i < 13; ++i) {
        // Cipher 0 gets position 12 and cipher 12 gets position 0. Cipher 2 is the one turned off,
        // which shows later that flags stay with their algorithm when the order changes.
        store.WriteDWord(SSHRegistryKey, QString("SSH2CipherPos%1").arg(i), 12 - i);
        store.WriteDWord(SSHRegistryKey, QString("SSH2CipherEnabled%1").arg(i), i == 2 ? 0 : 1);
    }
    for (int i = 0; i < 2; ++i) {
        store.WriteDWord(SSHRegistryKey, QString("SSH2PubKeyPos%1").arg(i), 1 - i);
        store.WriteDWord(SSHRegistryKey, QString("SSH2PubKeyEnabled%1").arg(i), 1);
    }
    for (int i = 0; i < 5; ++i) {
        store.WriteDWord(SSHRegistryKey, QString("SSH2MACPos%1").arg(i), i);
        store.WriteDWord(SSHRegistryKey, QString("SSH2MACEnabled%1").arg(i), 1);
    }
    for (int i = 0; i < 4; ++i) {
        store.WriteDWord(SSHRegistryKey, QString("SSH1CipherPos%1").arg(i), i);
        store.WriteDWord(SSHRegistryKey, QString("SSH1CipherEnabled%1").arg(i), 1);
    }
    SSHOptions o(store);
    const QStringList all = Order(o.ssh2Ciphers, SSHOptions::SSH2CipherNames(), false);
    // The three ciphers the old format has no entry for take the first ranks, and the stored ones
    // move back by three: arcfour goes from 0 to 3 and 3des-cbc from 12 to 15, the last place.
    EXPECT_EQ(all.mid(0, 4), (QStringList{"aes256-ctr", "aes192-ctr", "aes128-ctr", "arcfour"}));
    EXPECT_EQ(all.last(), "3des-cbc");
    EXPECT_EQ(o.ssh2Ciphers.enabled[2], 0);
    EXPECT_EQ(Order(o.ssh2Pubkeys, SSHOptions::SSH2PubkeyNames(), true),
              (QStringList{"rsa-sha2-512", "rsa-sha2-256", "ssh-dss", "ssh-rsa"}));
    EXPECT_EQ(Order(o.ssh2MACs, SSHOptions::SSH2MACNames(), true).mid(0, 2),
              (QStringList{"hmac-sha2-256", "hmac-sha2-512"}));
    // The default for this cipher is off, so a 1 here can only come from the stored old value.
    EXPECT_EQ(o.ssh1Ciphers.enabled[3], 1);

    // The next save writes the named values.
    ASSERT_TRUE(o.Save());
    // Only indexed values were written by hand, so the presence of a named one shows that saving
    // converts the settings.
    EXPECT_TRUE(store.ReadDWord(SSHRegistryKey, "SSH2Cipher_aes256-ctr_Position").has_value());
}

// One position out of the whole indexed set is not enough to rebuild an order. The load must then
// fall back to the complete defaults, not mix the single stored 5 into them.
TEST_F(SshoptionsTest, IncompleteOldFormatGivesDefaults)
{
    store.WriteDWord(SSHRegistryKey, "SSH2CipherPos0", 5);
    SSHOptions o(store);
    SSHOptions defaults(store);
    // The constructor has already loaded from the same store, so the defaults are set explicitly
    // to get a reference that does not depend on the load under test.
    defaults.SetDefaults();
    EXPECT_EQ(0, std::memcmp(&o.ssh2Ciphers, &defaults.ssh2Ciphers, sizeof o.ssh2Ciphers));
}

TEST_F(SshoptionsTest, AlgorithmMissingFromCurrentFormatComesFirstEnabled)
{
    SSHOptions o(store);
    // The cipher is saved as disabled before its values are removed. Finding it enabled afterwards
    // shows that the rule for unknown algorithms decided, not a leftover flag.
    o.ssh2Ciphers.enabled[4] = 0;
    ASSERT_TRUE(o.Save());
    store.DeleteValue(SSHRegistryKey, "SSH2Cipher_aes256-cbc_Enabled");
    store.DeleteValue(SSHRegistryKey, "SSH2Cipher_aes256-cbc_Position");
    SSHOptions again(store);
    const QStringList all = Order(again.ssh2Ciphers, SSHOptions::SSH2CipherNames(), false);
    ASSERT_EQ(all.size(), 16); // still no gaps
    EXPECT_EQ(all.first(), "aes256-cbc");
    EXPECT_EQ(again.ssh2Ciphers.enabled[4], 1);
    // The remaining ciphers keep their relative order and move back by one, so aes256-ctr goes
    // from rank 0 to rank 1.
    EXPECT_EQ(all.mid(1, 3), (QStringList{"aes256-ctr", "aes192-ctr", "aes128-ctr"}));
}

// A stored position that no list can reach counts as not stored (the
// algorithm comes first), in place of a number that overflows when moved.
TEST_F(SshoptionsTest, PositionsPastEveryListCountAsNotStored)
{
    // The first value is the largest signed 32-bit number, where adding one would overflow. The
    // other two become negative when read as signed: the smallest number and -1.
    for (uint32_t damaged : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(damaged);
        SSHOptions o(store);
        o.SetDefaults();
        ASSERT_TRUE(o.Save());
        // Another name without a position ahead of it adds to the later ones.
        store.DeleteValue(SSHRegistryKey, "SSH2Cipher_3des-cbc_Position");
        // Two names now lack a usable position. Both go ahead of the stored ones, and aes256-cbc,
        // the later of the two in the name table, ends up in front of 3des-cbc.
        store.WriteDWord(SSHRegistryKey, "SSH2Cipher_aes256-cbc_Position", damaged);
        SSHOptions again(store);
        const QStringList all = Order(again.ssh2Ciphers, SSHOptions::SSH2CipherNames(), false);
        EXPECT_EQ(all.size(), 16);
        EXPECT_EQ(all.mid(0, 2), (QStringList{"aes256-cbc", "3des-cbc"}));

        // The older format's positions: the defaults.
        store.DeleteKey(SSHRegistryKey);
        for (int i = 0; i < 13; ++i) {
            // Here one bad position out of 13 discards the whole stored order, whereas in the
            // named format only the affected algorithm moves.
            store.WriteDWord(SSHRegistryKey, QString::asprintf("SSH2CipherPos%d", i), i == 4 ? damaged : i);
            store.WriteDWord(SSHRegistryKey, QString::asprintf("SSH2CipherEnabled%d", i), 1);
        }
        SSHOptions old(store);
        SSHOptions defaults(store);
        defaults.SetDefaults();
        EXPECT_EQ(0, std::memcmp(&old.ssh2Ciphers, &defaults.ssh2Ciphers, sizeof old.ssh2Ciphers));
        // The next round constructs its first object from the store, so the damaged values must be
        // gone by then.
        store.DeleteKey(SSHRegistryKey);
    }
}

TEST_F(SshoptionsTest, HostKeyListStoredBeforeTheSha2SignaturesLoadsBehindThem)
{
    // Named values as the versions with two host key algorithms wrote them:
    // DSA preferred, "ssh-rsa" turned off.
    SSHOptions o(store);
    ASSERT_TRUE(o.Save());
    // Removes four values, both suffixes for both names, which leaves only the two older
    // algorithms stored.
    for (const char *name : {"rsa-sha2-256", "rsa-sha2-512"})
        for (const char *what : {"_Enabled", "_Position"})
            store.DeleteValue(SSHRegistryKey, QString("SSH2Pubkey_") + name + what);
    store.WriteDWord(SSHRegistryKey, "SSH2Pubkey_ssh-rsa_Position", 1);
    store.WriteDWord(SSHRegistryKey, "SSH2Pubkey_ssh-rsa_Enabled", 0);
    store.WriteDWord(SSHRegistryKey, "SSH2Pubkey_ssh-dss_Position", 0);
    SSHOptions again(store);
    // The stored ranks 0 and 1 become 2 and 3 behind the two new names, and DSA stays ahead of
    // ssh-rsa.
    EXPECT_EQ(Order(again.ssh2Pubkeys, SSHOptions::SSH2PubkeyNames(), false),
              (QStringList{"rsa-sha2-512", "rsa-sha2-256", "ssh-dss", "ssh-rsa"}));
    // Only algorithms without stored values are switched on. The stored 0 for ssh-rsa survives, so
    // it is missing from the enabled list.
    EXPECT_EQ(Order(again.ssh2Pubkeys, SSHOptions::SSH2PubkeyNames(), true),
              (QStringList{"rsa-sha2-512", "rsa-sha2-256", "ssh-dss"}));
    // The other lists are as stored.
    EXPECT_EQ(0, std::memcmp(&again.ssh2Ciphers, &o.ssh2Ciphers, sizeof o.ssh2Ciphers));
}

// Returns the row texts from top to bottom. Check marks are not included, so tests compare those
// through the enabled flags.
QStringList Rows(QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

TEST_F(SshoptionsTest, DialogMovesChecksAndCancels)
{
    SSHOptions o(store);
    ASSERT_TRUE(o.Save());
    // The form edits the options object it is given directly, which is why the checks below can
    // look at o before the dialog is closed.
    TSSHOptionsForm form(nullptr, &o);
    form.show();
    QListWidget *list = form.SSH2CiphersList();
    const QStringList saved = Rows(list);
    ASSERT_EQ(saved.first(), "aes256-ctr");

    list->setCurrentRow(0);
    // The first row has nowhere to go but down. The argument 1 selects the pair of buttons that
    // belongs to the SSH2 cipher list.
    EXPECT_FALSE(form.MoveUpButton(1)->isEnabled());
    EXPECT_TRUE(form.MoveDownButton(1)->isEnabled());
    form.MoveDownButton(1)->click();
    EXPECT_EQ(Rows(list).mid(0, 2), (QStringList{"aes192-ctr", "aes256-ctr"}));
    EXPECT_EQ(o.ssh2Ciphers.position[13], 1); // aes256-ctr
    // This works only if the selection followed aes256-ctr to row 1. Had it stayed on row 0, the
    // Up button would be disabled and the click would do nothing.
    form.MoveUpButton(1)->click();
    EXPECT_EQ(Rows(list), saved);

    list->setCurrentRow(list->count() - 1);
    EXPECT_FALSE(form.MoveDownButton(1)->isEnabled());
    // The last row is selected while the first is unchecked, so the flag must follow the item that
    // changed and not the selected row.
    list->item(0)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(o.ssh2Ciphers.enabled[13], 0); // acts at once

    form.RestoreDefaultsButton()->click();
    form.MoveDownButton(1)->click();
    // Cancelling has to undo edits already made in o, including the restored defaults. The
    // reference is a fresh load, because the store still holds what was saved before the dialog
    // opened.
    form.reject();
    SSHOptions fresh(store);
    EXPECT_EQ(0, std::memcmp(&o.ssh2Ciphers, &fresh.ssh2Ciphers, sizeof o.ssh2Ciphers));
    EXPECT_EQ(o.ssh2Ciphers.enabled[13], 1);
}

TEST_F(SshoptionsTest, DialogOkSaves)
{
    SSHOptions o(store);
    TSSHOptionsForm form(nullptr, &o);
    form.show();
    // Row 3 starts unchecked, so the 1 read from the registry afterwards can only result from this
    // change being saved by accept.
    form.SSH1CiphersList()->item(3)->setCheckState(Qt::Checked); // RC4
    form.accept();
    EXPECT_EQ(store.ReadDWord(SSHRegistryKey, "SSH1Cipher_RC4_Enabled"), 1u);
}

} // namespace

// F1 (on release) in the dialogs that have a help topic asks the main window
// to open that topic.
TEST_F(SshoptionsTest, F1OpensTheDialogsHelpTopicThroughTheMainWindow)
{
    struct Host : SessionWindowHost {
        QStringList topics;
        void ShowHelpTopic(const QString &topic) override { topics << topic; }
    } host;
    // The host is registered globally but lives on this test's stack, so it has to be unregistered
    // before the function returns.
    SetSessionWindowHost(&host);
    auto f1 = [](QWidget *dialog) {
        // Only the release is sent, without a press before it. sendEvent delivers synchronously,
        // so the topic is already recorded when the call returns.
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_F1, Qt::NoModifier);
        QCoreApplication::sendEvent(dialog, &release);
    };
    SSHOptions o(store);
    TSSHOptionsForm options(nullptr, &o);
    f1(&options);
    TProfilesPassForm password;
    f1(&password);
    SetSessionWindowHost(nullptr);
    // Comparing the whole list also proves that each dialog asked exactly once.
    EXPECT_EQ(host.topics, QStringList({QStringLiteral("ciphers"), QStringLiteral("prof-password")}));
}

// The colour scheme editor and the key generation dialogs: F1 on any of
// their controls, and the title bar's help button (its help cursor, then a
// click on a control), open their topics; in help mode a colour button
// shows help instead of its palette.
TEST_F(SshoptionsTest, SchemeAndKeyDialogsOpenTheirHelpTopics)
{
    struct Host : SessionWindowHost {
        QStringList topics;
        void ShowHelpTopic(const QString &topic) override { topics << topic; }
    } host;
    SetSessionWindowHost(&host);
    auto f1 = [](QWidget *dialog) {
        // Sent to a control: the dialog hears what the control leaves.
        QWidget *control = dialog->findChild<QLineEdit *>();
        if (!control)
            control = dialog->findChild<QPushButton *>();
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_F1, Qt::NoModifier);
        QCoreApplication::sendEvent(control ? control : dialog, &release);
    };
    TClrSchemeDefForm schemes(nullptr, &store);
    TPubkeyTypeForm type;
    TGenerateNewRSAForm generate(nullptr, nullptr);
    TEditKeypairForm edit(nullptr, nullptr);
    const std::pair<QDialog *, const char *> dialogs[] = {
        {&schemes, "colourscheme"}, {&type, "pubprivkey"}, {&generate, "pubprivkey"}, {&edit, "pubprivkey"}};
    for (const auto &[dialog, topic] : dialogs) {
        SCOPED_TRACE(dialog->metaObject()->className());
        EXPECT_TRUE(dialog->windowFlags() & Qt::WindowContextHelpButtonHint);
        // Cleared for each dialog because three of them share a topic, and an earlier entry could
        // otherwise hide a missing one.
        host.topics.clear();
        f1(dialog);
        EXPECT_EQ(host.topics, QStringList{QString::fromLatin1(topic)});
    }

    host.topics.clear();
    schemes.show();
    QToolButton *red = schemes.ColourButton(1);
    ASSERT_NE(red, nullptr);
    // In this mode Qt intercepts the next click in the application and turns it into a help
    // request for the widget under it.
    QWhatsThis::enterWhatsThisMode();
    const QPointF at(red->width() / 2.0, red->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, red->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(red, &press);
    // The button state is empty on release because the left button, the one that caused the event,
    // is no longer held.
    QMouseEvent release(QEvent::MouseButtonRelease, at, red->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(red, &release);
    // Help mode is application-wide, so it is ended explicitly and cannot swallow clicks in later
    // tests.
    QWhatsThis::leaveWhatsThisMode();
    EXPECT_EQ(host.topics, QStringList{QStringLiteral("colourscheme")});
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the palette opened in help mode";
    SetSessionWindowHost(nullptr);
}
