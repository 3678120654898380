// The program's log: errors, information and debug lines of the form
// "<dd hh:mm:ss>:<level>:<thread prefix> <text>" in one file that is emptied
// when it grows past its size limit.
#pragma once

#include "lprintf.h"

int emsg(const char *fmt, ...) LIB_PRINTF_LIKE(1, 2);
int imsg(const char *fmt, ...) LIB_PRINTF_LIKE(1, 2);
int dmsg(const char *fmt, ...) LIB_PRINTF_LIKE(1, 2);

int emsg_init(long size_limit);
int emsg_open(const char *path);
int emsg_reopen(void);
int emsg_setlvl(const char *word);
int emsg_getlvl(void);
void emsg_set_flush(int flag);
void emsg_showthread(int flag);
void emsg_setdebug(int flag);
void emsg_setprint(int flag);
int emsg_isdebug(void);
int emsg_flush(void);
void emsg_close(void);
const char *emsg_fname(void);
const char *emsg_fname_err(void);
int emsg_open_error(void);

// Copies text into dest (size bytes) with every byte below 0x20 and 0x7F
// written as '.', so that a name taken from a scanned object cannot start
// or forge a log line.
char *emsg_clean(char *dest, int size, const char *text);
