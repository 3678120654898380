/*
 * Lists a gzip file as one decoded member, extracts it, and writes new gzip files, and also holds
 * the file helpers that the one-member formats share. CContextGz::Next reads the name, then Decode
 * inflates the archive through m_reader into a CDecodedMember, from which Extract copies; Next
 * must therefore come first. Damage found after some output is kept in m_pending and reported by
 * the following Next. AddMap compresses into a CReplacementFile, which takes the archive's place
 * when Commit succeeds.
 */
#include "pack_gz.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <cstring>
#include <new>
#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include "pack_mime_rewrite.h"
#include "packer_io.h"
#include "scan_info.h"
#include "vl_path.h"

namespace {

// Decoded bytes are gathered and written this many at a time.
const u32 kOutChunk = 1u << 20;
// The longest stored file name that is taken.
const u32 kMaxName = 32767;

VlErrorCode MapError(u32 code)
{
    // Read failures are reported as damaged gzip data; 0 and other codes pass through, so results
    // can be wrapped without a test.
    if (code == VL_ERR_IO || code == VL_ERR_SHORT_READ)
        return VL_ERR_GZ_DATA;
    return code;
}

}  // namespace

// --- CDecodedMember ---------------------------------------------------------------------

CDecodedMember::CDecodedMember() : m_fd(OS_INVALID_FILE), m_size(0), m_cap(ScanLimitsGet().maxMemberBytes) {}

CDecodedMember::~CDecodedMember() { Drop(); }

void CDecodedMember::Drop()
{
    // Can be called again at any time: fd, path and size return to the empty state, in which
    // Append and CopyOut answer VL_ERR_INVALID.
    if (m_fd != OS_INVALID_FILE)
        OsCloseFile(m_fd);
    m_fd = OS_INVALID_FILE;
    m_path.Remove();
    m_size = 0;
}

VlErrorCode CDecodedMember::Create()
{
    // A member left from an earlier call is removed first, which also sets m_size back to 0 for
    // the cap test in Append.
    Drop();
    CStr path;
    OsFileHandle fd = OS_INVALID_FILE;
    const int rc = MakeTempFile(path, nullptr, 0600, &fd);
    if (rc != 0)
        return static_cast<VlErrorCode>(rc);
    m_path.Reset(path);
    m_fd = fd;
    return 0;
}

VlErrorCode CDecodedMember::Append(const u8* p, u32 n)
{
    if (m_fd == OS_INVALID_FILE)
        return VL_ERR_INVALID;
    // Written as a subtraction because m_size + n could wrap in 32 bits; m_size never exceeds
    // m_cap, so the difference cannot. With a cap of 100 and 90 bytes held, 20 more are refused,
    // and the 90 are dropped too.
    if (n > m_cap - m_size) {
        Drop();
        return VL_ERR_UNMONITORABLE;
    }
    while (n != 0) {
        u32 written = 0;
        const int rc = OsWriteFile(m_fd, p, n, &written);
        // A count above n would make the subtraction below wrap.
        if (written > n)
            return VL_ERR_IO;
        p += written;
        n -= written;
        m_size += written;
        // A short write that moved some bytes goes round again with the rest; other errors end the
        // call. m_size has by then counted what was written.
        if (rc != 0 && !(rc == OS_ERR_SHORT_WRITE && written != 0))
            return static_cast<VlErrorCode>(rc);
    }
    return 0;
}

