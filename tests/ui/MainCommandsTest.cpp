// The main window's commands: the menus and the toolbar as the user sees
// them, and every one of their items wired to what it does.
#include "app/App.h"
#include "protocols/forms/frmKeyManage.h"
#include "scp/forms/frmSCPHandler.h"
#include "ui/MainCommands.h"
#include "ui/ToolsCommands.h"
#include "ui/frmConnectHost.h"
#include "ui/frmConnectionProfiles.h"
#include "ui/frmMain.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QSet>
#include <QTimer>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// One line per item: the menu path, the caption and the shortcut; "-" for
// a separator.
void DumpMenu(const QList<QAction *> &actions, const QString &path, QStringList &lines)
{
    // Walks depth first: an item's own line comes before the lines of its submenu. Entries of the
    // menu bar have an empty path, so their lines start with the bar, as in "|&Session".
    for (QAction *a : actions) {
        if (a->isSeparator()) {
            lines << path + QStringLiteral("|-");
            continue;
        }
        QString line = path + QLatin1Char('|') + a->text();
        // PortableText spells shortcuts the same on each platform and in each language, so the
        // expected lines can be fixed text.
        if (!a->shortcut().isEmpty())
            line += QLatin1Char('|') + a->shortcut().toString(QKeySequence::PortableText);
        lines << line;
        // The path grows by captions: "&Terminal" inside "&Tools" gives "&Tools/&Terminal", while
        // a top entry such as "&Edit" starts the path without a slash.
        if (a->menu())
            DumpMenu(a->menu()->actions(), path.isEmpty() ? a->text() : path + QLatin1Char('/') + a->text(), lines);
    }
}

QStringList Lines(std::initializer_list<const char *> lines)
{
    QStringList out;
    for (const char *line : lines)
        out << QString::fromUtf8(line);
    return out;
}

} // namespace

