// The main window's commands that run a small dialog of their own: export
// and import of profiles as XML, the key manager and the algorithm
// preferences.
#pragma once

#include <QString>

#include <functional>

class QWidget;
class TMainForm;

// Asks for an XML profiles file (to save or to open); empty when the user
// cancels. The file dialog by default; tests put in their own question.
using XmlFileQuestion = std::function<QString(QWidget *owner, const QString &title, bool save)>;
XmlFileQuestion &XmlProfilesFileQuestion();
QString AskXmlProfilesFile(QWidget *owner, const QString &title, bool save);

// "E&xport Profiles...": the whole stored tree to a file.
void ExportProfilesItemClick(TMainForm *form);
// "Im&port Profiles...": the file's profiles into the stored tree, or into
// the profile editor's working tree while the editor is open (it stores
// its tree when it closes, which would drop profiles added behind it).
void ImportProfilesItemClick(TMainForm *form);
// "&Manage Keypairs...".
void ManageKeypairsItemClick(TMainForm *form);
// "&SSH Algorithm Preferences...": the dialog made at start-up, or one made
// now when there is none.
void ShowSSHAlgorithmPreferences(QWidget *owner);
