// The program's dialogs were sized for another system's fonts. With the
// fonts this desktop gives them, a caption or a control's text can need more
// room than that: windows then grow to their texts, never shrink below the
// size they were given.
#pragma once

class QString;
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

// Fits `window` to its texts: its caption, its controls (laid out or placed
// by hand), and its layout's smallest size where the window's size is fixed.
void FitWindowToText(QWidget *window);

// From now on every dialog of the program is fitted to its texts whenever
// it is shown or its caption changes.
void InstallTextFit();
