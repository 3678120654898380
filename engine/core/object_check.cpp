/*
 * Takes one object from a name to a verdict. The name's kind decides how a CFMap is opened, the
 * database's type table and the first bytes give a class word, and that class decides whether the
 * object is tested and with which size limit. A large object gets pattern tests over a few areas,
 * then macro and polymorphic tests over the whole; other objects get one run over everything. The
 * byte ranges pass through CWork to TestFile, which runs the tests under the set lock. The map's
 * read position and its area list are shared state: tests start at the current position, so each
 * step restores it.
 */
#include "object_check.h"

#include <ctype.h>
#include <string.h>

#include <new>

#include "macro_vir.h"
#include "member_file.h"
#include "os_file.h"
#include "poly_vir.h"
#include "std_vir.h"
#include "virus_names.h"
#include "vl_bytes.h"
#include "vl_match.h"
#include "vps_object_set.h"
#include "work.h"

namespace {

// Maps the object for the length of a step and unmaps what it mapped.
class MapStep {
public:
    explicit MapStep(CFMap& map) : m_map(map), m_mapped(map.Map()) {}
    ~MapStep()
    {
        if (m_mapped)
            m_map.Unmap();
    }
    // A copy would unmap the same mapping a second time.
    MapStep(const MapStep&) = delete;
    MapStep& operator=(const MapStep&) = delete;
    bool IsMapped() const { return m_mapped; }

private:
    CFMap& m_map;
    bool m_mapped;
};

bool HasExeHeader(const u8* p, u64 available)
{
    // Both byte orders of the signature count, "MZ" and "ZM". The length is checked first, so an
    // empty or one-byte object is not read past its end.
    return available >= 2 && ((p[0] == 'M' && p[1] == 'Z') || (p[0] == 'Z' && p[1] == 'M'));
}

}  // namespace

u32 FileIdTable::EntryCount() const
{
    // Without this check the subtraction below would wrap for a table shorter than its header.
    if (!data || size < FILE_ID_HEADER)
        return 0;
    const u32 stated = LoadLe32(data);
    // The smaller of the stated and the fitting count wins: a table of 100 bytes that states 5
    // entries holds (100 - 4) / 44 = 2, so Entry is asked for indexes 0 and 1 only.
    const u32 fits = (size - FILE_ID_HEADER) / FILE_ID_ENTRY;
    return stated < fits ? stated : fits;
}

u32 FileExtensionCode(const char* extension)
{
    // The zero fill pads short extensions: "gz" gives 47 5A 00 00, thus 0x00005A47. Characters
    // after the fourth are ignored, so two long extensions with the same first four share a code.
    u8 bytes[4] = {0, 0, 0, 0};
    for (u32 i = 0; i < 4 && extension[i]; ++i)
        bytes[i] = static_cast<u8>(toupper(static_cast<unsigned char>(extension[i])));
    return LoadLe32(bytes);
}

CStr FileExtensionOf(const CStr& objectName)
{
    // Only the last component counts: a dot in a directory name (or in the
    // temporary directory's path) gives no extension.
    const std::string& text = objectName.Std();
    const size_t slash = text.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = text.rfind('.');
    // In "/tmp/a.d/file" the last dot is at 6 but the last component starts at 9, so the result is
    // empty.
    if (dot == std::string::npos || dot < start)
        return CStr();
    std::string extension = text.substr(dot + 1, FILE_ID_EXTENSION_MAX);
    for (char& c : extension)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return CStr(extension.c_str());
}

