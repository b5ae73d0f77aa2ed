// The update checker against a scripted update server on loopback, directly
// and through tinyproxy asking for Basic credentials.
#include "ui/frmAutoUpdate.h"

#include "core/Updatecheck.h"
#include "platform/Registry.h"
#include "support/EventLoop.h"
#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

using cvtest::WaitFor;

namespace {

// A Python server plays the update site, and the forms run against it over real sockets. The
// fixture writes the server's address into the settings and catches opened addresses in a list; a
// test then sets the reply, creates a Check, which starts at once, and waits in Finish() for the
// status text. What went over the wire is read back from the server's log, so the number and order
// of checks in a test matter. Settings, proxy variables and the credentials file outlive a single
// test and are therefore reset around each one.
const QString Product = QString::fromLatin1(platform::ProductKey);

// Answers every request with reply.bin (mode "bytes": one byte at a time;
// mode "auth": a proxy's 407 unless the request carries the line in "auth")
// and appends each request, NUL-ended, to requests.log.
constexpr const char *ServerScript = R"(
import socket, sys, time
port, folder = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port))
s.listen(8)
while True:
    c, _ = s.accept()
    data = b''
    while b'\n\n' not in data and b'\r\n\r\n' not in data:
        d = c.recv(4096)
        if not d:
            break
        data += d
    with open(folder + '/requests.log', 'ab') as log:
        log.write(data + b'\0')
    reply = open(folder + '/reply.bin', 'rb').read()
    mode = open(folder + '/mode').read().strip()
    try:
        if mode == 'auth' and open(folder + '/auth', 'rb').read() not in data:
            c.sendall(b'HTTP/1.0 407 Proxy Authentication Required\r\n\r\n')
        elif mode == 'bytes':
            for i in range(len(reply)):
                c.send(reply[i:i + 1])
                time.sleep(0.0005)
        else:
            c.sendall(reply)
    except OSError:
        pass
    c.close()
)";

// The body gives, line by line, the version number, the version as shown, the information text,
// the size and the download address. Its first two lines end in CRLF and the rest in LF, so one
// reply exercises both line ends.
const QByteArray Offer2800 = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nUPDATE\r\n00002800\n2.80\n"
                             "<b>Faster</b> and smaller\n3500\nhttps://www.velmoraworks.com/corvantel/2.80\n"
                             "ENDUPDATE\n";

// Runs the script as a child process and steers it through files in the peer's directory. The
// script reads reply.bin and mode anew for each connection, so a changed reply needs no restart.
class UpdateServer {
public:
    // The reply files must exist before the start: the script opens them for the start-up's port
    // probe too, and a missing one would end it with an exception.
    UpdateServer() : peer(QStringLiteral("/usr/bin/python3"))
    {
        peer.writeFile(QStringLiteral("server.py"), ServerScript);
        SetReply(Offer2800);
        port = cvtest::FreePort();
        started = peer.start({peer.path(QStringLiteral("server.py")), QString::number(port), peer.dir()}, port);
    }
    // Call this between checks, not during one: the two files are written one after the other, and
    // a request arriving between them would see a new reply with an old mode.
    void SetReply(const QByteArray &reply, const QByteArray &mode = "whole")
    {
        peer.writeFile(QStringLiteral("reply.bin"), reply);
        peer.writeFile(QStringLiteral("mode"), mode);
    }
    // Returns what has been logged since the server started, oldest first; nothing is cleared
    // between calls, so a later caller skips the requests it has already seen. The NUL that ends
    // each request also leaves an empty last piece, dropped with the others.
    QList<QByteArray> Requests()
    {
        QFile log(peer.path(QStringLiteral("requests.log")));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        // Empty ones are the start-up's probes of the port.
        QList<QByteArray> requests;
        for (const QByteArray &request : log.readAll().split('\0'))
            if (!request.isEmpty())
                requests << request;
        return requests;
    }

    cvtest::Peer peer;
    quint16 port = 0;
    bool started = false;
};

