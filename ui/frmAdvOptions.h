// The less used settings of one profile: answerback, keepalives, Nagle,
// the log-in banner, Telnet local echo and window sizing, and the terminal
// type string.
#pragma once

#include <QDialog>

struct _conprofile;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

class TAdvOptionsForm : public QDialog {
    Q_OBJECT
public:
    explicit TAdvOptionsForm(QWidget *owner);

    void LoadFromProfile(const _conprofile *profile);
    // Stores the controls into the profile and copies each changed setting
    // to the descendants that held its old value (each judged on its own).
    void SaveToProfile(_conprofile *profile) const;

    // What an answerback equal to this text means: none of the profile's own.
    static constexpr const char *DefaultAnswerback = "Corvantel";

    QLineEdit *AnswerbackEdit = nullptr, *KeepalivesEveryEdit = nullptr, *TerminalTypeCustomEdit = nullptr;
    QRadioButton *KeepalivesDefaultRadio = nullptr, *KeepalivesEveryRadio = nullptr,
                 *KeepalivesDisabledRadio = nullptr, *TerminalTypeDefaultRadio = nullptr,
                 *TerminalTypeCustomRadio = nullptr;
    QCheckBox *DisableNagleCheck = nullptr, *IgnoreBannerCheck = nullptr, *DisableLocalEchoCheck = nullptr,
              *ForceInitialWindowSizeCheck = nullptr;
    QPushButton *OKBtn = nullptr, *CancelBtn = nullptr;
};
