// Engine log writer: the level table, the exact line, the message cleaning
// that keeps one message on one line, the hex field, the files' mode and
// the refusal of planted links and special files, and appends by several
// writers of one process that never overwrite each other.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/ipc_fixture.h"
#include "vl_errors.h"
#include "vl_globals.h"
#include "vl_log.h"

using namespace velto_test;

namespace {

// Stands in for the values that change from run to run, so that whole lines can be compared. It
// leaves the field behind the "0" of kPrefix alone, so that column shows what the writer itself
// put there.
void FixedFields(LogLineFields& f)
{
    f.date = "05/03/26";
    f.time = "09:07";
    f.user = "mail";
    f.processId = "4242";
}

// Binary mode keeps the CR LF line ends as they are. A file that cannot be opened gives "", so a
// comparison with a non-empty text also proves that the file exists.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Must agree with FixedFields. It is an array and not a pointer, so sizeof counts the final NUL:
// 28 bytes for 27 characters, which the tests below use as the length of the prefix.
const char kPrefix[] = "05/03/26\t09:07\t0\tmail\t4242\t";

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty path means that the scratch directory could not be made; going on would point
        // the engine at no directory at all.
        ASSERT_FALSE(dir_.path().empty());
        // The log directory follows $VELTO4DIR; no "400.vps" there, so the
        // lock event is private to this process.
        setenv("VELTO4DIR", dir_.path().c_str(), 1);
        ASSERT_EQ(OsLayerAttach(1), 1u);
        // Comes after the setenv and the OS layer: GetLogDir is checked next and has to answer
        // with the scratch directory, or the tests would read other files than the ones written.
        ASSERT_EQ(EngineAttach(1, dir_.path().c_str(), dir_.path().c_str()), 1u);
        ASSERT_EQ(std::string(GetLogDir()), dir_.path());
    }
    // Undoes SetUp in reverse order. gtest runs it even when an ASSERT ended SetUp early.
    void TearDown() override
    {
        EngineAttach(0, nullptr, nullptr);
        OsLayerAttach(0);
        unsetenv("VELTO4DIR");
    }
    std::string LevelFile(const char* name) { return dir_ / (std::string(name) + ".log"); }

    // As a member it is made before SetUp and destroyed only after TearDown has detached the
    // engine that logs into it.
    ScratchDir dir_;
};

TEST_F(LoggerTest, LevelsOutsideTheTableAndTheDroppedLevel)
{
    Logger log;
    EXPECT_NE(log.GetLockHandle(), 0u);
    EXPECT_EQ(log.GetLockName(), "lg671614.mut");
    // 8 and -1 lie just outside the table's range 0 to 7, one on each side.
    EXPECT_EQ(log.Write(8, "x", nullptr, 0), 22);
    EXPECT_EQ(log.Write(-1, "x", nullptr, 0), 22);
    EXPECT_TRUE(log.IsDropped(7));
    EXPECT_FALSE(log.IsDropped(6));
    // Dropping is a success for the caller: the answer is 0, and only the absent file tells it
    // from a real write.
    EXPECT_EQ(log.Write(7, "x", nullptr, 0), 0);
    EXPECT_NE(access(LevelFile("Debug").c_str(), F_OK), 0) << "level 7 must write nothing";

    const char* const names[] = {"Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug"};
    // The position in the table is the level number, and the name is also the file's name, so a
    // changed order would send messages to the wrong file.
    for (int level = 0; level < 8; ++level)
        EXPECT_STREQ(Logger::LevelName[level], names[level]);
    log.SetFieldSource(FixedFields);
    // Each file is compared as a whole after one write, so a line that an earlier level had put
    // into it by mistake would fail the comparison too.
    for (int level = 0; level < 7; ++level) {
        ASSERT_EQ(log.Write(level, "x", nullptr, 0), 0) << level;
        EXPECT_EQ(Slurp(LevelFile(names[level])), std::string(kPrefix) + "x\r\n") << names[level];
    }
}

