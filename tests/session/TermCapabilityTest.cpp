// Every string capability of the host's terminfo entries for the three
// terminal types (linux, vt100, xterm), read from the host's database and
// expanded with its own parameter code, each with what this terminal does
// with it: a capability the host's programs send is fed to this terminal
// and to libvterm on the same filled screen, and every cell (text, colours,
// underline, blink, reverse, bold) and the cursor compared. Where this
// terminal does otherwise than libvterm on purpose, libvterm is fed the
// bytes that do there what this terminal does (and what xterm does, unless
// the entry says otherwise), with the reason beside them. Keys, labels and
// the forms of answers are no output: those are checked against what the
// terminal sends. A capability the table does not know fails the test, so
// that a newer database cannot add one unseen.
#include "session/Termtypelinux.h"
#include "session/Termtypevt100.h"
#include "session/Termtypexterm.h"

#include "core/Profile.h"
#include "platform/VirtualKeys.h"
#include "support/VtermCells.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

// The terminfo reader of ncurses (libtinfo). Its header defines every
// capability's name as a macro, which would clash with ordinary names
// here; the five functions and the table of names are declared instead.
extern "C" {
struct term;
int setupterm(const char *name, int fd, int *error);
char *tigetstr(const char *name);
char *tiparm(const char *format, ...);
term *set_curterm(term *next);
int del_curterm(term *old);
extern const char *const strnames[];
}

namespace {

constexpr int Rows = 24;
constexpr int Columns = 80;
// Where the cursor stands when a capability arrives (0-based).
constexpr int CursorRow = 10;
constexpr int CursorColumn = 20;

struct CountingWindow : TermWindow {
    int bells = 0;
    void Bell() override { ++bells; }
    void SetStatusMessage(const QString &) override {}
    void ResizeForCells(int, int, int) override {}
};

// ---------------------------------------------------------------------------
// The host's entries.

struct Entry {
    std::string type;
    std::map<std::string, std::string> strings; // name: the capability as the database holds it
};

Entry ReadEntry(const std::string &type)
{
    Entry entry{type, {}};
    const int fd = ::open("/dev/null", O_RDWR);
    int error = 0;
    term *was = set_curterm(nullptr);
    if (setupterm(type.c_str(), fd, &error) == 0) {
        for (int i = 0; strnames[i]; ++i) {
            const char *s = tigetstr(strnames[i]);
            if (s && s != reinterpret_cast<char *>(-1))
                entry.strings[strnames[i]] = s;
        }
        del_curterm(set_curterm(was));
    } else {
        set_curterm(was);
    }
    ::close(fd);
    return entry;
}

// The capability with its parameters put in, and its delays ($<5>, $<100/>)
// taken out: a delay is time, not bytes.
std::string Expand(const std::string &capability, const std::vector<long> &p)
{
    long a[9] = {};
    std::copy(p.begin(), p.end(), a);
    std::string s = capability.find('%') == std::string::npos
                        ? capability
                        : std::string(tiparm(capability.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]));
    static const std::regex delay(R"(\$<[0-9.]*[*/]*>)");
    return std::regex_replace(s, delay, "");
}

// ---------------------------------------------------------------------------
// The cells.

using cvtest::Cell;
using cvtest::Describe;
using cvtest::Ours;

// libvterm's cell as this terminal keeps the same: bold is the bright
// foreground here (bit 3 of the colour), and the DEC graphics "y" and "z"
// are the upright U+2264 and U+2265, as on xterm.
Cell Theirs(VTermScreen *screen, int row, int column)
{
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen, VTermPos{row, column}, &cell);
    Cell c = cvtest::TheirsAsGraphics(screen, row, column);
    if (cell.attrs.bold && c.fg < 8)
        c.fg += 8;
    return c;
}

// The screen a capability meets: every cell a letter or digit, a run of
// red reversed cells on row 5 and underlined ones on row 6, the pen plain
// and the cursor at CursorRow, CursorColumn.
std::string FilledScreen()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s = "\033[H";
    for (int r = 0; r < Rows; ++r) {
        for (int c = 0; c < Columns; ++c) {
            if (c == 10 && (r == 5 || r == 6))
                s += r == 5 ? "\033[7;31m" : "\033[4m";
            if (c == 30)
                s += "\033[m";
            s += letters[(r * 7 + c) % 36];
        }
        if (r + 1 < Rows)
            s += "\r\n";
    }
    return s + "\033[" + std::to_string(CursorRow + 1) + ";" + std::to_string(CursorColumn + 1) + "H";
}

