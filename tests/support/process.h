// Starts the built programs as child processes for the black-box tests and benchmarks: standard
// output and standard error through pipes, waits bounded by time, ends only the processes started here.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The program under test: the environment variable env_name (ZAN_SERVER_EXE, ZAN_SIGN_EXE) when it is
// set, so that the same suite can drive another build of the programs; otherwise built_path, the
// program this build made. Black-box tests take their program paths through this.
std::string program_under_test(const char* env_name, const char* built_path);

struct Child {
    pid_t pid = -1;
    int out_fd = -1;   // the child's standard output (read end)
    int err_fd = -1;   // the child's standard error (read end)
    int in_fd = -1;    // the child's standard input (write end), when asked for
};

// Starts argv[0] with the arguments argv[1..], in folder cwd (nullptr: this one), standard input from
// /dev/null, or from a pipe whose write end is c->in_fd when pipe_input is set. When the environment
// variable ZAN_LAUNCHER names a program (such as wine), argv[0] is started through it. Returns false
// when the process cannot be started.
bool start_child(const std::vector<std::string>& argv, Child* c, const char* cwd = nullptr, bool pipe_input = false);

// Closes the child's standard input (its end of input), if it has a pipe.
void close_input(Child* c);

// Reads one line (without its line feed) from fd within timeout_ms. False on time-out or end of data.
bool read_line(int fd, std::string* line, int timeout_ms);

// Reads whatever fd delivers until its end or until timeout_ms pass.
std::string read_all(int fd, int timeout_ms);

// Waits up to timeout_ms for the child to end. Returns its exit status (0..255), 128 + the signal
// number if a signal ended it, or -1 on time-out (the child is then killed and reaped).
int wait_child(Child* c, int timeout_ms);

// Sends sig to the child, by its process id.
void signal_child(const Child& c, int sig);

// Closes the pipes (standard input's too); kills and reaps the child if it is still running.
void close_child(Child* c);

struct RunResult {
    int status = -1;   // as wait_child
    std::string out, err;
};

// Runs a program to its end (at most timeout_ms) and collects both streams.
RunResult run_program(const std::vector<std::string>& argv, const char* cwd = nullptr, int timeout_ms = 20000);

// The same for a tool of this machine (curl, promtool, sh), which never goes through ZAN_LAUNCHER.
RunResult run_tool(const std::vector<std::string>& argv, int timeout_ms = 20000);
