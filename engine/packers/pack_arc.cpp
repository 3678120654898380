/*
 * Reads ARC archives: recognises them, decodes their members and hands the results out one by one.
 * Opening a context maps the archive, makes a private temporary directory and at once walks the
 * headers, writing each member it can decode to a file there. Packed bytes flow from ArcInput
 * through the decoder of the member's method into ArcOutput, which undoes run lengths where needed
 * and passes blocks to a sink that checks size and CRC. The outcome of the walk is kept in three
 * lists; Next steps through them, and Extract reads back the file of the member Next gave last.
 */
#include "pack_arc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pack_mime_rewrite.h"
#include "packer_io.h"
#include "scan_info.h"
#include "vl_bytes.h"
#include "vl_checksum.h"
#include "vl_path.h"

namespace {

const u32 kBlock = 32766;
// As ExtractMember reads it: marker at 0, method at 1, 13 name bytes at 2, packed size at 15, CRC
// at 23 and unpacked size at 25, so 25 + 4 = 29 bytes.
const u32 kHeader = 29;     // methods 2 to 9 (and any above)
const u32 kHeaderOld = 25;  // method 1, without the unpacked size
// LZW strings are recovered last byte first and turned round on a stack; these sizes bound the
// length of one string.
const u32 kFixedStack = 4096;
const u32 kDynamicStack = 8192;

// A read that fails or runs past the end of the object is reported as damaged archive data; other
// codes pass unchanged.
VlErrorCode MapError(u32 code)
{
    if (code == VL_ERR_IO || code == OS_ERR_PAST_END)
        return VL_ERR_ARC_DATA;
    return code;
}

// The packed bytes of one member, a byte at a time.
class ArcInput {
public:
    ArcInput(ByteReader& reader, u64 pos, u32 packed)
        : m_reader(reader), m_pos(pos), m_left(packed), m_data(nullptr), m_avail(0), m_error(0)
    {
    }
    // The next byte, or -1 at the end of the member's data (or on an error).
    int Get()
    {
        if (m_avail == 0 && !Fill())
            return -1;
        --m_avail;
        --m_left;
        ++m_pos;
        // A u8 widened to int is 0 to 255, so a 0xFF byte cannot be mistaken for the -1 that marks
        // the end.
        return *m_data++;
    }
    u32 Left() const { return m_left; }
    VlErrorCode Error() const { return m_error; }

private:
    bool Fill()
    {
        if (m_left == 0 || m_error != 0)
            return false;
        const u32 n = m_reader.Window(m_pos, &m_data);
        if (n == 0) {
            const VlErrorCode e = m_reader.LastError();
            // m_left says that bytes are still due, so an empty window is an error even when the
            // reader names none.
            m_error = e != 0 ? MapError(e) : VL_ERR_ARC_DATA;
            return false;
        }
        // The window may reach into the next member; the cut at m_left keeps the decoder out of
        // it.
        m_avail = n < m_left ? n : m_left;
        return true;
    }

    ByteReader& m_reader;
    u64 m_pos;
    u32 m_left;
    const u8* m_data;
    u32 m_avail;
    VlErrorCode m_error;
};

// Gathers decoded bytes into blocks for the sink, through the run-length
// decoder when asked.
class ArcOutput {
public:
    ArcOutput(ArcSink& sink, bool runLength)
        : m_sink(sink), m_rle(runLength), m_pending(false), m_last(0), m_n(0), m_error(0)
    {
    }
    // With run lengths on, 0x90 is an escape: followed by 0 it stands for a plain 0x90, followed
    // by n it makes the byte before it occur n times in all. That byte is already out, so n - 1
    // copies follow: 41 90 04 gives four bytes 41. The escape is remembered between calls, since
    // its count comes with the next Put.
    void Put(u8 c)
    {
        if (!m_rle) {
            Raw(c);
            return;
        }
        if (m_pending) {
            m_pending = false;
            if (c == 0) {
                Raw(0x90);
                return;
            }
            for (u32 i = 1; i < c && m_error == 0; ++i)
                Raw(m_last);
            return;
        }
        if (c == 0x90) {
            m_pending = true;
            return;
        }
        m_last = c;
        Raw(c);
    }
    // Needed after the last Put: a partly filled block reaches the sink only here.
    VlErrorCode Finish()
    {
        if (m_error == 0 && m_n != 0)
            Flush();
        return m_error;
    }
    VlErrorCode Error() const { return m_error; }

private:
    void Raw(u8 c)
    {
        // After a failed write further bytes are dropped, so the first error is the one that
        // stays.
        if (m_error != 0)
            return;
        m_block[m_n++] = c;
        if (m_n == kBlock)
            Flush();
    }
    void Flush()
    {
        m_error = m_sink.Write(m_block, m_n);
        m_n = 0;
    }