void ClassifyFileType(CFMap& map, u32* flags, const FileIdTable& table)
{
    // Saved first, because every exit overwrites *flags with a class word joined to these bits.
    const u32 kept = *flags & SCAN_F_TEST_MASK;
    const u32 options = map.GetOptions();
    u32 cls = 0;
    // These options settle the class without reading content or extension. If both are set, option
    // 4 wins because it is assigned last.
    if (options & (FMAP_OPTION_0 | FMAP_OPTION_4)) {
        if (options & FMAP_OPTION_0)
            cls = FILE_CLASS_MAP_OPTION0;
        if (options & FMAP_OPTION_4)
            cls = FILE_CLASS_MAP_OPTION4;
        *flags = cls | kept;
        return;
    }
    cls = FILE_CLASS_UNKNOWN;
    MapStep step(map);
    if (!step.IsMapped()) {
        *flags = cls | kept;
        return;
    }
    map.SeekTo(0);
    const u8* head = map.GetPointer();
    // At most 32 bytes are compared, fewer for a shorter object. A null pointer gives 0, which
    // makes the loop below skip every signature.
    const u64 available = head ? CGenericFile::Min64(map.GetSize(), static_cast<u64>(FILE_ID_DATA_SIZE)) : 0;
    const u32 count = table.EntryCount();

    // Signatures: every entry is tried, the last match wins.
    for (u32 i = 0; i < count; ++i) {
        const u8* entry = table.Entry(i);
        if (entry[0] != FILE_RULE_SIGNATURE)
            continue;
        const u32 length = entry[1];
        // A zero length would match every object, since memcmp over no bytes answers 0. The other
        // two bounds keep the comparison inside the entry's data and inside the object.
        if (length == 0 || length > FILE_ID_DATA_SIZE || length > available)
            continue;
        if (memcmp(entry + FILE_ID_DATA, head, length) == 0)
            cls = LoadLe32(entry + 4);
    }

    // Extensions, while the type is still unknown: the first match wins.
    const CStr extension = FileExtensionOf(map.GetName());
    const u32 extensionCode = extension.IsEmpty() ? 0 : FileExtensionCode(extension.GetText());
    if (cls == FILE_CLASS_UNKNOWN && !extension.IsEmpty()) {
        for (u32 i = 0; i < count; ++i) {
            const u8* entry = table.Entry(i);
            bool match = false;
            if (entry[0] == FILE_RULE_EXT_CODE) {
                match = LoadLe32(entry + FILE_ID_DATA) == extensionCode;
            } else if (entry[0] == FILE_RULE_EXT_PATTERN) {
                const char* data = reinterpret_cast<const char*>(entry + FILE_ID_DATA);
                // A pattern may fill all 32 bytes without a terminator, so it is copied with a
                // bounded length before it is used as a C string.
                const std::string pattern(data, strnlen(data, FILE_ID_DATA_SIZE));
                match = WildcardMatch(pattern.c_str(), extension.GetText());
            }
            if (match) {
                cls = LoadLe32(entry + 4);
                break;
            }
        }
    }

    // Corrections compare whole class words.
    if (cls == FILE_CLASS_EXE && extensionCode == FILE_EXT_CODE_COM)
        cls = FILE_CLASS_UNKNOWN;
    else if (cls == FILE_CLASS_COM && extensionCode == FILE_EXT_CODE_EXE)
        cls = FILE_CLASS_UNKNOWN;
    // The header has the last word between the two program classes: a COM class with a header
    // becomes EXE, an EXE class without one becomes COM. A class that the name has just turned
    // into unknown is left alone.
    const bool exeHeader = head && HasExeHeader(head, available);
    if (cls == FILE_CLASS_COM && exeHeader)
        cls = FILE_CLASS_EXE;
    else if (cls == FILE_CLASS_EXE && !exeHeader)
        cls = FILE_CLASS_COM;
    *flags = cls | kept;
}

