// Object names: the parser's table of special names and paths, kinds of
// real file-system objects against coreutils stat and Python's os.lstat,
// member parts, the full name and the open name.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "object_name.h"
#include "os_sync.h"
#include "vl_errors.h"

namespace {

// Checks CObjectName as a small stack of parts: the constructor parses a text into the first part,
// PushMember adds an inner object and PopMember takes the last one off. Every test reads the
// results back through the getters. Names of real objects are tried against files made in a
// Scratch directory, where the expected kind comes from the test's own table and from two outside
// programs started through Run. The environment class attaches the system layer before the first
// test and detaches it after the last, so the tests rely on it without attaching it themselves.
class LayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(OsLayerAttach(1), 1u); }
    void TearDown() override { OsLayerAttach(0); }
};
// Registered while static objects are built, so it is in place before the tests are started.
// GoogleTest owns the object and deletes it; the pointer is kept only so that the initializer
// runs.
const ::testing::Environment* const kLayer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

class Scratch {
public:
    Scratch()
    {
        char tmpl[] = "/tmp/velto-objname-XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~Scratch()
    {
        if (!path_.empty()) {
            const std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) {}
        }
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Returns the standard output of a shell command without its trailing line ends. The exit status
// is dropped, so a command that cannot start or prints nothing gives an empty string, which the
// callers treat as failure.
std::string Run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    // A line longer than 255 characters arrives in several pieces, which are simply appended.
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The kind that coreutils' description of the object itself gives.
u32 KindFromStat(const std::string& path)
{
    // Without -L, stat describes a symbolic link itself and not its target. The path stands in
    // single quotes, so it must not contain one, and the comparisons below need the untranslated
    // English wording.
    const std::string type = Run("stat -c %F '" + path + "'");
    if (type == "directory")
        return OBJECT_KIND_DIRECTORY;
    if (type == "block special file")
        return OBJECT_KIND_BOOT;
    // Whatever is neither a directory nor a block device counts as a file: "regular empty file",
    // "fifo", "socket" and "symbolic link" all end here. Empty output means that stat failed and
    // gives 0.
    return type.empty() ? 0 : OBJECT_KIND_FILE;
}

u32 KindFromPython(const std::string& path)
{
    const std::string out = Run("python3 -c 'import os, stat, sys; m = os.lstat(sys.argv[1]).st_mode; "
                                "print(6 if stat.S_ISBLK(m) else 2 if stat.S_ISDIR(m) else 1)' '" +
                                path + "'");
    return out.empty() ? 0 : static_cast<u32>(atoi(out.c_str()));
}

// One input text with the answer expected from each getter. A result of 0 means that the text
// parsed; rows with an error expect zeros and empty strings in the other fields.
struct SpecialCase {
    const char* text;
    u32 result;
    u32 kind;
    const char* name;
    u32 base;
    u64 size;
    const char* fullName;
    const char* openName;
};

TEST(ObjectName, SpecialNames)
{
    // For a region the last two components are base and size in hexadecimal, and what stands
    // before them is the label, which may contain "/": "*MEMORY/a/b/DEADbeef/FF" gives label
    // "a/b", base 0xDEADBEEF and size 0xFF. A process keeps only the component before the base, so
    // "*PROCESS/x/y/AB/CD" has the name "y" and opens as "*PROCESS/y/ab/cd", while its full name
    // stays the text as given. "*MBR" and "*BOOT" take one character after the prefix, and the
    // prefixes are case-sensitive.
    const SpecialCase cases[] = {
        {"*MEMORY", 0, OBJECT_KIND_MEMORY, "", 0, 0, "", ""},
        {"*MEMORYX", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"*MEMORY/", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"*MEMORY/lbl", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"*MEMORY/lbl/1000/200", 0, OBJECT_KIND_REGION, "lbl", 0x1000, 0x200, "lbl", "*MEMORY/lbl/1000/200"},
        {"*MEMORY/a/b/DEADbeef/FF", 0, OBJECT_KIND_REGION, "a/b", 0xDEADBEEF, 0xFF, "a/b",
         "*MEMORY/a/b/deadbeef/ff"},
        // No label: the second-last "/" stands before index 8, so the label
        // is the whole rest, and hexadecimal reading stops at the next "/".
        {"*MEMORY/1000/200", 0, OBJECT_KIND_REGION, "1000/200", 0x1000, 0x200, "1000/200",
         "*MEMORY/1000/200/1000/200"},
        {"*MEMORY/lbl/12zz/3x", 0, OBJECT_KIND_REGION, "lbl", 0x12, 0x3, "lbl", "*MEMORY/lbl/12/3"},
        {"*MEMORY/lbl//", 0, OBJECT_KIND_REGION, "lbl", 0, 0, "lbl", "*MEMORY/lbl/0/0"},
        {"*MEMORY/l/1/100000000", 0, OBJECT_KIND_REGION, "l", 1, 0x100000000ull, "l", "*MEMORY/l/1/0"},
        {"*MBR0", 0, OBJECT_KIND_MBR, "0", 0, 0, "0", ""},
        {"*MBR0xyz", 0, OBJECT_KIND_MBR, "0", 0, 0, "0", ""},
        {"*MBR", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"*mbr0", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"*BOOTD", 0, OBJECT_KIND_BOOT, "D", 0, 0, "D", ""},
        {"*BOOT", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"*Boot0", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"*PROCESS/a/1f/20", 0, OBJECT_KIND_PROCESS, "a", 0x1f, 0x20, "*PROCESS/a/1f/20", "*PROCESS/a/1f/20"},
        {"*PROCESS/x/y/AB/CD", 0, OBJECT_KIND_PROCESS, "y", 0xAB, 0xCD, "*PROCESS/x/y/AB/CD", "*PROCESS/y/ab/cd"},
        {"*PROCESS/1f/20", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"*PROCESS", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"*", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"*AREA/1/2", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"relative/path", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"\\systemroot\\system32", VL_ERR_INVALID, 0, "", 0, 0, "", ""},
        {"/no/such/velto/path", VL_ERR_NO_ENTRY, 0, "", 0, 0, "", ""},
        {"\\??\\/no/such/velto/path", VL_ERR_NO_ENTRY, 0, "", 0, 0, "", ""},
    };
    for (const SpecialCase& c : cases) {
        SCOPED_TRACE(c.text);
        CObjectName name(c.text, false, false);
        EXPECT_EQ(name.GetParseResult(), c.result);
        EXPECT_EQ(name.IsValid(), c.result == 0);
        // A rejected text leaves no part at all, yet the getters below are still called on it and
        // must answer with zeros and empty strings.
        EXPECT_EQ(name.GetPartCount(), c.result == 0 ? 1u : 0u);
        EXPECT_EQ(name.GetKind(), c.kind);
        EXPECT_STREQ(name.GetName().GetText(), c.name);
        EXPECT_EQ(name.GetBase(), c.base);
        EXPECT_EQ(name.GetSize(), c.size);
        EXPECT_STREQ(name.GetFullName().GetText(), c.fullName);
        EXPECT_STREQ(name.GetOpenName().GetText(), c.openName);
    }
    // The open name of a region parses back to the same region.
    CObjectName again(CObjectName("*MEMORY/lbl/1000/200", false, false).GetOpenName().GetText(), false, false);
    EXPECT_EQ(again.GetKind(), (OBJECT_KIND_REGION));
    EXPECT_EQ(again.GetBase(), 0x1000u);
    EXPECT_EQ(again.GetSize(), 0x200u);
}

TEST(ObjectName, OptionBits)
{
    // The write flag is bit 0 and the alternative flag bit 1, so both together give 3. The root
    // directory serves as a name that exists on any system.
    const struct {
        bool write, alt;
        u32 options;
    } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 2}, {true, true, 3}};
    for (const auto& c : cases) {
        CObjectName name("/", c.write, c.alt);
        EXPECT_EQ(name.GetOptions(), c.options);
        EXPECT_EQ(name.IsOpenForWriting(), c.write);
        EXPECT_EQ(name.IsAlternativeMode(), c.alt);
    }
}