TEST(MainCommands, MenusAndToolbarShowTheirCommandsInOrder)
{
    TMainForm form;
    QStringList menus;
    DumpMenu(form.menuBar()->actions(), QString(), menus);
    // The captions keep their ampersands, so a changed access key fails the test just as a changed
    // word or order does.
    const QStringList expected = Lines({
        "|&Session",
        "&Session|Connection &Profiles...|Alt+N",
        "&Session|&Quick Connection...|Alt+Q",
        "&Session|-",
        "&Session|&Clone Session|Alt+Y",
        "&Session|Clone as &SCP/SSH Session",
        "&Session|&Disconnect",
        "&Session|-",
        "&Session|&Log Text|Alt+L",
        "&Session|P&rint...|Alt+P",
        "&Session|-",
        "&Session|E&xit",
        "|&Edit",
        "&Edit|&Copy|Alt+C",
        "&Edit|&Paste|Alt+V",
        "&Edit|Copy &and Paste|Alt+B",
        "&Edit|-",
        "&Edit|Select A&ll|Alt+A",
        "&Edit|Select All (&Scrollback)",
        "&Edit|-",
        "&Edit|&Find Text...|Alt+F",
        "&Edit|Find &Next|Alt+F3",
        "&Edit|-",
        "&Edit|&Input Bar|Alt+U",
        "|V&iew",
        "V&iew|&Toolbar",
        "V&iew|&Window-switching Bar",
        "V&iew|&SCP Transfers",
        "V&iew|-",
        "V&iew|D&etach",
        "V&iew|&Full Screen|Alt+F11",
        "|F&ormat",
        "F&ormat|Change &Font...|Alt+D",
        "F&ormat|&Colour Schemes...",
        "|&Tools",
        "&Tools|C&hange Connection Profiles Password...",
        "&Tools|E&xport Profiles...",
        "&Tools|Im&port Profiles...",
        "&Tools|-",
        "&Tools|Manage &Keyboard Mappings...",
        "&Tools|&Manage Keypairs...",
        "&Tools|&SSH Algorithm Preferences...",
        "&Tools|&Terminal",
        "&Tools/&Terminal|Send &Answerback",
        "&Tools/&Terminal|Send Keypad &-",
        "&Tools/&Terminal|Send Keypad &,",
        "&Tools/&Terminal|Send Keypad &.",
        "&Tools/&Terminal|Send Keypad &Enter",
        "&Tools/&Terminal|-",
        "&Tools/&Terminal|&Reset Terminal",
        "&Tools/&Terminal|Set Terminal &Width",
        "&Tools|Co&nvert Linux Font...",
        "&Tools|-",
        "&Tools|&Options...",
        "|&Window",
        "&Window|Ne&xt",
        "&Window|Pre&vious",
        "&Window|-",
        "&Window|&Cascade",
        "&Window|Tile &Horizontally",
        "&Window|&Tile Vertically",
        "&Window|&Minimise All",
        "&Window|-",
        "&Window|&Reset to Default Size",
        "&Window|&Accommodate Windows",
        "|&Help",
        "&Help|&Contents",
        "&Help|Check for &Update",
        "&Help|-",
        "&Help|Corvantel &Website",
        "&Help|Corvantel &Support",
        "&Help|-",
        "&Help|&About Corvantel...",
    });
    // Joined into one std::string so that a failure prints readable text with the differing lines,
    // not two lists of QString objects.
    EXPECT_EQ(menus.join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());

    QStringList tools;
    // A button's object name is listed beside its text because other tests look buttons up by that
    // name. isVisible() is the action's own setting, so it can be read although the window is not
    // shown here.
    for (QAction *a : form.MainToolbar->actions())
        tools << (a->isSeparator() ? QStringLiteral("-")
                                   : a->objectName() + QLatin1Char('|') + a->text() +
                                         (a->isVisible() ? QString() : QStringLiteral("|hidden")));
    // The two Select All buttons exist but start hidden; they still count for the order.
    const QStringList expectedTools = Lines({
        "SessionConnectionProfilesTool|Connection Profiles",
        "SessionQuickConnectTool|Quick Connection",
        "SessionDisconnectTool|Disconnect",
        "SessionCloneTool|Clone Session",
        "SessionCloneSCPSSHTool|Clone as SCP/SSH Session",
        "SessionLogTextTool|Log Text",
        "SessionPrintTool|Print",
        "-",
        "EditCopyTool|Copy",
        "EditPasteTool|Paste",
        "EditCopyAndPasteTool|Copy and Paste",
        "EditFindTextTool|Find Text",
        "EditFindNextTool|Find Next",
        "EditSelectAllTerminalTool|Select All|hidden",
        "EditSelectAllScrollbackTool|Select All (Scrollback)|hidden",
        "-",
        "FormatChangeFontTool|Change Font",
        "FormatColourSchemesTool|Colour Schemes",
        "ViewSCPTransfersTool|SCP Transfers",
        "ToolsOptionsTool|Options",
        "HelpContentsTool|Help Contents",
    });
    EXPECT_EQ(tools.join(QLatin1Char('\n')).toStdString(), expectedTools.join(QLatin1Char('\n')).toStdString());
}

