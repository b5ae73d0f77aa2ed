#include "ui/ToolsCommands.h"

#include "core/Profile.h"
#include "core/Profiles.h"
#include "core/ProfilesXml.h"
#include "core/Program.h"
#include "protocols/forms/frmKeyManage.h"
#include "session/forms/Interactorgui.h"
#include "ui/frmConnectionProfiles.h"
#include "ui/frmMain.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

XmlFileQuestion &XmlProfilesFileQuestion()
{
    static XmlFileQuestion question = [](QWidget *owner, const QString &title, bool save) -> QString {
        // The dialogs remember their folder for the run; they start in the
        // user's documents (made when missing), else the program's folder.
        static QString folder;
        if (folder.isEmpty()) {
            folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
            if (folder.isEmpty() || !QDir().mkpath(folder))
                folder = ProgramDir;
        }
        const QString filter = QStringLiteral("XML profiles files (*.xml)");
        const QString path = save ? QFileDialog::getSaveFileName(owner, title, folder, filter)
                                  : QFileDialog::getOpenFileName(owner, title, folder, filter);
        if (!path.isEmpty())
            folder = QFileInfo(path).path();
        return path;
    };
    return question;
}

QString AskXmlProfilesFile(QWidget *owner, const QString &title, bool save)
{
    return XmlProfilesFileQuestion() ? XmlProfilesFileQuestion()(owner, title, save) : QString();
}

void ExportProfilesItemClick(TMainForm *form)
{
    const QString path = AskXmlProfilesFile(form, QStringLiteral("Save XML profiles - Corvantel"), true);
    if (path.isEmpty())
        return;
    Interactor *asker = form ? form->GetMainInteractor() : nullptr;
    _conprofile *tree = LoadProfiles(asker);
    if (!tree)
        return; // the load has told the user
    ExportProfilesXml(path, tree, asker);
    FreeProfiles(tree);
}

void ImportProfilesItemClick(TMainForm *form)
{
    const QString path = AskXmlProfilesFile(form, QStringLiteral("Open profiles XML - Corvantel"), false);
    if (path.isEmpty())
        return;
    if (ConnectionProfilesDlg && ConnectionProfilesDlg->isVisible() && ConnectionProfilesDlg->WorkingTree()) {
        ConnectionProfilesDlg->ImportProfiles(path);
        return;
    }
    Interactor *asker = form ? form->GetMainInteractor() : nullptr;
    _conprofile *tree = LoadProfiles(asker);
    if (!tree)
        return;
    ImportProfilesXml(asker, tree, path);
    FreeProfiles(tree);
}

void ManageKeypairsItemClick(TMainForm *form)
{
    if (!KeyManageForm)
        new TKeyManageForm(form);
    KeyManageForm->show();
    KeyManageForm->raise();
    KeyManageForm->activateWindow();
}

void InstallToolsCommands()
{
    TMainForm::Hooks &hooks = TMainForm::GetHooks();
    hooks.ExportProfiles = &ExportProfilesItemClick;
    hooks.ImportProfiles = &ImportProfilesItemClick;
    hooks.ManageKeypairs = &ManageKeypairsItemClick;
    InstallKeyManagerForms();
}
