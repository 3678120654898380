// The engine binding (the library is opened at run time, five entry points
// bound by name), the scan callback, the decision that turns the engine's
// reports into the reply, and the stored copies of failed and slow messages.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emsg.h"
#include "lib.h"
#include "lib_sign.h"
#include "vl_velto.h"
#include "vps_format.h"

// The name has no slash, so dlopen looks it up along the loader's search path rather than in the
// working directory alone. LoadVelto opens it; init_velto uses the name again in its messages.
const char *engine_dll = "libveltoengine.so";
// These five pointers are null until LoadVelto fills them and null again after UnloadVelto.
// ScanMessage, the callback and free_velto test their pointer before calling; init_velto calls
// pfInitialize directly because LoadVelto has just succeeded.
pfn_vlworkInitialize pfInitialize = nullptr;
pfn_vlfilesScanReal pfScanReal = nullptr;
pfn_vlworkClose pfClose = nullptr;
pfn_vlscanGetVirusDetails pfGetVirusDetails = nullptr;
pfn_vlscanGetVpsInformation pfGetVpsInformation = nullptr;
// Working handle filled in by pfInitialize. ScanMessage passes it to each scan and copies it into
// the scan context, where the callback finds it for the virus name lookup. free_velto closes and
// clears it.
void *hAv = nullptr;
// Running totals of stored copies, one per kind. store_message derives the file number from them
// and changes them only under status_lock.
int fail = 0;
int slow = 0;
// Indexed by the status in a scan context, so the order here has to follow the numeric values of
// the SCAN_ constants.
const char *const scan_status[4] = {"SCAN_CLEAN", "SCAN_VIRUS", "SCAN_ERROR", "SCAN_WARNING"};

namespace {
void *dll = nullptr;
int dll_open = 0;

// Names handed to the log are cut to this many characters: the whole line
// must stay within the log's 1000-byte buffer.
const int LOG_NAME = 700;

// The most bytes of one message that are stored as a copy.
const int64_t STORE_LIMIT = (int64_t)64 << 20;

// Whether VELTO4DIR came from the environment or is the built-in default.
int datadir_from_env = 0;

// Whether the start-up lines go to standard error as well (the long-running
// filter and every job: standard output carries only the replies).
void both_err(const char *text) {
  // The text goes in as an argument, not as the format, because it can hold paths and settings in
  // which a percent sign would be read as a conversion.
  emsg("%s", text);
  fputs(text, stderr);
  fflush(stderr);
}
// The database carries native code that the engine runs: its SHA-256 in
// the log lets an administrator compare the file with the publisher's.
void log_database_hash(void) {
  const char *dir = getenv("VELTO4DIR");
  char db[TOLL_TEXT], ldb[LOG_NAME + 1];
  lprintf(db, "%s/400.vps", dir ? dir : "");
  emsg_clean(ldb, sizeof ldb, db);
  unsigned char sum[SIGN_SHA256_BYTES];
  // The hash is taken from the raw path; the cleaned and possibly shortened ldb is only for the
  // log and might not name an existing file.
  if (!sign_sha256_file(db, sum)) {
    imsg("velto: the SHA-256 of the database %s could not be taken (not a readable regular file)\n",
         ldb);
    return;
  }
  char hex[2 * SIGN_SHA256_BYTES + 1];
  // Each byte becomes two digits and a terminator, for example 0x0a gives "0a". The next round
  // overwrites that terminator, and the last one lands in the extra byte of hex.
  for (int i = 0; i < SIGN_SHA256_BYTES; i++) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  imsg("velto: database %s loaded, SHA-256 %s\n", ldb, hex);
}
}  // namespace

