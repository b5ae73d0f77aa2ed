/*
 * Lets the user pick a colour by hue, saturation and value or by red, green and blue. The form
 * holds the colour both ways, as hsv and as rgb; clicks in the square and the strip and the user's
 * changes to the sliders and number boxes end in SetHSV or SetRGB. That setter keeps what it was
 * given, works out the other and calls Show, which sets the controls under the busy flag and has
 * the picking areas repaint from hsv.
 */
#include "session/forms/frmColourSel.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace {

constexpr int Side = 240;

QColor ToQColor(const RGB &c)
{
    return QColor(c.r, c.g, c.b);
}

// A widget that draws itself and reports left-button presses and drags.
class PickArea : public QWidget {
public:
    PickArea(QWidget *parent, int width, std::function<void(QPainter &)> paint, std::function<void(QPoint)> pick)
        : QWidget(parent), paint(std::move(paint)), pick(std::move(pick))
    {
        setFixedSize(width, Side);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        paint(p);
    }
    void mousePressEvent(QMouseEvent *e) override
    {
        if (e->button() == Qt::LeftButton && pick)
            pick(e->position().toPoint());
    }
    // A move event names no button of its own, so the held ones are tested. A drag keeps reporting
    // outside the widget, with points below 0 or past its size, which the form's pick methods
    // clamp.
    void mouseMoveEvent(QMouseEvent *e) override
    {
        if ((e->buttons() & Qt::LeftButton) && pick)
            pick(e->position().toPoint());
    }

private:
    std::function<void(QPainter &)> paint;
    std::function<void(QPoint)> pick;
};

QColor Inverted(const QColor &c)
{
    return QColor(255 - c.red(), 255 - c.green(), 255 - c.blue());
}

} // namespace

// Takes h from 0 to 360 and s and v from 0 to 100; 360 is the same red as 0. The sector says which
// sixth of the colour circle the hue lies in and f how far along it. For 90, 100, 100: h is 1.5,
// sector 1, f 0.5, q 0.5 and p 0, giving 127, 255, 0, since fractions are cut off.
RGB HsvToRgb(const HSV &in)
{
    const double h = (in.h >= 360 ? 0 : in.h) / 60.0;
    const double s = in.s / 100.0;
    const double v = in.v / 100.0;
    const int sector = int(h);
    const double f = h - sector;
    const double p = v * (1 - s);
    const double q = v * (1 - s * f);
    const double t = v * (1 - s * (1 - f));
    double r, g, b;
    switch (sector) {
    case 0: r = v; g = t; b = p; break;
    case 1: r = q; g = v; b = p; break;
    case 2: r = p; g = v; b = t; break;
    case 3: r = p; g = q; b = v; break;
    case 4: r = t; g = p; b = v; break;
    default: r = v; g = p; b = q; break;
    }
    return RGB{int(r * 255), int(g * 255), int(b * 255)};
}

HSV RgbToHsv(const RGB &c)
{
    const int max = std::max({c.r, c.g, c.b});
    const int min = std::min({c.r, c.g, c.b});
    const int d = max - min;
    HSV out;
    out.v = max * 100 / 255;
    out.s = max ? d * 100 / max : 0;
    // A grey has no hue, and d would be a divisor below; h keeps its starting value.
    if (d == 0)
        return out;
    int h;
    if (max == c.r)
        h = 60 * (c.g - c.b);
    else if (max == c.g)
        h = 120 * d + 60 * (c.b - c.r);
    else
        h = 240 * d + 60 * (c.r - c.g);
    // Whole-number rounding, with h still multiplied by d until here. For 255, 0, 128, d is 255
    // and h is -7680, which comes out as -29 and wraps to 331.
    h = ((h + d / 2) * 1000 / d + 500) / 1000;
    if (h < 0)
        h += 360;
    out.h = h;
    return out;
}

