/* "*helper": a second carried module that the test engine module imports.
 * Its init sets a counter that its one export counts on from. */
#include "module_abi.h"

static uint32_t counter;

static uint32_t VL_CDECL helper_next(void) { return ++counter; }

static uint32_t VL_CDECL helper_init(uint32_t zero)
{
    counter = 100 + zero;
    return 0;
}

static const VlModuleExport exports[] = {
    {"helper_next", (void*)helper_next},
};

VlModuleDescriptor vl_module_descriptor = {
    "*helper", 0, 0, 0, helper_init, 0, 0, 1, exports,
};
