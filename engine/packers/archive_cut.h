// The removal of a byte range from an archive on disk, for the formats whose
// members are removed by closing the gap (ARJ, LHA). The archive is never
// left half-moved: when nothing follows the range the file is cut once;
// otherwise the bytes before and behind the range are written to a new file
// beside the archive (created exclusively, with the archive's mode, synced)
// that then replaces it. Any failure removes the new file and leaves the
// archive as it was.
#pragma once

#include <strings.h>

#include "generic_file.h"
#include "os_file.h"
#include "packer.h"
#include "vl_errors.h"
#include "vl_types.h"

// Removes [from, to) from archive (a writable disk file; its mapping, if
// any, is dropped first). 0 when done; 204 for a memory object or one not
// open for writing; 22 for from > to or a range past the end; the error of
// the first step that failed otherwise. from == to changes nothing. The
// object must be closed (or opened again) before it is read afterwards.
VlErrorCode CutArchiveRange(CGenericFile& archive, u64 from, u64 to);

// DeleteInMap of a format whose members are walked with Context (Open, then
// Next(name, nullptr) until 202; GetHeader and GetNextHeader give the range
// of the member just listed): removes the first member whose name matches
// memberName without regard to case. With lastTakesEnd, a match that is the
// last member takes everything behind it too. 204 for a memory object or one
// not open for writing, 22 without a name, the walk's code (202: no such
// member), `damaged` for a range past the end, else CutArchiveRange's
// answer. The archive is closed afterwards.
template <class Context>
VlErrorCode RemoveNamedMember(CFMap& archive, const char* memberName, VlErrorCode damaged, bool lastTakesEnd)
{
    if (!archive.IsWritable() || archive.IsMemory())
        return VL_ERR_NOT_REMOVED;
    if (!memberName)
        return VL_ERR_INVALID;
    CStr member(memberName);
    OsArchiveNameToNative(member);
    u64 from = 0;
    u64 to = 0;
    VlErrorCode rc;
    {
        Context walk(&archive);
        rc = walk.Open();
        CStr name;
        while (rc == 0 && (rc = walk.Next(name, nullptr)) == 0) {
            if (strcasecmp(name.GetText(), member.GetText()) == 0) {
                from = walk.GetHeader();
                to = walk.GetNextHeader();
                break;
            }
        }
        if (lastTakesEnd && rc == 0 && walk.Next(name, nullptr) == VL_ERR_NO_MORE)
            to = archive.GetSize();
    }
    if (rc == 0)
        rc = to <= archive.GetSize() ? CutArchiveRange(archive, from, to) : damaged;
    archive.Close();
    return rc;
}
