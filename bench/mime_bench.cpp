// MIME unpacker benchmarks, each over a mail written to a temporary file and
// read through the unpacker as a scan reads it (Identify, Open, Next and
// Extract of every member):
//  - a mail with one 25 MB attachment in base64, against coreutils'
//    "base64 -d" over the same base64 text (the ratio is printed);
//  - mails of 1000, 2000 and 4000 small base64 parts;
//  - mails whose header block (64, 128 and 256 KiB) is a file name made of
//    folded RFC 2047 encoded words;
//  - crafted mails of n candidate boundaries and n padded base64 blocks
//    (n = 1000 and 2000), which set off the other readings of malformed
//    mail: their cost per byte must stay flat.
// The part and header series print a fitted complexity: the cost per part
// and per header byte must stay flat (linear growth).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "os_sync.h"
#include "pack_mime.h"
#include "vl_errors.h"

namespace {

// Builds mails in memory, writes them to temporary files and times how long the unpacker takes to
// list and extract them. The benchmark library may enter a function several times while it settles
// the iteration count, so a mail is built on first use, outside the timed loop, and kept in a
// global until main deletes it. RatioReporter notes run times by name, and PrintRatio reads the
// two Base64Part entries once the runs have ended. main attaches the OS layer before the first run
// and detaches it after the clean-up.
constexpr u32 kBigPart = 25u * 1000 * 1000;

// Ends a line once it holds at least width characters, in steps of four, and gives non-empty
// output a final newline. At the default 76 a line carries 57 bytes, so 58 bytes give one line of
// 76 characters and one of 4. Empty input gives an empty string.
std::string Base64(const std::string& data, size_t width = 76)
{
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Room for the whole groups, two bytes per 57 for line ends, and a last partial group: 100
    // bytes reserve 132 + 2 + 8 = 142 and use 138.
    out.reserve(data.size() / 3 * 4 + data.size() / 57 * 2 + 8);
    size_t col = 0;
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t left = data.size() - i;
        // The u8 casts stop a char of 0x80 or more from sign-extending into the other bytes.
        // Missing bytes count as zero: a lone 'M' (0x4D) makes 0x4D0000 and comes out as TQ==.
        const u32 v = (u32(u8(data[i])) << 16) | (left > 1 ? u32(u8(data[i + 1])) << 8 : 0) |
                      (left > 2 ? u32(u8(data[i + 2])) : 0);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += left > 1 ? a[(v >> 6) & 63] : '=';
        out += left > 2 ? a[v & 63] : '=';
        col += 4;
        if (col >= width) {
            out += '\n';
            col = 0;
        }
    }
    if (col) out += '\n';
    return out;
}

std::string RandomBytes(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
        const u32 v = rng();
        for (size_t k = 0; k < 4 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
    }
    return s;
}

// A file removed at exit.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& data)
    {
        const char* dir = getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/mime_bench.XXXXXX";
        // mkstemp puts the real name into path in place, so the destructor unlinks the right file.
        const int fd = mkstemp(&path[0]);
        if (fd < 0) {
            perror("mkstemp");
            exit(1);
        }
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0) {
                perror("write");
                exit(1);
            }
            done += static_cast<size_t>(n);
        }
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
};

// last holds the code from Next alone: when Extract fails, the listing ends with last at 0 and
// that member is not counted.
struct Listing {
    u32 members = 0;
    u64 bytes = 0;
    u32 last = 0; // the code that ended the listing
};

// What a scan does with a mail: recognise, open, announce and extract every
// member.
bool ListMail(const std::string& path, Listing* out, std::vector<u8>* buffer)
{
    *out = Listing();
    CFMap file;
    file.Reset(CStr(path.c_str()));
    if (file.Open(false, false, false, true, 0) != 0) return false;
    CPackMime mime;
    mime.Init();
    void* ctx = nullptr;
    if (mime.Identify(file) != 0 || mime.Open(file, &ctx) != 0) {
        file.Close();
        return false;
    }
    for (;;) {
        CStr name, second;
        u32 size = 0;
        const u32 rc = mime.Next(ctx, name, second, &size);
        out->last = rc;
        if (rc != 0) break;
        // The buffer grows and never shrinks, so later members and passes reuse it. The extra byte
        // gives even a member of size 0 a real address.
        if (buffer->size() < size + 1) buffer->resize(size + 1);
        u32 written = size;
        if (mime.Extract(ctx, buffer->data(), &written) != 0) break;
        ++out->members;
        out->bytes += written;
    }
    mime.Close(ctx);
    mime.Done();
    file.Close();
    return true;
}

// Made once and kept for the life of the process; the mail and the tool's input share it, so both
// sides decode the same text.
const std::string& BigBase64()
{
    static const std::string* text = new std::string(Base64(RandomBytes(kBigPart, 25)));
    return *text;
}

TempFile* g_bigMail = nullptr;
TempFile* g_bigText = nullptr;

