// Test doubles for the scan driver's tests: a fake database set that "finds"
// a virus wherever a marker text lies in the tested bytes, a test container
// format and its unpacker (members that can lie about their size, fail or
// throw), a transcript recorder for the scan callback and a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "db_set_seam.h"
#include "os_sync.h"
#include "packer.h"
#include "scan_info.h"
#include "vl_path.h"
#include "work.h"

namespace scantest {

typedef std::vector<u8> Bytes;

// --- Files ---------------------------------------------------------------------------

inline bool WriteFile(const std::string& path, const std::string& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

inline std::string Hex(const std::string& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A scratch folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir()
    {
        // No dot in the path: the "*AREA" form selects names by their dots.
        char pattern[] = "/tmp/vlscan-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made) {
            // Resolved, so reported names equal what the engine's canonical
            // path of a target gives.
            char* real = realpath(made, nullptr);
            m_path = real ? real : made;
            free(real);
        }
    }
    ~ScratchDir()
    {
        if (!m_path.empty())
            Remove(m_path);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

    static void Remove(const std::string& path)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return;
        if (S_ISDIR(st.st_mode)) {
            chmod(path.c_str(), 0700);
            if (DIR* d = opendir(path.c_str())) {
                while (dirent* e = readdir(d)) {
                    if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                        Remove(path + "/" + e->d_name);
                }
                closedir(d);
            }
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }

private:
    std::string m_path;
};

// Number of entries of a folder whose names begin with prefix.
inline int CountEntries(const std::string& dir, const char* prefix)
{
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strncmp(e->d_name, prefix, strlen(prefix)) == 0)
                ++n;
        }
        closedir(d);
    }
    return n;
}

