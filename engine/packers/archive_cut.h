// The removal of a byte range from an archive on disk, for the formats whose
// members are removed by closing the gap (ARJ, LHA). The archive is never
// left half-moved: when nothing follows the range the file is cut once;
// otherwise the bytes before and behind the range are written to a new file
// beside the archive (created exclusively, with the archive's mode, synced)
// that then replaces it. Any failure removes the new file and leaves the
// archive as it was.
#pragma once

#include "generic_file.h"
#include "vl_errors.h"
#include "vl_types.h"

// Removes [from, to) from archive (a writable disk file; its mapping, if
// any, is dropped first). 0 when done; 204 for a memory object or one not
// open for writing; 22 for from > to or a range past the end; the error of
// the first step that failed otherwise. from == to changes nothing. The
// object must be closed (or opened again) before it is read afterwards.
VlErrorCode CutArchiveRange(CGenericFile& archive, u64 from, u64 to);
