/*
 * Runs a bomb-laying game on a grid and shows it by feeding escape sequences to a terminal
 * emulator that the game owns. Start makes the emulator; after that each OnReadable call is one
 * tick, in which Tick moves the state machine from greeting to game over and, every tenth time,
 * SlowStep burns fuses and ends blasts. Key input changes the board between ticks and sets the
 * dirty flag, which DrawBoard checks and clears. A cell keeps its flags in the low byte and a
 * bomb's index in the top byte, so board and bombs must change together. Finish frees the emulator
 * and puts back the keyboard delay that Start replaced.
 */
#include "session/Bomb.h"

#include "core/Interactor.h"
#include "platform/KeyboardDelay.h"
#include "platform/VirtualKeys.h"
#include "session/Termtypelinux.h"

#include <QDateTime>

#include <cstdio>
#include <random>

namespace {

// The static is built on first use, so a source can be set even during static initialization. All
// games share it.
std::function<uint32_t()> &SeedSource()
{
    static std::function<uint32_t()> source;
    return source;
}

// The LED lit in each phase of the waiting screen: a light running to and fro.
constexpr char LedOfPhase[12] = {'1', '1', '2', '2', '3', '3', '4', '4', '3', '3', '2', '2'};

} // namespace

// Takes effect at the next SetUp; an empty function brings back the clock.
void BOMB::SetSeedSource(std::function<uint32_t()> source)
{
    SeedSource() = std::move(source);
}

BOMB::BOMB(Interactor *asker, _conprofile *copy, TermWindow *window) : window(window)
{
    interactor = asker;
    profile = copy;
    fixedSize = true;
    lastKeyHandled = false;
    state = BombState::Playing;
}

BOMB::~BOMB()
{
    FreeEmulator();
}

void BOMB::Start()
{
    state = BombState::Intro;
    FreeEmulator();
    BoundProfileSizes(false);
    emulator = new linux(window, profile);
    // 25 rows of 81 columns, nothing kept from before and no scroll-back.
    emulator->Start(TermStart{.scrollback = 0, .lastRow = 24, .lastColumn = 80});
    if (interactor)
        interactor->ShowSessionWindow();
    // Saved once only: a second Start without a Finish between would otherwise store the 0 set
    // below as the user's own delay.
    if (!delaySaved) {
        savedKeyboardDelay = platform::KeyboardDelay();
        delaySaved = true;
    }
    platform::SetKeyboardDelay(0);
}

bool BOMB::Finish()
{
    state = BombState::Finished;
    FreeEmulator();
    // Shutdown also ends here, so Finish can run twice; the flag makes sure the delay is restored
    // only once per Start.
    if (delaySaved) {
        platform::SetKeyboardDelay(savedKeyboardDelay);
        delaySaved = false;
    }
    return true;
}

void BOMB::Shutdown()
{
    Finish();
}

int32_t BOMB::OnReadable(Protocol *&self)
{
    self = this;
    Tick();
    return 0;
}

// ---------------------------------------------------------------- the tick

void BOMB::Tick()
{
    // A finished game has no emulator left to draw on.
    if (state == BombState::Finished || !emulator)
        return;
    // A bomb dropped with fuse 5 goes off after 41 to 50 ticks, depending on where in the ten-tick
    // cycle it was laid.
    if (++tickCounter == 10) {
        tickCounter = 0;
        SlowStep();
    }
    switch (state) {
    case BombState::Intro:
        // Counts 50 ticks down, writing the greeting on each, so the screen fills with it before
        // the welcome.
        if (--introCountdown == 0)
            state = BombState::Welcome;
        WriteText("Lovely day for it!");
        WholeRedraw();
        break;
    case BombState::Welcome:
        // Until this flag is set, SendChar, SendKey and SetTerminalSize ignore their calls.
        stateflags |= StateFlagSizeUnlocked;
        emulator->ResizeWindowToCells(82, 26);
        WriteText("Welcome to B.O.M.B. - Battle Of the Master Bombers!\n\r\n");
        WriteText("How many people to play (1/2) ?");
        WholeRedraw();
        state = BombState::Waiting;
        break;
    case BombState::Waiting: {
        // The 0 puts out the LEDs before the second number lights one, so a single LED is lit at a
        // time, each for two ticks.
        const char leds[] = {'\033', '[', '0', ';', LedOfPhase[ledPhase], 'q', '\0'};
        WriteText(leds);
        ledPhase = (ledPhase + 1) % 12;
        break;
    }
    case BombState::SettingUp:
        SetUp();
        state = BombState::Playing;
        break;
    case BombState::Playing:
        DrawBoard(true);
        break;
    case BombState::GameOver:
        GameOverStep();
        break;
    default:
        break;
    }
}

