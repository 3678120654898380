/*
 * Turns a caller's text into a stack of name parts and keeps one joined full name in step with it.
 * The constructor parses once and yields a single part: a path, whose kind is read from its
 * attributes, or a "*" name that is cut up at its slashes. A scan then pushes a part for a member
 * and pops it when done. Each pushed part remembers how long the full name was before it, so parts
 * have to leave in the reverse order of their arrival. The getters and the open name answer from
 * the last part alone.
 */
#include "object_name.h"

#include <cstdio>
#include <cstring>

#include "os_file.h"
#include "vl_errors.h"
#include "vl_path.h"

namespace {

// Reads hexadecimal digits from pos on and stops at the first other
// character (the "/" of the next field, or the end).
u64 ReadHex(const std::string& text, size_t pos)
{
    u64 value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        u32 digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<u32>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<u32>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<u32>(c - 'A' + 10);
        else
            break;
        // Each digit moves the value up four bits: "1F" gives 1, then 31. Beyond 16 digits the top
        // ones fall out, and text without a leading digit gives 0.
        value = (value << 4) | digit;
    }
    return value;
}

bool HasAt(const std::string& text, size_t pos, const char* word)
{
    const size_t n = strlen(word);
    // The length test has to come first, because compare throws when pos lies past the end. Only a
    // prefix is tested, so text may follow the word.
    return text.size() >= pos + n && text.compare(pos, n, word) == 0;
}

}  // namespace

int ObjectKindOfPath(const char* path, u32* kind)
{
    u32 attributes = 0;
    const int rc = OsGetPathAttributes(path, &attributes);
    // On an error *kind is not written, so callers test the answer before they use it.
    if (rc != 0)
        return rc;
    if (attributes == 0)
        *kind = OBJECT_KIND_FILE;
    else if (attributes & OS_ATTR_BLOCK_DEVICE)
        *kind = OBJECT_KIND_BOOT;
    else if (attributes & OS_ATTR_DIRECTORY)
        *kind = OBJECT_KIND_DIRECTORY;
    else
        *kind = OBJECT_KIND_FILE;
    return 0;
}

CObjectName::CObjectName() : m_options(0), m_parseResult(VL_ERR_INVALID) {}

CObjectName::CObjectName(const char* name, bool openForWriting, bool alternativeMode)
    : m_options(0), m_parseResult(VL_ERR_INVALID)
{
    if (openForWriting)
        m_options |= OBJECT_NAME_WRITE;
    if (alternativeMode)
        m_options |= OBJECT_NAME_ALT_MODE;
    m_parseResult = Parse(name);
    // The options survive a failed parse; only the parts and the full name are emptied, which is
    // the state that IsValid and GetName rely on.
    if (m_parseResult != 0) {
        m_parts.clear();
        m_fullName = "";
    }
}

u32 CObjectName::Parse(const char* name)
{
    if (!name || !*name)
        return VL_ERR_INVALID;
    std::string text(name);
    if (text.compare(0, 4, "\\??\\") == 0)
        text.erase(0, 4);
    if (text.compare(0, 11, "\\systemroot") == 0)
        text.replace(0, 11, "%SYSTEMROOT%");
    CStr converted;
    OsCopyPathName(text.c_str(), converted);
    text = converted.Std();
    if (text.empty())
        return VL_ERR_INVALID;

    if (text[0] == '*')
        return ParseSpecial(text, name);

    // Tested on the converted text: a path has to be absolute by now, and a relative one is
    // refused before its attributes are read.
    if (text[0] != '/')
        return VL_ERR_INVALID;
    ObjectNamePart part;
    const int rc = ObjectKindOfPath(text.c_str(), &part.kind);
    if (rc != 0)
        return static_cast<u32>(rc);
    part.name = text.c_str();
    m_parts.push_back(part);
    m_fullName = part.name;
    return 0;
}

