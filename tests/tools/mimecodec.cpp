// mimecodec: the engine's MIME content codings as a command-line filter, so
// that their output can be fed to outside decoders and theirs to ours.
//
//   mimecodec encode base64|qp|uu|binhex [--name N] [--crlf] FILE
//   mimecodec decode base64|qp|uu|binhex FILE
//
// The result goes to standard output. The encoders break lines with CR LF,
// as mail carries them; encode writes those breaks as LF, as the Unix tools
// that read its output expect (base64 -d refuses a CR), unless --crlf is
// given. Quoted-printable keeps CR LF always: there a CR LF of the data is
// written as itself (a hard line break), so changing it would change the
// data. encode uu writes a whole uuencoded
// file ("begin 644 N" ... "end"); encode binhex a whole BinHex 4.0 file
// (banner line, ':', the stream with its file header and CRCs, ':'). N is
// the name put in the begin line or the BinHex header (default: FILE's base
// name). decode uu reads from the first "begin" line (or the start) to the
// following "end" line; decode binhex delivers the data fork.
//
// Exit codes: 0; 1 when the input is bad (a BinHex CRC that does not hold,
// a BinHex stream without a whole header), 2 on usage or I/O errors.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mime_codec.h"
#include "vl_errors.h"

namespace {

// Encoder output per call (well above every margin).
constexpr size_t kOutput = 65536;

int Usage()
{
    fprintf(stderr,
            "usage: mimecodec encode base64|qp|uu|binhex [--name N] [--crlf] FILE\n"
            "       mimecodec decode base64|qp|uu|binhex FILE\n");
    return 2;
}

bool ReadWhole(const char* path, std::vector<u8>* data)
{
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    u8 buf[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        data->insert(data->end(), buf, buf + n);
        if (data->size() > 0xFFFFFFF0u) {
            ok = false; // the codecs take 32-bit lengths
            break;
        }
    }
    ok = ok && !ferror(f);
    fclose(f);
    return ok;
}

bool g_lf = false; // write CR LF as LF

bool Put(const u8* p, size_t n)
{
    if (!g_lf) return n == 0 || fwrite(p, 1, n, stdout) == n;
    // The encoders write a break's CR and LF in one call, so a CR LF pair
    // never straddles two outputs.
    size_t from = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (p[i] == '\r' && p[i + 1] == '\n') {
            if (fwrite(p + from, 1, i - from, stdout) != i - from) return false;
            from = i + 1;
        }
    }
    return from == n || fwrite(p + from, 1, n - from, stdout) == n - from;
}

bool PutText(const char* s)
{
    return Put(reinterpret_cast<const u8*>(s), strlen(s));
}

