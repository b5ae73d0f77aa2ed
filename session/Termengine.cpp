/*
 * Joins a session's window, its profile and its emulator: keys, characters and script texts become
 * bytes for SendRaw, and the emulator's screen text is read back to answer login prompts. Typing
 * goes from SendKey or SendChar through SendEncoding to SendTyped, and is also fed into the
 * emulator when local echo applies. The emulator and the profile may be null, so the methods test
 * them before use. SendKey and SendChar share lastKeyHandled and depend on being called in that
 * order for one key press.
 */
#include "session/Termengine.h"

#include "core/Interactor.h"
#include "core/Options.h"
#include "session/TermVT100esque.h"
#include "session/Termselect.h"
#include "session/Termtypelinux.h"
#include "session/Termtypevt100.h"
#include "session/Termtypexterm.h"

#include <QDebug>

#include <algorithm>

// The caller owns the new emulator. Type numbers other than 0 and 1, negative ones included, give
// an xterm.
vt100base *MakeEmulator(int type, TermWindow *window, _conprofile *profile)
{
    switch (type) {
    case 0: return new linux(window, profile);
    case 1: return new vt100(window, profile);
    default: return new xterm(window, profile);
    }
}

void TermEngine::BoundProfileSizes(bool initialSize)
{
    if (!profile)
        return;
    // The leading :: picks the free function; without it the name would find this member. The
    // sizes are written back in either case, and only an out-of-range result is reported.
    const ProfileSizes sizes = ::BoundProfileSizes(*profile, initialSize);
    profile->initx = sizes.columns;
    profile->inity = sizes.rows;
    profile->font.height = sizes.fontHeight;
    if (!sizes.outOfRange)
        return;
    if (interactor)
        interactor->SetStatusText(sizes.notice);
    qWarning().noquote() << sizes.notice;
}

TermEngine::~TermEngine()
{
    FreeEmulator();
}

// Having no emulator counts as success, so this is true unless ReleaseEmulator itself returns
// false.
bool TermEngine::FreeEmulator()
{
    return !emulator || ReleaseEmulator(emulator);
}

int32_t TermEngine::SendText(const char16_t *text, int count)
{
    if (!text)
        return 0;
    // The UTF-8 branch ignores count and converts up to the terminating NUL, so text must be
    // NUL-terminated here.
    if (profile && (profile->flags & ProfileFlag::UTF8)) {
        const QByteArray utf8 = QString::fromUtf16(text).toUtf8();
        return SendRaw(reinterpret_cast<const uint8_t *>(utf8.constData()), int(utf8.size()));
    }
    if (count <= 0)
        return 0;
    // Without UTF-8 each 16-bit unit keeps only its low byte: U+0041 goes out as 0x41, U+20AC as
    // 0xAC.
    QByteArray bytes(count, '\0');
    for (int i = 0; i < count; ++i)
        bytes[i] = char(text[i] & 0xFF);
    return SendRaw(reinterpret_cast<const uint8_t *>(bytes.constData()), count);
}

void TermEngine::BlinkCursor()
{
    if (emulator)
        emulator->BlinkCursor();
}

// Rounds a client size down to whole cells and writes it back: 805 x 610 pixels with 8 x 16 cells
// become 100 columns, 38 rows and 800 x 608 pixels. Without an emulator or a positive cell size,
// all four arguments stay as they were.
void TermEngine::PixelsToCells(int &pixelWidth, int &pixelHeight, int &columns, int &rows)
{
    if (!emulator)
        return;
    const int cellWidth = emulator->GetCellWidth();
    const int cellHeight = emulator->GetCellHeight();
    if (cellWidth <= 0 || cellHeight <= 0)
        return;
    int cols = pixelWidth / cellWidth;
    int lines = pixelHeight / cellHeight;
    if (!fixedSize || (stateflags & StateFlagSizeUnlocked)) {
        if (cols <= 0)
            cols = 1;
        if (lines <= 0)
            lines = 1;
    } else {
        // A locked size ignores the pixels offered and reports the grid the emulator already has.
        cols = emulator->GetColumns();
        lines = emulator->GetRows();
    }
    columns = cols;
    rows = lines;
    pixelWidth = cols * cellWidth;
    pixelHeight = lines * cellHeight;
}

void TermEngine::SetSelectionEnd(int argument)
{
    if (emulator)
        emulator->Selection().SetSelectionEnd(argument);
}

bool TermEngine::ScrollPosition(int &viewTop, int &emptyLines) const
{
    if (!emulator)
        return false;
    viewTop = emulator->GetViewTop();
    emptyLines = emulator->GetEmptyScrollbackLines();
    return true;
}