// ---------------------------------------------------------------------------
// The table.

enum class Use {
    Output,   // sent by programs: carried out on the screen
    Input,    // a key's bytes, sent by the terminal
    Label,    // the text of a function key's label, shown by nothing here
    Answer,   // the form of an answer the terminal sends
};

enum class Verdict {
    Works,    // as libvterm and xterm do
    ByDesign, // as this terminal is meant to do it, otherwise than xterm
    Left,     // not carried out: nothing on the screen depends on it here
    Fixed,    // was dropped or misread; now as xterm does
};

struct Rewrite {
    const char *from;
    const char *to;
};

struct Run {
    vt100base &ours;
    CountingWindow &window;
    const QByteArray &answers;
    const Entry &entry;
};

struct Capability {
    const char *name;
    Use use = Use::Output;
    Verdict verdict = Verdict::Works;
    std::vector<long> params = {};
    const char *before = ""; // fed after the filled screen, before the capability
    const char *after = "";  // fed after it: a character that shows the pen, a move that shows a mode
    // What libvterm is fed instead of parts of the capability, to do there
    // what this terminal does.
    std::vector<Rewrite> theirs = {};
    const char *why = "";
    // Checks beside the screen (modes and answers).
    std::function<void(const Run &)> check = nullptr;
};

// What the soft reset (CSI ! p, which libvterm 0.1.4 does not carry out)
// does, for libvterm: cursor shown, replace, no origin mode, wrap,
// numeric keypad and cursor keys, no region, plain pen, ASCII sets.
constexpr const char *SoftReset = "\033[?25h\033[4l\033[?6l\033[?7h\033>\033[?1l\033[r\033[m\033(B\033)B\017";

