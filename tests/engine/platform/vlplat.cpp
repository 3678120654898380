// vlplat: a test probe that runs single platform-layer operations from the
// shell, so that the layer can be checked against system tools.
//
//   vlplat crc32 MODE FILE      CRC-32 of the file in the given mode (%08x)
//   vlplat crc16 FILE           CRC-16/ARC of the file (%04x)
//   vlplat base64 enc FILE      base64 text of the file, no line breaks
//   vlplat find DIR [PATTERN]   one entry name per line, in stream order
//   vlplat open PATH ACCESS     OsOpenFile with the access code, then close
//   vlplat size PATH            OsGetFileSizeByName (all ones when unknown)
//   vlplat mktemp [--number N]  MakeTempFile with mode 0600; prints the name
//   vlplat copy SOURCE TARGET   OsCopyFile
//   vlplat mkdir PATH [MODE]    OsMakeDirectory (octal mode, default 0777)
//   vlplat log LEVEL TEXT [HEX] Logger::Write (more in vlplat_periph.cpp)
//   vlplat serve [--addr A] [--max N] [--echo]
//                               a request server; prints the bound port
//   vlplat send PORT TEXT       SendRequest to 127.0.0.1
//
// A failing operation prints its code on stderr and exits with it (1 when
// the code does not fit an exit status).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "os_file.h"
#include "vl_base64.h"
#include "vl_checksum.h"
#include "vl_path.h"

namespace {

int Fail(const char* what, int code) {
    fprintf(stderr, "vlplat: %s: code %d\n", what, code);
    return code > 0 && code < 256 ? code : 1;
}

int Usage() {
    fprintf(stderr,
            "usage: vlplat crc32 MODE F | crc16 F | base64 enc F | find D [PAT] | open P ACCESS |\n"
            "              size P | mktemp [--number N] | copy S T | mkdir P [MODE]\n");
    return 2;
}

bool ParseU32(const char* text, int base, u32* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, base);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *out = static_cast<u32>(v);
    return true;
}

// Feeds the file to fn in pieces through the layer's own reads.
template <typename Fn>
int ForEachChunk(const char* path, Fn fn) {
    OsFileHandle fd;
    int code = OsOpenFile(path, OS_ACCESS_READ, &fd);
    if (code != 0) return code;
    std::vector<u8> buffer(1 << 16);
    for (;;) {
        u32 got = 0;
        code = OsReadFile(fd, buffer.data(), static_cast<u32>(buffer.size()), &got);
        if (got != 0) fn(buffer.data(), got);
        if (code == OS_ERR_SHORT_READ && got == 0) {
            code = 0;
            break;
        }
        if (code != 0 && code != OS_ERR_SHORT_READ) break;
    }
    OsCloseFile(fd);
    return code;
}

int CmdCrc32(const char* modeText, const char* path) {
    u32 mode;
    if (!ParseU32(modeText, 10, &mode)) return Usage();
    u32 crc = Crc32Init(mode);
    int code = ForEachChunk(path, [&](const u8* p, u32 n) { crc = Crc32Update(p, n, crc); });
    if (code != 0) return Fail("crc32", code);
    printf("%08x\n", Crc32Final(crc, mode));
    return 0;
}

int CmdCrc16(const char* path) {
    u16 crc = 0;
    int code = ForEachChunk(path, [&](const u8* p, u32 n) { crc = Crc16Update(p, n, crc); });
    if (code != 0) return Fail("crc16", code);
    printf("%04x\n", crc);
    return 0;
}

int CmdBase64Encode(const char* path) {
    std::vector<u8> data;
    int code = ForEachChunk(path, [&](const u8* p, u32 n) { data.insert(data.end(), p, p + n); });
    if (code != 0) return Fail("base64", code);
    const u64 textLen = (static_cast<u64>(data.size()) + 2) / 3 * 4;
    if (textLen >= 0xFFFFFFFFull) return Fail("base64", 22);
    std::vector<char> text(static_cast<size_t>(textLen) + 1);
    u32 size = static_cast<u32>(text.size());
    code = Base64Encode(data.data(), static_cast<u32>(data.size()), text.data(), &size);
    if (code != 0) return Fail("base64", code);
    fwrite(text.data(), 1, size, stdout);
    putchar('\n');
    return 0;
}