VlErrorCode CDecodedMember::CopyOut(u8* buffer, u32* size)
{
    const u32 capacity = *size;
    *size = 0;
    if (m_fd == OS_INVALID_FILE)
        return VL_ERR_INVALID;
    // A buffer that is too small gets nothing, not a part of the member.
    if (m_size > capacity)
        return VL_ERR_UNMONITORABLE;
    if (m_size != 0 && !buffer)
        return VL_ERR_INVALID;
    u32 done = 0;
    while (done < m_size) {
        // pread takes its own offset, so the position at which Append writes does not move and
        // extraction can be repeated.
        const ssize_t got = pread(m_fd, buffer + done, m_size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno != 0 ? static_cast<VlErrorCode>(errno) : static_cast<VlErrorCode>(VL_ERR_IO);
        // The file holds fewer bytes than m_size says. Both contexts turn this code into their own
        // data error.
        if (got == 0)
            return VL_ERR_SHORT_READ;
        done += static_cast<u32>(got);
    }
    *size = m_size;
    return 0;
}

// --- CReplacementFile -------------------------------------------------------------------

CReplacementFile::~CReplacementFile()
{
    if (m_fd != OS_INVALID_FILE)
        OsCloseFile(m_fd);
}

VlErrorCode CReplacementFile::Create(const char* archivePath)
{
    struct stat st;
    mode_t mode = 0644;
    // An archive that does not exist yet gets 0644; an existing one passes on all its permission
    // bits.
    if (stat(archivePath, &st) == 0)
        mode = st.st_mode & 07777;
    for (u32 attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        // For "a.gz" in process 812 the names tried are "a.gz.812.0.vlnew", "a.gz.812.1.vlnew" and
        // so on. Staying in the archive's folder lets rename replace it in one step.
        snprintf(suffix, sizeof suffix, ".%ld.%u.vlnew", static_cast<long>(getpid()), attempt);
        std::string path;
        try {
            path = std::string(archivePath) + suffix;
        } catch (...) {
            return VL_ERR_NO_MEMORY;
        }
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            // A name already taken moves on to the next suffix; another error would recur, so it
            // ends the search.
            if (errno == EEXIST)
                continue;
            return VL_ERR_CREATE_FAILED;
        }
        // The mode asked for, whatever the process's umask.
        fchmod(fd, mode);
        m_fd = fd;
        m_path.Reset(CStr(path.c_str()));
        m_target = CStr(archivePath);
        return 0;
    }
    return VL_ERR_CREATE_FAILED;
}

VlErrorCode CReplacementFile::Commit()
{
    if (m_fd == OS_INVALID_FILE)
        return VL_ERR_INVALID;
    // The data is synced before the rename, so the archive's name does not come to stand for bytes
    // that never reached the disk. The first error is kept and skips the rename.
    int rc = fsync(m_fd) == 0 ? 0 : errno;
    const int crc = close(m_fd);
    // Cleared even when close failed, so the destructor does not close the same number again.
    m_fd = OS_INVALID_FILE;
    if (rc == 0 && crc != 0)
        rc = errno;
    if (rc == 0 && rename(m_path.GetText(), m_target.GetText()) != 0)
        rc = errno;
    if (rc != 0)
        return static_cast<VlErrorCode>(rc != 0 ? rc : VL_ERR_IO);
    // The temporary name is gone after the rename, so m_path gives it up. On the error return
    // above it still holds the name.
    m_path.Release();
    return 0;
}

CStr StreamMemberName(const CStr& archiveName, const char* const* tarExtensions)
{
    const std::string& s = archiveName.Std();
    const size_t slash = s.rfind('/');
    const std::string base = slash == std::string::npos ? s : s.substr(slash + 1);
    const size_t dot = base.rfind('.');
    // "/in/a.tgz" has the base "a.tgz", which splits into "a" and "tgz" and gives "a.tar". Without
    // a dot the whole base serves as both name and extension.
    std::string name = dot == std::string::npos ? base : base.substr(0, dot);
    const std::string ext = dot == std::string::npos ? base : base.substr(dot + 1);
    for (const char* const* e = tarExtensions; *e; ++e) {
        if (strcasecmp(ext.c_str(), *e) == 0) {
            name += ".tar";
            break;
        }
    }
    CStr out;
    out.Std() = name;
    return out;
}

// --- CContextGz -------------------------------------------------------------------------

CContextGz::CContextGz(CFMap* archive)
    : m_archive(archive), m_holdsMap(0), m_calls(0), m_pending(0), m_reader(archive)
{
}

CContextGz::~CContextGz()
{
    if (m_holdsMap)
        m_archive->Unmap();
}

VlErrorCode CContextGz::Open()
{
    if (!m_archive->Map()) {
        const u32 e = m_archive->GetLastError();
        return MapError(e != 0 ? e : VL_ERR_IO);
    }
    m_holdsMap = 1;
    return 0;
}

