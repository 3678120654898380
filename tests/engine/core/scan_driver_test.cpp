// The scan driver through vlfilesScanReal with a fake database set and the
// test container unpacker: exact callback transcripts for plain objects,
// containers, nested containers, stop requests, single-stream chains and the
// nesting argument, the member loop's codes, the depth budget, temporary
// member files and memory blocks, unpacking limits, exceptions inside a
// member, exclusions and the scan flags gained after a find.
#include "scan_test_fakes.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include "query_exports.h"
#include "scan_target.h"

using namespace scantest;

namespace {

// AddGlobalTestEnvironment hands ownership to GoogleTest, which runs the SetUp before the first
// test and the TearDown after the last. The static initializer is what registers it before
// RUN_ALL_TESTS starts.
const ::testing::Environment* const g_layer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

// Registered in the fake database by SetUp under kId, so a transcript line carrying kId means
// these bytes were found.
const char kMarker[] = "VLTEST-MARKER-7f3a";
const u32 kId = 0xabc123;

// The default of 64 bytes is well above the small sizes that go untested: objects of 8 bytes and
// members of 7 bytes or less.
std::string Clean(size_t n = 64) { return std::string(n, 'c'); }
std::string Infected() { return "xxxx" + std::string(kMarker) + "yyyy"; }

// SetUp prepares folders, database and limits but no handle, so a test calls Open with the flags,
// depth and callbacks it needs. Open overwrites h, so a test that opens several handles has to
// close the current one and set h to null before the next round.
class ScanDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.Path().empty());
        ASSERT_FALSE(tmp.Path().empty());
        // Members unpacked to files land in a folder of their own, so TearDown can count leftovers
        // there without seeing the scanned objects.
        setenv("VELTO4TMPDIR", tmp.Path().c_str(), 1);
        db.AddMarker(kMarker, kId, "Test.Marker");
        // The limits belong to the process, not to a handle. They are set here and again in
        // TearDown so that a test that lowers them does not affect its neighbours.
        ScanLimitsSet(ScanLimits{SCAN_LIMIT_MEMBER_DEFAULT, SCAN_LIMIT_BYTES_DEFAULT, SCAN_LIMIT_MEMBERS_DEFAULT});
        // Names in the transcript are relative to this folder: a file at dir/Z is reported as "Z".
        t.base = dir.Path();
    }
    void TearDown() override
    {
        // A null h means the test closed its handle itself, or opened none.
        if (h) {
            EXPECT_EQ(0u, vlworkClose(h));
        }
        ScanLimitsSet(ScanLimits{SCAN_LIMIT_MEMBER_DEFAULT, SCAN_LIMIT_BYTES_DEFAULT, SCAN_LIMIT_MEMBERS_DEFAULT});
        // No temporary member file outlives its member.
        EXPECT_EQ(0, CountEntries(tmp.Path(), "unp"));
    }

    // A handle with the test unpacker in slot 1 (and a single-stream one in
    // slot 15 for "TX1\n" objects).
    void Open(u32 flags = SCAN_F_ALL_TYPES, u32 depth = 32, VlScanCallback cb = RecordReport,
              VlMemoryCallback memory = nullptr)
    {
        ASSERT_EQ(0u, vlworkInitialize(nullptr, true, 0, flags, depth, cb, memory, nullptr, &h));
        // The void* handle is the CWork object itself. The tests use it to look at the scan state
        // that the exported functions do not show.
        work = static_cast<CWork*>(h);
        // The pointer is kept so that tests can compare the packer's open and close counters.
        tc = new TcPacker();
        ASSERT_EQ(0u, work->GetScanInfo().GetPackers()->Install(1, tc));
        tx = new TcPacker("TX1\n");
        ASSERT_EQ(0u, work->GetScanInfo().GetPackers()->Install(15, tx));
    }

    // A name may hold a slash, as in "sub/c", but then the folder has to exist first. An existing
    // file is replaced, which lets the loops reuse "Z". The check is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    std::string Put(const std::string& name, const std::string& data)
    {
        const std::string path = dir / name;
        EXPECT_TRUE(WriteFile(path, data));
        return path;
    }

    // Clears the transcript, so t.lines describes the latest call alone. It leaves db.calls as it
    // is: tests that count content tests over several scans clear that list themselves.
    u32 Scan(const std::string& target, u8 descend = 1)
    {
        t.lines.clear();
        return vlfilesScanReal(h, target.c_str(), &t, descend);
    }

    ScratchDir dir;
    ScratchDir tmp;
    FakeDatabase db;
    // Built from db, so it has to be declared after it. Members are destroyed in reverse order, so
    // the install goes away while the database still exists.
    FakeInstall install{db};
    Transcript t;
    void* h = nullptr;
    CWork* work = nullptr;
    TcPacker* tc = nullptr;
    TcPacker* tx = nullptr;
};

// Expected transcripts are written as (Lines{...}) with outer parentheses, because the
// preprocessor would otherwise split the braces at their commas into extra macro arguments.
typedef std::vector<std::string> Lines;

