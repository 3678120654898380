// Load and unload entries of the engine's shared objects. Linked only into
// shared objects, never into an object library that test programs link.
// They run the library's load and unload of the highest layer linked in
// (see vl_library.h).
#include "vl_library.h"

__attribute__((constructor)) static void VeltoLibraryLoaded() { VlLibraryLoad(); }

__attribute__((destructor)) static void VeltoLibraryUnloading() { VlLibraryUnload(); }
