// Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
#pragma once

#include "vl_types.h"

// The 64 characters in the order of their values. The engine's base64
// encoders and decoders (these and the MIME codec's) all read this one.
static constexpr char VL_BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof(VL_BASE64_ALPHABET) == 65, "64 characters and the NUL");

// 22 for null data, length 0, a null output, a null or zero *outSize. When
// *outSize is greater than the text's length the text and its NUL are
// written and the answer is 0; otherwise nothing is written and the answer
// is 12. *outSize receives the text's length (NUL not counted) either way.
int Base64Encode(const void* data, u32 length, char* out, u32* outSize);

// Reads up to the NUL or the first '='; characters outside the alphabet are
// skipped. A partial final group is 22 (after '=', groups of 2 and 3
// characters give 1 and 2 bytes). The decoded bytes are written when
// *outSize is at least their number (else 12); *outSize receives their
// number in every case.
int Base64Decode(const char* text, void* out, u32* outSize);
