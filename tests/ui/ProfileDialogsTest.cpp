// The profile editor's sub-dialogs: forwarded ports, the log-in script,
// advanced and serial options, and the template tips. Each changes the
// profile only on OK and hands each change to the descendants that held the
// old value.
#include "core/Profile.h"
#include "core/Profiles.h"
#include "platform/Registry.h"
#include "session/forms/frmColourSchemes.h"
#include "session/forms/frmKeyboardRedef.h"
#include "support/EventLoop.h"
#include "support/ProfileTrees.h"
#include "ui/frmAdvOptions.h"
#include "ui/frmConnectionProfiles.h"
#include "ui/frmSSHForward.h"
#include "ui/frmSendCommands.h"
#include "ui/frmSerialOptions.h"
#include "ui/frmTemplateHelp.h"
#include "support/ProfileDialogSteps.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QKeyEvent>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include <deque>
#include <memory>

using cvtest::ModalAnswerer;

namespace {

using Tree = cvtest::ProfileTree;

_conprofile *Child(_conprofile *parent, const char *name)
{
    return cvtest::AddChildProfile(parent, name);
}

using Script = cvtest::ModalScript;
// Press is an ordinary function pointer, which works because ModalScript::Press is static, so a
// script can list Press(QMessageBox::Ok) beside its other steps.
const auto Press = &cvtest::ModalScript::Press;

// Builds a script step that runs later, once the port entry dialog is open. It overwrites all five
// fields and clicks OK, so it serves for adding and for editing alike. If the dialog refuses the
// values, the click brings up a message box and the script needs further steps to deal with it and
// with the entry that stays open. The kind is a ProtocolCombo index and comes back as the number
// before the last slash in Describe, so kind 1 gives "20>21@B/1/x".
Script::Step FillPort(const QString &from, const QString &to, const QString &host = QStringLiteral("localhost"),
                      int kind = 0, const QString &comment = QString())
{
    // Captures by copy because the step runs after FillPort has returned, when the temporaries
    // bound to its reference parameters are gone.
    return [=](QWidget *w) {
        auto *form = qobject_cast<TAddForwardPortForm *>(w);
        ASSERT_NE(form, nullptr);
        form->FromPortEdit->setText(from);
        form->ToPortEdit->setText(to);
        form->ForwardedToHostEdit->setText(host);
        form->ProtocolCombo->setCurrentIndex(kind);
        form->CommentEdit->setText(comment);
        form->OKBtn->click();
    };
}

// Turns short tuples of local port, remote port, host and comment into entries. The protocol keeps
// the default of portforward, which the expected strings show as 0. The casts do no range check,
// so the numbers must lie within 0 to 65535. Callers pass data() of the result on, so they hold
// the vector in a named variable.
std::vector<portforward> Ports(std::initializer_list<std::tuple<int, int, const char *, const char *>> list)
{
    std::vector<portforward> out;
    for (const auto &[local, remote, host, comment] : list) {
        portforward p;
        p.local = uint16_t(local);
        p.remote = uint16_t(remote);
        p.remotehost = QString::fromLatin1(host);
        p.comment = QString::fromLatin1(comment);
        out.push_back(p);
    }
    return out;
}

// Writes each entry as local>remote@host/protocol/comment, joined by spaces, so that one string
// comparison covers content, order and count. The entry {1, 11, "a", "first"} becomes
// "1>11@a/0/first", an empty comment leaves a trailing slash, and an empty list gives an empty
// string.
QString Describe(const portforward *list, uint32_t count)
{
    QStringList out;
    for (uint32_t i = 0; i < count; ++i)
        out << QStringLiteral("%1>%2@%3/%4/%5")
                   .arg(list[i].local)
                   .arg(list[i].remote)
                   .arg(list[i].remotehost)
                   .arg(list[i].protocol)
                   .arg(list[i].comment);
    return out.join(QLatin1Char(' '));
}

// Covers the local list only; for the remote list the tests look at its count or its grid.
QString Locals(const _conprofile *p)
{
    return Describe(p->localforward, p->localforwardcount);
}

// Fills the slots from 0 upwards and leaves the later ones as they were, so it suits a profile
// whose script is still empty. There is no bounds check: at most LoginScriptPairs pairs may be
// passed. An empty literal becomes an empty but non-null string, which counts as a present text
// and not as an unused slot.
void SetPairs(_conprofile *p, std::initializer_list<std::tuple<const char *, const char *, int>> pairs)
{
    int i = 0;
    for (const auto &[wait, send, hide] : pairs) {
        p->waitfor[size_t(i)] = QString::fromLatin1(wait);
        p->thensend[size_t(i)] = QString::fromLatin1(send);
        p->hiddenthensend[size_t(i)] = uint8_t(hide);
        ++i;
    }
}

// Writes each used slot as index:wait=send, with a star when the sending text is hidden. The index
// makes gaps visible, and "<absent>" keeps a null text apart from an empty one: "0:=pin 1234*" has
// an empty wait-for text, "4:E=<absent>" a null sending text.
QString Pairs(const _conprofile *p)
{
    QStringList out;
    for (int i = 0; i < LoginScriptPairs; ++i) {
        const auto s = size_t(i);
        // A slot is left out only when both texts are null and the flag is clear, so a flag left
        // behind on a cleared slot would show up in the comparison.
        if (p->waitfor[s].isNull() && p->thensend[s].isNull() && !p->hiddenthensend[s])
            continue;
        // The index goes in first; the other three are then replaced in a single pass, so a
        // percent sign and digit inside a script text would not be taken for a placeholder.
        out << QStringLiteral("%1:%2=%3%4")
                   .arg(i)
                   .arg(p->waitfor[s].isNull() ? QStringLiteral("<absent>") : p->waitfor[s],
                        p->thensend[s].isNull() ? QStringLiteral("<absent>") : p->thensend[s],
                        p->hiddenthensend[s] ? QStringLiteral("*") : QString());
    }
    return out.join(QLatin1Char(' '));
}

// Every text a list item shows anyone: its columns, tool tips, status and
// accessible texts.
QStringList ItemTexts(const QTreeWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        for (int column = 0; column < list->columnCount(); ++column)
            for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::StatusTipRole),
                             int(Qt::AccessibleTextRole), int(Qt::AccessibleDescriptionRole), int(Qt::WhatsThisRole)})
                out << list->topLevelItem(i)->data(column, role).toString();
    return out;
}

} // namespace

