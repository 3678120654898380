/*
 * Reads a message the lenient way mail clients may and lists the members such readings give, then
 * decodes one of them on request. MimeAltRead runs a Reader: ReadTop takes the message header,
 * Collect gathers candidate boundaries from the whole file, Split cuts the body at them, and
 * Fallback looks for encoded blocks when nothing splits it. A piece gives one MimeAltMember for
 * each plausible decoding. The entry holds offsets, a mode and perhaps a prefix but no decoded
 * data, so MimeAltDecode needs the same source again.
 */
#include "pack_mime_alt.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "mime_codec.h"
#include "pack_mime_list.h"
#include "vl_bytes.h"
#include "vl_errors.h"
#include "zip_decomp.h"

namespace {

inline bool IsBlank(u8 c) { return c == ' ' || c == '\t'; }
inline u8 Lower(u8 c) { return (c >= 'A' && c <= 'Z') ? static_cast<u8>(c + 32) : c; }
inline bool IsAlnum(u8 c) { return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'z'); }

u32 TrimRight(const u8* t, u32 n)
{
    while (n > 0 && (IsBlank(t[n - 1]) || t[n - 1] == '\r' || t[n - 1] == '\n'))
        --n;
    return n;
}

std::string Lowered(const std::string& s)
{
    std::string r(s);
    for (char& c : r)
        c = static_cast<char>(Lower(static_cast<u8>(c)));
    return r;
}

bool ContainsNoCase(const std::string& s, const char* what)
{
    return MemFindNoCase(reinterpret_cast<const u8*>(s.data()), what, static_cast<u32>(s.size())) != nullptr;
}

// A line of base64 data: only alphabet characters, at most two '=' at its
// end, trailing blanks allowed; *count receives the alphabet characters.
bool IsBase64Line(const u8* t, u32 n, u32* count)
{
    const u8* table = MimeBase64DecodeTable();
    n = TrimRight(t, n);
    // For "TWFuTQ==" two pads are set aside and the count is 6. A line of '=' alone has no body
    // and is refused. On a refused character *count is left untouched.
    u32 pads = 0;
    while (pads < 2 && pads < n && t[n - 1 - pads] == '=')
        ++pads;
    const u32 body = n - pads;
    for (u32 i = 0; i < body; ++i)
        if (table[t[i]] == 64)
            return false;
    *count = body;
    return body > 0;
}

// ---------------------------------------------------------------------------
// Header lines as clients take them

enum : u32 { kHkOther = 0, kHkType = 1, kHkEncoding = 2, kHkDisposition = 3 };

// The kind of an unfolded header line: its name after leading blanks, then
// blanks and colons (any number: "Content-Type :", "Content-Type::"), or for
// the transfer encoding only a blank. *value receives where the value starts.
u32 ClassifyLenient(const std::string& line, size_t* value)
{
    struct Kind {
        const char* name;
        u32 kind;
    };
    static constexpr Kind kKinds[] = {
        {"content-type", kHkType},
        {"content-transfer-encoding", kHkEncoding},
        {"content-disposition", kHkDisposition},
    };
    // Quotes and backslashes before the name are skipped like blanks, so a line that puts the
    // whole name in quotes, "Content-Type": text/plain, is still a type header with the value
    // text/plain.
    size_t i = 0;
    while (i < line.size() && (IsBlank(static_cast<u8>(line[i])) || line[i] == '"' || line[i] == '\\'))
        ++i;
    for (const Kind& k : kKinds) {
        const size_t n = std::strlen(k.name);
        if (line.size() - i < n)
            continue;
        if (!MemStartsNoCase(reinterpret_cast<const u8*>(line.data() + i), n, k.name))
            continue;
        size_t j = i + n;
        u32 colons = 0;
        bool blanks = false;
        while (j < line.size() && (IsBlank(static_cast<u8>(line[j])) || line[j] == ':' || line[j] == '"')) {
            if (line[j] == ':')
                ++colons;
            else
                blanks = true;
            ++j;
        }
        // "Content-Transfer-Encoding base64" passes without a colon, while "Content-Type
        // text/plain" does not. The test also turns away longer names: in "Content-Types: x" the
        // scan stops at the 's' with no colon seen.
        if (colons == 0 && !(k.kind == kHkEncoding && blanks))
            continue;
        *value = j;
        return k.kind;
    }
    return kHkOther;
}

// A content header, also behind leading blanks (clients take such a line as
// a header of its own, not as a continuation).
bool ClassifyLenientText(const u8* t, u32 n)
{
    size_t at = 0;
    // The kind depends on the start of the line alone, so at most 64 bytes are copied and the
    // value's position is dropped.
    return ClassifyLenient(std::string(reinterpret_cast<const char*>(t), n < 64 ? n : 64), &at) != kHkOther;
}

// A line that may start a header: a name, maybe blanks, and a colon; or a
// content header without its colon.
bool LooksLikeHeader(const u8* t, u32 n)
{
    // The name is a run of printable ASCII without blanks, and the scan gives up after 200 bytes
    // so that a long data line is not searched to its end for a colon.
    u32 i = 0;
    while (i < n && i < 200 && t[i] > 0x20 && t[i] < 0x7f && t[i] != ':')
        ++i;
    if (i == 0)
        return false;
    const u32 name = i;
    while (i < n && IsBlank(t[i]))
        ++i;
    if (i < n && t[i] == ':')
        return true;
    // Without a colon the line must begin with "content-" in any case, which takes at least 8 name
    // bytes.
    return name >= 8 && MemStartsNoCase(t, n, "content-");
}

// Unfolded text: breaks go with the blanks behind them.
std::string Unfold(const std::string& s)
{
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '\r' || s[i] == '\n') {
            while (i < s.size() && (s[i] == '\r' || s[i] == '\n'))
                ++i;
            // The blanks go as well, so a value folded in its middle comes out in one piece: "ab",
            // a break and " cd" give "abcd".
            while (i < s.size() && IsBlank(static_cast<u8>(s[i])))
                ++i;
            continue;
        }
        r += s[i++];
    }
    return r;
}

std::string DecodeWords(const std::string& s)
{
    std::string r;
    // A failed decode is reported as lack of memory. MimeAltRead turns the exception into its
    // return code, and MimeAltEncodingModes falls back to the undecoded text.
    if (!MimeDecodeEncodedWords(reinterpret_cast<const u8*>(s.data()), static_cast<u32>(s.size()), &r))
        throw std::bad_alloc();
    return r;
}

