// The engine library's load and unload entries and the clean-up of System V
// objects that no process uses any more.
//
// The entries themselves (a constructor and a destructor) live in
// entry/vl_library_entry.cpp, which only the shared objects link: a test
// program that links the platform objects must not sweep IPC before main().
#pragma once

#include "vl_types.h"

// The engine core's process attach (reason 1 at load, 0 at unload; answers
// 1). Defined by the core with exactly this signature; a shared object
// without the core (the platform's test library) attaches the platform
// layer and the engine globals itself instead.
int EngineAttachHook(int reason);

// Load: attaches the process (the engine's attach hook when the core is
// linked in, else the platform layer and the engine globals), then sweeps
// the segments and semaphores keyed on BaseDir's "400.vps" that no process
// is attached to. The process's file-creation mask is left alone.
void VlLibraryLoad();
// Unload: detaches the process (the core stops its reload thread there;
// every thread still registered is stopped and joined), then removes "l"
// and the semaphores when no process is attached to "s" any more.
void VlLibraryUnload();

// Removes each of the segments "sapmindftuvrel" keyed on keyFile that no
// process is attached to; when at least one went and "l" is gone, removes
// the semaphores "P", "N" and "U". Answers the number of segments removed.
// Nothing happens without the key file. Removals that fail (another user's
// objects) are passed over.
u32 SweepStaleIpcObjects(const char* keyFile);
// Unless segment "s" still has an attached process: removes "l", then
// "P", "N" and "U" once "l" no longer exists.
void FinalIpcCleanup(const char* keyFile);
