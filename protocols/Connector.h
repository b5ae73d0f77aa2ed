// How the Telnet engine and the SSH front end reach their host: the host is
// looked up, then either connected to directly or, when the options name a
// SOCKS server, that server is looked up, connected to and asked for the
// host. Whether a proxy is used, and which one with which credentials, is
// decided once when the connection starts: options saved while it is being
// made apply to the next connection only. The whole SOCKS exchange is the
// connector's: the engine hands it the proxy's bytes and goes on with its own
// protocol once the connector says the target is there.
#pragma once

#include "platform/Sockets.h"
#include "protocols/Socks.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <sys/socket.h>

class Protocol;
class SocketHolder;

class Connector {
public:
    struct Setup {
        int32_t kind;       // ProtocolKind of the engine
        int socketType;     // SocketType of its main socket
        // TCP keep-alive whatever the profile says; otherwise only when the
        // profile sends keep-alives.
        bool keepAliveAlways;
        // Shown when a SOCKS 4 proxy is to reach an IPv6 address: each
        // engine words it its own way.
        const char *socks4IPv6Text;
    };

    // The proxy choice of one connection.
    struct Proxy {
        bool used = false;
        SocksClient::Version version = SocksClient::Version::Socks5;
        QString host;
        uint16_t port = 0;
        QByteArray userName; // wire form
        QByteArray password; // wire form
    };

    // `send` puts bytes on the engine's main socket (the proxy's requests).
    Connector(Protocol &engine, Setup setup, std::function<void(const QByteArray &)> send);

    // Decides the proxy from the options and the profile and looks up the
    // profile's host.
    void Start();
    // A lookup answered (the engine's Connect). The first answer of a
    // proxied connection is the target: it is kept and the proxy is looked
    // up. Otherwise the main socket is made and its connect started; the
    // socket, or INVALID_SOCKET when there is none (yet).
    platform::SOCKET Connect(const addrinfo *addresses);

    enum class Opened {
        Direct,        // no proxy: the host is there
        ProxyExchange, // the proxy's first request is sent
        Unusable,      // the proxy cannot reach this target; the user was told
    };
    // The main socket connected. With a proxy, the exchange starts: the
    // first request goes out and `state` becomes the state its first reply
    // is read in (10 to 18).
    Opened OnConnected(int32_t &state);

    enum class Through {
        NeedMore,  // every byte was the proxy's; its reply goes on
        Connected, // the proxy connected the target
        Refused,   // the proxy refused; the user was told, the proxy closes
        Failed,    // no exchange is under way (it ended before)
    };
    // Reply bytes of the proxy, read in the engine's state. The requests the
    // exchange asks for go out at once; a refusal is shown with the proxy's
    // text and the exclamation icon. With Connected, the first `consumed`
    // bytes were the proxy's and the rest of the read is already the
    // target's: the engine goes on with them.
    Through Exchange(int32_t &state, const uint8_t *data, size_t length, size_t &consumed);
    // Whether a proxy exchange is under way.
    bool Exchanging() const { return socks != nullptr; }
    void End() { socks.reset(); }

    const Proxy &ProxyChoice() const { return proxy; }
    // The address connected to: the proxy's until the exchange starts, the
    // host's (at the profile's port) from then on; null before a connect.
    const sockaddr_storage *Peer() const { return havePeer ? &peer : nullptr; }

private:
    SocketHolder *Holder() const;
    void Decide();

    Protocol &engine;
    Setup setup;
    std::function<void(const QByteArray &)> send;
    bool decided = false;
    Proxy proxy;
    sockaddr_storage target{};
    bool haveTarget = false;
    sockaddr_storage peer{};
    bool havePeer = false;
    std::unique_ptr<SocksClient> socks;
};
