// Full-screen programs as users run them on a host without a UTF-8 locale:
// sessions of dialog, whiptail, htop, top, nano, mc, vim, less and tmux
// recorded under the C locale for each terminal type (tests/data/programs,
// made as its README tells), each replayed into this program's terminal of
// that type and into libvterm at the recording's size, the screens compared
// cell by cell, and the cursor with them, at cut points all through the
// stream. In the C locale ncurses draws runs of one character with REP and
// the line drawing through the graphics set, which a UTF-8 locale does not.
#include "session/Termtypelinux.h"
#include "session/Termtypevt100.h"
#include "session/Termtypexterm.h"

#include "core/Profile.h"
#include "session/Termstate.h"
#include "support/VtermCells.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace cvtest;

namespace {

struct Recording {
    std::string name; // PROGRAM-TYPE-COLUMNSxROWS
    std::string type;
    int columns = 0, rows = 0;
    std::string bytes;
};

std::vector<Recording> Recordings()
{
    std::vector<Recording> out;
    const std::filesystem::path folder = std::filesystem::path(CV_SOURCE_DIR) / "tests" / "data" / "programs";
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".rec")
            continue;
        Recording rec;
        rec.name = entry.path().stem().string();
        const size_t size = rec.name.rfind('-');
        const size_t type = size == std::string::npos || size == 0 ? std::string::npos : rec.name.rfind('-', size - 1);
        if (type != std::string::npos)
            rec.type = rec.name.substr(type + 1, size - type - 1);
        if ((rec.type != "xterm" && rec.type != "vt100" && rec.type != "linux") ||
            std::sscanf(rec.name.c_str() + size + 1, "%dx%d", &rec.columns, &rec.rows) != 2 || rec.columns < 2 ||
            rec.rows < 2) {
            ADD_FAILURE() << "not PROGRAM-TYPE-COLUMNSxROWS: " << rec.name;
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        rec.bytes.assign(std::istreambuf_iterator<char>(in), {});
        out.push_back(std::move(rec));
    }
    std::sort(out.begin(), out.end(), [](const Recording &a, const Recording &b) { return a.name < b.name; });
    return out;
}

std::unique_ptr<vt100base> Emulator(const Recording &rec, TermWindow *window, _conprofile *profile)
{
    std::unique_ptr<vt100base> t;
    if (rec.type == "linux")
        t = std::make_unique<linux>(window, profile);
    else if (rec.type == "vt100")
        t = std::make_unique<vt100>(window, profile);
    else
        t = std::make_unique<xterm>(window, profile);
    t->Start(TermStart{.scrollback = 0, .lastRow = rec.rows - 1, .lastColumn = rec.columns - 1});
    return t;
}

