#include "serve_net.hpp"
#include "serve_log.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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
    (void)std::fprintf(stderr, "%s%s %s: %s\n", log_prefix(), what, address, std::strerror(errno));
}

bool set_flags(int fd) noexcept
{
    int const status = fcntl(fd, F_GETFL);
    int const descriptor = fcntl(fd, F_GETFD);
    return status >= 0 && descriptor >= 0 && fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) == 0;
}

// The kernel's receive time on each read, and on a datagram socket its
// count of datagrams dropped for want of room. Without either, reads are
// stamped when made and drops go unseen: nothing fails for it.
void stamp_arrivals(int fd, bool datagrams) noexcept
{
    int const on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (datagrams) {
        (void)setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    }
}

net_stamp stamp_now() noexcept
{
    // The clock the kernel's receive times are on.
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<net_stamp>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// One read by recvmsg, its receive time and drop count taken from what
// the kernel adds.
ssize_t receive(int fd, char* buffer, std::size_t size, sockaddr_storage* from, net_stamp& stamp,
                unsigned* drops) noexcept
{
    iovec part{.iov_base = buffer, .iov_len = size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(unsigned))];
    msghdr message{};
    message.msg_name = from;
    message.msg_namelen = from == nullptr ? 0 : sizeof *from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t const got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    stamp = 0;
    if (got < 0) {
        return got;
    }
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (item->cmsg_type == SCM_TIMESTAMPNS) {
            timespec at{};
            std::memcpy(&at, CMSG_DATA(item), sizeof at);
            stamp = static_cast<net_stamp>(at.tv_sec) * 1000000000LL + at.tv_nsec;
        } else if (item->cmsg_type == SO_RXQ_OVFL && drops != nullptr) {
            std::memcpy(drops, CMSG_DATA(item), sizeof *drops);
        }
    }
    if (stamp == 0) {
        stamp = stamp_now();
    }
    return got;
}

