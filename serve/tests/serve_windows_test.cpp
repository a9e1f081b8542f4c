// tally-serve's main against the recording stand-in on Windows: its
// Winsock listeners, with standard input ended at once, as a program
// started at logon has none.

#include "recording_log.hpp"
#include "serve_calls.hpp"
#include "serve_child.hpp"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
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

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return where;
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

class ServeWindows : public testing::Test {
protected:
    void SetUp() override
    {
        WSADATA data{};
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
    recording_log log_{"serve-windows"};
};

// Datagrams and two connections at once: each line whole, in the order
// its newline came.
TEST_F(ServeWindows, UdpAndTcpLinesWhole)
{
    unsigned short const udp_port = free_port(SOCK_DGRAM);
    unsigned short const tcp_port = free_port(SOCK_STREAM);
    serve_child child;
    ASSERT_TRUE(start_child(child, TALLY_SERVE_RECORDED,
                            {"--udp", "127.0.0.1:" + std::to_string(udp_port), "--tcp",
                             "127.0.0.1:" + std::to_string(tcp_port)},
                            {log_.env()}));
    end_child_input(child);
    // Both listeners are made before any is served: once the TCP one takes
    // a connection, the UDP one is bound.
    SOCKET one = INVALID_SOCKET;
    for (int waited = 0; one == INVALID_SOCKET && waited < child_limit_ms; waited += 20) {
        one = connect_to(tcp_port);
        if (one == INVALID_SOCKET) {
            Sleep(20);
        }
    }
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
    EXPECT_EQ(log_.calls(), (std::vector<std::string>{"hid_init", "hid_open 16d0 080e null", b_write, a_write,
                                                      c_write}));
    for (SOCKET const s : {one, two, client}) {
        closesocket(s);
    }
}

} // namespace
