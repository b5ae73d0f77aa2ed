// The crash dialog and its upload, against a report server the test runs on
// 127.0.0.1: the request as the server expects it, the proxy choice, and the
// status line and box for every way the upload can end.
#include "support/EventLoop.h"
#include "support/ScopedEnv.h"
#include "crashreport/forms/CrashDialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace {

const QByteArray Report = "GenReport  : 7F0011223344\r\nApplication: Corvantel\r\nVersion    : 2.70\r\n"
                          "Exception  : EXCEPTION_ACCESS_VIOLATION\r\n         0 : 55D45A774516 : main\r\n";

// A report server: collects one request and answers as told once the whole
// body is in.
class ReportListener : public QObject {
public:
    enum Answer { Acknowledge, CloseWithout, Silent };

    explicit ReportListener(Answer how) : answer(how)
    {
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                request += socket->readAll();
                if (!Complete() || answered)
                    return;
                answered = true;
                if (answer == Acknowledge) {
                    socket->write("HTTP/1.0 200 OK\nContent-Type: text/plain\n\nREPORTRECEIVED\n");
                    socket->flush();
                    socket->disconnectFromHost();
                } else if (answer == CloseWithout) {
                    socket->write("HTTP/1.0 500 Nope\n\n");
                    socket->disconnectFromHost();
                }
            });
        });
    }

    quint16 Port() const { return server.serverPort(); }
    QByteArray Head() const { return request.left(request.indexOf("\n\n") + 2); }
    QByteArray Body() const { return request.mid(request.indexOf("\n\n") + 2); }
    bool Complete() const
    {
        const int end = request.indexOf("\n\n");
        if (end < 0)
            return false;
        for (const QByteArray &line : request.left(end).split('\n'))
            if (line.startsWith("Content-Length: "))
                return Body().size() >= line.mid(16).toInt();
        return false;
    }

    QTcpServer server;
    QByteArray request;
    Answer answer;
    bool answered = false;
};

// A port that refuses connections.
quint16 ClosedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

using Environment = cvtest::ScopedEnv;

struct Ending {
    QString status;
    QString boxTitle;
    QString boxText;
    QString shown; // the text of "Show report"
    int result = -1;
};

// Fills in the dialog, looks at "Show report", presses "Send report" and
// answers whatever box comes up; `whileWaiting` runs once the status line
// shows `waitFor` (when given) and must end the dialog.
Ending Drive(const ReportServer &server, const QString &waitFor = QString(),
             const std::function<void(CrashDialog &)> &whileWaiting = {})
{
    Ending ending;
    auto dialog = std::make_unique<CrashDialog>(QStringLiteral("Corvantel"), Report, server);
    QObject::connect(dialog.get(), &QDialog::finished, [&](int result) { ending.result = result; });
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            ending.status = dialog->StatusText();
            ending.boxTitle = box->windowTitle();
            ending.boxText = box->text();
            EXPECT_EQ(box->icon(), QMessageBox::Information);
            box->accept();
        } else if (auto *details = qobject_cast<ReportDetailsDialog *>(modal)) {
            ending.shown = details->findChild<QPlainTextEdit *>(QStringLiteral("ReportText"))->toPlainText();
            details->accept();
        }
    });
    boxes.start(10);
    dialog->show();
    dialog->findChild<QLineEdit *>(QStringLiteral("Email"))->setText(QStringLiteral("me@example.org"));
    dialog->findChild<QPlainTextEdit *>(QStringLiteral("Description"))->setPlainText(QStringLiteral("it broke"));
    for (QPushButton *button : dialog->findChildren<QPushButton *>())
        if (button->text() == QLatin1String("Show report"))
            button->click();
    for (QPushButton *button : dialog->findChildren<QPushButton *>())
        if (button->text() == QLatin1String("Send report"))
            button->click();
    if (!waitFor.isEmpty()) {
        EXPECT_TRUE(cvtest::WaitFor([&] { return dialog->StatusText() == waitFor; }));
        ending.status = dialog->StatusText();
        whileWaiting(*dialog);
    }
    EXPECT_TRUE(cvtest::WaitFor([&] { return ending.result >= 0; }));
    return ending;
}

const QString Sent = QStringLiteral("The report was successfully sent.  Thank you!");
const QString Failed = QStringLiteral("Sorry, the report could not be sent.  Thank you for trying to send it, though!");
const QByteArray UserLines = "e-mail     : me@example.org\r\nComment    : it broke\r\n";

