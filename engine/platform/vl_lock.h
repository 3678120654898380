// The engine's lock interface: Lock with a time-out in milliseconds and
// Unlock, over an event (CLockEvent) or a recursive critical section
// (CLockCS). Classes that derive from CLockCS become lockable themselves.
#pragma once

#include "os_sync.h"
#include "vl_str.h"
#include "vl_types.h"

enum : u32 {
    CLOCK_KIND_MUTEX = 1,  // CLockCS
    CLOCK_KIND_EVENT = 2,  // CLockEvent
};

class CLock {
public:
    // 0 when held (or the event was signalled), OS_ERR_TIMEOUT when the
    // time-out passed first, or another layer code. OS_INFINITE waits
    // without limit.
    virtual int Lock(u32 timeoutMs) = 0;
    virtual int Unlock() = 0;

    u32 GetKind() const { return m_kind; }
    u32 GetHandle() const { return m_handle; }

protected:
    explicit CLock(u32 kind) : m_kind(kind), m_handle(0) {}
    // Not virtual: a lock is never deleted through this base.
    ~CLock() = default;
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    u32 m_kind;
    u32 m_handle;  // OsEventHandle or OsMutexHandle; 0 until created
};

class CLockEvent : public CLock {
public:
    // A non-empty name makes a named event shared between processes (its
    // synchronisation-object name carries the engine instance); a null or
    // empty name, or one the name rules refuse, makes an unnamed event. A
    // failed creation leaves the handle 0, and Lock and Unlock answer 22.
    CLockEvent(const char* name, bool initialState, bool manualReset);

    int Lock(u32 timeoutMs) override;  // waits for the event
    int Unlock() override;             // signals it
    virtual ~CLockEvent();
    // Events are not reset on this platform: 38 for an existing event, 22
    // otherwise; the event is not changed.
    virtual int Reset();

    const CStr& GetName() const { return m_name; }

private:
    CStr m_name;
};

class CLockCS : public CLock {
public:
    CLockCS();
    // Waits without limit whatever the time-out; the owning thread may lock
    // again and unlocks as often. A lock whose mutex could not be made
    // locks nothing and answers 0.
    int Lock(u32 timeoutMs = OS_INFINITE) override;
    int Unlock() override;
    virtual ~CLockCS();
};
