/*
 * Shows the crash dialog and carries out one send as a chain of socket events. Pressing the send
 * button locks the inputs, copies them and looks up a host; the lookup's answer opens a socket,
 * the connection triggers the POST, and incoming data or a close settles the result. The handlers
 * move `step` forward and settle `outcome` through Decide, which keeps the first verdict and
 * closes the socket. UpdateSendStatus runs after each handler, turns the two values into text and,
 * once there is a verdict, ends the dialog with 1. Closing the dialog by hand gives 2.
 */
#include "crashreport/forms/CrashDialog.h"

#include "platform/HttpProxy.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTcpSocket>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// These limits are exclusive, so one byte less is kept: 19999 of the report, 249 of the e-mail
// address, 1023 of the description and 1999 of the reply.
constexpr int ReportSize = 20000;
constexpr int MaxEmail = 250;
constexpr int MaxDescription = 1024;
constexpr int MaxReply = 2000;

// Indexed by CrashDialog::Step, so the order must follow that enum. The status is refreshed after
// a handler has finished, so "Looked up..." and "Connected..." are seen only together with "
// Failed."; otherwise the step has already moved on.
const char *const StepTexts[] = {"",
                                 "Looking up...",
                                 "Looked up...",
                                 "Connecting...",
                                 "Connected...",
                                 "Sent report (waiting for response)...",
                                 "Report acknowledged."};

// What an edit holds, cut to the bytes its buffer takes (without splitting a
// character).
QByteArray ReadCut(const QString &text, int size)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.size() < size)
        return bytes;
    // Byte `cut` is the first one dropped, so it must not be a continuation byte (10xxxxxx). With
    // size 250 and 125 two-byte characters, cut starts at 249, the second half of the last
    // character, and backs up to 248, leaving 124 whole characters.
    int cut = size - 1;
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
        --cut;
    return bytes.left(cut);
}

void CentreOnScreen(QWidget *window)
{
    window->adjustSize();
    if (QScreen *screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
}

} // namespace

ReportProxy ReadProxySettings(const QString &serverHost)
{
    const platform::HttpProxy found = platform::ReadHttpProxy(serverHost, 8080);
    return {found.enabled, found.host, found.port};
}

QByteArray Base64EncodeReport(const QByteArray &report) { return report.toBase64(); }

// ---------------------------------------------------------------- dialog 102

ReportDetailsDialog::ReportDetailsDialog(const QByteArray &text, const QFont &buttonFont, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint)
{
    setWindowTitle(QStringLiteral("Report details"));
    auto *layout = new QVBoxLayout(this);
    auto *edit = new QPlainTextEdit(this);
    edit->setObjectName(QStringLiteral("ReportText"));
    edit->setReadOnly(true);
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont fixed(QStringLiteral("Courier New"));
    // The hint selects another fixed-width font where Courier New is not installed, which keeps
    // the report's columns aligned.
    fixed.setStyleHint(QFont::Monospace);
    edit->setFont(fixed);
    // The report is 8-bit text with CR LF line ends.
    edit->setPlainText(QString::fromUtf8(text).remove(QLatin1Char('\r')));
    layout->addWidget(edit);
    auto *ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    ok->setFont(buttonFont);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto *row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    row->addStretch();
    layout->addLayout(row);
    resize(640, 300);
    CentreOnScreen(this);
}

// ---------------------------------------------------------------- dialog 101

