// Member operations through containers inside containers (a ZIP archive
// holding a mail whose attachment is a ZIP archive), checked with Python's
// zipfile and email packages and unzip: every level stays valid, every other
// member keeps its bytes, and a failure anywhere leaves the outermost
// archive as it was with nothing beside it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os_file.h"
#include "os_sync.h"
#include "packer.h"
#include "zip_test_files.h"

namespace {

// Attaches the OS layer once for the whole run: gtest calls SetUp of a registered environment
// before the first test and TearDown after the last. gtest also owns the object once it is
// registered, so nothing here deletes it.
class Attach : public ::testing::Environment {
public:
    void SetUp() override { OsLayerAttach(1); }
    void TearDown() override { OsLayerAttach(0); }
};
::testing::Environment* const kAttach = ::testing::AddGlobalTestEnvironment(new Attach);

// The doubled backslash is one byte in the string. The array also holds a terminating zero, which
// SetUp leaves out when it writes the file.
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Lists a directory without "." and "..". A directory that cannot be opened gives an empty list,
// which equals none of the lists the tests expect, so it shows up as a failed comparison.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.push_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order, and callers compare the whole vector.
    std::sort(out.begin(), out.end());
    return out;
}

// Runs a command and returns its output as text. A failure comes back as text too, so a comparison
// that fails prints the command instead of an empty string.
std::string RunText(const std::string& cmd)
{
    std::vector<u8> out;
    if (!zip_test::RunCapture(cmd, &out))
        return "command failed: " + cmd;
    return std::string(out.begin(), out.end());
}

// Python's reading of outer.zip: its members, and for mail.eml the mail's
// defects, its parts' names and, for the attachment inner.zip, its members
// with their bytes in hex.
const char kReader[] = R"PY(
import email, email.policy, io, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
out = []
for n in sorted(z.namelist()):
    data = z.read(n)
    if n != 'mail.eml':
        out.append('%s %s' % (n, data.hex()))
        continue
    m = email.message_from_bytes(data, policy=email.policy.default)
    out.append('mail defects %d' % len(m.defects))
    for p in m.iter_parts():
        d = p.get_payload(decode=True) or b''
        out.append('part %s defects %d' % (p.get_filename(), len(p.defects)))
        if p.get_filename() == 'inner.zip':
            i = zipfile.ZipFile(io.BytesIO(d))
            assert i.testzip() is None
            for k in sorted(i.namelist()):
                out.append('  %s %s' % (k, i.read(k).hex()))
        else:
            out.append('  %s' % d.hex())
print('\n'.join(out))
)PY";

