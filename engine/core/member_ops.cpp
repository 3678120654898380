// Extracting, removing and replacing a member inside containers inside
// containers. Each level below the outermost archive is unpacked into a
// temporary file, changed there and written back into its parent once its
// own change answered 0; the outermost archive is changed on a working copy
// in its own directory, which replaces it by one rename at the end, so that
// a failure at any step leaves the archive as it was.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "os_file.h"
#include "os_replace.h"
#include "packer.h"
#include "vl_errors.h"
#include "vl_path.h"

namespace {

const u32 OP_EXTRACT = 1;
const u32 OP_DELETE = 2;
const u32 OP_REPLACE = 3;
// Members this small are never matched: no container and no program that
// is worth a change fits in them.
const u32 kMinMemberSize = 8;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool SameIgnoringCase(const std::string& a, size_t from, size_t length, const std::string& b)
{
    if (b.size() != length || a.size() < from + length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (Lower(a[from + i]) != Lower(b[i]))
            return false;
    }
    return true;
}

bool Exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// A temporary file that is removed on every way out.
struct LevelTemp {
    CStr path;
    ~LevelTemp()
    {
        if (!path.IsEmpty())
            OsDeleteFile(path.GetText());
    }
};

// Unpacks the member the context stands at into the file at path, given the
// announced size as the capacity, and cuts the file to the bytes produced.
// create: the file is made here (exclusively) and removed again on failure.
VlErrorCode ExtractInto(CAllPackers& set, u32 index, void* context, u32 size, const CStr& path, bool made)
{
    CFMap target;
    target.Reset(path);
    int rc = target.Open(true, true, false, false, size);
    if (rc == 0 && !target.GetData() && size != 0)
        rc = target.GetLastError() ? static_cast<int>(target.GetLastError()) : static_cast<int>(VL_ERR_IO);
    VlErrorCode x = static_cast<VlErrorCode>(rc);
    if (!x) {
        u32 produced = size;
        x = set.Extract(index, context, target.GetData(), &produced);
        if (!x) {
            if (produced == 0 || produced > size)
                produced = size;
            target.Unmap();
            x = static_cast<VlErrorCode>(OsTruncateFile(target.GetFd(), produced));
        }
    }
    target.Close();
    if (x && made)
        OsDeleteFile(path.GetText());
    return x;
}

// One member that the path names at this level: the name it is listed by
// and the name it is stored by (what removal and adding take).
struct Match {
    std::string stored;
};

}  // namespace

VlErrorCode CAllPackers::SplitMemberPath(const CStr& objectName, CStr& archivePath, CStr& memberPath)
{
    archivePath = objectName;
    memberPath = "";
    if (objectName.IsEmpty())
        return VL_ERR_NO_ENTRY;
    if (CGenericFile::FileExists(objectName, true))
        return VL_ERR_OK;
    if (StripToExistingFile(archivePath) != 0 || archivePath.IsEmpty())
        return VL_ERR_NO_ENTRY;
    const std::string& whole = objectName.Std();
    const size_t from = archivePath.GetLength() + 1;
    memberPath = from < whole.size() ? whole.substr(from).c_str() : "";
    return VL_ERR_OK;
}

