// "SSH Algorithm preferences": edits the process-wide SSHOptions in place.
#pragma once

#include <QDialog>

class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTabWidget;
class SSHOptions;

class TSSHOptionsForm : public QDialog {
    Q_OBJECT
public:
    // A null options pointer selects the shared SSHOptions instance.
    explicit TSSHOptionsForm(QWidget *parent = nullptr, SSHOptions *options = nullptr);

    // One page: a check list over one preference list of SSHOptions.
    struct Page {
        QListWidget *list = nullptr;
        QPushButton *up = nullptr;
        QPushButton *down = nullptr;
        // These three arrays belong to SSHOptions and are indexed by algorithm, not by row;
        // position[a] is the place of algorithm a in the order of preference.
        const char *const *names = nullptr;
        int32_t *position = nullptr;
        uint8_t *enabled = nullptr;
        int count = 0;
        int bound = 0; // positions scanned when filling
    };

    // The page numbers follow the order in which the constructor builds the tabs.
    QListWidget *SSH1CiphersList() const { return pages[0].list; }
    QListWidget *SSH2CiphersList() const { return pages[1].list; }
    QListWidget *SSH2PubKeyList() const { return pages[2].list; }
    QListWidget *SSH2MACsList() const { return pages[3].list; }
    // The page must be 0 to 3; it is not checked.
    QPushButton *MoveUpButton(int page) const { return pages[page].up; }
    QPushButton *MoveDownButton(int page) const { return pages[page].down; }
    QPushButton *RestoreDefaultsButton() const { return restoreButton; }
    QTabWidget *Tabs() const { return tabs; }

    void FormShow();
    // Selecting an item, moving it, and checking it.
    void ListClick(int page);
    // The buttons pass -1 for up and +1 for down; a target outside the list is ignored.
    void Move(int page, int delta);
    void ListClickCheck(int page, QListWidgetItem *item);
    void RestoreDefaultsClick();

protected:
    void showEvent(QShowEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    // Saves or reloads the options before closing.
    void done(int result) override;

private:
    void FillList(int page);
    void UpdateButtons(int page);
    int AlgorithmAt(const Page &p, int position) const;

    // Not owned, and the pages point into it, so it must outlive the form.
    SSHOptions *options;
    Page pages[4];
    QTabWidget *tabs = nullptr;
    QPushButton *restoreButton = nullptr;
};
