#include "serve_log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#endif

namespace {

// Room for a few hundred lines: a burst of faults is said whole, a flood
// is cut short and counted.
constexpr std::size_t queue_size = 16384;
char queue[queue_size];
// Counters that only grow: queued - written bytes wait, at queue[i % size].
std::size_t queued = 0;
std::size_t written = 0;
unsigned long long dropped = 0;
bool running = false;

#ifdef _WIN32
bool writing = false; // the thread holds bytes it took out of the queue
CRITICAL_SECTION lock;
CONDITION_VARIABLE work;

void take_lock() noexcept { EnterCriticalSection(&lock); }
void give_lock() noexcept { LeaveCriticalSection(&lock); }
void wake() noexcept { WakeAllConditionVariable(&work); }
void wait_for_work() noexcept { (void)SleepConditionVariableCS(&work, &lock, INFINITE); }
void nap() noexcept { Sleep(1); }

// Through the C run time, which ends each line as Windows does (CR LF)
// where standard error is a file or a pipe; nothing is left to do when it
// fails.
void write_out(char const* data, std::size_t size) noexcept
{
    (void)std::fwrite(data, 1, size, stderr);
    (void)std::fflush(stderr);
}
#else
// No thread on Linux: qemu-user, which runs the ARM builds' tests, cannot
// start one, and a small board is better without. Standard error is
// written when poll says it has room, a run at most PIPE_BUF long and
// ending at a line's end, which a pipe takes whole without blocking; a
// socket (the journal's stream) is written with MSG_DONTWAIT.
bool to_socket = false;

void take_lock() noexcept {}
void give_lock() noexcept {}
void wake() noexcept {}

// Before the queue runs, and for whoever calls before it: at once, as the
// descriptor is.
void write_out(char const* data, std::size_t size) noexcept
{
    while (size > 0) {
        ssize_t const n = write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}
#endif

// The count of lines dropped, once the queue has room for it again.
std::size_t dropped_line(char* out, std::size_t size) noexcept
{
    int const length = std::snprintf(out, size,
                                     "tally-serve: %llu line%s not written: standard error took nothing for a while\n",
                                     dropped, dropped == 1 ? "" : "s");
    dropped = 0;
    return length > 0 ? std::min(static_cast<std::size_t>(length), size - 1) : 0;
}

#ifdef _WIN32
// The thread: each run of waiting bytes, written outside the lock, then
// the count of lines dropped meanwhile once the queue is empty.
DWORD WINAPI write_queue(void* /*unused*/)
{
    char out[1024];
    take_lock();
    for (;;) {
        while (queued == written && dropped == 0) {
            writing = false;
            wait_for_work();
        }
        writing = true;
        std::size_t size = 0;
        if (queued != written) {
            std::size_t const start = written % queue_size;
            size = std::min({queued - written, queue_size - start, sizeof out});
            std::memcpy(out, queue + start, size);
            written += size;
        } else {
            size = dropped_line(out, sizeof out);
        }
        give_lock();
        write_out(out, size);
        take_lock();
    }
}
#else
// What standard error takes now, without waiting longer than wait_ms for
// room; false once it takes nothing more (or fails, and the bytes are
// lost, as a write to a closed standard error loses them).
bool write_some(int wait_ms) noexcept
{
    if (queued == written) {
        if (dropped == 0) {
            return false;
        }
        // Into the empty queue, from its start.
        queued = dropped_line(queue, queue_size);
        written = 0;
    }
    std::size_t const start = written % queue_size;
    std::size_t size = std::min({queued - written, queue_size - start, static_cast<std::size_t>(PIPE_BUF)});
    // Whole lines where the run holds one, so that another writer of the
    // same pipe never lands inside a line.
    char const* const last_end = static_cast<char const*>(memrchr(queue + start, '\n', size));
    if (last_end != nullptr) {
        size = static_cast<std::size_t>(last_end - (queue + start)) + 1;
    }
    ssize_t sent = -1;
    if (to_socket) {
        sent = send(STDERR_FILENO, queue + start, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ms > 0) {
            pollfd room{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
            (void)poll(&room, 1, wait_ms);
            sent = send(STDERR_FILENO, queue + start, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    } else {
        pollfd room{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
        if (poll(&room, 1, wait_ms) <= 0) {
            return false;
        }
        if ((room.revents & POLLOUT) == 0) {
            // Closed, or a pipe whose reader left: what waits is lost.
            written = queued;
            return false;
        }
        sent = write(STDERR_FILENO, queue + start, size);
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return false;
    }
    // A standard error that fails loses what waits, as a write would.
    written += sent < 0 ? queued - written : static_cast<std::size_t>(sent);
    return sent > 0;
}
#endif

} // namespace

void log_start() noexcept
{
#ifdef _WIN32
    InitializeCriticalSection(&lock);
    InitializeConditionVariable(&work);
    HANDLE const thread = CreateThread(nullptr, 0, write_queue, nullptr, 0, nullptr);
    if (thread == nullptr) {
        return;
    }
    // It runs with the process.
    (void)CloseHandle(thread);
#else
    struct stat what {};
    to_socket = fstat(STDERR_FILENO, &what) == 0 && S_ISSOCK(what.st_mode);
#endif
    running = true;
}

void log_line(char const* line, std::size_t size) noexcept
{
    if (!running) {
        write_out(line, size);
        return;
    }
    take_lock();
    if (size <= queue_size - (queued - written)) {
        std::size_t const start = queued % queue_size;
        std::size_t const first = std::min(size, queue_size - start);
        std::memcpy(queue + start, line, first);
        std::memcpy(queue, line + first, size - first);
        queued += size;
    } else {
        ++dropped;
    }
    wake();
    give_lock();
    log_flush();
}

void log_flush() noexcept
{
#ifndef _WIN32
    while (write_some(0)) {
    }
#endif
}

bool log_waiting() noexcept
{
#ifdef _WIN32
    return false; // the thread waits for it
#else
    return queued != written || dropped != 0;
#endif
}

// On Windows looked at each millisecond, never waited on with a time
// limit: once, at the end of a run.
void log_finish(int wait_ms) noexcept
{
    if (!running) {
        return;
    }
#ifdef _WIN32
    for (int waited = 0;; ++waited) {
        take_lock();
        bool const done = queued == written && dropped == 0 && !writing;
        give_lock();
        if (done || waited >= wait_ms) {
            return;
        }
        nap();
    }
#else
    timespec start{};
    (void)clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        long long const spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (!log_waiting() || spent >= wait_ms) {
            return;
        }
        (void)write_some(static_cast<int>(wait_ms - spent));
    }
#endif
}
