#include "mime_header.h"

#include <cstring>
#include <new>
#include <vector>

#include "mime_codec.h"
#include "vl_errors.h"

namespace {

inline bool IsBreak(u8 c) { return c == '\r' || c == '\n'; }

inline bool IsBlank(u8 c) { return c == ' ' || c == '\t'; }

}  // namespace

// ---------------------------------------------------------------------------
// Names

void MimeNameToPrintable(std::string* name)
{
    if (!name)
        return;
    for (char& c : *name) {
        const u8 b = static_cast<u8>(c);
        if (b < 0x20 || b == 0x7F)
            c = '.';
    }
}

// ---------------------------------------------------------------------------
// Header record and block

void MimePartInfo::Reset()
{
    attachment = 0;
    hasContentType = false;
    contentType = "";
    fileName = "";
    encoding = MIME_ENC_NONE;
    boundary = "";
    hasPending = false;
    std::string().swap(pending);
    oddities = false;
    encodingLines = 0;
}

u32 MimeFlushPendingHeader(MimePartInfo* info)
{
    if (!info->hasPending)
        return 0;
    info->hasPending = false;
    std::string line;
    line.swap(info->pending);
    const u8* b = reinterpret_cast<const u8*>(line.data());
    return MimeParseHeaderLine(b, b + line.size(), info);
}

u32 MimeUnfoldHeader(const MimeLine& line, MimePartInfo* info)
{
    try {
        const bool continues = line.piece || (line.length > 0 && IsBlank(line.text[0]));
        if (continues) {
            // A continuation without a header line before it belongs to none.
            if (info->hasPending && (!line.piece || info->pending.size() < MIME_HEADER_LINE_KEEP))
                info->pending.append(reinterpret_cast<const char*>(line.text), line.length + line.breakLength);
            else if (!info->hasPending)
                info->oddities = true;
            if (line.piece)
                info->oddities = true;
            return 0;
        }
        u32 rc = MimeFlushPendingHeader(info);
        if (rc)
            return rc;
        info->pending.assign(reinterpret_cast<const char*>(line.text), line.length + line.breakLength);
        info->hasPending = true;
        return 0;
    } catch (const std::bad_alloc&) {
        return VL_ERR_NO_MEMORY;
    }
}

namespace {

bool CanBeHeaderLine(const u8* text, u32 length)
{
    if (length == 0 || text[0] == ' ' || text[0] == '\t' || (length == 1 && text[0] == 0))
        return true;
    if (length >= 5 && std::memcmp(text, "From ", 5) == 0)
        return true;
    for (u32 i = 0; i < length; ++i) {
        if (text[i] == ':')
            return true;
        if (text[i] < 0x21 || text[i] > 0x7e)
            return false;
    }
    return false;
}

}  // namespace

u32 MimeReadHeaderBlock(MimeCursor* cursor, MimePartInfo* info, MimeHeaderEnd* how, bool atBody)
{
    u64 total = 0;
    MimeLine line;
    for (;;) {
        if (!cursor->ReadLine(&line)) {
            u32 rc = MimeFlushPendingHeader(info);
            if (cursor->Error()) {
                *how = MIME_HDR_FAILED;
                return cursor->Error();
            }
            *how = rc ? MIME_HDR_FAILED : MIME_HDR_EOM;
            return rc;
        }
        if (!line.piece && !CanBeHeaderLine(line.text, line.length))
            info->oddities = true;
        if (atBody && !line.piece && !CanBeHeaderLine(line.text, line.length)) {
            cursor->Seek(line.offset);
            u32 rc = MimeFlushPendingHeader(info);
            *how = rc ? MIME_HDR_FAILED : MIME_HDR_BLANK;
            return rc;
        }
        // Only a line's first MIME_LINE_MAX bytes count: one over-long line
        // is cut for reading, and the block goes on behind it.
        if (!line.piece)
            total += line.length + line.breakLength;
        if (!line.piece &&
            (line.length == 0 ||
             (line.length == 1 && (line.text[0] == ' ' || line.text[0] == '\t' || line.text[0] == 0)))) {
            // Clients take a line of one blank as a continuation.
            if (line.length == 1)
                info->oddities = true;
            u32 rc = MimeFlushPendingHeader(info);
            *how = rc ? MIME_HDR_FAILED : MIME_HDR_BLANK;
            return rc;
        }
        if (total > MIME_HEADER_BLOCK_MAX) {
            u32 rc = MimeFlushPendingHeader(info);
            *how = rc ? MIME_HDR_FAILED : MIME_HDR_LIMIT;
            return rc;
        }
        u32 rc = MimeUnfoldHeader(line, info);
        if (rc) {
            *how = MIME_HDR_FAILED;
            return rc;
        }
    }
}

