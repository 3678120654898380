// The node words of the pattern automata (pattern_ac.h describes the
// layout), shared by the builders (pattern_ac_build.cpp), the matchers
// (pattern_ac_scan.cpp) and the prefilter (pattern_ac_filter.cpp). Only
// those files include it.
#pragma once

#include <stdint.h>

#include "pattern_ac.h"

static_assert(sizeof(void*) == 4, "arena words hold addresses in 32 bits");

namespace ac_nodes {

inline u32 Addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
inline u32* Ptr(u32 a) { return reinterpret_cast<u32*>(static_cast<uintptr_t>(a)); }
inline const u32* CPtr(u32 a) { return reinterpret_cast<const u32*>(static_cast<uintptr_t>(a)); }

inline u32 Count(const u32* n) { return n[0] & 0xFFu; }
inline u32 Depth(const u32* n) { return (n[0] >> 8) & 0xFFu; }
inline u16 Index(const u32* n) { return static_cast<u16>(n[0] >> 16); }
inline u32 Word0(u32 count, u32 depth, u32 index)
{
    return (count & 0xFFu) | ((depth & 0xFFu) << 8) | (index << 16);
}
inline void SetCount(u32* n, u32 count) { n[0] = (n[0] & ~0xFFu) | (count & 0xFFu); }
inline void SetDepth(u32* n, u32 depth) { n[0] = (n[0] & ~0xFF00u) | ((depth & 0xFFu) << 8); }
inline void SetIndex(u32* n, u32 index) { n[0] = (n[0] & 0xFFFFu) | (index << 16); }

inline u32 ChildWord(u32 label, u32 offset) { return (label << 24) | (offset & 0xFFFFFFu); }

}  // namespace ac_nodes
