// Files, tools and scratch directories for the ZIP decoder tests, which
// check the decoders against streams that zip, unzip and 7z make or read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <stdlib.h>

#include "vl_types.h"

namespace zip_test {

inline bool ReadFile(const std::string& path, std::vector<u8>* out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    out->clear();
    u8 buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        out->insert(out->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

inline bool WriteFile(const std::string& path, const std::vector<u8>& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

inline bool HaveTool(const char* name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a command and collects its standard output; false when it fails.
inline bool RunCapture(const std::string& cmd, std::vector<u8>* out)
{
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return false;
    out->clear();
    u8 buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out->insert(out->end(), buf, buf + n);
    return pclose(p) == 0;
}

// A scratch directory removed with its contents at the end of the test.
class ScratchDir {
public:
    explicit ScratchDir(const char* tag = "vl_ziptest")
    {
        std::string tmpl = std::string("/tmp/") + tag + ".XXXXXX";
        const char* d = mkdtemp(&tmpl[0]);
        m_path = d ? d : "";
    }
    ~ScratchDir()
    {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace zip_test
