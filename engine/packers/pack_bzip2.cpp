/*
 * Treats a bzip2 file as a container of one member: decodes it on the first listing call, hands
 * out the decoded bytes on extraction, and writes a new file when a source is added. CPackBZip2
 * passes listing and extraction to a CContextBZip2, whose Next runs Decode into m_member; Extract
 * copies from there, so it has nothing to give until Next has succeeded. Decode reads the archive
 * by position through m_reader and gathers output in one buffer. AddMap needs no context and puts
 * the new file in the archive's place as its final step.
 */
#include "pack_bzip2.h"

#include <bzlib.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <new>

#include "pack_mime_rewrite.h"
#include "packer_io.h"

namespace {

const u32 kOutChunk = 1u << 20;

VlErrorCode MapError(u32 code)
{
    // General read errors become the format's own data error. Other codes, 0 included, pass
    // unchanged, which lets Extract wrap CopyOut's result directly.
    if (code == VL_ERR_IO || code == VL_ERR_SHORT_READ)
        return VL_ERR_BZIP2_DATA;
    return code;
}

// The digit is the block size in units of 100 KB: "BZh9" passes, "BZh0" does not. p must point to
// four readable bytes.
bool IsStreamHead(const u8* p) { return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9'; }

}  // namespace

CContextBZip2::CContextBZip2(CFMap* archive) : m_archive(archive), m_holdsMap(0), m_calls(0), m_reader(archive) {}

CContextBZip2::~CContextBZip2()
{
    if (m_holdsMap)
        m_archive->Unmap();
}

VlErrorCode CContextBZip2::Open()
{
    if (!m_archive->Map()) {
        const u32 e = m_archive->GetLastError();
        // When the map left no error, VL_ERR_IO is put in and MapError turns it into
        // VL_ERR_BZIP2_DATA, so a failed Map cannot answer 0.
        return MapError(e != 0 ? e : VL_ERR_IO);
    }
    // Set after Map has succeeded, so the destructor undoes this context's own mapping and no
    // other.
    m_holdsMap = 1;
    return 0;
}

VlErrorCode CContextBZip2::Decode()
{
    VlErrorCode rc = m_member.Create();
    if (rc != 0)
        return rc;
    u8* out = new (std::nothrow) u8[kOutChunk];
    if (!out)
        return VL_ERR_NO_MEMORY;
    bz_stream bs;
    // Zeroing selects the library's default allocators and leaves avail_in at 0, which makes the
    // first pass fetch input.
    memset(&bs, 0, sizeof bs);
    if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) {
        delete[] out;
        return VL_ERR_NO_MEMORY;
    }
    const u64 size = m_archive->GetSize();
    u64 pos = 0;
    bs.next_out = reinterpret_cast<char*>(out);
    bs.avail_out = kOutChunk;
    // A damaged or cut stream ends the member silently: it is what was
    // decoded before the damage.
    for (;;) {
        if (bs.avail_in == 0) {
            const u8* p = nullptr;
            const u32 n = m_reader.Window(pos, &p);
            if (n == 0) {
                if (m_reader.LastError() != 0)
                    rc = MapError(m_reader.LastError());
                break;
            }
            bs.next_in = const_cast<char*>(reinterpret_cast<const char*>(p));
            bs.avail_in = n;
        }
        const u32 before = bs.avail_in;
        const int brc = BZ2_bzDecompress(&bs);
        // pos counts consumed bytes, not fetched ones: with 1000 bytes given and 300 left over it
        // moves by 700, and so lands right behind a stream that ends inside a window.
        pos += before - bs.avail_in;
        // Flushing at a stream's end as well leaves the buffer empty, so the restart below can
        // reset next_out without losing bytes.
        if (bs.avail_out == 0 || brc == BZ_STREAM_END) {
            rc = m_member.Append(out, kOutChunk - bs.avail_out);
            bs.next_out = reinterpret_cast<char*>(out);
            bs.avail_out = kOutChunk;
            if (rc != 0)
                break;
        }
        if (brc == BZ_STREAM_END) {
            // Another stream may follow; other trailing bytes end the file.
            u8 head[4];
            // A failed read here counts as the end of the file; rc stays 0 and what was decoded is
            // kept.
            if (size - pos < 4 || MimeReadAt(m_archive, pos, head, 4) != 0 || !IsStreamHead(head))
                break;
            BZ2_bzDecompressEnd(&bs);
            // Clearing avail_in drops the rest of the old window. The next pass fetches a new one
            // at pos, the first byte of the next stream.
            memset(&bs, 0, sizeof bs);
            if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) {
                delete[] out;
                return VL_ERR_NO_MEMORY;
            }
            bs.next_out = reinterpret_cast<char*>(out);
            bs.avail_out = kOutChunk;
            continue;
        }
        if (brc == BZ_MEM_ERROR) {
            rc = VL_ERR_NO_MEMORY;
            break;
        }
        if (brc != BZ_OK)
            break;
    }
    // Leaving the loop on damage or at the end of input can leave up to kOutChunk - 1 decoded
    // bytes not yet written.
    if (rc == 0 && bs.avail_out != kOutChunk)
        rc = m_member.Append(out, kOutChunk - bs.avail_out);
    BZ2_bzDecompressEnd(&bs);
    delete[] out;
    return rc;
}

