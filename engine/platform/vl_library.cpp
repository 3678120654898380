#include "vl_library.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "os_shm.h"
#include "os_socket.h"
#include "os_sync.h"
#include "vl_globals.h"
#include "vl_str.h"

namespace {

const char kSegmentLetters[] = "sapmindftuvrel";
const char kSemaphoreLetters[] = "PNU";

// Segment id for the letter, or -1 (also without a key file).
int SegmentId(const char* keyFile, char letter)
{
    OsIpcKey key;
    if (OsGetIpcKeyFor(keyFile, letter, &key) != 0 || key.key == 0)
        return -1;
    return shmget(key.key, 0, 0);
}

void RemoveSemaphores(const char* keyFile)
{
    for (const char* p = kSemaphoreLetters; *p; ++p) {
        OsIpcKey key;
        if (OsGetIpcKeyFor(keyFile, *p, &key) != 0 || key.key == 0)
            continue;
        int id = semget(key.key, 0, 0);
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
    }
}

bool HaveKeyFile(const char* keyFile)
{
    OsIpcKey key;
    return OsGetIpcKeyFor(keyFile, 's', &key) == 0 && key.haveKeyFile;
}

}  // namespace

u32 SweepStaleIpcObjects(const char* keyFile)
{
    if (!HaveKeyFile(keyFile))
        return 0;
    u32 removed = 0;
    for (const char* p = kSegmentLetters; *p; ++p) {
        int id = SegmentId(keyFile, *p);
        if (id < 0)
            continue;
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0 && shmctl(id, IPC_RMID, nullptr) == 0)
            ++removed;
    }
    if (removed != 0) {
        OsIpcKey lKey;
        const bool lKeyMade = OsGetIpcKeyFor(keyFile, 'l', &lKey) == 0 && lKey.key != 0;
        if (!lKeyMade || shmget(lKey.key, 0, 0) < 0)
            RemoveSemaphores(keyFile);
    }
    return removed;
}

void FinalIpcCleanup(const char* keyFile)
{
    if (!HaveKeyFile(keyFile))
        return;
    int s = SegmentId(keyFile, 's');
    if (s >= 0) {
        struct shmid_ds ds;
        if (shmctl(s, IPC_STAT, &ds) == 0 && ds.shm_nattch != 0)
            return;
    }
    int l = SegmentId(keyFile, 'l');
    if (l >= 0)
        shmctl(l, IPC_RMID, nullptr);
    if (SegmentId(keyFile, 'l') < 0)
        RemoveSemaphores(keyFile);
}

void VlPlatformAttach()
{
    if (OsLayerAttach(1) == 1)
        EngineAttach(1, nullptr, nullptr);
}

void VlPlatformDetach()
{
    EngineAttach(0, nullptr, nullptr);
    OsLayerAttach(0);
}

void VlSweepAtLoad()
{
    // Keyed on the directory that discovery found: that is where the engines
    // of this machine take their keys from.
    if (*GetBaseDir()) {
        CStr keyFile;
        GetKeyFilePath(keyFile);
        SweepStaleIpcObjects(keyFile.GetText());
    }
}

VlUnloadCleanup::VlUnloadCleanup() : m_haveBase(*GetBaseDir() != '\0')
{
    // No handler of a request server may run once the detach begins.
    StopAllRequestServers();
    if (m_haveBase)
        GetKeyFilePath(m_keyFile);
}

void VlUnloadCleanup::Run()
{
    if (m_haveBase)
        FinalIpcCleanup(m_keyFile.GetText());
}