TColourSelForm::TColourSelForm(QWidget *owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("Select colour - Corvantel"));
    square = new PickArea(
        this, Side,
        [this](QPainter &p) {
            // Value grows to the right, saturation to the top.
            QImage image(Side, Side, QImage::Format_RGB32);
            for (int y = 0; y < Side; ++y)
                for (int x = 0; x < Side; ++x) {
                    const RGB c = HsvToRgb({hsv.h, 100 - y * 100 / Side, x * 100 / Side});
                    image.setPixel(x, y, qRgb(c.r, c.g, c.b));
                }
            // Lines through the current colour, inverted to stand out. V 100 or S 0 gives 240, one
            // past the image, and that line is left out.
            const int column = hsv.v * Side / 100;
            const int row = (100 - hsv.s) * Side / 100;
            for (int i = 0; i < Side; ++i) {
                if (column < Side)
                    image.setPixel(column, i, Inverted(image.pixelColor(column, i)).rgb());
                if (row < Side)
                    image.setPixel(i, row, Inverted(image.pixelColor(i, row)).rgb());
            }
            p.drawImage(0, 0, image);
        },
        [this](QPoint at) { PickSaturationValue(at.x(), at.y()); });
    strip = new PickArea(
        this, 20,
        [this](QPainter &p) {
            for (int y = 0; y < Side; ++y)
                p.fillRect(0, y, 20, 1, ToQColor(HsvToRgb({360 - y * 360 / Side, 100, 100})));
            // Hue 360 is at the top and 0 at the bottom: 0 gives row 240, which is held to 239 so
            // that the mark stays inside the strip.
            const int row = (360 - hsv.h) * Side / 360;
            const QColor c = ToQColor(HsvToRgb({hsv.h, 100, 100}));
            p.fillRect(0, std::min(row, Side - 1), 20, 1, Inverted(c));
        },
        [this](QPoint at) { PickHue(at.y()); });
    sample = new QWidget(this);
    sample->setObjectName(QStringLiteral("Sample"));
    sample->setFixedSize(60, 40);
    sample->setAutoFillBackground(true);

    auto *grid = new QGridLayout;
    const char *names[FieldCount] = {"H", "S", "V", "R", "G", "B"};
    const int maxima[FieldCount] = {360, 100, 100, 255, 255, 255};
    for (int f = 0; f < FieldCount; ++f) {
        bars[size_t(f)] = new QSlider(Qt::Horizontal, this);
        edits[size_t(f)] = new QSpinBox(this);
        bars[size_t(f)]->setRange(0, maxima[f]);
        edits[size_t(f)]->setRange(0, maxima[f]);
        bars[size_t(f)]->setObjectName(QStringLiteral("%1Bar").arg(QLatin1String(names[f])));
        edits[size_t(f)]->setObjectName(QStringLiteral("%1Edit").arg(QLatin1String(names[f])));
        grid->addWidget(new QLabel(QString::fromLatin1(names[f]), this), f, 0);
        grid->addWidget(bars[size_t(f)], f, 1);
        grid->addWidget(edits[size_t(f)], f, 2);
        connect(bars[size_t(f)], &QSlider::valueChanged, this, [this, f](int v) { FieldChanged(f, v); });
        connect(edits[size_t(f)], &QSpinBox::valueChanged, this, [this, f](int v) { FieldChanged(f, v); });
    }
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *right = new QVBoxLayout;
    right->addWidget(sample);
    right->addLayout(grid);
    right->addStretch();
    auto *top = new QHBoxLayout;
    top->addWidget(square);
    top->addWidget(strip);
    top->addLayout(right);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(buttons);
    // Comes last because Show touches the bars, the boxes, the sample and both picking areas.
    SetHSV(hsv);
}

void TColourSelForm::SetColour(int red, int green, int blue)
{
    SetRGB({std::clamp(red, 0, 255), std::clamp(green, 0, 255), std::clamp(blue, 0, 255)});
}

void TColourSelForm::GetColour(int &red, int &green, int &blue) const
{
    red = bars[R]->value();
    green = bars[G]->value();
    blue = bars[B]->value();
}

// x 120 gives V 50 and y 60 gives S 75. The last pixel, 239, gives V 99; dragging past the right
// edge reaches 100.
void TColourSelForm::PickSaturationValue(int x, int y)
{
    SetHSV({hsv.h, std::clamp(100 - y * 100 / Side, 0, 100), std::clamp(x * 100 / Side, 0, 100)});
}

void TColourSelForm::PickHue(int y)
{
    SetHSV({std::clamp(360 - y * 360 / Side, 0, 360), hsv.s, hsv.v});
}

// hsv stays exactly as given instead of being worked back from rgb, which can shift it: hue 90 at
// full saturation and value becomes 127, 255, 0, and that reads back as 91. At saturation 0 the
// chosen hue would be lost altogether.
void TColourSelForm::SetHSV(const HSV &value)
{
    hsv = value;
    rgb = HsvToRgb(hsv);
    Show();
}

void TColourSelForm::SetRGB(const RGB &value)
{
    rgb = value;
    hsv = RgbToHsv(rgb);
    Show();
}

void TColourSelForm::FieldChanged(int field, int value)
{
    if (busy)
        return;
    switch (field) {
    case H: SetHSV({value, hsv.s, hsv.v}); break;
    case S: SetHSV({hsv.h, value, hsv.v}); break;
    case V: SetHSV({hsv.h, hsv.s, value}); break;
    case R: SetRGB({value, rgb.g, rgb.b}); break;
    case G: SetRGB({rgb.r, value, rgb.b}); break;
    default: SetRGB({rgb.r, rgb.g, value}); break;
    }
}

void TColourSelForm::Show()
{
    // The controls are set from the model; their change signals must not
    // feed back into it.
    busy = true;
    // Setting a control to a new value emits its change signal. Without busy, setting the R bar
    // would go through SetRGB and replace the hue just chosen.
    const int values[FieldCount] = {hsv.h, hsv.s, hsv.v, rgb.r, rgb.g, rgb.b};
    for (int f = 0; f < FieldCount; ++f) {
        bars[size_t(f)]->setValue(values[f]);
        edits[size_t(f)]->setValue(values[f]);
    }
    busy = false;
    QPalette pal = sample->palette();
    pal.setColor(QPalette::Window, ToQColor(rgb));
    sample->setPalette(pal);
    square->update();
    strip->update();
}
