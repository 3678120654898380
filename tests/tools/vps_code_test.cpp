// Runs the code that the test databases carry, outside the engine: the
// polymorphic routines with a DOS-style service entry of this test, and the
// test engine module loaded, relocated and linked by a small loader here.
// It checks that the compiler's images and the sample code keep the
// register contract and the entry points' answers.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "module_abi.h"
#include "vps_format.h"
#include "vpsc.h"

using vpsc::Bytes;
using vpsc::GetU32;

namespace {

// Both the DOS handler and the Rt functions work on this one in-memory file. Nothing keeps pos
// inside data: a seek may leave it past the end, and the readers then count zero bytes as
// available.
struct MemFile {
    Bytes data;
    uint32_t pos = 0;
    int seeks = 0, reads = 0;
    // Consulted by RtRead alone, so it makes reads fail for the engine module but not for the
    // polymorphic routines.
    bool failReads = false;
};

}  // namespace

// The DOS service entry: register convention of INT 21h, EBX = context.
extern "C" uint32_t vl_test_dos_handler(MemFile* f, uint32_t eax, uint32_t ecx, uint32_t edx, uint32_t* out)
{
    // The stub turns out[0] into EDX and bit 0 of out[1] into the carry flag, so by default a call
    // keeps EDX and reports success.
    out[0] = edx;
    out[1] = 0;  // carry
    switch ((eax >> 8) & 0xFF) {
    case 0x3F: {
        ++f->reads;
        // The count is CX only; the upper half of ECX is ignored. A request beyond the end of the
        // data is shortened, not refused.
        uint32_t n = ecx & 0xFFFF;
        uint32_t avail = f->pos < f->data.size() ? uint32_t(f->data.size() - f->pos) : 0;
        if (n > avail) n = avail;
        // EDX is used whole, as a flat 32-bit address, so this works only when the test is built
        // for 32 bits.
        memcpy(reinterpret_cast<void*>(edx), f->data.data() + f->pos, n);
        f->pos += n;
        return n;
    }
    case 0x42: {
        ++f->seeks;
        // CX:DX is a signed offset: CX=0xFFFF with DX=0xFFFE makes 0xFFFFFFFE, which is -2.
        int32_t off = int32_t(((ecx & 0xFFFF) << 16) | (edx & 0xFFFF));
        int64_t base = (eax & 0xFF) == 0 ? 0 : (eax & 0xFF) == 1 ? f->pos : int64_t(f->data.size());
        f->pos = uint32_t(base + off);
        // The new position goes back as DX:AX while the upper half of EAX is kept. Position
        // 0x12345 gives EDX=1 and AX=0x2345.
        out[0] = f->pos >> 16;
        return (eax & 0xFFFF0000u) | (f->pos & 0xFFFF);
    }
    default:
        // An unsupported function sets carry and leaves EAX as it came.
        out[1] = 1;
        return eax;
    }
}

// Called from the routines with arguments in registers, so it has no usable C signature; declaring
// it here only serves to take its address for the parameter block.
extern "C" uint32_t vl_test_dos_service();
// Calls the code with the block's address in EDI and answers the ESI it leaves. ESI is cleared
// first, so 0 means the routine found nothing; its EAX is dropped.
extern "C" uint32_t vl_test_call_routine(const void* code, void* block);
// In the service stub the carry is set by bt after the last add, because add would overwrite the
// flags while the pops and ret leave them alone. ECX is reloaded by its pop after serving as
// scratch for the flag. In the caller stub, four pushes and the return address make 20 bytes,
// hence the arguments at 20(%esp) and 24(%esp). The saved registers let a routine change EBX, ESI,
// EDI and EBP freely.
__asm__(R"(
    .text
    .globl vl_test_dos_service
vl_test_dos_service:
    push %ebp
    push %esi
    push %edi
    push %ebx
    push %ecx
    sub $8, %esp
    mov %esp, %esi
    push %esi
    push %edx
    push %ecx
    push %eax
    push %ebx
    call vl_test_dos_handler
    add $20, %esp
    mov (%esp), %edx
    mov 4(%esp), %ecx
    add $8, %esp
    bt $0, %ecx
    pop %ecx
    pop %ebx
    pop %edi
    pop %esi
    pop %ebp
    ret

    .globl vl_test_call_routine
vl_test_call_routine:
    push %ebp
    push %ebx
    push %esi
    push %edi
    mov 20(%esp), %eax
    mov 24(%esp), %edi
    xor %esi, %esi
    call *%eax
    mov %esi, %eax
    pop %edi
    pop %esi
    pop %ebx
    pop %ebp
    ret
)");

