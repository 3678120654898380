// vlfilesScanReal, the engine's main scanning export, and the grammar of its
// target text: a path, a path with a resume point ("?"), the "*AREA{..}"
// form and the special "*" names.
#pragma once

#include <vector>

#include "vl_errors.h"
#include "vl_str.h"
#include "vl_types.h"

// A target text taken apart.
struct ScanTarget {
    CStr target;           // what is scanned
    CStr resume;           // the directory to resume in; empty for none
    bool area = false;     // the "*AREA" form
    bool includeA = true;  // type list A includes (else excludes)
    bool includeB = true;
    CStr listA;  // type lists A and B (fields 3 and 4)
    CStr listB;
    // The text named an existing path as given: scanned exactly so, with
    // no quotes, resume point or "*" name read into it.
    bool literal = false;
};

// Parses the target text. 0, or 22 for an "*AREA" text without four
// brace-enclosed fields (or with a "}" before its "{").
int ParseScanTarget(const char* text, ScanTarget* out);

// The target's object names; testSize is 0 on every path that answers 0.
// A literal target is always taken as a path. 38 for "*MEMORY" and
// "*MEMORY-SHORT".
int ExpandScanTarget(std::vector<CStr>& list, const CStr& target, u32* testSize, bool literal = false);

// Scans the target with the handle; context goes to every callback of the
// call, descend non-zero lets the walk enter subdirectories.
VL_EXPORT VlErrorCode vlfilesScanReal(void* handle, const char* target, void* context, u8 descend);
