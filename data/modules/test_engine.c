/* The project's test "engine" module: a stand-in for the macro-virus engine
 * that a publisher ships inside the database. It finds and removes one test
 * marker of its own, a fixed byte string inside an OLE2-like or a text file.
 *
 * Built freestanding for i386 by vpsc (gcc -ffreestanding -nostdlib, linked
 * at address 0 with module.ld); every absolute address becomes a relocation
 * of the image. It reaches the scanned object only through the "*runtime"
 * services it imports.
 */
#include "module_abi.h"

typedef uint32_t u32;
typedef uint8_t u8;

/* gcc may turn struct copies and clears into these calls. */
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

/* ---- services imported from "*runtime" */
static void* rt_slots[5];
enum { RT_MALLOC, RT_FREE, RT_READ, RT_WRITE, RT_LSEEK };
static const VlModuleSymbol rt_symbols[] = {
    {"malloc", &rt_slots[RT_MALLOC]},
    {"free", &rt_slots[RT_FREE]},
    {"read", &rt_slots[RT_READ]},
    {"write", &rt_slots[RT_WRITE]},
    {"lseek", &rt_slots[RT_LSEEK]},
};

/* What an unlinked slot holds: answers 0 (no memory, end of file). */
static u32 VL_CDECL rt_unlinked(void) { return 0; }

static VlImportGroup rt_group = {
    "*runtime", 0, sizeof rt_symbols / sizeof rt_symbols[0], 0, 1, (void*)rt_unlinked,
    (VlModuleSymbol*)rt_symbols,
};

#define RT_CALL(slot, type) ((type)rt_slots[slot])

/* ---- the marker and the names this module reports */
/* The marker is kept shifted by one so that the module image itself does not
 * carry it; init restores it. */
#define MARKER_LEN 24
static const u8 marker_shifted[MARKER_LEN] = {
    'W' , 'M', 'u', 'f', 't', 'u', '.', 'N', 'b', 'd', 's', 'p',
    '.', 'N', 'b', 's', 'l', 'f', 's', '.', '9', 'g', '5', 'b',
}; /* "VLtest-Macro-Marker-8f4a" */
static u8 marker[MARKER_LEN];
/* What a repair writes over the marker (same length). */
static const char cleaned[MARKER_LEN + 1] = "VLtest-macro-removed----";

#define MACRO_TYPE 0x10
static const char name_ole[] = "VlTest.Macro.Ole";
static const char name_text[] = "VlTest.Macro.Text";
#define SUB_OLE 1
#define SUB_TEXT 2

static const u8 ole_magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

/* ---- thread records */
#define CHUNK 4096
typedef struct Thread {
    u32 tag;
    VlModuleCallback callback;
    void* context;
    u32 lastError;
    u8 buf[CHUNK + MARKER_LEN];
} Thread;

#define ERR_IO 5
#define ERR_NOT_FOUND 2

