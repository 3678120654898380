// The keys the database objects of this process live under: the keys left
// behind when "400.vps" is renamed over, and the move to keys of the user's
// own when the objects under the database's keys belong to someone this
// process does not trust.
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "os_shm.h"
#include "vl_globals.h"
#include "vl_library.h"
#include "vl_log.h"
#include "vps_internal.h"
#include "vps_object_set.h"

namespace vps_internal {

namespace {

bool CurrentKeys(VlIpcKeySet* out)
{
    CStr keyFile;
    OsGetCurrentKeyFile(keyFile);
    return VlMakeIpcKeySet(keyFile.GetText(), out);
}

}  // namespace

void NoteCurrentKeys(VpsProcess* s)
{
    VlIpcKeySet current;
    if (!CurrentKeys(&current))
        return;
    for (const VlIpcKeySet& known : s->keySets) {
        if (VlSameIpcKeySet(known, current))
            return;
    }
    try {
        s->keySets.push_back(current);
    } catch (...) {
        // Not recorded: its objects are left to the next load's sweep.
    }
}

void ReleaseOldKeys(VpsProcess* s)
{
    VlIpcKeySet current;
    if (!CurrentKeys(&current))
        return;
    auto old = [&](const VlIpcKeySet& keys) { return !VlSameIpcKeySet(keys, current); };
    for (const VlIpcKeySet& keys : s->keySets) {
        if (old(keys))
            VlReleaseIpcKeySet(keys);
    }
    s->keySets.erase(std::remove_if(s->keySets.begin(), s->keySets.end(), old), s->keySets.end());
}

}  // namespace vps_internal

using namespace vps_internal;

namespace {

bool KeySetHolds(const VlIpcKeySet& keys, i32 key)
{
    for (i32 k : keys.segment)
        if (k == key)
            return true;
    for (i32 k : keys.semaphore)
        if (k == key)
            return true;
    return false;
}

// The user's name for the warning; empty when the system has none.
CStr UserNameOf(u32 uid)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return CStr("");
    return CStr(found->pw_name);
}

void LogMove(Logger& log, const OsIpcRefusal& why, const CStr& sharedKeyFile, const CStr& ownKeyFile, int moved)
{
    const CStr name = UserNameOf(why.uid);
    char owner[160];
    snprintf(owner, sizeof owner, "uid %u%s%s%s, mode %03o, key 0x%08x", why.uid, name.IsEmpty() ? "" : " (",
             name.GetText(), name.IsEmpty() ? "" : ")", why.mode & 0777u, static_cast<u32>(why.key));
    CStr message("the database objects under the keys of ");
    message += sharedKeyFile;
    message += " are not trusted (owner ";
    message += owner;
    if (moved == 0) {
        message += "); this process loads the database on its own, under the keys of ";
        message += ownKeyFile;
    } else {
        char code[32];
        snprintf(code, sizeof code, " (code %d)", moved);
        message += "); no key file of this user's own can be made at ";
        message += ownKeyFile.IsEmpty() ? CStr("(no base directory)") : ownKeyFile;
        message += code;
    }
    log.Write(4, message, nullptr, 0);
}

// After a failed load or open: true when the answer was the trust check's
// refusal, the process holds no set and has moved to the user's own keys,
// so that the call is worth making again.
bool MoveToOwnKeysAfterRefusal(int rc)
{
    if (rc != static_cast<int>(VL_ERR_ACCESS))
        return false;
    const OsIpcRefusal why = OsGetIpcRefusal();
    if (!why.refused)
        return false;
    if (UsingPrivateIpcKeys()) {
        // Another thread moved meanwhile: worth a try unless the refusal
        // was under the own keys already.
        CStr own;
        GetPrivateKeyFilePath(own);
        VlIpcKeySet keys;
        return VlMakeIpcKeySet(own.GetText(), &keys) && !KeySetHolds(keys, why.key);
    }
    VpsProcess* s = State();
    if (!s)
        return false;
    u32 join;
    {
        Hold db(s->dbLock);
        Hold list(s->listLock);
        // Sets already open stay on the database they have; only a process
        // that holds none moves.
        for (CVpsObjectSet* set : s->sets) {
            if (set != s->loader)
                return false;
        }
        if (s->openCount != 0)
            return false;
        // The reload thread waits on the change event under the old keys.
        StopReloadThreadLocked(s);
        DeleteLoaderLocked(s);
        join = TakeJoinPending(s);
    }
    JoinThread(join);
    CStr shared;
    OsGetCurrentKeyFile(shared);
    CStr own;
    GetPrivateKeyFilePath(own);
    // Made before the move: the log's lock is the machine's, under the
    // shared keys.
    Logger log;
    const int moved = UsePrivateIpcKeys(own);
    LogMove(log, why, shared, own, moved);
    return moved == 0;
}

void RediscoverIfUnresolved()
{
    // The sweep of the load was skipped too: it had no key file.
    if (RediscoverDirectories())
        VlSweepAtLoad();
}

}  // namespace

int VpsLoadForWork()
{
    RediscoverIfUnresolved();
    OsClearIpcRefusal();
    int rc = LoadVps();
    if (MoveToOwnKeysAfterRefusal(rc))
        rc = LoadVps();
    return rc;
}

int VpsOpenSetForWork(VpsChangeCallback changeCallback, CVpsObjectSet** set, void* userArgument)
{
    OsClearIpcRefusal();
    int rc = VpsOpenSet(changeCallback, set, userArgument);
    if (MoveToOwnKeysAfterRefusal(rc)) {
        rc = LoadVps();
        if (rc == 0)
            rc = VpsOpenSet(changeCallback, set, userArgument);
    }
    return rc;
}

void VpsReleaseOldKeys()
{
    VpsProcess* s = g_vps;
    if (!s)
        return;
    Hold db(s->dbLock);
    Hold list(s->listLock);
    if (s->openCount == 0)
        ReleaseOldKeys(s);
}
