// Helpers of the tests that use several processes and System V objects.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "os_sync.h"
#include "vl_globals.h"

namespace velto_test {

// The process leaves the host's IPC namespace once (root only), so keys of
// parallel tests never meet. False when that is not possible.
inline bool EnterIpcNamespace()
{
    static int state = 0;  // 0 not tried, 1 inside, -1 impossible
    if (state == 0)
        state = (geteuid() == 0 && unshare(CLONE_NEWIPC) == 0) ? 1 : -1;
    return state == 1;
}

#define VELTO_REQUIRE_IPC_NAMESPACE()                                                              \
    do {                                                                                           \
        if (!::velto_test::EnterIpcNamespace())                                                    \
            GTEST_SKIP() << "needs root to unshare an IPC namespace and to act as other users";   \
    } while (0)

// A directory of its own under /tmp, removed with everything in it.
class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/velto-ipc-XXXXXX";
        const char* p = mkdtemp(tmpl);
        path_ = p ? p : "";
        if (p)
            chmod(p, 0755);
    }
    ~ScratchDir()
    {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    fchmod(fd, mode);
    close(fd);
}

// Runs fn in a child process; its answer becomes the exit status (0-255).
// Returns the child's pid; Wait() gives the status (-1 for a signal).
inline pid_t Spawn(const std::function<int()>& fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 100;
        try {
            rc = fn();
        } catch (...) {
            rc = 101;
        }
        _exit(rc);
    }
    return pid;
}

inline int Wait(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -WTERMSIG(status);
}

inline int RunChild(const std::function<int()>& fn) { return Wait(Spawn(fn)); }

// Becomes the given user and group (real and effective) in a child.
inline bool BecomeUser(uid_t uid, gid_t gid)
{
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

// A one-way pipe for hand-shakes between parent and child.
class Signal {
public:
    Signal()
    {
        if (pipe2(fds_, O_CLOEXEC) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~Signal()
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    void Post(char c = 'x') const
    {
        if (write(fds_[1], &c, 1) != 1) {
        }
    }
    // The next byte, or 0 at the end.
    char Take() const
    {
        char c = 0;
        while (read(fds_[0], &c, 1) < 0 && errno == EINTR) {
        }
        return c;
    }

private:
    int fds_[2];
};

// Layer and globals attached with BaseDir and DataDir at dir (which holds
// "400.vps" when withKeyFile) for one test.
class EngineScope {
public:
    explicit EngineScope(const std::string& dir)
    {
        attached_ = OsLayerAttach(1) == 1 && EngineAttach(1, dir.c_str(), dir.c_str()) == 1;
    }
    ~EngineScope()
    {
        if (attached_) {
            EngineAttach(0, nullptr, nullptr);
            OsLayerAttach(0);
        }
    }
    EngineScope(const EngineScope&) = delete;
    EngineScope& operator=(const EngineScope&) = delete;
    bool ok() const { return attached_; }

private:
    bool attached_;
};

}  // namespace velto_test

namespace velto_test {

// Permissions of the mapping that holds address in /proc/self/maps
// ("r--s", "r-xs", ...), or "" when none does.
inline std::string MapsPerms(const void* address)
{
    FILE* f = fopen("/proc/self/maps", "re");
    if (!f)
        return "";
    const unsigned long a = reinterpret_cast<unsigned long>(address);
    char line[512];
    std::string perms;
    while (fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        char p[8] = {0};
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, p) == 3 && a >= lo && a < hi) {
            perms = p;
            break;
        }
    }
    fclose(f);
    return perms;
}

}  // namespace velto_test