void SetSetting(const QString &name, const QString &value)
{
    platform::Registry::CurrentUser().CreateKey(Product);
    platform::Registry::CurrentUser().WriteString(Product, name, value);
}

// One manual check to its end, as the Help menu runs it but without the
// modal loop, so that the test sees each result.
struct Check {
    // The check begins in the constructor. The status form is a member and already built when its
    // address is passed on, so keep the Check alive until the result has been read.
    explicit Check(TAutoUpdateForm &form) : form(form) { form.StartCheck(true, &status); }
    QString Finish()
    {
        // A check can end in two ways: a final message that enables OK, or an offer, recognised by
        // its status text. After 20 seconds the expectation fails and the text reached so far is
        // returned.
        EXPECT_TRUE(WaitFor([&] { return status.OKBtn->isEnabled() || Status() == "Reply received..."; }, 20000))
            << Status().toStdString();
        return Status();
    }
    QString Status() const { return status.StaticLabel->text(); }

    TAutoUpdateForm &form;
    TCheckForUpdateForm status;
};

class AutoUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.started) << server.peer.output().toStdString();
        SetSetting(QStringLiteral("UpdateServer"), QStringLiteral("127.0.0.1:%1").arg(server.port));
        // Removed so that no version remembered by an earlier test can suppress the offer.
        platform::Registry::CurrentUser().DeleteValue(Product, QStringLiteral("KnownVersion"));
        qunsetenv("http_proxy");
        qunsetenv("HTTP_PROXY");
        // A check started by the form's own timer would add requests to the log, which the tests
        // count exactly.
        form.StartAUTimer->stop();
        // Addresses are recorded instead of being opened, so no browser starts and a test can
        // compare them.
        form.OpenAddress = [this](const QUrl &address) { opened << address; };
    }
    void TearDown() override
    {
        // The setting outlives this fixture's server, so it is moved off the server's port while
        // staying on loopback.
        SetSetting(QStringLiteral("UpdateServer"), QStringLiteral("127.0.0.1:9"));
        qunsetenv("http_proxy");
        // Left in place, the stored log-in would keep the next test from being asked.
        QFile::remove(Updatecheck::CredentialsPath());
    }

    // Declared before the form, so the form is destroyed first, while its server is still there.
    UpdateServer server;
    TAutoUpdateForm form;
    QList<QUrl> opened;
};

} // namespace

// Three checks get the same offer. Opening the download does not settle it, so the second check
// offers it again; ignoring it does, so the third reports no update although the server still
// sends 2.80.
TEST_F(AutoUpdateTest, OfferShownAsPlainTextThenIgnoredAndNotOfferedAgain)
{
    {
        Check check(form);
        EXPECT_EQ(check.Finish(), QStringLiteral("Reply received..."));
        EXPECT_EQ(form.NewVersionLabel->text(), QStringLiteral("2.80"));
        EXPECT_EQ(form.NewVersionLabel->textFormat(), Qt::PlainText);
        // The tags must arrive as literal characters; rendered as rich text, they would be missing
        // here.
        EXPECT_EQ(form.InformationMemo->toPlainText(), QStringLiteral("<b>Faster</b> and smaller"));
        EXPECT_EQ(form.DownloadSizeLabel->text(), QStringLiteral("3500K"));
        // 1m 10s is 70 seconds, which for 3500K means 50K a second.
        EXPECT_EQ(form.ApproxTimeLabel->text(), QStringLiteral("1m 10s"));
        form.UpdateBtnClick();
        ASSERT_EQ(opened.size(), 1);
        EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://www.velmoraworks.com/corvantel/2.80")));
        EXPECT_EQ(check.Status(), QStringLiteral("Updating."));
    }
    {
        Check check(form);
        EXPECT_EQ(check.Finish(), QStringLiteral("Reply received..."));
        form.IgnoreBtnClick();
        EXPECT_EQ(check.Status(), QStringLiteral("Update ignored."));
    }
    {
        Check check(form);
        EXPECT_EQ(check.Finish(), QStringLiteral("No update available."));
    }
    const QList<QByteArray> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3) << requests.join("\n----\n").toStdString();
    const QByteArray authority = "127.0.0.1:" + QByteArray::number(server.port);
    // Without a proxy the request line still carries the full address, and lines end in a bare LF.
    // This is why the script also accepts two LFs as the end of a request.
    EXPECT_EQ(requests[0], "GET http://" + authority + "/corvantel/autoupdate.php?v=2.70&m=1 HTTP/1.0\n"
                           "Pragma: No-Cache\nHost: " + authority + "\n\n");
}

