#include "core/LookupThread.h"

#include "platform/Sockets.h"

#include <QMetaObject>
#include <QObject>

#include <cerrno>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

// The receiver's side of the hand-over. The worker posts its result while it
// holds the lock, so the target cannot be destroyed between the check and
// the post; a result already posted is discarded by Qt with its target.
struct LookupReceiver::Gate {
    std::mutex lock;
    QObject *target = nullptr;
};

LookupReceiver::LookupReceiver() : context(std::make_unique<QObject>()), gate(std::make_shared<Gate>())
{
    gate->target = context.get();
}

LookupReceiver::~LookupReceiver()
{
    {
        std::lock_guard<std::mutex> hold(gate->lock);
        gate->target = nullptr;
    }
    // Results posted before the gate closed go with the context.
    context.reset();
}

namespace {

struct AddressListFree {
    void operator()(addrinfo *list) const
    {
        if (list)
            freeaddrinfo(list);
    }
};
using AddressList = std::shared_ptr<addrinfo>;

} // namespace

std::atomic<int> LookupThread::pending{0};

int LookupThread::Pending() { return pending.load(); }

LookupThread::LookupThread(bool createSuspended, LookupCallback callback, LookupReceiver *receiver, uint16_t port,
                           const QByteArray &host, int32_t lookupId)
    : lookupId(lookupId), host(host), port(port), callback(std::move(callback)),
      gate(receiver ? receiver->gate : nullptr)
{
    this->host.detach();
    ++pending;
    if (!createSuspended)
        Start();
}

LookupThread::~LookupThread() { --pending; }

void LookupThread::Start()
{
    if (started)
        return;
    started = true;
    std::thread([this] { Execute(); }).detach();
}

void LookupThread::Execute()
{
    addrinfo hints{};
    hints.ai_flags = 0;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const QByteArray service = QByteArray::number(port);

    addrinfo *found = nullptr;
    errno = 0;
    const int result = getaddrinfo(host.constData(), service.constData(), &hints, &found);
    error = platform::WSAErrorFromGai(result, errno);
    platform::WSASetLastError(error);
    AddressList addresses(result == 0 ? found : nullptr, AddressListFree());
    if (result != 0 && found)
        freeaddrinfo(found);

    if (gate) {
        std::lock_guard<std::mutex> hold(gate->lock);
        if (gate->target) {
            // The list is freed when the last copy of `addresses` goes: after
            // the callback, or when the posted call is discarded.
            QMetaObject::invokeMethod(
                gate->target,
                [callback = callback, id = lookupId, error = error, addresses] {
                    DeliverResult(callback, id, error, addresses.get());
                },
                Qt::QueuedConnection);
        }
    }
    delete this;
}

void LookupThread::DeliverResult(const LookupCallback &callback, int32_t lookupId, int error,
                                 const addrinfo *addresses)
{
    if (callback)
        callback(lookupId, error, addresses);
}