const TempFile& BigMail()
{
    if (!g_bigMail) g_bigMail = new TempFile(
        "From: a@example.org\nSubject: big\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nsee the file\n"
        "--b\nContent-Type: application/octet-stream; name=\"big.bin\"\nContent-Transfer-Encoding: base64\n\n" +
        BigBase64() + "--b--\n");
    return *g_bigMail;
}

void Base64Ours(benchmark::State& state)
{
    const TempFile& mail = BigMail();
    std::vector<u8> buffer;
    Listing l;
    for (auto _ : state) {
        // bytes sums every extracted member, the short text part too if it is listed, so it is
        // checked as a lower bound.
        if (!ListMail(mail.path, &l, &buffer) || l.bytes < kBigPart) {
            state.SkipWithError("the big part was not decoded whole");
            break;
        }
    }
    // Counts decoded bytes, not base64 text, as Base64Tool does, so the two speeds compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBigPart);
}

void Base64Tool(benchmark::State& state)
{
    if (!g_bigText) g_bigText = new TempFile(BigBase64());
    const std::string cmd = "base64 -d < '" + g_bigText->path + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("base64 -d failed (not installed?)");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBigPart);
}

// n parts of 2 KB each, base64.
std::map<int, TempFile*> g_partMails;
void ManyParts(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    TempFile*& f = g_partMails[n];
    if (!f) {
        std::string mail = "From: a@example.org\nSubject: parts\nMIME-Version: 1.0\n"
                           "Content-Type: multipart/mixed; boundary=\"=_p\"\n\npreamble\n";
        for (int i = 0; i < n; ++i) {
            mail += "--=_p\nContent-Type: application/octet-stream; name=\"p" + std::to_string(i) +
                    ".bin\"\nContent-Transfer-Encoding: base64\n\n" + Base64(RandomBytes(2000, i)) + "\n";
        }
        mail += "--=_p--\n";
        f = new TempFile(mail);
    }
    std::vector<u8> buffer;
    Listing l;
    for (auto _ : state) {
        if (!ListMail(f->path, &l, &buffer) || l.members != static_cast<u32>(n)) {
            state.SkipWithError("not every part was listed");
            break;
        }
    }
    // n is what the linear fit in main runs over. The counter below takes n times the iterations
    // over the time and inverts it: 1000 parts, 10 iterations and 0.05 s give 0.000005 s a part.
    state.SetComplexityN(n);
    // Seconds per part: flat across the series when the growth is linear.
    state.counters["per_part"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A header block of about `bytes` bytes: a file name of folded encoded words
// (base64 and Q forms in turn) ahead of a small base64 body.
std::map<int, TempFile*> g_headerMails;
void EncodedWordHeader(benchmark::State& state)
{
    const int bytes = static_cast<int>(state.range(0));
    TempFile*& f = g_headerMails[bytes];
    if (!f) {
        std::string head = "From: a@example.org\nSubject: =?utf-8?Q?a_long_name?=\nMIME-Version: 1.0\n"
                           "Content-Type: application/octet-stream\n"
                           "Content-Transfer-Encoding: base64\n"
                           "Content-Disposition: attachment;\n filename=\"";
        const std::string tail = "\"\n\n";
        // The margin of 80 covers one more word (under 50 bytes) and end.bin, so the header block
        // stays just below the wanted size.
        for (int i = 0; head.size() + tail.size() + 80 < static_cast<size_t>(bytes); ++i) {
            // The B form keeps 16 characters, which is 12 bytes, and so drops the newline Base64
            // adds. From i = 100 on the source is longer than that: at 100 the cut falls after
            // 0xc3, so the word ends in half a UTF-8 character.
            if (i % 2)
                head += "=?iso-8859-1?Q?na=E9me_part_" + std::to_string(i) + "_=E0_la_fin?=\n ";
            else
                head += "=?utf-8?B?" + Base64("namepart" + std::to_string(i) + "\xc3\xa9", 1000).substr(0, 16) +
                        "?=\n ";
        }
        head += "end.bin" + tail;
        f = new TempFile(head + Base64("the body"));
    }
    std::vector<u8> buffer;
    Listing l;
    for (auto _ : state) {
        if (!ListMail(f->path, &l, &buffer) || (l.last != VL_ERR_NO_MORE && l.last != 0) || l.members != 1) {
            state.SkipWithError("the mail was not listed");
            break;
        }
    }
    state.SetComplexityN(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

// The boundary and n more boundary parameters that match nothing, then n
// parts whose base64 pads and goes on: every part has several readings.
std::map<int, TempFile*> g_craftedMails;
void CraftedOtherReadings(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    TempFile*& f = g_craftedMails[n];
    if (!f) {
        std::string mail = "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b";
        for (int i = 0; i < n; ++i) mail += ";\n boundary=c" + std::to_string(i);
        mail += "\n\n";
        for (int i = 0; i < n; ++i) {
            // Split after 100 bytes, which is 33 groups and one byte over, so the first text ends
            // in == and the other 300 bytes follow as a new run of base64 in the same part.
            const std::string data = RandomBytes(400, 7000 + i);
            mail += "--b\nContent-Type: application/octet-stream; name=\"p" + std::to_string(i) +
                    ".bin\"\nContent-Transfer-Encoding: base64\n\n" + Base64(data.substr(0, 100)) +
                    Base64(data.substr(100)) + "\n";
        }
        mail += "--b--\n";
        f = new TempFile(mail);
    }
    u64 size = 0;
    {
        // Measured from the file because the mail text is gone when the function is entered again.
        // The fit uses bytes, as header and parts both grow with n.
        FILE* fp = fopen(f->path.c_str(), "rb");
        if (fp) {
            fseek(fp, 0, SEEK_END);
            size = static_cast<u64>(ftell(fp));
            fclose(fp);
        }
    }
    std::vector<u8> buffer;
    for (auto _ : state) {
        // ListMail's steps are repeated here because it stops at the first non-zero code from
        // Next, while this walk has to go on after VL_ERR_UNMONITORABLE.
        CFMap file;
        file.Reset(CStr(f->path.c_str()));
        if (file.Open(false, false, false, true, 0) != 0) {
            state.SkipWithError("cannot open the mail");
            break;
        }
        CPackMime mime;
        mime.Init();
        void* ctx = nullptr;
        u32 members = 0;
        if (mime.Identify(file) == 0 && mime.Open(file, &ctx) == 0) {
            // A cap answers 42056 once; the listing goes on.
            for (int guard = 0; guard < 1000000; ++guard) {
                CStr name, second;
                u32 sz = 0;
                const u32 rc = mime.Next(ctx, name, second, &sz);
                // A repeat still counts towards guard, so the loop ends even if this code kept
                // coming.
                if (rc == VL_ERR_UNMONITORABLE) continue;
                if (rc != 0) break;
                if (buffer.size() < sz + 1) buffer.resize(sz + 1);
                u32 written = sz;
                if (mime.Extract(ctx, buffer.data(), &written) != 0) break;
                ++members;
            }
            mime.Close(ctx);
        }
        mime.Done();
        file.Close();
        if (members < static_cast<u32>(n)) {
            state.SkipWithError("the parts were not listed");
            break;
        }
        state.counters["members"] = members;
    }
    state.SetComplexityN(static_cast<int64_t>(size));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Aggregates such as the complexity fit, and runs that ended in an error, are left out.
        // The adjusted time is in the benchmark's own unit, milliseconds for those registered
        // here, so 1e3 turns it into seconds.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                m_seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatio() const
    {
        // UseRealTime adds /real_time to the names given in main; a change there has to be made
        // here too, or nothing is printed.
        auto a = m_seconds.find("Base64Part/ours/real_time");
        auto b = m_seconds.find("Base64Part/base64-d/real_time");
        if (a == m_seconds.end() || b == m_seconds.end() || a->second <= 0) return;
        // The ratio of speeds is the inverse ratio of times: 0.1 s against 0.05 s is 250 and 500
        // MB/s, ratio 0.5.
        std::printf("25 MB base64 part: ours %.1f MB/s, base64 -d %.1f MB/s, ratio ours/base64 -d %.3f (aim >= 0.5)\n",
                    kBigPart / 1e6 / a->second, kBigPart / 1e6 / b->second, b->second / a->second);
    }

private:
    std::map<std::string, double> m_seconds;
};

} // namespace

int main(int argc, char** argv)
{
    OsLayerAttach(1);
    // Real time, because the tool works in a child process whose CPU time does not show in this
    // one.
    benchmark::RegisterBenchmark("Base64Part/ours", Base64Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Base64Part/base64-d", Base64Tool)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Parts", ManyParts)
        ->Arg(1000)
        ->Arg(2000)
        ->Arg(4000)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Complexity(benchmark::oN);
    benchmark::RegisterBenchmark("EncodedWordHeader", EncodedWordHeader)
        ->Arg(64 << 10)
        ->Arg(128 << 10)
        ->Arg(256 << 10)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Complexity(benchmark::oN);
    benchmark::RegisterBenchmark("CraftedOtherReadings", CraftedOtherReadings)
        ->Arg(1000)
        ->Arg(2000)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Complexity(benchmark::oN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    // Deleting unlinks the files. A run that was filtered out leaves a null pointer or no entry,
    // and delete on null does nothing.
    for (auto& p : g_partMails) delete p.second;
    for (auto& p : g_headerMails) delete p.second;
    for (auto& p : g_craftedMails) delete p.second;
    delete g_bigMail;
    delete g_bigText;
    benchmark::Shutdown();
    OsLayerAttach(0);
    return 0;
}
