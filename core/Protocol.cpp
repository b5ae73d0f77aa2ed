/*
 * Supplies the answers an engine gives when it does not override them: the shared fields are
 * returned as they stand, the remaining queries say null, false or an empty note, and the
 * destructor frees the profile.
 */
#include "core/Protocol.h"

Protocol::~Protocol()
{
    FreeProfiles(profile);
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

Interactor *Protocol::GetInteractor()
{
    return interactor;
}

bool Protocol::ScrollPosition(int &, int &) const
{
    return false;
}

Protocol::EndNote Protocol::EndReason() const { return {}; }

bool Protocol::OwnerGone() { return false; }
