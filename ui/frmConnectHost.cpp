/*
 * Shows the modeless quick connect dialog and keeps its list of hosts in the registry. The
 * constructor loads the history and fills the fields from the newest entry; the first show
 * prepares a temporary profile copied from the stored root. ConnectBtnClick checks the input,
 * moves the host to the front of the history, writes the fields into the temporary profile and
 * hands it to Connector(), then frees it, saves the history and closes. Rows of the host list and
 * entries of the history share their indexes, so both must keep the same order. Closing stores the
 * window position and gives up the global pointer, and the dialog then deletes itself.
 */
#include "ui/frmConnectHost.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "ui/FormBounds.h"
#include "platform/Registry.h"
#include "platform/SerialPorts.h"
#include "session/forms/Interactorgui.h"
#include "ui/frmMain.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <algorithm>

TConnectHostDlg *ConnectHostDlg = nullptr;

namespace {

QString Key() { return QString::fromLatin1(platform::ProductKey); }
// Builds a numbered value name with eight decimal digits: Name("MRUHost", 3) gives
// "MRUHost00000003".
QString Name(const char *format, int i) { return QString::fromLatin1(format) + QStringLiteral("%1").arg(i, 8, 10, QLatin1Char('0')); }

void Warn(QWidget *owner, const QString &text, const QString &caption)
{
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, owner);
    box.exec();
}

} // namespace

std::vector<QuickConnectMruEntry> LoadQuickConnectHistory(platform::Registry &store)
{
    std::vector<QuickConnectMruEntry> history;
    const QString key = Key();
    // An index is a position in the list, 0 being the newest. The first gap ends the loop, which
    // is how a history shorter than the maximum is recognised.
    for (int i = 0; i < QuickConnectHistorySize; ++i) {
        const auto host = store.ReadString(key, Name("MRUHost", i));
        const auto port = store.ReadDWord(key, Name("MRUPort", i));
        const auto protocol = store.ReadDWord(key, Name("MRUProtocol", i));
        if (!host || !port || !protocol)
            break;
        QuickConnectMruEntry e;
        e.host = *host;
        // Port, protocol and terminal are taken as stored, without a range check.
        // HostNameComboClick clamps the last two, and ConnectBtnClick checks the port as it does
        // typed text.
        e.port = *port;
        e.protocol = int32_t(*protocol);
        // A missing value leaves serialPort null, which SaveQuickConnectHistory later takes as the
        // order to keep the value absent. One that exists but cannot be read as a string ends the
        // history.
        if (store.ValueType(key, Name("MRUSerPort", i)) != platform::RegType::None) {
            const auto serial = store.ReadString(key, Name("MRUSerPort", i));
            if (!serial)
                break;
            e.serialPort = *serial;
        }
        // A missing value keeps its default; one that cannot be read ends
        // the history here.
        bool unreadable = false;
        auto optionalDWord = [&](const char *name, const std::function<void(uint32_t)> &take) {
            if (store.ValueType(key, Name(name, i)) == platform::RegType::None)
                return;
            const auto value = store.ReadDWord(key, Name(name, i));
            if (value)
                take(*value);
            else
                unreadable = true;
        };
        optionalDWord("MRUTerminal", [&](uint32_t v) { e.terminal = int32_t(v); });
        optionalDWord("MRUUTF8", [&](uint32_t v) { e.utf8 = v != 0; });
        optionalDWord("MRUNoSocks", [&](uint32_t v) { e.noSocks = v != 0; });
        if (unreadable)
            break;
        history.push_back(e);
    }
    return history;
}

bool SaveQuickConnectHistory(const std::vector<QuickConnectMruEntry> &history, platform::Registry &store)
{
    const QString key = Key();
    bool ok = true;
    // Two results are needed: ok tells whether the single writes inside went well, written whether
    // Apply itself did. After the first failed write the loop stops.
    const bool written = store.Apply([&] {
        for (size_t n = 0; n < history.size() && ok; ++n) {
            const int i = int(n);
            const QuickConnectMruEntry &e = history[n];
            ok = store.WriteString(key, Name("MRUHost", i), e.host) && store.WriteDWord(key, Name("MRUPort", i), e.port);
            // Entries move between positions, so the index may still hold the serial port of the
            // entry that was there before. It is deleted for an entry without one, or the next
            // load would give it the other entry's port.
            if (ok && !e.serialPort.isNull())
                ok = store.WriteString(key, Name("MRUSerPort", i), e.serialPort);
            else if (ok)
                store.DeleteValue(key, Name("MRUSerPort", i));
            ok = ok && store.WriteDWord(key, Name("MRUProtocol", i), uint32_t(e.protocol))
                 && store.WriteDWord(key, Name("MRUTerminal", i), uint32_t(e.terminal))
                 && store.WriteDWord(key, Name("MRUUTF8", i), e.utf8 ? 1 : 0)
                 && store.WriteDWord(key, Name("MRUNoSocks", i), e.noSocks ? 1 : 0);
        }
    });
    return written && ok;
}