// RFC 2231 sections joined in index order, a repeated section's last
// value winning; the charset prefix dropped, %XX decoded, NUL bytes (UTF-16)
// dropped.
void JoinSectionsLastWins(const u8* t, u32 n, std::vector<std::string>* out)
{
    // The index picks the slot, so order in the text does not matter and a repeat overwrites:
    // boundary*0=ab; boundary*1=cd; boundary*0=x gives "xcd". Missing indexes stay empty and add
    // nothing to the joined value.
    std::vector<std::string> sections;
    bool any = false;
    u32 from = 0;
    while (from < n) {
        const u8* p = MemFindNoCase(t + from, "boundary*", n - from);
        if (!p)
            break;
        u32 i = static_cast<u32>(p - t) + 9;
        from = i;
        u32 idx = 0, digits = 0;
        // Three digits at most keep the index below 1000, which bounds the resize of sections.
        while (i < n && t[i] >= '0' && t[i] <= '9' && digits < 3)
            idx = idx * 10 + (t[i++] - '0'), ++digits;
        if (digits == 0)
            continue;
        if (i < n && t[i] == '*')
            ++i;
        if (i >= n || t[i] != '=')
            continue;
        ++i;
        std::string v;
        const bool quoted = i < n && t[i] == '"';
        if (quoted)
            ++i;
        while (i < n && (quoted ? t[i] != '"' : (t[i] != ';' && !IsBlank(t[i]))))
            v += static_cast<char>(t[i++]);
        if (idx >= sections.size())
            sections.resize(idx + 1);
        sections[idx] = v;
        any = true;
    }
    if (!any)
        return;
    std::string joined;
    for (const std::string& s : sections)
        joined += s;
    // A charset and language prefix ends at the second apostrophe: us-ascii'en'abc gives "abc".
    // With fewer than two apostrophes the value stays whole.
    const size_t a = joined.find('\'');
    const size_t b = a == std::string::npos ? a : joined.find('\'', a + 1);
    if (b != std::string::npos)
        joined = joined.substr(b + 1);
    std::string d;
    for (size_t k = 0; k < joined.size(); ++k) {
        if (joined[k] == '%' && k + 2 < joined.size()) {
            const u32 hi = MimeHexDigit(static_cast<u8>(joined[k + 1]));
            const u32 lo = MimeHexDigit(static_cast<u8>(joined[k + 2]));
            d += static_cast<char>(hi * 16 + lo);
            k += 2;
            continue;
        }
        d += joined[k];
    }
    // The bytes 0xFE and 0xFF go together with the NUL bytes, which takes away a UTF-16 byte order
    // mark too.
    std::string noNul;
    for (char c : d)
        if (c != 0 && static_cast<u8>(c) != 0xFE && static_cast<u8>(c) != 0xFF)
            noNul += c;
    out->push_back(noNul);
}

// Boundary values a client may take from one content-type value.
void BoundaryForms(const std::string& text, std::vector<std::string>* out)
{
    // Marks where this call's values begin, so that the encoded-word pass at the end leaves
    // earlier callers' entries alone.
    const size_t before = out->size();
    JoinSectionsLastWins(reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()), out);
    const u8* t = reinterpret_cast<const u8*>(text.data());
    const u32 n = static_cast<u32>(text.size());
    // The strict reading of the parameter list.
    const u8* semi = MemChr(t, ';', n);
    if (semi) {
        std::string v;
        const u32 off = static_cast<u32>(semi - t) + 1;
        if (MimeReadParamValue(t + off, n - off, "boundary", &v)) {
            out->push_back(v);
            std::string noNul;
            for (char c : v)
                if (c != 0)
                    noNul += c;
            if (noNul != v)
                out->push_back(noNul);  // UTF-16 sections
        }
    }
    // Every "boundary" word, whatever stands before it.
    u32 from = 0;
    // The hit limit bounds the work on a value that repeats the word many times; from moves past
    // the word on each hit, so the search advances even when a hit is passed over.
    for (u32 hits = 0; hits <= 2 * MIME_ALT_MAX_BOUNDARIES && from < n; ++hits) {
        const u8* p = MemFindNoCase(t + from, "boundary", n - from);
        if (!p)
            break;
        u32 i = static_cast<u32>(p - t) + 8;
        from = i;
        // A letter or digit in front means another parameter's name, such as "myboundary", while
        // "x-boundary" is still tried.
        if (p > t && IsAlnum(p[-1]))
            continue;
        // RFC 2231 names, quotes around the name.
        bool sections = false;
        while (i < n &&
               (t[i] == '*' || (t[i] >= '0' && t[i] <= '9') || t[i] == '"' || t[i] == '\'' || IsBlank(t[i]))) {
            if (t[i] == '*')
                sections = true;
            ++i;
        }
        if (i >= n || t[i] != '=')
            continue;
        ++i;
        while (i < n && IsBlank(t[i]))
            ++i;
        if (i >= n)
            continue;
        if (sections)
            continue;  // joined by the strict reading above
        std::string v;
        if (t[i] == '"' || t[i] == '\'') {
            const u8 q = t[i++];
            // Two versions of a quoted value are kept, since a client may or may not honour the
            // escape: "a\b" gives "ab" and "a\b". Where they are equal, AddCandidate drops the
            // second.
            std::string raw, unesc;
            u32 k = i;
            bool closed = false;
            for (; k < n; ++k) {
                if (t[k] == '\\' && q == '"' && k + 1 < n) {
                    raw += static_cast<char>(t[k]);
                    raw += static_cast<char>(t[k + 1]);
                    unesc += static_cast<char>(t[k + 1]);
                    ++k;
                    continue;
                }
                if (t[k] == q) {
                    closed = true;
                    break;
                }
                raw += static_cast<char>(t[k]);
                unesc += static_cast<char>(t[k]);
            }
            if (!closed) {
                // An unterminated quote: up to the next ';', and up to a blank.
                const size_t semi2 = unesc.find(';');
                std::string a = unesc.substr(0, semi2);
                while (!a.empty() && IsBlank(static_cast<u8>(a.back())))
                    a.pop_back();
                out->push_back(a);
                const size_t b = unesc.find_first_of(" \t");
                out->push_back(unesc.substr(0, b));
            } else {
                out->push_back(unesc);
                out->push_back(raw);
            }
            continue;
        }
        u32 k = i;
        // An unquoted value ends at ';' or ',' but not at a blank, so abc def; charset=x gives
        // "abc def" here and the shorter "abc" just below.
        while (k < n && t[k] != ';' && t[k] != ',')
            ++k;
        std::string whole(reinterpret_cast<const char*>(t + i), k - i);
        while (!whole.empty() && IsBlank(static_cast<u8>(whole.back())))
            whole.pop_back();
        out->push_back(whole);
        const size_t b = whole.find_first_of(" \t");
        if (b != std::string::npos)
            out->push_back(whole.substr(0, b));
        if (whole.size() >= 2 && whole[0] == '=' && whole[1] == '?') {
            std::string d = DecodeWords(whole);
            if (!d.empty() && (d[0] == '"' || d[0] == '\''))
                d = d.substr(1);
            if (!d.empty() && (d.back() == '"' || d.back() == '\''))
                d.pop_back();
            out->push_back(d);
        }
        // Backslash escapes outside quotes.
        if (whole.find('\\') != std::string::npos) {
            std::string u;
            for (size_t m = 0; m < whole.size(); ++m) {
                if (whole[m] == '\\' && m + 1 < whole.size())
                    ++m;
                u += whole[m];
            }
            out->push_back(u);
        }
    }
    // Encoded words in a value.
    for (size_t k = before, e = out->size(); k < e; ++k) {
        if ((*out)[k].find("=?") == std::string::npos)
            continue;
        std::string d = DecodeWords((*out)[k]);
        if (!d.empty() && (d[0] == '"' || d[0] == '\''))
            d = d.substr(1);
        if (!d.empty() && (d.back() == '"' || d.back() == '\''))
            d.pop_back();
        out->push_back(d);
    }
}

// What one header block says, filled line by line by TakeHeader. Repeated types and encodings are
// kept side by side, because clients may differ on which of them counts.
struct Headers {
    std::vector<std::string> types;      // content-type values, unfolded
    std::vector<std::string> encodings;  // transfer-encoding values
    std::string fileName;
    u32 lines = 0;
    bool content = false;  // a content header was seen

    bool Multipart() const
    {
        // The type is tested as written and again with its encoded words decoded; one match among
        // the kept types is enough.
        for (const std::string& t : types)
            if (IsMultipartText(t) || IsMultipartText(DecodeWords(t)))
                return true;
        return false;
    }

