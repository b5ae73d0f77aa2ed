// The hidden game: its states, the board, blasts and the end of a game,
// played headless through the engine's own operations, and once in a session
// window with real key events.
#include "support/SessionTestEngine.h"
#include "support/Screen.h"

#include "platform/KeyboardDelay.h"
#include "platform/VirtualKeys.h"
#include "session/Bomb.h"
#include "session/TermVT100esque.h"
#include "session/forms/frmSession.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

using Cell = std::pair<int, int>;

// Takes the cell sizes the game asks for, as the session window does.
struct GameWindow : TermWindow {
    BOMB *game = nullptr;
    void Bell() override {}
    void SetStatusMessage(const QString &) override {}
    void ResizeForCells(int width, int height, int) override
    {
        if (game)
            game->SetTerminalSize(width, height);
    }
    bool MeasureFont(const LogFont &, TermCellMetrics &m, int &) override
    {
        m.width = 8;
        m.height = 16;
        return true;
    }
};

// A game without a session window, stepped tick by tick.
struct Game {
    GameWindow window;
    std::unique_ptr<BOMB> bomb;

    explicit Game(uint32_t seed)
    {
        BOMB::SetSeedSource([seed] { return seed; });
        _conprofile *profile = NewProfile(false);
        profile->name = QStringLiteral("BOMB");
        bomb = std::make_unique<BOMB>(nullptr, profile, &window);
        window.game = bomb.get();
        bomb->Start();
    }
    ~Game() { BOMB::SetSeedSource(nullptr); }
    void Tick(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            Protocol *self = bomb.get();
            bomb->OnReadable(self);
        }
    }
    // Through the intro and the question, to the first board.
    void Begin(char players)
    {
        Tick(51);
        bomb->SendChar(char16_t(players), 1);
        Tick();
    }
    void Keys(std::initializer_list<int> keys)
    {
        for (int key : keys)
            bomb->SendKey(key, 1, 0);
    }
    // Up to the next slow step and one tick more, as many times as asked.
    void SlowSteps(int count) { Tick(10 * count); }
    QString Screen() const { return cvtest::ScreenText(bomb->emulator); }
};

bool Free(const BOMB &b, const std::vector<Cell> &cells)
{
    for (auto [c, r] : cells)
        if (b.CellAt(c, r) & BOMB::Crate)
            return false;
    return true;
}

// A seed whose crates keep off the cells a scripted game walks through.
uint32_t SeedWith(const std::function<bool(const BOMB &)> &wanted)
{
    for (uint32_t seed = 1; seed < 5000; ++seed) {
        Game g(seed);
        g.Begin('2');
        if (wanted(*g.bomb))
            return seed;
    }
    ADD_FAILURE() << "no seed gives the board the test needs";
    return 1;
}

std::vector<Cell> Row(int row, int from, int to)
{
    std::vector<Cell> cells;
    for (int c = std::min(from, to); c <= std::max(from, to); ++c)
        cells.emplace_back(c, row);
    return cells;
}

std::vector<Cell> Column(int column, int from, int to)
{
    std::vector<Cell> cells;
    for (int r = std::min(from, to); r <= std::max(from, to); ++r)
        cells.emplace_back(column, r);
    return cells;
}