    ArcSink& m_sink;
    bool m_rle;
    bool m_pending;
    u8 m_last;
    u32 m_n;
    VlErrorCode m_error;
    u8 m_block[kBlock];
};

// An output error only ends the loop here and in the other decoders; ArcDecodeMember picks it up
// from Finish. The value returned speaks for the input alone.
VlErrorCode Stored(ArcInput& in, ArcOutput& out)
{
    for (int c; (c = in.Get()) >= 0 && out.Error() == 0;)
        out.Put(static_cast<u8>(c));
    return in.Error();
}

// Huffman decoding with a tree stored ahead of the data: a 16-bit node count, then two 16-bit
// children for each node, low byte first.
VlErrorCode Squeezed(ArcInput& in, ArcOutput& out)
{
    const int lo = in.Get();
    const int hi = in.Get();
    // Checking the second byte is enough: once Get has answered -1 it keeps doing so.
    if (hi < 0)
        return in.Error() != 0 ? in.Error() : VL_ERR_ARC_DATA;
    const u32 count = static_cast<u32>(lo) | static_cast<u32>(hi) << 8;
    if (count > 256)
        return VL_ERR_ARC_DATA;
    const int16_t kEnd = -257;  // the leaf 256
    int16_t tree[256][2];
    // With a count of 0 no node is read, and this root makes the first data bit end the member.
    tree[0][0] = tree[0][1] = kEnd;
    for (u32 i = 0; i < count; ++i) {
        for (u32 side = 0; side < 2; ++side) {
            const int a = in.Get();
            const int b = in.Get();
            if (b < 0)
                return in.Error() != 0 ? in.Error() : VL_ERR_ARC_DATA;
            const int16_t v = static_cast<int16_t>(static_cast<u16>(a | b << 8));
            // A node index must name a node of the tree; a leaf is a byte
            // or the end.
            if ((v >= 0 && static_cast<u32>(v) >= count) || v < kEnd)
                return VL_ERR_ARC_DATA;
            tree[i][side] = v;
        }
    }
    // The node is kept from one input byte to the next, because a code may straddle bytes. Each
    // step down the tree uses up one bit, so even a tree that loops ends with the input.
    int node = 0;
    for (int c; (c = in.Get()) >= 0 && out.Error() == 0;) {
        for (u32 bit = 0; bit < 8; ++bit) {
            node = tree[node][(c >> bit) & 1];
            if (node < 0) {
                if (node == kEnd)
                    return 0;
                // Leaves are stored as -(byte + 1), which keeps byte 0 apart from node 0: -66
                // gives 65, the letter A.
                out.Put(static_cast<u8>(-(node + 1)));
                node = 0;
            }
        }
    }
    return in.Error();
}

// The string table of the fixed 12-bit LZW (methods 5 to 7).
struct FixedTable {
    // The slot number of an entry is its code. A pred of 0xFFFF marks a single-byte string, and a
    // next of 0 ends a collision chain.
    u8 used[4096];
    u8 suffix[4096];
    u16 next[4096];
    u16 pred[4096];
};

// Gives the first slot to try for the string p followed by c. For c = 0x41 and p = 0xFFFF the sum
// wraps to 0x0040; without second, k is 0x0840, its square shifted right by 6 is 69696, and the
// low 12 bits give slot 0x040.
u32 FixedHash(u32 p, u32 c, bool second)
{
    const u16 sum = static_cast<u16>(p + c);
    if (second)
        return (static_cast<u32>(sum) * 15073u) & 0xFFF;
    // The key stays in 16 bits; its square needs 32.
    const u32 k = static_cast<u16>(sum | 0x0800);
    return ((k * k) >> 6) & 0xFFF;
}

// Since slots are codes, a collision must be resolved exactly as it was when packing: go to the
// end of the chain, jump 101 slots on, then step to the first free one. From slot 4000 the search
// starts at 4101 & 0xFFF = 5. When no slot is free the string is left out.
void FixedInsert(FixedTable& t, u32 p, u32 c, bool second)
{
    u32 h = FixedHash(p, c, second);
    if (t.used[h]) {
        for (u32 steps = 0; t.next[h] != 0 && steps < 4096; ++steps)
            h = t.next[h];
        const u32 end = h;
        u32 probe = (end + 101) & 0xFFF;
        u32 tries = 0;
        while (t.used[probe] && tries < 4096) {
            probe = (probe + 1) & 0xFFF;
            ++tries;
        }
        if (t.used[probe])
            return;
        t.next[end] = static_cast<u16>(probe);
        h = probe;
    }
    t.used[h] = 1;
    t.next[h] = 0;
    t.pred[h] = static_cast<u16>(p);
    t.suffix[h] = static_cast<u8>(c);
}

// 12-bit codes, two in three bytes; -1 at the end.
class FixedCodes {
public:
    explicit FixedCodes(ArcInput& in) : m_in(in), m_odd(false), m_nibble(0) {}
    // The bytes AB CD EF give the codes ABC and DEF: the low half of the middle byte waits in
    // m_nibble for the second call. A single byte left at the end makes no code.
    int Get()
    {
        if (m_odd) {
            m_odd = false;
            const int b = m_in.Get();
            return b < 0 ? -1 : static_cast<int>(m_nibble << 8) | b;
        }
        const int a = m_in.Get();
        const int b = a < 0 ? -1 : m_in.Get();
        if (b < 0)
            return -1;
        m_odd = true;
        m_nibble = static_cast<u32>(b) & 0x0F;
        return a << 4 | b >> 4;
    }

private:
    ArcInput& m_in;
    bool m_odd;
    u32 m_nibble;
};

// LZW with codes of a constant 12 bits. Each code puts out its string, then the previous string
// extended by the first byte of this one enters the table, until the table is full.
VlErrorCode Crunched(ArcInput& in, ArcOutput& out, bool second)
{
    FixedTable* t = new (std::nothrow) FixedTable;
    u8* stack = new (std::nothrow) u8[kFixedStack];
    if (!t || !stack) {
        // Either pointer may be null here, and deleting a null pointer does nothing.
        delete t;
        delete[] stack;
        return VL_ERR_NO_MEMORY;
    }
    memset(t, 0, sizeof *t);
    // The single bytes go in by ascending value, because the order of insertion decides where
    // colliding ones end up.
    for (u32 c = 0; c < 256; ++c)
        FixedInsert(*t, 0xFFFF, c, second);
    // The 4096 slots less the 256 taken by single bytes. At 0 the table stays as it is for the
    // rest of the member.
    u32 inserts = 3840;
    FixedCodes codes(in);
    int code = codes.Get();
    if (code >= 0) {
        u32 last = t->suffix[code];
        out.Put(static_cast<u8>(last));
        u32 prev = static_cast<u32>(code);
        while (out.Error() == 0 && (code = codes.Get()) >= 0) {
            u32 sp = 0;
            u32 e = static_cast<u32>(code);
            // A code not yet in the table can be the entry this very step is about to add: the
            // previous string plus its own first byte. That byte, still in last, is stacked first
            // and so comes out at the end.
            if (!t->used[e]) {
                e = prev;
                stack[sp++] = static_cast<u8>(last);
            }
            bool full = false;
            while (t->pred[e] != 0xFFFF) {
                if (sp == kFixedStack || t->pred[e] > 0xFFF) {
                    full = true;
                    break;
                }
                stack[sp++] = t->suffix[e];
                e = t->pred[e];
            }
            // A full stack has no room for the string's first byte, which is stacked after the
            // loop.
            if (full || sp == kFixedStack)
                break;  // the CRC reports the member
            last = t->suffix[e];
            stack[sp++] = static_cast<u8>(last);
            while (sp != 0)
                out.Put(stack[--sp]);
            if (inserts != 0) {
                FixedInsert(*t, prev, last, second);
                --inserts;
            }
            prev = static_cast<u32>(code);
        }
    }
    delete t;
    delete[] stack;
    return in.Error();
}

// The code reader of the Unix compress format: LSB first, groups of n bytes.
class DynamicCodes {
public:
    DynamicCodes(ArcInput& in, u32 maxBits)
        : m_in(in), m_bits(9), m_maxBits(maxBits), m_maxCode(511), m_offset(0), m_size(0), m_clear(false)
    {
    }
    int Get(u32 freeCode)
    {
        // A group holds eight codes of one width. When the width grows or a clear is due, the rest
        // of the group is padding and is dropped, so reading resumes at a group boundary.
        if (m_clear || m_offset >= m_size || freeCode > m_maxCode) {
            if (freeCode > m_maxCode && m_bits < m_maxBits) {
                ++m_bits;
                // At full width the bound is one higher, 4096 for 12 bits. Dynamic stops freeCode
                // at that value, so no further widening is attempted.
                m_maxCode = m_bits == m_maxBits ? 1u << m_maxBits : (1u << m_bits) - 1;
            }
            if (m_clear) {
                m_bits = 9;
                m_maxCode = 511;
                m_clear = false;
            }
            u32 n = 0;
            for (int c; n < m_bits && (c = m_in.Get()) >= 0;)
                m_group[n++] = static_cast<u8>(c);
            if (n == 0)
                return -1;
            m_offset = 0;
            m_size = n * 8;
            if (m_size < m_bits)
                return -1;
            // Turns the size into the bound for offsets at which a whole code still fits. Nine
            // bytes at 9 bits give 72 - 8 = 64, so offsets 0 to 63 pass and yield eight codes;
            // three bytes give 16, so only offsets 0 and 9 pass.
            m_size -= m_bits - 1;
        }
        if (m_offset >= m_size)
            return -1;
        u32 code = 0;
        for (u32 i = 0; i < m_bits; ++i) {
            const u32 bit = m_offset + i;
            code |= static_cast<u32>((m_group[bit >> 3] >> (bit & 7)) & 1) << i;
        }
        m_offset += m_bits;
        return static_cast<int>(code);
    }
    // Takes effect at the next Get, which falls back to 9 bits and starts a new group.
    void Clear() { m_clear = true; }

private:
    ArcInput& m_in;
    u32 m_bits;
    u32 m_maxBits;
    u32 m_maxCode;
    u32 m_offset;
    u32 m_size;
    bool m_clear;
    u8 m_group[16];
};

// LZW with codes that widen from 9 bits to maxBits. An entry holds the code of its prefix and one
// last byte; codes below 256 stand for themselves.
VlErrorCode Dynamic(ArcInput& in, ArcOutput& out, u32 maxBits)
{
    const u32 limit = 1u << maxBits;
    u16* pred = new (std::nothrow) u16[limit];
    u8* suffix = new (std::nothrow) u8[limit];
    u8* stack = new (std::nothrow) u8[kDynamicStack];
    if (!pred || !suffix || !stack) {
        delete[] pred;
        delete[] suffix;
        delete[] stack;
        return VL_ERR_NO_MEMORY;
    }
    memset(pred, 0, limit * sizeof *pred);
    for (u32 c = 0; c < limit; ++c)
        suffix[c] = static_cast<u8>(c < 256 ? c : 0);
    // Code 256 is the clear signal, so strings start at 257.
    u32 freeCode = 257;
    DynamicCodes codes(in, maxBits);
    int code = codes.Get(freeCode);
    if (code >= 0) {
        u32 last = static_cast<u32>(code) & 0xFF;
        out.Put(static_cast<u8>(last));
        u32 prev = static_cast<u32>(code);
        while (out.Error() == 0 && (code = codes.Get(freeCode)) >= 0) {
            if (code == 256) {
                memset(pred, 0, 256 * sizeof *pred);
                codes.Clear();
                // One below the usual start: the step after a clear stores an entry that joins
                // strings from both sides of it. That entry lands on 256, which is never looked up
                // as a string, and the next one gets 257.
                freeCode = 256;
                if ((code = codes.Get(freeCode)) < 0)
                    break;
            }
            const u32 incode = static_cast<u32>(code);
            // A code equal to freeCode is the entry about to be made; a higher one has no meaning
            // yet. The second test matters once the table is full and freeCode equals limit.
            if (incode > freeCode || incode >= limit)
                break;  // the CRC reports the member
            u32 c = incode;
            u32 sp = 0;
            if (c == freeCode) {
                stack[sp++] = static_cast<u8>(last);
                c = prev;
            }
            // The stack bound also ends a walk through prefixes that lead back to themselves.
            while (c >= 256 && sp < kDynamicStack) {
                stack[sp++] = suffix[c];
                c = pred[c];
            }
            if (sp == kDynamicStack || c >= limit)
                break;
            last = suffix[c];
            stack[sp++] = static_cast<u8>(last);
            while (sp != 0)
                out.Put(stack[--sp]);
            // A full table is kept unchanged until a clear code arrives.
            if (freeCode < limit) {
                pred[freeCode] = static_cast<u16>(prev);
                suffix[freeCode] = static_cast<u8>(last);
                ++freeCode;
            }
            prev = incode;
        }
    }
    delete[] pred;
    delete[] suffix;
    delete[] stack;
    return in.Error();
}

}  // namespace

