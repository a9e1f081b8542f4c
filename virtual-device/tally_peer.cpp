// tally-peer: a network peer for tests of a listener, where the guest's
// busybox has no UDP client and its nc cannot cut a line in two or hold two
// connections at once.
//
//   tally-peer udp ADDRESS:PORT [--from ADDRESS] [--stamp] [--hex] [--gap MS]
//                  [--burst K] [--count N | --for MS] TEXT...
//     each TEXT is one datagram, sent as given (no newline is added), the
//     list N times over (--count, 1 by default) or over and over for MS ms
//     (--for); a # in TEXT stands for the datagram's number in the run,
//     from 0, as two values, its low byte and the next ("300" is "44 1"),
//     so that a flood of states tells each from the others; with --stamp,
//     CLOCK_MONOTONIC in nanoseconds is printed on a line of its own just
//     before each send; --gap waits MS ms after each K datagrams (--burst,
//     1 by default).
//   tally-peer tcp ADDRESS:PORT [--from ADDRESS] [--udp ADDRESS:PORT]
//                  [--stamp] [--hex] STEP...
//     N+TEXT  writes TEXT on connection N (0-9, a-z), connecting it at
//             first use; N+ connects it and writes nothing
//     N*C/US+TEXT  writes TEXT C times on connection N, a write every US
//             microseconds, # in it standing for the write's number as in
//             udp's TEXT
//     N-      closes connection N
//     N!      waits (2 s at most) until the listener has closed connection N
//     %TEXT   sends TEXT as one datagram to the --udp address
//     =MS     waits MS ms
//     ?FILE+N waits (10 s at most) until FILE has N lines more than it had
//             when tally-peer started: a device's record, so that a step
//             follows what an earlier one made the listener do
//     Every connection still open is closed at the end, in order. With
//     --stamp, CLOCK_MONOTONIC in nanoseconds is printed on a line of its
//     own just before each write and datagram.
//
// With --hex (before the texts or steps), each TEXT is bytes written as
// hexadecimal pairs, spaces between them ignored ("80 01 43"), for
// protocols whose bytes are not text: TSL UMD's packets hold zeros.
//
// A TCP connection is retried for up to 10 s while it is refused, so that a
// listener started just before is found once it listens. --from binds the
// peer's own address (any of 127.0.0.0/8 on the loopback), to play another
// host. Exits 0 when every step was done, 1 on the first that failed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

