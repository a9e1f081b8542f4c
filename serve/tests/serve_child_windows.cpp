#include "serve_child.hpp"

#include "process_windows.hpp"

#include <windows.h>

namespace {

enum class err_read { some, none_yet, ended };

err_read read_err(serve_child& child)
{
    DWORD available = 0;
    if (!PeekNamedPipe(child.errors, nullptr, 0, nullptr, &available, nullptr)) {
        return err_read::ended;
    }
    if (available == 0) {
        return err_read::none_yet;
    }
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(child.errors, buffer, sizeof buffer, &got, nullptr) || got == 0) {
        return err_read::ended;
    }
    child.err.append(buffer, got);
    return err_read::some;
}

} // namespace

bool start_child(serve_child& child, std::string const& program, std::vector<std::string> const& args,
                 std::vector<std::string> const& extra_env, std::vector<int> const& passed)
{
    if (!passed.empty()) {
        return false; // no service manager passes sockets on Windows
    }
    std::string line = command_line(program, args);
    std::string environment = environment_block(extra_env);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr;
    HANDLE in_write = nullptr;
    HANDLE err_read_end = nullptr;
    HANDLE err_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, &inheritable, 65536)) {
        return false;
    }
    if (!CreatePipe(&err_read_end, &err_write, &inheritable, 65536)) {
        CloseHandle(in_read);
        CloseHandle(in_write);
        return false;
    }
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE const no_output = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                         OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = no_output;
    startup.hStdError = err_write;
    PROCESS_INFORMATION started{};
    BOOL const made = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, environment.data(),
                                     nullptr, &startup, &started);
    CloseHandle(in_read);
    CloseHandle(err_write);
    if (no_output != INVALID_HANDLE_VALUE) {
        CloseHandle(no_output);
    }
    if (!made) {
        CloseHandle(in_write);
        CloseHandle(err_read_end);
        return false;
    }
    CloseHandle(started.hThread);
    child.process = started.hProcess;
    child.input = in_write;
    child.errors = err_read_end;
    return true;
}

void feed_child(serve_child& child, std::string const& bytes)
{
    DWORD written = 0;
    if (child.input != nullptr && !bytes.empty()) {
        WriteFile(child.input, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
}

void end_child_input(serve_child& child)
{
    if (child.input != nullptr) {
        CloseHandle(child.input);
        child.input = nullptr;
    }
}

bool wait_for_err(serve_child& child, std::string const& text)
{
    return wait_for_err_within(child, text, child_limit_ms);
}

bool wait_for_err_within(serve_child& child, std::string const& text, int limit_ms)
{
    ULONGLONG const until = GetTickCount64() + static_cast<ULONGLONG>(limit_ms);
    while (child.err.find(text) == std::string::npos && GetTickCount64() < until) {
        err_read const got = read_err(child);
        if (got == err_read::ended) {
            break;
        }
        if (got == err_read::none_yet) {
            Sleep(10);
        }
    }
    return child.err.find(text) != std::string::npos;
}

serve_child::~serve_child()
{
    if (process != nullptr) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
    }
    for (void* const handle : {input, errors}) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
}

int end_child(serve_child& child, int signal)
{
    if (signal != 0) {
        TerminateProcess(child.process, 1);
    }
    end_child_input(child);
    if (WaitForSingleObject(child.process, child_limit_ms) != WAIT_OBJECT_0) {
        TerminateProcess(child.process, 1);
        WaitForSingleObject(child.process, INFINITE);
        signal = 1;
    }
    while (read_err(child) == err_read::some) {
    }
    DWORD code = 0;
    GetExitCodeProcess(child.process, &code);
    CloseHandle(child.process);
    CloseHandle(child.errors);
    child.process = nullptr;
    child.errors = nullptr;
    return signal != 0 ? -1 : static_cast<int>(code);
}
