// The file manager's command lines and the pwd/ls/dir parsers, without a
// server: recorded outputs of GNU ls (C and German), busybox ls and cmd's
// "dir /-c", fed whole and split at every byte.
#include "scp/Scpremote.h"

#include "core/Profile.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QProcess>

namespace {

using namespace SCPCommands;

// Owns one profile for as long as the holder lives and frees it in the destructor. The UTF8 flag
// is set or cleared outright, so a test does not depend on what NewProfile chose. Build it in
// place and do not copy it: a copy would hold the same pointer and free it a second time.
struct ProfileHolder {
    _conprofile *profile = NewProfile(true);
    explicit ProfileHolder(bool utf8)
    {
        if (utf8)
            profile->flags |= ProfileFlag::UTF8;
        else
            profile->flags &= ~ProfileFlag::UTF8;
    }
    ~ProfileHolder() { FreeProfiles(profile); }
};

// The listing part that follows the cd when the language prefix is empty. Quoted command words are
// not replaced by shell aliases, LC_TIME=C asks for English month names, and the pipe into cat
// means ls does not write to a terminal. The rename case below spells the text out instead,
// because its prefix LANG=x has to stand before both pwd and env.
const QString Tail = QStringLiteral("'pwd' ; 'env' QUOTING_STYLE=literal LC_TIME=C 'ls' -laF | 'cat'");

TEST(ScpCommands, UnixLinesQuoteEveryNameAndOperationsNeedTheirFolder)
{
    // A listing joins cd with ";" so that pwd and ls still run when the folder cannot be entered.
    // mkdir, mv and rm are joined with "&&", since after a failed cd they would act on whatever
    // folder the shell is in. A leading tilde stays outside the quotes so the shell expands it:
    // "~bob/x y" becomes "cd ~bob ; cd 'x y'". "~$(id)/x" has no plain user name after the tilde,
    // so the whole path is quoted.
    struct Case {
        QString got, want;
    } cases[] = {
        {UnixList(QStringLiteral("/tmp/a b/"), QString()), QStringLiteral("cd '/tmp/a b/'; ") + Tail},
        {UnixList(QStringLiteral("/it's/$(x)`y`"), QString()),
         QStringLiteral("cd '/it'\\''s/$(x)`y`'; ") + Tail},
        {UnixList(QStringLiteral("~"), QString()), QStringLiteral("cd ; ") + Tail},
        {UnixList(QStringLiteral("~bob/x y"), QString()), QStringLiteral("cd ~bob ; cd 'x y'; ") + Tail},
        {UnixList(QStringLiteral("~/"), QString()), QStringLiteral("cd ~ ; ") + Tail},
        {UnixList(QStringLiteral("~$(id)/x"), QString()), QStringLiteral("cd '~$(id)/x'; ") + Tail},
        {UnixInitialList(QStringLiteral("/"), QString()), Tail},
        {UnixInitialList(QStringLiteral("/srv"), QString()), QStringLiteral("cd '/srv'; ") + Tail},
        {UnixNewFolder(QStringLiteral("/d/")), QStringLiteral("cd '/d/'&& 'mkdir' 'New Folder'")},
        {UnixRename(QStringLiteral("/d/"), QStringLiteral("-rf"), QStringLiteral("a'b"), QStringLiteral("LANG=x ")),
         QStringLiteral("cd '/d/'&& 'mv' -- '-rf' 'a'\\''b'; LANG=x 'pwd' ; LANG=x 'env' QUOTING_STYLE=literal "
                        "LC_TIME=C 'ls' -laF | 'cat'")},
        {UnixDelete(QStringLiteral("/d/"), {QStringLiteral("foo*"), QStringLiteral(" x")}, QString()),
         QStringLiteral("cd '/d/'&& 'rm' -rf -- 'foo*' ' x'  ; ") + Tail},
        {WindowsList(QStringLiteral("C:\\a b\\")), QStringLiteral("cmd /c cd \"C:\\a b\\\" && cd && dir /-c")},
        {WindowsInitialList(QString()), QStringLiteral("cmd /c cd && dir /-c")},
        {WindowsInitialList(QStringLiteral("D:\\x")), QStringLiteral("cmd /c cd \"D:\\x\" &&  cd && dir /-c")},
        {WindowsNewFolder(QStringLiteral("C:\\")), QStringLiteral("cmd /c cd \"C:\\\" && mkdir \"New Folder\"")},
        {WindowsRename(QStringLiteral("C:\\"), QStringLiteral("a"), QStringLiteral("b")),
         QStringLiteral("cmd /c cd \"C:\\\" && ren \"a\" \"b\" && cd && dir /-c")},
        {WindowsDelete(QStringLiteral("C:\\"), {QStringLiteral("a"), QStringLiteral("b c")}),
         QStringLiteral("cmd /c cd \"C:\\\" && del /q /f \"a\" \"b c\"  && cd && dir /-c")},
    };
    // EXPECT rather than ASSERT, so one wrong command does not hide the results of the cases after
    // it.
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want);
}

