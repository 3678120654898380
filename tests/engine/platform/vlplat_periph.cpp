// vlplat sub-commands for the log writer and the request service. The log
// directory and the lock's key come from the engine's own discovery: set
// VELTO4DIR (the directory of "400.vps") and VELTO4TMPDIR first.
//
//   vlplat log LEVEL TEXT [HEX] [--threads T --count N]
//        Logger::Write of TEXT (with the bytes of HEX as data). With
//        --threads/--count, T threads of one Logger each write N lines
//        "TEXT <thread> <line>"; prints "codes CODE:COUNT ..." of the
//        answers. Answers 0 and 203 (written after the lock wait timed out)
//        count as written; any other answer is the exit status.
//   vlplat serve [--addr A] [--max N] [--timeout MS] [--echo]
//        StartRequestServer on a free port of A (dotted, default
//        127.0.0.1); prints the bound port, then one line per served
//        request, "recv CODE TEXT" (a 64-byte buffer; TEXT empty unless
//        CODE is 0); with --echo the text is sent back. Runs until its
//        standard input ends, then stops the server with wait and prints
//        "threads BEFORE AFTER fds BEFORE AFTER running N" (counts before
//        the start and after the stop, handlers still running).
//   vlplat send PORT TEXT [--addr A]
//        SendRequest of TEXT to A (default 127.0.0.1).
//
// A failing operation prints its code on stderr and exits with it.
#include <arpa/inet.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_socket.h"
#include "os_sync.h"
#include "vl_globals.h"
#include "vl_log.h"

namespace {

const int kBadArguments = -1;

int PeriphFail(const char* what, int code)
{
    fprintf(stderr, "vlplat: %s: code %d\n", what, code);
    return code > 0 && code < 256 ? code : 1;
}

bool ParseUnsigned(const char* text, u32 limit, u32* out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (*end != '\0' || v > limit)
        return false;
    *out = static_cast<u32>(v);
    return true;
}

bool ParseAddress(const char* text, u32* out)
{
    in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return false;
    *out = ntohl(a.s_addr);
    return true;
}

bool ParseHex(const char* text, std::vector<u8>* out)
{
    const size_t n = strlen(text);
    if (n % 2 != 0)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        unsigned v;
        if (sscanf(text + i, "%2x", &v) != 1)
            return false;
        out->push_back(static_cast<u8>(v));
    }
    return true;
}

int CountDir(const char* path)
{
    DIR* d = opendir(path);
    if (!d)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(d);
    return n;
}

int CmdLog(int argc, char** argv)
{
    if (argc < 2)
        return kBadArguments;
    u32 level;
    if (!ParseUnsigned(argv[0], 0xFFFFFFFFu, &level))
        return kBadArguments;
    std::vector<u8> data;
    u32 threads = 0, count = 0;
    int i = 2;
    if (i < argc && strncmp(argv[i], "--", 2) != 0) {
        if (!ParseHex(argv[i], &data))
            return kBadArguments;
        ++i;
    }
    for (; i < argc; i += 2) {
        if (i + 1 >= argc)
            return kBadArguments;
        u32* slot = strcmp(argv[i], "--threads") == 0 ? &threads : strcmp(argv[i], "--count") == 0 ? &count : nullptr;
        if (!slot || !ParseUnsigned(argv[i + 1], 1000000, slot))
            return kBadArguments;
    }
    const void* bytes = data.empty() ? nullptr : data.data();
    if (threads == 0 && count == 0) {
        Logger log;
        int rc = log.Write(static_cast<int>(level), argv[1], bytes, static_cast<u32>(data.size()));
        return rc == 0 ? 0 : PeriphFail("log", rc);
    }
    if (threads == 0 || count == 0)
        return kBadArguments;
    std::mutex m;
    std::map<int, u32> codes;
    std::vector<std::thread> workers;
    for (u32 t = 0; t < threads; ++t) {
        workers.emplace_back([&, t]() {
            Logger log;
            std::map<int, u32> mine;
            for (u32 n = 0; n < count; ++n) {
                const std::string text = std::string(argv[1]) + " " + std::to_string(t) + " " + std::to_string(n);
                ++mine[log.Write(static_cast<int>(level), text.c_str(), bytes, static_cast<u32>(data.size()))];
            }
            std::lock_guard<std::mutex> g(m);
            for (auto& c : mine)
                codes[c.first] += c.second;
        });
    }
    for (std::thread& w : workers)
        w.join();
    printf("codes");
    int bad = 0;
    for (auto& c : codes) {
        printf(" %d:%u", c.first, c.second);
        if (c.first != 0 && c.first != 203 && bad == 0)
            bad = c.first;
    }
    printf("\n");
    return bad == 0 ? 0 : PeriphFail("log", bad);
}

