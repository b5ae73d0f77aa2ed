// The client side of a SOCKS 4 or SOCKS 5 exchange, run by the connector of
// the Telnet engine and the SSH front end. The engine owns the state value (10 to 18
// while the proxy exchange runs); this class only reads the replies, builds
// the requests and says what to show when the proxy refuses.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace SocksState {
enum : int32_t {
    Socks4Version = 10,
    Socks4Result = 11,
    Skip = 12,
    Socks5MethodVersion = 13,
    Socks5Method = 14,
    AuthVersion = 15,
    AuthStatus = 16,
    Socks5ReplyVersion = 17,
    Socks5ReplyCode = 18,
};
} // namespace SocksState

inline bool IsSocksState(int32_t state) { return state >= SocksState::Socks4Version && state <= SocksState::Socks5ReplyCode; }

class SocksClient {
public:
    enum class Version { Socks4 = 1, Socks5 = 2 };

    // User name and password are already in their wire form (ToCString).
    SocksClient(Version version, const sockaddr_storage &target, uint16_t port, QByteArray userName,
                QByteArray password);

    // A SOCKS 4 proxy cannot reach an IPv6 target.
    bool TargetUsable() const;

    // The first request, sent when the connection to the proxy is made; sets
    // the state the reply is read in.
    QByteArray FirstRequest(int32_t &state) const;

    enum class Step {
        NeedMore, // every byte was taken; wait for the next read
        Done,     // the proxy connected the target; bytes from `consumed` on belong to the target
        Refused,  // show the message; the proxy closes the connection
    };
    struct Refusal {
        QString text;
        QString caption;
    };

    // Takes reply bytes in the given state. `send` receives a request to send
    // now (it may be filled while more bytes are still to be read).
    Step Receive(int32_t &state, const uint8_t *data, size_t length, size_t &consumed, QByteArray &send,
                 Refusal &refusal);

    // The SSH front end's words when a SOCKS 4 proxy is to reach an IPv6
    // address (Telnet has shorter ones of its own).
    static constexpr const char *Socks4OnlyIPv4Text =
        "You've chosen to use a SOCKS proxy which supports SOCKS 4.  The host you are attempting to connect "
        "to has an IPv6 address.  SOCKS 4 only supports IPv4 addresses.  Contact your network administrator "
        "to resolve this issue.";
    static constexpr const char *Socks4OnlyIPv4Caption = "Host cannot be used with proxy - Corvantel";

private:
    QByteArray ConnectRequest() const;
    QByteArray AuthRequest() const;

    Version version;
    sockaddr_storage target{};
    uint16_t port;
    QByteArray userName;
    QByteArray password;
    uint32_t skip = 0;
    // Inside state 12 after a SOCKS 5 grant: the bound address is read by
    // its type, so that exactly the reply's bytes are passed over.
    enum class Bound { None, Reserved, AddressType, NameLength } bound = Bound::None;
};
