// Rewriting messages in place: the record of a removed part, moving the
// bytes behind a range, and writing a replacement in the removed part's own
// encoding into the room it left.
#pragma once

#include <string>
#include <vector>

#include "generic_file.h"
#include "pack_mime_list.h"
#include "vl_types.h"

// Bytes moved or read from a source at a time (a multiple of 3 and of 45, so
// every full chunk ends on a base64 group and a full uuencoded line).
constexpr u32 MIME_MOVE_CHUNK = 0x10000E;
// Output buffer of the encoders.
constexpr u32 MIME_ENCODE_OUTPUT = 10000;

// What a removal keeps for the replacement that follows it.
struct MimeSavedPart {
    bool held = false;       // a removal filled the record
    std::vector<u8> header;  // the removed range's bytes before its data
    u32 position = 0;        // where the removed range began
    u32 encoding = MIME_ENC_UNKNOWN;
    bool block = false;  // a block whose "begin" or banner line is in the header
    std::string name;    // the name the message gave the part, or empty
    bool hold = false;   // set while the removal closes its own context

    // Drops the record (the hold flag stays as it is).
    void Empty();
};

// Reads exactly count bytes at offset; 0, or the file's error (5 when it has none).
u32 MimeReadAt(CGenericFile* file, u64 offset, u8* buffer, u32 count);
u32 MimeWriteAt(CGenericFile* file, u64 offset, const u8* buffer, u32 count);

// Moves [from, end) to `to`, front to back when moving down and back to
// front when moving up, in chunks of at most MIME_MOVE_CHUNK through buffer.
u32 MimeMoveBytes(CGenericFile* file, u64 from, u64 end, u64 to, u8* buffer);

// Opens the file at path for writing (no create, alternative mode) and cuts
// it at length. 0 or the error.
u32 MimeCutFile(const CStr& path, u64 length);

// Writes source, encoded like the saved part and behind its saved header
// bytes, at the saved position of the message at messagePath, moving the
// rest of the message behind it. The room is sized by a counting pass of the
// same encoder and made by real writes; a failure while making it cuts the
// message back to its old length. 0, 13 (the message is not open in the
// alternative mode), 22 (the record is empty, or the message would reach
// 4 GiB), 12, or the error of the object concerned.
u32 MimeInsertPart(const char* messagePath, CGenericFile* source, const MimeSavedPart& saved);