// Blasts are aged before fuses burn, so a blast started in this step stays on screen until the
// next one, ten ticks later.
void BOMB::SlowStep()
{
    for (Blast &blast : blasts) {
        if (blast.timer < 0)
            continue;
        --blast.timer;
        dirty = true;
        // The blast is over. With one player left the game is won; with none
        // (both died in it, or the only player) it is over just the same.
        if (blast.timer == -1 && playersAlive <= 1)
            state = BombState::GameOver;
    }

    for (size_t index = 0; index < bombs.size(); ++index) {
        BombRecord &bomb = bombs[index];
        if (bomb.range < 0)
            continue;
        --bomb.fuse;
        dirty = true;
        if (bomb.fuse != 0)
            continue;
        // The bomb's own bit must go first: reach starts on this cell and would stop there at once
        // if it still counted as occupied.
        At(bomb.column, bomb.row) &= ~uint32_t(Bomb);
        Blast *blast = nullptr;
        for (Blast &candidate : blasts)
            if (candidate.timer < 0) {
                blast = &candidate;
                break;
            }
        // With no free blast slot the bomb just vanishes; its owner still gets it back below.
        if (blast) {
            constexpr uint32_t Occupied = 0x7F;
            // From the bomb's cell outwards while the cells are empty, up to
            // the range; a pillar stops the blast short of itself.
            auto reach = [&](int dc, int dr) {
                int c = bomb.column, r = bomb.row, steps = 0;
                // The mask leaves out the bomb index in the top byte. A crate, player or other
                // bomb stops the blast but its cell is included. With range 1, a bomb at column 1,
                // row 0 reaches columns 0 and 2, while downwards it meets the pillar at row 1 and
                // steps back to row 0.
                while (!(At(c, r) & Occupied) && steps < bomb.range) {
                    const int nc = c + dc, nr = r + dr;
                    if (nc < 0 || nc >= Columns || nr < 0 || nr >= Rows)
                        break;
                    c = nc;
                    r = nr;
                    ++steps;
                }
                if (At(c, r) & Pillar) {
                    c -= dc;
                    r -= dr;
                }
                return std::pair<int, int>(c, r);
            };
            blast->right = reach(1, 0).first;
            blast->left = reach(-1, 0).first;
            blast->bottom = reach(0, 1).second;
            blast->top = reach(0, -1).second;
            blast->column = bomb.column;
            blast->row = bomb.row;
            blast->timer = 0;
            // Both loops cover the bomb's own cell, so it is hit twice; two players standing there
            // together both die, one per call.
            for (int c = blast->left; c <= blast->right; ++c)
                HitCell(c, bomb.row);
            for (int r = blast->top; r <= blast->bottom; ++r)
                HitCell(bomb.column, r);
        }
        // Lets the owner drop another bomb. The slot is freed last because reach still needs the
        // range.
        --players[size_t(bomb.owner)].inPlay;
        bomb.range = -1;
    }
}

// Removes one thing per call: a player if there is one, otherwise a crate. Pillars and other bombs
// stay, so a blast doesn't set off a neighbouring bomb. It runs only at the moment of explosion;
// walking into a burning cell later does no harm.
void BOMB::HitCell(int column, int row)
{
    uint32_t &cell = At(column, row);
    for (int p = 0; p < 2; ++p) {
        const uint32_t bit = p == 0 ? Player1 : Player2;
        if (cell & bit) {
            cell &= ~bit;
            players[size_t(p)].range = -1;
            --playersAlive;
            return;
        }
    }
    cell &= ~uint32_t(Crate);
}

