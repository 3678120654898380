// ZIP decoder benchmarks.
//
// About 64 MiB of mixed text and binary data, compressed once with zlib at
// levels 6 and 9 as raw deflate streams, then decoded per iteration by the
// engine's inflate plus ChecksumCrc32 (what extracting a member costs) and by
// zlib's inflate plus crc32. Prints both throughputs and their ratio per level.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vl_checksum.h"
#include "zip_decomp.h"

namespace {

typedef std::vector<u8> Bytes;

const u32 kPlainSize = 64u << 20;

// Word text, noise, repeats near and far, and runs: about what mail
// attachments hold.
const Bytes& Plain()
{
    // Built on the first call and never freed, so references to it stay valid until exit. The
    // fixed seed gives both decoders and both levels the same input.
    static const Bytes* plain = [] {
        auto* d = new Bytes;
        d->reserve(kPlainSize);
        std::mt19937 rng(2024);
        const char* words[] = {"the ", "virus ", "scanner ", "message ", "attachment ", "archive ", "member ",
                               "of ", "and ", "\r\n", "Content-Type: ", "base64 ", "<div>", "</div>", "0x4D5A "};
        while (d->size() < kPlainSize) {
            // Half of the picks add words; noise, repeats and runs get a sixth each.
            switch (rng() % 6) {
            case 0:
            case 1:
            case 2:
                for (int i = 0; i < 64; ++i) {
                    const char* w = words[rng() % 15];
                    d->insert(d->end(), w, w + std::strlen(w));
                }
                break;
            case 3:
                // Each byte keeps either all eight bits or just the low four, so 0xA7 may become
                // 0x07. The second kind still compresses a little.
                for (int i = 0; i < 512; ++i)
                    d->push_back(static_cast<u8>(rng() & (rng() % 2 ? 0xFF : 0x0F)));
                break;
            case 4:
                // The size check keeps the start index from going below zero. Until the buffer is
                // that long, this case adds nothing and the loop draws again.
                if (d->size() > 40000) {
                    // The source starts 1 to 32000 bytes back, inside deflate's 32 KiB window, so
                    // the compressor can reach it.
                    size_t from = d->size() - 1 - rng() % 32000;
                    size_t n = 100 + rng() % 2000;
                    // The copy may overlap its own output: with a start 3 bytes back and n = 100,
                    // the last 3 bytes repeat. Going byte by byte lets later reads see what was
                    // just added.
                    for (size_t i = 0; i < n; ++i)
                        d->push_back((*d)[from + i]);
                }
                break;
            default:
                d->insert(d->end(), rng() % 300, static_cast<u8>(rng()));
                break;
            }
        }
        // The last block may overshoot; the decoders and checksums count on exactly kPlainSize
        // bytes.
        d->resize(kPlainSize);
        return d;
    }();
    return *plain;
}

Bytes Compress(int level)
{
    const Bytes& in = Plain();
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    // Negative window bits select raw deflate with a 32 KiB window and no header or trailer.
    // InflateZlib must pass the same -15.
    deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream. With this much room a single Z_FINISH call can
    // write everything.
    Bytes out(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

const Bytes& Stream(int level)
{
    // Compressed on first use and kept, since the library may call a benchmark function several
    // times. Map nodes don't move, so a returned reference survives adding another level.
    static std::map<int, Bytes>* streams = new std::map<int, Bytes>;
    auto it = streams->find(level);
    if (it == streams->end())
        it = streams->emplace(level, Compress(level)).first;
    return it->second;
}

void InflateOurs(benchmark::State& state)
{
    // The stream, the expected checksum and the output buffer are prepared before the loop,
    // outside the timing.
    const Bytes& stream = Stream(static_cast<int>(state.range(0)));
    const u32 want = ChecksumCrc32(Plain().data(), Plain().size(), CRC32_MODE_STANDARD);
    Bytes out(kPlainSize);
    CZipDecoder dec;
    for (auto _ : state) {
        // A new reader makes every iteration start at the stream's first byte, while the decoder
        // object is reused.
        MemoryByteReader reader(stream.data(), stream.size());
        VlErrorCode rc = dec.Decompress(&reader, 0, 8, 0, out.data(), kPlainSize);
        u32 crc = ChecksumCrc32(out.data(), kPlainSize, CRC32_MODE_STANDARD);
        if (rc != VL_ERR_OK || crc != want) {
            state.SkipWithError("decoding failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPlainSize);
}

void InflateZlib(benchmark::State& state)
{
    const Bytes& stream = Stream(static_cast<int>(state.range(0)));
    const u32 want = static_cast<u32>(crc32(0, Plain().data(), kPlainSize));
    Bytes out(kPlainSize);
    for (auto _ : state) {
        z_stream zs;
        std::memset(&zs, 0, sizeof(zs));
        // Setting up and ending the zlib state are part of the timed work.
        inflateInit2(&zs, -15);
        zs.next_in = const_cast<Bytef*>(stream.data());
        zs.avail_in = static_cast<uInt>(stream.size());
        zs.next_out = out.data();
        zs.avail_out = kPlainSize;
        int rc = inflate(&zs, Z_FINISH);
        inflateEnd(&zs);
        u32 crc = static_cast<u32>(crc32(0, out.data(), kPlainSize));
        // Z_STREAM_END means the final block was decoded; Z_OK would mean output or input ran out
        // first.
        if (rc != Z_STREAM_END || crc != want) {
            state.SkipWithError("zlib decoding failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPlainSize);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Aggregates and failed runs are left out; a repeated name keeps its latest time. Values
        // are in the run's own unit, milliseconds as main registers them.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                m_seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatio(const std::string& ours, const std::string& theirs, const char* label) const
    {
        auto a = m_seconds.find(ours);
        auto b = m_seconds.find(theirs);
        // A benchmark that was filtered out or failed has no entry, so no ratio is printed.
        if (a == m_seconds.end() || b == m_seconds.end() || a->second <= 0)
            return;
        // Times are milliseconds, hence the 1e3. With 100 ms against zlib's 150 ms this gives
        // 671.1 and 447.4 MB/s and a ratio of 1.500; above 1 means ours is faster.
        std::printf("%s: ours %.1f MB/s, zlib %.1f MB/s, ratio ours/zlib %.3f\n", label,
                    kPlainSize / 1e6 / a->second * 1e3, kPlainSize / 1e6 / b->second * 1e3, b->second / a->second);
    }

private:
    std::map<std::string, double> m_seconds;
};

}  // namespace

int main(int argc, char** argv)
{
    for (int level : {6, 9}) {
        std::string l = std::to_string(level);
        benchmark::RegisterBenchmark(("Inflate/ours/level" + l).c_str(), InflateOurs)
            ->Arg(level)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Inflate/zlib/level" + l).c_str(), InflateZlib)
            ->Arg(level)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so whatever remains is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int level : {6, 9}) {
        std::string l = std::to_string(level);
        // The library appends the Arg value to the registered name, so level 6 is looked up as
        // "Inflate/ours/level6/6".
        reporter.PrintRatio("Inflate/ours/level" + l + "/" + l, "Inflate/zlib/level" + l + "/" + l,
                            ("Inflate + CRC-32, zlib level " + l).c_str());
    }
    benchmark::Shutdown();
    return 0;
}