VlErrorCode CAllPackers::MemberOperation(const CStr& archivePath, const std::string& memberPath, CStr& secondName,
                                         u32 operation, const CStr& extra)
{
    if (operation < OP_EXTRACT || operation > OP_REPLACE)
        return VL_ERR_INVALID;
    CFMap map;
    map.Reset(archivePath);
    int orc = map.Open(operation != OP_EXTRACT, false, true, true, 0);
    if (orc)
        return static_cast<VlErrorCode>(orc);
    u32 index = 0;
    if (!FindPacker(map, &index))
        return VL_ERR_NOT_ARCHIVE;
    CCommonPacker* packer = GetPacker(index);
    void* context = nullptr;
    VlErrorCode rc = Open(map, index, &context);
    if (rc)
        return rc;

    std::vector<Match> last;
    bool descended = false;
    LevelTemp inner;
    std::string innerStored;
    VlErrorCode innerRc = VL_ERR_NO_MORE;
    const size_t destinationLength = GetDestination() ? GetDestination()->GetLength() : 0;
    for (;;) {
        CStr name;
        u32 size = 0;
        rc = Next(index, context, name, secondName, &size);
        if (rc != 0 && rc != VL_ERR_NO_MORE && rc != VL_ERR_UNMONITORABLE && rc < VL_ERR_ARCHIVE_FIRST)
            break;
        if (rc == VL_ERR_NO_MORE)
            break;
        if (rc != 0 || size < kMinMemberSize || name.IsEmpty())
            continue;
        const std::string& listed = name.Std();
        const std::string stored = (index == PACKER_BIT_ZIP && !secondName.IsEmpty()) ? secondName.Std() : listed;
        if (SameIgnoringCase(memberPath, 0, memberPath.size(), listed)) {
            if (operation == OP_EXTRACT) {
                if (GetDestination() && !IsSingleStream(index))
                    GetDestination()->Std() += "\\" + listed;
                const bool made = !Exists(extra.GetText());
                rc = ExtractInto(*this, index, context, size, extra, made);
                descended = true;
                innerRc = rc;
                break;
            }
            last.push_back(Match{stored});
            continue;
        }
        if (memberPath.size() <= listed.size() || memberPath[listed.size()] != '/' ||
            !SameIgnoringCase(memberPath, 0, listed.size(), listed))
            continue;
        // A container on the way: unpacked into a temporary file and changed
        // there; a level that does not hold the rest lets the next match try.
        CStr temp;
        u32 number = 0;
        rc = static_cast<VlErrorCode>(MakeTempFile(temp, &number));
        if (rc)
            break;
        inner.path = temp;
        rc = ExtractInto(*this, index, context, size, temp, false);
        if (!rc) {
            if (operation == OP_EXTRACT && GetDestination() && !IsSingleStream(index))
                GetDestination()->Std() += "\\" + listed;
            rc = MemberOperation(temp, memberPath.substr(listed.size() + 1), secondName, operation, extra);
        }
        if (rc == VL_ERR_NO_ENTRY || rc == VL_ERR_NO_MORE || rc == VL_ERR_NOT_ARCHIVE) {
            if (GetDestination())
                GetDestination()->Std().resize(destinationLength);
            OsDeleteFile(temp.GetText());
            inner.path = "";
            continue;
        }
        descended = true;
        innerRc = rc;
        innerStored = stored;
        break;
    }
    const VlErrorCode closeRc = Close(index, context);
    if (rc && rc != VL_ERR_NO_MORE && !descended)
        return rc;
    if (descended) {
        if (innerRc || operation == OP_EXTRACT)
            return innerRc ? innerRc : closeRc;
        // The inner container changed: it goes back under its stored name, or
        // is only taken out when its change emptied it.
        map.Close();
        VlErrorCode wrc = packer->DeleteByPath(archivePath.GetText(), innerStored.c_str());
        if (wrc == VL_ERR_ARCHIVE_EMPTIED)
            return static_cast<VlErrorCode>(OsDeleteFile(archivePath.GetText()));
        if ((wrc == 0 || index == PACKER_BIT_GZIP) && Exists(inner.path.GetText()) &&
            Exists(archivePath.GetText()))
            wrc = packer->AddFile(archivePath.GetText(), innerStored.c_str(), inner.path.GetText());
        return wrc;
    }

    if (operation == OP_EXTRACT)
        return VL_ERR_NO_MORE;
    if (last.empty()) {
        if (operation == OP_DELETE)
            return VL_ERR_NO_MORE;
        map.Close();
        return packer->AddFile(archivePath.GetText(), memberPath.c_str(), extra.GetText());
    }
    if (operation == OP_REPLACE && last.size() > 1)
        return VL_ERR_INVALID;
    // Every member listed under the name goes; one that an earlier removal
    // took with it counts as done.
    for (const Match& m : last) {
        map.Close();
        map.Reset(archivePath);
        orc = map.Open(true, false, true, true, 0);
        if (orc)
            return static_cast<VlErrorCode>(orc);
        VlErrorCode drc = packer->DeleteInMap(map, m.stored.c_str());
        map.Close();
        if (drc == VL_ERR_ARCHIVE_EMPTIED && operation == OP_DELETE)
            return static_cast<VlErrorCode>(OsDeleteFile(archivePath.GetText()));
        if (operation == OP_REPLACE) {
            if (drc == 0 || index == PACKER_BIT_GZIP)
                return packer->AddFile(archivePath.GetText(), m.stored.c_str(), extra.GetText());
            return drc;
        }
        if (drc && drc != VL_ERR_NO_ENTRY && drc != VL_ERR_NO_MORE)
            return drc;
    }
    return VL_ERR_OK;
}

