// The Telnet engine against a scripted server on loopback: option
// negotiation, window size and terminal type reports, keepalives, automatic
// log-in, the SOCKS hand-over and the local close.
#include "support/TelnetRig.h"

#include "platform/VirtualKeys.h"

#include <gtest/gtest.h>

#include <string>

using namespace cvtest;

namespace {

// Takes ints because a braced 255 would be a narrowing error where char is signed. Bytes are
// appended singly, so zeros are kept, where a string literal would end at the first one.
QByteArray B(std::initializer_list<int> bytes)
{
    QByteArray out;
    for (int b : bytes)
        out.append(char(b));
    return out;
}

// One engine with its own loopback server. The server is declared first: its port is needed for
// the profile, and it outlives the rig on destruction. Constructing a Session does not start the
// engine, so a test can still change the profile or the proxy settings before Start.
struct Session {
    FakeServer server;
    std::unique_ptr<TelnetRig> rig;
    explicit Session(int type = 2, const std::function<void(_conprofile *)> &setup = nullptr)
    {
        _conprofile *p = TelnetProfile(server.port, type);
        // Runs before the rig is built, so the engine is created with the changed profile.
        if (setup)
            setup(p);
        rig = std::make_unique<TelnetRig>(p);
    }
    Telnet &E() { return *rig->engine; }
    bool Open()
    {
        E().Start();
        // Ready means both ends: the server has taken the connection and the engine has finished
        // its own set-up.
        return WaitUntil([&] { return server.TryAccept() && E().IsReady(); });
    }
    // Sends bytes as the server and returns what the engine answered: the
    // first `want` bytes, or (want 0) whatever came within a short while.
    QByteArray Exchange(const QByteArray &bytes, int want = 0)
    {
        server.Write(bytes);
        // With a `want`, a surplus answer stays unread and shows up in the next exchange. A step
        // that expects silence must therefore use 0, which reads for a while and returns whatever
        // came.
        return want ? server.Read(5000, want) : server.Read(250);
    }
};

// Changes the process-wide proxy options for the length of a scope. The destructor puts them back
// even when a failed ASSERT leaves the test early, so later tests do not connect through a proxy
// that is gone. It has to exist before the engine is started.
class ProxyOptions_ {
public:
    ProxyOptions_(int32_t option, quint16 port, const QString &user = "default", const QString &password = QString())
    {
        Options &o = Options::Get();
        // The values are assigned by position, so their order must match the fields of `saved`:
        // option, proxy, port, user, password.
        saved = {o.ProxyOption, o.SocksProxy, o.SocksPort, o.SocksUsername, o.SocksPassword};
        o.ProxyOption = option;
        o.SocksProxy = "127.0.0.1";
        o.SocksPort = port;
        o.SocksUsername = user;
        o.SocksPassword = password;
    }
    ~ProxyOptions_()
    {
        Options &o = Options::Get();
        o.ProxyOption = saved.option;
        o.SocksProxy = saved.proxy;
        o.SocksPort = saved.port;
        o.SocksUsername = saved.user;
        o.SocksPassword = saved.password;
    }

private:
    struct {
        int32_t option;
        QString proxy;
        int32_t port;
        QString user, password;
    } saved;
};

} // namespace

