/*
 * Builds and attaches named shared-memory blocks that hold parts of the virus database, with a
 * class for each kind of content and a letter that goes into the block's name. A block begins with
 * a little-endian 32-bit size word that counts itself, and the data follows it. Create typically
 * checks the section, measures what it will store, fills a new block and then makes it read-only.
 * Attach maps a block made elsewhere, read-only, and checks its size before use. Several classes
 * also keep a process-local map of the block's pairs, and their lookups read that map.
 */
#include "shared_object.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_shm.h"
#include "vl_bytes.h"
#include "vl_errors.h"
#include "vl_path.h"

namespace {

// Largest data size a block can have (n + 4 must fit the size word).
const u64 kMaxBlockData = 0xFFFFFFFFull - 4;

// A keyed string goes into the block as "key NUL text NUL": it needs an "="
// and a key in front of it (an empty key would read as the list's end).
const char* KeyedSplit(const char* s, u32 length)
{
    const char* eq = static_cast<const char*>(memchr(s, '=', length));
    // Only the first "=" splits, so "a=b=c" has the key "a" and the text "b=c".
    return (eq && eq != s) ? eq : nullptr;
}

// "r", "d", "u", "v": the usable strings of the section, each split at its
// first "=", back to back, then one final NUL.
int CreateKeyedBlock(CSharedObject& object, const VpsSection* section)
{
    if (section) {
        const int rc = VpsCheckStringList(section->data, section->size);
        if (rc != 0)
            return rc;
    }
    // The sum starts at 1 for the final NUL. The "=" is overwritten by the key's NUL, so a string
    // needs just one byte more than its length: "ab=cd" adds 6, and the 7 bytes become "ab", NUL,
    // "cd", NUL, NUL. Both passes must skip the same strings, or the second would write past the
    // block.
    u64 total = 1;
    VpsForEachString(section, [&](const char* s, u32 length) {
        if (KeyedSplit(s, length))
            total += static_cast<u64>(length) + 1;
    });
    // The sum is 64-bit so that it cannot wrap before this test; the cast to u32 below depends on
    // the test.
    if (total > kMaxBlockData)
        return VL_ERR_NO_MEMORY;
    int rc = object.CreateBlock(static_cast<u32>(total));
    if (rc != 0)
        return rc;
    u8* out = object.GetData();
    u32 pos = 0;
    VpsForEachString(section, [&](const char* s, u32 length) {
        const char* eq = KeyedSplit(s, length);
        if (!eq)
            return;
        memcpy(out + pos, s, length);
        out[pos + static_cast<u32>(eq - s)] = 0;
        pos += length;
        out[pos++] = 0;
    });
    out[pos] = 0;
    return object.Protect(true);
}

// Attach of an object that keeps a process-local map of its block: the
// map is built from the attached block, and a block the map cannot be read
// from is not kept.
template <typename Load, typename Clear>
int AttachWithMap(CSharedObject& object, Load load, Clear clear)
{
    if (object.IsAttached())
        return 0;
    int rc = object.AttachBlock();
    if (rc == 0)
        rc = load();
    // The map is cleared before the block goes, because a map may hold pointers into the block, as
    // CVirusDescription's does.
    if (rc != 0) {
        clear();
        object.Detach();
    }
    return rc;
}

}  // namespace

// --- CSharedObject ----------------------------------------------------------------

CSharedObject::CSharedObject(char letter) : m_data(nullptr), m_block(nullptr), m_size(0), m_writable(false)
{
    const char text[2] = {letter, 0};
    // An empty name marks the object as unusable: AttachBlock and CreateBlock then answer
    // VL_ERR_INVALID without touching shared memory.
    if (MakeSyncObjectName(m_name, CStr(text), true) != 0)
        m_name = "";
}

CSharedObject::~CSharedObject() { Detach(); }

// Counts the 4-byte size word as well as the data.
u32 CSharedObject::GetSize() { return m_size; }