void ExpectRequest(const ReportListener &listener, const QByteArray &requestLine, const QByteArray &host,
                   const QByteArray &text = Report + UserLines)
{
    const QByteArray head = listener.Head();
    EXPECT_FALSE(head.contains('\r'));
    const QByteArray body = listener.Body();
    ASSERT_TRUE(body.startsWith("report="));
    const QByteArray encoded = body.mid(7);
    EXPECT_EQ(head, requestLine + "\nPragma: No-Cache\nHost: " + host +
                        "\nContent-Type: application/x-www-form-urlencoded\nContent-Length: " +
                        QByteArray::number(encoded.size() + 7) + "\n\n");
    // Base64 unescaped, decoding to what "Show report" showed.
    EXPECT_EQ(QByteArray::fromBase64(encoded, QByteArray::AbortOnBase64DecodingErrors), text);
}

} // namespace

TEST(CrashDialogTest, UploadEndings)
{
    Environment noHttpProxy("http_proxy", QByteArray());
    Environment noHttpProxyUpper("HTTP_PROXY", QByteArray());
    struct Case {
        const char *what;
        ReportListener::Answer answer;
        bool refuse;
        QString status;
        QString title;
        QString text;
    };
    const QList<Case> cases = {
        {"acknowledged", ReportListener::Acknowledge, false, QStringLiteral("Report acknowledged. Success."),
         QStringLiteral("Report sent"), Sent},
        {"closed without the word", ReportListener::CloseWithout, false,
         QStringLiteral("Sent report (waiting for response)... Failed."), QStringLiteral("Report failed"), Failed},
        {"refused", ReportListener::Acknowledge, true, QStringLiteral("Connected... Failed."),
         QStringLiteral("Report failed"), Failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReportListener listener(c.answer);
        ReportServer server {QStringLiteral("127.0.0.1"), c.refuse ? ClosedPort() : listener.Port()};
        const Ending ending = Drive(server);
        EXPECT_EQ(ending.status, c.status);
        EXPECT_EQ(ending.boxTitle, c.title);
        EXPECT_EQ(ending.boxText, c.text);
        EXPECT_EQ(ending.result, 1);
        EXPECT_EQ(ending.shown.trimmed(), QString::fromLatin1(Report + UserLines).remove(QLatin1Char('\r')).trimmed());
        if (!c.refuse)
            ExpectRequest(listener,
                          "POST http://127.0.0.1:" + QByteArray::number(server.port) + "/grabwell.php HTTP/1.0",
                          "127.0.0.1");
    }
}

TEST(CrashDialogTest, SilentServerWaitsForTheUser)
{
    Environment noHttpProxy("http_proxy", QByteArray());
    ReportListener listener(ReportListener::Silent);
    const Ending ending = Drive({QStringLiteral("127.0.0.1"), listener.Port()},
                                QStringLiteral("Sent report (waiting for response)..."), [&](CrashDialog &dialog) {
                                    EXPECT_TRUE(cvtest::WaitFor([&] { return listener.Complete(); }));
                                    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                                    QApplication::sendEvent(&dialog, &escape);
                                });
    EXPECT_EQ(ending.result, 2);
    EXPECT_TRUE(ending.boxTitle.isEmpty());
}

TEST(CrashDialogTest, ProxyFromTheEnvironment)
{
    // Through the proxy: the request names the report server, the proxy gets it.
    {
        ReportListener proxy(ReportListener::Acknowledge);
        Environment httpProxy("http_proxy", "http://127.0.0.1:" + QByteArray::number(proxy.Port()) + "/");
        Environment noProxy("no_proxy", "localhost,.example.org");
        const Ending ending = Drive({QStringLiteral("127.0.0.1"), 9});
        EXPECT_EQ(ending.status, QStringLiteral("Report acknowledged. Success."));
        ExpectRequest(proxy, "POST http://127.0.0.1:9/grabwell.php HTTP/1.0", "127.0.0.1");
    }
    // no_proxy names the server: straight to it.
    {
        ReportListener server(ReportListener::Acknowledge);
        Environment httpProxy("http_proxy", "http://127.0.0.1:" + QByteArray::number(ClosedPort()));
        Environment noProxy("no_proxy", "example.org, 127.0.0.1");
        const Ending ending = Drive({QStringLiteral("127.0.0.1"), server.Port()});
        EXPECT_EQ(ending.status, QStringLiteral("Report acknowledged. Success."));
        EXPECT_TRUE(server.Complete());
    }

    struct Case {
        QByteArray httpProxy, noProxy;
        bool enabled;
        QString host;
        quint16 port;
    };
    const QList<Case> cases = {
        {"http://proxy1:3128", "", true, QStringLiteral("proxy1"), 3128},
        {"proxy4", "", true, QStringLiteral("proxy4"), 8080},
        {"http://user:secret@proxy5:81/", "", true, QStringLiteral("proxy5"), 81},
        {"http://[::1]:3129", "", true, QStringLiteral("::1"), 3129},
        {"", "", false, QString(), 8080},
        {"proxy1:3128", "*", false, QString(), 8080},
        {"proxy1:3128", ".velmoraworks.com", false, QString(), 8080},
        {"proxy1:3128", "otherworks.com", true, QStringLiteral("proxy1"), 3128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.httpProxy.toStdString() + " / " + c.noProxy.toStdString());
        Environment httpProxy("http_proxy", c.httpProxy);
        Environment noProxy("no_proxy", c.noProxy);
        const ReportProxy proxy = ReadProxySettings(ReportServer().host);
        EXPECT_EQ(proxy.enabled, c.enabled);
        if (c.enabled) {
            EXPECT_EQ(proxy.host, c.host);
            EXPECT_EQ(proxy.port, c.port);
        }
    }
}

// The report program on a real X server, its button pressed through X.
TEST(CrashDialogTest, ReportProgramSendsUnderX)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xvfb.isEmpty() || xdotool.isEmpty())
        GTEST_SKIP() << "Xvfb or xdotool missing";
    QProcess display;
    display.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                         QStringLiteral("1024x768x24")});
    ASSERT_TRUE(cvtest::WaitFor([&] { return display.canReadLine(); }, 20000));
    const QString name = QLatin1Char(':') + QString::fromLatin1(display.readLine().trimmed());

    ReportListener listener(ReportListener::Acknowledge);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), name);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("http_proxy"));
    environment.remove(QStringLiteral("HTTP_PROXY"));
    // On X the platform's D-Bus connection keeps memory of its own until the
    // end; only that is forgiven.
    QTemporaryDir scratch;
    QFile suppressions(scratch.filePath(QStringLiteral("lsan.supp")));
    ASSERT_TRUE(suppressions.open(QIODevice::WriteOnly));
    suppressions.write("leak:libdbus-1.so\n");
    suppressions.close();
    environment.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=") + suppressions.fileName());
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(CV_BINARY_DIR "/trapwell-report"),
                  {QStringLiteral("--application"), QStringLiteral("Corvantel"), QStringLiteral("--server"),
                   QStringLiteral("127.0.0.1:%1").arg(listener.Port())});
    ASSERT_TRUE(program.waitForStarted());
    program.write(Report);
    program.closeWriteChannel();

    auto xdo = [&](const QStringList &arguments) {
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.start(xdotool, arguments);
        EXPECT_TRUE(cvtest::WaitFor([&] { return tool.state() == QProcess::NotRunning; }, 20000));
        return QString::fromLatin1(tool.readAllStandardOutput()).trimmed();
    };
    // Types `key` into the window with the title `title` once it is up.
    auto press = [&](const QString &title, const QString &key) {
        const QString window = xdo({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                                    QLatin1Char('^') + title + QLatin1Char('$')})
                                   .section(QLatin1Char('\n'), 0, 0);
        if (window.isEmpty())
            return false;
        xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        xdo({QStringLiteral("key"), key});
        return true;
    };
    // "Send report" is the focused default button; the key presses it.
    ASSERT_TRUE(press(QStringLiteral("A problem has occurred"), QStringLiteral("space")));
    EXPECT_TRUE(cvtest::WaitFor([&] { return listener.answered; }, 20000));
    ExpectRequest(listener, "POST http://127.0.0.1:" + QByteArray::number(listener.Port()) + "/grabwell.php HTTP/1.0",
                  "127.0.0.1", Report);
    ASSERT_TRUE(press(QStringLiteral("Report sent"), QStringLiteral("Return")));
    EXPECT_TRUE(cvtest::WaitFor([&] { return program.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << program.readAllStandardError().toStdString();
    program.kill();
    program.waitForFinished();
    display.terminate();
    display.waitForFinished();
}