// Names that could change a command line if they were not one literal
// word, for each kind of server. A POSIX shell gets every name back
// unchanged from the quoted word; cmd takes only names it reads literally.
TEST(ScpCommands, EachServerKindQuotesAwkwardNamesOneWay)
{
    const struct {
        QString name;
        // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
        // quote added and the word reopened: it's becomes 'it'\''s'.
        QString unix;    // null: never sent
        // Double quotes keep blanks and "&" literal for cmd, but "%" is expanded inside them too
        // and a double quote would end the word, so names with either are refused. Control
        // characters, wildcards, "|", "<" and ">" are refused as well.
        QString windows; // null: never sent
    } cases[] = {
        {QStringLiteral("a b"), QStringLiteral("'a b'"), QStringLiteral("\"a b\"")},
        {QStringLiteral("it's"), QStringLiteral("'it'\\''s'"), QStringLiteral("\"it's\"")},
        {QStringLiteral("''"), QStringLiteral("''\\'''\\'''"), QStringLiteral("\"''\"")},
        {QStringLiteral("say \"hi\""), QStringLiteral("'say \"hi\"'"), QString()},
        {QStringLiteral("$(id) ${HOME} $HOME"), QStringLiteral("'$(id) ${HOME} $HOME'"),
         QStringLiteral("\"$(id) ${HOME} $HOME\"")},
        {QStringLiteral("`id`"), QStringLiteral("'`id`'"), QStringLiteral("\"`id`\"")},
        {QStringLiteral("a\nrm -rf ~"), QStringLiteral("'a\nrm -rf ~'"), QString()},
        {QStringLiteral("a\r"), QStringLiteral("'a\r'"), QString()},
        {QStringLiteral("-rf"), QStringLiteral("'-rf'"), QStringLiteral("\"-rf\"")},
        {QStringLiteral("a;b&c|d>e<f"), QStringLiteral("'a;b&c|d>e<f'"), QString()},
        {QStringLiteral("a&b^c"), QStringLiteral("'a&b^c'"), QStringLiteral("\"a&b^c\"")},
        {QStringLiteral("%PATH%"), QStringLiteral("'%PATH%'"), QString()},
        {QStringLiteral("*"), QStringLiteral("'*'"), QString()},
        {QStringLiteral("what?"), QStringLiteral("'what?'"), QString()},
        {QStringLiteral("tab\there"), QStringLiteral("'tab\there'"), QString()},
        {QStringLiteral("C:\\Program Files\\x"), QStringLiteral("'C:\\Program Files\\x'"),
         QStringLiteral("\"C:\\Program Files\\x\"")},
        {QStringLiteral("caf\u00e9"), QStringLiteral("'caf\u00e9'"), QStringLiteral("\"caf\u00e9\"")},
        {QString(QChar(0)) + QStringLiteral("x"), QString(), QString()},
    };
    for (const auto &c : cases) {
        const QString unix = QuoteUnixWord(c.name);
        EXPECT_EQ(unix, c.unix) << c.name.toStdString();
        // QString compares a null string equal to an empty one, so the comparison above would also
        // accept an empty word. This check makes sure a refused name is null, which is what the
        // callers' commands are tested for.
        EXPECT_EQ(unix.isNull(), c.unix.isNull()) << c.name.toStdString();
        const QString windows = QuoteWindowsWord(c.name);
        EXPECT_EQ(windows, c.windows) << c.name.toStdString();
        EXPECT_EQ(windows.isNull(), c.windows.isNull()) << c.name.toStdString();
        // A refused name has no word that could be handed to the shell.
        if (unix.isNull())
            continue;
        QProcess shell;
        // Round trip through a real shell: printf %s writes its argument with nothing added, so
        // the output has to equal the name exactly, including a newline or carriage return inside
        // it.
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf %s ") + unix});
        // Also false when the shell could not be started, in which case there is no output worth
        // comparing.
        ASSERT_TRUE(shell.waitForFinished(30000));
        EXPECT_EQ(QString::fromUtf8(shell.readAllStandardOutput()), c.name) << unix.toStdString();
    }
}

