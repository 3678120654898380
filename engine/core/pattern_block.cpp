/*
 * Finds a leftover shared memory segment by its key and removes it if its owner and mode pass the
 * check and nothing has it attached.
 */
#include "pattern_block.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "os_shm.h"
#include "vl_errors.h"

int PatternRemoveStaleSegment(const char* name)
{
    OsIpcKey key;
    OsGetIpcKey(name, &key);
    if (key.error != 0)
        return key.error;
    if (key.key == 0)
        return 0;  // private segments: nothing can be in the way
    // With size and flags both 0, shmget looks up an existing segment and creates none.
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
