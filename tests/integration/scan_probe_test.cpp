// The engine as the filter loads it, through build/bin/vlprobe (dlopen of
// build/lib/libveltoengine.so, the filter's five names first): transcripts of
// real scans over the marker database, archives made by python3's zipfile and
// zip(1), the unpacking limits against unzip(1) and clamscan(1), the pattern
// areas against clamscan with the marker as a signature, resume and literal
// targets against find(1), queries, and the library's shape against nm(1),
// readelf(1) and file(1). Each probe runs in an IPC namespace of its own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "integration_shell.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace integration;

namespace {

// The marker is 18 bytes long. PatternAreasAgainstClamscan builds its boundary offsets (8192 - 18,
// 100000 - 18) from that length, so a marker of another length needs new offsets there.
const char kMarker[] = "VLTEST-MARKER-7f3a";
// The name the engine reports for the marker. The clamscan signatures written below carry the same
// name.
const char kVirus[] = "VlTest.Scan.Marker";

std::string Database() { return std::string(VELTO_BINARY_DIR) + "/share/scandb"; }

// Counts directory entries whose name starts with "unp". A directory that cannot be opened counts
// as 0, so a scan that left no temporary folder at all passes the check in TearDown.
int CountUnp(const std::string& dir)
{
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "unp", 3) == 0)
                ++n;
        closedir(d);
    }
    return n;
}

// Gives each test a fresh directory tree: d holds the objects to scan, tmp is handed to the probe
// as its temporary folder. Each Run starts a new probe process in a new IPC namespace, so what
// passes from one Run to the next is what lies on disk: the database and this tree.
class ScanProbe : public ::testing::Test {
protected:
    // A failed ASSERT or a skip in here returns at once, and gtest then leaves out the test body
    // but still calls TearDown. The checks that need no directory come first, so stopping at one
    // of them leaves nothing to remove.
    void SetUp() override
    {
        struct stat st;
        ASSERT_EQ(0, stat(Probe().c_str(), &st)) << "build the vlprobe target";
        ASSERT_EQ(0, stat((Database() + "/400.vps").c_str(), &st)) << "build the scan_db_marker target";
        // Tries the namespace with a harmless command first. Without the privilege every later Run
        // would fail for that reason and say nothing about the engine.
        if (Shell("unshare --ipc true 2>/dev/null").status != 0)
            GTEST_SKIP() << "no IPC namespace of our own (unshare needs root)";
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/vlprobe-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        // Reported object names are canonical. If /tmp is a symbolic link, expected lines built
        // from the unresolved path would not match. realpath allocates its result, hence the free
        // after the copy.
        char* real = realpath(pattern, nullptr);
        root = real;
        free(real);
        d = root + "/d";
        tmp = root + "/tmp";
        mkdir(d.c_str(), 0755);
        mkdir(tmp.c_str(), 01777);
        // mkdir cuts its mode by the umask (01777 becomes 01755 under 022), so the mode is set
        // again to let another user create files here.
        chmod(tmp.c_str(), 01777);
        // mkdtemp makes the directory with mode 0700. UnreadableDirectoryAsAnotherUser runs the
        // probe as user 65534, who must be able to pass through root to reach d and tmp.
        chmod(root.c_str(), 0755);
        // The database is used by a probe that runs as another user too.
        const Output init = Run("info");
        ASSERT_EQ(0, init.status) << init.text;
        // A probe that cannot make a handle says why and ends with 3: the
        // engine cannot scan, and every case here would pass for nothing.
        const Output handle = Run("query flags");
        ASSERT_EQ(0, handle.status) << "the engine makes no work handle: " << handle.text;
    }
    void TearDown() override
    {
        // root is still empty when SetUp stopped before making the directory. The check also keeps
        // rm from being given an empty path.
        if (!root.empty()) {
            // No temporary member file outlives its scan.
            EXPECT_EQ(0, CountUnp(tmp + "/_velto4_"));
            Shell("rm -rf " + Quote(root));
        }
    }

