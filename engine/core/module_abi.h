/* Calling interface between the engine and the native code modules carried
 * in the virus database (module images "VPSU"/"VPSE").
 *
 * This header is shared by the engine (C++) and by the module sources (C,
 * compiled freestanding for i386), so it uses plain C and <stdint.h> only.
 * Every entry point and every callback uses the cdecl convention: arguments
 * on the stack right to left, the caller pops them, EAX carries the answer,
 * EBX, ESI, EDI and EBP are preserved. All words are 32 bits wide; pointers
 * are 32-bit addresses.
 */
#ifndef VL_MODULE_ABI_H
#define VL_MODULE_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VL_CDECL __attribute__((cdecl))

/* A four-character code is a u32 whose bytes, in memory order, spell the
 * word: "SCOH" is 'S' | 'C' << 8 | 'O' << 16 | 'H' << 24. */
#define VL_FOURCC(a, b, c, d)                                                                                     \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) |                    \
     ((uint32_t)(uint8_t)(d) << 24))

/* Module image magic words (first word of an image). */
#define VL_MODULE_MAGIC_PLAIN VL_FOURCC('V', 'P', 'S', 'U')
#define VL_MODULE_MAGIC_SCRAMBLED VL_FOURCC('V', 'P', 'S', 'E')

/* Thread tags handed to engineThreadStart. */
#define VL_TAG_SCAN VL_FOURCC('S', 'C', 'O', 'H')
#define VL_TAG_NAMES VL_FOURCC('G', 'T', 'V', 'I')
#define VL_TAG_REPAIR VL_FOURCC('C', 'L', 'O', 'H')
/* Parameter codes. */
#define VL_PARAM_NAME_COUNT VL_FOURCC('N', 'O', 'V', 'R')
#define VL_PARAM_LAST_ERROR VL_FOURCC('L', 'E', 'R', 'R')
/* Messages from the module to the engine's callback. */
#define VL_MSG_ERROR VL_FOURCC('E', 'R', 'R', 'O')
#define VL_MSG_VIRUS VL_FOURCC('V', 'I', 'R', 'U')
#define VL_MSG_NAME VL_FOURCC('V', 'I', 'R', 'N')

/* callback(context, message code, first value, second value); the engine's
 * callbacks answer 0.
 *   "ERRO": second = the error.
 *   "VIRU": first = address of the NUL-terminated name, second = type word.
 *   "VIRN": first = address of the name, second = type | subtype << 8. */
typedef uint32_t(VL_CDECL* VlModuleCallback)(void* context, uint32_t code, uint32_t first, uint32_t second);

/* The nine entry points the engine imports from the module "*engine", in
 * the order of its import group. A thread handle is an opaque non-zero u32;
 * 0 from engineThreadStart means failure. engineMain's argument is the file
 * object (scan and repair threads) or the number from "NOVR" (name thread). */
typedef uint32_t(VL_CDECL* VlEngineThreadStartFn)(uint32_t tag, uint32_t reserved, VlModuleCallback callback,
                                                  void* context);
typedef uint32_t(VL_CDECL* VlEngineThreadStopFn)(uint32_t thread);
typedef uint32_t(VL_CDECL* VlEngineMainFn)(uint32_t thread, uint32_t argument, uint32_t mode, uint32_t reserved);
typedef uint32_t(VL_CDECL* VlEngineThreadSetParameterFn)(uint32_t thread, uint32_t code, uint32_t value);
typedef uint32_t(VL_CDECL* VlEngineGlobalSetParameterFn)(uint32_t code, uint32_t value);
typedef uint32_t(VL_CDECL* VlEngineThreadGetParameterFn)(uint32_t thread, uint32_t code, uint32_t* value);
typedef uint32_t(VL_CDECL* VlEngineGlobalGetParameterFn)(uint32_t code, uint32_t* value);
typedef uint32_t(VL_CDECL* VlEngineThreadSetParametersFn)(uint32_t thread, const uint32_t* pairs, uint32_t count);
typedef uint32_t(VL_CDECL* VlEngineGlobalSetParametersFn)(const uint32_t* pairs, uint32_t count);

#define VL_ENGINE_ENTRY_COUNT 9
#define VL_ENGINE_ENTRY_NAMES                                                                                     \
    "engineThreadStart", "engineThreadStop", "engineMain", "engineThreadSetParameter",                            \
        "engineGlobalSetParameter", "engineThreadGetParameter", "engineGlobalGetParameter",                       \
        "engineThreadSetParameters", "engineGlobalSetParameters"

/* Services of the built-in export module "*runtime", in export order. The
 * file object is the one engineMain received. */
