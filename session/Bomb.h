// The hidden two-player bomber game: an engine that connects to nothing and
// draws by feeding escape sequences to its own "linux" terminal, driven by the
// session window's game timer.
#pragma once

#include "session/Termengine.h"

#include <array>
#include <cstdint>
#include <functional>

class TermWindow;

namespace BombState {
enum : int32_t { Playing = 0, Intro = 1, Welcome = 2, Waiting = 3, SettingUp = 4, GameOver = 5, Finished = 9 };
}

class BOMB : public TermEngine {
public:
    static constexpr int Columns = 39;
    static constexpr int Rows = 13;

    enum Cell : uint32_t { Pillar = 0x1, Crate = 0x2, Player1 = 0x4, Player2 = 0x8, Bomb = 0x40 };

    struct Player {
        int32_t column = 0, row = 0;
        int32_t range = 1; // -1: dead
        int32_t limit = 1;
        int32_t inPlay = 0;
    };
    struct BombRecord {
        int32_t column = 0, row = 0, fuse = 0;
        int32_t range = -1; // -1: free
        int32_t owner = 0;
    };
    struct Blast {
        int32_t top = 0, bottom = 0, left = 0, right = 0, column = 0, row = 0;
        int32_t timer = -1; // -1: free
    };

    BOMB(Interactor *interactor, _conprofile *profile, TermWindow *window);
    ~BOMB() override;

    int32_t OnReadable(Protocol *&self) override;
    void OnWritable() override {}
    void Connect(const addrinfo *) override {}
    void OnConnected() override {}
    void Start() override;
    void SendChar(char16_t character, int repeat) override;
    void SendKey(int virtualKey, int repeat, uint8_t modifiers) override;
    void SetTerminalSize(int pixelWidth, int pixelHeight) override;
    int32_t SendRaw(const uint8_t *, int) override { return 0; }
    void Shutdown() override;
    void SendString(const char16_t *) override {}
    void CloseSockets() override {}
    bool Finish() override;
    void SendKeepAlive() override {}
    bool IsReady() override { return true; }

    // Where the crate placement takes its seed (the time in seconds unless
    // set): tests fix it to replay a board.
    static void SetSeedSource(std::function<uint32_t()> source);

    // The board and the players, for the window's tests.
    uint32_t CellAt(int column, int row) const { return board[size_t(column) * Rows + size_t(row)]; }
    const Player &PlayerAt(int index) const { return players[size_t(index)]; }
    int32_t PlayersAlive() const { return playersAlive; }

private:
    void Tick();
    void SlowStep();
    void SetUp();
    void GameOverStep();
    void WriteText(const char *text);
    void WholeRedraw();
    void DrawBoard(bool paint);
    void DropBomb(int player);
    void HitCell(int column, int row);
    void Move(int player, int dc, int dr);
    uint32_t &At(int column, int row) { return board[size_t(column) * Rows + size_t(row)]; }
    bool InBlast(int column, int row) const;

    TermWindow *window;
    std::array<uint32_t, Columns * Rows> board{};
    std::array<Player, 2> players{};
    int32_t playersAlive = 0;
    std::array<BombRecord, 256> bombs{};
    std::array<Blast, 256> blasts{};
    bool dirty = true;
    int32_t tickCounter = 0;
    int32_t introCountdown = 50;
    int32_t ledPhase = 0;
    int32_t gameOverCounter = 0;
    int32_t savedKeyboardDelay = 0;
    bool delaySaved = false;
};
