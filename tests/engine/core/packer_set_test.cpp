// The unpacker set: creation from a mask, probing in bit order under the
// enabled mask, forwarding by index, and the life cycle of its unpackers;
// and the scanned object CFMap.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os_sync.h"
#include "packer.h"

namespace {

// SetUp runs once before the first test and TearDown once after the last, so the OS layer stays
// attached across the whole run and not per test.
class LayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { OsLayerAttach(1); }
    void TearDown() override { OsLayerAttach(0); }
};

// Initialising this global registers the environment before main runs the tests. googletest takes
// ownership of the object, so it must not be deleted here; the pointer itself is not read again.
const ::testing::Environment* const g_layer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

// What the fake unpackers saw, shared by every fake of a test.
struct Journal {
    // One line per call, in call order across the fakes that share the journal: the tag, a space,
    // then the event, as in "R open". The order is what the tests compare, so a fake must log
    // before it returns.
    std::vector<std::string> events;
};

// An unpacker that recognises objects whose first byte is its tag (or every
// object with tag 0), announces one member and records every call.
class FakePacker : public CCommonPacker {
public:
    // A non-zero initCode makes Init report failure, which is how a test drives the error path of
    // Install.
    FakePacker(Journal* journal, char tag, VlErrorCode initCode = 0)
        : m_journal(journal), m_tag(tag), m_initCode(initCode)
    {
    }
    ~FakePacker() override { Log("destroyed"); }

    VlErrorCode Init() override
    {
        Log("init");
        return m_initCode;
    }
    VlErrorCode Done() override
    {
        Log("done");
        return 0;
    }
    // With tag 0 the object is not touched at all. Otherwise the first byte is compared while the
    // object is mapped, and the verdict is kept in a local so that nothing reads through the
    // pointer after Unmap. A null pointer or an empty object counts as not recognised.
    VlErrorCode Identify(CFMap& object) override
    {
        Log("identify");
        if (m_tag == 0)
            return 0;
        object.Map();
        const u8* p = object.GetPointer();
        const bool mine = p && object.GetSize() != 0 && p[0] == static_cast<u8>(m_tag);
        object.Unmap();
        return mine ? 0 : VL_ERR_INVALID;
    }
    // The fake hands out its own address as the context, so Close can tell whether the set passed
    // the same value back.
    VlErrorCode Open(CFMap&, void** context) override
    {
        Log("open");
        *context = this;
        return 0;
    }
    VlErrorCode Close(void* context) override
    {
        Log(context == this ? "close" : "close-other");
        return 0;
    }
    // The names are judged before they are overwritten, since the log must show what the caller
    // handed in. There is no end of the list: a further call announces the same member again.
    VlErrorCode Next(void*, CStr& name, CStr& second, u32* size) override
    {
        Log(std::string("next names=") + (name.IsEmpty() && second.IsEmpty() ? "empty" : "set"));
        name = "member";
        second = "second";
        *size = 4;
        return 0;
    }
    // The size goes in as the buffer's capacity and comes out as the bytes written. A capacity
    // below 4 fails and leaves both the buffer and the size as they were.
    VlErrorCode Extract(void*, void* buffer, u32* size) override
    {
        Log("extract capacity=" + std::to_string(*size));
        if (*size < 4)
            return VL_ERR_UNMONITORABLE;
        memcpy(buffer, "data", 4);
        *size = 4;
        return 0;
    }
    VlErrorCode AddFile(const char*, const char*, const char*) override { return VL_ERR_NOT_SUPPORTED; }
    VlErrorCode AddMap(const char*, const char*, CFMap&) override { return VL_ERR_NOT_SUPPORTED; }
    VlErrorCode DeleteByPath(const char*, const char*) override { return VL_ERR_NOT_SUPPORTED; }
    VlErrorCode DeleteInMap(CFMap&, const char*) override { return VL_ERR_NOT_SUPPORTED; }

private:
    void Log(const std::string& what)
    {
        m_journal->events.push_back(std::string(1, m_tag ? m_tag : '*') + " " + what);
    }