// Puts the reason for a failed start into one sentence. It inspects the disk itself, from the
// folder to the file to the header, and the first check that fails supplies the text; the engine's
// code is consulted only when all of them pass. The order matters, since each check relies on the
// ones before it. It returns 1 on every path, so the result does not tell whether a problem was
// found.
int database_problem(char *buf, int size, VlErrorCode code) {
  const char *dir = getenv("VELTO4DIR");
  char ldir[LOG_NAME + 1];
  emsg_clean(ldir, sizeof ldir, dir ? dir : "");
  const char *origin = datadir_from_env ? "VELTO4DIR" : "VELTO4DIR is not set, the default";
  struct stat st;
  // An empty value does get this far: setup_veltoevt fills in the default only when the variable
  // is absent, not when it is set to nothing.
  if (!dir || !dir[0]) {
    lprintf(buf, size, "VELTO4DIR is empty: set it to the folder that holds \"400.vps\"");
    return 1;
  }
  if (stat(dir, &st) != 0) {
    lprintf(buf, size,
            "the data directory %s (%s) cannot be used: %s; create it or set VELTO4DIR to the "
            "folder that holds \"400.vps\"",
            ldir, origin, strerror(errno));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    lprintf(buf, size, "the data directory %s (%s) is not a directory", ldir, origin);
    return 1;
  }
  // Either write bit is enough: mode 0775 is refused because of the group bit, 0755 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    lprintf(buf, size,
            "the data directory %s is writable by group or others, so the engine refuses it: "
            "chmod go-w %s",
            ldir, ldir);
    return 1;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    lprintf(buf, size,
            "the data directory %s belongs to uid %u, neither root nor the user the filter runs "
            "as (uid %u), so the engine refuses it: chown root %s",
            ldir, (unsigned)st.st_uid, (unsigned)geteuid(), ldir);
    return 1;
  }
  char db[TOLL_TEXT];
  lprintf(db, "%s/400.vps", dir);
  char ldb[LOG_NAME + 1];
  // The printable name is prepared before lstat so that no other call comes between a failure and
  // the use of errno.
  emsg_clean(ldb, sizeof ldb, db);
  // lstat, unlike the stat used for the folder, does not follow a link, so a linked database is
  // reported as not being a regular file even if its target is fine.
  if (lstat(db, &st) != 0) {
    lprintf(buf, size,
            "no database %s (%s): %s; install one with 'vl_velto -update' or compile one with "
            "'vpsc build SOURCE -o %s'",
            ldb, origin, strerror(errno), ldb);
    return 1;
  }
  if (!S_ISREG(st.st_mode)) {
    lprintf(buf, size, "the database %s is not a regular file (a link or a folder is refused)",
            ldb);
    return 1;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    lprintf(buf, size,
            "the database %s is writable by group or others, so the engine refuses it: "
            "chmod go-w %s",
            ldb, ldb);
    return 1;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    lprintf(buf, size,
            "the database %s belongs to uid %u, neither root nor the user the filter runs as "
            "(uid %u), so the engine refuses it: chown root %s",
            ldb, (unsigned)st.st_uid, (unsigned)geteuid(), ldb);
    return 1;
  }
  int fd = open(db, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    lprintf(buf, size, "the database %s cannot be read: %s", ldb, strerror(errno));
    return 1;
  }
  unsigned char w[4] = {0, 0, 0, 0};
  // pread returns fewer than four bytes when the file ends inside or before the field; got is
  // checked below, before body is relied on.
  ssize_t got = pread(fd, w, sizeof w, VPS_OFF_BODY_SIZE);
  close(fd);
  // The size is stored lowest byte first: the bytes 00 10 00 00 give 0x1000, which is 4096. The
  // casts come before the shifts so that a top byte of 0x80 or more does not overflow a signed
  // int.
  uint32_t body =
      (uint32_t)w[0] | (uint32_t)w[1] << 8 | (uint32_t)w[2] << 16 | (uint32_t)w[3] << 24;
  // st still holds the result of the lstat on the database, so this compares the file's size, not
  // the folder's.
  if (st.st_size < (off_t)VPS_HEADER_SIZE || got != (ssize_t)sizeof w) {
    lprintf(buf, size,
            "the database %s is damaged: %lld bytes, shorter than its %d-byte header (truncated); "
            "replace it ('vl_velto -update' or 'vpsc build')",
            ldb, (long long)st.st_size, (int)VPS_HEADER_SIZE);
    return 1;
  }
  // A body of exactly VPS_MAX_BODY_SIZE is still accepted.
  if (body > VPS_MAX_BODY_SIZE) {
    lprintf(buf, size,
            "the database %s is damaged: its header names a body of %u bytes, more than the "
            "engine reads; replace it ('vl_velto -update' or 'vpsc build')",
            ldb, body);
    return 1;
  }
  // By now the header is complete and its size field is within the limit, so this code is
  // explained by the body, and the message can quote the size read above.
  if (code == 42040) {
    lprintf(buf, size,
            "the database %s is damaged: its body does not expand to the %u bytes its header "
            "names, or its layout is wrong (truncated or overwritten); replace it ('vl_velto "
            "-update' or 'vpsc build')",
            ldb, body);
    return 1;
  }
  lprintf(buf, size, "the database %s was refused with code %u: %s", ldb, (unsigned)code,
          VlErrorText(code));
  return 1;
}

