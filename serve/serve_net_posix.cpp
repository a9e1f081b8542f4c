#include "serve_net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The self-pipe: a signal handler writes a byte, the wait sees it.
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int /*signal*/)
{
    int const saved = errno;
    char const byte = 0;
    // A full pipe already holds a byte the wait will see.
    ssize_t const written = write(stop_pipe[1], &byte, 1);
    (void)written;
    errno = saved;
}

void say_error(char const* what, char const* address) noexcept
{
    (void)std::fprintf(stderr, "tally-serve: %s %s: %s\n", what, address, std::strerror(errno));
}

bool set_flags(int fd) noexcept
{
    int const status = fcntl(fd, F_GETFL);
    int const descriptor = fcntl(fd, F_GETFD);
    return status >= 0 && descriptor >= 0 && fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) == 0;
}

// A mapped IPv4 address becomes the IPv4 address itself.
void take_peer(sockaddr_storage const& from, net_peer& peer) noexcept
{
    peer.address = from;
    unmap_address(peer.address);
    format_address(peer.address, peer.text, sizeof peer.text);
}

bool listen_on(serve_address const& address, bool datagrams, net_listener& listener) noexcept
{
    char text[64];
    format_address(address.address, text, sizeof text);
    char const* const kind = datagrams ? "udp" : "tcp";
    int const fd = socket(address.address.ss_family, (datagrams ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        say_error(kind, text);
        return false;
    }
    int const on = 1;
    // An IPv6 listener takes IPv6 alone, so that [::] and 0.0.0.0 can both
    // be had; a TCP one can listen again at once after a restart.
    bool const set = (address.address.ss_family != AF_INET6 ||
                      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0) &&
                     (datagrams || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0);
    if (!set || bind(fd, reinterpret_cast<sockaddr const*>(&address.address), address.length) != 0 ||
        (!datagrams && listen(fd, SOMAXCONN) != 0)) {
        say_error(kind, text);
        (void)close(fd);
        return false;
    }
    listener = {.socket = fd, .datagrams = datagrams};
    return true;
}

// Socket activation: LISTEN_PID names this process and LISTEN_FDS counts
// the sockets from descriptor 3 on. Both are taken out of the environment
// so that nothing this process starts takes them for its own.
bool take_passed(net_listener* listeners, std::size_t& count) noexcept
{
    char const* const pid_text = std::getenv("LISTEN_PID");
    char const* const fds_text = std::getenv("LISTEN_FDS");
    bool const ours = pid_text != nullptr && fds_text != nullptr &&
                      std::strtol(pid_text, nullptr, 10) == static_cast<long>(getpid());
    long const fds = ours ? std::strtol(fds_text, nullptr, 10) : 0;
    (void)unsetenv("LISTEN_PID");
    (void)unsetenv("LISTEN_FDS");
    (void)unsetenv("LISTEN_FDNAMES");
    if (fds <= 0) {
        return true;
    }
    if (fds > 16) {
        (void)std::fprintf(stderr, "tally-serve: %ld sockets passed, more than 16\n", fds);
        return false;
    }
    for (int fd = 3; fd < 3 + fds; ++fd) {
        int type = 0;
        int accepting = 0;
        socklen_t length = sizeof type;
        socklen_t accepting_length = sizeof accepting;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &accepting_length) != 0 || !set_flags(fd)) {
            (void)std::fprintf(stderr, "tally-serve: passed descriptor %d: %s\n", fd, std::strerror(errno));
            return false;
        }
        if (type != SOCK_DGRAM && !(type == SOCK_STREAM && accepting != 0)) {
            (void)std::fprintf(stderr,
                               "tally-serve: passed descriptor %d is neither a datagram socket nor a listening"
                               " stream socket\n",
                               fd);
            return false;
        }
        listeners[count++] = {.socket = fd, .datagrams = type == SOCK_DGRAM};
    }
    return true;
}

} // namespace

