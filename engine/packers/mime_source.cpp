/*
 * Searches and compares length-bounded buffers, splits bytes into lines and hands them out through
 * a cursor over a MimeSource. MimeCursor::ReadLine asks Peek for a run long enough for one line
 * with its break, and MimeReadLine finds that break with FirstBreak. Peek serves reads from the
 * view it holds and asks the source for a new one when that view no longer covers the position.
 * Between calls the cursor keeps its position, the view, a read error and whether the last line
 * was cut.
 */
#include "mime_source.h"

#include <emmintrin.h>

#include <cstring>

#include "vl_errors.h"

namespace {

inline u8 LowerAscii(u8 c) { return (c >= 'A' && c <= 'Z') ? static_cast<u8>(c + 32) : c; }

inline bool IsBreak(u8 c) { return c == '\r' || c == '\n'; }

// The offset of the first CR or LF in p[0, n), or n: sixteen bytes at a
// time (every processor this runs on has SSE2), the rest one by one.
__attribute__((target("sse2"))) u32 FirstBreak(const u8* p, u32 n)
{
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    u32 i = 0;
    // A load takes sixteen bytes, so the loop ends while fewer are left and nothing at or past p +
    // n is touched.
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
        // Bit k of the mask stands for byte i + k, so the lowest set bit is the earliest break of
        // the block.
        if (m != 0)
            return i + static_cast<u32>(__builtin_ctz(static_cast<unsigned>(m)));
    }
    while (i < n && !IsBreak(p[i]))
        ++i;
    return i;
}