void setup_veltoevt(void) {
  // This has to be read before the setenv calls: afterwards the variable always exists, and
  // database_problem could no longer tell a chosen folder from the default.
  datadir_from_env = getenv("VELTO4DIR") != nullptr;
  // The last argument 0 keeps a value that is already in the environment.
  setenv("VELTO4DIR", "/var/lib/velto4", 0);
  setenv("VELTO4TMPDIR", "/var/tmp", 0);
  const char *names[] = {"VELTO4DIR", "VELTO4TMPDIR"};
  for (const char *n : names) {
    const char *v = getenv(n);
    dmsg("%s=%s\n", n, v ? v : "");
  }
}

// Opens the library once and binds the entry points, returning 1 only if all of them were found.
// msg may be null; otherwise it is emptied first and receives the reason on failure. After a
// missing symbol the library stays open, so another call skips dlopen and goes straight to the
// binding.
int LoadVelto(char *msg, int size) {
  if (msg && size > 0) msg[0] = 0;
  if (!dll_open) {
    imsg("Loading %s\n", engine_dll);
    dll = dlopen(engine_dll, RTLD_LAZY);
    if (!dll) {
      const char *e = dlerror();
      printf("Could not load %s:  %s\n", engine_dll, e ? e : "");
      if (msg) lprintf(msg, size, "Could not load %s:  %s", engine_dll, e ? e : "");
      return 0;
    }
    dll_open = 1;
  }
  // Each name is paired with the pointer it fills. A new entry point needs a line here and a reset
  // in UnloadVelto.
  struct {
    const char *name;
    void **slot;
  } const syms[] = {
      {"vlworkInitialize", (void **)&pfInitialize},
      {"vlfilesScanReal", (void **)&pfScanReal},
      {"vlworkClose", (void **)&pfClose},
      {"vlscanGetVirusDetails", (void **)&pfGetVirusDetails},
      {"vlscanGetVpsInformation", (void **)&pfGetVpsInformation},
  };
  for (const auto &s : syms) {
    // Clears any older error, so that the text fetched after a failed dlsym belongs to this
    // symbol.
    dlerror();
    *s.slot = dlsym(dll, s.name);
    if (!*s.slot) {
      const char *e = dlerror();
      printf("Unable to find %s symbol %s\n", s.name, e ? e : "");
      if (msg) lprintf(msg, size, "Unable to find %s symbol %s", s.name, e ? e : "");
      return 0;
    }
  }
  imsg("lib: Velto dynamically loaded\n");
  return 1;
}

// The pointers lead into the library's code and would dangle once it is unmapped, so they are
// reset together with the handle. A second call does nothing harmful, since dll_open is then 0.
void UnloadVelto(void) {
  if (dll_open && dll) dlclose(dll);
  dll = nullptr;
  dll_open = 0;
  pfInitialize = nullptr;
  pfScanReal = nullptr;
  pfClose = nullptr;
  pfGetVirusDetails = nullptr;
  pfGetVpsInformation = nullptr;
}

// Returns only on success, with 1; every failure ends the process with exit status 1. The
// environment is set up first because the database folder has to be known before the engine is
// initialised.
int init_velto(void) {
  setup_veltoevt();
  char msg[600];
  if (!LoadVelto(msg, sizeof msg)) {
    emsg("Loading of velto library failed (%s) - please check velto installation \n", engine_dll);
    printf("Loading of velto library failed (%s) - please check velto installation \n", engine_dll);
    fflush(stdout);
    exit(1);
  }
  imsg("velto! library loaded (%s)\n", engine_dll);
  VlErrorCode r = pfInitialize(nullptr, true, VL_FILTER_PACKER_MASK, VL_FILTER_SCAN_FLAGS,
                               VL_FILTER_DEPTH, vlfilesSignalCallback, nullptr, nullptr, &hAv);
  dmsg("vlworkInitialize returned %d\n", (int)r);
  if (r != 0) {
    emsg("ERR: vlworkInitialize returned %d! Aborting now.\n", (int)r);
    printf(
        "Velto initialisation failed, vlworkInitialize returned %d\n is virus database "
        "installed? (try running 'vl_velto -update')... Aborting now\n",
        (int)r);
    fflush(stdout);
    // The reason in words, in the log and on standard error (standard
    // output keeps only the lines above).
    char why[2 * TOLL_TEXT], line[2 * TOLL_TEXT + 40];
    // line is 40 bytes larger than why, enough for the 21 characters of its prefix, the newline
    // and the terminator.
    database_problem(why, sizeof why, r);
    lprintf(line, "velto: cannot start: %s\n", why);
    both_err(line);
    const char *key = ini_get(UPDATE_KEY);
    if (key[0]) {
      char lkey[LOG_NAME + 1];
      emsg_clean(lkey, sizeof lkey, key);
      lprintf(line,
              "velto: updates are configured (UPDATE_SERVER %.200s, UPDATE_KEY %s): 'vl_velto "
              "-update' installs the newest database\n",
              ini_get(UPDATE_SERVER), lkey);
    } else {
      lprintf(line,
              "velto: updates are not configured: 'vl_velto -update' installs nothing until "
              "UPDATE_KEY names the publisher's public key in vl_velto.ini\n");
    }
    both_err(line);
    exit(1);
  }
  imsg("velto! library initialized (%s)\n", engine_dll);
  log_database_hash();
  return 1;
}

