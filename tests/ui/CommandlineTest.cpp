// The command-line URL grammar and the hand-over records.
#include "ui/Commandline.h"

#include <gtest/gtest.h>

#include <QString>

namespace {

struct GrammarCase {
    const char *argument;
    int32_t kind;
    const char *user;
    const char *password;
    const char *host;
    uint16_t port;
    int32_t utf8, noSocks, terminalType;
    uint8_t direction;
    const char *source;
    const char *destination;
    bool asSCP;
};

const GrammarCase GrammarCases[] = {
    // argument, kind, user, password, host, port, utf8, nosocks, term, dir, source, dest, asSCP
    {"ssh.example.com", 1, "", "", "ssh.example.com", 22, 2, 2, 3, 0, "", "", false},
    {"telnet://joe-user@ssh.example.com?linux", 0, "joe-user", "", "ssh.example.com", 23, 2, 2, 0, 0, "", "", false},
    {"host:2222", 1, "", "", "host", 2222, 2, 2, 3, 0, "", "", false},
    {"telnet://host:2323", 0, "", "", "host", 2323, 2, 2, 3, 0, "", "", false},
    // A drive letter's ":" after the "?" is no port separator.
    {"scptransfer://host?file=C:\\dir\\f.txt", 4, "", "", "host", 22, 2, 2, 3, 0, "C:\\dir\\f.txt", "", false},
    // "?" and "&" mixed.
    {"ssh://joe:Tulip9Gx@host:22?utf8&xterm?disablesocks", 1, "joe", "Tulip9Gx", "host", 22, 1, 1, 2, 0, "", "",
     false},
    {"ssh://h?noutf8&nodisablesocks&vt100", 1, "", "", "h", 22, 0, 0, 1, 0, "", "", false},
    {"h??utf8&&unknown&LINUX", 1, "", "", "h", 22, 1, 2, 3, 0, "", "", false},
    // The first "@" ends the user part, also one inside an option value.
    {"ssh://h?file=/a@b", 1, "h?file=/a", "", "b", 22, 2, 2, 3, 0, "", "", false},
    {"ssh://u@h?file=/a@b", 1, "u", "", "h", 22, 2, 2, 3, 0, "/a@b", "", false},
    {"a@b@c", 1, "a", "", "b@c", 22, 2, 2, 3, 0, "", "", false},
    // The first ":" of the user part starts the password.
    {"u:p:q@h", 1, "u", "p:q", "h", 22, 2, 2, 3, 0, "", "", false},
    {"ssh://u:@h", 1, "u", "", "h", 22, 2, 2, 3, 0, "", "", false},
    // The first "://" ends the scheme.
    {"telnet://u@h?file=sftp://x", 0, "u", "", "h", 23, 2, 2, 3, 0, "sftp://x", "", false},
    // Schemes are case-sensitive; unknown ones mean SSH.
    {"SSH://h", 1, "", "", "h", 22, 2, 2, 3, 0, "", "", false},
    {"TELNET://h", 1, "", "", "h", 22, 2, 2, 3, 0, "", "", false},
    {"gopher://h", 1, "", "", "h", 22, 2, 2, 3, 0, "", "", false},
    {"://h", 1, "", "", "h", 22, 2, 2, 3, 0, "", "", false},
    {"scp://h", 2, "", "", "h", 22, 2, 2, 3, 0, "", "", false},
    // A port that is no number leaves the default.
    {"h:", 1, "", "", "h", 22, 2, 2, 3, 0, "", "", false},
    {"telnet://h:abc?xterm", 0, "", "", "h", 23, 2, 2, 2, 0, "", "", false},
    {"h:22:33", 1, "", "", "h", 22, 2, 2, 3, 0, "", "", false},
    {"h:-1", 1, "", "", "h", 22, 2, 2, 3, 0, "", "", false},
    {"h:65535", 1, "", "", "h", 65535, 2, 2, 3, 0, "", "", false},
    {"h:0", 1, "", "", "h", 0, 2, 2, 3, 0, "", "", false},
    // Stored profiles.
    {"profnum://4278190081", 5, "", "", "4278190081", 22, 2, 2, 3, 0, "", "", false},
    {"scpprofnum://4278190081", 5, "", "", "4278190081", 22, 2, 2, 3, 0, "", "", true},
    {"profile://My Server", 6, "", "", "My Server", 22, 2, 2, 3, 0, "", "", false},
    {"scpprofile://my server", 6, "", "", "my server", 22, 2, 2, 3, 0, "", "", true},
    {"scptransfernum://4278190081?file=/a?dest=/b&loctorem", 7, "", "", "4278190081", 22, 2, 2, 3, 1, "/a", "/b",
     false},
    {"scptransfer://u@h?loctorem?dest=/tmp/x?file=/home/u/f", 4, "u", "", "h", 22, 2, 2, 3, 1, "/home/u/f",
     "/tmp/x", false},
    // Percent-encoded user names and passwords come back whole.
    {"ssh://j%40corp.example:p%3Aw%25@h", 1, "j@corp.example", "p:w%", "h", 22, 2, 2, 3, 0, "", "", false},
    {"ssh://100%zz@h", 1, "100%zz", "", "h", 22, 2, 2, 3, 0, "", "", false},
    // No NUL is decoded into a text that the records end with one.
    {"ssh://a%00b:%00@h", 1, "a%00b", "%00", "h", 22, 2, 2, 3, 0, "", "", false},
    {"ssh://%C3%A9mile@h", 1, "\xC3\xA9mile", "", "h", 22, 2, 2, 3, 0, "", "", false},
    {"", 1, "", "", "", 22, 2, 2, 3, 0, "", "", false},
};

TEST(CommandlineGrammar, Table)
{
    for (const GrammarCase &c : GrammarCases) {
        SCOPED_TRACE(c.argument);
        const CommandLineRequest r = ParseCommandLineArgument(QString::fromUtf8(c.argument));
        EXPECT_EQ(r.error, CommandLineError::None);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.userName, QString::fromUtf8(c.user));
        EXPECT_EQ(r.password, QString::fromUtf8(c.password));
        EXPECT_EQ(r.host, QString::fromUtf8(c.host));
        if (c.kind <= RequestKind::SCPTransfer) {
            EXPECT_EQ(r.port, c.port);
        }
        EXPECT_EQ(r.utf8, c.utf8);
        EXPECT_EQ(r.noSocks, c.noSocks);
        EXPECT_EQ(r.terminalType, c.terminalType);
        EXPECT_EQ(r.direction, c.direction);
        EXPECT_EQ(r.source, QString::fromUtf8(c.source));
        EXPECT_EQ(r.destination, QString::fromUtf8(c.destination));
        EXPECT_EQ(r.asSCP, c.asSCP);
    }
}

