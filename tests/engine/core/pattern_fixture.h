// Helpers of the pattern-test tests: records and section-0 images made
// from readable patterns, automata built into private memory that can be
// mapped a second time, and a window source with small windows.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_sync.h"
#include "pattern_ac.h"
#include "vl_types.h"

namespace pattern_test {

const int kWild = -1;

// One pattern record as the database holds it.
struct Pat {
    u8 kind = 0x03;
    u8 sub = 0;
    std::vector<int> bytes;  // 0..255, or kWild
    std::string name;
};

// '?' is a wildcard; every other character is its own byte.
inline std::vector<int> Bytes(const std::string& text)
{
    std::vector<int> out;
    for (unsigned char c : text)
        out.push_back(c == '?' ? kWild : c);
    return out;
}

inline Pat P(const std::string& text, const std::string& name, u8 kind = 0x03, u8 sub = 0)
{
    Pat p;
    p.kind = kind;
    p.sub = sub;
    p.bytes = Bytes(text);
    p.name = name;
    return p;
}

inline std::vector<u8> EncodeRecord(const Pat& p)
{
    std::vector<u8> r;
    r.push_back(p.kind);
    r.push_back(p.sub);
    r.push_back(static_cast<u8>(p.bytes.size()));
    for (int b : p.bytes) {
        const u8 v = b == kWild ? AC_WILDCARD : static_cast<u8>(b);
        r.push_back(static_cast<u8>(v + AC_PATTERN_SHIFT));
    }
    r.insert(r.end(), p.name.begin(), p.name.end());
    r.push_back(0);
    return r;
}

inline void Put32(std::vector<u8>& v, size_t at, u32 x) { std::memcpy(&v[at], &x, 4); }

// Section 0: the 20-byte header, set 1, then set 2.
inline std::vector<u8> MakeSection(const std::vector<Pat>& set1, const std::vector<Pat>& set2)
{
    std::vector<u8> s(20, 0);
    Put32(s, 0, static_cast<u32>(set1.size()));
    Put32(s, 4, 20);
    for (const Pat& p : set1) {
        auto r = EncodeRecord(p);
        s.insert(s.end(), r.begin(), r.end());
    }
    Put32(s, 12, static_cast<u32>(set2.size()));
    Put32(s, 16, static_cast<u32>(s.size()));
    for (const Pat& p : set2) {
        auto r = EncodeRecord(p);
        s.insert(s.end(), r.begin(), r.end());
    }
    return s;
}

// Memory that can be mapped at more than one address.
class SharedMemory {
public:
    explicit SharedMemory(u32 size) : size_(size)
    {
        fd_ = memfd_create("pattern-arena", MFD_CLOEXEC);
        if (fd_ >= 0 && ftruncate(fd_, size) == 0)
            first_ = Map();
    }
    ~SharedMemory()
    {
        for (u8* v : views_)
            munmap(v, size_);
        if (fd_ >= 0)
            close(fd_);
    }
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    u8* Map(bool readOnly = false)
    {
        void* v = mmap(nullptr, size_, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (v == MAP_FAILED)
            return nullptr;
        views_.push_back(static_cast<u8*>(v));
        return static_cast<u8*>(v);
    }
    u8* first() const { return first_; }
    u32 size() const { return size_; }

private:
    int fd_ = -1;
    u32 size_;
    u8* first_ = nullptr;
    std::vector<u8*> views_;
};

// Both automata built into private memory from readable patterns. The
// information tables are the record arrays (their first byte is the kind
// mask), as in the building process.
class Automata {
public:
    Automata(const std::vector<Pat>& set1, const std::vector<Pat>& set2, u32 size = 4u << 20)
        : mem_(size), set1_(set1), set2_(set2)
    {
        for (const Pat& p : set1)
            recs1_.push_back(EncodeRecord(p));
        for (const Pat& p : set2)
            recs2_.push_back(EncodeRecord(p));
        for (auto& r : recs1_)
            ptr1_.push_back(r.data());
        for (auto& r : recs2_)
            ptr2_.push_back(r.data());
        rc = mem_.first() ? ac.BuildInto(mem_.first(), size, static_cast<u32>(ptr2_.size()),
                                         ptr2_.empty() ? nullptr : ptr2_.data(),
                                         static_cast<u32>(ptr1_.size()), ptr1_.empty() ? nullptr : ptr1_.data())
                          : 12;
    }

