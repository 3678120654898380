// Checks a parsed source against everything the engine relies on, lays the
// sections out and writes "400.vps".
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <zlib.h>

#include "capacity.h"
#include "vps_format.h"
#include "vpsc.h"

namespace vpsc {

// Fills the record and hashes it through the same two calls as AddRecord, so an identifier
// computed here equals the one the compiler files for the same name, type, subtype and extra.
uint32_t VirusId(const std::string& name, uint8_t type, uint8_t sub, uint32_t extra)
{
    VirusInfoRecord r;
    VirusRecordFill(&r, type, sub, name.c_str(), extra);
    return VirusRecordId(r);
}

namespace {

// Accepts the bytes 0x20 to 0x7E. An empty string passes, so callers that need at least one
// character test for that themselves.
bool Printable(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

// The result has eight digits whatever the value, with leading zeros. LayKeyed writes it as the
// key of an entry, and CheckCapacity cuts the last two digits out of it to show a single byte.
std::string Hex8(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

bool CheckName(const std::string& name, const Loc& loc, Diag& diag, const char* what)
{
    // The message states the limit 29 as plain text, so a change to VIRUS_NAME_MAX has to be
    // carried over there by hand.
    if (name.empty() || name.size() > VIRUS_NAME_MAX || !Printable(name)) {
        diag.Error(loc, "virus-name",
                   std::string(what) + " name \"" + name + "\" must be 1 to 29 printable characters");
        return false;
    }
    return true;
}

// Trie over the patterns of one set, used to find patterns that a scan could
// never report: a proper prefix of another, or one inside another.
class OverlapFinder {
public:
    // Node 0 is the root, and a node's number is its index in terminal_, which therefore grows by
    // one entry per new node. The patterns are kept by reference: the vector passed in has to
    // outlive the finder.
    explicit OverlapFinder(const std::vector<std::vector<int>>& pats) : pats_(pats)
    {
        terminal_.push_back(-1);
        for (size_t i = 0; i < pats.size(); ++i) {
            uint32_t n = 0;
            for (int b : pats[i]) {
                // The key packs the parent node above a 9-bit label. Labels are stored plus one,
                // so the wildcard -1 becomes 0 and byte 0xFF becomes 256, which is why 8 bits
                // would not do. Byte 0x41 below node 5 gives 5 * 512 + 0x42 = 2626.
                uint64_t key = (uint64_t(n) << 9) | uint32_t(b + 1);
                auto it = kids_.find(key);
                if (it == kids_.end()) {
                    uint32_t c = uint32_t(terminal_.size());
                    terminal_.push_back(-1);
                    kids_.emplace(key, c);
                    // Noted only when the child is created, so a label appears once per node
                    // however many patterns share that branch.
                    labels_[n].push_back(b);
                    n = c;
                } else {
                    n = it->second;
                }
            }
            // The first of several equal patterns keeps the node. CheckSet reports duplicates
            // beforehand and builds no finder once there is an error, so with it one index per
            // node is enough.
            if (terminal_[n] < 0)
                terminal_[n] = int(i);
        }
    }

    // First pattern that lies inside pats[q] at offset k > 0, or is a proper
    // prefix of it (k = 0); -1 when none. "??" on either side matches anything.
    int Find(size_t q, size_t& offset) const
    {
        // For each start k the trie is walked from the root with all nodes that still match. With
        // Q = 41 42 43 44 and another pattern 42 43 44, the start k = 0 finds nothing and k = 1
        // reaches the end of the other pattern at j = 3, so offset becomes 1. Smaller starts are
        // tried first, and the search stops at its first hit. When -1 is returned, offset is left
        // as it was.
        const auto& Q = pats_[q];
        for (size_t k = 0; k < Q.size(); ++k) {
            std::vector<uint32_t> cur = {0}, next;
            for (size_t j = k; j < Q.size() && !cur.empty(); ++j) {
                next.clear();
                for (uint32_t n : cur) {
                    // A wildcard in Q may stand for whatever the other pattern has there, so all
                    // children are followed, the wildcard child among them.
                    if (Q[j] < 0) {
                        auto it = labels_.find(n);
                        if (it != labels_.end())
                            for (int b : it->second)
                                Push(n, b, next);
                    } else {
                        // A literal matches its own branch and also a wildcard in the other
                        // pattern, so up to two nodes follow from each one.
                        Push(n, Q[j], next);
                        Push(n, -1, next);
                    }
                }
                for (uint32_t n : next) {
                    int p = terminal_[n];
                    // Pattern q is in the trie too and would otherwise be found inside itself at k
                    // = 0.
                    if (p < 0 || size_t(p) == q)
                        continue;
                    bool whole = k == 0 && j + 1 == Q.size();
                    if (!whole) {
                        offset = k;
                        return p;
                    }
                }
                cur.swap(next);
                // Each wildcard can multiply the nodes being followed. Past 4096 the walk goes on
                // with the first 4096 of them, so that time and memory stay bounded.
                if (cur.size() > 4096)
                    cur.resize(4096);  // wildcard blow-up guard
            }
        }
        return -1;
    }

private:
    void Push(uint32_t n, int b, std::vector<uint32_t>& out) const
    {
        // The key has to be built exactly as in the constructor. A missing child adds nothing, and
        // that is how a branch of the walk dies out.
        auto it = kids_.find((uint64_t(n) << 9) | uint32_t(b + 1));
        if (it != kids_.end())
            out.push_back(it->second);
    }
    const std::vector<std::vector<int>>& pats_;
    std::unordered_map<uint64_t, uint32_t> kids_;
    std::unordered_map<uint32_t, std::vector<int>> labels_;
    // Index of the pattern that ends at the node, or -1 when none does.
    std::vector<int> terminal_;
};

// A record together with the place that first produced it, so that a later collision can name the
// earlier line.
struct Record {
    VirusInfoRecord rec;
    Loc loc;
    std::string what;
    bool keyable = true;  // keys of "d", "u", "v" may name it
};

}  // namespace

// False means a malformed list and sets err. A part without any list is no failure here: the
// result is true with hasList false, and the caller decides what that means. After a failure,
// names may still hold the entries read before it.
bool ParsePolyNames(const Bytes& part0, std::vector<PolyName>& names, std::string& err, bool& hasList)
{
    names.clear();
    hasList = false;
    // Both marker bytes have to lie within the first 80 bytes, so the last possible start is index
    // 78. A part of 0 or 1 bytes skips the loop and counts as having no list.
    size_t lim = std::min<size_t>(part0.size(), 80);
    size_t at = 0;
    for (; at + 1 < lim; ++at)
        if (part0[at] == 0xFF && part0[at + 1] == 0xFF)
            break;
    if (at + 1 >= lim)
        return true;  // no list
    hasList = true;
    if (at < 32) {
        err = "part 0 holds FF FF inside its first 32 bytes, which the parameter block overwrites; "
              "the name list would be read from there";
        return false;
    }
    size_t p = at + 2;
    for (;;) {
        // The four bytes tested here cover the GetU32 below as well as the type and subtype bytes,
        // so this has to come before those reads on every turn.
        if (p + 4 > part0.size()) {
            err = "the name list runs past the end of part 0 without its FF FF FF FF end";
            return false;
        }
        // The end mark is tested before the bytes are taken as an entry. An entry can therefore
        // not have type and subtype FF and a name that starts with FF FF.
        if (GetU32(&part0[p]) == 0xFFFFFFFFu)
            break;
        PolyName n;
        n.type = part0[p];
        n.sub = part0[p + 1];
        size_t q = p + 2;
        while (q < part0.size() && part0[q])
            ++q;
        if (q >= part0.size()) {
            err = "a name of the name list runs past the end of part 0";
            return false;
        }
        n.name.assign(part0.begin() + p + 2, part0.begin() + q);
        names.push_back(n);
        // Steps over the NUL and three more bytes to the next entry. With an entry at 42 and the
        // name "AB" at 44 and 45, the NUL is at 46 and the next entry starts at 50. If that lies
        // past the end of the part, the size test at the top of the loop catches it.
        p = q + 1 + 3;
    }
    return true;
}

namespace {

// One compilation. The checks run in the order of the source's kinds, so
// the messages come in that order; when none is an error, one writer per
// section lays the body out and Finish writes the header and compresses.
class Compiler {
public:
    Compiler(Source& src, const Options& opt, Diag& diag) : src_(src), opt_(opt), diag_(diag) {}

    // The order of the checks matters. CheckCapacity and the pattern records need the sets that
    // CheckPatterns fills, IndexRecordKeys needs the records of patterns, macros and routines, and
    // ResolveKeys needs that index. A failed check does not stop the later ones, so one run
    // reports as many errors as it can.
    bool Run(Compiled& out)
    {
        CheckLabel();
        CheckPatterns();
        CheckCapacity();
        CollectPatternAndMacroRecords();
        CheckRoutines();
        IndexRecordKeys();
        ResolveKeys(src_.links, "link");
        ResolveKeys(src_.descriptions, "description");
        ResolveKeys(src_.flags, "flags");
        CheckSettings();
        CheckFileTypes();
        CheckDataFiles();
        CheckModules();
        // The writers below test nothing again. They copy names and data into fixed-size fields
        // and rely on the limits checked above, so they must not run after an error.
        if (diag_.Errors())
            return false;

        LayPatterns();
        LayRoutines();
        LayModules();
        LayFileTypes();
        LayKeyed(4, src_.links);
        LayKeyed(5, src_.descriptions);
        LayKeyed(8, src_.flags);
        LayStrings(6, src_.typesF);
        LayStrings(7, src_.typesT);
        LaySettings();
        LayDataFiles();
        return Finish(out);
    }

private:
    void CheckLabel();
    void CheckPatterns();
    void CheckSet(int s);
    void CheckCapacity();
    void AddRecord(const std::string& name, uint8_t type, uint8_t sub, uint32_t extra, const Loc& loc,
                   const char* what, bool keyable = true);
    void CollectPatternAndMacroRecords();
    void CheckRoutines();
    void IndexRecordKeys();
    void ResolveKeys(std::vector<KeyedText>& list, const char* section);
    void CheckSettings();
    void CheckFileTypes();
    void CheckDataFiles();
    void CheckModules();

    // Section writers: 0 patterns, 1 routines, 2 module table, 3 file-type
    // table, 4 links, 5 descriptions, 6 and 7 type lists, 8 flags,
    // 9 settings, 10 data files.
    void LayPatterns();
    void LayRoutines();
    void LayModules();
    void LayFileTypes();
    void LayKeyed(int i, const std::vector<KeyedText>& list);
    void LayStrings(int i, const std::vector<std::string>& list);
    void LaySettings();
    void LayDataFiles();
    bool Finish(Compiled& out);

    Source& src_;
    const Options& opt_;
    Diag& diag_;
    // Accepted patterns, indexed by set number. They point into src_.patterns, so that container
    // must not grow or be reordered during a run.
    std::vector<Pattern*> sets_[3];
    CapacityReport cap_;
    // The size hint written to the header: the simulated arena size, or the source's own number
    // when one is given.
    uint32_t hint_ = 0;
    std::map<uint32_t, Record> records_;                  // identifier -> record
    std::map<std::string, std::vector<uint32_t>> byKey_;  // name/type/sub -> ids (extra 0 / 1)
    Bytes sec_[11];
    // Whether a section goes into the file. Where this stays false, Finish leaves the directory
    // entry at offset 0 and size 0.
    bool have_[11] = {};
};

void Compiler::CheckLabel()
{
    // Finish copies the label by its length into the header, so this limit is what keeps the copy
    // inside its field.
    if (src_.label.size() > VPS_LABEL_MAX || src_.label.find('\0') != std::string::npos)
        diag_.Error(src_.labelLoc, "label",
                    "the version label holds at most 10 characters (its NUL must lie before word 252)");
}

// Tests on one pattern go on after a failure, so that all its errors are listed. Only a pattern
// that passes them enters sets_, which means that the capacity figures and the records leave
// rejected ones out.
void Compiler::CheckPatterns()
{
    for (auto& p : src_.patterns) {
        bool ok = true;
        size_t L = p.bytes.size();
        if (L < 3 || L > 255) {
            diag_.Error(p.loc, "pattern-length",
                        "a pattern has 3 to 255 bytes, this one " + std::to_string(L) +
                            (L < 3 ? " (shorter ones are never reported)" : ""));
            ok = false;
        }
        // The call stands to the left of && so that the name is checked even when the length was
        // already wrong.
        ok = CheckName(p.name, p.loc, diag_, "the pattern's") && ok;
        if (p.kind == 0) {
            diag_.Error(p.loc, "kind-mask", "kind mask 0 matches only when every pattern is asked for");
            ok = false;
        }
        int wild = 0;
        bool dd = false;
        for (size_t i = 0; i < L; ++i) {
            if (p.bytes[i] < 0) {
                ++wild;
                if (i < 2) {
                    diag_.Error(p.loc, "wildcard-position",
                                "a wildcard at index " + std::to_string(i) + ": the first two bytes are literal");
                    ok = false;
                }
            } else if (p.bytes[i] == VPS_WILDCARD_LABEL && i >= 2) {
                // CheckCapacity and LayPatterns turn a wildcard into VPS_WILDCARD_LABEL, so from
                // there on this literal cannot be told from one. The first two positions are
                // exempt because a wildcard is not allowed there.
                dd = true;
            }
        }
        if (wild && p.set == 2) {
            diag_.Error(p.loc, "wildcard-set2", "set 2 holds exact patterns only");
            ok = false;
        }
        if (wild > opt_.maxWildcards) {
            diag_.Error(p.loc, "wildcard-count",
                        std::to_string(wild) + " wildcards; at most " + std::to_string(opt_.maxWildcards) +
                            " are allowed");
            ok = false;
        }
        // Set 2 takes exact patterns only, and its wildcard test has already run with the old set
        // number, so the move has to ask for no wildcards itself. The new set number is stored in
        // the caller's source.
        if (dd && p.set == 1) {
            if (opt_.ddToSet2 && !wild) {
                p.set = 2;
            } else {
                diag_.Error(p.loc, "literal-dd",
                            "a literal DD at index 2 or later acts as a wildcard in set 1"
                            " (put the pattern in set 2, or use option dd-to-set2)");
                ok = false;
            }
        }
        // CheckSet relies on this filter: a pattern that gets here has at least 3 bytes and a
        // literal first byte, so sorting by bytes[0] is well defined.
        if (ok)
            sets_[p.set].push_back(&p);
    }
    if (sets_[1].empty())
        diag_.Error(Loc{src_.path, 0}, "set1-empty", "set 1 is empty: the automaton build would fail with 42000");
    for (int s = 1; s <= 2; ++s)
        CheckSet(s);
}

// Size, order (stable, by the first unshifted byte: each first byte one
// run), duplicates and, unless allowed, patterns a scan never reports.
void Compiler::CheckSet(int s)
{
    std::vector<Pattern*>& set = sets_[s];
    // Index 65535 is the 65536th pattern, the first one over the limit. This runs before the sort,
    // so it is also the first in source order.
    if (set.size() > 65535)
        diag_.Error(set[65535]->loc, "set-size",
                    "set " + std::to_string(s) + " holds " + std::to_string(set.size()) +
                        " patterns; at most 65535");
    std::stable_sort(set.begin(), set.end(),
                     [](const Pattern* a, const Pattern* b) { return a->bytes[0] < b->bytes[0]; });
    std::map<std::vector<int>, const Pattern*> seen;
    for (auto* p : set) {
        // Only the bytes are compared, so equal patterns with different names or kinds are
        // duplicates too. The map keeps the first one, and each later copy refers to its line.
        auto r = seen.emplace(p->bytes, p);
        if (!r.second)
            diag_.Error(p->loc, "pattern-duplicate",
                        "the same pattern is on line " + std::to_string(r.first->second->loc.line));
    }
    // The search runs only while there is no error at all, including errors from earlier checks.
    // An overlap reported for set 1 therefore keeps set 2 from being searched until it is
    // resolved.
    if (!opt_.allowOverlap && diag_.Errors() == 0) {
        std::vector<std::vector<int>> pats;
        for (auto* p : set)
            pats.push_back(p->bytes);
        OverlapFinder f(pats);
        for (size_t q = 0; q < pats.size(); ++q) {
            size_t off = 0;
            int p = f.Find(q, off);
            if (p < 0)
                continue;
            // P is the pattern contained and Q the one around it. The error is placed at P and
            // names the line of Q, with at most one message per Q.
            const Pattern* P = set[p];
            const Pattern* Q = set[q];
            diag_.Error(
                P->loc, off ? "pattern-inside" : "pattern-prefix",
                std::string("this pattern ") +
                    (off ? "occurs at offset " + std::to_string(off) + " inside" : "is a proper prefix of") +
                    " the pattern on line " + std::to_string(Q->loc.line) +
                    ", so one of them is never reported (option allow-overlap)");
        }
    }
}

// The automata's build pools and arena, as the engine would fill them, and
// the size hint of the header.
void Compiler::CheckCapacity()
{
    // The wildcard takes the label VPS_WILDCARD_LABEL here, without the shift that LayPatterns
    // adds to the bytes in the file.
    std::vector<std::vector<uint8_t>> b1, b2;
    for (auto* p : sets_[1]) {
        std::vector<uint8_t> v;
        for (int b : p->bytes)
            v.push_back(uint8_t(b < 0 ? int(VPS_WILDCARD_LABEL) : b));
        b1.push_back(v);
    }
    for (auto* p : sets_[2])
        b2.push_back(std::vector<uint8_t>(p->bytes.begin(), p->bytes.end()));
    // The pointers are taken only now that b1 and b2 are complete, since a push_back could have
    // moved their elements. The indices passed along are positions in sets_, which lets
    // failPattern be used to look up a source line.
    std::vector<const std::vector<uint8_t>*> r1, r2;
    std::vector<int> i1, i2;
    for (size_t i = 0; i < b1.size(); ++i)
        r1.push_back(&b1[i]), i1.push_back(int(i));
    for (size_t i = 0; i < b2.size(); ++i)
        r2.push_back(&b2[i]), i2.push_back(int(i));
    // With set 1 empty nothing is simulated and cap_ keeps its initial values. CheckPatterns has
    // already reported that case as an error.
    if (!sets_[1].empty() && !SimulateCapacity(r1, r2, i1, i2, cap_)) {
        auto where = [&](int set) {
            return cap_.failPattern >= 0 ? sets_[set][cap_.failPattern]->loc : Loc{src_.path, 0};
        };
        switch (cap_.failure) {
        case CapacityReport::Pool1:
            // The last two of the eight hex digits are the byte itself: 0x4D gives "0000004D" and
            // then "4D".
            diag_.Error(where(1), "capacity-group1",
                        "the set-1 group of first byte " + Hex8(cap_.failByte).substr(6) + " needs " +
                            std::to_string(cap_.failNodes) + " pool nodes; the build pool holds 3046");
            break;
        case CapacityReport::Pool2:
            diag_.Error(where(2), "capacity-group2",
                        "the set-2 group of first byte " + Hex8(cap_.failByte).substr(6) + " needs " +
                            std::to_string(cap_.failNodes) + " pool bytes; the build pool holds 9437184");
            break;
        case CapacityReport::WideNode: {
            // The failing pattern index is in the set that failed; search both.
            Loc l = where(cap_.failSet);
            diag_.Error(l, "capacity-wide-node",
                        "a node below depth 1 would get 256 children; its child count is one byte");
            break;
        }
        case CapacityReport::Arena:
            // The arena is filled by all patterns together, so no single one is to blame. The
            // error goes to the line of the hint if the source has one, else to the file as a
            // whole.
            diag_.Error(src_.hintLoc.line ? src_.hintLoc : Loc{src_.path, 0}, "capacity-arena",
                        "the automaton arena needs " + std::to_string(cap_.usedSize) +
                            " bytes; it must stay below 16 MiB (24-bit offsets)");
            break;
        default:
            break;
        }
    }
    hint_ = uint32_t(cap_.usedSize);
    if (!src_.hintAuto) {
        hint_ = src_.hint;
        // The sums are done in 64 bits, so a hint near the 32-bit limit cannot wrap round and
        // pass. With a used size of 100000 the smallest hint accepted is 99744, because 99744 +
        // 256 is exactly 100000.
        if (cap_.usedSize > uint64_t(hint_) + 256 || uint64_t(hint_) + 256 > VPS_AC_ARENA_LIMIT)
            diag_.Error(src_.hintLoc, "hint",
                        "the hint " + std::to_string(hint_) + " must satisfy used size " +
                            std::to_string(cap_.usedSize) + " <= hint + 256 <= 16 MiB");
    }
}

void Compiler::AddRecord(const std::string& name, uint8_t type, uint8_t sub, uint32_t extra, const Loc& loc,
                         const char* what, bool keyable)
{
    Record r;
    r.keyable = keyable;
    VirusRecordFill(&r.rec, type, sub, name.c_str(), extra);
    r.loc = loc;
    r.what = what;
    uint32_t id = VirusRecordId(r.rec);
    // Identifier 0 is kept free because ResolveKeys uses key 0 for the default entry, which could
    // otherwise not be told from a real record.
    if (id == 0) {
        diag_.Error(loc, "identifier-zero", "the identifier of \"" + name + "\" is 0, which means no virus");
        return;
    }
    auto it = records_.find(id);
    if (it != records_.end()) {
        // The whole record is compared. An equal one is the same virus met again, for example a
        // pattern and a routine that share a name, and is merged. A different one with the same
        // identifier is an error, since the map and the keys can hold just one.
        if (memcmp(&it->second.rec, &r.rec, sizeof r.rec) != 0)
            diag_.Error(loc, "identifier-collision",
                        "\"" + name + "\" has the identifier " + Hex8(id) + " of \"" + it->second.rec.name +
                            "\" on line " + std::to_string(it->second.loc.line));
        else
            it->second.keyable = it->second.keyable || r.keyable;
        return;
    }
    records_[id] = r;
}

void Compiler::CollectPatternAndMacroRecords()
{
    {  // in source order, so a collision names the later line
        // The sets are sorted by first byte by now, so they serve only to tell which patterns were
        // accepted while the loop follows the source. A rejected pattern gets no record, and a key
        // that names it may then be reported as unknown as well.
        std::set<const Pattern*> accepted(sets_[1].begin(), sets_[1].end());
        accepted.insert(sets_[2].begin(), sets_[2].end());
        for (auto& p : src_.patterns)
            if (accepted.count(&p))
                AddRecord(p.name, p.kind, p.sub, 0, p.loc, "pattern");
    }
    for (auto& m : src_.macros) {
        if (!CheckName(m.name, m.loc, diag_, "the macro"))
            continue;
        if (m.type == 0 && m.sub == 0) {
            diag_.Error(m.loc, "type-word-zero", "type word 0 means no virus");
            continue;
        }
        // A scan report carries extra 1 (that is the identifier keys name);
        // the module's name listing enters the name table with extra 0.
        AddRecord(m.name, m.type, m.sub, 1, m.loc, "macro");
        // Not keyable, so a macro's name normally leads to one identifier, that with extra 1. If a
        // pattern or routine has the same name, type and subtype, its record with extra 0 equals
        // this one, the merge makes it keyable, and a key by that name becomes ambiguous.
        AddRecord(m.name, m.type, m.sub, 0, m.loc, "macro listing", false);
    }
}

void Compiler::CheckRoutines()
{
    int nA = 0, nB = 0;
    for (auto& r : src_.routines) {
        int& n = r.table == 'A' ? nA : nB;
        // Testing for equality with the first number over the limit gives one message per table,
        // placed at the first routine too many, such as the 256th of table B.
        if (++n == (r.table == 'A' ? int(VPS_POLY_MAX_A) + 1 : 256))
            diag_.Error(r.loc, "poly-count",
                        r.table == 'A' ? "table A holds at most 15 routines"
                                       : "table B holds at most 255 routines");
    }
    for (auto& r : src_.routines) {
        if (r.part0.size() < 32) {
            diag_.Error(r.loc, "poly-param-block", "part 0 needs its first 32 bytes for the parameter block");
            continue;
        }
        // The limit holds for part 0 and part 1 together but for the code on its own, so 65535 is
        // the largest size of each.
        if (r.part0.size() + r.part1.size() >= 65536 || r.code.size() >= 65536) {
            diag_.Error(r.loc, "poly-size", "a routine's data and its code must each stay below 65536 bytes");
            continue;
        }
        if (r.code.empty()) {
            diag_.Error(r.loc, "poly-code", "the routine has no code");
            continue;
        }
        std::vector<PolyName> names;
        std::string err;
        bool hasList = false;
        if (!ParsePolyNames(r.part0, names, err, hasList)) {
            diag_.Error(r.loc, "poly-name-list", err);
            continue;
        }
        if (!hasList) {
            diag_.Error(r.loc, "poly-name-list",
                        "the routine has no name list (FF FF within the first 80 bytes of part 0), "
                        "so nothing it finds can be named");
            continue;
        }
        // A bad name drops only that name, and the remaining ones are still checked and recorded.
        for (auto& n : names) {
            if (!CheckName(n.name, r.loc, diag_, "the routine's"))
                continue;
            if (n.type == 0 && n.sub == 0) {
                diag_.Error(r.loc, "type-word-zero",
                            "name \"" + n.name + "\" has type word 0, which means no virus");
                continue;
            }
            AddRecord(n.name, n.type, n.sub, 0, r.loc, "routine");
        }
    }
}

void Compiler::IndexRecordKeys()
{
    for (auto& kv : records_) {
        if (!kv.second.keyable)
            continue;
        const auto& rc = kv.second.rec;
        // Names passed CheckName and so hold no byte 0x01, which makes it a separator that cannot
        // run two fields together. The low byte of the type word comes first and then the high
        // one, so 0x0203 gives "3" and "2". ResolveKeys has to build its key in the same order.
        std::string k = std::string(rc.name) + "\x01" + std::to_string(rc.typeWord & 0xFF) + "\x01" +
                        std::to_string(rc.typeWord >> 8);
        byKey_[k].push_back(kv.first);
    }
}

// Writes the resolved identifier into each entry, which LayKeyed later prints. An entry that fails
// leaves the loop turn by continue, so it takes no part in the duplicate test at the end.
void Compiler::ResolveKeys(std::vector<KeyedText>& list, const char* section)
{
    std::set<uint32_t> used;
    for (auto& k : list) {
        if (k.text.find('\0') != std::string::npos) {
            diag_.Error(k.loc, "keyed-text", "a keyed text holds no NUL");
            continue;
        }
        switch (k.ref.kind) {
        case VirusRef::Default:
            k.key = 0;
            break;
        case VirusRef::RawId:
            k.key = k.ref.id;
            // The lookup covers records that are not keyable by name too, so a macro's listing
            // identifier can be given here. Identifier 0 passes without a record, since it equals
            // the default key.
            if (k.key != 0 && !records_.count(k.key) && !opt_.rawKeys) {
                diag_.Error(k.loc, "key-unknown",
                            "no record has the identifier " + Hex8(k.key) +
                                "; the engine would skip the entry (option raw-keys)");
                continue;
            }
            break;
        case VirusRef::Named: {
            std::string key =
                k.ref.name + "\x01" + std::to_string(k.ref.type) + "\x01" + std::to_string(k.ref.sub);
            auto it = byKey_.find(key);
            if (it == byKey_.end()) {
                diag_.Error(k.loc, "key-unknown",
                            "no pattern, routine name or macro name is \"" + k.ref.name + "\" with type " +
                                std::to_string(k.ref.type) + " and subtype " + std::to_string(k.ref.sub));
                continue;
            }
            // Two identifiers under one name arise when both the extra 0 and the extra 1 record
            // may be named.
            if (it->second.size() > 1) {
                diag_.Error(k.loc, "key-ambiguous",
                            "\"" + k.ref.name +
                                "\" is both a macro name and a pattern or "
                                "routine name; give the identifier with id");
                continue;
            }
            k.key = it->second[0];
            break;
        }
        }
        // Compared after resolving, so an entry given by name and another given by the identifier
        // of the same virus are duplicates, and so are a default entry and identifier 0.
        if (!used.insert(k.key).second)
            diag_.Error(k.loc, "key-duplicate",
                        std::string("the ") + section + " list already has the key " + Hex8(k.key));
    }
}

void Compiler::CheckSettings()
{
    std::set<std::string> keys;
    for (auto& s : src_.settings) {
        // LaySettings joins key and value with "=", so the first "=" has to be the separator. A
        // value may contain further ones.
        if (s.key.empty() || !Printable(s.key) || s.key.find('=') != std::string::npos)
            diag_.Error(s.loc, "setting-key", "a settings key is 1 or more printable characters without \"=\"");
        else if (!keys.insert(s.key).second)
            diag_.Error(s.loc, "setting-duplicate", "the settings key \"" + s.key + "\" is given twice");
        if (s.value.find('\0') != std::string::npos)
            diag_.Error(s.loc, "setting-value", "a settings value holds no NUL");
    }
}

void Compiler::CheckFileTypes()
{
    for (auto& f : src_.fileTypes) {
        if (f.cls & 0x3F00000u)
            diag_.Error(f.loc, "class-word",
                        "class word bits 0x100000 to 0x2000000 are scan flags (0x200000 would "
                        "switch off the pattern test for the type)");
        if (f.rule < 1 || f.rule > 3) {
            diag_.Error(f.loc, "filetype-rule",
                        "the rule is 1 (extension code), 2 (extension pattern) or 3 (signature)");
            // The remaining tests depend on the rule, so an unknown rule ends the check of this
            // entry.
            continue;
        }
        // Raw data goes into the entry exactly as given, so only its size is tested and none of
        // the rules about characters apply.
        if (f.raw) {
            if (f.data.size() > 32)
                diag_.Error(f.loc, "filetype-data", "an entry holds 32 data bytes");
            continue;
        }
        std::string t(f.data.begin(), f.data.end());
        if (f.rule == 1 &&
            (t.empty() || t.size() > 4 || !Printable(t) || t.find_first_of(".*?") != std::string::npos))
            diag_.Error(f.loc, "filetype-ext",
                        "an extension code is made of 1 to 4 characters without \".\", \"*\" or \"?\"");
        // At most 31 characters in a field of 32 leave a zero byte after the text, because
        // LayFileTypes starts from a zeroed entry.
        if (f.rule == 2 && (t.empty() || t.size() > 31 || !Printable(t)))
            diag_.Error(f.loc, "filetype-pattern", "an extension pattern holds 1 to 31 printable characters");
        if (f.rule == 3 && (f.data.empty() || f.data.size() > 32))
            diag_.Error(f.loc, "filetype-signature", "a content signature is 1 to 32 bytes long");
    }
}

void Compiler::CheckDataFiles()
{
    std::set<std::string> names;
    for (auto& d : src_.dataFiles) {
        if (d.name.empty() || d.name.size() > 200 || d.name == "." || d.name == ".." ||
            d.name.find('/') != std::string::npos || !Printable(d.name))
            diag_.Error(d.loc, "datafile-name",
                        "a data-file name is a plain file name of 1 to 200 printable "
                        "characters without \"/\", not \".\" or \"..\"");
        else if (!names.insert(d.name).second)
            diag_.Error(d.loc, "datafile-duplicate", "the data file \"" + d.name + "\" is given twice");
        // The largest size accepted is 0x7FFFFFFF, which stays positive when the 32-bit length
        // field is read as a signed number.
        if (d.content.size() > 0x7FFFFFFFu)
            diag_.Error(d.loc, "datafile-size", "the data file is too large");
    }
}

void Compiler::CheckModules()
{
    std::set<std::string> names;
    bool engine = false;
    for (auto& m : src_.modules) {
        // The lower-case copy serves the comparisons only, so "Engine" and "ENGINE" clash with
        // each other and either one counts as the engine. The file gets the name as written.
        std::string lower = m.name;
        for (auto& c : lower)
            c = char(tolower((unsigned char)c));
        if (m.name.empty() || m.name.size() > 63 || !Printable(m.name) || m.name[0] == '*') {
            diag_.Error(m.loc, "module-name",
                        "a module name holds 1 to 63 printable characters and does not start with \"*\"");
            continue;
        }
        if (!names.insert(lower).second) {
            diag_.Error(m.loc, "module-duplicate", "module names are unique without regard to case");
            continue;
        }
        // Set before the image is checked, so a faulty engine image gives the image error without
        // a second message that the engine is missing.
        if (lower == "engine")
            engine = true;
        std::string err;
        if (!CheckModuleImage(m.image, m.name, err))
            diag_.Error(m.loc, "module-image", err);
    }
    if (!engine)
        diag_.Error(Loc{src_.path, 0}, "module-engine",
                    "no module is named \"engine\": the database set could not load (12)");
}

void Compiler::LayPatterns()
{
    Bytes& b = sec_[0];
    PutU32(b, uint32_t(sets_[1].size()));
    // The section starts with five 4-byte words, so the entries of set 1 begin at byte 20.
    PutU32(b, 20);
    PutU32(b, 0);
    PutU32(b, uint32_t(sets_[2].size()));
    PutU32(b, 0);  // patched below
    for (int s = 1; s <= 2; ++s) {
        // Set 1 has just been written in full, so the current size is where set 2 starts, and it
        // goes into the fifth word at byte 16. This also happens when set 2 is empty, and the
        // offset is then the end of the section.
        if (s == 2) {
            uint32_t off = uint32_t(b.size());
            memcpy(&b[16], &off, 4);
        }
        for (auto* p : sets_[s]) {
            b.push_back(p->kind);
            b.push_back(p->sub);
            b.push_back(uint8_t(p->bytes.size()));
            // The wildcard is replaced by its label first and then shifted like a literal byte.
            // The mask wraps sums above 255 back into one byte.
            for (int x : p->bytes)
                b.push_back(uint8_t(((x < 0 ? VPS_WILDCARD_LABEL : x) + VPS_PATTERN_SHIFT) & 0xFF));
            b.insert(b.end(), p->name.begin(), p->name.end());
            b.push_back(0);
        }
    }
    have_[0] = true;
}

void Compiler::LayRoutines()
{
    Bytes& b = sec_[1];
    std::vector<const Routine*> a, bb;
    for (auto& r : src_.routines)
        (r.table == 'A' ? a : bb).push_back(&r);
    PutU32(b, uint32_t(a.size()));
    PutU32(b, uint32_t(bb.size()));
    // Table A always takes its full space up to VPS_POLY_TABLE_B, with unused entries left zero,
    // while table B is only as long as needed. The size has to be set before any data is appended,
    // because put takes its offsets from the end of the section.
    b.resize(VPS_POLY_TABLE_B + VPS_POLY_ENTRY * bb.size(), 0);
    auto put = [&](const Routine* r, size_t entry) {
        const Bytes* parts[3] = {&r->part0, &r->part1, &r->code};
        // An entry holds three pairs of offset and length: part 0 at byte 0, part 1 at 8 and the
        // code at 16. It is addressed by index and not by pointer, since each insert may move the
        // buffer.
        for (int k = 0; k < 3; ++k) {
            uint32_t off = uint32_t(b.size()), len = uint32_t(parts[k]->size());
            memcpy(&b[entry + 8 * k], &off, 4);
            memcpy(&b[entry + 8 * k + 4], &len, 4);
            b.insert(b.end(), parts[k]->begin(), parts[k]->end());
        }
    };
    // The entries of table A follow the two 4-byte counts, hence the 8.
    for (size_t i = 0; i < a.size(); ++i)
        put(a[i], 8 + VPS_POLY_ENTRY * i);
    for (size_t i = 0; i < bb.size(); ++i)
        put(bb[i], VPS_POLY_TABLE_B + VPS_POLY_ENTRY * i);
    have_[1] = true;
}

void Compiler::LayModules()
{
    Bytes& b = sec_[2];
    PutU32(b, uint32_t(src_.modules.size()));
    size_t table = b.size();
    // The table is reserved in full before the first image is added, so that the offsets taken
    // from b.size() count it in.
    b.resize(table + VPS_MODULE_ENTRY * src_.modules.size(), 0);
    for (size_t i = 0; i < src_.modules.size(); ++i) {
        uint32_t off = uint32_t(b.size());
        memcpy(&b[table + VPS_MODULE_ENTRY * i], &off, 4);
        // The name starts at byte 8 of the entry and the offset fills the first four. CheckModules
        // has limited the name to 63 characters.
        memcpy(&b[table + VPS_MODULE_ENTRY * i + 8], src_.modules[i].name.data(), src_.modules[i].name.size());
        b.insert(b.end(), src_.modules[i].image.begin(), src_.modules[i].image.end());
    }
    have_[2] = true;
}

void Compiler::LayFileTypes()
{
    Bytes& b = sec_[3];
    PutU32(b, uint32_t(src_.fileTypes.size()));
    for (auto& f : src_.fileTypes) {
        // Zeroed for each entry, so that short data is padded and bytes not set below are 0. The
        // rule is at byte 0, the signature length at 1, the class word at 4 and the data from 12.
        uint8_t e[VPS_FILETYPE_ENTRY] = {};
        e[0] = f.rule;
        memcpy(e + 4, &f.cls, 4);
        if (f.raw) {
            memcpy(e + 12, f.data.data(), f.data.size());
            // Only a signature needs its length stored, even when given raw, since it may contain
            // zero bytes and its end cannot be seen from the padding.
            if (f.rule == 3)
                e[1] = uint8_t(f.data.size());
        } else if (f.rule == 1) {
            // Extension codes are stored in upper case, so "com" becomes "COM". Patterns under
            // rule 2 keep the case they were given in.
            for (size_t i = 0; i < f.data.size(); ++i)
                e[12 + i] = uint8_t(toupper(f.data[i]));
        } else if (f.rule == 2) {
            memcpy(e + 12, f.data.data(), f.data.size());
        } else {
            e[1] = uint8_t(f.data.size());
            memcpy(e + 12, f.data.data(), f.data.size());
        }
        b.insert(b.end(), e, e + sizeof e);
    }
    have_[3] = true;
}

// Links, descriptions and flags: "XXXXXXXX=text" with its NUL per entry.
void Compiler::LayKeyed(int i, const std::vector<KeyedText>& list)
{
    PutU32(sec_[i], uint32_t(list.size()));
    for (auto& k : list) {
        std::string s = Hex8(k.key) + "=" + k.text;
        sec_[i].insert(sec_[i].end(), s.begin(), s.end());
        sec_[i].push_back(0);
    }
    // An empty list is still written, as a count of 0, when the source has the section. Otherwise
    // the section is left out of the directory.
    have_[i] = !list.empty() || src_.present[i];
}

// The type lists and the settings: NUL-terminated texts after their count.
void Compiler::LayStrings(int i, const std::vector<std::string>& list)
{
    PutU32(sec_[i], uint32_t(list.size()));
    for (auto& s : list) {
        sec_[i].insert(sec_[i].end(), s.begin(), s.end());
        sec_[i].push_back(0);
    }
    have_[i] = !list.empty() || src_.present[i];
}

void Compiler::LaySettings()
{
    std::vector<std::string> kv;
    for (auto& s : src_.settings)
        kv.push_back(s.key + "=" + s.value);
    // The joined texts go out as section 9, and LayStrings also decides there whether the section
    // is present.
    LayStrings(9, kv);
}

void Compiler::LayDataFiles()
{
    Bytes& b = sec_[10];
    PutU32(b, uint32_t(src_.dataFiles.size()));
    for (auto& d : src_.dataFiles) {
        size_t at = b.size();
        // The name field has a fixed size and is padded with zeros. The position is kept as an
        // index because the resize may move the buffer.
        b.resize(at + VPS_DATAFILE_NAME, 0);
        memcpy(&b[at], d.name.data(), d.name.size());
        PutU32(b, uint32_t(d.content.size()));
        b.insert(b.end(), d.content.begin(), d.content.end());
    }
    have_[10] = !src_.dataFiles.empty() || src_.present[10];
}

// The directory and the header words, then the body compressed behind the
// header.
bool Compiler::Finish(Compiled& out)
{
    Bytes header(VPS_HEADER_SIZE, 0), body;
    for (int i = 0; i < 11; ++i) {
        if (!have_[i])
            continue;
        // Offsets count from the start of the file as it would be with its body expanded, not from
        // positions in the compressed data. With a first section of 100 bytes the second one
        // starts at VPS_HEADER_SIZE + 100.
        uint32_t off = VPS_HEADER_SIZE + uint32_t(body.size()), size = uint32_t(sec_[i].size());
        memcpy(&header[VPS_OFF_DIRECTORY + 8 * i], &off, 4);
        memcpy(&header[VPS_OFF_DIRECTORY + 8 * i + 4], &size, 4);
        body.insert(body.end(), sec_[i].begin(), sec_[i].end());
    }
    // Tested before compressing, because the limit is on the expanded size, which is also what the
    // header's size word holds.
    if (body.size() > VPS_MAX_BODY_SIZE) {
        diag_.Error(Loc{src_.path, 0}, "body-size",
                    "the expanded body has " + std::to_string(body.size()) + " bytes; readers accept at most " +
                        std::to_string(VPS_MAX_BODY_SIZE));
        return false;
    }
    uint32_t S = uint32_t(body.size());
    memcpy(&header[VPS_OFF_SIZE_HINT], &hint_, 4);
    memcpy(&header[VPS_OFF_LABEL], src_.label.data(), src_.label.size());
    memcpy(&header[VPS_OFF_INFO], &src_.info, 4);
    memcpy(&header[VPS_OFF_VERSION], &src_.version, 4);
    memcpy(&header[VPS_OFF_BODY_SIZE], &S, 4);

    // compress2 takes the buffer's capacity in zlen and returns the size really used there. The
    // bound is enough for the worst case, and the buffer is cut to the real size afterwards.
    uLongf zlen = compressBound(body.size());
    Bytes z(zlen);
    if (compress2(z.data(), &zlen, body.data(), body.size(), 9) != Z_OK) {
        diag_.Error(Loc{"vpsc", 0}, "zlib", "the body cannot be compressed");
        return false;
    }
    z.resize(zlen);
    // The result is filled only after the last step that can fail, so an unsuccessful run leaves
    // out untouched. The file gets the compressed body, while out.body keeps the expanded one.
    out.file = header;
    out.file.insert(out.file.end(), z.begin(), z.end());
    out.body = body;
    out.hint = hint_;
    out.stats.n1 = uint32_t(sets_[1].size());
    out.stats.n2 = uint32_t(sets_[2].size());
    out.stats.arenaFill = cap_.arenaFill;
    out.stats.usedSize = uint32_t(cap_.usedSize);
    out.stats.maxGroup1Nodes = cap_.maxGroup1Nodes;
    out.stats.maxGroup1Byte = cap_.maxGroup1Byte;
    out.stats.maxPool2Bytes = cap_.maxPool2Bytes;
    out.stats.maxPool2Byte = cap_.maxPool2Byte;
    out.stats.nodes1 = cap_.nodes1;
    out.stats.nodes2 = cap_.nodes2;
    return true;
}

}  // namespace

// The source is not const because the run changes it: a pattern may move to set 2 and the keyed
// entries receive their identifiers, even when the result is false.
bool Compile(Source& src, const Options& opt, Diag& diag, Compiled& out)
{
    return Compiler(src, opt, diag).Run(out);
}

}  // namespace vpsc
