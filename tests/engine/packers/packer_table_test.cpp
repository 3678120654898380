// The engine's unpacker table: a new unpacker joins by one row, so the rows
// must keep the creation order, name each slot once, and make what their
// bit says; the release build holds no hook row.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "os_sync.h"
#include "pack_mime.h"
#include "pack_zip.h"
#include "packer.h"

namespace {

class LayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { OsLayerAttach(1); }
    void TearDown() override { OsLayerAttach(0); }
};

const ::testing::Environment* const g_layer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

std::vector<u32> TableBits()
{
    u32 count = 0;
    const PackerFactoryRow* rows = PackerTable(&count);
    std::vector<u32> bits;
    for (u32 i = 0; i < count; ++i)
        bits.push_back(rows[i].bit);
    return bits;
}

TEST(PackerTable, RowsFollowTheCreationOrderOnceEach)
{
    const std::vector<u32> order = {PACKER_BIT_ARJ,  PACKER_BIT_MIME, PACKER_BIT_EXEC,  PACKER_BIT_ZIP,
                                    PACKER_BIT_RAR,  PACKER_BIT_TAR,  PACKER_BIT_GZIP,  PACKER_BIT_BZIP2,
                                    PACKER_BIT_ARC,  PACKER_BIT_LHA};
    size_t next = 0;
    for (u32 bit : TableBits()) {
        while (next < order.size() && order[next] != bit)
            ++next;
        ASSERT_LT(next, order.size()) << "bit " << bit << " is out of the creation order, doubled, or a hook row";
        ++next;
    }
}

TEST(PackerTable, EachRowMakesTheUnpackerOfItsBit)
{
    u32 count = 0;
    const PackerFactoryRow* rows = PackerTable(&count);
    for (u32 i = 0; i < count; ++i) {
        CCommonPacker* made = rows[i].create();
        ASSERT_NE(nullptr, made) << "bit " << rows[i].bit;
        if (rows[i].bit == PACKER_BIT_MIME) {
            EXPECT_NE(nullptr, dynamic_cast<CPackMime*>(made));
        } else if (rows[i].bit == PACKER_BIT_ZIP) {
            EXPECT_NE(nullptr, dynamic_cast<CPackZip*>(made));
        }
        delete made;
    }
    // The set's own look-up by bit answers from the table alone.
    const std::vector<u32> bits = TableBits();
    for (u32 bit = 0; bit < PACKER_SLOTS; ++bit) {
        CCommonPacker* made = CAllPackers::CreatePacker(bit);
        EXPECT_EQ(std::count(bits.begin(), bits.end(), bit) == 1, made != nullptr) << "bit " << bit;
        delete made;
    }
    EXPECT_NE(std::count(bits.begin(), bits.end(), PACKER_BIT_MIME), 0);
    EXPECT_NE(std::count(bits.begin(), bits.end(), PACKER_BIT_ZIP), 0);
}

}  // namespace
