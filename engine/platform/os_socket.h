// Operating-system layer: IPv4 stream sockets, and on them a small request
// service: a server thread that accepts TCP connections and hands each one,
// on an engine thread of its own, to a handler of the caller, and a client
// call that connects and sends one text.
//
// Texts travel as a u32 little-endian length (the text's length plus one),
// then the text and its NUL. Every socket is made close-on-exec, and every
// send passes MSG_NOSIGNAL, so a peer that went away answers EPIPE instead
// of raising SIGPIPE in the host process.
//
// The service is meant for the local machine: a server binds to 127.0.0.1
// unless its caller names another address. It serves at most a capped
// number of connections at once (a connection over the cap is closed at
// once), every receive and send on a served connection is bounded by a
// time-out, and its threads run on small stacks, so peers that connect and
// stay silent cannot exhaust the host's threads or address space.
//
// Operations answer 0, a system error number, or a layer code (22 bad
// argument, 32 text longer than the buffer, 201 the peer closed early, 203
// a receive or send timed out).
#pragma once

#include <netinet/in.h>

#include "vl_str.h"
#include "vl_types.h"

// A socket descriptor; -1 = none.
typedef int OsSocket;
const OsSocket OS_INVALID_SOCKET = -1;
// The 16-byte IPv4 socket address (family, port and address in network
// byte order, zero filler).
typedef struct sockaddr_in OsInetAddress;
static_assert(sizeof(OsInetAddress) == 16, "an IPv4 address record has 16 bytes");

// 127.0.0.1 in host byte order, the default address of every server.
const u32 OS_LOOPBACK_ADDRESS = 0x7F000001u;
// Backlog of every listening socket.
const int OS_SOCKET_BACKLOG = 128;

// --- Sockets ------------------------------------------------------------------------

// Socket-layer start (start != 0) and stop for the layer's set-up; nothing
// to do on this platform: 0.
int OsSocketInit(u32 start);
// Fills the record: IPv4 family, port and address (host byte order in,
// network byte order in the record). 22 for a null record.
int OsMakeInetAddress(OsInetAddress* out, u16 port, u32 address);
// A new IPv4 stream socket (close-on-exec). *out is -1 after a failure.
int OsSocketCreate(OsSocket* out);
// Shuts down both directions (a socket that was never connected is fine),
// then closes. The descriptor is gone afterwards whatever the answer.
int OsSocketClose(OsSocket socket);
// Shuts down both directions without closing: a thread blocked in accept,
// receive or send on the socket wakes up, and the descriptor stays with its
// owner, who alone closes it.
int OsSocketShutdown(OsSocket socket);
// Binds to the address and port (host byte order; address 0 = every local
// interface, port 0 = a free port). SO_REUSEADDR is set, so a server can be
// started again while old connections linger in TIME_WAIT.
int OsSocketBind(OsSocket socket, u16 port, u32 address);
// The port the socket is bound to (host byte order).
int OsSocketGetPort(OsSocket socket, u16* port);
// Listens with a backlog of 128.
int OsSocketListen(OsSocket socket);
// Waits for and accepts one connection (close-on-exec); peer may be null.
// *connection is -1 after a failure.
int OsSocketAccept(OsSocket socket, OsSocket* connection, OsInetAddress* peer);
// Connects (an interrupted connect is waited for to its end).
int OsSocketConnect(OsSocket socket, const OsInetAddress* address);
// Bounds every later receive (receiveMs) and send (sendMs) on the socket;
// 0 = no limit.
int OsSocketSetTimeouts(OsSocket socket, u32 receiveMs, u32 sendMs);
// The empty text sends nothing (0). Otherwise the length word, the text and
// its NUL go out, the send repeated until every byte went out (EINTR
// retried; a send time-out answers 203, a closed peer EPIPE or ECONNRESET).
int OsSocketSendText(OsSocket socket, const CStr& text);
// Receives one text into buffer (size bytes):
// - a length above size: 32, the buffer is left untouched;
// - a length of 0, or a text whose last byte is not NUL: 22;
// - the peer closed before the whole text arrived: 201; time-out: 203;
// - otherwise 0, the text with its NUL in the buffer.
// On every failure but 32 the buffer's first byte is NUL (size > 0). After
// any failure the rest of the stream cannot be trusted, and the connection
// is done: it is shut down and the descriptor number then holds a socket
// that was never connected (the caller still closes it), so a later
// receive answers 107 instead of taking text for a length. Nothing is ever
// sized from the peer's length.
int OsSocketReceiveText(OsSocket socket, char* buffer, u32 size);

// --- Request service ----------------------------------------------------------------

// The caller's handler: reads the request from the connection itself (for
// example with OsSocketReceiveText) and may answer on it; its answer is the
// connection thread's result. The connection is closed after it returns.
typedef int (*RequestHandler)(void* context, OsSocket connection, const OsInetAddress* peer);

struct RequestServerOptions {
    // Host byte order; 0 = every local interface.
    u32 address = OS_LOOPBACK_ADDRESS;
    // Connections served at once; over it an accepted connection is closed
    // at once. 0 takes the default.
    u32 maxConnections = 16;
    // Bound of every receive and send on a served connection; 0 takes the
    // default.
    u32 ioTimeoutMs = 30000;
};

// Stack of the server's and its connections' threads.
const u32 REQUEST_THREAD_STACK = 256 * 1024;

// Starts a server thread on the port (0 = a free one; see
// GetRequestServerPort) and waits until it has tried to bind. Answers
// CreateEngineThread's answer: a failed bind still answers 0, and
// GetRequestServerStatus gives the bind's code; such a server ends at once
// but keeps its entry until it is stopped. *id receives the server's thread
// id.
int StartRequestServer(u16 port, RequestHandler handler, void* context, u32* id,
                       u32 address = OS_LOOPBACK_ADDRESS);
int StartRequestServer(u16 port, RequestHandler handler, void* context, u32* id,
                       const RequestServerOptions& options);
// Stops the server: its listening socket and every live connection are shut
// down (the server thread alone closes its socket) and the thread is asked
// to stop; with wait != 0 the call returns only once the server thread and
// every connection thread have ended, so no handler runs afterwards (a
// handler of this server that stops it does not wait for itself). An
// unknown id changes nothing. Always 0.
int StopRequestServer(u32 id, u32 wait);
// Stops every server and waits for each (the library's unload).
void StopAllRequestServers();
// The bound port, and the bind's answer. 22 for an unknown id.
int GetRequestServerPort(u32 id, u16* port);
int GetRequestServerStatus(u32 id, u32* status);
// Live connection threads of the server (0 for an unknown id).
u32 GetRequestServerConnections(u32 id);

// Connects to the address and port (host byte order), sends the text with
// OsSocketSendText and closes; the first failing step's code. Connect and
// send are bounded by the default time-out.
int SendRequest(u16 port, u32 address, const CStr& text);

// The table of running servers (an engine global, see vl_globals.cpp).
struct RequestPortTable;
RequestPortTable* RequestPortTableCreate();
// Stops every server left, then frees the table.
void RequestPortTableDestroy(RequestPortTable* table);
