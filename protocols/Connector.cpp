#include "protocols/Connector.h"

#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Protocol.h"
#include "core/Socketholder.h"
#include "core/Util.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

using namespace platform;

Connector::Connector(Protocol &engine, Setup setup, std::function<void(const QByteArray &)> send)
    : engine(engine), setup(setup), send(std::move(send))
{
}

SocketHolder *Connector::Holder() const
{
    return engine.interactor ? engine.interactor->GetSocketDispatcher() : nullptr;
}

void Connector::Decide()
{
    if (decided)
        return;
    decided = true;
    const Options &options = Options::Get();
    const _conprofile *profile = engine.profile;
    proxy.used = (options.ProxyOption == ProxyOptions::Socks4 || options.ProxyOption == ProxyOptions::Socks5) &&
                 !(profile && (profile->flags & ProfileFlag::NoSocks));
    if (!proxy.used)
        return;
    proxy.version =
        options.ProxyOption == ProxyOptions::Socks4 ? SocksClient::Version::Socks4 : SocksClient::Version::Socks5;
    proxy.host = options.SocksProxy;
    proxy.port = uint16_t(options.SocksPort);
    proxy.userName = ToCString(options.SocksUsername, profile);
    proxy.password = ToCString(options.SocksPassword, profile);
}

void Connector::Start()
{
    Decide();
    const _conprofile *profile = engine.profile;
    if (!profile)
        return;
    if (engine.interactor)
        engine.interactor->SetStatusText(QStringLiteral("Resolving host '%1'...").arg(profile->host));
    if (SocketHolder *holder = Holder())
        holder->LookupHost(&engine, setup.kind, uint16_t(profile->port), profile->host.toUtf8(), holder->NextId(),
                           false);
}

SOCKET Connector::Connect(const addrinfo *addresses)
{
    SocketHolder *holder = Holder();
    const _conprofile *profile = engine.profile;
    if (!holder || !profile)
        return INVALID_SOCKET;
    Decide();
    if (proxy.used && !haveTarget) {
        // The target is resolved here, never by the proxy.
        if (!CopyAddress(target, addresses))
            return INVALID_SOCKET;
        haveTarget = true;
        if (engine.interactor)
            engine.interactor->SetStatusText(QStringLiteral("Resolving host '%1'...").arg(proxy.host));
        holder->LookupHost(&engine, setup.kind, proxy.port, proxy.host.toUtf8(), holder->NextId(), false);
        return INVALID_SOCKET;
    }

    sockaddr_storage address;
    if (!CopyAddress(address, addresses))
        return INVALID_SOCKET;
    SetAddressPort(address, proxy.used ? proxy.port : uint16_t(profile->port));
    peer = address;
    havePeer = true;
    if (engine.interactor)
        engine.interactor->SetStatusText(
            QStringLiteral("Connecting to '%1 (%2)'...").arg(profile->host, AddressToString(address)));

    const SOCKET sock = OpenMainSocket(*holder, &engine, address, setup.kind, setup.socketType);
    if (sock == INVALID_SOCKET)
        return sock;
    const int on = 1;
    if (setup.keepAliveAlways || profile->keepalives != 0)
        setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(sock, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    if (profile->flags & ProfileFlag::DisableNagle)
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return sock;
}

Connector::Opened Connector::OnConnected(int32_t &state)
{
    if (!proxy.used || !haveTarget || !engine.profile)
        return Opened::Direct;
    const uint16_t port = uint16_t(engine.profile->port);
    socks = std::make_unique<SocksClient>(proxy.version, target, port, proxy.userName, proxy.password);
    if (!socks->TargetUsable()) {
        socks.reset();
        if (engine.interactor)
            engine.interactor->MessageBox(QString::fromLatin1(setup.socks4IPv6Text),
                                          QString::fromLatin1(SocksClient::Socks4OnlyIPv4Caption), MB::IconError);
        return Opened::Unusable;
    }
    // From here on the connection is reported as one to the target.
    peer = target;
    SetAddressPort(peer, port);
    havePeer = true;
    const QByteArray request = socks->FirstRequest(state);
    if (send && !request.isEmpty())
        send(request);
    return Opened::ProxyExchange;
}

Connector::Through Connector::Exchange(int32_t &state, const uint8_t *data, size_t length, size_t &consumed)
{
    consumed = 0;
    while (socks) {
        size_t taken = 0;
        QByteArray request;
        SocksClient::Refusal refusal;
        const SocksClient::Step step = socks->Receive(state, data + consumed, length - consumed, taken, request,
                                                      refusal);
        consumed += taken;
        if (send && !request.isEmpty())
            send(request);
        switch (step) {
        case SocksClient::Step::NeedMore:
            if (consumed >= length)
                return Through::NeedMore;
            break;
        case SocksClient::Step::Done:
            socks.reset();
            return Through::Connected;
        case SocksClient::Step::Refused:
            // The message box lets other events run: the exchange is over
            // before it opens.
            socks.reset();
            if (engine.interactor)
                engine.interactor->MessageBox(refusal.text, refusal.caption, MB::IconWarning);
            return Through::Refused;
        }
    }
    return Through::Failed;
}
