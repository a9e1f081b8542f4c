#include "serve_log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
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
bool writing = false; // the thread holds bytes it took out of the queue
bool running = false;

#ifdef _WIN32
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
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work = PTHREAD_COND_INITIALIZER;

void take_lock() noexcept { (void)pthread_mutex_lock(&lock); }
void give_lock() noexcept { (void)pthread_mutex_unlock(&lock); }
void wake() noexcept { (void)pthread_cond_signal(&work); }
void wait_for_work() noexcept { (void)pthread_cond_wait(&work, &lock); }
void nap() noexcept
{
    timespec const pause{0, 1000000L};
    (void)nanosleep(&pause, nullptr);
}

// Blocking, as the descriptor is: only this thread waits on it. A standard
// error that fails (closed, or a pipe whose reader left) loses the line.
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

// The thread: each run of waiting bytes, written outside the lock, then
// the count of lines dropped meanwhile once the queue is empty.
#ifdef _WIN32
DWORD WINAPI write_queue(void* /*unused*/)
#else
void* write_queue(void* /*unused*/)
#endif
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
            int const length = std::snprintf(out, sizeof out,
                                             "tally-serve: %llu line%s not written: standard error took"
                                             " nothing for a while\n",
                                             dropped, dropped == 1 ? "" : "s");
            dropped = 0;
            size = length > 0 ? std::min(static_cast<std::size_t>(length), sizeof out) : 0;
        }
        give_lock();
        write_out(out, size);
        take_lock();
    }
}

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
    pthread_t thread{};
    pthread_attr_t small{};
    // The thread needs little stack: the default (8 MiB of address space
    // on Linux) would be most of what a Pi Zero's run maps.
    if (pthread_attr_init(&small) != 0) {
        return;
    }
    (void)pthread_attr_setstacksize(&small, std::size_t{64} * 1024);
    (void)pthread_attr_setdetachstate(&small, PTHREAD_CREATE_DETACHED);
    int const started = pthread_create(&thread, &small, write_queue, nullptr);
    (void)pthread_attr_destroy(&small);
    if (started != 0) {
        return;
    }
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
}

// Looked at each millisecond, never waited on with a time limit: once at
// the end of a run, and a timed wait is what some emulators (qemu-user)
// get wrong.
void log_finish(int wait_ms) noexcept
{
    if (!running) {
        return;
    }
    for (int waited = 0;; ++waited) {
        take_lock();
        bool const done = queued == written && dropped == 0 && !writing;
        give_lock();
        if (done || waited >= wait_ms) {
            return;
        }
        nap();
    }
}
