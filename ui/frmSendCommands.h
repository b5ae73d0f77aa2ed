// A profile's log-in script: up to 30 pairs of a text to wait for and a
// text to send then. A then-send text marked hidden (a password) is masked
// while typed and never shown in the list; the list form keeps the real
// texts apart from the items.
#pragma once

#include "core/Profile.h"

#include <QDialog>
#include <QStringList>

#include <array>
#include <cstdint>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// One pair.
class TSendCommandsAddEditForm : public QDialog {
    Q_OBJECT
public:
    explicit TSendCommandsAddEditForm(QWidget *owner);

    // Empties both fields (the then-send text may be a password).
    void Clear();

    QLineEdit *WaitForEdit = nullptr, *ThenSendEdit = nullptr;
    QCheckBox *HideThenSendTextCheck = nullptr;
    QPushButton *OKBtn = nullptr, *CancelBtn = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
};

class TSendCommandsForm : public QDialog {
    Q_OBJECT
public:
    // `pairForm` asks for one pair; not owned.
    TSendCommandsForm(QWidget *owner, TSendCommandsAddEditForm *pairForm);

    static constexpr const char *HiddenText = "<text to send hidden>";

    // Fills the list from the profile's pairs.
    void Fill(const _conprofile *profile);
    // Writes the list into the profile (the slots after it cleared) and
    // copies the change to the descendants that held the old pairs.
    void SaveToProfile(_conprofile *profile) const;

    void AddBtnClick();
    void EditBtnClick();
    void RemoveBtnClick();
    void Move(int by);

    int Count() const;
    QString ThenSendText(int index) const { return thenSend.value(index); }
    uint8_t HiddenFlag(int index) const { return hidden[size_t(index)]; }

    QTreeWidget *WaitSendList = nullptr;
    QPushButton *AddBtn = nullptr, *EditBtn = nullptr, *RemoveBtn = nullptr, *MoveUpBtn = nullptr,
                *MoveDownBtn = nullptr, *OKBtn = nullptr, *CancelBtn = nullptr;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void FormShow();
    void WaitSendListSelectItem();
    // Runs the pair dialog; false when it was cancelled or both texts are
    // empty (the user has been told).
    bool AskPair(const QString &caption, QString &waitFor, QString &thenSend, bool &hide);
    void ShowPair(QTreeWidgetItem *item, const QString &waitFor, const QString &send, bool hide);

    TSendCommandsAddEditForm *pairForm;
    QStringList thenSend;
    std::array<uint8_t, LoginScriptPairs> hidden{};
    int lastIndex = -1;
};