VlErrorCode ArcDecodeMember(ByteReader& input, u64 pos, u32 packed, u32 method, ArcSink& sink)
{
    if (method < 1 || method > 9)
        return VL_ERR_METHOD_SKIPPED;
    // Methods 3, 4, 6, 7 and 8 pack run lengths beneath their own coding; 1, 2, 5 and 9 do not.
    // The object carries a whole block, so it lives on the heap.
    ArcOutput* out = new (std::nothrow)
        ArcOutput(sink, method == 3 || method == 4 || method == 6 || method == 7 || method == 8);
    if (!out)
        return VL_ERR_NO_MEMORY;
    ArcInput in(input, pos, packed);
    VlErrorCode rc = 0;
    switch (method) {
    case 1:
    case 2:
    case 3:
        rc = Stored(in, *out);
        break;
    case 4:
        rc = Squeezed(in, *out);
        break;
    case 5:
    case 6:
    case 7:
        rc = Crunched(in, *out, method == 7);
        break;
    default:
        if (packed == 0) {
            rc = VL_ERR_ARC_DATA;
            break;
        }
        // Method 8 puts its largest code width in front of the data, and only 12 is taken. Method
        // 9 has no such byte and uses 13.
        if (method == 8 && in.Get() != 12) {
            rc = in.Error() != 0 ? in.Error() : VL_ERR_ARC_DATA;
            break;
        }
        rc = Dynamic(in, *out, method == 8 ? 12 : 13);
        break;
    }
    // Finish runs even after a decoding error, so what was decoded still reaches the sink. A write
    // error goes first, because the decoder merely stopped on it and may report 0.
    const VlErrorCode written = out->Finish();
    delete out;
    return written != 0 ? written : rc;
}

