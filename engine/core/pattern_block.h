// Building never adopts a pattern block ("s" or "a") that is already there:
// such a block was left by a process that died, or was planted, and its
// contents do not belong to the database being built. A block that no
// process has attached is removed before the build makes it again; one
// that is attached makes the build fail.
#pragma once

#include "vl_types.h"

// Removes the segment of the given block name when it exists, is trusted
// and no process has it attached. 0 when nothing is left under the name,
// 17 when an attached segment is in the way, 13 when it is not trusted,
// or the system error.
int PatternRemoveStaleSegment(const char* name);