VlErrorCode CContextBZip2::Next(CStr& name, u32* size)
{
    static const char* const kTarExtensions[] = {"tbz2", "tbz", nullptr};
    if (size)
        *size = 0;
    // Counted before decoding, so a failed first call is not tried again: the second answers
    // VL_ERR_NO_MORE.
    if (m_calls++ != 0)
        return VL_ERR_NO_MORE;
    // "a.tbz2" gives "a.tar", "a.bz2" gives "a".
    name = StreamMemberName(m_archive->GetName(), kTarExtensions);
    const VlErrorCode rc = Decode();
    if (rc != 0) {
        // Removes partly written output; Extract then answers VL_ERR_INVALID.
        m_member.Drop();
        return rc;
    }
    if (size)
        *size = m_member.GetSize();
    return 0;
}

VlErrorCode CContextBZip2::Extract(u8* buffer, u32* size) { return MapError(m_member.CopyOut(buffer, size)); }

// --- CPackBZip2 -------------------------------------------------------------------------

VlErrorCode CPackBZip2::Identify(CFMap& object)
{
    u8 head[4];
    if (object.GetSize() < 4)
        return VL_ERR_INVALID;
    const u32 rc = MimeReadAt(&object, 0, head, 4);
    if (rc != 0)
        return rc;
    return IsStreamHead(head) ? 0 : static_cast<VlErrorCode>(VL_ERR_INVALID);
}

VlErrorCode CPackBZip2::Open(CFMap& archive, void** context)
{
    return PackerOpenContext<CContextBZip2>(archive, context);
}

VlErrorCode CPackBZip2::Close(void* context) { return PackerCloseContext<CContextBZip2>(context); }

VlErrorCode CPackBZip2::Next(void* context, CStr& name, CStr& /*secondName*/, u32* size)
{
    return PackerNextOfContext<CContextBZip2>(context, name, size);
}

VlErrorCode CPackBZip2::Extract(void* context, void* buffer, u32* size)
{
    return PackerExtractOfContext<CContextBZip2>(context, buffer, size);
}

VlErrorCode CPackBZip2::AddFile(const char* archivePath, const char* memberName, const char* sourcePath)
{
    return PackerAddFile(*this, archivePath, memberName, sourcePath);
}

VlErrorCode CPackBZip2::AddMap(const char* archivePath, const char* memberName, CFMap& source)
{
    if (!archivePath)
        return VL_ERR_INVALID;
    CStr member(memberName ? memberName : "");
    OsArchiveNameToNative(member);
    CReplacementFile out;
    VlErrorCode rc = out.Create(archivePath);
    if (rc != 0)
        return rc;
    // The stream interface over a FILE, so that a failing write or close is
    // seen (BZ2_bzclose reports neither).
    const int fd = dup(out.GetFd());
    // The FILE gets a duplicate descriptor because fclose closes it, while Commit still needs the
    // original for fsync.
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        if (fd >= 0)
            close(fd);
        return VL_ERR_CREATE_FAILED;
    }
    int bzerr = BZ_OK;
    BZFILE* bz = BZ2_bzWriteOpen(&bzerr, file, 9, 0, 0);
    if (!bz || bzerr != BZ_OK) {
        fclose(file);
        return VL_ERR_CREATE_FAILED;
    }
    rc = StreamSource(source, [bz](const u8* p, u32 n) -> VlErrorCode {
        int err = BZ_OK;
        BZ2_bzWrite(&err, bz, const_cast<u8*>(p), static_cast<int>(n));
        return err == BZ_OK ? 0 : static_cast<VlErrorCode>(VL_ERR_IO);
    });
    // After a failure the stream is abandoned instead of finished. This call does not close file,
    // hence the fclose below.
    BZ2_bzWriteClose(&bzerr, bz, rc != 0 ? 1 : 0, nullptr, nullptr);
    if (bzerr != BZ_OK && rc == 0)
        rc = VL_ERR_IO;
    if (fclose(file) != 0 && rc == 0)
        rc = VL_ERR_IO;
    // Commit has to follow fclose, which pushes the last buffered bytes to the file that Commit
    // syncs.
    return rc != 0 ? rc : out.Commit();
}

VlErrorCode CPackBZip2::DeleteByPath(const char*, const char*) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackBZip2::DeleteInMap(CFMap&, const char*) { return VL_ERR_NOT_SUPPORTED; }