    // The media type, comments and stray quotes, escapes and blanks around
    // it left out, is "multipart" in any case.
    static bool IsMultipartText(const std::string& t)
    {
        // Comments may stand inside the word: "multi(x)part"/mixed, quotes included, collects
        // "multipart" up to the '/'. A digit or other sign outside a comment ends the test with
        // false.
        std::string letters;
        u32 level = 0;
        for (char ch : t) {
            const u8 c = static_cast<u8>(ch);
            if (c == '(')
                ++level;
            else if (c == ')' && level > 0)
                --level;
            else if (level > 0)
                continue;
            else if (c == '/' || c == ';')
                break;
            else if (Lower(c) >= 'a' && Lower(c) <= 'z')
                letters += static_cast<char>(Lower(c));
            else if (c != '"' && c != '\'' && c != '\\' && !IsBlank(c))
                return false;
        }
        return letters == "multipart";
    }
};

bool NameParam(const std::string& value, const char* attr, std::string* name)
{
    const size_t semi = value.find(';');
    if (semi == std::string::npos)
        return false;
    const u8* p = reinterpret_cast<const u8*>(value.data() + semi + 1);
    std::string v;
    if (!MimeReadParamValue(p, static_cast<u32>(value.size() - semi - 1), attr, &v))
        return false;
    v = DecodeWords(v);
    while (!v.empty() && IsBlank(static_cast<u8>(v.back())))
        v.pop_back();
    if (v.empty())
        return false;
    // The caller's string changes on success alone, so a header without a usable name keeps the
    // one found earlier.
    name->swap(v);
    return true;
}

void TakeHeader(const std::string& raw, Headers* h)
{
    // Lines of any kind are counted, because Split uses lines == 0 to tell whether a piece has had
    // a header yet.
    ++h->lines;
    std::string line = Unfold(raw);
    size_t at = 0;
    const u32 kind = ClassifyLenient(line, &at);
    if (kind == kHkOther)
        return;
    h->content = true;
    std::string value = line.substr(at);
    while (!value.empty() && IsBlank(static_cast<u8>(value.back())))
        value.pop_back();
    if (kind == kHkType) {
        // At most four types, and below four encodings, are kept; further repeats are passed over.
        if (h->types.size() < 4)
            h->types.push_back(value);
        if (h->fileName.empty())
            NameParam(value, "name", &h->fileName);
    } else if (kind == kHkEncoding) {
        if (h->encodings.size() < 4)
            h->encodings.push_back(value);
    } else {
        std::string n;
        // A disposition's file name replaces any earlier name, whereas the type's "name" is taken
        // just when there is none. The result therefore does not depend on which of the two
        // headers comes first.
        if (NameParam(value, "filename", &n))
            h->fileName.swap(n);
    }
}

// ---------------------------------------------------------------------------
// The reader

struct Token {
    std::string text;
    u32 count = 0;
};

// One reading of one message. Run goes through the passes in order: ReadTop sets m_bodyStart and
// m_top, Collect fills m_cands and m_tokens, and Split and Fallback rely on these. The members go
// into the caller's result.
class Reader {
public:
    Reader(MimeSource* src, MimeAltResult* result) : m_src(src), m_res(result), m_size(src->GetSize()) {}
    u32 Run();

private:
    u32 ReadTop();
    u32 Collect();
    u32 Split(bool* matched);
    u32 Fallback();
    void CloseSegment(u32 end, bool byDelimiter);
    void Emit(u32 partStart, u32 rangeEnd, u32 dataStart, u32 dataLength, u32 mode, const std::string& name,
              const std::string& prefix = std::string());
    void AddCandidate(const std::string& value);
    bool DelimiterAt(const MimeLine& line, bool* closing) const;
    void DataLine(const MimeLine& line);
    u32 Modes(const Headers& h, u32* modes);
    void SuppressOwnBoundary();

    MimeSource* m_src;
    MimeAltResult* m_res;
    u32 m_size;
    u32 m_bodyStart = 0;
    Headers m_top;
    std::vector<std::string> m_cands;  // "--" + value
    std::vector<Token> m_tokens;
    // The boundaries of an encoded multipart while its data is read: its
    // delimiters are inside the encoding, not in the message.
    std::vector<std::string> m_suppressed;
    bool m_ybegin = false;

    // The piece being read by Split.
    struct Segment {
        // Stays false until the first delimiter, so the text in front of it forms no piece.
        bool open = false;
        bool inHeader = true;
        // The piece began at a closing delimiter. It is read all the same, as a message may carry
        // further parts there, but counts just when it has a content header.
        bool afterClose = false;
        Headers h;
        std::string pending;
        bool hasPending = false;
        // Lines skipped before the headers, three at most; after that the next such line starts
        // the data.
        u32 junk = 0;
        u32 partStart = 0;
        u32 dataStart = 0;
        u32 dataEnd = 0;
        bool anyData = false;
        bool lastB64 = false;
        bool firstB64 = false;  // the first data line is base64 and no header came before
        bool padSeen = false;   // a line held '='
        bool padThenData = false;
        bool oddLines = false;  // base64 lines with junk or incomplete quads
        // The preceding nonblank line was not made of whole base64 quads. That is normal for a
        // last line, so it turns into oddLines when another line follows.
        bool prevOdd = false;
        bool ybegin = false;
        u32 b64Lines = 0;
        u32 textLines = 0;
    } m_seg;
    // Remembers a base64 piece that a delimiter cut off after a full data line. m_bridge holds the
    // offer until the next piece is seen; m_bridgeActive holds it once that piece opens with
    // base64 data and no header.
    struct Bridge {
        bool set = false;
        u32 partStart = 0;
        u32 dataStart = 0;
        std::string name;
    } m_bridge, m_bridgeActive;
};

void Reader::Emit(u32 partStart, u32 rangeEnd, u32 dataStart, u32 dataLength, u32 mode, const std::string& name,
                  const std::string& prefix)
{
    // An empty piece is no member unless it has a prefix, which is content by itself.
    if (dataLength == 0 && prefix.empty())
        return;
    // Two passes or two equal readings may give the same bytes. The name and the part's range are
    // not compared, so the first entry's stay.
    for (const MimeAltMember& m : m_res->members)
        if (m.dataStart == dataStart && m.dataLength == dataLength && m.mode == mode && m.prefix == prefix)
            return;
    if (m_res->members.size() >= MIME_ALT_MAX_MEMBERS) {
        // Tells the caller that the list is incomplete; the entries already made are kept.
        m_res->capped = true;
        return;
    }
    MimeAltMember m;
    m.partStart = partStart;
    m.rangeEnd = rangeEnd < partStart ? partStart : rangeEnd;
    m.dataStart = dataStart;
    m.dataLength = dataLength;
    m.mode = mode;
    m.fileName = name;
    m.prefix = prefix;
    m_res->members.push_back(std::move(m));
}

void Reader::AddCandidate(const std::string& value)
{
    // An empty value would make every line that starts with "--" a delimiter, and a value with a
    // line break could not match a single line.
    if (value.empty() || value.size() > 200)
        return;
    for (char c : value)
        if (c == '\r' || c == '\n')
            return;
    // Stored with the dashes in front, so DelimiterAt compares a line directly. The duplicate test
    // comes before the limit, so a repeated value does not set capped.
    const std::string b = "--" + value;
    for (const std::string& c : m_cands)
        if (c == b)
            return;
    if (m_cands.size() >= MIME_ALT_MAX_BOUNDARIES) {
        m_res->capped = true;
        return;
    }
    m_cands.push_back(b);
}

u32 Reader::ReadTop()
{
    MimeCursor cur(m_src, 0, m_size);
    MimeLine line;
    std::string pending;
    bool has = false;
    u64 total = 0;
    while (cur.ReadLine(&line)) {
        // Line breaks count too. A header block over the limit is cut off there, and what follows
        // is read as the body.
        total += line.length + line.breakLength;
        if (total > MIME_HEADER_BLOCK_MAX)
            break;
        if (line.piece)
            continue;  // an over-long line is read as far as its first piece
        if (line.length == 0)
            break;
        if (IsBlank(line.text[0]) && has) {
            if (pending.size() < MIME_ALT_HEADER_LINE_MAX)
                pending.append(reinterpret_cast<const char*>(line.text), line.length).append("\n");
            continue;
        }
        // A header line is complete only when the next one starts, so it is taken one line late,
        // and the last one after the loop.
        if (has)
            TakeHeader(pending, &m_top);
        pending.assign(reinterpret_cast<const char*>(line.text), line.length);
        has = true;
    }
    if (has)
        TakeHeader(pending, &m_top);
    // The offset behind the blank line, or where reading stopped. The later body passes start
    // here.
    m_bodyStart = cur.Offset();
    return cur.Error();
}

