#include "session/Termengine.h"

#include "core/Interactor.h"
#include "core/Options.h"
#include "session/TermVT100esque.h"
#include "session/Termtypelinux.h"
#include "session/Termtypevt100.h"
#include "session/Termtypexterm.h"

vt100base *MakeEmulator(int type, TermWindow *window, _conprofile *profile)
{
    switch (type) {
    case 0: return new linux(window, profile);
    case 1: return new vt100(window, profile);
    default: return new xterm(window, profile);
    }
}

void RunScreenScript(Protocol &engine, int &position, int count)
{
    if (!engine.emulator || !engine.profile || position >= count)
        return;
    const QString &waitfor = engine.profile->waitfor[size_t(position)];
    bool found = false;
    for (int row = 0; row < engine.emulator->GetRows() && !found; ++row)
        found = engine.emulator->GetScreenLineText(row).contains(waitfor);
    if (!found)
        return;
    const QString text = engine.profile->thensend[size_t(position)];
    ++position;
    if (!text.isEmpty())
        engine.SendText(reinterpret_cast<const char16_t *>(text.utf16()), int(text.size()));
    const uint8_t cr = 13;
    engine.SendRaw(&cr, 1);
}

bool TermEngine::EncodeTypedChar(uint32_t character, QByteArray &encoding)
{
    if (LastKeyHandled()) {
        lastKeyHandled = false;
        return false;
    }
    if (!emulator)
        return false;
    int length = 0;
    const char *encoded = emulator->EncodeChar(char16_t(character), &length);
    if (!encoded)
        return false;
    // The shared answer buffer is copied before anything else can use it.
    encoding = length > 0 ? QByteArray(encoded, length) : QByteArray(1, '\0');
    return true;
}

bool TermEngine::EncodeTypedKey(int virtualKey, uint8_t modifiers, QByteArray &encoding)
{
    lastKeyHandled = false;
    if (!emulator)
        return false;
    int length = 0;
    const char *encoded = emulator->EncodeKey(virtualKey, modifiers, &length);
    lastKeyHandled = encoded != nullptr;
    if (!encoded)
        return false;
    encoding = QByteArray(encoded, length);
    return true;
}

void TermEngine::PaintAfterReceive(size_t count)
{
    if (!emulator)
        return;
    if (count < size_t(PaintBytes) || !lastPaint.isValid() || lastPaint.elapsed() > PaintIntervalMs) {
        if (interactor)
            interactor->SetRepaintTimer(false);
        emulator->Paint();
        lastPaint.start();
    } else if (interactor) {
        interactor->SetRepaintTimer(true);
    }
}

void TermEngine::JumpToBottom()
{
    if (!emulator || !TestGlobalFlag(GlobalFlag::JumpToBottom))
        return;
    const int bottom = emulator->GetScrollbackLines();
    if (emulator->GetViewTop() != bottom) {
        emulator->SetViewTop(bottom);
        emulator->Paint();
    }
}

void TermEngine::EchoLocally(const QByteArray &bytes)
{
    if ((stateflags & StateFlagNoLocalEcho) || !emulator || bytes.isEmpty())
        return;
    QByteArray answers;
    emulator->Receive(bytes.constData(), size_t(bytes.size()), answers);
    emulator->Paint();
}

int TermEngine::CountScriptEntries() const
{
    int count = 0;
    if (profile)
        while (count < MaxScriptEntries && !profile->waitfor[size_t(count)].isEmpty())
            ++count;
    return count;
}

void TermEngine::AutoLogin(int &scriptPosition, int scriptCount, const LoginRules &rules)
{
    if (!emulator || !profile || state == ProtocolStateClosed)
        return;
    const int row = emulator->GetCursorRow();
    const QString prompt = emulator->GetScreenLineText(row).left(emulator->GetCursorColumn());
    const QString crlf = QStringLiteral("\r\n");
    auto sendText = [this](const QString &text) {
        SendText(reinterpret_cast<const char16_t *>(text.utf16()), int(text.size()));
    };

    if (!(profile->flags & (ProfileFlag::ConfirmUserPass | ProfileFlag::UserNameSent)) &&
        !profile->username.isEmpty()) {
        if (prompt.contains(QLatin1String("ogin")) ||
            (rules.sernamePrompt && prompt.contains(QLatin1String("sername")))) {
            profile->flags |= ProfileFlag::UserNameSent;
            if (rules.echoUserName) {
                const QString line = profile->username + crlf;
                SendString(reinterpret_cast<const char16_t *>(line.utf16()));
            } else {
                sendText(profile->username);
                sendText(crlf);
            }
            profile->usernameused = &profile->username;
        }
        return;
    }
    if (!(profile->flags & (ProfileFlag::ConfirmUserPass | ProfileFlag::PasswordSent)) &&
        !profile->password.isEmpty()) {
        if (prompt.contains(QLatin1String("assword"))) {
            profile->flags |= ProfileFlag::PasswordSent;
            sendText(profile->password);
            sendText(crlf);
        }
        return;
    }
    while (scriptPosition < scriptCount && state != ProtocolStateClosed) {
        const size_t k = size_t(scriptPosition);
        if (!prompt.contains(profile->waitfor[k]))
            break;
        ++scriptPosition;
        const QString text = profile->thensend[k];
        sendText(text);
        const uint8_t cr = 13;
        SendRaw(&cr, 1);
        // A hidden answer is a secret: it is never echoed onto the screen.
        if (rules.echoScriptAnswers && !(stateflags & StateFlagNoLocalEcho) && !profile->hiddenthensend[k] &&
            emulator) {
            QByteArray shown;
            for (QChar c : text)
                shown.append(char(c.unicode() & 0xFF));
            shown.append('\r');
            QByteArray answers;
            emulator->Receive(shown.constData(), size_t(shown.size()), answers);
        }
    }
}
