// The result-code table, the scan flags and the object classes: values,
// their coincidences with system error numbers, and the range helpers.
#include <errno.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "os_sync.h"
#include "vl_errors.h"

namespace {

class LayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(OsLayerAttach(1), 1u); }
    void TearDown() override { OsLayerAttach(0); }
};
const ::testing::Environment* const kLayer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

struct Code {
    const char* name;
    u32 value;
    u32 expected;
};

#define CODE(name, expected) {#name, name, expected}

const Code kCodes[] = {
    CODE(VL_ERR_OK, 0),
    CODE(VL_ERR_NO_ENTRY, 2),
    CODE(VL_ERR_IO, 5),
    CODE(VL_ERR_NO_MEMORY, 12),
    CODE(VL_ERR_ACCESS, 13),
    CODE(VL_ERR_INVALID, 22),
    CODE(VL_ERR_NO_SPACE, 28),
    CODE(VL_ERR_NOT_SUPPORTED, 38),
    CODE(VL_ERR_NO_OBJECT, 20),
    CODE(VL_ERR_BUFFER_SMALL, 32),
    CODE(VL_ERR_END_OF_DATA, 200),
    CODE(VL_ERR_SHORT_READ, 201),
    CODE(VL_ERR_NO_MORE, 202),
    CODE(VL_ERR_TIMEOUT, 203),
    CODE(VL_ERR_NOT_REMOVED, 204),
    CODE(VL_ERR_ZIP_END_MISSING, 205),
    CODE(VL_ERR_CREATE_FAILED, 206),
    CODE(VL_ERR_RAR_CREATE, 207),
    CODE(VL_ERR_AUTOMATON, 0xA410),
    CODE(VL_ERR_EXCEPTION, 0xA413),
    CODE(VL_ERR_SPECIAL_FILE, 0xA416),
    CODE(VL_ERR_NOT_ARCHIVE, 0xA41A),
    CODE(VL_ERR_ABORTED, 0xA41B),
    CODE(VL_ERR_NOT_TESTED, 0xA420),
    CODE(VL_ERR_EXCLUDED, 0xA423),
    CODE(VL_ERR_DB_CORRUPT, 0xA438),
    CODE(VL_ERR_UNPACK_UNKNOWN, 0xA442),
    CODE(VL_ERR_UNKNOWN_METHOD, 0xA443),
    CODE(VL_ERR_UNPACK_FAILED, 0xA444),
    CODE(VL_ERR_METHOD_SKIPPED, 0xA445),
    CODE(VL_ERR_EXEC_NOTHING, 0xA446),
    CODE(VL_ERR_UNMONITORABLE, 0xA448),
    CODE(VL_ERR_TEMP_NO_MEMORY, 0xA449),
    CODE(VL_ERR_TEMP_NO_SPACE, 0xA44A),
    CODE(VL_ERR_ARCHIVE_EMPTIED, 0xA44B),
    CODE(VL_ERR_NOT_REPAIRED, 0xA44C),
    CODE(VL_ERR_REPAIRED, 0xA44D),
    CODE(VL_ERR_POLY_ROUTINE, 0xA475),
    CODE(VL_ERR_MACRO_ENGINE, 0xA477),
    CODE(VL_ERR_ARJ_DATA, 0xA488),
    CODE(VL_ERR_ZIP_DATA, 0xA48D),
    CODE(VL_ERR_RAR_DATA, 0xA48E),
    CODE(VL_ERR_TAR_TRUNCATED, 0xA490),
    CODE(VL_ERR_GZ_DATA, 0xA491),
    CODE(VL_ERR_BZIP2_DATA, 0xA492),
    CODE(VL_ERR_ARC_DATA, 0xA495),
    CODE(VL_ERR_LHA_DATA, 0xA497),
};

TEST(ResultCodes, TableValues)
{
    std::map<u32, const char*> seen;
    for (const Code& c : kCodes) {
        EXPECT_EQ(c.value, c.expected) << c.name;
        auto inserted = seen.emplace(c.value, c.name);
        EXPECT_TRUE(inserted.second) << c.name << " shares its value with " << inserted.first->second;
    }
    // The decimal values of the engine range, as the table gives them.
    EXPECT_EQ(VL_ERR_AUTOMATON, 42000u);
    EXPECT_EQ(VL_ERR_EXCEPTION, 42003u);
    EXPECT_EQ(VL_ERR_NOT_TESTED, 42016u);
    EXPECT_EQ(VL_ERR_DB_CORRUPT, 42040u);
    EXPECT_EQ(VL_ERR_UNMONITORABLE, 42056u);
    EXPECT_EQ(VL_ERR_LHA_DATA, 42135u);
}

