#include "pack_lharc.h"

#include <cstring>
#include <new>
#include <strings.h>

#include "archive_cut.h"
#include "bits_msb.h"
#include "lzh_decoder.h"
#include "os_file.h"
#include "pack_mime_rewrite.h"
#include "packer_io.h"
#include "vl_bytes.h"
#include "vl_checksum.h"

namespace {

const u32 kFixed = 22;  // through the name length (levels 0, 1) or the CRC's first byte (2)
const u32 kMaxHeader = 4096;
const u32 kMaxName = 255;

const char* const kMethods[] = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-",
                                "-lh6-", "-lh7-", "-lzs-", "-lz5-", "-lz4-", "-lhd-"};

int MethodIndex(const u8* id)
{
    for (int i = 0; i < 12; ++i) {
        if (memcmp(id, kMethods[i], 5) == 0)
            return i;
    }
    return -1;
}

VlErrorCode MapError(u32 code)
{
    if (code == VL_ERR_IO || code == VL_ERR_SHORT_READ || code == VL_ERR_END_OF_DATA)
        return VL_ERR_LHA_DATA;
    return code;
}

// Maps the object for the duration of a call when nobody has.
class MapHold {
public:
    explicit MapHold(CFMap& object) : m_object(object), m_held(false)
    {
        if (!object.IsMapped())
            m_held = object.Map();
    }
    ~MapHold()
    {
        if (m_held)
            m_object.Unmap();
    }
    MapHold(const MapHold&) = delete;
    MapHold& operator=(const MapHold&) = delete;
    bool Ok() const { return m_object.IsMapped(); }
    // Why the object could not be mapped, as this unpacker answers it.
    VlErrorCode Error() const
    {
        const u32 e = m_object.GetLastError();
        return MapError(e != 0 ? e : VL_ERR_IO);
    }

private:
    CFMap& m_object;
    bool m_held;
};

