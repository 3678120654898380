// Files, directories, environment and system information of the OS layer.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_file.h"
#include "vl_path.h"

namespace {

// Gives each test a new directory under /tmp and removes it with its contents afterwards. Put, Get
// and Mode use plain system calls, so what they prepare and observe does not depend on the OS
// layer under test.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/osfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string P(const char* name) const { return dir_ + "/" + name; }
    // An existing file is emptied but keeps its mode; 0644, reduced by the umask, applies only to
    // a file created here. A failing ASSERT leaves just this helper, and the calling test goes on.
    void Put(const std::string& path, const std::string& data) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
    }
    // An absent file gives "<missing>" and an empty one gives "", so a test can tell the two
    // apart. Any other failure to open also reads as "<missing>".
    std::string Get(const std::string& path) {
        std::string out;
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return "<missing>";
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
        close(fd);
        return out;
    }
    // lstat examines a link itself and not its target. The mask 07777 keeps the sticky and set-id
    // bits beside the permissions, and 0 also stands for a path that cannot be examined.
    static mode_t Mode(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::string dir_;
};

// Restores the process's umask when a test changed it.
struct UmaskGuard {
    // umask installs the new mask and returns the previous one, which the destructor puts back
    // even when an ASSERT leaves the test early.
    explicit UmaskGuard(mode_t m) : old(umask(m)) {}
    ~UmaskGuard() { umask(old); }
    mode_t old;
};

// End of file counts as readable; only a failing read, as on a write-only descriptor, gives false.
// A successful read moves the position by one byte, and the expected contents in the access table
// depend on that.
bool CanRead(int fd) {
    char c;
    return read(fd, &c, 1) >= 0;
}
// Leaves a 'W' at the current position, or at the end of the file when the descriptor appends.
bool CanWrite(int fd) {
    return write(fd, "W", 1) == 1;
}