namespace {

std::string DbPath(const char* name)
{
    return std::string(VELTO_BINARY_DIR) + "/share/testdb/" + name + "/400.vps";
}

// data is the writable block the routine gets in EDI. code points into the fixture's Exec mapping
// and is not owned, so a copied Routine still refers to the same code.
struct Routine {
    Bytes data;
    void* code = nullptr;
    size_t codeLen = 0;
};

// Owns one anonymous mapping that is writable and executable, and unmaps it on destruction.
// Pointers taken from get() die with it.
class Exec {
public:
    // mmap rejects a length of zero, so an empty request still maps one byte.
    explicit Exec(size_t n)
        : size_(n ? n : 1),
          mem_(mmap(nullptr, size_, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
    {
    }
    ~Exec()
    {
        if (mem_ != MAP_FAILED) munmap(mem_, size_);
    }
    // Turns MAP_FAILED into nullptr so that callers can test for it in the usual way.
    uint8_t* get() const { return mem_ == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mem_); }

private:
    size_t size_;
    void* mem_;
};

// Section 1 starts with the entry counts of tables A and B. An entry is six words: two offset and
// length pairs for data, then one pair for code, with offsets counted from the start of the
// section. SetUp copies the code into executable memory, and the Pass methods fill a block's
// header before each call.
class PolyRoutines : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        if (!vpsc::ReadVps(DbPath("full-v1"), vf_, err)) FAIL() << err;
        Bytes s1 = vf_.Section(1);
        nA_ = GetU32(&s1[0]);
        uint32_t nB = GetU32(&s1[4]);
        // The tests pick routines by fixed index, 0 and 1 for pass A and 2 for pass B, so other
        // counts must stop here.
        ASSERT_EQ(nA_, 2u);
        ASSERT_EQ(nB, 1u);
        // The code sizes are summed first so that one mapping holds all routines and the code
        // pointers never have to move.
        size_t codeTotal = 0;
        for (uint32_t t = 0; t < nA_ + nB; ++t) codeTotal += GetU32(&s1[Entry(t) + 20]);
        exec_.reset(new Exec(codeTotal));
        ASSERT_NE(exec_->get(), nullptr);
        size_t at = 0;
        for (uint32_t t = 0; t < nA_ + nB; ++t) {
            size_t e = Entry(t);
            Routine r;
            // The two data pieces are joined into one contiguous block, because the routine gets a
            // single address for both.
            for (int q = 0; q < 2; ++q)
                r.data.insert(r.data.end(), s1.begin() + GetU32(&s1[e + 8 * q]),
                              s1.begin() + GetU32(&s1[e + 8 * q]) + GetU32(&s1[e + 8 * q + 4]));
            r.codeLen = GetU32(&s1[e + 20]);
            memcpy(exec_->get() + at, &s1[GetU32(&s1[e + 16])], r.codeLen);
            r.code = exec_->get() + at;
            at += r.codeLen;
            routines_.push_back(r);
        }
    }
    // Indexes run through table A and then table B. With two entries in A, t=1 is at 8+24=32 and
    // t=2 is the first entry at VPS_POLY_TABLE_B.
    size_t Entry(uint32_t t) const { return t < nA_ ? 8 + 24 * t : VPS_POLY_TABLE_B + 24 * (t - nA_); }