TEST(ResultCodes, SystemNumbersPassThroughUnchanged)
{
    // The engine's names for system errors are the errno values, and two
    // engine codes coincide with errno values of their own.
    const struct {
        u32 code;
        int err;
    } same[] = {
        {VL_ERR_NO_ENTRY, ENOENT},   {VL_ERR_IO, EIO},          {VL_ERR_NO_MEMORY, ENOMEM},
        {VL_ERR_ACCESS, EACCES},     {VL_ERR_INVALID, EINVAL},  {VL_ERR_NO_SPACE, ENOSPC},
        {VL_ERR_NOT_SUPPORTED, ENOSYS}, {VL_ERR_NO_OBJECT, ENOTDIR}, {VL_ERR_BUFFER_SMALL, EPIPE},
    };
    for (const auto& s : same)
        EXPECT_EQ(s.code, static_cast<u32>(s.err)) << s.code;
}

TEST(ResultCodes, DamagedContainerRangeIsInclusive)
{
    const struct {
        u32 code;
        bool inside;
    } cases[] = {
        {42119, false}, {42120, true}, {42121, true}, {42130, true},
        {42139, true},  {42140, true}, {42141, false}, {0, false},
        {VL_ERR_UNMONITORABLE, false}, {VL_ERR_POLY_ROUTINE, false}, {VL_ERR_MACRO_ENGINE, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VlIsArchiveError(c.code), c.inside) << c.code;
    EXPECT_EQ(VL_ERR_ARCHIVE_FIRST, VL_ERR_ARJ_DATA);
    for (u32 code : {VL_ERR_ARJ_DATA, VL_ERR_ZIP_DATA, VL_ERR_RAR_DATA, VL_ERR_TAR_TRUNCATED, VL_ERR_GZ_DATA,
                     VL_ERR_BZIP2_DATA, VL_ERR_ARC_DATA, VL_ERR_LHA_DATA})
        EXPECT_TRUE(VlIsArchiveError(code)) << code;
}

TEST(ResultCodes, NotTestedCountsAsSuccess)
{
    EXPECT_TRUE(VlCountsAsSuccess(VL_ERR_OK));
    EXPECT_TRUE(VlCountsAsSuccess(VL_ERR_NOT_TESTED));
    for (u32 code : {VL_ERR_EXCLUDED, VL_ERR_NO_MORE, VL_ERR_EXCEPTION, 42015u, 42017u})
        EXPECT_FALSE(VlCountsAsSuccess(code)) << code;
}

TEST(ResultCodes, ScanFlagsAndClasses)
{
    const struct {
        const char* name;
        u32 value;
        u32 expected;
    } flags[] = {
        CODE(SCAN_F_NESTING_ARG, 0x10000),     CODE(SCAN_F_CLEANUP_ON_CLOSE, 0x20000),
        CODE(SCAN_F_NO_MACRO_POLY, 0x100000),  CODE(SCAN_F_NO_STANDARD, 0x200000),
        CODE(SCAN_F_WHOLE_OBJECT, 0x400000),   CODE(SCAN_F_ALL_TYPES, 0x800000),
        CODE(SCAN_F_ALL_PATTERNS, 0x1000000),  CODE(SCAN_F_NO_DATABASE, 0x2000000),
        CODE(SCAN_F_OPEN_OPTION, 0x4000000),   CODE(FILE_CLASS_MAP_OPTION4, 0x4000000),
        CODE(FILE_CLASS_MAP_OPTION0, 0x8000000), CODE(FILE_CLASS_UNKNOWN, 0x10000000),
        CODE(FILE_CLASS_COM, 0x20000000),      CODE(FILE_CLASS_EXE, 0x40000000),
    };
    for (const auto& f : flags)
        EXPECT_EQ(f.value, f.expected) << f.name;
    // One value, two meanings: the class lives only in a test's word, the
    // flag only in a handle's word.
    EXPECT_EQ(FILE_CLASS_MAP_OPTION4, SCAN_F_OPEN_OPTION);
    EXPECT_EQ(SCAN_F_TEST_MASK, 0x1C00000u);
    EXPECT_EQ(SCAN_F_GAIN_AFTER_FIND, 0x1400000u);
    // A handle made with 0x800000 reads back 0x1C00000 after a find; with
    // 0x900000 (no gain) it keeps its word.
    EXPECT_EQ(SCAN_F_ALL_TYPES | SCAN_F_GAIN_AFTER_FIND, 0x1C00000u);
    // A test's word keeps only the mask and adds one class: no class bit
    // overlaps the kept bits or the pass bits.
    for (u32 cls : {FILE_CLASS_MAP_OPTION4, FILE_CLASS_MAP_OPTION0, FILE_CLASS_UNKNOWN, FILE_CLASS_COM,
                    FILE_CLASS_EXE})
        EXPECT_EQ(cls & (SCAN_F_TEST_MASK | SCAN_F_NO_MACRO_POLY | SCAN_F_NO_STANDARD), 0u) << cls;
}

}  // namespace
