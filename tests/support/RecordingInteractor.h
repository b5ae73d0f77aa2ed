// An Interactor that records every message box and answers from queues, for
// tests of code that asks the user without a window.
#pragma once

#include "core/Interactor.h"

#include <QString>

#include <cstdio>
#include <deque>
#include <vector>

namespace cvtest {

// Tests fill the queues before running the code that asks, then check the recorded boxes and the
// ask counters. Questions without a queue get a fixed refusal, so no call waits for a user.
class RecordingInteractor : public Interactor {
public:
    struct Box {
        QString text;
        QString caption;
        uint32_t flags;
    };
    std::vector<Box> boxes;
    std::deque<int> boxAnswers;       // ID::OK when empty
    bool echo = false;                // each box also goes to stderr, where death tests look for it
    std::deque<QString> passphrases;  // key pass phrases; a null entry (or none left) cancels
    int passphraseAsks = 0;
    std::deque<QString> profilesPasswords; // a null entry (or none left) cancels
    int profilesPasswordAsks = 0;

    // Captions and Texts list the boxes in the order they were shown, so a test can compare a
    // whole run with one expected list.
    QStringList Captions() const
    {
        QStringList out;
        for (const Box &b : boxes)
            out << b.caption;
        return out;
    }
    QStringList Texts() const
    {
        QStringList out;
        for (const Box &b : boxes)
            out << b.text;
        return out;
    }

    int MessageBox(const QString &text, const QString &caption, uint32_t flags) override
    {
        boxes.push_back({text, caption, flags});
        // A death test runs its statement in a child process, so the parent cannot see that
        // child's `boxes`, only what it printed.
        if (echo)
            std::fprintf(stderr, "[%s] %s\n", qPrintable(caption), qPrintable(text));
        if (boxAnswers.empty())
            return ID::OK;
        const int answer = boxAnswers.front();
        boxAnswers.pop_front();
        return answer;
    }
    // Each ask uses up one entry, a null one included. With "a", null, "b" queued, four asks give
    // "a", a cancel, "b" and a cancel, and `passphraseAsks` ends at 4. On a cancel `passphrase` is
    // left unchanged.
    int AskKeyPassphrase(const QString &, const QString &, QString &passphrase) override
    {
        ++passphraseAsks;
        // The empty test must come first, as front() on an empty deque is undefined. Only a null
        // string cancels; an empty but non-null one is handed over as an answer.
        if (passphrases.empty() || passphrases.front().isNull()) {
            if (!passphrases.empty())
                passphrases.pop_front();
            return InteractorResult::Cancelled;
        }
        passphrase = passphrases.front();
        passphrases.pop_front();
        return InteractorResult::Answered;
    }
    int AskProfilesPassword(QString &passphrase) override
    {
        ++profilesPasswordAsks;
        // A null entry is not removed here, unlike in AskKeyPassphrase, so it cancels the later
        // asks as well.
        if (profilesPasswords.empty() || profilesPasswords.front().isNull())
            return InteractorResult::Cancelled;
        passphrase = profilesPasswords.front();
        profilesPasswords.pop_front();
        return InteractorResult::Answered;
    }
    int AskUserName(const QString &, const QString &, _conprofile *) override { return InteractorResult::Cancelled; }
    int AskPassword(const QString &, const QString &, const QString &, _conprofile *) override
    {
        return InteractorResult::Cancelled;
    }
    int AskUserNameAndPassword(const QString &, const QString &, const QString &, _conprofile *) override
    {
        return InteractorResult::Cancelled;
    }
    void SetStatusText(const QString &) override {}
    int AskKeyboardInteractive(const QByteArray &, const QString &, std::vector<QByteArray> &,
                               const std::vector<uint8_t> &, const QByteArray &, QStringList &) override
    {
        return InteractorResult::Cancelled;
    }
    // There is no socket holder behind this interactor, so code under test gets null here.
    SocketHolder *GetSocketDispatcher() override { return nullptr; }
    int AskHostKeyMismatch(const QString &, const QString &, int, const QString &, const QString &) override
    {
        // Both host key questions refuse, so a connection that has to ask about a key does not go
        // ahead.
        return HostKeyResult::DontConnect;
    }
    int AskHostKeyUnknown(const QString &, const QString &, int, const QString &, const QString &) override
    {
        return HostKeyResult::DontConnect;
    }
    void CloseSessionWindow() override {}
};

} // namespace cvtest
