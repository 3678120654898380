/*
 * Walks a tar archive header by header to list and extract its members, and changes the archive
 * where it lies to append or delete them. A context keeps one forward cursor, m_next, which Walk
 * moves past each member it finds. Next runs Walk and marks the result as selected, and Extract
 * copies the data of the selected member, so a successful Next has to come first. AddMap and
 * DeleteInMap instead run a private walk right to the end of the archive before they write
 * anything, so a damaged archive is refused unchanged.
 */
#include "pack_tar.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>
#include <utility>
#include <vector>

#include "os_file.h"
#include "pack_mime_rewrite.h"
#include "packer_io.h"
#include "vl_errors.h"

namespace {

// Headers and member data both start on multiples of this size, and the stack buffers for headers
// are sized by it.
const u32 kBlock = 512;
// Extended headers larger than this are not read (their records are
// ignored); their data is skipped like any other.
const u64 kMaxExtended = 1u << 20;

// A failed or short read inside the archive is answered as truncation, so a caller sees one code
// for both. Other codes pass through as they are.
VlErrorCode MapError(u32 code)
{
    if (code == VL_ERR_IO || code == VL_ERR_SHORT_READ)
        return VL_ERR_TAR_TRUNCATED;
    return code;
}

bool AllZero(const u8* p, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// Rounds up to whole blocks: 700 gives 1024, 512 stays 512 and 0 stays 0. The addition would wrap
// close to the 64-bit limit, so Walk first checks a size against the bytes left in the archive.
u64 Padded(u64 size) { return (size + (kBlock - 1)) & ~static_cast<u64>(kBlock - 1); }

// A NUL-terminated field, at most width bytes.
std::string FieldText(const u8* p, u32 width)
{
    // The width limit matters because a name of exactly 100 bytes fills its field and has no NUL
    // behind it.
    u32 n = 0;
    while (n < width && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Applies the "size" and "path" records of a pax extended header. A GNU
// sparse file's real name is in "GNU.sparse.name" (its "path" is a made-up
// "GNUSparseFile.N/..." name), so that record wins whatever the order.
void ApplyPax(const std::string& text, bool* haveSize, u64* size, bool* havePath, std::string* path)
{
    bool haveSparseName = false;
    size_t pos = 0;
    while (pos < text.size()) {
        // "<length> <key>=<value>\n", the length counting the whole record.
        size_t i = pos;
        u64 length = 0;
        // Stopping once length reaches the text size keeps the multiplication from overflowing. A
        // longer number then fails the check for the space below.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && length < text.size())
            length = length * 10 + static_cast<u64>(text[i++] - '0');
        // A malformed record ends the parsing, but values taken from the records before it stay in
        // force.
        if (i == pos || i >= text.size() || text[i] != ' ' || length == 0 || length > text.size() - pos)
            return;
        const size_t end = pos + static_cast<size_t>(length);
        if (text[end - 1] != '\n')
            return;
        // For "12 path=abc\n" at position 0, i is 2, eq is 7 and end is 12, which gives the key
        // "path" and a value of 12 - 1 - 7 - 1 = 3 bytes. The byte at end - 1 is a newline, so an
        // eq below end lies in front of it and the value length cannot go negative.
        const size_t eq = text.find('=', i + 1);
        if (eq != std::string::npos && eq < end) {
            const std::string key = text.substr(i + 1, eq - i - 1);
            const std::string value = text.substr(eq + 1, end - 1 - eq - 1);
            if (key == "size") {
                u64 v = 0;
                bool ok = !value.empty();
                for (char c : value) {
                    // The bound leaves room for v * 10 + 9 in 64 bits. An empty, non-numeric or
                    // too large value is dropped, and the size from the member's own header stays
                    // in use.
                    if (c < '0' || c > '9' || v > (~static_cast<u64>(0) - 9) / 10) {
                        ok = false;
                        break;
                    }
                    v = v * 10 + static_cast<u64>(c - '0');
                }
                if (ok) {
                    *haveSize = true;
                    *size = v;
                }
            } else if (key == "GNU.sparse.name") {
                haveSparseName = true;
                *havePath = true;
                *path = value;
            } else if (key == "path" && !haveSparseName) {
                *havePath = true;
                *path = value;
            }
        }
        pos = end;
    }
}

std::string BaseName(const CStr& path)
{
    const std::string& s = path.Std();
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

bool IsTarHeader(const u8* h)
{
    // The checksum lies in bytes 148 to 155 as octal text. At most eight digits are read, so the
    // stored value cannot overflow 32 bits.
    u32 i = 148;
    while (i < 156 && h[i] == ' ')
        ++i;
    u32 stored = 0;
    u32 digits = 0;
    while (i < 156 && h[i] >= '0' && h[i] <= '7') {
        stored = stored * 8 + static_cast<u32>(h[i] - '0');
        ++i;
        ++digits;
    }
    // At least one digit is required, so an all-zero block is not a header. Callers that care
    // about the end of the archive test for zeros first.
    if (digits == 0 || (i < 156 && h[i] != ' ' && h[i] != 0))
        return false;
    u32 unsignedSum = 0;
    i32 signedSum = 0;
    // Both sums are built in one pass because writers differ on whether bytes are signed. A name
    // byte 0xE9 adds 233 to one sum and takes 23 from the other, while pure ASCII headers give
    // equal sums.
    for (u32 k = 0; k < 512; ++k) {
        const u8 b = (k >= 148 && k < 156) ? ' ' : h[k];
        unsignedSum += b;
        signedSum += static_cast<i8>(b);
    }
    return stored == unsignedSum || static_cast<i32>(stored) == signedSum;
}

bool TarParseNumber(const u8* field, u32 width, u64* value)
{
    *value = 0;
    if (width == 0)
        return false;
    // The bytes after the 0x80 mark are read as one big-endian number, so a field ending in 02 BC
    // with zeros before it is 700. A value with any of its top eight bits set cannot take another
    // byte and is refused.
    if (field[0] == 0x80) {
        u64 v = 0;
        for (u32 i = 1; i < width; ++i) {
            if (v >> 56)
                return false;
            v = (v << 8) | field[i];
        }
        *value = v;
        return true;
    }
    if (field[0] == 0xFF)
        return false;
    u32 i = 0;
    while (i < width && field[i] == ' ')
        ++i;
    if (i == width)
        return false;
    u64 v = 0;
    // The octal text "00000001274" gives 700. The test on the top three bits stops a digit that
    // would push bits out of the 64-bit value. A field that begins with NUL has no digits and
    // passes as 0, which is also how TarFormatOctal writes 0.
    while (i < width && field[i] >= '0' && field[i] <= '7') {
        if (v >> 61)
            return false;
        v = v * 8 + static_cast<u64>(field[i] - '0');
        ++i;
    }
    if (i < width && field[i] != 0 && field[i] != ' ')
        return false;
    *value = v;
    return true;
}

// --- CContextTar ------------------------------------------------------------------------

CContextTar::CContextTar(CFMap* archive)
    : m_archive(archive), m_archiveSize(archive->GetSize()), m_next(0), m_failed(0), m_selected(0), m_current()
{
}

VlErrorCode CContextTar::ReadExtended(u64 at, u64 size, std::string* out)
{
    // An oversized body leaves the text empty and still counts as success. ApplyPax then finds no
    // records, and a long-name header supplies an empty name, which Walk replaces with the
    // archive's own file name.
    out->clear();
    if (size > kMaxExtended)
        return 0;
    try {
        out->resize(static_cast<size_t>(size));
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    if (size == 0)
        return 0;
    return MapError(MimeReadAt(m_archive, at, reinterpret_cast<u8*>(&(*out)[0]), static_cast<u32>(size)));
}

// Extended headers only collect values in the locals and loop on; an ordinary header uses them up
// and returns. m_next moves past a member only once its entry is filled in. At an end block it
// stays put, so a further call gives VL_ERR_NO_MORE again.
VlErrorCode CContextTar::Walk(TarEntry* entry)
{
    // Each header is found through the size of the one before it, so after a broken one there is
    // no known place to resume and the failure is permanent.
    if (m_failed)
        return VL_ERR_TAR_TRUNCATED;
    bool paxSize = false, paxPath = false, longName = false;
    u64 paxSizeValue = 0;
    std::string paxPathValue, longNameValue;
    u64 first = m_next;
    u8 h[kBlock];
    for (;;) {
        if (m_next >= m_archiveSize)
            return VL_ERR_NO_MORE;
        const u64 left = m_archiveSize - m_next;
        if (left < kBlock) {
            // A short last block: the end when it holds nothing.
            const u32 n = static_cast<u32>(left);
            const u32 rc = MimeReadAt(m_archive, m_next, h, n);
            if (rc != 0)
                return MapError(rc);
            if (AllZero(h, n))
                return VL_ERR_NO_MORE;
            m_failed = 1;
            return VL_ERR_TAR_TRUNCATED;
        }
        const u32 rc = MimeReadAt(m_archive, m_next, h, kBlock);
        if (rc != 0)
            return MapError(rc);
        if (AllZero(h, kBlock))
            return VL_ERR_NO_MORE;
        u64 size = 0;
        if (!IsTarHeader(h) || !TarParseNumber(h + 124, 12, &size)) {
            m_failed = 1;
            return VL_ERR_TAR_TRUNCATED;
        }
        const u8 type = h[156];
        u64 data = m_next + kBlock;
        if (type == 'x' || type == 'X' || type == 'g' || type == 'L' || type == 'K') {
            // data is at most m_archiveSize here, because a whole header block was just read, so
            // the subtraction cannot wrap.
            if (size > m_archiveSize - data) {
                m_failed = 1;
                return VL_ERR_TAR_TRUNCATED;
            }
            std::string text;
            if (type != 'g') {
                VlErrorCode erc = ReadExtended(data, size, &text);
                if (erc != 0)
                    return erc;
            }
            if (type == 'x' || type == 'X')
                ApplyPax(text, &paxSize, &paxSizeValue, &paxPath, &paxPathValue);
            else if (type == 'L') {
                longName = true;
                longNameValue = text.substr(0, text.find('\0'));
            }
            // first differs from m_next only while extended headers wait for their member. A
            // global header at 0 with 100 bytes of data moves both to 1024. One that follows a
            // waiting 'x' header leaves first alone and so falls inside the member's range.
            const bool pending = first != m_next;
            m_next = data + Padded(size);
            // A global header belongs to no member: a removal leaves it.
            if (type == 'g' && !pending)
                first = m_next;
            continue;
        }
        if (type == '1') {
            // A hard link carries no data, whatever its size field says.
            m_next += kBlock;
            // Extended headers in front of a hard link belong to the link. They are dropped with
            // it, or the next member would inherit its name and size.
            first = m_next;
            paxSize = paxPath = longName = false;
            continue;
        }
        // Each extension block moves data on by 512, so a header at 0 with one such block has its
        // data at 1024 instead of 512.
        if (type == 'S' && h[482] != 0) {
            // Old GNU sparse: further extension blocks come before the data,
            // chained by their byte 504.
            u8 ext[kBlock];
            do {
                if (m_archiveSize - data < kBlock) {
                    m_failed = 1;
                    return VL_ERR_TAR_TRUNCATED;
                }
                const u32 erc = MimeReadAt(m_archive, data, ext, kBlock);
                if (erc != 0)
                    return MapError(erc);
                data += kBlock;
            } while (ext[504] != 0);
        }
        // A pax size replaces the header's field, so the check against the end of the archive has
        // to come after this line.
        if (paxSize)
            size = paxSizeValue;
        std::string name;
        if (paxPath)
            name = paxPathValue;
        else if (longName)
            name = longNameValue;
        else {
            name = FieldText(h, 100);
            // Six bytes are compared, so the NUL after "ustar" counts. GNU headers have a space
            // there and use the bytes from 345 on for other things, which must not be read as a
            // name prefix.
            if (memcmp(h + 257, "ustar", 6) == 0 && h[345] != 0)
                name = FieldText(h + 345, 155) + "/" + name;
        }
        if (name.empty())
            name = BaseName(m_archive->GetName());
        if (size > m_archiveSize - data) {
            m_failed = 1;
            return VL_ERR_TAR_TRUNCATED;
        }
        entry->header = first;
        entry->data = data;
        entry->size = size;
        entry->end = data + Padded(size);
        entry->type = type;
        try {
            entry->name = name;
        } catch (...) {
            return VL_ERR_NO_MEMORY;
        }
        m_next = entry->end;
        return 0;
    }
}

VlErrorCode CContextTar::Next(CStr& name, u32* size)
{
    m_selected = 0;
    if (size)
        *size = 0;
    VlErrorCode rc = Walk(&m_current);
    if (rc != 0)
        return rc;
    try {
        name.Std() = m_current.name;
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    // A member of 4 GiB or more does not fit the 32-bit size. It is named but not selected, and
    // since the walk is already behind it, the next call goes on with the following member.
    if (m_current.size > 0xFFFFFFFFu)
        return VL_ERR_UNMONITORABLE;
    m_selected = 1;
    if (size)
        *size = static_cast<u32>(m_current.size);
    return 0;
}

VlErrorCode CContextTar::Extract(u8* buffer, u32* size)
{
    // *size is the capacity on entry and is 0 after any failure. The selection stays, so the same
    // member can be extracted again.
    const u32 capacity = *size;
    *size = 0;
    if (!m_selected)
        return VL_ERR_TAR_TRUNCATED;
    // Nothing is cut off here, because Next selects only members whose size fits 32 bits.
    const u32 n = static_cast<u32>(m_current.size);
    if (n > capacity)
        return VL_ERR_UNMONITORABLE;
    if (n != 0 && !buffer)
        return VL_ERR_INVALID;
    const u32 rc = MimeReadAt(m_archive, m_current.data, buffer, n);
    if (rc != 0)
        return MapError(rc);
    *size = n;
    return 0;
}

// --- CPackTar ---------------------------------------------------------------------------

VlErrorCode CPackTar::Identify(CFMap& object)
{
    if (object.GetSize() < kBlock)
        return VL_ERR_INVALID;
    u8 h[kBlock];
    const u32 rc = MimeReadAt(&object, 0, h, kBlock);
    if (rc != 0)
        return rc;
    return IsTarHeader(h) ? 0 : static_cast<VlErrorCode>(VL_ERR_INVALID);
}

// The context keeps a pointer to archive and reads its size once, so the map must outlive the
// context and keep its length while it is in use.
VlErrorCode CPackTar::Open(CFMap& archive, void** context)
{
    if (!context)
        return VL_ERR_INVALID;
    *context = new (std::nothrow) CContextTar(&archive);
    return *context ? 0 : static_cast<VlErrorCode>(VL_ERR_NO_MEMORY);
}

VlErrorCode CPackTar::Close(void* context) { return PackerCloseContext<CContextTar>(context); }

VlErrorCode CPackTar::Next(void* context, CStr& name, CStr& /*secondName*/, u32* size)
{
    return PackerNextOfContext<CContextTar>(context, name, size);
}

VlErrorCode CPackTar::Extract(void* context, void* buffer, u32* size)
{
    return PackerExtractOfContext<CContextTar>(context, buffer, size);
}

namespace {

// Octal digits without leading zeros, left-aligned, the rest NUL (0: all NUL).
bool TarFormatOctal(u8* field, u64 value, u32 width)
{
    memset(field, 0, width);
    if (value == 0)
        return true;
    char digits[24];
    const int n = snprintf(digits, sizeof digits, "%llo", static_cast<unsigned long long>(value));
    // One byte is kept for a closing NUL, so a 12-byte size field holds 11 digits, at most
    // 8589934591. A larger member makes BuildHeader fail, and AddMap answers VL_ERR_INVALID.
    if (n <= 0 || static_cast<u32>(n) >= width)
        return false;
    memcpy(field, digits, static_cast<size_t>(n));
    return true;
}

// The header AddMap writes; the checksum is the unsigned sum over the block
// with its own field counted as spaces.
bool BuildHeader(u8* h, const std::string& name, const std::string& prefix, u64 size, u8 type)
{
    memset(h, 0, kBlock);
    memcpy(h, name.data(), name.size() < 100 ? name.size() : 100);
    TarFormatOctal(h + 100, 0644, 8);
    TarFormatOctal(h + 108, 1000, 8);
    TarFormatOctal(h + 116, 10, 8);
    if (!TarFormatOctal(h + 124, size, 12))
        return false;
    memcpy(h + 136, "6551165020", 10);
    h[156] = type;
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 265, "user", 4);
    memcpy(h + 297, "other", 5);
    if (!prefix.empty())
        memcpy(h + 345, prefix.data(), prefix.size());
    // The field must hold spaces while the sum is taken, as IsTarHeader counts it that way. The
    // sum is at most 512 * 255 = 130560, six octal digits, so it fits its field.
    memset(h + 148, ' ', 8);
    u32 sum = 0;
    for (u32 i = 0; i < kBlock; ++i)
        sum += h[i];
    TarFormatOctal(h + 148, sum, 8);
    return true;
}

// The headers of a new member: one ustar header when the name fits its
// field or splits at a "/" into prefix and name, else a GNU long-name
// header and its data first.
VlErrorCode BuildHeaders(const std::string& name, u64 size, std::string* out)
{
    u8 h[kBlock];
    std::string head = name, prefix;
    if (name.size() > 100) {
        size_t cut = std::string::npos;
        // Starting at index 155 keeps the prefix within its 155 bytes, and going backwards finds
        // the longest prefix. A 150-byte name whose last slash is at 60 splits into 60 and 89
        // bytes. A slash at index 0 is no split point, since an empty prefix would lose it.
        for (size_t i = name.size() < 156 ? name.size() : 156; i-- > 0;) {
            if (name[i] == '/' && i != 0 && name.size() - i - 1 <= 100 && name.size() - i - 1 > 0) {
                cut = i;
                break;
            }
        }
        if (cut != std::string::npos) {
            prefix = name.substr(0, cut);
            head = name.substr(cut + 1);
        } else {
            // The stored size counts a closing NUL. A 300-byte name has size 301 and is followed
            // by 212 NULs to fill its block. The header behind it still carries the first 100
            // bytes of the name.
            const u64 longSize = name.size() + 1;
            if (!BuildHeader(h, "././@LongLink", std::string(), longSize, 'L'))
                return VL_ERR_INVALID;
            out->append(reinterpret_cast<const char*>(h), kBlock);
            out->append(name);
            out->append(static_cast<size_t>(Padded(longSize) - name.size()), '\0');
        }
    }
    if (!BuildHeader(h, head, prefix, size, 0))
        return VL_ERR_INVALID;
    out->append(reinterpret_cast<const char*>(h), kBlock);
    return 0;
}

}  // namespace

VlErrorCode CPackTar::AddFile(const char* archivePath, const char* memberName, const char* sourcePath)
{
    return PackerAddFile(*this, archivePath, memberName, sourcePath);
}

VlErrorCode CPackTar::AddMap(const char* archivePath, const char* memberName, CFMap& source)
{
    if (!archivePath || !memberName)
        return VL_ERR_INVALID;
    CStr member(memberName);
    OsArchiveNameToNative(member);
    CFMap archive;
    archive.Reset(CStr(archivePath));
    const int orc = archive.Open(true, false, true, true, 0);
    if (orc != 0)
        return static_cast<VlErrorCode>(orc);
    if (!archive.IsAltMode()) {
        archive.Close();
        return VL_ERR_ACCESS;
    }
    // The walk that lists the archive finds its end: member data that ends
    // in zero blocks is never taken for the end.
    CContextTar walk(&archive);
    TarEntry entry;
    VlErrorCode rc;
    while ((rc = walk.Walk(&entry)) == 0) {}
    if (rc != VL_ERR_NO_MORE) {
        archive.Close();
        return rc;
    }
    const u64 end = walk.GetEndOffset();
    const u64 size = source.GetSize();
    // An empty source adds no member and counts as success.
    if (size == 0) {
        archive.Close();
        return 0;
    }
    std::string headers;
    u8* buffer = nullptr;
    try {
        rc = BuildHeaders(member.Std(), size, &headers);
    } catch (...) {
        rc = VL_ERR_NO_MEMORY;
    }
    // The same buffer later supplies the zero padding and the two end blocks, so it must not be
    // smaller than 1024 bytes.
    const u32 kChunk = 1000000;
    if (rc == 0) {
        buffer = new (std::nothrow) u8[kChunk];
        if (!buffer)
            rc = VL_ERR_NO_MEMORY;
    }
    u64 at = end;
    if (rc == 0) {
        rc = MimeWriteAt(&archive, at, reinterpret_cast<const u8*>(headers.data()),
                         static_cast<u32>(headers.size()));
        at += headers.size();
    }
    for (u64 done = 0; rc == 0 && done < size;) {
        const u32 n = size - done < kChunk ? static_cast<u32>(size - done) : kChunk;
        rc = MimeReadAt(&source, done, buffer, n);
        if (rc == 0)
            rc = MimeWriteAt(&archive, at, buffer, n);
        done += n;
        at += n;
    }
    if (rc == 0) {
        // A whole zero block behind data that fills its last block.
        const u32 pad = kBlock - static_cast<u32>(size % kBlock);
        memset(buffer, 0, pad);
        rc = MimeWriteAt(&archive, at, buffer, pad);
        at += pad;
    }
    // Cuts off what is left of the old archive end behind the new member. Walk accepts running out
    // of bytes as the end.
    if (rc == 0)
        rc = static_cast<VlErrorCode>(OsTruncateFile(archive.GetFd(), at));
    // Without a buffer the failure came before the first write, and there is nothing to undo.
    if (rc != 0 && buffer) {
        // The archive as it was: its members and two end blocks.
        memset(buffer, 0, 2 * kBlock);
        if (OsTruncateFile(archive.GetFd(), end) == 0)
            MimeWriteAt(&archive, end, buffer, 2 * kBlock);
    }
    delete[] buffer;
    const int crc = archive.Close();
    return rc != 0 ? rc : static_cast<VlErrorCode>(crc);
}

VlErrorCode CPackTar::DeleteByPath(const char* archivePath, const char* memberName)
{
    return PackerDeleteByPath(*this, archivePath, memberName);
}

VlErrorCode CPackTar::DeleteInMap(CFMap& archive, const char* memberName)
{
    if (!archive.IsWritable())
        return VL_ERR_NOT_REMOVED;
    if (!memberName)
        return VL_ERR_INVALID;
    CStr member(memberName);
    OsArchiveNameToNative(member);
    // Every member of that name goes (an appended copy is the one tar
    // extracts), each with the extended headers in front of it.
    std::vector<std::pair<u64, u64>> ranges;
    VlErrorCode rc;
    {
        CContextTar walk(&archive);
        TarEntry entry;
        try {
            // The walk ends before anything is moved, because moving data would shift the offsets
            // it relies on.
            while ((rc = walk.Walk(&entry)) == 0) {
                if (strcasecmp(entry.name.c_str(), member.GetText()) == 0)
                    ranges.emplace_back(entry.header, entry.end);
            }
        } catch (...) {
            rc = VL_ERR_NO_MEMORY;
        }
    }
    // No match answers VL_ERR_NO_MORE. Any other walk error is kept and stops the loop below, so a
    // damaged archive loses no member.
    if (rc == VL_ERR_NO_MORE && ranges.empty())
        rc = VL_ERR_NO_MORE;
    else if (rc == VL_ERR_NO_MORE)
        rc = 0;
    const u64 size = archive.GetSize();
    // Going from the last range to the first keeps the earlier offsets valid. With ranges 0-1024
    // and 2048-3072, closing the second gap first leaves the first range where it was found.
    for (size_t i = ranges.size(); rc == 0 && i-- > 0;) {
        const u64 to = ranges[i].first;
        // The last member's padding may be missing, which puts its end beyond the object. Only
        // that range can reach too far, and it is handled first, while size is still current.
        const u64 from = ranges[i].second < size ? ranges[i].second : size;
        rc = MoveTailDown(archive, from, to);
    }
    archive.Close();
    return rc;
}