void BOMB::SetUp()
{
    // Board cells are drawn double width and double height, so 39 by 13 of them fill 78 by 26.
    emulator->ResizeWindowToCells(78, 26);
    WriteText("\033[?25l");
    WriteText("\033[0q\033[?7h");
    board.fill(0);
    // Pillars stand where column and row are both odd, which leaves the even rows and columns as
    // corridors and the two starting corners free.
    for (int c = 1; c < Columns; c += 2)
        for (int r = 1; r < Rows; r += 2)
            At(c, r) = Pillar;
    players[0] = Player{0, 0, 1, 1, 0};
    players[1] = Player{Columns - 1, Rows - 1, 1, 1, 0};
    At(0, 0) |= Player1;
    At(Columns - 1, Rows - 1) |= Player2;

    const auto &source = SeedSource();
    // The same seed gives the same crates, so without a source two games set up within one second
    // get equal boards.
    std::minstd_rand random(source ? source() : uint32_t(QDateTime::currentSecsSinceEpoch()));
    for (int crate = 0; crate < 10; ++crate) {
        int c, r;
        // Draws again until the cell is empty, which keeps crates off pillars, players and each
        // other. It ends because ten crates are few against the free cells.
        do {
            c = int(random() % Columns);
            r = int(random() % Rows);
        } while (At(c, r) != 0);
        At(c, r) = Crate;
    }
    dirty = true;
    DrawBoard(true);
}

void BOMB::GameOverStep()
{
    DrawBoard(false);
    // The text stands still for 150 steps, then slides for 15: the upper half from column 16 to 2,
    // the lower from 16 to 30. Setting dirty each time makes the next step redraw the board over
    // the old text, and step 165 thus wipes the last of it.
    const int g = gameOverCounter;
    if (g < 150) {
        WriteText("\033[7;16H\033#3\033[1;33;41mGame over!\r\n\033[8;16H\033#4\033[1;33;41mGame over!");
        dirty = true;
    } else if (g < 165) {
        // The upper half slides left while the lower half slides right.
        char text[128];
        std::snprintf(text, sizeof text, "\033[7;%dH\033#3\033[1;33;41m%s\r\n\033[8;%dH\033#4\033[1;33;41m%s",
                      166 - g, "Game Over!", g - 134, "Game Over!");
        WriteText(text);
        dirty = true;
    }
    ++gameOverCounter;
    WholeRedraw();
}

// ---------------------------------------------------------------- drawing

void BOMB::WriteText(const char *text)
{
    for (const char *p = text; *p; ++p)
        emulator->ReceiveByte(uint8_t(*p));
}

void BOMB::WholeRedraw()
{
    emulator->RedrawAll();
    emulator->Paint();
}

bool BOMB::InBlast(int column, int row) const
{
    for (const Blast &blast : blasts) {
        if (blast.timer < 0)
            continue;
        // The blast is a cross, one column and one row through the bomb's cell, not a filled
        // rectangle.
        if ((column == blast.column && row >= blast.top && row <= blast.bottom) ||
            (row == blast.row && column >= blast.left && column <= blast.right))
            return true;
    }
    return false;
}

// Does nothing unless something changed. Pass false to write into the emulator without painting,
// so that GameOverStep can lay its text on top first.
void BOMB::DrawBoard(bool paint)
{
    if (!dirty)
        return;
    dirty = false;
    std::string text = "\033[H";
    std::string line;
    for (int r = 0; r < Rows; ++r) {
        line.clear();
        for (int c = 0; c < Columns; ++c) {
            const uint32_t cell = board[size_t(c) * Rows + size_t(r)];
            // The order decides what shows when a cell holds several things: fire hides
            // everything, and a player hides the bomb underneath.
            if (InBlast(c, r))
                line += "\033[1;33;41m*";
            else if (cell & Pillar)
                line += "\033[1;34;40mO";
            else if (cell & Crate)
                line += "\033[1;33;43m#";
            else if (cell & Player1)
                line += "\033[1;32;40m1";
            else if (cell & Player2)
                line += "\033[1;32;40m2";
            else if (cell & Bomb) {
                // The top byte is the index DropBomb stored; 256 slots just fit in it. The picture
                // changes as the fuse burns from 5 to 1.
                switch (bombs[cell >> 24].fuse) {
                case 5: line += "\033[1;30;42mO"; break;
                case 4: line += "\033[1;30;42mo"; break;
                case 3: line += "\033[1;30;42m."; break;
                case 2: line += "\033[1;30;42m\xE5"; break;
                default: line += "\033[1;31;42m\xE5"; break;
                }
            } else
                line += "\033[42m ";
        }
        // Each board row is sent twice, as the top and bottom halves of double-height lines.
        text += "\033#3" + line + "\r\n\033#4" + line;
        // A line break after the last row would scroll the full screen up.
        if (r != Rows - 1)
            text += "\r\n";
    }
    WriteText(text.c_str());
    if (paint)
        emulator->Paint();
}

