// The %-codes of session titles and status bar fields: each code, the room a
// field keeps for values not known yet, and patterns that end or go wrong
// half way.
#include "session/Sessiontemplate.h"

#include <gtest/gtest.h>

namespace {

// A session with every value known, which the tests copy and then change. The clock is fixed and
// the locale is C, so that dates and times come out the same on every machine.
SessionTemplateValues Connected()
{
    SessionTemplateValues v;
    v.name = QStringLiteral("work");
    v.host = QStringLiteral("h");
    v.username = QStringLiteral("bob");
    v.port = 22;
    v.protocol = 1;
    v.ssh2 = true;
    v.locale = QLocale::c();
    v.now = QDateTime(QDate(2026, 3, 4), QTime(10, 20, 30));
    // From 09:05:07 to the fixed 10:20:30 is 1 hour, 15 minutes and 23 seconds, the duration
    // expected of %o.
    v.connectTime = QDateTime(QDate(2026, 3, 4), QTime(9, 5, 7));
    v.statusMessage = QStringLiteral("Connected");
    // The third number is the index of the last line counted from 0, so 5023 stands for 5024
    // lines.
    v.screen = SessionTemplateValues::Screen{80, 24, 5023, false, QStringLiteral("Dark"),
                                             QStringLiteral("remote <b>title</b>")};
    SessionTemplateValues::Link link;
    link.peer = SessionTemplateValues::Link::Peer::Known;
    link.peerAddress = QStringLiteral("127.0.0.1:22");
    link.received = 1234;
    link.sent = 56;
    v.link = link;
    return v;
}

// The width is the length of the text plus the room a field reserves, plus one: "80x24" gives 5 +
// 1 = 6, and an empty pattern gives 1.
struct Case {
    const char *pattern;
    bool statusBar;
    const char *expected;
    int width; // -1: not checked
};

void Check(const SessionTemplateValues &values, std::initializer_list<Case> cases, const char *what)
{
    for (const Case &c : cases) {
        // The width starts at -1, which no checked case expects, so a call that failed to set it
        // would be noticed.
        int width = -1;
        EXPECT_EQ(ExpandSessionTemplate(QString::fromUtf8(c.pattern), values, c.statusBar, &width),
                  QString::fromUtf8(c.expected))
            << what << ": " << c.pattern;
        if (c.width >= 0) {
            EXPECT_EQ(width, c.width) << what << ": " << c.pattern;
        }
    }
}

} // namespace

TEST(SessionTemplate, EveryCodeOfAConnectedSession)
{
    // 5024 x 80 x 4 is 1607680 bytes, or 1.5 when divided by 1048576. %m shows its message only in
    // the status bar, where it also reserves 10000. An unknown code such as %z disappears, while a
    // lone percent sign at the end stays.
    Check(Connected(),
          {
              {"%h:%p (%t)", false, "h:22 (SSH2)", -1},
              {"%n %u", false, "work bob", -1},
              {"%d", true, "80x24", 6},
              {"%e", false, "1.5MB", -1}, // 5024 lines x 80 columns x 4 bytes
              {"%l", false, "Dark", -1},
              {"%x", false, "remote <b>title</b>", -1},
              {"%q", true, "127.0.0.1:22", 13},
              {"%r/%s", false, "1234/56", -1},
              {"%c", false, "09:05:07", -1},
              {"%o", false, "01:15:23", -1},
              {"%C", false, "4 Mar 2026", -1},
              {"%a %i", false, "4 Mar 2026 10:20:30", -1},
              {"%m", true, "Connected", 10000 + 9 + 1},
              {"%m", false, "", 1},
              {"%v", true, "", 7},
              {"%v", false, "", 1},
              {"100%%", false, "100%", 5},
              {"a%zb", false, "ab", -1},
              {"end%", false, "end", 4},
              {"", true, "", 1},
              {"ä%hß", false, "ähß", -1},
          },
          "connected");
}

