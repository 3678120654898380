#include "hook_packer.h"

#ifdef VL_TEST_HOOKS

#include <string.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "vl_bytes.h"

// Container layout (all numbers little-endian):
//   magic "VLTC" (archive) or "VLTP" (packed program), u32 member count,
//   then per member: u8 action, u32 code, u16 name length, the name,
//   u32 announced size, u32 stored length, the stored bytes each plus 0x5B
//   (a shift, so a test marker appears raw at no nesting depth).
// Actions: 0 plain; 1 Next answers code; 2 Extract answers code; 3 Extract
// writes part of the member, then throws; 4 Next throws.

namespace {

const u32 kMaxContainer = 64u << 20;  // larger objects are not read at all
const u8 kShift = 0x5B;

enum : u8 {
    ACT_PLAIN = 0,
    ACT_NEXT_FAILS = 1,
    ACT_EXTRACT_FAILS = 2,
    ACT_EXTRACT_THROWS = 3,
    ACT_NEXT_THROWS = 4
};

struct HookContext {
    std::vector<u8> bytes;
    size_t position = 8;  // behind magic and count
    u32 remaining = 0;
    // The member that Next announced last.
    u8 action = 0;
    u32 code = 0;
    size_t dataOffset = 0;
    u32 dataLength = 0;
    bool announced = false;
};

bool ReadAll(CFMap& object, std::vector<u8>& out)
{
    const u64 size = object.GetSize();
    if (size < 8 || size > kMaxContainer)
        return false;
    out.resize(static_cast<size_t>(size));
    if (!object.SeekTo(0))
        return false;
    size_t done = 0;
    while (done < out.size()) {
        u32 count = static_cast<u32>(out.size() - done);
        if (!object.Read(out.data() + done, &count) || count == 0)
            return false;
        done += count;
    }
    return true;
}

class CHookPacker final : public CCommonPacker {
public:
    explicit CHookPacker(const char* magic) : m_magic(magic) {}

    VlErrorCode Identify(CFMap& object) override
    {
        u8 head[4];
        u32 count = 4;
        if (object.GetSize() < 8 || !object.SeekTo(0) || !object.Read(head, &count) || count != 4)
            return VL_ERR_INVALID;
        return memcmp(head, m_magic, 4) == 0 ? 0 : VL_ERR_INVALID;
    }

    VlErrorCode Open(CFMap& archive, void** context) override
    {
        if (!context)
            return VL_ERR_INVALID;
        *context = nullptr;
        HookContext* c = new (std::nothrow) HookContext;
        if (!c)
            return VL_ERR_NO_MEMORY;
        try {
            if (!ReadAll(archive, c->bytes) || memcmp(c->bytes.data(), m_magic, 4) != 0) {
                delete c;
                return VL_ERR_INVALID;
            }
        } catch (const std::bad_alloc&) {
            delete c;
            return VL_ERR_NO_MEMORY;
        }
        c->remaining = LoadLe32(c->bytes.data() + 4);
        *context = c;
        return 0;
    }

    VlErrorCode Close(void* context) override
    {
        delete static_cast<HookContext*>(context);
        return 0;
    }

    VlErrorCode Next(void* context, CStr& name, CStr& secondName, u32* size) override
    {
        (void)secondName;
        HookContext* c = static_cast<HookContext*>(context);
        if (!c || !size)
            return VL_ERR_INVALID;
        c->announced = false;
        if (c->remaining == 0)
            return VL_ERR_NO_MORE;
        --c->remaining;
        const std::vector<u8>& b = c->bytes;
        // Every field is checked against what is left: a cut record ends
        // the listing.
        size_t p = c->position;
        if (b.size() - p < 7)
            return VL_ERR_INVALID;
        const u8 action = b[p];
        const u32 code = LoadLe32(&b[p + 1]);
        const size_t nameLength = b[p + 5] | (b[p + 6] << 8);
        p += 7;
        if (b.size() - p < nameLength + 8)
            return VL_ERR_INVALID;
        const std::string text(reinterpret_cast<const char*>(&b[p]), nameLength);
        name = text.c_str();
        p += nameLength;
        const u32 announcedSize = LoadLe32(&b[p]);
        const u32 stored = LoadLe32(&b[p + 4]);
        p += 8;
        if (b.size() - p < stored)
            return VL_ERR_INVALID;
        c->position = p + stored;
        c->action = action;
        c->code = code;
        c->dataOffset = p;
        c->dataLength = stored;
        if (action == ACT_NEXT_THROWS)
            throw std::runtime_error("test member: listing throws");
        if (action == ACT_NEXT_FAILS)
            return code;
        c->announced = true;
        *size = announcedSize;
        return 0;
    }

    VlErrorCode Extract(void* context, void* buffer, u32* size) override
    {
        HookContext* c = static_cast<HookContext*>(context);
        if (!c || !size || !c->announced || (!buffer && *size != 0))
            return VL_ERR_INVALID;
        c->announced = false;
        if (c->action == ACT_EXTRACT_FAILS)
            return c->code;
        const u32 capacity = *size;
        const u32 n = c->dataLength < capacity ? c->dataLength : capacity;
        u8* out = static_cast<u8*>(buffer);
        const u8* in = c->bytes.data() + c->dataOffset;
        const u32 written = c->action == ACT_EXTRACT_THROWS ? n / 2 : n;
        for (u32 i = 0; i < written; ++i)
            out[i] = static_cast<u8>(in[i] - kShift);
        *size = written;
        if (c->action == ACT_EXTRACT_THROWS)
            throw std::runtime_error("test member: extraction throws");
        // A member that holds more than it announced is cut at the capacity.
        return c->dataLength > capacity ? VL_ERR_UNMONITORABLE : 0;
    }

    VlErrorCode AddFile(const char*, const char*, const char*) override { return VL_ERR_NOT_SUPPORTED; }
    VlErrorCode AddMap(const char*, const char*, CFMap&) override { return VL_ERR_NOT_SUPPORTED; }
    VlErrorCode DeleteByPath(const char*, const char*) override { return VL_ERR_NOT_SUPPORTED; }
    VlErrorCode DeleteInMap(CFMap&, const char*) override { return VL_ERR_NOT_SUPPORTED; }

private:
    const char* m_magic;
};

}  // namespace

CCommonPacker* HookPackerCreate(u32 bit)
{
    if (bit == HOOK_PACKER_BIT_ARCHIVE)
        return new (std::nothrow) CHookPacker("VLTC");
    if (bit == HOOK_PACKER_BIT_PACKED)
        return new (std::nothrow) CHookPacker("VLTP");
    return nullptr;
}

#endif
