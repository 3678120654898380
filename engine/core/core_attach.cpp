// The engine core's part of the library's life cycle: process attach and
// detach, and the global clean-up behind vlworkCleanup.
#include "db_set_seam.h"
#include "macro_vir.h"
#include "os_sync.h"
#include "scan_info.h"
#include "vl_globals.h"
#include "vl_library.h"
#include "vps_object_set.h"

int VpsProcessAttach(int reason)
{
    if (reason == 1) {
        if (OsLayerAttach(1) == 1)
            EngineAttach(1, nullptr, nullptr);
        VpsInitProcessState();
    } else if (reason == 0) {
        // The thread ends before the sets it works on are freed, and before
        // the library's code goes away.
        VpsStopReloadThread();
        VpsReleaseGlobalSets(true);
        VpsFreeProcessState();
        CMacroVir::ReleaseProcessState();
        EngineAttach(0, nullptr, nullptr);
        OsLayerAttach(0);
    }
    return 1;
}

int VpsCleanup()
{
    VpsStopReloadThread();
    VpsReleaseGlobalSets(false);
    return 0;
}

int EngineAttachHook(int reason)
{
    if (reason == 1)
        ScanLimitsLoad();
    return VpsProcessAttach(reason);
}
