/*
 * Keeps the engine's text in one std::string and gives it C-string manners: a null source counts
 * as empty text, and a source may lie inside the string being changed. The number, address and
 * process-id setters format into a local buffer and hand it to the const char* assignment.
 */
#include "vl_str.h"

#include <unistd.h>

#include <cstdio>

CStr::CStr(const char* text) : m_text(text ? text : "") {}

CStr::CStr(u32 number) { SetToNumber32(*this, number); }

CStr& CStr::operator=(const char* text)
{
    // The source may point into this string's own buffer.
    if (!text)
        m_text.clear();
    else
        m_text.assign(std::string(text));
    return *this;
}

CStr& CStr::operator=(const CStr& other)
{
    if (this != &other)
        m_text = other.m_text;
    return *this;
}

CStr& CStr::operator+=(const CStr& other)
{
    m_text.append(other.m_text);
    return *this;
}

CStr& CStr::operator+=(char c)
{
    m_text.push_back(c);
    return *this;
}

CStr& CStr::operator+=(const char* text)
{
    // The temporary copy keeps the source readable if it points into this string and the append
    // reallocates.
    if (text)
        m_text.append(std::string(text));
    return *this;
}

CStr& CStr::AppendRange(const CStr& other, u32 pos, u32 count)
{
    const size_t len = other.m_text.size();
    if (pos >= len || count == 0)
        return *this;
    // pos is below len, so this cannot wrap. Comparing count with the remainder avoids computing
    // pos + count: length 5, pos 3 and count 0xFFFFFFFF give 2.
    size_t n = len - pos;
    if (count < n)
        n = count;
    if (&other == this) {
        const std::string copy(m_text, pos, n);
        m_text.append(copy);
    } else {
        m_text.append(other.m_text, pos, n);
    }
    return *this;
}

bool CStr::HasCharAt(u32 index, char c) const { return index < m_text.size() && m_text[index] == c; }

void SetToNumber(CStr& s, u64 number)
{
    // The largest u64 has 20 digits, which fit with the NUL.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(number));
    s = buf;
}

void SetToNumber32(CStr& s, u32 number)
{
    char buf[12];
    std::snprintf(buf, sizeof buf, "%u", number);
    s = buf;
}

void SetToPointer(CStr& s, const void* address)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%p", address);
    s = buf;
}

void SetToProcessId(CStr& s) { SetToNumber32(s, static_cast<u32>(getpid())); }
