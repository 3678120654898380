// The MIME codecs against tools we did not write: coreutils base64, Python's
// quopri and binascii, sharutils uuencode/uudecode and macutils binhex/hexbin.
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
#include "vl_errors.h"

namespace {

using Bytes = std::vector<u8>;

// Asks the shell to resolve the name and takes exit status 0 as found. The name goes into the
// command unquoted, so it must be a plain word such as base64.
bool HaveTool(const std::string& tool)
{
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// SetUp leaves the same 305,200 bytes in payload and in r.bin, so a test can check both
// directions: the tool decodes our encoding of payload, and we decode the tool's encoding of
// r.bin.
class MimeCodecPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X, so this has to be a writable array.
        char tmpl[] = "/tmp/mime_peer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // 300 KB of random bytes, 5000 zeros and 200 run markers.
        std::mt19937 g(2024);
        payload.resize(300 * 1000);
        for (auto& b : payload) b = static_cast<u8>(g());
        payload.insert(payload.end(), 5000, 0);
        payload.insert(payload.end(), 200, 0x90);
        Write("r.bin", payload);
    }
    void TearDown() override
    {
        // dir is still empty when mkdtemp failed, because gtest calls TearDown even after a fatal
        // failure in SetUp; there is then no folder to remove.
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }

    std::string Path(const std::string& name) const { return dir + "/" + name; }

