// The find window driving searches in the session window it was opened
// from, and the session window's search step on a real emulator.
#include "session/forms/frmFind.h"

#include "support/InputRig.h"
#include "core/Options.h"
#include "platform/Registry.h"
#include "session/Termselect.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <memory>

using inputrig::Engine;
using inputrig::Type;

namespace {

// A session window as far as searching goes.
struct Window : QObject, FindTarget {
    // This object comes first because the selection below is built from its emulator, and members
    // are initialised in the order they are declared.
    Engine engine{Type::Xterm, 20, 3, 9};
    TermSelection sel{*engine.emulator};
    // The state of the window's own last search. DoFind hands it to FindInTerminal, and the tests
    // hand the same object to OpenFindText, so a repeated search and the form's fields both start
    // from it.
    SessionSearch last;
    // Each miss is kept as "caption: text", so one string comparison checks both parts of the box.
    QStringList boxes;
    int searches = 0;
    bool lastFindNext = false;
    void DoFind(bool findNext, const FindRequest &request) override
    {
        // The counter rises before the search runs, so it counts requests from the form whether or
        // not they find anything.
        ++searches;
        lastFindNext = findNext;
        // The search step works on the real selection and emulator. Just the message box is
        // replaced by a list entry, as a modal box would hold up the test.
        FindInTerminal(sel, last, findNext, request, 0,
                       [this](const QString &text, const QString &caption) { boxes << caption + ": " + text; });
    }
};

// The form comes from TFindForm::Instance and is not owned here, so state left by one test could
// reach the next. SetUp therefore puts the fields the tests rely on back to known values, and
// TearDown hides the form without deleting it.
struct FindFixture : ::testing::Test {
    TFindForm *form = nullptr;
    QStringList formBoxes;
    void SetUp() override
    {
        GlobalFlags = DefaultGlobalFlags;
        form = TFindForm::Instance(true);
        form->messageBox = [this](const QString &text, const QString &caption, bool error) {
            // The "error " prefix records the flag, so an expected string checks flag, caption and
            // text together.
            formBoxes << QString(error ? "error " : "") + caption + ": " + text;
        };
        form->IncrementalCheck->setChecked(false);
        // A change of this edit can start a search when the incremental box is checked. Blocking
        // the signals keeps the clean-up from being taken for typing.
        form->ToFindEdit->blockSignals(true);
        form->ToFindEdit->clear();
        form->ToFindEdit->blockSignals(false);
        form->DownRadio->setChecked(true);
    }
    void TearDown() override
    {
        form->hide();
        GlobalFlags = DefaultGlobalFlags;
    }
};

// The two halves store opposite values by different ways out: closing the window must leave 1, the
// Cancel button 0. Neither check can pass on the value the other one left.
TEST_F(FindFixture, IncrementalSettingIsReadAndWrittenInTheRegistry)
{
    const QString key = QString::fromLatin1(platform::ProductKey);
    form->IncrementalCheck->setChecked(true);
    form->show();
    form->close();
    EXPECT_EQ(platform::Registry::CurrentUser().ReadDWord(key, QStringLiteral("IncrementalFind")), 1u);
    form->show();
    form->IncrementalCheck->setChecked(false);
    form->CancelBtn->click();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(platform::Registry::CurrentUser().ReadDWord(key, QStringLiteral("IncrementalFind")), 0u);
}

TEST_F(FindFixture, MoreLessTogglesTheLongForm)
{
    // Sets the short form explicitly, since another test may have left the form long. The long
    // form is 70 pixels higher: 136 + 70 = 206.
    form->SetLongForm(false);
    EXPECT_EQ(form->height(), 136);
    form->MoreLessBtn->click();
    EXPECT_TRUE(form->IsLongForm());
    EXPECT_EQ(form->MoreLessBtn->text(), QStringLiteral("&<< Less"));
    EXPECT_EQ(form->height(), 206);
    form->MoreLessBtn->click();
    EXPECT_EQ(form->MoreLessBtn->text(), QStringLiteral("More &>>"));
}

TEST_F(FindFixture, FindButtonSearchesTheWindowItWasOpenedFrom)
{
    // Two windows with different text: only a is handed to OpenFindText, so a search that reached
    // b would show in b's counter.
    Window a, b;
    a.engine.Feed("alpha");
    b.engine.Feed("beta");
    OpenFindText(false, &a, &a, a.last);
    form->ToFindEdit->setText(QStringLiteral("alp"));
    form->FindBtn->click();
    EXPECT_EQ(a.searches, 1);
    EXPECT_EQ(b.searches, 0);
    EXPECT_EQ(a.sel.CopySelection(0), QStringLiteral("alp"));
    EXPECT_EQ(a.last.text, QStringLiteral("alp"));

    // Not found, not incremental: a message box with the text.
    form->ToFindEdit->setText(QStringLiteral("gamma"));
    form->FindBtn->click();
    EXPECT_EQ(a.boxes, QStringList{QStringLiteral("Not found - Corvantel: Cannot find \"gamma\"")});
    EXPECT_FALSE(form->NotFoundLabel->isVisibleTo(form));

    // An empty edit asks for words.
    form->ToFindEdit->clear();
    form->FindBtn->click();
    EXPECT_EQ(formBoxes,
              QStringList{QStringLiteral("error Cannot find - Corvantel: Please enter word(s) to search for")});

    // The window closed: the find window searches nothing.
    auto c = std::make_unique<Window>();
    OpenFindText(false, c.get(), c.get(), c->last);
    // Destroys the form's current target. The click below must neither use it nor fall back to a,
    // whose count stays at 2 from the searches for "alp" and "gamma".
    c.reset();
    form->ToFindEdit->setText(QStringLiteral("x"));
    form->FindBtn->click();
    EXPECT_EQ(a.searches, 2);
}

TEST_F(FindFixture, IncrementalSearchAtEveryChangeShowsMissesInTheWindow)
{
    Window w;
    w.engine.Feed("hello world");
    form->IncrementalCheck->setChecked(true);
    OpenFindText(false, &w, &w, w.last);
    form->ToFindEdit->setText(QStringLiteral("w"));
    form->ToFindEdit->setText(QStringLiteral("wo"));
    // One search for each change of the text: "w" and "wo" make two, "wox" makes the third, and
    // clearing leaves the count at three.
    EXPECT_EQ(w.searches, 2);
    EXPECT_EQ(w.sel.CopySelection(0), QStringLiteral("wo"));
    form->ToFindEdit->setText(QStringLiteral("wox"));
    EXPECT_TRUE(form->NotFoundLabel->isVisibleTo(form));
    EXPECT_TRUE(w.boxes.isEmpty());
    // Emptying the edit searches nothing.
    form->ToFindEdit->clear();
    EXPECT_EQ(w.searches, 3);
}

TEST_F(FindFixture, FindNextRepeatsTheWindowsOwnSearchAndShowsWraps)
{
    Window w;
    w.engine.Feed("Match\r\n");
    // Six filler lines between the two matches push the upper one out of the view, so that
    // reaching it takes a wrap.
    for (int i = 0; i < 6; ++i)
        w.engine.Feed("x\r\n");
    w.engine.Feed("match");
    OpenFindText(false, &w, &w, w.last);
    form->ToFindEdit->setText(QStringLiteral("match"));
    form->FindBtn->click();
    form->close();
    // Its own flags: case-insensitive, downwards; the find window is closed.
    OpenFindText(true, &w, &w, w.last);
    EXPECT_TRUE(w.lastFindNext);
    EXPECT_EQ(w.sel.Start(), int64_t(20 - 4) * 10); // "Match", above the view: wrapped
    EXPECT_TRUE(form->WrappedLabel->isVisibleTo(form));

    // Opening Find fills the edit and the case box from the window's search.
    w.last.matchCase = true;
    // Shortened first, so that the long form seen below can only come from opening the window with
    // a case-sensitive search.
    form->SetLongForm(false);
    OpenFindText(false, &w, &w, w.last);
    EXPECT_EQ(form->ToFindEdit->text(), QStringLiteral("match"));
    EXPECT_TRUE(form->MatchCaseCheck->isChecked());
    EXPECT_TRUE(form->IsLongForm());
    EXPECT_FALSE(form->WrappedLabel->isVisibleTo(form));
}

TEST_F(FindFixture, HitIsCopiedWithCopyOnSelect)
{
    Window w;
    w.engine.Feed("copy me");
    GlobalFlags |= GlobalFlag::CopyOnRelease;
    // A known old value shows that the hit really replaced the clipboard. The search is called
    // directly here, without the form.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    FindRequest r;
    r.text = QStringLiteral("me");
    w.DoFind(false, r);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("me"));
}

} // namespace
