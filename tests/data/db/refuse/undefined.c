/* Refused: calls a function that no object defines. */
#include "module_abi.h"
extern int helper(void);
static int call(void) { return helper(); }
static const VlModuleExport exports[] = {{"call", (void*)call}};
VlModuleDescriptor vl_module_descriptor = {"*helper", 0, 0, 0, 0, 0, 0, 1, exports};