// First pass: candidate boundaries from every content-type line, and the
// "--token" lines that recur.
u32 Reader::Collect()
{
    MimeCursor cur(m_src, 0, m_size);
    MimeLine line;
    std::string ct;
    bool inCt = false;
    // Ends the content-type line being gathered, if there is one. It runs at each line that does
    // not continue it and once more at the end of the file, where the header may be the last line.
    auto finish = [&]() {
        if (!inCt)
            return;
        inCt = false;
        std::vector<std::string> forms;
        const std::string unfolded = Unfold(ct);
        BoundaryForms(unfolded, &forms);
        std::string cleaned(unfolded);
        u32 len = static_cast<u32>(cleaned.size());
        // The text begins with the header name, so the string is never empty here and the address
        // of its first byte is valid. The cleaned form is tried just when it differs.
        MimeCleanHeaderValue(reinterpret_cast<u8*>(&cleaned[0]), &len);
        cleaned.resize(len);
        if (cleaned != unfolded)
            BoundaryForms(cleaned, &forms);
        for (const std::string& f : forms)
            AddCandidate(f);
    };
    while (cur.ReadLine(&line)) {
        if (line.piece)
            continue;
        const u8* t = line.text;
        const u32 n = line.length;
        if (inCt && n > 0 && IsBlank(t[0])) {
            if (ct.size() < MIME_ALT_HEADER_LINE_MAX)
                ct.append(reinterpret_cast<const char*>(t), n).append("\n");
            continue;
        }
        finish();
        u32 i = 0;
        while (i < n && (IsBlank(t[i]) || t[i] == '"' || t[i] == '\\'))
            ++i;
        // Content-type lines are looked for in the whole file, not just in header blocks, so the
        // boundaries of nested multiparts are found in the same pass.
        if (n - i >= 12 && MemStartsNoCase(t + i, n - i, "content-type")) {
            ct.assign(reinterpret_cast<const char*>(t), n);
            inCt = true;
            continue;
        }
        if (n >= 7 && t[0] == '=' && std::memcmp(t, "=ybegin", 7) == 0)
            m_ybegin = true;
        if (n > 2 && t[0] == '-' && t[1] == '-') {
            u32 e = 2;
            while (e < n && !IsBlank(t[e]))
                ++e;
            // A closing line counts for the same token as the opening one: "--abc" and "--abc--"
            // together give "abc" a count of 2. A plain rule such as "----" shrinks to nothing and
            // is passed over below.
            if (e >= 4 && t[e - 1] == '-' && t[e - 2] == '-')
                e -= 2;
            if (e <= 2 || e - 2 > 200)
                continue;
            const std::string tok(reinterpret_cast<const char*>(t + 2), e - 2);
            bool known = false;
            for (Token& k : m_tokens) {
                if (k.text == tok) {
                    ++k.count;
                    known = true;
                    break;
                }
            }
            // Tokens already known go on counting after the table is full; new ones are no longer
            // added.
            if (!known && m_tokens.size() < 2 * MIME_ALT_MAX_BOUNDARIES)
                m_tokens.push_back(Token{tok, 1});
        }
    }
    finish();
    return cur.Error();
}

bool Reader::DelimiterAt(const MimeLine& line, bool* closing) const
{
    if (line.piece || line.length < 3 || line.text[0] != '-' || line.text[1] != '-')
        return false;
    // A candidate need only match the start of the line, so "--abc" also accepts "--abc  " and
    // "--abcdef". The first match in candidate order decides, and it is closing when two dashes
    // follow directly.
    for (const std::string& c : m_cands) {
        // Boundaries of an encoded multipart are passed over while its data is read, as a match in
        // the encoded text would cut it short.
        if (std::find(m_suppressed.begin(), m_suppressed.end(), c) != m_suppressed.end())
            continue;
        const u32 n = static_cast<u32>(c.size());
        if (line.length >= n && std::memcmp(line.text, c.data(), n) == 0) {
            *closing = line.length >= n + 2 && line.text[n] == '-' && line.text[n + 1] == '-';
            return true;
        }
    }
    return false;
}

u32 Reader::Modes(const Headers& h, u32* modes)
{
    u32 count = 0;
    // Adds a reading once. The order of the calls matters, because readings beyond
    // MIME_ALT_MAX_READINGS are dropped and reported through capped.
    auto add = [&](u32 m) {
        for (u32 k = 0; k < count; ++k)
            if (modes[k] == m)
                return;
        if (count >= MIME_ALT_MAX_READINGS) {
            m_res->capped = true;
            return;
        }
        modes[count++] = m;
    };
    for (const std::string& e : h.encodings) {
        u32 m[MIME_ALT_MAX_READINGS];
        const u32 c = MimeAltEncodingModes(reinterpret_cast<const u8*>(e.data()), static_cast<u32>(e.size()), m);
        for (u32 k = 0; k < c; ++k)
            add(m[k]);
    }
    // With no encoding header the data is read as it stands, unless a type names BinHex.
    if (count == 0) {
        bool binhex = false;
        for (const std::string& t : h.types)
            binhex = binhex || ContainsNoCase(t, "mac-binhex40");
        add(binhex ? MIME_ALT_BINHEX : MIME_ALT_RAW);
    }
    // The half is inclusive: 3 base64 lines among 6 are enough, 2 among 5 are not. Without it,
    // stray '=' signs in ordinary text would bring in more readings.
    bool b64 = false;
    for (u32 k = 0; k < count; ++k)
        b64 = b64 || modes[k] == MIME_ALT_B64;
    // Other base64 readings only for data that is mostly base64 lines.
    b64 = b64 && m_seg.b64Lines * 2 >= m_seg.textLines;
    // Data behind the padding divides clients: some stop at the first '=', others decode on with a
    // new quad. Both readings are listed.
    if (b64 && m_seg.padThenData) {
        add(MIME_ALT_B64_STOP);
        add(MIME_ALT_B64_RESTART);
    }
    if (b64 && (m_seg.oddLines || m_seg.padThenData))
        add(MIME_ALT_B64_LINES);
    if (m_seg.ybegin)
        add(MIME_ALT_YENC);
    return count;
}

// Called when a piece's headers end, before its data is matched against the delimiters. It acts on
// a multipart whose encoding has a reading other than raw. Split lifts the suppression at the next
// delimiter that does match.
void Reader::SuppressOwnBoundary()
{
    const Headers& h = m_seg.h;
    if (!h.Multipart())
        return;
    bool encoded = false;
    for (const std::string& e : h.encodings) {
        u32 m[MIME_ALT_MAX_READINGS];
        const u32 c = MimeAltEncodingModes(reinterpret_cast<const u8*>(e.data()), static_cast<u32>(e.size()), m);
        for (u32 k = 0; k < c; ++k)
            encoded = encoded || m[k] != MIME_ALT_RAW;
    }
    if (!encoded)
        return;
    // The same forms that Collect derives are built again, so the strings equal those in m_cands,
    // "--" included.
    std::vector<std::string> forms;
    for (const std::string& t : h.types)
        BoundaryForms(t, &forms);
    for (const std::string& f : forms)
        m_suppressed.push_back("--" + f);
}

