// Text encoders for web pages and form data and their decoders, e-mail
// address and header helpers, URL and host texts, content types by file
// name, hexadecimal and UTF-8 checks, file-mode texts, and the keyed byte
// scrambler.
//
// Every function that writes into a caller's buffer takes the buffer's size
// in bytes and writes at most size - 1 characters and a NUL. It answers the
// number of characters written when the whole result fitted, and -1
// otherwise (also for a null argument or a size below 1). A text transform
// that does not fit is cut between whole pieces (a character, an entity such
// as "&amp;", an escape pair, a CR LF pair, an anchor), so the page or text
// it goes into never holds half an entity. A single value (an address, a
// host and port, a URL part, a file name) that does not fit is not cut at
// all: the buffer is left empty. Use the array forms wherever the buffer is
// an array: they take the size from the array itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lib_list.h"

// ---- encoders and decoders ---------------------------------------------------

// Form-data text: "<" "&lt;", ">" "&gt;", "&" "&amp;", blank "+", "+" "&#43;",
// double quote "&#34;"; at most 1000 input characters are read.
int lib_url_encode(char *dest, int size, const char *text);
// Web-page text: "<" "&lt;", ">" "&gt;", "&" "&amp;", "+" "&#43;", double quote
// "&#34;", "'" "&#39;", every byte above "~" "&#N;" (decimal). Stops when
// fewer than 20 characters of room are left.
int lib_web_encode(char *dest, const char *text, int size);
// As lib_url_encode, but blanks are kept and double quotes dropped.
int lib_mailto_encode(char *dest, int size, const char *text);
// A backslash before every double quote; at most 1000 input characters.
int lib_quote_slash(const char *text, char *dest, int size);
// Blank to "+" and back.
int lib_fts_encode(char *dest, const char *text, int size);
int lib_fts_decode(char *dest, const char *text, int size);
// Every white-space character to "+".
int lib_nntp_escape(const char *text, char *dest, int size);
// "+" to blank; "&lt;", "&gt;", "&amp;" and the numeric references "&#N;"
// (decimal) and "&#xH;" (hexadecimal) of 1 to 255 back to their byte; any
// other "&" sequence and every other character copied. At most 1000 input
// characters are read.
int lib_url_decode(char *dest, int size, const char *text);
// "+" to blank; a backslash makes the next character literal.
int lib_unescape(const char *text, char *dest, int size);
// CR dropped, LF to backslash-n, backslash doubled; decoding writes CR LF for
// backslash-n and one backslash for two, and keeps any other escape as it is.
int lib_cr_encode(const char *text, char *dest, int size);
int lib_cr_decode(const char *text, char *dest, int size);
// As the CR pair, and "|" to backslash-b and back; decoding drops any other
// escape.
int lib_bar_encode(const char *text, char *dest, int size);
int lib_bar_decode(const char *text, char *dest, int size);
// length bytes of text with every LF preceded by a CR (an LF that already
// has one keeps it alone); the new length, or -1 when it does not fit (cut
// between whole lines ends). dest is NUL-terminated.
int cvt_lf_crlf(const char *text, int length, char *dest, int size);
// In place: a CR before an LF is removed, and a CR at the very end; the new
// length (a NUL follows it when the text got shorter).
int cvt_crlf_lf(char *buffer, int length);
// In place: "<" to "{", ">" to "}".
char *lib_clean_angle(char *text);
// In place: the first character upper case; every word's first letter upper
// case with "_" turned into blanks.
char *lib_capitalize(char *text);
char *lib_capitalize_all(char *text);
// One hexadecimal digit to its value (0 when not a digit) and back ("0"
// outside 0..15, upper-case letters).
int lib_hex_digit(int c);
int lib_make_hex_digit(int value);
// Pairs of digits to bytes (a last single digit is ignored): the byte count
// goes to *length (may be null); answers it, or -1 when the bytes did not all
// fit in size.
int lib_hex_to_bin(const char *text, unsigned char *dest, int size, int *length);
// n bytes to "%02x" pairs, stopping when fewer than 20 characters of room
// are left.
int lib_bin_to_hex(const unsigned char *bytes, int n, char *dest, int size);

