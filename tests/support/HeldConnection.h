// A connection's engine run by a socket holder, as the program runs it, with
// a file manager window as its owner: the owner sees the end and the reason
// the session-closed dialog would give. The holder owns the engine once it
// is attached, and deletes it when it goes.
#pragma once

#include "core/Interactor.h"
#include "core/Protocol.h"
#include "core/Socketholder.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace cvtest {

class ReasonOwner : public SCPFormSocketOwner {
public:
    void PostClose() override {}
    int ShowConnectionClosed(const QString &, const QString &text) override
    {
        reasons << text;
        return ID::OK;
    }
    void ProtocolChanged(Protocol *, Protocol *) override {}
    bool ConnectionClosed(Protocol *, int e) override
    {
        ++closes;
        error = e;
        return false;
    }
    bool ListingComplete() override { return false; }
    QStringList reasons;
    int closes = 0;
    int error = -1;
};

struct HeldConnection {
    QObject home;
    std::unique_ptr<AppFormSocketHolder> holder = std::make_unique<AppFormSocketHolder>(&home);
    ReasonOwner owner;

    // The engine's main socket is watched from now on.
    bool Attach(int socket, Protocol *engine, int32_t kind = ProtocolKind::SSH2)
    {
        if (!holder->AddSocket(socket, engine, false, false, kind) ||
            !holder->AsyncSelect(socket, SocketType::SSHMain, SocketEvents::Main))
            return false;
        holder->AttachSCPForm(engine, &owner);
        return true;
    }
    ~HeldConnection()
    {
        holder->DetachSCPForm(&owner);
        holder.reset();
    }
};

} // namespace cvtest