// Builds outer.zip from readme.txt and mail.eml, whose attachment inner.zip holds eicar.com and
// clean.txt. Only outer.zip goes into dir, while scripts, sources and intermediate files stay in
// src. That is why a listing of dir is enough to show a temporary file left behind by an
// operation.
class NestedMemberOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, with work
        // still empty.
        for (const char* tool : {"zip", "unzip", "python3"}) {
            if (!zip_test::HaveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/member_ops_nested.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work = tmpl;
        dir = work + "/a";
        src = work + "/src";
        ASSERT_EQ(system(("mkdir -p '" + dir + "' '" + src + "'").c_str()), 0);
        ASSERT_TRUE(zip_test::WriteFile(src + "/eicar.com", std::vector<u8>(kEicar, kEicar + sizeof(kEicar) - 1)));
        ASSERT_TRUE(zip_test::WriteFile(src + "/clean.txt", Text("a clean member\n")));
        ASSERT_TRUE(zip_test::WriteFile(src + "/readme.txt", Text("read me first, please\n")));
        ASSERT_TRUE(zip_test::WriteFile(src + "/new.txt", Text("the replacement text\n")));
        // The body text becomes the first part and the archive the second. Python encodes an
        // attachment given as bytes in base64 by default, so a change to inner.zip also means
        // encoding that part of the mail anew.
        const std::string mail = "import email.message, sys\n"
                                 "m = email.message.EmailMessage()\n"
                                 "m['From'] = 'a@example.org'\nm['Subject'] = 'nested'\n"
                                 "m.set_content('see the attachment\\n')\n"
                                 "m.add_attachment(open(sys.argv[1], 'rb').read(), maintype='application', "
                                 "subtype='zip', filename='inner.zip')\n"
                                 "open(sys.argv[2], 'wb').write(bytes(m))\n";
        ASSERT_TRUE(zip_test::WriteFile(src + "/mkmail.py", Text(mail)));
        // Each step needs the file made by the one before: inner.zip, then the mail around it,
        // then outer.zip. The && chain makes one exit status cover them all, and the cd keeps
        // folder names out of the members' names.
        ASSERT_EQ(system(("cd '" + src +
                          "' && zip -q -9 inner.zip eicar.com clean.txt && python3 mkmail.py "
                          "inner.zip mail.eml && zip -q -9 '" +
                          dir + "/outer.zip' readme.txt mail.eml")
                             .c_str()),
                  0);
        outer = dir + "/outer.zip";
        // Two baselines are taken once the archive is complete: saved holds its exact bytes for
        // Unchanged, before holds the reader's text, which tests edit into the result they expect.
        ASSERT_TRUE(zip_test::ReadFile(outer, &saved));
        ASSERT_TRUE(zip_test::WriteFile(src + "/reader.py", Text(kReader)));
        before = Read();
    }
    void TearDown() override
    {
        // Without the check, a skipped test would run rm on an empty path. The negation uses
        // system's result, since a cast to void alone does not quiet GCC's warning about an
        // ignored one.
        if (!work.empty())
            (void)!system(("rm -rf '" + work + "'").c_str());
    }

    static std::vector<u8> Text(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }
    // Gives the same form as Python's bytes.hex(), two lowercase digits per byte and no
    // separators: "a\n" becomes "610a". The loop variable is unsigned because a negative char
    // would index outside digits.
    static std::string Hex(const std::string& s)
    {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : s) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }
    // Standard error is merged in, so a Python traceback lands in the captured output.
    std::string Read() { return RunText("python3 '" + src + "/reader.py' '" + outer + "' 2>&1"); }
    // True when outer.zip is byte for byte the same as saved and is alone in its directory. A test
    // that builds its own archive must read it into saved first.
    bool Unchanged()
    {
        std::vector<u8> now;
        return zip_test::ReadFile(outer, &now) && now == saved &&
               Names(dir) == std::vector<std::string>{"outer.zip"};
    }

    std::string work, dir, src, outer, before;
    std::vector<u8> saved;
    // Both kinds are needed to get from outer.zip through mail.eml into inner.zip. The sets are
    // given its address, so it is a variable and not a constant expression.
    u32 mask = (1u << PACKER_BIT_MIME) | (1u << PACKER_BIT_ZIP);
};

TEST_F(NestedMemberOps, DeleteThroughAMailKeepsEveryOtherByte)
{
    CAllPackers set(&mask, nullptr, nullptr);
    CStr second;
    EXPECT_EQ(set.DeleteMember(CStr((outer + "/mail.eml/inner.zip/eicar.com").c_str()), second), 0u);
    std::string expected = before;
    // The two leading spaces are how the reader prints members of inner.zip. The newline is
    // present because the line for readme.txt follows.
    const std::string line = "  eicar.com " + Hex(std::string(kEicar)) + "\n";
    ASSERT_NE(expected.find(line), std::string::npos) << before;
    // Only this line is cut from the earlier reading, so the comparison also covers the mail's
    // defect counts, its part names and the bytes of the remaining members.
    expected.erase(expected.find(line), line.size());
    EXPECT_EQ(Read(), expected);
    EXPECT_EQ(system(("unzip -tq '" + outer + "' >/dev/null").c_str()), 0);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"outer.zip"});
}

