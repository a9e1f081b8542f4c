#include "serve_child.hpp"

#include "child_launcher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

long long now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

enum class err_read { some, none_yet, ended };

// One read of standard error, waiting up to ms.
err_read read_err(serve_child& child, int ms)
{
    pollfd entry{child.errors, POLLIN, 0};
    int const ready = poll(&entry, 1, ms);
    if (ready <= 0) {
        return ready == 0 || errno == EINTR ? err_read::none_yet : err_read::ended;
    }
    char buffer[4096];
    ssize_t const n = read(child.errors, buffer, sizeof buffer);
    if (n > 0) {
        child.err.append(buffer, static_cast<std::size_t>(n));
        return err_read::some;
    }
    return n < 0 && errno == EINTR ? err_read::none_yet : err_read::ended;
}

} // namespace

bool start_child(serve_child& child, std::string const& program, std::vector<std::string> const& args,
                 std::vector<std::string> const& extra_env, std::vector<int> const& passed)
{
    // Passed sockets are moved to 3, 4, ... by a shell, which then becomes
    // the child and so names its own process in LISTEN_PID: no descriptor
    // is moved inside this process's fork, which under qemu-user holds the
    // emulator's own (a dup2 onto one there left the emulator spinning).
    // They go above every other descriptor first, so that moving one
    // overwrites none still to move.
    std::vector<int> high;
    std::string moves;
    for (std::size_t i = 0; i < passed.size(); ++i) {
        high.push_back(fcntl(passed[i], F_DUPFD, 100));
        if (high.back() < 0) {
            return false;
        }
        moves += std::to_string(3 + i) + "<&" + std::to_string(high.back()) + " ";
    }
    for (int const fd : high) {
        moves += std::to_string(fd) + "<&- ";
    }
    std::vector<std::string> argv_text;
    if (!passed.empty()) {
        argv_text = {"/bin/bash", "-c", "exec " + moves + "&& LISTEN_PID=$$ exec \"$@\"", "bash"};
    }
    for (char const* const* item = child_launcher; *item != nullptr; ++item) {
        argv_text.emplace_back(*item);
    }
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The extra entries first: getenv takes the first of a name.
    std::vector<std::string> env_text = extra_env;
    if (!passed.empty()) {
        env_text.push_back("LISTEN_FDS=" + std::to_string(passed.size()));
    }
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int in_pipe[2];
    int err_pipe[2];
    bool made = pipe2(in_pipe, O_CLOEXEC) == 0;
    if (made && pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        made = false;
    }
    pid_t pid = -1;
    if (made) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        made = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in_pipe[0]);
        close(err_pipe[1]);
        if (!made) {
            close(in_pipe[1]);
            close(err_pipe[0]);
        }
    }
    for (int const fd : high) {
        close(fd);
    }
    if (!made) {
        return false;
    }
    child.pid = pid;
    child.input = in_pipe[1];
    child.errors = err_pipe[0];
    return true;
}

void feed_child(serve_child& child, std::string const& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t const n = write(child.input, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) {
            return; // the child has gone: its status tells
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

void end_child_input(serve_child& child)
{
    if (child.input >= 0) {
        close(child.input);
        child.input = -1;
    }
}

bool wait_for_err(serve_child& child, std::string const& text)
{
    return wait_for_err_within(child, text, child_limit_ms);
}

bool wait_for_err_within(serve_child& child, std::string const& text, int limit_ms)
{
    long long const until = now_ms() + limit_ms;
    while (child.err.find(text) == std::string::npos) {
        long long const left = until - now_ms();
        if (left <= 0 || read_err(child, static_cast<int>(left)) == err_read::ended) {
            return child.err.find(text) != std::string::npos;
        }
    }
    return true;
}

serve_child::~serve_child()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (int const fd : {input, errors}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

int end_child(serve_child& child, int signal)
{
    if (signal != 0) {
        kill(child.pid, signal);
    }
    end_child_input(child);
    long long const until = now_ms() + child_limit_ms;
    for (long long left = child_limit_ms; left > 0; left = until - now_ms()) {
        if (read_err(child, static_cast<int>(left)) == err_read::ended) {
            break;
        }
    }
    if (now_ms() >= until) {
        kill(child.pid, SIGKILL); // told by the status, -1
    }
    close(child.errors);
    child.errors = -1;
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