bool CSharedObject::IsPerInstance() { return false; }

int CSharedObject::Attach() { return VL_ERR_NOT_SUPPORTED; }

int CSharedObject::Create(const VpsSection*, u32, VirusNameMap*) { return VL_ERR_NOT_SUPPORTED; }

int CSharedObject::AttachBlock()
{
    if (m_name.IsEmpty())
        return VL_ERR_INVALID;
    // The old block is dropped before the new one is opened, so a failure below leaves the object
    // detached.
    Detach();
    void* view = nullptr;
    int rc = OsOpenSharedMemory(m_name.GetText(), OS_MAP_READ, &view);
    if (rc != 0)
        return rc;
    u32 segmentSize = 0;
    rc = OsGetMappingInfo(view, nullptr, &segmentSize, nullptr, nullptr);
    // The size word comes from another process's build: it must describe
    // the segment that is really there.
    const u32 sizeWord = (rc == 0 && segmentSize >= 4) ? LoadLe32(static_cast<u8*>(view)) : 0;
    // A block made with n = 10 carries the word 14. The segment may be larger than that, since
    // mappings come in whole pages, but not smaller. A word below 4 could not even cover itself,
    // and taking the 4 off again would wrap to a huge data size.
    if (rc != 0 || sizeWord < 4 || sizeWord > segmentSize) {
        OsCloseSharedMemory(view);
        return rc != 0 ? rc : static_cast<int>(VL_ERR_DB_CORRUPT);
    }
    m_block = static_cast<u8*>(view);
    m_data = m_block + 4;
    m_size = sizeWord;
    m_writable = false;
    return 0;
}

int CSharedObject::CreateBlock(u32 n)
{
    if (m_name.IsEmpty())
        return VL_ERR_INVALID;
    // With n at most 0xFFFFFFFB, n + 4 reaches 0xFFFFFFFF at most and does not wrap to a tiny
    // segment.
    if (n > kMaxBlockData)
        return VL_ERR_NO_MEMORY;
    Detach();
    void* view = nullptr;
    bool created = false;
    int rc = OsCreateSharedMemory(n + 4, m_name.GetText(), &view, &created);
    if (rc != 0)
        return rc;
    if (!created) {
        // Someone else's segment: the view is read-only and may be shorter
        // than n + 4. Leave it alone.
        OsCloseSharedMemory(view);
        return EEXIST;
    }
    m_block = static_cast<u8*>(view);
    m_size = n + 4;
    StoreLe32(m_block, m_size);
    m_data = m_block + 4;
    m_writable = true;
    return 0;
}

// Covers the size word together with the data, so it must come after the last write to the block.
// Without a block there is nothing to do and the answer is 0. m_writable changes only when the
// system call succeeded.
int CSharedObject::Protect(bool readOnly)
{
    if (m_size == 0 || !m_block)
        return 0;
    const int rc = OsProtectPages(m_block, m_size, readOnly);
    if (rc == 0)
        m_writable = !readOnly;
    return rc;
}

int CSharedObject::Detach()
{
    if (!m_block)
        return 0;
    // The fields are reset even if closing fails; the error is passed on, but the object counts as
    // detached and a second call answers 0.
    const int rc = OsCloseSharedMemory(m_block);
    m_block = nullptr;
    m_data = nullptr;
    m_size = 0;
    m_writable = false;
    return rc;
}

// --- CExternalDlls -----------------------------------------------------------------

CExternalDlls::CExternalDlls() : CSharedObject('e'), m_owner(false) {}

