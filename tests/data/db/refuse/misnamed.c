/* Refused: the table names it "helper", its descriptor says "*other". */
#include "module_abi.h"
static int call(void) { return 1; }
static const VlModuleExport exports[] = {{"call", (void*)call}};
VlModuleDescriptor vl_module_descriptor = {"*other", 0, 0, 0, 0, 0, 0, 1, exports};
