// Paths, temporary names and synchronisation-object names.
#include "vl_path.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "vl_errors.h"

namespace {

// Registered by the engine globals; a plain pointer, so nothing here needs
// construction before the library's load entry runs.
const CStr* g_instanceName = nullptr;

// The "<temp dir>/unp" prefix of every temporary name.
void TempBase(CStr& base)
{
    GetTempDirectory(base, nullptr);
    AppendToPath(base, "unp");
}

// A link counts as taken even when its target is gone, because lstat looks at the entry itself and
// does not follow it.
bool NameTaken(const CStr& path)
{
    struct stat st;
    return lstat(path.GetText(), &st) == 0;
}

// Position of the last '/' or std::string::npos.
size_t LastSlash(const CStr& path) { return path.Std().rfind('/'); }

// Shared end of CopyDirectoryPart and CopyFileNamePart. A part is copied whole or not at all: on
// failure the buffer holds an empty string, never a cut-off path.
int CopyPart(const std::string& part, bool found, char* buffer, u32 size)
{
    if (buffer == nullptr || size == 0)
        return static_cast<int>(VL_ERR_INVALID);
    // The >= keeps a byte for the NUL: "abc" needs size 4, and size 3 is refused.
    if (!found || part.size() >= size) {
        buffer[0] = '\0';
        return static_cast<int>(VL_ERR_BUFFER_SMALL);
    }
    memcpy(buffer, part.data(), part.size());
    buffer[part.size()] = '\0';
    return 0;
}

}  // namespace

void PathSetGlobals(const CStr* tempDirOverride, const CStr* instanceName)
{
    // The OS layer's own temporary files follow the same override.
    OsSetTempDirOverride(tempDirOverride);
    // Only the pointer is kept, so the string must outlive its registration, and later changes to
    // its text show up in MakeSyncObjectName.
    g_instanceName = instanceName;
}

// --- Temporary names -------------------------------------------------------

int GetTempDirectory(CStr& out, const char* subName)
{
    if (OsGetTempDirectory(out))
        return 0;
    if (subName != nullptr && subName[0] != '\0')
        AppendToPath(out, subName);
    return 0;
}

int MakeTempName(CStr& out, u32* number)
{
    CStr base;
    TempBase(base);
    if (number != nullptr && *number != 0) {
        OsTempCandidate(out, base, *number);
        return 0;
    }
    u32 used = 0;
    for (u32 attempt = 1; attempt <= OS_TEMP_ATTEMPTS; ++attempt) {
        const u32 n = OsDrawTempNumber();
        OsTempCandidate(out, base, n);
        // This exit comes before the lookup, so the last candidate stays in out unchecked and used
        // stays 0. That 0 is how a caller can tell it from a name that was found free.
        if (attempt == OS_TEMP_ATTEMPTS)
            break;
        if (!NameTaken(out)) {
            used = n;
            break;
        }
    }
    if (number != nullptr)
        *number = used;
    return 0;
}

int MakeTempFile(CStr& out, u32* number, u32 mode, OsFileHandle* fd)
{
    CStr base;
    TempBase(base);
    return OsMakeTempFile(base, out, number, mode, fd);
}

// --- Synchronisation-object names ----------------------------------------------

int MakeSyncObjectName(CStr& out, const CStr& name, bool global)
{
    // Checked before the first write to out, so a refused name leaves the caller's string alone.
    if (name.IsEmpty() || name.Std().find('/') != std::string::npos)
        return static_cast<int>(VL_ERR_INVALID);
    out = name;
    // The instance name follows without a separator: "lock" with instance "A" becomes "lockA".
    if (global && g_instanceName != nullptr && !g_instanceName->IsEmpty())
        out += *g_instanceName;
    return 0;
}

// --- Path operations ------------------------------------------------------------

int AppendToPath(CStr& path, const char* name)
{
    const u32 len = path.GetLength();
    // An empty path gets a slash too, so "" plus "unp" gives "/unp". A leading slash in name is
    // not looked at: "/tmp" plus "/a" gives "/tmp//a".
    if (len == 0 || !path.HasCharAt(len - 1, '/'))
        path += '/';
    if (name != nullptr)
        path += name;
    return 0;
}

int StripLastPathComponent(CStr& path)
{
    // "/tmp/a" becomes "/tmp" and "/a" becomes "", but "a" stays as it is. GetParentPath differs
    // there: it empties a path without a slash and reports an empty result.
    const size_t slash = LastSlash(path);
    if (slash != std::string::npos)
        path.Std().erase(slash);
    return 0;
}

int StripTrailingSlash(CStr& path)
{
    const u32 len = path.GetLength();
    // The minimum length of 2 keeps the root "/" intact. One slash goes per call, so "a//" becomes
    // "a/".
    if (len >= 2 && path.HasCharAt(len - 1, '/'))
        path.Std().erase(len - 1);
    return 0;
}

