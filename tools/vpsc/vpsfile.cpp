// Reading an existing "400.vps": the dump back into source form and the
// export of the pattern set as a ClamAV signature file.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "vps_format.h"
#include "vpsc.h"

namespace vpsc {

// Appends the lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
// GetU32 reads it back.
void PutU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
void PutU16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// The caller must make sure that four bytes are readable at p. The top byte is widened to uint32_t
// before the shift, because as a signed int a value of 0x80 or more would be shifted into the sign
// bit.
uint32_t GetU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The caller owns the descriptor and closes it. O_NOCTTY keeps a terminal device from becoming the
// controlling terminal, and O_CLOEXEC keeps the descriptor out of programs that vpsc starts.
int OpenForReading(const std::string& path)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the file is
    // refused as soon as fstat tells what it is.
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

namespace {

// Meant for modes already known not to be regular files; a regular file would fall through to the
// last line.
const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a special file";
}

// What fstat tells of an open file, against the rule: a regular file of at
// most cap bytes.
FileRead CheckOpenFile(int fd, const std::string& path, uint64_t cap, struct stat& st, std::string& err)
{
    // Asks about the open descriptor rather than the path, so the answer holds for the very file
    // that is read, even if the path is replaced meanwhile. st stays filled for the caller, who
    // needs the size.
    if (fstat(fd, &st) != 0) {
        err = "cannot read " + path + ": " + strerror(errno);
        return FileRead::Unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        err = path + ": " + KindOf(st.st_mode) + ", not a regular file";
        return FileRead::NotRegular;
    }
    // The limit is inclusive: with a cap of 100, a file of 100 bytes passes and one of 101 is
    // refused.
    if (uint64_t(st.st_size) > cap) {
        err = path + ": " + std::to_string(uint64_t(st.st_size)) + " bytes, above the limit of " +
              std::to_string(cap);
        return FileRead::TooLarge;
    }
    return FileRead::Ok;
}

}  // namespace

// Reads from the descriptor's current position and leaves it open for the caller to close. If the
// first check fails, out is untouched; if a read fails or the file grows past the cap, out holds
// the part read so far.
FileRead ReadOpenFile(int fd, const std::string& path, uint64_t cap, Bytes& out, std::string& err)
{
    struct stat st;
    const FileRead checked = CheckOpenFile(fd, path, cap, st, err);
    if (checked != FileRead::Ok)
        return checked;
    // The cap holds while reading too, for a file that grows meanwhile.
    out.clear();
    // The size has passed the cap by now, so the reservation is bounded by it.
    out.reserve(size_t(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal that interrupts the read before any data arrives is no failure, so the read is
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = "cannot read " + path + ": " + strerror(errno);
            return FileRead::Unreadable;
        }
        // The end is where read reports it, not at the size fstat gave, so a file that shrank
        // meanwhile yields fewer bytes and still counts as read.
        if (n == 0)
            return FileRead::Ok;
        // Tested before the bytes are appended, so out never exceeds the cap.
        if (out.size() + size_t(n) > cap) {
            err = path + ": grew above the limit of " + std::to_string(cap) + " bytes while read";
            return FileRead::TooLarge;
        }
        out.insert(out.end(), buf, buf + n);
    }
}

FileRead ReadRegularFile(const std::string& path, uint64_t cap, Bytes& out, std::string& err)
{
    int fd = OpenForReading(path);
    if (fd < 0) {
        err = "cannot read " + path + ": " + strerror(errno);
        return FileRead::Unreadable;
    }
    const FileRead r = ReadOpenFile(fd, path, cap, out, err);
    // Closed on success and failure alike, since ReadOpenFile leaves that to its caller.
    close(fd);
    return r;
}

// For callers that need just success or failure; the reason is still in err.
bool ReadFileBytes(const std::string& path, Bytes& out, std::string& err, uint64_t cap)
{
    return ReadRegularFile(path, cap, out, err) == FileRead::Ok;
}

