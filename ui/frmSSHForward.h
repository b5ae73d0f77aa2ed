// The forwarded ports of one profile: the ports forwarded from this
// computer, those forwarded from the remote computer, and X11 and agent
// forwarding. Everything is edited on a copy; only OK changes the profile
// (and the descendants that held its old lists).
#pragma once

#include <QDialog>

#include <cstdint>
#include <vector>

struct _conprofile;
struct portforward;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTableWidget;

// One forwarded port.
class TAddForwardPortForm : public QDialog {
    Q_OBJECT
public:
    explicit TAddForwardPortForm(QWidget *owner);

    // Fills the fields from an entry, and an entry from the fields (its own
    // copies of the texts).
    void Load(const portforward &entry);
    void Save(portforward &entry) const;

    // Checks the ports; the dialog stays open with a warning when one is out
    // of range.
    void OKBtnClick();

    QLineEdit *FromPortEdit = nullptr, *ToPortEdit = nullptr, *ForwardedToHostEdit = nullptr,
              *CommentEdit = nullptr;
    QComboBox *ProtocolCombo = nullptr;
    QPushButton *OKBtn = nullptr, *CancelBtn = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
};

class TSSHForwardForm : public QDialog {
    Q_OBJECT
public:
    // `profile` is the profile editor's selected profile; it is changed only
    // by OK.
    TSSHForwardForm(QWidget *owner, _conprofile *profile);
    ~TSSHForwardForm() override;

    void FillGrids();
    void AddClick(bool remote);
    void EditClick(bool remote);
    void RemoveClick(bool remote);
    void OKBtnClick();

    // The working copy (null until the dialog has been shown).
    const _conprofile *WorkingCopy() const { return work; }

    QTableWidget *LocalForwardPortsGrid = nullptr, *RemoteForwardPortsGrid = nullptr;
    QPushButton *LocalAddBtn = nullptr, *LocalEditBtn = nullptr, *LocalRemoveBtn = nullptr;
    QPushButton *RemoteAddBtn = nullptr, *RemoteEditBtn = nullptr, *RemoteRemoveBtn = nullptr;
    QCheckBox *X11ForwardCheck = nullptr, *AgentForwardCheck = nullptr;
    QPushButton *OKBtn = nullptr, *CancelBtn = nullptr;
    QGroupBox *LocalPanel = nullptr, *RemotePanel = nullptr;
    QSplitter *PanelSplitter = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;

private:
    void FormShow();
    void RememberHeights();
    void FillGrid(QTableWidget *grid, const portforward *list, uint32_t count, QPushButton *edit,
                  QPushButton *remove);
    void SetFlag(uint32_t bit, bool on);
    // The list's entries and the index of the grid's current row (-1: none).
    int CurrentEntry(bool remote, std::vector<portforward> &entries) const;

    _conprofile *profile;
    _conprofile *work = nullptr;
    int localHeight = 0, remoteHeight = 0;
};