int BuildPath(CStr& out, const CStr& directory, const char* name, const char* extension)
{
    // Built in a local string, so out may be the same object as directory, or name may point into
    // out. Without a name the extension is ignored and out is just the directory.
    CStr result(directory);
    if (name != nullptr) {
        result += '/';
        result += name;
        if (extension != nullptr) {
            result += '.';
            result += extension;
        }
    }
    out = result;
    return 0;
}

int GetParentPath(CStr& path)
{
    // "/a/b" gives "/a", while "/a" gives an empty path and the error: the root is not reported as
    // a parent.
    const size_t slash = LastSlash(path);
    if (slash == std::string::npos)
        path = "";
    else
        path.Std().erase(slash);
    return path.IsEmpty() ? static_cast<int>(VL_ERR_NO_OBJECT) : 0;
}

int StripToExistingFile(CStr& path)
{
    // Each pass removes at least one slash or empties the path, so the loop ends. For "/x/y" it
    // tests "/x/y", then "/x", then stops on the empty path without trying "/".
    while (!path.IsEmpty() && !OsPathExists(path.GetText(), true)) {
        const size_t slash = LastSlash(path);
        if (slash == std::string::npos)
            path = "";
        else
            path.Std().erase(slash);
    }
    return path.IsEmpty() ? static_cast<int>(VL_ERR_NO_ENTRY) : 0;
}

bool SplitPath(CStr& path, const CStr& prefix)
{
    const std::string& p = path.Std();
    const std::string& pre = prefix.Std();
    // The match is purely textual and ignores component borders: prefix "/tmp" turns "/tmpfile"
    // into "file". An empty prefix matches and removes nothing.
    if (p.compare(0, pre.size(), pre) != 0 || p.size() < pre.size())
        return false;
    path.Std().erase(0, pre.size());
    return true;
}

int GetPathRoot(const CStr& path, CStr& root, bool withSlash)
{
    OsGetPathRoot(path, root);
    // A null name makes AppendToPath add just the slash, and only if the root does not end in one.
    if (withSlash)
        AppendToPath(root, nullptr);
    return 0;
}

int StripQuotes(CStr& path)
{
    std::string& s = path.Std();
    size_t begin = 0;
    // Quotes of both kinds are removed as a run and need not pair up.
    while (begin < s.size() && (s[begin] == '"' || s[begin] == '\''))
        ++begin;
    size_t end = s.size();
    // The bound is begin, not 0: in a text made only of quotes both indexes meet at its end, and
    // the result is empty.
    while (end > begin && (s[end - 1] == '"' || s[end - 1] == '\''))
        --end;
    s = s.substr(begin, end - begin);
    return 0;
}

int ToLowerCStr(CStr& text)
{
    // tolower is defined only for unsigned char values and EOF, so a plain char above 127,
    // negative on x86, has to be cast first.
    for (char& c : text.Std())
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return 0;
}

char* ToLowerInPlace(char* text)
{
    if (text == nullptr)
        return text;
    for (char* c = text; *c != '\0'; ++c)
        *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    return text;
}

int ReplaceCharCStr(CStr& text, char from, char to)
{
    if (from == to || from == '\0')
        return 0;
    for (char& c : text.Std())
        if (c == from)
            c = to;
    return 0;
}

int ReplaceChar(char* text, char from, char to)
{
    if (text == nullptr || from == to || from == '\0')
        return 0;
    // With to == '\0' the loop still runs over the whole original text, since it steps past the
    // NUL it has just written: "a.b.c" turns into three separate strings.
    for (char* c = text; *c != '\0'; ++c)
        if (*c == from)
            *c = to;
    return 0;
}

