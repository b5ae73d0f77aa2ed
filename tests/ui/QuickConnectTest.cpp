// The quick connect dialog: its history in the settings store, the protocol
// rules of its controls, and the temporary profile it hands to the main
// window.
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "platform/Registry.h"
#include "support/EventLoop.h"
#include "ui/frmConnectHost.h"
#include "ui/frmMain.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

using cvtest::ModalAnswerer;

namespace {

// Drives the quick connect dialog without a main window, by setting its controls and calling its
// handlers directly. A connection runs from the controls through ConnectBtnClick to the static
// Connector, which Connections replaces to catch the profile, while the host goes into the history
// in the settings store. The store, the profiles on disk, the options and the Connector are shared
// by the whole process, so what a test changes there has to be put back or cleared.
const QString Key = QString::fromLatin1(platform::ProductKey);

// Builds the name of one stored history value, its index padded to eight decimal digits:
// Value("MRUProtocol", 3) gives "MRUProtocol00000003".
QString Value(const char *name, int i) { return QString::fromLatin1(name) + QStringLiteral("%1").arg(i, 8, 10, QLatin1Char('0')); }

// Deletes by prefix, not by counting indexes, so entries behind a gap, which the loader does not
// reach, go as well.
void ClearHistory(platform::Registry &store)
{
    store.Apply([&] {
        for (const QString &name : store.ValueNames(Key))
            if (name.startsWith(QLatin1String("MRU")) || name.startsWith(QLatin1String("QuickConnect")))
                store.DeleteValue(Key, name);
    });
}

// The profiles handed to the main window, copied.
struct Connections {
    // Takes a copy of each profile, so the tests can still read it after ConnectBtnClick has
    // returned.
    Connections()
    {
        TConnectHostDlg::Connector() = [this](_conprofile *p) { made.push_back(CopyProfile(p)); };
    }
    // The connector set above captures this object, so it must be replaced before the object goes.
    // The replacement passes profiles to the main window, if there is one.
    ~Connections()
    {
        for (_conprofile *p : made)
            FreeProfiles(p);
        TConnectHostDlg::Connector() = [](_conprofile *profile) {
            if (MainForm)
                MainForm->ConnectProfile(profile, nullptr, true, 0, QString(), QString(), false, false);
        };
    }
    // Owned here and freed in the destructor; the latest connection is at the back.
    std::vector<_conprofile *> made;
};

// Clears the history and the profiles file both before and after a test, so neither leftovers nor
// a test that stopped early reach the next one.
class QuickConnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearHistory(platform::Registry::CurrentUser());
        QFile::remove(ProfilesFilePath());
    }
    void TearDown() override
    {
        // No event loop runs between tests, so dialogs waiting on deleteLater are deleted here by
        // hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ClearHistory(platform::Registry::CurrentUser());
        QFile::remove(ProfilesFilePath());
    }
    // The dialog has to be shown, because Qt reports a child control as visible only when its
    // window is. It is also put in the global ConnectHostDlg, which is expected to be null again
    // after a connection.
    static TConnectHostDlg *Open()
    {
        auto *dlg = new TConnectHostDlg(nullptr);
        ConnectHostDlg = dlg;
        dlg->show();
        return dlg;
    }
};

} // namespace

TEST_F(QuickConnect, HistoryMovesFrontDropsOldestAndStopsAtAMissingProtocol)
{
    std::vector<QuickConnectMruEntry> history;
    // Each port equals the number in the host's name, which later tells whether an entry kept its
    // data when it moved.
    for (int i = 0; i < QuickConnectHistorySize; ++i)
        UseQuickConnectHost(history, QStringLiteral("host%1").arg(i)).port = uint32_t(i);
    ASSERT_EQ(history.size(), size_t(QuickConnectHistorySize));
    EXPECT_EQ(history.front().host, QStringLiteral("host199"));

    // A known host in another case: to the front, old spelling kept.
    QuickConnectMruEntry &again = UseQuickConnectHost(history, QStringLiteral("HOST7"));
    // The reference points into the vector, so it is read before the next call rearranges the
    // entries.
    EXPECT_EQ(again.host, QStringLiteral("host7"));
    EXPECT_EQ(again.port, 7u);
    EXPECT_EQ(history.size(), size_t(QuickConnectHistorySize));
    EXPECT_EQ(history[1].host, QStringLiteral("host199"));
    // The 201st host drops the oldest.
    UseQuickConnectHost(history, QStringLiteral("new"));
    EXPECT_EQ(history.size(), size_t(QuickConnectHistorySize));
    // host7 went to the front, so host0 was the oldest and fell out, leaving host1 last.
    EXPECT_EQ(history.back().host, QStringLiteral("host1"));

    platform::Registry &store = platform::Registry::CurrentUser();
    ASSERT_TRUE(SaveQuickConnectHistory(history, store));
    std::vector<QuickConnectMruEntry> read = LoadQuickConnectHistory(store);
    ASSERT_EQ(read.size(), history.size());
    EXPECT_EQ(read[0].host, QStringLiteral("new"));
    EXPECT_EQ(read[1].port, 7u);
    EXPECT_EQ(read[1].serialPort, QString());

    store.DeleteValue(Key, Value("MRUProtocol", 3));
    // Reading counts up from index 0 and stops at the gap: entries 0, 1 and 2 remain, though the
    // values from 4 on are still stored.
    EXPECT_EQ(LoadQuickConnectHistory(store).size(), 3u);
    // A value of the wrong type ends the reading too.
    store.WriteString(Key, Value("MRUTerminal", 1), QStringLiteral("xterm"));
    // Entry 1 is dropped whole, not just its terminal, so only entry 0 is left.
    EXPECT_EQ(LoadQuickConnectHistory(store).size(), 1u);
}