    // The set-2 pattern at a pattern index (after the build's sort).
    const Pat& Set2At(u16 index) const
    {
        const u8* rec = ptr2_.at(index);
        for (size_t k = 0; k < recs2_.size(); ++k)
            if (recs2_[k].data() == rec)
                return set2_[k];
        throw std::runtime_error("record not found");
    }
    std::string Name2(u16 index) const { return Set2At(index).name; }
    std::string Name1(u16 index) const { return set1_.at(index).name; }

    // Name of what a scan of the data finds in one set, "" for none.
    std::string Find1(const std::string& data, u8 kind = 0x03, AcScanStats* stats = nullptr) const
    {
        return Find1In(ac, data, kind, stats);
    }
    std::string Find1In(const CVirusTestAC& a, const std::string& data, u8 kind = 0x03,
                        AcScanStats* stats = nullptr) const
    {
        u16 index = 0xFFFF;
        if (!a.ScanSet1(reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()), kind, &index,
                        stats))
            return "";
        return Name1(index);
    }
    std::string Find2(const std::string& data, u8 kind = 0x03) const { return Find2In(ac, data, kind); }
    std::string Find2In(const CVirusTestAC& a, const std::string& data, u8 kind = 0x03) const
    {
        u16 index = 0xFFFF;
        if (!a.ScanSet2(reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()), kind, &index))
            return "";
        return Name2(index);
    }

    SharedMemory& memory() { return mem_; }
    const std::vector<const u8*>& records1() const { return ptr1_; }
    const std::vector<const u8*>& records2() const { return ptr2_; }

    u32 rc;
    CVirusTestAC ac;

private:
    SharedMemory mem_;
    std::vector<Pat> set1_, set2_;
    std::vector<std::vector<u8>> recs1_, recs2_;
    std::vector<const u8*> ptr1_, ptr2_;
};

// A window over a buffer that moves as CGenericFile's does: granule-aligned
// starts, no move forward once the window reaches the end. failAfter > 0
// makes that many-th move fail (the window becomes empty).
class BufferWindow : public CAcWindowSource {
public:
    BufferWindow(const std::string& data, u64 granule, u64 windowSize)
        : data_(data), granule_(granule), windowSize_(windowSize)
    {
    }
    u64 GetSize() const override { return data_.size(); }
    void SeekTo(u64 pos) override
    {
        ++seeks;
        const u64 newStart = pos / granule_ * granule_;
        if (mapped_ && (newStart == ws_ || (newStart > ws_ && ws_ + wl_ >= data_.size())))
            return;
        ++moves;
        if (failAfter != 0 && moves >= failAfter) {
            ws_ = wl_ = 0;
            mapped_ = false;
            return;
        }
        ws_ = newStart;
        wl_ = std::min<u64>(data_.size() - newStart, windowSize_);
        mapped_ = true;
        scanned.push_back({ws_, wl_});
    }
    u64 GetWindowStart() const override { return ws_; }
    u64 GetWindowLength() const override { return wl_; }
    const u8* GetWindowData() const override
    {
        return mapped_ ? reinterpret_cast<const u8*>(data_.data()) + ws_ : nullptr;
    }
    // Places the window without going through SeekTo (a stale window).
    void Place(u64 ws, u64 wl)
    {
        ws_ = ws;
        wl_ = wl;
        mapped_ = true;
    }

    u32 seeks = 0, moves = 0, failAfter = 0;
    std::vector<std::pair<u64, u64>> scanned;

private:
    const std::string& data_;
    u64 granule_, windowSize_;
    u64 ws_ = 0, wl_ = 0;
    bool mapped_ = false;
};

class LayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { OsLayerAttach(1); }
};

}  // namespace pattern_test
