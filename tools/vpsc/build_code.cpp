// Building code for the database: modules from C (gcc + ld, then the ELF
// relocations become the image's relocation list) and polymorphic routines
// from assembly (an ELF object whose .text is taken as flat bytes).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "module_abi.h"
#include "vpsc.h"

namespace vpsc {
namespace {

// Runs a program with the given arguments (no shell is involved, so the
// names in the source cannot change what is run). Answers its exit status.
int Run(const std::vector<std::string>& argv, std::string& err)
{
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        err = std::string("cannot start ") + argv[0] + ": " + strerror(errno);
        return -1;
    }
    if (pid == 0) {
        // The tools' own messages go to our standard error.
        dup2(2, 1);
        execvp(args[0], args.data());
        fprintf(stderr, "vpsc: cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            err = "waitpid failed";
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        err = argv[0] + std::string(" was killed");
        return -1;
    }
    if (WEXITSTATUS(status) != 0)
        err = argv[0] + std::string(" failed");
    return WEXITSTATUS(status);
}

class TempDir {
public:
    TempDir()
    {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vpsc.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~TempDir()
    {
        if (path_.empty())
            return;
        for (auto& f : files_)
            unlink(f.c_str());
        rmdir(path_.c_str());
    }
    bool ok() const { return !path_.empty(); }
    std::string File(const std::string& name)
    {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// A variable that is set but empty counts as unset, so the default name is used.
std::string Tool(const char* env, const char* def)
{
    const char* v = getenv(env);
    return v && *v ? v : def;
}

// A bounds-checked view of an ELF32 file.
struct Elf {
    // eh points into this buffer, so data must not change after Load, and a copied Elf would still
    // point into the source's buffer.
    Bytes data;
    const Elf32_Ehdr* eh = nullptr;
    std::vector<Elf32_Shdr> sh;

    bool Load(const std::string& path, std::string& err)
    {
        if (!ReadFileBytes(path, data, err))
            return false;
        if (data.size() < sizeof(Elf32_Ehdr) || memcmp(data.data(), ELFMAG, SELFMAG) != 0 ||
            data[EI_CLASS] != ELFCLASS32 || data[EI_DATA] != ELFDATA2LSB) {
            err = path + ": not a 32-bit little-endian ELF file";
            return false;
        }
        eh = reinterpret_cast<const Elf32_Ehdr*>(data.data());
        if (eh->e_machine != EM_386) {
            err = path + ": not an i386 ELF file";
            return false;
        }
        if (eh->e_shentsize != sizeof(Elf32_Shdr) ||
            uint64_t(eh->e_shoff) + uint64_t(eh->e_shnum) * sizeof(Elf32_Shdr) > data.size()) {
            err = path + ": damaged section table";
            return false;
        }
        sh.resize(eh->e_shnum);
        memcpy(sh.data(), data.data() + eh->e_shoff, eh->e_shnum * sizeof(Elf32_Shdr));
        for (auto& s : sh) {
            if (s.sh_type != SHT_NOBITS && uint64_t(s.sh_offset) + s.sh_size > data.size()) {
                err = path + ": section outside the file";
                return false;
            }
        }
        return true;
    }
    std::string Name(const Elf32_Shdr& s) const
    {
        if (eh->e_shstrndx >= sh.size())
            return "";
        return Str(sh[eh->e_shstrndx], s.sh_name);
    }
    std::string Str(const Elf32_Shdr& strtab, uint32_t off) const
    {
        if (off >= strtab.sh_size)
            return "";
        const char* p = reinterpret_cast<const char*>(data.data() + strtab.sh_offset + off);
        size_t max = strtab.sh_size - off;
        return std::string(p, strnlen(p, max));
    }
    template <class T>
    const T* Table(const Elf32_Shdr& s, uint32_t& count) const
    {
        count = s.sh_entsize == sizeof(T) ? s.sh_size / sizeof(T) : 0;
        return reinterpret_cast<const T*>(data.data() + s.sh_offset);
    }
    const Elf32_Shdr* SymTab() const
    {
        for (auto& s : sh)
            if (s.sh_type == SHT_SYMTAB)
                return &s;
        return nullptr;
    }
};

const char* RelName(unsigned t)
{
    switch (t) {
    case R_386_32:
        return "R_386_32";
    case R_386_PC32:
        return "R_386_PC32";
    case R_386_PLT32:
        return "R_386_PLT32";
    case R_386_GOT32:
        return "R_386_GOT32";
    case R_386_GOTOFF:
        return "R_386_GOTOFF";
    case R_386_GOTPC:
        return "R_386_GOTPC";
    default:
        return "another relocation type";
    }
}

// Builds the flat base-0 image of a linked module and its relocation list.
bool ExtractModule(const Elf& elf, Bytes& code, std::vector<uint32_t>& relocs, uint32_t& descriptor,
                   std::string& err)
{
    uint64_t end = 0;
    for (auto& s : elf.sh)
        if ((s.sh_flags & SHF_ALLOC) && s.sh_size)
            end = std::max<uint64_t>(end, uint64_t(s.sh_addr) + s.sh_size);
    if (end == 0 || end > 0x1000000) {
        err = "the linked module is empty or larger than 16 MiB";
        return false;
    }
    code.assign(end, 0);
    for (auto& s : elf.sh) {
        if (!(s.sh_flags & SHF_ALLOC) || !s.sh_size)
            continue;
        if (s.sh_type == SHT_NOBITS)
            continue;  // .bss: zeros in the image
        memcpy(code.data() + s.sh_addr, elf.data.data() + s.sh_offset, s.sh_size);
    }
    const Elf32_Shdr* symtab = elf.SymTab();
    if (!symtab || symtab->sh_link >= elf.sh.size()) {
        err = "the linked module has no symbol table";
        return false;
    }
    uint32_t nsym = 0;
    const Elf32_Sym* syms = elf.Table<Elf32_Sym>(*symtab, nsym);
    const Elf32_Shdr& strtab = elf.sh[symtab->sh_link];
    bool haveDesc = false;
    for (uint32_t i = 1; i < nsym; ++i) {
        if (syms[i].st_shndx == SHN_UNDEF && ELF32_ST_TYPE(syms[i].st_info) != STT_FILE) {
            err = "undefined symbol " + elf.Str(strtab, syms[i].st_name);
            return false;
        }
        if (elf.Str(strtab, syms[i].st_name) == VL_MODULE_DESCRIPTOR_SYMBOL) {
            descriptor = syms[i].st_value;
            haveDesc = true;
        }
    }
    if (!haveDesc) {
        err = std::string("the module defines no ") + VL_MODULE_DESCRIPTOR_SYMBOL;
        return false;
    }
    std::set<uint32_t> seen;
    for (auto& s : elf.sh) {
        if (s.sh_type == SHT_RELA) {
            err = "RELA relocations are not expected in an i386 module";
            return false;
        }
        if (s.sh_type != SHT_REL)
            continue;
        if (s.sh_info >= elf.sh.size() || !(elf.sh[s.sh_info].sh_flags & SHF_ALLOC))
            continue;
        uint32_t n = 0;
        const Elf32_Rel* rel = elf.Table<Elf32_Rel>(s, n);
        for (uint32_t i = 0; i < n; ++i) {
            unsigned type = ELF32_R_TYPE(rel[i].r_info);
            uint32_t symi = ELF32_R_SYM(rel[i].r_info);
            uint32_t off = rel[i].r_offset;
            if (type == R_386_NONE)
                continue;
            if (uint64_t(off) + 4 > code.size()) {
                err = "relocation outside the image";
                return false;
            }
            if (type != R_386_32 && type != R_386_PC32 && type != R_386_PLT32) {
                char buf[64];
                snprintf(buf, sizeof buf, " at 0x%x", off);
                err = std::string("relocation ") + RelName(type) + buf + " cannot be applied to a loaded image";
                return false;
            }
            if (symi) {
                if (symi >= nsym) {
                    err = "relocation names a missing symbol";
                    return false;
                }
                const Elf32_Sym& sym = syms[symi];
                if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS || sym.st_shndx >= elf.sh.size() ||
                    sym.st_value > code.size()) {
                    err = "relocation against " + elf.Str(strtab, sym.st_name) + ", which lies outside the image";
                    return false;
                }
            }
            if (type == R_386_32 && seen.insert(off).second)
                relocs.push_back(off);
        }
    }
    std::sort(relocs.begin(), relocs.end());
    return true;
}

}  // namespace

bool BuildModuleFromC(const std::string& cfile, bool scramble, const Options& opt, Bytes& image, std::string& err,
                      const std::string& keepElf, const std::string& keepObj)
{
    // gcc would wait on a FIFO or read a device without end.
    if (!CheckRegularFile(cfile, kMaxInputFile, err))
        return false;
    TempDir tmp;
    if (!tmp.ok()) {
        err = "cannot make a temporary directory";
        return false;
    }
    std::string obj = keepObj.empty() ? tmp.File("module.o") : keepObj;
    std::string elfPath = keepElf.empty() ? tmp.File("module.elf") : keepElf;
    std::string cc = Tool("VPSC_CC", "gcc"), ld = Tool("VPSC_LD", "ld");
    std::vector<std::string> argv = {cc,
                                     "-m32",
                                     "-ffreestanding",
                                     "-fno-pic",
                                     "-fno-pie",
                                     "-fno-stack-protector",
                                     "-fno-asynchronous-unwind-tables",
                                     "-fcf-protection=none",
                                     "-nostdlib",
                                     "-fno-builtin",
                                     "-O2",
                                     "-Wall",
                                     "-Wextra"};
    for (auto& d : opt.includeDirs)
        argv.push_back("-I" + d);
    argv.insert(argv.end(), {"-c", cfile, "-o", obj});
    if (Run(argv, err) != 0)
        return false;
    // libgcc supplies the helpers gcc may call (64-bit division); linked
    // statically, anything of it that is used becomes part of the image.
    std::string libgcc;
    {
        TempDir t2;
        std::string out = t2.File("libgcc.txt");
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0)
                dup2(fd, 1);
            execlp(cc.c_str(), cc.c_str(), "-m32", "-print-libgcc-file-name", (char*)nullptr);
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        Bytes b;
        std::string e2;
        if (ReadFileBytes(out, b, e2)) {
            libgcc.assign(b.begin(), b.end());
            while (!libgcc.empty() && (libgcc.back() == '\n' || libgcc.back() == '\r'))
                libgcc.pop_back();
        }
    }
    std::string script = (opt.supportDir.empty() ? std::string(".") : opt.supportDir) + "/module.ld";
    argv = {ld, "-m", "elf_i386", "--emit-relocs", "--no-warn-rwx-segments", "-T", script, "-o", elfPath, obj};
    if (!libgcc.empty() && access(libgcc.c_str(), R_OK) == 0)
        argv.push_back(libgcc);
    if (Run(argv, err) != 0)
        return false;