// --- Plain objects -------------------------------------------------------------------------

TEST_F(ScanDriver, PlainObjectsByContentAndSize)
{
    Open();
    struct Case {
        const char* name;
        std::string data;
        u32 id;
        size_t tests;  // content tests run
    } cases[] = {
        {"clean", Clean(), 0, 1},
        {"infected", Infected(), kId, 1},
        {"empty", "", 0, 0},
        {"eight", "12345678", 0, 0},
        {"nine", "123456789", 0, 1},
    };
    // The notice and the final report come for all five objects, tested or not. The call count is
    // what shows the size limit: 8 bytes give no content test, 9 bytes give one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Put(c.name, c.data);
        db.calls.clear();
        EXPECT_EQ(0u, Scan(path));
        EXPECT_EQ((Lines{N(c.name), Final(c.name, c.id)}), t.lines);
        EXPECT_EQ(c.tests, db.calls.size());
    }
}

TEST_F(ScanDriver, UnlistedTypeWithoutAllTypesIsNotTestedButSucceeds)
{
    // Flags of 0 leave out SCAN_F_ALL_TYPES. The object holds the marker, so the identifier 0 and
    // the empty call list show that its content was not tested, while the call itself still
    // answers 0.
    Open(0);
    const std::string path = Put("doc", Infected());
    EXPECT_EQ(0u, Scan(path));
    EXPECT_EQ((Lines{N("doc"), Final("doc", 0, VL_ERR_NOT_TESTED)}), t.lines);
    EXPECT_TRUE(db.calls.empty());
}

TEST_F(ScanDriver, NonZeroAnswerToTheNoticeSkipsTheTestAndBecomesTheResult)
{
    Open();
    const std::string path = Put("F", Infected());
    // The recorder answers 7 when "F" is announced. The driver then puts 7 in the final report as
    // the result code, with identifier 0 although the marker is present.
    t.answerAt = "F";
    t.answer = 7;
    EXPECT_EQ(0u, Scan(path));
    EXPECT_EQ((Lines{N("F"), Final("F", 0, 7)}), t.lines);
    EXPECT_TRUE(db.calls.empty());
}

TEST_F(ScanDriver, ObjectThatCannotBeOpenedGetsOneFinalReport)
{
    Open();
    const std::string fifo = dir / "fifo";
    // A plain blocking open of a FIFO without a writer would hang, so the test finishes only if
    // the driver does not wait on it. The final report comes without a notice before it.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(0u, Scan(fifo));
    EXPECT_EQ((Lines{Final("fifo", 0, VL_ERR_SPECIAL_FILE)}), t.lines);
}

TEST_F(ScanDriver, MissingTargetReportsNothingAndAnswers20)
{
    Open();
    // The answer is 20, which equals ENOTDIR, and not VL_ERR_NO_ENTRY (2), for a path that does
    // not exist.
    EXPECT_EQ(static_cast<u32>(VL_ERR_NO_OBJECT), Scan(dir / "missing"));
    EXPECT_TRUE(t.lines.empty());
}

TEST_F(ScanDriver, WithoutCallbackNothingIsTested)
{
    Open(SCAN_F_ALL_TYPES, 32, nullptr);
    const std::string path = Put("F", Infected());
    // Called directly instead of through Scan, because there is no callback to receive a
    // transcript and the context is null too.
    EXPECT_EQ(0u, vlfilesScanReal(h, path.c_str(), nullptr, 1));
    EXPECT_TRUE(db.calls.empty());
}

// --- Containers ---------------------------------------------------------------------------