bool net_start() noexcept
{
    // A standard descriptor left closed by whoever started this would be
    // taken by the first pipe or socket made, and standard input read from
    // it or standard error written to a peer: /dev/null holds each place.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) {
            return false;
        }
    }
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        (void)std::fprintf(stderr, "tally-serve: cannot make a pipe: %s\n", std::strerror(errno));
        return false;
    }
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    (void)sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)sigemptyset(&ignore.sa_mask);
    // SIGPIPE ignored: a standard error that is a closed pipe must not end
    // the run.
    if (sigaction(SIGTERM, &stop, nullptr) != 0 || sigaction(SIGINT, &stop, nullptr) != 0 ||
        sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        (void)std::fprintf(stderr, "tally-serve: cannot take signals: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

void net_stop() noexcept
{
    (void)close(stop_pipe[0]);
    (void)close(stop_pipe[1]);
}

bool net_take_listeners(serve_options const& options, net_listener* listeners, std::size_t& count) noexcept
{
    count = 0;
    if (!take_passed(listeners, count)) {
        return false;
    }
    for (std::size_t i = 0; i < options.udp_count; ++i) {
        if (!listen_on(options.udp[i], true, listeners[count])) {
            return false;
        }
        ++count;
    }
    for (std::size_t i = 0; i < options.tcp_count; ++i) {
        if (!listen_on(options.tcp[i], false, listeners[count])) {
            return false;
        }
        ++count;
    }
    return true;
}

long long net_now_ms() noexcept
{
    timespec now{};
    // CLOCK_MONOTONIC cannot fail where it exists, and it always does on
    // Linux.
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void net_poll_clear(net_poll_set& set) noexcept
{
    set.count = 0;
}

void net_poll_add(net_poll_set& set, net_socket socket, int tag) noexcept
{
    set.entries[set.count] = pollfd{.fd = socket, .events = POLLIN, .revents = 0};
    set.tags[set.count] = tag;
    ++set.count;
}

void net_poll_add_stop(net_poll_set& set, int tag) noexcept
{
    net_poll_add(set, stop_pipe[0], tag);
}

void net_poll_add_stdin(net_poll_set& set, int tag) noexcept
{
    net_poll_add(set, STDIN_FILENO, tag);
}

bool net_poll(net_poll_set& set, int timeout_ms) noexcept
{
    if (poll(set.entries, set.count, timeout_ms) >= 0) {
        return true;
    }
    if (errno == EINTR) {
        // A signal: its byte is in the pipe for the next wait, and nothing
        // here is ready.
        for (std::size_t i = 0; i < set.count; ++i) {
            set.entries[i].revents = 0;
        }
        return true;
    }
    return false;
}

bool net_poll_ready(net_poll_set const& set, std::size_t entry) noexcept
{
    return set.entries[entry].revents != 0;
}

long net_receive_datagram(net_socket socket, char* buffer, std::size_t size, net_peer& peer) noexcept
{
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ssize_t const got = recvfrom(socket, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) {
        return -1;
    }
    take_peer(from, peer);
    return static_cast<long>(got);
}

net_socket net_accept(net_socket listener, net_peer& peer) noexcept
{
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    int const fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
            (void)std::fprintf(stderr, "tally-serve: cannot accept a connection: %s\n", std::strerror(errno));
        }
        return no_socket;
    }
    take_peer(from, peer);
    return fd;
}

long net_read(net_socket socket, char* buffer, std::size_t size) noexcept
{
    return static_cast<long>(read(socket, buffer, size));
}

long net_read_stdin(char* buffer, std::size_t size) noexcept
{
    ssize_t const got = read(STDIN_FILENO, buffer, size);
    return static_cast<long>(got);
}

bool net_would_block() noexcept
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

char const* net_error_text() noexcept
{
    return std::strerror(errno);
}

void net_close(net_socket socket) noexcept
{
    // Nothing is left to do with a descriptor that will not close.
    (void)close(socket);
}
