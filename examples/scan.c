/* scan: scans each file or folder named on its command line with the
 * engine libveltoengine.so and prints every report and every virus found.
 *
 *   cc -m32 scan.c $(pkg-config --cflags --libs veltoengine) -o scan
 *   VELTO4DIR=/var/lib/velto4 VELTO4TMPDIR=/var/tmp ./scan FILE...
 *
 * The exit status is 0 when nothing was found, 1 when a virus was found,
 * 2 when a scan failed or the engine did not start. */
#include <stdio.h>

#include <veltoengine.h>

struct totals {
    void* handle;
    int found;
    int failed;
};

/* Called for every report; flag 0 marks an object's final result. */
static int on_report(const char* objectName, uint32_t virusId, uint32_t code, uint8_t flag, void* context,
                     uint8_t* stop)
{
    struct totals* t = (struct totals*)context;
    (void)stop;
    if (flag != 0 && code == 0)
        return 0; /* a notice before a test */
    if (virusId != 0) {
        VirusInfoRecord record;
        char name[sizeof record.name + 1];
        size_t n = 0;
        if (vlscanGetVirusDetails(t->handle, virusId, &record) == 0) {
            for (; n < sizeof record.name && record.name[n]; n++)
                name[n] = record.name[n];
        }
        name[n] = 0;
        printf("%s: virus %s (id %08X)\n", objectName, n ? name : "?", (unsigned)virusId);
        t->found = 1;
    } else if (code != 0 && code != 42016) {
        printf("%s: code %u, %s\n", objectName, (unsigned)code, VlErrorText(code));
        t->failed = 1;
    } else if (flag == 0) {
        printf("%s: clean\n", objectName);
    }
    return 0;
}

int main(int argc, char** argv)
{
    struct totals t = {NULL, 0, 0};
    VlErrorCode rc;
    int i;
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }
    /* All unpackers (mask 0xFFFFFFFF), the default depth (0), untyped
     * objects tested too (0x800000), no memory callback. */
    rc = vlworkInitialize(NULL, true, 0xFFFFFFFFu, 0x800000u, 0, on_report, NULL, &t, &t.handle);
    if (rc != 0) {
        fprintf(stderr, "the engine did not start: code %u, %s\n", (unsigned)rc, VlErrorText(rc));
        return 2;
    }
    for (i = 1; i < argc; i++) {
        rc = vlfilesScanReal(t.handle, argv[i], &t, 1);
        if (rc != 0 && rc != 42016) {
            printf("%s: scan ended with code %u, %s\n", argv[i], (unsigned)rc, VlErrorText(rc));
            t.failed = 1;
        }
    }
    vlworkClose(t.handle);
    vlworkCleanup();
    return t.found ? 1 : t.failed ? 2 : 0;
}
