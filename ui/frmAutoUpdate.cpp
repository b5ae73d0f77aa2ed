/*
 * Asks a server over a plain TCP socket whether a newer version exists and, if so, offers to open
 * its download address. A check starts from a timer or from CheckForUpdateNow and passes through
 * StartCheck, a host lookup, the connection, the request and the gathering of the reply, each step
 * begun by a signal of the one before. A proxy that wants a log-in sends the flow back to the
 * lookup with a user name and password. CloseSocket ends whichever step is in progress, and
 * progress texts go to a status window if one was given.
 */
#include "ui/frmAutoUpdate.h"

#include "core/Options.h"
#include "core/Program.h"
#include "session/forms/PlainText.h"
#include "ui/frmMain.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

// Set by the first update window constructed and cleared by that window's destructor.
// CheckForUpdateNow works through it and does nothing while it is null.
TAutoUpdateForm *AutoUpdateForm = nullptr;

namespace {

QPushButton *Button(const char *caption, QWidget *owner)
{
    return new QPushButton(QString::fromUtf8(caption), owner);
}

QLabel *PlainLabel(QWidget *owner)
{
    auto *label = new QLabel(owner);
    // Texts of the reply come over plain HTTP: never markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// ---------------------------------------------------------------- status window

TCheckForUpdateForm::TCheckForUpdateForm(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("CheckForUpdateForm"));
    setWindowTitle(QStringLiteral("Checking for update..."));
    auto *layout = new QVBoxLayout(this);
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Status:"), this));
    StaticLabel = PlainLabel(this);
    StaticLabel->setObjectName(QStringLiteral("StaticLabel"));
    StaticLabel->setMinimumWidth(200);
    row->addWidget(StaticLabel, 1);
    layout->addLayout(row);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    OKBtn = Button("OK", this);
    OKBtn->setDefault(true);
    // Stays disabled until CheckEnded, so accepting through this button means that the check has
    // finished. Cancel works throughout and makes CheckForUpdateNow abort the check.
    OKBtn->setEnabled(false);
    CancelBtn = Button("Cancel", this);
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    layout->addLayout(buttons);
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

void TCheckForUpdateForm::SetStatus(const QString &text)
{
    StaticLabel->setText(text);
}

void TCheckForUpdateForm::CheckEnded()
{
    // The button is enabled first, because a disabled widget can't take the focus.
    OKBtn->setEnabled(true);
    OKBtn->setFocus();
}

// ---------------------------------------------------------------- proxy log-in

TProxyUserPassForm::TProxyUserPassForm(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("ProxyUserPassForm"));
    setWindowTitle(QStringLiteral("Web proxy login - Corvantel"));
    auto *layout = new QVBoxLayout(this);
    auto *text = new QLabel(QStringLiteral("To find out if a new Corvantel version has been released, Corvantel must "
                                           "connect to the Velmora Works web site.  So it can do so, please enter the "
                                           "username and password for your web proxy."),
                            this);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto *grid = new QGridLayout;
    UsernameEdit = new QLineEdit(this);
    UsernameEdit->setObjectName(QStringLiteral("UsernameEdit"));
    PasswordEdit = new QLineEdit(this);
    PasswordEdit->setObjectName(QStringLiteral("PasswordEdit"));
    PasswordEdit->setEchoMode(QLineEdit::Password);
    auto *userLabel = new QLabel(QStringLiteral("&Username"), this);
    userLabel->setBuddy(UsernameEdit);
    auto *passLabel = new QLabel(QStringLiteral("&Password"), this);
    passLabel->setBuddy(PasswordEdit);
    grid->addWidget(userLabel, 0, 0);
    grid->addWidget(UsernameEdit, 0, 1);
    grid->addWidget(passLabel, 1, 0);
    grid->addWidget(PasswordEdit, 1, 1);
    layout->addLayout(grid);
    DontAskCheck = new QCheckBox(QStringLiteral("&Don't ask again"), this);
    layout->addWidget(DontAskCheck);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    LoginBtn = Button("&Log in", this);
    LoginBtn->setDefault(true);
    CancelBtn = Button("Cancel", this);
    buttons->addWidget(LoginBtn);
    buttons->addWidget(CancelBtn);
    layout->addLayout(buttons);
    connect(LoginBtn, &QPushButton::clicked, this, &TProxyUserPassForm::LoginBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &TProxyUserPassForm::CancelBtnClick);
}

// An empty user name keeps the dialog open after the warning. An empty password is let through,
// since a proxy account may have none.
void TProxyUserPassForm::LoginBtnClick()
{
    if (UsernameEdit->text().isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("No username - Corvantel"), QStringLiteral("Please enter a username"));
        return;
    }
    accept();
}

