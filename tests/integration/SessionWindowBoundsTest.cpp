// Profiles whose initial size lies outside what the profile editor allows
// (an edited XML import, a damaged record in the profiles file) open a
// session window on a real telnetd at the nearest size the editor allows
// (as much of it as the workspace shows), and the session says which stored
// values it bounded.
#include "StartupTelnetSupport.h"
#include "support/Fixtures.h"
#include "support/QuietInteractor.h"
#include "support/Screen.h"
#include "support/SerialPair.h"
#include "support/TelnetRig.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "core/ProfilesXml.h"
#include "protocols/Serial.h"
#include "protocols/Ssh.h"
#include "protocols/Telnet.h"
#include "session/TermVT100esque.h"
#include "session/forms/frmSession.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>

using namespace cvtest;

namespace {

// telnetd runs this instead of login; telnetd has the window size by the
// time it has started it.
const char *const SizeScript = R"SH(#!/bin/sh
sleep 1
printf 'SIZE=%s\r\n' "$(stty size)"
sleep 30
)SH";

// The process's log lines while it lives, each with the session window's
// status message at the moment the line was written.
class LogCatcher {
public:
    LogCatcher() { previous = qInstallMessageHandler(&LogCatcher::Handle); current = this; }
    ~LogCatcher()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    QStringList lines, statusAtLine;
    QPointer<TSessionWindow> window;

private:
    static void Handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        current->lines << text;
        current->statusAtLine << (current->window ? current->window->ExpandTemplate(QStringLiteral("%m"), true)
                                                  : QString());
        current->previous(type, context, text);
    }
    static inline LogCatcher *current = nullptr;
    QtMessageHandler previous = nullptr;
};

struct TreeDeleter {
    void operator()(_conprofile *p) const { FreeProfiles(p); }
};

} // namespace

TEST(SessionWindowBounds, OutOfRangeInitialSizeOpensABoundedWindowAndIsTold)
{
    TelnetdWithScript telnetd(SizeScript);
    ASSERT_TRUE(telnetd.ok) << telnetd.peer.output().toStdString();
    const uint32_t savedFlags = GlobalFlags;
    GlobalFlags = (GlobalFlags | GlobalFlag::NoConnectionClosedMessage) & ~GlobalFlag::KeepSessionsOpen;
    QTemporaryDir folder;

    struct Source {
        const char *what;
        std::function<_conprofile *(std::unique_ptr<_conprofile, TreeDeleter> &tree)> load;
        int columns, rows;
        QString notice;
    };
    const Source sources[] = {
        {"XML import of 50,000,000 rows",
         [&](auto &tree) -> _conprofile * {
             const QString path = folder.filePath(QStringLiteral("import.xml"));
             QFile xml(path);
             if (!xml.open(QIODevice::WriteOnly))
                 return nullptr;
             xml.write(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                      "<corvantel_profiles version=\"39\">\n"
                                      "\t<profile name=\"imported\" host=\"127.0.0.1\" port=\"%1\" protocol=\"0\"\n"
                                      "\t flags=\"00420000\" initx=\"80\" inity=\"50000000\"\n"
                                      "\t windowtitle=\"%h\" statusbar=\"%d|%m\">\n"
                                      "\t</profile>\n"
                                      "</corvantel_profiles>\n")
                          .arg(telnetd.port)
                          .toUtf8());
             xml.close();
             tree.reset(NewProfile(true));
             QuietInteractor ui(nullptr, ID::No); // the import's save question: no
             return ImportProfilesXml(&ui, tree.get(), path) == 1 ? tree->firstchild : nullptr;
         },
         80, 255, QStringLiteral("Profile values out of range: initial size 80 x 50000000, using 80 x 255")},
        {"profiles file record of 2,147,483,647 columns by 4,000,000,000 rows",
         [&](auto &tree) -> _conprofile * {
             const uint32_t id = telnetd.StoreProfile(ProfileFlag::StartSpecificSize | ProfileFlag::UTF8,
                                                      [](_conprofile *p) {
                                                          p->initx = 2147483647u;
                                                          p->inity = 4000000000u;
                                                          p->windowtitle = QStringLiteral("%h");
                                                          p->statusbar = QStringLiteral("%d|%m");
                                                      });
             tree.reset(LoadProfiles(nullptr));
             return id && tree ? FindProfileById(id, tree.get()) : nullptr;
         },
         255, 255,
         QStringLiteral("Profile values out of range: initial size 2147483647 x 4000000000, using 255 x 255")},
    };

    for (const Source &source : sources) {
        SCOPED_TRACE(source.what);
        std::unique_ptr<_conprofile, TreeDeleter> tree;
        _conprofile *stored = source.load(tree);
        ASSERT_NE(stored, nullptr);

        TelnetSessionHost host(1400, 1000);
        LogCatcher log;
        auto *window = new TSessionWindow(nullptr, false, 1, Qt::black);
        QPointer<TSessionWindow> alive(window);
        log.window = window;
        window->SetProfile(CopyProfile(stored));

        ASSERT_TRUE(WaitUntil(
            [&] { return alive && window->Emulator() && ScreenText(window->Emulator()).contains("SIZE="); }, 15000))
            << (alive && window->Emulator() ? ScreenText(window->Emulator()).toStdString() : std::string("gone"));
        vt100base *e = window->Emulator();
        // The bounded size where the workspace has room for it, else the
        // whole cells the window shows of it; the host was told that size.
        const QSize grid = window->LastGridSize();
        const int columns = std::min(source.columns, grid.width() / e->GetCellWidth());
        const int rows = std::min(source.rows, grid.height() / e->GetCellHeight());
        EXPECT_EQ(e->GetColumns(), columns);
        EXPECT_EQ(e->GetRows(), rows);
        EXPECT_EQ(columns, source.columns) << "the workspace has room for the bounded width";
        EXPECT_TRUE(ScreenText(e).contains(QStringLiteral("SIZE=%1 %2").arg(rows).arg(columns)))
            << ScreenText(e).toStdString();
        EXPECT_TRUE(window->HostWindow()->isVisible());
        EXPECT_TRUE(QRect(QPoint(0, 0), host.mdi.viewport()->size()).contains(window->HostWindow()->geometry()));
        EXPECT_EQ(window->ExpandTemplate(QStringLiteral("%d"), true), QStringLiteral("%1x%2").arg(columns).arg(rows));

        // Said in the log, and in the status message when it was said.
        const qsizetype at = log.lines.indexOf(source.notice);
        ASSERT_GE(at, 0) << log.lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(log.statusAtLine[at], source.notice);

        QApplication::processEvents();
        QDir(QStringLiteral(CV_BINARY_DIR)).mkpath(QStringLiteral("test-artefacts"));
        window->HostWindow()->grab().save(QStringLiteral(CV_BINARY_DIR "/test-artefacts/session-window-bounded-%1.png")
                                              .arg(source.columns));

        window->close();
        ASSERT_TRUE(WaitUntil([&] { return alive.isNull(); }, 15000));
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QFile::remove(ProfilesFilePath());
    GlobalFlags = savedFlags;
}