// Every command takes its words from those two quotings: a word that
// cannot be quoted drops the whole command, and a path that would read as
// an option cannot.
TEST(ScpCommands, EveryCommandUsesItsServersQuoting)
{
    // Two characters, "a" and a NUL. A shell argument cannot contain a NUL, so there is no quoting
    // that would carry this name.
    const QString nul = QStringLiteral("a") + QChar(0);
    // One refused word in each position a command can take it: folder, rest after a tilde, new
    // name, one item of a selection. In the delete cases "a" alone would be fine, yet the whole
    // command must go, so that a selection is not deleted in part.
    const QString unsafe[] = {
        UnixList(nul, QString()),
        UnixList(QStringLiteral("~/") + nul, QString()),
        UnixInitialList(nul, QString()),
        UnixNewFolder(nul),
        UnixRename(QStringLiteral("/d/"), nul, QStringLiteral("b"), QString()),
        UnixDelete(QStringLiteral("/d/"), {QStringLiteral("a"), nul}, QString()),
        UnixTransfer(true, nul),
        WindowsList(QStringLiteral("C:\\a\nb")),
        WindowsInitialList(QStringLiteral("C:\\a|b")),
        WindowsNewFolder(QStringLiteral("C:\\<")),
        WindowsRename(QStringLiteral("C:\\"), QStringLiteral("a"), QStringLiteral("b*")),
        WindowsDelete(QStringLiteral("C:\\"), {QStringLiteral("a"), QStringLiteral("?")}),
        WindowsTransfer(false, QStringLiteral("C:\\%TEMP%")),
        WindowsTransfer(true, QStringLiteral("C:\\a\"&calc")),
    };
    // Tests for null, not for empty, because null is the sign that no command could be built.
    for (const QString &command : unsafe)
        EXPECT_TRUE(command.isNull()) << command.toStdString();

    // Quotes do not stop a program from reading a leading dash as an option: cd '-P' still sees
    // -P. The prefix "./" names the same entry and no longer starts with a dash. File names in mv
    // and rm are protected by "--" instead.
    EXPECT_EQ(UnixList(QStringLiteral("-P"), QString()), QStringLiteral("cd './-P'; ") + Tail);
    // True gives scp -f, where the remote side sends its files; false gives -t, where it receives
    // them.
    EXPECT_EQ(UnixTransfer(true, QStringLiteral("-oProxyCommand=x")),
              QStringLiteral("scp -f -r './-oProxyCommand=x'"));
    EXPECT_EQ(UnixTransfer(false, QStringLiteral("/up/it's $x")), QStringLiteral("scp -t -r '/up/it'\\''s $x'"));
    // The option guard is the same for Windows, with a forward slash, although the quoting
    // differs.
    EXPECT_EQ(WindowsTransfer(true, QStringLiteral("-r")), QStringLiteral("scp -f -r \"./-r\""));
    EXPECT_EQ(WindowsTransfer(false, QStringLiteral("C:\\a b&c\\")), QStringLiteral("scp -t -r \"C:\\a b&c\\\""));
}