void TProxyUserPassForm::CancelBtnClick()
{
    reject();
}

// Puts the focus on the user name and clears the tick at each showing, so storing the log-in has
// to be chosen anew.
void TProxyUserPassForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    UsernameEdit->setFocus();
    DontAskCheck->setChecked(false);
}

// ---------------------------------------------------------------- update window

TAutoUpdateForm::TAutoUpdateForm(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("AutoUpdateForm"));
    setWindowTitle(QStringLiteral("Update available - Corvantel"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    // A second window leaves the pointer to the first one alone.
    if (!AutoUpdateForm)
        AutoUpdateForm = this;
    // Kept as a replaceable function, so the way an address is opened can be changed without
    // touching UpdateBtnClick, which also tests it for being empty.
    OpenAddress = [](const QUrl &address) { QDesktopServices::openUrl(address); };

    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(QStringLiteral("A new version of Corvantel has been released!  Details about this new "
                                            "version are shown below.  If you would like to download the update, "
                                            "select the 'Update Corvantel' button below."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto *grid = new QGridLayout;
    // Captures the local grid by reference, so it must not outlive the constructor.
    auto field = [&](int row, const char *caption, QWidget *value) {
        grid->addWidget(new QLabel(QString::fromUtf8(caption), this), row, 0);
        grid->addWidget(value, row, 1);
    };
    CurrentVersionLabel = PlainLabel(this);
    CurrentVersionLabel->setText(QString::fromLatin1(ProductVersion));
    NewVersionLabel = PlainLabel(this);
    InformationMemo = new QPlainTextEdit(this);
    InformationMemo->setReadOnly(true);
    DownloadSizeLabel = PlainLabel(this);
    ApproxTimeLabel = PlainLabel(this);
    field(0, "Current version", CurrentVersionLabel);
    field(1, "New version", NewVersionLabel);
    field(2, "Information", InformationMemo);
    field(3, "Download size", DownloadSizeLabel);
    field(4, "Approx time (@50K/s)", ApproxTimeLabel);
    layout->addLayout(grid);
    auto *visit = new QHBoxLayout;
    visit->addWidget(new QLabel(QStringLiteral("For more information, visit"), this));
    WebAddressLabel = PlainLabel(this);
    WebAddressLabel->setText(Updatecheck::MakerWebAddress());
    WebAddressLabel->setCursor(Qt::PointingHandCursor);
    visit->addWidget(WebAddressLabel, 1);
    layout->addLayout(visit);
    DownloadRefusedLabel = PlainLabel(this);
    DownloadRefusedLabel->setWordWrap(true);
    DownloadRefusedLabel->hide();
    layout->addWidget(DownloadRefusedLabel);
    auto *buttons = new QHBoxLayout;
    UpdateBtn = Button("&Update Corvantel!", this);
    UpdateBtn->setDefault(true);
    RemindBtn = Button("&Remind me next time", this);
    IgnoreBtn = Button("&Ignore this update", this);
    buttons->addWidget(UpdateBtn);
    buttons->addWidget(RemindBtn);
    buttons->addWidget(IgnoreBtn);
    layout->addLayout(buttons);
    connect(UpdateBtn, &QPushButton::clicked, this, &TAutoUpdateForm::UpdateBtnClick);
    connect(RemindBtn, &QPushButton::clicked, this, &TAutoUpdateForm::RemindBtnClick);
    connect(IgnoreBtn, &QPushButton::clicked, this, &TAutoUpdateForm::IgnoreBtnClick);

    StartAUTimer = new QTimer(this);
    // Three seconds after construction. The timer would repeat, so its handler stops it and the
    // automatic check runs once per window.
    StartAUTimer->setInterval(3000);
    connect(StartAUTimer, &QTimer::timeout, this, &TAutoUpdateForm::StartAUTimerTimer);
    StartAUTimer->start();
}

TAutoUpdateForm::~TAutoUpdateForm()
{
    // Aborts a pending lookup and detaches the socket, so that neither reports to a window that is
    // being destroyed.
    CloseSocket();
    if (AutoUpdateForm == this)
        AutoUpdateForm = nullptr;
}

void TAutoUpdateForm::StartAUTimerTimer()
{
    StartAUTimer->stop();
    // The flag is read when the timer fires rather than at construction, so a change made in the
    // first three seconds still counts.
    if (!TestGlobalFlag(GlobalFlag::NoUpdateCheck))
        StartCheck(false);
}

// Begins a check from a clean state. A check already under way is dropped first, so its lookup or
// socket can't deliver into the new one. The status window is set before the first text, which
// would otherwise go to the previous window. The method returns as soon as the lookup has been
// started.
void TAutoUpdateForm::StartCheck(bool manualCheck, TCheckForUpdateForm *status)
{
    CloseSocket();
    statusForm = status;
    manual = manualCheck;
    SetStatus(QStringLiteral("Starting..."));
    done = false;
    // The first request carries no proxy log-in. TakeProxyCredentials supplies one when the proxy
    // asks, and clearing credentialsFromFile lets it try the stored log-in once in this check.
    proxyUser.reset();
    proxyPassword.clear();
    credentialsFromFile = false;
    target = Updatecheck::ReadTarget();
    knownVersion = Updatecheck::ReadKnownVersion();
    LookupServer();
}

// Stops the network work and closes the update window if it is open. No final status text is
// written.
void TAutoUpdateForm::Abort()
{
    CloseSocket();
    if (isVisible())
        reject();
}

void TAutoUpdateForm::SetStatus(const QString &text)
{
    if (statusForm)
        statusForm->SetStatus(text);
}

// For texts that end a check: the status window's OK button becomes available as well. Without a
// status window it does nothing.
void TAutoUpdateForm::EndStatus(const QString &text)
{
    SetStatus(text);
    if (statusForm)
        statusForm->CheckEnded();
}

void TAutoUpdateForm::LookupServer()
{
    SetStatus(QStringLiteral("Looking up..."));
    // The lookup runs in the background and answers through LookupFinished. Its number is kept so
    // that CloseSocket can cancel it.
    lookupId = QHostInfo::lookupHost(target.connectHost, this, SLOT(LookupFinished(QHostInfo)));
}

void TAutoUpdateForm::LookupFinished(const QHostInfo &info)
{
    // The lookup is over, so its number is dropped before anything else can try to cancel it; -1
    // means that none is pending.
    lookupId = -1;
    OnLookupDone(info);
}

// Takes the first IPv4 address: from one IPv6 address followed by two IPv4 ones, the second entry
// is used. A failed lookup, or one that yields IPv6 alone, leaves the address null and ends the
// check.
void TAutoUpdateForm::OnLookupDone(const QHostInfo &info)
{
    SetStatus(QStringLiteral("Looked up..."));
    QHostAddress address;
    if (info.error() == QHostInfo::NoError)
        for (const QHostAddress &candidate : info.addresses())
            if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
                address = candidate;
                break;
            }
    if (address.isNull()) {
        EndStatus(QStringLiteral("Lookup failed."));
        return;
    }
    // Each attempt gets a new socket, so its "sent" property starts out unset. The signals are
    // connected before connectToHost so that none is missed.
    socket = new QTcpSocket(this);
    // The proxy, when there is one, is ours to speak to.
    socket->setProxy(QNetworkProxy::NoProxy);
    connect(socket, &QTcpSocket::connected, this, &TAutoUpdateForm::OnConnected);
    connect(socket, &QTcpSocket::readyRead, this, &TAutoUpdateForm::OnReadable);
    connect(socket, &QTcpSocket::disconnected, this, &TAutoUpdateForm::OnClosed);
    connect(socket, &QTcpSocket::errorOccurred, this, &TAutoUpdateForm::OnSocketError);
    socket->connectToHost(address, target.connectPort);
}

void TAutoUpdateForm::OnConnected()
{
    SendRequest();
}

void TAutoUpdateForm::OnSocketError()
{
    if (!socket)
        return;
    // An error before the request went out, such as a refused connection, is a failed connection.
    // Qt also reports the server's closing as an error, and a reply may then be waiting unread, so
    // once the request is sent the case goes to OnClosed.
    if (socket->state() != QAbstractSocket::ConnectedState && !socket->property("sent").toBool()) {
        CloseSocket();
        EndStatus(QStringLiteral("Connection failed."));
        return;
    }
    OnClosed();
}

void TAutoUpdateForm::SendRequest()
{
    // Marked before the write, because OnSocketError uses it to tell a failed connection from one
    // that ended later.
    socket->setProperty("sent", true);
    socket->write(Updatecheck::BuildRequest(target.Authority(), manual, proxyUser, proxyPassword));
    SetStatus(QStringLiteral("Sent request..."));
}

void TAutoUpdateForm::OnReadable()
{
    // While the log-in dialog is open its event loop keeps delivering signals, so asking holds
    // back further reading.
    if (!socket || asking)
        return;
    // The reader collects the pieces across calls. A reply that arrives in three parts gives More
    // twice and a final state at the third.
    switch (reply.Add(socket->readAll())) {
    case Updatecheck::ReplyReader::State::More:
        return;
    case Updatecheck::ReplyReader::State::TooLong:
        CloseSocket();
        EndStatus(QStringLiteral("Check failed."));
        return;
    case Updatecheck::ReplyReader::State::ProxyAuthentication:
        // Closed before asking, since the dialog may stay open for long and the next attempt uses
        // a new connection. Closing also empties the reader, so the second reply isn't appended to
        // the first.
        CloseSocket();
        if (TakeProxyCredentials())
            LookupServer();
        else
            EndStatus(QStringLiteral("Check failed."));
        return;
    case Updatecheck::ReplyReader::State::Complete: {
        done = true;
        // Copied out before CloseSocket, which clears the reader. The socket is closed before
        // parsing because ParseUpdateReply may open the update window and not return until the
        // user answers.
        const QByteArray whole = reply.Reply();
        CloseSocket();
        ParseUpdateReply(whole);
        return;
    }
    }
}

// Reads what arrived just before the connection closed. That may complete the check or start
// another attempt, and both leave the socket null, hence the second test. An end of the connection
// can be reported by two signals; the first test lets the later one pass without effect. If data
// is still lacking, the check fails.
void TAutoUpdateForm::OnClosed()
{
    if (!socket)
        return;
    OnReadable();
    if (!socket)
        return;
    CloseSocket();
    if (!done)
        EndStatus(QStringLiteral("Check failed."));
}

// Returns true when there is a log-in to try. A stored one is used without asking, but once per
// check: if the proxy asks again after it, the dialog opens, and it opens again for each further
// request. Cancelling returns false and the caller ends the check.
bool TAutoUpdateForm::TakeProxyCredentials()
{
    if (!credentialsFromFile) {
        if (const auto stored = Updatecheck::ReadCredentials()) {
            credentialsFromFile = true;
            proxyUser = stored->user;
            proxyPassword = stored->password;
            return true;
        }
    }
    asking = true;
    TProxyUserPassForm dialog(this);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    asking = false;
    if (!accepted)
        return false;
    proxyUser = dialog.UsernameEdit->text();
    proxyPassword = dialog.PasswordEdit->text();
    // The typed log-in is stored when the box is ticked, whether or not the proxy will accept it,
    // because it has not been tried yet.
    if (dialog.DontAskCheck->isChecked())
        Updatecheck::WriteCredentials({*proxyUser, proxyPassword});
    dialog.PasswordEdit->clear();
    return true;
}

void TAutoUpdateForm::ParseUpdateReply(const QByteArray &whole)
{
    // Kept in a member because the window's buttons read the download address and version after
    // this method has filled the labels.
    offer = Updatecheck::ParseUpdateReply(whole);
    if (!offer.found)
        return;
    SetStatus(QStringLiteral("Reply received..."));
    // Compares with the version read at the start of the check, not with ProductVersion. That is
    // how a version the user chose to ignore is remembered.
    if (!Updatecheck::IsNewer(offer.newVersion, knownVersion)) {
        if (manual)
            EndStatus(QStringLiteral("No update available."));
        return;
    }
    CurrentVersionLabel->setText(QString::fromLatin1(ProductVersion));
    NewVersionLabel->setText(offer.versionText);
    InformationMemo->setPlainText(offer.information);
    // The unit is added for display, so a size text of 2048 appears as 2048K, while ApproxTime
    // gets the bare text.
    DownloadSizeLabel->setText(offer.sizeText + QLatin1Char('K'));
    ApproxTimeLabel->setText(Updatecheck::ApproxTime(offer.sizeText));
    WebAddressLabel->setText(Updatecheck::MakerWebAddress());
    const bool mayOpen = Updatecheck::MayOpen(offer.downloadAddress, Updatecheck::MakerWebAddress());
    UpdateBtn->setEnabled(mayOpen);
    // Only secure addresses of the maker's own site are opened: a reply
    // that names another is not followed, and the user is told so.
    const QString refused =
        mayOpen ? QString()
                : QStringLiteral("The download address \"%1\" is not a secure (https) address on %2, so it is not "
                                 "opened. Get the update from the web site above.")
                      .arg(offer.downloadAddress.trimmed(), QUrl(Updatecheck::MakerWebAddress()).host());
    // The same window serves later checks, so the text, its visibility and the tool tip are set in
    // both cases. An address that may be opened clears what an earlier refusal left behind.
    DownloadRefusedLabel->setText(refused);
    DownloadRefusedLabel->setVisible(!mayOpen);
    UpdateBtn->setToolTip(PlainToolTip(refused));
    // Without a visible main window the labels are filled but nothing opens.
    if (MainForm && MainForm->isVisible()) {
        // The size must be settled before centring, as the refusal text changes the height. With
        // the main window's centre at (500, 400) and a size of 300 by 200, rect().center() is
        // (149, 99) and the window moves to (351, 301).
        adjustSize();
        move(MainForm->frameGeometry().center() - rect().center());
        exec();
    }
}

// Records nothing, so the same version can be offered again by the next check.
void TAutoUpdateForm::RemindBtnClick()
{
    EndStatus(QStringLiteral("Done."));
    accept();
}

void TAutoUpdateForm::UpdateBtnClick()
{
    EndStatus(QStringLiteral("Updating."));
    // The address is tested again here, so the rule holds even if this is called while the button
    // is disabled. It is trimmed and parsed strictly, which keeps QUrl from repairing a malformed
    // address into a different one. The window closes either way.
    if (Updatecheck::MayOpen(offer.downloadAddress, Updatecheck::MakerWebAddress()) && OpenAddress)
        OpenAddress(QUrl(offer.downloadAddress.trimmed(), QUrl::StrictMode));
    accept();
}

void TAutoUpdateForm::IgnoreBtnClick()
{
    EndStatus(QStringLiteral("Update ignored."));
    // The next StartCheck reads this version back as the known one, so this offer no longer counts
    // as newer, while a later release still does.
    Updatecheck::WriteKnownVersion(offer.newVersion);
    accept();
}

// Can be called at any point, including when nothing is open. It ends a lookup or a connection and
// empties the reader, but leaves the status window, the log-in and the offer as they are.
void TAutoUpdateForm::CloseSocket()
{
    if (lookupId >= 0) {
        QHostInfo::abortHostLookup(lookupId);
        lookupId = -1;
    }
    if (socket) {
        QTcpSocket *closing = socket;
        // The member is cleared and the signals are cut before abort, which could otherwise call
        // OnClosed from within. Deletion is deferred because this often runs inside a slot called
        // by that very socket.
        socket = nullptr;
        closing->disconnect(this);
        closing->abort();
        closing->deleteLater();
    }
    reply.Clear();
}

// StartCheck returns at once, and the check then proceeds inside the status window's event loop.
// Closing that window other than by accepting it aborts the check.
void CheckForUpdateNow(QWidget *owner)
{
    if (!AutoUpdateForm)
        return;
    TCheckForUpdateForm status(owner);
    AutoUpdateForm->StartCheck(true, &status);
    if (status.exec() != QDialog::Accepted)
        AutoUpdateForm->Abort();
}
