/*
 * Edits the serial line settings of a profile: speed, data bits, parity, stop bits, flow control
 * and local echo. LoadFromProfile turns the stored numbers into button choices and SaveToProfile
 * turns the choices back into numbers, so the two mappings must agree. OK checks a typed speed and
 * closes the dialog without touching the profile; the choices reach it through a separate
 * SaveToProfile call.
 */
#include "ui/frmSerialOptions.h"

#include "core/Profile.h"
#include "ui/DialogButtons.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <initializer_list>
#include <utility>

// The destructor sets this back to null when the dialog it points to is destroyed.
TSerialOptionsForm *SerialOptionsForm = nullptr;

namespace {

// The group must come from Group, which gives it the layout used here. Radio buttons with the same
// parent exclude each other, so each group box holds its own independent choice.
QRadioButton *AddRadio(QGroupBox *group, const char *name, const char *caption)
{
    auto *radio = new QRadioButton(QString::fromUtf8(caption), group);
    radio->setObjectName(QString::fromLatin1(name));
    group->layout()->addWidget(radio);
    return radio;
}

QGroupBox *Group(QWidget *parent, const char *caption)
{
    auto *group = new QGroupBox(QString::fromUtf8(caption), parent);
    // A layout created with a widget as its parent installs itself there, so the pointer need not
    // be kept.
    new QVBoxLayout(group);
    return group;
}

} // namespace

TSerialOptionsForm::TSerialOptionsForm(QWidget *owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("Serial options"));
    QGroupBox *rates = Group(this, "Bits/second");
    BPS9600Radio = AddRadio(rates, "BPS9600Radio", "&9600");
    BPS19200Radio = AddRadio(rates, "BPS19200Radio", "19&200");
    BPS38400Radio = AddRadio(rates, "BPS38400Radio", "&38400");
    BPS57600Radio = AddRadio(rates, "BPS57600Radio", "&57600");
    BPS115200Radio = AddRadio(rates, "BPS115200Radio", "1152&00");
    BPSOtherRadio = AddRadio(rates, "BPSOtherRadio", "O&ther:");
    BPSOtherEdit = new QLineEdit(rates);
    BPSOtherEdit->setObjectName(QStringLiteral("BPSOtherEdit"));
    // Ten digits are enough for the largest 32-bit value, 4294967295.
    BPSOtherEdit->setMaxLength(10);
    rates->layout()->addWidget(BPSOtherEdit);
    QGroupBox *dataBits = Group(this, "Data bits");
    DataBits8Radio = AddRadio(dataBits, "DataBits8Radio", "&8 bits");
    DataBits7Radio = AddRadio(dataBits, "DataBits7Radio", "&7 bits");
    QGroupBox *parity = Group(this, "Parity");
    ParityNoneRadio = AddRadio(parity, "ParityNoneRadio", "&None");
    ParityEvenRadio = AddRadio(parity, "ParityEvenRadio", "&Even");
    ParityOddRadio = AddRadio(parity, "ParityOddRadio", "&Odd");
    QGroupBox *stopBits = Group(this, "Stop bits");
    StopBits1Radio = AddRadio(stopBits, "StopBits1Radio", "&1 stop bit");
    StopBits2Radio = AddRadio(stopBits, "StopBits2Radio", "&2 stop bits");
    QGroupBox *flow = Group(this, "Flow control");
    FlowNoneRadio = AddRadio(flow, "FlowNoneRadio", "No &flow control");
    FlowXonXoffRadio = AddRadio(flow, "FlowXonXoffRadio", "&XON/XOFF");
    FlowRtsCtsRadio = AddRadio(flow, "FlowRtsCtsRadio", "&RTS/CTS");
    FlowDsrDtrRadio = AddRadio(flow, "FlowDsrDtrRadio", "&DSR/DTR");
    LocalEchoCheck = new QCheckBox(QStringLiteral("&Local echo"), this);
    LocalEchoCheck->setObjectName(QStringLiteral("LocalEchoCheck"));

    auto *grid = new QGridLayout;
    grid->addWidget(rates, 0, 0, 2, 1);
    grid->addWidget(dataBits, 0, 1);
    grid->addWidget(parity, 1, 1);
    grid->addWidget(stopBits, 0, 2);
    grid->addWidget(flow, 1, 2);
    QHBoxLayout *buttons = OkCancelRow(this, OKBtn, CancelBtn);
    buttons->insertWidget(0, LocalEchoCheck);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);

    // textEdited fires for typing but not for setText, so filling the field in LoadFromProfile
    // does not switch the choice to the other rate.
    connect(BPSOtherEdit, &QLineEdit::textEdited, this, [this] { BPSOtherRadio->setChecked(true); });
    connect(OKBtn, &QPushButton::clicked, this, &TSerialOptionsForm::OKBtnClick);
}