// ---------------------------------------------------------------- forwarding

TEST(ProfileDialogsTest, ForwardPortFieldsAreCheckedBeforeTheEntryCloses)
{
    // Each refused row spoils one field only, so the caption proves which check fired. The first
    // two rows put the limits 0 and 65535 on either side, and 65536 is the first value beyond
    // them.
    const struct {
        const char *from, *to;
        const char *refusedCaption; // null: taken
    } cases[] = {
        {"0", "65535", nullptr},
        {"65535", "0", nullptr},
        {"65536", "22", "Corvantel - Incorrect 'From' port"},
        {"", "22", "Corvantel - Incorrect 'From' port"},
        {"abc", "22", "Corvantel - Incorrect 'From' port"},
        {"-1", "22", "Corvantel - Incorrect 'From' port"},
        {"22", "65536", "Corvantel - Incorrect 'Forwarded to' port"},
        {"22", "", "Corvantel - Incorrect 'Forwarded to' port"},
        {"22", "abc", "Corvantel - Incorrect 'Forwarded to' port"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        Tree profile(NewProfile(true));
        TSSHForwardForm dialog(nullptr, profile.get());
        dialog.show();
        if (c.refusedCaption) {
            // The warning, then the entry is still open: give it up.
            Script script{FillPort(QString::fromLatin1(c.from), QString::fromLatin1(c.to)), Press(QMessageBox::Ok),
                          ModalAnswerer::Reject};
            // The entry dialog is modal, so the script has to exist before this call, which comes
            // back only when the last step has rejected the entry. The argument false picks the
            // local list, true the remote one.
            dialog.AddClick(false);
            // The entry's caption comes twice because closing the warning leads back to the same
            // open entry.
            EXPECT_EQ(script.Captions(),
                      (QStringList{QStringLiteral("Add port to forward - Corvantel"), QString::fromLatin1(c.refusedCaption),
                                   QStringLiteral("Add port to forward - Corvantel")}));
            EXPECT_EQ(dialog.WorkingCopy()->localforwardcount, 0u);
        } else {
            // The null host is passed on purpose, since leaving it out would make FillPort type
            // "localhost" itself and hide the default under test.
            Script script{FillPort(QString::fromLatin1(c.from), QString::fromLatin1(c.to), QString())};
            dialog.AddClick(false);
            EXPECT_TRUE(script.Done());
            // An empty host is stored as "localhost".
            EXPECT_EQ(Locals(dialog.WorkingCopy()),
                      QStringLiteral("%1>%2@localhost/0/").arg(QString::fromLatin1(c.from), QString::fromLatin1(c.to)));
        }
    }
}

// Runs the dialog twice on one profile: first with edits to both lists and a flag, ended by
// Cancel, then with a removal and a flag, ended by OK. Until OK the edits can be seen in
// WorkingCopy only.
TEST(ProfileDialogsTest, ForwardListsChangeOnlyOnOK)
{
    Tree profile(NewProfile(true));
    const std::vector<portforward> three = Ports({{1, 11, "a", "first"}, {2, 22, "b", ""}, {3, 33, "c", ""}});
    profile->SetLocalForwards(three.data(), 3);
    // Taken before any dialog exists, and compared after the Cancel and again after the OK, where
    // the local list was not touched.
    const QString before = Locals(profile.get());

    {
        TSSHForwardForm dialog(nullptr, profile.get());
        dialog.show();
        QTableWidget *grid = dialog.LocalForwardPortsGrid;
        EXPECT_EQ(grid->rowCount(), 3);
        EXPECT_EQ(grid->item(0, 2)->text(), QStringLiteral("a"));
        EXPECT_EQ(grid->item(0, 3)->text(), QStringLiteral("Normal"));
        // The remote list is empty: one empty row, nothing to edit or remove.
        EXPECT_EQ(dialog.RemoteForwardPortsGrid->rowCount(), 1);
        EXPECT_FALSE(dialog.RemoteEditBtn->isEnabled());
        EXPECT_FALSE(dialog.RemoteRemoveBtn->isEnabled());

        // Removing the first of three keeps the other two in order.
        grid->setCurrentCell(0, 0);
        {
            // Each script sits in a block of its own, so it is gone before the next one starts
            // answering dialogs.
            Script script{Press(QMessageBox::Yes)};
            dialog.LocalRemoveBtn->click();
            EXPECT_EQ(script.Captions(), QStringList{QStringLiteral("Remove port? - Corvantel")});
        }
        // Entry 1>11 is gone and the other two have moved up one row, so row 0 now stands for
        // 2>22.
        EXPECT_EQ(Locals(dialog.WorkingCopy()), QStringLiteral("2>22@b/0/ 3>33@c/0/"));
        // Edit the new first entry, add a remote one as FTP, check X11.
        grid->setCurrentCell(0, 0);
        {
            Script script{FillPort(QStringLiteral("20"), QStringLiteral("21"), QStringLiteral("B"), 1, QStringLiteral("x"))};
            // The step rewrites every field, so 2>22@b/0/ turns into 20>21@B/1/x while 3>33 stays
            // behind it.
            dialog.LocalEditBtn->click();
        }
        {
            Script script{FillPort(QStringLiteral("8080"), QStringLiteral("80"))};
            dialog.RemoteAddBtn->click();
        }
        // The new port is in row 0, so it took the place of the empty filler row and was not added
        // below it.
        EXPECT_EQ(dialog.RemoteForwardPortsGrid->item(0, 0)->text(), QStringLiteral("8080"));
        EXPECT_TRUE(dialog.RemoteEditBtn->isEnabled());
        // The flag is changed here as well so that the Cancel below has to discard a check box and
        // not just list edits.
        dialog.X11ForwardCheck->setChecked(true);
        EXPECT_EQ(Locals(dialog.WorkingCopy()), QStringLiteral("20>21@B/1/x 3>33@c/0/"));
        // Cancel: the profile is as it was.
        dialog.CancelBtn->click();
    }
    EXPECT_EQ(Locals(profile.get()), before);
    EXPECT_EQ(profile->remoteforwardcount, 0u);
    EXPECT_FALSE(profile->flags & ProfileFlag::X11Forward);

    // Removing the only entry leaves one empty row.
    const std::vector<portforward> one = Ports({{5, 55, "h", ""}});
    profile->SetRemoteForwards(one.data(), 1);
    TSSHForwardForm dialog(nullptr, profile.get());
    dialog.show();
    dialog.RemoteForwardPortsGrid->setCurrentCell(0, 0);
    {
        Script script{Press(QMessageBox::Yes)};
        dialog.RemoteRemoveBtn->click();
    }
    EXPECT_EQ(dialog.RemoteForwardPortsGrid->rowCount(), 1);
    // A null item tells the filler row from a real entry, which the row count of 1 alone could not
    // do.
    EXPECT_EQ(dialog.RemoteForwardPortsGrid->item(0, 0), nullptr);
    EXPECT_FALSE(dialog.RemoteEditBtn->isEnabled());
    dialog.AgentForwardCheck->setChecked(true);
    dialog.OKBtn->click();
    // The count goes from 1 to 0, so OK also stores a list that has become empty.
    EXPECT_EQ(profile->remoteforwardcount, 0u);
    EXPECT_TRUE(profile->flags & ProfileFlag::AgentForward);
    EXPECT_EQ(Locals(profile.get()), before);
}

// Tries the limit from both sides, for each list: a full list refuses another entry, and a list
// one short of full accepts exactly one more.
TEST(ProfileDialogsTest, ForwardListsStopAtWhatTheFileHolds)
{
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "remote" : "local");
        Tree profile(NewProfile(true));
        const uint32_t limit = remote ? MaxRemoteForwards : MaxLocalForwards;
        // The entries are default-constructed, as only their number matters here.
        std::vector<portforward> full(limit);
        if (remote)
            profile->SetRemoteForwards(full.data(), limit);
        else
            profile->SetLocalForwards(full.data(), limit);
        TSSHForwardForm dialog(nullptr, profile.get());
        dialog.show();
        {
            // The only step answers a message box, so the refusal comes before the entry dialog
            // would open and nothing is typed in vain.
            Script script{Press(QMessageBox::Ok)};
            dialog.AddClick(remote);
            EXPECT_EQ(script.Captions(), QStringList{QStringLiteral("Too many forwarded ports - Corvantel")});
        }
        EXPECT_EQ(remote ? dialog.WorkingCopy()->remoteforwardcount : dialog.WorkingCopy()->localforwardcount, limit);
        // One fewer, and the add dialog opens.
        if (remote)
            profile->SetRemoteForwards(full.data(), limit - 1);
        else
            profile->SetLocalForwards(full.data(), limit - 1);
        // A second dialog is built after the profile was shortened, so that it starts from limit -
        // 1 entries. The first one still works on the full list.
        TSSHForwardForm second(nullptr, profile.get());
        second.show();
        Script add{FillPort(QStringLiteral("1"), QStringLiteral("2"))};
        second.AddClick(remote);
        second.OKBtn->click();
        // limit - 1 plus the one added entry gives limit, which is still allowed and is stored by
        // OK.
        EXPECT_EQ(remote ? profile->remoteforwardcount : profile->localforwardcount, limit);
    }
}

