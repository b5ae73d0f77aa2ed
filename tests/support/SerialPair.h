// A serial line for tests: two pseudo-terminals joined by socat. The engine
// opens port(); the test plays the far end on the other one, or socat runs a
// program there.
#pragma once

#include "support/Peer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>

namespace cvtest {

class SerialPair {
public:
    SerialPair() : socat(QStringLiteral("/usr/bin/socat")) {}
    ~SerialPair() { Stop(); }
    SerialPair(const SerialPair &) = delete;
    SerialPair &operator=(const SerialPair &) = delete;

    // The far end is a pseudo-terminal this object holds open.
    bool Start()
    {
        if (!Launch(QStringLiteral("pty,raw,echo=0,link=%1").arg(socat.path("far")), {socat.path("far")}))
            return false;
        far = ::open(QFile::encodeName(socat.path("far")).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return far >= 0;
    }
    // The far end runs a program on its own terminal, in the modes the
    // program sets.
    bool StartProgram(const QString &command)
    {
        return Launch(QStringLiteral("EXEC:%1,pty,setsid,ctty,stderr").arg(command), {});
    }

    QString Port() const { return socat.path("port"); }
    int Far() const { return far; }

    // Writes all of `bytes` to the far end, running the event loop while the
    // line is full; false when it took nothing for `ms`.
    bool Write(const QByteArray &bytes, int ms = 30000) const
    {
        QDeadlineTimer stalled(ms);
        for (qsizetype at = 0; at < bytes.size();) {
            const ssize_t n = ::write(far, bytes.constData() + at, size_t(bytes.size() - at));
            if (n > 0) {
                at += n;
                stalled.setRemainingTime(ms);
            } else if (n < 0 && errno == EAGAIN && !stalled.hasExpired()) {
                pollfd p{far, POLLOUT, 0};
                ::poll(&p, 1, 5);
                QCoreApplication::processEvents();
            } else {
                return false;
            }
        }
        return true;
    }
    // What the far end received, running the event loop meanwhile; stops
    // once `want` bytes came or `ms` passed.
    QByteArray Read(int want, int ms = 10000) const
    {
        QByteArray got;
        QDeadlineTimer deadline(ms);
        while (got.size() < want && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            pollfd p{far, POLLIN, 0};
            if (::poll(&p, 1, 5) == 1) {
                char buffer[65536];
                const ssize_t n = ::read(far, buffer, sizeof buffer);
                if (n > 0)
                    got.append(buffer, n);
            }
        }
        return got;
    }
    // Whatever the far end holds right now, without waiting.
    QByteArray ReadNow() const
    {
        QByteArray got;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(far, buffer, sizeof buffer)) > 0)
            got.append(buffer, n);
        return got;
    }

    // The line goes away as a pulled adapter does: socat ends and the
    // engine's side hangs up.
    void Stop()
    {
        if (far >= 0)
            ::close(far);
        far = -1;
        socat.stop();
    }

private:
    bool Launch(const QString &farAddress, const QStringList &links)
    {
        if (!HaveProgram(QStringLiteral("/usr/bin/socat")))
            return false;
        const QString port = QStringLiteral("pty,raw,echo=0,link=%1").arg(Port());
        // socat makes a terminal's link before it sets the terminal's modes:
        // a far end opened at once can still echo and collect lines. Its
        // notice that the transfer loop starts comes after both ends are set.
        if (!socat.start({QStringLiteral("-d"), QStringLiteral("-d"), QStringLiteral("-b65536"), port, farAddress}, 0))
            return false;
        QStringList wanted = links;
        wanted << Port();
        QDeadlineTimer deadline(10000);
        for (;;) {
            bool all = socat.output().contains(QStringLiteral("starting data transfer loop"));
            for (const QString &link : wanted)
                all = all && QFileInfo::exists(link);
            if (all)
                return true;
            if (deadline.hasExpired() || !socat.running())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(2);
        }
    }

    Peer socat;
    int far = -1;
};

} // namespace cvtest
