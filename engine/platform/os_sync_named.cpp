// Named events (System V semaphores shared between processes) are not
// available in this build: every name is refused with 38, and no handle is
// ever known to the named-event table.
#include "os_sync.h"
#include "vl_errors.h"

int OsNamedCreateEvent(const char* name, OsEventHandle* out, bool initialState, bool manualReset)
{
    (void)name;
    (void)initialState;
    (void)manualReset;
    if (out)
        *out = 0;
    return VL_ERR_NOT_SUPPORTED;
}

int OsNamedOpenEvent(const char* name, OsEventHandle* out)
{
    (void)name;
    if (out)
        *out = 0;
    return VL_ERR_NOT_SUPPORTED;
}

int OsNamedCloseEvent(OsEventHandle handle)
{
    (void)handle;
    return VL_ERR_INVALID;
}

int OsNamedWaitEvent(OsEventHandle handle, u32 timeoutMs)
{
    (void)handle;
    (void)timeoutMs;
    return VL_ERR_INVALID;
}

int OsNamedSetEvent(OsEventHandle handle)
{
    (void)handle;
    return VL_ERR_INVALID;
}

bool OsNamedEventKnown(OsEventHandle handle)
{
    (void)handle;
    return false;
}