    // Pass A with the COM entry-point rule; answers the routine's ESI.
    uint32_t PassA(Routine& r, MemFile& f)
    {
        const Bytes& b = f.data;
        uint32_t entry = 0;
        // A near jump or call holds a 16-bit displacement counted from the end of its three bytes.
        // E9 10 00 therefore enters at 0x10+3=0x13; other files enter at 0.
        if (b[0] == 0xE9 || b[0] == 0xE8) entry = (b[1] | b[2] << 8) + 3;
        uint32_t block[8] = {reinterpret_cast<uint32_t>(&vl_test_dos_service), entry, 0xFFFFFFFF,
                             uint32_t(b.size()), 0xFFFFFFFF, reinterpret_cast<uint32_t>(&f),
                             reinterpret_cast<uint32_t>(work_), 0};
        // Copies seven words and the low half of the eighth, 28+2=30 bytes. What the database put
        // from offset 30 onwards must survive, so the whole array is not copied.
        memcpy(r.data.data(), block, 30);
        f.pos = entry;
        return vl_test_call_routine(r.code, r.data.data());
    }
    uint32_t PassB(Routine& r, const Bytes& obj)
    {
        uint32_t addr = reinterpret_cast<uint32_t>(obj.data());
        // The header here is only six bytes, a 4-byte address and a 2-byte length. The routine
        // reads the object in place, so obj has to stay alive during the call.
        uint16_t len = uint16_t(obj.size() < 512 ? obj.size() : 512);
        memcpy(r.data.data(), &addr, 4);
        memcpy(r.data.data() + 4, &len, 2);
        return vl_test_call_routine(r.code, r.data.data());
    }
    // The found entry: u16 type word, then the name; it must lie in the data.
    std::string Found(const Routine& r, uint32_t esi, uint16_t* type)
    {
        uint32_t lo = reinterpret_cast<uint32_t>(r.data.data());
        EXPECT_GE(esi, lo);
        EXPECT_LT(esi, lo + r.data.size());
        // EXPECT does not leave the function, so the range is tested again before esi is used as a
        // pointer.
        if (esi < lo || esi >= lo + r.data.size()) return "";
        memcpy(type, reinterpret_cast<void*>(esi), 2);
        return reinterpret_cast<const char*>(esi + 2);
    }

    vpsc::VpsFile vf_;
    uint32_t nA_ = 0;
    std::unique_ptr<Exec> exec_;
    std::vector<Routine> routines_;
    uint8_t work_[8192];
};

// The jump displacement equals pad, so the marker lands at 3+pad, the entry PassA computes. pad
// must fit one byte because the high displacement byte is fixed at zero.
Bytes Com(const char* marker, size_t pad = 0x10)
{
    Bytes b = {0xE9, uint8_t(pad), 0x00};
    b.resize(3 + pad, 'x');
    b.insert(b.end(), marker, marker + strlen(marker));
    b.resize(b.size() + 64, 'y');
    return b;
}

TEST_F(PolyRoutines, PassAFindsTheMarkerAtTheEntryPointThroughTheService)
{
    MemFile f;
    f.data = Com("VLPOLYA!");
    uint16_t type = 0;
    uint32_t esi = PassA(routines_[0], f);
    EXPECT_EQ(Found(routines_[0], esi, &type), "VlTest.Poly.Entry");
    EXPECT_EQ(type, 0x0002);
    // One seek and one read show that the routine got its data through the service stub.
    EXPECT_EQ(f.seeks, 1);
    EXPECT_EQ(f.reads, 1);
    // The erroring routine does not react to another marker.
    MemFile g;
    g.data = Com("VLPOLYA!");
    EXPECT_EQ(PassA(routines_[1], g), 0u);
}

TEST_F(PolyRoutines, PassAAnswersNothingOrTheError)
{
    struct Case {
        Bytes obj;
        int routine;
        // Either the exact ESI expected, or 0xDEAD as a stand-alone code for "a found entry",
        // whose real address is known only at run time.
        uint32_t want;
    } cases[] = {
        {Com("VLPOLYE!"), 1, 0xFFFFFFFF},
        {Com("VLPOLYE!"), 0, 0},
        {Com("VLPOLYA?"), 0, 0},
        {Com("VLPOLYA!", 0x40), 0, 0xDEAD},  // marker elsewhere: entry at 0x43 holds it
        {Bytes{0xE9, 0x00, 0x00, 'V', 'L'}, 0, 0},  // short read at the entry point
    };
    for (auto& c : cases) {
        MemFile f;
        f.data = c.obj;
        uint32_t esi = PassA(routines_[c.routine], f);
        if (c.want == 0xDEAD) {
            uint16_t type;
            EXPECT_EQ(Found(routines_[c.routine], esi, &type), "VlTest.Poly.Entry");
        } else {
            EXPECT_EQ(esi, c.want);
        }
    }
}

