// unpack_dump: lists and extracts any object through the engine's unpacker
// set, one line per member, for tests and peer comparisons.
//
//   unpack_dump [--mask N] [--max-member N] [--depth N] [--out DIR] [--mapped] FILE...
//
// Output, per object:
//   object <path>
//   packer <index> | packer none
//   open <code>                                  (only when Open fails)
//   member <n> <code> <size> <crc32|-> <name>    (one per announced member)
//   end <code>                                   (the answer that ended the listing)
// Names and paths are escaped: bytes outside 0x21-0x7E and the backslash are
// written as \xNN. A member is extracted when Next announced it (code 0); the
// line then carries Extract's code, the bytes written and their CRC-32. With
// --out, the bytes of member n go to DIR/<n>.bin (nested members:
// DIR/<n>.<m>.bin). With --depth above 1, extracted members are listed in
// turn, their names joined to their container's by "/".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "os_sync.h"
#include "pack_zip.h"
#include "packer.h"
#include "scan_info.h"
#include "vl_checksum.h"

namespace {

struct Options {
    u32 mask = 0xFFFFF;
    u32 depth = 1;
    bool mapped = false;
    std::string out;
};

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

bool WriteBytes(const std::string& path, const u8* data, u32 size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

u64 ParseNumber(const char* text, bool* ok)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    *ok = errno == 0 && end != text && *end == '\0';
    return v;
}

void List(CAllPackers& set, CFMap& object, const std::string& label, const std::string& tag, u32 level,
          const Options& opt)
{
    u32 index = 0;
    if (!set.FindPacker(object, &index)) {
        if (level == 1)
            printf("packer none\n");
        return;
    }
    if (level == 1)
        printf("packer %u\n", index);
    void* context = nullptr;
    VlErrorCode rc = set.Open(object, index, &context);
    if (rc != 0) {
        printf("open %u%s%s\n", rc, level > 1 ? " " : "", level > 1 ? Escape(label).c_str() : "");
        return;
    }
    u32 n = 0;
    for (;;) {
        CStr name;
        CStr second;
        u32 size = 0;
        rc = set.Next(index, context, name, second, &size);
        // As the scan driver: the listing goes on after a member that cannot
        // be monitored or is damaged.
        if (rc != 0 && rc != VL_ERR_UNMONITORABLE && rc != VL_ERR_METHOD_SKIPPED && rc != VL_ERR_ZIP_DATA)
            break;
        ++n;
        const std::string path = label.empty() ? name.Std() : label + "/" + name.Std();
        const std::string memberTag = tag.empty() ? std::to_string(n) : tag + "." + std::to_string(n);
        if (rc != 0) {
            printf("member %s %u 0 - %s\n", memberTag.c_str(), rc, Escape(path).c_str());
            continue;
        }
        u8* buffer = new (std::nothrow) u8[size ? size : 1]();
        if (!buffer) {
            printf("member %s %u %u - %s\n", memberTag.c_str(), VL_ERR_NO_MEMORY, size, Escape(path).c_str());
            continue;
        }
        u32 written = size;
        VlErrorCode xrc = set.Extract(index, context, buffer, &written);
        if (xrc == 0) {
            printf("member %s 0 %u %08x %s\n", memberTag.c_str(), written,
                   ChecksumCrc32(buffer, written, CRC32_MODE_STANDARD), Escape(path).c_str());
            if (!opt.out.empty() && !WriteBytes(opt.out + "/" + memberTag + ".bin", buffer, written))
                fprintf(stderr, "unpack_dump: cannot write %s/%s.bin\n", opt.out.c_str(), memberTag.c_str());
            if (level < opt.depth) {
                CFMap inner;
                inner.AttachBuffer(buffer, written);
                List(set, inner, path, memberTag, level + 1, opt);
                inner.Close();
            }
        } else {
            printf("member %s %u %u - %s\n", memberTag.c_str(), xrc, size, Escape(path).c_str());
        }
        delete[] buffer;
    }
    set.Close(index, context);
    if (level == 1)
        printf("end %u\n", rc);
}

int Usage()
{
    fprintf(stderr, "usage: unpack_dump [--mask N] [--max-member N] [--depth N] [--out DIR] [--mapped] FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--mapped") {
            opt.mapped = true;
            continue;
        }
        if (i + 1 >= argc)
            return Usage();
        const char* value = argv[++i];
        bool ok = true;
        if (arg == "--mask") {
            opt.mask = static_cast<u32>(ParseNumber(value, &ok));
        } else if (arg == "--max-member") {
            const u32 cap = static_cast<u32>(ParseNumber(value, &ok));
            ZipSetMaxMemberSize(cap);
            // The decoders of one-member streams stop at the scan's member limit.
            ScanLimits limits = ScanLimitsGet();
            limits.maxMemberBytes = cap;
            ScanLimitsSet(limits);
        } else if (arg == "--depth") {
            opt.depth = static_cast<u32>(ParseNumber(value, &ok));
            ok = ok && opt.depth >= 1;
        } else if (arg == "--out") {
            opt.out = value;
        } else {
            return Usage();
        }
        if (!ok)
            return Usage();
    }
    if (i >= argc)
        return Usage();

    OsLayerAttach(1);
    u32 mask = opt.mask;
    CAllPackers* set = new (std::nothrow) CAllPackers(&mask, nullptr, nullptr);
    if (!set) {
        fprintf(stderr, "unpack_dump: no memory\n");
        return 1;
    }
    int status = 0;
    for (; i < argc; ++i) {
        printf("object %s\n", Escape(argv[i]).c_str());
        CFMap object;
        object.Reset(CStr(argv[i]));
        int rc = object.Open(false, false, false, true, 0);
        if (rc != 0) {
            printf("open %d\n", rc);
            status = 1;
            continue;
        }
        if (opt.mapped && !object.Map()) {
            printf("map %u\n", object.GetLastError());
            status = 1;
            continue;
        }
        List(*set, object, "", "", 1, opt);
        fflush(stdout);
        object.Close();
    }
    delete set;
    OsLayerAttach(0);
    return status;
}
