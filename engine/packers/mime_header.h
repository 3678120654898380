// MIME header layer: the reading of one header block with unfolding, and the
// parsing of the header values the MIME unpacker needs (content type,
// transfer encoding, disposition, file name, boundary, RFC 2047 and RFC 2231
// forms), over the bounded reader of mime_source.h.
//
// Everything works on byte buffers with explicit lengths. Offsets inside a
// message are u32: the unpacker does not take objects of 4 GiB or more.
#pragma once

#include <string>

#include "mime_source.h"
#include "vl_str.h"
#include "vl_types.h"

// Transfer-encoding codes of a part.
enum : u32 {
    MIME_ENC_NONE = 0,  // 7bit, 8bit, binary, or no Content-Transfer-Encoding line
    MIME_ENC_BASE64 = 1,
    MIME_ENC_QP = 2,          // quoted-printable
    MIME_ENC_UU = 3,          // x-uuencode, uue, or a uuencoded block of a plain body
    MIME_ENC_BINHEX = 4,      // BinHex 4.0 (content type, or a block of a plain body)
    MIME_ENC_UNKNOWN = 4096,  // any other transfer-encoding value
};

// An over-long header line is read for this many bytes (the pieces behind
// are skipped); only its first MIME_LINE_MAX bytes count toward the block.
constexpr u32 MIME_HEADER_LINE_KEEP = 2 * MIME_LINE_MAX;
// A header block ends (as over-long) once its lines exceed this many bytes.
constexpr u32 MIME_HEADER_BLOCK_MAX = 0x40000;

// Upper-cases a NUL-terminated string in place (ASCII letters only). Inline so
// that other engine sources may share it without a second definition.
inline void StrUpper(char* s)
{
    if (!s)
        return;
    for (; *s; ++s)
        if (*s >= 'a' && *s <= 'z')
            *s = static_cast<char>(*s - 'a' + 'A');
}

// Names handed to callers (member names end up in log lines and callbacks):
// every byte below 0x20 and 0x7F becomes '.'.
void MimeNameToPrintable(std::string* name);

// ---------------------------------------------------------------------------
// Header record and header block.

struct MimePartInfo {
    u8 attachment = 0;            // Content-Disposition attachment, or a BinHex content type
    bool hasContentType = false;  // a content-type text was taken (it may be empty)
    CStr contentType;             // first Content-Type value of the block, up to its first ';'
    CStr fileName;                // empty: none
    u32 encoding = MIME_ENC_NONE;
    CStr boundary;  // "--" + value; empty: none
    bool hasPending = false;
    std::string pending;  // the header line being unfolded, breaks included
    // Set when the block holds a form that mail clients read in more than
    // one way (a second content type or encoding, an odd parameter or
    // encoding name, a header name that only a lenient reader takes, a
    // junk or blank-only line): the listing then adds the other readings.
    bool oddities = false;
    u32 encodingLines = 0;  // Content-Transfer-Encoding lines seen

    void Reset();
};

enum MimeHeaderEnd : u32 {
    MIME_HDR_BLANK = 0,   // the block's terminating line was read
    MIME_HDR_EOM = 1,     // the message ended inside the block
    MIME_HDR_LIMIT = 2,   // more than MIME_HEADER_BLOCK_MAX bytes of header lines
    MIME_HDR_FAILED = 3,  // no memory, or the message could not be read
};

// Reads one header block from the cursor into info (which the caller reset).
// Answers 0, 12 for lack of memory, or the read error; *how says how it ended.
// The pending header line is completed at every end of the block.
// With atBody, a line after the first that cannot be a header line (no name and colon, no
// leading blank, not "From ") also ends the block and is left unread: mail
// readers take it as the first body line, so the part's data starts there.
u32 MimeReadHeaderBlock(MimeCursor* cursor, MimePartInfo* info, MimeHeaderEnd* how, bool atBody = false);

// Unfolding: a line beginning with a space or tab (and a piece of a cut line)
// continues the pending header line; any other line completes it and becomes
// pending. Answers 0 or 12.
u32 MimeUnfoldHeader(const MimeLine& line, MimePartInfo* info);
// Completes the pending header line, if any. Answers 0 or 12.
u32 MimeFlushPendingHeader(MimePartInfo* info);
// Handles one complete header line (continuations and breaks included).
u32 MimeParseHeaderLine(const u8* start, const u8* end, MimePartInfo* info);

// Removes comments, CR and LF and the folding character after each break, in
// place; *length is updated.
void MimeCleanHeaderValue(u8* text, u32* length);

enum : u32 {
    MIME_HK_OTHER = 0,
    MIME_HK_CONTENT_TYPE = 1,
    MIME_HK_TRANSFER_ENCODING = 2,
    MIME_HK_DISPOSITION = 3,
};
u32 MimeClassifyHeader(const u8* text, u32 length);

// Each over a cleaned header line (its name included); answers 0 or 12.
u32 MimeParseTransferEncoding(const u8* text, u32 length, MimePartInfo* info);
u32 MimeParseContentType(const u8* text, u32 length, MimePartInfo* info);
u32 MimeParseDisposition(const u8* text, u32 length, MimePartInfo* info);
u32 MimeParseBoundary(const u8* text, u32 length, MimePartInfo* info);

// The value of the parameter named attr (ASCII case-insensitive, matched as a
// whole attribute) in the parameter list params (the text after a header
// value's first ';'). Quoted values are unescaped; RFC 2231 forms (attr*,
// attr*0, attr*0*, ...) are joined and %XX-decoded when no plain attr= is
// present. rfc2231 reports which form was used. False when absent.
bool MimeReadParamValue(const u8* params, u32 length, const char* attr, std::string* value,
                        bool* rfc2231 = nullptr);

// True when the content-type text's media type is "multipart".
bool MimeIsMultipartType(const CStr& contentType);

// RFC 2047: replaces each encoded word (=?charset?Q?...?= or ?B?) by its
// decoded bytes. False when the result cannot be allocated.
bool MimeDecodeEncodedWords(const u8* text, u32 length, std::string* result);