TEST_F(PolyRoutines, PassBSeesOnlyTheFirst512Bytes)
{
    Routine& r = routines_[2];
    // The edge is at 504: 504+8=512 still fits, while at 505 the marker's last byte is byte 513
    // and is cut off.
    for (size_t at : {size_t(0), size_t(300), size_t(504), size_t(505), size_t(2000)}) {
        Bytes obj(3000, 'q');
        memcpy(&obj[at], "VLPOLYB!", 8);
        uint32_t esi = PassB(r, obj);
        if (at + 8 <= 512) {
            uint16_t type = 0;
            EXPECT_EQ(Found(r, esi, &type), "VlTest.Poly.Head") << at;
            EXPECT_EQ(type, 0x0202);
        } else {
            EXPECT_EQ(esi, 0u) << at;
        }
    }
    // An object shorter than the marker must give no match.
    Bytes tiny = {'V', 'L'};
    EXPECT_EQ(PassB(r, tiny), 0u);
}

// ---- the test engine module
struct Reports {
    // names and types grow together, so the same index in both describes one report.
    std::vector<std::string> names;
    std::vector<uint32_t> types;
    std::vector<uint32_t> errors;
};

// ctx is the Reports that Run handed to the thread start. The text is copied into a std::string at
// once, so the module need not keep it. Codes other than these three are ignored.
extern "C" uint32_t VL_CDECL TestCallback(void* ctx, uint32_t code, uint32_t first, uint32_t second)
{
    auto* r = static_cast<Reports*>(ctx);
    if (code == VL_MSG_VIRUS || code == VL_MSG_NAME) {
        r->names.push_back(reinterpret_cast<const char*>(first));
        r->types.push_back(second);
    } else if (code == VL_MSG_ERROR) {
        r->errors.push_back(second);
    }
    return 0;
}

extern "C" {
void* VL_CDECL RtMalloc(uint32_t n) { return malloc(n); }
void VL_CDECL RtFree(void* p) { free(p); }
// Follows the usual read contract: -1 on failure, a short count near the end and 0 at the end.
int32_t VL_CDECL RtRead(void* file, void* buf, uint32_t n)
{
    auto* f = static_cast<MemFile*>(file);
    if (f->failReads) return -1;
    uint32_t avail = f->pos < f->data.size() ? uint32_t(f->data.size() - f->pos) : 0;
    if (n > avail) n = avail;
    memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    return int32_t(n);
}
int32_t VL_CDECL RtWrite(void* file, const void* buf, uint32_t n)
{
    auto* f = static_cast<MemFile*>(file);
    // The file never grows. A write that does not fit fails whole: 24 bytes at position 90 of a
    // 100-byte file need 114, so nothing is written.
    if (f->pos + n > f->data.size()) return -1;
    memcpy(f->data.data() + f->pos, buf, n);
    f->pos += n;
    return int32_t(n);
}
uint32_t VL_CDECL RtLseek(void* file, int32_t off, uint32_t origin)
{
    auto* f = static_cast<MemFile*>(file);
    int64_t base = origin == 0 ? 0 : origin == 1 ? f->pos : int64_t(f->data.size());
    f->pos = uint32_t(base + off);
    return f->pos;
}
}

