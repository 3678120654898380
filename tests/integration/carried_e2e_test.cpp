// Carried code through the real engine: the test database "full-v1" (its
// "engine" module and its pass-A and pass-B routines, built by vpsc) loaded
// by build/lib/libveltoengine.so. The macro and polymorphic samples are found
// through build/bin/vlprobe and through the exports in this process; planted
// "l", "m" and "p" segments (python3-sysv-ipc's ftok, a planter dropped to
// nobody with setpriv, or world-writable modes) make vlworkInitialize answer
// 13 without attaching them; with two handles open, /proc/self/maps shows no
// executable mapping beyond the program's and libraries' text, the "p" views
// (read+execute, keyed as python3-sysv-ipc computes and ipcs lists) and one
// read+write+execute image per linked module.
//
// Every test runs in an IPC namespace of its own (the process unshares before
// anything is loaded); without the right to do so the tests are skipped.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "integration_shell.h"
#include "veltoengine.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace integration;

namespace {

const char kPython[] = "/usr/bin/python3";
const char kMacroMarker[] = "VLtest-Macro-Marker-8f4a";

std::string FullDb() { return std::string(VELTO_BINARY_DIR) + "/share/testdb/full-v1/400.vps"; }
std::string Samples() { return std::string(VELTO_SOURCE_DIR) + "/tests/tools/make_samples.py"; }

// Printable filler holding none of the test patterns (the sample maker's).
std::string Filler(size_t n, unsigned seed)
{
    std::string out;
    unsigned x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
        out += static_cast<char>('a' + (x >> 16) % 26);
    }
    return out;
}

// --- The exports, in this process ------------------------------------------------------------

// Typed from the engine's public header.
typedef decltype(&vlworkInitialize) pfn_Initialize;
typedef decltype(&vlfilesScanReal) pfn_ScanReal;
typedef decltype(&vlworkClose) pfn_Close;
typedef decltype(&vlscanGetVirusDetails) pfn_Details;
typedef decltype(&vlscanGetVirusDescription) pfn_Text;
typedef decltype(&vlscanGetVirusFlags) pfn_Flags;

struct Report {
    std::string object;
    uint32_t id;
    uint32_t code;
    uint8_t flag;
};

int Collect(const char* object, uint32_t id, uint32_t code, uint8_t flag, void* context, uint8_t*)
{
    static_cast<std::vector<Report>*>(context)->push_back(Report{object ? object : "", id, code, flag});
    return 0;
}

struct Exports {
    void* library = nullptr;
    pfn_Initialize initialize = nullptr;
    pfn_ScanReal scan = nullptr;
    pfn_Close close = nullptr;
    pfn_Details details = nullptr;
    pfn_Text description = nullptr;
    pfn_Flags flags = nullptr;

    bool Load()
    {
        library = dlopen(Library().c_str(), RTLD_LAZY);
        if (!library)
            return false;
        initialize = reinterpret_cast<pfn_Initialize>(dlsym(library, "vlworkInitialize"));
        scan = reinterpret_cast<pfn_ScanReal>(dlsym(library, "vlfilesScanReal"));
        close = reinterpret_cast<pfn_Close>(dlsym(library, "vlworkClose"));
        details = reinterpret_cast<pfn_Details>(dlsym(library, "vlscanGetVirusDetails"));
        description = reinterpret_cast<pfn_Text>(dlsym(library, "vlscanGetVirusDescription"));
        flags = reinterpret_cast<pfn_Flags>(dlsym(library, "vlscanGetVirusFlags"));
        return initialize && scan && close && details && description && flags;
    }
    // The filter's defaults: scanning, mask 2047, flags 0x800000, depth 32.
    uint32_t Open(void** handle) { return initialize(nullptr, true, 2047, 0x800000, 32, Collect, nullptr, nullptr, handle); }
};

// --- The fixture ------------------------------------------------------------------------------

