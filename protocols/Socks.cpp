/*
 * Works out the client's side of a SOCKS 4 or 5 handshake without touching a socket: requests are
 * returned as bytes and replies are fed in. FirstRequest sets the caller's state, and Receive
 * advances it byte by byte, so a reply may arrive split at any point. In SOCKS 5 the proxy's
 * choice of method decides whether a log-in precedes the connect request. The progress through the
 * bound address is kept in the object, so the same SocksClient must see the whole reply.
 */
#include "protocols/Socks.h"

#include <netinet/in.h>

#include <cstring>

namespace {

// High byte first, as the protocol wants it: port 8080 goes out as 0x1F 0x90.
void AppendPort(QByteArray &out, uint16_t port)
{
    out.append(char(port >> 8));
    out.append(char(port & 0xFF));
}

// RFC 1929 gives each field one length byte.
QByteArray Limited(const QByteArray &field) { return field.left(255); }

SocksClient::Refusal Socks4Refusal(uint8_t code)
{
    switch (code) {
    case 92:
        return {"The request to the SOCKS server was rejected because the SOCKS server cannot connect to the "
                "identd on this machine.",
                "Corvantel - SOCKS cannot connect to identd"};
    case 93:
        return {"The request to the SOCKS server was rejected because Corvantel and the identd report "
                "different user IDs.",
                "Corvantel - Wrong username"};
    default:
        // 91, and any code the protocol does not define: only 90 grants.
        return {"The request to the SOCKS server was rejected, or failed.", "Corvantel - SOCKS request failed"};
    }
}

SocksClient::Refusal Socks5Refusal(uint8_t code)
{
    static const char *const texts[] = {
        "General SOCKS server failure.",
        "SOCKS connection failed: Connection not allowed by ruleset",
        "SOCKS connection failed: Network unreachable",
        "SOCKS connection failed: Host unreachable",
        "SOCKS connection failed: Connection refused by remote host",
        "SOCKS connection failed: TTL expired",
        "SOCKS connection failed: Command not supported",
        "SOCKS connection failed: Address type not supported",
    };
    // Codes above 8 are not defined and cannot mean success: the general failure.
    if (code < 1 || code > 8)
        code = 1;
    const char *caption = code == 1   ? "SOCKS failure - Corvantel"
                          : code == 2 ? "SOCKS connection forbidden - Corvantel"
                                      : "SOCKS connection failure - Corvantel";
    // The table starts at code 1: code 5 picks texts[4], the refused connection, and code 9 has
    // become 1 above.
    return {texts[code - 1], caption};
}

} // namespace

SocksClient::SocksClient(Version version, const sockaddr_storage &target, uint16_t port, QByteArray userName,
                         QByteArray password)
    : version(version), target(target), port(port), userName(std::move(userName)), password(std::move(password))
{
}

// To be asked before FirstRequest, which for SOCKS 4 reads the target as an IPv4 address without
// looking at its family.
bool SocksClient::TargetUsable() const
{
    return target.ss_family == AF_INET || (version == Version::Socks5 && target.ss_family == AF_INET6);
}

QByteArray SocksClient::FirstRequest(int32_t &state) const
{
    QByteArray out;
    if (version == Version::Socks4) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(&target);
        out.append(char(4));
        out.append(char(1));
        AppendPort(out, port);
        out.append(reinterpret_cast<const char *>(&sin->sin_addr), 4); // already network order
        // SOCKS 4 sends no length for the user name; the zero byte after it ends the field.
        out.append(userName);
        out.append(char(0));
        state = SocksState::Socks4Version;
    } else {
        // Version 5 and two offered methods: 0 for no log-in, 2 for user name and password. The
        // length is given because the text contains a zero byte.
        out.append("\x05\x02\x00\x02", 4);
        state = SocksState::Socks5MethodVersion;
    }
    return out;
}

QByteArray SocksClient::ConnectRequest() const
{
    QByteArray out("\x05\x01\x00", 3);
    if (target.ss_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&target);
        out.append(char(4));
        out.append(reinterpret_cast<const char *>(&sin6->sin6_addr), 16);
    } else {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(&target);
        out.append(char(1));
        out.append(reinterpret_cast<const char *>(&sin->sin_addr), 4);
    }
    // This is the constructor's port; the one inside target is not used.
    AppendPort(out, port);
    return out;
}