// Does a loader's work for one database: unpack the image, relocate it, bind its imports, then run
// init. Each test then drives the module through its exports.
class EngineModule : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        vpsc::VpsFile vf;
        std::string err;
        ASSERT_TRUE(vpsc::ReadVps(DbPath(GetParam()), vf, err)) << err;
        Bytes s2 = vf.Section(2);
        ASSERT_GE(GetU32(&s2[0]), 1u);
        ASSERT_STREQ(reinterpret_cast<const char*>(&s2[12]), "engine");
        // The image is taken up to the end of the section. CheckModuleImage insists that the
        // relocation list ends the image, so the engine has to be the last thing in the section.
        Bytes image(s2.begin() + GetU32(&s2[4]), s2.end());
        Bytes code;
        std::vector<uint32_t> relocs;
        uint32_t desc = 0;
        ASSERT_TRUE(vpsc::CheckModuleImage(image, "engine", err, &code, &relocs, &desc)) << err;
        magic_ = GetU32(image.data());
        exec_.reset(new Exec(code.size()));
        uint8_t* base = exec_->get();
        ASSERT_NE(base, nullptr);
        memcpy(base, code.data(), code.size());
        // Each listed word holds an offset from base 0, so adding the load address makes it a
        // pointer: 0x120 at base 0xF7000000 becomes 0xF7000120. This must precede any use of the
        // descriptor, whose own pointers are among these words.
        for (uint32_t off : relocs) {
            uint32_t w;
            memcpy(&w, base + off, 4);
            w += reinterpret_cast<uint32_t>(base);
            memcpy(base + off, &w, 4);
        }
        d_ = reinterpret_cast<VlModuleDescriptor*>(base + desc);
        ASSERT_STREQ(d_->name, "*engine");
        // Only "*runtime" symbols can be bound, and an unknown name stops the set-up before any
        // module code runs.
        for (VlImportGroup* g = d_->imports; g; g = g->next) {
            ASSERT_STREQ(g->module, "*runtime");
            for (uint32_t i = 0; i < g->symbolCount; ++i) {
                std::string n = g->symbols[i].name;
                void* fn = n == "malloc" ? (void*)RtMalloc : n == "free" ? (void*)RtFree
                         : n == "read" ? (void*)RtRead : n == "write" ? (void*)RtWrite
                         : n == "lseek" ? (void*)RtLseek : nullptr;
                ASSERT_NE(fn, nullptr) << n;
                *g->symbols[i].slot = fn;
            }
        }
        // Runs last, when the import slots are filled. A zero init word without a relocation is
        // still null here.
        if (d_->init) d_->init(0);
    }
    template <class F>
    F Export(const char* name)
    {
        for (uint32_t i = 0; i < d_->exportCount; ++i)
            if (!strcmp(d_->exports[i].name, name)) return reinterpret_cast<F>(d_->exports[i].address);
        ADD_FAILURE() << "no export " << name;
        return nullptr;
    }
    // One complete session from thread start to stop. If the start answers 0 the reports come back
    // empty and lastError is not touched.
    Reports Run(uint32_t tag, MemFile* f, uint32_t arg = 0, uint32_t* lastError = nullptr)
    {
        Reports r;
        auto start = Export<VlEngineThreadStartFn>("engineThreadStart");
        auto main = Export<VlEngineMainFn>("engineMain");
        auto stop = Export<VlEngineThreadStopFn>("engineThreadStop");
        uint32_t t = start(tag, 0, TestCallback, &r);
        EXPECT_NE(t, 0u);
        if (!t) return r;
        // The first argument is the file's address when there is a file, otherwise the plain
        // number arg, which the names request uses for its count.
        main(t, f ? reinterpret_cast<uint32_t>(f) : arg, 0, 0);
        // Has to come before stop, since the thread handle is given up there.
        if (lastError) Export<VlEngineThreadGetParameterFn>("engineThreadGetParameter")(t, VL_PARAM_LAST_ERROR, lastError);
        stop(t);
        return r;
    }
    static MemFile WithMarker(bool ole, size_t at)
    {
        MemFile f;
        f.data.assign(at + 100, 'z');
        // This header takes the first 8 bytes, so with ole set the marker must start at 8 or later
        // to leave it whole.
        if (ole) memcpy(f.data.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
        const char* shifted = "WMuftu.Nbdsp.Nbslfs.9g5b";
        // Each of the 24 marker bytes is written as the listed character minus one.
        for (size_t i = 0; i < 24; ++i) f.data[at + i] = uint8_t(shifted[i] - 1);
        return f;
    }

    uint32_t magic_ = 0;
    std::unique_ptr<Exec> exec_;
    VlModuleDescriptor* d_ = nullptr;
};

