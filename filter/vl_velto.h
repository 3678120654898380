// vl_velto: the mail server's virus filter. The mail server writes one
// "<id> SCAN <message> <envelope>" line per message on standard input and
// reads one "<id> OK|REJECT - <text>" line back; started with an option the
// program runs one job and exits.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "thread.h"
#include "velto_engine.h"

#define VL_VELTO_VERSION "1.1"
#define OUTBF_SIZE 1000
#define TOLL_TEXT 1000

// ---- start-up, command loop and line protocol ---------------------------------
extern char outbf[OUTBF_SIZE];
extern const char *const actions[3];
extern int scanned;
extern int infected;
extern double scanned_bytes;
extern double scanned_pk;
extern double scantime;
extern double scantime_pk;
extern time_t start_time;
extern char tollinifile[TOLL_TEXT];
extern int allow_unmonitorable;
extern th_mutex *mutex_ini;
extern th_mutex *mutex_status;
// The status thread reads the counters above (and fail, slow) under
// mutex_status, so they change under it too: on i386 a double is not
// written in one access, and the figures of one scan belong together.
// status_lock answers 1 when it took the mutex (it waits as long as the
// status thread does); without it the counts are kept all the same.
int status_lock(void);
void status_unlock(int locked);

int init(void);
int cleanup(void);
int do_command(char *line);
char *stripcrlf(char *text);
int become(int uid, int gid);
int get_uidgid(const char *path, int *uid, int *gid);
// Reads one command of at most 999 characters; the rest of a longer line
// is the next command. 0 at the end of input.
int read_command(FILE *in, char *buf, int size);
// The command loop of main: reads, executes and answers until end of input
// or QUIT.
void command_loop(FILE *in, FILE *out);

// ---- engine binding and the scan decision ---------------------------------------
extern const char *engine_dll;
extern pfn_vlworkInitialize pfInitialize;
extern pfn_vlfilesScanReal pfScanReal;
extern pfn_vlworkClose pfClose;
extern pfn_vlscanGetVirusDetails pfGetVirusDetails;
extern pfn_vlscanGetVpsInformation pfGetVpsInformation;
extern void *hAv;
extern int fail;
extern int slow;
extern const char *const scan_status[4];

int LoadVelto(char *msg, int size);
void UnloadVelto(void);
void setup_veltoevt(void);
int init_velto(void);
// Why the engine refused to start with code: the data directory or
// "400.vps" named with the cause and the fix, in buf; 1.
int database_problem(char *buf, int size, VlErrorCode code);
int free_velto(void);
int vlfilesSignalCallback(const char *name, uint32_t virusId, uint32_t code, uint8_t flag,
                          void *context, uint8_t *stop);
int ScanMessage(const char *path, int *infected_out, char *text, int size);
const char *store_message(const char *kind, const char *path, char *name, int size);
// The message paths the engine is given: absolute, and free of the
// characters the engine's target syntax reads ("?" resume point, quotes
// it strips from the ends).
int scan_path_ok(const char *path);

// ---- settings ------------------------------------------------------------------
enum {
  LOG_LEVEL = 0,
  DEBUG_ALLINFECTED,
  DEBUG_SLOW,
  DEBUG_HANG,
  DEBUG_FAIL,
  VIRUS_ALLOW_UNMONITORABLE,
  VIRUS_BLOCK_FAILURES,
  LOG_INFECTED,
  LOG_CLEAN,
  LOG_FLUSH,
  BAD_MESSAGES,
  UPDATE_SERVER,
  UPDATE_KEY,
  HELP_URL,
  INI_KEYS
};
extern const char *const ini_list[INI_KEYS + 1];

int ini_init(void);
const char *ini_get(int index);
int ini_true(int index);
int ini_getn(int index);
int create_ini(void);
const char *getconfig(const char *key);
int toll_ini_true(const char *value);
// The ring size of the stored messages: BAD_MESSAGES, or 40 when it is not
// a number of at least 1.
int bad_messages(void);

// ---- status file and background thread ------------------------------------------
extern std::atomic<time_t> laststatuswrite;  // read by both threads
extern int toll_veltoenabled;
extern th_handle t;

int write_status(void);
// The background thread brackets each of its writes with these; 0 from the
// first means the program is stopping and the thread must end.
int status_write_allowed_begin(void);
void status_write_allowed_end(void);
void *background_thread(void *arg);
void start_background_thread(void);
// The uptime text "%d days %.02d:%.02d:%.02d".
char *status_uptime(char *buf, int size, int64_t seconds);
// Seconds between the background thread's wake-ups (60; a test may shorten
// it through VL_VELTO_TEST_STATUS_PERIOD).
int status_period(void);
// The least number of seconds between two writes (10; less under the test
// period).
int status_gap(void);
// The clock write_status reads; tests install their own.
extern time_t (*status_now)(void);

// ---- command line and one-shot jobs ------------------------------------------------
extern int nofinal;
extern int nodownload;
extern const char *const usage_line;

int do_cmdline_options(int argc, char **argv);
void usage(void);
void version(void);
void scan_file(const char *path);
void scan_dir(const char *dir);
int scandirs_recurse(const char *dir, int baselen, int move);
void selftest(void);

// ---- database update job -----------------------------------------------------------
// The words of "velto/lastupdate.dat" (no newline).
enum {
  UPG_IN_PROGRESS = 0,
  UPG_FAILED,
  UPG_NO_UPGRADE,
  UPG_WITH_UPGRADE,
  UPG_NOT_TRUSTED,  // the downloaded database failed its authenticity check
  UPG_WORDS
};
extern const char *const upg_result[UPG_WORDS];
// The job: 1, or 0 after a failed download or a refused folder.
int run_update(void);
// Writes upg_result[index] into "velto/lastupdate.dat"; 1 stored.
int store_status(int index);
// The first 32 bytes of the file as a text (buf: 33 bytes), or the empty
// text when it is missing or shorter.
char *gethash(const char *path, char *buf);