TEST(CommandlineGrammar, TransferPathsOver2047CharactersAreRefusedNotCut)
{
    const QString fits = QStringLiteral("/") + QString(2046, QLatin1Char('p'));
    const QString longPath = fits + QLatin1Char('q');
    const CommandLineRequest r = ParseCommandLineArgument(QStringLiteral("scptransfer://h?file=%1&dest=%1").arg(fits));
    EXPECT_EQ(r.error, CommandLineError::None);
    EXPECT_EQ(r.source, fits);
    EXPECT_EQ(r.destination, fits);
    for (const QString &argument : {QStringLiteral("scptransfer://h?file=%1&dest=/d").arg(longPath),
                                    QStringLiteral("scptransfer://h?file=/s&dest=%1").arg(longPath)}) {
        const CommandLineRequest refused = ParseCommandLineArgument(argument);
        EXPECT_EQ(refused.error, CommandLineError::PathTooLong);
        EXPECT_FALSE(CommandLineErrorText(refused.error).isEmpty());
    }
}

TEST(CommandlineGrammar, OverlongFieldsAndPortsAreRefusedNotCut)
{
    const QString ok(299, QLatin1Char('a')), tooLong(300, QLatin1Char('a'));
    struct Case {
        QString argument;
        CommandLineError error;
    } cases[] = {
        {QStringLiteral("ssh://%1").arg(ok), CommandLineError::None},
        {QStringLiteral("ssh://%1:%1@%1").arg(ok), CommandLineError::None},
        {QStringLiteral("ssh://%1").arg(tooLong), CommandLineError::HostTooLong},
        {QStringLiteral("telnet://%1@h").arg(tooLong), CommandLineError::UserNameTooLong},
        {QStringLiteral("scp://u:%1@h").arg(tooLong), CommandLineError::PasswordTooLong},
        // Measured after decoding: 300 "%41" are 300 characters.
        {QStringLiteral("ssh://%1@h").arg(QString(QStringLiteral("%41")).repeated(300)),
         CommandLineError::UserNameTooLong},
        {QStringLiteral("ssh://%1@h").arg(QString(QStringLiteral("%41")).repeated(299)), CommandLineError::None},
        // Names and numbers of stored profiles travel in no text field.
        {QStringLiteral("profile://%1").arg(tooLong), CommandLineError::None},
        {QStringLiteral("h:65536"), CommandLineError::PortOutOfRange},
        {QStringLiteral("h:70000?utf8"), CommandLineError::PortOutOfRange},
        {QStringLiteral("h:99999999999999999999"), CommandLineError::PortOutOfRange},
        {QStringLiteral("h:99999x"), CommandLineError::None}, // no number: the default port
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument.left(60).toStdString());
        const CommandLineRequest r = ParseCommandLineArgument(c.argument);
        EXPECT_EQ(r.error, c.error);
        if (c.error != CommandLineError::None) {
            EXPECT_FALSE(CommandLineErrorText(c.error).isEmpty());
        }
    }
    EXPECT_EQ(ParseCommandLineArgument(QStringLiteral("h:99999x")).port, 22);
}

