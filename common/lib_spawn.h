// Child processes: environments, detached and piped starts (optionally as
// another user and in another directory), waits with a time-out, kill and
// reap.
//
// Programs are started with fork and execve on an argument vector, never
// through a shell. A start answers success only when the program really
// runs: the child reports a failed chdir, user switch or exec back through
// a close-on-exec pipe, and the parent then reaps it and answers failure.
// Exit codes are read with WIFEXITED/WEXITSTATUS; a child killed by a
// signal gives -1. Only children this library started are reaped, killed or
// kept on the release-later list, and never a process id of 0 or below.
//
// Reports go through the library's hooks (lib_set_emsg, lib_set_imsg).
#pragma once

#include <cstdarg>

#include "lib_report.h"
#include "lprintf.h"

#define SPAWN_ENV_ENTRY 999  // longest "name=value" entry
#define SPAWN_ERRTEXT 200    // error text buffers of the starts and runs
#define SPAWN_DETACH_WORDS 31
#define SPAWN_PIPE_WORDS 96
// The search path handed on, and searched, when this process has none.
#define SPAWN_DEFAULT_PATH "/usr/sbin:/usr/bin:/sbin:/bin"

// Socket/file history callback: descriptor, event, caller.
typedef void (*spawn_handle_fn)(int fd, const char *event, const char *file, int line);

// ---- environment -------------------------------------------------------------
// env is a caller's array kept null-terminated; its entries are heap texts
// (free them with lib_spawn_freeenv). The array must have room for the
// entries added plus the terminating null.

// env[0] = "PATH=...", env[1] = "LD_LIBRARY_PATH=..." from this process.
// Only absolute elements are kept (an empty or relative element would make
// the child search its working directory); a PATH left empty becomes
// SPAWN_DEFAULT_PATH. Returns 2.
int lib_spawn_setenv(char **env);
// Appends "name=value" (cut to SPAWN_ENV_ENTRY); the new count.
int lib_spawn_addenv(char **env, int *count, const char *name, const char *value);
int lib_spawn_addenv_real(char **env, int *count, const char *text);
// "name=value" lines of a file; a line with a name alone takes this
// process's value (skipped when unset). At most max - 1 entries; the count.
int lib_spawn_loadenv(const char *path, char **env, int max);
void lib_spawn_freeenv(char **env, int count);
const char *spawn_mygetenv(const char *name);  // "" when unset
void lib_spawn_logenv(char *const *env);

// ---- detached start ----------------------------------------------------------
// The command line is split at blanks into at most SPAWN_DETACH_WORDS
// words; the first is the program's path (no search). env null: this
// process's environment. 1 started (*pid > 0), 0 not (*pid 0).
int lib_detach_prog_env(const char *cmd, char *const *env, int *pid);
int lib_detach_handle_env(const char *cmd, const char *unused, int *pid, char *const *env);
int lib_detach_handle(const char *cmd, const char *unused, int *pid);
// As lib_detach_prog_env on an argument vector (argv[0] the program's path,
// no search, no splitting): the words reach the program as they are.
int lib_detach_argv_env(char *const *argv, char *const *env, int *pid);
// Starts and releases at once; 1 started.
int lib_detach_prog(const char *cmd);
// Polls every 10 ms for up to `seconds` whole seconds. 1 ended (reaped)
// with *code its exit code, or -1 when it died by a signal or is not a
// child any more; 0 still running.
int lib_detach_wait(int pid, int seconds, int *code);
int lib_detach_free(int pid);
int lib_detach_kill(int pid);

// ---- piped start -------------------------------------------------------------
// Words at blanks, tabs, CR and LF (at most SPAWN_PIPE_WORDS); a double-
// quoted word keeps its blanks and loses its quotes. The child reads
// *to_child on its standard input and writes *from_child on its standard
// output. uid >= 0: the child drops to uid and gid (supplementary groups
// reduced to gid) and checks it did; dir: it changes there first. The pid,
// or 0 with err (SPAWN_ERRTEXT bytes) filled.
int lib_spawn_user_getpid(const char *cmd, char *const *env, int uid, int gid, const char *dir,
                          int *to_child, int *from_child, char *err, int *pid);
int lib_spawn_user(const char *cmd, char *const *env, int uid, int gid, const char *dir,
                   int *to_child, int *from_child, char *err);
int lib_spawn_getpid(const char *cmd, char *const *env, int *to_child, int *from_child, char *err,
                     int *pid);
int lib_spawn(const char *cmd, char *const *env, int *to_child, int *from_child, char *err);
int lib_spawn_noenv_getpid(const char *cmd, int *to_child, int *from_child, char *err, int *pid);
int lib_spawn_noenv(const char *cmd, int *to_child, int *from_child, char *err);

// ---- pipe I/O ------------------------------------------------------------------
// Reads: bytes, 0 end of data, -1 error. Writes never raise SIGPIPE: a
// reader that went away makes them answer -1.
int spawn_read(int fd, void *buf, int n);
int spawn_write(int fd, const void *buf, int n);  // n, or -1
int lib_sp_write(int fd, const char *text);
// As above after waiting up to ms for the pipe; -2 when it did not get
// ready.
int spawn_read_timed(int fd, void *buf, int n, int ms);
int spawn_write_timed(int fd, const void *buf, int n, int ms);
int spawn_printf(int fd, const char *fmt, ...) LIB_PRINTF_LIKE(2, 3);
// Line readers over a carry-over text (the caller's NUL-terminated buffer
// of size bytes, empty at first) that keeps what follows the line. The
// line (without LF and a CR before it) goes to line (size bytes), its
// length to *len. 1 a line, 0 end of data, error or time-out.
int spawn_gets(int fd, char *line, char *carry, int size, int *len);
int spawn_gets_timed(int fd, char *line, char *carry, int size, int *len, int ms);
int spawn_nready(int fd);  // bytes waiting
int spawn_close_pipex(int fd);
char *spawn_error(char *buf, int size);  // the system's text for errno

// ---- blocking runs ---------------------------------------------------------------
// argv null: the program alone. The exit code, or -1 when the program could
// not be run (err filled) or did not exit normally.
int lib_spawnv_wait(const char *cmd, char *const *argv, char *err);
// The program is searched along this process's PATH (absolute elements
// only, SPAWN_DEFAULT_PATH when there are none) and runs in dir (null: the
// working directory). The exit code; -1 when it could not be run, did not
// exit normally or exited with 255.
int lib_spawnv_wait_no_path(const char *cmd, char *const *argv, char *err, const char *dir);

// ---- ending and reaping ----------------------------------------------------------
int spawn_kill(int pid);
int spawn_kill_real(int pid, int once);
int spawn_release(int pid);
int spawn_release_timed(int pid, int seconds);
int spawn_isalive(int pid);
int spawn_later_count(void);  // children on the release-later list

// ---- settings --------------------------------------------------------------------
void spawn_silent(int flag);
void spawn_log_closes(int flag);
void spawn_set_handle_cb(spawn_handle_fn cb);
// Keep this process's other descriptors open in children (they are made
// close-on-exec in the child by default).
void lib_spawn_noclose(int flag);
void lib_spawn_logfile(const char *path);
void lib_spawn_logit(const char *text);
void lib_spawn_free(void);
void spawn_kill_later(int pid);
void spawn_save_sk(int fd);
void spawn_close_on_exec(int fd);
void spawn_wait_freebsd(int pid);
void spawn_release_freebsd(int pid);