class CarriedE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st;
        ASSERT_EQ(0, stat(Probe().c_str(), &st)) << "build the vlprobe target";
        ASSERT_EQ(0, stat(FullDb().c_str(), &st)) << "build the testdb_full-v1 target";
        ASSERT_EQ(0, stat(kPython, &st));
        // The segments of this test only: an IPC namespace for this process
        // and every process it starts.
        if (unshare(CLONE_NEWIPC) != 0)
            GTEST_SKIP() << "no IPC namespace of our own (unshare needs root)";
        char pattern[] = "/tmp/vlcarried-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        char* real = realpath(pattern, nullptr);
        root = real;
        free(real);
        // The key file and its folder: owned by us, writable by nobody else
        // (the load refuses anything weaker), readable by the planter.
        db = root + "/db";
        samples = root + "/s";
        tmp = root + "/tmp";
        mkdir(db.c_str(), 0755);
        mkdir(tmp.c_str(), 01777);
        chmod(tmp.c_str(), 01777);
        chmod(root.c_str(), 0755);
        chmod(db.c_str(), 0755);
        ASSERT_TRUE(WriteFile(db + "/400.vps", ReadFile(FullDb())));
        chmod((db + "/400.vps").c_str(), 0644);
        const Output made = Shell(std::string(kPython) + " " + Quote(Samples()) + " " + Quote(samples) + " 2>&1");
        ASSERT_EQ(0, made.status) << made.text;
        setenv("VELTO4DIR", db.c_str(), 1);
        setenv("VELTO4TMPDIR", tmp.c_str(), 1);
    }
    void TearDown() override
    {
        if (!root.empty())
            Shell("rm -rf " + Quote(root));
    }

    Output Run(const std::string& args) { return Shell(Quote(Probe()) + " " + args + " 2>/dev/null"); }
    std::string Sample(const std::string& name) { return samples + "/" + name; }
    std::string Put(const std::string& name, const std::string& data)
    {
        EXPECT_TRUE(WriteFile(root + "/" + name, data));
        return root + "/" + name;
    }
    // ftok of the key file as python3-sysv-ipc computes it.
    long Key(char letter)
    {
        const Output out = Shell(std::string(kPython) + " -c " +
                                 Quote("import sys, sysv_ipc\nprint(sysv_ipc.ftok(sys.argv[1], ord(sys.argv[2]), "
                                       "silence_warning=True))") +
                                 " " + Quote(db + "/400.vps") + " " + letter + " 2>&1");
        EXPECT_EQ(0, out.status) << out.text;
        return strtol(out.text.c_str(), nullptr, 10);
    }

    std::string root, db, samples, tmp;
};

std::string Line(int flag, unsigned code, const std::string& name, const std::string& object)
{
    return std::to_string(flag) + " " + std::to_string(code) + " " + name + " " + object;
}

// --- Found end to end -------------------------------------------------------------------------

TEST_F(CarriedE2E, MacroAndPolySamplesThroughTheProbe)
{
    // Marker placements beyond the samples: the macro marker across the
    // module's 4096-byte read chunks and at the very end; the pass-B marker
    // at the last place inside the first 512 bytes and just past it; the
    // pass-A marker anywhere but the entry point.
    const std::string across = Put("across.txt", Filler(4096 - 10, 21) + kMacroMarker + Filler(100, 22));
    const std::string atEnd = Put("end.txt", Filler(9000, 23) + kMacroMarker);
    const std::string brokenMarker =
        Put("broken.txt", Filler(300, 24) + std::string(kMacroMarker, sizeof kMacroMarker - 2) + Filler(300, 25));
    const std::string headLast = Put("b-last.bin", Filler(504, 26) + "VLPOLYB!" + Filler(100, 27));
    const std::string headPast = Put("b-past.bin", Filler(505, 28) + "VLPOLYB!" + Filler(100, 29));
    const std::string offEntry =
        Put("a-off.com", std::string("\xe9\x20\x00", 3) + Filler(0x10, 30) + "VLPOLYA!" + Filler(64, 31));
    const struct {
        std::string object;
        std::string virus;
    } cases[] = {
        {Sample("macro.doc"), "VlTest.Macro.Ole"}, {Sample("macro.txt"), "VlTest.Macro.Text"},
        {across, "VlTest.Macro.Text"},             {atEnd, "VlTest.Macro.Text"},
        {brokenMarker, "-"},                       {Sample("poly-a.com"), "VlTest.Poly.Entry"},
        {offEntry, "-"},                           {Sample("poly-b.bin"), "VlTest.Poly.Head"},
        {headLast, "VlTest.Poly.Head"},            {headPast, "-"},
        {Sample("clean.txt"), "-"},
    };
    std::string targets;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        targets += " " + Quote(c.object);
        expected.push_back(Line(1, 0, "-", c.object));
        expected.push_back(Line(0, 0, c.virus, c.object));
        expected.push_back("rc=0");
    }
    EXPECT_EQ(expected, Run("--flags 0x1800000 scan" + targets).Lines());
}