template <size_t N>
inline int lib_url_encode(char (&dest)[N], const char *text) {
  return lib_url_encode(dest, (int)N, text);
}
template <size_t N>
inline int lib_web_encode(char (&dest)[N], const char *text) {
  return lib_web_encode(dest, text, (int)N);
}
template <size_t N>
inline int lib_mailto_encode(char (&dest)[N], const char *text) {
  return lib_mailto_encode(dest, (int)N, text);
}
template <size_t N>
inline int lib_quote_slash(const char *text, char (&dest)[N]) {
  return lib_quote_slash(text, dest, (int)N);
}
template <size_t N>
inline int lib_nntp_escape(const char *text, char (&dest)[N]) {
  return lib_nntp_escape(text, dest, (int)N);
}
template <size_t N>
inline int lib_url_decode(char (&dest)[N], const char *text) {
  return lib_url_decode(dest, (int)N, text);
}
template <size_t N>
inline int lib_unescape(const char *text, char (&dest)[N]) {
  return lib_unescape(text, dest, (int)N);
}
template <size_t N>
inline int lib_fts_encode(char (&dest)[N], const char *text) {
  return lib_fts_encode(dest, text, (int)N);
}
template <size_t N>
inline int lib_fts_decode(char (&dest)[N], const char *text) {
  return lib_fts_decode(dest, text, (int)N);
}
template <size_t N>
inline int lib_cr_encode(const char *text, char (&dest)[N]) {
  return lib_cr_encode(text, dest, (int)N);
}
template <size_t N>
inline int lib_cr_decode(const char *text, char (&dest)[N]) {
  return lib_cr_decode(text, dest, (int)N);
}
template <size_t N>
inline int lib_bar_encode(const char *text, char (&dest)[N]) {
  return lib_bar_encode(text, dest, (int)N);
}
template <size_t N>
inline int lib_bar_decode(const char *text, char (&dest)[N]) {
  return lib_bar_decode(text, dest, (int)N);
}
template <size_t N>
inline int lib_bin_to_hex(const unsigned char *bytes, int n, char (&dest)[N]) {
  return lib_bin_to_hex(bytes, n, dest, (int)N);
}

// ---- e-mail texts ------------------------------------------------------------

// Each part of a split address holds at most this many characters.
#define LIB_EMAIL_PART 200
// "<" and ">" removed, split at the last "@" into the local part and the
// lower-cased domain; each buffer holds LIB_EMAIL_PART + 1 bytes, a longer
// part is cut. 1, or 0 without "@" (both left empty).
int lib_split_email(const char *address, char *local, char *domain);
template <size_t N, size_t M>
inline int lib_split_email(const char *address, char (&local)[N], char (&domain)[M]) {
  static_assert(N > LIB_EMAIL_PART && M > LIB_EMAIL_PART, "buffers too small for an address part");
  return lib_split_email(address, (char *)local, (char *)domain);
}
// 1 when the domains are equal without case (the whole text counts when it
// has no "@").
int lib_same_domain(const char *a, const char *b);
// Words separated by blanks, double quotes and angle brackets (at most 10):
// the last word is the address, the others joined by blanks the name. Both
// buffers hold size bytes. Answers the number of words, -1 when a result did
// not fit (that buffer is left empty).
int lib_split_email_name(const char *text, char *address, char *name, int size);
// The bare address around the "@" of text (after the last double quote when
// there is one): backwards over the local part to a blank, a control
// character or an unescaped special character (a quoted local part runs to
// its opening quote), forwards over the domain (letters, digits, "." and
// "-"; an address literal in brackets; or "#" and digits). 0 and an empty
// buffer when there is no "@".
int rfc_raw_email(const char *text, char *dest, int size);
// Lower-cased: the first word (separated by blanks, tabs, LF and angle
// brackets) that holds "@", without surrounding double quotes; else "<>" when
// the text starts with it, else the whole text.
int lib_fix_email(const char *text, char *dest, int size);
// A leading "<" dropped, the text cut at ">" (at most 200 characters).
int lib_strip_angle(const char *text, char *dest, int size);
template <size_t N>
inline int rfc_raw_email(const char *text, char (&dest)[N]) {
  return rfc_raw_email(text, dest, (int)N);
}
template <size_t N>
inline int lib_fix_email(const char *text, char (&dest)[N]) {
  return lib_fix_email(text, dest, (int)N);
}
template <size_t N>
inline int lib_strip_angle(const char *text, char (&dest)[N]) {
  return lib_strip_angle(text, dest, (int)N);
}
// 1 when the file's first line has a ":" before its first white space.
int lib_email_hasheader(const char *path);
// The header block of a message file (up to its first empty line, and never
// more than its first 64 KiB) as a pair list of name and value (the value
// starts after ":" and white space); a continuation line is appended to the
// last value after a blank. Null when the file cannot be read or has no
// header. Free with pair_free.
pair_list *lib_email_getheaders(const char *path);
// In place: blanks and "-" removed after an optional leading "+"; 1 when only
// digits (at least one) remain.
int lib_good_sms(char *text);
// Finds a part number n of m, written "n/m" after a "(" or "[" near the end of
// the subject (0 < n <= m <= 1000). name gets the subject before the marker
// (the whole subject when there is none), file the word that holds the last
// "." before the marker ("file.dat" when there is none), part and total the
// numbers (1 and 1 when there are none); 1 when found. Both buffers hold size
// bytes.
int lib_parts_subject(const char *subject, char *name, char *file, int size, int *part, int *total);

