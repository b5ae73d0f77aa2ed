/*
 * Builds a frameless tip window that lists template codes beside their meanings, in one of two
 * variants chosen by a flag. The base constructor filters one shared table twice, for the list
 * that Codes returns and for the label grid, so both hold the same codes in the same order.
 * ShowTip then starts a timer whose handler hands the focus back to the edited field.
 */
#include "ui/frmTemplateHelp.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

TStatusBarHelpForm *StatusBarHelpForm = nullptr;

namespace {

struct Code {
    const char *code;
    const char *label;
    // True for a code that the window title tip leaves out.
    bool statusBarOnly;
};

// Table order is display order. The column heights in the constructor depend on the counts: a 19th
// title code or a 22nd status bar code would open a fourth column pair.
const Code TemplateCodes[] = {
    {"%a", "Date", false},
    {"%c", "Connection time", false},
    {"%C", "Connection date", false},
    {"%d", "Terminal dimensions", false},
    {"%e", "Memory use", false},
    {"%h", "Host name", false},
    {"%i", "Time", false},
    {"%l", "Colour scheme", false},
    {"%m", "Status message", true},
    {"%n", "Profile name", false},
    {"%o", "Session duration", false},
    {"%p", "Host port", false},
    {"%q", "IP address", false},
    {"%r", "Bytes received", false},
    {"%s", "Bytes sent", false},
    {"%t", "Protocol", false},
    {"%u", "Username", false},
    {"%v", "VT100 LEDs", true},
    {"%x", "XTerm title", false},
    {"%%", "% symbol", false},
};

QLabel *PlainLabel(QWidget *parent, const QString &text)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace

TTemplateHelpForm::TTemplateHelpForm(QWidget *owner, QLineEdit *field, const QString &caption, bool statusBar)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      field(field)
{
    setWindowTitle(caption);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    // Disabling the window also disables its child labels, so none of them reacts to mouse or
    // keyboard.
    setEnabled(false);
    // Disabled, it would draw greyed: keep the tip colours.
    QPalette colours = palette();
    // All three groups get the active tip colours, and the labels inherit them from this palette.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        colours.setColor(group, QPalette::Window, colours.color(QPalette::Active, QPalette::ToolTipBase));
        colours.setColor(group, QPalette::WindowText, colours.color(QPalette::Active, QPalette::ToolTipText));
    }
    setPalette(colours);
    setAutoFillBackground(true);

    for (const Code &c : TemplateCodes)
        if (statusBar || !c.statusBarOnly)
            codes << QString::fromLatin1(c.code);
    // Columns of six for the window title's 18 codes; seven, seven and six
    // for the status bar's 20.
    const int perColumn = statusBar ? 7 : 6;
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(1);
    int index = 0;
    for (const Code &c : TemplateCodes) {
        if (!statusBar && c.statusBarOnly)
            continue;
        // Each code takes two grid columns, one for the code and one for its label. In the title
        // tip "%u" has index 15, so 15 / 6 = 2 gives column 4 and 15 % 6 gives row 3.
        const int column = (index / perColumn) * 2;
        const int row = index % perColumn;
        grid->addWidget(PlainLabel(this, QString::fromLatin1(c.code)), row, column);
        grid->addWidget(PlainLabel(this, QString::fromLatin1(c.label)), row, column + 1);
        // Counts only the codes placed, so a skipped one leaves no gap in the grid.
        ++index;
    }
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->addLayout(grid);
    if (statusBar)
        layout->addWidget(
            PlainLabel(this, QStringLiteral("If you leave the status bar text empty, the session will have no status bar")));
    adjustSize();

    RefocusTimer = new QTimer(this);
    RefocusTimer->setInterval(1000);
    connect(RefocusTimer, &QTimer::timeout, this, &TTemplateHelpForm::RefocusTimerTimer);
}

void TTemplateHelpForm::ShowTip()
{
    show();
    // Calling this again while the timer runs restarts the full second.
    RefocusTimer->start();
}

void TTemplateHelpForm::RefocusTimerTimer()
{
    // The timer repeats by default; stopping it first makes this run once per ShowTip, even when
    // the field is gone.
    RefocusTimer->stop();
    if (!field)
        return;
    // The window is activated before the field gets the focus, since a widget receives keyboard
    // input only in the active window.
    if (QWidget *editor = field->window()) {
        editor->raise();
        editor->activateWindow();
    }
    field->setFocus(Qt::OtherFocusReason);
}

void TTemplateHelpForm::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Active, QPalette::ToolTipText));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

TWindowTitleHelpForm::TWindowTitleHelpForm(QWidget *owner, QLineEdit *field)
    : TTemplateHelpForm(owner, field, QStringLiteral("Connection profiles - Corvantel"), false)
{
}

TStatusBarHelpForm::TStatusBarHelpForm(QWidget *owner, QLineEdit *field)
    : TTemplateHelpForm(owner, field, QStringLiteral("Connection Profiles - Corvantel"), true)
{
}

TStatusBarHelpForm::~TStatusBarHelpForm()
{
    // Only the shared instance clears the global pointer; destroying an editor's own tip leaves it
    // alone.
    if (StatusBarHelpForm == this)
        StatusBarHelpForm = nullptr;
}