void Reader::DataLine(const MimeLine& line)
{
    Segment& s = m_seg;
    if (!s.anyData)
        s.dataStart = line.offset;
    // Later blank lines do not move the end, so those in front of a delimiter stay out of the
    // data. Blank lines between data lines are inside the range anyway.
    if (line.length > 0 || !s.anyData) {
        s.dataEnd = line.offset + line.length;
        s.anyData = true;
    }
    if (line.piece) {
        s.lastB64 = false;
        return;
    }
    const u8* t = line.text;
    const u32 n = TrimRight(t, line.length);
    if (n == 0)
        return;
    if (n >= 7 && std::memcmp(t, "=ybegin", 7) == 0)
        s.ybegin = true;
    u32 count = 0;
    const bool b64 = IsBase64Line(t, n, &count);
    ++s.textLines;
    // A line whose first 16 bytes are all base64 counts as a base64 line even if junk follows, so
    // damaged lines do not pull the share below half.
    u32 lead = 0;
    if (b64 || (IsBase64Line(t, n < 16 ? n : 16, &lead) && lead >= 16))
        ++s.b64Lines;
    // Reached by nonblank lines only, so padding followed by empty lines is not taken for padding
    // followed by data.
    if (s.padSeen)
        s.padThenData = true;
    if (s.prevOdd)
        s.oddLines = true;
    s.prevOdd = false;
    const u8* eq = MemChr(t, '=', n);
    if (eq) {
        // Padding anywhere but at the end of the line, or followed by data.
        u32 k = static_cast<u32>(eq - t);
        // In "TQ==TWFu" the run of '=' ends at index 4 of 8, so data follows on the same line. In
        // "TWFuTQ==" it reaches the end, and the next nonblank line decides.
        while (k < n && t[k] == '=')
            ++k;
        if (k < n)
            s.padThenData = true;
        s.padSeen = true;
    }
    if (!b64 || count % 4 != 0)
        s.prevOdd = true;
    // A foreign character in a line without '=' is odd at once; it need not wait for another line.
    if (!b64 && !eq)
        s.oddLines = true;
    // Lets CloseSegment offer a bridge. A short base64 line is more likely the data's real end, so
    // 16 characters are needed.
    s.lastB64 = b64 && count >= 16;
}

void Reader::CloseSegment(u32 end, bool byDelimiter)
{
    Segment& s = m_seg;
    if (!s.open)
        return;
    s.open = false;
    // A header line may still be waiting when the piece ends without a blank line; it has to be
    // taken before the name and the modes are read.
    if (s.hasPending) {
        TakeHeader(s.pending, &s.h);
        s.hasPending = false;
    }
    const std::string& name = s.h.fileName;
    const u32 length = s.anyData && s.dataEnd > s.dataStart ? s.dataEnd - s.dataStart : 0;
    // With the first piece's data at 500 and this piece's data ending at 1400, one member of 900
    // bytes is listed. The line-wise decoder passes over the delimiter inside it, as that line
    // starts with '-'.
    if (m_bridgeActive.set) {
        // A delimiter between base64 lines: the part may go on behind it.
        Emit(m_bridgeActive.partStart, end, m_bridgeActive.dataStart,
             s.dataEnd > m_bridgeActive.dataStart ? s.dataEnd - m_bridgeActive.dataStart : 0, MIME_ALT_B64_LINES,
             m_bridgeActive.name);
        m_bridgeActive.set = false;
    }
    // An offer holds for the piece directly behind it, so one that was not taken up lapses here.
    m_bridge.set = false;
    // Text behind a closing delimiter without a content header is the message's trailing text, not
    // a part.
    if (s.afterClose && !s.h.content)
        return;
    u32 modes[MIME_ALT_MAX_READINGS];
    const u32 count = Modes(s.h, modes);
    if (s.h.Multipart()) {
        // An encoded multipart is decoded as a leaf, its own type in front.
        for (u32 k = 0; k < count; ++k) {
            if (modes[k] == MIME_ALT_RAW)
                continue;
            const std::string type = s.h.types.empty() ? std::string() : s.h.types.front();
            // The decoded bytes are a multipart body without headers. With the type in front they
            // form a message again, whose boundary can be found.
            const std::string prefix = "Content-Type: " + type + "\r\n\r\n";
            Emit(s.partStart, end, s.dataStart, length, modes[k], name, prefix);
        }
        return;
    }
    if (length == 0)
        return;
    bool b64 = false;
    for (u32 k = 0; k < count; ++k) {
        Emit(s.partStart, end, s.dataStart, length, modes[k], name);
        b64 = b64 || modes[k] == MIME_ALT_B64;
    }
    // Only a delimiter leaves something to go on with; at the end of the file there is no next
    // piece.
    if (b64 && byDelimiter && s.lastB64) {
        m_bridge.set = true;
        m_bridge.partStart = s.partStart;
        m_bridge.dataStart = s.dataStart;
        m_bridge.name = name;
    }
}

u32 Reader::Split(bool* matched)
{
    *matched = false;
    MimeCursor cur(m_src, m_bodyStart, m_size);
    MimeLine line;
    u32 prevBreak = 0;
    // Run may call Split twice and also uses m_seg itself, so state of an earlier pass must not
    // carry over.
    m_seg = Segment();
    m_bridge = Bridge();
    m_bridgeActive = Bridge();
    while (cur.ReadLine(&line)) {
        bool closing = false;
        if (DelimiterAt(line, &closing)) {
            *matched = true;
            // The line break in front of a delimiter belongs to it, not to the data: a delimiter
            // at 300 after a CR LF gives 298, which ends the old piece and starts the new one.
            const u32 at = line.offset - prevBreak;
            CloseSegment(at, true);
            // Must follow CloseSegment and precede the next piece's headers, which may suppress
            // boundaries of their own.
            m_suppressed.clear();
            m_seg = Segment();
            m_seg.open = true;
            m_seg.afterClose = closing;
            m_seg.partStart = at;
            m_seg.dataStart = cur.Offset();
            prevBreak = line.breakLength;
            continue;
        }
        prevBreak = line.breakLength;
        Segment& s = m_seg;
        if (!s.open)
            continue;
        if (!s.inHeader) {
            DataLine(line);
            continue;
        }
        if (line.piece) {
            if (s.hasPending && s.pending.size() < MIME_ALT_HEADER_LINE_MAX)
                s.pending.append(reinterpret_cast<const char*>(line.text), line.length);
            continue;
        }
        const u8* t = line.text;
        const u32 n = line.length;
        if (n == 0 && !s.hasPending && s.h.lines == 0 && s.junk < 3) {
            // A blank line before the headers: the strict reading starts the
            // data behind it; this one skips it when a content header follows.
            MimeCursor look = cur;
            // The copy reads ahead by one line while cur keeps its place, so the content header is
            // read again as the next line.
            MimeLine next;
            const bool header = look.ReadLine(&next) && !next.piece && next.length > 0 &&
                                ClassifyLenientText(next.text, next.length);
            cur.Invalidate();  // the look ahead may have moved the file's window
            if (header) {
                ++s.junk;
                continue;
            }
        }
        if (n == 0) {
            if (s.hasPending)
                TakeHeader(s.pending, &s.h);
            s.hasPending = false;
            // The headers end here, and what follows goes to DataLine until a delimiter matches.
            s.inHeader = false;
            s.dataStart = cur.Offset();
            SuppressOwnBoundary();
            continue;
        }
        const u32 lead = MemSpan(t, " \t", n);
        // A line with leading blanks normally continues the header above it, but " Content-Type:
        // x" starts a header of its own. Taking it as a continuation would hide the type inside
        // another header's value.
        if (IsBlank(t[0]) && !(lead < n && ClassifyLenientText(t + lead, n - lead))) {
            // A line of blanks continues the header line too.
            if (s.hasPending) {
                if (s.pending.size() < MIME_ALT_HEADER_LINE_MAX)
                    s.pending.append("\n").append(reinterpret_cast<const char*>(t), n);
            } else if (LooksLikeHeader(t + lead, n - lead)) {
                s.pending.assign(reinterpret_cast<const char*>(t), n);
                s.hasPending = true;
            }
            continue;
        }
        if (LooksLikeHeader(t + lead, n - lead)) {
            if (s.hasPending)
                TakeHeader(s.pending, &s.h);
            s.pending.assign(reinterpret_cast<const char*>(t), n);
            s.hasPending = true;
            continue;
        }
        // Sixteen or more base64 characters are taken for data, so such a line is not thrown away
        // as junk. A shorter run could be an ordinary word.
        u32 count = 0;
        const bool b64 = IsBase64Line(t, n, &count) && count >= 16;
        if (!s.hasPending && s.h.lines == 0 && !b64 && s.junk < 3) {
            // A junk, blank or vertical-tab line before the headers: skipped
            // here (the strict reading takes it as the start of the data).
            ++s.junk;
            continue;
        }
        // The piece opens directly with base64, with no header and no skipped line. The delimiter
        // may thus have stood in the middle of the earlier piece's data, and that piece's offer is
        // taken up.
        if (!s.hasPending && s.h.lines == 0 && s.junk == 0 && b64 && m_bridge.set) {
            m_bridgeActive = m_bridge;
            m_bridge.set = false;
        }
        if (s.hasPending)
            TakeHeader(s.pending, &s.h);
        // Data begins without a blank line after the headers. This line already belongs to it, so
        // it goes to DataLine at once instead of being lost.
        s.hasPending = false;
        s.inHeader = false;
        SuppressOwnBoundary();
        DataLine(line);
    }
    if (m_seg.open)
        CloseSegment(m_size, false);
    return cur.Error();
}

