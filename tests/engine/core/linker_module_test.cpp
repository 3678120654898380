// Module linker: loading, relocation, import resolution and unloading of the
// carried test modules (built by tests/data/linker/mkfixtures.py with gcc,
// ld and binutils), the image checks on damaged modules, the "*runtime"
// services and the carried-code thunk.
#include <strings.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generic_file.h"
#include "ipc_fixture.h"
#include "module_linker.h"
#include "os_shm.h"
#include "os_sync.h"

namespace {

// A file that cannot be opened gives an empty vector instead of an error, so callers have to check
// the size: Use() asks for at least the four bytes of the count word, and the relocation test
// asserts that its two links are not empty.
std::vector<u8> ReadFixture(const std::string& name)
{
    std::ifstream f(std::string(VL_LINKER_FIXTURES) + "/" + name, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Copies the word out instead of casting the pointer, because the relocation test reads at odd
// byte offsets. The result is in the byte order of the host.
u32 U32(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// A module table of the test's own and the load callback over it.
struct Table {
    // The image pointers that LoadFromTable returns lead into this buffer, so it must not be
    // refilled while a link is under way.
    std::vector<u8> bytes;
    // Requests per name, as the linker spells it to the callback: "engine" for the module listed
    // as "*engine". A name that is not in the table is counted too.
    std::map<std::string, int> asked;
    int freed = 0;
};
// The callbacks get no pointer to a test object, so the table reaches them through this global.
// SetUp sets it, and TearDown clears it after ModuleUninit, so a callback made during the unload
// would still find its table.
Table* g_table = nullptr;

// Finds an image by name in a table that starts with a count word, followed by entries of 72
// bytes: the image's offset from the table start at 0, the name at 8. Entry 1 thus starts at byte
// 76 and its name at 84. An unknown name gives null with *available left at 0.
const u8* LoadFromTable(const char* name, void** cookie, u32* available)
{
    *cookie = reinterpret_cast<void*>(0x5A5A);
    *available = 0;
    Table* t = g_table;
    t->asked[name]++;
    const u32 count = U32(t->bytes.data());
    for (u32 i = 0; i < count; ++i) {
        const u8* e = t->bytes.data() + 4 + 72 * i;
        // The size reported runs to the end of the whole table, not to the end of this image: an
        // image at offset 300 in a table of 1000 bytes is announced with 700. Where the image
        // really ends is for the linker to find out.
        if (strcasecmp(reinterpret_cast<const char*>(e + 8), name) == 0) {
            *available = static_cast<u32>(t->bytes.size()) - U32(e);
            return t->bytes.data() + U32(e);
        }
    }
    return nullptr;
}

// The image belongs to the table, so nothing is freed here. The call is counted, and the cookie
// must come back exactly as LoadFromTable handed it out.
void FreeFromTable(void* cookie)
{
    EXPECT_EQ(cookie, reinterpret_cast<void*>(0x5A5A));
    g_table->freed++;
}

// Under valgrind, whose own translation cache is writable and executable.
bool UnderValgrind()
{
    // Recognises valgrind by its preload library among the mapped files. If the map cannot be read
    // the answer is false, and the region checks run as usual.
    FILE* f = fopen("/proc/self/maps", "re");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f))
        found = strstr(line, "vgpreload") != nullptr;
    fclose(f);
    return found;
}

// Bytes of the process's executable private regions ("rwxp" in
// /proc/self/maps; neighbouring regions may show as one). 0 under valgrind,
// which keeps regions of that kind of its own.
long CountRwxRegions()
{
    // With 0 both before and after, the comparisons for equality still hold. A check that adds the
    // module sizes does not, so the first test guards that one itself.
    if (UnderValgrind())
        return 0;
    FILE* f = fopen("/proc/self/maps", "re");
    if (!f)
        return -1;
    char line[512];
    long n = 0;
    while (fgets(line, sizeof line, f)) {
        char perms[8] = {0};
        unsigned long lo = 0, hi = 0;
        // Adds the length of the range: 08048000-0804a000 with "rwxp" counts 0x2000. Shared
        // mappings end in "s" and are left out by the exact comparison.
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && strcmp(perms, "rwxp") == 0)
            n += static_cast<long>(hi - lo);
    }
    fclose(f);
    return n;
}

// Keeps the order of the list, which the tests compare as well as the names.
std::vector<std::string> ListedNames()
{
    std::vector<std::string> names;
    for (VlModuleDescriptor* m = ModuleListHead(); m; m = m->next)
        names.push_back(m->name);
    return names;
}

// Attaches the OS layer and points the callbacks at a fresh table for each test. At the end the
// module list must be empty, so a test whose ModuleInit fails takes "*runtime" off the list
// itself.
class LinkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsLayerAttach(1), 1u);
        g_table = &table_;
    }
    void TearDown() override
    {
        ModuleUninit();
        g_table = nullptr;
        EXPECT_EQ(ModuleListHead(), nullptr) << "a module stayed listed";
        OsLayerAttach(0);
    }
    // A failed assertion here leaves this helper but not the calling test. The minimum of four
    // bytes is what LoadFromTable reads before it looks at any entry.
    void Use(const std::string& fixture)
    {
        table_.bytes = ReadFixture(fixture);
        ASSERT_GE(table_.bytes.size(), 4u) << fixture;
    }
    Table table_;
};

