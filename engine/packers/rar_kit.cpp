#include "rar_kit.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unarr.h>
#include <string>
#include <vector>

#include "scan_info.h"
#include "vl_bytes.h"
#include "vl_checksum.h"

namespace {

const u8 kSig4[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
const u8 kSig5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
const u32 kSearchLimit = 0x1FFF8;
const u32 kSmallObject = 0x20000;
// A self-extractor on disk is mapped whole; larger ones are not looked into.
const u64 kMaxMapped = static_cast<u64>(1) << 30;
const u32 kPiece = 64 * 1024;
const u32 kFileHead = 0x74;
const u32 kEndHead = 0x7B;
const u32 kMainHead = 0x73;

u32 HeadCrc(const u8* p, u32 n) { return ChecksumCrc32(p, n, CRC32_MODE_STANDARD) & 0xFFFF; }

// A RAR 2.x/3.x main header at p (n bytes available): type 0x73, a size of
// at least 7 that fits, and its CRC.
bool ValidMain4(const u8* p, u64 n, u32* size)
{
    if (n < 7 || p[2] != kMainHead)
        return false;
    const u32 s = LoadLe16(p + 5);
    if (s < 7 || s > n || HeadCrc(p + 2, s - 2) != LoadLe16(p))
        return false;
    if (size)
        *size = s;
    return true;
}

// A variable-length RAR5 number of at most 4 bytes.
bool ReadVint(const u8* p, u64 n, u32* value, u32* used)
{
    u32 v = 0;
    for (u32 i = 0; i < 4 && i < n; ++i) {
        v |= static_cast<u32>(p[i] & 0x7F) << (7 * i);
        if ((p[i] & 0x80) == 0) {
            *value = v;
            *used = i + 1;
            return true;
        }
    }
    return false;
}

// A RAR5 main header (type 1) with its CRC-32 at p.
bool ValidMain5(const u8* p, u64 n)
{
    if (n < 6)
        return false;
    u32 size = 0, used = 0, type = 0, typeUsed = 0;
    if (!ReadVint(p + 4, n - 4, &size, &used) || size == 0 || size > n - 4 - used)
        return false;
    if (!ReadVint(p + 4 + used, size, &type, &typeUsed) || type != 1)
        return false;
    return ChecksumCrc32(p + 4, used + size, CRC32_MODE_STANDARD) == LoadLe32(p);
}

// The signature at off is one the kit accepts.
bool SignatureAt(const u8* data, u64 size, u64 off, bool* rar5)
{
    if (size - off >= 7 && memcmp(data + off, kSig4, 7) == 0) {
        *rar5 = false;
        return true;
    }
    if (size - off >= 8 && memcmp(data + off, kSig5, 8) == 0 && ValidMain5(data + off + 8, size - off - 8)) {
        *rar5 = true;
        return true;
    }
    return false;
}

}  // namespace

bool RarFindSignature(const u8* data, u64 size, u64* offset, bool* rar5)
{
    bool five = false;
    if (size <= 8)
        return false;
    if (SignatureAt(data, size, 0, &five)) {
        *offset = 0;
        if (rar5)
            *rar5 = five;
        return true;
    }
    if (!((data[0] == 'M' && data[1] == 'Z') || (data[0] == 'Z' && data[1] == 'M')))
        return false;
    const u64 limit = size < kSmallObject ? size - 8 : kSearchLimit;
    // Hits start below limit; the region also holds the rest of a hit.
    const u64 end = limit + 7 < size ? limit + 7 : size;
    u64 at = 5;
    while (at < limit) {
        // memchr for the first byte runs far faster than a general
        // substring search over program code that holds no signature.
        const void* hit = memchr(data + at, 'R', static_cast<size_t>(limit - at));
        if (!hit)
            return false;
        const u64 off = static_cast<u64>(static_cast<const u8*>(hit) - data);
        if (end - off >= 6 && memcmp(data + off, kSig4, 6) == 0 && SignatureAt(data, size, off, &five)) {
            *offset = off;
            if (rar5)
                *rar5 = five;
            return true;
        }
        at = off + 1;
    }
    return false;
}

struct RarKit {
    // The bytes: a memory block (the caller's or our mapping) or a file read
    // with pread.
    const u8* data = nullptr;
    u64 size = 0;
    void* mapped = nullptr;
    int fd = -1;
    std::string path;
    u64 prefix = 0;
    bool solid = false;
    // A code every header read answers (encrypted headers, RAR5, a program
    // too large to map).
    u32 headersCode = 0;
    bool ended = false;
    u64 next = 0;  // the walker's next block
    // The current entry.
    bool have = false;
    u64 header = 0;
    u64 dataOffset = 0;
    u64 unpSize = 0;
    u32 flags = 0;
    u32 unpVer = 0;
    u32 method = 0;
    // The decoder.
    ar_stream* stream = nullptr;
    ar_archive* ar = nullptr;
    bool arFailed = false;
    u64 arOffset = ~static_cast<u64>(0);  // absolute header offset of the decoder's entry
    bool arUsed = false;
    std::vector<u8> piece;

