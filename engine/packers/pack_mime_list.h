// The MIME unpacker's listing and extraction, over the bytes of a message
// (a MimeSource): recognition, the stack of open multipart levels, the member
// iterator for plain, single-part and multipart messages with their
// uuencoded and BinHex blocks, and the decoding of one member.
//
// The unpacker class (pack_mime.h) wraps these for the unpacker interface;
// the rewriting of messages lives in pack_mime_rewrite.h.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "generic_file.h"
#include "mime_codec.h"
#include "mime_header.h"
#include "pack_mime_alt.h"
#include "vl_str.h"
#include "vl_types.h"

// Recognition reads at most this many bytes, this many lines, and gives up
// at a line longer than MIME_IDENTIFY_LINE_MAX.
constexpr u32 MIME_IDENTIFY_BYTES = 10240;
constexpr u32 MIME_IDENTIFY_LINES = 31;
constexpr u32 MIME_IDENTIFY_LINE_MAX = 1024;
// Boundary bytes pushed over a whole message (each push costs twice the
// boundary length plus 18).
constexpr u64 MIME_BOUNDARY_BUDGET = 0xE1C000;
// Lines the quoted-message test examines after the body start.
constexpr u32 MIME_QUOTED_LINES = 102;
// Encoded bytes after a BinHex banner decoded to find the file name.
constexpr u32 MIME_BINHEX_NAME_PROBE = 512;

// Members of the other readings that decode to fewer bytes are not listed.
constexpr u32 MIME_OTHER_MIN_BYTES = 8;

// Start of the BinHex banner line. Encoders write different endings
// ("... with BinHex 4.0)", "...; you knew that already.)"), so only the
// common beginning counts.
constexpr char MIME_BINHEX_BANNER[] = "(This file must be converted";
constexpr u32 MIME_BINHEX_BANNER_LENGTH = sizeof(MIME_BINHEX_BANNER) - 1;

enum MimeRecognition : u32 {
    MIME_RECOGNIZED_NONE = 0,
    MIME_RECOGNIZED_HEADER = 1,  // a known header line among the first lines
    MIME_RECOGNIZED_BLOCK = 2,   // no header, but a uuencoded or BinHex block
};

// Recognition over the first bytes of an object (head, up to
// MIME_IDENTIFY_BYTES of them). Objects that start like a tar header, a
// ZIP, RAR, gzip, bzip2 or ARJ archive, or whose first line holds a NUL, are
// left to their own unpackers.
u32 MimeRecognize(const u8* head, u32 length);

// The text after "begin" and its separator: when the first word is a mode
// (only '0' to '8', or empty) and not the whole rest, it is skipped with one
// separator. *nameOffset receives where the name begins; answers its length.
u32 MimeCheckUuBegin(const u8* text, u32 length, u32* nameOffset);
// A line that starts a uuencoded block: "begin", a space, tab or NUL, and
// more than 5 bytes in all.
bool MimeIsUuBeginLine(const u8* text, u32 length);
bool MimeIsBinHexBanner(const u8* text, u32 length);

// The stack of open multipart levels. Lines are matched against every open
// level, innermost first, through an index of the boundaries, so a deep
// stack costs no more per line than a flat one.
class MimeBoundaryStack {
public:
    MimeBoundaryStack() = default;
    MimeBoundaryStack(const MimeBoundaryStack&) = delete;
    MimeBoundaryStack& operator=(const MimeBoundaryStack&) = delete;

    // 0; 42056 when the budget is spent; 12 when memory runs out.
    u32 Push(const u8* boundary, u32 length);
    // Keeps the lowest count levels.
    void PopTo(u32 count);
    u32 Count() const { return static_cast<u32>(m_entries.size()); }
    u64 Used() const { return m_used; }
    // The innermost level whose opening line (boundary, then only spaces and
    // tabs) or closing line (boundary, "--", then only spaces and tabs) this
    // is; the opening form is tested first. False when none.
    bool Match(const u8* line, u32 length, u32* level, bool* closing) const;
    // True when the line begins with one of the innermost levels' boundaries
    // but is not a delimiter line: clients take it for one.
    bool PrefixMatch(const u8* line, u32 length) const;

private:
    struct Entry {
        std::string text;  // the boundary followed by "--"
        u32 length = 0;    // of the boundary
        u32 closeLength = 0;
    };
    std::deque<Entry> m_entries;
    // Key (a boundary without trailing blanks, or its closing form) ->
    // codes (level * 2 + closing), in push order.
    std::unordered_map<std::string_view, std::vector<u32>> m_index;
    u64 m_used = 0;
};

// A message's bytes read through a file object's window: seek, take the
// window pointer, and report what the window holds from there.
class MimeFileSource final : public MimeSource {
public:
    explicit MimeFileSource(CGenericFile* file) : m_file(file) {}
    const u8* View(u32 offset, u32 want, u32* got) override;
    u32 GetSize() const override { return m_size; }
    u32 GetLastError() const override { return m_error; }
    void SetSize(u32 size) { m_size = size; }

private:
    CGenericFile* m_file;
    u32 m_size = 0;
    u32 m_error = 0;
};

