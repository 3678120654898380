// The ARC unpacker. ARC members are decoded whole when the archive is
// opened: each into its own file (named by its index, never by the name the
// sender chose) in a private directory that the context removes on every way
// out. Next then gives the extracted members, the skipped ones and last the
// member that ended the extraction; Extract copies a member's file.
#pragma once

#include <string>
#include <vector>

#include "packer.h"
#include "packer_io.h"

// Where decoded bytes go: called with blocks of at most 32766 bytes; a
// non-zero answer stops the decoder, which answers it.
class ArcSink {
public:
    virtual VlErrorCode Write(const u8* data, u32 n) = 0;

protected:
    ~ArcSink() = default;
};

// Decodes one member's packed bytes [pos, pos + packed) of input by method
// (1 to 9) into sink. 0 when the data decoded (the caller checks the CRC);
// 42133 for damaged data the decoder itself sees (a bad squeeze tree,
// method-8 data not starting with 12, an LZW member without data); the
// input's error mapped (5 and 200 become 42133); or what sink answered.
VlErrorCode ArcDecodeMember(ByteReader& input, u64 pos, u32 packed, u32 method, ArcSink& sink);

// One member as the listing gives it.
struct ArcListed {
    std::string name;
    u32 size;
    VlErrorCode code;
    u32 index;  // the member's file is "m<index>" in the directory
};

class CContextArc {
public:
    explicit CContextArc(CFMap* archive);
    ~CContextArc();
    CContextArc(const CContextArc&) = delete;
    CContextArc& operator=(const CContextArc&) = delete;

    VlErrorCode Open();
    VlErrorCode Next(CStr& name, u32* size);
    VlErrorCode Extract(u8* buffer, u32* size);

private:
    VlErrorCode ExtractAll();
    // The member whose header starts at *pos: 0 to go on (*pos past it),
    // else the code that ends the extraction.
    VlErrorCode ExtractMember(u64* pos, u32 index, bool first);
    VlErrorCode Unpack(u64 pos, u32 packed, u32 method, u32 unpacked, u16 crc, int fd);
    VlErrorCode AddListed(std::vector<ArcListed>* list, const std::string& name, u32 size, VlErrorCode code,
                          u32 index);
    void RemoveAll();

    CFMap* m_archive;
    u8 m_holdsMap;
    FileByteReader m_reader;
    std::string m_dir;  // the private directory, empty when none was made
    int m_dirFd;
    std::vector<u32> m_files;  // indexes of the member files made
    std::vector<ArcListed> m_extracted;
    std::vector<ArcListed> m_skipped;
    std::vector<ArcListed> m_ending;
    u64 m_budget;
    u64 m_used;
    u32 m_cursor;
    const ArcListed* m_current;
};

class CPackArc : public CCommonPacker {
public:
    VlErrorCode Identify(CFMap& object) override;
    VlErrorCode Open(CFMap& archive, void** context) override;
    VlErrorCode Close(void* context) override;
    VlErrorCode Next(void* context, CStr& name, CStr& secondName, u32* size) override;
    VlErrorCode Extract(void* context, void* buffer, u32* size) override;
    // ARC archives are not changed: 38.
    VlErrorCode AddFile(const char* archivePath, const char* memberName, const char* sourcePath) override;
    VlErrorCode AddMap(const char* archivePath, const char* memberName, CFMap& source) override;
    VlErrorCode DeleteByPath(const char* archivePath, const char* memberName) override;
    VlErrorCode DeleteInMap(CFMap& archive, const char* memberName) override;
};
