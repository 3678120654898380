/*
 * Handle-based exports turn null arguments away, cast the handle to its CWork and then either put
 * a query to the shared CVpsDatabase with that handle's object set or read and change a setting of
 * the work object. Text answers are gathered in a local CStr and reach the caller's buffer through
 * CopyTextToBuffer; a database error is passed on before that buffer is touched.
 * vlscanGetVirusCount leaves its result on the handle, and vlscanGetViruses depends on it, so the
 * two are called in that order. vlscanGetVpsInformation needs no handle and reads the database
 * file itself.
 */
#include "query_exports.h"

#include <string.h>

#include "vl_globals.h"
#include "vl_path.h"
#include "vps_reader.h"
#include "work.h"

namespace {

// The cast checks nothing: the handle must be a CWork pointer that was converted to void* as
// exactly that type.
CWork* WorkOf(void* handle) { return static_cast<CWork*>(handle); }

// Descriptions and URLs share one signature, so TextById can run either query through this member
// pointer.
typedef int (CVpsDatabase::*TextQuery)(CVpsObjectSet*, u32, bool, CStr&);

VlErrorCode TextById(void* handle, TextQuery query, u32 id, bool useDefault, char* buffer, u32* size)
{
    if (!handle || !buffer || !size)
        return VL_ERR_INVALID;
    CWork* work = WorkOf(handle);
    CStr text;
    const int rc = (VpsDatabase()->*query)(work->GetSet(), id, useDefault, text);
    if (rc != 0)
        return static_cast<VlErrorCode>(rc);
    return static_cast<VlErrorCode>(CopyTextToBuffer(text.GetText(), text.GetLength(), buffer, size));
}

}  // namespace

int CopyTextToBuffer(const char* text, u32 length, char* buffer, const u32* size)
{
    if (!buffer || !size)
        return VL_ERR_INVALID;
    // The NUL needs a byte of its own: a text of 5 characters fits when *size is 6 and is refused
    // when it is 5. A *size of 0 refuses even an empty text. The needed length is not written
    // back, so the caller has to retry with a larger buffer.
    if (length >= *size)
        return VL_ERR_BUFFER_SMALL;
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    return 0;
}

VL_EXPORT VlErrorCode vlscanGetVirusID(void* handle, const char* name, u32* id)
{
    if (!handle || !name || !id)
        return VL_ERR_INVALID;
    return static_cast<VlErrorCode>(VpsDatabase()->GetVirusID(WorkOf(handle)->GetSet(), CStr(name), id));
}

VL_EXPORT VlErrorCode vlscanGetVirusDetails(void* handle, u32 id, VirusInfoRecord* record)
{
    if (!handle || !record)
        return VL_ERR_INVALID;
    return static_cast<VlErrorCode>(VpsDatabase()->GetVirusDetails(WorkOf(handle)->GetSet(), id, record));
}

VL_EXPORT VlErrorCode vlscanGetVirusDescription(void* handle, u32 id, bool useDefault, char* buffer, u32* size)
{
    return TextById(handle, &CVpsDatabase::GetVirusDescription, id, useDefault, buffer, size);
}

VL_EXPORT VlErrorCode vlscanGetVirusURL(void* handle, u32 id, bool useDefault, char* buffer, u32* size)
{
    return TextById(handle, &CVpsDatabase::GetVirusURL, id, useDefault, buffer, size);
}

VL_EXPORT VlErrorCode vlscanGetVirusFlags(void* handle, u32 id, bool useDefault, u32* flags)
{
    if (!handle || !flags)
        return VL_ERR_INVALID;
    return static_cast<VlErrorCode>(VpsDatabase()->GetVirusFlags(WorkOf(handle)->GetSet(), id, useDefault, flags));
}

VL_EXPORT VlErrorCode vlscanGetVirusCount(void* handle, u32* count)
{
    if (!handle || !count)
        return VL_ERR_INVALID;
    CWork* work = WorkOf(handle);
    u32 n = 0;
    const int rc = VpsDatabase()->GetVirusCount(work->GetSet(), &n);
    if (rc != 0)
        return static_cast<VlErrorCode>(rc);
    // Reached only on success, so a failed query leaves both the handle's earlier count and *count
    // as they were.
    work->SetLastVirusCount(n);
    *count = n;
    return 0;
}

VL_EXPORT VlErrorCode vlscanGetViruses(void* handle, VirusInfoRecord* records)
{
    if (!handle || !records)
        return VL_ERR_INVALID;
    CWork* work = WorkOf(handle);
    // The limit comes from the handle and not from the caller, so the array must have room for
    // that many records.
    return static_cast<VlErrorCode>(VpsDatabase()->GetViruses(work->GetSet(), records, work->GetLastVirusCount()));
}

