/*
 * Checks the byte-order helpers against small fixed arrays. The first test loads fields in both
 * byte orders, stores them little-endian and compares with values written out by hand. The second
 * drives the bounds-checked reads from a table of offsets and widths, and requires a refused read
 * to leave its output untouched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vl_bytes.h"

TEST(Bytes, LoadAndStoreBothOrders)
{
    const u8 b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(LoadLe16(b), 0x0201u);
    EXPECT_EQ(LoadLe32(b), 0x04030201u);
    EXPECT_EQ(LoadLe64(b), 0x8807060504030201ull);
    EXPECT_EQ(LoadBe16(b), 0x0102u);
    // The 0x88 byte has its top bit set: sign-extending it while building the word would give
    // 0xFFFFFF88 instead.
    EXPECT_EQ(LoadBe32(b + 4), 0x05060788u);

    u8 out[8] = {};
    StoreLe64(out, 0x8807060504030201ull);
    EXPECT_EQ(0, memcmp(out, b, 8));
    StoreLe32(out, 0xA1B2C3D4u);
    EXPECT_EQ(LoadLe32(out), 0xA1B2C3D4u);
    StoreLe16(out + 6, 0xBEEF);
    EXPECT_EQ(out[6], 0xEF);
    EXPECT_EQ(out[7], 0xBE);
}

TEST(Bytes, BoundedReadsRefuseFieldsOutsideTheBuffer)
{
    // In five bytes, width 2 fits up to offset 3 and width 4 up to offset 1. The SIZE_MAX rows
    // catch a check that adds first: SIZE_MAX + 2 wraps to 1, which would look inside.
    const std::vector<u8> buf = {1, 2, 3, 4, 5};
    const struct {
        size_t offset;
        int width;
        bool ok;
    } cases[] = {
        {0, 2, true},  {3, 2, true},   {4, 2, false}, {5, 2, false},           {1, 4, true},
        {2, 4, false}, {0, 8, false},  {SIZE_MAX, 2, false}, {SIZE_MAX - 1, 4, false},
    };
    for (const auto& c : cases) {
        u16 v16 = 0xAAAA;
        u32 v32 = 0xAAAAAAAA;
        u64 v64 = 0xAAAAAAAAAAAAAAAAull;
        bool ok = false;
        if (c.width == 2)
            ok = GetLe16(buf.data(), buf.size(), c.offset, &v16) && GetBe16(buf.data(), buf.size(), c.offset, &v16);
        else if (c.width == 4)
            ok = GetLe32(buf.data(), buf.size(), c.offset, &v32) && GetBe32(buf.data(), buf.size(), c.offset, &v32);
        else
            ok = GetLe64(buf.data(), buf.size(), c.offset, &v64);
        EXPECT_EQ(ok, c.ok) << "offset " << c.offset << " width " << c.width;
        if (!c.ok) {
            EXPECT_EQ(v16, 0xAAAA);
            EXPECT_EQ(v32, 0xAAAAAAAAu);
            EXPECT_EQ(v64, 0xAAAAAAAAAAAAAAAAull);
        }
    }
    EXPECT_TRUE(BytesInside(0, 0, 0));
    EXPECT_FALSE(BytesInside(0, 1, 0));
}
