// The colour picker of the colour scheme editor: hue, saturation and value
// (a square for saturation and value, a strip for the hue) beside red,
// green and blue, each with a track bar and an edit.
#pragma once

#include <QDialog>

#include <array>

class QSlider;
class QSpinBox;
class QWidget;

// Hue 0-360, saturation and value 0-100; red, green, blue 0-255.
struct HSV {
    int h = 0, s = 0, v = 0;
};
struct RGB {
    int r = 0, g = 0, b = 0;
};
RGB HsvToRgb(const HSV &hsv);
HSV RgbToHsv(const RGB &rgb);

class TColourSelForm : public QDialog {
    Q_OBJECT
public:
    explicit TColourSelForm(QWidget *owner = nullptr);

    void SetColour(int red, int green, int blue);
    void GetColour(int &red, int &green, int &blue) const;
    HSV CurrentHSV() const { return hsv; }

    // Picks from the square and the strip at a point in their own pixels
    // (the mouse does the same).
    void PickSaturationValue(int x, int y);
    void PickHue(int y);

    QWidget *Square() const { return square; }
    QWidget *Strip() const { return strip; }
    QWidget *Sample() const { return sample; }

private:
    enum Field { H, S, V, R, G, B, FieldCount };
    void SetHSV(const HSV &value);
    void SetRGB(const RGB &value);
    void Show();
    void FieldChanged(int field, int value);

    HSV hsv{180, 50, 50};
    RGB rgb;
    bool busy = false;
    QWidget *square;
    QWidget *strip;
    QWidget *sample;
    std::array<QSlider *, FieldCount> bars{};
    std::array<QSpinBox *, FieldCount> edits{};
};