// Changes a folder's list and checks three descendants: "same" and the profile "below" it match
// the old list and follow, while "own" differs in one remote port, 8081 against 8080, and does
// not.
TEST(ProfileDialogsTest, ForwardsFollowAFolderWhenOnlyLetterCaseDiffers)
{
    Tree folder(NewProfile(true));
    const std::vector<portforward> old = Ports({{80, 8080, "web", "Site"}});
    // Only the letter case of host and comment differs from the folder's entry; the ports are
    // equal, so it counts as the same list.
    const std::vector<portforward> oldOtherCase = Ports({{80, 8080, "WEB", "site"}});
    const std::vector<portforward> other = Ports({{80, 8081, "web", "Site"}});
    folder->SetLocalForwards(old.data(), 1);
    _conprofile *same = Child(folder.get(), "same");
    same->SetLocalForwards(oldOtherCase.data(), 1);
    _conprofile *below = Child(same, "below");
    below->SetLocalForwards(old.data(), 1);
    _conprofile *own = Child(folder.get(), "own");
    own->SetLocalForwards(other.data(), 1);
    // Gives "own" a forwarding flag that the folder lacks, so that its flags differ from the
    // folder's old ones just as its list does.
    own->flags |= ProfileFlag::AgentForward;

    TSSHForwardForm dialog(nullptr, folder.get());
    dialog.show();
    {
        Script script{FillPort(QStringLiteral("443"), QStringLiteral("8443"))};
        dialog.LocalAddBtn->click();
    }
    dialog.X11ForwardCheck->setChecked(true);
    dialog.OKBtn->click();

    // Descendants receive the folder's own entries, so "same" ends up with "web" and "Site" and
    // loses its spelling "WEB" and "site".
    const QString now = QStringLiteral("80>8080@web/0/Site 443>8443@localhost/0/");
    EXPECT_EQ(Locals(folder.get()), now);
    EXPECT_EQ(Locals(same), now);
    EXPECT_EQ(Locals(below), now);
    EXPECT_EQ(Locals(own), QStringLiteral("80>8081@web/0/Site"));
    // The two forwarding bits are judged together: "own" had agent
    // forwarding of its own and keeps both its bits.
    EXPECT_TRUE(same->flags & ProfileFlag::X11Forward);
    EXPECT_TRUE(below->flags & ProfileFlag::X11Forward);
    EXPECT_FALSE(own->flags & ProfileFlag::X11Forward);
    EXPECT_TRUE(own->flags & ProfileFlag::AgentForward);
}

// ---------------------------------------------------------------- send commands