    // prefix comes before unshare (environment settings), inner after it
    // (a change of user, which must come last).
    Output Run(const std::string& args, const std::string& prefix = "", const std::string& inner = "")
    {
        // args, prefix and inner go into the shell line unquoted, so callers quote paths
        // themselves and end prefix and inner with a blank. With prefix "VELTO4MAXMEMBER=1000 "
        // the line starts "VELTO4MAXMEMBER=1000 unshare --ipc ...", which sets the variable for
        // this one run. Standard error is merged in, so a stray diagnostic breaks an exact
        // comparison of Lines().
        return Shell(prefix + "unshare --ipc " + inner + Quote(Probe()) + " --dir " + Quote(Database()) + " --tmp " +
                     Quote(tmp) + " " + args + " 2>&1");
    }
    // Writes an object below d and returns its full path, the form in which reports name it. Put
    // makes no folders itself; a name such as "dir/f1" is used after the test has made d/dir.
    std::string Put(const std::string& name, const std::string& data)
    {
        EXPECT_TRUE(WriteFile(d + "/" + name, data));
        return d + "/" + name;
    }
    std::string Python(const std::string& code)
    {
        const Output out = Shell("python3 -c " + Quote(code) + " 2>&1");
        EXPECT_EQ(0, out.status) << out.text;
        return out.text;
    }
    // A deflated ZIP by python3's zipfile: members (name, data) in order.
    std::string Zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& members)
    {
        // The script is passed as one shell argument, with names and data as \x escapes. Quotes,
        // newlines and NUL bytes in a member, such as a whole inner archive, therefore cannot end
        // a literal early.
        std::string code = "import zipfile\nz = zipfile.ZipFile(" + PyBytes(d + "/" + name) + ".decode()" +
                           ", 'w', zipfile.ZIP_DEFLATED)\n";
        for (const auto& m : members)
            code += "z.writestr(" + PyBytes(m.first) + ".decode('utf-8'), " + PyBytes(m.second) + ")\n";
        code += "z.close()\n";
        Python(code);
        return d + "/" + name;
    }
    // A Python bytes literal of any bytes.
    static std::string PyBytes(const std::string& s)
    {
        std::string out = "b'";
        // The unsigned type matters: where char is signed, a byte from 0x80 up would be
        // sign-extended and print as ffffff80 instead of 80. The letter "a" gives \x61.
        for (unsigned char c : s) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
        return out + "'";
    }

    std::string root, d, tmp;
};

// Builds a report line as the probe prints it: Line(1, 42056, "-", "/x/a") gives "1 42056 - /x/a".
// In the transcripts below, a scanned object has a line with flag 1 and then its result with flag
// 0; "-" stands where no virus is named. Runs that add the nesting column do not fit this form.
std::string Line(int flag, unsigned code, const std::string& name, const std::string& object)
{
    return std::to_string(flag) + " " + std::to_string(code) + " " + name + " " + object;
}

// --- The library's shape ---------------------------------------------------------------------

TEST(EngineShape, ExportsSonameAndClass)
{
    // The first two entries are C++ overloads and appear under their mangled names; the others
    // have plain C names. A changed parameter type in an overload alters its mangled name and
    // shows up as a missing export.
    const std::vector<std::string> expected = {
        "_Z16vlscanScanObjectPvPKcP5CFMapjRj",
        "_Z16vlscanScanObjectPvPKcR11CObjectNamejRj",
        "vlfilesScanReal",
        "vlfilesSetExclude",
        "vlscanGetExternModuleName",
        "vlscanGetIniRecord",
        "vlscanGetScanFlags",
        "vlscanGetVirusCount",
        "vlscanGetVirusDescription",
        "vlscanGetVirusDetails",
        "vlscanGetVirusFlags",
        "vlscanGetVirusID",
        "vlscanGetVirusURL",
        "vlscanGetViruses",
        "vlscanGetVpsInformation",
        "vlscanScanReal",
        "vlscanSetIniRecord",
        "vlscanSetMaxTestSize",
        "vlscanSetPackersRestriction",
        "vlscanSetScanFlags",
        "vlworkCleanup",
        "vlworkClose",
        "vlworkInitialize",
    };
    // nm prints address, type and name; awk keeps the names of type T, so this looks at exported
    // functions and not at exported data.
    const Output nm = Shell("nm -D --defined-only " + Quote(Library()) + " | awk '$2==\"T\"{print $3}' | sort");
    ASSERT_EQ(0, nm.status);
    const std::vector<std::string> names = nm.Lines();
    const std::set<std::string> have(names.begin(), names.end());
    // The two loops check both directions: first that no expected name is missing, then that each
    // exported name belongs to a known family. A new function with a fitting name passes without
    // being listed above.
    for (const std::string& e : expected)
        EXPECT_TRUE(have.count(e)) << "missing export " << e;
    // Nothing but the engine's families is visible.
    for (const std::string& n : names)
        EXPECT_TRUE(n.compare(0, 2, "vl") == 0 || n.find("vlscan") != std::string::npos ||
                    n.find("vlfiles") != std::string::npos)
            << "unexpected export " << n;
    EXPECT_NE(std::string::npos,
              Shell("readelf -d " + Quote(Library())).text.find("Library soname: [libveltoengine.so.4]"));
    EXPECT_NE(std::string::npos, Shell("file -L " + Quote(Library())).text.find("ELF 32-bit LSB shared object"));
}

