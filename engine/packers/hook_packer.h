// The hook unpacker, present only in engines built with VL_TEST_HOOKS: it
// reads the small containers that tests/fixtures/make.py writes, whose
// members can announce sizes they do not hold, fail or throw, so the scan
// driver's error paths can be driven through the real engine. Release
// engines compile this file to nothing.
#pragma once

#include "packer.h"

#ifdef VL_TEST_HOOKS

// The slots the hook unpacker fills: an archive of many members, and a
// single-stream "packed program" whose one member is its unpacked image.
enum : u32 {
    HOOK_PACKER_BIT_ARCHIVE = 1,
    HOOK_PACKER_BIT_PACKED = 15,
};

// The hook unpacker for one of the two bits, or null.
CCommonPacker* HookPackerCreate(u32 bit);

#endif