const std::vector<Capability> &Table()
{
    auto hidden = [](bool on) {
        return [on](const Run &r) { EXPECT_EQ((r.ours.GetMode() & TermMode::CursorHidden) != 0, on); };
    };
    // The cursor keys send what the entry's keys say in both keypad modes.
    auto keys = [](bool transmit) {
        return [transmit](const Run &r) {
            EXPECT_EQ((r.ours.GetMode() & TermMode::KeypadApp) != 0, transmit);
            const char *up = r.ours.EncodeKey(VK::UP, 0);
            ASSERT_NE(up, nullptr);
            if (transmit)
                EXPECT_EQ(std::string(up), r.entry.strings.at("kcuu1"));
            else
                EXPECT_EQ(std::string(up), "\033[A");
        };
    };
    static const std::vector<Capability> table = {
        // Cursor motion.
        {"cup", Use::Output, Verdict::Works, {4, 6}},
        {"home"},
        {"cuu", Use::Output, Verdict::Works, {3}},
        {"cud", Use::Output, Verdict::Works, {3}},
        {"cuf", Use::Output, Verdict::Works, {3}},
        {"cub", Use::Output, Verdict::Works, {3}},
        {"cuu1"},
        {"cud1"},
        {"cuf1"},
        {"cub1"},
        {"hpa", Use::Output, Verdict::Works, {5}},
        {"vpa", Use::Output, Verdict::Works, {5}},
        {"cr"},
        {"nel"},
        {"ht"},
        {"cbt"},
        {"hts", Use::Output, Verdict::Works, {}, "", "\r\t\t\tX"},
        {"tbc", Use::Output, Verdict::Works, {}, "", "\r\tX"},
        {"sc", Use::Output, Verdict::Works, {}, "", "\033[3;3H\0338X"},
        {"rc", Use::Output, Verdict::Works, {}, "\033[5;7H\0337\033[11;21H", "X"},
        // Erasing.
        {"clear"},
        {"ed"},
        {"el"},
        {"el1"},
        {"ech", Use::Output, Verdict::Works, {3}},
        // Inserting and deleting.
        {"ich", Use::Output, Verdict::Works, {3}},
        {"ich1"},
        {"dch", Use::Output, Verdict::Works, {3}},
        {"dch1"},
        {"il", Use::Output, Verdict::Works, {3}},
        {"il1"},
        {"dl", Use::Output, Verdict::Works, {3}},
        {"dl1"},
        {"rep", Use::Output, Verdict::Fixed, {'x', 5}, "", "|",  {}, "REP was dropped: runs of one character lost their length"},
        // Scrolling.
        {"csr", Use::Output, Verdict::ByDesign, {3, 15}, "", "X", {{"r", "r\033[4;1H"}},
         "the cursor goes to the region's top row (xterm and libvterm: the home position); programs place it after"},
        {"ind", Use::Output, Verdict::Works, {}, "\033[4;16r\033[16;21H"},
        {"ri", Use::Output, Verdict::Works, {}, "\033[4;16r\033[4;21H"},
        {"indn", Use::Output, Verdict::Works, {3}, "\033[4;16r\033[16;21H"},
        {"rin", Use::Output, Verdict::Works, {3}, "\033[4;16r\033[4;21H"},
        // Modes.
        {"smir", Use::Output, Verdict::Works, {}, "", "XY"},
        {"rmir", Use::Output, Verdict::Works, {}, "\033[4h", "XY"},
        {"smam", Use::Output, Verdict::Works, {}, "\033[?7l", "\033[1;80HXY"},
        {"rmam", Use::Output, Verdict::Works, {}, "", "\033[1;80HXY"},
        {"civis", Use::Output, Verdict::Works, {}, "", "", {{"\033[?1c", ""}},
         "the cursor is hidden; linux's own cursor shape (CSI ? 1 c) is nothing here", hidden(true)},
        {"cnorm", Use::Output, Verdict::Works, {}, "\033[?25l", "", {{"\033[?0c", ""}},
         "the cursor shows again; xterm's blink mode (12) and linux's cursor shape are nothing here", hidden(false)},
        {"cvvis", Use::Output, Verdict::Works, {}, "\033[?25l", "", {{"\033[?8c", ""}},
         "the cursor shows; its blink and linux's shape are nothing here", hidden(false)},
        {"smkx", Use::Output, Verdict::Works, {}, "", "", {}, "the cursor keys send what kcuu1 and the others say",
         keys(true)},
        {"rmkx", Use::Output, Verdict::Works, {}, "\033[?1h\033=", "", {}, "", keys(false)},
        {"smm", Use::Output, Verdict::Left, {}, "", "", {}, "meta key mode: no eighth bit is sent for Alt here"},
        {"rmm", Use::Output, Verdict::Left, {}, "", "", {}, "meta key mode: no eighth bit is sent for Alt here"},
        {"flash", Use::Output, Verdict::Works, {}, "", "", {}, "the screen is reversed and back",
         [](const Run &r) { EXPECT_EQ(r.ours.GetMode() & TermMode::ReverseScreen, 0u); }},
        {"bel", Use::Output, Verdict::Works, {}, "", "", {}, "", [](const Run &r) { EXPECT_EQ(r.window.bells, 1); }},
        {"smcup", Use::Output, Verdict::ByDesign, {}, "", "X", {{"\033[?1049h", ""}},
         "one screen is kept: the flag only stops wraps from joining lines, the screen stays as it was; the window "
         "title stack (CSI 22 t) is nothing here",
         [](const Run &r) { EXPECT_TRUE(r.ours.GetAlternateScreen()); }},
        {"rmcup", Use::Output, Verdict::ByDesign, {}, "\033[?1049h", "X", {{"\033[?1049l", ""}, {"\033[?1049h", ""}},
         "one screen is kept: what the program left stays; the window title stack (CSI 23 t) is nothing here",
         [](const Run &r) { EXPECT_FALSE(r.ours.GetAlternateScreen()); }},
        // The pen.
        {"sgr0", Use::Output, Verdict::Works, {}, "\033[1;4;5;7;31;42m", "q"},
        {"bold", Use::Output, Verdict::Works, {}, "", "q"},
        {"dim", Use::Output, Verdict::ByDesign, {}, "\033[1m", "q", {{"\033[2m", "\033[22m"}},
         "takes the bright foreground off (xterm shows faint text; libvterm ignores it)"},
        {"blink", Use::Output, Verdict::Works, {}, "", "q"},
        {"rev", Use::Output, Verdict::Works, {}, "", "q"},
        {"smso", Use::Output, Verdict::Works, {}, "", "q"},
        {"rmso", Use::Output, Verdict::Works, {}, "\033[7m", "q"},
        {"smul", Use::Output, Verdict::Works, {}, "", "q"},
        {"rmul", Use::Output, Verdict::Works, {}, "\033[4m", "q"},
        {"sitm", Use::Output, Verdict::ByDesign, {}, "", "q", {}, "no italic text: SGR 3 is ignored"},
        {"ritm", Use::Output, Verdict::ByDesign, {}, "", "q", {}, "no italic text: SGR 23 is ignored"},
        {"invis", Use::Output, Verdict::ByDesign, {}, "", "q", {}, "no concealed text: SGR 8 is ignored"},
        {"smpch", Use::Output, Verdict::ByDesign, {}, "", "q", {},
         "the Linux console's control-character glyphs (SGR 11): SGR 10 to 12 are nothing"},
        {"rmpch", Use::Output, Verdict::ByDesign, {}, "", "q", {}, "SGR 10 is nothing"},
        {"setaf", Use::Output, Verdict::Works, {3}, "", "q"},
        {"setab", Use::Output, Verdict::Works, {5}, "", "q"},
        {"setf", Use::Output, Verdict::Works, {1}, "", "q"},
        {"setb", Use::Output, Verdict::Works, {6}, "", "q"},
        {"op", Use::Output, Verdict::Works, {}, "\033[31;42m", "q"},
        {"sgr", Use::Output, Verdict::Works, {}, "", "q", {},
         "every combination of the nine attributes: see SgrEveryCombination"},
        // Line drawing.
        {"smacs", Use::Output, Verdict::Works, {}, "", "lqk"},
        {"rmacs", Use::Output, Verdict::Works, {}, "", "lqk"},
        {"enacs", Use::Output, Verdict::Works, {}, "", "\016lqk\017"},
        {"acsc", Use::Output, Verdict::Works, {}, "", "", {}, "every pair: see LineDrawingPairs"},
        // Resets.
        {"rs1", Use::Output, Verdict::Works, {}, "\033[5;10r\033[4h\033[7m", "q", {{"\033]R", ""}},
         "a full reset; linux's palette reset (OSC R) leaves no trace on the cells"},
        {"rs2", Use::Output, Verdict::Fixed, {}, "\033[5;10r\033[4h\033[7m\033[?6h\033(0", "q",
         {{"\033[!p", SoftReset}, {"\033[?3;4l", "\033[2J\033[H\033[?4l"},
          {"\033[?3;4;5l", "\033[2J\033[H\033[?4;5l"}},
         "the soft reset (CSI ! p) was dropped; it now ends insert, origin and the region, plain pen, "
         "ASCII sets; 80-column mode clears the screen and homes the cursor (as on a VT100; xterm only when "
         "allowed to change the width)"},
        {"is2", Use::Output, Verdict::Fixed, {}, "\033[5;10r\033[4h\033[7m\033[?6h\033(0", "q",
         {{"\033[!p", SoftReset}, {"\033[?3;4l", "\033[2J\033[H\033[?4l"}}, "as rs2"},
        {"initc", Use::Output, Verdict::Works, {1, 1000, 0, 0}, "", "", {}, "sets a palette entry (libvterm: nothing)",
         [](const Run &r) { EXPECT_EQ(r.ours.GetPaletteEntry(1), 0x0000FFu); }},
        {"oc", Use::Output, Verdict::Works, {}, "\033]P1ff0000", "", {}, "the scheme's colours come back",
         [](const Run &r) { EXPECT_NE(r.ours.GetPaletteEntry(1), 0x0000FFu); }},
        // Answers.
        {"u7", Use::Output, Verdict::Works, {}, "", "", {}, "answered in the form of u6",
         [](const Run &r) {
             // u6 is a form to read: %i counts from 1, each %d is a number.
             std::string form = r.entry.strings.at("u6");
             const bool fromOne = form.find("%i") != std::string::npos;
             if (fromOne)
                 form.erase(form.find("%i"), 2);
             const size_t first = form.find("%d"), second = form.find("%d", first + 2);
             ASSERT_NE(second, std::string::npos);
             const int base = fromOne ? 1 : 0;
             const std::string expected = form.substr(0, first) + std::to_string(CursorRow + base) +
                                          form.substr(first + 2, second - first - 2) +
                                          std::to_string(CursorColumn + base) + form.substr(second + 2);
             EXPECT_EQ(std::string(r.answers.constData()), expected);
         }},
        {"u9", Use::Output, Verdict::Works, {}, "", "", {}, "answered in the form of u8",
         [](const Run &r) {
             const std::string u8 = r.entry.strings.at("u8");
             if (u8 == "\033[?6c")
                 return; // linux: see the u8 entry
             EXPECT_EQ(std::string(r.answers.constData()), "\033[?1;2c");
         }},
        {"u6", Use::Answer, Verdict::Works, {}, "", "", {}, "the cursor position report's form (see u7)"},
        {"u8", Use::Answer, Verdict::ByDesign, {}, "", "", {},
         "the device attributes' form: xterm and vt100 expect ?1;2c and get it; linux's entry expects ?6c and gets "
         "?1;2c, the one answer of every type"},
        // Printing and the rest.
        {"mc0", Use::Output, Verdict::Left, {}, "", "X", {}, "media copy: there is no printer port; nothing happens"},
        {"mc4", Use::Output, Verdict::Left, {}, "", "X", {}, "media copy: there is no printer port; nothing happens"},
        {"mc5", Use::Output, Verdict::Left, {}, "", "X", {},
         "printer controller mode: there is no printer port, so what follows stays on the screen"},
        {"meml", Use::Output, Verdict::Left, {}, "", "X", {}, "HP memory lock: nothing (no program here sends it)"},
        {"memu", Use::Output, Verdict::Left, {}, "", "X", {}, "HP memory unlock: nothing"},
        {"mgc", Use::Output, Verdict::Left, {}, "", "X", {{"\033[?69l", ""}},
         "no left and right margins: the mode is nothing"},
        {"smglp", Use::Output, Verdict::Left, {5}, "", "X", {{"*", "\0337"}},
         "no left and right margins: with the mode off, CSI s saves the cursor, as on xterm"},
        {"smgrp", Use::Output, Verdict::Left, {70}, "", "X", {{"*", "\0337"}},
         "no left and right margins: with the mode off, CSI s saves the cursor, as on xterm"},
        {"smglr", Use::Output, Verdict::Left, {5, 70}, "", "X", {{"*", "\0337"}},
         "no left and right margins: with the mode off, CSI s saves the cursor, as on xterm"},
        {"lf1", Use::Label},
        {"lf2", Use::Label},
        {"lf3", Use::Label},
        {"lf4", Use::Label},
    };
    return table;
}