int free_velto(void) {
  imsg("Freeing the working handle\n");
  // The handle must be closed while the library is still mapped, because pfClose points into it.
  if (pfClose) pfClose(hAv);
  hAv = nullptr;
  imsg("Unloading velto! DLL\n");
  UnloadVelto();
  return 1;
}

// Receives the engine's reports during a scan and condenses them into the status and text of the
// context, which ScanMessage reads once the engine has returned. It returns 0 in every case,
// whatever was reported.
int vlfilesSignalCallback(const char *name, uint32_t virusId, uint32_t code, uint8_t flag,
                          void *context, uint8_t *stop) {
  (void)stop;
  scan_context *ctx = (scan_context *)context;
  if (flag != 0 && code == 0) return 0;  // a notice before a test, or a small object
  // The value 2 replaces the code of clean results and detections alike, so the virus branch below
  // is not reached while it is set.
  if (ini_getn(DEBUG_FAIL) == 2) {
    emsg("'DEBUG_FAIL' pretend velto fault type2\n");
    code = 291;
  }
  // Object names inside archives and mail are the sender's bytes.
  char oname[LOG_NAME + 1];
  emsg_clean(oname, sizeof oname, name);
  if (!ctx) return 0;
  if (code == 0) {
    if (virusId == 0) return 0;  // a clean object's final result
    // The union gives the engine at least 56 bytes to write into, whatever the size of the record
    // type. It is zeroed so that a lookup that fills nothing in leaves an empty name.
    union {
      VirusInfoRecord rec;
      char buf[56];
    } details;
    memset(&details, 0, sizeof details);
    if (pfGetVirusDetails) pfGetVirusDetails(ctx->handle, virusId, &details.rec);
    char vname[sizeof details.rec.name + 1];
    // A name may occupy its whole field without a terminator, so the length is bounded here and
    // vname has one byte more.
    size_t n = strnlen(details.rec.name, sizeof details.rec.name);
    memcpy(vname, details.rec.name, n);
    vname[n] = 0;
    // A missing name is only logged: the object still counts as infected, with an empty name in
    // the reply.
    if (!vname[0]) emsg("ERR: Invalid virus name returned for ID %08X! (%s)\n", virusId, oname);
    char cname[sizeof vname];
    emsg_clean(cname, sizeof cname, vname);
    dmsg("Virus %s detected in %s\n", cname, oname);
    // Set without looking at the earlier status, so a virus replaces a warning or error already
    // recorded. With several viruses the last name reported is the one kept.
    ctx->status = SCAN_VIRUS;
    ncpy(ctx->text, cname, (int)sizeof ctx->text - 1);
    return 0;
  }
  // Once a virus is recorded, a later warning or error for another part of
  // the same message must not turn the detection back into a pass.
  bool keep = ctx->status == SCAN_VIRUS;
  if (code == VL_ERR_UNMONITORABLE) {
    // The setting changes only the log level here. The status is a warning either way, and
    // ScanMessage decides whether it blocks the message.
    if (allow_unmonitorable)
      imsg("velto: Warning (0x%8.8x - Unmonitorable content) while scanning %s\n", code, oname);
    else
      emsg("velto: Warning (0x%8.8x - Unmonitorable content) while scanning %s\n", code, oname);
    if (!keep) {
      ctx->status = SCAN_WARNING;
      ncpy(ctx->text, "Unmonitorable content", (int)sizeof ctx->text - 1);
    }
  } else if (code >= VL_ERR_ARCHIVE_FIRST && code <= VL_ERR_ARCHIVE_LAST) {
    emsg("velto: Warning (0x%8.8x - archive is corrupted) while scanning %s\n", code, oname);
    if (!keep) {
      // The same status as unmonitorable content, so allow_unmonitorable governs corrupted
      // archives too.
      ctx->status = SCAN_WARNING;
      ncpy(ctx->text, "Archive is corrupted", (int)sizeof ctx->text - 1);
    }
  } else {
    emsg("velto: Error (0x%8.8x) while scanning %s\n", code, oname);
    emsg("velto: code %u means: %s\n", code, VlErrorText(code));
    if (!keep) {
      ctx->status = SCAN_ERROR;
      ncpy(ctx->text, "Unknown scanning error", (int)sizeof ctx->text - 1);
    }
  }
  return 0;
}

