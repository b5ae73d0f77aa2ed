// The modeless "Find text - Corvantel" window, one for the program, and the
// session window's search step that it drives.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class TermSelection;

// One search as the find window asks for it.
struct FindRequest {
    QString text;
    bool incremental = false;
    bool down = true;
    bool wholeWords = false;
    bool matchCase = false;
};

// The last search of a session window (repeated by Find Next).
struct SessionSearch {
    QString text;
    bool matchCase = false;
    bool wholeWords = false;
    bool down = true;
};

// What the find window searches: the session window it was opened from.
class FindTarget {
public:
    virtual ~FindTarget() = default;
    virtual void DoFind(bool findNext, const FindRequest &request) = 0;
};

class TFindForm : public QDialog {
    Q_OBJECT
public:
    // The one find window; made on first use when create is set (else null
    // until then). It lives until the program ends.
    static TFindForm *Instance(bool create);

    // Shows the window searching `target`, whose QObject is `window` (the
    // search stops when that window is gone).
    void ShowFor(QObject *window, FindTarget *target);

    bool Incremental() const;
    void ShowWrapped(bool on);
    void ShowNotFound(bool on);
    void SetLongForm(bool on);
    bool IsLongForm() const { return moreShown; }

    // Message boxes go through here so that they can be watched.
    std::function<void(const QString &text, const QString &caption, bool error)> messageBox;

    // Controls.
    QLabel *ToFindLabel;
    QLineEdit *ToFindEdit;
    QPushButton *FindBtn;
    QPushButton *CancelBtn;
    QPushButton *MoreLessBtn;
    QGroupBox *UpDownRadioGroup;
    QRadioButton *UpRadio;
    QRadioButton *DownRadio;
    QGroupBox *MorePanel;
    QCheckBox *MatchCaseCheck;
    QCheckBox *WholeWordsCheck;
    QCheckBox *IncrementalCheck;
    QLabel *WrappedLabel;
    QLabel *NotFoundLabel;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    TFindForm();
    void FindBtnClick();
    void ToFindEditChange();
    FindRequest Request() const;
    FindTarget *Target() const { return targetWindow ? target : nullptr; }

    bool moreShown = false;
    QPointer<QObject> targetWindow;
    FindTarget *target = nullptr;
};

// The session window's search (DoFind): remembers the search in `last`,
// searches the emulator, reports a miss (in the find window when
// incremental, else in a message box) and a wrap. Returns 0 found, 1 not
// found, 2 found after wrapping. With copy-on-select set, a hit is copied.
int FindInTerminal(TermSelection &selection, SessionSearch &last, bool findNext, const FindRequest &request,
                   uint8_t modifiers,
                   const std::function<void(const QString &text, const QString &caption)> &notFoundBox = {});

// The session window's FindText: Find Next repeats the window's last search
// with the find window's Incremental state; Find fills the find window from
// the last search and shows it for this window.
void OpenFindText(bool findNext, QObject *window, FindTarget *target, const SessionSearch &last);