// Applies the same test as the reading functions but reads no content, so passing tells only the
// kind and size of the file.
bool CheckRegularFile(const std::string& path, uint64_t cap, std::string& err)
{
    int fd = OpenForReading(path);
    if (fd < 0) {
        err = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    const FileRead r = CheckOpenFile(fd, path, cap, st, err);
    close(fd);
    return r == FileRead::Ok;
}

// Overwrites an existing file in place, and a failed write can leave a partial one behind.
bool WriteFileBytes(const std::string& path, const Bytes& data, std::string& err)
{
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(data.data()), data.size());
    // Closed before the stream is tested, because buffered bytes may reach the file only now and a
    // full disk would otherwise go unnoticed.
    o.close();
    if (!o) {
        err = "cannot write " + path;
        return false;
    }
    return true;
}

// Returns a copy of the section. i must be 0 to 10, and the bounds must already have been checked,
// as ReadVps does.
Bytes VpsFile::Section(int i) const
{
    // Must come first: ReadVps accepts any offset for an empty section, so the subtraction below
    // could wrap.
    if (!sizes[i])
        return Bytes();
    // Directory offsets count from the start of the file, header included, while body starts after
    // it. With the 652-byte header, offset 700 is body byte 48.
    uint64_t off = offsets[i] - VPS_HEADER_SIZE;
    return Bytes(body.begin() + off, body.begin() + off + sizes[i]);
}

bool ReadVps(const std::string& path, VpsFile& vf, std::string& err)
{
    Bytes f;
    // The default cap is for plain content. Here the cap is the header plus the largest size zlib
    // can need for a full body, because data that doesn't compress grows a little.
    if (!ReadFileBytes(path, f, err, VPS_HEADER_SIZE + compressBound(VPS_MAX_BODY_SIZE)))
        return false;
    // The header words below are read by fixed offset, so this must come before them.
    if (f.size() < VPS_HEADER_SIZE) {
        err = path + ": shorter than the 652-byte header";
        return false;
    }
    vf.header.assign(f.begin(), f.begin() + VPS_HEADER_SIZE);
    uint32_t S = GetU32(&f[VPS_OFF_BODY_SIZE]);
    // Checked before the allocation, which would otherwise take its size from an unchecked word of
    // the file.
    if (S > VPS_MAX_BODY_SIZE) {
        err = path + ": the body size word is above the reader's limit";
        return false;
    }
    // The buffer is 372 bytes larger than the size word says: a word of 1000 gives room for 1372
    // bytes.
    vf.body.assign(size_t(S) + 372, 0);
    uLongf len = vf.body.size();
    // len goes in as the room available and comes back as the bytes produced. A body that needs
    // more than the room makes uncompress fail, while a shorter one is accepted.
    if (uncompress(vf.body.data(), &len, f.data() + VPS_HEADER_SIZE, f.size() - VPS_HEADER_SIZE) != Z_OK) {
        err = path + ": the body does not expand";
        return false;
    }
    // Cut to the bytes really produced, so that the section checks below measure against data and
    // not against the zero filling.
    vf.body.resize(len);
    // Eleven entries of 8 bytes, offset first and then size: section 3 has its offset at directory
    // byte 24 and its size at byte 28.
    for (int i = 0; i < 11; ++i) {
        vf.offsets[i] = GetU32(&f[VPS_OFF_DIRECTORY + 8 * i]);
        vf.sizes[i] = GetU32(&f[VPS_OFF_DIRECTORY + 8 * i + 4]);
        // The lower bound is tested first so that the subtraction can't wrap, and the sum is made
        // in 64 bits so that a large offset and size can't wrap back into range. Empty sections
        // skip the test.
        if (vf.sizes[i] && (vf.offsets[i] < VPS_HEADER_SIZE ||
                            uint64_t(vf.offsets[i]) - VPS_HEADER_SIZE + vf.sizes[i] > vf.body.size())) {
            err = path + ": section " + std::to_string(i) + " lies outside the body";
            return false;
        }
    }
    return true;
}