TEST_F(ScanDriver, ContainerTranscripts)
{
    Open();
    // A member's action makes the test packer fail while listing ("next:") or while unpacking
    // ("extract:"). The numbers are table codes: 42056 is VL_ERR_UNMONITORABLE, 42053
    // VL_ERR_METHOD_SKIPPED, 42125 VL_ERR_ZIP_DATA, 42129 VL_ERR_GZ_DATA and 42128
    // VL_ERR_TAR_TRUNCATED. The first three let the loop go on; the last two end it, yet the
    // container itself is still announced and tested.
    struct Case {
        const char* label;
        std::vector<TcMember> members;
        Lines expected;
    } cases[] = {
        {"clean and infected members precede the container",
         {Member("m1", Clean()), Member("m2", Infected())},
         {N("Z/m1"), Final("Z/m1"), N("Z/m2"), Final("Z/m2", kId), N("Z"), Final("Z")}},
        {"members of 7 bytes or less are passed over",
         {Member("tiny", "1234567"), Member("m", Clean())},
         {N("Z/m"), Final("Z/m"), N("Z"), Final("Z")}},
        {"an unmonitorable member is reported and the loop goes on",
         {Member("enc", Clean(), "next:42056"), Member("m", Infected())},
         {Note("Z/enc", 42056), N("Z/m"), Final("Z/m", kId), N("Z"), Final("Z")}},
        {"a skipped method is reported and the loop goes on",
         {Member("arc", Clean(), "extract:42053"), Member("m", Clean())},
         {Note("Z/arc", 42053), N("Z/m"), Final("Z/m"), N("Z"), Final("Z")}},
        {"a damaged ZIP member is reported and the loop goes on",
         {Member("bad", Clean(), "extract:42125"), Member("m", Infected())},
         {Note("Z/bad", 42125), N("Z/m"), Final("Z/m", kId), N("Z"), Final("Z")}},
        {"any other member code ends the loop",
         {Member("bad", Clean(), "extract:42129"), Member("m", Infected())},
         {Note("Z/bad", 42129), N("Z"), Final("Z")}},
        {"a listing error ends the loop",
         {Member("bad", Clean(), "next:42128"), Member("m", Infected())},
         {Note("Z/bad", 42128), N("Z"), Final("Z")}},
        {"a member larger than its announced size cannot be monitored",
         {TcMember{"lie", 20, "ok", Clean(40)}, Member("m", Clean())},
         {Note("Z/lie", 42056), N("Z/m"), Final("Z/m"), N("Z"), Final("Z")}},
        {"a member path keeps its slashes and the full name is restored",
         {Member("a/b/c", Clean()), Member("m2", Clean())},
         {N("Z/a/b/c"), Final("Z/a/b/c"), N("Z/m2"), Final("Z/m2"), N("Z"), Final("Z")}},
    };
    // All cases share one handle, so a loop that ended early in one case must leave nothing behind
    // that changes the next transcript.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = Put("Z", MakeContainer(c.members));
        EXPECT_EQ(0u, Scan(path));
        EXPECT_EQ(c.expected, t.lines);
    }
    // Holds also for the containers whose member loop was cut short by an error.
    EXPECT_EQ(tc->opens, tc->closes);
}

TEST_F(ScanDriver, EmptyMemberNameBecomesTheContainersFullName)
{
    Open();
    const std::string path = Put("Z", MakeContainer({Member("", Clean())}));
    EXPECT_EQ(0u, Scan(path));
    // The full path is appended to the container's name as it stands: a container at /tmp/d/Z
    // would give "Z//tmp/d/Z".
    const std::string inner = "Z/" + path;
    EXPECT_EQ((Lines{N(inner), Final(inner), N("Z"), Final("Z")}), t.lines);
}

TEST_F(ScanDriver, ContainerFoundInItsOwnBytesReportsItsOwnIdentifier)
{
    Open();
    // The marker in the container's own text, outside every member.
    std::string text = MakeContainer({Member("m", Clean())});
    // The trailer follows the last member, so unpacking does not deliver it and "Z/m" stays clean.
    // The identifier can come only from the test of the container's own bytes, whereas a container
    // with just an infected member ends with 0.
    text += std::string("trailer ") + kMarker + "\n";
    const std::string path = Put("Z", text);
    EXPECT_EQ(0u, Scan(path));
    EXPECT_EQ((Lines{N("Z/m"), Final("Z/m"), N("Z"), Final("Z", kId)}), t.lines);
}

