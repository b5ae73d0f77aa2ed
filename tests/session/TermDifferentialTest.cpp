// The emulator against libvterm, fed the same bytes at 80x24, every cell's
// text, colours and attributes compared: random streams built from the
// control functions both carry out alike (and the cursor compared too), and
// recorded sessions of everyday programs, whose differences are listed in
// one table further down.
//
// Left out of the random streams on purpose, because this program's
// terminal types do them otherwise (each as it is meant to, not as libvterm's
// xterm does):
// - SGR 1, 2, 21, 22: bold is the bright colour here (bit 3 of the colour),
//   an attribute beside the colour there.
// - SGR 38;5 and 48;5 with 8 to 15: bit 3 is the intensity here, which
//   SGR 30-37 and 40-47 keep.
// - SGR 39: also turns underline off here, as the Linux console does.
// - DECSTBM puts the cursor on the region's top row here, at home there; the
//   streams place the cursor after it.
// - Erase, insert and delete from a pending wrap: the cursor stands past the
//   margin here, so EL and ED leave the last cell, ECH does nothing and ICH
//   and DCH wrap first; the streams place the cursor before them.
// - Blank cells made by DCH take rendition 0 here (libvterm: the pen's
//   attributes), so DCH runs with the attributes off.
// - libvterm 0.1.4 inserts and deletes no cells on a row outside the
//   scrolling region (xterm does); ICH and DCH run with the whole screen as
//   the region.
// - CUU and CUD from above or below the scrolling region stop at its margin
//   here, as on xterm; libvterm stops there only from inside the region.
//   The streams move vertically only without a region.
// - IL and DL above the scrolling region act here (the region is taken from
//   the cursor row to its bottom); libvterm and xterm ignore them. The
//   streams insert and delete lines inside the region.
// - C0 controls inside control strings (DCS, OSC) are the string's content
//   here, as on DEC terminals and xterm; libvterm 0.1.4 carries them out
//   in the middle of the string, and a BEL ends a DCS string there. The
//   strings in the streams hold none, and DCS strings end otherwise.
// - DEC special graphics "_" is a blank here and "y" and "z" are U+2264 and
//   U+2265, as on xterm; libvterm 0.1.4 keeps the "_" and shows the slanted
//   forms U+2A7D and U+2A7E. The streams print no "_", and libvterm's cells
//   are read with the other two mapped.
#include "session/Termtypelinux.h"
#include "session/Termtypevt100.h"
#include "session/Termtypexterm.h"

#include "core/Profile.h"
#include "support/VtermCells.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace cvtest;

namespace {

constexpr int Rows = 24;
constexpr int Columns = 80;

class StreamMaker {
public:
    // graphics: the streams also switch the DEC special graphics set in and
    // out, in G0 and in G1 by shift in and shift out, inside runs of text.
    explicit StreamMaker(uint32_t seed, bool graphics = false) : rng_(seed), graphics_(graphics) {}

    std::string Make(int pieces)
    {
        std::string s;
        for (int i = 0; i < pieces; ++i)
            Piece(s);
        return s;
    }

private:
    int Pick(int lo, int hi) { return lo + int(rng_() % unsigned(hi - lo + 1)); }
    std::string N(int lo, int hi) { return std::to_string(Pick(lo, hi)); }

    void Text(std::string &s, int lo, int hi)
    {
        static const char *const chars[] = {"a", "b", "x", "Z", "0", " ", "#", "é", "ß", "α", "Ω", "ж", "Я", "─",
                                            "│", "┼", "€"};
        // With the graphics set the text is ASCII (the first seven): after a
        // character from outside ASCII, libvterm 0.1.4 takes the ASCII that
        // follows it up to the next control as UTF-8 and not through the
        // set in use (xterm and this terminal do).
        const size_t pool = graphics_ ? 7 : std::size(chars);
        const int n = Pick(lo, hi);
        for (int i = 0; i < n; ++i)
            s += chars[rng_() % pool];
    }
    void Position(std::string &s, int top = 1, int bottom = Rows)
    {
        s += "\033[" + N(top, bottom) + ";" + N(1, Columns) + "H";
    }

