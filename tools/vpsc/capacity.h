// Capacity model of the pattern-automaton build (see capacity.cpp).
#pragma once

#include <cstdint>
#include <vector>

namespace vpsc {

struct CapacityReport {
    enum Failure { None, Pool1, Pool2, Arena, WideNode } failure = None;
    int failPattern = -1;  // caller's id of a pattern in the failing group
    int failByte = -1;
    int failSet = 1;
    uint64_t failNodes = 0;
    uint64_t arenaFill = 0;
    uint64_t usedSize = 0;
    uint32_t maxGroup1Nodes = 0;
    int maxGroup1Byte = -1;
    uint64_t maxPool2Bytes = 0;
    int maxPool2Byte = -1;
    uint64_t nodes1 = 0, nodes2 = 0;
};

// Each set holds the unshifted pattern bytes (wildcards as 0xDD) in the order
// the section stores them: grouped by first byte. ids name the patterns in
// the report.
bool SimulateCapacity(const std::vector<const std::vector<uint8_t>*>& set1,
                      const std::vector<const std::vector<uint8_t>*>& set2, const std::vector<int>& set1Ids,
                      const std::vector<int>& set2Ids, CapacityReport& rep);

}  // namespace vpsc
