// tally-serve's main against the recording stand-in, while it runs: the
// device going and coming back, signals, and its listeners, with sockets
// passed as a service manager passes them or made where asked (POSIX).

#include "recording_log.hpp"
#include "serve_calls.hpp"
#include "serve_child.hpp"
#include "tsl_packets.hpp"

#include <gtest/gtest.h>

#include "child_launcher.hpp"
#include "process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string const a = "1 2 3 4 5 6 7 8 300 -1 x\n";
std::string const b = "0 0 0 0 0 0 0 0 255 0 1\n";
std::string const c = "9 9 9 9 9 9 9 9 9 9 9\n";
std::string const dark_write = "hid_write handle 12 00 00 00 00 00 00 00 00 00 00 00 00";


std::string said(std::vector<std::string> const& lines)
{
    std::string text;
    for (auto const& line : lines) {
        text += "tally-serve: " + line + "\n";
    }
    return text;
}

void sleep_ms(int ms)
{
    timespec const pause{0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

// Waits until the log holds call; the bound is the failure's alone.
bool wait_for_call(recording_log const& log, std::string const& call, std::size_t times = 1)
{
    for (int waited = 0; waited < child_limit_ms; waited += 10) {
        auto const calls = log.calls();
        if (static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call)) >= times) {
            return true;
        }
        sleep_ms(10);
    }
    return false;
}

// The same, for a short wait that may well find nothing.
bool wait_for_call_within(recording_log const& log, std::string const& call, int limit_ms)
{
    for (int waited = 0; waited <= limit_ms; waited += 10) {
        auto const calls = log.calls();
        if (std::find(calls.begin(), calls.end(), call) != calls.end()) {
            return true;
        }
        sleep_ms(10);
    }
    return false;
}

// --- the device's life, fed through standard input ---------------------

struct life_case {
    char const* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string before;               // fed at the start
    std::vector<std::string> waits;   // standard error's lines, waited for in turn
    std::string after;                // fed after them
    int signal;                       // 0: standard input ends
    int status;
    std::vector<std::string> calls;
    std::vector<std::string> err;
    bool listings_ignored = false; // how many there are depends on time
};

std::vector<life_case> const life_cases{
    // A failed write lets the device go; on its return the state that
    // failed goes again, then the next.
    {"WriteFailsDeviceBack", {}, {"RECORDING_HIDAPI_WRITE_FAILS=1"}, a,
     {"tally device back; last state sent again"}, c, 0, 0,
     joined({opens, {a_write}, closes, opens, {a_write, c_write}, closes}),
     {"tally device gone; waiting for it", "tally device back; last state sent again"}},
    // Gone while the input is silent: seen by the probe, the last state
    // put back.
    {"GoneWhileSilent", {}, {"RECORDING_HIDAPI_READ_FAILS=2"}, a, {"tally device back; last state sent again"}, "",
     0, 0, joined({opens, {a_write, "hid_read_timeout handle 0 -1"}, closes, opens, {a_write}, closes}),
     {"tally device gone; waiting for it", "tally device back; last state sent again"}},
    // Started without the device: the state given meanwhile goes when it
    // comes; tries are spaced, never a busy loop.
    {"DeviceComesLate", {}, {"RECORDING_HIDAPI_OPEN_FAILS=3"}, a, {"tally device found; last state sent"}, b, 0, 0,
     joined({no_open, no_open, no_open, opens, {a_write, b_write}, closes}),
     {"no tally device; waiting for it", "tally device found; last state sent"}},
    {"DeviceComesLateNoState", {}, {"RECORDING_HIDAPI_OPEN_FAILS=1"}, "", {"tally device found"}, a, 0, 0,
     joined({no_open, opens, {a_write}, closes}), {"no tally device; waiting for it", "tally device found"}},
    // While it is away only the last state is kept.
    {"AwayKeepsTheLastState", {}, {"RECORDING_HIDAPI_OPEN_FAILS=2"}, a + b + c,
     {"tally device found; last state sent"}, "", 0, 0, joined({no_open, no_open, opens, {c_write}, closes}),
     {"no tally device; waiting for it", "tally device found; last state sent"}},
    // A handle that was never read may be one that cannot be read: the
    // listing says whether the device is there.
    {"UnreadableDeviceListed", {}, {"RECORDING_HIDAPI_READ=fail"}, a, {}, "", SIGTERM, 0,
     joined({opens, {a_write}, closes}), {}, true},
    {"DarkAfterSilence", {"--dark-after", "1"}, {}, a, {"all lamps dark"}, b, 0, 0,
     joined({opens, {a_write, dark_write, b_write}, closes}), {"no state for 1 s; all lamps dark"}},
    {"SigTerm", {}, {}, a, {}, "", SIGTERM, 0, joined({opens, {a_write}, closes}), {}},
    {"SigInt", {}, {}, a, {}, "", SIGINT, 0, joined({opens, {a_write}, closes}), {}},
};

void PrintTo(life_case const& c, std::ostream* os) { *os << c.name; }

class ServeLife : public testing::TestWithParam<life_case> {
protected:
    recording_log log_{std::string("serve-life-") + GetParam().name};
};

TEST_P(ServeLife, HoldsTheDeviceAndPutsTheStateBack)
{
    life_case const& c = GetParam();
    std::vector<std::string> env = c.env;
    env.push_back(log_.env());
    serve_child child;
    ASSERT_TRUE(start_child(child, TALLY_SERVE_RECORDED, c.args, env));
    feed_child(child, c.before);
    for (auto const& text : c.waits) {
        EXPECT_TRUE(wait_for_err(child, text)) << text << "\n" << child.err;
    }
    if (c.signal != 0) {
        // The signal comes once the state before it is written, and any
        // probe the case is about has been made.
        if (!c.before.empty()) {
            EXPECT_TRUE(wait_for_call(log_, a_write));
        }
        if (c.listings_ignored) {
            // The open's listing, and one probe's at least.
            EXPECT_TRUE(wait_for_call(log_, "hid_free_enumeration list", 2 + 1));
        }
    }
    feed_child(child, c.after);
    EXPECT_EQ(end_child(child, c.signal), c.status);
    std::vector<std::string> calls = log_.calls();
    std::vector<std::string> expected = c.calls;
    if (c.listings_ignored) {
        for (auto* list : {&calls, &expected}) {
            std::erase_if(*list, [](std::string const& call) {
                return call == "hid_enumerate 16d0 080e" || call == "hid_free_enumeration list";
            });
        }
    }
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(child.err, said(c.err));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServeLife, testing::ValuesIn(life_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// --- listeners ----------------------------------------------------------

sockaddr_in loopback(char const* address, unsigned short port)
{
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address, &where.sin_addr);
    return where;
}

unsigned short port_of(int fd)
{
    sockaddr_in where{};
    socklen_t length = sizeof where;
    getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    return ntohs(where.sin_port);
}

// A socket of this kind bound to address (port 0: any free one); -1 if not.
int bound(int type, char const* address, unsigned short port = 0)
{
    int const fd = socket(AF_INET, type, 0);
    sockaddr_in const where = loopback(address, port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr const*>(&where), sizeof where) != 0) {
        return -1;
    }
    return fd;
}