    // Text through the graphics set: a designation or shift (into the set
    // or back out of it) between letters of the set's range and others.
    void GraphicsText(std::string &s)
    {
        static const char *const switches[] = {"\033(0", "\033)0", "\016", "\017", "\033(B", "\033)B"};
        static const char letters[] = "`abcdefghijklmnopqrstuvwxyz{|}~ABQ#4 ";
        const int n = Pick(1, 4);
        for (int i = 0; i < n; ++i) {
            s += switches[rng_() % std::size(switches)];
            for (int k = Pick(1, 30); k > 0; --k)
                s += letters[rng_() % (std::size(letters) - 1)];
            if (Pick(0, 3) == 0)
                Text(s, 1, 3);
        }
    }

    void Piece(std::string &s)
    {
        switch (Pick(0, graphics_ ? 18 : 16)) {
        case 0: Text(s, 1, 12); break;
        case 1: Text(s, 60, 200); break; // wraps at the margin
        case 2: s += "\r\n"; break;
        case 3: Position(s); break;
        case 4: s += "\033[" + N(0, 30) + (region_ ? "CD"[Pick(0, 1)] : "ABCD"[Pick(0, 3)]); break;
        case 5: s += "\033[" + N(1, 90) + "G\033[" + N(1, 30) + "d"; break;
        case 6:
            // The selective forms too: nothing is protected, so they erase alike.
            Position(s);
            s += std::string(Pick(0, 1) ? "\033[?" : "\033[") + N(0, 2) + "JK"[Pick(0, 1)];
            break;
        case 7: {
            static const int attrs[] = {0, 4, 5, 7, 24, 25, 27, 49};
            s += "\033[" + std::to_string(attrs[Pick(0, 7)]) + ";3" + N(0, 7) + ";4" + N(0, 7) + "m";
            break;
        }
        case 8: {
            const int n = Pick(0, 247);
            s += std::string(Pick(0, 1) ? "\033[38" : "\033[48") + ";5;" + std::to_string(n < 8 ? n : n + 8) + "m";
            break;
        }
        case 9:
            s += "\033[r";
            region_ = false;
            top_ = 1;
            bottom_ = Rows;
            Position(s);
            s += "\033[" + N(0, 90) + "@";
            break;
        case 10:
            s += "\033[r";
            region_ = false;
            top_ = 1;
            bottom_ = Rows;
            Position(s);
            s += "\033[m\033[" + N(0, 90) + "P";
            break;
        case 11:
            Position(s, top_, bottom_);
            s += "\033[" + N(0, 30) + "LM"[Pick(0, 1)];
            break;
        case 12: {
            top_ = Pick(1, Rows - 1);
            bottom_ = Pick(top_ + 1, Rows);
            s += "\033[" + std::to_string(top_) + ";" + std::to_string(bottom_) + "r";
            region_ = true;
            Position(s);
            break;
        }
        case 13:
            s += "\033[r";
            region_ = false;
            top_ = 1;
            bottom_ = Rows;
            Position(s);
            break;
        case 14: s += Pick(0, 1) ? "\033D" : "\033M"; break;
        case 15: {
            // Control strings between text, ended every way both take.
            static const char *const strings[] = {"\033]8;;http://h/x?a=1", "\033]0;a title", "\033]7;file://h/tmp",
                                                  "\033]52;c;YWJj", "\033P+q6b75", "\033P1;2|17/616263"};
            static const char *const ends[] = {"\033\\", "\007", "\030", "\032"};
            const int k = Pick(0, int(std::size(strings)) - 1);
            Text(s, 0, 3);
            s += strings[k];
            int end = Pick(0, 3);
            if (end == 1 && strings[k][1] == 'P')
                end = 0; // BEL ends only an operating system command here
            s += ends[end];
            Text(s, 0, 3);
            break;
        }
        case 17:
        case 18: GraphicsText(s); break;
        default:
            Position(s);
            s += "\033[" + N(0, 90) + "X";
            break;
        }
    }

