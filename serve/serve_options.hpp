#pragma once

#include "tsl.hpp"

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

// What tally-serve is asked to do, read from its arguments alone: no socket
// is made here.

// An address to listen on, or a peer allowed in; port 0 for the latter.
struct serve_address {
    sockaddr_storage address{};
    socklen_t length = 0;
};

inline constexpr std::size_t serve_most_listeners = 8; // of each kind

// What a listener's input is: lines of eleven values, or TSL UMD of one
// version. A listener is told its version, never guesses it: a 3.1 frame
// can begin as 5.0's DLE/STX does.
enum class serve_protocol : std::uint8_t { lines, tsl31, tsl50 };
inline constexpr std::size_t serve_most_allowed = 16;
// --dark-after's bound: a day, so that its milliseconds fit every int.
inline constexpr long serve_longest_dark_seconds = 86400;

struct serve_options {
    serve_address udp[serve_most_listeners]{};
    std::size_t udp_count = 0;
    serve_address tcp[serve_most_listeners]{};
    std::size_t tcp_count = 0;
    serve_address allowed[serve_most_allowed]{};
    std::size_t allowed_count = 0;
    long dark_after_seconds = 0; // 0: never
    // TSL listeners, [0] 3.1 and [1] 5.0, each over UDP then TCP.
    serve_address tsl_udp[2][serve_most_listeners]{};
    std::size_t tsl_udp_count[2]{};
    serve_address tsl_tcp[2][serve_most_listeners]{};
    std::size_t tsl_tcp_count[2]{};
    tsl_map tsl = default_tsl_map();
    // The device chosen, as argv holds it: by its serial number as
    // tally-check shows it, or by its USB port; both null for the first.
    char const* serial = nullptr;
    char const* port = nullptr;
};

// The longest --serial or --port taken, in bytes.
inline constexpr std::size_t serve_longest_name = 1023;

enum class serve_request : std::uint8_t { run, help, version, wrong };

// Reads the arguments after argv[0]. For a wrong one, why holds a line
// that says what is wrong (without prefix or newline).
serve_request read_serve_options(int argc, char const* const* argv, serve_options& options, char* why,
                                 std::size_t why_size) noexcept;

// ADDRESS:PORT as 127.0.0.1:5840, [::1]:5840 or, with a zone for a
// link-local address, [fe80::1%eth0]:5840; false for anything else, port 0
// included.
bool read_listen_address(char const* text, serve_address& out) noexcept;

// An exact IPv4 or IPv6 address, without port or brackets, an IPv6 one
// with a zone if need be; an IPv4-mapped IPv6 address is read as the IPv4
// address, as peers are.
bool read_peer_address(char const* text, serve_address& out) noexcept;

// ADDRESS:PORT as read_listen_address reads it, brackets and all.
void format_address(sockaddr_storage const& address, char* text, std::size_t size) noexcept;

// An IPv6 address that maps an IPv4 one becomes that IPv4 address, so that
// a peer reads and compares as itself whatever the socket's family.
void unmap_address(sockaddr_storage& address) noexcept;

// The same address, whatever the ports.
bool same_host(sockaddr_storage const& a, sockaddr_storage const& b) noexcept;
