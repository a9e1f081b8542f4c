#include "serve_net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

// Windows cannot wait on a console or a pipe beside sockets, so standard
// input is read by a thread of its own, which hands its bytes on, in order,
// through a loopback connection that the wait sees as a socket; Ctrl-C and
// its kin write a byte to another such connection.

namespace {

net_socket stop_read = no_socket;
net_socket stop_write = no_socket;
net_socket stdin_read = no_socket;
net_socket stdin_write = no_socket;
// Set once the run has let go of the device, for a console's close, which
// ends the process as soon as its handler returns.
HANDLE stopped = nullptr;
char error_text[160];

// One line to standard error. Not through fprintf: MinGW's C++ headers
// define it inline, and the C++ run time's copy of it would be linked.
void say_line(char const* what, char const* why) noexcept
{
    char line[320];
    int const length = std::snprintf(line, sizeof line, "tally-serve: %s: %s\n", what, why);
    if (length > 0) {
        (void)std::fwrite(line, 1, std::min(static_cast<std::size_t>(length), sizeof line - 1), stderr);
        (void)std::fflush(stderr);
    }
}

void say_winsock(char const* what) noexcept
{
    say_line(what, net_error_text());
}

void say_windows(char const* what) noexcept
{
    char why[32];
    (void)std::snprintf(why, sizeof why, "error %lu", GetLastError());
    say_line(what, why);
}

bool set_nonblocking(net_socket socket) noexcept
{
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

// A connected pair of loopback sockets, the ends not inherited.
bool socket_pair(net_socket& reader, net_socket& writer) noexcept
{
    net_socket const listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        return false;
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof where;
    bool made = bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length) == 0 &&
                listen(listener, 1) == 0;
    writer = made ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
    made = writer != INVALID_SOCKET && connect(writer, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    reader = made ? accept(listener, nullptr, nullptr) : INVALID_SOCKET;
    made = reader != INVALID_SOCKET;
    (void)closesocket(listener);
    if (!made) {
        if (writer != INVALID_SOCKET) {
            (void)closesocket(writer);
        }
        reader = writer = INVALID_SOCKET;
        return false;
    }
    BOOL const no_delay = TRUE;
    (void)setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char const*>(&no_delay), sizeof no_delay);
    (void)SetHandleInformation(reinterpret_cast<HANDLE>(reader), HANDLE_FLAG_INHERIT, 0);
    (void)SetHandleInformation(reinterpret_cast<HANDLE>(writer), HANDLE_FLAG_INHERIT, 0);
    return true;
}

bool send_all(net_socket socket, char const* data, int size) noexcept
{
    while (size > 0) {
        int const sent = send(socket, data, size, 0);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= sent;
    }
    return true;
}

// Standard input's bytes, as they come, until its end or a failure, both
// of which end the stream the main loop reads.
DWORD WINAPI read_stdin(void* /*unused*/)
{
    HANDLE const input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    bool const console = GetConsoleMode(input, &mode) != 0;
    char buffer[4096];
    while (input != nullptr && input != INVALID_HANDLE_VALUE) {
        DWORD got = 0;
        BOOL const read = ReadFile(input, buffer, sizeof buffer, &got, nullptr);
        if (!read && console && GetLastError() == ERROR_OPERATION_ABORTED) {
            // A console read cut short by Ctrl-C, whose handler ends the
            // run: no end of input.
            continue;
        }
        if (!read || got == 0 || !send_all(stdin_write, buffer, static_cast<int>(got))) {
            break;
        }
    }
    (void)shutdown(stdin_write, SD_SEND);
    return 0;
}

BOOL WINAPI on_console_event(DWORD event)
{
    char const byte = 0;
    (void)send(stop_write, &byte, 1, 0);
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        // The console closes, or the session ends: the process ends when
        // this returns, so the run gets its moment to close the device.
        (void)WaitForSingleObject(stopped, 5000);
    }
    return TRUE;
}

void take_peer(sockaddr_storage const& from, net_peer& peer) noexcept
{
    peer.address = from;
    unmap_address(peer.address);
    format_address(peer.address, peer.text, sizeof peer.text);
}

bool listen_on(serve_address const& address, bool datagrams, net_listener& listener) noexcept
{
    char text[80];
    char what[96];
    format_address(address.address, text, sizeof text);
    (void)std::snprintf(what, sizeof what, "%s %s", datagrams ? "udp" : "tcp", text);
    net_socket const s = socket(address.address.ss_family, datagrams ? SOCK_DGRAM : SOCK_STREAM,
                                datagrams ? IPPROTO_UDP : IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        say_winsock(what);
        return false;
    }
    (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    DWORD const on = 1;
    // IPv6 alone on an IPv6 listener, as on Linux; no other program may
    // take the same port beside this one.
    bool const set = (address.address.ss_family != AF_INET6 ||
                      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char const*>(&on), sizeof on) == 0) &&
                     setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char const*>(&on), sizeof on) == 0;
    if (!set || bind(s, reinterpret_cast<sockaddr const*>(&address.address), address.length) != 0 ||
        (!datagrams && listen(s, SOMAXCONN) != 0) || !set_nonblocking(s)) {
        say_winsock(what);
        (void)closesocket(s);
        return false;
    }
    listener = {s, datagrams};
    return true;
}

} // namespace

