// CObjectName: the parsed name of a scanned object. The first part comes
// from the caller's text (a path, or a special name beginning with "*"), and
// the scan adds one member part per nesting level inside containers. The
// full name (the parts joined by "/") is what the scan callback reports.
#pragma once

#include <vector>

#include "vl_str.h"
#include "vl_types.h"

class CMemberFile;

// Kinds of object names.
constexpr u32 OBJECT_KIND_NONE = 0;  // no parts (not valid)
constexpr u32 OBJECT_KIND_FILE = 1;  // a file, or any path that is neither directory nor block device
constexpr u32 OBJECT_KIND_DIRECTORY = 2;
constexpr u32 OBJECT_KIND_MEMORY = 3;     // all memory: exactly "*MEMORY"
constexpr u32 OBJECT_KIND_REGION = 4;     // a memory region, or a member held in memory (base and size)
constexpr u32 OBJECT_KIND_MBR = 5;        // master boot record: "*MBR" and one character
constexpr u32 OBJECT_KIND_BOOT = 6;       // boot sector ("*BOOT" and one character), or a block device path
constexpr u32 OBJECT_KIND_TEMP_FILE = 8;  // a member unpacked into a temporary file
constexpr u32 OBJECT_KIND_PROCESS = 9;    // process region: "*PROCESS/label/base/size"

// Option bits of a name.
constexpr u32 OBJECT_NAME_WRITE = 1;     // open the object for writing
constexpr u32 OBJECT_NAME_ALT_MODE = 2;  // open it in the file object's alternative mode

struct ObjectNamePart {
    CStr name;        // path; member name; label of a memory or process region; drive character
    CStr secondName;  // the member's second name as its unpacker gives it
    u32 kind = OBJECT_KIND_NONE;
    u32 tempNumber = 0;  // number of the temporary file holding the member (0 = none)
    u32 base = 0;        // address of a memory block, or base of a region
    u64 size = 0;        // length of the block or region
    // Path of the temporary file holding a kind-8 member, exactly as the
    // temporary-name service gave it; empty when there is none. A member's
    // own name is archive content and is never opened as a path.
    CStr tempPath;
    // The scan's own member file for a kind-8 member, when the scan made
    // one (it outlives the part); the member is read from it, not by path.
    const CMemberFile* memberFile = nullptr;
    // Length of the full name before this part was added.
    u32 fullNameLength = 0;
    // The unpacker that opened this part as a container: its index + 1, 0
    // for none.
    u32 packer = 0;
};

class CObjectName {
public:
    CObjectName();
    // Parses name. A name that cannot be parsed leaves the object without
    // parts; GetParseResult tells why (22, or the attribute error such as 2).
    CObjectName(const char* name, bool openForWriting, bool alternativeMode);
    CObjectName(const CObjectName&) = default;
    CObjectName& operator=(const CObjectName&) = default;
    ~CObjectName() = default;

    bool IsValid() const { return !m_parts.empty(); }
    u32 GetParseResult() const { return m_parseResult; }
    u32 GetOptions() const { return m_options; }
    bool IsOpenForWriting() const { return (m_options & OBJECT_NAME_WRITE) != 0; }
    bool IsAlternativeMode() const { return (m_options & OBJECT_NAME_ALT_MODE) != 0; }

    // Those of the last part (kind 0, empty name, base and size 0 without parts).
    u32 GetKind() const;
    const CStr& GetName() const;
    u32 GetBase() const;
    u64 GetSize() const;

    u32 GetPartCount() const { return static_cast<u32>(m_parts.size()); }
    const ObjectNamePart& GetPart(u32 index) const { return m_parts[index]; }

    CStr GetFullName() const { return m_fullName; }
    const CStr& FullName() const { return m_fullName; }

    // Adds a part for a member or a directory entry: kind 4 when base and
    // size are both non-zero, else kind 8 when inTemporaryFile (tempPath is
    // the file that holds it), else the kind of the path full name + "/" +
    // name read without following links (its error is answered and nothing
    // is added). memberFile goes with a kind-8 part.
    int PushMember(const CStr& name, const CStr& secondName, u32 tempNumber, u32 base, u64 size,
                   bool inTemporaryFile, const CStr& tempPath = CStr(), const CMemberFile* memberFile = nullptr);
    // Removes the last part and cuts the full name back to what it was
    // before that part. Always 0.
    int PopMember();
    // Notes on the last part the unpacker (index) that opens it as a
    // container; nothing without parts.
    void SetPacker(u32 index)
    {
        if (!m_parts.empty())
            m_parts.back().packer = index + 1;
    }

    // The name by which the object is opened: the full name for a file; the
    // temporary file's path for a kind-8 member (empty without one);
    // "*MEMORY/label/base/size" or "*PROCESS/label/base/size" in lower-case
    // hexadecimal for kinds 4 and 9; empty for every other kind.
    CStr GetOpenName() const;

private:
    u32 Parse(const char* name);
    u32 ParseSpecial(const std::string& text, const char* original);

    u32 m_options;
    std::vector<ObjectNamePart> m_parts;
    CStr m_fullName;
    u32 m_parseResult;
};

// Kind of a path from its own attributes (links are not followed): block
// device 6, directory 2, everything else 1. The attribute error otherwise.
int ObjectKindOfPath(const char* path, u32* kind);