int CompareNoCaseN(const char* a, const char* b, u32 n)
{
    if (a == nullptr)
        a = "";
    if (b == nullptr)
        b = "";
    // For "abc" and "ABD", n = 2 gives 0 and n = 3 gives -1. An n of 0 compares nothing and
    // answers 0.
    for (u32 i = 0; n == 0xFFFFFFFFu || i < n; ++i) {
        const int ca = toupper(static_cast<unsigned char>(a[i]));
        const int cb = toupper(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;  // also when one text ends first
        // Both characters are equal here, so a NUL means both texts ended; going on would read
        // past them.
        if (ca == 0)
            return 0;
    }
    return 0;
}

int CompareNoCaseText(const CStr& a, const char* b, u32 n) { return CompareNoCaseN(a.GetText(), b, n); }

int CompareNoCaseCStr(const CStr& a, const CStr& b, u32 n) { return CompareNoCaseN(a.GetText(), b.GetText(), n); }

int CopyDirectoryPart(const CStr& path, char* buffer, u32 size)
{
    // found separates two cases with an empty part: "/x" succeeds with "", while "x" has no
    // directory and fails.
    const size_t slash = LastSlash(path);
    const bool found = slash != std::string::npos;
    return CopyPart(found ? path.Std().substr(0, slash) : std::string(), found, buffer, size);
}

int CopyFileNamePart(const CStr& path, char* buffer, u32 size)
{
    // Without a slash the whole path is the name; "/etc/" yields an empty name and still succeeds.
    const size_t slash = LastSlash(path);
    return CopyPart(slash == std::string::npos ? path.Std() : path.Std().substr(slash + 1), true, buffer, size);
}

int ReplaceFileName(CStr& path, const char* newName)
{
    const std::string& p = path.Std();
    // A bare word such as "readme" is refused. Otherwise only the last extension survives:
    // "/a.d/x.tar.gz" with "y" becomes "/a.d/y.gz".
    if (p.find('/') == std::string::npos && p.find('.') == std::string::npos)
        return static_cast<int>(VL_ERR_INVALID);
    const size_t slash = p.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // The extension is taken from the last component only: a '.' in a
    // directory name is not the file's extension.
    const size_t dot = p.find('.', nameStart) == std::string::npos ? std::string::npos : p.rfind('.');
    // p refers to path's own text, so the new path is put together separately and assigned at the
    // end.
    std::string result = p.substr(0, nameStart);
    if (newName != nullptr)
        result += newName;
    if (dot != std::string::npos)
        result += p.substr(dot);
    path = result.c_str();
    return 0;
}

int ReadFileAt(const char* path, void* buffer, u32 length, u32 offset)
{
    OsFileHandle fd;
    int code = OsOpenFile(path, OS_ACCESS_READ, &fd);
    if (code != 0)
        return code;
    // The offset counts from the start of the file and fills the low word only, so positions from
    // 4 GiB on are out of reach.
    code = OsSeekFile(fd, offset, 0, 0);
    if (code == 0)
        code = OsReadFile(fd, buffer, length, nullptr);
    // Reached after a failed seek or read as well, so the descriptor does not leak; the close
    // result is dropped to keep the earlier code.
    OsCloseFile(fd);
    return code;
}

// Reads a block, cuts it at the first line end and seeks back over the surplus, so fd must be
// seekable. A line longer than size - 1 comes out in pieces over several calls.
int ReadTextLineFd(OsFileHandle fd, char* buffer, u32 size)
{
    // Room for at least one character and the NUL; size 0 would otherwise
    // ask for 4 GiB into the caller's buffer.
    if (buffer == nullptr || size < 2)
        return static_cast<int>(VL_ERR_INVALID);
    buffer[0] = '\0';
    u32 got = 0;
    int code = OsReadFile(fd, buffer, size - 1, &got);
    // A short read is normal near the end of the file; got tells how much arrived.
    if (code != 0 && code != OS_ERR_SHORT_READ)
        return code;
    if (got == 0)
        return OS_ERR_PAST_END;
    u32 end = 0;
    while (end < got && buffer[end] != '\r' && buffer[end] != '\n')
        ++end;
    if (end < got) {
        u32 next = end;
        // Skips the whole run of line ends, so blank lines after the text vanish. For
        // "ab\r\n\r\ncd" read in one block, end is 2, next is 6 and got is 8: the seek goes back 2
        // bytes and the next call starts at "cd".
        while (next < got && (buffer[next] == '\r' || buffer[next] == '\n'))
            ++next;
        if (next < got) {
            // Step back over what was read beyond the line and its line ends.
            const u64 back = static_cast<u64>(-static_cast<i64>(got - next));
            // The negative distance travels as two 32-bit words: -2 is low 0xFFFFFFFE and high
            // 0xFFFFFFFF. The final 1 means relative to the current position.
            code = OsSeekFile(fd, static_cast<u32>(back), static_cast<u32>(back >> 32), 1);
            if (code != 0)
                return code;
        }
    }
    // end is at most got, which is at most size - 1, so the NUL fits. It may overwrite a line end,
    // so it is written after the scans.
    buffer[end] = '\0';
    return 0;
}

int RemoveFileByName(const char* path) { return OsDeleteFile(path); }

int MakeDirectoryByName(const char* path) { return OsMakeDirectory(path, OS_DIR_MODE); }

int GetUserNameBuffer(CStr& out) { return OsGetUserName(out); }

int GetWorkingDirectory(CStr& out) { return OsGetWorkingDirectory(out); }

int GetEnvironment(CStr& out, const char* name) { return OsGetEnv(name, out); }

int SetFromEnvironment(CStr& out, const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return static_cast<int>(VL_ERR_INVALID);
    int code = OsGetEnv(name, out);
    if (code != 0)
        return code;
    // Unlike GetEnvironment, a variable that is set but empty counts as a failure; out has been
    // overwritten by then.
    return out.IsEmpty() ? static_cast<int>(VL_ERR_INVALID) : 0;
}