u32 CObjectName::ParseSpecial(const std::string& text, const char* original)
{
    ObjectNamePart part;
    if (HasAt(text, 1, "MEMORY")) {
        // "*MEMORY" is 7 characters long, so anything longer has to be a region with its fields.
        if (text.size() <= 7) {
            part.kind = OBJECT_KIND_MEMORY;
        } else {
            // "*MEMORY/label/base/size". When the second-last "/" is the one
            // right after "MEMORY" (no label), the label is everything from
            // index 8 on; base and size are read as hexadecimal up to the
            // next non-hex character.
            const size_t last = text.rfind('/');
            if (last == std::string::npos || last == 0)
                return VL_ERR_INVALID;
            const size_t second = text.rfind('/', last - 1);
            if (second == std::string::npos)
                return VL_ERR_INVALID;
            part.kind = OBJECT_KIND_REGION;
            // "*MEMORY/lab/1000/20" has its last two slashes at 11 and 16: the label is the 3
            // characters from index 8, the base 0x1000 and the size 0x20. As the search runs from
            // the end, a label may itself contain slashes.
            if (second >= 8)
                part.name = text.substr(8, second - 8).c_str();
            else
                part.name = text.substr(8).c_str();
            part.base = static_cast<u32>(ReadHex(text, second + 1));
            part.size = ReadHex(text, last + 1);
        }
    } else if (HasAt(text, 1, "MBR")) {
        // The character after the word sits at index 4, so 5 is the least length; further
        // characters are ignored.
        if (text.size() < 5)
            return VL_ERR_INVALID;
        part.kind = OBJECT_KIND_MBR;
        part.name = text.substr(4, 1).c_str();
    } else if (HasAt(text, 1, "BOOT")) {
        if (text.size() < 6)
            return VL_ERR_INVALID;
        part.kind = OBJECT_KIND_BOOT;
        part.name = text.substr(5, 1).c_str();
    } else if (HasAt(text, 1, "PROCESS")) {
        // The last three "/" from the end: label, base and size.
        const size_t last = text.rfind('/');
        if (last == std::string::npos || last == 0)
            return VL_ERR_INVALID;
        const size_t second = text.rfind('/', last - 1);
        if (second == std::string::npos || second == 0)
            return VL_ERR_INVALID;
        const size_t third = text.rfind('/', second - 1);
        if (third == std::string::npos)
            return VL_ERR_INVALID;
        part.kind = OBJECT_KIND_PROCESS;
        // In "*PROCESS/7/400/10" the slashes are at 8, 10 and 14, which gives label "7", base
        // 0x400 and size 0x10. Text between the word and the third-last slash is dropped, unlike
        // in a region's label.
        part.name = text.substr(third + 1, second - third - 1).c_str();
        part.base = static_cast<u32>(ReadHex(text, second + 1));
        part.size = ReadHex(text, last + 1);
    } else {
        return VL_ERR_INVALID;
    }
    // A plain "*MEMORY" has no part name, so its full name is empty although the object is valid.
    m_parts.push_back(part);
    // A process name is reported as the caller wrote it.
    if (part.kind == OBJECT_KIND_PROCESS)
        m_fullName = original;
    else
        m_fullName = part.name;
    return 0;
}

u32 CObjectName::GetKind() const { return m_parts.empty() ? 0 : m_parts.back().kind; }

const CStr& CObjectName::GetName() const
{
    if (m_parts.empty()) {
        // The full name of an object without parts is always empty.
        return m_fullName;
    }
    return m_parts.back().name;
}

u32 CObjectName::GetBase() const { return m_parts.empty() ? 0 : m_parts.back().base; }

u64 CObjectName::GetSize() const { return m_parts.empty() ? 0 : m_parts.back().size; }

int CObjectName::PushMember(const CStr& name, const CStr& secondName, u32 tempNumber, u32 base, u64 size,
                            bool inTemporaryFile, const CStr& tempPath, const CMemberFile* memberFile)
{
    ObjectNamePart part;
    part.name = name;
    part.secondName = secondName;
    part.tempNumber = tempNumber;
    part.base = base;
    part.size = size;
    part.fullNameLength = m_fullName.GetLength();
    // The name is joined on a copy, so a failing attribute read below leaves both the parts and
    // the full name as they were.
    CStr joined = m_fullName;
    AppendToPath(joined, name.GetText());
    // Base and size win over inTemporaryFile, and the temporary path is then not stored. A member
    // of size 0 never becomes a region and falls through to the next cases.
    if (base != 0 && size != 0) {
        part.kind = OBJECT_KIND_REGION;
    } else if (inTemporaryFile) {
        part.kind = OBJECT_KIND_TEMP_FILE;
        part.tempPath = tempPath;
        part.memberFile = memberFile;
    } else {
        const int rc = ObjectKindOfPath(joined.GetText(), &part.kind);
        if (rc != 0)
            return rc;
    }
    m_parts.push_back(part);
    m_fullName = joined;
    return 0;
}

int CObjectName::PopMember()
{
    if (m_parts.empty())
        return 0;
    // Read before pop_back destroys the part. The part made by parsing holds 0 here, so popping it
    // empties the full name.
    const u32 length = m_parts.back().fullNameLength;
    m_parts.pop_back();
    // Only ever shortens, since resizing upwards would pad the name with NUL characters. With
    // "/a.zip" (6 characters) and member "b", the pop cuts "/a.zip/b" back to 6.
    if (length < m_fullName.GetLength())
        m_fullName.Std().resize(length);
    return 0;
}

CStr CObjectName::GetOpenName() const
{
    if (m_parts.empty())
        return CStr();
    const ObjectNamePart& part = m_parts.back();
    switch (part.kind) {
    case OBJECT_KIND_FILE:
        return m_fullName;
    case OBJECT_KIND_TEMP_FILE:
        return part.tempPath;
    case OBJECT_KIND_REGION:
    case OBJECT_KIND_PROCESS: {
        CStr out(part.kind == OBJECT_KIND_REGION ? "*MEMORY" : "*PROCESS");
        out += '/';
        out += part.name;
        // Two slashes, two numbers of at most 8 digits and the NUL need 19 bytes, so the text is
        // never cut.
        char numbers[32];
        snprintf(numbers, sizeof numbers, "/%x/%x", part.base, static_cast<u32>(part.size));
        out += numbers;
        return out;
    }
    default:
        return CStr();
    }
}