TEST(Telnet, OptionNegotiationTable)
{
    // One connection, steps in order: later steps see the agreements of
    // earlier ones (an option already agreed is not answered again).
    Session s;
    ASSERT_TRUE(s.Open());
    // The bytes are those of the Telnet standard: 255 IAC, then 251 WILL, 252 WONT, 253 DO, 254
    // DONT, or 250 to open and 240 to close a subnegotiation. WILL is answered by DO or DONT, and
    // DO by WILL or WONT. The order of rows matters: TSPEED must be agreed before its SEND is
    // answered, and the DONT after it makes the same SEND go unanswered.
    struct Step {
        const char *what;
        QByteArray in;
        QByteArray out;
    } const steps[] = {
        {"WILL ECHO", B({255, 251, 1}), B({255, 253, 1})},
        {"WILL ECHO again", B({255, 251, 1}), QByteArray()},
        {"WILL SGA", B({255, 251, 3}), B({255, 253, 3})},
        {"WILL STATUS", B({255, 251, 5}), B({255, 253, 5})},
        {"WILL BINARY", B({255, 251, 0}), B({255, 254, 0})},
        {"WILL other", B({255, 251, 99}), B({255, 254, 99})},
        {"WONT never agreed", B({255, 252, 7}), QByteArray()},
        {"DO TTYPE", B({255, 253, 24}), B({255, 251, 24})},
        {"DO TTYPE again", B({255, 253, 24}), QByteArray()},
        {"DO TSPEED", B({255, 253, 32}), B({255, 251, 32})},
        {"DO BINARY", B({255, 253, 0}), B({255, 252, 0})},
        {"DO other", B({255, 253, 39}), B({255, 252, 39})},
        {"SB TSPEED SEND", B({255, 250, 32, 1, 255, 240}), B({255, 250, 32, 0}) + "256000,256000" + B({255, 240})},
        {"DONT agreed", B({255, 254, 32}), B({255, 252, 32})},
        {"DONT not agreed", B({255, 254, 50}), QByteArray()},
        {"SB TSPEED SEND after DONT", B({255, 250, 32, 1, 255, 240}), QByteArray()},
        {"DO NAWS", B({255, 253, 31}), B({255, 251, 31, 255, 250, 31, 0, 80, 0, 24, 255, 240})},
        {"commands without answer", B({255, 241, 255, 249, 255, 246}), QByteArray()},
    };
    // The expected length is also how much is read, so a row with an empty answer falls into the
    // timed read that would catch an unwanted reply. For DO NAWS that is 3 bytes of WILL and 9 of
    // size report.
    for (const Step &step : steps)
        EXPECT_EQ(s.Exchange(step.in, int(step.out.size())).toHex(' '), step.out.toHex(' ')) << step.what;
    // The flags left by the WILL ECHO, WILL SGA and DO NAWS rows.
    EXPECT_TRUE(s.E().stateflags & TelnetFlag::NoLocalEcho);
    EXPECT_TRUE(s.E().stateflags & TelnetFlag::SuppressGoAhead);
    EXPECT_TRUE(s.E().stateflags & TelnetFlag::WindowSizeAgreed);

    // WONT ECHO after the agreement: local echo again.
    EXPECT_EQ(s.Exchange(B({255, 252, 1}), 3).toHex(' '), B({255, 254, 1}).toHex(' '));
    EXPECT_FALSE(s.E().stateflags & TelnetFlag::NoLocalEcho);
    // The parser must be back between commands, or the next data byte would be taken as part of
    // one.
    EXPECT_EQ(s.E().state, TelnetState::Data);
}

TEST(Telnet, DataBytesAroundCommands)
{
    Session s;
    ASSERT_TRUE(s.Open());
    // IAC IAC is one data byte 255; an unknown subnegotiation is passed over
    // up to IAC SE; a stray byte after IAC does not swallow the data after it.
    s.server.Write(B({'a', 255, 255, 'b'}) + B({255, 250, 39, 1, 'x', 255, 255, 'y', 255, 240}) + "c" +
                   B({255, 7}) + "d");
    // The "d" is the last byte sent, so once it is on the screen everything before it has been
    // parsed.
    ASSERT_TRUE(WaitUntil([&] { return s.rig->Screen().endsWith("d"); }, 3000)) << s.rig->Screen().toStdString();
    const QString row = s.rig->Screen();
    // Only the doubled 255 survives, as one character. The x and y inside the subnegotiation and
    // the byte 7 after IAC leave no trace.
    EXPECT_EQ(row, QString("a") + QChar(0xFF) + "bcd");
    EXPECT_TRUE(s.E().NegotiationSeen());
}

