// The update checker's request, its reading of replies, and the stored web
// proxy credentials.
#include "core/Updatecheck.h"

#include "core/cstdio.h"
#include "platform/Registry.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/stat.h>

using namespace Updatecheck;

namespace {

const QString Product = QString::fromLatin1(platform::ProductKey);

void SetSetting(const char *name, const QString &value)
{
    platform::Registry &store = platform::Registry::CurrentUser();
    ASSERT_TRUE(store.CreateKey(Product));
    if (value.isNull())
        store.DeleteValue(Product, QString::fromLatin1(name));
    else
        ASSERT_TRUE(store.WriteString(Product, QString::fromLatin1(name), value));
}

} // namespace

TEST(Updatecheck, RequestNamesTheUpdateServerWithAndWithoutCredentials)
{
    EXPECT_EQ(BuildRequest(QStringLiteral("up.example"), false, std::nullopt, QString()),
              QByteArray("GET http://up.example/corvantel/autoupdate.php?v=2.70&m=0 HTTP/1.0\n"
                         "Pragma: No-Cache\nHost: up.example\n\n"));
    EXPECT_EQ(BuildRequest(QStringLiteral("up.example:8000"), true, QStringLiteral("us\u00e9r"), QStringLiteral("p:w")),
              QByteArray("GET http://up.example:8000/corvantel/autoupdate.php?v=2.70&m=1 HTTP/1.0\n"
                         "Pragma: No-Cache\nHost: up.example:8000\n"
                         "Proxy-Authorization: Basic ") +
                  QByteArray("us\xc3\xa9r:p:w").toBase64() + "\n\n");
}

TEST(Updatecheck, TargetFollowsTheSettingAndTheEnvironmentProxy)
{
    struct Case {
        const char *server;    // setting, null for none
        const char *httpProxy; // null for unset
        const char *noProxy;
        QString serverHost;
        quint16 serverPort;
        bool viaProxy;
        QString connectHost;
        quint16 connectPort;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "www.velmoraworks.com", 80, false, "www.velmoraworks.com", 80},
        {"127.0.0.1:8123", nullptr, nullptr, "127.0.0.1", 8123, false, "127.0.0.1", 8123},
        {"up.example", "http://proxyhost:3128/", nullptr, "up.example", 80, true, "proxyhost", 3128},
        {"up.example", "proxyhost", nullptr, "up.example", 80, true, "proxyhost", 80},
        {"up.example", "proxyhost:http", nullptr, "up.example", 80, true, "proxyhost", 8080},
        {"up.example", "proxyhost:3128", ".example", "up.example", 80, false, "up.example", 80},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.server ? c.server : "-") + " / " + (c.httpProxy ? c.httpProxy : "-"));
        SetSetting("UpdateServer", c.server ? QString::fromLatin1(c.server) : QString());
        cvtest::ScopedEnv proxy("http_proxy", c.httpProxy ? QByteArray(c.httpProxy) : QByteArray());
        cvtest::ScopedEnv upper("HTTP_PROXY", QByteArray());
        cvtest::ScopedEnv skip("no_proxy", c.noProxy ? QByteArray(c.noProxy) : QByteArray());
        const Target t = ReadTarget();
        EXPECT_EQ(t.serverHost, c.serverHost);
        EXPECT_EQ(t.serverPort, c.serverPort);
        EXPECT_EQ(t.viaProxy, c.viaProxy);
        EXPECT_EQ(t.connectHost, c.connectHost);
        EXPECT_EQ(t.connectPort, c.connectPort);
    }
    SetSetting("UpdateServer", QString());
}

TEST(Updatecheck, RepliesAreReadInsideTheReplyOnly)
{
    EXPECT_TRUE(AsksProxyAuthentication("HTTP/1.0 407 Proxy Authentication Required\r\n"));
    EXPECT_FALSE(AsksProxyAuthentication("HTTP/1.0 40"));
    EXPECT_FALSE(AsksProxyAuthentication("HTTP/1.0 200 OK\r\n\r\nUPDATE 407"));

    const Offer offer = ParseUpdateReply("HTTP/1.0 200 OK\r\n\r\nUPDATE\r\n00002800\n2.80\r\n\r\nNew things\n3500\n"
                                         "https://www.velmoraworks.com/dl\nENDUPDATE\n");
    ASSERT_TRUE(offer.found);
    EXPECT_EQ(offer.newVersion, 0x2800u);
    EXPECT_EQ(offer.versionText, QStringLiteral("2.80"));
    EXPECT_EQ(offer.information, QStringLiteral("New things"));
    EXPECT_EQ(offer.sizeText, QStringLiteral("3500"));
    EXPECT_EQ(offer.downloadAddress, QStringLiteral("https://www.velmoraworks.com/dl"));

    // A short version line: the details start after its line feed, not nine
    // characters past its first digit.
    const Offer shortLine = ParseUpdateReply("UPDATE\n2800\nVersion text\ninfo\n10\nhttps://x\nENDUPDATE");
    EXPECT_EQ(shortLine.newVersion, 0x2800u);
    EXPECT_EQ(shortLine.versionText, QStringLiteral("Version text"));

    EXPECT_FALSE(ParseUpdateReply("no offer here").found);
    EXPECT_FALSE(ParseUpdateReply("UPDATE\n27").found);
    EXPECT_EQ(ParseUpdateReply("UPDATE\nFFFFFFFFFFFF\n").newVersion, 0xFFFFFFFFu);
}

