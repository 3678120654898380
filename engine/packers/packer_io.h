// Input and file helpers the unpackers share: a byte window over a file
// object or a memory block for the decoders, copies of an object into a
// temporary file, a temporary path that removes its file, the in-place
// removal of a byte range, and the by-path forms of adding and removing a
// member.
#pragma once

#include <new>

#include "packer.h"
#include "vl_errors.h"
#include "vl_str.h"
#include "vl_types.h"

// --- Byte windows ---------------------------------------------------------------

// The bytes a decoder reads, in place, a window at a time.
class ByteReader {
public:
    // Makes the input at absolute offset pos readable in place: sets *data to
    // its first byte and answers how many bytes follow contiguously (at least
    // one). The bytes stay valid until the next call. Answers 0 at the end of
    // the input, or when the bytes cannot be had; LastError() tells the two
    // apart (0 at the plain end).
    virtual u32 Window(u64 pos, const u8** data) = 0;
    virtual VlErrorCode LastError() const = 0;

protected:
    ~ByteReader() = default;
};

// A ByteReader over a block of memory that the caller keeps alive.
class MemoryByteReader final : public ByteReader {
public:
    MemoryByteReader(const void* data, u64 size) : m_data(static_cast<const u8*>(data)), m_size(data ? size : 0) {}
    u32 Window(u64 pos, const u8** data) override;
    VlErrorCode LastError() const override { return VL_ERR_OK; }

private:
    const u8* m_data;
    u64 m_size;
};

// A ByteReader over a file object: the bytes at a position, in place from
// the object's mapped window (or its memory block). The object must be
// mapped (or be a memory object) while the reader is used; a window that
// cannot be had answers 0 with the object's error (5 when it has none).
class FileByteReader final : public ByteReader {
public:
    explicit FileByteReader(CGenericFile* file) : m_file(file), m_error(0) {}
    u32 Window(u64 pos, const u8** data) override;
    VlErrorCode LastError() const override { return m_error; }

private:
    CGenericFile* m_file;
    VlErrorCode m_error;
};

// --- Temporary files ----------------------------------------------------------

// The path of a temporary file that this object owns: the file is removed
// when the object lets go of it (destruction, Reset, Remove), on every way
// out of the scope that holds it. Release hands the file over instead.
class TempPath {
public:
    TempPath() = default;
    explicit TempPath(const CStr& path) : m_path(path) {}
    ~TempPath() { Remove(); }
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;

    // Removes the file held so far (if any) and takes on path.
    void Reset(const CStr& path);
    // Removes the file now; the object holds nothing afterwards. 0, or the
    // removal's error (the path is forgotten either way).
    int Remove();
    // Gives up the file without removing it and answers its path.
    CStr Release();

    bool IsSet() const { return !m_path.IsEmpty(); }
    const CStr& Get() const { return m_path; }
    const char* GetText() const { return m_path.GetText(); }

private:
    CStr m_path;
};

// Copies the whole content of object into a new temporary file made with
// MakeTempFile (exclusively, mode 0600, in the engine's temporary folder)
// and gives the file to *out (which first lets go of what it held). The
// object is read from position 0 to its size with Seek and Read, mapped or
// not; its position is left behind the content. 0; 12 without memory; the
// temporary file's error (17 when no free name is found, 28 when the disk
// is full); the object's read error, or 201 when it ends before its size.
// On failure no temporary file is left and *out holds nothing.
VlErrorCode CopyObjectToTemp(CGenericFile& object, TempPath* out);

// --- In-place removal ----------------------------------------------------------

// Moves the bytes [from, end of file) of file down to `to` and cuts the file
// to its new length (end - (from - to)): the in-place removal of the range
// [to, from).
//
// file must be a disk file open for writing and not mapped (a cut under a
// mapping would leave the mapping reaching past the end); the end is the
// file's real length, taken from its descriptor. Everything that can be
// checked is checked before the first byte is written, and any failure
// there answers with the file untouched: 204 for a file object that is not
// open for writing or is a memory object, 22 for a mapped object or for
// to > from or from past the end, or the error of taking the length. to ==
// from answers 0 and changes nothing; from == end only cuts. A read or
// write that fails once moving has begun (a device error) answers its error
// with the bytes from `to` on partly moved and the file not cut: nothing
// can restore the overwritten range then. The object's own size and
// position are not updated: close it (or open it again) before reading it.
VlErrorCode MoveTailDown(CGenericFile& file, u64 from, u64 to);

// --- Member operations by path --------------------------------------------------

// The by-path forms of an unpacker's member operations. PackerDeleteByPath
// opens archivePath as a writable file object (alternative mode, no fixed
// size), calls packer.DeleteInMap on it and closes it; PackerAddFile opens
// sourcePath for reading, calls packer.AddMap(archivePath, memberName,
// source) and closes it (archivePath is passed on as it is: AddMap judges
// it). 22 for a null archivePath or sourcePath respectively; the open's
// error; else what the unpacker's operation answers.
VlErrorCode PackerDeleteByPath(CCommonPacker& packer, const char* archivePath, const char* memberName);
VlErrorCode PackerAddFile(CCommonPacker& packer, const char* archivePath, const char* memberName,
                          const char* sourcePath);

// The Open of an unpacker whose context is made from the archive and then
// opened: 22 without a context pointer, 12 when the context cannot be had,
// else the context's own Open code (the context is deleted on failure and
// *context stays null).
template <class Context>
VlErrorCode PackerOpenContext(CFMap& archive, void** context)
{
    if (!context)
        return VL_ERR_INVALID;
    *context = nullptr;
    Context* made = new (std::nothrow) Context(&archive);
    if (!made)
        return VL_ERR_NO_MEMORY;
    const VlErrorCode rc = made->Open();
    if (rc != 0) {
        delete made;
        return rc;
    }
    *context = made;
    return 0;
}

// The other three context calls of an unpacker whose context class has
// Next(name, size) and Extract(buffer, size): 22 without a context (or
// without a size for Extract), else the context's own answer.
template <class Context>
VlErrorCode PackerCloseContext(void* context)
{
    delete static_cast<Context*>(context);
    return 0;
}

template <class Context>
VlErrorCode PackerNextOfContext(void* context, CStr& name, u32* size)
{
    if (!context)
        return VL_ERR_INVALID;
    return static_cast<Context*>(context)->Next(name, size);
}

template <class Context>
VlErrorCode PackerExtractOfContext(void* context, void* buffer, u32* size)
{
    if (!context || !size)
        return VL_ERR_INVALID;
    return static_cast<Context*>(context)->Extract(static_cast<u8*>(buffer), size);
}