// Entry names of a folder in readdir order (what the walk sees).
inline std::vector<std::string> ReaddirOrder(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// --- The fake database set ------------------------------------------------------------

// One call of TestFile: where the tested range starts, how long it is and
// the flag word the test received.
struct TestCall {
    std::string object;
    u64 offset;
    u64 length;
    u32 flags;
};

class FakeDatabase final : public CVpsDatabase {
public:
    FakeDatabase() { m_fakeSetObject = 0; }

    // Detection: the first marker found in the tested bytes gives its id.
    std::vector<std::pair<std::string, u32>> markers;
    // Answers of the life-cycle operations.
    int loadCode = 0;
    int openCode = 0;
    int testCode = 0;           // answered by TestFile when no marker is found
    bool throwInTest = false;
    // The file-type table ("i"); empty for none.
    Bytes fileIdTable;
    // The name table and the texts.
    std::map<u32, VirusInfoRecord> names;
    std::map<u32, std::string> descriptions;
    std::map<u32, std::string> links;
    std::map<std::string, std::string> iniRecords;
    std::map<std::string, std::string> dataFiles;

    // What happened.
    std::vector<TestCall> calls;
    int loads = 0;
    int opens = 0;
    int releases = 0;
    int cleanups = 0;
    bool onlyLoaderLeft = true;

    void AddMarker(const std::string& marker, u32 id, const char* name)
    {
        markers.emplace_back(marker, id);
        VirusInfoRecord record;
        memset(&record, 0, sizeof record);
        strncpy(record.name, name, sizeof record.name - 1);
        record.typeWord = 1;
        names[id] = record;
    }

    int LoadVps() override
    {
        ++loads;
        return loadCode;
    }
    int OpenSet(VpsChangeCallback, CVpsObjectSet** set, void*) override
    {
        if (openCode != 0)
            return openCode;
        ++opens;
        *set = reinterpret_cast<CVpsObjectSet*>(&m_fakeSetObject);
        return 0;
    }
    int ReleaseSet(CVpsObjectSet* set) override
    {
        if (set)
            ++releases;
        return 0;
    }
    bool OnlyLoaderSetLeft() override { return onlyLoaderLeft; }
    int Cleanup() override
    {
        ++cleanups;
        return 0;
    }
    int ProcessAttach(int) override { return 1; }

    int TestFile(CVpsObjectSet*, CFMap& map, u64 length, u32 flags, u32* virusId) override
    {
        *virusId = 0;
        if (throwInTest)
            throw std::runtime_error("test failure");
        const u64 start = map.GetPosition();
        calls.push_back(TestCall{map.GetName().GetText(), start, length, flags});
        const u64 end = CGenericFile::Min64(map.GetSize(), start + length);
        std::string bytes;
        if (map.Map()) {
            for (u64 pos = start; pos < end;) {
                map.SeekTo(pos);
                u8 chunk[65536];
                u32 want = static_cast<u32>(CGenericFile::Min64(sizeof chunk, end - pos));
                if (!map.Read(chunk, &want) || want == 0)
                    break;
                bytes.append(reinterpret_cast<char*>(chunk), want);
                pos += want;
            }
            map.Unmap();
        }
        map.SeekTo(start);
        for (const auto& m : markers) {
            if (bytes.find(m.first) != std::string::npos) {
                *virusId = m.second;
                return 0;
            }
        }
        return testCode;
    }

    int GetVirusID(CVpsObjectSet*, const CStr& name, u32* id) override
    {
        u32 best = 0;
        bool found = false;
        for (const auto& n : names) {
            if (strcasecmp(n.second.name, name.GetText()) == 0 && (!found || n.first < best)) {
                best = n.first;
                found = true;
            }
        }
        if (!found)
            return VL_ERR_NO_ENTRY;
        *id = best;
        return 0;
    }
    int GetVirusDetails(CVpsObjectSet*, u32 id, VirusInfoRecord* record) override
    {
        auto it = names.find(id);
        if (it == names.end())
            return VL_ERR_NO_ENTRY;
        *record = it->second;
        return 0;
    }
    int GetVirusDescription(CVpsObjectSet*, u32 id, bool useDefault, CStr& text) override
    {
        return Lookup(descriptions, id, useDefault, text);
    }
    int GetVirusURL(CVpsObjectSet*, u32 id, bool useDefault, CStr& text) override
    {
        return Lookup(links, id, useDefault, text);
    }
    int GetVirusFlags(CVpsObjectSet*, u32 id, bool, u32* flags) override
    {
        auto it = names.find(id);
        if (it == names.end())
            return VL_ERR_NO_ENTRY;
        *flags = it->second.extra;
        return 0;
    }
    int GetVirusCount(CVpsObjectSet*, u32* count) override
    {
        *count = static_cast<u32>(names.size());
        return 0;
    }
    int GetViruses(CVpsObjectSet*, VirusInfoRecord* records, u32 capacity) override
    {
        if (names.size() > capacity)
            return VL_ERR_BUFFER_SMALL;
        u32 i = 0;
        for (const auto& n : names)
            records[i++] = n.second;
        return 0;
    }
    int GetIniRecord(CVpsObjectSet*, const CStr& key, CStr& value) override
    {
        auto it = iniRecords.find(key.GetText());
        if (it == iniRecords.end())
            return VL_ERR_NO_ENTRY;
        value = it->second.c_str();
        return 0;
    }
    int SetIniRecord(CVpsObjectSet*, const CStr& key, const CStr& value) override
    {
        iniRecords[key.GetText()] = value.GetText();
        return 0;
    }
    int GetExternModuleName(CVpsObjectSet*, const CStr& name, CStr& path) override
    {
        auto it = dataFiles.find(name.GetText());
        if (it == dataFiles.end())
            return VL_ERR_NO_ENTRY;
        path = it->second.c_str();
        return 0;
    }
    const u8* GetFileIdTable(CVpsObjectSet*, u32* size) override
    {
        *size = static_cast<u32>(fileIdTable.size());
        return fileIdTable.empty() ? nullptr : fileIdTable.data();
    }
    const void* GetFileTypesF(CVpsObjectSet*) override { return nullptr; }
    const void* GetFileTypesT(CVpsObjectSet*) override { return nullptr; }

private:
    static int Lookup(const std::map<u32, std::string>& table, u32 id, bool useDefault, CStr& text)
    {
        auto it = table.find(id);
        if (it == table.end() && useDefault)
            it = table.find(0);
        if (it == table.end())
            return VL_ERR_NO_ENTRY;
        text = it->second.c_str();
        return 0;
    }

    u32 m_fakeSetObject;
};

// Installs a fake for the life of the test.
class FakeInstall {
public:
    explicit FakeInstall(FakeDatabase& db) { VpsInstallDatabase(&db); }
    ~FakeInstall() { VpsInstallDatabase(nullptr); }
    FakeInstall(const FakeInstall&) = delete;
    FakeInstall& operator=(const FakeInstall&) = delete;
};

// --- File-type table entries -------------------------------------------------------------

inline void PutLe32(Bytes& b, size_t at, u32 v)
{
    b[at] = static_cast<u8>(v);
    b[at + 1] = static_cast<u8>(v >> 8);
    b[at + 2] = static_cast<u8>(v >> 16);
    b[at + 3] = static_cast<u8>(v >> 24);
}

struct TypeEntry {
    u8 rule;
    u8 length;
    u32 cls;
    std::string data;  // extension code text, pattern or signature bytes (at most 32)
};

// u32 count (stated, may lie), then the entries.
inline Bytes MakeFileIdTable(const std::vector<TypeEntry>& entries, int statedCount = -1)
{
    Bytes b(4 + entries.size() * 44, 0);
    PutLe32(b, 0, statedCount < 0 ? static_cast<u32>(entries.size()) : static_cast<u32>(statedCount));
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t at = 4 + i * 44;
        b[at] = entries[i].rule;
        b[at + 1] = entries[i].length;
        PutLe32(b, at + 4, entries[i].cls);
        memcpy(&b[at + 12], entries[i].data.data(), entries[i].data.size() < 32 ? entries[i].data.size() : 32);
    }
    return b;
}