    void Write(const std::string& name, const Bytes& b) const
    {
        std::ofstream f(Path(name), std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    void Write(const std::string& name, const std::string& s) const { Write(name, Bytes(s.begin(), s.end())); }

    Bytes Read(const std::string& name) const
    {
        // A missing file reads as empty bytes without an error of its own; it shows up in the
        // comparison that follows.
        std::ifstream f(Path(name), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string s = ss.str();
        return Bytes(s.begin(), s.end());
    }

    // Runs a shell command inside the test folder; answers its exit status.
    int Run(const std::string& cmd) const
    {
        const int rc = std::system(("cd '" + dir + "' && " + cmd).c_str());
        // A shell ended by a signal gives -1 and so cannot pass for status 0. For a pipeline the
        // shell reports the status of the last command.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    std::string dir;
    Bytes payload;
};

typedef u32 (*Encoder)(const u8*, u32, u32*, u8*, u32, u32*, u32*);

// Encodes the way the unpacker's writer does: chunks of 1,048,590 bytes, an
// output buffer of 10000 bytes, the column carried on.
std::string Encode(Encoder e, const Bytes& data, u32* column)
{
    std::string all;
    Bytes out(10000);
    *column = 0;
    // 1,048,590 is a multiple of 3 and of 45, so Base64 groups and uuencode lines stay whole at a
    // chunk's end. The fixture's payload fits into one chunk.
    for (size_t off = 0; off < data.size(); off += 1048590) {
        const u32 len = static_cast<u32>(std::min<size_t>(1048590, data.size() - off));
        u32 pos = 0;
        for (;;) {
            u32 n = 0;
            const u32 rc = e(data.data() + off, len, &pos, out.data(), 10000, &n, column);
            // A full buffer still holds valid output, so it is appended before the code is
            // examined. VL_ERR_BUFFER_SMALL asks for another call with the same pos and column;
            // other codes end the loop, so an error cannot spin.
            all.append(reinterpret_cast<char*>(out.data()), n);
            if (rc != VL_ERR_BUFFER_SMALL) {
                EXPECT_EQ(rc, 0u);
                break;
            }
        }
    }
    return all;
}

typedef bool (*Decoder)(MimeSource*, const u8*, u32, u32, u8*, u32, u32*);

Bytes Decode(Decoder d, const Bytes& text)
{
    MimeMemorySource src(text.data(), static_cast<u32>(text.size()));
    // None of the three codings used here yields more bytes than it has characters, so the text's
    // size is room enough.
    Bytes out(text.size());
    u32 n = 0;
    EXPECT_TRUE(d(&src, nullptr, 0, static_cast<u32>(text.size()), out.data(),
                  static_cast<u32>(out.size()), &n));
    out.resize(n);
    return out;
}

} // namespace

TEST_F(MimeCodecPeer, Base64AgainstCoreutils)
{
    if (!HaveTool("base64")) GTEST_SKIP() << "base64 (coreutils) not installed";
    u32 col = 0;
    // The encoder leaves its last line open, hence the added line end. base64 -d takes LF but
    // rejects CR, so tr removes the CRs first.
    Write("r.b64", Encode(MimeEncodeBase64, payload, &col) + "\r\n");
    ASSERT_EQ(Run("tr -d '\\r' < r.b64 | base64 -d > r.out"), 0);
    EXPECT_TRUE(Read("r.out") == payload) << "base64 -d differs";
    ASSERT_EQ(Run("base64 r.bin > peer.b64"), 0);
    EXPECT_TRUE(Decode(MimeDecodeBase64, Read("peer.b64")) == payload);
}

TEST_F(MimeCodecPeer, QuotedPrintableAgainstPython)
{
    if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
    u32 col = 0;
    Write("r.qp", Encode(MimeEncodeQp, payload, &col));
    ASSERT_EQ(Run("python3 -m quopri -d < r.qp > r.out"), 0);
    EXPECT_TRUE(Read("r.out") == payload) << "quopri -d differs";
    // With istext=False, CR and LF bytes are escaped as data instead of being kept as line ends,
    // which binary input needs.
    ASSERT_EQ(Run("python3 -c \"import sys,binascii; sys.stdout.buffer.write(binascii.b2a_qp("
                  "open('r.bin','rb').read(), istext=False))\" > peer.qp"),
              0);
    EXPECT_TRUE(Decode(MimeDecodeQp, Read("peer.qp")) == payload);
    // Python's text-mode encoder (soft breaks, trailing-space escapes).
    Write("t.txt", std::string("Gr\xfc\xdf" "e = caf\xe9  \nend of line \t\n") + std::string(200, 'x') + "\n");
    ASSERT_EQ(Run("python3 -m quopri < t.txt > t.qp"), 0);
    EXPECT_TRUE(Decode(MimeDecodeQp, Read("t.qp")) == Read("t.txt"));
}

TEST_F(MimeCodecPeer, UuencodeAgainstSharutils)
{
    if (!HaveTool("uudecode") || !HaveTool("uuencode")) GTEST_SKIP() << "sharutils not installed";
    u8 buf[300];
    u32 col = 0;
    std::string text(reinterpret_cast<char*>(buf), MimeBuildUuBegin("r.bin", buf, sizeof buf));
    text += Encode(MimeEncodeUu, payload, &col);
    // The column tells the builder whether the last data line is still open and needs a line end
    // before the closing lines.
    text.append(reinterpret_cast<char*>(buf), MimeBuildUuEnd(col, buf, sizeof buf));
    Write("r.uu", text);
    // Without -o the tool would write to the name in the begin line, r.bin, which uuencode reads
    // below.
    ASSERT_EQ(Run("uudecode -o r.out r.uu"), 0);
    EXPECT_TRUE(Read("r.out") == payload) << "uudecode differs";
    ASSERT_EQ(Run("uuencode r.bin r.bin > peer.uu"), 0);
    EXPECT_TRUE(Decode(MimeDecodeUu, Read("peer.uu")) == payload);
}

TEST_F(MimeCodecPeer, BinHexAgainstMacutils)
{
    if (!HaveTool("binhex") || !HaveTool("hexbin")) GTEST_SKIP() << "macutils not installed";
    // macutils' BinHex (with run-length coding) decodes to the payload.
    ASSERT_EQ(Run("binhex -d r.bin > m.hqx"), 0);
    const Bytes m = Read("m.hqx");
    // The spare 1000 bytes let surplus output show as a difference; an exact capacity would cut it
    // off unseen.
    Bytes out(payload.size() + 1000);
    u32 n = 0;
    MimeBinHexInfo info;
    ASSERT_TRUE(MimeDecodeBinHex(nullptr, m.data(), 0, static_cast<u32>(m.size()), out.data(),
                                 static_cast<u32>(out.size()), &n, true, &info));
    out.resize(n);
    EXPECT_TRUE(out == payload) << "decoded " << n << " bytes";
    EXPECT_TRUE(info.headerCrcOk && info.dataCrcOk && info.rsrcCrcOk);
    EXPECT_EQ(info.dataLength, payload.size());
    // The runs were coded: the text is far shorter than without run-length coding.
    ASSERT_EQ(Run("binhex -R -d r.bin > norle.hqx"), 0);
    // The 5000 zeros alone need 20 runs of up to 255, about 60 stream bytes instead of 5000. At
    // four characters for three bytes that saves nearly 6600 characters, so a margin of 5000
    // holds.
    EXPECT_LT(m.size() + 5000, Read("norle.hqx").size());

    // Our encoder's output passes hexbin, which checks every CRC.
    MimeBinHexEncoder st;
    ASSERT_EQ(MimeBinHexEncoderBegin(&st, "r.bin", static_cast<u32>(payload.size()), 1), 0u);
    std::string text = "(This file must be converted with BinHex 4.0)\r\n\r\n:";
    Bytes buf(10000);
    for (size_t off = 0; off < payload.size(); off += 1048590) {
        const u32 len = static_cast<u32>(std::min<size_t>(1048590, payload.size() - off));
        u32 pos = 0;
        for (;;) {
            u32 k = 0;
            const u32 rc = MimeEncodeBinHex(payload.data() + off, len, &pos, buf.data(), 10000, &k, &st);
            text.append(reinterpret_cast<char*>(buf.data()), k);
            if (rc != VL_ERR_BUFFER_SMALL) {
                ASSERT_EQ(rc, 0u);
                break;
            }
        }
    }
    // Finishing takes no input but can fill the buffer too, so it is repeated on the same state
    // like the calls above.
    for (;;) {
        u32 k = 0;
        const u32 rc = MimeEncodeBinHexFinish(buf.data(), 10000, &k, &st);
        text.append(reinterpret_cast<char*>(buf.data()), k);
        if (rc != VL_ERR_BUFFER_SMALL) {
            ASSERT_EQ(rc, 0u);
            break;
        }
    }
    text += ":\r\n";
    // hexbin reads Unix line ends.
    std::string lf;
    for (char c : text)
        if (c != '\r') lf += c;
    Write("o.hqx", lf);
    // The old output is removed first so that a stale file cannot pass. hexbin names its output
    // after the name in the header, r.bin, and its messages are kept for the check below.
    ASSERT_EQ(Run("rm -f r.bin.data && hexbin -d o.hqx 2> hexbin.err"), 0);
    EXPECT_TRUE(Read("r.bin.data") == payload) << "hexbin output differs";
    Bytes err = Read("hexbin.err");
    EXPECT_TRUE(err.empty()) << std::string(err.begin(), err.end());
}

TEST_F(MimeCodecPeer, BinHexCrcMatchesPython)
{
    if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
    ASSERT_EQ(Run("python3 -c \"import binascii; print(binascii.crc_hqx(open('r.bin','rb').read(), 0))\" > crc.txt"), 0);
    const Bytes t = Read("crc.txt");
    // strtoul stops at the newline that print adds.
    const u32 peer = static_cast<u32>(std::strtoul(std::string(t.begin(), t.end()).c_str(), nullptr, 10));
    EXPECT_EQ(MimeCrc16(payload.data(), static_cast<u32>(payload.size())), peer);
}
