// MIME content codings: base64, quoted-printable, uuencode and BinHex 4.0.
//
// Decoders read either a buffer or a range of a MimeSource through a bounded
// MimeCursor and write straight into the caller's buffer, never more than its
// capacity. Encoders fill an output buffer of fixed capacity and resume across
// calls (answer 32: write the output and call again).
#pragma once

#include "mime_source.h"
#include "vl_types.h"

// Code tables (value 64: not part of the alphabet).
const u8* MimeBase64DecodeTable();
const char* MimeBase64Alphabet();
const u8* MimeBinHexDecodeTable();
const char* MimeBinHexAlphabet();

// Value of a hexadecimal digit of either case; any other character gives 0.
u32 MimeHexDigit(u8 c);

// CRC-16 of BinHex (polynomial 0x1021, initial value 0, no reflection).
u16 MimeCrc16Step(u16 crc, u8 byte);
u16 MimeCrc16(const u8* data, u32 length, u16 crc = 0);

// ---------------------------------------------------------------------------
// Decoders. With a source they read [start, start + length) of it; without
// one they read length bytes of buffer from its first byte. *outCount is set
// to 0 first and counts the bytes written; nothing is written past
// outCapacity. They answer false when the source cannot be read.
bool MimeDecodeBase64(MimeSource* file, const u8* buffer, u32 start, u32 length, u8* out, u32 outCapacity,
                      u32* outCount);
bool MimeDecodeQp(MimeSource* file, const u8* buffer, u32 start, u32 length, u8* out, u32 outCapacity,
                  u32* outCount);
bool MimeDecodeUu(MimeSource* file, const u8* buffer, u32 start, u32 length, u8* out, u32 outCapacity,
                  u32* outCount);

// What the BinHex decoder learnt about the stream.
struct MimeBinHexInfo {
    bool headerComplete = false;  // the whole file header was decoded
    bool headerCrcOk = false;
    bool dataComplete = false;  // the data fork and its CRC were decoded
    bool dataCrcOk = false;
    bool rsrcComplete = false;  // the resource fork and its CRC were decoded
    bool rsrcCrcOk = false;
    u32 dataLength = 0;  // from the header
    u32 rsrcLength = 0;
    u8 nameLength = 0;
    u8 name[256] = {};  // not NUL-terminated beyond nameLength
};

// BinHex 4.0: everything before the first ':' is skipped, the text up to the
// next ':' is decoded and run-length expanded (c 0x90 n: n copies of c in all;
// 0x90 0x00: the byte 0x90). Without stripHeader the whole expanded stream is
// delivered. With stripHeader only the data fork is delivered; when the
// stream does not hold a whole header and data fork, the expanded stream
// (header included) is delivered instead and the answer is false. CRC results
// land in info; a bad CRC does not fail the decoding.
bool MimeDecodeBinHex(MimeSource* file, const u8* buffer, u32 start, u32 length, u8* out, u32 outCapacity,
                      u32* outCount, bool stripHeader, MimeBinHexInfo* info = nullptr);
// Decodes only as far as the file header; true when the whole header was read.
bool MimeReadBinHexHeader(MimeSource* file, const u8* buffer, u32 start, u32 length, MimeBinHexInfo* info);

// ---------------------------------------------------------------------------
// Encoders: (input, length, position in/out, output, capacity, output length
// out, state in/out). 22: input or output missing or a length 0; 12: capacity
// below the encoding's margin (78 base64 and quoted-printable, 66 uuencode and
// BinHex); 0: the input from the position on is encoded; 32: the output is
// full, call again with the same input, position and state. Each call clears
// the output first.
constexpr u32 MIME_B64_MARGIN = 78;
constexpr u32 MIME_QP_MARGIN = 78;
constexpr u32 MIME_UU_MARGIN = 66;
constexpr u32 MIME_BINHEX_MARGIN = 66;

// The column carries the output line's length from one call to the next.
u32 MimeEncodeBase64(const u8* input, u32 inputLength, u32* position, u8* out, u32 capacity, u32* outLength,
                     u32* column);
u32 MimeEncodeQp(const u8* input, u32 inputLength, u32* position, u8* out, u32 capacity, u32* outLength,
                 u32* column);
u32 MimeEncodeUu(const u8* input, u32 inputLength, u32* position, u8* out, u32 capacity, u32* outLength,
                 u32* column);

// "begin 644 <name>" CR LF (name made printable, cut to 255 bytes); answers
// the bytes written, 0 when it does not fit.
u32 MimeBuildUuBegin(const char* name, u8* out, u32 capacity);
// Closes a uuencoded stream: CR LF when the column is not 0, then a line of
// one grave accent and "end", each ended by CR LF. Answers the bytes written,
// 0 when it does not fit (9 bytes at most).
u32 MimeBuildUuEnd(u32 column, u8* out, u32 capacity);

// BinHex file header for a data fork of dataLength bytes, type "BINA",
// creator "mdos", empty resource fork, with its header CRC. Names longer than
// 63 bytes are cut to 63. 22: name or output missing, or capacity 0; 12:
// capacity below n + 22; else 0 with *written = n + 22.
u32 MimeBuildBinHexHeader(const char* name, u32 dataLength, u8* out, u32 capacity, u32* written = nullptr);

// State of a BinHex stream being written: the file header, run-length coding,
// the 6-bit leftover and the column all carry across calls.
struct MimeBinHexEncoder {
    u32 column = 0;
    u32 bits = 0;  // pending bits, nbits of them (low bits)
    u32 nbits = 0;
    u32 runByte = 0;
    u32 runLength = 0;  // 0: no pending run
    u16 crc = 0;        // CRC of the data fork so far
    u32 dataLeft = 0;   // data-fork bytes still announced by the header
    u32 headerLength = 0;
    u32 headerDone = 0;
    u8 header[64 + 22] = {};
    bool finished = false;
};

// Starts a stream: the header for name and dataLength is queued in front of
// the first data byte. column is the output column at the start (1 when the
// caller has already written the opening ':' on the line). 22 when name is
// missing, else 0.
u32 MimeBinHexEncoderBegin(MimeBinHexEncoder* state, const char* name, u32 dataLength, u32 column);
// Encodes data-fork bytes. Bytes beyond the announced data length are refused
// with 22.
u32 MimeEncodeBinHex(const u8* input, u32 inputLength, u32* position, u8* out, u32 capacity, u32* outLength,
                     MimeBinHexEncoder* state);
// Ends the stream: queued header (for an empty fork), data CRC, empty
// resource fork CRC, the last run and the leftover bits. The closing ':' is
// the caller's. 22 when data bytes announced by the header are missing; 32
// when the output cannot take the rest; else 0.
u32 MimeEncodeBinHexFinish(u8* out, u32 capacity, u32* outLength, MimeBinHexEncoder* state);