TEST(ProfileDialogsTest, LogInScriptPairsAreEditedInPlace)
{
    Tree profile(NewProfile(true));
    // The hidden pair is in the middle, so that inserting, moving and removing around it would
    // show a flag that parted from its text.
    SetPairs(profile.get(), {{"login:", "me", 0}, {"Password:", "s3cret", 1}, {"$", "ls", 0}});
    // The pair form is handed to the list form by pointer and reused for each add and edit. It is
    // declared first so that it is destroyed last and outlives its user.
    TSendCommandsAddEditForm pairForm(nullptr);
    TSendCommandsForm form(nullptr, &pairForm);
    form.Fill(profile.get());
    form.show();
    ASSERT_EQ(form.Count(), 3);
    EXPECT_EQ(form.WaitSendList->topLevelItem(1)->text(1), QStringLiteral("<text to send hidden>"));
    // Nothing is selected after filling, so there is no pair to edit yet.
    EXPECT_FALSE(form.EditBtn->isEnabled());

    // Adding while the second item is selected puts the new pair second and
    // moves the hidden one down with its flag.
    form.WaitSendList->topLevelItem(1)->setSelected(true);
    EXPECT_TRUE(form.MoveUpBtn->isEnabled());
    {
        Script script{[](QWidget *w) {
            auto *pair = qobject_cast<TSendCommandsAddEditForm *>(w);
            ASSERT_NE(pair, nullptr);
            EXPECT_EQ(pair->windowTitle(), QStringLiteral("Add command to send - Corvantel"));
            // Checked before the box is ticked, so the change to Password further down comes from
            // the check box.
            EXPECT_EQ(pair->ThenSendEdit->echoMode(), QLineEdit::Normal);
            pair->WaitForEdit->clear();
            pair->ThenSendEdit->setText(QStringLiteral("pin 1234"));
            pair->HideThenSendTextCheck->setChecked(true);
            EXPECT_EQ(pair->ThenSendEdit->echoMode(), QLineEdit::Password);
            pair->OKBtn->click();
        }};
        form.AddBtn->click();
    }
    // The order is now login:, the new pair, Password: and $, so indices 1 and 2 both hold hidden
    // texts.
    ASSERT_EQ(form.Count(), 4);
    EXPECT_EQ(form.WaitSendList->topLevelItem(1)->text(0), QString());
    EXPECT_TRUE(form.WaitSendList->topLevelItem(1)->isSelected());
    EXPECT_EQ(form.HiddenFlag(1), 1);
    EXPECT_EQ(form.HiddenFlag(2), 1);
    // ThenSendText gives the real text although the list shows a placeholder for it, which is how
    // saving can keep it.
    EXPECT_EQ(form.ThenSendText(2), QStringLiteral("s3cret"));
    // Hidden texts show nowhere in the list.
    const QStringList shown = ItemTexts(form.WaitSendList);
    // Looks through all the item roles, since a tool tip or an accessible text could reveal what
    // the column hides.
    EXPECT_FALSE(shown.join(QLatin1Char('|')).contains(QStringLiteral("s3cret")));
    EXPECT_FALSE(shown.join(QLatin1Char('|')).contains(QStringLiteral("1234")));

    // Two empty texts are refused; the pair stays.
    form.WaitSendList->clearSelection();
    form.WaitSendList->topLevelItem(0)->setSelected(true);
    {
        Script script{[](QWidget *w) {
                          auto *pair = qobject_cast<TSendCommandsAddEditForm *>(w);
                          ASSERT_NE(pair, nullptr);
                          // The form opens with the texts of the selected pair, which also shows
                          // that nothing is left over from the add before it.
                          EXPECT_EQ(pair->WaitForEdit->text(), QStringLiteral("login:"));
                          pair->WaitForEdit->clear();
                          pair->ThenSendEdit->clear();
                          // The click brings up the warning while this step is still running. The
                          // next step answers it, and no step follows that, unlike the port entry,
                          // which has to be rejected afterwards.
                          pair->OKBtn->click();
                      },
                      Press(QMessageBox::Ok)};
        form.EditBtn->click();
        EXPECT_EQ(script.Captions().value(1), QStringLiteral("Nothing entered - Corvantel"));
    }
    EXPECT_EQ(form.WaitSendList->topLevelItem(0)->text(0), QStringLiteral("login:"));
    // Moving the last pair up carries its flag; removing takes the first.
    form.WaitSendList->clearSelection();
    form.WaitSendList->topLevelItem(3)->setSelected(true);
    // The last item cannot go further down.
    EXPECT_FALSE(form.MoveDownBtn->isEnabled());
    // The $ pair moves from index 3 to 2 and pushes Password: to 3. Taking out login: then leaves
    // the new pair, $ and Password: in slots 0 to 2, with the flag on the first and the last.
    form.MoveUpBtn->click();
    EXPECT_TRUE(form.WaitSendList->topLevelItem(2)->isSelected());
    form.WaitSendList->clearSelection();
    form.WaitSendList->topLevelItem(0)->setSelected(true);
    form.RemoveBtn->click();
    form.SaveToProfile(profile.get());
    // The empty wait-for text stays present: it is a pair, not the end.
    EXPECT_EQ(Pairs(profile.get()), QStringLiteral("0:=pin 1234* 1:$=ls 2:Password:=s3cret*"));
    // An equality test would not notice a null here, because QString treats null and empty as
    // equal; in the profile a null marks a missing text.
    EXPECT_FALSE(profile->waitfor[0].isNull());
}

// With all slots in use a further pair is refused, yet the existing ones can still be edited, down
// to the last at index 29.
TEST(ProfileDialogsTest, ThirtyPairsAreTheMost)
{
    Tree profile(NewProfile(true));
    for (int i = 0; i < LoginScriptPairs; ++i) {
        profile->waitfor[size_t(i)] = QString::number(i);
        // Empty but not null, so each of these slots holds a full pair.
        profile->thensend[size_t(i)] = QStringLiteral("");
    }
    TSendCommandsAddEditForm pairForm(nullptr);
    TSendCommandsForm form(nullptr, &pairForm);
    form.Fill(profile.get());
    form.show();
    {
        // Only the message box is answered: the limit is checked before the pair form opens.
        Script script{Press(QMessageBox::Ok)};
        form.AddBtn->click();
        EXPECT_EQ(script.Captions(), QStringList{QStringLiteral("Maximum 30 items - Corvantel")});
    }
    form.WaitSendList->topLevelItem(29)->setSelected(true);
    {
        Script script{[](QWidget *w) {
            auto *pair = qobject_cast<TSendCommandsAddEditForm *>(w);
            ASSERT_NE(pair, nullptr);
            pair->ThenSendEdit->setText(QStringLiteral("last"));
            pair->OKBtn->click();
        }};
        form.EditBtn->click();
    }
    form.SaveToProfile(profile.get());
    EXPECT_EQ(profile->thensend[29], QStringLiteral("last"));
    // The slot beside the edited one shows that the edit did not shift or overwrite its
    // neighbours.
    EXPECT_EQ(profile->waitfor[28], QStringLiteral("28"));
}