int tcp_listener()
{
    int const fd = bound(SOCK_STREAM, "127.0.0.1");
    return fd >= 0 && listen(fd, 64) == 0 ? fd : -1;
}

void send_to(int fd, unsigned short port, std::string const& datagram)
{
    sockaddr_in const where = loopback("127.0.0.1", port);
    ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr const*>(&where),
                     sizeof where),
              static_cast<ssize_t>(datagram.size()));
}

// A connection from source to the listener on port; -1 if none. Its reads
// wait no longer than a child's limit.
int connect_from(char const* source, unsigned short port)
{
    int const fd = bound(SOCK_STREAM, source);
    sockaddr_in const where = loopback("127.0.0.1", port);
    timeval const limit{child_limit_ms / 1000, 0};
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        connect(fd, reinterpret_cast<sockaddr const*>(&where), sizeof where) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

void send_all(int fd, std::string const& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t const n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// The peer's end seen: the server closed the connection.
bool closed_by_peer(int fd)
{
    char byte = 0;
    return recv(fd, &byte, 1, 0) == 0;
}

class ServeListen : public testing::Test {
protected:
    explicit ServeListen() : log_(std::string("serve-listen-") + testing::UnitTest::GetInstance()->current_test_info()->name()) {}
    std::vector<std::string> env() const { return {log_.env()}; }
    recording_log log_;
    serve_child child_;
};

TEST_F(ServeListen, DatagramsFromAPassedSocketEachLineInOrder)
{
    int const udp = bound(SOCK_DGRAM, "127.0.0.1");
    int const client = bound(SOCK_DGRAM, "127.0.0.1");
    ASSERT_GE(udp, 0);
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {}, env(), {udp}));
    // Standard input's end is not the end while there is a listener.
    end_child_input(child_);
    send_to(client, port_of(udp), a);
    ASSERT_TRUE(wait_for_call(log_, a_write));
    send_to(client, port_of(udp), std::string(300, '1'));
    // One datagram is one burst: its newest state alone is written.
    send_to(client, port_of(udp), b + "1 2\n" + c.substr(0, c.size() - 1));
    ASSERT_TRUE(wait_for_call(log_, c_write));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(log_.calls(), joined({opens, {a_write, c_write}, closes}));
    std::string const from = "udp 127.0.0.1:" + std::to_string(port_of(client));
    EXPECT_EQ(child_.err, said({from + ": line longer than 255 bytes; nothing sent",
                                from + ": 2 values, not 11; nothing sent"}));
    close(udp);
    close(client);
}

// Two connections at once: each line counts when its newline comes, whole,
// never mixed with the other's; the last line counts at the close.
TEST_F(ServeListen, TwoConnectionsLinesWhole)
{
    int const tcp = tcp_listener();
    ASSERT_GE(tcp, 0);
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {}, env(), {tcp}));
    int const one = connect_from("127.0.0.1", port_of(tcp));
    int const two = connect_from("127.0.0.1", port_of(tcp));
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    send_all(one, a.substr(0, 9));
    send_all(two, b);
    ASSERT_TRUE(wait_for_call(log_, b_write));
    send_all(one, a.substr(9));
    ASSERT_TRUE(wait_for_call(log_, a_write));
    send_all(two, c.substr(0, c.size() - 1));
    close(two);
    ASSERT_TRUE(wait_for_call(log_, c_write));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(log_.calls(), joined({opens, {b_write, a_write, c_write}, closes}));
    EXPECT_EQ(child_.err, "");
    close(one);
    close(tcp);
}

// A peer that never ends its line is told once and costs no memory; its
// next line is taken.
TEST_F(ServeListen, FloodWithoutNewlineBounded)
{
    int const tcp = tcp_listener();
    ASSERT_GE(tcp, 0);
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {}, env(), {tcp}));
    int const peer = connect_from("127.0.0.1", port_of(tcp));
    ASSERT_GE(peer, 0);
    send_all(peer, std::string(1 << 20, '5') + "\n" + a);
    ASSERT_TRUE(wait_for_call(log_, a_write));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(log_.calls(), joined({opens, {a_write}, closes}));
    EXPECT_EQ(child_.err,
              said({"tcp 127.0.0.1:" + std::to_string(port_of(peer)) + " line 1: line longer than 255 bytes; nothing sent"}));
    close(peer);
    close(tcp);
}

// With --allow, a peer not on the list is refused, by datagram and by
// connection; loopback is not implied by it.
TEST_F(ServeListen, AllowRefusesOtherPeers)
{
    int const udp = bound(SOCK_DGRAM, "127.0.0.1");
    int const tcp = tcp_listener();
    int const other = bound(SOCK_DGRAM, "127.0.0.2");
    int const listed = bound(SOCK_DGRAM, "127.0.0.1");
    ASSERT_GE(other, 0) << "127.0.0.2 cannot be bound";
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {"--allow", "::1", "--allow", "127.0.0.1"}, env(),
                            {udp, tcp}));
    send_to(other, port_of(udp), a);
    ASSERT_TRUE(wait_for_err(child_, "datagram refused"));
    int const refused = connect_from("127.0.0.2", port_of(tcp));
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(closed_by_peer(refused));
    send_to(listed, port_of(udp), b);
    ASSERT_TRUE(wait_for_call(log_, b_write));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(log_.calls(), joined({opens, {b_write}, closes}));
    EXPECT_EQ(child_.err, said({"udp 127.0.0.2:" + std::to_string(port_of(other)) + ": peer not allowed; datagram refused",
                                "tcp 127.0.0.2:" + std::to_string(port_of(refused)) +
                                    ": peer not allowed; connection refused"}));
    for (int const fd : {udp, tcp, other, listed, refused}) {
        close(fd);
    }
}

