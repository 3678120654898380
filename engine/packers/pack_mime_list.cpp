/*
 * Recognises mail messages, lists their parts one at a time and decodes a part on request.
 * MimeOpenContext probes the head of the file and has ParseHeaders choose one of three body kinds;
 * NextPart then walks the body and fills m_member, which DecodePart reads, so a part must be
 * extracted before the next one is asked for. A stack of open boundaries tells where parts begin
 * and end. Anything that clients may read differently sets m_trigger, and once the strict walk is
 * exhausted the lenient readings follow, less those already given. The cursors share one source
 * whose window can move, hence the Invalidate calls after other reads.
 */
#include "pack_mime_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "pack_tar.h"
#include "vl_errors.h"

namespace {

inline bool IsBlank(u8 c) { return c == ' ' || c == '\t'; }

bool StartsWith(const u8* text, u32 length, const char* head, u32 headLength)
{
    return length >= headLength && std::memcmp(text, head, headLength) == 0;
}

// Length without trailing spaces and tabs.
u32 TrimRight(const u8* text, u32 length)
{
    while (length > 0 && IsBlank(text[length - 1]))
        --length;
    return length;
}

// An empty range counts as blank, which lets Match accept a line that ends exactly with its
// boundary.
bool OnlyBlanks(const u8* text, u32 length)
{
    for (u32 i = 0; i < length; ++i)
        if (!IsBlank(text[i]))
            return false;
    return true;
}

// Archives are ruled out before the line tests, because the text of a stored file could otherwise
// make its container look like a mail.
bool StartsLikeArchive(const u8* head, u32 length)
{
    struct Magic {
        const char* bytes;
        u32 length;
    };
    static constexpr Magic kMagic[] = {
        {"PK\x03\x04", 4}, {"Rar!", 4}, {"\x1f\x8b", 2}, {"BZh", 3}, {"\x60\xea", 2},
    };
    for (const Magic& m : kMagic)
        if (StartsWith(head, length, m.bytes, m.length))
            return true;
    // IsTarHeader is given no length, so a full 512-byte block must be present before it is
    // called.
    return length >= 512 && IsTarHeader(head);
}

// A line that a uuencoder would write: a count character, then the
// characters of that many bytes (a pad character or two may follow), all in
// the uuencode range.
bool IsUuDataLine(const u8* text, u32 length)
{
    // The count character runs from 33 to 96. A 96 passes here but is masked to zero below, so the
    // zero-length line that ends the data does not count as a data line.
    if (length < 2 || text[0] <= 32 || text[0] > 96)
        return false;
    const u32 n = (text[0] - 32u) & 63u;
    if (n == 0)
        return false;
    // Full groups of four characters for n bytes. With 'M' (77) n is 45 and full is 60, so lengths
    // 61 to 63 pass. With n = 4 full is 8 but the lower limit is 5, so a line whose last group was
    // cut off still passes; the upper limit is 11.
    const u32 full = (n + 2) / 3 * 4;
    if (length < 1 + 4 * (n / 3) || length > 1 + full + 2)
        return false;
    for (u32 i = 1; i < length; ++i)
        if (text[i] < 32 || text[i] > 96)
            return false;
    return true;
}

// "begin", a blank, a mode of octal digits, a blank and a name.
bool IsUuBeginWithMode(const u8* text, u32 length)
{
    // Stricter than MimeIsUuBeginLine, since it judges files not yet known to be mail: "begin 644
    // a.txt" passes, while "begin 64 a.txt" fails for having two mode digits.
    if (length < 6 || std::memcmp(text, "begin", 5) != 0 || !IsBlank(text[5]))
        return false;
    u32 i = 6;
    const u32 modeStart = i;
    while (i < length && text[i] >= '0' && text[i] <= '7')
        ++i;
    const u32 mode = i - modeStart;
    if (mode < 3 || mode > 4 || i >= length || !IsBlank(text[i]))
        return false;
    while (i < length && IsBlank(text[i]))
        ++i;
    // Something other than a blank must follow the mode, otherwise there is no name.
    return i < length;
}

struct Head {
    const char* text;
};

// Header names that mark a message among its first lines, in test order.
constexpr Head kHeads[] = {
    {"RECEIVED:"}, {"FROM:"}, {"TO:"}, {"SUBJECT:"}, {"MIME-VERSION:"}, {"CONTENT-"},
};

// Tells whether a part's body is worth searching for embedded blocks. A missing content type, or
// one with nothing before the slash, counts as text. The main type must be exactly four letters
// long: "text/plain" and a bare "text" pass, "textual/x" does not.
bool IsTextLike(const MimePartInfo& info)
{
    if (!info.hasContentType)
        return true;
    const u8* t = reinterpret_cast<const u8*>(info.contentType.GetText());
    const u32 len = info.contentType.GetLength();
    u32 i = 0;
    while (i < len && IsBlank(t[i]))
        ++i;
    u32 j = i;
    while (j < len && t[j] != '/')
        ++j;
    const u32 e = TrimRight(t + i, j - i);
    if (e == 0)
        return true;
    return e == 4 && MemStartsNoCase(t + i, e, "text");
}

}  // namespace

// ---------------------------------------------------------------------------
// Recognition and block lines

bool MimeIsUuBeginLine(const u8* text, u32 length)
{
    // Looser than IsUuBeginWithMode, as the body is already being listed: no mode is needed and a
    // zero byte may stand for the blank. The length test guarantees six bytes, which ScanPlainBody
    // relies on when it steps over them.
    return length > 5 && std::memcmp(text, "begin", 5) == 0 && (text[5] == ' ' || text[5] == '\t' || text[5] == 0);
}

bool MimeIsBinHexBanner(const u8* text, u32 length)
{
    return StartsWith(text, length, MIME_BINHEX_BANNER, MIME_BINHEX_BANNER_LENGTH);
}

// Splits what follows "begin " into mode and name, answering the name's length and setting its
// offset. "644 a.txt" has a first word of 3 characters, so the name is at offset 4 with length 5.
// In "my file.doc" the first word is no number, so the whole text is the name at offset 0.
u32 MimeCheckUuBegin(const u8* text, u32 length, u32* nameOffset)
{
    *nameOffset = 0;
    if (!text)
        return 0;
    const u32 word = MemCSpan(text, " \t", length, true);
    if (word < length) {
        // Stays true for an empty first word, so a text that starts with a blank loses that one
        // blank.
        bool mode = true;
        for (u32 i = 0; i < word && mode; ++i)
            mode = text[i] >= '0' && text[i] <= '8';
        if (mode) {
            *nameOffset = word + 1;
            return length - word - 1;
        }
    }
    return length;
}

