// The terminal width dialog and the size tip.
#include "session/forms/frmSizeTip.h"
#include "session/forms/frmTermWidth.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QValidator>

namespace {

TEST(TermWidthTest, ColumnsEditTakesDigitsOnlyAndWarnsFrom256)
{
    TSetTerminalWidthForm form;
    EXPECT_EQ(form.ColumnsEdit->text(), QStringLiteral("200"));
    EXPECT_TRUE(form.WinWidthRadio->isChecked());
    // Accepted means the validator answers Acceptable, so a merely Intermediate answer counts as
    // refused. The limit is three digits: "999" passes and "1000" does not, and an empty field
    // passes too.
    struct Case {
        const char *text;
        bool accepted;
    } cases[] = {{"255", true}, {"12a", false}, {"-5", false}, {"1000", false}, {"", true}, {"999", true}};
    for (const Case &c : cases) {
        // validate() takes both arguments by non-const reference, so each case needs its own
        // variables.
        QString text = QString::fromLatin1(c.text);
        int pos = 0;
        EXPECT_EQ(form.ColumnsEdit->validator()->validate(text, pos) == QValidator::Acceptable, c.accepted) << c.text;
    }
    form.ColumnsEdit->setText(QStringLiteral("255"));
    EXPECT_TRUE(form.OtherRadio->isChecked()); // typing a width chooses it
    EXPECT_FALSE(form.WinWidthRadio->isChecked());
    // The form is never shown here, so isVisible() would be false either way; isVisibleTo() tells
    // whether the label would appear along with the form.
    EXPECT_FALSE(form.WarningLabel->isVisibleTo(&form));
    form.ColumnsEdit->setText(QStringLiteral("256"));
    EXPECT_TRUE(form.WarningLabel->isVisibleTo(&form));
    // 0 columns is accepted: it is the "changes nothing" answer.
    form.ColumnsEdit->setText(QStringLiteral("0"));
    EXPECT_TRUE(form.OkBtn->isEnabled());
    form.WinWidthRadio->setChecked(true);
    EXPECT_TRUE(form.OkBtn->isEnabled());
}

TEST(TermWidthTest, AskReturnsTheChoice)
{
    TSetTerminalWidthForm form;
    bool useFixed = true;
    int columns = 132;
    // Ask blocks until the dialog is answered, so the answer is queued first and runs inside its
    // event loop. The incoming true and 132 must already show in the controls by then.
    QTimer::singleShot(0, &form, [&form]() {
        EXPECT_EQ(form.ColumnsEdit->text(), QStringLiteral("132"));
        EXPECT_TRUE(form.OtherRadio->isChecked());
        form.ColumnsEdit->setText(QStringLiteral("300"));
        form.OkBtn->click();
    });
    ASSERT_TRUE(form.Ask(nullptr, useFixed, columns));
    EXPECT_TRUE(useFixed);
    EXPECT_EQ(columns, 300);

    QTimer::singleShot(0, &form, [&form]() {
        form.WinWidthRadio->setChecked(true);
        form.OkBtn->click();
    });
    ASSERT_TRUE(form.Ask(nullptr, useFixed, columns));
    EXPECT_FALSE(useFixed);

    QTimer::singleShot(0, &form, [&form]() { form.CancelBtn->click(); });
    EXPECT_FALSE(form.Ask(nullptr, useFixed, columns));

    // "U&se" with an empty or zero count: OK answers with no count.
    for (const char *text : {"", "0", "000"}) {
        // Both variables start opposite to the expected answer, so true and 0 can only pass if Ask
        // wrote them.
        useFixed = false;
        columns = 77;
        QTimer::singleShot(0, &form, [&form, text]() {
            form.ColumnsEdit->setText(QString::fromLatin1(text));
            form.OtherRadio->setChecked(true);
            form.OkBtn->click();
        });
        ASSERT_TRUE(form.Ask(nullptr, useFixed, columns)) << text;
        EXPECT_TRUE(useFixed) << text;
        EXPECT_EQ(columns, 0) << text;
    }
}

TEST(SizeTipTest, ShowsColumnsByRows)
{
    QWidget owner;
    // The tip is declared after its parent so that it is destroyed first; in the reverse order the
    // owner would delete a child living on the stack.
    TSizeShowForm tip(&owner);
    tip.SetSize(80, 24);
    EXPECT_EQ(tip.SizeLabel->text(), QStringLiteral("80 x 24"));
    EXPECT_EQ(tip.size(), QSize(115, 17));
    EXPECT_EQ(tip.SizeLabel->alignment(), Qt::AlignCenter);
}

} // namespace
