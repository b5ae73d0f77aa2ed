/*
 * Paints a fixed 115 by 17 tip in tooltip colours and rewrites its one label on each SetSize call,
 * without taking focus from the owner.
 */
#include "session/forms/frmSizeTip.h"

#include <QFont>
#include <QLabel>
#include <QPalette>

TSizeShowForm::TSizeShowForm(QWidget *owner)
    : QWidget(owner, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(115, 17);
    setAutoFillBackground(true);
    QPalette pal = palette();
    // Auto-fill paints with the Window role and the label draws with WindowText, so both take the
    // tooltip colours.
    pal.setColor(QPalette::Window, pal.color(QPalette::ToolTipBase));
    pal.setColor(QPalette::WindowText, pal.color(QPalette::ToolTipText));
    setPalette(pal);
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    setFont(font);
    SizeLabel = new QLabel(this);
    SizeLabel->setTextFormat(Qt::PlainText);
    SizeLabel->setAlignment(Qt::AlignCenter);
    SizeLabel->setGeometry(0, 0, 115, 17);
}

void TSizeShowForm::SetSize(int columns, int rows)
{
    SizeLabel->setText(QString::asprintf("%d x %d", columns, rows));
}
