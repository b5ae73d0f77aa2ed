// An Interactor for the fuzz targets: every question is declined and every
// message box gets `boxAnswer`.
#pragma once

#include "core/Interactor.h"

// Returns a constant from each callback that has a result and does nothing in the others, so a run
// neither waits for a person nor varies with what it is asked. The only state is the message box
// result, fixed at construction.
class SilentInteractor : public Interactor {
public:
    explicit SilentInteractor(int boxAnswer = ID::OK) : boxAnswer(boxAnswer) {}
    int MessageBox(const QString &, const QString &, uint32_t) override { return boxAnswer; }
    int AskProfilesPassword(QString &) override { return InteractorResult::Cancelled; }
    int AskUserName(const QString &, const QString &, _conprofile *) override { return 2; }
    int AskPassword(const QString &, const QString &, const QString &, _conprofile *) override { return 2; }
    int AskUserNameAndPassword(const QString &, const QString &, const QString &, _conprofile *) override { return 2; }
    void SetStatusText(const QString &) override {}
    // The prompts are not looked at and the answer list stays as the caller passed it, so only the
    // return value tells that nothing was entered.
    int AskKeyboardInteractive(const QByteArray &, const QString &, std::vector<QByteArray> &,
                               const std::vector<uint8_t> &, const QByteArray &, QStringList &) override
    {
        return 2;
    }
    SocketHolder *GetSocketDispatcher() override { return nullptr; }
    int AskHostKeyMismatch(const QString &, const QString &, int, const QString &) override { return 2; }
    int AskHostKeyUnknown(const QString &, const QString &, int, const QString &) override { return 2; }
    int AskKeyPassphrase(const QString &, const QString &, QString &) override { return 2; }
    void CloseSessionWindow() override {}

private:
    // Has no setter: a run that needs another button, such as ID::Yes, must construct its object
    // with it.
    int boxAnswer;
};