// --- Transcripts ----------------------------------------------------------------------------------

TEST_F(ScanProbe, PlainObjects)
{
    const std::string clean = Put("clean.txt", "nothing to see here");
    const std::string marker = Put("m.bin", std::string("xxxx") + kMarker + "yyyy");
    const std::string small = Put("small", "12345678");
    const Output out = Run("scan " + Quote(clean) + " " + Quote(marker) + " " + Quote(small) + " " +
                           Quote(d + "/missing"));
    // Each target ends with its own rc line, and a later target is still scanned after a find. A
    // find leaves rc at 0 and shows in the name column alone. The missing file yields rc=20 with
    // no report line before it.
    EXPECT_EQ((std::vector<std::string>{Line(1, 0, "-", clean), Line(0, 0, "-", clean), "rc=0",
                                        Line(1, 0, "-", marker), Line(0, 0, kVirus, marker), "rc=0",
                                        Line(1, 0, "-", small), Line(0, 0, "-", small), "rc=0", "rc=20"}),
              out.Lines());
}

TEST_F(ScanProbe, ZipMembersInListingOrderAndDepth)
{
    const std::string inner = Zip("inner.zip", {{"deep.bin", std::string(200, 'q') + kMarker}});
    std::string innerBytes;
    {
        // Read by count in binary mode, since a ZIP contains NUL bytes that string functions would
        // stop at.
        FILE* f = fopen(inner.c_str(), "rb");
        ASSERT_TRUE(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            innerBytes.append(buf, n);
        fclose(f);
    }
    const std::string outer = Zip("outer.zip", {{"a.txt", std::string(300, 'a')}, {"inner.zip", innerBytes}});
    unlink(inner.c_str());
    // The marker never appears raw in the archive.
    ASSERT_NE(0, Shell("grep -q " + std::string(kMarker) + " " + Quote(outer)).status);
    // Listing order as unzip gives it.
    const std::vector<std::string> listing = Shell("unzip -Z1 " + Quote(outer)).Lines();
    ASSERT_EQ((std::vector<std::string>{"a.txt", "inner.zip"}), listing);
    // Members come before the archive that holds them: deep.bin is reported before inner.zip, and
    // outer.zip closes the list. A change to this order breaks the fixed indexes 3 and 7 used
    // further down.
    EXPECT_EQ((std::vector<std::string>{
                  Line(1, 0, "-", outer + "/a.txt"), Line(0, 0, "-", outer + "/a.txt"),
                  Line(1, 0, "-", outer + "/inner.zip/deep.bin"), Line(0, 0, kVirus, outer + "/inner.zip/deep.bin"),
                  Line(1, 0, "-", outer + "/inner.zip"), Line(0, 0, "-", outer + "/inner.zip"),
                  Line(1, 0, "-", outer), Line(0, 0, "-", outer), "rc=0"}),
              Run("scan " + Quote(outer)).Lines());
    // Depth 1: the inner archive is said to be unmonitorable, then scanned
    // as a plain object.
    EXPECT_EQ((std::vector<std::string>{Line(1, 0, "-", outer + "/a.txt"), Line(0, 0, "-", outer + "/a.txt"),
                                        Line(1, 42056, "-", outer + "/inner.zip"),
                                        Line(1, 0, "-", outer + "/inner.zip"), Line(0, 0, "-", outer + "/inner.zip"),
                                        Line(1, 0, "-", outer), Line(0, 0, "-", outer), "rc=0"}),
              Run("--depth 1 scan " + Quote(outer)).Lines());
    // With the nesting argument, and with members held in memory.
    const std::vector<std::string> nested = Run("--flags 0x810000 scan " + Quote(outer)).Lines();
    ASSERT_EQ(9u, nested.size());
    EXPECT_EQ("0 0 " + std::string(kVirus) + " 2 " + outer + "/inner.zip/deep.bin", nested[3]);
    EXPECT_EQ("0 0 - 0 " + outer, nested[7]);
    const std::vector<std::string> memory = Run("--memcb scan " + Quote(outer)).Lines();
    // One line more than before, for the callback counts. The three acquisitions match the three
    // members a.txt, inner.zip and deep.bin, and equal counts show that what was acquired was
    // released.
    ASSERT_EQ(10u, memory.size());
    EXPECT_EQ(Line(0, 0, kVirus, outer + "/inner.zip/deep.bin"), memory[3]);
    EXPECT_EQ("memcb acquire=3 release=3", memory[9]);
    // Zip(1) archives give the same names.
    const std::string zipped = d + "/byzip.zip";
    Put("one.txt", std::string(100, '1'));
    // zip runs inside d so that the member is stored as "one.txt" without a leading path; the
    // expected name is the archive path plus that.
    ASSERT_EQ(0, Shell("cd " + Quote(d) + " && zip -q byzip.zip one.txt").status);
    EXPECT_EQ((std::vector<std::string>{Line(1, 0, "-", zipped + "/one.txt"), Line(0, 0, "-", zipped + "/one.txt"),
                                        Line(1, 0, "-", zipped), Line(0, 0, "-", zipped), "rc=0"}),
              Run("scan " + Quote(zipped)).Lines());
}

// The central record of the first member is made to announce another size.
void AnnounceSize(const std::string& zip, unsigned long size)
{
    // In the ZIP format a central directory record starts with PK\x01\x02 and holds the
    // uncompressed size as a little-endian 32-bit value at offset 24. The local header and the
    // data stay as they were. The path goes into a Python literal as it is, so it must contain no
    // quote or backslash.
    std::string code = "import struct\nb = bytearray(open('" + zip + "', 'rb').read())\n"
                       "c = b.find(b'PK\\x01\\x02')\n"
                       "struct.pack_into('<I', b, c + 24, " + std::to_string(size) + ")\n"
                       "open('" + zip + "', 'wb').write(b)\n";
    // An ASSERT in a helper returns from the helper alone, and it needs a void return type. The
    // calling test goes on, with the failure recorded.
    ASSERT_EQ(0, Shell("python3 -c " + Quote(code)).status);
}

TEST_F(ScanProbe, MemberAnnouncingGigabytesIsRefusedAndTheScanGoesOn)
{
    const std::string bomb = Zip("bomb.zip", {{"big", std::string(1000, 'z')}, {"m.bin", std::string(50, 'q') + kMarker}});
    // The value fits an unsigned 32-bit field but not a signed one (at most 2147483647), so the
    // case also covers a size that would turn negative. The member really holds 1000 bytes, which
    // shows that the announced size decides.
    AnnounceSize(bomb, 4000000000ul);
    // unzip shows the size the archive announces.
    EXPECT_NE(std::string::npos, Shell("unzip -l " + Quote(bomb)).text.find("4000000000"));
    // The refused member has a flag 1 line with 42056 and no result line. The marker in the member
    // after it must still be found.
    EXPECT_EQ((std::vector<std::string>{Line(1, 42056, "-", bomb + "/big"), Line(1, 0, "-", bomb + "/m.bin"),
                                        Line(0, 0, kVirus, bomb + "/m.bin"), Line(1, 0, "-", bomb),
                                        Line(0, 0, "-", bomb), "rc=0"}),
              Run("scan " + Quote(bomb)).Lines());
}

TEST_F(ScanProbe, LimitsAreReadFromTheEnvironmentAtLoad)
{
    const std::string z = Zip("z.zip", {{"a", std::string(2000, 'a')}, {"b", std::string(500, 'b')}});
    // With 1000 as the limit on member size, the 2000 bytes of "a" are refused while the 500 of
    // "b" pass. The second run limits the number of members to 1, so "a" is scanned and "b"
    // refused.
    EXPECT_EQ((std::vector<std::string>{Line(1, 42056, "-", z + "/a"), Line(1, 0, "-", z + "/b"),
                                        Line(0, 0, "-", z + "/b"), Line(1, 0, "-", z), Line(0, 0, "-", z), "rc=0"}),
              Run("scan " + Quote(z), "VELTO4MAXMEMBER=1000 ").Lines());
    EXPECT_EQ((std::vector<std::string>{Line(1, 0, "-", z + "/a"), Line(0, 0, "-", z + "/a"),
                                        Line(1, 42056, "-", z + "/b"), Line(1, 0, "-", z), Line(0, 0, "-", z), "rc=0"}),
              Run("scan " + Quote(z), "VELTO4MAXMEMBERS=1 ").Lines());
}

TEST_F(ScanProbe, LimitsAgreeWithClamscanOnAnArchiveOfZeros)
{
    if (Shell("command -v clamscan").status != 0)
        GTEST_SKIP() << "clamscan is missing";
    const std::string z = d + "/zeros.zip";
    // Writes 300 blocks of 1 MiB, which is above the 256 MiB limit, as a stream, so Python never
    // holds the whole member.
    Python("import zipfile\nz = zipfile.ZipFile('" + z + "', 'w', zipfile.ZIP_DEFLATED)\n"
           "with z.open('zeros', 'w') as m:\n"
           "    block = bytes(1 << 20)\n"
           "    for i in range(300): m.write(block)\n"
           "z.close()\n");
    struct stat st;
    ASSERT_EQ(0, stat(z.c_str(), &st));
    // Deflate shrinks zeros by about a thousand to one, so 300 MiB end up well below 1 MiB. This
    // confirms that the small archive hides a large member.
    EXPECT_LT(st.st_size, 1 << 20);
    // clamscan with a 50 MB limit flags the archive as beyond its limits;
    // the engine refuses the member (above 256 MiB) with 42056.
    ASSERT_TRUE(WriteFile(root + "/t.ndb", std::string(kVirus) + ":0:*:564c54455354\n"));
    const Output clam = Shell("clamscan --no-summary -d " + Quote(root + "/t.ndb") +
                              " --max-filesize=50M --max-scansize=50M --alert-exceeds-max=yes " + Quote(z) + " 2>&1");
    EXPECT_NE(std::string::npos, clam.text.find("Heuristics.Limits.Exceeded")) << clam.text;
    EXPECT_EQ((std::vector<std::string>{Line(1, 42056, "-", z + "/zeros"), Line(1, 0, "-", z), Line(0, 0, "-", z),
                                        "rc=0"}),
              Run("scan " + Quote(z)).Lines());
}

TEST_F(ScanProbe, PatternAreasAgainstClamscan)
{
    if (Shell("command -v clamscan").status != 0)
        GTEST_SKIP() << "clamscan is missing";
    // clamscan takes a signature body as hex digits, two for each byte, so the marker becomes 36
    // digits. In the signature line, 0 means any file type and * any offset.
    std::string hex;
    for (const char* p = kMarker; *p; ++p) {
        char h[4];
        snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(*p));
        hex += h;
    }
    ASSERT_TRUE(WriteFile(root + "/t.ndb", std::string(kVirus) + ":0:*:" + hex + "\n"));
    // 100,000-byte objects of an unlisted type: with 0x800000 the pattern
    // test sees the head [0, 8192) and the tail [91808, 100000) only.
    struct Case {
        size_t offset;
        // True when the whole marker lies in the head or the tail. At 8192 - 18 = 8174 its last
        // byte is 8191, just inside; one byte further it crosses the edge. The tail starts at
        // 100000 - 8192 = 91808, so a marker at 91807 has its first byte outside.
        bool inArea;
    } cases[] = {{100, true}, {8192 - 18, true}, {8192 - 17, false}, {50000, false}, {91808, true},
                 {91807, false}, {100000 - 18, true}};
    std::string files;
    for (const Case& c : cases) {
        std::string data(100000, '.');
        // The last offset, 99982, plus 18 bytes ends exactly at 100000. A larger offset would
        // write past the string.
        memcpy(&data[c.offset], kMarker, strlen(kMarker));
        files += " " + Quote(Put("o" + std::to_string(c.offset), data));
    }
    // The test command prints one line per file in the order given, which is what ties line i to
    // cases[i]. The first run must agree with clamscan on whole files, the second with inArea.
    const std::vector<std::string> whole = Run("--flags 0xC00000 test" + files).Lines();
    const std::vector<std::string> areas = Run("--flags 0x800000 test" + files).Lines();
    ASSERT_EQ(std::size(cases), whole.size());
    ASSERT_EQ(std::size(cases), areas.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string file = d + "/o" + std::to_string(cases[i].offset);
        const bool clamFinds = Shell("clamscan --no-summary -d " + Quote(root + "/t.ndb") + " " + Quote(file))
                                   .text.find("FOUND") != std::string::npos;
        // The marker's offset as grep finds it.
        const std::string grep = Shell("grep -obUa " + std::string(kMarker) + " " + Quote(file)).text;
        // Checks the test object itself: grep prints "offset:match", for example "100:" and the
        // marker. A wrongly built file would otherwise look like an engine error.
        EXPECT_EQ(std::to_string(cases[i].offset) + ":" + kMarker + "\n", grep);
        EXPECT_TRUE(clamFinds) << file;
        EXPECT_EQ(clamFinds, whole[i].find(kVirus) != std::string::npos) << whole[i];
        EXPECT_EQ(cases[i].inArea, areas[i].find(kVirus) != std::string::npos) << areas[i];
    }
}

