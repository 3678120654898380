/*
 * Restores a packed program from the mapped bytes of its object and offers the result as one
 * member. Identify maps the object just long enough to recognise it, while Open keeps the mapping
 * in a CContextExec until Close. Next does the unpacking and records the outcome in listed and
 * failed; Extract reads both, so it must come after Next. The context holds a plain pointer to the
 * object, which therefore has to outlive it.
 */
#include "pack_exec.h"

#include <new>

namespace {

// The object's error, or 22 when it has none (an empty object cannot be
// positioned and leaves no error).
VlErrorCode ObjectError(CFMap& object)
{
    const u32 e = object.GetLastError();
    return e ? static_cast<VlErrorCode>(e) : static_cast<VlErrorCode>(VL_ERR_INVALID);
}

// Positions at 0 and maps when needed (*mapped tells); 0 or the error.
VlErrorCode MapObject(CFMap& object, bool* mapped)
{
    *mapped = false;
    if (!object.SeekTo(0))
        return ObjectError(object);
    // An object that is already mapped is left as it is and *mapped stays false, so callers undo
    // just the mapping made here.
    if (!object.IsMapped()) {
        if (!object.Map())
            return ObjectError(object);
        *mapped = true;
    }
    return 0;
}

// The bytes mapped from position 0: a window may hold less than the object.
const u8* MappedBytes(CFMap& object, u32* size)
{
    *size = 0;
    if (!object.SeekTo(0))
        return nullptr;
    const u8* p = object.GetPointer();
    // Callers take p[0] as the object's first byte, so a window that starts elsewhere is refused.
    if (!p || object.GetWindowStart() != 0)
        return nullptr;
    // The smaller of the two lengths counts: a 65536-byte window over a 1000-byte object gives
    // 1000. Lengths beyond 32 bits are cut to 0xFFFFFFFF.
    const u64 length = object.GetWindowLength() < object.GetSize() ? object.GetWindowLength() : object.GetSize();
    *size = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(length);
    return p;
}

}  // namespace

VlErrorCode CPackExec::Identify(CFMap& object)
{
    bool mapped = false;
    const VlErrorCode rc = MapObject(object, &mapped);
    if (rc != 0)
        return rc;
    u32 size = 0;
    const u8* bytes = MappedBytes(object, &size);
    // The answer is kept in a bool because bytes must not be used after the Unmap below.
    const bool found = bytes && CExecImage::Recognise(bytes, size, nullptr);
    if (mapped)
        object.Unmap();
    return found ? 0 : static_cast<VlErrorCode>(VL_ERR_INVALID);
}

VlErrorCode CPackExec::Open(CFMap& archive, void** context)
{
    if (!context)
        return VL_ERR_INVALID;
    *context = nullptr;
    bool mapped = false;
    const VlErrorCode rc = MapObject(archive, &mapped);
    if (rc != 0)
        return rc;
    CContextExec* exec = new (std::nothrow) CContextExec();
    if (!exec) {
        // No context will exist for Close to clean up, so a mapping made here is undone at once.
        if (mapped)
            archive.Unmap();
        return VL_ERR_NO_MEMORY;
    }
    exec->map = &archive;
    exec->mappedHere = mapped ? 1 : 0;
    exec->name = archive.GetName();
    *context = exec;
    return 0;
}

VlErrorCode CPackExec::Close(void* context)
{
    CContextExec* exec = static_cast<CContextExec*>(context);
    if (!exec)
        return 0;
    // The mapping goes before the context, since mappedHere and map are stored in it. A mapping
    // that existed before Open stays.
    if (exec->mappedHere)
        exec->map->Unmap();
    delete exec;
    return 0;
}

VlErrorCode CPackExec::Next(void* context, CStr& name, CStr& /*secondName*/, u32* size)
{
    CContextExec* exec = static_cast<CContextExec*>(context);
    if (!exec || !size)
        return VL_ERR_INVALID;
    if (exec->listed)
        return VL_ERR_NO_MORE;
    // The image is loaded here, from the bytes mapped now, and recognised
    // again by Unpack.
    u32 length = 0;
    const u8* bytes = MappedBytes(*exec->map, &length);
    // The steps run in this order and stop at the first that fails: no bytes means no Load, and no
    // Load means no Unpack.
    const bool ok =
        bytes && exec->input.Load(bytes, length) && exec->output.InitOutput() && exec->input.Unpack(exec->output);
    // A failed unpack is still listed and Next answers 0; the failure shows in Extract, as
    // VL_ERR_EXEC_NOTHING.
    exec->failed = ok ? 0 : 1;
    exec->listed = 1;
    *size = exec->output.GetTotalSize();
    name = "[Exec]";
    return 0;
}

VlErrorCode CPackExec::Extract(void* context, void* buffer, u32* size)
{
    CContextExec* exec = static_cast<CContextExec*>(context);
    if (!exec || !size)
        return VL_ERR_INVALID;
    // *size carries the buffer's capacity in and the bytes written out. It is zeroed first, so
    // every later error reports 0 bytes.
    const u32 capacity = *size;
    *size = 0;
    if (!exec->listed || exec->failed)
        return VL_ERR_EXEC_NOTHING;
    const u32 total = exec->output.GetTotalSize();
    if (total > capacity)
        return VL_ERR_UNMONITORABLE;
    // Tested before buffer, so an empty program may be extracted with a null buffer.
    if (total == 0)
        return 0;
    if (!buffer)
        return VL_ERR_INVALID;
    CExecBuffer out;
    out.Attach(static_cast<u8*>(buffer), total, true);
    if (!exec->output.WriteTo(out))
        return VL_ERR_EXEC_NOTHING;
    *size = total;
    return 0;
}

VlErrorCode CPackExec::AddFile(const char*, const char*, const char*) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackExec::AddMap(const char*, const char*, CFMap&) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackExec::DeleteByPath(const char*, const char*) { return VL_ERR_ARCHIVE_EMPTIED; }

VlErrorCode CPackExec::DeleteInMap(CFMap&, const char*) { return VL_ERR_ARCHIVE_EMPTIED; }
