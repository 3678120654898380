/*
 * Implements the packer calls for mail messages: listing and decoding go through a CContextMime
 * handle, while removal and replacement rewrite the message on disk. Open links its context into
 * m_open and Close unlinks it; in between, Next announces the member that Extract then decodes.
 * DeleteInMap repeats RemoveOnce for a name the message itself gives and leaves the first part's
 * record in m_saved. AddMap consumes that record, so a replacement has to follow the removal on
 * the same object.
 */
#include "pack_mime.h"

#include <new>

#include "packer_io.h"
#include "vl_errors.h"

namespace {

// Lengths are compared first because MemStartsNoCase alone tests a beginning: "report.txt.exe"
// also starts with "report.txt".
bool SameNameNoCase(const CStr& a, const char* b)
{
    const u32 n = static_cast<u32>(std::char_traits<char>::length(b));
    return a.GetLength() == n && MemStartsNoCase(reinterpret_cast<const u8*>(a.GetText()), n, b);
}

}  // namespace

CPackMime::~CPackMime() = default;

VlErrorCode CPackMime::Init()
{
    m_saved.Empty();
    m_scanOnlyRefused = false;
    m_saved.hold = false;
    return 0;
}

VlErrorCode CPackMime::Done()
{
    m_saved.Empty();
    return 0;
}

VlErrorCode CPackMime::Identify(CFMap& object)
{
    u32 error = 0;
    const u32 recognition = MimeRecognizeFile(&object, &error);
    if (error)
        return error;
    return recognition != MIME_RECOGNIZED_NONE ? 0 : VL_ERR_INVALID;
}

VlErrorCode CPackMime::Open(CFMap& archive, void** context)
{
    if (!context)
        return VL_ERR_INVALID;
    *context = nullptr;
    CContextMime* ctx = nullptr;
    const u32 rc = MimeOpenContext(&archive, &ctx);
    if (rc)
        return rc;
    // The list lets ForgetMapping find the contexts that share a file when RemoveOnce closes that
    // file under them.
    ctx->nextOpen = m_open;
    m_open = ctx;
    *context = ctx;
    return 0;
}

VlErrorCode CPackMime::Close(void* context)
{
    CContextMime* ctx = static_cast<CContextMime*>(context);
    if (ctx) {
        // Walking over the links themselves unlinks the head and a later entry in the same way.
        for (CContextMime** p = &m_open; *p; p = &(*p)->nextOpen) {
            if (*p == ctx) {
                *p = ctx->nextOpen;
                break;
            }
        }
        MimeCloseContext(ctx);
    }
    // RemoveOnce sets hold around its own Close; without it the record just taken for a
    // replacement would be emptied here. Closing a context at another time drops the record.
    if (!m_saved.hold)
        m_saved.Empty();
    return 0;
}

void CPackMime::ForgetMapping(const CGenericFile* file)
{
    for (CContextMime* c = m_open; c; c = c->nextOpen)
        if (c->file == file)
            c->mapped = false;
}

VlErrorCode CPackMime::Next(void* context, CStr& name, CStr& secondName, u32* size)
{
    if (!context)
        return VL_ERR_INVALID;
    return static_cast<CContextMime*>(context)->NextPart(name, secondName, size);
}

VlErrorCode CPackMime::Extract(void* context, void* buffer, u32* size)
{
    if (!context || !size)
        return VL_ERR_INVALID;
    CContextMime* ctx = static_cast<CContextMime*>(context);
    const u32 announced = ctx->Current().size;
    // A capacity of 0 stands for the announced size.
    const u32 capacity = *size ? *size : announced;
    // The buffer must take the whole announced part: with 500 bytes announced, a capacity of 499
    // is refused and *size becomes 0.
    if (capacity < announced) {
        *size = 0;
        return VL_ERR_UNMONITORABLE;
    }
    if (!buffer && announced) {
        *size = 0;
        return VL_ERR_INVALID;
    }
    u32 written = 0;
    const u32 rc = ctx->DecodePart(static_cast<u8*>(buffer), announced, &written);
    *size = written;
    return rc;
}