TEST_F(ScanDriver, DepthLimitBoundsNesting)
{
    const std::string inner = MakeContainer({Member("deep", Infected())});
    const std::string outer = MakeContainer({Member("inner", inner)});
    // Opening a container costs one level. With depth 2 the outer and the inner one both open and
    // "deep" is found. With depth 1 the outer one uses up the budget, "inner" stays closed, and
    // its final report has identifier 0.
    struct Case {
        u32 depth;
        Lines expected;
    } cases[] = {
        {2, {N("Z/inner/deep"), Final("Z/inner/deep", kId), N("Z/inner"), Final("Z/inner"), N("Z"), Final("Z")}},
        // The inner container is past the budget: it is said to be
        // unmonitorable, then tested as it stands.
        {1, {Note("Z/inner", VL_ERR_UNMONITORABLE), N("Z/inner"), Final("Z/inner"), N("Z"), Final("Z")}},
        // 0 and anything above 128 become 32.
        {0, {N("Z/inner/deep"), Final("Z/inner/deep", kId), N("Z/inner"), Final("Z/inner"), N("Z"), Final("Z")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        Open(SCAN_F_ALL_TYPES, c.depth);
        const std::string path = Put("Z", outer);
        EXPECT_EQ(0u, Scan(path));
        EXPECT_EQ(c.expected, t.lines);
        // The levels taken on the way down have all been given back; otherwise a later object on
        // the same handle would be scanned less deeply.
        EXPECT_EQ(work->GetScanInfo().GetDepthLimit(), work->GetScanInfo().GetRemainingDepth());
        vlworkClose(h);
        // Keeps TearDown from closing the same handle a second time.
        h = nullptr;
    }
}

TEST_F(ScanDriver, StopByteEndsTheScanWithAbortedResults)
{
    Open();
    const std::string z = Put("Z", MakeContainer({Member("m1", Clean()), Member("m2", Infected())}));
    // The stop is raised at the notice for "Z/m1", so that member's final report already says
    // aborted. "Z/m2" is not mentioned at all, while the container still gets its notice and an
    // aborted final report.
    t.stopAt = "Z/m1";
    EXPECT_EQ(0u, Scan(z));
    EXPECT_EQ((Lines{N("Z/m1"), Final("Z/m1", 0, VL_ERR_ABORTED), N("Z"), Final("Z", 0, VL_ERR_ABORTED)}), t.lines);
    // The stop ends only that call.
    t.stopAt.clear();
    EXPECT_EQ(0u, Scan(z));
    // Two lines each for m1, m2 and Z.
    EXPECT_EQ(6u, t.lines.size());
}

TEST_F(ScanDriver, StopByteInADirectoryWalkSilencesTheRest)
{
    Open();
    Put("a", Clean());
    Put("b", Clean());
    Put("c", Clean());
    // Directory entries come in no guaranteed order, so the stop is placed on whichever name the
    // walk will meet first.
    const Lines order = ReaddirOrder(dir.Path());
    t.stopAt = order[0];
    EXPECT_EQ(0u, Scan(dir.Path()));
    EXPECT_EQ((Lines{N(order[0]), Final(order[0], 0, VL_ERR_ABORTED)}), t.lines);
}

TEST_F(ScanDriver, SingleStreamChainSkipsTheContainerAfterAFindAndEndsThere)
{
    Open();
    // The "TX1\n" header sends this object to the single-stream packer in slot 15. Once its member
    // is found, the container's own content test is left out, so "P" ends with identifier 0.
    const std::string p = Put("P", MakeContainer({Member("[Exec]", Infected())}, "TX1\n"));
    const std::string m = Put("marker.bin", Infected());
    const std::string c = Put("clean.bin", Clean());
    EXPECT_EQ(0u, Scan(p));
    EXPECT_EQ((Lines{N("P/[Exec]"), Final("P/[Exec]", kId), N("P"), Final("P")}), t.lines);
    // Both marks must be gone when the call returns. A skip mark left behind would make the next
    // object pass without a content test, and its marker would be missed.
    EXPECT_FALSE(work->GetScanInfo().IsChainSet());
    EXPECT_FALSE(work->GetScanInfo().IsSkipContentTest());
    // Every later object of the handle is still tested.
    EXPECT_EQ(0u, Scan(m));
    EXPECT_EQ((Lines{N("marker.bin"), Final("marker.bin", kId)}), t.lines);
    db.calls.clear();
    EXPECT_EQ(0u, Scan(c));
    // A clean object gives the same transcript whether or not it was tested, so the call count is
    // the real evidence here.
    EXPECT_EQ(1u, db.calls.size());
}

TEST_F(ScanDriver, SingleStreamChainEndsAlsoWhenTheNoticeAnswersNonZero)
{
    Open();
    const std::string p = Put("P", MakeContainer({Member("[Exec]", Infected())}, "TX1\n"));
    // Answering 9 at the notice for "P" skips its test, so the chain has to be ended on this path
    // as well, not just where a content test would have run.
    t.answerAt = "P";
    t.answer = 9;
    EXPECT_EQ(0u, Scan(p));
    EXPECT_EQ((Lines{N("P/[Exec]"), Final("P/[Exec]", kId), N("P"), Final("P", 0, 9)}), t.lines);
    EXPECT_FALSE(work->GetScanInfo().IsChainSet());
    EXPECT_FALSE(work->GetScanInfo().IsSkipContentTest());
}

TEST_F(ScanDriver, NestingArgumentGivesTheLevel)
{
    // RecordNested takes the nesting level as an extra argument. The flag and this callback must
    // go together, since calling a function through the wrong signature is undefined. The step
    // through void (*)() is the usual way to cast between function types without a compiler
    // warning.
    Open(SCAN_F_ALL_TYPES | SCAN_F_NESTING_ARG, 32, reinterpret_cast<VlScanCallback>(
                                                        reinterpret_cast<void (*)()>(RecordNested)));
    const std::string z = Put("Z", MakeContainer({Member("m", Clean())}));
    EXPECT_EQ(0u, Scan(z));
    EXPECT_EQ((Lines{N("Z/m") + " @1", Final("Z/m") + " @1", N("Z") + " @0", Final("Z") + " @0"}), t.lines);
}

// --- Members in memory and in temporary files ------------------------------------------------------

TEST_F(ScanDriver, MembersInMemoryGiveTheSameTranscriptAndBalancedCallbacks)
{
    const std::string data = MakeContainer({Member("m1.txt", Clean()), Member("m2", Infected()),
                                            Member("bad", Clean(), "extract:42125")});
    // Filled by the first round, which uses files, and compared in the second, which uses memory.
    // The order {false, true} of the loop therefore matters.
    Lines viaFiles;
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory);
        Open(SCAN_F_ALL_TYPES, 32, RecordReport, memory ? MemoryCallback : nullptr);
        const std::string z = Put("Z", data);
        t.acquires = t.releases = 0;
        db.calls.clear();
        EXPECT_EQ(0u, Scan(z));
        if (memory) {
            EXPECT_EQ(viaFiles, t.lines);
            // One request per member, including "bad", whose extraction fails. The equal release
            // count then shows that the block is given back on the failure path too.
            EXPECT_EQ(3, t.acquires);
            EXPECT_EQ(t.acquires, t.releases);
            // A member in memory is named by its member name.
            ASSERT_FALSE(db.calls.empty());
            EXPECT_EQ("m1.txt", db.calls[0].object);
        } else {
            viaFiles = t.lines;
            ASSERT_FALSE(db.calls.empty());
            // find() returning 0 means that the name starts with this prefix, not merely that it
            // contains it.
            EXPECT_EQ(0u, db.calls[0].object.find(tmp.Path() + "/unp"));
        }
        vlworkClose(h);
        h = nullptr;
    }
}