VlErrorCode CContextGz::ReadName(CStr& name)
{
    static const char* const kTarExtensions[] = {"tgz", nullptr};
    const u64 size = m_archive->GetSize();
    u8 head[10];
    u32 rc = MimeReadAt(m_archive, 0, head, sizeof head);
    if (rc != 0)
        return MapError(rc);
    // Bit 8 of the flag byte says that a file name is stored; without it the name comes from the
    // archive's own.
    if (!(head[3] & 8)) {
        name = StreamMemberName(m_archive->GetName(), kTarExtensions);
        return 0;
    }
    u64 pos = 10;
    if (head[3] & 4) {
        u8 xlen[2];
        rc = MimeReadAt(m_archive, pos, xlen, 2);
        if (rc != 0)
            return MapError(rc);
        // Bit 4 announces an extra field before the name, with a two-byte length, low byte first.
        // Bytes 05 00 move pos from 10 to 17.
        pos += 2 + (static_cast<u32>(xlen[0]) | static_cast<u32>(xlen[1]) << 8);
    }
    name = CStr();
    if (pos >= size)
        return 0;
    const u64 left = size - pos;
    // One byte more than the longest name is read, so that a long name can be told from a cut
    // file: 32768 bytes without a zero are cut to 32767, while fewer without one mean the data
    // ended inside the name.
    const u32 n = left < kMaxName + 1 ? static_cast<u32>(left) : kMaxName + 1;
    std::string field;
    try {
        field.resize(n);
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    rc = MimeReadAt(m_archive, pos, reinterpret_cast<u8*>(&field[0]), n);
    if (rc != 0)
        return MapError(rc);
    const size_t nul = field.find('\0');
    if (nul == std::string::npos && n <= kMaxName)
        return VL_ERR_END_OF_DATA;
    field.resize(nul == std::string::npos ? kMaxName : nul);
    try {
        name.Std() = field;
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    return 0;
}

VlErrorCode CContextGz::Decode()
{
    VlErrorCode rc = m_member.Create();
    if (rc != 0)
        return rc;
    u8* out = new (std::nothrow) u8[kOutChunk];
    if (!out)
        return VL_ERR_NO_MEMORY;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    // 31 is 15 + 16: the largest window, and the gzip wrapper as the one format accepted. zlib
    // then checks header and trailer itself.
    if (inflateInit2(&zs, 31) != Z_OK) {
        delete[] out;
        return VL_ERR_NO_MEMORY;
    }
    const u64 size = m_archive->GetSize();
    u64 pos = 0;
    bool damaged = false;
    zs.next_out = out;
    zs.avail_out = kOutChunk;
    for (;;) {
        if (zs.avail_in == 0) {
            const u8* p = nullptr;
            // No bytes means either a read error or the end of the archive; LastError tells them
            // apart.
            const u32 n = m_reader.Window(pos, &p);
            if (n == 0) {
                if (m_reader.LastError() != 0)
                    rc = MapError(m_reader.LastError());
                else
                    damaged = true;  // the stream ends before its end
                break;
            }
            zs.next_in = const_cast<u8*>(p);
            zs.avail_in = n;
        }
        const u32 before = zs.avail_in;
        const int zrc = inflate(&zs, Z_NO_FLUSH);
        // Advances by what inflate consumed, not by the window's length, so at Z_STREAM_END pos is
        // the first byte after the trailer.
        pos += before - zs.avail_in;
        if (zs.avail_out == 0 || zrc == Z_STREAM_END) {
            rc = m_member.Append(out, kOutChunk - zs.avail_out);
            zs.next_out = out;
            zs.avail_out = kOutChunk;
            if (rc != 0)
                break;
        }
        if (zrc == Z_STREAM_END) {
            // Another gzip member may follow; anything else ends the file.
            u8 magic[2];
            if (size - pos < 2 || MimeReadAt(m_archive, pos, magic, 2) != 0 || magic[0] != 0x1F ||
                magic[1] != 0x8B)
                break;
            // inflateReset keeps the allocated state and the gzip setting. With avail_in at 0 the
            // loop fetches a new window at pos, where the next member starts.
            inflateReset(&zs);
            zs.avail_in = 0;
            continue;
        }
        if (zrc == Z_MEM_ERROR) {
            rc = VL_ERR_NO_MEMORY;
            break;
        }
        // Z_BUF_ERROR means that no progress was possible this time, not damage; the next pass
        // supplies input.
        if (zrc != Z_OK && zrc != Z_BUF_ERROR) {
            damaged = true;
            break;
        }
    }
    // Output in front of the damage is still in the buffer and belongs to the member, so it is
    // written before the result is judged.
    if (rc == 0 && zs.avail_out != kOutChunk)
        rc = m_member.Append(out, kOutChunk - zs.avail_out);
    inflateEnd(&zs);
    delete[] out;
    if (rc != 0)
        return rc;
    // Damage with nothing decoded fails at once. With 3 MB decoded, the first Next lists 3 MB, the
    // second answers VL_ERR_GZ_DATA and the third VL_ERR_NO_MORE.
    if (damaged) {
        if (m_member.GetSize() == 0)
            return VL_ERR_GZ_DATA;
        m_pending = VL_ERR_GZ_DATA;
    }
    return 0;
}

VlErrorCode CContextGz::Next(CStr& name, u32* size)
{
    if (size)
        *size = 0;
    if (m_calls++ != 0) {
        const VlErrorCode pending = m_pending;
        // Cleared as it is handed out, so the damage is reported once.
        m_pending = 0;
        return pending != 0 ? pending : static_cast<VlErrorCode>(VL_ERR_NO_MORE);
    }
    VlErrorCode rc = ReadName(name);
    if (rc != 0)
        return rc;
    rc = Decode();
    if (rc != 0) {
        // Without the drop, Extract could still copy the bytes written before the failure.
        m_member.Drop();
        m_pending = 0;
        return rc;
    }
    if (size)
        *size = m_member.GetSize();
    return 0;
}

VlErrorCode CContextGz::Extract(u8* buffer, u32* size) { return MapError(m_member.CopyOut(buffer, size)); }

// --- CPackGz ----------------------------------------------------------------------------

VlErrorCode CPackGz::Identify(CFMap& object)
{
    u8 head[3];
    if (object.GetSize() < 3)
        return VL_ERR_INVALID;
    const u32 rc = MimeReadAt(&object, 0, head, 3);
    if (rc != 0)
        return rc;
    // Method bytes 0 to 7 are claimed as well, though inflate takes only 8; such an object fails
    // later, when Next decodes it.
    return head[0] == 0x1F && head[1] == 0x8B && head[2] <= 8 ? 0 : static_cast<VlErrorCode>(VL_ERR_INVALID);
}

VlErrorCode CPackGz::Open(CFMap& archive, void** context)
{
    return PackerOpenContext<CContextGz>(archive, context);
}

VlErrorCode CPackGz::Close(void* context) { return PackerCloseContext<CContextGz>(context); }

VlErrorCode CPackGz::Next(void* context, CStr& name, CStr& /*secondName*/, u32* size)
{
    return PackerNextOfContext<CContextGz>(context, name, size);
}

VlErrorCode CPackGz::Extract(void* context, void* buffer, u32* size)
{
    return PackerExtractOfContext<CContextGz>(context, buffer, size);
}

VlErrorCode CPackGz::AddFile(const char* archivePath, const char* memberName, const char* sourcePath)
{
    return PackerAddFile(*this, archivePath, memberName, sourcePath);
}

VlErrorCode CPackGz::AddMap(const char* archivePath, const char* memberName, CFMap& source)
{
    if (!archivePath)
        return VL_ERR_INVALID;
    CStr member(memberName ? memberName : "");
    OsArchiveNameToNative(member);
    CReplacementFile out;
    VlErrorCode rc = out.Create(archivePath);
    if (rc != 0)
        return rc;
    // gzclose closes the descriptor it was given, so it gets a duplicate and the original stays
    // open for Commit's fsync.
    const int fd = dup(out.GetFd());
    gzFile g = fd >= 0 ? gzdopen(fd, "wb") : nullptr;
    if (!g) {
        if (fd >= 0)
            close(fd);
        return VL_ERR_CREATE_FAILED;
    }
    rc = StreamSource(source, [g](const u8* p, u32 n) -> VlErrorCode {
        // StreamSource passes at most 1,000,000 bytes a time, so n fits an int. gzwrite answers 0
        // on error, which never equals n here.
        return gzwrite(g, p, n) == static_cast<int>(n) ? 0 : static_cast<VlErrorCode>(VL_ERR_IO);
    });
    // Runs after a failed write too, as it frees g. It also writes the last compressed bytes and
    // the trailer, so its result counts and Commit has to wait for it.
    if (gzclose(g) != Z_OK && rc == 0)
        rc = VL_ERR_IO;
    return rc != 0 ? rc : out.Commit();
}

VlErrorCode CPackGz::DeleteByPath(const char*, const char*) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackGz::DeleteInMap(CFMap&, const char*) { return VL_ERR_NOT_SUPPORTED; }
