// Capacity model of the engine's pattern-automaton builder: it replays the
// build of both automata group by group (the private pools) and counts the
// compacted nodes in the shared arena, using the same node sizes and limits
// as the builder, so a database the compiler accepts never fails to build.
#include "capacity.h"

#include <algorithm>
#include <map>

#include "vps_format.h"

namespace vpsc {
namespace {

struct Node {
    uint8_t depth = 0;
    std::vector<std::pair<uint8_t, uint32_t>> kids;  // in insertion order
};

// Trie of one first-byte group; node 0 is the group's depth-1 node.
struct GroupTrie {
    std::vector<Node> nodes;
    explicit GroupTrie()
    {
        nodes.emplace_back();
        nodes[0].depth = 1;
    }
    uint32_t Child(uint32_t n, uint8_t b)
    {
        for (auto& k : nodes[n].kids)
            if (k.first == b)
                return k.second;
        return 0;
    }
};

}  // namespace

bool SimulateCapacity(const std::vector<const std::vector<uint8_t>*>& set1,
                      const std::vector<const std::vector<uint8_t>*>& set2, const std::vector<int>& set1Ids,
                      const std::vector<int>& set2Ids, CapacityReport& rep)
{
    rep = CapacityReport();
    rep.arenaFill = VPS_AC_HEADER;
    bool ok = true;
    for (int s = 1; s <= 2; ++s) {
        const auto& set = s == 1 ? set1 : set2;
        const auto& ids = s == 1 ? set1Ids : set2Ids;
        size_t i = 0;
        while (i < set.size()) {
            size_t j = i;
            uint8_t first = (*set[i])[0];
            GroupTrie t;
            uint64_t copies = 0;  // automaton 2: 1032-byte copies of growing sparse nodes
            while (j < set.size() && (*set[j])[0] == first) {
                const auto& p = *set[j];
                uint32_t n = 0;
                for (size_t k = 1; k < p.size(); ++k) {
                    uint32_t c = t.Child(n, p[k]);
                    if (!c) {
                        if (s == 2 && t.nodes[n].depth >= 2 && t.nodes[n].kids.size() >= 16)
                            ++copies;
                        c = uint32_t(t.nodes.size());
                        Node nn;
                        nn.depth = uint8_t(std::min<size_t>(k + 1, 255));
                        t.nodes.push_back(nn);
                        t.nodes[n].kids.push_back({p[k], c});
                        if (t.nodes[n].kids.size() == 256 && t.nodes[n].depth >= 2 && ok) {
                            rep.failure = CapacityReport::WideNode;
                            rep.failSet = s;
                            rep.failPattern = ids[j];
                            ok = false;
                        }
                    }
                    n = c;
                }
                ++j;
            }
            uint64_t count = t.nodes.size();
            // Pool use of this group.
            uint64_t pool = VPS_AC_HEADER;
            if (s == 1) {
                pool += count * VPS_AC_DENSE_NODE;  // every pool node of automaton 1 is dense
                if (count > rep.maxGroup1Nodes) {
                    rep.maxGroup1Nodes = uint32_t(count);
                    rep.maxGroup1Byte = first;
                }
                if (pool > VPS_AC_POOL1 && ok) {
                    rep.failure = CapacityReport::Pool1;
                    rep.failPattern = ids[i];
                    rep.failByte = first;
                    rep.failNodes = count;
                    ok = false;
                }
                rep.nodes1 += count;
            } else {
                for (auto& nd : t.nodes)
                    pool += nd.depth <= 2 ? VPS_AC_DENSE_NODE : VPS_AC_POOL2_SPARSE;
                pool += copies * VPS_AC_DENSE_NODE;
                if (pool - VPS_AC_HEADER > rep.maxPool2Bytes) {
                    rep.maxPool2Bytes = pool - VPS_AC_HEADER;
                    rep.maxPool2Byte = first;
                }
                if (pool > VPS_AC_POOL2 && ok) {
                    rep.failure = CapacityReport::Pool2;
                    rep.failPattern = ids[i];
                    rep.failByte = first;
                    rep.failNodes = pool;
                    ok = false;
                }
                rep.nodes2 += count;
            }
            // Compacted size in the arena.
            uint64_t arena = VPS_AC_DENSE_NODE;
            for (size_t k = 1; k < t.nodes.size(); ++k) {
                size_t c = t.nodes[k].kids.size();
                arena += c ? 8 + 4 * c : 12;
            }
            rep.arenaFill += arena;
            i = j;
        }
    }
    rep.usedSize = (rep.arenaFill & ~uint64_t(0xFFFF)) + 65536;
    if (ok && rep.usedSize + 256 > VPS_AC_ARENA_LIMIT) {
        rep.failure = CapacityReport::Arena;
        ok = false;
    }
    return ok;
}

}  // namespace vpsc