namespace {

// Bounds-checked walk over one section.
struct Cursor {
    const Bytes& b;
    size_t p = 0;
    bool ok = true;
    explicit Cursor(const Bytes& bytes) : b(bytes) {}
    uint32_t U32()
    {
        if (p + 4 > b.size()) {
            ok = false;
            return 0;
        }
        uint32_t v = GetU32(&b[p]);
        p += 4;
        return v;
    }
    uint8_t U8()
    {
        if (p >= b.size()) {
            ok = false;
            return 0;
        }
        return b[p++];
    }
    // Reads up to a zero byte and steps over it. Text that reaches the end of the section without
    // one is a failure, not a shorter string.
    std::string Str()
    {
        size_t q = p;
        while (q < b.size() && b[q])
            ++q;
        if (q >= b.size()) {
            ok = false;
            return "";
        }
        std::string s(b.begin() + p, b.begin() + q);
        p = q + 1;
        return s;
    }
};

std::string Quote(const std::string& s)
{
    std::string o = "\"";
    // The unsigned type matters: a plain char of 0x80 or more could be negative and print as eight
    // hex digits instead of two.
    for (unsigned char c : s) {
        // Quotes and backslashes get a backslash, other bytes outside printable ASCII become \x
        // and two digits, so a line feed is written \x0a and an entry stays on one line.
        if (c == '"' || c == '\\')
            o += '\\', o += char(c);
        else if (c < 0x20 || c > 0x7E) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            o += b;
        } else
            o += char(c);
    }
    return o + "\"";
}

// Puts a space between bytes but none at the ends: 1A, 00, FF gives "1A 00 FF", and n of 0 gives
// an empty string.
std::string HexOf(const uint8_t* p, size_t n)
{
    std::string o;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%s%02X", i ? " " : "", p[i]);
        o += b;
    }
    return o;
}

struct PatternRec {
    int set;
    uint8_t kind, sub;
    // Ints rather than bytes, so that -1 stays distinct from the literal 0xFF.
    std::vector<int> bytes;  // unshifted; -1 wildcard
    std::string name;
};

// Appends the records of set 1 and then set 2 to out, which may hold some of them when it fails.
bool WalkPatterns(const Bytes& s0, std::vector<PatternRec>& out, std::string& err)
{
    Cursor c(s0);
    // The header is five words: count and offset for set 1, one word that is read just to step
    // over it, then count and offset for set 2.
    uint32_t n1 = c.U32(), o1 = c.U32();
    c.U32();
    uint32_t n2 = c.U32(), o2 = c.U32();
    if (!c.ok) {
        err = "section 0 is shorter than its header";
        return false;
    }
    for (int s = 1; s <= 2; ++s) {
        Cursor r(s0);
        // The offsets count from the start of the section, so each set gets a cursor of its own
        // placed there. A bad offset shows up as a failed read of the first record.
        r.p = s == 1 ? o1 : o2;
        uint32_t n = s == 1 ? n1 : n2;
        for (uint32_t i = 0; i < n; ++i) {
            PatternRec p;
            p.set = s;
            p.kind = r.U8();
            p.sub = r.U8();
            uint8_t L = r.U8();
            for (uint8_t k = 0; k < L; ++k) {
                // Undoes the shift of the stored byte. A stored value below the shift gives a
                // negative int, and the mask brings it back to 0..255, as -1 becomes 255.
                int b = (r.U8() - VPS_PATTERN_SHIFT) & 0xFF;
                // The label byte means a wildcard just in set 1 and from the third byte on. In the
                // first two bytes, and anywhere in set 2, the same value is a literal.
                p.bytes.push_back(s == 1 && k >= 2 && b == VPS_WILDCARD_LABEL ? -1 : b);
            }
            p.name = r.Str();
            // Tested once per record, so an oversized count stops at the first record that doesn't
            // fit instead of running on.
            if (!r.ok) {
                err = "section 0: record runs past the end";
                return false;
            }
            out.push_back(p);
        }
    }
    return true;
}

}  // namespace