TEST_F(ScanDriver, MemoryCallbackThatDeclinesSendsMembersToTemporaryFiles)
{
    Open(SCAN_F_ALL_TYPES, 32, RecordReport, MemoryCallback);
    // The callback is still asked, so one acquire is counted, but a declined request is not
    // followed by a release.
    t.memoryAnswer = false;
    const std::string z = Put("Z", MakeContainer({Member("m", Clean())}));
    EXPECT_EQ(0u, Scan(z));
    EXPECT_EQ(1, t.acquires);
    EXPECT_EQ(0, t.releases);
    EXPECT_EQ(0u, db.calls[0].object.find(tmp.Path() + "/unp"));
}

TEST_F(ScanDriver, ShortMemberIsTestedAtTheLengthProduced)
{
    Open();
    // The member announces 500 bytes and produces 100. Producing less than announced is accepted,
    // unlike the "lie" member above, which produces more and is refused.
    const std::string z = Put("Z", MakeContainer({TcMember{"short", 500, "ok", Clean(100)}}));
    EXPECT_EQ(0u, Scan(z));
    // One call for the member and then one for the container, so index 0 is the member.
    ASSERT_EQ(2u, db.calls.size());
    EXPECT_EQ(100u, db.calls[0].length);
}

TEST_F(ScanDriver, TemporaryFileThatCannotBeMadeEndsTheLoop)
{
    Open();
    // Changed after Open, so the folder must be looked up during the scan and not when the handle
    // is made.
    setenv("VELTO4TMPDIR", (dir / "no-such-dir").c_str(), 1);
    const std::string z = Put("Z", MakeContainer({Member("m1", Clean()), Member("m2", Clean())}));
    EXPECT_EQ(0u, Scan(z));
    setenv("VELTO4TMPDIR", tmp.Path().c_str(), 1);
    // "m2" gets no line, because VL_ERR_UNPACK_FAILED ends the member loop. The container is still
    // tested afterwards.
    EXPECT_EQ((Lines{Note("Z/m1", VL_ERR_UNPACK_FAILED), N("Z"), Final("Z")}), t.lines);
}

TEST_F(ScanDriver, MemberWithoutMemoryOrSpaceIsReportedAndTheLoopGoesOn)
{
    Open();
    // Its own size is what failed: the next member may be small.
    for (const u32 code : {VL_ERR_NO_MEMORY, VL_ERR_NO_SPACE, VL_ERR_TEMP_NO_MEMORY, VL_ERR_TEMP_NO_SPACE}) {
        SCOPED_TRACE(code);
        // The code is written into the action as a decimal number, so VL_ERR_NO_SPACE gives
        // "extract:28".
        const std::string z = Put("Z", MakeContainer({Member("big", Clean(), "extract:" + std::to_string(code)),
                                                      Member("m", Infected())}));
        EXPECT_EQ(0u, Scan(z));
        EXPECT_EQ((Lines{Note("Z/big", code), N("Z/m"), Final("Z/m", kId), N("Z"), Final("Z")}), t.lines);
    }
}

TEST_F(ScanDriver, MembersHeldInMemoryFilesAndInNamedFilesAreScannedAlike)
{
    // A memory budget of 0 sends every member to a named file in the
    // temporary folder; the default holds these in memory files.
    const std::string inner = MakeContainer({Member("deep", Infected())});
    const std::string data = MakeContainer({Member("m1", Clean()), TcMember{"short", 500, "ok", Clean(100)},
                                            Member("inner", inner), Member("m2", Infected())});
    const Lines expected{N("Z/m1"),    Final("Z/m1"),  N("Z/short"), Final("Z/short"), N("Z/inner/deep"),
                         Final("Z/inner/deep", kId),  N("Z/inner"), Final("Z/inner"), N("Z/m2"),
                         Final("Z/m2", kId),          N("Z"),       Final("Z")};
    // SCAN_F_NO_MACRO_POLY keeps the handle from gaining flags after the first find. Without it
    // the second round would run with other flags than the first, and the recorded lengths might
    // not be comparable.
    Open(SCAN_F_ALL_TYPES | SCAN_F_NO_MACRO_POLY);
    std::vector<std::vector<u64>> lengths;
    for (const u32 memory : {static_cast<u32>(SCAN_LIMIT_MEMORY_DEFAULT), 0u}) {
        SCOPED_TRACE(memory);
        // Starts from the current limits so that only the memory budget differs between the
        // rounds.
        ScanLimits limits = ScanLimitsGet();
        limits.memoryBytes = memory;
        ScanLimitsSet(limits);
        const std::string z = Put("Z", data);
        db.calls.clear();
        EXPECT_EQ(0u, Scan(z));
        EXPECT_EQ(expected, t.lines);
        lengths.emplace_back();
        for (const TestCall& call : db.calls) {
            lengths.back().push_back(call.length);
            // Every member is tested under a temporary name of one form.
            if (call.object != z) {
                EXPECT_EQ(0u, call.object.find(tmp.Path())) << call.object;
                EXPECT_NE(std::string::npos, call.object.find("/unp")) << call.object;
            }
        }
        EXPECT_EQ(0, CountEntries(tmp.Path(), "unp"));
    }
    ASSERT_EQ(2u, lengths.size());
    EXPECT_EQ(lengths[0], lengths[1]);
    // The short member is tested at the length it really has.
    ASSERT_LE(2u, lengths[0].size());
    // Members are tested in container order, so index 1 is "short": 100 bytes, not the 500 it
    // announced.
    EXPECT_EQ(100u, lengths[0][1]);
}