// Classifies the first bytes in two passes: mail header names among the first lines, then an
// embedded block anywhere in the probe. The result tells ParseHeaders whether there is a header
// block to read at all.
u32 MimeRecognize(const u8* head, u32 length)
{
    if (!head || length == 0)
        return MIME_RECOGNIZED_NONE;
    if (length > MIME_IDENTIFY_BYTES)
        length = MIME_IDENTIFY_BYTES;
    if (StartsLikeArchive(head, length))
        return MIME_RECOGNIZED_NONE;

    const u8* cur = head;
    u32 rem = length;
    const u8* line = nullptr;
    u32 len = 0;
    for (u32 n = 0; n < MIME_IDENTIFY_LINES; ++n) {
        if (MimeReadLine(&cur, &rem, &line, &len))
            break;
        // Binary data is never a message, whatever its first bytes spell.
        if (n == 0 && MemChr(line, 0, len))
            return MIME_RECOGNIZED_NONE;
        // An empty line ends a header block, and an overlong line is no header; either one ends
        // the search for names but not the second pass below.
        if (len > MIME_IDENTIFY_LINE_MAX || len == 0)
            break;
        for (const Head& h : kHeads)
            if (MemStartsNoCase(line, len, h.text))
                return MIME_RECOGNIZED_HEADER;
    }

    // No header: a text that carries a uuencoded file or a BinHex stream
    // (a decoded text part) is opened as a plain body.
    cur = head;
    rem = length;
    // Set when the previous line was a "begin" line with a mode. Prose such as "begin 100 pushups"
    // is recognised only if the very next line also has the shape of uuencoded data.
    bool afterBegin = false;
    while (!MimeReadLine(&cur, &rem, &line, &len)) {
        if (afterBegin && IsUuDataLine(line, len))
            return MIME_RECOGNIZED_BLOCK;
        // Recomputed for each line, so that data further down does not count for an earlier
        // "begin".
        afterBegin = IsUuBeginWithMode(line, len);
        if (MimeIsBinHexBanner(line, len))
            return MIME_RECOGNIZED_BLOCK;
    }
    return MIME_RECOGNIZED_NONE;
}

// ---------------------------------------------------------------------------
// Boundary stack

u32 MimeBoundaryStack::Push(const u8* boundary, u32 length)
{
    // The budget is tested before the new cost is added: the push that crosses it still succeeds
    // and the next one fails. PopTo gives nothing back, so the sum covers all boundaries of the
    // message and not just those open at once.
    if (m_used > MIME_BOUNDARY_BUDGET)
        return VL_ERR_UNMONITORABLE;
    m_used += 2ull * length + 18;
    const u32 level = Count();
    try {
        m_entries.emplace_back();
        Entry& e = m_entries.back();
        // The index keys are views into this text, so it must neither change nor move while they
        // are in the index.
        e.text.reserve(static_cast<size_t>(length) + 2);
        e.text.assign(reinterpret_cast<const char*>(boundary), length);
        // One buffer serves both forms: the first length characters are the opening line, the
        // whole text is the closing line. The boundary is stored with its leading dashes, as it
        // stands in the message.
        e.text += "--";
        e.length = length;
        e.closeLength = length + 2;
        // Blanks at the end are left out of the key because Match looks lines up trimmed. Match
        // then compares the full text, so a boundary stored with a trailing blank still needs that
        // blank in the line.
        const std::string_view openKey(e.text.data(),
                                       TrimRight(reinterpret_cast<const u8*>(e.text.data()), length));
        const std::string_view closeKey(e.text.data(), e.closeLength);
        // A code holds the level and the kind of line: level 1 is filed as 2 for its opening line
        // and 3 for its closing line. Equal boundaries on several levels share one list, with the
        // innermost last.
        m_index[openKey].push_back(level * 2);
        m_index[closeKey].push_back(level * 2 + 1);
    } catch (const std::bad_alloc&) {
        // Takes back a half-made entry and whatever keys it has, so that a failed push leaves the
        // stack as it was.
        PopTo(level);
        return VL_ERR_NO_MEMORY;
    }
    return 0;
}

// Closes levels from the inside until count are left. This order matters when levels share a key,
// as the key is a view of the outermost one's text and must be dropped no later than that entry.
void MimeBoundaryStack::PopTo(u32 count)
{
    while (Count() > count) {
        const u32 level = Count() - 1;
        Entry& e = m_entries.back();
        // An entry whose Push failed before its text and lengths were complete has no keys in the
        // index.
        if (e.closeLength == e.length + 2 && e.text.size() == e.closeLength) {
            const std::string_view keys[2] = {
                std::string_view(e.text.data(), TrimRight(reinterpret_cast<const u8*>(e.text.data()), e.length)),
                std::string_view(e.text.data(), e.closeLength)};
            for (u32 k = 0; k < 2; ++k) {
                auto it = m_index.find(keys[k]);
                if (it == m_index.end())
                    continue;
                // The code is compared before it is removed: after a Push that failed between the
                // two insertions, the last code may belong to an outer level.
                if (!it->second.empty() && it->second.back() == level * 2 + k)
                    it->second.pop_back();
                // Lists left empty are erased while the entry still exists, since the lookup and
                // the erase may read the key's characters.
                if (it->second.empty())
                    m_index.erase(it);
            }
        }
        m_entries.pop_back();
    }
}

// Finds the open level whose boundary makes up the whole line, trailing blanks aside. Level and
// closing are written only on success.
bool MimeBoundaryStack::Match(const u8* line, u32 length, u32* level, bool* closing) const
{
    if (m_index.empty() || !line)
        return false;
    const u32 keyLength = TrimRight(line, length);
    const auto it = m_index.find(std::string_view(reinterpret_cast<const char*>(line), keyLength));
    if (it == m_index.end())
        return false;
    const std::vector<u32>& codes = it->second;
    // The innermost level wins. If "--ab" is open and "--ab--" is open inside it, the line
    // "--ab--" opens a part of the inner one instead of closing the outer one.
    for (size_t i = codes.size(); i-- > 0;) {
        const u32 lv = codes[i] / 2;
        const bool close = (codes[i] & 1) != 0;
        const Entry& e = m_entries[lv];
        const u32 n = close ? e.closeLength : e.length;
        if (length >= n && std::memcmp(line, e.text.data(), n) == 0 && OnlyBlanks(line + n, length - n)) {
            *level = lv;
            *closing = close;
            return true;
        }
    }
    return false;
}

