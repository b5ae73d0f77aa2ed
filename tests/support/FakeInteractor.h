// An Interactor for connections without a window: it answers the log-in
// prompts from a list, answers host key questions as set and keeps what it
// was shown, and can hold a box open for a while the way a modal box runs
// its own event loop.
#pragma once

#include "core/Interactor.h"
#include "support/EventLoop.h"
#include "support/QuietInteractor.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <vector>

namespace cvtest {

class FakeInteractor : public QuietInteractor {
public:
    // `deletions`, when given, counts the interactor's own deletion.
    explicit FakeInteractor(SocketHolder *holder = nullptr, int *deletions = nullptr)
        : QuietInteractor(holder), deletions(deletions)
    {
    }
    ~FakeInteractor() override
    {
        if (deletions)
            ++*deletions;
    }
    FakeInteractor(const FakeInteractor &) = default;
    FakeInteractor &operator=(const FakeInteractor &) = default;

    int *deletions;

    // Answers to the log-in prompts, in order; none left: cancelled.
    std::deque<QString> passwords;
    QString passphrase;
    int passwordPrompts = 0, namePasswordPrompts = 0, namePrompts = 0, passphrasePrompts = 0;
    int keyboardPrompts = 0;
    int loginsSucceeded = 0;

    // Every box and notice, in order: the texts alone and whole.
    struct Box {
        QString text, caption;
        uint32_t flags;
    };
    QStringList messages;
    std::vector<Box> boxes;
    int yesNoAnswer = ID::Yes;
    // Runs when a box or notice is shown.
    std::function<void()> onBox;
    // How long a box stays up, in milliseconds of the event loop run while
    // it does (as the real modal box's loop runs until the user answers);
    // 0: answered at once. Boxes that need no answer wait only when
    // `noticesWait` is set; otherwise they are shown and left, as the real
    // interactor leaves them.
    int boxMilliseconds = 0;
    bool noticesWait = false;
    int openBoxes = 0;

    QString status;
    // Sees every status text as it is shown.
    std::function<void(const QString &)> onStatus;

    // Host key questions: counted, what was shown kept, answered as set.
    int unknownAsked = 0, mismatchAsked = 0;
    int unknownAnswer = HostKeyResult::ConnectOnce;
    int mismatchAnswer = HostKeyResult::DontConnect;
    QString keyKind, fingerprint, sha256Fingerprint;
    int keyBits = 0;
    // Runs while the host key dialog is open (its nested message loop).
    std::function<void()> duringDialog;
    bool dialogOpen = false;

    bool forgotWindow = false;

    int AskUserName(const QString &, const QString &, _conprofile *) override
    {
        ++namePrompts;
        return InteractorResult::Cancelled;
    }
    int AskPassword(const QString &, const QString &, const QString &, _conprofile *profile) override
    {
        ++passwordPrompts;
        return Answer(profile);
    }
    int AskUserNameAndPassword(const QString &, const QString &, const QString &, _conprofile *profile) override
    {
        ++namePasswordPrompts;
        return Answer(profile);
    }
    int AskKeyboardInteractive(const QByteArray &, const QString &, std::vector<QByteArray> &prompts,
                               const std::vector<uint8_t> &, const QByteArray &, QStringList &answers) override
    {
        ++keyboardPrompts;
        if (passwords.empty())
            return InteractorResult::Cancelled;
        for (size_t i = 0; i < prompts.size(); ++i)
            answers << passwords.front();
        passwords.pop_front();
        return InteractorResult::Answered;
    }
    int AskKeyPassphrase(const QString &, const QString &, QString &out) override
    {
        ++passphrasePrompts;
        out = passphrase;
        return InteractorResult::Answered;
    }
    void LoginSucceeded(_conprofile *) override { ++loginsSucceeded; }

    int MessageBox(const QString &text, const QString &caption, uint32_t flags) override
    {
        Record(text, caption, flags);
        if (boxMilliseconds > 0) {
            ++openBoxes;
            Settle(boxMilliseconds);
            --openBoxes;
        }
        return (flags & 0xF) == MB::YesNo ? yesNoAnswer : ID::OK;
    }
    void ShowMessage(const QString &text, const QString &caption, uint32_t flags) override
    {
        if (noticesWait)
            MessageBox(text, caption, flags);
        else
            Record(text, caption, flags);
    }
    void SetStatusText(const QString &text) override
    {
        status = text;
        if (onStatus)
            onStatus(text);
    }

    int AskHostKeyMismatch(const QString &, const QString &kind, int bits, const QString &f,
                           const QString &sha256) override
    {
        ++mismatchAsked;
        Keep(kind, bits, f, sha256);
        return mismatchAnswer;
    }
    int AskHostKeyUnknown(const QString &, const QString &kind, int bits, const QString &f,
                          const QString &sha256) override
    {
        ++unknownAsked;
        Keep(kind, bits, f, sha256);
        if (duringDialog) {
            dialogOpen = true;
            duringDialog();
            dialogOpen = false;
        }
        return unknownAnswer;
    }
    int AbortDialog() override { return dialogOpen ? 1 : 0; }
    void ForgetSessionWindow() override { forgotWindow = true; }

private:
    int Answer(_conprofile *profile)
    {
        if (passwords.empty())
            return InteractorResult::Cancelled;
        profile->password = passwords.front();
        passwords.pop_front();
        return InteractorResult::Answered;
    }
    void Record(const QString &text, const QString &caption, uint32_t flags)
    {
        messages << text;
        boxes.push_back({text, caption, flags});
        if (onBox)
            onBox();
    }
    void Keep(const QString &kind, int bits, const QString &f, const QString &sha256)
    {
        keyKind = kind;
        keyBits = bits;
        fingerprint = f;
        sha256Fingerprint = sha256;
    }
};

} // namespace cvtest
