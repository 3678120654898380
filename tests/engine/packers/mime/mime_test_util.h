// Helpers of the MIME unpacker tests: listing a message through the
// unpacker interface, encoding test data, temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mime_codec.h"
#include "os_sync.h"
#include "pack_mime.h"
#include "vl_errors.h"

namespace mimetest {

// Keeps the OS layer attached for the whole test run. It takes effect only in a test program that
// registers it as a global environment.
class Attach : public ::testing::Environment {
public:
    void SetUp() override { OsLayerAttach(1); }
    void TearDown() override { OsLayerAttach(0); }
};

// One listed entry: code is the answer of Next and extract that of Extract. Extraction is tried
// only when code is 0, so an extract of 0 means success only together with a code of 0.
struct Member {
    u32 code = 0;
    std::string name;
    std::string second;
    u32 size = 0;
    u32 extract = 0;
    std::string data;
};

// Lists an open CFMap through a CPackMime and extracts every member.
inline std::vector<Member> ListMap(CPackMime& p, CFMap& map, u32* openCode = nullptr)
{
    std::vector<Member> out;
    void* ctx = nullptr;
    const u32 rc = p.Open(map, &ctx);
    // A failed Open gives an empty list, the same as a message without members; pass openCode to
    // tell them apart. The context is not closed in that case.
    if (openCode) *openCode = rc;
    if (rc) return out;
    for (int guard = 0;; ++guard) {
        // Turns a listing that never reports its end into a test failure instead of a hang.
        if (guard > 100000) {
            ADD_FAILURE() << "the listing does not end";
            break;
        }
        Member m;
        CStr name, second;
        m.code = p.Next(ctx, name, second, &m.size);
        // Only this code ends the listing. Any other error is recorded as a member and the loop
        // goes on to the next one.
        if (m.code == VL_ERR_NO_MORE) break;
        m.name = name.Std();
        m.second = second.Std();
        if (m.code == 0) {
            // The spare byte keeps the buffer pointer non-null for an empty member. Extract is
            // still told the true size, and n then holds the length it reports.
            std::vector<u8> buf(m.size + 1);
            u32 n = m.size;
            m.extract = p.Extract(ctx, buf.data(), &n);
            m.data.assign(reinterpret_cast<const char*>(buf.data()), n);
        }
        out.push_back(m);
    }
    p.Close(ctx);
    return out;
}

// Lists a message held in memory.
inline std::vector<Member> List(const std::string& mail, u32* openCode = nullptr)
{
    // The map is attached to this buffer, so the copy has to stay alive until the map is closed.
    std::vector<u8> keep(mail.begin(), mail.end());
    CFMap map;
    map.AttachBuffer(keep.empty() ? nullptr : keep.data(), static_cast<u32>(keep.size()));
    CPackMime p;
    p.Init();
    std::vector<Member> v = ListMap(p, map, openCode);
    map.Close();
    return v;
}

inline u32 IdentifyText(const std::string& text)
{
    std::vector<u8> keep(text.begin(), text.end());
    CFMap map;
    map.AttachBuffer(keep.empty() ? nullptr : keep.data(), static_cast<u32>(keep.size()));
    CPackMime p;
    p.Init();
    const u32 rc = p.Identify(map);
    map.Close();
    return rc;
}

inline std::string Random(size_t n, u32 seed)
{
    // The standard fixes the output of mt19937 for a given seed, so the same seed gives the same
    // bytes on every platform. Each byte is the low part of one generated number.
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

typedef u32 (*ColumnEncoder)(const u8*, u32, u32*, u8*, u32, u32*, u32*);

inline std::string Encode(ColumnEncoder enc, const std::string& data)
{
    std::string out;
    if (data.empty()) return out;
    u32 pos = 0, col = 0;
    std::vector<u8> buf(10000);
    // VL_ERR_BUFFER_SMALL means that input is left over. The next round continues from pos, and
    // col carries the column so that line breaks fall as they would in a single pass. Any other
    // code ends the loop after its output is appended.
    for (;;) {
        u32 n = 0;
        const u32 rc = enc(reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()), &pos, buf.data(),
                           static_cast<u32>(buf.size()), &n, &col);
        out.append(reinterpret_cast<const char*>(buf.data()), n);
        if (rc != VL_ERR_BUFFER_SMALL) break;
    }
    return out;
}

inline std::string Base64(const std::string& d) { return Encode(MimeEncodeBase64, d); }
inline std::string Qp(const std::string& d) { return Encode(MimeEncodeQp, d); }

// Uuencoded lines of data with "begin" and "end" lines, LF breaks.
inline std::string Uu(const std::string& data, const std::string& name)
{
    std::string lines = Encode(MimeEncodeUu, data);
    std::string s = "begin 644 " + name + "\n";
    // Dropping the CRs leaves plain LF line breaks.
    for (char c : lines)
        if (c != '\r') s += c;
    // The line with a lone backquote is the zero-length line that ends uuencoded data.
    return s + "\n`\nend\n";
}

// A BinHex stream (":" ... ":") for a data fork.
inline std::string Hqx(const std::string& name, const std::string& data)
{
    MimeBinHexEncoder st;
    MimeBinHexEncoderBegin(&st, name.c_str(), static_cast<u32>(data.size()), 1);
    std::string out = ":";
    std::vector<u8> buf(10000);
    u32 pos = 0;
    // The data does not change in the loop, so the condition only skips an empty fork; the break
    // ends the loop otherwise.
    while (!data.empty()) {
        u32 n = 0;
        const u32 rc = MimeEncodeBinHex(reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()), &pos,
                                        buf.data(), 10000, &n, &st);
        out.append(reinterpret_cast<const char*>(buf.data()), n);
        if (rc != VL_ERR_BUFFER_SMALL) break;
    }
    // Writes what the encoder state still holds once the fork is done. This too may take several
    // rounds, so it has the same loop, with the state carried over.
    for (;;) {
        u32 n = 0;
        const u32 rc = MimeEncodeBinHexFinish(buf.data(), 10000, &n, &st);
        out.append(reinterpret_cast<const char*>(buf.data()), n);
        if (rc != VL_ERR_BUFFER_SMALL) break;
    }
    return out + ":\n";
}

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/mime_pack_XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (d) path = d;
    }
    ~TempDir()
    {
        // The path stays empty when mkdtemp fails, and then there is nothing to remove.
        if (!path.empty()) {
            const std::string cmd = "rm -rf '" + path + "'";
            if (std::system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path.c_str());
        }
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Replaces an existing file. Binary mode keeps the line breaks as given, which matters for mail
// data.
inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Lists a message file through a fresh unpacker, the file opened read-only.
inline std::vector<Member> ListFile(const std::string& path, bool mapFirst = false)
{
    CFMap map;
    map.Reset(CStr(path.c_str()));
    if (map.Open(false, false, false, true, 0) != 0) {
        // ADD_FAILURE records the failure but does not leave the function, so the empty list is
        // returned explicitly.
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    // With mapFirst the whole file is mapped before the unpacker sees it, so a test can compare
    // both ways of reading the same message.
    if (mapFirst && !map.Map()) ADD_FAILURE() << "cannot map " << path;
    CPackMime p;
    p.Init();
    std::vector<Member> v = ListMap(p, map);
    map.Close();
    return v;
}

// The shell's "command -v" exits with 0 when it finds the tool, so a test can skip itself where an
// outside program is not installed.
inline bool HaveTool(const std::string& tool)
{
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace mimetest
