// Load and unload entries of the engine's shared objects. Linked only into
// shared objects, never into the platform's object library.
#include "vl_library.h"

__attribute__((constructor)) static void VeltoLibraryLoaded() { VlLibraryLoad(); }

__attribute__((destructor)) static void VeltoLibraryUnloading() { VlLibraryUnload(); }
