// Text that comes from outside the program (what a server sends: its
// messages, banners, prompts, file names and error lines; host and user
// names; the titles a host sets; profiles read from a file) is shown as it
// stands. A label left to guess, and every tooltip, would read text that
// looks like markup as markup: a heading, a link, a picture read from the
// local disk, at any size. And however long such a text is, the window that
// shows it stays inside the work area: a line is cut with an ellipsis (the
// whole of it in its tooltip), a text the user has to read whole scrolls.
#pragma once

#include <QFont>
#include <QSize>
#include <QString>
#include <QTextEdit>

class QFontMetrics;
class QLabel;
class QWidget;

// Shows `text` in `label` as it stands.
void SetPlainText(QLabel *label, const QString &text);

// Shows `text` on one line of `label` as it stands, cut in the middle with
// an ellipsis where it is wider than `width` pixels (by default half the
// work area); a cut text's whole is the label's tooltip.
void SetPlainLine(QLabel *label, const QString &text, int width = -1);

// `text` as a tooltip shows it as it stands: escaped where the tooltip
// would take it for markup, its lines kept, a word too long for a line
// broken, and a text too long to show in a tooltip cut with an ellipsis.
// Empty for an empty text (no tooltip).
QString PlainToolTip(const QString &text);
void SetPlainToolTip(QWidget *widget, const QString &text);

// `text` with a place to break (drawn as nothing) in each word wider than
// `width` pixels, so that a wrapping label can show it within that width.
QString BreakLongWords(const QString &text, const QFontMetrics &metrics, int width);

// The room a window may take on the screen it shows on (that of `near`, or
// the primary screen): the work area less the window manager's frame.
QSize WindowRoom(const QWidget *near);

// A read-only view of a text that the user has to be able to read whole (a
// banner, a server's reason): the text as it stands, wrapped at its width
// (a word too long for a line broken anywhere), as tall as the text up to
// its maximum height, and scrolling beyond it. It looks like a label and
// takes no focus from the keyboard; the mouse can select and copy from it.
class PlainTextView : public QTextEdit {
public:
    explicit PlainTextView(QWidget *parent = nullptr);

    void SetText(const QString &text);
    // The text as it was given.
    QString text() const { return whole; }

    // The height the whole text takes in a view `width` wide.
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }
    // As wide as its longest line up to `preferredWidth`, as tall as the
    // text then needs up to the maximum height.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    void SetPreferredWidth(int width);

    // The view's height is the whole text's at its width (at most
    // `most`): resizes it and tells by how much it grew.
    int FitHeight(int most);

private:
    QString whole;
    int preferredWidth = 400;
    // The last measures of the text.
    mutable int measuredWidth = -1, measuredHeight = 0, idealWidth = -1;
    mutable QFont measuredFont, idealFont;
};