CrashDialog::CrashDialog(const QString &applicationName, const QByteArray &reportText,
                         const ReportServer &reportServer, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), report(reportText.left(ReportSize - 1)),
      server(reportServer)
{
    setWindowTitle(QStringLiteral("A problem has occurred"));
    auto *layout = new QVBoxLayout(this);

    // The white band across the top with the headline and the icon.
    auto *band = new QWidget(this);
    // A child widget does not paint its palette's window colour unless this is set. The text
    // colour is fixed below as well, so a dark theme cannot put light text on white.
    band->setAutoFillBackground(true);
    QPalette white = band->palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::WindowText, Qt::black);
    band->setPalette(white);
    auto *bandLayout = new QHBoxLayout(band);
    headline = new QLabel(QStringLiteral("A problem with %1 has occurred.  You should close the application and restart.")
                              .arg(applicationName),
                          band);
    headline->setObjectName(QStringLiteral("Headline"));
    headline->setWordWrap(true);
    QFont bold = headline->font();
    bold.setWeight(QFont::Bold);
    headline->setFont(bold);
    bandLayout->addWidget(headline, 1);
    auto *icon = new QLabel(band);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    bandLayout->addWidget(icon);
    layout->addWidget(band);

    auto *explanation = new QLabel(
        QStringLiteral("We apologise for the inconvenience.\n\n"
                       "To help us ensure that this problem gets fixed, we've created a report.  Please send us this "
                       "report by clicking \"Send report\" below.\n\n"
                       "No personal information will be sent (other than the optional e-mail address).  To see the "
                       "report, click \"Show report\"."),
        this);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);

    auto *grid = new QGridLayout;
    auto *descriptionLabel = new QLabel(QStringLiteral("Description (optional)"), this);
    descriptionLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);
    descriptionEdit = new QPlainTextEdit(this);
    descriptionEdit->setObjectName(QStringLiteral("Description"));
    descriptionEdit->setTabChangesFocus(true);
    descriptionEdit->setMaximumHeight(60);
    grid->addWidget(descriptionLabel, 0, 0);
    grid->addWidget(descriptionEdit, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("A short description of what caused the problem"), this), 1, 1);
    auto *emailLabel = new QLabel(QStringLiteral("e-mail address (optional)"), this);
    emailLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    emailEdit = new QLineEdit(this);
    emailEdit->setObjectName(QStringLiteral("Email"));
    // The edit counts UTF-16 units while the limit is in bytes, so 249 accented letters still pass
    // here and ReadCut shortens them later.
    emailEdit->setMaxLength(MaxEmail - 1);
    grid->addWidget(emailLabel, 2, 0);
    grid->addWidget(emailEdit, 2, 1);
    grid->addWidget(new QLabel(QStringLiteral("In case we have a question.  We won't spam you."), this), 3, 1);
    layout->addLayout(grid);

    auto *buttons = new QHBoxLayout;
    sendButton = new QPushButton(QStringLiteral("Send report"), this);
    sendButton->setDefault(true);
    dontSendButton = new QPushButton(QStringLiteral("Don't send"), this);
    showButton = new QPushButton(QStringLiteral("Show report"), this);
    buttons->addWidget(showButton);
    buttons->addStretch();
    buttons->addWidget(sendButton);
    buttons->addWidget(dontSendButton);
    layout->addLayout(buttons);
    status = new QLabel(this);
    status->setObjectName(QStringLiteral("SendStatus"));
    layout->addWidget(status);

    connect(dontSendButton, &QPushButton::clicked, this, [this] { done(2); });
    connect(showButton, &QPushButton::clicked, this, &CrashDialog::ShowReport);
    connect(sendButton, &QPushButton::clicked, this, &CrashDialog::BeginSendReport);

    resize(560, 420);
    CentreOnScreen(this);
    sendButton->setFocus();
}

// The base class deletes the child socket after this class's fields are gone, and a socket that is
// still open signals its disconnection as it is destroyed, so it has to be closed here.
CrashDialog::~CrashDialog() { CloseReportSocket(); }

void CrashDialog::done(int result)
{
    // Escape and the window's close button end the dialog with 2, as
    // "Don't send" does; an unfinished send is dropped.
    CloseReportSocket();
    // An aborted lookup no longer calls ServerLookupFinished, so a closed dialog does not go on to
    // open a socket. An id of -1 means no lookup is running.
    if (lookupId >= 0)
        QHostInfo::abortHostLookup(lookupId);
    lookupId = -1;
    QDialog::done(result == QDialog::Rejected ? 2 : result);
}

