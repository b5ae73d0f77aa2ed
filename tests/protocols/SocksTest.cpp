// The SOCKS client's requests and reply reading, byte for byte.
#include "protocols/Socks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// Plays the proxy's side of a SOCKS exchange by hand, with no socket: a test builds a client for
// one target, takes its first request and then feeds it the proxy's answers as bytes. The state
// variable belongs to the test; FirstRequest sets it and Receive moves it on, so FirstRequest must
// run before the first Feed. The tests then compare the bytes to send, the step, the count
// consumed and the refusal. The target's port is a separate constructor argument, so the address
// helpers leave the port field zero.
sockaddr_storage V4(const char *text)
{
    sockaddr_storage ss{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin->sin_addr);
    return ss;
}

// The text must be a valid IPv6 literal, since the result of inet_pton is not looked at.
sockaddr_storage V6(const char *text)
{
    sockaddr_storage ss{};
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &sin6->sin6_addr);
    return ss;
}

// fromHex skips characters that are not hex digits, so the spaces in the literals merely group
// fields: "01 03 616263" is five bytes.
QByteArray Hex(const char *hex) { return QByteArray::fromHex(hex); }

// What one Receive call gave back. consumed may be less than the number of bytes fed, when data
// for the session follows the reply.
struct Fed {
    SocksClient::Step step;
    size_t consumed;
    QByteArray sent;
    SocksClient::Refusal refusal;
};

// The state carries over from call to call, so one exchange can be fed whole or in pieces.
Fed Feed(SocksClient &client, int32_t &state, const QByteArray &bytes)
{
    Fed f{};
    f.step = client.Receive(state, reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()),
                            f.consumed, f.sent, f.refusal);
    return f;
}

} // namespace

TEST(SocksClient, Socks5ConnectRequestForIPv4Target)
{
    SocksClient client(SocksClient::Version::Socks5, V4("192.0.2.7"), 22, "user", "pw");
    int32_t state = 0;
    // Version 5 and two offered methods: 00, no authentication, and 02, user name and password.
    EXPECT_EQ(client.FirstRequest(state), Hex("05020002"));
    EXPECT_EQ(state, SocksState::Socks5MethodVersion);
    // The proxy picks method 00, so the connect request has to follow at once, with no log-in step
    // between.
    const Fed f = Feed(client, state, Hex("0500"));
    EXPECT_EQ(f.step, SocksClient::Step::NeedMore);
    // Version, connect command, reserved byte, address type 1, the four address bytes, then port
    // 22 as 0016 in network order.
    EXPECT_EQ(f.sent, Hex("050100 01 C0000207 0016"));
    EXPECT_EQ(state, SocksState::Socks5ReplyVersion);
}

TEST(SocksClient, Socks5UserNameAndPasswordStep)
{
    SocksClient client(SocksClient::Version::Socks5, V4("10.0.0.1"), 23, "abc", "xy");
    int32_t state = 0;
    client.FirstRequest(state);
    Fed f = Feed(client, state, Hex("0502"));
    // The log-in message has its own version, 01. Each field follows its length: 3 for "abc", 2
    // for "xy".
    EXPECT_EQ(f.sent, Hex("01 03 616263 02 7879"));
    EXPECT_EQ(state, SocksState::AuthVersion);
    // Status 00 accepts the log-in, and the connect request goes out after that.
    f = Feed(client, state, Hex("0100"));
    EXPECT_EQ(f.sent, Hex("050100010A0000010017"));
}

