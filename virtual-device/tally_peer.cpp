// tally-peer: a network peer for tests of a listener, where the guest's
// busybox has no UDP client and its nc cannot cut a line in two or hold two
// connections at once.
//
//   tally-peer udp ADDRESS:PORT [--from ADDRESS] [--stamp] [--gap MS] TEXT...
//     each TEXT is one datagram, sent as given (no newline is added); with
//     --stamp, CLOCK_MONOTONIC in nanoseconds is printed on a line of its
//     own just before each send; --gap waits MS ms after each.
//   tally-peer tcp ADDRESS:PORT [--from ADDRESS] STEP...
//     N+TEXT  writes TEXT on connection N (0-9), connecting it at first use
//     N-      closes connection N
//     =MS     waits MS ms
//     ?FILE+N waits (10 s at most) until FILE has N lines more than it had
//             when tally-peer started: a device's record, so that a step
//             follows what an earlier one made the listener do
//     Every connection still open is closed at the end, in order.
//
// A TCP connection is retried for up to 10 s while it is refused, so that a
// listener started just before is found once it listens. --from binds the
// peer's own address (any of 127.0.0.0/8 on the loopback), to play another
// host. Exits 0 when every step was done, 1 on the first that failed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void fail(char const* what, char const* detail)
{
    std::fprintf(stderr, "tally-peer: %s: %s\n", what, detail);
}

bool parse_address(char const* text, sockaddr_in& out)
{
    std::string const s = text;
    std::size_t const colon = s.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    char* end = nullptr;
    long const port = std::strtol(s.c_str() + colon + 1, &end, 10);
    if (end == s.c_str() + colon + 1 || *end != '\0' || port < 0 || port > 65535) {
        return false;
    }
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

void wait_ms(long ms)
{
    timespec t{.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

long long monotonic_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// A socket of TYPE, bound to FROM when one is given; -1 when that fails.
int open_socket(int type, char const* from)
{
    int const fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket", std::strerror(errno));
        return -1;
    }
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, from, &local.sin_addr) != 1) {
            fail("--from takes an IPv4 address, not", from);
            close(fd);
            return -1;
        }
        if (bind(fd, reinterpret_cast<sockaddr const*>(&local), sizeof local) != 0) {
            fail(from, std::strerror(errno));
            close(fd);
            return -1;
        }
    }
    return fd;
}

bool write_all(int fd, char const* data, std::size_t size)
{
    while (size > 0) {
        ssize_t const n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("write", n < 0 ? std::strerror(errno) : "nothing written");
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int run_udp(sockaddr_in const& to, char const* from, bool stamp, long gap_ms, int count, char** texts)
{
    int const fd = open_socket(SOCK_DGRAM, from);
    if (fd < 0) {
        return 1;
    }
    int status = 0;
    for (int i = 0; i < count && status == 0; ++i) {
        if (stamp) {
            std::printf("%lld\n", monotonic_ns());
            std::fflush(stdout);
        }
        std::size_t const size = std::strlen(texts[i]);
        if (sendto(fd, texts[i], size, 0, reinterpret_cast<sockaddr const*>(&to), sizeof to) !=
            static_cast<ssize_t>(size)) {
            fail("sendto", std::strerror(errno));
            status = 1;
        }
        if (gap_ms > 0) {
            wait_ms(gap_ms);
        }
    }
    close(fd);
    return status;
}

int connect_tcp(sockaddr_in const& to, char const* from)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        int const fd = open_socket(SOCK_STREAM, from);
        if (fd < 0) {
            return -1;
        }
        if (connect(fd, reinterpret_cast<sockaddr const*>(&to), sizeof to) == 0) {
            return fd;
        }
        int const saved = errno;
        close(fd);
        if (saved != ECONNREFUSED) {
            fail("connect", std::strerror(saved));
            return -1;
        }
        wait_ms(50);
    }
    fail("connect", "refused for 10 s");
    return -1;
}

