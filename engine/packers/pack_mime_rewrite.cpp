#include "pack_mime_rewrite.h"

#include <cstring>
#include <new>

#include "mime_codec.h"
#include "os_file.h"
#include "vl_errors.h"

void MimeSavedPart::Empty()
{
    // Once held is false, MimeInsertPart refuses this part until it is filled again.
    held = false;
    // Swapping with a temporary releases the storage at once, where clear() may keep the capacity.
    std::vector<u8>().swap(header);
    position = 0;
    encoding = MIME_ENC_UNKNOWN;
    block = false;
    std::string().swap(name);
}

namespace {

// Never answers 0: a transfer can stop without the file recording an error, and a 0 passed on
// would read as success.
u32 FileError(const CGenericFile* file)
{
    return file->GetLastError() ? file->GetLastError() : static_cast<u32>(VL_ERR_IO);
}

}  // namespace

u32 MimeReadAt(CGenericFile* file, u64 offset, u8* buffer, u32 count)
{
    if (count == 0)
        return 0;
    if (!file->SeekTo(offset))
        return FileError(file);
    u32 done = 0;
    while (done < count) {
        u32 n = count - done;
        if (!file->Read(buffer + done, &n) || n == 0)
            return FileError(file);
        done += n;
    }
    return 0;
}

u32 MimeWriteAt(CGenericFile* file, u64 offset, const u8* buffer, u32 count)
{
    if (count == 0)
        return 0;
    if (!file->SeekTo(offset))
        return FileError(file);
    u32 done = 0;
    while (done < count) {
        u32 n = count - done;
        if (!file->Write(buffer + done, &n) || n == 0)
            return FileError(file);
        done += n;
    }
    return 0;
}

u32 MimeMoveBytes(CGenericFile* file, u64 from, u64 end, u64 to, u8* buffer)
{
    if (from >= end || from == to)
        return 0;
    const u64 length = end - from;
    if (to < from) {
        for (u64 done = 0; done < length;) {
            const u32 n = static_cast<u32>(length - done < MIME_MOVE_CHUNK ? length - done : MIME_MOVE_CHUNK);
            u32 rc = MimeReadAt(file, from + done, buffer, n);
            if (!rc)
                rc = MimeWriteAt(file, to + done, buffer, n);
            if (rc)
                return rc;
            done += n;
        }
    } else {
        for (u64 left = length; left > 0;) {
            const u32 n = static_cast<u32>(left < MIME_MOVE_CHUNK ? left : MIME_MOVE_CHUNK);
            left -= n;
            u32 rc = MimeReadAt(file, from + left, buffer, n);
            if (!rc)
                rc = MimeWriteAt(file, to + left, buffer, n);
            if (rc)
                return rc;
        }
    }
    return 0;
}

u32 MimeCutFile(const CStr& path, u64 length)
{
    CGenericFile f;
    f.Reset(path);
    u32 rc = static_cast<u32>(f.Open(true, false, true, true, 0));
    if (rc)
        return rc;
    rc = static_cast<u32>(OsTruncateFile(f.GetFd(), length));
    f.Close();
    return rc;
}

namespace {

// Where the encoded bytes go: counted, or written into the room at the saved
// position (never past it).
struct Sink {
    CGenericFile* file = nullptr;  // null: count only
    u64 offset = 0;
    u64 limit = 0;
    u64 count = 0;

