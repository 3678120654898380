// vlload: loads a shared object with dlopen and unloads it again, as the
// filter program does with the engine.
//
//   vlload LIB [--start-thread] [--start-server] [--print-dirs] [--hold SECS]
//
// --start-thread calls the library's vltestStartThread export,
// --start-server its vltestStartServer and prints "port=N", --print-dirs
// prints the directories its globals found ("temp=", "base=", "data=",
// "log=" lines). Exit status: 0 after a clean unload, 1 when the library or
// an export is missing, 3 when an export fails.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: vlload LIB [--start-thread] [--start-server] [--print-dirs] [--hold SECS]\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "vlload: %s\n", dlerror());
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--start-thread") == 0) {
            int (*start)() = reinterpret_cast<int (*)()>(dlsym(lib, "vltestStartThread"));
            if (!start) {
                fprintf(stderr, "vlload: no vltestStartThread\n");
                return 1;
            }
            int rc = start();
            if (rc != 0) {
                fprintf(stderr, "vlload: vltestStartThread: %d\n", rc);
                return 3;
            }
        } else if (strcmp(argv[i], "--start-server") == 0) {
            unsigned (*start)() = reinterpret_cast<unsigned (*)()>(dlsym(lib, "vltestStartServer"));
            if (!start) {
                fprintf(stderr, "vlload: no vltestStartServer\n");
                return 1;
            }
            unsigned port = start();
            if (port == 0) {
                fprintf(stderr, "vlload: vltestStartServer failed\n");
                return 3;
            }
            printf("port=%u\n", port);
            fflush(stdout);
        } else if (strcmp(argv[i], "--print-dirs") == 0) {
            static const char* const kNames[][2] = {
                {"temp", "vltestTempDir"}, {"base", "vltestBaseDir"}, {"data", "vltestDataDir"}, {"log", "vltestLogDir"}};
            for (auto& n : kNames) {
                const char* (*get)() = reinterpret_cast<const char* (*)()>(dlsym(lib, n[1]));
                if (!get) {
                    fprintf(stderr, "vlload: no %s\n", n[1]);
                    return 1;
                }
                printf("%s=%s\n", n[0], get());
            }
            fflush(stdout);
        } else if (strcmp(argv[i], "--hold") == 0 && i + 1 < argc) {
            double s = atof(argv[++i]);
            struct timespec ts = {static_cast<time_t>(s), static_cast<long>((s - static_cast<long>(s)) * 1e9)};
            nanosleep(&ts, nullptr);
        } else {
            fprintf(stderr, "vlload: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (dlclose(lib) != 0) {
        fprintf(stderr, "vlload: dlclose: %s\n", dlerror());
        return 1;
    }
    return 0;
}