namespace {

// A member's file: the CRC of every block, bounded by the header's size.
class FileSink final : public ArcSink {
public:
    FileSink(int fd, u32 limit) : m_fd(fd), m_limit(limit), m_size(0), m_crc(0) {}
    VlErrorCode Write(const u8* data, u32 n) override
    {
        // More output than the header announces is damage, and never reaches
        // the disk.
        if (n > m_limit - m_size)
            return VL_ERR_ARC_DATA;
        m_crc = Crc16Update(data, n, m_crc);
        // write may take only part of the block, so the rest is offered again. A result of 0
        // counts as failure, or the loop might never end.
        while (n != 0) {
            const ssize_t w = write(m_fd, data, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return VL_ERR_IO;
            data += w;
            n -= static_cast<u32>(w);
            m_size += static_cast<u32>(w);
        }
        return 0;
    }
    u16 Crc() const { return m_crc; }

private:
    int m_fd;
    u32 m_limit;
    u32 m_size;
    u16 m_crc;
};

std::string MemberFile(u32 index)
{
    // The longest name, m4294967295, takes 12 bytes with its NUL.
    char name[16];
    snprintf(name, sizeof name, "m%u", index);
    return name;
}

}  // namespace

// --- CContextArc --------------------------------------------------------------------------

CContextArc::CContextArc(CFMap* archive)
    : m_archive(archive), m_holdsMap(0), m_reader(archive), m_dirFd(-1), m_budget(0), m_used(0), m_cursor(0),
      m_current(nullptr)
{
}

// The map is given back only if Open obtained it.
CContextArc::~CContextArc()
{
    RemoveAll();
    if (m_holdsMap)
        m_archive->Unmap();
}

void CContextArc::RemoveAll()
{
    if (m_dirFd >= 0) {
        // The files go first, since rmdir removes only an empty directory. The members are cleared
        // along the way, so a second call finds nothing to do.
        for (u32 index : m_files)
            unlinkat(m_dirFd, MemberFile(index).c_str(), 0);
        close(m_dirFd);
        m_dirFd = -1;
    }
    m_files.clear();
    if (!m_dir.empty())
        rmdir(m_dir.c_str());
    m_dir.clear();
}

VlErrorCode CContextArc::AddListed(std::vector<ArcListed>* list, const std::string& name, u32 size,
                                   VlErrorCode code, u32 index)
{
    try {
        list->push_back(ArcListed{name, size, code, index});
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    return 0;
}

VlErrorCode CContextArc::Open()
{
    if (!m_archive->Map()) {
        const u32 e = m_archive->GetLastError();
        return MapError(e != 0 ? e : VL_ERR_IO);
    }
    m_holdsMap = 1;
    m_budget = PackerUnpackBudget();

    // A directory of our own (0700, a name nobody can take first), so that
    // no other user can see, replace or link the member files.
    CStr base;
    GetTempDirectory(base, nullptr);
    std::string pattern;
    try {
        pattern = base.Std();
        if (pattern.empty() || pattern.back() != '/')
            pattern += '/';
        pattern += "arcXXXXXX";
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    if (!mkdtemp(&pattern[0]))
        return errno != 0 ? static_cast<VlErrorCode>(errno) : static_cast<VlErrorCode>(VL_ERR_IO);
    // Set only once mkdtemp has made the directory, so that RemoveAll never tries to remove one
    // that is not ours.
    m_dir = pattern;
    m_dirFd = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (m_dirFd < 0)
        return errno != 0 ? static_cast<VlErrorCode>(errno) : static_cast<VlErrorCode>(VL_ERR_IO);

    const VlErrorCode rc = ExtractAll();
    // As soon as one member is listed, opening succeeds and the reason the walk ended is left to
    // the lists. The code itself is returned only when they are all empty.
    if (!m_extracted.empty() || !m_skipped.empty() || !m_ending.empty())
        return 0;
    return rc;
}

// Has no successful return: the walk goes on until ExtractMember answers a code, with
// VL_ERR_NO_MORE at the exact end of the object. The index counts skipped members too, so it is
// unique as a file name.
VlErrorCode CContextArc::ExtractAll()
{
    u64 pos = 0;
    for (u32 index = 0;; ++index) {
        const VlErrorCode rc = ExtractMember(&pos, index, index == 0);
        if (rc != 0)
            return MapError(rc);
    }
}

// Handles the header at *pos. Answers 0 with *pos moved to the next header, or a code that ends
// the walk. Decoded members go to m_extracted, those passed over for method or limits to
// m_skipped, and damage or a failed extraction to m_ending.
VlErrorCode CContextArc::ExtractMember(u64* pos, u32 index, bool first)
{
    const u64 size = m_archive->GetSize();
    if (*pos >= size)
        return VL_ERR_NO_MORE;
    u8 head[kHeader];
    memset(head, 0, sizeof head);
    const u64 left = size - *pos;
    // A short read is allowed because the end header has just two bytes.
    const u32 have = left < kHeader ? static_cast<u32>(left) : kHeader;
    const u32 rrc = MimeReadAt(m_archive, *pos, head, have);
    if (rrc != 0)
        return MapError(rrc);
    const u32 method = head[1];
    // The buffer was zeroed, so a lone 0x1A at the end of the object would look like method 0; the
    // test on have tells it from a real end header.
    if (head[0] != 0x1A || method & 0x80 || (method == 0 && have < 2)) {
        // Junk behind a member is reported: it may hide members after it.
        if (!first) {
            const VlErrorCode rc = AddListed(&m_ending, std::string(), 0, VL_ERR_ARC_DATA, index);
            return rc != 0 ? rc : VL_ERR_ARC_DATA;
        }
        return VL_ERR_ARC_DATA;
    }
    if (method == 0)
        return VL_ERR_ARC_DATA;  // the end header
    const u32 headerSize = method == 1 ? kHeaderOld : kHeader;
    std::string name;
    try {
        const char* field = reinterpret_cast<const char*>(head + 2);
        // A name that fills all 13 bytes has no NUL, so the length is bounded here.
        name.assign(field, strnlen(field, 13));
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    if (have < headerSize) {
        if (!first) {
            const VlErrorCode rc = AddListed(&m_ending, name, 0, VL_ERR_ARC_DATA, index);
            return rc != 0 ? rc : VL_ERR_ARC_DATA;
        }
        return VL_ERR_ARC_DATA;
    }
    const u32 packed = LoadLe32(head + 15);
    const u16 crc = LoadLe16(head + 23);
    const u32 unpacked = method == 1 ? packed : LoadLe32(head + 25);
    const u64 dataPos = *pos + headerSize;
    // The full header was read, so dataPos is at most size and the subtraction cannot wrap.
    const bool dataFits = packed <= size - dataPos;

    // The scan takes no more members than this; nor does the listing hold
    // more, however many headers a small object packs.
    if (m_extracted.size() + m_skipped.size() >= ScanLimitsGet().maxMembers) {
        const VlErrorCode rc = AddListed(&m_skipped, name, 0, VL_ERR_UNMONITORABLE, index);
        return rc != 0 ? rc : VL_ERR_UNMONITORABLE;
    }
    if (method > 9) {
        // An unknown method hides nothing after it when its size can be
        // trusted to lead to the next header.
        VlErrorCode rc = AddListed(&m_skipped, name, 0, VL_ERR_METHOD_SKIPPED, index);
        if (rc != 0)
            return rc;
        if (!dataFits)
            return VL_ERR_METHOD_SKIPPED;
        *pos = dataPos + packed;
        return 0;
    }
    if (unpacked > ScanLimitsGet().maxMemberBytes) {
        VlErrorCode rc = AddListed(&m_skipped, name, 0, VL_ERR_UNMONITORABLE, index);
        if (rc != 0)
            return rc;
        // An over-large member is passed over and the walk goes on, provided its data ends inside
        // the object. Running out of the total budget, below, ends the walk instead.
        if (!dataFits)
            return VL_ERR_ARC_DATA;
        *pos = dataPos + packed;
        return 0;
    }
    // m_used never exceeds m_budget, so the difference is the budget left. The announced size is
    // charged before any decoding, and FileSink holds the member to it.
    if (unpacked > m_budget - m_used) {
        const VlErrorCode rc = AddListed(&m_skipped, name, 0, VL_ERR_UNMONITORABLE, index);
        return rc != 0 ? rc : VL_ERR_UNMONITORABLE;
    }
    m_used += unpacked;

    try {
        // Room is made before the file exists, so the push_back after openat cannot throw and
        // leave a file that RemoveAll knows nothing of.
        m_files.reserve(m_files.size() + 1);
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    const int fd =
        openat(m_dirFd, MemberFile(index).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const VlErrorCode rc = AddListed(&m_ending, name, 0, VL_ERR_ARC_DATA, index);
        return rc != 0 ? rc : VL_ERR_IO;
    }
    m_files.push_back(index);
    FileSink sink(fd, unpacked);
    // Packed data cut short by the end of the object decodes as far as it
    // goes; the CRC then reports the member.
    const u32 avail = dataFits ? packed : static_cast<u32>(size - dataPos);
    VlErrorCode rc = ArcDecodeMember(m_reader, dataPos, avail, method, sink);
    // close can report a write error that came late, so its result counts unless an earlier error
    // is already held.
    if (close(fd) != 0 && rc == 0)
        rc = VL_ERR_IO;
    if (rc == 0 && sink.Crc() != crc)
        rc = VL_ERR_ARC_DATA;
    // Even with a matching CRC, packed data running past the object is damage, and there is no
    // next header to go to.
    if (rc == 0 && !dataFits)
        rc = VL_ERR_ARC_DATA;
    if (rc != 0) {
        // A member that failed leaves no file behind; only its name and code are listed.
        unlinkat(m_dirFd, MemberFile(index).c_str(), 0);
        m_files.pop_back();
        const VlErrorCode lrc = AddListed(&m_ending, name, 0, MapError(rc), index);
        return lrc != 0 ? lrc : rc;
    }
    rc = AddListed(&m_extracted, name, unpacked, 0, index);
    if (rc != 0)
        return rc;
    *pos = dataPos + packed;
    return 0;
}

VlErrorCode CContextArc::Next(CStr& name, u32* size)
{
    const size_t total = m_extracted.size() + m_skipped.size() + m_ending.size();
    if (m_cursor >= total) {
        m_current = nullptr;
        return VL_ERR_NO_MORE;
    }
    // One running number covers the three lists in order. With two extracted, one skipped and one
    // ending entry, calls 1 and 2 give the extracted ones, call 3 the skipped one, call 4 the
    // ending one, and call 5 answers VL_ERR_NO_MORE.
    const u32 i = m_cursor++;
    const ArcListed* item;
    if (i < m_extracted.size())
        item = &m_extracted[i];
    else if (i < m_extracted.size() + m_skipped.size())
        item = &m_skipped[i - m_extracted.size()];
    else
        item = &m_ending[i - m_extracted.size() - m_skipped.size()];
    try {
        name.Std() = item->name;
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    if (item->code != 0) {
        // The name is still handed out with the error, but without a current member Extract
        // answers VL_ERR_INVALID.
        m_current = nullptr;
        return item->code;
    }
    m_current = item;
    if (size)
        *size = item->size;
    return 0;
}

VlErrorCode CContextArc::Extract(u8* buffer, u32* size)
{
    // On entry *size is the capacity of the buffer, on return the bytes stored. It is zeroed
    // first, so that each failure below reports none.
    const u32 capacity = *size;
    *size = 0;
    if (!m_current)
        return VL_ERR_INVALID;
    if (m_current->size > capacity)
        return VL_ERR_UNMONITORABLE;
    // An empty member succeeds before the buffer is looked at, so a null buffer is fine for it.
    if (m_current->size == 0)
        return 0;
    if (!buffer)
        return VL_ERR_INVALID;
    std::string path;
    try {
        path = m_dir + "/" + MemberFile(m_current->index);
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    const int rc = ReadFileAt(path.c_str(), buffer, m_current->size, 0);
    if (rc != 0)
        return static_cast<VlErrorCode>(rc);
    *size = m_current->size;
    return 0;
}

// --- CPackArc -------------------------------------------------------------------------------

VlErrorCode CPackArc::Identify(CFMap& object)
{
    const u64 size = object.GetSize();
    // The shortest header that can open an archive, that of method 1. The length for the actual
    // method is checked further down, once the method is known.
    if (size < kHeaderOld)
        return VL_ERR_INVALID;
    u8 head[kHeaderOld];
    const u32 rc = MimeReadAt(&object, 0, head, sizeof head);
    if (rc != 0)
        return rc;
    if (head[0] != 0x1A || head[1] < 1 || head[1] > 9)
        return VL_ERR_INVALID;
    const u32 headerSize = head[1] == 1 ? kHeaderOld : kHeader;
    // A first member that claims more packed bytes than the whole object has is taken as a sign of
    // another format.
    if (size < headerSize || LoadLe32(head + 15) > size)
        return VL_ERR_INVALID;
    return 0;
}

VlErrorCode CPackArc::Open(CFMap& archive, void** context)
{
    return PackerOpenContext<CContextArc>(archive, context);
}

VlErrorCode CPackArc::Close(void* context) { return PackerCloseContext<CContextArc>(context); }

VlErrorCode CPackArc::Next(void* context, CStr& name, CStr& /*secondName*/, u32* size)
{
    return PackerNextOfContext<CContextArc>(context, name, size);
}

VlErrorCode CPackArc::Extract(void* context, void* buffer, u32* size)
{
    return PackerExtractOfContext<CContextArc>(context, buffer, size);
}

// Archives are only read: this call and the three below change nothing and answer
// VL_ERR_NOT_SUPPORTED.
VlErrorCode CPackArc::AddFile(const char*, const char*, const char*) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackArc::AddMap(const char*, const char*, CFMap&) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackArc::DeleteByPath(const char*, const char*) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackArc::DeleteInMap(CFMap&, const char*) { return VL_ERR_NOT_SUPPORTED; }
