// Serial ports: terminal devices opened for exclusive use, raw mode and the
// line parameters of a serial profile, and the modem control lines.
#pragma once

#include <QString>

#include <cstdint>

namespace platform {

// A port name without "/" is a device in /dev ("ttyUSB0"); anything else is
// the path itself.
QString SerialDevicePath(const QString &port);

// How an open failed, for the message the user sees.
enum class SerialOpenFailure { NotFound, AccessDenied, Other };
SerialOpenFailure ClassifySerialOpenError(int error);

// Opens the port non-blocking, never as the controlling terminal, and only
// when no other program or session holds it. Returns the descriptor, or -1
// with the error number (ENOTTY for a file that is no terminal, EBUSY when
// the port is held).
int OpenSerialPort(const QString &port, int &error);

// Line parameters with the profile's encodings: parity 0 none, 1 even, 2 odd;
// stop bits 1 one, anything else two; flow 0 none, 1 XON/XOFF, 2 RTS/CTS,
// 3 DTR/DSR.
struct SerialLine {
    uint32_t bitsPerSecond = 9600;
    int32_t dataBits = 8;
    int32_t parity = 0;
    int32_t stopBits = 1;
    int32_t flow = 0;
};

// DTR/DSR flow has no form on this system: the line runs without flow
// control and DTR stays raised.
inline constexpr int32_t SerialFlowDtrDsr = 3;

// Puts the port in raw mode with the given parameters and sets the modem
// lines the flow does not drive (DTR and RTS lowered, DTR raised for
// DTR/DSR). Returns 0 when the port reads back as asked, else an error
// number (EINVAL for a parameter the port did not take or cannot have).
int ConfigureSerialPort(int fd, const SerialLine &line);

// Reads the parameters back from the port; false when it is no terminal.
bool ReadSerialLine(int fd, SerialLine &line);

// Drops output the driver still holds (a stalled line would otherwise keep
// close waiting), then closes.
void CloseSerialPort(int fd);

} // namespace platform