TEST_F(NestedMemberOps, ReplaceThroughAMailPutsTheNewBytesUnderTheStoredName)
{
    CAllPackers set(&mask, nullptr, nullptr);
    CStr second;
    // The path differs in case from the stored mail.eml and clean.txt. It must still match, and
    // the expected text below keeps the stored spelling.
    EXPECT_EQ(set.ReplaceMember(CStr((outer + "/MAIL.EML/inner.zip/CLEAN.TXT").c_str()), second,
                                CStr((src + "/new.txt").c_str())),
              0u);
    std::string expected = before;
    const std::string old = "  clean.txt " + Hex("a clean member\n");
    ASSERT_NE(expected.find(old), std::string::npos) << before;
    expected.replace(expected.find(old), old.size(), "  clean.txt " + Hex("the replacement text\n"));
    EXPECT_EQ(Read(), expected);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"outer.zip"});
}

TEST_F(NestedMemberOps, FailuresAndMissesLeaveTheArchiveAlone)
{
    // The member text is appended to the path of outer.zip, so an empty one names the archive
    // itself and no member. "/mail.em" is a mere prefix of a stored name and must not match it.
    struct Case {
        const char* what;
        std::string member;
        bool replace;
        std::string source;
        VlErrorCode want;
    } cases[] = {
        // The removal at the last level succeeds, the addition cannot open
        // its source: nothing of the removal may survive.
        {"addition fails after the removal", "/mail.eml/inner.zip/clean.txt", true, src + "/missing", 2},
        {"no such member", "/mail.eml/inner.zip/none.txt", false, "", VL_ERR_NO_MORE},
        {"no such container", "/other.eml/inner.zip/clean.txt", false, "", VL_ERR_NO_MORE},
        {"part of a name", "/mail.em/inner.zip/clean.txt", false, "", VL_ERR_NO_MORE},
        {"a plain member of the outer archive", "/readme.txt", false, "", 0},
        {"no member part: removal", "", false, "", VL_ERR_NO_MORE},
        {"no member part: replacement", "", true, src + "/new.txt", VL_ERR_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the original bytes, because the case that removes readme.txt
        // succeeds and changes the archive.
        ASSERT_TRUE(zip_test::WriteFile(outer, saved));
        CAllPackers set(&mask, nullptr, nullptr);
        CStr second;
        const CStr name((outer + c.member).c_str());
        const VlErrorCode rc =
            c.replace ? set.ReplaceMember(name, second, CStr(c.source.c_str())) : set.DeleteMember(name, second);
        // A successful removal alters the archive, so Unchanged is checked only for the failing
        // cases.
        if (c.want == 0) {
            EXPECT_EQ(rc, 0u);
            continue;
        }
        EXPECT_EQ(rc, c.want);
        EXPECT_TRUE(Unchanged());
    }
}

TEST_F(NestedMemberOps, ExtractNamesEveryLevel)
{
    CAllPackers set(&mask, nullptr, nullptr);
    CStr second, destination;
    const std::string target = src + "/out.bin";
    EXPECT_EQ(set.ExtractMember(CStr((outer + "/mail.eml/inner.zip/clean.txt").c_str()), second,
                                CStr(target.c_str()), &destination),
              0u);
    std::vector<u8> got;
    ASSERT_TRUE(zip_test::ReadFile(target, &got));
    EXPECT_EQ(got, Text("a clean member\n"));
    // The levels inside the archive are joined with backslashes, while the file system path in
    // front keeps its slashes.
    EXPECT_EQ(destination.Std(), outer + "\\mail.eml\\inner.zip\\clean.txt");
    EXPECT_EQ(set.GetDestination(), nullptr);
    EXPECT_TRUE(Unchanged());
}

// Two members listed under one name (folders of a ZIP archive): removal
// takes both, replacement refuses to guess.
TEST_F(NestedMemberOps, SameListedNameInTwoFolders)
{
    // The old archive is deleted first because zip adds to an existing one, which would leave
    // mail.eml in it. Both a.txt entries are addressed below without their folder.
    ASSERT_EQ(system(("cd '" + src +
                      "' && mkdir -p d1 d2 && cp clean.txt d1/a.txt && cp readme.txt d2/a.txt && "
                      "rm -f '" +
                      outer + "' && zip -q '" + outer + "' d1/a.txt d2/a.txt readme.txt")
                         .c_str()),
              0);
    // Unchanged must now compare with this archive and not the one from SetUp.
    ASSERT_TRUE(zip_test::ReadFile(outer, &saved));
    CAllPackers set(&mask, nullptr, nullptr);
    CStr second;
    // The refused replacement comes first: it must leave both entries in place for the removal
    // after it.
    EXPECT_EQ(set.ReplaceMember(CStr((outer + "/a.txt").c_str()), second, CStr((src + "/new.txt").c_str())),
              VL_ERR_INVALID);
    EXPECT_TRUE(Unchanged());
    EXPECT_EQ(set.DeleteMember(CStr((outer + "/a.txt").c_str()), second), 0u);
    EXPECT_EQ(RunText("unzip -Z1 '" + outer + "'"), "readme.txt\n");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"outer.zip"});
}