// Accepts "/tmp/a" but not "tmp/a", "/tmp/a?3" or a path ending in a quote. The leading slash also
// rules out an empty string, so path[n - 1] exists.
int scan_path_ok(const char *path) {
  if (!path || path[0] != '/') return 0;
  if (strchr(path, '?')) return 0;
  size_t n = strlen(path);
  return path[n - 1] != '"' && path[n - 1] != '\'';
}

// Scans one message and returns 1 to reject it or 0 to let it pass, with the reply in text.
// infected_out, which may be null, becomes 1 for a virus or a blocked warning but stays 0 for a
// failure, even one that rejects the message.
int ScanMessage(const char *path, int *infected_out, char *text, int size) {
  if (infected_out) *infected_out = 0;
  char lpath[LOG_NAME + 1];
  emsg_clean(lpath, sizeof lpath, path);
  dmsg("Starting scan of %s \n", lpath);
  scan_context ctx;
  ctx.handle = hAv;
  ctx.status = SCAN_CLEAN;
  ncpy(ctx.text, "Message is clean", (int)sizeof ctx.text - 1);

  int r;
  bool refused = !scan_path_ok(path);
  if (refused) {
    // The engine reads "*" names, a "?" resume point and quotes at the ends
    // of its target: only a plain absolute path may reach it.
    emsg("velto: Refusing to scan %s (not a plain absolute path)\n", lpath);
    r = -1;
  } else {
    r = pfScanReal ? (int)pfScanReal(hAv, path, &ctx, 1) : -1;
    // The mask keeps the index within the four names.
    dmsg("ScanReal result = %s (%s) scanning (%s)\n", scan_status[ctx.status & 3], ctx.text, lpath);
  }

  int dslow = ini_getn(DEBUG_SLOW);
  if (dslow > 0) {
    imsg("'DEBUG_SLOW' set so making virus scan take %d seconds\n", dslow);
    sleep((unsigned)dslow);
    imsg("'DEBUG_SLOW' Done with slow :-)\n");
  }
  // Once set, this never returns to the caller; the loop has no exit.
  if (ini_getn(DEBUG_HANG) != 0) {
    imsg("'DEBUG_HANG' so pretending velto call took forever\n");
    int total = 0;
    for (;;) {
      sleep(40);
      total += 40;
      imsg("'DEBUG_HANG' has been asleep for %d secondsi\n", total);
    }
  }
  bool forced = false;
  // The forced flag exempts this made-up failure from the rule below, so it decides the reply even
  // if the scan found a virus. A refused path keeps its own -1.
  if (!refused && ini_getn(DEBUG_FAIL) == 1) {
    r = 291;
    forced = true;
    emsg("'DEBUG_FAIL' pretend velto fault type1\n");
  }
  // An engine failure after a virus was reported must not turn the
  // detection into a pass; it is logged and the virus decides the reply.
  if (r != 0 && !forced && ctx.status == SCAN_VIRUS) {
    emsg("velto: ScanReal returned %d while scanning %s\n", r, lpath);
    r = 0;
  }

  char stored[200];
  int result;
  // The engine's return value is judged before the status, so the callback's findings count only
  // when r is 0. With r 0, a warning and allow_unmonitorable set, for instance, the reply is
  // "Message is clean" and the result 0.
  if (r != 0) {
    lprintf(text, size, "Velto error (%s)", path);
    result = ini_true(VIRUS_BLOCK_FAILURES) ? 1 : 0;
    // A refused path was logged above and never reached the engine, so it is neither reported
    // again nor stored.
    if (!refused) {
      if (r == 3)
        emsg("velto: File could not be found while scanning %s\n", lpath);
      else
        emsg("velto: ScanReal returned %d while scanning %s\n", r, lpath);
      // The value -1 stands for a scan that was not started here; converted to unsigned it would
      // be looked up as 4294967295.
      if (r > 0) emsg("velto: code %d means: %s\n", r, VlErrorText((uint32_t)r));
      if (!result)
        emsg("velto: the message was let through (set VIRUS_BLOCK_FAILURES true to reject it)\n");
      store_message("failure", path, stored, sizeof stored);
    }
  } else if (ctx.status == SCAN_ERROR) {
    lprintf(text, size, "Velto error (%s)", ctx.text);
    result = ini_true(VIRUS_BLOCK_FAILURES) ? 1 : 0;
    emsg("velto: Error scanning message %s (%s)\n", lpath, ctx.text);
    if (!ini_true(VIRUS_BLOCK_FAILURES))
      emsg("velto: the message was let through (set VIRUS_BLOCK_FAILURES true to reject it)\n");
    store_message("failure", path, stored, sizeof stored);
  } else if (ctx.status == SCAN_WARNING && !allow_unmonitorable) {
    lprintf(text, size, "Warning - %s", ctx.text);
    result = 1;
    // Blocked content is counted as infected although no virus was named.
    if (infected_out) *infected_out = 1;
    imsg("velto: Warning scanning file %s (%s)\n", lpath, ctx.text);
    imsg(
        "velto: Unmonitorable content blocked (to allow set virus_allow_unmonitarable in "
        "vl_velto.ini)\n");
  } else if (ctx.status == SCAN_WARNING) {
    lprintf(text, size, "Message is clean");
    result = 0;
    imsg("velto: Warning scanning file %s (%s)\n", lpath, ctx.text);
    if (ini_true(LOG_CLEAN)) imsg("Message is clean (%s)\n", lpath);
  } else if (ctx.status == SCAN_VIRUS) {
    lprintf(text, size, "Virus detected (%s)", ctx.text);
    result = 1;
    if (infected_out) *infected_out = 1;
    if (ini_true(LOG_INFECTED)) imsg("Virus detected (%s) in (%s)\n", ctx.text, lpath);
  } else {
    lprintf(text, size, "Message is clean");
    result = 0;
    if (ini_true(LOG_CLEAN)) imsg("Message is clean (%s)\n", lpath);
  }
  return result;
}

