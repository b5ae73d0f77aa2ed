/*
 * Runs a terminal session over a serial port with a reader and a writer thread beside the engine.
 * The reader puts what it reads into the inbox, which hands it to the engine through queued calls
 * on the inbox's own thread; there it goes to the emulator and the login script. Outgoing bytes go
 * into the writer's buffer, and its thread passes them to the port. Both threads watch one stop
 * event and report a lost port through the inbox. Finish must signal and join them before it
 * closes anything.
 */
#include "protocols/Serial.h"

#include "core/Options.h"
#include "core/Util.h"
#include "platform/SerialPort.h"
#include "core/Interactor.h"
#include "session/TermVT100esque.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Adds one to the event's counter, which keeps it readable for poll until a read sets it back to
// zero. Several signals before that read merge into one wake-up.
void Signal(int event)
{
    const uint64_t one = 1;
    (void)!write(event, &one, sizeof one);
}

// The events are non-blocking, so a read with nothing signalled returns at once.
void Reset(int event)
{
    uint64_t value = 0;
    (void)!read(event, &value, sizeof value);
}

constexpr short Broken = POLLHUP | POLLERR | POLLNVAL;

} // namespace

// ---------------------------------------------------------------- inbox

bool SerialInbox::Put(QByteArray chunk)
{
    // The reader waits here while the engine is behind, which bounds the memory used. The test
    // comes before the chunk is added, so the total may pass the limit by part of one chunk.
    std::unique_lock<std::mutex> hold(lock);
    room.wait(hold, [this] { return stopped || bytes < Limit; });
    if (stopped)
        return false;
    bytes += size_t(chunk.size());
    chunks.push_back(std::move(chunk));
    PostLocked();
    return true;
}

void SerialInbox::PutLost(int error)
{
    std::lock_guard<std::mutex> hold(lock);
    // Both threads may notice the loss; the first error is kept.
    if (stopped || lost)
        return;
    lost = true;
    lostError = error;
    PostLocked();
}

void SerialInbox::Stop()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        stopped = true;
        engine = nullptr;
    }
    // Frees a reader waiting in Put, which could otherwise not be joined. A delivery already
    // queued finds `stopped` set and does nothing.
    room.notify_all();
}

size_t SerialInbox::Waiting() const
{
    std::lock_guard<std::mutex> hold(lock);
    return bytes;
}

// Call with the lock held. `posted` means a delivery is queued or running, so a burst of chunks
// causes one queued call, not one each.
void SerialInbox::PostLocked()
{
    if (posted)
        return;
    posted = true;
    QMetaObject::invokeMethod(this, [this] { Deliver(); }, Qt::QueuedConnection);
}

// The lock is let go before the engine is called: a call back into the inbox, such as Stop, would
// deadlock on it, and the reader would be held up while the emulator works.
void SerialInbox::Deliver()
{
    size_t delivered = 0;
    for (;;) {
        QByteArray chunk;
        Serial *to = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (stopped)
                return;
            // The budget keeps a steady stream from starving the event loop. `posted` stays true
            // across the repost, so Put does not queue a second delivery.
            if (chunks.empty() || delivered >= DeliveryBudget) {
                if (!chunks.empty()) {
                    // The rest waits for the next turn of the event loop.
                    QMetaObject::invokeMethod(this, [this] { Deliver(); }, Qt::QueuedConnection);
                    return;
                }
                // Cleared under the same lock that found the queue empty, so a chunk put right
                // afterwards queues a new delivery.
                posted = false;
                if (!lost || lostHandedOver)
                    return;
                lostHandedOver = true;
                to = engine;
            } else {
                chunk = std::move(chunks.front());
                chunks.pop_front();
                to = engine;
            }
        }
        // The reader puts no empty chunks, so an empty one here means the loss was picked.
        if (chunk.isEmpty()) {
            // Everything read before the end has been handed over.
            if (to)
                to->OnPortLost(lostError);
            return;
        }
        if (to)
            to->OnReceived(chunk);
        delivered += size_t(chunk.size());
        {
            std::lock_guard<std::mutex> hold(lock);
            // The chunk counts against the limit until the engine is done with it.
            bytes -= size_t(chunk.size());
        }
        room.notify_one();
    }
}

// ---------------------------------------------------------------- reader

SerialThreadIn::SerialThreadIn(int port, int stopEvent, SerialInbox &inbox)
    : port(port), stopEvent(stopEvent), inbox(inbox), thread([this] { Execute(); })
{
}

