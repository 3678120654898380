// What the integration tests share: where the build put the probe and the
// engine, shell commands with their output and exit status, and whole-file
// reads and writes.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

namespace integration {

inline std::string Bin() { return std::string(VELTO_BINARY_DIR) + "/bin"; }
inline std::string Probe() { return Bin() + "/vlprobe"; }
inline std::string Library() { return std::string(VELTO_BINARY_DIR) + "/lib/libveltoengine.so"; }

// Single quotes keep the shell from expanding anything inside. A quote within the text ends the
// string, adds an escaped quote and opens the string again, so it's becomes 'it'\''s'.
inline std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

struct Output {
    int status = -1;  // exit status, or 128 + signal
    std::string text;
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string l;
        // A last line without a newline still counts, and a closing newline adds no empty line.
        while (std::getline(in, l))
            lines.push_back(l);
        return lines;
    }
};

// Captures standard output alone, so a caller that wants error text puts 2>&1 in the command. The
// status stays -1 when popen fails.
inline Output Shell(const std::string& command)
{
    Output out;
    fflush(nullptr);
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.text.append(buf, n);
    const int status = pclose(p);
    // A shell killed by signal 9 gives 137, the number a shell itself would report.
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return out;
}

inline bool WriteFile(const std::string& path, const std::string& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose stands first so that the file is closed even after a short write, and a failed final
    // flush also counts as failure.
    return fclose(f) == 0 && ok;
}

// A file that cannot be opened gives the same empty string as an empty file.
inline std::string ReadFile(const std::string& path)
{
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
    }
    return out;
}

}  // namespace integration