TEST_F(LoggerTest, TheExactLineOfLevelThree)
{
    // The expected lines are spelled out here instead of built from kPrefix, so a wrong prefix
    // constant cannot hide a changed layout.
    Logger log;
    log.SetFieldSource(FixedFields);
    ASSERT_EQ(log.Write(3, "x", nullptr, 0), 0);
    EXPECT_EQ(Slurp(LevelFile("Error")), "05/03/26\t09:07\t0\tmail\t4242\tx\r\n");
    // The next line is appended, the first stays.
    const u8 data[] = {0x01, 0xAB, 0xFF};
    // Three bytes become six lower-case digits behind one more tab; the 0x01 keeps its leading
    // zero.
    ASSERT_EQ(log.Write(3, "y", data, 3), 0);
    EXPECT_EQ(Slurp(LevelFile("Error")),
              "05/03/26\t09:07\t0\tmail\t4242\tx\r\n05/03/26\t09:07\t0\tmail\t4242\ty\t01abff\r\n");
}

TEST_F(LoggerTest, MessagesStayOnOneLine)
{
    // Both sides are std::string because one message holds a NUL in its middle, where a C string
    // would end.
    struct Row {
        std::string message;
        std::string field;
    };
    // Trailing LFs go first, then trailing CRs, once each; what is left of the control bytes is
    // escaped. So "x\r\n\r\n" loses its last LF, then the last CR, and the remaining CR LF turns
    // into "\x0d\x0a". In "\n\r" no LF stands at the end, so only the CR is cut. Bytes from 0x80
    // up and the backslash itself pass unchanged.
    const Row rows[] = {
        {"disk full\r\n", "disk full"},
        {"disk full\n\n\n", "disk full"},
        {"disk full\r\r", "disk full"},
        // LFs are cut before CRs: the CR LF in front of the last CR stays and
        // is escaped.
        {"x\r\n\r\n", "x\\x0d\\x0a"},
        {"a\nb", "a\\x0ab"},
        {"forged\r\n05/03/26\t09:07\t0\troot\t1\tok", "forged\\x0d\\x0a05/03/26\\x0909:07\\x090\\x09root\\x091\\x09ok"},
        {std::string("nul\0in", 6), "nul\\x00in"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"caf\xc3\xa9 \\x0a", "caf\xc3\xa9 \\x0a"},
        {"", ""},
        {"\n\r", "\\x0a"},
    };
    for (const Row& r : rows) {
        CStr line;
        LogLineFields f;
        FixedFields(f);
        CStr message;
        // Assigning the std::string carries the length along, so the row with the NUL arrives with
        // all six bytes.
        message.Std() = r.message;
        ComposeLogLine(line, f, message, nullptr, 0);
        EXPECT_EQ(line.Std(), std::string(kPrefix) + r.field + "\r\n") << r.message;
    }
}

TEST_F(LoggerTest, TheHexField)
{
    // nullData is kept apart from an empty vector, whose data() may or may not be null.
    struct Row {
        std::vector<u8> data;
        bool nullData;
        u32 length;
        std::string tail;
    };
    const Row rows[] = {
        {{0x01, 0xAB, 0xFF}, false, 3, "\t01abff"},
        {{0x00}, false, 1, "\t00"},
        {{0x01, 0x02}, false, 0, ""},  // data without a length: no field
        {{}, true, 5, ""},             // a length without data: no field
    };
    for (const Row& r : rows) {
        CStr line;
        LogLineFields f;
        FixedFields(f);
        ComposeLogLine(line, f, "m", r.nullData ? nullptr : r.data.data(), r.length);
        EXPECT_EQ(line.Std(), std::string(kPrefix) + "m" + r.tail + "\r\n") << r.length;
    }
    CStr s("n=");
    AppendNumber(s, 0);
    s += ",";
    // This is 2 to the power of 32, one more than a u32 holds; cut to 32 bits it would print as 0.
    AppendNumber(s, 4294967296ull);
    s += ",";
    const u8 bytes[] = {0x00, 0x7F, 0x80, 0x0A};
    // The bytes test both ends of the signed range: 0x80 must give "80" without sign extension.
    // The null call after it must add nothing although its length is 3.
    AppendHexDump(s, bytes, 4);
    AppendHexDump(s, nullptr, 3);
    EXPECT_EQ(s, "n=0,4294967296,007f800a");
}

