// The file manager's two questions: whether to delete the selected remote
// entries, and whether a transfer may replace an existing file.
#pragma once

#include "session/forms/PlainText.h"

#include <QDialog>

#include <cstdint>

class QCheckBox;
class QLabel;
class QPushButton;

namespace ReplaceResult {
enum : int { Cancel = 2, Yes = 6, No = 7, YesToAll = 10 };
}

class TSCPDeleteConfirmForm : public QDialog {
    Q_OBJECT
public:
    // `captions`: the captions of the selected remote entries.
    TSCPDeleteConfirmForm(QWidget *owner, const QStringList &captions);

protected:
    void showEvent(QShowEvent *event) override;

public:

    // Names the entries as the server gave them; a long name scrolls.
    PlainTextView *AreYouSureLabel = nullptr;
    QPushButton *YesBtn = nullptr;
    QPushButton *NoBtn = nullptr;

protected:
    void reject() override { done(ReplaceResult::No); }
};

class TSCPFileReplaceForm : public QDialog {
    Q_OBJECT
public:
    explicit TSCPFileReplaceForm(QWidget *owner);

    void SetDetails(const QString &name, const QString &existingModified, bool several,
                    const QString &newModified, int64_t newSize, int64_t existingSize);

    PlainTextView *FileNamedLabel = nullptr;
    QLabel *ExistingImage = nullptr;
    QLabel *ExistingSizeLabel = nullptr;
    QLabel *ExistingModifiedLabel = nullptr;
    QLabel *NewImage = nullptr;
    QLabel *NewSizeLabel = nullptr;
    QLabel *NewModifiedLabel = nullptr;
    QPushButton *YesBtn = nullptr;
    QPushButton *YesToAllBtn = nullptr;
    QPushButton *NoBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QCheckBox *FileOverwriteCheck = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
    void reject() override { done(ReplaceResult::Cancel); }
};
