// The library's load and unload and the clean-up of System V objects that
// no process uses any more.
//
// The load and unload themselves are composed by the highest layer that a
// program links: the engine core (its core_attach.cpp), or for a
// program of the platform layer alone entry/vl_platform_library.cpp. Exactly
// one of the two is linked, so a missing or doubled definition fails the
// link. The entries that call them (a constructor and a destructor,
// engine/entry/vl_library_entry.cpp) are linked only into shared objects: a
// test program that links the layers' objects must not sweep IPC before
// main().
#pragma once

#include "vl_str.h"
#include "vl_types.h"

// Load: attaches the process (the layers bottom up: the platform layer and
// the engine globals first), then sweeps the segments and semaphores keyed
// on BaseDir's "400.vps" that no process is attached to. The process's
// file-creation mask is left alone.
void VlLibraryLoad();
// Unload: detaches the process (the core stops its reload thread there;
// every thread still registered is stopped and joined), then removes "l"
// and the semaphores when no process is attached to "s" any more.
void VlLibraryUnload();

// The platform layer's steps of the two, in the order they run.
// Attaches the OS layer, then the engine globals (directory discovery).
void VlPlatformAttach();
// After every layer is attached: SweepStaleIpcObjects on BaseDir's key
// file, when discovery found a base directory.
void VlSweepAtLoad();
// Made before any layer detaches (the key file depends on the globals); it
// first stops every request server, so that no handler runs during the
// detach. Run after the last layer detached: FinalIpcCleanup on the key
// file, when there was a base directory.
class VlUnloadCleanup {
public:
    VlUnloadCleanup();
    VlUnloadCleanup(const VlUnloadCleanup&) = delete;
    VlUnloadCleanup& operator=(const VlUnloadCleanup&) = delete;
    void Run();

private:
    bool m_haveBase;
    CStr m_keyFile;
    CStr m_privateKeyFile;  // the user's own key file, when the process used it
};
// Detaches the engine globals, then the OS layer.
void VlPlatformDetach();

// Removes each of the segments "sapmindftuvrel" keyed on keyFile that no
// process is attached to; when at least one went and "l" is gone, removes
// the semaphores "P", "N" and "U". Answers the number of segments removed.
// Nothing happens without the key file. Removals that fail (another user's
// objects) are passed over. Before a trusted "e" goes, the data files it
// lists directly in dataFileDir (null: the engine's temporary directory)
// that are regular files of its creator are removed: their writer is gone.
u32 SweepStaleIpcObjects(const char* keyFile, const char* dataFileDir = nullptr);

// The keys of one key file's objects, kept while the file may be replaced
// (a rename gives new keys, and the old ones cannot be made again).
const u32 VL_IPC_SEGMENT_COUNT = 14;   // "sapmindftuvrel"
const u32 VL_IPC_SEMAPHORE_COUNT = 3;  // "PNU"
struct VlIpcKeySet {
    i32 segment[VL_IPC_SEGMENT_COUNT] = {};
    i32 semaphore[VL_IPC_SEMAPHORE_COUNT] = {};
};
// False without the key file or when a key cannot be made.
bool VlMakeIpcKeySet(const char* keyFile, VlIpcKeySet* out);
bool VlSameIpcKeySet(const VlIpcKeySet& a, const VlIpcKeySet& b);
// For a process that leaves these keys for good: removes every segment of
// the set that no process is attached to; once none of them is left, the
// semaphores "P", "N" and "U" go too. Failing removals are passed over.
void VlReleaseIpcKeySet(const VlIpcKeySet& keys);
// Unless segment "s" still has an attached process: removes "l", then
// "P", "N" and "U" once "l" no longer exists.
void FinalIpcCleanup(const char* keyFile);