// Carries out at most one script step per call. The awaited text may stand anywhere on the screen
// but must lie within one row; an empty answer still sends the carriage return.
void TermEngine::RunScreenScript(int &position, int count)
{
    if (!emulator || !profile || position >= count)
        return;
    const QString &waitfor = profile->waitfor[size_t(position)];
    bool found = false;
    for (int row = 0; row < emulator->GetRows() && !found; ++row)
        found = emulator->GetScreenLineText(row).contains(waitfor);
    if (!found)
        return;
    const QString text = profile->thensend[size_t(position)];
    ++position;
    if (!text.isEmpty())
        SendText(reinterpret_cast<const char16_t *>(text.utf16()), int(text.size()));
    const uint8_t cr = 13;
    SendRaw(&cr, 1);
}

void TermEngine::SendChar(char16_t character, int repeat)
{
    // SendKey has already sent this key's encoding, so the character that follows is swallowed,
    // once. The flag is cleared before the other checks so that it cannot swallow a later
    // character.
    if (lastKeyHandled) {
        lastKeyHandled = false;
        return;
    }
    if (!emulator || !TakesTyping())
        return;
    int length = 0;
    const char *encoded = emulator->EncodeChar(character, &length);
    // No encoding is nothing to send: the emulator holds the character back
    // (the first half of a pair, or a repeat it does not want).
    if (encoded)
        SendEncoding(encoded, length, repeat);
}

void TermEngine::SendKey(int virtualKey, int repeat, uint8_t modifiers)
{
    lastKeyHandled = false;
    if (!emulator || !TakesTyping())
        return;
    int length = 0;
    const char *encoded = emulator->EncodeKey(virtualKey, modifiers, &length);
    // A key without an encoding leaves the flag false, which lets its character through SendChar.
    lastKeyHandled = encoded != nullptr;
    if (encoded)
        SendEncoding(encoded, length, repeat);
}

// A non-null encoding of length 0 stands for a single NUL byte. A repeat below 1 counts as 1;
// three bytes repeated 3 times go out as one send of 9.
void TermEngine::SendEncoding(const char *encoded, int length, int repeat)
{
    // The shared answer buffer is copied before anything else can use it.
    const QByteArray encoding = length > 0 ? QByteArray(encoded, length) : QByteArray(1, '\0');
    JumpToBottom();
    const QByteArray bytes = encoding.repeated(std::max(1, repeat));
    SendTyped(bytes);
    if (EchoesTyping())
        EchoLocally(bytes);
}

void TermEngine::SendTyped(const QByteArray &bytes)
{
    SendRaw(reinterpret_cast<const uint8_t *>(bytes.constData()), int(bytes.size()));
}

void TermEngine::PaintAfterReceive(size_t count)
{
    if (!emulator)
        return;
    // Small batches, the first paint and batches after a long enough gap are drawn at once; others
    // only arm the timer, so a flood of output does not paint per batch. Painting here disarms the
    // timer, and the clock restarts after the paint, leaving its duration out of the interval.
    if (count < size_t(paintBytes) || !lastPaint.isValid() || lastPaint.elapsed() > PaintIntervalMs) {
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
    // Only the screen effect is wanted: what Receive puts into answers is dropped, not sent to the
    // host.
    QByteArray answers;
    emulator->Receive(bytes.constData(), size_t(bytes.size()), answers);
    emulator->Paint();
}

// Entries count up to the first empty waitfor, so those after a gap are left out. The limit is
// tested before the array is indexed.
int TermEngine::CountScriptEntries() const
{
    int count = 0;
    if (profile)
        while (count < LoginScriptPairs && !profile->waitfor[size_t(count)].isEmpty())
            ++count;
    return count;
}

// Works in stages: user name, password, then script. A stage still pending returns even when its
// prompt is absent, holding back the later ones; an empty name or password, or ConfirmUserPass,
// skips its stage. Only the text left of the cursor on its row counts as the prompt.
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
        // Leaving out the first letter matches both "Login" and "login" without a case-insensitive
        // search.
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
            // This points into the profile rather than at a copy, so it follows later changes to
            // username.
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
    // The prompt is not read again inside the loop: consecutive entries that match the same text
    // are all answered in this call.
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
            // The echo ends in a carriage return without a line feed and, unlike EchoLocally, is
            // not painted here.
            QByteArray shown;
            for (QChar c : text)
                shown.append(char(c.unicode() & 0xFF));
            shown.append('\r');
            QByteArray answers;
            emulator->Receive(shown.constData(), size_t(shown.size()), answers);
        }
    }
}
