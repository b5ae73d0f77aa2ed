// The main window on its own: the place it keeps, closing, its background
// and the opening of profiles up to the session window.
#include "core/Options.h"
#include "core/Profile.h"
#include "platform/Registry.h"
#include "ui/frmMain.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QImage>
#include <QMdiSubWindow>
#include <QTemporaryDir>
#include <QToolBar>

#include <memory>

namespace {

// The window's place is stored under this key; the toolbar layout lies in its Toolbars subkey, and
// the colour scheme sections are reached from it through RegistryIniFile.
const QString Product = QString::fromLatin1(platform::ProductKey);

// Tests share the current user's store, so a place written by an earlier test would decide how the
// next window opens. Only the six place values go; the toolbar layout under the same key stays.
void ClearPosition()
{
    platform::Registry &store = platform::Registry::CurrentUser();
    for (const char *name : {"MainWindowTop", "MainWindowHeight", "MainWindowLeft", "MainWindowWidth",
                             "MainWindowState", "MainWindowFullScreen"})
        store.DeleteValue(Product, QString::fromLatin1(name));
}

// A missing value reads as 0xDEADBEEF, not 0, because 0 is a valid result for the state and
// full-screen values and would hide that nothing was written.
uint32_t Stored(const char *name)
{
    return platform::Registry::CurrentUser().ReadDWord(Product, QString::fromLatin1(name)).value_or(0xDEADBEEF);
}

// Owns the root and frees it when the test ends, also when an ASSERT leaves the test early.
// Profiles hung below it with Child are not freed one by one by the tests.
struct ProfileTree {
    explicit ProfileTree(_conprofile *root) : root(root) {}
    ~ProfileTree() { FreeProfiles(root); }
    _conprofile *root;
};

// Appends the new profile after its existing siblings, so children keep the order in which a test
// adds them. The tree owns the result; the returned pointer is only for setting more fields.
_conprofile *Child(_conprofile *parent, const char *name, const char *host, int32_t protocol = Protocols::Telnet)
{
    _conprofile *p = NewProfile(true);
    p->name = QString::fromLatin1(name);
    p->host = QString::fromLatin1(host);
    p->protocol = protocol;
    p->parent = parent;
    // Points at the slot to fill, not at a profile: first the parent's firstchild, then each
    // nextsibling until one is null. A parent without children therefore needs no case of its own.
    _conprofile **link = &parent->firstchild;
    while (*link)
        link = &(*link)->nextsibling;
    *link = p;
    return p;
}

} // namespace

TEST(MainFormTest, SavedPlaceIsRestoredAtFirstShowingAndWrittenAtClose)
{
    ClearPosition();
    platform::Registry &store = platform::Registry::CurrentUser();
    // All six values are needed: a place with only some of them counts as none, as the next test
    // shows.
    store.WriteDWord(Product, QStringLiteral("MainWindowTop"), 100);
    store.WriteDWord(Product, QStringLiteral("MainWindowHeight"), 300);
    store.WriteDWord(Product, QStringLiteral("MainWindowLeft"), 120);
    store.WriteDWord(Product, QStringLiteral("MainWindowWidth"), 500);
    store.WriteDWord(Product, QStringLiteral("MainWindowState"), 0);
    store.WriteDWord(Product, QStringLiteral("MainWindowFullScreen"), 0);

    auto form = std::make_unique<TMainForm>();
    form->show();
    // The stored corner is the frame's, the size the window's own.
    EXPECT_EQ(form->pos(), QPoint(120, 100));
    EXPECT_EQ(form->size(), QSize(500, 300));
    EXPECT_FALSE(form->NoSavedPosition);
    EXPECT_EQ(form->property("MainWindowMarker").toUInt(), MainWindowMarker);

    // Size and position both move away from the stored ones, so a close that wrote nothing would
    // leave 120, 100, 500 and 300 behind and fail below.
    form->resize(520, 320);
    form->move(130, 140);
    form->close();
    EXPECT_EQ(Stored("MainWindowLeft"), 130u);
    EXPECT_EQ(Stored("MainWindowTop"), 140u);
    EXPECT_EQ(Stored("MainWindowWidth"), 520u);
    EXPECT_EQ(Stored("MainWindowHeight"), 320u);
    EXPECT_EQ(Stored("MainWindowState"), 0u);
    EXPECT_EQ(Stored("MainWindowFullScreen"), 0u);
}