    std::mt19937 rng_;
    bool graphics_;
    bool region_ = false;
    int top_ = 1;
    int bottom_ = Rows;
};

void CompareRandomStreams(bool graphics)
{
    NoWindow window;
    _conprofile profile;
    profile.flags |= ProfileFlag::UTF8;
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        xterm ours(&window, &profile);
        ours.Start(TermStart{.scrollback = 50, .lastRow = Rows - 1, .lastColumn = Columns - 1});
        VTerm *vt = vterm_new(Rows, Columns);
        vterm_set_utf8(vt, 1);
        VTermScreen *screen = vterm_obtain_screen(vt);
        vterm_screen_reset(screen, 1);

        const std::string stream = StreamMaker(seed, graphics).Make(60);
        QByteArray answers;
        ours.Receive(stream.data(), stream.size(), answers);
        vterm_input_write(vt, stream.data(), stream.size());

        VTermPos cursor{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
        // A pending wrap stands past the margin here and on the margin there.
        EXPECT_EQ(ours.GetCursorRow(), cursor.row) << "seed " << seed;
        EXPECT_EQ(std::min(ours.GetCursorColumn(), Columns - 1), cursor.col) << "seed " << seed;
        int differences = 0;
        for (int r = 0; r < Rows && differences < 3; ++r)
            for (int c = 0; c < Columns && differences < 3; ++c) {
                const Cell a = Ours(ours, r, c), b = TheirsAsGraphics(screen, r, c);
                if (!(a == b)) {
                    ++differences;
                    ADD_FAILURE() << "seed " << seed << " cell " << r << "," << c << ": ours " << Describe(a)
                                  << ", libvterm " << Describe(b);
                }
            }
        vterm_free(vt);
        if (differences)
            break;
    }
}

} // namespace

TEST(TermDifferential, RandomStreamsMatchLibvterm)
{
    CompareRandomStreams(false);
}

TEST(TermDifferential, RandomStreamsWithTheGraphicsSetMatchLibvterm)
{
    CompareRandomStreams(true);
}

// ---------------------------------------------------------------------------
// Recorded sessions of everyday programs (tests/data/term, made as its
// README tells), each fed to this program's terminal of the type it was
// recorded for and to libvterm, the screens compared at cut points.

namespace {

struct Recording {
    std::string name;
    std::string bytes;
};

std::vector<Recording> Recordings()
{
    std::vector<Recording> out;
    const std::filesystem::path folder = std::filesystem::path(CV_SOURCE_DIR) / "tests" / "data" / "term";
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".rec")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out.push_back({entry.path().stem().string(), std::string(std::istreambuf_iterator<char>(in), {})});
    }
    std::sort(out.begin(), out.end(), [](const Recording &a, const Recording &b) { return a.name < b.name; });
    return out;
}

std::unique_ptr<vt100base> Emulator(const std::string &name, TermWindow *window, _conprofile *profile)
{
    std::unique_ptr<vt100base> t;
    if (name.ends_with("-linux"))
        t = std::make_unique<linux>(window, profile);
    else if (name.ends_with("-vt100"))
        t = std::make_unique<vt100>(window, profile);
    else
        t = std::make_unique<xterm>(window, profile);
    t->Start(TermStart{.scrollback = 0, .lastRow = Rows - 1, .lastColumn = Columns - 1});
    return t;
}

// What this program's terminal types do otherwise than libvterm, by their
// design, in one table: each entry either rewrites a sequence in what
// libvterm is fed into the one that does there what this terminal does, or
// turns libvterm's cell into the one this terminal shows. Every difference
// between the screens of the recordings must be one of these.
struct Difference {
    const char *what;
    const char *theirs = nullptr; // a sequence, fed to libvterm as
    const char *as = nullptr;
    // Given libvterm's cell, ours and the column.
    bool (*cell)(const VTermScreenCell &theirs, const Cell &ours, int column, Cell &expected) = nullptr;
};
const Difference Differences[] = {
    {"bold is the bright foreground (bit 3 of the colour), no attribute beside it", nullptr, nullptr,
     [](const VTermScreenCell &t, const Cell &, int, Cell &e) {
         if (!t.attrs.bold || e.fg >= 8)
             return false;
         e.fg += 8;
         return true;
     }},
    {"mode 1049 only marks the alternate screen: there is one screen (libvterm's is off here too), and the cursor "
     "is not saved and restored with it",
     "\033[?1049h", "\033[?1047h"},
    {"the same, as the mode is reset", "\033[?1049l", "\033[?1047l"},
    {"an erase to the end of the line or screen from a pending wrap (the cursor past the last column) leaves the "
     "last column as it was; libvterm, with the cursor on that column, erases it",
     nullptr, nullptr,
     [](const VTermScreenCell &t, const Cell &ours, int column, Cell &e) {
         const Cell blank{' ', 7, 0, false, false, false};
         if (column != Columns - 1 || !(e == blank) || t.attrs.bold || ours == e)
             return false;
         e = ours;
         return true;
     }},
};

