// memberop: removes and replaces members of a mail in place through the MIME
// unpacker (CPackMime's DeleteInMap and AddFile), for checks against outside
// decoders.
//
//   memberop list FILE
//   memberop delete FILE NAME
//   memberop replace FILE NAME SOURCE
//   memberop --packer N delete FILE NAME
//   memberop --packer N add FILE NAME SOURCE
//   memberop delete --any FILE NAME
//
// list prints one line per member the unpacker announces:
//   member <n> <code> <partStart> <rangeEnd> <dataStart> <dataLength> <encoding> <size> <sha256|-> <name>
// (the range is what a removal takes out; names escaped as \xNN outside
// 0x21-0x7E). delete removes every part of that name; replace removes them
// and writes SOURCE in the first one's place, in its own encoding and behind
// its own header lines. Both print "ok" or the unpacker's code.
//
// With --packer, the unpacker of bit N does the work: delete is its
// DeleteInMap on FILE opened for writing, add its AddFile. delete --any
// asks the unpacker set which unpacker takes FILE (FindPacker, every bit)
// and calls its DeleteByPath. A file size limit shows as a failing write
// (SIGXFSZ is ignored), so a refused removal can be checked.
//
// Exit codes: 0; 1 when the unpacker refuses; 2 on usage or I/O errors.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "os_sync.h"
#include "pack_mime.h"
#include "vl_errors.h"

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: memberop list FILE\n"
            "       memberop delete FILE NAME\n"
            "       memberop replace FILE NAME SOURCE\n"
            "       memberop --packer N delete FILE NAME\n"
            "       memberop --packer N add FILE NAME SOURCE\n"
            "       memberop delete --any FILE NAME\n");
    return 2;
}