TEST_F(CarriedE2E, TestAnswersOfTheRoutines)
{
    // Pass B runs for objects of an unlisted type only with every pattern
    // kind (0x1000000); the failing pass-A routine answers its error.
    const struct {
        const char* flags;
        const char* sample;
        const char* answer;
    } cases[] = {
        {"0x800000", "poly-err.com", "rc=42101 0 42101 -"},
        {"0x800000", "poly-a.com", "rc=0 0 0 VlTest.Poly.Entry"},
        {"0x800000", "poly-b.bin", "rc=0 0 0 -"},
        {"0x1800000", "poly-b.bin", "rc=0 0 0 VlTest.Poly.Head"},
        {"0x800000", "macro.doc", "rc=0 0 0 VlTest.Macro.Ole"},
    };
    for (const auto& c : cases)
        EXPECT_EQ((std::vector<std::string>{std::string(c.answer) + " " + Sample(c.sample)}),
                  Run(std::string("--flags ") + c.flags + " test " + Quote(Sample(c.sample))).Lines())
            << c.flags << " " << c.sample;
}

// A handle gains every pattern kind after its first find: pass B then runs
// for objects of unlisted types too.
TEST_F(CarriedE2E, PassBAfterTheHandlesFirstFind)
{
    const std::string b = Sample("poly-b.bin"), m = Sample("macro.doc");
    EXPECT_EQ((std::vector<std::string>{Line(1, 0, "-", b), Line(0, 0, "-", b), "rc=0", Line(1, 0, "-", m),
                                        Line(0, 0, "VlTest.Macro.Ole", m), "rc=0", Line(1, 0, "-", b),
                                        Line(0, 0, "VlTest.Poly.Head", b), "rc=0"}),
              Run("scan " + Quote(b) + " " + Quote(m) + " " + Quote(b)).Lines());
}

TEST_F(CarriedE2E, SamplesAsDeflatedZipMembers)
{
    const std::string zip = root + "/members.zip";
    const char* names[] = {"macro.txt", "poly-b.bin", "poly-a.com", "clean.txt", "macro.doc"};
    std::string code = "import zipfile, sys\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
    for (const char* n : names)
        code += "z.write(sys.argv[2] + '/" + std::string(n) + "', '" + n + "')\n";
    code += "z.close()\n";
    ASSERT_EQ(0, Shell(std::string(kPython) + " -c " + Quote(code) + " " + Quote(zip) + " " + Quote(samples)).status);
    // Deflated: no marker stands raw in the archive.
    const std::string bytes = ReadFile(zip);
    ASSERT_EQ(std::string::npos, bytes.find(kMacroMarker));
    ASSERT_EQ(std::string::npos, bytes.find("VLPOLYB!"));
    EXPECT_EQ((std::vector<std::string>{
                  Line(1, 0, "-", zip + "/macro.txt"), Line(0, 0, "VlTest.Macro.Text", zip + "/macro.txt"),
                  Line(1, 0, "-", zip + "/poly-b.bin"), Line(0, 0, "VlTest.Poly.Head", zip + "/poly-b.bin"),
                  Line(1, 0, "-", zip + "/poly-a.com"), Line(0, 0, "VlTest.Poly.Entry", zip + "/poly-a.com"),
                  Line(1, 0, "-", zip + "/clean.txt"), Line(0, 0, "-", zip + "/clean.txt"),
                  Line(1, 0, "-", zip + "/macro.doc"), Line(0, 0, "VlTest.Macro.Ole", zip + "/macro.doc"),
                  Line(1, 0, "-", zip), Line(0, 0, "-", zip), "rc=0"}),
              Run("--flags 0x1800000 scan " + Quote(zip)).Lines());
    // Held in memory, the members give the same names.
    const std::vector<std::string> memory = Run("--flags 0x1800000 --memcb scan " + Quote(zip)).Lines();
    ASSERT_EQ(14u, memory.size());
    EXPECT_EQ(Line(0, 0, "VlTest.Macro.Text", zip + "/macro.txt"), memory[1]);
    EXPECT_EQ(Line(0, 0, "VlTest.Poly.Head", zip + "/poly-b.bin"), memory[3]);
    EXPECT_EQ(Line(0, 0, "VlTest.Poly.Entry", zip + "/poly-a.com"), memory[5]);
    EXPECT_EQ(Line(0, 0, "VlTest.Macro.Ole", zip + "/macro.doc"), memory[9]);
}

