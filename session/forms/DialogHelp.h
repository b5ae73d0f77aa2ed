// The help of a dialog: F1 (on release) and the title bar's help button
// (a click on any control while its help cursor is shown) open the dialog's
// topic in the program's help, through the main window.
#pragma once

#include <QString>

class QDialog;

void InstallDialogHelp(QDialog *dialog, const QString &topic);