TEST(ScpCommands, WindowsDropsQuotesAndPercents)
{
    // cmd would replace %USERPROFILE% with the profile folder even between double quotes, and del
    // would then work on that folder instead of on a file with this name.
    EXPECT_TRUE(WindowsDelete(QStringLiteral("C:\\"), {QStringLiteral("%USERPROFILE%")}).isNull());
    EXPECT_TRUE(WindowsDelete(QStringLiteral("C:\\"), {QStringLiteral("a\"b")}).isNull());
    EXPECT_TRUE(WindowsRename(QStringLiteral("C:\\"), QStringLiteral("a"), QStringLiteral("50%")).isNull());
    EXPECT_TRUE(WindowsList(QStringLiteral("C:\\%TEMP%")).isNull());
    // The path ends in a double quote, which would close the quoted word early and leave the rest
    // of the line open to cmd.
    EXPECT_TRUE(WindowsNewFolder(QStringLiteral("C:\\\"")).isNull());
}

TEST(ScpCommands, PathsAndTexts)
{
    const QStringList unix{QStringLiteral("/"), QStringLiteral("home"), QStringLiteral("me")};
    // The index is the last item included, and the result ends in a separator. The root item
    // already brings its own, so index 0 gives "/" and not "//", and "C:\" is not doubled either.
    EXPECT_EQ(RemotePath(unix, 2, false), QStringLiteral("/home/me/"));
    EXPECT_EQ(RemotePath(unix, 0, false), QStringLiteral("/"));
    const QStringList windows{QStringLiteral("C:\\"), QStringLiteral("Users")};
    EXPECT_EQ(RemotePath(windows, 1, true), QStringLiteral("C:\\Users\\"));
    // The temporary holder lives until the end of the full expression, so the profile is still
    // valid while LanguagePrefix reads it.
    EXPECT_EQ(LanguagePrefix(ProfileHolder(true).profile), QStringLiteral("LANG=en_US.UTF-8 "));
    EXPECT_EQ(LanguagePrefix(ProfileHolder(false).profile), QString());

    EXPECT_EQ(FormatSizeKB(0), QStringLiteral("0 KB"));
    // Sizes round up to whole KB, so a file of one byte does not show as 0 KB.
    EXPECT_EQ(FormatSizeKB(1), QStringLiteral("1 KB"));
    EXPECT_EQ(FormatSizeKB(1000 * 1024), QStringLiteral("1000 KB"));
    EXPECT_EQ(FormatSizeKB(1001 * 1024), QStringLiteral("1,001 KB"));
    // The cast comes before the shift because 5 << 40 does not fit an int. 5 * 2^40 bytes are 5 *
    // 2^30 = 5,368,709,120 KB, which also checks several comma groups.
    EXPECT_EQ(FormatSizeKB(uint64_t(5) << 40), QStringLiteral("5,368,709,120 KB"));
    // From 1 KB up three significant digits are shown: 1024 gives 1.00, 10240 gives 10.0 and
    // 102400 gives 100. 1536 << 20 is 1536 MB, so it moves on to the next unit as 1.50 GB.
    const std::pair<int64_t, const char *> sizes[] = {
        {1023, "1023 bytes"},          {1024, "1.00 KB"},           {10240, "10.0 KB"},
        {102400, "100 KB"},            {1048576, "1.00 MB"},        {1536LL << 20, "1.50 GB"},
        {150LL << 30, "150 GB"},       {0, "0 bytes"},
    };
    for (const auto &[size, text] : sizes)
        EXPECT_EQ(FormatFileSize(size), QString::fromLatin1(text)) << size;
    // English and German names are both accepted, in either case and with a trailing dot. An
    // unknown name such as "xyz" yields January and not an error value.
    const std::pair<const char16_t *, int> months[] = {{u"jan", 1}, {u"Dez", 12}, {u"M\u00e4r", 3}, {u"okt.", 10},
                                                       {u"Mai", 5}, {u"xyz", 1},  {u"Fev", 2},      {u"dec", 12}};
    for (const auto &[name, month] : months)
        EXPECT_EQ(MonthFromName(QString::fromUtf16(name)), month);
}

// A parser fed `output` (cut into pieces of `piece` bytes, 0 for whole),
// with today fixed.
struct Parsed {
    // Entries collected since the last change of path.
    std::vector<scpfileentry> entries;
    QStringList path;
    // The last status the parser set; null when it set none.
    QString status;
    QStringList errors;
    // Stays true once stoppedNow was seen after any piece.
    bool stopped = false;
};

