#pragma once

#include <string>
#include <vector>

// A child that runs while the test talks to it: its standard input a pipe
// the test writes, its standard error read as it comes, and on POSIX
// sockets of the test's passed to it from descriptor 3 on, as a service
// manager passes them (LISTEN_FDS, LISTEN_PID naming the child).
struct serve_child {
#ifdef _WIN32
    void* process = nullptr;
    void* input = nullptr;
    void* errors = nullptr;
#else
    int pid = -1;
    int input = -1;
    int errors = -1;
#endif
    std::string err; // standard error so far

    serve_child() = default;
    serve_child(serve_child const&) = delete;
    serve_child& operator=(serve_child const&) = delete;
    // A child still running when its test ends (an assertion failed) is
    // killed: left running, it holds the test's output pipe, and ctest
    // waits on it until the stage's limit.
    ~serve_child();
};

// The time within which a child must do what a test waits for: a bound
// for a failure to be told, far above what any step takes.
inline constexpr int child_limit_ms = 30000;

bool start_child(serve_child& child, std::string const& program, std::vector<std::string> const& args,
                 std::vector<std::string> const& extra_env, std::vector<int> const& passed = {});
void feed_child(serve_child& child, std::string const& bytes);
void end_child_input(serve_child& child);
// Reads standard error until it holds text; false when the child ends or
// the limit passes first.
bool wait_for_err(serve_child& child, std::string const& text);
// The same, for a short wait that may well find nothing.
bool wait_for_err_within(serve_child& child, std::string const& text, int limit_ms);
// Sends signal (0: none), waits for the child's end and reads the rest of
// its standard error; its exit status, or -1 if a signal ended it. On
// Windows any signal ends the child by TerminateProcess, and -1 is
// returned for it.
int end_child(serve_child& child, int signal);
