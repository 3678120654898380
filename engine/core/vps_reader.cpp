/*
 * Turns the compressed database file into checked sections in memory. ReadVpsFile expands the file
 * into one image with the header in front, and VpsSplitImage copies each section named in the
 * header's directory into its own buffer and checks the layouts that are walked by their own
 * counts. Since sections are copies, the image can be released with VpsFreeImage once the split is
 * done, while VpsFreeSections releases the copies. Buffers are cleared before they are freed, so
 * the size given at release has to match the size allocated.
 */
#include "vps_reader.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "os_file.h"
#include "vl_bytes.h"
#include "vl_errors.h"

namespace {

// Cleared buffers of database contents must stay cleared: the compiler may
// not drop the store because the memory is freed right after.
void Wipe(void* p, size_t n)
{
    if (p && n)
        explicit_bzero(p, n);
}

void WipeAndFree(void* p, size_t n)
{
    // n has to cover the whole allocation, slack included, or its tail is freed uncleared.
    Wipe(p, n);
    free(p);
}

// A zeroed buffer of n bytes, or null when n does not fit the address space.
u8* AllocCleared(u64 n)
{
    if (n == 0 || n > static_cast<u64>(SIZE_MAX))
        return nullptr;
    return static_cast<u8*>(calloc(1, static_cast<size_t>(n)));
}

// Reads up to length bytes from the start; whatever cannot be read stays
// zero, as the caller's buffer was cleared.
void ReadWhole(OsFileHandle fd, u8* buffer, u32 length)
{
    u32 done = 0;
    while (done < length) {
        u32 got = 0;
        // Reads at most 1 MiB at a time: a length of 2.5 MiB takes chunks of 1, 1 and 0.5 MiB when
        // each is filled.
        const u32 chunk = length - done > (1u << 20) ? (1u << 20) : length - done;
        const int rc = OsReadFile(fd, buffer + done, chunk, &got);
        done += got;
        // A short read goes on with the rest, and its bytes are already counted in done. Zero
        // bytes end the loop whatever the code, so it cannot spin at the end of the file.
        if (got == 0 || (rc != 0 && rc != OS_ERR_SHORT_READ))
            break;
    }
}

}  // namespace

int ReadVpsFile(const char* path, u8** image, u32* length)
{
    // Cleared first, so every failure below leaves the caller with null and 0.
    if (image)
        *image = nullptr;
    if (length)
        *length = 0;
    OsFileHandle fd = OS_INVALID_FILE;
    int rc = OsOpenFile(path, OS_ACCESS_READ, &fd);
    if (rc != 0)
        return rc;

    // Only a regular file is a database: a directory or a device would make
    // its size (or a read that never ends) the size of the buffers.
    u32 attributes = 0;
    u64 fileSize = 0;
    rc = OsGetFileKind(fd, &attributes, &fileSize);
    if (rc != 0 || attributes != OS_ATTR_NORMAL) {
        OsCloseFile(fd);
        return rc != 0 ? rc : static_cast<int>(VL_ERR_DB_CORRUPT);
    }
    // The low 32 bits, as the file's size word would be read.
    const u32 n = static_cast<u32>(fileSize);
    // Makes the header words readable and keeps n - VPS_HEADER_SIZE below from wrapping.
    if (n < VPS_HEADER_SIZE) {
        OsCloseFile(fd);
        return VL_ERR_DB_CORRUPT;
    }
    u8* raw = AllocCleared(static_cast<u64>(n) + 16);
    if (!raw) {
        OsCloseFile(fd);
        return VL_ERR_NO_MEMORY;
    }
    ReadWhole(fd, raw, n);
    OsCloseFile(fd);

    // S is a word of a downloaded file: refuse it above the limit the
    // compiler keeps to, and size everything in 64 bits.
    const u32 bodySize = LoadLe32(raw + VPS_OFF_BODY_SIZE);
    if (bodySize > VPS_MAX_BODY_SIZE) {
        WipeAndFree(raw, static_cast<size_t>(n) + 16);
        return VL_ERR_DB_CORRUPT;
    }
    const u64 imageSize = static_cast<u64>(bodySize) + VPS_IMAGE_SLACK;
    u8* expanded = AllocCleared(imageSize);
    if (!expanded) {
        WipeAndFree(raw, static_cast<size_t>(n) + 16);
        return VL_ERR_NO_MEMORY;
    }
    // With S = 1000 the image has 2024 bytes, of which 2024 - 652 = 1372 are room for the body.
    // uncompress takes this as its limit and fails if the body needs more.
    uLongf room = static_cast<uLongf>(imageSize - VPS_HEADER_SIZE);  // S + 372
    const int z = uncompress(expanded + VPS_HEADER_SIZE, &room, raw + VPS_HEADER_SIZE,
                             static_cast<uLong>(n - VPS_HEADER_SIZE));
    if (z != Z_OK) {
        WipeAndFree(raw, static_cast<size_t>(n) + 16);
        WipeAndFree(expanded, static_cast<size_t>(imageSize));
        // Only zlib's own lack of memory is reported as such; other failures are blamed on the
        // file's contents.
        return z == Z_MEM_ERROR ? VL_ERR_NO_MEMORY : VL_ERR_DB_CORRUPT;
    }
    // The header is stored uncompressed, so it is copied as is. With it in front, directory
    // offsets count from the start of the image.
    memcpy(expanded, raw, VPS_HEADER_SIZE);
    WipeAndFree(raw, static_cast<size_t>(n) + 16);

    if (!image || !length) {
        WipeAndFree(expanded, static_cast<size_t>(imageSize));
        return 0;
    }
    *image = expanded;
    *length = static_cast<u32>(imageSize);
    return 0;
}

