#include "pack_rar.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "os_file.h"
#include "pack_mime_rewrite.h"
#include "packer_io.h"
#include "vl_errors.h"
#include "vl_path.h"

namespace {

// Enough of a program to hold every signature the search may find and the
// RAR5 main header behind it.
const u32 kIdentifyBytes = 0x20000 + 0x1000;

bool IsDirectory(u32 flags) { return (flags & RAR_ENTRY_DIRECTORY) == RAR_ENTRY_DIRECTORY; }

}  // namespace

// --- CContextRAR ------------------------------------------------------------------------

CContextRAR::CContextRAR()
    : m_openData(), m_header(), m_kit(nullptr), m_entryDone(0), m_headerPending(0), m_prefixSize(0),
      m_reportedSize(0), m_firstCode(0), m_ended(0)
{
}

CContextRAR::~CContextRAR()
{
    if (m_kit)
        CloseRarArchive(m_kit);
    m_kit = nullptr;
    if (!m_tempCopy.IsEmpty())
        unlink(m_tempCopy.GetText());
}

VlErrorCode CContextRAR::MapKitError(u32 kitCode, VlErrorCode engineCode)
{
    switch (kitCode) {
    case RAR_KIT_OK:
        return engineCode == VL_ERR_IO || engineCode == VL_ERR_SHORT_READ
                   ? static_cast<VlErrorCode>(VL_ERR_RAR_DATA)
                   : engineCode;
    case RAR_KIT_END_ARCHIVE:
        return VL_ERR_NO_MORE;
    case RAR_KIT_NO_MEMORY:
        return VL_ERR_NO_MEMORY;
    case RAR_KIT_BAD_DATA:
    case RAR_KIT_BAD_ARCHIVE:
    case RAR_KIT_UNKNOWN_FORMAT:
    case RAR_KIT_EREAD:
        return VL_ERR_RAR_DATA;
    case RAR_KIT_EOPEN:
    case RAR_KIT_EWRITE:
        return VL_ERR_IO;
    case RAR_KIT_ECREATE:
        return VL_ERR_RAR_CREATE;
    case RAR_KIT_UNKNOWN:
        return VL_ERR_UNPACK_UNKNOWN;
    case RAR_KIT_ENCRYPTED:
        return VL_ERR_UNMONITORABLE;
    default:
        return VL_ERR_INVALID;
    }
}

VlErrorCode CContextRAR::Open(CFMap& object)
{
    memset(&m_openData, 0, sizeof m_openData);
    m_openData.openMode = RAR_OM_EXTRACT;
    TempPath copy;
    // An anonymous file's name is a label, not a path: its bytes go to the
    // kit from the mapping.
    if (!object.IsMemory() && !object.IsAnonymous() && OsPathExists(object.GetName().GetText(), true)) {
        m_openData.arcName = object.GetName().GetText();
    } else if (object.GetData() || object.GetSize() == 0) {
        // A block in memory goes to the kit as it is.
        m_openData.arcData = object.GetData();
        m_openData.arcDataSize = object.GetSize();
    } else {
        const VlErrorCode rc = CopyObjectToTemp(object, &copy);
        if (rc != 0)
            return MapKitError(RAR_KIT_OK, rc);
        m_openData.arcName = copy.GetText();
    }
    m_kit = OpenRarArchive(&m_openData, object.IsAltMode(), object.IsWritable());
    m_openData.arcName = nullptr;
    if (copy.IsSet())
        m_tempCopy = copy.Release();
    if (!m_kit)
        return MapKitError(m_openData.openResult, 0);
    m_prefixSize = RarGetArchiveValue(m_kit);
    for (;;) {
        const u32 rc = ReadRarHeader(m_kit, &m_header);
        if (rc == RAR_KIT_END_ARCHIVE)
            return VL_ERR_NO_MORE;
        if (rc != 0) {
            // Encrypted headers or damage: answered by the first Next, so
            // the archive is reported rather than scanned as bytes.
            m_firstCode = rc;
            break;
        }
        if (!IsDirectory(m_header.flags)) {
            m_headerPending = 1;
            break;
        }
        const u32 src = ProcessRarEntry(m_kit, RAR_SKIP, nullptr, nullptr);
        if (src != 0) {
            m_firstCode = src;
            break;
        }
    }
    m_entryDone = 1;
    return 0;
}

