// The MIME unpacker: mail messages with their multipart structure, base64,
// quoted-printable, uuencoded and BinHex members, and the removal and
// replacement of a part in place (the replacement keeps the removed part's
// header bytes and transfer encoding).
#pragma once

#include "pack_mime_list.h"
#include "pack_mime_rewrite.h"
#include "packer.h"

class CPackMime : public CCommonPacker {
public:
    CPackMime() = default;
    ~CPackMime() override;

    VlErrorCode Init() override;
    VlErrorCode Done() override;
    // 0 for a message (or a text that carries a uuencoded or BinHex block),
    // 22 for anything else, the file's error when it cannot be mapped.
    VlErrorCode Identify(CFMap& object) override;
    VlErrorCode Open(CFMap& archive, void** context) override;
    VlErrorCode Close(void* context) override;
    // 42056 when a limit of the message is met (the list then ends).
    VlErrorCode Next(void* context, CStr& name, CStr& secondName, u32* size) override;
    VlErrorCode Extract(void* context, void* buffer, u32* size) override;
    // Put a replacement where the preceding DeleteInMap of this object
    // removed a part; 22 without one.
    VlErrorCode AddFile(const char* archivePath, const char* memberName, const char* sourcePath) override;
    VlErrorCode AddMap(const char* archivePath, const char* memberName, CFMap& source) override;
    VlErrorCode DeleteByPath(const char* archivePath, const char* memberName) override;
    // Removes every part of that name (letters compared without regard to
    // case) and keeps the first one's record for a replacement. 38 when the
    // first part of that name is scan-only (another reading of a malformed
    // message gave it); the file is then left as it is.
    VlErrorCode DeleteInMap(CFMap& archive, const char* memberName) override;

    const MimeSavedPart& GetSavedPart() const { return m_saved; }

private:
    // One removal: the first part named memberName (202 when none is).
    // *generated tells whether its name was made up, *at and *removed where
    // its range began and how many bytes it held. With save, its record is
    // kept for a replacement.
    VlErrorCode RemoveOnce(CFMap& message, const char* memberName, bool save, bool* generated, u32* at,
                           u32* removed);
    // Contexts whose file was closed under them must not unmap it again.
    void ForgetMapping(const CGenericFile* file);

    MimeSavedPart m_saved;
    // The preceding DeleteInMap met a scan-only member: its replacement is
    // refused too.
    bool m_scanOnlyRefused = false;
    CContextMime* m_open = nullptr;  // contexts of this unpacker that are open
};
