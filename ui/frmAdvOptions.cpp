/*
 * Edits a handful of settings of one profile in a dialog. LoadFromProfile fills the controls from
 * the profile and SaveToProfile writes them back, so a caller loads, runs the dialog and saves if
 * it was accepted; the OK button itself stores nothing. Several settings are encoded rather than
 * kept as shown: keepalives use 60 and 0 for two of the three radios, an absent answerback stands
 * for the default text, and the check boxes are single bits in two flag words. Saving also
 * compares with a copy of the old profile to update its children.
 */
#include "ui/frmAdvOptions.h"

#include "core/Profile.h"
#include "core/ProfilePropagation.h"
#include "core/Profiles.h"
#include "ui/DialogButtons.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// Seconds. This value doubles as the mark for the Default radio, so 60 typed beside Every is
// stored as 60 and shows as Default when loaded again.
constexpr uint32_t DefaultKeepalives = 60;

// Returns the pointer it was given with its own type, so a control can be made, named and stored
// in a single expression.
template <typename Control>
Control *Named(Control *control, const char *name)
{
    control->setObjectName(QString::fromLatin1(name));
    return control;
}

// Changes the given bit and leaves the rest of the word alone: with word 5 and bit 4, off gives 1
// and on gives 5. Flags this dialog doesn't show therefore survive a save.
void SetBit(uint32_t &word, uint32_t bit, bool on)
{
    word = on ? (word | bit) : (word & ~bit);
}

} // namespace

TAdvOptionsForm::TAdvOptionsForm(QWidget *owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("Advanced Options - Corvantel"));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    AnswerbackEdit = Named(new QLineEdit(this), "AnswerbackEdit");
    AnswerbackEdit->setMaxLength(int(MaxProfileStringCount) - 1);
    auto *answerbackLabel = new QLabel(QStringLiteral("&Terminal answerback"), this);
    answerbackLabel->setBuddy(AnswerbackEdit);

    auto *keepalives = new QGroupBox(QStringLiteral("Keepalives"), this);
    // The group box is the parent, not the form. Qt makes radio buttons with the same parent
    // exclude each other, so separate boxes keep the keepalive choice independent of the terminal
    // type choice.
    KeepalivesDefaultRadio = Named(new QRadioButton(QStringLiteral("De&fault"), keepalives), "KeepalivesDefaultRadio");
    KeepalivesEveryRadio = Named(new QRadioButton(QStringLiteral("E&very"), keepalives), "KeepalivesEveryRadio");
    KeepalivesEveryEdit = Named(new QLineEdit(keepalives), "KeepalivesEveryEdit");
    // Ten digits are enough for the largest 32-bit value, 4294967295. Ten digits can also exceed
    // it, and SaveToProfile deals with that.
    KeepalivesEveryEdit->setMaxLength(10);
    KeepalivesDisabledRadio =
        Named(new QRadioButton(QStringLiteral("Di&sabled"), keepalives), "KeepalivesDisabledRadio");
    auto *every = new QHBoxLayout;
    every->addWidget(KeepalivesEveryRadio);
    every->addWidget(KeepalivesEveryEdit);
    every->addWidget(new QLabel(QStringLiteral("seconds"), keepalives));
    auto *keepaliveBox = new QVBoxLayout(keepalives);
    keepaliveBox->addWidget(KeepalivesDefaultRadio);
    keepaliveBox->addLayout(every);
    keepaliveBox->addWidget(KeepalivesDisabledRadio);

    DisableNagleCheck = Named(new QCheckBox(QStringLiteral("Disable &Nagle algorithm"), this), "DisableNagleCheck");
    IgnoreBannerCheck = Named(new QCheckBox(QStringLiteral("Ignore &login banner"), this), "IgnoreBannerCheck");
    IgnoreBannerCheck->setToolTip(
        QStringLiteral("Some hosts send a banner upon connection, informing you about system information or similar. "
                       "Setting this option tells Corvantel to ignore that banner."));
    DisableLocalEchoCheck =
        Named(new QCheckBox(QStringLiteral("Disable Telnet local &echo"), this), "DisableLocalEchoCheck");
    ForceInitialWindowSizeCheck =
        Named(new QCheckBox(QStringLiteral("Fo&rce initial window size"), this), "ForceInitialWindowSizeCheck");
    ForceInitialWindowSizeCheck->setToolTip(QStringLiteral(
        "For Telnet, don't wait for the remote host to allow window sizing before resizing the session window"));

    auto *termType = new QGroupBox(QStringLiteral("Terminal type string"), this);
    TerminalTypeDefaultRadio =
        Named(new QRadioButton(QStringLiteral("&Default"), termType), "TerminalTypeDefaultRadio");
    TerminalTypeCustomRadio = Named(new QRadioButton(QStringLiteral("&Custom:"), termType), "TerminalTypeCustomRadio");
    TerminalTypeCustomEdit = Named(new QLineEdit(termType), "TerminalTypeCustomEdit");
    TerminalTypeCustomEdit->setMaxLength(int(MaxProfileStringCount) - 1);
    auto *termBox = new QGridLayout(termType);
    termBox->addWidget(TerminalTypeDefaultRadio, 0, 0);
    termBox->addWidget(TerminalTypeCustomRadio, 1, 0);
    termBox->addWidget(TerminalTypeCustomEdit, 1, 1);

    auto *layout = new QVBoxLayout(this);
    auto *answerback = new QHBoxLayout;
    answerback->addWidget(answerbackLabel);
    answerback->addWidget(AnswerbackEdit);
    layout->addLayout(answerback);
    layout->addWidget(keepalives);
    // The element type is spelled out because the list mixes check boxes with a group box, from
    // which no common type could be deduced.
    for (QWidget *w : std::initializer_list<QWidget *>{DisableNagleCheck, IgnoreBannerCheck, DisableLocalEchoCheck,
                                                       ForceInitialWindowSizeCheck, termType})
        layout->addWidget(w);
    // Has to precede the connect that uses OKBtn, which is null until the buttons have been made.
    layout->addLayout(OkCancelRow(this, OKBtn, CancelBtn));

    // The radios of a group exclude each other; typing into a group's field
    // chooses the radio beside it.
    connect(KeepalivesEveryEdit, &QLineEdit::textEdited, this, [this] { KeepalivesEveryRadio->setChecked(true); });
    // textEdited is sent for the user's typing and not for setText, so filling the fields in
    // LoadFromProfile leaves the radios as the profile wants them.
    connect(TerminalTypeCustomEdit, &QLineEdit::textEdited, this,
            [this] { TerminalTypeCustomRadio->setChecked(true); });
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
}

