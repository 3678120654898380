// The engine's unpacker table. Unpackers are created in the order ARJ (3),
// MIME (0), packed programs (6), ZIP (2), RAR (5), TAR (9), GZIP (10),
// BZIP2 (11), ARC (13), LHA (16); probing always goes by bit. A new
// unpacker adds its row at its place in that order. A requested bit without
// a row stays set and has no unpacker.
#include <new>

#include "hook_packer.h"
#include "pack_arc.h"
#include "pack_arj.h"
#include "pack_bzip2.h"
#include "pack_exec.h"
#include "pack_gz.h"
#include "pack_lharc.h"
#include "pack_mime.h"
#include "pack_rar.h"
#include "pack_tar.h"
#include "pack_zip.h"
#include "packer.h"

namespace {

CCommonPacker* NewArj() { return new (std::nothrow) CPackArj(); }

CCommonPacker* NewMime() { return new (std::nothrow) CPackMime(); }

CCommonPacker* NewExec() { return new (std::nothrow) CPackExec(); }

CCommonPacker* NewZip() { return new (std::nothrow) CPackZip(); }

CCommonPacker* NewRar() { return new (std::nothrow) CPackRar(); }

CCommonPacker* NewTar() { return new (std::nothrow) CPackTar(); }

CCommonPacker* NewGz() { return new (std::nothrow) CPackGz(); }

CCommonPacker* NewBZip2() { return new (std::nothrow) CPackBZip2(); }

CCommonPacker* NewArc() { return new (std::nothrow) CPackArc(); }

CCommonPacker* NewLharc() { return new (std::nothrow) CPackLharc(); }

#ifdef VL_TEST_HOOKS
CCommonPacker* NewHookArchive() { return HookPackerCreate(HOOK_PACKER_BIT_ARCHIVE); }

CCommonPacker* NewHookPacked() { return HookPackerCreate(HOOK_PACKER_BIT_PACKED); }
#endif

const PackerFactoryRow kPackers[] = {
    {PACKER_BIT_ARJ, NewArj},
    {PACKER_BIT_MIME, NewMime},
    {PACKER_BIT_EXEC, NewExec},
    {PACKER_BIT_ZIP, NewZip},
    {PACKER_BIT_RAR, NewRar},
    {PACKER_BIT_TAR, NewTar},
    {PACKER_BIT_GZIP, NewGz},
    {PACKER_BIT_BZIP2, NewBZip2},
    {PACKER_BIT_ARC, NewArc},
    {PACKER_BIT_LHA, NewLharc},
#ifdef VL_TEST_HOOKS
    {HOOK_PACKER_BIT_ARCHIVE, NewHookArchive},
    {HOOK_PACKER_BIT_PACKED, NewHookPacked},
#endif
};

}  // namespace

const PackerFactoryRow* PackerTable(u32* count)
{
    if (count)
        *count = static_cast<u32>(sizeof kPackers / sizeof kPackers[0]);
    return kPackers;
}