// A multipart that no delimiter splits: runs of base64 lines, uuencoded,
// BinHex and yEnc blocks are its parts.
u32 Reader::Fallback()
{
    MimeCursor cur(m_src, m_bodyStart, m_size);
    MimeLine line;
    bool armour = false;
    u32 runStart = 0, runLines = 0, runEnd = 0;
    // Lists the lines gathered so far when there are enough of them, and starts over. Fewer lines
    // are dropped, since a word or two of plain text can look like base64.
    auto endRun = [&]() {
        if (runLines >= MIME_ALT_B64_RUN_MIN)
            Emit(runStart, runEnd, runStart, runEnd - runStart, MIME_ALT_B64, "");
        runLines = 0;
    };
    while (cur.ReadLine(&line)) {
        if (line.piece) {
            endRun();
            continue;
        }
        const u8* t = line.text;
        const u32 n = line.length;
        // The body of a PGP block is base64 too, but no attachment; while armour is set its lines
        // never enter a run.
        if (n >= 14 && std::memcmp(t, "-----BEGIN PGP", 14) == 0)
            armour = true;
        if (n >= 12 && std::memcmp(t, "-----END PGP", 12) == 0)
            armour = false;
        u32 count = 0;
        const bool b64 = !armour && IsBase64Line(t, n, &count);
        if (b64 && count >= MIME_ALT_B64_LINE_MIN) {
            if (runLines == 0)
                runStart = line.offset;
            ++runLines;
            runEnd = line.offset + n;
            continue;
        }
        // The last line of base64 is usually shorter than the minimum length. It is accepted
        // behind a long enough run and closes it.
        if (b64 && runLines >= MIME_ALT_B64_RUN_MIN) {
            runEnd = line.offset + n;  // the run's short last line
            endRun();
            continue;
        }
        endRun();
        if (MimeIsUuBeginLine(t, n)) {
            u32 nameOffset = 0;
            const u32 nameLength = MimeCheckUuBegin(t + 6, n - 6, &nameOffset);
            // The name is copied now, because the loop below reads further lines into line.
            const std::string name(reinterpret_cast<const char*>(t + 6 + nameOffset), nameLength);
            const u32 start = line.offset;
            const u32 dataStart = cur.Offset();
            // Without an "end" line the block runs to the end of the file and is still listed.
            while (cur.ReadLine(&line))
                if (!line.piece && line.length == 3 && std::memcmp(line.text, "end", 3) == 0)
                    break;
            Emit(start, cur.Offset(), dataStart, cur.Offset() - dataStart, MIME_ALT_UU, name);
        } else if (MimeIsBinHexBanner(t, n)) {
            const u32 start = line.offset;
            const u32 dataStart = cur.Offset();
            // BinHex data stands between two colons, so the block ends with the line that holds
            // the second one, or with the file.
            u32 colons = 0;
            while (colons < 2 && cur.ReadLine(&line))
                for (u32 k = 0; k < line.length && colons < 2; ++k)
                    if (line.text[k] == ':')
                        ++colons;
            // The name from the stream's own header, as in a text body.
            MimeBinHexInfo info;
            MimeReadBinHexHeader(m_src, nullptr, dataStart, cur.Offset() - dataStart, &info);
            // The header reader used the same source and may have moved its window, so the cursor
            // must fetch its bytes again.
            cur.Invalidate();
            std::string name;
            if (info.headerComplete)
                name.assign(reinterpret_cast<const char*>(info.name), info.nameLength);
            Emit(start, cur.Offset(), dataStart, cur.Offset() - dataStart, MIME_ALT_BINHEX, name);
        } else if (n >= 7 && std::memcmp(t, "=ybegin", 7) == 0) {
            // The "=ybegin" line is part of the data range, as DecodeYenc drops everything in
            // front of it. The uuencoded range above starts behind its begin line.
            const u32 start = line.offset;
            std::string name;
            const u8* p = MemFind(t, n, reinterpret_cast<const u8*>(" name="), 6);
            if (p)
                name.assign(reinterpret_cast<const char*>(p + 6), static_cast<size_t>(t + n - p - 6));
            while (cur.ReadLine(&line))
                if (!line.piece && line.length >= 5 && std::memcmp(line.text, "=yend", 5) == 0)
                    break;
            Emit(start, cur.Offset(), start, cur.Offset() - start, MIME_ALT_YENC, name);
        }
    }
    endRun();
    return cur.Error();
}

u32 Reader::Run()
{
    u32 rc = ReadTop();
    if (rc)
        return rc;
    rc = Collect();
    if (rc)
        return rc;
    // A boundary found anywhere is enough, even if the message's own type is not multipart.
    const bool multipart = m_top.Multipart() || !m_cands.empty();
    if (!multipart) {
        m_seg = Segment();
        m_seg.open = true;
        m_seg.inHeader = false;
        // The body is one piece under the message's own headers. Its lines still pass through
        // DataLine, since Modes needs the counts to choose among the base64 readings.
        m_seg.h = m_top;
        m_seg.partStart = m_bodyStart;
        m_seg.dataStart = m_bodyStart;
        MimeCursor cur(m_src, m_bodyStart, m_size);
        MimeLine line;
        while (cur.ReadLine(&line))
            DataLine(line);
        if (cur.Error())
            return cur.Error();
        m_seg.ybegin = m_seg.ybegin || m_ybegin;
        CloseSegment(m_size, false);
        return 0;
    }
    if (!m_top.encodings.empty()) {
        // An encoded multipart message: its body decoded as a leaf.
        m_seg = Segment();
        m_seg.open = true;
        m_seg.inHeader = false;
        m_seg.h = m_top;
        m_seg.partStart = m_bodyStart;
        m_seg.dataStart = m_bodyStart;
        // The body is not read line by line here, so its end is set by hand. With no lines
        // counted, Modes gives just the readings that the headers name.
        m_seg.dataEnd = m_size;
        m_seg.anyData = m_size > m_bodyStart;
        CloseSegment(m_size, false);
    }
    bool matched = false;
    if (!m_cands.empty()) {
        rc = Split(&matched);
        if (rc)
            return rc;
    }
    if (!matched) {
        // No boundary the headers give: the first "--token" line that recurs.
        m_cands.clear();
        // Two sightings are needed, which an opening line and its closing line already give; a
        // single line starting with "--" may be plain text.
        for (const Token& k : m_tokens)
            if (k.count >= 2)
                AddCandidate(k.text);
        if (!m_cands.empty()) {
            rc = Split(&matched);
            if (rc)
                return rc;
        }
    }
    // Reached when neither the header's boundaries nor the recurring tokens occur as delimiters.
    // Members of an encoded body listed above stay in the result.
    if (!matched)
        return Fallback();
    return 0;
}