// Tries each access code on a missing file and on one holding "hello". What the second file must
// contain afterwards follows from the row's flags, after one attempt to read and one to write.
TEST_F(Scratch, AccessCodesFollowTheTable) {
    struct Case {
        u32 access;
        int missingResult;  // answer for a file that does not exist
        bool emptied;       // an existing file loses its contents
        bool readable, writable;
    };
    // Codes 2, 4, 8, 9, 10 and 11 create a missing file, the others answer ENOENT. Codes 12 and
    // 0xFFFF have the same row as the reading code 1.
    const Case cases[] = {
        {1, ENOENT, false, true, false},  {6, ENOENT, false, true, false},
        {2, 0, true, false, true},        {11, 0, true, false, true},
        {3, ENOENT, false, true, true},   {5, ENOENT, false, true, true},
        {7, ENOENT, false, true, true},   {4, 0, true, true, true},
        {8, 0, true, true, true},         {9, 0, false, false, true},
        {10, 0, false, false, true},      {12, ENOENT, false, true, false},
        {0xFFFF, ENOENT, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("access " + std::to_string(c.access));
        const std::string missing = P(("missing" + std::to_string(c.access)).c_str());
        // A plausible handle goes in, so a failing open that leaves its output untouched is
        // noticed.
        OsFileHandle fd = 123;
        EXPECT_EQ(OsOpenFile(missing.c_str(), c.access, &fd), c.missingResult);
        if (c.missingResult == 0) {
            EXPECT_NE(fd, OS_INVALID_FILE);
            OsCloseFile(fd);
            EXPECT_EQ(Get(missing), "");
        } else {
            EXPECT_EQ(fd, OS_INVALID_FILE);
        }

        const std::string existing = P(("existing" + std::to_string(c.access)).c_str());
        Put(existing, "hello");
        ASSERT_EQ(OsOpenFile(existing.c_str(), c.access, &fd), 0);
        // The read has to come before the write. With access 3 it takes 'h' and leaves the
        // position at 1, so the 'W' turns "hello" into "hWllo". With access 4 the file is already
        // empty, the read gets nothing and only "W" remains.
        EXPECT_EQ(CanRead(fd), c.readable);
        EXPECT_EQ(CanWrite(fd), c.writable);
        OsCloseFile(fd);
        const std::string after = Get(existing);
        if (!c.writable) EXPECT_EQ(after, "hello");
        else if (c.emptied) EXPECT_EQ(after, "W");
        else if (c.readable) EXPECT_EQ(after, "hWllo");  // read one byte, then wrote
        else EXPECT_EQ(after, "helloW");                 // appended
    }
}

TEST_F(Scratch, AppendWritesAlwaysLandAtTheEnd) {
    const std::string f = P("log");
    Put(f, "abc");
    OsFileHandle fd;
    ASSERT_EQ(OsOpenFile(f.c_str(), 9, &fd), 0);
    // The seek succeeds, yet "de" still lands behind "abc", because an appending descriptor moves
    // to the end for each write.
    ASSERT_EQ(OsSeekFile(fd, 0, 0, 0), 0);
    ASSERT_EQ(OsWriteFile(fd, "de", 2, nullptr), 0);
    OsCloseFile(fd);
    EXPECT_EQ(Get(f), "abcde");
}

TEST_F(Scratch, PositionAtEndFlag) {
    const std::string f = P("f");
    Put(f, std::string(100, 'x'));
    OsFileHandle fd;
    // The flag is combined with access code 1. Without it the position would start at 0 instead of
    // 100, the size of the file.
    ASSERT_EQ(OsOpenFile(f.c_str(), 1 | OS_ACCESS_AT_END, &fd), 0);
    EXPECT_EQ(OsTellFile(fd), 100u);
    OsCloseFile(fd);
}

TEST_F(Scratch, BadArgumentsAnswer22AndLeaveNoHandle) {
    OsFileHandle fd = 7;
    EXPECT_EQ(OsOpenFile("", 1, &fd), 22);
    EXPECT_EQ(fd, OS_INVALID_FILE);
    // Each failing call leaves the invalid value behind, so the handle is set to 7 again;
    // otherwise the next check would pass even if its call wrote nothing.
    fd = 7;
    EXPECT_EQ(OsOpenFile(nullptr, 1, &fd), 22);
    EXPECT_EQ(fd, OS_INVALID_FILE);
    fd = 7;
    EXPECT_EQ(OsOpenFile(P("x").c_str(), 0, &fd), 22);
    EXPECT_EQ(fd, OS_INVALID_FILE);
    EXPECT_EQ(OsOpenFile(P("x").c_str(), 1, nullptr), 22);
    char buf[4];
    EXPECT_EQ(OsCloseFile(-1), 22);
    EXPECT_EQ(OsReadFile(-1, buf, 4, nullptr), 22);
    EXPECT_EQ(OsWriteFile(-1, buf, 4, nullptr), 22);
    EXPECT_EQ(OsSeekFile(-1, 0, 0, 0), 22);
    EXPECT_EQ(OsTruncateFile(-1, 0), 22);
    EXPECT_EQ(OsLockFileRange(-1, 0, 0), 22);
    // These functions return a position or a size instead of a code, so a bad handle or name shows
    // as OS_SIZE_UNKNOWN and not as 22.
    EXPECT_EQ(OsTellFile(-1), OS_SIZE_UNKNOWN);
    EXPECT_EQ(OsGetFileSize(-1), OS_SIZE_UNKNOWN);
    EXPECT_EQ(OsGetFileSizeByName(""), OS_SIZE_UNKNOWN);
    EXPECT_EQ(OsCopyFile("", "x"), 22);
    EXPECT_EQ(OsDeleteFile(""), 22);
    EXPECT_EQ(OsRenameFile("", "x", nullptr), 22);
}

TEST_F(Scratch, CreatedFilesGet0664WhateverTheUmask) {
    // Under 077 a plain open with mode 0664 would create the file as 0600, so the result shows
    // that the mode does not depend on the mask.
    UmaskGuard guard(077);
    const std::string made = P("made");
    OsFileHandle fd;
    ASSERT_EQ(OsOpenFile(made.c_str(), 2, &fd), 0);
    OsCloseFile(fd);
    EXPECT_EQ(Mode(made), 0664u);
    // The mask can be read through umask only by setting it, so 077 goes in again and the returned
    // value is what the open left behind.
    EXPECT_EQ(umask(077), 077u) << "the layer must never change the umask";
}

TEST_F(Scratch, ExistingFilesKeepTheirMode) {
    const std::string f = P("private");
    Put(f, "secret");
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    // Codes 2 and 4 empty the file, 9 appends and 3 opens it for reading and writing. None of them
    // may widen 0600 to the 0664 that new files get.
    for (u32 access : {2u, 4u, 9u, 3u}) {
        OsFileHandle fd;
        ASSERT_EQ(OsOpenFile(f.c_str(), access, &fd), 0);
        OsCloseFile(fd);
        EXPECT_EQ(Mode(f), 0600u) << "access " << access;
    }
}

TEST_F(Scratch, WritingOpensDoNotFollowSymlinks) {
    const std::string victim = P("victim");
    const std::string link = P("link");
    Put(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    for (u32 access : {2u, 3u, 4u, 9u}) {
        OsFileHandle fd = 5;
        // ELOOP is the answer of open for a link under O_NOFOLLOW. Codes 2 and 4 would empty the
        // target if the link were followed, which is why the victim's contents are checked after
        // the loop.
        EXPECT_EQ(OsOpenFile(link.c_str(), access, &fd), ELOOP) << "access " << access;
        EXPECT_EQ(fd, OS_INVALID_FILE);
    }
    EXPECT_EQ(Get(victim), "keep");
    // A dangling link is not a way to create a file elsewhere either.
    const std::string dangling = P("dangling");
    ASSERT_EQ(symlink(P("elsewhere").c_str(), dangling.c_str()), 0);
    OsFileHandle fd;
    EXPECT_NE(OsOpenFile(dangling.c_str(), 2, &fd), 0);
    EXPECT_EQ(Get(P("elsewhere")), "<missing>");
    // Reading through a link is allowed.
    ASSERT_EQ(OsOpenFile(link.c_str(), 1, &fd), 0);
    OsCloseFile(fd);
}

TEST_F(Scratch, FifoNeverBlocksAnOpen) {
    const std::string fifo = P("q");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    OsFileHandle fd;
    // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is set, so without that flag
    // the test would hang here.
    ASSERT_EQ(OsOpenFile(fifo.c_str(), 1, &fd), 0);
    u32 attr = 99;
    u64 size = 0;
    EXPECT_EQ(OsGetFileKind(fd, &attr, &size), 0);
    // Attribute 0 stands for something that exists but is no regular file, directory or block
    // device.
    EXPECT_EQ(attr, 0u);
    EXPECT_EQ(size, OS_SIZE_UNKNOWN);
    char buf[16];
    u32 got = 7;
    // No writer: the read ends at once instead of waiting for one.
    EXPECT_NE(OsReadFile(fd, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 0u);
    OsCloseFile(fd);
    EXPECT_EQ(OsGetFileSizeByName(fifo.c_str()), OS_SIZE_UNKNOWN);
    // Writing to a FIFO nobody reads fails instead of waiting for a reader.
    EXPECT_EQ(OsOpenFile(fifo.c_str(), 2, &fd), ENXIO);
}

TEST_F(Scratch, FileKindAndSizeByName) {
    const std::string f = P("f");
    Put(f, std::string(1234, 'a'));
    EXPECT_EQ(OsGetFileSizeByName(f.c_str()), 1234u);
    // A directory and a character device exist, but they answer like a missing name because only
    // regular files have a size here.
    EXPECT_EQ(OsGetFileSizeByName(dir_.c_str()), OS_SIZE_UNKNOWN);
    EXPECT_EQ(OsGetFileSizeByName("/dev/null"), OS_SIZE_UNKNOWN);
    EXPECT_EQ(OsGetFileSizeByName(P("none").c_str()), OS_SIZE_UNKNOWN);
    OsFileHandle fd;
    ASSERT_EQ(OsOpenFile(f.c_str(), 1, &fd), 0);
    u32 attr = 0;
    u64 size = 0;
    EXPECT_EQ(OsGetFileKind(fd, &attr, &size), 0);
    EXPECT_EQ(attr, OS_ATTR_NORMAL);
    EXPECT_EQ(size, 1234u);
    // Both outputs are optional, so a caller can ask for one of them or for none.
    EXPECT_EQ(OsGetFileKind(fd, nullptr, nullptr), 0);
    OsCloseFile(fd);
    EXPECT_EQ(OsGetFileKind(-1, &attr, &size), 22);
}

// Zero is a valid descriptor. A handle check written as fd <= 0 would pass the other tests and
// fail here.
TEST_F(Scratch, DescriptorZeroIsARealFile) {
    const std::string f = P("stdin");
    Put(f, std::string(321, 'z'));
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    int fd = open(f.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 0), 0);
    close(fd);
    const u64 size = OsGetFileSize(0);
    u32 attr = 0;
    const int kind = OsGetFileKind(0, &attr, nullptr);
    // The results are only stored until standard input is back in place, so the rest of the
    // process finds descriptor 0 as it was.
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(size, 321u);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(attr, OS_ATTR_NORMAL);
}

TEST_F(Scratch, ShortReadsAnswer201WithTheCount) {
    const std::string f = P("f100");
    Put(f, std::string(100, 'r'));
    OsFileHandle fd;
    ASSERT_EQ(OsOpenFile(f.c_str(), 1, &fd), 0);
    std::vector<char> buf(512);
    u32 got = 0;
    // 201 means that fewer bytes came than were asked for: first 100 of 512, then 0 of 512 at the
    // end of the file. The later read of 90 bytes from offset 10 ends exactly at byte 100 and
    // answers 0.
    EXPECT_EQ(OsReadFile(fd, buf.data(), 512, &got), 201);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(OsReadFile(fd, buf.data(), 512, &got), 201);
    EXPECT_EQ(got, 0u);
    // A length of zero is a bad argument and not an empty success.
    EXPECT_EQ(OsReadFile(fd, buf.data(), 0, &got), 22);
    EXPECT_EQ(OsReadFile(fd, nullptr, 5, &got), 22);
    ASSERT_EQ(OsSeekFile(fd, 10, 0, 0), 0);
    EXPECT_EQ(OsReadFile(fd, buf.data(), 90, nullptr), 0);
    OsCloseFile(fd);
}

TEST_F(Scratch, WriteFailureIsTheSystemError) {
    OsFileHandle fd;
    // /dev/full can be opened like a file but fails each write with ENOSPC, which gives a full
    // disk without filling one.
    ASSERT_EQ(OsOpenFile("/dev/full", 3, &fd), 0);
    u32 put = 9;
    EXPECT_EQ(OsWriteFile(fd, "abc", 3, &put), ENOSPC);
    EXPECT_EQ(put, 0u);
    OsCloseFile(fd);
}

TEST_F(Scratch, SeekCarriesTheWhole64BitOffset) {
    const std::string f = P("big");
    OsFileHandle fd;
    ASSERT_EQ(OsOpenFile(f.c_str(), 4, &fd), 0);
    // The offset comes as a low half of 16 and a high half of 1, which makes 4294967312. The last
    // argument selects the origin: 0 is the start of the file and 1 the current position.
    ASSERT_EQ(OsSeekFile(fd, 16, 1, 0), 0);  // 4 GiB + 16
    EXPECT_EQ(OsTellFile(fd), (1ull << 32) + 16);
    ASSERT_EQ(OsWriteFile(fd, "x", 1, nullptr), 0);
    // One byte written at 4294967312 makes the size 4294967313. The gap before it was never
    // written, so file systems with sparse files store almost nothing.
    EXPECT_EQ(OsGetFileSize(fd), (1ull << 32) + 17);
    // A negative move relative to the current position.
    const u64 back = static_cast<u64>(-17ll);
    // As a u64, -17 is 0xFFFFFFFFFFFFFFEF, so both halves have to be joined before the sign is
    // right. From 4294967313 the move leads back to exactly 4 GiB.
    ASSERT_EQ(OsSeekFile(fd, static_cast<u32>(back), static_cast<u32>(back >> 32), 1), 0);
    EXPECT_EQ(OsTellFile(fd), 1ull << 32);
    EXPECT_EQ(OsSeekFile(fd, 0, 0, 3), 22);
    OsCloseFile(fd);
    EXPECT_EQ(OsGetFileSizeByName(f.c_str()), (1ull << 32) + 17);
}

TEST_F(Scratch, SizeKeepsThePosition) {
    const std::string f = P("f");
    Put(f, std::string(50, 'p'));
    OsFileHandle fd;
    ASSERT_EQ(OsOpenFile(f.c_str(), 1, &fd), 0);
    ASSERT_EQ(OsSeekFile(fd, 7, 0, 0), 0);
    // Finding the size by seeking to the end would leave the position at 50 unless it was put
    // back.
    EXPECT_EQ(OsGetFileSize(fd), 50u);
    EXPECT_EQ(OsTellFile(fd), 7u);
    OsCloseFile(fd);
}

TEST_F(Scratch, TruncateCutsAndReportsItsFailure) {
    const std::string f = P("t");
    Put(f, "0123456789");
    OsFileHandle fd;
    ASSERT_EQ(OsOpenFile(f.c_str(), 3, &fd), 0);
    EXPECT_EQ(OsTruncateFile(fd, 4), 0);
    // The position follows the cut to the new end of the file.
    EXPECT_EQ(OsTellFile(fd), 4u);
    ASSERT_EQ(OsSeekFile(fd, 2, 0, 0), 0);
    // The first cut left "0123"; with the position at 2 this one leaves "01".
    EXPECT_EQ(OsTruncateFile(fd, OS_SIZE_UNKNOWN), 0);  // at the current position
    EXPECT_EQ(OsTellFile(fd), 2u);
    OsCloseFile(fd);
    EXPECT_EQ(Get(f), "01");

    // A descriptor that cannot be cut must not report success.
    Put(f, "0123456789");
    ASSERT_EQ(OsOpenFile(f.c_str(), 1, &fd), 0);
    // The descriptor was opened for reading only, so the system refuses to cut the file and the
    // contents have to survive.
    EXPECT_NE(OsTruncateFile(fd, 3), 0);
    OsCloseFile(fd);
    EXPECT_EQ(Get(f), "0123456789");
    // A failing seek to the offset is the answer.
    ASSERT_EQ(OsOpenFile(f.c_str(), 3, &fd), 0);
    // As a signed 64-bit offset this value is negative, and lseek refuses it with EINVAL.
    EXPECT_EQ(OsTruncateFile(fd, 0x8000000000000000ull), EINVAL);
    OsCloseFile(fd);
}

TEST_F(Scratch, RangeLockIsSeenByAnotherProcess) {
    const std::string f = P("lock");
    Put(f, std::string(100, 'l'));
    OsFileHandle fd;
    ASSERT_EQ(OsOpenFile(f.c_str(), 3, &fd), 0);
    ASSERT_EQ(OsLockFileRange(fd, 10, 20), 0);
    // A process does not conflict with its own fcntl record locks, so the check needs a child with
    // a descriptor of its own.
    pid_t child = fork();
    if (child == 0) {
        int cfd = open(f.c_str(), O_RDWR);
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 15;
        fl.l_len = 1;
        // Offset 10 and length 20 lock bytes 10 to 29, so byte 15 is refused and byte 40 is free.
        // F_SETLK fails at once instead of waiting for the lock.
        const bool blocked = fcntl(cfd, F_SETLK, &fl) == -1;
        fl.l_start = 40;
        const bool freeBeyond = fcntl(cfd, F_SETLK, &fl) == 0;
        // _exit skips the exit handlers and buffers copied from the parent, and its code carries
        // both answers back.
        _exit(blocked && freeBeyond ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(OsUnlockFileRange(fd, 10, 20), 0);
    EXPECT_EQ(OsLockFileRange(fd, 0, 0), 0);  // the whole file
    EXPECT_EQ(OsUnlockFileRange(fd, 0, 0), 0);
    OsCloseFile(fd);
}

TEST_F(Scratch, DuplicateSharesThePosition) {
    const std::string f = P("d");
    Put(f, "abcdef");
    OsFileHandle fd, dupfd;
    ASSERT_EQ(OsOpenFile(f.c_str(), 1, &fd), 0);
    ASSERT_EQ(OsDuplicateFile(fd, &dupfd), 0);
    EXPECT_NE(dupfd, fd);
    // Both descriptors refer to one open file, so a seek through the first also moves the second.
    ASSERT_EQ(OsSeekFile(fd, 4, 0, 0), 0);
    EXPECT_EQ(OsTellFile(dupfd), 4u);
    // Close-on-exec belongs to the single descriptor and a plain dup clears it, so the duplicate
    // needs the flag set again.
    EXPECT_EQ(fcntl(dupfd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    OsCloseFile(dupfd);
    OsCloseFile(fd);
    EXPECT_EQ(OsDuplicateFile(-1, &dupfd), 22);
}

TEST_F(Scratch, DescriptorsAreCloseOnExec) {
    const std::string f = P("c");
    OsFileHandle fd;
    ASSERT_EQ(OsOpenFile(f.c_str(), 4, &fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // An ordinary file is blocking again after the open.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    OsCloseFile(fd);
    ASSERT_EQ(OsOpenFile(f.c_str(), 1, &fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    OsCloseFile(fd);
}

TEST_F(Scratch, ReadFileStart) {
    u8 buf[512];
    const std::string f = P("boot");
    Put(f, std::string(600, 'b'));
    EXPECT_EQ(OsReadFileStart(f.c_str(), buf), 0);
    EXPECT_EQ(buf[511], 'b');
    Put(f, std::string(100, 's'));
    // 100 bytes cannot fill the 512 byte buffer, so the answer is 201 as for other short reads.
    EXPECT_EQ(OsReadBootSector(f.c_str(), buf), 201);
    EXPECT_EQ(OsReadFileStart(P("none").c_str(), buf), ENOENT);
}

TEST_F(Scratch, CopyFile) {
    std::string data(200000, '\0');
    // The second term raises each byte by one from one 512 byte block to the next, so a block that
    // is repeated or swapped with its neighbour shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
    const std::string src = P("src"), dst = P("dst");
    Put(src, data);
    Put(dst, std::string(300000, 'o'));  // longer target: emptied first
    EXPECT_EQ(OsCopyFile(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(Get(dst), data);

    const std::string empty = P("empty"), emptyCopy = P("emptyCopy");
    Put(empty, "");
    EXPECT_EQ(OsCopyFile(empty.c_str(), emptyCopy.c_str()), 0);
    EXPECT_EQ(Get(emptyCopy), "");

    EXPECT_EQ(OsCopyFile(P("none").c_str(), P("never").c_str()), ENOENT);
    // A failed copy must not leave an empty target behind, so the source has to be opened before
    // the target is created.
    EXPECT_EQ(Get(P("never")), "<missing>");

    // The target is never reached through a link.
    const std::string victim = P("victim"), link = P("link");
    Put(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_EQ(OsCopyFile(src.c_str(), link.c_str()), ELOOP);
    EXPECT_EQ(Get(victim), "keep");
}

TEST_F(Scratch, RenameAndDelete) {
    const std::string a = P("a"), b = P("b");
    Put(a, "1");
    bool done = false;
    EXPECT_EQ(OsRenameFile(a.c_str(), b.c_str(), &done), 0);
    EXPECT_TRUE(done);
    EXPECT_EQ(OsRenameFile(a.c_str(), b.c_str(), &done), ENOENT);
    // The flag is cleared on failure, so the true of the previous call does not survive.
    EXPECT_FALSE(done);
    EXPECT_EQ(OsDeleteFile(b.c_str()), 0);
    EXPECT_EQ(OsDeleteFile(b.c_str()), ENOENT);

    const std::string d = P("d");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    Put(d + "/x", "x");
    // OsDeleteFile also takes directories, so the reason for the refusal is the file inside and
    // not the kind of the path.
    EXPECT_EQ(OsDeleteFile(d.c_str()), ENOTEMPTY);
    EXPECT_EQ(OsRemoveDirectory(d.c_str()), ENOTEMPTY);
    ASSERT_EQ(unlink((d + "/x").c_str()), 0);
    EXPECT_EQ(OsDeleteFile(d.c_str()), 0);  // an empty directory goes too
    EXPECT_FALSE(OsPathExists(d.c_str(), false));
}

// A block device node of this machine, or empty when there is none.
std::string FindBlockDevice() {
    const char* candidates[] = {"/dev/loop0", "/dev/sda", "/dev/vda", "/dev/nvme0n1", "/dev/xvda"};
    for (const char* c : candidates) {
        struct stat st;
        // lstat with S_ISBLK passes over links and other kinds of node. When no name fits, the
        // caller skips its block device checks.
        if (lstat(c, &st) == 0 && S_ISBLK(st.st_mode)) return c;
    }
    return "";
}

TEST_F(Scratch, AttributesComeFromThePathItself) {
    const std::string f = P("f"), d = P("d"), l = P("l"), q = P("q");
    Put(f, "x");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(symlink(f.c_str(), l.c_str()), 0);
    ASSERT_EQ(mkfifo(q.c_str(), 0644), 0);
    struct Case {
        std::string path;
        int result;
        u32 attr;
        bool asFile, asDir;
    };
    const Case cases[] = {
        {f, 0, OS_ATTR_NORMAL, true, false},     {d, 0, OS_ATTR_DIRECTORY, false, true},
        {l, 0, 0, false, false},                 {q, 0, 0, false, false},
        {"/dev/null", 0, 0, false, false},       {P("none"), ENOENT, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The row for a missing path expects 0, so a failing call has to overwrite the 77 as well.
        u32 attr = 77;
        EXPECT_EQ(OsGetPathAttributes(c.path.c_str(), &attr), c.result);
        EXPECT_EQ(attr, c.attr);
        // The link leads to a regular file, yet it counts neither as file nor as directory,
        // because it is not followed.
        EXPECT_EQ(OsPathExists(c.path.c_str(), true), c.asFile);
        EXPECT_EQ(OsPathExists(c.path.c_str(), false), c.asDir);
    }
    EXPECT_FALSE(OsPathExists(nullptr, true));
    EXPECT_FALSE(OsPathExists("", false));
    u32 attr;
    EXPECT_EQ(OsGetPathAttributes(f.c_str(), nullptr), 22);
    EXPECT_EQ(OsGetPathAttributes("", &attr), 22);

    const std::string blk = FindBlockDevice();
    if (!blk.empty()) {
        EXPECT_EQ(OsGetPathAttributes(blk.c_str(), &attr), 0);
        EXPECT_EQ(attr, OS_ATTR_BLOCK_DEVICE);
        // A block device counts as a file here, while the character device /dev/null in the table
        // does not.
        EXPECT_TRUE(OsPathExists(blk.c_str(), true));
    }
}

TEST_F(Scratch, MakeDirectorySetsItsModeOnlyOnWhatItMade) {
    UmaskGuard guard(022);
    const std::string d = P("d"), sticky = P("sticky"), own = P("own");
    EXPECT_EQ(OsMakeDirectory(d.c_str()), 0);
    // Under the mask 022 a plain mkdir with 0777 would give 0755, so the mode has to be
    // independent of the mask.
    EXPECT_EQ(Mode(d), 0777u);
    EXPECT_EQ(OsMakeDirectory(sticky.c_str(), 01777), 0);
    EXPECT_EQ(Mode(sticky), 01777u);
    EXPECT_EQ(MakeDirectoryByName(P("byname").c_str()), 0);
    EXPECT_EQ(Mode(P("byname")), 0777u);

    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    // EEXIST must leave the directory alone. Setting the mode in spite of the failure would open a
    // private 0700 directory to others.
    EXPECT_EQ(OsMakeDirectory(own.c_str(), 0755), EEXIST);
    EXPECT_EQ(Mode(own), 0700u);
    EXPECT_EQ(OsMakeDirectory(P("none/sub").c_str()), ENOENT);
    EXPECT_EQ(OsMakeDirectory(""), 22);
    EXPECT_EQ(umask(022), 022u);
}

TEST_F(Scratch, FullPathAndWorkingDirectory) {
    const std::string d = P("d");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    Put(d + "/f", "x");
    ASSERT_EQ(symlink(d.c_str(), P("l").c_str()), 0);
    // /tmp may itself be a link, so the expected paths are built from the resolved form of the
    // directory.
    char* real = realpath(dir_.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string base = real;
    free(real);
    CStr full;
    // The link "l" leads to "d", whose parent is the scratch directory, so "l/.." ends there and
    // the rest of the path resolves to "d/f".
    EXPECT_EQ(OsGetFullPath((dir_ + "/l/../d/./f").c_str(), full), 0);
    EXPECT_EQ(std::string(full.GetText()), base + "/d/f");
    EXPECT_EQ(OsGetFullPath(P("none").c_str(), full), ENOENT);

    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    ASSERT_EQ(chdir(d.c_str()), 0);
    CStr wd;
    EXPECT_EQ(OsGetWorkingDirectory(wd), 0);
    EXPECT_EQ(GetWorkingDirectory(wd), 0);
    EXPECT_EQ(std::string(wd.GetText()), base + "/d");
    // The working directory belongs to the whole process, and TearDown is about to remove this
    // one.
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);

    CStr root;
    EXPECT_EQ(OsGetPathRoot(CStr("/usr/local/bin"), root), 0);
    EXPECT_EQ(std::string(root.GetText()), "/usr/local");
}

// Sets or clears one environment variable for the life of the object.
struct EnvGuard {
    // A null value clears the variable. The old text is copied, because the pointer from getenv
    // may not outlive the next setenv, and had keeps an unset variable apart from an empty one.
    EnvGuard(const char* n, const char* value) : name(n) {
        const char* old = getenv(n);
        had = old != nullptr;
        if (had) saved = old;
        if (value) setenv(n, value, 1);
        else unsetenv(n);
    }
    ~EnvGuard() {
        if (had) setenv(name, saved.c_str(), 1);
        else unsetenv(name);
    }
    // Only the pointer is kept, so the name has to outlive the guard; the tests pass string
    // literals.
    const char* name;
    bool had = false;
    std::string saved;
};

TEST(OsEnvironment, ValuesAndDefaults) {
    struct Case {
        const char* name;
        const char* value;  // null: unset
        const char* expected;
    };
    // An empty variable counts as unset. VELTO4TMPDIR then falls back to /tmp, while VELTO4DIR and
    // the invented test name fall back to /var/lib/velto4.
    const Case cases[] = {
        {"VELTO4DIR", "", "/var/lib/velto4"},
        {"VELTO4DIR", nullptr, "/var/lib/velto4"},
        {"VELTO4DIR", "/opt/v", "/opt/v"},
        {"VELTO4TMPDIR", nullptr, "/tmp"},
        {"VELTO4TMPDIR", "", "/tmp"},
        {"VELTO4TMPDIR", "/var/tmp", "/var/tmp"},
        {"VL_TEST_SOMETHING_UNSET", nullptr, "/var/lib/velto4"},
        {"VL_TEST_SOMETHING_SET", "v", "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "<unset>"));
        EnvGuard env(c.name, c.value);
        CStr out("old");
        EXPECT_EQ(OsGetEnv(c.name, out), 0);
        EXPECT_EQ(std::string(out.GetText()), c.expected);
        CStr viaPath;
        EXPECT_EQ(GetEnvironment(viaPath, c.name), 0);
        EXPECT_EQ(std::string(viaPath.GetText()), c.expected);
        EXPECT_EQ(SetFromEnvironment(viaPath, c.name), 0);
    }
    CStr out;
    EXPECT_EQ(OsGetEnv("", out), 22);
    EXPECT_EQ(OsGetEnv(nullptr, out), 22);
    EXPECT_EQ(SetFromEnvironment(out, ""), 22);
    {
        EnvGuard env("VELTO4DIR", "/srv/velto");
        EXPECT_EQ(OsGetProgramPath(nullptr, out), 0);
        EXPECT_EQ(std::string(out.GetText()), "/srv/velto");
    }
}

TEST(OsIdentity, UserProcessAndSystem) {
    CStr user;
    EXPECT_EQ(OsGetUserName(user), 0);
    // The expected name belongs to the effective user and not the real one, and it is empty when
    // the user database has no entry for the id.
    struct passwd* pw = getpwuid(geteuid());
    EXPECT_EQ(std::string(user.GetText()), pw ? pw->pw_name : "");
    CStr viaPath;
    EXPECT_EQ(GetUserNameBuffer(viaPath), 0);
    EXPECT_EQ(std::string(viaPath.GetText()), std::string(user.GetText()));

    EXPECT_EQ(OsGetProcessId(), static_cast<u32>(getpid()));
    EXPECT_EQ(OsIsSuperUser(), geteuid() == 0);

    u32 platform = 0, page = 0, gran = 0;
    EXPECT_EQ(OsGetSystemInfo(&platform, &page, &gran), 0);
    EXPECT_EQ(OsGetSystemInfo(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(platform, 9u);
    EXPECT_EQ(page, static_cast<u32>(sysconf(_SC_PAGESIZE)));
    // The granularity is 32 pages, which makes 131072 bytes with pages of 4096.
    EXPECT_EQ(gran, page * 32);
    EXPECT_EQ(OsGetPageSize(), page);
    EXPECT_EQ(OsGetMapGranularity(), page * 32);
    EXPECT_FALSE(OsHasGlobalNamespace());
    EXPECT_TRUE(OsCheckReadable(nullptr, 10));

    const u32 t1 = OsGetTicks();
    struct timespec ts = {0, 30 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    const u32 t2 = OsGetTicks();
    // Only a difference is asked for, because a 32-bit counter can wrap between the readings and
    // the later value can be the smaller one.
    EXPECT_NE(t1, t2) << "ticks advance";
}

TEST(OsTexts, NamesErrorsAndConversions) {
    CStr out;
    EXPECT_EQ(OsFormatError(5, out), 0);
    EXPECT_EQ(std::string(out.GetText()), "OS error 5");
    // The largest u32 has to be printed as unsigned; a signed format would give -1.
    EXPECT_EQ(OsFormatError(4294967295u, out), 0);
    EXPECT_EQ(std::string(out.GetText()), "OS error 4294967295");
    EXPECT_EQ(OsCopyPathName("a/b c", out), 0);
    EXPECT_EQ(std::string(out.GetText()), "a/b c");
    CStr name("Member.TXT");
    // 38 is ENOSYS on Linux. Both name conversions give this answer and leave the text as it was.
    EXPECT_EQ(OsArchiveNameToNative(name), 38);
    EXPECT_EQ(OsNativeNameToArchive(name), 38);
    EXPECT_EQ(std::string(name.GetText()), "Member.TXT");
    char buf[4];
    EXPECT_EQ(OsReadRemoteMemory(1, buf, buf, 4), 38);

    wchar_t wide[8];
    // The size counts array elements and not bytes: with a wchar_t of four bytes, "abc" and its
    // terminator take 16 bytes and still fit.
    EXPECT_EQ(OsNarrowToWide("abc", 8, wide), 0);
    EXPECT_EQ(std::wstring(wide), L"abc");
    char narrow[8];
    EXPECT_EQ(OsWideToNarrow(wide, 8, narrow), 0);
    EXPECT_STREQ(narrow, "abc");
    EXPECT_EQ(OsNarrowToWide("abcdefgh", 4, wide), 22);   // does not fit
}

TEST(OsTexts, DateAndTimeOfTheLocalClock) {
    // Compare with the C library's own formatting of the same minute; retry
    // once if the minute turned over between the two readings.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CStr date, clock;
        EXPECT_EQ(OsGetDateText(date), 0);
        EXPECT_EQ(OsGetTimeText(clock), 0);
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        time_t secs = now.tv_sec;
        struct tm tm;
        localtime_r(&secs, &tm);
        char d[16], t[16];
        strftime(d, sizeof d, "%d/%m/%y", &tm);
        strftime(t, sizeof t, "%H:%M", &tm);
        // A difference in the first round may come from a change of minute, so it leads to another
        // reading; in the second round it is a failure.
        if (std::string(clock.GetText()) != t && attempt == 0) continue;
        EXPECT_EQ(std::string(date.GetText()), d);
        EXPECT_EQ(std::string(clock.GetText()), t);
        break;
    }
}

TEST_F(Scratch, AnonymousTemporaryFile) {
    // Sends the temporary file into the scratch directory, where the listing at the end would show
    // a name left behind.
    EnvGuard env("VELTO4TMPDIR", dir_.c_str());
    OsFileHandle fd;
    // Other access codes refuse a null name with 22; an anonymous file has none to give.
    ASSERT_EQ(OsOpenFile(nullptr, OS_ACCESS_ANON_TEMP, &fd), 0);
    ASSERT_EQ(OsWriteFile(fd, "temp", 4, nullptr), 0);
    ASSERT_EQ(OsSeekFile(fd, 0, 0, 0), 0);
    char buf[4];
    EXPECT_EQ(OsReadFile(fd, buf, 4, nullptr), 0);
    EXPECT_EQ(std::string(buf, 4), "temp");
    OsCloseFile(fd);
    OsFindHandle h;
    OsFindData data;
    ASSERT_EQ(OsFindFirst(dir_.c_str(), "*", &h, &data), 0);
    // OsFindFirst has already delivered one entry, so the count starts at 1.
    int entries = 1;
    while (OsFindNext(h, &data) == 0) ++entries;
    OsFindClose(h);
    EXPECT_EQ(entries, 2) << "only . and .. remain";
}

}  // namespace