QuickConnectMruEntry &UseQuickConnectHost(std::vector<QuickConnectMruEntry> &history, const QString &host)
{
    int found = -1;
    // There is no break, so the last match wins when the stored list holds the same host more than
    // once.
    for (size_t i = 0; i < history.size(); ++i)
        if (history[i].host.compare(host, Qt::CaseInsensitive) == 0)
            found = int(i);
    if (found >= 0) {
        // Rotating only up to the found entry keeps the order of the others: with found = 2, a b c
        // d becomes c a b d. The entry keeps the spelling of its host, so typing "HOST" for a
        // stored "host" goes on with "host".
        std::rotate(history.begin(), history.begin() + found, history.begin() + found + 1);
    } else {
        if (int(history.size()) >= QuickConnectHistorySize)
            history.pop_back();
        QuickConnectMruEntry e;
        e.host = host;
        history.insert(history.begin(), e);
    }
    // The reference points into the vector and is good only until the history is next changed.
    return history.front();
}

// ---------------------------------------------------------------- dialog

std::function<void(_conprofile *)> &TConnectHostDlg::Connector()
{
    // One function object for the whole process, returned by reference so that assigning to it
    // replaces the connector for every dialog. The default does nothing while there is no main
    // window.
    static std::function<void(_conprofile *)> connector = [](_conprofile *profile) {
        if (MainForm)
            MainForm->ConnectProfile(profile, nullptr, true, 0, QString(), QString(), false, false);
    };
    return connector;
}

std::function<void(QWidget *, _conprofile *)> &TConnectHostDlg::SerialOptions()
{
    // Starts empty; ProtocolComboChange tests it to decide whether the button is enabled.
    static std::function<void(QWidget *, _conprofile *)> serialOptions;
    return serialOptions;
}