TEST(Telnet, SubnegotiationsAreReadWholeAndAnsweredOnlyWhenAgreed)
{
    // Each case on a fresh connection, its bytes given whole and then one by
    // one (as split reads bring them); "end" follows as data.
    const QByteArray IAC_SE = B({255, 240});
    const QByteArray ttypeIs = B({255, 250, 24, 0}) + "xterm" + IAC_SE;
    const QByteArray tspeedIs = B({255, 250, 32, 0}) + "256000,256000" + IAC_SE;
    const QByteArray doBoth = B({255, 253, 24, 255, 253, 32});
    // An answer needs two things: the option agreed and a body of exactly the one byte 1, SEND.
    // More bytes, none, or a doubled IAC after it make the request a different one. The last row
    // checks that an over-long body does not spoil the next, valid request.
    struct Case {
        const char *what;
        QByteArray in;
        QByteArray answer;
    } const cases[] = {
        {"TTYPE SEND", doBoth + B({255, 250, 24, 1}) + IAC_SE, ttypeIs},
        {"TSPEED SEND", doBoth + B({255, 250, 32, 1}) + IAC_SE, tspeedIs},
        {"TTYPE SEND never agreed", B({255, 250, 24, 1}) + IAC_SE, QByteArray()},
        {"TSPEED SEND never agreed", B({255, 250, 32, 1}) + IAC_SE, QByteArray()},
        {"TTYPE SEND after DONT", doBoth + B({255, 254, 24, 255, 250, 24, 1}) + IAC_SE, QByteArray()},
        {"TTYPE IS with a name", doBoth + B({255, 250, 24, 0}) + "vt100" + IAC_SE, QByteArray()},
        {"TSPEED SEND with more", doBoth + B({255, 250, 32, 1}) + "9600" + IAC_SE, QByteArray()},
        {"TTYPE SEND then IAC IAC", doBoth + B({255, 250, 24, 1, 255, 255}) + IAC_SE, QByteArray()},
        {"TTYPE SEND with a command inside", doBoth + B({255, 250, 24, 1, 255, 241}) + IAC_SE, QByteArray()},
        {"TTYPE empty", doBoth + B({255, 250, 24}) + IAC_SE, QByteArray()},
        {"other option with IAC IAC", B({255, 250, 39, 1}) + "ab" + B({255, 255}) + "cd" + IAC_SE, QByteArray()},
        {"over-long TTYPE", doBoth + B({255, 250, 24, 1}) + QByteArray(1000, 'x') + IAC_SE, QByteArray()},
        {"over-long other", B({255, 250, 39}) + QByteArray(5000, 'y') + IAC_SE, QByteArray()},
        {"over-long then TTYPE SEND", doBoth + B({255, 250, 39}) + QByteArray(300, 'z') + IAC_SE +
                                          B({255, 250, 24, 1}) + IAC_SE,
         ttypeIs},
    };
    for (const Case &c : cases) {
        for (const bool split : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (split ? ", byte by byte" : ", whole"));
            // Agreements last as long as the connection, so a shared one would let "never agreed"
            // rows see the options of earlier rows.
            Session s;
            ASSERT_TRUE(s.Open());
            const QByteArray in = c.in + "end";
            // The bytes go straight into the parser and not through the socket, because TCP could
            // join or split them in its own way.
            if (split)
                for (const char b : in)
                    s.E().ProcessBytes(reinterpret_cast<const uint8_t *>(&b), 1);
            else
                s.E().ProcessBytes(reinterpret_cast<const uint8_t *>(in.constData()), size_t(in.size()));
            // Exactly "end" shows that the parser found the true end of each subnegotiation:
            // stopping early would put body bytes on the screen, stopping late would swallow the
            // text.
            EXPECT_EQ(s.rig->Screen().toStdString(), "end");
            EXPECT_EQ(s.E().state, TelnetState::Data);
            // Whatever the engine answers it has sent by now; the agreements
            // come first.
            QByteArray answered = s.server.Read(150);
            // The expected answers leave out the agreements, so these are checked and cut off
            // first, in the order sent: two WILL replies of 3 bytes, then the WONT where the input
            // takes TTYPE back.
            if (c.in.startsWith(doBoth)) {
                EXPECT_EQ(answered.left(6).toHex(' '), B({255, 251, 24, 255, 251, 32}).toHex(' '));
                answered.remove(0, 6);
            }
            if (c.in.contains(B({255, 254, 24}))) {
                EXPECT_EQ(answered.left(3).toHex(' '), B({255, 252, 24}).toHex(' '));
                answered.remove(0, 3);
            }
            EXPECT_EQ(Escaped(answered).toStdString(), Escaped(c.answer).toStdString());
        }
    }
}