void VpsFreeImage(u8* image, u32 length)
{
    if (image)
        WipeAndFree(image, length);
}

u32 VpsHeaderWord(const u8* image, u32 offset) { return LoadLe32(image + offset); }

int VpsCopyLabel(const u8* image, char* out, u32 size)
{
    if (!image || !out || size == 0)
        return VL_ERR_INVALID;
    u32 n = 0;
    while (VPS_OFF_LABEL + n < VPS_HEADER_SIZE && image[VPS_OFF_LABEL + n] != 0)
        ++n;
    // The NUL needs room too: a label of 5 characters fits a size of 6 but not 5. When it does not
    // fit, out becomes an empty string rather than a cut label.
    if (n + 1 > size) {
        out[0] = 0;
        return VL_ERR_BUFFER_SMALL;
    }
    memcpy(out, image + VPS_OFF_LABEL, n);
    out[n] = 0;
    return 0;
}

const VpsSection* VpsSections::Get(u32 index, VpsSection& slot) const
{
    if (index >= VPS_SECTION_COUNT || !data[index])
        return nullptr;
    // The result points at the caller's slot, whose data still belongs to this object. It is valid
    // only while both live.
    slot.data = data[index];
    slot.size = size[index];
    return &slot;
}

// Only resets the fields; buffers still held are not freed, which is the job of VpsFreeSections.
void VpsClearSections(VpsSections* sections)
{
    for (u32 i = 0; i < VPS_SECTION_COUNT; ++i) {
        sections->data[i] = nullptr;
        sections->size[i] = 0;
    }
    sections->sizeHint = 0;
}

int VpsCheckStringList(const u8* data, u32 size)
{
    VpsSection section{data, size};
    // The walk does the checking itself, so the callback has nothing to do.
    return VpsForEachString(&section, [](const char*, u32) {});
}

int VpsCheckModuleTable(const u8* data, u32 size)
{
    if (size < 4)
        return VL_ERR_DB_CORRUPT;
    const u32 count = LoadLe32(data);
    // Counted in 64 bits: 59652324 entries of 72 bytes make 4294967328, which would wrap to 32 in
    // 32 bits and pass for a small section.
    if (4 + static_cast<u64>(count) * VPS_MODULE_ENTRY > size)
        return VL_ERR_DB_CORRUPT;
    for (u32 i = 0; i < count; ++i) {
        const u8* entry = data + 4 + static_cast<size_t>(i) * VPS_MODULE_ENTRY;
        // Proves only that the first byte of the module image lies inside the section, not where
        // the image ends.
        if (LoadLe32(entry) >= size)
            return VL_ERR_DB_CORRUPT;
        if (!memchr(entry + 8, 0, VPS_MODULE_NAME))
            return VL_ERR_DB_CORRUPT;
    }
    return 0;
}