TEST(CommandlineGrammar, ProfileNumbers)
{
    struct Case {
        const char *text;
        bool readable;
        uint32_t id;
    } cases[] = {
        {"4278190081", true, 4278190081u},
        {"C:\\Users\\x\\4278190082", true, 4278190082u},
        {"  42 trailing", true, 42},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"-1", false, 0},
        {"12\\", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t id = 0;
        EXPECT_EQ(ReadProfileNumber(QString::fromLatin1(c.text), id), c.readable);
        if (c.readable) {
            EXPECT_EQ(id, c.id);
        }
    }
}

TEST(CommandlineGrammar, EncodedUserNamesSurviveTheGrammar)
{
    const QString names[] = {QStringLiteral("j@corp.example"), QStringLiteral("a:b?c&d%41"),
                             QStringLiteral("\u00e9mile"), QStringLiteral("tab\there"), QStringLiteral("plain")};
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        const QString url = QStringLiteral("ssh://") + EncodeUrlField(name) + QStringLiteral(":") +
                            EncodeUrlField(name) + QStringLiteral("@host:2200?utf8");
        const CommandLineRequest r = ParseCommandLineArgument(url);
        EXPECT_EQ(r.userName, name);
        EXPECT_EQ(r.password, name);
        EXPECT_EQ(r.host, QStringLiteral("host"));
        EXPECT_EQ(r.port, 2200);
        EXPECT_EQ(r.utf8, 1);
    }
    EXPECT_EQ(EncodeUrlField(QStringLiteral("plain")), QStringLiteral("plain"));
}

TEST(CommandlineGrammar, PasswordSpanMatchesTheParser)
{
    for (const GrammarCase &c : GrammarCases) {
        SCOPED_TRACE(c.argument);
        const QByteArray bytes(c.argument);
        const auto [at, length] = PasswordSpan(bytes.constData(), size_t(bytes.size()));
        const QString raw = QString::fromUtf8(bytes.mid(qsizetype(at), qsizetype(length)));
        EXPECT_EQ(DecodeUrlField(raw), QString::fromUtf8(c.password));
    }
    const QByteArray withEmpty("ssh://u:@h");
    EXPECT_EQ(PasswordSpan(withEmpty.constData(), size_t(withEmpty.size())).second, 0u);
}

