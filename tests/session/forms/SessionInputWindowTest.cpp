// The session window's input wiring: key and input-method events on the
// terminal area, mouse selection with copy on release, the input bar, the
// wheel, find, the context menu, the fixed width dialog's "no count" and
// the frame extra that the interactor reports.
#include "support/SessionTestEngine.h"
#include "support/Threads.h"

#include "core/Options.h"
#include "platform/Registry.h"
#include "platform/VirtualKeys.h"
#include "session/TermVT100esque.h"
#include "session/Termselect.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/frmSession.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <gtest/gtest.h>

using cvtest::RecordingEngine;
using cvtest::TestHost;

namespace {

// A session window on a recording engine, with helpers that feed it synthetic events. GlobalFlags
// is shared by the whole process and some tests change it, so it is set to the defaults before the
// window opens and again after it closes.
struct Window {
    TestHost host;
    _conprofile profile;
    TSessionWindow *w = nullptr;
    RecordingEngine *engine = nullptr;

    Window()
    {
        GlobalFlags = DefaultGlobalFlags;
        profile.name = QStringLiteral("input");
        profile.host = QStringLiteral("h");
        profile.protocol = 0;
        // Typed and composed text is sent as UTF-8, which the expected bytes for é rely on.
        profile.flags |= ProfileFlag::UTF8;
        w = host.Open(profile);
        // Read straight after Open, so that it is the engine belonging to this window.
        engine = RecordingEngine::last;
    }
    ~Window()
    {
        TestHost::Close(w);
        GlobalFlags = DefaultGlobalFlags;
    }
    vt100base &Term() { return *w->Emulator(); }
    QWidget *View() { return w->TermView(); }
    void Key(QWidget *to, QEvent::Type type, int qtKey, Qt::KeyboardModifiers mods, uint32_t keysym,
             uint32_t keycode, const QString &text = QString())
    {
        // The keycode goes in as the native scan code and the keysym as the native virtual key.
        // sendEvent delivers at once, so the caller can check the result on its next line.
        QKeyEvent e(type, qtKey, mods, keycode, keysym, 0, text);
        QApplication::sendEvent(to, &e);
    }
    void Mouse(QEvent::Type type, Qt::MouseButton button, QPoint at, Qt::MouseButtons held)
    {
        // held is the button state after the event, so a release of the left button passes
        // NoButton.
        QMouseEvent e(type, QPointF(at), View()->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
        QApplication::sendEvent(View(), &e);
    }
    // The pixel centre of a screen cell.
    QPoint Cell(int row, int column)
    {
        // With cells 10 pixels wide, column 4 gives 4 * 10 + 5 = 45. Aiming at the centre keeps a
        // click clear of the cell borders.
        return QPoint(column * Term().GetCellWidth() + Term().GetCellWidth() / 2,
                      row * Term().GetCellHeight() + Term().GetCellHeight() / 2);
    }
    QAction *Item(const char *text)
    {
        // Menu texts include the mnemonic sign, so the caller asks for "&Copy". The result is null
        // if no item matches.
        for (QAction *a : w->PopupMenu()->actions())
            if (a->text() == QLatin1String(text))
                return a;
        return nullptr;
    }
};

TEST(SessionInputWindow, KeysAndComposedTextReachTheEngineAndFocusLossClearsModifiers)
{
    Window s;
    // Ctrl held, then the window loses the keyboard: Ctrl no longer counts.
    s.Key(s.View(), QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 0xffe3, 37);
    EXPECT_EQ(s.w->ModifierByte(), 0x4);
    // The key release would go to whichever window has the focus by then. If the state were kept,
    // the x typed next would count as Ctrl+X.
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(s.View(), &out);
    EXPECT_EQ(s.w->ModifierByte(), 0);

    s.Key(s.View(), QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, 'x', 53, QStringLiteral("x"));
    s.Key(s.View(), QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier, 0xff52, 111);
    // Composed text arrives as a commit string with no key event, so it takes its own path to the
    // engine.
    QInputMethodEvent compose;
    compose.setCommitString(QStringLiteral("\u00e9"));
    QApplication::sendEvent(s.View(), &compose);
    // The window's send-key items.
    s.w->SendVirtualKey(VK::F2);
    // In order: the x, the escape sequence for cursor up, é as its two UTF-8 bytes, and the
    // sequence for F2.
    EXPECT_EQ(s.engine->sent, QByteArray("x\x1b[A\xc3\xa9\x1b[12~"));

    // The window's shortcuts are the window's, not the host's: Ctrl+Shift+U
    // shows the input bar and sends nothing.
    s.engine->sent.clear();
    s.Key(s.View(), QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 0xffe3, 37);
    s.Key(s.View(), QEvent::KeyPress, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier, 0xffe1, 50);
    // The event carries \x15, the character a host would get for Ctrl+U, so an empty record shows
    // that the shortcut was caught first.
    s.Key(s.View(), QEvent::KeyPress, Qt::Key_U, Qt::ControlModifier | Qt::ShiftModifier, 'U', 30,
          QStringLiteral("\x15"));
    EXPECT_FALSE(s.w->InputBar()->isHidden());
    EXPECT_TRUE(s.engine->sent.isEmpty());
}

TEST(SessionInputWindow, DragAndDoubleClickSelectAndCopyOnReleaseAsTheFlagSays)
{
    Window s;
    s.engine->Feed("hello world\r\nsecond line");
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // Nothing is selected yet, so there is nothing to copy.
    EXPECT_FALSE(s.Item("&Copy")->isEnabled());

    // Without copy on select the drag only selects.
    s.Mouse(QEvent::MouseButtonPress, Qt::LeftButton, s.Cell(0, 0), Qt::LeftButton);
    // Both end cells belong to the selection: columns 0 to 4 are the five letters of "hello".
    s.Mouse(QEvent::MouseMove, Qt::NoButton, s.Cell(0, 4), Qt::LeftButton);
    s.Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, s.Cell(0, 4), Qt::NoButton);
    EXPECT_TRUE(s.w->HasSelection());
    EXPECT_TRUE(s.Item("&Copy")->isEnabled());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    // A small wobble is no drag: the old selection stays.
    s.Mouse(QEvent::MouseButtonPress, Qt::LeftButton, s.Cell(1, 2), Qt::LeftButton);
    s.Mouse(QEvent::MouseMove, Qt::NoButton, s.Cell(1, 2) + QPoint(3, 5), Qt::LeftButton);
    s.Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, s.Cell(1, 2), Qt::NoButton);
    // Copying now yields the word from the first row, which shows that the press on the second row
    // did not disturb the selection.
    s.w->CopySelection();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("hello"));

    // With it, a double click copies the word on release.
    GlobalFlags |= GlobalFlag::CopyOnRelease;
    // Column 8 is the r of "world", which covers columns 6 to 10.
    const QPoint word = s.Cell(0, 8);
    s.Mouse(QEvent::MouseButtonPress, Qt::LeftButton, word, Qt::LeftButton);
    s.Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, word, Qt::NoButton);
    // Qt reports a double click as press, release, double click, release: the second press is
    // replaced and not sent as well.
    s.Mouse(QEvent::MouseButtonDblClick, Qt::LeftButton, word, Qt::LeftButton);
    s.Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, word, Qt::NoButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("world"));
    // A third click soon after, on the same row: the line.
    s.Mouse(QEvent::MouseButtonPress, Qt::LeftButton, word, Qt::LeftButton);
    s.Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, word, Qt::NoButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("hello world"));

    s.w->SelectAll(false);
    s.w->CopySelection();
    // Rows are joined with a line feed, and the blank cells after the text are left out.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("hello world\nsecond line"));
}