VlErrorCode CAllPackers::Change(const CStr& objectName, CStr& secondName, u32 operation, const CStr& extra)
{
    CStr archivePath, memberPath;
    VlErrorCode rc = SplitMemberPath(objectName, archivePath, memberPath);
    if (rc)
        return rc;
    if (memberPath.IsEmpty())
        return operation == OP_REPLACE ? VL_ERR_INVALID : VL_ERR_NO_MORE;

    // The working copy: a new file beside the archive with its content.
    const int fd = open(archivePath.GetText(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return static_cast<VlErrorCode>(errno ? errno : VL_ERR_IO);
    FileReplacement copy;
    rc = copy.Begin(archivePath.GetText(), fd);
    std::vector<u8> chunk;
    try {
        chunk.resize(1u << 20);
    } catch (...) {
        rc = rc ? rc : VL_ERR_NO_MEMORY;
    }
    while (!rc) {
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            rc = static_cast<VlErrorCode>(errno ? errno : VL_ERR_IO);
        else if (n == 0)
            break;
        else
            rc = copy.Write(chunk.data(), static_cast<u32>(n));
    }
    close(fd);
    if (!rc)
        rc = copy.Finish();
    if (rc)
        return rc;
    const CStr working(copy.GetNewPath().c_str());
    rc = MemberOperation(working, memberPath.Std(), secondName, operation, extra);
    if (rc)
        return rc;
    // A change that emptied the archive removed the working copy: the
    // archive goes too.
    if (!Exists(working.GetText()))
        return static_cast<VlErrorCode>(OsDeleteFile(archivePath.GetText()));
    return copy.Commit();
}

VlErrorCode CAllPackers::DeleteMember(const CStr& objectName, CStr& secondName)
{
    try {
        return Change(objectName, secondName, OP_DELETE, CStr());
    } catch (const std::bad_alloc&) {
        return VL_ERR_NO_MEMORY;
    }
}

VlErrorCode CAllPackers::ReplaceMember(const CStr& objectName, CStr& secondName, const CStr& replacementPath)
{
    try {
        return Change(objectName, secondName, OP_REPLACE, replacementPath);
    } catch (const std::bad_alloc&) {
        return VL_ERR_NO_MEMORY;
    }
}

VlErrorCode CAllPackers::ExtractMember(const CStr& objectName, CStr& secondName, const CStr& targetPath,
                                       CStr* destination)
{
    try {
        CStr archivePath, memberPath;
        VlErrorCode rc = SplitMemberPath(objectName, archivePath, memberPath);
        if (rc)
            return rc;
        SetDestination(destination);
        if (destination)
            *destination = archivePath;
        rc = memberPath.IsEmpty()
                 ? VL_ERR_NO_MORE
                 : MemberOperation(archivePath, memberPath.Std(), secondName, OP_EXTRACT, targetPath);
        SetDestination(nullptr);
        return rc;
    } catch (const std::bad_alloc&) {
        SetDestination(nullptr);
        return VL_ERR_NO_MEMORY;
    }
}
