// The main window in the notification area: minimising to it, its menu and
// the bell's balloon. Their operations are the main window's.
#pragma once

#include <QString>

// The balloon text of a bell: plain text, at most 255 characters; escaped
// when the notification service reads markup.
QString BeepNotificationText(const QString &caption, bool serviceReadsMarkup);