// --- The test container format and its unpacker ----------------------------------------------

// "TC1\n", then one member per line: name TAB announced size TAB action TAB
// hex data. Actions: "ok"; "next:<code>" (Next answers the code);
// "extract:<code>" (Extract answers it); "throw:u32:<code>", "throw:nomem",
// "throw:other" (Extract throws); "short" (Extract writes the data, fewer
// bytes than announced, and answers the count). The data is hex so that a
// marker inside a member never appears raw in the container.
struct TcMember {
    std::string name;
    u32 announced;
    std::string action;
    std::string data;
};

inline TcMember Member(const std::string& name, const std::string& data, const std::string& action = "ok")
{
    return TcMember{name, static_cast<u32>(data.size()), action, data};
}

inline std::string MakeContainer(const std::vector<TcMember>& members, const char* magic = "TC1\n")
{
    std::string out = magic;
    for (const TcMember& m : members)
        out += m.name + "\t" + std::to_string(m.announced) + "\t" + m.action + "\t" + Hex(m.data) + "\n";
    return out;
}

class TcPacker final : public CCommonPacker {
public:
    struct Context {
        std::vector<TcMember> members;
        size_t next = 0;
    };
    // The first four bytes of the format ("TC1\n", or another for a second
    // unpacker beside the first).
    explicit TcPacker(const char* magic = "TC1\n") : m_magic(magic) {}
    // Counts over the packer's life.
    int opens = 0;
    int closes = 0;

    VlErrorCode Identify(CFMap& object) override
    {
        if (!object.Map())
            return object.GetLastError() ? object.GetLastError() : VL_ERR_INVALID;
        object.SeekTo(0);
        const u8* p = object.GetPointer();
        const bool match = p && object.GetSize() >= 4 && memcmp(p, m_magic, 4) == 0;
        object.Unmap();
        return match ? 0 : VL_ERR_INVALID;
    }
    VlErrorCode Open(CFMap& archive, void** context) override
    {
        std::string text;
        if (!archive.Map())
            return VL_ERR_INVALID;
        for (u64 pos = 0; pos < archive.GetSize();) {
            archive.SeekTo(pos);
            u8 chunk[4096];
            u32 want = static_cast<u32>(CGenericFile::Min64(sizeof chunk, archive.GetSize() - pos));
            if (!archive.Read(chunk, &want) || want == 0)
                break;
            text.append(reinterpret_cast<char*>(chunk), want);
            pos += want;
        }
        archive.Unmap();
        Context* ctx = new Context;
        size_t line = text.find('\n') + 1;
        while (line < text.size()) {
            size_t end = text.find('\n', line);
            if (end == std::string::npos)
                end = text.size();
            const std::string row = text.substr(line, end - line);
            line = end + 1;
            std::vector<std::string> fields;
            size_t s = 0;
            for (;;) {
                const size_t tab = row.find('\t', s);
                fields.push_back(row.substr(s, tab == std::string::npos ? std::string::npos : tab - s));
                if (tab == std::string::npos)
                    break;
                s = tab + 1;
            }
            if (fields.size() != 4)
                continue;
            TcMember m;
            m.name = fields[0];
            m.announced = static_cast<u32>(strtoul(fields[1].c_str(), nullptr, 10));
            m.action = fields[2];
            for (size_t i = 0; i + 1 < fields[3].size(); i += 2)
                m.data += static_cast<char>(strtoul(fields[3].substr(i, 2).c_str(), nullptr, 16));
            ctx->members.push_back(m);
        }
        ++opens;
        *context = ctx;
        return 0;
    }
    VlErrorCode Close(void* context) override
    {
        ++closes;
        delete static_cast<Context*>(context);
        return 0;
    }
    VlErrorCode Next(void* context, CStr& name, CStr& secondName, u32* size) override
    {
        Context* ctx = static_cast<Context*>(context);
        if (ctx->next >= ctx->members.size())
            return VL_ERR_NO_MORE;
        const TcMember& m = ctx->members[ctx->next++];
        name = m.name.c_str();
        secondName = "";
        *size = m.announced;
        if (m.action.compare(0, 5, "next:") == 0)
            return static_cast<VlErrorCode>(strtoul(m.action.c_str() + 5, nullptr, 10));
        return 0;
    }
    VlErrorCode Extract(void* context, void* buffer, u32* size) override
    {
        Context* ctx = static_cast<Context*>(context);
        const TcMember& m = ctx->members[ctx->next - 1];
        if (m.action.compare(0, 8, "extract:") == 0)
            return static_cast<VlErrorCode>(strtoul(m.action.c_str() + 8, nullptr, 10));
        if (m.action == "throw:nomem")
            throw std::bad_alloc();
        if (m.action.compare(0, 10, "throw:u32:") == 0)
            throw static_cast<u32>(strtoul(m.action.c_str() + 10, nullptr, 10));
        if (m.action == "throw:other")
            throw std::runtime_error("member");
        // Never past the capacity: a member that does not fit cannot be
        // monitored.
        if (m.data.size() > *size)
            return VL_ERR_UNMONITORABLE;
        memcpy(buffer, m.data.data(), m.data.size());
        *size = static_cast<u32>(m.data.size());
        return 0;
    }
    VlErrorCode AddFile(const char*, const char*, const char*) override { return VL_ERR_NOT_SUPPORTED; }
    VlErrorCode AddMap(const char*, const char*, CFMap&) override { return VL_ERR_NOT_SUPPORTED; }
    VlErrorCode DeleteByPath(const char*, const char*) override { return VL_ERR_NOT_SUPPORTED; }
    VlErrorCode DeleteInMap(CFMap&, const char*) override { return VL_ERR_NOT_SUPPORTED; }

private:
    const char* m_magic;
};

