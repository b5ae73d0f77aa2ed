// Forwarding pieces that both SSH engines use: the listening socket of a
// local forward, and the check of a forwarded X11 connection's set-up
// against the fake cookie the engine gave the server.
#pragma once

#include "platform/Sockets.h"

#include <QByteArray>

#include <cstdint>

class Protocol;
class SocketHolder;

// Whether listeners take connections from any address instead of this
// machine only ("ForwardBindAnyAddress", a DWORD under the SSH key).
bool ForwardBindAnyAddress();

// A listening IPv4 socket on `port` (0: any free one), registered with the
// holder as one of the engine's listeners with `socketType`; the port it
// got goes to `boundPort`. INVALID_SOCKET when the port cannot be had.
platform::SOCKET OpenForwardListener(SocketHolder &holder, Protocol *engine, uint16_t port, int socketType,
                                     uint16_t &boundPort);

enum class X11SetupCheck { Incomplete, Refused, Accepted };

// Takes the first bytes a forwarded X11 client sends, collected in `held`.
// Accepted: the set-up carried the fake cookie, and `forward` is what goes
// to the local X server: the set-up with the display's real cookie (none
// when it has none) and whatever followed it; `held` is emptied. Refused:
// nothing of it may reach the X server. Incomplete: wait for more.
X11SetupCheck CheckX11Setup(QByteArray &held, const QByteArray &fakeCookie, QByteArray &forward);
