// Shared by the fuzz targets: a private folder under $TMPDIR that goes when
// the run ends, the toolkit's pooled threads kept still while leaks are
// checked, and SSH-2 packet framing for harnesses that hand the engine whole
// messages.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QThread>
#include <QThreadPool>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace cvfuzz {

// Made on first use under $TMPDIR (or /tmp), removed at exit.
inline const QString &TempFolder()
{
    static const QString folder = [] {
        const char *base = std::getenv("TMPDIR");
        QByteArray templ = QByteArray(base && *base ? base : "/tmp") + "/cv-fuzz-XXXXXX";
        const char *made = mkdtemp(templ.data());
        if (!made)
            std::abort();
        std::atexit([] { QDir(TempFolder()).removeRecursively(); });
        return QString::fromLocal8Bit(made);
    }();
    return folder;
}

// Points the settings store ($XDG_CONFIG_HOME) into the temporary folder, so
// that host keys and schemes a run writes never touch the user's own.
inline void PrivateSettings()
{
    const QByteArray config = (TempFolder() + "/config").toLocal8Bit();
    QDir().mkpath(QString::fromLocal8Bit(config));
    setenv("XDG_CONFIG_HOME", config.constData(), 1);
}

// The toolkit scales and converts large pictures on the threads of its
// global pool, which end 30 s after their last task, and at exit when the
// pool goes. LeakSanitizer stops every thread with a tracer of its own for
// each check, after an input and at exit; a thread that is ending meanwhile
// can crash that tracer (the run then fails with "LeakSanitizer has
// encountered a fatal error" and no finding). So pooled threads never end
// while the run goes on, and at exit they end, and are gone from the
// process, before the last leak check. Call once the application exists.
inline void KeepPooledThreadsStill()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    pool->setExpiryTimeout(-1);
    // Registered after the pool was made, so this runs before the pool's own
    // teardown, and before the leak check that the sanitizer set up first.
    std::atexit([] {
        QThreadPool::globalInstance()->waitForDone();
        // The pool's threads are detached: once they have said they are
        // finished they still unwind in the system for a moment.
        for (int tries = 0; tries < 500; ++tries) {
            bool pooled = false;
            QDirIterator tasks(QStringLiteral("/proc/self/task"), QDir::Dirs | QDir::NoDotAndDotDot);
            while (tasks.hasNext() && !pooled) {
                QFile comm(tasks.next() + QStringLiteral("/comm"));
                pooled = comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("Thread (pooled)");
            }
            if (!pooled)
                return;
            QThread::msleep(10);
        }
    });
}

// Frames SSH-2 payloads without cipher or MAC: length, padding length,
// payload (deflated when compressing, one stream for the connection) and
// zero padding to the block.
class Ssh2Framer {
public:
    explicit Ssh2Framer(bool compress) : compress(compress)
    {
        if (compress && deflateInit(&z, 6) != Z_OK)
            std::abort();
    }
    ~Ssh2Framer()
    {
        if (compress)
            deflateEnd(&z);
    }
    // `asIs`: the payload goes out as it is even when compressing.
    QByteArray Frame(const QByteArray &payload, bool asIs = false)
    {
        QByteArray body = payload;
        if (compress && !asIs) {
            body.clear();
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(payload.constData()));
            z.avail_in = uInt(payload.size());
            do {
                char out[4096];
                z.next_out = reinterpret_cast<Bytef *>(out);
                z.avail_out = sizeof out;
                deflate(&z, Z_PARTIAL_FLUSH);
                body.append(out, qsizetype(sizeof out - z.avail_out));
            } while (z.avail_out == 0);
        }
        uint32_t padding = 8 - uint32_t(5 + body.size()) % 8;
        if (padding < 4)
            padding += 8;
        const uint32_t length = uint32_t(1 + body.size()) + padding;
        QByteArray packet;
        for (int shift = 24; shift >= 0; shift -= 8)
            packet.append(char(length >> shift));
        packet.append(char(padding));
        packet.append(body);
        packet.append(QByteArray(qsizetype(padding), '\0'));
        return packet;
    }

private:
    bool compress;
    z_stream z{};
};

} // namespace cvfuzz