// What libvterm is fed: the stream with the table's rewrites made.
std::string ForLibvterm(std::string s, std::vector<int> &used)
{
    for (size_t i = 0; i < std::size(Differences); ++i) {
        const Difference &d = Differences[i];
        if (!d.theirs)
            continue;
        const std::string from = d.theirs, to = d.as;
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
            s.replace(at, from.size(), to);
            used[i] = 1;
        }
    }
    return s;
}

Cell Expected(VTermScreen *screen, const Cell &ours, int row, int column, std::vector<int> &used)
{
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen, VTermPos{row, column}, &cell);
    Cell e = Theirs(screen, row, column);
    for (size_t i = 0; i < std::size(Differences); ++i)
        if (Differences[i].cell && Differences[i].cell(cell, ours, column, e))
            used[i] = 1;
    return e;
}

struct StatusWindow : NoWindow {
    QStringList status;
    void SetStatusMessage(const QString &text) override { status << text; }
};

} // namespace

TEST(TermDifferential, RecordedSessionsMatchLibvterm)
{
    const std::vector<Recording> recordings = Recordings();
    ASSERT_GE(recordings.size(), 21u);
    std::vector<int> usedAnywhere(std::size(Differences));
    for (const Recording &rec : recordings) {
        StatusWindow window;
        _conprofile profile;
        profile.flags |= ProfileFlag::UTF8;
        std::unique_ptr<vt100base> ours = Emulator(rec.name, &window, &profile);
        VTerm *vt = vterm_new(Rows, Columns);
        vterm_set_utf8(vt, 1);
        VTermScreen *screen = vterm_obtain_screen(vt);
        vterm_screen_reset(screen, 1);
        QByteArray answers;
        std::vector<int> used(std::size(Differences));
        size_t fed = 0;
        constexpr int Cuts = 24;
        for (int cut = 1; cut <= Cuts; ++cut) {
            // Cut points inside a sequence too: both parsers carry it over.
            const size_t to = rec.bytes.size() * size_t(cut) / Cuts;
            ours->Receive(rec.bytes.data() + fed, to - fed, answers);
            const std::string theirs = ForLibvterm(rec.bytes.substr(fed, to - fed), used);
            vterm_input_write(vt, theirs.data(), theirs.size());
            fed = to;
            int differences = 0;
            for (int r = 0; r < Rows; ++r)
                for (int c = 0; c < Columns; ++c) {
                    const Cell a = Ours(*ours, r, c), b = Expected(screen, a, r, c, used);
                                if (!(a == b) && ++differences <= 3)
                        ADD_FAILURE() << rec.name << " at " << to << " cell " << r << "," << c << ": ours "
                                      << Describe(a) << ", libvterm " << Describe(b);
                }
        }
        // Every program leaves the pen plain at its end, and nothing it sends
        // (queries and settings this terminal does not take included) is
        // taken for broken text.
        EXPECT_EQ(ours->GetAttributes(), 0u) << rec.name;
        EXPECT_TRUE(window.status.isEmpty()) << rec.name << ": " << window.status.join(" ").toStdString();
        vterm_free(vt);
        for (size_t i = 0; i < used.size(); ++i)
            usedAnywhere[i] |= used[i];
    }
    // The table holds only differences that the recordings show.
    for (size_t i = 0; i < usedAnywhere.size(); ++i)
        EXPECT_TRUE(usedAnywhere[i]) << "unused: " << Differences[i].what << (Differences[i].theirs ? Differences[i].theirs + 1 : "");
}