VL_EXPORT VlErrorCode vlscanGetVpsInformation(VpsInformation* info)
{
    if (!info)
        return VL_ERR_INVALID;
    const char* dataDir = GetDataDir();
    CStr path(dataDir ? dataDir : "");
    AppendToPath(path, VL_DATABASE_FILE);
    u8* image = nullptr;
    u32 length = 0;
    const int rc = ReadVpsFile(path.GetText(), &image, &length);
    if (rc != 0)
        return static_cast<VlErrorCode>(rc);
    VpsInformation filled;
    // Zeroing first leaves the label bytes behind the NUL as zeros in the caller's copy.
    memset(&filled, 0, sizeof filled);
    filled.info = VpsHeaderWord(image, VPS_OFF_INFO);
    filled.version = VpsHeaderWord(image, VPS_OFF_VERSION);
    filled.size = VpsHeaderWord(image, VPS_OFF_BODY_SIZE);
    // The file may hold a label without its NUL: at most 43 characters are
    // taken and the NUL is always added.
    const char* label = reinterpret_cast<const char*>(image + VPS_OFF_LABEL);
    // A label running on for 50 characters gives 43 here, which puts the NUL at index 43, the last
    // of the 44 bytes.
    const size_t labelLength = strnlen(label, VPS_INFO_LABEL_MAX);
    memcpy(filled.label, label, labelLength);
    filled.label[labelLength] = '\0';
    // The label pointer points into the image, so the image is released only after the text has
    // been copied.
    VpsFreeImage(image, length);
    *info = filled;
    return 0;
}

VL_EXPORT VlErrorCode vlscanGetIniRecord(void* handle, const char* key, char* buffer, u32* size)
{
    if (!handle || !key || !buffer || !size)
        return VL_ERR_INVALID;
    CStr value;
    const int rc = VpsDatabase()->GetIniRecord(WorkOf(handle)->GetSet(), CStr(key), value);
    if (rc != 0)
        return static_cast<VlErrorCode>(rc);
    return static_cast<VlErrorCode>(CopyTextToBuffer(value.GetText(), value.GetLength(), buffer, size));
}

VL_EXPORT VlErrorCode vlscanSetIniRecord(void* handle, const char* key, const char* value)
{
    if (!handle || !key || !value)
        return VL_ERR_INVALID;
    return static_cast<VlErrorCode>(VpsDatabase()->SetIniRecord(WorkOf(handle)->GetSet(), CStr(key), CStr(value)));
}

VL_EXPORT VlErrorCode vlscanGetExternModuleName(void* handle, const char* name, char* buffer, u32* size)
{
    if (!handle || !name || !buffer || !size)
        return VL_ERR_INVALID;
    CStr path;
    const int rc = VpsDatabase()->GetExternModuleName(WorkOf(handle)->GetSet(), CStr(name), path);
    if (rc != 0)
        return static_cast<VlErrorCode>(rc);
    return static_cast<VlErrorCode>(CopyTextToBuffer(path.GetText(), path.GetLength(), buffer, size));
}

VL_EXPORT u32 vlscanGetScanFlags(void* handle)
{
    // A null handle therefore looks the same as a handle with no flags set.
    if (!handle)
        return 0;
    return WorkOf(handle)->GetScanInfo().GetScanFlags();
}

VL_EXPORT VlErrorCode vlscanSetScanFlags(void* handle, u32 flags)
{
    if (!handle)
        return VL_ERR_INVALID;
    WorkOf(handle)->GetScanInfo().SetScanFlags(flags);
    return 0;
}

VL_EXPORT u32 vlscanSetMaxTestSize(void* handle, u32 size)
{
    if (!handle)
        return 0;
    return WorkOf(handle)->SetMaxTestSize(size);
}

VL_EXPORT VlErrorCode vlscanSetPackersRestriction(void* handle, u32 mask)
{
    if (!handle)
        return VL_ERR_INVALID;
    // The set exists only once CScanInfo::Init has created it. Another Init deletes it and builds
    // a new one from its own mask, so a restriction made here does not outlast that.
    CAllPackers* packers = WorkOf(handle)->GetScanInfo().GetPackers();
    if (!packers)
        return VL_ERR_NOT_SUPPORTED;
    packers->SetEnabledMask(mask);
    return 0;
}

VL_EXPORT VlErrorCode vlfilesSetExclude(void* handle, const char* patterns)
{
    if (!handle || !patterns)
        return VL_ERR_INVALID;
    // No exception may cross the C interface; whatever is thrown here is answered as lack of
    // memory.
    try {
        return static_cast<VlErrorCode>(WorkOf(handle)->SetExclude(patterns));
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
}