// Past the limit the connection idle longest gives way, with a line: peers
// that vanished without a word must not lock the switcher out. The
// others go on.
TEST_F(ServeListen, IdlestConnectionGivesWay)
{
    int const tcp = tcp_listener();
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {}, env(), {tcp}));
    std::vector<int> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(connect_from("127.0.0.1", port_of(tcp)));
        ASSERT_GE(held.back(), 0);
    }
    // The first is the idlest once the others have spoken.
    for (int i = 1; i < 16; ++i) {
        send_all(held[static_cast<std::size_t>(i)], "\n");
    }
    sleep_ms(100);
    int const switcher = connect_from("127.0.0.1", port_of(tcp));
    ASSERT_GE(switcher, 0);
    EXPECT_TRUE(closed_by_peer(held.front()));
    send_all(switcher, a);
    ASSERT_TRUE(wait_for_call(log_, a_write));
    send_all(held.back(), b);
    ASSERT_TRUE(wait_for_call(log_, b_write));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(child_.err, said({"tcp 127.0.0.1:" + std::to_string(port_of(held.front())) +
                                ": idle longest of 16 connections; closed for tcp 127.0.0.1:" +
                                std::to_string(port_of(switcher))}));
    for (int const fd : held) {
        close(fd);
    }
    close(switcher);
    close(tcp);
}

// --udp and --tcp: it listens where asked, and only there.
TEST_F(ServeListen, ListensWhereAsked)
{
    // Free ports, found by binding and let go again.
    int const probe_udp = bound(SOCK_DGRAM, "127.0.0.1");
    int const probe_tcp = bound(SOCK_STREAM, "127.0.0.1");
    unsigned short const udp_port = port_of(probe_udp);
    unsigned short const tcp_port = port_of(probe_tcp);
    close(probe_udp);
    close(probe_tcp);
    std::string const udp_at = "127.0.0.1:" + std::to_string(udp_port);
    std::string const tcp_at = "127.0.0.1:" + std::to_string(tcp_port);
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {"--udp", udp_at, "--tcp", tcp_at}, env()));
    // Both are made before any input is read: once the TCP listener takes
    // a connection, the UDP one is bound.
    int peer = -1;
    for (int waited = 0; peer < 0 && waited < child_limit_ms; waited += 20) {
        peer = connect_from("127.0.0.1", tcp_port);
        if (peer < 0) {
            sleep_ms(20);
        }
    }
    ASSERT_GE(peer, 0);
    send_all(peer, a);
    ASSERT_TRUE(wait_for_call(log_, a_write));
    int const client = bound(SOCK_DGRAM, "127.0.0.1");
    send_to(client, udp_port, b);
    ASSERT_TRUE(wait_for_call(log_, b_write));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(child_.err, "");
    close(peer);
    close(client);
}

// A connection reset mid-line: the unfinished line is not taken, and said
// so; a whole line before it was.
TEST_F(ServeListen, BrokenConnectionDropsItsUnfinishedLine)
{
    int const tcp = tcp_listener();
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {}, env(), {tcp}));
    int const peer = connect_from("127.0.0.1", port_of(tcp));
    ASSERT_GE(peer, 0);
    send_all(peer, a + "1 2 3");
    ASSERT_TRUE(wait_for_call(log_, a_write));
    linger const reset{1, 0}; // close sends a reset
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    std::string const from = "tcp 127.0.0.1:" + std::to_string(port_of(peer));
    close(peer);
    ASSERT_TRUE(wait_for_err(child_, "connection broken"));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(log_.calls(), joined({opens, {a_write}, closes}));
    EXPECT_EQ(child_.err, said({from + " line 2: connection broken; its unfinished line not taken"}));
    close(tcp);
}

// IPv6, as [::1]:PORT, where the machine has it; a peer's address is shown
// in the same form.
TEST_F(ServeListen, Ipv6Listener)
{
    int const probe = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 where{};
    where.sin6_family = AF_INET6;
    where.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof where;
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr const*>(&where), sizeof where) != 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    getsockname(probe, reinterpret_cast<sockaddr*>(&where), &length);
    std::string const at = "[::1]:" + std::to_string(ntohs(where.sin6_port));
    close(probe);
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {"--udp", at, "--allow", "::1"}, env()));
    int const client = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    from.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(client, reinterpret_cast<sockaddr const*>(&from), sizeof from), 0);
    length = sizeof from;
    getsockname(client, reinterpret_cast<sockaddr*>(&from), &length);
    // Datagrams sent before it listens are lost: sent again until one is
    // taken, each a bad line that only says it came.
    for (int waited = 0; child_.err.empty() && waited < child_limit_ms; waited += 50) {
        sendto(client, "x\n", 2, 0, reinterpret_cast<sockaddr const*>(&where), sizeof where);
        wait_for_err_within(child_, "not 11", 50);
    }
    sendto(client, a.data(), a.size(), 0, reinterpret_cast<sockaddr const*>(&where), sizeof where);
    ASSERT_TRUE(wait_for_call(log_, a_write));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    std::string const peer = "udp [::1]:" + std::to_string(ntohs(from.sin6_port));
    EXPECT_NE(child_.err.find(peer + ": 1 value, not 11; nothing sent"), std::string::npos) << child_.err;
    EXPECT_EQ(log_.calls(), joined({opens, {a_write}, closes}));
    close(client);
}

TEST_F(ServeListen, AddressTakenIsAFailure)
{
    int const taken = bound(SOCK_DGRAM, "127.0.0.1");
    std::string const at = "127.0.0.1:" + std::to_string(port_of(taken));
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {"--udp", at}, env()));
    EXPECT_EQ(end_child(child_, 0), 1);
    EXPECT_EQ(child_.err, said({"udp " + at + ": Address already in use"}));
    EXPECT_EQ(log_.calls(), std::vector<std::string>{});
    close(taken);
}