VlErrorCode CPackMime::RemoveOnce(CFMap& message, const char* memberName, bool save, bool* generated, u32* at,
                                  u32* removed)
{
    *generated = false;
    *at = 0;
    *removed = 0;
    void* c = nullptr;
    VlErrorCode rc = Open(message, &c);
    if (rc)
        return rc;
    CContextMime* ctx = static_cast<CContextMime*>(c);
    CStr name;
    CStr second;
    u32 size = 0;
    for (;;) {
        rc = ctx->NextPart(name, second, &size);
        if (rc || SameNameNoCase(name, memberName))
            break;
    }
    // A member that only another reading of a malformed message gives has
    // no range of its own to cut: it is scanned, never removed.
    if (rc == 0 && ctx->Current().scanOnly)
        rc = VL_ERR_NOT_SUPPORTED;
    if (rc == 0) {
        const MimeMember m = ctx->Current();
        const u32 oldSize = ctx->GetSize();
        *generated = m.generatedName;
        const u32 headerLength = m.dataStart > m.partStart ? m.dataStart - m.partStart : 0;
        const u32 rangeEnd = m.rangeEnd > oldSize ? oldSize : m.rangeEnd;
        std::vector<u8> header;
        std::vector<u8> buffer;
        if (headerLength > MIME_MOVE_CHUNK || rangeEnd < m.partStart) {
            rc = VL_ERR_INVALID;
        } else {
            try {
                // One byte more than needed, so that data() is a usable address for a part without
                // a header. The spare byte goes again before the header is saved.
                header.resize(headerLength + 1);
                buffer.resize(MIME_MOVE_CHUNK);
            } catch (const std::bad_alloc&) {
                rc = VL_ERR_NO_MEMORY;
            }
        }
        if (rc == 0)
            rc = MimeReadAt(&message, m.partStart, header.data(), headerLength);
        // The record has to be taken before the move below, which overwrites the header bytes in
        // the file.
        if (rc == 0 && save) {
            header.resize(headerLength);
            m_saved.header.swap(header);
            m_saved.position = m.partStart;
            m_saved.encoding = m.encoding;
            m_saved.block = m.block;
            m_saved.name = m.generatedName ? std::string() : m.fileName;
            m_saved.held = true;
        }
        // The tail moves down over the part: for a part at 300 to 800 in a message of 1000 bytes,
        // the bytes from 800 on go to 300 and the file is then cut to 500.
        if (rc == 0)
            rc = MimeMoveBytes(&message, rangeEnd, oldSize, m.partStart, buffer.data());
        if (rc == 0) {
            *at = m.partStart;
            *removed = rangeEnd - m.partStart;
            const CStr path = message.GetName();
            // Nothing may map the old length again: the file is cut below it.
            message.Close();
            ForgetMapping(&message);
            rc = MimeCutFile(path, oldSize - *removed);
        } else if (rc != VL_ERR_INVALID && rc != VL_ERR_NO_MEMORY) {
            message.Close();
            ForgetMapping(&message);
        }
    }
    // The context is closed on success and on failure alike, and hold is set just for this one
    // call.
    m_saved.hold = true;
    Close(ctx);
    m_saved.hold = false;
    return rc;
}

VlErrorCode CPackMime::DeleteInMap(CFMap& archive, const char* memberName)
{
    m_saved.Empty();
    m_scanOnlyRefused = false;
    if (!memberName)
        return VL_ERR_INVALID;
    // A message held in memory cannot be cut to its new length in place.
    if (!archive.IsWritable() || archive.IsMemory())
        return VL_ERR_NOT_REMOVED;
    const CStr path = archive.GetName();
    bool generated = false;
    u32 at = 0;
    u32 removed = 0;
    VlErrorCode rc = RemoveOnce(archive, memberName, true, &generated, &at, &removed);
    if (rc == VL_ERR_NOT_SUPPORTED)
        m_scanOnlyRefused = true;
    // Two attachments of one name: removing only the first could leave the
    // infected one behind. Made-up names are unique in a listing, and the
    // next listing gives the same name to another part, so they go once.
    while (rc == 0 && !generated && removed > 0) {
        CFMap again;
        again.Reset(path);
        const int orc = again.Open(true, false, true, true, 0);
        if (orc) {
            rc = static_cast<VlErrorCode>(orc);
            break;
        }
        bool g = false;
        u32 at2 = 0;
        const VlErrorCode rc2 = RemoveOnce(again, memberName, false, &g, &at2, &removed);
        again.Close();
        // Running out of parts of that name is the normal end here, and a scan-only part stays in
        // the message without failing the removal.
        if (rc2 == VL_ERR_NO_MORE || rc2 == VL_ERR_NOT_SUPPORTED)
            break;
        if (rc2) {
            rc = rc2;
            break;
        }
        // A cut below the saved position shifts it: with position 1000, a cut of 200 bytes at 600
        // gives 800. A cut of 300 bytes at 900 reaches over the position, which then becomes 900.
        if (at2 < m_saved.position)
            m_saved.position = at2 + removed <= m_saved.position ? m_saved.position - removed : at2;
    }
    // After an error the file may already have lost a part, but no replacement may be put in, so
    // the record goes.
    if (rc)
        m_saved.Empty();
    return rc;
}

VlErrorCode CPackMime::DeleteByPath(const char* archivePath, const char* memberName)
{
    m_saved.Empty();
    return PackerDeleteByPath(*this, archivePath, memberName);
}

VlErrorCode CPackMime::AddMap(const char* archivePath, const char* memberName, CFMap& source)
{
    (void)memberName;
    if (m_scanOnlyRefused) {
        m_scanOnlyRefused = false;
        return VL_ERR_NOT_SUPPORTED;
    }
    if (!m_saved.held || m_saved.encoding > MIME_ENC_BINHEX || !archivePath)
        return VL_ERR_INVALID;
    const VlErrorCode rc = MimeInsertPart(archivePath, &source, m_saved);
    // The record serves one insertion, successful or not; a second AddMap needs a new removal.
    m_saved.Empty();
    return rc;
}

VlErrorCode CPackMime::AddFile(const char* archivePath, const char* memberName, const char* sourcePath)
{
    return PackerAddFile(*this, archivePath, memberName, sourcePath);
}
