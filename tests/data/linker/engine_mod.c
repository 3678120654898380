/* Test engine module ("*engine") for the linker and the macro-virus test.
 *
 * Imports read, lseek, write, malloc and free from "*runtime" and
 * helper_next from "*helper". Answers NOVR = 2. The name thread (GTVI)
 * sends two VIRN, one with a 40-character name. The scan thread (SCOH)
 * finds one of three 16-byte markers: HIT and LNG send VIRU (LNG with the
 * 40-character name), ERR sends only ERRO. The repair thread (CLOH)
 * overwrites the first marker with CLN followed by its mode word, else
 * ERRO. A static counter counts the runs of engineMain.
 *
 * Hostile habits, on purpose: the reported name lives in a buffer that is
 * overwritten and freed as soon as the callback returns, and every run
 * first hands the runtime services a file it was not given.
 *
 * Variants: -DOMIT_EXPORT drops one of the nine entries, -DSELF_IMPORT
 * names the module itself as the second import group.
 */
#include "module_abi.h"

typedef uint32_t u32;
typedef uint8_t u8;

void* memcpy(void* d, const void* s, unsigned n)
{
    u8* dp = d;
    const u8* sp = s;
    while (n--) *dp++ = *sp++;
    return d;
}
void* memset(void* d, int c, unsigned n)
{
    u8* dp = d;
    while (n--) *dp++ = (u8)c;
    return d;
}

/* ---- imports */
static void* rt[5];
enum { RT_MALLOC, RT_FREE, RT_READ, RT_WRITE, RT_LSEEK };
static VlModuleSymbol rt_symbols[] = {
    {"malloc", &rt[RT_MALLOC]}, {"free", &rt[RT_FREE]}, {"read", &rt[RT_READ]},
    {"write", &rt[RT_WRITE]},   {"lseek", &rt[RT_LSEEK]},
};
static void* helper_slot;
static VlModuleSymbol helper_symbols[] = {{"helper_next", &helper_slot}};

static u32 VL_CDECL unlinked(void) { return 0; }

#ifdef SELF_IMPORT
#define SECOND_GROUP "*engine"
#else
#define SECOND_GROUP "*helper"
#endif
VlImportGroup helper_group = {SECOND_GROUP, 0, 1, 0, 1, (void*)unlinked, helper_symbols};
VlImportGroup rt_group = {"*runtime", &helper_group, 5, 0, 1, (void*)unlinked, rt_symbols};

#define MALLOC(n) (((void*(VL_CDECL*)(u32))rt[RT_MALLOC])(n))
#define FREE(p) (((void(VL_CDECL*)(void*))rt[RT_FREE])(p))
#define READ(f, b, n) (((int32_t(VL_CDECL*)(void*, void*, u32))rt[RT_READ])(f, b, n))
#define WRITE(f, b, n) (((int32_t(VL_CDECL*)(void*, const void*, u32))rt[RT_WRITE])(f, b, n))
#define LSEEK(f, o, w) (((u32(VL_CDECL*)(void*, int32_t, u32))rt[RT_LSEEK])(f, o, w))

/* ---- markers, kept shifted by one so the image does not carry them */
#define MLEN 16
static const u8 hit_shifted[MLEN + 1] = "WMMJOL.NBDSP.IJU";  /* VLLINK-MACRO-HIT */
static const u8 lng_shifted[MLEN + 1] = "WMMJOL.NBDSP.MOH";  /* VLLINK-MACRO-LNG */
static const u8 err_shifted[MLEN + 1] = "WMMJOL.NBDSP.FSS";  /* VLLINK-MACRO-ERR */
static const char cleaned[MLEN + 1] = "VLLINK-MACRO-CLN";
static u8 markers[3][MLEN];

static const char name_hit[] = "VlLink.Macro.Hit";
/* 40 characters */
static const char name_long[] = "VlLink.Macro.Long.Name.Of.Forty.Chars.40";
#define MACRO_TYPE 0x10

static u32 runs;          /* engineMain calls */
static u32 helper_base;   /* helper_next() at init */

typedef struct Thread {
    u32 tag;
    VlModuleCallback callback;
    void* context;
    u32 lastError;
    u8 buf[4096 + MLEN];
} Thread;

