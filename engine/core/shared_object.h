// Shared database objects: each lives in one named System V segment (block)
// built once per machine from its section of "400.vps" and attached by every
// process that uses the engine.
//
// Block layout: u32 length of the whole block (the size word included),
// then the data. Blocks are read-only once built; every process reaches a
// block another process built through a read-only view.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vl_str.h"
#include "vl_types.h"
#include "vps_reader.h"

class VirusNameMap;

class CSharedObject {
public:
    // The block's name is the synchronisation-object name of letter, global.
    explicit CSharedObject(char letter);
    // Unmaps the block; derived destructors release their own state first.
    virtual ~CSharedObject();
    // The block's length including its size word (0 without a block).
    virtual u32 GetSize();
    // True when every object set of a process needs its own instance.
    virtual bool IsPerInstance();
    // Opens the block another object built and builds the process-local
    // view; 0 at once when already attached. The base answers 38.
    virtual int Attach();
    // Builds the block from a section (null: absent) and makes it
    // read-only. arg and names mean what the class says. The base answers 38.
    virtual int Create(const VpsSection* section, u32 arg, VirusNameMap* names);

    CSharedObject(const CSharedObject&) = delete;
    CSharedObject& operator=(const CSharedObject&) = delete;

    bool IsAttached() const { return m_data != nullptr; }
    // Attaches the existing segment read-only. Answers the open result, or
    // 42040 when the block's size word is below 4 or larger than the segment.
    int AttachBlock();
    // Creates the segment with n + 4 bytes and writes n + 4 into its first
    // word. A segment of that name that this call did not create (left by a
    // builder that died, or built by another user) is not touched: 17.
    int CreateBlock(u32 n);
    u8* GetData() const { return m_data; }
    // Bytes behind the size word.
    u32 GetDataSize() const { return m_size >= 4 ? m_size - 4 : 0; }
    // Read-only (PROT_READ) or readable and writable, for the whole block in
    // this process; 0 when there is no block.
    int Protect(bool readOnly);
    // True while this process may write the block (built here and not
    // protected yet, or made writable again).
    bool IsWritable() const { return m_writable; }
    // Unmaps the block; 0 when there is none.
    int Detach();
    const CStr& GetName() const { return m_name; }

protected:
    CStr m_name;
    u8* m_data;
    u8* m_block;
    u32 m_size;

private:
    bool m_writable;
};

// "e": the data files of section 10, written into the engine's temporary
// directory, and the map from each file's database name to its path.
class CExternalDlls : public CSharedObject {
public:
    CExternalDlls();
    // The object that wrote the files deletes them, but only files that are
    // still the ones it created (same device and inode as its open file).
    ~CExternalDlls() override;
    int Attach() override;
    int Create(const VpsSection* section, u32 arg, VirusNameMap* names) override;

    // 0 and the path of the data file the database carried under name; 2
    // when there is none.
    int GetPath(const char* name, CStr& path) const;
    bool IsOwner() const { return m_owner; }

    // The file name of try number k: the number goes before the first "."
    // ("a.b.c" -> "a0.b.c"), or at the end without one.
    static CStr NumberedName(const char* name, u32 k);
    // Tries per data file.
    static const u32 kTries = 50;

private:
    // A written file stays open for the object's life, so that its inode
    // number cannot pass to another file while the object may delete it.
    struct WrittenFile {
        CStr path;
        int fd;
        u64 device;
        u64 inode;
    };
    int LoadMap();
    bool WriteDataFile(const char* name, const u8* content, u32 size);

    std::map<std::string, CStr> m_paths;
    std::vector<WrittenFile> m_written;
    bool m_owner;
};

// "r": the settings records of section 9.
class CIniRecords : public CSharedObject {
public:
    CIniRecords();
    bool IsPerInstance() override { return true; }
    int Attach() override;
    int Create(const VpsSection* section, u32 arg, VirusNameMap* names) override;

    // Exact key compare. 0 and the value, or 2.
    int Get(const char* key, CStr& value) const;
    // Changes this instance's map only; the block stays as built.
    int Set(const char* key, const char* value);

private:
    int LoadMap();
    std::map<std::string, std::string> m_records;
};

// "i": the file-identification table of section 3, copied whole.
class CFileID : public CSharedObject {
public:
    CFileID();
    int Attach() override;
    // The section's bytes (arg, the section size, is not trusted beyond
    // the section itself). Without a section the block has no data.
    int Create(const VpsSection* section, u32 arg, VirusNameMap* names) override;
    // u32 count, then count entries of 44 bytes. A table shorter than its
    // count says has no usable entries: 0.
    u32 GetEntryCount() const;
};

// "f" and "t": the default file-type lists of sections 6 and 7.
class CFileTypesGlobal : public CSharedObject {
public:
    explicit CFileTypesGlobal(char letter);
    bool IsPerInstance() override { return true; }
    // 42040 when the attached list does not end inside its block.
    int Attach() override;
    int Create(const VpsSection* section, u32 arg, VirusNameMap* names) override;
    // NUL-terminated strings, ended by an empty one (the block data).
    const char* GetList() const { return reinterpret_cast<const char*>(m_data); }
};

// "d", "u" and "v": texts of sections 5, 4 and 8 keyed by virus identifier.
class CVirusDescription : public CSharedObject {
public:
    explicit CVirusDescription(char letter);
    bool IsPerInstance() override { return true; }
    int Attach() override;
    int Create(const VpsSection* section, u32 arg, VirusNameMap* names) override;

    // 0 and the text of id; without one and with useDefault, the text of
    // identifier 0; else 2.
    int Lookup(u32 id, bool useDefault, CStr& text) const;
    // Every (identifier, text) pair, in identifier order (for the build's
    // pass over "v" and "u").
    const std::map<u32, const char*>& GetEntries() const { return m_texts; }

private:
    int LoadMap();
    std::map<u32, const char*> m_texts;
};

// "l": exists while some process holds a complete database.
class CVpsLoaded : public CSharedObject {
public:
    CVpsLoaded();
    int Attach() override;
    // A block of arg zero bytes (the object set passes the page size).
    int Create(const VpsSection* section, u32 arg, VirusNameMap* names) override;
    // Whether segment "l" exists (opened read-only and closed again).
    static bool IsLoaded();
};

// Walks "key NUL text NUL" pairs of a keyed block until an empty key or the
// end of the data; fn(key, text). 42040 when a pair is not terminated
// inside the data.
template <typename Fn>
int SharedForEachPair(const u8* data, u32 size, Fn fn)
{
    u32 pos = 0;
    while (pos < size && data[pos] != 0) {
        const u32 key = pos;
        while (pos < size && data[pos] != 0)
            ++pos;
        if (pos >= size)
            return VL_ERR_DB_CORRUPT;
        const u32 text = ++pos;
        while (pos < size && data[pos] != 0)
            ++pos;
        if (pos >= size)
            return VL_ERR_DB_CORRUPT;
        ++pos;
        fn(reinterpret_cast<const char*>(data + key), reinterpret_cast<const char*>(data + text));
    }
    return 0;
}
