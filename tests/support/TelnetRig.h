// A Telnet engine run through a real socket holder on loopback, with a
// recording Interactor and session window, for the Telnet engine's tests.
#pragma once

#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "protocols/Telnet.h"
#include "session/TermVT100esque.h"
#include "support/EventLoop.h"
#include "support/Peer.h"
#include "support/QuietInteractor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace cvtest {

inline bool WaitUntil(const std::function<bool()> &done, int ms = 10000) { return WaitFor(done, ms); }

// Records what an engine shows (status texts, message boxes, window calls)
// and declines every question.
class EngineInteractor : public QuietInteractor {
public:
    explicit EngineInteractor(SocketHolder *holder) : QuietInteractor(holder) {}
    int MessageBox(const QString &text, const QString &caption, uint32_t flags) override
    {
        boxes.emplace_back(text, caption);
        boxFlags.push_back(flags);
        return ID::OK;
    }
    void SetStatusText(const QString &text) override
    {
        status << text;
        if (onStatus)
            onStatus(text);
    }
    // Sees every status text as it is shown.
    std::function<void(const QString &)> onStatus;
    void MaximiseSessionWindow() override { ++maximised; }
    void SetRepaintTimer(bool on) override { ++(on ? timerArmed : timerStopped); }

    QStringList status;
    std::vector<std::pair<QString, QString>> boxes;
    std::vector<uint32_t> boxFlags; // the icon and buttons of each box
    int maximised = 0;
    int timerArmed = 0;
    int timerStopped = 0;
};

class RecordingWindow : public SessionSocketOwner {
public:
    void PostClose() override {}
    int ShowConnectionClosed(const QString &, const QString &reason) override
    {
        reasons << reason;
        return 1;
    }
    void UpdateScrollBar() override {}
    void SetProtocol(Protocol *) override {}
    void Connected() override { ++connects; }
    void ConnectionClosed() override { ++closes; }
    int connects = 0;
    int closes = 0;
    QStringList reasons;
};

// A listening socket on 127.0.0.1 that stands in for a server.
class FakeServer {
public:
    FakeServer()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listener, 4);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~FakeServer()
    {
        if (client >= 0)
            ::close(client);
        ::close(listener);
    }
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    bool TryAccept()
    {
        if (client >= 0)
            return true;
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1)
            client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return client >= 0;
    }
    void Write(const QByteArray &bytes) const { (void)!::write(client, bytes.constData(), size_t(bytes.size())); }
    // Whatever the client sent within `ms` (stops early once `want` bytes came).
    QByteArray Read(int ms = 300, int want = 1 << 30) const
    {
        QByteArray got;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms && got.size() < want) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 5) == 1) {
                char buffer[4096];
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                got.append(buffer, int(n));
            }
        }
        return got;
    }
    void CloseClient()
    {
        if (client >= 0)
            ::close(client);
        client = -1;
    }

    int listener = -1;
    int client = -1;
    quint16 port = 0;
};

// An engine started on a profile through a real holder. The holder frees
// the engine and the interactor at the end.
struct TelnetRig {
    QObject home;
    RecordingWindow window;
    std::unique_ptr<AppFormSocketHolder> holder = std::make_unique<AppFormSocketHolder>(&home);
    EngineInteractor *ui = nullptr;
    Telnet *engine = nullptr;

    // Takes the profile over; host and port are the caller's.
    explicit TelnetRig(_conprofile *profile)
    {
        ui = new EngineInteractor(holder.get());
        engine = new Telnet(ui, profile);
        holder->AttachSessionWindow(engine, &window, ProtocolKind::Telnet);
    }
    ~TelnetRig()
    {
        holder->DetachWindow(&window);
        holder.reset();
    }
    TelnetRig(const TelnetRig &) = delete;
    TelnetRig &operator=(const TelnetRig &) = delete;

    // The screen's text, rows joined by new lines, trailing blanks cut.
    QString Screen() const
    {
        QStringList rows;
        if (!engine->emulator)
            return QString();
        for (int r = 0; r < engine->emulator->GetRows(); ++r) {
            QString s = engine->emulator->GetScreenLineText(r);
            while (s.endsWith(u' '))
                s.chop(1);
            rows << s;
        }
        while (!rows.isEmpty() && rows.last().isEmpty())
            rows.removeLast();
        return rows.join(u'\n');
    }
};

// A profile for a Telnet connection to 127.0.0.1:port.
inline _conprofile *TelnetProfile(quint16 port, int terminalType = 2)
{
    _conprofile *p = NewProfile(true);
    p->host = QStringLiteral("127.0.0.1");
    p->port = port;
    p->protocol = Protocols::Telnet;
    p->terminaltype = terminalType;
    p->flags = 0;
    return p;
}

// Bytes as readable text: printable ASCII as it is, the rest as \xNN.
inline QByteArray Escaped(const QByteArray &bytes)
{
    QByteArray out;
    for (const char c : bytes) {
        const auto u = uint8_t(c);
        if (u >= 0x20 && u < 0x7f && u != '\\')
            out += c;
        else
            out += "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
    }
    return out;
}

// What the recording log-in program wrote to `got`, once it holds at least
// `size` bytes (or the wait ran out).
inline QByteArray ReadRecorded(const QString &got, qsizetype size)
{
    QByteArray received;
    WaitFor([&] {
        QFile f(got);
        if (f.open(QIODevice::ReadOnly))
            received = f.readAll();
        return received.size() >= size;
    });
    return received;
}

// inetutils telnetd behind socat on 127.0.0.1:port, whose log-in program is
// `script` (a shell script written into the peer's folder).
inline bool StartTelnetd(Peer &peer, quint16 port, const QByteArray &script)
{
    const QString login = peer.writeFile(QStringLiteral("login.sh"), script);
    QFile::setPermissions(login, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    return peer.start({QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                       QStringLiteral("EXEC:/usr/sbin/telnetd -E %1,nofork").arg(login)},
                      port);
}

// The same with a log-in program that puts the terminal in raw mode, shows
// READY and writes every byte it receives to the file `got`.
inline bool StartRecordingTelnetd(Peer &peer, quint16 port, const QString &got)
{
    return StartTelnetd(peer, port,
                        "#!/bin/sh\nstty raw -echo -istrip cs8 -parenb\nprintf 'READY\\r\\n'\nexec cat > '" +
                            got.toUtf8() + "'\n");
}

} // namespace cvtest