// --- Unpacking limits ---------------------------------------------------------------------------------

TEST_F(ScanDriver, MemberAnnouncingGigabytesIsRefusedAndTheLoopGoesOn)
{
    Open();
    // The member really holds 64 bytes, so the refusal rests on the announced size alone.
    // 4000000000 still fits in 32 bits.
    const std::string z = Put("bomb", MakeContainer({TcMember{"big", 4000000000u, "ok", Clean()},
                                                     Member("m", Infected())}));
    EXPECT_EQ(0u, Scan(z));
    EXPECT_EQ((Lines{Note("bomb/big", VL_ERR_UNMONITORABLE), N("bomb/m"), Final("bomb/m", kId), N("bomb"),
                     Final("bomb")}),
              t.lines);
}

TEST_F(ScanDriver, CallBudgetRefusesOnceThenExtractsNothingMore)
{
    struct Case {
        const char* label;
        ScanLimits limits;
    } cases[] = {
        {"member count", ScanLimits{SCAN_LIMIT_MEMBER_DEFAULT, SCAN_LIMIT_BYTES_DEFAULT, 2}},
        {"bytes", ScanLimits{SCAN_LIMIT_MEMBER_DEFAULT, 100, SCAN_LIMIT_MEMBERS_DEFAULT}},
        {"member size", ScanLimits{50, SCAN_LIMIT_BYTES_DEFAULT, SCAN_LIMIT_MEMBERS_DEFAULT}},
    };
    // The third level of names, "Z/m2/i1", exists to show that the budget is shared by the whole
    // call and not counted afresh for each container.
    const std::string inner = MakeContainer({Member("i1", Clean(40))});
    const std::string data = MakeContainer({Member("m1", Clean(40)), Member("m2", inner), Member("m3", Clean(40))});
    const Lines expected[] = {
        // Two members pass; the third is refused, and nothing more is unpacked
        // in the call, even one level down.
        {N("Z/m1"), Final("Z/m1"), Note("Z/m2/i1", 42056), N("Z/m2"), Final("Z/m2"), N("Z"), Final("Z")},
        // 40 bytes, then the inner container (of more than 60) is refused.
        {N("Z/m1"), Final("Z/m1"), Note("Z/m2", 42056), N("Z"), Final("Z")},
        // Each member larger than 50 bytes is refused alone.
        {N("Z/m1"), Final("Z/m1"), Note("Z/m2", 42056), N("Z/m3"), Final("Z/m3"), N("Z"), Final("Z")},
    };
    Open();
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].label);
        // Set after Open, so the handle made before the loop must pick up the new limits at its
        // next scan.
        ScanLimitsSet(cases[i].limits);
        const std::string z = Put("Z", data);
        EXPECT_EQ(0u, Scan(z));
        EXPECT_EQ(expected[i], t.lines);
        // The budget is per call.
        ScanLimitsSet(ScanLimits{SCAN_LIMIT_MEMBER_DEFAULT, SCAN_LIMIT_BYTES_DEFAULT, SCAN_LIMIT_MEMBERS_DEFAULT});
        EXPECT_EQ(0u, Scan(z));
        // With the default limits m1, i1, m2, m3 and Z each give two lines.
        EXPECT_EQ(10u, t.lines.size());
    }
}

