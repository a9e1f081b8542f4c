// tally-serve's main against the recording stand-in on Windows: its
// Winsock listeners, with standard input ended at once, as a program
// started at logon has none; and the loopback channel that carries its
// standard input.

#include "process.hpp"
#include "recording_log.hpp"
#include "serve_calls.hpp"
#include "serve_child.hpp"
#include "serve_net_windows.hpp"
#include "tsl_packets.hpp"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string const a = "1 2 3 4 5 6 7 8 300 -1 x\n";
std::string const b = "0 0 0 0 0 0 0 0 255 0 1\r\n";
std::string const c = "9 9 9 9 9 9 9 9 9 9 9";

bool wait_for_call(recording_log const& log, std::string const& call)
{
    for (int waited = 0; waited < child_limit_ms; waited += 10) {
        auto const calls = log.calls();
        if (std::find(calls.begin(), calls.end(), call) != calls.end()) {
            return true;
        }
        Sleep(10);
    }
    return false;
}

std::string said(std::vector<std::string> const& lines)
{
    std::string text;
    for (auto const& line : lines) {
        text += "tally-serve: " + line + platform_newline;
    }
    return text;
}

sockaddr_in loopback(unsigned short port, char const* address = "127.0.0.1")
{
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address, &where.sin_addr);
    return where;
}

unsigned short port_of(SOCKET s)
{
    sockaddr_in where{};
    int length = sizeof where;
    getsockname(s, reinterpret_cast<sockaddr*>(&where), &length);
    return ntohs(where.sin_port);
}

