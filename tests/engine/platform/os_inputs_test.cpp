// What the OS layer is handed instead of reaching up for it: the override
// of the temporary directory and the folder of the IPC key file. Both
// follow the engine globals while they exist and read as before they do.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "os_file.h"
#include "os_shm.h"
#include "os_sync.h"
#include "vl_globals.h"

namespace {

// Sets a variable, or removes it when value is null, and gives back the earlier state at the end
// of the scope.
struct EnvGuard {
    EnvGuard(const char* n, const char* value) : name(n)
    {
        // The old value is copied before the variable changes, since setenv may invalidate the
        // pointer that getenv returned.
        const char* old = getenv(n);
        had = old != nullptr;
        if (had)
            saved = old;
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~EnvGuard()
    {
        if (had)
            setenv(name, saved.c_str(), 1);
        else
            unsetenv(name);
    }
    // Only the pointer is kept, so the name has to outlive the guard; the tests pass literals. had
    // tells a variable that was unset from one that was set to "".
    const char* name;
    bool had = false;
    std::string saved;
};

class OsInputs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this buffer, so it must be an array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/os_inputs_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(OsLayerAttach(1), 1u);
    }
    void TearDown() override
    {
        // The tests hand over addresses of their own local strings; null withdraws them so that
        // nothing carries over into the next test.
        OsSetTempDirOverride(nullptr);
        OsSetIpcKeyDirectory(nullptr);
        OsLayerAttach(0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The key that ftok gives on keyFile, or 0 without the file.
    static i32 KeyOn(const std::string& keyFile, char letter)
    {
        // ftok would answer -1 for a missing file, while the layer is expected to give key 0.
        if (access(keyFile.c_str(), F_OK) != 0)
            return 0;
        return static_cast<i32>(ftok(keyFile.c_str(), letter));
    }
    static i32 KeyOfName(const char* name)
    {
        OsIpcKey key;
        EXPECT_EQ(OsGetIpcKey(name, &key), 0);
        return key.key;
    }
    std::string dir_;
};

TEST_F(OsInputs, TemporaryDirectoryIsTheHandedOverrideElseTheEnvironment)
{
    const CStr empty("");
    const CStr set("/srv/override");
    // The order shown is a non-empty override, then the variable, then "/tmp". The call's result
    // tells whether the override was the source.
    struct Case {
        const CStr* override;
        const char* env;
        const char* want;
        bool overridden;
    } cases[] = {
        {nullptr, "/env/tmp", "/env/tmp", false},
        {nullptr, nullptr, "/tmp", false},
        {&empty, "/env/tmp", "/env/tmp", false},  // an empty override counts as none
        {&set, "/env/tmp", "/srv/override", true},
        {&set, nullptr, "/srv/override", true},
    };
    for (const Case& c : cases) {
        EnvGuard env("VELTO4TMPDIR", c.env);
        OsSetTempDirOverride(c.override);
        CStr out;
        EXPECT_EQ(OsGetTempDirectory(out), c.overridden) << c.want;
        EXPECT_STREQ(out.GetText(), c.want);
    }
}

TEST_F(OsInputs, AnonymousTemporaryFileGoesToTheHandedOverride)
{
    // The variable names a folder that does not exist, so falling back to it could not pass
    // unnoticed.
    EnvGuard env("VELTO4TMPDIR", "/nonexistent-velto-tmp");
    const CStr override(dir_.c_str());
    OsSetTempDirOverride(&override);
    OsFileHandle fd = OS_INVALID_FILE;
    ASSERT_EQ(OsOpenFile(nullptr, OS_ACCESS_ANON_TEMP, &fd), 0);
    char link[PATH_MAX] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no NUL; the zeroed array and the byte held back supply it.
    const ssize_t n = readlink(self.c_str(), link, sizeof link - 1);
    OsCloseFile(fd);
    ASSERT_GT(n, 0);
    // Tests only the start of the path, because Linux adds " (deleted)" to the link of an unlinked
    // file.
    EXPECT_EQ(std::string(link).rfind(dir_ + "/", 0), 0u) << link;
}

TEST_F(OsInputs, IpcKeyFileIsInTheHandedFolder)
{
    const std::string keyFile = dir_ + "/" VL_DATABASE_FILE;
    // ftok works on the file's identity and not its content, so an empty file is enough.
    const int f = open(keyFile.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    close(f);

    const CStr folder(dir_.c_str());
    OsSetIpcKeyDirectory(&folder);
    EXPECT_EQ(KeyOfName("s"), KeyOn(keyFile, 's'));
    // Rules out that both sides agreed just because each was 0 for a missing file.
    EXPECT_NE(KeyOfName("s"), 0);
    EXPECT_EQ(KeyOfName("P"), KeyOn(keyFile, 'P'));
    // Nothing handed over: the key file of an empty BaseDir.
    OsSetIpcKeyDirectory(nullptr);
    EXPECT_EQ(KeyOfName("s"), KeyOn("/" VL_DATABASE_FILE, 's'));
}

TEST_F(OsInputs, EngineGlobalsHandOverBaseDirWhileTheyExist)
{
    const std::string keyFile = dir_ + "/" VL_DATABASE_FILE;
    const int f = open(keyFile.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    close(f);

    ASSERT_EQ(EngineAttach(1, dir_.c_str(), dir_.c_str()), 1u);
    // No OsSetIpcKeyDirectory call comes first: the attach alone has to hand the folder over.
    EXPECT_EQ(KeyOfName("s"), KeyOn(keyFile, 's'));
    SetBaseDir("/elsewhere");  // followed at once, as BaseDir itself is
    EXPECT_EQ(KeyOfName("s"), KeyOn("/elsewhere/" VL_DATABASE_FILE, 's'));
    EngineAttach(0, nullptr, nullptr);
    // After the detach the answer is again that of an empty BaseDir, not the last folder set.
    EXPECT_EQ(KeyOfName("s"), KeyOn("/" VL_DATABASE_FILE, 's'));
}

}  // namespace