// Cuts a folder's script from five pairs to three and then to none. Descendants are compared slot
// by slot and field by field, so one script can follow in some places and keep its own values in
// others.
TEST(ProfileDialogsTest, ShorterScriptClearsTheSlotsOfMatchingDescendants)
{
    Tree folder(NewProfile(true));
    SetPairs(folder.get(), {{"a", "1", 0}, {"b", "2", 0}, {"c", "3", 0}, {"d", "4", 1}, {"e", "5", 0}});
    _conprofile *follows = Child(folder.get(), "follows");
    // Differs from the folder in the wait-for text of slot 0 only, which is not among the slots
    // being cleared.
    SetPairs(follows, {{"x", "1", 0}, {"b", "2", 0}, {"c", "3", 0}, {"d", "4", 1}, {"e", "5", 0}});
    _conprofile *own = Child(folder.get(), "own");
    // Slot 3 has the same texts as the folder but a clear flag, and slot 4 has "E" where the
    // folder has "e".
    SetPairs(own, {{"a", "1", 0}, {"b", "2", 0}, {"c", "3", 0}, {"d", "4", 0}, {"E", "5", 0}});

    TSendCommandsAddEditForm pairForm(nullptr);
    TSendCommandsForm form(nullptr, &pairForm);
    form.Fill(folder.get());
    form.show();
    for (int i = 0; i < 2; ++i) {
        form.WaitSendList->clearSelection();
        // Index 3 is removed twice: the first time it is d, and the second time it is e, which has
        // moved up from index 4.
        form.WaitSendList->topLevelItem(3)->setSelected(true);
        form.RemoveBtn->click();
    }
    form.SaveToProfile(folder.get());
    EXPECT_EQ(Pairs(folder.get()), QStringLiteral("0:a=1 1:b=2 2:c=3"));
    // Slot 0 was its own; slots 3 and 4 followed.
    EXPECT_EQ(Pairs(follows), QStringLiteral("0:x=1 1:b=2 2:c=3"));
    // Slot 3's texts followed but not its flag (it differed); slot 4's wait-for
    // text differed in letter case and stays.
    EXPECT_EQ(Pairs(own), QStringLiteral("0:a=1 1:b=2 2:c=3 4:E=<absent>"));

    // Removing every pair stores an empty script.
    TSendCommandsForm empty(nullptr, &pairForm);
    empty.Fill(folder.get());
    empty.show();
    // Removes from the front until nothing is left; the selection is set anew each time so that it
    // holds exactly the item to remove.
    while (empty.Count() > 0) {
        empty.WaitSendList->clearSelection();
        empty.WaitSendList->topLevelItem(0)->setSelected(true);
        empty.RemoveBtn->click();
    }
    empty.SaveToProfile(folder.get());
    EXPECT_EQ(Pairs(folder.get()), QString());
    // The slot must be null and not just empty, as an empty wait-for text would still be a pair.
    EXPECT_TRUE(folder->waitfor[0].isNull());
}

// ---------------------------------------------------------------- advanced options

