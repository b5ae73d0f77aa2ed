// The splash window shown at start-up: the product picture with its version.
#pragma once

#include <QWidget>

class QLabel;

class TSplashScreenForm : public QWidget {
    Q_OBJECT
public:
    explicit TSplashScreenForm(QWidget *owner = nullptr);

    void FormCreate();

    QLabel *VersionLabel = nullptr;
    QLabel *MakerLabel = nullptr;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The splash window made at start-up; null once it has closed (it frees
// itself then).
TSplashScreenForm *SplashScreenForm();
void SetSplashScreenForm(TSplashScreenForm *form);

// The version text of the splash window.
QString SplashVersionText();
