// The About box: the program's version, its maker and the credits.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget *owner = nullptr);

    void FormCreate();
    void OKBtnClick();
    void URLLabelClick();
    void CorvyImageClick();
    void DiscTextImageClick();

    QLabel *VersionLabel = nullptr;
    QLabel *CopyrightLabel = nullptr;
    QLabel *VisitWebsiteLabel = nullptr;
    QLabel *URLLabel = nullptr;
    QLabel *CorvyImage = nullptr;
    QLabel *DiscTextImage = nullptr;
    QPushButton *OKBtn = nullptr;

    // The maker's addresses.
    static constexpr const char *WebsiteAddress = "https://www.velmoraworks.com/corvantel/";
    static constexpr const char *ProductPageAddress = "https://www.velmoraworks.com/corvantel/";
    static constexpr const char *HomePageAddress = "https://www.velmoraworks.com/";

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

// The version line of the About box.
QString AboutVersionText();