TEST_F(ServeListen, PassedDescriptorThatIsNoListenerRefused)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {}, env(), {pipe_ends[0]}));
    EXPECT_EQ(end_child(child_, 0), 1);
    EXPECT_EQ(child_.err, said({"passed descriptor 3: Socket operation on non-socket"}));
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

} // namespace

namespace {

// --- under load and faults --------------------------------------------------

// While a write holds the loop (a device slower than its frame), a line
// on each of two sources, 20 ms apart: the later one is what stays lit,
// whichever the loop reads first.
struct order_case {
    char const* name;
    bool udp_first;
};

class ServeNewest : public testing::TestWithParam<order_case> {
protected:
    recording_log log_{std::string("serve-newest-") + GetParam().name};
    serve_child child_;
};

// Whether the kernel's receive times reach a program here: qemu-user, which
// runs the ARM builds' tests, passes no SCM_TIMESTAMPNS on, and then the
// order across sources is that of the reads.
bool kernel_stamps_here()
{
    int const receiver = bound(SOCK_DGRAM, "127.0.0.1");
    int const sender = bound(SOCK_DGRAM, "127.0.0.1");
    int const on = 1;
    bool stamped = false;
    if (receiver >= 0 && sender >= 0 && setsockopt(receiver, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0) {
        sockaddr_in const where = loopback("127.0.0.1", port_of(receiver));
        char byte = 0;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        iovec part{&byte, 1};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        stamped = sendto(sender, &byte, 1, 0, reinterpret_cast<sockaddr const*>(&where), sizeof where) == 1 &&
                  recvmsg(receiver, &message, 0) == 1 && CMSG_FIRSTHDR(&message) != nullptr &&
                  CMSG_FIRSTHDR(&message)->cmsg_type == SCM_TIMESTAMPNS;
    }
    for (int const fd : {receiver, sender}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return stamped;
}

TEST_P(ServeNewest, TheLaterOfTwoSourcesStaysLit)
{
    if (!kernel_stamps_here()) {
        GTEST_SKIP() << "the kernel's receive times do not reach a program here";
    }
    int const udp = bound(SOCK_DGRAM, "127.0.0.1");
    int const tcp = tcp_listener();
    int const client = bound(SOCK_DGRAM, "127.0.0.1");
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {}, {log_.env(), "RECORDING_HIDAPI_WRITE_MS=300"},
                            {udp, tcp}));
    int const peer = connect_from("127.0.0.1", port_of(tcp));
    ASSERT_GE(peer, 0);
    // The connection is taken, then a state holds the device for 300 ms.
    send_all(peer, "\n");
    sleep_ms(50);
    feed_child(child_, a);
    ASSERT_TRUE(wait_for_call(log_, a_write));
    std::string const udp_line = b;
    std::string const tcp_line = c + "\n";
    if (GetParam().udp_first) {
        send_to(client, port_of(udp), udp_line);
        sleep_ms(20);
        send_all(peer, tcp_line);
    } else {
        send_all(peer, tcp_line);
        sleep_ms(20);
        send_to(client, port_of(udp), udp_line);
    }
    std::string const later = GetParam().udp_first ? c_write : b_write;
    ASSERT_TRUE(wait_for_call(log_, later));
    sleep_ms(400);
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(log_.calls(), joined({opens, {a_write, later}, closes}));
    EXPECT_EQ(child_.err, "");
    for (int const fd : {udp, tcp, client, peer}) {
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServeNewest,
                         testing::Values(order_case{"UdpThenTcp", true}, order_case{"TcpThenUdp", false}),
                         [](auto const& info) { return std::string(info.param.name); });

bool ended_within(int pid, int limit_ms, int& status)
{
    for (int waited = 0; waited < limit_ms; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return true;
        }
        sleep_ms(10);
    }
    return false;
}

// Standard error a pipe that nobody reads, and refused peers flooding it
// with lines to say: a good line still reaches the device, and SIGTERM
// still ends the run, at once and with status 0.
TEST(ServeStalled, StandardErrorNobodyReadsHoldsNothingBack)
{
    recording_log log("serve-stalled");
    serve_child child;
    int const udp = bound(SOCK_DGRAM, "127.0.0.1");
    int const tcp = tcp_listener();
    ASSERT_TRUE(start_child(child, TALLY_SERVE_RECORDED, {"--allow", "127.0.0.1"}, {log.env()}, {udp, tcp}));
    // The smallest pipe the kernel makes, so that it is full at once.
    ASSERT_GT(fcntl(child.errors, F_SETPIPE_SZ, 4096), 0);
    // Each refused host says its five lines: far more than the pipe and
    // the run's own queue hold.
    for (int host = 2; host < 200; ++host) {
        std::string const address = "127.0.0." + std::to_string(host);
        int const other = bound(SOCK_DGRAM, address.c_str());
        ASSERT_GE(other, 0) << address;
        for (int i = 0; i < 6; ++i) {
            send_to(other, port_of(udp), "x\n");
        }
        close(other);
    }
    // The good line by connection: a flood of datagrams may rightly have
    // the kernel drop the newest of them.
    int const listed = connect_from("127.0.0.1", port_of(tcp));
    ASSERT_GE(listed, 0);
    send_all(listed, a);
    EXPECT_TRUE(wait_for_call(log, a_write));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    int status = 0;
    bool const ended = ended_within(child.pid, 2000, status);
    if (!ended) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "still running 2 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(log.calls(), joined({opens, {a_write}, closes}));
    child.pid = -1; // waited for: the rest is the child's destructor's
    close(udp);
    close(tcp);
    close(listed);
}

// Out of descriptors, a listener cannot take a connection however often
// it is woken: it rests, said once a rest, and takes it once it can.
TEST(ServeStarved, OutOfDescriptorsRestsTheListener)
{
    recording_log log("serve-starved");
    serve_child child;
    int const tcp = tcp_listener();
    ASSERT_TRUE(start_child(child, TALLY_SERVE_RECORDED, {}, {log.env()}, {tcp}));
    int const first = connect_from("127.0.0.1", port_of(tcp));
    ASSERT_GE(first, 0);
    send_all(first, a);
    ASSERT_TRUE(wait_for_call(log, a_write));
    // A limit at its lowest free descriptor: the next connection finds
    // none. (The stand-in's log is let go just after the write is seen.)
    sleep_ms(200);
    std::vector<bool> taken(1024);
    std::string const fds = "/proc/" + std::to_string(child.pid) + "/fd";
    if (DIR* const dir = opendir(fds.c_str())) {
        while (dirent const* entry = readdir(dir)) {
            unsigned long const fd = std::strtoul(entry->d_name, nullptr, 10);
            if (entry->d_name[0] != '.' && fd < taken.size()) {
                taken[fd] = true;
            }
        }
        closedir(dir);
    }
    auto const open = static_cast<rlim_t>(std::find(taken.begin(), taken.end(), false) - taken.begin());
    rlimit before{};
    ASSERT_EQ(prlimit(child.pid, RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit const limit{open, before.rlim_max};
    ASSERT_EQ(prlimit(child.pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    int const waiting = connect_from("127.0.0.1", port_of(tcp));
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(wait_for_err(child, "cannot take a connection"));
    // Woken at once again and again, a listener that does not rest says
    // thousands of lines within this time.
    wait_for_err_within(child, "never said", 1500);
    ASSERT_EQ(prlimit(child.pid, RLIMIT_NOFILE, &before, nullptr), 0);
    send_all(waiting, b);
    EXPECT_TRUE(wait_for_call(log, b_write));
    EXPECT_EQ(end_child(child, SIGTERM), 0);
    EXPECT_EQ(log.calls(), joined({opens, {a_write, b_write}, closes}));
    std::string const line = "tally-serve: cannot take a connection (Too many open files); trying again in 1 s\n";
    EXPECT_TRUE(child.err.starts_with(line)) << child.err;
    EXPECT_LE(std::count(child.err.begin(), child.err.end(), '\n'), 5) << child.err;
    for (int const fd : {tcp, first, waiting}) {
        close(fd);
    }
}

// --allow reads an address as the peers read: a mapped IPv4 address is the
// IPv4 peer.
TEST(ServeAllow, MappedAddressAllowsItsIpv4Peer)
{
    recording_log log("serve-allow-mapped");
    serve_child child;
    int const udp = bound(SOCK_DGRAM, "127.0.0.1");
    int const client = bound(SOCK_DGRAM, "127.0.0.1");
    ASSERT_TRUE(start_child(child, TALLY_SERVE_RECORDED, {"--allow", "::ffff:127.0.0.1"}, {log.env()}, {udp}));
    send_to(client, port_of(udp), a);
    EXPECT_TRUE(wait_for_call(log, a_write));
    EXPECT_EQ(end_child(child, SIGTERM), 0);
    EXPECT_EQ(child.err, "");
    close(udp);
    close(client);
}

// Started in the background from an interactive shell, as the manual's
// example does: with a listener it leaves the terminal alone, so the job
// is never stopped, and the shell's next commands reach the shell.
TEST(ServeTerminal, BackgroundStartFromAnInteractiveShellServes)
{
    if (child_launcher[0] != nullptr) {
        // The shell and script are this machine's; the code under test is
        // the same on every architecture, and proven natively.
        GTEST_SKIP() << "run through an emulator: script(1) is not the build's";
    }
    recording_log log("serve-terminal");
    int const probe = bound(SOCK_DGRAM, "127.0.0.1");
    std::string const port = std::to_string(port_of(probe));
    close(probe);
    std::string launcher;
    for (char const* const* item = child_launcher; *item != nullptr; ++item) {
        launcher += std::string(*item) + " ";
    }
    std::string const state = testing::TempDir() + "serve-terminal-state";
    // Each command waits for the one before; whether the background job
    // is stopped is kept once the datagram is in.
    std::string const commands = log.env() + " " + launcher + TALLY_SERVE_RECORDED + " --udp 127.0.0.1:" + port +
                                 " 2>/dev/null &\n" + "sleep 0.5\n" + "echo '" + a.substr(0, a.size() - 1) +
                                 "' >/dev/udp/127.0.0.1/" + port + "\n" + "sleep 0.5\n" +
                                 "case $(cut -d' ' -f3 /proc/$!/stat) in [Tt]) echo stopped ;; *) echo serving ;; esac >" + state +
                                 "\n" + "kill -TERM $!; wait $!\n" +
                                 "echo status $? >>" + state + "\n" + "exit\n";
    process_result const result =
        run_process("/usr/bin/script", {"-qec", "bash --norc --noprofile -i", "/dev/null"}, {}, &commands);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::string text;
    if (std::FILE* const f = std::fopen(state.c_str(), "r")) {
        char buffer[64] = {};
        text.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, f));
        std::fclose(f);
    }
    EXPECT_EQ(text, "serving\nstatus 0\n") << result.out;
    EXPECT_EQ(log.calls(), joined({opens, {a_write}, closes}));
}

// --- TSL UMD -----------------------------------------------------------------

// The write of a report whose slots start with these values, the rest 0.
std::string write_of(std::vector<unsigned> const& first)
{
    std::string text = "hid_write handle 12 00";
    for (std::size_t slot = 0; slot < 11; ++slot) {
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02x", slot < first.size() ? first[slot] : 0);
        text += byte;
    }
    return text;
}

// A 5.0 packet of one message: index's left tally red (program), as a
// tally hub sends it.
std::string program50(unsigned index, unsigned left = 1, unsigned right = 0)
{
    using namespace tsl_packets;
    return text_of(packet50(0, {{index, control50(right, 0, left)}}));
}

// Sockets passed as the TSL socket unit passes them, their version told by
// FileDescriptorName=; a line socket beside them. A 3.1 frame and a 5.0
// packet change their slots; a line sets all eleven; a refresh of an
// unchanged tally writes nothing and keeps the line's value; a change
// does.
TEST_F(ServeListen, TslDatagramsAndALineMakeOneState)
{
    using namespace tsl_packets;
    int const tsl31 = bound(SOCK_DGRAM, "127.0.0.1");
    int const tsl50 = bound(SOCK_DGRAM, "127.0.0.1");
    int const lines = bound(SOCK_DGRAM, "127.0.0.1");
    int const client = bound(SOCK_DGRAM, "127.0.0.1");
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {},
                            {log_.env(), "LISTEN_FDNAMES=tsl31:tsl50:tally-serve.socket"}, {tsl31, tsl50, lines}));
    send_to(client, port_of(tsl31), text_of(frame31(1, 0x02)));
    ASSERT_TRUE(wait_for_call(log_, write_of({2})));
    send_to(client, port_of(tsl50), program50(2));
    ASSERT_TRUE(wait_for_call(log_, write_of({2, 1})));
    send_to(client, port_of(lines), a);
    ASSERT_TRUE(wait_for_call(log_, a_write));
    send_to(client, port_of(tsl50), program50(2)); // the hub's refresh: no change
    send_to(client, port_of(tsl31), text_of(frame31(3, 0x01)));
    std::string const mixed = "hid_write handle 12 00 01 02 01 04 05 06 07 08 2c ff 00";
    ASSERT_TRUE(wait_for_call(log_, mixed));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(log_.calls(), joined({opens, {write_of({2}), write_of({2, 1}), a_write, mixed}, closes}));
    EXPECT_EQ(child_.err, "");
    for (int const fd : {tsl31, tsl50, lines, client}) {
        close(fd);
    }
}

// Bad input is said, throttled, naming the peer and the fault, its text
// never; the state stays. An address no slot follows is said once.
TEST_F(ServeListen, TslFaultsSaidStateKept)
{
    using namespace tsl_packets;
    int const tsl50 = bound(SOCK_DGRAM, "127.0.0.1");
    int const client = bound(SOCK_DGRAM, "127.0.0.1");
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {}, {log_.env(), "LISTEN_FDNAMES=tsl50"}, {tsl50}));
    send_to(client, port_of(tsl50), program50(1));
    ASSERT_TRUE(wait_for_call(log_, write_of({1})));
    bytes truncated = packet50(0, {{1, control50(2, 0, 0), "SECRET"}});
    truncated.pop_back();
    send_to(client, port_of(tsl50), text_of(truncated));
    send_to(client, port_of(tsl50), text_of(packet50(0, {{1, control50(2, 0, 0)}}, 0, 1)));
    send_to(client, port_of(tsl50), program50(9));
    send_to(client, port_of(tsl50), program50(9, 2));
    send_to(client, port_of(tsl50), text_of(packet50(0, {{4, 0x8000, "ctl"}, {2, control50(2, 0, 0)}})));
    ASSERT_TRUE(wait_for_call(log_, write_of({1, 2})));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(log_.calls(), joined({opens, {write_of({1}), write_of({1, 2})}, closes}));
    std::string const from = "tsl 5.0 udp 127.0.0.1:" + std::to_string(port_of(client));
    EXPECT_EQ(child_.err, said({from + ": a packet cut short; nothing taken",
                                from + ": a version other than 5.00; nothing taken",
                                from + ": index 9 is followed by no slot; nothing changed (said once an address)",
                                from + ": index 4 carries control data; skipped"}));
    close(tsl50);
    close(client);
}

