#include "ui/frmAbout.h"

#include "core/Program.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The mascot and the upright lettering are drawn, so that the box needs no
// picture files.
QPixmap MascotPicture()
{
    QPixmap pixmap(50, 50);
    pixmap.fill(QColor(0x1d, 0x3a, 0x5f));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0xf0, 0xb4, 0x29));
    p.setPen(Qt::NoPen);
    // The circle is centred: 8 pixels of margin, 34 of circle and 8 more make up the picture's 50.
    p.drawEllipse(QRect(8, 8, 34, 34));
    // Text is drawn with the pen, so the NoPen that left the circle without an outline must be
    // replaced first, or the letter would not appear. The pen has the background's colour, which
    // makes the letter look cut out of the circle.
    p.setPen(QPen(QColor(0x1d, 0x3a, 0x5f), 3));
    p.drawText(QRect(8, 8, 34, 34), Qt::AlignCenter, QStringLiteral("C"));
    return pixmap;
}

QPixmap LetteringPicture()
{
    QPixmap pixmap(50, 250);
    pixmap.fill(QColor(0x1d, 0x3a, 0x5f));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(Qt::white);
    QFont font(QStringLiteral("Tahoma"), 20, QFont::Bold);
    p.setFont(font);
    // Moving the origin before turning keeps (35, 240) a point of the picture itself. After the
    // turn the text's x axis runs upwards, so a point 100 along the text lands at (35, 140). In
    // the opposite order the text would start at (240, -35), outside the picture.
    p.translate(35, 240);
    p.rotate(-90);
    p.drawText(0, 0, QString::fromLatin1(ProductName));
    return pixmap;
}

QFrame *LoweredPanel(QWidget *parent, QLabel *content)
{
    auto *panel = new QFrame(parent);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    auto *layout = new QHBoxLayout(panel);
    layout->setContentsMargins(1, 1, 1, 1);
    // Adding the label to this layout makes the panel its parent instead of the dialog. An event
    // filter installed on the label before that stays in force.
    layout->addWidget(content);
    return panel;
}

QLabel *BoldLabel(const QString &text, QWidget *parent, Qt::Alignment alignment = Qt::AlignLeft)
{
    auto *label = new QLabel(text, parent);
    // Starts from the font the label inherits from its parent, so the weight changes while face
    // and size follow the dialog.
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    label->setAlignment(alignment | Qt::AlignVCenter);
    return label;
}

} // namespace

QString AboutVersionText()
{
    // One arg call puts in all three values, so a percent sign inside one of them is not taken for
    // the marker of the next.
    return QStringLiteral("%1 %2 (%3)")
        .arg(QString::fromLatin1(ProductName), QString::fromLatin1(ProductVersion), QString::fromLatin1(ProductDate));
}

TAboutBox::TAboutBox(QWidget *owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("About - Corvantel"));
    // setWindowFlags replaces the whole set, so Qt::Dialog has to be named again along with the
    // title bar parts that are wanted.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    setFixedSize(325, 370);

    CorvyImage = new QLabel(this);
    CorvyImage->setPixmap(MascotPicture());
    CorvyImage->setFixedSize(50, 50);
    DiscTextImage = new QLabel(this);
    DiscTextImage->setPixmap(LetteringPicture());
    DiscTextImage->setFixedSize(50, 250);
    for (QLabel *image : {CorvyImage, DiscTextImage}) {
        image->setCursor(Qt::PointingHandCursor);
        image->installEventFilter(this);
    }

    VersionLabel = BoldLabel(QString(), this);
    CopyrightLabel = new QLabel(this);
    VisitWebsiteLabel = new QLabel(QStringLiteral("Visit our website for news, updates and support:"), this);
    VisitWebsiteLabel->setWordWrap(true);
    URLLabel = new QLabel(QString::fromLatin1(WebsiteAddress), this);
    URLLabel->setStyleSheet(QStringLiteral("color: blue; text-decoration: underline;"));
    URLLabel->setCursor(Qt::PointingHandCursor);
    URLLabel->installEventFilter(this);

    auto *credits = new QGridLayout;
    const struct {
        const char *caption;
        const char *people;
    } rows[] = {
        {"Programmer:", "Tomas Velmora"},
        {"Producers:", "Ines Harrow\nMatthew Coyle"},
        {"Documentation:", "Ruth Ambler"},
    };
    int row = 0;
    for (const auto &r : rows) {
        // Top alignment keeps the caption level with the first name where the names take two
        // lines, as in the second row.
        credits->addWidget(BoldLabel(QString::fromLatin1(r.caption), this, Qt::AlignRight), row, 0, Qt::AlignTop);
        credits->addWidget(BoldLabel(QString::fromLatin1(r.people), this), row, 1);
        ++row;
    }
    auto *thanksCaption = BoldLabel(QStringLiteral("Special thanks to..."), this);
    auto *thanks = new QLabel(QStringLiteral("Everyone who tested the betas, sent reports of problems and "
                                             "suggested improvements, and the authors of the libraries "
                                             "Corvantel is built on."),
                              this);
    thanks->setWordWrap(true);

    OKBtn = new QPushButton(QStringLiteral("OK"), this);
    OKBtn->setDefault(true);
    connect(OKBtn, &QPushButton::clicked, this, &TAboutBox::OKBtnClick);

    auto *right = new QVBoxLayout;
    right->addWidget(LoweredPanel(this, CorvyImage), 0, Qt::AlignHCenter);
    right->addWidget(VersionLabel);
    right->addWidget(CopyrightLabel);
    right->addSpacing(6);
    right->addWidget(VisitWebsiteLabel);
    right->addWidget(URLLabel);
    right->addSpacing(6);
    right->addLayout(credits);
    right->addWidget(thanksCaption);
    right->addWidget(thanks);
    right->addStretch(1);
    right->addWidget(OKBtn, 0, Qt::AlignRight);

    auto *layout = new QHBoxLayout(this);
    layout->addWidget(LoweredPanel(this, DiscTextImage), 0, Qt::AlignTop);
    layout->addLayout(right, 1);

    // Has to come after the labels are made, because FormCreate writes to two of them without a
    // null test.
    FormCreate();
}

void TAboutBox::FormCreate()
{
    VersionLabel->setText(AboutVersionText());
    CopyrightLabel->setText(QStringLiteral("Copyright (c) 2003-2016 Velmora Works"));
}

void TAboutBox::OKBtnClick() { done(QDialog::Accepted); }

// Opens what the label shows, so changing the label's text changes the target too; the pictures
// use constants instead.
void TAboutBox::URLLabelClick() { QDesktopServices::openUrl(QUrl(URLLabel->text())); }

void TAboutBox::CorvyImageClick() { QDesktopServices::openUrl(QUrl(QString::fromLatin1(ProductPageAddress))); }

void TAboutBox::DiscTextImageClick() { QDesktopServices::openUrl(QUrl(QString::fromLatin1(HomePageAddress))); }

bool TAboutBox::eventFilter(QObject *watched, QEvent *event)
{
    // The type is tested first because the cast to QMouseEvent holds just for mouse events. A
    // handled release returns true and goes no further; other events reach the base class.
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        if (watched == URLLabel)
            URLLabelClick();
        else if (watched == CorvyImage)
            CorvyImageClick();
        else if (watched == DiscTextImage)
            DiscTextImageClick();
        else
            return QDialog::eventFilter(watched, event);
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