void BuildScanAreas(CFMap& map, u32 classFlags, u32 pageSize, u32 limit)
{
    // Cleared before anything can fail, so an early return leaves no areas and ScanMapObject then
    // tests the whole object.
    map.ClearAreas();
    MapStep step(map);
    if (!step.IsMapped())
        return;
    map.SeekTo(0);
    const u64 size = map.GetSize();
    u64 end = size;
    // An object that fills whole pages ends its tail 4 bytes early: with 4096-byte pages, 8192
    // bytes give an end of 8188. The zero test guards the remainder operation.
    if (pageSize != 0 && size % pageSize == 0 && size >= 4)
        end = size - 4;
    // Keeps end - limit from wrapping below zero.
    if (end < limit)
        return;
    map.AddArea(0, limit);
    map.AddArea(end - limit, limit);
    if (classFlags & FILE_CLASS_EXE) {
        const u8* header = map.GetPointer();
        if (!header || size < 6)
            return;
        const u64 blocks = LoadLe16(header + 4);
        const u64 lastBlock = LoadLe16(header + 2);
        // A last-page count with no pages describes no image.
        if (lastBlock != 0 && blocks == 0)
            return;
        // A last-page count of 0 means that the last page is full. With 3 pages and a count of 80
        // the image ends at 2 * 512 + 80 = 1104; with a count of 0 it ends at 1536.
        const u64 imageEnd = lastBlock != 0 ? (blocks - 1) * 512 + lastBlock : blocks * 512;
        // The first condition keeps the subtraction positive; the second drops an image end that
        // lies at or past the tail's end. With a limit of 1000 and an image end of 1104 the area
        // covers bytes 104 to 1103.
        if (limit < imageEnd && imageEnd < end)
            map.AddArea(imageEnd - limit, limit);
    }
}

int FMapOpenByKind(CFMap& map, const CObjectName& name)
{
    if (!name.IsValid())
        return VL_ERR_INVALID;
    const ObjectNamePart& part = name.GetPart(name.GetPartCount() - 1);
    switch (part.kind) {
    case OBJECT_KIND_FILE:
    case OBJECT_KIND_TEMP_FILE: {
        // A member's own file object serves reading only; opening for writing goes on to the path
        // below.
        if (part.kind == OBJECT_KIND_TEMP_FILE && part.memberFile && !name.IsOpenForWriting())
            return part.memberFile->OpenForScan(map, name.IsAlternativeMode());
        const CStr path = name.GetOpenName();
        if (path.IsEmpty())
            return VL_ERR_INVALID;
        map.Reset(path);
        return map.Open(name.IsOpenForWriting(), false, name.IsAlternativeMode(), true, 0);
    }
    case OBJECT_KIND_REGION: {
        // Only a member that the scan itself holds in memory is read: a
        // region named by the caller's text would be an address to read
        // blindly, which this platform does not offer.
        if (name.GetPartCount() < 2 || part.base == 0 || part.size == 0 || part.size > 0xFFFFFFFFu)
            return VL_ERR_NOT_SUPPORTED;
        // A name that the map already has is kept, because classification takes the extension from
        // it.
        if (map.GetName().IsEmpty())
            map.Reset(part.name);
        return map.AttachBuffer(reinterpret_cast<u8*>(static_cast<uintptr_t>(part.base)),
                                static_cast<u32>(part.size));
    }
    case OBJECT_KIND_MBR:
    case OBJECT_KIND_BOOT: {
        const bool isPath = name.FullName().HasCharAt(0, '/');
        // A block device found as a path is opened only where devices are
        // allowed.
        if (part.kind == OBJECT_KIND_BOOT && isPath && !map.IsAllowSpecial())
            return VL_ERR_SPECIAL_FILE;
        const CStr path = isPath ? name.FullName() : part.name;
        int rc = map.OpenMemory(512);
        if (rc != 0)
            return rc;
        // Bytes that the read does not fill are then zero instead of leftovers.
        memset(map.GetData(), 0, 512);
        // This option makes ClassifyFileType assign its fixed class at once, so a sector is never
        // matched against the type table.
        map.SetOptions(map.GetOptions() | FMAP_OPTION_0);
        rc = part.kind == OBJECT_KIND_MBR ? OsReadBootSector(path.GetText(), map.GetData())
                                          : OsReadFileStart(path.GetText(), map.GetData());
        if (rc != 0)
            map.Close();
        return rc;
    }
    case OBJECT_KIND_PROCESS:
        // Reading another process's memory is not offered here.
        map.SetOptions(map.GetOptions() | FMAP_OPTION_4);
        return VL_ERR_NOT_SUPPORTED;
    case OBJECT_KIND_MEMORY:
        return VL_ERR_NOT_SUPPORTED;
    default:
        return VL_ERR_INVALID;
    }
}

