/*
 * Opens the listening TCP socket of a local forward and vets the first bytes of a forwarded X11
 * connection. The listener binds to loopback unless a registry value opens it to all addresses,
 * and the port it really got is handed back. The X11 check answers Incomplete until the whole
 * set-up has been collected, then compares its cookie with the fake one and rebuilds the set-up
 * around the display's own cookie. Nothing is remembered here between calls; the collected bytes
 * stay with the caller.
 */
#include "protocols/Sshforward.h"

#include "core/Protocol.h"
#include "core/Socketholder.h"
#include "platform/Registry.h"
#include "platform/Xauthority.h"
#include "protocols/Sshoptions.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

constexpr int ListenBacklog = 4;

uint16_t Read16(const char *p, bool bigEndian)
{
    const auto a = uint8_t(p[0]), b = uint8_t(p[1]);
    return bigEndian ? uint16_t((a << 8) | b) : uint16_t((b << 8) | a);
}

void Put16(char *p, uint16_t value, bool bigEndian)
{
    p[bigEndian ? 0 : 1] = char(value >> 8);
    p[bigEndian ? 1 : 0] = char(value & 0xFF);
}

constexpr uint32_t Pad4(uint32_t n) { return (n + 3) & ~3u; }

} // namespace

bool ForwardBindAnyAddress()
{
    const auto value = platform::Registry::CurrentUser().ReadDWord(SSHRegistryKey, "ForwardBindAnyAddress");
    return value && *value != 0;
}

platform::SOCKET OpenForwardListener(SocketHolder &holder, Protocol *engine, uint16_t port, int socketType,
                                     uint16_t &boundPort)
{
    const platform::SOCKET listener = platform::Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == platform::INVALID_SOCKET)
        return platform::INVALID_SOCKET;
    // Lets the port be bound again while old connections on it linger in TIME_WAIT. The result is
    // ignored because the socket works without it.
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ForwardBindAnyAddress() ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The first failing step ends the chain, and one cleanup serves them all. getsockname comes
    // last and overwrites address, because for port 0 the system picks the number.
    if (platform::Bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        !holder.AddSocket(listener, engine, true, true, ProtocolKind::KeepKind) ||
        !holder.AsyncSelect(listener, socketType, SocketEvents::Listening) ||
        platform::Listen(listener, ListenBacklog) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        holder.PurgeClosed(listener);
        platform::CloseSocket(listener);
        return platform::INVALID_SOCKET;
    }
    boundPort = ntohs(address.sin_port);
    return listener;
}

X11SetupCheck CheckX11Setup(QByteArray &held, const QByteArray &fakeCookie, QByteArray &forward)
{
    // An alias, not a copy: clearing held empties setup too, so out must be complete before that.
    const QByteArray &setup = held;
    if (setup.size() < 12)
        return X11SetupCheck::Incomplete;
    const char order = setup[0];
    if (order != 0x42 && order != 0x6C)
        return X11SetupCheck::Refused;
    const bool bigEndian = order == 0x42;
    const uint32_t nameLength = Read16(setup.constData() + 6, bigEndian);
    const uint32_t dataLength = Read16(setup.constData() + 8, bigEndian);
    // An 18-byte name and a 16-byte cookie give 12 + 20 + 16 = 48. Both lengths are 16-bit, so the
    // sum cannot overflow.
    const uint32_t total = 12 + Pad4(nameLength) + Pad4(dataLength);
    if (uint32_t(setup.size()) < total)
        return X11SetupCheck::Incomplete;
    const QByteArray name = setup.mid(12, nameLength);
    const QByteArray cookie = setup.mid(12 + qsizetype(Pad4(nameLength)), dataLength);
    // The sizes are compared first because CRYPTO_memcmp reads the same count from both sides; its
    // running time does not depend on where the bytes differ.
    const bool genuine = name == "MIT-MAGIC-COOKIE-1" && !fakeCookie.isEmpty() && cookie.size() == fakeCookie.size() &&
                         CRYPTO_memcmp(cookie.constData(), fakeCookie.constData(), size_t(cookie.size())) == 0;
    if (!genuine)
        return X11SetupCheck::Refused;
    // The X server wants its own cookie; without one, no authorisation.
    const QByteArray real = platform::LocalX11Cookie();
    QByteArray out = setup.left(12);
    const QByteArray realName = real.isEmpty() ? QByteArray() : QByteArray("MIT-MAGIC-COOKIE-1");
    Put16(out.data() + 6, uint16_t(realName.size()), bigEndian);
    Put16(out.data() + 8, uint16_t(real.size()), bigEndian);
    out += realName + QByteArray(int(Pad4(uint32_t(realName.size())) - realName.size()), '\0');
    out += real + QByteArray(int(Pad4(uint32_t(real.size())) - real.size()), '\0');
    out += setup.mid(total);
    held.clear();
    forward = out;
    return X11SetupCheck::Accepted;
}
