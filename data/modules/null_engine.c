/* A macro-test "engine" module that finds nothing. Every database needs a
 * module of this name; a database of byte signatures only (an
 * administrator's own, for example) names this one:
 *
 *     module engine c null_engine.c
 *
 * It declares no virus names and reports nothing. */
#include "module_abi.h"

typedef uint32_t u32;

/* gcc may turn struct copies and clears into these calls. */
void* memcpy(void* d, const void* s, unsigned n)
{
    char* dp = d;
    const char* sp = s;
    while (n--) *dp++ = *sp++;
    return d;
}
void* memset(void* d, int c, unsigned n)
{
    char* dp = d;
    while (n--) *dp++ = (char)c;
    return d;
}

static u32 thread_record;

static u32 VL_CDECL thread_start(u32 tag, u32 reserved, VlModuleCallback callback, void* context)
{
    (void)tag, (void)reserved, (void)callback, (void)context;
    return (u32)&thread_record;
}
static u32 VL_CDECL nothing1(u32 a)
{
    (void)a;
    return 0;
}
static u32 VL_CDECL nothing2(u32 a, u32 b)
{
    (void)a, (void)b;
    return 0;
}
static u32 VL_CDECL nothing3(u32 a, u32 b, u32 c)
{
    (void)a, (void)b, (void)c;
    return 0;
}
static u32 VL_CDECL nothing4(u32 a, u32 b, u32 c, u32 d)
{
    (void)a, (void)b, (void)c, (void)d;
    return 0;
}
static u32 VL_CDECL get_thread_parameter(u32 thread, u32 code, u32* value)
{
    (void)thread;
    if (!value || code != VL_PARAM_LAST_ERROR) return 22;
    *value = 0;
    return 0;
}
static u32 VL_CDECL get_global_parameter(u32 code, u32* value)
{
    if (!value || code != VL_PARAM_NAME_COUNT) return 22;
    *value = 0; /* no names of its own */
    return 0;
}

static const VlModuleExport exports[] = {
    {"engineThreadStart", (void*)thread_start},
    {"engineThreadStop", (void*)nothing1},
    {"engineMain", (void*)nothing4},
    {"engineThreadSetParameter", (void*)nothing3},
    {"engineGlobalSetParameter", (void*)nothing2},
    {"engineThreadGetParameter", (void*)get_thread_parameter},
    {"engineGlobalGetParameter", (void*)get_global_parameter},
    {"engineThreadSetParameters", (void*)nothing3},
    {"engineGlobalSetParameters", (void*)nothing2},
};

VlModuleDescriptor vl_module_descriptor = {
    "*engine", 0, 0, 0, 0, 0, 0, sizeof exports / sizeof exports[0], exports,
};
