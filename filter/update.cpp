// The database update job ("-update"): fetches the newest signed virus
// database from the update server into a private staging folder, checks
// that the publisher signed exactly those bytes, and has the engine's
// reload program install it (or installs it itself), without ever leaving
// the server without a database.
//
// What is trusted: the public key file UPDATE_KEY names and the folders the
// job installs into. What is not: the network (plain HTTP), the server, the
// checksum file (only a hint that something changed) and the shared
// temporary folder.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emsg.h"
#include "lib.h"
#include "lib_sign.h"
#include "lib_spawn.h"
#include "tcplib.h"
#include "vl_velto.h"
#include "vps_format.h"

const char *const upg_result[UPG_WORDS] = {
    "In Progress",
    "FAILED(see vl_velto.log, and tollbrook's velto.log)",
    "SUCCESS(no upgrade)",
    "SUCCESS(with upgrade)",
    "FAILED(database not trusted, see vl_velto.log)",
};

namespace {
const int PATH_TEXT = 1000;  // every path of the job: at most 999 characters
const char *const STATUS_PATH = "velto/lastupdate.dat";
const char *const STATUS_NEW = "velto/lastupdate.dat.new";
const char *const FAILED_TEXT = "update failed (see vl_velto.log) \n";
const int RELOAD_WAIT = 120;  // seconds the reload program may take
// The largest database the job takes into memory.
const int64_t MAX_DATABASE = (int64_t)VPS_HEADER_SIZE + VPS_MAX_BODY_SIZE;
const size_t MAX_CHECKSUM = 4096;

int reload_wait(void) {
  // A test may shorten the wait; the log still names the real one.
  const char *v = getenv("VL_VELTO_TEST_RELOAD_WAIT");
  if (v && atoi(v) >= 1 && atoi(v) < RELOAD_WAIT) return atoi(v);
  return RELOAD_WAIT;
}

time_t mtime_of(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) ? st.st_mtime : 0;
}

uint32_t le32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The version word of the installed database; 0 when there is none to read.
uint32_t installed_version(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char w[4];
  ssize_t n = pread(fd, w, sizeof w, VPS_OFF_VERSION);
  close(fd);
  return n == (ssize_t)sizeof w ? le32(w) : 0;
}

// A folder the job installs into or runs a program from: a real folder
// owned by root or this user that nobody else may write.
int trusted_dir(const char *path, char *why, int size) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    lprintf(why, size, "%s", strerror(errno));
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    lprintf(why, size, "not a directory");
    return 0;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    lprintf(why, size, "owned by another user");
    return 0;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    lprintf(why, size, "writable by group or others");
    return 0;
  }
  return 1;
}

// The reload program may run when it could not have been planted by
// anyone but root or this user.
int trusted_program(const char *path, char *why, int size) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    lprintf(why, size, "%s", strerror(errno));
    return 0;
  }
  const char *w = nullptr;
  if (!S_ISREG(st.st_mode))
    w = S_ISLNK(st.st_mode) ? "a link" : "not a regular file";
  else if (st.st_uid != 0 && st.st_uid != geteuid())
    w = "owned by another user";
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    w = "writable by group or others";
  else if (!(st.st_mode & S_IXUSR) || access(path, X_OK) != 0)
    w = "not executable";
  if (w) {
    lprintf(why, size, "%s", w);
    return 0;
  }
  return 1;
}

// The private staging folder S below T: made here with mode 0700, and
// refused when it is a link, another user's, or open to anyone else.
int staging_dir(const char *path, char *why, int size) {
  if (mkdir(path, 0700) != 0 && errno != EEXIST) {
    lprintf(why, size, "%s", strerror(errno));
    return 0;
  }
  struct stat st;
  if (lstat(path, &st) != 0) {
    lprintf(why, size, "%s", strerror(errno));
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    lprintf(why, size, S_ISLNK(st.st_mode) ? "a link" : "not a directory");
    return 0;
  }
  if (st.st_uid != geteuid()) {
    lprintf(why, size, "owned by another user");
    return 0;
  }
  if (st.st_mode & 077) {
    lprintf(why, size, "open to other users");
    return 0;
  }
  return 1;
}

int write_all(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

// Replaces dir/name with exactly these bytes: a new file made exclusively in
// the same folder, flushed, and one rename over the old name, so that the
// old file stays whole until the new one is complete. Nothing is removed
// first; a failure leaves no stray file.
int install_bytes(const char *dir, const char *name, const unsigned char *data, size_t len,
                  char *why, int size) {
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    lprintf(why, size, "%s", strerror(errno));
    return 0;
  }
  char tmp[64];
  lprintf(tmp, ".%s.new%d", name, (int)getpid());
  unlinkat(dfd, tmp, 0);
  int fd = openat(dfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    lprintf(why, size, "%s", strerror(errno));
    close(dfd);
    return 0;
  }
  int ok = fchmod(fd, 0644) == 0 && write_all(fd, data, len) && fsync(fd) == 0;
  int e = errno;
  if (close(fd) != 0 && ok) {
    ok = 0;
    e = errno;
  }
  if (ok && renameat(dfd, tmp, dfd, name) != 0) {
    ok = 0;
    e = errno;
  }
  if (!ok) {
    unlinkat(dfd, tmp, 0);
    lprintf(why, size, "%s", strerror(e));
  } else {
    fsync(dfd);
  }
  close(dfd);
  return ok;
}