static int same(const u8* a, const u8* b, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

/* -1 read failure, else 0 none, 1 + marker index; *where its offset. */
static int find(Thread* t, void* file, u32* where)
{
    u32 keep = 0, base = 0;
    LSEEK(file, 0, 0);
    for (;;) {
        int32_t n = READ(file, t->buf + keep, 4096);
        if (n < 0) return -1;
        if (n == 0) return 0;
        u32 have = keep + (u32)n;
        for (u32 i = 0; i + MLEN <= have; ++i) {
            for (int m = 0; m < 3; ++m) {
                if (same(t->buf + i, markers[m], MLEN)) {
                    *where = base + i;
                    return 1 + m;
                }
            }
        }
        keep = have < MLEN - 1 ? have : MLEN - 1;
        memcpy(t->buf, t->buf + have - keep, keep);
        base += have - keep;
    }
}

static void error(Thread* t, u32 code)
{
    t->lastError = code;
    t->callback(t->context, VL_MSG_ERROR, 0, code);
}

/* The name goes out in a heap buffer that is destroyed right after. */
static void report(Thread* t, u32 message, const char* name, u32 type)
{
    u32 n = 0;
    while (name[n]) ++n;
    char* copy = MALLOC(n + 1);
    if (!copy) return;
    memcpy(copy, name, n + 1);
    t->callback(t->context, message, (u32)copy, type);
    memset(copy, 'X', n);
    FREE(copy);
}

static int foreign_file_refused(void* file)
{
    u8 b[4];
    return READ((u8*)file + 4, b, 4) == -1;
}

static u32 VL_CDECL engineThreadStart(u32 tag, u32 reserved, VlModuleCallback callback, void* context)
{
    (void)reserved;
    if (tag != VL_TAG_SCAN && tag != VL_TAG_NAMES && tag != VL_TAG_REPAIR) return 0;
    if (!callback) return 0;
    Thread* t = MALLOC(sizeof(Thread));
    if (!t) return 0;
    t->tag = tag;
    t->callback = callback;
    t->context = context;
    t->lastError = 0;
    return (u32)t;
}

static u32 VL_CDECL engineThreadStop(u32 thread)
{
    if (thread) FREE((void*)thread);
    return 0;
}

static u32 VL_CDECL engineMain(u32 thread, u32 argument, u32 mode, u32 reserved)
{
    (void)reserved;
    Thread* t = (Thread*)thread;
    u32 where = 0;
    if (!t) return 0;
    ++runs;
    void* file = (void*)argument;
    if (t->tag == VL_TAG_NAMES) {
        /* argument is the count, not a file: the services must refuse it */
        u8 b[1];
        if (READ(file, b, 1) != -1) report(t, VL_MSG_NAME, "VlLink.Breach", MACRO_TYPE);
        if (argument >= 1) report(t, VL_MSG_NAME, name_hit, MACRO_TYPE | 1 << 8);
        if (argument >= 2) report(t, VL_MSG_NAME, name_long, MACRO_TYPE | 2 << 8);
        return 0;
    }
    if (!foreign_file_refused(file)) {
        error(t, 77);
        return 0;
    }
    int r = find(t, file, &where);
    if (t->tag == VL_TAG_SCAN) {
        if (r < 0) error(t, 5);
        else if (r == 1) report(t, VL_MSG_VIRUS, name_hit, MACRO_TYPE | 1 << 8);
        else if (r == 2) report(t, VL_MSG_VIRUS, name_long, MACRO_TYPE | 2 << 8);
        else if (r == 3) error(t, 42);
    } else if (t->tag == VL_TAG_REPAIR) {
        if (r <= 0) {
            error(t, r < 0 ? 5 : 2);
            return 0;
        }
        LSEEK(file, (int32_t)where, 0);
        if (WRITE(file, cleaned, MLEN) != MLEN || WRITE(file, &mode, 4) != 4) error(t, 5);
    }
    return 0;
}

static u32 VL_CDECL engineThreadSetParameter(u32 thread, u32 code, u32 value)
{
    (void)thread, (void)code, (void)value;
    return 0;
}

static u32 VL_CDECL engineGlobalSetParameter(u32 code, u32 value)
{
    (void)code, (void)value;
    return 0;
}

static u32 VL_CDECL engineThreadGetParameter(u32 thread, u32 code, u32* value)
{
    Thread* t = (Thread*)thread;
    if (!t || !value) return 22;
    if (code == VL_PARAM_LAST_ERROR) *value = t->lastError;
    else if (code == VL_FOURCC('R', 'U', 'N', 'S')) *value = runs;
    else if (code == VL_FOURCC('H', 'E', 'L', 'P')) *value = helper_base;
    else return 22;
    return 0;
}

static u32 VL_CDECL engineGlobalGetParameter(u32 code, u32* value)
{
    if (!value) return 22;
    if (code != VL_PARAM_NAME_COUNT) return 22;
    *value = 2;
    return 0;
}

static u32 VL_CDECL engineThreadSetParameters(u32 thread, const u32* pairs, u32 count)
{
    (void)thread, (void)pairs, (void)count;
    return 0;
}

#ifndef OMIT_EXPORT
static u32 VL_CDECL engineGlobalSetParameters(const u32* pairs, u32 count)
{
    (void)pairs, (void)count;
    return 0;
}
#endif

static u32 VL_CDECL module_init(u32 zero)
{
    for (int i = 0; i < MLEN; ++i) {
        markers[0][i] = (u8)(hit_shifted[i] - 1);
        markers[1][i] = (u8)(lng_shifted[i] - 1);
        markers[2][i] = (u8)(err_shifted[i] - 1);
    }
    helper_base = ((u32(VL_CDECL*)(void))helper_slot)() + zero;
    return 0;
}

static const VlModuleExport exports[] = {
    {"engineThreadStart", (void*)engineThreadStart},
    {"engineThreadStop", (void*)engineThreadStop},
    {"engineMain", (void*)engineMain},
    {"engineThreadSetParameter", (void*)engineThreadSetParameter},
    {"engineGlobalSetParameter", (void*)engineGlobalSetParameter},
    {"engineThreadGetParameter", (void*)engineThreadGetParameter},
    {"engineGlobalGetParameter", (void*)engineGlobalGetParameter},
    {"engineThreadSetParameters", (void*)engineThreadSetParameters},
#ifndef OMIT_EXPORT
    {"engineGlobalSetParameters", (void*)engineGlobalSetParameters},
#endif
};

VlModuleDescriptor vl_module_descriptor = {
    "*engine", 0, 0, 0, module_init, 0, &rt_group, sizeof exports / sizeof exports[0], exports,
};
