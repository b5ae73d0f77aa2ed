#include "core/Protocol.h"

namespace {
constinit EmulatorCalls installedCalls{};
} // namespace

void InstallEmulatorCalls(const EmulatorCalls &calls)
{
    installedCalls = calls;
}

const EmulatorCalls &InstalledEmulatorCalls()
{
    return installedCalls;
}

Protocol::~Protocol()
{
    FreeProfiles(profile);
}

int32_t Protocol::SendText(const char16_t *text, int count)
{
    if (!text)
        return 0;
    if (profile && (profile->flags & ProfileFlag::UTF8)) {
        const QByteArray utf8 = QString::fromUtf16(text).toUtf8();
        return SendRaw(reinterpret_cast<const uint8_t *>(utf8.constData()), int(utf8.size()));
    }
    if (count <= 0)
        return 0;
    QByteArray bytes(count, '\0');
    for (int i = 0; i < count; ++i)
        bytes[i] = char(text[i] & 0xFF);
    return SendRaw(reinterpret_cast<const uint8_t *>(bytes.constData()), count);
}

void Protocol::BlinkCursor()
{
    if (emulator)
        installedCalls.blinkCursor(*emulator);
}

void Protocol::PixelsToCells(int &pixelWidth, int &pixelHeight, int &columns, int &rows)
{
    if (!emulator)
        return;
    const int cellWidth = installedCalls.cellWidth(*emulator);
    const int cellHeight = installedCalls.cellHeight(*emulator);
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
        cols = installedCalls.columns(*emulator);
        lines = installedCalls.rows(*emulator);
    }
    columns = cols;
    rows = lines;
    pixelWidth = cols * cellWidth;
    pixelHeight = lines * cellHeight;
}

void Protocol::SetSelectionEnd(int argument)
{
    if (emulator)
        installedCalls.setSelectionEnd(*emulator, argument);
}

const sockaddr_storage *Protocol::GetPeerAddress()
{
    return nullptr;
}

uint64_t Protocol::BytesReceived()
{
    return bytesReceived;
}

uint64_t Protocol::BytesSent()
{
    return bytesSent;
}

bool Protocol::IsConnected()
{
    return connected;
}

bool Protocol::IsWindowsServer()
{
    return false;
}

const QString *Protocol::UserNameInUse()
{
    return profile ? profile->usernameused : nullptr;
}

bool Protocol::LastKeyHandled()
{
    return lastKeyHandled;
}

Interactor *Protocol::GetInteractor()
{
    return interactor;
}

bool Protocol::FreeEmulator()
{
    return !emulator || installedCalls.release(emulator);
}