    // Not owned. The destructor still logs through it, so a test declares its journal before the
    // set and thereby lets it outlive the fakes.
    Journal* m_journal;
    char m_tag;
    VlErrorCode m_initCode;
};

// A memory object holding the given bytes.
struct MemoryObject {
    explicit MemoryObject(const std::string& bytes) : data(bytes.begin(), bytes.end())
    {
        map.AttachBuffer(data.data(), static_cast<u32>(data.size()));
    }
    // Declared before the map on purpose: the vector is filled before the constructor's body
    // attaches its storage, and it is destroyed after the map.
    std::vector<u8> data;
    CFMap map;
};

TEST(PackerSet, MaskKeepsRequestedBitsWithoutUnpackers)
{
    // Mask 2047 as the filter passes it: bits 0 to 10. Only the unpackers
    // that exist are created; the other requested bits stay set.
    u32 mask = 2047;
    CAllPackers set(&mask, nullptr, nullptr);
    EXPECT_EQ(mask, 2047u);
    EXPECT_EQ(set.GetAvailableMask(), 2047u);
    // The enabled mask starts with all bits on, whatever mask was requested.
    EXPECT_EQ(set.GetEnabledMask(), 0xFFFFFFFFu);
    ASSERT_NE(set.GetPacker(PACKER_BIT_ZIP), nullptr);
    // These bits are set in the available mask and yet have no unpacker, so a set bit there does
    // not promise a non-null GetPacker.
    for (u32 bit : {1u, 4u, 7u, 8u})
        EXPECT_EQ(set.GetPacker(bit), nullptr) << bit;
    // Bits 11 to 19 were not asked for.
    for (u32 bit = 11; bit < PACKER_SLOTS; ++bit)
        EXPECT_EQ(set.GetPacker(bit), nullptr) << bit;

    u32 none = 0;
    CAllPackers empty(&none, nullptr, nullptr);
    EXPECT_EQ(none, 0u);
    for (u32 bit = 0; bit < PACKER_SLOTS; ++bit)
        EXPECT_EQ(empty.GetPacker(bit), nullptr);

    // A null mask pointer behaves like a mask of zero.
    CAllPackers noMask(nullptr, nullptr, nullptr);
    EXPECT_EQ(noMask.GetAvailableMask(), 0u);
}

TEST(PackerSet, CreatesOnlyKnownBitsUpToTwenty)
{
    u32 mask = 0xFFFFFFFFu;
    CAllPackers set(&mask, reinterpret_cast<void*>(0x1234), nullptr);
    EXPECT_EQ(mask, 0xFFFFFFFFu);
    // The address is no real object: the set may store it and give it back, but must not read
    // through it.
    EXPECT_EQ(set.GetContext(), reinterpret_cast<void*>(0x1234));
    // Slots end at 19. A larger index yields null, although bits 20 to 31 stay set in the mask.
    EXPECT_EQ(set.GetPacker(20), nullptr);
    EXPECT_EQ(set.GetPacker(31), nullptr);
    EXPECT_EQ(set.GetDestination(), nullptr);
}