TEST_F(ScanProbe, LiteralAndResumeTargets)
{
    // In a target, "?" can also separate a folder from the place to resume at, as used below. With
    // both "a" and "a?b" present, a probe that split the existing name would report the clean twin
    // instead of the marker.
    Put("a", "a clean twin of a?b");
    const std::string q = Put("a?b", std::string("x") + kMarker);
    EXPECT_EQ((std::vector<std::string>{Line(1, 0, "-", q), Line(0, 0, kVirus, q), "rc=0"}),
              Run("scan " + Quote(q)).Lines());

    const std::string dir = d + "/dir";
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/sub").c_str(), 0755);
    Put("dir/f1", "one one one");
    Put("dir/f2", "two two two");
    Put("dir/sub/f3", "three three");
    std::set<std::string> reported;
    // Keeps the result lines and cuts out the object name behind the third blank. In "0 0 - /x/f1"
    // the blanks are at 1, 3 and 5, so the name starts at 6, and blanks inside a name survive.
    for (const std::string& l : Run("scan " + Quote(dir + "?" + dir + "/f1")).Lines())
        if (l.compare(0, 2, "0 ") == 0)
            reported.insert(l.substr(l.find(' ', l.find(' ', 2) + 1) + 1));
    const std::vector<std::string> found = Shell("find " + Quote(dir) + " -type f").Lines();
    // The target resumes at f1, yet the whole folder is expected, f1 and the file in sub included.
    // Sets are compared because find and the engine may list in different orders.
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), reported);
}