// A null answerback means the default and is shown as its text, while an empty one is shown as an
// empty field. SaveToProfile makes the reverse distinction.
void TAdvOptionsForm::LoadFromProfile(const _conprofile *p)
{
    AnswerbackEdit->setText(p->answerback.isNull() ? QString::fromLatin1(DefaultAnswerback) : p->answerback);
    // The number picks the radio: 60 gives Default, 0 gives Disabled and, for example, 30 gives
    // Every. The field then shows 30, or 60 as a starting value in the other two cases.
    const bool every = p->keepalives != DefaultKeepalives && p->keepalives != 0;
    (p->keepalives == DefaultKeepalives ? KeepalivesDefaultRadio
     : p->keepalives == 0               ? KeepalivesDisabledRadio
                                        : KeepalivesEveryRadio)
        ->setChecked(true);
    KeepalivesEveryEdit->setText(QString::number(every ? p->keepalives : DefaultKeepalives));
    DisableNagleCheck->setChecked(p->flags & ProfileFlag::DisableNagle);
    IgnoreBannerCheck->setChecked(p->flags & ProfileFlag::IgnoreBanner);
    DisableLocalEchoCheck->setChecked(p->flags & ProfileFlag::NoLocalEcho);
    ForceInitialWindowSizeCheck->setChecked(p->flags2 & ProfileFlag2::ForceInitialSize);
    (p->flags2 & ProfileFlag2::CustomTermType ? TerminalTypeCustomRadio : TerminalTypeDefaultRadio)->setChecked(true);
    TerminalTypeCustomEdit->setText(p->termtypestring);
}

void TAdvOptionsForm::SaveToProfile(_conprofile *p) const
{
    // Taken before the first change, since PropagateAdvancedOptions needs the old values to tell
    // which descendants still held them. The copy belongs to this method and is released at its
    // end.
    _conprofile *before = CopyProfile(p);

    if (KeepalivesDefaultRadio->isChecked()) {
        p->keepalives = DefaultKeepalives;
    } else if (KeepalivesDisabledRadio->isChecked()) {
        p->keepalives = 0;
    } else {
        bool ok = false;
        // Empty text, letters or a number above 32 bits, such as 4294967296, clear ok and the
        // default of 60 is stored. A typed 0 converts and is stored as 0, the value for disabled.
        const uint32_t seconds = KeepalivesEveryEdit->text().toUInt(&ok);
        p->keepalives = ok ? seconds : DefaultKeepalives;
    }
    SetBit(p->flags, ProfileFlag::DisableNagle, DisableNagleCheck->isChecked());
    SetBit(p->flags, ProfileFlag::IgnoreBanner, IgnoreBannerCheck->isChecked());
    SetBit(p->flags, ProfileFlag::NoLocalEcho, DisableLocalEchoCheck->isChecked());
    SetBit(p->flags2, ProfileFlag2::ForceInitialSize, ForceInitialWindowSizeCheck->isChecked());
    SetBit(p->flags2, ProfileFlag2::CustomTermType, TerminalTypeCustomRadio->isChecked());

    // An emptied field is an empty answerback (the terminal then answers
    // nothing), not an absent one.
    const QString answerback = AnswerbackEdit->text();
    // The default text is stored as a null string, which LoadFromProfile turns back into that
    // text. A null string from the field must not pass through, as it would then read as the
    // default, so it becomes an empty one that isn't null.
    p->answerback = answerback == QLatin1String(DefaultAnswerback) ? QString()
                    : answerback.isNull()                          ? QStringLiteral("")
                                                                   : answerback;
    const QString termType = TerminalTypeCustomEdit->text();
    // Here empty and absent mean the same, so both become null. The text is kept even when the
    // Default radio is chosen, because the flag bit alone records that choice.
    p->termtypestring = termType.isEmpty() ? QString() : termType;

    // Runs after the profile has its new values, so both old and new are at hand. A profile
    // without children needs no copying.
    if (p->firstchild && before)
        PropagateAdvancedOptions(p, *before);
    FreeProfiles(before);
}
