// vpsc: the virus database compiler. It reads the readable database source
// (docs/database-source.md), checks it against everything the engine relies
// on, and writes "400.vps".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "virus_record.h"
#include "vps_format.h"

namespace vpsc {

using Bytes = std::vector<uint8_t>;

struct Loc {
    std::string file;
    int line = 0;
};

// Collected diagnostics. Every error names its line and the rule it breaks.
class Diag {
public:
    void Error(const Loc& loc, const std::string& rule, const std::string& text);
    void Warn(const Loc& loc, const std::string& rule, const std::string& text);
    int Errors() const { return errors_; }
    bool quiet = false;

private:
    int errors_ = 0;
};

// A reference to one virus record by (name, type, subtype), the default
// entry (key 0), or a raw identifier.
struct VirusRef {
    enum Kind { Default, Named, RawId } kind = Named;
    std::string name;
    uint8_t type = 0, sub = 0;
    uint32_t id = 0;
};

struct Pattern {
    int set = 1;
    uint8_t kind = 0, sub = 0;
    std::string name;
    std::vector<int> bytes;  // 0..255, or -1 for the wildcard "??"
    Loc loc;
};

struct KeyedText {
    VirusRef ref;
    std::string text;
    Loc loc;
    uint32_t key = 0;  // filled by the compiler
};

struct Setting {
    std::string key, value;
    Loc loc;
};

struct FileTypeRule {
    uint8_t rule = 0;  // 1 extension code, 2 extension pattern, 3 content signature
    Bytes data;        // rule 1: 4-byte code; rule 2: pattern text; rule 3: signature
    uint32_t cls = 0;
    bool raw = false;  // given as "rule N HEX...": data is the entry's 32 data bytes
    Loc loc;
};

struct DataFile {
    std::string name;
    Bytes content;
    Loc loc;
};

struct Module {
    std::string name;
    Bytes image;  // complete VPSU/VPSE image
    Loc loc;
};

struct PolyName {
    uint8_t type = 0, sub = 0;
    std::string name;
};

struct Routine {
    char table = 'A';
    Bytes part0, part1, code;
    Loc loc;
};

struct MacroName {
    std::string name;
    uint8_t type = 0, sub = 0;
    Loc loc;
};

struct Options {
    bool allowOverlap = false;
    bool ddToSet2 = false;  // move set-1 patterns with a literal 0xDD to set 2
    bool rawKeys = false;   // accept "id 0x..." keys that name no known record
    int maxWildcards = 8;
    bool stats = false;
    std::vector<std::string> includeDirs;  // for module C sources
    std::string supportDir;                // where module.ld lives
    std::string baseDir;                   // relative paths of the source resolve here (default: its folder)
};

struct Source {
    std::string path;
    uint32_t info = 0, version = 0;
    std::string label;
    Loc labelLoc;
    bool hintAuto = true;
    uint32_t hint = 0;
    Loc hintLoc;
    std::vector<Pattern> patterns;
    std::vector<MacroName> macros;
    std::vector<KeyedText> links, descriptions, flags;  // sections 4, 5, 8
    std::vector<Setting> settings;                      // section 9
    std::vector<std::string> typesF, typesT;            // sections 6, 7
    std::vector<FileTypeRule> fileTypes;                // section 3
    std::vector<DataFile> dataFiles;                    // section 10
    std::vector<Module> modules;                        // section 2
    std::vector<Routine> routines;                      // section 1
    bool present[11] = {};                              // "section N present" forces a section in
};

// Parses a source file (and builds the modules and routine code it names).
bool ParseSource(const std::string& path, Source& src, Options& opt, Diag& diag);

// Result of the automaton capacity simulation.
struct CapacityStats {
    uint32_t n1 = 0, n2 = 0;
    uint64_t arenaFill = 0;       // bytes, header included
    uint32_t usedSize = 0;        // rounded: (fill & ~0xFFFF) + 65536
    uint32_t maxGroup1Nodes = 0;  // largest set-1 first-byte group (pool nodes)
    uint64_t maxPool2Bytes = 0;   // largest automaton-2 group in its pool
    int maxGroup1Byte = -1, maxPool2Byte = -1;
    uint64_t nodes1 = 0, nodes2 = 0;
};

struct Compiled {
    Bytes file;  // the whole "400.vps"
    Bytes body;  // the expanded body
    CapacityStats stats;
    uint32_t hint = 0;
};

bool Compile(Source& src, const Options& opt, Diag& diag, Compiled& out);

// Module and routine construction (external tools).
bool BuildModuleFromC(const std::string& cfile, bool scramble, const Options& opt, Bytes& image, std::string& err,
                      const std::string& keepElf = "", const std::string& keepObj = "");
bool AssembleRoutine(const std::string& asmFile, bool useNasm,
                     const std::vector<std::pair<std::string, uint32_t>>& defines, Bytes& code, std::string& err);
// Checks a complete module image; fills the plain code and the relocations.
bool CheckModuleImage(const Bytes& image, const std::string& tableName, std::string& err,
                      Bytes* plainCode = nullptr, std::vector<uint32_t>* relocs = nullptr,
                      uint32_t* descriptorOffset = nullptr);
// Parses the name list of a routine's part 0 (empty list when there is none).
bool ParsePolyNames(const Bytes& part0, std::vector<PolyName>& names, std::string& err, bool& hasList);

// Reading an existing file.
struct VpsFile {
    Bytes header;  // 652 bytes
    Bytes body;
    uint32_t offsets[11] = {}, sizes[11] = {};
    Bytes Section(int i) const;
};
bool ReadVps(const std::string& path, VpsFile& vf, std::string& err);

bool Dump(const std::string& vpsPath, const std::string& dir, std::string& err);
bool ExportNdb(const std::string& vpsPath, const std::string& outPath, std::string& err);

// Helpers shared by the pieces.
uint32_t VirusId(const std::string& name, uint8_t type, uint8_t sub, uint32_t extra);
void PutU32(Bytes& b, uint32_t v);
void PutU16(Bytes& b, uint16_t v);
uint32_t GetU32(const uint8_t* p);
uint16_t GetU16(const uint8_t* p);
// Every file a source names, and every file vpsc reads, is a regular file
// of at most a cap: by default the largest body a database may hold, which
// no such file can pass. A directory, a FIFO or a device is refused (opening
// never waits on a FIFO), as is a larger file; err names the file and why.
constexpr uint64_t kMaxInputFile = VPS_MAX_BODY_SIZE;
enum class FileRead { Ok, Unreadable, NotRegular, TooLarge };
int OpenForReading(const std::string& path);  // -1 with errno
FileRead ReadOpenFile(int fd, const std::string& path, uint64_t cap, Bytes& out, std::string& err);
FileRead ReadRegularFile(const std::string& path, uint64_t cap, Bytes& out, std::string& err);
bool ReadFileBytes(const std::string& path, Bytes& out, std::string& err, uint64_t cap = kMaxInputFile);
// The same checks for a file another program reads (gcc, as, nasm).
bool CheckRegularFile(const std::string& path, uint64_t cap, std::string& err);
bool WriteFileBytes(const std::string& path, const Bytes& data, std::string& err);

}  // namespace vpsc