// Copies a message into velto/ under a rotating number. The caller's buffer name is filled before
// the copy starts and returned even when the copy fails, so the return value is no proof that the
// file exists; failures show only in the log.
const char *store_message(const char *kind, const char *path, char *name, int size) {
  // Any kind other than "slow" shares the failure counter.
  int *counter = strcmp(kind, "slow") == 0 ? &slow : &fail;
  int keep = bad_messages();
  int locked = status_lock();
  // With keep at 10, counts 0 to 9 give numbers 1 to 10 and count 10 starts again at 1. keep must
  // not be 0. Reading and increasing the counter under one lock stops two threads from drawing the
  // same number, and the lock is released before the copy, which may take long.
  int n = *counter % keep + 1;
  (*counter)++;
  status_unlock(locked);
  char file[120];
  lprintf(file, "velto_%.40s_%d.msg", kind, n);
  // The name for the log and the caller includes the folder, while the copy gets folder and file
  // separately, through to.dir.
  lprintf(name, size, "velto/%s", file);
  char lpath[LOG_NAME + 1];
  emsg_clean(lpath, sizeof lpath, path);
  emsg("Storing failed message as (%s) (%s)\n", name, lpath);
  // Only a regular file is copied (a FIFO would block the filter, a device
  // would fill the disk), into a velto/ that is no link and that no other
  // user can swap, as a file made anew that is never readable beyond 0644
  // (nor beyond the message's own mode).
  char err[400];
  lib_copy_to to;
  to.dir = "velto";
  to.limit = STORE_LIMIT;
  if (!lib_file_copy_at(path, file, err, sizeof err,
                        LIB_COPY_NOFOLLOW | LIB_COPY_REGULAR | LIB_COPY_EXCL, &to)) {
    char lerr[sizeof err];
    emsg("Storage of message (%s) failure: %s\n", lpath, emsg_clean(lerr, sizeof lerr, err));
  } else if (to.size > STORE_LIMIT) {
    // A size above 67108864 bytes (64 times 1048576) means the copy was cut short; it still counts
    // as stored.
    emsg("Stored only the first %lld of the %lld bytes of message (%s)\n", (long long)to.copied,
         (long long)to.size, lpath);
  }
  return name;
}