TEST(Telnet, WindowSizeReports)
{
    Session s;
    ASSERT_TRUE(s.Open());
    // Raw TCP so far: the terminal resizes freely and nothing is sent.
    s.E().SetTerminalSize(100 * 8, 30 * 16);
    // A cell is 8 by 16 pixels here, so 800 by 480 pixels make 100 columns and 30 rows.
    EXPECT_EQ(s.E().emulator->GetColumns(), 100);
    EXPECT_TRUE(s.server.Read(150).isEmpty());

    // Negotiation seen without NAWS: the size waits, the terminal keeps its own.
    s.Exchange(B({255, 251, 3}), 3);
    // 256 columns are chosen because they need both bytes of the value, 1 and 0; a report built as
    // a zero-terminated string would lose the second.
    s.E().SetTerminalSize(256 * 8, 24 * 16);
    EXPECT_EQ(s.E().emulator->GetColumns(), 100);
    EXPECT_TRUE(s.E().HasPendingSize());
    int w = 256 * 8, h = 24 * 16, cols = 0, rows = 0;
    // While a size is pending, the conversion gives the terminal's present 100 columns and not the
    // 2048 / 8 = 256 that the pixels would allow.
    s.E().PixelsToCells(w, h, cols, rows);
    EXPECT_EQ(cols, 100);

    // NAWS agreed: the pending size is applied and reported once, after WILL;
    // both bytes of each value are sent, zero bytes included.
    EXPECT_EQ(s.Exchange(B({255, 253, 31}), 12).toHex(' '),
              B({255, 251, 31, 255, 250, 31, 1, 0, 0, 24, 255, 240}).toHex(' '));
    EXPECT_EQ(s.E().emulator->GetColumns(), 256);

    // A value byte of 255 is doubled.
    s.E().SetTerminalSize(255 * 8, 24 * 16);
    // One byte longer than the usual 9: the width 255 goes out as 0, 255, 255, since a single 255
    // would read as the start of a command.
    EXPECT_EQ(s.server.Read(5000, 10).toHex(' '), B({255, 250, 31, 0, 255, 255, 0, 24, 255, 240}).toHex(' '));
}

TEST(Telnet, TerminalTypeCycleKeepsTheScreen)
{
    Session s(2);
    ASSERT_TRUE(s.Open());
    s.Exchange(B({255, 253, 24}), 3);
    s.server.Write("kept text");
    // The text has to be on the screen before the type changes, or the test could not tell whether
    // the swap kept it.
    ASSERT_TRUE(WaitUntil([&] { return s.rig->Screen() == "kept text"; }, 3000));
    const QByteArray send = B({255, 250, 24, 1, 255, 240});
    // The three names used with it have five letters, so each reply is 4 + 5 + 2 = 11 bytes.
    auto is = [](const char *name) { return B({255, 250, 24, 0}) + name + B({255, 240}); };
    // The first request names the type in use and leaves the emulator as it is; the second moves
    // on to "linux" and swaps the emulator from type 2 to 0.
    EXPECT_EQ(s.Exchange(send, 11), is("xterm"));
    EXPECT_EQ(s.E().EmulatorType(), 2);
    EXPECT_EQ(s.Exchange(send, 11), is("linux"));
    EXPECT_EQ(s.E().EmulatorType(), 0);
    EXPECT_EQ(s.rig->Screen(), "kept text");
    // "kept text" is nine characters and columns count from 0, so the cursor must still stand
    // right behind it.
    EXPECT_EQ(s.E().emulator->GetCursorColumn(), 9);
    EXPECT_EQ(s.Exchange(send, 11), is("vt100"));
    // The last name is given twice, which is how a Telnet client marks the end of its list. The
    // request after that begins again, at "linux".
    EXPECT_EQ(s.Exchange(send, 11), is("vt100"));
    EXPECT_EQ(s.rig->Screen(), "kept text");

    // After a swap with NAWS agreed the size, unchanged, follows the answer.
    s.Exchange(B({255, 253, 31}), 12);
    // Taken before the swap, to show that the new emulator gets the old size. Each is sent as a
    // zero high byte and one low byte in the expected report.
    const int rows = s.E().emulator->GetRows();
    const int columns = s.E().emulator->GetColumns();
    EXPECT_EQ(s.Exchange(send, 11 + 9).toHex(' '),
              (is("linux") + B({255, 250, 31, 0, columns, 0, rows, 255, 240})).toHex(' '));
    EXPECT_EQ(s.E().emulator->GetRows(), rows);
}

