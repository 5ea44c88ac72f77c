// zan-client's view of its console: standard output in binary mode, standard input read without
// blocking, and one wait for the socket and standard input together. console_posix.cpp and
// console_win32.cpp implement it; CMake compiles one, for zan-client alone (the library never
// touches the console).
#pragma once

#include <cstddef>
#include <cstdint>

// Puts standard output and standard error in binary mode (Windows; nothing on POSIX), so that lines
// end in a bare line feed, and standard input likewise, so that bytes arrive unchanged.
void console_start();

// Waits up to timeout_ms until the socket is readable or, when watch_input is set, standard input
// has something to read (or has ended). Returns after the time-out in any case.
void console_wait(intptr_t sock, bool watch_input, int timeout_ms);

// Reads what standard input holds now, at most cap bytes, without blocking: the count (> 0), 0 when
// nothing is there yet, -1 at its end (or when it cannot be read).
int console_read(char* buf, size_t cap);