// ---------------------------------------------------------------------------
// Decoders of the readings

class Out {
public:
    Out(std::vector<u8>* v, u32 capacity) : m_v(v), m_cap(capacity) {}
    bool Put(u8 b)
    {
        if (m_n >= m_cap)
            return false;
        m_v->push_back(b);
        ++m_n;
        return true;
    }
    bool Full() const { return m_n >= m_cap; }

private:
    std::vector<u8>* m_v;
    u32 m_cap;
    u32 m_n = 0;
};

// The bits of a base64 quad so far.
struct Quad {
    u32 acc = 0;
    u32 n = 0;
    void Add(u8 v, Out* out)
    {
        // "TWFu" has the values 19, 22, 5 and 46, which make 0x4D616E and so the bytes "Man".
        acc = (acc << 6) | v;
        if (++n == 4) {
            out->Put(static_cast<u8>(acc >> 16));
            out->Put(static_cast<u8>(acc >> 8));
            out->Put(static_cast<u8>(acc));
            acc = 0;
            n = 0;
        }
    }
    // Two or three values give one or two bytes.
    void Flush(Out* out)
    {
        // "TQ" leaves 19 and 16, so acc is 1232; shifted by 12 bits it is 0x4D0000 and gives the
        // one byte 'M'. A single value holds 6 bits, too few for a byte, and is dropped.
        if (n >= 2) {
            const u32 a = acc << (6 * (4 - n));
            out->Put(static_cast<u8>(a >> 16));
            if (n == 3)
                out->Put(static_cast<u8>(a >> 8));
        }
        acc = 0;
        n = 0;
    }
};

// Decodes base64 whose padding may come early. "TQ==TQ==" gives "M" when decoding stops at the
// first '=', and "MM" with restart. The second '=' of a pair finds the quad empty and adds
// nothing.
u32 DecodePadded(MimeSource* src, u32 start, u32 length, bool restart, Out* out)
{
    const u8* table = MimeBase64DecodeTable();
    MimeCursor cur(src, start, start + length);
    Quad q;
    bool stop = false;
    while (!stop && !out->Full()) {
        u32 got = 0;
        const u8* p = cur.Peek(MimeCursor::kMaxPeek, &got);
        if (!p)
            break;
        for (u32 i = 0; i < got; ++i) {
            if (p[i] == '=') {
                q.Flush(out);
                if (!restart) {
                    stop = true;
                    break;
                }
                continue;
            }
            const u8 v = table[p[i]];
            // Line breaks and other bytes outside the alphabet are passed over without disturbing
            // the quad, which also carries on from one peeked block to the next.
            if (v != 64)
                q.Add(v, out);
        }
        cur.Skip(got);
    }
    // After a stop the quad has been flushed already; otherwise unpadded data ends here and its
    // last bytes are still due.
    if (!stop)
        q.Flush(out);
    return cur.Error();
}

u32 DecodeLines(MimeSource* src, u32 start, u32 length, Out* out)
{
    const u8* table = MimeBase64DecodeTable();
    MimeCursor cur(src, start, start + length);
    MimeLine line;
    while (!out->Full() && cur.ReadLine(&line)) {
        const u8* t = line.text;
        const u32 n = line.length;
        if (line.piece || n == 0)
            continue;
        // Header, delimiter and armour lines hold no data.
        if (t[0] == '-' || MemChr(t, ':', n) || MemStartsNoCase(t, n, "begin-base64") ||
            MemStartsNoCase(t, n, "===="))
            continue;
        // A new quad for each line keeps an error local: a line of 5 characters loses its fifth,
        // and the next line is in step again.
        Quad q;
        for (u32 i = 0; i < n; ++i) {
            if (t[i] == '#')
                break;
            if (t[i] == '=') {
                q.Flush(out);  // a padded quad ends the line's data
                break;
            }
            const u8 v = table[t[i]];
            if (v != 64)
                q.Add(v, out);
        }
        // An incomplete quad without padding is dropped.
    }
    return cur.Error();
}

u32 DecodeYenc(MimeSource* src, u32 start, u32 length, Out* out)
{
    MimeCursor cur(src, start, start + length);
    MimeLine line;
    // Lines in front of "=ybegin" are no data. The range may start earlier, because a body with a
    // yEnc block in it is listed as a whole.
    bool in = false;
    while (!out->Full() && cur.ReadLine(&line)) {
        const u8* t = line.text;
        const u32 n = line.length;
        if (!line.piece && n >= 7 && std::memcmp(t, "=ybegin", 7) == 0) {
            in = true;
            continue;
        }
        if (!in)
            continue;
        if (!line.piece && n >= 6 && std::memcmp(t, "=ypart", 6) == 0)
            continue;
        if (!line.piece && n >= 5 && std::memcmp(t, "=yend", 5) == 0)
            break;
        for (u32 i = 0; i < n; ++i) {
            if (t[i] == '=') {
                if (i + 1 >= n)
                    break;
                // An escaped byte had 64 added on top of the usual 42: the byte 19 would become
                // 61, which is '=', so it is written as '=' and 125, and 125 - 64 - 42 is 19
                // again. The cast to u8 lets small values wrap round.
                out->Put(static_cast<u8>(t[++i] - 64 - 42));
            } else {
                out->Put(static_cast<u8>(t[i] - 42));
            }
        }
    }
    return cur.Error();
}

// A gzip member's deflate stream, through the engine's own inflate.
void Gunzip(const std::vector<u8>& in, std::vector<u8>* out)
{
    const u32 n = static_cast<u32>(in.size());
    // The fixed header takes 10 bytes and the trailer 8, so 18 is the least possible. Input that
    // is no gzip member with deflate leaves *out as it was, which is empty in MimeAltDecode.
    if (n < 18 || in[0] != 0x1f || in[1] != 0x8b || in[2] != 8)
        return;
    const u8 flags = in[3];
    u32 pos = 10;
    // The optional fields follow in a fixed order: extra data with its length in front, then the
    // name and the comment, each ended by a NUL, then a header checksum of 2 bytes. Skipping them
    // in another order would miss the start of the stream.
    if (flags & 4) {
        if (pos + 2 > n)
            return;
        pos += 2 + LoadLe16(&in[pos]);
    }
    for (u8 bit : {u8(8), u8(16)}) {
        if (flags & bit) {
            while (pos < n && in[pos] != 0)
                ++pos;
            ++pos;
        }
    }
    if (flags & 2)
        pos += 2;
    if (pos + 8 > n)
        return;
    // The trailer's last 4 bytes state the unpacked size, which the input may set to anything.
    // Deflate cannot expand beyond about 1032 to 1, so 100 input bytes allow at most 103264, and
    // MIME_ALT_DECODED_MAX caps the allocation further.
    u32 size = LoadLe32(&in[n - 4]);
    const u64 bound = static_cast<u64>(n) * 1032u + 64u;
    if (size > MIME_ALT_DECODED_MAX || size > bound)
        size = static_cast<u32>(bound < MIME_ALT_DECODED_MAX ? bound : MIME_ALT_DECODED_MAX);
    out->resize(size);
    CZipDecoder dec;
    ZipMemoryReader reader(in.data(), n);
    dec.Decompress(&reader, pos, 8, 0, out->data(), size);
    // A stream that ends early or is damaged keeps the bytes it gave up to that point.
    out->resize(dec.OutputCount() <= size ? dec.OutputCount() : 0);
}

}  // namespace

