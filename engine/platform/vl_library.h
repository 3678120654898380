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
};
// Detaches the engine globals, then the OS layer.
void VlPlatformDetach();

// Removes each of the segments "sapmindftuvrel" keyed on keyFile that no
// process is attached to; when at least one went and "l" is gone, removes
// the semaphores "P", "N" and "U". Answers the number of segments removed.
// Nothing happens without the key file. Removals that fail (another user's
// objects) are passed over.
u32 SweepStaleIpcObjects(const char* keyFile);
// Unless segment "s" still has an attached process: removes "l", then
// "P", "N" and "U" once "l" no longer exists.
void FinalIpcCleanup(const char* keyFile);
