#include "scan_target.h"

#include <sys/stat.h>

#include "object_name.h"
#include "os_file.h"
#include "vl_path.h"
#include "work.h"

namespace {

// Cuts the text before its last "/"; without one nothing is left.
void CutAtLastSlash(CStr& path)
{
    const size_t slash = path.Std().rfind('/');
    if (slash == std::string::npos)
        path = "";
    else
        path.Std().resize(slash);
}

// Fields of "*AREA{target}{resume}{list A}{list B}".
int ParseAreaFields(const std::string& text, std::string fields[4])
{
    size_t pos = 5;
    for (int i = 0; i < 4; ++i) {
        const size_t open = text.find('{', pos);
        const size_t close = text.find('}', pos);
        if (open == std::string::npos || close == std::string::npos || close < open)
            return VL_ERR_INVALID;
        fields[i] = text.substr(open + 1, close - open - 1);
        pos = close + 1;
    }
    return 0;
}

// A leading "-" makes a list exclude; a leading "-" or "+" is dropped.
void TakeTypeList(const std::string& field, CStr& list, bool& include)
{
    if (field.empty())
        return;
    if (field[0] == '-')
        include = false;
    if (field[0] == '-' || field[0] == '+')
        list = field.substr(1).c_str();
    else
        list = field.c_str();
}

bool ExistsAsGiven(const char* text)
{
    struct stat st;
    return text[0] != '\0' && stat(text, &st) == 0;
}

}  // namespace

int ParseScanTarget(const char* text, ScanTarget* out)
{
    *out = ScanTarget();
    // A path that exists is scanned as it is: a folder named 'x?y' (legal in
    // a mailstore) or a file beginning with a quote is not read as the
    // grammar, which would scan another object in its place.
    if (ExistsAsGiven(text)) {
        out->target = text;
        out->literal = true;
        return 0;
    }

    CStr target(text);
    StripQuotes(target);
    if (CompareNoCaseN(target.GetText(), "*AREA", 5) == 0) {
        std::string fields[4];
        const int rc = ParseAreaFields(target.Std(), fields);
        if (rc != 0)
            return rc;
        out->area = true;
        target = fields[0].c_str();
        if (!fields[1].empty()) {
            target += '?';
            target += fields[1].c_str();
        }
        TakeTypeList(fields[2], out->listA, out->includeA);
        TakeTypeList(fields[3], out->listB, out->includeB);
    }

    const size_t question = target.Std().find('?');
    if (question != std::string::npos) {
        CStr resume(target.Std().substr(question + 1).c_str());
        target.Std().resize(question);
        // A resume path names a file; the scan resumes with the directory
        // that holds it.
        while (!resume.IsEmpty() && !OsPathExists(resume.GetText(), true))
            CutAtLastSlash(resume);
        CutAtLastSlash(resume);
        // The walk compares the resume name with the names it builds from the
        // canonical target, so a spelling with "//", "." or a link would never
        // be entered and the scan would skip everything.
        CStr full;
        if (!resume.IsEmpty() && OsGetFullPath(resume.GetText(), full) == 0)
            resume = full;
        out->resume = resume;
    }
    out->target = target;
    return 0;
}

int ExpandScanTarget(std::vector<CStr>& list, const CStr& target, u32* testSize, bool literal)
{
    if (testSize)
        *testSize = 0;
    list.clear();
    if (literal || !target.HasCharAt(0, '*')) {
        CStr path = target;
        CStr full;
        if (!path.IsEmpty() && OsGetFullPath(path.GetText(), full) == 0)
            path = full;
        if (path.GetLength() > 1 && path.HasCharAt(path.GetLength() - 1, '/'))
            path.Std().resize(path.GetLength() - 1);
        list.push_back(path);
        return 0;
    }
    if (CompareNoCaseN(target.GetText(), "*MEMORY", 0xFFFFFFFFu) == 0 ||
        CompareNoCaseN(target.GetText(), "*MEMORY-SHORT", 0xFFFFFFFFu) == 0)
        return VL_ERR_NOT_SUPPORTED;
    list.push_back(target);
    return 0;
}

namespace {

VlErrorCode ScanTargetOf(CWork* work, const char* text, void* context, u8 descend)
{
    ScanTarget parsed;
    int rc = ParseScanTarget(text, &parsed);
    if (rc != 0)
        return static_cast<VlErrorCode>(rc);
    std::vector<CStr> list;
    u32 testSize = 0;
    rc = ExpandScanTarget(list, parsed.target, &testSize, parsed.literal);
    if (rc != 0)
        return static_cast<VlErrorCode>(rc);

    size_t start = 0;
    CStr resume = parsed.resume;
    if (!resume.IsEmpty()) {
        CStr resumeRoot;
        GetPathRoot(resume, resumeRoot, false);
        bool found = false;
        for (size_t i = 0; i < list.size() && !found; ++i) {
            CStr root;
            GetPathRoot(list[i], root, false);
            if (CompareNoCaseCStr(root, resumeRoot, 0xFFFFFFFFu) == 0) {
                start = i;
                found = true;
            }
        }
        if (!found) {
            start = 0;
            resume = "";
        }
        // Resuming in the target itself means scanning all of it: the walk
        // never enters the target, so it would never find the resume point.
        if (found && CompareNoCaseCStr(resume, list[start], 0xFFFFFFFFu) == 0)
            resume = "";
    }

    CScanInfo& scan = work->GetScanInfo();
    scan.SetOption(SCAN_OPT_DESCEND, descend != 0);
    scan.SetOption(SCAN_OPT_AREA, parsed.area);
    scan.SetOption(SCAN_OPT_LIST_A_INCLUDE, parsed.includeA);
    scan.SetOption(SCAN_OPT_LIST_B_INCLUDE, parsed.includeB);
    if (!parsed.listA.IsEmpty())
        scan.SetTypeListA(parsed.listA);
    if (!parsed.listB.IsEmpty())
        scan.SetTypeListB(parsed.listB);
    scan.ResetScan();
    scan.SetContext(context);
    scan.SetResumeName(resume);

    u32 parsedCount = 0;
    VlErrorCode answer = 0;
    for (size_t i = start; i < list.size(); ++i) {
        CObjectName name(list[i].GetText(), false, true);
        if (!name.IsValid())
            continue;
        ++parsedCount;
        VlErrorCode status = static_cast<VlErrorCode>(scan.ScanObject(work, name));
        if (status == VL_ERR_NOT_TESTED || name.GetKind() == OBJECT_KIND_PROCESS)
            status = 0;
        answer = status;
        if (status != 0 || scan.IsAborted())
            break;
    }
    if (scan.IsAborted())
        answer = 0;
    scan.ClearTypeLists();
    return parsedCount == 0 ? static_cast<VlErrorCode>(VL_ERR_NO_OBJECT) : answer;
}

}  // namespace

VL_EXPORT VlErrorCode vlfilesScanReal(void* handle, const char* target, void* context, u8 descend)
{
    if (!handle || !target)
        return VL_ERR_INVALID;
    try {
        return ScanTargetOf(static_cast<CWork*>(handle), target, context, descend);
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}