// Looks for lines that begin with an open boundary but carry more text, such as "--abc" for
// "--ab". The strict reading takes them as data while a lenient client may split there, so callers
// set m_trigger. They ask only after Match has failed, as a closing line would pass here too.
bool MimeBoundaryStack::PrefixMatch(const u8* line, u32 length) const
{
    if (length < 3 || line[0] != '-' || line[1] != '-')
        return false;
    // Just the eight innermost levels are tried, which bounds the cost per line in deeply nested
    // mail.
    u32 checked = 0;
    for (auto it = m_entries.rbegin(); it != m_entries.rend() && checked < 8; ++it, ++checked)
        if (it->length > 2 && length > it->length && std::memcmp(line, it->text.data(), it->length) == 0)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// File source

const u8* MimeFileSource::View(u32 offset, u32 want, u32* got)
{
    (void)want;
    *got = 0;
    if (!m_file || offset >= m_size) {
        m_error = VL_ERR_END_OF_DATA;
        return nullptr;
    }
    if (!m_file->SeekTo(offset)) {
        // A file that fails without a code of its own still gets one here, because a zero in
        // m_error would read as success.
        m_error = m_file->GetLastError() ? m_file->GetLastError() : VL_ERR_END_OF_DATA;
        return nullptr;
    }
    const u8* p = m_file->GetPointer();
    if (!p) {
        m_error = m_file->GetLastError() ? m_file->GetLastError() : VL_ERR_END_OF_DATA;
        return nullptr;
    }
    // Everything from offset to the end of the window is handed out, whatever was asked for, and
    // never more than the file holds. A window that ends at 0x30000 gives 0x8000 bytes at offset
    // 0x28000. The sum is kept in 64 bits, as the end of a window may pass the 32-bit range.
    const u64 windowEnd = m_file->GetWindowStart() + m_file->GetWindowLength();
    u64 avail = windowEnd > offset ? windowEnd - offset : 0;
    if (avail > m_size - offset)
        avail = m_size - offset;
    *got = static_cast<u32>(avail);
    return p;
}

// ---------------------------------------------------------------------------
// Listing

CContextMime::CContextMime(MimeSource* source)
    : m_fileSource(nullptr), m_src(source), m_size(source ? source->GetSize() : 0), m_cur(source, 0, m_size),
      m_aux(source, 0, 0)
{
}

// Ends the strict listing and hands the code through. The code is seen once; the next NextStrict
// answers VL_ERR_NO_MORE. NextPart takes that answer as the cue for the lenient readings, so with
// m_trigger set an error here does not stop them.
u32 CContextMime::Fail(u32 code)
{
    m_end = true;
    m_auxActive = false;
    return code;
}

// Reports the main cursor's error first and the block scan's only if there is none.
u32 CContextMime::ReadError() const
{
    if (m_cur.Error())
        return m_cur.Error();
    return m_aux.Error();
}

// Must run once before the first NextPart. It sets m_type: 1 is a plain body searched for blocks,
// 2 a single body that is itself the member, 3 a multipart. In the last case it also leaves m_cur
// behind the first delimiter line, where NextMultipart expects it.
u32 CContextMime::ParseHeaders(u32 recognition)
{
    m_cur.Seek(0);
    // A decoded text part has no header block, so the body starts at the first byte.
    if (recognition == MIME_RECOGNIZED_BLOCK) {
        m_type = 1;
        m_bodyStart = 0;
        return 0;
    }
    MimeHeaderEnd how = MIME_HDR_FAILED;
    u32 rc = MimeReadHeaderBlock(&m_cur, &m_info, &how);
    // A failed read must not answer 0, so a missing code is taken as lack of memory.
    if (how == MIME_HDR_FAILED)
        return rc ? rc : VL_ERR_NO_MEMORY;
    // The message ended within its headers: opening succeeds, and the first NextPart finds nothing
    // to list.
    if (how == MIME_HDR_EOM) {
        m_end = true;
        return 0;
    }
    if (how == MIME_HDR_LIMIT) {
        // Reported by the first Next: a header block this large is no mail a
        // client shows, but it must not pass as clean either.
        m_pending = VL_ERR_UNMONITORABLE;
        m_end = true;
        return 0;
    }
    // An encoding on a multipart is ambiguous: the strict walk reads the body's lines as they
    // stand, while some clients decode the whole body first.
    if (m_info.oddities || (!m_info.boundary.IsEmpty() && m_info.encoding != MIME_ENC_NONE))
        m_trigger = true;
    if (!m_info.boundary.IsEmpty()) {
        m_type = 3;
        rc = m_stack.Push(reinterpret_cast<const u8*>(m_info.boundary.GetText()), m_info.boundary.GetLength());
        // Kept for the first NextPart like the header limit above, so that the context still
        // opens.
        if (rc == VL_ERR_UNMONITORABLE) {
            m_pending = rc;
            m_end = true;
            return 0;
        }
        if (rc)
            return rc;
        rc = FindBoundaryLine();
        if (rc)
            return rc;
    } else {
        // A content type, a file name or an attachment mark makes the body a member in its own
        // right. With none of them the body is only searched for blocks and a quoted message.
        m_type = (m_info.attachment || !m_info.fileName.IsEmpty() || m_info.hasContentType) ? 2 : 1;
    }
    // For a multipart this lies behind the first delimiter line, not behind the headers; types 1
    // and 2 use it as the start of the body.
    m_bodyStart = m_cur.Offset();
    if (m_type == 2 && m_info.encoding == MIME_ENC_BASE64 && !m_trigger)
        CheckPadding(m_bodyStart, m_size);
    return 0;
}

// Called once the outermost level is closed. A further line that starts with two dashes may open a
// part for a client that reads on, so it sets m_trigger. A cursor of its own does the reading and
// m_cur keeps its place.
void CContextMime::CheckEpilogue()
{
    if (m_trigger)
        return;
    MimeCursor c(m_src, m_cur.Offset(), m_size);
    MimeLine line;
    while (c.ReadLine(&line)) {
        if (!line.piece && line.length > 2 && line.text[0] == '-' && line.text[1] == '-') {
            m_trigger = true;
            break;
        }
    }
    m_cur.Invalidate();
}

void CContextMime::CheckPadding(u32 begin, u32 end)
{
    // Padding followed by more data: clients differ in where the stream ends.
    MimeCursor c(m_src, begin, end);
    // Carried from one peeked stretch to the next, since the padding and the data behind it may
    // fall into different ones.
    bool padded = false;
    for (;;) {
        u32 got = 0;
        const u8* p = c.Peek(MimeCursor::kMaxPeek, &got);
        if (!p)
            break;
        u32 i = 0;
        if (!padded) {
            const u8* eq = MemChr(p, '=', got);
            if (eq) {
                padded = true;
                // Checking starts at the '=' itself, which the test below lets through.
                i = static_cast<u32>(eq - p);
            } else {
                i = got;
            }
        }
        for (; padded && i < got; ++i) {
            const u8 b = p[i];
            // More padding, blanks and line breaks may follow. "RA==" and a line break pass; in
            // "RA==RUY=" the second R sets m_trigger.
            if (b != '=' && b != ' ' && b != '\t' && b != '\r' && b != '\n') {
                m_trigger = true;
                m_cur.Invalidate();
                return;
            }
        }
        c.Skip(got);
    }
    m_cur.Invalidate();
}

// Moves m_cur behind the next opening delimiter line of any open level. There are three ways out
// with 0: a part begins, all levels are closed (the stack is empty), or the data ended (m_end is
// set). Callers must test for the last two.
u32 CContextMime::FindBoundaryLine()
{
    u32 prevBreak = 0;
    MimeLine line;
    while (m_cur.ReadLine(&line)) {
        u32 level = 0;
        bool closing = false;
        if (!line.piece && m_stack.Match(line.text, line.length, &level, &closing)) {
            if (!closing) {
                // An outer level's delimiter also ends inner multiparts that were never closed;
                // the matched level itself stays open.
                m_stack.PopTo(level + 1);
                // The break before a delimiter belongs to the delimiter. With the line at offset
                // 100 behind a CR LF, the next part's range starts at 98.
                m_nextPartStart = line.offset - prevBreak;
                return 0;
            }
            // The text after a closing line up to an outer level's next
            // boundary belongs to no part.
            m_stack.PopTo(level);
            // With nothing left open, the empty stack makes the next NextMultipart report the end.
            if (m_stack.Count() == 0) {
                CheckEpilogue();
                return 0;
            }
        } else if (!line.piece && !m_trigger && m_stack.PrefixMatch(line.text, line.length)) {
            m_trigger = true;
        }
        prevBreak = line.breakLength;
    }
    // No delimiter line: clients read such a boundary otherwise.
    m_trigger = true;
    m_end = true;
    // Zero if the data simply ran out, otherwise the read error.
    return m_cur.Error();
}

// The break of the line that ended the header block just before dataStart.
u32 CContextMime::TerminatorBreak(u32 dataStart)
{
    if (dataStart == 0)
        return 0;
    // Two bytes are enough for any break; at offset 1 only one exists.
    const u32 from = dataStart >= 2 ? dataStart - 2 : dataStart - 1;
    MimeCursor c(m_src, from, dataStart);
    u32 got = 0;
    const u8* p = c.Peek(dataStart - from, &got);
    u32 brk = 0;
    if (p && got == dataStart - from) {
        const u8 last = p[got - 1];
        if (last == '\r' || last == '\n') {
            brk = 1;
            // Two different break characters form one break, so CR LF gives 2. Two equal ones are
            // two breaks, of which only the last counts, so LF LF gives 1.
            if (got == 2 && (p[0] == '\r' || p[0] == '\n') && p[0] != last)
                brk = 2;
        }
    }
    m_cur.Invalidate();
    m_aux.Invalidate();
    return brk;
}

// The search for blocks gets a cursor of its own because m_cur already stands at the next part. An
// empty range starts no search.
void CContextMime::StartBlockScan(u32 begin, u32 end)
{
    m_aux = MimeCursor(m_src, begin, end);
    m_auxActive = begin < end;
}

// Fills m_member with the next uuencoded or BinHex block and leaves the cursor behind it, so that
// calling again goes on from there. False means the range is exhausted or a read failed; the
// caller tells them apart by the cursor's error.
bool CContextMime::ScanPlainBody(MimeCursor* cursor)
{
    MimeLine line;
    while (cursor->ReadLine(&line)) {
        if (line.piece)
            continue;
        if (MimeIsUuBeginLine(line.text, line.length)) {
            u32 nameOffset = 0;
            const u32 nameLength = MimeCheckUuBegin(line.text + 6, line.length - 6, &nameOffset);
            m_member = MimeMember();
            // The name is copied before the loop below reuses line.
            m_member.fileName.assign(reinterpret_cast<const char*>(line.text + 6 + nameOffset), nameLength);
            m_member.partStart = line.offset;
            m_member.dataStart = cursor->Offset();
            // Data runs through the "end" line, or to the end of the range if there is none.
            while (cursor->ReadLine(&line))
                if (!line.piece && line.length == 3 && std::memcmp(line.text, "end", 3) == 0)
                    break;
            m_member.encoding = MIME_ENC_UU;
        } else if (MimeIsBinHexBanner(line.text, line.length)) {
            m_member = MimeMember();
            m_member.partStart = line.offset;
            m_member.dataStart = cursor->Offset();
            // A short stretch is decoded ahead just to learn the name. The decoder's answer is
            // ignored, because a stream cut to the probe size need not be complete.
            const u32 left = cursor->End() - m_member.dataStart;
            u8 probe[MIME_BINHEX_NAME_PROBE];
            u32 count = 0;
            MimeDecodeBinHex(m_src, nullptr, m_member.dataStart,
                             left < MIME_BINHEX_NAME_PROBE ? left : MIME_BINHEX_NAME_PROBE, probe, sizeof(probe),
                             &count, false);
            m_cur.Invalidate();
            m_aux.Invalidate();
            // The first decoded byte is the name's length, and the name must lie wholly within the
            // decoded bytes: with count 20 a length of up to 19 is accepted. Otherwise the block
            // stays unnamed.
            if (count >= 1 && probe[0] > 0 && probe[0] <= count - 1)
                m_member.fileName.assign(reinterpret_cast<const char*>(probe + 1), probe[0]);
            // A BinHex stream stands between two colons, possibly on one line. The block ends with
            // the line that holds the second colon, or at the end of the range if none comes.
            u32 colons = 0;
            while (colons < 2 && cursor->ReadLine(&line)) {
                for (const u8* p = line.text;
                     p && (p = MemChr(p, ':', static_cast<u32>(line.text + line.length - p))); ++p)
                    if (++colons == 2)
                        break;
            }
            m_member.encoding = MIME_ENC_BINHEX;
        } else {
            continue;
        }
        m_member.block = true;
        m_member.dataLength = cursor->Offset() - m_member.dataStart;
        m_member.rangeEnd = cursor->Offset();
        return true;
    }
    return false;
}

// Looks in a headerless body for a message quoted in it: a "MIME-Version" line before the first
// empty line, and after that a line starting with two dashes. That line itself is taken as the
// boundary, as no content type has named one. On success m_cur stands behind it and the caller
// goes on as for a multipart.
u32 CContextMime::QuotedMessage(bool* found)
{
    *found = false;
    // The block scan has run the cursor to the end of the body, so the search goes back to its
    // start.
    m_cur.Seek(m_bodyStart);
    bool version = false;
    bool blank = false;
    u32 prevBreak = 0;
    MimeLine line;
    for (u32 n = 0; n < MIME_QUOTED_LINES && m_cur.ReadLine(&line); ++n) {
        if (!line.piece) {
            if (line.length == 0) {
                blank = true;
            } else if (!blank && MemStartsNoCase(line.text, line.length, "MIME-Version")) {
                version = true;
            } else if (version && blank && line.length > 2 && line.text[0] == '-' && line.text[1] == '-') {
                // Trailing blanks are not part of a boundary: later lines
                // that lack them must still match.
                u32 rc = m_stack.Push(line.text, TrimRight(line.text, line.length));
                if (rc)
                    return rc;
                m_nextPartStart = line.offset - prevBreak;
                *found = true;
                return 0;
            }
        }
        prevBreak = line.breakLength;
    }
    // Finding nothing is no error: the answer is 0 with found left false.
    return m_cur.Error();
}

// Turns the filled m_member into what the caller sees: a printable name, a second name and a size.
// The member's ranges must be set before the call.
u32 CContextMime::Announce(CStr& name, CStr& secondName, u32* size, u32 nameOffset)
{
    std::string n = m_member.fileName;
    if (n.empty()) {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%s%d", "PartNo_", static_cast<int>(m_partCounter));
        // The counter moves for unnamed members only, so generated names are numbered without
        // gaps.
        ++m_partCounter;
        n = buf;
        m_member.generatedName = true;
    }
    MimeNameToPrintable(&n);
    name.Std().swap(n);
    char second[40];
    // Made of the message size and an offset: 5000 bytes and offset 812 give "5000_812_".
    std::snprintf(second, sizeof(second), "%d_%d_", static_cast<int>(m_size), static_cast<int>(nameOffset));
    secondName = second;

    // The encoded length serves as the announced size, unless a BinHex header gives a better one.
    m_member.size = m_member.dataLength;
    if (m_member.encoding == MIME_ENC_BINHEX && m_member.dataLength > 0) {
        // Run-length coding expands: announce the data fork's own length when
        // a sound header gives one in proportion to the encoded bytes.
        MimeBinHexInfo info;
        MimeReadBinHexHeader(m_src, nullptr, m_member.dataStart, m_member.dataLength, &info);
        m_cur.Invalidate();
        m_aux.Invalidate();
        // The factor of 64 keeps a forged length from announcing a huge member: 100 encoded bytes
        // allow at most 6400. Beyond that the encoded length stands.
        if (info.headerCrcOk && static_cast<u64>(info.dataLength) <= 64ull * m_member.dataLength)
            m_member.size = info.dataLength;
    }
    if (size)
        *size = m_member.size;
    return 0;
}

// Gives the strict members first and notes each one's range and coding for the later comparison.
// At their end it switches over to the lenient readings for good, provided something set
// m_trigger.
u32 CContextMime::NextPart(CStr& name, CStr& secondName, u32* size)
{
    if (m_otherStarted)
        return NextOther(name, secondName, size);
    const u32 rc = NextStrict(name, secondName, size);
    if (rc == 0) {
        try {
            // Past 4096 members (1024 * 4) the listing goes on, but further members are not noted
            // and so cannot be compared.
            if (m_strict.size() < MIME_ALT_MAX_MEMBERS * 4)
                m_strict.push_back(
                    StrictMember{m_member.dataStart, m_member.dataLength, m_member.size, m_member.encoding});
        } catch (const std::bad_alloc&) {
            return Fail(VL_ERR_NO_MEMORY);
        }
        return 0;
    }
    if (rc == VL_ERR_NO_MORE && m_trigger) {
        m_otherStarted = true;
        return NextOther(name, secondName, size);
    }
    return rc;
}

namespace {

// FNV-1a over the bytes and the length, trailing line breaks and blanks
// left out: two readings that differ only in where a part's last line ends
// give one content.
u64 Digest(const u8* p, size_t n)
{
    // Content made up of blanks and breaks alone is trimmed to nothing, so all such content shares
    // one value.
    while (n > 0 && (p[n - 1] == '\r' || p[n - 1] == '\n' || p[n - 1] == ' ' || p[n - 1] == '\t'))
        --n;
    u64 h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h ^ (static_cast<u64>(n) << 1);
}

// Bytes from 0x7f up count as binary, so text with 8-bit characters is not text here. Empty data
// is.
bool IsText(const std::vector<u8>& v)
{
    for (u8 c : v)
        if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c >= 0x7f)
            return false;
    return true;
}

// Says whether a lenient mode decodes as the strict coding does. Modes without a strict
// counterpart answer false, and their readings are compared by decoded content instead.
bool SameCoding(u32 mode, u32 encoding)
{
    switch (mode) {
    case MIME_ALT_RAW:
        return encoding == MIME_ENC_NONE || encoding == MIME_ENC_UNKNOWN;
    case MIME_ALT_B64:
        return encoding == MIME_ENC_BASE64;
    case MIME_ALT_QP:
        return encoding == MIME_ENC_QP;
    case MIME_ALT_UU:
        return encoding == MIME_ENC_UU;
    case MIME_ALT_BINHEX:
        return encoding == MIME_ENC_BINHEX;
    default:
        return false;
    }
}

}  // namespace

