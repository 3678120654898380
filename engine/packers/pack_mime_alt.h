// The other readings of a malformed message: where a mail is ambiguous or
// broken in a way that mail clients read differently from the strict
// reading, the attachments those clients would show are found here as
// well, so that they are scanned too.
//
// The lenient reader makes two passes over the message's lines (through a
// bounded MimeCursor, never mapping the whole message): the first collects
// candidate boundaries from every header line that looks like a content
// type, with every form a client might take its parameter in; the second
// splits the body at every line that begins with a candidate and reads each
// piece's header block leniently. A multipart whose boundary matches no line
// is searched for runs of base64 lines, uuencoded, BinHex and yEnc blocks.
//
// Each reading is a range of the message and a way to decode it; the
// listing (pack_mime_list.cpp) decodes it, drops what an earlier member
// already gave, and announces the rest as scan-only members.
#pragma once

#include <string>
#include <vector>

#include "mime_header.h"
#include "vl_types.h"

// Candidate boundaries taken per message.
constexpr u32 MIME_ALT_MAX_BOUNDARIES = 8;
// Readings of one part.
constexpr u32 MIME_ALT_MAX_READINGS = 4;
// Readings of one message.
constexpr u32 MIME_ALT_MAX_MEMBERS = 1024;
// A line of a base64 run holds at least this many alphabet characters...
constexpr u32 MIME_ALT_B64_LINE_MIN = 60;
// ... and a run holds at least this many such lines.
constexpr u32 MIME_ALT_B64_RUN_MIN = 4;
// A header line is read up to this many bytes; the rest is skipped.
constexpr u32 MIME_ALT_HEADER_LINE_MAX = 0x10000;
// A reading that expands (gzip inside base64, BinHex run-length coding) is
// decoded to at most this many bytes.
constexpr u32 MIME_ALT_DECODED_MAX = 64u << 20;

// How a reading is decoded.
enum MimeAltMode : u32 {
    MIME_ALT_RAW = 0,          // the bytes as they are
    MIME_ALT_B64 = 1,          // base64, '=' and other characters skipped (the strict decoder)
    MIME_ALT_B64_STOP = 2,     // base64 that ends at the first padding
    MIME_ALT_B64_RESTART = 3,  // base64 that starts a new quad after each padding
    MIME_ALT_B64_LINES = 4,    // base64 line by line, incomplete quads and junk lines dropped
    MIME_ALT_QP = 5,
    MIME_ALT_UU = 6,
    MIME_ALT_BINHEX = 7,
    MIME_ALT_YENC = 8,
    MIME_ALT_GZIP64 = 9,  // base64 of a gzip stream
};

struct MimeAltMember {
    u32 partStart = 0;
    u32 rangeEnd = 0;
    u32 dataStart = 0;
    u32 dataLength = 0;
    u32 mode = MIME_ALT_RAW;
    std::string fileName;  // empty: unnamed
    // Bytes put in front of the decoded data: an encoded multipart gets its
    // own content type back, so that its parts can be read.
    std::string prefix;
};

struct MimeAltResult {
    std::vector<MimeAltMember> members;
    bool capped = false;  // a cap of the message was met; some readings were left out
};

// Reads the message leniently. 0, 12 for lack of memory, or the read error.
u32 MimeAltRead(MimeSource* src, MimeAltResult* result);

// Decodes a reading into out (cleared first), at most capacity bytes plus
// the prefix. 0, 12, or the read error.
u32 MimeAltDecode(MimeSource* src, const MimeAltMember& member, std::vector<u8>* out);

// The transfer-encoding value as clients take it, in MIME_ALT_* modes (at most
// MIME_ALT_MAX_READINGS, in order): escapes, quotes and blanks dropped,
// truncated and aliased names recognised; an unknown value gives the raw
// bytes and a base64 attempt. Answers the count.
u32 MimeAltEncodingModes(const u8* value, u32 length, u32* modes);
