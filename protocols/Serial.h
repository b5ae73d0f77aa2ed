// The serial connection engine: a terminal on a local serial port, with a
// reader and a writer thread so that neither a quiet nor a stalled line
// ever holds the GUI thread.
#pragma once

#include "session/Termengine.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class Serial;
class TermWindow;

// Bytes read from the port on their way to the GUI thread. The reader puts
// chunks in and waits while too much is waiting; queued calls hand them to
// the engine in order. The end of the port is handed over after the last
// chunk. Lives on the GUI thread.
class SerialInbox : public QObject {
public:
    static constexpr size_t Limit = 256 * 1024;
    // Delivered in one go before the event loop runs again, so that typing
    // and painting keep up with a line that never pauses.
    static constexpr size_t DeliveryBudget = 64 * 1024;

    explicit SerialInbox(Serial *engine) : engine(engine) {}

    // Reader thread: false once stopped (the chunk is dropped).
    bool Put(QByteArray chunk);
    // Either thread: the port is gone (error 0 for a plain hang-up). Only
    // the first report counts.
    void PutLost(int error);
    // GUI thread: wakes a reader waiting for room and lets nothing more in.
    void Stop();
    size_t Waiting() const;

private:
    void Deliver();
    void PostLocked();

    Serial *engine;
    mutable std::mutex lock;
    std::condition_variable room;
    std::deque<QByteArray> chunks;
    size_t bytes = 0;
    bool stopped = false;
    bool posted = false;
    bool lost = false;
    bool lostHandedOver = false;
    int lostError = 0;
};

// Reads the port until it is stopped or the port is gone.
class SerialThreadIn {
public:
    static constexpr size_t ReadSize = 4096;

    SerialThreadIn(int port, int stopEvent, SerialInbox &inbox);
    ~SerialThreadIn();
    SerialThreadIn(const SerialThreadIn &) = delete;
    SerialThreadIn &operator=(const SerialThreadIn &) = delete;

    bool Running() const { return running.load(); }

private:
    void Execute();

    int port;
    int stopEvent;
    SerialInbox &inbox;
    std::atomic<bool> running{true};
    std::thread thread;
};

// Writes what the engine queues. The GUI thread only appends under the
// lock; the writer takes the whole buffer out under it and writes without
// it, so a line stalled by flow control holds neither the GUI thread nor the
// end of the session.
class SerialThreadOut {
public:
    // With `dsrFlow` each write waits for the far end's DSR first.
    SerialThreadOut(int port, int stopEvent, SerialInbox &inbox, bool dsrFlow = false);
    ~SerialThreadOut();
    SerialThreadOut(const SerialThreadOut &) = delete;
    SerialThreadOut &operator=(const SerialThreadOut &) = delete;

    // Never waits for the port. Dropped once the port has failed.
    void Write(const uint8_t *bytes, size_t count);
    // Ends the writer and waits for it; what is unsent is dropped.
    void Stop();

    // Queued but not yet taken by the port.
    size_t Unsent() const { return unsent.load(); }
    // Times the port would not take more (also: DSR was low).
    uint64_t Stalls() const { return stalls.load(); }
    // 0 when the writer runs; else the error number that kept it from
    // starting (its wake-up event could not be made).
    int StartError() const { return startError; }

private:
    void Execute();

    int port;
    int stopEvent;
    int queuedEvent;
    int startError = 0;
    SerialInbox &inbox;
    bool dsrFlow;
    std::mutex lock;
    QByteArray buffer;
    bool stop = false;
    std::atomic<bool> failed{false};
    std::atomic<size_t> unsent{0};
    std::atomic<uint64_t> stalls{0};
    std::thread thread;
};

class Serial : public TermEngine {
public:
    static constexpr int PastePiece = 255;

    // Takes the profile copy over. `window` is where the emulator draws; it
    // may be null (the emulator then only keeps the screen).
    Serial(Interactor *interactor, _conprofile *profile, TermWindow *window = nullptr);
    ~Serial() override;

    int32_t OnReadable(Protocol *&self) override;
    void OnWritable() override {}
    // Opens the port (there is no address to connect to).
    void Connect(const addrinfo *addresses) override;
    void OnConnected() override {}
    void Start() override;
    // A serial line has no way to tell the far end a size: the terminal
    // keeps its own.
    void SetTerminalSize(int, int) override {}
    int32_t SendRaw(const uint8_t *bytes, int count) override;
    void Shutdown() override {}
    void SendString(const char16_t *text) override;
    void CloseSockets() override {}
    bool Finish() override;
    void SendKeepAlive() override {}
    bool IsReady() override { return ready; }

    void ConfigurePort();
    // GUI thread: what the reader read, in order.
    void OnReceived(const QByteArray &chunk);
    // GUI thread: the port is gone (error 0 for a hang-up or end of file).
    void OnPortLost(int error);

    // Inspection.
    int Port() const { return port; }
    int ScriptPosition() const { return scriptPosition; }
    size_t Unsent() const { return writer ? writer->Unsent() : 0; }
    uint64_t WriteStalls() const { return writer ? writer->Stalls() : 0; }
    bool ReaderRunning() const { return reader && reader->Running(); }
    size_t InboxWaiting() const { return inbox ? inbox->Waiting() : 0; }
    bool PortLost() const { return lostReported; }
    // Sees every chunk the reader hands over, before the terminal does
    // (tests and measurements).
    std::function<void(const QByteArray &)> onChunk;

protected:
    bool EchoesTyping() const override { return true; }

private:
    void Refuse(const QString &text, const QString &caption);
    // The port opened but the threads that serve it could not be started.
    void FailStart(int error);

    TermWindow *termWindow;
    int port = -1;
    int stopEvent = -1;
    std::unique_ptr<SerialInbox> inbox;
    std::unique_ptr<SerialThreadIn> reader;
    std::unique_ptr<SerialThreadOut> writer;
    bool ready = false;
    bool lostReported = false;
    int scriptCount = 0;
    int scriptPosition = 0;
};