// Sleeps until the monotonic time AT_NS.
void wait_until_ns(long long at_ns)
{
    timespec const at{.tv_sec = static_cast<time_t>(at_ns / 1000000000LL),
                      .tv_nsec = static_cast<long>(at_ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

bool stamp = false;
bool hex = false;

void print_stamp()
{
    if (stamp) {
        std::printf("%lld\n", monotonic_ns());
        std::fflush(stdout);
    }
}

// TEXT with each # given as NUMBER's low byte and the next, as two values.
std::string numbered(char const* text, long number)
{
    std::string out;
    for (char const* c = text; *c != '\0'; ++c) {
        if (*c == '#') {
            out += std::to_string(number % 256) + " " + std::to_string(number / 256 % 256);
        } else {
            out += *c;
        }
    }
    return out;
}

// TEXT as the bytes it stands for: itself, or with --hex its pairs of
// hexadecimal digits (a digit left alone is dropped).
std::string as_sent(std::string const& text)
{
    if (!hex) {
        return text;
    }
    std::string out;
    int high = -1;
    for (char const c : text) {
        int const digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) {
            continue;
        }
        if (high < 0) {
            high = digit;
        } else {
            out += static_cast<char>(high * 16 + digit);
            high = -1;
        }
    }
    return out;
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

struct udp_plan {
    long gap_ms = 0;
    long burst = 1;
    long count = 1;   // times the list is sent
    long for_ms = -1; // or, when not negative, for how long
};

bool send_datagram(int fd, sockaddr_in const& to, std::string const& text)
{
    print_stamp();
    if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr const*>(&to), sizeof to) !=
        static_cast<ssize_t>(text.size())) {
        fail("sendto", std::strerror(errno));
        return false;
    }
    return true;
}

int run_udp(sockaddr_in const& to, char const* from, udp_plan const& plan, int count, char** texts)
{
    int const fd = open_socket(SOCK_DGRAM, from);
    if (fd < 0) {
        return 1;
    }
    int status = 0;
    long long const end_ns = monotonic_ns() + plan.for_ms * 1000000LL;
    long sent = 0;
    for (long round = 0; status == 0 && (plan.for_ms >= 0 ? monotonic_ns() < end_ns : round < plan.count);
         ++round) {
        for (int i = 0; i < count && status == 0; ++i) {
            if (!send_datagram(fd, to, as_sent(numbered(texts[i], sent)))) {
                status = 1;
            }
            ++sent;
            if (plan.gap_ms > 0 && sent % plan.burst == 0) {
                wait_ms(plan.gap_ms);
            }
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

// The far end closed FD within 2 s: a read finds the end, or a reset.
bool closed_by_listener(int fd)
{
    long long const deadline = monotonic_ns() + 2000000000LL;
    for (;;) {
        long long const left_ms = (deadline - monotonic_ns()) / 1000000LL;
        if (left_ms <= 0) {
            return false;
        }
        pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&pfd, 1, static_cast<int>(left_ms)) <= 0) {
            continue;
        }
        char data[256];
        ssize_t const n = read(fd, data, sizeof data);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}

// A connection's index by its name, 0-9 then a-z; -1 for none.
int connection_index(char name)
{
    if (name >= '0' && name <= '9') {
        return name - '0';
    }
    if (name >= 'a' && name <= 'z') {
        return 10 + (name - 'a');
    }
    return -1;
}

// An N*C/US+TEXT step's count and period.
bool parse_repeat(char const* step, long& times, long& period_us, char const*& text)
{
    char* end = nullptr;
    times = std::strtol(step + 2, &end, 10);
    if (end == step + 2 || *end != '/' || times < 1) {
        return false;
    }
    char const* const period = end + 1;
    period_us = std::strtol(period, &end, 10);
    if (end == period || *end != '+' || period_us < 0) {
        return false;
    }
    text = end + 1;
    return true;
}

int run_tcp(sockaddr_in const& to, char const* from, sockaddr_in const* datagrams_to, int count, char** steps)
{
    int udp_fd = -1;
    // Each wait counts from the lines its file had at the start.
    std::array<long, 64> start_lines{};
    for (int i = 0; i < count && i < static_cast<int>(start_lines.size()); ++i) {
        std::string path;
        long more = 0;
        if (steps[i][0] == '?' && parse_wait(steps[i], path, more)) {
            start_lines.at(static_cast<std::size_t>(i)) = count_lines(path);
        }
    }
    std::array<int, 36> fds{};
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
        if (step[0] == '%') {
            if (datagrams_to == nullptr) {
                fail("a datagram step needs --udp ADDRESS:PORT:", step);
                status = 1;
                break;
            }
            if (udp_fd < 0) {
                udp_fd = open_socket(SOCK_DGRAM, from);
            }
            if (udp_fd < 0 || !send_datagram(udp_fd, *datagrams_to, as_sent(step + 1))) {
                status = 1;
            }
            continue;
        }
        int const index = connection_index(step[0]);
        if (index < 0 || (step[1] != '+' && step[1] != '-' && step[1] != '!' && step[1] != '*')) {
            fail("a step is N+TEXT, N*C/US+TEXT, N-, N!, %TEXT, =MS or ?FILE+N, not", step);
            status = 1;
            break;
        }
        int& fd = fds.at(static_cast<std::size_t>(index));
        if (step[1] == '-') {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
            continue;
        }
        if (step[1] == '!') {
            if (fd < 0 || !closed_by_listener(fd)) {
                fail("the listener did not close connection", step);
                status = 1;
            }
            continue;
        }
        long times = 1;
        long period_us = 0;
        char const* text = step + 2;
        if (step[1] == '*' && !parse_repeat(step, times, period_us, text)) {
            fail("a repeated write is N*C/US+TEXT, not", step);
            status = 1;
            break;
        }
        if (fd < 0) {
            fd = connect_tcp(to, from);
        }
        long long const first_ns = monotonic_ns();
        for (long k = 0; k < times && fd >= 0 && status == 0; ++k) {
            wait_until_ns(first_ns + k * period_us * 1000LL);
            std::string const line = as_sent(step[1] == '*' ? numbered(text, k) : std::string(text));
            if (!line.empty()) {
                print_stamp();
            }
            if (!write_all(fd, line.data(), line.size())) {
                status = 1;
            }
        }
        if (fd < 0) {
            status = 1;
        }
    }
    for (int const fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (udp_fd >= 0) {
        close(udp_fd);
    }
    return status;
}

void usage()
{
    std::fputs("usage: tally-peer udp ADDRESS:PORT [--from ADDRESS] [--stamp] [--hex] [--gap MS] [--burst K]\n"
               "                      [--count N | --for MS] TEXT...\n"
               "       tally-peer tcp ADDRESS:PORT [--from ADDRESS] [--udp ADDRESS:PORT] [--stamp] [--hex] STEP...\n"
               "  a step: N+TEXT writes TEXT on connection N (0-9, a-z), N*C/US+TEXT C times\n"
               "          US microseconds apart, N- closes it, N! waits for the listener to close\n"
               "          it, %TEXT sends a datagram, =MS waits, ?FILE+N waits for N lines more\n"
               "          in FILE; # in TEXT is a number as two values\n",
               stderr);
}

// A number option's value, or false.
bool number_value(char const* text, long least, long& out)
{
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && out >= least;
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
    udp_plan plan;
    sockaddr_in datagrams_to{};
    bool datagrams = false;
    int i = 3;
    for (; i < argc; ++i) {
        std::string const arg = argv[i];
        bool const udp = kind == "udp";
        bool const valued = i + 1 < argc;
        bool good = true;
        if (arg == "--from" && valued) {
            from = argv[++i];
        } else if (arg == "--stamp") {
            stamp = true;
        } else if (arg == "--hex") {
            hex = true;
        } else if (arg == "--gap" && udp && valued) {
            good = number_value(argv[++i], 0, plan.gap_ms);
        } else if (arg == "--burst" && udp && valued) {
            good = number_value(argv[++i], 1, plan.burst);
        } else if (arg == "--count" && udp && valued) {
            good = number_value(argv[++i], 1, plan.count);
        } else if (arg == "--for" && udp && valued) {
            good = number_value(argv[++i], 0, plan.for_ms);
        } else if (arg == "--udp" && !udp && valued) {
            good = parse_address(argv[++i], datagrams_to);
            datagrams = true;
        } else {
            break;
        }
        if (!good) {
            fail(argv[i - 1], "takes a number, or an address for --udp");
            return 2;
        }
    }
    if (kind == "udp") {
        return run_udp(to, from, plan, argc - i, argv + i);
    }
    return run_tcp(to, from, datagrams ? &datagrams_to : nullptr, argc - i, argv + i);
}