// The lines in PATH; 0 where it cannot be read.
long count_lines(std::string const& path)
{
    std::FILE* const f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        return 0;
    }
    long lines = 0;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
        lines += c == '\n' ? 1 : 0;
    }
    std::fclose(f);
    return lines;
}

// A ?FILE+N step: the file, and the N lines it waits for.
bool parse_wait(char const* step, std::string& path, long& more)
{
    std::string const s = step + 1;
    std::size_t const plus = s.rfind('+');
    if (plus == std::string::npos || plus == 0) {
        return false;
    }
    char* end = nullptr;
    more = std::strtol(s.c_str() + plus + 1, &end, 10);
    path = s.substr(0, plus);
    return end != s.c_str() + plus + 1 && *end == '\0';
}

int run_tcp(sockaddr_in const& to, char const* from, int count, char** steps)
{
    // Each wait counts from the lines its file had at the start.
    std::array<long, 64> start_lines{};
    for (int i = 0; i < count && i < static_cast<int>(start_lines.size()); ++i) {
        std::string path;
        long more = 0;
        if (steps[i][0] == '?' && parse_wait(steps[i], path, more)) {
            start_lines.at(static_cast<std::size_t>(i)) = count_lines(path);
        }
    }
    std::array<int, 10> fds{};
    fds.fill(-1);
    int status = 0;
    for (int i = 0; i < count && status == 0; ++i) {
        char const* const step = steps[i];
        if (step[0] == '=') {
            wait_ms(std::strtol(step + 1, nullptr, 10));
            continue;
        }
        if (step[0] == '?') {
            std::string path;
            long more = 0;
            if (i >= static_cast<int>(start_lines.size()) || !parse_wait(step, path, more)) {
                fail("a wait is ?FILE+N, among the first 64 steps, not", step);
                status = 1;
                break;
            }
            long const want = start_lines.at(static_cast<std::size_t>(i)) + more;
            int waited = 0;
            while (count_lines(path) < want && waited < 1000) {
                wait_ms(10);
                ++waited;
            }
            if (count_lines(path) < want) {
                fail("no new lines within 10 s in", path.c_str());
                status = 1;
            }
            continue;
        }
        if (step[0] < '0' || step[0] > '9' || (step[1] != '+' && step[1] != '-')) {
            fail("a step is N+TEXT, N- or =MS, not", step);
            status = 1;
            break;
        }
        int& fd = fds.at(static_cast<std::size_t>(step[0] - '0'));
        if (step[1] == '-') {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
            continue;
        }
        if (fd < 0) {
            fd = connect_tcp(to, from);
        }
        if (fd < 0 || !write_all(fd, step + 2, std::strlen(step + 2))) {
            status = 1;
        }
    }
    for (int const fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return status;
}

void usage()
{
    std::fputs("usage: tally-peer udp ADDRESS:PORT [--from ADDRESS] [--stamp] [--gap MS] TEXT...\n"
               "       tally-peer tcp ADDRESS:PORT [--from ADDRESS] STEP...\n"
               "  a step: N+TEXT writes TEXT on connection N (0-9), N- closes it, =MS waits,\n"
               "          ?FILE+N waits for N lines more in FILE\n",
               stderr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        usage();
        return 2;
    }
    std::string const kind = argv[1];
    sockaddr_in to{};
    if ((kind != "udp" && kind != "tcp") || !parse_address(argv[2], to)) {
        usage();
        return 2;
    }
    char const* from = nullptr;
    bool stamp = false;
    long gap_ms = 0;
    int i = 3;
    for (; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--from" && i + 1 < argc) {
            from = argv[++i];
        } else if (arg == "--stamp" && kind == "udp") {
            stamp = true;
        } else if (arg == "--gap" && kind == "udp" && i + 1 < argc) {
            gap_ms = std::strtol(argv[++i], nullptr, 10);
        } else {
            break;
        }
    }
    if (kind == "udp") {
        return run_udp(to, from, stamp, gap_ms, argc - i, argv + i);
    }
    return run_tcp(to, from, argc - i, argv + i);
}