TEST(PackerSet, ProbesInBitOrderNotInstallOrder)
{
    Journal journal;
    u32 mask = 0;
    CAllPackers set(&mask, nullptr, nullptr);
    ASSERT_EQ(set.Install(15, new FakePacker(&journal, 'A')), 0u);
    ASSERT_EQ(set.Install(1, new FakePacker(&journal, 'A' + 1)), 0u);  // 'B'
    ASSERT_EQ(set.Install(7, new FakePacker(&journal, 0)), 0u);        // recognises everything
    EXPECT_EQ(set.GetAvailableMask(), (1u << 1) | (1u << 7) | (1u << 15));

    struct Case {
        const char* bytes;
        u32 enabled;
        bool found;
        u32 index;
    };
    const Case cases[] = {
        {"B...", 0xFFFFFFFFu, true, 1},                         // slot 1 before slot 7
        {"A...", 0xFFFFFFFFu, true, 7},                         // slot 7 accepts everything before 15 is asked
        {"A...", ~(1u << 7), true, 15},                         // with 7 disabled, 15 wins
        {"x...", ~(1u << 7), false, 0}, {"B...", 0, false, 0},  // nothing enabled
        {"B...", 1u << 3, false, 0},                            // only a slot without unpacker enabled
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes) + " enabled " + std::to_string(c.enabled));
        set.SetEnabledMask(c.enabled);
        MemoryObject object(c.bytes);
        u32 index = 99;
        EXPECT_EQ(set.FindPacker(object.map, &index), c.found);
        if (c.found)
            EXPECT_EQ(index, c.index);
        else
            EXPECT_EQ(index, 99u);
    }
    // The index pointer may be null.
    set.SetEnabledMask(0xFFFFFFFFu);
    MemoryObject object("B");
    EXPECT_TRUE(set.FindPacker(object.map, nullptr));
}

TEST(PackerSet, InstallRefusesBadSlotsAndFailedInit)
{
    Journal journal;
    u32 mask = 0;
    CAllPackers set(&mask, nullptr, nullptr);
    // Install takes over the object even when it refuses it, so the caller must not delete it
    // afterwards.
    EXPECT_EQ(set.Install(20, new FakePacker(&journal, 'A')), VL_ERR_INVALID);
    EXPECT_EQ(set.Install(3, nullptr), VL_ERR_INVALID);
    ASSERT_EQ(set.Install(3, new FakePacker(&journal, 'C')), 0u);
    // An occupied slot is not replaced: C stays and the newcomer is deleted.
    EXPECT_EQ(set.Install(3, new FakePacker(&journal, 'D')), VL_ERR_INVALID);
    // An unpacker whose Init fails is deleted and its bit stays clear.
    EXPECT_EQ(set.Install(4, new FakePacker(&journal, 'E', 38)), 38u);
    EXPECT_EQ(set.GetPacker(4), nullptr);
    EXPECT_EQ(set.GetAvailableMask(), 1u << 3);
    // A and D have no "init" line because the slot is checked before Init is called. C has no
    // "destroyed" line because the set still holds it here.
    const std::vector<std::string> want = {"A destroyed", "C init", "D destroyed", "E init", "E destroyed"};
    EXPECT_EQ(journal.events, want);
}