// ---------------------------------------------------------------- input

void BOMB::SendChar(char16_t character, int)
{
    if (!(stateflags & StateFlagSizeUnlocked) || state == BombState::Playing || state == BombState::Finished ||
        !emulator)
        return;
    int length = 0;
    const char *encoded = emulator->EncodeChar(char16_t(character), &length);
    // Only the first 1 or 2 counts, as it leaves the Waiting state. The board is built by the next
    // tick, not here.
    if (state == BombState::Waiting && encoded && length > 0 && (encoded[0] == '1' || encoded[0] == '2')) {
        playersAlive = encoded[0] - '0';
        state = BombState::SettingUp;
    }
}

void BOMB::Move(int player, int dc, int dr)
{
    Player &p = players[size_t(player)];
    if (p.range < 0)
        return;
    const int c = p.column + dc, r = p.row + dr;
    // Bombs and the other player don't block the way, so cells can be shared; that is why only
    // this player's bit is moved below.
    if (c < 0 || c >= Columns || r < 0 || r >= Rows || (At(c, r) & (Pillar | Crate)))
        return;
    const uint32_t bit = player == 0 ? Player1 : Player2;
    At(p.column, p.row) &= ~bit;
    At(c, r) |= bit;
    p.column = c;
    p.row = r;
}

void BOMB::DropBomb(int player)
{
    Player &p = players[size_t(player)];
    // A dead player has range -1 and can't drop; a living one may have no more than limit bombs
    // burning.
    if (p.range < 0 || p.inPlay >= p.limit)
        return;
    for (size_t index = 0; index < bombs.size(); ++index) {
        BombRecord &bomb = bombs[index];
        if (bomb.range >= 0)
            continue;
        bomb = BombRecord{p.column, p.row, 5, p.range, player};
        // Clears any index an earlier bomb left in the top byte, since an explosion removes only
        // the Bomb bit. Slot 3 gives 0x03000040 plus the player's bit.
        At(p.column, p.row) = (At(p.column, p.row) & 0x00FFFFFFu) | Bomb | uint32_t(index << 24);
        ++p.inPlay;
        return;
    }
}

void BOMB::SendKey(int virtualKey, int, uint8_t)
{
    if (!(stateflags & StateFlagSizeUnlocked) || state != BombState::Playing)
        return;
    // These are virtual-key codes, so letters work in either case. Both players' keys act even in
    // a one-player game.
    switch (virtualKey) {
    case 'C': Move(0, -1, 0); break;
    case 'V': Move(0, 1, 0); break;
    case 'H': Move(0, 0, -1); break;
    case 'B': Move(0, 0, 1); break;
    case 'J': DropBomb(0); break;
    case VK::NUMPAD1: Move(1, -1, 0); break;
    case VK::NUMPAD2: Move(1, 1, 0); break;
    case VK::NUMPAD6: Move(1, 0, -1); break;
    case VK::NUMPAD3: Move(1, 0, 1); break;
    case VK::ADD: DropBomb(1); break;
    default: break;
    }
    dirty = true;
}

void BOMB::SetTerminalSize(int pixelWidth, int pixelHeight)
{
    if (!(stateflags & StateFlagSizeUnlocked) || state == BombState::Finished || !emulator)
        return;
    emulator->ResizeToPixels(pixelWidth, pixelHeight);
}