TEST_F(ScanProbe, UnreadableDirectoryAsAnotherUser)
{
    if (Shell("command -v setpriv").status != 0)
        GTEST_SKIP() << "setpriv is missing";
    const std::string locked = d + "/locked";
    // Mode 0700 shuts out everyone but the owner. Root would pass regardless of the mode, which is
    // why the probe has to run as another user.
    mkdir(locked.c_str(), 0700);
    Put("locked/f", "file");
    // setpriv stands after unshare because creating the namespace still needs the privilege that
    // setpriv gives up. The expected 13 is EACCES on Linux, reported for the folder and again as
    // rc.
    const Output out = Run("scan " + Quote(locked), "", "setpriv --reuid=65534 --regid=65534 --clear-groups ");
    EXPECT_EQ((std::vector<std::string>{Line(1, 13, "-", locked), "rc=13"}), out.Lines()) << out.text;
}

TEST_F(ScanProbe, QueriesAndGainedFlags)
{
    EXPECT_EQ((std::vector<std::string>{"rc=38"}), Run("--scanning 0 query restrict 0").Lines());
    EXPECT_EQ((std::vector<std::string>{"rc=22"}), Run("query nullhandle").Lines());
    // Each call prints the value in force before it. The second still shows 307200, so 4 was not
    // taken; the third shows 5, so 5 was.
    EXPECT_EQ((std::vector<std::string>{"previous=307200", "previous=307200", "previous=5"}),
              Run("query maxtest 4 5 6").Lines());
    const std::string m = Put("m.bin", std::string("x") + kMarker);
    const std::vector<std::string> gained = Run("--show-flags scan " + Quote(m)).Lines();
    ASSERT_EQ(4u, gained.size());
    EXPECT_EQ("flags=0x1c00000", gained[3]);
    const std::vector<std::string> kept = Run("--flags 0x900000 --show-flags scan " + Quote(m)).Lines();
    ASSERT_EQ(4u, kept.size());
    EXPECT_EQ("flags=0x900000", kept[3]);
    const std::vector<std::string> info = Run("info").Lines();
    ASSERT_EQ(2u, info.size());
    // The 35 characters end right behind "size=", so the size itself is left open and the other
    // fields are compared exactly.
    EXPECT_EQ("info=0x00000001 version=400-2 size=", info[0].substr(0, 35));
    EXPECT_NE(std::string::npos, info[0].find("label=scan-test"));
}