TEST(SocksClient, GrantEndsExactlyAtLastByteAndHandsOnTheRest)
{
    struct Case {
        const char *name;
        QByteArray reply; // after the connect request went out
        // Four header bytes, the address and two port bytes: 4+4+2 = 10, 4+16+2 = 22, and for
        // "host" with its length byte 4+1+4+2 = 11.
        int replyLength;
    } cases[] = {
        {"IPv4 bound address", Hex("05000001 01020304 0050"), 10},
        {"IPv6 bound address", Hex("05000004 00000000000000000000000000000001 0050"), 22},
        {"name bound address", Hex("05000003 04 686f7374 0050"), 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SocksClient client(SocksClient::Version::Socks5, V4("10.0.0.1"), 23, "", "");
        int32_t state = 0;
        client.FirstRequest(state);
        Feed(client, state, Hex("0500"));
        // The target's first bytes arrive in the same read as the reply.
        const Fed f = Feed(client, state, c.reply + "SSH-2.0-x\r\n");
        EXPECT_EQ(f.step, SocksClient::Step::Done);
        // Counting one byte too many would swallow the "S" of the target's greeting; one too few
        // would put a reply byte into the session.
        EXPECT_EQ(int(f.consumed), c.replyLength);
    }
}

TEST(SocksClient, Socks4RequestAndGrant)
{
    SocksClient client(SocksClient::Version::Socks4, V4("192.0.2.7"), 22, "", "");
    int32_t state = 0;
    const QByteArray request = client.FirstRequest(state);
    // SOCKS4 puts the port before the address. The empty user name is just its closing zero, hence
    // 1+1+2+4+1 = 9 bytes.
    EXPECT_EQ(request, Hex("04 01 0016 C0000207 00"));
    EXPECT_EQ(request.size(), 9);
    EXPECT_EQ(state, SocksState::Socks4Version);
    // Byte by byte: the exchange ends exactly at the reply's eighth byte.
    const QByteArray reply = Hex("005A 0016 C0000207");
    for (int i = 0; i < reply.size(); ++i) {
        const Fed f = Feed(client, state, reply.mid(i, 1));
        EXPECT_EQ(f.step, i + 1 == reply.size() ? SocksClient::Step::Done : SocksClient::Step::NeedMore) << i;
    }
}

TEST(SocksClient, RefusalsCarryTheirMessages)
{
    struct Case {
        SocksClient::Version version;
        QByteArray replies;
        const char *caption;
    } cases[] = {
        {SocksClient::Version::Socks4, Hex("005B"), "Corvantel - SOCKS request failed"},
        {SocksClient::Version::Socks4, Hex("005C"), "Corvantel - SOCKS cannot connect to identd"},
        {SocksClient::Version::Socks4, Hex("005D"), "Corvantel - Wrong username"},
        // Codes the protocol does not define never count as a grant.
        {SocksClient::Version::Socks4, Hex("0000"), "Corvantel - SOCKS request failed"},
        {SocksClient::Version::Socks5, Hex("05FF"), "Authentication failed - Corvantel"},
        {SocksClient::Version::Socks5, Hex("0501"), "Authentication failed - Corvantel"},
        {SocksClient::Version::Socks5, Hex("0502 0101"), "Invalid SOCKS username/password - Corvantel"},
        {SocksClient::Version::Socks5, Hex("0500 0501"), "SOCKS failure - Corvantel"},
        {SocksClient::Version::Socks5, Hex("0500 0502"), "SOCKS connection forbidden - Corvantel"},
        {SocksClient::Version::Socks5, Hex("0500 0505"), "SOCKS connection failure - Corvantel"},
        {SocksClient::Version::Socks5, Hex("0500 0509"), "SOCKS failure - Corvantel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.replies.toHex().constData());
        SocksClient client(c.version, V4("10.0.0.1"), 23, "u", "p");
        int32_t state = 0;
        client.FirstRequest(state);
        // Both answers of a case such as "0502 0101" come in one call, so Receive must change
        // state within it. The SOCKS4 cases hold two of the reply's eight bytes, so the refusal
        // must not wait for the rest.
        const Fed f = Feed(client, state, c.replies);
        EXPECT_EQ(f.step, SocksClient::Step::Refused);
        EXPECT_EQ(f.refusal.caption, QString(c.caption));
        EXPECT_FALSE(f.refusal.text.isEmpty());
    }
}

TEST(SocksClient, Socks4CannotReachIPv6)
{
    // A SOCKS4 request has room for a four-byte address only.
    EXPECT_FALSE(SocksClient(SocksClient::Version::Socks4, V6("::1"), 22, "", "").TargetUsable());
    EXPECT_TRUE(SocksClient(SocksClient::Version::Socks5, V6("::1"), 22, "", "").TargetUsable());
    SocksClient client(SocksClient::Version::Socks5, V6("2001:db8::1"), 22, "", "");
    int32_t state = 0;
    client.FirstRequest(state);
    const Fed f = Feed(client, state, Hex("0500"));
    EXPECT_EQ(f.sent, Hex("05010004 20010db8000000000000000000000001 0016"));
}

TEST(SocksClient, LongCredentialsAreCutToTheFieldLimit)
{
    SocksClient client(SocksClient::Version::Socks5, V4("10.0.0.1"), 23, QByteArray(300, 'u'), QByteArray(2, 'p'));
    int32_t state = 0;
    client.FirstRequest(state);
    const Fed f = Feed(client, state, Hex("0502"));
    // Version, name length, 255 name bytes, password length and two password bytes. The length
    // field is one byte, so 300 cannot be expressed.
    ASSERT_EQ(f.sent.size(), 1 + 1 + 255 + 1 + 2);
    // The cast matters where char is signed: there the byte FF would compare as -1.
    EXPECT_EQ(uint8_t(f.sent[1]), 255);
}