struct ServeContext {
    std::mutex out;
    bool echo = false;
    std::atomic<int> running{0};
};

int ServeHandler(void* context, OsSocket connection, const OsInetAddress*)
{
    ServeContext* c = static_cast<ServeContext*>(context);
    ++c->running;
    char buffer[64];
    int rc = OsSocketReceiveText(connection, buffer, sizeof buffer);
    if (rc == 0 && c->echo)
        OsSocketSendText(connection, buffer);
    {
        std::lock_guard<std::mutex> g(c->out);
        printf("recv %d %s\n", rc, rc == 0 ? buffer : "");
        fflush(stdout);
    }
    --c->running;
    return rc;
}

int CmdServe(int argc, char** argv)
{
    RequestServerOptions options;
    ServeContext context;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--echo") == 0) {
            context.echo = true;
            continue;
        }
        if (i + 1 >= argc)
            return kBadArguments;
        bool ok = false;
        if (strcmp(argv[i], "--addr") == 0)
            ok = ParseAddress(argv[i + 1], &options.address);
        else if (strcmp(argv[i], "--max") == 0)
            ok = ParseUnsigned(argv[i + 1], 100000, &options.maxConnections);
        else if (strcmp(argv[i], "--timeout") == 0)
            ok = ParseUnsigned(argv[i + 1], 3600000, &options.ioTimeoutMs);
        if (!ok)
            return kBadArguments;
        ++i;
    }
    const int threadsBefore = CountDir("/proc/self/task");
    const int fdsBefore = CountDir("/proc/self/fd");
    u32 id = 0;
    int rc = StartRequestServer(0, ServeHandler, &context, &id, options);
    if (rc != 0)
        return PeriphFail("serve", rc);
    u32 status = 0;
    u16 port = 0;
    GetRequestServerStatus(id, &status);
    GetRequestServerPort(id, &port);
    if (status != 0) {
        StopRequestServer(id, 1);
        return PeriphFail("serve bind", static_cast<int>(status));
    }
    {
        std::lock_guard<std::mutex> g(context.out);
        printf("%u\n", port);
        fflush(stdout);
    }
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
    }
    StopRequestServer(id, 1);
    std::lock_guard<std::mutex> g(context.out);
    printf("threads %d %d fds %d %d running %d\n", threadsBefore, CountDir("/proc/self/task"), fdsBefore,
           CountDir("/proc/self/fd"), context.running.load());
    return 0;
}

int CmdSend(int argc, char** argv)
{
    u32 port;
    u32 address = OS_LOOPBACK_ADDRESS;
    if ((argc != 2 && argc != 4) || !ParseUnsigned(argv[0], 65535, &port))
        return kBadArguments;
    if (argc == 4 && (strcmp(argv[2], "--addr") != 0 || !ParseAddress(argv[3], &address)))
        return kBadArguments;
    int rc = SendRequest(static_cast<u16>(port), address, argv[1]);
    return rc == 0 ? 0 : PeriphFail("send", rc);
}

}  // namespace

bool VlplatPeriphCommand(int argc, char** argv, int* rc)
{
    if (argc < 2)
        return false;
    typedef int (*Command)(int, char**);
    struct Entry {
        const char* name;
        Command run;
    };
    static const Entry kCommands[] = {{"log", CmdLog}, {"serve", CmdServe}, {"send", CmdSend}};
    for (const Entry& e : kCommands) {
        if (strcmp(argv[1], e.name) != 0)
            continue;
        if (OsLayerAttach(1) != 1 || EngineAttach(1, nullptr, nullptr) != 1) {
            *rc = PeriphFail(e.name, 12);
            return true;
        }
        int code = e.run(argc - 2, argv + 2);
        if (code == kBadArguments) {
            fprintf(stderr, "vlplat: %s: bad arguments (see vlplat_periph.cpp)\n", e.name);
            code = 2;
        }
        fflush(stdout);
        EngineAttach(0, nullptr, nullptr);
        OsLayerAttach(0);
        *rc = code;
        return true;
    }
    return false;
}