VlErrorCode CContextRAR::Report(CStr& name, u32* size, bool whole)
{
    try {
        name = m_header.fileName;
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    OsArchiveNameToNative(name);
    m_entryDone = 0;
    if (!whole)
        return VL_ERR_UNMONITORABLE;
    m_reportedSize = m_header.unpSize;
    if (size)
        *size = m_header.unpSize;
    return 0;
}

VlErrorCode CContextRAR::Next(CStr& name, u32* size)
{
    m_reportedSize = 0;
    if (size)
        *size = 0;
    if (!m_kit || m_ended)
        return VL_ERR_NO_MORE;
    if (m_firstCode != 0) {
        const u32 code = m_firstCode;
        m_firstCode = 0;
        m_ended = 1;
        return MapKitError(code, 0);
    }
    if (!m_entryDone) {
        m_entryDone = 1;
        const u32 rc = ProcessRarEntry(m_kit, RAR_SKIP, nullptr, nullptr);
        if (rc != 0)
            return MapKitError(rc, 0);
    }
    bool pending = m_headerPending != 0;
    m_headerPending = 0;
    for (;;) {
        if (!pending) {
            const u32 rc = ReadRarHeader(m_kit, &m_header);
            if (rc != 0) {
                m_ended = 1;
                return MapKitError(rc, 0);
            }
        }
        pending = false;
        const u32 flags = m_header.flags;
        if (IsDirectory(flags))
            continue;
        if (flags & (RAR_ENTRY_SPLIT_BEFORE | RAR_ENTRY_SPLIT_AFTER)) {
            // Part of an entry split over volumes: its content cannot be had
            // here. Behind a continued solid entry nothing decodes.
            if ((flags & RAR_ENTRY_SPLIT_BEFORE) && (flags & RAR_ENTRY_SOLID))
                m_ended = 1;
            return Report(name, size, false);
        }
        const bool decodable = m_header.unpSizeHigh == 0 && (m_header.unpVer >= 20 || m_header.method == 0x30);
        return Report(name, size, decodable);
    }
}

VlErrorCode CContextRAR::Extract(u8* buffer, u32* size)
{
    const u32 capacity = *size;
    *size = 0;
    if (!m_kit)
        return VL_ERR_RAR_DATA;
    if (m_header.flags & RAR_ENTRY_ENCRYPTED)
        return VL_ERR_UNMONITORABLE;
    if (m_entryDone || m_reportedSize < m_header.unpSize)
        return VL_ERR_RAR_DATA;
    if (m_header.unpSize > capacity)
        return VL_ERR_UNMONITORABLE;
    if (m_header.unpSize != 0 && !buffer)
        return VL_ERR_INVALID;
    CStr path;
    u32 number = 0;
    const int trc = MakeTempFile(path, &number, 0600, nullptr);
    if (trc != 0)
        return MapKitError(RAR_KIT_OK, static_cast<VlErrorCode>(trc));
    TempPath temp(path);
    m_entryDone = 1;
    const u32 krc = ProcessRarEntry(m_kit, RAR_EXTRACT, nullptr, temp.GetText());
    if (krc != 0)
        return MapKitError(krc, 0);
    const int fd = open(temp.GetText(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return MapKitError(RAR_KIT_OK, VL_ERR_IO);
    u32 done = 0;
    VlErrorCode err = 0;
    while (done < m_header.unpSize) {
        const ssize_t r = read(fd, buffer + done, m_header.unpSize - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            err = VL_ERR_IO;
        if (r <= 0)
            break;
        done += static_cast<u32>(r);
    }
    close(fd);
    m_header.unpSize = done;
    if (err == 0)
        *size = done;
    return MapKitError(RAR_KIT_OK, err);
}

// --- CPackRar ---------------------------------------------------------------------------

VlErrorCode CPackRar::Identify(CFMap& object)
{
    const u64 size = object.GetSize();
    if (size <= 8)
        return VL_ERR_INVALID;
    u8 head[8];
    u32 rc = MimeReadAt(&object, 0, head, 8);
    if (rc != 0)
        return rc;
    static const u8 kSig[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    if (memcmp(head, kSig, 7) == 0)
        return 0;
    const bool program = (head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M');
    if (!program && memcmp(head, kSig, 6) != 0)
        return VL_ERR_INVALID;
    u64 offset = 0;
    if (object.IsMemory() && object.GetData())
        return RarFindSignature(object.GetData(), size, &offset, nullptr)
                   ? 0
                   : static_cast<VlErrorCode>(VL_ERR_INVALID);
    const u32 n = size < kIdentifyBytes ? static_cast<u32>(size) : kIdentifyBytes;
    std::vector<u8> bytes;
    try {
        bytes.resize(n);
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    rc = MimeReadAt(&object, 0, bytes.data(), n);
    if (rc != 0)
        return rc;
    // The limit of the search follows from the object's size; the bytes
    // read cover it.
    return RarFindSignature(bytes.data(), n, &offset, nullptr) ? 0 : static_cast<VlErrorCode>(VL_ERR_INVALID);
}

VlErrorCode CPackRar::Open(CFMap& archive, void** context)
{
    if (!context)
        return VL_ERR_INVALID;
    *context = nullptr;
    CContextRAR* rar = new (std::nothrow) CContextRAR();
    if (!rar)
        return VL_ERR_NO_MEMORY;
    const VlErrorCode rc = rar->Open(archive);
    if (rc != 0) {
        delete rar;
        return rc;
    }
    *context = rar;
    return 0;
}

VlErrorCode CPackRar::Close(void* context) { return PackerCloseContext<CContextRAR>(context); }

VlErrorCode CPackRar::Next(void* context, CStr& name, CStr& /*secondName*/, u32* size)
{
    return PackerNextOfContext<CContextRAR>(context, name, size);
}

VlErrorCode CPackRar::Extract(void* context, void* buffer, u32* size)
{
    return PackerExtractOfContext<CContextRAR>(context, buffer, size);
}

VlErrorCode CPackRar::AddFile(const char*, const char*, const char*) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackRar::AddMap(const char*, const char*, CFMap&) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackRar::DeleteByPath(const char* archivePath, const char* memberName)
{
    return PackerDeleteByPath(*this, archivePath, memberName);
}

VlErrorCode CPackRar::DeleteInMap(CFMap& archive, const char* memberName)
{
    if (!archive.IsWritable())
        return VL_ERR_NOT_REMOVED;
    if (!memberName)
        return VL_ERR_INVALID;
    CStr member(memberName);
    OsArchiveNameToNative(member);
    u64 start = 0, end = 0;
    bool haveEnd = false;
    {
        // Every read through the kit ends here, before the first write.
        CContextRAR rar;
        VlErrorCode rc = rar.Open(archive);
        if (rc != 0)
            return rc;
        if (RarGetArchiveFlag(rar.GetKit()) == 1)
            return VL_ERR_NOT_SUPPORTED;
        for (;;) {
            CStr name;
            u32 size = 0;
            rc = rar.Next(name, &size);
            if (rc == 0 && strcasecmp(name.GetText(), member.GetText()) == 0)
                break;
            if (rc != 0 && rc != VL_ERR_UNMONITORABLE)
                return rc;
        }
        start = RarGetHeaderOffset(rar.GetKit());
        CStr name;
        u32 size = 0;
        rc = rar.Next(name, &size);
        if (rc == 0 || rc == VL_ERR_UNMONITORABLE) {
            end = RarGetHeaderOffset(rar.GetKit());
            haveEnd = true;
        } else if (rc != VL_ERR_NO_MORE) {
            return rc;
        }
    }
    const u64 size = archive.GetSize();
    if (!haveEnd || end > size)
        end = size;
    return MoveTailDown(archive, end, start);
}
