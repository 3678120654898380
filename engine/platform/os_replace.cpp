/*
 * Carries one replacement through Begin, Write, Finish and Commit, using a single directory
 * descriptor for its file operations after Begin, so that a directory renamed meanwhile cannot
 * lead them elsewhere. The state lies in m_fd and m_newName: both are set while content is
 * written, only the name after Finish, neither after Commit or Discard. Commit compares the name
 * with the device and inode that Begin recorded. A failed Write leaves the new file in place until
 * the destructor discards it.
 */
#include "os_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>

namespace {

std::atomic<FileReplaceHook> g_replaceHook{nullptr};

// An errno of 0 would read as success, so it becomes VL_ERR_IO.
VlErrorCode Errno() { return static_cast<VlErrorCode>(errno ? errno : static_cast<int>(VL_ERR_IO)); }

}  // namespace

void SetFileReplaceHook(FileReplaceHook hook) { g_replaceHook.store(hook); }

FileReplacement::~FileReplacement()
{
    // Discard unlinks relative to m_dirFd, so the directory is closed after it.
    Discard();
    if (m_dirFd >= 0)
        close(m_dirFd);
}

void FileReplacement::Discard()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    if (!m_newName.empty() && m_dirFd >= 0)
        unlinkat(m_dirFd, m_newName.c_str(), 0);
    m_newName.clear();
    m_newPath.clear();
}

VlErrorCode FileReplacement::Begin(const char* archivePath, int archiveFd)
{
    // m_dirFd stays open until destruction, even after Commit, so an object that got as far as
    // opening the directory cannot begin again.
    if (archivePath == nullptr || archivePath[0] == '\0' || archiveFd < 0 || m_dirFd >= 0)
        return VL_ERR_INVALID;
    struct stat st;
    if (fstat(archiveFd, &st) != 0)
        return Errno();
    if (!S_ISREG(st.st_mode))
        return VL_ERR_INVALID;
    // Replacing one name of a file with several would split it in two.
    if (st.st_nlink > 1)
        return EMLINK;
    m_path = archivePath;
    const size_t slash = m_path.rfind('/');
    // "/x/a" splits into "/x" and "a", "/a" into "/" and "a", and a bare "a" into "." and "a".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : m_path.substr(0, slash));
    m_base = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    if (m_base.empty() || m_base == "." || m_base == "..")
        return VL_ERR_INVALID;
    m_dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0)
        return Errno();
    if (faccessat(m_dirFd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return errno == EROFS ? static_cast<VlErrorCode>(EROFS) : VL_ERR_ACCESS;
    struct stat named;
    if (fstatat(m_dirFd, m_base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return Errno();
    // The path must name the very file the caller has open. A symbolic link has an inode of its
    // own, so it ends here too.
    if (named.st_dev != st.st_dev || named.st_ino != st.st_ino)
        return EBUSY;
    m_dev = st.st_dev;
    m_ino = st.st_ino;

    std::random_device seed;
    std::mt19937 draw(seed());
    // Only a name already taken leads to another draw; other errors end the search at once. A draw
    // of 42 gives ".vlzip0000002a.tmp".
    for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
        char name[32];
        snprintf(name, sizeof(name), ".vlzip%08x.tmp", static_cast<unsigned>(draw()));
        const int fd =
            openat(m_dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return Errno();
        }
        m_fd = fd;
        m_newName = name;
        m_newPath = dir + "/" + name;
    }
    if (m_fd < 0)
        return EEXIST;
    // The owner where permitted (root), else the group where permitted; the
    // mode after, since a change of owner clears set-id bits.
    if (fchown(m_fd, st.st_uid, st.st_gid) != 0)
        (void)!fchown(m_fd, static_cast<uid_t>(-1), st.st_gid);
    if (fchmod(m_fd, st.st_mode & 07777) != 0) {
        const VlErrorCode rc = Errno();
        Discard();
        return rc;
    }
    m_written = 0;
    return VL_ERR_OK;
}

VlErrorCode FileReplacement::Write(const void* data, u32 count)
{
    if (m_fd < 0)
        return VL_ERR_INVALID;
    const u8* p = static_cast<const u8*>(data);
    while (count > 0) {
        const ssize_t n = write(m_fd, p, count);
        // A write may take fewer bytes than asked: of 4096 with 1000 taken, the loop goes on with
        // 3096.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? Errno() : VL_ERR_NO_SPACE;
        p += n;
        count -= static_cast<u32>(n);
        m_written += static_cast<u64>(n);
    }
    return VL_ERR_OK;
}

VlErrorCode FileReplacement::Finish()
{
    // A name without a descriptor means already finished, which lets Commit call this whether or
    // not the caller did.
    if (m_fd < 0)
        return m_newName.empty() ? VL_ERR_INVALID : VL_ERR_OK;
    if (fsync(m_fd) != 0) {
        const VlErrorCode rc = Errno();
        Discard();
        return rc;
    }
    const int fd = m_fd;
    // Cleared before the close, so that Discard cannot close the same number again after another
    // thread has received it.
    m_fd = -1;
    if (close(fd) != 0) {
        const VlErrorCode rc = Errno();
        Discard();
        return rc;
    }
    return VL_ERR_OK;
}

VlErrorCode FileReplacement::Commit()
{
    VlErrorCode rc = Finish();
    if (rc)
        return rc;
    // The new file may have been replaced by its path since (a rewrite of
    // its own); it must still be a regular file there.
    struct stat made;
    if (fstatat(m_dirFd, m_newName.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(made.st_mode)) {
        rc = errno ? Errno() : VL_ERR_INVALID;
        Discard();
        return rc;
    }
    const FileReplaceHook hook = g_replaceHook.load();
    if (hook != nullptr)
        hook(m_path.c_str());
    struct stat named;
    // Checked after the hook, so a change the hook makes to the name is noticed.
    if (fstatat(m_dirFd, m_base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != m_dev ||
        named.st_ino != m_ino) {
        Discard();
        return EBUSY;
    }
    if (renameat(m_dirFd, m_newName.c_str(), m_dirFd, m_base.c_str()) != 0) {
        const VlErrorCode rc = Errno();
        Discard();
        return rc;
    }
    // The name is gone once renamed; clearing it keeps Discard from unlinking anything later.
    m_newName.clear();
    m_newPath.clear();
    fsync(m_dirFd);
    return VL_ERR_OK;
}
