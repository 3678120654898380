// Sockets and the request server: the wire bytes, receives of lying,
// short, silent and early-closed peers, sends to a closed peer, the
// server's loopback binding, its connection cap and time-outs, and stops
// that leave no thread, descriptor or running handler behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers/ipc_fixture.h"
#include "os_socket.h"
#include "vl_errors.h"
#include "vl_globals.h"
#include "vl_thread_registry.h"

using namespace velto_test;

namespace {

void SleepMs(u32 ms)
{
    // tv_nsec must stay below one second, so the time is split: 2500 ms becomes 2 s and 500000000
    // ns.
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Polls cond every 5 ms for at most ms milliseconds.
template <typename Cond>
bool WaitFor(Cond cond, u32 ms = 5000)
{
    // Counts the sleeps and not the time spent in cond, so a slow condition stretches the limit.
    // The default allows 1000 polls.
    for (u32 waited = 0; waited < ms; waited += 5) {
        if (cond())
            return true;
        SleepMs(5);
    }
    // One last look, for a condition that came true during the final sleep.
    return cond();
}

int CountEntries(const char* dir)
{
    DIR* d = opendir(dir);
    if (!d)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(d);
    return n - 1;  // the directory stream's own descriptor in /proc/self/fd
}
// A task directory lists threads and not descriptors, so the one that CountEntries takes off is
// added back: a single thread gives 1, then 0, then 1 again.
int ThreadCount() { return CountEntries("/proc/self/task") + 1; }
int FdCount() { return CountEntries("/proc/self/fd"); }

// A connected pair: the test writes raw bytes on one end, the layer works
// on the other.
struct Pair {
    // -1 marks an end as closed, and the destructor passes over it. A test that closes an end
    // itself has to set this.
    int ours = -1;
    int theirs = -1;
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, &ours), 0); }
    ~Pair()
    {
        if (ours >= 0)
            close(ours);
        if (theirs >= 0)
            close(theirs);
    }
    // A fatal failure here leaves only Put, not the calling test. Writing an empty string returns
    // 0 and so passes.
    void Put(const std::string& bytes) { ASSERT_EQ(write(ours, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    std::string TakeAvailable()
    {
        std::string got;
        char buf[256];
        ssize_t n;
        // MSG_DONTWAIT ends the loop once nothing more is queued. On a local socket pair the bytes
        // are there as soon as the send has returned, so nothing is missed.
        while ((n = recv(ours, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }
};

// Builds the length prefix byte by byte, lowest first, whatever the host's byte order: 6 gives 06
// 00 00 00.
std::string Le32(u32 v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(OsLayerAttach(1), 1u);
        ASSERT_EQ(EngineAttach(1, dir_.path().c_str(), dir_.path().c_str()), 1u);
    }
    void TearDown() override
    {
        EngineAttach(0, nullptr, nullptr);
        OsLayerAttach(0);
    }
    ScratchDir dir_;
};

TEST_F(SocketTest, AddressRecordAndWireBytes)
{
    OsInetAddress a;
    // The filler shows that the call itself clears the last eight bytes of the record, checked
    // below.
    memset(&a, 0xEE, sizeof a);
    // The address goes in as a number in host order and must come out as the bytes 7f 00 00 01.
    ASSERT_EQ(OsMakeInetAddress(&a, 2525, 0x7F000001u), 0);
    const u8* b = reinterpret_cast<const u8*>(&a);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(b[2], 0x09);  // 2525 = 0x09DD, network order
    EXPECT_EQ(b[3], 0xDD);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 4), 4), std::string("\x7f\x00\x00\x01", 4));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 8), 8), std::string(8, '\0'));

    Pair p;
    ASSERT_EQ(OsSocketSendText(p.theirs, "hello"), 0);
    // The length counts the closing NUL: 5 characters make 6, and with the four length bytes 10
    // bytes go out.
    EXPECT_EQ(p.TakeAvailable(), std::string("\x06\x00\x00\x00hello\x00", 10));
    ASSERT_EQ(OsSocketSendText(p.theirs, ""), 0);
    EXPECT_EQ(p.TakeAvailable(), "") << "the empty text sends nothing";
    const std::string big(100000, 'b');
    std::string got;
    // A send this large may block until the peer has drained some of it, so the reading runs
    // beside it. The thread waits for 100005 bytes: four of length, the text and its NUL.
    std::thread reader([&]() {
        char buf[4096];
        while (got.size() < big.size() + 5) {
            ssize_t n = recv(p.ours, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(OsSocketSendText(p.theirs, big.c_str()), 0);
    // got belongs to the reader until it is joined; only then may it be compared.
    reader.join();
    EXPECT_EQ(got, Le32(100001) + big + std::string(1, '\0'));
}

TEST_F(SocketTest, ReceiveOfHonestLyingShortAndSilentPeers)
{
    // size is the buffer size told to the call, which may be smaller than the real buffer of 64
    // bytes.
    struct Row {
        const char* what;
        std::string bytes;
        bool closeAfter;
        u32 size;
        int code;
        std::string text;  // buffer contents up to the first NUL after the call
    };
    // The explicit count keeps the NUL, which is part of the text on the wire.
    const std::string hello("hello\0", 6);
    // The length is checked against the buffer before any text is stored: 6 fits a size of 6 but
    // not 5, which gives 32 and leaves the buffer as it was. The other failures leave an empty
    // text: 22 for a malformed one, 201 when the peer ends too early, 203 when the time runs out.
    const Row rows[] = {
        {"a text", Le32(6) + hello, false, 64, 0, "hello"},
        {"a text that fills the buffer", Le32(6) + hello, false, 6, 0, "hello"},
        {"one byte too long", Le32(6) + hello, false, 5, 32, "ZZZZ"},
        {"a length of 0xFFFFFFFF", Le32(0xFFFFFFFFu) + hello, false, 64, 32, "ZZZZ"},
        {"a length of 0", Le32(0) + hello, false, 64, 22, ""},
        {"no NUL at the end", Le32(5) + "hello", false, 64, 22, ""},
        {"the length cut short", std::string("\x06\x00", 2), true, 64, 201, ""},
        {"the text cut short", Le32(6) + "hel", true, 64, 201, ""},
        {"closed at once", "", true, 64, 201, ""},
        {"silence", "", false, 64, 203, ""},
    };
    for (const Row& r : rows) {
        Pair p;
        // Keeps the silent row to about 200 ms instead of waiting without end.
        OsSocketSetTimeouts(p.theirs, 200, 200);
        p.Put(r.bytes);
        // Ends only the writing direction: the layer sees the end of the data, while the test can
        // still receive on its own end.
        if (r.closeAfter)
            shutdown(p.ours, SHUT_WR);
        char buffer[64];
        // With the NUL at index 4 an untouched buffer reads "ZZZZ", which tells it from one that
        // the call has emptied.
        memset(buffer, 'Z', sizeof buffer);
        buffer[4] = '\0';
        EXPECT_EQ(OsSocketReceiveText(p.theirs, buffer, r.size), r.code) << r.what;
        EXPECT_EQ(std::string(buffer), r.text) << r.what;
        if (r.code != 0) {
            // Nothing that followed may be read as the next length.
            EXPECT_EQ(OsSocketReceiveText(p.theirs, buffer, sizeof buffer), ENOTCONN) << r.what;
            // The peer learns it at once: an end, or a reset when bytes were
            // left unread.
            char c;
            // EAGAIN would mean that the connection is still open and merely quiet.
            const ssize_t n = recv(p.ours, &c, 1, MSG_DONTWAIT);
            EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN)) << r.what;
        }
    }
    // Two texts in a row on one connection.
    Pair p;
    // The first receive must take exactly its six bytes; one more or less and the second length
    // would be read from the wrong place.
    p.Put(Le32(2) + std::string("a\0", 2) + Le32(3) + std::string("bc\0", 3));
    char buffer[8];
    EXPECT_EQ(OsSocketReceiveText(p.theirs, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "a");
    EXPECT_EQ(OsSocketReceiveText(p.theirs, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "bc");
}

TEST_F(SocketTest, SendToAClosedPeerAnswersAnErrorAndTheProcessLives)
{
    Pair p;
    close(p.ours);
    // Keeps the destructor from closing the number a second time, when it might already belong to
    // another descriptor.
    p.ours = -1;
    // Writing to a closed peer raises SIGPIPE by default, which ends the process; reaching the
    // next line shows that it did not.
    const int rc = OsSocketSendText(p.theirs, "hello");
    EXPECT_TRUE(rc == EPIPE || rc == ECONNRESET) << rc;
    // No server listens on this port any more.
    OsSocket s;
    ASSERT_EQ(OsSocketCreate(&s), 0);
    // Port 0 lets the system choose a free port. The socket never listens and is closed before the
    // request, so the connection is refused.
    ASSERT_EQ(OsSocketBind(s, 0, OS_LOOPBACK_ADDRESS), 0);
    u16 port = 0;
    ASSERT_EQ(OsSocketGetPort(s, &port), 0);
    OsSocketClose(s);
    EXPECT_EQ(SendRequest(port, OS_LOOPBACK_ADDRESS, "x"), ECONNREFUSED);
}

// The handlers' side of the server tests.
struct Served {
    // Guards texts and codes, which get one entry each per handled connection; the other members
    // the handlers change are atomic.
    std::mutex m;
    std::vector<std::string> texts;
    std::vector<int> codes;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::atomic<bool> answer{false};
    std::atomic<bool> stopOwnServer{false};
    // Not atomic, so the test must set it before it sends the request whose handler reads it.
    u32 serverId = NO_THREAD_ID;
};

int ReceiveHandler(void* context, OsSocket connection, const OsInetAddress* peer)
{
    Served* s = static_cast<Served*>(context);
    int now = ++s->running;
    int seen = s->maxRunning.load();
    // Raises the maximum without a lock. A failed exchange loads the current value into seen: with
    // now at 3 and another thread storing 4, seen becomes 4 and the loop ends.
    while (now > seen && !s->maxRunning.compare_exchange_weak(seen, now)) {
    }
    char buffer[64];
    int rc = OsSocketReceiveText(connection, buffer, sizeof buffer);
    if (rc == 0 && s->answer)
        OsSocketSendText(connection, std::string("re:").append(buffer).c_str());
    // Runs on a handler's own thread, so this stop must not wait for the handler to return, or
    // neither would finish.
    if (s->stopOwnServer)
        StopRequestServer(s->serverId, 1);
    {
        std::lock_guard<std::mutex> g(s->m);
        s->codes.push_back(rc);
        s->texts.push_back(rc == 0 ? buffer : "");
        if (peer->sin_addr.s_addr != htonl(OS_LOOPBACK_ADDRESS))
            s->texts.back() += " (peer not loopback)";
    }
    // Comes after the results are stored, so once running is back at 0 the entries of the finished
    // handlers can be relied on.
    --s->running;
    return rc;
}

// Opens a plain client connection to the port; -1 on failure.
int Connect(u16 port)
{
    // connect succeeds as soon as the system has queued the connection, possibly before the server
    // accepts it; the tests therefore poll before they count handlers.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    OsInetAddress a;
    OsMakeInetAddress(&a, port, OS_LOOPBACK_ADDRESS);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The local address of a listening TCP socket on the port, from
// /proc/net/tcp ("0100007F" is 127.0.0.1); "" when none listens.
std::string ListeningAddress(u16 port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[8];
    // Port 2525 becomes ":09DD", the form in which the table ends its address column.
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        char local[64], remote[64], state[8];
        // The heading line does not start with a number, so it fails here and is skipped.
        if (sscanf(line.c_str(), "%*d: %63s %63s %7s", local, remote, state) != 3)
            continue;
        std::string l(local);
        // State 0A is a listening socket. The last five characters are the colon and the port;
        // what stands before them is the address.
        if (strcmp(state, "0A") == 0 && l.size() > 5 && l.compare(l.size() - 5, 5, want) == 0)
            return l.substr(0, l.size() - 5);
    }
    return "";
}

TEST_F(SocketTest, ServerBindsToLoopbackAndServesRequests)
{
    Served served;
    u32 id = NO_THREAD_ID;
    ASSERT_EQ(StartRequestServer(0, ReceiveHandler, &served, &id), 0);
    u16 port = 0;
    // Starts at 1 so that the 0 expected below must come from the call.
    u32 status = 1;
    ASSERT_EQ(GetRequestServerPort(id, &port), 0);
    ASSERT_EQ(GetRequestServerStatus(id, &status), 0);
    EXPECT_EQ(status, 0u);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(IsEngineThreadRegistered(id));
    EXPECT_EQ(ListeningAddress(port), "0100007F");

    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(SendRequest(port, OS_LOOPBACK_ADDRESS, ("hello " + std::to_string(i)).c_str()), 0);
    // SendRequest does not wait for the handler, so the texts are polled for, under the lock that
    // the handlers use.
    ASSERT_TRUE(WaitFor([&]() {
        std::lock_guard<std::mutex> g(served.m);
        return served.texts.size() == 20;
    }, 10000));
    {
        std::lock_guard<std::mutex> g(served.m);
        // Handlers may finish in any order, so each text is searched for instead of compared by
        // position.
        for (int i = 0; i < 20; ++i)
            EXPECT_NE(std::find(served.texts.begin(), served.texts.end(), "hello " + std::to_string(i)),
                      served.texts.end()) << i;
    }

    // A second server on the same port: started, but its bind failed.
    u32 second = NO_THREAD_ID;
    // Starting answers 0 even though the port is taken; the bind error is found in the status. The
    // id is still valid and has to be stopped, after which the status call answers 22.
    ASSERT_EQ(StartRequestServer(port, ReceiveHandler, &served, &second), 0);
    ASSERT_EQ(GetRequestServerStatus(second, &status), 0);
    EXPECT_EQ(status, static_cast<u32>(EADDRINUSE));
    EXPECT_EQ(StopRequestServer(second, 1), 0);
    EXPECT_EQ(GetRequestServerStatus(second, &status), 22);

    // A named address: every interface.
    u32 any = NO_THREAD_ID;
    // The last argument is the address to bind; 0 stands for 0.0.0.0.
    ASSERT_EQ(StartRequestServer(0, ReceiveHandler, &served, &any, 0u), 0);
    u16 anyPort = 0;
    ASSERT_EQ(GetRequestServerPort(any, &anyPort), 0);
    EXPECT_EQ(ListeningAddress(anyPort), "00000000");
    EXPECT_EQ(StopRequestServer(any, 1), 0);

    EXPECT_EQ(StopRequestServer(id, 1), 0);
    EXPECT_FALSE(IsEngineThreadRegistered(id));
    EXPECT_EQ(ListeningAddress(port), "") << "the listening socket is closed";
    EXPECT_EQ(StopRequestServer(id, 1), 0) << "a second stop changes nothing";
    EXPECT_EQ(StopRequestServer(NO_THREAD_ID, 1), 0);
    // Stopping an id that names no server is a success, while asking for its port is an error.
    EXPECT_EQ(StopRequestServer(12345, 0), 0);
    EXPECT_EQ(GetRequestServerPort(12345, &port), 22);
}

TEST_F(SocketTest, SilentPeersNeverHoldMoreThanTheCapAndTimeOut)
{
    Served served;
    RequestServerOptions options;
    options.maxConnections = 4;
    options.ioTimeoutMs = 400;
    u32 id = NO_THREAD_ID;
    ASSERT_EQ(StartRequestServer(0, ReceiveHandler, &served, &id, options), 0);
    u16 port = 0;
    ASSERT_EQ(GetRequestServerPort(id, &port), 0);
    // Taken after the start, so it already includes the server's own thread and only the handlers
    // come on top.
    const int threadsBefore = ThreadCount();

    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) {
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
        EXPECT_LE(GetRequestServerConnections(id), 4u);
    }
    EXPECT_TRUE(WaitFor([&]() { return GetRequestServerConnections(id) == 4; }));
    EXPECT_LE(ThreadCount(), threadsBefore + 4);
    // Every silent connection is closed by the server: over the cap at
    // once, the others after their time-out.
    for (int fd : silent) {
        char c;
        // Limits each receive to 5 s, so a connection left open cannot hang the test.
        struct timeval tv = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_LE(recv(fd, &c, 1, 0), 0);
        close(fd);
    }
    EXPECT_TRUE(WaitFor([&]() { return GetRequestServerConnections(id) == 0; }));
    EXPECT_LE(served.maxRunning.load(), 4);
    {
        std::lock_guard<std::mutex> g(served.m);
        // Every handler that ran must have ended by time-out. The count is compared with the
        // number of entries and not with a constant.
        EXPECT_EQ(std::count(served.codes.begin(), served.codes.end(), 203), (long)served.codes.size());
    }
    // A real request is still served.
    ASSERT_EQ(SendRequest(port, OS_LOOPBACK_ADDRESS, "real"), 0);
    EXPECT_TRUE(WaitFor([&]() {
        std::lock_guard<std::mutex> g(served.m);
        return std::find(served.texts.begin(), served.texts.end(), "real") != served.texts.end();
    }));
    // A thread may end a little after its connection has left the count, hence the polling.
    EXPECT_TRUE(WaitFor([&]() { return ThreadCount() == threadsBefore; }));
    EXPECT_EQ(StopRequestServer(id, 1), 0);
}

TEST_F(SocketTest, StopWithOpenConnectionsLeavesNothingRunning)
{
    // Both baselines are taken before the server exists, so that its thread and listening socket
    // must be gone as well at the end.
    const int threadsBefore = ThreadCount();
    const int fdsBefore = FdCount();
    Served served;
    u32 id = NO_THREAD_ID;
    ASSERT_EQ(StartRequestServer(0, ReceiveHandler, &served, &id), 0);
    u16 port = 0;
    ASSERT_EQ(GetRequestServerPort(id, &port), 0);
    std::vector<int> clients;
    for (int i = 0; i < 10; ++i) {
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    // Without this wait the stop could come while some connections are still queued, and fewer
    // than ten handlers would be put to the test.
    ASSERT_TRUE(WaitFor([&]() { return served.running == 10; }));
    // Ten handlers and the server's own thread.
    EXPECT_EQ(ThreadCount(), threadsBefore + 11);

    // All ten handlers sit in a receive from a silent client, so the stop has to wake them. The
    // checks that follow do not poll: by the time it returns, the threads must have ended.
    EXPECT_EQ(StopRequestServer(id, 1), 0);
    EXPECT_EQ(served.running.load(), 0) << "a handler runs after the stop";
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(FdCount(), fdsBefore + 10) << "only the test's own client sockets are left";
    {
        std::lock_guard<std::mutex> g(served.m);
        EXPECT_EQ(served.codes.size(), 10u);
    }
    for (int fd : clients)
        close(fd);
    EXPECT_EQ(FdCount(), fdsBefore);
}

TEST_F(SocketTest, AHandlerMayStopItsOwnServer)
{
    Served served;
    served.stopOwnServer = true;
    u32 id = NO_THREAD_ID;
    ASSERT_EQ(StartRequestServer(0, ReceiveHandler, &served, &id), 0);
    // Set before the request goes out, since the handler reads it to know which server to stop.
    served.serverId = id;
    u16 port = 0;
    ASSERT_EQ(GetRequestServerPort(id, &port), 0);
    ASSERT_EQ(SendRequest(port, OS_LOOPBACK_ADDRESS, "bye"), 0);
    // The stop is made inside the handler and cannot wait for it, so the end of the server is
    // polled for before the join.
    EXPECT_TRUE(WaitFor([&]() { return !IsEngineThreadRegistered(id); }));
    EXPECT_EQ(JoinEngineThread(id), 0);
    EXPECT_EQ(GetRequestServerConnections(id), 0u);
}

TEST_F(SocketTest, TheGlobalsEndStopsEveryServer)
{
    const int threadsBefore = ThreadCount();
    Served served;
    u32 id = NO_THREAD_ID;
    ASSERT_EQ(StartRequestServer(0, ReceiveHandler, &served, &id), 0);
    u16 port = 0;
    ASSERT_EQ(GetRequestServerPort(id, &port), 0);
    int client = Connect(port);
    ASSERT_GE(client, 0);
    // Makes sure that a handler is really running when the engine detaches; otherwise there would
    // be nothing for the detach to end.
    ASSERT_TRUE(WaitFor([&]() { return served.running == 1; }));
    // The fixture's own attach is the last one.
    EngineAttach(0, nullptr, nullptr);
    // Checked without polling: the detach itself has to wait for the handler and the server's
    // thread.
    EXPECT_EQ(served.running.load(), 0);
    EXPECT_EQ(ThreadCount(), threadsBefore);
    close(client);
    // Gives the detach in TearDown its counterpart again.
    EngineAttach(1, dir_.path().c_str(), dir_.path().c_str());
}

}  // namespace