TEST_F(ScanProbe, RepeatedScansKeepDescriptorsAndMappings)
{
    const std::string z = Zip("z.zip", {{"a.txt", std::string(300, 'a')}, {"m.bin", std::string("q") + kMarker}});
    const std::vector<std::string> out = Run("--repeat 1000 scan " + Quote(z)).Lines();
    ASSERT_FALSE(out.empty());
    // Each pair starts with different numbers, so values that were not filled in could not compare
    // as equal.
    int fdsBefore = -1, fdsAfter = -2, mapsBefore = -1, mapsAfter = -2;
    ASSERT_EQ(4, sscanf(out.back().c_str(), "fds before=%d after=%d maps before=%d after=%d", &fdsBefore, &fdsAfter,
                        &mapsBefore, &mapsAfter))
        << out.back();
    // One descriptor lost per scan would show as a difference of 1000 here. The archive has a
    // clean and a marked member, so both outcomes are repeated.
    EXPECT_EQ(fdsBefore, fdsAfter);
#ifndef __SANITIZE_ADDRESS__
    // The sanitizer's own allocator maps regions as the heap grows.
    EXPECT_EQ(mapsBefore, mapsAfter);
#endif
}

TEST_F(ScanProbe, PublicSampleArchivesScanCleanly)
{
    char* real = realpath(VELTO_TESTDATA_DIR, nullptr);
    if (!real)
        GTEST_SKIP() << "no sample archives at " << VELTO_TESTDATA_DIR;
    // Reported names are canonical.
    const std::string samples = real;
    free(real);
    // Every report line is well formed, every scan ends with its answer, and
    // nothing is left in the temporary folder (checked in TearDown).
    const Output out = Run("scan " + Quote(samples));
    ASSERT_EQ(0, out.status) << out.text.substr(0, 2000);
    const std::vector<std::string> lines = out.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("rc=0", lines.back());
    size_t finals = 0;
    // Stops before the last line, which is the rc line checked above. l[0] separates results,
    // which are counted, from announcements.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string& l = lines[i];
        ASSERT_TRUE(l.size() > 4 && (l[0] == '0' || l[0] == '1') && l[1] == ' ') << l;
        EXPECT_NE(std::string::npos, l.find(" " + samples)) << l;
        if (l[0] == '0')
            ++finals;
    }
    // find counts files on disk, while the engine also reports results for archive members, so the
    // comparison is a lower bound and not an equality.
    const std::vector<std::string> files = Shell("find " + Quote(samples) + " -type f").Lines();
    // Every file gets a final result (members add more).
    EXPECT_GE(finals, files.size());
}

}  // namespace
