// Random bytes as what an SCP connection delivers: a download's source
// stream into a temporary folder (nothing may appear beside the
// destination), or an upload's answers to a small local tree (interleaved
// with the connection asking for data). The first byte picks the direction,
// the profile's encoding and the window; then each piece is a length byte
// and that many bytes.
#include "scp/Scphandler.h"

#include "core/Profile.h"
#include "core/Protocol.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

class Recorder : public SSHProtocol {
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
    void SendChar(uint32_t, int) override {}
    void SendKey(int, int, uint8_t) override {}
    void SetTerminalSize(int, int) override {}
    int32_t SendRaw(const uint8_t *, int count) override { return count; }
    void Shutdown() override {}
    void SendString(const char16_t *) override {}
    void CloseSockets() override {}
    bool Finish() override { return true; }
    void SendKeepAlive() override {}
    bool IsReady() override { return true; }
    void SetCommand(const QByteArray &, SSHDataCallback, SSHWriteCallback, bool) override {}
    void OnListenerAccept(int) override {}
    void OnForwardResolved(int, const addrinfo *, int) override {}
    void OnForwardWritable(int) override {}
    void OnForwardReadable(int) override {}
    void OnForwardClosed(int) override {}
    void OnForwardConnected(int, int) override {}
};

QTemporaryDir *Root()
{
    static QTemporaryDir root;
    return &root;
}

// The upload's source, made once.
QString UploadSource()
{
    const QString source = Root()->filePath("source");
    if (!QFile::exists(source)) {
        QDir().mkpath(source + "/sub/empty");
        for (const char *name : {"/a", "/sub/b%3Ac", "/sub/zero"}) {
            QFile f(source + name);
            if (f.open(QIODevice::WriteOnly))
                f.write(QByteArray(qstrcmp(name, "/sub/zero") ? 3000 : 0, 'x'));
        }
    }
    return source;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool download = data[0] & 1;
    const int window = 1 + (data[0] >> 2) * 97;
    _conprofile *profile = NewProfile(true);
    profile->name = QStringLiteral("fuzz");
    if (data[0] & 2)
        profile->flags |= ProfileFlag::UTF8;
    else
        profile->flags &= ~ProfileFlag::UTF8;

    const QString dest = Root()->filePath("dest");
    QDir(dest).removeRecursively();
    QDir().mkpath(dest);
    {
        SCPHandler handler;
        Recorder connection;
        handler.AddTransfer(profile, download ? QStringLiteral("/remote/top") : UploadSource(), false, QString(),
                            false, nullptr, download, 0, download ? 0 : -1, download ? dest : QStringLiteral("/r"));
        scptransfer *t = handler.Queue(!download).back();
        t->state = SCPState::Connecting;
        t->protocol = &connection;
        handler.SCPTransferOutput(&connection, nullptr, 0, false);
        size_t at = 1;
        while (at < size) {
            const size_t length = std::min<size_t>(data[at], size - at - 1);
            ++at;
            handler.SCPTransferOutput(&connection, data + at, int(length), (data[at - 1] & 0x80) && length == 0);
            at += length;
            if (!download) {
                int asked = window;
                bool done = false, more = false;
                uint8_t *buffer = nullptr;
                handler.SCPTransferInput(&connection, asked, done, more, buffer);
                delete[] buffer;
            }
        }
        handler.ConnectionClosed(&connection, 0);
        if (!IsFinalState(t->state))
            abort();
    }
    FreeProfiles(profile);
    // A download writes below its destination only.
    const QStringList entries = QDir(Root()->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString &entry : entries)
        if (entry != QLatin1String("dest") && entry != QLatin1String("source"))
            abort();
    return 0;
}
