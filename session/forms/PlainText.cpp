#include "session/forms/PlainText.h"

#include "session/forms/WindowPlace.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// A place where a line may break, drawn as nothing.
constexpr char16_t BreakHere = 0x200B;

// The most of a text a tooltip shows: it cannot scroll, and a screenful of
// text is more than anyone reads there.
constexpr qsizetype ToolTipMost = 2000;

// Where a word is best broken: after these, as after the path separator
// that lines break after anyway.
bool BreaksAfter(QChar c)
{
    return c == u'/' || c == u'\\' || c == u'_' || c == u'.' || c == u'-' || c == u',' || c == u':' ||
           c == u';' || c == u'=' || c == u'&' || c == u'?';
}

// `word` with places to break so that no piece of it is wider than `width`:
// after the last separator that keeps the piece inside, else before the
// character that would overflow it.
QString BreakWord(const QString &word, const QFontMetrics &metrics, int width)
{
    QString out;
    QString piece;
    int pieceWidth = 0;
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, word);
    for (qsizetype from = 0; from < word.size();) {
        qsizetype to = characters.toNextBoundary();
        if (to <= from)
            to = word.size();
        const QString character = word.mid(from, to - from);
        from = to;
        // Summed: measuring the whole piece again for every character
        // takes as long as the word squared.
        const int advance = metrics.horizontalAdvance(character);
        if (!piece.isEmpty() && pieceWidth + advance > width) {
            qsizetype cut = piece.size();
            for (qsizetype i = piece.size() - 1; i > 0; --i)
                if (BreaksAfter(piece.at(i - 1))) {
                    cut = i;
                    break;
                }
            out += piece.left(cut);
            out += QChar(BreakHere);
            piece.remove(0, cut);
            pieceWidth = metrics.horizontalAdvance(piece);
        }
        piece += character;
        pieceWidth += advance;
    }
    return out + piece;
}

QScreen *ScreenNear(const QWidget *near)
{
    for (const QWidget *w = near; w; w = w->parentWidget())
        if (w->isVisible() || w->isWindow()) {
            if (QScreen *screen = w->screen())
                return screen;
            break;
        }
    return QGuiApplication::primaryScreen();
}

} // namespace

void SetPlainText(QLabel *label, const QString &text)
{
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

void SetPlainLine(QLabel *label, const QString &text, int width)
{
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    if (width < 0) {
        const QScreen *screen = ScreenNear(label);
        width = screen ? screen->availableGeometry().width() / 2 : 640;
    }
    const QFontMetrics metrics = label->fontMetrics();
    const QString shown =
        metrics.horizontalAdvance(text) > width ? metrics.elidedText(text, Qt::ElideMiddle, width) : text;
    label->setText(shown);
    SetPlainToolTip(label, shown == text ? QString() : text);
}

QString PlainToolTip(const QString &text)
{
    if (text.isEmpty())
        return QString();
    QString cut = text.size() > ToolTipMost ? text.left(ToolTipMost) + QChar(0x2026) : text;
    // A tooltip wraps its lines at word boundaries only: a word too long for
    // about half the screen gets places to break.
    const QScreen *screen = QGuiApplication::primaryScreen();
    const int width = screen ? screen->availableGeometry().width() / 2 : 640;
    cut = BreakLongWords(cut, QFontMetrics(QGuiApplication::font()), width);
    // A tooltip takes for markup what this test does; anything else it
    // shows as it stands. Markup is given as markup that stands for the text
    // (a paragraph of it), which the tooltip shows as the text itself.
    return Qt::mightBeRichText(cut) ? Qt::convertFromPlainText(cut, Qt::WhiteSpaceNormal) : cut;
}

void SetPlainToolTip(QWidget *widget, const QString &text)
{
    const QString tip = PlainToolTip(text);
    if (widget->toolTip() != tip)
        widget->setToolTip(tip);
}

QString BreakLongWords(const QString &text, const QFontMetrics &metrics, int width)
{
    if (width <= 0)
        return text;
    QString out;
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype end = i;
        while (end < text.size() && !text.at(end).isSpace())
            ++end;
        const QString word = text.mid(i, end - i);
        // Not measured whole when it cannot fit anyway: a word of many
        // thousands of characters is common in what a hostile server sends.
        const bool wide = word.size() * metrics.maxWidth() > width && metrics.horizontalAdvance(word) > width;
        out += wide ? BreakWord(word, metrics, width) : word;
        while (end < text.size() && text.at(end).isSpace())
            out += text.at(end++);
        i = end;
    }
    return out;
}

QSize WindowRoom(const QWidget *near)
{
    const QScreen *screen = ScreenNear(near);
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QMargins frame = FrameMarginsOf(near ? near->window() : nullptr);
    return {std::max(0, area.width() - frame.left() - frame.right()),
            std::max(0, area.height() - frame.top() - frame.bottom())};
}

// ---------------------------------------------------------------- PlainTextView

PlainTextView::PlainTextView(QWidget *parent) : QTextEdit(parent)
{
    setReadOnly(true);
    setAcceptRichText(false);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFocusPolicy(Qt::ClickFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    document()->setDocumentMargin(0);
    // The dialog's own background, as a label has.
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void PlainTextView::SetText(const QString &text)
{
    whole = text;
    measuredWidth = idealWidth = -1;
    setPlainText(text);
    updateGeometry();
}

void PlainTextView::SetPreferredWidth(int width)
{
    preferredWidth = width;
    updateGeometry();
}

int PlainTextView::heightForWidth(int width) const
{
    if (width == measuredWidth && measuredFont == font())
        return measuredHeight;
    // Measured on a copy: the view's own document keeps its layout.
    QTextDocument measure;
    measure.setDefaultFont(font());
    measure.setDocumentMargin(0);
    QTextOption option = measure.defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    measure.setDefaultTextOption(option);
    measure.setPlainText(whole);
    const int frame = 2 * frameWidth();
    measure.setTextWidth(std::max(1, width - frame));
    measuredWidth = width;
    measuredFont = font();
    measuredHeight = int(std::ceil(measure.size().height())) + frame;
    return measuredHeight;
}

QSize PlainTextView::sizeHint() const
{
    if (idealFont != font() || idealWidth < 0) {
        QTextDocument measure;
        measure.setDefaultFont(font());
        measure.setDocumentMargin(0);
        measure.setPlainText(whole);
        idealWidth = int(std::ceil(measure.idealWidth()));
        idealFont = font();
    }
    const int frame = 2 * frameWidth();
    // A little more than the longest line: the width is rounded.
    const int width = std::min(idealWidth + 2 + frame, preferredWidth);
    return {width, std::min(heightForWidth(width), maximumHeight())};
}

QSize PlainTextView::minimumSizeHint() const
{
    return {std::min(preferredWidth, 100), std::min(fontMetrics().height() + 2 * frameWidth(), maximumHeight())};
}

int PlainTextView::FitHeight(int most)
{
    const int old = height();
    const int wanted = std::min(heightForWidth(width()), most);
    resize(width(), wanted);
    return wanted - old;
}
