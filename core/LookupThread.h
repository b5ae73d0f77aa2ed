// Resolves one host name off the GUI thread, so that the program never waits
// for the resolver.
#pragma once

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

struct addrinfo;
class QObject;

// The result: lookup id, error number (0 or the Winsock number) and the
// address list (null on failure). The list lives only during the call.
using LookupCallback = std::function<void(int32_t lookupId, int error, const addrinfo *addresses)>;

// Where results are delivered: the thread that makes the receiver (the GUI
// thread). Results that arrive after it was destroyed are dropped, and their
// address lists freed, so a callback never outlives its receiver.
class LookupReceiver {
public:
    LookupReceiver();
    ~LookupReceiver();
    LookupReceiver(const LookupReceiver &) = delete;
    LookupReceiver &operator=(const LookupReceiver &) = delete;

    struct Gate;

private:
    friend class LookupThread;
    std::unique_ptr<QObject> context;
    std::shared_ptr<Gate> gate;
};

class LookupThread {
public:
    // Copies the host name. Not suspended: resolving starts at once. The
    // object frees itself once its result was handed over (or dropped).
    LookupThread(bool createSuspended, LookupCallback callback, LookupReceiver *receiver, uint16_t port,
                 const QByteArray &host, int32_t lookupId);
    LookupThread(const LookupThread &) = delete;
    LookupThread &operator=(const LookupThread &) = delete;

    // Starts a thread created suspended.
    void Start();
    bool Started() const { return started; }

    // Lookups made and not yet finished (the result handed over or dropped).
    static int Pending();

    // Resolves and hands the result to the GUI thread; runs on the worker.
    void Execute();

private:
    ~LookupThread();
    // Runs on the GUI thread.
    static void DeliverResult(const LookupCallback &callback, int32_t lookupId, int error,
                              const addrinfo *addresses);

    int32_t lookupId;
    QByteArray host;
    uint16_t port;
    LookupCallback callback;
    std::shared_ptr<LookupReceiver::Gate> gate;
    int error = 0;
    bool started = false;

    static std::atomic<int> pending;
};