int CmdFind(const char* dir, const char* pattern) {
    OsFindHandle handle;
    OsFindData data;
    int code = OsFindFirst(dir, pattern, &handle, &data);
    if (code != 0) return Fail("find", code);
    do {
        printf("%s\n", data.name);
    } while ((code = OsFindNext(handle, &data)) == 0);
    OsFindClose(handle);
    return code == OS_ERR_NO_MORE ? 0 : Fail("find", code);
}

int CmdOpen(const char* path, const char* accessText) {
    u32 access;
    if (!ParseU32(accessText, 0, &access)) return Usage();
    OsFileHandle fd;
    int code = OsOpenFile(path, access, &fd);
    if (code != 0) return Fail("open", code);
    OsCloseFile(fd);
    return 0;
}

int CmdSize(const char* path) {
    printf("%llu\n", static_cast<unsigned long long>(OsGetFileSizeByName(path)));
    return 0;
}

int CmdMkTemp(int argc, char** argv) {
    u32 number = 0;
    if (argc == 2 && strcmp(argv[0], "--number") == 0) {
        if (!ParseU32(argv[1], 10, &number)) return Usage();
    } else if (argc != 0) {
        return Usage();
    }
    CStr name;
    int code = MakeTempFile(name, &number, 0600, nullptr);
    if (code != 0) return Fail("mktemp", code);
    printf("%s\n", name.GetText());
    return 0;
}

int CmdCopy(const char* source, const char* target) {
    int code = OsCopyFile(source, target);
    return code != 0 ? Fail("copy", code) : 0;
}

int CmdMkdir(const char* path, const char* modeText) {
    u32 mode = OS_DIR_MODE;
    if (modeText != nullptr && !ParseU32(modeText, 8, &mode)) return Usage();
    int code = OsMakeDirectory(path, mode);
    return code != 0 ? Fail("mkdir", code) : 0;
}

}  // namespace

// Sub-commands of the shared-memory, named-event and file-object probes
// (vlplat_ipc.cpp); true when argv named one of them.
bool VlplatIpcCommand(int argc, char** argv, int* rc);
// Sub-commands of the log writer and the request service (vlplat_periph.cpp).
bool VlplatPeriphCommand(int argc, char** argv, int* rc);

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string cmd = argv[1];
    int rc;
    if (cmd == "crc32" && argc == 4) rc = CmdCrc32(argv[2], argv[3]);
    else if (cmd == "crc16" && argc == 3) rc = CmdCrc16(argv[2]);
    else if (cmd == "base64" && argc == 4 && strcmp(argv[2], "enc") == 0) rc = CmdBase64Encode(argv[3]);
    else if (cmd == "find" && (argc == 3 || argc == 4)) rc = CmdFind(argv[2], argc == 4 ? argv[3] : nullptr);
    else if (cmd == "open" && argc == 4) rc = CmdOpen(argv[2], argv[3]);
    else if (cmd == "size" && argc == 3) rc = CmdSize(argv[2]);
    else if (cmd == "mktemp") rc = CmdMkTemp(argc - 2, argv + 2);
    else if (cmd == "copy" && argc == 4) rc = CmdCopy(argv[2], argv[3]);
    else if (cmd == "mkdir" && (argc == 3 || argc == 4)) rc = CmdMkdir(argv[2], argc == 4 ? argv[3] : nullptr);
    else if (VlplatIpcCommand(argc, argv, &rc)) {}
    else if (VlplatPeriphCommand(argc, argv, &rc)) {}
    else rc = Usage();
    fflush(stdout);
    return rc;
}