// Writes one line per pattern as name, target type 0 (any file), offset * (anywhere) and the hex
// signature. Kind, subtype and set have no field there and are dropped.
bool ExportNdb(const std::string& vpsPath, const std::string& outPath, std::string& err)
{
    VpsFile vf;
    if (!ReadVps(vpsPath, vf, err))
        return false;
    std::vector<PatternRec> pats;
    if (!WalkPatterns(vf.Section(0), pats, err))
        return false;
    std::ostringstream o;
    for (auto& p : pats) {
        std::string name;
        // A colon separates the fields of a signature line, so one inside a name would shift the
        // rest. "A:B c" becomes "A_B_c", and two names may thus become equal.
        for (char ch : p.name)
            name += (ch == ':' || ch == ' ') ? '_' : ch;
        o << name << ":0:*:";
        char b[16];
        for (int x : p.bytes) {
            if (x < 0)
                o << "??";
            else {
                snprintf(b, sizeof b, "%02x", x);
                o << b;
            }
        }
        o << "\n";
    }
    std::string s = o.str();
    return WriteFileBytes(outPath, Bytes(s.begin(), s.end()), err);
}

namespace {

// One dump: the header words, then each section in turn. Routines, modules
// and data files go to files of their own beside "db.src"; every identifier
// a pattern or routine name yields is kept so that the keyed lists can name
// their records instead of giving raw identifiers.
class Dumper {
public:
    // vpsPath, dir, err and vf are kept by reference and must outlive the object.
    Dumper(const VpsFile& vf, const std::string& vpsPath, const std::string& dir, std::string& err)
        : vf_(vf), vpsPath_(vpsPath), dir_(dir), err_(err)
    {
    }

    bool Run()
    {
        if (!CheckHeader())
            return false;
        PutHeader();
        // Each part is collected apart from o_, because dumping the patterns may still add an
        // option line to o_, and that line has to stand before the patterns.
        std::ostringstream po, ro, mo, fo;
        // Patterns and routines must be dumped before the keyed lists below, since they fill
        // refs_, from which those lists take their names.
        if (!DumpPatterns(po) || !DumpRoutines(ro) || !DumpModules(mo) || !DumpFileTypes(fo))
            return false;
        o_ << "\n# Patterns\n" << po.str();
        o_ << "\n# Polymorphic routines\n" << ro.str();
        o_ << "\n# Modules\n" << mo.str();
        o_ << "\n# File types\n" << fo.str();
        o_ << "\n# Descriptions, links, flags\n";
        if (!DumpKeyed(5, "description", false) || !DumpKeyed(4, "link", false) || !DumpKeyed(8, "flags", true))
            return false;
        // Known only after all three keyed lists have been written, hence its place behind them.
        if (raw_)
            o_ << "option raw-keys\n";
        // A section that exists with a count of 0 would leave no line and be lost, so it is named
        // explicitly. Reading the count is in bounds: DumpKeyed has already failed on a section
        // too short to hold it.
        for (int sec : {4, 5, 8})
            if (vf_.sizes[sec] && GetU32(vf_.Section(sec).data()) == 0)
                o_ << "section " << sec << " present\n";
        o_ << "\n# Type lists and settings\n";
        if (!DumpStrings(6, "types F", false) || !DumpStrings(7, "types T", false) || !DumpStrings(9, "", true))
            return false;
        o_ << "\n# Data files\n";
        if (!DumpDataFiles())
            return false;
        std::string text = o_.str();
        // Written last, after every section has been dumped. On an earlier failure the routine,
        // module and data files already written stay in the directory.
        return WriteFileBytes(dir_ + "/db.src", Bytes(text.begin(), text.end()), err_);
    }

private:
    bool CheckHeader();
    void PutHeader();
    bool DumpPatterns(std::ostringstream& po);
    bool DumpRoutines(std::ostringstream& ro);
    bool DumpModules(std::ostringstream& mo);
    bool DumpFileTypes(std::ostringstream& fo);
    bool DumpKeyed(int sec, const char* kw, bool decimal);
    bool DumpStrings(int sec, const std::string& prefix, bool settings);
    bool DumpDataFiles();

