// Named shared block of the pattern test's database objects ("s" and "a"):
// a u32 length word (the word itself included), then the data.
//
// Building never adopts a block that is already there: such a block was
// left by a process that died, or was planted, and its contents do not
// belong to the database being built. A block that no process has
// attached is removed and made again; one that is attached makes the
// build fail. Attaching never creates anything.
#pragma once

#include "vl_types.h"
#include "vl_str.h"

class CPatternBlock {
public:
    // letter names the block; the segment is keyed by the global
    // synchronisation-object name made from it.
    explicit CPatternBlock(char letter);
    ~CPatternBlock();
    CPatternBlock(const CPatternBlock&) = delete;
    CPatternBlock& operator=(const CPatternBlock&) = delete;

    bool IsAttached() const { return m_data != nullptr; }
    // Opens the existing block read-only. 2 when there is none, 13 when it
    // is not trusted, 22 when its length word does not fit the segment.
    int AttachBlock();
    // Creates the block exclusively with n data bytes (n + 4 in all),
    // writable, and writes its length word. A block left without any
    // attached process is removed first; an attached one answers 17.
    int CreateBlock(u32 n);
    // Detaches; a block that this process created is removed with it.
    int Detach();
    // Write-protects the whole block in this process (or lifts that).
    int Protect(bool readOnly);

    u8* GetData() const { return m_data; }
    // The block's length including its length word.
    u32 GetSize() const { return m_size; }
    bool IsCreator() const { return m_creator; }
    const CStr& GetName() const { return m_name; }

private:
    CStr m_name;
    u8* m_block;
    u8* m_data;
    u32 m_size;
    bool m_creator;
};

// Removes the segment of the given block name when it exists, is trusted
// and no process has it attached. 0 when nothing is left under the name,
// 17 when an attached segment is in the way, 13 when it is not trusted,
// or the system error.
int PatternRemoveStaleSegment(const char* name);