// The default day is early in January, so that a December date without a year has to fall in the
// year before.
Parsed Parse(const QByteArray &output, size_t piece = 0, int32_t server = SCPServer::Unix, bool utf8 = true,
          bool operation = false, bool initial = false, QDate today = QDate(2026, 1, 10))
{
    // Declared before the parser, so it is destroyed after it and the profile outlives its user.
    ProfileHolder holder(utf8);
    SCPListingParser parser(holder.profile);
    parser.serverType = server;
    // Listings leave out the year of recent files and the parser fills it in from today; with the
    // real clock the expected dates would change from year to year.
    parser.today = [today] { return today; };
    parser.Begin(SCPParseState::CurrentDirectory, operation, initial);
    Parsed run;
    // Plays the part of the parser's owner: after each Feed it takes what the parser left in its
    // public members and resets them, so that the next piece reports only what is new.
    const auto drain = [&] {
        // The path has to be handled before the entries. One Feed can deliver both the path line
        // and the files below it, and clearing afterwards would throw away the new folder's own
        // entries.
        if (parser.pathChanged) {
            run.path = parser.pathItems;
            run.entries.clear();
            parser.pathChanged = false;
        }
        run.entries.insert(run.entries.end(), parser.added.begin(), parser.added.end());
        parser.added.clear();
        if (!parser.status.isNull())
            run.status = parser.status;
        parser.status = QString();
        run.errors += parser.parseErrors;
        parser.parseErrors.clear();
        run.stopped = run.stopped || parser.stoppedNow;
    };
    if (piece == 0) {
        parser.Feed(output);
        drain();
    } else {
        // The last piece may be shorter, as mid stops at the end of the data.
        for (qsizetype at = 0; at < output.size(); at += qsizetype(piece)) {
            parser.Feed(output.mid(at, qsizetype(piece)));
            drain();
        }
    }
    return run;
}

// Turns the entry's day count back into a date. Day 0 is 30 December 1899 and the fraction is the
// time of day, so .5 is 720 of 1440 minutes, or 12:00. Most minutes have no exact binary fraction,
// hence the rounding: cutting off could turn 13:28 into 13:27. Seconds are lost.
QDateTime When(const scpfileentry &entry)
{
    const qint64 days = qint64(std::floor(entry.modified));
    const int minutes = int(std::lround((entry.modified - double(days)) * 1440));
    return QDateTime(QDate(1899, 12, 30).addDays(days), QTime(0, 0).addSecs(minutes * 60));
}

// Each line holds one trap: a blank inside or in front of a name, a star that is a mark of ls -F
// on an executable but part of the name otherwise, a size above 32 bits, a link whose target ends
// in a slash, a device with two numbers in place of the size, and a numeric group that could be
// taken for the size.
const QByteArray GnuListing = "/home/me\r\n"
                              "total 28\r\n"
                              "drwxr-xr-x  4 me   me      4096 Jan  9 08:05 ./\r\n"
                              "drwxr-xr-x 12 root root    4096 Dec 24  2024 ../\r\n"
                              "drwxr-xr-x  2 me   me      4096 Dec 24 13:28 a b/\r\n"
                              "-rw-r--r--  1 me   me        12 Jan  9 08:05  leading\r\n"
                              "-rwxr-xr-x  1 me   me         5 Jan  9 08:05 foo*\r\n"
                              "-rw-r--r--  1 me   me         7 Jan  9 08:05 foo*\r\n"
                              "-rw-r--r--  1 me   me   6000000000 Mar  1  2023 big\r\n"
                              "lrwxrwxrwx  1 me   me         4 Jan  9 08:05 up -> /tmp/\r\n"
                              "lrwxrwxrwx  1 me   me         4 Jan  9 08:05 my link -> x\r\n"
                              "crw-rw-rw-  1 root root    1,   3 Jan  9 08:05 null\r\n"
                              "-rw-r--r--  1 me   1000    4096 Jan  9 08:05 numeric group\r\n"
                              "-rw-r--r--  1 me   me         1 Jan  9 08:05 a:b\r\n"
                              "-rw-r--r--  1 me   me         1 Jan  9 08:05 caf\xc3\xa9\r\n";