// A datagram socket bound to address, at a port of its own.
SOCKET datagrams_from(char const* address)
{
    SOCKET const s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in const where = loopback(0, address);
    if (bind(s, reinterpret_cast<sockaddr const*>(&where), sizeof where) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// A port free a moment ago, of this kind.
unsigned short free_port(int type)
{
    SOCKET const s = socket(AF_INET, type, 0);
    sockaddr_in where = loopback(0);
    int length = sizeof where;
    bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where);
    getsockname(s, reinterpret_cast<sockaddr*>(&where), &length);
    closesocket(s);
    return ntohs(where.sin_port);
}

SOCKET connect_to(unsigned short port)
{
    SOCKET const s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in const where = loopback(port);
    if (connect(s, reinterpret_cast<sockaddr const*>(&where), sizeof where) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

void send_all(SOCKET s, std::string const& bytes)
{
    ASSERT_EQ(send(s, bytes.data(), static_cast<int>(bytes.size()), 0), static_cast<int>(bytes.size()));
}

// A connection to port, retried until the child listens; once its TCP
// listener takes one, every listener of the child is made.
SOCKET connect_when_listening(unsigned short port)
{
    SOCKET s = INVALID_SOCKET;
    for (int waited = 0; s == INVALID_SOCKET && waited < child_limit_ms; waited += 20) {
        s = connect_to(port);
        if (s == INVALID_SOCKET) {
            Sleep(20);
        }
    }
    return s;
}

// A child ended, by TerminateProcess, however its test ends: one left
// running holds the test's output pipe, and ctest waits for it.
struct child_ended {
    serve_child& child;
    ~child_ended()
    {
        if (child.process != nullptr) {
            end_child(child, 1);
        }
    }
};

class Winsock : public testing::Test {
protected:
    void SetUp() override
    {
        WSADATA data{};
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};

class ServeWindows : public Winsock {
protected:
    recording_log log_{std::string("serve-windows-") +
                       testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// Datagrams and two connections at once: each line whole, in the order
// its newline came.
TEST_F(ServeWindows, UdpAndTcpLinesWhole)
{
    unsigned short const udp_port = free_port(SOCK_DGRAM);
    unsigned short const tcp_port = free_port(SOCK_STREAM);
    serve_child child;
    child_ended const ending{child};
    ASSERT_TRUE(start_child(child, TALLY_SERVE_RECORDED,
                            {"--udp", "127.0.0.1:" + std::to_string(udp_port), "--tcp",
                             "127.0.0.1:" + std::to_string(tcp_port)},
                            {log_.env()}));
    end_child_input(child);
    SOCKET const one = connect_when_listening(tcp_port);
    ASSERT_NE(one, INVALID_SOCKET) << child.err;
    SOCKET const two = connect_to(tcp_port);
    ASSERT_NE(two, INVALID_SOCKET);
    send_all(one, a.substr(0, 9));
    send_all(two, b);
    ASSERT_TRUE(wait_for_call(log_, b_write));
    send_all(one, a.substr(9));
    ASSERT_TRUE(wait_for_call(log_, a_write));
    SOCKET const client = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in const where = loopback(udp_port);
    std::string const datagram = "1 2\n" + c;
    sendto(client, datagram.data(), static_cast<int>(datagram.size()), 0, reinterpret_cast<sockaddr const*>(&where),
           sizeof where);
    ASSERT_TRUE(wait_for_call(log_, c_write));
    EXPECT_TRUE(wait_for_err(child, "2 values, not 11; nothing sent"));
    end_child(child, 1);
    EXPECT_EQ(log_.calls(), joined({opens, {b_write, a_write, c_write}}));
    for (SOCKET const s : {one, two, client}) {
        closesocket(s);
    }
}

// TSL through Winsock: a 5.0 datagram and a 3.1 stream cut across two
// writes change their slots of one state.
TEST_F(ServeWindows, TslDatagramAndStream)
{
    using namespace tsl_packets;
    unsigned short const udp_port = free_port(SOCK_DGRAM);
    unsigned short const tcp_port = free_port(SOCK_STREAM);
    serve_child child;
    child_ended const ending{child};
    ASSERT_TRUE(start_child(child, TALLY_SERVE_RECORDED,
                            {"--tsl50-udp", "127.0.0.1:" + std::to_string(udp_port), "--tsl31-tcp",
                             "127.0.0.1:" + std::to_string(tcp_port)},
                            {log_.env()}));
    end_child_input(child);
    SOCKET const stream = connect_when_listening(tcp_port);
    ASSERT_NE(stream, INVALID_SOCKET) << child.err;
    std::string const frames = text_of(join({frame31(1, 0x01), frame31(3, 0x03)}));
    // The first frame whole and two bytes of the next, then the rest.
    send_all(stream, frames.substr(0, 20));
    std::string const one = "hid_write handle 12 00 01 00 00 00 00 00 00 00 00 00 00";
    ASSERT_TRUE(wait_for_call(log_, one));
    send_all(stream, frames.substr(20));
    std::string const first = "hid_write handle 12 00 01 00 03 00 00 00 00 00 00 00 00";
    ASSERT_TRUE(wait_for_call(log_, first));
    SOCKET const client = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in const where = loopback(udp_port);
    std::string const datagram = text_of(packet50(0, {{2, control50(2, 0, 1)}, {9, control50(0, 0, 1)}}));
    sendto(client, datagram.data(), static_cast<int>(datagram.size()), 0, reinterpret_cast<sockaddr const*>(&where),
           sizeof where);
    std::string const second = "hid_write handle 12 00 01 03 03 00 00 00 00 00 00 00 00";
    ASSERT_TRUE(wait_for_call(log_, second));
    EXPECT_TRUE(wait_for_err(child, "index 9 is followed by no slot"));
    end_child(child, 1);
    EXPECT_EQ(log_.calls(), joined({opens, {one, first, second}}));
    closesocket(stream);
    closesocket(client);
}

// A flood of faults from one peer: the first five said in full, then, at
// the end of the window, the last with the count of the others. Each
// datagram differs from the one before it (its count of values, or its
// source port), so the line kept is seen to be the newest.
struct flood_case {
    char const* name;
    std::vector<std::string> args;
    std::string (*datagram)(int i);  // the i-th of the flood, 0 on
    std::string (*line)(int i, unsigned short port); // what is said for it
    // The connection that shows the child listening is refused too: from
    // the same host and of the same kind, it is the flood's first line.
    bool connection_refused;
};

int values_of(int i)
{
    return i < 10 ? i + 1 : i + 2; // 1 to 21, all but 11
}

std::vector<flood_case> const flood_cases{
    {"BadLines", {},
     [](int i) {
         std::string datagram;
         for (int v = 0; v < values_of(i); ++v) {
             datagram += "7 ";
         }
         return datagram + "\n";
     },
     [](int i, unsigned short port) {
         return "udp 127.0.0.1:" + std::to_string(port) + ": " + std::to_string(values_of(i)) +
                (values_of(i) == 1 ? " value" : " values") + ", not 11; nothing sent";
     },
     false},
    // Every peer refused by --allow: a good line, never written.
    {"RefusedPeer", {"--allow", "192.0.2.7"}, [](int /*i*/) { return a; },
     [](int /*i*/, unsigned short port) {
         return "udp 127.0.0.1:" + std::to_string(port) + ": peer not allowed; datagram refused";
     },
     true},
};

void PrintTo(flood_case const& c, std::ostream* os) { *os << c.name; }

class ServeFlood : public Winsock, public testing::WithParamInterface<flood_case> {
protected:
    recording_log log_{std::string("serve-flood-") + GetParam().name};
};

TEST_P(ServeFlood, FirstFiveSaidThenTheLastWithItsCount)
{
    flood_case const& c = GetParam();
    unsigned short const udp_port = free_port(SOCK_DGRAM);
    unsigned short const tcp_port = free_port(SOCK_STREAM);
    std::vector<std::string> args{"--udp", "127.0.0.1:" + std::to_string(udp_port), "--tcp",
                                  "127.0.0.1:" + std::to_string(tcp_port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    serve_child child;
    child_ended const ending{child};
    ASSERT_TRUE(start_child(child, TALLY_SERVE_RECORDED, args, {log_.env()}));
    end_child_input(child);
    SOCKET const ready = connect_when_listening(tcp_port);
    ASSERT_NE(ready, INVALID_SOCKET) << child.err;
    SOCKET const peer = datagrams_from("127.0.0.1");
    sockaddr_in const where = loopback(udp_port);
    constexpr int flood = 20;
    std::vector<std::string> lines;
    if (c.connection_refused) {
        // Closed once refused: only then is its line the first, whatever
        // the child reads first in a round.
        DWORD const limit = child_limit_ms;
        setsockopt(ready, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char const*>(&limit), sizeof limit);
        char byte = 0;
        ASSERT_EQ(recv(ready, &byte, 1, 0), 0) << child.err;
        lines.push_back("tcp 127.0.0.1:" + std::to_string(port_of(ready)) + ": peer not allowed; connection refused");
    }
    for (int i = 0; i < flood; ++i) {
        std::string const datagram = c.datagram(i);
        sendto(peer, datagram.data(), static_cast<int>(datagram.size()), 0,
               reinterpret_cast<sockaddr const*>(&where), sizeof where);
        lines.push_back(c.line(i, port_of(peer)));
    }
    std::string const count = " (and " + std::to_string(lines.size() - 6) + " more like it)";
    EXPECT_TRUE(wait_for_err(child, lines.back() + count)) << child.err;
    end_child(child, 1);
    EXPECT_EQ(child.err, said({lines[0], lines[1], lines[2], lines[3], lines[4], lines.back() + count}));
    EXPECT_EQ(log_.calls(), opens);
    closesocket(ready);
    closesocket(peer);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServeFlood, testing::ValuesIn(flood_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// What is known of the connections tally-serve holds: the Linux kernel's
// table, which Wine's sockets are in. The timer of the connection from
// port to listener (its "tr" field: 2 is keepalive's), and the ticks
// (1/100 s) until it fires; false where the table cannot be read.
bool keepalive_timer(unsigned short listener, unsigned short port, unsigned& timer, unsigned& ticks)
{
    HANDLE const table = CreateFileA("Z:\\proc\\net\\tcp", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (table == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::string text;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(table, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        text.append(chunk, got);
    }
    CloseHandle(table);
    char local[16];
    char remote[16];
    (void)std::snprintf(local, sizeof local, ":%04X ", listener);
    (void)std::snprintf(remote, sizeof remote, ":%04X ", port);
    for (std::size_t start = 0; start < text.size();) {
        std::size_t const end = std::min(text.find('\n', start), text.size());
        std::string const line = text.substr(start, end - start);
        start = end + 1;
        // sl local rem st queues tr:when ...
        std::size_t const at = line.find(local);
        if (at == std::string::npos || line.find(remote, at + 6) != at + 14) {
            continue;
        }
        unsigned state = 0;
        return std::sscanf(line.c_str() + at + 20, "%x %*x:%*x %x:%x", &state, &timer, &ticks) == 3;
    }
    return false;
}

// Each connection is probed after 20 s of silence, so that a peer that is
// gone frees its slot: the kernel's keepalive timer runs on tally-serve's
// end, well short of the system's 2 hours.
TEST_F(ServeWindows, ConnectionsKeptAlive)
{
    unsigned short const tcp_port = free_port(SOCK_STREAM);
    serve_child child;
    child_ended const ending{child};
    ASSERT_TRUE(start_child(child, TALLY_SERVE_RECORDED, {"--tcp", "127.0.0.1:" + std::to_string(tcp_port)},
                            {log_.env()}));
    end_child_input(child);
    SOCKET const peer = connect_when_listening(tcp_port);
    ASSERT_NE(peer, INVALID_SOCKET) << child.err;
    // Accepted once a line from it is taken.
    send_all(peer, a);
    ASSERT_TRUE(wait_for_call(log_, a_write));
    unsigned timer = 0;
    unsigned ticks = 0;
    bool const listed = keepalive_timer(tcp_port, port_of(peer), timer, ticks);
    end_child(child, 1);
    closesocket(peer);
    if (!listed) {
        GTEST_SKIP() << "no kernel table of connections (Z:\\proc\\net\\tcp) here";
    }
    EXPECT_EQ(timer, 2U) << "no keepalive timer on tally-serve's end of the connection";
    EXPECT_LE(ticks, 2000U) << "keepalive's first probe is not within 20 s";
}

// A stranger's connection made to the channel's port before its own writer
// connects is never taken for standard input: the reader is the writer's
// peer, and the stranger is closed.
void connect_stranger(sockaddr_in const& listening, void* context)
{
    SOCKET& stranger = *static_cast<SOCKET*>(context);
    stranger = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connect(stranger, reinterpret_cast<sockaddr const*>(&listening), sizeof listening) != 0) {
        closesocket(stranger);
        stranger = INVALID_SOCKET;
    }
}

TEST_F(Winsock, StdinChannelTakesOnlyItsOwnWriter)
{
    SOCKET stranger = INVALID_SOCKET;
    net_socket reader = no_socket;
    net_socket writer = no_socket;
    ASSERT_TRUE(loopback_pair(reader, writer, connect_stranger, &stranger));
    ASSERT_NE(stranger, INVALID_SOCKET) << "the stranger could not connect first";
    sockaddr_in peer{};
    sockaddr_in own{};
    int length = sizeof peer;
    ASSERT_EQ(getpeername(reader, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    length = sizeof own;
    ASSERT_EQ(getsockname(writer, reinterpret_cast<sockaddr*>(&own), &length), 0);
    EXPECT_EQ(ntohs(peer.sin_port), ntohs(own.sin_port));
    EXPECT_EQ(peer.sin_addr.s_addr, own.sin_addr.s_addr);
    // What the stranger sends never reaches the reader; the writer's does.
    DWORD const limit = child_limit_ms;
    setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char const*>(&limit), sizeof limit);
    setsockopt(stranger, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char const*>(&limit), sizeof limit);
    (void)send(stranger, "stranger\n", 9, 0);
    ASSERT_EQ(send(writer, "own\n", 4, 0), 4);
    char got[16] = {};
    EXPECT_EQ(recv(reader, got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got), "own\n");
    // The stranger's connection was closed by the pair's maker.
    char byte = 0;
    EXPECT_LE(recv(stranger, &byte, 1, 0), 0);
    // Reader first: see net_stop.
    for (SOCKET const s : {static_cast<SOCKET>(reader), stranger, static_cast<SOCKET>(writer)}) {
        closesocket(s);
    }
}

} // namespace