// One value out of six is not a place: the window opens maximised, and closing replaces the lone
// top of 100 with the default of 15.
TEST(MainFormTest, WithoutSavedPlaceOpensMaximisedAndWritesTheDefaultPlace)
{
    ClearPosition();
    platform::Registry::CurrentUser().WriteDWord(Product, QStringLiteral("MainWindowTop"), 100); // incomplete
    auto form = std::make_unique<TMainForm>();
    form->show();
    EXPECT_TRUE(form->NoSavedPosition);
    EXPECT_TRUE(form->windowState() & Qt::WindowMaximized);
    form->close();
    // What is written is a fixed normal place, not the maximised window's measurements; the
    // maximising itself is kept as state 2, where the test above has 0 for a normal window.
    EXPECT_EQ(Stored("MainWindowTop"), 15u);
    EXPECT_EQ(Stored("MainWindowHeight"), 450u);
    EXPECT_EQ(Stored("MainWindowLeft"), 15u);
    EXPECT_EQ(Stored("MainWindowWidth"), 610u);
    EXPECT_EQ(Stored("MainWindowState"), 2u);
}

TEST(MainFormTest, ToolbarLayoutSurvivesARestart)
{
    ClearPosition();
    {
        // The inner block destroys the first window before the second is built, so the hidden
        // toolbar can only come back through the store.
        TMainForm form;
        form.show();
        form.MainToolbar->hide();
        form.close();
    }
    TMainForm form;
    form.show();
    EXPECT_TRUE(form.MainToolbar->isHidden());
    // The menu items must follow the restored bars: the hidden toolbar's item is clear, while the
    // switch bar, never touched, keeps its tick.
    EXPECT_FALSE(form.ViewToolbarItem->isChecked());
    EXPECT_TRUE(form.ViewWindowSwitchBarItem->isChecked());
    // Closing with the toolbar visible stores that layout, so later tests do not start with a
    // hidden one.
    form.MainToolbar->show();
    form.close();
}

