#include "vl_library.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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
    // Size 0 without IPC_CREAT only looks up an existing segment, so a clean-up never creates one.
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

// The data files that the block of "e" lists (name NUL path NUL ..., an
// empty name ends the list), written by a process that is gone: each one
// that lies directly in dataFileDir and is a regular file of the block's
// creator is removed. A block that is not trusted lists nothing.
void RemoveListedDataFiles(int id, const struct shmid_ds& ds, const OsIpcKey& key, const char* dataFileDir)
{
    if (!dataFileDir || !*dataFileDir || !OsIpcTrusted(ds.shm_perm, key) || ds.shm_segsz < 4)
        return;
    const void* view = shmat(id, nullptr, SHM_RDONLY);
    if (view == reinterpret_cast<void*>(-1))
        return;
    const u8* block = static_cast<const u8*>(view);
    u32 sizeWord;
    memcpy(&sizeWord, block, 4);
    const size_t end = std::min<size_t>(sizeWord, ds.shm_segsz);
    const size_t dirLength = strlen(dataFileDir);
    size_t at = 4;
    // Reads one NUL-ended string inside the block; null when it runs past.
    auto next = [&]() -> const char* {
        const void* nul = at < end ? memchr(block + at, 0, end - at) : nullptr;
        if (!nul)
            return nullptr;
        const char* text = reinterpret_cast<const char*>(block + at);
        at = static_cast<size_t>(static_cast<const u8*>(nul) - block) + 1;
        return text;
    };
    for (;;) {
        const char* name = next();
        if (!name || !*name)
            break;
        const char* path = next();
        if (!path)
            break;
        const char* leaf = path + dirLength;
        if (strncmp(path, dataFileDir, dirLength) != 0 || *leaf != '/' || !leaf[1] || strchr(leaf + 1, '/') ||
            strcmp(leaf + 1, ".") == 0 || strcmp(leaf + 1, "..") == 0)
            continue;
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ds.shm_perm.cuid)
            unlink(path);
    }
    shmdt(view);
}

}  // namespace

bool VlMakeIpcKeySet(const char* keyFile, VlIpcKeySet* out)
{
    if (!out)
        return false;
    *out = VlIpcKeySet();
    for (u32 i = 0; i < VL_IPC_SEGMENT_COUNT; ++i) {
        OsIpcKey key;
        if (OsGetIpcKeyFor(keyFile, kSegmentLetters[i], &key) != 0 || key.key == 0)
            return false;
        out->segment[i] = key.key;
    }
    for (u32 i = 0; i < VL_IPC_SEMAPHORE_COUNT; ++i) {
        OsIpcKey key;
        if (OsGetIpcKeyFor(keyFile, kSemaphoreLetters[i], &key) != 0 || key.key == 0)
            return false;
        out->semaphore[i] = key.key;
    }
    return true;
}

bool VlSameIpcKeySet(const VlIpcKeySet& a, const VlIpcKeySet& b)
{
    return memcmp(a.segment, b.segment, sizeof a.segment) == 0 &&
           memcmp(a.semaphore, b.semaphore, sizeof a.semaphore) == 0;
}

void VlReleaseIpcKeySet(const VlIpcKeySet& keys)
{
    bool anyLeft = false;
    for (u32 i = 0; i < VL_IPC_SEGMENT_COUNT; ++i) {
        const int id = shmget(keys.segment[i], 0, 0);
        if (id < 0)
            continue;
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0 && shmctl(id, IPC_RMID, nullptr) == 0)
            continue;
        anyLeft = true;
    }
    if (anyLeft)
        return;
    for (u32 i = 0; i < VL_IPC_SEMAPHORE_COUNT; ++i) {
        const int id = semget(keys.semaphore[i], 0, 0);
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
    }
}

u32 SweepStaleIpcObjects(const char* keyFile, const char* dataFileDir)
{
    if (!HaveKeyFile(keyFile))
        return 0;
    u32 removed = 0;
    for (const char* p = kSegmentLetters; *p; ++p) {
        int id = SegmentId(keyFile, *p);
        if (id < 0)
            continue;
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch != 0)
            continue;
        if (*p == 'e') {
            // Its writer is gone without deleting the data files it wrote.
            OsIpcKey key;
            if (OsGetIpcKeyFor(keyFile, 'e', &key) == 0)
                RemoveListedDataFiles(id, ds, key, dataFileDir ? dataFileDir : GetTempDir());
        }
        if (shmctl(id, IPC_RMID, nullptr) == 0)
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
    // Looked up again instead of relying on shmctl: if the removal was refused, "l" is still found
    // and the semaphores stay.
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
    // of this machine take their keys from. The user's own key file, where
    // a process of this user made one, keys objects that only this user's
    // processes use.
    if (*GetBaseDir()) {
        CStr keyFile;
        GetKeyFilePath(keyFile);
        SweepStaleIpcObjects(keyFile.GetText());
        GetPrivateKeyFilePath(keyFile);
        SweepStaleIpcObjects(keyFile.GetText());
    }
}

VlUnloadCleanup::VlUnloadCleanup() : m_haveBase(*GetBaseDir() != '\0')
{
    // No handler of a request server may run once the detach begins.
    StopAllRequestServers();
    if (m_haveBase)
        GetKeyFilePath(m_keyFile);
    if (UsingPrivateIpcKeys())
        GetPrivateKeyFilePath(m_privateKeyFile);
}

void VlUnloadCleanup::Run()
{
    if (m_haveBase)
        FinalIpcCleanup(m_keyFile.GetText());
    if (!m_privateKeyFile.IsEmpty())
        FinalIpcCleanup(m_privateKeyFile.GetText());
}
