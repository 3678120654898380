/*
 * Query functions that look up virus data, ini records, module paths, retained tables and macro
 * repair in a shared CVpsObjectSet. Most of them pass a lambda to Locked, which takes the set
 * lock, returns the set's load error if there is one, and otherwise runs the lambda and returns
 * its code. Inside the lambda a getter on the set hands out the object that answers the question,
 * and a null from it usually becomes VL_ERR_NO_MEMORY. The three functions that return table
 * pointers take the lock themselves and answer null instead of an error code.
 */
#include "vps_object_set.h"

#include "macro_vir.h"
#include "shared_object.h"
#include "virus_names.h"
#include "vl_errors.h"

namespace {

// fn runs under the set lock, only while the set has a database.
template <typename Fn>
int Locked(CVpsObjectSet* set, Fn fn)
{
    if (!set)
        return VL_ERR_INVALID;
    // Taken before the load error is read, so that check and fn see the same state of the set. It
    // is still held while the handler below turns an exception into a code, so nothing thrown by
    // fn reaches the caller.
    CVpsSetLock lock(set);
    try {
        const int rc = set->GetLoadError();
        return rc != 0 ? rc : fn();
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}

}  // namespace

int VpsGetVirusID(CVpsObjectSet* set, const CStr& name, u32* id)
{
    if (!id)
        return VL_ERR_INVALID;
    return Locked(set, [&]() -> int {
        CVirusNames* names = set->GetNames();
        // The cast gives both arms of the conditional the type int; the other lambdas here do the
        // same.
        return names ? names->FindByName(name.GetText(), id) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

int VpsGetVirusDetails(CVpsObjectSet* set, u32 id, VirusInfoRecord* record)
{
    return Locked(set, [&]() -> int {
        CVirusNames* names = set->GetNames();
        return names ? names->GetName(id, record) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

int VpsGetVirusDescription(CVpsObjectSet* set, u32 id, bool useDefault, CStr& text)
{
    return Locked(set, [&]() -> int {
        CVirusDescription* d = set->GetDescriptions();
        return d ? d->Lookup(id, useDefault, text) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

int VpsGetVirusURL(CVpsObjectSet* set, u32 id, bool useDefault, CStr& text)
{
    return Locked(set, [&]() -> int {
        CVirusDescription* u = set->GetUrls();
        return u ? u->Lookup(id, useDefault, text) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

// Combines two sources under one lock: the decimal text stored for the id gives the value, and the
// type word of the name record can add bit 0. *flags is written only on success.
int VpsGetVirusFlags(CVpsObjectSet* set, u32 id, bool useDefault, u32* flags)
{
    if (!flags)
        return VL_ERR_INVALID;
    return Locked(set, [&]() -> int {
        CVirusNames* names = set->GetNames();
        CVirusDescription* v = set->GetFlagTexts();
        if (!names || !v)
            return VL_ERR_NO_MEMORY;
        VirusInfoRecord record;
        int rc = names->GetName(id, &record);
        if (rc != 0)
            return rc;
        CStr text;
        rc = v->Lookup(id, useDefault, text);
        if (rc != 0)
            return rc;
        // strtoul stops at the first character that is not a digit, and text without a leading
        // number gives 0 rather than an error.
        u32 value = static_cast<u32>(strtoul(text.GetText(), nullptr, 10));
        // A macro type forces bit 0 on whatever the text says: text "4" gives 5, and "5" stays 5.
        if (record.typeWord & VIRUS_NAME_MACRO_TYPE_BIT)
            value |= 1;
        *flags = value;
        return 0;
    });
}

int VpsGetVirusCount(CVpsObjectSet* set, u32* count)
{
    if (!count)
        return VL_ERR_INVALID;
    return Locked(set, [&]() -> int {
        // Unlike the other lookups, a missing names object counts as zero viruses and success.
        // When the set has a load error, *count is left untouched.
        CVirusNames* names = set->GetNames();
        *count = names ? names->GetCount() : 0;
        return 0;
    });
}

int VpsGetViruses(CVpsObjectSet* set, VirusInfoRecord* records, u32 capacity)
{
    // Null records is accepted together with capacity 0; that pair goes on to GetViruses
    // unchanged.
    if (!records && capacity != 0)
        return VL_ERR_INVALID;
    return Locked(set, [&]() -> int {
        CVirusNames* names = set->GetNames();
        return names ? names->GetViruses(records, capacity) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

int VpsGetIniRecord(CVpsObjectSet* set, const CStr& key, CStr& value)
{
    return Locked(set, [&]() -> int {
        CIniRecords* r = set->GetIniRecords();
        return r ? r->Get(key.GetText(), value) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

int VpsSetIniRecord(CVpsObjectSet* set, const CStr& key, const CStr& value)
{
    return Locked(set, [&]() -> int {
        CIniRecords* r = set->GetIniRecords();
        return r ? r->Set(key.GetText(), value.GetText()) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

int VpsGetExternModuleName(CVpsObjectSet* set, const CStr& name, CStr& path)
{
    return Locked(set, [&]() -> int {
        CExternalDlls* e = set->GetDlls();
        return e ? e->GetPath(name.GetText(), path) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

const u8* VpsGetFileIdTable(CVpsObjectSet* set, u32* size)
{
    // Stands in for a null size, so the code below can write through the pointer without testing
    // it again.
    u32 local = 0;
    if (!size)
        size = &local;
    *size = 0;
    if (!set)
        return nullptr;
    // Locked is not used here because the result is a pointer: a load error is not looked at, and
    // null is the only sign of failure.
    CVpsSetLock lock(set);
    return set->GetRetained(VPS_RETAIN_FILEID, size);
}

const void* VpsGetFileTypesF(CVpsObjectSet* set)
{
    if (!set)
        return nullptr;
    CVpsSetLock lock(set);
    return set->GetRetained(VPS_RETAIN_TYPES_F, nullptr);
}

const void* VpsGetFileTypesT(CVpsObjectSet* set)
{
    if (!set)
        return nullptr;
    CVpsSetLock lock(set);
    return set->GetRetained(VPS_RETAIN_TYPES_T, nullptr);
}

int VpsRepair(CVpsObjectSet* set, CGenericFile* object, u32 virusId, u32 options, const u32* virusFlags, u32 mode)
{
    (void)mode;
    if (!object)
        return VL_ERR_INVALID;
    return Locked(set, [&]() -> int {
        CMacroVir* macro = set->GetMacroVir();
        return macro ? macro->Repair(object, options, virusId, virusFlags) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}