TEST_P(EngineModule, ListsItsNamesAndAnswersTheirCount)
{
    uint32_t n = 0;
    EXPECT_EQ(Export<VlEngineGlobalGetParameterFn>("engineGlobalGetParameter")(VL_PARAM_NAME_COUNT, &n), 0u);
    EXPECT_EQ(n, 2u);
    Reports r = Run(VL_TAG_NAMES, nullptr, n);
    ASSERT_EQ(r.names.size(), 2u);
    EXPECT_EQ(r.names[0], "VlTest.Macro.Ole");
    EXPECT_EQ(r.types[0], 0x0110u);
    EXPECT_EQ(r.names[1], "VlTest.Macro.Text");
    EXPECT_EQ(r.types[1], 0x0210u);
    // An unknown tag must be refused at the start, with 0 as the handle.
    EXPECT_EQ(Export<VlEngineThreadStartFn>("engineThreadStart")(VL_FOURCC('X', 'X', 'X', 'X'), 0, TestCallback, nullptr), 0u);
}

TEST_P(EngineModule, ScanReportsTheMarkerOrAReadError)
{
    struct Case {
        bool ole;
        size_t at;
        const char* name;
    } cases[] = {{false, 0, "VlTest.Macro.Text"}, {true, 600, "VlTest.Macro.Ole"},
                 {false, 4096 - 10, "VlTest.Macro.Text"},  // across a read chunk
                 {false, 9000, "VlTest.Macro.Text"}};
    for (auto& c : cases) {
        MemFile f = WithMarker(c.ole, c.at);
        Reports r = Run(VL_TAG_SCAN, &f);
        ASSERT_EQ(r.names.size(), 1u) << c.at;
        EXPECT_EQ(r.names[0], c.name);
        EXPECT_TRUE(r.errors.empty());
    }
    MemFile clean;
    clean.data.assign(10000, 'z');
    EXPECT_TRUE(Run(VL_TAG_SCAN, &clean).names.empty());
    // The marker is present but unreadable, so the scan must give one error and no name.
    MemFile failing = WithMarker(false, 10);
    failing.failReads = true;
    Reports r = Run(VL_TAG_SCAN, &failing);
    EXPECT_TRUE(r.names.empty());
    ASSERT_EQ(r.errors.size(), 1u);
}

TEST_P(EngineModule, RepairOverwritesTheMarkerOrReportsAnError)
{
    MemFile f = WithMarker(true, 700);
    // A starting value that is neither checked result, so the 0 below proves that the module wrote
    // it.
    uint32_t lastError = 99;
    Reports r = Run(VL_TAG_REPAIR, &f, 0, &lastError);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(lastError, 0u);
    // The replacement is as long as the marker, so the file keeps its size, as RtWrite demands.
    EXPECT_EQ(memcmp(&f.data[700], "VLtest-macro-removed----", 24), 0);
    EXPECT_TRUE(Run(VL_TAG_SCAN, &f).names.empty());
    r = Run(VL_TAG_REPAIR, &f, 0, &lastError);  // nothing left to repair
    EXPECT_EQ(r.errors.size(), 1u);
    EXPECT_NE(lastError, 0u);
}