    u32 Put(const u8* data, u32 length)
    {
        if (length == 0)
            return 0;
        if (!file) {
            count += length;
            return 0;
        }
        if (offset + length > limit)
            return VL_ERR_IO;
        const u32 rc = MimeWriteAt(file, offset, data, length);
        if (rc)
            return rc;
        offset += length;
        return 0;
    }
};

// The name a re-encoded BinHex or uuencoded member carries: the removed
// part's own, else the source's base name (never its path).
std::string ReplacementName(const MimeSavedPart& saved, const CGenericFile* source)
{
    if (!saved.name.empty())
        return saved.name;
    const std::string& path = source->GetName().Std();
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

typedef u32 (*ColumnEncoder)(const u8*, u32, u32*, u8*, u32, u32*, u32*);

// Encodes the whole source into the sink the way the saved part was encoded.
u32 EmitEncoded(CGenericFile* source, u32 sourceSize, const MimeSavedPart& saved, u8* chunk, u8* out, Sink* sink)
{
    const u32 enc = saved.encoding;
    const std::string name = ReplacementName(saved, source);
    u32 rc = 0;
    MimeBinHexEncoder hqx;
    if (enc == MIME_ENC_UU && !saved.block) {
        // The part's data starts with its own "begin" line.
        const u32 n = MimeBuildUuBegin(name.c_str(), out, MIME_ENCODE_OUTPUT);
        if (n == 0)
            return VL_ERR_NO_MEMORY;
        if ((rc = sink->Put(out, n)))
            return rc;
    }
    if (enc == MIME_ENC_BINHEX) {
        if ((rc = sink->Put(reinterpret_cast<const u8*>(":"), 1)))
            return rc;
        if ((rc = MimeBinHexEncoderBegin(&hqx, name.c_str(), sourceSize, 1)))
            return rc;
    }
    ColumnEncoder encoder = nullptr;
    if (enc == MIME_ENC_BASE64)
        encoder = MimeEncodeBase64;
    if (enc == MIME_ENC_QP)
        encoder = MimeEncodeQp;
    if (enc == MIME_ENC_UU)
        encoder = MimeEncodeUu;
    u32 column = 0;
    for (u32 offset = 0; offset < sourceSize;) {
        const u32 n = sourceSize - offset < MIME_MOVE_CHUNK ? sourceSize - offset : MIME_MOVE_CHUNK;
        if ((rc = MimeReadAt(source, offset, chunk, n)))
            return rc;
        offset += n;
        if (enc == MIME_ENC_NONE) {
            if ((rc = sink->Put(chunk, n)))
                return rc;
            continue;
        }
        u32 position = 0;
        for (;;) {
            u32 outLength = 0;
            const u32 e = enc == MIME_ENC_BINHEX
                              ? MimeEncodeBinHex(chunk, n, &position, out, MIME_ENCODE_OUTPUT, &outLength, &hqx)
                              : encoder(chunk, n, &position, out, MIME_ENCODE_OUTPUT, &outLength, &column);
            if ((rc = sink->Put(out, outLength)))
                return rc;
            if (e == 0)
                break;
            if (e != VL_ERR_BUFFER_SMALL)
                return e;
        }
    }
    if (enc == MIME_ENC_UU) {
        // A grave-accent line and "end", so that uudecode accepts the block.
        const u32 n = MimeBuildUuEnd(column, out, MIME_ENCODE_OUTPUT);
        if ((rc = sink->Put(out, n)))
            return rc;
    }
    if (enc == MIME_ENC_BINHEX) {
        for (;;) {
            u32 outLength = 0;
            const u32 e = MimeEncodeBinHexFinish(out, MIME_ENCODE_OUTPUT, &outLength, &hqx);
            if ((rc = sink->Put(out, outLength)))
                return rc;
            if (e == 0)
                break;
            if (e != VL_ERR_BUFFER_SMALL)
                return e;
        }
        if ((rc = sink->Put(reinterpret_cast<const u8*>(":\r\n"), 3)))
            return rc;
    }
    return 0;
}

}  // namespace

u32 MimeInsertPart(const char* messagePath, CGenericFile* source, const MimeSavedPart& saved)
{
    if (!saved.held || saved.encoding > MIME_ENC_BINHEX || !source)
        return VL_ERR_INVALID;
    CGenericFile message;
    message.Reset(CStr(messagePath));
    u32 rc = static_cast<u32>(message.Open(true, false, true, true, 0));
    if (rc)
        return rc;
    if (!message.IsAltMode())
        return VL_ERR_ACCESS;
    const u64 oldSize = message.GetSize();
    const u64 sourceSize64 = source->GetSize();
    if (saved.position > oldSize || sourceSize64 > 0xFFFFFFFFu)
        return VL_ERR_INVALID;
    const u32 sourceSize = static_cast<u32>(sourceSize64);

    std::vector<u8> buffer;
    std::vector<u8> out;
    try {
        buffer.resize(MIME_MOVE_CHUNK);
        out.resize(MIME_ENCODE_OUTPUT);
    } catch (const std::bad_alloc&) {
        return VL_ERR_NO_MEMORY;
    }

    // The room: exactly what the encoder will write (a counting pass of the
    // same encoder), since quoted-printable of binary data can take more
    // than three times its input.
    Sink counter;
    rc = EmitEncoded(source, sourceSize, saved, buffer.data(), out.data(), &counter);
    if (rc)
        return rc;
    const u64 room = counter.count + saved.header.size();
    if (oldSize + room > 0xFFFFFFFFu)
        return VL_ERR_INVALID;

    // Grow by real writes, so that a full disk shows here and not as a hole
    // that a later write cannot fill; a failure gives the old length back.
    std::memset(buffer.data(), 0, buffer.size());
    for (u64 done = 0; done < room;) {
        const u32 n = static_cast<u32>(room - done < MIME_MOVE_CHUNK ? room - done : MIME_MOVE_CHUNK);
        rc = MimeWriteAt(&message, oldSize + done, buffer.data(), n);
        if (rc) {
            OsTruncateFile(message.GetFd(), oldSize);
            return rc;
        }
        done += n;
    }

    const u64 pos = saved.position;
    rc = MimeMoveBytes(&message, pos, oldSize, pos + room, buffer.data());
    if (rc)
        return rc;

    Sink writer;
    writer.file = &message;
    writer.offset = pos;
    writer.limit = pos + room;
    rc = writer.Put(saved.header.data(), static_cast<u32>(saved.header.size()));
    if (!rc)
        rc = EmitEncoded(source, sourceSize, saved, buffer.data(), out.data(), &writer);
    if (rc)
        return rc;

    const u64 tail = oldSize - pos;
    rc = MimeMoveBytes(&message, pos + room, pos + room + tail, writer.offset, buffer.data());
    if (rc)
        return rc;
    rc = static_cast<u32>(OsTruncateFile(message.GetFd(), writer.offset + tail));
    message.Close();
    return rc;
}
