#pragma once

#include <string>
#include <vector>

// How the Windows process helpers start a child: each argument quoted for
// its C run time, appended to line; the program and its arguments so
// quoted, as one command line; and this process's environment block with
// the extra NAME=value entries after it.
void append_quoted(std::string& line, std::string const& arg);
std::string command_line(std::string const& program, std::vector<std::string> const& args);
std::string environment_block(std::vector<std::string> const& extra_env);