TEST(ScpParser, GnuListingReadsEveryField)
{
    const Parsed run = Parse(GnuListing);
    EXPECT_EQ(run.path, (QStringList{"/", "home", "me"}));
    EXPECT_TRUE(run.errors.isEmpty()) << run.errors.join('\n').toStdString();
    // Thirteen entry lines less "./" and "../", which are not reported. ASSERT, because the checks
    // below index into the list.
    ASSERT_EQ(run.entries.size(), 11u);
    const auto at = [&](int i) -> const scpfileentry & { return run.entries[size_t(i)]; };
    EXPECT_EQ(at(0).remotename, QStringLiteral("a b"));
    EXPECT_TRUE(at(0).isfolder);
    // December with a time, listed in January: last year.
    EXPECT_EQ(When(at(0)), QDateTime(QDate(2025, 12, 24), QTime(13, 28)));
    // One blank separates the time from the name; the second one belongs to the name.
    EXPECT_EQ(at(1).remotename, QStringLiteral(" leading"));
    EXPECT_EQ(When(at(1)), QDateTime(QDate(2026, 1, 9), QTime(8, 5)));
    EXPECT_EQ(at(2).remotename, QStringLiteral("foo"));
    EXPECT_EQ(at(3).remotename, QStringLiteral("foo*")); // no execute bit: the star is the name's
    EXPECT_EQ(at(4).size, 6000000000u);
    EXPECT_EQ(When(at(4)), QDateTime(QDate(2023, 3, 1), QTime(0, 0)));
    // The slash after the target in "up -> /tmp/" is what marks the link as leading to a folder;
    // "my link -> x" has none. The arrow and the target are cut from the name.
    EXPECT_TRUE(at(5).islink && at(5).isfolder);
    EXPECT_EQ(at(5).remotename, QStringLiteral("up"));
    EXPECT_TRUE(at(6).islink && !at(6).isfolder);
    EXPECT_EQ(at(6).remotename, QStringLiteral("my link"));
    EXPECT_TRUE(at(7).isdevice && at(7).ischardevice);
    // The size is 4096 and not the 1000 before it, which is the group.
    EXPECT_EQ(at(8).size, 4096u);
    EXPECT_EQ(at(8).remotename, QStringLiteral("numeric group"));
    EXPECT_EQ(at(9).remotename, QStringLiteral("a:b"));
    // A colon is not allowed in a Windows file name, so the local name carries its hex code 3A,
    // while remotename keeps the spelling the server needs.
    EXPECT_EQ(at(9).localname, QStringLiteral("a%3Ab"));
    EXPECT_TRUE(at(9).renamed);
    EXPECT_EQ(at(10).remotename, QString::fromUtf8("caf\xc3\xa9"));
}

TEST(ScpParser, LatinOneNamesInANonUtf8Profile)
{
    // The single byte E9 is not valid UTF-8. With the UTF8 flag cleared it is read as Latin-1,
    // where it is the same letter that the UTF-8 fixture writes as C3 A9.
    const Parsed run = Parse("/x\ntotal 1\n-rw-r--r-- 1 a a 1 Jan  9 08:05 caf\xe9\n", 0, SCPServer::Unix, false);
    ASSERT_EQ(run.entries.size(), 1u);
    EXPECT_EQ(run.entries[0].remotename, QString::fromUtf8("caf\xc3\xa9"));
}