// The name a module reports (its VIRU message) reaches vlscanGetVirusDetails,
// with the description and flags the database gives that name.
TEST_F(CarriedE2E, ReportedNamesReachTheDetailExports)
{
    Exports e;
    ASSERT_TRUE(e.Load()) << dlerror();
    void* handle = nullptr;
    ASSERT_EQ(0u, e.Open(&handle));
    const struct {
        std::string sample;
        std::string name;
        std::string description;  // empty: the default
        uint32_t flags;
    } cases[] = {
        {"macro.doc", "VlTest.Macro.Ole", "Test macro marker in an OLE2 file.", 0},
        {"macro.txt", "VlTest.Macro.Text", "", 1},
        {"poly-a.com", "VlTest.Poly.Entry", "Test routine of pass A.", 0},
        {"poly-b.bin", "VlTest.Poly.Head", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        std::vector<Report> reports;
        ASSERT_EQ(0u, e.scan(handle, Sample(c.sample).c_str(), &reports, 1));
        ASSERT_EQ(2u, reports.size());
        const Report& r = reports[1];
        EXPECT_EQ(0u, r.flag);
        EXPECT_EQ(0u, r.code);
        ASSERT_NE(0u, r.id);
        VirusInfoRecord record;
        memset(&record, 0x55, sizeof record);
        ASSERT_EQ(0u, e.details(handle, r.id, &record));
        ASSERT_NE(nullptr, memchr(record.name, 0, sizeof record.name));
        EXPECT_EQ(c.name, record.name);
        char text[256];
        uint32_t size = sizeof text;
        ASSERT_EQ(0u, e.description(handle, r.id, true, text, &size));
        EXPECT_EQ(c.description.empty() ? "No description is available." : c.description, std::string(text));
        uint32_t flags = 0xFFFFFFFF;
        ASSERT_EQ(0u, e.flags(handle, r.id, true, &flags));
        EXPECT_EQ(c.flags, flags);
    }
    EXPECT_EQ(0u, e.close(handle));
}

// --- Planted segments -------------------------------------------------------------------------

// A planter of segments at the database's keys (python3-sysv-ipc's ftok),
// run by nobody (setpriv) or by us. The segments are filled with int3, so
// code run from one would end the probe with SIGTRAP. A planter that holds
// its segments attached until its input closes keeps them from the sweep of
// unattached objects that the library makes at load.
class Planter {
public:
    Planter(const std::string& keyFile, const std::string& out, const char* letters, bool asNobody, const char* mode,
            bool hold)
        : m_out(out)
    {
        // Written by the planter, who may be nobody.
        WriteFile(out, "");
        chmod(out.c_str(), 0666);
        const std::string code =
            "import os, sys, sysv_ipc\n"
            "kept = []\n"
            "lines = []\n"
            "for letter in sys.argv[2]:\n"
            "    key = sysv_ipc.ftok(sys.argv[1], ord(letter), silence_warning=True)\n"
            "    m = sysv_ipc.SharedMemory(key, sysv_ipc.IPC_CREX, int(sys.argv[3], 8), 1 << 20)\n"
            "    m.write(b'\\xcc' * (1 << 20))\n"
            "    if sys.argv[4] == '0': m.detach()\n"
            "    kept.append(m)\n"
            "    lines.append('%d %d' % (m.id, os.getpid()))\n"
            "with open(sys.argv[5], 'w') as f: f.write('\\n'.join(lines + ['ready', '']))\n"
            "if sys.argv[4] == '1': sys.stdin.read()\n";
        const std::string as = asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        const std::string command = as + kPython + " -c " + Quote(code) + " " + Quote(keyFile) + " " + letters + " " +
                                    mode + " " + (hold ? "1" : "0") + " " + Quote(out) + " >/dev/null 2>&1";
        fflush(nullptr);
        m_pipe = popen(command.c_str(), "w");
    }
    ~Planter() { Stop(); }
    void Stop()
    {
        if (m_pipe)
            pclose(m_pipe);
        m_pipe = nullptr;
    }
    // "id pid" per segment, once the planter has made them all (or gave up).
    std::vector<std::string> Segments()
    {
        for (int i = 0; i < 3000 && m_pipe; ++i) {
            const std::string text = ReadFile(m_out);
            if (text.size() >= 6 && text.compare(text.size() - 6, 6, "ready\n") == 0)
                break;
            usleep(10000);
        }
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(m_out));
        std::string l;
        while (std::getline(in, l))
            if (l != "ready")
                lines.push_back(l);
        return lines;
    }

private:
    std::string m_out;
    FILE* m_pipe = nullptr;
};

