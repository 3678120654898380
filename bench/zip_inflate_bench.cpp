// bench_inflate: what extracting deflated ZIP members and recognising ZIP
// archives cost, in one run.
//
// Inflate: about 64 MiB of mixed text and binary data, compressed at run
// time into raw deflate streams by zlib (level 6) and by Info-ZIP's `zip -9`
// (the member's stream is taken out of the archive it writes). Each stream is
// decoded by the engine's extraction (CZipDecoder inflate into the member's
// buffer, then ChecksumCrc32 in standard mode) and by zlib's inflate plus
// crc32, alternately, best of several rounds; both throughputs and the
// ratio ours/zlib are printed. The zip -9 archive is also extracted whole
// through CPackZip (Open, Next, Extract), the path a scan takes.
//
// Member sets: 64 MiB of text (licences, documentation and manual pages,
// the compressed ones expanded with zlib's gzread) and 64 MiB of programs
// and libraries (the ELF files of /usr/lib/i386-linux-gnu and /usr/bin),
// all files of this machine, not data of the bench's own making. Each file
// is one raw deflate stream made by zlib at run time (level 6), as a ZIP
// member would be; the set is decoded member by member, by the engine (one
// decoder for all, as for one archive) and by zlib (one z_stream, reset per
// member), with and without the CRC-32, and the ratios printed.
//
// Identify: 1000 objects that are not archives (text, noise, DOS programs,
// "PK" objects without a directory, objects with an end record that leads
// nowhere) and self-extractors whose first local header sits just below the
// 0x2FFFC-byte search limit, each timed against one memchr pass over the
// same object's bytes (for a byte value the object does not hold, so the
// pass reads every byte).
//
//   bench_inflate [--rounds N]
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_sync.h"
#include "pack_zip.h"
#include "vl_bytes.h"
#include "vl_checksum.h"
#include "zip_decomp.h"

namespace {

typedef std::vector<u8> Bytes;

const u32 kPlainSize = 64u << 20;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Data: what mail attachments hold, in segments of a few KiB.

void AppendText(Bytes& d, std::mt19937& rng, size_t n)
{
    static const char* words[] = {"the ",      "of ",       "and ",      "to ",        "a ",        "in ",
                                  "message ",  "virus ",    "scanner ",  "attachment ", "archive ", "member ",
                                  "invoice ",  "please ",   "find ",     "attached ",  "regards\r\n", "\r\n",
                                  "<p>",       "</p>\r\n",  "Content-Type: text/plain; charset=utf-8\r\n",
                                  "Subject: ", "From: ",    "Received: from mail.example.org ",
                                  "2024 ",     "account ",  "payment ",  "document ",  "server ",   "report "};
    const size_t count = sizeof(words) / sizeof(words[0]);
    const size_t end = d.size() + n;
    while (d.size() < end) {
        // Skewed word choice: a few words are frequent, as in real text.
        size_t w = std::min<size_t>(count - 1, (rng() % count) * (rng() % count) / count);
        const char* s = words[w];
        d.insert(d.end(), s, s + std::strlen(s));
    }
}

void AppendBase64(Bytes& d, std::mt19937& rng, size_t lines)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t l = 0; l < lines; ++l) {
        for (int i = 0; i < 76; ++i)
            d.push_back(static_cast<u8>(alphabet[rng() % 64]));
        d.push_back('\r');
        d.push_back('\n');
    }
}

// Program-like bytes: short instructions from a small set of opcodes with
// small immediates and repeated addresses.
void AppendCode(Bytes& d, std::mt19937& rng, size_t n)
{
    static const u8 ops[] = {0x55, 0x89, 0x8B, 0xE8, 0x83, 0xC3, 0x50, 0x51, 0x52, 0x5D, 0x74, 0x75, 0xFF, 0x31};
    u32 addresses[8];
    for (auto& a : addresses)
        a = 0x08040000u + (rng() & 0xFFFF);
    const size_t end = d.size() + n;
    while (d.size() < end) {
        d.push_back(ops[rng() % sizeof(ops)]);
        switch (rng() % 4) {
        case 0:
            d.push_back(static_cast<u8>(rng() % 16));
            break;
        case 1: {
            u32 a = addresses[rng() % 8];
            for (int k = 0; k < 4; ++k)
                d.push_back(static_cast<u8>(a >> (8 * k)));
            break;
        }
        default:
            d.push_back(static_cast<u8>(0xC0 + rng() % 64));
            break;
        }
    }
}

