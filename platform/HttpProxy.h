// The web proxy of the user's environment: http_proxy (or HTTP_PROXY) as
// "[http://][user:password@]host[:port][/]", unless no_proxy (or NO_PROXY)
// names the server. Programs on this platform take their proxy from there.
#pragma once

#include <QString>

namespace platform {

struct HttpProxy {
    bool enabled = false;
    QString host;
    quint16 port = 0;
};

// The proxy for requests to `serverHost`. A setting without a port gives
// `defaultPort`; one whose port is not a number gives `badPort`, or no proxy
// when that is 0.
HttpProxy ReadHttpProxy(const QString &serverHost, quint16 defaultPort, quint16 badPort = 0);

// The host and port of "[scheme://][user[:password]@]host[:port][/...]";
// `port` is left alone when the text has none. False without a host, or
// with a port that is not a number from 1 to 65535 (unless `badPort` is not
// 0, which is then taken).
bool SplitHostPort(QString text, QString &host, quint16 &port, quint16 badPort = 0);

// no_proxy: a comma list of host names or domain suffixes; "*" means all.
bool SkipsProxy(const QString &noProxy, const QString &host);

} // namespace platform