// TCP's keepalive, so that a peer that vanished (a switcher PC that lost
// power, Wi-Fi gone) frees its slot: the first probe after 20 s of
// silence, then one every 5 s, and the connection is dropped after 4 go
// unanswered. A live peer answers the probes in its kernel, whatever its
// program does, so a quiet sender keeps its connection.
void keep_alive(int fd) noexcept
{
    int const on = 1;
    int const idle = 20;
    int const interval = 5;
    int const probes = 4;
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// A mapped IPv4 address becomes the IPv4 address itself.
void take_peer(sockaddr_storage const& from, net_peer& peer) noexcept
{
    peer.address = from;
    unmap_address(peer.address);
}

bool listen_on(serve_address const& address, bool datagrams, net_listener& listener) noexcept
{
    char text[80];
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
    if (datagrams) {
        // Room for a flood that comes while a report is written, as the
        // socket unit's ReceiveBuffer= gives: past it the newest datagrams
        // are dropped. Only a process with CAP_NET_ADMIN may pass
        // net.core.rmem_max; an ordinary user gets that, twice the
        // default, doubled for the kernel's bookkeeping.
        int const room = 1 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
            (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        }
    }
    listener = {.socket = fd, .datagrams = datagrams, .drops_seen = 0};
    stamp_arrivals(fd, datagrams);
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
    // LISTEN_FDNAMES: each socket's FileDescriptorName=, in order, joined
    // by colons; a socket unit without one is named after the unit.
    char names[1024] = "";
    char const* const names_text = ours ? std::getenv("LISTEN_FDNAMES") : nullptr;
    if (names_text != nullptr) {
        (void)std::snprintf(names, sizeof names, "%s", names_text);
    }
    char const* name = names;
    (void)unsetenv("LISTEN_PID");
    (void)unsetenv("LISTEN_FDS");
    (void)unsetenv("LISTEN_FDNAMES");
    if (fds <= 0) {
        return true;
    }
    if (fds > 16) {
        (void)std::fprintf(stderr, "%s%ld sockets passed, more than 16\n", log_prefix(), fds);
        return false;
    }
    for (int fd = 3; fd < 3 + fds; ++fd) {
        int type = 0;
        int accepting = 0;
        socklen_t length = sizeof type;
        socklen_t accepting_length = sizeof accepting;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &accepting_length) != 0 || !set_flags(fd)) {
            (void)std::fprintf(stderr, "%spassed descriptor %d: %s\n", log_prefix(), fd, std::strerror(errno));
            return false;
        }
        if (type != SOCK_DGRAM && !(type == SOCK_STREAM && accepting != 0)) {
            (void)std::fprintf(stderr,
                               "%spassed descriptor %d is neither a datagram socket nor a listening"
                               " stream socket\n",
                               log_prefix(), fd);
            return false;
        }
        char const* const colon = std::strchr(name, ':');
        std::size_t const name_length = colon != nullptr ? static_cast<std::size_t>(colon - name) : std::strlen(name);
        serve_protocol protocol = serve_protocol::lines;
        if (name_length == 5 && std::strncmp(name, "tsl31", 5) == 0) {
            protocol = serve_protocol::tsl31;
        } else if (name_length == 5 && std::strncmp(name, "tsl50", 5) == 0) {
            protocol = serve_protocol::tsl50;
        }
        name = colon != nullptr ? colon + 1 : name + name_length;
        listeners[count++] = {.socket = fd, .datagrams = type == SOCK_DGRAM, .drops_seen = 0, .protocol = protocol};
        stamp_arrivals(fd, type == SOCK_DGRAM);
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
        (void)std::fprintf(stderr, "%scannot make a pipe: %s\n", log_prefix(), std::strerror(errno));
        return false;
    }
    // Without SA_RESTART: a signal cuts short whatever call it meets, and
    // the loop sees the pipe's byte at its next wait.
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    (void)sigemptyset(&stop.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)sigemptyset(&ignore.sa_mask);
    // SIGPIPE ignored: a standard error that is a closed pipe must not end
    // the run. SIGTTIN and SIGTTOU ignored: started in the background from
    // an interactive shell, a read of the terminal then fails (and ends
    // standard input) and a write goes through, where either would stop
    // the whole process, lamps and all.
    if (sigaction(SIGTERM, &stop, nullptr) != 0 || sigaction(SIGINT, &stop, nullptr) != 0 ||
        sigaction(SIGPIPE, &ignore, nullptr) != 0 || sigaction(SIGTTIN, &ignore, nullptr) != 0 ||
        sigaction(SIGTTOU, &ignore, nullptr) != 0) {
        (void)std::fprintf(stderr, "%scannot take signals: %s\n", log_prefix(), std::strerror(errno));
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
    return make_asked_listeners(options, listeners, count,
                                [](serve_address const& address, bool datagrams, net_listener& listener) noexcept {
                                    return listen_on(address, datagrams, listener);
                                });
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

long net_receive_datagram(net_listener& listener, char* buffer, std::size_t size, net_peer& peer, net_stamp& stamp,
                          unsigned& dropped) noexcept
{
    sockaddr_storage from{};
    unsigned drops = listener.drops_seen;
    ssize_t const got = receive(listener.socket, buffer, size, &from, stamp, &drops);
    dropped = drops - listener.drops_seen;
    listener.drops_seen = drops;
    if (got < 0) {
        return -1;
    }
    take_peer(from, peer);
    return static_cast<long>(got);
}

net_socket net_accept(net_socket listener, net_peer& peer, bool& starved) noexcept
{
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    int const fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    starved = fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    if (fd < 0) {
        // Anything else is the one connection's (it was reset before its
        // turn, a firewall refused it) or none was waiting.
        return no_socket;
    }
    keep_alive(fd);
    stamp_arrivals(fd, false);
    take_peer(from, peer);
    return fd;
}

long net_read(net_socket socket, char* buffer, std::size_t size, net_stamp& stamp) noexcept
{
    return static_cast<long>(receive(socket, buffer, size, nullptr, stamp, nullptr));
}

long net_read_stdin(char* buffer, std::size_t size, net_stamp& stamp) noexcept
{
    ssize_t const got = read(STDIN_FILENO, buffer, size);
    stamp = stamp_now();
    return static_cast<long>(got);
}

bool net_stdin_is_terminal() noexcept
{
    return isatty(STDIN_FILENO) == 1;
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

bool net_notify_wanted() noexcept
{
    return std::getenv("NOTIFY_SOCKET") != nullptr;
}

void net_notify(char const* text) noexcept
{
    // An address of the file system, or of the abstract namespace for a
    // leading @; read at each call, as the environment is the manager's.
    char const* const path = std::getenv("NOTIFY_SOCKET");
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::size_t const length = path == nullptr ? 0 : std::strlen(path);
    if (length < 2 || length >= sizeof where.sun_path || (path[0] != '/' && path[0] != '@')) {
        return;
    }
    std::memcpy(where.sun_path, path, length);
    if (path[0] == '@') {
        where.sun_path[0] = '\0';
    }
    int const fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // A manager that does not read is no reason to wait: the notification
    // is lost, as it is when none listens.
    (void)sendto(fd, text, std::strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr const*>(&where),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    (void)close(fd);
}

long long net_watchdog_ms() noexcept
{
    char const* const usec = std::getenv("WATCHDOG_USEC");
    char const* const pid = std::getenv("WATCHDOG_PID");
    if (usec == nullptr || (pid != nullptr && std::strtol(pid, nullptr, 10) != static_cast<long>(getpid()))) {
        return 0;
    }
    long long const value = std::strtoll(usec, nullptr, 10);
    return value > 0 ? (value + 999) / 1000 : 0;
}