TEST(ScanLimitsEnvironment, OverridesAreReadAndBadValuesKeepTheDefaults)
{
    // In the last row 4294967296 is 2^32, one more than a 32-bit limit can hold, so the default
    // stays. 18446744073709551615 is the largest 64-bit value and is taken as it is. "-5" must be
    // refused although strtoul-style parsing would accept the sign and wrap it.
    struct Case {
        const char* member;
        const char* bytes;
        const char* members;
        ScanLimits expected;
    } cases[] = {
        {"1000", "5000", "7", ScanLimits{1000, 5000, 7}},
        {"", "x1", "0", ScanLimits{SCAN_LIMIT_MEMBER_DEFAULT, SCAN_LIMIT_BYTES_DEFAULT, SCAN_LIMIT_MEMBERS_DEFAULT}},
        {"4294967296", "18446744073709551615", "-5",
         ScanLimits{SCAN_LIMIT_MEMBER_DEFAULT, ~static_cast<u64>(0), SCAN_LIMIT_MEMBERS_DEFAULT}},
    };
    for (const Case& c : cases) {
        setenv("VELTO4MAXMEMBER", c.member, 1);
        setenv("VELTO4MAXSCANBYTES", c.bytes, 1);
        setenv("VELTO4MAXMEMBERS", c.members, 1);
        ScanLimitsLoad();
        const ScanLimits got = ScanLimitsGet();
        EXPECT_EQ(c.expected.maxMemberBytes, got.maxMemberBytes) << c.member;
        EXPECT_EQ(c.expected.maxScanBytes, got.maxScanBytes) << c.bytes;
        EXPECT_EQ(c.expected.maxMembers, got.maxMembers) << c.members;
    }
    unsetenv("VELTO4MAXMEMBER");
    unsetenv("VELTO4MAXSCANBYTES");
    unsetenv("VELTO4MAXMEMBERS");
    // Removing the variables does not change limits already loaded. This second load brings the
    // defaults back for the tests that follow.
    ScanLimitsLoad();
    EXPECT_EQ(static_cast<u32>(SCAN_LIMIT_MEMBER_DEFAULT), ScanLimitsGet().maxMemberBytes);
}

// --- Exceptions inside a member ------------------------------------------------------------------------

TEST_F(ScanDriver, ThrowingMemberCleansUpAndLeavesTheNextObjectFullDepth)
{
    // A thrown u32 is passed on as the code itself, the out-of-memory case becomes 12, and
    // anything else becomes VL_ERR_EXCEPTION (42003).
    struct Case {
        const char* action;
        u32 code;
    } cases[] = {
        {"throw:u32:42054", 42054},
        {"throw:nomem", VL_ERR_NO_MEMORY},
        {"throw:other", VL_ERR_EXCEPTION},
    };
    for (bool memory : {false, true}) {
        Open(SCAN_F_ALL_TYPES, 2, RecordReport, memory ? MemoryCallback : nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.action) + (memory ? " in memory" : " in a file"));
            const std::string z = Put("Z", MakeContainer({Member("m1", Clean()), Member("m2", Clean(), c.action)}));
            t.acquires = t.releases = 0;
            // The target's own status is the answer.
            EXPECT_EQ(c.code, Scan(z));
            // The container that was being scanned gets no final result.
            EXPECT_EQ((Lines{N("Z/m1"), Final("Z/m1"), Note("Z", c.code)}), t.lines);
            EXPECT_EQ(t.acquires, t.releases);
            EXPECT_EQ(0, CountEntries(tmp.Path(), "unp"));
            EXPECT_EQ(tc->opens, tc->closes);
            // If the unwinding lost a level, one of the two would be missing, and "Y/inner" below
            // would be reported as unmonitorable instead of being opened.
            EXPECT_EQ(2u, work->GetScanInfo().GetRemainingDepth());
            EXPECT_FALSE(work->GetScanInfo().IsChainSet());
            // The next object still gets both levels.
            const std::string inner = MakeContainer({Member("deep", Infected())});
            const std::string y = Put("Y", MakeContainer({Member("inner", inner)}));
            EXPECT_EQ(0u, Scan(y));
            // Index 0 is the notice for "deep" and index 1 its final report.
            EXPECT_EQ(Final("Y/inner/deep", kId), t.lines[1]);
        }
        vlworkClose(h);
        h = nullptr;
    }
}

TEST_F(ScanDriver, ThrowingTestEndsOnlyThatObject)
{
    Open();
    const std::string f = Put("F", Clean());
    // An exception in the content test is caught for that object alone: it becomes the code of the
    // final report and the call still answers 0, in contrast to one thrown while unpacking.
    db.throwInTest = true;
    EXPECT_EQ(0u, Scan(f));
    EXPECT_EQ((Lines{N("F"), Final("F", 0, VL_ERR_EXCEPTION)}), t.lines);
}

// --- Directories, exclusions -----------------------------------------------------------------------------

TEST_F(ScanDriver, DirectoryReportsItsEntriesInReaddirOrder)
{
    Open();
    mkdir((dir / "sub").c_str(), 0755);
    Put("a", Clean());
    Put("b", Infected());
    Put("sub/c", Clean());
    Lines expected;
    for (const std::string& e : ReaddirOrder(dir.Path())) {
        if (e == "sub") {
            expected.push_back(N("sub/c"));
            expected.push_back(Final("sub/c"));
        } else {
            expected.push_back(N(e));
            expected.push_back(Final(e, e == "b" ? kId : 0));
        }
    }
    EXPECT_EQ(0u, Scan(dir.Path()));
    EXPECT_EQ(expected, t.lines);
    // Without descend the subdirectory is passed over.
    EXPECT_EQ(0u, Scan(dir.Path(), 0));
    // Two lines each for "a" and "b".
    EXPECT_EQ(4u, t.lines.size());
    EXPECT_EQ(0u, Scan((dir / "sub").c_str()));
    EXPECT_EQ((Lines{N("sub/c"), Final("sub/c")}), t.lines);
}