// Only joins: the stop event must be signalled and the inbox stopped before, or this can wait for
// ever.
SerialThreadIn::~SerialThreadIn()
{
    if (thread.joinable())
        thread.join();
}

void SerialThreadIn::Execute()
{
    char buffer[ReadSize];
    for (;;) {
        pollfd waits[2] = {{port, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            inbox.PutLost(errno);
            break;
        }
        // Tested before the port, so a stop wins even while data keeps coming in.
        if (waits[1].revents)
            break;
        if (!waits[0].revents)
            continue;
        const ssize_t n = read(port, buffer, sizeof buffer);
        if (n > 0) {
            if (!inbox.Put(QByteArray(buffer, qsizetype(n))))
                break;
            continue;
        }
        // EAGAIN and EINTR are retried only while the port shows no hang-up. A read of 0 bytes, or
        // EAGAIN on a hung-up port, is reported as a loss with error 0.
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && !(waits[0].revents & Broken))
            continue;
        // A pulled adapter or a closed far end reports hang-up or an error
        // at once and for ever: waiting again would only spin.
        inbox.PutLost(n < 0 && errno != EAGAIN ? errno : 0);
        break;
    }
    running = false;
}

// ---------------------------------------------------------------- writer

SerialThreadOut::SerialThreadOut(int port, int stopEvent, SerialInbox &inbox, bool dsrFlow)
    : port(port), stopEvent(stopEvent), queuedEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), inbox(inbox),
      dsrFlow(dsrFlow)
{
    // Without its event the writer would never hear of typed keys.
    if (queuedEvent < 0) {
        startError = errno;
        return;
    }
    thread = std::thread([this] { Execute(); });
}

SerialThreadOut::~SerialThreadOut()
{
    Stop();
    if (queuedEvent >= 0)
        close(queuedEvent);
}

// Only queues the bytes and wakes the thread, without waiting for the port. They are added before
// the signal, so the woken thread finds them.
void SerialThreadOut::Write(const uint8_t *bytes, size_t count)
{
    if (!bytes || count == 0 || failed.load())
        return;
    {
        std::lock_guard<std::mutex> hold(lock);
        buffer.append(reinterpret_cast<const char *>(bytes), qsizetype(count));
        unsent += count;
    }
    Signal(queuedEvent);
}

// Ends an idle writer and drops what is still in `buffer`. A write held up by the port ends
// through the shared stop event, so Finish signals that first. A second call finds no thread to
// join.
void SerialThreadOut::Stop()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
    }
    Signal(queuedEvent);
    if (thread.joinable())
        thread.join();
}

