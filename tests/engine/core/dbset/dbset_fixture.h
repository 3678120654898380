// Helpers of the database-set tests: a directory of its own per test with a
// compiled database, the sample objects, probe processes driven through
// pipes, and the System V objects keyed on the directory's "400.vps".
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../platform/helpers/ipc_fixture.h"
#include "db_set_seam.h"
#include "os_shm.h"
#include "packer.h"
#include "virus_names.h"
#include "vl_errors.h"
#include "vl_library.h"
#include "vps_object_set.h"

namespace dbset_test {

using velto_test::ScratchDir;

const char kLetters[] = "sapmindftuvrel";
const char kSemLetters[] = "PNU";
const u32 kEicarId = 0x9AF0923D;

inline double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Polls fn every 50 ms until it answers true or seconds pass.
inline bool WaitFor(const std::function<bool()>& fn, double seconds)
{
    const double end = Now() + seconds;
    for (;;) {
        if (fn())
            return true;
        if (Now() > end)
            return false;
        usleep(50 * 1000);
    }
}

inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes data over path in place: the inode, and with it every key, stays.
inline void CopyInPlace(const std::string& data, const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    fchmod(fd, 0644);
    close(fd);
}

// Writes data beside path and renames it over: a new inode, new keys.
inline void RenameInto(const std::string& data, const std::string& path)
{
    const std::string tmp = path + ".new";
    CopyInPlace(data, tmp);
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

// Runs a shell command; its standard output.
inline std::string Shell(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// A database in a directory of its own, with the samples beside it.
class DbDir {
public:
    explicit DbDir(const std::string& database = "full-v1")
    {
        if (dir_.path().empty())
            return;
        tmp_ = dir_ / "tmp";
        samples_ = dir_ / "samples";
        mkdir(tmp_.c_str(), 01777);
        chmod(tmp_.c_str(), 01777);
        Install(database);
        const std::string cmd = std::string(DBSET_PYTHON) + " " + VELTO_SOURCE_DIR "/tests/tools/make_samples.py " +
                                samples_ + " >/dev/null";
        ok_ = system(cmd.c_str()) == 0;
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return dir_.path(); }
    std::string file() const { return dir_ / "400.vps"; }
    std::string sample(const std::string& name) const { return samples_ + "/" + name; }
    const std::string& tmp() const { return tmp_; }

    static std::string Database(const std::string& name)
    {
        return ReadAll(std::string(DBSET_DB_DIR) + "/" + name + "/400.vps");
    }
    void Install(const std::string& name) { CopyInPlace(Database(name), file()); }

    // The key of a letter on this directory's "400.vps", as ftok makes it.
    key_t Key(char letter) const
    {
        OsIpcKey key;
        OsGetIpcKeyFor(file().c_str(), letter, &key);
        return key.key;
    }
    int Segment(char letter) const { return shmget(Key(letter), 0, 0); }
    int Semaphore(char letter) const { return semget(Key(letter), 0, 0); }
    // Attach count of a segment, -1 when there is none.
    int Attached(char letter) const
    {
        const int id = Segment(letter);
        struct shmid_ds ds;
        if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0)
            return -1;
        return static_cast<int>(ds.shm_nattch);
    }
    u32 SegmentCount() const
    {
        u32 n = 0;
        for (const char* p = kLetters; *p; ++p)
            n += Segment(*p) >= 0;
        return n;
    }
    // No segment or semaphore at this directory's keys (keys keep only 16
    // bits of the inode, so directories can meet).
    bool KeysFree() const
    {
        for (const char* p = kLetters; *p; ++p)
            if (Segment(*p) >= 0)
                return false;
        for (const char* p = kSemLetters; *p; ++p)
            if (Semaphore(*p) >= 0)
                return false;
        return true;
    }
    // "ipcrm -S" on "N": what a program that replaced the file does.
    int SignalChange() const
    {
        const std::string cmd = "ipcrm -S " + std::to_string(Key('N')) + " 2>/dev/null";
        return system(cmd.c_str());
    }
    std::string Tool(const std::string& args) const
    {
        return Shell(std::string(DBSET_PYTHON) + " " + DBSET_TOOLS_DIR "/dbsegs.py " + file() + " " + args);
    }

private:
    ScratchDir dir_;
    std::string tmp_;
    std::string samples_;
    bool ok_ = false;
};

// A child process with its standard input and output on pipes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          uid_t uid = static_cast<uid_t>(-1))
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (const auto& e : env)
                setenv(e.first.c_str(), e.second.c_str(), 1);
            if (uid != static_cast<uid_t>(-1) && !velto_test::BecomeUser(uid, uid))
                _exit(126);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Child()
    {
        CloseInput();
        if (pid_ > 0) {
            const double end = Now() + 20;
            int st;
            while (waitpid(pid_, &st, WNOHANG) == 0) {
                if (Now() > end) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &st, 0);
                    break;
                }
                usleep(20 * 1000);
            }
        }
        if (out_ >= 0)
            close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void Send(const std::string& line)
    {
        const std::string text = line + "\n";
        if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        }
    }
    void CloseInput()
    {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }
    // The next line, or "<timeout>" / "<eof>".
    std::string Line(double seconds = 30)
    {
        const double end = Now() + seconds;
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const double left = end - Now();
            if (left <= 0)
                return "<timeout>";
            struct pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
                continue;
            char buf[256];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                return "<eof>";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    std::string Ask(const std::string& line, double seconds = 30)
    {
        Send(line);
        return Line(seconds);
    }
    // Exit status (-signal for a signal), waiting at most seconds.
    int Wait(double seconds = 30)
    {
        CloseInput();
        const double end = Now() + seconds;
        int st = 0;
        for (;;) {
            const pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_)
                break;
            if (Now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                pid_ = -1;
                return -1000;
            }
            usleep(20 * 1000);
        }
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

inline std::map<std::string, std::string> EngineEnv(const DbDir& db)
{
    return {{"VELTO4DIR", db.path()}, {"VELTO4TMPDIR", db.tmp()}};
}

// A probe process ("dbsetprobe ARGS...") on the directory.
inline std::unique_ptr<Child> Probe(const DbDir& db, const std::vector<std::string>& args,
                                    uid_t uid = static_cast<uid_t>(-1))
{
    std::vector<std::string> argv{DBSET_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::unique_ptr<Child>(new Child(argv, EngineEnv(db), uid));
}

// The engine of this test process on the directory, through the library's
// own load and unload entries (attach and sweep; detach and the removal of
// "l" and the semaphores once nobody is attached).
class InProcessEngine {
public:
    explicit InProcessEngine(const DbDir& db)
    {
        setenv("VELTO4DIR", db.path().c_str(), 1);
        setenv("VELTO4TMPDIR", db.tmp().c_str(), 1);
        VlLibraryLoad();
    }
    ~InProcessEngine()
    {
        VpsCleanup();
        VlLibraryUnload();
    }
    InProcessEngine(const InProcessEngine&) = delete;
    InProcessEngine& operator=(const InProcessEngine&) = delete;
};

struct TestResult {
    int code;
    u32 id;
};

inline TestResult TestPath(CVpsObjectSet* set, const std::string& path, u32 flags = 0)
{
    CFMap map;
    TestResult r{-1, 0};
    int rc = map.Reset(CStr(path.c_str()));
    if (rc == 0)
        rc = map.Open(false, false, false, true, 0);
    if (rc != 0) {
        r.code = rc;
        return r;
    }
    r.code = TestFile(set, map, map.GetSize(), flags, &r.id);
    map.Close();
    return r;
}

inline u32 IdOf(CVpsObjectSet* set, const char* name)
{
    u32 id = 0;
    VpsGetVirusID(set, CStr(name), &id);
    return id;
}

// Base fixture: an IPC namespace for the whole test binary and a fresh
// directory whose keys are free.
class DbSetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELTO_REQUIRE_IPC_NAMESPACE();
        db_.reset(new DbDir());
        ASSERT_TRUE(db_->ok());
        ASSERT_TRUE(db_->KeysFree()) << "another directory's objects sit at these keys";
    }
    void TearDown() override { db_.reset(); }

    std::unique_ptr<DbDir> db_;
};

}  // namespace dbset_test