// What this program's terminal types do otherwise than libvterm by their
// design, each named: an entry either rewrites a sequence in what libvterm
// is fed into the one that does there what this terminal does, or turns
// libvterm's cell into the one this terminal shows. Every difference between
// the screens must be one of these, and each must be seen in some recording.
struct Difference {
    const char *what;
    const char *theirs = nullptr; // a sequence, fed to libvterm as
    const char *as = nullptr;
    // Or bytes found by a function: given the stream and a position, the
    // length of what is found there (0: nothing) and what libvterm is fed.
    size_t (*find)(const std::string &s, size_t at, std::string &as) = nullptr;
    // Given libvterm's cell, ours, the column and the screen's width.
    bool (*cell)(const VTermScreenCell &theirs, const Cell &ours, int column, int columns, Cell &expected) = nullptr;
};
const Difference Differences[] = {
    {"bold is the bright foreground (bit 3 of the colour), no attribute beside it", nullptr, nullptr, nullptr,
     [](const VTermScreenCell &t, const Cell &, int, int, Cell &e) {
         if (!t.attrs.bold || e.fg >= 8)
             return false;
         e.fg += 8;
         return true;
     }},
    {"mode 1049 only marks the alternate screen: one screen is kept (libvterm's alternate screen is off here too), "
     "and the cursor is not saved and restored with it",
     "\033[?1049h", "\033[?1047h"},
    {"the same, as the mode is reset", "\033[?1049l", "\033[?1047l"},
    {"REP repeats the character as if it were received again, wrapping at the margin as xterm does; libvterm 0.1.4 "
     "stops the run at the right margin and sets a pending wrap on the last column also where the run ended "
     "before it, so the next character goes to the next line. libvterm is fed the character that many times "
     "more (ncurses writes REP right after the character it repeats)",
     nullptr, nullptr,
     [](const std::string &s, size_t at, std::string &as) -> size_t {
         if (uint8_t(s[at]) < 0x20 || uint8_t(s[at]) > 0x7E || s.compare(at + 1, 2, "\033[") != 0)
             return 0;
         size_t end = at + 3;
         int count = 0;
         while (end < s.size() && s[end] >= '0' && s[end] <= '9' && count < 100000)
             count = count * 10 + (s[end++] - '0');
         if (end >= s.size() || s[end] != 'b')
             return 0;
         as.assign(size_t(std::max(count, 1)) + 1, s[at]);
         return end + 1 - at;
     }},
    {"an erase to the end of the line or screen from a pending wrap (the cursor past the last column) leaves the "
     "last column as it was; libvterm, with the cursor on that column, erases it",
     nullptr, nullptr, nullptr,
     [](const VTermScreenCell &t, const Cell &ours, int column, int columns, Cell &e) {
         const Cell blank{' ', 7, 0, false, false, false};
         if (column != columns - 1 || !(e == blank) || t.attrs.bold || ours == e)
             return false;
         e = ours;
         return true;
     }},
    {"a byte of 0x80 to 0xBF that continues no UTF-8 sequence is shown as the Latin-1 character of its value "
     "(vim prints one to learn how wide it is shown); libvterm shows U+FFFD",
     nullptr, nullptr, nullptr,
     [](const VTermScreenCell &t, const Cell &ours, int, int, Cell &e) {
         if (t.chars[0] != 0xFFFD || ours.code < 0x80 || ours.code > 0xBF)
             return false;
         e.code = ours.code;
         return true;
     }},
};

// What libvterm is fed: the whole stream with the table's rewrites made,
// and where each position of the stream is in it. A cut point never falls
// inside rewritten bytes: ends[i] is the first position at or after i where
// the stream may be cut.
struct Rewritten {
    std::string bytes;
    std::vector<size_t> at;   // stream position -> position in bytes
    std::vector<size_t> ends; // stream position -> next position outside a rewrite
};

Rewritten ForLibvterm(const std::string &s, std::vector<int> &used)
{
    Rewritten r;
    r.at.resize(s.size() + 1);
    r.ends.resize(s.size() + 1);
    for (size_t i = 0; i < s.size();) {
        size_t length = 0;
        std::string as;
        for (size_t k = 0; k < std::size(Differences) && !length; ++k) {
            const Difference &d = Differences[k];
            if (d.theirs && s.compare(i, std::strlen(d.theirs), d.theirs) == 0) {
                length = std::strlen(d.theirs);
                as = d.as;
            } else if (d.find) {
                length = d.find(s, i, as);
            }
            if (length)
                used[k] = 1;
        }
        if (!length) {
            length = 1;
            as = s.substr(i, 1);
        }
        for (size_t k = 0; k < length; ++k) {
            r.at[i + k] = r.bytes.size();
            r.ends[i + k] = k ? i + length : i;
        }
        r.bytes += as;
        i += length;
    }
    r.at[s.size()] = r.bytes.size();
    r.ends[s.size()] = s.size();
    return r;
}

Cell Expected(VTermScreen *screen, const Cell &ours, int row, int column, int columns, std::vector<int> &used)
{
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen, VTermPos{row, column}, &cell);
    Cell e = TheirsAsGraphics(screen, row, column);
    for (size_t i = 0; i < std::size(Differences); ++i)
        if (Differences[i].cell && Differences[i].cell(cell, ours, column, columns, e))
            used[i] = 1;
    return e;
}