TEST(Updatecheck, WhatCountsAsNewsAndHowLongItTakes)
{
    struct Case {
        uint32_t newVersion, known;
        bool newer;
    };
    const Case cases[] = {
        {0x2700, 0x2700, false}, {0x2800, 0x2800, false}, {0x2800, 0x2700, true},
        {0x2600, 0x2700, false}, {0x2600, 0x01002500, true}, {0x2900, 0x2800, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsNewer(c.newVersion, c.known), c.newer) << std::hex << c.newVersion << " " << c.known;

    EXPECT_EQ(ApproxTime(QStringLiteral("3500")), QStringLiteral("1m 10s"));
    EXPECT_EQ(ApproxTime(QStringLiteral("2999")), QStringLiteral("59s"));
    EXPECT_EQ(ApproxTime(QStringLiteral("3000")), QStringLiteral("1m 0s"));
    EXPECT_EQ(ApproxTime(QStringLiteral("lots")), QStringLiteral("0s"));

    const QString maker = QStringLiteral("https://www.velmoraworks.com/");
    EXPECT_TRUE(MayOpen(QStringLiteral("https://www.velmoraworks.com/corvantel/setup.tar.gz"), maker));
    EXPECT_FALSE(MayOpen(QStringLiteral("http://www.velmoraworks.com/setup"), maker));
    EXPECT_FALSE(MayOpen(QStringLiteral("https://www.velmoraworks.com.evil.example/setup"), maker));
    EXPECT_FALSE(MayOpen(QStringLiteral("file:///etc/passwd"), maker));
    EXPECT_FALSE(MayOpen(QStringLiteral("javascript:alert(1)"), maker));
}

TEST(Updatecheck, KnownVersionIsReadAtEveryCheck)
{
    platform::Registry::CurrentUser().DeleteValue(Product, QStringLiteral("KnownVersion"));
    EXPECT_EQ(ReadKnownVersion(), ProgramVersionNumber);
    ASSERT_TRUE(WriteKnownVersion(0x2800));
    EXPECT_EQ(ReadKnownVersion(), 0x2800u);
    platform::Registry::CurrentUser().DeleteValue(Product, QStringLiteral("KnownVersion"));
}

TEST(Updatecheck, CredentialsAreKeptPrivateAndOldFilesStillRead)
{
    QFile::remove(CredentialsPath());
    EXPECT_FALSE(ReadCredentials());

    ASSERT_TRUE(WriteCredentials({QStringLiteral("proxy us\u00e9r"), QStringLiteral("s3cret")}));
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(CredentialsPath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Not under the shipped pass phrase any more.
    EXPECT_EQ(cfopen(CredentialsPath(), "rb", QStringLiteral("Gl4zeDM1ntTw1gK3ttl3bR4nchF0gL4mP5")), nullptr);
    auto back = ReadCredentials();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->user, QStringLiteral("proxy us\u00e9r"));
    EXPECT_EQ(back->password, QStringLiteral("s3cret"));

    // A file of an earlier version, under the shipped pass phrase.
    QFile::remove(CredentialsPath());
    CFILE *file = cfopen(CredentialsPath(), "wb", QStringLiteral("Gl4zeDM1ntTw1gK3ttl3bR4nchF0gL4mP5"));
    ASSERT_NE(file, nullptr);
    const uint8_t content[] = {2, 0, 0, 0, 'a', 0, 'b', 0, 1, 0, 0, 0, 'c', 0};
    cfwrite(content, 1, sizeof content, file);
    ASSERT_EQ(cfclose(file), 0);
    back = ReadCredentials();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->user, QStringLiteral("ab"));
    EXPECT_EQ(back->password, QStringLiteral("c"));

    // A damaged one gives nothing rather than a part.
    QFile::remove(CredentialsPath());
    file = cfopen(CredentialsPath(), "wb", QStringLiteral("Gl4zeDM1ntTw1gK3ttl3bR4nchF0gL4mP5"));
    const uint8_t damaged[] = {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0};
    cfwrite(damaged, 1, sizeof damaged, file);
    ASSERT_EQ(cfclose(file), 0);
    EXPECT_FALSE(ReadCredentials());
    QFile::remove(CredentialsPath());
}