// --- The content tests under the set lock ---------------------------------------------------

namespace {

// Macro, then pattern, then polymorphic: the first find ends the run.
int RunTests(CVpsObjectSet* set, CFMap& map, u64 length, u32 flags, u32* found)
{
    CMacroVir* macro = set->GetMacroVir();
    CStdVir* patterns = set->GetStdVir();
    CPolyVir* poly = set->GetPolyVir();
    CVirusNames* names = set->GetNames();
    if (!macro || !patterns || !poly || !names)
        return VL_ERR_NO_MEMORY;
    int rc = 0;
    if (!(flags & SCAN_F_NO_MACRO_POLY)) {
        // A test may move the read position. It is put back after each one, so the next test
        // starts at the same byte.
        const u64 pos = map.GetPosition();
        rc = macro->Scan(names, &map, length, flags, found);
        map.SeekTo(pos);
    }
    if (*found != 0)
        return rc;
    if (!(flags & SCAN_F_NO_STANDARD)) {
        const u64 pos = map.GetPosition();
        rc = static_cast<int>(patterns->Test(&map, length, flags, found));
        map.SeekTo(pos);
    }
    if (!(flags & SCAN_F_NO_MACRO_POLY) && *found == 0) {
        const u64 pos = map.GetPosition();
        const int polyRc = poly->Scan(names, &map, length, flags, found);
        map.SeekTo(pos);
        if (rc == 0)
            rc = polyRc;
    }
    return rc;
}

}  // namespace

int TestFile(CVpsObjectSet* set, CFMap& map, u64 length, u32 flags, u32* virusId)
{
    if (virusId)
        *virusId = 0;
    if (!set)
        return VL_ERR_INVALID;
    // Held until the function returns, so the load check, the tests and the unmapping all run
    // under it.
    CVpsSetLock lock(set);
    u32 found = 0;
    bool mappedHere = false;
    int rc;
    try {
        rc = set->GetLoadError();
        // A map that arrives mapped stays mapped for the caller; only a mapping made here is
        // undone below.
        if (rc == 0 && !map.IsMapped()) {
            if (map.Map()) {
                mappedHere = true;
            } else {
                rc = static_cast<int>(map.GetLastError());
                // A failed mapping that left no error code must still not be reported as success.
                if (rc == 0)
                    rc = VL_ERR_IO;
            }
        }
        if (rc == 0)
            rc = RunTests(set, map, length, flags, &found);
    } catch (...) {
        rc = VL_ERR_EXCEPTION;
        // A find noted before the exception is dropped, so the caller gets the error with id 0.
        found = 0;
    }
    if (mappedHere) {
        // An exception from unmapping is swallowed, so it neither leaves this function nor
        // replaces the result already reached.
        try {
            map.Unmap();
        } catch (...) {
        }
    }
    if (virusId)
        *virusId = found;
    return rc;
}

// --- CWork's tests ---------------------------------------------------------------------

int CWork::TestObject(CFMap& map, u64 length, u32 flags, u32* virusId)
{
    *virusId = 0;
    // This looks at the flags of the scan itself, not at the flags argument.
    if (m_scan.GetScanFlags() & SCAN_F_NO_DATABASE)
        return VL_ERR_NOT_SUPPORTED;
    return VpsDatabase()->TestFile(m_set, map, length, flags, virusId);
}

int CWork::TestRange(CFMap& map, u64 offset, u64 length, u32 flags, u32* virusId)
{
    // The mapping spans both the seek and the test. Its failure is not checked here because
    // TestFile tries to map again and reports the error.
    MapStep step(map);
    if (offset < map.GetSize())
        map.SeekTo(offset);
    return TestObject(map, length, flags, virusId);
}