// Each engine bounds what it takes from its profile copy before it makes
// its terminal: SSH the initial size and the font, serial and Telnet the
// font (serial never opens at the profile's size; Telnet applies it once
// connected); and says so in the status message.
TEST(SessionWindowBounds, EachEngineBoundsWhatItTakesFromTheProfile)
{
    SerialPair pair;
    ASSERT_TRUE(pair.Start());
    struct Case {
        int protocol;
        uint32_t initx, inity;
        int32_t fontHeight;
        int columns, rows; // 0: not looked at
        int32_t boundedHeight;
        QString notice;
    };
    const Case cases[] = {
        {Protocols::SSH, 80, 4000000000u, -12, 80, 255, -12,
         QStringLiteral("Profile values out of range: initial size 80 x 4000000000, using 80 x 255")},
        {Protocols::SSH, 2147483647u, 25, INT_MIN, 255, 25, -683,
         QStringLiteral("Profile values out of range: initial size 2147483647 x 25, using 255 x 25; "
                        "font height -2147483648, using -683")},
        {Protocols::Serial, 80, 50000000, 50000000, 0, 0, 683,
         QStringLiteral("Profile values out of range: font height 50000000, using 683")},
        {Protocols::Telnet, 80, 25, -684, 0, 0, -683,
         QStringLiteral("Profile values out of range: font height -684, using -683")},
        {Protocols::SSH, 132, 43, -683, 132, 43, -683, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.protocol << ": " << c.initx << " x " << c.inity << ", font "
                                        << c.fontHeight);
        _conprofile *profile = NewProfile(true);
        profile->host = QStringLiteral("127.0.0.1");
        profile->protocol = c.protocol;
        profile->serialport = pair.Port();
        profile->flags |= ProfileFlag::StartSpecificSize;
        profile->initx = c.initx;
        profile->inity = c.inity;
        profile->font.height = c.fontHeight;
        EngineInteractor ui(nullptr); // no socket holder: nothing is looked up
        std::unique_ptr<TermEngine> engine; // owns the profile
        if (c.protocol == Protocols::SSH)
            engine = std::make_unique<SSH>(&ui, true, profile);
        else if (c.protocol == Protocols::Serial)
            engine = std::make_unique<Serial>(&ui, profile);
        else
            engine = std::make_unique<Telnet>(&ui, profile);
        engine->Start();
        ASSERT_NE(engine->emulator, nullptr);
        if (c.columns) {
            EXPECT_EQ(engine->emulator->GetColumns(), c.columns);
            EXPECT_EQ(engine->emulator->GetRows(), c.rows);
        }
        EXPECT_EQ(engine->emulator->GetFontDescription().height, c.boundedHeight);
        if (c.notice.isEmpty())
            EXPECT_FALSE(ui.status.join(QLatin1Char('\n')).contains(QStringLiteral("out of range")));
        else
            EXPECT_TRUE(ui.status.contains(c.notice)) << ui.status.join(QLatin1Char('\n')).toStdString();
        engine->Finish();
    }
}
