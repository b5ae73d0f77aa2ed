// The modal "Set terminal width - Corvantel" dialog: the terminal follows
// the window's width, or keeps a fixed number of columns.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

class TSetTerminalWidthForm : public QDialog {
    Q_OBJECT
public:
    static constexpr int MinColumns = 1;
    static constexpr int MaxColumns = 999;

    explicit TSetTerminalWidthForm(QWidget *owner = nullptr);

    // The dialog kept for the whole program (made on first use).
    static TSetTerminalWidthForm *Instance();

    // Shows the dialog for a window's current choice; true on OK, with the
    // choice made (columns only counts with useFixed; 0 with useFixed means
    // no count was given, and nothing is to change).
    bool Ask(QWidget *over, bool &useFixed, int &columns);

    // The edit's number (0 when empty).
    int Columns() const;

    QLabel *HeadingLabel;
    QRadioButton *WinWidthRadio;
    QRadioButton *OtherRadio;
    QLineEdit *ColumnsEdit;
    QLabel *ColumnsLabel;
    QLabel *WarningLabel;
    QPushButton *OkBtn;
    QPushButton *CancelBtn;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void UpdateState();
};
