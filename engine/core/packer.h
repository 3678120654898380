// The unpacker framework: the scanned object CFMap, the interface every
// container unpacker implements (CCommonPacker) and the set of unpackers a
// work handle uses (CAllPackers).
#pragma once

#include <vector>

#include "generic_file.h"
#include "vl_errors.h"
#include "vl_str.h"
#include "vl_types.h"

// Option bits of a CFMap (set by the opener from the object's kind).
enum : u32 {
    FMAP_OPTION_0 = 0x01,  // a boot record or boot sector: no unpacker is probed
    FMAP_OPTION_1 = 0x02,
    FMAP_OPTION_2 = 0x04,
    FMAP_OPTION_3 = 0x08,
    FMAP_OPTION_4 = 0x10,  // process memory: no unpacker is probed
    FMAP_OPTION_MASK = 0x1F,
};

// One area of an object that the pattern test reads.
struct VlScanArea {
    u64 offset;
    u64 length;
};

// The object a scan reads: a file object with an option word and a list of
// scan areas.
class CFMap : public CGenericFile {
public:
    CFMap();
    ~CFMap() override;
    CFMap(const CFMap&) = delete;
    CFMap& operator=(const CFMap&) = delete;

    // Closes the file object (mappings dropped, descriptor closed, an owned
    // block freed); the object can be opened again.
    int Close();

    u32 GetOptions() const { return m_options; }
    void SetOptions(u32 options) { m_options = options & FMAP_OPTION_MASK; }

    void ClearAreas() { m_areas.clear(); }
    // 0, or 12 when the list cannot grow.
    int AddArea(u64 offset, u64 length);
    u32 GetAreaCount() const { return static_cast<u32>(m_areas.size()); }
    // Null for an index past the end.
    const VlScanArea* GetArea(u32 index) const { return index < m_areas.size() ? &m_areas[index] : nullptr; }

private:
    u32 m_options;
    std::vector<VlScanArea> m_areas;
};

// The interface of every container unpacker. Per-archive state lives in the
// context that Open returns; the operations keep this slot order.
class CCommonPacker {
public:
    CCommonPacker() = default;
    CCommonPacker(const CCommonPacker&) = delete;
    CCommonPacker& operator=(const CCommonPacker&) = delete;

    // 0, or a code that makes the set leave the unpacker out.
    virtual VlErrorCode Init();
    // Called before the set frees the unpacker.
    virtual VlErrorCode Done();
    // Unused; false.
    virtual bool Query();
    // 0 when the object is in this format; any other answer means it is not.
    virtual VlErrorCode Identify(CFMap& object) = 0;
    // 0 and a new context, or a code (and no context).
    virtual VlErrorCode Open(CFMap& archive, void** context) = 0;
    // Deletes the context; a null context is accepted.
    virtual VlErrorCode Close(void* context) = 0;
    // 0: the next member's name, second name and unpacked size; 202: no more
    // members; 42053 or 42056: this member cannot be had, the next may; any
    // other code: the listing cannot go on.
    virtual VlErrorCode Next(void* context, CStr& name, CStr& secondName, u32* size) = 0;
    // Writes the member that Next announced into buffer. *size holds the
    // buffer's capacity on entry: nothing is written past it, and a member
    // larger than the capacity answers 42056. On return *size holds the
    // number of bytes written.
    virtual VlErrorCode Extract(void* context, void* buffer, u32* size) = 0;
    // Adding and removing members; 38 when the format does not support it.
    virtual VlErrorCode AddFile(const char* archivePath, const char* memberName, const char* sourcePath) = 0;
    virtual VlErrorCode AddMap(const char* archivePath, const char* memberName, CFMap& source) = 0;
    virtual VlErrorCode DeleteByPath(const char* archivePath, const char* memberName) = 0;
    virtual VlErrorCode DeleteInMap(CFMap& archive, const char* memberName) = 0;

    // After the twelve operations, so that their slots stay where they are.
    // The set deletes its unpackers through it, so their own state (such as
    // a record of a removed part) is released properly.
    virtual ~CCommonPacker();
};

// The delete callback of the file exports; the set keeps it and never calls it.
typedef bool (*VlDeleteCallback)(bool, u32, void*);

// Bits of a packer mask (the bit number is also the unpacker's index).
enum : u32 {
    PACKER_BIT_MIME = 0,
    PACKER_BIT_ZIP = 2,
    PACKER_BIT_ARJ = 3,
    PACKER_BIT_RAR = 5,
    PACKER_BIT_EXEC = 6,
    PACKER_BIT_TAR = 9,
    PACKER_BIT_GZIP = 10,
    PACKER_BIT_BZIP2 = 11,
    PACKER_BIT_ARC = 13,
    PACKER_BIT_LHA = 16,
    PACKER_SLOTS = 20,
};

// One row of the engine's unpacker table: the bit (also the slot) and the
// factory of its unpacker (null when memory runs out).
struct PackerFactoryRow {
    u32 bit;
    CCommonPacker* (*create)();
};

