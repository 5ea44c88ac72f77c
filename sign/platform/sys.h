// The signer's whole view of its operating system: the cryptographic random source, the exclusive
// create of a secret-key file, the identity of two paths, and the replacement of an output file that
// never leaves it half written. sys_posix.cpp implements it for Linux, sys_win32.cpp for Windows;
// CMake compiles exactly one of them. Error numbers are the C library's errno values, for strerror.
#pragma once

#include <cstddef>
#include <cstdint>

// Puts standard output and standard error in binary mode, so that every line ends in a bare line feed
// (Windows; POSIX streams never translate). main calls it first.
#ifdef _WIN32
void sys_stdio_binary();
#else
inline void sys_stdio_binary() {}
#endif

// Fills n bytes (at most 256) from the system's cryptographic random source. 0, or -1 when the source
// fails or is not available; then out holds nothing to rely on.
int sys_random(uint8_t* out, size_t n);

// Creates a new file at path, write-only and without newline translation, readable and writable by
// its owner alone; an existing path (a symbolic link included) is never opened. Then writes the n
// bytes in one call, flushes them to the disk and closes the file.
// 0 on success; SYS_CREATE_FAILED with *err set when the file cannot be created (nothing was
// touched); SYS_WRITE_FAILED when the write, flush or close failed (the created file stays).
constexpr int SYS_CREATE_FAILED = -1, SYS_WRITE_FAILED = -2;
int sys_create_new(const char* path, const uint8_t* data, size_t n, int* err);

// 1 when both paths exist and name the same file on disk (through any link or spelling), else 0.
int sys_same_file(const char* a, const char* b);

// Makes the file at path hold exactly head then tail (either may be empty). A regular file, or a path
// that does not exist yet, is written as a new file beside it that is renamed over it only once both
// pieces are written, flushed and closed, so that on failure the old file stays as it was and the new
// one is removed; the new file gets the permissions of a plain create. A symbolic link is followed
// and its target replaced, so the link stays. An existing path that is not a regular file (a device,
// a pipe) is opened and written directly. 0, or -1 when anything failed.
int sys_replace_file(const char* path, const uint8_t* head, size_t head_len, const uint8_t* tail,
                     size_t tail_len);
