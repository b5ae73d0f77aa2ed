// The SCP transfer queue window: the engine's send and receive queues as
// two lists with progress, time and rate, the buttons that cancel, restart,
// reorder, open and tidy up transfers, and the two limits. At most one
// exists; it holds no transfer data: every row is read from the engine when
// the list asks for it.
#pragma once

#include "scp/Scphandler.h"

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QWidget>

#include <algorithm>
#include <functional>

class QLineEdit;
class QMenu;
class QPushButton;
class QStatusBar;
class QTabWidget;
class QTimer;
class QToolButton;
class QTreeView;

// What one row shows in its last three columns.
struct SCPTransferRow {
    QString progress;
    QString time;
    QString transferred;
};
// The texts of a row (send: the Send page's).
SCPTransferRow TransferGridData(const SCPHandler::TransferInfo &info, bool send);
// The percentage a "Progress" text starts with ("45.3% of file 2" -> 45.3);
// 0 when it starts with none.
double ProgressPercent(const QString &progress);
// The filled width of the progress bar in a cell whose inner width is given.
int ProgressFill(int innerWidth, double percent);

// One page's rows: indexes into one of the engine's queues.
class SCPTransferModel : public QAbstractTableModel {
    Q_OBJECT
public:
    SCPTransferModel(SCPHandler *engine, bool send, QObject *parent);
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void SetCount(int count);
    void RefreshRow(int row);
    void RefreshAll();
    int32_t State(int row) const;

    // Roles the delegate reads besides the texts.
    enum { IconRole = Qt::UserRole + 1 };

private:
    SCPHandler *engine;
    bool send;
    int rows = 0;
};

// Draws each cell: icons beside the names, the progress bar with its text
// drawn twice (light over the filled part, dark over the rest).
class SCPTransferDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // What a cell needs for its text as paint draws it: the rows are as
    // tall as the font's lines (descenders and underscores included) inside
    // the progress bar's frame.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// Arrows bound to a limit edit: a position from 0 to 100 that a click moves.
class SCPUpDown : public QWidget {
public:
    explicit SCPUpDown(QWidget *parent);
    int Position() const { return position; }
    void SetPosition(int value) { position = std::clamp(value, 0, 100); }
    // Called with the new position after a click.
    std::function<void(int)> Clicked;
    QToolButton *Up = nullptr, *Down = nullptr;

private:
    void Step(int delta);
    int position = 1;
};

class TSCPTransferForm : public QWidget {
    Q_OBJECT
public:
    explicit TSCPTransferForm(SCPHandler *engine);
    ~TSCPTransferForm() override;

    // Makes the window (an MDI child of the main window when there is one)
    // and shows it; the one that exists is returned as it is.
    static TSCPTransferForm *Create(SCPHandler *engine);
    // The window's frame: the MDI child, or the window itself.
    QWidget *Frame();

    // Called by the engine.
    void SetTransferCount(bool send, int count);
    void RefreshTransfer(bool send, int index);
    void EnableTidyUp(bool send, bool enabled);
    void ShowLastTransfer(bool send);

    // The page's controls.
    struct Page {
        QWidget *page = nullptr;
        QTreeView *grid = nullptr;
        SCPTransferModel *model = nullptr;
        QPushButton *tidyUp = nullptr, *open = nullptr, *cancel = nullptr;
        QToolButton *moveUp = nullptr, *moveDown = nullptr;
    };
    Page &GetPage(bool send) { return send ? sendPage : recvPage; }
    QTabWidget *SCPPage = nullptr;
    QWidget *OptionsPage = nullptr;
    QLineEdit *SimultaneousDownloadsEdit = nullptr, *SimultaneousUploadsEdit = nullptr;
    SCPUpDown *SimultaneousDownloadsUpDown = nullptr, *SimultaneousUploadsUpDown = nullptr;
    QMenu *TransferGridPopup = nullptr;
    QTimer *UpdateTimer = nullptr;
    QStatusBar *StatusBar1 = nullptr;

    // The buttons and menu items.
    void CancelClick(bool send);
    void TidyUpClick(bool send);
    void MoveClick(bool send, int delta);
    void OpenClick(bool send);
    void RestartClick();
    void UpdateButtons(bool send);
    // A limit edit was left; an arrow was clicked.
    void LimitEditLeft(bool send);
    void LimitArrowClicked(bool send, int position);
    int32_t Limit(bool send) const { return send ? maxUploads : maxDownloads; }

protected:
    void closeEvent(QCloseEvent *event) override; // FormClose

private:
    void BuildPage(bool send);
    void FormShow();
    void LoadLayout();
    void SaveLayout();
    void ShowLimits();
    bool ActivePageIsSend() const;

    SCPHandler *engine;
    Page sendPage, recvPage;
    int32_t maxDownloads = 1, maxUploads = 1;
};
extern TSCPTransferForm *SCPTransferForm;