bool InSet(const char* set, u8 c)
{
    for (const char* s = set; *s; ++s)
        if (static_cast<u8>(*s) == c)
            return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Byte routines

u32 MemSpan(const u8* buf, const char* set, u32 len)
{
    if (!buf || !set)
        return 0;
    u32 i = 0;
    // The set is a C string and cannot name a NUL, hence the separate test for it.
    while (i < len && (buf[i] == 0 || InSet(set, buf[i])))
        ++i;
    return i;
}

u32 MemCSpan(const u8* buf, const char* set, u32 len, bool nulStops)
{
    if (!buf || !set)
        return 0;
    u32 i = 0;
    while (i < len) {
        if (buf[i] == 0) {
            if (nulStops)
                break;
        } else if (InSet(set, buf[i])) {
            break;
        }
        ++i;
    }
    return i;
}

const u8* MemChr(const u8* buf, u8 c, u32 len)
{
    if (!buf || len == 0)
        return nullptr;
    return static_cast<const u8*>(std::memchr(buf, c, len));
}

const u8* MemFind(const u8* buf, u32 len, const u8* needle, u32 needleLen)
{
    if (!buf || !needle || needleLen > len)
        return nullptr;
    if (needleLen == 0)
        return buf;
    const u8* p = buf;
    // The last place where a match can begin: with len 10 and needleLen 3 it is buf + 7. Bounding
    // memchr by it leaves needleLen bytes for memcmp behind every hit.
    const u8* last = buf + (len - needleLen);
    while (p <= last) {
        p = static_cast<const u8*>(std::memchr(p, needle[0], static_cast<size_t>(last - p) + 1));
        if (!p)
            return nullptr;
        if (std::memcmp(p, needle, needleLen) == 0)
            return p;
        ++p;
    }
    return nullptr;
}

bool MemEqual(const u8* a, u32 aLen, const u8* b, u32 bLen)
{
    if (aLen != bLen)
        return false;
    // Two empty ranges are equal even when a pointer is null.
    if (aLen == 0)
        return true;
    if (!a || !b)
        return false;
    return std::memcmp(a, b, aLen) == 0;
}

void MemNulToDot(u8* buf, u32 len)
{
    if (!buf)
        return;
    for (u32 i = 0; i < len; ++i)
        if (buf[i] == 0)
            buf[i] = '.';
}

const u8* MemFindNoCase(const u8* buf, const char* text, u32 len)
{
    if (!buf || !text)
        return nullptr;
    const u32 n = static_cast<u32>(std::strlen(text));
    if (n > len)
        return nullptr;
    if (n == 0)
        return buf;
    const u8 first = LowerAscii(static_cast<u8>(text[0]));
    for (u32 i = 0; i + n <= len; ++i) {
        if (LowerAscii(buf[i]) != first)
            continue;
        u32 k = 1;
        while (k < n && LowerAscii(buf[i + k]) == LowerAscii(static_cast<u8>(text[k])))
            ++k;
        if (k == n)
            return buf + i;
    }
    return nullptr;
}

bool MemStartsNoCase(const u8* buf, u32 len, const char* text)
{
    if (!buf || !text)
        return false;
    const u32 n = static_cast<u32>(std::strlen(text));
    if (len < n)
        return false;
    for (u32 k = 0; k < n; ++k)
        if (LowerAscii(buf[k]) != LowerAscii(static_cast<u8>(text[k])))
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// Line reading

bool MimeReadLine(const u8** cursor, u32* remaining, const u8** line, u32* length, u32* breakLength, bool* cut)
{
    const u8* p = *cursor;
    const u32 rem = *remaining;
    *line = p;
    *length = 0;
    if (breakLength)
        *breakLength = 0;
    if (cut)
        *cut = false;
    if (rem == 0 || !p)
        return true;

    const u32 lim = rem < MIME_LINE_MAX ? rem : MIME_LINE_MAX;
    const u32 i = FirstBreak(p, lim);
    u32 brk = 0;
    bool wasCut = false;
    // The test is against rem, not lim: a line of exactly MIME_LINE_MAX bytes with its break at
    // p[lim] is still whole and does not count as cut.
    if (i < rem && IsBreak(p[i])) {
        brk = 1;
        // A second break byte joins the first only when it differs: "a\r\nb" gives length 1 and
        // break 2, while "\n\n" is two breaks of one byte.
        if (i + 1 < rem && IsBreak(p[i + 1]) && p[i + 1] != p[i])
            brk = 2;
    } else if (i < rem) {
        // MIME_LINE_MAX bytes without a break: the rest comes as the next line.
        wasCut = true;
    }
    const u32 used = i + brk;
    *cursor = p + used;
    *remaining = rem - used;
    *length = i;
    if (breakLength)
        *breakLength = brk;
    if (cut)
        *cut = wasCut;
    return i == 0 && *remaining == 0;
}

const u8* MimeMemorySource::View(u32 offset, u32 want, u32* got)
{
    (void)want;
    if (offset > m_size) {
        *got = 0;
        return nullptr;
    }
    *got = m_size - offset;
    return m_data + offset;
}

MimeCursor::MimeCursor(MimeSource* src, u32 begin, u32 end) : m_src(src)
{
    const u32 size = src ? src->GetSize() : 0;
    // Clamping the end before the beginning keeps m_pos <= m_end, on which the subtractions m_end
    // - m_pos in the other methods rely.
    if (end > size)
        end = size;
    if (begin > end)
        begin = end;
    m_pos = begin;
    m_end = end;
}

void MimeCursor::Seek(u32 offset)
{
    m_pos = offset > m_end ? m_end : offset;
    m_afterCut = false;
}

const u8* MimeCursor::Peek(u32 want, u32* got)
{
    *got = 0;
    if (m_error || m_pos >= m_end)
        return nullptr;
    if (want > kMaxPeek)
        want = kMaxPeek;
    const u32 left = m_end - m_pos;
    const u32 need = want < left ? want : left;
    // The base is compared before it is subtracted, so a position behind the view (after a Seek
    // backwards) asks for a new view instead of wrapping around.
    const bool inView = m_view && m_pos >= m_viewBase && m_pos - m_viewBase <= MIME_REPOSITION &&
                        m_pos - m_viewBase <= m_viewLen && m_viewLen - (m_pos - m_viewBase) >= need;
    if (!inView) {
        // One positioning serves MIME_REPOSITION bytes of progress plus a
        // whole line beyond them.
        const u32 span = MIME_REPOSITION + kMaxPeek;
        const u32 ask = left < span ? left : span;
        u32 have = 0;
        const u8* v = m_src ? m_src->View(m_pos, ask, &have) : nullptr;
        // A source that gives fewer than need bytes counts as failed. The error stays set, and
        // Peek then answers null for the rest of the cursor's life.
        if (!v || have < need) {
            m_view = nullptr;
            m_viewLen = 0;
            m_error = (m_src && m_src->GetLastError()) ? m_src->GetLastError() : VL_ERR_SHORT_READ;
            return nullptr;
        }
        m_view = v;
        m_viewBase = m_pos;
        // The source may show bytes past the cursor's range; cutting the view to left hides them
        // from readers.
        m_viewLen = have < left ? have : left;
    }
    const u32 off = m_pos - m_viewBase;
    const u32 avail = m_viewLen - off;
    *got = want < avail ? want : avail;
    return m_view + off;
}

// Comparing n with the room left, rather than adding first, keeps a large n from wrapping the
// position.
void MimeCursor::Skip(u32 n) { m_pos = (n > m_end - m_pos) ? m_end : m_pos + n; }

bool MimeCursor::ReadLine(MimeLine* line)
{
    line->offset = m_pos;
    line->text = nullptr;
    line->length = 0;
    line->breakLength = 0;
    line->piece = false;
    line->cut = false;
    if (m_pos >= m_end)
        return false;
    u32 got = 0;
    // Two bytes more than the longest line, so that a two-byte break behind a full line is seen
    // whole.
    const u8* p = Peek(MIME_LINE_MAX + 2, &got);
    if (!p)
        return false;
    const u8* cur = p;
    u32 rem = got;
    const u8* text = nullptr;
    u32 len = 0, brk = 0;
    bool cut = false;
    MimeReadLine(&cur, &rem, &text, &len, &brk, &cut);
    const u32 used = len + brk;
    // The end is reported for an empty line that reaches the end of the range.
    if (len == 0 && used == m_end - m_pos) {
        m_pos = m_end;
        return false;
    }
    line->text = text;
    line->length = len;
    line->breakLength = brk;
    // The flag comes from the line read before this one, so it is copied out before the line's own
    // cut replaces it.
    line->piece = m_afterCut;
    line->cut = cut;
    m_afterCut = cut;
    m_pos += used;
    return true;
}