// Writes into a new file and renames it over the status file, so a link
// planted at either name is replaced, never followed.
int write_status_word(const char *word) {
  unlink(STATUS_NEW);
  int fd = open(STATUS_NEW, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  int ok = fchmod(fd, 0644) == 0 && write_all(fd, (const unsigned char *)word, strlen(word));
  if (close(fd) != 0) ok = 0;
  if (ok && rename(STATUS_NEW, STATUS_PATH) != 0) ok = 0;
  int e = errno;
  if (!ok) unlink(STATUS_NEW);
  errno = e;
  return ok;
}

// The key of the running engines' change event "N" for the database file
// at path: the key follows the file's inode, so it is taken before the file
// is replaced.
key_t change_event_key(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return (key_t)-1;
  return ftok(path, 'N');
}

// Removing the event tells every running engine that the database changed
// (its reload thread reads a removed event as a change). 1 when there was
// none to tell or it was removed.
int signal_change(key_t key) {
  if (key == (key_t)-1) return 1;
  int id = semget(key, 0, 0);
  if (id < 0) return errno == ENOENT;
  return semctl(id, 0, IPC_RMID) == 0;
}

struct job_files {
  char db[PATH_TEXT];       // D/400.vps
  char md5[PATH_TEXT];      // D/400vps.md5
  char tdb[PATH_TEXT];      // S/400.vps
  char tmd5[PATH_TEXT];     // S/400vps.md5
  char tsig[PATH_TEXT];     // S/400.vps.sig
  char program[PATH_TEXT];  // D/veltovpsreload
};

int path_of(char *out, const char *dir, const char *name) {
  return snprintf(out, PATH_TEXT, "%s/%s", dir, name) < PATH_TEXT;
}

// The verified database: read once, checked, and installed from the same
// memory, so the bytes that were checked are the bytes installed.
struct verified_db {
  unsigned char *data = nullptr;
  size_t len = 0;
  unsigned char sha[SIGN_SHA256_BYTES];
  ~verified_db() {
    if (data) explicit_bzero(data, len);
    free(data);
  }
};

// Step of the job that checks the staged database; 0 with the reason logged.
int verify_staged(const job_files &f, verified_db *out) {
  char why[200];
  const char *keyfile = ini_get(UPDATE_KEY);
  unsigned char key[SIGN_KEY_BYTES];
  if (!keyfile[0]) {
    emsg("update: no UPDATE_KEY is set, so no database can be trusted\n");
    return 0;
  }
  if (!sign_load_public_key(keyfile, key, why, sizeof why)) {
    emsg("update: public key %s refused (%s)\n", keyfile, why);
    return 0;
  }
  unsigned char *sig = nullptr;
  size_t siglen = 0;
  if (!sign_read_file(f.tsig, 4096, &sig, &siglen, why, sizeof why)) {
    emsg("update: signature %s not readable (%s)\n", f.tsig, why);
    return 0;
  }
  if (siglen != SIGN_SIG_BYTES) {
    free(sig);
    emsg("update: signature %s has %d bytes, not %d\n", f.tsig, (int)siglen, SIGN_SIG_BYTES);
    return 0;
  }
  if (!sign_read_file(f.tdb, (size_t)MAX_DATABASE, &out->data, &out->len, why, sizeof why)) {
    free(sig);
    emsg("update: database %s not readable (%s)\n", f.tdb, why);
    return 0;
  }
  int good = sign_verify(out->data, out->len, sig, key);
  free(sig);
  if (!good) {
    emsg("update: signature check of %s failed, the database is not the publisher's\n", f.tdb);
    return 0;
  }
  if (out->len < VPS_HEADER_SIZE) {
    emsg("update: database %s has %d bytes, below its %d-byte header\n", f.tdb, (int)out->len,
         (int)VPS_HEADER_SIZE);
    return 0;
  }
  // An old signed file replayed would be accepted by the signature alone.
  uint32_t have = installed_version(f.db), got = le32(out->data + VPS_OFF_VERSION);
  if (got < have) {
    emsg("update: database version %08x is older than the installed %08x, not installed\n", got,
         have);
    return 0;
  }
  sign_sha256(out->data, out->len, out->sha);
  imsg("update: database %s (version %08x, %d bytes) verified\n", f.tdb, got, (int)out->len);
  return 1;
}

int holds_bytes(const char *path, const unsigned char sha[SIGN_SHA256_BYTES]) {
  unsigned char now[SIGN_SHA256_BYTES];
  return sign_sha256_file(path, now) && memcmp(now, sha, sizeof now) == 0;
}

// Runs the reload program; its exit code, -1 when it was not run or had none.
int run_reload_program(const job_files &f, const char *dir, const char *staging) {
  char why[200];
  imsg("virus database getting reloaded by running %s\n", f.program);
  if (!trusted_program(f.program, why, sizeof why)) {
    emsg("lib_detach_handle failed (%s)(%s)\n", f.program, why);
    return -1;
  }
  char *env[8] = {nullptr};
  int n = lib_spawn_setenv(env);
  lib_spawn_addenv(env, &n, "VELTO4DIR", dir);
  lib_spawn_addenv(env, &n, "VELTO4TMPDIR", staging);
  char *argv[2] = {const_cast<char *>(f.program), nullptr};
  int pid = 0, code = -1;
  if (lib_detach_argv_env(argv, env, &pid)) {
    if (!lib_detach_wait(pid, reload_wait(), &code)) {
      emsg("no response for 120 seconds, killing process\n");
      lib_detach_kill(pid);
      code = -1;
    }
    imsg("Spawned program returned %d\n", code);
  } else {
    emsg("lib_detach_handle failed (%s)(%s)\n", f.program, "could not be started");
  }
  lib_spawn_freeenv(env, n);
  return code;
}

// The checksum file follows the database, installed the same way.
void install_checksum(const job_files &f, const char *dir) {
  unsigned char *data = nullptr;
  size_t len = 0;
  char why[200];
  if (!sign_read_file(f.tmd5, MAX_CHECKSUM, &data, &len, why, sizeof why)) {
    emsg("update: checksum file %s not installed (%s)\n", f.tmd5, why);
    return;
  }
  if (install_bytes(dir, "400vps.md5", data, len, why, sizeof why))
    imsg("Veltos virus database updated so updating %s\n", f.tmd5);
  else
    emsg("update: could not install %s (%s)\n", f.md5, why);
  free(data);
}

void tell_engines(key_t key) {
  if (!signal_change(key)) emsg("vl_velto will need to be restarted to effect virus db changes\n");
}

int failed_download(const char *fmt, const char *err) {
  char text[TCP_ERRTEXT];
  ncpy(text, err);
  stripcrlf(text);
  imsg(fmt, text);
  store_status(UPG_FAILED);
  return 0;
}

// The update proper, under the job's lock.
int update_locked(const char *dir, const char *staging) {
  store_status(UPG_IN_PROGRESS);
  job_files f;
  if (!path_of(f.db, dir, "400.vps") || !path_of(f.md5, dir, "400vps.md5") ||
      !path_of(f.tdb, staging, "400.vps") || !path_of(f.tmd5, staging, "400vps.md5") ||
      !path_of(f.tsig, staging, "400.vps.sig") || !path_of(f.program, dir, "veltovpsreload")) {
    emsg("update: the database folders' names are too long\n");
    store_status(UPG_FAILED);
    return 0;
  }
  char why[200];
  if (!trusted_dir(dir, why, sizeof why)) {
    emsg("update: database folder %s refused (%s)\n", dir, why);
    store_status(UPG_FAILED);
    return 0;
  }
  char err[TCP_ERRTEXT] = "";
  if (nodownload) {
    imsg("Skipping new database download (quarlo testing only)\n");
  } else {
    char url[PATH_TEXT + 100];
    const char *server = ini_get(UPDATE_SERVER);
    int changed = 0;
    tcp_download_max_size(MAX_DATABASE);
    // A test of a silent server shortens the waits of the download.
    const char *v = getenv("VL_VELTO_TEST_DOWNLOAD_MS");
    if (v && atoi(v) >= 100 && atoi(v) <= 60000)
      tcp_download_timeouts(atoi(v), atoi(v), atoi(v), 0);
    lprintf(url, "http://%s/files/latest/400vps.md5", server);
    if (!tcp_download_file(url, nullptr, f.tmd5, mtime_of(f.tmd5), &changed, err, 1))
      return failed_download("Retrieval of latest database version failed %s\n", err);
    char have[33], got[33];
    gethash(f.md5, have);
    gethash(f.tmd5, got);
    if (strcmp(have, got) == 0) {
      const char *text = "Already have latest virus database so not updating\n";
      imsg("%s", text);
      fputs(text, stdout);
      store_status(UPG_NO_UPGRADE);
      return 1;
    }
    lprintf(url, "http://%s/files/latest/400.vps", server);
    if (!tcp_download_file(url, nullptr, f.tdb, mtime_of(f.tdb), &changed, err, 1))
      return failed_download("Retrieval of latest database failed %s\n", err);
    lprintf(url, "http://%s/files/latest/400.vps.sig", server);
    if (!tcp_download_file(url, nullptr, f.tsig, mtime_of(f.tsig), &changed, err, 1)) {
      // A database the publisher did not sign is not trusted; a signature
      // the network lost is an ordinary failed download.
      if (strncmp(err, "404", 3) != 0)
        return failed_download("Retrieval of latest database signature failed %s\n", err);
      char text[TCP_ERRTEXT];
      ncpy(text, err);
      stripcrlf(text);
      emsg("update: the database has no signature on the server (%s)\n", text);
      unlink(f.tsig);
    }
  }

  verified_db db;
  if (!verify_staged(f, &db)) {
    store_status(UPG_NOT_TRUSTED);
    fputs(FAILED_TEXT, stdout);
    imsg("Update completed :-)\n");
    return 1;
  }
  if (nofinal) {
    imsg("Skipping final veltovpsreload and file renaming (quarlo testing only)\n");
    imsg("Update completed :-)\n");
    return 1;
  }

  const key_t event = change_event_key(f.db);
  int code = run_reload_program(f, dir, staging);
  imsg("Exit of condition of veltovpsreload is=%d (should be 0 or 1)\n", code);
  if ((code == 0 || code == 1) && holds_bytes(f.db, db.sha)) {
    store_status(UPG_WITH_UPGRADE);
    tell_engines(event);
  } else {
    emsg("Failed to run (%s)(%s)\n", f.program, err);
    store_status(UPG_FAILED);
    if (db.len > 0) {
      imsg("vl_velto is forcing the update of the virus databse (%s)\n", f.db);
      if (holds_bytes(f.db, db.sha) ||
          install_bytes(dir, "400.vps", db.data, db.len, why, sizeof why))
        tell_engines(event);
      else
        emsg("update: could not install %s (%s), the installed database stays\n", f.db, why);
    } else {
      emsg("%s file invalid, vl_velto not forcing update\n", f.tdb);
    }
    fputs(FAILED_TEXT, stdout);
  }
  if (holds_bytes(f.db, db.sha)) install_checksum(f, dir);
  imsg("Update completed :-)\n");
  return 1;
}
}  // namespace