std::string Escape(const std::string& s)
{
    std::string r;
    char hex[5];
    for (unsigned char c : s) {
        if (c < 0x21 || c > 0x7E || c == '\\') {
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            r += hex;
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}

// SHA-256 (FIPS 180-4), so that members can be compared with Python's
// hashlib without writing them out.
class Sha256 {
public:
    void Update(const u8* p, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            m_block[m_used++] = p[i];
            if (m_used == 64) {
                Compress();
                m_used = 0;
            }
        }
        m_bits += static_cast<unsigned long long>(n) * 8;
    }
    std::string Hex()
    {
        const unsigned long long bits = m_bits;
        const u8 one = 0x80, zero = 0;
        Update(&one, 1);
        while (m_used != 56) Update(&zero, 1);
        u8 len[8];
        for (int i = 0; i < 8; ++i) len[i] = static_cast<u8>(bits >> (56 - 8 * i));
        Update(len, 8);
        std::string out;
        char b[9];
        for (u32 v : m_h) {
            snprintf(b, sizeof(b), "%08x", v);
            out += b;
        }
        return out;
    }

private:
    static u32 Rotr(u32 x, u32 n) { return (x >> n) | (x << (32 - n)); }
    void Compress()
    {
        static const u32 k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        u32 w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (u32(m_block[4 * i]) << 24) | (u32(m_block[4 * i + 1]) << 16) | (u32(m_block[4 * i + 2]) << 8) |
                   m_block[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            const u32 s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const u32 s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        u32 a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4], f = m_h[5], g = m_h[6], h = m_h[7];
        for (int i = 0; i < 64; ++i) {
            const u32 t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const u32 t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        m_h[0] += a;
        m_h[1] += b;
        m_h[2] += c;
        m_h[3] += d;
        m_h[4] += e;
        m_h[5] += f;
        m_h[6] += g;
        m_h[7] += h;
    }

    u32 m_h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    u8 m_block[64] = {};
    u32 m_used = 0;
    unsigned long long m_bits = 0;
};

int List(const char* path)
{
    CFMap file;
    file.Reset(CStr(path));
    if (file.Open(false, false, false, true, 0) != 0) {
        fprintf(stderr, "memberop: cannot open %s\n", path);
        return 2;
    }
    CPackMime mime;
    mime.Init();
    if (mime.Identify(file) != 0) {
        printf("not a message\n");
        file.Close();
        return 1;
    }
    void* context = nullptr;
    VlErrorCode rc = mime.Open(file, &context);
    if (rc != 0) {
        printf("open %u\n", rc);
        file.Close();
        return 1;
    }
    CContextMime* ctx = static_cast<CContextMime*>(context);
    // A listing that does not end is a fault of its own; stop well past any
    // real mail.
    for (u32 n = 1; n < 1000000; ++n) {
        CStr name;
        CStr second;
        u32 size = 0;
        rc = mime.Next(context, name, second, &size);
        if (rc != 0 && rc != VL_ERR_UNMONITORABLE) break;
        const MimeMember& m = ctx->Current();
        std::string digest = "-";
        if (rc == 0) {
            std::vector<u8> buffer;
            try {
                buffer.resize(size ? size : 1);
            } catch (const std::bad_alloc&) {
                fprintf(stderr, "memberop: no memory for member %u\n", n);
                break;
            }
            u32 written = size;
            if (mime.Extract(context, buffer.data(), &written) == 0) {
                Sha256 h;
                h.Update(buffer.data(), written);
                digest = h.Hex();
            }
        }
        printf("member %u %u %u %u %u %u %u %u %s %s\n", n, rc, m.partStart, m.rangeEnd, m.dataStart, m.dataLength,
               m.encoding, size, digest.c_str(), Escape(name.Std()).c_str());
        if (rc != 0) break;
    }
    mime.Close(context);
    mime.Done();
    file.Close();
    return 0;
}

int Change(const char* path, const char* name, const char* source)
{
    CPackMime mime;
    mime.Init();
    CFMap file;
    file.Reset(CStr(path));
    if (file.Open(true, false, true, true, 0) != 0) {
        fprintf(stderr, "memberop: cannot open %s for writing\n", path);
        return 2;
    }
    VlErrorCode rc = mime.DeleteInMap(file, name);
    file.Close();
    if (rc != 0) {
        printf("delete %u\n", rc);
        return 1;
    }
    if (source) {
        rc = mime.AddFile(path, name, source);
        if (rc != 0) {
            printf("add %u\n", rc);
            return 1;
        }
    }
    mime.Done();
    printf("ok\n");
    return 0;
}

// delete or add through the unpacker of one bit.
int PackerOp(u32 bit, const std::string& op, const char* path, const char* name, const char* source)
{
    CCommonPacker* packer = CAllPackers::CreatePacker(bit);
    if (!packer) {
        fprintf(stderr, "memberop: no unpacker for bit %u\n", bit);
        return 2;
    }
    VlErrorCode rc;
    if (op == "delete") {
        CFMap file;
        file.Reset(CStr(path));
        if (file.Open(true, false, true, true, 0) != 0) {
            fprintf(stderr, "memberop: cannot open %s for writing\n", path);
            delete packer;
            return 2;
        }
        rc = packer->DeleteInMap(file, name);
        file.Close();
    } else {
        rc = packer->AddFile(path, name, source);
    }
    delete packer;
    if (rc != 0) {
        printf("%s %u\n", op.c_str(), rc);
        return 1;
    }
    printf("ok\n");
    return 0;
}

// delete --any: the unpacker the set finds for FILE removes NAME by path.
int DeleteAny(const char* path, const char* name)
{
    u32 mask = 0xFFFFF;
    CAllPackers set(&mask, nullptr, nullptr);
    u32 index = 0;
    bool found;
    {
        CFMap file;
        file.Reset(CStr(path));
        if (file.Open(false, false, true, true, 0) != 0) {
            fprintf(stderr, "memberop: cannot open %s\n", path);
            return 2;
        }
        found = set.FindPacker(file, &index);
        file.Close();
    }
    if (!found) {
        printf("delete none\n");
        return 1;
    }
    const VlErrorCode rc = set.GetPacker(index)->DeleteByPath(path, name);
    if (rc != 0) {
        printf("delete %u\n", rc);
        return 1;
    }
    printf("ok\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGXFSZ, SIG_IGN);
    if (argc >= 3 && std::string(argv[1]) == "--packer") {
        char* end = nullptr;
        const unsigned long bit = strtoul(argv[2], &end, 0);
        if (!end || *end != '\0' || end == argv[2] || bit >= PACKER_SLOTS) return Usage();
        const std::string op = argc > 3 ? argv[3] : "";
        int status;
        OsLayerAttach(1);
        if (op == "delete" && argc == 6)
            status = PackerOp(static_cast<u32>(bit), op, argv[4], argv[5], nullptr);
        else if (op == "add" && argc == 7)
            status = PackerOp(static_cast<u32>(bit), op, argv[4], argv[5], argv[6]);
        else
            status = Usage();
        fflush(stdout);
        OsLayerAttach(0);
        return status;
    }
    if (argc < 3) return Usage();
    const std::string op = argv[1];
    int status;
    OsLayerAttach(1);
    if (op == "delete" && argc == 5 && std::string(argv[2]) == "--any") {
        status = DeleteAny(argv[3], argv[4]);
    } else if (op == "list" && argc == 3) {
        status = List(argv[2]);
    } else if (op == "delete" && argc == 4) {
        status = Change(argv[2], argv[3], nullptr);
    } else if (op == "replace" && argc == 5) {
        status = Change(argv[2], argv[3], argv[4]);
    } else {
        status = Usage();
    }
    fflush(stdout);
    OsLayerAttach(0);
    return status;
}