TEST(PackerSet, ForwardsByIndexAndRefusesEmptySlots)
{
    Journal journal;
    u32 mask = 0;
    CAllPackers set(&mask, nullptr, nullptr);
    ASSERT_EQ(set.Install(5, new FakePacker(&journal, 'R')), 0u);
    journal.events.clear();

    MemoryObject object("R");
    void* context = nullptr;
    for (u32 bad : {0u, 4u, 19u, 20u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        CStr name("old"), second("old");
        u32 size = 7;
        u8 buffer[8];
        EXPECT_EQ(set.Open(object.map, bad, &context), VL_ERR_INVALID);
        EXPECT_EQ(set.Close(bad, context), VL_ERR_INVALID);
        EXPECT_EQ(set.Next(bad, context, name, second, &size), VL_ERR_INVALID);
        EXPECT_EQ(set.Extract(bad, context, buffer, &size), VL_ERR_INVALID);
        EXPECT_EQ(size, 7u);
    }
    EXPECT_TRUE(journal.events.empty());

    ASSERT_EQ(set.Open(object.map, 5, &context), 0u);
    // Next hands the unpacker two empty names, whatever the caller had in them.
    CStr name("left over"), second("left over");
    u32 size = 0;
    ASSERT_EQ(set.Next(5, context, name, second, &size), 0u);
    EXPECT_EQ(name, "member");
    EXPECT_EQ(second, "second");
    ASSERT_EQ(set.Next(5, context, name, second, &size), 0u);
    // The capacity reaches the unpacker.
    u8 buffer[16] = {};
    u32 capacity = 3;
    EXPECT_EQ(set.Extract(5, context, buffer, &capacity), VL_ERR_UNMONITORABLE);
    capacity = sizeof(buffer);
    ASSERT_EQ(set.Extract(5, context, buffer, &capacity), 0u);
    EXPECT_EQ(capacity, 4u);
    EXPECT_EQ(memcmp(buffer, "data", 4), 0);
    EXPECT_EQ(set.Close(5, context), 0u);
    const std::vector<std::string> want = {
        "R open", "R next names=empty", "R next names=empty", "R extract capacity=3", "R extract capacity=16",
        "R close"};
    EXPECT_EQ(journal.events, want);
}

TEST(PackerSet, DestructorRunsDoneThenTheUnpackersDestructor)
{
    Journal journal;
    {
        u32 mask = 0;
        CAllPackers set(&mask, nullptr, nullptr);
        ASSERT_EQ(set.Install(9, new FakePacker(&journal, 'T')), 0u);
        // Installed second but in the lower slot, to tell slot order from install order.
        ASSERT_EQ(set.Install(2 + 0, new FakePacker(&journal, 'Z')), 0u);
        journal.events.clear();
    }
    // Teardown walks the slots upwards and finishes one unpacker, Done and then delete, before it
    // turns to the next.
    const std::vector<std::string> want = {"Z done", "Z destroyed", "T done", "T destroyed"};
    EXPECT_EQ(journal.events, want);
}

TEST(PackerSet, SingleStreamIndexes)
{
    // The range runs past the 20 slots, so indexes without a slot must answer false too.
    for (u32 i = 0; i < 32; ++i)
        EXPECT_EQ(CAllPackers::IsSingleStream(i), i == 6 || i == 15) << i;
}

TEST(PackerSet, InterfaceDefaults)
{
    Journal journal;
    // The interface's own Init, Done and Query, reached through a class that
    // does not override them.
    class Minimal : public FakePacker {
    public:
        explicit Minimal(Journal* j) : FakePacker(j, 'M') {}
        // The qualified name bypasses virtual dispatch and so skips the override in FakePacker.
        VlErrorCode Init() override { return CCommonPacker::Init(); }
        VlErrorCode Done() override { return CCommonPacker::Done(); }
    };
    Minimal m(&journal);
    EXPECT_EQ(m.Init(), 0u);
    EXPECT_EQ(m.Done(), 0u);
    EXPECT_FALSE(m.Query());
}

TEST(PackerSet, ZipUnpackerThroughTheSet)
{
    // A stored one-member archive: "PK" local header, central record, end record.
    const char member[] = "hello, archive!";
    const u32 n = sizeof(member) - 1;
    std::string z;
    auto put = [&z](u32 v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            z += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const u32 crc = 0xFD922960u;  // zlib.crc32(b"hello, archive!")
    put(0x04034B50, 4);
    put(10, 2);
    put(0, 2);
    put(0, 2);
    put(0, 4);
    put(crc, 4);
    put(n, 4);
    put(n, 4);
    put(5, 2);
    put(0, 2);
    z += "a.txt";
    z += member;
    const u32 cd = static_cast<u32>(z.size());
    put(0x02014B50, 4);
    put(10, 2);
    put(10, 2);
    put(0, 2);
    put(0, 2);
    put(0, 4);
    put(crc, 4);
    put(n, 4);
    put(n, 4);
    put(5, 2);
    put(0, 2);
    put(0, 2);
    put(0, 2);
    put(0, 2);
    put(0, 4);
    put(0, 4);
    z += "a.txt";
    const u32 cdSize = static_cast<u32>(z.size()) - cd;
    put(0x06054B50, 4);
    put(0, 2);
    put(0, 2);
    put(1, 2);
    put(1, 2);
    put(cdSize, 4);
    put(cd, 4);
    put(0, 2);

    MemoryObject object(z);
    for (u32 m : {0u, 1u << PACKER_BIT_ZIP}) {
        SCOPED_TRACE(m);
        u32 mask = m;
        CAllPackers set(&mask, nullptr, nullptr);
        u32 index = 0;
        if (m == 0) {
            EXPECT_FALSE(set.FindPacker(object.map, &index));
            continue;
        }
        ASSERT_TRUE(set.FindPacker(object.map, &index));
        EXPECT_EQ(index, PACKER_BIT_ZIP);
        set.SetEnabledMask(~(1u << PACKER_BIT_ZIP));
        EXPECT_FALSE(set.FindPacker(object.map, &index));
        set.SetEnabledMask(0xFFFFFFFFu);

        void* context = nullptr;
        ASSERT_EQ(set.Open(object.map, index, &context), 0u);
        CStr name, second;
        u32 size = 0;
        ASSERT_EQ(set.Next(index, context, name, second, &size), 0u);
        EXPECT_EQ(name, "a.txt");
        EXPECT_EQ(second, "a.txt");  // the whole stored name
        ASSERT_EQ(size, n);
        std::vector<u8> buffer(size);
        u32 written = size;
        ASSERT_EQ(set.Extract(index, context, buffer.data(), &written), 0u);
        EXPECT_EQ(written, n);
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), member);
        EXPECT_EQ(set.Next(index, context, name, second, &size), VL_ERR_NO_MORE);
        EXPECT_EQ(set.Close(index, context), 0u);
    }
}