TEST(SessionInputWindow, MiddleButtonPastesUnlessSwitchedOff)
{
    Window s;
    QGuiApplication::clipboard()->setText(QStringLiteral("a\nb"));
    GlobalFlags |= GlobalFlag::NoMiddleButtonPaste;
    // Taken before the first press, so the difference used below holds the threads started since
    // then.
    const QSet<QString> before = cvtest::ThreadIds();
    // Pasting is switched off for this press, so it must send nothing.
    s.Mouse(QEvent::MouseButtonPress, Qt::MiddleButton, s.Cell(0, 0), Qt::MiddleButton);
    GlobalFlags &= ~GlobalFlag::NoMiddleButtonPaste;
    s.Mouse(QEvent::MouseButtonPress, Qt::MiddleButton, s.Cell(0, 0), Qt::MiddleButton);
    // Each paste fetches the text on a thread of its own: once every one of
    // them has ended and handed its text over, only the allowed one sent.
    ASSERT_TRUE(cvtest::WaitForThreadsToEnd(cvtest::ThreadIds() - before));
    // The line feed went out as a carriage return, and the text is there once. Had the first press
    // pasted too, it would appear twice.
    EXPECT_EQ(s.engine->sent, QByteArray("a\rb"));
}

TEST(SessionInputWindow, InputBarTakesThePasteAndSendsOnEnterOrCtrlLetter)
{
    Window s;
    // While the input bar is open a paste goes into its line and not to the engine.
    s.w->ToggleInputBar();
    QLineEdit *edit = s.w->InputLine();
    QGuiApplication::clipboard()->setText(QStringLiteral("ls -l"));
    s.w->PasteClipboard();
    // The clipboard text arrives later, from another thread, so the test polls for up to five
    // seconds instead of checking at once.
    ASSERT_TRUE(cvtest::WaitFor([&] { return edit->text() == QStringLiteral("ls -l"); }, 5000));
    EXPECT_TRUE(s.engine->sent.isEmpty());
    s.Key(edit, QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, 0xff0d, 36, QStringLiteral("\r"));
    // Enter sends the line with a carriage return after it and empties the field for the next one.
    EXPECT_EQ(s.engine->sent, QByteArray("ls -l\r"));
    EXPECT_TRUE(edit->text().isEmpty());

    s.engine->sent.clear();
    edit->setText(QStringLiteral("cat"));
    s.Key(edit, QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 0xffe3, 37);
    s.Key(edit, QEvent::KeyPress, Qt::Key_D, Qt::ControlModifier, 'd', 40, QStringLiteral("\x04"));
    // Ctrl+D sends the text typed so far and then the control character, with no carriage return
    // between them.
    EXPECT_EQ(s.engine->sent, QByteArray("cat\x04"));
}