// ---------------------------------------------------------------------------
// One header line

void MimeCleanHeaderValue(u8* text, u32* length)
{
    if (!text || !length)
        return;
    const u32 n = *length;
    u32 w = 0;
    u32 level = 0;
    bool quoted = false;
    // 1. comments
    u8 prev = 0;  // the source byte before c (the text is rewritten in place)
    for (u32 r = 0; r < n; prev = text[r], ++r) {
        const u8 c = text[r];
        const bool escaped = prev == '\\';
        if (level > 0) {
            if (!escaped) {
                if (c == '(')
                    ++level;
                else if (c == ')')
                    --level;
            }
            continue;  // everything inside a comment goes, its closing ')' too
        }
        if (quoted) {
            if (c == '\\' && r + 1 < n) {
                // A quoted pair keeps both bytes and switches nothing.
                text[w++] = c;
                ++r;
                text[w++] = text[r];
                continue;
            }
            if (c == '"')
                quoted = false;
            text[w++] = c;
            continue;
        }
        if (c == '"') {
            quoted = true;
            text[w++] = c;
            continue;
        }
        if (c == '(') {
            if (!escaped)
                level = 1;
            continue;
        }
        text[w++] = c;
    }
    // 2. line breaks and the folding character behind each run of them
    const u32 m = w;
    w = 0;
    for (u32 r = 0; r < m;) {
        if (IsBreak(text[r])) {
            while (r < m && IsBreak(text[r]))
                ++r;
            if (r < m)
                ++r;
            continue;
        }
        text[w++] = text[r++];
    }
    *length = w;
}

u32 MimeClassifyHeader(const u8* text, u32 length)
{
    struct Kind {
        const char* name;
        u32 len;
        u32 kind;
    };
    static constexpr Kind kKinds[] = {
        {"CONTENT-TYPE:", 13, MIME_HK_CONTENT_TYPE},
        {"CONTENT-TRANSFER-ENCODING:", 26, MIME_HK_TRANSFER_ENCODING},
        {"CONTENT-DISPOSITION:", 20, MIME_HK_DISPOSITION},
    };
    for (const Kind& k : kKinds)
        if (length > k.len && MemStartsNoCase(text, length, k.name))
            return k.kind;
    return MIME_HK_OTHER;
}

u32 MimeParseTransferEncoding(const u8* text, u32 length, MimePartInfo* info)
{
    struct Name {
        const char* text;
        u32 code;
    };
    static constexpr Name kNames[] = {
        {"BASE64", MIME_ENC_BASE64}, {"QUOTED-PRINTABLE", MIME_ENC_QP}, {"8BIT", MIME_ENC_NONE},
        {"7BIT", MIME_ENC_NONE},     {"BINARY", MIME_ENC_NONE},         {"X-UUENCODE", MIME_ENC_UU},
        {"UUE", MIME_ENC_UU},
    };
    // The name is looked for anywhere in the line, so blanks or extra text around it do not
    // matter. The first table entry that matches wins.
    for (const Name& n : kNames) {
        if (MemFindNoCase(text, n.text, length)) {
            info->encoding = n.code;
            return 0;
        }
    }
    // An unlisted encoding is recorded, not reported as an error, so the remaining headers are
    // still read.
    info->encoding = MIME_ENC_UNKNOWN;
    return 0;
}