int CWork::TestWhole(CFMap& map, u32 flags, u32* virusId)
{
    return TestRange(map, 0, map.GetSize(), flags, virusId);
}

// --- The test of one object ----------------------------------------------------------------

int ScanMapObject(CWork* work, CFMap& map, u32 flags, u32* virusId)
{
    *virusId = 0;
    if (map.IsMapped())
        map.SeekTo(0);
    FileIdTable table;
    table.data = work->GetFileIdTable(&table.size);
    ClassifyFileType(map, &flags, table);
    // The class bits in flags were just replaced by ClassifyFileType, so the limit follows the
    // detected class and not one passed in by the caller.
    const u32 limit = (flags & FILE_CLASS_EXE) ? work->GetMaxTestSize() : work->GetOtherTestSize();
    if ((flags & FILE_CLASS_UNKNOWN) && !(flags & SCAN_F_ALL_TYPES))
        return VL_ERR_NOT_TESTED;
    map.ClearAreas();
    // The product is computed in 64 bits because a u32 would wrap for a limit of 0x80000000 or
    // more. With a limit of 65536, only an object above 131072 bytes is cut into areas.
    if (!(flags & (SCAN_F_NO_DATABASE | SCAN_F_WHOLE_OBJECT)) && map.GetSize() > 2 * static_cast<u64>(limit))
        BuildScanAreas(map, flags, OsGetPageSize(), limit);
    if (map.IsMemory() || map.GetAreaCount() == 0)
        return work->TestWhole(map, flags, virusId);
    // The areas get the pattern test only. The first error or find ends the scan, and the
    // whole-object tests below are then skipped.
    for (u32 i = 0; i < map.GetAreaCount(); ++i) {
        const VlScanArea* area = map.GetArea(i);
        const int rc = work->TestRange(map, area->offset, area->length, flags | SCAN_F_NO_MACRO_POLY, virusId);
        if (rc != 0 || *virusId != 0)
            return rc;
    }
    // Macro and polymorphic tests need the whole object, while the pattern test has already had
    // its areas and is left out.
    return work->TestWhole(map, flags | SCAN_F_NO_STANDARD, virusId);
}

VL_EXPORT_CXX VlErrorCode vlscanScanObject(void* handle, const char* name, CFMap* map, u32 flags, u32& virusId)
{
    (void)name;
    virusId = 0;
    if (!handle || !map)
        return VL_ERR_INVALID;
    try {
        // The engine may throw; the handler turns that into an error code so that no exception
        // crosses the exported boundary.
        return static_cast<VlErrorCode>(ScanMapObject(static_cast<CWork*>(handle), *map, flags, &virusId));
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}

VL_EXPORT_CXX VlErrorCode vlscanScanObject(void* handle, const char* name, CObjectName& object, u32 flags,
                                           u32& virusId)
{
    virusId = 0;
    if (!handle)
        return VL_ERR_INVALID;
    try {
        CFMap map;
        int rc = FMapOpenByKind(map, object);
        if (rc == 0)
            rc = static_cast<int>(vlscanScanObject(handle, name, &map, flags, virusId));
        // Runs after a failed open as well as after a test.
        map.Close();
        return static_cast<VlErrorCode>(rc);
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}

VL_EXPORT VlErrorCode vlscanScanReal(void* handle, const char* name, u32 flags, u32* virusId)
{
    if (!virusId)
        return VL_ERR_INVALID;
    *virusId = 0;
    if (!handle || !name)
        return VL_ERR_INVALID;
    try {
        // Class bits from the caller are removed; classification sets them anew.
        flags &= SCAN_F_TEST_MASK;
        CObjectName object(name, false, true);
        if (!object.IsValid())
            return VL_ERR_ACCESS;
        // The id goes through a local, so *virusId keeps its 0 if an exception is caught below.
        u32 id = 0;
        const VlErrorCode rc = vlscanScanObject(handle, name, object, flags, id);
        *virusId = id;
        return rc;
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}