int VpsCheckDataFileList(const u8* data, u32 size)
{
    VpsSection section{data, size};
    return VpsForEachDataFile(&section, [](const char*, const u8*, u32) {});
}

bool VpsGetModuleEntry(const VpsSection& section, u32 index, u32* imageOffset, u32* secondWord, const char** name)
{
    if (!section.data || section.size < 4)
        return false;
    const u32 count = LoadLe32(section.data);
    // The entry must fit as a whole: index 0 needs 4 + 72 = 76 bytes. This holds even for a table
    // that was not checked before.
    if (index >= count || 4 + (static_cast<u64>(index) + 1) * VPS_MODULE_ENTRY > section.size)
        return false;
    const u8* entry = section.data + 4 + static_cast<size_t>(index) * VPS_MODULE_ENTRY;
    if (imageOffset)
        *imageOffset = LoadLe32(entry);
    if (secondWord)
        *secondWord = LoadLe32(entry + 4);
    // The name points into the section buffer and lives no longer than it does.
    if (name)
        *name = reinterpret_cast<const char*>(entry + 8);
    return true;
}

int VpsSplitImage(const u8* image, u32 length, VpsSections* out)
{
    // Has to come first: the failure paths run VpsFreeSections over all slots, which must be null
    // or own a buffer. Anything out held before is dropped without being freed.
    VpsClearSections(out);
    if (!image || length < VPS_HEADER_SIZE)
        return VL_ERR_DB_CORRUPT;
    out->sizeHint = LoadLe32(image + VPS_OFF_SIZE_HINT);
    for (u32 i = 0; i < VPS_SECTION_COUNT; ++i) {
        const u32 offset = LoadLe32(image + VPS_OFF_DIRECTORY + 8 * i);
        const u32 size = LoadLe32(image + VPS_OFF_DIRECTORY + 8 * i + 4);
        // Size 0 marks an absent section, whatever its offset says; the slot stays null.
        if (size == 0)
            continue;
        // Without the 64-bit sum, offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 and pass.
        if (static_cast<u64>(offset) + size > length) {
            VpsFreeSections(out);
            return VL_ERR_DB_CORRUPT;
        }
        // VpsFreeSections adds the same 16 bytes when it clears, so the two places must change
        // together.
        u8* copy = AllocCleared(static_cast<u64>(size) + 16);
        if (!copy) {
            VpsFreeSections(out);
            return VL_ERR_NO_MEMORY;
        }
        memcpy(copy, image + offset, size);
        out->data[i] = copy;
        out->size[i] = size;
    }

    // The layouts the database objects walk by their own counts.
    struct Check {
        u32 index;
        int (*fn)(const u8*, u32);
    };
    // Sections 0, 1 and 3 have no entry, so for them only the directory bounds have been checked.
    const Check checks[] = {
        {2, VpsCheckModuleTable}, {4, VpsCheckStringList}, {5, VpsCheckStringList}, {6, VpsCheckStringList},
        {7, VpsCheckStringList},  {8, VpsCheckStringList}, {9, VpsCheckStringList}, {10, VpsCheckDataFileList},
    };
    for (const Check& c : checks) {
        if (out->data[c.index] && c.fn(out->data[c.index], out->size[c.index]) != 0) {
            VpsFreeSections(out);
            return VL_ERR_DB_CORRUPT;
        }
    }
    return 0;
}

void VpsFreeSections(VpsSections* sections)
{
    for (u32 i = 0; i < VPS_SECTION_COUNT; ++i) {
        if (sections->data[i])
            WipeAndFree(sections->data[i], static_cast<size_t>(sections->size[i]) + 16);
        // With the slot reset, a second call finds nothing to free.
        sections->data[i] = nullptr;
        sections->size[i] = 0;
    }
}