const Capability *Find(const std::string &name)
{
    for (const Capability &c : Table())
        if (name == c.name)
            return &c;
    return nullptr;
}

bool IsKey(const std::string &name)
{
    return name.size() > 1 && name[0] == 'k';
}

std::unique_ptr<vt100base> Emulator(const std::string &type, TermWindow *window)
{
    _conprofile profile;
    profile.flags |= ProfileFlag::UTF8;
    std::unique_ptr<vt100base> t;
    if (type == "linux")
        t = std::make_unique<linux>(window, &profile);
    else if (type == "vt100")
        t = std::make_unique<vt100>(window, &profile);
    else
        t = std::make_unique<xterm>(window, &profile);
    t->Start(TermStart{.scrollback = 0, .lastRow = Rows - 1, .lastColumn = Columns - 1});
    return t;
}

// A rewrite from "*" replaces the whole output.
std::string Rewritten(std::string s, const std::vector<Rewrite> &rewrites)
{
    for (const Rewrite &r : rewrites) {
        if (std::strcmp(r.from, "*") == 0)
            return r.to;
        const std::string from = r.from, to = r.to;
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    }
    return s;
}

// Feeds the filled screen, before, the output and after to this terminal
// of the type and to libvterm (which gets the output rewritten), compares
// the screens and runs the check.
void Compare(const Entry &entry, const std::string &what, const std::string &before, const std::string &output,
             const std::string &after, const std::vector<Rewrite> &rewrites,
             const std::function<void(const Run &)> &check = nullptr)
{
    SCOPED_TRACE(entry.type + " " + what);
    CountingWindow window;
    std::unique_ptr<vt100base> ours = Emulator(entry.type, &window);
    VTerm *vt = vterm_new(Rows, Columns);
    vterm_set_utf8(vt, 1);
    VTermScreen *screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);

    const std::string start = FilledScreen() + before;
    QByteArray answers;
    ours->Receive(start.data(), start.size(), answers);
    answers.clear();
    ours->Receive(output.data(), output.size(), answers);
    const QByteArray answered = answers;
    ours->Receive(after.data(), after.size(), answers);
    const std::string theirs = start + Rewritten(output, rewrites) + after;
    vterm_input_write(vt, theirs.data(), theirs.size());

    VTermPos cursor{};
    vterm_screen_flush_damage(screen);
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    EXPECT_EQ(ours->GetCursorRow(), cursor.row);
    // A pending wrap stands past the margin here and on the margin there.
    EXPECT_EQ(std::min(ours->GetCursorColumn(), Columns - 1), cursor.col);
    int differences = 0;
    for (int r = 0; r < Rows; ++r)
        for (int c = 0; c < Columns; ++c) {
            const Cell a = Ours(*ours, r, c), b = Theirs(screen, r, c);
            if (!(a == b) && ++differences <= 3)
                ADD_FAILURE() << "cell " << r << "," << c << ": ours " << Describe(a) << ", libvterm " << Describe(b);
        }
    if (check)
        check(Run{*ours, window, answered, entry});
    vterm_free(vt);
}