u32 VL_CDECL IgnoreMessages(void*, u32, u32, u32) { return 0; }

TEST_F(LinkerTest, EngineModuleLinksWithRuntimeAndHelper)
{
    Use("m_good.bin");
    // Taken before the link, since the process may already have regions of this kind. The checks
    // below look at the growth, not at the absolute figure.
    const long rwxBefore = CountRwxRegions();
    ASSERT_EQ(ModuleInit(LoadFromTable, FreeFromTable), 0);

    // "*runtime" first, the engine module behind it, the module the engine
    // imports appended behind that.
    EXPECT_EQ(ListedNames(), (std::vector<std::string>{"*runtime", "*engine", "*helper"}));
    // Uses count() because operator[] would add the very entry whose absence is tested.
    EXPECT_EQ(table_.asked.count("runtime"), 0u) << "the built-in services are not loaded";
    EXPECT_EQ(table_.asked["engine"], 1);
    EXPECT_EQ(table_.asked["helper"], 1);
    // Both images are already given back when ModuleInit returns, so the linked modules cannot
    // depend on the table's bytes.
    EXPECT_EQ(table_.freed, 2);

    VlModuleDescriptor* engine = ModuleFind("*engine");
    VlModuleDescriptor* helper = ModuleFind("*helper");
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(engine->references, 1u);
    EXPECT_EQ(helper->references, 1u);
    EXPECT_EQ(ModuleRuntime()->references, 1u);
    // The built-in services have no loaded image, hence no base address.
    EXPECT_EQ(ModuleRuntime()->base, nullptr);

    // The modules' pages are all that became executable and writable.
    u32 engineSize = 0, helperSize = 0;
    ASSERT_EQ(OsGetMappingInfo(engine->base, nullptr, &engineSize, nullptr, nullptr), 0);
    ASSERT_EQ(OsGetMappingInfo(helper->base, nullptr, &helperSize, nullptr, nullptr), 0);
    if (!UnderValgrind()) {
        EXPECT_EQ(CountRwxRegions(), rwxBefore + engineSize + helperSize);
    }
    EXPECT_EQ(velto_test::MapsPerms(engine->base), "rwxp");
    EXPECT_EQ(velto_test::MapsPerms(helper->base), "rwxp");

    // Every slot points into the engine image.
    const uintptr_t lo = reinterpret_cast<uintptr_t>(engine->base);
    for (u32 i = 0; i < VL_ENGINE_ENTRY_COUNT; ++i) {
        const uintptr_t slot = reinterpret_cast<uintptr_t>(EngineSlot(i));
        // The upper bound of 1 MiB is a loose one: it catches a slot that was left on the stub or
        // points elsewhere, without depending on the exact image size.
        EXPECT_GE(slot, lo) << i;
        EXPECT_LT(slot, lo + 0x100000) << i;
    }
    u32 n = 0;
    // The answer 0 proves little, as the stub gives it as well. The 2 written to n is what shows
    // that the module was reached.
    EXPECT_EQ(EngineCallGlobalGetParameter(VL_PARAM_NAME_COUNT, &n), 0u);
    EXPECT_EQ(n, 2u);

    // The engine's init ran after the helper's and reached it through its
    // import slot; its thread record came from the runtime's malloc.
    int context = 0;
    const u32 thread = EngineCallThreadStart(VL_TAG_SCAN, &IgnoreMessages, &context);
    ASSERT_NE(thread, 0u);
    // The start values differ from the expected ones, 0 against 101 and 7 against 0, so an entry
    // that answers without writing its result is caught.
    u32 helperBase = 0, runs = 7;
    EXPECT_EQ(EngineCallThreadGetParameter(thread, VL_FOURCC('H', 'E', 'L', 'P'), &helperBase), 0u);
    EXPECT_EQ(helperBase, 101u);
    EXPECT_EQ(EngineCallThreadGetParameter(thread, VL_FOURCC('R', 'U', 'N', 'S'), &runs), 0u);
    EXPECT_EQ(runs, 0u);
    EngineCallThreadStop(thread);

    // TearDown calls ModuleUninit once more, so it has to bear a second call with nothing linked.
    ModuleUninit();
    EXPECT_EQ(ModuleListHead(), nullptr);
    EXPECT_EQ(CountRwxRegions(), rwxBefore);
    for (u32 i = 0; i < VL_ENGINE_ENTRY_COUNT; ++i)
        EXPECT_EQ(EngineSlot(i), EngineStub()) << i;
}