typedef void*(VL_CDECL* VlRtMallocFn)(uint32_t size);
typedef void(VL_CDECL* VlRtFreeFn)(void* block);
typedef int32_t(VL_CDECL* VlRtOpenFn)(const char* name, uint32_t mode); /* always -1 */
typedef int32_t(VL_CDECL* VlRtReadFn)(void* file, void* buffer, uint32_t count);
typedef int32_t(VL_CDECL* VlRtWriteFn)(void* file, const void* buffer, uint32_t count);
typedef int32_t(VL_CDECL* VlRtCloseFn)(void* file); /* always 0 */
typedef uint32_t(VL_CDECL* VlRtTellFn)(void* file);
typedef uint32_t(VL_CDECL* VlRtLseekFn)(void* file, int32_t offset, uint32_t origin);
typedef uint32_t(VL_CDECL* VlRtNothingFn)(void); /* diropen, dirread (0) and the rest */

#define VL_RUNTIME_EXPORT_COUNT 21
#define VL_RUNTIME_EXPORT_NAMES                                                                                   \
    "malloc", "free", "open", "read", "write", "close", "tell", "lseek", "diropen", "dirread", "dirclose",        \
        "move", "unlink", "createtemp", "opensectordevice", "readsector", "writesector", "closesectordevice",     \
        "openmemory", "getmemory", "closememory"

/* Module descriptor and import groups, as they lie in a loaded code image
 * (every pointer already relocated). */
typedef struct VlModuleExport {
    const char* name;
    void* address;
} VlModuleExport;

typedef struct VlModuleSymbol {
    const char* name;
    void** slot;
} VlModuleSymbol;

struct VlModuleDescriptor;

typedef struct VlImportGroup {
    const char* module; /* "*runtime", "*engine", ... */
    struct VlImportGroup* next;
    uint32_t symbolCount;
    struct VlModuleDescriptor* resolved; /* set by the linker */
    uint32_t enabled;                    /* 0: cannot be linked */
    void* defaultValue;                  /* written into every slot while unlinked */
    VlModuleSymbol* symbols;
} VlImportGroup;

typedef struct VlModuleDescriptor {
    const char* name;                /* "*" and the module's name */
    struct VlModuleDescriptor* next; /* set by the linker */
    uint32_t references;
    void* base; /* set by the linker */
    uint32_t(VL_CDECL* init)(uint32_t zero);
    void(VL_CDECL* fini)(void);
    VlImportGroup* imports;
    uint32_t exportCount;
    const VlModuleExport* exports;
} VlModuleDescriptor;

/* The symbol by which the database compiler finds a module's descriptor in
 * the linked object. */
#define VL_MODULE_DESCRIPTOR_SYMBOL "vl_module_descriptor"

#if defined(__cplusplus)
static_assert(sizeof(VlModuleDescriptor) == 36, "descriptor is nine words");
static_assert(sizeof(VlImportGroup) == 28, "import group is seven words");
#else
_Static_assert(sizeof(VlModuleDescriptor) == 36, "descriptor is nine words");
_Static_assert(sizeof(VlImportGroup) == 28, "import group is seven words");
#endif

/* Scrambling of "VPSE" code images. The key table is this project's own: a
 * run of non-zero bytes ended by its NUL; it restarts from its first byte
 * whenever the next byte would be the NUL.
 *   plain  = rol1(stored) ^ key ^ counter ^ second
 *   stored = ror1(plain ^ key ^ counter ^ second)
 * with counter raised (mod 256) before each byte. */
#define VL_MODULE_KEY_TABLE                                                                                       \
    "\x5e\xa3\x17\xc9\x2b\x71\xd4\x08\x9f\x36\xe2\x4d\xb8\x63\x1a\xf5"                                            \
    "\x87\x2c\xd1\x6e\x93\x05\xba\x48\xe7\x3f\x7c\xa9\x14\xcb\x56\x81"

static inline void VlModuleDescramble(uint8_t* code, uint32_t length, uint32_t counter, uint32_t second)
{
    static const char key[] = VL_MODULE_KEY_TABLE;
    uint32_t k = 0;
    for (uint32_t i = 0; i < length; ++i) {
        counter = (counter + 1) & 0xFF;
        uint8_t b = code[i];
        b = (uint8_t)((b << 1) | (b >> 7));
        code[i] = (uint8_t)(b ^ (uint8_t)key[k] ^ (uint8_t)counter ^ (uint8_t)second);
        if (key[++k] == 0)
            k = 0;
    }
}

static inline void VlModuleScramble(uint8_t* code, uint32_t length, uint32_t counter, uint32_t second)
{
    static const char key[] = VL_MODULE_KEY_TABLE;
    uint32_t k = 0;
    for (uint32_t i = 0; i < length; ++i) {
        counter = (counter + 1) & 0xFF;
        uint8_t b = (uint8_t)(code[i] ^ (uint8_t)key[k] ^ (uint8_t)counter ^ (uint8_t)second);
        code[i] = (uint8_t)((b >> 1) | (b << 7));
        if (key[++k] == 0)
            k = 0;
    }
}

#ifdef __cplusplus
}
#endif

#endif /* VL_MODULE_ABI_H */
