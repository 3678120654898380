// The engine core's part of the library's life cycle: process attach and
// detach, the global clean-up behind vlworkCleanup, and the engine's
// library load and unload (the platform's steps around the core's).
#include "db_set_seam.h"
#include "macro_vir.h"
#include "scan_info.h"
#include "vl_library.h"
#include "vps_object_set.h"

int VpsProcessAttach(int reason)
{
    if (reason == 1) {
        VlPlatformAttach();
        VpsInitProcessState();
    } else if (reason == 0) {
        // The thread ends before the sets it works on are freed, and before
        // the library's code goes away.
        VpsStopReloadThread();
        VpsReleaseGlobalSets(true);
        VpsReleaseOldKeys();
        VpsFreeProcessState();
        CMacroVir::ReleaseProcessState();
        VlPlatformDetach();
    }
    return 1;
}

int VpsCleanup()
{
    VpsStopReloadThread();
    VpsReleaseGlobalSets(false);
    VpsReleaseOldKeys();
    return 0;
}

void VlLibraryLoad()
{
    ScanLimitsLoad();
    VpsProcessAttach(1);
    VlSweepAtLoad();
}

void VlLibraryUnload()
{
    VlUnloadCleanup cleanup;
    VpsProcessAttach(0);
    cleanup.Run();
}
