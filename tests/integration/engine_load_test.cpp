// The engine is one 32-bit shared object with its SONAME and hidden internals.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

TEST(EngineLoad, LibraryOpensWithLazyBinding)
{
    std::string path = std::string(VELTO_BINARY_DIR) + "/lib/libveltoengine.so";
    void* h = dlopen(path.c_str(), RTLD_LAZY);
    ASSERT_NE(h, nullptr) << dlerror();
    // Internal names stay hidden.
    EXPECT_EQ(dlsym(h, "placeholder_core"), nullptr);
    dlclose(h);
}
