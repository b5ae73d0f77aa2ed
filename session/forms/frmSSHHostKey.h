// The host key questions: a key that does not match the known one, and a
// host whose key is not known yet.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

class THostKeyForm : public QDialog {
public:
    // Modal results of the three answers.
    enum : int { DoNotConnect = 100, Connect = 200, ConnectSave = 300 };

    QPushButton *DoNotConnectBtn;
    QPushButton *ConnectBtn;
    QPushButton *ConnectSaveBtn;
    QPushButton *DetailsBtn;
    QWidget *DetailsPanel;
    QLineEdit *HostnameEdit;
    QLineEdit *KeyTypeEdit;
    QLineEdit *KeyLengthEdit;
    QLineEdit *MD5KeyFingerprintEdit;
    QLineEdit *SHA256KeyFingerprintEdit;

    void FormShow();
    // Grows the form to its buttons' captions and to the details' labels
    // and texts: a fingerprint that is cut cannot be compared.
    void FitToText();
    void DetailsBtnClick();
    void DetailsBtnExit();
    void DoNotConnectBtnExit();
    void DoNotConnectBtnClick();
    void ConnectBtnClick();
    void ConnectSaveBtnClick();

protected:
    THostKeyForm(const QString &caption, int width, int height, const QString &detailsCaption, int buttonTop,
                 QWidget *parent);
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void reject() override;

private:
    QString detailsCaption;
};

class TSSHMismatchedHostForm : public THostKeyForm {
public:
    explicit TSSHMismatchedHostForm(QWidget *parent = nullptr);
    QLabel *KeyMismatchLabel;
    QLabel *DoNotConnectLabel;
};

class TSSHUnknownHostForm : public THostKeyForm {
public:
    explicit TSSHUnknownHostForm(QWidget *parent = nullptr);
    QLabel *KeyNotFoundLabel;
};