std::vector<Cell> Join(std::vector<Cell> a, const std::vector<Cell> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(BombGame, IntroQuestionAndSetUp)
{
    const int savedDelay = platform::KeyboardDelay();
    Game g(7);
    EXPECT_EQ(platform::KeyboardDelay(), 0);
    g.bomb->SendChar('2', 1); // typed during the intro: ignored
    g.Tick(50);
    EXPECT_EQ(g.bomb->state, BombState::Welcome);
    EXPECT_EQ(g.Screen().remove(u'\n').count(QStringLiteral("Lovely day for it!")), 50);
    g.Tick();
    EXPECT_EQ(g.bomb->state, BombState::Waiting);
    EXPECT_TRUE(g.Screen().contains(QStringLiteral("How many people to play (1/2) ?")));

    // The waiting screen runs a light over the keyboard LEDs.
    const int lit[12] = {1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 2, 2};
    for (int phase = 0; phase < 12; ++phase) {
        g.Tick();
        EXPECT_EQ(g.bomb->emulator->GetMode() & TermMode::Leds, uint32_t(TermMode::Led1) << (lit[phase] - 1))
            << phase;
    }
    for (char typed : {'3', 'x'}) {
        g.bomb->SendChar(char16_t(typed), 1);
        EXPECT_EQ(g.bomb->state, BombState::Waiting) << typed;
    }
    g.bomb->SendChar('2', 1);
    g.Tick();
    EXPECT_EQ(g.bomb->state, BombState::Playing);
    EXPECT_EQ(g.bomb->PlayersAlive(), 2);

    int pillars = 0, crates = 0;
    for (int c = 0; c < BOMB::Columns; ++c)
        for (int r = 0; r < BOMB::Rows; ++r) {
            pillars += (g.bomb->CellAt(c, r) & BOMB::Pillar) != 0;
            crates += (g.bomb->CellAt(c, r) & BOMB::Crate) != 0;
        }
    EXPECT_EQ(pillars, 114);
    EXPECT_EQ(crates, 10);
    EXPECT_TRUE(g.bomb->CellAt(0, 0) & BOMB::Player1);
    EXPECT_TRUE(g.bomb->CellAt(38, 12) & BOMB::Player2);

    // Each board row is two double-size lines: the upper and the lower half.
    vt100base &term = *g.bomb->emulator;
    EXPECT_EQ(term.GetRows(), 26);
    const QString top = term.GetScreenLineText(0), bottomHalf = term.GetScreenLineText(25);
    EXPECT_EQ(top.at(0), u'1');
    EXPECT_EQ(term.GetScreenLineText(1).at(0), u'1');
    EXPECT_EQ(term.GetScreenLineText(2).mid(1, 1), QStringLiteral("O"));
    EXPECT_EQ(bottomHalf.at(38), u'2');
    for (int row = 0; row < 26; ++row)
        EXPECT_NE(term.GetRendition(row, 0) & TermRendition::LineSize, 0) << row;

    g.bomb->Shutdown();
    EXPECT_EQ(platform::KeyboardDelay(), savedDelay);
}

struct Script {
    const char *name;
    char players;
    std::function<bool(const BOMB &)> board; // what the walk needs of the crates
    std::vector<int> keys;                   // typed at once, then the fuse burns
    int slowSteps;
    int state;
    int alive;
    std::function<void(const BOMB &, const QString &screen)> check;
};

TEST(BombGame, ScriptedGames)
{
    using namespace VK;
    const auto none = [](const BOMB &) { return true; };
    // Player 2 walks up the right edge and left along the top row to (1, 0).
    std::vector<int> p2ToTopRow;
    for (int i = 0; i < 12; ++i)
        p2ToTopRow.push_back(NUMPAD6);
    for (int i = 0; i < 37; ++i)
        p2ToTopRow.push_back(NUMPAD1);
    const auto topRowClear = [](const BOMB &b) { return Free(b, Join(Column(38, 0, 12), Row(0, 0, 38))); };

    std::vector<Script> scripts = {
        {"standing on the bomb kills, blast only on its cell", '2', none, {'J'}, 5, BombState::Playing, 1,
         [](const BOMB &b, const QString &) {
             EXPECT_EQ(b.PlayerAt(0).range, -1);
             EXPECT_FALSE(b.CellAt(0, 0) & BOMB::Player1);
         }},
        {"the game ends one slow step after the deadly blast", '2', none, {'J'}, 6, BombState::GameOver, 1,
         [](const BOMB &, const QString &screen) { EXPECT_TRUE(screen.contains(QStringLiteral("Game over!"))); }},
        {"one player: the first blast over ends it though nobody died", '1',
         [](const BOMB &b) { return Free(b, Join(Row(0, 0, 2), Column(2, 0, 1))); }, {'J', 'V', 'V', 'B'}, 6,
         BombState::GameOver, 1, [](const BOMB &b, const QString &) { EXPECT_EQ(b.PlayerAt(0).range, 1); }},
        {"a crate in reach is destroyed, a pillar never entered", '2',
         [](const BOMB &b) { return b.CellAt(2, 0) == BOMB::Crate && Free(b, Column(0, 0, 2)); },
         {'V', 'J', 'J', 'C', 'B', 'B'}, 6, BombState::Playing, 2,
         [](const BOMB &b, const QString &) {
             EXPECT_EQ(b.CellAt(2, 0), 0u);
             EXPECT_EQ(b.CellAt(1, 1), uint32_t(BOMB::Pillar));
             EXPECT_EQ(b.PlayerAt(0).inPlay, 0); // the second J placed nothing
         }},
        {"both players on the bomb both die", '2', topRowClear, {}, 6, BombState::GameOver, 0, nullptr},
    };
    // The last script: player 2 joins player 1 on (0, 0), who drops a bomb.
    scripts.back().keys = p2ToTopRow;
    scripts.back().keys.push_back(NUMPAD1);
    scripts.back().keys.push_back('J');
    scripts.back().check = [](const BOMB &b, const QString &) {
        EXPECT_EQ(b.PlayerAt(0).range, -1);
        EXPECT_EQ(b.PlayerAt(1).range, -1);
    };
    // Two players on one cell beside the bomb: only player 1 is hit.
    Script besides{"two on one cell beside the bomb: only player 1 is hit", '2', topRowClear, {'J', 'V'}, 5,
                   BombState::Playing, 1, [](const BOMB &b, const QString &) {
                       EXPECT_EQ(b.PlayerAt(0).range, -1);
                       EXPECT_EQ(b.PlayerAt(1).range, 1);
                       EXPECT_TRUE(b.CellAt(1, 0) & BOMB::Player2);
                   }};
    besides.keys.insert(besides.keys.end(), p2ToTopRow.begin(), p2ToTopRow.end());
    scripts.push_back(besides);
    // A dead player's keys do nothing.
    scripts.push_back({"a dead player's keys do nothing", '2', none, {'J'}, 5, BombState::Playing, 1,
                       [](const BOMB &b, const QString &) { EXPECT_EQ(b.PlayerAt(0).column, 0); }});

    for (const Script &s : scripts) {
        SCOPED_TRACE(s.name);
        Game g(SeedWith(s.board));
        g.Begin(s.players);
        for (int key : s.keys)
            g.bomb->SendKey(key, 1, 0);
        g.SlowSteps(s.slowSteps);
        if (std::string(s.name) == "a dead player's keys do nothing") {
            g.Keys({'V', 'B', 'J'});
            g.Tick();
        }
        EXPECT_EQ(g.bomb->state, s.state);
        EXPECT_EQ(g.bomb->PlayersAlive(), s.alive);
        if (s.check)
            s.check(*g.bomb, g.Screen());
    }
}

TEST(BombGame, GameOverSlideAndFinish)
{
    Game g(3);
    g.Begin('2');
    g.Keys({'J'});
    g.SlowSteps(6);
    ASSERT_EQ(g.bomb->state, BombState::GameOver);
    g.Tick(160); // into the slide: the halves move apart
    const QString screen = g.Screen();
    EXPECT_TRUE(screen.contains(QStringLiteral("Game Over!"))) << qPrintable(screen);
    g.Tick(20); // past the slide: the board and the text stay
    g.bomb->Finish();
    EXPECT_EQ(g.bomb->emulator, nullptr);
    // A finished game takes no tick, character or size.
    g.Tick(20);
    g.bomb->SendChar('1', 1);
    g.bomb->SendKey('J', 1, 0);
    g.bomb->SetTerminalSize(800, 600);
    EXPECT_EQ(g.bomb->state, BombState::Finished);
}

// The game in a session window of a profile named "BOMB", played with real
// key events through the window's key translation.
TEST(BombWindow, PlayedWithKeys)
{
    cvtest::TestHost host;
    SetSessionEngineMaker(GameEngineKind, [](Interactor *asker, _conprofile *copy) -> TermEngine * {
        TermWindow *window = nullptr;
        if (auto *gui = dynamic_cast<InteractorGUI *>(asker))
            window = dynamic_cast<TermWindow *>(gui->SessionWindow());
        return new BOMB(asker, copy, window);
    });
    const uint32_t seed = SeedWith([](const BOMB &b) { return Free(b, Row(0, 0, 3)); });
    BOMB::SetSeedSource([seed] { return seed; });
    _conprofile profile;
    profile.name = QStringLiteral("BOMB");
    profile.host = QStringLiteral("nowhere");
    TSessionWindow *w = host.Open(profile);
    auto *game = dynamic_cast<BOMB *>(w->Engine());
    ASSERT_NE(game, nullptr);
    ASSERT_TRUE(w->GameTimer()->isActive());
    w->GameTimer()->stop(); // stepped by hand from here
    EXPECT_EQ(host.holder.EntryCount(), 0u);

    auto tick = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Protocol *self = game;
            game->OnReadable(self);
        }
    };
    // X11 key codes and key symbols, as the X server reports them.
    auto key = [&](int qtKey, Qt::KeyboardModifiers mods, uint32_t keysym, uint32_t keycode, const QString &text) {
        for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent e(type, qtKey, mods, keycode, keysym, 0x10 /* Num Lock */, text);
            QApplication::sendEvent(w->TermView(), &e);
        }
    };
    tick(51);
    key(Qt::Key_2, Qt::NoModifier, 0x32, 11, QStringLiteral("2"));
    tick(1);
    ASSERT_EQ(game->state, BombState::Playing);
    key(Qt::Key_V, Qt::NoModifier, 0x76, 55, QStringLiteral("v"));
    key(Qt::Key_V, Qt::NoModifier, 0x76, 55, QStringLiteral("v"));
    key(Qt::Key_J, Qt::NoModifier, 0x6a, 44, QStringLiteral("j"));
    key(Qt::Key_C, Qt::NoModifier, 0x63, 54, QStringLiteral("c"));
    key(Qt::Key_6, Qt::KeypadModifier, 0xffb6, 85, QStringLiteral("6"));
    key(Qt::Key_Plus, Qt::KeypadModifier, 0xffab, 86, QStringLiteral("+"));
    tick(1);
    EXPECT_EQ(game->PlayerAt(0).column, 1);
    EXPECT_TRUE(game->CellAt(2, 0) & BOMB::Bomb);
    EXPECT_EQ(game->PlayerAt(1).row, 11);
    EXPECT_TRUE(game->CellAt(38, 11) & BOMB::Bomb);
    EXPECT_EQ(w->Emulator()->GetScreenLineText(0).at(1), u'1');

    QImage shot = w->HostWindow()->grab().toImage();
    EXPECT_FALSE(shot.isNull());
    shot.save(QStringLiteral(CV_BINARY_DIR "/bomb-game.png"));

    // Closed while the bombs burn: nothing runs on after the window.
    tick(45);
    cvtest::TestHost::Close(w);
    SetSessionEngineMaker(GameEngineKind, nullptr);
    BOMB::SetSeedSource(nullptr);
}

} // namespace