TEST_F(LoggerTest, FilesAreCreated0644WhateverTheUmask)
{
    // Mask 0 would reveal a file created with wider rights than 0644; mask 077 would cut a plain
    // creation with 0644 down to 0600, so the writer has to see to the mode itself.
    for (mode_t mask : {static_cast<mode_t>(0), static_cast<mode_t>(077)}) {
        // Without this the second pass would find the file of the first and create nothing.
        unlink(LevelFile("Info").c_str());
        const mode_t old = umask(mask);
        {
            Logger log;
            EXPECT_EQ(log.Write(6, "m", nullptr, 0), 0);
        }
        // The umask belongs to the whole process, so it is put back before an ASSERT can leave the
        // test.
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(LevelFile("Info").c_str(), &st), 0);
        // 07777 drops the file type from st_mode but keeps the set-id and sticky bits in the
        // comparison.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "umask " << mask;
    }
    // An existing file keeps its own mode and its content.
    WriteFile(LevelFile("Notice"), "old\r\n", 0600);
    {
        Logger log;
        log.SetFieldSource(FixedFields);
        EXPECT_EQ(log.Write(5, "new", nullptr, 0), 0);
    }
    struct stat st;
    ASSERT_EQ(stat(LevelFile("Notice").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Slurp(LevelFile("Notice")), std::string("old\r\n") + kPrefix + "new\r\n");
}

TEST_F(LoggerTest, PlantedLinksAndSpecialFilesAreRefusedAndNotReopened)
{
    const std::string target = dir_ / "target";
    WriteFile(target, "keep", 0644);
    ASSERT_EQ(symlink(target.c_str(), LevelFile("Error").c_str()), 0);
    ASSERT_EQ(symlink((dir_ / "nowhere").c_str(), LevelFile("Alert").c_str()), 0);
    ASSERT_EQ(mkfifo(LevelFile("Warning").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(LevelFile("Critical").c_str(), 0755), 0);
    // Each kind of planted object sits on a level of its own, because a level that failed once is
    // not opened again by the same Logger.
    Logger log;
    EXPECT_EQ(log.Write(3, "x", nullptr, 0), ELOOP);
    EXPECT_EQ(log.Write(1, "x", nullptr, 0), ELOOP) << "a dangling link is not created through";
    // A FIFO must not block: without a reader it cannot be opened, with
    // one it is no regular file.
    EXPECT_EQ(log.Write(4, "x", nullptr, 0), ENXIO);
    // O_NONBLOCK lets the reading end open at once although no writer is there.
    const int reader = open(LevelFile("Warning").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
        // A new Logger is needed here: the first one has already failed on this level and would
        // not reach the FIFO again.
        Logger second;
        EXPECT_EQ(second.Write(4, "x", nullptr, 0), static_cast<int>(VL_ERR_SPECIAL_FILE));
    }
    close(reader);
    EXPECT_EQ(log.Write(2, "x", nullptr, 0), EISDIR);
    EXPECT_EQ(Slurp(target), "keep");
    EXPECT_NE(access((dir_ / "nowhere").c_str(), F_OK), 0);

    // The name is kept: once the link is gone the level still fails with
    // the write's code instead of opening again.
    unlink(LevelFile("Error").c_str());
    EXPECT_EQ(log.Write(3, "x", nullptr, 0), 22);
    EXPECT_NE(access(LevelFile("Error").c_str(), F_OK), 0);
}

TEST_F(LoggerTest, WritersOfOneProcessNeverOverwriteEachOther)
{
    const int kThreads = 4;
    const int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t]() {
            // Every thread has its own Logger, so the lines meet only in the shared file.
            Logger log;
            log.SetFieldSource(FixedFields);
            for (int i = 0; i < kLines; ++i) {
                const std::string m = "t" + std::to_string(t) + " line " + std::to_string(i);
                // A failed write ends the thread quietly; the total at the end then falls short of
                // 8000.
                if (log.Write(6, m.c_str(), nullptr, 0) != 0)
                    return;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    std::ifstream in(LevelFile("Info"), std::ios::binary);
    std::string line;
    std::vector<int> next(kThreads, 0);
    int total = 0;
    while (std::getline(in, line)) {
        // getline has removed the LF but not the CR. At least 28 characters are asked for, the
        // prefix and one more, before the line is taken apart.
        ASSERT_GE(line.size(), sizeof kPrefix) << line;
        ASSERT_EQ(line.compare(0, sizeof kPrefix - 1, kPrefix), 0) << line;
        ASSERT_EQ(line.back(), '\r') << line;
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str() + sizeof kPrefix - 1, "t%d line %d\r", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]) << "thread " << t << " lost or reordered a line";
        // Counting goes on from the number just seen, so one lost line is reported once and not
        // again for every line after it. The threads may interleave freely; only the order within
        // each one is fixed.
        next[t] = i + 1;
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