    const VpsFile& vf_;
    const std::string& vpsPath_;
    const std::string& dir_;
    std::string& err_;
    std::ostringstream o_;                  // "db.src"
    std::map<uint32_t, std::string> refs_;  // identifier -> "NAME TYPE SUB"
    bool raw_ = false;                      // a keyed entry names no known record
};

// Only the interpreted header words can be expressed in the source.
bool Dumper::CheckHeader()
{
    for (size_t i = 0; i < VPS_HEADER_SIZE; ++i) {
        // The size word and the directory (88 bytes, 11 entries of 8) count as interpreted
        // although PutHeader writes no line for them.
        bool interpreted = (i >= VPS_OFF_SIZE_HINT && i < VPS_OFF_SIZE_HINT + 4) ||
                           (i >= VPS_OFF_LABEL && i < VPS_OFF_INFO) ||
                           (i >= VPS_OFF_INFO && i < VPS_OFF_VERSION + 4) ||
                           (i >= VPS_OFF_BODY_SIZE && i < VPS_OFF_BODY_SIZE + 4) ||
                           (i >= VPS_OFF_DIRECTORY && i < VPS_OFF_DIRECTORY + 88);
        // A nonzero byte elsewhere stops the dump, because it would otherwise vanish from the
        // source without notice.
        if (!interpreted && vf_.header[i]) {
            err_ = "header byte " + std::to_string(i) + " is not 0 and has no source form";
            return false;
        }
    }
    return true;
}

void Dumper::PutHeader()
{
    char buf[64];
    const uint8_t* h = vf_.header.data();
    o_ << "# Dumped from " << vpsPath_ << "\n";
    snprintf(buf, sizeof buf, "info 0x%08X\nversion 0x%08X\n", GetU32(h + VPS_OFF_INFO),
             GetU32(h + VPS_OFF_VERSION));
    o_ << buf;
    // The label field needn't end in a zero byte, so its length is capped at 11 characters.
    o_ << "label "
       << Quote(std::string(reinterpret_cast<const char*>(h + VPS_OFF_LABEL),
                            strnlen(reinterpret_cast<const char*>(h + VPS_OFF_LABEL), 11)))
       << "\n";
    o_ << "hint " << GetU32(h + VPS_OFF_SIZE_HINT) << "\n";
    // Written for every dump, without testing whether the patterns overlap.
    o_ << "option allow-overlap\n";
}

// Section 0. A pattern with more wildcards than the default allows adds
// its option to the header lines.
bool Dumper::DumpPatterns(std::ostringstream& po)
{
    std::vector<PatternRec> pats;
    if (!WalkPatterns(vf_.Section(0), pats, err_))
        return false;
    char buf[64];
    int maxWild = 0;
    for (auto& p : pats) {
        int wild = 0;
        snprintf(buf, sizeof buf, "pattern %d 0x%02X %u ", p.set, p.kind, p.sub);
        po << buf << Quote(p.name);
        for (int x : p.bytes) {
            if (x < 0)
                po << " ??", ++wild;
            else {
                snprintf(buf, sizeof buf, " %02X", x);
                po << buf;
            }
        }
        po << "\n";
        maxWild = std::max(maxWild, wild);
        // Keyed by the identifier with extra 0. If two records give the same identifier, the later
        // one replaces the earlier.
        refs_[VirusId(p.name, p.kind, p.sub, 0)] =
            Quote(p.name) + " " + std::to_string(p.kind) + " " + std::to_string(p.sub);
    }
    // 8 must match the default of Options::maxWildcards. A pattern with 10 wildcards yields
    // "option max-wildcards 10", which goes to o_ and not to po, so that it precedes the patterns.
    if (maxWild > 8)
        o_ << "option max-wildcards " << maxWild << "\n";
    return true;
}

// Section 1: each routine's three parts into "routine-K.part0", ".part1"
// (when not empty) and ".code".
bool Dumper::DumpRoutines(std::ostringstream& ro)
{
    Bytes s1 = vf_.Section(1);
    if (s1.size() < 8)
        return true;
    uint32_t nA = GetU32(&s1[0]), nB = GetU32(&s1[4]);
    // Table B starts at a fixed offset whatever nA is, so nA has a limit of its own. The table
    // size is computed in 64 bits so that a huge nB can't wrap and pass.
    if (nA > VPS_POLY_MAX_A || uint64_t(VPS_POLY_TABLE_B) + VPS_POLY_ENTRY * uint64_t(nB) > s1.size()) {
        err_ = "section 1: routine tables run past the section";
        return false;
    }
    int k = 0;
    // One index runs through both tables. With nA = 2 and nB = 1, t = 2 is entry 0 of table B, and
    // its files are named "routine-2".
    for (uint32_t t = 0; t < nA + nB; ++t, ++k) {
        size_t e = t < nA ? 8 + VPS_POLY_ENTRY * t : VPS_POLY_TABLE_B + VPS_POLY_ENTRY * (t - nA);
        Bytes parts[3];
        for (int q = 0; q < 3; ++q) {
            // An entry holds three pairs of offset and length, at e, e + 8 and e + 16, for part 0,
            // part 1 and the code. Offsets count from the start of the section.
            uint32_t off = GetU32(&s1[e + 8 * q]), len = GetU32(&s1[e + 8 * q + 4]);
            if (uint64_t(off) + len > s1.size()) {
                err_ = "section 1: a routine part lies outside the section";
                return false;
            }
            parts[q].assign(s1.begin() + off, s1.begin() + off + len);
        }
        ro << "routine " << (t < nA ? "A" : "B") << "\n";
        std::string base = "routine-" + std::to_string(k);
        // Part 0 and the code get their files even when empty; part 1 gets neither a file nor a
        // line then.
        if (!WriteFileBytes(dir_ + "/" + base + ".part0", parts[0], err_))
            return false;
        ro << "  part0 file " << base << ".part0\n";
        if (!parts[1].empty()) {
            if (!WriteFileBytes(dir_ + "/" + base + ".part1", parts[1], err_))
                return false;
            ro << "  part1 file " << base << ".part1\n";
        }
        if (!WriteFileBytes(dir_ + "/" + base + ".code", parts[2], err_))
            return false;
        ro << "  code bin " << base << ".code\nend\n";
        std::vector<PolyName> names;
        bool hasList = false;
        std::string e2;
        // A name list that can't be parsed doesn't fail the dump. Its reason goes to e2 and is
        // dropped, and keyed entries for those names may then appear as raw identifiers.
        if (ParsePolyNames(parts[0], names, e2, hasList))
            for (auto& n : names)
                refs_[VirusId(n.name, n.type, n.sub, 0)] =
                    Quote(n.name) + " " + std::to_string(n.type) + " " + std::to_string(n.sub);
    }
    return true;
}

// Section 2: each image into "module-I.img".
bool Dumper::DumpModules(std::ostringstream& mo)
{
    Bytes s2 = vf_.Section(2);
    if (s2.size() < 4)
        return true;
    uint32_t n = GetU32(&s2[0]);
    if (uint64_t(4) + uint64_t(VPS_MODULE_ENTRY) * n > s2.size()) {
        err_ = "section 2: the module table runs past the section";
        return false;
    }
    std::vector<uint32_t> starts;
    // All starts are gathered first, because the end of one image depends on the others.
    for (uint32_t i = 0; i < n; ++i)
        starts.push_back(GetU32(&s2[4 + VPS_MODULE_ENTRY * i]));
    for (uint32_t i = 0; i < n; ++i) {
        size_t e = 4 + VPS_MODULE_ENTRY * i;
        // The name lies 8 bytes into the entry and may fill its 64 bytes without a closing zero.
        std::string name(reinterpret_cast<const char*>(&s2[e + 8]),
                         strnlen(reinterpret_cast<const char*>(&s2[e + 8]), 64));
        uint32_t start = starts[i];
        // An image ends where the next one starts (images lie back to back).
        uint64_t end = s2.size();
        // Finds the nearest higher start, so the table needn't be sorted. In a section of 400
        // bytes with starts 100, 300 and 200, the images end at 200, 400 and 300. Images with
        // equal starts get the same end.
        for (uint32_t st : starts)
            if (st > start && st < end)
                end = st;
        // Must precede the copy below, whose range would be reversed for such a start. A start
        // equal to the section size passes and gives an empty image.
        if (start > s2.size()) {
            err_ = "section 2: a module image lies outside the section";
            return false;
        }
        std::string f = "module-" + std::to_string(i) + ".img";
        if (!WriteFileBytes(dir_ + "/" + f, Bytes(s2.begin() + start, s2.begin() + end), err_))
            return false;
        mo << "module " << Quote(name) << " image " << f << "\n";
    }
    return true;
}

// Section 3: an entry the source forms cannot express is given raw.
bool Dumper::DumpFileTypes(std::ostringstream& fo)
{
    Bytes s3 = vf_.Section(3);
    if (s3.size() < 4)
        return true;
    uint32_t n = GetU32(&s3[0]);
    if (uint64_t(4) + uint64_t(VPS_FILETYPE_ENTRY) * n > s3.size()) {
        err_ = "section 3: the file-type table runs past the section";
        return false;
    }
    char buf[64];
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = &s3[4 + VPS_FILETYPE_ENTRY * i];
        // Ends in a line feed, so each branch below finishes its line by appending buf.
        snprintf(buf, sizeof buf, " 0x%08X\n", GetU32(e + 4));
        std::string data(reinterpret_cast<const char*>(e + 12),
                         strnlen(reinterpret_cast<const char*>(e + 12), 32));
        // A typed form is used just when the data fits it, and anything else is written as all 32
        // data bytes. A rule 2 entry with no zero among its 32 bytes has size 32, fails the limit
        // of 31 and goes out raw.
        if (e[0] == 1 && data.size() <= 4)
            fo << "filetype ext " << Quote(data) << buf;
        else if (e[0] == 2 && data.size() <= 31)
            fo << "filetype pattern " << Quote(data) << buf;
        else if (e[0] == 3 && e[1] >= 1 && e[1] <= 32)
            fo << "filetype sighex " << HexOf(e + 12, e[1]) << buf;
        else
            fo << "filetype rule " << unsigned(e[0]) << " " << HexOf(e + 12, 32) << buf;
    }
    return true;
}

