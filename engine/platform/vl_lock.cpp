/*
 * Puts operating system events and mutexes behind the common Lock and Unlock calls. A constructor
 * reports no failure but leaves the handle 0; the other methods hand the handle to the system
 * layer as it is, and the layer's code is the answer. Destructors release only a handle that was
 * really created.
 */
#include "vl_lock.h"

#include "vl_path.h"

CLockEvent::CLockEvent(const char* name, bool initialState, bool manualReset) : CLock(CLOCK_KIND_EVENT)
{
    if (name && *name) {
        // A refused name (empty or holding '/') leaves m_name empty, which
        // makes the event unnamed.
        if (MakeSyncObjectName(m_name, CStr(name), true) != 0)
            m_name = "";
    }
    OsEventHandle handle = 0;
    // An unnamed event is asked for with a null name, not with an empty one.
    if (OsCreateEvent(m_name.IsEmpty() ? nullptr : m_name.GetText(), &handle, initialState, manualReset) != 0)
        handle = 0;
    m_handle = handle;
}

int CLockEvent::Lock(u32 timeoutMs) { return OsWaitEvent(m_handle, timeoutMs); }

int CLockEvent::Unlock() { return OsSetEvent(m_handle); }

CLockEvent::~CLockEvent()
{
    if (m_handle != 0)
        OsCloseEvent(m_handle);
    m_handle = 0;
}

int CLockEvent::Reset() { return OsResetEvent(m_handle); }

CLockCS::CLockCS() : CLock(CLOCK_KIND_MUTEX)
{
    OsMutexHandle handle = 0;
    if (OsCreateMutex(&handle) != 0)
        handle = 0;
    m_handle = handle;
}

int CLockCS::Lock(u32 timeoutMs)
{
    (void)timeoutMs;
    return OsLockMutex(m_handle);
}

int CLockCS::Unlock() { return OsUnlockMutex(m_handle); }

CLockCS::~CLockCS()
{
    if (m_handle != 0)
        OsDestroyMutex(m_handle);
    m_handle = 0;
}