TConnectHostDlg::TConnectHostDlg(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("ConnectHostDlg"));
    setWindowTitle(QStringLiteral("Quick connect - Corvantel"));
    // The dialog is deleted when it closes, so it has to be created with new and must not be used
    // after close().
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    auto *grid = new QGridLayout(this);
    HostNameCombo = new QComboBox(this);
    HostNameCombo->setObjectName(QStringLiteral("HostNameCombo"));
    HostNameCombo->setEditable(true);
    // Typed hosts must not become rows of the list: HostNameComboClick uses the row number as an
    // index into history.
    HostNameCombo->setInsertPolicy(QComboBox::NoInsert);
    HostNameCombo->setToolTip(QStringLiteral("The host to connect to"));
    ProtocolCombo = new QComboBox(this);
    ProtocolCombo->setObjectName(QStringLiteral("ProtocolCombo"));
    // The row number is the protocol number kept in the history, 0 Telnet, 1 SSH, 2 Serial, so the
    // order must not change. The same holds for the rows of TerminalCombo.
    ProtocolCombo->addItems({QStringLiteral("Telnet"), QStringLiteral("SSH"), QStringLiteral("Serial")});
    PortEdit = new QLineEdit(QStringLiteral("22"), this);
    PortEdit->setObjectName(QStringLiteral("PortEdit"));
    // Keeps out everything but digits; the range is left to ConnectBtnClick, and an empty field is
    // allowed.
    PortEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), PortEdit));
    SerialPortCombo = new QComboBox(this);
    SerialPortCombo->setObjectName(QStringLiteral("SerialPortCombo"));
    SerialPortCombo->setEditable(true);
    SerialOptionsBtn = new QPushButton(QStringLiteral("\u2026"), this);
    SerialOptionsBtn->setObjectName(QStringLiteral("SerialOptionsBtn"));
    TerminalCombo = new QComboBox(this);
    TerminalCombo->setObjectName(QStringLiteral("TerminalCombo"));
    TerminalCombo->addItems({QStringLiteral("Linux"), QStringLiteral("VT100"), QStringLiteral("xterm")});
    UTF8Check = new QCheckBox(QStringLiteral("UTF-&8"), this);
    DisableSOCKSCheck = new QCheckBox(QStringLiteral("Do not use SO&CKS server"), this);
    SCPBtn = new QPushButton(QStringLiteral("&SCP"), this);
    SCPBtn->setToolTip(QStringLiteral("Connect to this host using SCP (you must have \"SSH\" selected under "
                                      "\"Protocol\" above for this to work)"));
    ConnectBtn = new QPushButton(QStringLiteral("Connect"), this);
    ConnectBtn->setDefault(true);
    ConnectBtn->setToolTip(QStringLiteral("Make a normal terminal connection to this host"));
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);

    auto label = [this](const char *caption, QWidget *buddy) {
        auto *l = new QLabel(QString::fromUtf8(caption), this);
        l->setBuddy(buddy);
        return l;
    };
    grid->addWidget(label("&Host", HostNameCombo), 0, 0);
    grid->addWidget(HostNameCombo, 0, 1, 1, 3);
    grid->addWidget(label("Protoco&l", ProtocolCombo), 1, 0);
    grid->addWidget(ProtocolCombo, 1, 1);
    grid->addWidget(label("P&ort", PortEdit), 1, 2);
    auto *portRow = new QHBoxLayout;
    portRow->addWidget(PortEdit);
    portRow->addWidget(SerialPortCombo);
    portRow->addWidget(SerialOptionsBtn);
    grid->addLayout(portRow, 1, 3);
    grid->addWidget(label("&Terminal", TerminalCombo), 2, 0);
    grid->addWidget(TerminalCombo, 2, 1);
    grid->addWidget(UTF8Check, 2, 2, 1, 2);
    grid->addWidget(DisableSOCKSCheck, 3, 0, 1, 4);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(SCPBtn);
    buttons->addStretch();
    buttons->addWidget(ConnectBtn);
    buttons->addWidget(CancelBtn);
    grid->addLayout(buttons, 4, 0, 1, 4);

    // Creating.
    TerminalCombo->setCurrentIndex(0);
    ProtocolCombo->setCurrentIndex(1);
    // Without a proxy the box is ticked and greyed for display only. HostNameComboClick and
    // ConnectBtnClick leave a disabled box alone, so the choice stored with an entry outlives a
    // time without a proxy.
    if (Options::Get().ProxyOption != ProxyOptions::None) {
        DisableSOCKSCheck->setEnabled(true);
    } else {
        DisableSOCKSCheck->setEnabled(false);
        DisableSOCKSCheck->setChecked(true);
    }
    history = LoadQuickConnectHistory(platform::Registry::CurrentUser());
    for (const QuickConnectMruEntry &e : history)
        HostNameCombo->addItem(e.host);
    if (!history.empty()) {
        HostNameCombo->setCurrentIndex(0);
        // Called by hand because activated is sent only for a choice made by the user, and the
        // signals are not connected yet anyway.
        HostNameComboClick(0);
    }
    SerialPortCombo->setVisible(false);
    SerialOptionsBtn->setVisible(false);

    // Picking a row loads its entry, whereas typing only reaches ProtocolComboChange through the
    // text signal, so the other fields keep their values while a new host is typed.
    connect(HostNameCombo, &QComboBox::activated, this, &TConnectHostDlg::HostNameComboClick);
    connect(HostNameCombo, &QComboBox::currentTextChanged, this, [this] { ProtocolComboChange(); });
    connect(ProtocolCombo, &QComboBox::currentIndexChanged, this, [this] { ProtocolComboChange(); });
    connect(SerialOptionsBtn, &QPushButton::clicked, this, [this] {
        if (SerialOptions() && temporary)
            SerialOptions()(this, temporary);
    });
    connect(ConnectBtn, &QPushButton::clicked, this, [this] { ConnectBtnClick(false); });
    connect(SCPBtn, &QPushButton::clicked, this, [this] { ConnectBtnClick(true); });
    connect(CancelBtn, &QPushButton::clicked, this, &QWidget::close);
}

TConnectHostDlg::~TConnectHostDlg()
{
    // Still holds a profile when the dialog was closed without connecting; ConnectBtnClick sets it
    // to null after freeing it.
    FreeProfiles(temporary);
    // After FormClose the global may already point to a newer dialog, which must not be cleared
    // from here.
    if (ConnectHostDlg == this)
        ConnectHostDlg = nullptr;
}

void TConnectHostDlg::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Further show events skip this, so the window is not moved back and the serial port choice is
    // not reset.
    if (!shownOnce) {
        shownOnce = true;
        FormShow();
    }
}

