// The program's dialogs were sized for another system's fonts. With the
// fonts this desktop gives them, a caption or a control's text can need more
// room than that: windows then grow to their texts, never shrink below the
// size they were given.
#pragma once

class QLineEdit;
class QMessageBox;
class QString;
class QTreeView;
class QWidget;

// The width a window needs for `caption` in its title bar: the text in the
// desktop's title font, with room for the frame's icon and buttons.
int CaptionWidth(const QString &caption);

// Makes `window` at least `width` wide. A window that cannot be resized stays
// so at its new width; on a form whose controls sit at fixed places, those
// at its right edge move along and those across it stretch.
void GrowWindowWidth(QWidget *window, int width);

// On a form whose controls sit at fixed places, widens each label and
// button narrower than its text, moves the controls to its right along and
// grows what holds it, up to the form itself.
void GrowControlsToText(QWidget *form);

// The width `edit` needs to show its whole text without scrolling it.
int EditWidthForText(const QLineEdit *edit);

// Fits `window` to its texts: its caption, its controls (laid out or placed
// by hand), and its layout's smallest size where the window's size is fixed.
void FitWindowToText(QWidget *window);

// Widens each column of `view` that is narrower than its title or than a
// text it shows, up to the screen's width; columns never narrow here.
void FitColumnsToText(QTreeView *view);

// Fits `view`'s columns now and again whenever its rows come or change.
void KeepColumnsFitted(QTreeView *view);

// Lets `column` of `view` take the width that the other columns leave free
// in the view (a maximised window's), and give it back when the view
// narrows; it never gets narrower than the width it was last given by
// hand or by the program.
void GiveFreeWidthTo(QTreeView *view, int column);

// The width `column` of `view` was last given, before any free width that
// GiveFreeWidthTo added: the width to store for the next start.
int OwnColumnWidth(QTreeView *view, int column);

// Keeps `box` showing its whole text whenever it sizes itself (as it is
// shown, when its layout or its caption changes): the text as it stands,
// wrapped at about half the work area at most, a word too long for a line
// (a path) broken inside, the box as tall as the text needs and, as far as
// that width allows, as wide as its caption.
void KeepMessageBoxFitted(QMessageBox *box);

// From now on every dialog of the program is fitted to its texts whenever
// it is shown or its caption changes, and every message box is kept fitted.
void InstallTextFit();