// The search finds the first marker at any offset, whatever the word
// alignment and the read chunks: filler full of the marker's own first and
// last bytes, near misses that differ only inside, and markers cut short.
// Repair shows where it was found: exactly that marker is overwritten.
TEST_P(EngineModule, FindsTheFirstMarkerAtAnyOffset)
{
    const std::string marker = "VLtest-Macro-Marker-8f4a";
    std::string inner = marker;
    inner[11] = 'x';  // first and last bytes right, one inside wrong
    std::string headOnly = marker.substr(0, 23) + "b";
    struct Case {
        size_t size;
        std::vector<std::pair<size_t, std::string>> put;  // offset, bytes
        long found;                                       // offset of the marker repair must hit, or -1
    };
    std::vector<Case> cases;
    for (size_t at = 0; at < 40; ++at) {
        cases.push_back({at + 24, {{at, marker}}, long(at)});                         // at the very end
        cases.push_back({at + 23, {{at, marker.substr(0, 23)}}, -1});                 // cut by the end
        cases.push_back({at + 100, {{at, inner}, {at + 30, marker}}, long(at + 30)});  // after a near miss
        cases.push_back({at + 90, {{at, headOnly}, {at + 1, marker}}, long(at + 1)});
    }
    for (size_t at = 4096 - 30; at < 4096 + 4; ++at)  // across the first read chunk
        cases.push_back({9000, {{at, marker}, {at + 3000, marker}}, long(at)});
    for (size_t at = 8192 - 47; at < 8192 - 20; at += 3)  // across the second, after a near miss in the first
        cases.push_back({8192 + 50, {{100, inner}, {at, marker}}, long(at)});
    cases.push_back({20000, {{500, inner}, {7000, headOnly}}, -1});
    cases.push_back({5, {}, -1});

    std::mt19937 rng(24);
    const char filler[] = "VaVLtes-8f4aVa";
    for (const Case& c : cases) {
        MemFile f;
        f.data.resize(c.size);
        for (auto& b : f.data) b = uint8_t(filler[rng() % (sizeof(filler) - 1)]);
        for (auto& [at, bytes] : c.put) memcpy(&f.data[at], bytes.data(), bytes.size());
        const Bytes before = f.data;
        SCOPED_TRACE("size " + std::to_string(c.size) + ", marker expected at " + std::to_string(c.found));
        Reports scan = Run(VL_TAG_SCAN, &f);
        ASSERT_EQ(scan.names.size(), c.found >= 0 ? 1u : 0u);
        if (c.found < 0) continue;
        Run(VL_TAG_REPAIR, &f);
        Bytes want = before;
        memcpy(&want[size_t(c.found)], "VLtest-macro-removed----", 24);
        EXPECT_TRUE(f.data == want);
    }
}

// Two markers in one read chunk, one on each side of its middle, or both
// past it after a near miss: the lower one is found and repaired.
TEST_P(EngineModule, FindsTheLowerOfTwoMarkersInOneChunk)
{
    const std::string marker = "VLtest-Macro-Marker-8f4a";
    std::string inner = marker;
    inner[11] = 'x';
    struct Case {
        std::vector<std::pair<size_t, std::string>> put;  // offset, bytes
        size_t found;
    };
    std::vector<Case> cases;
    for (size_t at = 1950; at < 2080; at += 7) {
        cases.push_back({{{at, marker}, {3900, marker}}, at});
        cases.push_back({{{at, inner}, {2500, marker}, {3000, marker}}, 2500});
        cases.push_back({{{40, marker}, {at, marker}}, 40});
    }
    std::mt19937 rng(25);
    const char filler[] = "VaVLtes-8f4aVa";
    for (const Case& c : cases) {
        MemFile f;
        f.data.resize(4000);
        for (auto& b : f.data) b = uint8_t(filler[rng() % (sizeof(filler) - 1)]);
        for (auto& [at, bytes] : c.put) memcpy(&f.data[at], bytes.data(), bytes.size());
        const Bytes before = f.data;
        SCOPED_TRACE("marker expected at " + std::to_string(c.found));
        Reports scan = Run(VL_TAG_SCAN, &f);
        ASSERT_EQ(scan.names.size(), 1u);
        Run(VL_TAG_REPAIR, &f);
        Bytes want = before;
        memcpy(&want[c.found], "VLtest-macro-removed----", 24);
        EXPECT_TRUE(f.data == want);
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndScrambled, EngineModule, ::testing::Values("minimal", "full-v1"));

TEST(EngineModuleImages, MinimalIsPlainAndFullIsScrambled)
{
    for (auto [db, magic] : {std::pair<const char*, uint32_t>{"minimal", VL_MODULE_MAGIC_PLAIN},
                             {"full-v1", VL_MODULE_MAGIC_SCRAMBLED}}) {
        vpsc::VpsFile vf;
        std::string err;
        ASSERT_TRUE(vpsc::ReadVps(DbPath(db), vf, err)) << err;
        Bytes s2 = vf.Section(2);
        // Makes sure that the two databases used as parameters really cover both image forms.
        EXPECT_EQ(GetU32(&s2[GetU32(&s2[4])]), magic) << db;
    }
}

}  // namespace