// Turns a transfer-encoding value into the readings it may stand for, at least one. The caller's
// array must hold MIME_ALT_MAX_READINGS entries. Words are searched for inside the value, so
// "x-uuencode" is found, and one value may give several readings.
u32 MimeAltEncodingModes(const u8* value, u32 length, u32* modes)
{
    std::string raw(reinterpret_cast<const char*>(value), length);
    std::string v;
    try {
        v = Lowered(DecodeWords(raw));
    } catch (const std::bad_alloc&) {
        v = Lowered(raw);
    }
    // Only letters, digits and '-' count: escapes, quotes and blanks go.
    std::string s;
    // With blanks and quotes gone, "base 64" becomes "base64". The '-' stays, so "base-64" is
    // caught by the test for the beginning "base".
    for (char c : v)
        if (IsAlnum(static_cast<u8>(c)) || c == '-')
            s += c;
    u32 count = 0;
    auto add = [&](u32 m) {
        for (u32 k = 0; k < count; ++k)
            if (modes[k] == m)
                return;
        if (count < MIME_ALT_MAX_READINGS)
            modes[count++] = m;
    };
    if (s.find("gzip64") != std::string::npos)
        add(MIME_ALT_GZIP64);
    if (s.find("base64") != std::string::npos || s.find("b64") != std::string::npos ||
        (s.compare(0, 4, "base") == 0 && s.find("base64") == std::string::npos))
        add(MIME_ALT_B64);
    if (s.find("quoted") != std::string::npos || s.find("printab") != std::string::npos ||
        s.compare(0, 4, "quot") == 0 || s == "qp")
        add(MIME_ALT_QP);
    if (s.find("uue") != std::string::npos || s.find("uuencode") != std::string::npos)
        add(MIME_ALT_UU);
    if (s.find("yenc") != std::string::npos)
        add(MIME_ALT_YENC);
    // The known plain names and an empty value mean raw data. An unknown word such as "foo" gives
    // raw and base64, as clients may treat it either way.
    if (count == 0) {
        const bool plain = s.empty() || s == "7bit" || s == "8bit" || s == "binary";
        add(MIME_ALT_RAW);
        if (!plain)
            add(MIME_ALT_B64);
    }
    return count;
}

// Fills *result with the members of the lenient reading. On an error, entries made before it
// remain in the result.
u32 MimeAltRead(MimeSource* src, MimeAltResult* result)
{
    if (!src || !result)
        return VL_ERR_INVALID;
    try {
        Reader r(src, result);
        return r.Run();
    } catch (const std::bad_alloc&) {
        return VL_ERR_NO_MEMORY;
    }
}

// Decodes one member that MimeAltRead listed; the offsets must belong to the same source. The
// output starts with the member's prefix, and on an error it may hold a part of the data.
u32 MimeAltDecode(MimeSource* src, const MimeAltMember& m, std::vector<u8>* out)
{
    try {
        out->clear();
        out->reserve(m.prefix.size() + m.dataLength);
        out->insert(out->end(), m.prefix.begin(), m.prefix.end());
        // Where the decoded data begins. The resizes below are counted from here, so that the
        // prefix stays in front.
        const size_t base = out->size();
        u32 rc = 0;
        u32 written = 0;
        switch (m.mode) {
        case MIME_ALT_RAW: {
            MimeCursor cur(src, m.dataStart, m.dataStart + m.dataLength);
            // Peek shows the next bytes and Skip moves past them. It gives null at the end of the
            // range or on an error, which Error then tells apart.
            for (;;) {
                u32 got = 0;
                const u8* p = cur.Peek(MimeCursor::kMaxPeek, &got);
                if (!p)
                    break;
                out->insert(out->end(), p, p + got);
                cur.Skip(got);
            }
            rc = cur.Error();
            break;
        }
        case MIME_ALT_B64:
        case MIME_ALT_GZIP64: {
            // Room for each started quad: 10 encoded bytes give 2 * 3 + 3 = 9, and at most 7 are
            // used. The vector is cut to the written count afterwards.
            out->resize(base + m.dataLength / 4 * 3 + 3);
            if (!MimeDecodeBase64(src, nullptr, m.dataStart, m.dataLength, out->data() + base,
                                  m.dataLength / 4 * 3 + 3, &written))
                rc = src->GetLastError() ? src->GetLastError() : VL_ERR_IO;
            out->resize(base + written);
            if (m.mode == MIME_ALT_GZIP64 && rc == 0) {
                // The packed bytes need a vector of their own, because Gunzip expects the gzip
                // header at index 0 and a prefix may stand before it in *out.
                std::vector<u8> packed(out->begin() + static_cast<long>(base), out->end());
                std::vector<u8> plain;
                Gunzip(packed, &plain);
                out->resize(base);
                out->insert(out->end(), plain.begin(), plain.end());
            }
            break;
        }
        case MIME_ALT_B64_STOP:
        case MIME_ALT_B64_RESTART: {
            // Base64 never grows when decoded, so the encoded length is limit enough.
            Out o(out, m.dataLength);
            rc = DecodePadded(src, m.dataStart, m.dataLength, m.mode == MIME_ALT_B64_RESTART, &o);
            break;
        }
        case MIME_ALT_B64_LINES: {
            Out o(out, m.dataLength);
            rc = DecodeLines(src, m.dataStart, m.dataLength, &o);
            break;
        }
        case MIME_ALT_QP:
        case MIME_ALT_UU: {
            // Both encodings write at least one character for a byte of data, so the output fits
            // into the encoded length.
            out->resize(base + m.dataLength);
            const bool ok = m.mode == MIME_ALT_QP ? MimeDecodeQp(src, nullptr, m.dataStart, m.dataLength,
                                                                 out->data() + base, m.dataLength, &written)
                                                  : MimeDecodeUu(src, nullptr, m.dataStart, m.dataLength,
                                                                 out->data() + base, m.dataLength, &written);
            if (!ok)
                rc = src->GetLastError() ? src->GetLastError() : VL_ERR_IO;
            out->resize(base + written);
            break;
        }
        case MIME_ALT_BINHEX: {
            MimeBinHexInfo info;
            MimeReadBinHexHeader(src, nullptr, m.dataStart, m.dataLength, &info);
            // BinHex packs repeated bytes, so its data may be longer than its text. The stated
            // length is used when the header's checksum holds and it is at most 64 times the
            // encoded length: 1000 encoded bytes allow up to 64000.
            u32 cap = m.dataLength;
            if (info.headerCrcOk && static_cast<u64>(info.dataLength) <= 64ull * m.dataLength)
                cap = info.dataLength;
            if (cap > MIME_ALT_DECODED_MAX)
                cap = MIME_ALT_DECODED_MAX;
            out->resize(base + cap);
            MimeDecodeBinHex(src, nullptr, m.dataStart, m.dataLength, out->data() + base, cap, &written, true);
            out->resize(base + written);
            // Data written before a damaged place is kept, and the result reports just an error of
            // the source itself.
            rc = src->GetLastError();
            break;
        }
        case MIME_ALT_YENC: {
            Out o(out, m.dataLength);
            rc = DecodeYenc(src, m.dataStart, m.dataLength, &o);
            break;
        }
        default:
            break;
        }
        return rc;
    } catch (const std::bad_alloc&) {
        return VL_ERR_NO_MEMORY;
    }
}