    Elf elf;
    if (!elf.Load(elfPath, err))
        return false;
    Bytes code;
    std::vector<uint32_t> relocs;
    uint32_t desc = 0;
    if (!ExtractModule(elf, code, relocs, desc, err))
        return false;
    if (scramble)
        VlModuleScramble(code.data(), code.size(), 0, 0);
    image.clear();
    PutU32(image, scramble ? VL_MODULE_MAGIC_SCRAMBLED : VL_MODULE_MAGIC_PLAIN);
    PutU32(image, 0);
    PutU32(image, code.size());
    image.insert(image.end(), code.begin(), code.end());
    PutU32(image, desc);
    PutU32(image, relocs.size());
    for (uint32_t r : relocs)
        PutU32(image, r);
    return true;
}

bool AssembleRoutine(const std::string& asmFile, bool useNasm,
                     const std::vector<std::pair<std::string, uint32_t>>& defines, Bytes& code, std::string& err)
{
    if (!CheckRegularFile(asmFile, kMaxInputFile, err))
        return false;
    TempDir tmp;
    if (!tmp.ok()) {
        err = "cannot make a temporary directory";
        return false;
    }
    std::string obj = tmp.File("routine.o");
    std::vector<std::string> argv;
    if (useNasm) {
        argv = {Tool("VPSC_NASM", "nasm"), "-f", "elf32"};
        for (auto& d : defines)
            argv.push_back("-D" + d.first + "=" + std::to_string(d.second));
        argv.insert(argv.end(), {"-o", obj, asmFile});
    } else {
        argv = {Tool("VPSC_AS", "as"), "--32"};
        for (auto& d : defines) {
            argv.push_back("--defsym");
            argv.push_back(d.first + "=" + std::to_string(d.second));
        }
        argv.insert(argv.end(), {"-o", obj, asmFile});
    }
    if (Run(argv, err) != 0)
        return false;
    Elf elf;
    if (!elf.Load(obj, err))
        return false;
    const Elf32_Shdr* text = nullptr;
    for (auto& s : elf.sh) {
        std::string n = elf.Name(s);
        if (s.sh_type == SHT_REL || s.sh_type == SHT_RELA) {
            err = "the routine has relocations (" + n +
                  "): it runs in place at an unknown address, so every address must be relative";
            return false;
        }
        if (n == ".text") {
            text = &s;
        } else if ((s.sh_flags & SHF_ALLOC) && s.sh_size) {
            err = "the routine has bytes outside .text (" + n + "), which would be lost";
            return false;
        }
    }
    if (const Elf32_Shdr* symtab = elf.SymTab()) {
        uint32_t n = 0;
        const Elf32_Sym* syms = elf.Table<Elf32_Sym>(*symtab, n);
        for (uint32_t i = 1; i < n; ++i) {
            if (syms[i].st_shndx == SHN_UNDEF) {
                err = "the routine uses the undefined symbol " +
                      (symtab->sh_link < elf.sh.size() ? elf.Str(elf.sh[symtab->sh_link], syms[i].st_name) : "?");
                return false;
            }
        }
    }
    if (!text || text->sh_size == 0) {
        err = "the routine has no code in .text";
        return false;
    }
    code.assign(elf.data.begin() + text->sh_offset, elf.data.begin() + text->sh_offset + text->sh_size);
    return true;
}

bool CheckModuleImage(const Bytes& image, const std::string& tableName, std::string& err, Bytes* plainOut,
                      std::vector<uint32_t>* relocOut, uint32_t* descOut)
{
    if (image.size() < 12) {
        err = "the image is shorter than its header";
        return false;
    }
    uint32_t magic = GetU32(image.data());
    if (magic != VL_MODULE_MAGIC_PLAIN && magic != VL_MODULE_MAGIC_SCRAMBLED) {
        err = "the image starts with neither \"VPSU\" nor \"VPSE\"";
        return false;
    }
    uint64_t n = GetU32(image.data() + 8);
    if (12 + n + 8 > image.size()) {
        err = "the code image runs past the end of the module";
        return false;
    }
    Bytes code(image.begin() + 12, image.begin() + 12 + n);
    if (magic == VL_MODULE_MAGIC_SCRAMBLED)
        VlModuleDescramble(code.data(), code.size(), 0, 0);
    uint32_t desc = GetU32(image.data() + 12 + n);
    uint64_t r = GetU32(image.data() + 16 + n);
    if (20 + n + 4 * r != image.size()) {
        err = "the relocation list does not end the image";
        return false;
    }
    std::vector<uint32_t> relocs;
    for (uint64_t i = 0; i < r; ++i) {
        uint32_t off = GetU32(image.data() + 20 + n + 4 * i);
        if (uint64_t(off) + 4 > n) {
            err = "a relocation offset lies outside the code image";
            return false;
        }
        relocs.push_back(off);
    }
    if (uint64_t(desc) + 36 > n) {
        err = "the descriptor lies outside the code image";
        return false;
    }
    // At base 0 every relocated word is an offset into the image.
    auto str = [&](uint32_t off, std::string& s) {
        if (off >= n)
            return false;
        size_t len = strnlen(reinterpret_cast<const char*>(code.data() + off), n - off);
        if (off + len >= n)
            return false;
        s.assign(reinterpret_cast<const char*>(code.data() + off), len);
        return true;
    };
    std::string dname;
    if (!str(GetU32(code.data() + desc), dname)) {
        err = "the descriptor's name does not lie in the image";
        return false;
    }
    std::string want = "*" + tableName;
    if (strcasecmp(dname.c_str(), want.c_str()) != 0 ||
        (strcasecmp(tableName.c_str(), "engine") == 0 && dname != "*engine")) {
        err = "the descriptor is named \"" + dname + "\", not \"" + want + "\"";
        return false;
    }
    uint32_t expCount = GetU32(code.data() + desc + 28), expOff = GetU32(code.data() + desc + 32);
    if (expCount > 4096 || (expCount && uint64_t(expOff) + 8ull * expCount > n)) {
        err = "the export table does not lie in the image";
        return false;
    }
    // Every address word the linker reads must move with the image.
    std::set<uint32_t> relocSet(relocs.begin(), relocs.end());
    auto moved = [&](uint32_t off, const char* what) {
        if (GetU32(code.data() + off) != 0 && !relocSet.count(off)) {
            err = std::string("the descriptor's ") + what + " word has no relocation";
            return false;
        }
        return true;
    };
    if (!relocSet.count(desc) || !moved(desc + 16, "init") || !moved(desc + 20, "fini") ||
        !moved(desc + 24, "imports") || !moved(desc + 32, "exports")) {
        if (err.empty())
            err = "the descriptor's name word has no relocation";
        return false;
    }
    std::set<std::string> exports;
    for (uint32_t i = 0; i < expCount; ++i) {
        if (!relocSet.count(expOff + 8 * i) || !relocSet.count(expOff + 8 * i + 4)) {
            err = "an export entry has no relocation";
            return false;
        }
        std::string en;
        if (!str(GetU32(code.data() + expOff + 8 * i), en)) {
            err = "an export name does not lie in the image";
            return false;
        }
        if (GetU32(code.data() + expOff + 8 * i + 4) >= n) {
            err = "export " + en + " points outside the image";
            return false;
        }
        exports.insert(en);
    }
    if (strcasecmp(tableName.c_str(), "engine") == 0) {
        static const char* const entries[] = {VL_ENGINE_ENTRY_NAMES};
        for (const char* e : entries) {
            if (!exports.count(e)) {
                err = std::string("the engine module does not export ") + e;
                return false;
            }
        }
    }
    if (plainOut)
        *plainOut = code;
    if (relocOut)
        *relocOut = relocs;
    if (descOut)
        *descOut = desc;
    return true;
}

}  // namespace vpsc
