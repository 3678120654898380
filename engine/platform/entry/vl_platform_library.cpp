// The library's load and unload of a program built from the platform layer
// alone (the platform's test library and its unit tests). The engine's own
// are the core's; a program links one of the two.
#include "vl_library.h"

void VlLibraryLoad()
{
    VlPlatformAttach();
    VlSweepAtLoad();
}

void VlLibraryUnload()
{
    VlUnloadCleanup cleanup;
    VlPlatformDetach();
    cleanup.Run();
}