// ipcs -m -i exits 0 also for an id it does not know: it is looked up in
// the listing.
bool SegmentExists(const std::string& id)
{
    for (const std::string& l : Shell("ipcs -m").Lines()) {
        std::istringstream f(l);
        std::string key, shmid;
        f >> key >> shmid;
        if (shmid == id)
            return true;
    }
    return false;
}

TEST_F(CarriedE2E, PlantedSegmentsAreRefusedAndNeverAttached)
{
    if (Shell("command -v setpriv >/dev/null && command -v ipcs >/dev/null").status != 0)
        GTEST_SKIP() << "setpriv or ipcs is missing";
    // Before the first load: the letters, the planter and its mode.
    const struct {
        const char* letters;
        bool asNobody;
        const char* mode;
    } cases[] = {
        {"m", true, "644"},  {"p", true, "644"},  {"lmp", true, "644"}, {"l", true, "600"},
        {"m", false, "666"}, {"p", false, "620"}, {"p", false, "602"},  {"m", false, "660"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.letters) + (c.asNobody ? " by nobody " : " by us ") + c.mode);
        Planter planter(db + "/400.vps", root + "/plant" + std::to_string(n++), c.letters, c.asNobody, c.mode, true);
        const std::vector<std::string> segments = planter.Segments();
        ASSERT_EQ(strlen(c.letters), segments.size());

        // Refused and left alone: the probe loads a database of its own
        // under its user's own keys instead.
        const Output own = Run("query flags");
        EXPECT_EQ(0, own.status) << own.text;
        EXPECT_EQ((std::vector<std::string>{"flags=0x800000"}), own.Lines());

        for (const std::string& line : segments) {
            std::istringstream in(line);
            std::string id, pid;
            in >> id >> pid;
            // ipcs: the planter's still, attached by the planter alone, and
            // attached last by it (the probe never attached it).
            const std::string info = Shell("ipcs -m -i " + id + " 2>&1").text;
            EXPECT_NE(std::string::npos, info.find("lpid=" + pid + "\t")) << info;
            EXPECT_NE(std::string::npos, info.find("nattch=1\n")) << info;
            EXPECT_NE(std::string::npos, info.find(c.asNobody ? "cuid=65534\t" : "cuid=0\t")) << info;
        }
        planter.Stop();
        // Unattached now: the next load's sweep removes them, so the
        // database loads.
        EXPECT_EQ(0, Run("query flags").status);
        for (const std::string& line : segments)
            EXPECT_FALSE(SegmentExists(line.substr(0, line.find(' ')))) << line;
    }
}

// A planted segment that nobody holds attached is swept at load (we may
// remove it), and the database loads into segments of its own.
TEST_F(CarriedE2E, UnattachedPlantedSegmentsAreSweptAtLoad)
{
    if (Shell("command -v setpriv >/dev/null && command -v ipcs >/dev/null").status != 0)
        GTEST_SKIP() << "setpriv or ipcs is missing";
    Planter planter(db + "/400.vps", root + "/plant", "lmp", true, "644", false);
    const std::vector<std::string> segments = planter.Segments();
    planter.Stop();
    ASSERT_EQ(3u, segments.size());
    EXPECT_EQ((std::vector<std::string>{"rc=0 0 0 VlTest.Poly.Entry " + Sample("poly-a.com"),
                                        "rc=0 0 0 VlTest.Macro.Text " + Sample("macro.txt")}),
              Run("test " + Quote(Sample("poly-a.com")) + " " + Quote(Sample("macro.txt"))).Lines());
    for (const std::string& line : segments)
        EXPECT_FALSE(SegmentExists(line.substr(0, line.find(' ')))) << line;
    // What is left at the keys is ours.
    EXPECT_EQ("", Shell("ipcs -m -c | awk 'NR > 3 && NF > 0 && $3 != \"root\"'").text);
}

