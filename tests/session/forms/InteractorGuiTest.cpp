// InteractorGUI and its dialogs, offscreen: results of every way out of a
// dialog, what is stored in the profile, the keyboard-interactive form's
// layout and accelerators, AbortDialog's order with nested dialogs, and the
// window operations with and without a bound window.
#include "core/Profile.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/SessionWindowOps.h"
#include "session/forms/frmConClose.h"
#include "session/forms/frmLoginAsk.h"
#include "session/forms/frmProfilesPass.h"
#include "session/forms/frmSSHHostKey.h"

#include "support/EventLoop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// Runs `action` on the top modal widget as soon as one for which it returns
// true is up; polls from the event loop that the modal dialog runs.
void WhenModal(std::function<bool(QWidget *)> action)
{
    // The application owns the timer, since this helper returns before any dialog is up. Arm it
    // before the call that opens the dialog, because that call blocks until the dialog closes. It
    // polls on until an action returns true, so each poll needs a dialog that it accepts.
    auto *timer = new QTimer(qApp);
    timer->setInterval(5);
    // The action is captured by value, as the caller's function object may be gone when the timer
    // fires. The timer is stopped only after the action returns. An action may run a nested dialog
    // meanwhile, because Qt does not fire a timer again while its timeout is still being handled.
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible() && action(modal)) {
            timer->stop();
            // Deleted later and not at once, because this code is still running inside the timer's
            // own signal.
            timer->deleteLater();
        }
    });
    timer->start();
}

template <class T> void WhenDialog(std::function<void(T *)> action)
{
    // The cast also accepts derived forms, so a test can wait for THostKeyForm and get either the
    // unknown-host or the mismatch form. Another dialog on top gives false, and the poll goes on
    // until the wanted one is up.
    WhenModal([action](QWidget *w) {
        auto *dialog = dynamic_cast<T *>(w);
        if (!dialog)
            return false;
        action(dialog);
        // Ends the poll after one run, even if an expectation inside the action failed.
        return true;
    });
}

// Delivers the key press straight to the widget and returns once it is handled, so no keyboard
// focus is needed. No release follows.
void Key(QWidget *target, int key)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

// Gives null for a widget that is no message box as well as for a box with another caption, so
// that a poll can simply return false and wait on.
QMessageBox *BoxWithCaption(QWidget *w, const QString &caption)
{
    auto *box = qobject_cast<QMessageBox *>(w);
    return box && box->windowTitle() == caption ? box : nullptr;
}

// Records what the interactor asks of its window. It is a real widget too, so showing, sizing and
// closing can be checked on it directly.
class TestWindow : public QWidget, public SessionWindowOps {
public:
    QWidget *SessionWidget() override { return this; }
    void SetStatusMessage(const QString &text) override { status = text; }
    void RealignControls() override { ++realigns; }
    void SetRepaintTimer(bool on) override { repaintTimer = on; }
    void FrameExtra(int &width, int &height) override
    {
        // The two values differ, so swapped width and height would be noticed. Tests may change
        // them at any time to stand for other bars.
        width = extraWidth;
        height = extraHeight;
    }

    QString status;
    int realigns = 0;
    bool repaintTimer = false;
    int extraWidth = 17;
    int extraHeight = 5;
};

// Frees the profile when the test ends, also when an ASSERT leaves the test early.
struct ProfileHolder {
    _conprofile *p = NewProfile(true);
    ~ProfileHolder() { FreeProfiles(p); }
};

} // namespace