TEST(HandoverRecords, ProfileRecordLayoutAndRoundTrip)
{
    ProfileHandoverRecord in;
    in.host = QStringLiteral("h\u00e9st");
    in.userName = QStringLiteral("joe");
    in.password = QStringLiteral("pw");
    in.port = 0x1234;
    in.kind = 4;
    in.utf8 = 1;
    in.noSocks = 0;
    in.terminalType = 2;
    in.direction = 1;
    in.source = QStringLiteral("/src");
    in.destination = QStringLiteral("/dst");
    const QByteArray bytes = EncodeProfileHandover(in);
    ASSERT_EQ(bytes.size(), 10016);
    EXPECT_EQ(bytes.mid(0, 10), QByteArray("h\0\xe9\0s\0t\0\0\0", 10));
    EXPECT_EQ(bytes.mid(600, 4), QByteArray("j\0o\0", 4));
    EXPECT_EQ(bytes.mid(1200, 6), QByteArray("p\0w\0\0\0", 6));
    EXPECT_EQ(bytes.mid(1800, 2), QByteArray("\x34\x12", 2));
    EXPECT_EQ(bytes.mid(1804, 16), QByteArray("\4\0\0\0\1\0\0\0\0\0\0\0\2\0\0\0", 16));
    EXPECT_EQ(bytes.at(1821), 1);
    EXPECT_EQ(bytes.mid(1822, 2), QByteArray("/\0", 2));
    EXPECT_EQ(bytes.mid(5918, 2), QByteArray("/\0", 2));

    ProfileHandoverRecord out;
    ASSERT_TRUE(DecodeProfileHandover(bytes, out));
    EXPECT_EQ(out.host, in.host);
    EXPECT_EQ(out.userName, in.userName);
    EXPECT_EQ(out.password, in.password);
    EXPECT_EQ(out.port, in.port);
    EXPECT_EQ(out.kind, in.kind);
    EXPECT_EQ(out.utf8, in.utf8);
    EXPECT_EQ(out.noSocks, in.noSocks);
    EXPECT_EQ(out.terminalType, in.terminalType);
    EXPECT_EQ(out.direction, in.direction);
    EXPECT_EQ(out.source, in.source);
    EXPECT_EQ(out.destination, in.destination);

    // A field that fills its whole width has lost its NUL: refused.
    QByteArray broken = bytes;
    for (int i = 0; i < 600; ++i)
        broken[i] = 'x';
    EXPECT_FALSE(DecodeProfileHandover(broken, out));
    EXPECT_FALSE(DecodeProfileHandover(bytes.left(10015), out));

    // The longest texts fit with their NUL.
    in.host = QString(299, QLatin1Char('h'));
    in.source = QString(2047, QLatin1Char('s'));
    ASSERT_TRUE(DecodeProfileHandover(EncodeProfileHandover(in), out));
    EXPECT_EQ(out.host, in.host);
    EXPECT_EQ(out.source, in.source);
}

TEST(HandoverRecords, ProfnumRecordLayoutAndRoundTrip)
{
    ProfnumHandoverRecord in;
    in.direction = 1;
    in.asSCP = 1;
    in.transfer = 1;
    in.source = QStringLiteral("/home/u/\u00e9");
    in.destination = QStringLiteral("/tmp");
    in.id = 0xFF000007;
    const QByteArray bytes = EncodeProfnumHandover(in);
    ASSERT_EQ(bytes.size(), 4104);
    EXPECT_EQ(bytes.left(3), QByteArray("\1\1\1", 3));
    EXPECT_EQ(bytes.mid(3, 11), QByteArray("/home/u/\xC3\xA9\0", 11));
    EXPECT_EQ(bytes.mid(2051, 5), QByteArray("/tmp\0", 5));
    EXPECT_EQ(bytes.mid(4100, 4), QByteArray("\x07\0\0\xFF", 4));
    ProfnumHandoverRecord out;
    ASSERT_TRUE(DecodeProfnumHandover(bytes, out));
    EXPECT_EQ(out.source, in.source);
    EXPECT_EQ(out.destination, in.destination);
    EXPECT_EQ(out.id, in.id);
    EXPECT_EQ(out.direction, 1);
    EXPECT_EQ(out.asSCP, 1);
    EXPECT_EQ(out.transfer, 1);

    // UTF-8 paths are cut at a character, never inside one.
    in.source = QString(2046, QLatin1Char('a')) + QStringLiteral("\u00e9");
    ASSERT_TRUE(DecodeProfnumHandover(EncodeProfnumHandover(in), out));
    EXPECT_EQ(out.source, QString(2046, QLatin1Char('a')));
}

TEST(HandoverRecords, RequestsPickTheirRecords)
{
    const CommandLineRequest transfer =
        ParseCommandLineArgument(QStringLiteral("scptransfernum://4278190081?file=/a&dest=/b&loctorem"));
    const ProfnumHandoverRecord t = ProfnumRecordFor(transfer, 4278190081u);
    EXPECT_EQ(t.transfer, 1);
    EXPECT_EQ(t.direction, 1);
    EXPECT_EQ(t.source, QStringLiteral("/a"));
    EXPECT_EQ(t.destination, QStringLiteral("/b"));
    EXPECT_EQ(t.asSCP, 0);

    // Paths of a plain profile request are not handed on.
    const ProfnumHandoverRecord p =
        ProfnumRecordFor(ParseCommandLineArgument(QStringLiteral("scpprofnum://5?file=/a")), 5);
    EXPECT_EQ(p.transfer, 0);
    EXPECT_EQ(p.asSCP, 1);
    EXPECT_TRUE(p.source.isEmpty());
}

} // namespace