// ---- URLs and hosts ----------------------------------------------------------

// The host (after any "scheme://", up to the first "/") and the path (from
// that "/", "/" when there is none); each buffer holds size bytes.
int lib_url_split_host(const char *url, char *host, char *path, int size);
// As lib_url_split_host with a leading "http:" in any case dropped, and the
// path split into the directory (up to its last "/", before any "?" or "#")
// and the file.
int lib_url_split_more(const char *url, char *host, char *dir, char *file, int size);
// scheme, host, directory and file; 0 without "//" (all left empty), 1, or -1
// when a part did not fit.
int lib_url_split(const char *url, char *scheme, char *host, char *dir, char *file, int size);
// Copies text, wrapping every word that starts "http:" or "https:" (up to a
// comma or blank) as <a href="WORD">WORD</a>, the word web-encoded in both
// places.
int lib_url_enable(const char *text, char *dest, int size);
template <size_t N>
inline int lib_url_enable(const char *text, char (&dest)[N]) {
  return lib_url_enable(text, dest, (int)N);
}
// The text cut at a comma; a text with a "." is a host (with or without a
// port), any other non-empty text a port for the default host; a result
// without ":" gets ":" and the default port.
int lib_get_host_port(char *dest, int size, const char *default_host, int default_port,
                      const char *text);
template <size_t N>
inline int lib_get_host_port(char (&dest)[N], const char *default_host, int default_port,
                             const char *text) {
  return lib_get_host_port(dest, (int)N, default_host, default_port, text);
}
// The port after ":" in the text (cut at a comma); a host without a port, an
// empty text or a number outside 1..65535 gives the default; else the text's
// number.
int lib_get_port(int default_port, const char *text);
// The content type of a file name: the first rule whose ending the
// lower-cased name (its first 100 characters) contains, checked in a fixed
// order (so "x.HTML" and "a.html.exe" give "text/HTML");
// "application/octet-stream" when none does.
const char *lib_guess_content(const char *name);

// ---- checks and modes ----------------------------------------------------------

// 1 when every sequence of the bytes is well formed in the original 1- to
// 6-byte definition: continuation bytes 0x80..0xBF, no overlong form, no
// sequence cut at the end. Surrogates and values above U+10FFFF pass.
int utf8_valid(const unsigned char *bytes, int length);
// Ten characters and a NUL: "l", "d" or "-", then "rwx" per owner, group and
// others; set-user-id and set-group-id show "s" and the sticky bit "t" in the
// execute place, whatever the execute bit.
#define LIB_MODE_BUF 11
char *unix_mode_show(unsigned mode, int is_dir, int is_link, char *buffer);
template <size_t N>
inline char *unix_mode_show(unsigned mode, int is_dir, int is_link, char (&buffer)[N]) {
  static_assert(N >= LIB_MODE_BUF, "mode text needs 11 bytes");
  return unix_mode_show(mode, is_dir, is_link, (char *)buffer);
}

// ---- scrambler and secrets -----------------------------------------------------

// A keyed byte scrambler: obfuscation only, no secrecy. The key picks one of
// 100,000 sequences of a known generator, so anyone can undo it. Scrambling
// subtracts one generated value per byte (modulo 256), unscrambling adds it
// back. The sequence is that of srand(lib_str_hash_old(key, 100000)) and
// rand() of the C library, run on a private state so the program's own rand()
// sequence is never disturbed.
void lib_encrypt(unsigned char *bytes, int length, const char *key);
void lib_decrypt(unsigned char *bytes, int length, const char *key);
// crypt(3) of key with salt into dest. Only the modern hash methods are
// accepted (yescrypt, gost-yescrypt, scrypt, bcrypt, SHA-256 and SHA-512
// crypt): DES, MD5 and any other salt answer -1.
int lib_crypt(const char *key, const char *salt, char *dest, int size);
// n random decimal digits from the kernel's generator (getrandom) into buf;
// n, or -1 when they do not fit or the generator fails (buffer left empty).
int lib_make_password(char *buf, int size, int n);
template <size_t N>
inline int lib_make_password(char (&buf)[N], int n) {
  return lib_make_password(buf, (int)N, n);
}

namespace vlc {
// The private pseudo-random state of the scrambler: the same sequence as
// srand(seed) and rand() of the C library.
struct prng {
  struct random_data data;
  int32_t state[32];  // 128 bytes: the generator srand and rand use
};
void prng_seed(prng *g, unsigned seed);
int32_t prng_next(prng *g);
}  // namespace vlc

// ---- platform answers ----------------------------------------------------------

int lib_iswindows(void);
int lib_isnt(void);
int lib_isnt351(void);
const char *lib_cdrive(void);
int start_shell(void);