bool IsSjisLead(u8 c) { return (c >= 0x80 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

bool IsSjisTrail(u8 c) { return c >= 0x40 && c <= 0xFC && c != 0x7F; }

// The name conversions by the system that wrote the header; Shift-JIS
// pairs pass unchanged.
void ConvertName(std::string& s, u8 system, bool isName)
{
    if (system == 'H' || system == 'U')
        return;
    bool lower = system == 'M';
    if (system != 'M' && system != 'm') {
        bool hasLower = false;
        for (size_t i = 0; i < s.size(); ++i) {
            const u8 c = static_cast<u8>(s[i]);
            if (IsSjisLead(c) && i + 1 < s.size() && IsSjisTrail(static_cast<u8>(s[i + 1]))) {
                ++i;
                continue;
            }
            if (c >= 'a' && c <= 'z')
                hasLower = true;
        }
        lower = !hasLower;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        const u8 c = static_cast<u8>(s[i]);
        if (IsSjisLead(c) && i + 1 < s.size() && IsSjisTrail(static_cast<u8>(s[i + 1]))) {
            ++i;
            continue;
        }
        if (system == 'm') {
            if (isName && c == ':')
                s[i] = '/';
            else if (isName && c == '/')
                s[i] = ':';
            continue;
        }
        if (c == '\\')
            s[i] = '/';
        else if (lower && c >= 'A' && c <= 'Z')
            s[i] = static_cast<char>(c - 'A' + 'a');
    }
}

}  // namespace

// --- CContextLharc ----------------------------------------------------------------------

CContextLharc::CContextLharc(CFMap* archive)
    : m_archive(archive), m_current(0), m_next(0), m_data(0), m_packed(0), m_unpacked(0), m_crc(0),
      m_hasCrc(false), m_announced(false), m_method()
{
}

VlErrorCode CContextLharc::Open()
{
    m_next = 0;
    return 0;
}

// Reads and checks the header at `at`: 0 with the record set; 202 at the
// end byte or the end of the object; 42135 for a header that does not hold
// together or cannot be read whole.
VlErrorCode CContextLharc::ReadHeader(u64 at)
{
    const u64 end = m_archive->GetSize();
    if (at >= end)
        return VL_ERR_NO_MORE;
    u8 h[kMaxHeader];
    u32 rc = MimeReadAt(m_archive, at, h, 1);
    if (rc != 0)
        return MapError(rc);
    if (h[0] == 0)
        return VL_ERR_NO_MORE;
    rc = MimeReadAt(m_archive, at + 1, h + 1, kFixed - 1);
    if (rc != 0)
        return MapError(rc);
    const u32 level = h[20];
    if (level > 2)
        return VL_ERR_LHA_DATA;
    memcpy(m_method, h + 2, 5);
    m_method[5] = 0;
    m_packed = LoadLe32(h + 7);
    m_unpacked = LoadLe32(h + 11);
    m_hasCrc = true;
    m_crc = 0;
    u8 system = 0;
    std::string name, dir;
    u64 headerEnd;  // the first byte behind all headers
    u32 extAt = 0;  // offset of the first extended header in h, and its size
    u32 extSize = 0;
    u32 total = 0;
    if (level < 2) {
        const u32 s = h[0];
        if (s < kFixed)
            return VL_ERR_LHA_DATA;
        total = s + 2;
        rc = MimeReadAt(m_archive, at + kFixed, h + kFixed, total - kFixed);
        if (rc != 0)
            return MapError(rc);
        u32 sum = 0;
        for (u32 i = 2; i < total; ++i)
            sum += h[i];
        if ((sum & 0xFF) != h[1])
            return VL_ERR_LHA_DATA;
        const u32 n = h[21];
        const int rest = static_cast<int>(s) - static_cast<int>(n) - 22;
        if (level == 0) {
            if (rest == -2) {
                m_hasCrc = false;
            } else if (rest < 0) {
                return VL_ERR_LHA_DATA;
            } else {
                m_crc = LoadLe16(h + 22 + n);
                if (rest > 2)
                    system = h[24 + n];
            }
        } else {
            if (static_cast<int>(s) - static_cast<int>(n) - 25 < 0)
                return VL_ERR_LHA_DATA;
            m_crc = LoadLe16(h + 22 + n);
            system = h[24 + n];
            extSize = LoadLe16(h + s);
        }
        name.assign(reinterpret_cast<const char*>(h + 22), n);
        headerEnd = at + total;
    } else {
        total = h[0] + 256u * h[1];
        if (total < 26 || total > kMaxHeader)
            return VL_ERR_LHA_DATA;
        rc = MimeReadAt(m_archive, at + kFixed, h + kFixed, total - kFixed);
        if (rc != 0)
            return MapError(rc);
        m_crc = LoadLe16(h + 21);
        system = h[23];
        extSize = LoadLe16(h + 24);
        extAt = 26;
        headerEnd = at + total;
    }
    // Extended headers: {type, data, u16 size of the next}; a size counts
    // all three; 0 ends the list.
    u64 extTotal = 0;
    u64 pos = headerEnd;
    while (extSize != 0) {
        if (extSize < 3)
            return VL_ERR_LHA_DATA;
        u8 one[kMaxHeader];
        const u8* e;
        if (level == 2) {
            if (extAt + extSize > total)
                return VL_ERR_LHA_DATA;
            e = h + extAt;
            extAt += extSize;
        } else {
            if (extSize > kMaxHeader || pos + extSize > end)
                return VL_ERR_LHA_DATA;
            rc = MimeReadAt(m_archive, pos, one, extSize);
            if (rc != 0)
                return MapError(rc);
            e = one;
            pos += extSize;
            extTotal += extSize;
        }
        const u32 dataLen = extSize - 3;
        if (e[0] == 1)
            name.assign(reinterpret_cast<const char*>(e + 1), dataLen);
        else if (e[0] == 2)
            dir.assign(reinterpret_cast<const char*>(e + 1), dataLen);
        extSize = LoadLe16(e + extSize - 2);
    }
    if (level == 1) {
        if (extTotal > m_packed)
            return VL_ERR_LHA_DATA;
        m_packed -= static_cast<u32>(extTotal);
        headerEnd = pos;
    }
    const size_t nul = name.find('\0');
    if (nul != std::string::npos)
        name.resize(nul);
    if (!(level == 0 && system == 'U')) {
        ConvertName(name, system, true);
        for (char& c : dir) {
            if (static_cast<u8>(c) == 0xFF || c == '\\')
                c = '/';
        }
        ConvertName(dir, system, false);
    }
    if (!dir.empty()) {
        if (dir.back() != '/')
            dir.push_back('/');
        name = dir + name;
    }
    if (name.size() > kMaxName)
        name.resize(kMaxName);
    m_name = name;
    m_data = headerEnd;
    m_next = headerEnd + m_packed;
    return 0;
}

VlErrorCode CContextLharc::Next(CStr& name, u32* size)
{
    m_announced = false;
    m_current = m_next;
    const VlErrorCode rc = ReadHeader(m_current);
    if (rc != 0)
        return rc;
    try {
        name.Std() = m_name;
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    OsArchiveNameToNative(name);
    if (size)
        *size = m_unpacked;
    m_announced = true;
    return 0;
}

VlErrorCode CContextLharc::Extract(u8* buffer, u32* size)
{
    const u32 capacity = *size;
    *size = 0;
    if (!m_announced || (!buffer && m_unpacked > 0))
        return VL_ERR_INVALID;
    const int method = MethodIndex(reinterpret_cast<const u8*>(m_method));
    // An id this unpacker does not know: this member cannot be had, the
    // ones behind it can.
    if (method < 0)
        return VL_ERR_METHOD_SKIPPED;
    // Only a directory entry carries no data; the mode a sender writes is
    // not trusted to hide a member's content.
    if (method == 11)
        return 0;
    if (m_unpacked > capacity)
        return VL_ERR_UNMONITORABLE;
    VlErrorCode rc = 0;
    switch (method) {
    case 0:
    case 10:
        rc = MapError(MimeReadAt(m_archive, m_data, buffer, m_unpacked));
        break;
    case 4:
        rc = Decode(buffer, m_unpacked, 12, 14, 4);
        break;
    case 5:
        rc = Decode(buffer, m_unpacked, 13, 14, 4);
        break;
    case 6:
        rc = Decode(buffer, m_unpacked, 15, 16, 5);
        break;
    case 7:
        rc = Decode(buffer, m_unpacked, 16, 17, 5);
        break;
    case 1:
        rc = DecodeLh1(buffer, m_unpacked);
        break;
    case 8:
    case 9:
        rc = DecodeLzss(buffer, m_unpacked, method == 9);
        break;
    case 2:
    case 3:
        rc = DecodeLh23(buffer, m_unpacked, method == 2);
        break;
    default:
        return VL_ERR_UNMONITORABLE;  // not reached: every listed method is decoded
    }
    *size = m_unpacked;
    if (rc != 0)
        return rc;
    if (m_hasCrc && ChecksumCrc16(buffer, m_unpacked) != m_crc)
        return VL_ERR_LHA_DATA;
    return 0;
}

namespace {

// Copies a match of `length` bytes from `back` bytes behind pos in the
// output, which stands in for the format's ring: a source before the first
// byte reads the spaces the ring starts with, and the match is cut at the
// unpacked size.
inline void CopyMatch(u8* out, u32 pos, u32 size, u32 length, u32 back)
{
    if (length > size - pos)
        length = size - pos;
    u8* dst = out + pos;
    u32 t = 0;
    if (back > pos) {
        t = back - pos < length ? back - pos : length;
        memset(dst, ' ', t);
    }
    for (; t < length; ++t)
        dst[t] = dst[static_cast<int>(t) - static_cast<int>(back)];
}

// The sliding-window loop of the Huffman methods over a source of symbols
// (0 to 255 literals, 256 and above lengths from 3) and distances, decoded
// straight into the output: the ring of 2^bits bytes the format keeps is
// the output itself, so a distance reaches back (distance mod 2^bits) + 1
// bytes.
template <class Source>
VlErrorCode DecodeLz(Source& source, const MsbBitReader& in, u8* out, u32 size, u32 bits)
{
    const u32 mask = (1u << bits) - 1;
    u32 pos = 0;
    while (pos < size) {
        u32 c;
        if (!source.NextSymbol(&c))
            return VL_ERR_LHA_DATA;
        if (c < 256) {
            out[pos++] = static_cast<u8>(c);
            continue;
        }
        u32 d;
        if (!source.NextDistance(pos, &d))
            return VL_ERR_LHA_DATA;
        const u32 length = c - 253;
        CopyMatch(out, pos, size, length, (d & mask) + 1);
        pos += length < size - pos ? length : size - pos;
    }
    return in.Error() != 0 ? MapError(in.Error()) : 0;
}

// The block decoders as sources: their distances do not depend on the
// output so far.
template <class Blocks>
class BlockSource {
public:
    explicit BlockSource(Blocks& blocks) : m_blocks(blocks) {}
    bool NextSymbol(u32* c) { return m_blocks.NextSymbol(c); }
    bool NextDistance(u32 /*pos*/, u32* d) { return m_blocks.NextDistance(d); }

private:
    Blocks& m_blocks;
};

// The adaptive Huffman code of -lh2-: two trees in one node array, kept
// sorted by falling frequency with runs of equal frequency as blocks (each
// with its first node, its leader), so that an update swaps a node with
// its leader and moves up. The literal/length tree holds 286 symbols from
// the start and is halved when its root reaches 0x8000; the position tree
// starts with slot 0 and gains one slot per 64 bytes of output until it
// covers the 8 KiB window, and is halved after 0x8000 updates.
//
// Nothing read from the stream indexes the arrays: the bits only choose a
// path to a leaf. The checks on the block stock and on the walk's depth
// guard the arrays should the tree ever stop holding together.
class DynamicTree {
public:
    enum : int {
        N_CHAR = 314,  // the symbol space of the tree arrays (-lh1-'s)
        N_MAX = 286,   // symbols in use: 256 literals, lengths 3 to 31, an escape
        ESCAPE = 285,  // followed by 8 bits added to it
        TREESIZE_C = N_CHAR * 2,
        TREESIZE = TREESIZE_C + 128 * 2,
        ROOT_C = 0,
        ROOT_P = TREESIZE_C,
        WINDOW = 8192,
    };

    DynamicTree() : m_child(), m_parent(), m_block(), m_edge(), m_stock(), m_leaf(), m_freq()
    {
        StartChar();
        StartPosition();
    }

    bool Broken() const { return m_broken; }

    bool NextSymbol(MsbBitReader& in, u32* symbol)
    {
        int c = m_child[ROOT_C];
        if (!Walk(in, &c))
            return false;
        c = ~c;
        if (c < 0 || c >= N_MAX)
            return Fail();
        UpdateChar(c);
        u32 v = static_cast<u32>(c);
        if (c == ESCAPE)
            v += in.Get(8);
        *symbol = v;
        return !m_broken;
    }

    bool NextDistance(MsbBitReader& in, u32 count, u32* distance)
    {
        while (count > m_nextCount) {
            NewPosition(static_cast<int>(m_nextCount / 64));
            m_nextCount += 64;
            if (m_nextCount >= WINDOW)
                m_nextCount = ~static_cast<u64>(0);
        }
        int c = m_child[ROOT_P];
        if (c > 0 && !Walk(in, &c))
            return false;
        c = ~c - N_CHAR;
        if (c < 0 || c >= 128)
            return Fail();
        UpdatePosition(c);
        *distance = (static_cast<u32>(c) << 6) | in.Get(6);
        return !m_broken;
    }

private:
    bool Fail()
    {
        m_broken = true;
        return false;
    }

    // Walks from the node index in *c (a child field) down to a leaf, one
    // bit per level, 16 bits of the buffer at a time.
    bool Walk(MsbBitReader& in, int* c)
    {
        u32 buf = in.Buffer();
        u32 cnt = 0;
        int node = *c;
        for (int depth = 0; node > 0; ++depth) {
            const int at = node - static_cast<int>((buf >> 15) & 1);
            if (depth >= TREESIZE || at < 0 || at >= TREESIZE)
                return Fail();
            node = m_child[at];
            buf = (buf << 1) & 0xFFFF;
            if (++cnt == 16) {
                in.Fill(16);
                buf = in.Buffer();
                cnt = 0;
            }
        }
        in.Fill(cnt);
        *c = node;
        return true;
    }

    int NewBlock()
    {
        if (m_avail >= TREESIZE) {
            Fail();
            return 0;
        }
        return m_stock[m_avail++];
    }

    void FreeBlock(int b)
    {
        if (m_avail <= 0)
            Fail();
        else
            m_stock[--m_avail] = b;
    }

    void StartChar()
    {
        for (int i = 0; i < TREESIZE; ++i)
            m_stock[i] = i;
        int i, j;
        for (i = 0, j = N_MAX * 2 - 2; i < N_MAX; ++i, --j) {
            m_freq[j] = 1;
            m_child[j] = ~i;
            m_leaf[i] = j;
            m_block[j] = 1;
        }
        m_avail = 2;
        m_edge[1] = N_MAX - 1;
        i = N_MAX * 2 - 2;
        while (j >= 0) {
            const u32 f = m_freq[j] = static_cast<u16>(m_freq[i] + m_freq[i - 1]);
            m_child[j] = i;
            m_parent[i] = m_parent[i - 1] = j;
            if (f == m_freq[j + 1])
                m_edge[m_block[j] = m_block[j + 1]] = j;
            else
                m_edge[m_block[j] = NewBlock()] = j;
            i -= 2;
            --j;
        }
    }

    void StartPosition()
    {
        m_freq[ROOT_P] = 1;
        m_child[ROOT_P] = ~N_CHAR;
        m_leaf[N_CHAR] = ROOT_P;
        m_edge[m_block[ROOT_P] = NewBlock()] = ROOT_P;
        m_mostP = ROOT_P;
        m_totalP = 0;
        m_nextCount = 64;
    }

    // Halves the leaves' frequencies in [start, end) and rebuilds the
    // internal nodes and blocks there.
    void Rebuild(int start, int end)
    {
        int i, j, k, l, b = 0;
        for (i = j = start; i < end; ++i) {
            if ((k = m_child[i]) < 0) {
                m_freq[j] = static_cast<u16>((m_freq[i] + 1) / 2);
                m_child[j] = k;
                ++j;
            }
            if (m_edge[b = m_block[i]] == i)
                FreeBlock(b);
        }
        --j;
        i = end - 1;
        l = end - 2;
        while (i >= start) {
            while (i >= l) {
                m_freq[i] = m_freq[j];
                m_child[i] = m_child[j];
                --i;
                --j;
            }
            const u32 f = static_cast<u16>(m_freq[l] + m_freq[l + 1]);
            for (k = start; k < TREESIZE && f < m_freq[k]; ++k) {}
            while (j >= k) {
                m_freq[i] = m_freq[j];
                m_child[i] = m_child[j];
                --i;
                --j;
            }
            m_freq[i] = static_cast<u16>(f);
            m_child[i] = l + 1;
            --i;
            l -= 2;
        }
        u32 f = 0;
        for (i = start; i < end; ++i) {
            if ((j = m_child[i]) < 0) {
                if (~j >= TREESIZE / 2) {
                    Fail();
                    return;
                }
                m_leaf[~j] = i;
            } else {
                if (j < 1 || j >= TREESIZE) {
                    Fail();
                    return;
                }
                m_parent[j] = m_parent[j - 1] = i;
            }
            const u32 g = m_freq[i];
            if (g == f) {
                m_block[i] = b;
            } else {
                m_edge[b = m_block[i] = NewBlock()] = i;
                f = g;
            }
        }
    }

    // Adds one to the node p's frequency, first swapping it with its
    // block's leader; answers the parent of where it ends.
    int SwapIncrement(int p)
    {
        const int b = m_block[p];
        const int q = m_edge[b];
        if (q != p) {
            const int r = m_child[p];
            const int s = m_child[q];
            m_child[p] = s;
            m_child[q] = r;
            if (r >= 0)
                m_parent[r] = m_parent[r - 1] = q;
            else
                m_leaf[~r] = q;
            if (s >= 0)
                m_parent[s] = m_parent[s - 1] = p;
            else
                m_leaf[~s] = p;
            p = q;
            Promote(p, b);
        } else if (b == m_block[p + 1]) {
            Promote(p, b);
        } else if (++m_freq[p] == m_freq[p - 1]) {
            FreeBlock(b);
            m_block[p] = m_block[p - 1];
        }
        return m_parent[p];
    }

    // p leaves its block b (whose leader moves on) for the block before,
    // or a new one.
    void Promote(int p, int b)
    {
        ++m_edge[b];
        if (++m_freq[p] == m_freq[p - 1])
            m_block[p] = m_block[p - 1];
        else
            m_edge[m_block[p] = NewBlock()] = p;
    }

    void UpdateChar(int c)
    {
        if (m_freq[ROOT_C] == 0x8000)
            Rebuild(0, N_MAX * 2 - 1);
        ++m_freq[ROOT_C];
        int q = m_leaf[c];
        for (int steps = 0; !m_broken; ++steps) {
            if (steps >= TREESIZE || q <= 0 || q >= TREESIZE_C) {
                Fail();
                return;
            }
            q = SwapIncrement(q);
            if (q == ROOT_C)
                break;
        }
    }

    void UpdatePosition(int p)
    {
        if (m_totalP == 0x8000) {
            Rebuild(ROOT_P, m_mostP + 1);
            m_totalP = m_freq[ROOT_P];
            m_freq[ROOT_P] = 0xFFFF;
        }
        int q = m_leaf[p + N_CHAR];
        for (int steps = 0; q != ROOT_P && !m_broken; ++steps) {
            if (steps >= TREESIZE || q <= ROOT_P || q >= TREESIZE - 1) {
                Fail();
                return;
            }
            q = SwapIncrement(q);
        }
        ++m_totalP;
    }

    // Splits the last leaf (the rarest) into itself and the new slot p,
    // which starts at frequency 0 and is counted at once.
    void NewPosition(int p)
    {
        if (m_mostP + 2 >= TREESIZE || m_child[m_mostP] >= 0) {
            Fail();
            return;
        }
        const int r = m_mostP + 1;
        const int q = r + 1;
        m_leaf[~(m_child[r] = m_child[m_mostP])] = r;
        m_child[q] = ~(p + N_CHAR);
        m_child[m_mostP] = q;
        m_freq[r] = m_freq[m_mostP];
        m_freq[q] = 0;
        m_block[r] = m_block[m_mostP];
        if (m_mostP == ROOT_P) {
            m_freq[ROOT_P] = 0xFFFF;
            ++m_edge[m_block[ROOT_P]];
        }
        m_parent[r] = m_parent[q] = m_mostP;
        m_edge[m_block[q] = NewBlock()] = m_leaf[p + N_CHAR] = m_mostP = q;
        UpdatePosition(p);
    }

    int m_child[TREESIZE];  // an internal node: the higher index of its children (bit 0); a leaf: ~symbol
    int m_parent[TREESIZE];
    int m_block[TREESIZE];     // the block a node belongs to
    int m_edge[TREESIZE];      // a block's leader
    int m_stock[TREESIZE];     // free block numbers from m_avail on
    int m_leaf[TREESIZE / 2];  // a symbol's node
    u16 m_freq[TREESIZE + 1];
    int m_avail = 0;
    int m_mostP = 0;
    u32 m_totalP = 0;
    u64 m_nextCount = 0;
    bool m_broken = false;
};

class DynamicSource {
public:
    DynamicSource(DynamicTree& tree, MsbBitReader& in, u64 packedSize)
        : m_tree(tree), m_in(in), m_bitLimit(packedSize * 8 + 32)
    {
    }
    bool NextSymbol(u32* c) { return m_tree.NextSymbol(m_in, c) && m_in.Consumed() <= m_bitLimit; }
    bool NextDistance(u32 pos, u32* d)
    {
        return m_tree.NextDistance(m_in, pos, d) && m_in.Consumed() <= m_bitLimit;
    }

private:
    DynamicTree& m_tree;
    MsbBitReader& m_in;
    u64 m_bitLimit;
};

}  // namespace

// The static-Huffman block methods -lh4- to -lh7-.
VlErrorCode CContextLharc::Decode(u8* out, u32 size, u32 bits, u32 positions, u32 posBits)
{
    MapHold hold(*m_archive);
    if (!hold.Ok())
        return hold.Error();
    FileByteReader reader(m_archive);
    MsbBitReader in;
    in.Reset(&reader, m_data, m_packed);
    LzhBlockDecoder dec;
    dec.Reset(&in, m_packed, positions, posBits);
    BlockSource<LzhBlockDecoder> source(dec);
    return DecodeLz(source, in, out, size, bits);
}

// -lh2- (adaptive trees) and -lh3- (static blocks with one length set),
// both in an 8 KiB window.
VlErrorCode CContextLharc::DecodeLh23(u8* out, u32 size, bool adaptive)
{
    MapHold hold(*m_archive);
    if (!hold.Ok())
        return hold.Error();
    FileByteReader reader(m_archive);
    MsbBitReader in;
    in.Reset(&reader, m_data, m_packed);
    if (adaptive) {
        DynamicTree* tree = new (std::nothrow) DynamicTree();
        if (!tree)
            return VL_ERR_NO_MEMORY;
        DynamicSource source(*tree, in, m_packed);
        const VlErrorCode rc = DecodeLz(source, in, out, size, 13);
        delete tree;
        return rc;
    }
    Lh3BlockDecoder* dec = new (std::nothrow) Lh3BlockDecoder();
    if (!dec)
        return VL_ERR_NO_MEMORY;
    dec->Reset(&in, m_packed);
    BlockSource<Lh3BlockDecoder> source(*dec);
    const VlErrorCode rc = DecodeLz(source, in, out, size, 13);
    delete dec;
    return rc;
}

// The LZSS methods through their ring: -lzs- (2 KiB of spaces, one flag
// bit per item, 11-bit positions) and -lz5- (4 KiB with its preset, one
// flag byte per 8 items, 12-bit positions, a preset ring). A match running past the
// unpacked size is cut there.
VlErrorCode CContextLharc::DecodeLzss(u8* out, u32 size, bool lz5)
{
    MapHold hold(*m_archive);
    if (!hold.Ok())
        return hold.Error();
    const u32 mask = lz5 ? 0xFFF : 0x7FF;
    u8 ring[4096];
    memset(ring, ' ', sizeof ring);
    if (lz5) {
        // The 18 bytes before the preset are zeros: LArc's own archives
        // that reach back into them decode only so.
        memset(ring, 0, 18);
        u32 at = 18;
        for (u32 v = 0; v < 256; ++v, at += 13)
            memset(ring + at, static_cast<int>(v), 13);
        for (u32 v = 0; v < 256; ++v)
            ring[at++] = static_cast<u8>(v);
        for (u32 v = 256; v-- > 0;)
            ring[at++] = static_cast<u8>(v);
        memset(ring + at, 0, 128);  // the last 110 bytes stay spaces
    }
    FileByteReader reader(m_archive);
    MsbBitReader in;
    in.Reset(&reader, m_data, m_packed);
    const u64 bitLimit = static_cast<u64>(m_packed) * 8 + 32;
    u32 loc = 0;
    u32 pos = 0;
    u32 flags = 0;
    u32 flagsLeft = 0;
    while (pos < size) {
        bool literal;
        if (lz5) {
            if (flagsLeft == 0) {
                flags = in.Get(8);
                flagsLeft = 8;
            }
            literal = flags & 1;
            flags >>= 1;
            --flagsLeft;
        } else {
            literal = in.Get(1) != 0;
        }
        if (in.Consumed() > bitLimit)
            return VL_ERR_LHA_DATA;
        if (literal) {
            const u8 c = static_cast<u8>(in.Get(8));
            out[pos++] = c;
            ring[loc] = c;
            loc = (loc + 1) & mask;
            continue;
        }
        u32 src;
        u32 length;
        if (lz5) {
            const u32 b1 = in.Get(8);
            const u32 b2 = in.Get(8);
            src = (b1 + ((b2 & 0xF0) << 4) + 18) & mask;
            length = (b2 & 0x0F) + 3;
        } else {
            const u32 m = in.Get(11);
            src = (m + 17) & mask;
            length = in.Get(4) + 2;
        }
        if (length > size - pos)
            length = size - pos;
        for (u32 t = 0; t < length; ++t) {
            const u8 c = ring[(src + t) & mask];
            out[pos++] = c;
            ring[loc] = c;
            loc = (loc + 1) & mask;
        }
    }
    if (in.Consumed() > bitLimit)
        return VL_ERR_LHA_DATA;
    return in.Error() != 0 ? MapError(in.Error()) : 0;
}

namespace {

// The adaptive Huffman code of -lh1-: 314 symbols (256 literals, lengths 3
// to 60) in a tree whose nodes stay sorted by frequency, updated after
// every symbol and halved when the root reaches 0x8000.
class AdaptiveTree {
public:
    enum : u32 { N = 314, T = 2 * N - 1, R = T - 1, MAX_FREQ = 0x8000 };

    AdaptiveTree()
    {
        for (u32 i = 0; i < N; ++i) {
            m_freq[i] = 1;
            m_son[i] = i + T;
            m_prnt[i + T] = i;
        }
        for (u32 i = 0, j = N; j <= R; i += 2, ++j) {
            m_freq[j] = m_freq[i] + m_freq[i + 1];
            m_son[j] = i;
            m_prnt[i] = m_prnt[i + 1] = j;
        }
        m_freq[T] = 0xFFFF;
        m_prnt[R] = 0;
    }

    u32 Decode(MsbBitReader& in)
    {
        u32 c = m_son[R];
        while (c < T)
            c = m_son[c + in.Get(1)];
        c -= T;
        Update(c);
        return c;
    }

private:
    void Rebuild()
    {
        u32 j = 0;
        for (u32 i = 0; i < T; ++i) {
            if (m_son[i] >= T) {
                m_freq[j] = (m_freq[i] + 1) / 2;
                m_son[j] = m_son[i];
                ++j;
            }
        }
        for (u32 i = 0, j2 = N; j2 < T; i += 2, ++j2) {
            const u32 f = m_freq[i] + m_freq[i + 1];
            m_freq[j2] = f;
            u32 k = j2 - 1;
            while (f < m_freq[k])
                --k;
            ++k;
            memmove(&m_freq[k + 1], &m_freq[k], (j2 - k) * sizeof m_freq[0]);
            m_freq[k] = f;
            memmove(&m_son[k + 1], &m_son[k], (j2 - k) * sizeof m_son[0]);
            m_son[k] = i;
        }
        for (u32 i = 0; i < T; ++i) {
            const u32 k = m_son[i];
            if (k >= T)
                m_prnt[k] = i;
            else
                m_prnt[k] = m_prnt[k + 1] = i;
        }
    }

    void Update(u32 c)
    {
        if (m_freq[R] == MAX_FREQ)
            Rebuild();
        c = m_prnt[c + T];
        do {
            const u32 k = ++m_freq[c];
            u32 l = c + 1;
            if (k > m_freq[l]) {
                while (k > m_freq[++l]) {}
                --l;
                m_freq[c] = m_freq[l];
                m_freq[l] = k;
                const u32 i = m_son[c];
                m_prnt[i] = l;
                if (i < T)
                    m_prnt[i + 1] = l;
                const u32 j = m_son[l];
                m_son[l] = i;
                m_prnt[j] = c;
                if (j < T)
                    m_prnt[j + 1] = c;
                m_son[c] = j;
                c = l;
            }
        } while ((c = m_prnt[c]) != 0);
    }

    u32 m_freq[T + 1];
    u32 m_prnt[T + N];
    u32 m_son[T];
};

// The fixed code of -lh1-'s upper six position bits: 1, 3, 8, 12, 24 and
// 16 canonical codes of 3 to 8 bits.
u32 FixedPositionHigh(MsbBitReader& in)
{
    static const u8 kCount[9] = {0, 0, 0, 1, 3, 8, 12, 24, 16};
    u32 code = 0;
    u32 first = 0;
    u32 index = 0;
    for (u32 len = 1; len <= 8; ++len) {
        code |= in.Get(1);
        if (code - first < kCount[len])
            return index + code - first;
        index += kCount[len];
        first = (first + kCount[len]) << 1;
        code <<= 1;
    }
    return 0;  // the code is complete: not reached
}

}  // namespace

// -lh1-: the adaptive character code and the fixed position code, into a
// 4 KiB ring of spaces kept as the output itself (as for the block
// methods).
VlErrorCode CContextLharc::DecodeLh1(u8* out, u32 size)
{
    MapHold hold(*m_archive);
    if (!hold.Ok())
        return hold.Error();
    AdaptiveTree* tree = new (std::nothrow) AdaptiveTree();
    if (!tree)
        return VL_ERR_NO_MEMORY;
    FileByteReader reader(m_archive);
    MsbBitReader in;
    in.Reset(&reader, m_data, m_packed);
    const u64 bitLimit = static_cast<u64>(m_packed) * 8 + 32;
    VlErrorCode rc = 0;
    u32 pos = 0;
    while (pos < size) {
        const u32 c = tree->Decode(in);
        if (in.Consumed() > bitLimit) {
            rc = VL_ERR_LHA_DATA;
            break;
        }
        if (c < 256) {
            out[pos++] = static_cast<u8>(c);
            continue;
        }
        u32 length = c - 253;
        const u32 high = FixedPositionHigh(in);
        const u32 d = (high << 6) | in.Get(6);
        CopyMatch(out, pos, size, length, (d & 0xFFF) + 1);
        if (length > size - pos)
            length = size - pos;
        pos += length;
    }
    delete tree;
    if (rc == 0 && in.Error() != 0)
        rc = MapError(in.Error());
    return rc;
}

// --- CPackLharc -------------------------------------------------------------------------

VlErrorCode CPackLharc::Identify(CFMap& object)
{
    if (object.GetSize() < 21)
        return VL_ERR_INVALID;
    u8 h[21];
    const u32 rc = MimeReadAt(&object, 0, h, sizeof h);
    if (rc != 0)
        return VL_ERR_INVALID;
    if (h[20] >= 3 || MethodIndex(h + 2) < 0)
        return VL_ERR_INVALID;
    return 0;
}

VlErrorCode CPackLharc::Open(CFMap& archive, void** context)
{
    return PackerOpenContext<CContextLharc>(archive, context);
}

VlErrorCode CPackLharc::Close(void* context) { return PackerCloseContext<CContextLharc>(context); }

VlErrorCode CPackLharc::Next(void* context, CStr& name, CStr& /*secondName*/, u32* size)
{
    return PackerNextOfContext<CContextLharc>(context, name, size);
}

VlErrorCode CPackLharc::Extract(void* context, void* buffer, u32* size)
{
    return PackerExtractOfContext<CContextLharc>(context, buffer, size);
}

VlErrorCode CPackLharc::AddFile(const char*, const char*, const char*) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackLharc::AddMap(const char*, const char*, CFMap&) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackLharc::DeleteByPath(const char* archivePath, const char* memberName)
{
    return PackerDeleteByPath(*this, archivePath, memberName);
}

VlErrorCode CPackLharc::DeleteInMap(CFMap& archive, const char* memberName)
{
    // The last member goes with the end byte: the file ends at its header.
    return RemoveNamedMember<CContextLharc>(archive, memberName, VL_ERR_LHA_DATA, true);
}