// The toolkit crashes or hangs on a damaged layout: only one whose digest
// still matches is restored; anything else leaves the bars as they start.
TEST(MainFormTest, DamagedToolbarLayoutIsNotRestored)
{
    ClearPosition();
    platform::Registry &store = platform::Registry::CurrentUser();
    const QString key = Product + QStringLiteral("\\Toolbars");
    {
        TMainForm form;
        form.show();
        // Hiding the toolbar makes a restore visible: in the cases below a hidden toolbar means
        // the layout was applied, a shown one that it was refused.
        form.MainToolbar->hide();
        form.close();
    }
    const QByteArray layout = store.ReadBinary(key, QStringLiteral("Layout")).value_or(QByteArray());
    // The cases cut and patch these bytes, so a short layout ends the test here. More than 16
    // bytes guarantees that offsets 9 to 12, overwritten by the first case, exist.
    ASSERT_GT(layout.size(), 16);
    ASSERT_TRUE(store.ReadBinary(key, QStringLiteral("LayoutCheck")).has_value());
    // With keepCheck the digest of the intact layout stays beside altered bytes and no longer
    // matches. Without it the bytes are intact but have no digest. The first case swaps four bytes
    // for four, so its length gives nothing away.
    const struct {
        const char *what;
        QByteArray bytes;
        bool keepCheck;
    } cases[] = {
        {"a count of 0x7FFFFFFF", layout.left(9) + QByteArray("\x7F\xFF\xFF\xFF", 4) + layout.mid(13), true},
        {"cut short", layout.left(layout.size() / 2), true},
        {"no digest beside it", layout, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        store.WriteBinary(key, QStringLiteral("Layout"), c.bytes);
        if (!c.keepCheck)
            store.DeleteValue(key, QStringLiteral("LayoutCheck"));
        TMainForm form;
        form.show();
        EXPECT_FALSE(form.MainToolbar->isHidden());
        EXPECT_TRUE(form.ViewToolbarItem->isChecked());
        form.MainToolbar->hide(); // saved whole on closing
        form.close();
        // Closing must write layout and digest as a pair. The digest is worked out again from the
        // stored bytes, and a missing one does not compare equal.
        EXPECT_EQ(store.ReadBinary(key, QStringLiteral("LayoutCheck")),
                  QCryptographicHash::hash(store.ReadBinary(key, QStringLiteral("Layout")).value_or(QByteArray()),
                                           QCryptographicHash::Sha256));
        // Back to the layout the case damages, with its digest.
        store.WriteBinary(key, QStringLiteral("Layout"), layout);
        store.WriteBinary(key, QStringLiteral("LayoutCheck"), QCryptographicHash::hash(layout, QCryptographicHash::Sha256));
    }
    // The counterpart to the cases: a window that never restored any layout would pass all of
    // them, but fails here.
    TMainForm form;
    form.show();
    EXPECT_TRUE(form.MainToolbar->isHidden()) << "an intact layout is restored";
    form.MainToolbar->show();
    form.close();
}

// Even with ConfirmQuit on, a window without sessions closes at once. The answerer would press No
// on a question, and its caption would be recorded.
TEST(MainFormTest, ClosingWithoutSessionsNeverAsks)
{
    SetGlobalFlag(GlobalFlag::ConfirmQuit, true);
    cvtest::ModalAnswerer answerer(cvtest::ModalAnswerer::Click(QMessageBox::No));
    TMainForm form;
    form.show();
    EXPECT_TRUE(form.close());
    EXPECT_TRUE(answerer.captions.isEmpty());
    // The flag is global and would otherwise stay on for the tests that follow.
    SetGlobalFlag(GlobalFlag::ConfirmQuit, false);
}

TEST(MainFormTest, LargePictureIsCentredWithNegativeOffsetsAndDockedChildrenFollow)
{
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("bg.png"));
    // Larger than the client area of an 800 by 600 window in both directions, so both offsets are
    // negative. With a client width of 796, for example, the left offset is (796 - 2001) / 2 =
    // -602, as integer division drops the half.
    QImage image(2001, 1501, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(picture));

    TMainForm form;
    form.show();
    // The window may have opened maximised; the geometry set next is meant for the normal state.
    form.showNormal();
    form.setGeometry(50, 50, 800, 600);
    form.SetBackgroundImage(picture);
    const QSize client = form.MdiArea()->viewport()->size();
    EXPECT_EQ(form.ImageLeft, (client.width() - 2001) / 2);
    EXPECT_EQ(form.ImageTop, (client.height() - 1501) / 2);
    EXPECT_LT(form.ImageLeft, 0);

    // A child whose right edge touches the client's stays there as it grows.
    auto *child = form.MdiArea()->addSubWindow(new QWidget);
    child->show();
    // Left edge plus width equals the client width, which is what makes the child count as docked
    // to the right.
    child->setGeometry(client.width() - 200, 10, 200, 100);
    // Has to come after the child is placed and before the window grows, since docking is judged
    // against the client size recorded last.
    form.FormResize(); // records the client size
    form.resize(1000, 600);
    const int newWidth = form.MdiArea()->viewport()->width();
    // QRect::right() is left + width - 1, hence the 1 added to compare with a width. Only the
    // window's width grew, so the top stays at 10.
    EXPECT_EQ(child->geometry().right() + 1, newWidth);
    EXPECT_EQ(child->geometry().top(), 10);
    form.close();
}

