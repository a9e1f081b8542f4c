#include "serve_net_windows.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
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
// Made suspended, and let run at the first wait on standard input: a
// console that is not to be read (a listener given) is never read, so that
// a start beside the user's shell (start /b) takes none of its keys.
HANDLE stdin_reader = nullptr;
bool stdin_reading = false;
// The performance counter's ticks a second, for the stamps.
long long ticks_a_second = 0;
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

bool same_endpoint(sockaddr_in const& a, sockaddr_in const& b) noexcept
{
    return a.sin_family == AF_INET && b.sin_family == AF_INET && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The pair's reader, accepted from listener: the connection whose far end
// is writer's own. Another process may connect to the port first; each
// such connection is closed. A few waits of a second bound the search.
net_socket accept_own(net_socket listener, net_socket writer) noexcept
{
    sockaddr_in own{};
    int length = sizeof own;
    if (getsockname(writer, reinterpret_cast<sockaddr*>(&own), &length) != 0) {
        return INVALID_SOCKET;
    }
    for (int i = 0; i < 64; ++i) {
        WSAPOLLFD wait{listener, POLLRDNORM, 0};
        if (WSAPoll(&wait, 1, 1000) != 1) {
            return INVALID_SOCKET;
        }
        sockaddr_in peer{};
        length = sizeof peer;
        net_socket const accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
        if (accepted == INVALID_SOCKET) {
            continue;
        }
        if (length == sizeof peer && same_endpoint(peer, own)) {
            return accepted;
        }
        (void)closesocket(accepted);
    }
    return INVALID_SOCKET;
}

} // namespace

bool loopback_pair(net_socket& reader, net_socket& writer, loopback_hook between, void* context) noexcept
{
    reader = writer = INVALID_SOCKET;
    net_socket const listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        return false;
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof where;
    // No other socket may bind the port beside the listener (Windows lets
    // one with SO_REUSEADDR take its connections).
    DWORD const on = 1;
    bool made = setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char const*>(&on),
                           sizeof on) == 0 &&
                bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length) == 0 &&
                listen(listener, 8) == 0;
    if (made && between != nullptr) {
        between(where, context);
    }
    writer = made ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
    made = writer != INVALID_SOCKET && connect(writer, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    reader = made ? accept_own(listener, writer) : INVALID_SOCKET;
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

namespace {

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

// TCP's keepalive, so that a peer that vanished (a switcher PC that lost
// power, Wi-Fi gone) frees its slot: the first probe after 20 s of
// silence, then one every 5 s; a live peer's system answers them, however
// quiet its program. SIO_KEEPALIVE_VALS is on every Windows and on Wine;
// it leaves the count of probes at the system's 10 (a dead peer is let go
// after 70 s), which Windows 10 from 1703 on takes as 4, as on Linux, by
// TCP_KEEPCNT (Wine refuses it, and keeps its kernel's count). Without
// either, nothing fails: the idlest connection still gives way when the
// slots are full.
void keep_alive(net_socket s) noexcept
{
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = 20000;
    values.keepaliveinterval = 5000;
    DWORD returned = 0;
    (void)WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
    constexpr int tcp_keepcnt = 16; // ws2ipdef.h's, which MinGW's lacks
    DWORD const probes = 4;
    (void)setsockopt(s, IPPROTO_TCP, tcp_keepcnt, reinterpret_cast<char const*>(&probes), sizeof probes);
}

// The time of a read, in nanoseconds of the performance counter, which
// never goes back and is the same for every thread.
net_stamp stamp_now() noexcept
{
    LARGE_INTEGER now{};
    (void)QueryPerformanceCounter(&now);
    long long const ticks = now.QuadPart;
    if (ticks_a_second <= 0) {
        return ticks;
    }
    return ticks / ticks_a_second * 1000000000LL + ticks % ticks_a_second * 1000000000LL / ticks_a_second;
}

// QuickEdit: while a console holds a selection, every write to it waits,
// and a stray click at a show selects. The writer thread keeps that off
// the loop, but the lines wait and then are dropped: on a console that is
// tally-serve's alone (started by a double-click, or by a task), QuickEdit
// is switched off. That console ends with the process, so nothing is left
// changed; one shared with a shell (its process list holds more than this
// one) is the user's, and is left as it is.
void quick_edit_off() noexcept
{
    DWORD processes[2] = {};
    if (GetConsoleProcessList(processes, 2) != 1) {
        return;
    }
    HANDLE const input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode) != 0 && (mode & ENABLE_QUICK_EDIT_MODE) != 0) {
        (void)SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE)) | ENABLE_EXTENDED_FLAGS);
    }
    (void)CloseHandle(input);
}