TEST(MainCommands, EveryMenuItemAndToolButtonRunsACommand)
{
    TMainForm form;
    std::vector<QAction *> controls;
    // A std::function rather than auto, because the lambda calls itself and needs a name with a
    // known type to capture.
    const std::function<void(const QList<QAction *> &)> collect = [&](const QList<QAction *> &actions) {
        for (QAction *a : actions) {
            if (a->isSeparator())
                continue;
            controls.push_back(a);
            if (a->menu())
                collect(a->menu()->actions());
        }
    };
    // Only what is inside the top menus is collected, not the entries of the menu bar themselves.
    // A submenu such as "&Terminal" is collected along with its items.
    for (QAction *top : form.menuBar()->actions())
        if (top->menu())
            collect(top->menu()->actions());
    collect(form.MainToolbar->actions());
    // Guards the loop below: if the walk found few or no controls, that loop would pass without
    // checking much.
    ASSERT_GT(controls.size(), 60u);

    for (QAction *a : controls) {
        // Goes from the control back to its table row. A null result means the action was added by
        // some other route than the table, and the test stops there because the next checks read
        // the row.
        const MainCommand *command = form.CommandOf(a);
        ASSERT_NE(command, nullptr) << "not made by the command table: " << a->text().toStdString();
        // A submenu's row needs a menu to open rather than a handler, so it is checked for that
        // and skips the handler check.
        if (command->kind == MainCommand::Kind::Submenu) {
            EXPECT_NE(a->menu(), nullptr) << command->id;
            continue;
        }
        EXPECT_NE(command->run, nullptr) << "no handler: " << command->id;
    }

    // And every row shows: its item under its caption, its tool button by name.
    for (const MainCommand &row : TMainForm::CommandTable()) {
        // Separators have no caption or handler worth looking up.
        if (row.kind == MainCommand::Kind::Separator)
            continue;
        // The same lookup takes a menu caption here and a tool button's object name further down.
        QAction *item = form.Command(QString::fromUtf8(row.caption));
        ASSERT_NE(item, nullptr) << row.id;
        // Compares addresses, not contents: the item must lead back to this very row. Two rows
        // sharing a caption would fail here, since the lookup returns one item for both.
        EXPECT_EQ(form.CommandOf(item), &row) << row.id;
        EXPECT_EQ(item->objectName(), QString::fromLatin1(row.id));
        // Rows without a tool name have a menu item only.
        if (row.tool) {
            QAction *tool = form.Command(QString::fromLatin1(row.tool));
            ASSERT_NE(tool, nullptr) << row.tool;
            EXPECT_EQ(form.CommandOf(tool), &row) << row.tool;
        }
    }
}

TEST(MainCommands, ToolButtonAndMenuItemRunTheSameCommand)
{
    TMainForm form;
    // Brings the enabled states up to date for the case of no window, in which Quick Connection
    // has to be available.
    form.UpdateMenuItems(nullptr);
    QAction *item = form.Command(QStringLiteral("&Quick Connection..."));
    QAction *tool = form.Command(QStringLiteral("SessionQuickConnectTool"));
    ASSERT_TRUE(item && tool);
    EXPECT_TRUE(item->isEnabled());
    EXPECT_TRUE(tool->isEnabled());
    for (QAction *control : {item, tool}) {
        // The dialog may be left over from the previous pass. Hiding it first means that being
        // visible afterwards proves this control showed it, and not the one before.
        if (ConnectHostDlg)
            ConnectHostDlg->hide();
        control->trigger();
        ASSERT_NE(ConnectHostDlg, nullptr) << control->objectName().toStdString();
        EXPECT_TRUE(ConnectHostDlg->isVisible()) << control->objectName().toStdString();
    }
    // Deleted while the main window still exists, as form goes only at the end of the test.
    delete ConnectHostDlg;
}

