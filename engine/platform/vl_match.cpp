#include "vl_match.h"

#include <ctype.h>
#include <string.h>

namespace {

inline int Lower(char c) { return tolower(static_cast<unsigned char>(c)); }

// First case-insensitive occurrence of the n-byte run at lit in text.
const char* FindNoCase(const char* text, const char* lit, u32 n)
{
    for (; *text; ++text) {
        u32 i = 0;
        while (i < n && text[i] && Lower(text[i]) == Lower(lit[i]))
            ++i;
        if (i == n)
            return text;
        if (!text[i])
            return nullptr;  // the rest of the text is shorter than the run
    }
    return nullptr;
}

}  // namespace

u32 WildcardPrefix(const char* pattern, char* out)
{
    u32 n = 0;
    if (pattern) {
        while (n < WILDCARD_PREFIX_MAX && pattern[n] && pattern[n] != '*' && pattern[n] != '?') {
            out[n] = pattern[n];
            ++n;
        }
    }
    out[n] = '\0';
    return n;
}

bool WildcardMatch(const char* pattern, const char* text)
{
    if (!pattern || !text)
        return false;
    const char* p = pattern;
    const char* t = text;
    for (;;) {
        const char c = *p++;
        if (c == '*') {
            // Wildcards right after a '*' consume nothing.
            while (*p == '*' || *p == '?')
                ++p;
            if (!*p)
                return true;
            char literal[WILDCARD_PREFIX_MAX + 1];
            const u32 n = WildcardPrefix(p, literal);
            p += n;
            // The '*' binds to the first occurrence and is never revisited.
            const char* at = FindNoCase(t, literal, n);
            if (!at)
                return false;
            if (!*p && !at[n])
                return true;
            t = at + n;
        } else if (c == '?') {
            if (!*t)
                return false;
            ++t;
        } else {
            if (Lower(c) != Lower(*t))
                return false;
            if (!c)
                return true;  // both at their end
            ++t;
        }
    }
}

const u8* FindByteRun(const void* buffer, u32 length, u8 byte, u32 count)
{
    if (!buffer || length == 0)
        return nullptr;
    const u8* const begin = static_cast<const u8*>(buffer);
    const u8* const end = begin + length;
    const u8* p = begin;
    for (;;) {
        const u8* hit = static_cast<const u8*>(memchr(p, byte, static_cast<size_t>(end - p)));
        if (!hit)
            return nullptr;
        if (count <= 1)
            return hit;
        // The run must lie wholly inside the buffer; a later start cannot
        // fit either.
        if (static_cast<u32>(end - hit) < count)
            return nullptr;
        const u8* q = hit + 1;
        const u8* const runEnd = hit + count;
        while (q < runEnd && *q == byte)
            ++q;
        if (q == runEnd)
            return hit;
        // Every start before the differing byte would include it.
        p = q + 1;
        if (p >= end)
            return nullptr;
    }
}

const u8* FindBytes(const void* buffer, u32 length, const void* needle, u32 needleLength)
{
    if (!buffer || needleLength > length)
        return nullptr;
    if (needleLength == 0)
        return static_cast<const u8*>(buffer);
    if (!needle)
        return nullptr;
    return static_cast<const u8*>(memmem(buffer, length, needle, needleLength));
}
