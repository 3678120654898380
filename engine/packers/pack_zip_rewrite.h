// Limits of the ZIP member operations (pack_zip_rewrite.cpp).
#pragma once

#include "vl_types.h"

// Member names longer than this are refused (22).
const u32 ZIP_MAX_MEMBER_NAME = 32751;