    ~RarKit()
    {
        if (ar)
            ar_close_archive(ar);
        if (stream)
            ar_close(stream);
        if (mapped)
            munmap(mapped, static_cast<size_t>(size));
        if (fd >= 0)
            close(fd);
    }

    // Exactly n bytes at off; false past the end or on a read error.
    bool ReadAt(u64 off, u8* out, u32 n)
    {
        if (off > size || n > size - off)
            return false;
        if (data) {
            memcpy(out, data + off, n);
            return true;
        }
        u32 done = 0;
        while (done < n) {
            const ssize_t r = pread(fd, out + done, n - done, static_cast<off_t>(off + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            done += static_cast<u32>(r);
        }
        return true;
    }
};

RarKit* OpenRarArchive(RarOpenArchiveData* d, bool /*shared*/, bool /*update*/)
{
    if (!d)
        return nullptr;
    d->openResult = RAR_KIT_OK;
    RarKit* kit = new (std::nothrow) RarKit();
    if (!kit) {
        d->openResult = RAR_KIT_NO_MEMORY;
        return nullptr;
    }
    bool rar5 = false;
    u64 sig = 0;
    if (d->arcData) {
        kit->data = d->arcData;
        kit->size = d->arcDataSize;
        if (!RarFindSignature(kit->data, kit->size, &sig, &rar5)) {
            delete kit;
            d->openResult = RAR_KIT_BAD_ARCHIVE;
            return nullptr;
        }
    } else {
        kit->fd = d->arcName ? open(d->arcName, O_RDONLY | O_CLOEXEC) : -1;
        struct stat st;
        if (kit->fd < 0 || fstat(kit->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            delete kit;
            d->openResult = RAR_KIT_EOPEN;
            return nullptr;
        }
        kit->size = static_cast<u64>(st.st_size);
        try {
            kit->path = d->arcName;
        } catch (...) {
            delete kit;
            d->openResult = RAR_KIT_NO_MEMORY;
            return nullptr;
        }
        u8 head[8 + 64];
        const u32 n = kit->size < sizeof head ? static_cast<u32>(kit->size) : static_cast<u32>(sizeof head);
        if (!kit->ReadAt(0, head, n)) {
            delete kit;
            d->openResult = RAR_KIT_EREAD;
            return nullptr;
        }
        if (n > 8 && SignatureAt(head, n, 0, &rar5)) {
            sig = 0;
        } else if (n > 8 && kit->size > kMaxMapped && (memcmp(head, "MZ", 2) == 0 || memcmp(head, "ZM", 2) == 0)) {
            // Not looked into: every header read answers 22.
            kit->headersCode = RAR_KIT_ENCRYPTED;
            return kit;
        } else {
            void* m = kit->size ? mmap(nullptr, static_cast<size_t>(kit->size), PROT_READ, MAP_PRIVATE, kit->fd, 0)
                                : MAP_FAILED;
            if (m == MAP_FAILED) {
                // An empty file holds no archive; otherwise the address
                // space ran out.
                const bool empty = kit->size == 0;
                delete kit;
                d->openResult = empty ? RAR_KIT_BAD_ARCHIVE : RAR_KIT_NO_MEMORY;
                return nullptr;
            }
            kit->mapped = m;
            kit->data = static_cast<const u8*>(m);
            if (!RarFindSignature(kit->data, kit->size, &sig, &rar5)) {
                delete kit;
                d->openResult = RAR_KIT_BAD_ARCHIVE;
                return nullptr;
            }
        }
    }
    kit->prefix = sig;
    if (rar5) {
        kit->headersCode = RAR_KIT_ENCRYPTED;
        return kit;
    }
    u8 main[64];
    const u64 left = kit->size - sig - 7;
    const u32 n = left < sizeof main ? static_cast<u32>(left) : static_cast<u32>(sizeof main);
    u32 mainSize = 0;
    if (!kit->ReadAt(sig + 7, main, n) || n < 7) {
        delete kit;
        d->openResult = RAR_KIT_BAD_ARCHIVE;
        return nullptr;
    }
    // A main header longer than the bytes read here is checked in full.
    const u32 declared = LoadLe16(main + 5);
    bool valid;
    if (declared <= n) {
        valid = ValidMain4(main, n, &mainSize);
    } else {
        std::vector<u8> whole;
        valid = declared <= left;
        if (valid) {
            try {
                whole.resize(declared);
            } catch (...) {
                delete kit;
                d->openResult = RAR_KIT_NO_MEMORY;
                return nullptr;
            }
            valid = kit->ReadAt(sig + 7, whole.data(), declared) && ValidMain4(whole.data(), declared, &mainSize);
        }
    }
    if (!valid) {
        delete kit;
        d->openResult = RAR_KIT_BAD_ARCHIVE;
        return nullptr;
    }
    const u32 mainFlags = LoadLe16(main + 3);
    kit->solid = (mainFlags & 0x0008) != 0;
    if (mainFlags & 0x0080)
        kit->headersCode = RAR_KIT_ENCRYPTED;
    kit->next = sig + 7 + mainSize;
    return kit;
}

u32 ReadRarHeader(RarKit* kit, RarHeaderData* h)
{
    if (!kit || !h)
        return RAR_KIT_UNKNOWN;
    kit->have = false;
    if (kit->headersCode)
        return kit->headersCode;
    if (kit->ended)
        return RAR_KIT_END_ARCHIVE;
    for (;;) {
        const u64 pos = kit->next;
        if (pos == kit->size) {
            kit->ended = true;
            return RAR_KIT_END_ARCHIVE;
        }
        u8 base[7];
        if (!kit->ReadAt(pos, base, 7)) {
            kit->ended = true;
            return RAR_KIT_BAD_ARCHIVE;
        }
        const u32 type = base[2];
        const u32 flags = LoadLe16(base + 3);
        const u32 headSize = LoadLe16(base + 5);
        if (headSize < 7 || headSize > kit->size - pos) {
            kit->ended = true;
            return RAR_KIT_BAD_ARCHIVE;
        }
        u8 block[0x10000];
        if (!kit->ReadAt(pos, block, headSize) || HeadCrc(block + 2, headSize - 2) != LoadLe16(block)) {
            kit->ended = true;
            return RAR_KIT_BAD_ARCHIVE;
        }
        if (type == kEndHead) {
            kit->ended = true;
            return RAR_KIT_END_ARCHIVE;
        }
        u64 add = 0;
        if (type == kFileHead) {
            if (headSize < 32) {
                kit->ended = true;
                return RAR_KIT_BAD_ARCHIVE;
            }
            u64 pack = LoadLe32(block + 7);
            u64 unp = LoadLe32(block + 11);
            const u32 nameSize = LoadLe16(block + 26);
            u32 nameAt = 32;
            if (flags & RAR_ENTRY_LARGE) {
                if (headSize < 40) {
                    kit->ended = true;
                    return RAR_KIT_BAD_ARCHIVE;
                }
                pack |= static_cast<u64>(LoadLe32(block + 32)) << 32;
                unp |= static_cast<u64>(LoadLe32(block + 36)) << 32;
                nameAt = 40;
            }
            if (nameSize > headSize - nameAt || pack > kit->size - pos - headSize) {
                kit->ended = true;
                return RAR_KIT_BAD_ARCHIVE;
            }
            memset(h, 0, sizeof *h);
            u32 nameLen = nameSize;
            if (flags & RAR_ENTRY_UNICODE) {
                const void* nul = memchr(block + nameAt, 0, nameSize);
                if (nul)
                    nameLen = static_cast<u32>(static_cast<const u8*>(nul) - (block + nameAt));
            }
            if (nameLen > sizeof h->fileName - 1)
                nameLen = sizeof h->fileName - 1;
            memcpy(h->fileName, block + nameAt, nameLen);
            h->fileName[nameLen] = 0;
            h->flags = flags;
            h->packSize = static_cast<u32>(pack);
            h->packSizeHigh = static_cast<u32>(pack >> 32);
            h->unpSize = static_cast<u32>(unp);
            h->unpSizeHigh = static_cast<u32>(unp >> 32);
            h->hostOS = block[15];
            h->fileCRC = LoadLe32(block + 16);
            h->fileTime = LoadLe32(block + 20);
            h->unpVer = block[24];
            h->method = block[25];
            h->fileAttr = LoadLe32(block + 28);
            kit->have = true;
            kit->header = pos;
            kit->dataOffset = pos + headSize;
            kit->unpSize = unp;
            kit->flags = flags;
            kit->unpVer = h->unpVer;
            kit->method = h->method;
            kit->next = pos + headSize + pack;
            return RAR_KIT_OK;
        }
        if (flags & 0x8000) {
            if (headSize < 11) {
                kit->ended = true;
                return RAR_KIT_BAD_ARCHIVE;
            }
            add = LoadLe32(block + 7);
        }
        if (add > kit->size - pos - headSize) {
            kit->ended = true;
            return RAR_KIT_BAD_ARCHIVE;
        }
        kit->next = pos + headSize + add;
    }
}

namespace {

// Brings the decoder to the current entry: its own listing must reach the
// walker's header offset exactly.
u32 SyncDecoder(RarKit* kit)
{
    if (!kit->ar && !kit->arFailed) {
        if (kit->data)
            kit->stream = ar_open_memory(kit->data + kit->prefix, static_cast<size_t>(kit->size - kit->prefix));
        else
            kit->stream = ar_open_file(kit->path.c_str());
        kit->ar = kit->stream ? ar_open_rar_archive(kit->stream) : nullptr;
        if (!kit->ar)
            kit->arFailed = true;
    }
    if (!kit->ar)
        return RAR_KIT_BAD_ARCHIVE;
    if (kit->arOffset == kit->header && !kit->arUsed)
        return RAR_KIT_OK;
    // Straight to the entry's own header: the decoder never reads the blocks
    // in between (directories, sub-blocks), which it would only comment on.
    // A solid archive keeps its state while the entries come in order.
    kit->arOffset = ~static_cast<u64>(0);
    if (!ar_parse_entry_at(kit->ar, static_cast<off64_t>(kit->header - kit->prefix)))
        return RAR_KIT_BAD_ARCHIVE;
    const off64_t off = ar_entry_get_offset(kit->ar);
    if (off < 0 || static_cast<u64>(off) + kit->prefix != kit->header)
        return RAR_KIT_BAD_ARCHIVE;
    kit->arOffset = kit->header;
    kit->arUsed = false;
    return RAR_KIT_OK;
}

bool WriteAll(int fd, const u8* p, u32 n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<u32>(w);
    }
    return true;
}

// Decodes the current entry, into fd when it is not -1.
u32 Decode(RarKit* kit, int fd)
{
    if (kit->flags & (RAR_ENTRY_ENCRYPTED | RAR_ENTRY_SPLIT_BEFORE | RAR_ENTRY_SPLIT_AFTER))
        return RAR_KIT_ENCRYPTED;
    if (kit->unpVer < 20 && kit->method != 0x30)
        return RAR_KIT_ENCRYPTED;
    if (kit->unpSize > 0xFFFFFFFFu)
        return RAR_KIT_ENCRYPTED;
    u32 rc = SyncDecoder(kit);
    if (rc != RAR_KIT_OK)
        return rc;
    if (ar_entry_get_size(kit->ar) != static_cast<size_t>(kit->unpSize))
        return RAR_KIT_BAD_ARCHIVE;
    kit->arUsed = true;
    try {
        if (kit->piece.size() < kPiece)
            kit->piece.resize(kPiece);
    } catch (...) {
        return RAR_KIT_NO_MEMORY;
    }
    u64 left = kit->unpSize;
    while (left > 0) {
        const u32 n = left < kPiece ? static_cast<u32>(left) : kPiece;
        if (!ar_entry_uncompress(kit->ar, kit->piece.data(), n))
            return RAR_KIT_BAD_DATA;
        if (fd >= 0 && !WriteAll(fd, kit->piece.data(), n))
            return RAR_KIT_EWRITE;
        left -= n;
    }
    return RAR_KIT_OK;
}

}  // namespace

u32 ProcessRarEntry(RarKit* kit, u32 op, const char* /*destDir*/, const char* destName)
{
    if (!kit)
        return RAR_KIT_UNKNOWN;
    if (!kit->have)
        return RAR_KIT_BAD_ARCHIVE;
    if ((kit->flags & RAR_ENTRY_DIRECTORY) == RAR_ENTRY_DIRECTORY)
        return RAR_KIT_OK;
    if (op == RAR_SKIP) {
        // Only a solid archive needs the entry decoded: the next one builds
        // on it, and a skipped entry would make the decoder start over.
        if (!kit->solid || (kit->flags & (RAR_ENTRY_ENCRYPTED | RAR_ENTRY_SPLIT_BEFORE | RAR_ENTRY_SPLIT_AFTER)))
            return RAR_KIT_OK;
        if (kit->unpVer < 20 && kit->method != 0x30)
            return RAR_KIT_OK;
        if (kit->unpSize > ScanLimitsGet().maxMemberBytes) {
            kit->ended = true;
            return RAR_KIT_ENCRYPTED;
        }
        return Decode(kit, -1);
    }
    if (op != RAR_EXTRACT || !destName)
        return RAR_KIT_UNKNOWN;
    const int fd = open(destName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return RAR_KIT_ECREATE;
    u32 rc = Decode(kit, fd);
    if (close(fd) != 0 && rc == RAR_KIT_OK)
        rc = RAR_KIT_EWRITE;
    return rc;
}

void CloseRarArchive(RarKit* kit) { delete kit; }

u32 RarGetArchiveValue(RarKit* kit) { return kit ? static_cast<u32>(kit->prefix) : 0; }

u64 RarGetHeaderOffset(RarKit* kit) { return kit ? kit->header : 0; }

u8 RarGetArchiveFlag(RarKit* kit) { return kit && kit->solid ? 1 : 0; }
