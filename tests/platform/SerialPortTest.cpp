/*
 * Opens, configures and reads back a serial port, with cvtest::SerialPair supplying a
 * pseudo-terminal in place of hardware. Each test starts a pair, opens its port by name and works
 * on the returned descriptor, which it hands back through CloseSerialPort. Settings are checked by
 * reading them from the kernel again, either as raw termios2 flags or as a SerialLine, so a
 * setting dropped silently shows up. Open failures are checked twice: as an errno and as the kind
 * derived from it.
 */
#include "platform/SerialPort.h"
#include "platform/Termios2.h"
#include "support/SerialPair.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

using namespace platform;

namespace {

// In the table below, SerialLine is filled in the order speed, data bits, parity (0 none, 1 even,
// 2 odd), stop bits, flow control (0 none, 1 XON/XOFF, 2 RTS/CTS, 3 DTR/DSR).
struct LineCase {
    const char *name;
    SerialLine line;
    // A pseudo-terminal always keeps 8 bits with parity off (it keeps the
    // odd bit): asking for anything else must come back as a difference,
    // not as success.
    bool differs;
    tcflag_t control; // CSIZE, PARENB, PARODD, CSTOPB, CRTSCTS as read back
    tcflag_t input;   // IXON, IXOFF as read back
};

} // namespace

TEST(SerialPort, LineParametersReadBackThroughTermios2)
{
    const LineCase cases[] = {
        {"9600 8N1", {9600, 8, 0, 1, 0}, false, CS8, 0},
        {"7E2", {19200, 7, 1, 2, 0}, true, CS8 | CSTOPB, 0},
        {"5O1", {1200, 5, 2, 1, 0}, true, CS8 | PARODD, 0},
        {"250000 by BOTHER", {250000, 8, 0, 1, 0}, false, CS8, 0},
        {"3000000", {3000000, 8, 0, 2, 0}, false, CS8 | CSTOPB, 0},
        {"XON/XOFF", {115200, 8, 0, 1, 1}, false, CS8, IXON | IXOFF},
        {"RTS/CTS", {115200, 8, 0, 1, 2}, false, CS8 | CRTSCTS, 0},
        {"DTR/DSR has no flow here", {115200, 8, 0, 1, 3}, false, CS8, 0},
    };
    cvtest::SerialPair pair;
    ASSERT_TRUE(pair.Start());
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        int error = 0;
        const int fd = OpenSerialPort(pair.Port(), error);
        ASSERT_GE(fd, 0) << error;
        const int result = ConfigureSerialPort(fd, c.line);
        // A non-zero result here does not mean that nothing was set: the speed checks below hold
        // for the differing cases too.
        EXPECT_EQ(result != 0, c.differs) << result;
        LineSettings2 back;
        ASSERT_TRUE(GetLineSettings2(fd, back));
        EXPECT_EQ(back.outputSpeed, c.line.bitsPerSecond);
        EXPECT_EQ(back.inputSpeed, c.line.bitsPerSecond);
        EXPECT_EQ(back.cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS), c.control);
        EXPECT_EQ(back.cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        // ICRNL and INLCR are in the mask but in no expected value, so line ends must pass through
        // untranslated.
        EXPECT_EQ(back.iflag & (IXON | IXOFF | ICRNL | INLCR), c.input);
        EXPECT_EQ(back.lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(back.oflag & OPOST, 0u);
        CloseSerialPort(fd);
    }
}

TEST(SerialPort, RefusesImpossibleParametersBeforeChangingAnything)
{
    cvtest::SerialPair pair;
    ASSERT_TRUE(pair.Start());
    int error = 0;
    const int fd = OpenSerialPort(pair.Port(), error);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ConfigureSerialPort(fd, {57600, 8, 0, 1, 0}), 0);
    // Both refused lines ask for 2 stop bits where the accepted one has 1, so a half-applied
    // request would show in the stopBits check.
    EXPECT_EQ(ConfigureSerialPort(fd, {57600, 9, 0, 2, 0}), EINVAL);
    EXPECT_EQ(ConfigureSerialPort(fd, {0, 8, 0, 2, 0}), EINVAL);
    SerialLine back;
    ASSERT_TRUE(ReadSerialLine(fd, back));
    EXPECT_EQ(back.bitsPerSecond, 57600u);
    EXPECT_EQ(back.stopBits, 1);
    CloseSerialPort(fd);
}

TEST(SerialPort, OpenFailuresByKind)
{
    cvtest::SerialPair pair;
    ASSERT_TRUE(pair.Start());
    QTemporaryDir dir;
    const QString file = dir.filePath("plain");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();

    int error = 0;
    // Stays open through the loop, so that the last case finds the port in use.
    const int held = OpenSerialPort(pair.Port(), error);
    ASSERT_GE(held, 0);

    struct Case {
        QString port;
        int error;
        SerialOpenFailure kind;
    } cases[] = {
        {QStringLiteral("ttyCorvantelMissing"), ENOENT, SerialOpenFailure::NotFound},
        {dir.filePath("missing"), ENOENT, SerialOpenFailure::NotFound},
        {file, ENOTTY, SerialOpenFailure::Other},
        // Root passes TIOCEXCL: the lock is what keeps a second session out.
        {pair.Port(), EBUSY, SerialOpenFailure::AccessDenied},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port.toStdString());
        EXPECT_EQ(OpenSerialPort(c.port, error), -1);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(ClassifySerialOpenError(error), c.kind);
    }
    CloseSerialPort(held);
    const int again = OpenSerialPort(pair.Port(), error);
    EXPECT_GE(again, 0) << "the port is free again once closed";
    CloseSerialPort(again);
}