// The engine's unpacker table, in creation order; *count receives the
// number of rows. Defined beside the unpackers (engine/packers), so that a
// new unpacker joins by one row there and this layer names none of them.
const PackerFactoryRow* PackerTable(u32* count);

// The unpackers a work handle uses, created from a packer mask and probed
// in bit order.
class CAllPackers {
public:
    // Creates the unpacker of every set bit of *mask, calls Init on each and
    // drops those that fail (clearing their bits); *mask receives the
    // resulting available mask. Requested bits without an unpacker stay set.
    CAllPackers(u32* mask, void* context, VlDeleteCallback callback);
    // Done, then delete, for every unpacker.
    ~CAllPackers();
    CAllPackers(const CAllPackers&) = delete;
    CAllPackers& operator=(const CAllPackers&) = delete;

    // The first unpacker (lowest bit among the available and enabled ones)
    // whose Identify answers 0; *index (when given) receives its index.
    bool FindPacker(CFMap& object, u32* index);

    // Forward to the unpacker at index; 22 for an index of 20 or more or an
    // empty slot.
    VlErrorCode Open(CFMap& archive, u32 index, void** context);
    VlErrorCode Close(u32 index, void* context);
    // Empties both names first.
    VlErrorCode Next(u32 index, void* context, CStr& name, CStr& secondName, u32* size);
    // *size: the buffer's capacity in, the bytes written out.
    VlErrorCode Extract(u32 index, void* context, void* buffer, u32* size);

    // True for the unpackers whose one member is the container's own content
    // unpacked (the packed-program unpacker, index 6, and index 15).
    static bool IsSingleStream(u32 index) { return index == 6 || index == 15; }

    // Puts an unpacker that the caller created into an empty slot below 20
    // and calls its Init; its bit becomes available. The set owns the
    // unpacker from this call on and deletes it at once when it answers 22
    // (a bad or occupied slot) or Init's failing code.
    VlErrorCode Install(u32 index, CCommonPacker* packer);

    CCommonPacker* GetPacker(u32 index) const { return index < PACKER_SLOTS ? m_packers[index] : nullptr; }
    u32 GetAvailableMask() const { return m_available; }
    u32 GetEnabledMask() const { return m_enabled; }
    void SetEnabledMask(u32 mask) { m_enabled = mask; }
    void* GetContext() const { return m_context; }
    void SetContext(void* context) { m_context = context; }
    CStr* GetDestination() const { return m_destination; }
    void SetDestination(CStr* destination) { m_destination = destination; }
    VlDeleteCallback GetCallback() const { return m_callback; }
    // The bytes the running scan call may still unpack, kept current by the
    // scan driver; ~0 outside a scan. An unpacker reads it during its Open
    // through PackerUnpackBudget.
    u64 GetUnpackBudget() const { return m_unpackBudget; }
    void SetUnpackBudget(u64 bytes) { m_unpackBudget = bytes; }

    // The unpacker for one bit, or null when the engine has none for it.
    static CCommonPacker* CreatePacker(u32 bit);

    // Member operations on an object inside containers, named by the
    // archive's path followed by the member path ("/"-joined, letters
    // compared without regard to case); member_ops.cpp. secondName is the
    // buffer for the unpackers' second names. ExtractMember writes the
    // member into a new file at targetPath and fills *destination (when
    // given) with the archive path and, per level, a backslash and the
    // member's name. DeleteMember removes the member; ReplaceMember puts the
    // file at replacementPath in its place (or adds it when there is no such
    // member). The outermost archive is changed on a working copy beside it
    // that replaces it, by one rename, only once every level answered 0.
    VlErrorCode ExtractMember(const CStr& objectName, CStr& secondName, const CStr& targetPath, CStr* destination);
    VlErrorCode DeleteMember(const CStr& objectName, CStr& secondName);
    VlErrorCode ReplaceMember(const CStr& objectName, CStr& secondName, const CStr& replacementPath);
    // Splits a name into the longest leading part that is an existing file
    // and the rest behind its separator: 0, or 2 when no part is a file.
    static VlErrorCode SplitMemberPath(const CStr& objectName, CStr& archivePath, CStr& memberPath);

private:
    VlErrorCode Change(const CStr& objectName, CStr& secondName, u32 operation, const CStr& extra);
    VlErrorCode MemberOperation(const CStr& archivePath, const std::string& memberPath, CStr& secondName,
                                u32 operation, const CStr& extra);

    u32 m_available;
    u32 m_enabled;
    void* m_context;
    CStr* m_destination;
    CCommonPacker* m_packers[PACKER_SLOTS];
    VlDeleteCallback m_callback;
    u64 m_unpackBudget;
};

// During an unpacker's Open called through a set: that set's unpack budget
// (never more than the scan's maxScanBytes); otherwise maxScanBytes.
u64 PackerUnpackBudget();