// --- Executable mappings ----------------------------------------------------------------------

struct Mapping {
    std::string perms;
    std::string inode;
    std::string path;
};

std::vector<Mapping> ReadMaps()
{
    std::vector<Mapping> out;
    std::istringstream in(ReadFile("/proc/self/maps"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        Mapping m;
        std::string range, offset, dev;
        f >> range >> m.perms >> offset >> dev >> m.inode;
        std::getline(f, m.path);
        const size_t start = m.path.find_first_not_of(' ');
        m.path = start == std::string::npos ? "" : m.path.substr(start);
        out.push_back(m);
    }
    return out;
}

struct ExecCount {
    int pViews = 0;        // r-xs views of "p"
    int images = 0;        // rwxp anonymous regions
    int readOnlyViews = 0; // r--s views of the other blocks
    std::string listing;
};

// Checks every executable mapping of this process against the rules and
// counts them: pKey is the key of "p" in hex, pId its id from ipcs.
ExecCount CheckMaps(const std::string& pKey, const std::string& pId)
{
    ExecCount n;
    for (const Mapping& m : ReadMaps()) {
        n.listing += m.perms + " " + m.path + "\n";
        const bool sysv = m.path.compare(0, 5, "/SYSV") == 0;
        if (sysv && m.perms == "r--s")
            ++n.readOnlyViews;
        if (m.perms.find('x') == std::string::npos)
            continue;
        if (sysv) {
            // Only "p" is executable, and only read+execute.
            EXPECT_EQ("r-xs", m.perms) << m.path;
            EXPECT_EQ("/SYSV" + pKey + " (deleted)", m.path);
            EXPECT_EQ(pId, m.inode);
            ++n.pViews;
        } else if (m.path.empty()) {
            // A module image: private, read+write+execute.
            EXPECT_EQ("rwxp", m.perms);
            ++n.images;
        } else if (m.path[0] == '[') {
            EXPECT_TRUE(m.path == "[vdso]" || m.path == "[vsyscall]") << m.path;
        } else {
            // Program and library text: never writable.
            EXPECT_EQ("r-xp", m.perms) << m.path;
        }
    }
    return n;
}

TEST_F(CarriedE2E, TwoHandlesMapOnlyPViewsAndModuleImagesExecutable)
{
    Exports e;
    ASSERT_TRUE(e.Load()) << dlerror();
    void* handles[2] = {nullptr, nullptr};
    char pKey[16];
    std::string pId;
    for (int h = 0; h < 2; ++h) {
        SCOPED_TRACE("handles: " + std::to_string(h + 1));
        ASSERT_EQ(0u, e.Open(&handles[h]));
        // Every handle scans with the carried code before the mappings are read.
        for (int k = 0; k <= h; ++k) {
            for (const char* s : {"macro.txt", "poly-a.com"}) {
                std::vector<Report> reports;
                EXPECT_EQ(0u, e.scan(handles[k], Sample(s).c_str(), &reports, 1));
                ASSERT_EQ(2u, reports.size());
                EXPECT_NE(0u, reports[1].id) << s;
            }
        }
        if (pId.empty()) {
            snprintf(pKey, sizeof pKey, "%08lx", static_cast<unsigned long>(Key('p')) & 0xFFFFFFFFul);
            // The "p" segment's id as ipcs lists it (the key in hex, the id).
            for (const std::string& l : Shell("ipcs -m").Lines()) {
                std::istringstream f(l);
                std::string key, id;
                f >> key >> id;
                if (key == std::string("0x") + pKey)
                    pId = id;
            }
            ASSERT_FALSE(pId.empty()) << Shell("ipcs -m").text;
        }
        // A set per handle, each with one view of "p"; the database's one
        // module ("engine") is linked once for the process; every other
        // block is attached read-only.
        const ExecCount n = CheckMaps(pKey, pId);
        EXPECT_EQ(h + 1, n.pViews) << n.listing;
        EXPECT_EQ(1, n.images) << n.listing;
        EXPECT_GT(n.readOnlyViews, 0) << n.listing;
    }
    EXPECT_EQ(0u, e.close(handles[1]));
    const ExecCount n = CheckMaps(pKey, pId);
    EXPECT_EQ(1, n.pViews) << n.listing;
    EXPECT_EQ(1, n.images) << n.listing;
    EXPECT_EQ(0u, e.close(handles[0]));
}

}  // namespace