TEST(Telnet, CustomTerminalTypeAnswersFirst)
{
    // The custom name takes the place that "xterm" has in the plain list, and the following
    // request goes on with "linux" as before.
    Session s(2, [](_conprofile *p) {
        p->flags2 |= ProfileFlag2::CustomTermType;
        p->termtypestring = "corvantel-256";
    });
    ASSERT_TRUE(s.Open());
    s.Exchange(B({255, 253, 24}), 3);
    const QByteArray send = B({255, 250, 24, 1, 255, 240});
    // 4 bytes of header, 13 of name and 2 of IAC SE make 19.
    EXPECT_EQ(s.Exchange(send, 19), B({255, 250, 24, 0}) + "corvantel-256" + B({255, 240}));
    EXPECT_EQ(s.Exchange(send, 11), B({255, 250, 24, 0}) + "linux" + B({255, 240}));
}

TEST(Telnet, KeepalivesOnlyAfterTheServerSpokeTelnet)
{
    Session s;
    ASSERT_TRUE(s.Open());
    // A server that has sent no Telnet command may be a raw TCP service, to which the keepalive
    // bytes would be data.
    s.E().SendKeepAlive();
    EXPECT_TRUE(s.server.Read(150).isEmpty());
    // IAC NOP asks for no answer, but it is enough to show that the server speaks Telnet. The
    // keepalive sent afterwards is the same two bytes.
    s.Exchange(B({255, 241}));
    s.E().SendKeepAlive();
    EXPECT_EQ(s.server.Read(5000, 2).toHex(' '), B({255, 241}).toHex(' '));
}

TEST(Telnet, PasteAndLocalEcho)
{
    Session s(2, [](_conprofile *p) { p->flags |= ProfileFlag::UTF8; });
    ASSERT_TRUE(s.Open());
    std::u16string text(119, u'x');
    text += u'\u00e4'; // two bytes in UTF-8
    s.E().SendString(text.c_str());
    EXPECT_EQ(s.server.Read(5000, 121), QByteArray(119, 'x') + "\xC3\xA4");
    // Counts bytes, not characters: 119 for the x's and 2 for the last letter, from 120
    // characters.
    EXPECT_EQ(s.E().BytesSent(), 121u);
    // No server echo agreed: what was sent is shown locally.
    EXPECT_TRUE(s.rig->Screen().startsWith("xxxx"));
}