// Collects the lenient readings and fills m_seen with digests of the strict members, which means
// decoding those again. An error leaves the job half done, and NextOther then drops the readings.
u32 CContextMime::StartOther()
{
    u32 rc = MimeAltRead(m_src, &m_other);
    m_cur.Invalidate();
    m_aux.Invalidate();
    if (rc)
        return rc;
    // What the strict listing gave is not listed again.
    std::vector<u8> buf;
    for (const StrictMember& s : m_strict) {
        if (s.size > MIME_ALT_DECODED_MAX)
            continue;  // too large to hold twice; compared by range only
        MimeMember m;
        m.dataStart = s.dataStart;
        m.dataLength = s.dataLength;
        m.size = s.size;
        m.encoding = s.encoding;
        // The buffer has the announced size, so decoding stops there even if the data would give
        // more.
        buf.resize(m.size);
        u32 written = 0;
        rc = DecodeMember(m, buf.data(), m.size, &written);
        if (rc)
            return rc;
        m_seen.push_back(Digest(buf.data(), written));
    }
    return 0;
}

// Gives the next lenient reading whose content is new. The decoded bytes stay in m_otherData for
// DecodePart until the following call overwrites them.
u32 CContextMime::NextOther(CStr& name, CStr& secondName, u32* size)
{
    try {
        if (!m_otherRead) {
            // Set before the work starts, so that a failed attempt is not repeated on the next
            // call.
            m_otherRead = true;
            const u32 rc = StartOther();
            if (rc) {
                m_other.members.clear();
                return Fail(rc);
            }
            if (m_other.capped) {
                // A cap of the message was met: said once, and the listing
                // goes on with the readings it has.
                m_otherCapNoted = true;
                // Returned without Fail: the readings collected so far are still there, and the
                // next call goes on with them.
                return VL_ERR_UNMONITORABLE;
            }
        }
        while (m_otherNext < m_other.members.size()) {
            // The index moves on at once, so a reading skipped below is not looked at again.
            const MimeAltMember& a = m_other.members[m_otherNext++];
            bool known = false;
            // The same range in the same coding gives the same bytes, so decoding can be saved. A
            // prefix changes the result and rules this shortcut out.
            for (const StrictMember& m : m_strict)
                if (m.dataStart == a.dataStart && m.dataLength == a.dataLength && a.prefix.empty() &&
                    SameCoding(a.mode, m.encoding))
                    known = true;
            if (known)
                continue;
            const u32 rc = MimeAltDecode(m_src, a, &m_otherData);
            m_cur.Invalidate();
            m_aux.Invalidate();
            if (rc) {
                // No further readings are tried after a failed one.
                m_otherNext = m_other.members.size();
                return Fail(rc);
            }
            // The scan driver leaves members this small alone: listing them
            // would only add noise to the strict listing.
            if (m_otherData.size() < a.prefix.size() + MIME_OTHER_MIN_BYTES)
                continue;
            // Undecoded text is already seen by the test of the whole
            // message: only bytes of a binary object (an archive) count.
            if (a.mode == MIME_ALT_RAW && a.prefix.empty() && IsText(m_otherData))
                continue;
            // Catches equal content that was reached by another range or another coding.
            const u64 d = Digest(m_otherData.data(), m_otherData.size());
            if (std::find(m_seen.begin(), m_seen.end(), d) != m_seen.end())
                continue;
            m_seen.push_back(d);
            m_member = MimeMember();
            m_member.partStart = a.partStart;
            m_member.rangeEnd = a.rangeEnd;
            m_member.dataStart = a.dataStart;
            m_member.dataLength = a.dataLength;
            // The bytes are decoded already. With this value Announce also leaves out its look at
            // a BinHex header.
            m_member.encoding = MIME_ENC_UNKNOWN;
            m_member.scanOnly = true;
            m_member.fileName = a.fileName;
            Announce(name, secondName, size, a.dataStart);
            // Announce has set the encoded length, so the true decoded size must be put in after
            // it.
            m_member.size = static_cast<u32>(m_otherData.size());
            if (size)
                *size = m_member.size;
            return 0;
        }
        m_end = true;
        return VL_ERR_NO_MORE;
    } catch (const std::bad_alloc&) {
        return Fail(VL_ERR_NO_MEMORY);
    }
}

