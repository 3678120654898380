// The RAR unpacker: RAR 2.x/3.x archives and self-extractors listed and
// extracted through the extraction kit (rar_kit.h), members removed from
// archives that are not solid by moving the rest of the file down. What
// the kit cannot look into (encrypted entries or headers, split entries,
// RAR5, old unpacking versions) is answered as unmonitorable.
#pragma once

#include "packer.h"
#include "rar_kit.h"

class CContextRAR {
public:
    CContextRAR();
    virtual ~CContextRAR();
    CContextRAR(const CContextRAR&) = delete;
    CContextRAR& operator=(const CContextRAR&) = delete;

    VlErrorCode Open(CFMap& object);
    VlErrorCode Next(CStr& name, u32* size);
    // *size: the buffer's capacity in, the bytes written out.
    VlErrorCode Extract(u8* buffer, u32* size);
    RarKit* GetKit() const { return m_kit; }

    static VlErrorCode MapKitError(u32 kitCode, VlErrorCode engineCode);

private:
    VlErrorCode Report(CStr& name, u32* size, bool whole);

public:
    RarOpenArchiveData m_openData;
    RarHeaderData m_header;
    RarKit* m_kit;
    u8 m_entryDone;
    u8 m_headerPending;
    CStr m_tempCopy;
    u32 m_prefixSize;
    u32 m_reportedSize;
    // The kit code of the first headers, answered by the first Next.
    u32 m_firstCode;
    // The listing has ended: Next answers 202.
    u8 m_ended;
};

class CPackRar : public CCommonPacker {
public:
    VlErrorCode Identify(CFMap& object) override;
    VlErrorCode Open(CFMap& archive, void** context) override;
    VlErrorCode Close(void* context) override;
    VlErrorCode Next(void* context, CStr& name, CStr& secondName, u32* size) override;
    VlErrorCode Extract(void* context, void* buffer, u32* size) override;
    VlErrorCode AddFile(const char* archivePath, const char* memberName, const char* sourcePath) override;
    VlErrorCode AddMap(const char* archivePath, const char* memberName, CFMap& source) override;
    VlErrorCode DeleteByPath(const char* archivePath, const char* memberName) override;
    VlErrorCode DeleteInMap(CFMap& archive, const char* memberName) override;
};