TEST(InteractorGUI, WindowOperationsWithoutWindowDoNothing)
{
    InteractorGUI gui(nullptr, nullptr);
    gui.ShowSessionWindow();
    gui.MinimiseSessionWindow();
    gui.MaximiseSessionWindow();
    gui.MaximiseSessionWindowFull();
    gui.RedrawSessionWindow();
    gui.SetRepaintTimer(true);
    gui.SetWindowSize(100, 100);
    gui.SetStatusText("x");
    gui.CloseSessionWindow();
    // Both start at 7, so that the zeros below prove they were written and not just left alone.
    int w = 7, h = 7;
    gui.GetFrameExtra(w, h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    w = h = 7;
    gui.GetClientSize(w, h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(gui.AbortDialog(), 0);
}

TEST(InteractorGUI, ShowMessageReturnsAtOnceAndLeavesItsBoxUp)
{
    InteractorGUI gui(nullptr, nullptr);
    // Returns without any loop of its own: nothing here answers the box.
    gui.ShowMessage("Connection failed while opening a channel", "Channel open failed - Corvantel",
                    MB::OK | MB::IconWarning);
    // Turns null when the box is deleted, which is what the last check of this test waits for.
    QPointer<QMessageBox> box;
    // ShowMessage gives no handle back and its box is not modal, so WhenModal cannot find it. It
    // is looked up by caption among the top-level widgets instead.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (QMessageBox *b = BoxWithCaption(w, "Channel open failed - Corvantel"))
            box = b;
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_EQ(box->text(), "Connection failed while opening a channel");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // Closed by the user, it frees itself.
    box->button(QMessageBox::Ok)->click();
    // The box goes away through the event loop, so the test has to let events run, for at most
    // five seconds, before it can see the pointer cleared.
    EXPECT_TRUE(cvtest::WaitFor([&] { return box.isNull(); }, 5000));
}

TEST(InteractorGUI, WindowOperationsReachTheBoundWindow)
{
    auto window = std::make_unique<TestWindow>();
    InteractorGUI gui(window.get(), nullptr);
    gui.SetStatusText("Connecting");
    EXPECT_EQ(window->status, "Connecting");
    gui.SetRepaintTimer(true);
    EXPECT_TRUE(window->repaintTimer);

    // The window's own measure, whatever bars it shows.
    int w, h;
    gui.GetFrameExtra(w, h);
    EXPECT_EQ(w, 17);
    EXPECT_EQ(h, 5);
    // Changed between two calls, so a value remembered from the first call would be caught.
    window->extraHeight = 47;
    gui.GetFrameExtra(w, h);
    EXPECT_EQ(h, 47);

    // The window is made visible first, so that the hiding done by SetWindowSize can be seen.
    window->show();
    gui.SetWindowSize(500, 400);
    EXPECT_FALSE(window->isVisible()) << "stays hidden until shown again";
    EXPECT_EQ(window->frameGeometry().size(), QSize(500, 400));
    gui.ShowSessionWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_GE(window->realigns, 1);
    int cw, ch;
    gui.GetClientSize(cw, ch);
    // The client area is the frame size less the extras last read: 500 - 17 = 483 wide and 400 -
    // 47 = 353 high.
    EXPECT_EQ(cw, 500 - w);
    EXPECT_EQ(ch, 400 - h);

    // The close runs once control is back in the event loop.
    gui.CloseSessionWindow();
    EXPECT_TRUE(window->isVisible());
    // Runs the queued close. The window is merely hidden by it and still exists, so its status can
    // be read below.
    QApplication::processEvents();
    EXPECT_FALSE(window->isVisible());

    // After this the interactor no longer reaches the window, although the window is alive: its
    // status keeps the old text.
    gui.ForgetSessionWindow();
    gui.SetStatusText("dropped");
    EXPECT_EQ(window->status, "Connecting");

    // A window that is destroyed while bound is not reached any more.
    gui.SetSessionWindow(window.get());
    window.reset();
    gui.SetStatusText("after");
    gui.RedrawSessionWindow();
    gui.GetFrameExtra(w, h);
    // It held 17 from the calls above, so the zero shows that the path without a window was taken.
    EXPECT_EQ(w, 0);
}

TEST(InteractorGUI, UserNameAndPasswordAnswersAndCancel)
{
    // In the calls below, 0 means answered and 2 means cancelled. Only an answer is written to the
    // profile.
    ProfileHolder profile;
    InteractorGUI gui(nullptr, nullptr);
    WhenDialog<TUsernamePasswordAskForm>([](TUsernamePasswordAskForm *f) {
        EXPECT_EQ(f->windowTitle(), "Login - Corvantel");
        EXPECT_EQ(f->HostnameValueLabel->text(), "example.org");
        EXPECT_EQ(f->UsernameEdit->text(), "alice");
        EXPECT_EQ(f->PasswordEdit->echoMode(), QLineEdit::Password);
        f->PasswordEdit->setText("s3cret");
        f->LoginBtn->click();
    });
    EXPECT_EQ(gui.AskUserNameAndPassword("alice", "", "example.org", profile.p), 0);
    EXPECT_EQ(profile.p->username, "alice");
    EXPECT_EQ(profile.p->password, "s3cret");

    WhenDialog<TUsernamePasswordAskForm>([](TUsernamePasswordAskForm *f) {
        // Typed but never confirmed, so it would show up in the profile if the form stored its
        // fields on the way out.
        f->UsernameEdit->setText("mallory");
        Key(f, Qt::Key_Escape);
    });
    EXPECT_EQ(gui.AskUserNameAndPassword("alice", "", "example.org", profile.p), 2);
    EXPECT_EQ(profile.p->username, "alice") << "a cancelled dialog stores nothing";

    WhenDialog<TUsernameAskForm>([](TUsernameAskForm *f) { f->CancelBtn->click(); });
    EXPECT_EQ(gui.AskUserName("bob", "h", profile.p), 2);
    WhenDialog<TPasswordAskForm>([](TPasswordAskForm *f) {
        EXPECT_EQ(f->UsernameValueLabel->text(), "bob");
        f->LoginBtn->click(); // an empty password is an answer
    });
    EXPECT_EQ(gui.AskPassword("", "bob", "h", profile.p), 0);
    EXPECT_EQ(profile.p->password, "");
    // A null QString also compares equal to "", so the line above cannot tell the two apart. An
    // empty password that the user confirmed has to stay distinct from no password at all.
    EXPECT_FALSE(profile.p->password.isNull());
}

TEST(InteractorGUI, EmptyUserNameIsRefusedAndTheDialogStays)
{
    ProfileHolder profile;
    InteractorGUI gui(nullptr, nullptr);
    int warnings = 0;
    WhenDialog<TUsernameAskForm>([&warnings](TUsernameAskForm *f) {
        // Armed before the click below, because the click opens the warning and does not return
        // until that box has been closed.
        WhenModal([&warnings, f](QWidget *w) {
            QMessageBox *box = BoxWithCaption(w, "No username - Corvantel");
            if (!box)
                return false;
            ++warnings;
            EXPECT_EQ(box->text(), "Please enter a username");
            EXPECT_EQ(box->icon(), QMessageBox::Warning);
            box->button(QMessageBox::Ok)->click();
            // Back in the log-in dialog, which is still open.
            QTimer::singleShot(0, f, [f] {
                // Runs from the event loop after the click on the box has returned, so it sees the
                // form as the user would after the warning.
                EXPECT_TRUE(f->isVisible());
                f->UsernameEdit->setText("carol");
                f->LoginBtn->click();
            });
            return true;
        });
        f->UsernameEdit->clear();
        f->LoginBtn->click();
    });
    EXPECT_EQ(gui.AskUserName("", "h", profile.p), 0);
    // One warning for the empty name and none for "carol", which is accepted and ends the call
    // with 0.
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(profile.p->username, "carol");
}

TEST(InteractorGUI, SaveCheckBoxFollowsTheProfile)
{
    InteractorGUI gui(nullptr, nullptr);
    // Both start true, so a false found later must have been read from the form.
    struct Seen {
        bool enabled = true;
        bool checked = true;
    };
    // Makes an action that notes the state of the check box and then cancels, so that looking
    // changes no answer. It keeps a reference to its argument, which therefore has to outlive the
    // dialog.
    auto look = [](Seen &seen) {
        return [&seen](TLoginAskForm *f) {
            seen.enabled = f->SaveInProfileCheck->isEnabled();
            seen.checked = f->SaveInProfileCheck->isChecked();
            f->CancelBtn->click();
        };
    };

    // No stored profile (quick connection), or none at all.
    Seen seen;
    WhenDialog<TLoginAskForm>(look(seen));
    gui.AskUserName("", "h", nullptr);
    EXPECT_FALSE(seen.enabled);
    EXPECT_FALSE(seen.checked);
    ProfileHolder quick;
    // With showhost set the box stays disabled and cleared, even though this profile holds a user
    // name.
    quick.p->showhost = 1;
    quick.p->username = "u";
    // Reset before each look, or the result of the previous dialog could pass for this one.
    seen = {};
    WhenDialog<TLoginAskForm>(look(seen));
    gui.AskUserName("", "h", quick.p);
    EXPECT_FALSE(seen.enabled);
    EXPECT_FALSE(seen.checked);

    // A saved user name without password: cleared, and every later log-in
    // dialog of the connection starts cleared too.
    ProfileHolder stored;
    stored.p->username = "dave";
    seen = {};
    WhenDialog<TLoginAskForm>(look(seen));
    gui.AskUserNameAndPassword("dave", "", "h", stored.p);
    EXPECT_TRUE(seen.enabled);
    EXPECT_FALSE(seen.checked);
    EXPECT_TRUE(stored.p->flags & ProfileFlag::LoginSaveDeclined);
    // Now both answers are known, as in the profile further down whose box starts checked. Here
    // the box stays clear, because LoginSaveDeclined was set by the first dialog.
    stored.p->password = "now-known";
    seen = {};
    WhenDialog<TLoginAskForm>(look(seen));
    gui.AskUserNameAndPassword("dave", "now-known", "h", stored.p);
    EXPECT_FALSE(seen.checked);

    // A profile that holds the answer starts checked; what Log in saves
    // reaches the stored profile only when the server accepts the log-in,
    // and a refused attempt's answers are replaced by the next question's.
    ProfileHolder full;
    full.p->username = "erin";
    full.p->password = "old";
    // Plays the part of the stored profile. The connection works on another object, so the test
    // can tell when a change is carried over.
    ProfileHolder storedCopy;
    uint32_t updatedId = 0;
    uint32_t updatedCreated = 0;
    // Notes which profile is asked for and applies the change to the copy at once. It refers to
    // locals of this test, so it has to be taken out again before the test returns.
    SetStoredProfileUpdater([&](uint32_t id, uint32_t created, const std::function<void(_conprofile *)> &change) {
        updatedId = id;
        updatedCreated = created;
        change(storedCopy.p);
    });
    // Two log-ins in a row without LoginSucceeded between them stand for a refused attempt and its
    // repeat. After the success only "new" may reach the copy, not "mistyped".
    for (const char *typed : {"mistyped", "new"}) {
        WhenDialog<TUsernamePasswordAskForm>([typed](TUsernamePasswordAskForm *f) {
            EXPECT_TRUE(f->SaveInProfileCheck->isChecked());
            f->PasswordEdit->setText(typed);
            f->LoginBtn->click();
        });
        EXPECT_EQ(gui.AskUserNameAndPassword("erin", "old", "h", full.p), 0);
        // Zero is the starting value, so it still stands here as long as the updater has not been
        // called.
        EXPECT_EQ(updatedId, 0u) << "stored before the server accepted the log-in";
    }
    gui.LoginSucceeded(full.p);
    EXPECT_EQ(updatedId, full.p->id);
    // The creation stamp is handed over with the id, so the updater gets both to pick out the
    // profile.
    EXPECT_EQ(updatedCreated, full.p->created);
    EXPECT_EQ(storedCopy.p->username, "erin");
    EXPECT_EQ(storedCopy.p->password, "new");
    // Accepted once: nothing is stored a second time.
    storedCopy.p->password = "changed elsewhere";
    gui.LoginSucceeded(full.p);
    EXPECT_EQ(storedCopy.p->password, "changed elsewhere");
    SetStoredProfileUpdater(nullptr);
}

TEST(InteractorGUI, HostKeyAnswers)
{
    InteractorGUI gui(nullptr, nullptr);
    // Accepting a key takes a click on one of the two Connect buttons: 0 connects once, 1 connects
    // and saves. Escape, Enter and the close box all refuse with 2, just as the refusing button
    // does, and an abort from outside gives 4.
    struct Case {
        const char *how;
        std::function<void(THostKeyForm *)> act;
        int result;
    } const cases[] = {
        {"Escape", [](THostKeyForm *f) { Key(f, Qt::Key_Escape); }, 2},
        {"Enter", [](THostKeyForm *f) { Key(f, Qt::Key_Return); }, 2},
        {"close box", [](THostKeyForm *f) { f->close(); }, 2},
        {"Do not connect", [](THostKeyForm *f) { f->DoNotConnectBtn->click(); }, 2},
        {"Connect", [](THostKeyForm *f) { f->ConnectBtn->click(); }, 0},
        {"Connect and save", [](THostKeyForm *f) { f->ConnectSaveBtn->click(); }, 1},
        {"aborted", [&gui](THostKeyForm *) { EXPECT_EQ(gui.AbortDialog(), 1); }, 4},
    };
    for (const Case &c : cases) {
        // Both questions run through the same table, so their result codes have to stay the same.
        for (bool mismatch : {true, false}) {
            WhenDialog<THostKeyForm>([&c, mismatch](THostKeyForm *f) {
                EXPECT_EQ(f->windowTitle(), mismatch ? "Host key does not match trusted copy - Corvantel"
                                                     : "Host key not found - Corvantel");
                EXPECT_EQ(f->KeyLengthEdit->text(), "2048 bits");
                EXPECT_EQ(f->MD5KeyFingerprintEdit->text(), "aa:bb");
                EXPECT_EQ(f->SHA256KeyFingerprintEdit->text(), "SHA256:qrs");
                // Each action has to close the form, or the modal call below would never return.
                c.act(f);
            });
            const int result = mismatch ? gui.AskHostKeyMismatch("host", "ssh-rsa", 2048, "aa:bb", "SHA256:qrs")
                                        : gui.AskHostKeyUnknown("host", "ssh-rsa", 2048, "aa:bb", "SHA256:qrs");
            EXPECT_EQ(result, c.result) << c.how << (mismatch ? " (mismatch)" : " (unknown)");
        }
    }
}

TEST(InteractorGUI, HostKeyDetailsToggle)
{
    TSSHUnknownHostForm form;
    form.show();
    // Measured after showing, with the details still hidden. Opening them must add 189 pixels, and
    // closing them must return exactly to this height.
    const int height = form.height();
    EXPECT_TRUE(form.DetailsPanel->isHidden());
    form.DetailsBtn->click();
    EXPECT_EQ(form.height(), height + 189);
    EXPECT_FALSE(form.DetailsPanel->isHidden());
    EXPECT_EQ(form.DetailsBtn->text(), "No &Details");
    form.DetailsBtn->click();
    EXPECT_EQ(form.height(), height);
    EXPECT_EQ(form.DetailsBtn->text(), "&Details >>");
    TSSHMismatchedHostForm mismatch;
    // The mismatch form has its own caption for the same button, because the details there
    // describe the new key and not the trusted one.
    EXPECT_EQ(mismatch.DetailsBtn->text(), "New key &Details >>");
    EXPECT_EQ(mismatch.size(), QSize(464, 170));
}

TEST(InteractorGUI, AbortDialogVisitsInItsOrderNotInnermostFirst)
{
    ProfileHolder profile;
    profile.p->username = "kept";
    InteractorGUI gui(nullptr, nullptr);
    // No result code is -1, so this value would remain if the inner question had never been asked.
    int innerResult = -1;
    std::vector<int> aborts;
    // Log-in dialog open; inside its loop an unknown host key question
    // (nested); then two aborts.
    WhenDialog<TUsernamePasswordAskForm>([&](TUsernamePasswordAskForm *) {
        // The inner poll is armed first. The question below then runs its own loop inside the
        // outer dialog's action, so two dialogs are open at once.
        WhenDialog<TSSHUnknownHostForm>([&](TSSHUnknownHostForm *) {
            aborts.push_back(gui.AbortDialog());
            // The first abort took the log-in dialog, although the host key question lies on top
            // of it. The latter is still registered, as the next line shows, and goes with the
            // second abort.
            EXPECT_EQ(gui.OpenDialog(InteractorGUI::UserNamePasswordDialog), nullptr);
            EXPECT_NE(gui.OpenDialog(InteractorGUI::UnknownHostDialog), nullptr);
            aborts.push_back(gui.AbortDialog());
            // Nothing is open any more, so the third call reports 0.
            aborts.push_back(gui.AbortDialog());
        });
        innerResult = gui.AskHostKeyUnknown("h", "ssh-dss", 1024, "fp", "SHA256:fp");
    });
    const int outer = gui.AskUserNameAndPassword("u", "p", "h", profile.p);
    // Two aborts hit a dialog and one hits none. Each of the two calls must then return 4, the
    // inner one first, because the outer one cannot return while the inner is still on the stack.
    EXPECT_EQ(aborts, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(innerResult, 4);
    EXPECT_EQ(outer, 4);
    EXPECT_EQ(profile.p->username, "kept") << "an aborted dialog stores nothing";
}

TEST(InteractorGUI, InteractorFreedWhileItsDialogIsOpen)
{
    // Created on the heap so that it can be deleted from inside its own dialog. AskUserName is
    // still on the stack at that moment, so once the dialog's loop has ended it must not touch any
    // member of the interactor.
    auto *gui = new InteractorGUI(nullptr, nullptr);
    WhenDialog<TUsernameAskForm>([&gui](TUsernameAskForm *) {
        // Aborted before the delete: the open dialog is told to end while the interactor still
        // exists, and the 4 has to survive the loss of its owner.
        EXPECT_EQ(gui->AbortDialog(), 1);
        delete gui;
    });
    EXPECT_EQ(gui->AskUserName("", "h", nullptr), 4);
}

TEST(InteractorGUI, KeyboardInteractivePromptsAndAccelerators)
{
    InteractorGUI gui(nullptr, nullptr);
    // Entry n of the prompts goes with entry n of the echo flags: 0 hides what is typed and 1
    // shows it. The four cover a colon with a space, a letter already taken, a plain colon and a
    // prompt made up of nothing but spaces and colons.
    std::vector<QByteArray> prompts{"Password: ", "password:", "Login:", " : :"};
    const std::vector<uint8_t> echo{0, 1, 1, 0};
    QStringList answers;
    WhenModal([](QWidget *w) {
        auto *form = qobject_cast<QDialog *>(w);
        if (!form || !form->windowTitle().endsWith(" - Corvantel"))
            return false;
        EXPECT_EQ(form->windowTitle(), "Login - Corvantel");
        QStringList labels;
        QString hostLabel;
        for (QLabel *label : form->findChildren<QLabel *>()) {
            // A label with a buddy belongs to an input field and is therefore a prompt. The others
            // are the header.
            if (label->buddy())
                labels << label->text();
            else if (label->text() == "Host")
                hostLabel = label->text();
        }
        EXPECT_EQ(hostLabel, "Host") << "no instruction: the header names the host";
        // Trailing colons and spaces are cut and each prompt gets a letter of its own. "Password"
        // takes P, so "password" moves on to a, regardless of case, and "Login" is marked at o.
        // The last prompt has nothing left and stays empty.
        EXPECT_EQ(labels, (QStringList{"&Password", "p&assword", "L&ogin", ""}));
        const auto edits = form->findChildren<QLineEdit *>();
        EXPECT_EQ(edits.size(), 4);
        EXPECT_EQ(edits[0]->echoMode(), QLineEdit::Password);
        EXPECT_EQ(edits[1]->echoMode(), QLineEdit::Normal);
        for (int i = 0; i < edits.size(); ++i)
            edits[i]->setText(QString("a%1").arg(i));
        form->findChild<QPushButton *>("LoginBtn")->click();
        return true;
    });
    EXPECT_EQ(gui.AskKeyboardInteractive("", "server", prompts, echo, "", answers), 0);
    // The answers come back in the order of the prompts, whatever their echo setting.
    EXPECT_EQ(answers, (QStringList{"a0", "a1", "a2", "a3"}));
    EXPECT_EQ(prompts[0], "&Password") << "the caller's prompts carry the change";
}

TEST(InteractorGUI, KeyboardInteractiveWithoutPromptsAndWithInstruction)
{
    InteractorGUI gui(nullptr, nullptr);
    std::vector<QByteArray> none;
    // Filled beforehand, so that the empty list at the end shows that the call cleared it.
    QStringList answers{"stale"};
    WhenModal([](QWidget *w) {
        auto *form = qobject_cast<QDialog *>(w);
        if (!form || !form->findChild<QPushButton *>("LoginBtn"))
            return false;
        // In Windows-1252 the byte 0x80 is the euro sign, U+20AC, and 0xE9 is e with an acute
        // accent, U+00E9. Read as Latin-1, the first would come out as a control character.
        EXPECT_EQ(form->windowTitle(), QString::fromUtf16(u"Verify \u20AC\u00E9 - Corvantel")) << "8-bit text is Windows-1252";
        // Without prompts there are no input rows, so the form shrinks to 80 pixels and both
        // buttons sit at 42.
        EXPECT_EQ(form->height(), 80);
        EXPECT_EQ(form->findChild<QPushButton *>("LoginBtn")->y(), 42);
        EXPECT_EQ(form->findChild<QPushButton *>("CancelBtn")->y(), 42);
        bool instructionShown = false, hostShown = false;
        for (QLabel *label : form->findChildren<QLabel *>()) {
            // Collected over all labels and judged after the loop, as the instruction may be in
            // any of them. An instruction takes the place of the host lines.
            instructionShown |= label->text() == "Answer below";
            hostShown |= label->text() == "Host" || label->text() == "server";
        }
        EXPECT_TRUE(instructionShown);
        EXPECT_FALSE(hostShown);
        form->findChild<QPushButton *>("LoginBtn")->click();
        return true;
    });
    EXPECT_EQ(gui.AskKeyboardInteractive("Verify \x80\xE9", "server", none, {}, "Answer below", answers), 0);
    EXPECT_TRUE(answers.isEmpty());

    std::vector<QByteArray> one{"Code:"};
    // The Cancel button and Escape have to give the same result, 2.
    for (int way = 0; way < 2; ++way) {
        WhenModal([way](QWidget *w) {
            auto *form = qobject_cast<QDialog *>(w);
            if (!form || !form->findChild<QPushButton *>("CancelBtn"))
                return false;
            if (way == 0)
                form->findChild<QPushButton *>("CancelBtn")->click();
            else
                Key(form, Qt::Key_Escape);
            return true;
        });
        EXPECT_EQ(gui.AskKeyboardInteractive("", "server", one, {1}, "", answers), 2) << way;
    }
}

TEST(InteractorGUI, ProfilesPassword)
{
    InteractorGUI gui(nullptr, nullptr);
    int terminations = 0;
    // Giving up asks for the program to end. Counting the requests keeps the test running and
    // shows how many were made. The counter is a local, so the hook is removed at the end of the
    // test.
    TProfilesPassForm::SetTerminateRequest([&terminations] { ++terminations; });
    QString passphrase = "old";
    WhenDialog<TProfilesPassForm>([](TProfilesPassForm *f) {
        EXPECT_EQ(f->windowTitle(), "Connection profiles password - Corvantel");
        // The passphrase passed in was "old", yet the field starts empty: the old value is not
        // offered.
        EXPECT_TRUE(f->PasswordEdit->text().isEmpty());
        f->PasswordEdit->setText("pp");
        f->OKBtn->click();
    });
    EXPECT_EQ(gui.AskProfilesPassword(passphrase), 0);
    EXPECT_EQ(passphrase, "pp");

    // Cancel asks; No returns to the dialog, Yes gives up (and ends the
    // program).
    std::vector<QString> answered;
    WhenDialog<TProfilesPassForm>([&answered](TProfilesPassForm *f) {
        // Waits for the question that the Cancel click at the end of this action brings up. That
        // click returns only once the question is answered.
        WhenModal([&answered, f](QWidget *w) {
            QMessageBox *box = BoxWithCaption(w, "Corvantel - Cannot continue without password");
            if (!box)
                return false;
            EXPECT_TRUE(box->text().startsWith("Corvantel cannot continue without your profiles password."));
            box->button(QMessageBox::No)->click();
            answered.push_back("No");
            // Put off until the question has closed, so the second attempt starts from the form
            // itself and not from inside the box.
            QTimer::singleShot(0, f, [&answered, f] {
                EXPECT_TRUE(f->isVisible());
                WhenModal([&answered](QWidget *w2) {
                    QMessageBox *again = BoxWithCaption(w2, "Corvantel - Cannot continue without password");
                    if (!again)
                        return false;
                    again->button(QMessageBox::Yes)->click();
                    answered.push_back("Yes");
                    return true;
                });
                // Escape must ask the same question as the Cancel button did. This time the answer
                // is Yes.
                Key(f, Qt::Key_Escape);
            });
            return true;
        });
        f->CancelBtn->click();
    });
    EXPECT_EQ(gui.AskProfilesPassword(passphrase), 2);
    EXPECT_EQ(answered, (std::vector<QString>{"No", "Yes"}));
    // The No made no request to end the program, so just the Yes counts.
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(passphrase, "pp");

    WhenDialog<TProfilesPassForm>([&gui](TProfilesPassForm *) { gui.AbortDialog(); });
    // The other dialogs report an abort as 4. This one has no such case, so its callers see the
    // same 2 as for Cancel confirmed with Yes.
    EXPECT_EQ(gui.AskProfilesPassword(passphrase), 2) << "an abort counts as giving up";
    TProfilesPassForm::SetTerminateRequest(nullptr);
}

TEST(InteractorGUI, KeyPassphrase)
{
    InteractorGUI gui(nullptr, nullptr);
    QString passphrase = "before";
    // The form is recognised by its caption and by the object names of its children, not by its
    // type, so renaming those would leave this poll waiting.
    WhenModal([](QWidget *w) {
        auto *edit = w->findChild<QLineEdit *>("PasswordEdit");
        if (!edit || w->windowTitle() != "Key pair passphrase - Corvantel")
            return false;
        EXPECT_TRUE(edit->text().isEmpty());
        edit->setText("open sesame");
        w->findChild<QPushButton *>("LoginBtn")->click();
        return true;
    });
    EXPECT_EQ(gui.AskKeyPassphrase("user", "my key", passphrase), 0);
    EXPECT_EQ(passphrase, "open sesame");
    WhenModal([&gui](QWidget *w) {
        if (!w->findChild<QLineEdit *>("PasswordEdit"))
            return false;
        EXPECT_EQ(gui.AbortDialog(), 1);
        return true;
    });
    // An abort gives 4 and Escape gives 2. In both cases the caller's string keeps the last
    // confirmed passphrase, even when something else had been typed.
    EXPECT_EQ(gui.AskKeyPassphrase("user", "my key", passphrase), 4);
    EXPECT_EQ(passphrase, "open sesame");
    WhenModal([](QWidget *w) {
        auto *edit = w->findChild<QLineEdit *>("PasswordEdit");
        if (!edit)
            return false;
        edit->setText("typed, then Escape");
        Key(w, Qt::Key_Escape);
        return true;
    });
    EXPECT_EQ(gui.AskKeyPassphrase("user", "my key", passphrase), 2);
    EXPECT_EQ(passphrase, "open sesame");
}

TEST(InteractorGUI, MessageBoxButtonsAndResults)
{
    InteractorGUI gui(nullptr, nullptr);
    // Escape picks the button that leaves the box harmlessly: Cancel where there is one, and OK
    // where OK is the only button. DefButton2 counts from the left, so with Yes, No and Cancel it
    // makes No the default.
    struct Case {
        uint32_t flags;
        std::function<void(QMessageBox *)> act;
        int result;
    } const cases[] = {
        {MB::OK | MB::IconError, [](QMessageBox *b) { Key(b, Qt::Key_Escape); }, ID::OK},
        {MB::OKCancel, [](QMessageBox *b) { Key(b, Qt::Key_Escape); }, ID::Cancel},
        {MB::YesNo | MB::IconQuestion, [](QMessageBox *b) { b->button(QMessageBox::Yes)->click(); }, ID::Yes},
        {MB::YesNoCancel | MB::DefButton2, [](QMessageBox *b) {
             EXPECT_EQ(b->defaultButton(), b->button(QMessageBox::No));
             b->defaultButton()->click();
         }, ID::No},
        {MB::RetryCancel, [](QMessageBox *b) { b->button(QMessageBox::Retry)->click(); }, ID::Retry},
    };
    for (const Case &c : cases) {
        WhenModal([&c](QWidget *w) {
            QMessageBox *box = BoxWithCaption(w, "Title - Corvantel");
            if (!box)
                return false;
            EXPECT_EQ(box->text(), "Some text");
            c.act(box);
            return true;
        });
        EXPECT_EQ(gui.MessageBox("Some text", "Title - Corvantel", c.flags), c.result) << c.flags;
    }
}

TEST(ConCloseForm, HeadlineGrowsByWholeLabelWidths)
{
    TConCloseForm form;
    EXPECT_EQ(form.windowTitle(), "Connection closed - Corvantel");
    EXPECT_EQ(form.size(), QSize(449, 101));
    // Long enough to need several lines in a narrow label.
    const QString text = "The connection 'A rather long window name' has been closed for the following reason:";
    const int advance = form.ConClosedLabel->fontMetrics().horizontalAdvance(text);
    const int line = form.ConClosedLabel->height();
    // The widths are derived from the measured text, so the cases do not depend on the font. A
    // label exactly as wide as the text adds no line, and one pixel less adds one. With three
    // lines added, the label is four lines high and the form 101 + 3 * line.
    struct Case {
        int labelWidth;
        int linesAdded;
    } const cases[] = {{advance, 0}, {advance - 1, 1}, {advance / 3, 3}};
    for (const Case &c : cases) {
        TConCloseForm f;
        // The width is set before the headline, because the headline is fitted to the label as it
        // stands at that moment.
        f.ConClosedLabel->resize(c.labelWidth, line);
        const int okTop = f.OKBtn->y();
        f.SetHeadline(text);
        EXPECT_EQ(f.height(), 101 + c.linesAdded * line) << c.labelWidth;
        EXPECT_EQ(f.ConClosedLabel->height(), line * (1 + c.linesAdded));
        // The button moves down by the same amount as the form grows, so the space below it does
        // not change.
        EXPECT_EQ(f.OKBtn->y(), okTop + c.linesAdded * line);
        EXPECT_EQ(f.ConClosedLabel->text(), text);
    }
}

TEST(ConCloseForm, EscapeMeansOkAndReconnectIsFour)
{
    // Here Escape and Enter both mean OK, which is 1, as there is nothing to refuse. Reconnecting
    // takes a click on its button and gives 4.
    struct Case {
        std::function<void(TConCloseForm *)> act;
        int result;
    } const cases[] = {
        {[](TConCloseForm *f) { Key(f, Qt::Key_Escape); }, 1},
        {[](TConCloseForm *f) { Key(f, Qt::Key_Return); }, 1},
        {[](TConCloseForm *f) { f->ReconnectBtn->click(); }, 4},
    };
    for (const Case &c : cases) {
        WhenDialog<TConCloseForm>([&c](TConCloseForm *f) {
            EXPECT_EQ(f->ReasonLabel->text(), "The remote host refused the connection.");
            c.act(f);
        });
        EXPECT_EQ(TConCloseForm::Show(nullptr, "headline", "The remote host refused the connection."), c.result);
    }
}

TEST(ConCloseForm, ALongReasonGrowsTheDialogAndIsShownWhole)
{
    // One reason that is short and one of three long lines, which has both line breaks of its own
    // and stretches that may need wrapping.
    const QString reasons[] = {
        "The remote host refused the connection.",
        "No matching host key algorithm was found: the server and Corvantel have none in common.\n"
        "The server offers: ssh-ed25519, ecdsa-sha2-nistp256, ecdsa-sha2-nistp384, ecdsa-sha2-nistp521\n"
        "Corvantel offers: rsa-sha2-512, rsa-sha2-256, ssh-rsa, ssh-dss",
    };
    for (const QString &reason : reasons) {
        TConCloseForm f;
        f.SetHeadline("The connection to the remote host has been closed for the following reason:");
        // Taken after the headline is set, so that the later comparison measures the growth caused
        // by the reason alone.
        const int okTop = f.OKBtn->y();
        const int heightBefore = f.height();
        f.SetReason(reason);
        // The height of 100000 is no real limit, so only the label's width decides where the text
        // wraps. The result is the room that the whole reason needs.
        const QRect needed = f.ReasonLabel->fontMetrics().boundingRect(
            QRect(0, 0, f.ReasonLabel->width(), 100000), Qt::TextWordWrap, reason);
        EXPECT_GE(f.ReasonLabel->height(), needed.height()) << reason.toStdString();
        // The buttons stay below the reason, and the form holds them.
        EXPECT_GE(f.OKBtn->y(), f.ReasonLabel->geometry().bottom());
        EXPECT_EQ(f.OKBtn->y() - okTop, f.height() - heightBefore);
        EXPECT_LE(f.OKBtn->geometry().bottom(), f.height());
        // Kept to be looked at.
        if (QDir().mkpath(QStringLiteral(CV_BINARY_DIR "/test-artefacts"))) {
            // The length of the reason is part of the file name, so the two pictures do not
            // overwrite each other.
            f.show();
            f.grab().save(QStringLiteral(CV_BINARY_DIR "/test-artefacts/conclose-%1.png").arg(reason.size()));
        }
    }
}

TEST(InteractorGUI, HostKeyButtonsHoldTheirCaptions)
{
    // A wide desktop font: the captions need more than the form's thirds.
    QFont font = QApplication::font();
    // The font belongs to the whole application. It is put back at the end, or later tests would
    // measure with the larger one.
    const QFont saved = font;
    font.setPointSize(font.pointSize() + 6);
    QApplication::setFont(font);
    for (const bool mismatch : {false, true}) {
        // Created inside the loop, after the font was changed, so that the form is laid out with
        // the larger font from the start.
        std::unique_ptr<THostKeyForm> form;
        if (mismatch)
            form = std::make_unique<TSSHMismatchedHostForm>();
        else
            form = std::make_unique<TSSHUnknownHostForm>();
        form->show();
        QApplication::processEvents();
        for (QPushButton *button : {form->DoNotConnectBtn, form->ConnectBtn, form->ConnectSaveBtn, form->DetailsBtn}) {
            // The size hint is the width that the caption needs in the current font. The next line
            // makes sure that widening the buttons did not push one past the form's right edge.
            EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
            EXPECT_LE(button->geometry().right(), form->width()) << button->text().toStdString();
        }
        form->close();
    }
    QApplication::setFont(saved);
}

// Both fingerprints stand whole in the details, however wide the desktop's
// font and the digits: a fingerprint cut short cannot be compared.
TEST(InteractorGUI, HostKeyDetailsShowBothFingerprintsWhole)
{
    // The third case is a worst case. A SHA-256 hash has 256 bits, and at 6 bits for each base64
    // character that makes 43 characters without padding, here all the wide letter W.
    struct Case {
        const char *what;
        int extraPoints;
        QString md5, sha256;
    } const cases[] = {
        {"SSH-2 key", 0, "9e:3e:5a:f1:19:89:74:b5:ff:34:be:73:de:27:c1:2d ",
         "SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8"},
        {"SSH-1 key, wide font", 6, "9E 3E 5A F1 19 89 74 B5 FF 34 BE 73 DE 27 C1 2D ",
         "SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8"},
        {"widest digits", 0, "dd:dd:dd:dd:dd:dd:dd:dd:dd:dd:dd:dd:dd:dd:dd:dd ",
         "SHA256:" + QString(43, QLatin1Char('W'))},
    };
    const QFont saved = QApplication::font();
    QDir().mkpath(QStringLiteral(CV_BINARY_DIR "/test-artefacts"));
    InteractorGUI gui(nullptr, nullptr);
    for (const Case &c : cases) {
        QFont font = saved;
        font.setPointSize(font.pointSize() + c.extraPoints);
        QApplication::setFont(font);
        for (const bool mismatch : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (mismatch ? " (mismatch)" : " (unknown)"));
            // The checks sit inside the action, so this flag shows that they were run at all.
            bool seen = false;
            WhenDialog<THostKeyForm>([&](THostKeyForm *f) {
                seen = true;
                // The details are hidden when the form opens, so they have to be opened before
                // anything in them can be measured.
                f->DetailsBtn->click();
                QApplication::processEvents();
                // Painting the edits settles how far each one scrolls.
                const QImage shot = f->grab().toImage();
                // True for the first case alone, as the second has a larger font and the third
                // starts with "dd". The kept pictures therefore show the usual font.
                if (c.extraPoints == 0 && c.md5.startsWith(QLatin1String("9e")))
                    shot.save(QStringLiteral(CV_BINARY_DIR "/test-artefacts/") +
                              (mismatch ? "hostkey-mismatch.png" : "hostkey-unknown.png"));
                EXPECT_EQ(f->MD5KeyFingerprintEdit->text(), c.md5);
                EXPECT_EQ(f->SHA256KeyFingerprintEdit->text(), c.sha256);
                for (QLineEdit *edit : f->DetailsPanel->findChildren<QLineEdit *>()) {
                    const std::string text = edit->text().toStdString();
                    // Not scrolled: the cursor after the last character
                    // stands as far in as the whole text is wide.
                    edit->setCursorPosition(int(edit->text().size()));
                    const int cursor = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
                    // If the edit had scrolled, the cursor would stand further left than the text
                    // is wide. With the next line this means that the text fits between the edges
                    // of the edit.
                    EXPECT_GE(cursor, edit->fontMetrics().horizontalAdvance(edit->text())) << text;
                    EXPECT_LE(cursor, edit->width()) << text;
                    EXPECT_LE(edit->geometry().right(), f->DetailsPanel->width()) << text;
                }
                for (QLabel *label : f->DetailsPanel->findChildren<QLabel *>()) {
                    EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
                    // Relies on each label in the panel having its edit set as buddy. The label
                    // must end before that edit begins, or the two would overlap.
                    EXPECT_LT(label->geometry().right(), label->buddy()->x()) << label->text().toStdString();
                }
                EXPECT_LE(f->DetailsPanel->geometry().bottom(), f->height());
                EXPECT_LE(f->DetailsPanel->width(), f->width());
                f->DoNotConnectBtn->click();
            });
            const int result = mismatch ? gui.AskHostKeyMismatch("example.org", "SSH2 RSA key", 2048, c.md5, c.sha256)
                                        : gui.AskHostKeyUnknown("example.org", "SSH2 RSA key", 2048, c.md5, c.sha256);
            EXPECT_TRUE(seen);
            // The form was closed with the refusing button, so the named constant is expected
            // here.
            EXPECT_EQ(result, HostKeyResult::DontConnect);
        }
    }
    QApplication::setFont(saved);
}

TEST(InteractorGUI, PassPhrasePromptShowsItsWholeLabel)
{
    // Never shown: the sizes are already settled by the constructor, so they can be checked at
    // once.
    TProfilesPassForm form;
    EXPECT_GE(form.PasswordLabel->width(), form.PasswordLabel->sizeHint().width());
    EXPECT_GE(form.PasswordLabel->height(), form.PasswordLabel->sizeHint().height());
    EXPECT_LT(form.PasswordLabel->geometry().right(), form.PasswordEdit->x());
    EXPECT_LE(form.CancelBtn->geometry().right(), form.width());
}

// ---------------------------------------------------------------- owners and places

#include "session/forms/WindowPlace.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace {

// The window a box's window manager is told it belongs to.
QWindow *OwnerOf(QWidget *box)
{
    // Asking for the id makes Qt create the native window. Before that a widget has no window
    // handle, and the owner could not be read.
    box->winId();
    return box->windowHandle() ? box->windowHandle()->transientParent() : nullptr;
}

} // namespace

// A question asked from inside a dialog (the key generation's "Poor
// passphrase", asked by an interactor without a window) belongs to that
// dialog; a box shown while another dialog is up ("Check failed" under
// "Connection closed") stays on top of it, while it lives with its window.
TEST(InteractorGUI, QuestionsBelongToTheDialogTheyAreAskedFrom)
{
    KeepOpeningWindowsInWorkArea();
    InteractorGUI windowless(nullptr, nullptr);
    QDialog generate;
    generate.setWindowTitle(QStringLiteral("Generate new SSH2 RSA key pair - Corvantel"));
    // Owner and parent are read separately: the first is what the window manager goes by, the
    // second decides when the box is deleted.
    QWindow *owner = nullptr;
    QWidget *parent = nullptr;
    int answer = 0;
    // Fires once exec() below runs its loop, so the question is asked while this dialog is the
    // active modal one.
    QTimer::singleShot(0, &generate, [&] {
        WhenModal([&](QWidget *w) {
            auto *box = BoxWithCaption(w, QStringLiteral("Poor passphrase - Corvantel"));
            if (!box)
                return false;
            // Read before the click, as the box does not outlast its own call.
            owner = OwnerOf(box);
            parent = box->parentWidget();
            box->button(QMessageBox::Yes)->click();
            return true;
        });
        answer = windowless.MessageBox(QStringLiteral("The passphrase you have selected is a poor one."),
                                       QStringLiteral("Poor passphrase - Corvantel"), MB::YesNo | MB::IconQuestion);
        generate.accept();
    });
    generate.exec();
    EXPECT_EQ(answer, ID::Yes);
    EXPECT_EQ(parent, &generate);
    // Makes sure that the dialog has a window handle to compare with. Without one the check would
    // compare against null.
    generate.winId();
    EXPECT_EQ(owner, generate.windowHandle());

    auto window = std::make_unique<TestWindow>();
    window->show();
    InteractorGUI bound(window.get(), nullptr);
    QPointer<QMessageBox> shown;
    QWindow *shownOwner = nullptr;
    QSize shownSize;
    // The closing dialog is up and modal when the message is shown, which is the case where the
    // message could end up beneath it.
    WhenDialog<TConCloseForm>([&](TConCloseForm *closed) {
        bound.ShowMessage(QStringLiteral("Error 261 occurred"), QStringLiteral("Check failed - Corvantel"), MB::OK);
        for (QWidget *w : QApplication::topLevelWidgets())
            if (QMessageBox *b = BoxWithCaption(w, QStringLiteral("Check failed - Corvantel")))
                shown = b;
        if (shown) {
            // Lets the box finish opening before its owner and size are read.
            QApplication::processEvents();
            shownOwner = OwnerOf(shown);
            shownSize = shown->size();
            EXPECT_EQ(shownOwner, closed->windowHandle());
        }
        closed->OKBtn->click();
    });
    TConCloseForm::Show(window.get(), QStringLiteral("The connection 'h' has been closed for the following reason:"),
                        QStringLiteral("The remote host closed it."));
    ASSERT_TRUE(shown);
    EXPECT_NE(shownOwner, nullptr);
    // Its caption is never cut: the box is as wide as the caption with the
    // frame's buttons beside it.
    const int caption = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar"))
                            .horizontalAdvance(QStringLiteral("Check failed - Corvantel"));
    // The 100 pixels on top of the caption leave room for the buttons of the frame.
    EXPECT_GE(shownSize.width(), caption + 100);
    // The dialog has gone; the box stays with its session window.
    EXPECT_TRUE(shown->isVisible());
    // While the dialog was open it was the owner on screen, but the parent is the session window.
    // So the end of the dialog leaves the box alone, and the end of the window, just below,
    // deletes it.
    EXPECT_EQ(shown->parentWidget(), window.get());
    window.reset();
    EXPECT_TRUE(shown.isNull());
}

// Dialogs open centred on their window and wholly inside the work area, also
// for a window at the edge of the screen.
TEST(InteractorGUI, DialogsOpenInsideTheWorkArea)
{
    KeepOpeningWindowsInWorkArea();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    auto window = std::make_unique<TestWindow>();
    // Reaches beyond the work area on purpose: 300 wide from 200 before the right edge is 99
    // pixels over, and 200 high from 60 above the bottom is 139 over. A dialog that was merely
    // centred on it could stick out too.
    window->setGeometry(area.right() - 200, area.bottom() - 60, 300, 200);
    window->show();
    InteractorGUI gui(window.get(), nullptr);
    for (bool nearEdge : {true, false}) {
        SCOPED_TRACE(nearEdge);
        if (!nearEdge)
            window->setGeometry(area.center().x() - 150, area.center().y() - 100, 300, 200);
        QRect placed;
        WhenDialog<THostKeyForm>([&](THostKeyForm *form) {
            // Taken while the form is still open. A default QRect is not valid, so the ASSERT
            // below fails if this action never ran.
            placed = form->frameGeometry();
            form->DoNotConnectBtn->click();
        });
        gui.AskHostKeyUnknown(QStringLiteral("example.org"), QStringLiteral("ssh-rsa"), 2048,
                              QStringLiteral("00:11"), QStringLiteral("SHA256:0011"));
        ASSERT_TRUE(placed.isValid());
        EXPECT_TRUE(area.contains(placed)) << placed.x() << "," << placed.y() << " " << placed.width() << "x"
                                           << placed.height() << " in " << area.width() << "x" << area.height()
                                           << " window " << window->x() << "," << window->y();
        if (!nearEdge) {
            // Checked only away from the edge, as near it the dialog has to leave the centre to
            // fit. The 2 allows for a pixel of rounding in each direction.
            EXPECT_LE((placed.center() - window->frameGeometry().center()).manhattanLength(), 2);
        }
    }
}
