#include "platform/SerialPort.h"

#include "platform/Termios2.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <utility>

namespace platform {

namespace {

// The rates <termios.h> has a constant for; any other goes through termios2.
constexpr std::array<std::pair<uint32_t, speed_t>, 30> StandardRates{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
}};

bool StandardRate(uint32_t bitsPerSecond, speed_t &code)
{
    for (const auto &[rate, constant] : StandardRates)
        if (rate == bitsPerSecond) {
            code = constant;
            return true;
        }
    return false;
}

tcflag_t SizeBits(int32_t dataBits)
{
    switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

// What the line should read back as, in the bits this unit sets.
constexpr tcflag_t ControlMask = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD;
constexpr tcflag_t InputMask = IXON | IXOFF;

void ModemLines(int fd, int bits, bool raise)
{
    // A pseudo-terminal has no modem lines and refuses the call (ENOTTY);
    // neither that nor a driver without them is a reason to give up.
    (void)ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &bits);
}

bool DriverModemLines(int fd, int &lines)
{
    return ioctl(fd, TIOCMGET, &lines) == 0;
}

std::atomic<ModemLineReader> g_modemLineReader{&DriverModemLines};

// How often a low DSR is looked at again.
constexpr int DsrPollMilliseconds = 10;

} // namespace

void SetModemLineReader(ModemLineReader reader)
{
    g_modemLineReader = reader ? reader : &DriverModemLines;
}

bool DsrAllowsSending(int fd)
{
    int lines = 0;
    return !g_modemLineReader.load()(fd, lines) || (lines & TIOCM_DSR);
}

DsrWait WaitForDsr(int fd, int stopEvent)
{
    for (;;) {
        int lines = 0;
        if (!g_modemLineReader.load()(fd, lines))
            return DsrWait::NoLines;
        if (lines & TIOCM_DSR)
            return DsrWait::Raised;
        pollfd stop{stopEvent, POLLIN, 0};
        const int n = poll(&stop, 1, DsrPollMilliseconds);
        if (n > 0 || (n < 0 && errno != EINTR))
            return DsrWait::Stopped;
    }
}

QString SerialDevicePath(const QString &port)
{
    return port.contains(u'/') ? port : QStringLiteral("/dev/") + port;
}

SerialOpenFailure ClassifySerialOpenError(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return SerialOpenFailure::NotFound;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK: return SerialOpenFailure::AccessDenied;
    default: return SerialOpenFailure::Other;
    }
}

int OpenSerialPort(const QString &port, int &error)
{
    error = 0;
    const QByteArray path = SerialDevicePath(port).toLocal8Bit();
    // Without O_NOCTTY the port could become the program's controlling
    // terminal, and a hang-up on it would then end the program.
    const int fd = open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (!isatty(fd)) {
        error = ENOTTY;
        close(fd);
        return -1;
    }
    // TIOCEXCL keeps other programs out (except root); the lock also keeps
    // out root and other sessions of this program, which open the port anew.
    (void)ioctl(fd, TIOCEXCL);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        return -1;
    }
    return fd;
}

int ConfigureSerialPort(int fd, const SerialLine &line)
{
    if (line.bitsPerSecond == 0 || line.dataBits < 5 || line.dataBits > 8)
        return EINVAL;
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return errno;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD | SizeBits(line.dataBits);
    if (line.parity == 1)
        t.c_cflag |= PARENB;
    else if (line.parity == 2)
        t.c_cflag |= PARENB | PARODD;
    if (line.stopBits != 1)
        t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (line.flow == 1)
        t.c_iflag |= IXON | IXOFF;
    else if (line.flow == 2)
        t.c_cflag |= CRTSCTS;
    // Reads return what has arrived; poll does the waiting.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    speed_t code = B9600;
    const bool standard = StandardRate(line.bitsPerSecond, code);
    if (standard) {
        // An input rate left from an earlier termios2 setting would stay.
        t.c_cflag &= ~tcflag_t(CIBAUD);
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
    }
    // tcsetattr succeeds when any one change took: only reading back tells.
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return errno;
    if (!standard && !SetLineSpeed(fd, line.bitsPerSecond))
        return errno;

    // The lines no flow control drives stay low, as a port without flow
    // control leaves them; RTS/CTS flow has the driver drive RTS.
    ModemLines(fd, TIOCM_DTR, line.flow == SerialFlowDtrDsr);
    if (line.flow != 2)
        ModemLines(fd, TIOCM_RTS, false);

    termios back{};
    LineSettings2 rates;
    if (tcgetattr(fd, &back) != 0 || !GetLineSettings2(fd, rates))
        return errno;
    if ((back.c_cflag & ControlMask) != (t.c_cflag & ControlMask) ||
        (back.c_iflag & InputMask) != (t.c_iflag & InputMask) || rates.outputSpeed != line.bitsPerSecond ||
        rates.inputSpeed != line.bitsPerSecond)
        return EINVAL;
    return 0;
}

bool ReadSerialLine(int fd, SerialLine &line)
{
    termios t{};
    LineSettings2 rates;
    if (tcgetattr(fd, &t) != 0 || !GetLineSettings2(fd, rates))
        return false;
    line.bitsPerSecond = rates.outputSpeed;
    switch (t.c_cflag & CSIZE) {
    case CS5: line.dataBits = 5; break;
    case CS6: line.dataBits = 6; break;
    case CS7: line.dataBits = 7; break;
    default: line.dataBits = 8; break;
    }
    line.parity = !(t.c_cflag & PARENB) ? 0 : (t.c_cflag & PARODD) ? 2 : 1;
    line.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    line.flow = (t.c_cflag & CRTSCTS) ? 2 : (t.c_iflag & IXON) ? 1 : 0;
    return true;
}

void CloseSerialPort(int fd)
{
    if (fd < 0)
        return;
    tcflush(fd, TCOFLUSH);
    close(fd);
}

} // namespace platform