TEST_F(LinkerTest, ScrambledImageAndTableNameWithoutCase)
{
    Use("m_scrambled.bin");
    // Success is shown by the same values as with the good table, two names and 101 from the
    // helper, which need a working engine and a working import.
    ASSERT_EQ(ModuleInit(LoadFromTable, FreeFromTable), 0);
    u32 n = 0;
    EngineCallGlobalGetParameter(VL_PARAM_NAME_COUNT, &n);
    EXPECT_EQ(n, 2u);
    int context = 0;
    const u32 thread = EngineCallThreadStart(VL_TAG_SCAN, &IgnoreMessages, &context);
    u32 helperBase = 0;
    EngineCallThreadGetParameter(thread, VL_FOURCC('H', 'E', 'L', 'P'), &helperBase);
    EXPECT_EQ(helperBase, 101u);
    EngineCallThreadStop(thread);
}

TEST_F(LinkerTest, SecondInitKeepsTheLinkedModule)
{
    Use("m_good.bin");
    ASSERT_EQ(ModuleInit(LoadFromTable, FreeFromTable), 0);
    // The second call succeeds without asking for the image and without taking a reference, so the
    // single ModuleUninit in TearDown is enough to unload the engine.
    ASSERT_EQ(ModuleInit(LoadFromTable, FreeFromTable), 0);
    EXPECT_EQ(table_.asked["engine"], 1);
    EXPECT_EQ(ModuleFind("*engine")->references, 1u);
}