// Sections 4, 5 and 8: "XXXXXXXX=text" entries, keyed by the record's name
// where the identifier is known.
bool Dumper::DumpKeyed(int sec, const char* kw, bool decimal)
{
    Bytes s = vf_.Section(sec);
    if (s.empty())
        return true;
    char buf[64];
    Cursor c(s);
    uint32_t n = c.U32();
    // Stops at the first failed read, so an oversized count can't keep the loop going.
    for (uint32_t i = 0; i < n && c.ok; ++i) {
        std::string e = c.Str();
        // The first "=" ends the key, so the text itself may contain more of them.
        size_t eq = e.find('=');
        if (!c.ok || eq == std::string::npos) {
            err_ = "section " + std::to_string(sec) + ": an entry without \"=\"";
            return false;
        }
        // The key is hex text: "0000001A=abc" gives identifier 26 and the text "abc".
        uint32_t id = uint32_t(strtoul(e.substr(0, eq).c_str(), nullptr, 16));
        std::string ref;
        if (id == 0)
            ref = "default";
        else if (refs_.count(id))
            ref = refs_[id];
        else {
            snprintf(buf, sizeof buf, "id 0x%08X", id);
            ref = buf;
            // Run writes the raw-keys option once this is set, which permits identifiers that name
            // no known record.
            raw_ = true;
        }
        o_ << kw << " " << ref << " ";
        if (decimal)
            o_ << e.substr(eq + 1) << "\n";
        else
            o_ << Quote(e.substr(eq + 1)) << "\n";
    }
    // Also catches a section too short for its count, where n is 0 and the loop never runs.
    if (!c.ok) {
        err_ = "section " + std::to_string(sec) + " runs past its end";
        return false;
    }
    return true;
}

