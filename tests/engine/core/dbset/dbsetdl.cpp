// dbsetdl: loads the engine library with dlopen as the filter program does,
// opens one handle without scanning, and on a line of standard input closes
// it and unloads the library. It prints "ready CODE" after the handle was
// made, "closed" once vlworkClose returned and "unloaded N" once dlclose
// returned (N = 1 when the library is really gone).
//
//   dbsetdl LIBRARY
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include "veltoengine.h"

typedef decltype(&vlworkInitialize) InitializeFn;
typedef decltype(&vlworkClose) CloseFn;

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: dbsetdl LIBRARY\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_LAZY);
    if (!lib) {
        printf("dlopen %s\n", dlerror());
        return 1;
    }
    InitializeFn init = reinterpret_cast<InitializeFn>(dlsym(lib, "vlworkInitialize"));
    CloseFn closeHandle = reinterpret_cast<CloseFn>(dlsym(lib, "vlworkClose"));
    if (!init || !closeHandle) {
        printf("dlsym\n");
        return 1;
    }
    void* handle = nullptr;
    const unsigned int rc = init(nullptr, false, 0, 0, 0, nullptr, nullptr, nullptr, &handle);
    printf("ready %u\n", rc);
    fflush(stdout);
    char c;
    while (read(0, &c, 1) == 1 && c != '\n') {
    }
    if (handle)
        closeHandle(handle);
    printf("closed\n");
    fflush(stdout);
    dlclose(lib);
    printf("unloaded %d\n", dlopen(argv[1], RTLD_LAZY | RTLD_NOLOAD) == nullptr ? 1 : 0);
    fflush(stdout);
    return 0;
}
