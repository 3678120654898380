/* "*plain": no init, no imports, but data full of addresses, so that a
 * link at another base shows every word the relocation list must move. */
#include "module_abi.h"

static const char* const words[] = {"alpha", "beta", "gamma", "delta"};
static const char* const* table = words;
static uint32_t scratch[16];
static uint32_t* scratch_end = &scratch[16];

static uint32_t VL_CDECL plain_sum(void)
{
    uint32_t s = 0;
    for (unsigned i = 0; i < 4; ++i) s += (uint32_t)(uintptr_t)table[i][0];
    return s + (uint32_t)(scratch_end - scratch);
}

static const VlModuleExport exports[] = {
    {"plain_sum", (void*)plain_sum},
    {"plain_words", (void*)words},
};

VlModuleDescriptor vl_module_descriptor = {
    "*plain", 0, 0, 0, 0, 0, 0, 2, exports,
};
