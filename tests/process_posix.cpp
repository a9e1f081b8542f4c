#include "process.hpp"

#include "child_launcher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t const n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return text;
        }
    }
}

} // namespace

process_result run_process(std::string const& program,
                           std::vector<std::string> const& args,
                           std::vector<std::string> const& extra_env,
                           std::string const* input)
{
    std::vector<char*> argv;
    for (char const* const* item = child_launcher; *item != nullptr; ++item) {
        argv.push_back(const_cast<char*>(*item));
    }
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // An extra entry takes the place of this environment's of its name, and
    // of an earlier extra one's: getenv takes the first it finds.
    auto const name_of = [](char const* entry) { return std::string(entry, std::strcspn(entry, "=")); };
    auto const set_later = [&](char const* entry, std::size_t after) {
        for (std::size_t i = after; i < extra_env.size(); ++i) {
            if (name_of(extra_env[i].c_str()) == name_of(entry)) {
                return true;
            }
        }
        return false;
    };
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!set_later(*e, 0)) {
            envp.push_back(*e);
        }
    }
    for (std::size_t i = 0; i < extra_env.size(); ++i) {
        if (!set_later(extra_env[i].c_str(), i + 1)) {
            envp.push_back(const_cast<char*>(extra_env[i].c_str()));
        }
    }
    envp.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        return {-1, "", std::string("pipe2 failed: ") + std::strerror(errno)};
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        int const error = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        return {-1, "", std::string("pipe2 failed: ") + std::strerror(error)};
    }
    int in_pipe[2] = {-1, -1};
    if (input != nullptr && pipe2(in_pipe, O_CLOEXEC) != 0) {
        int const error = errno;
        for (int const fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            close(fd);
        }
        return {-1, "", std::string("pipe2 failed: ") + std::strerror(error)};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == nullptr) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    pid_t pid = -1;
    // A launcher is named as ctest names it, so it is looked up on PATH; the
    // program under test is always a path.
    int const spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (input != nullptr) {
        close(in_pipe[0]);
        for (std::size_t done = 0; spawned == 0 && done < input->size();) {
            ssize_t const n = write(in_pipe[1], input->data() + done, input->size() - done);
            if (n < 0 && errno != EINTR) {
                break; // the child has gone: its status tells
            }
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        close(in_pipe[1]);
    }

    process_result result;
    if (spawned == 0) {
        // The programs under test write a line at most, far below a pipe's
        // capacity, so draining one pipe after the other cannot stall.
        result.out = read_all(out_pipe[0]);
        result.err = read_all(err_pipe[0]);
        int wstatus = 0;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(wstatus)) {
            result.status = WEXITSTATUS(wstatus);
        } else if (WIFSIGNALED(wstatus)) {
            result.err += "killed by signal " + std::to_string(WTERMSIG(wstatus));
        }
    } else {
        result.err = std::string("posix_spawnp failed: ") + std::strerror(spawned);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
}
