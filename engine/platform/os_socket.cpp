#include "os_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "os_sync.h"
#include "vl_bytes.h"
#include "vl_errors.h"
#include "vl_globals.h"
#include "vl_lock.h"
#include "vl_thread_registry.h"

namespace {

// Priority of the service's threads (has no effect on this platform).
const u32 kThreadPriority = 3;
// How long the server waits for a connection before it calls its
// keep-alive callback and collects ended connection threads again.
const int kAcceptPollMs = 500;
// Pause after a failed accept (no descriptor or memory left).
const u32 kAcceptRetryMs = 50;

void PauseMs(u32 ms)
{
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

int Errno() { return errno != 0 ? errno : static_cast<int>(VL_ERR_IO); }

// A receive or send that ran into its time-out.
bool IsTimeout(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

timeval MsToTimeval(u32 ms)
{
    timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

// Receives exactly length bytes. 201 when the peer closed first, 203 on a
// time-out.
int ReceiveAll(OsSocket socket, u8* into, u32 length)
{
    u32 done = 0;
    while (done < length) {
        const ssize_t got = recv(socket, into + done, length - done, 0);
        if (got > 0) {
            done += static_cast<u32>(got);
            continue;
        }
        if (got == 0)
            return VL_ERR_SHORT_READ;
        if (errno == EINTR)
            continue;
        return IsTimeout(errno) ? static_cast<int>(VL_ERR_TIMEOUT) : Errno();
    }
    return 0;
}

int SendAll(OsSocket socket, const u8* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t put = send(socket, data + done, length - done, MSG_NOSIGNAL);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && IsTimeout(errno))
            return VL_ERR_TIMEOUT;
        return put == 0 ? static_cast<int>(VL_ERR_IO) : Errno();
    }
    return 0;
}

// After a failed receive the stream's position is lost: whatever follows
// would be read as the next length. The connection is shut down and
// replaced, under the same descriptor number, by a socket that was never
// connected, so every later receive fails (107) and the number stays with
// its owner, who alone closes it.
void EndConnection(OsSocket socket)
{
    shutdown(socket, SHUT_RDWR);
    const int dead = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (dead >= 0) {
        dup3(dead, socket, O_CLOEXEC);
        close(dead);
    }
}

}  // namespace

// --- Sockets ------------------------------------------------------------------------

int OsSocketInit(u32 start)
{
    (void)start;
    return 0;
}

int OsMakeInetAddress(OsInetAddress* out, u16 port, u32 address)
{
    if (!out)
        return VL_ERR_INVALID;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    out->sin_addr.s_addr = htonl(address);
    return 0;
}

int OsSocketCreate(OsSocket* out)
{
    if (!out)
        return VL_ERR_INVALID;
    *out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return *out >= 0 ? 0 : Errno();
}

int OsSocketShutdown(OsSocket socket)
{
    if (socket < 0)
        return VL_ERR_INVALID;
    if (shutdown(socket, SHUT_RDWR) != 0 && errno != ENOTCONN)
        return Errno();
    return 0;
}

int OsSocketClose(OsSocket socket)
{
    if (socket < 0)
        return VL_ERR_INVALID;
    shutdown(socket, SHUT_RDWR);
    // Not retried on EINTR: on Linux the descriptor is gone anyway.
    if (close(socket) != 0 && errno != EINTR)
        return Errno();
    return 0;
}

int OsSocketBind(OsSocket socket, u16 port, u32 address)
{
    if (socket < 0)
        return VL_ERR_INVALID;
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    OsInetAddress a;
    OsMakeInetAddress(&a, port, address);
    return bind(socket, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : Errno();
}

int OsSocketGetPort(OsSocket socket, u16* port)
{
    if (socket < 0 || !port)
        return VL_ERR_INVALID;
    OsInetAddress a;
    socklen_t len = sizeof a;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return Errno();
    *port = ntohs(a.sin_port);
    return 0;
}

int OsSocketListen(OsSocket socket)
{
    if (socket < 0)
        return VL_ERR_INVALID;
    return listen(socket, OS_SOCKET_BACKLOG) == 0 ? 0 : Errno();
}

int OsSocketAccept(OsSocket socket, OsSocket* connection, OsInetAddress* peer)
{
    if (!connection)
        return VL_ERR_INVALID;
    *connection = OS_INVALID_SOCKET;
    if (socket < 0)
        return VL_ERR_INVALID;
    OsInetAddress a;
    memset(&a, 0, sizeof a);
    for (;;) {
        socklen_t len = sizeof a;
        const int c = accept4(socket, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
        if (c >= 0) {
            *connection = c;
            if (peer)
                *peer = a;
            return 0;
        }
        if (errno != EINTR)
            return Errno();
    }
}

int OsSocketConnect(OsSocket socket, const OsInetAddress* address)
{
    if (socket < 0 || !address)
        return VL_ERR_INVALID;
    if (connect(socket, reinterpret_cast<const sockaddr*>(address), sizeof *address) == 0)
        return 0;
    if (errno != EINTR)
        return Errno();
    // An interrupted connect goes on in the background: wait for its end.
    for (;;) {
        pollfd p = {socket, POLLOUT, 0};
        const int n = poll(&p, 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Errno();
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return Errno();
        return err;
    }
}

int OsSocketSetTimeouts(OsSocket socket, u32 receiveMs, u32 sendMs)
{
    if (socket < 0)
        return VL_ERR_INVALID;
    const timeval r = MsToTimeval(receiveMs);
    const timeval s = MsToTimeval(sendMs);
    if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0 ||
        setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) != 0)
        return Errno();
    return 0;
}

int OsSocketSendText(OsSocket socket, const CStr& text)
{
    if (socket < 0)
        return VL_ERR_INVALID;
    if (text.IsEmpty())
        return 0;
    const u32 length = text.GetLength();
    if (length == 0xFFFFFFFFu)
        return VL_ERR_INVALID;
    try {
        // One buffer, one send in the common case: a length word sent on its
        // own would wait for the peer's delayed acknowledgement.
        std::string wire(4, '\0');
        StoreLe32(&wire[0], length + 1);
        wire.append(text.GetText(), static_cast<size_t>(length) + 1);
        return SendAll(socket, reinterpret_cast<const u8*>(wire.data()), wire.size());
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
}

int OsSocketReceiveText(OsSocket socket, char* buffer, u32 size)
{
    if (socket < 0 || (!buffer && size != 0))
        return VL_ERR_INVALID;
    u8 word[4];
    int rc = ReceiveAll(socket, word, 4);
    u32 length = 0;
    if (rc == 0) {
        length = LoadLe32(word);
        if (length > size) {
            // The text stays in the stream unread: nothing of it may be
            // taken for the next length.
            EndConnection(socket);
            return VL_ERR_BUFFER_SMALL;
        }
        if (length == 0)
            rc = VL_ERR_INVALID;
    }
    if (rc == 0)
        rc = ReceiveAll(socket, reinterpret_cast<u8*>(buffer), length);
    if (rc == 0 && buffer[length - 1] != '\0')
        rc = VL_ERR_INVALID;
    if (rc != 0) {
        if (size != 0)
            buffer[0] = '\0';
        EndConnection(socket);
    }
    return rc;
}

// --- Request service ----------------------------------------------------------------

namespace {

struct ServerState;

// One accepted connection, owned by its server. socket is -1 once the
// connection thread closed it; done is set as the thread's last touch.
struct ConnectionEntry {
    OsSocket socket;
    u32 threadId;
    bool done;
};

struct ServerState {
    u16 port;
    u32 address;
    RequestHandler handler;
    void* context;
    u32 maxConnections;
    u32 ioTimeoutMs;
    std::atomic<int> refs;

    // Written by the server thread before it sets the start event.
    OsSocket listenSocket;
    u16 boundPort;
    u32 status;
    CLockEvent startEvent;

    // Guards everything below and the closing of every socket of the server
    // (nobody may shut down a descriptor number after it was closed).
    pthread_mutex_t mutex;
    bool stopping;
    u32 live;
    std::list<ConnectionEntry> connections;

    ServerState()
        : port(0), address(0), handler(nullptr), context(nullptr), maxConnections(0), ioTimeoutMs(0), refs(2),
          listenSocket(OS_INVALID_SOCKET), boundPort(0), status(0), startEvent(nullptr, false, false),
          stopping(false), live(0)
    {
        pthread_mutex_init(&mutex, nullptr);
    }
    ~ServerState() { pthread_mutex_destroy(&mutex); }
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    void Lock() { pthread_mutex_lock(&mutex); }
    void Unlock() { pthread_mutex_unlock(&mutex); }
    void Release()
    {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    // Caller holds the mutex. Wakes the accept and every live connection.
    void ShutDownAllLocked()
    {
        stopping = true;
        if (listenSocket >= 0)
            OsSocketShutdown(listenSocket);
        for (ConnectionEntry& c : connections) {
            if (c.socket >= 0)
                OsSocketShutdown(c.socket);
        }
    }
};

// The server whose handler the current thread is running, if any.
thread_local ServerState* t_servingFor = nullptr;

// Handed from the server thread to a connection thread, which copies it.
struct RequestConnectionRecord {
    OsSocket socket;
    OsInetAddress peer;
    RequestHandler handler;
    void* context;
    ServerState* server;
    ConnectionEntry* entry;
    CLockEvent startEvent;

    RequestConnectionRecord()
        : socket(OS_INVALID_SOCKET), handler(nullptr), context(nullptr), server(nullptr), entry(nullptr),
          startEvent(nullptr, false, false)
    {
        memset(&peer, 0, sizeof peer);
    }
};

int RequestConnectionThread(void* argument, EngineKeepAliveFn, EngineAliveRecord*)
{
    RequestConnectionRecord* record = static_cast<RequestConnectionRecord*>(argument);
    const OsSocket socket = record->socket;
    const OsInetAddress peer = record->peer;
    const RequestHandler handler = record->handler;
    void* const context = record->context;
    ServerState* const server = record->server;
    ConnectionEntry* const entry = record->entry;
    record->startEvent.Unlock();

    t_servingFor = server;
    int rc = VL_ERR_EXCEPTION;
    try {
        rc = handler(context, socket, &peer);
    } catch (...) {
    }
    t_servingFor = nullptr;

    server->Lock();
    OsSocketClose(socket);
    entry->socket = OS_INVALID_SOCKET;
    entry->done = true;
    --server->live;
    server->Unlock();
    return rc;
}

// Joins the connection threads that ended (all of them with wait), and
// drops their entries.
void CollectConnections(ServerState* s, bool all)
{
    std::vector<u32> ended;
    s->Lock();
    for (auto it = s->connections.begin(); it != s->connections.end();) {
        if ((it->done || all) && it->threadId != NO_THREAD_ID) {
            ended.push_back(it->threadId);
            it->threadId = NO_THREAD_ID;
        }
        if (it->done && it->threadId == NO_THREAD_ID)
            it = s->connections.erase(it);
        else
            ++it;
    }
    s->Unlock();
    for (u32 id : ended)
        JoinEngineThread(id);
    if (!all)
        return;
    // A thread that could not be joined (no registry any more) still marks
    // its entry done as its last touch of the server.
    for (;;) {
        s->Lock();
        bool left = false;
        for (ConnectionEntry& c : s->connections)
            left = left || !c.done;
        s->Unlock();
        if (!left)
            break;
        struct timespec ts = {0, 1000000L};
        nanosleep(&ts, nullptr);
    }
}

// Serves one accepted connection: over the cap it is closed at once,
// otherwise it gets its time-outs and a thread of its own.
int ServeConnection(ServerState* s, OsSocket connection, const OsInetAddress& peer)
{
    s->Lock();
    if (s->stopping || s->live >= s->maxConnections) {
        OsSocketClose(connection);
        s->Unlock();
        return 0;
    }
    ConnectionEntry* entry = nullptr;
    try {
        s->connections.push_back(ConnectionEntry{connection, NO_THREAD_ID, false});
        entry = &s->connections.back();
        ++s->live;
    } catch (...) {
        OsSocketClose(connection);
        s->Unlock();
        return VL_ERR_NO_MEMORY;
    }
    s->Unlock();

    OsSocketSetTimeouts(connection, s->ioTimeoutMs, s->ioTimeoutMs);
    RequestConnectionRecord record;
    record.socket = connection;
    record.peer = peer;
    record.handler = s->handler;
    record.context = s->context;
    record.server = s;
    record.entry = entry;
    u32 id = NO_THREAD_ID;
    int rc = record.startEvent.GetHandle() != 0
                 ? CreateEngineThread(RequestConnectionThread, &id, &record, kThreadPriority, REQUEST_THREAD_STACK)
                 : static_cast<int>(ENGINE_THREAD_START_FAILED);
    if (rc == 0) {
        record.startEvent.Lock(OS_INFINITE);
        s->Lock();
        entry->threadId = id;
        s->Unlock();
        return 0;
    }
    // The thread never ran (or ended before the handler): the connection
    // is closed and the server goes on.
    s->Lock();
    if (entry->socket >= 0)
        OsSocketClose(entry->socket);
    entry->socket = OS_INVALID_SOCKET;
    if (!entry->done) {
        entry->done = true;
        --s->live;
    }
    if (id != NO_THREAD_ID)
        entry->threadId = id;
    s->Unlock();
    return rc;
}

int RequestServerThread(void* argument, EngineKeepAliveFn keepAlive, EngineAliveRecord* alive)
{
    ServerState* s = static_cast<ServerState*>(argument);
    OsSocket listenSocket = OS_INVALID_SOCKET;
    int rc = OsSocketCreate(&listenSocket);
    if (rc == 0)
        rc = OsSocketBind(listenSocket, s->port, s->address);
    u16 bound = 0;
    if (rc == 0)
        rc = OsSocketGetPort(listenSocket, &bound);
    // Never block in accept: the loop must come round to its keep-alive
    // call, and a connection reset after poll must not hold it.
    if (rc == 0) {
        const int fl = fcntl(listenSocket, F_GETFL);
        if (fl == -1 || fcntl(listenSocket, F_SETFL, fl | O_NONBLOCK) == -1)
            rc = Errno();
    }
    // Listening before the start event is set: a client that connects as
    // soon as the start returns is queued, not refused.
    if (rc == 0)
        rc = OsSocketListen(listenSocket);
    if (rc != 0 && listenSocket >= 0) {
        OsSocketClose(listenSocket);
        listenSocket = OS_INVALID_SOCKET;
    }
    s->Lock();
    s->listenSocket = listenSocket;
    s->boundPort = bound;
    s->status = static_cast<u32>(rc);
    s->Unlock();
    s->startEvent.Unlock();

    int last = rc;
    while (rc == 0 && keepAlive(alive)) {
        // Listening again each round is harmless; never after a stop, which
        // would make a shut-down socket listen again.
        s->Lock();
        const bool stopping = s->stopping;
        if (!stopping)
            last = OsSocketListen(listenSocket);
        s->Unlock();
        if (stopping || last != 0)
            break;
        CollectConnections(s, false);

        // The socket does not block: with nothing waiting, the round ends
        // in a bounded wait for the next connection.
        OsSocket connection = OS_INVALID_SOCKET;
        OsInetAddress peer;
        const int acceptRc = OsSocketAccept(listenSocket, &connection, &peer);
        if (acceptRc == EAGAIN || acceptRc == EWOULDBLOCK) {
            pollfd p = {listenSocket, POLLIN, 0};
            poll(&p, 1, kAcceptPollMs);
            continue;
        }
        last = acceptRc;
        if (last != 0) {
            // Out of descriptors or memory, accept fails at once each time,
            // and the listening socket stays readable: pause instead of
            // spinning. A connection the peer gave up, and the shut-down
            // socket of a stop, go on at once.
            s->Lock();
            const bool stopped = s->stopping;
            s->Unlock();
            if (!stopped && last != ECONNABORTED && last != EPROTO)
                PauseMs(kAcceptRetryMs);
            continue;
        }
        last = ServeConnection(s, connection, peer);
    }

    // Whatever ended the loop, the connections end with the server.
    s->Lock();
    s->ShutDownAllLocked();
    s->Unlock();
    CollectConnections(s, true);
    s->Lock();
    if (s->listenSocket >= 0)
        OsSocketClose(s->listenSocket);
    s->listenSocket = OS_INVALID_SOCKET;
    s->Unlock();
    s->Release();
    return last;
}

}  // namespace

struct RequestPortTable {
    pthread_mutex_t mutex;
    // Server thread id -> the server (its listening socket and connections).
    std::map<u32, ServerState*> servers;

    RequestPortTable() { pthread_mutex_init(&mutex, nullptr); }
    ~RequestPortTable() { pthread_mutex_destroy(&mutex); }
};

RequestPortTable* RequestPortTableCreate() { return new (std::nothrow) RequestPortTable(); }

void RequestPortTableDestroy(RequestPortTable* table)
{
    if (!table)
        return;
    // Normally empty: the globals stop every server before they go.
    for (auto& entry : table->servers) {
        ServerState* s = entry.second;
        s->Lock();
        s->ShutDownAllLocked();
        s->Unlock();
        s->Release();
    }
    delete table;
}

namespace {

struct TableGuard {
    explicit TableGuard(RequestPortTable* t) : table(t)
    {
        if (table)
            pthread_mutex_lock(&table->mutex);
    }
    ~TableGuard()
    {
        if (table)
            pthread_mutex_unlock(&table->mutex);
    }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;
    RequestPortTable* table;
};

// Takes the server out of the table; null for an unknown id.
ServerState* TakeServer(u32 id)
{
    TableGuard guard(GetRequestPortTable());
    if (!guard.table)
        return nullptr;
    auto it = guard.table->servers.find(id);
    if (it == guard.table->servers.end())
        return nullptr;
    ServerState* s = it->second;
    guard.table->servers.erase(it);
    return s;
}

void StopServer(u32 id, ServerState* s, u32 wait)
{
    s->Lock();
    s->ShutDownAllLocked();
    s->Unlock();
    StopEngineThread(id, 0);
    // A handler of this very server that stops it cannot wait for itself:
    // the server thread waits for that handler.
    if (wait != 0 && t_servingFor != s && id != OsGetCurrentThread())
        JoinEngineThread(id);
    s->Release();
}

}  // namespace

int StartRequestServer(u16 port, RequestHandler handler, void* context, u32* id, u32 address)
{
    RequestServerOptions options;
    options.address = address;
    return StartRequestServer(port, handler, context, id, options);
}

int StartRequestServer(u16 port, RequestHandler handler, void* context, u32* id,
                       const RequestServerOptions& options)
{
    if (!handler)
        return VL_ERR_INVALID;
    if (!GetRequestPortTable())
        return ENGINE_THREAD_START_FAILED;
    ServerState* s = new (std::nothrow) ServerState();
    if (!s)
        return VL_ERR_NO_MEMORY;
    if (s->startEvent.GetHandle() == 0) {
        delete s;
        return ENGINE_THREAD_START_FAILED;
    }
    s->port = port;
    s->address = options.address;
    s->handler = handler;
    s->context = context;
    s->maxConnections = options.maxConnections != 0 ? options.maxConnections : 16;
    s->ioTimeoutMs = options.ioTimeoutMs != 0 ? options.ioTimeoutMs : 30000;

    u32 threadId = NO_THREAD_ID;
    int rc = CreateEngineThread(RequestServerThread, &threadId, s, kThreadPriority, REQUEST_THREAD_STACK);
    if (rc != 0) {
        // The thread function never ran: the state is ours alone.
        if (threadId != NO_THREAD_ID)
            JoinEngineThread(threadId);
        delete s;
        return rc;
    }
    s->startEvent.Lock(OS_INFINITE);
    bool entered = false;
    {
        TableGuard guard(GetRequestPortTable());
        if (guard.table) {
            try {
                guard.table->servers[threadId] = s;
                entered = true;
            } catch (...) {
            }
        }
    }
    if (!entered) {
        // Stopping drops the reference the table would have held.
        StopServer(threadId, s, 1);
        return VL_ERR_NO_MEMORY;
    }
    if (id)
        *id = threadId;
    return 0;
}

int StopRequestServer(u32 id, u32 wait)
{
    ServerState* s = TakeServer(id);
    if (s)
        StopServer(id, s, wait);
    return 0;
}

void StopAllRequestServers()
{
    for (;;) {
        u32 id = NO_THREAD_ID;
        ServerState* s = nullptr;
        {
            TableGuard guard(GetRequestPortTable());
            if (!guard.table || guard.table->servers.empty())
                return;
            auto it = guard.table->servers.begin();
            id = it->first;
            s = it->second;
            guard.table->servers.erase(it);
        }
        StopServer(id, s, 1);
    }
}

namespace {

template <typename Fn>
int WithServer(u32 id, Fn fn)
{
    TableGuard guard(GetRequestPortTable());
    if (!guard.table)
        return VL_ERR_INVALID;
    auto it = guard.table->servers.find(id);
    if (it == guard.table->servers.end())
        return VL_ERR_INVALID;
    ServerState* s = it->second;
    s->Lock();
    fn(s);
    s->Unlock();
    return 0;
}

}  // namespace

int GetRequestServerPort(u32 id, u16* port)
{
    if (!port)
        return VL_ERR_INVALID;
    return WithServer(id, [&](ServerState* s) { *port = s->boundPort; });
}

int GetRequestServerStatus(u32 id, u32* status)
{
    if (!status)
        return VL_ERR_INVALID;
    return WithServer(id, [&](ServerState* s) { *status = s->status; });
}

u32 GetRequestServerConnections(u32 id)
{
    u32 live = 0;
    WithServer(id, [&](ServerState* s) { live = s->live; });
    return live;
}

int SendRequest(u16 port, u32 address, const CStr& text)
{
    OsSocket socket = OS_INVALID_SOCKET;
    int rc = OsSocketCreate(&socket);
    if (rc != 0)
        return rc;
    const u32 timeoutMs = RequestServerOptions().ioTimeoutMs;
    OsSocketSetTimeouts(socket, timeoutMs, timeoutMs);
    OsInetAddress a;
    OsMakeInetAddress(&a, port, address);
    rc = OsSocketConnect(socket, &a);
    if (rc == 0)
        rc = OsSocketSendText(socket, text);
    const int closeRc = OsSocketClose(socket);
    return rc != 0 ? rc : closeRc;
}
