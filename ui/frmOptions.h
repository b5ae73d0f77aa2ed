// The options dialog: the application-wide options and the global flag
// word, in four pages. Made once at start-up and only shown and hidden
// afterwards; its controls are filled from the options at every showing and
// written back only by OK.
#pragma once

#include "ui/frmOptionsLogPathtip.h"

#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class TMainForm;

class TGlobalOptionsFrm : public QDialog {
    Q_OBJECT
public:
    explicit TGlobalOptionsFrm(TMainForm *owner);
    ~TGlobalOptionsFrm() override;

    // The main window shows the options' background picture.
    void LoadBackgroundImage();
    // The controls from the options in effect.
    void LoadControls();
    // What "&Restore defaults" does: the default options into the controls;
    // nothing takes effect before OK.
    void RestoreDefaultsClick();
    // OK: false when a field keeps the dialog open.
    bool Apply();
    void LogDirBrowseBtnClick();

    // Replaceable for tests: the folder picker (empty: cancelled) and the
    // message boxes.
    std::function<QString(const QString &startFolder)> ChooseFolder;
    std::function<void(const QString &text, const QString &caption)> Warn;

    // Controls, by their names.
    QTabWidget *Pages;
    QCheckBox *DisableAutoUpdateCheck, *DisableSplashScreenCheck, *EmulateSDICheck, *OpenProfilesCheck,
        *ConfirmQuitCheck, *AddClockToWSBarCheck, *MinToSystrayCheck, *DisableMMBPasteCheck, *AddCRLFCheck,
        *CopyOnReleaseCheck, *DetectLinebreakCheck, *MoveScrollbarCheck, *FileOverwriteCheck,
        *DisableCCMessageCheck, *AutoCloseSessionCheck, *LogNoCRsCheck;
    QLineEdit *BackgroundImageEdit, *ScrollBackAmountEdit, *LogFilenameEdit, *LogExampleEdit, *SOCKSHostEdit,
        *SOCKSPortEdit, *SOCKSUsernameEdit, *SOCKSPasswordEdit;
    QPushButton *BackgroundImageBrowseBtn, *LogDirBrowseBtn, *RestoreDefaultsBtn;
    QLabel *MemUseLabel;
    QComboBox *ProxyTypeCombo;
    TLogPathHelpForm *LogPathTip() const { return tip; }

protected:
    void showEvent(QShowEvent *event) override;
    void done(int result) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;

private:
    struct Values;
    void FillControls(const Values &values);
    void ProxyTypeChanged();
    void ScrollBackChanged();
    void HideTip();

    TMainForm *main;
    QPointer<TLogPathHelpForm> tip;
    QList<QLabel *> proxyLabels; // server, port, user name, password
};

// Made at start-up, lives as long as the program.
extern TGlobalOptionsFrm *GlobalOptionsFrm;
