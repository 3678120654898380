/*
 * Keeps a fixed array of unpackers, one slot per mask bit, and routes container work to them. The
 * constructor fills the slots from the engine's table, and Install can add more. A caller gets an
 * index from FindPacker, opens a context with it, and passes that same index and context to Next,
 * Extract and finally Close. The set owns its unpackers until its destructor ends them.
 */
#include "packer.h"

#include "scan_info.h"

// --- CFMap ----------------------------------------------------------------------------

CFMap::CFMap() : CGenericFile(), m_options(0) {}

CFMap::~CFMap() = default;

// The option word and the scan areas outlive a close, so whoever opens the object again has to set
// them anew.
int CFMap::Close() { return CGenericFile::Close(); }

int CFMap::AddArea(u64 offset, u64 length)
{
    try {
        // When push_back throws, the list keeps the areas it had; the exception becomes a code
        // here.
        m_areas.push_back(VlScanArea{offset, length});
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    return 0;
}

// --- CCommonPacker ---------------------------------------------------------------------

VlErrorCode CCommonPacker::Init() { return 0; }

VlErrorCode CCommonPacker::Done() { return 0; }

bool CCommonPacker::Query() { return false; }

CCommonPacker::~CCommonPacker() = default;

// --- CAllPackers -----------------------------------------------------------------------

CCommonPacker* CAllPackers::CreatePacker(u32 bit)
{
    u32 count = 0;
    const PackerFactoryRow* rows = PackerTable(&count);
    for (u32 i = 0; i < count; ++i) {
        // The first row with the bit decides. The caller owns the result, on which Init has not
        // been called yet.
        if (rows[i].bit == bit)
            return rows[i].create();
    }
    return nullptr;  // no unpacker for this bit
}

CAllPackers::CAllPackers(u32* mask, void* context, VlDeleteCallback callback)
    : m_available(0), m_enabled(0xFFFFFFFFu), m_context(context), m_destination(nullptr), m_packers(),
      m_callback(callback), m_unpackBudget(~static_cast<u64>(0))
{
    u32 wanted = mask ? *mask : 0;
    u32 count = 0;
    const PackerFactoryRow* rows = PackerTable(&count);
    for (u32 i = 0; i < count; ++i) {
        const u32 bit = rows[i].bit;
        // The range test guards both the slot access and the shift. A second row for a filled slot
        // is skipped, so the first one wins.
        if (bit < PACKER_SLOTS && !m_packers[bit] && (wanted & (1u << bit)))
            m_packers[bit] = rows[i].create();
    }
    for (u32 i = 0; i < PACKER_SLOTS; ++i) {
        if (m_packers[i] && m_packers[i]->Init() != 0) {
            // An unpacker whose Init fails is deleted without Done. With mask 0x404 and a failure
            // at bit 10, 0x004 remains.
            delete m_packers[i];
            m_packers[i] = nullptr;
            wanted &= ~(1u << i);
        }
    }
    m_available = wanted;
    if (mask)
        *mask = wanted;
}

CAllPackers::~CAllPackers()
{
    for (u32 i = 0; i < PACKER_SLOTS; ++i) {
        if (m_packers[i]) {
            // Done reaches only unpackers whose Init answered 0, since no others stay in a slot.
            m_packers[i]->Done();
            delete m_packers[i];
            m_packers[i] = nullptr;
            m_available &= ~(1u << i);
        }
    }
}

VlErrorCode CAllPackers::Install(u32 index, CCommonPacker* packer)
{
    if (index >= PACKER_SLOTS || !packer || m_packers[index]) {
        // The caller has already given up ownership, so a refused unpacker is freed here; deleting
        // null does nothing.
        delete packer;
        return VL_ERR_INVALID;
    }
    VlErrorCode rc = packer->Init();
    if (rc != 0) {
        delete packer;
        return rc;
    }
    // The slot is filled only after Init succeeded, so a failure leaves it free for another try.
    m_packers[index] = packer;
    m_available |= 1u << index;
    return 0;
}

bool CAllPackers::FindPacker(CFMap& object, u32* index)
{
    const u32 usable = m_available & m_enabled;
    if (usable == 0)
        return false;
    // A tar archive goes to its unpacker before any other is asked: its first
    // member's name and data are the sender's and may begin like a program,
    // a message or another archive, whose unpacker would then list a part of
    // it only. The tar check is the header checksum of the first 512 bytes.
    CCommonPacker* tar = m_packers[PACKER_BIT_TAR];
    if (tar && (m_enabled & (1u << PACKER_BIT_TAR)) && tar->Identify(object) == 0) {
        if (index)
            *index = PACKER_BIT_TAR;
        return true;
    }
    for (u32 i = 0; i < PACKER_SLOTS; ++i) {
        // The slot itself is tested because an available bit may stand for an unpacker that was
        // never created. When nobody accepts the object, *index stays unwritten.
        if (!m_packers[i] || !(m_enabled & (1u << i)))
            continue;
        if (m_packers[i]->Identify(object) == 0) {
            if (index)
                *index = i;
            return true;
        }
    }
    return false;
}

namespace {

// The budget of the set whose Open is running on this thread (nested scans
// stack their values), or ~0.
thread_local u64 t_openBudget = ~static_cast<u64>(0);

}  // namespace

u64 PackerUnpackBudget()
{
    const u64 limit = ScanLimitsGet().maxScanBytes;
    return t_openBudget < limit ? t_openBudget : limit;
}

VlErrorCode CAllPackers::Open(CFMap& archive, u32 index, void** context)
{
    if (index >= PACKER_SLOTS || !m_packers[index])
        return VL_ERR_INVALID;
    // The outer value is put back after the call, since an Open may lead to another set's Open on
    // this thread. With budgets of 1000 outside and 200 inside, the outer unpacker sees 1000 again
    // afterwards.
    const u64 outer = t_openBudget;
    t_openBudget = m_unpackBudget;
    const VlErrorCode rc = m_packers[index]->Open(archive, context);
    t_openBudget = outer;
    return rc;
}

VlErrorCode CAllPackers::Close(u32 index, void* context)
{
    if (index >= PACKER_SLOTS || !m_packers[index])
        return VL_ERR_INVALID;
    return m_packers[index]->Close(context);
}

VlErrorCode CAllPackers::Next(u32 index, void* context, CStr& name, CStr& secondName, u32* size)
{
    if (index >= PACKER_SLOTS || !m_packers[index])
        return VL_ERR_INVALID;
    // Emptied so that an unpacker which sets only one name does not leave the previous member's
    // text in the other.
    name = "";
    secondName = "";
    return m_packers[index]->Next(context, name, secondName, size);
}

VlErrorCode CAllPackers::Extract(u32 index, void* context, void* buffer, u32* size)
{
    // A refused index leaves *size at the capacity, so the answer has to be tested before *size is
    // taken as a byte count.
    if (index >= PACKER_SLOTS || !m_packers[index])
        return VL_ERR_INVALID;
    return m_packers[index]->Extract(context, buffer, size);
}