const Bytes& Plain()
{
    static const Bytes* plain = [] {
        auto* d = new Bytes;
        d->reserve(kPlainSize + 65536);
        std::mt19937 rng(0x1F8B);
        while (d->size() < kPlainSize) {
            const u32 kind = rng() % 20;
            if (kind < 8) {
                AppendText(*d, rng, 2048 + rng() % 8192);
            } else if (kind < 10) {
                AppendBase64(*d, rng, 16 + rng() % 64);
            } else if (kind < 15) {
                AppendCode(*d, rng, 2048 + rng() % 8192);
            } else if (kind < 17) {
                // Compressed or encrypted content: nothing to find.
                for (u32 i = 4096 + rng() % 4096; i; --i)
                    d->push_back(static_cast<u8>(rng()));
            } else if (kind < 19 && d->size() > 70000) {
                // A repeat from up to 64 KiB back: beyond deflate's window
                // at times, so that both near and missed matches occur.
                size_t from = d->size() - 1 - rng() % 65536;
                size_t n = 256 + rng() % 4096;
                for (size_t i = 0; i < n; ++i)
                    d->push_back((*d)[from + i]);
            } else {
                d->insert(d->end(), 64 + rng() % 2048, static_cast<u8>(rng() % 3 ? 0 : rng()));
            }
        }
        d->resize(kPlainSize);
        return d;
    }();
    return *plain;
}

// ---------------------------------------------------------------------------
// The streams

Bytes ZlibRawDeflate(const Bytes& in, int level)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return Bytes();
    Bytes out(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? out : Bytes();
}

