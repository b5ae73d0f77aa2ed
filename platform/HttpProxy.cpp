/*
 * Works out from the environment whether requests to a server go through a proxy, and through
 * which. ReadHttpProxy reads the variables, lets SkipsProxy test the server against the
 * exceptions, and only then has SplitHostPort take the setting apart. The lower-case variables
 * win; the upper-case ones are read only when those are empty.
 */
#include "platform/HttpProxy.h"

#include <QStringList>
#include <QtGlobal>

namespace platform {

bool SplitHostPort(QString text, QString &host, quint16 &port, quint16 badPort)
{
    const int scheme = text.indexOf(QStringLiteral("://"));
    if (scheme >= 0)
        text = text.mid(scheme + 3);
    // Without a slash indexOf gives -1, and left(-1) keeps the whole text.
    text = text.left(text.indexOf(QLatin1Char('/')));
    text = text.mid(text.lastIndexOf(QLatin1Char('@')) + 1);
    QString portText;
    bool hasPort = false;
    if (text.startsWith(QLatin1Char('['))) {
        // Brackets enclose an IPv6 address, whose own colons must not be taken for the port's.
        const int close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        host = text.mid(1, close - 1);
        if (text.mid(close + 1).startsWith(QLatin1Char(':'))) {
            portText = text.mid(close + 2);
            hasPort = true;
        }
    } else {
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        host = text.left(colon);
        if (colon >= 0) {
            portText = text.mid(colon + 1);
            hasPort = true;
        }
    }
    if (hasPort) {
        bool ok = false;
        const uint value = portText.toUInt(&ok);
        if (ok && value > 0 && value <= 65535)
            port = static_cast<quint16>(value);
        else if (badPort != 0)
            port = badPort;
        else
            return false;
    }
    return !host.isEmpty();
}

bool SkipsProxy(const QString &noProxy, const QString &host)
{
    for (QString entry : noProxy.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed();
        if (entry == QLatin1String("*"))
            return true;
        const int colon = entry.lastIndexOf(QLatin1Char(':'));
        // Drops a port, but only at a lone colon, so a bare IPv6 address stays whole.
        if (colon > 0 && !entry.contains(QLatin1Char(']')) && entry.count(QLatin1Char(':')) == 1)
            entry = entry.left(colon);
        if (entry.startsWith(QLatin1Char('.')))
            entry = entry.mid(1);
        if (entry.isEmpty())
            continue;
        if (host.compare(entry, Qt::CaseInsensitive) == 0 ||
            host.endsWith(QLatin1Char('.') + entry, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

HttpProxy ReadHttpProxy(const QString &serverHost, quint16 defaultPort, quint16 badPort)
{
    HttpProxy proxy;
    proxy.port = defaultPort;
    QString setting = qEnvironmentVariable("http_proxy");
    if (setting.isEmpty())
        setting = qEnvironmentVariable("HTTP_PROXY");
    QString noProxy = qEnvironmentVariable("no_proxy");
    if (noProxy.isEmpty())
        noProxy = qEnvironmentVariable("NO_PROXY");
    if (setting.trimmed().isEmpty() || SkipsProxy(noProxy, serverHost))
        return proxy;
    proxy.enabled = SplitHostPort(setting.trimmed(), proxy.host, proxy.port, badPort);
    proxy.host = proxy.host.left(199);
    return proxy;
}

} // namespace platform