int store_status(int index) {
  if (index < 0 || index >= UPG_WORDS) return 0;
  const char *word = upg_result[index];
  if (!write_status_word(word)) {
    emsg("Could not store status (%s) in %s - %s\n", word, STATUS_PATH, strerror(errno));
    return 0;
  }
  imsg("Status (%s) stored in %s\n", word, STATUS_PATH);
  return 1;
}

char *gethash(const char *path, char *buf) {
  buf[0] = 0;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return buf;
  char text[32];
  size_t got = 0;
  while (got < sizeof text) {
    ssize_t r = read(fd, text + got, sizeof text - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  close(fd);
  if (got == sizeof text) {
    memcpy(buf, text, sizeof text);
    buf[sizeof text] = 0;
  }
  return buf;
}

int run_update(void) {
  setup_veltoevt();
  const char *d = getenv("VELTO4DIR"), *t = getenv("VELTO4TMPDIR");
  char dir[PATH_TEXT], staging[PATH_TEXT], lockpath[PATH_TEXT], why[200];
  if (snprintf(dir, sizeof dir, "%s", d ? d : "") >= (int)sizeof dir ||
      snprintf(staging, sizeof staging, "%s/velto_update", t ? t : "") >= (int)sizeof staging ||
      !path_of(lockpath, staging, "lock")) {
    emsg("update: the database folders' names are too long\n");
    store_status(UPG_FAILED);
    return 0;
  }
  if (!sign_init()) {
    emsg("update: the signature library cannot be used\n");
    store_status(UPG_FAILED);
    return 0;
  }
  if (!staging_dir(staging, why, sizeof why)) {
    emsg("update: staging folder %s refused (%s)\n", staging, why);
    store_status(UPG_FAILED);
    return 0;
  }
  // One job at a time: a second one would remove the first one's files in
  // progress and mix the status words.
  int lk = open(lockpath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lk < 0) {
    emsg("update: lock file %s not opened (%s)\n", lockpath, strerror(errno));
    store_status(UPG_FAILED);
    return 0;
  }
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(lk, F_SETLK, &fl) != 0) {
    int e = errno;
    close(lk);
    if (e == EACCES || e == EAGAIN) {
      imsg("update: another update job is running\n");
      return 1;
    }
    emsg("update: lock file %s not locked (%s)\n", lockpath, strerror(e));
    store_status(UPG_FAILED);
    return 0;
  }
  int r = update_locked(dir, staging);
  close(lk);
  return r;
}
