/* Refused: a GOT-relative relocation cannot be applied to a loaded image. */
#include "module_abi.h"
static int value = 3;
static int call(void) { return value; }
__asm__(".text\n.globl vl_gotoff_use\nvl_gotoff_use:\n movl value@GOTOFF(%ebx), %eax\n ret\n");
static const VlModuleExport exports[] = {{"call", (void*)call}};
VlModuleDescriptor vl_module_descriptor = {"*helper", 0, 0, 0, 0, 0, 0, 1, exports};