void SerialThreadOut::Execute()
{
    QByteArray pending;
    qsizetype offset = 0;
    bool hungUp = false;
    for (;;) {
        // `pending` is the batch being written and belongs to this thread alone. The swap takes
        // the whole buffer at once, so the lock is not held during a write and new text gathers
        // meanwhile.
        if (pending.isEmpty()) {
            {
                std::lock_guard<std::mutex> hold(lock);
                if (stop)
                    return;
                pending.swap(buffer);
            }
            offset = 0;
            if (pending.isEmpty()) {
                pollfd waits[2] = {{queuedEvent, POLLIN, 0}, {stopEvent, POLLIN, 0}};
                if (poll(waits, 2, -1) < 0 && errno != EINTR)
                    break;
                if (waits[1].revents)
                    return;
                // Reset comes before the buffer is looked at again: a Write in between leaves
                // either its bytes to be found or its signal standing, so no wake-up is lost.
                Reset(queuedEvent);
                continue;
            }
        }
        // The far end holds DSR low while it cannot take more.
        if (dsrFlow && !platform::DsrAllowsSending(port)) {
            ++stalls;
            if (platform::WaitForDsr(port, stopEvent) == platform::DsrWait::Stopped)
                return;
        }
        // The port may take only a part: if it takes 60 of 100 bytes, `offset` becomes 60 and the
        // next round writes the other 40.
        const ssize_t n = write(port, pending.constData() + offset, size_t(pending.size() - offset));
        if (n > 0) {
            offset += n;
            unsent -= size_t(n);
            hungUp = false;
            if (offset == pending.size()) {
                pending.clear();
                offset = 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means the port takes no more for now, so the thread waits until it can write.
        // After a hang-up it tries once more; another EAGAIN then counts as a loss, as poll would
        // return at once each time.
        if (n < 0 && errno == EAGAIN && !hungUp) {
            ++stalls;
            pollfd waits[2] = {{port, POLLOUT, 0}, {stopEvent, POLLIN, 0}};
            if (poll(waits, 2, -1) < 0 && errno != EINTR)
                break;
            if (waits[1].revents)
                return;
            hungUp = (waits[0].revents & Broken) && !(waits[0].revents & POLLOUT);
            continue;
        }
        inbox.PutLost(n < 0 && errno != EAGAIN ? errno : 0);
        break;
    }
    // The port is gone: keys typed from now on go nowhere rather than pile up.
    failed = true;
    // A stop returns from inside the loop, so only a break leads here.
    std::lock_guard<std::mutex> hold(lock);
    buffer.clear();
    unsent = 0;
}

// ---------------------------------------------------------------- engine

Serial::Serial(Interactor *interactor, _conprofile *profile, TermWindow *window) : termWindow(window)
{
    this->interactor = interactor;
    this->profile = profile;
    if (profile && (profile->flags & ProfileFlag::NoLocalEcho))
        stateflags |= StateFlagNoLocalEcho;
    scriptCount = CountScriptEntries();
}

Serial::~Serial()
{
    // An engine deleted without Finish still stops its threads and gives
    // back its port and screen.
    Finish();
}

void Serial::Start()
{
    state = 0;
    if (!profile)
        return;
    const int type = std::clamp(profile->terminaltype, 0, 2);
    termtype = type;
    BoundProfileSizes(false);
    FreeEmulator();
    emulator = MakeEmulator(type, termWindow);
    TermStart start;
    start.scrollback = Options::Get().ScrollbackAmount;
    start.newline = profile->port != 23;
    start.pfKeysOnKeypad = (profile->flags & ProfileFlag::PFKeysOnKeypad) != 0;
    emulator->Start(start);
    // The emulator is ready before the port opens, since OnReceived drops chunks while there is
    // none.
    Connect(nullptr);
}

void Serial::Refuse(const QString &text, const QString &caption)
{
    if (interactor) {
        interactor->MessageBox(text, caption, MB::IconError);
        interactor->CloseSessionWindow();
    }
}

void Serial::Connect(const addrinfo *)
{
    if (!profile || port >= 0)
        return;
    const QString name = profile->serialport;
    if (name.isEmpty()) {
        Refuse(QStringLiteral("This profile is set to use serial, but it doesn't have a serial port set.  "
                              "Please set a serial port."),
               QStringLiteral("No serial port set - Corvantel"));
        return;
    }
    int error = 0;
    const int fd = platform::OpenSerialPort(name, error);
    if (fd < 0) {
        switch (platform::ClassifySerialOpenError(error)) {
        case platform::SerialOpenFailure::NotFound:
            Refuse(QStringLiteral("The serial port '%1' cannot be found.  If this is a USB device, you may need to "
                                  "plug it in.  If a Bluetooth device, you may need to start the connection.  If a "
                                  "virtual device, you may need to start the device.")
                       .arg(name),
                   QStringLiteral("Serial port not found - Corvantel"));
            break;
        case platform::SerialOpenFailure::AccessDenied:
            Refuse(QStringLiteral("Access was denied to the serial port '%1'.  Is the port in use by another "
                                  "application, or another Corvantel connection?")
                       .arg(name),
                   QStringLiteral("Access to serial port denied - Corvantel"));
            break;
        case platform::SerialOpenFailure::Other:
            Refuse(QStringLiteral("Error number %1 occurred whilst opening serial port '%2'.").arg(error).arg(name),
                   QStringLiteral("Error while opening serial port - Corvantel"));
            break;
        }
        return;
    }
    port = fd;
    // A failed configuration only warns; the session still goes on.
    ConfigurePort();
    // Without the stop event the threads could never be told to end, and
    // the window's close would wait for them for ever.
    stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0) {
        FailStart(errno);
        return;
    }
    // Both threads hold a reference to the inbox, so it is made first. The reader comes last, as
    // its thread starts in its constructor and may deliver at once.
    inbox = std::make_unique<SerialInbox>(this);
    writer = std::make_unique<SerialThreadOut>(port, stopEvent, *inbox,
                                               profile->flowcontrol == platform::SerialFlowDtrDsr);
    if (const int error = writer->StartError()) {
        FailStart(error);
        return;
    }
    reader = std::make_unique<SerialThreadIn>(port, stopEvent, *inbox);
    ready = true;
    connected = true;
}

// Called before a reader exists. The writer goes before the inbox it refers to, and the port is
// closed before Refuse shows its message and closes the window.
void Serial::FailStart(int error)
{
    writer.reset();
    inbox.reset();
    if (stopEvent >= 0) {
        close(stopEvent);
        stopEvent = -1;
    }
    platform::CloseSerialPort(port);
    port = -1;
    Refuse(QStringLiteral("Error number %1 occurred whilst opening serial port '%2'.").arg(error).arg(
               profile->serialport),
           QStringLiteral("Error while opening serial port - Corvantel"));
}

void Serial::ConfigurePort()
{
    if (port < 0 || !profile)
        return;
    platform::SerialLine line;
    line.bitsPerSecond = profile->baudrate;
    line.dataBits = profile->databits;
    line.parity = profile->parity;
    line.stopBits = profile->stopbits;
    line.flow = profile->flowcontrol;
    const int error = platform::ConfigureSerialPort(port, line);
    if (error != 0 && interactor) {
        const char parity = line.parity == 1 ? 'E' : line.parity == 2 ? 'O' : 'N';
        interactor->MessageBox(QStringLiteral("Unable to configure serial port '%1'.  Your serial port settings may "
                                              "not be active.  Error %2.  Settings %3 bps, %4%5%6, flow %7")
                                   .arg(profile->serialport)
                                   .arg(error)
                                   .arg(line.bitsPerSecond)
                                   .arg(uint32_t(line.dataBits))
                                   .arg(QChar::fromLatin1(parity))
                                   .arg(uint32_t(line.stopBits))
                                   .arg(uint32_t(line.flow)),
                               QStringLiteral("Serial port config failed"), MB::IconWarning);
    }
}

// ---------------------------------------------------------------- receiving

int32_t Serial::OnReadable(Protocol *&self)
{
    // The port is read by the reader thread, never through the socket holder.
    self = this;
    return 0;
}

void Serial::OnReceived(const QByteArray &chunk)
{
    if (state == ProtocolStateClosed || !emulator || chunk.isEmpty())
        return;
    if (onChunk)
        onChunk(chunk);
    // What the emulator writes into `answers` goes to the port without the local echo that
    // SendString does.
    QByteArray answers;
    emulator->Receive(chunk.constData(), size_t(chunk.size()), answers);
    if (!answers.isEmpty())
        SendRaw(reinterpret_cast<const uint8_t *>(answers.constData()), int(answers.size()));
    PaintAfterReceive(size_t(chunk.size()));
    AutoLogin(scriptPosition, scriptCount, LoginRules{true, true, false});
}

void Serial::OnPortLost(int error)
{
    // The loss is shown once, and threads and port stay until Finish. Error 5 adds ": Input/output
    // error" to the text, 0 adds nothing.
    if (lostReported || state == ProtocolStateClosed)
        return;
    lostReported = true;
    ready = false;
    if (!interactor)
        return;
    const QString name = profile ? profile->serialport : QString();
    QString text = QStringLiteral("The serial port '%1' was lost").arg(name);
    if (error != 0)
        text += QStringLiteral(": %1").arg(QString::fromLocal8Bit(std::strerror(error)));
    interactor->SetStatusText(text);
}

// ---------------------------------------------------------------- sending

int32_t Serial::SendRaw(const uint8_t *bytes, int count)
{
    if (!writer || !bytes || count <= 0)
        return 0;
    writer->Write(bytes, size_t(count));
    // This is the number of bytes queued, not of those that reached the port.
    return count;
}

void Serial::SendString(const char16_t *text)
{
    if (!text)
        return;
    JumpToBottom();
    const QByteArray bytes = ToCString(text, profile);
    if (bytes.isEmpty())
        return;
    // A cut may fall inside a multi-byte character, but the pieces are queued in order, so the
    // port gets the same bytes.
    for (qsizetype at = 0; at < bytes.size(); at += PastePiece) {
        const qsizetype n = std::min<qsizetype>(PastePiece, bytes.size() - at);
        SendRaw(reinterpret_cast<const uint8_t *>(bytes.constData() + at), int(n));
    }
    EchoLocally(bytes);
}

// ---------------------------------------------------------------- ending

bool Serial::Finish()
{
    // The signal and the inbox's Stop come first, because a thread may be in poll or waiting for
    // room. Both threads are joined before the inbox, port and stop event they use go away. A
    // second call, as from the destructor, finds these already released.
    state = ProtocolStateClosed;
    ready = false;
    if (stopEvent >= 0)
        Signal(stopEvent);
    if (inbox)
        inbox->Stop();
    reader.reset();
    if (writer)
        writer->Stop();
    writer.reset();
    inbox.reset();
    if (port >= 0) {
        platform::CloseSerialPort(port);
        port = -1;
    }
    if (stopEvent >= 0) {
        close(stopEvent);
        stopEvent = -1;
    }
    FreeEmulator();
    return true;
}