// A single-stream container for the set's slots that no real unpacker of
// this kind fills yet: "FK" and the member's bytes. removal answers what
// the kind answers (42059: the member is the whole file; 38: it cannot
// remove); adding rewrites the file as one new stream.
class FakeStream : public CCommonPacker {
public:
    explicit FakeStream(VlErrorCode removal) : m_removal(removal) {}
    VlErrorCode Identify(CFMap& object) override
    {
        u8 magic[2] = {};
        u32 n = 2;
        // n is checked after the read as well, so a file shorter than the two magic bytes is not
        // recognised.
        return object.SeekTo(0) && object.Read(magic, &n) && n == 2 && magic[0] == 'F' && magic[1] == 'K'
                   ? 0
                   : VL_ERR_INVALID;
    }
    // The context is the caller's map itself, not an allocation, so Close has nothing to release.
    // Clearing m_listed lets the same object list its member again on a later Open.
    VlErrorCode Open(CFMap& archive, void** context) override
    {
        *context = &archive;
        m_listed = false;
        return 0;
    }
    VlErrorCode Close(void*) override { return 0; }
    // Reports one member and then the end of the list. Its size is the file's without the magic:
    // the 25-byte test stream gives 23. Identify has required two bytes, so the subtraction does
    // not wrap for a file it accepted.
    VlErrorCode Next(void* context, CStr& name, CStr&, u32* size) override
    {
        if (m_listed)
            return VL_ERR_NO_MORE;
        m_listed = true;
        name = "m.bin";
        *size = static_cast<u32>(static_cast<CFMap*>(context)->GetSize() - 2);
        return 0;
    }
    // On entry size is the buffer's capacity, on success the number of bytes read. A buffer that
    // is too small fails before anything is read, and size is left alone on failure.
    VlErrorCode Extract(void* context, void* buffer, u32* size) override
    {
        CFMap* map = static_cast<CFMap*>(context);
        u32 n = static_cast<u32>(map->GetSize() - 2);
        if (n > *size || !map->SeekTo(2) || !map->Read(static_cast<u8*>(buffer), &n))
            return VL_ERR_IO;
        *size = n;
        return 0;
    }
    // The old contents are not read: the file becomes the magic followed by the source's bytes. An
    // unreadable source is reported before the archive is written.
    VlErrorCode AddFile(const char* archivePath, const char*, const char* sourcePath) override
    {
        std::vector<u8> data;
        if (!zip_test::ReadFile(sourcePath, &data))
            return VL_ERR_NO_ENTRY;
        data.insert(data.begin(), {'F', 'K'});
        return zip_test::WriteFile(archivePath, data) ? 0 : VL_ERR_IO;
    }
    VlErrorCode AddMap(const char*, const char*, CFMap&) override { return VL_ERR_NOT_SUPPORTED; }
    // Both removals only answer and touch nothing, so whatever happens to the file afterwards is
    // the work of the set that called them.
    VlErrorCode DeleteByPath(const char*, const char*) override { return m_removal; }
    VlErrorCode DeleteInMap(CFMap&, const char*) override { return m_removal; }

private:
    VlErrorCode m_removal;
    bool m_listed = false;
};