TEST(ProfileDialogsTest, AdvancedOptionsKeepalivesAnswerbackAndTerminalType)
{
    // Covers the way from the stored number to the radio button and back. 0 means disabled, yet
    // the field then shows 60 so that there is a value to start from. 60 selects the default
    // button and any other number the "every" button. When the typed text is empty or no number,
    // as with "soon", 60 is stored.
    const struct {
        uint32_t stored;
        const char *radio; // what the dialog shows
        const char *field;
        const char *choose; // what the user picks (null: leave it)
        const char *typed;
        uint32_t expected;
    } cases[] = {
        {30, "KeepalivesEveryRadio", "30", nullptr, nullptr, 30},
        {30, "KeepalivesEveryRadio", "30", "KeepalivesDefaultRadio", nullptr, 60},
        {60, "KeepalivesDefaultRadio", "60", "KeepalivesEveryRadio", "", 60},
        {60, "KeepalivesDefaultRadio", "60", "KeepalivesDisabledRadio", nullptr, 0},
        {0, "KeepalivesDisabledRadio", "60", "KeepalivesEveryRadio", "45", 45},
        {0, "KeepalivesDisabledRadio", "60", "KeepalivesEveryRadio", "soon", 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        Tree profile(NewProfile(true));
        profile->keepalives = c.stored;
        TAdvOptionsForm form(nullptr);
        form.LoadFromProfile(profile.get());
        // The buttons are looked up by object name, so the names in the table have to match those
        // the form gives them.
        EXPECT_TRUE(form.findChild<QRadioButton *>(QString::fromLatin1(c.radio))->isChecked());
        EXPECT_EQ(form.KeepalivesEveryEdit->text(), QString::fromLatin1(c.field));
        if (c.choose)
            form.findChild<QRadioButton *>(QString::fromLatin1(c.choose))->setChecked(true);
        // A null pointer leaves the field alone, while an empty literal is not null and clears it;
        // the third row depends on that difference.
        if (c.typed)
            form.KeepalivesEveryEdit->setText(QString::fromLatin1(c.typed));
        form.SaveToProfile(profile.get());
        EXPECT_EQ(profile->keepalives, c.expected);
    }

    // The answerback: "Corvantel" stands for none; an emptied field is an
    // empty answerback, not none.
    Tree profile(NewProfile(true));
    TAdvOptionsForm form(nullptr);
    form.LoadFromProfile(profile.get());
    EXPECT_EQ(form.AnswerbackEdit->text(), QStringLiteral("Corvantel"));
    form.SaveToProfile(profile.get());
    // Saving the untouched default text must not turn "no answerback" into one that spells out
    // this text.
    EXPECT_TRUE(profile->answerback.isNull());
    form.AnswerbackEdit->clear();
    form.SaveToProfile(profile.get());
    // isNull and isEmpty are checked apart because comparing with an empty string would be true
    // for both states.
    EXPECT_FALSE(profile->answerback.isNull());
    EXPECT_TRUE(profile->answerback.isEmpty());

    // A custom type string with "&Default" still selected is kept; the bit
    // stays clear. Choosing "&Custom:" sets it.
    form.LoadFromProfile(profile.get());
    EXPECT_TRUE(form.TerminalTypeDefaultRadio->isChecked());
    form.TerminalTypeCustomEdit->setText(QStringLiteral("vt220"));
    form.SaveToProfile(profile.get());
    EXPECT_EQ(profile->termtypestring, QStringLiteral("vt220"));
    // The text and the bit are stored independently of each other, so a typed type survives while
    // the default stays in use.
    EXPECT_FALSE(profile->flags2 & ProfileFlag2::CustomTermType);
    form.TerminalTypeCustomRadio->setChecked(true);
    form.IgnoreBannerCheck->setChecked(true);
    form.ForceInitialWindowSizeCheck->setChecked(true);
    form.SaveToProfile(profile.get());
    EXPECT_TRUE(profile->flags2 & ProfileFlag2::CustomTermType);
    EXPECT_TRUE(profile->flags2 & ProfileFlag2::ForceInitialSize);
    EXPECT_TRUE(profile->flags & ProfileFlag::IgnoreBanner);
    form.TerminalTypeCustomEdit->clear();
    form.SaveToProfile(profile.get());
    // Here an emptied field is stored as null even with the custom button selected, unlike the
    // answerback, where empty is a value of its own.
    EXPECT_TRUE(profile->termtypestring.isNull());
}

// Changes three settings of a folder at once, where one child overrides the interval and another
// the answerback. Each child takes the settings in which it still matched the folder and keeps the
// one it overrides.
TEST(ProfileDialogsTest, AdvancedOptionsJudgeEachSettingOnItsOwn)
{
    Tree folder(NewProfile(true));
    _conprofile *keepsInterval = Child(folder.get(), "keeps interval");
    keepsInterval->keepalives = 30;
    _conprofile *keepsAnswerback = Child(folder.get(), "keeps answerback");
    // Empty but not null, so it differs from the folder's missing answerback and counts as an
    // override.
    keepsAnswerback->answerback = QStringLiteral("");
    _conprofile *below = Child(keepsInterval, "below");
    // 60 is also the default interval, so looked at alone this profile would seem to follow the
    // folder. Its parent's 30 stands in between.
    below->keepalives = 60;

    TAdvOptionsForm form(nullptr);
    form.LoadFromProfile(folder.get());
    form.KeepalivesEveryRadio->setChecked(true);
    form.KeepalivesEveryEdit->setText(QStringLiteral("120"));
    form.AnswerbackEdit->setText(QStringLiteral("ready"));
    form.DisableNagleCheck->setChecked(true);
    form.SaveToProfile(folder.get());

    EXPECT_EQ(keepsInterval->keepalives, 30u);
    EXPECT_EQ(keepsInterval->answerback, QStringLiteral("ready"));
    EXPECT_TRUE(keepsInterval->flags & ProfileFlag::DisableNagle);
    // Below an overriding profile nothing of that setting follows.
    EXPECT_EQ(below->keepalives, 60u);
    // The parent overrides only the interval, so the answerback passes through it and reaches this
    // level.
    EXPECT_EQ(below->answerback, QStringLiteral("ready"));
    EXPECT_EQ(keepsAnswerback->keepalives, 120u);
    EXPECT_EQ(keepsAnswerback->answerback, QStringLiteral(""));
    // Needed besides the comparison above, which would hold for a null string too.
    EXPECT_FALSE(keepsAnswerback->answerback.isNull());
}

// ---------------------------------------------------------------- serial options

TEST(ProfileDialogsTest, SerialOptionsRoundTrip)
{
    Tree profile(NewProfile(true));
    // 14400 has no button of its own, so it has to appear under the "other" button with its number
    // in the field.
    profile->baudrate = 14400;
    // The value 5 is shown as 7 data bits, and saving then writes 7: an untouched dialog keeps the
    // other settings checked here but not this one.
    profile->databits = 5;
    profile->parity = 2;
    profile->stopbits = 2;
    profile->flowcontrol = 3;
    // The flag has the opposite sense of the check box: set means that local echo is unchecked.
    profile->flags |= ProfileFlag::NoLocalEcho;
    TSerialOptionsForm form;
    form.LoadFromProfile(profile.get());
    EXPECT_TRUE(form.BPSOtherRadio->isChecked());
    EXPECT_EQ(form.BPSOtherEdit->text(), QStringLiteral("14400"));
    EXPECT_TRUE(form.DataBits7Radio->isChecked());
    EXPECT_TRUE(form.ParityOddRadio->isChecked());
    EXPECT_TRUE(form.StopBits2Radio->isChecked());
    EXPECT_TRUE(form.FlowDsrDtrRadio->isChecked());
    EXPECT_FALSE(form.LocalEchoCheck->isChecked());
    form.SaveToProfile(profile.get());
    EXPECT_EQ(profile->baudrate, 14400u);
    EXPECT_EQ(profile->databits, 7);
    EXPECT_EQ(profile->parity, 2);
    EXPECT_EQ(profile->flowcontrol, 3);
    EXPECT_TRUE(profile->flags & ProfileFlag::NoLocalEcho);

    form.BPS115200Radio->setChecked(true);
    form.LocalEchoCheck->setChecked(true);
    form.FlowXonXoffRadio->setChecked(true);
    form.SaveToProfile(profile.get());
    EXPECT_EQ(profile->baudrate, 115200u);
    EXPECT_EQ(profile->flowcontrol, 1);
    // Checking the box clears the flag, the reverse of the first half of the test.
    EXPECT_FALSE(profile->flags & ProfileFlag::NoLocalEcho);
}

// The rate is checked when OK is clicked: a refused one leaves the dialog visible and without an
// accepted result. The inputs are empty, zero, no number, negative and too large, as 99999999999
// is above the 32-bit maximum of 4294967295.
TEST(ProfileDialogsTest, SerialOtherRateIsCheckedBeforeTheDialogCloses)
{
    for (const char *typed : {"", "0", "fast", "-9600", "99999999999"}) {
        SCOPED_TRACE(typed);
        TSerialOptionsForm form;
        form.show();
        form.BPSOtherRadio->setChecked(true);
        form.BPSOtherEdit->setText(QString::fromLatin1(typed));
        Script script{Press(QMessageBox::Ok)};
        form.OKBtn->click();
        EXPECT_EQ(script.Captions(), QStringList{QStringLiteral("Incorrect bits per second - Corvantel")});
        EXPECT_TRUE(form.isVisible());
        EXPECT_NE(form.result(), QDialog::Accepted);
    }
    TSerialOptionsForm form;
    form.show();
    // 250000 is accepted although it is no preset. The text is typed before the button is chosen
    // here, so selecting "other" must not wipe it.
    form.BPSOtherEdit->setText(QStringLiteral("250000"));
    form.BPSOtherRadio->setChecked(true);
    form.OKBtn->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);
}

