// The buttons every small settings dialog has.
#pragma once

#include <QString>

class QDialog;
class QHBoxLayout;
class QPushButton;
class QWidget;

// A push button that is never the default by being focused.
QPushButton *NamedButton(QWidget *parent, const char *name, const QString &caption);

// "OK" (the default button, objectName "OKBtn") and "Cancel" ("CancelBtn",
// which rejects the dialog), right-aligned. What OK does is the caller's.
QHBoxLayout *OkCancelRow(QDialog *dialog, QPushButton *&ok, QPushButton *&cancel);