bool ReadFile(const std::string& path, Bytes* out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    u8 buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->insert(out->end(), buf, buf + n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool WriteFile(const std::string& path, const Bytes& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// Runs a program without a shell; true when it exits 0.
bool Run(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `zip -9` of the plain data: the archive, and where its one member's raw
// deflate stream lies in it. Empty with a reason when zip is not at hand.
struct ZipArchive {
    Bytes archive;
    size_t dataOffset = 0;
    size_t dataSize = 0;
    std::string why;
};

ZipArchive InfoZip9(const Bytes& plain)
{
    ZipArchive z;
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/bench_inflate.XXXXXX";
    std::vector<char> dir(templ.begin(), templ.end());
    dir.push_back(0);
    if (!mkdtemp(dir.data())) {
        z.why = "no temporary folder";
        return z;
    }
    const std::string d = dir.data();
    const std::string in = d + "/plain.bin", out = d + "/plain.zip";
    if (!WriteFile(in, plain))
        z.why = "cannot write " + in;
    else if (!Run({"zip", "-q", "-9", "-j", out, in}))
        z.why = "zip -9 failed or zip is not installed";
    else if (!ReadFile(out, &z.archive))
        z.why = "cannot read " + out;
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(d.c_str());
    if (!z.why.empty())
        return z;

    // End record (no comment), its one central record, the local header.
    const Bytes& a = z.archive;
    if (a.size() < 22 + 46 + 30 || LoadLe32(&a[a.size() - 22]) != 0x06054B50) {
        z.why = "zip wrote no end record where expected";
        return z;
    }
    const size_t central = LoadLe32(&a[a.size() - 22 + 16]);
    if (central + 46 > a.size() || LoadLe32(&a[central]) != 0x02014B50 || LoadLe16(&a[central + 10]) != 8 ||
        LoadLe32(&a[central + 24]) != plain.size()) {
        z.why = "zip wrote an unexpected central record";
        return z;
    }
    const size_t local = LoadLe32(&a[central + 42]);
    if (local + 30 > a.size() || LoadLe32(&a[local]) != 0x04034B50) {
        z.why = "zip wrote an unexpected local header";
        return z;
    }
    z.dataOffset = local + 30 + LoadLe16(&a[local + 26]) + LoadLe16(&a[local + 28]);
    z.dataSize = LoadLe32(&a[central + 20]);
    if (z.dataOffset + z.dataSize > a.size()) {
        z.why = "zip's member runs past its archive";
        z.dataSize = 0;
    }
    return z;
}

// ---------------------------------------------------------------------------
// The decoders

// The engine's extraction of one member: inflate, then the CRC-32 check.
bool Ours(CZipDecoder& dec, const u8* stream, size_t size, u8* out, u32 outSize, u32 want)
{
    MemoryByteReader reader(stream, size);
    if (dec.Decompress(&reader, 0, 8, 0, out, outSize) != VL_ERR_OK || dec.OutputCount() != outSize)
        return false;
    return ChecksumCrc32(out, outSize, CRC32_MODE_STANDARD) == want;
}

bool Zlib(const u8* stream, size_t size, u8* out, u32 outSize, u32 want)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    if (inflateInit2(&zs, -15) != Z_OK)
        return false;
    zs.next_in = const_cast<Bytef*>(stream);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = out;
    zs.avail_out = outSize;
    const int rc = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    return rc == Z_STREAM_END && zs.total_out == outSize && static_cast<u32>(crc32(0, out, outSize)) == want;
}

// The whole archive through the unpacker: Open, Next, Extract (which checks
// the member's CRC itself), Close.
bool ThroughUnpacker(const Bytes& archive, u8* out, u32 outSize)
{
    CFMap map;
    if (map.AttachBuffer(const_cast<u8*>(archive.data()), static_cast<u32>(archive.size())) != 0 || !map.Map())
        return false;
    CPackZip zip;
    bool ok = false;
    void* ctx = nullptr;
    if (zip.Identify(map) == 0 && zip.Open(map, &ctx) == 0) {
        CStr name, second;
        u32 size = 0;
        if (zip.Next(ctx, name, second, &size) == 0 && size == outSize) {
            u32 got = outSize;
            ok = zip.Extract(ctx, out, &got) == 0 && got == outSize;
        }
        zip.Close(ctx);
    }
    map.Unmap();
    return ok;
}

struct Best {
    double seconds = 1e30;
    bool failed = false;
    void Take(double t0, bool ok)
    {
        const double t = Now() - t0;
        failed |= !ok;
        seconds = std::min(seconds, t);
    }
    double MBps(size_t bytes) const { return bytes / 1e6 / seconds; }
};

bool BenchStream(const char* label, const u8* stream, size_t size, int rounds, const Bytes* archive)
{
    const Bytes& plain = Plain();
    const u32 want = static_cast<u32>(crc32(0, plain.data(), kPlainSize));
    Bytes out(kPlainSize);
    CZipDecoder dec;
    Best ours, theirs, unpacker;
    // Ours and zlib take turns, so that a slow moment of the machine does
    // not fall on one side only.
    for (int r = 0; r < rounds; ++r) {
        double t0 = Now();
        bool ok = Ours(dec, stream, size, out.data(), kPlainSize, want);
        ours.Take(t0, ok);
        t0 = Now();
        ok = Zlib(stream, size, out.data(), kPlainSize, want);
        theirs.Take(t0, ok);
        if (archive) {
            std::memset(out.data(), 0, 4096);
            t0 = Now();
            ok = ThroughUnpacker(*archive, out.data(), kPlainSize) &&
                 ChecksumCrc32(out.data(), kPlainSize, CRC32_MODE_STANDARD) == want;
            unpacker.Take(t0, ok);
        }
    }
    printf("%s: %.1f MB compressed to %.1f MB (%.1f%%)\n", label, kPlainSize / 1e6, size / 1e6,
           100.0 * size / kPlainSize);
    if (ours.failed || theirs.failed || unpacker.failed) {
        printf("  FAILED:%s%s%s\n", ours.failed ? " ours" : "", theirs.failed ? " zlib" : "",
               unpacker.failed ? " unpacker" : "");
        return false;
    }
    printf("  ours (inflate + CRC-32)  %8.1f MB/s  (%.1f ms)\n", ours.MBps(kPlainSize), ours.seconds * 1e3);
    printf("  zlib (inflate + crc32)   %8.1f MB/s  (%.1f ms)\n", theirs.MBps(kPlainSize), theirs.seconds * 1e3);
    printf("  ratio ours/zlib          %8.3f%s\n", theirs.seconds / ours.seconds,
           theirs.seconds / ours.seconds >= 0.5 ? "" : "  (below the 0.5 aimed at)");
    if (archive)
        printf("  CPackZip Open/Next/Extract of the archive %8.1f MB/s\n", unpacker.MBps(kPlainSize));
    return true;
}

// ---------------------------------------------------------------------------
// Member sets made of this machine's files

const size_t kSetSize = 64u << 20;
const size_t kMaxMember = 8u << 20;  // larger files (data tables) are left out

// The regular files under dir, sorted (links are not followed, so no file
// comes twice).
void ListFiles(const std::string& dir, std::vector<std::string>* out)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        const std::string path = dir + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            ListFiles(path, out);
        else if (S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<size_t>(st.st_size) <= kMaxMember)
            out->push_back(path);
    }
}

// A file's bytes; a ".gz" file expanded by zlib.
bool Contents(const std::string& path, Bytes* out)
{
    if (path.size() < 3 || path.compare(path.size() - 3, 3, ".gz") != 0)
        return ReadFile(path, out);
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    u8 buf[1 << 16];
    int n;
    while ((n = gzread(f, buf, sizeof(buf))) > 0 && out->size() <= kMaxMember)
        out->insert(out->end(), buf, buf + n);
    const bool ok = n == 0 && out->size() <= kMaxMember;
    gzclose(f);
    return ok;
}

// Text: no NUL byte, and at least 95% printable ASCII, tabs and line ends
// (the rest is UTF-8).
bool IsText(const Bytes& b)
{
    size_t plain = 0;
    for (u8 c : b) {
        if (c == 0)
            return false;
        plain += (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r';
    }
    return plain * 20 >= b.size() * 19;
}

bool IsElf(const Bytes& b)
{
    return b.size() >= 4 && std::memcmp(b.data(), "\x7F" "ELF", 4) == 0;
}

struct MemberSet {
    std::string why;         // set when the machine has too few such files
    Bytes plain;             // the members' bytes, back to back
    std::vector<size_t> at;  // where each member begins in plain; at.back() == plain.size()
    std::vector<Bytes> streams;
    std::vector<u32> crcs;
    size_t compressed = 0;
};

// kSetSize bytes of the files under the roots that keep, taken from the
// roots in turn (one file of each, then the next of each), the last one
// cut to fit; each member compressed by zlib at level 6.
MemberSet MakeSet(const std::vector<std::string>& roots, bool (*keep)(const Bytes&))
{
    MemberSet set;
    std::vector<std::vector<std::string>> lists(roots.size());
    for (size_t r = 0; r < roots.size(); ++r)
        ListFiles(roots[r], &lists[r]);
    std::vector<size_t> next(roots.size(), 0);
    set.at.push_back(0);
    bool any = true;
    while (set.plain.size() < kSetSize && any) {
        any = false;
        for (size_t r = 0; r < roots.size() && set.plain.size() < kSetSize; ++r) {
            Bytes b;
            while (next[r] < lists[r].size()) {
                if (Contents(lists[r][next[r]++], &b) && !b.empty() && keep(b))
                    break;
                b.clear();
            }
            if (b.empty())
                continue;
            any = true;
            b.resize(std::min(b.size(), kSetSize - set.plain.size()));
            set.plain.insert(set.plain.end(), b.begin(), b.end());
            set.at.push_back(set.plain.size());
        }
    }
    if (set.plain.size() < kSetSize) {
        set.why = "only " + std::to_string(set.plain.size()) + " bytes of such files found";
        return set;
    }
    for (size_t m = 0; m + 1 < set.at.size(); ++m) {
        const Bytes one(set.plain.begin() + set.at[m], set.plain.begin() + set.at[m + 1]);
        set.streams.push_back(ZlibRawDeflate(one, 6));
        if (set.streams.back().empty()) {
            set.why = "zlib failed to compress a member";
            return set;
        }
        set.compressed += set.streams.back().size();
        set.crcs.push_back(static_cast<u32>(crc32(0, one.data(), static_cast<uInt>(one.size()))));
    }
    return set;
}

// Every member of the set, by the engine: true when each came out whole
// (and, with crc, with its CRC-32).
bool OursSet(CZipDecoder& dec, const MemberSet& set, u8* out, bool crc)
{
    bool ok = true;
    for (size_t m = 0; m < set.streams.size(); ++m) {
        const u32 size = static_cast<u32>(set.at[m + 1] - set.at[m]);
        MemoryByteReader reader(set.streams[m].data(), set.streams[m].size());
        ok &= dec.Decompress(&reader, 0, 8, 0, out, size) == VL_ERR_OK && dec.OutputCount() == size;
        if (crc)
            ok &= ChecksumCrc32(out, size, CRC32_MODE_STANDARD) == set.crcs[m];
        else
            ok &= std::memcmp(out, set.plain.data() + set.at[m], 64 < size ? 64 : size) == 0;
    }
    return ok;
}

bool ZlibSet(z_stream& zs, const MemberSet& set, u8* out, bool crc)
{
    bool ok = true;
    for (size_t m = 0; m < set.streams.size(); ++m) {
        const u32 size = static_cast<u32>(set.at[m + 1] - set.at[m]);
        inflateReset(&zs);
        zs.next_in = const_cast<Bytef*>(set.streams[m].data());
        zs.avail_in = static_cast<uInt>(set.streams[m].size());
        zs.next_out = out;
        zs.avail_out = size;
        ok &= inflate(&zs, Z_FINISH) == Z_STREAM_END && zs.total_out == size;
        if (crc)
            ok &= static_cast<u32>(crc32(0, out, size)) == set.crcs[m];
        else
            ok &= std::memcmp(out, set.plain.data() + set.at[m], 64 < size ? 64 : size) == 0;
    }
    return ok;
}

bool BenchSet(const char* label, const std::vector<std::string>& roots, bool (*keep)(const Bytes&), int rounds)
{
    const MemberSet set = MakeSet(roots, keep);
    if (!set.why.empty()) {
        printf("%s: left out (%s)\n", label, set.why.c_str());
        return true;
    }
    size_t largest = 0;
    for (size_t m = 0; m + 1 < set.at.size(); ++m)
        largest = std::max(largest, set.at[m + 1] - set.at[m]);
    Bytes out(largest);
    CZipDecoder dec;
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    if (inflateInit2(&zs, -15) != Z_OK)
        return false;
    printf("%s: %zu members, %.1f MB compressed to %.1f MB (%.1f%%)\n", label, set.streams.size(),
           set.plain.size() / 1e6, set.compressed / 1e6, 100.0 * set.compressed / set.plain.size());
    bool ok = true;
    for (bool crc : {true, false}) {
        Best ours, theirs;
        for (int r = 0; r < rounds; ++r) {
            double t0 = Now();
            bool good = OursSet(dec, set, out.data(), crc);
            ours.Take(t0, good);
            t0 = Now();
            good = ZlibSet(zs, set, out.data(), crc);
            theirs.Take(t0, good);
        }
        const char* what = crc ? "inflate + CRC-32" : "inflate alone";
        if (ours.failed || theirs.failed) {
            printf("  %s FAILED:%s%s\n", what, ours.failed ? " ours" : "", theirs.failed ? " zlib" : "");
            ok = false;
            continue;
        }
        const double ratio = theirs.seconds / ours.seconds;
        printf("  %-17s ours %7.1f MB/s, zlib %7.1f MB/s, ratio ours/zlib %.3f%s\n", what,
               ours.MBps(set.plain.size()), theirs.MBps(set.plain.size()), ratio,
               ratio >= 0.9 ? "" : "  (below the 0.9 aimed at)");
    }
    inflateEnd(&zs);
    return ok;
}

// ---------------------------------------------------------------------------
// Identify

void Put16(Bytes& z, u32 v)
{
    z.push_back(static_cast<u8>(v));
    z.push_back(static_cast<u8>(v >> 8));
}

void Put32(Bytes& z, u32 v)
{
    Put16(z, v & 0xFFFF);
    Put16(z, v >> 16);
}

// A byte value that does not occur in b, or -1.
int AbsentByte(const Bytes& b)
{
    bool seen[256] = {};
    for (u8 c : b)
        seen[c] = true;
    for (int v = 255; v >= 0; --v)
        if (!seen[v])
            return v;
    return -1;
}

// Bytes of a program. With withP, code-like: "P" (push eax) about every 64
// bytes and "PK" not followed by a local header's rest, as real stubs have;
// without, no "P" at all (the search's best case). Never 0xFE or 0xFD, so
// that the memchr pass has a byte to look for in vain.
void FillStub(Bytes& b, size_t from, std::mt19937& rng, bool withP = true)
{
    for (size_t i = from; i < b.size(); ++i) {
        u8 c = static_cast<u8>(rng() % 0xFD);
        if (withP ? rng() % 64 == 0 : c == 'P')
            c = withP ? 'P' : 'Q';
        b[i] = c;
    }
    for (size_t i = from; withP && i + 4 < b.size(); i += 1000 + rng() % 3000) {
        b[i] = 'P';
        b[i + 1] = 'K';
        b[i + 2] = static_cast<u8>(1 + rng() % 2);  // PK\1\2 and PK\2\x..: not a local header
    }
}

// A stub of `prefix` bytes, then one stored member whose offsets count from
// the file's start, as `zip -A` writes them.
Bytes SelfExtractor(size_t prefix, std::mt19937& rng, bool withP)
{
    Bytes z(prefix);
    FillStub(z, 0, rng, withP);
    z[0] = 'M';
    z[1] = 'Z';
    Bytes data(1000);
    for (auto& c : data)
        c = static_cast<u8>('a' + rng() % 26);
    const u32 crc = ChecksumCrc32(data.data(), data.size(), CRC32_MODE_STANDARD);
    const u32 local = static_cast<u32>(z.size());
    Put32(z, 0x04034B50);
    for (u32 v : {10u, 0u, 0u})
        Put16(z, v);
    for (u32 v : {0u, crc, 1000u, 1000u})
        Put32(z, v);
    Put16(z, 5);
    Put16(z, 0);
    z.insert(z.end(), {'m', '.', 't', 'x', 't'});
    z.insert(z.end(), data.begin(), data.end());
    const u32 cd = static_cast<u32>(z.size());
    Put32(z, 0x02014B50);
    for (u32 v : {20u, 10u, 0u, 0u})
        Put16(z, v);
    for (u32 v : {0u, crc, 1000u, 1000u})
        Put32(z, v);
    for (u32 v : {5u, 0u, 0u, 0u, 0u})
        Put16(z, v);
    Put32(z, 0);
    Put32(z, local);
    z.insert(z.end(), {'m', '.', 't', 'x', 't'});
    const u32 cdSize = static_cast<u32>(z.size()) - cd;
    Put32(z, 0x06054B50);
    for (u32 v : {0u, 0u, 1u, 1u})
        Put16(z, v);
    Put32(z, cdSize);
    Put32(z, cd);
    Put16(z, 0);
    return z;
}

struct Object {
    Bytes bytes;
    int absent;
};

// 1000 objects of many kinds that are not ZIP archives (the tail of every
// one is searched for an end record), most of them beginning with "MZ" or
// "PK".
std::vector<Object> Foreign()
{
    std::vector<Object> set;
    std::mt19937 rng(0x504B);
    for (int i = 0; i < 1000; ++i) {
        const size_t size = 64 + (rng() % 4 == 0 ? rng() % (1u << 20) : rng() % 65536);
        Bytes b;
        switch (i % 6) {
        case 0: {  // text
            AppendText(b, rng, size);
            break;
        }
        case 1:  // noise
            b.resize(size);
            for (auto& c : b)
                c = static_cast<u8>(rng() % 0xFF);
            break;
        case 2:  // a DOS program without an archive
        case 3:  // "PK" data without a directory
            b.resize(size);
            FillStub(b, 0, rng);
            b[0] = i % 6 == 2 ? 'M' : 'P';
            b[1] = i % 6 == 2 ? 'Z' : 'K';
            break;
        default: {  // an end record whose directory is not there
            b.resize(size);
            FillStub(b, 0, rng);
            b[0] = i % 6 == 4 ? 'M' : 'P';
            b[1] = i % 6 == 4 ? 'Z' : 'K';
            if (b.size() >= 22 + 64) {
                const size_t e = b.size() - 22 - rng() % 40;
                Bytes end;
                Put32(end, 0x06054B50);
                for (u32 v : {0u, 0u, 1u, 1u})
                    Put16(end, v);
                Put32(end, 46 + rng() % 20);
                Put32(end, static_cast<u32>(rng() % e));
                Put16(end, 0);
                std::copy(end.begin(), end.end(), b.begin() + e);
            }
            break;
        }
        }
        const int absent = AbsentByte(b);
        if (absent < 0) {
            --i;
            continue;
        }
        set.push_back({std::move(b), absent});
    }
    return set;
}

std::vector<Object> SelfExtractors(bool withP)
{
    std::vector<Object> set;
    std::mt19937 rng(0x2FFFC);
    // The last start at which the 4-byte signature lies wholly inside the
    // searched 0x2FFFC bytes, and a few below it.
    for (u32 i = 0; set.size() < 20; ++i) {
        Bytes b = SelfExtractor(0x2FFF8 - (i % 20) * 12, rng, withP);
        const int absent = AbsentByte(b);
        if (absent >= 0)
            set.push_back({std::move(b), absent});
    }
    return set;
}

u32 IdentifyAll(const std::vector<Object>& set)
{
    CPackZip zip;
    u32 found = 0;
    for (const Object& o : set) {
        CFMap map;
        map.AttachBuffer(const_cast<u8*>(o.bytes.data()), static_cast<u32>(o.bytes.size()));
        map.Map();
        found += zip.Identify(map) == 0;
        map.Unmap();
    }
    return found;
}

u32 MemchrAll(const std::vector<Object>& set)
{
    u32 found = 0;
    for (const Object& o : set)
        found += memchr(o.bytes.data(), o.absent, o.bytes.size()) != nullptr;
    return found;
}

template <typename Fn>
double BestSeconds(Fn fn, int rounds, u32* result)
{
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = Now();
        *result = fn();
        best = std::min(best, Now() - t0);
    }
    return best;
}

bool BenchIdentify(const char* label, const std::vector<Object>& set, u32 wantFound, int rounds)
{
    size_t bytes = 0;
    for (const Object& o : set)
        bytes += o.bytes.size();
    u32 found = 0, hits = 0;
    const double id = BestSeconds([&] { return IdentifyAll(set); }, rounds, &found);
    const double mc = BestSeconds([&] { return MemchrAll(set); }, rounds, &hits);
    const double n = static_cast<double>(set.size());
    printf("%s (%zu objects, %.1f KB each on average):\n", label, set.size(), bytes / n / 1e3);
    printf("  Identify %.3f us per object, one memchr pass %.3f us, ratio %.3f\n", id / n * 1e6, mc / n * 1e6,
           id / mc);
    if (found != wantFound || hits != 0) {
        printf("  FAILED: %u of %zu recognised (expected %u)\n", found, set.size(), wantFound);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, atoi(argv[++i]));
        } else {
            fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    OsLayerAttach(1);
    bool ok = true;
    const Bytes& plain = Plain();

    const Bytes z6 = ZlibRawDeflate(plain, 6);
    if (z6.empty()) {
        printf("zlib level 6: compression failed\n");
        ok = false;
    } else {
        ok &= BenchStream("zlib level 6 raw deflate", z6.data(), z6.size(), rounds, nullptr);
    }
    const ZipArchive z9 = InfoZip9(plain);
    if (!z9.why.empty()) {
        printf("zip -9: left out (%s)\n", z9.why.c_str());
    } else {
        ok &= BenchStream("zip -9 member", z9.archive.data() + z9.dataOffset, z9.dataSize, rounds, &z9.archive);
    }

    ok &= BenchSet("Text members (licences, documentation, manual pages)",
                   {"/usr/share/common-licenses", "/usr/share/doc", "/usr/share/man"}, IsText, rounds);
    ok &= BenchSet("Binary members (ELF files of /usr/lib/i386-linux-gnu and /usr/bin)",
                   {"/usr/lib/i386-linux-gnu", "/usr/bin"}, IsElf, rounds);

    const std::vector<Object> foreign = Foreign();
    ok &= BenchIdentify("Identify over objects that are not ZIP archives", foreign, 0, rounds * 4);
    for (bool withP : {true, false}) {
        const std::vector<Object> sfx = SelfExtractors(withP);
        ok &= BenchIdentify(withP ? "Identify over self-extractors with the header near 0x2FFFC, code-like stub"
                                  : "Identify over self-extractors with the header near 0x2FFFC, stub without 'P'",
                            sfx, static_cast<u32>(sfx.size()), rounds * 20);
    }
    OsLayerAttach(0);
    return ok ? 0 : 1;
}
