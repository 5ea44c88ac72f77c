// The server's start-up, from the command line to the banner, and its stop summary: start_up runs
// the steps in their fixed order (each only after the ones before it succeeded), and each step is a
// function of its own here so that tests can drive it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "server.h"

// What the command line asks for.
constexpr int ARGS_RUN = 0;          // serve with the options read
constexpr int ARGS_HELP = 1;         // "--help" or "-h": usage on standard output, exit 0
constexpr int ARGS_UNKNOWN = 2;      // an argument that is no option: named, usage on stderr, exit 2
constexpr int ARGS_NO_VALUE = 3;     // an option without its value: named, usage on stderr, exit 2
constexpr int ARGS_VERSION = 4;      // "--version": name and version on standard output, exit 0
constexpr int ARGS_BAD_NUMBER = 5;   // a number option's value is no decimal number in its range: named, exit 2

constexpr int LISTEN_HOST_MAX = 255;   // longest host text of --listen
constexpr int LISTEN_PORT_MAX = 15;    // characters of the port text that are used; the rest is dropped

// What start_up returns when the loop may begin; any other value is the exit status.
constexpr int START_SERVE = -1;

// Runs start-up with the program's arguments: the command line, the range check, the manifest, the
// tables, the sockets, the banner and the signal handlers. START_SERVE, or the exit status after its
// message.
int start_up(int argc, char** argv);

// Writes the stop summary to standard output.
void write_stop_summary();

// Reads argv[1..argc-1] from left to right into *opt, which holds the defaults (or earlier values)
// on entry; the last value of a repeated option wins. Values point into argv; a number must be in its
// option's range (number_range) or the reading ends with ARGS_BAD_NUMBER. Returns an ARGS_* code;
// "--help", "-h" and "--version" end the reading at once, as does the first argument that is not
// understood, which *culprit (when not nullptr) then points to.
int read_command_line(int argc, char** argv, ServerOptions* opt, const char** culprit = nullptr);

// Writes the lines of the usage text to f.
void write_usage(FILE* f);

// 1 when every limit is in range (max_waiting 2..100000, max_pairs 1..100000, relay_rate >= 1024,
// both time-outs not 0, the source table 1024..4194304), else 0.
int limits_in_range(const ServerOptions& opt);

// The first limit out of range, as the text that names its option and the values it allows
// ("--max-waiting must be from 2 to 100000"); nullptr when every limit is in range.
const char* limit_out_of_range(const ServerOptions& opt);

// The values the number option allows, from *lo to *hi. 0, or -1 for an option that takes no number.
int number_range(const char* option, uint32_t* lo, uint32_t* hi);

// Reads a number option's value: decimal digits alone (no sign, space or other text), from lo to hi.
// 0 with *value set, or -1.
int read_number(const char* s, uint32_t lo, uint32_t hi, uint32_t* value);

// Splits a --listen text into its host (at most 255 characters, into host[256]) and its port text
// (cut to 15 characters, into port[16]). "[host]:port" when the text starts with "[" and the first
// "]" is followed by ":"; otherwise the last ":" splits. 0, or -1 when there is no ":" or the host
// is too long.
int split_listen(const char* text, char (&host)[LISTEN_HOST_MAX + 1], char (&port)[LISTEN_PORT_MAX + 1]);

// 1 when the --listen (or --metrics) text splits into a host and a port of digits above 65535.
int listen_port_out_of_range(const char* text);

// Splits and resolves a --listen (or --metrics) text to the socket address to bind: numeric hosts
// only, a port text that is a number no greater than 65535 (or a service name, as the system
// resolves it), and no '[' or ']' in the host but the brackets around an IPv6 address.
// 0, or -1 on any failure; prints nothing.
int resolve_listen(const char* text, sockaddr_storage* addr, int* addr_len);

// Allocates sWait and sPair, zero-filled, at the sizes of sOpt (both are tried before either is
// tested). 0, or -1 when either allocation failed; prints nothing.
int alloc_tables();
