// Replacing a file by a new one made beside it: the new content is
// written to a file of its own in the same directory and renamed over the
// old name once it is complete, so that a full disk, a kill or a link
// planted by another user leaves the old file intact.
#pragma once

#include <sys/types.h>

#include <string>

#include "vl_errors.h"
#include "vl_types.h"

// The new content of an archive file, written to a file of its own in the
// archive's directory and renamed over the archive once it is complete.
//
// Begin checks the archive whose open descriptor the caller read: a regular
// file (22), one name only (31), a directory that can be written (13); it
// makes the new file exclusively, never through a link, with the archive's
// mode and, where permitted, its owner. Commit flushes it, checks that the
// archive's name still holds the file that was read (16 when another file or
// a link took its place) and renames the new file over it; the directory is
// flushed after. Until Commit answers 0 the archive is untouched, and the
// object removes its file on every other way out.
class FileReplacement {
public:
    FileReplacement() = default;
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    VlErrorCode Begin(const char* archivePath, int archiveFd);
    // Appends count bytes; 28 when the disk is full, else the write's error.
    VlErrorCode Write(const void* data, u32 count);
    // Flushes and closes the new file, which can then be opened and changed
    // by its path (GetNewPath) before Commit renames it.
    VlErrorCode Finish();
    const std::string& GetNewPath() const { return m_newPath; }
    VlErrorCode Commit();
    u64 GetWritten() const { return m_written; }

private:
    void Discard();

    std::string m_path;
    std::string m_base;
    std::string m_newName;
    std::string m_newPath;
    int m_dirFd = -1;
    int m_fd = -1;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    u64 m_written = 0;
};

// Called with the archive's path just before the new file is renamed over
// it; for tests that change the name at that moment. Null: none.
using FileReplaceHook = void (*)(const char* archivePath);
void SetFileReplaceHook(FileReplaceHook hook);
