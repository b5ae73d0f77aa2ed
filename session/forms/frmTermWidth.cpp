/*
 * Runs one reusable modal dialog that turns a radio choice and a three-digit edit into a flag and
 * a column count. Instance makes the shared form; Ask loads the caller's choice into it, runs it
 * and writes the result back only on OK. In between, signals from the edit and the radios lead to
 * UpdateState, which refreshes the warning and the OK button. Since the shared form outlives each
 * call, the edit keeps its last text unless Ask replaces it.
 */
#include "session/forms/frmTermWidth.h"

#include "session/forms/ModalResult.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include <algorithm>

namespace {

TSetTerminalWidthForm *g_widthForm = nullptr;

// Registered by Instance to run while the application object is being torn down, because a widget
// must not outlive it.
void FreeWidthForm()
{
    delete g_widthForm;
    g_widthForm = nullptr;
}

} // namespace

TSetTerminalWidthForm *TSetTerminalWidthForm::Instance()
{
    if (!g_widthForm) {
        g_widthForm = new TSetTerminalWidthForm;
        qAddPostRoutine(FreeWidthForm);
    }
    return g_widthForm;
}

TSetTerminalWidthForm::TSetTerminalWidthForm(QWidget *owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("Set terminal width - Corvantel"));
    setModal(true);
    setFixedSize(403, 159);

    HeadingLabel = new QLabel(QStringLiteral("Terminal Width"), this);
    QFont bold = HeadingLabel->font();
    bold.setBold(true);
    HeadingLabel->setFont(bold);
    HeadingLabel->setGeometry(12, 10, 300, 18);

    WinWidthRadio = new QRadioButton(QStringLiteral("Use the &window's width"), this);
    WinWidthRadio->setGeometry(24, 36, 300, 20);
    OtherRadio = new QRadioButton(QStringLiteral("U&se"), this);
    OtherRadio->setGeometry(24, 62, 52, 20);
    auto *group = new QButtonGroup(this); // choosing one clears the other
    group->addButton(WinWidthRadio);
    group->addButton(OtherRadio);
    WinWidthRadio->setChecked(true);

    ColumnsEdit = new QLineEdit(QStringLiteral("200"), this);
    ColumnsEdit->setGeometry(80, 60, 56, 22);
    // Digits only, at most the three that the largest width needs.
    ColumnsEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this));
    ColumnsEdit->setMaxLength(3);
    ColumnsEdit->installEventFilter(this);
    ColumnsLabel = new QLabel(QStringLiteral("columns"), this);
    ColumnsLabel->setGeometry(142, 62, 80, 18);

    WarningLabel =
        new QLabel(QStringLiteral("Note: some applications may have problems with widths of more than 255 columns"), this);
    WarningLabel->setGeometry(12, 90, 380, 32);
    WarningLabel->setWordWrap(true);
    WarningLabel->hide();

    OkBtn = new QPushButton(QStringLiteral("OK"), this);
    OkBtn->setGeometry(228, 126, 80, 25);
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setGeometry(314, 126, 80, 25);
    connect(OkBtn, &QPushButton::clicked, this, [this]() { done(ModalResult::mrOk); });
    connect(CancelBtn, &QPushButton::clicked, this, [this]() { done(ModalResult::mrCancel); });
    // A change of text selects the fixed width, also one made by setText; the initial 200 went in
    // before this connection, so the window's width stays checked.
    connect(ColumnsEdit, &QLineEdit::textChanged, this, [this]() {
        OtherRadio->setChecked(true);
        UpdateState();
    });
    connect(group, &QButtonGroup::buttonToggled, this, [this]() { UpdateState(); });
    UpdateState();
}

int TSetTerminalWidthForm::Columns() const
{
    return ColumnsEdit->text().toInt();
}

// The warning follows the number alone, whichever radio is checked: 255 hides it, 256 shows it.
void TSetTerminalWidthForm::UpdateState()
{
    const int n = Columns();
    WarningLabel->setVisible(n >= 256);
    // "U&se" with no count is accepted and changes nothing; beyond the
    // largest width the edit cannot go (three digits).
    OkBtn->setEnabled(!OtherRadio->isChecked() || n <= MaxColumns);
}

bool TSetTerminalWidthForm::eventFilter(QObject *watched, QEvent *event)
{
    // Only the user entering the edit chooses a fixed width, not the focus
    // coming back with the dialog.
    if (watched == ColumnsEdit && event->type() == QEvent::FocusIn) {
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
            reason == Qt::ShortcutFocusReason)
            OtherRadio->setChecked(true);
    }
    return QDialog::eventFilter(watched, event);
}

bool TSetTerminalWidthForm::Ask(QWidget *over, bool &useFixed, int &columns)
{
    // A count outside 1 to 999 is not loaded, so the edit goes on showing the text of the last
    // use, or 200 at first.
    if (useFixed && columns >= MinColumns && columns <= MaxColumns)
        ColumnsEdit->setText(QString::number(columns));
    QRadioButton *chosen = useFixed ? OtherRadio : WinWidthRadio;
    chosen->setChecked(true);
    chosen->setFocus();
    UpdateState();
    if (over) {
        // The difference of the centres is the new top left corner: a frame of 800 by 600 at (100,
        // 100) has its centre at (499, 399), and taking off (201, 79) gives (298, 320).
        const QRect frame = over->window()->frameGeometry();
        move(frame.center() - rect().center());
    }
    // useFixed and columns are still untouched here, so the caller keeps its choice on Cancel.
    if (exec() != ModalResult::mrOk)
        return false;
    useFixed = OtherRadio->isChecked();
    // 0 (an empty edit too) with "U&se": the caller changes nothing.
    const int n = Columns();
    // With OtherRadio checked, 132 gives 132 and an edit of 000 gives 0; with the window's width a
    // 200 left in the edit is ignored and 0 returned.
    columns = useFixed && n > 0 ? std::min(n, int(MaxColumns)) : 0;
    return true;
}