// Copies the edits into the fields that ReportWithUserLines reads in place of the widgets. Call it
// first, or the text shown or posted lacks the latest typing.
void CrashDialog::ReadEdits()
{
    email = ReadCut(emailEdit->text(), MaxEmail);
    description = ReadCut(descriptionEdit->toPlainText(), MaxDescription);
}

// Both user lines are kept or dropped together. They add at most 264 and 1038 bytes (13 for the
// label, the text, 2 for CR LF), so a report of up to 18697 bytes always keeps them: 18697 + 1302
// = 19999, just under the limit.
QByteArray CrashDialog::ReportWithUserLines() const
{
    QByteArray text = report;
    if (!email.isEmpty())
        text += "e-mail     : " + email + "\r\n";
    if (!description.isEmpty())
        text += "Comment    : " + description + "\r\n";
    return text.size() < ReportSize ? text : report;
}

QString CrashDialog::StatusText() const { return status->text(); }

void CrashDialog::ShowReport()
{
    ReadEdits();
    ReportDetailsDialog details(ReportWithUserLines(), sendButton->font(), this);
    // exec runs a nested event loop, so a send already under way carries on behind the details
    // window. The edits are disabled by then, so reading them again gives the same text as is
    // posted.
    details.exec();
}

// ---------------------------------------------------------------- sending

void CrashDialog::BeginSendReport()
{
    // Nothing enables these again, so a dialog makes at most one attempt. The edits are copied
    // before the lookup starts because PostReport builds its body from the copies, and the proxy
    // must be known by then because it decides which host is looked up.
    sendButton->setEnabled(false);
    dontSendButton->setEnabled(false);
    emailEdit->setEnabled(false);
    descriptionEdit->setEnabled(false);
    ReadEdits();
    proxy = ReadProxySettings(server.host);
    StartServerLookup();
    UpdateSendStatus();
}

void CrashDialog::StartServerLookup()
{
    step = LookingUp;
    // With a proxy, the proxy's own name is resolved and the server's name travels only in the
    // request.
    lookupId = QHostInfo::lookupHost(proxy.enabled ? proxy.host : server.host, this,
                                     SLOT(ServerLookupFinished(QHostInfo)));
}

void CrashDialog::ServerLookupFinished(const QHostInfo &info)
{
    lookupId = -1;
    OnServerLookedUp(info);
    UpdateSendStatus();
}

void CrashDialog::OnServerLookedUp(const QHostInfo &info)
{
    step = LookedUp;
    QHostAddress address;
    // Takes the first IPv4 address. A host with only IPv6 addresses leaves `address` null and
    // counts as a failed lookup.
    for (const QHostAddress &candidate : info.addresses()) {
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
            address = candidate;
            break;
        }
    }
    if (info.error() != QHostInfo::NoError || address.isNull()) {
        Decide(Failure);
        return;
    }
    socket = new QTcpSocket(this);
    step = Connecting;
    // The signals are connected before connectToHost so that no event is missed. In each lambda
    // the status comes last, because UpdateSendStatus may open a message box and end the dialog,
    // and by then Decide has closed the socket.
    connect(socket, &QTcpSocket::connected, this, [this] {
        OnReportConnected();
        UpdateSendStatus();
    });
    connect(socket, &QTcpSocket::readyRead, this, [this] {
        OnReportReadable();
        UpdateSendStatus();
    });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        OnReportClosed();
        UpdateSendStatus();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this] {
        OnReportError();
        UpdateSendStatus();
    });
    socket->connectToHost(address, proxy.enabled ? proxy.port : server.port);
}

void CrashDialog::OnReportConnected()
{
    step = Connected;
    PostReport();
}

