// The packed-program unpacker: a DOS program compressed by a run-time packer
// is a container of one member, "[Exec]", the program as it was before
// packing. The packer is recognised by its stub at a fixed distance from the
// entry point and the program is restored statically by the matching
// decoder (exec_image.h). The object is read through its mapped bytes only,
// never copied and never written.
#pragma once

#include "exec_image.h"
#include "packer.h"

class CContextExec {
public:
    CContextExec() : listed(0), failed(0), name(), map(nullptr), mappedHere(0) {}

    CExecImage input;
    CExecImage output;
    u32 listed;
    u32 failed;
    CStr name;
    CFMap* map;
    u8 mappedHere;
};

class CPackExec : public CCommonPacker {
public:
    VlErrorCode Identify(CFMap& object) override;
    VlErrorCode Open(CFMap& archive, void** context) override;
    VlErrorCode Close(void* context) override;
    VlErrorCode Next(void* context, CStr& name, CStr& secondName, u32* size) override;
    VlErrorCode Extract(void* context, void* buffer, u32* size) override;
    // A packed program cannot take members (38); removing its one member
    // means removing the object (42059).
    VlErrorCode AddFile(const char* archivePath, const char* memberName, const char* sourcePath) override;
    VlErrorCode AddMap(const char* archivePath, const char* memberName, CFMap& source) override;
    VlErrorCode DeleteByPath(const char* archivePath, const char* memberName) override;
    VlErrorCode DeleteInMap(CFMap& archive, const char* memberName) override;
};