TEST(Telnet, OutputQueueKeepsOrderWhileTheSocketIsFull)
{
    // Keeps the megabytes sent below from also being written to the local screen.
    Session s(2, [](_conprofile *p) { p->flags |= ProfileFlag::NoLocalEcho; });
    ASSERT_TRUE(s.Open());
    // More than the socket buffers hold while the server does not read.
    std::u16string text;
    // The shift binds tighter than the comparison, so the loop runs up to 6 * 1048576 characters.
    // The letter changes from line to line, which makes a lost or swapped block visible in the
    // comparison.
    for (int i = 0; text.size() < 6u << 20; ++i)
        text += (u"line " + std::u16string(1, char16_t(u'a' + i % 26)) + u"\n");
    s.E().SendString(text.c_str());
    // Shows that the socket really filled up; without queued blocks the test would prove nothing
    // about their order.
    EXPECT_GT(s.E().QueuedBlocks(), 0u);

    QByteArray got;
    char buffer[65536];
    ASSERT_TRUE(WaitUntil([&] {
        ssize_t n;
        // MSG_DONTWAIT makes recv return -1 when nothing is there. The inner loop then ends and
        // the wait goes on, while the room made in the socket lets the engine send more.
        while ((n = ::recv(s.server.client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            got.append(buffer, int(n));
        // The text is plain ASCII, so its number of characters is also its number of bytes.
        return got.size() >= qsizetype(text.size());
    }, 60000));
    EXPECT_EQ(got, QString::fromStdU16String(text).toUtf8());
    EXPECT_EQ(s.E().QueuedBlocks(), 0u);
    EXPECT_EQ(s.E().BytesSent(), uint64_t(text.size()));
}

TEST(Telnet, KeysAndTypedCharacters)
{
    Session s;
    ASSERT_TRUE(s.Open());
    s.Exchange(B({255, 251, 1}), 3); // the server echoes: nothing is shown locally
    // A key that produced a sequence swallows the character the same press
    // typed; the next character goes out again.
    s.E().SendKey(VK::UP, 2, 0);
    EXPECT_TRUE(s.E().LastKeyHandled());
    s.E().SendChar('x', 1);
    s.E().SendChar('y', 3);
    // Two presses of Up give ESC [ A twice, the x is swallowed, and y goes out three times: 3 + 3
    // + 3 = 9 bytes.
    EXPECT_EQ(s.server.Read(5000, 9), "\x1b[A\x1b[Ayyy");
    EXPECT_EQ(s.rig->Screen(), "");
}

TEST(Telnet, AutomaticLoginAnswersOnlyTheCursorsPrompt)
{
    Session s(2, [](_conprofile *p) {
        p->username = "alice";
        p->password = "s3cret";
        p->waitfor[0] = "$ ";
        p->thensend[0] = "echo hi";
    });
    ASSERT_TRUE(s.Open());
    // One pair of text to wait for and text to send was set, so the script has one step.
    EXPECT_EQ(s.E().ScriptCount(), 1);
    // Banner lines that the cursor has left are no prompts.
    EXPECT_TRUE(s.Exchange("Please login below.\r\nYour password expires soon.\r\n").isEmpty());
    // The prompt stands on the cursor's line. The answer is the name with CR LF, 5 + 2 bytes.
    EXPECT_EQ(s.Exchange("login: ", 7), "alice\r\n");
    EXPECT_EQ(*s.E().UserNameInUse(), "alice");
    // The server's echo of the name is output like any other and must not set off a second answer.
    EXPECT_TRUE(s.Exchange("alice\r\n").isEmpty());
    EXPECT_EQ(s.Exchange("Password: ", 8), "s3cret\r\n");
    // The server has not agreed to echo, so sent text would normally be shown locally; the
    // password must be left out of that.
    EXPECT_FALSE(s.rig->Screen().contains("s3cret"));
    EXPECT_TRUE(s.Exchange("\r\nlogin: ").isEmpty()) << "sent once only";
    // The script step ends in CR alone, unlike the log-in answers, hence 7 + 1 bytes. It follows
    // only after the log-in is done.
    EXPECT_EQ(s.Exchange("\r\n$ ", 8), "echo hi\r");
    EXPECT_EQ(s.E().ScriptPosition(), 1);
}

TEST(Telnet, AutomaticLoginOffWithConfirmBit)
{
    Session s(2, [](_conprofile *p) {
        p->username = "alice";
        p->password = "s3cret";
        // Name and password are set as in the test before, so only this flag can account for the
        // silence.
        p->flags |= ProfileFlag::ConfirmUserPass;
    });
    ASSERT_TRUE(s.Open());
    EXPECT_TRUE(s.Exchange("login: ").isEmpty());
    EXPECT_TRUE(s.Exchange("\r\nPassword: ").isEmpty());
}

TEST(Telnet, Socks5ReplyAndFirstDataInOneRead)
{
    FakeServer proxy;
    ProxyOptions_ options(ProxyOptions::Socks5, proxy.port);
    Session s; // its server only names the target
    s.E().Start();
    ASSERT_TRUE(WaitUntil([&] { return proxy.TryAccept(); }));
    // Version 5 offering two methods: 0 for no authentication and 2 for user name and password.
    // The proxy then picks 0, so the user name is never sent.
    EXPECT_EQ(proxy.Read(5000, 4).toHex(' '), B({5, 2, 0, 2}).toHex(' '));
    proxy.Write(B({5, 0}));
    const QByteArray request = proxy.Read(5000, 10);
    // A connect request with address type 1, four address bytes and the port, high byte first:
    // port 8080 would be 31, 144.
    EXPECT_EQ(request.toHex(' '),
              (B({5, 1, 0, 1, 127, 0, 0, 1}) + B({s.server.port >> 8, s.server.port & 0xFF})).toHex(' '));
    // The proxy's reply ends after its tenth byte. The text and the Telnet command behind it
    // arrive in the same write and belong to the session, so the engine must neither drop them nor
    // read them as part of the reply.
    proxy.Write(B({5, 0, 0, 1, 10, 0, 0, 1, 0, 23}) + "hello" + B({255, 253, 24}));
    ASSERT_TRUE(WaitUntil([&] { return s.E().IsReady(); }));
    EXPECT_EQ(proxy.Read(5000, 3).toHex(' '), B({255, 251, 24}).toHex(' '));
    EXPECT_EQ(s.rig->Screen(), "hello");
    EXPECT_TRUE(s.E().IsConnected());
    // The peer reported is the target, not the proxy.
    const auto *peer = reinterpret_cast<const sockaddr_in *>(s.E().GetPeerAddress());
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(ntohs(peer->sin_port), s.server.port);
}

TEST(Telnet, Socks5RefusalIsShownAndNothingPassesOn)
{
    FakeServer proxy;
    ProxyOptions_ options(ProxyOptions::Socks5, proxy.port);
    Session s;
    s.E().Start();
    ASSERT_TRUE(WaitUntil([&] { return proxy.TryAccept(); }));
    // The greeting and the request are read only to keep in step with the engine, so that each
    // reply follows the message it answers.
    proxy.Read(5000, 4);
    proxy.Write(B({5, 0}));
    proxy.Read(5000, 10);
    // The second byte is the result, and 5 is the code for a refused connection. The text after
    // the reply must not reach the terminal.
    proxy.Write(B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}) + "garbage");
    ASSERT_TRUE(WaitUntil([&] { return !s.rig->ui->boxes.empty(); }));
    EXPECT_EQ(s.rig->ui->boxes[0].first, "SOCKS connection failed: Connection refused by remote host");
    EXPECT_FALSE(s.E().IsReady());
    EXPECT_EQ(s.rig->Screen(), "");
}

TEST(Telnet, Socks4WithIPv6TargetFinishesAndLeavesTheHolder)
{
    FakeServer proxy;
    ProxyOptions_ options(ProxyOptions::Socks4, proxy.port);
    Session s;
    // Set after the rig is built but before Start, which is when the engine uses it. A SOCKS4
    // request has room for a four-byte IPv4 address only, so this target cannot be passed on.
    s.rig->engine->profile->host = "::1";
    s.E().Start();
    ASSERT_TRUE(WaitUntil([&] { return !s.rig->ui->boxes.empty(); }));
    EXPECT_EQ(s.rig->ui->boxes[0].second, "Host cannot be used with proxy - Corvantel");
    EXPECT_EQ(s.E().Socket(), platform::INVALID_SOCKET);
    EXPECT_EQ(s.E().state, TelnetState::Closed);
    // The closed number is no longer the engine's in the holder.
    auto entry = s.rig->holder->FindByProtocol(&s.E());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->sock, platform::INVALID_SOCKET);
}

TEST(Telnet, ServerCloseEndsTheSession)
{
    Session s;
    ASSERT_TRUE(s.Open());
    s.server.Write("bye\r\n");
    // Closes right behind the data, so the engine has to show and count all 5 bytes before it ends
    // the session.
    s.server.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return s.rig->window.closes == 1; }));
    EXPECT_EQ(s.E().state, TelnetState::Closed);
    EXPECT_EQ(s.E().BytesReceived(), 5u);
    EXPECT_TRUE(s.rig->Screen().startsWith("bye"));
}
