// The work handle: vlworkInitialize's argument checks, depth, database set
// and unpacker set, handles without scanning, vlworkClose and the clean-up
// on close.
#include "scan_test_fakes.h"

#include "query_exports.h"
#include "scan_target.h"
#include "vl_globals.h"

using namespace scantest;

namespace {

// The initialiser registers the environment before main runs, and GoogleTest then owns it and sets
// it up ahead of the first test.
const ::testing::Environment* const g_layer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

// A marker that is compared but not dereferenced: a handle variable that still holds it shows that
// a failed call wrote nothing there.
void* const kUntouched = reinterpret_cast<void*>(0x1234);

// Each test gets a new fixture, so counts do not carry over between tests. The install takes db,
// so db must be declared first: it is built earlier and destroyed later.
class WorkHandle : public ::testing::Test {
protected:
    FakeDatabase db;
    FakeInstall install{db};
};

TEST_F(WorkHandle, DepthIsKeptFrom1To128AndElse32)
{
    // Values outside the range fall back to 32 and are not clamped: 129 gives 32, not 128, and 0
    // gives 32, not 1.
    const struct {
        u32 given;
        u32 used;
    } cases[] = {{0, 32}, {1, 1}, {32, 32}, {128, 128}, {129, 32}, {0xFFFFFFFFu, 32}};
    for (const auto& c : cases) {
        void* h = nullptr;
        ASSERT_EQ(0u, vlworkInitialize(nullptr, true, 0, 0, c.given, RecordReport, nullptr, nullptr, &h));
        EXPECT_EQ(c.used, static_cast<CWork*>(h)->GetScanInfo().GetDepthLimit()) << c.given;
        EXPECT_EQ(0u, vlworkClose(h));
    }
}

TEST_F(WorkHandle, FilterArgumentsMakeTheFullHandle)
{
    int context = 0;
    void* h = nullptr;
    // 2047 sets bits 0 to 10, so bit 11 is the first one left out of the request.
    ASSERT_EQ(0u, vlworkInitialize(nullptr, true, 2047, 0x800000, 32, RecordReport, nullptr, &context, &h));
    CWork* work = static_cast<CWork*>(h);
    EXPECT_EQ(1, db.loads);
    EXPECT_EQ(1, db.opens);
    EXPECT_EQ(&context, work->GetContext());
    EXPECT_EQ(0x800000u, vlscanGetScanFlags(h));
    EXPECT_EQ(static_cast<u32>(WORK_MAX_TEST_SIZE_DEFAULT), work->GetMaxTestSize());
    EXPECT_EQ(static_cast<u32>(WORK_OTHER_TEST_SIZE), work->GetOtherTestSize());
    CAllPackers* packers = work->GetScanInfo().GetPackers();
    ASSERT_NE(nullptr, packers);
    // Bits without an unpacker stay in the mask; BZIP2 (11) and up are not asked for.
    EXPECT_EQ(2047u, packers->GetAvailableMask());
    EXPECT_NE(nullptr, packers->GetPacker(PACKER_BIT_ZIP));
    EXPECT_EQ(nullptr, packers->GetPacker(PACKER_BIT_BZIP2));
    EXPECT_EQ(0u, vlworkClose(h));
    // The set opened by initialising is released by closing the handle, one release for the one
    // open.
    EXPECT_EQ(1, db.releases);
}

TEST_F(WorkHandle, NoDatabaseFlag)
{
    // The marker passes through both refused calls, so the last check covers the two of them. The
    // load count also runs on: 0 after the first call, 1 after the second.
    void* h = kUntouched;
    // Without scanning: refused before the database is loaded.
    EXPECT_EQ(static_cast<u32>(VL_ERR_INVALID),
              vlworkInitialize(nullptr, false, 0, SCAN_F_NO_DATABASE, 32, nullptr, nullptr, nullptr, &h));
    EXPECT_EQ(0, db.loads);
    // With scanning: the database is loaded, but no handle is made without a set.
    EXPECT_EQ(static_cast<u32>(VL_ERR_NOT_SUPPORTED),
              vlworkInitialize(nullptr, true, 0, SCAN_F_NO_DATABASE, 32, RecordReport, nullptr, nullptr, &h));
    EXPECT_EQ(1, db.loads);
    EXPECT_EQ(0, db.opens);
    EXPECT_EQ(kUntouched, h);
}

TEST_F(WorkHandle, DatabaseErrorsAreAnsweredUnchanged)
{
    // Each code must come back as it is, with the handle variable left alone.
    for (int code : {2, 12, 42040}) {
        void* h = kUntouched;
        db.loadCode = code;
        EXPECT_EQ(static_cast<u32>(code), vlworkInitialize(nullptr, true, 0, 0, 32, RecordReport, nullptr, nullptr, &h));
        EXPECT_EQ(kUntouched, h);
    }
    // Loading has to succeed again, or the error from opening the set would not be reached.
    db.loadCode = 0;
    db.openCode = 12;
    void* h = kUntouched;
    EXPECT_EQ(12u, vlworkInitialize(nullptr, true, 0, 0, 32, RecordReport, nullptr, nullptr, &h));
    EXPECT_EQ(kUntouched, h);
    // No set was opened in any of these calls, so there is nothing to release.
    EXPECT_EQ(0, db.releases);
    // The open error 12 is still set here, yet the answer is VL_ERR_INVALID: the missing handle
    // pointer decides the result.
    EXPECT_EQ(static_cast<u32>(VL_ERR_INVALID), vlworkInitialize(nullptr, true, 0, 0, 32, RecordReport, nullptr,
                                                                 nullptr, nullptr));
}

TEST_F(WorkHandle, HandleWithoutScanningServesQueriesOnly)
{
    ScratchDir dir;
    const std::string f = dir / "f";
    // The file exists and has content, so the empty transcript below cannot come from a missing or
    // empty file.
    ASSERT_TRUE(WriteFile(f, std::string(100, 'x')));
    void* h = nullptr;
    ASSERT_EQ(0u, vlworkInitialize(nullptr, false, 2047, 0x800000, 32, RecordReport, nullptr, nullptr, &h));
    // The call passed 0x800000, but a handle without scanning reports no flags. It has no unpacker
    // set either, which is why setting a restriction is refused.
    EXPECT_EQ(0u, vlscanGetScanFlags(h));
    EXPECT_EQ(nullptr, static_cast<CWork*>(h)->GetScanInfo().GetPackers());
    EXPECT_EQ(static_cast<u32>(VL_ERR_NOT_SUPPORTED), vlscanSetPackersRestriction(h, 0));
    // A scan reaches no content test: every report answers 38.
    Transcript t;
    EXPECT_EQ(0u, vlfilesScanReal(h, f.c_str(), &t, 1));
    EXPECT_TRUE(t.lines.empty());
    EXPECT_TRUE(db.calls.empty());
    EXPECT_EQ(0u, vlworkClose(h));
}

TEST_F(WorkHandle, CloseAndCleanupOnClose)
{
    EXPECT_EQ(0u, vlworkClose(nullptr));
    // Clean-up on close needs both the flag and onlyLoaderLeft; the first two cases each lack one
    // of them.
    struct Case {
        u32 flags;
        bool onlyLoaderLeft;
        int cleanups;
    } cases[] = {
        {0, true, 0},
        {SCAN_F_CLEANUP_ON_CLOSE, false, 0},
        {SCAN_F_CLEANUP_ON_CLOSE, true, 1},
    };
    for (const Case& c : cases) {
        // The counter is cleared for every case, so each expected value stands for that close
        // alone.
        db.cleanups = 0;
        db.onlyLoaderLeft = c.onlyLoaderLeft;
        void* h = nullptr;
        ASSERT_EQ(0u, vlworkInitialize(nullptr, true, 0, c.flags, 32, RecordReport, nullptr, nullptr, &h));
        EXPECT_EQ(c.flags != 0, static_cast<CWork*>(h)->IsCleanupOnClose());
        EXPECT_EQ(0u, vlworkClose(h));
        EXPECT_EQ(c.cleanups, db.cleanups) << c.flags << " " << c.onlyLoaderLeft;
    }
    db.cleanups = 0;
    // Called directly, the clean-up runs once without any handle being open.
    EXPECT_EQ(0u, vlworkCleanup());
    EXPECT_EQ(1, db.cleanups);
}

// The second handle loads and opens again instead of sharing the first one's set, and closing one
// handle releases one set, leaving the other's in place.
TEST_F(WorkHandle, TwoHandlesEachOwnASet)
{
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(0u, vlworkInitialize(nullptr, true, 0, 0, 32, RecordReport, nullptr, nullptr, &a));
    ASSERT_EQ(0u, vlworkInitialize(nullptr, true, 0, 0, 32, RecordReport, nullptr, nullptr, &b));
    EXPECT_EQ(2, db.loads);
    EXPECT_EQ(2, db.opens);
    vlworkClose(a);
    EXPECT_EQ(1, db.releases);
    vlworkClose(b);
    EXPECT_EQ(2, db.releases);
}

TEST_F(WorkHandle, ExclusionPatterns)
{
    void* h = nullptr;
    ASSERT_EQ(0u, vlworkInitialize(nullptr, true, 0, 0, 32, RecordReport, nullptr, nullptr, &h));
    CWork* work = static_cast<CWork*>(h);
    EXPECT_EQ(0u, vlfilesSetExclude(h, "*.txt;"));
    // Every semicolon starts another piece and empty pieces count: "*.txt;" gives two. The next
    // call adds to the list and does not replace it: its two semicolons give three more, five in
    // all.
    EXPECT_EQ(2u, work->GetExcludeCount());
    EXPECT_EQ(0u, vlfilesSetExclude(h, "/tmp/a?c;;"));
    EXPECT_EQ(5u, work->GetExcludeCount());
    // Letter case is ignored, a pattern must cover the whole name (".txt.gz" stays in), and "?"
    // stands for exactly one character, so "/tmp/abcd" is kept. The empty pieces exclude nothing
    // here, not even the empty name.
    const struct {
        const char* name;
        bool excluded;
    } cases[] = {{"/x/readme.TXT", true}, {"/x/readme.txt.gz", false}, {"/tmp/abc", true},
                 {"/tmp/abcd", false},    {"", false},                 {"/x/y", false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.excluded, work->IsExcluded(CStr(c.name))) << c.name;
    EXPECT_EQ(static_cast<u32>(VL_ERR_INVALID), vlfilesSetExclude(h, nullptr));
    vlworkClose(h);
}

}  // namespace
