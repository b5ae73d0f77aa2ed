#include "platform/Xauthority.h"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace platform {

namespace {

// Address families of authority entries.
constexpr uint16_t FamilyInternet = 0;
constexpr uint16_t FamilyLocal = 256;
constexpr uint16_t FamilyWild = 65535;

// Reads one 16-bit big-endian length and that many bytes.
bool ReadCounted(const QByteArray &file, qsizetype &at, QByteArray &out)
{
    if (at + 2 > file.size())
        return false;
    const uint16_t length = uint16_t((uint8_t(file[at]) << 8) | uint8_t(file[at + 1]));
    at += 2;
    if (at + length > file.size())
        return false;
    out = file.mid(at, length);
    at += length;
    return true;
}

QByteArray HostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return QByteArray();
    return QByteArray(name);
}

} // namespace

QByteArray XauthorityCookie(const QString &path, const QByteArray &display)
{
    const qsizetype colon = display.lastIndexOf(':');
    if (colon < 0)
        return QByteArray();
    QByteArray host = display.left(colon);
    QByteArray number = display.mid(colon + 1);
    if (const qsizetype dot = number.indexOf('.'); dot >= 0)
        number.truncate(dot);
    bool ok = false;
    number.toUInt(&ok);
    if (!ok)
        return QByteArray();
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    const bool local = host.isEmpty() || host == "unix";
    const QByteArray hostName = HostName();

    // The display's IPv4 address, for entries of the Internet family; a
    // display on this machine also matches the entries made for it by name.
    QByteArray ipv4;
    bool thisHost = local;
    if (!local) {
        in_addr address{};
        if (inet_pton(AF_INET, host.constData(), &address) == 1)
            ipv4 = QByteArray(reinterpret_cast<const char *>(&address), 4);
        else if (host == "localhost" || host == hostName)
            thisHost = true;
        if (ipv4.size() == 4 && uint8_t(ipv4[0]) == 127)
            thisHost = true;
    }

    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray file = in.read(1 << 20);
    qsizetype at = 0;
    while (at + 2 <= file.size()) {
        const uint16_t family = uint16_t((uint8_t(file[at]) << 8) | uint8_t(file[at + 1]));
        at += 2;
        QByteArray address, entryNumber, name, data;
        if (!ReadCounted(file, at, address) || !ReadCounted(file, at, entryNumber) ||
            !ReadCounted(file, at, name) || !ReadCounted(file, at, data))
            break;
        if (name != "MIT-MAGIC-COOKIE-1" || (!entryNumber.isEmpty() && entryNumber != number))
            continue;
        const bool matches = family == FamilyWild ||
                             (family == FamilyLocal && thisHost && address == hostName) ||
                             (family == FamilyInternet && !ipv4.isEmpty() && address == ipv4);
        if (matches)
            return data;
    }
    return QByteArray();
}

QByteArray LocalX11Cookie()
{
    QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty())
        display = "127.0.0.1:0";
    QString path = QString::fromLocal8Bit(qgetenv("XAUTHORITY"));
    if (path.isEmpty())
        path = QDir::homePath() + QStringLiteral("/.Xauthority");
    return XauthorityCookie(path, display);
}

} // namespace platform