TEST_F(QuickConnect, ProtocolRulesAndTheSocksBox)
{
    // The options outlive the test, so the old proxy choice is kept and put back at the end.
    const int32_t savedProxy = Options::Get().ProxyOption;
    Options::Get().ProxyOption = ProxyOptions::None;
    TConnectHostDlg *dlg = Open();
    EXPECT_FALSE(dlg->DisableSOCKSCheck->isEnabled());
    EXPECT_TRUE(dlg->DisableSOCKSCheck->isChecked());
    EXPECT_EQ(dlg->TerminalCombo->currentIndex(), 0);
    EXPECT_EQ(dlg->ProtocolCombo->currentIndex(), 1);
    EXPECT_EQ(dlg->PortEdit->text(), QStringLiteral("22"));
    EXPECT_TRUE(dlg->SCPBtn->isEnabled());

    dlg->ProtocolCombo->setCurrentIndex(0);
    // A port still at the old protocol's default follows the protocol, from 22 to 23 and back.
    EXPECT_EQ(dlg->PortEdit->text(), QStringLiteral("23"));
    EXPECT_FALSE(dlg->SCPBtn->isEnabled());
    dlg->ProtocolCombo->setCurrentIndex(1);
    EXPECT_EQ(dlg->PortEdit->text(), QStringLiteral("22"));
    dlg->PortEdit->setText(QStringLiteral("2222"));
    dlg->ProtocolCombo->setCurrentIndex(0);
    // A port that is not the default is kept when the protocol changes.
    EXPECT_EQ(dlg->PortEdit->text(), QStringLiteral("2222"));
    dlg->ProtocolCombo->setCurrentIndex(2);
    EXPECT_FALSE(dlg->SCPBtn->isEnabled());
    EXPECT_FALSE(dlg->PortEdit->isVisible());
    EXPECT_TRUE(dlg->SerialPortCombo->isVisible());
    dlg->close();
    Options::Get().ProxyOption = ProxyOptions::Socks5;
    dlg = Open();
    EXPECT_TRUE(dlg->DisableSOCKSCheck->isEnabled());
    EXPECT_FALSE(dlg->DisableSOCKSCheck->isChecked());
    dlg->close();
    Options::Get().ProxyOption = savedProxy;
}