TEST(ConnectProfileTest, ConnectActionsCountAndStopAsTheySay)
{
    TMainForm form;
    // A modal box would hold the call until somebody clicked; the answerer presses OK and keeps
    // the caption for the checks.
    cvtest::ModalAnswerer answerer(cvtest::ModalAnswerer::Click(QMessageBox::Ok));
    ProfileTree tree(NewProfile(true));

    // Action 1 without children: nothing opened, nothing counted.
    _conprofile *empty = Child(tree.root, "empty", "");
    empty->connectaction = 1;
    EXPECT_FALSE(form.ConnectProfile(empty, tree.root, false));
    EXPECT_EQ(empty->connectcount, 0u);

    // Action 2: the folder is counted; a child without host stops the loop
    // with the message, and the children themselves are not counted.
    _conprofile *folder = Child(tree.root, "folder", "");
    folder->connectaction = 2;
    _conprofile *blank = Child(folder, "blank", "", Protocols::SSH);
    EXPECT_FALSE(form.ConnectProfile(folder, tree.root, false));
    EXPECT_EQ(folder->connectcount, 1u);
    EXPECT_EQ(blank->connectcount, 0u);
    // Exactly one box so far, so the empty folder before was refused without a word. ASSERT,
    // because the next line reads the first entry.
    ASSERT_EQ(answerer.captions.size(), 1);
    EXPECT_EQ(answerer.captions[0], QStringLiteral("No host name - Corvantel"));

    // With no jump-list update the profile is not counted.
    EXPECT_FALSE(form.ConnectProfile(folder, tree.root, true));
    EXPECT_EQ(folder->connectcount, 1u);

    // An unknown action.
    _conprofile *odd = Child(tree.root, "odd", "host");
    // This profile has a host, so the refusal comes from the action and not from a missing name.
    odd->connectaction = 7;
    EXPECT_FALSE(form.ConnectProfile(odd, tree.root, false));
    // The newest caption is taken, since the uncounted call before may have added one of its own.
    EXPECT_EQ(answerer.captions.last(), QStringLiteral("Internal Error - Corvantel"));
}

TEST(ConnectProfileTest, ScpBranchesGoToTheScpUnits)
{
    TMainForm form;
    cvtest::ModalAnswerer answerer(cvtest::ModalAnswerer::Click(QMessageBox::Ok));
    ProfileTree tree(NewProfile(true));
    _conprofile *scp = Child(tree.root, "scp", "host", Protocols::SCP);
    _conprofile *transfer = Child(tree.root, "transfer", "host", Protocols::SCPTransfer);
    _conprofile *ssh = Child(tree.root, "ssh", "host", Protocols::SSH);
    EXPECT_FALSE(form.ConnectProfileNow(scp, false, 0, QString(), QString()));
    // A transfer without the SCP engine is simply not queued.
    EXPECT_FALSE(form.ConnectProfileNow(transfer, false, 1, QStringLiteral("/tmp"), QStringLiteral("/a")));
    EXPECT_FALSE(form.ConnectProfileNow(ssh, true, 0, QString(), QString()));
    // Without the file manager unit nothing opens, and nothing is said.
    EXPECT_TRUE(answerer.captions.isEmpty());

    // With the SCP units in place, the copy goes to them.
    int opened = 0;
    // The hook receives a copy and owns it, so it must free it; the original stays in the tree.
    TMainForm::GetHooks().OpenSCPForm = [&](TMainForm *, _conprofile *copy) {
        ++opened;
        EXPECT_EQ(copy->host, QStringLiteral("host"));
        FreeProfiles(copy);
    };
    EXPECT_TRUE(form.ConnectProfileNow(ssh, true, 0, QString(), QString()));
    // The hooks are reached through the class, not one window, and this one refers to a local
    // counter; left in place, it would outlive that counter.
    TMainForm::GetHooks().OpenSCPForm = nullptr;
    EXPECT_EQ(opened, 1);
}

