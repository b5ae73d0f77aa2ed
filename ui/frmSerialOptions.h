// The serial line settings of one profile: rate, data bits, parity, stop
// bits, flow control and local echo. The profile editor and quick connect
// open it from the button beside their serial port combo.
#pragma once

#include <QDialog>

#include <array>
#include <cstdint>
#include <utility>

struct _conprofile;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

class TSerialOptionsForm : public QDialog {
    Q_OBJECT
public:
    explicit TSerialOptionsForm(QWidget *owner = nullptr);
    ~TSerialOptionsForm() override;

    void LoadFromProfile(const _conprofile *profile);
    // Stores the controls into the profile (nothing is propagated here).
    void SaveToProfile(_conprofile *profile) const;

    // OK: a rate typed under "O&ther:" must be a whole number from 1, else
    // the user is told and the dialog stays open.
    void OKBtnClick();

    QRadioButton *BPS9600Radio = nullptr, *BPS19200Radio = nullptr, *BPS38400Radio = nullptr,
                 *BPS57600Radio = nullptr, *BPS115200Radio = nullptr, *BPSOtherRadio = nullptr;
    QLineEdit *BPSOtherEdit = nullptr;
    QRadioButton *DataBits8Radio = nullptr, *DataBits7Radio = nullptr;
    QRadioButton *ParityNoneRadio = nullptr, *ParityEvenRadio = nullptr, *ParityOddRadio = nullptr;
    QRadioButton *StopBits1Radio = nullptr, *StopBits2Radio = nullptr;
    QRadioButton *FlowNoneRadio = nullptr, *FlowXonXoffRadio = nullptr, *FlowRtsCtsRadio = nullptr,
                 *FlowDsrDtrRadio = nullptr;
    QCheckBox *LocalEchoCheck = nullptr;
    QPushButton *OKBtn = nullptr, *CancelBtn = nullptr;

private:
    // The radios of the listed rates.
    std::array<std::pair<QRadioButton *, uint32_t>, 5> RateRadios() const;
    bool OtherRate(uint32_t &rate) const;
};

// The instance made at start-up; the dialogs that need one make their own.
extern TSerialOptionsForm *SerialOptionsForm;
