#pragma once

#include <string>
#include <vector>

// A finished child process: how it ended and everything it wrote.
struct process_result {
    int status = -1; // exit status, or -1 if it did not exit normally, err then saying why
    std::string out;
    std::string err;
};

// The end of a line as a child's C run time writes it to a text stream: the
// platform's own, with no code of the program's for it.
#ifdef _WIN32
inline constexpr char platform_newline[] = "\r\n";
#else
inline constexpr char platform_newline[] = "\n";
#endif

// Runs program with args (argv[0] is the program path) and extra NAME=value
// environment entries on top of this process's environment, with standard
// input closed, and waits for it. With input, standard input is a pipe that
// holds it and then ends; it is all written before the child's output is
// read, so it stays within a pipe's capacity (64 KiB).
process_result run_process(std::string const& program,
                           std::vector<std::string> const& args,
                           std::vector<std::string> const& extra_env = {},
                           std::string const* input = nullptr);