// Runs the strict listing as a small state machine over m_type. A text part comes first, then the
// blocks found inside it, then the next part.
u32 CContextMime::NextStrict(CStr& name, CStr& secondName, u32* size)
{
    try {
        // Another reader (an extraction) may have moved the file's window.
        m_cur.Invalidate();
        m_aux.Invalidate();
        // An error kept by ParseHeaders is reported once, before anything is listed.
        if (m_pending) {
            const u32 e = m_pending;
            m_pending = 0;
            return Fail(e);
        }
        for (;;) {
            // Tested ahead of m_end, as the last part may still have blocks to give when the main
            // walk is over.
            if (m_auxActive) {
                if (ScanPlainBody(&m_aux))
                    return Announce(name, secondName, size, m_member.dataStart);
                m_auxActive = false;
                if (m_aux.Error())
                    return Fail(m_aux.Error());
                continue;
            }
            if (m_end)
                return VL_ERR_NO_MORE;
            switch (m_type) {
            // Each call gives one block. When none are left, a quoted message is tried, and if
            // found the walk goes on as type 3 from where QuotedMessage left m_cur.
            case 1: {
                if (ScanPlainBody(&m_cur))
                    return Announce(name, secondName, size, m_member.dataStart);
                if (m_cur.Error())
                    return Fail(m_cur.Error());
                bool found = false;
                const u32 rc = QuotedMessage(&found);
                if (rc)
                    return Fail(rc);
                if (!found)
                    return Fail(VL_ERR_NO_MORE);
                m_type = 3;
                continue;
            }
            case 2: {
                if (m_bodyDone)
                    return Fail(VL_ERR_NO_MORE);
                // The single body is given once; later calls give its blocks and then the end.
                m_bodyDone = true;
                m_member = MimeMember();
                m_member.partStart = m_bodyStart;
                m_member.dataStart = m_bodyStart;
                m_member.dataLength = m_size - m_bodyStart;
                m_member.rangeEnd = m_size;
                m_member.encoding = m_info.encoding;
                m_member.fileName = m_info.fileName.Std();
                // Blocks are sought only in text that is stored undecoded, because the scan reads
                // the raw lines of the message.
                if (IsTextLike(m_info) &&
                    (m_info.encoding == MIME_ENC_NONE || m_info.encoding == MIME_ENC_UNKNOWN))
                    StartBlockScan(m_bodyStart, m_size);
                return Announce(name, secondName, size, m_member.dataStart);
            }
            case 3: {
                const u32 rc = NextMultipart();
                if (rc)
                    return rc;
                // The offset is counted back from m_cur, which has passed the delimiter line, and
                // so can lie beyond dataStart: with data at 200, length 50 and the cursor at 280
                // it is 230.
                return Announce(name, secondName, size, m_cur.Offset() - m_member.dataLength);
            }
            default:
                return Fail(VL_ERR_NO_MORE);
            }
        }
    } catch (const std::bad_alloc&) {
        return Fail(VL_ERR_NO_MEMORY);
    }
}