// The replaced address differs in both scheme and host. The offer itself still arrives; it is the
// button that is disabled, with the reason in a label and in the tooltip.
TEST_F(AutoUpdateTest, AnAddressThatIsNotOpenedSaysWhy)
{
    QByteArray reply = Offer2800;
    reply.replace("https://www.velmoraworks.com/corvantel/2.80", "http://elsewhere.example/setup.exe");
    server.SetReply(reply);
    Check check(form);
    EXPECT_EQ(check.Finish(), QStringLiteral("Reply received..."));
    EXPECT_FALSE(form.UpdateBtn->isEnabled());
    // isHidden() reports the label's own state; isVisible() would also be false while the form
    // around it is not shown.
    EXPECT_FALSE(form.DownloadRefusedLabel->isHidden());
    EXPECT_TRUE(form.DownloadRefusedLabel->text().startsWith(
        QStringLiteral("The download address \"http://elsewhere.example/setup.exe\" is not a secure (https) address on ")))
        << form.DownloadRefusedLabel->text().toStdString();
    EXPECT_EQ(form.UpdateBtn->toolTip(), form.DownloadRefusedLabel->text());
}

TEST_F(AutoUpdateTest, BrokenRepliesEndTheCheck)
{
    struct Case {
        const char *name;
        QByteArray reply;
        QByteArray mode;
        QString status;
    };
    // The own-version case sends 00002700, the number of the running 2.70, and so offers nothing
    // new. Two cases lack ENDUPDATE; the ten megabytes do end in it, so their failure cannot come
    // from a missing end. The slow case sends 152 bytes with half a millisecond between them, at
    // least 76 ms in many small reads.
    const Case cases[] = {
        {"one byte at a time", Offer2800, "bytes", QStringLiteral("Reply received...")},
        {"own version", "HTTP/1.0 200 OK\r\n\r\nUPDATE\n00002700\nx\ny\n1\nhttps://x\nENDUPDATE\n", "whole",
         QStringLiteral("No update available.")},
        {"cut short", "HTTP/1.0 200 OK\r\n\r\nUPDATE\n27", "whole", QStringLiteral("Check failed.")},
        {"no end", "HTTP/1.0 200 OK\r\n\r\nUPDATE\n00002800\n2.80\ninfo\n1\nhttps://x\n", "whole",
         QStringLiteral("Check failed.")},
        {"ten megabytes", QByteArray(10 * 1024 * 1024, 'x') + "ENDUPDATE", "whole", QStringLiteral("Check failed.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.SetReply(c.reply, c.mode);
        Check check(form);
        EXPECT_EQ(check.Finish(), c.status);
    }
    // Nothing listening: the connection fails, and the check says so.
    SetSetting(QStringLiteral("UpdateServer"), QStringLiteral("127.0.0.1:%1").arg(cvtest::FreePort()));
    Check refused(form);
    EXPECT_EQ(refused.Finish(), QStringLiteral("Connection failed."));
}

TEST_F(AutoUpdateTest, ProxyCredentialsAskedStoredAndReused)
{
    const QString program = cvtest::HaveProgram(QStringLiteral("/usr/bin/tinyproxy"))
                                ? QStringLiteral("/usr/bin/tinyproxy")
                                : QStringLiteral("/usr/sbin/tinyproxy");
    cvtest::Peer proxy(program);
    const quint16 proxyPort = cvtest::FreePort();
    const QString config = proxy.writeFile(QStringLiteral("tinyproxy.conf"),
                                           QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                                          "BasicAuth cvproxy pr0xy-pass\nLogLevel Info\n")
                                               .arg(proxyPort)
                                               .toUtf8());
    ASSERT_TRUE(proxy.start({QStringLiteral("-d"), QStringLiteral("-c"), config}, proxyPort))
        << proxy.output().toStdString();
    qputenv("http_proxy", "http://127.0.0.1:" + QByteArray::number(proxyPort) + "/");

    // The first 407 opens the log-in dialog; its answer, kept with "Don't ask
    // again", gets the check through.
    int asked = 0;
    // The log-in dialog is modal and blocks the code that waits for the check, so it has to be
    // answered from inside its event loop. The timer looks every 20 ms and does nothing while
    // another window, or none, is modal.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<TProxyUserPassForm *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Expected at each asking, so the box starts unticked even after an earlier answer was
        // stored.
        EXPECT_FALSE(dialog->DontAskCheck->isChecked());
        EXPECT_EQ(dialog->PasswordEdit->echoMode(), QLineEdit::Password);
        dialog->UsernameEdit->setText(QStringLiteral("cvproxy"));
        dialog->PasswordEdit->setText(QStringLiteral("pr0xy-pass"));
        dialog->DontAskCheck->setChecked(true);
        ++asked;
        dialog->LoginBtn->click();
    });
    answer.start(20);
    {
        Check check(form);
        EXPECT_EQ(check.Finish(), QStringLiteral("Reply received..."));
    }
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(QFile::exists(Updatecheck::CredentialsPath()));

    // The next check takes the stored credentials without asking.
    {
        Check check(form);
        EXPECT_EQ(check.Finish(), QStringLiteral("Reply received..."));
    }
    EXPECT_EQ(asked, 1);
    // tinyproxy passed both on; they name the update server.
    const QList<QByteArray> requests = server.Requests();
    // One request for each check: the 407 of the first was tinyproxy's own answer and never
    // reached the server.
    ASSERT_EQ(requests.size(), 2);
    for (const QByteArray &request : requests) {
        // The checker sent the proxy a full address; tinyproxy passes on just the path.
        EXPECT_TRUE(request.startsWith("GET /corvantel/autoupdate.php?v=2.70&m=1 HTTP/1.0")) << request.toStdString();
        EXPECT_TRUE(request.contains("Host: 127.0.0.1:" + QByteArray::number(server.port)));
    }

    // Stored credentials the proxy no longer takes are tried once in a check;
    // the next 407 asks. The scripted server stands in as that proxy.
    ASSERT_TRUE(Updatecheck::WriteCredentials({QStringLiteral("stale"), QStringLiteral("old")}));
    server.SetReply(Offer2800, "auth");
    // The script searches the request for these exact bytes. The closing LF ties the match to the
    // end of the line, and a line ending in CRLF would not match.
    server.peer.writeFile(QStringLiteral("auth"),
                          "Proxy-Authorization: Basic " + QByteArray("cvproxy:pr0xy-pass").toBase64() + "\n");
    // Given without scheme and slash this time, so both spellings of the variable are covered.
    qputenv("http_proxy", "127.0.0.1:" + QByteArray::number(server.port));
    {
        Check check(form);
        EXPECT_EQ(check.Finish(), QStringLiteral("Reply received..."));
    }
    EXPECT_EQ(asked, 2);
    // The first two logged requests came through tinyproxy. The three that follow belong to one
    // check: without credentials, with the stale ones, and with those typed into the dialog.
    const QList<QByteArray> asks = server.Requests().mid(2);
    ASSERT_EQ(asks.size(), 3);
    EXPECT_FALSE(asks[0].contains("Proxy-Authorization"));
    EXPECT_TRUE(asks[1].contains("Proxy-Authorization: Basic " + QByteArray("stale:old").toBase64()));
    EXPECT_TRUE(asks[2].startsWith("GET http://127.0.0.1:" + QByteArray::number(server.port) + "/corvantel/"));
}
