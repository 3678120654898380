// vlplat sub-commands for shared segments, named events and the file object.
// Keys come from the engine's own discovery: set VELTO4DIR (the directory
// of "400.vps") and VELTO4TMPDIR before running them.
//
//   vlplat shm-create NAME SIZE [--hold SECS]
//        OsCreateSharedMemory; a segment made here gets a `ret` instruction
//        at offset 0. Prints "created" or "attached"; with --hold keeps the
//        view for SECS seconds, then closes it.
//   vlplat shm-open NAME [--exec-probe]
//        OsOpenSharedMemory (read-only); with --exec-probe the view is made
//        executable and its first byte called.
//   vlplat shm-plant NAME        a raw 4096-byte segment at NAME's key, mode
//                                0644, left unattached
//   vlplat sem-plant NAME VALUE  a raw semaphore at NAME's key set to VALUE
//   vlplat lock NAME [--hold SECS] [--log FILE]
//        takes the named lock (created signalled, automatic reset), appends
//        "<pid> take <ns>" and "<pid> give <ns>" (CLOCK_MONOTONIC) to FILE
//        around the hold, and gives it back.
//   vlplat gf-read FILE OFFSET COUNT   CGenericFile: map, seek, read; the
//                                      bytes go to stdout
//   vlplat gf-crc32 MODE FILE          CGenericFile::GetCrc32 (%08x)
//
// A failing operation prints its code on stderr and exits with it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "generic_file.h"
#include "os_shm.h"
#include "os_sync.h"
#include "vl_globals.h"

namespace {

// Answer of a command whose arguments do not fit.
const int kBadArguments = -1;

int IpcFail(const char* what, int code)
{
    fprintf(stderr, "vlplat: %s: code %d\n", what, code);
    return code > 0 && code < 256 ? code : 1;
}

bool ParseNumber(const char* text, double* out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    *out = strtod(text, &end);
    return *end == '\0' && *out >= 0;
}

bool ParseU64(const char* text, u64* out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

void SleepSeconds(double s)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

unsigned long long MonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + static_cast<unsigned long long>(ts.tv_nsec);
}

void AppendLog(const char* path, const char* what)
{
    if (!path)
        return;
    char line[128];
    int n = snprintf(line, sizeof line, "%d %s %llu\n", static_cast<int>(getpid()), what, MonotonicNs());
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, static_cast<size_t>(n)) != n) {
    }
    close(fd);
}

// Attaches the layer and the globals as the engine does, keys from
// $VELTO4DIR; false when that fails.
bool Attach()
{
    if (OsLayerAttach(1) != 1)
        return false;
    return EngineAttach(1, nullptr, nullptr) == 1;
}

void Detach()
{
    EngineAttach(0, nullptr, nullptr);
    OsLayerAttach(0);
}

int CmdShmCreate(int argc, char** argv)
{
    if (argc < 2)
        return kBadArguments;
    u64 size;
    double hold = 0;
    if (!ParseU64(argv[1], &size))
        return kBadArguments;
    if (argc == 4 && strcmp(argv[2], "--hold") == 0) {
        if (!ParseNumber(argv[3], &hold))
            return kBadArguments;
    } else if (argc != 2) {
        return kBadArguments;
    }
    void* view = nullptr;
    bool created = false;
    int rc = OsCreateSharedMemory(static_cast<u32>(size), argv[0], &view, &created);
    if (rc != 0)
        return IpcFail("shm-create", rc);
    if (created)
        static_cast<u8*>(view)[0] = 0xC3;  // ret
    printf("%s\n", created ? "created" : "attached");
    fflush(stdout);
    if (hold > 0)
        SleepSeconds(hold);
    rc = OsCloseSharedMemory(view);
    return rc != 0 ? IpcFail("shm-close", rc) : 0;
}

int CmdShmOpen(int argc, char** argv)
{
    if (argc < 1 || argc > 2)
        return kBadArguments;
    const bool probe = argc == 2 && strcmp(argv[1], "--exec-probe") == 0;
    if (argc == 2 && !probe)
        return kBadArguments;
    void* view = nullptr;
    int rc = OsOpenSharedMemory(argv[0], OS_MAP_READ, &view);
    if (rc != 0)
        return IpcFail("shm-open", rc);
    if (probe) {
        rc = OsProtectViewExecutable(view);
        if (rc != 0)
            return IpcFail("exec", rc);
        reinterpret_cast<void (*)()>(view)();
        printf("executed\n");
    }
    rc = OsCloseSharedMemory(view);
    return rc != 0 ? IpcFail("shm-close", rc) : 0;
}