TEST(PackerSet, FMapOptionsAndAreas)
{
    CFMap map;
    EXPECT_EQ(map.GetOptions(), 0u);
    EXPECT_EQ(map.GetAreaCount(), 0u);
    EXPECT_EQ(map.GetArea(0), nullptr);
    map.SetOptions(0xFFFFFFFFu);
    EXPECT_EQ(map.GetOptions(), 0x1Fu);  // five option bits
    map.SetOptions(FMAP_OPTION_0 | FMAP_OPTION_4);
    EXPECT_EQ(map.GetOptions(), 0x11u);

    ASSERT_EQ(map.AddArea(0, 8192), 0);
    ASSERT_EQ(map.AddArea(0x100000000ull, 4096), 0);
    ASSERT_EQ(map.GetAreaCount(), 2u);
    // 4 GiB needs 33 bits; an offset cut to 32 bits would read as 0.
    EXPECT_EQ(map.GetArea(1)->offset, 0x100000000ull);
    EXPECT_EQ(map.GetArea(1)->length, 4096u);
    EXPECT_EQ(map.GetArea(2), nullptr);
    map.ClearAreas();
    EXPECT_EQ(map.GetAreaCount(), 0u);

    // A memory block starts zeroed, also where an earlier block of the same
    // size held other bytes.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(map.OpenMemory(3000), 0);
        const u8* data = map.GetData();
        ASSERT_NE(data, nullptr);
        for (u32 i = 0; i < 3000; ++i)
            ASSERT_EQ(data[i], 0) << i;
        // Dirties the block so that the second round would notice memory reused without being
        // cleared.
        memset(map.GetData(), 0xA5, 3000);
        map.Close();
    }

    // Close drops the object and leaves it ready to be opened again.
    ASSERT_EQ(map.OpenMemory(16), 0);
    EXPECT_EQ(map.GetSize(), 16u);
    EXPECT_EQ(map.Close(), 0);
    EXPECT_EQ(map.GetSize(), 0u);
    EXPECT_EQ(map.GetData(), nullptr);
    u8 bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(map.AttachBuffer(bytes, 4), 0);
    EXPECT_EQ(map.GetSize(), 4u);
    // Deleting through the file object's type runs the map's destructor.
    CGenericFile* file = new CFMap();
    // This map was never opened, so its destructor must also cope with an empty object.
    delete file;
}

}  // namespace