// What the listing knows about the member that Next announced last.
struct MimeMember {
    u32 partStart = 0;  // where its removable range begins
    u32 rangeEnd = 0;   // where it ends
    u32 dataStart = 0;
    u32 dataLength = 0;  // encoded bytes
    u32 size = 0;        // announced size
    u32 encoding = MIME_ENC_UNKNOWN;
    bool block = false;          // a uuencoded or BinHex block of a text body
    bool generatedName = false;  // named "PartNo_<n>"
    bool scanOnly = false;       // only another reading of a malformed message gives it: never removed
    std::string fileName;        // the name the message gives it, or empty
};

// The state of one open message.
class CContextMime {
public:
    explicit CContextMime(MimeSource* source);
    // Over a file object's window; the file's size must be below 4 GiB.
    explicit CContextMime(CGenericFile* file);
    CContextMime(const CContextMime&) = delete;
    CContextMime& operator=(const CContextMime&) = delete;

    // Reads the message's header block and sets the type. A message
    // recognised only by a block is plain from its first byte. 0, 12, or the
    // read error.
    u32 ParseHeaders(u32 recognition);
    // 0 with the next member; 202 when there is none; 42056 when a limit of
    // the message is met (the list then ends); 12 when memory runs out.
    u32 NextPart(CStr& name, CStr& secondName, u32* size);
    // Decodes the current member into out (capacity bytes); *written gets the
    // decoded length. 0, or the read error.
    u32 DecodePart(u8* out, u32 capacity, u32* written);

    const MimeMember& Current() const { return m_member; }
    // Whether the message showed a form that clients read otherwise, so
    // that the other readings are listed after the strict one.
    bool OtherReadings() const { return m_trigger; }
    MimeSource& Source() { return *m_src; }
    u32 GetSize() const { return m_size; }
    u32 GetType() const { return m_type; }
    bool AtEnd() const { return m_end; }

    // Unpacker bookkeeping.
    CGenericFile* file = nullptr;
    bool mapped = false;  // Open mapped the file and Close unmaps it
    CContextMime* nextOpen = nullptr;

private:
    MimeFileSource m_fileSource;
    u32 Fail(u32 code);
    u32 ReadError() const;
    // Moves past the next opening line of an open level (setting the next
    // part start) or to the end; closing lines on the way pop their levels.
    u32 FindBoundaryLine();
    u32 NextMultipart();
    u32 QuotedMessage(bool* found);
    // The next uuencoded or BinHex block that the cursor reaches.
    bool ScanPlainBody(MimeCursor* cursor);
    u32 Announce(CStr& name, CStr& secondName, u32* size, u32 nameOffset);
    void StartBlockScan(u32 begin, u32 end);
    u32 TerminatorBreak(u32 dataStart);
    u32 NextStrict(CStr& name, CStr& secondName, u32* size);
    // The members of the other readings that no earlier member gave.
    u32 NextOther(CStr& name, CStr& secondName, u32* size);
    u32 StartOther();
    u32 DecodeMember(const MimeMember& m, u8* out, u32 capacity, u32* written);
    // Notes a form that clients read otherwise behind the outermost
    // closing line, or base64 padding with data behind it in [begin, end).
    void CheckEpilogue();
    void CheckPadding(u32 begin, u32 end);

    MimeSource* m_src;
    u32 m_size;
    MimeCursor m_cur;  // the reading position
    MimeCursor m_aux;  // block search inside one text part
    bool m_auxActive = false;
    MimePartInfo m_info;
    MimeBoundaryStack m_stack;
    u32 m_type = 0;  // 1 plain, 2 single part, 3 multipart
    bool m_end = false;
    bool m_bodyDone = false;
    u32 m_pending = 0;  // a limit met in Open, for the first Next
    u32 m_bodyStart = 0;
    u32 m_nextPartStart = 0;
    u32 m_partCounter = 0;
    MimeMember m_member;

    // The other readings: set off by a form that clients read otherwise,
    // they start where the strict listing ends.
    bool m_trigger = false;
    bool m_otherStarted = false;
    bool m_otherRead = false;
    bool m_otherCapNoted = false;
    MimeAltResult m_other;
    size_t m_otherNext = 0;
    std::vector<u8> m_otherData;  // the decoded bytes of the current other member
    // Where the members of the strict listing lie and how they decode.
    struct StrictMember {
        u32 dataStart;
        u32 dataLength;
        u32 size;
        u32 encoding;
    };
    std::vector<StrictMember> m_strict;
    std::vector<u64> m_seen;  // digests of the decoded contents listed
};

// Recognition of a file object from its first MIME_IDENTIFY_BYTES bytes; the
// object is mapped for the test when it is not mapped (and unmapped after).
// *error receives the file's error when it cannot be mapped or positioned
// (the answer is then MIME_RECOGNIZED_NONE); objects of 4 GiB or more are
// not messages.
u32 MimeRecognizeFile(CGenericFile* file, u32* error);

// A context over a file object, mapped here when it is not mapped yet (the
// context then unmaps it when it is closed). 0; 22 for objects of 4 GiB or
// more; 12; the file's error when it cannot be mapped; the header block's
// error.
u32 MimeOpenContext(CGenericFile* file, CContextMime** context);
// Unmaps the file when the context mapped it, and deletes the context.
void MimeCloseContext(CContextMime* context);
