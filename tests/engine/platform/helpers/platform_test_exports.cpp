// Exports of libvelto_platform_test.so: the platform objects with the real
// load and unload entries, and a few calls a dlopen driver can make.
#include <time.h>

#include "os_socket.h"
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

// Waits for one text (the default time-out is long: the unload must end the
// wait, not the time-out).
int WaitingHandler(void*, OsSocket connection, const OsInetAddress*)
{
    char buffer[64];
    int rc = OsSocketReceiveText(connection, buffer, sizeof buffer);
    if (rc == 0)
        OsSocketSendText(connection, buffer);
    return rc;
}

}  // namespace

// Starts a request server on a free loopback port whose handlers wait for a
// text and echo it; the library's unload must stop it with every open
// connection. Answers the port, or 0 when no server could be started.
VL_EXPORT u32 vltestStartServer()
{
    u32 id = NO_THREAD_ID;
    if (StartRequestServer(0, WaitingHandler, nullptr, &id) != 0)
        return 0;
    u16 port = 0;
    u32 status = 1;
    if (GetRequestServerStatus(id, &status) != 0 || status != 0 || GetRequestServerPort(id, &port) != 0) {
        StopRequestServer(id, 1);
        return 0;
    }
    return port;
}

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
