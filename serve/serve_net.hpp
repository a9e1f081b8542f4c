#pragma once

// What tally-serve needs of the system beside hidapi, one source file for
// each: sockets and standard input to wait on, the signals or console
// events that end it, and a monotonic clock.

#include "serve_options.hpp"

#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
using net_socket = SOCKET;
inline constexpr net_socket no_socket = INVALID_SOCKET;
using net_poll_entry = WSAPOLLFD;
#else
#include <poll.h>
using net_socket = int;
inline constexpr net_socket no_socket = -1;
using net_poll_entry = pollfd;
#endif

// Those asked for, and those a service manager passes on Linux.
inline constexpr std::size_t net_most_listeners = 6 * serve_most_listeners + 16;
// Connections held at once; past that, the one idle longest gives way to
// the new one.
inline constexpr std::size_t net_most_connections = 16;

struct net_listener {
    net_socket socket = no_socket;
    bool datagrams = false; // UDP; else a TCP listener
    unsigned drops_seen = 0; // the kernel's count of datagrams it dropped here, as last read
    serve_protocol protocol = serve_protocol::lines;
};

// When a read's bytes reached this machine, in nanoseconds, on one clock
// for every source of a run: the kernel's receive time where it gives one
// (datagrams and connections on Linux), else the time of the read.
using net_stamp = long long;

// A datagram's sender or a connection's peer; an IPv4 address in IPv6's
// mapped form is taken as the IPv4 address it stands for. Not made text
// here: a flood of datagrams is read faster where nothing is said of them.
struct net_peer {
    sockaddr_storage address{};
};

// The longest address format_address writes: [IPv6%zone]:port.
inline constexpr std::size_t net_address_text = 80;

// What one wait watches, each entry with its caller's tag.
struct net_poll_set {
    static constexpr std::size_t most = 2 + net_most_listeners + net_most_connections;
    net_poll_entry entries[most]{};
    int tags[most]{};
    std::size_t count = 0;
};

// Before anything else: the handlers that end the run (and, where there is
// job control, the terminal's stop signals ignored: a read of the terminal
// from the background ends standard input rather than stopping the run),
// and on Windows Winsock and the thread that reads standard input. False, said on
// standard error, when that cannot be had.
bool net_start() noexcept;
void net_stop() noexcept;

// The sockets a service manager passed (Linux), each a TSL listener where
// its FileDescriptorName= is tsl31 or tsl50 and a line listener else, then
// one for each address asked for, each non-blocking. False, said on standard error,
// when one cannot be had; those made so far are in listeners.
bool net_take_listeners(serve_options const& options, net_listener* listeners, std::size_t& count) noexcept;

// Each listener the options ask for, made by the back end's listen_on (a
// lambda: a call through a function's address is checked by the sanitizer
// build against a runtime the lean C link lacks) and added after the count
// already in listeners: the lines' (UDP, then TCP),
// then TSL's (3.1, then 5.0, each UDP then TCP). False at the first that
// cannot be made.
template <typename ListenOn>
bool make_asked_listeners(serve_options const& options, net_listener* listeners, std::size_t& count,
                          ListenOn const& listen_on) noexcept
{
    auto const make = [&](serve_address const& address, bool datagrams, serve_protocol protocol) noexcept {
        if (!listen_on(address, datagrams, listeners[count])) {
            return false;
        }
        listeners[count++].protocol = protocol;
        return true;
    };
    for (std::size_t i = 0; i < options.udp_count; ++i) {
        if (!make(options.udp[i], true, serve_protocol::lines)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < options.tcp_count; ++i) {
        if (!make(options.tcp[i], false, serve_protocol::lines)) {
            return false;
        }
    }
    for (int v = 0; v < 2; ++v) {
        serve_protocol const protocol = v == 0 ? serve_protocol::tsl31 : serve_protocol::tsl50;
        for (std::size_t i = 0; i < options.tsl_udp_count[v]; ++i) {
            if (!make(options.tsl_udp[v][i], true, protocol)) {
                return false;
            }
        }
        for (std::size_t i = 0; i < options.tsl_tcp_count[v]; ++i) {
            if (!make(options.tsl_tcp[v][i], false, protocol)) {
                return false;
            }
        }
    }
    return true;
}

long long net_now_ms() noexcept;

void net_poll_clear(net_poll_set& set) noexcept;
void net_poll_add(net_poll_set& set, net_socket socket, int tag) noexcept;
// Ready when the run is to end.
void net_poll_add_stop(net_poll_set& set, int tag) noexcept;
void net_poll_add_stdin(net_poll_set& set, int tag) noexcept;
// Waits up to timeout_ms for any entry; false on a failure of the wait
// itself (an interruption is none).
bool net_poll(net_poll_set& set, int timeout_ms) noexcept;
bool net_poll_ready(net_poll_set const& set, std::size_t entry) noexcept;

// One datagram, or -1 when none could be had. dropped is how many the
// kernel dropped on this socket since the last call, where it tells (a
// receive buffer that was full).
long net_receive_datagram(net_listener& listener, char* buffer, std::size_t size, net_peer& peer, net_stamp& stamp,
                          unsigned& dropped) noexcept;
// A new connection, non-blocking, with keepalive probes that free its slot
// within a minute of its peer's loss; or no_socket. starved: none could be
// taken for want of descriptors or memory, which waiting alone mends.
net_socket net_accept(net_socket listener, net_peer& peer, bool& starved) noexcept;
// Bytes from a connection: > 0 some, 0 its end, -1 an error (or none yet).
long net_read(net_socket socket, char* buffer, std::size_t size, net_stamp& stamp) noexcept;
long net_read_stdin(char* buffer, std::size_t size, net_stamp& stamp) noexcept;
// Whether standard input is a terminal: with a listener, such a one is not
// read, so that a start in the background is never stopped for it.
bool net_stdin_is_terminal() noexcept;
// After a read's -1: no data yet, which is no error.
bool net_would_block() noexcept;
// The last call's error, as text.
char const* net_error_text() noexcept;
void net_close(net_socket socket) noexcept;

// The service manager's notifications (systemd's NOTIFY_SOCKET): one
// datagram of NAME=VALUE lines each, nothing where there is none.
bool net_notify_wanted() noexcept;
void net_notify(char const* text) noexcept;
// How often the service manager wants to hear WATCHDOG=1, in milliseconds;
// 0 when it does not.
long long net_watchdog_ms() noexcept;
