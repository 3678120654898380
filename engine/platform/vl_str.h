// CStr: the engine's string class, a value type over one std::string.
#pragma once

#include <string>

#include "vl_types.h"

class CStr {
public:
    CStr() = default;
    CStr(const char* text);  // NOLINT: implicit like a character array; null gives ""
    CStr(const CStr& other) = default;
    CStr(CStr&& other) noexcept = default;
    explicit CStr(u32 number);
    ~CStr() = default;

    // Contents as a NUL-terminated array, valid until the next change.
    const char* GetText() const { return m_text.c_str(); }
    u32 GetLength() const { return static_cast<u32>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }

    CStr& operator=(const char* text);
    CStr& operator=(const CStr& other);
    CStr& operator=(CStr&& other) noexcept = default;

    CStr& operator+=(const CStr& other);
    CStr& operator+=(char c);
    CStr& operator+=(const char* text);

    // Appends count characters of other from pos on; count 0xFFFFFFFF (or any
    // count that runs past the end) takes the rest. pos past the end appends
    // nothing.
    CStr& AppendRange(const CStr& other, u32 pos, u32 count);

    // True when the character at index equals c; an index at or past the
    // length answers false.
    bool HasCharAt(u32 index, char c) const;

    // Byte-wise equality, handy for callers and tests.
    bool operator==(const CStr& other) const { return m_text == other.m_text; }
    bool operator!=(const CStr& other) const { return m_text != other.m_text; }
    bool operator==(const char* text) const { return m_text == (text ? text : ""); }
    bool operator!=(const char* text) const { return !(*this == text); }

    // Direct access for the platform layer's own helpers.
    std::string& Std() { return m_text; }
    const std::string& Std() const { return m_text; }

private:
    std::string m_text;
};

// The string becomes the decimal text of the number ("%llu" / "%u").
void SetToNumber(CStr& s, u64 number);
void SetToNumber32(CStr& s, u32 number);
// The string becomes the text of the address ("%p").
void SetToPointer(CStr& s, const void* address);
// The string becomes the own process id in decimal.
void SetToProcessId(CStr& s);