// Every damaged image is refused before any of its code runs or any of its
// words is followed; the process lives, nothing stays listed or mapped.
TEST_F(LinkerTest, DamagedModulesAreRefused)
{
    // Each word completes a fixture name: "loop" stands for m_bad_loop.bin.
    const char* const variants[] = {"reloc_end", "name_open",      "outside",     "misnamed", "loop",
                                    "magic",     "missing_symbol", "self_import", "huge"};
    const long rwxBefore = CountRwxRegions();
    for (const char* v : variants) {
        SCOPED_TRACE(v);
        Use(std::string("m_bad_") + v + ".bin");
        table_.asked.clear();
        EXPECT_EQ(ModuleInit(LoadFromTable, FreeFromTable), 1);
        EXPECT_EQ(ModuleFind("*engine"), nullptr);
        EXPECT_EQ(ModuleFind("*helper"), nullptr);
        for (u32 i = 0; i < VL_ENGINE_ENTRY_COUNT; ++i)
            EXPECT_EQ(EngineSlot(i), EngineStub()) << i;
        // Measured before ModuleUninit, so the failed init itself must have given its pages back.
        EXPECT_EQ(CountRwxRegions(), rwxBefore);
        // The stub answers 0 for every entry.
        u32 n = 99;
        EXPECT_EQ(EngineCallGlobalGetParameter(VL_PARAM_NAME_COUNT, &n), 0u);
        EXPECT_EQ(EngineCallThreadStart(VL_TAG_SCAN, &IgnoreMessages, nullptr), 0u);
        ModuleUninit();
        // "*runtime" can outlast a failed init. Removing it gives the next variant an empty list
        // and satisfies the check in TearDown.
        ModuleListRemove(ModuleRuntime());
    }
    Use("m_no_engine.bin");
    EXPECT_EQ(ModuleInit(LoadFromTable, FreeFromTable), 1);
    ModuleUninit();
    ModuleListRemove(ModuleRuntime());
}

TEST_F(LinkerTest, ListedModuleIsAnsweredWithOneMoreReference)
{
    Use("m_good.bin");
    ASSERT_EQ(ModuleInit(LoadFromTable, FreeFromTable), 0);
    // The name carries its star here, as in the list, while the load callback is asked without it.
    VlModuleDescriptor* again = ModuleFindOrLoad("*helper", 1);
    ASSERT_EQ(again, ModuleFind("*helper"));
    EXPECT_EQ(again->references, 2u);
    EXPECT_EQ(table_.asked["helper"], 1);
    EXPECT_EQ(ModuleFindOrLoad("*helper", 0), nullptr) << "a disabled group links nothing";
    ModuleRelease(again, 0);
    EXPECT_EQ(again->references, 2u) << "a disabled release releases nothing";
    ModuleRelease(again, 1);
    // The extra reference has to be returned, otherwise the helper would be held beyond the engine
    // that imports it.
    EXPECT_EQ(again->references, 1u);
}

