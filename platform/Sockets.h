// Non-blocking sockets whose network events arrive as messages on the GUI
// thread, with the event rules the connection engines were written against:
//
// - FD_CONNECT when a connect finishes (error number in the high word), and
//   after a successful one FD_WRITE;
// - FD_READ when data waits; no further FD_READ until the socket is read with
//   Recv, after which it comes again while data is left (the last FD_READ
//   before FD_CLOSE may find nothing: its Recv gives WSAEWOULDBLOCK, never
//   the end);
// - FD_WRITE once when the socket becomes writable, then again only after a
//   Send that could not take everything (WSAEWOULDBLOCK);
// - FD_ACCEPT when a connection waits; again after each Accept;
// - FD_CLOSE once, and only after every received byte was offered as FD_READ
//   and read (error 0 for an orderly close, else the reset's error number).
//
// Messages are posted, never delivered from inside the call that caused
// them, and a message whose socket was closed or re-registered meanwhile is
// dropped (socket numbers are reused at once on this platform).
//
// Errors are the Winsock numbers the user-visible tables use; WSAGetLastError
// gives the last one of this thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <sys/socket.h>
#include <sys/uio.h>

struct addrinfo;

namespace platform {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// Network event bits (the low word of a socket message's lParam).
inline constexpr uint32_t FD_READ = 0x01;
inline constexpr uint32_t FD_WRITE = 0x02;
inline constexpr uint32_t FD_OOB = 0x04;
inline constexpr uint32_t FD_ACCEPT = 0x08;
inline constexpr uint32_t FD_CONNECT = 0x10;
inline constexpr uint32_t FD_CLOSE = 0x20;

inline constexpr uint32_t WM_APP = 0x8000;

inline constexpr uint32_t WSAMakeSelectReply(uint32_t event, int error)
{
    return (event & 0xFFFF) | (static_cast<uint32_t>(error) << 16);
}
inline constexpr uint32_t WSAGetSelectEvent(uint32_t lParam) { return lParam & 0xFFFF; }
inline constexpr int WSAGetSelectError(uint32_t lParam) { return static_cast<int>(lParam >> 16); }

// Winsock error numbers.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// errno (and getaddrinfo's EAI_* with the errno that came with EAI_SYSTEM)
// as the Winsock number. 0 stays 0.
int WSAErrorFromErrno(int error);
int WSAErrorFromGai(int gaiError, int systemErrno);

int WSAGetLastError();
void WSASetLastError(int error);

// Receives the socket messages of the sockets registered on it; stands in
// for the window that WSAAsyncSelect names. Destroying a sink cancels every
// registration made on it.
class SocketMessageSink {
public:
    virtual void SocketMessage(uint32_t message, SOCKET socket, uint32_t lParam) = 0;

protected:
    SocketMessageSink() = default;
    virtual ~SocketMessageSink();
    SocketMessageSink(const SocketMessageSink &) = delete;
    SocketMessageSink &operator=(const SocketMessageSink &) = delete;
};

// A non-blocking, close-on-exec socket; INVALID_SOCKET on failure.
SOCKET Socket(int family, int type, int protocol);
// Starts a connect. A connect that is under way gives SOCKET_ERROR with
// WSAEWOULDBLOCK, and its end arrives as FD_CONNECT.
int Connect(SOCKET socket, const sockaddr *address, socklen_t length);
// Bytes read, 0 at the end of the stream, or SOCKET_ERROR (WSAEWOULDBLOCK
// when nothing waits). Re-enables FD_READ.
int Recv(SOCKET socket, void *buffer, int length, int flags = 0);
// Bytes sent or SOCKET_ERROR; WSAEWOULDBLOCK re-enables FD_WRITE. Never
// raises SIGPIPE.
int Send(SOCKET socket, const void *buffer, int length, int flags = 0);
// Send for several pieces in one call, in order (at most IOV_MAX of them).
int SendGathered(SOCKET socket, const iovec *pieces, int count);
// A new non-blocking socket or INVALID_SOCKET; re-enables FD_ACCEPT. The new
// socket has no registration of its own yet.
SOCKET Accept(SOCKET socket, sockaddr *address, socklen_t *length);
int Bind(SOCKET socket, const sockaddr *address, socklen_t length);
int Listen(SOCKET socket, int backlog);
int Shutdown(SOCKET socket, int how);
// Cancels the socket's registration and closes it. A registered socket is
// closed with this, never with close(2), or its events would stay armed.
int CloseSocket(SOCKET socket);
// Cancels the registration of a connected socket and closes it without
// losing what was sent last: `unsent` goes out, the sending side is shut,
// and what the peer still sends is read and dropped until it closes too, or
// `limitMs` has passed. Closed at once while received bytes wait unread, a
// socket resets the connection, and the reset drops whatever the system had
// not yet put on the wire: the last message of the connection among it.
// Runs on the thread's event loop; without one the socket closes at once.
void CloseAfterSending(SOCKET socket, const QByteArray &unsent = QByteArray(), int limitMs = 5000);

// Registers the socket's events on the sink as `message`; events 0 cancels
// the registration. False (WSAENOTSOCK) for something that is not a socket.
// Must run on the GUI thread.
bool WSAAsyncSelect(SOCKET socket, SocketMessageSink *sink, uint32_t message, uint32_t events);

// Socket addresses as the engines keep them.
socklen_t AddressLength(const sockaddr_storage &address);
void SetAddressPort(sockaddr_storage &address, uint16_t port);
// Copies the first entry of a lookup's address list; false when there is none.
bool CopyAddress(sockaddr_storage &to, const addrinfo *entry);
// WSAAddressToString: "a.b.c.d:port" or "[v6]:port" (the address alone for
// port 0); empty when the address is neither IPv4 nor IPv6.
QString AddressToString(const sockaddr_storage &address);

} // namespace platform