void TConnectHostDlg::FormShow()
{
    platform::Registry &store = platform::Registry::CurrentUser();
    const auto top = store.ReadDWord(Key(), QStringLiteral("QuickConnectTop"));
    const auto left = store.ReadDWord(Key(), QStringLiteral("QuickConnectLeft"));
    // Both values are needed, and only the position is restored, with the present size. The cast
    // brings back negative coordinates: -10 is stored as 4294967286 and read as -10 again.
    if (top && left)
        RestoreFormBounds(this, int32_t(*left), int32_t(*top), width(), height());

    if (!temporary) {
        InteractorGUI asker(nullptr, nullptr);
        // The profile is a copy of its own, so the loaded tree can be freed at once. When nothing
        // could be loaded, a new unnamed profile takes its place.
        if (_conprofile *tree = LoadProfiles(&asker)) {
            temporary = CopyProfile(tree);
            FreeProfiles(tree);
        }
        if (!temporary) {
            temporary = NewProfile(false);
            temporary->name = QStringLiteral("");
        }
    }
    // Read before clear() empties the field, and put back only when no serial port is found.
    const QString current = SerialPortCombo->currentText();
    SerialPortCombo->clear();
    SerialPortCombo->addItems(platform::ListSerialPorts());
    if (SerialPortCombo->count())
        SerialPortCombo->setCurrentIndex(0);
    else
        SerialPortCombo->setEditText(current);
    ProtocolComboChange();
    HostNameCombo->setFocus();
}

void TConnectHostDlg::HostNameComboClick(int index)
{
    // Also covers -1, the index of a combo box without a selection.
    if (index < 0 || size_t(index) >= history.size())
        return;
    const QuickConnectMruEntry &e = history[size_t(index)];
    PortEdit->setText(QString::number(e.port));
    // A port that is no longer in the list, or an entry without one, falls back to the first port
    // listed, or to no selection when the list is empty.
    const int serial = e.serialPort.isNull() ? -1 : SerialPortCombo->findText(e.serialPort, Qt::MatchExactly);
    SerialPortCombo->setCurrentIndex(serial >= 0 ? serial : (SerialPortCombo->count() ? 0 : -1));
    // Numbers outside the list are pulled to its nearest end, so a stored protocol of 7 selects
    // Serial.
    ProtocolCombo->setCurrentIndex(std::clamp(e.protocol, 0, 2));
    TerminalCombo->setCurrentIndex(std::clamp(e.terminal, 0, 2));
    UTF8Check->setChecked(e.utf8);
    if (DisableSOCKSCheck->isEnabled())
        DisableSOCKSCheck->setChecked(e.noSocks);
    // Needed because the index signal is not sent when the protocol stays the same.
    ProtocolComboChange();
}

// Brings the port, the SCP button and the visible fields into line with the protocol. Only the
// other protocol's default port is replaced: going from SSH to Telnet turns 22 into 23, while 2222
// stays. It runs on each change of the host text as well, so it has to be harmless when repeated.
void TConnectHostDlg::ProtocolComboChange()
{
    const int protocol = ProtocolCombo->currentIndex();
    if (protocol == 0) {
        if (PortEdit->text() == QLatin1String("22"))
            PortEdit->setText(QStringLiteral("23"));
        SCPBtn->setEnabled(false);
    } else if (protocol == 1) {
        if (PortEdit->text() == QLatin1String("23"))
            PortEdit->setText(QStringLiteral("22"));
        SCPBtn->setEnabled(true);
    } else {
        SCPBtn->setEnabled(false);
    }
    const bool serial = protocol == 2;
    // Asked before the visibility changes, because hiding a focused field moves the focus
    // elsewhere. Afterwards the field taking its place gets the focus, and focus held by any other
    // widget is left where it is.
    const bool portHadFocus = PortEdit->hasFocus();
    const bool serialHadFocus = SerialPortCombo->hasFocus() || SerialOptionsBtn->hasFocus();
    SerialPortCombo->setVisible(serial);
    SerialOptionsBtn->setVisible(serial);
    SerialOptionsBtn->setEnabled(bool(SerialOptions()));
    PortEdit->setVisible(!serial);
    if (serial && portHadFocus)
        SerialPortCombo->setFocus();
    else if (!serial && serialHadFocus)
        PortEdit->setFocus();
}