CExternalDlls::~CExternalDlls()
{
    // Only the object that ran Create deletes files, and only while the path still names the
    // regular file it wrote. The descriptor stays open until after that check: an open inode
    // cannot be freed and its number given to another file, so equal device and inode numbers
    // really mean the same file.
    for (const WrittenFile& file : m_written) {
        struct stat st;
        if (m_owner && lstat(file.path.GetText(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<u64>(st.st_dev) == file.device && static_cast<u64>(st.st_ino) == file.inode)
            unlink(file.path.GetText());
        close(file.fd);
    }
    m_written.clear();
    m_paths.clear();
}

// The number goes in front of the first dot, which keeps the extension: "abc.dll" with 0 gives
// "abc0.dll", "a.b.c" with 1 gives "a1.b.c", and a name without a dot gets it at the end.
CStr CExternalDlls::NumberedName(const char* name, u32 k)
{
    std::string text(name ? name : "");
    const std::string number = std::to_string(k);
    const size_t dot = text.find('.');
    if (dot == std::string::npos)
        text += number;
    else
        text.insert(dot, number);
    return CStr(text.c_str());
}

bool CExternalDlls::WriteDataFile(const char* name, const u8* content, u32 size)
{
    // The name is database content: it must stay one plain name inside the
    // temporary directory, with room for the number.
    const size_t length = strlen(name);
    if (length == 0 || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
        length + 2 > NAME_MAX)
        return false;
    CStr directory;
    GetTempDirectory(directory, nullptr);
    for (u32 k = 0; k < kTries; ++k) {
        CStr path = directory;
        AppendToPath(path, NumberedName(name, k).GetText());
        // The names are predictable: never open an existing name (a planted
        // link or file counts as a failed number).
        const int fd = open(path.GetText(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        struct stat st {};
        // The mode given to open is reduced by the process's umask; fchmod sets 0644 regardless,
        // so that other users' processes can read the file.
        bool ok = fchmod(fd, 0644) == 0 && fstat(fd, &st) == 0;
        u32 done = 0;
        while (ok && done < size) {
            const ssize_t w = write(fd, content + done, size - done);
            if (w < 0 && errno == EINTR)
                continue;
            // A write may take only part of the data, so the loop goes on from done. A result of 0
            // counts as failure, since repeating it might never end.
            if (w <= 0)
                ok = false;
            else
                done += static_cast<u32>(w);
        }
        if (!ok) {
            struct stat now;
            if (lstat(path.GetText(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
                unlink(path.GetText());
            close(fd);
            continue;
        }
        // The descriptor is kept, not closed, for the destructor's identity check. If a name
        // occurs twice in the section, the second file gets the next free number and replaces the
        // first in m_paths, while m_written holds both so that both are removed.
        m_written.push_back(WrittenFile{path, fd, static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino)});
        m_paths[name] = path;
        return true;
    }
    return false;
}

int CExternalDlls::Create(const VpsSection* section, u32, VirusNameMap*)
{
    // Set before any file is written, so files from a Create that fails later, for instance in
    // CreateBlock, are still deleted by the destructor.
    m_owner = true;
    if (section) {
        const int rc = VpsCheckDataFileList(section->data, section->size);
        if (rc != 0)
            return rc;
    }
    // An entry whose every number fails is dropped without an error.
    VpsForEachDataFile(
        section, [this](const char* name, const u8* content, u32 size) { WriteDataFile(name, content, size); });
    // The files come first because the block stores their final paths. Each pair takes both texts
    // with their NULs, and 16 spare bytes, zeroed below, end the list: a 5-character name with an
    // 11-character path makes 16 + 6 + 12 = 34.
    u64 total = 16;
    for (const auto& pair : m_paths)
        total += pair.first.size() + 1 + pair.second.GetLength() + 1;
    if (total > kMaxBlockData)
        return VL_ERR_NO_MEMORY;
    int rc = CreateBlock(static_cast<u32>(total));
    if (rc != 0)
        return rc;
    u32 pos = 0;
    for (const auto& pair : m_paths) {
        memcpy(m_data + pos, pair.first.c_str(), pair.first.size() + 1);
        pos += static_cast<u32>(pair.first.size()) + 1;
        memcpy(m_data + pos, pair.second.GetText(), pair.second.GetLength() + 1);
        pos += pair.second.GetLength() + 1;
    }
    memset(m_data + pos, 0, GetDataSize() - pos);
    return Protect(true);
}

int CExternalDlls::LoadMap()
{
    m_paths.clear();
    return SharedForEachPair(m_data, GetDataSize(),
                             [this](const char* name, const char* path) { m_paths[name] = CStr(path); });
}

int CExternalDlls::Attach()
{
    return AttachWithMap(
        *this, [this] { return LoadMap(); }, [this] { m_paths.clear(); });
}

// A null name is looked up as the empty string. When nothing is found, path keeps its old value.
int CExternalDlls::GetPath(const char* name, CStr& path) const
{
    auto it = m_paths.find(name ? name : "");
    if (it == m_paths.end())
        return VL_ERR_NO_ENTRY;
    path = it->second;
    return 0;
}

// --- CIniRecords ---------------------------------------------------------------------

CIniRecords::CIniRecords() : CSharedObject('r') {}

int CIniRecords::LoadMap()
{
    m_records.clear();
    return SharedForEachPair(m_data, GetDataSize(),
                             [this](const char* key, const char* value) { m_records[key] = value; });
}

int CIniRecords::Create(const VpsSection* section, u32, VirusNameMap*)
{
    int rc = CreateKeyedBlock(*this, section);
    // The block is already read-only here; the creator fills its map by reading the block back,
    // just as an attaching process does.
    if (rc == 0)
        rc = LoadMap();
    return rc;
}

int CIniRecords::Attach()
{
    return AttachWithMap(
        *this, [this] { return LoadMap(); }, [this] { m_records.clear(); });
}

int CIniRecords::Get(const char* key, CStr& value) const
{
    auto it = m_records.find(key ? key : "");
    if (it == m_records.end())
        return VL_ERR_NO_ENTRY;
    value = it->second.c_str();
    return 0;
}

// Changes this object's map only. The shared block stays as it was, so other processes do not see
// the value, and the next LoadMap discards it.
int CIniRecords::Set(const char* key, const char* value)
{
    m_records[key ? key : ""] = value ? value : "";
    return 0;
}

// --- CFileID ----------------------------------------------------------------------------

CFileID::CFileID() : CSharedObject('i') {}

int CFileID::Create(const VpsSection* section, u32, VirusNameMap*)
{
    const u32 size = section ? section->size : 0;
    int rc = CreateBlock(size);
    if (rc != 0)
        return rc;
    // The section is stored unchanged and its entry count is not checked here; GetEntryCount does
    // that on reading. Without a section the block has no data, and there is no source to copy
    // from.
    if (size)
        memcpy(m_data, section->data, size);
    return Protect(true);
}

int CFileID::Attach() { return IsAttached() ? 0 : AttachBlock(); }

u32 CFileID::GetEntryCount() const
{
    const u32 size = GetDataSize();
    if (!m_data || size < 4)
        return 0;
    const u32 count = LoadLe32(m_data);
    // The product is taken in 64 bits, so a huge count cannot wrap and appear to fit. A count
    // whose entries would run past the data is answered as 0, which keeps a caller's loop over the
    // entries inside the block.
    if (4 + static_cast<u64>(count) * VPS_FILETYPE_ENTRY > size)
        return 0;
    return count;
}

// --- CFileTypesGlobal -----------------------------------------------------------------------

CFileTypesGlobal::CFileTypesGlobal(char letter) : CSharedObject(letter) {}

int CFileTypesGlobal::Create(const VpsSection* section, u32, VirusNameMap*)
{
    if (section) {
        const int rc = VpsCheckStringList(section->data, section->size);
        if (rc != 0)
            return rc;
    }
    // An empty string would end the list early: it is left out.
    u64 total = 1;
    // "exe", "" and "com" give 1 + 4 + 4 = 9 bytes. The copying pass below must leave out the same
    // strings.
    VpsForEachString(section, [&](const char*, u32 length) {
        if (length)
            total += static_cast<u64>(length) + 1;
    });
    if (total > kMaxBlockData)
        return VL_ERR_NO_MEMORY;
    int rc = CreateBlock(static_cast<u32>(total));
    if (rc != 0)
        return rc;
    u32 pos = 0;
    VpsForEachString(section, [&](const char* s, u32 length) {
        if (!length)
            return;
        memcpy(m_data + pos, s, length);
        pos += length;
        m_data[pos++] = 0;
    });
    m_data[pos] = 0;
    return Protect(true);
}

int CFileTypesGlobal::Attach()
{
    if (IsAttached())
        return 0;
    int rc = AttachBlock();
    if (rc != 0)
        return rc;
    // Readers walk the list up to its empty string: it must end inside.
    const u32 size = GetDataSize();
    u32 pos = 0;
    // Each round passes one string and its NUL. "exe", NUL, NUL (5 bytes) stops at pos 4 on the
    // empty string and is accepted. With only one NUL (4 bytes), pos reaches 4, the size, and the
    // block is refused; a last string without its NUL likewise ends beyond the size.
    while (pos < size && m_data[pos] != 0) {
        while (pos < size && m_data[pos] != 0)
            ++pos;
        ++pos;
    }
    if (pos >= size) {
        Detach();
        return VL_ERR_DB_CORRUPT;
    }
    return 0;
}

// --- CVirusDescription -------------------------------------------------------------------------

CVirusDescription::CVirusDescription(char letter) : CSharedObject(letter) {}

int CVirusDescription::LoadMap()
{
    m_texts.clear();
    // Keys are hexadecimal, so "1F" is stored under 31. A key without hex digits becomes 0, the id
    // that Lookup falls back to. The map's texts point into the block and are valid only while it
    // is attached.
    return SharedForEachPair(m_data, GetDataSize(), [this](const char* key, const char* text) {
        m_texts[static_cast<u32>(strtoul(key, nullptr, 16))] = text;
    });
}

int CVirusDescription::Create(const VpsSection* section, u32, VirusNameMap*)
{
    int rc = CreateKeyedBlock(*this, section);
    if (rc == 0)
        rc = LoadMap();
    return rc;
}

int CVirusDescription::Attach()
{
    return AttachWithMap(
        *this, [this] { return LoadMap(); }, [this] { m_texts.clear(); });
}

int CVirusDescription::Lookup(u32 id, bool useDefault, CStr& text) const
{
    // The texts live in the block: none without it.
    if (!IsAttached())
        return VL_ERR_NO_ENTRY;
    auto it = m_texts.find(id);
    // Entry 0 serves as the default text for ids that have none of their own, if the caller asks
    // for it.
    if (it == m_texts.end() && useDefault)
        it = m_texts.find(0);
    if (it == m_texts.end())
        return VL_ERR_NO_ENTRY;
    text = it->second;
    return 0;
}

// --- CVpsLoaded ------------------------------------------------------------------------------------

CVpsLoaded::CVpsLoaded() : CSharedObject('l') {}

// Here the argument is the data size, and the section is ignored. Only the size word is written,
// and the block stays writable because Protect is not called.
int CVpsLoaded::Create(const VpsSection*, u32 arg, VirusNameMap*) { return CreateBlock(arg); }

int CVpsLoaded::Attach() { return IsAttached() ? 0 : AttachBlock(); }

// The existence of the "l" block is itself the answer: it is opened and closed at once, without
// reading its size word or changing this object's own attachment. A name that cannot be built
// counts as not loaded.
bool CVpsLoaded::IsLoaded()
{
    CStr name;
    if (MakeSyncObjectName(name, CStr("l"), true) != 0)
        return false;
    void* view = nullptr;
    if (OsOpenSharedMemory(name.GetText(), OS_MAP_READ, &view) != 0)
        return false;
    OsCloseSharedMemory(view);
    return true;
}
