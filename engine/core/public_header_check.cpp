// Compiles the public C interface (include/veltoengine.h) against the
// engine's own declarations of its exports. A C-linkage function declared
// twice with different parameter or result types does not compile, and a
// typedef may be repeated only with the same type, so any difference
// between the two is a build error. The records are the engine's here; their
// layout is pinned below to the offsets the public header asserts for its
// own definitions. Nothing in this file ends up in the library.
#include <cstddef>
#include <type_traits>

#include "file_exports.h"
#include "object_check.h"
#include "query_exports.h"
#include "scan_info.h"
#include "scan_target.h"
#include "virus_names.h"
#include "virus_record.h"
#include "work.h"

#define VELTOENGINE_ENGINE_RECORDS
#include "veltoengine.h"

static_assert(sizeof(VirusInfoRecord) == 36 && offsetof(VirusInfoRecord, typeWord) == 30 &&
                  offsetof(VirusInfoRecord, extra) == 32,
              "VirusInfoRecord differs from the public layout");
static_assert(std::is_same<decltype(VirusInfoRecord::name), char[30]>::value &&
                  std::is_same<decltype(VirusInfoRecord::typeWord), uint16_t>::value &&
                  std::is_same<decltype(VirusInfoRecord::extra), uint32_t>::value,
              "VirusInfoRecord field types differ from the public ones");
static_assert(sizeof(VpsInformation) == 56 && offsetof(VpsInformation, version) == 4 &&
                  offsetof(VpsInformation, size) == 8 && offsetof(VpsInformation, label) == 12,
              "VpsInformation differs from the public layout");
static_assert(std::is_same<decltype(VpsInformation::info), uint32_t>::value &&
                  std::is_same<decltype(VpsInformation::version), uint32_t>::value &&
                  std::is_same<decltype(VpsInformation::size), uint32_t>::value &&
                  std::is_same<decltype(VpsInformation::label), char[44]>::value,
              "VpsInformation field types differ from the public ones");