TEST_F(LinkerTest, ListAddKeepsOneEntryPerName)
{
    // The list links the descriptor itself, not a copy, so this local one must be off the list
    // before the test returns.
    VlModuleDescriptor a = {"*same", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    VlModuleDescriptor b = a;
    EXPECT_TRUE(ModuleListAdd(&a, reinterpret_cast<void*>(0x1000)));
    EXPECT_EQ(a.base, reinterpret_cast<void*>(0x1000));
    // A refused entry is not linked, which is why b needs no removal.
    EXPECT_FALSE(ModuleListAdd(&b, nullptr));
    EXPECT_EQ(ListedNames(), std::vector<std::string>{"*same"});
    ModuleListRemove(&a);
    EXPECT_EQ(ModuleListHead(), nullptr);
}

// The loader's relocation against a second link of the same object at
// 0x10000000 by ld: every word that differs between the two links must be
// the load address apart in the loaded image, every other byte equal.
TEST_F(LinkerTest, RelocationMatchesALinkAtAnotherBase)
{
    Use("m_good.bin");
    // Called for the load callbacks it registers, through which "*plain" is found in the same
    // table.
    ModuleInit(LoadFromTable, FreeFromTable);
    VlModuleDescriptor* plain = ModuleLoad("*plain");
    ASSERT_NE(plain, nullptr);
    const std::vector<u8> lo = ReadFixture("plain_lo.bin");
    const std::vector<u8> hi = ReadFixture("plain_hi.bin");
    ASSERT_EQ(lo.size(), hi.size());
    ASSERT_FALSE(lo.empty());
    const u8* loaded = static_cast<const u8*>(plain->base);
    const u32 base = static_cast<u32>(reinterpret_cast<uintptr_t>(plain->base));
    // The descriptor lies inside the loaded image. Its offset tells which bytes the linker has
    // filled in since the load.
    const u32 desc = static_cast<u32>(reinterpret_cast<const u8*>(plain) - loaded);
    int moved = 0;
    for (u32 i = 0; i < lo.size();) {
        // next, references and base of the descriptor are the linker's.
        if (i >= desc + 4 && i < desc + 16) {
            ++i;
            continue;
        }
        // The two links differ in the highest byte of an address, so a window that starts too
        // early sees no difference and the first match is at the word's true start. With 0x1230 in
        // one link, 0x10001230 in the other and a load address of 0xF7000000, the image must hold
        // 0xF7001230.
        if (i + 4 <= lo.size() && U32(&hi[i]) - U32(&lo[i]) == 0x10000000u) {
            EXPECT_EQ(U32(loaded + i), U32(&lo[i]) + base) << "word at " << i;
            ++moved;
            i += 4;
            continue;
        }
        EXPECT_EQ(loaded[i], lo[i]) << "byte at " << i;
        ++i;
    }
    // Without a minimum the loop would also pass on an image that has no address to relocate.
    EXPECT_GT(moved, 8);
    typedef u32(VL_CDECL * SumFn)();
    void* sum = ModuleFindSymbol(plain, 1, "plain_sum");
    ASSERT_NE(sum, nullptr);
    // The sum is 97 + 98 + 103 + 100 + 16 = 414, so the function has to run correctly at the
    // address it was loaded to.
    EXPECT_EQ(VlCallCarried(sum, 0, 0, 0, 0), u32('a' + 'b' + 'g' + 'd' + 16));
    (void)sizeof(SumFn);
    // ModuleLoad handed out the one reference, so this release unlinks the module.
    ModuleRelease(plain, 1);
    EXPECT_EQ(ModuleFind("*plain"), nullptr);
}

// --- "*runtime" services -------------------------------------------------------------

typedef i32(VL_CDECL* ReadFn)(void*, void*, u32);
typedef i32(VL_CDECL* WriteFn)(void*, const void*, u32);
typedef u32(VL_CDECL* TellFn)(void*);
// Returns the new position, or 0xFFFFFFFF if the seek is refused, as tell does for a file it does
// not accept.
typedef u32(VL_CDECL* SeekFn)(void*, i32, u32);

// The cast is not checked: Fn must match the export's parameters and calling convention, and the
// name has to exist, because callers use the result at once.
template <typename Fn>
Fn RuntimeExport(const char* name)
{
    return reinterpret_cast<Fn>(ModuleFindSymbol(ModuleRuntime(), 1, name));
}

TEST_F(LinkerTest, RuntimeExportsInTheirOrder)
{
    // A table without an engine makes ModuleInit fail but still brings in the built-in services,
    // which is all these tests need.
    Use("m_no_engine.bin");
    ModuleInit(LoadFromTable, FreeFromTable);
    const char* const expected[] = {"malloc", "free", "open", "read", "write", "close", "tell",
                                    "lseek", "diropen", "dirread", "dirclose", "move", "unlink",
                                    "createtemp", "opensectordevice", "readsector", "writesector",
                                    "closesectordevice", "openmemory", "getmemory", "closememory"};
    VlModuleDescriptor* rt = ModuleRuntime();
    ASSERT_EQ(rt->exportCount, 21u);
    for (u32 i = 0; i < 21; ++i) {
        EXPECT_STREQ(rt->exports[i].name, expected[i]);
        EXPECT_NE(rt->exports[i].address, nullptr);
    }
    EXPECT_EQ(rt->base, nullptr);
    ModuleListRemove(rt);
}

TEST_F(LinkerTest, RuntimeFileServicesServeOnlyTheCurrentFile)
{
    Use("m_no_engine.bin");
    ModuleInit(LoadFromTable, FreeFromTable);
    CGenericFile file;
    ASSERT_EQ(file.OpenMemory(100), 0);
    u8 content[100];
    for (int i = 0; i < 100; ++i)
        content[i] = static_cast<u8>(i);
    u32 n = 100;
    ASSERT_TRUE(file.Write(content, &n));
    file.SeekTo(0);

    ReadFn rd = RuntimeExport<ReadFn>("read");
    WriteFn wr = RuntimeExport<WriteFn>("write");
    TellFn tell = RuntimeExport<TellFn>("tell");
    SeekFn seek = RuntimeExport<SeekFn>("lseek");
    typedef i32(VL_CDECL * OpenFn)(const char*, u32);
    typedef i32(VL_CDECL * CloseFn)(void*);
    typedef void*(VL_CDECL * MallocFn)(u32);
    typedef void(VL_CDECL * FreeFn)(void*);
    u8 buf[64];

    // No run in progress: every file is refused.
    EXPECT_EQ(rd(&file, buf, 4), -1);
    ModuleSetCurrentFile(&file);
    // The run's file is recognised by its address, so a pointer four bytes into the same object is
    // a stranger.
    EXPECT_EQ(rd(reinterpret_cast<u8*>(&file) + 4, buf, 4), -1) << "a file the run was not given";
    // Such a pointer must be refused before it is followed, otherwise the test would crash here.
    EXPECT_EQ(rd(reinterpret_cast<void*>(2), buf, 4), -1);

    struct SeekCase {
        i32 offset;
        u32 origin;
        u32 answer;
    };
    // The cases run in this order and build on each other: 10, then 10 + 5 = 15, 15 - 3 = 12, 100
    // - 10 = 90, 100 and 100 + 20 = 120. From there -200 would lead to -80, and origin 3 does not
    // exist.
    const SeekCase seeks[] = {
        {10, 0, 10}, {5, 1, 15}, {-3, 1, 12}, {-10, 2, 90}, {0, 2, 100}, {20, 2, 120},
        {-200, 1, 0xFFFFFFFFu},  // before the start: refused, the position stays
        {0, 3, 0xFFFFFFFFu},
    };
    for (const SeekCase& c : seeks)
        EXPECT_EQ(seek(&file, c.offset, c.origin), c.answer) << c.offset << " " << c.origin;
    EXPECT_EQ(tell(&file), 120u);

    seek(&file, 96, 0);
    EXPECT_EQ(rd(&file, buf, 64), 4) << "up to the end";
    EXPECT_EQ(memcmp(buf, content + 96, 4), 0);
    EXPECT_EQ(rd(&file, buf, 64), 0) << "the end is not a failure";
    // A position behind the end is allowed, and reading there gives 0 bytes like reading at the
    // end.
    seek(&file, 150, 0);
    EXPECT_EQ(rd(&file, buf, 4), 0);
    seek(&file, 0, 0);
    EXPECT_EQ(rd(&file, buf, 0), 0);
    EXPECT_EQ(rd(&file, nullptr, 4), -1);
    const u8 patch[3] = {0xAA, 0xBB, 0xCC};
    seek(&file, 50, 0);
    EXPECT_EQ(wr(&file, patch, 3), 3);
    EXPECT_EQ(tell(&file), 53u);
    seek(&file, 49, 0);
    // Starts one byte before the patch, so byte 49 shows that the write did not begin too early.
    EXPECT_EQ(rd(&file, buf, 5), 5);
    EXPECT_EQ(buf[0], 49);
    EXPECT_EQ(memcmp(buf + 1, patch, 3), 0);
    // The count is returned as a signed word, in which this length could not be told from a
    // failure.
    EXPECT_EQ(wr(&file, patch, 0x80000000u), -1);
    EXPECT_EQ(tell(reinterpret_cast<void*>(1)), 0xFFFFFFFFu);

    EXPECT_EQ(RuntimeExport<OpenFn>("open")("x", 0), -1);
    EXPECT_EQ(RuntimeExport<CloseFn>("close")(&file), 0);
    void* block = RuntimeExport<MallocFn>("malloc")(32);
    ASSERT_NE(block, nullptr);
    memset(block, 1, 32);
    RuntimeExport<FreeFn>("free")(block);
    EXPECT_EQ(reinterpret_cast<u32(VL_CDECL*)()>(ModuleFindSymbol(ModuleRuntime(), 1, "dirread"))(), 0u);

    ModuleSetCurrentFile(nullptr);
    EXPECT_EQ(rd(&file, buf, 4), -1);
    EXPECT_EQ(seek(&file, 0, 0), 0xFFFFFFFFu);
    ModuleListRemove(ModuleRuntime());
}

// --- The carried-code thunk ------------------------------------------------------------

class CodePage {
public:
    // Copies the code while the block is writable and not yet executable, then switches it over.
    // If either step fails, ok_ stays false and entry() gives null, so a test must check it before
    // calling.
    explicit CodePage(const std::vector<u8>& code)
    {
        page_ = ModuleAllocExec(static_cast<u32>(code.size()));
        if (page_) {
            memcpy(page_, code.data(), code.size());
            ok_ = ModuleMakeExec(page_);
        }
    }
    // After a failed allocation this passes null, which ModuleFreeExec has to accept.
    ~CodePage() { ModuleFreeExec(page_); }
    // A copy would release the same page a second time.
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;
    void* entry() const { return ok_ ? page_ : nullptr; }

private:
    void* page_ = nullptr;
    bool ok_ = false;
};

TEST_F(LinkerTest, ThunkRestoresWhatTheCalleeClobbers)
{
    // std; xor ebp,ebp; xor ebx,ebx; xor esi,esi; xor edi,edi;
    // fldcw [esp+4] (the first argument word, 0x0C7F); mov eax,42; ret
    CodePage hostile({0xFD, 0x31, 0xED, 0x31, 0xDB, 0x31, 0xF6, 0x31, 0xFF, 0xD9, 0x6C, 0x24, 0x04, 0xB8, 0x2A,
                      0x00, 0x00, 0x00, 0xC3});
    ASSERT_NE(hostile.entry(), nullptr);
    u16 cwBefore = 0, cwAfter = 0;
    __asm__ volatile("fnstcw %0" : "=m"(cwBefore));
    // Being volatile, it is read from the stack again after the call, where a frame pointer that
    // was not restored would show.
    volatile u32 keep = 0x1234;
    EXPECT_EQ(VlCallCarried(hostile.entry(), 0x0C7F, 0, 0, 0), 42u);
    __asm__ volatile("fnstcw %0" : "=m"(cwAfter));
    EXPECT_EQ(cwAfter, cwBefore);
    // A direction flag left set would make later string instructions run backwards through memory.
    EXPECT_EQ(__builtin_ia32_readeflags_u32() & 0x400u, 0u) << "direction flag left set";
    EXPECT_EQ(keep, 0x1234u);

    // mov eax,[esp+4]; add eax,[esp+16]; ret: the first and the fourth word
    CodePage args({0x8B, 0x44, 0x24, 0x04, 0x03, 0x44, 0x24, 0x10, 0xC3});
    // 40 + 2 = 42. The 7 and the 9 in between give a different sum if the words are passed in the
    // wrong order.
    EXPECT_EQ(VlCallCarried(args.entry(), 40, 7, 9, 2), 42u);
    // mov eax,esp; and eax,15; ret: the stack was aligned at the call
    CodePage align({0x89, 0xE0, 0x83, 0xE0, 0x0F, 0xC3});
    // The stack is a multiple of 16 before the call, and the return address takes 4 bytes, so the
    // callee sees 16 - 4 = 12.
    EXPECT_EQ(VlCallCarried(align.entry(), 0, 0, 0, 0), 12u);
}

TEST_F(LinkerTest, ExecutableMemoryIsClearedAndReleased)
{
    u8* block = static_cast<u8*>(ModuleAllocExec(5000));
    ASSERT_NE(block, nullptr);
    // A new block is writable but not executable until ModuleMakeExec is called.
    EXPECT_EQ(velto_test::MapsPerms(block), "rw-p");
    memset(block, 0xCC, 5000);
    ASSERT_TRUE(ModuleMakeExec(block));
    EXPECT_EQ(velto_test::MapsPerms(block), "rwxp");
    ModuleFreeExec(block);
    // An empty string means that the address is no longer mapped.
    EXPECT_EQ(velto_test::MapsPerms(block), "");
    EXPECT_EQ(ModuleAllocExec(0), nullptr);
    ModuleFreeExec(nullptr);
}

}  // namespace
