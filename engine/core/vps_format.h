// Constants of the "400.vps" file format that the database reader, the
// pattern automaton and the database compiler must agree on.
#pragma once

#include <stdint.h>

// Header of the file (kept byte for byte; the body follows as one zlib stream).
enum : uint32_t {
    VPS_HEADER_SIZE = 652,
    VPS_OFF_SIZE_HINT = 236,  // pattern-automaton size hint
    VPS_OFF_LABEL = 241,      // NUL-terminated version label
    VPS_LABEL_MAX = 10,       // characters, so its NUL lies before word 252
    VPS_OFF_INFO = 252,       // information word
    VPS_OFF_VERSION = 256,    // database version
    VPS_OFF_BODY_SIZE = 388,  // S, the expanded body's length
    VPS_OFF_DIRECTORY = 396,  // 11 x {offset from the image start, size}
    VPS_SECTION_COUNT = 11,
    VPS_IMAGE_SLACK = 1024,  // the expanded image is S + 1024 bytes
    // Largest S a reader accepts: the expanded image is allocated before the
    // body is known to expand, so S must not ask for arbitrary memory.
    VPS_MAX_BODY_SIZE = 64u * 1024 * 1024,
};

// Every stored pattern byte is (byte + VPS_PATTERN_SHIFT) & 0xFF.
enum : uint8_t { VPS_PATTERN_SHIFT = 0x3B };
// In set 1, this unshifted byte at index 2 or later matches any byte.
enum : uint8_t { VPS_WILDCARD_LABEL = 0xDD };

// Pattern automaton arena limits.
enum : uint32_t {
    VPS_AC_HEADER = 2104,           // arena header; first node after it
    VPS_AC_DENSE_NODE = 1032,       // root copy / dense node
    VPS_AC_POOL1 = 3145728,         // private build pool of automaton 1
    VPS_AC_POOL2 = 9437184,         // private build pool of automaton 2
    VPS_AC_POOL2_SPARSE = 72,       // first allocation of a sparse pool node
    VPS_AC_ARENA_LIMIT = 16777216,  // 24-bit child offsets
};

// Section layout sizes.
enum : uint32_t {
    VPS_FILETYPE_ENTRY = 44,
    VPS_MODULE_ENTRY = 72,
    VPS_MODULE_NAME = 64,
    VPS_DATAFILE_NAME = 520,
    VPS_POLY_TABLE_B = 368,  // offset of table B in section 1
    VPS_POLY_MAX_A = 15,
    VPS_POLY_ENTRY = 24,
};