void take_peer(sockaddr_storage const& from, net_peer& peer) noexcept
{
    peer.address = from;
    unmap_address(peer.address);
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
    LARGE_INTEGER frequency{};
    (void)QueryPerformanceFrequency(&frequency);
    ticks_a_second = frequency.QuadPart;
    quick_edit_off();
    stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stopped == nullptr || !loopback_pair(stop_read, stop_write) || !loopback_pair(stdin_read, stdin_write) ||
        !set_nonblocking(stop_read) || !set_nonblocking(stdin_read)) {
        say_winsock("cannot make its loopback connections");
        return false;
    }
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
        say_windows("cannot take Ctrl-C");
        return false;
    }
    // Once let run, it runs until standard input ends, or with the process.
    stdin_reader = CreateThread(nullptr, 0, read_stdin, nullptr, CREATE_SUSPENDED, nullptr);
    if (stdin_reader == nullptr) {
        say_windows("cannot start reading standard input");
        return false;
    }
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
    return make_asked_listeners(options, listeners, count,
                                [](serve_address const& address, bool datagrams, net_listener& listener) noexcept {
                                    return listen_on(address, datagrams, listener);
                                });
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
    if (!stdin_reading) {
        stdin_reading = true;
        (void)ResumeThread(stdin_reader);
    }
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

long net_receive_datagram(net_listener& listener, char* buffer, std::size_t size, net_peer& peer, net_stamp& stamp,
                          unsigned& dropped) noexcept
{
    // Winsock counts no datagram it drops.
    dropped = 0;
    sockaddr_storage from{};
    int length = sizeof from;
    int const got =
        recvfrom(listener.socket, buffer, static_cast<int>(size), 0, reinterpret_cast<sockaddr*>(&from), &length);
    stamp = stamp_now();
    if (got == SOCKET_ERROR) {
        return -1;
    }
    take_peer(from, peer);
    return got;
}

net_socket net_accept(net_socket listener, net_peer& peer, bool& starved) noexcept
{
    sockaddr_storage from{};
    int length = sizeof from;
    net_socket const s = accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
    if (s == INVALID_SOCKET) {
        // Anything else is the one connection's (reset before its turn) or
        // none was waiting.
        int const error = WSAGetLastError();
        starved = error == WSAEMFILE || error == WSAENOBUFS;
        return no_socket;
    }
    starved = false;
    (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // Non-blocking as the listener is, which Windows passes on; made so
    // again in case. One that cannot be is the connection's fault alone.
    if (!set_nonblocking(s)) {
        (void)closesocket(s);
        return no_socket;
    }
    keep_alive(s);
    take_peer(from, peer);
    return s;
}

long net_read(net_socket socket, char* buffer, std::size_t size, net_stamp& stamp) noexcept
{
    int const got = recv(socket, buffer, static_cast<int>(size), 0);
    stamp = stamp_now();
    return got == SOCKET_ERROR ? -1 : got;
}

long net_read_stdin(char* buffer, std::size_t size, net_stamp& stamp) noexcept
{
    return net_read(stdin_read, buffer, size, stamp);
}

bool net_stdin_is_terminal() noexcept
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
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

// No service manager of Windows' takes notifications.
bool net_notify_wanted() noexcept
{
    return false;
}

void net_notify(char const* /*text*/) noexcept {}

long long net_watchdog_ms() noexcept
{
    return 0;
}