TEST(ObjectName, KindsOfFileSystemObjectsMatchStatAndLstat)
{
    Scratch dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir / "file", empty = dir / "empty", sub = dir / "sub";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("content", f);
    fclose(f);
    // Makes a file of zero bytes, for which stat prints "regular empty file" and not "regular
    // file"; both must come out as a file.
    close(open(empty.c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(symlink(sub.c_str(), (dir / "link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink(file.c_str(), (dir / "link-to-file").c_str()), 0);
    // The target is never created, so a classification that followed links would fail here instead
    // of answering with a file.
    ASSERT_EQ(symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "socket").c_str());
    // bind is what creates the socket node in the file system; nothing has to listen or connect
    // for the kind to be read.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // Links count as files even when they point to a directory, because the object itself is
    // classed and not its target. A trailing "/" on a real directory changes nothing.
    struct {
        std::string path;
        u32 kind;
    } cases[] = {
        {file, OBJECT_KIND_FILE},
        {empty, OBJECT_KIND_FILE},
        {sub, OBJECT_KIND_DIRECTORY},
        {sub + "/", OBJECT_KIND_DIRECTORY},
        {dir / "link-to-dir", OBJECT_KIND_FILE},
        {dir / "link-to-file", OBJECT_KIND_FILE},
        {dir / "dangling", OBJECT_KIND_FILE},
        {dir / "fifo", OBJECT_KIND_FILE},
        {dir / "socket", OBJECT_KIND_FILE},
        {"/dev/null", OBJECT_KIND_FILE},
        {"/", OBJECT_KIND_DIRECTORY},
    };
    // The fixed cases are copied into a vector because whether a block device can be added is
    // known only at run time.
    std::vector<std::pair<std::string, u32>> all;
    for (const auto& c : cases)
        all.emplace_back(c.path, c.kind);
    // A block device: a node made here when possible, else one of /dev.
    const std::string blk = dir / "blockdev";
    // Making a device node usually needs root rights. No device has to stand behind the node,
    // since only its type is read.
    if (mknod(blk.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
        all.emplace_back(blk, OBJECT_KIND_BOOT);
    } else {
        for (const char* candidate : {"/dev/loop0", "/dev/sda", "/dev/vda", "/dev/nvme0n1", "/dev/xvda"}) {
            struct stat st;
            // lstat keeps a symbolic link to a device from being chosen, as such a link would be
            // classed as a file. If no candidate fits, the test runs without a block device.
            if (lstat(candidate, &st) == 0 && S_ISBLK(st.st_mode)) {
                all.emplace_back(candidate, OBJECT_KIND_BOOT);
                break;
            }
        }
    }
    for (const auto& c : all) {
        SCOPED_TRACE(c.first);
        CObjectName name(c.first.c_str(), false, false);
        ASSERT_EQ(name.GetParseResult(), 0u);
        EXPECT_EQ(name.GetKind(), c.second);
        // The helpers answer 0 when their program fails, and 0 matches none of the expected kinds,
        // so a missing stat or python3 shows up as a failure and not as silent agreement.
        EXPECT_EQ(name.GetKind(), KindFromStat(c.first));
        EXPECT_EQ(name.GetKind(), KindFromPython(c.first));
        EXPECT_STREQ(name.GetName().GetText(), c.first.c_str());
        EXPECT_STREQ(name.GetFullName().GetText(), c.first.c_str());
        // Only files have an open name of their own.
        EXPECT_STREQ(name.GetOpenName().GetText(), name.GetKind() == OBJECT_KIND_FILE ? c.first.c_str() : "");
    }
    close(sock);

    // "\??\" in front of an absolute path is dropped.
    CObjectName prefixed(("\\??\\" + file).c_str(), false, false);
    EXPECT_EQ(prefixed.GetKind(), (OBJECT_KIND_FILE));
    EXPECT_STREQ(prefixed.GetFullName().GetText(), file.c_str());
}

TEST(ObjectName, PushAndPopMembers)
{
    Scratch dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    FILE* f = fopen((dir / "d/entry").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(mkdir((dir / "d/inner").c_str(), 0755), 0);

    // The same steps run with and without a trailing "/" on the root; the joined names must be
    // equal in both cases.
    for (const std::string& root : {dir / "d", dir / "d/"}) {
        SCOPED_TRACE(root);
        CObjectName name(root.c_str(), false, false);
        ASSERT_EQ(name.GetKind(), (OBJECT_KIND_DIRECTORY));
        // Kept for comparison after the pops, which must bring back exactly this text, with the
        // trailing "/" if the root had one.
        const CStr before = name.GetFullName();

        // Directory entries are classed by their attributes; "/" joins once.
        ASSERT_EQ(name.PushMember("entry", "", 0, 0, 0, false), 0);
        EXPECT_EQ(name.GetKind(), (OBJECT_KIND_FILE));
        EXPECT_EQ(name.FullName(), (dir / "d/entry").c_str());
        EXPECT_EQ(name.GetOpenName(), (dir / "d/entry").c_str());
        // Popping undoes the last push: the part goes away and the full name shrinks back to the
        // root.
        EXPECT_EQ(name.PopMember(), 0);
        EXPECT_EQ(name.FullName(), before);

        // This member stays on the stack, so the following pushes work one level deeper.
        ASSERT_EQ(name.PushMember("inner", "", 0, 0, 0, false), 0);
        EXPECT_EQ(name.GetKind(), (OBJECT_KIND_DIRECTORY));
        EXPECT_EQ(name.GetOpenName(), "");

        // A missing entry answers its error and adds nothing.
        EXPECT_EQ(name.PushMember("missing", "", 0, 0, 0, false), static_cast<int>(VL_ERR_NO_ENTRY));
        // The root and "inner"; the failed push left neither a part nor a longer full name.
        EXPECT_EQ(name.GetPartCount(), 2u);
        EXPECT_EQ(name.FullName(), (dir / "d/inner").c_str());

        // A member held in memory: kind 4, opened by its region name.
        ASSERT_EQ(name.PushMember("mem.txt", "second", 7, 0x8000, 0x20, false), 0);
        EXPECT_EQ(name.GetKind(), (OBJECT_KIND_REGION));
        // Parts are counted from 0: the root is 0, "inner" is 1 and "mem.txt" is 2.
        EXPECT_EQ(name.GetPart(2).secondName, "second");
        EXPECT_EQ(name.GetPart(2).tempNumber, 7u);
        // Built from the member's own name with base and size in hexadecimal, without the
        // directories above it, whereas the full name below shows the whole path.
        EXPECT_EQ(name.GetOpenName(), "*MEMORY/mem.txt/8000/20");
        EXPECT_EQ(name.FullName(), (dir / "d/inner/mem.txt").c_str());

        // A base without a size is not a memory member: the path is read
        // (and does not exist below a memory member).
        EXPECT_EQ(name.PushMember("x", "", 0, 0x8000, 0, false), static_cast<int>(VL_ERR_NO_ENTRY));
        EXPECT_EQ(name.GetPartCount(), 3u);

        name.PopMember();
        name.PopMember();
        EXPECT_EQ(name.FullName(), before);
        EXPECT_EQ(name.GetPartCount(), 1u);
        // Popping the root leaves a name without parts, which is no longer valid. A further pop on
        // the empty name is allowed and also answers 0.
        EXPECT_EQ(name.PopMember(), 0);
        EXPECT_FALSE(name.IsValid());
        EXPECT_EQ(name.PopMember(), 0);
    }
}

TEST(ObjectName, TemporaryFileMemberOpensOnlyItsTemporaryFile)
{
    CObjectName name("/", false, false);
    // The member's own name is archive content: it never becomes the path
    // that is opened, with or without a temporary-file number.
    ASSERT_EQ(name.PushMember("/etc/passwd", "", 0, 0, 0, true), 0);
    EXPECT_EQ(name.GetKind(), (OBJECT_KIND_TEMP_FILE));
    EXPECT_EQ(name.GetOpenName(), "");
    // The root already ends in "/", so no separator is added, and the member's own leading "/"
    // stays; hence the double slash.
    EXPECT_EQ(name.FullName(), "//etc/passwd");
    name.PopMember();
    ASSERT_EQ(name.PushMember("a.txt", "", 41, 0, 0, true, "/var/tmp/_velto4_/unp42"), 0);
    // The open name is the path passed in, not one derived from the number: 41 was given, yet the
    // path ends in 42.
    EXPECT_EQ(name.GetOpenName(), "/var/tmp/_velto4_/unp42");
    EXPECT_EQ(name.GetPart(1).tempPath, "/var/tmp/_velto4_/unp42");
    // Number 0 (a random draw of 0, or no free name) with its path still
    // opens that path.
    ASSERT_EQ(name.PushMember("b.txt", "", 0, 0, 0, true, "/var/tmp/_velto4_/unp1"), 0);
    // The open name belongs to the last part alone, while the full name joins the members: "a.txt"
    // is still on the stack below "b.txt".
    EXPECT_EQ(name.GetOpenName(), "/var/tmp/_velto4_/unp1");
    EXPECT_EQ(name.FullName(), "/a.txt/b.txt");
    name.PopMember();
    EXPECT_EQ(name.FullName(), "/a.txt");
    name.PopMember();
    EXPECT_EQ(name.FullName(), "/");
}

TEST(ObjectName, SpecialNamesTakeMembers)
{
    CObjectName mem("*MEMORY/lbl/1000/200", false, false);
    ASSERT_EQ(mem.PushMember("part", "", 0, 0, 0, true, "/tmp/unp5"), 0);
    // Members are joined to the label and not to the text that was parsed, so base and size do not
    // appear in the full name.
    EXPECT_EQ(mem.FullName(), "lbl/part");
    mem.PopMember();
    EXPECT_EQ(mem.FullName(), "lbl");
    EXPECT_EQ(mem.GetOpenName(), "*MEMORY/lbl/1000/200");

    CObjectName whole("*MEMORY", false, false);
    // Base and size are both non-zero, so this is a member held in memory and no path is looked
    // up. The parent's name is empty, and the separator alone gives "/m".
    ASSERT_EQ(whole.PushMember("m", "", 0, 1, 1, false), 0);
    EXPECT_EQ(whole.FullName(), "/m");
    whole.PopMember();
    EXPECT_EQ(whole.FullName(), "");
}

// The unpacker noted on a part: index + 1 on the last part only, 0 before.
TEST(ObjectName, SetPackerMarksTheLastPart)
{
    CObjectName none;
    none.SetPacker(2);
    EXPECT_EQ(none.GetPartCount(), 0u);

    CObjectName mem("*MEMORY/lbl/1000/200", false, false);
    ASSERT_EQ(mem.PushMember("outer", "", 0, 0, 0, true, "/tmp/unp5"), 0);
    ASSERT_EQ(mem.PushMember("inner", "", 0, 0, 0, true, "/tmp/unp6"), 0);
    EXPECT_EQ(mem.GetPart(mem.GetPartCount() - 1).packer, 0u);
    mem.SetPacker(0);
    EXPECT_EQ(mem.GetPart(mem.GetPartCount() - 1).packer, 1u);
    mem.SetPacker(10);
    EXPECT_EQ(mem.GetPart(mem.GetPartCount() - 1).packer, 11u);
    EXPECT_EQ(mem.GetPart(mem.GetPartCount() - 2).packer, 0u);
}

}  // namespace