static int same(const u8* a, const u8* b, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

/* ---- the marker search
 * No C library is linked into a module, so there is no memmem. The search
 * looks at the byte under the marker's last place first: where that byte is
 * not in the marker at all the marker cannot end there nor in the places
 * before it, and the search moves a whole marker on; where it is, the
 * search moves only so far that this byte meets its last place in the
 * marker. Offsets are tried lowest first, so the first marker is found. */
static u8 skip[256];

static void make_skip(void)
{
    for (int c = 0; c < 256; ++c) skip[c] = MARKER_LEN;
    for (int j = 0; j + 1 < MARKER_LEN; ++j) skip[marker[j]] = (u8)(MARKER_LEN - 1 - j);
}

/* The offset of the first marker in b[0, n), or n when there is none. Each
 * step waits for the byte it reads, so two searches go side by side: one
 * over the first half of the starting offsets, one over the second. A
 * marker the second finds counts only once the first has found none. */
static u32 find_in(const u8* b, u32 n)
{
    if (n < MARKER_LEN) return n;
    const u8 last = marker[MARKER_LEN - 1];
    const u32 starts = n - MARKER_LEN + 1;
    const u32 half = starts / 2;
    u32 i = 0, j = half, later = n;
    while (i < half && j < starts) {
        const u8 a = b[i + MARKER_LEN - 1], c = b[j + MARKER_LEN - 1];
        if (a == last && same(b + i, marker, MARKER_LEN)) return i;
        if (c == last && same(b + j, marker, MARKER_LEN)) {
            later = j;
            break;
        }
        i += skip[a];
        j += skip[c];
    }
    for (; i < half; i += skip[b[i + MARKER_LEN - 1]])
        if (b[i + MARKER_LEN - 1] == last && same(b + i, marker, MARKER_LEN)) return i;
    if (later < n) return later;
    for (; j < starts; j += skip[b[j + MARKER_LEN - 1]])
        if (b[j + MARKER_LEN - 1] == last && same(b + j, marker, MARKER_LEN)) return j;
    return n;
}

/* Searches the object for the marker. Answers 1 and its offset when found,
 * 0 when not, -1 on a read failure. *ole tells whether the object starts with
 * the OLE2 signature. */
static int find_marker(Thread* t, void* file, u32* where, int* ole)
{
    VlRtReadFn rd = RT_CALL(RT_READ, VlRtReadFn);
    VlRtLseekFn sk = RT_CALL(RT_LSEEK, VlRtLseekFn);
    u32 keep = 0, base = 0; /* file offset of buf[0] */
    *ole = 0;
    sk(file, 0, 0);
    for (;;) {
        int32_t n = rd(file, t->buf + keep, CHUNK);
        if (n < 0) return -1;
        if (n == 0) return 0;
        u32 have = keep + (u32)n;
        if (base == 0 && have >= 8 && same(t->buf, ole_magic, 8)) *ole = 1;
        u32 at = find_in(t->buf, have);
        if (at < have) {
            *where = base + at;
            return 1;
        }
        keep = have < MARKER_LEN - 1 ? have : MARKER_LEN - 1;
        memcpy(t->buf, t->buf + have - keep, keep);
        base += have - keep;
    }
}

static void report_error(Thread* t, u32 err)
{
    t->lastError = err;
    t->callback(t->context, VL_MSG_ERROR, 0, err);
}

static void scan(Thread* t, void* file)
{
    u32 where = 0;
    int ole = 0;
    int r = find_marker(t, file, &where, &ole);
    if (r < 0) {
        report_error(t, ERR_IO);
    } else if (r > 0) {
        if (ole)
            t->callback(t->context, VL_MSG_VIRUS, (u32)name_ole, MACRO_TYPE | SUB_OLE << 8);
        else
            t->callback(t->context, VL_MSG_VIRUS, (u32)name_text, MACRO_TYPE | SUB_TEXT << 8);
    }
}

static void repair(Thread* t, void* file)
{
    u32 where = 0;
    int ole = 0;
    int r = find_marker(t, file, &where, &ole);
    if (r < 0) {
        report_error(t, ERR_IO);
        return;
    }
    if (r == 0) {
        report_error(t, ERR_NOT_FOUND);
        return;
    }
    RT_CALL(RT_LSEEK, VlRtLseekFn)(file, (int32_t)where, 0);
    if (RT_CALL(RT_WRITE, VlRtWriteFn)(file, cleaned, MARKER_LEN) != MARKER_LEN) report_error(t, ERR_IO);
}

/* ---- the nine entry points */
static u32 VL_CDECL engineThreadStart(u32 tag, u32 reserved, VlModuleCallback callback, void* context)
{
    (void)reserved;
    if (tag != VL_TAG_SCAN && tag != VL_TAG_NAMES && tag != VL_TAG_REPAIR) return 0;
    if (!callback) return 0;
    Thread* t = RT_CALL(RT_MALLOC, VlRtMallocFn)(sizeof(Thread));
    if (!t) return 0;
    t->tag = tag;
    t->callback = callback;
    t->context = context;
    t->lastError = 0;
    return (u32)t;
}

static u32 VL_CDECL engineThreadStop(u32 thread)
{
    if (thread) RT_CALL(RT_FREE, VlRtFreeFn)((void*)thread);
    return 0;
}

static u32 VL_CDECL engineMain(u32 thread, u32 argument, u32 mode, u32 reserved)
{
    (void)mode;
    (void)reserved;
    Thread* t = (Thread*)thread;
    if (!t) return 0;
    switch (t->tag) {
    case VL_TAG_NAMES:
        /* argument: the number from "NOVR" */
        if (argument >= 1) t->callback(t->context, VL_MSG_NAME, (u32)name_ole, MACRO_TYPE | SUB_OLE << 8);
        if (argument >= 2) t->callback(t->context, VL_MSG_NAME, (u32)name_text, MACRO_TYPE | SUB_TEXT << 8);
        break;
    case VL_TAG_SCAN:
        scan(t, (void*)argument);
        break;
    case VL_TAG_REPAIR:
        repair(t, (void*)argument);
        break;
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
    if (code != VL_PARAM_LAST_ERROR) return 22;
    *value = t->lastError;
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

static u32 VL_CDECL engineGlobalSetParameters(const u32* pairs, u32 count)
{
    (void)pairs, (void)count;
    return 0;
}

static u32 VL_CDECL module_init(u32 zero)
{
    (void)zero;
    for (int i = 0; i < MARKER_LEN; ++i) marker[i] = (u8)(marker_shifted[i] - 1);
    make_skip();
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
    {"engineGlobalSetParameters", (void*)engineGlobalSetParameters},
};

VlModuleDescriptor vl_module_descriptor = {
    "*engine", 0, 0, 0, module_init, 0, &rt_group, sizeof exports / sizeof exports[0], exports,
};
