// What the update checker says to the maker's update server and how it reads
// the answer, apart from any window or socket: the request, the reply's
// kind, the offer inside it, and the stored web proxy credentials.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace Updatecheck {

// The program's version as the update server compares it: the hexadecimal
// digits of "2.70".
inline constexpr uint32_t ProgramVersionNumber = 0x2700;
// What a reply may grow to; more is no reply of the update server.
inline constexpr int MaxReplySize = 64 * 1024;

// Where the check goes and whom it names.
struct Target {
    QString serverHost;   // the update server, named in the request
    quint16 serverPort = 80;
    bool viaProxy = false;
    QString connectHost;  // the update server or the proxy
    quint16 connectPort = 80;
    // What the request names: the host, and its port when not 80.
    QString Authority() const;
};

// The settings: "UpdateServer" (host[:port]) and the web proxy of the
// environment. The update server's host is also what no_proxy is held to.
Target ReadTarget();
// "KnownVersion": the version the user chose to ignore; the program's own
// when none was stored.
uint32_t ReadKnownVersion();
// Stores "KnownVersion"; false when the store could not be written.
bool WriteKnownVersion(uint32_t version);
// "WebAddress": the maker's web address (the link of the update window).
QString MakerWebAddress();

// The request, each line ended by a line feed alone; `authority` is the
// update server's (also through a proxy). With a user name the proxy gets
// Basic credentials.
QByteArray BuildRequest(const QString &authority, bool manual, const std::optional<QString> &user,
                        const QString &password);

// A proxy that asks for authentication answers "HTTP/1.x 407".
bool AsksProxyAuthentication(const QByteArray &reply);
// The whole answer has come.
bool IsComplete(const QByteArray &reply);

// The reply as it comes in, read after read.
class ReplyReader {
public:
    enum class State { More, TooLong, ProxyAuthentication, Complete };
    State Add(const QByteArray &bytes);
    const QByteArray &Reply() const { return reply; }
    void Clear() { reply.clear(); }

private:
    QByteArray reply;
};

struct Offer {
    bool found = false;        // "UPDATE" and a version line were there
    uint32_t newVersion = 0;
    QString versionText;
    QString information;
    QString sizeText;          // kilobytes, as sent
    QString downloadAddress;
};
Offer ParseUpdateReply(const QByteArray &reply);

// Whether `offer` is news for a user who ignored `knownVersion`.
bool IsNewer(uint32_t newVersion, uint32_t knownVersion);
// "70s", or "1m 10s" from a minute on, at 50 KB/s.
QString ApproxTime(const QString &sizeText);
// Whether the download address may be opened: https on the maker's web host.
bool MayOpen(const QString &downloadAddress, const QString &makerWebAddress);

// The web proxy credentials kept in "pup2.dat" in the configuration folder.
struct Credentials {
    QString user;
    QString password;
};
QString CredentialsPath();
std::optional<Credentials> ReadCredentials();
// Written anew (mode 0600); false when they could not be stored whole.
bool WriteCredentials(const Credentials &credentials);

} // namespace Updatecheck