const std::vector<Entry> &Entries()
{
    static const std::vector<Entry> entries = {ReadEntry("xterm"), ReadEntry("vt100"), ReadEntry("linux")};
    return entries;
}

} // namespace

TEST(TermCapability, EveryStringCapabilityIsKnown)
{
    for (const Entry &entry : Entries()) {
        ASSERT_GT(entry.strings.size(), 40u) << "no terminfo entry for " << entry.type;
        for (const auto &[name, value] : entry.strings) {
            if (IsKey(name))
                continue;
            EXPECT_NE(Find(name), nullptr) << entry.type << " " << name << " is not in the table";
        }
    }
}

TEST(TermCapability, OutputMatchesLibvterm)
{
    for (const Entry &entry : Entries()) {
        int compared = 0;
        for (const auto &[name, value] : entry.strings) {
            const Capability *c = Find(name);
            if (!c || c->use != Use::Output || name == "sgr" || name == "acsc")
                continue;
            const std::string output = Expand(value, c->params);
            // The line-drawing switches of a type whose G1 holds the set
            // need the set put there first.
            std::string before = c->before;
            if ((name == "smacs" || name == "rmacs") && entry.strings.count("enacs"))
                before = Expand(entry.strings.at("enacs"), {}) + before;
            if (name == "rmacs")
                before += Expand(entry.strings.at("smacs"), {});
            Compare(entry, name, before, output, c->after, c->theirs, c->check);
            ++compared;
        }
        // The entries hold some 40 (vt100) to 90 (xterm) of them.
        EXPECT_GE(compared, 40) << entry.type;
    }
}