void CrashDialog::PostReport()
{
    const QByteArray encoded = Base64EncodeReport(ReportWithUserLines());
    const QByteArray host = server.host.toUtf8();
    // Every line ends with a line feed alone, and the Base64 text goes out
    // unescaped: the report server takes exactly this form.
    socket->write("POST http://" + host + ':' + QByteArray::number(server.port) + "/grabwell.php HTTP/1.0\n");
    socket->write("Pragma: No-Cache\n");
    socket->write("Host: " + host + '\n');
    socket->write("Content-Type: application/x-www-form-urlencoded\n");
    // The 7 is the length of "report=". A full 19999-byte report encodes to 6667 groups of 4
    // characters, so the length sent is 26668 + 7 = 26675.
    socket->write("Content-Length: " + QByteArray::number(encoded.size() + 7) + '\n');
    socket->write("\n");
    socket->write("report=" + encoded);
    step = SentReport;
}

void CrashDialog::OnReportReadable()
{
    if (TakeReportReply(reply, socket->readAll())) {
        step = Acknowledged;
        Decide(Success);
    }
}

bool TakeReportReply(QByteArray &reply, const QByteArray &data)
{
    // Once 1999 bytes are held, left(0) adds nothing. The search covers everything kept, HTTP
    // headers included, so an acknowledgement split between two reads, such as "REPORTREC" and
    // "EIVED", is still found.
    reply += data.left(MaxReply - 1 - reply.size());
    return reply.contains("REPORTRECEIVED");
}

void CrashDialog::OnReportClosed()
{
    // What the server sent before closing counts.
    if (socket && socket->bytesAvailable())
        OnReportReadable();
    // If the last bytes held the acknowledgement, success is already recorded and this is skipped.
    if (outcome == Undecided)
        Decide(Failure);
}

void CrashDialog::OnReportError()
{
    if (!socket)
        return;
    // The socket reports the server's close as an error, yet it is the usual end of an HTTP/1.0
    // reply, and unread bytes may still hold the acknowledgement.
    if (socket->error() == QAbstractSocket::RemoteHostClosedError) {
        OnReportClosed();
        return;
    }
    // A failed connect is reported at the connect step.
    if (step == Connecting)
        step = Connected;
    Decide(Failure);
}

void CrashDialog::Decide(Outcome decided)
{
    // The first verdict stands, so a disconnection that follows an error or an acknowledgement
    // cannot replace it.
    if (outcome != Undecided)
        return;
    outcome = decided;
    CloseReportSocket();
}

void CrashDialog::CloseReportSocket()
{
    if (socket) {
        // Disconnecting comes first because abort can emit disconnected at once, which would
        // re-enter OnReportClosed in the middle of closing. deleteLater is needed because this may
        // run inside one of the socket's own signals.
        socket->disconnect(this);
        socket->readAll();
        socket->abort();
        socket->deleteLater();
        socket = nullptr;
    }
    reply.clear();
}

void CrashDialog::UpdateSendStatus()
{
    if (step == NoStep)
        return;
    QString text = QString::fromLatin1(StepTexts[step]);
    if (outcome == Success)
        text += QStringLiteral(" Success.");
    else if (outcome == Failure)
        text += QStringLiteral(" Failed.");
    status->setText(text);
    if (outcome != Success && outcome != Failure)
        return;
    const bool sent = outcome == Success;
    // Set before the message box, whose nested event loop could bring another call here; that call
    // then returns at the test above and shows no second box.
    outcome = Reported;
    QMessageBox::information(this, sent ? QStringLiteral("Report sent") : QStringLiteral("Report failed"),
                             sent ? QStringLiteral("The report was successfully sent.  Thank you!")
                                  : QStringLiteral("Sorry, the report could not be sent.  Thank you for trying to "
                                                   "send it, though!"));
    // An attempt ends with 1 whether it succeeded or failed, so the result code tells only that a
    // send was carried through.
    done(1);
}
