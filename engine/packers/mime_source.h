// The bytes of a MIME message: where they come from (MimeSource), byte
// routines over length-bounded buffers, the line reader, and the bounded
// cursor that the header reader and the content decoders both read through.
//
// Everything works on byte buffers with explicit lengths. Offsets inside a
// message are u32: the unpacker does not take objects of 4 GiB or more.
#pragma once

#include "vl_types.h"

// A line is cut after this many bytes; the rest is read as a continuation piece.
constexpr u32 MIME_LINE_MAX = 0x10000;
// A reader re-positions its view once it has moved this far since the last one.
constexpr u32 MIME_REPOSITION = 0x10000E;

// ---------------------------------------------------------------------------
// Byte routines over length-bounded buffers. None of them allocates.

// Length of the leading run of bytes that are in set (NUL always counts as in it).
u32 MemSpan(const u8* buf, const char* set, u32 len);
// Length of the leading run of bytes outside set; with nulStops a NUL ends it too.
u32 MemCSpan(const u8* buf, const char* set, u32 len, bool nulStops);
const u8* MemChr(const u8* buf, u8 c, u32 len);
const u8* MemFind(const u8* buf, u32 len, const u8* needle, u32 needleLen);
bool MemEqual(const u8* a, u32 aLen, const u8* b, u32 bLen);
void MemNulToDot(u8* buf, u32 len);
// First place where text occurs in buf, ASCII letters compared without regard
// to case; compares in place.
const u8* MemFindNoCase(const u8* buf, const char* text, u32 len);
// True when buf begins with text (ASCII case-insensitive) and is at least as long.
bool MemStartsNoCase(const u8* buf, u32 len, const char* text);

// ---------------------------------------------------------------------------
// Line reading.

// Reads the next line of [*cursor, *cursor + *remaining) and consumes it with
// its break (CR LF and LF CR are one break, a lone CR or LF one). A line of more
// than MIME_LINE_MAX bytes is cut there and its break is left for the next
// call (*cut set). Answers true, instead of a line, when nothing remained or
// the line was empty and nothing remains after it.
bool MimeReadLine(const u8** cursor, u32* remaining, const u8** line, u32* length, u32* breakLength = nullptr,
                  bool* cut = nullptr);

// Where the bytes of a message come from. A memory view now; the scan object's
// file window plugs in the same way (seek, take the window pointer, report
// what the window holds from there). View answers a pointer to the bytes at
// offset with *got set to how many follow contiguously, or null on a read
// failure (GetLastError says why). It may give fewer than want, but never
// fewer than min(MimeCursor::kMaxPeek, size - offset); more means fewer
// re-positionings.
class MimeSource {
public:
    virtual const u8* View(u32 offset, u32 want, u32* got) = 0;
    virtual u32 GetSize() const = 0;
    virtual u32 GetLastError() const = 0;

protected:
    ~MimeSource() = default;
};

class MimeMemorySource final : public MimeSource {
public:
    MimeMemorySource(const u8* data, u32 size) : m_data(data), m_size(data ? size : 0) {}
    const u8* View(u32 offset, u32 want, u32* got) override;
    u32 GetSize() const override { return m_size; }
    u32 GetLastError() const override { return 0; }

private:
    const u8* m_data;
    u32 m_size;
};

// One line as the cursor gives it.
struct MimeLine {
    u32 offset = 0;            // message offset of the first byte
    const u8* text = nullptr;  // valid until the cursor moves its view again
    u32 length = 0;            // bytes before the break
    u32 breakLength = 0;       // 0, 1 or 2
    bool piece = false;        // the rest of a line that was cut: never a boundary, block start or header start
    bool cut = false;          // this line was cut; the next line is a piece
};

// A bounded reader over [begin, end) of a source. It never reads at or past
// end, and re-positions its view once it has moved more than MIME_REPOSITION
// bytes since the last positioning, so a whole message is never mapped.
class MimeCursor {
public:
    // Largest run Peek guarantees in one piece.
    static constexpr u32 kMaxPeek = MIME_LINE_MAX + 16;

    MimeCursor(MimeSource* src, u32 begin, u32 end);

    u32 Offset() const { return m_pos; }
    u32 End() const { return m_end; }
    u32 Remaining() const { return m_end - m_pos; }
    // Moves to offset (clamped to the range); the piece state is forgotten.
    void Seek(u32 offset);
    // Up to want (at most kMaxPeek) contiguous bytes from the offset, fewer only
    // at the end. Null with *got 0 at the end or on a read failure (Error()).
    const u8* Peek(u32 want, u32* got);
    void Skip(u32 n);
    // Forgets the view, so that the next read takes a fresh one: another
    // reader of the same file may have moved its window since.
    void Invalidate()
    {
        m_view = nullptr;
        m_viewLen = 0;
    }
    // The next line; false at the end (or on a read failure: Error() != 0).
    bool ReadLine(MimeLine* line);
    u32 Error() const { return m_error; }

private:
    MimeSource* m_src;
    u32 m_pos;
    u32 m_end;
    const u8* m_view = nullptr;
    u32 m_viewBase = 0;
    u32 m_viewLen = 0;
    u32 m_error = 0;
    bool m_afterCut = false;
};