void TConnectHostDlg::ConnectBtnClick(bool asSCP)
{
    const QString host = HostNameCombo->currentText();
    if (host.isEmpty()) {
        Warn(this, QStringLiteral("Please supply a host name to connect to."), QStringLiteral("No host name - Corvantel"));
        return;
    }
    const int protocol = ProtocolCombo->currentIndex();
    bool number = false;
    const uint32_t typed = PortEdit->text().toUInt(&number);
    // Used when the port field is empty: 23 for Telnet, 22 for the rest.
    uint32_t port = protocol == 0 ? 23 : 22;
    if (!PortEdit->text().isEmpty()) {
        // A port the network cannot carry is refused, never cut to one it
        // can (70000 would otherwise reach port 4464).
        if (!number || typed < 1 || typed > 65535) {
            Warn(this, QStringLiteral("Please supply a port number between 1 and 65535."),
                 QStringLiteral("Invalid port - Corvantel"));
            return;
        }
        port = typed;
    }
    // FormShow normally makes the profile; this covers a call that comes before the dialog has
    // been shown.
    if (!temporary) {
        temporary = NewProfile(false);
        temporary->name = QStringLiteral("");
    }

    QuickConnectMruEntry &front = UseQuickConnectHost(history, host);
    front.protocol = protocol;
    front.port = port;
    front.serialPort = SerialPortCombo->currentText();
    // Null would mean that there is no serial port value, so an empty text is stored as empty.
    if (front.serialPort.isNull())
        front.serialPort = QStringLiteral("");
    front.terminal = TerminalCombo->currentIndex();
    front.utf8 = UTF8Check->isChecked();
    if (DisableSOCKSCheck->isEnabled())
        front.noSocks = DisableSOCKSCheck->isChecked();

    _conprofile *p = temporary;
    p->host = front.host;
    p->port = front.port;
    p->serialport = SerialPortCombo->currentText();
    // The SCP button overrides the selected protocol. Telnet and SSH pass their row number on
    // unchanged, and only Serial is translated to the profile's own constant.
    p->protocol = asSCP ? Protocols::SCP : protocol == 2 ? Protocols::Serial : protocol;
    p->terminaltype = front.terminal;
    // Sets or clears just this bit, so the other flags copied from the root profile stay as they
    // are. The value comes from the entry and not from the box, which may be ticked only for
    // display.
    p->flags = front.noSocks ? (p->flags | ProfileFlag::NoSocks) : (p->flags & ~ProfileFlag::NoSocks);
    p->flags = UTF8Check->isChecked() ? (p->flags | ProfileFlag::UTF8) : (p->flags & ~ProfileFlag::UTF8);
    // The root's log-in belongs to the hosts of its profiles, not to any
    // host typed here: its user name, password and hidden (secret) texts
    // to send are not offered to this one.
    p->username = QStringLiteral("");
    p->password = QStringLiteral("");
    // The hidden texts are blanked in place, not removed, so the two lists stay matched by index.
    for (size_t i = 0; i < p->thensend.size(); ++i)
        if (p->hiddenthensend[i])
            p->thensend[i] = QStringLiteral("");
    p->usernameused = nullptr;
    p->connectaction = 0;
    p->showhost = 1;

    hide();
    if (Connector())
        Connector()(p);
    // A connector may use the profile only during the call and has to copy what it wants to keep.
    // The pointer is set to null so that the destructor does not free the profile again.
    FreeProfiles(temporary);
    temporary = nullptr;
    // Has to come before close(), because FormClose empties the history.
    SaveQuickConnectHistory(history, platform::Registry::CurrentUser());
    close();
}

void TConnectHostDlg::closeEvent(QCloseEvent *event)
{
    FormClose();
    QDialog::closeEvent(event);
}

void TConnectHostDlg::FormClose()
{
    // Lets only the first close event store the position and drop the history.
    if (closed)
        return;
    closed = true;
    platform::Registry &store = platform::Registry::CurrentUser();
    store.Apply([&] {
        store.WriteDWord(Key(), QStringLiteral("QuickConnectTop"), uint32_t(y()));
        store.WriteDWord(Key(), QStringLiteral("QuickConnectLeft"), uint32_t(x()));
    });
    history.clear();
    // Given up here and not only in the destructor, which runs later: ShowQuickConnect then makes
    // a new dialog instead of raising one that is about to be deleted.
    if (ConnectHostDlg == this)
        ConnectHostDlg = nullptr;
}

void ShowQuickConnect(QWidget *mainWindow)
{
    // A dialog that is still open is brought to the front with its input kept.
    if (!ConnectHostDlg)
        ConnectHostDlg = new TConnectHostDlg(mainWindow);
    ConnectHostDlg->show();
    ConnectHostDlg->raise();
    ConnectHostDlg->activateWindow();
}