// --- The callback transcript -----------------------------------------------------------------

// One line per report: "flag code id object" (id in hex, 0 for none), plus
// " @level" with the nesting argument. Names are relative to base when
// they begin with it, so expected transcripts read "F" instead of paths.
struct Transcript {
    std::string base;
    std::vector<std::string> lines;
    // Reports whose name equals this get the stop byte set.
    std::string stopAt;
    // Answer to the notice (flag 1, code 0) of an object with this name.
    std::string answerAt;
    int answer = 0;
    // Memory callback: answer, counts.
    bool memoryAnswer = true;
    int acquires = 0;
    int releases = 0;

    std::string Rel(const char* name) const
    {
        std::string n = name;
        if (!base.empty() && n.compare(0, base.size(), base) == 0 && (n.size() == base.size() || n[base.size()] == '/'))
            n = n.size() == base.size() ? "." : n.substr(base.size() + 1);
        return n;
    }
    void Add(const char* name, u32 id, u32 code, u8 flag, const std::string& level)
    {
        char head[64];
        snprintf(head, sizeof head, "%u %u %x ", flag, code, id);
        lines.push_back(head + Rel(name) + level);
    }
};

inline int RecordReport(const char* name, u32 id, u32 code, u8 flag, void* context, u8* stop)
{
    Transcript* t = static_cast<Transcript*>(context);
    t->Add(name, id, code, flag, "");
    if (!t->stopAt.empty() && t->Rel(name) == t->stopAt)
        *stop = 1;
    if (!t->answerAt.empty() && t->Rel(name) == t->answerAt && flag == 1 && code == 0)
        return t->answer;
    return 0;
}

inline int RecordNested(const char* name, u32 id, u32 code, u8 flag, void* context, u32 level, u8* stop)
{
    Transcript* t = static_cast<Transcript*>(context);
    t->Add(name, id, code, flag, " @" + std::to_string(level));
    (void)stop;
    return 0;
}

inline bool MemoryCallback(bool acquire, u32, void* context)
{
    Transcript* t = static_cast<Transcript*>(context);
    if (acquire) {
        ++t->acquires;
        return t->memoryAnswer;
    }
    ++t->releases;
    return false;
}

// Shorthands for expected lines: N(x) is the notice before a content test.
inline std::string N(const std::string& object) { return "1 0 0 " + object; }
inline std::string Final(const std::string& object, u32 id = 0, u32 code = 0)
{
    char head[64];
    snprintf(head, sizeof head, "0 %u %x ", code, id);
    return head + object;
}
inline std::string Note(const std::string& object, u32 code)
{
    return "1 " + std::to_string(code) + " 0 " + object;
}

// The platform layer, once per test program.
class LayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { OsLayerAttach(1); }
    void TearDown() override { OsLayerAttach(0); }
};

}  // namespace scantest