// Over TCP: 3.1 frames split anywhere; 5.0 wrapped, index 254's FE
// doubled; a 3.1 frame without its address bit closes the connection,
// its line said.
TEST_F(ServeListen, TslStreams)
{
    using namespace tsl_packets;
    int const tcp31 = tcp_listener();
    int const tcp50 = tcp_listener();
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {"--tsl-slot", "3=254"},
                            {log_.env(), "LISTEN_FDNAMES=tsl31:tsl50"}, {tcp31, tcp50}));
    int const one = connect_from("127.0.0.1", port_of(tcp31));
    int const two = connect_from("127.0.0.1", port_of(tcp50));
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    std::string const frames = text_of(join({frame31(1, 0x01), frame31(2, 0xC2)}));
    send_all(one, frames.substr(0, 5));
    sleep_ms(50);
    send_all(one, frames.substr(5));
    ASSERT_TRUE(wait_for_call(log_, write_of({1, 2})));
    send_all(two, text_of(wrap50(packet50(0, {{254, control50(0, 0, 1)}}))));
    ASSERT_TRUE(wait_for_call(log_, write_of({1, 2, 1})));
    bytes bad = frame31(4, 0x01);
    bad[0] = 0x04;
    send_all(one, text_of(bad));
    EXPECT_TRUE(closed_by_peer(one));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(log_.calls(), joined({opens, {write_of({1, 2}), write_of({1, 2, 1})}, closes}));
    EXPECT_EQ(child_.err, said({"tsl 3.1 tcp 127.0.0.1:" + std::to_string(port_of(one)) +
                                ": a frame whose first byte lacks bit 7; connection closed"}));
    for (int const fd : {one, two, tcp31, tcp50}) {
        close(fd);
    }
}