TSerialOptionsForm::~TSerialOptionsForm()
{
    // Another dialog may have taken the global pointer meanwhile, so it is cleared only if it
    // still points to this one.
    if (SerialOptionsForm == this)
        SerialOptionsForm = nullptr;
}

void TSerialOptionsForm::LoadFromProfile(const _conprofile *p)
{
    // A rate without its own button falls to the free field: 14400 selects it and shows "14400",
    // while 19200 selects its button and leaves the field empty.
    QRadioButton *rate = BPSOtherRadio;
    for (const auto &[radio, value] : RateRadios())
        if (p->baudrate == value)
            rate = radio;
    rate->setChecked(true);
    BPSOtherEdit->setText(rate == BPSOtherRadio ? QString::number(p->baudrate) : QString());
    (p->databits == 8 ? DataBits8Radio : DataBits7Radio)->setChecked(true);
    (p->parity == 1 ? ParityEvenRadio : p->parity == 2 ? ParityOddRadio : ParityNoneRadio)->setChecked(true);
    (p->stopbits == 1 ? StopBits1Radio : StopBits2Radio)->setChecked(true);
    (p->flowcontrol == 1   ? FlowXonXoffRadio
     : p->flowcontrol == 2 ? FlowRtsCtsRadio
     : p->flowcontrol == 3 ? FlowDsrDtrRadio
                           : FlowNoneRadio)
        ->setChecked(true);
    // The profile's flag means no local echo, so the box shows its opposite.
    LocalEchoCheck->setChecked(!(p->flags & ProfileFlag::NoLocalEcho));
}

// The one table of fixed rates, used for both loading and saving. A new rate button needs an entry
// here and a larger array size.
std::array<std::pair<QRadioButton *, uint32_t>, 5> TSerialOptionsForm::RateRadios() const
{
    return {{{BPS9600Radio, 9600}, {BPS19200Radio, 19200}, {BPS38400Radio, 38400}, {BPS57600Radio, 57600},
             {BPS115200Radio, 115200}}};
}

// Accepts a whole number from 1 to 4294967295, with spaces around it ignored. Blank, negative,
// fractional or too large input fails the conversion, and 0 is refused separately. `rate` is
// written even on failure, so the result must be checked.
bool TSerialOptionsForm::OtherRate(uint32_t &rate) const
{
    bool ok = false;
    rate = BPSOtherEdit->text().trimmed().toUInt(&ok);
    return ok && rate >= 1;
}

void TSerialOptionsForm::OKBtnClick()
{
    uint32_t rate = 0;
    // The field is checked only while its button is selected, so leftover text there does not
    // block a fixed rate.
    if (BPSOtherRadio->isChecked() && !OtherRate(rate)) {
        // Refused here, so that no other choice made in the dialog is lost.
        QMessageBox::warning(this, QStringLiteral("Incorrect bits per second - Corvantel"),
                             QStringLiteral("'%1' is not a valid number of bits per second.  Please enter a whole "
                                            "number from 1.")
                                 .arg(BPSOtherEdit->text()));
        BPSOtherEdit->setFocus();
        return;
    }
    accept();
}

void TSerialOptionsForm::SaveToProfile(_conprofile *p) const
{
    for (const auto &[radio, value] : RateRadios())
        if (radio->isChecked())
            p->baudrate = value;
    // The rate is parsed again here; if it is not valid, the profile keeps its old one.
    if (uint32_t rate = 0; BPSOtherRadio->isChecked() && OtherRate(rate))
        p->baudrate = rate;
    // These numbers are the ones LoadFromProfile tests for. A stored value without a button, such
    // as 5 data bits, was shown as the fallback choice and is saved as that, here 7.
    p->databits = DataBits8Radio->isChecked() ? 8 : 7;
    p->parity = ParityEvenRadio->isChecked() ? 1 : ParityOddRadio->isChecked() ? 2 : 0;
    p->stopbits = StopBits1Radio->isChecked() ? 1 : 2;
    p->flowcontrol = FlowXonXoffRadio->isChecked()  ? 1
                     : FlowRtsCtsRadio->isChecked() ? 2
                     : FlowDsrDtrRadio->isChecked() ? 3
                                                    : 0;
    // Only this one bit changes; the other profile flags stay as they are.
    if (LocalEchoCheck->isChecked())
        p->flags &= ~uint32_t(ProfileFlag::NoLocalEcho);
    else
        p->flags |= ProfileFlag::NoLocalEcho;
}