namespace {

// Index of the first ';' outside double quotes (quoted pairs honoured), or len.
u32 FindParamSeparator(const u8* s, u32 len)
{
    bool quoted = false;
    for (u32 i = 0; i < len; ++i) {
        const u8 c = s[i];
        if (quoted) {
            if (c == '\\' && i + 1 < len)
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            return i;
        }
    }
    return len;
}

// Text after the header's name (the part before the first ':').
void ValueAfterName(const u8* text, u32 length, u32 nameLength, const u8** v, u32* vlen)
{
    u32 i = nameLength < length ? nameLength : length;
    while (i < length && IsBlank(text[i]))
        ++i;
    *v = text + i;
    *vlen = length - i;
}

// Splits a header value into its first part and the parameter list behind it.
void SplitValue(const u8* v, u32 vlen, u32* firstLen, const u8** params, u32* plen)
{
    const u32 sep = FindParamSeparator(v, vlen);
    *firstLen = sep;
    if (sep < vlen) {
        *params = v + sep + 1;
        *plen = vlen - sep - 1;
    } else {
        *params = v + vlen;
        *plen = 0;
    }
}

int HexValue(u8 c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void PercentDecode(const std::string& in, std::string* out)
{
    out->clear();
    out->reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Both digits must exist, so a '%' with fewer than two characters behind it stays as it
        // is, as does one followed by non-hex characters. "a%20b" becomes "a b".
        if (in[i] == '%' && i + 2 < in.size()) {
            const int h = HexValue(static_cast<u8>(in[i + 1]));
            const int l = HexValue(static_cast<u8>(in[i + 2]));
            if (h >= 0 && l >= 0) {
                out->push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out->push_back(in[i]);
    }
}

// Drops an RFC 2231 "charset'language'" prefix when it is there.
std::string StripCharsetPrefix(const std::string& v)
{
    const size_t a = v.find('\'');
    if (a == std::string::npos)
        return v;
    const size_t b = v.find('\'', a + 1);
    if (b == std::string::npos)
        return v;
    return v.substr(b + 1);
}

struct Param {
    const u8* name;
    u32 nameLen;
    std::string value;
};

// Reads one parameter "attr = value" of the segment [s, s+len).
bool ReadOneParam(const u8* s, u32 len, Param* p)
{
    u32 i = 0;
    while (i < len && IsBlank(s[i]))
        ++i;
    const u32 nameStart = i;
    while (i < len && s[i] != '=' && !IsBlank(s[i]))
        ++i;
    const u32 nameEnd = i;
    while (i < len && IsBlank(s[i]))
        ++i;
    if (nameEnd == nameStart || i >= len || s[i] != '=')
        return false;
    ++i;
    while (i < len && IsBlank(s[i]))
        ++i;
    p->name = s + nameStart;
    p->nameLen = nameEnd - nameStart;
    p->value.clear();
    if (i < len && s[i] == '"') {
        ++i;
        while (i < len && s[i] != '"') {
            if (s[i] == '\\' && i + 1 < len)
                ++i;
            p->value.push_back(static_cast<char>(s[i]));
            ++i;
        }
    } else {
        while (i < len && !IsBlank(s[i]) && s[i] != ';') {
            p->value.push_back(static_cast<char>(s[i]));
            ++i;
        }
    }
    return true;
}

bool NameIs(const u8* name, u32 nameLen, const char* attr, u32 attrLen)
{
    // The equal lengths keep "filename*" or "name2" from passing as "filename" or "name".
    return nameLen == attrLen && MemStartsNoCase(name, nameLen, attr);
}

}  // namespace

namespace {

// RFC 2231 sections are numbered from 0; more than this many are not joined.
constexpr u32 kMaxSections = 1000;

}  // namespace

bool MimeReadParamValue(const u8* params, u32 length, const char* attr, std::string* value, bool* rfc2231)
{
    if (rfc2231)
        *rfc2231 = false;
    if (!params || !attr)
        return false;
    const u32 attrLen = static_cast<u32>(std::strlen(attr));
    bool haveExtended = false;
    std::string extended;
    struct Section {
        bool encoded;
        std::string value;
    };
    std::vector<Section> sections;
    std::vector<i32> slot;  // section index -> position in sections, -1 none
    Param p;
    u32 pos = 0;
    while (pos <= length) {
        const u32 segLen = FindParamSeparator(params + pos, length - pos);
        if (ReadOneParam(params + pos, segLen, &p)) {
            if (NameIs(p.name, p.nameLen, attr, attrLen)) {
                value->swap(p.value);
                return true;
            }
            // RFC 2231: attr*, attr*N, attr*N*
            if (p.nameLen > attrLen && p.name[attrLen] == '*' && MemStartsNoCase(p.name, attrLen, attr)) {
                const u8* rest = p.name + attrLen + 1;
                u32 restLen = p.nameLen - attrLen - 1;
                if (restLen == 0) {
                    if (!haveExtended) {
                        haveExtended = true;
                        extended = p.value;
                    }
                } else {
                    bool enc = false;
                    if (rest[restLen - 1] == '*') {
                        enc = true;
                        --restLen;
                    }
                    u32 idx = 0;
                    bool digits = restLen > 0 && restLen <= 3;
                    for (u32 k = 0; digits && k < restLen; ++k) {
                        if (rest[k] < '0' || rest[k] > '9')
                            digits = false;
                        else
                            idx = idx * 10 + (rest[k] - '0');
                    }
                    if (digits && idx < kMaxSections) {
                        if (slot.empty())
                            slot.assign(kMaxSections, -1);
                        if (slot[idx] < 0) {
                            slot[idx] = static_cast<i32>(sections.size());
                            sections.push_back(Section{enc, p.value});
                        }
                    }
                }
            }
        }
        pos += segLen + 1;
    }
    if (haveExtended) {
        PercentDecode(StripCharsetPrefix(extended), value);
        if (rfc2231)
            *rfc2231 = true;
        return true;
    }
    if (sections.empty())
        return false;
    // Join the sections in index order.
    std::string joined;
    bool first = true;
    for (u32 idx = 0; idx < kMaxSections; ++idx) {
        if (slot[idx] < 0)
            continue;
        const Section& s = sections[static_cast<size_t>(slot[idx])];
        if (s.encoded) {
            std::string d;
            PercentDecode(first ? StripCharsetPrefix(s.value) : s.value, &d);
            joined += d;
        } else {
            joined += s.value;
        }
        first = false;
    }
    value->swap(joined);
    if (rfc2231)
        *rfc2231 = true;
    return true;
}

bool MimeIsMultipartType(const CStr& contentType)
{
    const u8* t = reinterpret_cast<const u8*>(contentType.GetText());
    u32 len = contentType.GetLength();
    u32 i = 0;
    while (i < len && IsBlank(t[i]))
        ++i;
    u32 j = i;
    while (j < len && t[j] != '/')
        ++j;
    u32 e = j;
    while (e > i && IsBlank(t[e - 1]))
        --e;
    return e - i == 9 && MemStartsNoCase(t + i, e - i, "multipart");
}

namespace {

// A file-name parameter: RFC 2047 words are decoded in plain values (not in
// RFC 2231 ones); NUL bytes become '.'. False when the value is absent or empty.
bool ReadNameParam(const u8* params, u32 plen, const char* attr, std::string* name)
{
    std::string raw;
    bool ext = false;
    if (!MimeReadParamValue(params, plen, attr, &raw, &ext))
        return false;
    if (!ext) {
        std::string dec;
        if (!MimeDecodeEncodedWords(reinterpret_cast<const u8*>(raw.data()), static_cast<u32>(raw.size()), &dec))
            throw std::bad_alloc();
        raw.swap(dec);
    }
    while (!raw.empty() && IsBlank(static_cast<u8>(raw.back())))
        raw.pop_back();
    if (raw.empty())
        return false;
    for (char& c : raw)
        if (c == 0)
            c = '.';
    name->swap(raw);
    return true;
}

}  // namespace

u32 MimeParseContentType(const u8* text, u32 length, MimePartInfo* info)
{
    try {
        const u8* v;
        u32 vlen;
        ValueAfterName(text, length, 13, &v, &vlen);
        u32 firstLen;
        const u8* params;
        u32 plen;
        SplitValue(v, vlen, &firstLen, &params, &plen);
        if (!info->hasContentType) {
            // A value of nothing but blanks changes nothing; an empty one
            // before a ';' is taken.
            if (vlen == 0)
                return 0;
            std::string ct(reinterpret_cast<const char*>(v), firstLen);
            for (char& c : ct)
                if (c == 0)
                    c = '.';
            info->contentType.Std().swap(ct);
            info->hasContentType = true;
            if (info->fileName.IsEmpty()) {
                std::string name;
                if (ReadNameParam(params, plen, "name", &name))
                    info->fileName.Std().swap(name);
            }
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return VL_ERR_NO_MEMORY;
    }
}

u32 MimeParseDisposition(const u8* text, u32 length, MimePartInfo* info)
{
    try {
        if (MemFindNoCase(text, "ATTACHMENT", length))
            info->attachment = 1;
        const u8* v;
        u32 vlen;
        ValueAfterName(text, length, 20, &v, &vlen);
        u32 firstLen;
        const u8* params;
        u32 plen;
        SplitValue(v, vlen, &firstLen, &params, &plen);
        std::string name;
        if (ReadNameParam(params, plen, "filename", &name))
            info->fileName.Std().swap(name);
        return 0;
    } catch (const std::bad_alloc&) {
        return VL_ERR_NO_MEMORY;
    }
}

u32 MimeParseBoundary(const u8* text, u32 length, MimePartInfo* info)
{
    if (length < 9 || !info->boundary.IsEmpty())
        return 0;
    try {
        const u8* v;
        u32 vlen;
        ValueAfterName(text, length, 13, &v, &vlen);
        u32 firstLen;
        const u8* params;
        u32 plen;
        SplitValue(v, vlen, &firstLen, &params, &plen);
        std::string value;
        if (!MimeReadParamValue(params, plen, "boundary", &value))
            return 0;
        std::string b;
        b.reserve(value.size() + 2);
        b = "--";
        b += value;
        info->boundary.Std().swap(b);
        return 0;
    } catch (const std::bad_alloc&) {
        return VL_ERR_NO_MEMORY;
    }
}

namespace {

// A content-type line whose boundary parameter clients may read in more than
// one way: the word twice, RFC 2231 sections, an encoded word, or a value
// with quotes, escapes, blanks, commas or comments.
bool OddContentType(const u8* t, u32 len)
{
    for (const u8* q = t; (q = MemChr(q, '?', static_cast<u32>(t + len - q))) != nullptr; ++q)
        if (q > t && q[-1] == '=')
            return true;
    const u8* b = MemFindNoCase(t, "boundary", len);
    if (!b)
        return false;
    const u32 off = static_cast<u32>(b - t) + 8;
    if (MemFindNoCase(t + off, "boundary", len - off))
        return true;
    if (b > t && (b[-1] == '"' || b[-1] == '\\'))
        return true;
    u32 i = off;
    while (i < len && IsBlank(t[i]))
        ++i;
    if (i >= len || t[i] != '=')
        return true;  // "boundary*0", a quoted name, a missing '='
    ++i;
    while (i < len && IsBlank(t[i]))
        ++i;
    bool quoted = i < len && t[i] == '"';
    if (quoted)
        ++i;
    for (; i < len; ++i) {
        const u8 c = t[i];
        if (quoted && c == '"')
            break;
        if (!quoted && c == ';')
            break;
        if (c == '\\' || c == '\'' || c == ',' || c == '(' || c == '"' || (!quoted && IsBlank(c)))
            return true;
        if (c == '=' && i + 1 < len && t[i + 1] == '?')
            return true;
    }
    return quoted && i >= len;  // an unterminated quote
}

// The transfer-encoding value is one name of the list, blanks around it.
bool PlainEncodingName(const u8* v, u32 len)
{
    while (len > 0 && IsBlank(v[0]))
        ++v, --len;
    while (len > 0 && IsBlank(v[len - 1]))
        --len;
    static constexpr const char* kNames[] = {"base64", "quoted-printable", "7bit", "8bit",
                                             "binary", "x-uuencode",       "uue",  "x-uue"};
    for (const char* n : kNames)
        if (std::strlen(n) == len && MemStartsNoCase(v, len, n))
            return true;
    return false;
}

// A content header name that the strict reading does not take: blanks
// before the colon, a leading blank or quote, no colon at all.
bool MisspeltContentHeader(const u8* t, u32 len)
{
    u32 i = 0;
    while (i < len && (IsBlank(t[i]) || t[i] == '"' || t[i] == '\\'))
        ++i;
    return MemStartsNoCase(t + i, len - i, "content-type") ||
           MemStartsNoCase(t + i, len - i, "content-transfer-encoding") ||
           MemStartsNoCase(t + i, len - i, "content-disposition");
}

}  // namespace

u32 MimeParseHeaderLine(const u8* start, const u8* end, MimePartInfo* info)
{
    if (!start || end <= start)
        return 0;
    try {
        std::string copy(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start));
        u8* t = reinterpret_cast<u8*>(&copy[0]);
        u32 len = static_cast<u32>(copy.size());
        MimeCleanHeaderValue(t, &len);
        u32 rc = 0;
        switch (MimeClassifyHeader(t, len)) {
        case MIME_HK_CONTENT_TYPE:
            if (info->hasContentType || OddContentType(t, len))
                info->oddities = true;
            rc = MimeParseBoundary(t, len, info);
            if (!rc)
                rc = MimeParseContentType(t, len, info);
            if (rc)
                return rc;
            if (info->hasContentType && MemFindNoCase(reinterpret_cast<const u8*>(info->contentType.GetText()),
                                                      "APPLICATION/MAC-BINHEX40", info->contentType.GetLength())) {
                info->encoding = MIME_ENC_BINHEX;
                info->attachment = 1;
            }
            if (!info->hasContentType || !MimeIsMultipartType(info->contentType))
                info->boundary = "";
            if (info->boundary.IsEmpty() && MemFindNoCase(t, "multipart", len))
                info->oddities = true;
            return 0;
        case MIME_HK_TRANSFER_ENCODING:
            if (++info->encodingLines > 1 || !PlainEncodingName(t + 26, len - 26))
                info->oddities = true;
            return MimeParseTransferEncoding(t, len, info);
        case MIME_HK_DISPOSITION:
            return MimeParseDisposition(t, len, info);
        default:
            if (MisspeltContentHeader(t, len))
                info->oddities = true;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        return VL_ERR_NO_MEMORY;
    }
}

// ---------------------------------------------------------------------------
// RFC 2047

bool MimeDecodeEncodedWords(const u8* text, u32 length, std::string* result)
{
    try {
        std::string out;
        out.reserve(static_cast<size_t>(length) + 1);
        std::vector<u8> word;
        const u8* const end = text + length;
        // The next "?Q?" and "?B?" are searched again only once passed, so a
        // long text of words of one kind stays linear.
        const u8* nextQ = nullptr;
        const u8* nextB = nullptr;
        bool noQ = false, noB = false;
        auto findTag = [end](const u8* from, const u8** cached, bool* none, const char* tag) {
            if (*none)
                return static_cast<const u8*>(nullptr);
            if (!*cached || *cached < from) {
                *cached = MemFindNoCase(from, tag, static_cast<u32>(end - from));
                if (!*cached)
                    *none = true;
            }
            return *cached;
        };
        u32 pos = 0;
        while (pos < length) {
            const u8* rest = text + pos;
            const u32 restLen = length - pos;
            const u8* open = MemFind(rest, restLen, reinterpret_cast<const u8*>("=?"), 2);
            const u8* tagQ = nullptr;
            const u8* tagB = nullptr;
            const u8* close = nullptr;
            if (open) {
                tagQ = findTag(open + 2, &nextQ, &noQ, "?Q?");
                tagB = findTag(open + 2, &nextB, &noB, "?B?");
            }
            const u8* tag = tagQ && (!tagB || tagQ < tagB) ? tagQ : tagB;
            if (tag) {
                const u8* data = tag + 3;
                close =
                    MemFind(data, static_cast<u32>(text + length - data), reinterpret_cast<const u8*>("?="), 2);
            }
            if (!open || !tag || !close) {
                out.append(reinterpret_cast<const char*>(rest), restLen);
                break;
            }
            out.append(reinterpret_cast<const char*>(rest), static_cast<size_t>(open - rest));
            const u8* data = tag + 3;
            const u32 dlen = static_cast<u32>(close - data);
            word.resize(dlen + 1);
            u32 n = 0;
            if (tag == tagB)
                MimeDecodeBase64(nullptr, data, 0, dlen, word.data(), dlen, &n);
            else
                MimeDecodeQp(nullptr, data, 0, dlen, word.data(), dlen, &n);
            out.append(reinterpret_cast<const char*>(word.data()), n);
            pos = static_cast<u32>(close + 2 - text);
        }
        result->swap(out);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