TEST_F(QuickConnect, ConnectBuildsTheTemporaryProfileFromTheRootWithoutItsLogIn)
{
    _conprofile *root = NewProfile(true);
    root->username = QStringLiteral("rootuser");
    root->password = QStringLiteral("rootpass");
    // Pair 0 is marked hidden and must not reach the temporary profile; pair 1 is not marked and
    // must be carried over.
    root->waitfor[0] = QStringLiteral("login:");
    root->thensend[0] = QStringLiteral("secret-text");
    root->hiddenthensend[0] = 1;
    root->waitfor[1] = QStringLiteral("$");
    root->thensend[1] = QStringLiteral("ls");
    root->font.SetFace(QStringLiteral("Root Face"));
    ASSERT_TRUE(SaveProfiles(nullptr, root, root));
    FreeProfiles(root);

    struct Case {
        QString host, port;
        int protocol;
        bool scp;
        int32_t wantProtocol;
        uint32_t wantPort;
    };
    // An empty port takes the protocol's default, 23 or 22. The third case repeats a host with
    // another port and asks for SCP, which turns protocol index 1 into SCP.
    const std::vector<Case> cases = {
        {"Telnet.Example", "", 0, false, Protocols::Telnet, 23},
        {"ssh.example", "", 1, false, Protocols::SSH, 22},
        {"ssh.example", "2222", 1, true, Protocols::SCP, 2222},
        {"tty", "", 2, false, Protocols::Serial, 22},
    };
    Connections connections;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        TConnectHostDlg *dlg = Open();
        dlg->HostNameCombo->setEditText(c.host);
        dlg->ProtocolCombo->setCurrentIndex(c.protocol);
        // Set after the protocol, whose change can rewrite the port's text.
        dlg->PortEdit->setText(c.port);
        dlg->TerminalCombo->setCurrentIndex(2);
        dlg->UTF8Check->setChecked(true);
        dlg->ConnectBtnClick(c.scp);
        ASSERT_FALSE(connections.made.empty());
        const _conprofile *p = connections.made.back();
        EXPECT_EQ(p->host, c.host);
        EXPECT_EQ(p->port, c.wantPort);
        EXPECT_EQ(p->protocol, c.wantProtocol);
        EXPECT_EQ(p->terminaltype, 2);
        EXPECT_TRUE(p->flags & ProfileFlag::UTF8);
        EXPECT_TRUE(p->username.isEmpty());
        EXPECT_TRUE(p->password.isEmpty());
        EXPECT_TRUE(p->thensend[0].isEmpty()) << "the root's hidden text to send went along";
        EXPECT_EQ(p->thensend[1], QStringLiteral("ls"));
        EXPECT_EQ(p->font.Face(), QStringLiteral("Root Face"));
        EXPECT_EQ(p->showhost, 1);
        EXPECT_EQ(p->connectaction, 0);
        EXPECT_EQ(ConnectHostDlg, nullptr) << "the dialog closes after connecting";
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Three hosts (one twice, once in another case); newest first.
    const auto history = LoadQuickConnectHistory(platform::Registry::CurrentUser());
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].host, QStringLiteral("tty"));
    EXPECT_EQ(history[1].host, QStringLiteral("ssh.example"));
    // The second connection to ssh.example updated its entry instead of adding one, so the port is
    // 2222 and no longer 22.
    EXPECT_EQ(history[1].port, 2222u);
    EXPECT_EQ(history[2].host, QStringLiteral("Telnet.Example"));
    EXPECT_EQ(history[2].protocol, 0);

    // A new dialog offers the newest entry, and picking one fills the rest.
    TConnectHostDlg *dlg = Open();
    EXPECT_EQ(dlg->HostNameCombo->currentText(), QStringLiteral("tty"));
    EXPECT_EQ(dlg->ProtocolCombo->currentIndex(), 2);
    dlg->HostNameCombo->setCurrentIndex(2);
    // Called directly, since setting a combo box's index from code does not emit Qt's activated
    // signal as a user's pick does.
    dlg->HostNameComboClick(2);
    EXPECT_EQ(dlg->ProtocolCombo->currentIndex(), 0);
    EXPECT_EQ(dlg->PortEdit->text(), QStringLiteral("23"));
    EXPECT_EQ(dlg->TerminalCombo->currentIndex(), 2);
    dlg->close();
}

TEST_F(QuickConnect, RefusesAnEmptyHostAndPortsOutsideTheRange)
{
    Connections connections;
    ModalAnswerer answerer(ModalAnswerer::Accept);
    TConnectHostDlg *dlg = Open();
    dlg->HostNameCombo->setEditText(QString());
    dlg->ConnectBtnClick(false);
    // Just below the range, just above it, and a number too large for 32 bits.
    for (const char *port : {"0", "65536", "99999999999"}) {
        dlg->HostNameCombo->setEditText(QStringLiteral("h"));
        dlg->PortEdit->setText(QString::fromLatin1(port));
        dlg->ConnectBtnClick(false);
    }
    EXPECT_TRUE(connections.made.empty());
    EXPECT_EQ(answerer.captions, (QStringList{"No host name - Corvantel", "Invalid port - Corvantel",
                                              "Invalid port - Corvantel", "Invalid port - Corvantel"}));
    EXPECT_EQ(answerer.texts.value(0), QStringLiteral("Please supply a host name to connect to."));
    EXPECT_TRUE(dlg->isVisible());
    // A refused attempt must leave no trace in the history.
    EXPECT_TRUE(LoadQuickConnectHistory(platform::Registry::CurrentUser()).empty());
    // The upper limit itself is accepted, in the same dialog that refused the others.
    dlg->PortEdit->setText(QStringLiteral("65535"));
    dlg->ConnectBtnClick(false);
    ASSERT_EQ(connections.made.size(), 1u);
    EXPECT_EQ(connections.made[0]->port, 65535u);
}
