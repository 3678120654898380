// CMemberFile: the file one container member is unpacked into, made once,
// written once, read by the member's scan and removed once.
//
// The unpacker writes into one flat buffer of the member's announced size,
// but that size is the archive's claim, not its content: nothing here
// reserves it. Pages come as the unpacker writes them, so an archive that
// announces far more than it holds costs only what it holds.
//
// Two forms:
// - anonymous: a file in memory with no name on any file system (memfd).
//   The buffer is its shared mapping, so the bytes written are the file's,
//   and the member's scan reads that same mapping: no copy, no second map.
//   Its name is a temporary name that is never created: a label with the
//   form a named member file has, never a path to open.
// - named: a new file in the engine's temporary folder (MakeTempFile), for
//   members too large for memory. The buffer is private memory; Finish
//   writes the bytes produced to the file in one pass and lets the memory
//   go, so a full disk answers 28 for the bytes really produced, and the
//   scan then reads the file like any other.
//
// An anonymous member file may come from a CMemberSlots: a few memory files
// that one scan handle keeps from member to member, with their mappings,
// so that the pages of one member serve the next instead of being given
// back to the kernel and asked for again (for a mail of a few parts that
// was most of the cost of a member).
#pragma once

#include "generic_file.h"
#include "os_file.h"
#include "vl_str.h"
#include "vl_types.h"

class CMemberSlots {
public:
    // Members smaller than this take a file of their own: a few pages cost
    // little, and a handle that only sees small members holds nothing.
    static constexpr u32 kMinSize = 16 * 1024;
    // The largest member a slot takes (its mapping's length).
    static constexpr u32 kCapacity = 8 * 1024 * 1024;
    // The bytes a free slot keeps; the rest goes back when a member leaves.
    static constexpr u32 kKeep = 1024 * 1024;
    static constexpr u32 kSlots = 4;

    CMemberSlots();
    // Closes every slot.
    ~CMemberSlots();
    CMemberSlots(const CMemberSlots&) = delete;
    CMemberSlots& operator=(const CMemberSlots&) = delete;

    // A free slot for a member of size bytes, its file as long as size and
    // the first size bytes of its mapping zero; -1 when none can be had.
    int Take(u32 size);
    OsFileHandle Fd(int slot) const { return m_slots[slot].fd; }
    u8* Map(int slot) const { return m_slots[slot].map; }
    // The member's file now ends at length bytes: 0 or the error.
    int SetLength(int slot, u32 length);
    // The slot is free again.
    void Give(int slot);
    // Closes every free slot (a slot in use is closed when given back).
    void Drop();

private:
    struct Slot {
        OsFileHandle fd;
        u8* map;
        u32 length;  // the file's length
        bool busy;
        bool drop;
    };
    int Open(Slot& s);
    static void Close(Slot& s);

    Slot m_slots[kSlots];
};

class CMemberFile {
public:
    CMemberFile();
    // Unmaps, closes and removes whatever Create made.
    ~CMemberFile();
    CMemberFile(const CMemberFile&) = delete;
    CMemberFile& operator=(const CMemberFile&) = delete;

    // Makes the file and a writable buffer of size bytes (size > 0). An
    // anonymous file that cannot be had falls back to a named one. 0; 12
    // when the buffer does not fit in memory; the temporary file's error.
    int Create(u32 size, bool anonymous, CMemberSlots* slots = nullptr);
    u8* Buffer() const { return m_buffer; }
    // The unpacker wrote produced bytes (1 to the size) from the buffer's
    // start: 0, or the error of putting them in the file (28: no space).
    int Finish(u32 produced);
    // Opens map for reading on the member (after Finish); its name is the
    // member file's name; altMode as the object's open mode.
    int OpenForScan(CGenericFile& map, bool altMode) const;

    bool IsAnonymous() const { return m_anonymous; }
    const CStr& GetName() const { return m_name; }
    u32 GetNumber() const { return m_number; }
    u32 GetProduced() const { return m_produced; }

private:
    int CreateAnonymous(u32 size, CMemberSlots* slots);
    int CreateNamed(u32 size);
    void Release();

    CStr m_name;
    u32 m_number;
    OsFileHandle m_fd;
    u8* m_buffer;
    u32 m_size;
    u32 m_produced;
    bool m_anonymous;
    bool m_onDisk;
    CMemberSlots* m_slots;
    int m_slot;
};
