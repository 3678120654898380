// A small reader of "KEY value" settings files against a fixed list of
// known keys. Values stay in memory until sini_free.
#pragma once

#define SINI_MAX_KEYS 1200

// Copies the null-terminated list of key names (at most SINI_MAX_KEYS); 1.
int sini_init(const char *const *keys);
// Reads the file; 1 when every line was accepted, 0 when the file cannot be
// opened or a line names a key that is not in the list (err then says why;
// reading goes on after an unknown key).
int sini_load(const char *path, char *err, int errsize);
// The value at index, or "" when no line set it.
const char *sini_get(int index);
// 1 only for "true", "True" and "TRUE".
int sini_true(int index);
// Replaces the value at index with a copy of value (nullptr: absent again).
void sini_set(int index, const char *value);
// Whether a line set the key at index.
int sini_isset(int index);
void sini_free(void);
// Removes trailing blanks and tabs in place; returns text.
char *cleaneol(char *text);