// The program as it starts: its parts put together as the program's own
// start does, the main window made. Every command that needs no window is
// enabled (written out here from the enabling rules, not read from the
// table), and the commands of the other units of the window layer each
// open their dialog.
TEST(MainCommands, AfterStartUpEveryCommandIsEnabledAsItShouldAndRunsItsHandler)
{
    // Runs before the queue and the main window are made, because both are to find the program's
    // parts already in place.
    InstallProgramParts();
    // The transfer queue that start-up makes brings the SCP commands.
    TSCPHandlerForm queue;
    TMainForm form;
    form.show();
    form.UpdateMenuItems(nullptr);
    // Captions must match the table letter for letter, ampersands included. A caption missing here
    // is expected to be enabled, so a new command that needs a window has to be added to this
    // list.
    const QSet<QString> needAWindow = {
        "&Clone Session", "Clone as &SCP/SSH Session", "&Disconnect", "&Log Text", "P&rint...", "D&etach",
        "&Copy", "&Paste", "Copy &and Paste", "Select A&ll", "Select All (&Scrollback)", "&Find Text...",
        "Find &Next", "&Input Bar", "Change &Font...", "&Terminal", "&Reset to Default Size", "&Cascade",
        "Tile &Horizontally", "&Tile Vertically", "&Minimise All", "&Accommodate Windows", "Ne&xt", "Pre&vious",
    };
    for (const MainCommand &row : TMainForm::CommandTable()) {
        if (row.kind == MainCommand::Kind::Separator)
            continue;
        QAction *item = form.Command(QString::fromUtf8(row.caption));
        ASSERT_NE(item, nullptr) << row.id;
        // Items of the Terminal menu are recognised by their menu, not listed one by one: "Send
        // &Answerback" is not in the set, yet is expected to be disabled. The null test comes
        // first because strcmp cannot take a null pointer.
        const bool inTerminalMenu = row.menu && std::strcmp(row.menu, "&Terminal") == 0;
        const bool expected = !needAWindow.contains(QString::fromUtf8(row.caption)) && !inTerminalMenu;
        EXPECT_EQ(item->isEnabled(), expected) << row.caption;
    }

    // Modal dialogs are answered as soon as they show; their classes are noted.
    QStringList modals;
    // A modal dialog holds up trigger() in its own event loop until it closes. The timer still
    // fires inside that loop, which lets the test answer the dialog and go on.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&modals] {
        // Ticks with no modal dialog do nothing. Each other tick notes the one that is active, so
        // a dialog that stayed open past a tick would be listed twice and fail the comparison at
        // the end.
        if (QWidget *modal = QApplication::activeModalWidget()) {
            modals << QString::fromLatin1(modal->metaObject()->className());
            // reject() ends a dialog as Cancel does, so nothing is accepted; any other modal
            // widget is simply closed.
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            else
                modal->close();
        }
    });
    closer.start(20);
    // A failed ASSERT leaves only this lambda, not the test, so the checks after each call still
    // run. The events are processed so that whatever the command queued is done before those
    // checks.
    const auto run = [&](const char *caption) {
        QAction *item = form.Command(QString::fromUtf8(caption));
        ASSERT_TRUE(item && item->isEnabled()) << caption;
        item->trigger();
        QCoreApplication::processEvents();
    };

    // The next three commands open dialogs that do not block, so each can be checked after run()
    // returns. Each is hidden again before the next command.
    run("Connection &Profiles...");
    ASSERT_NE(ConnectionProfilesDlg, nullptr);
    EXPECT_TRUE(ConnectionProfilesDlg->isVisible());
    ConnectionProfilesDlg->hide();
    run("&Quick Connection...");
    ASSERT_NE(ConnectHostDlg, nullptr);
    EXPECT_TRUE(ConnectHostDlg->isVisible());
    ConnectHostDlg->hide();
    run("&Manage Keypairs...");
    ASSERT_NE(KeyManageForm, nullptr);
    EXPECT_TRUE(KeyManageForm->isVisible());
    KeyManageForm->hide();

    QStringList asked;
    // The question is a replaceable function reached by reference; the current one is kept so that
    // it can be put back.
    const XmlFileQuestion saved = XmlProfilesFileQuestion();
    // Notes the title and returns no path, so the export and import commands can be run without a
    // file dialog.
    XmlProfilesFileQuestion() = [&asked](QWidget *, const QString &title, bool) {
        asked << title;
        return QString();
    };
    run("E&xport Profiles...");
    run("Im&port Profiles...");
    // Must be put back before the test ends: the replacement refers to the local list "asked",
    // which is gone afterwards.
    XmlProfilesFileQuestion() = saved;
    // The titles also show that each command asked exactly once, export first and import second.
    EXPECT_EQ(asked, (QStringList{"Save XML profiles - Corvantel", "Open profiles XML - Corvantel"}));

    // These last two commands open modal dialogs, so run() returns only after the timer has
    // rejected them.
    run("&SSH Algorithm Preferences...");
    run("C&hange Connection Profiles Password...");
    // The list has been filling since the timer started, so it also shows that no earlier command
    // brought up a modal dialog that the timer caught.
    EXPECT_EQ(modals, (QStringList{"TSSHOptionsForm", "TChangeProfilesPasswordForm"}));
    // Stopped before the dialogs are deleted, so no further tick looks for a modal window during
    // the clean-up.
    closer.stop();
    delete ConnectionProfilesDlg;
    delete ConnectHostDlg;
    delete KeyManageForm;
}