TEST(ScpParser, GermanIsoAndBusyboxDates)
{
    // Here the day stands before the month and has a dot, the month name may hold a two-byte
    // letter, and the last line has a numeric date with both year and time.
    const QByteArray german = "/d\n"
                              "insgesamt 8\n"
                              "-rw-r--r-- 1 me me 3 24. Dez 13:28 weihnachten\n"
                              "-rw-r--r-- 1 me me 3  3. M\xc3\xa4r 2022  maerz\n"
                              "-rw-r--r-- 1 me me 3  3. M\xc3\xa4r 2022    two\n"
                              "-rw-r--r-- 1 me me 3 2024-05-06 07:08 iso\n";
    Parsed run = Parse(german);
    ASSERT_EQ(run.entries.size(), 4u);
    EXPECT_EQ(When(run.entries[0]), QDateTime(QDate(2025, 12, 24), QTime(13, 28)));
    EXPECT_EQ(When(run.entries[1]), QDateTime(QDate(2022, 3, 3), QTime(0, 0)));
    // German ls pads the year after it: the name is the rest after that.
    EXPECT_EQ(run.entries[1].remotename, QStringLiteral("maerz"));
    // Four blanks follow the year: two are taken as padding and separator, the other two start the
    // name.
    EXPECT_EQ(run.entries[2].remotename, QStringLiteral("  two"));
    EXPECT_EQ(When(run.entries[3]), QDateTime(QDate(2024, 5, 6), QTime(7, 8)));
    EXPECT_EQ(run.entries[0].size, 3u);

    const QByteArray busybox = "/b\n"
                               "total 4\n"
                               "drwxr-xr-x    2 root     root            40 Dec 16 13:28 sub/\n"
                               "-rwxr-xr-x    1 root     root           123 Feb  3  2021 run*\n";
    // Today is the very day of the first entry. A date equal to today belongs to this year; only
    // the run with the January date above moves December back a year.
    run = Parse(busybox, 0, SCPServer::Unix, true, false, false, QDate(2026, 12, 16));
    ASSERT_EQ(run.entries.size(), 2u);
    EXPECT_EQ(When(run.entries[0]), QDateTime(QDate(2026, 12, 16), QTime(13, 28)));
    EXPECT_EQ(run.entries[1].remotename, QStringLiteral("run"));
    EXPECT_EQ(When(run.entries[1]), QDateTime(QDate(2021, 2, 3), QTime(0, 0)));
}

// Output of dir alone; the callers put the path line that cd prints in front of it. The dates are
// day first, as 16/12/2026 shows, and /-c leaves the sizes without thousands separators. The
// heading and the File(s) summary must give neither an entry nor an error, while the cut-off
// "05/06" is a bad line.
const QByteArray DirFixture = " Volume in drive C has no label.\r\n"
                              " Volume Serial Number is 1234-ABCD\r\n"
                              "\r\n"
                              " Directory of C:\\Users\\me\r\n"
                              "\r\n"
                              "16/12/2026  13:28    <DIR>          .\r\n"
                              "16/12/2026  13:28    <DIR>          ..\r\n"
                              "01/02/2025  09:10    <DIR>          My Documents\r\n"
                              "03/04/2024  23:59        6000000000 disk image.iso\r\n"
                              "03/04/2024  23:59                12  two  blanks\r\n"
                              "05/06\r\n"
                              "               2 File(s)     6000000012 bytes\r\n";

TEST(ScpParser, WindowsDirListing)
{
    const Parsed run = Parse("C:\\Users\\me\r\n" + DirFixture, 0, SCPServer::Windows);
    EXPECT_EQ(run.path, (QStringList{"C:\\", "Users", "me"}));
    ASSERT_EQ(run.entries.size(), 3u);
    EXPECT_TRUE(run.entries[0].isfolder);
    EXPECT_EQ(run.entries[0].remotename, QStringLiteral("My Documents"));
    // 01/02/2025 would be valid in either order; it has to come out as 1 February.
    EXPECT_EQ(When(run.entries[0]), QDateTime(QDate(2025, 2, 1), QTime(9, 10)));
    EXPECT_EQ(run.entries[1].size, 6000000000u);
    EXPECT_EQ(run.entries[1].remotename, QStringLiteral("disk image.iso"));
    // Blanks inside the name are kept as they are, not merged into one.
    EXPECT_EQ(run.entries[2].remotename, QStringLiteral("two  blanks"));
    EXPECT_EQ(run.errors.size(), 1); // the short line
}

