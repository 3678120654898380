// The database layer's process state and the operations its parts share:
// the object set and its set list (vps_object_set.cpp), the build from
// "400.vps" under the build lock "P" (vps_build.cpp), the reload thread
// (vps_reload.cpp) and the set-locked queries (vps_queries.cpp). Only those
// files include it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <vector>

#include "os_sync.h"
#include "vl_errors.h"
#include "vl_library.h"
#include "vl_lock.h"
#include "vl_str.h"
#include "vl_thread_registry.h"
#include "vps_object_set.h"
#include "vps_reader.h"

namespace vps_internal {

struct ReloadContext;

struct VpsProcess {
    CLockCS dbLock;
    CLockCS listLock;
    std::vector<CVpsObjectSet*> sets;  // every live set, in creation order
    CVpsObjectSet* loader = nullptr;
    CVpsObjectSet* primary = nullptr;
    u32 openCount = 0;
    u32 threadId = NO_THREAD_ID;
    bool threadStarted = false;
    // The running reload thread's context, for the wake that ends its wait
    // on "N" when it is asked to stop. Set and cleared under dbLock.
    ReloadContext* reloadContext = nullptr;
    u32 reloadWaitMs = VPS_RELOAD_WAIT_MS;
    std::atomic<u32> reloadStatus{0};
    std::atomic<u32> reloadCount{0};
    // A thread asked to stop while the locks were held; joined once they
    // are released (it may be waiting for one of them).
    u32 joinPending = NO_THREAD_ID;
    // "P": this process holds it while buildDepth > 0. Taken and released
    // only under dbLock, so the holder of dbLock is the holder of "P".
    OsEventHandle buildEvent = 0;
    u32 buildDepth = 0;
    // The database this process's sets are attached to.
    VpsFileIdentity attached{};
    bool haveAttached = false;
    // The last file a reload checked while it waited for another process
    // to rebuild, and what the check answered: each file is read once.
    VpsFileIdentity checked{};
    int checkedCode = -1;  // -1: nothing checked yet
    // The keys of every key file this process's sets or loader set used
    // (a rename of "400.vps" gives new keys): the objects under keys left
    // behind are released when the process leaves them (vps_keys.cpp).
    std::vector<VlIpcKeySet> keySets;
};

// Created on first use or at process attach, freed at detach. Plain
// pointer and a statically initialised mutex: nothing runs at load or exit.
extern pthread_mutex_t g_stateMutex;
extern VpsProcess* g_vps;

// The process state, made on first use; null when it cannot be made.
VpsProcess* State();

class Hold {
public:
    explicit Hold(CLockCS& lock) : m_lock(lock) { m_lock.Lock(OS_INFINITE); }
    ~Hold() { m_lock.Unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    CLockCS& m_lock;
};

// The thread asked to stop itself or gave up a wait because of it.
const int kStopRequested = VL_ERR_TIMEOUT;
// The database file changed while it was read.
const int kFileChanging = EAGAIN;

// Sleeps ms in steps of 100 ms while the thread is to go on.
void SleepWhileAlive(u32 ms, EngineKeepAliveFn keepAlive, EngineAliveRecord* alive);
// The name of the process's sync object for letter ("P", "N", "l").
int SyncName(CStr& out, const char* letter);

// --- The build (vps_build.cpp) ---

int TakeBuildLock(VpsProcess* s, EngineKeepAliveFn keepAlive, EngineAliveRecord* alive);
void ReleaseBuildLock(VpsProcess* s);
int DatabasePath(CStr& path);
int ReadAndCheck(const char* path, VpsSections* sections, VpsFileIdentity* identity);
bool LoaderIdentity(VpsProcess* s, VpsFileIdentity* out);
void DeleteLoaderLocked(VpsProcess* s);
int BuildLocked(VpsProcess* s, VpsSections* sections, const VpsFileIdentity& identity, EngineKeepAliveFn keepAlive,
                EngineAliveRecord* alive);
int LoadLocked(VpsProcess* s, EngineKeepAliveFn keepAlive, EngineAliveRecord* alive);

// --- The set list (vps_object_set.cpp) ---

bool AnySetWithoutDatabase(VpsProcess* s);
void LockAllSets(VpsProcess* s, bool lock);
void DetachAllSets(VpsProcess* s);
void MarkSetsWithoutDatabase(VpsProcess* s, int code);
int AttachSetsAgain(VpsProcess* s, const VpsFileIdentity& identity, bool known);

// --- Keys (vps_keys.cpp) ---

// Under dbLock: records the keys of the current key file.
void NoteCurrentKeys(VpsProcess* s);
// Under dbLock, once no set of this process is on them any more: releases
// the objects under every recorded key set other than the current one
// (VlReleaseIpcKeySet) and forgets those sets.
void ReleaseOldKeys(VpsProcess* s);

// --- The reload thread (vps_reload.cpp) ---

void StopReloadThreadLocked(VpsProcess* s);
u32 TakeJoinPending(VpsProcess* s);
void JoinThread(u32 id);
int EnsureReloadThread(VpsProcess* s);

}  // namespace vps_internal