// Reads one part, from its headers to the delimiter that ends it. On entry m_cur must stand behind
// an opening delimiter line with m_nextPartStart at the break before it; on success both are ready
// for the following part, if there is one. Errors have already gone through Fail.
u32 CContextMime::NextMultipart()
{
    for (;;) {
        // Saved first, because finding the end of this part overwrites m_nextPartStart.
        const u32 partStart = m_nextPartStart;
        m_info.Reset();
        if (m_stack.Count() == 0)
            return Fail(VL_ERR_NO_MORE);
        MimeHeaderEnd how = MIME_HDR_FAILED;
        u32 rc = MimeReadHeaderBlock(&m_cur, &m_info, &how, true);
        if (how == MIME_HDR_FAILED)
            return Fail(rc ? rc : VL_ERR_NO_MEMORY);
        if (how == MIME_HDR_EOM)
            return Fail(VL_ERR_NO_MORE);
        if (how == MIME_HDR_LIMIT)
            return Fail(VL_ERR_UNMONITORABLE);
        if (m_info.oddities || (!m_info.boundary.IsEmpty() && m_info.encoding != MIME_ENC_NONE))
            m_trigger = true;
        if (!m_info.boundary.IsEmpty()) {
            // A nested multipart: its own header block makes no member.
            rc = m_stack.Push(reinterpret_cast<const u8*>(m_info.boundary.GetText()), m_info.boundary.GetLength());
            if (rc)
                return Fail(rc);
            rc = FindBoundaryLine();
            if (rc)
                return Fail(rc);
            // The nested boundary, and those around it, matched no line up to the end of the data.
            if (m_end)
                return VL_ERR_NO_MORE;
            continue;
        }

        u32 dataStart = m_cur.Offset();
        u32 dataEnd = dataStart;
        bool anyData = false;
        bool byBoundary = false;
        u32 boundaryBreak = 0;
        // A boundary right behind the header block: the block's last break
        // precedes it, so the removable ranges of neighbouring parts meet.
        u32 prevBreak = TerminatorBreak(dataStart);
        // Base64 data that clients may end or restart elsewhere: padding
        // with data behind it, incomplete quads, comments.
        const bool watch = m_info.encoding == MIME_ENC_BASE64 && !m_trigger;
        bool shortLine = false;
        MimeLine line;
        while (m_cur.ReadLine(&line)) {
            if (!line.piece) {
                if (m_info.encoding == MIME_ENC_BINHEX && MimeIsBinHexBanner(line.text, line.length)) {
                    // Text ahead of the banner is no BinHex data, so the part's data starts anew
                    // behind it.
                    dataStart = m_cur.Offset();
                    prevBreak = line.breakLength;
                    continue;
                }
                u32 level = 0;
                bool closing = false;
                if (m_stack.Match(line.text, line.length, &level, &closing)) {
                    byBoundary = true;
                    boundaryBreak = line.offset - prevBreak;
                    if (!closing) {
                        // A delimiter of an outer level also ends inner multiparts left open.
                        m_stack.PopTo(level + 1);
                        m_nextPartStart = boundaryBreak;
                    } else {
                        m_stack.PopTo(level);
                        if (m_stack.Count() != 0) {
                            // Skips ahead to the outer level's next delimiter now, so that the
                            // next call starts at a header block. If this meets the end of the
                            // data, the part in hand is still given and m_end stops the following
                            // call.
                            rc = FindBoundaryLine();
                            if (rc)
                                return Fail(rc);
                        } else {
                            CheckEpilogue();
                        }
                    }
                    break;
                }
                if (line.length > 2 && line.text[0] == '-' && !m_trigger &&
                    m_stack.PrefixMatch(line.text, line.length))
                    m_trigger = true;
                if (watch && line.length > 0) {
                    // Comments, "begin-base64" lines and incomplete quads
                    // all leave a line that is no whole number of quads.
                    if (shortLine)
                        m_trigger = true;
                    // A short line matters only when another line follows it. Lengths 76, 76, 30
                    // are an ordinary ending; 30 followed by 76 sets m_trigger. Empty lines are
                    // passed over.
                    shortLine = TrimRight(line.text, line.length) % 4 != 0;
                }
            }
            // The end excludes the line's own break, so the break before the delimiter is not
            // data. A last line of 10 bytes at 200 ends the data at 210, and a delimiter behind CR
            // LF at 212 has its range start there too.
            dataEnd = line.offset + line.length;
            anyData = true;
            prevBreak = line.breakLength;
        }
        // A last part without a delimiter runs to the end of the message; only a read error makes
        // it fail.
        if (!byBoundary && m_cur.Error())
            return Fail(m_cur.Error());
        if (watch && !m_trigger && anyData && dataEnd > dataStart)
            CheckPadding(dataStart, dataEnd);

        m_member = MimeMember();
        m_member.partStart = partStart;
        m_member.dataStart = dataStart;
        // Lines ahead of a BinHex banner can leave dataEnd before dataStart, and the subtraction
        // would then wrap.
        m_member.dataLength = (anyData && dataEnd > dataStart) ? dataEnd - dataStart : 0;
        u32 rangeEnd = byBoundary ? boundaryBreak : dataStart + m_member.dataLength;
        // Keeps the range from ending before it starts.
        m_member.rangeEnd = rangeEnd < partStart ? partStart : rangeEnd;
        m_member.encoding = m_info.encoding;
        m_member.fileName = m_info.fileName.Std();
        if (m_member.dataLength > 0 && IsTextLike(m_info) &&
            (m_info.encoding == MIME_ENC_NONE || m_info.encoding == MIME_ENC_UNKNOWN))
            StartBlockScan(dataStart, dataStart + m_member.dataLength);
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Extraction

u32 CContextMime::DecodePart(u8* out, u32 capacity, u32* written)
{
    *written = 0;
    // A lenient reading was decoded when it was listed, so it is copied from memory and cut to the
    // capacity without an error.
    if (m_member.scanOnly) {
        const u32 n = m_otherData.size() < capacity ? static_cast<u32>(m_otherData.size()) : capacity;
        if (n)
            std::memcpy(out, m_otherData.data(), n);
        *written = n;
        return 0;
    }
    return DecodeMember(m_member, out, capacity, written);
}

// Takes the member as an argument because StartOther decodes noted strict members too, not just
// the current one. Output stops at capacity.
u32 CContextMime::DecodeMember(const MimeMember& m, u8* out, u32 capacity, u32* written)
{
    *written = 0;
    bool ok = true;
    switch (m.encoding) {
    case MIME_ENC_BASE64:
        ok = MimeDecodeBase64(m_src, nullptr, m.dataStart, m.dataLength, out, capacity, written);
        break;
    case MIME_ENC_QP:
        ok = MimeDecodeQp(m_src, nullptr, m.dataStart, m.dataLength, out, capacity, written);
        break;
    case MIME_ENC_UU:
        ok = MimeDecodeUu(m_src, nullptr, m.dataStart, m.dataLength, out, capacity, written);
        break;
    case MIME_ENC_BINHEX:
        // A bad CRC or a cut stream still delivers what decodes.
        MimeDecodeBinHex(m_src, nullptr, m.dataStart, m.dataLength, out, capacity, written, true);
        break;
    default: {
        // Parts with no encoding or an unknown one are copied as they are, in whatever stretches
        // the cursor can show.
        MimeCursor c(m_src, m.dataStart, m.dataStart + m.dataLength);
        u32 w = 0;
        while (w < capacity) {
            u32 got = 0;
            const u8* p = c.Peek(MimeCursor::kMaxPeek, &got);
            if (!p)
                break;
            if (got > capacity - w)
                got = capacity - w;
            std::memcpy(out + w, p, got);
            w += got;
            c.Skip(got);
        }
        *written = w;
        ok = c.Error() == 0;
        break;
    }
    }
    m_cur.Invalidate();
    m_aux.Invalidate();
    // The source is asked as well, since the BinHex branch ignores its decoder's answer and a read
    // error there would go unnoticed. A decoder that fails without a source error gives VL_ERR_IO,
    // so failure never answers 0.
    if (!ok || m_src->GetLastError()) {
        const u32 e = m_src->GetLastError();
        return e ? e : VL_ERR_IO;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Contexts over file objects

CContextMime::CContextMime(CGenericFile* file)
    : file(file), m_fileSource(file), m_src(&m_fileSource), m_size(0), m_cur(nullptr, 0, 0), m_aux(nullptr, 0, 0)
{
    const u64 size = file ? file->GetSize() : 0;
    // Offsets are 32 bits wide, so a larger file is treated as empty here.
    m_size = size > 0xFFFFFFFFu ? 0 : static_cast<u32>(size);
    m_fileSource.SetSize(m_size);
    // The cursors can be set up only now that the size is known. They read through m_src, which
    // points into this object, so a context must not be copied or moved.
    m_cur = MimeCursor(m_src, 0, m_size);
    m_aux = MimeCursor(m_src, 0, 0);
}

// Answers MIME_RECOGNIZED_NONE both for other data and for a failure; only error tells them apart.
u32 MimeRecognizeFile(CGenericFile* file, u32* error)
{
    *error = 0;
    if (!file)
        return MIME_RECOGNIZED_NONE;
    const u64 size = file->GetSize();
    if (size == 0 || size > 0xFFFFFFFFu)
        return MIME_RECOGNIZED_NONE;
    // A mapping made here is undone at the end, while one the caller already had is left in place.
    bool mappedHere = false;
    if (!file->IsMapped()) {
        if (!file->Map()) {
            *error = file->GetLastError() ? file->GetLastError() : VL_ERR_INVALID;
            return MIME_RECOGNIZED_NONE;
        }
        mappedHere = true;
    }
    u32 result = MIME_RECOGNIZED_NONE;
    const u8* p = file->SeekTo(0) ? file->GetPointer() : nullptr;
    if (!p) {
        *error = file->GetLastError() ? file->GetLastError() : VL_ERR_INVALID;
    } else {
        const u64 windowEnd = file->GetWindowStart() + file->GetWindowLength();
        // One window is enough for the test: the probe is cut to the window, the file size or
        // MIME_IDENTIFY_BYTES, whichever is least.
        u64 avail = windowEnd < size ? windowEnd : size;
        if (avail > MIME_IDENTIFY_BYTES)
            avail = MIME_IDENTIFY_BYTES;
        result = MimeRecognize(p, static_cast<u32>(avail));
    }
    if (mappedHere)
        file->Unmap();
    return result;
}

// Maps the file if needed, creates the context and reads the headers. On success the caller owns
// the context and gives it back through MimeCloseContext; on failure context stays null and a
// mapping made here is undone.
u32 MimeOpenContext(CGenericFile* file, CContextMime** context)
{
    *context = nullptr;
    if (!file)
        return VL_ERR_INVALID;
    const u64 size = file->GetSize();
    if (size > 0xFFFFFFFFu)
        return VL_ERR_INVALID;
    bool mappedHere = false;
    // An empty file is not mapped, and the probe below is left out for it.
    if (!file->IsMapped() && size > 0) {
        if (!file->Map())
            return file->GetLastError() ? file->GetLastError() : VL_ERR_INVALID;
        mappedHere = true;
    }
    CContextMime* ctx = nullptr;
    try {
        ctx = new CContextMime(file);
    } catch (const std::bad_alloc&) {
        if (mappedHere)
            file->Unmap();
        return VL_ERR_NO_MEMORY;
    }
    // Must be set before any exit through MimeCloseContext, which decides by it whether to unmap.
    ctx->mapped = mappedHere;
    u32 recognition = MIME_RECOGNIZED_NONE;
    if (size > 0) {
        MimeCursor head(&ctx->Source(), 0, static_cast<u32>(size));
        u32 got = 0;
        const u8* p = head.Peek(MIME_IDENTIFY_BYTES, &got);
        if (!p && head.Error()) {
            const u32 e = head.Error();
            MimeCloseContext(ctx);
            return e;
        }
        // The result does not refuse anything: unless a bare block is recognised, ParseHeaders
        // goes on to read a header block.
        recognition = MimeRecognize(p, got);
    }
    const u32 rc = ctx->ParseHeaders(recognition);
    if (rc) {
        MimeCloseContext(ctx);
        return rc;
    }
    *context = ctx;
    return 0;
}

// Accepts null. The file is unmapped only if MimeOpenContext mapped it and it still is mapped, so
// a caller's own mapping survives.
void MimeCloseContext(CContextMime* context)
{
    if (!context)
        return;
    if (context->mapped && context->file && context->file->IsMapped())
        context->file->Unmap();
    delete context;
}
