// Parser of the database source format (docs/database-source.md).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "vps_format.h"
#include "vpsc.h"

namespace vpsc {

void Diag::Error(const Loc& loc, const std::string& rule, const std::string& text)
{
    ++errors_;
    if (quiet)
        return;
    if (loc.line > 0)
        fprintf(stderr, "%s:%d: error [%s]: %s\n", loc.file.c_str(), loc.line, rule.c_str(), text.c_str());
    else
        fprintf(stderr, "%s: error [%s]: %s\n", loc.file.c_str(), rule.c_str(), text.c_str());
}

// Leaves errors_ alone, so a warning does not make ParseSource fail.
void Diag::Warn(const Loc& loc, const std::string& rule, const std::string& text)
{
    if (quiet)
        return;
    fprintf(stderr, "%s:%d: warning [%s]: %s\n", loc.file.c_str(), loc.line, rule.c_str(), text.c_str());
}

namespace {

// One word or string of a source line, as Tokenize cuts it.
struct Token {
    std::string text;
    // Keeps "default" in quotes apart from the bare word default: a quoted token is refused as a
    // keyword, a number or pattern bytes, and in a reference it is read as a name.
    bool quoted = false;
};

// Gives "db" for "db/main.src" and "." for "main.src". For "/main.src" it gives an empty string,
// from which Resolve still builds "/name".
std::string DirOf(const std::string& path)
{
    size_t p = path.rfind('/');
    return p == std::string::npos ? "." : path.substr(0, p);
}

// An absolute name ignores base; the others are joined to it without any normalising, so ".."
// parts stay in the path.
std::string Resolve(const std::string& base, const std::string& name)
{
    if (!name.empty() && name[0] == '/')
        return name;
    return base + "/" + name;
}

// Answers -1 for a character that is no hexadecimal digit; callers test for a negative value
// before they combine two digits.
int HexVal(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads a source line by line and fills the Source, Options and Diag it holds by reference, which
// must outlive it. File sets loc_ and passes the tokens of each line to Statement, which hands
// them to RoutineStatement while a routine block is open. Helpers that return false have already
// reported their error at loc_, so callers just return and parsing goes on with the next line.
class Parser {
public:
    Parser(Source& src, Options& opt, Diag& diag) : src_(src), opt_(opt), diag_(diag) {}

    // Returns false only when the source cannot be read. Errors in the statements are left to the
    // count in Diag, so one run reports the mistakes of many lines.
    bool File(const std::string& path)
    {
        int fd = OpenForReading(path);
        if (fd < 0) {
            // errno must be read here, before another call can change it.
            diag_.Error(Loc{path, 0}, "source-open", std::string("cannot read the source: ") + strerror(errno));
            return false;
        }
        Bytes text;
        std::string err;
        const FileRead read = ReadOpenFile(fd, path, kMaxInputFile, text, err);
        close(fd);
        if (read != FileRead::Ok) {
            diag_.Error(Loc{path, 0}, "source-open", err);
            return false;
        }
        std::istringstream in(std::string(text.begin(), text.end()));
        // Relative file names in the source start from the source's own directory unless the
        // options name another one.
        base_ = opt_.baseDir.empty() ? DirOf(path) : opt_.baseDir;
        std::string line;
        int no = 0;
        while (std::getline(in, line)) {
            ++no;
            // Set before anything else looks at the line, since the helpers below report at loc_
            // and the parsed items keep a copy of it.
            loc_ = Loc{path, no};
            // getline removes just the line feed, so a file with CRLF line ends would otherwise
            // leave a carriage return in the last token.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::vector<Token> t;
            std::string err;
            if (!Tokenize(line, t, err)) {
                diag_.Error(loc_, "syntax", err);
                continue;
            }
            // Blank lines and pure comment lines give no tokens; Statement relies on t[0] being
            // there.
            if (t.empty())
                continue;
            Statement(t, line);
        }
        // Reported at the opening line, because by now loc_ is the last line of the file.
        if (inRoutine_)
            diag_.Error(routineLoc_, "syntax", "routine without its \"end\"");
        return true;
    }

private:
    Source& src_;
    Options& opt_;
    Diag& diag_;
    std::string base_;
    Loc loc_;

    // State of an open routine block.
    bool inRoutine_ = false;
    // Where the block was opened. EndRoutine reports a missing code line here and stores it as the
    // routine's location.
    Loc routineLoc_;
    char table_ = 'A';
    std::vector<PolyName> names_;
    // Bytes collected from the data, part0 and part1 lines of the open block; repeated lines
    // append.
    Bytes extra_, part0_, part1_;
    // Set by a part0 line. It makes EndRoutine take part0_ as the complete part 0 instead of
    // building one from names_ and extra_.
    bool rawPart0_ = false;
    std::string codeKind_, codeFile_;
    // Line of the code statement. The file is loaded or assembled only at "end", and its errors
    // should still point to this line.
    Loc codeLoc_;

    // Splits a line at blanks and tabs into bare words and quoted strings. The line pattern 1 "a
    // b" # note gives three tokens, the last one quoted with the text a b. Returns false with err
    // set at the first malformed string, and File then drops the whole line.
    static bool Tokenize(const std::string& line, std::vector<Token>& out, std::string& err)
    {
        size_t i = 0, n = line.size();
        while (i < n) {
            unsigned char c = line[i];
            if (c == ' ' || c == '\t') {
                ++i;
                continue;
            }
            // Seen only where a token starts, so a # inside a bare word such as a#b or inside a
            // string is ordinary text.
            if (c == '#')
                break;
            Token t;
            if (c == '"') {
                t.quoted = true;
                ++i;
                bool closed = false;
                while (i < n) {
                    char d = line[i++];
                    if (d == '"') {
                        closed = true;
                        break;
                    }
                    if (d != '\\') {
                        t.text += d;
                        continue;
                    }
                    // A backslash as the last character has nothing to escape; leaving the loop
                    // with closed still false reports the string as unterminated.
                    if (i >= n)
                        break;
                    char e = line[i++];
                    switch (e) {
                    case 'n':
                        t.text += '\n';
                        break;
                    case 't':
                        t.text += '\t';
                        break;
                    case 'r':
                        t.text += '\r';
                        break;
                    case '\\':
                        t.text += '\\';
                        break;
                    case '"':
                        t.text += '"';
                        break;
                    case 'x': {
                        // Both positions are checked against the line's end before they are read.
                        // With \x41 the digits are 4 and 1, and 4 * 16 + 1 = 65 appends the letter
                        // A.
                        int h = i < n ? HexVal(line[i]) : -1, l = i + 1 < n ? HexVal(line[i + 1]) : -1;
                        if (h < 0 || l < 0) {
                            err = "\\x needs two hexadecimal digits";
                            return false;
                        }
                        t.text += char(h * 16 + l);
                        i += 2;
                        break;
                    }
                    default:
                        err = std::string("unknown escape \\") + e;
                        return false;
                    }
                }
                if (!closed) {
                    err = "unterminated string";
                    return false;
                }
            } else {
                // A bare word runs to the next blank or tab; a quote or backslash inside it has no
                // special meaning.
                while (i < n && line[i] != ' ' && line[i] != '\t')
                    t.text += line[i++];
            }
            // An empty string "" is also pushed, so it counts as an argument.
            out.push_back(t);
        }
        return true;
    }

    // Reads an unsigned decimal or 0x number up to max and writes v only on success. Signs, quotes
    // and empty text are refused. As v has 32 bits, max must not exceed 0xFFFFFFFF.
    bool Number(const Token& t, uint64_t max, uint32_t& v, const char* what)
    {
        const std::string& s = t.text;
        bool ok = !s.empty() && !t.quoted;
        uint64_t r = 0;
        size_t i = 0;
        int base = 10;
        // More than two characters are needed, so a lone 0x falls to the decimal branch and fails
        // at the x. A leading zero does not mean octal: 010 is ten, while 0x10 is sixteen.
        if (ok && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            i = 2;
        }
        for (; ok && i < s.size(); ++i) {
            int d = base == 16 ? HexVal(s[i]) : (isdigit((unsigned char)s[i]) ? s[i] - '0' : -1);
            if (d < 0)
                ok = false;
            r = r * base + d;
            // Checked after each digit, which ends the loop before r can overflow 64 bits however
            // long the text is. With max 255, the text 2560 passes at 2, 25 and 256 > 255 stops it
            // there.
            if (r > max)
                ok = false;
        }
        if (!ok) {
            diag_.Error(loc_, "number",
                        std::string(what) + " must be a number from 0 to " + std::to_string(max) + ", not \"" + s +
                            "\"");
            return false;
        }
        v = uint32_t(r);
        return true;
    }

    bool Hex(const std::vector<Token>& t, size_t from, std::vector<int>& out, bool allowWild)
    {
        for (size_t k = from; k < t.size(); ++k) {
            const std::string& s = t[k].text;
            if (t[k].quoted) {
                diag_.Error(loc_, "hex", "pattern bytes are written in hexadecimal, not as a string");
                return false;
            }
            for (size_t i = 0; i < s.size();) {
                if (s[i] == '?' && i + 1 < s.size() && s[i + 1] == '?') {
                    if (!allowWild) {
                        diag_.Error(loc_, "hex", "no wildcard is allowed here");
                        return false;
                    }
                    out.push_back(-1);
                    i += 2;
                    continue;
                }
                int h = HexVal(s[i]), l = i + 1 < s.size() ? HexVal(s[i + 1]) : -1;
                if (h < 0 || l < 0) {
                    diag_.Error(loc_, "hex", "\"" + s + "\" is not a run of hexadecimal byte pairs");
                    return false;
                }
                out.push_back(h * 16 + l);
                i += 2;
            }
        }
        return true;
    }

    // Collects in a vector of its own first, so a bad digit leaves out unchanged; on success the
    // bytes are appended to what out holds. Wildcards are refused, which makes each value fit a
    // byte.
    bool HexBytes(const std::vector<Token>& t, size_t from, Bytes& out)
    {
        std::vector<int> v;
        if (!Hex(t, from, v, false))
            return false;
        for (int b : v)
            out.push_back(uint8_t(b));
        return true;
    }

    // min and max count the keyword too: a statement with one argument passes 2 and 2.
    bool Args(const std::vector<Token>& t, size_t min, size_t max, const char* usage)
    {
        if (t.size() < min || t.size() > max) {
            diag_.Error(loc_, "syntax", std::string("usage: ") + usage);
            return false;
        }
        return true;
    }

    // Reads a file named in the source, relative to base_, and reports a failure at loc_.
    // EndRoutine moves loc_ for that reason before it calls this.
    bool Load(const std::string& name, Bytes& out)
    {
        std::string err;
        switch (ReadRegularFile(Resolve(base_, name), kMaxInputFile, out, err)) {
        case FileRead::Ok:
            return true;
        case FileRead::TooLarge:
            // It could never fit in the body, whatever else the source holds.
            diag_.Error(loc_, "body-size", err + " (the most a database body holds)");
            return false;
        default:
            diag_.Error(loc_, "file", err);
            return false;
        }
    }

    // REF := default | id 0xHEX | NAME TYPE SUB; answers the index after it.
    bool Ref(const std::vector<Token>& t, size_t at, VirusRef& ref, size_t& next)
    {
        if (at >= t.size()) {
            diag_.Error(loc_, "syntax", "a virus reference is missing: default, id 0xHEX or NAME TYPE SUB");
            return false;
        }
        if (!t[at].quoted && t[at].text == "default") {
            ref.kind = VirusRef::Default;
            next = at + 1;
            return true;
        }
        if (!t[at].quoted && t[at].text == "id") {
            ref.kind = VirusRef::RawId;
            if (at + 1 >= t.size() || !Number(t[at + 1], 0xFFFFFFFFull, ref.id, "an identifier"))
                return false;
            next = at + 2;
            return true;
        }
        if (at + 2 >= t.size()) {
            diag_.Error(loc_, "syntax", "a virus reference needs NAME TYPE SUB");
            return false;
        }
        uint32_t type, sub;
        if (!Number(t[at + 1], 255, type, "the type") || !Number(t[at + 2], 255, sub, "the subtype"))
            return false;
        ref.kind = VirusRef::Named;
        ref.name = t[at].text;
        ref.type = type;
        ref.sub = sub;
        next = at + 3;
        return true;
    }

    // Handles one line outside a routine. The raw line comes along with the tokens because
    // SettingLine needs the blanks that Tokenize drops.
    void Statement(const std::vector<Token>& t, const std::string& line)
    {
        const std::string& kw = t[0].text;
        if (t[0].quoted) {
            diag_.Error(loc_, "syntax", "a line starts with a keyword");
            return;
        }
        // Must come before the keywords below: while a block is open, its lines mean something
        // else, and "end" is valid only there.
        if (inRoutine_) {
            RoutineStatement(t);
            return;
        }
        uint32_t v = 0;
        if (kw == "info" || kw == "version") {
            if (Args(t, 2, 2, "info|version NUMBER") && Number(t[1], 0xFFFFFFFFull, v, kw.c_str()))
                (kw == "info" ? src_.info : src_.version) = v;
        } else if (kw == "label") {
            if (Args(t, 2, 2, "label \"TEXT\""))
                src_.label = t[1].text, src_.labelLoc = loc_;
        } else if (kw == "hint") {
            if (!Args(t, 2, 2, "hint auto|NUMBER"))
                return;
            // Recorded for auto as well as for a number; a later hint line replaces an earlier
            // one.
            src_.hintLoc = loc_;
            if (!t[1].quoted && t[1].text == "auto") {
                src_.hintAuto = true;
            } else if (Number(t[1], 0xFFFFFFFFull, v, "the hint")) {
                src_.hintAuto = false;
                src_.hint = v;
            }
        } else if (kw == "option") {
            if (!Args(t, 2, 3, "option allow-overlap|dd-to-set2|raw-keys|max-wildcards N"))
                return;
            const std::string& o = t[1].text;
            if (o == "allow-overlap")
                opt_.allowOverlap = true;
            else if (o == "dd-to-set2")
                opt_.ddToSet2 = true;
            else if (o == "raw-keys")
                opt_.rawKeys = true;
            else if (o == "max-wildcards" && t.size() == 3) {
                // Without its number, max-wildcards does not match this branch and is reported as
                // an unknown option.
                if (Number(t[2], 255, v, "the wildcard limit"))
                    opt_.maxWildcards = int(v);
            } else
                diag_.Error(loc_, "syntax", "unknown option \"" + o + "\"");
        } else if (kw == "section") {
            if (!Args(t, 3, 3, "section N present"))
                return;
            // The limit of 10 bounds the index into present. Number reports a bad section itself,
            // so the branch below speaks up only when the last word is wrong.
            if (Number(t[1], 10, v, "the section") && t[2].text == "present")
                src_.present[v] = true;
            else if (t[2].text != "present")
                diag_.Error(loc_, "syntax", "usage: section N present");
        } else if (kw == "pattern") {
            PatternLine(t);
        } else if (kw == "macro") {
            if (!Args(t, 4, 4, "macro NAME TYPE SUB"))
                return;
            uint32_t ty, su;
            if (!Number(t[2], 255, ty, "the type") || !Number(t[3], 255, su, "the subtype"))
                return;
            src_.macros.push_back(MacroName{t[1].text, uint8_t(ty), uint8_t(su), loc_});
        } else if (kw == "description" || kw == "link" || kw == "flags") {
            KeyedText k;
            size_t next = 0;
            k.loc = loc_;
            if (!Ref(t, 1, k.ref, next))
                return;
            // Exactly one token must follow the reference. In flags id 0x10 5 the reference ends
            // at next = 3 and the line has 4 tokens, so 3 + 1 fits.
            if (next + 1 != t.size()) {
                diag_.Error(loc_, "syntax", "usage: " + kw + " REF " + (kw == "flags" ? "NUMBER" : "\"TEXT\""));
                return;
            }
            if (kw == "flags") {
                if (!Number(t[next], 0xFFFFFFFFull, v, "the virus flags"))
                    return;
                // Flags travel in the same KeyedText as descriptions and links, as decimal text:
                // 0x10 is stored as "16".
                k.text = std::to_string(v);
                src_.flags.push_back(k);
            } else {
                k.text = t[next].text;
                (kw == "link" ? src_.links : src_.descriptions).push_back(k);
            }
        } else if (kw == "setting") {
            SettingLine(t, line);
        } else if (kw == "types") {
            if (t.size() < 2 || (t[1].text != "F" && t[1].text != "T")) {
                diag_.Error(loc_, "syntax", "usage: types F|T NAME...");
                return;
            }
            auto& list = t[1].text == "F" ? src_.typesF : src_.typesT;
            for (size_t i = 2; i < t.size(); ++i) {
                // An escape such as \x00 can put a NUL into a string. A bad entry is reported and
                // left out, while the rest of the line is still taken; several types lines add to
                // the same list.
                if (t[i].text.empty() || t[i].text.find('\0') != std::string::npos)
                    diag_.Error(loc_, "type-list",
                                "a type-list entry is empty or holds a NUL, which would end the list");
                else
                    list.push_back(t[i].text);
            }
        } else if (kw == "filetype") {
            FileTypeLine(t);
        } else if (kw == "datafile") {
            if (!Args(t, 3, 3, "datafile NAME FILE"))
                return;
            DataFile d;
            d.name = t[1].text;
            d.loc = loc_;
            // A file that cannot be loaded adds no entry; Load has reported it.
            if (Load(t[2].text, d.content))
                src_.dataFiles.push_back(d);
        } else if (kw == "module") {
            ModuleLine(t);
        } else if (kw == "routine") {
            if (!Args(t, 2, 2, "routine A|B") || (t[1].text != "A" && t[1].text != "B")) {
                // With a wrong number of tokens Args has printed the usage already, so this prints
                // it only for a wrong table letter.
                if (t.size() == 2)
                    diag_.Error(loc_, "syntax", "usage: routine A|B");
                return;
            }
            // From here on, lines go to RoutineStatement until its "end". The collected state is
            // cleared so that nothing from an earlier block gets into this one.
            inRoutine_ = true;
            routineLoc_ = loc_;
            table_ = t[1].text[0];
            names_.clear();
            extra_.clear();
            part0_.clear();
            part1_.clear();
            rawPart0_ = false;
            codeKind_.clear();
            codeFile_.clear();
        } else if (kw == "end") {
            diag_.Error(loc_, "syntax", "\"end\" outside a routine");
        } else {
            diag_.Error(loc_, "syntax", "unknown statement \"" + kw + "\"");
        }
    }

    // Needs at least one token of pattern bytes after the name, hence six tokens in all.
    void PatternLine(const std::vector<Token>& t)
    {
        if (t.size() < 6) {
            diag_.Error(loc_, "syntax", "usage: pattern SET KIND SUB NAME HEX...");
            return;
        }
        Pattern p;
        uint32_t set, kind, sub;
        p.loc = loc_;
        if (!Number(t[1], 255, set, "the set") || !Number(t[2], 255, kind, "the kind mask") ||
            !Number(t[3], 255, sub, "the subtype"))
            return;
        if (set != 1 && set != 2) {
            diag_.Error(loc_, "pattern-set", "the set is 1 (wildcards allowed) or 2 (exact patterns)");
            return;
        }
        p.set = int(set);
        p.kind = uint8_t(kind);
        p.sub = uint8_t(sub);
        p.name = t[4].text;
        // Wildcards are accepted here for either set, so p.bytes can hold -1 and whoever reads it
        // has to expect that.
        if (!Hex(t, 5, p.bytes, true))
            return;
        src_.patterns.push_back(p);
    }

    // Takes an unquoted value from the raw line, so that blanks inside it survive. Such a value
    // keeps a # and what follows it as well; a value that needs blanks at its ends has to be
    // quoted.
    void SettingLine(const std::vector<Token>& t, const std::string& line)
    {
        // setting KEY = VALUE: the value is the rest of the line, or a string.
        if (t.size() < 3 || t[2].text != "=" || t[2].quoted) {
            diag_.Error(loc_, "syntax", "usage: setting KEY = VALUE");
            return;
        }
        Setting s;
        s.key = t[1].text;
        s.loc = loc_;
        if (t.size() == 4 && t[3].quoted) {
            s.value = t[3].text;
        } else {
            // The search for the equals sign starts again behind the key when the key's text is
            // found before the first one; a key written with escapes may not be found, and then
            // the first sign in the line counts.
            size_t eq = line.find('=');
            size_t k = line.find(t[1].text);
            if (k != std::string::npos && k + t[1].text.size() <= eq)
                eq = line.find('=', k + t[1].text.size());
            std::string v = line.substr(eq + 1);
            size_t a = v.find_first_not_of(" \t");
            size_t b = v.find_last_not_of(" \t");
            // A value of nothing but blanks gives npos and becomes empty. Otherwise the count is b
            // - a + 1, since b is the last character kept: with a = 1 and b = 3, three characters.
            s.value = a == std::string::npos ? "" : v.substr(a, b - a + 1);
        }
        src_.settings.push_back(s);
    }

    // Accepts the bare words COM and EXE or any 32-bit number. A quoted "COM" ends up in Number,
    // which refuses it.
    bool Class(const Token& t, uint32_t& v)
    {
        if (!t.quoted && t.text == "COM")
            v = 0x20000000;
        else if (!t.quoted && t.text == "EXE")
            v = 0x40000000;
        else
            return Number(t, 0xFFFFFFFFull, v, "the class word");
        return true;
    }

    // The class is always the last token, so it is read first and the bytes of sighex and rule are
    // whatever stands between.
    void FileTypeLine(const std::vector<Token>& t)
    {
        if (t.size() < 4) {
            diag_.Error(loc_, "syntax", "usage: filetype ext|pattern|sig|sighex|rule ... CLASS");
            return;
        }
        FileTypeRule r;
        r.loc = loc_;
        const std::string& kind = t[1].text;
        if (!Class(t.back(), r.cls))
            return;
        if (kind == "ext" && t.size() == 4) {
            r.rule = 1;
            r.data.assign(t[2].text.begin(), t[2].text.end());
        } else if (kind == "pattern" && t.size() == 4) {
            r.rule = 2;
            r.data.assign(t[2].text.begin(), t[2].text.end());
        } else if (kind == "sig" && t.size() == 4) {
            r.rule = 3;
            r.data.assign(t[2].text.begin(), t[2].text.end());
        } else if (kind == "sighex") {
            r.rule = 3;
            // The copy leaves out the class word, which HexBytes would otherwise read as pattern
            // bytes. For filetype sighex 4D 5A EXE it starts at index 2 and yields 4D 5A.
            std::vector<Token> h(t.begin(), t.end() - 1);
            if (!HexBytes(h, 2, r.data))
                return;
        } else if (kind == "rule" && t.size() >= 4) {
            // rule N HEX... CLASS: a raw entry, checked like the others.
            uint32_t n;
            if (!Number(t[2], 255, n, "the rule"))
                return;
            r.rule = uint8_t(n);
            std::vector<Token> h(t.begin(), t.end() - 1);
            if (!HexBytes(h, 3, r.data))
                return;
            // Marks an entry whose rule number was given directly rather than chosen by a keyword.
            r.raw = true;
        } else {
            diag_.Error(loc_, "syntax",
                        "usage: filetype ext EXT|pattern \"TEXT\"|sig \"TEXT\"|sighex HEX... CLASS");
            return;
        }
        src_.fileTypes.push_back(r);
    }

    // Fills the module's image at once, either by building the C file or by loading a finished
    // one. The build gets opt_ as it stands at this line, so option lines have to come earlier to
    // count.
    void ModuleLine(const std::vector<Token>& t)
    {
        if (t.size() < 4 || t.size() > 5) {
            diag_.Error(loc_, "syntax", "usage: module NAME c FILE [vpse] | module NAME image FILE");
            return;
        }
        Module m;
        m.name = t[1].text;
        m.loc = loc_;
        std::string err;
        if (t[2].text == "c") {
            bool scramble = false;
            if (t.size() == 5) {
                if (t[4].text != "vpse") {
                    diag_.Error(loc_, "syntax", "the only module flag is vpse");
                    return;
                }
                scramble = true;
            }
            if (!BuildModuleFromC(Resolve(base_, t[3].text), scramble, opt_, m.image, err)) {
                diag_.Error(loc_, "module-build", err);
                return;
            }
        } else if (t[2].text == "image" && t.size() == 4) {
            if (!Load(t[3].text, m.image))
                return;
        } else {
            diag_.Error(loc_, "syntax", "usage: module NAME c FILE [vpse] | module NAME image FILE");
            return;
        }
        src_.modules.push_back(m);
    }

    // Only collects what the block says; the parts are put together in EndRoutine, so the order of
    // lines matters just among names and among lines that append to the same part.
    void RoutineStatement(const std::vector<Token>& t)
    {
        const std::string& kw = t[0].text;
        if (kw == "name") {
            if (!Args(t, 4, 4, "name TYPE SUB NAME"))
                return;
            uint32_t ty, su;
            if (!Number(t[1], 255, ty, "the type") || !Number(t[2], 255, su, "the subtype"))
                return;
            names_.push_back(PolyName{uint8_t(ty), uint8_t(su), t[3].text});
        } else if (kw == "data" || kw == "part0" || kw == "part1") {
            if (t.size() < 3 || (t[1].text != "hex" && t[1].text != "file") ||
                (t[1].text == "file" && t.size() != 3)) {
                diag_.Error(loc_, "syntax", "usage: " + kw + " hex HEX... | " + kw + " file FILE");
                return;
            }
            Bytes& dst = kw == "data" ? extra_ : kw == "part0" ? part0_ : part1_;
            // Set even if the bytes turn out to be bad, because it records which form the block
            // uses.
            if (kw == "part0")
                rawPart0_ = true;
            if (t[1].text == "hex")
                HexBytes(t, 2, dst);
            else {
                Bytes b;
                if (Load(t[2].text, b))
                    dst.insert(dst.end(), b.begin(), b.end());
            }
        } else if (kw == "code") {
            if (!Args(t, 3, 3, "code nasm|as|bin FILE"))
                return;
            if (t[1].text != "nasm" && t[1].text != "as" && t[1].text != "bin") {
                diag_.Error(loc_, "syntax", "usage: code nasm|as|bin FILE");
                return;
            }
            // A second code line replaces the first.
            codeKind_ = t[1].text;
            codeFile_ = t[2].text;
            codeLoc_ = loc_;
        } else if (kw == "end") {
            EndRoutine();
        } else {
            diag_.Error(loc_, "syntax", "unknown statement \"" + kw + "\" inside a routine");
        }
    }

    // Lays out part 0, computes the offsets that the assembler source may use as symbols, gets the
    // code and stores the routine. A failure on the way reports an error and drops the routine.
    void EndRoutine()
    {
        // Cleared before any early return, or the statements after a faulty block would still be
        // read as part of it.
        inRoutine_ = false;
        Routine r;
        r.table = table_;
        r.loc = routineLoc_;
        std::vector<std::pair<std::string, uint32_t>> defs;
        if (rawPart0_) {
            if (!names_.empty() || !extra_.empty()) {
                diag_.Error(loc_, "syntax", "a routine gives either part0 or name/data lines, not both");
                return;
            }
            r.part0 = part0_;
        } else {
            // Part 0: the parameter block's 32 bytes, FF FF, the name list,
            // its end word, then the routine's own data.
            r.part0.assign(32, 0);
            if (!names_.empty()) {
                r.part0.push_back(0xFF);
                r.part0.push_back(0xFF);
                for (size_t i = 0; i < names_.size(); ++i) {
                    defs.push_back({"NAME" + std::to_string(i), uint32_t(r.part0.size())});
                    r.part0.push_back(names_[i].type);
                    r.part0.push_back(names_[i].sub);
                    r.part0.insert(r.part0.end(), names_[i].name.begin(), names_[i].name.end());
                    r.part0.insert(r.part0.end(), {0, 0, 0, 0});
                }
                PutU32(r.part0, 0xFFFFFFFFu);
            }
            // Defined even when there are no data lines. Without names it is 32, right behind the
            // parameter block; a raw part0 gets neither DATA nor the NAME symbols.
            defs.push_back({"DATA", uint32_t(r.part0.size())});
            r.part0.insert(r.part0.end(), extra_.begin(), extra_.end());
        }
        r.part1 = part1_;
        // Part 1 is counted as following part 0 directly. With 40 bytes in part 0 and 8 in part 1,
        // PART1 is 40 and DATALEN is 48. Both must be computed after the last byte has been added
        // to part 0.
        defs.push_back({"PART1", uint32_t(r.part0.size())});
        defs.push_back({"DATALEN", uint32_t(r.part0.size() + r.part1.size())});
        if (codeKind_.empty()) {
            diag_.Error(routineLoc_, "poly-code", "the routine has no code line");
            return;
        }
        std::string err;
        Loc save = loc_;
        // Load reports at loc_, which is the "end" line by now; this points its message to the
        // code line.
        loc_ = codeLoc_;
        if (codeKind_ == "bin") {
            // Ready-made code is loaded as it is and gets no symbols; defs serves only the two
            // assemblers.
            if (!Load(codeFile_, r.code))
                return;
        } else if (!AssembleRoutine(Resolve(base_, codeFile_), codeKind_ == "nasm", defs, r.code, err)) {
            diag_.Error(codeLoc_, "poly-code", err);
            loc_ = save;
            return;
        }
        loc_ = save;
        src_.routines.push_back(r);
    }
};

}  // namespace

// Adds to src and opt as it goes, so both may be partly filled when it returns false. The count in
// diag is not reset: errors reported before the call also make it fail.
bool ParseSource(const std::string& path, Source& src, Options& opt, Diag& diag)
{
    src.path = path;
    Parser p(src, opt, diag);
    return p.File(path) && diag.Errors() == 0;
}

}  // namespace vpsc