// Sections 6 and 7 (type lists) and 9 (settings records "key=value").
bool Dumper::DumpStrings(int sec, const std::string& prefix, bool settings)
{
    Bytes s = vf_.Section(sec);
    if (s.empty())
        return true;
    Cursor c(s);
    uint32_t n = c.U32();
    // Keeps a section that exists but is empty apart from a missing one, which returned above
    // without a line.
    if (n == 0)
        o_ << "section " << sec << " present\n";
    std::vector<std::string> items;
    // The strings are collected first, so that a section that breaks off adds no half list to the
    // output.
    for (uint32_t i = 0; i < n && c.ok; ++i)
        items.push_back(c.Str());
    if (!c.ok) {
        err_ = "section " + std::to_string(sec) + " runs past its end";
        return false;
    }
    if (settings) {
        for (auto& it : items) {
            size_t eq = it.find('=');
            if (eq == std::string::npos) {
                err_ = "section 9: a settings record without \"=\"";
                return false;
            }
            o_ << "setting " << it.substr(0, eq) << " = " << Quote(it.substr(eq + 1)) << "\n";
        }
    } else if (!items.empty()) {
        // A type list goes on a single line, with its strings quoted and in stored order.
        o_ << prefix;
        for (auto& it : items)
            o_ << " " << Quote(it);
        o_ << "\n";
    }
    return true;
}

