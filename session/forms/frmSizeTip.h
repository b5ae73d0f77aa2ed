// The size tip: a small borderless window that shows the terminal's
// columns and rows while its session window is being sized.
#pragma once

#include <QWidget>

class QLabel;

class TSizeShowForm : public QWidget {
    Q_OBJECT
public:
    // owner: the session window being sized.
    explicit TSizeShowForm(QWidget *owner);
    void SetSize(int columns, int rows);
    QLabel *SizeLabel;
};