// --tsl31-udp, the slot map and the byte map: slot 1 follows address 0,
// and a sender's program (tally 1) and preview (tally 2) are swapped.
TEST_F(ServeListen, TslListensWhereAskedWithItsMaps)
{
    using namespace tsl_packets;
    int const probe = bound(SOCK_DGRAM, "127.0.0.1");
    unsigned short const port = port_of(probe);
    close(probe);
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED,
                            {"--tsl31-udp", "127.0.0.1:" + std::to_string(port), "--tsl-slot", "1=0", "--tsl-slot",
                             "2=none", "--tsl-byte", "1=2", "--tsl-byte", "2=1"},
                            env()));
    end_child_input(child_);
    int const client = bound(SOCK_DGRAM, "127.0.0.1");
    // Until the listener is bound a datagram may be lost: sent again.
    for (int waited = 0; waited < child_limit_ms && !wait_for_call_within(log_, write_of({2}), 20); waited += 20) {
        send_to(client, port, text_of(join({frame31(0, 0x01), frame31(2, 0x01)})));
    }
    ASSERT_TRUE(wait_for_call(log_, write_of({2})));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(log_.calls(), joined({opens, {write_of({2})}, closes}));
    std::string const from = "tsl 3.1 udp 127.0.0.1:" + std::to_string(port_of(client));
    EXPECT_EQ(child_.err, said({from + ": address 2 is followed by no slot; nothing changed (said once an address)"}));
    close(client);
}

