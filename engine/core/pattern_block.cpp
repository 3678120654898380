#include "pattern_block.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "os_shm.h"
#include "vl_errors.h"
#include "vl_path.h"

int PatternRemoveStaleSegment(const char* name)
{
    OsIpcKey key;
    OsGetIpcKey(name, &key);
    if (key.error != 0)
        return key.error;
    if (key.key == 0)
        return 0;  // private segments: nothing can be in the way
    int id = shmget(key.key, 0, 0);
    if (id < 0)
        return errno == ENOENT ? 0 : errno;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0)
        return (errno == EIDRM || errno == EINVAL) ? 0 : errno;
    if (!OsIpcTrusted(ds.shm_perm.cuid, ds.shm_perm.uid, ds.shm_perm.mode, key))
        return VL_ERR_ACCESS;
    if (ds.shm_nattch != 0)
        return EEXIST;
    if (shmctl(id, IPC_RMID, nullptr) != 0)
        return (errno == EIDRM || errno == EINVAL) ? 0 : errno;
    return 0;
}

CPatternBlock::CPatternBlock(char letter)
    : m_block(nullptr), m_data(nullptr), m_size(0), m_creator(false)
{
    const char text[2] = {letter, 0};
    MakeSyncObjectName(m_name, CStr(text), true);
}

CPatternBlock::~CPatternBlock() { Detach(); }

int CPatternBlock::AttachBlock()
{
    if (m_data)
        return 0;
    void* view = nullptr;
    int rc = OsOpenMapping(OS_MAP_READ, &view, m_name.GetText());
    if (rc != 0)
        return rc;
    u32 segment = 0;
    OsGetMappingInfo(view, nullptr, &segment, nullptr, nullptr);
    u32 length = 0;
    if (segment >= 4)
        std::memcpy(&length, view, 4);
    if (length < 4 || length > segment) {
        OsUnmap(view);
        return VL_ERR_INVALID;
    }
    m_block = static_cast<u8*>(view);
    m_data = m_block + 4;
    m_size = length;
    m_creator = false;
    return 0;
}

int CPatternBlock::CreateBlock(u32 n)
{
    if (m_data)
        return EEXIST;
    if (n > 0xFFFFFFFFu - 4)
        return VL_ERR_NO_MEMORY;
    int rc = PatternRemoveStaleSegment(m_name.GetText());
    if (rc != 0)
        return rc;
    void* view = nullptr;
    bool created = false;
    rc = OsCreateMapping(OS_INVALID_FILE, OS_MAP_READ_WRITE, &view, static_cast<u64>(n) + 4, 0,
                         m_name.GetText(), &created);
    if (rc != 0)
        return rc;
    if (!created) {
        // Someone made it between the check and the creation.
        OsUnmap(view);
        return EEXIST;
    }
    m_block = static_cast<u8*>(view);
    m_data = m_block + 4;
    m_size = n + 4;
    m_creator = true;
    std::memcpy(m_block, &m_size, 4);
    return 0;
}

int CPatternBlock::Detach()
{
    if (!m_block)
        return 0;
    int rc = OsUnmap(m_block);
    m_block = nullptr;
    m_data = nullptr;
    m_size = 0;
    m_creator = false;
    return rc;
}

int CPatternBlock::Protect(bool readOnly)
{
    if (!m_block || m_size == 0)
        return 0;
    return OsProtectPages(m_block, m_size, readOnly);
}