// sgr with each of its nine attributes on and off (512 forms per type),
// then a "q" that shows the pen and whether the graphics set is in use.
TEST(TermCapability, SgrEveryCombination)
{
    for (const Entry &entry : Entries()) {
        if (!entry.strings.count("sgr"))
            continue;
        const std::string enacs = entry.strings.count("enacs") ? Expand(entry.strings.at("enacs"), {}) : "";
        for (int bits = 0; bits < 512; ++bits) {
            std::vector<long> p(9);
            for (int i = 0; i < 9; ++i)
                p[size_t(i)] = (bits >> i) & 1;
            const std::string output = Expand(entry.strings.at("sgr"), p);
            // Dim (SGR 2) takes the bright foreground off here, as SGR 22
            // does there; concealed (8) and protected text are nothing here
            // and libvterm's cells do not show them either.
            std::string theirs = output;
            static const std::regex dim(R"(;2(?=[;m]))");
            theirs = std::regex_replace(theirs, dim, ";22");
            Compare(entry, "sgr " + std::to_string(bits), enacs, output, "q\033[m", {{output.c_str(), theirs.c_str()}});
        }
    }
}

// Every pair of acsc: the character the entry sends for a VT100 line
// drawing character shows what xterm shows for it.
TEST(TermCapability, LineDrawingPairs)
{
    for (const Entry &entry : Entries()) {
        const std::string acsc = entry.strings.at("acsc");
        const std::string enacs = entry.strings.count("enacs") ? Expand(entry.strings.at("enacs"), {}) : "";
        const std::string smacs = Expand(entry.strings.at("smacs"), {});
        const std::string rmacs = Expand(entry.strings.at("rmacs"), {});
        for (size_t i = 0; i + 1 < acsc.size(); i += 2) {
            const std::string shown(1, acsc[i + 1]);
            // linux's arrows and block (+ , - . 0) are outside the VT100's
            // set: shown as those characters, as on xterm and libvterm.
            Compare(entry, std::string("acsc ") + acsc[i], enacs, smacs + shown + rmacs, "", {});
        }
    }
}