QByteArray SocksClient::AuthRequest() const
{
    // Cut before the sizes are taken, so that length byte and text agree: a 300-byte name goes out
    // as 255 and its first 255 bytes.
    const QByteArray user = Limited(userName);
    const QByteArray pass = Limited(password);
    QByteArray out;
    out.append(char(1));
    out.append(char(user.size()));
    out.append(user);
    out.append(char(pass.size()));
    out.append(pass);
    return out;
}

// Stops as soon as the outcome is known. If a 10-byte IPv4 grant and 20 further bytes come in one
// read, consumed ends at 10 and the caller passes on the rest.
SocksClient::Step SocksClient::Receive(int32_t &state, const uint8_t *data, size_t length, size_t &consumed,
                                       QByteArray &send, Refusal &refusal)
{
    consumed = 0;
    while (consumed < length) {
        const uint8_t byte = data[consumed++];
        switch (state) {
        case SocksState::Socks4Version:
            state = SocksState::Socks4Result;
            break;
        case SocksState::Socks4Result:
            if (byte != 90) {
                refusal = Socks4Refusal(byte);
                return Step::Refused;
            }
            skip = 6; // port and address of the granted connection
            state = SocksState::Skip;
            break;
        case SocksState::Skip:
            // For SOCKS 4 bound is None, so counting starts at once. After a SOCKS 5 grant the
            // reserved byte and the address type come first, since only the type tells how much
            // follows.
            if (bound == Bound::Reserved) {
                bound = Bound::AddressType;
            } else if (bound == Bound::AddressType) {
                // The bound address has the length its type gives, then the port.
                if (byte == 3) {
                    bound = Bound::NameLength;
                } else {
                    bound = Bound::None;
                    // The 2 is the port. Type 4 leaves 18 bytes to pass over; a type other than 3
                    // or 4 is read as IPv4 and leaves 6.
                    skip = (byte == 4 ? 16 : 4) + 2;
                }
            } else if (bound == Bound::NameLength) {
                bound = Bound::None;
                skip = uint32_t(byte) + 2;
            } else {
                if (skip > 0)
                    --skip;
                // Done must come with the reply's last byte, not on the one after it: the target
                // may stay silent until spoken to. The state remains Skip, so the caller has to
                // set the next one.
                if (skip == 0)
                    return Step::Done;
            }
            break;
        case SocksState::Socks5MethodVersion:
            state = SocksState::Socks5Method;
            break;
        case SocksState::Socks5Method:
            if (byte == 0) {
                // The request is only appended here and the step is usually NeedMore, so the
                // caller has to look at send even when no outcome is reported.
                send.append(ConnectRequest());
                state = SocksState::Socks5ReplyVersion;
            } else if (byte == 2) {
                send.append(AuthRequest());
                state = SocksState::AuthVersion;
            } else {
                // 255, or a method this client never offered.
                refusal = {"Corvantel was unable to authenticate itself with the SOCKS server.",
                           "Authentication failed - Corvantel"};
                return Step::Refused;
            }
            break;
        case SocksState::AuthVersion:
            state = SocksState::AuthStatus;
            break;
        case SocksState::AuthStatus:
            if (byte != 0) {
                refusal = {"The SOCKS server refused the supplied username and password.",
                           "Invalid SOCKS username/password - Corvantel"};
                return Step::Refused;
            }
            // After a log-in the connect request waits for this status; without one it went out at
            // the method reply.
            send.append(ConnectRequest());
            state = SocksState::Socks5ReplyVersion;
            break;
        case SocksState::Socks5ReplyVersion:
            state = SocksState::Socks5ReplyCode;
            break;
        case SocksState::Socks5ReplyCode:
            if (byte != 0) {
                refusal = Socks5Refusal(byte);
                return Step::Refused;
            }
            bound = Bound::Reserved;
            state = SocksState::Skip;
            break;
        default:
            // Not in a proxy state: nothing here is ours.
            --consumed;
            // The byte was counted when it was read, so it is given back and consumed points at it
            // again.
            return Step::Done;
        }
    }
    return Step::NeedMore;
}