// ---------------------------------------------------------------- in the editor

class ProfileDialogsEditorTest : public ::testing::Test {
protected:
    // The editor loads its profiles from this file, so one left by an earlier test would change
    // the starting tree.
    void SetUp() override { QFile::remove(ProfilesFilePath()); }
    void TearDown() override
    {
        // A test may stop early or never open the editor, so closing it is left to this place and
        // depends on the global pointer.
        if (ConnectionProfilesDlg)
            ConnectionProfilesDlg->CancelBtnClick();
        // Objects given to deleteLater are destroyed only when their event is delivered. Sending
        // these events here ends them within this test, before the file is removed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QFile::remove(ProfilesFilePath());
    }
    // The editor on a root with folder "F" and its child "c", "F" selected.
    TConnectionProfilesDlg *OpenOnFolder()
    {
        Tree stored(NewProfile(true));
        _conprofile *folder = Child(stored.get(), "F");
        Child(folder, "c");
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns a pointer.
        EXPECT_TRUE(SaveProfiles(nullptr, stored.get(), stored.get()));
        auto *editor = new TConnectionProfilesDlg(nullptr);
        // The global is set at once so that TearDown finds the editor even if the test fails later
        // on.
        ConnectionProfilesDlg = editor;
        editor->show();
        // The tree is not there as soon as the editor is shown, so the helper runs events until it
        // is, for up to five seconds.
        EXPECT_TRUE(cvtest::WaitFor([&] { return editor->WorkingTree() != nullptr; }, 5000));
        // The folder is looked up again by name, because the editor works on a tree it loaded
        // itself. The pointers made above belong to the stored tree, which ends with this
        // function.
        QTreeWidgetItem *node = editor->NodeOf(FindProfileByName(QStringLiteral("F"), editor->WorkingTree()));
        editor->ProfilesTree->clearSelection();
        editor->ProfilesTree->setCurrentItem(node);
        return editor;
    }
};

// Opens all four dialogs from the editor in turn. The values are checked mainly on the child,
// which shows in one go that OK reached the selected folder and was handed on, without the editor
// itself being saved.
TEST_F(ProfileDialogsEditorTest, ButtonsOpenTheDialogsOnTheSelectedProfile)
{
    TConnectionProfilesDlg *editor = OpenOnFolder();
    ASSERT_TRUE(editor->WorkingTree());
    _conprofile *folder = editor->ShownProfile();
    ASSERT_EQ(folder->name, QStringLiteral("F"));
    _conprofile *child = folder->firstchild;
    {
        Script script{[](QWidget *w) {
            auto *form = qobject_cast<TSerialOptionsForm *>(w);
            ASSERT_NE(form, nullptr);
            form->BPS19200Radio->setChecked(true);
            form->DataBits7Radio->setChecked(true);
            form->OKBtn->click();
        }};
        editor->SerialOptionsBtn->click();
        EXPECT_TRUE(script.Done());
    }
    EXPECT_EQ(child->baudrate, 19200u);
    EXPECT_EQ(child->databits, 7);
    {
        Script script{[](QWidget *w) {
            auto *form = qobject_cast<TAdvOptionsForm *>(w);
            ASSERT_NE(form, nullptr);
            form->TerminalTypeCustomRadio->setChecked(true);
            form->TerminalTypeCustomEdit->setText(QStringLiteral("xterm-mono"));
            form->OKBtn->click();
        }};
        editor->AdvancedOptionsBtn->click();
        EXPECT_TRUE(script.Done());
    }
    EXPECT_EQ(child->termtypestring, QStringLiteral("xterm-mono"));
    EXPECT_TRUE(child->flags2 & ProfileFlag2::CustomTermType);
    {
        // The first step clicks the add button, which opens the pair form while that step is still
        // running. The second step fills the form, and only then does the first go on to OK.
        Script script{cvtest::AddOnePairThenOK(), cvtest::FillPair(QStringLiteral("$ "), QStringLiteral("uptime"))};
        editor->SendCommandsBtn->click();
        EXPECT_TRUE(script.Done());
    }
    EXPECT_EQ(Pairs(child), QStringLiteral("0:$ =uptime"));
    // The forwarding button depends on the protocol, so this choice has to come before the click
    // on it.
    editor->ProtocolOtherCombo->setCurrentIndex(1);
    ASSERT_TRUE(editor->PortForwardingBtn->isEnabled());
    {
        Script script{[](QWidget *w) {
                          auto *form = qobject_cast<TSSHForwardForm *>(w);
                          ASSERT_NE(form, nullptr);
                          // This click does not return until the port entry has closed. FillPort
                          // runs inside it as the second step, and after that the outer dialog is
                          // accepted.
                          form->LocalAddBtn->click();
                          form->OKBtn->click();
                      },
                      FillPort(QStringLiteral("2222"), QStringLiteral("22"))};
        editor->PortForwardingBtn->click();
        EXPECT_TRUE(script.Done());
    }
    EXPECT_EQ(Locals(child), QStringLiteral("2222>22@localhost/0/"));
    // Cancel in a dialog changes nothing.
    {
        Script script{ModalAnswerer::Reject};
        editor->SerialOptionsBtn->click();
    }
    // Still the rate from the first dialog, so the rejected one stored nothing.
    EXPECT_EQ(folder->baudrate, 19200u);
}

