// The signer's whole view of its operating system: the command line, the cryptographic random
// source, the wall clock, the exclusive create of a key file, the identity of two paths, and thin file
// calls out of which files.cpp builds its bounded reader and its replacement of an output file.
// sys_posix.cpp implements it for Linux, sys_win32.cpp for Windows; CMake compiles exactly one of
// them. Names and texts are UTF-8 on Windows (the bytes as given on POSIX). Error numbers are the
// system's own (errno values on POSIX, the codes of GetLastError on Windows), and sys_error_text
// tells them.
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

// Puts the program's arguments in *argc and *argv: on Windows the command line read as UTF-16 from
// the system and turned into UTF-8 (the C runtime's own arguments are in the ANSI code page, which
// loses every character it cannot hold); on POSIX they are left as they are. 0, or -1 when the
// command line cannot be read or holds text that no UTF-8 can (an unpaired surrogate); then *argc
// and *argv are as they were. main calls it before it looks at an argument.
int sys_arguments(int* argc, char*** argv);

// The command that makes a file its owner's alone, around its path: what the warning about a secret-key
// file that others can read tells the operator to run.
#ifdef _WIN32
constexpr const char* SYS_PRIVATE_BEFORE = "icacls ";
constexpr const char* SYS_PRIVATE_AFTER = " /inheritance:r /grant:r %USERNAME%:F";
#else
constexpr const char* SYS_PRIVATE_BEFORE = "chmod 600 ";
constexpr const char* SYS_PRIVATE_AFTER = "";
#endif

// Fills n bytes (at most 256) from the system's cryptographic random source. 0, or -1 when the source
// fails or is not available; then out holds nothing to rely on.
int sys_random(uint8_t* out, size_t n);

// The wall clock as whole seconds since 1970-01-01 00:00:00 UTC (Unix time), for the expiry of a
// ticket. 0, or -1 when the clock cannot be read or stands before 1970.
int sys_unix_seconds(uint64_t* seconds);

// Creates a new file at path, write-only and without newline translation, readable and writable by
// its owner alone; an existing path (a symbolic link included) is never opened. Then writes the n
// bytes in one call, flushes them to the disk and closes the file.
// 0 on success; SYS_CREATE_FAILED with *err set when the file cannot be created (nothing was
// touched); SYS_WRITE_FAILED with *err set when the write, flush or close failed (the created file
// stays).
constexpr int SYS_CREATE_FAILED = -1, SYS_WRITE_FAILED = -2;
int sys_create_new(const char* path, const uint8_t* data, size_t n, int* err);

// 1 when both paths exist and name the same file on disk (through any link or spelling), else 0.
int sys_same_file(const char* a, const char* b);

// An open file: a descriptor on POSIX, a handle on Windows.
using SysFile = intptr_t;

// The answer of the calls below for a path that exists but is no regular file (a folder, a pipe, a
// socket, a device): nothing was opened in a way that could wait.
constexpr int SYS_NOT_REGULAR = -2;

// Opens the regular file at path for reading. 0; SYS_NOT_REGULAR; or -1 with *err set.
int sys_open_read(const char* path, SysFile* f, int* err);
// Reads up to n bytes: the count, 0 at the end of the file, or -1 with *err set.
long sys_read(SysFile f, uint8_t* p, size_t n, int* err);
// 1 when users other than the owner may read the open file (POSIX: the group's or others' read bit;
// Windows: an entry of its access list that lets another account than the owner, SYSTEM or the
// Administrators read it), else 0.
int sys_others_can_read(SysFile f);
// Closes a file opened for reading.
void sys_close(SysFile f);

// Room for a file name as the output calls take it (on Windows the longest UTF-16 path as UTF-8).
constexpr size_t SYS_NAME_CAP = 3 * 32768;

// What an output path names, as sys_output_target finds it.
enum SysOutput {
    SYS_OUT_NEW,        // nothing yet: target is where the new file goes
    SYS_OUT_FILE,       // a regular file: target is its own name, links followed
    SYS_OUT_IN_PLACE,   // a regular file reachable only through path itself (target is path)
    SYS_OUT_DEVICE,     // a character device such as /dev/null or NUL (target is path)
};
// What the old file was, for the new one to keep: its permission bits, owner and group (POSIX).
struct SysOld {
    unsigned mode;
    unsigned long owner, group;
};
// Looks at path without opening it for writing: fills target (SYS_NAME_CAP bytes) and *old and
// returns a SysOutput; SYS_NOT_REGULAR for a folder, a pipe, a socket or a block device; -1 when it
// cannot be looked at or its name does not fit.
int sys_output_target(const char* path, char* target, SysOld* old);

// The answer of sys_create_temp when name is taken, and when the folder allows no new file at all.
constexpr int SYS_TAKEN = -3, SYS_NO_ROOM = -4;
// Creates the new file name exclusively for writing, with the permissions of a plain create.
// 0; SYS_TAKEN; SYS_NO_ROOM; or -1.
int sys_create_temp(const char* name, SysFile* f);
// Opens the existing regular file or character device name for writing, emptied, without waiting
// on it. 0; SYS_NOT_REGULAR when it turns out to be something else; or -1.
int sys_open_existing(const char* name, SysOutput kind, SysFile* f);
// Writes all n bytes. 0, or -1.
int sys_write(SysFile f, const uint8_t* p, size_t n);
// Gives the new file f, as far as the file system and the user's rights allow, the permissions of the
// old file target: its owner, group and permission bits (POSIX, from old) or its access list
// (Windows, read from target). Where they cannot be kept the new file keeps those of a plain create.
void sys_keep_mode(SysFile f, const char* target, const SysOld* old);
// Flushes a written file to the disk (sync: 1) or not (a device), then closes it. 0, or -1.
int sys_finish(SysFile f, int sync);
// Moves the closed new file temp over target in one step. 0, or -1.
int sys_move_over(const char* temp, const char* target);
// The error number of the call of this layer that failed last; read right after the failed call,
// before any other call of the layer.
int sys_last_error();
// The numbers that the signer gives itself: a name that already exists, a name too long.
extern const int SYS_ERR_EXISTS, SYS_ERR_NAME_TOO_LONG;
// The system's text for an error number of this layer, for a diagnostic: strerror's on POSIX; on
// Windows the system's own (FormatMessage) and "(Windows error <n>)", or "Windows error <n>" alone
// where the system has no text for the number. One static buffer, valid until the next call.
const char* sys_error_text(int err);
// Removes name, quietly.
void sys_remove(const char* name);
// The process's number, for names no other run uses at the same time.
unsigned long sys_process_id();