TEST_F(NestedMemberOps, SingleStreamLevels)
{
    const std::vector<u8> stream = Text("FKthe stream's own bytes\n");
    const std::string fk = dir + "/x.fk";
    struct Case {
        const char* what;
        u32 slot;
        VlErrorCode removal;
        bool replace;
        VlErrorCode want;
        const char* after;  // the file's bytes after, null: removed
    } cases[] = {
        // The member is the whole file: removing it removes the file.
        {"removal that empties the file", PACKER_BIT_EXEC, VL_ERR_ARCHIVE_EMPTIED, false, 0, nullptr},
        // GZIP cannot remove but rewrites its one stream on adding.
        {"replacement in a gzip-like stream", PACKER_BIT_GZIP, VL_ERR_NOT_SUPPORTED, true, 0,
         "FKthe replacement text\n"},
        // Any other kind that cannot remove ends the replacement unchanged.
        {"replacement in a bzip2-like stream", PACKER_BIT_BZIP2, VL_ERR_NOT_SUPPORTED, true, VL_ERR_NOT_SUPPORTED,
         "FKthe stream's own bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(zip_test::WriteFile(fk, stream));
        // The mask asks for no kind, and the fake is then put into the slot under test by hand.
        u32 none = 0;
        CAllPackers set(&none, nullptr, nullptr);
        ASSERT_EQ(set.Install(c.slot, new FakeStream(c.removal)), 0u);
        CStr second;
        const CStr name((fk + "/m.bin").c_str());
        const VlErrorCode rc = c.replace ? set.ReplaceMember(name, second, CStr((src + "/new.txt").c_str()))
                                         : set.DeleteMember(name, second);
        EXPECT_EQ(rc, c.want);
        std::vector<u8> now;
        if (c.after == nullptr) {
            // DeleteByPath and DeleteInMap above leave the file alone, so its absence shows that
            // the set removed it on the "emptied" answer.
            EXPECT_FALSE(zip_test::ReadFile(fk, &now));
        } else {
            ASSERT_TRUE(zip_test::ReadFile(fk, &now));
            EXPECT_EQ(now, Text(c.after));
        }
        // SetUp's outer.zip is still in the directory, and it sorts before x.fk as in Names.
        std::vector<std::string> expected{"outer.zip"};
        if (c.after != nullptr)
            expected.push_back("x.fk");
        EXPECT_EQ(Names(dir), expected);
    }

    // Inside a ZIP archive, a level emptied by the removal leaves its parent.
    unlink(fk.c_str());
    // This time the stream is written to src, so that dir again holds nothing but outer.zip.
    ASSERT_TRUE(zip_test::WriteFile(src + "/x.fk", stream));
    ASSERT_EQ(
        system(("cd '" + src + "' && rm -f '" + outer + "' && zip -q '" + outer + "' x.fk readme.txt").c_str()),
        0);
    u32 zipOnly = 1u << PACKER_BIT_ZIP;
    CAllPackers set(&zipOnly, nullptr, nullptr);
    ASSERT_EQ(set.Install(PACKER_BIT_EXEC, new FakeStream(VL_ERR_ARCHIVE_EMPTIED)), 0u);
    CStr second;
    // m.bin is all that x.fk holds, so the whole x.fk entry must go from outer.zip while
    // readme.txt stays.
    EXPECT_EQ(set.DeleteMember(CStr((outer + "/x.fk/m.bin").c_str()), second), 0u);
    EXPECT_EQ(RunText("unzip -Z1 '" + outer + "'"), "readme.txt\n");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"outer.zip"});
}

}  // namespace
