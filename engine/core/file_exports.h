// The file and member exports: delete, move and repair a plain file or a
// member inside containers, the existence test, and the handle's
// statistics.
//
// mode 0xFFFFFFFF lets the path decide (an existing regular file or block
// device is a plain file, anything else a member path), 0 means a plain
// file, every other value a member path. Member operations use the
// handle's unpacker set, under the handle's scan lock, or a set of every
// unpacker made for the call. vlfilesMoveEx's newName, when given, must
// hold FILE_EXPORT_NEW_NAME_ROOM bytes.
#pragma once

#include "object_check.h"
#include "packer.h"
#include "vl_errors.h"
#include "vl_str.h"
#include "vl_types.h"

enum : u32 { FILE_EXPORT_NEW_NAME_ROOM = 4096 };

VL_EXPORT VlErrorCode vlfilesDelete(const char* path, u32 flags, void* context, VlDeleteCallback callback);
VL_EXPORT VlErrorCode vlfilesDeleteEx(void* handle, const char* path, u32 flags, u32 mode, void* context,
                                      VlDeleteCallback callback);
VL_EXPORT VlErrorCode vlfilesFileExists(const char* path);
VL_EXPORT VlErrorCode vlfilesMove(const char* source, const char* target);
VL_EXPORT VlErrorCode vlfilesMoveEx(void* handle, const char* source, const char* target, u32 mode, char* newName);
VL_EXPORT VlErrorCode vlscanRepairEx(void* handle, const char* name, u32 virusId, u32 options, u32* virusFlags,
                                     u32 mode);
VL_EXPORT VlErrorCode vlscanRepair(void* handle, const char* name, u32 virusId, u32 options, u32* virusFlags);
VL_EXPORT VlErrorCode vlfilesGetStatistics(void* handle, u64* objects, u64* directories, u64* bytes);
VL_EXPORT VlErrorCode vlfilesGetStatisticsTest(void* handle, u64* tested, u64* errors);

VL_EXPORT_CXX VlErrorCode vlfilesDeleteS(CAllPackers* packers, CStr& path, u32 flags, u32 mode, void* context,
                                         VlDeleteCallback callback);
VL_EXPORT_CXX VlErrorCode vlfilesFileExistsS(CStr& path);
VL_EXPORT_CXX VlErrorCode vlfilesMoveS(CAllPackers* packers, CStr& source, CStr& target, u32 mode);
VL_EXPORT_CXX VlErrorCode vlfilesRepairEx(void* handle, CStr& name, u32 virusId, u32 options, u32* virusFlags,
                                          u32 mode);
