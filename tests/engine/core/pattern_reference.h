// A frozen copy of the pattern matchers, for tests and benchmarks only: the
// exact matcher of set 2, the backtracking matcher of set 1 and the order
// of the whole test over one buffer (set 2 first, then set 1), as they
// stood before the engine's scan was rewritten for speed. It reads the
// automata that a CVirusTestAC built or attached, through its public
// roots and contexts, so any engine scan can be compared with it on the
// same arena. It is never linked into the engine.
#pragma once

#include "pattern_ac.h"
#include "vl_types.h"

namespace pattern_reference {

// The accept rule of a requested kind for a pattern's kind mask.
bool Accept(u8 requested, u8 mask);

// Set 2: true at the first accepted pattern; *index is its pattern index.
bool ScanSet2(const CVirusTestAC& ac, const u8* buffer, u32 length, u8 kind, u16* index);

// Set 1: true when an accepted pattern was found; *index is then the last
// one accepted.
bool ScanSet1(const CVirusTestAC& ac, const u8* buffer, u32 length, u8 kind, u16* index);

// The whole test of one buffer: set 2 over all of it, then set 1. *inSet2
// tells which set answered.
bool Test(const CVirusTestAC& ac, const u8* buffer, u32 length, u8 kind, u16* index, u8* inSet2);

}  // namespace pattern_reference