TEST(ScpParser, SplitAtEveryByteGivesTheSameList)
{
    const struct {
        QByteArray output;
        int32_t server;
    } cases[] = {{GnuListing, SCPServer::Unix}, {"C:\\Users\\me\r\n" + DirFixture, SCPServer::Windows}};
    for (const auto &c : cases) {
        const Parsed whole = Parse(c.output, 0, c.server);
        // Pieces of one byte part every CR from its LF and the two bytes of the accented letter;
        // the larger ones cut lines at shifting places.
        for (size_t piece : {1, 2, 3, 7, 64}) {
            const Parsed split = Parse(c.output, piece, c.server);
            // Checked first because the loop below uses one index for both lists.
            ASSERT_EQ(split.entries.size(), whole.entries.size()) << piece;
            EXPECT_EQ(split.path, whole.path);
            for (size_t i = 0; i < whole.entries.size(); ++i) {
                EXPECT_EQ(split.entries[i].remotename, whole.entries[i].remotename);
                EXPECT_EQ(split.entries[i].size, whole.entries[i].size);
                EXPECT_EQ(split.entries[i].modified, whole.entries[i].modified);
            }
        }
    }
}

TEST(ScpParser, CurrentFolderLineAndErrorLines)
{
    // nologin: no path, the change is reported refused.
    Parsed run = Parse("This account is currently not available.\r\n");
    // The first line is no path, so there is no folder to show and the parser stops with the
    // refusal as its status.
    EXPECT_TRUE(run.path.isEmpty());
    EXPECT_TRUE(run.stopped);
    EXPECT_EQ(run.status, QString::fromLatin1(SCPListingParser::ChangeDeniedText));

    // An operation's error line is reported and the listing still follows.
    run = Parse("rm: cannot remove 'x': Permission denied\r\n/d\r\ntotal 0\r\n", 0, SCPServer::Unix, true, true);
    EXPECT_EQ(run.status, QString::fromLatin1(SCPListingParser::OperationDeniedText));
    EXPECT_EQ(run.path, (QStringList{"/", "d"}));

    // A stored folder that is gone: the log-in folder is listed.
    run = Parse("sh: cd: can't cd to /gone\r\n/home/me\r\ntotal 0\r\n", 0, SCPServer::Unix, true, false, true);
    EXPECT_TRUE(run.status.isNull());
    EXPECT_EQ(run.path, (QStringList{"/", "home", "me"}));

    // An unreadable folder keeps its path and says so.
    run = Parse("/root/x\r\nls: cannot open directory '.': Permission denied\r\n");
    EXPECT_EQ(run.path, (QStringList{"/", "root", "x"}));
    EXPECT_EQ(run.status, QString::fromLatin1(SCPListingParser::ListingErrorText));
}

TEST(ScpParser, BadLinesAreCollectedAndEndlessLinesBounded)
{
    QByteArray output = "/d\ntotal 1\n";
    // These lines end after the group, with no size, date or name. Each gives its own error, and
    // none of them keeps the good line after them from being read.
    for (int i = 0; i < 50; ++i)
        output += "-rw-r--r-- 1 me me\n";
    output += "-rw-r--r-- 1 me me 1 Jan  9 08:05 good\n";
    Parsed run = Parse(output);
    EXPECT_EQ(run.errors.size(), 50);
    // The text ends in "none" here, where no entry came before the bad lines.
    EXPECT_EQ(run.errors.first(), QString::fromLatin1(SCPListingParser::ParseErrorText) + "none");
    ASSERT_EQ(run.entries.size(), 1u);

    // Fed without Parse, so nothing is drained in between and the members hold the total at the
    // end. The date function is left alone, since only the name is checked.
    ProfileHolder holder(true);
    SCPListingParser parser(holder.profile);
    parser.serverType = SCPServer::Unix;
    parser.Begin(SCPParseState::CurrentDirectory, false, false);
    parser.Feed(QByteArray("/d\ntotal 1\n"));
    const QByteArray junk(1 << 16, 'x');
    // Eight pieces of 65,536 bytes make 524,288 bytes without a line end.
    for (int i = 0; i < 8; ++i)
        parser.Feed(junk);
    // The leading newline ends the long line; the entry after it must be read as usual, with
    // nothing of the junk left in front.
    parser.Feed(QByteArray("\n-rw-r--r-- 1 me me 1 Jan  9 08:05 after\n"));
    ASSERT_EQ(parser.added.size(), 1u);
    EXPECT_EQ(parser.added[0].remotename, QStringLiteral("after"));
    // One error for the whole long line, not one for each piece.
    EXPECT_EQ(parser.parseErrors.size(), 1);
}

} // namespace
