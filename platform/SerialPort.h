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

// DTR/DSR flow, which termios has no setting for: DTR stays raised while
// the port is open, and the writer waits for the far end's DSR before each
// write (WaitForDsr).
inline constexpr int32_t SerialFlowDtrDsr = 3;

// Raised: DSR is up. Stopped: the stop event was signalled (the port is
// closing). NoLines: the port has no modem lines to read (a pseudo-terminal)
// or is gone; the write will tell.
enum class DsrWait { Raised, Stopped, NoLines };
// Whether the far end lets the port send: DSR raised, or no modem lines to
// tell (a pseudo-terminal, or a port that is gone: the write will tell).
bool DsrAllowsSending(int fd);
// Waits until DSR is raised on the port, or until `stopEvent` (an eventfd)
// becomes readable. The lines are read again every few milliseconds: the
// driver's own wait for a line change (TIOCMIWAIT) could be ended only by a
// signal, never by closing the port, so it would hold the end of a session.
DsrWait WaitForDsr(int fd, int stopEvent);

// Reads the modem lines (TIOCM_* bits); false when the port has none. Tests
// stand in for the lines of a port that has none; null gives back the
// driver's. The reader is called from the writer thread.
using ModemLineReader = bool (*)(int fd, int &lines);
void SetModemLineReader(ModemLineReader reader);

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
