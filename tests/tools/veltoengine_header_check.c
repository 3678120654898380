/* The public header compiled as plain C (C11, no GNU extensions beyond
 * attributes): callbacks of the documented shapes are accepted by the
 * typedefs, and the declarations can be taken as pointers without the
 * library. Built as an object only; nothing runs. */
#include "veltoengine.h"

static int on_report(const char* objectName, uint32_t virusId, uint32_t code, uint8_t flag, void* context,
                     uint8_t* stop)
{
    (void)objectName, (void)virusId, (void)code, (void)flag, (void)context, (void)stop;
    return 0;
}

static int on_report_nested(const char* objectName, uint32_t virusId, uint32_t code, uint8_t flag, void* context,
                            uint32_t level, uint8_t* stop)
{
    (void)objectName, (void)virusId, (void)code, (void)flag, (void)context, (void)level, (void)stop;
    return 0;
}

static bool on_memory(bool acquire, uint32_t size, void* context)
{
    (void)acquire, (void)size, (void)context;
    return false;
}

static int on_change(uint16_t kind, const VirusInfoRecord* record, void* context)
{
    (void)kind, (void)record, (void)context;
    return 0;
}

VlScanCallback veltoengine_c_report = on_report;
VlScanCallbackNested veltoengine_c_report_nested = on_report_nested;
VlMemoryCallback veltoengine_c_memory = on_memory;
VpsChangeCallback veltoengine_c_change = on_change;
VlErrorCode (*veltoengine_c_initialize)(VpsChangeCallback, bool, uint32_t, uint32_t, uint32_t, VlScanCallback,
                                        VlMemoryCallback, void*, void**) = vlworkInitialize;
VlErrorCode (*veltoengine_c_cleanup)(void) = vlworkCleanup;
_Static_assert(sizeof(VirusInfoRecord) == 36 && sizeof(VpsInformation) == 56, "record sizes");