std::string BaseName(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

using LineEncoder = u32 (*)(const u8*, u32, u32*, u8*, u32, u32*, u32*);

// Runs a resumable encoder over the input; *column is left where the last
// line ended.
bool EncodeLines(LineEncoder enc, const std::vector<u8>& in, u32* column)
{
    std::vector<u8> out(kOutput);
    u32 pos = 0;
    while (pos < in.size()) {
        u32 len = 0;
        const u32 rc = enc(in.data(), static_cast<u32>(in.size()), &pos, out.data(),
                           static_cast<u32>(out.size()), &len, column);
        if (rc != 0 && rc != VL_ERR_BUFFER_SMALL) {
            fprintf(stderr, "mimecodec: encoder answered %u\n", rc);
            return false;
        }
        if (!Put(out.data(), len)) return false;
    }
    return true;
}

int Encode(const std::string& codec, const std::string& name, const std::vector<u8>& in)
{
    u32 column = 0;
    bool ok = true;
    if (codec == "base64" || codec == "qp") {
        ok = EncodeLines(codec == "base64" ? MimeEncodeBase64 : MimeEncodeQp, in, &column);
        // The encoders leave the last line open. A quoted-printable line
        // break is data, so that one ends with a soft break.
        if (ok && column) ok = PutText(codec == "qp" ? "=\r\n" : "\r\n");
    } else if (codec == "uu") {
        u8 line[512];
        const u32 n = MimeBuildUuBegin(name.c_str(), line, sizeof(line));
        ok = n != 0 && Put(line, n) && EncodeLines(MimeEncodeUu, in, &column);
        const u32 e = MimeBuildUuEnd(column, line, sizeof(line));
        ok = ok && e != 0 && Put(line, e);
    } else if (codec == "binhex") {
        MimeBinHexEncoder state;
        if (MimeBinHexEncoderBegin(&state, name.c_str(), static_cast<u32>(in.size()), 1) != 0) {
            fprintf(stderr, "mimecodec: cannot start the BinHex stream\n");
            return 2;
        }
        ok = PutText("(This file must be converted with BinHex 4.0)\r\n:");
        std::vector<u8> out(kOutput);
        u32 pos = 0;
        while (ok && pos < in.size()) {
            u32 len = 0;
            const u32 rc = MimeEncodeBinHex(in.data(), static_cast<u32>(in.size()), &pos, out.data(),
                                            static_cast<u32>(out.size()), &len, &state);
            if (rc != 0 && rc != VL_ERR_BUFFER_SMALL) {
                fprintf(stderr, "mimecodec: BinHex encoder answered %u\n", rc);
                return 2;
            }
            ok = Put(out.data(), len);
        }
        for (;;) {
            if (!ok) break;
            u32 len = 0;
            const u32 rc = MimeEncodeBinHexFinish(out.data(), static_cast<u32>(out.size()), &len, &state);
            if (rc != 0 && rc != VL_ERR_BUFFER_SMALL) {
                fprintf(stderr, "mimecodec: BinHex finish answered %u\n", rc);
                return 2;
            }
            ok = Put(out.data(), len);
            if (rc == 0) break;
        }
        ok = ok && PutText(":\r\n");
    } else {
        return Usage();
    }
    if (!ok || fflush(stdout) != 0) {
        fprintf(stderr, "mimecodec: cannot write the output\n");
        return 2;
    }
    return 0;
}

bool LineStartsWith(const std::vector<u8>& d, size_t at, const char* word)
{
    const size_t n = strlen(word);
    return at + n <= d.size() && memcmp(d.data() + at, word, n) == 0;
}

// [*from, *to) of a uuencoded file: after its "begin" line, before its "end"
// line; the whole input when there is no begin line.
void UuRange(const std::vector<u8>& d, u32* from, u32* to)
{
    *from = 0;
    *to = static_cast<u32>(d.size());
    size_t at = 0;
    bool begun = false;
    while (at < d.size()) {
        size_t eol = at;
        while (eol < d.size() && d[eol] != '\n') ++eol;
        const size_t next = eol < d.size() ? eol + 1 : eol;
        if (!begun && LineStartsWith(d, at, "begin ")) {
            begun = true;
            *from = static_cast<u32>(next);
        } else if (begun && LineStartsWith(d, at, "end") &&
                   (at + 3 == eol || d[at + 3] == '\r' || d[at + 3] == ' ')) {
            *to = static_cast<u32>(at);
            return;
        }
        at = next;
    }
}

int Decode(const std::string& codec, const std::vector<u8>& in)
{
    const u32 n = static_cast<u32>(in.size());
    std::vector<u8> out;
    u32 written = 0;
    bool ok = true;
    int status = 0;
    try {
        if (codec == "base64") {
            out.resize(n / 4 * 3 + 3);
            ok = MimeDecodeBase64(nullptr, in.data(), 0, n, out.data(), static_cast<u32>(out.size()), &written);
        } else if (codec == "qp") {
            out.resize(n + 1);
            ok = MimeDecodeQp(nullptr, in.data(), 0, n, out.data(), static_cast<u32>(out.size()), &written);
        } else if (codec == "uu") {
            u32 from = 0, to = 0;
            UuRange(in, &from, &to);
            out.resize(to - from + 1);
            ok = MimeDecodeUu(nullptr, in.data() + from, 0, to - from, out.data(), static_cast<u32>(out.size()),
                              &written);
        } else if (codec == "binhex") {
            MimeBinHexInfo info;
            if (!MimeReadBinHexHeader(nullptr, in.data(), 0, n, &info)) {
                fprintf(stderr, "mimecodec: no whole BinHex header\n");
                return 1;
            }
            // Run-length coding lets a stream expand far beyond its text, so
            // the header's length sizes the output.
            out.resize(static_cast<size_t>(info.dataLength) + 1);
            ok = MimeDecodeBinHex(nullptr, in.data(), 0, n, out.data(), static_cast<u32>(out.size()), &written,
                                  true, &info);
            if (!ok || !info.headerCrcOk || !info.dataComplete || !info.dataCrcOk) {
                fprintf(stderr, "mimecodec: BinHex stream damaged (header CRC %s, data %s, data CRC %s)\n",
                        info.headerCrcOk ? "ok" : "bad", info.dataComplete ? "whole" : "cut",
                        info.dataCrcOk ? "ok" : "bad");
                status = 1;
                ok = true;
            }
        } else {
            return Usage();
        }
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "mimecodec: no memory\n");
        return 2;
    }
    if (!ok) {
        fprintf(stderr, "mimecodec: decoding failed\n");
        return 1;
    }
    if (!Put(out.data(), written) || fflush(stdout) != 0) {
        fprintf(stderr, "mimecodec: cannot write the output\n");
        return 2;
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return Usage();
    const std::string mode = argv[1];
    const std::string codec = argv[2];
    std::string name;
    bool haveName = false;
    int i = 3;
    bool crlf = false;
    while (mode == "encode" && i < argc && strncmp(argv[i], "--", 2) == 0) {
        if (strcmp(argv[i], "--crlf") == 0) {
            crlf = true;
            ++i;
        } else if (strcmp(argv[i], "--name") == 0 && i + 2 < argc) {
            name = argv[i + 1];
            haveName = true;
            i += 2;
        } else {
            return Usage();
        }
    }
    g_lf = mode == "encode" && !crlf && codec != "qp";
    if (i + 1 != argc) return Usage();
    const char* path = argv[i];
    if (codec != "base64" && codec != "qp" && codec != "uu" && codec != "binhex") return Usage();
    std::vector<u8> data;
    if (!ReadWhole(path, &data)) {
        fprintf(stderr, "mimecodec: cannot read %s\n", path);
        return 2;
    }
    if (mode == "encode") {
        if (!haveName) name = BaseName(path);
        return Encode(codec, name, data);
    }
    if (mode == "decode") return Decode(codec, data);
    return Usage();
}