bool net_start() noexcept
{
    WSADATA data{};
    int const started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        char why[32];
        (void)std::snprintf(why, sizeof why, "error %d", started);
        say_line("cannot start Winsock", why);
        return false;
    }
    stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stopped == nullptr || !socket_pair(stop_read, stop_write) || !socket_pair(stdin_read, stdin_write) ||
        !set_nonblocking(stop_read) || !set_nonblocking(stdin_read)) {
        say_winsock("cannot make its loopback connections");
        return false;
    }
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
        say_windows("cannot take Ctrl-C");
        return false;
    }
    HANDLE const reader = CreateThread(nullptr, 0, read_stdin, nullptr, 0, nullptr);
    if (reader == nullptr) {
        say_windows("cannot start reading standard input");
        return false;
    }
    // It runs until standard input ends, or with the process.
    (void)CloseHandle(reader);
    return true;
}

void net_stop() noexcept
{
    if (stopped != nullptr) {
        (void)SetEvent(stopped);
    }
    // Each loopback connection is closed at its reading end first. Closed
    // writer first, as WSACleanup closes them, Wine 10's server aborts now
    // and then on the reader's close (its sock.c assertion "sock->obj.ops
    // == &sock_ops"), which ends every program of the session. The reading
    // thread may still be in ReadFile: its next send fails, and it ends.
    for (net_socket const end : {stdin_read, stop_read, stdin_write, stop_write}) {
        if (end != no_socket) {
            (void)closesocket(end);
        }
    }
    (void)WSACleanup();
}

bool net_take_listeners(serve_options const& options, net_listener* listeners, std::size_t& count) noexcept
{
    count = 0;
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
    return static_cast<long long>(GetTickCount64());
}

void net_poll_clear(net_poll_set& set) noexcept
{
    set.count = 0;
}

void net_poll_add(net_poll_set& set, net_socket socket, int tag) noexcept
{
    set.entries[set.count] = WSAPOLLFD{socket, POLLRDNORM, 0};
    set.tags[set.count] = tag;
    ++set.count;
}

void net_poll_add_stop(net_poll_set& set, int tag) noexcept
{
    net_poll_add(set, stop_read, tag);
}

void net_poll_add_stdin(net_poll_set& set, int tag) noexcept
{
    net_poll_add(set, stdin_read, tag);
}

bool net_poll(net_poll_set& set, int timeout_ms) noexcept
{
    return WSAPoll(set.entries, static_cast<ULONG>(set.count), timeout_ms) != SOCKET_ERROR;
}

bool net_poll_ready(net_poll_set const& set, std::size_t entry) noexcept
{
    return set.entries[entry].revents != 0;
}

long net_receive_datagram(net_socket socket, char* buffer, std::size_t size, net_peer& peer) noexcept
{
    sockaddr_storage from{};
    int length = sizeof from;
    int const got = recvfrom(socket, buffer, static_cast<int>(size), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got == SOCKET_ERROR) {
        return -1;
    }
    take_peer(from, peer);
    return got;
}

net_socket net_accept(net_socket listener, net_peer& peer) noexcept
{
    sockaddr_storage from{};
    int length = sizeof from;
    net_socket const s = accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
    if (s == INVALID_SOCKET) {
        int const error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK && error != WSAECONNRESET) {
            say_winsock("cannot accept a connection");
        }
        return no_socket;
    }
    (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    if (!set_nonblocking(s)) {
        say_winsock("cannot accept a connection");
        (void)closesocket(s);
        return no_socket;
    }
    take_peer(from, peer);
    return s;
}

long net_read(net_socket socket, char* buffer, std::size_t size) noexcept
{
    int const got = recv(socket, buffer, static_cast<int>(size), 0);
    return got == SOCKET_ERROR ? -1 : got;
}

long net_read_stdin(char* buffer, std::size_t size) noexcept
{
    return net_read(stdin_read, buffer, size);
}

bool net_would_block() noexcept
{
    int const error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

char const* net_error_text() noexcept
{
    int const error = WSAGetLastError();
    DWORD const length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(error), 0, error_text, sizeof error_text, nullptr);
    if (length == 0) {
        (void)std::snprintf(error_text, sizeof error_text, "Winsock error %d", error);
        return error_text;
    }
    // One line: Windows ends its messages with a full stop and CR LF.
    std::size_t end = length;
    while (end > 0 && (error_text[end - 1] == '\r' || error_text[end - 1] == '\n' || error_text[end - 1] == '.')) {
        --end;
    }
    error_text[end] = '\0';
    return error_text;
}

void net_close(net_socket socket) noexcept
{
    (void)closesocket(socket);
}
