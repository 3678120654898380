// Fixed-width integer names used throughout the engine, and the export marker.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;

// The engine is built for i386 only: handles, tables and the code carried in
// the database store addresses in 32-bit words.
static_assert(sizeof(void*) == 4, "the engine is built for 32-bit x86 (-m32)");

// Marks a function that the shared object exports; everything else is hidden.
#define VL_EXPORT extern "C" __attribute__((visibility("default")))
