// In-process rigs for the SCP engine: a connection that only records what
// the engine sends, and one transfer driven by hand through it.
#pragma once

#include "core/Profile.h"
#include "protocols/Sshprotocol.h"
#include "scp/Scphandler.h"

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <ostream>

// Readable texts in test failures.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace cvtest {

// Stands for a transfer's SSH connection: keeps the bytes sent and whether
// it was told to shut down.
class RecordingConnection : public SSHProtocol {
public:
    int32_t OnReadable(Protocol *&self) override
    {
        self = this;
        return 0;
    }
    void OnWritable() override {}
    void Connect(const addrinfo *) override {}
    void OnConnected() override {}
    void Start() override {}
    void SendChar(char16_t, int) override {}
    void SendKey(int, int, uint8_t) override {}
    void SetTerminalSize(int, int) override {}
    int32_t SendRaw(const uint8_t *bytes, int count) override
    {
        sent.append(reinterpret_cast<const char *>(bytes), count);
        return count;
    }
    void Shutdown() override { ++shutdowns; }
    void SendString(const char16_t *) override {}
    void CloseSockets() override {}
    bool Finish() override { return true; }
    void SendKeepAlive() override {}
    bool IsReady() override { return true; }
    void SetCommand(const QByteArray &text, SSHDataCallback, SSHWriteCallback, bool) override
    {
        command = text;
        ++commands;
    }
    bool IsWindowsServer() override { return windows; }
    void OnListenerAccept(int) override {}
    void OnForwardResolved(int, const addrinfo *, int) override {}
    void OnForwardWritable(int) override {}
    void OnForwardReadable(int) override {}
    void OnForwardClosed(int, int) override {}
    void OnForwardConnected(int, int) override {}

    QByteArray sent;
    int shutdowns = 0;
    // The command it was last given, how many times one was, and whether it
    // answers as a Windows server.
    QByteArray command;
    int commands = 0;
    bool windows = false;
};

// One transfer of a handler that starts nothing itself, running over a
// RecordingConnection: `local` is its local folder (the download's
// destination, the upload's source parent).
struct HandRig {
    QTemporaryDir dir;
    QString local = dir.filePath(QStringLiteral("local"));
    SCPHandler handler;
    RecordingConnection connection;
    _conprofile *profile = NewProfile(true);
    scptransfer *transfer = nullptr;

    HandRig() { QDir().mkpath(local); }
    ~HandRig() { FreeProfiles(profile); }

    // Queues and "connects" the transfer; the exec channel is open.
    scptransfer *Begin(bool download, const QString &source, const QString &destination, bool sizeUnknown = true)
    {
        profile->name = QStringLiteral("rig");
        SCPRequest request = download ? SCPRequest::Download(profile, source, destination)
                                      : SCPRequest::Upload(profile, source, destination);
        if (!sizeUnknown || download)
            request.size = 0;
        handler.AddTransfer(request);
        transfer = handler.Queue(!download).back();
        transfer->state = SCPState::Connecting;
        transfer->protocol = &connection;
        handler.SCPTransferOutput(&connection, nullptr, 0, false);
        return transfer;
    }
    void Feed(const QByteArray &bytes)
    {
        if (!bytes.isEmpty())
            handler.SCPTransferOutput(&connection, reinterpret_cast<const uint8_t *>(bytes.constData()),
                                      int(bytes.size()), false);
    }
    void FeedError(const QByteArray &bytes)
    {
        handler.SCPTransferOutput(&connection, reinterpret_cast<const uint8_t *>(bytes.constData()),
                                  int(bytes.size()), true);
    }
    // Everything the upload sent since the last call, in the order it went
    // out: header lines go straight to the connection, file data through
    // the input callback, until it has nothing more to send now.
    QByteArray Pull(int window = 7)
    {
        QByteArray out = NewlySent();
        for (int round = 0; round < 100000; ++round) {
            int size = window;
            bool done = false, more = false;
            uint8_t *buffer = nullptr;
            handler.SCPTransferInput(&connection, size, done, more, buffer);
            out += NewlySent();
            if (buffer)
                out.append(reinterpret_cast<const char *>(buffer), size);
            delete[] buffer;
            if (done)
                pulledAll = true;
            if ((!buffer && !more) || done)
                break;
        }
        return out;
    }
    QByteArray NewlySent()
    {
        const QByteArray bytes = connection.sent.mid(seen);
        seen = connection.sent.size();
        return bytes;
    }
    void Close(int code = 0) { handler.ConnectionClosed(&connection, code); }
    bool pulledAll = false;
    qsizetype seen = 0;
};

} // namespace cvtest
