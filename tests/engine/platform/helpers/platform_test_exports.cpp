// Exports of libvelto_platform_test.so: the platform objects with the real
// load and unload entries, and a few calls a dlopen driver can make.
#include <time.h>

#include "os_sync.h"
#include "vl_globals.h"
#include "vl_thread_registry.h"

namespace {

int IdleThread(void*, EngineKeepAliveFn keepAlive, EngineAliveRecord* record)
{
    while (keepAlive(record)) {
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    return 0;
}

}  // namespace

// Starts an engine thread that idles until it is asked to stop; the
// library's unload must stop and join it.
VL_EXPORT int vltestStartThread()
{
    u32 id = NO_THREAD_ID;
    return CreateEngineThread(IdleThread, &id, nullptr, 3);
}

VL_EXPORT const char* vltestTempDir() { return GetTempDir(); }
VL_EXPORT const char* vltestBaseDir() { return GetBaseDir(); }
VL_EXPORT const char* vltestDataDir() { return GetDataDir(); }
VL_EXPORT const char* vltestLogDir() { return GetLogDir(); }
VL_EXPORT u32 vltestAttachCount() { return EngineAttachCount(); }
VL_EXPORT u32 vltestLayerSetupCount() { return OsLayerSetupCount(); }
