// The one-time offer to import PuTTY's saved sessions, which builds the
// "PuTTY-Import" folder of the profile tree.
#include "support/UiTestSupport.h"

#include "core/Profile.h"
#include "core/Profiles.h"
#include "platform/Registry.h"
#include "protocols/Puttyimport.h"
#include "ui/frmMain.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// Writes two session files into PuTTY's folder, answers Yes to the offer on a new main window,
// then loads the profile tree afresh and checks the folder built from them. The stored
// "AskedAboutPutty" value is deleted first so that the offer starts out as not yet made. Calling
// the offer twice on one form shows that the second call opens no box.
TEST(PuttyImportOffer, OfferedOnceAndFolderBuilt)
{
    const QString sessions = PuttySessionsFolder();
    ASSERT_TRUE(QDir().mkpath(sessions));
    // "%20" is an escaped space: this session has to come back as "first one" below.
    for (const auto &[name, host] : {std::pair{"first%20one", "a.example"}, std::pair{"second", "b.example"}}) {
        QFile f(sessions + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("HostName=") + host + "\nProtocol=ssh\nPortNumber=2200\n");
    }
    platform::Registry::CurrentUser().DeleteValue(platform::ProductKey, "AskedAboutPutty");
    {
        cvtest::ModalAnswerer yes(cvtest::ModalAnswerer::Click(QMessageBox::Yes));
        TMainForm form;
        form.OfferSavedSessionImport();
        EXPECT_EQ(yes.captions, QStringList{"Import PuTTY settings? - Corvantel"});
        cvtest::ModalAnswerer never(cvtest::ModalAnswerer::Click(QMessageBox::Yes));
        form.OfferSavedSessionImport();
        EXPECT_TRUE(never.captions.isEmpty());
    }
    _conprofile *root = LoadProfiles(nullptr);
    ASSERT_NE(root, nullptr);
    _conprofile *folder = FindProfileByName("PuTTY-Import", root);
    ASSERT_NE(folder, nullptr);
    QStringList names;
    for (_conprofile *p = folder->firstchild; p; p = p->nextsibling) {
        names << p->name;
        EXPECT_EQ(p->port, 2200u);
        // An imported profile needs an id of its own, apart from its folder's.
        EXPECT_NE(p->id, folder->id);
    }
    EXPECT_EQ(names.size(), 2);
    EXPECT_TRUE(names.contains("first one"));
    FreeProfiles(root);
    QDir(QDir::homePath() + "/.putty").removeRecursively();
}

} // namespace
