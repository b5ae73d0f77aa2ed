// The connection engine base: text sending, the pixel-to-cell snapping and
// the base answers every engine inherits.
#include "session/Termengine.h"
#include "session/Termtypexterm.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace {

// An engine that only records what it sends.
class RecordingEngine : public TermEngine {
public:
    // The engine takes over the copy, so a test hands each engine a fresh Profile() and never
    // deletes it itself.
    explicit RecordingEngine(_conprofile *copy) { profile = copy; }

    int32_t OnReadable(Protocol *&) override { return 0; }
    void OnWritable() override {}
    void Connect(const addrinfo *) override {}
    void OnConnected() override {}
    void Start() override {}
    void SetTerminalSize(int, int) override {}
    // SendText ends up here, since nothing else fills sent. The override has to add to bytesSent
    // itself: the first test expects BytesSent() to be exactly 2 after two bytes, so the base adds
    // nothing of its own.
    int32_t SendRaw(const uint8_t *bytes, int count) override
    {
        sent.append(reinterpret_cast<const char *>(bytes), count);
        bytesSent += uint64_t(count);
        return count;
    }
    void Shutdown() override {}
    void SendString(const char16_t *) override {}
    void CloseSockets() override { state = ProtocolStateClosed; }
    bool Finish() override { return true; }
    void SendKeepAlive() override {}
    bool IsReady() override { return true; }

    QByteArray sent;
};

_conprofile *Profile(bool utf8)
{
    _conprofile *p = NewProfile(true);
    // The flag is forced both ways, so that a test does not depend on what NewProfile sets by
    // default.
    if (utf8)
        p->flags |= ProfileFlag::UTF8;
    else
        p->flags &= ~uint32_t(ProfileFlag::UTF8);
    return p;
}

// An emulator of 40 x 10 cells of 8 x 16 pixels.
void AttachEmulator(TermEngine &engine)
{
    auto *term = new xterm(nullptr, engine.profile);
    term->SetCellMetrics(TermCellMetrics{8, 16, 0});
    // Rows and columns are given as last indexes from 0: 9 and 39 make the 10 rows and 40 columns.
    term->Start(TermStart{.scrollback = 0, .lastRow = 9, .lastColumn = 39});
    engine.emulator = term;
}

} // namespace

TEST(Protocol, SendTextIsUtf8OrTheLowByteOfEachCharacter)
{
    RecordingEngine latin(Profile(false));
    // U+00E4 is sent as E4 and U+20AC as AC, its high byte 20 being dropped: one byte for each
    // character.
    EXPECT_EQ(latin.SendText(u"\u00e4\u20ac", 2), 2);
    EXPECT_EQ(latin.sent, QByteArray("\xe4\xac"));
    EXPECT_EQ(latin.BytesSent(), 2u);

    // Without UTF-8 the count decides; with it the text runs to its NUL.
    RecordingEngine counted(Profile(false));
    counted.SendText(u"abc", 1);
    EXPECT_EQ(counted.sent, QByteArray("a"));

    RecordingEngine utf8(Profile(true));
    // The count of 1 is ignored here, and the result counts bytes, not characters: two for U+00E4
    // and one for x.
    EXPECT_EQ(utf8.SendText(u"\u00e4x", 1), 3);
    EXPECT_EQ(utf8.sent, QByteArray("\xc3\xa4x"));
}

TEST(Protocol, PixelsToCellsSnapsToWholeCells)
{
    RecordingEngine engine(Profile(false));
    // The -7 values are marks that no real result gives, so an output written without an emulator
    // would show.
    int w = 5, h = 5, cols = -7, rows = -7;
    engine.PixelsToCells(w, h, cols, rows); // no emulator: nothing changes
    EXPECT_EQ(std::tie(w, h, cols, rows), std::make_tuple(5, 5, -7, -7));

    AttachEmulator(engine);
    // Sizes are rounded down to whole cells but never below one: 803 / 8 gives 100 columns and 800
    // pixels, 250 / 16 gives 15 rows and 240 pixels, while 0 and -20 still give one cell each.
    const struct {
        int w, h, cols, rows, snappedW, snappedH;
    } cases[] = {
        {5, 5, 1, 1, 8, 16},
        {0, -20, 1, 1, 8, 16},
        {803, 250, 100, 15, 800, 240},
        {16, 16, 2, 1, 16, 16},
    };
    for (const auto &c : cases) {
        // Width and height are both input and output, so they are set again for every case; the
        // call before left its snapped size in them.
        w = c.w;
        h = c.h;
        engine.PixelsToCells(w, h, cols, rows);
        EXPECT_EQ(std::tie(cols, rows, w, h), std::make_tuple(c.cols, c.rows, c.snappedW, c.snappedH)) << c.w;
    }
}

TEST(Protocol, FixedSizeKeepsTheEmulatorSizeUntilUnlocked)
{
    RecordingEngine game(Profile(false));
    AttachEmulator(game);
    game.fixedSize = true;
    int w = 5, h = 5, cols = 0, rows = 0;
    game.PixelsToCells(w, h, cols, rows);
    // The 5 x 5 request is ignored and the emulator's own size comes back: 40 x 8 = 320 and 10 x
    // 16 = 160 pixels.
    EXPECT_EQ(std::tie(cols, rows, w, h), std::make_tuple(40, 10, 320, 160));

    // The flag wins although fixedSize is still set, so the same request now snaps to one cell.
    game.stateflags |= StateFlagSizeUnlocked;
    w = 5;
    h = 5;
    game.PixelsToCells(w, h, cols, rows);
    EXPECT_EQ(std::tie(cols, rows, w, h), std::make_tuple(1, 1, 8, 16));
}

TEST(Protocol, BaseAnswers)
{
    RecordingEngine engine(Profile(false));
    EXPECT_EQ(engine.UserNameInUse(), nullptr);
    engine.profile->username = QStringLiteral("root");
    // The answer is whatever usernameused points to, here a member of the same profile; filling
    // username alone would not be enough.
    engine.profile->usernameused = &engine.profile->username;
    ASSERT_NE(engine.UserNameInUse(), nullptr);
    EXPECT_EQ(*engine.UserNameInUse(), QStringLiteral("root"));
    EXPECT_EQ(engine.GetPeerAddress(), nullptr);
    EXPECT_FALSE(engine.IsWindowsServer());
    EXPECT_FALSE(engine.IsConnected());
    engine.connected = true;
    engine.bytesReceived = 5;
    engine.lastKeyHandled = true;
    EXPECT_TRUE(engine.IsConnected());
    EXPECT_EQ(engine.BytesReceived(), 5u);
    EXPECT_TRUE(engine.LastKeyHandled());
    EXPECT_EQ(engine.GetInteractor(), nullptr);
    engine.BlinkCursor();       // nothing without emulator
    engine.SetSelectionEnd(1);

    // Deleted through the base, the profile copy goes with it (the leak
    // checker watches).
    Protocol *base = new RecordingEngine(Profile(true));
    delete base;
    // Without a profile, both the question below and the destructor at the end of the test have to
    // cope with null.
    RecordingEngine noProfile(nullptr);
    EXPECT_EQ(noProfile.UserNameInUse(), nullptr);
}