// The scheme is found by its Tag, not its section number, and the first match wins: tag 5 gives
// 0x123456 from scheme 0, not 0x777777 from scheme 2. A stored -1 and an unknown tag both give 0.
TEST(ConnectProfileTest, SchemeBackgroundByTag)
{
    platform::RegistryIniFile ini(Product);
    ini.EraseSection(QStringLiteral("ColourSchemes"));
    ini.WriteInteger(QStringLiteral("ColourSchemes"), QStringLiteral("NumSchemes"), 3);
    ini.WriteInteger(QStringLiteral("ColourScheme0"), QStringLiteral("Tag"), 5);
    ini.WriteInteger(QStringLiteral("ColourScheme0"), QStringLiteral("Val0"), 0x123456);
    ini.WriteInteger(QStringLiteral("ColourScheme1"), QStringLiteral("Tag"), 6);
    ini.WriteInteger(QStringLiteral("ColourScheme1"), QStringLiteral("Val0"), -1);
    ini.WriteInteger(QStringLiteral("ColourScheme2"), QStringLiteral("Tag"), 5); // a later duplicate
    ini.WriteInteger(QStringLiteral("ColourScheme2"), QStringLiteral("Val0"), 0x777777);
    EXPECT_EQ(ColourSchemeBackground(5), 0x123456u);
    EXPECT_EQ(ColourSchemeBackground(6), 0u);
    EXPECT_EQ(ColourSchemeBackground(9), 0u);
    // Only the section with the count goes. ColourScheme0 still holds tag 5 but is no longer
    // looked at.
    ini.EraseSection(QStringLiteral("ColourSchemes"));
    EXPECT_EQ(ColourSchemeBackground(5), 0u); // no schemes counted
}

TEST(ConnectProfileTest, NewInstanceArgumentsNeverCarryThePassword)
{
    ProfileTree tree(NewProfile(true));
    _conprofile *stored = Child(tree.root, "stored", "host");
    // Above 2147483647, so an id printed as a signed 32-bit number would come out negative.
    stored->id = 4000000001u;
    EXPECT_EQ(NewInstanceArgument(stored, false), QStringLiteral("profnum://4000000001"));
    EXPECT_EQ(NewInstanceArgument(stored, true), QStringLiteral("scpprofnum://4000000001"));

    _conprofile *quick = Child(tree.root, "quick", "example.org", Protocols::Telnet);
    quick->showhost = 1;
    quick->username = QStringLiteral("joe");
    // Set so that a password slipping into the argument would show in the comparisons below.
    quick->password = QStringLiteral("secret");
    quick->port = 2323;
    quick->flags = ProfileFlag::UTF8 | ProfileFlag::NoSocks;
    quick->terminaltype = 1;
    EXPECT_EQ(NewInstanceArgument(quick, false),
              QStringLiteral("telnet://joe@example.org:2323?utf8?disablesocks?vt100"));
    // With no flags set the options are still spelled out, as noutf8 and nodisablesocks, rather
    // than left off; terminal type 2 becomes xterm where 1 gave vt100.
    quick->protocol = Protocols::SSH;
    quick->flags = 0;
    quick->terminaltype = 2;
    EXPECT_EQ(NewInstanceArgument(quick, false),
              QStringLiteral("ssh://joe@example.org:2323?noutf8?nodisablesocks?xterm"));
    EXPECT_FALSE(NewInstanceArgument(quick, false).contains(QStringLiteral("secret")));
}

TEST(MainFormTest, TerminalFontDialogGivesAFixedPitchFontInPixels)
{
    TMainForm form;
    LogFont font;
    font.height = -14;
    {
        // In its own block, so that this answerer is gone before the accepting one is made.
        cvtest::ModalAnswerer cancel(cvtest::ModalAnswerer::Reject);
        EXPECT_FALSE(form.ChooseTerminalFont(font, &form));
        EXPECT_EQ(font.height, -14); // untouched
    }
    cvtest::ModalAnswerer ok(cvtest::ModalAnswerer::Accept);
    ASSERT_TRUE(form.ChooseTerminalFont(font, &form));
    EXPECT_FALSE(font.Face().isEmpty());
    EXPECT_LT(font.height, 0);
    EXPECT_EQ(font.width, 0);
}
