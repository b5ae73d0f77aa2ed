/*
 * Runs the main window's commands that open a dialog of their own. Export and import both get a
 * path through AskXmlProfilesFile, which calls a replaceable question, and an empty path ends the
 * command before any profile is loaded. Each then loads a profile tree, hands it to the XML code
 * and frees it, unless an open profile editor takes the import. The key manager stays open beside
 * the main window, while the algorithm preferences block until closed.
 */
#include "ui/ToolsCommands.h"

#include "core/Profile.h"
#include "core/Profiles.h"
#include "core/ProfilesXml.h"
#include "core/Program.h"
#include "protocols/forms/Sshoptionsform.h"
#include "protocols/forms/frmKeyManage.h"
#include "session/forms/Interactorgui.h"
#include "ui/frmConnectionProfiles.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

XmlFileQuestion &XmlProfilesFileQuestion()
{
    // Returned by reference, so assigning to it replaces the question for the rest of the run.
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
        QString path;
        if (save) {
            // The dialog adds the extension itself, so that its overwrite
            // question asks about the file that will be written.
            QFileDialog dialog(owner, title, folder, filter);
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setDefaultSuffix(QStringLiteral("xml"));
            if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
                path = dialog.selectedFiles().constFirst();
        } else {
            path = QFileDialog::getOpenFileName(owner, title, folder, filter);
        }
        // A cancelled dialog leaves the folder as it was. Export and import share it, so one opens
        // where the other last picked a file.
        if (!path.isEmpty())
            folder = QFileInfo(path).path();
        return path;
    };
    return question;
}

QString AskXmlProfilesFile(QWidget *owner, const QString &title, bool save)
{
    // Calling an empty std::function would throw, so an unset question counts as a cancel.
    QString path = XmlProfilesFileQuestion() ? XmlProfilesFileQuestion()(owner, title, save) : QString();
    // A name typed without an extension gets the one the import dialog
    // looks for.
    if (save && !path.isEmpty() && QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".xml");
    return path;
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
    // The tree belongs to this function and is freed whatever the export's outcome.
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
    // The new pointer is dropped because the constructor is relied on to set KeyManageForm, which
    // the following calls use.
    if (!KeyManageForm)
        new TKeyManageForm(form);
    KeyManageForm->show();
    KeyManageForm->raise();
    KeyManageForm->activateWindow();
}

void ShowSSHAlgorithmPreferences(QWidget *owner)
{
    // topLevelWidgets also lists hidden windows, so a form that was made but not shown is found
    // here.
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *form = qobject_cast<TSSHOptionsForm *>(top)) {
            form->exec();
            return;
        }
    TSSHOptionsForm form(owner);
    form.exec();
}