// A write that fails loses the device; when it is back, the state that
// lines and TSL made together goes again.
TEST_F(ServeListen, TslMergedStateSentAgainAfterAReplug)
{
    int const tsl50 = bound(SOCK_DGRAM, "127.0.0.1");
    int const client = bound(SOCK_DGRAM, "127.0.0.1");
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {},
                            {log_.env(), "LISTEN_FDNAMES=tsl50", "RECORDING_HIDAPI_WRITE_FAILS=3"}, {tsl50}));
    feed_child(child_, a);
    ASSERT_TRUE(wait_for_call(log_, a_write));
    send_to(client, port_of(tsl50), program50(1, 1, 2)); // program and preview at once: amber
    std::string const amber = "hid_write handle 12 00 03 02 03 04 05 06 07 08 2c ff 00";
    ASSERT_TRUE(wait_for_call(log_, amber));
    send_to(client, port_of(tsl50), program50(2)); // its write fails
    std::string const merged = "hid_write handle 12 00 03 01 03 04 05 06 07 08 2c ff 00";
    ASSERT_TRUE(wait_for_err(child_, "tally device back; last state sent again"));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(log_.calls(), joined({opens, {a_write, amber, merged}, closes, opens, {merged}, closes}));
    EXPECT_EQ(child_.err, said({"tally device gone; waiting for it", "tally device back; last state sent again"}));
    close(tsl50);
    close(client);
}

// --dark-after counts TSL packets as input, refreshes that change nothing
// included; their silence darkens the lamps, and the sender's next
// refresh lights them again.
TEST_F(ServeListen, TslRefreshesFeedDarkAfter)
{
    int const tsl50 = bound(SOCK_DGRAM, "127.0.0.1");
    int const client = bound(SOCK_DGRAM, "127.0.0.1");
    ASSERT_TRUE(start_child(child_, TALLY_SERVE_RECORDED, {"--dark-after", "1"},
                            {log_.env(), "LISTEN_FDNAMES=tsl50"}, {tsl50}));
    end_child_input(child_);
    send_to(client, port_of(tsl50), program50(1));
    ASSERT_TRUE(wait_for_call(log_, write_of({1})));
    // Refreshes every 200 ms for 2 s: longer than --dark-after, and no
    // darkness.
    for (int i = 0; i < 10; ++i) {
        sleep_ms(200);
        send_to(client, port_of(tsl50), program50(1));
    }
    EXPECT_FALSE(wait_for_err_within(child_, "all lamps dark", 0));
    ASSERT_TRUE(wait_for_err(child_, "no state for 1 s; all lamps dark"));
    send_to(client, port_of(tsl50), program50(1));
    ASSERT_TRUE(wait_for_call(log_, write_of({1}), 2));
    EXPECT_EQ(end_child(child_, SIGTERM), 0);
    EXPECT_EQ(log_.calls(), joined({opens, {write_of({1}), dark_write, write_of({1})}, closes}));
    close(tsl50);
    close(client);
}

} // namespace