// Section 10: each data file into "datafile-I.bin".
bool Dumper::DumpDataFiles()
{
    Bytes s10 = vf_.Section(10);
    if (s10.empty())
        return true;
    Cursor c(s10);
    uint32_t n = c.U32();
    if (n == 0)
        o_ << "section 10 present\n";
    for (uint32_t i = 0; i < n; ++i) {
        // Makes sure that the name field and the size word fit, so the reads below stay in bounds
        // and the later subtraction can't wrap.
        if (c.p + VPS_DATAFILE_NAME + 4 > s10.size()) {
            err_ = "section 10 runs past its end";
            return false;
        }
        std::string name(reinterpret_cast<const char*>(&s10[c.p]),
                         strnlen(reinterpret_cast<const char*>(&s10[c.p]), 520));
        c.p += VPS_DATAFILE_NAME;
        uint32_t size = c.U32();
        // Compared with the bytes left rather than by adding to the position, so a huge size can't
        // overflow the test.
        if (size > s10.size() - c.p) {
            err_ = "section 10: a data file runs past its end";
            return false;
        }
        std::string f = "datafile-" + std::to_string(i) + ".bin";
        if (!WriteFileBytes(dir_ + "/" + f, Bytes(s10.begin() + c.p, s10.begin() + c.p + size), err_))
            return false;
        // Entries lie back to back, so the next name field begins right after this content.
        c.p += size;
        o_ << "datafile " << Quote(name) << " " << f << "\n";
    }
    return true;
}

}  // namespace

bool Dump(const std::string& vpsPath, const std::string& dir, std::string& err)
{
    VpsFile vf;
    if (!ReadVps(vpsPath, vf, err))
        return false;
    // The result is ignored, since the directory may already exist. If it couldn't be made, for
    // instance because its parent is missing, writing the first file fails and reports it.
    mkdir(dir.c_str(), 0755);
    return Dumper(vf, vpsPath, dir, err).Run();
}

}  // namespace vpsc