// The keys of the entries are what the terminal sends, not output. Those
// this terminal has, in the keypad transmit mode the entry's smkx sets (if
// it has one), send what the entry says, but for the keys whose bytes the
// key encoding decides otherwise, listed with what they send here.
TEST(TermCapability, KeysAreInputNotOutput)
{
    struct Key {
        const char *name;
        int key;
    };
    const Key keys[] = {{"kcuu1", VK::UP},     {"kcud1", VK::DOWN},   {"kcuf1", VK::RIGHT}, {"kcub1", VK::LEFT},
                        {"khome", VK::HOME},   {"kend", VK::END},     {"kich1", VK::INSERT}, {"kdch1", VK::DELETE_},
                        {"kpp", VK::PRIOR},    {"knp", VK::NEXT},     {"kf1", VK::F1},       {"kf2", VK::F2},
                        {"kf3", VK::F3},       {"kf4", VK::F4},       {"kf5", VK::F5},       {"kf6", VK::F6},
                        {"kf7", VK::F7},       {"kf8", VK::F8},       {"kf9", VK::F9},       {"kf10", VK::F10},
                        {"kf11", VK::F11},     {"kf12", VK::F12},     {"kent", TermKey::KeypadEnter},
                        {"ka1", VK::NUMPAD7},  {"ka3", VK::NUMPAD9},  {"kb2", VK::NUMPAD5},  {"kc1", VK::NUMPAD1},
                        {"kc3", VK::NUMPAD3}};
    // type and key: what is sent here instead (empty: nothing).
    const std::map<std::string, std::string> otherwise = {
        // xterm: F1 to F4 in the older xterm form, Home and End as the
        // editing keypad's, the keypad's digits never in application form.
        {"xterm kf1", "\033[11~"}, {"xterm kf2", "\033[12~"}, {"xterm kf3", "\033[13~"}, {"xterm kf4", "\033[14~"},
        {"xterm khome", "\033[1~"}, {"xterm kend", "\033[4~"}, {"xterm ka1", ""}, {"xterm ka3", ""},
        {"xterm kb2", ""}, {"xterm kc1", ""}, {"xterm kc3", ""},
        // vt100: F1 to F5 as the Linux console's; the entry's F1 to F4 are
        // the PF keys (Num Lock, /, *, - here) and F5 to F10 keypad keys.
        {"vt100 kf1", "\033[[A"}, {"vt100 kf2", "\033[[B"}, {"vt100 kf3", "\033[[C"}, {"vt100 kf4", "\033[[D"},
        {"vt100 kf5", "\033[[E"}, {"vt100 kf6", "\033[17~"}, {"vt100 kf7", "\033[18~"}, {"vt100 kf8", "\033[19~"},
        {"vt100 kf9", "\033[20~"}, {"vt100 kf10", "\033[21~"},
        // The keypad's digits send their own application codes (7: ESC O w);
        // the entry names the corners of its keypad by other keys.
        {"vt100 ka1", "\033Ow"}, {"vt100 ka3", "\033Oy"}, {"vt100 kb2", "\033Ou"},
        {"vt100 kc1", "\033Oq"}, {"vt100 kc3", "\033Os"},
        // linux: Delete is the DEL byte; the keypad's 5 sends nothing.
        {"linux kdch1", "\177"}, {"linux kb2", ""},
    };
    for (const Entry &entry : Entries()) {
        CountingWindow window;
        std::unique_ptr<vt100base> ours = Emulator(entry.type, &window);
        if (entry.strings.count("smkx")) {
            const std::string smkx = Expand(entry.strings.at("smkx"), {});
            QByteArray answers;
            ours->Receive(smkx.data(), smkx.size(), answers);
        }
        for (const Key &key : keys) {
            const auto it = entry.strings.find(key.name);
            if (it == entry.strings.end())
                continue;
            const char *sent = ours->EncodeKey(key.key, 0);
            const std::string name = entry.type + " " + key.name;
            const auto other = otherwise.find(name);
            EXPECT_EQ(std::string(sent ? sent : ""), other == otherwise.end() ? it->second : other->second) << name;
        }
        // Every key capability is input, never in the table of outputs.
        for (const auto &[name, value] : entry.strings) {
            if (IsKey(name)) {
                EXPECT_EQ(Find(name), nullptr) << name;
            }
        }
    }
}