namespace {

// --- which device is held ------------------------------------------------------

// Devices plugged in and out while tally-serve runs, by the stand-in's
// file of the devices attached. Each step sets what is attached, feeds a
// line, or waits for a line said or a call made.
struct plug_step {
    char kind; // 'A' attached now, 'F' fed, 'E' said, 'C' called
    std::string text;
};

struct plug_case {
    char const* name;
    std::vector<std::string> args;
    std::vector<std::string> env; // the devices' serial numbers and paths
    std::vector<plug_step> steps;
    // The devices opened and written, in order: what shows which one is
    // held (the listings and opens of none depend on time).
    std::vector<std::string> calls;
    std::vector<std::string> err;
};

std::string const gone = "tally device gone; waiting for it";
std::string const back = "tally device back; last state sent again";

// The write of a state to another device's handle.
std::string on(std::string const& write, char const* handle)
{
    return std::string("hid_write ") + handle + write.substr(std::string("hid_write handle").size());
}

std::vector<plug_case> const plug_cases{
    // Held the first; unplugged, the other one there gets nothing, and the
    // first gets the last state when it is back.
    {"HoldsTheFirstAdoptsNoOther", {}, {"RECORDING_HIDAPI_DEVICES=2", "RECORDING_HIDAPI_SERIALS=A,B"},
     {{'A', "01"}, {'F', a}, {'C', a_write}, {'A', "1"}, {'E', gone}, {'F', b}, {'E', "never said"}, {'A', "01"},
      {'E', back}, {'F', c}, {'C', c_write}},
     {"hid_open_path /dev/recorded-hidraw0", a_write, "hid_close handle", "hid_open_path /dev/recorded-hidraw0", b_write,
      c_write, "hid_close handle"},
     {gone, back}},
    // A failed write too: the next open takes this one, not the first
    // listed. The write fails by the stand-in's count, with both attached,
    // so that no probe of a detached device can close it first.
    {"WriteFailsTheOtherListedFirst", {},
     {"RECORDING_HIDAPI_DEVICES=2", "RECORDING_HIDAPI_SERIALS=B,A", "RECORDING_HIDAPI_WRITE_FAILS=2"},
     {{'A', "1"}, {'F', a}, {'C', on(a_write, "handle1")}, {'A', "01"}, {'F', b}, {'E', gone}, {'E', back}},
     {"hid_open_path /dev/recorded-hidraw1", on(a_write, "handle1"), on(b_write, "handle1"), "hid_close handle1",
      "hid_open_path /dev/recorded-hidraw1", on(b_write, "handle1"), "hid_close handle1"},
     {gone, back}},
    // --serial: the second of two, at the start and after a replug.
    {"SerialChoosesTheSecond", {"--serial", "B"}, {"RECORDING_HIDAPI_DEVICES=2", "RECORDING_HIDAPI_SERIALS=A,B"},
     {{'A', "01"}, {'F', a}, {'C', on(a_write, "handle1")}, {'A', "0"}, {'E', gone}, {'A', "01"}, {'E', back},
      {'F', b}, {'C', on(b_write, "handle1")}},
     {"hid_open_path /dev/recorded-hidraw1", on(a_write, "handle1"), "hid_close handle1",
      "hid_open_path /dev/recorded-hidraw1", on(a_write, "handle1"), on(b_write, "handle1"), "hid_close handle1"},
     {gone, back}},
    // Not there at the start: the other device is left alone until it is.
    {"SerialWaitedFor", {"--serial", "B"}, {"RECORDING_HIDAPI_DEVICES=2", "RECORDING_HIDAPI_SERIALS=A,B"},
     {{'A', "0"}, {'F', a}, {'E', "waiting for it"}, {'E', "never said"}, {'A', "01"},
      {'E', "tally device found; last state sent"}},
     {"hid_open_path /dev/recorded-hidraw1", on(a_write, "handle1"), "hid_close handle1"},
     {"no tally device with serial number \"B\"; waiting for it", "tally device found; last state sent"}},
    // A serial number as tally-check shows it: on a UTF-8 terminal, and
    // escaped on one without.
    {"SerialAsShownOnUtf8", {"--serial", "R\xc3\xa9" "c0"}, {"RECORDING_HIDAPI_DEVICES=2", "RECORDING_HIDAPI_SERIALS=A,R\xc3\xa9" "c0"},
     {{'F', a}, {'C', on(a_write, "handle1")}},
     {"hid_open_path /dev/recorded-hidraw1", on(a_write, "handle1"), "hid_close handle1"}, {}},
    {"SerialAsShownEscaped", {"--serial", "R\\x{e9}c0"}, {"RECORDING_HIDAPI_DEVICES=2", "RECORDING_HIDAPI_SERIALS=A,R\xc3\xa9" "c0"},
     {{'F', a}, {'C', on(a_write, "handle1")}},
     {"hid_open_path /dev/recorded-hidraw1", on(a_write, "handle1"), "hid_close handle1"}, {}},
    // A serial number is the whole of it: a part of one is none.
    {"SerialWhole", {"--serial", "R"}, {"RECORDING_HIDAPI_DEVICES=2", "RECORDING_HIDAPI_SERIALS=A,R\xc3\xa9" "c0"},
     {{'E', "waiting for it"}}, {}, {"no tally device with serial number \"R\"; waiting for it"}},
    // Back in another port, a device with a serial number is itself.
    {"SerialBackInAnotherPort", {}, {"RECORDING_HIDAPI_DEVICES=3", "RECORDING_HIDAPI_SERIALS=A,B,A"},
     {{'A', "01"}, {'F', a}, {'C', a_write}, {'A', "1"}, {'E', gone}, {'A', "12"}, {'E', back}},
     {"hid_open_path /dev/recorded-hidraw0", a_write, "hid_close handle", "hid_open_path /dev/recorded-hidraw2",
      on(a_write, "handle2"), "hid_close handle2"},
     {gone, back}},
    // Without serial numbers a device is known by its port: plugged back
    // into it (as another node), it is taken back; the one at the other
    // port is left alone, and one plugged into the other port is not it.
    {"NoSerialKnownByItsPort", {},
     {"RECORDING_HIDAPI_DEVICES=3", "RECORDING_HIDAPI_SERIALS=,,", "RECORDING_HIDAPI_PATHS=1-1:1.0,1-2:1.0,1-1:1.0"},
     {{'A', "01"}, {'F', a}, {'C', a_write}, {'A', "1"}, {'E', gone}, {'E', "never said"}, {'A', "12"}, {'E', back}},
     {"hid_open_path 1-1:1.0", a_write, "hid_close handle", "hid_open_path 1-1:1.0", on(a_write, "handle2"),
      "hid_close handle2"},
     {gone, back}},
    {"PortChoosesTheSecond", {"--port", "1-2"},
     {"RECORDING_HIDAPI_DEVICES=2", "RECORDING_HIDAPI_SERIALS=,", "RECORDING_HIDAPI_PATHS=1-1:1.0,1-2:1.0"},
     {{'F', a}, {'C', on(a_write, "handle1")}}, {"hid_open_path 1-2:1.0", on(a_write, "handle1"), "hid_close handle1"},
     {}},
    // A handle that cannot be read (as on Windows): the listing tells
    // whether this device is still there, whatever else is listed.
    {"UnreadableGoneWhileAnotherListed", {}, {"RECORDING_HIDAPI_DEVICES=2", "RECORDING_HIDAPI_SERIALS=A,B", "RECORDING_HIDAPI_READ=fail"},
     {{'A', "01"}, {'F', a}, {'C', a_write}, {'A', "1"}, {'E', gone}, {'A', "01"}, {'E', back}},
     {"hid_open_path /dev/recorded-hidraw0", a_write, "hid_close handle", "hid_open_path /dev/recorded-hidraw0",
      a_write, "hid_close handle"},
     {gone, back}},
};

void PrintTo(plug_case const& c, std::ostream* os) { *os << c.name; }

class ServePlug : public testing::TestWithParam<plug_case> {
protected:
    recording_log log_{std::string("serve-plug-") + GetParam().name};
    std::string attached_ = testing::TempDir() + "serve-plug-" + GetParam().name + "-attached";
};

void write_file(std::string const& path, std::string const& text)
{
    // Written aside and renamed, so that the stand-in never reads half of it.
    std::string const aside = path + ".new";
    if (std::FILE* const f = std::fopen(aside.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::rename(aside.c_str(), path.c_str());
}

TEST_P(ServePlug, HoldsItsOwnDevice)
{
    plug_case const& c = GetParam();
    std::vector<std::string> env = c.env;
    env.push_back(log_.env());
    env.push_back("RECORDING_HIDAPI_ATTACHED=" + attached_);
    // Every device, unless the first step says what is attached at the
    // start.
    write_file(attached_, "0123");
    serve_child child;
    for (auto const& step : c.steps) {
        if (child.pid < 0) {
            if (step.kind == 'A') {
                write_file(attached_, step.text);
            }
            ASSERT_TRUE(start_child(child, TALLY_SERVE_RECORDED, c.args, env));
            if (step.kind == 'A') {
                continue;
            }
        }
        switch (step.kind) {
        case 'A':
            write_file(attached_, step.text);
            break;
        case 'F':
            feed_child(child, step.text);
            break;
        case 'E':
            if (step.text == "never said") {
                // Time for a wrong open to be made: four periods of 250 ms.
                EXPECT_FALSE(wait_for_err_within(child, step.text, 1000));
            } else {
                EXPECT_TRUE(wait_for_err(child, step.text)) << step.text << "\n" << child.err;
            }
            break;
        case 'C':
            EXPECT_TRUE(wait_for_call(log_, step.text)) << step.text;
            break;
        }
    }
    EXPECT_EQ(end_child(child, SIGTERM), 0);
    std::vector<std::string> calls = log_.calls();
    std::erase_if(calls, [](std::string const& call) {
        return !call.starts_with("hid_open_path") && !call.starts_with("hid_write") && !call.starts_with("hid_close");
    });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(child.err, said(c.err));
    std::remove(attached_.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, ServePlug, testing::ValuesIn(plug_cases),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
