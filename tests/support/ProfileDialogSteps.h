// Steps of cvtest::ModalScript that fill in the profile editor's sub-dialogs.
#pragma once

#include "ui/frmSendCommands.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

namespace cvtest {

// The log-in script list: "&Add" (its pair dialog is the next step), then OK.
inline ModalScript::Step AddOnePairThenOK()
{
    return [](QWidget *w) {
        auto *form = qobject_cast<TSendCommandsForm *>(w);
        ASSERT_NE(form, nullptr);
        form->AddBtn->click();
        form->OKBtn->click();
    };
}

// The pair dialog, filled in and confirmed.
inline ModalScript::Step FillPair(const QString &waitFor, const QString &thenSend, bool hide = false)
{
    return [=](QWidget *w) {
        auto *pair = qobject_cast<TSendCommandsAddEditForm *>(w);
        ASSERT_NE(pair, nullptr);
        pair->WaitForEdit->setText(waitFor);
        pair->HideThenSendTextCheck->setChecked(hide);
        pair->ThenSendEdit->setText(thenSend);
        pair->OKBtn->click();
    };
}

} // namespace cvtest
