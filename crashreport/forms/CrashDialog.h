// The crash report dialog shown by the report program: it explains what
// happened, lets the user add an e-mail address and a description, shows the
// report, and posts it to the report server over plain HTTP when the user
// presses "Send report" (never otherwise).
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QHostInfo>
#include <QString>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTcpSocket;

// The report server; tests point the dialog elsewhere.
struct ReportServer {
    QString host = QStringLiteral("crash.velmoraworks.com");
    quint16 port = 80;
};

// The proxy to post through, from http_proxy (or HTTP_PROXY) unless
// no_proxy names the server.
struct ReportProxy {
    bool enabled = false;
    QString host;
    quint16 port = 8080;
};
ReportProxy ReadProxySettings(const QString &serverHost);

// Dialog 102: the report as it would be sent.
class ReportDetailsDialog : public QDialog {
    Q_OBJECT
public:
    ReportDetailsDialog(const QByteArray &text, const QFont &buttonFont, QWidget *parent);
};

class CrashDialog : public QDialog {
    Q_OBJECT
public:
    enum Step { NoStep, LookingUp, LookedUp, Connecting, Connected, SentReport, Acknowledged };
    enum Outcome { Undecided, Success, Failure, Reported };

    CrashDialog(const QString &applicationName, const QByteArray &report, const ReportServer &server,
                QWidget *parent = nullptr);
    ~CrashDialog() override;

    // The report with the e-mail and comment lines the user typed, as shown
    // and as posted; without them when they would not fit.
    QByteArray ReportWithUserLines() const;
    QString StatusText() const;

    void done(int result) override;

private slots:
    // The lookup's answer. A named slot: the functor form leaves its slot
    // object behind when the lookup is aborted.
    void ServerLookupFinished(const QHostInfo &info);

private:
    void ReadEdits();
    void ShowReport();
    void BeginSendReport();
    void StartServerLookup();
    void OnServerLookedUp(const QHostInfo &info);
    void PostReport();
    void OnReportConnected();
    void OnReportReadable();
    void OnReportClosed();
    void OnReportError();
    void CloseReportSocket();
    void UpdateSendStatus();
    void Decide(Outcome outcome);

    QByteArray report;
    ReportServer server;
    ReportProxy proxy;
    QByteArray email;
    QByteArray description;

    Step step = NoStep;
    Outcome outcome = Undecided;
    QTcpSocket *socket = nullptr;
    QByteArray reply;
    int lookupId = -1;

    QLabel *headline = nullptr;
    QPlainTextEdit *descriptionEdit = nullptr;
    QLineEdit *emailEdit = nullptr;
    QPushButton *sendButton = nullptr;
    QPushButton *dontSendButton = nullptr;
    QPushButton *showButton = nullptr;
    QLabel *status = nullptr;
};

// Standard Base64 without line breaks.
QByteArray Base64EncodeReport(const QByteArray &report);

// Adds the next bytes of the report server's reply to `reply`, which keeps
// at most its first 1999 bytes; true once those acknowledge the report.
bool TakeReportReply(QByteArray &reply, const QByteArray &data);