TEST(SessionInputWindow, WheelScrollsTheStepOrOnePageLessOneLine)
{
    Window s;
    // Enough lines to run off the screen, so that there is history to scroll back into.
    for (int i = 0; i < 100; ++i)
        s.engine->Feed(QByteArray("line ") + QByteArray::number(i) + "\r\n");
    s.w->UpdateScrollBar();
    vt100base &t = s.Term();
    // The positions below are compared with this one, so the test does not depend on how many rows
    // the window has.
    const int live = t.GetViewTop();
    // A delta of 120 is one notch of a usual wheel. A positive delta scrolls back into the
    // history, a negative one towards the live screen.
    auto notch = [&](int delta) {
        QWheelEvent e(QPointF(10, 10), s.View()->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(s.View(), &e);
    };
    notch(120);
    // Without a setting one notch moves three lines.
    EXPECT_EQ(t.GetViewTop(), live - 3);
    notch(-120);
    EXPECT_EQ(t.GetViewTop(), live);
    notch(-120); // not below the live screen
    EXPECT_EQ(t.GetViewTop(), live);

    // -1 asks for a page per notch instead of a number of lines. The window does not pick it up
    // until ReadWheelScrollLines is called.
    ASSERT_TRUE(platform::Registry::CurrentUser().WriteString(QStringLiteral("Control Panel\\Desktop"),
                                                              QStringLiteral("WheelScrollLines"),
                                                              QStringLiteral("-1")));
    s.w->ReadWheelScrollLines();
    notch(120);
    // One line less than a page keeps a line of the old view in sight: with 24 rows the view moves
    // by 23.
    EXPECT_EQ(t.GetViewTop(), live - (t.GetRows() - 1));
    // The current user's registry is not part of this window, so a setting left behind could
    // change the step for later tests.
    platform::Registry::CurrentUser().DeleteKey(QStringLiteral("Control Panel"));
}

TEST(SessionInputWindow, FindSelectsTheMatchAndFindNextRepeatsIt)
{
    Window s;
    s.engine->Feed("one needle\r\ntwo needle\r\n");
    EXPECT_FALSE(s.w->HasSearchText());
    s.w->FindText(true); // nothing to repeat yet: no search, no message
    FindRequest r;
    r.text = QStringLiteral("needle");
    s.w->DoFind(false, r);
    EXPECT_TRUE(s.w->HasSearchText());
    EXPECT_TRUE(s.w->HasSelection());
    // The start is a single number that grows down the text, so a larger one below means that the
    // repeat went on to the second row.
    const int64_t first = s.Term().Selection().Start();
    s.w->FindText(true);
    EXPECT_GT(s.Term().Selection().Start(), first);
    // The selection covers exactly the match, so copying gives the search word and nothing around
    // it.
    s.w->CopySelection();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("needle"));
}

TEST(SessionInputWindow, UseWithoutACountChangesNothingAndFrameExtraIsTheWindowsOwn)
{
    Window s;
    const int columns = s.Term().GetColumns();
    // No fixed width has been set so far, so a count of 0 has nothing to apply: the columns stay
    // and no horizontal bar appears.
    s.w->SetFixedTerminalWidth(true, 0);
    EXPECT_TRUE(s.w->HorizontalBar()->isHidden());
    EXPECT_EQ(s.Term().GetColumns(), columns);

    int iw = 0, ih = 0, ww = 0, wh = 0;
    // The interactor must pass on the window's own figures and not work out others.
    s.w->GetInteractor()->GetFrameExtra(iw, ih);
    s.w->FrameExtra(ww, wh);
    EXPECT_EQ(iw, ww);
    EXPECT_EQ(ih, wh);

    s.w->SetFixedTerminalWidth(true, 300);
    EXPECT_FALSE(s.w->HorizontalBar()->isHidden());
    EXPECT_EQ(s.Term().GetColumns(), 300);
    int iw2 = 0, ih2 = 0;
    s.w->GetInteractor()->GetFrameExtra(iw2, ih2);
    EXPECT_EQ(iw2, iw);
    // The bar lies along the bottom, so it adds to the height and leaves the width extra as it
    // was.
    EXPECT_EQ(ih2, ih + s.w->HorizontalBar()->height()) << "the horizontal bar counts";

    // With a fixed width in force, a count of 0 keeps the 300 columns instead of clearing them.
    s.w->SetFixedTerminalWidth(true, 0);
    EXPECT_FALSE(s.w->HorizontalBar()->isHidden());
    EXPECT_EQ(s.Term().GetColumns(), 300);
    // Switching the fixed width off is what takes the bar away, and it needs no count.
    s.w->SetFixedTerminalWidth(false, 0);
    EXPECT_TRUE(s.w->HorizontalBar()->isHidden());
}

} // namespace