TEST_F(ScanDriver, UnreadableDirectoryAnswersItsError)
{
    // As another user: root reads every directory.
    chmod(dir.Path().c_str(), 0755);
    const std::string locked = dir / "locked";
    ASSERT_EQ(0, mkdir(locked.c_str(), 0700));
    Put("locked/f", Clean());
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // The switch of user happens in a child, so the test process keeps its own rights. The child's
    // transcript lives in its own memory and has to come back through the pipe.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // The group goes first, because giving up the user identity also gives up the right to
        // change groups.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(77);
        void* handle = nullptr;
        if (vlworkInitialize(nullptr, true, 0, SCAN_F_ALL_TYPES, 32, RecordReport, nullptr, nullptr, &handle) != 0)
            _exit(78);
        Transcript own;
        own.base = dir.Path();
        const u32 rc = vlfilesScanReal(handle, locked.c_str(), &own, 1);
        std::string out = std::to_string(rc) + "\n";
        for (const std::string& l : own.lines)
            out += l + "\n";
        if (write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            _exit(79);
        // _exit skips destructors and exit handlers, so the child does not clean up the folders
        // and the handle that the parent still uses.
        _exit(0);
    }
    // The read loop ends only when no write end is open any more, including the parent's copy.
    close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    // Reads to the end before waiting: a child blocked on a full pipe would not exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // 77 means the switch was not permitted, which says nothing about the driver. The codes 78 and
    // 79 fall through and fail the assertion below.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot switch to user 65534";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // 13 is EACCES. It appears twice: as the answer of the call and in the single note about the
    // folder.
    EXPECT_EQ("13\n" + Note("locked", 13) + "\n", got);
}

TEST_F(ScanDriver, ExcludedObjectsAreReportedOnceAndNotOpened)
{
    Open();
    // The pattern is in capitals and the file is "a.skip", so the match has to ignore case.
    EXPECT_EQ(0u, vlfilesSetExclude(h, "*.SKIP;"));
    EXPECT_EQ(2u, work->GetExcludeCount());
    Put("a.skip", Infected());
    Put("b", Clean());
    Lines expected;
    for (const std::string& e : ReaddirOrder(dir.Path())) {
        if (e == "a.skip") {
            // An excluded object gets one note in place of the notice and final report.
            expected.push_back(Note(e, VL_ERR_EXCLUDED));
        } else {
            expected.push_back(N(e));
            expected.push_back(Final(e));
        }
    }
    db.calls.clear();
    EXPECT_EQ(0u, Scan(dir.Path()));
    EXPECT_EQ(expected, t.lines);
    EXPECT_EQ(1u, db.calls.size());
}

// --- Flags gained after a find ---------------------------------------------------------------------

TEST_F(ScanDriver, FindGainsWholeObjectAndAllPatternsUnlessTheHandleSaysNo)
{
    // 0x800000 gains 0x1400000 and becomes 0x1C00000. 0x900000 is 0x800000 with
    // SCAN_F_NO_MACRO_POLY (0x100000) added, and it stays unchanged after the find.
    struct Case {
        u32 flags;
        u32 after;
    } cases[] = {
        {SCAN_F_ALL_TYPES, 0x1C00000},
        {SCAN_F_ALL_TYPES | SCAN_F_NO_MACRO_POLY, 0x900000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Open(c.flags);
        const std::string f = Put("F", Infected());
        const std::string big = Put("big", std::string(100000, 'b'));
        EXPECT_EQ(c.flags, vlscanGetScanFlags(h));
        EXPECT_EQ(0u, Scan(f));
        EXPECT_EQ(c.after, vlscanGetScanFlags(h));
        // A large object is then tested whole (one call), or by its areas.
        db.calls.clear();
        EXPECT_EQ(0u, Scan(big));
        // The & binds tighter than the ?:, so the flag decides between the counts: one call for
        // the whole 100000 bytes, or three for its areas.
        EXPECT_EQ(c.after & SCAN_F_WHOLE_OBJECT ? 1u : 3u, db.calls.size());
        vlworkClose(h);
        h = nullptr;
    }
}

TEST_F(ScanDriver, CountersFollowTheScan)
{
    Open();
    Put("a", Clean(100));
    Put("z", MakeContainer({Member("m", Clean(50))}));
    EXPECT_EQ(0u, Scan(dir.Path()));
    const CScanInfo& scan = work->GetScanInfo();
    EXPECT_EQ(1u, scan.GetDirectories());
    // The objects are "a", "z" and the member "z/m": a member counts like a file, and the
    // directory has a counter of its own.
    EXPECT_EQ(3u, scan.GetObjectsOpened());
    EXPECT_EQ(3u, scan.GetObjectsTested());
    EXPECT_EQ(0u, scan.GetTestErrors());
}

}  // namespace
