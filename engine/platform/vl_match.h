// Case-insensitive wildcard match and byte searches.
#pragma once

#include "vl_types.h"

// Longest literal run that WildcardPrefix copies.
const u32 WILDCARD_PREFIX_MAX = 259;

// Whole-text, case-insensitive match of '*' and '?'. Each '*' binds to the
// first occurrence of the literal run after it and is never revisited:
// '*.txt' does not match 'a.txt.txt', and 'a*?' matches 'a'.
bool WildcardMatch(const char* pattern, const char* text);
// Copies the pattern's characters up to the first '*', '?' or NUL (at most
// WILDCARD_PREFIX_MAX) into out, which holds WILDCARD_PREFIX_MAX + 1 bytes,
// NUL-terminates it and answers its length.
u32 WildcardPrefix(const char* pattern, char* out);

// First position where count bytes of the value start inside the buffer;
// count 0 or 1 finds the first occurrence. Null when there is none.
const u8* FindByteRun(const void* buffer, u32 length, u8 byte, u32 count);
// First occurrence of the needle; null when it is longer than the buffer.
// An empty needle is found at the start.
const u8* FindBytes(const void* buffer, u32 length, const void* needle, u32 needleLength);
