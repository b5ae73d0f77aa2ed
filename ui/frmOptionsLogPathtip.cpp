/*
 * Draws a small panel inside its parent that lists the codes for the log file name. Showing it
 * starts a one-shot timer of 10 ms, which then activates the window of the widget in refocus and
 * gives that widget the focus, so typing can go on. The owner sets refocus before show().
 */
#include "ui/frmOptionsLogPathtip.h"

#include <QGridLayout>
#include <QLabel>
#include <QTimer>

TLogPathHelpForm::TLogPathHelpForm(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("LogPathHelpForm"));
    setFixedSize(280, 114);
    // Disabled, so it takes neither focus nor clicks; its labels, being children, are disabled
    // with it.
    setEnabled(false);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::ToolTipBase));
    pal.setColor(QPalette::WindowText, pal.color(QPalette::ToolTipText));
    setPalette(pal);
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(6, 4, 6, 4);
    grid->setVerticalSpacing(0);
    const char *left[][2] = {{"%y", "Year"},           {"%m", "Month"},          {"%d", "Day"},
                             {"%p", "My Documents\\Corvantel"}, {"%n", "Per-log number"}, {"%%", "% symbol"}};
    const char *right[][2] = {{"%o", "Hours"}, {"%i", "Minutes"}, {"%e", "Seconds"}, {"%h", "Host name"},
                              {"%r", "Profile name"}};
    // The counts of this loop and the next must match the rows in left and right.
    for (int i = 0; i < 6; ++i) {
        grid->addWidget(new QLabel(QString::fromLatin1(left[i][0]), this), i, 0);
        grid->addWidget(new QLabel(QString::fromLatin1(left[i][1]), this), i, 1);
    }
    for (int i = 0; i < 5; ++i) {
        grid->addWidget(new QLabel(QString::fromLatin1(right[i][0]), this), i, 2);
        grid->addWidget(new QLabel(QString::fromLatin1(right[i][1]), this), i, 3);
    }
    RefocusTimer = new QTimer(this);
    RefocusTimer->setInterval(10);
    RefocusTimer->setSingleShot(true);
    connect(RefocusTimer, &QTimer::timeout, this, [this] {
        // Stays null unless the owner sets it, and the timer then does nothing.
        if (refocus) {
            refocus->window()->activateWindow();
            refocus->setFocus();
        }
    });
}

void TLogPathHelpForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    raise();
    RefocusTimer->start();
}
