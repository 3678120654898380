// The console line editor and detaching from the terminal.
//
// While do_getch or read_line waits for a key, the terminal is in raw mode
// (no line editing, no echo unless asked). The terminal's own settings come
// back on every return, and also when SIGINT, SIGTERM, SIGHUP or SIGTSTP
// arrive during the wait: the handler restores the settings and then raises
// the signal again with the program's own disposition (a stopped program
// gets the raw settings back on SIGCONT; one whose handler returned gets
// them back as the wait goes on). Signals the program ignores stay ignored.
// One thread at a time.
#pragma once

#include <cstddef>

// One key from the terminal on standard input, without line editing, echoed
// by the terminal when echo is set: the byte (0..255), or -1 at end of input,
// on error, or when standard input is not a terminal (nothing is changed
// then).
int do_getch(int echo);
// A line from the terminal: the interrupt key (byte 3) restores the terminal
// and raises SIGINT; backspace and delete erase the last character (writing
// "\b \b"); CR or LF end the line; byte 224 starts a two-byte key that is
// ignored; printable characters are stored and echoed ("*" when hidden), at
// most size - 1 of them and a NUL. The length of the line, or -1 (the buffer
// then holds what was typed) at end of input, on error, after the interrupt
// key, or when standard input is not a terminal.
int read_line(char *buffer, int size, int hide);
template <size_t N>
inline int read_line(char (&buffer)[N], int hide) {
  return read_line(buffer, (int)N, hide);
}
// Flushes every stdio stream and forks; the parent leaves with _exit(0) (no
// exit handler or library destructor runs in it), the child starts a new
// session with standard input, output and error on /dev/null. 0 in the
// child; -1 when the fork fails (nothing changed), or in the child when the
// session or /dev/null cannot be had.
int lib_detach(void);