int CmdShmPlant(int argc, char** argv)
{
    if (argc != 1)
        return kBadArguments;
    OsIpcKey key;
    OsGetIpcKey(argv[0], &key);
    if (key.key == 0)
        return IpcFail("shm-plant: no key", key.error ? key.error : 2);
    int id = shmget(key.key, 4096, IPC_CREAT | 0644);
    if (id < 0)
        return IpcFail("shm-plant", errno);
    printf("%d\n", id);
    return 0;
}

int CmdSemPlant(int argc, char** argv)
{
    if (argc != 2)
        return kBadArguments;
    u64 value;
    if (!ParseU64(argv[1], &value))
        return kBadArguments;
    OsIpcKey key;
    OsGetIpcKey(argv[0], &key);
    if (key.key == 0)
        return IpcFail("sem-plant: no key", key.error ? key.error : 2);
    int id = semget(key.key, 1, IPC_CREAT | 0644);
    if (id < 0)
        return IpcFail("sem-plant", errno);
    if (semctl(id, 0, SETVAL, static_cast<int>(value)) != 0)
        return IpcFail("sem-plant setval", errno);
    printf("%d\n", id);
    return 0;
}

int CmdLock(int argc, char** argv)
{
    if (argc < 1)
        return kBadArguments;
    double hold = 0;
    const char* log = nullptr;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            return kBadArguments;
        if (strcmp(argv[i], "--hold") == 0) {
            if (!ParseNumber(argv[i + 1], &hold))
                return kBadArguments;
        } else if (strcmp(argv[i], "--log") == 0) {
            log = argv[i + 1];
        } else {
            return kBadArguments;
        }
    }
    OsEventHandle event = 0;
    int rc = OsCreateEvent(argv[0], &event, true, false);
    if (rc != 0)
        return IpcFail("lock create", rc);
    rc = OsWaitEvent(event, OS_INFINITE);
    if (rc != 0) {
        OsCloseEvent(event);
        return IpcFail("lock", rc);
    }
    AppendLog(log, "take");
    if (hold > 0)
        SleepSeconds(hold);
    AppendLog(log, "give");
    rc = OsSetEvent(event);
    OsCloseEvent(event);
    return rc != 0 ? IpcFail("unlock", rc) : 0;
}

int CmdGfRead(int argc, char** argv)
{
    u64 offset, count;
    if (argc != 3 || !ParseU64(argv[1], &offset) || !ParseU64(argv[2], &count) || count > 0xFFFFFFFFu)
        return kBadArguments;
    CGenericFile file(argv[0], false, false, false);
    if (file.GetLastError() != 0)
        return IpcFail("gf-read open", static_cast<int>(file.GetLastError()));
    if (!file.Map())
        return IpcFail("gf-read map", static_cast<int>(file.GetLastError()));
    if (!file.SeekTo(offset))
        return IpcFail("gf-read seek", static_cast<int>(file.GetLastError() ? file.GetLastError() : 200));
    std::vector<u8> buffer(static_cast<size_t>(count));
    u32 n = static_cast<u32>(count);
    if (count != 0 && !file.Read(buffer.data(), &n))
        return IpcFail("gf-read", static_cast<int>(file.GetLastError()));
    fwrite(buffer.data(), 1, n, stdout);
    file.Unmap();
    return 0;
}

int CmdGfCrc32(int argc, char** argv)
{
    u64 mode;
    if (argc != 2 || !ParseU64(argv[0], &mode))
        return kBadArguments;
    CGenericFile file(argv[1], false, false, false);
    if (file.GetLastError() != 0)
        return IpcFail("gf-crc32 open", static_cast<int>(file.GetLastError()));
    u32 crc = file.GetCrc32(static_cast<u32>(mode));
    if (file.GetLastError() != 0)
        return IpcFail("gf-crc32", static_cast<int>(file.GetLastError()));
    printf("%08x\n", crc);
    return 0;
}

}  // namespace

bool VlplatIpcCommand(int argc, char** argv, int* rc)
{
    if (argc < 2)
        return false;
    typedef int (*Command)(int, char**);
    struct Entry {
        const char* name;
        Command run;
    };
    static const Entry kCommands[] = {
        {"shm-create", CmdShmCreate}, {"shm-open", CmdShmOpen}, {"shm-plant", CmdShmPlant},
        {"sem-plant", CmdSemPlant},   {"lock", CmdLock},        {"gf-read", CmdGfRead},
        {"gf-crc32", CmdGfCrc32},
    };
    for (const Entry& e : kCommands) {
        if (strcmp(argv[1], e.name) != 0)
            continue;
        if (!Attach()) {
            *rc = IpcFail(e.name, 12);
            return true;
        }
        int code = e.run(argc - 2, argv + 2);
        if (code == kBadArguments) {
            fprintf(stderr, "vlplat: %s: bad arguments (see vlplat_ipc.cpp)\n", e.name);
            code = 2;
        }
        fflush(stdout);
        Detach();
        *rc = code;
        return true;
    }
    return false;
}