TEST(SessionTemplate, FieldsKeepRoomForValuesNotKnownYet)
{
    SessionTemplateValues v = Connected();
    // Screen and link are optional; with both empty the values are as they stand before there is
    // an engine.
    v.screen.reset();
    v.link.reset();
    // Each unknown value gives no text but still reserves its width, so the status bar field has
    // its room from the start. %u is empty too, although the profile holds "bob": without a link
    // no name is shown. In the last case "h " counts 2, the unknown size 7, and one is added.
    Check(v,
          {
              {"%d", true, "", 7 + 1},
              {"%e", true, "", 6 + 1},
              {"%l", true, "", 15 + 1},
              {"%x", true, "", 20 + 1},
              {"%q", true, "", 15 + 1},
              {"%r%s", true, "", 24 + 1},
              {"%u", true, "", 10 + 1},
              {"%h %d", false, "h ", 2 + 7 + 1},
          },
          "before the engine");

    // The link was emptied above, so the values are built afresh before its peer state is changed.
    v = Connected();
    using Peer = SessionTemplateValues::Link::Peer;
    v.link->peer = Peer::Pending;
    v.link->peerAddress.clear();
    // The reserve fills the placeholder up to 15, the room an unknown address gets: 9 characters
    // and 6 here, 7 and 8 for the error below. The field thus keeps its width of 16 in all three
    // states.
    Check(v, {{"%q", true, "<pending>", 6 + 9 + 1}}, "looking up");
    v.link->peer = Peer::Unreadable;
    Check(v, {{"%q", true, "<error>", 8 + 7 + 1}}, "unreadable peer");
}

TEST(SessionTemplate, ProtocolAndUserNames)
{
    SessionTemplateValues v = Connected();
    // For protocol 1 the ssh2 flag decides between SSH1 and SSH2; Telnet and Serial are named by
    // their number.
    const struct {
        int protocol;
        bool ssh2;
        const char *name;
    } protocols[] = {{0, false, "Telnet"}, {3, false, "Serial"}, {1, false, "SSH1"}, {1, true, "SSH2"},
                     {2, true, "SSH2"}};
    for (const auto &p : protocols) {
        v.protocol = p.protocol;
        v.ssh2 = p.ssh2;
        EXPECT_EQ(ExpandSessionTemplate(QStringLiteral("%t"), v, false), QString::fromLatin1(p.name)) << p.protocol;
    }

    // The name the engine logged in with wins over the profile's.
    v.link->userNameInUse = QStringLiteral("root");
    EXPECT_EQ(ExpandSessionTemplate(QStringLiteral("%u"), v, false), QStringLiteral("root"));
    v.link->userNameInUse.clear();
    v.username.clear();
    // An empty name in use falls back to the profile's, which is how "bob" appears in the first
    // test. With both empty, the code leaves nothing between the brackets.
    EXPECT_EQ(ExpandSessionTemplate(QStringLiteral("[%u]"), v, false), QStringLiteral("[]"));
}

TEST(SessionTemplate, DurationCountsDaysOnlyPastTheFirst)
{
    SessionTemplateValues v = Connected();
    // A day count appears only above 86400 seconds: 86401 gives 1:00:00:01, while exactly 86400
    // still has none. Hours then start again, so 25 hours are 1:01:00:00. A negative duration is
    // shown as zero.
    const struct {
        qint64 seconds;
        const char *text;
    } cases[] = {{0, "00:00:00"},          {59, "00:00:59"},         {23 * 3600, "23:00:00"},
                 {86400, "00:00:00"},      {86401, "1:00:00:01"},    {25 * 3600, "1:01:00:00"},
                 {3 * 86400 + 61, "3:00:01:01"}, {-30, "00:00:00"}};
    for (const auto &c : cases) {
        // The present stays fixed and the connect time moves; -30 seconds puts it after the
        // present, as when the clock has been set back.
        v.connectTime = v.now.addSecs(-c.seconds);
        EXPECT_EQ(ExpandSessionTemplate(QStringLiteral("%o"), v, false), QString::fromLatin1(c.text)) << c.seconds;
    }
}

TEST(SessionTemplate, ScrollbackSizeGrowsWithWideColour)
{
    SessionTemplateValues v = Connected();
    v.screen->lastLine = 0;
    v.screen->columns = 1;
    EXPECT_EQ(ExpandSessionTemplate(QStringLiteral("%e"), v, false), QStringLiteral("0.0MB"));
    // A last line of 1048575 means 1048576 lines, so one column at 4 bytes a cell is exactly
    // 4.0MB.
    v.screen->lastLine = 1048575;
    v.screen->columns = 1;
    EXPECT_EQ(ExpandSessionTemplate(QStringLiteral("%e"), v, false), QStringLiteral("4.0MB"));
    // Wide colour makes a cell 5 bytes instead of 4, so the same lines now take 5.0MB.
    v.screen->wideColour = true;
    EXPECT_EQ(ExpandSessionTemplate(QStringLiteral("%e"), v, false), QStringLiteral("5.0MB"));
}
