// Opening files and addresses with the desktop's own programs, and saying
// why that cannot work when the desktop has nothing to open them with: the
// desktop's opener fails on its own, after the program has handed over.
#pragma once

#include <QString>

class QUrl;

// Empty when the desktop has a program for the file or address; otherwise
// the reason, as a sentence for the user.
QString DesktopOpenProblem(const QUrl &url);
// Hands the file or address to the desktop; false with `why` set when it
// cannot be opened.
bool OpenWithDesktop(const QUrl &url, QString &why);