// Goes through the window title field and then the status bar field, from gaining the focus to
// losing it. The tip must appear beside the field without ever taking the keyboard from it.
TEST_F(ProfileDialogsEditorTest, TemplateTipsListTheirCodesAndLeaveTheFocusInTheField)
{
    TConnectionProfilesDlg *editor = OpenOnFolder();
    editor->activateWindow();
    // Focus only reaches a field when its window is active, so the editor is activated and waited
    // for first.
    QApplication::setActiveWindow(editor);
    ASSERT_TRUE(cvtest::WaitFor([&] { return editor->isActiveWindow(); }, 2000));
    // A field on a hidden page cannot take the focus, so its page has to be in front.
    editor->PageControl->setCurrentIndex(2);
    for (const bool statusBar : {false, true}) {
        SCOPED_TRACE(statusBar ? "status bar" : "window title");
        QLineEdit *field = statusBar ? editor->StatusBarEdit : editor->WindowTitleOtherEdit;
        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(cvtest::WaitFor([&] { return editor->TemplateTip(statusBar) != nullptr; }, 2000));
        TTemplateHelpForm *tip = editor->TemplateTip(statusBar);
        EXPECT_TRUE(tip->isVisible());
        // The tip is disabled, shown without activation and refuses the focus; together these keep
        // the input in the field.
        EXPECT_FALSE(tip->isEnabled());
        EXPECT_TRUE(tip->testAttribute(Qt::WA_ShowWithoutActivating));
        EXPECT_TRUE(tip->windowFlags() & Qt::WindowDoesNotAcceptFocus);
        EXPECT_EQ(tip->windowTitle(), statusBar ? QStringLiteral("Connection Profiles - Corvantel")
                                                : QStringLiteral("Connection profiles - Corvantel"));
        const QStringList codes = tip->Codes();
        // The two extra codes for the status bar are %m and %v, checked below: 18 + 2 = 20.
        EXPECT_EQ(codes.size(), statusBar ? 20 : 18);
        EXPECT_EQ(codes.contains(QStringLiteral("%m")), statusBar);
        EXPECT_EQ(codes.contains(QStringLiteral("%v")), statusBar);
        EXPECT_EQ(codes.first(), QStringLiteral("%a"));
        EXPECT_EQ(codes.last(), QStringLiteral("%%"));
        bool note = false;
        for (QLabel *label : tip->findChildren<QLabel *>())
            note = note || label->text().startsWith(QStringLiteral("If you leave the status bar text empty"));
        EXPECT_EQ(note, statusBar);
        // At the editor's right edge, below the field.
        EXPECT_EQ(tip->geometry().right(), editor->mapToGlobal(QPoint(editor->width() - 1, 0)).x());
        EXPECT_GT(tip->y(), field->mapToGlobal(QPoint(0, field->height())).y());

        // Typing goes on in the field, also after the refocus.
        for (const QChar c : QStringLiteral("%h")) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            // The key goes to whichever widget has the focus, not directly to the field, so the
            // text would be missing if the tip had taken it.
            QApplication::sendEvent(QApplication::focusWidget(), &press);
        }
        EXPECT_TRUE(field->text().endsWith(QStringLiteral("%h")));
        // The shorter interval spares the test the normal wait; the timer becomes inactive once it
        // has fired.
        tip->RefocusTimer->setInterval(10);
        tip->RefocusTimer->start();
        ASSERT_TRUE(cvtest::WaitFor([&] { return !tip->RefocusTimer->isActive(); }, 2000));
        EXPECT_EQ(QApplication::focusWidget(), field);

        // Leaving the field ends the tip.
        editor->HostOtherEdit->setFocus(Qt::TabFocusReason);
        // The lookup gives null once the tip has gone, so the second pass starts without the tip
        // of the first.
        ASSERT_TRUE(cvtest::WaitFor([&] { return editor->TemplateTip(statusBar) == nullptr; }, 2000));
    }
}

// The "..." buttons of the scheme combos run the scheme editors; a scheme
// added there is in the list at once and can be given to the profile, while
// the profile keeps its own scheme until then.
TEST_F(ProfileDialogsEditorTest, SchemeEditorsAddSchemesThatCanBeChosenAtOnce)
{
    // Schemes stored by earlier runs would shift the counts and numbers below, so their sections
    // are erased before the editor opens.
    platform::RegistryIniFile ini(QString::fromLatin1(platform::ProductKey));
    for (const char *section : {"ColourSchemes", "ColourScheme0", "ColourScheme1", "InputSchemes", "InputScheme0",
                                "InputScheme1"})
        ini.EraseSection(QLatin1String(section));
    TConnectionProfilesDlg *editor = OpenOnFolder();
    _conprofile *folder = editor->ShownProfile();
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(editor->ColourSchemeEditBtn->isEnabled());
    ASSERT_TRUE(editor->InputSchemeEditBtn->isEnabled());
    // With no stored schemes one entry remains, so an added scheme lands at index 1.
    EXPECT_EQ(editor->ColourSchemeCombo->count(), 1);
    const int32_t colourBefore = folder->colourscheme;
    {
        Script script{[](QWidget *w) {
            auto *form = qobject_cast<TClrSchemeDefForm *>(w);
            ASSERT_NE(form, nullptr);
            form->AddButton()->click();
            form->accept();
        }};
        editor->ColourSchemeEditBtn->click();
        EXPECT_TRUE(script.Done());
    }
    ASSERT_EQ(editor->ColourSchemeCombo->count(), 2);
    EXPECT_EQ(editor->ColourSchemeCombo->itemText(1), QStringLiteral("New scheme"));
    // The list has grown, but the profile changes only when the combo's selection does.
    EXPECT_EQ(folder->colourscheme, colourBefore);
    editor->ColourSchemeCombo->setCurrentIndex(1);
    // Index 1 is stored as 2, so the scheme number is not the same as the combo index.
    EXPECT_EQ(folder->colourscheme, 2);
    // The child held the same scheme as the folder before and therefore follows at once.
    EXPECT_EQ(folder->firstchild->colourscheme, 2);

    const int32_t inputBefore = folder->inputscheme;
    {
        Script script{[](QWidget *w) {
            auto *form = qobject_cast<TKeyboardRedefForm *>(w);
            ASSERT_NE(form, nullptr);
            // Replaces the question for a name, so no further dialog opens and one script step is
            // enough. Returning true stands for a confirmed name.
            form->AskSchemeName = [](QString &name) {
                name = QStringLiteral("Vi keys");
                return true;
            };
            form->AddSchemeButton()->click();
            form->accept();
        }};
        editor->InputSchemeEditBtn->click();
        EXPECT_TRUE(script.Done());
    }
    ASSERT_EQ(editor->InputSchemeCombo->count(), 2);
    EXPECT_EQ(editor->InputSchemeCombo->itemText(1), QStringLiteral("Vi keys"));
    EXPECT_EQ(folder->inputscheme, inputBefore);
    editor->InputSchemeCombo->setCurrentIndex(1);
    EXPECT_EQ(folder->inputscheme, 2);

    // A cancelled editor leaves the lists as they were.
    {
        Script script{ModalAnswerer::Reject};
        editor->ColourSchemeEditBtn->click();
    }
    EXPECT_EQ(editor->ColourSchemeCombo->count(), 2);
    // The selection survives as well, so cancelling does not put the profile back on the first
    // scheme.
    EXPECT_EQ(editor->ColourSchemeCombo->currentIndex(), 1);
}
