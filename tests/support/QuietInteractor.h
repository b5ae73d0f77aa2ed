// An Interactor that asks nobody, for tests, benchmarks and fuzz targets:
// every question is declined, every message box gets `boxAnswer`, and an
// unknown host key is accepted for this connection only.
#pragma once

#include "core/Interactor.h"

namespace cvtest {

class QuietInteractor : public Interactor {
public:
    explicit QuietInteractor(SocketHolder *holder = nullptr, int boxAnswer = ID::No)
        : holder(holder), boxAnswer(boxAnswer)
    {
    }
    SocketHolder *holder;
    int boxAnswer;

    int MessageBox(const QString &, const QString &, uint32_t) override { return boxAnswer; }
    int AskProfilesPassword(QString &) override { return InteractorResult::Cancelled; }
    int AskUserName(const QString &, const QString &, _conprofile *) override { return 2; }
    int AskPassword(const QString &, const QString &, const QString &, _conprofile *) override { return 2; }
    int AskUserNameAndPassword(const QString &, const QString &, const QString &, _conprofile *) override { return 2; }
    void SetStatusText(const QString &) override {}
    int AskKeyboardInteractive(const QByteArray &, const QString &, std::vector<QByteArray> &,
                               const std::vector<uint8_t> &, const QByteArray &, QStringList &) override
    {
        return 2;
    }
    SocketHolder *GetSocketDispatcher() override { return holder; }
    int AskHostKeyMismatch(const QString &, const QString &, int, const QString &, const QString &) override
    {
        return 2;
    }
    int AskHostKeyUnknown(const QString &, const QString &, int, const QString &, const QString &) override
    {
        return HostKeyResult::ConnectOnce;
    }
    int AskKeyPassphrase(const QString &, const QString &, QString &) override { return 2; }
    void CloseSessionWindow() override {}
};

} // namespace cvtest