struct StatusWindow : NoWindow {
    QStringList status;
    void SetStatusMessage(const QString &text) override { status << text; }
};

// libvterm's cursor visibility, which only its callbacks tell.
int SetTermProp(VTermProp prop, VTermValue *value, void *user)
{
    if (prop == VTERM_PROP_CURSORVISIBLE)
        *static_cast<bool *>(user) = value->boolean != 0;
    return 1;
}

} // namespace

TEST(TermPrograms, RecordedInTheCLocaleMatchLibvterm)
{
    const std::vector<Recording> recordings = Recordings();
    ASSERT_GE(recordings.size(), 48u);
    std::vector<int> usedAnywhere(std::size(Differences));
    for (const Recording &rec : recordings) {
        SCOPED_TRACE(rec.name);
        StatusWindow window;
        _conprofile profile;
        profile.flags |= ProfileFlag::UTF8;
        std::unique_ptr<vt100base> ours = Emulator(rec, &window, &profile);
        ASSERT_EQ(ours->GetRows(), rec.rows);
        VTerm *vt = vterm_new(rec.rows, rec.columns);
        vterm_set_utf8(vt, 1);
        VTermScreen *screen = vterm_obtain_screen(vt);
        bool theirCursorShown = true;
        VTermScreenCallbacks callbacks{};
        callbacks.settermprop = SetTermProp;
        vterm_screen_set_callbacks(screen, &callbacks, &theirCursorShown);
        vterm_screen_reset(screen, 1);
        QByteArray answers;
        std::vector<int> used(std::size(Differences));
        int differences = 0;
        const Rewritten theirs = ForLibvterm(rec.bytes, used);
        size_t fed = 0;
        constexpr int Cuts = 64;
        for (int cut = 1; cut <= Cuts; ++cut) {
            // Cut points inside a sequence too: both parsers carry it over.
            const size_t to = theirs.ends[rec.bytes.size() * size_t(cut) / Cuts];
            if (to == fed)
                continue;
            ours->Receive(rec.bytes.data() + fed, to - fed, answers);
            vterm_input_write(vt, theirs.bytes.data() + theirs.at[fed], theirs.at[to] - theirs.at[fed]);
            fed = to;
            for (int r = 0; r < rec.rows; ++r)
                for (int c = 0; c < rec.columns; ++c) {
                    const Cell a = Ours(*ours, r, c), b = Expected(screen, a, r, c, rec.columns, used);
                    if (!(a == b) && ++differences <= 4)
                        ADD_FAILURE() << "at byte " << to << " cell " << r << "," << c << ": ours " << Describe(a)
                                      << ", libvterm " << Describe(b);
                }
            VTermPos cursor{};
            vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
            // A pending wrap stands past the margin here and on the margin there.
            EXPECT_EQ(ours->GetCursorRow(), cursor.row) << "at byte " << to;
            EXPECT_EQ(std::min(ours->GetCursorColumn(), rec.columns - 1), cursor.col) << "at byte " << to;
            EXPECT_EQ((ours->GetMode() & TermMode::CursorHidden) == 0, theirCursorShown) << "at byte " << to;
        }
        // The programs leave the pen plain, and nothing they send is taken
        // for broken text.
        EXPECT_EQ(ours->GetAttributes(), 0u);
        EXPECT_TRUE(window.status.isEmpty()) << window.status.join(" ").toStdString();
        vterm_free(vt);
        std::string named;
        for (size_t i = 0; i < used.size(); ++i) {
            usedAnywhere[i] |= used[i];
            if (used[i])
                named += std::string(named.empty() ? "" : "; ") + std::to_string(i + 1);
        }
        std::cout << rec.name << ": "
                  << (differences ? std::to_string(differences) + " cells differ"
                                  : named.empty() ? "equal" : "equal except named differences " + named)
                  << "\n";
    }
    // The table holds only differences that the recordings show.
    for (size_t i = 0; i < usedAnywhere.size(); ++i)
        EXPECT_TRUE(usedAnywhere[i]) << "unused: " << Differences[i].what;
}
