#include "process.hpp"
#include "process_windows.hpp"

#include <windows.h>

#include <cstring>
#include <string>

// One argument quoted so that the child's C run time splits it back out
// exactly: backslashes are literal unless they precede a quote, where they
// are doubled, and the quote itself is escaped.
void append_quoted(std::string& line, std::string const& arg)
{
    line += '"';
    std::size_t backslashes = 0;
    for (char const c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

// This process's environment block with the extra entries after it: each
// entry NUL-ended, the block ended by one more NUL. Under Wine, WINEDEBUG
// stays this process's (tests/wine/run traces it): the child's Wine writes
// its trace to the child's standard error, which the test reads.
std::string command_line(std::string const& program, std::vector<std::string> const& args)
{
    std::string line;
    append_quoted(line, program);
    for (auto const& arg : args) {
        line += ' ';
        append_quoted(line, arg);
    }
    return line;
}

std::string environment_block(std::vector<std::string> const& extra_env)
{
    std::string block;
    char* const current = GetEnvironmentStringsA();
    if (current != nullptr) {
        for (char const* entry = current; *entry != '\0'; entry += std::strlen(entry) + 1) {
            if (std::strncmp(entry, "WINEDEBUG=", 10) != 0) {
                block.append(entry, std::strlen(entry) + 1);
            }
        }
        FreeEnvironmentStringsA(current);
    }
    block.append("WINEDEBUG=-all");
    block += '\0';
    for (auto const& entry : extra_env) {
        block.append(entry.c_str(), entry.size() + 1);
    }
    block += '\0';
    return block;
}

namespace {

std::string read_all(HANDLE pipe)
{
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        text.append(buffer, n);
    }
    return text;
}

} // namespace

process_result run_process(std::string const& program,
                           std::vector<std::string> const& args,
                           std::vector<std::string> const& extra_env,
                           std::string const* input)
{
    std::string line = command_line(program, args);
    std::string environment = environment_block(extra_env);

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    HANDLE err_read = nullptr;
    HANDLE err_write = nullptr;
    // Every way that no child runs says why: a result with status -1 and
    // nothing else would tell nothing.
    if (!CreatePipe(&out_read, &out_write, &inheritable, 0)) {
        return {-1, "", "CreatePipe failed, error " + std::to_string(GetLastError())};
    }
    if (!CreatePipe(&err_read, &err_write, &inheritable, 0)) {
        DWORD const error = GetLastError();
        CloseHandle(out_read);
        CloseHandle(out_write);
        return {-1, "", "CreatePipe failed, error " + std::to_string(error)};
    }
    // Only the write ends go to the child.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE no_input = INVALID_HANDLE_VALUE;
    HANDLE in_write = nullptr;
    if (input == nullptr) {
        no_input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               OPEN_EXISTING, 0, nullptr);
    } else if (CreatePipe(&no_input, &in_write, &inheritable, 65536)) {
        SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    } else {
        DWORD const error = GetLastError();
        for (HANDLE const h : {out_read, out_write, err_read, err_write}) {
            CloseHandle(h);
        }
        return {-1, "", "CreatePipe failed, error " + std::to_string(error)};
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = no_input;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION child{};
    BOOL const started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        environment.data(), nullptr, &startup, &child);
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (no_input != INVALID_HANDLE_VALUE) {
        CloseHandle(no_input);
    }
    if (in_write != nullptr) {
        // Within the pipe's size, so this never waits on the child.
        DWORD written = 0;
        if (started && !input->empty()) {
            WriteFile(in_write, input->data(), static_cast<DWORD>(input->size()), &written, nullptr);
        }
        CloseHandle(in_write);
    }

    process_result result;
    if (!started) {
        // Said where the test's own expectations about the output will show it.
        result.err = "CreateProcess failed, error " + std::to_string(GetLastError());
    }
    if (started) {
        // The programs under test write a line at most, far below a pipe's
        // capacity, so draining one pipe after the other cannot stall.
        result.out = read_all(out_read);
        result.err = read_all(err_read);
        WaitForSingleObject(child.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(child.hProcess, &code)) {
            result.status = static_cast<int>(code);
        } else {
            result.err += "GetExitCodeProcess failed, error " + std::to_string(GetLastError());
        }
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    CloseHandle(out_read);
    CloseHandle(err_read);
    return result;
}
